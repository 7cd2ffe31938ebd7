#include "storage/indexes/index_pages.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <typeinfo>

#include "foundation/core/byte_order.h"
#include "foundation/text/exception.h"
#include "foundation/text/string_helpers.h"
#include "storage/files/table_file.h"

namespace brn {

namespace {

constexpr int32_t kCorruptCode = 601;
constexpr int32_t kItemBytes = 8;

bool isLeafType(uint8_t type) {
  return type == kIndexPageLeaf || type == kIndexPageRootLeaf;
}

int32_t headerSizeOf(uint8_t type) {
  return isLeafType(type) ? kIndexLeafHeaderSize : kIndexInternalHeaderSize;
}

}  // namespace

TBRNIndexPage::TBRNIndexPage(TBRNTableFileManager* owner, TBRNIndexPageHost* host)
    : Owner(owner), Host(host) {}

// ---- Header ----

void TBRNIndexPage::writeType() {
  if (GetSize() < HeaderSize) return;
  Data()[4] = PageType;
  if (IsLeaf()) StoreLittleEndian<int32_t>(Data() + 5, PriorLink);
}

void TBRNIndexPage::writeCount() {
  if (GetSize() < HeaderSize) return;
  StoreLittleEndian<uint16_t>(Data() + HeaderSize - 2, uint16_t(EntryCount));
}

void TBRNIndexPage::WriteHeader() {
  // The whole stream goes to the file: one block, never into the next one.
  if (pageSize_ > 0 && GetSize() > pageSize_) {
    if (UsedEnd > pageSize_) throw std::logic_error("index page written while overfull");
    trimSize();
  }
  TBRNStreamBlockBuffer::WriteHeader();
  writeType();
  writeCount();
}

void TBRNIndexPage::ReadHeader() {
  bound_ = false;
  if (GetSize() < kIndexLeafHeaderSize) {
    NextLink = 0;
    PageType = kIndexPageRootLeaf;
    HeaderSize = kIndexLeafHeaderSize;
    PriorLink = 0;
    EntryCount = 0;
    return;
  }
  const uint8_t* data = Data();
  NextLink = LoadLittleEndian<int32_t>(data);
  PageType = data[4];
  HeaderSize = headerSizeOf(PageType);
  PriorLink = IsLeaf() ? LoadLittleEndian<int32_t>(data + 5) : 0;
  EntryCount = LoadLittleEndian<uint16_t>(data + HeaderSize - 2);
}

void TBRNIndexPage::Reset() {
  TBRNStreamBlockBuffer::Reset();
  PageType = kIndexPageRootLeaf;
  HeaderSize = kIndexLeafHeaderSize;
  PriorLink = 0;
  EntryCount = 0;
  ItemTotal = 0;
  UsedEnd = HeaderSize;
  std::vector<int32_t>().swap(firstItems_);
  bound_ = false;
  if (GetSize() >= HeaderSize) {
    std::memset(Data(), 0, size_t(HeaderSize));
    writeType();
  }
}

void TBRNIndexPage::AssignPage(const TBRNIndexPage& source) {
  // Only the used bytes of a bound page, and the copy is only that long:
  // nothing reads a page past its used end (its page size is pageSize_),
  // and the navigator copies a leaf per search, so the copy costs the
  // page's fill rather than its size, also the first time, when growing
  // to a whole page would zero it first. A copy is never written.
  if (!source.bound_) {
    Assign(source);
  } else {
    const int32_t used = std::min(source.UsedEnd, source.GetSize());
    SetBlockSize(used);
    if (used > 0) std::memcpy(Data(), source.Data(), size_t(used));
  }
  copyPageFields(source);
}

void TBRNIndexPage::copyPageFields(const TBRNIndexPage& source) {
  Modified = source.Modified;
  BlockNumber = source.BlockNumber;
  NextLink = source.NextLink;
  HeaderRead = true;
  Layout = source.Layout;
  PageType = source.PageType;
  HeaderSize = source.HeaderSize;
  EntrySize = source.EntrySize;
  ItemSize = source.ItemSize;
  PriorLink = source.PriorLink;
  EntryCount = source.EntryCount;
  ItemTotal = source.ItemTotal;
  UsedEnd = source.UsedEnd;
  // Most pages keep no table (a unique index's never do).
  if (source.firstItems_.empty()) {
    firstItems_.clear();
  } else {
    firstItems_ = source.firstItems_;
  }
  pageSize_ = source.pageSize_;
  bound_ = source.bound_;
}

bool TBRNIndexPage::AssignPageEntries(const TBRNIndexPage& source, int32_t first, int32_t last) {
  const int32_t count = source.EntryCount;
  if (!source.bound_ || !source.IsLeaf() || !source.IsUnique() || count <= 0 ||
      source.EntrySize <= 0 || source.UsedEnd > source.GetSize()) {
    AssignPage(source);
    return false;
  }
  first = std::clamp(first, 0, count - 1);
  last = std::clamp(last, first, count - 1);
  // The block keeps its size when it is long enough: growing it zeroes
  // the new bytes, shrinking it zeroes the cut ones, and neither is read.
  if (GetSize() < source.UsedEnd) SetBlockSize(source.UsedEnd);
  uint8_t* data = Data();
  const uint8_t* from = source.Data();
  const int32_t header = source.HeaderSize;
  const int32_t width = source.EntrySize;
  auto copyEntries = [&](int32_t a, int32_t b) {
    const int32_t offset = header + a * width;
    std::memcpy(data + offset, from + offset, size_t((b - a + 1) * width));
  };
  // The header and the first entry lie together.
  std::memcpy(data, from, size_t(header + width));
  if (last > 0) copyEntries(std::max(first, 1), last);
  if (last < count - 1) copyEntries(count - 1, count - 1);
  copyPageFields(source);
  return true;
}

void TBRNIndexPage::ClearCopy() {
  Host = nullptr;
  Layout = nullptr;
  BlockNumber = 0;
  EntrySize = 0;
  ItemSize = 0;
  pageSize_ = 0;
  Reset();
}

bool TBRNIndexPage::IsSamePage(const TBRNIndexPage& other) const {
  if (!IsSameBlock(other) || PageType != other.PageType || PriorLink != other.PriorLink ||
      EntryCount != other.EntryCount || ItemTotal != other.ItemTotal || UsedEnd != other.UsedEnd)
    return false;
  return UsedEnd <= GetSize() && UsedEnd <= other.GetSize() &&
         std::memcmp(Data() + HeaderSize, other.Data() + HeaderSize,
                     size_t(UsedEnd - HeaderSize)) == 0;
}

std::string TBRNIndexPage::blockKindName() const {
  return Owner != nullptr ? Owner->GetBlockKindName() : std::string("index page");
}

void TBRNIndexPage::RaiseCorrupt(const std::string& message) const {
  if (Owner != nullptr) Owner->RaiseCorrupt(message);
  throw EBRNException(kCorruptCode, message);
}

void TBRNIndexPage::RaiseEmpty() const {
  RaiseCorrupt(FormatText("The %s is empty", {blockKindName()}));
}

void TBRNIndexPage::RaiseDuplicateKeys() const {
  RaiseCorrupt(FormatText("The index %s contains duplicate keys",
                          {Layout != nullptr ? Layout->GetIndexName() : std::string()}));
}

void TBRNIndexPage::RaiseMissingKey() const {
  RaiseCorrupt(FormatText("The index %s is missing a required key",
                          {Layout != nullptr ? Layout->GetIndexName() : std::string()}));
}

void TBRNIndexPage::checkLayout() const {
  if (!bound_ || Layout == nullptr) throw std::logic_error("index page used before BindLayout");
}

void TBRNIndexPage::BindLayout(const TBRNIndexKeyLayout* layout) {
  if (layout == nullptr) throw std::invalid_argument("index page bound to no layout");
  if (bound_ && Layout == layout) return;
  bound_ = false;
  EnsureHeaderRead();
  Layout = layout;
  EntrySize = layout->GetEntrySize();
  ItemSize = layout->GetItemSize();
  pageSize_ = Owner != nullptr ? Owner->GetBlockSize() : GetSize();
  if (GetSize() < pageSize_) SetBlockSize(pageSize_);
  std::string page = std::to_string(BlockNumber);
  if (PageType > kIndexPageRootLeaf) {
    RaiseCorrupt(
        FormatText("Invalid %s %s type (%s)", {blockKindName(), page, std::to_string(PageType)}));
  }
  HeaderSize = headerSizeOf(PageType);
  if (pageSize_ < HeaderSize + EntrySize + ItemSize) {
    RaiseCorrupt(FormatText("Invalid %s size (%s)", {blockKindName(), std::to_string(pageSize_)}));
  }
  if (int64_t(HeaderSize) + int64_t(EntryCount) * EntrySize > pageSize_) {
    RaiseCorrupt(FormatText("Invalid %s %s entry count (%s)",
                            {blockKindName(), page, std::to_string(EntryCount)}));
  }
  // Room for the transient entry and item of an insert, so that the insert
  // itself never moves the buffer.
  int32_t capacity = pageSize_ + EntrySize + ItemSize;
  ReserveBlockBytes(capacity);
  bound_ = true;
  try {
    RebuildItemTable();
  } catch (...) {
    bound_ = false;
    throw;
  }
}

void TBRNIndexPage::SetPageType(uint8_t type) {
  if (type > kIndexPageRootLeaf) throw std::invalid_argument("index page type");
  int32_t newHeader = headerSizeOf(type);
  if (newHeader != HeaderSize) {
    // Entries and items follow the header wherever it ends.
    int32_t moved = UsedEnd - HeaderSize;
    ensureSize(newHeader + moved);
    std::memmove(Data() + newHeader, Data() + HeaderSize, size_t(moved));
    if (newHeader < HeaderSize) {
      std::memset(Data() + newHeader + moved, 0, size_t(HeaderSize - newHeader));
    }
    UsedEnd = newHeader + moved;
    HeaderSize = newHeader;
    trimSize();
  }
  PageType = type;
  if (!IsLeaf()) PriorLink = 0;
  writeType();
  writeCount();
  MarkModified();
}

void TBRNIndexPage::SetPriorLink(int32_t link) {
  PriorLink = link;
  writeType();
  MarkModified();
}

void TBRNIndexPage::SetEntryCount(int32_t count) {
  if (count < 0 || count > 65535) throw std::out_of_range("index page entry count");
  EntryCount = count;
  writeCount();
}

void TBRNIndexPage::RebuildItemTable() {
  int32_t itemsOffset = GetItemsOffset();
  int32_t room = std::max(pageSize_, GetSize());
  if (ItemSize == 0) {
    // A page taken over from a non-unique index may still hold a table.
    if (!firstItems_.empty()) std::vector<int32_t>().swap(firstItems_);
    ItemTotal = EntryCount;
    UsedEnd = itemsOffset;
    return;
  }
  int64_t limit = (int64_t(room) - itemsOffset) / kItemBytes;
  int32_t total = 0;
  const uint8_t* data = Data();
  int32_t keyWidth = Layout->GetKeyWidth();
  // The table is made at the first entry of more than one item (the
  // entries before it hold one each: entry i's first item is i); a page
  // without such an entry keeps none.
  bool table = false;
  for (int32_t i = 0; i < EntryCount; ++i) {
    int32_t count = LoadLittleEndian<uint16_t>(data + GetEntryOffset(i) + keyWidth);
    if (count == 0 || total + int64_t(count) > limit) {
      RaiseCorrupt(
          FormatText("Invalid %s %s item count (%s)",
                     {blockKindName(), std::to_string(BlockNumber), std::to_string(count)}));
    }
    if (!table && count != 1) {
      makeItemTable();
      table = true;
    }
    if (table) firstItems_[size_t(i)] = total;
    total += count;
  }
  if (table) {
    firstItems_[size_t(EntryCount)] = total;
  } else {
    std::vector<int32_t>().swap(firstItems_);
  }
  ItemTotal = total;
  UsedEnd = itemsOffset + total * kItemBytes;
}

void TBRNIndexPage::makeItemTable() {
  // Rounded up in steps of 64 so that inserts rarely reallocate.
  const size_t wanted = size_t(EntryCount) + 1;
  if (firstItems_.capacity() < wanted) firstItems_.reserve((wanted + 63) / 64 * 64);
  firstItems_.resize(wanted);
  for (size_t i = 0; i < wanted; ++i) firstItems_[i] = int32_t(i);
}

void TBRNIndexPage::dropItemTableIfSingle() noexcept {
  if (!firstItems_.empty() && ItemTotal == EntryCount) std::vector<int32_t>().swap(firstItems_);
}

void TBRNIndexPage::FindItem(int32_t n, int32_t& entry, int32_t& duplicate) const {
  if (n < 0 || n >= ItemTotal) throw std::out_of_range("index page: item out of range");
  if (firstItems_.empty()) {
    entry = n;
    duplicate = 0;
    return;
  }
  auto begin = firstItems_.begin();
  auto it = std::upper_bound(begin, begin + EntryCount + 1, n);
  entry = int32_t(it - begin) - 1;
  duplicate = n - firstItems_[size_t(entry)];
}

// ---- Byte moves ----

void TBRNIndexPage::ensureSize(int32_t size) {
  if (size > GetSize()) SetBlockSize(size);
}

void TBRNIndexPage::trimSize() {
  if (GetSize() > pageSize_ && UsedEnd <= pageSize_) SetBlockSize(pageSize_);
}

void TBRNIndexPage::openGap(int32_t offset, int32_t count) {
  ensureSize(UsedEnd + count);
  uint8_t* data = Data();
  // A gap at the end (an append) moves nothing.
  if (UsedEnd > offset)
    std::memmove(data + offset + count, data + offset, size_t(UsedEnd - offset));
  std::memset(data + offset, 0, size_t(count));
  UsedEnd += count;
}

void TBRNIndexPage::closeGap(int32_t offset, int32_t count) {
  uint8_t* data = Data();
  std::memmove(data + offset, data + offset + count, size_t(UsedEnd - offset - count));
  std::memset(data + UsedEnd - count, 0, size_t(count));
  UsedEnd -= count;
}

void TBRNIndexPage::countKeys(int32_t delta) {
  if (Host == nullptr) return;
  if (IsLeaf()) {
    Host->ChangeLeafKeyCount(delta);
  } else if (PageType == kIndexPageInternal) {
    Host->ChangeInternalKeyCount(delta);
  }
}

// ---- Searches ----

int32_t TBRNIndexPage::compareEntry(const TBRNIndexSearchKey& search, int32_t entry) const {
  return search.CompareStored(Data() + GetEntryOffset(entry));
}

// The first entry not below the search key (upper: the first above it); the
// comparison of that entry in cmp (-1 when there is none).
namespace {

// The binary search of a page's entries: compare(i) weighs the search key
// against entry i (negative: the entry sorts before it). The first entry
// not before the key (upper: not at or before it) with cmp its weight, or
// count with cmp -1; with stopOnEqual the first equal entry met.
// prefetch(i) asks the memory for entry i, without waiting: each step asks
// for the middles of both halves it may go on with, so that the next
// step's line (a page read for a lookup is mostly not in the processor's
// caches) is on its way while this one compares. The search covers entries
// low .. high: the caller knows every entry below low to come before the
// key and entry high (when below count) not to, with cmp its weight (-1
// when high is count).
template <typename Compare, typename Prefetch>
int32_t binarySearchEntries(int32_t low, int32_t high, int32_t count, bool upper, bool stopOnEqual,
                            int32_t& cmp, Compare compare, Prefetch prefetch) {
  while (low < high) {
    const int32_t middle = (low + high) / 2;
    prefetch((low + middle) / 2);
    if (const int32_t above = (middle + 1 + high) / 2; above < high) prefetch(above);
    const int32_t c = compare(middle);
    if (c == 0 && stopOnEqual) {
      cmp = 0;
      return middle;
    }
    if (upper ? c <= 0 : c < 0) {
      low = middle + 1;
    } else {
      high = middle;
      cmp = c;
    }
  }
  if (low >= count) cmp = -1;
  return low;
}

// Pages of fewer entries are searched from the middle: their few steps cost
// no more than the two ends an interpolation reads first.
constexpr int32_t kInterpolateFrom = 32;
// The entries on each side of an interpolated guess that its first probes
// take in (a few lines of the page, asked for together).
constexpr int32_t kGuessWindow = 8;

// The search of searchEntries for a key of one integer value stored as T,
// with the page's fields in locals: the entries' bytes could alias them for
// the compiler, which would otherwise load them again at each step. first
// is the flag byte of the sought column in entry 0.
//
// A page's integer keys mostly spread evenly between its first and its last
// (a key counting up fills its pages with consecutive values): the value's
// place between the two ends guesses its entry, and the entries a window
// around the guess holds, asked for at once, mostly bracket it. From the
// guess the search steps toward the value by 1, 2, 4, ... entries up to the
// window's edge, on lines already at hand: an internal page's value lies
// between two of its entries, mostly next to the guess, which the first
// step then brackets. Once a step passes the value, or the window ends, the
// binary search takes what is left between the probes. A guess that misses
// leaves it the side of the page beyond the window: five probes more than
// without the guess, at worst.
template <typename T>
int32_t searchSoleInteger(const uint8_t* first, int32_t entrySize, int32_t count,
                          const TBRNIndexSearchKey::SoleInteger& sole, bool upper, bool stopOnEqual,
                          int32_t& cmp) {
  const int64_t value = sole.Value;
  const bool descending = sole.Descending;
  auto at = [first, entrySize](int32_t entry) { return first + size_t(entry) * size_t(entrySize); };
  auto compare = [at, value, descending](int32_t entry) {
    const int32_t c = TBRNIndexSearchKey::CompareStoredInteger<T>(at(entry), value);
    return descending ? -c : c;
  };
  auto prefetch = [at](int32_t entry) { __builtin_prefetch(at(entry)); };
  int32_t low = 0;
  int32_t high = count;
  cmp = -1;
  // Both ends hold a value (a stored NULL has none to weigh) and differ.
  const uint8_t* firstEntry = count >= kInterpolateFrom ? at(0) : nullptr;
  const uint8_t* lastEntry = count >= kInterpolateFrom ? at(count - 1) : nullptr;
  if (firstEntry != nullptr && firstEntry[0] != 0 && lastEntry[0] != 0) {
    const int64_t start = LoadLittleEndian<T>(firstEntry + 1);
    const int64_t end = LoadLittleEndian<T>(lastEntry + 1);
    if (start != end) {
      // The order of the entries runs from start to end either way up.
      const double share = (double(value) - double(start)) / (double(end) - double(start));
      const int32_t guess = share <= 0   ? 0
                            : share >= 1 ? count - 1
                                         : int32_t(share * double(count - 1) + 0.5);
      const int32_t below = std::max(guess - kGuessWindow, 0);
      const int32_t above = std::min(guess + kGuessWindow, count - 1);
      prefetch(below);
      prefetch(above);
      auto before = [upper](int32_t c) { return upper ? c <= 0 : c < 0; };
      // Each probe narrows low .. high as a step of the binary search does.
      auto probe = [&](int32_t entry) {
        const int32_t c = compare(entry);
        if (c == 0 && stopOnEqual) return true;
        if (before(c)) {
          low = entry + 1;
        } else {
          high = entry;
          cmp = c;
        }
        return false;
      };
      if (probe(guess)) {
        cmp = 0;
        return guess;
      }
      // Each step probes the entry the offset names from the guess, toward
      // the value, until one lies on the value's other side (low .. high
      // then brackets it) or the window's edge was probed.
      const bool forward = low > guess;
      const int32_t edge = forward ? above : below;
      for (int32_t offset = 1;; offset *= 2) {
        const int32_t entry =
            forward ? std::min(guess + offset, edge) : std::max(guess - offset, edge);
        // The guess stands at the window's edge: nothing to step to.
        if (entry == guess) break;
        if (probe(entry)) {
          cmp = 0;
          return entry;
        }
        const bool passed = forward ? high == entry : low == entry + 1;
        if (passed || entry == edge) break;
      }
    }
  }
  return binarySearchEntries(low, high, count, upper, stopOnEqual, cmp, compare, prefetch);
}

}  // namespace

int32_t TBRNIndexPage::searchEntries(const TBRNIndexSearchKey& search, bool upper, bool stopOnEqual,
                                     int32_t& cmp) const {
  int32_t count = EntryCount;
  cmp = -1;
  if (const TBRNIndexSearchKey::SoleInteger* sole = search.GetSoleInteger()) {
    const uint8_t* first = Data() + HeaderSize + sole->Offset;
    switch (sole->Width) {
      case 2:
        return searchSoleInteger<int16_t>(first, EntrySize, count, *sole, upper, stopOnEqual, cmp);
      case 4:
        return searchSoleInteger<int32_t>(first, EntrySize, count, *sole, upper, stopOnEqual, cmp);
      default:
        return searchSoleInteger<int64_t>(first, EntrySize, count, *sole, upper, stopOnEqual, cmp);
    }
  }
  if (search.NeedsLinearScan()) {
    for (int32_t i = 0; i < count; ++i) {
      int32_t c = compareEntry(search, i);
      if (upper ? c > 0 : c >= 0) {
        cmp = c;
        return i;
      }
    }
    return count;
  }
  const uint8_t* data = Data() + HeaderSize;
  const int32_t entrySize = EntrySize;
  return binarySearchEntries(
      0, count, count, upper, stopOnEqual, cmp,
      [&](int32_t entry) { return search.CompareStored(data + entry * entrySize); },
      [data, entrySize](int32_t entry) { __builtin_prefetch(data + entry * entrySize); });
}

void TBRNIndexPage::positionAfterSearch(int32_t entry, int32_t cmp, bool stayOnEqual,
                                        TBRNIndexKey& key, int32_t& result) {
  key.page_ = this;
  if (entry >= EntryCount) {
    key.Last();
    result = -1;
    return;
  }
  result = cmp;
  if (IsLeaf() || (cmp == 0 && stayOnEqual)) {
    key.SetEntry(entry);
    return;
  }
  // An internal item names the first key of its child: a match may begin in
  // the child of the item before (a unique page's entry before holds one
  // item: the key goes there at once).
  if (entry > 0 && IsUnique()) {
    key.SetEntry(entry - 1);
    result = -1;
    return;
  }
  key.SetEntry(entry);
  if (key.Prior()) result = -1;
}

int32_t TBRNIndexPage::Search(const TBRNIndexSearchKey& search, bool upper, bool stopOnEqual,
                              TBRNIndexKey& key) {
  checkLayout();
  if (EntryCount == 0) RaiseEmpty();
  int32_t cmp = 0;
  int32_t entry = searchEntries(search, upper, stopOnEqual && !upper, cmp);
  int32_t result = 0;
  // Only a full key of a unique index names its child exactly.
  positionAfterSearch(entry, cmp, stopOnEqual && IsUnique(), key, result);
  return result;
}

int32_t TBRNIndexPage::SearchWithRowID(const TBRNIndexSearchKey& search, TBRNIndexKey& key) {
  checkLayout();
  if (EntryCount == 0) RaiseEmpty();
  int32_t cmp = 0;
  int32_t entry = searchEntries(search, false, true, cmp);
  int32_t result = 0;
  if (IsUnique() || entry >= EntryCount || cmp != 0) {
    positionAfterSearch(entry, cmp, true, key, result);
    return result;
  }
  key.page_ = this;
  key.SetEntry(entry);
  if (key.FindDuplicate(search.GetRowID(), true)) return 0;
  int32_t count = GetItemCount(entry);
  if (IsLeaf()) {
    if (key.duplicate_ < count) return 1;
    if (entry + 1 < EntryCount) {
      key.SetEntry(entry + 1);
      return 1;
    }
    key.SetDuplicate(count - 1);
    return -1;
  }
  // Internal: the last item below (key, row ID) names the child to follow.
  if (key.duplicate_ > 0) {
    key.SetDuplicate(key.duplicate_ - 1);
    return -1;
  }
  key.SetDuplicate(0);
  return key.Prior() ? -1 : 1;
}

namespace {

// One prepared key per thread for the searches that take values: a page is
// used by one thread at a time, and a search is never re-entered.
TBRNIndexSearchKey& scratchSearch() {
  thread_local TBRNIndexSearchKey search;
  return search;
}

}  // namespace

int32_t TBRNIndexPage::searchValues(const TBRNKeyValues& values, int32_t partialLength,
                                    bool caseInsensitive, bool upper, bool stopOnEqual,
                                    TBRNIndexKey& key) {
  checkLayout();
  TBRNIndexSearchKey& search = scratchSearch();
  search.Prepare(*Layout, values, partialLength, caseInsensitive);
  return Search(search, upper, stopOnEqual, key);
}

int32_t TBRNIndexPage::FindLowerBound(const TBRNKeyValues& values, int32_t partialLength,
                                      bool caseInsensitive, TBRNIndexKey& key) {
  return searchValues(values, partialLength, caseInsensitive, false, false, key);
}

int32_t TBRNIndexPage::FindUpperBound(const TBRNKeyValues& values, int32_t partialLength,
                                      bool caseInsensitive, TBRNIndexKey& key) {
  return searchValues(values, partialLength, caseInsensitive, true, false, key);
}

int32_t TBRNIndexPage::FindExact(const TBRNKeyValues& values, TBRNIndexKey& key) {
  return searchValues(values, 0, false, false, true, key);
}

int32_t TBRNIndexPage::FindUpperExact(const TBRNKeyValues& values, TBRNIndexKey& key) {
  return searchValues(values, 0, false, true, false, key);
}

int32_t TBRNIndexPage::FindFirstNotBelow(const TBRNKeyValues& values, TBRNIndexKey& key) {
  return FindLowerBound(values, 0, false, key);
}

int32_t TBRNIndexPage::FindLastNotAbove(const TBRNKeyValues& values, int32_t partialLength,
                                        bool caseInsensitive, TBRNIndexKey& key) {
  checkLayout();
  if (EntryCount == 0) RaiseEmpty();
  TBRNIndexSearchKey& search = scratchSearch();
  search.Prepare(*Layout, values, partialLength, caseInsensitive);
  int32_t cmp = 0;
  int32_t entry = searchEntries(search, true, false, cmp);
  key.page_ = this;
  if (entry == 0) {
    key.SetEntry(0);
    return 1;
  }
  key.SetEntry(entry - 1);
  key.SetDuplicate(GetItemCount(entry - 1) - 1);
  return compareEntry(search, entry - 1);
}

int32_t TBRNIndexPage::FindKeyWithRowID(const TBRNKeyValues& values, TBRNIndexKey& key) {
  checkLayout();
  TBRNIndexSearchKey& search = scratchSearch();
  search.Prepare(*Layout, values, 0, false);
  return SearchWithRowID(search, key);
}

int32_t TBRNIndexPage::CountConsecutiveRows(const TBRNIndexKey& key, int32_t direction,
                                            int32_t max) const {
  if (key.GetPage() != this || !key.IsPositioned() || max <= 0) return 0;
  int32_t step = direction == 2 ? -1 : 1;
  const uint8_t* data = Data();
  int32_t keyWidth = Layout->GetKeyWidth();
  int32_t itemsOffset = GetItemsOffset();
  auto pointerOf = [&](int32_t n) {
    return IsUnique() ? LoadLittleEndian<int32_t>(data + GetEntryOffset(n) + keyWidth)
                      : LoadLittleEndian<int32_t>(data + itemsOffset + n * kItemBytes + 4);
  };
  int32_t n = key.GetItemNumber();
  int32_t previous = pointerOf(n);
  int32_t count = 1;
  for (n += step; count < max && n >= 0 && n < ItemTotal; n += step) {
    int32_t row = pointerOf(n);
    if (int64_t(row) != int64_t(previous) + step) break;
    previous = row;
    ++count;
  }
  return count;
}

// ---- Changes ----

bool TBRNIndexPage::InsertKey(const TBRNKeyValues& values, int32_t pointer,
                              TBRNIndexKey& position) {
  checkLayout();
  TBRNIndexSearchKey& search = scratchSearch();
  search.Prepare(*Layout, values, 0, false);
  return InsertKey(values, search, pointer, position, nullptr);
}

namespace {

// Adds by to table[first .. last]. The bounds and the table's memory are
// read once, into locals: a store through an int32_t could otherwise be a
// store into the page's own counts for all the compiler knows, which then
// reread them at every step instead of running the loop vectorized.
void shiftFirstItems(std::vector<int32_t>& table, size_t first, size_t last, int32_t by) {
  int32_t* items = table.data();
  for (size_t i = first; i <= last; ++i) items[i] += by;
}

// A key's bytes taken before its page changes: values may be a key on
// another page of the same file, and nothing of the page moves before they
// are copied. search is values prepared for their search.
class TKeyBytes {
 public:
  TKeyBytes(const TBRNIndexKeyLayout& layout, const TBRNKeyValues& values,
            const TBRNIndexSearchKey& search) {
    const int32_t keyWidth = layout.GetKeyWidth();
    if (keyWidth > int32_t(sizeof(small_))) {
      large_.resize(size_t(keyWidth));
      bytes_ = large_.data();
    }
    // A key of one integer value (most row inserts' keys) is written from
    // the datum its preparation read: the values are not read again.
    if (search.EncodeSoleInteger(layout, bytes_)) return;
    // A table's row key (the common case) is told by the address of its
    // type alone: the full comparison of types compares their names
    // whenever they differ.
    const std::type_info& type = typeid(values);
    const bool indexKey =
        &type != &typeid(TBRNIndexLayoutKeyValues) && type == typeid(TBRNIndexKey);
    const auto* sourceKey = indexKey ? static_cast<const TBRNIndexKey*>(&values) : nullptr;
    if (sourceKey != nullptr && &sourceKey->GetLayout() == &layout && sourceKey->IsPositioned()) {
      std::memcpy(bytes_, sourceKey->GetKeyBytes(), size_t(keyWidth));
    } else {
      layout.EncodeKey(values, bytes_);
    }
  }
  TKeyBytes(const TKeyBytes&) = delete;
  TKeyBytes& operator=(const TKeyBytes&) = delete;
  const uint8_t* Get() const { return bytes_; }

 private:
  uint8_t small_[256];
  std::vector<uint8_t> large_;
  uint8_t* bytes_ = small_;
};

}  // namespace

bool TBRNIndexPage::InsertKey(const TBRNKeyValues& values, const TBRNIndexSearchKey& search,
                              int32_t pointer, TBRNIndexKey& position, TBRNBlockDelta* delta) {
  checkLayout();
  const TKeyBytes keyBytes(*Layout, values, search);
  int32_t entry = 0;
  int32_t cmp = 1;
  if (EntryCount > 0) entry = searchEntries(search, false, true, cmp);
  return insertAt(keyBytes.Get(), values.GetRowID(), pointer, entry, cmp == 0, -1, position,
                  delta);
}

void TBRNIndexPage::AppendKey(const TBRNKeyValues& values, const TBRNIndexSearchKey& search,
                              bool equalToLast, int32_t pointer, TBRNIndexKey& position,
                              TBRNBlockDelta* delta) {
  checkLayout();
  if (equalToLast && (IsUnique() || EntryCount == 0))
    throw std::logic_error("index page: an equal key appended to a unique or empty page");
  const TKeyBytes keyBytes(*Layout, values, search);
  if (equalToLast) {
    const int32_t last = EntryCount - 1;
    insertAt(keyBytes.Get(), values.GetRowID(), pointer, last, true, GetItemCount(last), position,
             delta);
  } else {
    insertAt(keyBytes.Get(), values.GetRowID(), pointer, EntryCount, false, -1, position, delta);
  }
}

bool TBRNIndexPage::insertAt(const uint8_t* keyBytes, int32_t rowID, int32_t pointer,
                             int32_t entry, bool equal, int32_t duplicate,
                             TBRNIndexKey& position, TBRNBlockDelta* delta) {
  const int32_t keyWidth = Layout->GetKeyWidth();
  // The entry count in the page's header is the one byte range written
  // over outside the gaps (with an entry's item count below).
  auto countChange = [&] {
    if (delta != nullptr && GetSize() >= HeaderSize) delta->Overwrite(Data(), HeaderSize - 2, 2);
  };
  position.page_ = this;
  uint8_t* data = nullptr;
  if (IsUnique()) {
    if (entry < EntryCount && equal) RaiseDuplicateKeys();
    if (EntryCount >= 65535) RaiseCorrupt(FormatText("Invalid %s entry count", {blockKindName()}));
    int32_t offset = GetEntryOffset(entry);
    openGap(offset, EntrySize);
    if (delta != nullptr) delta->Gap(offset, EntrySize);
    data = Data();
    std::memcpy(data + offset, keyBytes, size_t(keyWidth));
    StoreLittleEndian<int32_t>(data + offset + keyWidth, pointer);
    countChange();
    SetEntryCount(EntryCount + 1);
    ItemTotal = EntryCount;
    position.entry_ = entry;
    position.duplicate_ = 0;
  } else if (entry < EntryCount && equal) {
    position.entry_ = entry;
    position.duplicate_ = 0;
    position.UpdateOffsets();
    int32_t count = GetItemCount(entry);
    // A known place (after the entry's last item) needs no search.
    bool sameRow = false;
    if (duplicate >= 0)
      position.duplicate_ = duplicate;
    else
      sameRow = position.FindDuplicate(rowID, true);
    if (sameRow) {
      bool samePointer = position.GetRowPointer() == pointer;
      if (samePointer && Layout->IsTextIndex()) return false;
      RaiseDuplicateKeys();
    }
    if (count >= 65535) RaiseCorrupt(FormatText("Invalid %s item count", {blockKindName()}));
    // The entry will hold two items or more: made before any byte moves,
    // so that a failed allocation leaves the page as it was.
    if (firstItems_.empty()) makeItemTable();
    int32_t item = firstItems_[size_t(entry)] + position.duplicate_;
    int32_t offset = GetItemsOffset() + item * kItemBytes;
    openGap(offset, kItemBytes);
    if (delta != nullptr) delta->Gap(offset, kItemBytes);
    data = Data();
    StoreLittleEndian<int32_t>(data + offset, rowID);
    StoreLittleEndian<int32_t>(data + offset + 4, pointer);
    if (delta != nullptr) delta->Overwrite(data, GetEntryOffset(entry) + keyWidth, 2);
    StoreLittleEndian<uint16_t>(data + GetEntryOffset(entry) + keyWidth, uint16_t(count + 1));
    shiftFirstItems(firstItems_, size_t(entry) + 1, size_t(EntryCount), 1);
    ++ItemTotal;
  } else {
    if (EntryCount >= 65535) RaiseCorrupt(FormatText("Invalid %s entry count", {blockKindName()}));
    int32_t firstItem = entry < EntryCount ? GetFirstItem(entry) : ItemTotal;
    int32_t offset = GetEntryOffset(entry);
    openGap(offset, EntrySize);
    if (delta != nullptr) delta->Gap(offset, EntrySize);
    countChange();
    SetEntryCount(EntryCount + 1);
    int32_t itemOffset = GetItemsOffset() + firstItem * kItemBytes;
    openGap(itemOffset, kItemBytes);
    if (delta != nullptr) delta->Gap(itemOffset, kItemBytes);
    data = Data();
    std::memcpy(data + offset, keyBytes, size_t(keyWidth));
    StoreLittleEndian<uint16_t>(data + offset + keyWidth, 1);
    StoreLittleEndian<int32_t>(data + itemOffset, rowID);
    StoreLittleEndian<int32_t>(data + itemOffset + 4, pointer);
    // A new entry holds one item: a page without a table keeps none.
    if (!firstItems_.empty()) {
      firstItems_.insert(firstItems_.begin() + entry, firstItem);
      shiftFirstItems(firstItems_, size_t(entry) + 1, size_t(EntryCount), 1);
    }
    ++ItemTotal;
    position.entry_ = entry;
    position.duplicate_ = 0;
  }
  position.UpdateOffsets();
  countKeys(1);
  MarkModified();
  return true;
}

bool TBRNIndexPage::LocateForDelete(const TBRNKeyValues& values, TBRNIndexKey& key) {
  checkLayout();
  if (EntryCount > 0 && FindKeyWithRowID(values, key) == 0) return true;
  if (Layout->IsTextIndex()) return false;
  RaiseMissingKey();
}

void TBRNIndexPage::DeleteAt(TBRNIndexKey& position) {
  checkLayout();
  if (position.page_ != this || !position.IsPositioned())
    throw std::logic_error("index page: delete at a key that stands elsewhere");
  int32_t entry = position.entry_;
  if (IsUnique()) {
    closeGap(GetEntryOffset(entry), EntrySize);
    SetEntryCount(EntryCount - 1);
    ItemTotal = EntryCount;
  } else {
    int32_t count = GetItemCount(entry);
    int32_t item = GetFirstItem(entry) + position.duplicate_;
    closeGap(GetItemsOffset() + item * kItemBytes, kItemBytes);
    if (count == 1) {
      closeGap(GetEntryOffset(entry), EntrySize);
      SetEntryCount(EntryCount - 1);
      if (!firstItems_.empty()) {
        firstItems_.erase(firstItems_.begin() + entry);
        shiftFirstItems(firstItems_, size_t(entry), size_t(EntryCount), -1);
      }
    } else {
      StoreLittleEndian<uint16_t>(Data() + GetEntryOffset(entry) + Layout->GetKeyWidth(),
                                  uint16_t(count - 1));
      shiftFirstItems(firstItems_, size_t(entry) + 1, size_t(EntryCount), -1);
      if (position.duplicate_ >= count - 1) {
        ++position.entry_;
        position.duplicate_ = 0;
      }
    }
    --ItemTotal;
    dropItemTableIfSingle();
  }
  trimSize();
  position.UpdateOffsets();
  countKeys(-1);
  MarkModified();
}

void TBRNIndexPage::SplitInto(TBRNIndexPage& newPage, bool append) {
  checkLayout();
  newPage.checkLayout();
  if (newPage.Layout != Layout || newPage.EntryCount != 0)
    throw std::logic_error("index page split into a page that is not empty or of another index");
  if (EntryCount < 1 || ItemTotal < 2)
    throw std::logic_error("index page split with fewer than two items");
  const int32_t keyWidth = Layout->GetKeyWidth();
  int32_t total = ItemTotal;
  int32_t kept = append ? total - 1 : total - total / 2;
  int32_t entry = 0;
  int32_t duplicate = 0;
  int32_t movedEntries = 0;
  int32_t keptEntries = 0;
  if (IsUnique()) {
    entry = kept;
    movedEntries = EntryCount - kept;
    keptEntries = kept;
  } else {
    // Move the split item until both halves fit; each step goes one way, so
    // at most total steps are needed.
    int32_t direction = 0;
    for (int32_t steps = 0;; ++steps) {
      FindItem(kept, entry, duplicate);
      movedEntries = EntryCount - entry;
      keptEntries = duplicate > 0 ? entry + 1 : entry;
      int64_t newUsed = int64_t(newPage.HeaderSize) + int64_t(movedEntries) * EntrySize +
                        int64_t(total - kept) * kItemBytes;
      int64_t oldUsed =
          int64_t(HeaderSize) + int64_t(keptEntries) * EntrySize + int64_t(kept) * kItemBytes;
      int32_t want = newUsed > pageSize_ ? 1 : (oldUsed > pageSize_ ? -1 : 0);
      if (want == 0) break;
      if ((direction != 0 && want != direction) || steps > total || kept + want < 1 ||
          kept + want >= total) {
        RaiseCorrupt(
            FormatText("Invalid %s %s split", {blockKindName(), std::to_string(BlockNumber)}));
      }
      direction = want;
      kept += want;
    }
  }
  uint8_t* data = Data();
  uint8_t* target = newPage.Data();
  int32_t itemsOffset = GetItemsOffset();
  // The new page: the entries from the split entry on, then their items.
  std::memcpy(target + newPage.HeaderSize, data + GetEntryOffset(entry),
              size_t(movedEntries) * size_t(EntrySize));
  newPage.SetEntryCount(movedEntries);
  if (!IsUnique()) {
    std::memcpy(target + newPage.GetItemsOffset(), data + itemsOffset + kept * kItemBytes,
                size_t(total - kept) * kItemBytes);
    if (duplicate > 0) {
      int32_t count = GetItemCount(entry);
      StoreLittleEndian<uint16_t>(target + newPage.HeaderSize + keyWidth,
                                  uint16_t(count - duplicate));
      StoreLittleEndian<uint16_t>(data + GetEntryOffset(entry) + keyWidth, uint16_t(duplicate));
    }
    // The kept items move down behind the kept entries.
    std::memmove(data + HeaderSize + keptEntries * EntrySize, data + itemsOffset,
                 size_t(kept) * kItemBytes);
  }
  int32_t oldEnd = UsedEnd;
  SetEntryCount(keptEntries);
  UsedEnd = HeaderSize + keptEntries * EntrySize + (IsUnique() ? 0 : kept * kItemBytes);
  if (oldEnd > UsedEnd) std::memset(data + UsedEnd, 0, size_t(oldEnd - UsedEnd));
  trimSize();
  RebuildItemTable();
  newPage.RebuildItemTable();
  MarkModified();
  newPage.MarkModified();
}

void TBRNIndexPage::MergeInto(TBRNIndexPage& target, bool skipFirstEntry) {
  checkLayout();
  target.checkLayout();
  if (target.Layout != Layout || &target == this)
    throw std::logic_error("index page merged into a page of another index");
  int32_t firstEntry = skipFirstEntry && !IsUnique() && EntryCount > 0 ? 1 : 0;
  int32_t movedEntries = EntryCount - firstEntry;
  int32_t itemBytes = IsUnique() ? 0 : ItemTotal * kItemBytes;
  if (int64_t(target.UsedEnd) + int64_t(movedEntries) * EntrySize + itemBytes > target.pageSize_)
    throw std::logic_error("index page merged into a page that cannot take it");
  const uint8_t* data = Data();
  int32_t entriesEnd = target.GetItemsOffset();
  target.openGap(entriesEnd, movedEntries * EntrySize);
  std::memcpy(target.Data() + entriesEnd, data + GetEntryOffset(firstEntry),
              size_t(movedEntries) * size_t(EntrySize));
  target.SetEntryCount(target.EntryCount + movedEntries);
  if (itemBytes > 0) {
    int32_t itemsEnd = target.UsedEnd;
    target.ensureSize(itemsEnd + itemBytes);
    std::memcpy(target.Data() + itemsEnd, data + GetItemsOffset(), size_t(itemBytes));
    target.UsedEnd += itemBytes;
  }
  target.RebuildItemTable();
  std::memset(Data() + HeaderSize, 0, size_t(UsedEnd - HeaderSize));
  SetEntryCount(0);
  RebuildItemTable();
  target.MarkModified();
  MarkModified();
}

}  // namespace brn
