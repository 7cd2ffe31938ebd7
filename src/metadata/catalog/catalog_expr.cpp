/*
 * Compiles SQL text owned by metadata objects against a catalog, with variants for statements,
 * trigger bodies, stored routines, scripts and column expressions. Parse and Validate first reset
 * the current catalog to the home catalog. Parse then gets the session's parser through that
 * catalog and lets each subclass choose the grammar entry and flags. During a compile the compiler
 * calls back ResolveToken, ExpandWildcard, AddTableColumns and the others, which pass the work to
 * the catalog. An EBRNException with kSQLTextErrorCode passes through unchanged; any other becomes
 * an error report at the node's line and column. Derived tables that binding creates are recorded
 * and handed back in ClearRoot. Column expressions can also compile without a catalog, through
 * their column list, and record what they depend on in their column.
 */
#include "metadata/catalog/catalog_expr.h"

#include <stdexcept>

#include "foundation/text/collation.h"
#include "foundation/text/exception.h"
#include "foundation/text/sql_text_scanner.h"
#include "foundation/text/string_helpers.h"
#include "metadata/catalog/catalog.h"
#include "metadata/catalog/columns.h"
#include "metadata/catalog/routines.h"
#include "metadata/catalog/schemas.h"
#include "metadata/config/config.h"
#include "sql/builder/sql_builder.h"
#include "sql/parser/expr_parser.h"
#include "sql/tree/expr_operations.h"
#include "sql/tree/expr_token.h"
#include "sql/tree/object_kind.h"
#include "sql/validator/expr_validator.h"

namespace brn {

// ---------------------------------------------------------------------------
// TBRNCatalogExpr

TBRNCatalogExpr::TBRNCatalogExpr(TBRNConfigObject* owner) : Owner(owner) {
  // Owner is dereferenced without a check in TextChanged and in the routine kind names, so a null
  // owner is refused here rather than later.
  if (owner == nullptr) throw std::invalid_argument("TBRNCatalogExpr: no owner");
}

TBRNCatalogExpr::~TBRNCatalogExpr() {
  // The base destructor no longer reaches ReleaseToken of this class.
  ClearRoot();
}

TBRNConfigObject* TBRNCatalogExpr::GetOwnerTable() const {
  return nullptr;
}

void TBRNCatalogExpr::SetCatalog(TBRNCatalog* catalog) {
  // Both are set; ResetCatalog later copies HomeCatalog into CurrentCatalog, so a catalog switched
  // to during one statement lasts only until the next Parse or Validate.
  HomeCatalog = catalog;
  CurrentCatalog = catalog;
}

TBRNParseFlags TBRNCatalogExpr::GetParseFlags() const {
  return kCatalogExprFlags;
}

TBRNExprToken* TBRNCatalogExpr::ParseWith(TBRNExprParser& parser, TBRNParseFlags flags) {
  return parser.ParseExpression(flags);
}

TBRNExprParser* TBRNCatalogExpr::GetParser() const {
  return CurrentCatalog != nullptr ? CurrentCatalog->GetParser() : nullptr;
}

TBRNExprValidator* TBRNCatalogExpr::GetValidator() const {
  return CurrentCatalog != nullptr ? CurrentCatalog->GetValidator() : nullptr;
}

TBRNExprBuilder* TBRNCatalogExpr::GetBuilder() const {
  return nullptr;
}

void TBRNCatalogExpr::BuildText(const TBRNExprToken* Node, bool Plan, std::string& Text,
                                bool ParameterValues, bool Costs) {
  // Cleared first, so the early return without a builder leaves empty text, not the caller's old
  // contents.
  Text.clear();
  TBRNExprBuilder* builder = GetBuilder();
  if (builder == nullptr) return;
  // A null Node means the whole tree.
  if (Node == nullptr) Node = Root;
  // Plan form implies line breaks, so MultiLine follows Plan. Every option is set again on each
  // call because the builder is not this expression's own.
  builder->MultiLine = Plan;
  builder->Plan = Plan;
  builder->Costs = Costs;
  builder->ParameterValues = ParameterValues;
  builder->IndentLevel = 0;
  builder->Clear();
  // The guard clears the builder when the method leaves, including by an exception from
  // BuildStatement or BuildSQL.
  struct ClearBuilder {
    TBRNExprBuilder& Builder;
    ~ClearBuilder() { Builder.Clear(); }
  } clear{*builder};
  if (BuildsStatements()) {
    builder->BuildStatement(Node);
  } else {
    builder->BuildSQL(Node);
  }
  // Copied while the guard is still alive; its destructor runs only after this assignment.
  Text = builder->GetText();
}

std::string TBRNCatalogExpr::GetKindName() const {
  return "expression";
}

TBRNExprToken* TBRNCatalogExpr::Parse() {
  // Binding must start from the home catalog, not one a previous statement switched to, because
  // GetParser is reached through CurrentCatalog.
  ResetCatalog();
  TBRNExprParser* parser = GetParser();
  if (parser == nullptr) throw std::logic_error("no SQL parser for the " + GetKindName());
  parser->BeginParse(*this);
  // The grammar entry and flags are virtual. For example, a TBRNFunctionRoutine calls
  // ParseFunctionRoutine with kFunctionRoutineFlags, plus pcLiteralNames for an old stamp.
  return ParseWith(*parser, GetParseFlags());
}

void TBRNCatalogExpr::GetExpectedType(int32_t& dataType, int32_t& subType) const {
  dataType = 0;
  subType = 0;
}

void TBRNCatalogExpr::Validate() {
  // Frees the parameter nodes handed out by the previous validation; their pointers must not be
  // used after this point.
  paramNodes_.clear();
  ResetCatalog();
  TBRNExprValidator* validator = GetValidator();
  if (validator == nullptr) throw std::logic_error("no SQL validator for the " + GetKindName());
  TBRNExprValidator::TRunScope outerRun(*validator);
  validator->SetExpression(*this);
  // The base answers 0 and 0, which means no expected type. An unbound column expression expects
  // its column's own type.
  GetExpectedType(validator->ExpectedType, validator->ExpectedSubType);
  // What the name resolution remembers of this tree lasts this run only.
  TBRNCatalog* catalog = CurrentCatalog;
  // ForgetColumnTable is called before the run, on failure and after success, so no table
  // remembered by one run carries into the next, even a failed one.
  if (catalog != nullptr) catalog->ForgetColumnTable();
  try {
    validator->ValidateExpression();
  } catch (...) {
    if (catalog != nullptr) catalog->ForgetColumnTable();
    // References bound before the failure are released before the original exception is rethrown.
    validator->ReleaseReferences();
    throw;
  }
  if (catalog != nullptr) catalog->ForgetColumnTable();
}

// Uses the same setup as Validate, but a missing validator is a silent return here rather than a
// std::logic_error.
void TBRNCatalogExpr::ReleaseReferences() {
  ResetCatalog();
  TBRNExprValidator* validator = GetValidator();
  if (validator == nullptr) return;
  TBRNExprValidator::TRunScope outerRun(*validator);
  validator->SetExpression(*this);
  validator->ReleaseReferences();
}

void TBRNCatalogExpr::TextChanged() {
  // The base handles the text change first; then the owner is marked modified so the new text is
  // stored.
  TBRNCompiledExpr::TextChanged();
  Owner->SetModified(true);
}

void TBRNCatalogExpr::GetContextSchemaName(const TBRNExprToken* Node, std::string& Name) {
  TBRNCompiledExpr::GetContextSchemaName(Node, Name);
}

void TBRNCatalogExpr::GetContextTableName(const TBRNExprToken* Node, std::string& Name) {
  TBRNCompiledExpr::GetContextTableName(Node, Name);
}

// A database named in a qualified reference must exist. Catalogs of other
// databases are opened by the session, which has no event for it in the
// configuration yet: only the lookup is made here.
void TBRNCatalogExpr::OpenQualifiedDatabase(TBRNExprToken* Node) {
  // Nothing to check for an unqualified reference, without a catalog, or when the configuration
  // has no database list.
  if (Node == nullptr || Node->GetDatabaseName().empty() || CurrentCatalog == nullptr) return;
  TBRNConfig* config = CurrentCatalog->GetConfiguration();
  if (config == nullptr || !config->Databases) return;
  try {
    // Only the lookup matters here; its result is discarded.
    config->Databases->FindByName(Node->GetDatabaseName(), true);
  } catch (const EBRNException& e) {
    // Errors with kSQLTextErrorCode pass through unchanged. Any other engine error becomes a
    // report at the qualified node.
    if (e.ErrorCode == kSQLTextErrorCode) throw;
    ReportError(e.ErrorMessage, Node->Line, Node->Column);
  }
}

void TBRNCatalogExpr::CloseQualifiedDatabase(TBRNExprToken*) {}

bool TBRNCatalogExpr::TableHasColumn(const TBRNExprToken* TableNode,
                                     const TBRNExprToken* ColumnNode) {
  // User filters the lookup by privilege; without a catalog the answer is false.
  return CurrentCatalog != nullptr && CurrentCatalog->TableHasColumn(TableNode, ColumnNode, User);
}

// The vector owns each node, and the raw pointer stays valid until the next Validate or
// destruction. A reallocation moves only the unique_ptrs, never the nodes, so pointers handed out
// earlier stay good.
TBRNExprToken* TBRNCatalogExpr::keepParamNode(std::string_view name, int32_t index, bool function) {
  // A null result (no such routine or parameter) is passed on without being stored.
  std::unique_ptr<TBRNExprToken> node = NewRoutineParamNode(CurrentCatalog, name, index, function);
  if (node == nullptr) return nullptr;
  paramNodes_.push_back(std::move(node));
  return paramNodes_.back().get();
}

TBRNExprToken* TBRNCatalogExpr::GetFunctionParam(std::string_view FunctionName, int32_t Index) {
  return keepParamNode(FunctionName, Index, true);
}

TBRNExprToken* TBRNCatalogExpr::GetProcedureParam(std::string_view ProcedureName, int32_t Index) {
  return keepParamNode(ProcedureName, Index, false);
}

void TBRNCatalogExpr::ResolveToken(TBRNExprToken* Node, TBRNExprTokenKind Kind) {
  std::string schema;
  std::string table;
  // The context names are looked up for every token, so a subclass override can give a different
  // table per node.
  GetContextSchemaName(Node, schema);
  GetContextTableName(Node, table);
  TBRNConfigObject* ownerTable = GetOwnerTable();
  if (CurrentCatalog == nullptr)
    ReportError("The expression has no catalog", Node->Line, Node->Column);
  // A derived table reference with ObjectID 0 has not been bound yet, so this call may create its
  // table.
  const bool newDerivedTable =
      Kind == tkTableReference && Node->Operation == opDerivedTable && Node->ObjectID == 0;
  // Set for any derived table reference, even one already bound, so that MayReleaseTokens lets the
  // tree hand it back.
  if (Kind == tkTableReference && Node->Operation == opDerivedTable) boundDerivedTable_ = true;
  // Room first: once the binder has made the table, recording it cannot fail.
  if (newDerivedTable) derivedTables_.reserve(derivedTables_.size() + 1);
  try {
    CurrentCatalog->ResolveCatalogToken(Node, Kind, User, ownerTable, schema, table);
    // Only a table the binder actually created is recorded. For example, ObjectID 0 before the
    // call and 17 after gives the entry {catalog, schema ID, 17}.
    if (newDerivedTable && Node->ObjectID != 0) {
      derivedTables_.push_back(
          {CurrentCatalog, CurrentCatalog->SchemaForToken(Node, true)->ID, Node->ObjectID});
    }
  } catch (const EBRNException& e) {
    if (e.ErrorCode == kSQLTextErrorCode) throw;
    ReportError(e.ErrorMessage, Node->Line, Node->Column);
  }
}

void TBRNCatalogExpr::ExpandWildcard(TBRNExprToken* Query, TBRNExprToken* TableReference,
                                     int32_t& Position, TBRNExprToken* Wildcard) {
  // The wildcard's position is kept before the catalog expands the query, and errors are reported
  // there.
  const int32_t line = Wildcard->Line;
  const int32_t column = Wildcard->Column;
  if (CurrentCatalog == nullptr) ReportError("The expression has no catalog", line, column);
  try {
    // BindsColumnsInCatalog tells the catalog whether it may bind each expanded column directly to
    // the column it found.
    CurrentCatalog->ExpandWildcard(Query, Position, TableReference, Wildcard, *this, User,
                                   BindsColumnsInCatalog());
  } catch (const EBRNException& e) {
    if (e.ErrorCode == kSQLTextErrorCode) throw;
    ReportError(e.ErrorMessage, line, column);
  }
}

void TBRNCatalogExpr::AddTableColumns(TBRNExprToken* TableReference, TBRNExprToken* ListNode) {
  if (CurrentCatalog == nullptr)
    ReportError("The expression has no catalog", TableReference->Line, TableReference->Column);
  try {
    CurrentCatalog->AddTableColumns(TableReference, ListNode, *this, User);
  } catch (const EBRNException& e) {
    if (e.ErrorCode == kSQLTextErrorCode) throw;
    ReportError(e.ErrorMessage, TableReference->Line, TableReference->Column);
  }
}

void TBRNCatalogExpr::ReleaseToken(TBRNExprToken* Node) {
  // Without a current catalog nothing is handed back.
  if (CurrentCatalog != nullptr) CurrentCatalog->ReleaseToken(Node, User);
}

void TBRNCatalogExpr::ClearRoot() {
  // The tables go before the tree their definitions read.
  for (const DerivedTable& table : derivedTables_)
    table.Catalog->ReleaseDerivedTable(table.SchemaID, table.TableID);
  derivedTables_.clear();
  TBRNCompiledExpr::ClearRoot();
  // Reset only after the base has freed the tree, so MayReleaseTokens still answers true while the
  // tree is freed.
  boundDerivedTable_ = false;
}

bool TBRNCatalogExpr::IsTextIndexed(const TBRNExprToken* Node) {
  // Without a catalog or a node the answer is false and no lookup is made.
  if (CurrentCatalog == nullptr || Node == nullptr) return false;
  std::string schema;
  std::string table;
  GetContextSchemaName(Node, schema);
  GetContextTableName(Node, table);
  try {
    return CurrentCatalog->IsTextIndexed(Node, User, GetOwnerTable(), schema, table);
  } catch (const EBRNException& e) {
    if (e.ErrorCode == kSQLTextErrorCode) throw;
    ReportError(e.ErrorMessage, Node->Line, Node->Column);
  }
  // Reached only when ReportError returns instead of raising.
  return false;
}

// ---------------------------------------------------------------------------
// TBRNCatalogStatement

std::string TBRNCatalogStatement::GetKindName() const {
  return "statement";
}

TBRNParseFlags TBRNCatalogStatement::GetParseFlags() const {
  return kCatalogStatementFlags;
}

TBRNExprToken* TBRNCatalogStatement::ParseWith(TBRNExprParser& parser, TBRNParseFlags flags) {
  return parser.ParseStatement(flags);
}

const TBRNExprToken* TBRNCatalogStatement::TriggerStatement() const {
  // A trigger statement is CREATE or ALTER with variant okTrigger and at least three arguments.
  // Argument 0 holds the event (its Operation and row list), and argument 2 names the table.
  const TBRNExprToken* root = Root;
  if (root == nullptr || root->Kind != tkStatement ||
      (root->Operation != opCreate && root->Operation != opAlter) || root->Variant != okTrigger ||
      root->ArgumentCount() < 3 || root->Argument(0) == nullptr || root->Argument(2) == nullptr)
    return nullptr;
  return root;
}

void TBRNCatalogStatement::GetContextTableName(const TBRNExprToken* Node, std::string& Name) {
  // Inside a trigger statement every node takes the trigger's table as its context, whatever node
  // is asked about.
  if (const TBRNExprToken* trigger = TriggerStatement()) {
    Name = trigger->Argument(2)->Name;
    return;
  }
  TBRNCatalogExpr::GetContextTableName(Node, Name);
}

namespace {

// Which rows a trigger event has: old (1), new (2).
int32_t triggerRows(TBRNExprOperation event) {
  switch (event) {
    case opAfterInsert:
    case opBeforeInsert:
    case opErrorInsert:
      return 2;
    case opAfterDelete:
    case opBeforeDelete:
    case opErrorDelete:
      return 1;
    case opAfterAll:
    case opAfterLoadUpdate:
    case opAfterUpdate:
    case opBeforeAll:
    case opBeforeLoadUpdate:
    case opBeforeUpdate:
    case opErrorAll:
    case opErrorLoadUpdate:
    case opErrorUpdate:
      return 3;
    default:
      return 0;
  }
}

bool insideQuery(const TBRNExprToken* node) {
  // Starts at the parent, so a query node itself does not count as inside a query.
  for (const TBRNExprToken* p = node->Parent; p != nullptr; p = p->Parent) {
    if (p->Kind == tkQuery) return true;
  }
  return false;
}

}  // namespace

void TBRNCatalogStatement::ResolveRowIdentifier(TBRNExprToken* Node) {
  const TBRNExprToken* trigger = TriggerStatement();
  // Outside trigger statements the base behaviour applies unchanged.
  if (trigger == nullptr) return TBRNCatalogExpr::ResolveRowIdentifier(Node);
  // The qualifiers compare ignoring case, so oldrow matches too.
  const bool oldRow = TextEqualsIgnoreCase(Node->SchemaName, "OldRow");
  const bool newRow = TextEqualsIgnoreCase(Node->SchemaName, "NewRow");
  // Only an unqualified reference inside a query keeps its kind; an OldRow or NewRow reference
  // inside a query is still converted.
  if (!oldRow && !newRow && insideQuery(Node)) return TBRNCatalogExpr::ResolveRowIdentifier(Node);
  // From here on the node is a row-column reference even if no row gets linked below.
  Node->Kind = tkRowColumnReference;
  Node->Operation = opNone;
  const TBRNExprToken* triggerRoot = trigger->Argument(0);
  const int32_t rows = triggerRows(triggerRoot->Operation);
  const TBRNExprToken* rowList =
      triggerRoot->ArgumentCount() > 1 ? triggerRoot->Argument(1) : nullptr;
  const int32_t wanted = oldRow ? 0 : newRow ? 1 : -1;
  // Example: OldRow in an AFTER INSERT trigger gives rows = 2 and wanted = 0. Since 2 & 1 is 0,
  // Link stays unset. NewRow gives 2 & 2, so the row list is searched.
  if (wanted < 0 || (rows & (1 << wanted)) == 0 || rowList == nullptr) return;
  for (TBRNExprToken* row : rowList->Arguments()) {
    // The loop does not stop at a match, so the last row variable of the wanted variant wins.
    if (row != nullptr && row->Kind == tkRowVariable && row->Variant == wanted) Node->Link = row;
  }
}

// ---------------------------------------------------------------------------
// TBRNCatalogRoutine

bool TBRNCatalogRoutine::IsFunction() const {
  return false;
}

// 0 marks the newest format, which never adds pcLiteralNames.
int64_t TBRNCatalogRoutine::GetVersionStamp() const {
  return 0;
}

std::string TBRNCatalogRoutine::GetKindName() const {
  return "routine";
}

TBRNParseFlags TBRNCatalogRoutine::GetParseFlags() const {
  TBRNParseFlags flags = IsFunction() ? kFunctionRoutineFlags : kProcedureRoutineFlags;
  int64_t stamp = GetVersionStamp();
  // Example: a stamp of 20300 is below 20400, so pcLiteralNames is added; a stamp of 20400 or 0 is
  // not.
  if (stamp != 0 && stamp < kRoutineSyntaxVersion) flags |= pcLiteralNames;
  return flags;
}

TBRNExprToken* TBRNCatalogRoutine::ParseWith(TBRNExprParser& parser, TBRNParseFlags flags) {
  return IsFunction() ? parser.ParseFunctionRoutine(flags) : parser.ParseProcedureRoutine(flags);
}

void TBRNCatalogRoutine::ReplaceRoutineName(const std::string& newName) {
  // ReadSQLToken positions are 1-based and advance past each token read: first the keyword, then
  // the old name.
  int32_t position = 1;
  std::string keyword;
  std::string oldName;
  ReadSQLToken(SQL, position, keyword);
  ReadSQLToken(SQL, position, oldName);
  // Only a leading double quote on the old name counts as quoting; the new name is then quoted
  // with QuoteString.
  const bool quoted = !oldName.empty() && oldName.front() == '"';
  std::string text = keyword + " " + (quoted ? QuoteString(newName, '"') : newName) + " ";
  // substr takes position - 1 because of the 1-based position. When reading stopped past the end,
  // nothing is appended.
  if (size_t(position) <= SQL.size()) text += SQL.substr(size_t(position) - 1);
  SetText(text);
}

std::string TBRNScriptRoutine::GetKindName() const {
  return "script";
}

TBRNParseFlags TBRNScriptRoutine::GetParseFlags() const {
  // Adds pcDatabaseOperations to the procedure flags; a script is not a function, so the procedure
  // set is the base.
  return TBRNCatalogRoutine::GetParseFlags() | pcDatabaseOperations;
}

TBRNExprToken* TBRNScriptRoutine::ParseWith(TBRNExprParser& parser, TBRNParseFlags flags) {
  return parser.ParseScriptRoutine(flags);
}

std::string TBRNProcedureRoutine::GetKindName() const {
  // Owner is never null (see the constructor), so its name can always prefix the kind.
  return Owner->GetName() + " procedure";
}

bool TBRNFunctionRoutine::IsFunction() const {
  return true;
}

std::string TBRNFunctionRoutine::GetKindName() const {
  return Owner->GetName() + " function";
}

// ---------------------------------------------------------------------------
// TBRNColumnExpr

TBRNColumnExpr::TBRNColumnExpr(TBRNColumn* column) : TBRNCatalogExpr(column), Column(column) {
  // The column is the owner, and its catalog becomes both home and current. A null catalog leaves
  // the expression unbound.
  SetCatalog(column->Catalog);
}

TBRNColumnExpr::~TBRNColumnExpr() = default;

TBRNConfigObject* TBRNColumnExpr::GetOwnerTable() const {
  return Column->GetTable();
}

TBRNExprParser* TBRNColumnExpr::GetParser() const {
  // A catalog takes precedence. Otherwise the column list's parser is used; with neither, Parse
  // throws std::logic_error.
  if (CurrentCatalog != nullptr) return TBRNCatalogExpr::GetParser();
  TBRNColumns* columns = Column->GetColumns();
  return columns != nullptr ? columns->Parser : nullptr;
}

TBRNExprValidator* TBRNColumnExpr::GetValidator() const {
  if (CurrentCatalog != nullptr) return TBRNCatalogExpr::GetValidator();
  TBRNColumns* columns = Column->GetColumns();
  return columns != nullptr ? columns->Validator : nullptr;
}

TBRNExprBuilder* TBRNColumnExpr::GetBuilder() const {
  // With a catalog the base answers nullptr, so BuildText gives empty text; only an unbound
  // expression writes through its column list's builder.
  if (CurrentCatalog != nullptr) return TBRNCatalogExpr::GetBuilder();
  TBRNColumns* columns = Column->GetColumns();
  return columns != nullptr ? columns->Builder : nullptr;
}

TBRNParseFlags TBRNColumnExpr::GetParseFlags() const {
  return kColumnExprFlags;
}

std::string TBRNColumnExpr::kindWord() const {
  return "column expression";
}

std::string TBRNColumnExpr::GetKindName() const {
  return Column->GetName() + " " + kindWord();
}

bool TBRNColumnExpr::IsUnbound() const {
  // Reads the column's catalog, not CurrentCatalog, so switching catalogs during a statement does
  // not change the answer.
  return Column->Catalog == nullptr;
}

void TBRNColumnExpr::GetExpectedType(int32_t& dataType, int32_t& subType) const {
  if (IsUnbound()) {
    dataType = Column->DataType;
    subType = Column->SubType;
  } else {
    TBRNCatalogExpr::GetExpectedType(dataType, subType);
  }
}

void TBRNColumnExpr::Validate() {
  // Dependencies of an earlier, failed run are not kept.
  AfterUncompile();
  try {
    TBRNCatalogExpr::Validate();
  } catch (...) {
    AfterUncompile();
    throw;
  }
}

void TBRNColumnExpr::GetContextSchemaName(const TBRNExprToken*, std::string& Name) {
  Name.clear();
  if (IsUnbound()) {
    // Unbound expressions name their columns in the "Default" schema context. Bound ones use the
    // owning table's parent name, or empty when there is no table.
    Name = "Default";
  } else if (TBRNConfigObject* table = Column->GetTable()) {
    Name = table->GetParentName();
  }
}

void TBRNColumnExpr::GetContextTableName(const TBRNExprToken*, std::string& Name) {
  Name.clear();
  if (IsUnbound()) return;
  if (TBRNConfigObject* table = Column->GetTable()) Name = table->GetName();
}

void TBRNColumnExpr::ResolveToken(TBRNExprToken* Node, TBRNExprTokenKind Kind) {
  // Unbound, only column references are bound; every other kind of token is left as it is.
  if (!IsUnbound()) return TBRNCatalogExpr::ResolveToken(Node, Kind);
  if (Kind != tkColumnReference) return;
  TBRNColumns* columns = Column->GetColumns();
  if (columns == nullptr)
    ReportError("The column belongs to no column list", Node->Line, Node->Column);
  try {
    // Binding searches the column list by name.
    auto* column = static_cast<TBRNColumn*>(columns->FindByName(Node->Name, true));
    // The source position wins when nonzero. For example, SourcePosition 0 and Index 3 give 3.
    Node->Index = column->SourcePosition != 0 ? column->SourcePosition : column->Index;
    Node->DataType = column->DataType;
    Node->SubType = column->SubType;
    Node->Size = column->Length;
    Node->Scale = column->Scale;
    Node->Collation = column->Collation;
  } catch (const EBRNException& e) {
    // Unlike the catalog path, every error here is reported, including a kSQLTextErrorCode one.
    ReportError(e.ErrorMessage, Node->Line, Node->Column);
  }
}

// ---------------------------------------------------------------------------
// Generated and computed expressions

namespace {

// The column of the same list at a node's number, or nullptr.
TBRNColumn* columnAtNode(TBRNColumn* owner, const TBRNExprToken* node) {
  TBRNColumns* columns = owner->GetColumns();
  // The node's Index must lie in [0, Count). For example, -1 or Count itself gives nullptr.
  if (columns == nullptr || node == nullptr || node->Index < 0 || node->Index >= columns->Count())
    return nullptr;
  return columns->GetItem(node->Index);
}

// The user function a call node was bound to, among the functions of the
// Default schema.
TBRNConfigObject* functionAtNode(TBRNColumn* owner, const TBRNExprToken* node);

void sortUnique(TBRNSelectedConfigObjects* list) {
  if (list == nullptr) return;
  // Lists filled by the Add*Dependency calls arrive in reference order, possibly with repeats.
  // They are sorted by ID before duplicate IDs are removed.
  list->SortByID();
  list->RemoveDuplicateIDs();
}

}  // namespace

TBRNParseFlags TBRNGeneratedColumnExpr::GetParseFlags() const {
  return kGeneratedColumnExprFlags;
}

std::string TBRNGeneratedColumnExpr::kindWord() const {
  return "generated column expression";
}

void TBRNGeneratedColumnExpr::AfterCompile() {
  sortUnique(Column->UsedColumns.get());
  sortUnique(Column->UsedFunctions.get());
}

// Undoes a compile's dependencies: this column is removed from each used column's
// DependentColumns, then the used lists are emptied.
void TBRNGeneratedColumnExpr::AfterUncompile() {
  if (TBRNSelectedColumns* used = Column->UsedColumns.get()) {
    for (int32_t i = 0; i < used->Count(); ++i) {
      TBRNColumn* usedColumn = used->GetItem(i);
      if (TBRNSelectedColumns* dependents = usedColumn->DependentColumns.get()) {
        // Walks backwards so that RemoveObject does not shift entries not yet checked.
        for (int32_t j = dependents->Count() - 1; j >= 0; --j) {
          if (dependents->GetItem(j) == Column) dependents->RemoveObject(j);
        }
      }
    }
    used->Clear();
  }
  if (Column->UsedFunctions) Column->UsedFunctions->Clear();
  // Reset here because AddFunctionDependency sets it on every reported call.
  Column->CallsFunctions = false;
}

void TBRNGeneratedColumnExpr::AddColumnDependency(TBRNExprToken* Node) {
  // References to the rows of other tables are bound to a table reference.
  if (Node == nullptr || Node->Link != nullptr || !Column->UsedColumns) return;
  TBRNColumn* used = columnAtNode(Column, Node);
  // A self-reference or an out-of-range index records nothing.
  if (used != nullptr && used != Column) Column->UsedColumns->AddObject(used);
}

void TBRNGeneratedColumnExpr::AddFunctionDependency(TBRNExprToken* Node) {
  // Set for every reported call, before any check, even when no user function is found.
  Column->CallsFunctions = true;
  if (Node == nullptr || Node->Operation != opUserFunction || !Column->UsedFunctions) return;
  if (TBRNConfigObject* function = functionAtNode(Column, Node))
    Column->UsedFunctions->AddObject(function);
}

TBRNParseFlags TBRNComputedColumnExpr::GetParseFlags() const {
  return kComputedColumnExprFlags;
}

std::string TBRNComputedColumnExpr::kindWord() const {
  return "computed column expression";
}

// ---------------------------------------------------------------------------
// Default expressions

TBRNParseFlags TBRNDefaultColumnExpr::GetParseFlags() const {
  return kDefaultColumnExprFlags;
}

std::string TBRNDefaultColumnExpr::kindWord() const {
  return "column default expression";
}

TBRNExprToken* TBRNDefaultColumnExpr::Parse() {
  // An unbound default is not parsed; the result is nullptr and no tree.
  if (IsUnbound()) return nullptr;
  return TBRNColumnExpr::Parse();
}

void TBRNDefaultColumnExpr::AfterCompile() {
  sortUnique(Column->DefaultUsedColumns.get());
  sortUnique(Column->DefaultUsedFunctions.get());
}

void TBRNDefaultColumnExpr::AfterUncompile() {
  // Only its own lists are emptied; no DependentColumns back-links and no CallsFunctions are
  // touched here.
  if (Column->DefaultUsedColumns) Column->DefaultUsedColumns->Clear();
  if (Column->DefaultUsedFunctions) Column->DefaultUsedFunctions->Clear();
}

void TBRNDefaultColumnExpr::AddColumnDependency(TBRNExprToken* Node) {
  // The same filtering as the generated case, but into the default lists.
  if (Node == nullptr || Node->Link != nullptr || !Column->DefaultUsedColumns) return;
  TBRNColumn* used = columnAtNode(Column, Node);
  if (used != nullptr && used != Column) Column->DefaultUsedColumns->AddObject(used);
}

void TBRNDefaultColumnExpr::AddFunctionDependency(TBRNExprToken* Node) {
  if (Node == nullptr || Node->Operation != opUserFunction || !Column->DefaultUsedFunctions) return;
  if (TBRNConfigObject* function = functionAtNode(Column, Node))
    Column->DefaultUsedFunctions->AddObject(function);
}

namespace {

TBRNConfigObject* functionAtNode(TBRNColumn* owner, const TBRNExprToken* node) {
  TBRNCatalog* catalog = owner->Catalog;
  if (catalog == nullptr || catalog->DefaultSchema == nullptr) return nullptr;
  TBRNConfigObjects* functions = catalog->DefaultSchema->Functions.get();
  // Node's Index selects among the Default schema's functions; out of range gives nullptr.
  if (node->Index < 0 || node->Index >= functions->Count()) return nullptr;
  return functions->GetItem(node->Index);
}

}  // namespace

}  // namespace brn
