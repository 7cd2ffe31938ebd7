/*
 * Answers the compiled-expression callbacks for tests from an in-memory catalog of tables and
 * routines, and records what the compiler asked for along the way. CompileText sets the text and
 * compiles. Parse either copies a fixed tree or runs the real parser in statement or expression
 * mode, and Validate only runs an optional hook. Name resolution goes through TableOf, which
 * follows a node's Link to its table entry or falls back to ContextTable, and ResolveToken stamps
 * object IDs, column indexes and types from the catalog. Counters, released tokens and dependency
 * names are kept as public lists so tests can check the order and number of hook calls.
 */
#include "sql/test_owner.h"

#include <stdexcept>
#include <utility>

#include "foundation/text/collation.h"
#include "foundation/text/string_helpers.h"

namespace brn::testing {

namespace {

// Argument slots of a query node: the select list and the FROM list, the same slots that the
// tests' hand-built query nodes fill.
constexpr int32_t kQuerySelectList = 2;
constexpr int32_t kQueryFromList = 6;

// Every catalog lookup ignores case, so "ORDERS" and "Orders" name the same table.
bool sameName(std::string_view a, std::string_view b) {
  return TextEqualsIgnoreCase(a, b);
}

// A zero size or scale leaves the node's current value in place, but the collation is always
// overwritten, even with zero.
void setType(TBRNExprToken& node, TBRNDataTypeCode type, int32_t size, int32_t scale,
             int32_t collation) {
  node.SetDataType(type);
  if (size != 0) node.SetSize(size);
  if (scale != 0) node.SetScale(scale);
  node.Collation = collation;
}

}  // namespace

// Linear scan that returns the first case-insensitive match; -1 means no such column.
int32_t TestTable::FindColumn(std::string_view name) const {
  for (size_t i = 0; i < Columns.size(); ++i)
    if (sameName(Columns[i].Name, name)) return int32_t(i);
  return -1;
}

const TestTable* TestCatalog::FindTable(std::string_view database, std::string_view schema,
                                        std::string_view name) const {
  for (const TestTable& table : Tables) {
    if (!sameName(table.Name, name)) continue;
    if (!database.empty() && !sameName(table.Database, database)) continue;
    if (database.empty() && !table.Database.empty()) continue;
    if (!schema.empty() && !sameName(table.Schema, schema)) continue;
    return &table;
  }
  return nullptr;
}

// Functions and procedures are searched separately, so one name can exist as both.
const TestRoutine* TestCatalog::FindRoutine(std::string_view name, bool isFunction) const {
  for (const TestRoutine& routine : Routines)
    if (routine.IsFunction == isFunction && sameName(routine.Name, name)) return &routine;
  return nullptr;
}

// Three tables are named Orders and differ only by schema or database, so tests can check which
// qualifier selects which entry.
TestCatalog TestCatalog::Sample() {
  TestCatalog catalog;
  catalog.Tables = {
      {"",
       "Default",
       "Customers",
       1,
       {{"ID", dtInteger}, {"Name", dtChar, 40, 0, 0, true}, {"City", dtChar, 30}}},
      {"",
       "Default",
       "Orders",
       2,
       {{"ID", dtInteger},
        {"CustomerID", dtInteger},
        {"Amount", dtDecimal, 12, 2},
        {"Placed", dtDate}}},
      {"", "Sales", "Orders", 3, {{"ID", dtInteger}, {"Region", dtChar, 10}}},
      {"archive", "Default", "Orders", 4, {{"ID", dtInteger}, {"Closed", dtTimestamp}}},
  };
  // Two functions carry a result type and size; the procedure Archive has none (dtNull, size 0).
  catalog.Routines = {
      {"Discount", true, 10, dtDecimal, 12, {{"Amount", dtDecimal, 12, 2}, {"Percent", dtInteger}}},
      {"Greeting", true, 11, dtChar, 60, {{"Name", dtChar, 40}}},
      {"Archive", false, 12, dtNull, 0, {{"Before", dtDate}, {"Keep", dtBoolean}}},
  };
  return catalog;
}

TestOwner::TestOwner(TestCatalog catalog, TestParseMode mode, TBRNParseFlags flags)
    : Catalog(std::move(catalog)), Mode(mode), Flags(flags) {}

// Cleared here rather than left to the base destructor, because once the derived part is gone,
// virtual calls no longer reach this class's ReleaseToken override.
TestOwner::~TestOwner() {
  ClearRoot();
}

// SetText uncompiles when the text differs, so this always ends with a fresh compile of the new
// text.
void TestOwner::CompileText(std::string_view text) {
  SetText(text);
  Compile();
}

TBRNExprToken* TestOwner::Parse() {
  ++ParseCalls;
  // A copy is returned each time, because the compiled tree is freed on uncompile while the fixed
  // tree must stay with its fixture.
  if (FixedTree) return CopyExprTree(FixedTree);
  Parser->BeginParse(*this);
  return Mode == TestParseMode::Expression ? Parser->ParseExpression(Flags)
                                           : Parser->ParseStatement(Flags);
}

// No checks are made here; tests inject validation failures through OnValidate.
void TestOwner::Validate() {
  ++ValidateCalls;
  if (OnValidate) OnValidate(*this);
}

// With a context table, the schema is that of the first catalog table of that name, or "Default"
// when the catalog has none.
void TestOwner::GetContextSchemaName(const TBRNExprToken* Node, std::string& Name) {
  if (ContextTable.empty()) return TBRNCompiledExpr::GetContextSchemaName(Node, Name);
  const TestTable* table = Catalog.FindTable("", "", ContextTable);
  Name = table ? table->Schema : "Default";
}

void TestOwner::GetContextTableName(const TBRNExprToken* Node, std::string& Name) {
  if (ContextTable.empty()) return TBRNCompiledExpr::GetContextTableName(Node, Name);
  Name = ContextTable;
}

// Table nodes are looked up by their own database, schema and name. Any other node is resolved
// through its Link chain, and only an unlinked node falls back to ContextTable.
const TestTable* TestOwner::TableOf(const TBRNExprToken* node) const {
  if (!node) return nullptr;
  if (node->Kind == tkTableReference || node->Kind == tkTableName)
    return Catalog.FindTable(node->GetDatabaseName(), node->SchemaName, node->Name);
  if (node->Link) return TableOf(node->Link);
  if (!ContextTable.empty()) return Catalog.FindTable("", "", ContextTable);
  return nullptr;
}

// Builds a catalog-typed column node linked to its table entry, with the same two empty argument
// slots as the column references that the tests build by hand.
TBRNExprToken* TestOwner::columnReference(const TestTable& table, int32_t column,
                                          TBRNExprToken* link) {
  const TestColumn& c = table.Columns[size_t(column)];
  auto* node = new TBRNExprToken;
  node->Kind = tkColumnReference;
  node->Name = c.Name;
  node->Index = column;
  node->Link = link;
  setType(*node, c.DataType, c.Size, c.Scale, c.Collation);
  node->AddArgument(nullptr);
  node->AddArgument(nullptr);
  return node;
}

// Replaces the wildcard at Position with one select item per column: of TableReference alone, or
// of every non-null FROM item. Position ends just past the inserted items; for SELECT * FROM
// Customers it advances by 3. Tables unknown to the catalog add nothing.
void TestOwner::ExpandWildcard(TBRNExprToken* Query, TBRNExprToken* TableReference,
                               int32_t& Position, TBRNExprToken* Wildcard) {
  TBRNExprToken* selectList = Query->Argument(kQuerySelectList);
  std::vector<TBRNExprToken*> tables;
  if (TableReference) {
    tables.push_back(TableReference);
  } else if (TBRNExprToken* fromList = Query->Argument(kQueryFromList)) {
    for (TBRNExprToken* item : fromList->Arguments())
      if (item) tables.push_back(item);
  }
  // The wildcard leaves the list first but is still read for positions, so it is freed only at the
  // end.
  selectList->DeleteArgument(Position);
  TBRNExprToken* wildcard = Wildcard;
  for (TBRNExprToken* tableNode : tables) {
    const TestTable* table = TableOf(tableNode);
    if (!table) continue;
    for (size_t i = 0; i < table->Columns.size(); ++i) {
      auto* item = new TBRNExprToken;
      item->Kind = tkSelectItem;
      item->CopyPosition(wildcard);
      item->Text = table->Columns[i].Name;
      TBRNExprToken* column = columnReference(*table, int32_t(i), tableNode);
      column->CopyPosition(wildcard);
      item->AssignDataType(column);
      item->AddArgument(column);
      selectList->InsertArgument(Position++, item);
    }
  }
  FreeExprTree(wildcard);
}

// An unknown table adds no columns rather than failing.
void TestOwner::AddTableColumns(TBRNExprToken* TableReference, TBRNExprToken* ListNode) {
  const TestTable* table = TableOf(TableReference);
  if (!table) return;
  for (size_t i = 0; i < table->Columns.size(); ++i)
    ListNode->AddArgument(columnReference(*table, int32_t(i), TableReference));
}

TBRNExprToken* TestOwner::paramNode(const TestRoutine* routine, int32_t index) {
  // A missing routine or an index outside the parameter list yields null.
  if (!routine || index < 0 || index >= int32_t(routine->Params.size())) return nullptr;
  const TestParam& param = routine->Params[size_t(index)];
  auto node = std::make_unique<TBRNExprToken>();
  node->Kind = tkRoutineParam;
  node->Name = param.Name;
  setType(*node, param.DataType, param.Size, param.Scale, 0);
  // FParamNodes owns each node, so returned pointers stay valid for the owner's life; every call
  // makes a new node.
  FParamNodes.push_back(std::move(node));
  return FParamNodes.back().get();
}

TBRNExprToken* TestOwner::GetFunctionParam(std::string_view FunctionName, int32_t Index) {
  return paramNode(Catalog.FindRoutine(FunctionName, true), Index);
}

TBRNExprToken* TestOwner::GetProcedureParam(std::string_view ProcedureName, int32_t Index) {
  return paramNode(Catalog.FindRoutine(ProcedureName, false), Index);
}

bool TestOwner::TableHasColumn(const TBRNExprToken* TableNode, const TBRNExprToken* ColumnNode) {
  const TestTable* table = TableOf(TableNode);
  return table && ColumnNode && table->FindColumn(ColumnNode->Name) >= 0;
}

// ReportError raises (the tests catch error 700 from it), so the lookups that follow it only run
// once a match was found.
void TestOwner::ResolveToken(TBRNExprToken* Node, TBRNExprTokenKind Kind) {
  switch (Kind) {
    case tkTableReference: {
      const TestTable* table = TableOf(Node);
      if (!table)
        ReportError(FormatText("table %s does not exist", {Node->Name}), Node->Line, Node->Column);
      Node->ObjectID = table->ObjectID;
      return;
    }
    case tkColumnReference: {
      const TestTable* table = TableOf(Node);
      const int32_t column = table ? table->FindColumn(Node->Name) : -1;
      if (column < 0)
        ReportError(FormatText("column %s does not exist", {Node->Name}), Node->Line, Node->Column);
      const TestColumn& c = table->Columns[size_t(column)];
      Node->Index = column;
      setType(*Node, c.DataType, c.Size, c.Scale, c.Collation);
      return;
    }
    case tkFunction:
    // Procedure names and routine calls are looked up as procedures; only functions get a result
    // type.
    case tkProcedureName:
    case tkRoutineCall: {
      const bool isFunction = Kind == tkFunction;
      const TestRoutine* routine = Catalog.FindRoutine(Node->Name, isFunction);
      if (!routine)
        ReportError(
            FormatText(isFunction ? "function %s does not exist" : "procedure %s does not exist",
                       {Node->Name}),
            Node->Line, Node->Column);
      Node->ObjectID = routine->ObjectID;
      if (isFunction) setType(*Node, routine->ResultType, routine->ResultSize, 0, 0);
      return;
    }
    default:
      return;
  }
}

// Release is only recorded in call order; tests compare this list to check which nodes were
// released and in what order.
void TestOwner::ReleaseToken(TBRNExprToken* Node) {
  ReleasedTokens.push_back(Node);
}

bool TestOwner::IsTextIndexed(const TBRNExprToken* Node) {
  const TestTable* table = TableOf(Node);
  const int32_t column = table && Node ? table->FindColumn(Node->Name) : -1;
  return column >= 0 && table->Columns[size_t(column)].TextIndexed;
}

// These four recorders keep duplicates, in the order the compiler reported them.
void TestOwner::AddTableDependency(TBRNExprToken* Node) {
  TableDependencies.push_back(Node->Name);
}

void TestOwner::AddColumnDependency(TBRNExprToken* Node) {
  ColumnDependencies.push_back(Node->Name);
}

void TestOwner::AddFunctionDependency(TBRNExprToken* Node) {
  FunctionDependencies.push_back(Node->Name);
}

void TestOwner::AddProcedureDependency(TBRNExprToken* Node) {
  ProcedureDependencies.push_back(Node->Name);
}

void TestOwner::TextChanged() {
  ++TextChangedCalls;
  TBRNCompiledExpr::TextChanged();
}

void TestOwner::AfterCompile() {
  ++AfterCompileCalls;
  if (OnAfterCompile) OnAfterCompile(*this);
}

void TestOwner::AfterUncompile() {
  ++AfterUncompileCalls;
}

}  // namespace brn::testing
