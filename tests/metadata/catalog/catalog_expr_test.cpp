// Catalog expressions: compiling through the session's language processor
// with the catalog answering names, dependencies, renames and routine texts.

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "foundation/test_support.h"
#include "foundation/text/exception.h"
#include "metadata/catalog/catalog_expr.h"
#include "metadata/catalog_test_support.h"
#include "sql/builder/sql_builder.h"
#include "sql/tree/expr_token.h"
#include "sql/tree/expr_tree_algorithms.h"

namespace brn {
namespace {

using testing::AddColumn;
using testing::CatalogFixture;
using testing::CatalogTable;
using testing::CaughtError;

// Fixture that builds a catalog table T with a plain column X, a generated column G whose
// expression reads X, and a column D whose default reads X. Both texts name only X, so X is the
// single used column of each.
struct GeneratedTable : CatalogFixture {
  CatalogTable* Table = AddTable("T");
  TBRNColumn* X = AddColumn(*Table->Columns, "X", dtInteger);
  TBRNColumn* G = AddColumn(*Table->Columns, "G", dtInteger);
  TBRNColumn* D = AddColumn(*Table->Columns, "D", dtInteger);

  // The constructor only sets texts. Nothing is compiled until a test calls Compile on the column
  // list or on a column, so each test decides when binding happens.
  GeneratedTable() {
    G->SetGenerated(true);
    G->GeneratedExpr->SetText("X + 1");
    D->SetHasDefault(true);
    D->DefaultExpr->SetText("X * 2");
  }
};

// Compiling the whole column list binds G and D against the catalog. The expectations check that
// each used-column list holds exactly X, that X records G as a dependent, and that G, which
// nothing reads, records no dependents.
TEST(CatalogExpr, GeneratedColumnCompilesThroughTheCatalog) {
  GeneratedTable t;
  t.Table->Columns->Compile();
  ASSERT_TRUE(t.G->GeneratedExpr->Compiled);
  ASSERT_NE(t.G->GeneratedExpr->Root, nullptr);
  EXPECT_EQ(t.G->GeneratedExpr->CurrentCatalog, t.Catalog.get());
  EXPECT_EQ(t.G->GeneratedExpr->GetKindName(), "G generated column expression");
  EXPECT_EQ(t.D->DefaultExpr->GetKindName(), "D column default expression");
  ASSERT_EQ(t.G->UsedColumns->Count(), 1);
  EXPECT_EQ(t.G->UsedColumns->GetItem(0), t.X);
  ASSERT_EQ(t.D->DefaultUsedColumns->Count(), 1);
  EXPECT_EQ(t.D->DefaultUsedColumns->GetItem(0), t.X);
  // X's dependent list is expected to start with G. D reaches X only through its default, and the
  // referrer count below is what covers both.
  ASSERT_TRUE(t.X->HasDependentColumns());
  EXPECT_EQ(t.X->GetDependentColumns()->GetItem(0), t.G);
  EXPECT_FALSE(t.G->HasDependentColumns());

  // The referrers of X are the two columns whose expressions use it.
  t.X->BuildReferrers();
  // Two referrers are expected: G through its generated expression and D through its default
  // expression.
  TBRNSelectedConfigObjects* referrers = t.X->GetReferrers();
  ASSERT_EQ(referrers->Count(), 2);

  // Uncompiling drops the dependencies again.
  t.G->Uncompile();
  // Uncompiling G empties its used list, and with it X's dependents, since G was the only
  // dependent recorded on X.
  EXPECT_EQ(t.G->UsedColumns->Count(), 0);
  EXPECT_FALSE(t.X->HasDependentColumns());
}

// Dependency lists never keep a column that left the list.
TEST(CatalogExpr, RemovedColumnsLeaveTheDependencyLists) {
  GeneratedTable t;
  t.Table->Columns->Compile();
  ASSERT_TRUE(t.X->HasDependentColumns());
  // RemoveObject returns the removed column, which the test deletes. Once G is out of the list, X
  // no longer reports dependents.
  delete t.Table->Columns->RemoveObject(t.G->Index);
  EXPECT_FALSE(t.X->HasDependentColumns());
  // Removing X, which D's default still names, empties D's used list instead of leaving X in it.
  delete t.Table->Columns->RemoveObject(t.X->Index);
  EXPECT_EQ(t.D->DefaultUsedColumns->Count(), 0);
  // The default is uncompiled first so that Compile really binds again. Its text "X * 2" now names
  // a column the table lacks, so compiling must raise the SQL text error code.
  t.D->DefaultExpr->Uncompile();
  EXPECT_EQ(CaughtError([&] { t.D->Compile(); }).ErrorCode, kSQLTextErrorCode);
}

TEST(CatalogExpr, RenamingAColumnRewritesTheTextsThatUseIt) {
  GeneratedTable t;
  TBRNColumn* other = AddColumn(*t.Table->Columns, "Y", dtInteger);
  other->SetHasDefault(true);
  other->DefaultExpr->SetText("7");
  // Modified is cleared so the later check shows that the renames alone marked the catalog as
  // changed.
  t.Catalog->Modified = false;

  // Renaming takes two steps. NotifyRenamed rewrites the stored texts that reference the column,
  // then SetName renames the column itself. The texts are checked before any compile.
  t.X->NotifyRenamed("Total");
  t.X->SetName("Total");
  EXPECT_EQ(t.G->GeneratedExpr->SQL, "Total + 1");
  EXPECT_EQ(t.D->DefaultExpr->SQL, "Total * 2");
  t.Table->Columns->Compile();
  EXPECT_TRUE(t.G->GeneratedExpr->Compiled);
  // GetColumnDefinition(false) carries the rewritten text into the column definition: "INTEGER
  // GENERATED ALWAYS AS Total + 1".
  EXPECT_EQ(t.G->GetColumnDefinition(false), "INTEGER GENERATED ALWAYS AS Total + 1");

  t.X->NotifyRenamed("Order Total");
  t.X->SetName("Order Total");
  // A new name containing a space is written double-quoted, as "Order Total" + 1, so the text
  // still parses. A plain name like Total stays bare.
  EXPECT_EQ(t.G->GeneratedExpr->SQL, "\"Order Total\" + 1");
  EXPECT_EQ(t.D->DefaultExpr->SQL, "\"Order Total\" * 2");
  // Y's default "7" names no column, so the rename leaves its text untouched.
  EXPECT_EQ(other->DefaultExpr->SQL, "7");
  EXPECT_TRUE(t.Catalog->Modified);

  // The rewritten texts parse and bind again.
  t.Table->Columns->Compile();
  EXPECT_TRUE(t.G->GeneratedExpr->Compiled);
  EXPECT_TRUE(t.D->DefaultExpr->Compiled);
  // After binding again, the used column is still the same object X, now named "Order Total".
  EXPECT_EQ(t.G->UsedColumns->GetItem(0), t.X);
}

TEST(CatalogExpr, BindingErrorsNameTheExpressionAndPosition) {
  GeneratedTable t;
  t.G->GeneratedExpr->SetText("X +\n  Missing");
  const EBRNException error = CaughtError([&] { t.G->Compile(); });
  EXPECT_EQ(error.ErrorCode, kSQLTextErrorCode);
  EXPECT_EQ(error.ErrorMessage,
            "An error was found in the G generated column expression at line 2 and column 3 "
            "(The column Missing does not exist in the table T)");
  // A failed compile leaves the expression uncompiled and G's used list empty.
  EXPECT_FALSE(t.G->GeneratedExpr->Compiled);
  EXPECT_EQ(t.G->UsedColumns->Count(), 0);

  // A text cut off after the operator fails with the same error code.
  t.G->GeneratedExpr->SetText("X +");
  EXPECT_EQ(CaughtError([&] { t.G->Compile(); }).ErrorCode, kSQLTextErrorCode);
}

// SetText on an expression of a normal table marks the catalog modified. Once the table is
// temporary, the same kind of change leaves the flag as it was.
TEST(CatalogExpr, TextChangesMarkTheCatalogUnlessTemporary) {
  GeneratedTable t;
  t.Catalog->Modified = false;
  t.D->DefaultExpr->SetText("X * 3");
  EXPECT_TRUE(t.Catalog->Modified);
  t.Table->SetTemporary(true);
  t.Catalog->Modified = false;
  t.D->DefaultExpr->SetText("X * 4");
  EXPECT_FALSE(t.Catalog->Modified);
}

// With no catalog, the column list is given its own parser, validator and builder, wired up before
// any column is added.
TEST(CatalogExpr, ColumnListWithoutCatalogBindsItsOwnColumns) {
  TBRNExprParser parser;
  TBRNExprValidator validator(false);
  TBRNExprBuilder builder;
  TBRNColumns columns(nullptr);
  columns.Parser = &parser;
  columns.Validator = &validator;
  columns.Builder = &builder;
  AddColumn(columns, "A", dtInteger);
  TBRNColumn* computed = AddColumn(columns, "B", dtInteger);
  computed->SetComputed(true);
  computed->ComputedExpr->SetText("A + 1");
  TBRNColumn* withDefault = AddColumn(columns, "C", dtInteger);
  withDefault->SetHasDefault(true);
  withDefault->DefaultExpr->SetText("A");

  // Before Compile the computed expression reports itself unbound.
  EXPECT_TRUE(computed->ComputedExpr->IsUnbound());
  columns.Compile();
  ASSERT_NE(computed->ComputedExpr->Root, nullptr);
  // B binds to column A of the same list, found by name without a catalog.
  EXPECT_EQ(computed->UsedColumns->GetItem(0)->Name, "A");
  // The text is written back through the list's builder.
  std::string text = "stale";
  // BuildText replaces the passed string rather than appending to it: "stale" becomes "\"A\" + 1",
  // with the column name quoted. The builder's own text is left empty afterwards.
  computed->ComputedExpr->BuildText(nullptr, false, text, false, false);
  EXPECT_EQ(text, "\"A\" + 1");
  EXPECT_EQ(builder.GetText(), "");
  // A default expression without catalog is never parsed.
  EXPECT_EQ(withDefault->DefaultExpr->Root, nullptr);

  // A name absent from the list fails with the SQL text error code.
  computed->ComputedExpr->SetText("Nothing + 1");
  EXPECT_EQ(CaughtError([&] { computed->Compile(); }).ErrorCode, kSQLTextErrorCode);
}

// A routine body that CREATE PROCEDURE or CREATE FUNCTION accepts must also
// compile from the routine text the catalog stores, with the flags the
// catalog uses: bodies with subqueries and qualified column references
// included.
TEST(CatalogExpr, StoredRoutineAcceptsWhatTheCreateStatementAccepts) {
  CatalogFixture f;
  AddColumn(*f.AddTable("Orders")->Columns, "ID", dtInteger);
  // The bare routine-entry flags (end of text, result cursors) refuse the
  // first two bodies; the catalog's flags must not.
  struct BareFlagsRoutine : TBRNCatalogRoutine {
    BareFlagsRoutine(TBRNConfigObject* owner, bool function)
        : TBRNCatalogRoutine(owner), Function(function) {}
    bool Function;
    bool IsFunction() const override { return Function; }
    TBRNParseFlags GetParseFlags() const override {
      return Function ? pcEndOfText : pcEndOfText | pcResultCursors;
    }
  };
  // One entry per statement. The first body reads Orders.ID in a subquery, and the second uses the
  // schema-qualified Default.Orders with alias o; both are expected to fail under the bare flags.
  // The third has no query and compiles either way.
  const bool bareFlagsRefuse[] = {true, true, false};
  const char* const statements[] = {
      "CREATE PROCEDURE Tally (OUT Amount INTEGER)\n"
      "BEGIN\n"
      "  SET Amount = (SELECT Orders.ID FROM Orders);\n"
      "END",
      "CREATE FUNCTION Latest () RETURNS INTEGER\n"
      "BEGIN\n"
      "  DECLARE Result INTEGER;\n"
      "  SET Result = (SELECT o.ID FROM Default.Orders o);\n"
      "  RETURN Result;\n"
      "END",
      "CREATE PROCEDURE \"Plain\" ()\n"
      "BEGIN\n"
      "  DECLARE N INTEGER;\n"
      "  SET N = 1;\n"
      "END",
  };
  for (size_t i = 0; i < std::size(statements); ++i) {
    const char* text = statements[i];
    // Each statement gets a fresh owner named Routine, whose name reappears in the routine's kind
    // name, for example "Routine function".
    TBRNCatalogObject owner(f.Catalog.get());
    owner.Name = "Routine";
    TBRNCatalogStatement statement(&owner);
    statement.SetCatalog(f.Catalog.get());
    statement.SetText(text);
    EXPECT_EQ(statement.GetKindName(), "statement");
    statement.Compile();
    ASSERT_NE(statement.Root, nullptr) << text;
    // Root->Text of the compiled CREATE statement is the routine text the catalog stores, and it
    // becomes the input for both routine objects below.
    const std::string routineText = statement.Root->Text;
    ASSERT_FALSE(routineText.empty()) << text;

    // rfind with position 0 acts as a starts-with test. A text beginning with FUNCTION selects a
    // function routine; anything else selects a procedure.
    const bool isFunction = routineText.rfind("FUNCTION", 0) == 0;
    std::unique_ptr<TBRNCatalogRoutine> routine;
    if (isFunction) {
      routine = std::make_unique<TBRNFunctionRoutine>(&owner);
    } else {
      routine = std::make_unique<TBRNProcedureRoutine>(&owner);
    }
    routine->SetCatalog(f.Catalog.get());
    routine->SetText(routineText);
    EXPECT_NO_THROW(routine->Compile()) << routineText;
    EXPECT_TRUE(routine->Compiled) << routineText;
    EXPECT_EQ(routine->GetKindName(), isFunction ? "Routine function" : "Routine procedure");
    // The mask keeps only the three flags that the first two bodies need, so other flags in the
    // catalog's set do not affect this check.
    EXPECT_EQ(routine->GetParseFlags() & (pcQueries | pcSchemaQualifier | pcColumnQualifier),
              pcQueries | pcSchemaQualifier | pcColumnQualifier);

    BareFlagsRoutine bare(&owner, isFunction);
    bare.SetCatalog(f.Catalog.get());
    bare.SetText(routineText);
    if (bareFlagsRefuse[i]) {
      EXPECT_EQ(CaughtError([&] { bare.Compile(); }).ErrorCode, kSQLTextErrorCode) << routineText;
    } else {
      EXPECT_NO_THROW(bare.Compile()) << routineText;
    }
  }
}

// The row-qualified references of a trigger body, in text order: whether
// each is bound to the old row (0), the new row (1) or to none (-1).
std::vector<int32_t> RowBindings(const TBRNExprToken* root) {
  std::vector<std::pair<int32_t, int32_t>> found;
  // Collects each row-qualified reference with its Position and the Variant of the node it links
  // to, or -1 when unlinked. Sorting the pairs orders them by position, so the result follows the
  // text rather than the walk order.
  ForEachNode(root, [&found](const TBRNExprToken* node) {
    if (node->Kind == tkRowColumnReference)
      found.emplace_back(node->Position, node->Link != nullptr ? node->Link->Variant : -1);
  });
  std::sort(found.begin(), found.end());
  std::vector<int32_t> bindings;
  for (const auto& entry : found) bindings.push_back(entry.second);
  return bindings;
}

TEST(CatalogExpr, TriggerRowsBindAsTheEventAllows) {
  CatalogFixture f;
  AddColumn(*f.AddTable("Orders")->Columns, "ID", dtInteger);
  // Each case builds a trigger body that reads one row-qualified column. An INSERT trigger is
  // expected to offer only the new row, a DELETE trigger only the old row, and an UPDATE trigger
  // both.
  struct Case {
    const char* Event;
    const char* Row;
    int32_t Binding;  // 0 old row, 1 new row, -1 refused (no such row)
  };
  const Case cases[] = {
      {"BEFORE INSERT", "NewRow", 1}, {"BEFORE INSERT", "OldRow", -1},
      {"AFTER DELETE", "OldRow", 0},  {"AFTER DELETE", "newrow", -1},
      {"AFTER UPDATE", "OldRow", 0},  {"AFTER UPDATE", "NewRow", 1},
  };
  for (const Case& c : cases) {
    TBRNCatalogObject owner(f.Catalog.get());
    TBRNCatalogStatement statement(&owner);
    statement.SetCatalog(f.Catalog.get());
    statement.SetText(std::string("CREATE TRIGGER Audit ") + c.Event +
                      " ON Orders\nBEGIN\n  DECLARE v INTEGER;\n  SET v = " + c.Row +
                      ".ID + 1;\nEND");
    const std::string what = std::string(c.Event) + " " + c.Row;
    if (c.Binding < 0) {
      const EBRNException error = CaughtError([&] { statement.Compile(); });
      EXPECT_EQ(error.ErrorCode, kSQLTextErrorCode) << what;
      EXPECT_EQ(error.ErrorLine, 4) << what;
      continue;
    }
    statement.Compile();
    std::string table;
    // With nullptr as first argument, GetContextTableName fills in the table the trigger is
    // defined on.
    statement.GetContextTableName(nullptr, table);
    EXPECT_EQ(table, "Orders");
    EXPECT_EQ(RowBindings(statement.Root), std::vector<int32_t>{c.Binding}) << what;
  }
}

TEST(CatalogExpr, OldRoutineTextsParseInTheOldSyntax) {
  // Overrides GetVersionStamp so the parse flags can be read at chosen stamps. No catalog or
  // compile is involved.
  struct OldRoutine : TBRNProcedureRoutine {
    using TBRNProcedureRoutine::TBRNProcedureRoutine;
    int64_t Stamp = 0;
    int64_t GetVersionStamp() const override { return Stamp; }
  };
  TBRNCatalogObject owner(nullptr);
  OldRoutine routine(&owner);
  // At kFormatVersion203 pcLiteralNames is set; at kFormatVersion204 it is not.
  routine.Stamp = kFormatVersion203;
  EXPECT_NE(routine.GetParseFlags() & pcLiteralNames, 0u);
  routine.Stamp = kFormatVersion204;
  EXPECT_EQ(routine.GetParseFlags() & pcLiteralNames, 0u);
  // A stamp of 0 yields exactly kProcedureRoutineFlags. A function routine without an override is
  // expected to yield kFunctionRoutineFlags.
  routine.Stamp = 0;
  EXPECT_EQ(routine.GetParseFlags(), kProcedureRoutineFlags);
  TBRNFunctionRoutine function(&owner);
  EXPECT_EQ(function.GetParseFlags(), kFunctionRoutineFlags);
}

// A script compiles its parameters and body against the catalog, with a
// procedure's flags and USE; its errors name it "script".
TEST(CatalogExpr, ScriptRoutineCompilesAgainstTheCatalog) {
  CatalogFixture f;
  AddColumn(*f.AddTable("Orders")->Columns, "ID", dtInteger);
  TBRNCatalogObject owner(f.Catalog.get());
  owner.Name = "Session script";
  TBRNScriptRoutine script(&owner);
  script.SetCatalog(f.Catalog.get());
  EXPECT_EQ(script.GetKindName(), "script");
  // A script's flags are the procedure flags plus pcDatabaseOperations.
  EXPECT_EQ(script.GetParseFlags(), kProcedureRoutineFlags | pcDatabaseOperations);
  script.SetText(
      "SCRIPT (IN Low INTEGER)\n"
      "BEGIN\n"
      "  DECLARE C CURSOR WITH RETURN FOR S;\n"
      "  DECLARE N INTEGER;\n"
      "  SET N = (SELECT MAX(ID) FROM Orders WHERE ID > Low);\n"
      "END");
  script.Compile();
  ASSERT_NE(script.Root, nullptr);
  EXPECT_EQ(script.Root->Kind, tkScript);

  TBRNScriptRoutine broken(&owner);
  broken.SetCatalog(f.Catalog.get());
  broken.SetText("SCRIPT () BEGIN SET N = (SELECT Missing FROM Orders); END");
  const EBRNException error = CaughtError([&] { broken.Compile(); });
  EXPECT_NE(error.ErrorMessage.find("script"), std::string::npos) << error.ErrorMessage;
  EXPECT_EQ(error.ErrorLine, 1);

  TBRNScriptRoutine procedureText(&owner);
  procedureText.SetCatalog(f.Catalog.get());
  // A script routine refuses a text that starts with PROCEDURE instead of SCRIPT.
  procedureText.SetText("PROCEDURE p () BEGIN END");
  EXPECT_EQ(CaughtError([&] { procedureText.Compile(); }).ErrorCode, kSQLTextErrorCode);
}

// ReplaceRoutineName swaps only the name after PROCEDURE or FUNCTION. A new name with a space or
// quotes is quoted with inner quotes doubled, so New "One" becomes "New ""One""". A space follows
// the new name, giving two spaces in the first case, and the CRLF and body stay as they were.
TEST(CatalogExpr, ReplaceRoutineNameKeepsQuotingAndTheRest) {
  struct Case {
    const char* Text;
    const char* NewName;
    const char* Expected;
  };
  const Case cases[] = {
      {"PROCEDURE \"Old Name\" (IN A INTEGER)\r\nBEGIN END", "New \"One\"",
       "PROCEDURE \"New \"\"One\"\"\"  (IN A INTEGER)\r\nBEGIN END"},
      {"FUNCTION Old() RETURNS INTEGER BEGIN RETURN 1; END", "Fresh",
       "FUNCTION Fresh () RETURNS INTEGER BEGIN RETURN 1; END"},
  };
  // The catalog has no owner, and the routines are never compiled; only their text is rewritten.
  TBRNCatalog catalog(nullptr);
  for (const Case& c : cases) {
    TBRNCatalogObject owner(&catalog);
    TBRNCatalogRoutine routine(&owner);
    routine.SetText(c.Text);
    routine.ReplaceRoutineName(c.NewName);
    EXPECT_EQ(routine.SQL, c.Expected);
  }
}

}  // namespace
}  // namespace brn
