/*
 * Tests three 1-based bit sets and a run counter. TBRNBitmap is dense, stored in 32-bit words; it
 * is checked with fixed cases and with a std::vector<bool> model. TBRNNodeBits is a fixed 256-bit
 * node, checked against a 256-bit TBRNBitmap. TBRNSparseBitmap is a tree whose root children each
 * cover 2^24 rows; rows may carry objects, which the set either owns or only refers to, and
 * TCountedObject's live count catches leaks. TBRNForwardRunCounter is compared with CountNextRun.
 * Searches take n as an in/out "after" position: on success n moves to the row found, and on
 * failure it stays unchanged.
 */
#include "foundation/core/bitmap.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <map>
#include <random>
#include <set>
#include <stdexcept>
#include <vector>

#include "foundation/core/forward_run_counter.h"
#include "foundation/core/sparse_bitmap.h"

namespace brn {
namespace {

// ---------------------------------------------------------------------------
// TBRNBitmap

TBRNBitmap MakeBitmap(int32_t size, std::initializer_list<int32_t> bits) {
  // SetSize must come first, because SetBit outside 1..Size throws (see
  // BitsOutsideTheSizeAreRefused).
  TBRNBitmap bitmap;
  bitmap.SetSize(size);
  for (int32_t b : bits) bitmap.SetBit(b);
  return bitmap;
}

// Ten bits sit in one 32-bit word, leaving 22 unused bits in the same word.
TEST(TBRNBitmapTest, SetAllInvertAndSearchesOnAPartialWord) {
  TBRNBitmap bitmap = MakeBitmap(10, {});
  bitmap.SetAll();
  EXPECT_EQ(bitmap.CountSet(), 10);
  int32_t n = 0;
  // Every bit is set, so the search fails and n keeps its start value 0.
  EXPECT_FALSE(bitmap.FindNextClear(n));
  EXPECT_EQ(n, 0);
  bitmap.Invert();
  EXPECT_EQ(bitmap.CountSet(), 0);
  EXPECT_FALSE(bitmap.FindNextSet(n));
  // After SetAll and then Invert, the word is zero only if neither call let a bit above 10
  // survive.
  EXPECT_EQ(bitmap.Words[0], 0u) << "bits beyond Size must stay clear";
}

// FindPriorSet looks for the last set bit below n. With n = 65 on 64 bits, the whole bitmap is
// searched and bit 64 counts. With {3, 40} from 40, bit 40 itself is skipped and the search
// crosses into the first word to find 3. On a miss n stays put, as in {1, 2} from 1.
TEST(TBRNBitmapTest, FindPriorSet) {
  struct Case {
    int32_t size;
    std::vector<int32_t> bits;
    int32_t from;
    bool found;
    int32_t result;
  } cases[] = {
      {64, {1, 2}, 1, false, 1},  {64, {32}, 33, true, 32}, {64, {32, 33}, 33, true, 32},
      {64, {1}, 65, true, 1},     {64, {64}, 65, true, 64}, {64, {}, 65, false, 65},
      {70, {3, 40}, 40, true, 3},
  };
  for (const auto& c : cases) {
    TBRNBitmap bitmap;
    bitmap.SetSize(c.size);
    for (int32_t b : c.bits) bitmap.SetBit(b);
    // n is both the start and the answer, so it is reset for each case.
    int32_t n = c.from;
    EXPECT_EQ(bitmap.FindPriorSet(n), c.found) << c.from;
    EXPECT_EQ(n, c.result) << c.from;
  }
}

// CountSetRun adds set bits after n to count until count reaches limit or a clear bit comes, and
// leaves n on the last bit counted. From 2 with count 7 and limit 10, bits 3, 4 and 5 bring count
// to 10 with n = 5. With count already 10, the call counts nothing and returns false, so the limit
// applies to the carried total.
TEST(TBRNBitmapTest, CountSetRun) {
  struct Case {
    std::vector<int32_t> bits;
    int32_t from, count, limit;
    bool counted;
    int32_t endN, endCount;
  } cases[] = {
      {{1, 2, 3, 4, 5}, 0, 0, 3, true, 3, 3},     {{1, 2, 3, 4, 5}, 0, 0, 10, true, 5, 5},
      {{1, 2, 3, 4, 5}, 5, 0, 10, false, 5, 0},   {{2, 3}, 0, 0, 10, false, 0, 0},
      {{1, 2, 3, 4, 5}, 2, 7, 10, true, 5, 10},  // Count carries over from the caller
      {{1, 2, 3, 4, 5}, 0, 10, 10, false, 0, 10},
  };
  for (const auto& c : cases) {
    TBRNBitmap bitmap;
    bitmap.SetSize(100);
    for (int32_t b : c.bits) bitmap.SetBit(b);
    int32_t n = c.from, count = c.count;
    EXPECT_EQ(bitmap.CountSetRun(n, count, c.limit), c.counted);
    EXPECT_EQ(n, c.endN);
    EXPECT_EQ(count, c.endCount);
  }
  // A run across words stops at the end of the words.
  TBRNBitmap full = MakeBitmap(96, {});
  // Bits 21 through 96 are counted, 76 in all, and the run stops at Size even though the limit is
  // 1000.
  full.SetAll();
  int32_t n = 20, count = 0;
  EXPECT_TRUE(full.CountSetRun(n, count, 1000));
  EXPECT_EQ(n, 96);
  EXPECT_EQ(count, 76);
}

// 33 bits need 2 words: RoundedSize is 2*32 = 64 and TailBits is 33-32 = 1. Capacity is taken in
// multiples of 8 words: 257 bits need 9 words, which gives 16, and shrinking to 1 bit brings it
// back to 8.
TEST(TBRNBitmapTest, CapacityGrowsInStepsOfEightWordsAndShrinks) {
  TBRNBitmap bitmap;
  EXPECT_EQ(bitmap.WordCapacity, 0);
  bitmap.SetSize(33);
  EXPECT_EQ(bitmap.WordCount, 2);
  EXPECT_EQ(bitmap.WordCapacity, 8);
  EXPECT_EQ(bitmap.RoundedSize, 64);
  EXPECT_EQ(bitmap.TailBits, 1);
  bitmap.SetSize(257);
  EXPECT_EQ(bitmap.WordCapacity, 16);
  bitmap.SetSize(1);
  EXPECT_EQ(bitmap.WordCapacity, 8);
}

// Small bitmaps keep their words inside the object, larger ones on the heap:
// copies and moves must never share or lose words.
TEST(TBRNBitmapTest, CopiesAndMovesOwnTheirWords) {
  // The sizes lie on both sides of 256 bits (8 words), and 0 covers the empty bitmap.
  for (int32_t size : {0, 200, 256, 257, 5000}) {
    TBRNBitmap source = MakeBitmap(size, {});
    // The top bit is used, so the last and possibly partial word is the one that gets shared or
    // lost.
    if (size > 0) source.SetBit(size);
    TBRNBitmap copy(source);
    // Clearing the bit in the copy must leave the source's bit set, which the next line checks.
    if (size > 0) copy.ClearBit(size);
    EXPECT_EQ(source.CountSet(), size > 0 ? 1 : 0) << size;
    TBRNBitmap moved(std::move(copy));
    const TBRNBitmap& same = moved;
    // Assigning through a const reference to itself must keep Size and the words.
    moved = same;  // self-assignment keeps the words
    EXPECT_EQ(moved.Size, size);
    // The target already holds 300 bits with its top bit set before it takes the moved words.
    TBRNBitmap target = MakeBitmap(300, {300});
    target = std::move(source);
    EXPECT_EQ(target.Size, size);
    EXPECT_EQ(target.CountSet(), size > 0 ? 1 : 0) << size;
    if (size > 0) {
      EXPECT_TRUE(target.IsBitSet(size));
    }
    // moved came from the copy whose bit was cleared, so the target ends with no bit set.
    target = moved;
    EXPECT_EQ(target.CountSet(), 0) << size;
  }
}

// 100 bits fit in 4 words, so the regrowth reuses the same capacity that still held bits 64, 65
// and 100.
TEST(TBRNBitmapTest, ShrinkingClearsTheCutBitsForGood) {
  TBRNBitmap bitmap = MakeBitmap(100, {5, 40, 64, 65, 100});
  bitmap.SetSize(40);
  EXPECT_EQ(bitmap.CountSet(), 2);
  // Only 5 and 40 may remain; if the stale words were kept, the count would be 5.
  bitmap.SetSize(100);  // same capacity: old words must not come back
  EXPECT_EQ(bitmap.CountSet(), 2);
  int32_t n = 40;
  EXPECT_FALSE(bitmap.FindNextSet(n));
}

// OR takes only the other bitmap's bits within this bitmap's Size. AND treats the missing bits
// 21..40 of a shorter other as clear, so only bit 2 survives: bit 1 is absent from shorter and bit
// 19 is absent here.
TEST(TBRNBitmapTest, AndOrKeepBitsBeyondSizeClearAndAcceptAShorterOther) {
  TBRNBitmap bitmap = MakeBitmap(40, {1, 33, 40});
  TBRNBitmap wide = MakeBitmap(64, {1, 2, 41, 64});
  bitmap.OrBitmap(wide);
  EXPECT_EQ(bitmap.CountSet(), 4);  // 1, 2, 33, 40: 41 and 64 lie beyond Size
  TBRNBitmap shorter = MakeBitmap(20, {2, 19});
  bitmap.AndBitmap(shorter);
  EXPECT_EQ(bitmap.CountSet(), 1);
  EXPECT_TRUE(bitmap.IsBitSet(2));
  // Assign takes the other bitmap's Size as well as its bits: 64 bits with 1, 2, 41 and 64 set.
  bitmap.Assign(wide);
  EXPECT_EQ(bitmap.Size, 64);
  EXPECT_EQ(bitmap.CountSet(), 4);
}

TEST(TBRNBitmapTest, BitsOutsideTheSizeAreRefused) {
  TBRNBitmap bitmap = MakeBitmap(10, {});
  // Valid bits are 1..Size, so 0 and 11 on a 10-bit map are refused just like the extreme values;
  // both SetBit and IsBitSet throw.
  for (int32_t n : {0, -1, 11, INT32_MIN, INT32_MAX}) {
    EXPECT_THROW(bitmap.SetBit(n), std::out_of_range) << n;
    EXPECT_THROW((void)bitmap.IsBitSet(n), std::out_of_range) << n;
  }
  EXPECT_THROW(bitmap.SetSize(-1), std::invalid_argument);
}

// Every operation against a std::vector<bool>, over sizes around word edges.
TEST(TBRNBitmapTest, AgreesWithAVectorModel) {
  // The fixed seed makes every failing step reproducible by its printed step number.
  std::mt19937 random(17);
  // The sizes sit on 32-bit word edges and on the 8-word capacity edge at 256.
  const int32_t sizes[] = {1, 31, 32, 33, 255, 256, 1000};
  TBRNBitmap bitmap, other;
  std::vector<bool> model, otherModel;
  // Both bitmaps and both models are always resized together, so AND and OR always see equal
  // sizes.
  auto resize = [&](int32_t size) {
    bitmap.SetSize(size);
    model.resize(size);
    other.SetSize(size);
    otherModel.resize(size);
  };
  resize(100);
  for (int step = 0; step < 20000; ++step) {
    int32_t size = bitmap.Size;
    // n runs from 0 to Size+1, so searches also start before the first bit and past the last.
    int32_t n = int32_t(random() % (size + 2));  // 0..Size+1
    // Bits are 1-based, so bit b is model[b-1].
    int32_t bit = int32_t(random() % size) + 1;
    // Codes 13 to 15 do nothing and leave only the count check at the end of the step.
    int op = int(random() % 16);
    switch (op) {
      case 0:
        // vector<bool>::resize fills new places with false, so the bitmap must clear every bit it
        // gains on regrowth.
        resize(sizes[random() % 7]);
        break;
      case 1:
      case 2:
        bitmap.SetBit(bit);
        model[bit - 1] = true;
        break;
      case 3:
        bitmap.ClearBit(bit);
        model[bit - 1] = false;
        break;
      case 4:
        other.SetBit(bit);
        otherModel[bit - 1] = true;
        break;
      case 5:
        bitmap.AndBitmap(other);
        for (int32_t i = 0; i < size; ++i) model[i] = model[i] && otherModel[i];
        break;
      case 6:
        bitmap.OrBitmap(other);
        for (int32_t i = 0; i < size; ++i) model[i] = model[i] || otherModel[i];
        break;
      case 7:
        bitmap.Invert();
        model.flip();
        break;
      case 8:
        if (random() % 4 == 0) {
          bitmap.SetAll();
          model.assign(size, true);
        } else {
          other.ClearAll();
          otherModel.assign(size, false);
        }
        break;
      case 9:
      // The model scan starts at index max(n, 0), which is bit n+1. The first match i gives the
      // answer i+1, and on a miss n is expected unchanged.
      case 10: {  // the next set (9) or clear (10) bit
        bool wanted = op == 9;
        int32_t found = n, expected = n;
        bool any = false;
        for (int32_t i = std::max(n, 0); i < size && !any; ++i)
          if (model[i] == wanted) any = true, expected = i + 1;
        ASSERT_EQ(wanted ? bitmap.FindNextSet(found) : bitmap.FindNextClear(found), any) << step;
        ASSERT_EQ(found, expected) << step;
        break;
      }
      case 11: {
        int32_t found = n, expected = n;
        bool any = false;
        // The scan covers bits below n but no higher than Size. For n = Size+1, it starts at index
        // Size-1, the top bit.
        for (int32_t i = std::min(n - 1, size) - 1; i >= 0 && !any; --i)
          if (model[i]) any = true, expected = i + 1;
        ASSERT_EQ(bitmap.FindPriorSet(found), any) << step;
        ASSERT_EQ(found, expected) << step;
        break;
      }
      case 12: {
        // A limit of up to 70 lets runs cross 32-bit word edges and stop on the limit as well as
        // on a gap.
        int32_t limit = int32_t(random() % 70) + 1;
        // n is clamped to Size, and the model counts set bits from index start, which is bit
        // start+1. The expected end is start plus the count.
        int32_t start = std::min(n, size), endN = start, count = 0, expected = 0;
        while (start + expected < size && model[start + expected] && expected < limit) ++expected;
        ASSERT_EQ(bitmap.CountSetRun(endN, count, limit), expected > 0) << step;
        ASSERT_EQ(count, expected) << step;
        ASSERT_EQ(endN, start + expected) << step;
        break;
      }
      default:
        break;
    }
    // After every operation, the population count must match the model.
    ASSERT_EQ(bitmap.CountSet(), std::count(model.begin(), model.end(), true)) << step;
  }
}

// ---------------------------------------------------------------------------
// TBRNNodeBits

// The fixed 256 bits of a sparse bitmap's node answer every search as a
// dense bitmap of 256 bits does, from each start, over patterns that put
// runs and gaps across word edges and at both ends.
TEST(TBRNNodeBitsTest, SearchesAgreeWithADenseBitmapOf256Bits) {
  // The fixed seed makes the random patterns reproducible.
  std::mt19937 random(256);
  // The fixed patterns are: all clear, all set, only the first and last bits, and runs that cross
  // word edges, including a word whose top bit is followed by the next word's bit 0.
  const std::vector<std::vector<uint32_t>> fixed = {
      {0, 0, 0, 0, 0, 0, 0, 0},
      {~0u, ~0u, ~0u, ~0u, ~0u, ~0u, ~0u, ~0u},
      {1u, 0, 0, 0, 0, 0, 0, 0x80000000u},
      {0x80000000u, 1u, 0, ~0u, 0xFFFF0000u, 0x0000FFFFu, 0, 0x80000000u},
  };
  // Patterns from 4 to 39 use random words. When pattern % 3 is 0, a second random word is ORed in
  // for denser bits. When it is 1, a second word is ANDed in for sparser bits. When it is 2, the
  // word is used as drawn.
  for (int32_t pattern = 0; pattern < 40; ++pattern) {
    TBRNNodeBits bits;
    TBRNBitmap dense;
    dense.SetSize(256);
    for (int32_t w = 0; w < 8; ++w) {
      uint32_t word = size_t(pattern) < fixed.size() ? fixed[size_t(pattern)][size_t(w)]
                                                     : uint32_t(random());
      // Dense words and long runs as well as scattered bits.
      if (size_t(pattern) >= fixed.size() && pattern % 3 == 0) word |= uint32_t(random());
      if (size_t(pattern) >= fixed.size() && pattern % 3 == 1) word &= uint32_t(random());
      for (int32_t b = 0; b < 32; ++b)
        if ((word >> b) & 1u) {
          // Bit b of word w is row w*32+b+1, mapping 0-based positions to 1-based rows.
          bits.SetBit(w * 32 + b + 1);
          dense.SetBit(w * 32 + b + 1);
        }
    }
    ASSERT_EQ(bits.CountSet(), dense.CountSet()) << pattern;
    // Starts from -1 to 258 cover positions before row 1 and past row 256.
    for (int32_t n = -1; n <= 258; ++n) {
      SCOPED_TRACE(::testing::Message() << "pattern " << pattern << " from " << n);
      // IsBitSet is compared only within 1..256, because the dense bitmap throws outside its Size.
      if (n >= 1 && n <= 256) EXPECT_EQ(bits.IsBitSet(n), dense.IsBitSet(n));
      int32_t a = n, b = n;
      ASSERT_EQ(bits.FindNextSet(a), dense.FindNextSet(b));
      EXPECT_EQ(a, b);
      a = b = n;
      ASSERT_EQ(bits.FindNextClear(a), dense.FindNextClear(b));
      EXPECT_EQ(a, b);
      a = b = n;
      ASSERT_EQ(bits.FindPriorSet(a), dense.FindPriorSet(b));
      EXPECT_EQ(a, b);
      // A limit of 300 exceeds the node's 256 rows, so a run must end at the node's end.
      for (int32_t limit : {1, 5, 40, 300}) {
        int32_t countA = 0, countB = 0;
        a = b = n;
        ASSERT_EQ(bits.CountSetRun(a, countA, limit), dense.CountSetRun(b, countB, limit));
        EXPECT_EQ(a, b);
        EXPECT_EQ(countA, countB);
      }
    }
  }
  TBRNNodeBits bits;
  // The node takes rows 1..256 only, so 0, 257 and -1 are refused.
  for (int32_t outside : {0, 257, -1})
    EXPECT_THROW(bits.SetBit(outside), std::out_of_range) << outside;
}

// ---------------------------------------------------------------------------
// TBRNSparseBitmap

// An attached object that keeps count of the live instances.
class TCountedObject : public TBRNBitmapObject {
 public:
  // Each instance adds one to Live while it exists. A nonzero count at the end of a test means an
  // object was leaked or deleted once too often.
  TCountedObject() { ++Live; }
  ~TCountedObject() override { --Live; }
  static inline int Live = 0;
};

class TBRNSparseBitmapTest : public ::testing::Test {
 protected:
  // Live is a static shared by every test, so each test starts it at zero.
  void SetUp() override { TCountedObject::Live = 0; }
  void TearDown() override { EXPECT_EQ(TCountedObject::Live, 0) << "leaked or shared objects"; }
};

// The third constructor argument, 0, gives the full tree depth. Row 2^24 is the last row of root
// child 1, and 2^24+1 is the first row of child 2, so the root marks bits 1 and 2.
TEST_F(TBRNSparseBitmapTest, RowsOnBothSidesOfARootChildBoundary) {
  TBRNSparseBitmap set(true, true, 0);
  set.Size = INT32_MAX;
  set.SetBit(1 << 24);
  set.SetBit((1 << 24) + 1);
  EXPECT_TRUE(set.Root->Bits.IsBitSet(1));
  EXPECT_TRUE(set.Root->Bits.IsBitSet(2));
  // FindNextSet and FindPriorSet must each step across the root-child edge in one call.
  int32_t n = 1 << 24;
  EXPECT_TRUE(set.FindNextSet(n));
  EXPECT_EQ(n, (1 << 24) + 1);
  EXPECT_TRUE(set.FindPriorSet(n));
  EXPECT_EQ(n, 1 << 24);
  // CountNextRun counts from n+1, so from 2^24-1 it counts 2^24 and 2^24+1. CountPriorRun counts
  // from n-1 downward, so from 2^24+2 it counts the same two rows.
  EXPECT_EQ(set.CountNextRun((1 << 24) - 1, 100), 2);
  EXPECT_EQ(set.CountPriorRun((1 << 24) + 2, 100), 2);
}

TEST_F(TBRNSparseBitmapTest, RunsAcrossLeavesStopAtTheLimitOrAGap) {
  // Rows 250..260 straddle the leaf edge between rows 256 and 257.
  TBRNSparseBitmap set(true, true, 0);
  set.Size = 100000;
  for (int32_t r = 250; r <= 260; ++r) set.SetBit(r);
  // The expected answers show both counters return at least 1. From 260 the next row, 261, is
  // clear, yet the answer is 1; likewise from 0, where row 1 is clear. Prior from 261 with limit 5
  // stops at 5 of the 11 rows.
  struct Case {
    bool next;
    int32_t n, limit, expected;
  } cases[] = {
      {true, 249, 100, 11}, {true, 260, 100, 1}, {true, 249, 4, 4},     {true, 0, 100, 1},
      {false, 261, 5, 5},   {false, 250, 1, 1},  {false, 261, 100, 11}, {false, 0, 100, 1},
  };
  for (const auto& c : cases) {
    int32_t run = c.next ? set.CountNextRun(c.n, c.limit) : set.CountPriorRun(c.n, c.limit);
    EXPECT_EQ(run, c.expected) << (c.next ? "next " : "prior ") << c.n;
  }
}

// A batch sets exactly the rows SetBit would set one by one, whatever the
// order of its rows (runs up and down, leaf and root-child boundaries,
// repeats), into an empty set, one holding a row kept apart, and one whose
// tree holds rows; a row outside the set fails the batch after the rows
// before it.
TEST_F(TBRNSparseBitmapTest, ABatchOfRowsSetsWhatSetBitSetsOneByOne) {
  std::mt19937 random(1215);
  const std::vector<std::vector<int32_t>> batches = [&] {
    // The edge batches are: empty, a single row, a duplicate, rows around leaf edges given out of
    // order with row 1 last, rows around the 2^16 and 2^24 edges, and the top int32 row.
    std::vector<std::vector<int32_t>> result = {
        {},
        {7},
        {7, 7},
        {255, 256, 257, 512, 513, 1},
        {(1 << 16) - 1, 1 << 16, (1 << 24) + 3, (1 << 24) - 2, INT32_MAX},
    };
    // The mixed batch holds an ascending run of 1500 rows, a descending run with step 3, and 2000
    // random rows that may repeat earlier ones. The same rows are then shuffled into a second
    // batch.
    std::vector<int32_t> mixed;
    for (int32_t r = 1; r <= 1500; ++r) mixed.push_back(r);
    for (int32_t r = 3000; r >= 2000; r -= 3) mixed.push_back(r);
    for (int i = 0; i < 2000; ++i) mixed.push_back(int32_t(random() % 100000) + 1);
    result.push_back(mixed);
    std::shuffle(mixed.begin(), mixed.end(), random);
    result.push_back(mixed);
    return result;
  }();
  // The sets start empty, with one row (kept apart from the tree), or with three rows spread over
  // different root-child subtrees.
  const std::vector<std::vector<int32_t>> before = {{}, {900}, {3, 300, 70000}};
  for (const std::vector<int32_t>& start : before)
    for (const std::vector<int32_t>& batch : batches) {
      SCOPED_TRACE(::testing::Message()
                   << start.size() << " rows before, " << batch.size() << " in the batch");
      // The model is built by SetBit one row at a time; the two sets are compared by count and by
      // a full forward walk.
      TBRNSparseBitmap set(true, true, 0), model(true, true, 0);
      set.Size = model.Size = INT32_MAX;
      for (int32_t r : start) {
        set.SetBit(r);
        model.SetBit(r);
      }
      set.SetBits(batch.data(), batch.size());
      for (int32_t r : batch) model.SetBit(r);
      EXPECT_EQ(set.CountSet(), model.CountSet());
      std::vector<int32_t> got, expected;
      for (int32_t n = 0; set.FindNextSet(n);) got.push_back(n);
      for (int32_t n = 0; model.FindNextSet(n);) expected.push_back(n);
      EXPECT_EQ(got, expected);
    }
  TBRNSparseBitmap set(true, true, 0);
  set.Size = INT32_MAX;
  // Row 0 is third, so rows 5 and 6 must already be set when the throw comes, and row 8 must never
  // be set.
  const int32_t rows[] = {5, 6, 0, 8};
  EXPECT_THROW(set.SetBits(rows, 4), std::out_of_range);
  std::vector<int32_t> got;
  for (int32_t n = 0; set.FindNextSet(n);) got.push_back(n);
  EXPECT_EQ(got, (std::vector<int32_t>{5, 6}));
}

TEST_F(TBRNSparseBitmapTest, AnEmptiedLeafAndItsAncestorsAreFreed) {
  // The first argument is true, so nodes emptied by ClearBit are freed.
  TBRNSparseBitmap set(true, true, 0);
  // Row 70000 lies in the second 2^16 block of root child 1, and row 5 lies in its first block.
  set.SetBit(70000);
  set.SetBit(5);
  // Clearing the only row under block 2 frees that subtree and clears its mark in child 1's bits.
  set.ClearBit(70000, true);
  EXPECT_FALSE(set.Root->Children[1]->Bits.IsBitSet(2));
  EXPECT_EQ(set.Root->Children[1]->Children[2], nullptr);
  // Child 1 is empty now, so it is freed as well, and the root marks nothing.
  set.ClearBit(5, true);
  EXPECT_EQ(set.Root->Children[1], nullptr);
  EXPECT_EQ(set.Root->Bits.CountSet(), 0);
}

TEST_F(TBRNSparseBitmapTest, AnEmptiedNodeKeptForReuseHoldsNoOldRows) {
  // The first argument is false, so emptied nodes are kept in place.
  TBRNSparseBitmap set(false, true, 0);
  set.Size = 1000;
  // Rows 3 and 4 share the first leaf, Children[1][1][1]; the leaf's address is kept for the later
  // check.
  set.SetBitObject(3, new TCountedObject, true);
  set.SetBit(4);
  TBRNSparseBitmapNode* leaf = set.Root->Children[1]->Children[1]->Children[1].get();
  // Passing true frees the attached object when its row is cleared, so Live returns to 0.
  set.ClearBit(3, true);
  set.ClearBit(4, true);
  EXPECT_EQ(TCountedObject::Live, 0);
  EXPECT_EQ(set.Root->Bits.CountSet(), 0);
  // One row set into the empty set is kept apart; the second brings both
  // into the tree.
  set.SetBit(200);
  set.SetBit(201);
  // Rows 200 and 201 fall into the same first leaf, which must be the node kept earlier and not a
  // new one.
  EXPECT_EQ(set.Root->Children[1]->Children[1]->Children[1].get(), leaf);
  EXPECT_EQ(set.CountSet(), 2);
  TBRNBitmapObject* obj = nullptr;
  // Row 3 was cleared before the leaf was reused, so it must not return with it.
  EXPECT_FALSE(set.GetBitObject(3, obj));
  EXPECT_TRUE(set.GetBitObject(200, obj));
  // A row that carries no object reports a null object.
  EXPECT_EQ(obj, nullptr);
}

// Freed nodes are taken up again by the next set that needs a node of
// their level, at any place: they must come back without the rows, marked
// children or objects of their former place, and an owning node must never
// go to a view (or the other way round).
TEST_F(TBRNSparseBitmapTest, AFreedNodeTakenUpAgainHoldsNothingOfItsFormerPlace) {
  // The former rows sit in different leaves and root children, and the later rows land in some of
  // the same leaves and levels. A stale row or object would therefore show up.
  const std::vector<int32_t> formerRows = {3, 700, 70000, (1 << 24) + 9};
  const std::vector<int32_t> laterRows = {260, 70001, (1 << 16) + 1, (2 << 24) + 300};
  // kept lives on the stack, and the view only refers to it; it accounts for the 1 in each Live
  // check.
  TCountedObject kept;
  for (int round = 0; round < 3; ++round) {
    {
      TBRNSparseBitmap former(true, true, 0);
      former.Size = INT32_MAX;
      for (int32_t row : formerRows) former.SetBitObject(row, new TCountedObject, true);
      TBRNSparseBitmap view(true, false, 0);
      view.Size = INT32_MAX;
      for (int32_t row : formerRows) view.SetBitObject(row, &kept, false);
      // ClearAll on the owner frees its four objects. ClearAll on the view frees nothing, so only
      // kept remains.
      former.ClearAll();
      view.ClearAll();
      ASSERT_EQ(TCountedObject::Live, 1) << "round " << round;
    }
    for (bool owning : {true, false}) {
      TBRNSparseBitmap later(true, owning, 0);
      later.Size = INT32_MAX;
      for (int32_t row : laterRows) later.SetBit(row);
      std::vector<int32_t> found;
      for (int32_t n = 0; later.FindNextSet(n);) {
        // obj is seeded with a non-null value, so a GetBitObject that left it unchanged would fail
        // the check below.
        TBRNBitmapObject* obj = &kept;
        ASSERT_TRUE(later.GetBitObject(n, obj));
        EXPECT_EQ(obj, nullptr) << n;
        found.push_back(n);
      }
      std::vector<int32_t> expected = laterRows;
      std::sort(expected.begin(), expected.end());
      EXPECT_EQ(found, expected) << "round " << round << (owning ? " owning" : " view");
      // Rows of the former place that share a leaf with a later row stay out.
      for (int32_t row : formerRows) EXPECT_FALSE(later.IsBitSet(row)) << row;
      // This object is freed when the owning set goes out of scope; otherwise Live would read 2
      // below.
      if (owning) later.SetBitObject(261, new TCountedObject, true);
    }
    ASSERT_EQ(TCountedObject::Live, 1) << "round " << round;
  }
}

// The third argument of SetBitObject decides whether the object already on the row is freed. With
// false, the test must delete first itself.
TEST_F(TBRNSparseBitmapTest, ObjectsFollowTheirRows) {
  TBRNSparseBitmap set(true, true, 0);
  set.Size = 1000;
  auto* first = new TCountedObject;
  set.SetBitObject(7, first, true);
  auto* second = new TCountedObject;
  set.SetBitObject(7, second, false);  // the old one is only replaced
  EXPECT_EQ(TCountedObject::Live, 2);
  delete first;
  // Attaching the same object again with true must not free it, because it is still the row's
  // object.
  set.SetBitObject(7, second, true);  // attaching the same object again keeps it
  TBRNBitmapObject* obj = nullptr;
  EXPECT_TRUE(set.GetBitObject(7, obj));
  EXPECT_EQ(obj, second);
  auto* third = new TCountedObject;
  set.SetBitObject(7, third, true);  // frees the second one
  EXPECT_EQ(TCountedObject::Live, 1);
  // ClearBit with false leaves the detached object alive, and the test deletes it.
  set.ClearBit(7, false);  // detached, not freed
  EXPECT_FALSE(set.IsBitSet(7));
  EXPECT_EQ(TCountedObject::Live, 1);
  delete third;
}

TEST_F(TBRNSparseBitmapTest, SetOperationsFreeTheObjectsOfRemovedRows) {
  TBRNSparseBitmap set(true, true, 0);
  set.Size = 300;
  // Row 500 lies above Size 300 yet is accepted; the next AND drops it.
  for (int32_t r : {10, 20, 500}) set.SetBitObject(r, new TCountedObject, true);
  TBRNSparseBitmap other(true, false, 0);
  other.SetBit(20);
  other.SetBit(250);
  // AND keeps only row 20. Row 10's object is freed because the other set lacks row 10, and row
  // 500's object is freed because the row lies beyond Size. The true result means rows remain.
  EXPECT_TRUE(set.AndBitmap(other));
  EXPECT_EQ(set.CountSet(), 1);
  EXPECT_EQ(TCountedObject::Live, 1);  // 10 left with AND, 500 lies beyond Size
  // Inverting over 1..300 leaves 299 rows, all previously clear, and frees row 20's object.
  EXPECT_TRUE(set.Invert());           // every row but 20
  EXPECT_EQ(set.CountSet(), 299);
  EXPECT_EQ(TCountedObject::Live, 0);
  set.SetAll();
  EXPECT_EQ(set.CountSet(), 300);
  // The object on row 300 must be freed by ClearAll, which TearDown confirms.
  set.SetBitObject(300, new TCountedObject, true);
  set.ClearAll();
  EXPECT_EQ(set.CountSet(), 0);
  EXPECT_EQ(set.Root->Bits.CountSet(), 0);
}

TEST_F(TBRNSparseBitmapTest, EveryWayOfFillingAnEmptiedSetIsEmptiedAgainByClearAll) {
  // An emptied set is emptied again without a look at its tree unless
  // something filled the tree since: each way of filling it must say so.
  struct Case {
    const char* Name;
    void (*Fill)(TBRNSparseBitmap& set, TBRNSparseBitmap& other);
  };
  // Each way of filling the set must mark the tree as used, so that a later ClearAll walks it
  // again. Only two SetBit calls qualify, because a single row is kept apart from the tree.
  const Case cases[] = {
      {"Invert", [](TBRNSparseBitmap& set, TBRNSparseBitmap&) { set.Invert(); }},
      {"SetAll", [](TBRNSparseBitmap& set, TBRNSparseBitmap&) { set.SetAll(); }},
      {"OrBitmap", [](TBRNSparseBitmap& set, TBRNSparseBitmap& other) { set.OrBitmap(other); }},
      {"Assign", [](TBRNSparseBitmap& set, TBRNSparseBitmap& other) { set.Assign(other); }},
      {"SetBitObject", [](TBRNSparseBitmap& set,
                          TBRNSparseBitmap&) { set.SetBitObject(40, new TCountedObject, true); }},
      {"two SetBit",
       [](TBRNSparseBitmap& set, TBRNSparseBitmap&) {
         set.SetBit(40);
         set.SetBit(90);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    TBRNSparseBitmap set(true, true, 0);
    set.Size = 300;
    TBRNSparseBitmap other(true, false, 0);
    other.Size = 300;
    other.SetBit(40);
    other.SetBit(90);
    // Emptied twice: the second ClearAll finds the tree unused.
    set.SetBit(7);
    set.ClearAll();
    set.ClearAll();
    c.Fill(set, other);
    // Every fill puts 40 or 90 into the set: SetAll and Invert cover every row, and the others
    // copy or set 40 and 90.
    ASSERT_TRUE(set.IsBitSet(90) || set.IsBitSet(40));
    set.ClearAll();
    EXPECT_EQ(set.CountSet(), 0);
    EXPECT_EQ(set.Root->Bits.CountSet(), 0);
    int32_t n = 0;
    EXPECT_FALSE(set.FindNextSet(n));
    EXPECT_EQ(TCountedObject::Live, 0);
  }
}

TEST_F(TBRNSparseBitmapTest, AssignSharesReferencesButRefusesTwoOwners) {
  // An owning set with one owned object, and a view holding its own row 9.
  TBRNSparseBitmap owner(true, true, 0);
  owner.Size = 5000;
  owner.SetBitObject(4000, new TCountedObject, true);
  TBRNSparseBitmap view(true, false, 0);
  view.SetBit(9);
  // The view takes the owner's Size and rows and drops row 9; its object on 4000 is the owner's
  // own pointer, not a copy.
  view.Assign(owner);
  EXPECT_EQ(view.Size, 5000);
  EXPECT_FALSE(view.IsBitSet(9));
  TBRNBitmapObject *a = nullptr, *b = nullptr;
  EXPECT_TRUE(owner.GetBitObject(4000, a));
  EXPECT_TRUE(view.GetBitObject(4000, b));
  EXPECT_EQ(a, b);

  // A second owning set may not take objects another owner owns: the throw comes before any
  // change, so row 1 stays.
  TBRNSparseBitmap secondOwner(true, true, 0);
  secondOwner.SetBit(1);
  EXPECT_THROW(secondOwner.Assign(owner), std::logic_error);
  EXPECT_TRUE(secondOwner.IsBitSet(1));  // unchanged
}

// The references a view copied from an owner must not reach a second owner
// through the view: the objects would be freed twice. Rows alone still copy.
TEST_F(TBRNSparseBitmapTest, NoChainOfAssignsMakesASecondOwner) {
  // The owner holds an owned object on 4000 and a bare row on 12.
  TBRNSparseBitmap owner(true, true, 0);
  owner.Size = 5000;
  owner.SetBitObject(4000, new TCountedObject, true);
  owner.SetBit(12);
  TBRNSparseBitmap view(true, false, 0);
  view.Assign(owner);
  TBRNSparseBitmap viewOfView(true, false, 0);
  // The reference passes from view to view, so viewOfView also reports the owner's object.
  viewOfView.Assign(view);
  TBRNBitmapObject* obj = nullptr;
  EXPECT_TRUE(viewOfView.GetBitObject(4000, obj));
  EXPECT_NE(obj, nullptr);

  // The second owner already owns an object on row 1 and has Size 100; each refused Assign must
  // leave both untouched.
  TBRNSparseBitmap secondOwner(false, true, 0);
  secondOwner.Size = 100;
  secondOwner.SetBitObject(1, new TCountedObject, true);
  for (const TBRNSparseBitmap* source : {&view, &viewOfView}) {
    EXPECT_THROW(secondOwner.Assign(*source), std::logic_error);
    EXPECT_EQ(secondOwner.Size, 100);  // unchanged, its own object kept
    EXPECT_TRUE(secondOwner.GetBitObject(1, obj));
    EXPECT_NE(obj, nullptr);
    EXPECT_FALSE(secondOwner.IsBitSet(4000));
  }
  // Not even the owner takes references back from its own view.
  EXPECT_THROW(owner.Assign(view), std::logic_error);

  // Views drop their references without freeing anything.
  view.ClearAll();
  // Clearing rows in views with true frees nothing, so Live stays at 2: the owner's object and the
  // second owner's.
  viewOfView.ClearBit(4000, true);
  EXPECT_EQ(TCountedObject::Live, 2);
  EXPECT_TRUE(owner.GetBitObject(4000, obj));
  EXPECT_NE(obj, nullptr);

  // Once the view holds rows only, an owner may copy them.
  secondOwner.Assign(viewOfView);
  EXPECT_EQ(secondOwner.CountSet(), 1);
  EXPECT_TRUE(secondOwner.IsBitSet(12));
  EXPECT_EQ(TCountedObject::Live, 1);  // the second owner freed its own object
}

TEST_F(TBRNSparseBitmapTest, RowsAtTheTopOfTheInt32Range) {
  // Every row from INT32_MAX-3 to INT32_MAX is set; the loop uses int64_t so that it can end past
  // INT32_MAX.
  TBRNSparseBitmap set(true, true, 0);
  set.Size = INT32_MAX;
  for (int64_t r = INT32_MAX - 3; r <= INT32_MAX; ++r) set.SetBit(int32_t(r));
  EXPECT_EQ(set.CountSet(), 4);
  int32_t n = INT32_MAX - 1;
  // No row follows INT32_MAX, so the search fails.
  EXPECT_FALSE(set.FindNextSet(n = INT32_MAX));
  EXPECT_TRUE(set.FindNextSet(n = INT32_MAX - 1));
  EXPECT_EQ(n, INT32_MAX);
  EXPECT_TRUE(set.FindPriorSet(n = INT32_MAX));
  EXPECT_EQ(n, INT32_MAX - 1);
  // Everything after INT32_MAX - 4 is set: there is no clear int32 row left.
  EXPECT_FALSE(set.FindNextClear(n = INT32_MAX - 4));
  EXPECT_TRUE(set.FindNextClear(n = INT32_MAX - 5));
  EXPECT_EQ(n, INT32_MAX - 4);
  // CountNextRun from INT32_MAX-4 counts the four rows after it. CountPriorRun from INT32_MAX
  // counts the three below it.
  EXPECT_EQ(set.CountNextRun(INT32_MAX - 4, INT32_MAX), 4);
  EXPECT_EQ(set.CountPriorRun(INT32_MAX, INT32_MAX), 3);
  // Lowering Size alone keeps row INT32_MAX; ANDing the set with itself cuts it, leaving 3 rows.
  set.Size = INT32_MAX - 1;
  EXPECT_TRUE(set.AndBitmap(set));
  EXPECT_FALSE(set.IsBitSet(INT32_MAX));
  EXPECT_EQ(set.CountSet(), 3);
}

TEST_F(TBRNSparseBitmapTest, RowsOutsideTheRangeAreNeverMembers) {
  TBRNSparseBitmap set(true, true, 0);
  set.Size = 10;
  // Unlike TBRNBitmap, rows of 0 or below make IsBitSet answer false and ClearBit do nothing, and
  // only SetBit throws.
  for (int32_t n : {0, -1, INT32_MIN}) {
    EXPECT_THROW(set.SetBit(n), std::out_of_range) << n;
    EXPECT_FALSE(set.IsBitSet(n));
    set.ClearBit(n, true);
  }
  // With 3 as the third argument the tree is a single leaf, so row 257 is refused even before Size
  // is set.
  TBRNSparseBitmap leafOnly(true, true, 3);  // a single leaf: rows 1..256
  EXPECT_THROW(leafOnly.SetBit(257), std::out_of_range);
  leafOnly.Size = 1000;
  // SetAll with Size 1000 still sets only the leaf's 256 rows.
  leafOnly.SetAll();
  EXPECT_EQ(leafOnly.CountSet(), 256);
  // Sets of different depths cannot be combined, and 4 is refused as a third argument.
  EXPECT_THROW(set.AndBitmap(leafOnly), std::invalid_argument);
  EXPECT_THROW(TBRNSparseBitmap(true, true, 4), std::invalid_argument);
}

// ---------------------------------------------------------------------------
// Randomised agreement of the sparse bitmap with a std::set model.

class TRowModel {
 public:
  // Rows mirror the set's members, and objects mirror the owned object on each row that has one.
  std::set<int32_t> rows;
  std::map<int32_t, TBRNBitmapObject*> objects;

  // Removing a row drops its object entry too, just as clearing the row frees its object.
  void Remove(int32_t r) {
    rows.erase(r);
    objects.erase(r);
  }
  // Rows above size are removed from the model, as the set's AND, OR, SetAll and Invert cut rows
  // beyond Size. The int64_t parameter lets size be INT32_MAX without overflow.
  void CutAbove(int64_t size) {
    while (!rows.empty() && *rows.rbegin() > size) Remove(*rows.rbegin());
  }
};

struct TModelCase {
  const char* name;
  bool freeEmptyNodes;
  bool huge;  // rows near 2^31-1 with Size up there (no INVERT/SET ALL there)
  // Both sets emptied often, so that they hold no row, one row (kept apart
  // from the tree) or a few, and every operation meets each of these.
  bool fewRows = false;
};

class TSparseModelTest : public ::testing::TestWithParam<TModelCase> {
 protected:
  void SetUp() override { TCountedObject::Live = 0; }
};

TEST_P(TSparseModelTest, AgreesWithASetModel) {
  const TModelCase& param = GetParam();
  std::mt19937 random(param.huge ? 2024 : 7);
  // The set under test owns its objects. other is a view that never receives objects, so AND, OR
  // and Assign from it bring rows only.
  TBRNSparseBitmap set(param.freeEmptyNodes, true, 0);
  TBRNSparseBitmap other(true, false, 0);
  TRowModel model;
  std::set<int32_t> otherModel;

  const int64_t top = INT32_MAX;
  // Rows are drawn near leaf, 2^16 and 2^24 edges, or near the top of the int32 range in the huge
  // cases.
  const std::vector<int64_t> hotSpots =
      param.huge ? std::vector<int64_t>{1, 1 << 16, 1 << 24, top - 70000, top - 300, top}
                 : std::vector<int64_t>{1, 256, 4000, 1 << 16};
  // Sizes include 0 and 1, the edges 256/257 and 2^16, and several values close to INT32_MAX.
  const std::vector<int32_t> sizes =
      param.huge ? std::vector<int32_t>{INT32_MAX,       INT32_MAX,     INT32_MAX - 1,
                                        INT32_MAX - 200, (1 << 24) + 5, 70000}
                 : std::vector<int32_t>{0, 1, 256, 257, 3000, 4100, (1 << 16) + 40};
  auto randomRow = [&]() -> int32_t {
    // Each row lies within 300 of a hot spot, clamped to 1..INT32_MAX; rows 1 and INT32_MAX
    // therefore come up often.
    int64_t r = hotSpots[random() % hotSpots.size()] + int64_t(random() % 601) - 300;
    return int32_t(std::clamp<int64_t>(r, 1, top));
  };
  auto randomN = [&]() -> int32_t {
    switch (random() % 8) {
      case 0:
        return 0;
      case 1:
        // This gives -1, 0 or 1, or INT32_MAX-2 to INT32_MAX.
        return int32_t(random() % 3) - 1 + (random() % 2 ? 0 : INT32_MAX - 1);
      case 2:
        // This gives Size-1 to Size+1, capped at INT32_MAX.
        return int32_t(std::min<int64_t>(int64_t(set.Size) + int64_t(random() % 3) - 1, top));
      default:
        return randomRow();
    }
  };
  // INT32_MAX as a limit lets runs end only on a gap or at Size.
  const int32_t limits[] = {1, 3, 100, 257, 600, INT32_MAX};
  set.Size = sizes[0];

  for (int step = 0; step < 30000; ++step) {
    int32_t r = randomRow();
    // The Size at the start of the step bounds every model cut, even after case 0 changes Size.
    int64_t size = set.Size;
    switch (random() % 40) {
      case 0:
        // Changing Size drops no rows, in the set or in the model; later operations cut rows above
        // Size.
        set.Size = sizes[random() % sizes.size()];
        break;
      case 1:
      case 2:
      case 3:
      case 4:
        // Rows above Size are accepted, so the model inserts them unconditionally.
        set.SetBit(r);
        model.rows.insert(r);
        break;
      case 5:
      case 6: {
        auto* obj = new TCountedObject;
        // Passing true frees any object already on the row. Overwriting the map entry matches
        // this, because Live must equal the map's size.
        set.SetBitObject(r, obj, true);
        model.rows.insert(r);
        model.objects[r] = obj;
        break;
      }
      case 7:
      case 8:
      case 9:
        // ClearBit with true frees the row's object, matching Remove in the model.
        set.ClearBit(r, true);
        model.Remove(r);
        break;
      case 10:
      case 11:
        // fewRows empties other often, so AND, OR and Assign also meet an empty other.
        if (param.fewRows && random() % 4 == 0) {
          other.ClearAll();
          otherModel.clear();
        } else if (random() % 2) {
          other.SetBit(r);
          otherModel.insert(r);
        } else {
          other.ClearBit(r, true);
          otherModel.erase(r);
        }
        break;
      case 12: {
        // One AND in eight is with the set itself, which only cuts rows above Size.
        bool self = random() % 8 == 0;
        bool remain = set.AndBitmap(self ? set : other);
        model.CutAbove(size);
        if (!self) {
          for (auto it = model.rows.begin(); it != model.rows.end();) {
            int32_t row = *it++;
            if (!otherModel.count(row)) model.Remove(row);
          }
        }
        // AND, like OR and Invert, returns whether any row remains after the cut.
        ASSERT_EQ(remain, !model.rows.empty()) << step;
        break;
      }
      case 13: {
        bool remain = set.OrBitmap(other);
        model.CutAbove(size);
        for (int32_t row : otherModel)
          if (row <= size) model.rows.insert(row);
        ASSERT_EQ(remain, !model.rows.empty()) << step;
        break;
      }
      case 14:
        // In the huge cases Size nears 2^31, so the model loops over 1..size here would be far too
        // long.
        if (param.huge || random() % 6 != 0) break;
        if (random() % 3 == 0) {
          set.SetAll();
          model.CutAbove(size);
          for (int32_t row = 1; row <= size; ++row) model.rows.insert(row);
        } else {
          bool remain = set.Invert();
          model.CutAbove(size);
          std::set<int32_t> inverted;
          for (int32_t row = 1; row <= size; ++row)
            if (!model.rows.count(row)) inverted.insert(inverted.end(), row);
          // Each row left after Invert was clear before, so no object survives. The set must have
          // freed every object of the rows it removed.
          model.objects.clear();  // every row that stays in was clear before
          model.rows.swap(inverted);
          ASSERT_EQ(remain, !model.rows.empty()) << step;
        }
        break;
      case 15:
        if (random() % (param.fewRows ? 2 : 20) != 0) break;
        if (random() % 2) {
          set.ClearAll();
          model = TRowModel();
        } else {
          // Matching other's Size to the set's Size keeps Size unchanged across Assign. Every
          // object is dropped, because other carries none.
          other.Size = set.Size;
          set.Assign(other);
          model = TRowModel();
          model.rows = otherModel;
        }
        break;
      case 16:
      case 17: {  // membership and objects
        // The sentinel is never dereferenced. It shows that GetBitObject writes null for a
        // non-member or for a member without an object.
        TBRNBitmapObject* obj = reinterpret_cast<TBRNBitmapObject*>(1);
        bool member = model.rows.count(r) > 0;
        ASSERT_EQ(set.IsBitSet(r), member) << step;
        ASSERT_EQ(set.GetBitObject(r, obj), member) << step;
        auto it = model.objects.find(r);
        ASSERT_EQ(obj, it == model.objects.end() ? nullptr : it->second) << step;
        break;
      }
      case 18:
      case 19: {
        int32_t n = randomN(), found = n;
        TBRNBitmapObject* obj = nullptr;
        // FindNextSetObject succeeds only for n below Size and a row above n no higher than Size.
        // On success it also returns that row's object.
        auto it = model.rows.upper_bound(n);
        bool any = n < size && it != model.rows.end() && *it <= size;
        ASSERT_EQ(set.FindNextSetObject(found, obj), any) << step << " n=" << n;
        ASSERT_EQ(found, any ? *it : n) << step;
        if (any) {
          auto o = model.objects.find(*it);
          ASSERT_EQ(obj, o == model.objects.end() ? nullptr : o->second) << step;
        }
        break;
      }
      case 20:
      case 21: {
        int32_t n = randomN(), found = n;
        // Rows at or above min(n, Size+1) are ignored. For example, n = Size+5 looks up the last
        // row no higher than Size, and n of 0 or below never finds one.
        auto it = model.rows.lower_bound(int32_t(std::min<int64_t>(n, size + 1)));
        bool any = n > 0 && it != model.rows.begin();
        int32_t expected = any ? *std::prev(it) : n;
        ASSERT_EQ(set.FindPriorSet(found), any) << step << " n=" << n;
        ASSERT_EQ(found, expected) << step;
        break;
      }
      case 22:
      case 23: {
        int32_t n = randomN(), found = n;
        // The expected answer is the first row after max(n, 0) that the model lacks. Rows above
        // Size count, so with set rows beyond Size the answer may pass Size. It is accepted only
        // for n below Size and within int32.
        int64_t expected = int64_t(std::max(n, 0)) + 1;
        for (auto it = model.rows.lower_bound(int32_t(std::min<int64_t>(expected, top)));
             it != model.rows.end() && *it == expected; ++it)
          ++expected;
        bool any = n < size && expected <= top;
        ASSERT_EQ(set.FindNextClear(found), any) << step << " n=" << n;
        ASSERT_EQ(found, any ? expected : n) << step;
        break;
      }
      case 24:
      case 25: {
        int32_t n = randomN(), limit = limits[random() % 6];
        int64_t count = 0;
        // The run starts at n+1 and is capped by limit and by the rows left up to Size. The set
        // answers at least 1 even when the row after n is clear.
        if (int64_t(n) + 1 >= 1 && n < size) {
          int64_t cap = std::min<int64_t>(limit, size - n);
          while (count < cap && model.rows.count(int32_t(n + 1 + count))) ++count;
        }
        ASSERT_EQ(set.CountNextRun(n, limit), std::max<int64_t>(count, 1)) << step << " n=" << n;
        break;
      }
      case 26:
      case 27: {
        int32_t n = randomN(), limit = limits[random() % 6];
        // The backward run starts at n-1, only for a row within 1..Size, and is capped by limit
        // and by that row number. It too answers at least 1.
        int64_t count = 0, row = int64_t(n) - 1;
        if (row >= 1 && row <= size) {
          int64_t cap = std::min<int64_t>(limit, row);
          while (count < cap && model.rows.count(int32_t(row - count))) ++count;
        }
        ASSERT_EQ(set.CountPriorRun(n, limit), std::max<int64_t>(count, 1)) << step << " n=" << n;
        break;
      }
      case 28: {  // walk both ways
        if (random() % 4 != 0) break;
        std::vector<int32_t> forward, backward, expected;
        for (int32_t row : model.rows)
          if (row <= size) expected.push_back(row);
        for (int32_t n = 0; set.FindNextSet(n);) forward.push_back(n);
        ASSERT_EQ(forward, expected) << step;
        // A backward walk starts after Size; row 2^31-1 cannot be passed as "after" and is
        // looked up on its own.
        if (size == top && set.IsBitSet(INT32_MAX)) backward.push_back(INT32_MAX);
        for (int32_t n = int32_t(std::min<int64_t>(size + 1, top)); set.FindPriorSet(n);)
          backward.insert(backward.begin(), n);
        ASSERT_EQ(backward, expected) << step;
        break;
      }
      default:
        break;
    }
    // After every step, the count, emptiness and live objects must all match the model; the last
    // check catches leaked or early-freed objects.
    ASSERT_EQ(set.CountSet(), int32_t(model.rows.size())) << step;
    ASSERT_EQ(set.Empty(), model.rows.empty()) << step;
    ASSERT_EQ(TCountedObject::Live, int(model.objects.size())) << step;
  }
}

// Seven cases cover freed and kept nodes, normal and huge rows, and frequent emptying. Each case
// is named by its name field.
INSTANTIATE_TEST_SUITE_P(Trees, TSparseModelTest,
                         ::testing::Values(TModelCase{"FreeNodes", true, false},
                                           TModelCase{"KeepNodes", false, false},
                                           TModelCase{"FreeNodesHugeRows", true, true},
                                           TModelCase{"KeepNodesHugeRows", false, true},
                                           TModelCase{"FewRows", true, false, true},
                                           TModelCase{"FewRowsKeepNodes", false, false, true},
                                           TModelCase{"FewHugeRows", true, true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace brn

namespace brn {
namespace {

// A forward walk's read-ahead counted once per run answers what a recount
// per row would, except that near the end of a run cut by the limit it may
// answer less (never less than 1, never more than the recount).
TEST(ForwardRunCounter, WalkMatchesARecountPerRow) {
  // Runs are given as first row and length. A run longer than the limit makes the case capped,
  // where only the bounds 1..recount are checked.
  struct Case {
    const char* name;
    std::vector<std::pair<int32_t, int32_t>> runs;  // first row, length
    int32_t limit;
  };
  const Case cases[] = {
      {"runs shorter than the limit", {{1, 5}, {9, 1}, {11, 300}, {700, 2}}, 1000},
      {"a run across leaves, cut by the limit", {{200, 1000}, {1300, 3}}, 64},
      {"single rows", {{3, 1}, {5, 1}, {7, 1}, {256, 1}, {257, 1}}, 16},
      {"limit 1", {{10, 50}}, 1},
      {"a run up to the set's end", {{4000, 96}}, 500},
  };
  for (const Case& c : cases) {
    // A view set with Size 4095; the run at 4000 of length 96 ends exactly at Size.
    TBRNSparseBitmap set(true, false, 0);
    set.Size = 4095;
    bool capped = false;
    for (auto [first, length] : c.runs) {
      for (int32_t n = first; n < first + length; ++n) set.SetBit(n);
      capped = capped || length > c.limit;
    }
    TBRNForwardRunCounter counter;
    // The walk visits each set row in order and asks both the counter and a fresh CountNextRun for
    // the run after it.
    for (int32_t n = 0; set.FindNextSet(n);) {
      const int32_t recount = set.CountNextRun(n, c.limit);
      const int32_t count = counter.Count(set, n, c.limit);
      if (capped) {
        EXPECT_GE(count, 1) << c.name << " n=" << n;
        EXPECT_LE(count, recount) << c.name << " n=" << n;
      } else {
        EXPECT_EQ(count, recount) << c.name << " n=" << n;
      }
    }
  }
}

// A walk that steps back, or goes on over a set that changed after Forget,
// counts again instead of answering the old run.
TEST(ForwardRunCounter, CountsAgainAfterAStepBackOrForget) {
  // Two runs: rows 100..199 and 300..399.
  TBRNSparseBitmap set(true, false, 0);
  set.Size = 1000;
  for (int32_t n = 100; n < 200; ++n) set.SetBit(n);
  for (int32_t n = 300; n < 400; ++n) set.SetBit(n);
  TBRNForwardRunCounter counter;
  // Counting from 350 gives rows 351..399, which is 49.
  EXPECT_EQ(counter.Count(set, 350, 1000), 49);
  // Stepping back to 150 gives rows 151..199, again 49; the counter must not answer from the later
  // run.
  EXPECT_EQ(counter.Count(set, 150, 1000), 49);  // a run before the counted one
  // Rows 161..199 give 39.
  EXPECT_EQ(counter.Count(set, 160, 1000), 39);
  // Clearing rows 170..199 shortens the run the counter last counted; Forget makes it count again.
  for (int32_t n = 170; n < 200; ++n) set.ClearBit(n, false);
  counter.Forget();
  // Rows 162..169 remain, which is 8.
  EXPECT_EQ(counter.Count(set, 161, 1000), 8);
}

}  // namespace
}  // namespace brn
