// Filters set on the cursor of a live query result: they name the cursor's
// columns (aliases and computed select items), not the table's, and only a
// stored column under its own name is looked up through an index.
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "execution/cursors/local_cursor.h"
#include "execution/filters/filter_expr.h"
#include "execution/queries/query_test_support.h"
#include "foundation/text/exception.h"
#include "metadata/catalog/views.h"

namespace brn::testing {
namespace {

using ResultRows = std::vector<std::vector<std::string>>;

// Qty 5 twice, 7, 1 and one NULL; indexes on Qty and on Kind besides the
// key on ID.
struct LiveFilterTest : QueryTest {
  LiveFilterTest() {
    CreateTable("Items", {{"ID", dtInteger}, {"Kind", dtChar, 10}, {"Qty", dtInteger}}, true,
                {"Qty", "Kind"});
    Insert("Items", {{int64_t(1), std::string("a"), int64_t(5)},
                     {int64_t(2), std::string("b"), int64_t(7)},
                     {int64_t(3), std::string("a"), int64_t(5)},
                     {int64_t(4), std::string("c"), Cell()},
                     {int64_t(5), std::string("b"), int64_t(1)}});
  }

  // The live cursor of sql (freed with the statement at the end of the
  // test).
  TBRNLocalCursor& Open(const std::string& sql) {
    TBRNLocalStatementManager* statement = Prepare(sql);
    TBRNCursor* cursor = statement->ExecuteStatement();
    EXPECT_TRUE(statement->GetSensitive()) << sql;
    auto* local = dynamic_cast<TBRNLocalCursor*>(cursor);
    if (local == nullptr) throw std::logic_error("no local cursor");
    return *local;
  }

  // The first column of the rows the cursor shows under an active filter.
  static std::vector<std::string> FilteredIDs(TBRNLocalCursor& cursor, TBRNFilterHandle filter) {
    cursor.ActivateFilter(filter);
    std::vector<std::string> ids;
    for (const auto& row : CursorRows(cursor)) ids.push_back(row.at(0));
    cursor.DeactivateFilter(filter);
    return ids;
  }
};

TEST_F(LiveFilterTest, AFilterNamesTheCursorsColumnsAndIndexesOnlyStoredOnes) {
  TBRNLocalCursor& cursor =
      Open("SELECT ID, Qty, Qty AS Amount, Qty * 2 AS Twice, Kind AS Sort FROM Items");
  struct Case {
    const char* Condition;
    std::vector<std::string> IDs;
    // 2 entirely through indexes, 1 partly, 0 row by row.
    int32_t Level;
  };
  const std::vector<Case> cases = {
      {"Qty = 5", {"1", "3"}, 2},
      {"Qty IS NULL", {"4"}, 2},
      {"ID BETWEEN 2 AND 4", {"2", "3", "4"}, 2},
      // An alias reads the same stored value but is not the index's name.
      {"Amount = 5", {"1", "3"}, 0},
      {"Sort = 'b'", {"2", "5"}, 0},
      {"Twice > 9", {"1", "2", "3"}, 0},
      {"Twice IS NULL", {"4"}, 0},
      {"Amount + Twice = 15", {"1", "3"}, 0},
      {"Qty + Twice > 20 OR Amount IS NULL", {"2", "4"}, 0},
      // The index answers its part; only those rows are completed and
      // tested for the computed one.
      {"Qty = 5 AND Twice = 10", {"1", "3"}, 1},
      {"ID > 1 AND Twice < 11", {"3", "5"}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Condition);
    // Without cost estimates: on so small a table the costs would have
    // every condition read rows.
    const TBRNFilterHandle filter = cursor.CreateFilter(c.Condition, false, false, false);
    EXPECT_EQ(FilteredIDs(cursor, filter), c.IDs);
    TBRNLocalFilter& built = cursor.GetUserFilter(filter);
    EXPECT_EQ(built.Level, c.Level);
    cursor.ActivateFilter(filter);
    // A condition answered by an index reads no row at all.
    const int64_t rowsRead = dynamic_cast<TBRNExprFilter&>(built).RowsRead;
    if (c.Level == 2)
      EXPECT_EQ(rowsRead, 0);
    else
      EXPECT_GT(rowsRead, 0);
    cursor.DropFilter(filter);
  }
  // Without a filter every row is shown again, its computed values intact.
  EXPECT_EQ(CursorRows(cursor), (ResultRows{{"1", "5", "5", "10", "a"},
                                            {"2", "7", "7", "14", "b"},
                                            {"3", "5", "5", "10", "a"},
                                            {"4", "NULL", "NULL", "NULL", "c"},
                                            {"5", "1", "1", "2", "b"}}));
}

// Through a view the cursor's columns are the outer query's: the view's
// computed column and one computed over it both filter, row by row.
TEST_F(LiveFilterTest, AFilterOnAQueryOverAViewNamesTheOuterQuerysColumns) {
  TBRNView* view = Shop->CreateView("Doubled");
  try {
    view->Definition->SetText("SELECT ID, Qty, Qty * 2 AS Twice FROM Items");
    view->Compile();
    view->Uncompile();
    Shop->CommitCreateView(view);
  } catch (...) {
    Shop->RollbackCreateView(view);
    throw;
  }
  TBRNLocalCursor& cursor = Open("SELECT ID, Twice, Twice + Qty AS Total FROM Doubled");
  const std::vector<std::pair<const char*, std::vector<std::string>>> cases = {
      {"Twice = 10", {"1", "3"}},
      {"Total = 21", {"2"}},
      {"Total IS NULL", {"4"}},
      {"ID > 2 AND Twice < 11", {"3", "5"}},
  };
  for (const auto& [condition, ids] : cases) {
    SCOPED_TRACE(condition);
    const TBRNFilterHandle filter = cursor.CreateFilter(condition, false, false, false);
    EXPECT_EQ(FilteredIDs(cursor, filter), ids);
    cursor.DropFilter(filter);
  }
  EXPECT_THROW(cursor.CreateFilter("Qty = 5", false, false, false), EBRNException);
}

// A row written through the cursor is tested with its computed values
// worked out from its new stored values, not with those it was read with.
TEST_F(LiveFilterTest, AnEditedRowIsTestedWithItsComputedValuesRenewed) {
  TBRNLocalCursor& cursor = Open("SELECT ID, Qty, Qty * 2 AS Twice FROM Items");
  const TBRNFilterHandle filter = cursor.CreateFilter("Twice = 10", false, false, false);
  cursor.ActivateFilter(filter);
  ASSERT_EQ(CursorRows(cursor), (ResultRows{{"1", "5", "10"}, {"3", "5", "10"}}));
  const int32_t qty = cursor.GetCursorColumns().GetColumn(1)->GetTableColumn()->Index;
  std::unique_ptr<TBRNCursorRow> row = cursor.CreateRow();
  ASSERT_TRUE(cursor.FirstRow());
  // An edit starts from the row as read, as a client's row buffer does.
  cursor.ReadRow(*row);
  cursor.GetCurrentRow(*row, true);
  row->Values.GetItem(qty)->SetAsInteger(6);
  ASSERT_TRUE(cursor.UpdateRow(*row));
  EXPECT_EQ(CursorRows(cursor), (ResultRows{{"3", "5", "10"}}));
}

// Names that are columns of the table but stand for other values on the
// cursor: an index on the table column of that name would find the wrong
// rows.
TEST_F(LiveFilterTest, AShadowingNameIsNeverAnsweredByTheTablesIndex) {
  TBRNLocalCursor& cursor = Open("SELECT ID, Qty * 2 AS Qty, Qty AS Kind FROM Items");
  const std::vector<std::pair<const char*, std::vector<std::string>>> cases = {
      {"Qty = 10", {"1", "3"}},
      {"Qty IS NULL", {"4"}},
      {"Kind = 7", {"2"}},
      {"Kind IS NULL", {"4"}},
  };
  for (const auto& [condition, ids] : cases) {
    SCOPED_TRACE(condition);
    const TBRNFilterHandle filter = cursor.CreateFilter(condition, false, false, true);
    EXPECT_EQ(FilteredIDs(cursor, filter), ids);
    EXPECT_EQ(cursor.GetUserFilter(filter).Level, 0);
    cursor.DropFilter(filter);
  }
}

// A table column the cursor does not show (or shows only under an alias)
// cannot be named; the cursor keeps no filter for it.
TEST_F(LiveFilterTest, ATableColumnOutsideTheSelectListIsRefused) {
  TBRNLocalCursor& cursor = Open("SELECT ID, Qty AS Amount FROM Items");
  for (const char* condition : {"Kind = 'a'", "Qty = 5", "Amount = 5 AND Kind = 'a'"}) {
    SCOPED_TRACE(condition);
    try {
      cursor.CreateFilter(condition, false, false, true);
      ADD_FAILURE() << "accepted";
    } catch (const EBRNException& e) {
      EXPECT_EQ(e.ErrorCode, 700);
      EXPECT_NE(e.ErrorMessage.find("filter expression"), std::string::npos) << e.ErrorMessage;
    }
  }
  const TBRNFilterHandle filter = cursor.CreateFilter("Amount = 5", false, false, true);
  EXPECT_EQ(FilteredIDs(cursor, filter), (std::vector<std::string>{"1", "3"}));
}

}  // namespace
}  // namespace brn::testing
