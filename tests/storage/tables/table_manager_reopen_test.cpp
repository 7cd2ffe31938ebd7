// A closed table manager keeps its file managers, navigators and buffers for
// its next open. The reopen must read the table as the files hold it now
// (another session's rows, files made anew by another session), and must
// make its members again whenever the definition they came from may have
// moved. Whether a reopen reused its members shows in the index file's tree
// change count: every header read advances it, and a new index file starts
// from nothing.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "metadata/catalog/indexes.h"
#include "storage/tables/table_manager_test_support.h"

namespace brn::testing {
namespace {

struct TableReopenTest : ::testing::Test {
  TableReopenTest() {
    A.Environment.DefinitionGeneration = 1;
    B.Environment.DefinitionGeneration = 1;
  }
  TestDatabaseFiles Database;
  TestSession A{Database};
  TestSession B{Database};
  TBRNBaseTable* TableA = A.Environment.AddItemsTable("Items", false);
  TBRNBaseTable* TableB = B.Environment.AddItemsTable("Items", false);

  // The IDs read through index 0 (the primary key), in key order.
  static std::vector<int32_t> KeyOrderIDs(TBRNTableManager& manager) {
    std::vector<int32_t> ids;
    auto buffer = manager.NewRowBuffer();
    TBRNRowsetRowValues values(manager.GetColumns(), &manager);
    values.SetRow(buffer.get());
    TBRNIndexNavigator* keys = manager.GetIndexNavigator(0);
    bool restart = false;
    for (bool on = keys->First(restart); on; on = keys->Next(restart)) {
      if (manager.RowAccess().ReadRowByNumber(keys->GetRowNumber(), values))
        ids.push_back(values.GetItem(0)->GetAsInteger());
    }
    return ids;
  }
};

TEST_F(TableReopenTest, AReopenReadsWhatAnotherSessionWroteMeanwhile) {
  TBRNTableManager* a = A.Open(TableA);
  InsertRawRow(*a, 1);
  a->Close(false, true);
  ASSERT_EQ(a->GetIndexManager(), nullptr) << "closed: no files in use";

  TBRNTableManager* b = B.Open(TableB);
  InsertRawRow(*b, 3);
  InsertRawRow(*b, 2);
  b->Close(false, true);

  a = A.Open(TableA);
  EXPECT_GT(a->GetIndexManager()->GetTreeChangeCount(), 1u) << "the members were kept";
  EXPECT_EQ(a->GetRowCount(), 3);
  EXPECT_EQ(ReadRowIDs(*a), (std::vector<int32_t>{1, 3, 2}));
  EXPECT_EQ(KeyOrderIDs(*a), (std::vector<int32_t>{1, 2, 3}));
  // Written through the kept members, read by the other session.
  InsertRawRow(*a, 4);
  a->Close(false, true);
  b = B.Open(TableB);
  EXPECT_EQ(KeyOrderIDs(*b), (std::vector<int32_t>{1, 2, 3, 4}));
  b->Close(false, true);
}

TEST_F(TableReopenTest, AReopenReadsFilesAnotherSessionMadeAnew) {
  TBRNTableManager* a = A.Open(TableA);
  InsertRawRow(*a, 1);
  InsertRawRow(*a, 2);
  a->Close(false, true);

  // The other session drops the files and makes them anew (a new identity
  // under the same names), with one row of its own.
  B.Managers.ReleaseManager(TableB);
  B.Manager(TableB)->DeleteFiles();
  ASSERT_FALSE(Database.Exists("Items.BRNTbl"));
  TBRNTableManager* b = B.Open(TableB);
  InsertRawRow(*b, 9);
  b->Close(false, true);

  a = A.Open(TableA);
  EXPECT_EQ(ReadRowIDs(*a), (std::vector<int32_t>{9}));
  EXPECT_EQ(KeyOrderIDs(*a), (std::vector<int32_t>{9}));
  a->Close(false, true);
}

TEST_F(TableReopenTest, MembersAreMadeAnewWhenTheirDefinitionMayHaveMoved) {
  struct Case {
    const char* Name;
    // Done between the close and the reopen.
    std::function<void(TableReopenTest&)> Between;
    bool Kept;
    // Checked on the reopened manager.
    std::function<void(TBRNTableManager&)> Check;
  };
  const int32_t capacity = [&] {
    TBRNTableManager* a = A.Open(TableA);
    const int32_t found = a->GetRowCacheCapacity();
    a->Close(false, true);
    return found;
  }();
  const std::vector<Case> cases = {
      {"NothingMoved", [](TableReopenTest&) {}, true, nullptr},
      {"CatalogReloadedWithADescendingKey",
       // A direction is left out of the structure checksum: only the
       // generation tells that the layouts are stale.
       [](TableReopenTest& t) {
         t.TableA->Indexes->GetItem(1)->Columns->GetItem(0)->SetDescending(true);
         t.TableA->UpdateStructureChecksum();
         ++t.A.Environment.DefinitionGeneration;
       },
       false,
       [](TBRNTableManager& a) {
         EXPECT_TRUE(a.FileContext().GetIndexLayout(1)->GetColumn(0).Descending);
       }},
      {"BufferSizeChangedInPlace",
       [](TableReopenTest& t) { t.TableA->SetMaxRowBufferSize(t.TableA->MaxRowBufferSize * 4); },
       false, [capacity](TBRNTableManager& a) { EXPECT_GT(a.GetRowCacheCapacity(), capacity); }},
      {"EnvironmentCannotTell",
       [](TableReopenTest& t) { t.A.Environment.DefinitionGeneration = 0; }, false, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    TBRNTableManager* a = A.Open(TableA);
    a->Close(false, true);
    c.Between(*this);
    a = A.Open(TableA);
    // The open read the index header once: a new index file counts 1.
    EXPECT_EQ(a->GetIndexManager()->GetTreeChangeCount() > 1, c.Kept);
    if (c.Check) c.Check(*a);
    InsertRawRow(*a, 100 + int32_t(&c - cases.data()));
    a->Close(false, true);
    A.Environment.DefinitionGeneration = 1;
  }
}

TEST_F(TableReopenTest, AForcedCloseKeepsNothing) {
  TBRNTableManager* a = A.Open(TableA);
  a->ForceClose();
  a = A.Open(TableA);
  EXPECT_EQ(a->GetIndexManager()->GetTreeChangeCount(), 1u);
  a->Close(false, true);
}

}  // namespace
}  // namespace brn::testing
