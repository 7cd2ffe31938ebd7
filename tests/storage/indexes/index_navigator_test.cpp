// The index navigator: splits, walks in key order, ranges, positioning by
// key and sequence, missing keys, inserts after another navigator reshaped
// the leaves, and another process changing the file.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <iterator>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/core/sparse_bitmap.h"
#include "foundation/test_support.h"
#include "foundation/values/contained_value.h"
#include "storage/files/table_file_set.h"
#include "storage/indexes/index_file_test_support.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define BRN_TEST_ADDRESS_SANITIZER 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) && !defined(BRN_TEST_ADDRESS_SANITIZER)
#define BRN_TEST_ADDRESS_SANITIZER 1
#endif
#if defined(BRN_TEST_ADDRESS_SANITIZER)
#include <sanitizer/asan_interface.h>
#endif

namespace brn::testing {
namespace {

// A navigator over a range of keys from Start to End (inclusive).
class RangeNavigator : public TBRNIndexNavigator {
 public:
  RangeNavigator(TBRNIndexManager* file, int32_t index)
      : TBRNIndexNavigator(file, index), Start(GetLayout()), End(GetLayout()) {}

  TBRNContainedIndexKeyValues Start;
  TBRNContainedIndexKeyValues End;
  bool Ranged = true;

  bool GetRanged() override { return Ranged; }
  const TBRNKeyValues* GetRangeStartValues() override { return &Start; }
  const TBRNKeyValues* GetRangeEndValues() override { return &End; }
  int32_t CompareWithRange(const TBRNKeyValues& key) override {
    if (key.Compare(Start, 0, false) < 0) return -1;
    if (key.Compare(End, 0, false) > 0) return 1;
    return 0;
  }
};

// A navigator that accepts every key outside its range, as a filter's
// does; without a range unless asked.
class EveryKeyNavigator : public RangeNavigator {
 public:
  EveryKeyNavigator(TBRNIndexManager* file, int32_t index) : RangeNavigator(file, index) {
    AcceptsEveryKey = true;
    Ranged = false;
  }
};

class IndexNavigatorTest : public ::testing::Test {
 protected:
  void SetUp() override { host_.ExclusiveLock = true; }
  TestIndexFile& Open() {
    file_ = std::make_unique<TestIndexFile>(&host_, &indexHost_, &files_);
    file_->OpenOrCreate();
    return *file_;
  }
  // The keys as text, first to last or last to first.
  std::vector<std::string> Walk(TBRNIndexNavigator& navigator, bool backward = false) {
    std::vector<std::string> keys;
    bool restart = false;
    bool more = backward ? navigator.Last(restart) : navigator.First(restart);
    while (more) {
      keys.push_back(navigator.GetCurrentKey().GetItem(0)->GetAsString());
      more = backward ? navigator.Prior(restart) : navigator.Next(restart);
    }
    EXPECT_FALSE(restart);
    EXPECT_EQ(PinnedPages(*file_), 0);
    return keys;
  }
  void InsertTexts(TBRNIndexNavigator& navigator, const std::vector<std::string>& texts) {
    TestKey key(navigator.GetLayout());
    int32_t row = 0;
    for (const std::string& text : texts) {
      ++row;
      navigator.InsertKey(key.Text(text, row).Get(), row);
    }
  }

  TBRNMemoryFileManager files_{nullptr};
  FakeHost host_{"/mem/db/", "Orders"};
  FakeIndexHost indexHost_;
  std::unique_ptr<TestIndexFile> file_;
};

// A unique key 10 bytes wide: (4096 - 11) div 14 = 291 entries a leaf.
// The 292nd key (code 2 * overflowing + 100000, or one between the codes of
// 50 and 51 when overflowing is negative) splits the full root leaf into
// two linked leaves of the entry counts given under a new root.
void SplitAFullRootLeaf(TestIndexFile& file, int32_t overflowing, int32_t leftEntries,
                        int32_t rightEntries) {
  TBRNIndexNavigator navigator(&file, 0);
  TestKey key(navigator.GetLayout());
  auto code = [](int32_t i) {
    return i < 0 ? std::string("100101") : std::to_string(100000 + 2 * i);
  };
  for (int32_t i = 0; i < 291; ++i) navigator.InsertKey(key.Text(code(i)).Get(), i + 1);
  int32_t root = file.GetRootPage();
  TBRNIndexPage* page = file.GetPage(root);
  EXPECT_EQ(page->PageType, kIndexPageRootLeaf);
  EXPECT_EQ(page->EntryCount, 291);
  EXPECT_EQ(page->GetMaxItems(), 291);
  file.ReleasePage(page);

  navigator.InsertKey(key.Text(code(overflowing)).Get(), 292);
  ASSERT_NE(file.GetRootPage(), root);
  page = file.GetPage(file.GetRootPage());
  EXPECT_EQ(page->PageType, kIndexPageRootInternal);
  EXPECT_EQ(page->EntryCount, 2);
  file.ReleasePage(page);
  TBRNIndexPage* left = file.GetPage(root);
  EXPECT_EQ(left->PageType, kIndexPageLeaf);
  EXPECT_EQ(left->EntryCount, leftEntries);
  EXPECT_EQ(left->PriorLink, 0);
  TBRNIndexPage* right = file.GetPage(left->NextLink);
  EXPECT_EQ(right->PageType, kIndexPageLeaf);
  EXPECT_EQ(right->EntryCount, rightEntries);
  EXPECT_EQ(right->PriorLink, root);
  EXPECT_EQ(right->NextLink, 0);
  file.ReleasePage(right);
  file.ReleasePage(left);
  EXPECT_EQ(file.GetLeafPageCount(), 2);
  EXPECT_EQ(file.GetInternalPageCount(), 0);
  EXPECT_EQ(file.GetKeyCount(), 292);
}

TEST_F(IndexNavigatorTest, AFullRootLeafSplitsIntoTwoLinkedLeavesUnderANewRoot) {
  indexHost_.Add("Codes", 1, {CharColumn(9, 0, false, true)});
  SplitAFullRootLeaf(Open(), -1, 146, 146);
}

// Keys coming in order leave every leaf full behind them: the key past the
// end of the last leaf starts the next leaf alone.
TEST_F(IndexNavigatorTest, AKeyPastTheEndOfTheLastLeafLeavesItFull) {
  indexHost_.Add("Codes", 1, {CharColumn(9, 0, false, true)});
  SplitAFullRootLeaf(Open(), 291, 291, 1);
}

// A non-unique index filled in key order (each key twice) fills its leaves
// too: every leaf but the last is nearly full.
TEST_F(IndexNavigatorTest, KeysInOrderFillTheLeavesOfANonUniqueIndex) {
  indexHost_.Add("Groups", 0, {IntegerColumn()});
  TestIndexFile& file = Open();
  TBRNIndexNavigator navigator(&file, 0);
  TestKey key(navigator.GetLayout());
  for (int32_t row = 1; row <= 20000; ++row)
    navigator.InsertKey(key.Int((row + 1) / 2, row).Get(), row);
  int64_t used = 0, room = 0;
  int32_t leaves = 0;
  for (int32_t n = 1; n < file.NextBlock; ++n) {
    TBRNIndexPage* page = file.GetPage(n);
    if (page->IsLeaf() && page->NextLink != 0) {
      used += page->GetUsedBytes();
      room += page->GetPageSize();
      ++leaves;
    }
    file.ReleasePage(page);
  }
  ASSERT_GT(leaves, 10);
  EXPECT_GT(double(used) / double(room), 0.9);
  EXPECT_EQ(Walk(navigator).size(), 20000u);
}

TEST_F(IndexNavigatorTest, WalksFollowTheCollationAndDirectionOfTheKey) {
  std::vector<std::string> texts = {"delta", "Bravo", "alpha", "Charlie", "echo", "ALPS"};
  struct Case {
    const char* Name;
    TBRNIndexKeyColumn Column;
    std::vector<std::string> Expected;
  };
  for (const Case& c : std::vector<Case>{
           {"binary", CharColumn(20), {"ALPS", "Bravo", "Charlie", "alpha", "delta", "echo"}},
           {"descending",
            CharColumn(20, 0, true),
            {"echo", "delta", "alpha", "Charlie", "Bravo", "ALPS"}},
           {"case-insensitive",
            CharColumn(20, kCaseInsensitive),
            {"alpha", "ALPS", "Bravo", "Charlie", "delta", "echo"}},
       }) {
    SCOPED_TRACE(c.Name);
    indexHost_.Layouts.clear();
    indexHost_.Rebuild.clear();
    indexHost_.Add("Names", 0, {c.Column});
    host_.Name = std::string("T") + c.Name;
    TestIndexFile& file = Open();
    TBRNIndexNavigator navigator(&file, 0);
    InsertTexts(navigator, texts);
    EXPECT_EQ(Walk(navigator), c.Expected);
    std::vector<std::string> reversed(c.Expected.rbegin(), c.Expected.rend());
    EXPECT_EQ(Walk(navigator, true), reversed);
  }
}

TEST_F(IndexNavigatorTest, ARangeBoundsEveryMoveAcrossLeaves) {
  indexHost_.Add("Numbers", 0, {IntegerColumn()});
  TestIndexFile& file = Open();
  RangeNavigator navigator(&file, 0);
  TestKey key(navigator.GetLayout());
  // 1 .. 3000 step 2, several leaves; B = 1001, D = 2001 (keys), each present
  // twice (rows n and n + 1).
  for (int32_t n = 1; n < 3000; n += 2) {
    navigator.InsertKey(key.Int(n, n).Get(), n);
    navigator.InsertKey(key.Int(n, n + 1).Get(), n + 1);
  }
  navigator.Start.GetItem(0)->SetAsInteger(1000);
  navigator.End.GetItem(0)->SetAsInteger(2001);
  bool restart = false;
  ASSERT_TRUE(navigator.First(restart));
  EXPECT_EQ(navigator.GetCurrentKey().GetItem(0)->GetAsInteger(), 1001)
      << "the first key not below the start";
  EXPECT_EQ(navigator.GetRowNumber(), 1001);
  int32_t count = 1;
  int32_t last = 0;
  while (navigator.Next(restart)) {
    ++count;
    last = navigator.GetCurrentKey().GetItem(0)->GetAsInteger();
  }
  EXPECT_TRUE(navigator.GetEof());
  EXPECT_EQ(count, 1002);
  EXPECT_EQ(last, 2001);
  EXPECT_EQ(navigator.GetCurrentKey().GetItem(0)->GetAsInteger(), 2001)
      << "EOF leaves the last key of the range current";

  ASSERT_TRUE(navigator.Last(restart));
  EXPECT_EQ(navigator.GetRowNumber(), 2002);
  count = 1;
  while (navigator.Prior(restart)) ++count;
  EXPECT_TRUE(navigator.GetBof());
  EXPECT_EQ(count, 1002);

  // Searches outside the range land on its ends; inside, on the first key
  // not below the values.
  TestKey probe(navigator.GetLayout());
  for (auto [value, expected, result] : std::vector<std::tuple<int32_t, int32_t, int32_t>>{
           {5, 1001, 1}, {2900, 2001, -1}, {1500, 1501, 1}, {1501, 1501, 0}}) {
    SCOPED_TRACE(value);
    EXPECT_EQ(navigator.FindKey(probe.Int(value).Get(), 0, restart, false), result);
    EXPECT_EQ(navigator.GetCurrentKey().GetItem(0)->GetAsInteger(), expected);
  }
  // An empty range: nothing is current.
  navigator.Start.GetItem(0)->SetAsInteger(1002);
  navigator.End.GetItem(0)->SetAsInteger(1002);
  EXPECT_FALSE(navigator.First(restart));
  EXPECT_TRUE(navigator.GetBof() && navigator.GetEof());
  EXPECT_EQ(navigator.GetRowNumber(), 0);
  EXPECT_EQ(PinnedPages(file), 0);
}

// Whether a step ends within a few keys is answered from the copied leaf
// and, past its end, from the neighbour leaf; each position is asked of a
// new navigator, whose first look into a neighbour leaf is that question.
// Every key is asked in both directions, so every leaf edge is crossed.
TEST_F(IndexNavigatorTest, AStepEndsWithinCountsTheNeighbourLeafsKeys) {
  indexHost_.Add("Numbers", 1, {IntegerColumn()});
  TestIndexFile& file = Open();
  constexpr int32_t kKeys = 3000;
  {
    TBRNIndexNavigator upkeep(&file, 0);
    TestKey key(upkeep.GetLayout());
    // Key n * 10 of row n, in several leaves.
    for (int32_t n = 1; n <= kKeys; ++n) upkeep.InsertKey(key.Int(n * 10).Get(), n);
  }
  struct Case {
    const char* Name;
    bool Forward;
    int32_t Count;
    // The row the set holds, and how far the range reaches beyond the
    // starting key (in keys, away from it).
    int32_t RowOffset;
    int32_t RangeReach;
  };
  int32_t asked = 0;
  for (const Case& c : std::vector<Case>{
           {"forward, a row of the set ahead", true, 6, 4, 1000},
           {"forward, the range ends first", true, 6, 40, 3},
           {"forward, nothing within the count", true, 6, 9, 1000},
           {"backward, a row of the set behind", false, 6, -5, 1000},
           {"backward, the range starts first", false, 6, -40, 2},
           {"backward, nothing within the count", false, 6, -9, 1000},
       }) {
    SCOPED_TRACE(c.Name);
    for (int32_t row = 1; row <= kKeys; ++row) {
      const int32_t target = row + c.RowOffset;
      TBRNSparseBitmap rows(true, true, 0);
      rows.Size = kKeys;
      if (target >= 1 && target <= kKeys) rows.SetBit(target);
      RangeNavigator navigator(&file, 0);
      const int32_t low = c.Forward ? row : row - c.RangeReach;
      const int32_t high = c.Forward ? row + c.RangeReach : row;
      navigator.Start.GetItem(0)->SetAsInteger(low * 10);
      navigator.End.GetItem(0)->SetAsInteger(high * 10);
      bool restart = false;
      ASSERT_TRUE(c.Forward ? navigator.First(restart) : navigator.Last(restart));
      ASSERT_EQ(navigator.GetRowNumber(), row);
      bool expected = false;
      for (int32_t step = 1; step <= c.Count; ++step) {
        const int32_t next = c.Forward ? row + step : row - step;
        expected = expected || next == target || next < std::max(low, 1) ||
                   next > std::min(high, kKeys);
      }
      ASSERT_EQ(navigator.StepEndsWithin(c.Forward, rows, c.Count, restart), expected)
          << "row " << row;
      ASSERT_FALSE(restart);
      ASSERT_EQ(navigator.GetRowNumber(), row) << "the position stays";
      ++asked;
    }
  }
  EXPECT_EQ(asked, 6 * kKeys);
  EXPECT_EQ(PinnedPages(file), 0);
}

TEST_F(IndexNavigatorTest, PositionsBySequenceKeyAndRowAndEstimatesCounts) {
  indexHost_.Add("Numbers", 0, {IntegerColumn()});
  TestIndexFile& file = Open();
  TBRNIndexNavigator navigator(&file, 0);
  TestKey key(navigator.GetLayout());
  constexpr int32_t kKeys = 2000;
  for (int32_t n = 1; n <= kKeys; ++n) navigator.InsertKey(key.Int(n * 10, n).Get(), n);

  for (auto [sequence, expected] : std::vector<std::pair<int32_t, int32_t>>{
           {kKeys, kKeys * 10}, {1, 10}, {1500, 15000}, {7, 70}, {kKeys + 5, kKeys * 10}}) {
    SCOPED_TRACE(sequence);
    EXPECT_TRUE(navigator.GotoSequenceNumber(sequence));
    EXPECT_EQ(navigator.GetCurrentKey().GetItem(0)->GetAsInteger(), expected);
  }
  EXPECT_FALSE(navigator.GotoRowNumber(5));

  bool restart = false;
  EXPECT_EQ(navigator.GotoKey(key.Int(500, 50).Get(), restart), 0);
  EXPECT_EQ(navigator.GetRowNumber(), 50);
  EXPECT_EQ(navigator.GotoKey(key.Int(500, 49).Get(), restart), 1) << "row ID completes the key";
  EXPECT_TRUE(navigator.HasKey(key.Int(500, 50).Get(), 50));
  EXPECT_FALSE(navigator.HasKey(key.Int(500, 50).Get(), 51));
  EXPECT_FALSE(navigator.HasKey(key.Int(505, 50).Get(), 50));

  // Rows 1 .. 30 follow each other in key order: the read-ahead stops at
  // the end of the leaf or at the limit.
  navigator.First(restart);
  EXPECT_EQ(navigator.GetReadAheadCount(1, kDirectionForward, 20), 20);
  EXPECT_EQ(navigator.GetReadAheadCount(1, kDirectionNone, 20), 1);
  EXPECT_EQ(navigator.GetReadAheadCount(1, kDirectionBackward, 20), 1);

  // The estimates are exact in a tree of one page.
  indexHost_.Add("Small", 0, {IntegerColumn()});
  file.AddIndex(1);
  TBRNIndexNavigator small(&file, 1);
  for (int32_t n = 1; n <= 50; ++n) small.InsertKey(key.Int(n * 10, n).Get(), n);
  EXPECT_EQ(small.CountKeysBelow(key.Int(200).Get(), 0, false, restart), 19);
  EXPECT_EQ(small.CountKeysUpTo(key.Int(200).Get(), 0, false, restart), 20);
  EXPECT_EQ(small.CountKeysBelow(key.Int(1000).Get(), 0, false, restart), 50);
  EXPECT_EQ(small.CountKeysUpTo(key.Int(9999).Get(), 0, false, restart), 50);
  EXPECT_EQ(small.CountKeysBelow(key.Int(1).Get(), 0, false, restart), 0);
  // Across leaves the estimate stays near the truth.
  int32_t below = navigator.CountKeysBelow(key.Int(10000).Get(), 0, false, restart);
  EXPECT_NEAR(below, 999, 200);
  EXPECT_EQ(PinnedPages(file), 0);
}

TEST_F(IndexNavigatorTest, ResynchronizingSetsTheEdgeFlagsAroundTheCurrentKey) {
  indexHost_.Add("Numbers", 0, {IntegerColumn()});
  TestIndexFile& file = Open();
  TBRNIndexNavigator navigator(&file, 0);
  TestKey key(navigator.GetLayout());
  bool restart = false;
  navigator.Resynchronize(true, true, restart);
  EXPECT_TRUE(navigator.GetBof() && navigator.GetEof()) << "empty index";
  for (int32_t n = 1; n <= 3; ++n) navigator.InsertKey(key.Int(n, n).Get(), n);

  struct Case {
    int32_t Key;
    bool CheckBof;
    bool CheckEof;
    bool Bof;
    bool Eof;
  };
  for (const Case& c : std::vector<Case>{{3, false, true, false, true},
                                         {1, true, false, true, false},
                                         {2, true, true, false, false},
                                         {1, false, false, false, false}}) {
    SCOPED_TRACE(c.Key);
    navigator.GotoKey(key.Int(c.Key, c.Key).Get(), restart);
    navigator.Resynchronize(c.CheckBof, c.CheckEof, restart);
    EXPECT_FALSE(restart);
    EXPECT_EQ(navigator.GetBof(), c.Bof);
    EXPECT_EQ(navigator.GetEof(), c.Eof);
    EXPECT_EQ(navigator.GetRowNumber(), c.Key) << "the current key stays";
  }
}

TEST_F(IndexNavigatorTest, DeletingAMissingKeyRaisesExceptInATextIndex) {
  indexHost_.Add("Numbers", 0, {IntegerColumn()});
  indexHost_.Add("Words", 4, {CharColumn(30)});
  TestIndexFile& file = Open();
  TBRNIndexNavigator numbers(&file, 0);
  TBRNIndexNavigator words(&file, 1);
  TestKey number(numbers.GetLayout());
  TestKey word(words.GetLayout());
  for (TBRNIndexNavigator* navigator : {&numbers, &words}) {
    SCOPED_TRACE(navigator->GetLayout().GetIndexName());
    bool text = navigator == &words;
    auto remove = [&](int32_t value, int32_t row) {
      if (text) {
        words.DeleteKey(word.Text("w" + std::to_string(value), row).Get());
      } else {
        numbers.DeleteKey(number.Int(value, row).Get());
      }
    };
    for (auto [value, row] : std::vector<std::pair<int32_t, int32_t>>{{7, 3}, {8, 1}}) {
      // Empty index, then one holding another row of the key.
      if (text) {
        EXPECT_NO_THROW(remove(value, row));
      } else {
        EBRNException error = CaughtError([&, value = value, row = row] { remove(value, row); });
        EXPECT_EQ(error.ErrorCode, 601);
        EXPECT_EQ(error.ErrorMessage,
                  "The table Orders is corrupt (The index Numbers is missing a required key)")
            << error.ErrorMessage;
      }
      if (text) {
        words.InsertKey(word.Text("w" + std::to_string(value), row + 1).Get(), row + 1);
      } else {
        numbers.InsertKey(number.Int(value, row + 1).Get(), row + 1);
      }
    }
    EXPECT_EQ(navigator->GetRowCount(), 2);
  }
}

TEST_F(IndexNavigatorTest, AWalkGoesOnInKeyOrderAfterAnotherNavigatorReshapedTheLeaves) {
  // The walker's copy of its leaf names neighbours that a split, a merge or
  // a freed page of the upkeep navigator (same file) has replaced.
  struct Case {
    const char* Name;
    bool Forward;
    bool Insert;  // fill the gaps before the walker's key, else delete its leaf
  };
  for (const Case& c : std::vector<Case>{{"forward, own leaf split", true, true},
                                         {"forward, own leaf freed", true, false},
                                         {"backward, prior leaf split", false, true},
                                         {"backward, own leaf freed", false, false}}) {
    SCOPED_TRACE(c.Name);
    indexHost_.Layouts.clear();
    indexHost_.Rebuild.clear();
    indexHost_.Add("Numbers", 1, {IntegerColumn()});
    host_.Name = std::string("W") + std::to_string(c.Forward) + std::to_string(c.Insert);
    TestIndexFile& file = Open();
    TBRNIndexNavigator walker(&file, 0);
    TBRNIndexNavigator upkeep(&file, 0);
    TestKey key(walker.GetLayout());
    std::set<int32_t> keys;
    for (int32_t n = 1; n <= 2000; ++n) {
      upkeep.InsertKey(key.Int(n * 10).Get(), n);
      keys.insert(n * 10);
    }
    // The walker stands on the last key of the third leaf (forward) or on
    // the first key of it (backward).
    bool restart = false;
    ASSERT_TRUE(walker.First(restart));
    int32_t leaves = 1;
    auto current = [&] { return walker.GetCurrentKey().GetItem(0)->GetAsInteger(); };
    for (;;) {
      const TBRNIndexKey& at = walker.GetCurrentKey();
      int32_t item = at.GetItemNumber();
      if (leaves == 3 && (c.Forward ? item == at.GetPage()->ItemTotal - 1 : item == 0)) break;
      ASSERT_TRUE(walker.Next(restart));
      if (walker.GetCurrentKey().GetItemNumber() == 0) ++leaves;
    }
    int32_t here = current();
    int32_t leafFirst = here;
    if (c.Forward) leafFirst = here - (walker.GetCurrentKey().GetPage()->ItemTotal - 1) * 10;
    if (c.Insert) {
      for (int32_t v = here - 1; v > here - 400; --v) {
        if (v % 10 == 0) continue;
        upkeep.InsertKey(key.Int(v).Get(), 100000 + v);
        keys.insert(v);
      }
    } else {
      int32_t leafLast =
          c.Forward ? here : here + (walker.GetCurrentKey().GetPage()->ItemTotal - 1) * 10;
      for (int32_t v = leafFirst; v <= leafLast; v += 10) {
        upkeep.DeleteKey(key.Int(v).Get());
        keys.erase(v);
      }
    }
    std::vector<int32_t> expected;
    std::vector<int32_t> seen;
    if (c.Forward) {
      expected.assign(keys.upper_bound(here), keys.end());
      while (walker.Next(restart)) seen.push_back(current());
    } else {
      expected.assign(std::make_reverse_iterator(keys.lower_bound(here)), keys.rend());
      while (walker.Prior(restart)) seen.push_back(current());
    }
    EXPECT_FALSE(restart);
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.front(), expected.front());
    EXPECT_TRUE(seen == expected) << seen.size() << " keys seen, " << expected.size()
                                  << " expected";
    EXPECT_EQ(PinnedPages(file), 0);
  }
}

// A navigator's insert notes the keys that bound the leaf it went into;
// its next key that those keys place inside that leaf goes there without
// the leaf's keys being weighed again. Another navigator of the file that
// splits the leaf, deletes its first keys or empties it between the two
// inserts must send the key where the tree has it now: after the split
// the key belongs to the leaf's new neighbour, else to the leaf before.
TEST_F(IndexNavigatorTest, AnInsertAfterAnotherNavigatorReshapedTheLeafOfTheLastInsert) {
  enum class Change { Split, FirstKeysDeleted, Emptied };
  struct Case {
    const char* Name;
    Change What;
  };
  for (const Case& c : std::vector<Case>{{"leaf split", Change::Split},
                                         {"first keys deleted", Change::FirstKeysDeleted},
                                         {"leaf emptied", Change::Emptied}}) {
    SCOPED_TRACE(c.Name);
    indexHost_.Layouts.clear();
    indexHost_.Rebuild.clear();
    // Small pages: about a hundred keys a leaf.
    indexHost_.PageSize = 1024;
    indexHost_.Add("Numbers", 1, {IntegerColumn()});
    host_.Name = std::string("K") + std::to_string(int(c.What));
    TestIndexFile& file = Open();
    TBRNIndexNavigator writer(&file, 0);
    TBRNIndexNavigator upkeep(&file, 0);
    TestKey key(writer.GetLayout());
    std::set<int32_t> keys;
    // As a row insert (the unique key's check, then the insert), or the
    // insert alone.
    auto add = [&](TBRNIndexNavigator& navigator, int32_t value, bool check = true) {
      if (check) ASSERT_FALSE(navigator.ContainsKey(key.Int(value, 0).Get())) << "key " << value;
      TBRNTableOperation operation(&file);
      navigator.InsertKeyInOperation(key.Int(value, value).Get(), value);
      operation.Commit();
      keys.insert(value);
    };
    auto remove = [&](int32_t value) {
      upkeep.DeleteKey(key.Int(value, value).Get());
      keys.erase(value);
    };
    for (int32_t n = 1; n <= 600; ++n) {
      upkeep.InsertKey(key.Int(n * 1000, n * 1000).Get(), n * 1000);
      keys.insert(n * 1000);
    }
    // The first key of the third leaf (the leaves are full).
    bool restart = false;
    auto current = [&] { return writer.GetCurrentKey().GetItem(0)->GetAsInteger(); };
    ASSERT_TRUE(writer.First(restart));
    int32_t leaves = 1;
    while (leaves < 3) {
      ASSERT_TRUE(writer.Next(restart));
      if (writer.GetCurrentKey().GetItemNumber() == 0) ++leaves;
    }
    const int32_t first = current();
    // The first insert descends (and splits the full leaf); the second
    // descends and notes the leaf; a third is placed by the noted keys.
    add(writer, first + 1);
    add(writer, first + 2);
    add(writer, first + 3);
    // The last key of the leaf as the writer noted it.
    ASSERT_TRUE(writer.First(restart));
    while (current() != first) ASSERT_TRUE(writer.Next(restart));
    int32_t last = first;
    while (writer.Next(restart) && writer.GetCurrentKey().GetItemNumber() != 0) last = current();
    ASSERT_GT(last, first + 2000);
    // The writer's next keys, the first checked, the second inserted
    // alone: each goes where the tree has it now.
    std::vector<int32_t> next;
    switch (c.What) {
      case Change::Split:
        // Keys before its last one: the leaf splits, the keys after the
        // split go to its new neighbour, and the leaf keeps room. The
        // first next key is the leaf's still (its check reaches the leaf),
        // the second its neighbour's.
        for (int32_t v = last - 400; v < last - 3; ++v) add(upkeep, v);
        next = {first + 500, last - 1};
        break;
      case Change::FirstKeysDeleted:
        for (int32_t v : {first, first + 1, first + 2, first + 3}) remove(v);
        next = {first + 500, first + 498};
        break;
      case Change::Emptied:
        for (int32_t v : {first, first + 1, first + 2, first + 3}) remove(v);
        for (int32_t v = first + 1000; v <= last; v += 1000) remove(v);
        next = {first + 500, first + 498};
        break;
    }
    add(writer, next[0]);
    add(writer, next[1], false);
    if (HasFatalFailure()) return;
    std::vector<std::string> expected;
    for (int32_t v : keys) expected.push_back(std::to_string(v));
    EXPECT_TRUE(Walk(writer) == expected) << "the walk differs";
    // A descent by key finds each: the pages above route to its leaf.
    std::vector<int32_t> missed;
    for (int32_t v : keys)
      if (!upkeep.HasKey(key.Int(v, v).Get(), v)) missed.push_back(v);
    EXPECT_EQ(missed, std::vector<int32_t>{});
    EXPECT_EQ(file.GetKeyCount(), int32_t(keys.size()));
    EXPECT_EQ(PinnedPages(file), 0);
  }
}

// A row insert checks its key (ContainsKey) and inserts it after the row's
// write; the insert takes the search its check prepared only when the
// same row insert names both and nothing prepared another search in
// between, and then with its own row ID. Each case checks key 500 under
// row insert 1 and inserts a key: the index must hold exactly the keys
// inserted, each under its row, in key and row ID order.
TEST_F(IndexNavigatorTest, AKeysInsertTakesOnlyTheSearchOfItsOwnRowsCheck) {
  enum class Between { Nothing, Seek, InsertOfTheCheckedKey };
  struct Case {
    const char* Name;
    int32_t Type;  // of the index
    int32_t Inserted;
    int32_t Row;
    uint64_t InsertedAs;
    Between What;
  };
  const std::vector<Case> cases = {
      {"the same row insert", kIndexPrimaryKey, 500, 50, 1, Between::Nothing},
      {"another row insert", kIndexPrimaryKey, 450, 45, 2, Between::Nothing},
      {"no row insert named", kIndexPrimaryKey, 450, 45, 0, Between::Nothing},
      {"a seek in between", kIndexPrimaryKey, 500, 50, 1, Between::Seek},
      {"an insert took it", kIndexPrimaryKey, 450, 45, 1, Between::InsertOfTheCheckedKey},
      // Key 500 of rows 1000 to 1998 fills several leaves: the descent by
      // the row ID finds the leaf of row 1501.
      {"an index with duplicates", kIndexOrdinary, 500, 1501, 1, Between::Nothing},
  };
  int32_t n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    indexHost_.Layouts.clear();
    indexHost_.Rebuild.clear();
    indexHost_.PageSize = 1024;
    indexHost_.Add("Keys", c.Type, {IntegerColumn()});
    host_.Name = "Checked" + std::to_string(++n);
    TestIndexFile& file = Open();
    TBRNIndexNavigator navigator(&file, 0);
    TestKey key(navigator.GetLayout());
    TestKey other(navigator.GetLayout());
    std::set<std::pair<int32_t, int32_t>> keys;
    auto insert = [&](int32_t value, int32_t row) {
      navigator.InsertKey(key.Int(value, row).Get(), row);
      keys.insert({value, row});
    };
    for (int32_t v = 100; v <= 400; v += 100) insert(v, v / 10);
    if (c.Type == kIndexOrdinary) {
      for (int32_t row = 1000; row < 2000; row += 2) insert(500, row);
    }
    // The row values the check's key refers to; the insert's key is made
    // from them again (the same value objects) with the row ID set.
    navigator.ContainsKey(key.Int(500).Get(), 1);
    TBRNTableOperation operation(&file);
    if (c.What == Between::Seek) {
      bool restart = false;
      navigator.FindKey(other.Int(200).Get(), 0, restart, false);
    } else if (c.What == Between::InsertOfTheCheckedKey) {
      navigator.InsertKeyInOperation(key.Int(500, 50).Get(), 50, 1);
      keys.insert({500, 50});
    }
    navigator.InsertKeyInOperation(key.Int(c.Inserted, c.Row).Get(), c.Row, c.InsertedAs);
    keys.insert({c.Inserted, c.Row});
    operation.Commit();
    std::vector<std::pair<int32_t, int32_t>> walked;
    bool restart = false;
    for (bool more = navigator.First(restart); more; more = navigator.Next(restart)) {
      walked.emplace_back(navigator.GetCurrentKey().GetItem(0)->GetAsInteger(),
                          navigator.GetRowNumber());
    }
    const std::vector<std::pair<int32_t, int32_t>> expected(keys.begin(), keys.end());
    EXPECT_TRUE(walked == expected) << walked.size() << " keys walked, " << keys.size()
                                    << " inserted";
    EXPECT_NO_THROW(file.Flush(true));
    host_.Log.clear();
    bool errors = false;
    EXPECT_TRUE(file.Verify(errors, false));
    EXPECT_FALSE(errors);
    EXPECT_EQ(host_.Log, std::vector<std::string>{});
    EXPECT_EQ(PinnedPages(file), 0);
  }
}

TEST_F(IndexNavigatorTest, RefilingAChangedFirstKeySplitsTheParentItFills) {
  // Small pages; every row of key 100 at first, so that the root holds one
  // entry whose items name the leaves. A smaller key then enters the first
  // leaf at its front: the root's item for that leaf is filed again under
  // the new key, as an entry of its own, which the full root cannot hold.
  indexHost_.PageSize = 512;
  indexHost_.Add("Groups", 0, {IntegerColumn()});
  TestIndexFile& file = Open();
  TBRNIndexNavigator navigator(&file, 0);
  TestKey key(navigator.GetLayout());
  const int32_t entrySize = navigator.GetLayout().GetEntrySize();
  int32_t rows = 0;
  for (;;) {
    ++rows;
    navigator.InsertKey(key.Int(100, rows).Get(), rows);
    TBRNIndexPage* root = file.GetPage(file.GetRootPage());
    bool full = root->PageType == kIndexPageRootInternal &&
                root->GetPageSize() - root->GetUsedBytes() < entrySize;
    bool split = root->PageType == kIndexPageRootInternal && root->EntryCount > 1;
    file.ReleasePage(root);
    ASSERT_FALSE(split);
    if (full) break;
  }
  navigator.InsertKey(key.Int(50, rows + 1).Get(), rows + 1);
  ++rows;

  TBRNIndexPage* root = file.GetPage(file.GetRootPage());
  EXPECT_FALSE(root->IsOverfull());
  file.ReleasePage(root);
  EXPECT_NO_THROW(file.Flush(true));
  host_.Log.clear();
  bool errors = false;
  EXPECT_TRUE(file.Verify(errors, false));
  EXPECT_FALSE(errors);
  EXPECT_EQ(host_.Log, std::vector<std::string>{});
  std::vector<std::string> walked = Walk(navigator);
  ASSERT_EQ(int32_t(walked.size()), rows);
  EXPECT_EQ(walked.front(), "50");
  EXPECT_EQ(walked.back(), "100");
}

TEST_F(IndexNavigatorTest, AFirstKeyThatCannotBeStoredLeavesTheIndexEmpty) {
  indexHost_.Add("Numbers", 1, {IntegerColumn()});
  TestIndexFile& file = Open();
  TBRNIndexNavigator navigator(&file, 0);
  TBRNContainedValue text;
  text.SetDataType(dtChar);
  text.SetAsString("twelve");
  TBRNIndexKeyValues bad(navigator.GetLayout());
  bad.Add(&text);
  EXPECT_ANY_THROW(navigator.InsertKey(bad, 1));
  EXPECT_EQ(file.GetRootPage(), 0);
  EXPECT_EQ(file.GetLeafPageCount(), 0);
  EXPECT_EQ(PinnedPages(file), 0);

  TestKey key(navigator.GetLayout());
  navigator.InsertKey(key.Int(12).Get(), 2);
  EXPECT_EQ(Walk(navigator), std::vector<std::string>{"12"});
  EXPECT_EQ(file.GetLeafPageCount(), 1);
}

TEST_F(IndexNavigatorTest, AnotherProcessChangingTheFileMakesTheNextPageReadRestart) {
  TempFolder temp;
  TBRNOSFileManager files(nullptr);
  FakeHost writer(temp.Path, "Shared");
  writer.ExclusiveLock = true;
  FakeIndexHost indexHost;
  indexHost.MaxBufferSize = 16 * 4096;
  indexHost.Add("Numbers", 0, {IntegerColumn()});
  {
    TestIndexFile file(&writer, &indexHost, &files);
    file.OpenOrCreate();
    TBRNIndexNavigator navigator(&file, 0);
    TestKey key(navigator.GetLayout());
    for (int32_t n = 1; n <= 20000; ++n) navigator.InsertKey(key.Int(n, n).Get(), n);
    file.Flush(true);
  }
  // A shared reader walks far enough for its cache of 16 pages to be full
  // of pages it has left behind.
  FakeHost reader(temp.Path, "Shared");
  TestIndexFile file(&reader, &indexHost, &files);
  file.OpenOrCreate();
  TBRNIndexNavigator navigator(&file, 0);
  bool restart = false;
  ASSERT_TRUE(navigator.First(restart));
  for (int32_t i = 1; i < 5000; ++i) ASSERT_TRUE(navigator.Next(restart));
  int32_t before = navigator.GetCurrentKey().GetItem(0)->GetAsInteger();
  EXPECT_EQ(before, 5000);

  pid_t child = fork();
  if (child == 0) {
    int rc = 0;
    try {
      // A file manager of the child's own: the copy of files shares this
      // process's opening of the file, as no other program would.
      TBRNOSFileManager childFiles(nullptr);
      FakeHost other(temp.Path, "Shared");
      other.ExclusiveLock = true;
      TestIndexFile changer(&other, &indexHost, &childFiles);
      changer.OpenOrCreate();
      TBRNIndexNavigator upkeep(&changer, 0);
      TestKey key(upkeep.GetLayout());
      upkeep.InsertKey(key.Int(30000, 30000).Get(), 30000);
      changer.Flush(true);
    } catch (...) {
      rc = 1;
    }
    _exit(rc);
  }
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  // Moves within the copy of the current leaf read nothing; the first page
  // read notices the change.
  bool restarted = false;
  for (int32_t i = 0; i < 1000 && !restarted; ++i) {
    navigator.Next(restart);
    restarted = restart;
  }
  EXPECT_TRUE(restarted);
  EXPECT_EQ(PinnedPages(file), 0);
  EXPECT_EQ(file.GetDeadCount(), 0);
  // Starting again sees the other process's key.
  EXPECT_EQ(navigator.GetRowCount(), 20001);
  ASSERT_TRUE(navigator.Last(restart));
  EXPECT_FALSE(restart);
  EXPECT_EQ(navigator.GetRowNumber(), 30000);
}

// A lookup's seek copies only the entries around its key: every later move
// of that navigator, and another navigator's FirstNear taking its leaf over,
// must answer as after a seek that copied the whole leaf (random keys and
// moves, fixed seed); the navigator's copy holds other leaves' bytes from
// earlier seeks, so a move that read past the copied entries would show
// them.
TEST_F(IndexNavigatorTest, MovesAfterALookupAnswerAsAfterAWholeSeek) {
  indexHost_.Add("Numbers", 1, {IntegerColumn()});
  TestIndexFile& file = Open();
  TBRNIndexNavigator lookup(&file, 0);
  TBRNIndexNavigator whole(&file, 0);
  ASSERT_TRUE(lookup.GetLayout().IsUnique());
  TestKey key(lookup.GetLayout());
  for (int32_t n = 1; n <= 3000; ++n) lookup.InsertKey(key.Int(n * 10).Get(), n);
  RangeNavigator near(&file, 0);
  RangeNavigator fresh(&file, 0);
  auto state = [](TBRNIndexNavigator& navigator) {
    const TBRNIndexKey& at = navigator.GetCurrentKey();
    return std::to_string(navigator.GetRowNumber()) + "/" +
           (navigator.GetRowNumber() > 0 ? at.GetItem(0)->GetAsString() : std::string("-")) +
           (navigator.GetBof() ? " bof" : "") + (navigator.GetEof() ? " eof" : "");
  };
  std::mt19937 random(20261213);
  bool restart = false;
  int32_t partial = 0;
  for (int32_t round = 0; round < 600; ++round) {
    // Present keys mostly, some between keys and beyond either end.
    const int32_t value = random() % 4 == 0 ? int32_t(random() % 30100) - 50
                                            : int32_t(random() % 3000 + 1) * 10;
    SCOPED_TRACE("round " + std::to_string(round) + ", key " + std::to_string(value));
    TestKey probe(lookup.GetLayout());
    probe.Int(value);
    lookup.SeekKey(probe.Get(), 0, restart, false, true);
    whole.SeekKey(probe.Get(), 0, restart, false);
    ASSERT_FALSE(restart);
    if (lookup.GetLeafCopyPartial()) ++partial;
    ASSERT_EQ(state(lookup), state(whole));
    if (random() % 4 == 0) {
      // The leaf handed over to a navigator ranged from the key on, or from
      // a few keys before it (whose first key the copy may not hold).
      near.Start.GetItem(0)->SetAsInteger(value - (random() % 2 == 0 ? int32_t(random() % 60) : 0));
      near.End.GetItem(0)->SetAsInteger(value + int32_t(random() % 500));
      fresh.Start.Assign(near.Start);
      fresh.End.Assign(near.End);
      near.FirstNear(lookup, restart);
      fresh.First(restart);
      for (int32_t step = 0; step < 8; ++step) {
        ASSERT_EQ(state(near), state(fresh)) << "step " << step;
        near.Next(restart);
        fresh.Next(restart);
      }
      continue;
    }
    const int32_t moves = int32_t(random() % 6) + 1;
    for (int32_t move = 0; move < moves; ++move) {
      switch (random() % 3) {
        case 0:
          ASSERT_EQ(lookup.Next(restart), whole.Next(restart));
          break;
        case 1:
          ASSERT_EQ(lookup.Prior(restart), whole.Prior(restart));
          break;
        default: {
          // A partial copy counts no neighbours: one row, else as the whole.
          const int32_t ahead = lookup.GetReadAheadCount(0, kDirectionForward, 8);
          EXPECT_TRUE(ahead == 1 || ahead == whole.GetReadAheadCount(0, kDirectionForward, 8));
          break;
        }
      }
      ASSERT_EQ(state(lookup), state(whole)) << "move " << move;
    }
  }
  EXPECT_GT(partial, 300) << "a lookup of a present key copies its entries only";
  EXPECT_EQ(PinnedPages(file), 0);
}

// The entries a lookup copied go stale when the tree changes under them:
// the next step finds the key again in the tree as it is now (the key
// deleted, a key inserted next to it, its whole leaf freed) instead of
// stepping through the old copy.
TEST_F(IndexNavigatorTest, AStepAfterALookupSeesTheTreeAsItIsNow) {
  indexHost_.Add("Numbers", 1, {IntegerColumn()});
  TestIndexFile& file = Open();
  TBRNIndexNavigator lookup(&file, 0);
  TBRNIndexNavigator upkeep(&file, 0);
  TestKey key(lookup.GetLayout());
  std::set<int32_t> keys;
  for (int32_t n = 1; n <= 3000; ++n) {
    upkeep.InsertKey(key.Int(n * 10).Get(), n);
    keys.insert(n * 10);
  }
  struct Case {
    const char* Name;
    int32_t Key;
    bool Forward;
    std::vector<int32_t> Deleted;
    std::vector<int32_t> Inserted;
  };
  std::vector<int32_t> run;
  // Every key a leaf holding 15000 can hold (a leaf holds under 500 keys).
  for (int32_t v = 10000; v <= 20000; v += 10) run.push_back(v);
  for (const Case& c : std::vector<Case>{
           {"the key deleted, forward", 5000, true, {5000}, {}},
           {"the key deleted, backward", 6000, false, {6000}, {}},
           {"a key inserted after it", 8000, true, {}, {8005}},
           {"a key inserted before it", 8000, false, {}, {7995}},
           {"its whole leaf freed", 15000, true, run, {}},
       }) {
    SCOPED_TRACE(c.Name);
    TestKey probe(lookup.GetLayout());
    bool restart = false;
    lookup.SeekKey(probe.Int(c.Key).Get(), 0, restart, false, true);
    ASSERT_TRUE(lookup.GetLeafCopyPartial());
    ASSERT_EQ(lookup.GetCurrentKey().GetItem(0)->GetAsInteger(), c.Key);
    for (int32_t v : c.Deleted) {
      upkeep.DeleteKey(key.Int(v).Get());
      keys.erase(v);
    }
    for (int32_t v : c.Inserted) {
      upkeep.InsertKey(key.Int(v).Get(), 100000 + v);
      keys.insert(v);
    }
    std::vector<int32_t> expected;
    std::vector<int32_t> seen;
    if (c.Forward) {
      for (auto at = keys.upper_bound(c.Key); at != keys.end() && expected.size() < 5; ++at)
        expected.push_back(*at);
      while (seen.size() < 5 && lookup.Next(restart))
        seen.push_back(lookup.GetCurrentKey().GetItem(0)->GetAsInteger());
    } else {
      for (auto at = std::make_reverse_iterator(keys.lower_bound(c.Key));
           at != keys.rend() && expected.size() < 5; ++at)
        expected.push_back(*at);
      while (seen.size() < 5 && lookup.Prior(restart))
        seen.push_back(lookup.GetCurrentKey().GetItem(0)->GetAsInteger());
    }
    EXPECT_FALSE(restart);
    EXPECT_EQ(seen, expected);
    EXPECT_EQ(PinnedPages(file), 0);
  }
}

// A lookup searches its own copy of the root while the tree under it stands
// as it was: every change of the tree by another navigator in between
// (whole leaves freed, their pages taken again for other keys, leaves split
// under the root, the tree emptied and grown again on pages that may
// include the old root's) shows at the next lookup as at a seek that reads
// every page. The lookup just before each change has read the root.
TEST_F(IndexNavigatorTest, LookupsAfterTheTreeChangedUnderItsRootFindWhatAWholeSeekFinds) {
  indexHost_.Add("Numbers", 1, {IntegerColumn()});
  TestIndexFile& file = Open();
  TBRNIndexNavigator lookup(&file, 0);
  TBRNIndexNavigator whole(&file, 0);
  TBRNIndexNavigator upkeep(&file, 0);
  TestKey key(upkeep.GetLayout());
  std::set<int32_t> keys;
  auto insert = [&](int32_t v) {
    upkeep.InsertKey(key.Int(v).Get(), v);
    keys.insert(v);
  };
  auto erase = [&](int32_t v) {
    upkeep.DeleteKey(key.Int(v).Get());
    keys.erase(v);
  };
  for (int32_t n = 1; n <= 3000; ++n) insert(n * 10);
  auto found = [](TBRNIndexNavigator& navigator) {
    return navigator.GetRowNumber() > 0
               ? navigator.GetCurrentKey().GetItem(0)->GetAsString() + " at row " +
                     std::to_string(navigator.GetRowNumber())
               : std::string("none");
  };
  struct Case {
    const char* Name;
    std::function<void()> Change;
    std::vector<int32_t> Probes;
  };
  const Case cases[] = {
      {"whole leaves freed",
       [&] {
         for (int32_t v = 10000; v <= 20000; v += 10) erase(v);
       },
       {9990, 10000, 15000, 20000, 20010, 25000}},
      {"the freed pages taken by keys past the end",
       [&] {
         for (int32_t v = 40000; v <= 50000; v += 5) insert(v);
       },
       {15000, 30000, 40005, 45000, 50000, 50005}},
      {"leaves split by keys between the keys",
       [&] {
         for (int32_t v = 2000; v <= 6000; ++v)
           if (v % 10 != 0) insert(v);
       },
       {2005, 3333, 5999, 6000, 6010, 45000}},
      {"the tree emptied and grown again",
       [&] {
         for (int32_t v : std::vector<int32_t>(keys.begin(), keys.end())) erase(v);
         for (int32_t n = 1; n <= 3000; ++n) insert(n * 7);
       },
       {7, 10, 700, 3333, 20993, 21000, 45000}},
  };
  {
    // A navigator's first lookup reads the root without copying it: each
    // case's lookup before its change is a later one, which copies it.
    bool restart = false;
    TestKey probe(lookup.GetLayout());
    lookup.SeekKey(probe.Int(10).Get(), 0, restart, false, true);
    ASSERT_FALSE(restart);
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    bool restart = false;
    TestKey probe(lookup.GetLayout());
    lookup.SeekKey(probe.Int(c.Probes.back()).Get(), 0, restart, false, true);
    ASSERT_FALSE(restart);
    TBRNIndexPage* root = file.GetPage(file.GetRootPage());
    ASSERT_EQ(root->PageType, kIndexPageRootInternal);
    file.ReleasePage(root);
    c.Change();
    for (int32_t value : c.Probes) {
      SCOPED_TRACE(value);
      lookup.SeekKey(probe.Int(value).Get(), 0, restart, false, true);
      whole.SeekKey(probe.Int(value).Get(), 0, restart, false);
      ASSERT_FALSE(restart);
      EXPECT_EQ(found(lookup), found(whole));
      const bool on = lookup.GetRowNumber() > 0 &&
                      lookup.GetCurrentKey().GetItem(0)->GetAsInteger() == value;
      EXPECT_EQ(on, keys.count(value) > 0);
    }
    EXPECT_EQ(PinnedPages(file), 0);
  }
}

// A navigator freed gives its leaf copy back to the thread, and the next
// navigator made (of any index) takes it over with the bytes of the
// leaves it held: that navigator stands on no key until it seeks, and its
// seeks and steps answer from its own leaves (a wide text key's leaves
// followed by a narrow integer key's, a non-unique index's whole copies
// followed by a unique one's partial ones, and back).
TEST_F(IndexNavigatorTest, ANavigatorTakingAFreedOnesLeafCopyReadsOnlyItsOwnLeaves) {
  indexHost_.Add("Numbers", 1, {IntegerColumn()});
  indexHost_.Add("Codes", 0, {CharColumn(30)});
  TestIndexFile& file = Open();
  {
    TBRNIndexNavigator numbers(&file, 0);
    TBRNIndexNavigator codes(&file, 1);
    TestKey number(numbers.GetLayout());
    TestKey code(codes.GetLayout());
    for (int32_t n = 1; n <= 2000; ++n) {
      numbers.InsertKey(number.Int(n * 10).Get(), n);
      codes.InsertKey(code.Text("code" + std::to_string(100000 + n % 700), n).Get(), n);
    }
  }
  auto keyOf = [](TBRNIndexNavigator& navigator) {
    return navigator.GetRowNumber() > 0
               ? navigator.GetCurrentKey().GetItem(0)->GetAsString() + "/" +
                     std::to_string(navigator.GetRowNumber())
               : std::string("-");
  };
  // The key a seek finds and the next three keys, as the navigator reads
  // them; the text index seeks a whole copy, the integer one a lookup's.
  auto read = [&](int32_t index, const std::string& value, bool forward) {
    TBRNIndexNavigator navigator(&file, index);
    std::vector<std::string> keys{keyOf(navigator)};
    TestKey probe(navigator.GetLayout());
    if (index == 0)
      probe.Int(std::stoi(value));
    else
      probe.Text(value);
    bool restart = false;
    navigator.SeekKey(probe.Get(), 0, restart, false, index == 0);
    keys.push_back(keyOf(navigator));
    for (int32_t step = 0; step < 3; ++step) {
      if (forward ? navigator.Next(restart) : navigator.Prior(restart))
        keys.push_back(keyOf(navigator));
    }
    EXPECT_FALSE(restart);
    return keys;
  };
  struct Case {
    int32_t Index;
    const char* Value;
    bool Forward;
    std::vector<std::string> Expected;
  };
  const std::vector<Case> cases{
      {1, "code100350", true, {"-", "code100350/350", "code100350/1050", "code100350/1750",
                               "code100351/351"}},
      {0, "12340", true, {"-", "12340/1234", "12350/1235", "12360/1236", "12370/1237"}},
      {1, "code100699", false, {"-", "code100699/699", "code100698/1398", "code100698/698",
                                "code100697/1397"}},
      {0, "5", false, {"-", "10/1"}},
      {0, "19990", true, {"-", "19990/1999", "20000/2000"}},
      {1, "code100000", false, {"-", "code100000/700"}},
      {0, "7770", false, {"-", "7770/777", "7760/776", "7750/775", "7740/774"}},
  };
  // Twice: the second round's navigators take the copies the first left.
  for (int32_t round = 0; round < 2; ++round)
    for (const Case& c : cases) {
      SCOPED_TRACE("round " + std::to_string(round) + ", index " + std::to_string(c.Index) +
                   ", " + c.Value);
      EXPECT_EQ(read(c.Index, c.Value, c.Forward), c.Expected);
    }
  EXPECT_EQ(PinnedPages(file), 0);
}

// A page copy kept for the thread's next navigator is poisoned for the
// address sanitizer while it is kept: a read through a pointer left from
// the navigator that gave it back is reported. The next navigator takes it
// whole again.
TEST_F(IndexNavigatorTest, AKeptPageCopyIsPoisonedUntilTheNextNavigatorTakesIt) {
#if !defined(BRN_TEST_ADDRESS_SANITIZER)
  GTEST_SKIP() << "poisoning is seen only under the address sanitizer";
#else
  indexHost_.Add("Numbers", 1, {IntegerColumn()});
  TestIndexFile& file = Open();
  {
    TBRNIndexNavigator navigator(&file, 0);
    TestKey key(navigator.GetLayout());
    for (int32_t n = 1; n <= 50; ++n) navigator.InsertKey(key.Int(n).Get(), n);
  }
  // What the thread kept before is taken, so that the copy below is kept
  // rather than freed.
  std::unique_ptr<TBRNIndexPage> earlier[] = {file.NewPageBuffer(), file.NewPageBuffer()};
  std::unique_ptr<TBRNIndexPage> copy = file.NewPageBuffer();
  TBRNIndexPage* root = file.GetPage(file.GetRootPage());
  copy->AssignPage(*root);
  file.ReleasePage(root);
  const int32_t used = copy->GetSize();
  ASSERT_GT(used, 0);
  const uint8_t* bytes = copy->Data();
  TBRNIndexManager::KeepPageBuffer(std::move(copy));
  EXPECT_TRUE(__asan_address_is_poisoned(bytes));
  EXPECT_TRUE(__asan_address_is_poisoned(bytes + used - 1));
  EXPECT_DEATH(
      {
        volatile uint8_t read = bytes[0];
        (void)read;
      },
      "use-after-poison");

  std::unique_ptr<TBRNIndexPage> taken = file.NewPageBuffer();
  ASSERT_EQ(taken->BlockStream.GetMemory(), bytes) << "the kept copy was not the one taken";
  EXPECT_EQ(__asan_region_is_poisoned(taken->BlockStream.GetMemory(),
                                      size_t(taken->BlockStream.GetCapacity())),
            nullptr);
  root = file.GetPage(file.GetRootPage());
  taken->AssignPage(*root);
  EXPECT_EQ(taken->EntryCount, root->EntryCount);
  file.ReleasePage(root);
  for (std::unique_ptr<TBRNIndexPage>* page : {&taken, &earlier[0], &earlier[1]})
    TBRNIndexManager::KeepPageBuffer(std::move(*page));
#endif
}

// Taking the rest of each leaf at once reads the rows of a key-by-key walk
// in its order and leaves the navigator where its steps would: the next
// step goes on from there, also after another navigator split the leaves
// ahead. Where a step could refuse a key or stop (a range, an AcceptRow of
// the navigator's own) nothing is taken.
TEST_F(IndexNavigatorTest, TakingTheRestOfALeafReadsTheRowsOfAKeyByKeyWalk) {
  struct Case {
    const char* Name;
    int32_t Type;  // 1 unique, 0 items (three rows a key)
    int32_t Limit;
    bool SplitAhead;
  };
  const std::vector<Case> cases = {
      {"unique", 1, INT32_MAX, false},
      {"items", 0, INT32_MAX, false},
      {"items, rows above the limit left out", 0, 2500, false},
      {"unique, leaves ahead split meanwhile", 1, INT32_MAX, true},
  };
  constexpr int32_t kKeys = 6000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    indexHost_.Layouts.clear();
    indexHost_.Rebuild.clear();
    indexHost_.Add("Numbers", c.Type, {IntegerColumn()});
    host_.Name = std::string("Take") + c.Name;
    TestIndexFile& file = Open();
    EveryKeyNavigator walker(&file, 0);
    TBRNIndexNavigator upkeep(&file, 0);
    TestKey key(walker.GetLayout());
    // Rows in another order than their keys; values ten apart.
    auto valueOf = [&](int32_t n) { return c.Type == 1 ? n * 10 : (n + 2) / 3 * 10; };
    for (int32_t n = 1; n <= kKeys; ++n) {
      const int32_t row = int32_t(int64_t(n) * 7919 % kKeys) + 1;
      upkeep.InsertKey(key.Int(valueOf(n), row).Get(), row);
    }
    auto keyByKey = [&](int32_t above) {
      std::vector<int32_t> rows;
      bool restart = false;
      for (bool on = upkeep.First(restart); on; on = upkeep.Next(restart))
        if (upkeep.GetCurrentKey().GetItem(0)->GetAsInteger() > above &&
            upkeep.GetRowNumber() <= c.Limit)
          rows.push_back(upkeep.GetRowNumber());
      EXPECT_FALSE(restart);
      return rows;
    };
    std::vector<int32_t> expected = keyByKey(INT32_MIN);

    std::vector<int32_t> taken;
    int64_t keys = 0;
    int32_t leaves = 0;
    int32_t splitAt = -1;
    size_t takenAtSplit = 0;
    bool restart = false;
    for (bool on = walker.First(restart); on; on = walker.Next(restart)) {
      if (walker.GetRowNumber() <= c.Limit) taken.push_back(walker.GetRowNumber());
      keys += 1 + walker.TakeRowsToLeafEnd(taken, c.Limit);
      const TBRNIndexKey& at = walker.GetCurrentKey();
      ASSERT_EQ(at.GetItemNumber(), at.GetPage()->ItemTotal - 1) << "on the leaf's last key";
      if (++leaves == 3 && c.SplitAhead) {
        // Keys between those of the next leaves split them under the walk.
        splitAt = walker.GetCurrentKey().GetItem(0)->GetAsInteger();
        takenAtSplit = taken.size();
        for (int32_t v = splitAt + 5; v < splitAt + 4000; v += 10)
          upkeep.InsertKey(key.Int(v, kKeys + v).Get(), kKeys + v);
      }
    }
    EXPECT_FALSE(restart);
    EXPECT_TRUE(walker.GetEof());
    EXPECT_GT(leaves, 5);
    EXPECT_EQ(PinnedPages(file), 0);
    if (c.SplitAhead) {
      EXPECT_EQ(keys, kKeys + 400);
      EXPECT_EQ(std::vector<int32_t>(taken.begin(), taken.begin() + ptrdiff_t(takenAtSplit)),
                std::vector<int32_t>(expected.begin(), expected.begin() + ptrdiff_t(takenAtSplit)));
      EXPECT_EQ(std::vector<int32_t>(taken.begin() + ptrdiff_t(takenAtSplit), taken.end()),
                keyByKey(splitAt));
    } else {
      EXPECT_EQ(keys, kKeys);
      EXPECT_EQ(taken, expected);
    }

    // A range bounds every step, and a navigator of its own AcceptRow may
    // refuse any key: neither takes a key.
    RangeNavigator ranged(&file, 0);
    ranged.Start.GetItem(0)->SetAsInteger(0);
    ranged.End.GetItem(0)->SetAsInteger(1000);
    walker.Ranged = true;
    walker.Start.GetItem(0)->SetAsInteger(0);
    walker.End.GetItem(0)->SetAsInteger(1000);
    for (TBRNIndexNavigator* navigator :
         {static_cast<TBRNIndexNavigator*>(&ranged), static_cast<TBRNIndexNavigator*>(&walker)}) {
      std::vector<int32_t> rows;
      ASSERT_TRUE(navigator->First(restart));
      EXPECT_EQ(navigator->TakeRowsToLeafEnd(rows, INT32_MAX), 0);
      EXPECT_TRUE(rows.empty());
    }
    ranged.Ranged = false;
    std::vector<int32_t> rows;
    ASSERT_TRUE(ranged.First(restart));
    EXPECT_EQ(ranged.TakeRowsToLeafEnd(rows, INT32_MAX), 0);
  }
}

}  // namespace
}  // namespace brn::testing
