#pragma once

#include <cstdint>
#include <functional>

#include "foundation/files/shared_counters.h"

namespace brn {

// What a table's lock brackets need of the manager that holds them: the
// table's locks in the database lock file, its change sequence, and the
// change counters of its open files.
class TBRNTableLockingHost {
 public:
  // Takes a lock of the table (kBRNLockType...); answers whether a lock
  // was taken (none when a stronger one the session holds covers it). A
  // Transaction lock is counted and always taken.
  virtual bool LockTable(uint8_t LockType) = 0;
  virtual void UnlockTable(uint8_t LockType) = 0;
  // The table's change sequence; empty for a table without one (no files
  // in use, a Transient table). Asked at most once per open.
  virtual TBRNChangeSequence LookUpChangeSequence() = 0;
  // Whether the change counter on disk of every file that detects changes
  // is the one held and no write is flagged (one small positional read
  // each, no lock). Precondition: the files are in use.
  virtual bool HeldCountersCurrent() = 0;
  // Re-reads the header of every file that detects changes; answers
  // whether any counter moved (a moved file empties its cache).
  // Precondition: the files are in use.
  virtual bool ReadChangedHeaders() = 0;

 protected:
  ~TBRNTableLockingHost() = default;
};

// The Read and Write brackets of one table manager over its table's files,
// and its detection of the changes other sessions and processes made.
//
// Brackets are counted: the outermost BeginRead asks for the Read lock,
// the outermost BeginWrite for the Write lock (each answering whether one
// was taken, see LockTable), and the matching End gives back only what its
// Begin took. A deferred read bracket counts a level without asking; the
// first BeginRead inside it asks.
//
// Change detection rests on the table's change sequence: every writer of
// any session or process advances it when it takes the table's Write
// bracket, before it writes a byte of the files (AnnounceWrite). The value
// held is the one the sequence had when this manager last found its caches
// and counters current under the Read lock (which no writer holds at the
// same time); while the sequence still has that value nothing was written
// since, which one load from shared memory tells. Without a known value the
// files' counters answer (CountersCurrent), and within one Read bracket
// they need to be read only once (no writer can flush before it ends).
//
// Invariants: ReadTaken() only while a read level is open; the change
// write is held only while a write level is open (it is that level).
// Every bracket taken here is given back here, also when the work inside
// fails. Used by the owning manager's (the session's) thread only.
class TBRNTableLocking {
 public:
  explicit TBRNTableLocking(TBRNTableLockingHost& Host) : host_(Host) {}
  TBRNTableLocking(const TBRNTableLocking&) = delete;
  TBRNTableLocking& operator=(const TBRNTableLocking&) = delete;

  // ---- Plain locks of the table (no bracket counting)
  bool Lock(uint8_t LockType) { return host_.LockTable(LockType); }
  void Unlock(uint8_t LockType) { host_.UnlockTable(LockType); }
  // Releases while another error unwinds: a second failure is dropped.
  void UnlockQuietly(uint8_t LockType) noexcept;
  // Runs Written under the table's Transaction and Write locks (the write
  // announced), then AfterWrite (when given) under the Transaction lock
  // alone; each lock is given back however the work ends.
  void UnderTransactionLocks(const std::function<void()>& Written,
                             const std::function<void()>& AfterWrite = nullptr);

  // ---- Read brackets
  void BeginRead();
  void BeginDeferredRead() { ++readDepth_; }
  // std::logic_error without an open level. An inner level only counts
  // down; the outermost one ends out of line.
  void EndRead() {
    if (readDepth_ > 1) {
      --readDepth_;
      return;
    }
    endOuterRead();
  }
  // The outermost read level took the Read lock.
  bool ReadTaken() const { return readTaken_; }

  // ---- The Read lock an open keeps for its caller
  // The next open is asked to keep its Read lock as a read bracket
  // (RequestOpenRead); the open takes the request whatever it then does
  // (TakeOpenReadRequest). KeepOpenReadBracket, under the Read lock the
  // open took itself with every file's header just read, makes that lock
  // the outermost level of a read bracket, the counters known current.
  void RequestOpenRead() { keepOpenRead_ = true; }
  bool TakeOpenReadRequest();
  void KeepOpenReadBracket();
  // Under the Read lock an open took itself with every file's header just
  // read whole, when it gives that lock back rather than keep it: the
  // change sequence loaded now is the one those headers belong to, so the
  // statement's first look at the counters after the open is one load of
  // the sequence instead of a read of every file's counters.
  void NoteOpenHeadersCurrent() {
    if (const TBRNChangeSequence& changes = changeSequence()) noteSequenceCurrent(changes.Load());
  }
  // An open that took no Read lock, its files' headers those the
  // sequence had Value for when a Read lock (or this manager's Write
  // lock) last found them current, and the sequence still at Value.
  void NoteHeadersCurrent(uint64_t Value) {
    if (changeSequence()) noteSequenceCurrent(Value);
  }
  bool KeptOpenRead() const { return openReadKept_; }
  // Ends the kept bracket; nothing when none was kept.
  void EndOpenRead();
  // At a close: gives back the kept Read lock without counting levels (a
  // caller that never ended it failed first).
  void ReleaseOpenRead();

  // ---- Write brackets
  // The outermost level takes the Write lock and announces the write
  // (AnnounceWrite(true)).
  void BeginWrite();
  // std::logic_error without an open level.
  void EndWrite();
  // Advances the change sequence before a write under the Write lock (or
  // the exclusive lock). Seen: this manager's caches follow the write (a
  // flush of its own changes), so that they stay current when no other
  // writer came since its last finding; otherwise it looks again.
  void AnnounceWrite(bool Seen);

  // Inside a Write bracket: the value the change sequence took at the
  // announce of this manager's latest write (0 without a sequence).
  uint64_t LastOwnWrite() const { return ownRun_.Last; }
  // Inside a Write bracket: the change sequence its announce advanced
  // (empty without one).
  const TBRNChangeSequence& AnnouncedSequence() const { return changes_; }
  // Every write announced on the table from Value (a LastOwnWrite) up to
  // the latest was this manager's, each a Write bracket of its own
  // (BeginWrite): no other session or process took the Write bracket in
  // between (each announces before it writes a byte), and no recovery,
  // put-back or making of files of this manager came either.
  bool OnlyOwnWritesSince(uint64_t Value) const {
    return Value != 0 && ownRun_.From != 0 && ownRun_.From <= Value && Value <= ownRun_.Last;
  }

  // ---- The Write level a flushed table-level transaction holds
  // A table-level transaction flushed before its end holds one level of
  // the Write bracket from that flush until it commits or rolls back, so
  // that no one reads rows that may still be taken back. HoldChangeWrite
  // opens that level once (a failure leaves none); EndChangeWrite gives it
  // back (nothing when none is held), Quietly while another error unwinds.
  void HoldChangeWrite();
  void EndChangeWrite(bool Quietly);

  // ---- Change detection (the files in use)
  // Nothing was written since this manager last found its caches current:
  // one load of the change sequence, no system call. False for a table
  // without a sequence and before the first finding of an open.
  bool NothingWrittenSince() const { return sequenceKnown_ && changes_.Load() == heldSequence_; }
  // With NothingWrittenSince: the sequence value the caches and every
  // file's header held now belong to (a close keeps it with the headers).
  uint64_t HeldSequence() const { return heldSequence_; }
  // Nothing changed since this manager last looked: the change sequence
  // still has the value held, or else every file's change counter on disk
  // is the one held and no write is flagged. Answered without either once
  // settled under the held Read lock.
  bool CountersCurrent();
  // Re-reads every header (ReadChangedHeaders); Locked: the caller holds
  // the Read lock, so the headers read are the files' and the change
  // sequence is noted with them.
  bool FilesChanged(bool Locked);
  // Whether another writer changed the files: CountersCurrent, else the
  // headers re-read under a Read lock taken here and released before it
  // returns, also on failure.
  bool ChangedUnderRead();
  // The same within the caller's bracket (a cache miss of a reader): the
  // headers are re-read under whatever Read lock the bracket holds.
  bool ChangedInBracket();
  // The table's change sequence has Value now (one load); false without
  // a sequence.
  bool SequenceAt(uint64_t Value) {
    const TBRNChangeSequence& changes = changeSequence();
    return changes && changes.Load() == Value;
  }
  // The files' state is no longer known (a flush failed half way).
  void ForgetSequence() { sequenceKnown_ = false; }
  // The table has a change sequence (looked up at the first need).
  bool HasChangeSequence() { return bool(changeSequence()); }

  // At a close, once every bracket is ended or dropped: the state of a
  // closed manager (no level, no lock, no sequence).
  void Reset() noexcept;

 private:
  // EndRead of the outermost level (or of none: the error).
  void endOuterRead();
  const TBRNChangeSequence& changeSequence();
  // Under a Read lock (or the exclusive lock), right after the caches and
  // counters were found or made the files': Value, loaded under that lock,
  // is the sequence they belong to.
  void noteSequenceCurrent(uint64_t Value) {
    heldSequence_ = Value;
    sequenceKnown_ = true;
  }
  void releaseReadLock();

  TBRNTableLockingHost& host_;
  // readAsked_: the Read lock was asked for in the open levels (a deferred
  // group asks only once a bracket inside it needs the files).
  int32_t readDepth_ = 0;
  bool readTaken_ = false;
  bool readAsked_ = false;
  // The files' change counters were found current (or re-read) while the
  // Read lock that readTaken_ names was held: no other writer can flush the
  // table before that lock goes, so later looks in the same bracket need
  // not read the counters again. Cleared whenever the lock is given back.
  bool countersSettled_ = false;
  bool keepOpenRead_ = false;
  bool openReadKept_ = false;
  // Looked up at the first need after an open; sequenceKnown_ false: no
  // finding since the open (a table without a sequence never has one).
  TBRNChangeSequence changes_;
  bool changesLooked_ = false;
  bool sequenceKnown_ = false;
  uint64_t heldSequence_ = 0;
  int32_t writeDepth_ = 0;
  bool writeTaken_ = false;
  bool changeWriteHeld_ = false;
  // The unbroken run of this manager's own announces, From to Last, on
  // the counter named by Counters and Index: each announce that finds the
  // sequence one past Last extends it, any other starts a new one. Kept
  // across closes (Reset), as what it vouches for (see OnlyOwnWritesSince)
  // outlives the open.
  struct TOwnWriteRun {
    const void* Counters = nullptr;
    int32_t Index = 0;
    uint64_t From = 0;
    uint64_t Last = 0;
  } ownRun_;
};

}  // namespace brn
