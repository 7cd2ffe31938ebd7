#include "execution/queries/query_manager.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include "execution/cursors/indexed_local_cursor.h"
#include "execution/cursors/local_cursor.h"
#include "execution/evaluator/local_expr_evaluator.h"
#include "execution/filters/filter_expr.h"
#include "execution/queries/cursor_value.h"
#include "execution/queries/subquery_cache.h"
#include "execution/queries/view_query_manager.h"
#include "foundation/core/likely_cast.h"
#include "foundation/text/collation.h"
#include "foundation/text/exception.h"
#include "foundation/text/string_helpers.h"
#include "metadata/binding/query_analysis.h"
#include "metadata/catalog/catalog.h"
#include "metadata/catalog/columns.h"
#include "metadata/catalog/indexes.h"
#include "metadata/catalog/schemas.h"
#include "metadata/catalog/tables.h"
#include "sessions/databases/catalog_manager.h"
#include "sessions/databases/local_database_manager.h"
#include "sessions/ddl/ddl_frame.h"
#include "sessions/ddl/schema_object_execution.h"
#include "sessions/ddl/view_manager.h"
#include "sessions/local/local_session_manager.h"
#include "sql/tree/expr_operations.h"
#include "sql/tree/expr_token.h"
#include "sql/tree/expr_tree_algorithms.h"
#include "sql/tree/query_layout.h"
#include "storage/cursors/cursor.h"
#include "storage/cursors/cursor_columns.h"
#include "storage/tables/schema_object_manager.h"
#include "storage/tables/table_environment.h"
#include "storage/tables/table_manager.h"

namespace brn {

namespace {

// The result table's buffers: large, as one build writes many rows at once.
inline constexpr int32_t kResultRowBufferSize = 1048576;
inline constexpr int32_t kResultIndexBufferSize = 2097152;
inline constexpr int32_t kResultBlobBufferSize = 2097152;
// "An error occurred with the %s %s (%s)".
inline constexpr int32_t kQueryErrorCode = 1011;

// Takes out of a result's definition the "__OrderBy" index that orders its
// rows by their row ID alone. Precondition: the build only appends rows (it
// may delete some at the end, but never writes a row after a delete), so the
// rows' physical order is the order of their row IDs and a cursor without an
// index reads them in that order.
void dropRowIDOrder(TBRNBaseTable& table) {
  TBRNIndexes& indexes = *table.Indexes;
  for (int32_t i = 0; i < indexes.Count(); ++i) {
    TBRNIndex* index = indexes.GetItem(i);
    if (!TextEqualsIgnoreCase(index->Name, kOrderByIndexName)) continue;
    if (index->Columns->Count() == 1 && table.Columns->Count() > 0 &&
        index->Columns->GetItem(0)->GetColumn() == table.Columns->GetItem(0))
      std::unique_ptr<TBRNConfigObject> owned(indexes.RemoveObject(i));
    return;
  }
}

TBRNExprToken* argumentOrNil(const TBRNExprToken* node, int32_t position) {
  if (node == nullptr || position >= node->ArgumentCount()) return nullptr;
  return node->Argument(position);
}

// The clause marker of operation op among the optional query arguments.
TBRNExprToken* findClause(const TBRNExprToken* query, TBRNExprOperation op) {
  for (int32_t i = qpFixedCount; i < query->ArgumentCount(); ++i) {
    TBRNExprToken* clause = query->Argument(i);
    if (clause != nullptr && clause->Operation == op) return clause;
  }
  return nullptr;
}

// Whether a query node lies anywhere in node's tree.
bool containsQuery(const TBRNExprToken* node) {
  return !WalkExprTree(
      node,
      [](const TBRNExprToken* n, int32_t) {
        return n->Kind == tkQuery ? TBRNWalkStep::Stop : TBRNWalkStep::Descend;
      },
      [](const TBRNExprToken*) {});
}

bool isSubquery(const TBRNExprToken* query) {
  return query->Operation == opCorrelated || query->Operation == opSubquery;
}

TBRNLocalSessionManager& sessionOf(TBRNLocalExprEvaluator& evaluator) {
  TBRNLocalSessionManager* session = evaluator.GetSession();
  if (session == nullptr) throw std::logic_error("a query runs in a session");
  return *session;
}

// The Read bracket of a sensitive query's source table while its live
// cursor is opened: the source check, the filter build and the first
// positioning read one state of the table, and the reads inside nest in
// this bracket instead of taking the lock each. Nothing for a source
// without files of its own (a view). Used by the query's thread.
class TSensitiveReadBracket {
 public:
  TSensitiveReadBracket() = default;
  TSensitiveReadBracket(const TSensitiveReadBracket&) = delete;
  TSensitiveReadBracket& operator=(const TSensitiveReadBracket&) = delete;
  ~TSensitiveReadBracket() {
    try {
      End();
    } catch (...) {
      // Only while the open failed: that failure is the one reported.
    }
  }

  // Takes the bracket of source once; a failure to lock passes on, holding
  // nothing.
  void Take(TBRNVirtualTableManager* source) {
    if (table_ != nullptr) return;
    auto* table = LikelyCast<TBRNTableManager>(source);
    if (table == nullptr) return;
    table->FileContext().BeginRead();
    table_ = table;
  }
  // Gives the bracket back and reports a failure to release it.
  void End() {
    if (TBRNTableManager* table = std::exchange(table_, nullptr)) table->FileContext().EndRead();
  }

 private:
  TBRNTableManager* table_ = nullptr;
};

}  // namespace

// ---------------------------------------------------------------------------
// Construction and preparation

TBRNQueryManager::TBRNQueryManager(TBRNLocalExprEvaluator& evaluator, TBRNExprToken* node)
    : TBRNExecutionManager(evaluator, node) {
  if (node == nullptr || node->Kind != tkQuery)
    throw std::invalid_argument("a query manager runs a query node");
  ReferencedTables.OnTableReferenced = [this](TBRNVirtualTableManager* table) {
    AddReferencedTable(table);
  };
  fixRebuildPolicy();
}

TBRNQueryManager::~TBRNQueryManager() {
  ReleaseAllCursors();
  dropResult();
  closeDatabase();
}

namespace {

// Whether a node reads a value that may differ at every execution of the
// statement holding it: a "?" parameter, or a routine's parameter, variable,
// array or trigger row (another call or loop pass gives another value).
bool isChangingInput(const TBRNExprToken& node) {
  switch (node.Kind) {
    case tkDynamicParamReference:
    case tkRoutineParamReference:
    case tkVariableReference:
    case tkArrayReference:
    case tkArrayElement:
    case tkRowColumnReference:
      return true;
    default:
      return false;
  }
}

// What the rows of a query read besides its tables.
struct TQueryReads {
  // A "?" parameter, a routine's parameter, variable, array or trigger row
  // (see isChangingInput).
  bool ChangingInput = false;
  // A stored routine, or a function whose value its arguments do not fix
  // (the time, RAND, a cursor's or statement's state): the rows may differ
  // at the next execution with the same input and the same tables.
  bool Unfixed = false;
};

// What the rows of query read: anywhere in the query, in the queries nested
// in it (derived tables, subqueries, also in the select list) or in the
// set-operation members that follow it. Its own RANGE does not count
// (evaluated again at every execution, it extends or cuts the result it
// reads), nor do its INTO targets (assigned from the result) and the
// parameter list.
TQueryReads queryReads(const TBRNExprToken* query) {
  // Every query manager asks once: one stack serves all the clauses.
  std::vector<const TBRNExprToken*> pending;
  pending.reserve(32);
  for (int32_t i = 0; i < query->ArgumentCount(); ++i) {
    const TBRNExprToken* argument = query->Argument(i);
    if (argument == nullptr || i == qpParameters || i == qpInto) continue;
    if (i >= qpFixedCount && argument->Operation == opRange) continue;
    pending.push_back(argument);
  }
  TQueryReads reads;
  while (!pending.empty() && !(reads.ChangingInput && reads.Unfixed)) {
    const TBRNExprToken* node = pending.back();
    pending.pop_back();
    if (isChangingInput(*node)) reads.ChangingInput = true;
    // A running sum differs from row to row, but a build computes it again
    // from the same rows in the same order.
    if (TBRNSubqueryCache::ChangesWithoutInput(*node) &&
        !(node->Kind == tkFunction && node->Operation == opRunSum))
      reads.Unfixed = true;
    if (node->Left() != nullptr) pending.push_back(node->Left());
    if (node->Right() != nullptr) pending.push_back(node->Right());
    for (const TBRNExprToken* argument : node->Arguments())
      if (argument != nullptr) pending.push_back(argument);
  }
  return reads;
}

}  // namespace

void TBRNQueryManager::fixRebuildPolicy() {
  const TQueryReads reads = queryReads(Node);
  readsUnfixed_ = reads.Unfixed;
  if (reads.ChangingInput || reads.Unfixed) {
    applyRebuildPerExecution();
  } else if (TBRNCatalog::HasNoFrom(Node) || Node->Operation == opCorrelated) {
    RebuildAlways = true;
  }
}

void TBRNQueryManager::applyRebuildPerExecution() {
  // A result built for other parameter or variable values, or by a routine
  // or function that may answer otherwise now, is rebuilt. A routine's
  // input parameter in the query is a "?" parameter there, which the walk
  // finds as well: asking UsesInputParameters too walked the clauses twice.
  const bool setMember = TBRNCatalog::IsSetOperationMember(Node);
  const bool derived = Node->Parent != nullptr && Node->Parent->Kind == tkTableReference;
  if (setMember || derived) {
    RebuildOncePerStatement = true;
  } else if (Node->Operation == opCorrelated) {
    RebuildAlways = true;
  } else if (Node->Operation == opSubquery) {
    RebuildOncePerStatement = true;
  } else {
    RebuildPerCursor = true;
    // A view's query answers the refresh of a cursor a statement keeps on
    // the view: the first one of each execution of a statement that reads
    // it (see restartUnfixedReads) builds again.
    if (readsUnfixed_) RebuildOncePerStatement = true;
  }
}

void TBRNQueryManager::Prepare() {
  if (prepared_) return;
  TBRNEvaluationScope scope(Evaluator, *Context);
  if (!TreePrepared) Evaluator.Prepare(Node);
  if (TBRNExprToken* from = FromList(Node)) {
    // A statement's query of one table that can be a live result makes its
    // result cursor when it runs: a cursor made now would be read for
    // nothing but its table's manager, which the value holds instead. A
    // result that is built reads its source through the cursor made now,
    // which has read its first row under the open's Read lock; made at the
    // build instead, it takes that lock and the change counters again.
    int32_t liveIndex = -1;
    const bool holdOnly = TreePrepared && from->ArgumentCount() == 1 &&
                          GetCatalog().CanBeSensitive(Node, liveIndex);
    for (TBRNExprToken* table : from->Arguments()) {
      if (table == nullptr) continue;
      if (holdOnly)
        HoldSource(table);
      else
        OpenSource(table);
    }
    // The first execution asks the same of the same tree: the answer is
    // kept for it, as the hold keeps the table's definition, which the
    // answer reads, from changing until then.
    if (holdOnly) preparedLiveIndex_ = liveIndex;
  }
  if (TBRNQueryManager* following = followingManager()) {
    following->ReferencedTables.OnTableReferenced = ReferencedTables.OnTableReferenced;
    following->Prepare();
  }
  prepared_ = true;
  ReferencedTables.Collect(*this, ownedFollowing_.get());
  // A view read, or the following member of a set operation, may call a
  // routine where this query's own clauses call none.
  if (!readsUnfixed_) {
    TBRNQueryManager* following = followingManager();
    if (ReferencedTables.ReadsUnfixed() ||
        (following != nullptr && following->ReadsUnfixedValues())) {
      readsUnfixed_ = true;
      applyRebuildPerExecution();
    }
  }
  // The parameters get their values now, so that a caller can set them
  // before the first execution.
  BeforeExecute();
}

void TBRNQueryManager::BeforeExecute() {
  TBRNExprToken* parameters = argumentOrNil(Node, qpParameters);
  if (parameters == nullptr) return;
  TBRNEvaluationScope scope(Evaluator, *Context);
  for (TBRNExprToken* parameter : parameters->Arguments())
    if (parameter != nullptr) Evaluator.Evaluate(parameter);
}

TBRNQueryManager* TBRNQueryManager::followingManager() {
  TBRNExprToken* following = argumentOrNil(Node, qpSetOperand);
  if (following == nullptr) return nullptr;
  if (following->Value == nullptr) {
    TBRNEvaluationScope scope(Evaluator, *Context);
    Evaluator.CreateTokenValue(following);
  }
  if (auto* holder = dynamic_cast<TBRNQueryManagerHolder*>(following->GetOwnValue()))
    if (TBRNQueryManager* manager = holder->GetQueryManager()) return manager;
  if (!ownedFollowing_) ownedFollowing_ = std::make_unique<TBRNQueryManager>(Evaluator, following);
  return ownedFollowing_.get();
}

void TBRNQueryManager::restartUnfixedReads() {
  // The statement restarts the queries of its own tree; a view's query lies
  // in the view's tree, which no statement walks, and a view's query is run
  // by the cursors of every statement that reads it.
  std::vector<TBRNExprToken*> pending;
  for (TBRNExprToken* argument : Node->Arguments())
    if (argument != nullptr) pending.push_back(argument);
  while (!pending.empty()) {
    TBRNExprToken* node = pending.back();
    pending.pop_back();
    if (node->Kind == tkQuery) {
      if (auto* holder = dynamic_cast<TBRNQueryManagerHolder*>(node->GetOwnValue()))
        if (TBRNQueryManager* nested = holder->GetQueryManager();
            nested != nullptr && nested != this)
          nested->ExecutionCount = 0;
    } else if (node->Kind == tkTableReference) {
      if (auto* value = dynamic_cast<TBRNCursorValue*>(node->GetOwnValue())) {
        TBRNQueryManager* viewQuery = nullptr;
        if (auto* cursor = dynamic_cast<TBRNLocalCursor*>(value->GetCursor()))
          viewQuery = dynamic_cast<TBRNQueryManager*>(cursor->QueryLink);
        if (viewQuery == nullptr) viewQuery = ViewQueryOf(value->GetTableManager());
        if (viewQuery != nullptr && viewQuery != this && viewQuery->ReadsUnfixedValues())
          viewQuery->ExecutionCount = 0;
      }
    }
    if (node->Left() != nullptr) pending.push_back(node->Left());
    if (node->Right() != nullptr) pending.push_back(node->Right());
    for (TBRNExprToken* argument : node->Arguments())
      if (argument != nullptr) pending.push_back(argument);
  }
}

// ---------------------------------------------------------------------------
// Referenced tables

void TBRNQueryManager::AddReferencedTable(TBRNVirtualTableManager* table) {
  ReferencedTables.Add(table);
}

int64_t TBRNQueryManager::ReferencedChangeCount() {
  return ReferencedTables.ChangeCountSum();
}

bool TBRNQueryManager::SourcesChanged() {
  return ReferencedTables.AnyChanged();
}

bool TBRNQueryManager::SourcesChangedSinceBuild() {
  return ReferencedTables.AnyChanged(false);
}

// ---------------------------------------------------------------------------
// The first and later executions

TBRNResultAction TBRNQueryManager::PrepareResultSet(bool createCursor) {
  if (ResultTable == nullptr) {
    TBRNCatalog& catalog = GetCatalog();
    int32_t index = -1;
    const std::optional<int32_t> preparedLive = std::exchange(preparedLiveIndex_, std::nullopt);
    if (preparedLive) index = *preparedLive;
    Sensitive = RequestSensitive && PredefinedDefinition == nullptr &&
                (preparedLive.has_value() || catalog.CanBeSensitive(Node, index));
    SensitiveIndex = Sensitive ? index : -1;
    SensitiveOrdered = Sensitive && TBRNCatalog::HasOrderBy(Node);
    HasInto = TBRNCatalog::HasInto(Node);
    if (!Sensitive) {
      NoFrom = TBRNCatalog::HasNoFrom(Node);
      if (!NoFrom) {
        AggregatesOnly = TBRNCatalog::SelectsOnlyAggregates(Node);
        if (AggregatesOnly) {
          IndexedAggregate = catalog.CanUseIndexForAggregate(Node);
        } else {
          IsDistinct = TBRNCatalog::NeedsDistinctResult(Node);
          HasGroupBy = TBRNCatalog::HasGroupBy(Node);
          HasOrderBy = TBRNCatalog::HasOrderBy(Node);
        }
      }
      HasFollowingQuery = TBRNCatalog::HasFollowingSetOperation(Node);
      IsSetMember = TBRNCatalog::IsSetOperationMember(Node);
      // A set operation without ALL makes this member's rows distinct too.
      if (!IsDistinct && HasFollowingQuery) IsDistinct = TBRNCatalog::NeedsDistinctResult(Node);
    }
    HasRange = TBRNCatalog::HasRange(Node);
    if (HasRange) Range.Evaluate(findClause(Node, opRange), Evaluator, *Context);
    // The first execution opens the database once more and then the live
    // source's manager (or a predefined result table's), and each would look
    // at the catalog file in a read bracket of its own. One bracket around
    // both looks once: the nested ones find the catalog read already. A
    // source in another database is opened through that database's own
    // brackets. A live source has nothing to look at while no session has
    // written the catalog since this one read it: its open (of the table the
    // statement opened already) then needs no bracket either. The query's
    // own result table is not in the catalog: nothing to look at.
    std::optional<TBRNCatalogReadBracket> catalogRead;
    if (TBRNLocalDatabaseManager* current = Context->CurrentDatabase;
        current != nullptr && current->Opened && current->OpenCount > 0 &&
        (Sensitive ? FromList(Node)->Argument(0)->GetDatabaseName().empty() &&
                         !current->CatalogManager->KnownCurrent()
                   : PredefinedDefinition != nullptr))
      catalogRead.emplace(*current);
    try {
      if (Sensitive) {
        TBRNExprToken* source = FromList(Node)->Argument(0);
        sensitiveSource_ = source;
        TBRNLocalDatabaseManager* contextDatabase = Context->CurrentDatabase;
        if (!source->GetDatabaseName().empty()) {
          Database = dynamic_cast<TBRNLocalDatabaseManager*>(
              sessionOf(Evaluator).OpenDatabase(source->GetDatabaseName(), kBRNLockShared));
          if (Database == nullptr) throw std::logic_error("the session opened no local database");
        } else {
          contextDatabase->OpenDatabase(kBRNLockShared);
          Database = contextDatabase;
        }
        TBRNSchemaObjectManager* manager =
            Database->OpenSchemaObjectManager(source->SchemaName, source->Name, false, false);
        sourceRefreshPending_ = true;
        ResultTable = LikelyCast<TBRNVirtualTableManager, TBRNTableManager>(manager);
        resultKindOf_ = nullptr;
        if (ResultTable == nullptr) {
          manager->Close(false, true);
          throw std::logic_error("the source of a sensitive query is not a table or view");
        }
        resultOpened_ = true;
      } else {
        createResultTable(createCursor);
      }
    } catch (...) {
      closeDatabase();
      throw;
    }
    return TBRNResultAction::Build;
  }

  if (HasRange) Range.Evaluate(findClause(Node, opRange), Evaluator, *Context);
  PlanCached = true;
  if (RebuildAlways || (RebuildOncePerStatement && ExecutionCount == 0) ||
      (createCursor && RebuildPerCursor)) {
    if (Sensitive)
      SourcesChanged();
    else
      emptyResultTable();
    return TBRNResultAction::Build;
  }
  if (Sensitive) return SourcesChanged() ? TBRNResultAction::Build : TBRNResultAction::Reuse;
  if ((createCursor && !Built) || (Built && SourcesChanged())) {
    emptyResultTable();
    return TBRNResultAction::Build;
  }
  if (Range.PastKeptRows()) {
    // Only the first rows were kept: a range reaching past them needs the
    // rows that were left out.
    emptyResultTable();
    return TBRNResultAction::Build;
  }
  if (HasGroupBy || HasOrderBy || IsDistinct || HasFollowingQuery || AggregatesOnly || NoFrom ||
      !Built)
    return TBRNResultAction::Reuse;
  if (Range.PastBuiltEnd()) {
    ExtendRange = true;
    PlanCached = false;
    return TBRNResultAction::Build;
  }
  return TBRNResultAction::Reuse;
}

void TBRNQueryManager::RefreshOpenedSource() {
  if (!std::exchange(sourceRefreshPending_, false) || ResultTable == nullptr) return;
  ResultTable->HasChanged(true);
}

void TBRNQueryManager::createResultTable(bool createCursor) {
  (void)createCursor;  // The cursor opens its own user of the manager.
  TBRNLocalDatabaseManager* database = Context->CurrentDatabase;
  if (database == nullptr) throw std::logic_error("a query runs on a database");
  database->OpenDatabase(kBRNLockShared);
  Database = database;
  if (PredefinedDefinition != nullptr) {
    openPredefinedResult();
    return;
  }
  // The result is the query's own: its definition stays out of the
  // catalog's temporary tables and its manager is opened without a look in
  // the catalog. No statement, session or process can name it, so neither
  // the catalog's Read lock nor a look-up by name is needed to open it, and
  // its drop takes nothing out of the catalog.
  std::unique_ptr<TBRNBaseTable> table(Database->CreateTemporaryTable("Result", false));
  TBRNSchemaObjectManager* manager = nullptr;
  try {
    table->SetMaxRowBufferSize(kResultRowBufferSize);
    table->SetMaxIndexBufferSize(kResultIndexBufferSize);
    table->SetMaxBlobBufferSize(kResultBlobBufferSize);
    // The sources were opened by Prepare: whether one is encrypted is
    // known from their managers.
    bool encrypted = false;
    if (TBRNExprToken* from = FromList(Node))
      for (TBRNExprToken* item : from->Arguments())
        if (auto* value = dynamic_cast<TBRNCursorValue*>(item->GetOwnValue()))
          if (TBRNVirtualTableManager* source = value->GetTableManager())
            encrypted = encrypted || source->GetEncrypted();
    EncryptResult = encrypted;
    if (encrypted) table->SetEncrypted(true);
    Database->GetCatalog()->DefineResultTable(Node, table.get(), false, true, false);
    // Rows read in the order they are written need no index to be read
    // back in it: each would cost an index entry per row and a key walk per
    // read. A cursor without an index returns to a bookmark (a remote
    // client's fetch of its next block does) by the row ID. A view's result
    // keeps it: the readers of a view's result expect its index. A RANGE
    // is laid over an index's sequence; DISTINCT and the set operations
    // read or rewrite rows through their own indexes.
    if (dynamic_cast<TBRNLocalViewQueryManager*>(this) == nullptr && !HasOrderBy && !HasRange &&
        !IsDistinct && !HasFollowingQuery && !IsSetMember)
      dropRowIDOrder(*table);
    Database->AdoptDetachedTable(*table);
    manager = Database->OpenDetachedTable(*table);
  } catch (...) {
    try {
      Database->ReleaseDetachedTable(*table);
    } catch (...) {
      // The definition's or the open's failure is the one reported.
    }
    throw;
  }
  ResultDefinition = table.get();
  ownedResult_ = std::move(table);
  ResultTable = dynamic_cast<TBRNVirtualTableManager*>(manager);
  resultKindOf_ = nullptr;
  resultOpened_ = true;
  if (auto* result = dynamic_cast<TBRNQueryResultTableManager*>(manager))
    result->QueryManager = this;
  Built = false;
}

void TBRNQueryManager::openPredefinedResult() {
  TBRNBaseTable* table = PredefinedDefinition;
  const std::string schema =
      table->GetSchema() != nullptr && table->GetSchema() != Database->GetCatalog()->DefaultSchema
          ? table->GetSchema()->Name
          : std::string();
  TBRNSchemaObjectManager* manager = Database->OpenSchemaObjectManager(schema, table->Name, true);
  ResultDefinition = table;
  ResultTable = dynamic_cast<TBRNVirtualTableManager*>(manager);
  resultKindOf_ = nullptr;
  resultOpened_ = true;
  Built = false;
}

void TBRNQueryManager::emptyResultTable() {
  if (auto* table = dynamic_cast<TBRNTableManager*>(ResultTable)) table->EmptyTable(true);
  Built = false;
  ExtendRange = false;
  Range.TopRowsKept = -1;
}

int32_t TBRNQueryManager::topRowsLimit() const {
  if (!HasOrderBy || !HasRange || Range.End < 0) return -1;
  if (IsDistinct || HasGroupBy || AggregatesOnly || NoFrom || HasFollowingQuery || IsSetMember)
    return -1;
  // A query read by another one (subqueries, derived tables, views, the
  // query of a data change) or filling a given table sees every row.
  if (Node->Parent != nullptr || Node->Operation != opNone || PredefinedDefinition != nullptr ||
      dynamic_cast<const TBRNLocalViewQueryManager*>(this) != nullptr)
    return -1;
  // A cursor of an earlier execution still shows its own range.
  if (!linkedCursors_.empty()) return -1;
  if (findResultIndex(kOrderByIndexName) < 0) return -1;
  return Range.End;
}

bool TBRNQueryManager::resultTableAlive() const {
  // A derived table's view manager is freed with the statement's tree,
  // whatever users it has: a live result on it may outlast it.
  if (ResultTable == nullptr || Database == nullptr) return false;
  for (TBRNSchemaObjectManagers* managers :
       {static_cast<TBRNSchemaObjectManagers*>(Database->TableManagers.get()),
        static_cast<TBRNSchemaObjectManagers*>(Database->ViewManagers.get())}) {
    if (managers == nullptr) continue;
    int32_t handle = 0;
    TBRNSchemaObjectManager* manager = nullptr;
    while (managers->NextManager(handle, manager))
      if (manager == ResultTable) return true;
  }
  return false;
}

void TBRNQueryManager::CloseResultTable() {
  if (ResultTable == nullptr || !resultOpened_) return;
  resultOpened_ = false;
  if (resultTableAlive()) ResultTable->Close(false, true);
}

void TBRNQueryManager::dropResult() noexcept {
  try {
    if (!resultTableAlive()) {
      ResultTable = nullptr;
      resultKindOf_ = nullptr;
      resultOpened_ = false;
    }
    if (auto* result = UnlikelyCast<TBRNQueryResultTableManager, TBRNTableManager>(ResultTable))
      if (result->QueryManager == this) result->QueryManager = nullptr;
    // Found alive just above: closed without looking it up again.
    if (ResultTable != nullptr && resultOpened_) {
      resultOpened_ = false;
      ResultTable->Close(false, true);
    }
    if (!Sensitive && ownedResult_ != nullptr && Database != nullptr) {
      // A working table's files are not deleted by its manager: they go
      // here, once the manager is closed. A manager closed already keeps
      // its members for the session's next result (ReleaseDetachedTable).
      if (auto* table = dynamic_cast<TBRNTableManager*>(ResultTable)) {
        if (table->GetOpen()) table->ForceClose();
        table->DeleteFiles();
      }
    }
  } catch (...) {
    // Freeing a query leaves nothing to report its clean-up with.
  }
  if (ownedResult_ != nullptr) {
    // No manager may outlive the definition it points at.
    try {
      if (Database != nullptr) Database->ReleaseDetachedTable(*ownedResult_);
    } catch (...) {
      // As above.
    }
    ownedResult_.reset();
  }
  ResultTable = nullptr;
  resultKindOf_ = nullptr;
  ResultDefinition = nullptr;
}

void TBRNQueryManager::closeDatabase() noexcept {
  TBRNLocalDatabaseManager* database = std::exchange(Database, nullptr);
  if (database == nullptr) return;
  try {
    TBRNDatabaseManager* manager = database;
    if (database->Session != nullptr && database != Context->CurrentDatabase &&
        database != Context->DefaultDatabase)
      database->Session->CloseDatabase(manager);
    else
      database->CloseDatabase(false);
  } catch (...) {
    // The database logs its own close failure.
  }
}

// ---------------------------------------------------------------------------
// Executing

namespace {

// Epochs of the value lists of filters re-keyed per run, unique in the
// process; 0 is none.
uint64_t nextValueListEpoch() {
  static std::atomic<uint64_t> last{0};
  return last.fetch_add(1, std::memory_order_relaxed) + 1;
}

}  // namespace

bool TBRNQueryManager::ExecuteQuery(bool createCursor, const std::string& cursorName,
                                    bool reportProgress, bool& builtOut, TBRNCursor*& cursor,
                                    bool indexed, bool readOnly) {
  if (!prepared_) Prepare();
  // A new execution of the statement (its handle restarts the count of its
  // nested queries): no value list of the last one is used again.
  if (ExecutionCount == 0) {
    ValueListEpoch = nextValueListEpoch();
    if (readsUnfixed_) restartUnfixedReads();
  }
  TBRNLocalSessionManager& session = sessionOf(Evaluator);
  // A nested query reads the outer query's current rows through its own
  // context: every entry that is not one of its own sources is copied.
  if (TBRNEvaluationContext* outer = Evaluator.GetContext();
      outer != nullptr && outer != Context.get()) {
    if (Context->CurrentRows.size() < outer->CurrentRows.size())
      Context->CurrentRows.resize(outer->CurrentRows.size());
    // Looked up in the FROM list (a few items) rather than marked in a list
    // of flags made at every execution.
    TBRNExprToken* from = FromList(Node);
    auto own = [from](size_t i) {
      if (from == nullptr) return false;
      for (TBRNExprToken* table : from->Arguments())
        if (table != nullptr && table->RowSource >= 0 && size_t(table->RowSource) == i) return true;
      return false;
    };
    for (size_t i = 0; i < outer->CurrentRows.size(); ++i)
      if (!own(i)) Context->CurrentRows[i] = outer->CurrentRows[i];
  }
  if (createCursor) {
    Execute();
    cursor = nullptr;
    ResultCursor = nullptr;
  }
  builtOut = false;
  bool continueFlag = true;
  bool wroteHeader = false;
  bool progressOpen = false;
  TBRNCursor* made = nullptr;
  try {
    if (reportProgress) {
      session.BeginProgress();
      progressOpen = true;
    }
    // Ends before the failure handling below, which may free the cursor.
    TSensitiveReadBracket sourceRead;
    if (Sensitive) sourceRead.Take(ResultTable);
    const TBRNResultAction action = PrepareResultSet(createCursor);
    if (Sensitive) sourceRead.Take(ResultTable);
    RefreshOpenedSource();
    if (action == TBRNResultAction::Build) {
      WritePlan = RequestPlan && (createCursor || IsSetMember);
      if (WritePlan) {
        if (ExtendRange) {
          WriteCachedPlanHeader();
        } else {
          ClearPlan();
          WritePlanHeader(TBRNPlanVerb::Query, IsSetMember);
        }
        wroteHeader = true;
      }
      builtOut = true;
      Building = true;
      struct TBuildingFlag {
        bool& flag;
        ~TBuildingFlag() { flag = false; }
      } building{Building};
      if (Sensitive) {
        if (createCursor) {
          made = reuseSpareCursor(cursorName, readOnly, indexed);
          if (made == nullptr) {
            made = OpenResultCursor(cursorName, readOnly, indexed);
            OpenSensitiveResult(*made, false, true);
          }
        } else if (cursor != nullptr) {
          OpenSensitiveResult(*cursor);
        }
      } else if (PredefinedDefinition == nullptr || FillPredefined) {
        continueFlag = BuildResultSet(reportProgress);
        if (createCursor) made = OpenResultCursor(cursorName, readOnly, indexed);
      }
    } else {
      WritePlan = false;
      if (createCursor) {
        if (Sensitive) made = reuseSpareCursor(cursorName, readOnly, indexed);
        if (made == nullptr) {
          made = OpenResultCursor(cursorName, readOnly, indexed);
          if (Sensitive) OpenSensitiveResult(*made, false, true);
        }
      } else if (Sensitive && cursor != nullptr) {
        // A later run of an uncorrelated subquery (for the next outer row)
        // over unchanged tables finds its rows filtered already.
        if (keepsSensitiveFilters(*cursor))
          cursor->FirstRow();
        else
          OpenSensitiveResult(*cursor);
      }
    }
    ReferencedTables.RecordChangeCounts();
    // The live cursor this execution filtered holds filters built for the
    // sources as recorded now.
    if (Sensitive)
      if (auto* filtered = dynamic_cast<TBRNLocalCursor*>(made != nullptr ? made : cursor))
        filtered->NoteQuerySourcesSeen();
    if (made != nullptr) {
      // Without RANGE every row shows: no sequence range is laid over the
      // cursor (a range of 1 to the end would show the same rows).
      if (HasRange) made->SetSequenceRange(Range.Start, Range.SequenceEnd());
      if (!Sensitive || !ReaderPositions) {
        made->FirstRow();
        RowsAffected = made->GetRowCount();
      }
      CheckScalarResult(*made);
      if (HasInto) {
        AssignIntoTargets(*made);
        ReleaseResultCursor();
        made = nullptr;
      }
    } else if (!createCursor && cursor != nullptr) {
      // The caller's kept cursor shows the range evaluated now (its bounds
      // may read "?" parameters).
      if (HasRange) cursor->SetSequenceRange(Range.Start, Range.SequenceEnd());
      // A correlated scalar subquery keeps its cursor from one outer row to
      // the next: each run's rows are counted, not only the first run's.
      CheckScalarResult(*cursor);
    }
    sourceRead.End();
    cursor = createCursor ? made : cursor;
    ++ExecutionCount;
    if (progressOpen) {
      progressOpen = false;
      session.EndProgress();
      ExecutionTime = session.GetElapsedTime();
    }
    if (createCursor && wroteHeader && WritePlan && !IsSetMember)
      WritePlanFooter(TBRNPlanVerb::Query, !continueFlag);
  } catch (...) {
    if (progressOpen) {
      try {
        session.EndProgress();
        ExecutionTime = session.GetElapsedTime();
      } catch (...) {  // the query's error is the one reported
      }
    }
    if (made != nullptr) ReleaseResultCursor();
    if (createCursor) cursor = nullptr;
    throw;
  }
  return continueFlag;
}

void TBRNQueryManager::CheckScalarResult(TBRNCursor& cursor) {
  if (!isSubquery(Node)) return;
  const TBRNExprToken* parent = Node->Parent;
  if (parent == nullptr || parent->Kind == tkQuery) return;
  switch (parent->Operation) {
    case opDerivedTable:
    case opExists:
    case opIn:
    case opNotIn:
      return;
    default:
      break;
  }
  if (parent->Kind == tkTableReference) return;
  if (cursor.GetRowCount() < 2) return;
  throw EBRNScalarResultError(
      kQueryErrorCode,
      FormatText("An error occurred with the %s %s (%s)",
                 {"query", Node->Text, "A scalar query can only return a single value"}));
}

void TBRNQueryManager::AssignIntoTargets(TBRNCursor& cursor) {
  TBRNExprToken* targets = argumentOrNil(Node, qpInto);
  if (targets == nullptr) return;
  std::unique_ptr<TBRNCursorRow> row = cursor.CreateRow();
  cursor.ReadRow(*row);
  TBRNCursorColumns& columns = cursor.GetCursorColumns();
  TBRNEvaluationScope scope(Evaluator, *Context);
  for (int32_t i = 0; i < targets->ArgumentCount(); ++i) {
    TBRNExprToken* target = targets->Argument(i);
    if (target == nullptr || i >= columns.Count()) continue;
    Evaluator.Evaluate(target);
    TBRNColumn* column = columns.GetColumn(i)->GetTableColumn();
    if (column == nullptr) continue;
    const int32_t position = column->Index;
    if (cursor.GetRowNumber() == 0 || position < 0)
      target->Value->SetNull(true);
    else
      target->Value->Assign(*row->Values.GetItem(position));
  }
}

// ---------------------------------------------------------------------------
// Result cursors

void TBRNQueryManager::linkCursor(TBRNCursor& cursor) {
  if (auto* local = LikelyCast<TBRNLocalCursor, TBRNIndexedLocalCursor>(&cursor))
    linkLocalCursor(*local);
  else
    ResultCursor = &cursor;
}

void TBRNQueryManager::linkLocalCursor(TBRNLocalCursor& cursor) {
  cursor.QueryLink = this;
  linkedCursors_.push_back(&cursor);
  ResultCursor = &cursor;
}

void TBRNQueryManager::findResultKind() {
  if (resultKindOf_ == ResultTable && ResultTable != nullptr) return;
  resultIsView_ = UnlikelyCast<TBRNViewManager, TBRNTableManager>(ResultTable) != nullptr;
  resultIsBaseTable_ = LikelyCast<TBRNTableManager>(ResultTable) != nullptr;
  resultKindOf_ = ResultTable;
}

TBRNQueryManager* TBRNQueryManager::resultViewQuery() {
  findResultKind();
  return resultIsView_ ? ViewQueryOf(ResultTable) : nullptr;
}

bool TBRNQueryManager::resultIsBaseTable() {
  findResultKind();
  return resultIsBaseTable_;
}

TBRNCursor* TBRNQueryManager::OpenResultCursor(const std::string& cursorName, bool readOnly,
                                               bool wantIndexed) {
  if (ResultTable == nullptr || Database == nullptr) return nullptr;
  // The cursor takes over one user of the manager.
  ResultTable->Open(false);
  std::unique_ptr<TBRNCursor> cursor;
  try {
    // An indexed cursor needs an index to move by.
    if (Sensitive) {
      // A table made without any index (not even the internal key) has no
      // order but its rows' own: its cursor reads in physical order.
      const bool hasIndex =
          SensitiveIndex >= 0 && SensitiveIndex < ResultTable->GetIndexes()->Count();
      const bool indexed = (wantIndexed || HasRange || SensitiveOrdered) && hasIndex;
      cursor = ResultTable->CreateCursor(cursorName, readOnly, false, indexed);
      if (indexed && (cursor->GetActiveIndex() < 0 || SensitiveOrdered))
        cursor->SetActiveIndex(SensitiveIndex);
      // A view without the check over one with it (whose query made the
      // cursor) keeps that one's.
      if (auto* local = LikelyCast<TBRNLocalCursor, TBRNIndexedLocalCursor>(cursor.get());
          local != nullptr && Constrained)
        local->SetConstrained(true);
      buildSensitiveColumns(*cursor);
    } else {
      const int32_t index = ResultIndex >= 0 ? ResultIndex : findResultIndex(kOrderByIndexName);
      const bool indexed = (wantIndexed || HasRange) && index >= 0;
      cursor = ResultTable->CreateCursor(cursorName, true, false, indexed);
      if (indexed) cursor->SetActiveIndex(index);
    }
  } catch (...) {
    if (!cursor) {
      try {
        ResultTable->Close(false, true);
      } catch (...) {  // the cursor's error is the one reported
      }
    }
    throw;
  }
  Database->Cursors.AddObject(cursor.get(), false);
  TBRNCursor* result = cursor.release();
  linkCursor(*result);
  return result;
}

bool TBRNQueryManager::freeRegisteredCursor(TBRNCursor* cursor) noexcept {
  if (Database == nullptr || cursor->Handle == 0 ||
      Database->Cursors.FindObject(cursor->Handle) != cursor)
    return false;
  freeCursor(cursor, true);
  return true;
}

void TBRNQueryManager::freeCursor(TBRNCursor* cursor, bool registered) noexcept {
  // A cursor this manager frees is freed for good: its free does not come
  // back here as a cursor to keep.
  const bool freeing = std::exchange(freeingOwn_, true);
  try {
    if (registered) Database->Cursors.RemoveObject(cursor, false);
    delete cursor;
  } catch (...) {
    // A cursor's close logs its own failure.
  }
  freeingOwn_ = freeing;
}

void TBRNQueryManager::ReleaseResultCursor() noexcept {
  TBRNCursor* cursor = std::exchange(ResultCursor, nullptr);
  if (cursor == nullptr) return;
  // The cursor's close takes it out of linkedCursors_.
  freeRegisteredCursor(cursor);
}

void TBRNQueryManager::ReleaseAllCursors() noexcept {
  sensitiveCursors_.FreeSpare();
  ReleaseResultCursor();
  std::vector<TBRNCursor*> cursors = std::move(linkedCursors_);
  linkedCursors_.clear();
  for (TBRNCursor* cursor : cursors) {
    if (auto* local = LikelyCast<TBRNLocalCursor, TBRNIndexedLocalCursor>(cursor))
      local->QueryLink = nullptr;
    freeRegisteredCursor(cursor);
  }
}

bool TBRNQueryManager::keepsSensitiveFilters(TBRNCursor& cursor) {
  if (ExecutionCount == 0 || WritePlan || RebuildAlways || sensitiveSource_ == nullptr)
    return false;
  auto* local = dynamic_cast<TBRNLocalCursor*>(&cursor);
  // Another cursor of this query may have found the change since this
  // one's filters were built.
  if (local == nullptr || !local->HoldsOnlyQueryState(HasRange) ||
      local->GetQuerySourcesSeen() != ReferencedTables.Generation())
    return false;
  TBRNExprToken* conditions = argumentOrNil(sensitiveSource_, trConditions);
  if (conditions == nullptr) return false;
  int32_t count = 0;
  for (TBRNExprToken* condition : conditions->Arguments()) {
    if (condition == nullptr) continue;
    if (containsQuery(condition) || TBRNSubqueryCache::MayChangeWithoutInput(*condition))
      return false;
    ++count;
  }
  return count > 0 && sensitiveCursors_.FilterCount(local) == count;
}

int32_t TBRNQueryManager::sourceConditionCount() const {
  TBRNExprToken* conditions = argumentOrNil(sensitiveSource_, trConditions);
  if (conditions == nullptr) return 0;
  int32_t count = 0;
  for (TBRNExprToken* condition : conditions->Arguments())
    if (condition != nullptr) ++count;
  return count;
}

int32_t TBRNQueryManager::sensitiveOpeningIndex(bool indexed) const {
  if (!indexed) return -1;
  // A cursor is made on the table's primary key (see the table manager's
  // CreateCursor); the query's own index replaces it when the query is
  // ordered by it or the table has no primary key.
  if (!SensitiveOrdered) {
    TBRNIndexes* indexes = ResultTable->GetIndexes();
    for (int32_t i = 0; i < indexes->Count(); ++i)
      if (indexes->GetItem(i)->IndexType == kIndexPrimaryKey) return i;
  }
  return SensitiveIndex;
}

bool TBRNQueryManager::holdsQueryOrder(const TBRNLocalCursor& cursor, bool indexed) const {
  const int32_t active = cursor.GetActiveIndex();
  return active == sensitiveOpeningIndex(indexed) ||
         (indexed && filterOrderIndex_ >= 0 && active == filterOrderIndex_);
}

bool TBRNQueryManager::canKeepReturned(TBRNLocalCursor& cursor) {
  // Only a live cursor on a base table is kept: a view's cursor and a
  // cursor on a result table come and go with what they read. A caller's
  // state (filters, locks, edits, another active index) never stays in it.
  if (!Sensitive || HasInto || sensitiveCursors_.GetSpare() != nullptr || Database == nullptr ||
      ResultTable == nullptr || !resultIsBaseTable() || !cursor.HoldsOnlyQueryState(HasRange))
    return false;
  const bool indexed = LikelyCast<TBRNIndexedLocalCursor>(&cursor) != nullptr;
  return holdsQueryOrder(cursor, indexed);
}

bool TBRNQueryManager::keepReturned(TBRNLocalCursor& cursor) noexcept {
  try {
    std::erase(linkedCursors_, &cursor);
    if (ResultCursor == &cursor) ResultCursor = nullptr;
    sensitiveCursors_.KeepSpare(std::unique_ptr<TBRNLocalCursor>(&cursor));
  } catch (...) {
    // KeepSpare owns the cursor from its call on (a failure there keeps a
    // spare that no execution takes, or frees it): the caller's part ends.
  }
  return true;
}

void TBRNQueryManager::ReturnResultCursor(TBRNCursor* cursor) {
  if (cursor == nullptr) return;
  if (std::find(linkedCursors_.begin(), linkedCursors_.end(), cursor) == linkedCursors_.end())
    throw std::invalid_argument("the cursor is not a result cursor of this query");
  // Only local cursors are linked (linkCursor).
  auto* local = static_cast<TBRNLocalCursor*>(cursor);
  const bool registered = Database != nullptr && cursor->Handle != 0 &&
                          Database->Cursors.FindObject(cursor->Handle) == cursor;
  if (!registered || !canKeepReturned(*local)) {
    // Freed as its caller would; its close unlinks it from this manager.
    if (ResultCursor == cursor) ResultCursor = nullptr;
    freeCursor(cursor, registered);
    return;
  }
  Database->Cursors.RemoveObject(cursor, false);
  keepReturned(*local);
}

bool TBRNQueryManager::TakeBackFreedCursor(TBRNLocalCursor& cursor) noexcept {
  if (freeingOwn_) return false;
  try {
    if (std::find(linkedCursors_.begin(), linkedCursors_.end(), &cursor) == linkedCursors_.end() ||
        !canKeepReturned(cursor))
      return false;
  } catch (...) {  // a cursor that cannot be looked at is not kept
    return false;
  }
  return keepReturned(cursor);
}

TBRNCursor* TBRNQueryManager::reuseSpareCursor(const std::string& cursorName, bool wantReadOnly,
                                               bool wantIndexed) {
  TBRNLocalCursor* cursor = sensitiveCursors_.GetSpare();
  if (cursor == nullptr) return nullptr;
  // What OpenResultCursor would make now: the same kind of cursor with the
  // same name, flags and index, or the spare goes.
  const bool hasIndex = SensitiveIndex >= 0 && SensitiveIndex < ResultTable->GetIndexes()->Count();
  const bool indexed = (wantIndexed || HasRange || SensitiveOrdered) && hasIndex;
  const bool readOnly = wantReadOnly || ResultTable->GetTable()->ReadOnly;
  // The spare held only the query's state when it was kept (canKeepReturned)
  // and nothing but its environment's close has reached it since: being
  // closed is all that may have changed of it. The query's side (its order,
  // its conditions) is compared as it stands now.
  const bool fits = !WritePlan && Sensitive && !cursor->GetClosed() &&
                    sensitiveCursors_.SpareOpenedAs(cursorName, readOnly) &&
                    (LikelyCast<TBRNIndexedLocalCursor>(cursor) != nullptr) == indexed &&
                    holdsQueryOrder(*cursor, indexed) &&
                    sensitiveCursors_.FilterCount(cursor) == sourceConditionCount();
  if (!fits) {
    sensitiveCursors_.FreeSpare();
    return nullptr;
  }
  std::unique_ptr<TBRNLocalCursor> owned = sensitiveCursors_.TakeSpare();
  Database->Cursors.AddObject(owned.get(), false);
  TBRNLocalCursor* result = owned.release();
  linkLocalCursor(*result);
  // Its next reader names what it reads anew.
  result->ReadShownColumns();
  try {
    result->SetConstrained(Constrained);
    // The filters made for it by its first execution are built again for
    // the parameter values of this one; the caller's first move positions.
    if (sensitiveCursors_.RekeyFilters(*result, ValueListEpoch) == 0) result->CheckTableChanged();
  } catch (...) {
    ReleaseResultCursor();
    throw;
  }
  return result;
}

void TBRNQueryManager::CursorClosed(TBRNCursor& cursor) noexcept {
  if (ResultCursor == &cursor) ResultCursor = nullptr;
  sensitiveCursors_.ForgetCursor(&cursor);
  std::erase(linkedCursors_, &cursor);
}

// ---------------------------------------------------------------------------
// Sensitive results

bool TBRNQueryManager::showsTableColumns(const TBRNExprToken& list, TBRNColumns& tableColumns,
                                         TBRNCursorColumns& columns) {
  int32_t shown = 0;
  for (TBRNExprToken* item : list.Arguments()) {
    if (item == nullptr || item->Hidden) continue;
    const TBRNExprToken* expression = argumentOrNil(item, 0);
    if (shown >= columns.Count() || expression == nullptr ||
        expression->Kind != tkColumnReference || expression->Index < 0 ||
        expression->Index >= tableColumns.Count())
      return false;
    const TBRNColumn* column = tableColumns.GetItem(expression->Index);
    const TBRNCursorColumn* existing = columns.GetColumn(shown++);
    const std::string& name = item->GetAlias().empty() ? column->Name : item->GetAlias();
    // What the build below would make of the item, field by field.
    if (column->ID < 0 || existing->TableColumnID != column->ID || existing->ID != column->ID ||
        existing->Name != name || existing->Description != column->Description ||
        existing->ReadOnly != column->ReadOnly)
      return false;
  }
  return shown == columns.Count();
}

void TBRNQueryManager::buildSensitiveColumns(TBRNCursor& cursor) {
  sensitiveComputed_.clear();
  readMasks_.reset();
  TBRNExprToken* list = argumentOrNil(Node, qpSelectList);
  if (list == nullptr) return;
  TBRNColumns& tableColumns = cursor.GetTableColumns();
  TBRNCursorColumns& columns = cursor.GetCursorColumns();
  // The new cursor shows the table's columns in order under their own
  // names: a select list of just those (SELECT *) keeps that list, and only
  // the columns' origins are noted below.
  const bool keep = showsTableColumns(*list, tableColumns, columns);
  if (!keep) columns.Clear();
  // Select expressions other than plain columns become columns of the
  // cursor's own copy of the table columns, numbered below every column of
  // the table, after its columns in the row; LoadQueryRow computes them.
  int32_t number = -1;
  for (int32_t i = 0; i < tableColumns.Count(); ++i)
    number = std::min(number, tableColumns.GetItem(i)->ID - 1);
  // A stored column names where it comes from, so that a client can tell
  // the table and column behind an aliased one; the database is named only
  // when it is not the current one.
  // The qualifier is the same for every column: built once, with the "."
  // that the column's name follows.
  std::string originQualifier;
  if (sensitiveSource_ != nullptr && !sensitiveSource_->Name.empty()) {
    std::string originDatabase;
    std::string defaultSchema = "Default";
    TBRNLocalDatabaseManager* current = Context->CurrentDatabase;
    if (!sensitiveSource_->GetDatabaseName().empty() &&
        (current == nullptr ||
         !TextEqualsIgnoreCase(sensitiveSource_->GetDatabaseName(), current->GetDatabaseName())))
      originDatabase = sensitiveSource_->GetDatabaseName();
    if (Database != nullptr && Database->Catalog != nullptr &&
        Database->Catalog->DefaultSchema != nullptr)
      defaultSchema = Database->Catalog->DefaultSchema->Name;
    BuildQualifiedName(originDatabase, sensitiveSource_->SchemaName, sensitiveSource_->Name,
                       originQualifier, defaultSchema, "");
  }
  for (TBRNExprToken* item : list->Arguments()) {
    if (item == nullptr || item->Hidden) continue;
    TBRNExprToken* expression = argumentOrNil(item, 0);
    TBRNColumn* column = nullptr;
    // A column reference is bound to its value's place in the source row
    // (through a view, the base column or the computed value behind the
    // view column); its name may be another base column's.
    if (expression != nullptr && expression->Kind == tkColumnReference &&
        expression->Index >= 0 && expression->Index < tableColumns.Count())
      column = tableColumns.GetItem(expression->Index);
    if (column != nullptr && !column->Computed && !originQualifier.empty()) {
      cursor.NoteColumnOriginsEdited();
      column->Origin.assign(originQualifier).append(column->Name);
    }
    if (column == nullptr) {
      auto added = std::make_unique<TBRNColumn>(nullptr);
      added->Name = "__Column" + std::to_string(-number);
      added->ID = number--;
      added->SetDataType(item->DataType);
      added->SetSubType(item->SubType);
      if (item->Size != 0) added->SetLength(item->Size);
      added->SetScale(item->Scale);
      added->SetCollation(item->Collation);
      column = added.get();
      tableColumns.AddObject(added.release());
      tableColumns.Validate();
      sensitiveComputed_.emplace_back(expression, column->Index);
    }
    if (keep) continue;
    auto cursorColumn = std::make_unique<TBRNCursorColumn>(nullptr);
    cursorColumn->ID = column->ID;
    cursorColumn->Name = item->GetAlias().empty() ? column->Name : item->GetAlias();
    cursorColumn->Description = column->Description;
    cursorColumn->ReadOnly = column->ReadOnly || column->ID < 0;
    cursorColumn->SetTableColumn(column);
    columns.AddObject(cursorColumn.get());
    cursorColumn.release();
  }
}

void TBRNQueryManager::OpenSensitiveResult(TBRNCursor& result, bool moveFirst, bool ownCursor) {
  // The filters of other cursors are forgotten below: a spare among them
  // could not be re-keyed any more.
  if (TBRNLocalCursor* spare = sensitiveCursors_.GetSpare(); spare != nullptr && spare != &result)
    sensitiveCursors_.FreeSpare();
  auto* local = dynamic_cast<TBRNLocalCursor*>(&result);
  TBRNExprToken* source = sensitiveSource_;
  if (WritePlan && source != nullptr) {
    AddPlanLine(FormatText("%s: %s rows",
                           {TablePlanTitle(source), std::to_string(result.GetTotalRowCount())}));
    WriteSensitiveResultPlan(result.GetActiveIndexName());
  }
  if (local == nullptr || source == nullptr) return;
  TBRNExprToken* conditions = argumentOrNil(source, trConditions);
  if (conditions == nullptr || conditions->ArgumentCount() == 0) return;
  // The cursor this query filtered at its last execution, run again (a
  // subquery's cursor for new outer rows): its filters stay and are built
  // again for the rows their outer references read now, as a spare's are,
  // instead of being dropped and readied and analysed anew. A rebuild
  // leaves the cursor on no row, so only for a caller that moves first.
  if (!WritePlan && moveFirst && !ownCursor &&
      sensitiveCursors_.FilterCount(local) == sourceConditionCount() &&
      local->HoldsOnlyQueryState(HasRange)) {
    sensitiveCursors_.ForgetOtherCursors(local);
    sensitiveCursors_.RekeyFilters(*local, ValueListEpoch);
    local->FirstRow();
    return;
  }
  if (WritePlan) AddSectionTitle("Filtering");
  // The filters of an earlier execution on this same cursor go first; those
  // of another cursor are only forgotten (that cursor may be closed).
  for (TBRNFilterHandle handle : sensitiveCursors_.ForgetFilters(local))
    local->DropQueryFilter(handle);
  std::vector<TBRNQueryFilter*> filters;
  for (TBRNExprToken* condition : conditions->Arguments()) {
    if (condition == nullptr) continue;
    TBRNQueryFilter* filter =
        local->AddQueryFilter(*Context, condition, false, source, false, false, false);
    // Built again at every execution that re-keys the cursor: its set keeps
    // its emptied nodes for the next build.
    filter->KeepEmptiedNodes();
    // The condition stays prepared as it is until the statement goes (the
    // statement frees this manager, and with it the cursor and its filter,
    // before it unprepares its tree): a re-keyed build need not prepare it
    // again. A query inside it has a life of its own (a derived table's is
    // unprepared with its view), so such a condition is prepared at every
    // build as before.
    if (!containsQuery(condition)) filter->KeepProgramsAcrossBuilds();
    sensitiveCursors_.RecordFilter(local, filter->Handle);
    if (WritePlan) WriteFilterPlan(TablePlanTitle(source), *filter);
    local->ActivateQueryFilter(filter->Handle);
    filters.push_back(filter);
  }
  if (ownCursor) takeFilterOrder(*local, filters);
  if (moveFirst) local->FirstRow();
}

void TBRNQueryManager::takeFilterOrder(TBRNLocalCursor& cursor,
                                       const std::vector<TBRNQueryFilter*>& filters) {
  if (SensitiveOrdered || HasRange) return;
  const TBRNExprToken* list = argumentOrNil(Node, qpSelectList);
  if (list != nullptr && list->Operation == opDistinct) return;
  auto* indexed = LikelyCast<TBRNIndexedLocalCursor>(&cursor);
  const int32_t active = indexed != nullptr ? indexed->GetActiveIndex() : -1;
  if (active < 0 || active != sensitiveOpeningIndex(true)) return;
  TBRNQueryFilter* walked = nullptr;
  for (TBRNQueryFilter* filter : filters) {
    if (!filter->Active || filter->KeyBoundsIndex < 0 || filter->KeyBoundsRowCount < 0) continue;
    // A filter that walked the active index already gives its order.
    if (filter->KeyBoundsIndex == active) return;
    if (walked == nullptr || filter->KeyBoundsRowCount < walked->KeyBoundsRowCount)
      walked = filter;
  }
  if (walked == nullptr) return;
  const int32_t index = walked->KeyBoundsIndex;
  if (index >= indexed->GetIndexes().Count() || index >= ResultTable->GetIndexes()->Count() ||
      ResultTable->GetIndexes()->GetItem(index)->IsTextIndex())
    return;
  // The change of index combines the set again for the new order (after a
  // look for changes of the table, which rebuilds the filters when it
  // moved): the filter noted the bounds of its walk in that index, and the
  // set is bounded by them, as the active index's own, without a second
  // walk.
  indexed->SetActiveIndex(index);
  indexed->NoteQueryFilterWalkCurrent();
  filterOrderIndex_ = index;
}

uint64_t TBRNQueryManager::SourcesGeneration(bool refresh) {
  if (refresh && Sensitive && !Building) SourcesChanged();
  return ReferencedTables.Generation();
}

void TBRNQueryManager::LoadQueryRow(TBRNCursorRow& row, const std::vector<bool>& read) {
  const auto wanted = [&read](int32_t position) {
    return size_t(position) >= read.size() || read[size_t(position)];
  };
  const int32_t slot = sensitiveSource_ != nullptr ? sensitiveSource_->RowSource : -1;
  const bool computes = !sensitiveComputed_.empty() && slot >= 0;
  if (computes && !readMasks_) readMasks_ = std::make_unique<TReadMasks>();
  if (computes && readMasks_->ReadsSlot != slot) {
    std::vector<std::vector<int32_t>>& reads = readMasks_->Reads;
    reads.clear();
    for (const auto& entry : sensitiveComputed_) {
      std::vector<int32_t>& positions = reads.emplace_back();
      if (entry.first == nullptr) continue;
      ForEachNode(static_cast<const TBRNExprToken*>(entry.first), [&](const TBRNExprToken* node) {
        if ((node->Kind == tkColumnReference || node->Kind == tkOuterColumnReference) &&
            node->RowSource == slot && node->Index >= 0)
          positions.push_back(node->Index);
      });
    }
    readMasks_->ReadsSlot = slot;
    readMasks_->InnerBuilt = false;
  }
  // The live queries of the views the cursor reads through come first:
  // this query's expressions may read the columns they compute, and those
  // that this query computes for its reader are read too.
  if (Sensitive)
    if (TBRNQueryManager* inner = resultViewQuery())
      if (inner != this && inner->Sensitive) {
        if (!computes) {
          inner->LoadQueryRow(row, read);
        } else {
          // A reader passes the same mask row after row: built once.
          TReadMasks& masks = *readMasks_;
          if (!masks.InnerBuilt || masks.InnerFrom != read) {
            masks.InnerBuilt = false;
            masks.InnerFrom = read;
            masks.Inner = read;
            for (size_t i = 0; i < sensitiveComputed_.size(); ++i) {
              if (!wanted(sensitiveComputed_[i].second)) continue;
              for (int32_t position : masks.Reads[i])
                if (size_t(position) < masks.Inner.size()) masks.Inner[size_t(position)] = true;
            }
            masks.InnerBuilt = true;
          }
          inner->LoadQueryRow(row, masks.Inner);
        }
      }
  if (!computes) return;
  TBRNEvaluationScope scope(Evaluator, *Context);
  if (Context->CurrentRows.size() <= size_t(slot)) Context->CurrentRows.resize(size_t(slot) + 1);
  const TBRNValues* previous = Context->CurrentRows[size_t(slot)];
  Context->CurrentRows[size_t(slot)] = &row.Values;
  for (const auto& [expression, position] : sensitiveComputed_) {
    TBRNValue* target = row.Values.GetItem(position);
    if (row.RowNumber == 0 || expression == nullptr || !wanted(position)) {
      target->SetNull(true);
      continue;
    }
    // A failing expression fails the read, and with it the statement that
    // reads: an error is never a row's NULL.
    try {
      Evaluator.Evaluate(expression);
      target->Assign(*expression->Value);
    } catch (...) {
      Context->CurrentRows[size_t(slot)] = previous;
      throw;
    }
  }
  Context->CurrentRows[size_t(slot)] = previous;
}

// ---------------------------------------------------------------------------
// The result table's manager

TBRNQueryResultTableManager::TBRNQueryResultTableManager(TBRNTableEnvironment& tableEnvironment,
                                                         TBRNBaseTable* table)
    : TBRNTableManager(tableEnvironment, table) {}

void TBRNQueryResultTableManager::TakeDefinition(TBRNBaseTable* table) {
  QueryManager = nullptr;
  ViewQuery = false;
  TBRNTableManager::TakeDefinition(table);
}

int64_t TBRNQueryResultTableManager::GetChangeCount() {
  if (QueryManager == nullptr || QueryManager->Building) return TBRNTableManager::GetChangeCount();
  return QueryManager->ReferencedChangeCount();
}

bool TBRNQueryResultTableManager::HasChanged(bool refresh) {
  if (QueryManager == nullptr || QueryManager->Building || !(refresh || ViewQuery)) return false;
  bool built = false;
  TBRNCursor* cursor = nullptr;
  QueryManager->ExecuteQuery(false, std::string(), false, built, cursor, false, false);
  return built;
}

}  // namespace brn
