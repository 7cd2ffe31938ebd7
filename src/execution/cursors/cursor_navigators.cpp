#include "execution/cursors/cursor_navigators.h"

#include <stdexcept>
#include <string>
#include <vector>

#include "execution/cursors/local_cursor.h"
#include "foundation/core/freed_blocks.h"
#include "metadata/catalog/indexes.h"
#include "storage/files/table_file_guards.h"
#include "storage/indexes/index_file.h"

namespace brn {

// ---------------------------------------------------------------------------
// TBRNCursorRowsetNavigator

TBRNCursorRowsetNavigator::TBRNCursorRowsetNavigator(TBRNLocalCursor& cursor,
                                                     TBRNRowsetManager* rowsetManager)
    : TBRNRowsetNavigator(rowsetManager), cursor_(cursor) {}

bool TBRNCursorRowsetNavigator::filtered() const {
  return cursor_.GetFiltered();
}

int32_t TBRNCursorRowsetNavigator::GetRowCount() {
  return cursor_.GetRowCount();
}

bool TBRNCursorRowsetNavigator::AcceptRow(int32_t row, TBRNDirection direction, bool& stop) {
  if (!TBRNRowsetNavigator::AcceptRow(row, direction, stop)) return false;
  // The row file's own walk passes over deleted blocks too; the cursor
  // never shows one.
  if (HasCurrentRow() && GetRowNumber() == row && GetCurrentRow()->Status == kRowDeleted)
    return false;
  return cursor_.RowInFilterSet(row);
}

int32_t TBRNCursorRowsetNavigator::GetReadAheadCount(int32_t row, TBRNDirection direction,
                                                     int32_t defaultCount) {
  if (!filtered()) return cursor_.GetOrderReadAhead(row, direction, defaultCount);
  const TBRNSparseBitmap& set = cursor_.GetFilterSet();
  if (direction == kDirectionForward) {
    if (cursor_.GetFilterSetGeneration() != runGeneration_) {
      runGeneration_ = cursor_.GetFilterSetGeneration();
      forwardRun_.Forget();
    }
    return forwardRun_.Count(set, row, defaultCount);
  }
  if (direction == kDirectionBackward) return set.CountPriorRun(row, defaultCount);
  return 1;
}

bool TBRNCursorRowsetNavigator::readRow(int32_t n, TBRNDirection direction, bool& restart) {
  bool keepBof = Bof;
  bool keepEof = Eof;
  TBRNRowsetNavigator::GotoRowNumber(n, direction, restart);
  Bof = keepBof;
  Eof = keepEof;
  return !restart && GetRowNumber() == n;
}

bool TBRNCursorRowsetNavigator::seekVisible(int32_t n, TBRNDirection direction, bool& restart) {
  const TBRNSparseBitmap& set = cursor_.GetFilterSet();
  int32_t last = GetRowFile()->GetBlockCount();
  for (;;) {
    bool found = direction == kDirectionBackward ? set.FindPriorSet(n) : set.FindNextSet(n);
    if (!found || n > last) return false;
    if (!readRow(n, direction, restart)) return false;
    if (GetCurrentRow()->Status != kRowDeleted) return true;
  }
}

bool TBRNCursorRowsetNavigator::First(bool& restart) {
  if (!filtered()) return TBRNRowsetNavigator::First(restart);
  restart = false;
  TableDeferredReadBracket bracket(GetRowFile()->GetHost());
  if (seekVisible(0, kDirectionForward, restart)) {
    Bof = true;
    Eof = false;
    return true;
  }
  if (restart) return false;
  ClearCurrentRow();
  Bof = true;
  Eof = true;
  return false;
}

bool TBRNCursorRowsetNavigator::Last(bool& restart) {
  if (!filtered()) return TBRNRowsetNavigator::Last(restart);
  restart = false;
  TableDeferredReadBracket bracket(GetRowFile()->GetHost());
  const TBRNSparseBitmap& set = cursor_.GetFilterSet();
  int32_t start = set.Size < 2147483647 ? set.Size + 1 : set.Size;
  if (seekVisible(start, kDirectionBackward, restart)) {
    Bof = false;
    Eof = true;
    return true;
  }
  if (restart) return false;
  ClearCurrentRow();
  Bof = true;
  Eof = true;
  return false;
}

bool TBRNCursorRowsetNavigator::Next(bool& restart) {
  if (!filtered()) return TBRNRowsetNavigator::Next(restart);
  restart = false;
  TableDeferredReadBracket bracket(GetRowFile()->GetHost());
  if (cursor_.GetFilterSet().Size == 0) {
    ClearCurrentRow();
    Bof = true;
    Eof = true;
    return false;
  }
  // Found or not, a restart leaves the current row as it was: readRow only
  // replaces it with a row that was read.
  int32_t from = GetRowNumber();
  if (seekVisible(from, kDirectionForward, restart)) {
    Bof = false;
    Eof = false;
    return true;
  }
  if (restart) return false;
  // Nothing after: the row that was current stays (seekVisible may have read
  // deleted rows on the way).
  if (from > 0 && GetRowNumber() != from) {
    if (!readRow(from, kDirectionNone, restart)) return false;
  }
  Bof = false;
  Eof = true;
  return false;
}

bool TBRNCursorRowsetNavigator::Prior(bool& restart) {
  if (!filtered()) return TBRNRowsetNavigator::Prior(restart);
  restart = false;
  TableDeferredReadBracket bracket(GetRowFile()->GetHost());
  if (cursor_.GetFilterSet().Size == 0) {
    ClearCurrentRow();
    Bof = true;
    Eof = true;
    return false;
  }
  int32_t from = GetRowNumber();
  if (from == 0 && Eof) from = cursor_.GetFilterSet().Size + 1;
  if (from > 0 && seekVisible(from, kDirectionBackward, restart)) {
    Bof = false;
    Eof = false;
    return true;
  }
  if (restart) return false;
  if (from > 0 && GetRowNumber() != from && from <= cursor_.GetFilterSet().Size) {
    if (!readRow(from, kDirectionNone, restart)) return false;
  }
  Bof = true;
  Eof = false;
  return false;
}

int32_t TBRNCursorRowsetNavigator::FindKey(const TBRNValues& values, int32_t partialLength,
                                           bool& restart, bool caseInsensitive) {
  if (!filtered())
    return TBRNRowsetNavigator::FindKey(values, partialLength, restart, caseInsensitive);
  restart = false;
  TableDeferredReadBracket bracket(GetRowFile()->GetHost());
  if (cursor_.GetFilterSet().Size == 0) {
    ClearCurrentRow();
    Bof = true;
    Eof = true;
    return 1;
  }
  int32_t n = 0;
  bool readAny = false;
  while (seekVisible(n, kDirectionForward, restart)) {
    readAny = true;
    n = GetRowNumber();
    if (GetCurrentValues().Compare(values, partialLength, caseInsensitive) == 0) {
      Bof = false;
      Eof = false;
      return 0;
    }
  }
  if (restart) return 1;
  if (!readAny) ClearCurrentRow();
  Bof = !readAny;
  Eof = true;
  return 1;
}

// ---------------------------------------------------------------------------
// TBRNCursorIndexNavigator

namespace {

// A cursor holds one navigator per index it has used; a thread keeps the
// blocks of a few.
using TNavigatorBlocks = TBRNFreedBlocks<sizeof(TBRNCursorIndexNavigator), 8>;

}  // namespace

void* TBRNCursorIndexNavigator::operator new(size_t size) {
  return TNavigatorBlocks::AllocateBytes(size);
}

void TBRNCursorIndexNavigator::operator delete(void* block, size_t size) noexcept {
  TNavigatorBlocks::FreeBytes(block, size);
}

TBRNCursorIndexNavigator::TBRNCursorIndexNavigator(TBRNLocalCursor& cursor, int32_t indexNumber,
                                                   TBRNIndexManager* indexManager)
    : TBRNIndexNavigator(indexManager, indexNumber), cursor_(cursor) {}

int32_t TBRNCursorIndexNavigator::GetRowCount() {
  return cursor_.GetRowCount();
}

bool TBRNCursorIndexNavigator::AcceptRow(int32_t row, TBRNDirection direction, bool& stop) {
  ++KeysVisited;
  // A walk over a sparse filter set weighs many keys whose rows the set
  // lacks: the set answers them before the window's key comparisons. Such
  // a key is refused whatever the window says; the walk still ends at the
  // window's edge, as each step weighs the key it moves to against the
  // window.
  if (!cursor_.RowInFilterSet(row)) {
    stop = false;
    return false;
  }
  return TBRNIndexNavigator::AcceptRow(row, direction, stop);
}

bool TBRNCursorIndexNavigator::NextInLeafShowingAll() {
  // Inside a search the outer walk owns the moves; a navigator on no key,
  // or at EOF, moves by Next's own rules.
  if (GetSeeking() || Eof || cursor_.GetFiltered() || GetRanged() || GetSearchKeyActive())
    return false;
  SelectIndex();
  if (IndexFile->GetRootPage() == 0 || !hasCurrent() || GetRowCount() <= 0) return false;
  // A partial copy has no next key to stand on: Next finds the key again.
  if (GetLeafCopyPartial() || !CurrentKey.Next()) return false;
  // What Next does around such a step: BOF is left behind and the key it
  // reached is weighed once, and accepted, by AcceptRow.
  Bof = false;
  ++KeysVisited;
  return true;
}

bool TBRNCursorIndexNavigator::GetRanged() {
  return cursor_.GetActiveIndex() == GetIndexNumber() && cursor_.GetCombinedRange().Active;
}

const TBRNKeyValues* TBRNCursorIndexNavigator::GetRangeStartValues() {
  if (!GetRanged()) return nullptr;
  return cursor_.GetCombinedRange().GetRangeStart();
}

const TBRNKeyValues* TBRNCursorIndexNavigator::GetRangeEndValues() {
  if (!GetRanged()) return nullptr;
  return cursor_.GetCombinedRange().GetRangeEnd();
}

const TBRNIndexSearchKey* TBRNCursorIndexNavigator::GetPreparedRangeBound(bool end) {
  if (!GetRanged()) return nullptr;
  prepareRangeKeys(cursor_.GetCombinedRange());
  if (end) return hasRangeEnd_ ? &rangeEndKey_ : nullptr;
  return hasRangeStart_ ? &rangeStartKey_ : nullptr;
}

int32_t TBRNCursorIndexNavigator::CompareWithRange(const TBRNKeyValues& key) {
  if (!GetRanged()) return 0;
  const uint8_t* bytes = nullptr;
  std::vector<uint8_t> encoded;
  // The navigator's own keys (every key a walk weighs) need no type test.
  const TBRNIndexKey* stored = &key == &CurrentKey ? &CurrentKey
                               : &key == scratchKeyIfMade()
                                   ? scratchKeyIfMade()
                                   : dynamic_cast<const TBRNIndexKey*>(&key);
  if (stored != nullptr) {
    if (!stored->IsPositioned()) return -1;
    bytes = stored->GetKeyBytes();
  } else {
    // Search values (a key search placing itself against the range): they
    // lie where the key they make would.
    encoded.resize(size_t(GetLayout().GetKeyWidth()));
    GetLayout().EncodeKey(key, encoded.data());
    bytes = encoded.data();
  }
  TBRNRangeFilter& range = cursor_.GetCombinedRange();
  prepareRangeKeys(range);
  if (hasRangeStart_ && rangeStartKey_.CompareStored(bytes) < 0) return -1;
  if (hasRangeEnd_ && rangeEndKey_.CompareStored(bytes) > 0) return 1;
  return 0;
}

void TBRNCursorIndexNavigator::prepareRangeKeys(TBRNRangeFilter& range) {
  const TBRNIndexKeyLayout& layout = GetLayout();
  // The stamp changed when bounds were lent: keys prepared under it were
  // prepared from the copied bounds.
  if (preparedStamp_ == range.GetBoundsStamp() && preparedLayout_ == &layout) return;
  // Invalid until both bounds are prepared: a failure leaves nothing cached.
  preparedStamp_ = 0;
  preparedLayout_ = nullptr;
  // Encoded at once and kept under the stamp: lent bounds need no copy.
  const TBRNContainedIndexKeyValues* start = range.PeekRangeStart();
  const TBRNContainedIndexKeyValues* end = range.PeekRangeEnd();
  hasRangeStart_ = start != nullptr;
  hasRangeEnd_ = end != nullptr;
  if (hasRangeStart_) rangeStartKey_.Prepare(layout, *start, 0, false);
  if (hasRangeEnd_) rangeEndKey_.Prepare(layout, *end, 0, false);
  ++RangeKeysPrepared;
  preparedStamp_ = range.GetBoundsStamp();
  preparedLayout_ = &layout;
}

const TBRNSparseBitmap* TBRNCursorIndexNavigator::GetAcceptedRows() {
  return cursor_.GetFiltered() ? &cursor_.GetFilterSet() : nullptr;
}

bool TBRNCursorIndexNavigator::GetSearchKeyActive() {
  return cursor_.SearchKeyActiveFor(GetIndexNumber());
}

int32_t TBRNCursorIndexNavigator::CompareWithSearchKey(const TBRNKeyValues& key) {
  return cursor_.CompareWithSearchKey(key);
}

// ---------------------------------------------------------------------------
// TBRNCursorIndexNavigators

TBRNCursorIndexNavigators::TBRNCursorIndexNavigators(TBRNLocalCursor& cursor,
                                                     TBRNVirtualTableManager& table)
    : cursor_(cursor), table_(table) {}

TBRNCursorIndexNavigators::~TBRNCursorIndexNavigators() = default;

TBRNCursorIndexNavigator& TBRNCursorIndexNavigators::make(int32_t index) const {
  if (index < 0 || index >= int32_t(navigators_.size()))
    throw std::logic_error("no key navigator for index " + std::to_string(index));
  auto& navigator = navigators_[size_t(index)];
  if (!navigator)
    navigator =
        std::make_unique<TBRNCursorIndexNavigator>(cursor_, index, table_.GetIndexManager());
  return *navigator;
}

void TBRNCursorIndexNavigators::Reset() {
  navigators_.clear();
  snapshot_.clear();
  TBRNIndexes* indexes = table_.GetIndexes();
  for (int32_t i = 0; i < indexes->Count(); ++i) snapshot_.push_back(indexes->GetItem(i));
  navigators_.resize(snapshot_.size());
  snapshotList_ = indexes;
  snapshotStamp_ = indexes->GetEditStamp();
}

bool TBRNCursorIndexNavigators::IndexesChanged() const {
  TBRNIndexes* indexes = table_.GetIndexes();
  // Members come and go only through the list's operations, each of which
  // moves its edit stamp, and no other list ever shows the same stamp: the
  // same list at the same stamp holds the members of the snapshot.
  if (indexes == snapshotList_ && indexes->GetEditStamp() == snapshotStamp_) return false;
  if (indexes->Count() != int32_t(snapshot_.size())) return true;
  for (int32_t i = 0; i < indexes->Count(); ++i) {
    if (indexes->GetItem(i) != snapshot_[size_t(i)]) return true;
  }
  // Edited back to the same members (or replaced by a list holding them).
  snapshotList_ = indexes;
  snapshotStamp_ = indexes->GetEditStamp();
  return false;
}

std::vector<int32_t> TBRNCursorIndexNavigators::Renew() {
  const std::vector<TBRNIndex*> previous = snapshot_;
  Reset();
  std::vector<int32_t> moved(previous.size(), -1);
  for (size_t i = 0; i < previous.size(); ++i) {
    for (size_t j = 0; j < snapshot_.size(); ++j) {
      if (snapshot_[j] == previous[i]) moved[i] = int32_t(j);
    }
  }
  return moved;
}

void TBRNCursorIndexNavigators::Clear() {
  navigators_.clear();
}

}  // namespace brn
