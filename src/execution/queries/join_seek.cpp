#include "execution/queries/join_seek.h"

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
    if (!filter_.SeekEqualRows(rows_, rowLimit_)) return false;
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
