#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "foundation/core/digest.h"
#include "foundation/core/memory_stream.h"
#include "foundation/files/file_manager.h"
#include "storage/files/buffer_cache.h"
#include "storage/files/cache_room.h"
#include "storage/files/dirty_blocks.h"
#include "storage/files/disk_header_image.h"
#include "storage/files/flush_journal.h"
#include "storage/files/flush_undo.h"
#include "storage/files/kept_file_handles.h"
#include "storage/files/operation_levels.h"
#include "storage/files/read_ahead_runs.h"
#include "storage/files/table_file_host.h"

namespace brn {

class TBRNCompressionManager;
class TBRNFileManager;
class TBRNFileStream;
class TBRNStream;
class TBRNTableFileSet;

enum class TBRNTableFileAccess : uint8_t { Shared = 0, Exclusive = 1, InTransaction = 2 };

// The common base of a table's paged files: the header record, fixed-size
// blocks numbered from 1 with a free list, the buffer cache, the flush
// protocol with its write-in-progress flag, the change counter through which
// sessions and processes sharing the file notice each other's writes,
// encryption, backup streams, ".Old" copies and header verification.
//
// One manager serves one session's thread and is never shared; the file
// stream's critical section is held around every multi-step file access.
// Numbers read from the file (block count, free-list head, links) are checked
// before they are used: damage raises 601, never an access outside the file.
class TBRNTableFileManager {
 public:
  static constexpr int32_t kCommonHeaderSize = 54;
  // Where the header record keeps the change counter: after the checksum
  // (4), the signature digest (16), the character set (4), the encryption
  // flag (1) and the password digest (16). The free-list head and the next
  // block (4 each) follow, then the write-in-progress flag.
  static constexpr int32_t kChangeCounterOffset = 41;
  // Where the header record keeps the write-in-progress flag (one byte).
  static constexpr int32_t kWriteFlagOffset = 53;
  // The most bytes of consecutive blocks a flush writes at once, copied
  // into its run buffer first: a large flush (a transaction's million
  // rows) so adds no more than this to the memory the cache holds, and
  // takes one write per run.
  static constexpr int32_t kMaxRunBytes = 262144;
  // A flush under the exclusive or transaction lock writes dirty blocks
  // apart by at most this many bytes of clean cached blocks as one run.
  static constexpr int32_t kMaxGapBytes = 4096;
  static constexpr int32_t kBackupChunkSize = 65536;

  TBRNTableFileManager(TBRNTableFileHost* host, TBRNFileManager* files);
  // Closes the file without flushing and frees the cache: call Close first
  // to keep the changes of exclusive mode.
  virtual ~TBRNTableFileManager();
  TBRNTableFileManager(const TBRNTableFileManager&) = delete;
  TBRNTableFileManager& operator=(const TBRNTableFileManager&) = delete;

  // Header fields.
  uint32_t Checksum = 0;
  TBRNDigest SignatureDigest;
  int32_t CharacterSetFlag = 0;
  bool EncryptedFlag = false;
  TBRNDigest PasswordDigest;
  int32_t ChangeCounter = 0;
  int32_t FreeListHead = 0;
  int32_t NextBlock = 1;
  bool WriteInProgress = false;

  // Statistics.
  int64_t CacheHits = 0;
  int64_t CacheMisses = 0;
  int64_t DiskReads = 0;
  int64_t BytesRead = 0;
  int64_t DiskWrites = 0;
  int64_t BytesWritten = 0;

  TBRNTableFileHost* GetHost() const { return host_; }
  TBRNFileManager* GetFileManager() const { return files_; }
  bool IsOpen() const { return stream_ != nullptr; }
  TBRNTableFileAccess GetAccessMode() const { return access_; }
  bool GetHeaderModified() const { return headerModified_; }
  // The header fields as the header record encodes them, with the write
  // time as held and the change counter as it stands (no header is
  // written): two moments of the header compare byte for byte. The record
  // carries the host's structure checksum and encryption flag; the fields
  // held for them are left as they are.
  std::vector<uint8_t> GetHeaderFieldBytes();
  void SetHeaderModified() { headerModified_ = true; }

  // The kind's fixed facts.
  virtual std::string GetFileExtension() const = 0;
  virtual int32_t GetHeaderAreaSize() const = 0;
  // The record size, a multiple of 8 (descendants add their fields).
  virtual int32_t GetHeaderRecordSize() const { return 56; }
  virtual std::string GetBlockKindName() const = 0;
  virtual int32_t GetCacheCapacity() const = 0;
  virtual int32_t GetBlockSize() const = 0;
  virtual int32_t GetBufferSize() const = 0;
  // A block missed without read-ahead comes with its neighbours of about
  // this many bytes in the same read (0: alone), for kinds whose blocks are
  // small and read at random.
  virtual int32_t GetMissRunBytes() const { return 0; }

  // Names: folder + table name + extension, and that + ".Old".
  std::string GetFileName() const;
  std::string GetOldFileName() const { return GetFileName() + ".Old"; }

  // Lifecycle.
  void OpenOrCreate();
  // OpenOrCreate in steps, so that the new files of a table sync at once:
  // true when a new stored file was written whole under its building name
  // but not synced; the caller then makes GetBuildingStream durable and
  // calls FinishCreate (the rename into place, under the folder sync
  // batch of the caller), or AbandonCreate (the building file goes).
  // false when the file was opened, or made whole already (Transient,
  // Temporary).
  bool StartOpenOrCreate();
  TBRNFileStream* GetBuildingStream() const { return stream_.get(); }
  void FinishCreate();
  void AbandonCreate() noexcept;
  // An Open after a Close(true) keeps the blocks cached before only while
  // the file is the one closed (its creation time) and no writer flushed
  // it since (its change counter); otherwise it starts empty.
  // HeaderCurrent: the caller knows that no writer reached the file since
  // the Close(true) that kept its header (HeaderKept); the header then
  // stands without a read when the kept handle is taken up (the name still
  // leads to that very file). Otherwise the header is read as always.
  void Open(bool HeaderCurrent = false);
  // Open(true) that reads nothing of the file: only through the handle
  // and with the header a Close(true) kept (HeaderKept), the caller
  // knowing that no writer reached the file since, so that it needs no
  // Read lock, and that nothing deleted, renamed or replaced its name
  // since (every engine change that does announces itself first: a swap
  // or rename on the table's change sequence, a drop on the catalog), so
  // that the name is not looked at either. False, with the file still
  // closed and its handle, header and cached blocks still kept, when there
  // are none or the handle cannot be taken up.
  bool OpenKept();
  // keepCache keeps the cached blocks of a file with nothing left to flush
  // for the next Open of this manager (a table's members kept between
  // opens), and the file's handle without its share lock (see
  // TBRNKeptHandle); every other close empties the cache.
  void Close(bool keepCache = false);
  // The last Close(true) kept this file's header as the one on disk (with
  // its handle, nothing of it left to flush), for an Open(true).
  bool HeaderKept() const { return kept_.HeaderKept(); }
  // Closes the handle a Close(true) kept when the file's name no longer
  // leads to it (see TBRNKeptHandle::DropWhenReplaced); the next Open then
  // opens the name afresh and reads its header.
  void DropKeptHandleWhenReplaced() noexcept { kept_.DropWhenReplaced(); }
  // Empties a cache a Close(true) kept, whatever the next Open would find.
  void DropKeptCache() {
    if (kept_.TakeCacheKept()) DropCache(false);
  }
  void Refresh();
  // Re-reads the header; a moved change counter empties the cache (pinned
  // buffers die when released) and answers true.
  bool HasChanged();
  // Whether the change counter on disk is still the one held and no write
  // is in progress, read with one small positional read of those header
  // fields, without lock or seek. False when unsure (the counter moved, a
  // write is flagged, the header is enciphered, the read failed): the
  // caller then takes the full path (HasChanged under the Read lock).
  // Counters only move forward (the rollback of a long change moves them on
  // too, past every value its flushes wrote), so an equal counter means
  // nothing changed.
  bool HeldCounterCurrent();
  // HeldCounterCurrent for a file that is not open: whether the file name
  // (of a table that is not enciphered) carries counter and no write flag,
  // read through a shared opening of its own. False when unsure.
  static bool CounterOnDiskIs(TBRNFileManager& files, const std::string& name, int32_t counter);
  void RefreshIfShared();
  // The header record that the last header read (or whole header write)
  // found is still the one on disk: the caller read it (RefreshIfShared)
  // after it took the table's Transaction lock, which keeps every other
  // writer out, or found under that lock that no writer came since the
  // record (BeginTransaction's headerCurrent), and holds that lock until
  // ForgetDiskHeader. The next flush then keeps that record for
  // its undo instead of reading it again. Without a header read since the
  // last ForgetDiskHeader or write of this file nothing is trusted; a
  // flush uses the record once.
  void TrustDiskHeader();
  void ForgetDiskHeader() noexcept;
  // Ends the trust as the lock goes; the record stays held.
  void DistrustDiskHeader() noexcept { diskHeader_.Distrust(); }
  // The file is open shared and holds the header record it last read or
  // wrote whole (nothing of this manager written over it since).
  bool HoldsDiskHeader() const;
  // headerCurrent: the caller proved, under the Transaction lock, that no
  // other writer flushed since the record HoldsDiskHeader names (the
  // table's change sequence unchanged); the header is then not read again.
  void BeginTransaction(bool headerCurrent = false);
  void CommitTransaction(bool osFlush, bool trim);
  void RollbackTransaction();
  virtual void DiscardChanges();
  // The flush protocol: header with the write-in-progress flag and the
  // change counter advanced, the dirty blocks, the header without the flag.
  // With osFlush each step reaches the disk before the next begins. A file
  // of a table file set flushes the whole table (TBRNTableFileSet::Flush).
  // std::logic_error inside an open operation.
  virtual void Flush(bool osFlush);
  // Whether a flush would write anything.
  bool HasChangesToFlush() const { return flushNeeded(); }
  void IncrementChangeCounter();
  void Empty();
  void ClearStatistics();
  void ResetStatistics();

  // The table this file belongs to (nullptr: the file stands alone). Set by
  // TBRNTableFileSet::Add and cleared by Remove.
  TBRNTableFileSet* GetFileSet() const { return fileSet_; }

  // The operation levels of this file alone; writers open them through
  // TBRNTableOperation, which goes through the file's set when it has one.
  // While a level is open, every block pinned keeps its before-image (or
  // the note that it was clean) and a hold (HoldBuffer) until it is
  // released unchanged; the cache grows instead of flushing; the header
  // fields are kept as they stood
  // when the level opened. Commit hands the images to the level outside it
  // (or drops them); rollback restores exactly the blocks and header fields
  // of the level: clean blocks leave the cache (disk holds their image),
  // appended blocks go, changed dirty blocks take their image back.
  // Emptying the cache inside a level (another writer's change, a discard)
  // leaves that level nothing to restore.
  void BeginOperation();
  void CommitOperation();
  void RollbackOperation();
  int32_t GetOperationDepth() const { return operations_.Depth; }

  // Blocks.
  int32_t GetBlockCount() const { return NextBlock - 1; }
  int32_t GetFreeOrNextBlock() const { return FreeListHead != 0 ? FreeListHead : NextBlock; }
  void SetFreeListHead(int32_t head);
  // 407 when block NextBlock would end past the file size limit.
  virtual void CheckFileFull();

  // The cache. GetBuffer answers a pinned buffer, or nullptr with restart
  // set when another writer changed the table (the cache is then empty and
  // the caller starts its operation again). Direction 0 none, 1 forward, 2
  // backward. A hit touches no lock and no virtual call; a miss takes the
  // table's Read bracket around its change check and read (see
  // TBRNTableFileHost::BeginRead for the bracket its caller holds).
  TBRNTableFileBuffer* GetBuffer(int32_t blockNumber, bool readAhead, uint8_t direction,
                                 int32_t readAheadCount, bool& restart) {
    return pinBuffer(blockNumber, readAhead, direction, readAheadCount, restart, true);
  }
  // GetBuffer for a block that is only read while this pin lasts: inside an
  // operation it takes neither before-image nor hold, so a walk through
  // blocks that another change of the operation already dirtied copies
  // none of them. The block must not change under such a pin unless
  // NoteChange was called for it first. A block appended at NextBlock is
  // noted as GetBuffer notes it.
  TBRNTableFileBuffer* GetBufferToRead(int32_t blockNumber, bool& restart) {
    return pinBuffer(blockNumber, false, 0, 0, restart, false);
  }
  // Gives a block pinned by GetBufferToRead what GetBuffer would have given
  // it inside an open operation (its before-image, or the note that it was
  // clean, and a hold); called before the block changes. Nothing outside an
  // operation or for a block the operation noted already.
  void NoteChange(TBRNTableFileBuffer* buffer) {
    if (operations_.Depth > 0) notePinned(buffer);
  }
  // NoteChange for a change that the caller records step by step in the
  // delta answered (gaps opened and a few bytes written over, see
  // TBRNBlockDelta; at most kStepsPerChange steps), so that an operation
  // keeps those steps instead of a dirty block's image. nullptr when the
  // open operation needs no record of the change (outside an operation, a
  // clean block, one whose image or note it holds): the caller then
  // changes the block as after NoteChange. The delta stays valid only
  // while no other change reaches the block: any later note of it (a
  // GetBuffer pin, NoteChange, a nested level's note) first turns the
  // delta into the block's image, so it must come before such a change,
  // as it must for any block. Called before the change.
  TBRNBlockDelta* NoteChangeByDelta(TBRNTableFileBuffer* buffer);
  // Unpins; nullptr is ignored.
  void ReleaseBuffer(TBRNTableFileBuffer* buffer) {
    if (buffer == nullptr) return;
    if (buffer->PinCount > 0) --buffer->PinCount;
    if (buffer->Dead || (buffer->Modified && !buffer->Queued) || operations_.Depth > 0) {
      releaseSlow(buffer);
    }
  }
  int32_t GetReadAheadCount() const { return room_.Capacity / 4; }
  void FlushBuffers();
  void TrimCache(bool toHighWater);
  void DropCache(bool onlyModified);
  // Frees the emptied buffers kept for reuse beyond the first keep: a
  // closed file that is kept for a later open holds no more than that.
  void TrimSpareBuffers(size_t keep) noexcept;
  void SetCacheCapacity(int32_t capacity);
  int32_t GetCapacity() const { return room_.Capacity; }
  int32_t GetBufferCount() const { return blocks_.Count(); }
  int32_t GetDirtyCount() const { return dirty_.Count; }
  int32_t GetDirtyHighWater() const { return dirty_.HighWater; }
  // Whether the next flush finds its dirty blocks by walking the block
  // table rather than in a list of them (see TBRNDirtyBlocks).
  bool WalksForDirtyBlocks() const {
    return access_ == TBRNTableFileAccess::Exclusive || dirty_.Walk;
  }
  // The memory a kind with small blocks takes its cached buffers from
  // (see TBRNBufferRuns); every buffer taken from it is owned by this
  // manager's cache and freed before the manager, through the cache alone
  // (TBRNBufferDisposer).
  TBRNBufferRuns& GetBufferRuns() { return bufferRuns_; }
  // Buffers dropped while pinned and not yet released.
  int32_t GetDeadCount() const { return int32_t(dead_.size()); }
  // The cached buffer of a block, or nullptr; does not pin or count.
  TBRNTableFileBuffer* FindBuffer(int32_t blockNumber) const { return blocks_.Find(blockNumber); }
  // For a walk through the blocks in order, standing on blockNumber, of
  // which the next span blocks (blockNumber's own included) are walked:
  // asks the memory for what the walk will read of the cached blocks ahead,
  // each part far enough ahead that it is at hand when reached and further
  // on than the parts found through it: the block table's slot four dozen
  // blocks on, the buffer two dozen (its first line and the line of its
  // pin count), the block's bytes a dozen. Reads nothing that it waits for
  // but the slots and buffers it finds the parts through.
  [[gnu::always_inline]] void PrefetchAhead(int32_t blockNumber, int32_t span) const {
    constexpr int32_t kSlotAhead = 48;
    constexpr int32_t kBufferAhead = 24;
    constexpr int32_t kBytesAhead = 12;
    if (span > kSlotAhead) blocks_.PrefetchSlot(blockNumber + kSlotAhead);
    if (span > kBufferAhead) {
      if (const TBRNTableFileBuffer* ahead = blocks_.FirstCandidate(blockNumber + kBufferAhead)) {
        __builtin_prefetch(ahead);
        __builtin_prefetch(&ahead->PinCount);
      }
    }
    if (span > kBytesAhead) {
      if (const TBRNTableFileBuffer* ahead = blocks_.Find(blockNumber + kBytesAhead))
        __builtin_prefetch(ahead->Data());
    }
  }
  // For a read of one block known some work ahead (a key lookup's row, read
  // once the lookup's set is made), each step some work after the one
  // before: PrefetchSlot asks the memory for the block table's slot where
  // the block's probe starts; PrefetchBuffer, once that slot is at hand,
  // for the buffer filed there, the line of its pin count and, when the
  // block's bytes lie right behind it, their lines; PrefetchBytes, once
  // the buffer is at hand, for the block's first bytes (nothing when the
  // block is not cached). Each waits only for what the step before asked
  // for and changes nothing; a wrong guess costs only the memory's
  // bandwidth.
  [[gnu::always_inline]] void PrefetchSlot(int32_t blockNumber) const {
    blocks_.PrefetchSlot(blockNumber);
  }
  [[gnu::always_inline]] void PrefetchBuffer(int32_t blockNumber) const {
    if (const TBRNTableFileBuffer* buffer = blocks_.FirstCandidate(blockNumber)) {
      __builtin_prefetch(buffer);
      __builtin_prefetch(&buffer->PinCount);
      // A kind whose buffers live in runs has the block's bytes on the
      // lines right behind the buffer: they are asked for with it rather
      // than once it has come (by address only, as a wrong guess may be
      // no buffer of the runs at all).
      if (const size_t slot = bufferRuns_.GetSlotSize(); slot > 0) {
        constexpr uintptr_t kLine = 64;
        const uintptr_t first = reinterpret_cast<uintptr_t>(buffer);
        for (uintptr_t line = (first & ~(kLine - 1)) + kLine; line < first + slot; line += kLine)
          __builtin_prefetch(reinterpret_cast<const void*>(line));
      }
    }
  }
  [[gnu::always_inline]] void PrefetchBytes(int32_t blockNumber) const {
    if (const TBRNTableFileBuffer* buffer = blocks_.Find(blockNumber))
      __builtin_prefetch(buffer->Data());
  }
  // An open operation bracket holds the blocks it changes: a held buffer is
  // never evicted or trimmed, and while any buffer is held a full cache
  // grows past its capacity instead of flushing for room. Every Hold is
  // matched by one Unhold; dropping the buffer from the cache drops its
  // holds.
  void HoldBuffer(TBRNTableFileBuffer* buffer);
  void UnholdBuffer(TBRNTableFileBuffer* buffer);
  // Holds on the cached buffers.
  int32_t GetHeldCount() const { return room_.HeldCount; }

  // Maintenance.
  void Rename(const std::string& newTableName);
  // A copy (not by rename) is synced before it returns, unless deferred is
  // given: the copy's stream, its bytes all written, is then handed there
  // for the caller to sync (with the copies of other files at once).
  void MakeOldCopy(bool byRename,
                   std::vector<std::unique_ptr<TBRNFileStream>>* deferred = nullptr);
  void RestoreOldCopy(bool byRename);
  void DeleteOldCopy();
  void DeleteFile();
  bool WriteBackup(TBRNStream& stream, int64_t& bytesDone, int64_t totalBytes,
                   int32_t compressionLevel, bool leaveDataOut);
  bool ReadBackup(TBRNStream& stream, int64_t& bytesDone, int64_t totalBytes,
                  int32_t compressionLevel);
  // Replaces this open file's contents by source's bytes (another open
  // file of the same kind and block size), in chunks of at most 65536 bytes
  // with progress, and reads the header again; false when the user
  // cancelled (the contents are then partial and to be discarded).
  bool CopyContentsFrom(TBRNTableFileManager& source);
  bool Verify(bool& errorsFound, bool repair);
  virtual bool VerifyHeader(bool& errorsFound, bool repair);
  virtual bool VerifyContents(bool& errorsFound, bool repair);
  virtual void LogVerifyError(const std::string& message, const std::string& subObjectKind,
                              const std::string& subObjectName, bool repair);

  [[noreturn]] virtual void RaiseCorrupt(const std::string& message) const;
  [[noreturn]] void RaiseMetadataError(const std::string& message) const;
  [[noreturn]] virtual void RaiseBackupReadError();
  [[noreturn]] virtual void RaiseBackupWriteError();
  [[noreturn]] virtual void RaiseBackupUnknownError(const std::string& message);
  [[noreturn]] virtual void RaiseRestoreReadError();
  [[noreturn]] virtual void RaiseRestoreWriteError();
  [[noreturn]] virtual void RaiseRestoreUnknownError(const std::string& message);

 protected:
  virtual void ReadHeader(bool check);
  virtual void InitHeader();
  virtual void ReadHeaderFields(TBRNMemoryStream& stream);
  // An Open that keeps the header held instead of reading it: what a read
  // of the same fields would also do besides setting them (nothing here).
  virtual void KeepHeldHeader() {}
  virtual void CheckHeader();
  virtual void WriteHeaderFields(TBRNMemoryStream& stream, bool incrementCounter);
  // Whether WriteHeaderFields is to keep the write time stamped last: a
  // descendant stamps none then. So it is while it keeps the fields for an
  // operation to put back (no header is written), and while it makes a
  // flush's last header, which carries the time of the flush's start so
  // that it is the record the journal took then.
  bool KeepsWriteTime() const { return keepWriteTime_; }
  virtual void CopyHeaderFrom(const TBRNTableFileManager&) {}
  // Every header field this manager holds, into image and back (see
  // TBRNHeaderFieldImage): an open operation level keeps them so, and its
  // rollback puts back exactly what it kept, whatever changed since. A
  // descendant with fields of its own (any that ReadHeaderFields reads)
  // appends them after its base's and takes them back in the same order,
  // doing whatever else ReadHeaderFields does when its fields change.
  virtual void KeepHeaderFields(TBRNHeaderFieldImage& image) const;
  virtual void PutBackHeaderFields(TBRNHeaderFieldImage& image);
  virtual void AllocateBlockNumber();
  virtual TBRNTableFileBuffer* CreateBuffer() = 0;
  // How many of a dirty block's first bytes an operation keeps as its
  // before-image: every byte past them reads zero while the block stays
  // in the cache, so that a rollback puts the block back whole from them
  // (zeros after). The whole block by default.
  virtual int32_t GetImageBytes(const TBRNTableFileBuffer& buffer) const {
    return buffer.GetSize();
  }

  // The common rule of the descendants' allocate and free operations. The
  // allocated buffer is pinned, zeroed, reset and modified; nullptr with
  // restart set when another writer changed the table.
  TBRNTableFileBuffer* AllocateBlockBuffer(bool& restart);
  void FreeBlockBuffer(TBRNTableFileBuffer* buffer);

  TBRNFileStream* GetStream() const { return stream_.get(); }
  void ResetAccessMode();

 private:
  friend class TBRNTableFileSet;
  friend class TBRNTableOperation;
  // The flush for room deferred by earlier operations, over the file's set.
  void flushDeferredRoom();

  // The three steps of the flush protocol, each holding the file: the
  // header with the write-in-progress flag, the blocks, the header without
  // it. sync: reach the disk before the step ends.
  bool flushNeeded() const { return headerModified_ || dirty_.Count > 0 || truncatePending_; }
  bool flushBracketed() const;
  // The header records of a flush's first and last steps are made for
  // every file (prepare...) before any is written, so that the journal
  // takes the records of all of them in one write. prepareBeginFlush also
  // makes the header the last step will write (the blocks between change
  // none of its fields) and notes it in the journal then, so that the
  // journal goes out once per flush; prepareEndFlush notes its record only
  // when it came out otherwise.
  void prepareBeginFlush();
  void beginFlush(bool sync);
  void flushBlocks(bool sync);
  void prepareEndFlush();
  void endFlush(bool sync);

  // An emptied file's old blocks are kept up to this many bytes; a longer
  // one, once cut, leaves a failed flush to repair.
  static constexpr int64_t kMaxKeptTailBytes = int64_t(64) * 1048576;
  // Starts the record: the length, the header record and the cache state.
  void openFlushUndo();
  // Keeps the bytes of [offset, offset + length) that the file holds.
  void keepOldBytes(int64_t offset, int64_t length);
  // The truncation of an emptied file, its old blocks kept first.
  void truncateToHeaderArea();
  // The old bytes past the header area of a file about to be emptied, or
  // the note that they are too many to keep.
  void keepTail();
  // The old bytes of every block this flush will write, before it writes
  // any (a journaled flush).
  void keepOldBlocks();
  // The way back, each step over every file before the next: the flag
  // again where it was cleared, the old blocks and length, the old header;
  // so that a header without the flag never stands over a mix of blocks.
  void reflagHeader(bool sync);
  void restoreBlocks(bool sync);
  void restoreHeader(bool sync);
  // The cache as before the flush: every block it took dirty again, the
  // counters and flags as they stood; restored tells whether the file is
  // back as it was (else its flag may be set on disk).
  void restoreFlushState(bool restored);
  void closeFlushUndo();
  // The statement's rollback (TBRNTableFileSet::RollbackJournal), in the
  // order of a failed flush's, from what the statement journal kept of
  // this file: the flag on; the old blocks and length; the old header
  // record, its change counter moved one past the one the file carries.
  void flagForJournal(bool sync);
  void restoreJournalBlocks(const TBRNFlushJournal::StatementFile& kept, bool sync);
  void restoreJournalHeader(const TBRNFlushJournal::StatementFile& kept, bool sync);
  // The level at the open depth, emptied and marked as beginning now (its
  // header image and sharing are the caller's); the depth is unchanged.
  TBRNOperationLevel& resetNextLevel();
  // Operation hooks of the cache.
  void notePinned(TBRNTableFileBuffer* buffer);
  // A new record of the block in the image level, held (the caller fills
  // in its image).
  TBRNBlockImage& addImage(TBRNOperationLevel& level, TBRNTableFileBuffer* buffer);
  // Turns the block's delta in each of the first levels open levels into
  // its image, before a change the delta does not record.
  void settleDeltas(TBRNTableFileBuffer* buffer, int32_t levels);
  // The block's image from its bytes and a delta of them.
  static void imageFromDelta(const TBRNTableFileBuffer& buffer, TBRNBlockImage& image);
  void noteReleased(TBRNTableFileBuffer* buffer);
  void staleOperations();
  // The open level that records images: the top one not shared.
  TBRNOperationLevel& imageLevel() { return *operations_.Levels[size_t(operations_.ImageLevel)]; }
  // Puts the images of the level that records them back into the blocks
  // and the header, leaving that level open and empty.
  void restoreImageLevel();
  // Takes a buffer out of the cache and out of the dirty blocks.
  void forgetBuffer(TBRNTableFileBuffer* buffer);

  void createNewFile();
  // createNewFile up to the building file written (see
  // StartOpenOrCreate).
  bool startNewFile();
  // Syncs the building file just written and renames it into place; on
  // failure the building file goes and the error is raised.
  void syncAndFinishCreate();
  // Writes a new file under its building name whole: its blocks, then the
  // header a flush would leave (the change counter advanced when the file
  // is bracketed, no write flag), synced when sync. Neither the flag's
  // bracket nor the flush journal: until the rename no one opens the file
  // under its name, and a stop leaves only the building file. A failure
  // leaves the change counter as it was.
  void writeBuildingFile(bool sync);
  void writeHeaderRecord(bool incrementCounter);
  // The two halves of writeHeaderRecord: the record made in headerStream_
  // (and noted in the journal of a flush), its size; then written.
  int32_t prepareHeaderRecord(bool incrementCounter);
  // prepareHeaderRecord without the journal's note.
  int32_t makeHeaderRecord(bool incrementCounter);
  void putHeaderRecord(int32_t size);
  // Header writes that leave a flagged record or a whole one when they land
  // in part (a write that fails after its first bytes, as on a disk that
  // fills in its middle), on a file whose later writes all fail: a record
  // that sets the flag changes no byte before it, and a record that clears
  // it finds every byte after it in place first. So in a plain record; an
  // enciphered one, whose bytes change together, is written whole.
  bool plainHeaderRecords() const;
  // Sets the flag of the record on disk by a write of that one byte, every
  // other byte of the record as the file holds it (noted in the flush's
  // journal when known).
  void putWriteFlag();
  // Writes the record in headerStream_ (size bytes, the flag clear) over a
  // flagged one: when the bytes after the flag differ from the record last
  // written (or that is not known), those bytes first (synced when sync,
  // so that no order of writes puts the clear flag ahead of them), then
  // the whole record. The journal's records are the caller's to write.
  void putClearingHeaderRecord(int32_t size, bool sync);
  void closeStream();
  // The end of an open, stream_ standing and the header held: the file's
  // creation time, and the blocks kept at the last close dropped unless
  // they still describe this file. takenUp: stream_ is the kept handle's
  // file.
  void settleKeptCache(bool takenUp);
  // An open that failed after stream_ was opened: closed again, nothing of
  // the last close kept.
  void abandonOpen();
  // Header fields that later block accesses rely on.
  void checkHeaderBounds() const;
  bool isPlainHeader();

  // Cache internals.
  TBRNTableFileBuffer* pinBuffer(int32_t blockNumber, bool readAhead, uint8_t direction,
                                 int32_t readAheadCount, bool& restart, bool note) {
    // A block appended at NextBlock is never in the table: it goes to its
    // making without a search.
    TBRNTableFileBuffer* buffer = blockNumber == NextBlock ? nullptr : blocks_.Find(blockNumber);
    if (buffer == nullptr) {
      return getBufferSlow(blockNumber, readAhead, direction, readAheadCount, restart, note);
    }
    restart = false;
    buffer->Referenced = true;
    ++CacheHits;
    buffer->Pin();
    buffer->EnsureHeaderRead();
    if (note && operations_.Depth > 0) notePinned(buffer);
    return buffer;
  }
  TBRNTableFileBuffer* getBufferSlow(int32_t blockNumber, bool readAhead, uint8_t direction,
                                     int32_t readAheadCount, bool& restart, bool note);
  void releaseSlow(TBRNTableFileBuffer* buffer);
  // A buffer for blockNumber (which is not cached), filed in the block
  // table; zeroed (when given) tells whether its bytes are known to be all
  // zero. A failure leaves no buffer taken out of the cache unfreed.
  TBRNTableFileBuffer* cacheBuffer(int32_t blockNumber, bool* zeroed = nullptr);
  // A buffer for blockNumber, filed nowhere yet and owned by the caller
  // until cacheBuffer files it.
  TBRNTableFileBuffer* acquireBuffer(int32_t blockNumber, bool* zeroed);
  TBRNTableFileBuffer* newBuffer(int32_t blockNumber, bool* zeroed);
  TBRNTableFileBuffer* reuseBuffer(int32_t blockNumber, bool* zeroed);
  static bool isEvictable(const TBRNTableFileBuffer* buffer);
  TBRNTableFileBuffer* findEvictable();
  // Reads count blocks from first in one read; the first needed blocks
  // must be in the file. Fills the cache with them, blockNumber last, or
  // with keep only blockNumber, keeping the run's bytes.
  void readAhead(int32_t blockNumber, int32_t first, int32_t count, int32_t needed, bool keep);
  // A fresh buffer for a block that is not cached, filled with bytes.
  void installBlock(int32_t blockNumber, const uint8_t* bytes);
  // Blocks in the run around a missed block (1: the block alone).
  int32_t missSpan() const;
  // The kept bytes of a block, or nullptr.
  uint8_t* keptBlock(int32_t blockNumber) {
    return aheadRuns_.KeptBlock(blockNumber, missSpan(), GetBlockSize());
  }
  void addToTable(TBRNTableFileBuffer* buffer);
  void removeFromTable(TBRNTableFileBuffer* buffer);
  // Takes the buffer out of the cache and frees it, or marks it dead when
  // it is pinned. With KeepSpare an unpinned buffer is kept for newBuffer
  // instead, while the cached and spare buffers together stay within the
  // capacity. Without filed, the caller takes it out of the block table
  // (or empties the table) itself and gives in cachedLeft the buffers
  // that stay cached.
  void discardBuffer(TBRNTableFileBuffer* buffer, bool keepSpare = false, bool filed = true,
                     int32_t cachedLeft = 0);
  // Discards (as discardBuffer, filed) the cached buffers that choose
  // picks, group by group in block order, while more than limit are
  // cached; with limit below 0, every one it picks.
  template <typename Choose>
  void discardChosen(Choose&& choose, bool keepSpare, int32_t limit);
  // A buffer of this cache (or nullptr) as owned, freed where it came from.
  TBRNOwnedBuffer own(TBRNTableFileBuffer* buffer) {
    return TBRNOwnedBuffer(buffer, TBRNBufferDisposer{&bufferRuns_});
  }
  void freeAllBuffers();

  TBRNTableFileHost* host_;
  TBRNFileManager* files_;
  std::string tableName_;
  std::string extension_;
  std::unique_ptr<TBRNFileStream> stream_;
  TBRNMemoryStream headerStream_;
  // The header record as the last header read found it on disk, or as
  // the last whole header write put it there.
  TBRNDiskHeaderImage diskHeader_;
  // The walk of the last read-ahead, the run being read, and the runs
  // read around missed blocks, as they stand on disk: a later miss inside
  // one is served without a read, and a flush may fill a gap with them.
  TBRNReadAheadRuns aheadRuns_;
  // Before the buffers' lists, so that it outlives every buffer in them.
  TBRNBufferRuns bufferRuns_;
  // The cached buffers by block number, each owned by this manager (freed
  // by discardBuffer, DropCache or freeAllBuffers) and marked Cached. No
  // list of them besides: a million cached rows pay no pointer each.
  TBRNBlockTable blocks_;
  TBRNCacheRoom room_;
  // The queued buffers: counted, and listed while they are few.
  TBRNDirtyBlocks dirty_;
  // The creation time of the file the stream holds, asked once when it is
  // opened or made; 0 for a Transient file, which keeps nothing.
  int64_t openCreated_ = 0;
  // What a Close(true) kept for the next Open: the handle, which that Open
  // takes up only for the file the name still leads to (and then knows its
  // creation time without asking), the header and the cache (see Open).
  TBRNKeptFileHandles kept_;
  std::vector<TBRNOwnedBuffer> dead_;
  // Buffers of a dropped cache kept for the blocks that come next: a table
  // emptied and filled again (a query result built at every execution)
  // allocates no buffer per block. Never pinned, held or listed.
  std::vector<TBRNOwnedBuffer> spare_;
  TBRNTableFileAccess access_ = TBRNTableFileAccess::Shared;
  bool headerModified_ = false;
  bool truncatePending_ = false;
  std::unique_ptr<TBRNCompressionManager> compression_;
  TBRNTableFileSet* fileSet_ = nullptr;
  // The operation levels, open and kept for reuse.
  TBRNOperationLevels operations_;
  bool keepWriteTime_ = false;
  // The flush while it runs: its undo record, the table's flush journal
  // (while a flush of its set runs, else none), its run buffers.
  TBRNFileFlush flush_;
};

}  // namespace brn
