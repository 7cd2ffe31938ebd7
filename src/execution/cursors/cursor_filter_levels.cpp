#include "execution/cursors/cursor_filter_levels.h"

#include <algorithm>
#include <utility>

#include "foundation/text/exception.h"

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

bool TBRNCursorFilterLevels::RowPassesAll(const TBRNRowValues& values, int32_t levelCount) {
  const size_t count = std::min(levels_.size(), size_t(std::max(levelCount, 0)));
  constexpr TBRNFilterSelection plain = TBRNFilterSelection::ComputingNothing;
  for (size_t i = 0; i < count; ++i)
    if (!levels_[i]->QueryFilters->RowPassesAll(values, plain)) return false;
  for (size_t i = 0; i < count; ++i)
    if (!levels_[i]->UserFilters->RowPassesAll(values, plain)) return false;
  constexpr TBRNFilterSelection computing = TBRNFilterSelection::Computing;
  for (size_t i = 0; i < count; ++i)
    if (!levels_[i]->QueryFilters->RowPassesAll(values, computing) ||
        !levels_[i]->UserFilters->RowPassesAll(values, computing))
      return false;
  return true;
}

void TBRNCursorFilterLevels::BuildAll(int32_t size) {
  for (auto& level : levels_) {
    level->QueryFilters->BuildFrom(0, size, level->LevelIndex);
    level->UserFilters->BuildFrom(0, size, level->LevelIndex);
  }
}

void TBRNCursorFilterLevels::UpdateRow(int32_t row, bool deleted, const TBRNRowValues& values) {
  bool computing = false;
  for (auto& level : levels_) {
    for (TBRNLocalFilters* list : {level->QueryFilters.get(), level->UserFilters.get()}) {
      for (int32_t i = 0; i < list->GetCount(); ++i) {
        TBRNLocalFilter* filter = list->GetItem(i);
        if (!filter->Active) continue;
        if (filter->ComputesValues()) {
          computing = true;
        } else if (deleted) {
          filter->RemoveRow(row);
        } else {
          filter->UpdateRow(row, values);
        }
      }
    }
  }
  if (!computing) return;
  // Whether the expression filters computing nothing of one list keep the
  // row (as they stand after the change).
  auto plainKeep = [row](const TBRNLocalFilters& list) {
    for (int32_t i = 0; i < list.GetCount(); ++i) {
      const TBRNLocalFilter* filter = list.GetItem(i);
      if (filter->Active && filter->Kind != 0 && !filter->ComputesValues() &&
          !filter->Rows->IsBitSet(row))
        return false;
    }
    return true;
  };
  // above[i]: those of the levels above level i keep it.
  std::vector<bool> above(levels_.size(), true);
  for (size_t i = levels_.size(); i-- > 1;)
    above[i - 1] =
        above[i] && plainKeep(*levels_[i]->QueryFilters) && plainKeep(*levels_[i]->UserFilters);
  // Whether the row stays in the filters of the levels below.
  bool below = !deleted;
  for (size_t i = 0; i < levels_.size(); ++i) {
    TBRNCursorFilterLevel& level = *levels_[i];
    const bool narrowedFromAbove = !sequenceRangeFrom(i);
    const bool queryPlain = plainKeep(*level.QueryFilters);
    const bool userPlain = plainKeep(*level.UserFilters);
    bool kept = below && queryPlain && (!narrowedFromAbove || (userPlain && above[i]));
    auto updateComputing = [&](TBRNLocalFilters& list) {
      for (int32_t k = 0; k < list.GetCount(); ++k) {
        TBRNLocalFilter* filter = list.GetItem(k);
        if (!filter->Active || !filter->ComputesValues()) continue;
        if (!kept) {
          filter->RemoveRow(row);
          continue;
        }
        try {
          filter->UpdateRow(row, values);
        } catch (const EBRNException&) {
          filter->RemoveRow(row);
        }
        kept = filter->Rows->IsBitSet(row);
      }
    };
    updateComputing(*level.QueryFilters);
    kept = kept && userPlain;
    updateComputing(*level.UserFilters);
    below = kept;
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

bool TBRNCursorFilterLevels::AnyActiveComputing() const {
  for (const auto& level : levels_)
    if (level->QueryFilters->AnyActiveComputing() || level->UserFilters->AnyActiveComputing())
      return true;
  return false;
}

void TBRNCursorFilterLevels::takeStamp(std::vector<TStampEntry>& entries) const {
  entries.clear();
  for (const auto& level : levels_) {
    TStampEntry mark;
    mark.Item = level.get();
    mark.Active = level->SequenceRangeSet;
    if (level->SequenceRangeSet && level->SequenceRange != nullptr) {
      mark.SequenceStart = level->SequenceRange->SeqStart;
      mark.SequenceEnd = level->SequenceRange->SeqEnd;
    }
    entries.push_back(mark);
    for (const TBRNLocalFilters* list : {level->QueryFilters.get(), level->UserFilters.get()})
      for (int32_t i = 0; i < list->GetCount(); ++i) {
        const TBRNLocalFilter* filter = list->GetItem(i);
        TStampEntry entry;
        entry.Item = filter;
        entry.Stamp = filter->BuildStamp;
        entry.Handle = filter->Handle;
        entry.Active = filter->Active;
        entries.push_back(entry);
      }
  }
}

bool TBRNCursorFilterLevels::ComputingStale() {
  if (!AnyActiveComputing()) return false;
  if (!stamps_) stamps_ = std::make_unique<TStamps>();
  takeStamp(stamps_->Current);
  return stamps_->Current != stamps_->Built;
}

bool TBRNCursorFilterLevels::sequenceRangeFrom(size_t from) const {
  for (size_t i = from; i < levels_.size(); ++i)
    if (levels_[i]->SequenceRangeSet) return true;
  return false;
}

void TBRNCursorFilterLevels::buildComputingFilter(TBRNLocalFilter& filter, size_t at,
                                                  bool inQueryList, const TBRNSparseBitmap& set,
                                                  bool started) {
  TBRNSparseBitmap& rows = *filter.Rows;
  const int32_t size = set.Size;
  bool narrowed = false;
  auto narrow = [&](const TBRNSparseBitmap& kept) {
    if (narrowed) {
      rows.AndBitmap(kept);
    } else {
      rows.Assign(kept);
      narrowed = true;
    }
  };
  if (started) narrow(set);
  if (!sequenceRangeFrom(at)) {
    // A filter computing values narrows by the parts of its condition that
    // compute none.
    auto narrowBy = [&](const TBRNLocalFilters& list) {
      for (int32_t i = 0; i < list.GetCount(); ++i) {
        TBRNLocalFilter* other = list.GetItem(i);
        if (!other->Active || other->Kind == 0) continue;
        if (!other->ComputesValues()) {
          narrow(*other->Rows);
          continue;
        }
        TBRNSparseBitmap plain(true, true, 0);
        plain.Size = size;
        if (other->BuildPartsComputingNothing(plain)) narrow(plain);
      }
    };
    if (inQueryList) narrowBy(*levels_[at]->UserFilters);
    for (size_t j = at + 1; j < levels_.size(); ++j) {
      narrowBy(*levels_[j]->QueryFilters);
      narrowBy(*levels_[j]->UserFilters);
    }
  }
  rows.Size = size;
  filter.ForgetKeyBounds();
  filter.Build(narrowed ? 2 : 0, levels_[at]->LevelIndex);
}

int32_t TBRNCursorFilterLevels::Combine(TBRNSparseBitmap& set, bool ordered, bool buildComputing) {
  const int32_t tableRows = set.Size;
  const bool rebuild = buildComputing && ComputingStale();
  bool started = false;
  // The rows of set when they were last counted, -1 once set changed since.
  int32_t counted = -1;
  auto combineList = [&](TBRNLocalFilters& list, TBRNCursorFilterLevel& level, bool& hasRange,
                         bool& hasOther) {
    list.Combine(set, level.CombinedRange.get(), started, hasRange, hasOther,
                 TBRNFilterSelection::ComputingNothing);
  };
  // The filters of list (at level at) that compute values, each built
  // first when rebuild on the rows kept so far: after the list's others.
  auto combineComputing = [&](TBRNLocalFilters& list, size_t at, bool inQueryList, bool& hasOther) {
    for (int32_t k = 0; k < list.GetCount(); ++k) {
      TBRNLocalFilter* filter = list.GetItem(k);
      if (!filter->Active || !filter->ComputesValues()) continue;
      if (rebuild) buildComputingFilter(*filter, at, inQueryList, set, started);
      hasOther = true;
      if (started) {
        set.AndBitmap(*filter->Rows);
      } else {
        set.Assign(*filter->Rows);
        started = true;
      }
    }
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
    combineComputing(*level.QueryFilters, i, true, hasOther);
    if (!level.SequenceRangeSet) {
      combineList(*level.UserFilters, level, hasRange, hasOther);
      combineComputing(*level.UserFilters, i, false, hasOther);
    }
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
    if (!hasRange && !keyBoundsMerged && !level.ExprRangeActive() && !level.SequenceRangeActive())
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
                                 ignoredOther, TBRNFilterSelection::ComputingNothing);
      combineComputing(*level.UserFilters, i, false, ignoredOther);
    }
  }
  if (rebuild) stamps_->Built = stamps_->Current;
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
