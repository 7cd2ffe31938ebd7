#pragma once

#include <cstdint>
#include <memory>

#include "execution/filters/local_filter.h"

namespace brn {

// The rows whose key of index IndexNo lies between the range's start and
// end (both inclusive; fewer values than key columns compare the leading
// columns). Kind 0, Level 2. The bounds exist from the first Prepare until
// Unprepare; their key buffers are made when they are first read or
// written (a range whose bounds are lent and only peeked at, a key lookup's
// at every execution, never makes them).
class TBRNRangeFilter : public TBRNLocalFilter {
 public:
  explicit TBRNRangeFilter(TBRNFilterCursor& cursor);
  ~TBRNRangeFilter() override;

  void SetActive(bool value) override;
  // SetActive(false) that leaves Rows as they are: for a range whose rows
  // are written whole (assigned or merged into) before it is used again,
  // where clearing them first is a wasted pass.
  void DeactivateKeepingRows();
  void Prepare(int32_t indexNo) override;
  void Unprepare() override;
  void MergeRange(TBRNLocalFilter* filter) override;
  // The first merge, of the key bounds source noted in index indexNo (as
  // an expression range built from them would carry them), for the bounds
  // alone: Rows keep whatever they held. Only for a caller that reads no
  // rows of this range and merges nothing more into it before the next
  // deactivation.
  // The bounds are borrowed, not copied: a key lookup re-keyed at every
  // execution seldom moves where its range is read (past its row, back,
  // to its last row, or after a change). They are copied into the range's
  // own bounds on first read (GetRangeStart, GetRangeEnd), or when source
  // hands them over before it notes other bounds or leaves its list; a
  // deactivation, Unprepare or rewrite of this range lets them go uncopied
  // (an inactive range's bounds are not read).
  void MergeKeyBoundsOnly(TBRNLocalFilter& source, int32_t indexNo);
  // The first merge of other's bounds, as MergeRange makes it, for the
  // bounds alone (copied): Rows keep whatever they held. Only for a caller
  // that reads no rows of this range and merges nothing more into it before
  // the next deactivation.
  void MergeBoundsOnly(TBRNRangeFilter& other);
  void Build(int32_t mode, int32_t indexNo) override;
  bool RowPasses(const TBRNRowValues& rowValues) override;
  void AddRow(int32_t rowNo, const TBRNRowValues& rowValues) override;

  // The start and end bounds: nullptr before the first Prepare and after
  // Unprepare. Borrowed bounds are copied in first, so that what is read
  // (or written) is never a lender's bounds, which it may replace later.
  TBRNContainedIndexKeyValues* GetRangeStart() {
    settleBounds();
    return rangeStart_.get();
  }
  TBRNContainedIndexKeyValues* GetRangeEnd() {
    settleBounds();
    return rangeEnd_.get();
  }
  // The bounds as GetRangeStart and GetRangeEnd would show them now, for a
  // reader that derives what it needs at once (under GetBoundsStamp) and
  // keeps no pointer: lent bounds are read where they lie instead of being
  // copied in first. They are the same values, since a lender hands its
  // bounds over before it changes them.
  const TBRNContainedIndexKeyValues* PeekRangeStart();
  const TBRNContainedIndexKeyValues* PeekRangeEnd();

  // A stamp of the bounds as they stand: it changes whenever the filter
  // activates, deactivates, allocates, frees or rewrites its bounds, and no
  // two filters of the process ever hand out the same stamp. Whoever
  // writes into the bounds from outside calls BoundsChanged afterwards, so
  // that what a reader derived from the bounds (an index navigator's
  // prepared search keys) is derived again.
  uint64_t GetBoundsStamp() const { return boundsStamp_; }
  void BoundsChanged();

  bool KeysAllocated = false;
  int32_t IndexNo = -1;
  bool Merged = false;

 protected:
  // Makes rangeStart_ and rangeEnd_ when the range is prepared and has
  // none yet, then copies borrowed bounds into them (nothing when none are
  // pending). Every member that reads or writes those calls it first, after
  // its Prepare.
  void settleBounds() {
    if (lender_ != nullptr || (KeysAllocated && !rangeStart_)) settleBoundsNow();
  }

  std::unique_ptr<TBRNContainedIndexKeyValues> rangeStart_;
  std::unique_ptr<TBRNContainedIndexKeyValues> rangeEnd_;

 private:
  friend class TBRNLocalFilter;
  void settleBoundsNow();
  // Lets borrowed bounds go uncopied.
  void dropLender();

  uint64_t boundsStamp_ = 0;
  // The filter whose noted key bounds stand for rangeStart_ and rangeEnd_
  // until they are copied (see MergeKeyBoundsOnly); it points back here.
  TBRNLocalFilter* lender_ = nullptr;
};

// A range derived from a set the cursor gives it: Build keeps Rows and sets
// the bounds to the lowest and highest key of its rows. Kind 2, Level 0.
class TBRNExprRangeFilter : public TBRNRangeFilter {
 public:
  explicit TBRNExprRangeFilter(TBRNFilterCursor& cursor);
  ~TBRNExprRangeFilter() override;
  void Build(int32_t mode, int32_t indexNo) override;
  // What Build does when Rows is a subset of source's set and source noted
  // the key bounds of its set in index indexNo: those bounds are taken
  // instead of reading each row.
  void BuildFromKeyBounds(const TBRNLocalFilter& source, int32_t indexNo);
  // What Build does, the bounds read from the rows of rows instead of
  // Rows, which keep whatever they held: for a caller that reads no rows of
  // this range (it merges the bounds alone, see MergeBoundsOnly).
  void BuildBoundsOf(const TBRNSparseBitmap& rows, int32_t indexNo);

 private:
  // The row values the bounds are read through, kept from build to build
  // (a cursor re-keyed at every execution builds this filter each time)
  // while the table shows the same columns and structure.
  std::unique_ptr<TBRNRowsetRowValues> boundsRow_;
  const TBRNColumns* boundsColumns_ = nullptr;
  int32_t boundsColumnCount_ = 0;
  uint32_t boundsStructure_ = 0;
};

// The rows between two sequence numbers in index order; the cursor fills
// the set and the bounds. Kind 3, Level 2.
class TBRNSeqRangeFilter : public TBRNRangeFilter {
 public:
  explicit TBRNSeqRangeFilter(TBRNFilterCursor& cursor);
  void Build(int32_t mode, int32_t indexNo) override;

  int32_t SeqStart = 0;
  int32_t SeqEnd = 0;
};

}  // namespace brn
