#pragma once

#include <algorithm>
#include <bit>
#include <cstdint>

namespace brn::bitwords {

// Searches of a set of 1-based bit numbers 1..size kept in an array of
// 32-bit words (bit b is bit (b - 1) mod 32 of word (b - 1) div 32), shared
// by the dense bitmap and a sparse bitmap's node. Preconditions: words
// holds wordCount = ceil(size / 32) words; bits beyond size are clear.

// The first set bit after N (N = 0 searches from the start).
inline bool FindNextSet(const uint32_t* words, int32_t wordCount, int32_t size, int32_t& N) {
  const int32_t from = N < 0 ? 0 : N;  // 0-based index of the first candidate
  if (from >= size) return false;
  int32_t w = from >> 5;
  uint32_t word = words[w] & (~0u << (from & 31));
  while (word == 0) {
    if (++w >= wordCount) return false;
    word = words[w];
  }
  N = w * 32 + std::countr_zero(word) + 1;
  return true;
}

// The first clear bit after N that is at most size.
inline bool FindNextClear(const uint32_t* words, int32_t wordCount, int32_t size, int32_t& N) {
  const int32_t from = N < 0 ? 0 : N;
  if (from >= size) return false;
  int32_t w = from >> 5;
  uint32_t word = ~words[w] & (~0u << (from & 31));
  while (word == 0) {
    if (++w >= wordCount) return false;
    word = ~words[w];
  }
  const int64_t index = int64_t{w} * 32 + std::countr_zero(word);
  if (index >= size) return false;  // only the clear tail beyond size was left
  N = static_cast<int32_t>(index + 1);
  return true;
}

// The last set bit before N (N up to size + 1); false when N <= 1 or none.
inline bool FindPriorSet(const uint32_t* words, int32_t size, int32_t& N) {
  const int64_t end = std::min<int64_t>(int64_t{N} - 1, size);  // candidates are 0..end-1
  if (end <= 0) return false;
  const int32_t last = static_cast<int32_t>(end - 1);
  int32_t w = last >> 5;
  uint32_t word = words[w] & ((2u << (last & 31)) - 1u);
  while (word == 0) {
    if (w == 0) return false;
    word = words[--w];
  }
  N = w * 32 + (31 - std::countl_zero(word)) + 1;
  return true;
}

// Walks the run of set bits after N: N becomes the last bit counted and
// Count grows by the run's length, never beyond Limit. true when at least
// one bit was counted.
inline bool CountSetRun(const uint32_t* words, int32_t wordCount, int32_t& N, int32_t& Count,
                        int32_t Limit) {
  int64_t pos = N < 0 ? 0 : N;  // 0-based index of the next bit
  const int64_t end = int64_t{wordCount} * 32;
  bool counted = false;
  while (Count < Limit && pos < end) {
    const int32_t shift = static_cast<int32_t>(pos & 31);
    const int32_t ones = std::countr_one(words[pos >> 5] >> shift);
    if (ones == 0) break;
    const int32_t take = std::min(ones, Limit - Count);
    Count += take;
    pos += take;
    N = static_cast<int32_t>(pos);
    counted = true;
    if (ones < 32 - shift) break;  // a clear bit ends the run in this word
  }
  return counted;
}

}  // namespace brn::bitwords
