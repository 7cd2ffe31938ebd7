#include "storage/indexes/index_navigator.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <typeinfo>
#include <utility>

#include "foundation/core/sparse_bitmap.h"
#include "foundation/text/exception.h"
#include "foundation/text/string_helpers.h"
#include "storage/files/table_file_guards.h"
#include "storage/files/table_file_set.h"
#include "storage/indexes/index_file.h"
#include "storage/indexes/index_pages.h"

namespace brn {

namespace {

// No tree of int32 page numbers is this deep; a descent that gets there
// follows a cycle of child links.
constexpr int32_t kMaxDepth = 64;
// Restarts of one operation before it gives up: each restart re-reads the
// header, so only a writer changing the file without pause gets here.
constexpr int32_t kMaxRestarts = 1000;

// Releases the navigator's path when a scope ends, also by an exception.
class PathRelease {
 public:
  explicit PathRelease(TBRNIndexNavigator* navigator, void (TBRNIndexNavigator::*release)())
      : navigator_(navigator), release_(release) {}
  ~PathRelease() { (navigator_->*release_)(); }
  PathRelease(const PathRelease&) = delete;
  PathRelease& operator=(const PathRelease&) = delete;

 private:
  TBRNIndexNavigator* navigator_;
  void (TBRNIndexNavigator::*release_)();
};

// Search values as key values: the values themselves when they are key
// values, else a view of them bound to the index's layout.
class KeyView {
 public:
  KeyView(const TBRNIndexKeyLayout& layout, const TBRNValues& values) {
    // A filter's lookup passes its own key values: their exact type needs
    // no search of the class graph, and no view is made for them.
    keys_ = typeid(values) == typeid(TBRNContainedIndexKeyValues)
                ? static_cast<const TBRNContainedIndexKeyValues*>(&values)
                : dynamic_cast<const TBRNKeyValues*>(&values);
    if (keys_ == nullptr) {
      TBRNIndexKeyValues& view = view_.emplace(layout);
      int32_t count = std::min(values.GetCount(), layout.GetColumnCount());
      for (int32_t i = 0; i < count; ++i) view.Add(values.GetItem(i));
      keys_ = &view;
    }
  }
  const TBRNKeyValues& Get() const { return *keys_; }

 private:
  std::optional<TBRNIndexKeyValues> view_;
  const TBRNKeyValues* keys_ = nullptr;
};

}  // namespace

// Inline here, the one file that uses them: the inserts ask a memo for
// every key.
inline bool TBRNIndexNavigator::TLeafMemo::Valid(const TBRNIndexManager& file) const {
  return leaf_ != 0 && file.GetIndexTreeStamp() == stamp_;
}

inline void TBRNIndexNavigator::TLeafMemo::Note(int32_t leaf, const TBRNIndexManager& file) {
  leaf_ = leaf;
  stamp_ = file.GetIndexTreeStamp();
}

TBRNIndexNavigator::TBRNIndexNavigator(TBRNIndexManager* IndexFile, int32_t IndexNumber)
    : IndexFile(IndexFile),
      IndexNumber(IndexNumber),
      Layout(IndexFile->GetIndexHost()->GetIndexLayout(IndexNumber)),
      CurrentKey(*Layout) {
  SelectIndex();
  CurrentPage = IndexFile->NewPageBuffer();
}

TBRNIndexNavigator::~TBRNIndexNavigator() {
  releasePath();
  TBRNIndexManager::KeepPageBuffer(std::move(CurrentPage));
}

void TBRNIndexNavigator::SelectIndex() {
  IndexFile->SelectIndex(IndexNumber);
}

// ---- Path ----

TBRNIndexLevel& TBRNIndexNavigator::levelAt(int32_t depth) {
  while (int32_t(Levels.size()) <= depth)
    Levels.push_back(std::make_unique<TBRNIndexLevel>(*Layout));
  return *Levels[size_t(depth)];
}

void TBRNIndexNavigator::releasePath() {
  for (auto& level : Levels) {
    level->Key.Unbind();
    if (level->Page != nullptr) {
      TBRNIndexPage* page = level->Page;
      level->Page = nullptr;
      // The root's copy stands in the path unpinned.
      if (page != rootCopy_.get()) IndexFile->ReleasePage(page);
    }
  }
  if (scratchKey_ != nullptr) scratchKey_->Unbind();
  Depth = 0;
}

void TBRNIndexNavigator::checkLeaf(TBRNIndexPage* page, int32_t number) const {
  if (page->PageType != kIndexPageLeaf || page->EntryCount == 0) {
    IndexFile->RaiseCorrupt(
        FormatText("Invalid %s %s pointer (%s)",
                   {IndexFile->GetBlockKindName(), "leaf", std::to_string(number)}));
  }
}

TBRNIndexPage* TBRNIndexNavigator::openNeighbourLeaf(int32_t link, bool forward, bool& restart) {
  TBRNIndexPage* page = IndexFile->GetPageToRead(link, restart);
  if (page == nullptr) return nullptr;
  levelAt(0).Page = page;
  Depth = 1;
  checkLeaf(page, link);
  scratchKey().SetPage(page);
  if (!forward) scratchKey().Last();
  checkNeighbour(page, forward);
  return page;
}

void TBRNIndexNavigator::checkNeighbour(TBRNIndexPage* page, bool forward) {
  // The neighbour must link back and continue the key order strictly: a
  // damaged chain then fails here instead of walking in a circle.
  TBRNIndexKey edge(*Layout);
  edge.SetPage(CurrentPage.get());
  if (forward) {
    edge.Last();
  } else {
    edge.First();
  }
  const TBRNIndexKey& neighbour = scratchKey();
  int32_t cmp = neighbour.Compare(edge, 0, false);
  if (cmp == 0)
    cmp = neighbour.GetRowID() < edge.GetRowID() ? -1
                                                 : (neighbour.GetRowID() > edge.GetRowID() ? 1 : 0);
  int32_t back = forward ? page->PriorLink : page->NextLink;
  if (back != CurrentPage->BlockNumber || (forward ? cmp <= 0 : cmp >= 0)) {
    IndexFile->RaiseCorrupt(
        FormatText(forward ? "Invalid next %s %s pointer (%s)" : "Invalid prior %s %s pointer (%s)",
                   {IndexFile->GetBlockKindName(), std::to_string(CurrentPage->BlockNumber),
                    std::to_string(page->BlockNumber)}));
  }
}

bool TBRNIndexNavigator::descend(Seek mode, const TBRNIndexSearchKey* search, bool& restart,
                                 int32_t& cmp, bool viaRootCopy) {
  releasePath();
  restart = false;
  cmp = 0;
  int32_t number = IndexFile->GetRootPage();
  for (int32_t depth = 0;; ++depth) {
    if (depth >= kMaxDepth) {
      IndexFile->RaiseCorrupt(FormatText(
          "Invalid recursive %s %s key page pointer (%s)",
          {IndexFile->GetBlockKindName(),
           std::to_string(Levels[size_t(depth - 1)]->Page->BlockNumber), std::to_string(number)}));
    }
    TBRNIndexLevel& level = levelAt(depth);
    const bool copied = depth == 0 && viaRootCopy && rootCopied_ &&
                        rootCopyStamp_ == IndexFile->GetIndexTreeStamp() &&
                        rootCopy_->BlockNumber == number;
    TBRNIndexPage* page = copied ? rootCopy_.get() : IndexFile->GetPageToRead(number, restart);
    if (page == nullptr) {
      releasePath();
      return false;
    }
    level.Page = page;
    Depth = depth + 1;
    // The root is of type 0 or 3, every page below it of type 1 or 2.
    bool root = page->IsRoot();
    if (root != (depth == 0) || page->EntryCount == 0) {
      IndexFile->RaiseCorrupt(FormatText(
          "Invalid %s %s key page pointer (%s)",
          {IndexFile->GetBlockKindName(),
           depth > 0 ? std::to_string(Levels[size_t(depth - 1)]->Page->BlockNumber) : "root",
           std::to_string(number)}));
    }
    // A search binds the key to the page itself as it positions it.
    switch (mode) {
      case Seek::First:
        level.Key.SetPage(page);
        cmp = 1;
        break;
      case Seek::Last:
        level.Key.SetPage(page);
        level.Key.Last();
        cmp = -1;
        break;
      case Seek::Lower:
      case Seek::LowerInPage:
        cmp = page->Search(*search, false, false, level.Key);
        break;
      case Seek::Exact:
        cmp = page->Search(*search, false, true, level.Key);
        break;
      case Seek::Upper:
        cmp = page->Search(*search, true, false, level.Key);
        break;
      case Seek::WithRowID:
        cmp = page->SearchWithRowID(*search, level.Key);
        break;
    }
    if (page->IsLeaf()) break;
    if (depth == 0 && viaRootCopy && !copied && !std::exchange(firstRootLookup_, false)) {
      // The root as read now, under the stamp as it is now: a read that
      // found another writer's change would have restarted instead. Not at
      // a navigator's first lookup: one made for a single statement would
      // pay for a copy it never reads.
      rootCopied_ = false;
      if (rootCopy_ == nullptr) rootCopy_ = IndexFile->NewPageBuffer();
      rootCopy_->AssignPage(*page);
      rootCopy_->Host = nullptr;
      rootCopyStamp_ = IndexFile->GetIndexTreeStamp();
      rootCopied_ = true;
    }
    number = level.Key.GetRowPointer();
  }
  if ((mode == Seek::Lower || mode == Seek::Exact) && cmp < 0) {
    // Every key of the leaf is below the values: the first key not below
    // them starts the next leaf.
    TBRNIndexLevel& leaf = *Levels[size_t(Depth - 1)];
    int32_t next = leaf.Page->NextLink;
    if (next != 0) {
      TBRNIndexPage* page = IndexFile->GetPageToRead(next, restart);
      if (page == nullptr) {
        releasePath();
        return false;
      }
      TBRNIndexPage* old = leaf.Page;
      leaf.Page = page;
      leaf.Key.SetPage(nullptr);
      IndexFile->ReleasePage(old);
      checkLeaf(page, next);
      leaf.Key.SetPage(page);
      cmp = page->Search(*search, false, mode == Seek::Exact, leaf.Key);
    }
  }
  return true;
}

void TBRNIndexNavigator::descendForUpdate(const TBRNIndexSearchKey& search, bool wholePath) {
  bool restart = false;
  int32_t cmp = 0;
  for (int32_t attempt = 0; attempt < kMaxRestarts; ++attempt) {
    if (descend(Seek::WithRowID, &search, restart, cmp)) {
      if (wholePath) notePathChange();
      return;
    }
    SelectIndex();
    if (IndexFile->GetRootPage() == 0) return;
  }
  IndexFile->RaiseCorrupt("Error reading " + IndexFile->GetBlockKindName() + " from disk");
}

void TBRNIndexNavigator::notePathChange() {
  for (int32_t depth = 0; depth < Depth; ++depth) {
    IndexFile->NotePageChange(Levels[size_t(depth)]->Page);
  }
}

TBRNIndexPage* TBRNIndexNavigator::readPageForUpdate(int32_t n) {
  bool restart = false;
  TBRNIndexPage* page = IndexFile->GetPageChecked(n, restart);
  if (page == nullptr) {
    IndexFile->RaiseCorrupt("The " + IndexFile->GetBlockKindName() +
                            " file was changed by another writer during an update");
  }
  return page;
}

// ---- The current key ----

bool TBRNIndexNavigator::hasCurrent() const {
  return CurrentPage->EntryCount > 0 && CurrentKey.GetPage() == CurrentPage.get() &&
         CurrentKey.IsPositioned();
}

void TBRNIndexNavigator::copyLeaf() {
  TBRNIndexLevel& leaf = *Levels[size_t(Depth - 1)];
  CurrentKey.SetPage(nullptr);
  CurrentPage->AssignPage(*leaf.Page);
  CurrentPage->Host = nullptr;
  CurrentKey.SetPage(CurrentPage.get());
  if (CurrentPage->EntryCount > 0) CurrentKey.SetItem(leaf.Key.GetItemNumber());
  CopyChanges = IndexFile->GetTreeChangeCount();
  partialCopy_ = false;
}

void TBRNIndexNavigator::copyLeafAroundKey() {
  TBRNIndexLevel& leaf = *Levels[size_t(Depth - 1)];
  const int32_t entry = leaf.Key.GetEntry();
  // A unique page's items are its entries, one each.
  const bool unique = leaf.Page->IsUnique();
  const int32_t item = unique ? entry : leaf.Key.GetItemNumber();
  CurrentKey.SetPage(nullptr);
  // Two entries either side: FirstNear weighs the key and the one before
  // it, each against its predecessor.
  partialCopy_ = CurrentPage->AssignPageEntries(*leaf.Page, entry - 2, entry + 2);
  CurrentPage->Host = nullptr;
  CurrentKey.SetPage(CurrentPage.get());
  if (CurrentPage->EntryCount > 0) {
    if (unique) {
      CurrentKey.SetEntry(entry);
    } else {
      CurrentKey.SetItem(item);
    }
  }
  CopyChanges = IndexFile->GetTreeChangeCount();
}

void TBRNIndexNavigator::ClearCurrentRow() {
  CurrentKey.SetPage(nullptr);
  CurrentPage->Reset();
  partialCopy_ = false;
}

int32_t TBRNIndexNavigator::GetRowCount() {
  SelectIndex();
  return IndexFile->GetKeyCount();
}

int32_t TBRNIndexNavigator::GetRowNumber() {
  // The same answer as hasCurrent() ? row pointer : 0, weighing the key's
  // position once: the row pointer of a key off its entries is already 0.
  // Every step of a walk asks this several times.
  if (CurrentPage->EntryCount <= 0 || CurrentKey.GetPage() != CurrentPage.get()) return 0;
  return CurrentKey.GetRowPointer();
}

bool TBRNIndexNavigator::afterWindow(const TBRNKeyValues& key) {
  return (GetRanged() && CompareWithRange(key) > 0) ||
         (GetSearchKeyActive() && CompareWithSearchKey(key) > 0);
}

bool TBRNIndexNavigator::beforeWindow(const TBRNKeyValues& key) {
  return (GetRanged() && CompareWithRange(key) < 0) ||
         (GetSearchKeyActive() && CompareWithSearchKey(key) < 0);
}

bool TBRNIndexNavigator::AcceptRow(int32_t, TBRNDirection Direction, bool& Stop) {
  Stop = false;
  if (!hasCurrent()) return false;
  bool forward = Direction != kDirectionBackward;
  // Moving forward a key before the window is skipped and one after it ends
  // the walk; moving backward the other way round.
  auto passes = [&](int32_t c) {
    if (c == 0) return true;
    if ((c > 0) == forward) Stop = true;
    return false;
  };
  if (GetRanged() && !passes(CompareWithRange(CurrentKey))) return false;
  if (GetSearchKeyActive() && !passes(CompareWithSearchKey(CurrentKey))) return false;
  return true;
}

int32_t TBRNIndexNavigator::GetReadAheadCount(int32_t, TBRNDirection Direction, int32_t Default) {
  // A partial copy has no neighbours to count: one row.
  if (!hasCurrent() || Direction == kDirectionNone || partialCopy_) return 1;
  return std::max(1, CurrentPage->CountConsecutiveRows(CurrentKey, Direction, Default));
}

bool TBRNIndexNavigator::GotoRowNumber(int32_t) {
  return false;
}

// ---- Moves ----

bool TBRNIndexNavigator::selectEmpty() {
  SelectIndex();
  if (IndexFile->GetRootPage() != 0) return false;
  ClearCurrentRow();
  Bof = true;
  Eof = true;
  return true;
}

bool TBRNIndexNavigator::moveToEnd(bool last, bool& restart) {
  restart = false;
  if (selectEmpty()) return false;
  {
    PathRelease release(this, &TBRNIndexNavigator::releasePath);
    const TBRNKeyValues* bound = nullptr;
    const TBRNIndexSearchKey* prepared = nullptr;
    if (GetRanged()) {
      prepared = GetPreparedRangeBound(last);
      if (prepared == nullptr) bound = last ? GetRangeEndValues() : GetRangeStartValues();
    }
    int32_t cmp = 0;
    bool done = false;
    if (prepared != nullptr) {
      done = descend(last ? Seek::Upper : Seek::Lower, prepared, restart, cmp);
    } else if (bound != nullptr) {
      TBRNIndexSearchKey search;
      search.Prepare(*Layout, *bound, 0, false);
      done = descend(last ? Seek::Upper : Seek::Lower, &search, restart, cmp);
    } else {
      done = descend(last ? Seek::Last : Seek::First, nullptr, restart, cmp);
    }
    if (!done) return false;
    copyLeaf();
  }
  Bof = !last;
  Eof = last;
  SeekAcceptedRow(last ? kDirectionBackward : kDirectionForward, restart);
  return !restart && !(last ? Bof : Eof);
}

bool TBRNIndexNavigator::First(bool& Restart) {
  TableDeferredReadBracket operation(IndexFile->GetHost());
  return moveToEnd(false, Restart);
}

bool TBRNIndexNavigator::FirstNear(TBRNIndexNavigator& Other, bool& Restart, int32_t SoleRow) {
  if (&Other == this || Other.IndexFile != IndexFile || Other.IndexNumber != IndexNumber ||
      Other.Layout != Layout)
    return First(Restart);
  TableDeferredReadBracket operation(IndexFile->GetHost());
  Restart = false;
  if (selectEmpty()) return false;
  const TBRNIndexPage& leaf = *Other.CurrentPage;
  if (Other.CopyChanges != IndexFile->GetTreeChangeCount() || leaf.EntryCount == 0 ||
      !leaf.IsLeaf() || !leaf.IsBound())
    return moveToEnd(false, Restart);
  const bool onLeaf =
      Other.CurrentKey.GetPage() == Other.CurrentPage.get() && Other.CurrentKey.IsPositioned();
  const int32_t near = onLeaf ? Other.CurrentKey.GetEntry() : -1;
  // Other on the caller's one visible key: that key is the move's answer,
  // with no bound to prepare and no key to weigh.
  const bool sole = SoleRow > 0 && onLeaf && Other.GetRowNumber() == SoleRow;
  // The first entry not below the bound is the range's first key in the
  // whole index when an entry below the bound precedes it in this leaf
  // (every earlier leaf holds smaller keys still), or when no leaf comes
  // before this one. Otherwise (the leaf's first entry is not below the
  // bound while a leaf comes before, or every entry is below the bound)
  // the descent decides. The leaf is weighed before it is taken over.
  const bool ranged = !sole && GetRanged();
  const TBRNIndexSearchKey* search = ranged ? GetPreparedRangeBound(false) : nullptr;
  TBRNIndexSearchKey own;
  if (ranged && search == nullptr) {
    if (const TBRNKeyValues* bound = GetRangeStartValues()) {
      own.Prepare(*Layout, *bound, 0, false);
      search = &own;
    }
  }
  if (search != nullptr) {
    if (search->NeedsLinearScan()) return moveToEnd(false, Restart);
    const uint8_t* data = leaf.Data();
    if (search->CompareStored(data + leaf.GetEntryOffset(leaf.EntryCount - 1)) < 0 ||
        (leaf.PriorLink != 0 && search->CompareStored(data + leaf.GetEntryOffset(0)) >= 0))
      return moveToEnd(false, Restart);
  } else if (leaf.PriorLink != 0 && !sole) {
    return moveToEnd(false, Restart);
  }
  // The other navigator mostly stands on the bound's key or just after it
  // (a lookup's walk steps past its last key): two comparisons there spare
  // the leaf's binary search. A partial copy has no other entries to
  // search: without them the descent decides.
  int32_t start = sole ? near : -1;
  if (search != nullptr) {
    const uint8_t* data = leaf.Data();
    auto firstNotBelow = [&](int32_t entry) {
      return entry >= 0 && entry < leaf.EntryCount &&
             search->CompareStored(data + leaf.GetEntryOffset(entry)) >= 0 &&
             (entry == 0 || search->CompareStored(data + leaf.GetEntryOffset(entry - 1)) < 0);
    };
    if (firstNotBelow(near - 1)) {
      start = near - 1;
    } else if (firstNotBelow(near)) {
      start = near;
    } else if (Other.partialCopy_) {
      return moveToEnd(false, Restart);
    }
  }
  // The copies trade places (both are detached buffers of this index file):
  // no page is copied, and the other navigator stands on no key after.
  CurrentKey.SetPage(nullptr);
  Other.CurrentKey.SetPage(nullptr);
  std::swap(CurrentPage, Other.CurrentPage);
  partialCopy_ = Other.partialCopy_;
  Other.ClearCurrentRow();
  CurrentKey.SetPage(CurrentPage.get());
  CopyChanges = Other.CopyChanges;
  if (start >= 0) {
    CurrentKey.SetEntry(start);
  } else if (search != nullptr) {
    CurrentPage->Search(*search, false, false, CurrentKey);
  }
  ++LeavesTakenOver;
  Bof = true;
  Eof = false;
  // The entry's first item may be another row of the same key: then the
  // walk decides, as for any key.
  if (sole && GetRowNumber() == SoleRow) {
    ++SoleKeysTaken;
    NotePassedKeys(1);
    return true;
  }
  SeekAcceptedRow(kDirectionForward, Restart);
  return !Restart && !Eof;
}

bool TBRNIndexNavigator::Last(bool& Restart) {
  TableDeferredReadBracket operation(IndexFile->GetHost());
  return moveToEnd(true, Restart);
}

bool TBRNIndexNavigator::Next(bool& Restart) {
  return step(true, Restart);
}

bool TBRNIndexNavigator::NextEntry(bool& Restart) {
  if (hasCurrent()) CurrentKey.SetDuplicate(CurrentKey.GetDuplicateCount() - 1);
  return step(true, Restart);
}

int32_t TBRNIndexNavigator::TakeRowsToLeafEnd(std::vector<int32_t>& Rows, int32_t Limit) {
  if (!AcceptsEveryKey || partialCopy_ || !hasCurrent() || GetRanged() || GetSearchKeyActive() ||
      GetAcceptedRows() != nullptr)
    return 0;
  const int32_t passed = CurrentKey.TakeRowsToPageEnd(Rows, Limit);
  // As after a step forward: the start lies behind.
  if (passed > 0) Bof = false;
  return passed;
}

bool TBRNIndexNavigator::Prior(bool& Restart) {
  return step(false, Restart);
}

bool TBRNIndexNavigator::refindCurrent(bool& restart, int32_t& cmp) {
  PathRelease release(this, &TBRNIndexNavigator::releasePath);
  // The search reads the current key in the copy, which stays as it is
  // until copyLeaf replaces it.
  TBRNIndexSearchKey search;
  search.Prepare(*Layout, CurrentKey, 0, false);
  if (!descend(Seek::WithRowID, &search, restart, cmp)) return false;
  copyLeaf();
  return true;
}

bool TBRNIndexNavigator::step(bool forward, bool& Restart) {
  Restart = false;
  if (selectEmpty()) return false;
  // The edge the move runs into (EOF forward, BOF backward); the other one
  // is left behind.
  bool& edge = forward ? Eof : Bof;
  (forward ? Bof : Eof) = false;
  if (!hasCurrent()) {
    edge = true;
    return false;
  }
  const TBRNDirection ahead = forward ? kDirectionForward : kDirectionBackward;
  const TBRNDirection back = forward ? kDirectionBackward : kDirectionForward;
  auto beyondWindow = [&](const TBRNKeyValues& key) {
    return forward ? afterWindow(key) : beforeWindow(key);
  };
  // A partial copy holds no neighbour of the key: it is found again (as
  // for a copy that predates a change of the tree) and the step is made
  // from the whole leaf.
  if (!partialCopy_ && (forward ? CurrentKey.Next() : CurrentKey.Prior())) {
    if (beyondWindow(CurrentKey)) {
      if (forward) {
        CurrentKey.Prior();
      } else {
        CurrentKey.Next();
      }
      edge = true;
      SeekAcceptedRow(back, Restart);
      return false;
    }
  } else if (partialCopy_ || IndexFile->GetTreeChangeCount() != CopyChanges) {
    // The copy predates a change of the tree: its links may name leaves
    // that were split, merged or freed since. Find the key again; the step
    // is then made from the fresh copy, unless the search already stands
    // beyond the key (it was deleted).
    int32_t cmp = 0;
    {
      // A step inside the copied leaf reads nothing; one that reads pages
      // groups them in one deferred Read bracket.
      TableDeferredReadBracket operation(IndexFile->GetHost());
      if (!refindCurrent(Restart, cmp)) return false;
    }
    if (forward ? cmp <= 0 : cmp >= 0) return step(forward, Restart);
    if (beyondWindow(CurrentKey)) {
      edge = true;
      SeekAcceptedRow(back, Restart);
      return false;
    }
  } else {
    int32_t link = forward ? CurrentPage->NextLink : CurrentPage->PriorLink;
    if (link == 0) {
      edge = true;
    } else {
      bool beyond = false;
      {
        TableDeferredReadBracket operation(IndexFile->GetHost());
        PathRelease release(this, &TBRNIndexNavigator::releasePath);
        TBRNIndexPage* page = openNeighbourLeaf(link, forward, Restart);
        if (page == nullptr) return false;
        beyond = beyondWindow(scratchKey());
        scratchKey().SetPage(nullptr);
        if (!beyond) {
          levelAt(0).Key.SetPage(page);
          if (!forward) levelAt(0).Key.Last();
          copyLeaf();
        }
      }
      if (beyond) {
        edge = true;
        SeekAcceptedRow(back, Restart);
        return false;
      }
    }
  }
  if (!edge) skipUnacceptedInLeaf(forward);
  SeekAcceptedRow(ahead, Restart);
  return !Restart && !edge;
}

bool TBRNIndexNavigator::StepEndsWithin(bool Forward, const TBRNSparseBitmap& Rows,
                                        int32_t Count, bool& Restart) {
  Restart = false;
  if (!hasCurrent() || partialCopy_) return false;
  auto ends = [&](const TBRNIndexKey& key) {
    const int32_t row = key.GetRowPointer();
    if (row >= 1 && row <= Rows.Size && Rows.IsBitSet(row)) return true;
    return Forward ? afterWindow(key) : beforeWindow(key);
  };
  int32_t moved = 0;
  bool found = false;
  bool leafEnded = false;
  while (moved < Count) {
    if (!(Forward ? CurrentKey.Next() : CurrentKey.Prior())) {
      leafEnded = true;
      break;
    }
    ++moved;
    if (ends(CurrentKey)) {
      found = true;
      break;
    }
  }
  // Within one page a step back undoes a step forward exactly.
  for (int32_t back = moved; back > 0; --back) {
    if (Forward) {
      CurrentKey.Prior();
    } else {
      CurrentKey.Next();
    }
  }
  if (found || !leafEnded) return found;
  const int32_t link = Forward ? CurrentPage->NextLink : CurrentPage->PriorLink;
  // The end of the index: the step stops at once.
  if (link == 0) return true;
  // The copy's links may name leaves that changed since.
  if (IndexFile->GetTreeChangeCount() != CopyChanges) return false;
  TableDeferredReadBracket operation(IndexFile->GetHost());
  PathRelease release(this, &TBRNIndexNavigator::releasePath);
  if (openNeighbourLeaf(link, Forward, Restart) == nullptr) return false;
  TBRNIndexKey& neighbour = scratchKey();
  for (bool on = true; on && moved < Count; ++moved) {
    if (ends(neighbour)) return true;
    on = Forward ? neighbour.Next() : neighbour.Prior();
  }
  return false;
}

void TBRNIndexNavigator::skipUnacceptedInLeaf(bool forward) {
  // A key whose row is not in the set is refused whatever else AcceptRow
  // weighs; without a window no key ends the walk either, so passing over
  // such keys here changes nothing but the number of calls.
  const TBRNSparseBitmap* rows = GetAcceptedRows();
  if (rows == nullptr || partialCopy_ || GetRanged() || GetSearchKeyActive()) return;
  const int32_t size = rows->Size;
  int32_t passed = 0;
  // Keys that come in row order (a key given in insertion order, rising or
  // falling) let one search for the set's next row pass every key before
  // it: rows strictly between gapLow and gapHigh are known to be absent.
  // The first key out of order ends that, so a walk in another order pays
  // at most a search or two more than a lookup per key.
  int32_t previous = 0;
  int32_t order = 0;  // 1: rows rise, -1: they fall, 0: not known yet
  bool ordered = true;
  int32_t gapLow = 0;
  int32_t gapHigh = 0;
  for (;;) {
    const int32_t row = CurrentKey.GetRowPointer();
    if (ordered && previous != 0) {
      const int32_t step = row > previous ? 1 : (row < previous ? -1 : 0);
      if (step == 0 || (order != 0 && step != order)) {
        ordered = false;
      } else {
        order = step;
      }
    }
    previous = row;
    if (!(ordered && row > gapLow && row < gapHigh)) {
      // The search from the key's own row answers for the key as well.
      if (ordered && order > 0 && row >= 1) {
        int32_t next = row - 1;
        const bool found = rows->FindNextSet(next);
        if (found && next == row) break;
        gapLow = row;
        gapHigh = found ? next : INT32_MAX;
      } else if (ordered && order < 0 && row >= 1 && row < INT32_MAX) {
        int32_t prior = row + 1;
        const bool found = rows->FindPriorSet(prior);
        if (found && prior == row) break;
        gapLow = found ? prior : 0;
        gapHigh = row;
      } else if (row >= 1 && row <= size && rows->IsBitSet(row)) {
        break;
      }
    }
    if (!(forward ? CurrentKey.Next() : CurrentKey.Prior())) break;
    ++passed;
  }
  if (passed > 0) NotePassedKeys(passed);
}

int32_t TBRNIndexNavigator::FindKey(const TBRNValues& Values, int32_t PartialLength, bool& Restart,
                                    bool CaseInsensitive) {
  TableDeferredReadBracket operation(IndexFile->GetHost());
  KeyView keys(*Layout, Values);
  if (!seekKey(keys.Get(), PartialLength, Restart, CaseInsensitive)) return 1;
  if (Restart || !hasCurrent()) return 1;
  return CurrentKey.Compare(keys.Get(), PartialLength, CaseInsensitive);
}

void TBRNIndexNavigator::SeekKey(const TBRNValues& Values, int32_t PartialLength, bool& Restart,
                                 bool CaseInsensitive, bool Lookup) {
  TableDeferredReadBracket operation(IndexFile->GetHost());
  seekKey(KeyView(*Layout, Values).Get(), PartialLength, Restart, CaseInsensitive, Lookup);
}

bool TBRNIndexNavigator::seekKey(const TBRNKeyValues& keys, int32_t PartialLength, bool& Restart,
                                 bool CaseInsensitive, bool lookup) {
  Restart = false;
  if (selectEmpty()) return false;
  const bool ranged = GetRanged();
  int32_t placement = ranged ? CompareWithRange(keys) : 0;
  if (placement < 0) {
    First(Restart);
  } else if (placement > 0) {
    Last(Restart);
  } else {
    {
      PathRelease release(this, &TBRNIndexNavigator::releasePath);
      // A seek repeated at every execution of a lookup makes no search key
      // of its own (see keySearch_).
      TBRNIndexSearchKey& search = prepareKeySearch(keys, PartialLength, CaseInsensitive);
      bool exact = Layout->IsUnique() && PartialLength == 0 &&
                   keys.GetCount() >= Layout->GetColumnCount();
      int32_t cmp = 0;
      if (!descend(exact ? Seek::Exact : Seek::Lower, &search, Restart, cmp, lookup)) return false;
      if (lookup) {
        copyLeafAroundKey();
      } else {
        copyLeaf();
      }
    }
    Bof = false;
    Eof = false;
    // AcceptRow would take the key as it stands: nothing to walk to.
    if (lookup && AcceptsEveryKey && !ranged && !GetSearchKeyActive() && hasCurrent()) return true;
    SeekAcceptedRow(kDirectionNone, Restart);
  }
  return true;
}

int32_t TBRNIndexNavigator::GotoKey(const TBRNKeyValues& Values, bool& Restart) {
  TableDeferredReadBracket operation(IndexFile->GetHost());
  Restart = false;
  if (selectEmpty()) return 1;
  {
    PathRelease release(this, &TBRNIndexNavigator::releasePath);
    TBRNIndexSearchKey search;
    search.Prepare(*Layout, Values, 0, false);
    int32_t cmp = 0;
    if (!descend(Seek::WithRowID, &search, Restart, cmp)) return 1;
    copyLeaf();
  }
  Bof = false;
  Eof = false;
  if (!hasCurrent()) return 1;
  int32_t cmp = CurrentKey.Compare(Values, 0, false);
  if (cmp == 0 && !Layout->IsUnique()) {
    int32_t own = CurrentKey.GetRowID();
    int32_t other = Values.GetRowID();
    cmp = own < other ? -1 : (own > other ? 1 : 0);
  }
  return cmp;
}

bool TBRNIndexNavigator::descendRetrying(Seek mode, const TBRNIndexSearchKey& search,
                                         int32_t& cmp) {
  bool restart = false;
  for (int32_t attempt = 0;; ++attempt) {
    if (descend(mode, &search, restart, cmp)) return true;
    if (attempt >= kMaxRestarts) {
      IndexFile->RaiseCorrupt("Error reading " + IndexFile->GetBlockKindName() + " from disk");
    }
    SelectIndex();
    if (IndexFile->GetRootPage() == 0) return false;
  }
}

bool TBRNIndexNavigator::HasKey(const TBRNKeyValues& Values, int32_t RowNumber) {
  TableDeferredReadBracket operation(IndexFile->GetHost());
  SelectIndex();
  if (IndexFile->GetRootPage() == 0) return false;
  PathRelease release(this, &TBRNIndexNavigator::releasePath);
  TBRNIndexSearchKey search;
  search.Prepare(*Layout, Values, 0, false);
  int32_t cmp = 0;
  if (!descendRetrying(Seek::WithRowID, search, cmp)) return false;
  const TBRNIndexLevel& leaf = *Levels[size_t(Depth - 1)];
  return cmp == 0 && leaf.Key.IsPositioned() && leaf.Key.GetRowPointer() == RowNumber;
}

TBRNIndexSearchKey& TBRNIndexNavigator::prepareKeySearch(const TBRNKeyValues& values,
                                                         int32_t partialLength,
                                                         bool caseInsensitive) {
  checkedRowInsert_ = 0;
  keySearch_.Prepare(*Layout, values, partialLength, caseInsensitive);
  return keySearch_;
}

bool TBRNIndexNavigator::ContainsKey(const TBRNKeyValues& Values, uint64_t RowInsert) {
  TableDeferredReadBracket operation(IndexFile->GetHost());
  SelectIndex();
  if (IndexFile->GetRootPage() == 0) return false;
  PathRelease release(this, &TBRNIndexNavigator::releasePath);
  // The insert's search key serves the check as well, and the insert of
  // the same row takes it as prepared here.
  TBRNIndexSearchKey& search = prepareKeySearch(Values, 0, false);
  if (search.GetSoleInteger() != nullptr) checkedRowInsert_ = RowInsert;
  if (afterLastKey(search)) {
    // Keys that come in order (a counter's) are checked without a descent;
    // the insert that follows goes into the same leaf.
    if (Layout->IsUnique()) knownLeaf_.Note(appendLeaf_.Leaf(), *IndexFile);
    return false;
  }
  const bool exact = Layout->IsUnique() && Values.GetCount() >= Layout->GetColumnCount();
  int32_t cmp = 0;
  if (!descendRetrying(exact ? Seek::Exact : Seek::Lower, search, cmp)) return false;
  const TBRNIndexLevel& leaf = *Levels[size_t(Depth - 1)];
  if (Layout->IsUnique()) knownLeaf_.Note(leaf.Page->BlockNumber, *IndexFile);
  // The descent ended on the last leaf: the next key after it needs none.
  if (leaf.Page->NextLink == 0) noteLastLeaf(leaf.Page);
  return leaf.Key.IsPositioned() && leaf.Key.Compare(Values, 0, false) == 0;
}

void TBRNIndexNavigator::noteLastLeaf(const TBRNIndexPage* leaf) {
  appendLeaf_.Note(leaf->BlockNumber, *IndexFile);
  // Its last key, as the leaf holds it now: the next key after it is
  // checked against these bytes without the leaf.
  lastKeyNoted_ = false;
  if (!leaf->IsLeaf() || leaf->NextLink != 0 || leaf->EntryCount == 0) return;
  const size_t width = size_t(Layout->GetKeyWidth());
  if (lastKey_.size() != width) lastKey_.resize(width);
  std::memcpy(lastKey_.data(), leaf->Data() + leaf->GetEntryOffset(leaf->EntryCount - 1), width);
  lastKeyNoted_ = true;
}

TBRNIndexPage* TBRNIndexNavigator::pinAsOnlyLevel(int32_t number) {
  bool restart = false;
  TBRNIndexPage* page = IndexFile->GetPageToRead(number, restart);
  if (page == nullptr) return nullptr;
  levelAt(0).Page = page;
  Depth = 1;
  return page;
}

bool TBRNIndexNavigator::afterLastKey(const TBRNIndexSearchKey& search) {
  if (!appendLeaf_.Valid(*IndexFile)) return false;
  // The last key noted with the leaf stands as it was while the tree does.
  if (lastKeyNoted_) return search.CompareStored(lastKey_.data()) < 0;
  releasePath();
  TBRNIndexPage* page = pinAsOnlyLevel(appendLeaf_.Leaf());
  if (page == nullptr) return false;
  // Unchanged since it was the last leaf, but checked as every page is.
  // (CompareStored weighs the stored key against the search key: below 0,
  // the last stored key sorts before the one sought, and so does every
  // other key of the index.)
  const bool after =
      page->IsLeaf() && page->NextLink == 0 && page->EntryCount > 0 &&
      search.CompareStored(page->Data() + page->GetEntryOffset(page->EntryCount - 1)) < 0;
  releasePath();
  return after;
}

bool TBRNIndexNavigator::GotoSequenceNumber(int32_t Sequence) {
  TableDeferredReadBracket operation(IndexFile->GetHost());
  for (int32_t attempt = 0; attempt < kMaxRestarts; ++attempt) {
    bool restart = false;
    int32_t count = GetRowCount();
    if (count <= 0) {
      ClearCurrentRow();
      Bof = true;
      Eof = true;
      return false;
    }
    if (Sequence > count) {
      Last(restart);
    } else if (Sequence > count / 2) {
      Last(restart);
      for (int32_t i = 0; i < count - Sequence && !restart; ++i) {
        if (!Prior(restart)) break;
      }
      // Last stands on the last key with Eof set; that key is the one asked
      // for when Sequence is the count, and a caller reads Eof as "no key".
      if (!restart && hasCurrent()) Eof = false;
    } else {
      First(restart);
      for (int32_t i = 1; i < Sequence && !restart; ++i) {
        if (!Next(restart)) break;
      }
    }
    if (!restart) return hasCurrent();
  }
  IndexFile->RaiseCorrupt("Error reading " + IndexFile->GetBlockKindName() + " from disk");
  return false;
}

int32_t TBRNIndexNavigator::countKeys(const TBRNValues& values, int32_t partialLength,
                                      bool caseInsensitive, bool upTo, bool& restart) {
  TableDeferredReadBracket operation(IndexFile->GetHost());
  restart = false;
  SelectIndex();
  if (IndexFile->GetRootPage() == 0) return 0;
  PathRelease release(this, &TBRNIndexNavigator::releasePath);
  KeyView keys(*Layout, values);
  TBRNIndexSearchKey search;
  search.Prepare(*Layout, keys.Get(), partialLength, caseInsensitive);
  // No step into the next leaf: the position within each page is what is
  // counted.
  int32_t cmp = 0;
  if (!descend(upTo ? Seek::Upper : Seek::LowerInPage, &search, restart, cmp)) return 0;
  int64_t count = 0;
  for (int32_t depth = 0; depth < Depth; ++depth) {
    const TBRNIndexLevel& level = *Levels[size_t(depth)];
    bool leaf = level.Page->IsLeaf();
    int64_t ordinal = level.Key.GetItemNumber();
    // On a leaf whose keys all lie below the values, the count takes in
    // the key the search stopped on.
    if (leaf && cmp < 0) ++ordinal;
    // Each item before the position above stands for a page of about the
    // average fill; its first key is counted in that page, not again here.
    int64_t average = leaf ? IndexFile->GetAverageLeafKeys() : IndexFile->GetAverageInternalKeys();
    count = std::min<int64_t>(count * std::max<int64_t>(average, 1) + ordinal, INT32_MAX);
  }
  return int32_t(std::min<int64_t>(count, INT32_MAX));
}

int32_t TBRNIndexNavigator::CountKeysBelow(const TBRNValues& Values, int32_t PartialLength,
                                           bool CaseInsensitive, bool& Restart) {
  return countKeys(Values, PartialLength, CaseInsensitive, false, Restart);
}

int32_t TBRNIndexNavigator::CountKeysUpTo(const TBRNValues& Values, int32_t PartialLength,
                                          bool CaseInsensitive, bool& Restart) {
  return countKeys(Values, PartialLength, CaseInsensitive, true, Restart);
}

void TBRNIndexNavigator::Resynchronize(bool CheckBof, bool CheckEof, bool& Restart) {
  TableDeferredReadBracket operation(IndexFile->GetHost());
  Restart = false;
  if (GetRowCount() == 0 || !hasCurrent() || (GetRanged() && CompareWithRange(CurrentKey) != 0)) {
    Bof = true;
    Eof = true;
    return;
  }
  if (CheckBof && !Bof) {
    if (!probeEdge(false, Restart)) return;
  } else if (!CheckBof) {
    Bof = false;
  }
  if (Bof) return;
  if (CheckEof && !Eof) {
    if (!probeEdge(true, Restart)) return;
  } else if (!CheckEof) {
    Eof = false;
  }
}

bool TBRNIndexNavigator::probeEdge(bool forward, bool& restart) {
  bool& edge = forward ? Eof : Bof;
  bool& other = forward ? Bof : Eof;
  bool kept = other;
  if (forward) {
    Next(restart);
  } else {
    Prior(restart);
  }
  if (restart) return false;
  if (!edge) {
    if (forward) {
      Prior(restart);
    } else {
      Next(restart);
    }
    if (restart) return false;
  }
  other = kept;
  return true;
}

// ---- Upkeep ----

bool TBRNIndexNavigator::sameKey(const TBRNIndexKey& a, const TBRNIndexKey& b) const {
  return a.Compare(b, 0, false) == 0 && a.GetRowID() == b.GetRowID();
}

void TBRNIndexNavigator::InsertKey(const TBRNKeyValues& Key, int32_t RowNumber) {
  TableReadBracket bracket(IndexFile->GetHost());
  TBRNTableOperation operation(IndexFile);
  insertKey(Key, RowNumber);
  operation.Commit();
}

void TBRNIndexNavigator::InsertKeyInOperation(const TBRNKeyValues& Key, int32_t RowNumber,
                                              uint64_t RowInsert) {
  if (IndexFile->GetOperationDepth() == 0) {
    throw std::logic_error("InsertKeyInOperation outside an operation");
  }
  TableReadBracket bracket(IndexFile->GetHost());
  SelectIndex();
  // Prepared once for whichever of the ways below takes the key: a way
  // that refuses it hands the same preparation to the next. The row's own
  // check prepared it already when nothing prepared another search since
  // (the caller vouches for the values): only the row ID differs.
  const bool checked = RowInsert != 0 && checkedRowInsert_ == RowInsert;
  TBRNIndexSearchKey& search = checked ? keySearch_ : prepareKeySearch(Key, 0, false);
  checkedRowInsert_ = 0;
  if (checked) search.SetRowID(Key.GetRowID());
  const bool knownValid = knownLeaf_.Valid(*IndexFile);
  const int32_t known = knownLeaf_.Leaf();
  knownLeaf_.Forget();
  if (knownValid && insertIntoKnownLeaf(known, Key, search, RowNumber)) {
    return;
  }
  // Right after a key that went to the end of the index, the next one
  // most often goes there too (keys that come in order): it is appended
  // without a descent when it sorts after the last key and fits. Keys that
  // go elsewhere (a secondary key's values that cycle) leave the noted leaf
  // stale at once: that is told here, before the try sets up its path.
  bool outOfOrder = false;
  if (appendLeaf_.Valid(*IndexFile) &&
      appendToLastLeaf(Key, search, RowNumber, false, outOfOrder)) {
    return;
  }
  // The leaf of the last insert, while the keys noted with it show that
  // the key goes there: a key that belongs elsewhere leaves it unpinned.
  if (insertLeaf_.Valid(*IndexFile) && insertLeafHolds(search) &&
      insertIntoKnownLeaf(insertLeaf_.Leaf(), Key, search, RowNumber, true)) {
    return;
  }
  insertLeaf_.Forget();
  insertKey(Key, RowNumber, &search);
}

bool TBRNIndexNavigator::insertIntoKnownLeaf(int32_t leafNumber, const TBRNKeyValues& key,
                                             const TBRNIndexSearchKey& search, int32_t rowNumber,
                                             bool placed) {
  // The keys noted for this leaf still describe it when the insert goes
  // between them: only its room is noted again after the insert.
  const bool keysKept = insertLeaf_.Leaf() == leafNumber && insertLeaf_.Valid(*IndexFile);
  releasePath();
  PathRelease release(this, &TBRNIndexNavigator::releasePath);
  if (IndexFile->GetRootPage() == 0 || leafNumber >= IndexFile->NextBlock) return false;
  TBRNIndexPage* page = pinAsOnlyLevel(leafNumber);
  if (page == nullptr) return false;
  // Made by pinAsOnlyLevel.
  TBRNIndexLevel& leaf = *Levels[0];
  if (!page->IsLeaf() || page->EntryCount == 0) return false;
  // Room for a new entry: the insert can never split.
  if (page->GetPageSize() - page->GetUsedBytes() < page->EntrySize + page->ItemSize) return false;
  // The key belongs in this leaf, and not as its first key (which the pages
  // above hold), when it sorts after the leaf's first key and before its
  // last one, or after the last key of the last leaf. An equal key takes
  // the full insert, which reports the duplicate. (CompareStored weighs
  // the stored key against the search key, without the row ID of an item
  // index: strictly between the two, an item's place by row ID is in this
  // leaf as well.)
  // Placed by the noted keys, only the last leaf's last key is weighed:
  // the key's place may be the page's end.
  int32_t last = 1;
  if (placed) {
    if ((page->NextLink == 0) != insertLeafIsLast_) return false;
    if (page->NextLink == 0)
      last = search.CompareStored(page->Data() + page->GetEntryOffset(page->EntryCount - 1));
  } else {
    if (search.CompareStored(page->Data() + page->GetEntryOffset(0)) >= 0) return false;
    last = search.CompareStored(page->Data() + page->GetEntryOffset(page->EntryCount - 1));
    if (page->NextLink != 0 && last <= 0) return false;
  }
  // After the last key of the last leaf (a counter's next value): the key's
  // place is the page's end, found without the page's search.
  const bool atEnd = page->NextLink == 0 && last < 0;
  IndexFile->NoteIndexTreeChange();
  // The leaf has room: the insert only opens gaps in it, which an open
  // operation keeps instead of the leaf's image.
  TBRNBlockDelta* delta = IndexFile->NoteChangeByDelta(page);
  leaf.Key.SetPage(page);
  if (atEnd) {
    page->AppendKey(key, search, false, rowNumber, leaf.Key, delta);
  } else {
    page->InsertKey(key, search, rowNumber, leaf.Key, delta);
  }
  if (page->NextLink == 0) noteLastLeaf(page);
  if (keysKept) {
    // Its first key, its place in the leaf chain and (unless it is the
    // last leaf) its last key are those noted: only its room changed.
    insertLeaf_.Note(leafNumber, *IndexFile);
    insertLeafRoom_ =
        page->GetPageSize() - page->GetUsedBytes() >= page->EntrySize + page->ItemSize;
  } else {
    noteInsertLeaf(page);
  }
  return true;
}

void TBRNIndexNavigator::noteInsertLeaf(const TBRNIndexPage* leaf) {
  insertLeaf_.Note(leaf->BlockNumber, *IndexFile);
  insertLeafRoom_ = leaf->GetPageSize() - leaf->GetUsedBytes() >= leaf->EntrySize + leaf->ItemSize;
  insertLeafIsLast_ = leaf->NextLink == 0;
  const size_t width = size_t(Layout->GetKeyWidth());
  if (insertLeafFirst_.size() != width) {
    insertLeafFirst_.resize(width);
    insertLeafLast_.resize(width);
  }
  std::memcpy(insertLeafFirst_.data(), leaf->Data() + leaf->GetEntryOffset(0), width);
  if (!insertLeafIsLast_) {
    std::memcpy(insertLeafLast_.data(), leaf->Data() + leaf->GetEntryOffset(leaf->EntryCount - 1),
                width);
  }
}

void TBRNIndexNavigator::BeginInOrderKeys() {
  keysInOrder_ = true;
  appendLeaf_.Forget();
}

void TBRNIndexNavigator::AppendKeyInOperation(const TBRNKeyValues& Key, int32_t RowNumber) {
  if (IndexFile->GetOperationDepth() == 0) {
    throw std::logic_error("AppendKeyInOperation outside an operation");
  }
  TableReadBracket bracket(IndexFile->GetHost());
  TBRNIndexSearchKey& search = prepareKeySearch(Key, 0, false);
  bool outOfOrder = false;
  if (keysInOrder_) {
    if (appendToLastLeaf(Key, search, RowNumber, true, outOfOrder)) return;
    if (outOfOrder) keysInOrder_ = false;
  }
  // A split moves the last leaf: it is looked up again for the next key.
  appendLeaf_.Forget();
  insertKey(Key, RowNumber, &search);
}

bool TBRNIndexNavigator::appendToLastLeaf(const TBRNKeyValues& key,
                                          const TBRNIndexSearchKey& search, int32_t rowNumber,
                                          bool findLeaf, bool& outOfOrder) {
  outOfOrder = false;
  SelectIndex();
  releasePath();
  PathRelease release(this, &TBRNIndexNavigator::releasePath);
  if (IndexFile->GetRootPage() == 0) return false;
  bool restart = false;
  if (!appendLeaf_.Valid(*IndexFile)) {
    if (!findLeaf) return false;
    // Once per leaf: the descent the appends into it then go without.
    int32_t cmp = 0;
    if (!descend(Seek::Last, nullptr, restart, cmp)) return false;
    noteLastLeaf(Levels[size_t(Depth - 1)]->Page);
    releasePath();
  }
  // Pinned to be read: a key that does not go here leaves no image behind.
  TBRNIndexPage* page = pinAsOnlyLevel(appendLeaf_.Leaf());
  if (page == nullptr) return false;
  // Made by pinAsOnlyLevel.
  TBRNIndexLevel& leaf = *Levels[0];
  // Unchanged since it was the last leaf, but checked as every page is.
  if (!page->IsLeaf() || page->NextLink != 0 || page->EntryCount == 0) return false;
  // Room for a new entry and its item: the insert can never split.
  if (page->GetPageSize() - page->GetUsedBytes() < page->EntrySize + page->ItemSize) return false;
  const int32_t last =
      search.CompareStored(page->Data() + page->GetEntryOffset(page->EntryCount - 1));
  const bool equalToLast = last == 0 && !page->IsUnique();
  if (equalToLast) {
    // An equal key goes after the entry's items by row ID.
    TBRNIndexKey& lastKey = scratchKey();
    lastKey.SetPage(page);
    lastKey.Last();
    const int32_t lastRowID = lastKey.GetRowID();
    lastKey.SetPage(nullptr);
    if (search.GetRowID() <= lastRowID) {
      outOfOrder = true;
      return false;
    }
  } else if (last >= 0) {
    // Out of order (or a duplicate of a unique key, which the full insert
    // reports).
    outOfOrder = last > 0;
    return false;
  }
  IndexFile->NoteIndexTreeChange();
  TBRNBlockDelta* delta = IndexFile->NoteChangeByDelta(page);
  leaf.Key.SetPage(page);
  // Compared with the last item above: the key's place is the page's end.
  page->AppendKey(key, search, equalToLast, rowNumber, leaf.Key, delta);
  noteLastLeaf(page);
  return true;
}

void TBRNIndexNavigator::insertKey(const TBRNKeyValues& Key, int32_t RowNumber,
                                   const TBRNIndexSearchKey* prepared) {
  SelectIndex();
  IndexFile->NoteIndexTreeChange();
  releasePath();
  PathRelease release(this, &TBRNIndexNavigator::releasePath);
  if (IndexFile->GetRootPage() == 0) {
    TBRNIndexPage* page = IndexFile->AllocatePage(kIndexPageRootLeaf);
    TBRNIndexLevel& level = levelAt(0);
    level.Page = page;
    Depth = 1;
    // The page becomes the root only with its key: a key that cannot be
    // stored leaves the index empty rather than rooted in an empty page.
    try {
      page->InsertKey(Key, RowNumber, level.Key);
    } catch (...) {
      IndexFile->FreePage(page);
      throw;
    }
    IndexFile->SetRootPage(page->BlockNumber);
    return;
  }
  TBRNIndexSearchKey own;
  if (prepared == nullptr) own.Prepare(*Layout, Key, 0, false);
  const TBRNIndexSearchKey& search = prepared != nullptr ? *prepared : own;
  // The leaf changes; splitPath notes each page above it that a split or
  // a new first key changes.
  descendForUpdate(search, false);
  if (Depth == 0) {
    // Emptied by another writer while we restarted: the key makes the root.
    insertKey(Key, RowNumber, &search);
    return;
  }
  TBRNIndexLevel& leaf = *Levels[size_t(Depth - 1)];
  // The insert only opens gaps in the leaf, which an open operation keeps
  // instead of the leaf's image; a split that follows changes the leaf
  // further, so the leaf is noted again before it (which turns the gaps
  // into the leaf's image).
  TBRNBlockDelta* delta = IndexFile->NoteChangeByDelta(leaf.Page);
  if (!leaf.Page->InsertKey(Key, search, RowNumber, leaf.Key, delta)) return;
  // The pages above hold each leaf's first key: they change only when the
  // leaf overflows or the new item became its first.
  if (!leaf.Page->IsOverfull() && leaf.Key.GetItemNumber() != 0) {
    // The new item ends the index: the next key is likely to follow it.
    if (leaf.Page->NextLink == 0 && leaf.Key.GetItemNumber() == leaf.Page->ItemTotal - 1)
      noteLastLeaf(leaf.Page);
    noteInsertLeaf(leaf.Page);
    return;
  }
  IndexFile->NotePageChange(leaf.Page);
  splitPath(Depth - 1);
}

void TBRNIndexNavigator::splitRoot(TBRNIndexPage* root, TBRNIndexPage* newPage) {
  if (root->PageType == kIndexPageRootLeaf) {
    root->SetPageType(kIndexPageLeaf);
  } else {
    root->SetPageType(kIndexPageInternal);
    IndexFile->IncInternalPageCount();
    IndexFile->IncInternalKeyCount(root->ItemTotal + newPage->ItemTotal);
  }
  TBRNIndexKey& first = scratchKey();
  TBRNIndexPage* top = IndexFile->AllocatePage(kIndexPageRootInternal);
  IndexFile->SetRootPage(top->BlockNumber);
  try {
    TBRNIndexKey position(*Layout);
    first.SetPage(root);
    top->InsertKey(first, root->BlockNumber, position);
    first.SetPage(newPage);
    top->InsertKey(first, newPage->BlockNumber, position);
    first.SetPage(nullptr);
  } catch (...) {
    first.SetPage(nullptr);
    IndexFile->ReleasePage(top);
    throw;
  }
  IndexFile->ReleasePage(top);
}

void TBRNIndexNavigator::splitPath(int32_t level) {
  for (; level >= 0; --level) {
    TBRNIndexLevel& here = *Levels[size_t(level)];
    TBRNIndexPage* page = here.Page;
    // An overfull page grew under this insert as the leaf or as a parent,
    // both noted before they changed.
    if (!page->IsOverfull()) break;
    bool leaf = page->IsLeaf();
    // The new item at the very end of the last leaf: keys coming in order
    // (a counter's, a date's) fill each leaf before the next begins.
    const bool append = leaf && page->NextLink == 0 && here.Key.GetPage() == page &&
                        here.Key.GetItemNumber() == page->ItemTotal - 1;
    // The key over each half's first item, made before the page it would
    // have to give back.
    TBRNIndexKey& first = scratchKey();
    TBRNIndexPage* newPage = IndexFile->AllocatePage(leaf ? kIndexPageLeaf : kIndexPageInternal);
    try {
      if (leaf) {
        newPage->SetPriorLink(page->BlockNumber);
        newPage->SetNextLink(page->NextLink);
        if (page->NextLink != 0) {
          TBRNIndexPage* following = readPageForUpdate(page->NextLink);
          following->SetPriorLink(newPage->BlockNumber);
          IndexFile->ReleasePage(following);
        }
        page->SetNextLink(newPage->BlockNumber);
      }
      here.Key.SetPage(nullptr);
      page->SplitInto(*newPage, append);
      // The new key alone in the new last leaf: the keys after it go there.
      if (append) noteLastLeaf(newPage);
      if (page->IsRoot()) {
        splitRoot(page, newPage);
        IndexFile->ReleasePage(newPage);
        return;
      }
      TBRNIndexLevel& parent = *Levels[size_t(level - 1)];
      IndexFile->NotePageChange(parent.Page);
      // The parent's item for the full page carries its first key: when an
      // insert at the front changed that key, the item is filed again.
      first.SetPage(page);
      if (!sameKey(first, parent.Key)) {
        parent.Page->DeleteAt(parent.Key);
        parent.Page->InsertKey(first, page->BlockNumber, parent.Key);
      }
      first.SetPage(newPage);
      TBRNIndexKey position(*Layout);
      parent.Page->InsertKey(first, newPage->BlockNumber, position);
      first.SetPage(nullptr);
    } catch (...) {
      first.SetPage(nullptr);
      IndexFile->ReleasePage(newPage);
      throw;
    }
    IndexFile->ReleasePage(newPage);
  }
  if (level >= 0) refreshFirstKeys(level);
}

void TBRNIndexNavigator::refreshFirstKeys(int32_t level) {
  for (; level > 0; --level) {
    TBRNIndexPage* page = Levels[size_t(level)]->Page;
    TBRNIndexLevel& parent = *Levels[size_t(level - 1)];
    if (page == nullptr || page->EntryCount == 0) break;
    TBRNIndexKey& first = scratchKey();
    first.SetPage(page);
    bool same = sameKey(first, parent.Key);
    if (!same) {
      IndexFile->NotePageChange(parent.Page);
      parent.Page->DeleteAt(parent.Key);
      parent.Page->InsertKey(first, page->BlockNumber, parent.Key);
    }
    first.SetPage(nullptr);
    if (same) break;
    // In a non-unique index the new key may need an entry of its own where
    // the old one shared an entry: the parent can grow past its page.
    if (parent.Page->IsOverfull()) {
      splitPath(level - 1);
      return;
    }
  }
}

void TBRNIndexNavigator::DeleteKey(const TBRNKeyValues& KeyValues) {
  TableReadBracket bracket(IndexFile->GetHost());
  TBRNTableOperation operation(IndexFile);
  deleteKey(KeyValues);
  operation.Commit();
}

void TBRNIndexNavigator::deleteKey(const TBRNKeyValues& KeyValues) {
  SelectIndex();
  IndexFile->NoteIndexTreeChange();
  releasePath();
  PathRelease release(this, &TBRNIndexNavigator::releasePath);
  if (IndexFile->GetRootPage() == 0) {
    if (Layout->IsTextIndex()) return;
    IndexFile->RaiseCorrupt(
        FormatText("The index %s is missing a required key", {Layout->GetIndexName()}));
  }
  TBRNIndexSearchKey search;
  search.Prepare(*Layout, KeyValues, 0, false);
  // Merges and first-key refreshes may change any page of the path.
  descendForUpdate(search, true);
  if (Depth == 0) {
    if (Layout->IsTextIndex()) return;
    IndexFile->RaiseCorrupt(
        FormatText("The index %s is missing a required key", {Layout->GetIndexName()}));
  }
  int32_t level = Depth - 1;
  TBRNIndexLevel& leaf = *Levels[size_t(level)];
  if (!leaf.Page->LocateForDelete(KeyValues, leaf.Key)) return;
  leaf.Page->DeleteAt(leaf.Key);

  // Pages left underfull are freed when empty, merged into their prior leaf
  // when both fit in one page, and a root with one child hands the root to
  // it.
  for (;;) {
    TBRNIndexLevel& here = *Levels[size_t(level)];
    TBRNIndexPage* page = here.Page;
    if (!page->IsUnderfull()) break;
    if (page->PageType == kIndexPageRootLeaf) {
      if (page->ItemTotal == 0) {
        here.Key.SetPage(nullptr);
        here.Page = nullptr;
        IndexFile->FreePage(page);
        IndexFile->ReleasePage(page);
        IndexFile->SetRootPage(0);
      }
      return;
    }
    if (page->PageType == kIndexPageRootInternal) {
      if (page->ItemTotal == 0) {
        here.Key.SetPage(nullptr);
        here.Page = nullptr;
        IndexFile->FreePage(page);
        IndexFile->ReleasePage(page);
        IndexFile->SetRootPage(0);
      } else if (page->ItemTotal == 1) {
        here.Key.SetPage(page);
        int32_t childNumber = here.Key.GetRowPointer();
        TBRNIndexPage* child = readPageForUpdate(childNumber);
        if (child->IsRoot()) {
          IndexFile->ReleasePage(child);
          IndexFile->RaiseCorrupt(
              FormatText("Invalid recursive %s %s key page pointer (%s)",
                         {IndexFile->GetBlockKindName(), std::to_string(page->BlockNumber),
                          std::to_string(childNumber)}));
        }
        if (child->IsLeaf()) {
          child->SetPageType(kIndexPageRootLeaf);
        } else {
          IndexFile->DecInternalPageCount();
          IndexFile->DecInternalKeyCount(child->ItemTotal);
          child->SetPageType(kIndexPageRootInternal);
        }
        child->SetNextLink(0);
        child->SetPriorLink(0);
        IndexFile->SetRootPage(childNumber);
        IndexFile->ReleasePage(child);
        here.Key.SetPage(nullptr);
        here.Page = nullptr;
        IndexFile->FreePage(page);
        IndexFile->ReleasePage(page);
      }
      return;
    }
    if (level == 0) break;  // not reached through a sound tree
    TBRNIndexLevel& parent = *Levels[size_t(level - 1)];
    bool leafPage = page->IsLeaf();
    if (page->ItemTotal == 0 || (leafPage && page->PriorLink != 0)) {
      // The prior leaf is held in the work level below the path, so that
      // the path's release gives it back also when an exception passes.
      TBRNIndexLevel& work = levelAt(Depth);
      TBRNIndexPage* prior = nullptr;
      if (leafPage && page->PriorLink != 0) {
        prior = readPageForUpdate(page->PriorLink);
        work.Page = prior;
        // The prior leaf must link back: a damaged chain is not merged into.
        if (prior == page || !prior->IsLeaf() || prior->NextLink != page->BlockNumber) {
          IndexFile->RaiseCorrupt(
              FormatText("Invalid prior %s %s pointer (%s)",
                         {IndexFile->GetBlockKindName(), std::to_string(page->BlockNumber),
                          std::to_string(page->PriorLink)}));
        }
      }
      if (page->ItemTotal > 0) {
        // Merge into the prior leaf when both fit in one page.
        if (page->CanTake(*prior)) {
          bool join = false;
          if (!Layout->IsUnique()) {
            TBRNIndexKey priorLast(*Layout);
            priorLast.SetPage(prior);
            priorLast.Last();
            TBRNIndexKey& first = scratchKey();
            first.SetPage(page);
            join = first.Compare(priorLast, 0, false) == 0;
            if (join) {
              priorLast.SetDuplicateCount(priorLast.GetDuplicateCount() +
                                          first.GetDuplicateCount());
            }
            first.SetPage(nullptr);
          }
          here.Key.SetPage(nullptr);
          page->MergeInto(*prior, join);
        } else {
          break;
        }
      }
      // Unlink the empty page from the leaf chain.
      if (leafPage) {
        if (prior != nullptr) {
          prior->SetNextLink(page->NextLink);
        }
        if (page->NextLink != 0) {
          TBRNIndexPage* following = readPageForUpdate(page->NextLink);
          following->SetPriorLink(page->PriorLink);
          IndexFile->ReleasePage(following);
        }
      }
      if (prior != nullptr) {
        work.Page = nullptr;
        IndexFile->ReleasePage(prior);
      }
      here.Key.SetPage(nullptr);
      here.Page = nullptr;
      IndexFile->FreePage(page);
      IndexFile->ReleasePage(page);
      parent.Page->DeleteAt(parent.Key);
      --level;
      continue;
    }
    break;
  }
  refreshFirstKeys(level);
}

}  // namespace brn
