// A table whose files and catalog disagree: files from before or after an
// index change put back under the other catalog (both files, or only the
// rows or the index file), or an index file cut short. Statements a session
// kept prepared (and executed) from before the damage, fresh statements, a
// table cursor kept open across it, VERIFY and REPAIR: every one of them
// either answers or fails with an engine error, never with a standard
// exception (a plan or a header that names an index or column the other
// side lacks once escaped as std::out_of_range).
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "execution/execution_test_support.h"
#include "foundation/values/param_value.h"
#include "sessions/databases/local_database_manager.h"
#include "storage/cursors/cursor.h"

namespace brn::testing {
namespace {
namespace structure_damage {

namespace fs = std::filesystem;

constexpr int32_t kRows = 300;

void FreeStatement(TBRNStatementManager* statement) {
  if (auto* local = dynamic_cast<TBRNLocalStatementManager*>(statement))
    TBRNLocalStatementManager::FreeStatement(local);
  else
    delete statement;
}

// Every row of a cursor counted, the cursor given back to its statement.
int32_t CountRows(TBRNLocalStatementManager& statement, TBRNCursor* cursor) {
  int32_t rows = 0;
  try {
    if (cursor != nullptr)
      for (cursor->FirstRow(); !cursor->GetEof(); cursor->NextRow()) ++rows;
  } catch (...) {
    statement.ReturnCursor(cursor);
    throw;
  }
  if (cursor != nullptr) statement.ReturnCursor(cursor);
  return rows;
}

int32_t RunSql(TBRNDatabaseManager& database, const std::string& sql) {
  auto* statement = static_cast<TBRNLocalStatementManager*>(database.PrepareStatement(sql));
  try {
    const int32_t rows = CountRows(*statement, statement->ExecuteStatement());
    FreeStatement(statement);
    return rows;
  } catch (...) {
    FreeStatement(statement);
    throw;
  }
}

// The bytes of each of T's files, by name.
using FileImage = std::map<std::string, std::string>;

FileImage TakeImage(const fs::path& folder) {
  FileImage image;
  for (const fs::directory_entry& entry : fs::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind("T.", 0) != 0 || name.find(".Old") != std::string::npos) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    image[name] = std::string(std::istreambuf_iterator<char>(in), {});
  }
  return image;
}

// Writes the bytes in place (the same file, as a process that has it open
// sees it), of the files whose names end with one of kinds (every file
// when kinds is empty).
void PutImage(const fs::path& folder, const FileImage& image,
              const std::vector<std::string>& kinds) {
  for (const auto& [name, bytes] : image) {
    bool chosen = kinds.empty();
    for (const std::string& kind : kinds)
      chosen = chosen || (name.size() >= kind.size() &&
                          name.compare(name.size() - kind.size(), kind.size(), kind) == 0);
    if (!chosen) continue;
    std::fstream out(folder / name, std::ios::binary | std::ios::in | std::ios::out);
    ASSERT_TRUE(out) << name;
    out.write(bytes.data(), std::streamsize(bytes.size()));
    out.close();
    fs::resize_file(folder / name, bytes.size());
  }
}

// One step's outcome: 0 done, an engine error's code, or -1 for any other
// exception (never allowed).
struct Outcome {
  int32_t Code = 0;
  std::string Text;
};

Outcome Attempt(const std::function<void()>& step) {
  try {
    step();
    return {};
  } catch (const EBRNException& e) {
    return {e.ErrorCode, e.ErrorMessage};
  } catch (const std::exception& e) {
    return {-1, e.what()};
  }
}

struct DamageCase {
  const char* Name;
  // The DDL between the two images: the first image is taken before it,
  // the second after.
  const char* Change;
  // Which image goes back, and over which of T's files (empty: all).
  bool PutFirst;
  std::vector<std::string> Kinds;
  // Cut the index file to this many bytes afterwards (0: leave it).
  int64_t CutIndexFile = 0;
};

struct StructureDamageTest : ::testing::Test {
  StructureDamageTest() { InstallExecution(); }
};

TEST_F(StructureDamageTest, StatementsCursorsVerifyAndRepairRaiseOnlyEngineErrors) {
  const DamageCase cases[] = {
      {"catalog with the new index, files without it", "CREATE INDEX IX ON T (V)", true, {}},
      {"catalog with the new index, only the index file without it",
       "CREATE INDEX IX ON T (V)", true, {".BRNIdx"}},
      {"catalog without the dropped index, files with it", "DROP INDEX IX FROM T", true, {}},
      {"catalog without the dropped index, only the index file with it",
       "DROP INDEX IX FROM T", true, {".BRNIdx"}},
      {"catalog with a new column, files without it", "ALTER TABLE T ADD COLUMN W INTEGER", true,
       {}},
      {"catalog without a dropped column, the rows file with it", "ALTER TABLE T DROP COLUMN S",
       true, {".BRNTbl"}},
      {"the index file cut to its header", "CREATE INDEX IX ON T (V)", false, {}, 512},
  };
  for (const DamageCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TestEngine env;
    auto session = env.OpenSession("Damage");
    session->Login("Administrator", "GlenHarbor");
    RunSql(*session->ConfigurationDatabase, "CREATE DATABASE Shop PATH 'shop'");
    TBRNDatabaseManager* shop = session->OpenDatabase("Shop", kBRNLockShared);
    const fs::path folder = fs::path(env.Folder.Path) / "shop";
    RunSql(*shop, "CREATE TABLE T (ID INTEGER NOT NULL PRIMARY KEY, V INTEGER, S VARCHAR(10))");
    RunSql(*shop, "CREATE TABLE D (N INTEGER NOT NULL PRIMARY KEY)");
    RunSql(*shop, "INSERT INTO D VALUES (0), (1), (2), (3), (4), (5), (6), (7), (8), (9)");
    RunSql(*shop, "INSERT INTO T SELECT a.N * 100 + b.N * 10 + c.N + 1, c.N, 'x' FROM D a, D b, "
                  "D c WHERE a.N * 100 + b.N * 10 + c.N < " + std::to_string(kRows));
    if (std::string(c.Change).rfind("DROP INDEX", 0) == 0)
      RunSql(*shop, "CREATE INDEX IX ON T (V)");

    // The kept statements, prepared and run once on the sound table.
    const char* const keptSql[] = {"SELECT V FROM T WHERE ID = ?",
                                   "SELECT ID FROM T WHERE V = ?",
                                   "SELECT COUNT(*), SUM(V) FROM T WHERE V >= ?",
                                   "INSERT INTO T (ID, V, S) VALUES (?, ?, 'k')",
                                   "UPDATE T SET V = V + 1 WHERE ID = ?",
                                   "SELECT * FROM T WHERE ID >= ? ORDER BY V"};
    std::vector<TBRNLocalStatementManager*> kept;
    int64_t nextId = 1000;
    auto runKept = [&](TBRNLocalStatementManager& statement) {
      for (int32_t i = 0; i < statement.Params->GetCount(); ++i)
        statement.Params->GetItem(i)->SetAsInteger(i == 0 ? 5 : 3);
      if (statement.Params->GetCount() == 2) statement.Params->GetItem(0)->SetAsInteger(nextId++);
      CountRows(statement, statement.ExecuteStatement());
    };
    for (const char* sql : keptSql) {
      kept.push_back(static_cast<TBRNLocalStatementManager*>(shop->PrepareStatement(sql)));
      EXPECT_EQ(Attempt([&] { runKept(*kept.back()); }).Code, 0) << sql;
    }
    const FileImage first = TakeImage(folder);
    RunSql(*shop, c.Change);
    // (A statement that names a dropped column is refused now.)
    for (size_t i = 0; i < kept.size(); ++i)
      EXPECT_NE(Attempt([&] { runKept(*kept[i]); }).Code, -1) << keptSql[i];
    const FileImage second = TakeImage(folder);
    // A table cursor open across the damage.
    TBRNCursor* cursor = shop->OpenTable("", "T", false, false);
    cursor->FirstRow();

    PutImage(folder, c.PutFirst ? first : second, c.Kinds);
    if (c.CutIndexFile > 0) fs::resize_file(folder / "T.BRNIdx", uint64_t(c.CutIndexFile));

    std::vector<std::pair<std::string, Outcome>> outcomes;
    auto attempt = [&](const std::string& what, const std::function<void()>& step) {
      outcomes.emplace_back(what, Attempt(step));
    };
    auto everything = [&](const std::string& round) {
      for (size_t i = 0; i < kept.size(); ++i)
        attempt(round + " kept " + keptSql[i], [&] { runKept(*kept[i]); });
      if (cursor != nullptr) {
        attempt(round + " cursor moves", [&] {
          cursor->FirstRow();
          for (int i = 0; i < 50 && !cursor->GetEof(); ++i) cursor->NextRow();
        });
        attempt(round + " cursor index", [&] {
          for (int32_t i = 0; i < cursor->GetIndexes().Count(); ++i) {
            cursor->SetActiveIndex(i);
            cursor->FirstRow();
          }
        });
      }
      for (const char* sql :
           {"SELECT COUNT(*) FROM T", "SELECT ID FROM T WHERE V = 3", "SELECT * FROM T ORDER BY V",
            "INSERT INTO T (ID, V) VALUES (5000, 1)", "UPDATE T SET V = 2 WHERE V = 3",
            "DELETE FROM T WHERE ID = 7"})
        attempt(round + " fresh " + sql, [&] { RunSql(*shop, sql); });
    };
    everything("damaged:");
    attempt("close the cursor", [&] { shop->Cursors.TakeObject(std::exchange(cursor, nullptr)).reset(); });
    attempt("VERIFY", [&] { RunSql(*shop, "VERIFY TABLE T"); });
    everything("verified:");
    attempt("REPAIR", [&] { RunSql(*shop, "REPAIR TABLE T"); });
    everything("repaired:");
    // A session that starts after the damage.
    auto late = env.OpenSession("Late");
    late->Login("Administrator", "GlenHarbor");
    TBRNDatabaseManager* lateShop = nullptr;
    attempt("late open", [&] { lateShop = late->OpenDatabase("Shop", kBRNLockShared); });
    if (lateShop != nullptr) {
      attempt("late VERIFY", [&] { RunSql(*lateShop, "VERIFY TABLE T"); });
      attempt("late SELECT", [&] { RunSql(*lateShop, "SELECT * FROM T WHERE V = 1"); });
    }

    int32_t failed = 0;
    for (const auto& [what, outcome] : outcomes) {
      EXPECT_NE(outcome.Code, -1) << what << ": a standard exception: " << outcome.Text;
      if (outcome.Code != 0) ++failed;
    }
    std::printf("%s: %d of %zu steps failed with engine errors\n", c.Name, failed,
                outcomes.size());

    for (TBRNLocalStatementManager* statement : kept) {
      try {
        FreeStatement(statement);
      } catch (const EBRNException&) {
      }
    }
    if (cursor != nullptr) shop->Cursors.TakeObject(cursor).reset();
    if (lateShop != nullptr) {
      try {
        late->CloseDatabase(lateShop);
      } catch (const EBRNException&) {
      }
    }
    try {
      session->CloseDatabase(shop);
    } catch (const EBRNException&) {
    }
  }
}

}  // namespace structure_damage
}  // namespace
}  // namespace brn::testing
