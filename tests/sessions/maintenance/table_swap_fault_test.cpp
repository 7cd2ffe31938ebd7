// OPTIMIZE, ALTER TABLE, RENAME TABLE and CREATE and DROP INDEX when a
// write, a size change or a sync fails (once, or a full disk until the
// statement returns): each such call of the statement fails in turn, from
// the row rewrite through the swap and the catalog commit to the checksum
// stamp.
// The statement reports the failure (or success, where the fault hit the
// catalog's commit image and the catalog file's own sync committed it),
// and the table then opens, in another session, with the old definition
// and files after a failure and the new ones after a success, never a mix,
// with every row and a clean verification.
#include <algorithm>
#include <cerrno>
#include <functional>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/text/exception.h"
#include "foundation/text/string_list.h"
#include "metadata/catalog/indexes.h"
#include "sessions/ddl/view_routine_test_support.h"
#include "sessions/maintenance/maintenance_test_support.h"

namespace brn {
namespace {

using testing::CopyDatabaseFiles;
using testing::DiskFault;
using testing::FaultEngine;
using testing::StoredRow;

struct Shop {
  Shop(TBRNEngineManager& engine, bool create) {
    Session = std::make_unique<TBRNLocalSessionManager>(&engine, false, false);
    Session->OpenSession("host", "Tester", "");
    Session->Login("Administrator", "GlenHarbor");
    TBRNDatabaseContainer* entry = testing::AddDatabase(*Session, "Shop", "/config/shop");
    entry->ApplyDefaultGrants();
    Db = Session->GetDatabaseManager(entry);
    Db->OpenDatabase(kBRNLockShared);
    if (!create) return;
    TBRNBaseTable* table = Db->CreateTable("T");
    testing::DefineTable(*Db->Catalog, table, true);
    Db->CommitCreateTable(table);
    testing::InsertNames(*Db, table, {"n5", "n4", "n3", "n2", "n1", "n0"});
    testing::DeleteRows(*Db, table, {2, 4});
  }
  TBRNBaseTable* Table(const std::string& name = "T") {
    return static_cast<TBRNBaseTable*>(
        Db->Catalog->DefaultSchema->BaseTables->FindByName(name, false));
  }
  std::unique_ptr<TBRNLocalSessionManager> Session;
  TBRNLocalDatabaseManager* Db = nullptr;
};

void AddColumn(TBRNBaseTable* copy) {
  auto column = std::make_unique<TBRNColumn>(copy->Catalog);
  column->Name = "Extra";
  column->SetDataType(dtInteger);
  copy->Columns->AddObject(column.get());
  column.release()->AlterSourcePosition = -1;
}

struct FaultCase {
  const char* Name;
  std::function<void(TBRNLocalDatabaseManager&)> Run;
  int32_t NewColumns;
  bool Flushes;               // flushes fail in turn instead of writes
  std::string NewName = "T";  // the table's name once the statement succeeded
};

class SwapFaultTest : public ::testing::TestWithParam<FaultCase> {};

TEST_P(SwapFaultTest, EachFailedWriteLeavesTheOldOrTheNewTable) {
  const FaultCase& fault = GetParam();
  const std::vector<std::string> live = {"n0", "n1", "n3", "n5"};
  bool completed = false;
  for (int32_t n = 1; n < 1000 && !completed; ++n) {
    FaultEngine engine;
    Shop shop(engine, true);
    const int32_t injected = engine.Faults->InjectedCount();
    if (fault.Flushes) {
      engine.Faults->FailFlush(n);
    } else {
      engine.Faults->FailWrite(n);
    }
    bool failed = false;
    try {
      fault.Run(*shop.Db);
    } catch (const EBRNException&) {
      failed = true;
    }
    engine.Faults->Disarm();
    const bool hit = engine.Faults->InjectedCount() != injected;
    ASSERT_TRUE(hit || !failed) << "fault " << n;
    completed = !hit;

    Shop other(engine, false);
    // A failed statement leaves the old name.
    TBRNBaseTable* table = other.Table(failed ? "T" : fault.NewName);
    ASSERT_NE(table, nullptr) << "fault " << n;
    const int32_t columns = table->Columns->Count();
    ASSERT_EQ(columns, failed ? 2 : fault.NewColumns) << "fault " << n;
    std::vector<StoredRow> rows;
    ASSERT_NO_THROW(rows = testing::ReadRows(*other.Db, table)) << "fault " << n;
    std::vector<std::string> names;
    for (const StoredRow& row : rows) {
      if (!row.Deleted) names.push_back(row.Name);
    }
    std::sort(names.begin(), names.end());
    ASSERT_EQ(names, live) << "fault " << n;
    for (int32_t i = 0; i < table->Indexes->Count(); ++i) {
      ASSERT_EQ(testing::NamesByIndex(*other.Db, table, i).size(), live.size())
          << "index " << i << ", fault " << n;
    }
    EXPECT_FALSE(other.Db->VerifyTable(table->Name, false)) << "fault " << n;
    if (fault.NewName != "T") {
      // No file and no rename mark stays under the other name.
      const std::string otherName = failed ? fault.NewName : "T";
      TBRNStringsList left;
      other.Db->FileManager->ListFiles("/config/shop/" + otherName + ".*", true, left);
      other.Db->FileManager->ListFiles("/config/shop/*.Rename", true, left);
      EXPECT_EQ(left.GetItems(), std::vector<std::string>{}) << "fault " << n;
    }
    // The failing session sees the same table again.
    TBRNBaseTable* own = shop.Table(table->Name);
    ASSERT_NE(own, nullptr);
    EXPECT_EQ(own->Columns->Count(), columns) << "fault " << n;
  }
  EXPECT_TRUE(completed);
}

INSTANTIATE_TEST_SUITE_P(
    Statements, SwapFaultTest,
    ::testing::Values(
        FaultCase{"OptimizeWrites", [](TBRNLocalDatabaseManager& db) { db.OptimizeTable("T", ""); },
                  2, false},
        FaultCase{"AlterInPlaceWrites",
                  [](TBRNLocalDatabaseManager& db) { testing::Alter(db, AddColumn, 0x5); }, 3,
                  false},
        FaultCase{"AlterInPlaceFlushes",
                  [](TBRNLocalDatabaseManager& db) { testing::Alter(db, AddColumn, 0x5); }, 3,
                  true},
        FaultCase{"AlterFullWrites",
                  [](TBRNLocalDatabaseManager& db) { testing::Alter(db, AddColumn, 0x3); }, 3,
                  false},
        FaultCase{
            "AlterIndexPageSizeWrites",
            [](TBRNLocalDatabaseManager& db) {
              testing::Alter(
                  db, [](TBRNBaseTable* copy) { copy->SetIndexPageSize(copy->IndexPageSize * 2); },
                  0x19);
            },
            2, false},
        // No file is rebuilt, but the checksum moves: the stamp in the
        // files is undone when the catalog commit fails.
        FaultCase{"AlterRenameColumnWithoutSwap",
                  [](TBRNLocalDatabaseManager& db) {
                    testing::Alter(
                        db, [](TBRNBaseTable* copy) { copy->Columns->GetItem(1)->Name = "Label"; },
                        0x80);
                  },
                  2, false},
        FaultCase{"RenameWrites", [](TBRNLocalDatabaseManager& db) { db.RenameTable("T", "U"); }, 2,
                  false, "U"},
        FaultCase{"RenameFlushes", [](TBRNLocalDatabaseManager& db) { db.RenameTable("T", "U"); },
                  2, true, "U"}),
    [](const ::testing::TestParamInfo<FaultCase>& info) { return std::string(info.param.Name); });

// CREATE INDEX IdIdx ON T (ID) as the executor runs it.
void CreateIdIndex(TBRNLocalDatabaseManager& db) {
  TBRNBaseTable* table = nullptr;
  TBRNIndex* index = db.CreateIndex("T", table, "IdIdx");
  try {
    std::unique_ptr<TBRNIndexColumn> entry(
        static_cast<TBRNIndexColumn*>(index->Columns->NewItem()));
    entry->SetColumn(static_cast<TBRNColumn*>(table->Columns->FindByName("ID", true)));
    index->Columns->AddObject(entry.get());
    entry.release();
    if (!db.CommitCreateIndex(table, index)) throw std::runtime_error("the index was not built");
  } catch (...) {
    db.RollbackCreateIndex(table, index);
    throw;
  }
}

struct SwapStatement {
  const char* Name;
  std::function<void(TBRNLocalDatabaseManager&)> Run;
  // Whether the table's definition shows the statement's change (none for
  // a statement that keeps the definition).
  std::function<bool(TBRNBaseTable*)> Changed;
};

void PrintTo(const SwapStatement& statement, std::ostream* out) {
  *out << statement.Name;
}

class SwapDiskFaultTest : public ::testing::TestWithParam<SwapStatement> {};

// Checks the table T as a session of engine sees it: its definition is
// the one before the statement or after it, as changed says, and it holds
// exactly the live rows, through every index, verifying clean. A table
// that answers 100 (a put-back that failed while the disk stayed full) is
// repaired first when repairAllowed.
void ExpectWholeTable(FaultEngine& engine, const SwapStatement& statement, bool changed,
                      bool repairAllowed, const std::string& trace) {
  SCOPED_TRACE(trace);
  const std::vector<std::string> live = {"n0", "n1", "n3", "n5"};
  Shop other(engine, false);
  TBRNBaseTable* table = other.Table();
  ASSERT_NE(table, nullptr);
  if (statement.Changed) EXPECT_EQ(statement.Changed(table), changed);
  std::vector<StoredRow> rows;
  try {
    rows = testing::ReadRows(*other.Db, table);
  } catch (const EBRNException& error) {
    ASSERT_TRUE(repairAllowed && error.ErrorCode == 100) << error.what();
    other.Db->RepairTable("T", false);
    rows = testing::ReadRows(*other.Db, table);
  }
  std::vector<std::string> names;
  for (const StoredRow& row : rows) {
    if (!row.Deleted) names.push_back(row.Name);
  }
  std::sort(names.begin(), names.end());
  ASSERT_EQ(names, live);
  for (int32_t i = 0; i < table->Indexes->Count(); ++i) {
    ASSERT_EQ(testing::NamesByIndex(*other.Db, table, i).size(), live.size()) << "index " << i;
  }
  EXPECT_FALSE(other.Db->VerifyTable("T", false));
}

// Every write, size change and sync of the statement fails in turn, once
// with EIO and for the rest of the statement with ENOSPC (a full disk that
// frees up when the statement returns). The statement either fails and the
// table is exactly as before (old definition, every row, clean), or
// succeeds and the change stands; the same statement then succeeds, and a
// new engine on the same files finds the same table.
TEST_P(SwapDiskFaultTest, AFailedSwapNeverPutsBackAnIncompleteCopy) {
  const SwapStatement& statement = GetParam();
  const std::vector<DiskFault> faults = testing::ContentDiskFaults();
  // Failures whose error says that the table was left as it was.
  int32_t noted = 0;
  for (const DiskFault& fault : faults) {
    bool completed = false;
    for (int32_t n = 1; n < 1000 && !completed; ++n) {
      const std::string trace = std::string(fault.Name) + ", call " + std::to_string(n);
      SCOPED_TRACE(trace);
      FaultEngine engine;
      Shop shop(engine, true);
      const int32_t injected = engine.Faults->InjectedCount();
      engine.Faults->Arm({fault.Action, n, fault.Persistent, fault.ErrorCode, 0, ""});
      bool failed = false;
      try {
        statement.Run(*shop.Db);
      } catch (const EBRNException& error) {
        failed = true;
        // A file error after the swap began says what the undo left.
        const std::string text = error.ErrorMessage;
        if (text.find("was left as it was before the statement") != std::string::npos) ++noted;
        // Only a disk that stays full keeps the undo from ending.
        if (!fault.Persistent)
          EXPECT_EQ(text.find("could not all be put back"), std::string::npos) << text;
      }
      engine.Faults->Disarm();
      const bool hit = engine.Faults->InjectedCount() != injected;
      ASSERT_TRUE(hit || !failed);
      completed = !hit;

      ExpectWholeTable(engine, statement, !failed, fault.Persistent, "after the fault");
      if (::testing::Test::HasFatalFailure()) return;
      if (failed) {
        ASSERT_NO_THROW(statement.Run(*shop.Db));
        ExpectWholeTable(engine, statement, true, false, "after the retry");
        if (::testing::Test::HasFatalFailure()) return;
      }
      FaultEngine fresh;
      CopyDatabaseFiles(engine, fresh);
      ExpectWholeTable(fresh, statement, true, false, "in a new engine");
      if (::testing::Test::HasFatalFailure()) return;
    }
    EXPECT_TRUE(completed) << fault.Name;
  }
  EXPECT_GT(noted, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Statements, SwapDiskFaultTest,
    ::testing::Values(
        SwapStatement{"CreateIndex", CreateIdIndex,
                      [](TBRNBaseTable* t) { return t->Indexes->FindByName("IdIdx", false); }},
        SwapStatement{"DropIndex",
                      [](TBRNLocalDatabaseManager& db) { db.DropIndex("T", "NameIdx"); },
                      [](TBRNBaseTable* t) { return !t->Indexes->FindByName("NameIdx", false); }},
        SwapStatement{"Optimize", [](TBRNLocalDatabaseManager& db) { db.OptimizeTable("T", ""); },
                      nullptr},
        SwapStatement{"AlterFull",
                      [](TBRNLocalDatabaseManager& db) { testing::Alter(db, AddColumn, 0x3); },
                      [](TBRNBaseTable* t) { return t->Columns->Count() == 3; }},
        SwapStatement{"AlterInPlace",
                      [](TBRNLocalDatabaseManager& db) { testing::Alter(db, AddColumn, 0x5); },
                      [](TBRNBaseTable* t) { return t->Columns->Count() == 3; }}),
    [](const ::testing::TestParamInfo<SwapStatement>& info) {
      return std::string(info.param.Name);
    });

}  // namespace
}  // namespace brn
