#include "storage/tables/table_locking.h"

#include <stdexcept>
#include <utility>

#include "storage/tables/table_environment.h"

namespace brn {

void TBRNTableLocking::UnlockQuietly(uint8_t LockType) noexcept {
  try {
    Unlock(LockType);
  } catch (...) {
    // Called while another error unwinds: that error is the one reported.
  }
}

void TBRNTableLocking::UnderTransactionLocks(const std::function<void()>& Written,
                                             const std::function<void()>& AfterWrite) {
  Lock(kBRNLockTypeTransaction);
  try {
    const bool writeTaken = Lock(kBRNLockTypeWrite);
    try {
      AnnounceWrite(false);
      Written();
    } catch (...) {
      if (writeTaken) UnlockQuietly(kBRNLockTypeWrite);
      throw;
    }
    if (writeTaken) Unlock(kBRNLockTypeWrite);
    if (AfterWrite) AfterWrite();
  } catch (...) {
    UnlockQuietly(kBRNLockTypeTransaction);
    throw;
  }
  Unlock(kBRNLockTypeTransaction);
}

// ---------------------------------------------------------------------------
// Read brackets

void TBRNTableLocking::BeginRead() {
  if (!readAsked_) {
    countersSettled_ = false;
    readTaken_ = Lock(kBRNLockTypeRead);
    readAsked_ = true;
  }
  ++readDepth_;
}

void TBRNTableLocking::endOuterRead() {
  if (readDepth_ <= 0) throw std::logic_error("EndRead without BeginRead");
  if (--readDepth_ > 0) return;
  readAsked_ = false;
  countersSettled_ = false;
  if (readTaken_) releaseReadLock();
}

void TBRNTableLocking::releaseReadLock() {
  readTaken_ = false;
  Unlock(kBRNLockTypeRead);
}

bool TBRNTableLocking::TakeOpenReadRequest() {
  return std::exchange(keepOpenRead_, false);
}

void TBRNTableLocking::KeepOpenReadBracket() {
  // The lock taken by the open stays held without a gap: it becomes the
  // outermost level of a read bracket, counted in the process's shared
  // state like any taken Read lock. Every header was read whole under it,
  // so the counters held are the files' until it goes.
  readAsked_ = true;
  readTaken_ = true;
  readDepth_ = 1;
  countersSettled_ = true;
  if (const TBRNChangeSequence& changes = changeSequence()) noteSequenceCurrent(changes.Load());
  openReadKept_ = true;
}

void TBRNTableLocking::EndOpenRead() {
  if (!std::exchange(openReadKept_, false)) return;
  EndRead();
}

void TBRNTableLocking::ReleaseOpenRead() {
  if (std::exchange(openReadKept_, false) && readTaken_) releaseReadLock();
}

// ---------------------------------------------------------------------------
// Write brackets

void TBRNTableLocking::BeginWrite() {
  if (writeDepth_ == 0) {
    writeTaken_ = Lock(kBRNLockTypeWrite);
    AnnounceWrite(true);
  }
  ++writeDepth_;
}

void TBRNTableLocking::EndWrite() {
  if (writeDepth_ <= 0) throw std::logic_error("EndWrite without BeginWrite");
  if (--writeDepth_ == 0 && writeTaken_) {
    writeTaken_ = false;
    Unlock(kBRNLockTypeWrite);
  }
}

void TBRNTableLocking::AnnounceWrite(bool Seen) {
  // Announced before anything is written, so that a reader that finds the
  // old value finds the files as they were (a writer stopped after this
  // point has announced all it may have left behind). Under the exclusive
  // lock too: the sessions that open the table after it must not take the
  // cache they kept of it for current.
  const TBRNChangeSequence& changes = changeSequence();
  if (!changes) return;
  const uint64_t sequence = changes.Advance();
  // Only a flush's bracket (Seen) goes on with the run: the other writes
  // (recoveries, put-backs, files made) may end an epoch of unsynced
  // writes, which what the run vouches for must not outlive.
  TOwnWriteRun& run = ownRun_;
  if (!Seen || run.Counters != changes.Counters.get() || run.Index != changes.Index ||
      run.Last == 0 || sequence != run.Last + 1) {
    run.Counters = changes.Counters.get();
    run.Index = changes.Index;
    run.From = sequence;
  }
  run.Last = sequence;
  // No other writer came between this manager's last finding and this
  // write, which it sees as it makes it: its cache stays current.
  if (Seen && sequenceKnown_ && sequence == heldSequence_ + 1) {
    heldSequence_ = sequence;
  } else {
    sequenceKnown_ = false;
  }
}

void TBRNTableLocking::HoldChangeWrite() {
  if (changeWriteHeld_) return;
  BeginWrite();
  changeWriteHeld_ = true;
}

void TBRNTableLocking::EndChangeWrite(bool Quietly) {
  if (!std::exchange(changeWriteHeld_, false)) return;
  if (!Quietly) {
    EndWrite();
    return;
  }
  try {
    EndWrite();
  } catch (...) {
    // Called while another error unwinds: that error is the one reported.
  }
}

// ---------------------------------------------------------------------------
// Change detection

const TBRNChangeSequence& TBRNTableLocking::changeSequence() {
  if (!changesLooked_) {
    changesLooked_ = true;
    changes_ = host_.LookUpChangeSequence();
  }
  return changes_;
}

bool TBRNTableLocking::CountersCurrent() {
  const TBRNChangeSequence& changes = changeSequence();
  if (countersSettled_ && readTaken_) {
    if (changes && !sequenceKnown_) noteSequenceCurrent(changes.Load());
    return true;
  }
  // Under the Read lock no writer can advance it: the value read now is
  // the one the files carry until the lock goes.
  const uint64_t sequence = changes ? changes.Load() : 0;
  if (changes && sequenceKnown_ && sequence == heldSequence_) {
    if (readTaken_) countersSettled_ = true;
    return true;
  }
  const bool current = host_.HeldCountersCurrent();
  if (current && readTaken_) {
    countersSettled_ = true;
    if (changes) noteSequenceCurrent(sequence);
  }
  return current;
}

bool TBRNTableLocking::FilesChanged(bool Locked) {
  const TBRNChangeSequence& changes = changeSequence();
  const uint64_t sequence = changes ? changes.Load() : 0;
  const bool changed = host_.ReadChangedHeaders();
  // Every header was read whole under the lock: the counters held are the
  // files' until that lock goes.
  if (readTaken_) countersSettled_ = true;
  if (Locked && changes) noteSequenceCurrent(sequence);
  return changed;
}

bool TBRNTableLocking::ChangedUnderRead() {
  if (CountersCurrent()) return false;
  // Scoped, unlike the Read lock of old that the caller released: a Read
  // byte left behind by a failure here would stall every other process's
  // flush of the table.
  const bool taken = Lock(kBRNLockTypeRead);
  bool changed = false;
  try {
    changed = FilesChanged(taken || readTaken_);
  } catch (...) {
    if (taken) UnlockQuietly(kBRNLockTypeRead);
    throw;
  }
  if (taken) Unlock(kBRNLockTypeRead);
  return changed;
}

bool TBRNTableLocking::ChangedInBracket() {
  if (CountersCurrent()) return false;
  return FilesChanged(readTaken_);
}

void TBRNTableLocking::Reset() noexcept {
  readDepth_ = writeDepth_ = 0;
  changeWriteHeld_ = false;
  changes_ = {};
  changesLooked_ = sequenceKnown_ = false;
  readTaken_ = writeTaken_ = readAsked_ = countersSettled_ = false;
}

}  // namespace brn
