#pragma once

#include <cstddef>
#include <new>
#include <vector>

#include "foundation/core/poisoning.h"
#include "foundation/core/thread_instance.h"

namespace brn {

// Freed blocks of Size bytes, kept by each thread (at most Kept of them) for
// its next allocations of that size: objects made and freed at every
// statement then cost no trip through the allocator. A block lying in a
// list is poisoned for the address sanitizer, so that a use after its free
// is still reported. Allocate and Free act on the calling thread's list
// only; a block may be freed by another thread than the one that took it.
template <size_t Size, size_t Kept>
class TBRNFreedBlocks {
 public:
  TBRNFreedBlocks() { blocks_.reserve(Kept); }
  ~TBRNFreedBlocks() {
    for (void* block : blocks_) {
      ASAN_UNPOISON_MEMORY_REGION(block, Size);
      ::operator delete(block);
    }
  }
  TBRNFreedBlocks(const TBRNFreedBlocks&) = delete;
  TBRNFreedBlocks& operator=(const TBRNFreedBlocks&) = delete;

  static void* Allocate() {
    TBRNFreedBlocks* list = mine();
    if (list == nullptr || list->blocks_.empty()) return ::operator new(Size);
    void* block = list->blocks_.back();
    list->blocks_.pop_back();
    ASAN_UNPOISON_MEMORY_REGION(block, Size);
    return block;
  }

  static void Free(void* block) noexcept {
    TBRNFreedBlocks* list = mine();
    // The room was reserved: keeping a block never allocates.
    if (list == nullptr || list->blocks_.size() >= list->blocks_.capacity()) {
      ::operator delete(block);
      return;
    }
    list->blocks_.push_back(block);
    ASAN_POISON_MEMORY_REGION(block, Size);
  }

  // A class's operator new and delete: blocks of exactly Size bytes (the
  // class itself) go through the lists, any other size (a class derived
  // from it) through the allocator.
  static void* AllocateBytes(size_t size) {
    return size == Size ? Allocate() : ::operator new(size);
  }
  static void FreeBytes(void* block, size_t size) noexcept {
    if (size == Size)
      Free(block);
    else
      ::operator delete(block);
  }

 private:
  // The calling thread's list; nullptr while it is being destroyed.
  static TBRNFreedBlocks* mine() { return TBRNThreadInstance<TBRNFreedBlocks>::Get(); }

  std::vector<void*> blocks_;
};

}  // namespace brn
