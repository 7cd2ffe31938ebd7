#pragma once

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "storage/rows/row_file_navigator.h"

namespace brn {

class TBRNCursorValue;
class TBRNEvaluatorContext;
class TBRNExprToken;
class TBRNLocalCursor;
class TBRNQueryFilter;
class TBRNRowsetManager;
class TBRNRowsetRow;
class TBRNSparseBitmap;
class TBRNTableManager;

// Reads the rows of a joined table for the current outer rows straight from
// an index and the row file, instead of re-keying the table's cursor and
// stepping it: the join filter's one equality is sought in its index
// (TBRNExprFilter::SeekEqualRows), the rows the cursor's other query
// filters would drop are dropped, and each row is bound, pinned in the row
// cache, to the context entry the table's column references read. The rows
// and their order are the cursor's: its set would hold the same rows,
// visited by ascending row number; rows whose status is not live are
// skipped as the cursor walk skips them.
//
// An equality of an integer column no index serves
// (TBRNExprFilter::IntegerEqualityColumn) is looked up instead in the
// table's rows sorted by the column's value, read once from the row file
// and again whenever the table's change count moved: a re-key would test
// the condition on every row of the table for every outer row.
//
// States: idle (the cursor serves the table: its filter was re-keyed),
// walking (Start found the rows of the key) and at end (as a cursor past
// its last row: the table's row reads NULL, the value's row cleared).
//
// Contract: made for one join filter of one build, while the build holds
// the table's Read lock, so that no other writer changes the table. A
// change of its own (a routine the query calls) moves the table's change
// count: the next Step then answers HandedBack and the caller gives the
// table back to its cursor. Release before the filter or the cursor goes;
// while walking, the context entry is this object's row values. Used by
// the build's thread only.
class TBRNJoinSeek {
 public:
  enum class TStep : uint8_t { Row, End, HandedBack };

  // nullptr when the cursor is not a plain local cursor on a base table
  // (no row filter, no live query behind it) or the table has no row
  // source.
  static std::unique_ptr<TBRNJoinSeek> For(TBRNExprToken* join, TBRNCursorValue& value,
                                           TBRNQueryFilter& filter,
                                           TBRNEvaluatorContext& context);
  ~TBRNJoinSeek();
  TBRNJoinSeek(const TBRNJoinSeek&) = delete;
  TBRNJoinSeek& operator=(const TBRNJoinSeek&) = delete;

  // Seeks the rows of the key the outer rows give now and starts walking
  // them; false (idle) when the cursor must serve instead (it has to catch
  // up with the table, or other filters shape its rows): the caller then
  // re-keys the filter.
  bool Start();
  // While not idle: the first (again) or next row. Row: bound; End: none
  // left, the table reads NULL; HandedBack: the table changed, the seek is
  // idle and the cursor must serve from the first row after LastRow.
  TStep Step(bool first);
  bool Idle() const { return state_ == TState::Idle; }
  bool AtEnd() const { return state_ == TState::AtEnd; }
  // The row last bound by Step (0 when none since Start).
  int32_t LastRow() const { return last_; }
  TBRNExprToken* Join() const { return join_; }
  // Unbinds the row (the context entry reads the value's row again) and
  // goes idle. Idempotent; never raises.
  void Release() noexcept;
  // While not idle: unbinds the row and stands at the end, as after the
  // last row (the table reads NULL); the rows of the key are kept for a
  // Step from the first row again.
  void StandAtEnd();

 private:
  enum class TState : uint8_t { Idle, Walking, AtEnd };
  TBRNJoinSeek(TBRNExprToken* join, TBRNCursorValue& value, TBRNLocalCursor& cursor,
               TBRNTableManager& table, TBRNQueryFilter& filter, TBRNEvaluatorContext& context);
  void bind(const TBRNValues* row);
  void unbind() noexcept;
  // The rows of the key the outer rows give now, into rows_, through
  // byValue_; false when the filter is not such an equality or the rows
  // could not be read (the cursor serves then).
  bool lookUp();
  bool readByValue(int32_t column);

  TBRNExprToken* join_;
  TBRNCursorValue& value_;
  TBRNLocalCursor& cursor_;
  TBRNTableManager& table_;
  TBRNRowsetManager& file_;
  TBRNQueryFilter& filter_;
  TBRNEvaluatorContext& context_;
  size_t slot_;
  TBRNRowsetRowValues values_;
  TBRNRowsetRow* pinned_ = nullptr;
  TState state_ = TState::Idle;
  std::vector<int32_t> rows_;
  std::vector<const TBRNSparseBitmap*> others_;
  int32_t rowLimit_ = 0;
  size_t next_ = 0;
  int32_t last_ = 0;
  int64_t changeCount_ = 0;
  // (value, row) of every live row whose cell of byValueColumn_ is not
  // NULL, in that order, as the table stood at change count
  // byValueChanges_; byValueColumn_ is -1 until read.
  std::vector<std::pair<int64_t, int32_t>> byValue_;
  int32_t byValueColumn_ = -1;
  int64_t byValueChanges_ = 0;
};

}  // namespace brn
