// Changes that fail because a file call fails: a COMMIT over two tables
// and a statement larger than a flush, with the n-th write, size change or
// sync failing once (an I/O error) or from then on until the call returns
// (a full disk, space back after). Either the error is raised and every
// table reads as before, in every session, or success is reported and the
// change stands; the tables verify, and the same change succeeds once the
// files work again.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "execution/queries/query_test_support.h"
#include "foundation/files/fault_file_manager.h"
#include "foundation/files/os_file_manager.h"
#include "foundation/text/exception.h"
#include "foundation/text/string_list.h"
#include "sessions/databases/disk_fault_sweep.h"
#include "storage/files/table_file_test_support.h"
#include "storage/tables/child_process.h"

namespace brn::testing {
namespace {

// A way for file calls to fail.
struct FailureMode {
  const char* Name;
  TBRNFaultAction Action;
  int32_t ErrorCode;
  bool Persistent;  // every later call fails too, until the change returns
};

const std::vector<FailureMode>& FailureModes() {
  static const std::vector<FailureMode> modes = {
      {"write EIO", TBRNFaultAction::FailWrite, EIO, false},
      {"write ENOSPC", TBRNFaultAction::FailWrite, ENOSPC, true},
      {"size ENOSPC", TBRNFaultAction::FailSetSize, ENOSPC, true},
      {"sync EIO", TBRNFaultAction::FailFlush, EIO, false},
  };
  return modes;
}

// A session of the fault engine with the database Shop.
struct FailingSession {
  explicit FailingSession(TBRNEngineManager& engine) {
    Session = std::make_unique<TBRNLocalSessionManager>(&engine, false, false);
    Session->OpenSession("host", "Tester", "");
    Session->Login("Administrator", "GlenHarbor");
    Shop = static_cast<TBRNLocalDatabaseManager*>(Session->OpenDatabase("Shop", kBRNLockShared));
  }
  ~FailingSession() {
    try {
      TBRNDatabaseManager* shop = Shop;
      if (shop != nullptr) Session->CloseDatabase(shop);
    } catch (...) {
    }
  }

  // Runs sql; the error code (0: none).
  int32_t Run(const std::string& sql) {
    return Outcome([&] { Execute(*Shop, sql); }).first;
  }
  // COUNT, SUM(ID) and SUM(V) of table, or "error <code>".
  std::string Summary(const std::string& table) {
    std::string text;
    const int32_t code =
        Outcome([&] {
          PreparedStatement statement(*Shop, "SELECT COUNT(*), SUM(ID), SUM(V) FROM " + table);
          const auto row = QueryWorkspace::CursorRows(*statement->ExecuteStatement()).at(0);
          text = row.at(0) + "/" + row.at(1) + "/" + row.at(2);
        }).first;
    return code == 0 ? text : "error " + std::to_string(code);
  }
  // The summary of table; a table that asks for REPAIR (the fallback when
  // putting the files back failed too) is repaired first.
  std::string Settled(const std::string& table) {
    if (Summary(table) == "error 100") {
      const auto [code, text] = Outcome([&] { Shop->RepairTable(table, false); });
      if (code != 0) return "repair " + std::to_string(code) + ": " + text;
    }
    return Summary(table);
  }
  // Whether VERIFY finds table clean: "clean", "findings" or "error <code>".
  std::string Verify(const std::string& table) {
    bool findings = false;
    const int32_t code = Outcome([&] { findings = Shop->VerifyTable(table, false); }).first;
    if (code != 0) return "error " + std::to_string(code);
    return findings ? "findings" : "clean";
  }

  std::unique_ptr<TBRNLocalSessionManager> Session;
  TBRNLocalDatabaseManager* Shop = nullptr;
};

// The fault engine with Shop holding the tables named, each (ID INTEGER
// primary key, V INTEGER) with rows 1..rows, V = ID.
struct FailingShop {
  FailingShop(const std::vector<std::string>& tables, int64_t rows) {
    {
      auto session = std::make_unique<TBRNLocalSessionManager>(&Engine, false, false);
      session->OpenSession("host", "Tester", "");
      session->Login("Administrator", "GlenHarbor");
      Execute(*session, "CREATE DATABASE Shop PATH '/config/shop'");
    }
    Main = std::make_unique<FailingSession>(Engine);
    std::vector<CellRow> cells;
    for (int64_t i = 1; i <= rows; ++i) cells.push_back({i, i});
    for (const std::string& table : tables) {
      Execute(*Main->Shop,
              "CREATE TABLE " + table + " (ID INTEGER NOT NULL PRIMARY KEY, V INTEGER)");
      QueryWorkspace::InsertInto(*Main->Shop, table, cells);
    }
  }

  void Arm(const FailureMode& mode, int32_t nth) {
    TBRNFileFault fault;
    fault.Action = mode.Action;
    fault.Nth = nth;
    fault.Persistent = mode.Persistent;
    fault.ErrorCode = mode.ErrorCode;
    Engine.Faults->Arm(fault);
  }

  ExecutionInstaller Installer;
  FaultEngine Engine;
  std::unique_ptr<FailingSession> Main;
};

// ---------------------------------------------------------------------------
// A COMMIT over two tables

// Inserts two rows, deletes one and changes a key of table in the open
// transaction.
void ChangeInTransaction(FailingSession& side, const std::string& table) {
  ASSERT_EQ(side.Run("INSERT INTO " + table + " VALUES (101, 1), (102, 2)"), 0);
  ASSERT_EQ(side.Run("DELETE FROM " + table + " WHERE ID = 3"), 0);
  ASSERT_EQ(side.Run("UPDATE " + table + " SET ID = 103 WHERE ID = 4"), 0);
}

TEST(FailedChanges, ACommitOverTwoTablesThatFailsLeavesBothAsBefore) {
  const std::string before = "10/55/55";
  const std::string after = "11/354/55";
  for (const FailureMode& mode : FailureModes()) {
    // Syncs are made only with the operating-system flush.
    const bool osFlush = mode.Action == TBRNFaultAction::FailFlush;
    bool passed = false;
    for (int32_t n = 1; n <= 200 && !passed; ++n) {
      SCOPED_TRACE(std::string(mode.Name) + ", call " + std::to_string(n));
      FailingShop shop({"T", "U"}, 10);
      FailingSession& main = *shop.Main;
      ASSERT_EQ(main.Summary("T"), before);
      main.Shop->StartTransaction(TBRNStringsList(), -1);
      ChangeInTransaction(main, "T");
      ChangeInTransaction(main, "U");
      shop.Arm(mode, n);
      const auto [code, text] = Outcome([&] { main.Shop->Commit(osFlush, false); });
      shop.Engine.Faults->Disarm();
      passed = shop.Engine.Faults->InjectedCount() == 0;
      std::string expected = after;
      if (code != 0) {
        EXPECT_EQ(code, 600) << text;
        ASSERT_TRUE(main.Shop->InTransaction());
        // A table whose files could not be put back asks for REPAIR (100).
        const int32_t rollback = Outcome([&] { main.Shop->Rollback(); }).first;
        EXPECT_TRUE(rollback == 0 || rollback == 100) << rollback;
        expected = before;
      }
      // The session ends first: whatever a later REPAIR reads must outlive
      // it.
      shop.Main.reset();
      FailingSession other(shop.Engine);
      for (const char* table : {"T", "U"}) {
        SCOPED_TRACE(table);
        EXPECT_EQ(other.Settled(table), expected);
        EXPECT_EQ(other.Verify(table), "clean");
      }
      if (code == 0) continue;
      // Once the files work again the same transaction commits.
      other.Shop->StartTransaction(TBRNStringsList(), -1);
      ChangeInTransaction(other, "T");
      ChangeInTransaction(other, "U");
      EXPECT_EQ(Outcome([&] { other.Shop->Commit(osFlush, false); }).first, 0);
      FailingSession later(shop.Engine);
      for (const char* table : {"T", "U"}) EXPECT_EQ(later.Summary(table), after) << table;
    }
    EXPECT_TRUE(passed) << mode.Name << ": the commit makes fewer than 200 calls";
  }
}

// ---------------------------------------------------------------------------
// A statement larger than a flush

// Where a long UPDATE fails, the process that ran it reads the table as
// before in every session, and the next write succeeds. The n-th call of
// the statement fails, for every n; the sessions close their tables after
// each statement (keeping their members and handles for the next open), or
// keep them open.
TEST(FailedChanges, ALongStatementThatFailsLeavesNoTraceInItsProcess) {
  const int64_t rows = 2000;
  const std::string before = "2000/2001000/2001000";
  const std::string after = "2000/2001000/2003000";
  const std::string sql = "UPDATE T SET V = V + 1";
  for (const bool keepOpen : {false, true})
    for (const FailureMode& mode : FailureModes()) {
      SCOPED_TRACE(keepOpen ? "tables kept open" : "tables closed");
      const bool osFlush = mode.Action == TBRNFaultAction::FailFlush;
      // The writes or syncs of the statement, counted by a run without
      // faults (size changes are fewer).
      int32_t calls = 0;
      {
        FailingShop shop({"T"}, rows);
        shop.Main->Session->ForceBufferFlush = osFlush;
        const auto count = [&] {
          return osFlush ? shop.Engine.Faults->FlushCount() : shop.Engine.Faults->WriteCount();
        };
        const int32_t start = count();
        ASSERT_EQ(shop.Main->Run(sql), 0);
        calls = count() - start;
      }
      bool passed = false;
      ASSERT_GT(calls, 4) << "the statement flushes more than once";
      for (int32_t n = 1; n <= calls + 1 && !passed; ++n) {
        SCOPED_TRACE(std::string(mode.Name) + ", call " + std::to_string(n));
        FailingShop shop({"T"}, rows);
        FailingSession& main = *shop.Main;
        main.Session->ForceBufferFlush = osFlush;
        // A reader of another session holds its manager of T across the
        // failure, with its cache.
        FailingSession reader(shop.Engine);
        reader.Session->KeepTablesOpen = keepOpen;
        main.Session->KeepTablesOpen = keepOpen;
        ASSERT_EQ(reader.Summary("T"), before);
        shop.Arm(mode, n);
        const auto [code, text] = Outcome([&] { Execute(*main.Shop, sql); });
        shop.Engine.Faults->Disarm();
        passed = shop.Engine.Faults->InjectedCount() == 0;
        if (code == 0) {
          EXPECT_EQ(main.Summary("T"), after);
          continue;
        }
        EXPECT_EQ(code, 600) << text;
        // Every session of the process reads the table as before: the one
        // that ran the statement, one that read before it, and a new one.
        FailingSession later(shop.Engine);
        for (FailingSession* side : {&main, &reader, &later}) {
          SCOPED_TRACE(side == &main     ? "the session that ran it"
                       : side == &reader ? "a reader"
                                         : "a new session");
          EXPECT_EQ(side->Summary("T"), before);
        }
        EXPECT_EQ(later.Verify("T"), "clean");
        // Once the files work again the next write succeeds.
        EXPECT_EQ(main.Run(sql), 0);
        EXPECT_EQ(reader.Summary("T"), after);
        EXPECT_EQ(later.Verify("T"), "clean");
      }
      EXPECT_TRUE(passed) << mode.Name << ": more calls than counted";
    }
}

// ---------------------------------------------------------------------------
// The same on disk, seen by another engine and another process

// The state a disk engine's file managers share: from the armed write on,
// every write fails with ENOSPC until disarmed (a disk that fills up).
struct FullDisk {
  std::atomic<int32_t> Countdown{0};  // writes left before the disk is full; 0: disarmed
  std::atomic<bool> Full{false};
  std::atomic<int32_t> Failed{0};
  std::atomic<int32_t> Writes{0};
  void Arm(int32_t nth) {
    Full = false;
    Countdown = nth;
  }
  void Disarm() {
    Countdown = 0;
    Full = false;
  }
  bool NextWriteFails() {
    ++Writes;
    if (!Full && Countdown > 0 && --Countdown == 0) Full = true;
    if (Full) ++Failed;
    return Full;
  }
};

class FullDiskFiles : public TBRNEngineLargeOSFileManager {
 public:
  FullDiskFiles(TBRNEnvironment* environment, TBRNEngineServices* engine, FullDisk& disk)
      : TBRNEngineLargeOSFileManager(environment, engine), disk_(disk) {}
  TBRNFile* CreateFileObject() override { return new File(this); }

 private:
  class File : public TBRNOSFile {
   public:
    explicit File(FullDiskFiles* owner) : TBRNOSFile(owner), owner_(owner) {}
    int32_t Write(const void* buffer, int32_t count) override {
      if (owner_->disk_.NextWriteFails()) {
        errno = ENOSPC;
        return -1;
      }
      return TBRNOSFile::Write(buffer, count);
    }

   private:
    FullDiskFiles* owner_;
  };
  FullDisk& disk_;
};

// An engine on disk whose files fill up on command.
class FullDiskEngine : public TBRNEngineManager {
 public:
  explicit FullDiskEngine(const std::string& configPath) {
    CreateFileManagers();
    Settings->SetConfigPath(configPath);
  }
  std::unique_ptr<TBRNFileManager> CreateFileManager() override {
    return std::make_unique<FullDiskFiles>(Environment.get(), this, Disk);
  }
  std::unique_ptr<TBRNFileManager> CreateLargeFileManager() override {
    return std::make_unique<FullDiskFiles>(Environment.get(), this, Disk);
  }
  FullDisk Disk;
};

TEST(FailedChanges, ALongStatementThatFailsOnAFullDiskLeavesNoTraceForAnyEngineOrProcess) {
  ExecutionInstaller installer;
  const std::string before = "2000/2001000/2001000";
  const std::string after = "2000/2001000/2003000";
  const std::string sql = "UPDATE T SET V = V + 1";
  bool passed = false;
  int32_t failedRollbacks = 0;
  for (int32_t n = 1; n <= 60 && !passed; ++n) {
    SCOPED_TRACE("write " + std::to_string(n));
    TempFolder folder;
    FullDiskEngine engine(folder.Path);
    {
      auto session = std::make_unique<TBRNLocalSessionManager>(&engine, false, false);
      session->OpenSession("host", "Tester", "");
      session->Login("Administrator", "GlenHarbor");
      Execute(*session, "CREATE DATABASE Shop PATH '" + folder.Path + "shop'");
    }
    auto main = std::make_unique<FailingSession>(engine);
    Execute(*main->Shop, "CREATE TABLE T (ID INTEGER NOT NULL PRIMARY KEY, V INTEGER)");
    std::vector<CellRow> cells;
    for (int64_t i = 1; i <= 2000; ++i) cells.push_back({i, i});
    QueryWorkspace::InsertInto(*main->Shop, "T", cells);
    engine.Disk.Arm(n);
    const auto [code, text] = Outcome([&] { Execute(*main->Shop, sql); });
    const int32_t failed = engine.Disk.Failed;
    engine.Disk.Disarm();
    passed = failed == 0;
    if (code == 0) {
      EXPECT_EQ(main->Summary("T"), after);
      continue;
    }
    EXPECT_EQ(code, 600) << text;
    if (failed > 1) ++failedRollbacks;
    // Another engine of this process, and another process, read the table
    // as before.
    {
      TBRNEngineManager other;
      other.Settings->SetConfigPath(folder.Path);
      FailingSession side(other);
      EXPECT_EQ(side.Settled("T"), before);
    }
    const pid_t child = Fork([&] {
      TBRNEngineManager own;
      own.Settings->SetConfigPath(folder.Path);
      FailingSession side(own);
      const std::string seen = side.Settled("T");
      if (seen != before) std::fprintf(stderr, "the child read %s\n", seen.c_str());
      return seen == before ? 0 : 1;
    });
    EXPECT_EQ(Wait(child), 0);
    // With space back the statement succeeds.
    EXPECT_EQ(main->Run(sql), 0);
    EXPECT_EQ(main->Summary("T"), after);
    EXPECT_EQ(main->Verify("T"), "clean");
  }
  EXPECT_TRUE(passed) << "the statement writes fewer than 60 times";
  EXPECT_GT(failedRollbacks, 0) << "some full disk reached the rollback";
}

}  // namespace
}  // namespace brn::testing
