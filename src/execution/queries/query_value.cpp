#include "execution/queries/query_value.h"

#include <algorithm>
#include <utility>

#include "execution/evaluator/holding_values.h"
#include "execution/evaluator/local_expr_evaluator.h"
#include "sessions/databases/local_database_manager.h"
#include "sql/tree/expr_token.h"
#include "sql/tree/query_layout.h"
#include "storage/cursors/cursor.h"
#include "storage/cursors/cursor_columns.h"

namespace brn {

// ---- TBRNQueryManagerValue

TBRNQueryManagerValue::TBRNQueryManagerValue(TBRNLocalExprEvaluator& evaluator,
                                             TBRNExprToken* node)
    : Evaluator(evaluator), Node(node) {
  SetDataType(node->DataType);
  SetDataSubType(node->SubType);
  SetScale(node->Scale);
  SetCollation(node->Collation);
  manager_ = std::make_unique<TBRNQueryManager>(evaluator, node);
  manager_->RequestSensitive = true;
}

TBRNQueryManagerValue::~TBRNQueryManagerValue() = default;

TBRNValue& TBRNQueryManagerValue::detachedNull() const {
  if (!null_) {
    null_ = std::make_unique<TBRNContainedValue>();
    TypeValueFromNode(*null_, *Node);
    null_->SetNull(true);
  }
  return *null_;
}

TBRNValue* TBRNQueryManagerValue::GetReferencedValue() const {
  return &detachedNull();
}

void TBRNQueryManagerValue::EnsurePrepared() {
  if (prepared_) return;
  manager_->Prepare();
  prepared_ = true;
}

bool TBRNQueryManagerValue::Execute() {
  EnsurePrepared();
  bool built = false;
  TBRNCursor* cursor = nullptr;
  return manager_->ExecuteQuery(false, Node->Name, false, built, cursor, false, false);
}

// ---- TBRNQueryValue

TBRNQueryValue::TBRNQueryValue(TBRNLocalExprEvaluator& evaluator, TBRNExprToken* node)
    : TBRNQueryManagerValue(evaluator, node) {}

TBRNQueryValue::~TBRNQueryValue() {
  inValues_.reset();
  inColumns_.reset();
  closeCursor();
}

void TBRNQueryValue::closeCursor() noexcept {
  row_.reset();
  try {
    cursor_.reset();
  } catch (...) {  // a destructor reports nothing
  }
}

bool TBRNQueryValue::run() {
  bool built = false;
  bool completed = false;
  if (!cursor_) {
    TBRNCursor* cursor = nullptr;
    completed = manager_->ExecuteQuery(true, Node->Name, false, built, cursor, false, true);
    if (cursor == nullptr) return completed;
    // The value is the cursor's one owner from now on: the database's
    // handle table forgets it.
    if (manager_->Database != nullptr) manager_->Database->Cursors.RemoveObject(cursor, false);
    cursor_.reset(cursor);
    row_ = cursor_->CreateRow();
  } else {
    TBRNCursor* cursor = cursor_.get();
    completed = manager_->ExecuteQuery(false, Node->Name, false, built, cursor, false, true);
  }
  cursor_->FirstRow();
  cursor_->ReadRow(*row_);
  return completed;
}

bool TBRNQueryValue::Execute() {
  EnsurePrepared();
  if (!cacheDecided_) {
    cacheDecided_ = true;
    // An uncorrelated subquery evaluated once per outer row (IN, EXISTS,
    // a scalar compared with each row) gives every row the same result
    // while its tables stay unchanged: kept once, it is not run again.
    if (Node->Operation == opCorrelated || Node->Operation == opSubquery)
      cache_ = TBRNSubqueryCache::ForQuery(*Node);
  }
  current_ = nullptr;
  if (!cache_) return run();
  // A new execution of the statement starts with nothing kept (the
  // statement handle restarts the count of its nested queries).
  if (manager_->ExecutionCount == 0 && !cache_->Empty()) {
    cache_->Clear();
    cursorEntry_ = nullptr;
  }
  if (const TBRNSubqueryCache::TEntry* kept = cache_->Find(Evaluator)) {
    // The tables read are looked at as a run would look at them: a change
    // by another writer or by this statement ends every kept result. The
    // run that follows looks again and must find the change, or it would
    // hand back its last build.
    if (!manager_->SourcesChangedSinceBuild() &&
        cacheGeneration_ == manager_->ReferencedTables.Generation()) {
      current_ = kept;
      return true;
    }
    cache_->Clear();
    cursorEntry_ = nullptr;
    cache_->Find(Evaluator);
  }
  cursorEntry_ = nullptr;
  const bool completed = run();
  if (!completed || !cache_->HasPending() || !cursor_) return completed;
  if (const uint64_t generation = manager_->ReferencedTables.Generation();
      generation != cacheGeneration_) {
    // The run found a change (or recorded one): what was kept for other
    // inputs is of the tables before it. The inputs are read again to be
    // kept with this run's result.
    cache_->Clear();
    cacheGeneration_ = generation;
    if (cache_->Find(Evaluator) != nullptr || !cache_->HasPending()) return completed;
  }
  TBRNSubqueryCache::TEntry& entry = cache_->Keep();
  entry.HasRow = cursor_->GetRowCount() > 0;
  // At least the first item: a list that shows none reads column 0.
  const int32_t count = std::max(GetMemberCount(), 1);
  entry.Members.reserve(size_t(count));
  for (int32_t i = 0; i < count; ++i) {
    const TBRNValue* member = cursorMember(i);
    entry.Members.push_back(member != nullptr ? TBRNSubqueryCache::CopyValue(*member) : nullptr);
  }
  current_ = &entry;
  cursorEntry_ = &entry;
  return completed;
}

bool TBRNQueryValue::HasRow() const {
  if (current_ != nullptr) return current_->HasRow;
  return cursor_ != nullptr && cursor_->GetRowCount() > 0;
}

int32_t TBRNQueryValue::FindInAnswer(const std::vector<const TBRNValue*>& tested) const {
  return current_ != nullptr ? cache_->FindInAnswer(*current_, tested) : -1;
}

void TBRNQueryValue::KeepInAnswer(const std::vector<const TBRNValue*>& tested, bool found) {
  if (current_ != nullptr) cache_->KeepInAnswer(*current_, tested, found);
}

void TBRNQueryValue::LoadCursorRows() {
  if (current_ == nullptr || cursorEntry_ == current_) return;
  run();
  cursorEntry_ = current_;
}

TBRNValue* TBRNQueryValue::GetReferencedValue() const {
  return GetMemberValue(0);
}

int32_t TBRNQueryValue::GetMemberCount() const {
  const TBRNExprToken* list = Node->ArgumentCount() > qpSelectList ? Node->Argument(qpSelectList)
                                                                   : nullptr;
  int32_t count = 0;
  if (list != nullptr)
    for (const TBRNExprToken* item : list->Arguments())
      if (item != nullptr && !item->Hidden) ++count;
  return count;
}

TBRNValue* TBRNQueryValue::GetMemberValue(int32_t i) const {
  if (current_ != nullptr) {
    TBRNValue* kept = i >= 0 && size_t(i) < current_->Members.size() && current_->HasRow
                          ? current_->Members[size_t(i)].get()
                          : nullptr;
    return kept != nullptr ? kept : &detachedNull();
  }
  TBRNValue* member = cursorMember(i);
  return member != nullptr ? member : &detachedNull();
}

TBRNValue* TBRNQueryValue::cursorMember(int32_t i) const {
  if (!cursor_ || !row_ || cursor_->GetRowNumber() == 0) return nullptr;
  const TBRNExprToken* list =
      Node->ArgumentCount() > qpSelectList ? Node->Argument(qpSelectList) : nullptr;
  // The i-th visible select item's column (column 0 for the first when
  // the list shows none).
  int32_t columnIndex = i == 0 ? 0 : -1;
  if (list != nullptr) {
    int32_t visible = 0;
    for (const TBRNExprToken* item : list->Arguments())
      if (item != nullptr && !item->Hidden && visible++ == i) {
        columnIndex = item->Index;
        break;
      }
  }
  TBRNCursorColumns& columns = cursor_->GetCursorColumns();
  if (columnIndex < 0 || columnIndex >= columns.Count()) return nullptr;
  TBRNColumn* column = columns.GetColumn(columnIndex)->GetTableColumn();
  if (column == nullptr || column->Index < 0 || column->Index >= row_->Values.GetCount())
    return nullptr;
  return row_->Values.GetItem(column->Index);
}

void TBRNQueryValue::PrepareInColumns() {
  if (inColumns_ || !cursor_) return;
  auto columns = std::make_unique<TBRNMappedCursorColumns>(cursor_.get());
  auto values = std::make_unique<TBRNValues>();
  TBRNCursorColumns& cursorColumns = cursor_->GetCursorColumns();
  const TBRNExprToken* list = Node->ArgumentCount() > qpSelectList ? Node->Argument(qpSelectList)
                                                                   : nullptr;
  if (list != nullptr) {
    for (const TBRNExprToken* item : list->Arguments()) {
      if (item == nullptr || item->Hidden) continue;
      if (item->Index < 0 || item->Index >= cursorColumns.Count()) continue;
      TBRNCursorColumn* cursorColumn = cursorColumns.GetColumn(item->Index);
      columns->AddObject(cursorColumn);
      auto key = std::make_unique<TBRNContainedValue>();
      TBRNColumn* column = cursorColumn->GetTableColumn();
      if (column != nullptr && column->Index >= 0 && column->Index < row_->Values.GetCount()) {
        const TBRNValue& model = *row_->Values.GetItem(column->Index);
        key->SetDataType(model.GetDataType());
        key->SetDataSubType(model.GetSubType());
        key->SetLength(model.GetLength());
        key->SetScale(model.GetScale());
        key->SetCollation(model.GetCollation());
      }
      values->Add(key.release());
    }
  }
  inColumns_ = std::move(columns);
  inValues_ = std::move(values);
}

}  // namespace brn
