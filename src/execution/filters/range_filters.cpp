#include "execution/filters/range_filters.h"

#include <algorithm>
#include <atomic>
#include <stdexcept>
#include <string>

#include "metadata/catalog/columns.h"
#include "storage/rows/row_file_navigator.h"
#include "storage/tables/table_manager.h"

namespace brn {

namespace {

// a against b in the order of layout's index (descending columns reversed),
// over the columns both have.
int32_t compareInIndexOrder(const TBRNKeyValues& a, const TBRNKeyValues& b,
                            const TBRNIndexKeyLayout& layout) {
  const int32_t count = std::min({a.GetCount(), b.GetCount(), layout.GetColumnCount()});
  for (int32_t i = 0; i < count; ++i) {
    const TBRNIndexKeyColumn& column = layout.GetColumn(i);
    int32_t c = a.GetItem(i)->Compare(*b.GetItem(i), 0, false, column.Collation);
    if (column.Descending) c = -c;
    if (c != 0) return c;
  }
  return 0;
}

// Stamps are drawn from one counter for every filter of the process
// (cursors of several sessions draw from several threads), so that a filter
// made where a freed one lived never repeats a stamp a reader cached.
std::atomic<uint64_t> nextBoundsStamp{0};

// The layout of the table's index indexNo. Taken from the table rather than
// from a key navigator: a range that only holds bounds needs no navigator
// (and no page buffer) of its own. An index the table does not have raises
// std::logic_error.
const TBRNIndexKeyLayout& indexLayoutOf(TBRNTableManager& table, int32_t indexNo) {
  const TBRNIndexKeyLayout* layout = indexNo >= 0 && indexNo < table.FileContext().GetIndexCount()
                                         ? table.FileContext().GetIndexLayout(indexNo)
                                         : nullptr;
  if (layout == nullptr)
    throw std::logic_error("range filter: the table has no index " + std::to_string(indexNo));
  return *layout;
}

}  // namespace

TBRNRangeFilter::TBRNRangeFilter(TBRNFilterCursor& cursor) : TBRNLocalFilter(cursor) {
  Kind = 0;
  Level = 2;
  BoundsChanged();
}

void TBRNRangeFilter::BoundsChanged() {
  boundsStamp_ = nextBoundsStamp.fetch_add(1, std::memory_order_relaxed) + 1;
}

TBRNRangeFilter::~TBRNRangeFilter() {
  Unprepare();
}

void TBRNRangeFilter::SetActive(bool value) {
  TBRNLocalFilter::SetActive(value);
  if (!value) {
    Merged = false;
    dropLender();
  }
  BoundsChanged();
}

void TBRNRangeFilter::DeactivateKeepingRows() {
  dropLender();
  Active = false;
  Merged = false;
  BoundsChanged();
}

void TBRNRangeFilter::Prepare(int32_t indexNo) {
  if (KeysAllocated) return;
  // Checked now, so that preparing for an index the table lacks raises
  // here; the key buffers wait for their first use (settleBounds).
  indexLayoutOf(Cursor.GetFilterTable(), indexNo);
  this->IndexNo = indexNo;
  KeysAllocated = true;
  BoundsChanged();
}

void TBRNRangeFilter::Unprepare() {
  dropLender();
  KeysAllocated = false;
  rangeStart_.reset();
  rangeEnd_.reset();
  BoundsChanged();
}

namespace {

void copyBound(TBRNKeyValues& target, const TBRNKeyValues& source) {
  for (int32_t i = 0; i < target.GetCount() && i < source.GetCount(); ++i)
    CopyKeyColumnValue(*target.GetItem(i), *source.GetItem(i));
}

}  // namespace

void TBRNRangeFilter::MergeKeyBoundsOnly(TBRNLocalFilter& source, int32_t indexNo) {
  if (Merged || source.KeyBoundsIndex != indexNo || !source.KeyBoundsLow)
    throw std::logic_error("range: a key-bounds merge must be the first merge of a range");
  Prepare(indexNo);
  dropLender();
  // A filter lends its bounds to one range at a time: another borrower
  // copies them first.
  source.HandOverKeyBounds();
  lender_ = &source;
  source.keyBoundsBorrower_ = this;
  Merged = true;
  BoundsChanged();
}

void TBRNRangeFilter::settleBoundsNow() {
  if (KeysAllocated && !rangeStart_) {
    const TBRNIndexKeyLayout& layout = indexLayoutOf(Cursor.GetFilterTable(), IndexNo);
    rangeStart_ = std::make_unique<TBRNContainedIndexKeyValues>(layout);
    rangeEnd_ = std::make_unique<TBRNContainedIndexKeyValues>(layout);
  }
  if (lender_ == nullptr) return;
  // Until the lender hands over, its bounds are exactly those it noted when
  // they were lent (it hands over before it notes others).
  copyBound(*rangeStart_, *lender_->KeyBoundsLow);
  copyBound(*rangeEnd_, lender_->GetKeyBoundsHigh());
  dropLender();
}

const TBRNContainedIndexKeyValues* TBRNRangeFilter::PeekRangeStart() {
  if (lender_ != nullptr) return lender_->KeyBoundsLow.get();
  return GetRangeStart();
}

const TBRNContainedIndexKeyValues* TBRNRangeFilter::PeekRangeEnd() {
  if (lender_ != nullptr) return &lender_->GetKeyBoundsHigh();
  return GetRangeEnd();
}

void TBRNRangeFilter::dropLender() {
  if (lender_ == nullptr) return;
  lender_->keyBoundsBorrower_ = nullptr;
  lender_ = nullptr;
}

void TBRNRangeFilter::MergeRange(TBRNLocalFilter* filter) {
  auto* other = dynamic_cast<TBRNRangeFilter*>(filter);
  if (other == nullptr || !other->Active || !other->KeysAllocated) return;
  other->settleBounds();
  Prepare(other->IndexNo);
  settleBounds();
  const TBRNIndexKeyLayout& layout = indexLayoutOf(Cursor.GetFilterTable(), IndexNo);
  auto copyKey = copyBound;
  if (!Merged) {
    copyKey(*rangeStart_, *other->rangeStart_);
    copyKey(*rangeEnd_, *other->rangeEnd_);
    Rows->Assign(*other->Rows);
    Merged = true;
    BoundsChanged();
    return;
  }
  if (compareInIndexOrder(*other->rangeStart_, *rangeStart_, layout) < 0)
    copyKey(*rangeStart_, *other->rangeStart_);
  if (compareInIndexOrder(*other->rangeEnd_, *rangeEnd_, layout) > 0)
    copyKey(*rangeEnd_, *other->rangeEnd_);
  Rows->AndBitmap(*other->Rows);
  BoundsChanged();
}

void TBRNRangeFilter::MergeBoundsOnly(TBRNRangeFilter& other) {
  if (Merged || !other.Active || !other.KeysAllocated)
    throw std::logic_error("range: a bounds merge must be the first merge of a range");
  other.settleBounds();
  Prepare(other.IndexNo);
  settleBounds();
  copyBound(*rangeStart_, *other.rangeStart_);
  copyBound(*rangeEnd_, *other.rangeEnd_);
  Merged = true;
  BoundsChanged();
}

void TBRNRangeFilter::Build(int32_t, int32_t indexNo) {
  Prepare(indexNo);
  settleBounds();
  TBRNFilterIndexNavigator& navigator = GetKeyNavigator(this->IndexNo);
  const TBRNIndexKeyLayout& layout = navigator.GetLayout();
  for (int32_t attempt = 0;; ++attempt) {
    Rows->ClearAll();
    bool restart = false;
    navigator.FindKey(*rangeStart_, 0, restart, false);
    if (!restart) {
      while (navigator.GetRowNumber() > 0 && !navigator.GetEof()) {
        if (compareInIndexOrder(navigator.GetCurrentKey(), *rangeStart_, layout) < 0) {
          // FindKey stands on the last key when every key is below the start.
          break;
        }
        if (compareInIndexOrder(navigator.GetCurrentKey(), *rangeEnd_, layout) > 0) break;
        navigator.AddCurrentRow(*Rows);
        if (!navigator.Next(restart)) break;
      }
    }
    if (!restart) return;
    if (attempt > 1000) throw std::runtime_error("range build: the index keeps changing");
  }
}

bool TBRNRangeFilter::RowPasses(const TBRNRowValues& rowValues) {
  settleBounds();
  return Cursor.RowInRange(*this, rowValues, IndexNo);
}

void TBRNRangeFilter::AddRow(int32_t rowNo, const TBRNRowValues& rowValues) {
  TBRNLocalFilter::AddRow(rowNo, rowValues);
  if (!RowPasses(rowValues)) Rows->ClearBit(rowNo, true);
}

TBRNExprRangeFilter::TBRNExprRangeFilter(TBRNFilterCursor& cursor) : TBRNRangeFilter(cursor) {
  Kind = 2;
  Level = 0;
}

TBRNExprRangeFilter::~TBRNExprRangeFilter() = default;

void TBRNExprRangeFilter::Build(int32_t, int32_t indexNo) {
  BuildBoundsOf(*Rows, indexNo);
}

void TBRNExprRangeFilter::BuildBoundsOf(const TBRNSparseBitmap& rows, int32_t indexNo) {
  Prepare(indexNo);
  settleBounds();
  TBRNTableManager& table = Cursor.GetFilterTable();
  TBRNColumns* columns = table.GetColumns();
  const int32_t count = columns != nullptr ? columns->Count() : 0;
  const uint32_t structure = table.FileContext().GetStructureChecksum();
  if (!boundsRow_ || boundsColumns_ != columns || boundsColumnCount_ != count ||
      boundsStructure_ != structure) {
    boundsRow_.reset();
    boundsRow_ = std::make_unique<TBRNRowsetRowValues>(columns, &table);
    boundsColumns_ = columns;
    boundsColumnCount_ = count;
    boundsStructure_ = structure;
  }
  ComputeKeyBounds(table, rows, this->IndexNo, *rangeStart_, *rangeEnd_, boundsRow_.get());
  BoundsChanged();
}

void TBRNExprRangeFilter::BuildFromKeyBounds(const TBRNLocalFilter& source, int32_t indexNo) {
  if (source.KeyBoundsIndex != indexNo || !source.KeyBoundsLow)
    throw std::logic_error("expression range: the filter noted no key bounds in that index");
  Prepare(indexNo);
  settleBounds();
  if (this->IndexNo != indexNo)
    throw std::logic_error("expression range: prepared for another index");
  const TBRNContainedIndexKeyValues& high = source.GetKeyBoundsHigh();
  for (int32_t i = 0; i < rangeStart_->GetCount() && i < source.KeyBoundsLow->GetCount(); ++i) {
    CopyKeyColumnValue(*rangeStart_->GetItem(i), *source.KeyBoundsLow->GetItem(i));
    CopyKeyColumnValue(*rangeEnd_->GetItem(i), *high.GetItem(i));
  }
  BoundsChanged();
}

TBRNSeqRangeFilter::TBRNSeqRangeFilter(TBRNFilterCursor& cursor) : TBRNRangeFilter(cursor) {
  Kind = 3;
  Level = 2;
}

void TBRNSeqRangeFilter::Build(int32_t, int32_t indexNo) {
  Prepare(indexNo);
  settleBounds();
  Cursor.FillSequenceRange(*this, this->IndexNo);
  BoundsChanged();
}

}  // namespace brn
