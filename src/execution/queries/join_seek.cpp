#include "execution/queries/join_seek.h"

#include <algorithm>
#include <climits>
#include <typeinfo>

#include "execution/cursors/local_cursor.h"
#include "execution/evaluator/evaluator_context.h"
#include "execution/filters/filter_expr.h"
#include "execution/queries/cursor_value.h"
#include "foundation/core/sparse_bitmap.h"
#include "sql/tree/expr_token.h"
#include "storage/files/buffer_cache.h"
#include "storage/files/table_file_guards.h"
#include "storage/rows/row_file.h"
#include "storage/tables/table_manager.h"

namespace brn {

std::unique_ptr<TBRNJoinSeek> TBRNJoinSeek::For(TBRNExprToken* join, TBRNCursorValue& value,
                                                TBRNQueryFilter& filter,
                                                TBRNEvaluatorContext& context) {
  const TBRNExprToken* table = join != nullptr ? join->JoinTable : nullptr;
  auto* cursor = dynamic_cast<TBRNLocalCursor*>(value.GetCursor());
  if (table == nullptr || table->RowSource < 0 || cursor == nullptr ||
      typeid(*cursor) != typeid(TBRNLocalCursor) || cursor->GetClosed() ||
      cursor->QueryLink != nullptr || cursor->HasRowFilter() || value.GetRow() == nullptr)
    return nullptr;
  auto* manager = dynamic_cast<TBRNTableManager*>(&cursor->GetTableManager());
  if (manager == nullptr || manager->GetRowsetManager() == nullptr) return nullptr;
  return std::unique_ptr<TBRNJoinSeek>(
      new TBRNJoinSeek(join, value, *cursor, *manager, filter, context));
}

TBRNJoinSeek::TBRNJoinSeek(TBRNExprToken* join, TBRNCursorValue& value, TBRNLocalCursor& cursor,
                           TBRNTableManager& table, TBRNQueryFilter& filter,
                           TBRNEvaluatorContext& context)
    : join_(join),
      value_(value),
      cursor_(cursor),
      table_(table),
      file_(*table.GetRowsetManager()),
      filter_(filter),
      context_(context),
      slot_(size_t(join->JoinTable->RowSource)),
      values_(table.GetColumns(), &table) {
  values_.Evaluator = &table.GetEvaluator();
  values_.Context = &table.GetContext();
}

TBRNJoinSeek::~TBRNJoinSeek() {
  Release();
}

void TBRNJoinSeek::bind(const TBRNValues* row) {
  if (context_.CurrentRows.size() <= slot_) context_.CurrentRows.resize(slot_ + 1);
  context_.CurrentRows[slot_] = row;
}

void TBRNJoinSeek::unbind() noexcept {
  if (pinned_ == nullptr) return;
  TBRNRowsetRow* row = pinned_;
  pinned_ = nullptr;
  values_.SetRow(nullptr);
  bind(value_.GetRowValues());
  file_.ReleaseRow(row);
}

void TBRNJoinSeek::Release() noexcept {
  unbind();
  state_ = TState::Idle;
}

void TBRNJoinSeek::StandAtEnd() {
  if (state_ == TState::Idle) return;
  unbind();
  state_ = TState::AtEnd;
  value_.ReadEndRow();
}

bool TBRNJoinSeek::Start() {
  Release();
  if (!cursor_.QueryFilterRowsAlone(filter_.Handle, others_, rowLimit_)) return false;
  {
    TableReadBracket bracket(file_.GetHost());
    if (!filter_.SeekEqualRows(rows_, rowLimit_) && !lookUp()) return false;
  }
  // The rows of a key lie scattered over the row cache: their buffers are
  // all asked for at once, so that the memory waits overlap. A row buffer
  // spans more than one cache line, and the pin and the header fields the
  // read touches lie past the first.
  for (const int32_t n : rows_)
    if (const TBRNTableFileBuffer* buffer = file_.FindBuffer(n)) {
      // Lines of 64 bytes: the object need not start at a line's start,
      // hence its last byte as well.
      const auto* bytes = reinterpret_cast<const char*>(buffer);
      for (size_t offset = 0; offset < sizeof(TBRNRowsetRow); offset += 64)
        __builtin_prefetch(bytes + offset);
      __builtin_prefetch(bytes + sizeof(TBRNRowsetRow) - 1);
    }
  changeCount_ = table_.GetChangeCount();
  state_ = TState::Walking;
  next_ = 0;
  last_ = 0;
  return true;
}

bool TBRNJoinSeek::readByValue(int32_t column) {
  byValueColumn_ = -1;
  byValue_.clear();
  const int32_t count = table_.GetPhysicalRowCount();
  byValue_.reserve(size_t(std::max(count, 0)));
  struct TRowHold {
    TBRNRowsetManager& File;
    TBRNRowsetRowValues& Values;
    TBRNRowsetRow* Row = nullptr;
    ~TRowHold() {
      Values.SetRow(nullptr);
      if (Row != nullptr) File.ReleaseRow(Row);
    }
  };
  for (int32_t n = 1; n <= count; ++n) {
    bool restart = false;
    TRowHold hold{file_, values_};
    hold.Row = file_.GetRowChecked(n, n < count, 1, count - n + 1, restart);
    // The cache was emptied under the read: the cursor serves.
    if (hold.Row == nullptr) return false;
    if (hold.Row->Status != kRowLive) continue;
    values_.SetRow(hold.Row);
    const TBRNValue* cell = values_.GetItem(column);
    if (cell == nullptr) return false;
    if (cell->GetNull()) continue;
    const TBRNDataTypeCode type = cell->GetDataType();
    if (type != dtSmallInt && type != dtInteger && type != dtBigInt) return false;
    byValue_.emplace_back(cell->GetAsBigInt(), n);
  }
  std::sort(byValue_.begin(), byValue_.end());
  byValueColumn_ = column;
  byValueChanges_ = table_.GetChangeCount();
  return true;
}

bool TBRNJoinSeek::lookUp() {
  int32_t column = -1;
  if (!filter_.IntegerEqualityColumn(column)) return false;
  if ((byValueColumn_ != column || byValueChanges_ != table_.GetChangeCount()) &&
      !readByValue(column))
    return false;
  rows_.clear();
  // A re-key tests the condition only on the rows the other filters keep:
  // with none of the rows that could pass among them, the operand is not
  // evaluated here either (nor raises).
  const auto kept = [this](int32_t n) {
    if (n > rowLimit_) return false;
    for (const TBRNSparseBitmap* other : others_)
      if (!other->IsBitSet(n)) return false;
    return true;
  };
  if (std::none_of(
          byValue_.begin(), byValue_.end(),
          [&kept](const std::pair<int64_t, int32_t>& entry) { return kept(entry.second); }))
    return true;
  int64_t key = 0;
  bool null = false;
  if (!filter_.IntegerEqualityValue(key, null)) return false;
  if (null) return true;
  for (auto it = std::lower_bound(byValue_.begin(), byValue_.end(),
                                  std::pair<int64_t, int32_t>(key, INT32_MIN));
       it != byValue_.end() && it->first == key; ++it)
    if (it->second <= rowLimit_) rows_.push_back(it->second);
  return true;
}

TBRNJoinSeek::TStep TBRNJoinSeek::Step(bool first) {
  unbind();
  if (first) {
    next_ = 0;
    last_ = 0;
  }
  state_ = TState::Walking;
  if (table_.GetChangeCount() != changeCount_) {
    state_ = TState::Idle;
    return TStep::HandedBack;
  }
  TableReadBracket bracket(file_.GetHost());
  while (next_ < rows_.size()) {
    const int32_t n = rows_[next_++];
    bool kept = true;
    for (const TBRNSparseBitmap* other : others_) {
      if (!other->IsBitSet(n)) {
        kept = false;
        break;
      }
    }
    if (!kept) continue;
    bool restart = false;
    TBRNRowsetRow* row = file_.GetRowChecked(n, false, 1, 0, restart);
    if (row == nullptr) {
      // The cache was emptied under the walk: the cursor catches up.
      state_ = TState::Idle;
      return TStep::HandedBack;
    }
    if (row->Status != kRowLive) {
      file_.ReleaseRow(row);
      continue;
    }
    // The bytes of the row bound now were asked for by the step before,
    // but for the walk's first row: asked for here, their wait overlaps
    // the next row's and the work before the row's columns are read.
    __builtin_prefetch(row->Data());
    if (next_ < rows_.size())
      if (const TBRNTableFileBuffer* ahead = file_.FindBuffer(rows_[next_]))
        __builtin_prefetch(ahead->Data());
    pinned_ = row;
    values_.SetRow(row);
    bind(&values_);
    last_ = n;
    return TStep::Row;
  }
  state_ = TState::AtEnd;
  value_.ReadEndRow();
  return TStep::End;
}

}  // namespace brn
