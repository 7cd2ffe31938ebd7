// The filter set of the local cursor: the filter levels combined into one
// bitmap of the visible rows, the user filters, the query filters and the
// cursor's side of the filters (TBRNFilterCursor).

#include <algorithm>
#include <chrono>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

#include "execution/cursors/cursor_read_scope.h"
#include "execution/cursors/local_cursor.h"
#include "execution/evaluator/evaluator_context.h"
#include "execution/evaluator/local_expr_evaluator.h"
#include "execution/filters/filter_expr.h"
#include "foundation/core/likely_cast.h"
#include "sessions/databases/local_database_manager.h"
#include "sessions/ddl/view_manager.h"
#include "storage/tables/table_environment.h"
#include "storage/tables/table_manager.h"

namespace brn {

// ---------------------------------------------------------------------------
// The filter set

void TBRNLocalCursor::ownFilterSet() {
  if (filterSetView_ == filterSet_.get()) return;
  const TBRNSparseBitmap& rows = *filterSetView_;
  filterSetView_ = filterSet_.get();
  filterSet_->ClearAll();
  filterSet_->Size = rows.Size;
  for (int32_t n = 0; rows.FindNextSet(n);) filterSet_->SetBit(n);
}

void TBRNLocalCursor::sizeFilterSet() {
  ownFilterSet();
  filterSet_->Size = tableManager_.GetPhysicalRowCount();
  ++filterSetGeneration_;
}

void TBRNLocalCursor::updateFilteredFlag() {
  // The levels below the top still narrow the rows when the top's last
  // filter goes (a view read by a join keeps its own conditions there).
  filtered_ = levels_.AnyActive();
}

void TBRNLocalCursor::SetFixedRowSet(bool value) {
  if (value && computingPending_ && deferComputing_ == 0)
    runOperation(kOpActivateFilter, [&] { buildPendingComputing(); });
  ownFilterSet();
  if (value && !filtered_) {
    // The rows live at this moment: a block deleted now and reused later by
    // another session's insert must not come into view. One Read bracket
    // spans the walk, so that no other writer's flush lands inside it.
    TBRNCursorReadScope scope(*this);
    sizeFilterSet();
    filterSet_->ClearAll();
    for (int32_t n = 1; n <= filterSet_->Size; ++n) {
      TBRNRowsetRow* row = tableManager_.GetRow(n, true);
      bool live = row->Status != kRowDeleted;
      tableManager_.ReleaseRow(row);
      if (live) filterSet_->SetBit(n);
    }
    scope.End();
    filteredRowCount_ = filterSet_->CountSet();
  }
  fixedRowSet_ = value;
  ++filterSetGeneration_;
}

int32_t TBRNLocalCursor::BuildFilterSet() {
  ownFilterSet();
  ++filterSetGeneration_;
  levels_.DeactivateRanges();
  computingPending_ = false;
  if (!GetFiltered()) return filteredRowCount_;
  // A fixed set without filters keeps the rows it was frozen with.
  if (!filtered_) return filteredRowCount_;
  filteredRowCount_ = filterSet_->Size;
  const bool buildComputing = deferComputing_ == 0;
  int32_t counted = -1;
  try {
    counted = levels_.Combine(*filterSet_, GetActiveIndex() >= 0, buildComputing);
  } catch (...) {
    // A filter computing values failed for a row (or the combination
    // stopped otherwise): the set holds whatever the combination had
    // reached, so it stays pending and the next operation that reads rows
    // combines it again, failing again while such a row is kept. A cursor
    // kept from one execution to the next would otherwise show the rows of
    // a half-combined set.
    computingPending_ = levels_.AnyActiveComputing();
    throw;
  }
  computingPending_ = !buildComputing && levels_.ComputingStale();
  filteredRowCount_ = counted >= 0 ? counted : filterSet_->CountSet();
  return filteredRowCount_;
}

void TBRNLocalCursor::buildPendingComputing() {
  // Also when the build fails: the next operation tries again.
  sizeFilterSet();
  BuildFilterSet();
  RestorePosition();
}

void TBRNLocalCursor::RebuildFilterSet() {
  if (!GetFiltered()) return;
  sizeFilterSet();
  levels_.BuildAll(filterSet_->Size);
  BuildFilterSet();
}

// ---------------------------------------------------------------------------
// User filters

TBRNFilterHandle TBRNLocalCursor::CreateFilter(const std::string& text, bool caseInsensitive,
                                               bool noPartialCompare, bool estimateCosts) {
  TBRNFilterHandle handle = runOperation(kOpCreateFilter, [&] {
    auto filter = std::make_unique<TBRNExprFilter>(*this, GetFilterSourceContext());
    filter->SetCondition(text);
    filter->Expr->Estimates = estimateCosts;
    filter->Expr->PrepareFilter(caseInsensitive, noPartialCompare);
    filter->Prepare(topLevel().LevelIndex);
    filter->Optimize();
    return topLevel().UserFilters->Add(std::move(filter), true)->Handle;
  });
  afterMove(kDirectionNone);
  return handle;
}

bool TBRNLocalCursor::DropFilter(TBRNFilterHandle handle) {
  return dropFilter(&TFilterLevel::UserFilters, handle);
}

bool TBRNLocalCursor::dropFilter(
    std::unique_ptr<TBRNLocalFilters> TFilterLevel::*which, TBRNFilterHandle handle) {
  runOperation(kOpDropFilter, [&] {
    std::optional<TDeferComputing> defer;
    if (which == &TFilterLevel::QueryFilters) defer.emplace(*this);
    CheckTableChanged();
    TBRNLocalFilters& list = *(topLevel().*which);
    TBRNLocalFilter* filter = list.FindFilter(handle);
    // Only an active filter narrowed the rows the filters after it were
    // built on: an inactive one was skipped when they were built, or they
    // were built again without it when it was deactivated (a join order
    // estimate drops inactive query filters by the dozen).
    const bool rebuildFollowers = filter->RebuildFollowers && filter->Active;
    const int32_t position = filter->Position;
    ownFilterSet();
    list.Remove(filter);
    updateFilteredFlag();
    sizeFilterSet();
    if (rebuildFollowers) list.BuildFrom(position, filterSet_->Size, topLevel().LevelIndex);
    BuildFilterSet();
    RestorePosition();
  });
  return afterMove(kDirectionNone);
}

bool TBRNLocalCursor::ActivateFilter(TBRNFilterHandle handle) {
  runOperation(kOpActivateFilter, [&] { activateUserFilter(handle); });
  return afterMove(kDirectionNone);
}

void TBRNLocalCursor::activateUserFilter(TBRNFilterHandle handle) {
  CheckTableChanged();
  TBRNLocalFilters& list = *topLevel().UserFilters;
  TBRNLocalFilter* filter = list.FindFilter(handle);
  filter->SetActive(true);
  filtered_ = true;
  TBRNTableEnvironment& environment = tableManager_.GetEnvironment();
  auto started = std::chrono::steady_clock::now();
  environment.BeginProgress();
  try {
    sizeFilterSet();
    if (filter->RebuildFollowers) {
      list.BuildFrom(filter->Position, filterSet_->Size, topLevel().LevelIndex);
    } else {
      list.BuildOne(filter, filterSet_->Size, topLevel().LevelIndex);
    }
  } catch (...) {
    environment.EndProgress();
    throw;
  }
  environment.EndProgress();
  filterTime_ = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  BuildFilterSet();
  RestorePosition();
}

bool TBRNLocalCursor::DeactivateFilter(TBRNFilterHandle handle) {
  runOperation(kOpDeactivateFilter, [&] { deactivateUserFilter(handle); });
  return afterMove(kDirectionNone);
}

void TBRNLocalCursor::deactivateUserFilter(TBRNFilterHandle handle) {
  CheckTableChanged();
  TBRNLocalFilters& list = *topLevel().UserFilters;
  TBRNLocalFilter* filter = list.FindFilter(handle);
  if (filter->Active) {
    filter->SetActive(false);
    updateFilteredFlag();
    if (filter->RebuildFollowers)
      list.BuildFrom(filter->Position + 1, filterSet_->Size, topLevel().LevelIndex);
  }
  BuildFilterSet();
  RestorePosition();
}

// ---------------------------------------------------------------------------
// TBRNFilterCursor

TBRNTableManager& TBRNLocalCursor::GetFilterTable() {
  // Asked at every filter build: a base table answers at once.
  TBRNTableManager* table = baseTable_;
  if (table != nullptr) return *table;
  // A cursor on a view (a materialised view result or a derived table)
  // filters the rows of the table its view manager forwards to.
  if (auto* view = dynamic_cast<TBRNViewManager*>(&tableManager_))
    table = view->GetBaseTableManager();
  if (table == nullptr) throw std::logic_error("filters need the manager of a base table");
  return *table;
}

TBRNCursorColumns* TBRNLocalCursor::GetFilterColumns() {
  return &GetCursorColumns();
}

std::unique_ptr<TBRNCursorRow> TBRNLocalCursor::CreateFilterRow() {
  if (QueryLink == nullptr || !QueryLink->IsSensitiveResult()) return nullptr;
  return CreateRow();
}

void TBRNLocalCursor::CompleteFilterRow(TBRNCursorRow& row, const std::vector<int32_t>& positions) {
  if (QueryLink == nullptr || !QueryLink->IsSensitiveResult()) return;
  const size_t size = size_t(std::max(row.Values.GetCount(), 0));
  std::vector<bool>& mask = readState().FilterMask;
  mask.assign(size, false);
  for (int32_t position : positions)
    if (position >= 0 && size_t(position) < size) mask[size_t(position)] = true;
  QueryLink->LoadQueryRow(row, mask);
}

TBRNLocalFilter& TBRNLocalCursor::GetUserFilter(TBRNFilterHandle handle) {
  return *topLevel().UserFilters->FindFilter(handle);
}

TBRNLocalExprEvaluator& TBRNLocalCursor::GetFilterEvaluator() {
  auto* evaluator = LikelyCast<TBRNLocalExprEvaluator>(&tableManager_.GetEvaluator());
  if (evaluator == nullptr) throw std::logic_error("filters need the session's local evaluator");
  return *evaluator;
}

TBRNEvaluatorContext& TBRNLocalCursor::GetFilterSourceContext() {
  if (auto* context = dynamic_cast<TBRNEvaluatorContext*>(&tableManager_.GetContext()))
    return *context;
  // A manager whose context carries no session state: the filters take
  // their database from a context of the cursor's own, bound to the
  // manager's database.
  if (!filterContext_) {
    auto* database = dynamic_cast<TBRNLocalDatabaseManager*>(&tableManager_.GetEnvironment());
    if (database == nullptr) throw std::logic_error("filters need a local database");
    filterContext_ = std::make_unique<TBRNEvaluatorContext>();
    filterContext_->SetDatabaseManager(database);
  }
  return *filterContext_;
}

bool TBRNLocalCursor::GetStandardNulls() {
  // Key walks need only the NULL behaviour, which every expression
  // evaluator carries; the session's local evaluator is not required.
  auto* evaluator =
      LikelyCast<TBRNExprEvaluator, TBRNLocalExprEvaluator>(&tableManager_.GetEvaluator());
  return evaluator != nullptr && evaluator->StandardNullBehavior;
}

void TBRNLocalCursor::RaiseFilterError(const std::string& detail) {
  TBRNCursor::RaiseFilterError(detail);
}

// ---------------------------------------------------------------------------
// Query filters

namespace {

// The positions of the values of table's rows that condition reads and the
// cursor computes (a live query result's select expressions): such a
// reference stands past the stored columns, and the filter tests the rows
// the cursor completes with these values. References inside subqueries
// count too (a correlated one reads the same row).
std::vector<int32_t> computedColumnsRead(const TBRNExprToken* condition, const TBRNExprToken* table,
                                         int32_t storedCount) {
  std::vector<int32_t> positions;
  std::vector<const TBRNExprToken*> work;
  if (condition != nullptr) work.push_back(condition);
  while (!work.empty()) {
    const TBRNExprToken* node = work.back();
    work.pop_back();
    if ((node->Kind == tkColumnReference || node->Kind == tkOuterColumnReference) &&
        node->Link == table && node->Index >= storedCount &&
        std::find(positions.begin(), positions.end(), node->Index) == positions.end())
      positions.push_back(node->Index);
    if (node->Left() != nullptr) work.push_back(node->Left());
    if (node->Right() != nullptr) work.push_back(node->Right());
    for (const TBRNExprToken* argument : node->Arguments())
      if (argument != nullptr) work.push_back(argument);
  }
  return positions;
}

}  // namespace

TBRNQueryFilter* TBRNLocalCursor::AddQueryFilter(TBRNEvaluatorContext& context,
                                                 TBRNExprToken* condition, bool orderFlag,
                                                 const TBRNExprToken* table, bool estimateCosts,
                                                 bool noPartialCompare, bool caseInsensitive) {
  return runOperation(kOpCreateFilter, [&] {
    auto filter = std::make_unique<TBRNQueryFilter>(*this, context);
    filter->OuterContext = &context;
    if (table != nullptr && table->RowSource >= 0) filter->RowSlot = table->RowSource;
    filter->Expr = filter->CreateFilterExpr();
    static_cast<TBRNQueryFilterExpr&>(*filter->Expr).OwnsTree = false;
    filter->Expr->SetRoot(condition);
    filter->Expr->Estimates = estimateCosts;
    if (table != nullptr) {
      filter->Expr->MarkOuterColumnReferences(table);
      filter->Expr->ComputedReads =
          computedColumnsRead(condition, table, GetFilterTable().GetColumns()->Count());
      filter->Expr->ReadsComputedValues = !filter->Expr->ComputedReads.empty();
    }
    filter->Expr->PrepareFilter(caseInsensitive, noPartialCompare);
    filter->Prepare(topLevel().LevelIndex);
    filter->Optimize();
    return static_cast<TBRNQueryFilter*>(
        topLevel().QueryFilters->Add(std::move(filter), orderFlag));
  });
}

bool TBRNLocalCursor::DropQueryFilter(TBRNFilterHandle handle) {
  return dropFilter(&TFilterLevel::QueryFilters, handle);
}

void TBRNLocalCursor::buildActivatedFilter(TBRNFilterHandle handle) {
  CheckTableChanged();
  TBRNLocalFilters& list = *topLevel().QueryFilters;
  TBRNLocalFilter* filter = list.FindFilter(handle);
  filter->SetActive(true);
  filtered_ = true;
  sizeFilterSet();
  if (filter->RebuildFollowers)
    list.BuildFrom(filter->Position, filterSet_->Size, topLevel().LevelIndex);
  else
    list.BuildOne(filter, filterSet_->Size, topLevel().LevelIndex);
  BuildFilterSet();
}

bool TBRNLocalCursor::ActivateQueryFilter(TBRNFilterHandle handle) {
  runOperation(kOpActivateFilter, [&] {
    TDeferComputing defer(*this);
    buildActivatedFilter(handle);
    RestorePosition();
    // A cursor on no row (one not moved yet, as a query's new result) is
    // where a re-key leaves it: its first move may take over the leaf the
    // filter's walk has just read instead of descending again.
    if (GetRowNumber() < 1) rekeyedGeneration_ = filterSetGeneration_;
  });
  return afterMove(kDirectionNone);
}

void TBRNLocalCursor::NoteQueryFilterWalkCurrent() {
  if (GetRowNumber() < 1) rekeyedGeneration_ = filterSetGeneration_;
}

bool TBRNLocalCursor::filterSetIsQueryFiltersAlone() {
  // A filter computing values is built on the rows of the others.
  return !fixedRowSet_ && GetActiveIndex() < 0 && levels_.QueryFiltersAlone() &&
         !levels_.AnyActiveComputing();
}

void TBRNLocalCursor::intersectFilterSet(TBRNLocalFilter& filter, TBRNLocalFilters& list) {
  ++filterSetGeneration_;
  levels_.DeactivateRanges();
  // The other filters' sets stay as they are: a row of filter's (a few
  // for a key) is looked up in each, where copying and intersecting whole
  // sets would cost their every node.
  std::vector<const TBRNSparseBitmap*> others;
  for (int32_t i = 0; i < list.GetCount(); ++i) {
    const TBRNLocalFilter* other = list.GetItem(i);
    if (other != &filter && other->Active) others.push_back(other->Rows.get());
  }
  if (others.empty() && filter.Rows->Size == filterSet_->Size) {
    // Its rows are the set: read them where they are until anything else
    // changes the set.
    filterSetView_ = filter.Rows.get();
    int32_t count = 0;
    for (int32_t n = 0; filter.Rows->FindNextSet(n);) ++count;
    filteredRowCount_ = count;
    return;
  }
  filterSet_->ClearAll();
  int32_t count = 0;
  for (int32_t n = 0; filter.Rows->FindNextSet(n) && n <= filterSet_->Size;) {
    bool kept = true;
    for (const TBRNSparseBitmap* other : others) {
      if (!other->IsBitSet(n)) {
        kept = false;
        break;
      }
    }
    if (!kept) continue;
    filterSet_->SetBit(n);
    ++count;
  }
  filteredRowCount_ = count;
}

void TBRNLocalCursor::RekeyQueryFilter(TBRNFilterHandle handle, uint64_t valueListEpoch) {
  // One Read bracket around the catch-up and the build, as for a move.
  runMove(kOpActivateFilter, [&] {
    TDeferComputing defer(*this);
    CheckTableChanged();
    TBRNLocalFilters& list = *topLevel().QueryFilters;
    TBRNLocalFilter* filter = list.FindFilter(handle);
    // A query's filter nearly always: its class is told without the cast's
    // walk of the hierarchy.
    if (auto* expr = LikelyCast<TBRNExprFilter, TBRNQueryFilter>(filter))
      expr->SetValueListEpoch(valueListEpoch);
    // Filters after it built on its rows must be built again with it.
    bool followers = false;
    for (int32_t i = filter->Position + 1; i < list.GetCount() && !followers; ++i)
      followers = list.GetItem(i)->Active && list.GetItem(i)->Level < 2;
    if (!followers && rekeyAloneInIndexOrder(*filter, list)) {
      // Done: the filter's rows are the set, with the ranges over them.
    } else if (followers || !filterSetIsQueryFiltersAlone()) {
      buildActivatedFilter(handle);
    } else {
      // It alone changes, and the set is its rows that the others hold.
      filter->SetActive(true);
      filtered_ = true;
      // The set is made anew from the filter's rows: the old one (or the
      // filter rows it was read from) need not be kept.
      filterSetView_ = filterSet_.get();
      sizeFilterSet();
      list.BuildOne(filter, filterSet_->Size, topLevel().LevelIndex);
      intersectFilterSet(*filter, list);
    }
    // The old row is of no interest: the caller starts from the first row.
    rowNavigator_->ClearCurrentRow();
    rekeyedGeneration_ = filterSetGeneration_;
    // A lookup's walk asked for the block table's slot of its row; the
    // buffer filed there is asked for now, the row's bytes by the first
    // move, so that the three waits of its read overlap the work between.
    if (baseTable_ != nullptr)
      if (TBRNIndexNavigator* near = rekeyedNavigator(GetActiveIndex()))
        if (const int32_t row = near->GetRowNumber(); row > 0)
          if (const TBRNRowsetManager* file = baseTable_->GetRowsetManager())
            file->PrefetchBuffer(row);
  });
}

bool TBRNLocalCursor::rekeyAloneInIndexOrder(TBRNLocalFilter& filter, TBRNLocalFilters& list) {
  if (fixedRowSet_ || GetActiveIndex() < 0 || !levels_.QueryFiltersAlone() ||
      filter.ComputesValues())
    return false;
  for (int32_t i = 0; i < list.GetCount(); ++i) {
    const TBRNLocalFilter* other = list.GetItem(i);
    if (other != &filter && other->Active) return false;
  }
  filter.SetActive(true);
  filtered_ = true;
  // Built anew from nothing (no other filter is active): the old set, or
  // the filter rows it was read from, need not be kept.
  filterSetView_ = filterSet_.get();
  sizeFilterSet();
  // The ranges go before the build: a range still holding the bounds the
  // filter lent it at the last re-key would have the build copy them over
  // first, to no use (the build reads no range).
  levels_.DeactivateRanges();
  list.BuildOne(&filter, filterSet_->Size, topLevel().LevelIndex);
  ++filterSetGeneration_;
  const TBRNSparseBitmap& rows = *filter.Rows;
  if (filterSet_->Size > 0 && rows.Size == filterSet_->Size) {
    // A key lookup's walk counted its rows; any other build's are counted.
    const int32_t count =
        filter.KeyBoundsRowCount >= 0 ? filter.KeyBoundsRowCount : rows.CountSet();
    if (levels_.RangeOverSoleFilter(filter, count)) {
      // The set would be a copy of the rows: they are read where they are
      // until anything else changes the set.
      filterSetView_ = &rows;
      filteredRowCount_ = count;
      // One row: its key is the walk's, and the range is that key's or none.
      if (count == 1) rekeyedSoleGeneration_ = filterSetGeneration_;
      return true;
    }
  }
  BuildFilterSet();
  return true;
}

bool TBRNLocalCursor::QueryFilterRowsAlone(TBRNFilterHandle handle,
                                           std::vector<const TBRNSparseBitmap*>& others,
                                           int32_t& rowLimit) {
  others.clear();
  if (closed_ || closing_ || IsStale() || !filterSetIsQueryFiltersAlone()) return false;
  TBRNLocalFilters& list = *topLevel().QueryFilters;
  const TBRNLocalFilter* filter = list.FindFilter(handle);
  // No filter after it is built on its rows: the rows RekeyQueryFilter
  // combines are then the filter's own (built from nothing, or on the
  // candidates of the active filters before it, which are all in others)
  // and the others' sets as they are.
  bool after = false;
  for (int32_t i = 0; i < list.GetCount(); ++i) {
    const TBRNLocalFilter* other = list.GetItem(i);
    if (other == filter) {
      after = true;
      continue;
    }
    if (!other->Active) continue;
    if (after && other->Level < 2) return false;
    others.push_back(other->Rows.get());
  }
  rowLimit = tableManager_.GetPhysicalRowCount();
  return true;
}

TBRNIndexNavigator* TBRNLocalCursor::takeRekeyedNavigator(int32_t index) {
  TBRNIndexNavigator* navigator = rekeyedNavigator(index);
  rekeyedGeneration_ = UINT64_MAX;
  return navigator;
}

TBRNIndexNavigator* TBRNLocalCursor::rekeyedNavigator(int32_t index) {
  if (rekeyedGeneration_ != filterSetGeneration_ || index < 0) return nullptr;
  TBRNLocalFilters& list = *topLevel().QueryFilters;
  for (int32_t i = 0; i < list.GetCount(); ++i) {
    TBRNLocalFilter* filter = list.GetItem(i);
    if (!filter->Active || filter->KeyBoundsIndex != index) continue;
    if (TBRNFilterIndexNavigator* navigator = filter->FindKeyNavigator(index)) return navigator;
  }
  return nullptr;
}

int32_t TBRNLocalCursor::soleRekeyedRow(TBRNIndexNavigator& near) {
  if (rekeyedSoleGeneration_ != filterSetGeneration_ || !filtered_ || fixedRowSet_ ||
      searchWindow_ != nullptr || filteredRowCount_ != 1)
    return 0;
  const int32_t row = near.GetRowNumber();
  return row > 0 && RowInFilterSet(row) ? row : 0;
}

bool TBRNLocalCursor::HoldsOnlyQueryState(bool sequenceRangeAllowed) const {
  if (closed_ || closing_ || readScopes_ > 0) return false;
  if (!levels_.HoldOnlyQueryState(sequenceRangeAllowed)) return false;
  if (fixedRowSet_ || cachedUpdatesCursor_ != nullptr || searchWindow_ != nullptr) return false;
  return locks_.Empty();
}

}  // namespace brn
