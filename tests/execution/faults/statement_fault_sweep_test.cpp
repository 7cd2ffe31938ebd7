// Every kind of statement with each of its file calls failing in turn: the
// N-th write, size change, sync, creation, opening, rename, delete or
// folder sync that the statement makes fails, once with EIO or (a full
// disk) with ENOSPC from then until the statement returns. Whatever call
// fails, the database is then exactly as before the statement when it
// raised an error, or as after it when it reported success, verifying
// clean, in the session that ran it, in another session and in a new
// engine on the same files; and the same statement succeeds once the disk
// works again. A table that answers 100 after a full disk kept its
// put-back (or the clearing of its flags) from ending may be repaired
// first: REPAIR must then bring back exactly the state the statement
// reported.
//
// CI fails a seeded sample of the calls of each kind (see SweepCalls);
// BRN_FAULT_SWEEP_ALL=1 fails every one of them (a few minutes under the
// sanitizers).
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include "execution/queries/query_test_support.h"
#include "foundation/text/exception.h"
#include "foundation/text/string_list.h"
#include "metadata/catalog/indexes.h"
#include "metadata/catalog/schemas.h"
#include "sessions/databases/database_test_support.h"
#include "sessions/databases/disk_fault_sweep.h"

namespace brn::testing {
namespace {

// Rows of T: more than a table's cache holds before it flushes.
constexpr int32_t kRows = 600;

// A session of engine on the database Shop at /config/shop.
struct Shop {
  explicit Shop(FaultEngine& engine, bool add = true) {
    Session = std::make_unique<TBRNLocalSessionManager>(&engine, false, false);
    Session->OpenSession("host", "Tester", "");
    Session->Login("Administrator", "GlenHarbor");
    if (add) {
      TBRNDatabaseContainer* entry = AddDatabase(*Session, "Shop", "/config/shop");
      entry->ApplyDefaultGrants();
    } else {
      Execute(*Session, "CREATE DATABASE Shop PATH '/config/shop'");
    }
    Db = static_cast<TBRNLocalDatabaseManager*>(Session->OpenDatabase("Shop", kBRNLockShared));
  }
  ~Shop() {
    try {
      TBRNDatabaseManager* db = Db;
      if (db != nullptr) Session->CloseDatabase(db);
    } catch (...) {
    }
  }
  Shop(const Shop&) = delete;
  Shop& operator=(const Shop&) = delete;

  void Run(const std::string& sql) { Execute(*Db, sql); }
  std::vector<std::vector<std::string>> Query(const std::string& sql) {
    PreparedStatement statement(*Db, sql);
    TBRNCursor* cursor = statement->ExecuteStatement();
    return cursor != nullptr ? QueryWorkspace::CursorRows(*cursor)
                             : std::vector<std::vector<std::string>>{};
  }

  std::unique_ptr<TBRNLocalSessionManager> Session;
  TBRNLocalDatabaseManager* Db = nullptr;
};

// The database as a text: each base table by name with its columns, its
// indexes and its rows (sorted), each verifying clean. A table that
// answers 100 is repaired first when repairAllowed.
std::string State(Shop& shop, bool repairAllowed) {
  std::vector<std::string> names;
  TBRNBaseTables* tables = shop.Db->Catalog->DefaultSchema->BaseTables.get();
  for (int32_t i = 0; i < tables->Count(); ++i) names.push_back(tables->GetItem(i)->Name);
  std::sort(names.begin(), names.end());
  std::string state;
  for (const std::string& name : names) {
    auto* table = static_cast<TBRNBaseTable*>(tables->FindByName(name, false));
    state += name + "(";
    for (int32_t i = 0; i < table->Columns->Count(); ++i)
      state += table->Columns->GetItem(i)->Name + " ";
    state += ")[";
    std::vector<std::string> indexes;
    for (int32_t i = 0; i < table->Indexes->Count(); ++i)
      indexes.push_back(table->Indexes->GetItem(i)->Name);
    std::sort(indexes.begin(), indexes.end());
    for (const std::string& index : indexes) state += index + " ";
    state += "]";
    std::vector<std::vector<std::string>> rows;
    try {
      rows = shop.Query("SELECT * FROM " + name);
    } catch (const EBRNException& error) {
      if (!repairAllowed || error.ErrorCode != 100) throw;
      shop.Db->RepairTable(name, false);
      rows = shop.Query("SELECT * FROM " + name);
    }
    std::vector<std::string> lines;
    for (const auto& row : rows) {
      std::string line;
      for (const std::string& value : row) line += value + ",";
      lines.push_back(line);
    }
    std::sort(lines.begin(), lines.end());
    for (const std::string& line : lines) state += line + ";";
    state += "\n";
    EXPECT_FALSE(shop.Db->VerifyTable(name, false)) << "table " << name << " has errors";
  }
  return state;
}

// One kind of statement: Begin runs what comes before the calls that
// fail (a transaction's own statements), Run the statement itself, and
// Abandon what the user does after Run raised (ROLLBACK), with the disk
// working again. Changes: whether the statement changes what State shows
// (OPTIMIZE does not).
struct StatementKind {
  const char* Name;
  std::function<void(Shop&)> Run;
  std::function<void(Shop&)> Begin = nullptr;
  std::function<void(Shop&)> Abandon = nullptr;
  bool Changes = true;
};

void PrintTo(const StatementKind& kind, std::ostream* out) {
  *out << kind.Name;
}

StatementKind Sql(const char* name, std::string sql) {
  return {name, [sql](Shop& shop) { shop.Run(sql); }};
}

std::string ManyValues(int32_t from, int32_t count) {
  std::string sql = "INSERT INTO T VALUES ";
  for (int32_t id = from; id < from + count; ++id) {
    if (id != from) sql += ", ";
    sql += "(" + std::to_string(id) + ", " + std::to_string(id % 97) + ", 'v" +
           std::to_string(id) + "')";
  }
  return sql;
}

std::vector<StatementKind> Kinds() {
  return {
      Sql("InsertValues", ManyValues(kRows + 1, kRows)),
      Sql("Update", "UPDATE T SET Qty = Qty + 1, Name = 'changed'"),
      Sql("Delete", "DELETE FROM T WHERE ID > 10"),
      Sql("InsertSelect", "INSERT INTO T SELECT ID + 100000, Qty, Name FROM T"),
      StatementKind{"CommitTwoTables",
                    [](Shop& shop) { shop.Db->Commit(true, false); },
                    [](Shop& shop) {
                      TBRNStringsList tables;
                      shop.Db->StartTransaction(tables, -1);
                      shop.Run("UPDATE T SET Qty = Qty + 1 WHERE ID <= 300");
                      shop.Run("INSERT INTO U VALUES (7, 70), (8, 80)");
                      shop.Run("DELETE FROM U WHERE ID = 1");
                      shop.Run("UPDATE U SET ID = 9 WHERE ID = 3");
                    },
                    [](Shop& shop) { shop.Db->Rollback(); }},
      Sql("CreateTable", "CREATE TABLE W (ID INTEGER NOT NULL PRIMARY KEY, Note VARCHAR(10))"),
      Sql("DropTable", "DROP TABLE U"),
      Sql("CreateIndex", "CREATE INDEX UByID ON U (ID DESC)"),
      Sql("DropIndex", "DROP INDEX UV FROM U"),
      Sql("AlterAddColumn", "ALTER TABLE U ADD COLUMN Note VARCHAR(10)"),
      StatementKind{"Optimize", [](Shop& shop) { shop.Run("OPTIMIZE TABLE U"); }, nullptr,
                    nullptr, false},
      Sql("Rename", "RENAME TABLE U TO W"),
  };
}

// T(ID key, Qty indexed, Name) with kRows rows and U(ID key, V indexed)
// with four live rows and two deleted, in an engine that every case copies.
class StatementFaultSweep
    : public ::testing::TestWithParam<std::tuple<StatementKind, DiskFault>> {
 public:
  static void SetUpTestSuite() {
    installer_ = std::make_unique<ExecutionInstaller>();
    template_ = std::make_unique<FaultEngine>();
    Shop shop(*template_, false);
    shop.Run("CREATE TABLE T (ID INTEGER NOT NULL PRIMARY KEY, Qty INTEGER, Name VARCHAR(20))");
    shop.Run("CREATE INDEX TQty ON T (Qty)");
    for (int32_t from = 1; from <= kRows; from += 300) shop.Run(ManyValues(from, 300));
    shop.Run("CREATE TABLE U (ID INTEGER NOT NULL PRIMARY KEY, V INTEGER)");
    shop.Run("CREATE INDEX UV ON U (V)");
    shop.Run("INSERT INTO U VALUES (1, 10), (2, 20), (3, 30), (4, 40), (5, 50), (6, 60)");
    shop.Run("DELETE FROM U WHERE ID IN (2, 4)");
  }
  static void TearDownTestSuite() {
    template_.reset();
    installer_.reset();
  }

 protected:
  // A new engine holding the template's database files.
  static std::unique_ptr<FaultEngine> Copy(FaultEngine& from) {
    auto engine = std::make_unique<FaultEngine>();
    CopyDatabaseFiles(from, *engine);
    return engine;
  }
  static std::unique_ptr<FaultEngine> Fresh() { return Copy(*template_); }

  static std::unique_ptr<ExecutionInstaller> installer_;
  static std::unique_ptr<FaultEngine> template_;
};

std::unique_ptr<ExecutionInstaller> StatementFaultSweep::installer_;
std::unique_ptr<FaultEngine> StatementFaultSweep::template_;

TEST_P(StatementFaultSweep, EachFailedCallLeavesTheStateBeforeOrAfter) {
  const StatementKind& kind = std::get<0>(GetParam());
  const DiskFault& fault = std::get<1>(GetParam());

  // The statement without faults: the states before and after, and how
  // many calls of the kind it makes.
  std::string before, after;
  int32_t total = 0;
  {
    std::unique_ptr<FaultEngine> engine = Fresh();
    Shop shop(*engine);
    before = State(shop, false);
    if (kind.Begin) kind.Begin(shop);
    const int32_t calls = engine->Faults->CallCount(fault.Action);
    kind.Run(shop);
    total = engine->Faults->CallCount(fault.Action) - calls;
    after = State(shop, false);
  }
  if (kind.Changes) ASSERT_NE(before, after);

  for (const int32_t n : SweepCalls(total, std::string(kind.Name) + fault.Name)) {
    SCOPED_TRACE(std::string(fault.Name) + ", call " + std::to_string(n) + " of " +
                 std::to_string(total));
    std::unique_ptr<FaultEngine> engine = Fresh();
    Shop shop(*engine);
    if (kind.Begin) kind.Begin(shop);
    const int32_t injected = engine->Faults->InjectedCount();
    engine->Faults->Arm({fault.Action, n, fault.Persistent, fault.ErrorCode, 0, ""});
    int32_t code = 0;
    std::string message;
    try {
      kind.Run(shop);
    } catch (const EBRNException& error) {
      code = error.ErrorCode;
      message = error.ErrorMessage;
    }
    engine->Faults->Disarm();
    const bool hit = engine->Faults->InjectedCount() != injected;
    if (!hit) {
      EXPECT_EQ(code, 0) << message;
      continue;
    }
    // A table whose put-back, or the clearing of its flags after the
    // commit point, a full disk kept from ending answers 100 until REPAIR
    // (also to the ROLLBACK after a failed COMMIT); REPAIR then brings back
    // the state the statement reported.
    const bool repairAllowed = fault.Persistent;
    if (code != 0) {
      EXPECT_EQ(code, 600) << message;
      if (kind.Abandon) {
        try {
          kind.Abandon(shop);
        } catch (const EBRNException& error) {
          ASSERT_TRUE(repairAllowed && error.ErrorCode == 100) << error.what();
        }
      }
    }
    const std::string& expected = code == 0 ? after : before;
    SCOPED_TRACE(code == 0 ? std::string("the statement succeeded")
                           : "the statement failed: " + std::to_string(code) + " " + message);
    std::string seen;
    {
      Shop other(*engine);
      ASSERT_NO_THROW(seen = State(other, repairAllowed)) << "another session";
      ASSERT_EQ(seen, expected) << "another session";
    }
    ASSERT_NO_THROW(seen = State(shop, repairAllowed)) << "the session that ran it";
    ASSERT_EQ(seen, expected) << "the session that ran it";
    {
      std::unique_ptr<FaultEngine> next = Copy(*engine);
      Shop other(*next);
      ASSERT_NO_THROW(seen = State(other, repairAllowed)) << "a new engine";
      ASSERT_EQ(seen, expected) << "a new engine";
    }
    if (code == 0) continue;
    // The disk works again: the same statement succeeds.
    ASSERT_NO_THROW({
      if (kind.Begin) kind.Begin(shop);
      kind.Run(shop);
    }) << "the statement again";
    ASSERT_NO_THROW(seen = State(shop, false));
    ASSERT_EQ(seen, after) << "the statement again";
    std::unique_ptr<FaultEngine> next = Copy(*engine);
    Shop other(*next);
    ASSERT_NO_THROW(seen = State(other, false)) << "a new engine after the statement again";
    ASSERT_EQ(seen, after) << "a new engine after the statement again";
  }
}

std::string CaseName(const ::testing::TestParamInfo<std::tuple<StatementKind, DiskFault>>& info) {
  std::string name = std::string(std::get<0>(info.param).Name) + "_";
  for (const char c : std::string(std::get<1>(info.param).Name))
    name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
  return name;
}

INSTANTIATE_TEST_SUITE_P(Statements, StatementFaultSweep,
                         ::testing::Combine(::testing::ValuesIn(Kinds()),
                                            ::testing::ValuesIn(AllDiskFaults())),
                         CaseName);

}  // namespace
}  // namespace brn::testing
