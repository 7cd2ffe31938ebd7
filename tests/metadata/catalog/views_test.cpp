/*
 * Views are compiled from query text against a catalog fixture whose Default schema holds a stored
 * Orders table, and these tests check the results: updateability, derived column lists, CREATE,
 * ALTER and DROP texts, the stored record, and name clashes among tables, views and derived
 * tables. They also check renames that rewrite the query texts of dependent views, uncompiling the
 * views that name an altered table, and the derived tables a compile creates in the schema's
 * TemporaryViews list. NewView builds views that the test owns and that sit in no schema. AddView
 * places views in a schema list, which then holds them.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "foundation/core/memory_stream.h"
#include "foundation/text/exception.h"
#include "metadata/catalog/columns.h"
#include "metadata/catalog/routines.h"
#include "metadata/catalog/schemas.h"
#include "metadata/catalog/tables.h"
#include "metadata/catalog/views.h"
#include "metadata/core/referrer_helpers.h"
#include "metadata/catalog_test_support.h"
#include "metadata/table_test_support.h"

namespace brn {
namespace {

using testing::AddColumn;
using testing::CatalogFixture;

// The members initialize after both bases, so Stored and the constructor body can already use
// Catalog.
struct Views : ::testing::Test, CatalogFixture {
  Views() { Orders = AddBaseTable("Orders", 1); }

  // Orders' columns are the row ID at 0, ID at 1, Customer at 2 and Amount at 3. The later
  // ResolveOrigin checks rely on these indexes.
  TBRNBaseTable* Orders;

  // A stored table of the Default schema: the row ID, ID, Customer, Amount.
  TBRNBaseTable* AddBaseTable(const std::string& name, int32_t lockNumber) {
    // The unique_ptr frees the table if AddObject throws. Only after a successful add is it
    // released to the schema list.
    auto table = std::make_unique<TBRNBaseTable>(Catalog.get());
    table->Name = name;
    table->LockNumber = lockNumber;
    table->AddRowIDColumn();
    AddColumn(*table->Columns, "ID", dtInteger);
    AddColumn(*table->Columns, "Customer", dtChar, 30);
    AddColumn(*table->Columns, "Amount", dtInteger);
    Catalog->DefaultSchema->BaseTables->AddObject(table.get());
    return table.release();
  }
  // A view or derived table added to list (the Default schema's views or
  // derived tables).
  TBRNView* AddView(TBRNConfigObjects& list, const std::string& name, const std::string& query) {
    auto view = std::make_unique<TBRNView>(Catalog.get());
    view->Name = name;
    // Only views placed in TemporaryViews are Transient, which makes them derived tables with
    // their own kind word.
    view->Transient = &list == Catalog->DefaultSchema->TemporaryViews.get();
    view->Definition->SetText(query);
    list.AddObject(view.get());
    return view.release();
  }

  // Views of these tests count as stored ones (changes mark the catalog
  // modified) without being members of a schema.
  TBRNReferenceList<TBRNCatalogObjects> Stored{Catalog.get()};

  // The view is returned to the test, which owns it. Owner points at Stored so that its changes
  // count as catalog changes.
  std::unique_ptr<TBRNView> NewView(const std::string& name, const std::string& query) {
    auto view = std::make_unique<TBRNView>(Catalog.get());
    view->Owner = &Stored;
    view->Name = name;
    view->Definition->SetText(query);
    return view;
  }

  // The internal row ID column is included, so a compiled view lists __RowID first.
  static std::vector<std::string> ColumnNames(TBRNView& view) {
    std::vector<std::string> names;
    for (int32_t i = 0; i < view.Columns->Count(); ++i)
      names.push_back(view.Columns->GetItem(i)->Name);
    return names;
  }
};

TEST_F(Views, GroupingMakesViewNonUpdateableWithoutMarkingCatalogModified) {
  auto view = NewView("Big", "SELECT ID, Customer FROM Orders WHERE Amount > 10");
  Catalog->Modified = false;
  // Compiling adds the internal row ID column first. Customer keeps the base column's dtChar type
  // and length 30, and the compile itself does not mark the catalog modified.
  view->Compile();
  EXPECT_TRUE(view->Updateable);
  EXPECT_EQ(ColumnNames(*view), (std::vector<std::string>{"__RowID", "ID", "Customer"}));
  EXPECT_TRUE(view->Columns->GetItem(0)->Internal);
  EXPECT_EQ(view->Columns->GetItem(2)->DataType, dtChar);
  EXPECT_EQ(view->Columns->GetItem(2)->Length, 30);
  EXPECT_FALSE(Catalog->Modified);

  // New text drops the compiled state, so the next Compile derives the columns again.
  view->Definition->SetText("SELECT Customer, COUNT(*) AS Orders FROM Orders GROUP BY Customer");
  EXPECT_FALSE(view->Definition->Compiled);
  EXPECT_TRUE(Catalog->Modified);  // the new text itself is a change
  Catalog->Modified = false;
  view->Compile();
  EXPECT_FALSE(view->Updateable);
  EXPECT_EQ(ColumnNames(*view), (std::vector<std::string>{"__RowID", "Customer", "Orders"}));
  EXPECT_FALSE(Catalog->Modified);
}

TEST_F(Views, QueriesThatCannotBeServedLiveAreNotUpdateable) {
  const char* queries[] = {
      "SELECT DISTINCT Customer FROM Orders",
      "SELECT Customer FROM Orders GROUP BY Customer",
      "SELECT A.ID FROM Orders A INNER JOIN Orders B ON A.ID = B.ID",
      "SELECT ID FROM Orders UNION SELECT ID FROM Orders",
  };
  for (const char* query : queries) {
    SCOPED_TRACE(query);
    auto view = NewView("V", query);
    // Updateable is forced on before each compile, so the check shows that Compile itself clears
    // it for each of these queries.
    view->SetUpdateable(true);
    view->Compile();
    EXPECT_FALSE(view->Updateable);
  }
}

// Recompiling unchanged text keeps the same column objects, not just equal ones, so pointers held
// to them stay valid.
TEST_F(Views, RecompilingAnUnchangedViewKeepsItsColumns) {
  auto view = NewView("Big", "SELECT ID, Amount FROM Orders");
  view->Compile();
  std::vector<TBRNColumn*> before;
  for (int32_t i = 0; i < view->Columns->Count(); ++i) before.push_back(view->Columns->GetItem(i));
  view->Uncompile();
  view->Compile();
  ASSERT_EQ(view->Columns->Count(), int32_t(before.size()));
  for (size_t i = 0; i < before.size(); ++i)
    EXPECT_EQ(view->Columns->GetItem(int32_t(i)), before[i]);
}

// The error text names the view followed by its kind word, and the definition stays uncompiled
// after the failure.
TEST_F(Views, MissingTableFailsTheCompileUnderTheViewsKindName) {
  auto view = NewView("Lost", "SELECT ID FROM Nowhere");
  const EBRNException error = testing::CaughtError([&] { view->Compile(); });
  EXPECT_NE(std::string(error.what()).find("Lost view"), std::string::npos) << error.what();
  EXPECT_FALSE(view->Definition->Compiled);
}

// A quote inside the name is doubled, giving "Big ""One""", and the trailing spaces and line
// breaks of the query are dropped. A default version prints as 1.00, while 20500 prints as 2.05.
TEST_F(Views, DefinitionTexts) {
  auto view = NewView("Big \"One\"", "SELECT ID FROM Orders \r\n\t");
  EXPECT_EQ(view->GetCreateSQL(false, false),
            "CREATE VIEW \"Big \"\"One\"\"\" AS\r\nSELECT ID FROM Orders\r\nVERSION 1.00");
  EXPECT_EQ(view->GetDropSQL(false, false), "DROP VIEW \"Big \"\"One\"\"\"");

  view->SetWithCheck(true);
  // In the second text, the description is trimmed and its quote doubled. The clauses follow a
  // fixed order: query, check option, DESCRIPTION, VERSION, ATTRIBUTES.
  view->Description = "It's big \r\n";
  view->Attributes = "a=1";
  view->Version = 20500;
  EXPECT_EQ(view->GetCreateSQL(false, false),
            "CREATE VIEW \"Big \"\"One\"\"\" AS\r\nSELECT ID FROM Orders\r\nWITH CHECK OPTION\r\n"
            "DESCRIPTION 'It''s big'\r\nVERSION 2.05\r\nATTRIBUTES 'a=1'");
}

TEST_F(Views, AlterTextListsOnlyTheChangedClauses) {
  auto old = NewView("V", "SELECT ID FROM Orders");
  old->WithCheck = true;
  auto changed = NewView("V", "SELECT ID FROM Orders");
  changed->WithCheck = false;

  // When only the check option differs, the ALTER text still restates the query and adds WITHOUT
  // CHECK OPTION. Equal views give an empty text.
  old->ComputeDifference(1, changed.get(), ';');
  EXPECT_EQ(old->AlterSQL, "ALTER VIEW \"V\" AS\r\nSELECT ID FROM Orders\r\nWITHOUT CHECK OPTION");

  changed->WithCheck = true;
  old->ComputeDifference(1, changed.get(), ';');
  EXPECT_EQ(old->AlterSQL, "");

  changed->Definition->SetText("SELECT Amount FROM Orders");
  changed->Version = 10100;
  // New text plus version 10100 yields VERSION 1.01. The check option matches, so no clause for it
  // appears.
  old->ComputeDifference(1, changed.get(), ';');
  EXPECT_EQ(old->AlterSQL, "ALTER VIEW \"V\" AS\r\nSELECT Amount FROM Orders\r\nVERSION 1.01");

  // With 2 as the first argument, the result is the DROP text instead of an ALTER.
  old->ComputeDifference(2, changed.get(), ';');
  EXPECT_EQ(old->AlterSQL, "DROP VIEW \"V\"");
}

TEST_F(Views, FlagSettersMarkModifiedOnlyOnChange) {
  auto view = NewView("V", "SELECT ID FROM Orders");
  Catalog->Modified = false;
  // Both setters receive the value already held, which leaves the catalog unmodified.
  view->SetWithCheck(false);
  view->SetUpdateable(false);
  EXPECT_FALSE(Catalog->Modified);
  view->SetWithCheck(true);
  EXPECT_TRUE(Catalog->Modified);
  Catalog->Modified = false;
  view->SetUpdateable(true);
  EXPECT_TRUE(Catalog->Modified);
}

TEST_F(Views, StoredRecordRoundTripsAndRefusesTruncation) {
  auto view = NewView("V", "SELECT ID, Amount FROM Orders");
  view->Compile();
  view->WithCheck = true;
  TBRNMemoryStream stream;
  view->SaveToStream(stream, false);

  auto loaded = std::make_unique<TBRNView>(Catalog.get());
  loaded->Owner = &Stored;
  Catalog->Modified = false;
  stream.SetPosition(0);
  // Loading must not mark the catalog modified, and it restores the compiled column list and the
  // Updateable flag.
  loaded->LoadFromStream(stream);
  EXPECT_FALSE(Catalog->Modified);
  EXPECT_EQ(loaded->Definition->SQL, "SELECT ID, Amount FROM Orders");
  EXPECT_TRUE(loaded->WithCheck);
  EXPECT_TRUE(loaded->Updateable);
  EXPECT_EQ(ColumnNames(*loaded), ColumnNames(*view));
  EXPECT_TRUE(loaded->IsEqual(view.get(), true));

  const std::string bytes(reinterpret_cast<const char*>(stream.GetMemory()),
                          size_t(stream.GetSize()));
  // Records shortened by 1, 2 or 5 bytes must each fail with code 100.
  for (size_t cut : {bytes.size() - 1, bytes.size() - 2, bytes.size() - 5}) {
    SCOPED_TRACE(cut);
    TBRNMemoryStream shortStream;
    shortStream.Write(bytes.data(), int32_t(cut));
    shortStream.SetPosition(0);
    auto broken = std::make_unique<TBRNView>(Catalog.get());
    EXPECT_EQ(testing::CaughtError([&] { broken->LoadFromStream(shortStream); }).ErrorCode, 100);
  }
}

TEST_F(Views, KindWordOfViewsAndDerivedTables) {
  auto view = NewView("V", "SELECT ID FROM Orders");
  EXPECT_EQ(view->GetObjectTypeName(), "view");
  view->Transient = true;
  EXPECT_EQ(view->GetObjectTypeName(), "derived table");
}

// Tables, views and derived tables share one case-insensitive namespace, and the error message
// uses the stored spelling of the existing name.
TEST_F(Views, TablesViewsAndDerivedTablesShareOneNamespace) {
  TBRNSchema* schema = Catalog->DefaultSchema;
  AddView(*schema->Views, "Big", "SELECT ID FROM Orders");
  struct Case {
    const char* what;
    TBRNConfigObjects* list;
    std::string name;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"view named as a table", schema->Views.get(), "ORDERS",
       "The table Orders already exists in the schema Default"},
      {"table named as a view", schema->BaseTables.get(), "big",
       "The view Big already exists in the schema Default"},
      // A derived table's clash names no parent.
      {"derived table named as a table", schema->TemporaryViews.get(), "Orders",
       "The table Orders already exists"},
      {"derived table named as a view", schema->TemporaryViews.get(), "BIG",
       "The view Big already exists"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::unique_ptr<TBRNConfigObject> object;
    if (c.list == schema->BaseTables.get()) {
      object = std::make_unique<TBRNBaseTable>(Catalog.get());
    } else {
      object = std::make_unique<TBRNView>(Catalog.get());
    }
    object->Name = c.name;
    // Each refused add must fail with code 400.
    const EBRNException error = testing::CaughtError([&] { c.list->AddObject(object.get()); });
    EXPECT_EQ(error.ErrorCode, 400);
    EXPECT_EQ(error.ErrorMessage, c.message);
  }
  // Only Orders and Big are counted, so the refused adds left nothing behind.
  EXPECT_EQ(schema->AllTables->Count(), 2);

  // A derived table is no change of the catalog and never stored; a view
  // then refuses its name too.
  const std::vector<uint8_t> before = testing::RecordOf(*schema);
  Catalog->Modified = false;
  // Adding a derived table must leave the schema's stored record and the Modified flag untouched.
  TBRNView* derived = AddView(*schema->TemporaryViews, "T1", "SELECT ID FROM Orders");
  EXPECT_FALSE(Catalog->Modified);
  EXPECT_EQ(derived->GetObjectTypeName(), "derived table");
  EXPECT_EQ(testing::RecordOf(*schema), before);
  // The view's lower-case t1 still clashes with the derived table, and this time the message names
  // the schema.
  auto view = std::make_unique<TBRNView>(Catalog.get());
  view->Name = "t1";
  EXPECT_EQ(testing::CaughtError([&] { schema->Views->AddObject(view.get()); }).ErrorMessage,
            "The derived table T1 already exists in the schema Default");
}

TEST_F(Views, RenamesRewriteTheQueryOfTheViewsThatUseTheObject) {
  TBRNSchema* schema = Catalog->DefaultSchema;
  auto bonus = std::make_unique<TBRNFunction>(Catalog.get());
  bonus->Name = "Bonus";
  bonus->Definition->SetText("FUNCTION Bonus() RETURNS INTEGER BEGIN RETURN 10; END");
  TBRNFunction* function = bonus.get();
  schema->Functions->AddObject(bonus.release());
  // The function is compiled and its result defined so that the view's call to Bonus() can
  // compile.
  function->Compile();
  function->DefineResult(function->Definition->Root);
  TBRNBaseTable* other = AddBaseTable("Other", 2);

  TBRNView* view =
      AddView(*schema->Views, "Big", "SELECT Orders.ID, Amount FROM Orders WHERE Amount > Bonus()");
  TBRNView* unrelated = AddView(*schema->Views, "Rest", "SELECT ID FROM Other");
  view->Compile();
  ASSERT_EQ(view->ReferencedTables->Count(), 1);
  EXPECT_EQ(view->ReferencedTables->GetItem(0), Orders);
  ASSERT_EQ(view->ReferencedFunctions->Count(), 1);
  EXPECT_EQ(view->ReferencedFunctions->GetItem(0), function);

  // The views that name an object are its referrers.
  EXPECT_TRUE(Orders->IsReferencedBy(view));
  EXPECT_FALSE(Orders->IsReferencedBy(unrelated));
  EXPECT_TRUE(other->IsReferencedBy(unrelated));
  EXPECT_TRUE(function->IsReferencedBy(view));

  Catalog->Modified = false;
  // Every occurrence is rewritten, the qualifier in Orders.ID included, while a view that does not
  // name Orders keeps its text. The objects themselves are renamed by the test afterwards.
  schema->Views->ReplaceReferencedName(Orders, "Sales");
  EXPECT_EQ(view->Definition->SQL, "SELECT Sales.ID, Amount FROM Sales WHERE Amount > Bonus()");
  EXPECT_EQ(unrelated->Definition->SQL, "SELECT ID FROM Other");
  EXPECT_TRUE(Catalog->Modified);
  Orders->Name = "Sales";

  schema->Views->ReplaceReferencedName(function, "Extra");
  EXPECT_EQ(view->Definition->SQL, "SELECT Sales.ID, Amount FROM Sales WHERE Amount > Extra()");
  function->Name = "Extra";
  // The function's own definition text must carry the new name as well for the recompile to
  // resolve Extra().
  function->Definition->ReplaceRoutineName("Extra");
  // The rewritten text compiles against the renamed objects, and the view's
  // columns still lead to their base columns.
  EXPECT_NO_THROW(view->Compile());
  EXPECT_EQ(view->ReferencedTables->GetItem(0), Orders);
  ASSERT_TRUE(view->Updateable);
  // The view's columns are the row ID, ID and Amount, so index 2 must lead back to Orders' Amount
  // at index 3.
  EXPECT_EQ(view->Columns->GetItem(2)->ResolveOrigin(), Orders->Columns->GetItem(3));

  // Uncompiling forgets the dependencies.
  view->Uncompile();
  EXPECT_EQ(view->ReferencedTables->Count(), 0);
  EXPECT_EQ(view->ReferencedFunctions->Count(), 0);
}

// Before a table's definition changes, the views that name it, directly or
// through another view, are uncompiled; the others stay compiled, and a
// view compiled again names the table again.
TEST_F(Views, AlteringATableUncompilesTheViewsThatNameIt) {
  TBRNSchema* schema = Catalog->DefaultSchema;
  AddBaseTable("Other", 2);
  TBRNView* all = AddView(*schema->Views, "All", "SELECT * FROM Orders");
  TBRNView* joined =
      AddView(*schema->Views, "Joined", "SELECT Orders.ID, Other.Amount FROM Orders, Other");
  TBRNView* nested = AddView(*schema->Views, "Nested", "SELECT ID FROM All");
  TBRNView* unrelated = AddView(*schema->Views, "Rest", "SELECT ID FROM Other");
  // All four views are compiled first, so the checks below show which ones the uncompile reached.
  for (TBRNView* view : {all, joined, nested, unrelated}) view->Compile();

  // Nested names Orders only through All, yet it is uncompiled too.
  Orders->UncompileReferringViews();
  EXPECT_FALSE(all->Definition->Compiled);
  EXPECT_FALSE(joined->Definition->Compiled);
  EXPECT_FALSE(nested->Definition->Compiled);
  EXPECT_TRUE(unrelated->Definition->Compiled);

  all->Compile();
  // Once compiled again, All lists Orders among its referenced tables.
  EXPECT_TRUE(SelectionHolds(all->ReferencedTables.get(), Orders));
}

TEST_F(Views, StoredViewsLoadWithTheirCatalog) {
  TBRNSchema* schema = Catalog->DefaultSchema;
  TBRNView* view = AddView(*schema->Views, "Big", "SELECT ID, Amount FROM Orders");
  view->Compile();
  view->SetWithCheck(true);
  const std::vector<uint8_t> bytes = testing::RecordOf(*Catalog);

  TBRNCatalog loaded(&Config);
  testing::LoadRecord(loaded, bytes);
  // The loaded catalog must equal the original, including the stored view with its query, check
  // option and columns.
  EXPECT_TRUE(loaded.IsEqual(Catalog.get(), true));
  TBRNSchema* loadedSchema = loaded.DefaultSchema;
  ASSERT_EQ(loadedSchema->Views->Count(), 1);
  TBRNView* loadedView = loadedSchema->Views->GetView(0);
  EXPECT_EQ(loadedView->Definition->SQL, "SELECT ID, Amount FROM Orders");
  EXPECT_TRUE(loadedView->WithCheck);
  EXPECT_EQ(ColumnNames(*loadedView), ColumnNames(*view));
  // The list of all tables and views follows the load: tables, then views.
  ASSERT_EQ(loadedSchema->AllTables->Count(), 2);
  // The base table Orders takes index 0, so the loaded view follows at index 1.
  EXPECT_EQ(loadedSchema->AllTables->GetItem(1), loadedView);
  EXPECT_NO_THROW(loadedView->Compile());
}

TEST_F(Views, ResultViewsKeepTheirColumnsWhenCompiledAgain) {
  const char* queries[] = {
      "SELECT Customer, COUNT(*) AS N, SUM(Amount) AS S FROM Orders GROUP BY Customer",
      "SELECT ID FROM Orders ORDER BY Amount",
      "SELECT T.ID FROM (SELECT ID, Amount FROM Orders) T GROUP BY T.ID",
      "SELECT DISTINCT Customer, CAST(Amount AS VARCHAR(10)) AS A FROM Orders",
  };
  for (const char* query : queries) {
    SCOPED_TRACE(query);
    auto view = NewView("V", query);
    view->Compile();
    EXPECT_FALSE(view->Updateable);
    std::vector<TBRNColumn*> before;
    for (int32_t i = 0; i < view->Columns->Count(); ++i)
      before.push_back(view->Columns->GetItem(i));
    view->Uncompile();
    view->Compile();
    ASSERT_EQ(view->Columns->Count(), int32_t(before.size()));
    for (size_t i = 0; i < before.size(); ++i)
      EXPECT_EQ(view->Columns->GetItem(int32_t(i)), before[i]);
  }
  // The derived table of the third query does not remain in the schema's list once its view is
  // gone.
  EXPECT_EQ(Catalog->DefaultSchema->TemporaryViews->Count(), 0);
}

TEST_F(Views, DerivedTablesOfAStoredViewLiveWithItsCompiledQuery) {
  TBRNSchema* schema = Catalog->DefaultSchema;
  TBRNView* view = AddView(*schema->Views, "Big",
                           "SELECT T.ID, T.Amount FROM (SELECT ID, Amount FROM Orders) T");
  // Compiling the view creates one derived table for the subquery T in the schema's TemporaryViews
  // list.
  view->Compile();
  EXPECT_EQ(schema->TemporaryViews->Count(), 1);
  EXPECT_TRUE(Orders->IsReferencedBy(view));
  TBRNView* top = AddView(*schema->Views, "Top", "SELECT ID FROM Big");
  top->Compile();

  // A copy of the compiled view shares nothing that it would free.
  auto copy = std::make_unique<TBRNView>(Catalog.get());
  // The copy is made from the compiled view. Uncompiling the original removes the derived table,
  // and destroying the copy afterwards must not free it again.
  copy->Assign(view, true);
  view->Uncompile();
  EXPECT_EQ(schema->TemporaryViews->Count(), 0);
  copy.reset();
  view->Compile();
  EXPECT_EQ(schema->TemporaryViews->Count(), 1);
}

// Derived tables of one alias, in a view and in a view over it: the outer
// one's compile may compile the inner view, which then makes its derived
// table first (the outer one's column types are read through the middle
// view to the inner one, compiled again when it was uncompiled alone).
// Each bears a name of its own, whichever compiled before.
TEST_F(Views, DerivedTablesOfOneAliasInNestedViewsBearNamesOfTheirOwn) {
  TBRNSchema* schema = Catalog->DefaultSchema;
  TBRNView* inner = AddView(*schema->Views, "V0",
                            "SELECT * FROM (SELECT ID, Amount + 1 AS C FROM Orders) DQ");
  TBRNView* middle = AddView(*schema->Views, "V1", "SELECT ID, C FROM V0");
  TBRNView* outer = AddView(*schema->Views, "V4",
                            "SELECT DQ.ID, DQ.E FROM (SELECT ID, C * 2 AS E FROM V1) DQ");
  // Which views are uncompiled before the outer one compiles again.
  const std::vector<std::vector<TBRNView*>> uncompiled{
      {inner, outer}, {outer}, {middle, outer}, {inner, middle, outer}};
  // Each round first compiles all three views, so it starts from the same state before its chosen
  // set is uncompiled.
  for (const std::vector<TBRNView*>& views : uncompiled) {
    SCOPED_TRACE(views.front()->Name + " and " + std::to_string(views.size() - 1) + " more");
    for (TBRNView* view : {inner, middle, outer}) ASSERT_NO_THROW(view->Compile());
    for (TBRNView* view : views) view->Uncompile();
    ASSERT_NO_THROW(outer->Compile());
    // Both derived tables keep the alias DQ as their loaded name, yet their generated names must
    // differ.
    ASSERT_EQ(schema->TemporaryViews->Count(), 2);
    const TBRNView* first = schema->TemporaryViews->GetView(0);
    const TBRNView* second = schema->TemporaryViews->GetView(1);
    EXPECT_EQ(first->LoadedName, "DQ");
    EXPECT_EQ(second->LoadedName, "DQ");
    EXPECT_NE(first->Name, second->Name);
  }
}

TEST_F(Views, ColumnsOverADerivedTableLeadToItsSource) {
  // The derived tables' generated names depend on what else is compiled at
  // the time; the view's columns must not.
  TBRNSchema* schema = Catalog->DefaultSchema;
  TBRNView* first =
      AddView(*schema->Views, "First", "SELECT T.ID AS A FROM (SELECT ID FROM Orders) T");
  TBRNView* second = AddView(*schema->Views, "Second",
                             "SELECT T.Customer AS B FROM (SELECT Customer FROM Orders) T");
  // The order of compiles changes which names the two derived tables receive.
  first->Compile();
  second->Compile();
  ASSERT_TRUE(second->Updateable);
  first->Uncompile();
  second->Uncompile();
  second->Compile();
  // After Second is compiled alone, its column 1 (after the row ID) must still lead to Orders'
  // Customer at index 2.
  EXPECT_EQ(second->Columns->GetItem(1)->ResolveOrigin(), Orders->Columns->GetItem(2));
  // A catalog query over Second must compile against the recompiled view's columns.
  TBRNCatalogQuery query(&Stored);
  query.SetCatalog(Catalog.get());
  query.SetText("SELECT B FROM Second");
  EXPECT_NO_THROW(query.Compile());
}

}  // namespace
}  // namespace brn
