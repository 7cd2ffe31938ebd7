// Every kind of statement with each of its file calls failing in turn: the
// N-th write, size change, sync, creation, opening, rename, delete or
// folder sync that the statement makes fails, once with EIO or (a full
// disk) with ENOSPC from then until the statement returns; a write may
// also land its first half before it fails (a disk filling up in its
// middle). Then pairs: the N-th call fails and then a call of the way back
// from it. Whatever call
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
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "execution/queries/query_test_support.h"
#include "foundation/text/exception.h"
#include "foundation/text/string_list.h"
#include "metadata/catalog/indexes.h"
#include "metadata/catalog/routines.h"
#include "metadata/catalog/schemas.h"
#include "metadata/catalog/tables.h"
#include "metadata/catalog/triggers.h"
#include "metadata/catalog/views.h"
#include "metadata/config/config_file.h"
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
    Session->Events.OnLogMessage = [this](const std::string& text) { Log += text + "\n"; };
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
  // What the session's maintenance logged (VERIFY's findings).
  std::string Log;
};

// The database as a text: each base table by name with its columns, its
// indexes and its rows (sorted), each verifying clean. A table that
// answers 100 is repaired first when repairAllowed.
std::string State(Shop& shop, bool repairAllowed) {
  // Under a read of the catalog, as any statement: a session whose catalog
  // is not the file's loads it.
  shop.Db->CatalogManager->BeginRead();
  struct EndRead {
    TBRNConfigObjectManager& Catalog;
    ~EndRead() { Catalog.EndRead(); }
  } endRead{*shop.Db->CatalogManager};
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
    shop.Log.clear();
    EXPECT_FALSE(shop.Db->VerifyTable(name, false))
        << "table " << name << " has errors:\n" << shop.Log;
  }
  TBRNSchema* schema = shop.Db->Catalog->DefaultSchema;
  std::vector<std::string> others;
  for (int32_t i = 0; i < schema->Views->Count(); ++i)
    others.push_back("view " + schema->Views->GetItem(i)->Name);
  for (int32_t i = 0; i < schema->Procedures->Count(); ++i)
    others.push_back("procedure " + schema->Procedures->GetItem(i)->Name);
  std::sort(others.begin(), others.end());
  for (const std::string& other : others) state += other + "\n";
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

// Makes the routine or trigger name with sql unless the catalog holds it
// (a kind's Begin runs again before the statement is repeated).
void CreateOnce(Shop& shop, const std::string& name, const std::string& sql) {
  TBRNSchema* schema = shop.Db->Catalog->DefaultSchema;
  auto* u = static_cast<TBRNBaseTable*>(schema->BaseTables->FindByName("U", false));
  if (schema->Functions->FindByName(name, false) != nullptr ||
      (u != nullptr && u->Triggers->FindByName(name, false) != nullptr))
    return;
  shop.Run(sql);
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
      // One statement outside a transaction whose routines write a second
      // table: both tables commit when it completes, as one.
      StatementKind{"TriggerTwoTables", [](Shop& shop) { shop.Run("UPDATE U SET V = V + 1"); },
                    [](Shop& shop) {
                      CreateOnce(shop, "UCount",
                                 "CREATE TRIGGER UCount AFTER UPDATE ON U BEGIN EXECUTE IMMEDIATE "
                                 "'UPDATE T SET Qty = Qty + 1 WHERE ID = ?' USING NEWROW.ID; END");
                    }},
      StatementKind{"FunctionTwoTables", [](Shop& shop) { shop.Query("SELECT MoveTwo()"); },
                    [](Shop& shop) {
                      CreateOnce(shop, "MoveTwo",
                                 "CREATE FUNCTION MoveTwo() RETURNS INTEGER BEGIN "
                                 "EXECUTE IMMEDIATE 'UPDATE T SET Qty = Qty + 1 WHERE ID <= 5'; "
                                 "EXECUTE IMMEDIATE 'INSERT INTO U VALUES (7, 70), (8, 80)'; "
                                 "RETURN 1; END");
                    }},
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
std::unique_ptr<FaultEngine> MakeShopTemplate() {
  auto engine = std::make_unique<FaultEngine>();
  Shop shop(*engine, false);
  shop.Run("CREATE TABLE T (ID INTEGER NOT NULL PRIMARY KEY, Qty INTEGER, Name VARCHAR(20))");
  shop.Run("CREATE INDEX TQty ON T (Qty)");
  for (int32_t from = 1; from <= kRows; from += 300) shop.Run(ManyValues(from, 300));
  shop.Run("CREATE TABLE U (ID INTEGER NOT NULL PRIMARY KEY, V INTEGER)");
  shop.Run("CREATE INDEX UV ON U (V)");
  shop.Run("INSERT INTO U VALUES (1, 10), (2, 20), (3, 30), (4, 40), (5, 50), (6, 60)");
  shop.Run("DELETE FROM U WHERE ID IN (2, 4)");
  return engine;
}

// A new engine holding the database files of from.
std::unique_ptr<FaultEngine> CopyShop(FaultEngine& from) {
  auto engine = std::make_unique<FaultEngine>();
  CopyDatabaseFiles(from, *engine);
  return engine;
}

// The states before and after the statement of kind without faults, on a
// copy of shop, and how many calls of action it makes.
struct SweepBaseline {
  std::string Before, After;
  int32_t Calls = 0;
};
SweepBaseline RunWithoutFaults(FaultEngine& shopTemplate, const StatementKind& kind,
                               TBRNFaultAction action) {
  SweepBaseline baseline;
  std::unique_ptr<FaultEngine> engine = CopyShop(shopTemplate);
  Shop shop(*engine);
  baseline.Before = State(shop, false);
  if (kind.Begin) kind.Begin(shop);
  const int32_t calls = engine->Faults->CallCount(action);
  kind.Run(shop);
  baseline.Calls = engine->Faults->CallCount(action) - calls;
  baseline.After = State(shop, false);
  return baseline;
}

// Statements that CheckFaultedRun saw report the outcome unknown.
int32_t unknownOutcomes = 0;

// Runs the statement of kind on a copy of shopTemplate with faults armed
// (by arm, once Begin ran) and checks what it left: the state before when
// it raised (the file error), after when it succeeded, either (the same
// in each) when it reported the outcome unknown, in the session that ran
// it, in another session and in a new engine; the same statement then
// succeeds. A table whose put-back, or the clearing of its flags
// after the commit point, another failure kept from ending answers 100
// until REPAIR (also to the ROLLBACK after a failed COMMIT) when
// repairAllowed; REPAIR then brings back the state the statement
// reported. False when no fault hit.
bool CheckFaultedRun(FaultEngine& shopTemplate, const StatementKind& kind,
                     const SweepBaseline& baseline, const std::function<void(FaultEngine&)>& arm,
                     bool repairAllowed) {
  std::unique_ptr<FaultEngine> engine = CopyShop(shopTemplate);
  Shop shop(*engine);
  if (kind.Begin) kind.Begin(shop);
  const int32_t injected = engine->Faults->InjectedCount();
  arm(*engine);
  int32_t code = 0;
  std::string message;
  bool unknown = false;
  try {
    kind.Run(shop);
  } catch (const EBRNCommitOutcomeUnknown& error) {
    code = error.ErrorCode;
    message = error.ErrorMessage;
    unknown = true;
    ++unknownOutcomes;
  } catch (const EBRNException& error) {
    code = error.ErrorCode;
    message = error.ErrorMessage;
  }
  engine->Faults->Disarm();
  if (engine->Faults->InjectedCount() == injected) {
    EXPECT_EQ(code, 0) << message;
    return false;
  }
  if (code != 0) {
    EXPECT_EQ(code, 600) << message;
    if (kind.Abandon) {
      try {
        kind.Abandon(shop);
      } catch (const EBRNException& error) {
        EXPECT_TRUE(repairAllowed && error.ErrorCode == 100) << error.what();
        if (!repairAllowed || error.ErrorCode != 100) return true;
      }
    }
  }
  std::string expected = code == 0 ? baseline.After : baseline.Before;
  SCOPED_TRACE(code == 0 ? std::string("the statement succeeded")
                         : "the statement failed: " + std::to_string(code) + " " + message);
  std::string seen;
  {
    Shop other(*engine);
    EXPECT_NO_THROW(seen = State(other, repairAllowed)) << "another session";
    // Whether the change stands is not known: the catalog tells, and the
    // table files agree with it.
    if (unknown && seen == baseline.After) expected = baseline.After;
    EXPECT_EQ(seen, expected) << "another session";
    if (::testing::Test::HasFailure()) return true;
  }
  EXPECT_NO_THROW(seen = State(shop, repairAllowed)) << "the session that ran it";
  EXPECT_EQ(seen, expected) << "the session that ran it";
  if (::testing::Test::HasFailure()) return true;
  {
    std::unique_ptr<FaultEngine> next = CopyShop(*engine);
    Shop other(*next);
    EXPECT_NO_THROW(seen = State(other, repairAllowed)) << "a new engine";
    EXPECT_EQ(seen, expected) << "a new engine";
    if (::testing::Test::HasFailure()) return true;
  }
  if (code == 0 || expected == baseline.After) return true;
  // The disk works again: the same statement succeeds.
  EXPECT_NO_THROW({
    if (kind.Begin) kind.Begin(shop);
    kind.Run(shop);
  }) << "the statement again";
  EXPECT_NO_THROW(seen = State(shop, false));
  EXPECT_EQ(seen, baseline.After) << "the statement again";
  if (::testing::Test::HasFailure()) return true;
  std::unique_ptr<FaultEngine> next = CopyShop(*engine);
  Shop other(*next);
  EXPECT_NO_THROW(seen = State(other, false)) << "a new engine after the statement again";
  EXPECT_EQ(seen, baseline.After) << "a new engine after the statement again";
  return true;
}

// A suite of statement kinds paired with Fault, over one template shop
// made once for the suite.
template <typename Fault>
class ShopTemplateSuite : public ::testing::TestWithParam<std::tuple<StatementKind, Fault>> {
 public:
  static void SetUpTestSuite() {
    installer_ = std::make_unique<ExecutionInstaller>();
    template_ = MakeShopTemplate();
  }
  static void TearDownTestSuite() {
    template_.reset();
    installer_.reset();
  }

 protected:
  static inline std::unique_ptr<ExecutionInstaller> installer_;
  static inline std::unique_ptr<FaultEngine> template_;
};

using StatementFaultSweep = ShopTemplateSuite<DiskFault>;

TEST_P(StatementFaultSweep, EachFailedCallLeavesTheStateBeforeOrAfter) {
  const StatementKind& kind = std::get<0>(GetParam());
  const DiskFault& fault = std::get<1>(GetParam());
  const SweepBaseline baseline = RunWithoutFaults(*template_, kind, fault.Action);
  if (kind.Changes) {
    ASSERT_NE(baseline.Before, baseline.After);
  }
  for (const int32_t n : SweepCalls(baseline.Calls, std::string(kind.Name) + fault.Name)) {
    SCOPED_TRACE(std::string(fault.Name) + ", call " + std::to_string(n) + " of " +
                 std::to_string(baseline.Calls));
    CheckFaultedRun(
        *template_, kind, baseline,
        [&](FaultEngine& engine) {
          engine.Faults->Arm({fault.Action, n, fault.Persistent, fault.ErrorCode, 0, ""});
        },
        fault.Persistent);
    if (HasFailure()) return;
  }
}

// Two failures: the N-th call of one kind (a write, a write that lands its
// first half, a size change or sync) fails, and then the M-th call of a kind after it, on the way back from
// the first (the put-back, the rollback, the clear of a commit record, a
// catalog image taken back), each once with EIO. Whatever the pair, the
// statement leaves the state before or after as above; a table that the
// second failure left flagged is repaired to the state reported. CI takes
// a seeded sample of N and M; BRN_FAULT_SWEEP_ALL every N and more M.
struct FaultPair {
  const char* Name;
  TBRNFaultAction First;
  TBRNFaultAction Second;
};

void PrintTo(const FaultPair& pair, std::ostream* out) {
  *out << pair.Name;
}

std::vector<FaultPair> FaultPairs() {
  using A = TBRNFaultAction;
  return {
      {"write then write", A::FailWrite, A::FailWrite},
      {"torn write then write", A::TornWrite, A::FailWrite},
      {"write then size", A::FailWrite, A::FailSetSize},
      {"write then sync", A::FailWrite, A::FailFlush},
      {"size then write", A::FailSetSize, A::FailWrite},
      {"size then sync", A::FailSetSize, A::FailFlush},
      {"sync then write", A::FailFlush, A::FailWrite},
      {"sync then size", A::FailFlush, A::FailSetSize},
      {"sync then sync", A::FailFlush, A::FailFlush},
  };
}

using StatementFaultPairs = ShopTemplateSuite<FaultPair>;

TEST_P(StatementFaultPairs, ASecondFailureOnTheWayBackLeavesTheStateReported) {
  const StatementKind& kind = std::get<0>(GetParam());
  const FaultPair& pair = std::get<1>(GetParam());
  const SweepBaseline baseline = RunWithoutFaults(*template_, kind, pair.First);
  const std::string seed = std::string(kind.Name) + pair.Name;
  // The calls after the first failure: the first one, and one more from
  // a seeded offset (all of the first twelve under SweepAllCalls).
  std::vector<int32_t> seconds = {1};
  if (SweepAllCalls()) {
    for (int32_t m = 2; m <= 12; ++m) seconds.push_back(m);
  } else {
    std::seed_seq sequence(seed.begin(), seed.end());
    std::mt19937 random(sequence);
    seconds.push_back(2 + int32_t(random() % 7));
  }
  for (const int32_t n : SweepCalls(baseline.Calls, seed, 4, 1, 1)) {
    for (const int32_t m : seconds) {
      SCOPED_TRACE(std::string(pair.Name) + ": call " + std::to_string(n) + " of " +
                   std::to_string(baseline.Calls) + ", then call " + std::to_string(m) +
                   " after it");
      CheckFaultedRun(
          *template_, kind, baseline,
          [&](FaultEngine& engine) {
            engine.Faults->Arm({pair.First, n, false, EIO, 0, ""});
            engine.Faults->Arm({pair.Second, m, false, EIO, 0, "", true});
          },
          true);
      if (HasFailure()) return;
    }
  }
}

// The catalog's commit image fails (its N-th write or sync, in either
// image), and then the M-th call after it on any file: the catalog file's
// own sync that stands in for the image, the image put back, deleted or
// cut, the catalog file put back; once with EIO, or from then on (a disk
// that stays failing) with ENOSPC. Or the image stays stuck: its syncs,
// later writes, deletes and size changes all fail, so that it may read as
// the new catalog while neither put back nor gone. A catalog statement
// leaves the state before or after as above, however the image was left.
// CI takes the first two image calls of each image and two M;
// BRN_FAULT_SWEEP_ALL four and more M.
struct CatalogFaultPair {
  const char* Name;
  TBRNFaultAction First;
  TBRNFaultAction Second;
  bool Lasting;
  bool ImageStuck = false;
};

void PrintTo(const CatalogFaultPair& pair, std::ostream* out) {
  *out << pair.Name;
}

std::vector<CatalogFaultPair> CatalogFaultPairs() {
  using A = TBRNFaultAction;
  return {
      {"image write then sync", A::FailWrite, A::FailFlush, false},
      {"image write then every sync", A::FailWrite, A::FailFlush, true},
      {"image sync then sync", A::FailFlush, A::FailFlush, false},
      {"image sync then delete", A::FailFlush, A::FailDelete, false},
      {"image sync then size", A::FailFlush, A::FailSetSize, false},
      {"image sync then folder sync", A::FailFlush, A::FailFolderSync, false},
      {"image sync then every write", A::FailFlush, A::FailWrite, true},
      {"image stuck then sync", A::FailFlush, A::FailFlush, false, true},
      {"image stuck then write", A::FailFlush, A::FailWrite, false, true},
  };
}

// The kinds whose statement commits the catalog.
std::vector<StatementKind> CatalogKinds() {
  std::vector<StatementKind> kinds;
  for (StatementKind& kind : Kinds()) {
    const std::string name = kind.Name;
    if (name.starts_with("Create") || name.starts_with("Drop") || name.starts_with("Alter") ||
        name == "Rename")
      kinds.push_back(std::move(kind));
  }
  return kinds;
}

using CatalogImageFaultPairs = ShopTemplateSuite<CatalogFaultPair>;

TEST_P(CatalogImageFaultPairs, AFailedImageAndASecondFailureLeaveTheStateReported) {
  const StatementKind& kind = std::get<0>(GetParam());
  const CatalogFaultPair& pair = std::get<1>(GetParam());
  const SweepBaseline baseline = RunWithoutFaults(*template_, kind, pair.First);
  std::string images[2];
  {
    std::unique_ptr<FaultEngine> engine = CopyShop(*template_);
    Shop shop(*engine);
    for (int32_t slot : {0, 1}) images[slot] = shop.Db->CatalogManager->GetCommitImageName(slot);
  }
  const std::string seed = std::string(kind.Name) + pair.Name;
  std::vector<int32_t> seconds = {1};
  if (SweepAllCalls()) {
    for (int32_t m = 2; m <= 8; ++m) seconds.push_back(m);
  } else {
    std::seed_seq sequence(seed.begin(), seed.end());
    std::mt19937 random(sequence);
    seconds.push_back(2 + int32_t(random() % 4));
  }
  int32_t hits = 0;
  for (int32_t slot : {0, 1}) {
    for (int32_t n = 1; n <= (SweepAllCalls() ? 4 : 2); ++n) {
      bool hit = false;
      for (const int32_t m : seconds) {
        SCOPED_TRACE(std::string(pair.Name) + ": call " + std::to_string(n) + " of " +
                     images[slot] + ", then call " + std::to_string(m) + " after it");
        const bool ran = CheckFaultedRun(
            *template_, kind, baseline,
            [&](FaultEngine& engine) {
              engine.Faults->Arm({pair.First, n, pair.ImageStuck, EIO, 0, images[slot]});
              engine.Faults->Arm(
                  {pair.Second, m, pair.Lasting, pair.Lasting ? ENOSPC : EIO, 0, "", true});
              if (pair.ImageStuck) {
                // Each commit writes the image once before its sync.
                engine.Faults->Arm({TBRNFaultAction::FailWrite, n + 1, true, EIO, 0, images[slot]});
                engine.Faults->Arm({TBRNFaultAction::FailDelete, 1, true, EIO, 0, images[slot]});
                engine.Faults->Arm({TBRNFaultAction::FailSetSize, 1, true, EIO, 0, images[slot]});
              }
            },
            true);
        if (HasFailure()) return;
        hit |= ran;
      }
      if (!hit) break;
      ++hits;
    }
  }
  EXPECT_GT(hits, 0) << "no image call failed";
}

// The disk stops taking the catalog's changes: from the N-th call that
// changes the catalog file or a commit image on, every call that changes
// them or the backup copy fails with EIO until the statement returns
// (writes, cuts, syncs, creations, deletes, folder syncs), while reads go
// on working; for every N the statement reaches. A commit that then cannot
// put the previous catalog back reports by the catalog its file holds.
// When the file's and the images' reads fail as well, it cannot tell and
// reports the outcome unknown, on which the statement leaves the table's
// files to the next open, which matches them to the catalog. Each catalog
// statement reports success with its change standing, the file error with
// nothing changed, or the outcome-unknown error with the table files
// agreeing with the catalog (before or after), as above.
struct CatalogLastingFault {
  const char* Name;
  // The file's and the images' reads fail as well: the commit cannot tell
  // which catalog stands.
  bool ReadsFail = false;
};

void PrintTo(const CatalogLastingFault& fault, std::ostream* out) {
  *out << fault.Name;
}

std::vector<StatementKind> CatalogLastingKinds() {
  std::vector<StatementKind> kinds = CatalogKinds();
  kinds.push_back(Sql("AlterDropColumn", "ALTER TABLE T DROP COLUMN Name"));
  kinds.push_back(Sql("CreateView", "CREATE VIEW UView AS SELECT ID FROM U"));
  kinds.push_back(
      Sql("CreateProcedure", "CREATE PROCEDURE Nothing() BEGIN DECLARE X INTEGER; END"));
  return kinds;
}

using CatalogLastingFaults = ShopTemplateSuite<CatalogLastingFault>;

TEST_P(CatalogLastingFaults, EveryCatalogChangeFailingFromACallOnLeavesTheStateReported) {
  const StatementKind& kind = std::get<0>(GetParam());
  const SweepBaseline baseline = RunWithoutFaults(*template_, kind, TBRNFaultAction::FailFlush);
  ASSERT_NE(baseline.Before, baseline.After);
  // The catalog file and its images go by one name, its backup copy by
  // another.
  std::string catalog, backup;
  {
    std::unique_ptr<FaultEngine> engine = CopyShop(*template_);
    Shop shop(*engine);
    catalog = shop.Db->CatalogManager->GetFileName();
    backup = shop.Db->CatalogManager->GetBackupFileName();
    ASSERT_TRUE(shop.Db->CatalogManager->GetCommitImageName(0).starts_with(catalog));
  }
  const int32_t unknownBefore = unknownOutcomes;
  int32_t hit = 0;
  for (int32_t n = 1;; ++n) {
    SCOPED_TRACE("every change of the catalog's files from call " + std::to_string(n));
    // The N-th change of the file or an image, and every change of any of
    // them and of the backup copy from then on.
    TBRNFileFault files{TBRNFaultAction::FailWrite, n, true, EIO, 0, catalog};
    files.NamePrefix = true;
    files.EveryChange = true;
    files.AndReads = std::get<1>(GetParam()).ReadsFail;
    TBRNFileFault copy{TBRNFaultAction::FailWrite, 1, true, EIO, 0, backup, true};
    copy.EveryChange = true;
    const bool ran = CheckFaultedRun(
        *template_, kind, baseline,
        [&](FaultEngine& engine) {
          engine.Faults->Arm(files);
          engine.Faults->Arm(copy);
        },
        true);
    if (HasFailure() || !ran) break;
    ++hit;
  }
  EXPECT_GT(hit, 3) << "calls on the catalog's files";
  if (std::get<1>(GetParam()).ReadsFail) {
    EXPECT_GT(unknownOutcomes, unknownBefore);
  }
}

// The rows file alone fills up: its N-th write of the statement lands its
// first half and fails, and so does every later write of it, while the
// journals and the other files are written (for every N until a write
// of the rows file is no longer hit). A DELETE of a quarter of the rows
// (a long change, flushed in several steps) and a COMMIT over two tables
// then report the file error and read as before, or succeed, in the
// session, another one and a new engine, verifying clean; a table left
// answering 100 is repaired back to that state; the statement then
// succeeds once the disk has room again. Over T with three columns, whose
// header's first half ends before the write flag, and with nine, whose
// first half holds it.
void CheckTornRowsFileWrites(const std::string& moreColumns) {
  FaultEngine prepared;
  {
    Shop shop(prepared, false);
    shop.Run("CREATE TABLE T (ID INTEGER NOT NULL PRIMARY KEY, Qty INTEGER, Name VARCHAR(20)" +
             moreColumns + ")");
    shop.Run("CREATE INDEX TQty ON T (Qty)");
    for (int32_t from = 1; from <= 2000; from += 250) {
      std::string insert = ManyValues(from, 250);
      insert.replace(0, std::string("INSERT INTO T").size(), "INSERT INTO T (ID, Qty, Name)");
      shop.Run(insert);
    }
    shop.Run("CREATE TABLE U (ID INTEGER NOT NULL PRIMARY KEY, V INTEGER)");
    shop.Run("INSERT INTO U VALUES (1, 10), (2, 20), (3, 30)");
  }
  const std::vector<StatementKind> kinds = {
      Sql("Delete", "DELETE FROM T WHERE ID > 1500"),
      StatementKind{"CommitTwoTables", [](Shop& shop) { shop.Db->Commit(true, false); },
                    [](Shop& shop) {
                      TBRNStringsList tables;
                      shop.Db->StartTransaction(tables, -1);
                      shop.Run("UPDATE T SET Qty = Qty + 1 WHERE ID <= 700");
                      shop.Run("INSERT INTO U VALUES (7, 70), (8, 80)");
                    },
                    [](Shop& shop) { shop.Db->Rollback(); }}};
  for (const StatementKind& kind : kinds) {
    std::string before, after;
    {
      std::unique_ptr<FaultEngine> engine = CopyShop(prepared);
      Shop shop(*engine);
      before = State(shop, false);
      if (kind.Begin) kind.Begin(shop);
      kind.Run(shop);
      after = State(shop, false);
    }
    int32_t failed = 0;
    for (int32_t n = 1;; ++n) {
      SCOPED_TRACE(std::string(kind.Name) + ", write " + std::to_string(n) + " of T.BRNTbl torn");
      std::unique_ptr<FaultEngine> engine = CopyShop(prepared);
      Shop shop(*engine);
      if (kind.Begin) kind.Begin(shop);
      const int32_t injected = engine->Faults->InjectedCount();
      std::string rows;
      for (const auto& file : engine->Faults->Files) {
        std::string name = file->Name;
        for (char& c : name) c = char(std::tolower(static_cast<unsigned char>(c)));
        if (name.size() >= 9 && name.compare(name.size() - 8, 8, "t.brntbl") == 0 &&
            (name[name.size() - 9] == '/' || name[name.size() - 9] == '\\'))
          rows = file->Name;
      }
      ASSERT_FALSE(rows.empty()) << "the rows file of T";
      engine->Faults->Arm({TBRNFaultAction::TornWrite, n, true, ENOSPC, 0, rows});
      int32_t code = 0;
      std::string message;
      try {
        kind.Run(shop);
      } catch (const EBRNException& error) {
        code = error.ErrorCode;
        message = error.ErrorMessage;
      }
      engine->Faults->Disarm();
      if (engine->Faults->InjectedCount() == injected) {
        EXPECT_EQ(code, 0) << message;
        break;
      }
      if (code != 0) {
        ++failed;
        EXPECT_EQ(code, 600) << message;
        if (kind.Abandon) {
          try {
            kind.Abandon(shop);
          } catch (const EBRNException& error) {
            ASSERT_EQ(error.ErrorCode, 100) << error.what();
          }
        }
      }
      const std::string& expected = code == 0 ? after : before;
      std::string seen;
      {
        std::unique_ptr<FaultEngine> next = CopyShop(*engine);
        Shop other(*next);
        ASSERT_NO_THROW(seen = State(other, true)) << "a new engine";
        ASSERT_EQ(seen, expected) << "a new engine";
      }
      {
        Shop other(*engine);
        ASSERT_NO_THROW(seen = State(other, true)) << "another session";
        ASSERT_EQ(seen, expected) << "another session";
      }
      ASSERT_NO_THROW(seen = State(shop, true)) << "the session that ran it";
      ASSERT_EQ(seen, expected) << "the session that ran it";
      if (code == 0) continue;
      ASSERT_NO_THROW({
        if (kind.Begin) kind.Begin(shop);
        kind.Run(shop);
      }) << "the statement again";
      ASSERT_NO_THROW(seen = State(shop, false));
      ASSERT_EQ(seen, after) << "the statement again";
    }
    EXPECT_GT(failed, 0) << kind.Name;
  }
}

TEST(TornRowsFileWrite, ADeleteOrACommitIsPutBackWhole) {
  ExecutionInstaller installer;
  for (const std::string more : {"", ", A1 INTEGER, A2 INTEGER, A3 INTEGER, A4 INTEGER, A5 INTEGER, "
                                     "A6 INTEGER"}) {
    SCOPED_TRACE(more.empty() ? "three columns" : "nine columns");
    CheckTornRowsFileWrites(more);
    if (HasFatalFailure()) return;
  }
}

// A case's name: the statement kind's, then the fault's with every sign
// that a test name cannot hold made an underscore.
template <typename Fault>
std::string CaseName(const ::testing::TestParamInfo<std::tuple<StatementKind, Fault>>& info) {
  std::string name = std::string(std::get<0>(info.param).Name) + "_";
  for (const char c : std::string(std::get<1>(info.param).Name))
    name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
  return name;
}

INSTANTIATE_TEST_SUITE_P(Statements, StatementFaultSweep,
                         ::testing::Combine(::testing::ValuesIn(Kinds()),
                                            ::testing::ValuesIn(AllDiskFaults())),
                         CaseName<DiskFault>);

INSTANTIATE_TEST_SUITE_P(Statements, StatementFaultPairs,
                         ::testing::Combine(::testing::ValuesIn(Kinds()),
                                            ::testing::ValuesIn(FaultPairs())),
                         CaseName<FaultPair>);

INSTANTIATE_TEST_SUITE_P(
    Statements, CatalogLastingFaults,
    ::testing::Combine(::testing::ValuesIn(CatalogLastingKinds()),
                       ::testing::Values(CatalogLastingFault{"lasting"},
                                         CatalogLastingFault{"lasting with reads", true})),
    CaseName<CatalogLastingFault>);

INSTANTIATE_TEST_SUITE_P(Statements, CatalogImageFaultPairs,
                         ::testing::Combine(::testing::ValuesIn(CatalogKinds()),
                                            ::testing::ValuesIn(CatalogFaultPairs())),
                         CaseName<CatalogFaultPair>);

}  // namespace
}  // namespace brn::testing
