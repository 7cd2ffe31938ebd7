/*
 * Implements the out-of-line parts of TBRNBitmap: sizing, word storage, moves, counting and
 * whole-bitmap operations. Resizing runs SetSize, then SetWordCount, then SetWordCapacity, and
 * SetSize finally clears the bits past Size. OrBitmap, Invert and SetAll can set bits past Size,
 * so each ends with ClearTail to keep the last word's unused bits zero. A capacity of up to eight
 * words uses the inline array; a larger one uses a heap array that is freed when it is replaced.
 */
#include "foundation/core/bitmap.h"

#include <algorithm>
#include <bit>
#include <string>

#include "foundation/core/bit_words.h"
#include "foundation/core/numeric_helpers.h"

namespace brn {

namespace {

// The low `bits` bits of a word (bits in 1..31).
inline uint32_t LowMask(int32_t bits) {
  // Shifting by 32 would be undefined, which is why callers never pass 0 or 32. For example,
  // LowMask(5) is 0x1F.
  return (1u << bits) - 1u;
}

}  // namespace

void TBRNBitmap::ThrowOutOfRange(int32_t N) const {
  throw std::out_of_range("TBRNBitmap: bit " + std::to_string(N) + " outside 1.." +
                          std::to_string(Size));
}

void TBRNBitmap::ClearTail() {
  // TailBits 0 means the last word is full, so no mask is applied.
  if (TailBits != 0) Words[WordCount - 1] &= LowMask(TailBits);
}

void TBRNBitmap::SetSize(int32_t Bits) {
  if (Bits == Size) return;
  if (Bits < 0) throw std::invalid_argument("TBRNBitmap.SetSize: negative size");
  // The sum is computed in 64 bits so that Bits near INT32_MAX does not overflow. For example,
  // Bits 33 gives 2 words, and TailBits is 1.
  int32_t words = static_cast<int32_t>((int64_t{Bits} + 31) / 32);
  SetWordCount(words);
  Size = Bits;
  TailBits = Bits % 32;
  RoundedSize = int64_t{words} * 32;
  // After a shrink, the last kept word may still hold bits above the new Size. For example, going
  // from 40 to 35 bits keeps only bits 0..2 of word 1.
  ClearTail();
}

void TBRNBitmap::SetWordCount(int32_t Count) {
  if (Count < 0) throw std::invalid_argument("TBRNBitmap.SetWordCount: negative count");
  // Read before SetWordCapacity, which may clamp WordCount when shrinking.
  int32_t old = WordCount;
  SetWordCapacity(Count);
  // Words dropped earlier may still hold bits while the capacity stayed.
  if (Count > old) std::fill(Words + old, Words + Count, 0u);
  WordCount = Count;
}

void TBRNBitmap::SetWordCapacity(int32_t Count) {
  // Count 9 gives capacity 16, and Count 0 gives 0.
  int32_t capacity = RoundUpToMultiple(Count, 8);
  if (capacity == WordCapacity) return;
  int32_t kept = MinInteger(capacity, WordCapacity);
  uint32_t* words = capacity <= InlineWordCount ? InlineWords : new uint32_t[capacity];
  // When both the old and new storage are the inline array, the words are already in place.
  if (words != Words) std::copy_n(Words, kept, words);
  // Words beyond those kept start at zero.
  std::fill(words + kept, words + capacity, 0u);
  // The old heap array is freed only after its words were copied out.
  if (Words != InlineWords) delete[] Words;
  Words = words;
  WordCapacity = capacity;
  if (WordCount > capacity) WordCount = capacity;
}

void TBRNBitmap::TakeFrom(TBRNBitmap& Other) noexcept {
  // A pointer to Other's inline array would dangle once Other is reset, so those words are copied
  // instead.
  if (Other.Words == Other.InlineWords) {
    std::copy_n(Other.InlineWords, InlineWordCount, InlineWords);
    Words = InlineWords;
  } else {
    Words = Other.Words;
  }
  WordCount = Other.WordCount;
  WordCapacity = Other.WordCapacity;
  Size = Other.Size;
  RoundedSize = Other.RoundedSize;
  TailBits = Other.TailBits;
  // Other is left empty on its inline array, so its destructor frees nothing and the heap array
  // now belongs to this bitmap.
  Other.Words = Other.InlineWords;
  Other.WordCount = Other.WordCapacity = Other.Size = Other.TailBits = 0;
  Other.RoundedSize = 0;
}

int32_t TBRNBitmap::CountSet() const {
  int32_t count = 0;
  const uint32_t* words = Words;
  int32_t wordCount = WordCount;
  for (int32_t i = 0; i < wordCount; ++i) count += std::popcount(words[i]);
  return count;
}

bool TBRNBitmap::FindPriorSet(int32_t& N) const {
  return bitwords::FindPriorSet(Words, Size, N);
}

bool TBRNBitmap::CountSetRun(int32_t& N, int32_t& Count, int32_t Limit) const {
  return bitwords::CountSetRun(Words, WordCount, N, Count, Limit);
}

void TBRNBitmap::AndBitmap(const TBRNBitmap& Other) {
  int32_t wordCount = WordCount;
  int32_t common = MinInteger(wordCount, Other.WordCount);
  uint32_t* words = Words;
  const uint32_t* other = Other.Words;
  for (int32_t i = 0; i < common; ++i) words[i] &= other[i];
  // Words beyond Other's count count as clear. AND never sets a bit, so no tail clearing is
  // needed.
  std::fill(words + common, words + wordCount, 0u);
}

void TBRNBitmap::OrBitmap(const TBRNBitmap& Other) {
  int32_t common = MinInteger(WordCount, Other.WordCount);
  uint32_t* words = Words;
  const uint32_t* other = Other.Words;
  for (int32_t i = 0; i < common; ++i) words[i] |= other[i];
  // A larger Other may carry bits in the last common word beyond this bitmap's Size.
  ClearTail();
}

void TBRNBitmap::Invert() {
  uint32_t* words = Words;
  int32_t wordCount = WordCount;
  for (int32_t i = 0; i < wordCount; ++i) words[i] = ~words[i];
  ClearTail();
}

void TBRNBitmap::ClearAll() {
  std::fill(Words, Words + WordCount, 0u);
}

void TBRNBitmap::SetAll() {
  std::fill(Words, Words + WordCount, ~0u);
  ClearTail();
}

void TBRNBitmap::Assign(const TBRNBitmap& Other) {
  if (&Other == this) return;
  SetSize(Other.Size);
  // After SetSize both have the same WordCount, and Other's tail bits are already clear.
  std::copy_n(Other.Words, WordCount, Words);
}

}  // namespace brn
