/*
 * Tests for the file context of a table manager, the object that each file of an opened manager
 * and its index manager point to as their host. The fixture gives each test one database folder
 * and a session A on it; each test adds an items table through A's environment, then opens or just
 * gets its manager and checks what the context reports. Index and row-file answers come from the
 * open manager, so they fall to zero after Close. File names follow the table's Transient,
 * Temporary and LoadedName fields, and progress begins and ends must pair.
 */
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "storage/tables/table_manager_test_support.h"

namespace brn::testing {
namespace {

// Database is declared before A because A is built from it, and members are initialized in
// declaration order.
struct TableFileContextTest : ::testing::Test {
  TestDatabaseFiles Database;
  TestSession A{Database};
};

// Every file the manager makes asks its table through the manager's
// context, the index file its indexes too.
TEST_F(TableFileContextTest, EveryFileOfTheManagerAsksItsContext) {
  TBRNBaseTable* table = A.Environment.AddItemsTable("Items", true);
  table->Published = true;
  TBRNTableManager* manager = A.Open(table);
  TBRNTableFileContext& context = manager->FileContext();
  ASSERT_EQ(manager->GetFiles().size(), 4u);
  for (TBRNTableFileManager* file : manager->GetFiles()) EXPECT_EQ(file->GetHost(), &context);
  EXPECT_EQ(manager->GetIndexManager()->GetIndexHost(), &context);
  manager->Close(false, true);
}

// The index host answers from the members of the open manager: none while
// closed.
TEST_F(TableFileContextTest, TheIndexAnswersFollowTheOpenMembers) {
  TBRNBaseTable* table = A.Environment.AddItemsTable("Items", false);
  TBRNTableManager* manager = A.Open(table);
  InsertRawRow(*manager, 1);
  InsertRawRow(*manager, 2);
  TBRNTableFileContext& context = manager->FileContext();
  EXPECT_EQ(context.GetIndexCount(), 2);
  EXPECT_EQ(context.GetIndexLayout(1), manager->FileContext().GetIndexLayout(1));
  EXPECT_EQ(context.GetRowFileLastBlock(), manager->GetRowsetManager()->GetBlockCount());
  // With two rows inserted the row file has at least two blocks, so this value cannot be mistaken
  // for the zero a closed context reports.
  EXPECT_GE(context.GetRowFileLastBlock(), 2);
  EXPECT_EQ(context.GetIndexPageSize(), table->IndexPageSize);
  EXPECT_FALSE(context.IsSystemTable());
  context.SetRebuildNeeded(1, true);
  EXPECT_TRUE(table->Indexes->GetItem(1)->RebuildNeeded);
  context.SetRebuildNeeded(1, false);
  manager->Close(false, true);
  // The context reference is still usable after Close; only its answers change.
  EXPECT_EQ(context.GetIndexCount(), 0);
  EXPECT_EQ(context.GetRowFileLastBlock(), 0);
}

// Sessions share a database's folder: a working or temporary table names
// its files by its process-unique stored name, any other table by its own.
TEST_F(TableFileContextTest, AWorkingTableNamesItsFilesByItsStoredName) {
  struct Case {
    bool Transient;
    bool Temporary;
    std::string LoadedName;
    std::string FileName;
  };
  // Only a transient or temporary table with a non-empty LoadedName takes the stored name; the
  // last case falls back to "Items".
  const std::vector<Case> cases = {
      {false, false, "W17", "Items"},
      {true, false, "W17", "W17"},
      {false, true, "W17", "W17"},
      {true, false, "", "Items"},
  };
  TBRNBaseTable* table = A.Environment.AddItemsTable("Items", false);
  // The manager is not opened: file names are worked out without opening any file.
  TBRNTableManager* manager = A.Manager(table);
  for (const Case& c : cases) {
    table->Transient = c.Transient;
    table->Temporary = c.Temporary;
    table->LoadedName = c.LoadedName;
    const std::string label =
        std::to_string(c.Transient) + std::to_string(c.Temporary) + "/" + c.LoadedName;
    EXPECT_EQ(manager->FileContext().GetFileTableName(), c.FileName) << label;
    EXPECT_EQ(manager->FileContext().GetTableName(), "Items") << label;
    EXPECT_EQ(manager->GetFileName(TBRNTableFileKind::Rows),
              Database.PathOf(c.FileName +
                              manager->FileContext().GetFileExtension(TBRNTableFileKind::Rows)))
        << label;
  }
  // The flags are reset so the table is ordinary again for the rest of the test.
  table->Transient = false;
  table->Temporary = false;
}

TEST_F(TableFileContextTest, AProgressEndWithoutItsBeginIsAMisuse) {
  TBRNBaseTable* table = A.Environment.AddItemsTable("Items", false);
  TBRNTableFileContext& context = A.Manager(table)->FileContext();
  // Begins are counted: two begins need two ends, and an end past the count throws again.
  EXPECT_THROW(context.EndProgress(), std::logic_error);
  context.BeginProgress();
  context.BeginProgress();
  context.EndProgress();
  context.EndProgress();
  EXPECT_THROW(context.EndProgress(), std::logic_error);
}

}  // namespace
}  // namespace brn::testing
