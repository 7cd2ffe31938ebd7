#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>


namespace brn {

// What the sessions of this process that hold a table's Read lock at once
// know together about the table's files: the change counters one of them
// found on disk under its lock.
//
// A writer flushes a table only under its Write lock, the whole Read range
// of the table taken exclusively; a Read byte held by any session of any
// process keeps it out (the process's shared opening of the lock file
// refuses the overlap in-process, the system across processes). So while
// at least one session of this process holds its Read lock without a gap,
// the files cannot change, and counters found current by one holder are
// current for every holder that joins before the last one leaves. The
// holders are counted; each time the count falls to zero the generation
// advances, and a record is trusted only in the generation it was made in.
//
// Contract:
// - Join right after the session's Read lock was taken, Leave right before
//   it is released: the count never names a holder that does not hold.
// - Record and Confirms only between a holder's Join and its Leave.
// - Every method may be called from several threads at once.
class TBRNSharedReadState {
 public:
  // The change counters of a table's files; Blob is 0 without a BLOB file.
  struct TCounters {
    int32_t Rows = 0;
    int32_t Indexes = 0;
    int32_t Blobs = 0;
    bool HasBlobs = false;
    bool operator==(const TCounters&) const = default;
  };

  void Join();
  void Leave();
  // Counters found on disk, with no write flagged, under the caller's lock.
  void Record(const TCounters& counters);
  // Whether counters are the ones a holder recorded in the present
  // generation: the files still carry them.
  bool Confirms(const TCounters& counters);

  // The state shared by every table manager of this process whose Read
  // locks are taken in one range of one lock file opening (domain: that
  // opening's identity; offset: the range's first byte) over the files of
  // one table (rowsFile: its row file's full name, so that two tables never
  // compare their counters even if their ranges were to coincide). Kept
  // while a caller holds the pointer.
  static std::shared_ptr<TBRNSharedReadState> ForRange(const void* domain, int64_t offset,
                                                       const std::string& rowsFile);

  // Holders in the low bits, the generation above them.
  static constexpr int kHolderBits = 20;
  static constexpr uint64_t kHolderMask = (uint64_t(1) << kHolderBits) - 1;

 private:
  static uint64_t packFirst(const TCounters& counters);
  static uint64_t packSecond(const TCounters& counters);

  // Every session's Join and Leave write this word; the record below is
  // read at most once per statement, so the two live apart.
  alignas(64) std::atomic<uint64_t> holders_{0};
  // The record, written and read without a lock: sequence_ is odd while a
  // Record writes it (a second writer meanwhile skips its record, which is
  // only ever an optimisation), and a reader that sees it move between its
  // two reads of it does not trust what it read.
  alignas(64) std::atomic<uint64_t> sequence_{0};
  // The generation the record was made in, plus one (0: no record).
  std::atomic<uint64_t> stamp_{0};
  std::atomic<uint64_t> first_{0};
  std::atomic<uint64_t> second_{0};
};

}  // namespace brn
