#include "execution/queries/dml_managers.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <typeinfo>
#include <unordered_set>
#include <vector>

#include "execution/cursors/indexed_local_cursor.h"
#include "execution/cursors/local_cursor.h"
#include "execution/evaluator/local_expr_evaluator.h"
#include "execution/evaluator/reference_values.h"
#include "execution/queries/cursor_value.h"
#include "execution/queries/query_manager.h"
#include "execution/queries/query_value.h"
#include "execution/queries/statement_table_transaction.h"
#include "foundation/text/collation.h"
#include "foundation/text/exception.h"
#include "foundation/values/contained_value.h"
#include "foundation/values/param_value.h"
#include "metadata/catalog/columns.h"
#include "metadata/catalog/tables.h"
#include "metadata/catalog/catalog.h"
#include "metadata/catalog/triggers.h"
#include "metadata/catalog/views.h"
#include "sessions/local/local_session_manager.h"
#include "sessions/progress_scope.h"
#include "sql/tree/expr_operations.h"
#include "sql/tree/expr_token.h"
#include "sql/tree/expr_token_kind.h"
#include "sql/tree/expr_tree_algorithms.h"
#include "sql/tree/query_layout.h"
#include "storage/cursors/cursor.h"
#include "storage/cursors/cursor_columns.h"
#include "storage/files/table_file_set.h"
#include "storage/rows/execution_seam.h"
#include "storage/rows/row_values.h"
#include "storage/tables/table_manager.h"
#include "storage/tables/virtual_table_manager.h"

namespace brn {

namespace {

TBRNExprToken* argumentOrNil(const TBRNExprToken* node, int32_t index) {
  return node != nullptr && index < node->ArgumentCount() ? node->Argument(index) : nullptr;
}

// dynamic_cast for an object that is most often exactly of class To (or
// of Also): a one-row statement asks at every execution, and telling the
// exact class costs one comparison where the cast searches the class graph.
template <typename To, typename Also = To, typename From>
To* downcast(From* object) {
  if (object == nullptr) return nullptr;
  const std::type_info& type = typeid(*object);
  if (type == typeid(To)) return static_cast<To*>(object);
  if (type == typeid(Also)) return static_cast<Also*>(object);
  return dynamic_cast<To*>(object);
}

TBRNLocalCursor& localCursorOf(TBRNCursorValue& value) {
  auto* cursor = downcast<TBRNLocalCursor, TBRNIndexedLocalCursor>(value.GetCursor());
  if (cursor == nullptr) throw std::logic_error("the target of a data change has no local cursor");
  return *cursor;
}

int32_t percentOf(int64_t done, int64_t total) {
  if (total <= 0) return 100;
  return int32_t(std::lround(double(done) / double(total) * 100.0));
}

// A copy of a computed row that keeps its changes: the row's bytes, then
// each changed value again, so that it carries its Modified flag (which
// generated columns and published updates read) and, for a BLOB, the new
// data that a copy of the bytes leaves out.
std::unique_ptr<TBRNCursorRow> copyOfChange(TBRNLocalCursor& cursor, const TBRNCursorRow& row) {
  std::unique_ptr<TBRNCursorRow> copy = cursor.CreateRow();
  copy->Assign(row);
  const int32_t n = std::min(copy->Values.GetCount(), row.Values.GetCount());
  for (int32_t i = 0; i < n; ++i) {
    TBRNRowValue* value = row.Values.GetRowValue(i);
    if (value != nullptr && value->IsModified()) copy->Values.GetItem(i)->Assign(*value);
  }
  return copy;
}

// Assigns source to the target column column names (a column reference of
// the prepared tree whose value refers to the target row's column).
void assignColumn(TBRNLocalExprEvaluator& evaluator, TBRNExprToken* column,
                  const TBRNValue& source) {
  evaluator.EvaluateToken(column);
  if (column->Value == nullptr) throw std::logic_error("target column without a value");
  column->Value->Assign(source);
}

// What a "?" of the VALUES passes on: the parameter's own value where its
// reference reads it by the same descriptor (the assignment then reads it
// without going through the reference at each access), else the reference.
const TBRNValue& passedValue(const TBRNValue& value) {
  const auto* reference = downcast<const TBRNDynamicParamReferenceValue>(&value);
  if (reference == nullptr) return value;
  const TBRNValue* held = reference->GetReferencedValue();
  if (held->GetDataType() == value.GetDataType() && held->GetSubType() == value.GetSubType() &&
      held->GetScale() == value.GetScale() && held->GetCollation() == value.GetCollation())
    return *held;
  return value;
}

// Whether the parameter already holds the stored INTEGER exactly, as its
// Assign from stored would leave it: the same type on both sides (on the
// reference and on the value it reaches), neither NULL, the same number.
// The usual give-back of a bulk insert then writes nothing.
bool holdsStoredInteger(TBRNDynamicParamReferenceValue& parameter, const TBRNValue& stored) {
  if (stored.GetDataType() != dtInteger || parameter.GetDataType() != dtInteger) return false;
  const TBRNValue* held = parameter.GetReferencedValue();
  return held->GetDataType() == dtInteger && !stored.GetNull() && !held->GetNull() &&
         stored.GetInt32Data() == held->GetInt32Data();
}

}  // namespace

// ---------------------------------------------------------------------------
// Common frame

TBRNDmlManager::TBRNDmlManager(TBRNLocalExprEvaluator& evaluator, TBRNExprToken* node,
                               TBRNPlanVerb verb)
    : TBRNExecutionManager(evaluator, node), verb_(verb) {
  target_ = argumentOrNil(node, 0);
  TBRNExprToken* from = FromList(target_);
  table_ = argumentOrNil(from, 0);
  if (table_ == nullptr) throw std::invalid_argument("data change statement without target table");
}

void TBRNDmlManager::Prepare() {
  TBRNEvaluationScope scope(Evaluator, *Context);
  Evaluator.Prepare(Node);
  // The target is opened now; it is read from its first row only where the
  // execution starts there too. Positioned here for nothing, it would cost
  // a read of the table under its Read lock at every prepare.
  if (TBRNExprToken* from = FromList(target_))
    for (TBRNExprToken* table : from->Arguments())
      if (table != nullptr) OpenSource(table, table != table_ || positionsTarget());
}

void TBRNDmlManager::BeforeExecute() {
  TBRNExprToken* parameters = argumentOrNil(target_, qpParameters);
  if (parameters == nullptr) return;
  // A parameter evaluates to itself once it has its value (every execution
  // after the first): the context is swapped in only when one has none.
  const auto list = parameters->Arguments();
  if (std::all_of(list.begin(), list.end(), [](const TBRNExprToken* parameter) {
        return parameter == nullptr || TBRNExprEvaluator::EvaluatesToItself(parameter);
      }))
    return;
  TBRNEvaluationScope scope(Evaluator, *Context);
  for (TBRNExprToken* parameter : list)
    if (parameter != nullptr) Evaluator.Evaluate(parameter);
}

bool TBRNDmlManager::readsTarget(TBRNExprToken* root) const {
  // An unqualified name may stand for the qualified one: when in doubt the
  // statement reads its snapshot, which is only slower.
  auto sameName = [](const std::string& a, const std::string& b) {
    return a.empty() || b.empty() || CompareTextIgnoreCase(a, b) == 0;
  };
  bool found = false;
  ForEachNode(root, [&](TBRNExprToken* item) {
    if (found || item == table_ || item->Kind != tkTableReference || item->Name.empty()) return;
    found = CompareTextIgnoreCase(item->Name, table_->Name) == 0 &&
            sameName(item->SchemaName, table_->SchemaName) &&
            sameName(item->GetDatabaseName(), table_->GetDatabaseName());
    // A derived table's query lies in the tree and is walked there.
    if (!found && item->Operation != opDerivedTable) found = viewReadsTarget(item);
  });
  return found;
}

bool TBRNDmlManager::viewReadsTarget(TBRNExprToken* item) const {
  try {
    TBRNCatalog& catalog = GetCatalog();
    const auto objectOf = [&catalog](const TBRNExprToken* node) -> TBRNConfigObject* {
      TBRNCatalog* owner = catalog.CatalogForToken(node);
      TBRNSchema* schema = owner != nullptr ? owner->SchemaForToken(node, false) : nullptr;
      return schema != nullptr ? owner->FindTableOrView(schema, node->Name, nullptr, false, true)
                               : nullptr;
    };
    TBRNView* view = ViewOf(objectOf(item));
    if (view == nullptr) return false;
    const TBRNConfigObject* target = objectOf(table_);
    // The views below it, each compiled as the statement's binding compiles
    // the views it names, until one names the target.
    std::vector<TBRNView*> pending{view};
    std::unordered_set<const TBRNView*> seen{view};
    while (!pending.empty()) {
      TBRNView* next = pending.back();
      pending.pop_back();
      next->Compile();
      const TBRNReferencedVirtualTables& read = *next->ReferencedTables;
      for (int32_t i = 0; i < read.Count(); ++i) {
        TBRNConfigObject* object = read.GetItem(i);
        if (object == target) return true;
        if (TBRNView* inner = ViewOf(object); inner != nullptr && seen.insert(inner).second)
          pending.push_back(inner);
      }
    }
    return false;
  } catch (const EBRNException&) {
    // A view that does not compile fails the statement elsewhere; until
    // then the statement reads its snapshot, which is only slower.
    return true;
  }
}

bool TBRNDmlManager::reportProgress(int64_t done, int64_t total) {
  TBRNLocalSessionManager* session = Evaluator.GetSession();
  return session == nullptr || session->UpdateProgress(percentOf(done, total));
}

void TBRNDmlManager::countRow(TBRNCursorValue& target, int32_t& count) {
  ++count;
  if (flushInterval_ > 0 && count % flushInterval_ == 0) {
    localCursorOf(target).FlushTableTransaction();
    RowsAffected = count;
  }
}

bool TBRNDmlManager::Execute() {
  TBRNExecutionManager::Execute();
  ClearPlan();
  TBRNLocalSessionManager* session = Evaluator.GetSession();
  if (session == nullptr) throw std::logic_error("a data change needs a local session");
  bool completed = true;
  {
    TBRNProgressScope<TBRNLocalSessionManager> progress(*session);
    TBRNEvaluationScope scope(Evaluator, *Context);
    try {
      // The target line below comes with its own section title.
      if (RequestPlan) WritePlanHeader(verb_);
      TBRNCursorValue& target = OpenSource(table_, positionsTarget());
      TBRNLocalCursor& cursor = localCursorOf(target);
      flushInterval_ = cursor.GetTableManager().GetRowCacheCapacity();
      if (RequestPlan)
        WriteTargetTablePlan(table_->Name, cursor.GetRowCount());
      completed = executeRows(target);
    } catch (...) {
      ExecutionTime = session->GetElapsedTime();
      throw;
    }
  }
  ExecutionTime = session->GetElapsedTime();
  if (RequestPlan) WritePlanFooter(verb_, !completed);
  return completed;
}

// ---------------------------------------------------------------------------
// INSERT

TBRNInsertManager::TBRNInsertManager(TBRNLocalExprEvaluator& evaluator, TBRNExprToken* node)
    : TBRNDmlManager(evaluator, node, TBRNPlanVerb::Insert) {
  if (TBRNExprToken* query = argumentOrNil(target_, qpSourceQuery)) {
    Query = std::make_unique<TBRNQueryManager>(evaluator, query);
    // A query that reads the target is built whole before the first row
    // goes in, so that its subqueries see the table as it stood; else it
    // reads its source live, over the rows the source had at the start.
    Query->RequestSensitive = !readsTarget(query);
  }
}

TBRNInsertManager::~TBRNInsertManager() = default;

void TBRNInsertManager::Prepare() {
  TBRNDmlManager::Prepare();
  if (Query != nullptr) Query->Prepare();
}

bool TBRNInsertManager::executeRows(TBRNCursorValue& target) {
  int32_t count = 0;
  bool completed = true;
  TBRNStatementTableTransaction transaction(localCursorOf(target), Evaluator.StatementFrames(),
                                            false, true);
  if (!transaction.Flushes()) flushInterval_ = 0;
  try {
    if (Query != nullptr)
      completed = insertQuery(target, count);
    else
      insertValues(target, count);
  } catch (...) {
    // The rows written before the failing one are rolled back with it.
    RowsAffected = 0;
    throw;
  }
  transaction.Commit();
  RowsAffected = count;
  return completed;
}

namespace {

// The data types whose values a column stores exactly as given when the
// given value is of the column's own type: no size, scale, collation or
// padding can change them on the way in.
bool storesTypeExactly(TBRNDataTypeCode type) {
  return type == dtBoolean || type == dtSmallInt || type == dtInteger || type == dtBigInt ||
         type == dtDate;
}

// Whether the table column keeps a given value as it is: no identity,
// default, generated or computed value can take its place.
bool keepsGivenValue(const TBRNColumn& column) {
  return !column.IsIdentity() && !column.IdentityByDefault && !column.Generated &&
         !column.Computed && !column.HasDefault && storesTypeExactly(column.DataType);
}

}  // namespace

bool TBRNInsertManager::storesAsGiven(TBRNLocalCursor& cursor, TBRNExprToken* columns,
                                      TBRNExprToken* rows) {
  TBRNVirtualTableManager& manager = cursor.GetTableManager();
  // Looked at after the row's store, in the definitions it used. Another
  // session's or process's CREATE TRIGGER or ALTER needs the table that
  // this prepared statement holds open; it comes after the statement let
  // the table go, and the statement is then prepared again.
  TBRNTriggers* triggers = manager.GetTable()->Triggers.get();
  if (triggers != nullptr && triggers->Count() > 0) return false;
  TBRNColumns* tableColumns = manager.GetColumns();
  if (tableColumns == nullptr || tableColumns->Config == nullptr ||
      tableColumns->Config->GetRootModified())
    return false;
  const uint64_t generation = manager.GetEnvironment().GetDefinitionGeneration();
  if (generation == 0) return false;
  if (generation == given_.Generation && tableColumns == given_.Columns) return true;
  given_ = TGivenTypes();
  for (TBRNExprToken* values : rows->Arguments()) {
    if (values == nullptr) continue;
    const int32_t n = std::min(columns->ArgumentCount(), values->ArgumentCount());
    for (int32_t i = 0; i < n; ++i) {
      TBRNExprToken* value = values->Argument(i);
      if (value == nullptr || value->Kind != tkDynamicParamReference) continue;
      TBRNDataTypeCode type = dtNull;
      TBRNExprToken* column = columns->Argument(i);
      Evaluator.Evaluate(column);
      const auto* stored = dynamic_cast<const TBRNRowValue*>(column->Value);
      if (stored != nullptr) {
        const TBRNColumn& copy = stored->GetColumn();
        const TBRNColumn* source =
            copy.Index >= 0 && copy.Index < tableColumns->Count() ? tableColumns->GetItem(copy.Index)
                                                                  : nullptr;
        if (source != nullptr && source->ID == copy.ID && keepsGivenValue(copy) &&
            keepsGivenValue(*source) && copy.DataType == source->DataType &&
            stored->GetDataType() == source->DataType)
          type = source->DataType;
      }
      given_.Types.push_back(type);
    }
  }
  given_.Generation = generation;
  given_.Columns = tableColumns;
  return true;
}

void TBRNInsertManager::insertValues(TBRNCursorValue& target, int32_t& count) {
  TBRNExprToken* columns = argumentOrNil(target_, qpSelectList);
  TBRNExprToken* rows = argumentOrNil(target_, qpValues);
  if (columns == nullptr || rows == nullptr) return;
  TBRNCursor& cursor = *target.GetCursor();
  TBRNCursorRow& row = *target.GetRow();
  const std::span<TBRNExprToken* const> targets = columns->Arguments();
  auto compute = [&](TBRNExprToken* values) {
    row.Clear();
    const std::span<TBRNExprToken* const> given = values->Arguments();
    const size_t n = std::min(targets.size(), given.size());
    for (size_t i = 0; i < n; ++i) {
      TBRNExprToken* value = given[i];
      if (value == nullptr) continue;
      Evaluator.EvaluateToken(value);
      assignColumn(Evaluator, targets[i],
                   value->Kind == tkDynamicParamReference ? passedValue(*value->Value)
                                                          : *value->Value);
    }
  };
  // Rows whose values read the target are all computed before the first
  // goes in, so that none of them sees another.
  std::vector<std::unique_ptr<TBRNCursorRow>> computed;
  const bool snapshot = rows->ArgumentCount() > 1 && readsTarget(rows);
  if (snapshot) {
    for (TBRNExprToken* values : rows->Arguments()) {
      if (values == nullptr) continue;
      compute(values);
      computed.push_back(copyOfChange(localCursorOf(target), row));
    }
  }
  size_t next = 0;
  size_t slot = 0;
  for (TBRNExprToken* values : rows->Arguments()) {
    if (values == nullptr) continue;
    const std::span<TBRNExprToken* const> given = values->Arguments();
    const size_t n = std::min(targets.size(), given.size());
    TBRNCursorRow* inserted = &row;
    if (snapshot) {
      inserted = computed[next++].get();
    } else {
      compute(values);
    }
    if (cursor.InsertRow(*inserted)) countRow(target, count);
    // The output parameters below read the target row.
    if (inserted != &row) row.Assign(*inserted);
    // Output parameters give back what was stored (generated and default
    // values included). Whether the store kept the given values is asked
    // after the row's store, in the definitions it used, and only of a
    // row with a "?" among its values.
    std::optional<bool> asGiven;
    for (size_t i = 0; i < n; ++i) {
      TBRNExprToken* value = given[i];
      if (value == nullptr || value->Kind != tkDynamicParamReference) continue;
      const size_t k = slot++;
      TBRNDynamicParamReferenceValue* parameter = parameterAt(k, value->GetOwnValue());
      if (parameter == nullptr) continue;
      // A value of the column's own exact type went in unchanged.
      if (!asGiven) asGiven = storesAsGiven(localCursorOf(target), columns, rows);
      if (*asGiven && k < given_.Types.size() && given_.Types[k] != dtNull) {
        const TBRNDataTypeCode type = given_.Types[k];
        const TBRNValue* held = parameter->GetReferencedValue();
        if (parameter->GetDataType() == type && held->GetDataType() == type && !held->GetNull())
          continue;
      }
      const int32_t direction = parameter->GetDirection();
      if (direction != pmOutput && direction != pmInputOutput) continue;
      TBRNExprToken* column = targets[i];
      Evaluator.EvaluateToken(column);
      if (!holdsStoredInteger(*parameter, *column->Value)) parameter->Assign(*column->Value);
    }
  }
}

TBRNDynamicParamReferenceValue* TBRNInsertManager::findParameter(size_t k, TBRNValue* value) {
  if (k >= paramSlots_.size()) paramSlots_.resize(k + 1);
  TParamSlot& slot = paramSlots_[k];
  slot.Reference = dynamic_cast<TBRNDynamicParamReferenceValue*>(value);
  slot.Value = value;
  return slot.Reference;
}

bool TBRNInsertManager::insertQuery(TBRNCursorValue& target, int32_t& count) {
  bool built = false;
  TBRNCursor* source = nullptr;
  // Each execution of the statement is a new execution of its query, which
  // this manager alone holds: a result built for the last execution's
  // parameters or variables is not reused.
  Query->ExecutionCount = 0;
  // The rows are read in the result's natural order: no index is needed
  // (and a result over a keyless table has none).
  const bool whole = Query->ExecuteQuery(true, "Query", false, built, source, false, true);
  if (source == nullptr) return false;
  struct TRelease {
    TBRNQueryManager& Query;
    ~TRelease() { Query.ReleaseResultCursor(); }
  } release{*Query};
  // A build that the progress callback stopped inserts nothing; the
  // execution is reported aborted. (A stop of the engine or a client gone
  // fails the statement instead: the progress check raises.)
  if (!whole) return false;
  TBRNExprToken* columns = argumentOrNil(target_, qpSelectList);
  TBRNCursor& cursor = *target.GetCursor();
  TBRNCursorRow& row = *target.GetRow();
  // A sensitive result may be the target table itself: its rows stay those
  // it had when the loop began, so that inserted rows are not read again.
  struct TFixRows {
    TBRNLocalCursor* Cursor;
    explicit TFixRows(TBRNCursor* result) : Cursor(dynamic_cast<TBRNLocalCursor*>(result)) {
      if (Cursor != nullptr) Cursor->SetFixedRowSet(true);
    }
    ~TFixRows() {
      if (Cursor != nullptr) Cursor->SetFixedRowSet(false);
    }
    TFixRows(const TFixRows&) = delete;
    TFixRows& operator=(const TFixRows&) = delete;
  } fixRows(source);
  TBRNCursorRow sourceRow(*source);
  const int64_t total = source->GetRowCount();
  const int32_t n = columns != nullptr ? columns->ArgumentCount() : 0;
  // Where each cursor column of the result sits in its rows.
  TBRNCursorColumns& sourceColumns = source->GetCursorColumns();
  std::vector<int32_t> positions;
  for (int32_t i = 0; i < n && i < sourceColumns.Count(); ++i)
    positions.push_back(sourceColumns.GetColumn(i)->GetTableColumn()->Index);
  bool go = true;
  source->FirstRow();
  while (go && !source->GetEof()) {
    source->ReadRow(sourceRow);
    if (sourceRow.RowStatus != 1) {
      row.Clear();
      for (size_t i = 0; i < positions.size(); ++i)
        assignColumn(Evaluator, columns->Argument(int32_t(i)),
                     *sourceRow.Values.GetItem(positions[i]));
      if (cursor.InsertRow(row)) countRow(target, count);
    }
    source->NextRow();
    go = reportProgress(count, total);
  }
  return go;
}

// ---------------------------------------------------------------------------
// UPDATE and DELETE

void TBRNFilteredDmlManager::prepareFilters() {
  DropSourceFilters();
  TBRNExprToken* where = argumentOrNil(target_, qpWhere);
  TBRNExprToken* from = FromList(target_);
  bool titled = false;
  auto title = [&] {
    if (RequestPlan && !titled) AddSectionTitle("Filtering");
    titled = true;
  };
  if (from != nullptr)
    for (TBRNExprToken* table : from->Arguments()) {
      TBRNExprToken* conditions = argumentOrNil(table, trConditions);
      if (table == nullptr || conditions == nullptr) continue;
      for (TBRNExprToken* condition : conditions->Arguments()) {
        if (condition == nullptr) continue;
        title();
        TBRNQueryFilter& filter = AddSourceFilter(condition, table, condition, false);
        if (RequestPlan)
          WriteFilterPlan(table->Name, filter);
      }
    }
  if (where != nullptr)
    for (TBRNExprToken* condition : where->Arguments()) {
      if (condition == nullptr) continue;
      title();
      if (RequestPlan) WriteResidualConditionPlan(condition);
    }
  if (from != nullptr)
    for (TBRNExprToken* table : from->Arguments()) {
      TBRNExprToken* conditions = argumentOrNil(table, trConditions);
      if (table == nullptr || conditions == nullptr) continue;
      for (TBRNExprToken* condition : conditions->Arguments())
        if (condition != nullptr) ActivateSourceFilter(condition);
    }
}

bool TBRNFilteredDmlManager::residualConditionsHold() {
  TBRNExprToken* where = argumentOrNil(target_, qpWhere);
  if (where == nullptr) return true;
  for (TBRNExprToken* condition : where->Arguments()) {
    if (condition == nullptr) continue;
    Evaluator.Evaluate(condition);
    if (condition->Value == nullptr || condition->Value->GetNull() ||
        !condition->Value->GetAsBoolean())
      return false;
  }
  return true;
}

bool TBRNFilteredDmlManager::changeRow(TBRNCursorValue& target, TBRNCursorRow& row) {
  try {
    computeRow(target, row);
    return writeRow(target, row);
  } catch (...) {
    cancelRowQuietly(target, row);
    throw;
  }
}

void TBRNFilteredDmlManager::cancelRowQuietly(TBRNCursorValue& target,
                                              TBRNCursorRow& row) noexcept {
  try {
    cancelRow(target, row);
  } catch (...) {
    // The row's own error is the one reported.
  }
}

bool TBRNFilteredDmlManager::executeFromSnapshot(TBRNCursorValue& target) {
  TBRNLocalCursor& cursor = localCursorOf(target);
  int32_t count = 0;
  bool go = true;
  TBRNStatementTableTransaction transaction(cursor, Evaluator.StatementFrames(), true);
  if (!transaction.Flushes()) flushInterval_ = 0;
  // Every change is computed before the first is written, so that the
  // subqueries read the table as it stood at the start.
  std::vector<std::unique_ptr<TBRNCursorRow>> changes;
  auto cancelFrom = [&](size_t first) {
    for (size_t i = first; i < changes.size(); ++i) cancelRowQuietly(target, *changes[i]);
  };
  try {
    if (FirstJoinedRow(table_, true, go)) {
      const int64_t total = cursor.GetRowCount();
      while (go) {
        if (residualConditionsHold()) {
          TBRNCursorRow& row = *target.GetRow();
          try {
            computeRow(target, row);
          } catch (...) {
            cancelRowQuietly(target, row);
            throw;
          }
          changes.push_back(copyOfChange(cursor, row));
        }
        if (!NextJoinedRow(table_, true, go)) break;
        go = go && reportProgress(int64_t(changes.size()), total);
      }
    }
  } catch (...) {
    cancelFrom(0);
    throw;
  }
  for (size_t i = 0; i < changes.size(); ++i) {
    try {
      if (writeRow(target, *changes[i])) countRow(target, count);
    } catch (...) {
      cancelFrom(i);
      throw;
    }
    changes[i].reset();
  }
  transaction.Commit();
  RowsAffected = count;
  return go;
}

bool TBRNFilteredDmlManager::executeRows(TBRNCursorValue& target) {
  prepareFilters();
  if (readsTarget(target_)) return executeFromSnapshot(target);
  TBRNLocalCursor& cursor = localCursorOf(target);
  int32_t count = 0;
  bool go = true;
  TBRNStatementTableTransaction transaction(cursor, Evaluator.StatementFrames(), true);
  if (!transaction.Flushes()) flushInterval_ = 0;
  // A row that leaves the cursor moves the cursor on to its neighbour, so a
  // row to delete is remembered and deleted once the walk has left it.
  std::unique_ptr<TBRNCursorRow> pending;
  bool hasPending = false;
  auto flushPending = [&] {
    if (!hasPending) return;
    hasPending = false;
    if (changeRow(target, *pending)) countRow(target, count);
  };
  if (FirstJoinedRow(table_, true, go)) {
    const int64_t total = cursor.GetRowCount();
    while (go) {
      if (residualConditionsHold()) {
        if (deferChange()) {
          if (pending == nullptr) pending = cursor.CreateRow();
          pending->Assign(*target.GetRow());
          hasPending = true;
        } else if (changeRow(target, *target.GetRow())) {
          countRow(target, count);
        }
      }
      const bool more = NextJoinedRow(table_, true, go);
      flushPending();
      if (!more) break;
      go = go && reportProgress(count, total);
    }
  }
  flushPending();
  transaction.Commit();
  RowsAffected = count;
  return go;
}

TBRNUpdateManager::TBRNUpdateManager(TBRNLocalExprEvaluator& evaluator, TBRNExprToken* node)
    : TBRNFilteredDmlManager(evaluator, node, TBRNPlanVerb::Update) {}

void TBRNUpdateManager::computeRow(TBRNCursorValue& target, TBRNCursorRow& row) {
  TBRNCursor& cursor = *target.GetCursor();
  TBRNLocalSessionManager* session = Evaluator.GetSession();
  // The lock comes before the new values are computed, so that they are
  // computed from the row as it is stored.
  if (session != nullptr && session->RecordLockProtocol == kBRNLockPessimistic)
    cursor.GetCurrentRow(row, true);
  TBRNExprToken* columns = argumentOrNil(target_, qpSelectList);
  TBRNExprToken* values = argumentOrNil(target_, qpValues);
  const int32_t n = columns != nullptr && values != nullptr
                        ? std::min(columns->ArgumentCount(), values->ArgumentCount())
                        : 0;
  // A lone column assignment has no other to read its new value.
  if (n == 1 && columns->Argument(0) != nullptr && columns->Argument(0)->Kind != tkRowValue &&
      values->Argument(0) != nullptr) {
    Evaluator.Evaluate(values->Argument(0));
    assignColumn(Evaluator, columns->Argument(0), *values->Argument(0)->Value);
    return;
  }
  // First every value, read from the unchanged row; then every column.
  size_t held = 0;
  for (int32_t i = 0; i < n; ++i) {
    TBRNExprToken* column = columns->Argument(i);
    TBRNExprToken* value = values->Argument(i);
    if (column == nullptr || value == nullptr) continue;
    Evaluator.Evaluate(value);
    if (column->Kind == tkRowValue && value->Kind == tkQuery) {
      // (a, b) = (SELECT x, y ...): from the subquery's row, NULLs when
      // it has none.
      auto* query = dynamic_cast<TBRNQueryValue*>(value->GetOwnValue());
      if (query == nullptr) continue;
      for (int32_t j = 0; j < column->ArgumentCount(); ++j)
        hold(held++, column->Argument(j), *query->GetMemberValue(j));
    } else if (column->Kind == tkRowValue) {
      // (a, b) = (x, y): member by member.
      for (int32_t j = 0; j < column->ArgumentCount(); ++j) {
        TBRNExprToken* member = argumentOrNil(value, j);
        if (member == nullptr || member->Value == nullptr) continue;
        hold(held++, column->Argument(j), *member->Value);
      }
    } else {
      hold(held++, column, *value->Value);
    }
  }
  for (size_t i = 0; i < held; ++i)
    assignColumn(Evaluator, pending_[i].Column, *pending_[i].Value);
}

TBRNContainedValue& TBRNUpdateManager::hold(size_t slot, TBRNExprToken* column,
                                            const TBRNValue& value) {
  if (slot == pending_.size())
    pending_.push_back({nullptr, std::make_unique<TBRNContainedValue>()});
  PendingAssignment& entry = pending_[slot];
  entry.Column = column;
  TBRNContainedValue& copy = *entry.Value;
  copy.SetDataType(value.GetDataType());
  copy.SetDataSubType(value.GetSubType());
  copy.SetLength(value.GetLength());
  copy.SetScale(value.GetScale());
  copy.SetCollation(value.GetCollation());
  copy.Assign(value);
  return copy;
}

bool TBRNUpdateManager::writeRow(TBRNCursorValue& target, TBRNCursorRow& row) {
  return target.GetCursor()->UpdateRow(row);
}

void TBRNUpdateManager::cancelRow(TBRNCursorValue& target, TBRNCursorRow& row) {
  TBRNLocalSessionManager* session = Evaluator.GetSession();
  if (session != nullptr && session->RecordLockProtocol == kBRNLockPessimistic)
    target.GetCursor()->CancelRow(row);
}

TBRNDeleteManager::TBRNDeleteManager(TBRNLocalExprEvaluator& evaluator, TBRNExprToken* node)
    : TBRNFilteredDmlManager(evaluator, node, TBRNPlanVerb::Delete) {}

bool TBRNDeleteManager::writeRow(TBRNCursorValue& target, TBRNCursorRow& row) {
  return target.GetCursor()->DeleteRow(row);
}

std::unique_ptr<TBRNDmlManager> CreateDmlManager(TBRNLocalExprEvaluator& evaluator,
                                                 TBRNExprToken* node) {
  if (node == nullptr || node->Kind != tkStatement) return nullptr;
  switch (node->Operation) {
    case opInsert:
      return std::make_unique<TBRNInsertManager>(evaluator, node);
    case opUpdate:
      return std::make_unique<TBRNUpdateManager>(evaluator, node);
    case opDelete:
      return std::make_unique<TBRNDeleteManager>(evaluator, node);
    default:
      return nullptr;
  }
}

}  // namespace brn
