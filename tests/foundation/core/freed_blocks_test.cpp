#include <gtest/gtest.h>

#include <cstddef>
#include <thread>
#include <vector>

#include "foundation/core/freed_blocks.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define BRN_TEST_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define BRN_TEST_ASAN 1
#endif

namespace brn {
namespace {

// Each test has lists of its own (a size no other test uses), so that no
// block kept by an earlier test is handed out here.

// A thread keeps at most Kept blocks and hands them out last freed first;
// the one freed past the bound goes back to the allocator.
TEST(FreedBlocks, KeepsUpToItsBoundAndHandsTheKeptOnesOut) {
  using TBlocks = TBRNFreedBlocks<2000, 3>;
  std::vector<void*> freed;
  for (int i = 0; i < 4; ++i) freed.push_back(TBlocks::Allocate());
  for (void* block : freed) TBlocks::Free(block);
  EXPECT_EQ(TBlocks::Allocate(), freed[2]);
  EXPECT_EQ(TBlocks::Allocate(), freed[1]);
  EXPECT_EQ(TBlocks::Allocate(), freed[0]);
  for (int i = 0; i < 3; ++i) TBlocks::Free(freed[size_t(i)]);
}

// A class derived from the one the lists serve is larger: its block never
// enters the lists, or the next object of the base class would be given
// it (and one of the derived class a block too small).
TEST(FreedBlocks, KeepsOnlyBlocksOfItsOwnSize) {
  using TBlocks = TBRNFreedBlocks<2008, 2>;
  struct TCase {
    size_t Size;
    bool Kept;
  };
  const TCase cases[] = {{2008, true}, {2016, false}, {4096, false}};
  for (const TCase& c : cases) {
    // A block of the lists' size lies in them first: the block freed after
    // it comes out before it only when it was kept.
    void* kept = TBlocks::Allocate();
    void* block = TBlocks::AllocateBytes(c.Size);
    TBlocks::Free(kept);
    TBlocks::FreeBytes(block, c.Size);
    void* next = TBlocks::AllocateBytes(2008);
    EXPECT_EQ(next, c.Kept ? block : kept) << c.Size;
    TBlocks::FreeBytes(next, 2008);
    // Emptied for the next case, whose frees must find room in the lists.
    for (int i = c.Kept ? 2 : 1; i > 0; --i) ::operator delete(TBlocks::Allocate());
  }
}

// Blocks freed on one thread are that thread's: another thread's
// allocations never take them.
TEST(FreedBlocks, ListsBelongToTheirThread) {
  using TBlocks = TBRNFreedBlocks<2024, 2>;
  void* block = TBlocks::Allocate();
  TBlocks::Free(block);
  void* other = nullptr;
  std::thread([&other] {
    other = TBlocks::Allocate();
    TBlocks::Free(other);
  }).join();
  EXPECT_NE(other, block);
  EXPECT_EQ(TBlocks::Allocate(), block);
  TBlocks::Free(block);
}

#ifdef BRN_TEST_ASAN
// A kept block is poisoned: a use of an object after its free is still
// reported although its memory was not given back.
TEST(FreedBlocks, AKeptBlockIsPoisonedUntilHandedOutAgain) {
  using TBlocks = TBRNFreedBlocks<2032, 2>;
  void* block = TBlocks::Allocate();
  EXPECT_EQ(__asan_region_is_poisoned(block, 2032), nullptr);
  TBlocks::Free(block);
  EXPECT_EQ(__asan_region_is_poisoned(block, 2032), block);
  EXPECT_EQ(__asan_address_is_poisoned(static_cast<char*>(block) + 2031), 1);
  ASSERT_EQ(TBlocks::Allocate(), block);
  EXPECT_EQ(__asan_region_is_poisoned(block, 2032), nullptr);
  TBlocks::Free(block);
}
#endif

}  // namespace
}  // namespace brn
