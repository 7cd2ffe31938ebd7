// A process running SQL over two indexed tables is killed (SIGKILL) at
// random moments, again and again on the same database. After every kill
// the parent opens the database afresh and checks: each table opens, or
// opens after REPAIR TABLE; the last commit the child confirmed is there;
// the total of each table holds (the work only moves amounts); the rows
// read through each index agree with the rows read through the table; the
// next query (a result table of its own) runs.
//
// The catalog changes of that work are also killed right after their file
// operations in turn: a seeded sample of them, the first and last ones
// always (every one with BRN_KILL_WALK_ALL), which reaches each step
// deterministically.
//
// Also: two processes query one database at once, and the result tables
// of a process killed while querying do not outlive it.
//
// Transfers between tables: a transaction over two or three tables moves
// amounts between them; killed at any file operation of its COMMIT (or at
// random moments), every table holds the last confirmed commit or the one
// in flight, all the same one, after recovery.
//
// Statements larger than one flush (UPDATE, DELETE, INSERT ... SELECT of
// 100,000 rows outside a transaction), killed after a random file
// operation: each leaves all of its rows or none.
//
// The seed is fixed; BRN_KILL_ROUNDS raises the number of random kills
// (60 by default, a third of them for the catalog changes; five times as
// many for the transfers between tables, five sixths for the statements
// larger than a flush); each of those three runs is split in parts that
// run side by side.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "execution/queries/query_test_support.h"
#include "foundation/text/exception.h"
#include "foundation/text/string_list.h"
#include "metadata/catalog/indexes.h"
#include "metadata/catalog/schemas.h"
#include "platform/system_info.h"
#include "sessions/databases/killing_engine.h"
#include "sessions/databases/temporary_files.h"

namespace brn::testing {
namespace {

constexpr int64_t kAccounts = 40;
constexpr int64_t kOpening = 100;

int32_t killRounds(int32_t fallback) {
  const char* text = std::getenv("BRN_KILL_ROUNDS");
  if (text == nullptr) return fallback;
  const int32_t rounds = std::atoi(text);
  return rounds > 0 ? rounds : fallback;
}

// What a table holds, read through the table and through each index.
struct KillTableState {
  int64_t Total = 0;
  int64_t Rows = 0;
  int64_t Seq = 0;
  int64_t TotalByKey = 0;
  int64_t RowsByKey = 0;
  int64_t TotalByBalance = 0;
  int64_t RowsByBalance = 0;
};

struct SqlProcessTest : QueryTest {
  // Tables A, B and C (Id primary key, Bal indexed, Seq): rows 1 to kAccounts
  // with kOpening each, and row 0 with none. Each transaction stamps its
  // number into the Seq of a row it changes, so that MAX(Seq) is the last
  // transaction that reached the table.
  SqlProcessTest() {
    for (const char* name : {"A", "B", "C"}) {
      CreateTable(name, {{"Id", dtInteger}, {"Bal", dtInteger}, {"Seq", dtInteger}}, true, {"Bal"});
      std::vector<CellRow> rows{{int64_t(0), int64_t(0), int64_t(0)}};
      for (int64_t id = 1; id <= kAccounts; ++id) rows.push_back({id, kOpening, int64_t(0)});
      Insert(name, rows);
    }
    TBRNDatabaseManager* shop = Shop;
    Shop = nullptr;
    Session->CloseDatabase(shop);
  }

  static void RunSql(TBRNLocalDatabaseManager& database, const std::string& sql) {
    auto* statement = static_cast<TBRNLocalStatementManager*>(database.PrepareStatement(sql));
    try {
      statement->ExecuteStatement();
    } catch (...) {
      std::fprintf(stderr, "failed: %s\n", sql.c_str());
      TBRNLocalStatementManager::FreeStatement(statement);
      throw;
    }
    TBRNLocalStatementManager::FreeStatement(statement);
  }

  static std::vector<std::vector<std::string>> QuerySql(TBRNLocalDatabaseManager& database,
                                                        const std::string& sql) {
    auto* statement = static_cast<TBRNLocalStatementManager*>(database.PrepareStatement(sql));
    std::vector<std::vector<std::string>> rows;
    try {
      if (TBRNCursor* cursor = statement->ExecuteStatement()) rows = CursorRows(*cursor);
    } catch (...) {
      TBRNLocalStatementManager::FreeStatement(statement);
      throw;
    }
    TBRNLocalStatementManager::FreeStatement(statement);
    return rows;
  }

  static int64_t Number(const std::string& text) { return text == "NULL" ? 0 : std::stoll(text); }

  // The child's work: transactions of transfers within each table, new
  // rows, deleted rows (their amount moved first) and changed keys, each
  // confirmed on fd with its number once committed.
  static int TransferForever(TestEngine& env, int fd, uint32_t seed) {
    std::unique_ptr<TBRNLocalSessionManager> session = env.OpenSession("Child");
    session->Login("Administrator", "GlenHarbor");
    auto* shop =
        static_cast<TBRNLocalDatabaseManager*>(session->OpenDatabase("Shop", kBRNLockShared));
    std::mt19937 random(seed);
    const std::vector<std::vector<std::string>> start = QuerySql(*shop, "SELECT MAX(Seq) FROM A");
    int64_t seq = Number(start.at(0).at(0));
    // The keys of each table's accounts, kept along with the changes.
    std::vector<std::vector<std::string>> keys;
    for (const char* table : {"A", "B"}) {
      keys.emplace_back();
      for (const auto& row :
           QuerySql(*shop, std::string("SELECT Id FROM ") + table + " WHERE Id > 0"))
        keys.back().push_back(row.at(0));
    }
    const int64_t ready = 0;
    if (write(fd, &ready, sizeof ready) != ssize_t(sizeof ready)) return 3;
    for (;;) {
      ++seq;
      TBRNStringsList tables;
      shop->StartTransaction(tables, -1);
      try {
        for (size_t t = 0; t < keys.size(); ++t) {
          const std::string name(t == 0 ? "A" : "B");
          std::vector<std::string>& ids = keys[t];
          if (ids.size() < 4) continue;
          // Four different rows: a row is changed by one statement of a
          // transaction at most (a second statement would wait for the
          // first one's row lock).
          std::vector<size_t> picked;
          while (picked.size() < 4) {
            const size_t at = random() % ids.size();
            if (std::find(picked.begin(), picked.end(), at) == picked.end()) picked.push_back(at);
          }
          const std::string from = ids[picked[0]], to = ids[picked[1]];
          const std::string other = ids[picked[2]], sink = ids[picked[3]];
          const int64_t amount = int64_t(random() % 7);
          RunSql(*shop, "UPDATE " + name + " SET Bal = Bal - " + std::to_string(amount) +
                            ", Seq = " + std::to_string(seq) + " WHERE Id = " + from);
          RunSql(*shop, "UPDATE " + name + " SET Bal = Bal + " + std::to_string(amount) +
                            " WHERE Id = " + to);
          const int64_t newId = 1000000 + seq;
          switch (random() % 3) {
            case 0:
              RunSql(*shop,
                     "INSERT INTO " + name + " VALUES (" + std::to_string(newId) + ", 0, 0)");
              ids.push_back(std::to_string(newId));
              break;
            case 1:
              if (ids.size() > size_t(kAccounts / 2)) {
                RunSql(*shop, "UPDATE " + name + " SET Bal = Bal + (SELECT Bal FROM " + name +
                                  " WHERE Id = " + other + ") WHERE Id = " + sink);
                RunSql(*shop, "DELETE FROM " + name + " WHERE Id = " + other);
                ids.erase(ids.begin() + std::ptrdiff_t(picked[2]));
              }
              break;
            default:
              RunSql(*shop, "UPDATE " + name + " SET Id = " + std::to_string(newId) +
                                " WHERE Id = " + other);
              ids[picked[2]] = std::to_string(newId);
              break;
          }
        }
        shop->Commit(true, false);
      } catch (...) {
        shop->Rollback();
        throw;
      }
      const int64_t confirmed = seq;
      if (write(fd, &confirmed, sizeof confirmed) != ssize_t(sizeof confirmed)) return 3;
    }
  }

  // The child's work for the catalog changes: columns added, the table
  // optimised, indexes made and dropped, over and over.
  static int ChangeForever(TestEngine& env, int fd, uint32_t seed) {
    std::unique_ptr<TBRNLocalSessionManager> session = env.OpenSession("Child");
    session->Login("Administrator", "GlenHarbor");
    auto* shop =
        static_cast<TBRNLocalDatabaseManager*>(session->OpenDatabase("Shop", kBRNLockShared));
    std::mt19937 random(seed);
    const int64_t ready = 0;
    if (write(fd, &ready, sizeof ready) != ssize_t(sizeof ready)) return 3;
    for (int64_t step = 1;; ++step) {
      const std::string suffix = std::to_string(seed) + "_" + std::to_string(step);
      switch (random() % 3) {
        case 0:
          RunSql(*shop, "ALTER TABLE A ADD COLUMN C" + suffix + " INTEGER");
          break;
        case 1:
          RunSql(*shop, "OPTIMIZE TABLE A");
          break;
        default:
          RunSql(*shop, "CREATE INDEX I" + suffix + " ON A (Seq)");
          RunSql(*shop, "DROP INDEX I" + suffix + " FROM A");
          break;
      }
      if (write(fd, &step, sizeof step) != ssize_t(sizeof step)) return 3;
    }
  }

  // Runs work in a child killed after delay; the last number it confirmed
  // (0: none).
  // With afterCommit, the delay counts from the child's first confirmed
  // commit instead, so that a slow start (a loaded machine) cannot leave a
  // run of kills without any commit to check.
  int64_t RunAndKill(const std::function<int(int)>& work, std::chrono::microseconds delay,
                     bool afterCommit = false) {
    int channel[2];
    if (pipe(channel) != 0) throw std::runtime_error("pipe");
    const pid_t child = Fork([&] {
      close(channel[0]);
      try {
        return work(channel[1]);
      } catch (const EBRNException& error) {
        std::fprintf(stderr, "child: %d %s\n", error.ErrorCode, error.ErrorMessage.c_str());
      } catch (const std::exception& error) {
        std::fprintf(stderr, "child: %s\n", error.what());
      }
      return 98;
    });
    close(channel[1]);
    // The delay counts from the child's first report (0: ready to work),
    // so that the kills land in the work rather than in its start.
    int64_t last = 0, value = 0;
    pollfd ready{channel[0], POLLIN, 0};
    if (poll(&ready, 1, 60000) == 1 &&
        read(channel[0], &value, sizeof value) == ssize_t(sizeof value)) {
      if (afterCommit) {
        if (poll(&ready, 1, 60000) == 1 &&
            read(channel[0], &value, sizeof value) == ssize_t(sizeof value)) {
          last = value;
        } else {
          ADD_FAILURE() << "the child got no commit through";
        }
      }
      std::this_thread::sleep_for(delay);
    } else {
      ADD_FAILURE() << "the child did not get ready";
    }
    kill(child, SIGKILL);
    const int rc = Wait(child);
    while (read(channel[0], &value, sizeof value) == ssize_t(sizeof value)) last = value;
    close(channel[0]);
    if (rc != -1) {
      ADD_FAILURE() << "the child stopped by itself with " << rc;
    }
    return last;
  }

  // The state of table, read through a fresh session; a table that asks for
  // repair is repaired first (counted in repairs). The table must then
  // verify clean.
  KillTableState ReadTable(TBRNLocalDatabaseManager& shop, const std::string& table,
                           int32_t& repairs) {
    const std::string count = "SELECT SUM(Bal), COUNT(*), MAX(Seq) FROM " + table;
    std::vector<std::vector<std::string>> rows;
    try {
      rows = QuerySql(shop, count);
    } catch (const EBRNException& error) {
      if (error.ErrorCode != 100 ||
          error.ErrorMessage.find("repair is required") == std::string::npos)
        throw;
      ++repairs;
      shop.RepairTable(table, false);
      rows = QuerySql(shop, count);
    }
    EXPECT_FALSE(shop.VerifyTable(table, false)) << table << " verifies with findings";
    KillTableState state;
    state.Total = Number(rows.at(0).at(0));
    state.Rows = Number(rows.at(0).at(1));
    state.Seq = Number(rows.at(0).at(2));
    rows = QuerySql(shop, "SELECT SUM(Bal), COUNT(*) FROM " + table + " WHERE Id >= 0");
    state.TotalByKey = Number(rows.at(0).at(0));
    state.RowsByKey = Number(rows.at(0).at(1));
    rows = QuerySql(shop, "SELECT SUM(Bal), COUNT(*) FROM " + table + " WHERE Bal > -1000000");
    state.TotalByBalance = Number(rows.at(0).at(0));
    state.RowsByBalance = Number(rows.at(0).at(1));
    return state;
  }

  struct Opened {
    std::unique_ptr<TBRNLocalSessionManager> Session;
    TBRNLocalDatabaseManager* Shop = nullptr;
    ~Opened() {
      try {
        TBRNDatabaseManager* shop = Shop;
        if (shop != nullptr) Session->CloseDatabase(shop);
      } catch (...) {
      }
    }
  };
  // Shop opened by a new session of the test's engine; in a forked child,
  // of the child's own engine (TestEngine::OpenSession), whose locks
  // exclude this process's.
  std::unique_ptr<Opened> OpenFresh() { return OpenIn(Env.OpenSession("Checker")); }
  static std::unique_ptr<Opened> OpenFresh(TBRNEngineManager& engine) {
    auto session = std::make_unique<TBRNLocalSessionManager>(&engine, false, false);
    session->OpenSession("host", "Checker", "");
    return OpenIn(std::move(session));
  }
  static std::unique_ptr<Opened> OpenIn(std::unique_ptr<TBRNLocalSessionManager> session) {
    auto opened = std::make_unique<Opened>();
    opened->Session = std::move(session);
    opened->Session->Login("Administrator", "GlenHarbor");
    opened->Shop = static_cast<TBRNLocalDatabaseManager*>(
        opened->Session->OpenDatabase("Shop", kBRNLockShared));
    return opened;
  }

  // Puts folder back to its copy pristine and runs sql there in a child of
  // killing's engine, killed right after its n-th file operation that
  // changes what the next open finds; the child's exit code (-1: killed).
  static int RunKilledAfter(KillingEngine& killing, const std::string& folder,
                            const std::string& pristine, const std::string& sql, int32_t n) {
    std::filesystem::remove_all(folder);
    std::filesystem::copy(pristine, folder, std::filesystem::copy_options::recursive);
    const pid_t child = Fork([&] {
      std::unique_ptr<Opened> opened = OpenFresh(killing);
      KillCountsEveryFileOperation = false;
      KillAfterFileOperations = n;
      RunSql(*opened->Shop, sql);
      KillAfterFileOperations = 0;
      return 0;
    });
    return Wait(child);
  }

  static TBRNBaseTable* FindTableA(TBRNLocalDatabaseManager& shop) {
    return static_cast<TBRNBaseTable*>(
        shop.Catalog->DefaultSchema->BaseTables->FindByName("A", true));
  }

  // Rows kAccounts + 1 to kAccounts + count in table A, with nothing in
  // them, for the catalog changes to rebuild.
  void AddEmptyRows(int64_t count) {
    std::unique_ptr<Opened> opened = OpenFresh();
    std::vector<CellRow> rows;
    for (int64_t id = 1; id <= count; ++id) rows.push_back({kAccounts + id, int64_t(0), id});
    InsertInto(*opened->Shop, "A", rows);
  }
};

// The long random-kill runs, each split into kKillParts parts that CTest
// runs side by side: part p makes its share of the run's rounds on a
// database of its own, drawn from the run's seed plus p (part 0 draws the
// first rounds of the run as it stood whole).
struct SqlProcessKillPartTest : SqlProcessTest, ::testing::WithParamInterface<int32_t> {
  static constexpr int32_t kKillParts = 6;
  static int32_t PartRounds(int32_t rounds) {
    const int32_t part = GetParam();
    return rounds * (part + 1) / kKillParts - rounds * part / kKillParts;
  }
  static uint32_t PartSeed(uint32_t seed) { return seed + uint32_t(GetParam()); }
};

INSTANTIATE_TEST_SUITE_P(Parts, SqlProcessKillPartTest,
                         ::testing::Range(0, SqlProcessKillPartTest::kKillParts));

TEST_P(SqlProcessKillPartTest, TransactionsSurviveKillsWholeWithTotalsAndIndexesIntact) {
  const int32_t rounds = PartRounds(killRounds(60));
  std::mt19937 random(PartSeed(20261211));
  // The last commit confirmed, and the highest transaction number found
  // in a table after a kill (a commit in flight may have reached it).
  int64_t confirmed = 0, seen = 0;
  int32_t repairs = 0;
  for (int32_t round = 0; round < rounds; ++round) {
    const uint32_t seed = uint32_t(random());
    const auto delay = std::chrono::microseconds(random() % 250000);
    const int64_t last = RunAndKill([&](int fd) { return TransferForever(Env, fd, seed); }, delay,
                                    round % 2 == 1);
    if (last > 0) confirmed = last;
    std::unique_ptr<Opened> opened = OpenFresh();
    int64_t reached = 0;
    for (const char* table : {"A", "B"}) {
      SCOPED_TRACE(std::string("table ") + table + ", kill " + std::to_string(round));
      KillTableState state;
      ASSERT_NO_THROW(state = ReadTable(*opened->Shop, table, repairs));
      EXPECT_EQ(state.Total, kAccounts * kOpening) << "the total holds";
      EXPECT_GE(state.Seq, confirmed) << "the last confirmed commit is there";
      EXPECT_LE(state.Seq, std::max(confirmed, seen) + 1)
          << "no transaction beyond the one in flight";
      reached = std::max(reached, state.Seq);
      EXPECT_EQ(state.TotalByKey, state.Total) << "the key index agrees with the rows";
      EXPECT_EQ(state.RowsByKey, state.Rows);
      EXPECT_EQ(state.TotalByBalance, state.Total) << "the balance index agrees with the rows";
      EXPECT_EQ(state.RowsByBalance, state.Rows);
      if (HasFailure()) return;
    }
    seen = std::max(seen, reached);
  }
  EXPECT_GT(confirmed, 0) << "the child got commits through";
  RecordProperty("repairs", repairs);
}

TEST_F(SqlProcessTest, CatalogChangesLeaveATableThatOpensAndQueries) {
  // Enough rows for the rebuilds to take a while.
  constexpr int64_t kRows = 3000;
  AddEmptyRows(kRows);
  const int32_t rounds = std::max(killRounds(60) / 3, 1);
  std::mt19937 random(1211);
  int32_t repairs = 0;
  for (int32_t round = 0; round < rounds; ++round) {
    const uint32_t seed = uint32_t(random());
    const auto delay = std::chrono::microseconds(random() % 250000);
    RunAndKill([&](int fd) { return ChangeForever(Env, fd, seed); }, delay);
    std::unique_ptr<Opened> opened = OpenFresh();
    SCOPED_TRACE("kill " + std::to_string(round));
    KillTableState state;
    ASSERT_NO_THROW(state = ReadTable(*opened->Shop, "A", repairs));
    EXPECT_EQ(state.Total, kAccounts * kOpening);
    EXPECT_EQ(state.Rows, kAccounts + 1 + kRows);
    EXPECT_EQ(state.RowsByKey, state.Rows);
    EXPECT_EQ(state.RowsByBalance, state.Rows);
    if (HasFailure()) return;
  }
  EXPECT_EQ(repairs, 0) << "a catalog change is finished or undone by the next open";
}

// Each catalog change of that workload, and ALTER INDEX, in a child killed
// right after its n-th file operation that changes what the next open
// finds, for the n of a KillWalk (every n with BRN_KILL_WALK_ALL): after
// every kill
// table A opens without REPAIR, verifies clean, holds its rows and total,
// and has the definition from before or after the change.
TEST_F(SqlProcessTest, CatalogChangesLeaveTheOldOrNewTableAfterAKillAtAnyFileOperation) {
  // Rows over several blocks of each file; more would only add flush runs
  // (the random kills above run over the larger table).
  constexpr int64_t kRows = 300;
  AddEmptyRows(kRows);
  {
    std::unique_ptr<Opened> opened = OpenFresh();
    RunSql(*opened->Shop, "CREATE INDEX BySeq ON A (Seq)");
  }
  struct Change {
    std::string Sql;
    int32_t AddedColumns;
    int32_t AddedIndexes;
  };
  const std::vector<Change> changes{{"ALTER TABLE A ADD COLUMN Extra INTEGER", 1, 0},
                                    {"OPTIMIZE TABLE A", 0, 0},
                                    {"CREATE INDEX BySeqBal ON A (Seq, Bal)", 0, 1},
                                    {"ALTER INDEX BySeq ON A (Seq, Id)", 0, 0},
                                    // The same key columns in the other order: the
                                    // definition changes, the structure checksum not.
                                    {"ALTER INDEX BySeq ON A (Seq DESC)", 0, 0},
                                    {"DROP INDEX BySeq FROM A", 0, -1}};
  // Every kill starts from a copy of the database folder as it stands now;
  // each check opens it with an engine of its own, as a program started
  // after the crash would.
  const std::string folder = Env.Folder.Path + "shop";
  const std::string pristine = Env.Folder.Path + "pristine";
  std::filesystem::copy(folder, pristine, std::filesystem::copy_options::recursive);
  int32_t columns = 0, indexes = 0;
  {
    std::unique_ptr<Opened> opened = OpenFresh();
    TBRNBaseTable* table = FindTableA(*opened->Shop);
    columns = table->Columns->Count();
    indexes = table->Indexes->Count();
  }
  KillingEngine killing(Env.Folder.Path);
  for (const Change& change : changes) {
    SCOPED_TRACE(change.Sql);
    KillWalk walk(change.Sql);
    int32_t sawOld = 0, sawNew = 0;
    for (int32_t n = walk.Next(); n > 0; n = walk.Next()) {
      const int rc = RunKilledAfter(killing, folder, pristine, change.Sql, n);
      ASSERT_TRUE(rc == 0 || rc == -1) << "the change failed in the child (" << rc << ") at " << n;
      walk.Ran(rc == 0);

      TBRNEngineManager engine;
      engine.Settings->SetConfigPath(Env.Folder.Path);
      std::unique_ptr<Opened> opened = OpenFresh(engine);
      SCOPED_TRACE("kill at " + std::to_string(n));
      int32_t repairs = 0;
      KillTableState state;
      ASSERT_NO_THROW(state = ReadTable(*opened->Shop, "A", repairs));
      EXPECT_EQ(repairs, 0) << "the change is finished or undone by the open";
      EXPECT_EQ(state.Total, kAccounts * kOpening);
      EXPECT_EQ(state.Rows, kAccounts + 1 + kRows);
      EXPECT_EQ(state.RowsByKey, state.Rows);
      EXPECT_EQ(state.RowsByBalance, state.Rows);
      TBRNBaseTable* table = FindTableA(*opened->Shop);
      const bool before = table->Columns->Count() == columns && table->Indexes->Count() == indexes;
      const bool after = table->Columns->Count() == columns + change.AddedColumns &&
                         table->Indexes->Count() == indexes + change.AddedIndexes;
      EXPECT_TRUE(before || after)
          << table->Columns->Count() << " columns, " << table->Indexes->Count() << " indexes";
      if (HasFailure()) return;
      (before ? sawOld : sawNew) += 1;
    }
    EXPECT_TRUE(walk.Completed());
    EXPECT_GT(sawOld, 0);
    if (change.AddedColumns != 0 || change.AddedIndexes != 0) {
      EXPECT_GT(sawNew, 0);
    }
  }
}

// A statement outside a transaction whose trigger writes a second table,
// in a child killed right after its n-th file operation that changes what
// the next open finds, for the n of a KillWalk: after every kill both
// tables hold the statement or neither does (a table left flagged is
// repaired), each verifying clean with its indexes agreeing.
TEST_F(SqlProcessTest, AStatementAndItsTriggerWritesAreWholeAfterAKillAtAnyFileOperation) {
  {
    std::unique_ptr<Opened> opened = OpenFresh();
    RunSql(*opened->Shop,
           "CREATE TRIGGER Mirror AFTER UPDATE ON A BEGIN EXECUTE IMMEDIATE "
           "'UPDATE B SET Bal = Bal + 1, Seq = 1 WHERE Id = ?' USING NEWROW.Id; END");
  }
  const std::string folder = Env.Folder.Path + "shop";
  const std::string pristine = Env.Folder.Path + "pristine";
  std::filesystem::copy(folder, pristine, std::filesystem::copy_options::recursive);
  const std::string sql = "UPDATE A SET Bal = Bal - 1, Seq = 1 WHERE Id >= 1 AND Id <= 3";
  KillingEngine killing(Env.Folder.Path);
  KillWalk walk(sql);
  int32_t sawOld = 0, sawNew = 0;
  for (int32_t n = walk.Next(); n > 0; n = walk.Next()) {
    const int rc = RunKilledAfter(killing, folder, pristine, sql, n);
    ASSERT_TRUE(rc == 0 || rc == -1) << "the statement failed in the child (" << rc << ") at " << n;
    walk.Ran(rc == 0);

    TBRNEngineManager engine;
    engine.Settings->SetConfigPath(Env.Folder.Path);
    std::unique_ptr<Opened> opened = OpenFresh(engine);
    SCOPED_TRACE("kill at " + std::to_string(n));
    int32_t repairs = 0;
    KillTableState a, b;
    ASSERT_NO_THROW(a = ReadTable(*opened->Shop, "A", repairs));
    ASSERT_NO_THROW(b = ReadTable(*opened->Shop, "B", repairs));
    for (const KillTableState* state : {&a, &b}) {
      EXPECT_EQ(state->Rows, kAccounts + 1);
      EXPECT_EQ(state->RowsByKey, state->Rows);
      EXPECT_EQ(state->TotalByKey, state->Total);
      EXPECT_EQ(state->RowsByBalance, state->Rows);
      EXPECT_EQ(state->TotalByBalance, state->Total);
    }
    const bool before = a.Total == kAccounts * kOpening && b.Total == kAccounts * kOpening;
    const bool after = a.Total == kAccounts * kOpening - 3 && b.Total == kAccounts * kOpening + 3;
    EXPECT_TRUE(before || after) << a.Total << " in A, " << b.Total << " in B";
    if (rc == 0) EXPECT_TRUE(after) << "the statement completed";
    if (HasFailure()) return;
    (before ? sawOld : sawNew) += 1;
  }
  EXPECT_TRUE(walk.Completed());
  EXPECT_GT(sawOld, 0);
  EXPECT_GT(sawNew, 0);
}

// What the transfer child reports for each transaction: its number, the
// total of each table once it commits, and whether it did (false: about
// to commit).
struct TransferReport {
  int64_t Seq = 0;
  int64_t Totals[3] = {0, 0, 0};
  int64_t Confirmed = 0;
};

// The child's work: transactions over two or three of the tables, each
// moving amounts from a row of one table to rows of the others. The
// kill-th transaction gets a kill at its COMMIT's n-th file operation
// (kill 0: none; the parent kills it after a while).
int TransferBetweenTables(TBRNEngineManager& engine, int fd, const TransferReport& start,
                          uint32_t seed, int32_t killAt, int32_t killOperation, bool osFlush) {
  auto session = std::make_unique<TBRNLocalSessionManager>(&engine, false, false);
  session->OpenSession("host", "Child", "");
  session->Login("Administrator", "GlenHarbor");
  auto* shop =
      static_cast<TBRNLocalDatabaseManager*>(session->OpenDatabase("Shop", kBRNLockShared));
  const char* names[3] = {"A", "B", "C"};
  TransferReport report = start;
  std::mt19937 random(seed);
  const int64_t ready = 0;
  if (write(fd, &ready, sizeof ready) != ssize_t(sizeof ready)) return 3;
  for (int32_t transaction = 1;; ++transaction) {
    ++report.Seq;
    // The tables in a random order: two or three of them.
    int order[3] = {0, 1, 2};
    std::shuffle(order, order + 3, random);
    const int count = 2 + int(random() % 2);
    TBRNStringsList tables;
    for (int i = 0; i < count; ++i) tables.Add(names[order[i]]);
    TransferReport next = report;
    next.Confirmed = 0;
    shop->StartTransaction(tables, -1);
    try {
      // Distinct rows, so that no statement waits for another's row lock.
      const int64_t from = 1 + int64_t(random() % kAccounts);
      const int64_t a = 1 + int64_t(random() % 7);
      const int64_t b = count == 3 ? 8 + int64_t(random() % 7) : 0;
      const auto change = [&](int table, int64_t id, int64_t delta) {
        SqlProcessTest::RunSql(*shop, std::string("UPDATE ") + names[table] +
                                          " SET Bal = Bal + " + std::to_string(delta) +
                                          ", Seq = " + std::to_string(report.Seq) +
                                          " WHERE Id = " + std::to_string(id));
        next.Totals[table] += delta;
      };
      change(order[0], from, -a - b);
      change(order[1], 1 + int64_t(random() % kAccounts), a);
      if (count == 3) change(order[2], 1 + int64_t(random() % kAccounts), b);
      // Now and then a row more, so that files grow in the commit too.
      if (random() % 4 == 0) {
        SqlProcessTest::RunSql(*shop, std::string("INSERT INTO ") + names[order[1]] + " VALUES (" +
                                          std::to_string(1000000 + report.Seq) + ", 0, " +
                                          std::to_string(report.Seq) + ")");
      }
      if (write(fd, &next, sizeof next) != ssize_t(sizeof next)) return 3;
      if (transaction == killAt) {
        KillCountsEveryFileOperation = true;
        KillAfterFileOperations = killOperation;
      }
      shop->Commit(osFlush, false);
    } catch (...) {
      shop->Rollback();
      throw;
    }
    report = next;
    report.Confirmed = 1;
    if (write(fd, &report, sizeof report) != ssize_t(sizeof report)) return 3;
  }
}

TEST_P(SqlProcessKillPartTest, TransfersBetweenTablesSurviveKillsInCommitAllOrNothing) {
  const int32_t rounds = PartRounds(killRounds(60) * 5);
  std::mt19937 random(PartSeed(20261213));
  KillingEngine killing(Env.Folder.Path);
  const char* names[3] = {"A", "B", "C"};
  // What the tables hold after the last check, and the last transaction
  // number used: the state the next child starts from.
  TransferReport state;
  int64_t* totals = state.Totals;
  std::fill(totals, totals + 3, kAccounts * kOpening);
  int32_t repairs = 0, inFlight = 0, confirmedRounds = 0;
  for (int32_t round = 0; round < rounds; ++round) {
    const uint32_t seed = uint32_t(random());
    // Most rounds die at a file operation of a COMMIT (every 40 or so
    // operations of a commit over three tables come up), the rest at a
    // random moment.
    const bool atOperation = random() % 4 != 0;
    const int32_t killAt = atOperation ? 1 + int32_t(random() % 4) : 0;
    const int32_t killOperation = 1 + int32_t(random() % 48);
    const bool osFlush = random() % 2 == 0;
    const auto delay = std::chrono::microseconds(atOperation ? 5000000 : random() % 60000);
    int channel[2];
    ASSERT_EQ(pipe(channel), 0);
    const pid_t child = Fork([&] {
      close(channel[0]);
      try {
        return TransferBetweenTables(killing, channel[1], state, seed, killAt, killOperation,
                                     osFlush);
      } catch (const EBRNException& error) {
        std::fprintf(stderr, "child: %d %s\n", error.ErrorCode, error.ErrorMessage.c_str());
      } catch (const std::exception& error) {
        std::fprintf(stderr, "child: %s\n", error.what());
      }
      return 98;
    });
    close(channel[1]);
    int64_t value = 0;
    pollfd ready{channel[0], POLLIN, 0};
    ASSERT_TRUE(poll(&ready, 1, 60000) == 1 &&
                read(channel[0], &value, sizeof value) == ssize_t(sizeof value))
        << "the child did not get ready";
    // A child killed inside its COMMIT ends by itself; the others after
    // the delay.
    for (auto waited = std::chrono::microseconds(0); waited < delay;
         waited += std::chrono::microseconds(2000)) {
      siginfo_t info{};
      if (waitid(P_PID, id_t(child), &info, WEXITED | WNOHANG | WNOWAIT) != 0 ||
          info.si_pid != 0)
        break;
      std::this_thread::sleep_for(std::chrono::microseconds(2000));
    }
    kill(child, SIGKILL);
    EXPECT_EQ(Wait(child), -1) << "the child stopped by itself";
    TransferReport report, confirmed, flight;
    bool pending = false;
    while (read(channel[0], &report, sizeof report) == ssize_t(sizeof report)) {
      if (report.Confirmed != 0) {
        confirmed = report;
        pending = false;
      } else {
        flight = report;
        pending = true;
      }
    }
    close(channel[0]);
    int64_t before[3] = {totals[0], totals[1], totals[2]};
    if (confirmed.Seq != 0) std::copy(confirmed.Totals, confirmed.Totals + 3, before);
    state.Seq = std::max({state.Seq, confirmed.Seq, flight.Seq});

    TBRNEngineManager engine;
    engine.Settings->SetConfigPath(Env.Folder.Path);
    std::unique_ptr<Opened> opened = OpenFresh(engine);
    SCOPED_TRACE("kill " + std::to_string(round) + (atOperation ? " at operation " : " at random") +
                 (atOperation ? std::to_string(killOperation) + " of commit " +
                                    std::to_string(killAt)
                              : std::string()));
    int64_t found[3] = {0, 0, 0};
    for (int t = 0; t < 3; ++t) {
      // Through the key index, which must agree with the rows; the full
      // check of every table (both indexes, VERIFY) now and then.
      const std::string sum = std::string("SELECT SUM(Bal), COUNT(*) FROM ") + names[t] +
                              " WHERE Id >= 0";
      std::vector<std::vector<std::string>> rows;
      try {
        rows = QuerySql(*opened->Shop, sum);
      } catch (const EBRNException& error) {
        ASSERT_EQ(error.ErrorCode, 100) << error.ErrorMessage;
        ++repairs;
        opened->Shop->RepairTable(names[t], false);
        rows = QuerySql(*opened->Shop, sum);
      }
      found[t] = Number(rows.at(0).at(0));
      if (round % 10 == 0) {
        KillTableState full;
        ASSERT_NO_THROW(full = ReadTable(*opened->Shop, names[t], repairs)) << names[t];
        EXPECT_EQ(full.Total, found[t]) << names[t];
        EXPECT_EQ(full.RowsByKey, full.Rows) << names[t];
        EXPECT_EQ(full.TotalByBalance, full.Total) << names[t];
      }
    }
    const bool asBefore = std::equal(found, found + 3, before);
    const bool asFlight = pending && std::equal(found, found + 3, flight.Totals);
    EXPECT_TRUE(asBefore || asFlight)
        << "found " << found[0] << " " << found[1] << " " << found[2] << "; confirmed "
        << before[0] << " " << before[1] << " " << before[2] << "; in flight "
        << (pending ? std::to_string(flight.Totals[0]) + " " + std::to_string(flight.Totals[1]) +
                          " " + std::to_string(flight.Totals[2])
                    : std::string("none"));
    if (HasFailure()) return;
    inFlight += asFlight && !asBefore ? 1 : 0;
    confirmedRounds += confirmed.Seq != 0 ? 1 : 0;
    std::copy(found, found + 3, totals);
  }
  EXPECT_GT(confirmedRounds, rounds / 4) << "the children got commits through";
  EXPECT_GT(repairs, 0) << "some kills landed inside a commit";
  RecordProperty("repairs", repairs);
  RecordProperty("in flight", inFlight);
}

// Statements larger than one flush: an UPDATE of every row, a DELETE of
// every row and an INSERT ... SELECT of 100,000 rows outside a transaction,
// each flushing every cache-full of rows, killed after a random file
// operation of theirs. After every kill and the next open, the table holds
// all of the statement's rows or none: its count and total are the model's
// before the statement or after it, through the rows and through the key.
constexpr int64_t kStatementRows = 100000;

struct StatementModel {
  int64_t Rows = 0;
  int64_t Value = 0;  // every row's V
  int64_t Total() const { return Rows * Value; }
};

// The statement that takes the table on from state, and the state after it.
std::string NextStatement(const StatementModel& state, int64_t newValue, StatementModel& after) {
  if (state.Rows == 0) {
    after = {kStatementRows, newValue};
    return "INSERT INTO S SELECT Id, " + std::to_string(newValue) + " FROM T";
  }
  if (state.Value % 2 == 1) {
    after = {0, 0};
    return "DELETE FROM S WHERE V >= 0";
  }
  after = {state.Rows, state.Value + 1};
  return "UPDATE S SET V = V + 1";
}

TEST_P(SqlProcessKillPartTest, StatementsLargerThanAFlushSurviveKillsAllOrNothing) {
  const int32_t rounds = std::max(1, PartRounds(killRounds(60) * 5 / 6));
  {
    std::unique_ptr<Opened> opened = OpenFresh();
    RunSql(*opened->Shop, "CREATE TABLE D (N INTEGER NOT NULL PRIMARY KEY)");
    RunSql(*opened->Shop, "INSERT INTO D VALUES (0), (1), (2), (3), (4), (5), (6), (7), (8), (9)");
    RunSql(*opened->Shop, "CREATE TABLE T (Id INTEGER NOT NULL PRIMARY KEY)");
    RunSql(*opened->Shop,
           "INSERT INTO T SELECT a.N * 10000 + b.N * 1000 + c.N * 100 + d.N * 10 + e.N FROM D a, "
           "D b, D c, D d, D e");
    RunSql(*opened->Shop, "CREATE TABLE S (Id INTEGER NOT NULL PRIMARY KEY, V INTEGER)");
  }
  std::mt19937 random(PartSeed(20261214));
  KillingEngine killing(Env.Folder.Path);
  StatementModel state;
  // Runs the statement that follows state in a child, killed after its
  // killAfter-th file operation (0: none); answers whether the child
  // confirmed it, and in used how many file operations it took then.
  auto runChild = [&](const std::string& sql, int32_t killAfter, int32_t& used) {
    int channel[2];
    if (pipe(channel) != 0) throw std::runtime_error("pipe");
    const pid_t child = Fork([&] {
      close(channel[0]);
      try {
        auto session = std::make_unique<TBRNLocalSessionManager>(&killing, false, false);
        session->OpenSession("host", "Child", "");
        session->Login("Administrator", "GlenHarbor");
        auto* shop =
            static_cast<TBRNLocalDatabaseManager*>(session->OpenDatabase("Shop", kBRNLockShared));
        constexpr int32_t kCounting = 1 << 30;
        KillCountsEveryFileOperation = true;
        KillAfterFileOperations = killAfter > 0 ? killAfter : kCounting;
        RunSql(*shop, sql);
        const int64_t done = killAfter > 0 ? 0 : int64_t(kCounting - KillAfterFileOperations);
        KillAfterFileOperations = 0;
        if (write(channel[1], &done, sizeof done) != ssize_t(sizeof done)) return 3;
        // Waits for the kill.
        for (;;) pause();
      } catch (const EBRNException& error) {
        std::fprintf(stderr, "child: %d %s\n", error.ErrorCode, error.ErrorMessage.c_str());
      } catch (const std::exception& error) {
        std::fprintf(stderr, "child: %s\n", error.what());
      }
      return 98;
    });
    close(channel[1]);
    int64_t value = 0;
    bool confirmed = false;
    pollfd done{channel[0], POLLIN, 0};
    // The child ends by its kill inside the statement, or confirms.
    if (poll(&done, 1, 120000) == 1 &&
        read(channel[0], &value, sizeof value) == ssize_t(sizeof value)) {
      confirmed = true;
      used = int32_t(value);
    }
    kill(child, SIGKILL);
    EXPECT_EQ(Wait(child), -1) << "the child stopped by itself";
    close(channel[0]);
    return confirmed;
  };
  // What the table holds, through the rows and through the key.
  auto readState = [&](int32_t round, int32_t& repairs) {
    TBRNEngineManager engine;
    engine.Settings->SetConfigPath(Env.Folder.Path);
    std::unique_ptr<Opened> opened = OpenFresh(engine);
    const std::string sums = "SELECT COUNT(*), SUM(V), MIN(V), MAX(V) FROM S";
    std::vector<std::vector<std::string>> rows;
    try {
      rows = QuerySql(*opened->Shop, sums);
    } catch (const EBRNException& error) {
      EXPECT_EQ(error.ErrorCode, 100) << error.ErrorMessage;
      ++repairs;
      opened->Shop->RepairTable("S", false);
      rows = QuerySql(*opened->Shop, sums);
    }
    const std::vector<std::vector<std::string>> byKey =
        QuerySql(*opened->Shop, "SELECT COUNT(*), SUM(V) FROM S WHERE Id >= 0");
    EXPECT_EQ(byKey.at(0), std::vector<std::string>(rows.at(0).begin(), rows.at(0).begin() + 2))
        << "the key index agrees with the rows";
    if (round % 10 == 0) {
      EXPECT_FALSE(opened->Shop->VerifyTable("S", false)) << "S verifies with findings";
    }
    StatementModel found;
    found.Rows = Number(rows.at(0).at(0));
    // Every row holds the same value, or the table holds a mix of states.
    EXPECT_EQ(rows.at(0).at(2), rows.at(0).at(3)) << "rows of two states";
    found.Value = Number(rows.at(0).at(2));
    EXPECT_EQ(Number(rows.at(0).at(1)), found.Total());
    return found;
  };
  // How many file operations each kind of statement takes, from a run of
  // each that is not killed: the kills are drawn within it.
  int32_t operations[3] = {0, 0, 0};
  int32_t repairs = 0;
  for (int kind = 0; kind < 3; ++kind) {
    StatementModel after;
    const std::string sql = NextStatement(state, 2 * (1 + int64_t(random() % 1000)), after);
    int32_t used = 0;
    ASSERT_TRUE(runChild(sql, 0, used)) << sql;
    operations[kind] = used;
    state = after;
    const StatementModel found = readState(0, repairs);
    ASSERT_EQ(found.Rows, state.Rows) << sql;
    ASSERT_EQ(found.Value, state.Value) << sql;
  }
  ASSERT_EQ(state.Rows, 0);
  for (int32_t kind = 0; kind < 3; ++kind) {
    RecordProperty("file operations " + std::to_string(kind), operations[kind]);
    // Far more than one flush each: otherwise this tests nothing.
    ASSERT_GT(operations[kind], 20) << "statement " << kind;
  }
  int32_t killedInside = 0, undone = 0;
  for (int32_t round = 0; round < rounds; ++round) {
    StatementModel after;
    const std::string sql = NextStatement(state, 2 * (1 + int64_t(random() % 1000)), after);
    const int kind = state.Rows == 0 ? 0 : state.Value % 2 == 1 ? 2 : 1;
    const int32_t killAfter = 1 + int32_t(random() % uint32_t(operations[kind]));
    SCOPED_TRACE("round " + std::to_string(round) + ": " + sql + " killed after operation " +
                 std::to_string(killAfter) + " of " + std::to_string(operations[kind]));
    int32_t used = 0;
    const bool confirmed = runChild(sql, killAfter, used);
    const StatementModel found = readState(round, repairs);
    const bool asBefore = found.Rows == state.Rows && found.Value == state.Value;
    const bool asAfter = found.Rows == after.Rows && found.Value == after.Value;
    EXPECT_TRUE(confirmed ? asAfter : asBefore || asAfter)
        << "found " << found.Rows << " rows of " << found.Value << "; before " << state.Rows
        << " of " << state.Value << ", after " << after.Rows << " of " << after.Value;
    if (HasFailure()) return;
    killedInside += confirmed ? 0 : 1;
    undone += !confirmed && asBefore ? 1 : 0;
    state = found;
  }
  EXPECT_GT(killedInside, rounds / 2) << "the kills landed inside the statements";
  EXPECT_GT(undone, 0) << "some statements were cut short and undone";
  RecordProperty("killed inside", killedInside);
  RecordProperty("undone", undone);
  RecordProperty("repairs", repairs);
}

// Each query builds a result table in the database folder: two processes
// querying at once never meet each other's files, and the files of one
// killed while querying are gone once the database is opened again.
TEST_F(SqlProcessTest, TwoProcessesQueryAtOnceAndAKilledOneLeavesNoResultFiles) {
  // count queries through shop; the failures.
  auto run = [](TBRNLocalDatabaseManager& shop, int count) {
    int failed = 0;
    for (int i = 0; i < count || count < 0; ++i) {
      try {
        const auto rows =
            QuerySql(shop, "SELECT Id, Bal FROM " + std::string(i % 2 == 0 ? "A" : "B") +
                               " WHERE Id > 0 AND Bal >= " + std::to_string(i % 5) +
                               " ORDER BY Bal DESC, Id");
        if (rows.size() != size_t(kAccounts)) ++failed;
      } catch (const EBRNException& error) {
        std::fprintf(stderr, "query failed: %d %s\n", error.ErrorCode, error.ErrorMessage.c_str());
        ++failed;
      }
    }
    return failed;
  };
  // This process's session comes first: a forked child's session then
  // takes another slot of the database's lock file.
  std::unique_ptr<Opened> own = OpenFresh();
  auto queries = [this, &run](int count) {
    return Fork([this, &run, count] {
      std::unique_ptr<Opened> opened = OpenFresh();
      return std::min(run(*opened->Shop, count), 90);
    });
  };
  const pid_t other = queries(80);
  EXPECT_EQ(run(*own->Shop, 80), 0) << "queries of this process failed";
  EXPECT_EQ(Wait(other), 0) << "queries of the other process failed";

  const pid_t killed = queries(-1);
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  kill(killed, SIGKILL);
  EXPECT_EQ(Wait(killed), -1);
  own.reset();
  std::unique_ptr<Opened> opened = OpenFresh();
  EXPECT_EQ(QuerySql(*opened->Shop, "SELECT COUNT(*) FROM A").at(0).at(0),
            std::to_string(kAccounts + 1));
  TBRNStringsList left;
  opened->Shop->FileManager->ListFiles(opened->Shop->GetSchemaFolder("") + "*", true, left);
  for (const std::string& name : left.GetItems()) {
    const uint32_t owner = TemporaryStoredNameProcess(name.substr(0, name.find('.')), "Shop");
    EXPECT_TRUE(owner == 0 || owner == SystemProcessId()) << name << " left by a dead process";
  }
}

}  // namespace
}  // namespace brn::testing
