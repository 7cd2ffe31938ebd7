#pragma once

#include <atomic>
#include <cstdint>
#include <thread>

#include "platform/threads.h"

namespace brn {

// A re-entrant lock: the thread that holds it may enter again and must leave
// as often as it entered. lock/unlock let std::lock_guard hold it for a scope.
// Any thread may enter; only the holder leaves.
class TBRNCriticalSection {
 public:
  TBRNCriticalSection() = default;
  TBRNCriticalSection(const TBRNCriticalSection&) = delete;
  TBRNCriticalSection& operator=(const TBRNCriticalSection&) = delete;

  void Enter() { Section.Enter(); }
  void Leave() { Section.Leave(); }
  // Enters for a stay of a few instructions: a thread that finds the section
  // taken by another spins for a short while, then yields its processor a
  // bounded number of times, before it sleeps, since such a holder leaves
  // sooner than a sleep and its wake-up would take.
  void EnterBriefly() {
    for (int tries = 0; tries < kBriefTries; ++tries) {
      if (Section.TryEnter()) return;
      PlatformSpinPause();
    }
    // A holder still inside after the spin was most likely stopped by the
    // scheduler in its few instructions: giving up the processor lets it
    // go on, where a sleep would cost a wake-up on each side.
    for (int yields = 0; yields < kBriefYields; ++yields) {
      std::this_thread::yield();
      if (Section.TryEnter()) return;
    }
    Section.Enter();
  }

  void lock() { Enter(); }
  void unlock() { Leave(); }

 private:
  // Pauses worth from under a microsecond to a few, by processor: several
  // times the stay of a holder that the scheduler does not stop.
  static constexpr int kBriefTries = 100;
  static constexpr int kBriefYields = 64;

  TPlatformCriticalSection Section;
};

// Holds a section for a scope entered with EnterBriefly.
class TBRNBriefSectionGuard {
 public:
  explicit TBRNBriefSectionGuard(TBRNCriticalSection& section) : section_(section) {
    section_.EnterBriefly();
  }
  ~TBRNBriefSectionGuard() { section_.Leave(); }
  TBRNBriefSectionGuard(const TBRNBriefSectionGuard&) = delete;
  TBRNBriefSectionGuard& operator=(const TBRNBriefSectionGuard&) = delete;

 private:
  TBRNCriticalSection& section_;
};

// A reader/writer spin lock on one counter (0 free, n readers, -1 a writer).
// Waiting is by sleeping WaitMs between attempts; nothing queues, and neither
// side is favoured: readers keep entering while a writer waits. Every method
// may be called from several threads at once; EndRead and EndWrite only by a
// thread that holds the section for reading or writing.
class TBRNReadWriteSection {
 public:
  TBRNReadWriteSection() = default;
  TBRNReadWriteSection(const TBRNReadWriteSection&) = delete;
  TBRNReadWriteSection& operator=(const TBRNReadWriteSection&) = delete;

  bool BeginRead(int32_t WaitMs);
  bool EndRead();
  bool BeginWrite(int32_t WaitMs);
  bool EndWrite();

  std::atomic<int32_t> Counter{0};
};

}  // namespace brn
