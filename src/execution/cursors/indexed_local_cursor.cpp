#include "execution/cursors/indexed_local_cursor.h"

#include <algorithm>
#include <functional>
#include <stdexcept>
#include <string>

#include "storage/rows/row_file_navigator.h"
#include "storage/tables/table_manager.h"

namespace brn {

TBRNIndexedLocalCursor::TBRNIndexedLocalCursor(TBRNVirtualTableManager& tableManager, bool flag,
                                               bool readOnly, const std::string& name)
    : TBRNLocalCursor(tableManager, flag, readOnly, name) {}

TBRNIndexedLocalCursor::~TBRNIndexedLocalCursor() = default;

void TBRNIndexedLocalCursor::raiseNoActiveIndex() {
  throw std::logic_error("the indexed cursor has no active index");
}

TBRNContainedIndexKeyValues& TBRNIndexedLocalCursor::fillIndexKey(const TBRNRowValues& values,
                                                                  int32_t index) {
  TBRNTableManager& table = GetFilterTable();
  if (index < 0 || index >= table.FileContext().GetIndexCount())
    throw std::logic_error("no key for index " + std::to_string(index));
  if (indexKeys_.size() < size_t(table.FileContext().GetIndexCount()))
    indexKeys_.resize(size_t(table.FileContext().GetIndexCount()));
  auto& key = indexKeys_[size_t(index)];
  if (!key)
    key = std::make_unique<TBRNContainedIndexKeyValues>(*table.FileContext().GetIndexLayout(index));
  table.Keys().BuildIndexKey(values, index, true);
  copyKey(*key, *table.GetIndexKey(index));
  key->SetRowID(table.GetIndexKey(index)->GetRowID());
  return *key;
}

void TBRNIndexedLocalCursor::copyKey(TBRNKeyValues& target, const TBRNKeyValues& source) {
  const int32_t count = std::min(target.GetCount(), source.GetCount());
  for (int32_t i = 0; i < count; ++i) CopyKeyColumnValue(*target.GetItem(i), *source.GetItem(i));
  for (int32_t i = count; i < target.GetCount(); ++i) target.GetItem(i)->SetNull(true);
  target.SetRowID(0);
}

bool TBRNIndexedLocalCursor::settleOnVisibleKey(TBRNCursorIndexNavigator& navigator,
                                                bool& restart) {
  bool stop = false;
  if (navigator.GetRowNumber() != 0 &&
      navigator.AcceptRow(navigator.GetRowNumber(), kDirectionForward, stop))
    return true;
  navigator.SeekAcceptedRow(kDirectionForward, restart);
  return false;
}

// ---------------------------------------------------------------------------
// Order and position

void TBRNIndexedLocalCursor::SetActiveIndex(int32_t index) {
  if (index == activeIndex_) return;
  if (index < -1 || index >= GetIndexes().Count())
    throw std::out_of_range("no index " + std::to_string(index) + " on the cursor");
  runOperation(kOpSetActiveIndex, [&] {
    TBRNCursor::SetActiveIndex(index);
    activeIndex_ = index;
    TFilterLevel& top = topLevel();
    top.LevelIndex = index;
    top.KeyRange->Unprepare();
    if (top.ExprRange != nullptr) top.ExprRange->Unprepare();
    top.CombinedRange->Unprepare();
    deactivateUserFilter(top.KeyRange->Handle);
  });
  afterMove(kDirectionNone);
}

void TBRNIndexedLocalCursor::indexesReloaded(const std::vector<int32_t>& moved) {
  if (activeIndex_ >= 0) activeIndex_ = moved[size_t(activeIndex_)];
  indexKeys_.clear();
}

bool TBRNIndexedLocalCursor::GetRanged() {
  return topLevel().CombinedRange->Active;
}

TBRNContainedCursorKeyValues* TBRNIndexedLocalCursor::rangeBound(bool start) {
  TBRNRangeFilter& range = *topLevel().CombinedRange;
  if (activeIndex_ < 0 || !range.Active || !range.KeysAllocated) return nullptr;
  auto& bound = start ? rangeStart_ : rangeEnd_;
  bound = std::make_unique<TBRNContainedCursorKeyValues>(this);
  copyKey(*bound, start ? *range.GetRangeStart() : *range.GetRangeEnd());
  return bound.get();
}

TBRNContainedCursorKeyValues* TBRNIndexedLocalCursor::GetRangeStartValues() {
  return rangeBound(true);
}

TBRNContainedCursorKeyValues* TBRNIndexedLocalCursor::GetRangeEndValues() {
  return rangeBound(false);
}

bool TBRNIndexedLocalCursor::GetBof() {
  if (activeIndex_ < 0 || GetClosed()) return TBRNLocalCursor::GetBof();
  return GetActiveNavigator().GetBof();
}

bool TBRNIndexedLocalCursor::GetEof() {
  if (activeIndex_ < 0 || GetClosed()) return TBRNLocalCursor::GetEof();
  return GetActiveNavigator().GetEof();
}

void TBRNIndexedLocalCursor::UpdateBofEof() {
  if (activeIndex_ < 0 || GetClosed()) {
    TBRNLocalCursor::UpdateBofEof();
    return;
  }
  const TBRNCursorIndexNavigator& navigator = GetActiveNavigator();
  Bof = navigator.GetBof();
  Eof = navigator.GetEof();
}

int32_t TBRNIndexedLocalCursor::GetRowNumber() {
  if (activeIndex_ < 0 || GetClosed()) return TBRNLocalCursor::GetRowNumber();
  return GetActiveNavigator().GetRowNumber();
}

int32_t TBRNIndexedLocalCursor::GetOrderReadAhead(int32_t row, TBRNDirection direction,
                                                  int32_t fallback) {
  if (activeIndex_ < 0) return fallback;
  return GetActiveNavigator().GetReadAheadCount(row, direction, fallback);
}

void TBRNIndexedLocalCursor::moveAndPosition(TBRNDirection direction,
                                             const std::function<void(bool&)>& move) {
  // Once the index move went through, a restart of the positioning repeats
  // only the positioning: the cursor moves one step, never two.
  bool moved = false;
  untilSettled([&](bool& restart) {
    if (!moved) {
      move(restart);
      if (restart) return;
      moved = true;
    }
    PositionOnRow(GetActiveNavigator().GetRowNumber(), direction, restart);
  });
}

bool TBRNIndexedLocalCursor::FirstRow() {
  const bool onFirst = onFirstRow_;
  // runMove's frame, with the catch-up with the table taken before the
  // read bracket when the execution left the cursor on its first row: the
  // caller's FirstRow then mostly stays put and reads nothing the bracket
  // would group (the catch-up brackets its own reads, as in the filter
  // operations).
  runOperation(kOpFirstRow, [&] {
    bool changed = false;
    if (onFirst) {
      changed = CheckTableChanged();
      GetActiveNavigator();  // a misuse without an active index
      if (!changed && stillOnFirstRow(true)) return;
    }
    TBRNCursorReadScope scope(*this, true);
    if (!onFirst) changed = CheckTableChanged();
    GetActiveNavigator();  // a misuse without an active index
    // Right after a re-key the filter that looked the keys up stands in the
    // leaf of the first one: that leaf spares a second descent. Only the
    // first attempt takes it; after a restart the index is read anew.
    TBRNIndexNavigator* near = changed ? nullptr : takeRekeyedNavigator(activeIndex_);
    // The re-key asked for the row its lookup found (see
    // RekeyQueryFilter): its bytes are asked for now, while the move takes
    // over the leaf.
    if (near != nullptr && baseTable_ != nullptr)
      if (const int32_t row = near->GetRowNumber(); row > 0)
        if (const TBRNRowsetManager* file = baseTable_->GetRowsetManager())
          file->PrefetchBytes(row);
    // A lookup's one key is taken as it stands: no bound to prepare, no key
    // to weigh.
    const int32_t sole = near != nullptr ? soleRekeyedRow(*near) : 0;
    untilSettled([&](bool& restart) {
      TBRNCursorIndexNavigator& navigator = GetActiveNavigator();
      if (near != nullptr) {
        navigator.FirstNear(*near, restart, sole);
        near = nullptr;
      } else {
        navigator.First(restart);
      }
      if (!restart) PositionOnRow(navigator.GetRowNumber(), kDirectionForward, restart);
    });
    scope.End();
  });
  return afterOwnMove(kDirectionForward);
}

bool TBRNIndexedLocalCursor::LastRow() {
  runMove(kOpLastRow, [&] {
    CheckTableChanged();
    GetActiveNavigator();  // a misuse without an active index
    untilSettled([&](bool& restart) {
      GetActiveNavigator().Last(restart);
      if (!restart) PositionOnRow(GetActiveNavigator().GetRowNumber(), kDirectionBackward, restart);
    });
  });
  return afterOwnMove(kDirectionBackward);
}

void TBRNIndexedLocalCursor::StepNext() {
  runMove(kOpStepNext, [&] {
    GetActiveNavigator();  // a misuse without an active index
    if (CheckTableChanged()) {
      RestorePosition();
    } else if (GetActiveNavigator().NextInLeafShowingAll()) {
      // Reading a result back key by key mostly stays in the copied leaf
      // with nothing to weigh: only the row is read. No filter applies, so
      // neither the only visible key nor a jump can decide this step. A
      // restart repeats only the positioning (it may renew the navigators,
      // which are therefore asked for again).
      untilSettled([&](bool& restart) {
        PositionOnRow(GetActiveNavigator().GetRowNumber(), kDirectionForward, restart);
      });
      return;
    } else if (stepPastOnlyVisibleKey()) {
      return;
    }
    moveAndPosition(kDirectionForward, [&](bool& restart) {
      TBRNCursorIndexNavigator& navigator = GetActiveNavigator();
      if (onOnlyVisibleKey()) {
        navigator.SetBof(false);
        navigator.SetEof(true);
      } else if (!jumpToVisibleKey(true, restart)) {
        navigator.Next(restart);
      }
    });
  });
}

void TBRNIndexedLocalCursor::StepPrior() {
  runMove(kOpStepPrior, [&] {
    GetActiveNavigator();  // a misuse without an active index
    if (CheckTableChanged()) RestorePosition();
    moveAndPosition(kDirectionBackward, [&](bool& restart) {
      TBRNCursorIndexNavigator& navigator = GetActiveNavigator();
      if (onOnlyVisibleKey()) {
        navigator.SetEof(false);
        navigator.SetBof(true);
      } else if (!jumpToVisibleKey(false, restart)) {
        navigator.Prior(restart);
      }
    });
  });
}

namespace {

// A filter set with at most one row in this many of the table's rows is
// walked by jumps: a jump (one descent) costs about as much as weighing a
// few dozen keys.
constexpr int64_t kJumpRowShare = 64;
// The most visible rows whose keys a cursor keeps for jumping.
constexpr int32_t kMaxJumpRows = 1 << 16;
// A visible key, or the range's end, among this many next to the current
// one is reached by plain steps, cheaper than a jump's descent (a key range
// whose rows are all visible never jumps).
constexpr int32_t kStepAheadKeys = 16;

}  // namespace

const std::vector<TBRNIndexedLocalCursor::TVisibleKey>* TBRNIndexedLocalCursor::visibleOrder() {
  auto* table = dynamic_cast<TBRNTableManager*>(&GetTableManager());
  if (table == nullptr || activeIndex_ < 0 || activeIndex_ >= table->FileContext().GetIndexCount())
    return nullptr;
  const TBRNIndex* index = table->GetIndexes()->GetItem(activeIndex_);
  const int64_t changes = table->GetChangeCount();
  if (!visibleOrderBuilt_ || visibleOrderGeneration_ != GetFilterSetGeneration() ||
      visibleOrderChangeCount_ != changes || visibleOrderIndex_ != index) {
    visibleOrderBuilt_ = false;
    ++VisibleOrdersMade;
    const TBRNIndexKeyLayout& layout = *table->FileContext().GetIndexLayout(activeIndex_);
    // The keys made last time serve again while the layout is the same.
    if (visibleKeyLayout_ != &layout) {
      visibleKeySpares_.clear();
      visibleOrder_.clear();
      visibleKeyLayout_ = &layout;
    }
    for (TVisibleKey& entry : visibleOrder_) visibleKeySpares_.push_back(std::move(entry.Key));
    visibleOrder_.clear();
    const uint32_t structure = table->FileContext().GetStructureChecksum();
    if (!visibleOrderValues_ || visibleOrderStructure_ != structure ||
        visibleOrderValues_->GetCount() != table->GetColumns()->Count()) {
      visibleOrderValues_.reset();
      visibleOrderBuffer_ = table->NewRowBuffer();
      visibleOrderValues_ = std::make_unique<TBRNRowsetRowValues>(table->GetColumns(), table);
      visibleOrderStructure_ = structure;
    }
    TBRNRowsetRow* buffer = visibleOrderBuffer_.get();
    TBRNRowsetRowValues& values = *visibleOrderValues_;
    values.SetRow(buffer);
    const TBRNSparseBitmap& rows = GetFilterSet();
    for (int32_t row = 0; rows.FindNextSet(row);) {
      if (!table->RowAccess().ReadRowByNumber(row, values) || buffer->Status == kRowDeleted)
        continue;
      table->Keys().BuildIndexKey(values, activeIndex_, true);
      const TBRNKeyValues& built = *table->GetIndexKey(activeIndex_);
      TVisibleKey entry;
      if (!visibleKeySpares_.empty()) {
        entry.Key = std::move(visibleKeySpares_.back());
        visibleKeySpares_.pop_back();
      } else {
        entry.Key = std::make_unique<TBRNContainedIndexKeyValues>(layout);
      }
      copyKey(*entry.Key, built);
      entry.Key->SetRowID(built.GetRowID());
      entry.Row = row;
      visibleOrder_.push_back(std::move(entry));
    }
    // Equal values of a unique index stay equal: such keys do not order
    // strictly, and the cursor then steps as usual.
    const bool unique = layout.IsUnique();
    auto compare = [unique](const TVisibleKey& a, const TVisibleKey& b) {
      const int32_t c = a.Key->Compare(*b.Key, 0, false);
      if (c != 0 || unique) return c;
      return a.Key->GetRowID() < b.Key->GetRowID() ? -1 : a.Key->GetRowID() > b.Key->GetRowID();
    };
    std::sort(visibleOrder_.begin(), visibleOrder_.end(),
              [&](const TVisibleKey& a, const TVisibleKey& b) { return compare(a, b) < 0; });
    visibleOrderStrict_ = true;
    for (size_t i = 1; i < visibleOrder_.size() && visibleOrderStrict_; ++i)
      visibleOrderStrict_ = compare(visibleOrder_[i - 1], visibleOrder_[i]) < 0;
    visibleOrderGeneration_ = GetFilterSetGeneration();
    visibleOrderChangeCount_ = changes;
    visibleOrderIndex_ = index;
    visibleOrderBuilt_ = true;
  }
  return visibleOrderStrict_ ? &visibleOrder_ : nullptr;
}

int32_t TBRNIndexedLocalCursor::visibleKeyRow() {
  const int32_t row = GetActiveNavigator().GetRowNumber();
  return row > 0 && RowInFilterSet(row) ? row : 0;
}

bool TBRNIndexedLocalCursor::stepPastOnlyVisibleKey() {
  const int32_t row = onlyVisibleKeyRow();
  // The row navigator stands on the key's row as the last move read it
  // (the table has not changed since): reading it again would give the
  // same row.
  if (row == 0 || GetRowNavigator().GetRowNumber() != row) return false;
  TBRNCursorIndexNavigator& navigator = GetActiveNavigator();
  navigator.SetBof(false);
  navigator.SetEof(true);
  return true;
}

bool TBRNIndexedLocalCursor::jumpToVisibleKey(bool forward, bool& restart) {
  restart = false;
  if (!filtered_ || fixedRowSet_ || searchWindow_ != nullptr || activeIndex_ < 0) return false;
  if (filteredRowCount_ <= 0 || filteredRowCount_ > kMaxJumpRows ||
      int64_t(filteredRowCount_) * kJumpRowShare > int64_t(GetTotalRowCount()))
    return false;
  TBRNCursorIndexNavigator& navigator = GetActiveNavigator();
  if (navigator.GetRowNumber() == 0) return false;
  // Standing on the one visible row (a key looked up): no visible key lies
  // beyond it either way, and the step goes as usual.
  if (filteredRowCount_ == 1 && GetFilterSet().IsBitSet(navigator.GetRowNumber())) return false;
  // A step that soon meets a visible key or the range's end needs no jump
  // (nor the visible order, which reads every visible row).
  if (navigator.StepEndsWithin(forward, GetFilterSet(), kStepAheadKeys, restart)) return false;
  if (restart) return true;
  const std::vector<TVisibleKey>* order = visibleOrder();
  if (order == nullptr) return false;
  // Where the current key lies against an entry, in the index's order (the
  // row ID decides between equal values of a non-unique index).
  const TBRNIndexKey& current = navigator.GetCurrentKey();
  const bool unique = current.GetLayout().IsUnique();
  auto against = [&](const TVisibleKey& entry) {
    const int32_t c = current.Compare(*entry.Key, 0, false);
    if (c != 0 || unique) return c;
    const int32_t own = current.GetRowID();
    const int32_t other = entry.Key->GetRowID();
    return own < other ? -1 : (own > other ? 1 : 0);
  };
  // Entries not after the current key come first in the order.
  auto beyond = std::partition_point(order->begin(), order->end(),
                                     [&](const TVisibleKey& entry) { return against(entry) >= 0; });
  const TVisibleKey* target = nullptr;
  if (forward) {
    if (beyond == order->end()) return false;
    target = &*beyond;
  } else {
    auto before = std::partition_point(
        order->begin(), order->end(), [&](const TVisibleKey& entry) { return against(entry) > 0; });
    if (before == order->begin()) return false;
    target = &*(before - 1);
  }
  if (!jumpFrom_ || &jumpFrom_->GetLayout() != &current.GetLayout())
    jumpFrom_ = std::make_unique<TBRNContainedIndexKeyValues>(current.GetLayout());
  copyKey(*jumpFrom_, current);
  jumpFrom_->SetRowID(current.GetRowID());
  const int32_t found = navigator.GotoKey(*target->Key, restart);
  if (restart) return true;
  bool stop = false;
  if (found == 0 && navigator.GetRowNumber() == target->Row &&
      navigator.AcceptRow(target->Row, forward ? kDirectionForward : kDirectionBackward, stop))
    return true;
  // Not the key the order promised: back to where the step began, and the
  // step goes as usual.
  visibleOrderBuilt_ = false;
  navigator.GotoKey(*jumpFrom_, restart);
  return restart;
}

bool TBRNIndexedLocalCursor::SetToRowNumber(int32_t rowNumber) {
  if (activeIndex_ < 0) return TBRNLocalCursor::SetToRowNumber(rowNumber);
  runOperation(kOpSetToRowNumber, [&] {
    TBRNCursorRowsetNavigator& rows = GetRowNavigator();
    untilSettled([&](bool& restart) { rows.GotoRowNumber(rowNumber, kDirectionForward, restart); });
    // The index follows the row, found again by its key.
    RestorePosition();
  });
  return afterMove(kDirectionNone);
}

bool TBRNIndexedLocalCursor::SetToSequenceNumber(int32_t sequence) {
  runOperation(kOpSetToSequenceNumber, [&] {
    CheckTableChanged();
    GetActiveNavigator();  // a misuse without an active index
    untilSettled([&](bool& restart) {
      GetActiveNavigator().GotoSequenceNumber(sequence);
      PositionOnRow(GetActiveNavigator().GetRowNumber(), kDirectionNone, restart);
    });
  });
  return afterMove(kDirectionNone);
}

bool TBRNIndexedLocalCursor::SetToRowValues(TBRNCursorRow& row) {
  bool found = runOperation(kOpSetToRowValues, [&] {
    CheckTableChanged();
    GetActiveNavigator();  // a misuse without an active index
    bool matched = false;
    untilSettled([&](bool& restart) {
      TBRNContainedIndexKeyValues& key = fillIndexKey(row.Values, activeIndex_);
      matched = GetActiveNavigator().GotoKey(key, restart) == 0;
      if (!restart && !settleOnVisibleKey(GetActiveNavigator(), restart)) matched = false;
      if (!restart) PositionOnRow(GetActiveNavigator().GetRowNumber(), kDirectionNone, restart);
    });
    return matched;
  });
  bool accepted = afterMove(kDirectionNone);
  return found && accepted;
}

bool TBRNIndexedLocalCursor::SetToBookmark(TBRNContainedBookmarkValues& bookmark) {
  if (activeIndex_ < 0) return TBRNLocalCursor::SetToBookmark(bookmark);
  bool found = runOperation(kOpSetToBookmark, [&] {
    CheckTableChanged();
    GetActiveNavigator();  // a misuse without an active index
    bool matched = false;
    untilSettled([&](bool& restart) {
      matched = GetActiveNavigator().GotoKey(bookmark, restart) == 0;
      if (!restart && !settleOnVisibleKey(GetActiveNavigator(), restart)) matched = false;
      if (!restart) PositionOnRow(GetActiveNavigator().GetRowNumber(), kDirectionNone, restart);
    });
    return matched && GetRowNumber() != 0;
  });
  bool accepted = afterMove(kDirectionNone);
  return found && accepted;
}

void TBRNIndexedLocalCursor::RestorePosition() {
  if (activeIndex_ < 0) {
    TBRNLocalCursor::RestorePosition();
    return;
  }
  TBRNCursorRowsetNavigator& rows = GetRowNavigator();
  untilSettled([&](bool& restart) {
    if (rows.GetRowNumber() == 0) {
      GetActiveNavigator().ClearCurrentRow();
      return;
    }
    TBRNContainedIndexKeyValues& key = fillIndexKey(rows.GetCurrentValues(), activeIndex_);
    GetActiveNavigator().GotoKey(key, restart);
    if (!restart) settleOnVisibleKey(GetActiveNavigator(), restart);
    if (!restart) PositionOnRow(GetActiveNavigator().GetRowNumber(), kDirectionNone, restart);
  });
}

void TBRNIndexedLocalCursor::RestorePositionOnWrittenRow() {
  if (activeIndex_ < 0) {
    TBRNLocalCursor::RestorePositionOnWrittenRow();
    return;
  }
  RestorePosition();
}

// ---------------------------------------------------------------------------
// Ranges

bool TBRNIndexedLocalCursor::SetRange(TBRNContainedCursorKeyValues& startValues,
                                      TBRNContainedCursorKeyValues& endValues) {
  runOperation(kOpSetRange, [&] {
    GetActiveNavigator();
    TBRNRangeFilter& range = *topLevel().KeyRange;
    range.Prepare(activeIndex_);
    copyKey(*range.GetRangeStart(), startValues);
    copyKey(*range.GetRangeEnd(), endValues);
    range.BoundsChanged();
    activateUserFilter(range.Handle);
  });
  return afterMove(kDirectionNone);
}

bool TBRNIndexedLocalCursor::CancelRange() {
  runOperation(kOpCancelRange, [&] { deactivateUserFilter(topLevel().KeyRange->Handle); });
  return afterMove(kDirectionNone);
}

bool TBRNIndexedLocalCursor::SetSequenceRange(int32_t start, int32_t end) {
  return SetLevelSequenceRange(GetFilterLevelCount() - 1, start, end);
}

bool TBRNIndexedLocalCursor::SetLevelSequenceRange(int32_t level, int32_t start, int32_t end) {
  runOperation(kOpSetSequenceRange, [&] {
    GetActiveNavigator();
    CheckTableChanged();
    TFilterLevel& at = levels_.At(level);
    TBRNSeqRangeFilter& sequence = at.MakeSequenceRange(*this);
    at.SequenceRangeSet = true;
    sequence.Prepare(at.LevelIndex);
    sequence.SeqStart = start;
    sequence.SeqEnd = end;
    filtered_ = true;
    sizeFilterSet();
    BuildFilterSet();
    RestorePosition();
  });
  return afterMove(kDirectionNone);
}

bool TBRNIndexedLocalCursor::CancelSequenceRange() {
  TFilterLevel& top = topLevel();
  if (top.SequenceRangeSet) {
    runOperation(kOpCancelSequenceRange, [&] {
      top.SequenceRangeSet = false;
      CheckTableChanged();
      // Off before the flag is recomputed: a range left active would keep
      // the cursor filtered by nothing.
      if (top.SequenceRange != nullptr) top.SequenceRange->SetActive(false);
      updateFilteredFlag();
      BuildFilterSet();
      RestorePosition();
    });
  }
  return afterMove(kDirectionNone);
}

void TBRNIndexedLocalCursor::FillSequenceRange(TBRNSeqRangeFilter& filter, int32_t indexNo) {
  TBRNCursorIndexNavigator& navigator = GetIndexNavigator(indexNo);
  for (;;) {
    const int32_t size = filter.Rows->Size;
    filter.Rows->ClearAll();
    filter.Rows->Size = size;
    // The walk counts the keys of the rows in the filter set, and so must
    // the count it steps from either end by: a set made of every row also
    // holds the table's deleted rows (those HAVING removed from a result),
    // which have no key.
    filteredRowCount_ = std::min(GetFilterSet().CountSet(), tableManager_.GetRowCount());
    navigator.GotoSequenceNumber(filter.SeqStart);
    if (navigator.GetEof() || navigator.GetRowNumber() == 0) {
      filter.GetRangeStart()->SetAllNull();
      filter.GetRangeEnd()->SetAllNull();
      return;
    }
    copyKey(*filter.GetRangeStart(), navigator.GetCurrentKey());
    bool restart = false;
    for (int32_t n = filter.SeqStart; n <= filter.SeqEnd && !navigator.GetEof(); ++n) {
      int32_t row = navigator.GetRowNumber();
      if (row >= 1 && row <= filter.Rows->Size) filter.Rows->SetBit(row);
      // The end bound is the last key taken: no step past it.
      if (n == filter.SeqEnd) break;
      if (!navigator.Next(restart) || restart) break;
    }
    if (restart) continue;
    copyKey(*filter.GetRangeEnd(), navigator.GetCurrentKey());
    return;
  }
}

}  // namespace brn
