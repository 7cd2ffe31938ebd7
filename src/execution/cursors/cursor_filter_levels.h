#pragma once

#include <climits>
#include <cstdint>
#include <memory>
#include <vector>

#include "execution/filters/local_filter.h"
#include "execution/filters/range_filters.h"

namespace brn {

class TBRNRowValues;
class TBRNSparseBitmap;

// The filters and ranges of one filter level of a local cursor.
struct TBRNCursorFilterLevel {
  std::unique_ptr<TBRNLocalFilters> QueryFilters;
  std::unique_ptr<TBRNLocalFilters> UserFilters;
  // The index whose order the level's ranges follow (-1: none).
  int32_t LevelIndex = -1;
  TBRNRangeFilter* KeyRange = nullptr;  // owned by UserFilters
  std::unique_ptr<TBRNRangeFilter> CombinedRange;
  // The expression and sequence ranges are made at their first use (by
  // MakeExprRange and MakeSequenceRange): most cursors never take either,
  // and making and freeing them cost a one-row query as much as reading
  // its row. Null stands for a range never used, which is inactive.
  std::unique_ptr<TBRNExprRangeFilter> ExprRange;
  bool SequenceRangeSet = false;
  std::unique_ptr<TBRNSeqRangeFilter> SequenceRange;

  bool ExprRangeActive() const { return ExprRange != nullptr && ExprRange->Active; }
  bool SequenceRangeActive() const { return SequenceRange != nullptr && SequenceRange->Active; }
  // The range, made for cursor when the level had none yet.
  TBRNExprRangeFilter& MakeExprRange(TBRNFilterCursor& cursor);
  TBRNSeqRangeFilter& MakeSequenceRange(TBRNFilterCursor& cursor);
};

// The filter levels of a local cursor: level 0 is the cursor's own table
// level, the last one the top level (views stack levels on the cursor).
// Each level holds the query filters (a query's or DML statement's
// conditions) and the user filters (expression filters and the key range),
// and the ranges that narrow the rows in an index's order.
//
// What the levels hold together is combined into the cursor's filter set,
// a bitmap of the visible rows: Combine makes it from the filters' own row
// sets as they were last built.
//
// A filter whose condition reads values the cursor computes (a live view's
// or derived table's computed column) is tested only on the rows that the
// other conditions keep, so that a value failing for a row they remove
// never fails its reader: the rows kept by every level below its own (each
// a view's own conditions under its reader's), by the filters computing
// values before it in its level, and by every filter computing nothing of
// its own and the higher levels (the reader's conditions on other
// columns). A sequence range (RANGE) counts the rows of its level's query
// filters: from a level holding one upwards, no higher level's filter
// narrows the rows a lower level's filter is tested on. Combine builds such
// filters once the others are built, whenever a filter of any level was
// built, activated, deactivated, added or dropped since their last build
// (ComputingStale).
//
// Threads: used by the thread of the cursor that owns them.
class TBRNCursorFilterLevels {
 public:
  // The cursor outlives the levels.
  explicit TBRNCursorFilterLevels(TBRNFilterCursor& cursor) : cursor_(cursor) {}

  int32_t Count() const { return int32_t(levels_.size()); }
  bool Empty() const { return levels_.empty(); }
  // The top level; there is one while the cursor is open.
  TBRNCursorFilterLevel& Top() const { return *levels_.back(); }
  // Level i, 0 <= i < Count().
  TBRNCursorFilterLevel& At(int32_t i) const { return *levels_.at(size_t(i)); }
  // One more level, empty, with its ranges in the order of index
  // levelIndex.
  void Add(int32_t levelIndex);
  void Clear() { levels_.clear(); }

  // After the table's index list changed: each level follows its index to
  // its new position (moved[old position], -1 when it went) and gets new,
  // empty ranges, so that its key and sequence ranges are cancelled.
  void FollowIndexes(const std::vector<int32_t>& moved);
  // Every level's expression, sequence and combined ranges inactive, ready
  // for Combine to set up again.
  void DeactivateRanges();
  // Whether every active filter of the first levelCount levels accepts
  // values: those computing nothing first (query lists, then user lists),
  // then those computing values, level by level.
  bool RowPassesAll(const TBRNRowValues& values, int32_t levelCount = INT32_MAX);
  // Every filter of every level built again for the first size rows (those
  // computing values by the next Combine that builds them).
  void BuildAll(int32_t size);
  // After the cursor's own change of a row: each active filter of every
  // level takes the row in or out (deleted: out of all). A filter
  // computing values tests the row only where the others keep it, as its
  // build does; a value failing for the written row takes the row out of
  // that filter instead of failing the change, which nothing reads.
  void UpdateRow(int32_t row, bool deleted, const TBRNRowValues& values);

  // Combines the filters of every level into set (sized for the table);
  // ordered: the cursor moves in an index's order, which a narrow set's
  // expression range can follow. With buildComputing the filters computing
  // values are built first where ComputingStale; without, they take part
  // with the rows of their last build. Answers the number of rows in set
  // when it counted them on the way (and changed nothing since), else -1.
  int32_t Combine(TBRNSparseBitmap& set, bool ordered, bool buildComputing = true);
  // Whether an active filter of any level computes values.
  bool AnyActiveComputing() const;
  // Whether an active filter computes values and the filters were built,
  // activated, deactivated, added or dropped, or a sequence range was set,
  // since Combine last built those filters.
  bool ComputingStale();
  // For a set that is exactly the rows of filter (count rows, filter's
  // Rows.Size slots), the one active filter of the one level, not a key
  // range, on a cursor that moves in an index's order: sets up the
  // combined range as Combine sets it up for such a set (the expression
  // range Combine merges it from, which nothing else reads, stays
  // inactive) and answers true; answers false, with nothing changed, where
  // Combine would change the set itself. Call after DeactivateRanges.
  bool RangeOverSoleFilter(TBRNLocalFilter& filter, int32_t count);
  // Whether the set is the AND of the top level's active query filters
  // alone: one level, no sequence range, no active user filter and no
  // active key-range query filter.
  bool QueryFiltersAlone() const;
  // Whether a filter or the sequence range of any level narrows the rows
  // (a view's own conditions sit on the level below its reader's).
  bool AnyActive() const;
  // Whether the levels hold nothing but a query's: one level whose user
  // list has only its unused key range, and no sequence range unless
  // sequenceRangeAllowed.
  bool HoldOnlyQueryState(bool sequenceRangeAllowed) const;

 private:
  // One filter or level as ComputingStale compares them.
  struct TStampEntry {
    const void* Item = nullptr;
    uint64_t Stamp = 0;
    int32_t Handle = 0;
    int32_t SequenceStart = 0;
    int32_t SequenceEnd = 0;
    bool Active = false;
    bool operator==(const TStampEntry&) const = default;
  };
  void takeStamp(std::vector<TStampEntry>& entries) const;
  // Whether level `from` or a level above it holds a sequence range.
  bool sequenceRangeFrom(size_t from) const;
  // Builds filter, which computes values and belongs to level `at` (its
  // query list when inQueryList), on the rows set holds (when started) that
  // the filters computing nothing of the levels above and, for a query
  // filter, of its level's user list keep.
  void buildComputingFilter(TBRNLocalFilter& filter, size_t at, bool inQueryList,
                            const TBRNSparseBitmap& set, bool started);

  TBRNFilterCursor& cursor_;
  std::vector<std::unique_ptr<TBRNCursorFilterLevel>> levels_;
  // The stamp of the filters when Combine last built those computing
  // values (Built), and the one ComputingStale takes now (Current); made by
  // the first ComputingStale that finds a filter computing values.
  struct TStamps {
    std::vector<TStampEntry> Built;
    std::vector<TStampEntry> Current;
  };
  std::unique_ptr<TStamps> stamps_;
};

}  // namespace brn
