#include "execution/cursors/cursor_filter_levels.h"

#include <utility>

#include "foundation/core/sparse_bitmap.h"

namespace brn {

TBRNExprRangeFilter& TBRNCursorFilterLevel::MakeExprRange(TBRNFilterCursor& cursor) {
  if (ExprRange == nullptr) ExprRange = std::make_unique<TBRNExprRangeFilter>(cursor);
  return *ExprRange;
}

TBRNSeqRangeFilter& TBRNCursorFilterLevel::MakeSequenceRange(TBRNFilterCursor& cursor) {
  if (SequenceRange == nullptr) SequenceRange = std::make_unique<TBRNSeqRangeFilter>(cursor);
  return *SequenceRange;
}

void TBRNCursorFilterLevels::Add(int32_t levelIndex) {
  auto level = std::make_unique<TBRNCursorFilterLevel>();
  level->QueryFilters = std::make_unique<TBRNLocalFilters>(cursor_);
  level->UserFilters = std::make_unique<TBRNLocalFilters>(cursor_);
  level->LevelIndex = levelIndex;
  level->KeyRange = static_cast<TBRNRangeFilter*>(
      level->UserFilters->Add(std::make_unique<TBRNRangeFilter>(cursor_), true));
  level->CombinedRange = std::make_unique<TBRNRangeFilter>(cursor_);
  levels_.push_back(std::move(level));
}

void TBRNCursorFilterLevels::FollowIndexes(const std::vector<int32_t>& moved) {
  for (auto& level : levels_) {
    level->LevelIndex = level->LevelIndex < 0 ? -1 : moved[size_t(level->LevelIndex)];
    // Ranges were taken on the old list (and a filter reaches only the
    // indexes the table had when it was made): each level gets new, empty
    // ones, so its key and sequence ranges are cancelled.
    level->UserFilters->Remove(level->KeyRange);
    level->KeyRange = static_cast<TBRNRangeFilter*>(
        level->UserFilters->Add(std::make_unique<TBRNRangeFilter>(cursor_), true));
    level->CombinedRange = std::make_unique<TBRNRangeFilter>(cursor_);
    level->ExprRange.reset();
    level->SequenceRangeSet = false;
    level->SequenceRange.reset();
  }
}

void TBRNCursorFilterLevels::DeactivateRanges() {
  // Combine writes the rows of the expression range (assigned from the set)
  // and of the combined one (assigned at its first merge) whole before it
  // reads them: their old rows go there, not here. A key lookup's set is a
  // row or two, and clearing both ranges cost a point select as much as
  // combining.
  for (auto& level : levels_) {
    if (level->ExprRange != nullptr) level->ExprRange->DeactivateKeepingRows();
    if (level->SequenceRange != nullptr) level->SequenceRange->SetActive(false);
    level->CombinedRange->DeactivateKeepingRows();
  }
}

bool TBRNCursorFilterLevels::RowPassesAll(const TBRNRowValues& values) {
  for (auto& level : levels_) {
    if (!level->QueryFilters->RowPassesAll(values)) return false;
  }
  for (auto& level : levels_) {
    if (!level->UserFilters->RowPassesAll(values)) return false;
  }
  return true;
}

void TBRNCursorFilterLevels::BuildAll(int32_t size) {
  for (auto& level : levels_) {
    level->QueryFilters->BuildFrom(0, size, level->LevelIndex);
    level->UserFilters->BuildFrom(0, size, level->LevelIndex);
  }
}

void TBRNCursorFilterLevels::UpdateRow(int32_t row, bool deleted, const TBRNRowValues& values) {
  for (auto& level : levels_) {
    for (TBRNLocalFilters* list : {level->QueryFilters.get(), level->UserFilters.get()}) {
      if (deleted) {
        list->RemoveRowAll(row);
      } else {
        list->UpdateRowAll(row, values);
      }
    }
  }
}

namespace {

// An active filter of level that takes part in its set and noted the key
// bounds of its rows in index indexNo (the set being a subset of its rows,
// they bound the set); nullptr when none did.
TBRNLocalFilter* filterWithKeyBounds(const TBRNCursorFilterLevel& level, int32_t indexNo) {
  if (indexNo < 0) return nullptr;
  for (const TBRNLocalFilters* list : {level.QueryFilters.get(), level.UserFilters.get()}) {
    if (list == level.UserFilters.get() && level.SequenceRangeSet) break;
    for (int32_t i = 0; i < list->GetCount(); ++i) {
      TBRNLocalFilter* filter = list->GetItem(i);
      if (filter->Active && filter->KeyBoundsIndex == indexNo) return filter;
    }
  }
  return nullptr;
}

// The one active filter of level that its set is combined from, nullptr
// when there are none or several.
const TBRNLocalFilter* soleCombinedFilter(const TBRNCursorFilterLevel& level) {
  const TBRNLocalFilter* sole = nullptr;
  for (const TBRNLocalFilters* list : {level.QueryFilters.get(), level.UserFilters.get()}) {
    if (list == level.UserFilters.get() && level.SequenceRangeSet) break;
    for (int32_t i = 0; i < list->GetCount(); ++i) {
      const TBRNLocalFilter* filter = list->GetItem(i);
      if (!filter->Active) continue;
      if (sole != nullptr) return nullptr;
      sole = filter;
    }
  }
  return sole;
}

}  // namespace

int32_t TBRNCursorFilterLevels::Combine(TBRNSparseBitmap& set, bool ordered) {
  const int32_t tableRows = set.Size;
  bool started = false;
  // The rows of set when they were last counted, -1 once set changed since.
  int32_t counted = -1;
  auto combineList = [&](TBRNLocalFilters& list, TBRNCursorFilterLevel& level, bool& hasRange,
                         bool& hasOther) {
    list.Combine(set, level.CombinedRange.get(), started, hasRange, hasOther);
  };
  for (size_t i = 0; i < levels_.size(); ++i) {
    TBRNCursorFilterLevel& level = *levels_[i];
    bool hasRange = false;
    bool hasOther = false;
    bool wasStarted = started;
    // The combined range holds exactly the set's rows: only the expression
    // range, assigned from the set and bounded by keys of that same set,
    // was merged into it.
    bool combinedIsSet = false;
    // The combined range took the bounds of the set's key lookup directly.
    bool keyBoundsMerged = false;
    counted = -1;
    combineList(*level.QueryFilters, level, hasRange, hasOther);
    if (!level.SequenceRangeSet) combineList(*level.UserFilters, level, hasRange, hasOther);
    auto sequenceStep = [&] {
      if (!level.SequenceRangeSet) return;
      TBRNSeqRangeFilter& sequence = level.MakeSequenceRange(cursor_);
      sequence.Rows->Size = set.Size;
      sequence.Build(0, level.LevelIndex);
      sequence.SetActive(true);
      level.CombinedRange->MergeRange(&sequence);
    };
    if (wasStarted || started) {
      // A set narrowed to a few rows by filters other than ranges: the
      // index order walks only the keys of those rows.
      if (hasOther && ordered && tableRows > 0 && set.Size > 0) {
        // A key lookup's filter knows the keys of its rows from its index
        // walk: reading the rows again for them cost a point select about
        // a fifth of its time. When the set is that filter's rows alone,
        // the walk counted them too.
        TBRNLocalFilter* bounded = filterWithKeyBounds(level, level.LevelIndex);
        counted = i == 0 && bounded != nullptr && bounded->KeyBoundsRowCount >= 0 &&
                          soleCombinedFilter(level) == bounded
                      ? bounded->KeyBoundsRowCount
                      : set.CountSet();
        double share = double(counted) / double(set.Size) * 100.0;
        if (int32_t(share) < 2) {
          // Nothing merged into the combined range yet (no range filter of
          // the level is active): the set is bounded by keys of its own rows
          // (noted by its key lookup, or read from the rows by the
          // expression range, which leaves its copy of the set as it is),
          // and the combined range holds exactly the set's rows, so that
          // intersecting the set with them changes nothing.
          combinedIsSet = !level.CombinedRange->Merged;
          // With the lookup's bounds, unless a sequence range is merged after
          // them (and intersects those rows), nothing reads the rows of
          // either range before the next combination writes them again, and
          // only the bounds are taken.
          // The expression range would only carry the lookup's key bounds
          // there, and nothing else reads it: a point select neither makes
          // nor frees one.
          if (combinedIsSet && bounded != nullptr && !level.SequenceRangeSet) {
            level.CombinedRange->MergeKeyBoundsOnly(*bounded, level.LevelIndex);
            keyBoundsMerged = true;
          } else if (combinedIsSet && !level.SequenceRangeSet) {
            // Without the lookup's bounds they are read from the set's rows;
            // as above, neither range's rows are read before the next
            // combination writes them again, so neither takes a copy of
            // the set.
            TBRNExprRangeFilter& exprRange = level.MakeExprRange(cursor_);
            exprRange.BuildBoundsOf(set, level.LevelIndex);
            exprRange.SetActive(true);
            level.CombinedRange->MergeBoundsOnly(exprRange);
          } else {
            TBRNExprRangeFilter& exprRange = level.MakeExprRange(cursor_);
            exprRange.Rows->Assign(set);
            if (bounded != nullptr)
              exprRange.BuildFromKeyBounds(*bounded, level.LevelIndex);
            else
              exprRange.Build(0, level.LevelIndex);
            exprRange.SetActive(true);
            level.CombinedRange->MergeRange(&exprRange);
          }
        }
      }
      sequenceStep();
    } else {
      started = true;
      if (i == 0) set.SetAll();
      sequenceStep();
    }
    if (!hasRange && !keyBoundsMerged && !level.ExprRangeActive() &&
        !level.SequenceRangeActive())
      continue;
    // Nothing merged (a range without keys merges nothing): the combined
    // range holds no rows, as a range activated empty does.
    if (!level.CombinedRange->Merged) level.CombinedRange->Rows->ClearAll();
    level.CombinedRange->SetActive(true);
    // A sequence range merged after the expression range may narrow it.
    if (combinedIsSet && level.CombinedRange->Merged && !level.SequenceRangeActive()) {
      // Intersecting the set with a copy of itself changes nothing; a key
      // lookup's set went through this pass at every execution.
    } else if (hasOther || i > 0) {
      set.AndBitmap(*level.CombinedRange->Rows);
      counted = -1;
    } else {
      set.Assign(*level.CombinedRange->Rows);
      counted = -1;
    }
    if (level.SequenceRangeActive()) {
      counted = -1;
      bool ignoredRange = false;
      bool ignoredOther = false;
      bool stillStarted = true;
      level.UserFilters->Combine(set, level.CombinedRange.get(), stillStarted, ignoredRange,
                                 ignoredOther);
    }
  }
  return counted;
}

bool TBRNCursorFilterLevels::RangeOverSoleFilter(TBRNLocalFilter& filter, int32_t count) {
  if (levels_.size() != 1) return false;
  TBRNCursorFilterLevel& level = Top();
  const int32_t size = filter.Rows->Size;
  if (filter.Kind == 0 || level.SequenceRangeSet || size <= 0 ||
      soleCombinedFilter(level) != &filter)
    return false;
  // As Combine: a set of 2% of the rows or more is walked without a range.
  if (int32_t(double(count) / double(size) * 100.0) >= 2) return true;
  // A narrower one is bounded by the keys its filter noted; without them
  // Combine reads the rows for their keys and narrows the set to the range.
  if (filterWithKeyBounds(level, level.LevelIndex) != &filter || level.CombinedRange->Merged)
    return false;
  // Only the combined range is read: the bounds go there directly (lent,
  // copied only when a move reads them), not by way of the expression
  // range Combine merges them from.
  level.CombinedRange->MergeKeyBoundsOnly(filter, level.LevelIndex);
  level.CombinedRange->SetActive(true);
  return true;
}

bool TBRNCursorFilterLevels::AnyActive() const {
  for (const auto& level : levels_)
    if (level->QueryFilters->AnyActive() || level->UserFilters->AnyActive() ||
        level->SequenceRangeActive())
      return true;
  return false;
}

bool TBRNCursorFilterLevels::QueryFiltersAlone() const {
  if (levels_.size() != 1) return false;
  const TBRNCursorFilterLevel& level = Top();
  if (level.SequenceRangeSet || level.UserFilters->AnyActive()) return false;
  const TBRNLocalFilters& queryFilters = *level.QueryFilters;
  for (int32_t i = 0; i < queryFilters.GetCount(); ++i)
    if (queryFilters.GetItem(i)->Active && queryFilters.GetItem(i)->Kind == 0) return false;
  return true;
}

bool TBRNCursorFilterLevels::HoldOnlyQueryState(bool sequenceRangeAllowed) const {
  if (levels_.size() != 1) return false;
  const TBRNCursorFilterLevel& level = Top();
  // The key range lives in the user list: it must be the list's only entry
  // and stand unused.
  if (level.UserFilters->GetCount() != 1 || level.UserFilters->AnyActive()) return false;
  return !level.SequenceRangeSet || sequenceRangeAllowed;
}

}  // namespace brn
