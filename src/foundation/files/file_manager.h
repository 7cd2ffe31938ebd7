#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/core/stream.h"
#include "foundation/runtime/sections.h"
#include "platform/os_file.h"

namespace brn {

class TBRNEnvironment;
class TBRNFileManager;
class TBRNFileStream;
class TBRNStringsList;
class TBRNSharedCounters;

// One in-process byte-range lock.
struct TBRNFileLock {
  int64_t StartOffset = 0;
  int64_t EndOffset = 0;  // last byte: StartOffset + Length - 1
  int64_t Length = 0;
  // A system call taking or releasing the range is under way outside the
  // file's critical section: the range counts as held for overlaps, and no
  // one else may release or narrow it meanwhile.
  bool InFlight = false;
  // A byte taken by LockGroupedByte: its group's first byte, and the lock
  // (of the same holder) that its byte belongs to; -1 for every other lock.
  int64_t Group = -1;
  int64_t Owner = -1;
};

// By StartOffset: a transaction may hold a lock byte for each of a million
// changed rows and release them front to back, so both ends stay cheap.
using TBRNFileLocks = std::map<int64_t, TBRNFileLock>;

// The handle of a closed file kept by its one user for that user's next
// opening of the same name (a closed table's files, kept for its next
// open), so that the opening need not be made again. While kept it holds no
// share lock: to every other opening, delete, rename or replacement, in
// this process or another, the file is as unused as after a close. The
// next opening takes it up only for the very file the name still leads to
// (see OSTakeUpFile); otherwise it is closed and the name opened afresh.
// A process keeps at most kMaxKept handles so, within its share of the
// system's limit on open handles; past that a close closes. Used by one
// thread at a time.
class TBRNKeptHandle {
 public:
  TBRNKeptHandle() = default;
  ~TBRNKeptHandle() { Drop(); }
  TBRNKeptHandle(const TBRNKeptHandle&) = delete;
  TBRNKeptHandle& operator=(const TBRNKeptHandle&) = delete;

  bool Held() const { return Handle != InvalidOSFileHandle; }
  // Closes the handle kept; nothing when none is.
  void Drop() noexcept;
  // Gives the handle kept to the caller, who closes it; nothing is kept
  // after.
  TOSFileHandle Release() noexcept;
  // Takes a handle of name to keep; false (nothing kept, the caller closes
  // it) when the process keeps its most already.
  bool Keep(const std::string& name, TOSFileHandle handle, const TOSFileIdentity& identity,
            bool readOnly) noexcept;
  // Whether the last opening given this handle took it up.
  bool TakenUp() const { return takenUp_; }
  // Closes the handle kept when its name no longer leads to its file (the
  // file was deleted, renamed away or replaced since), so that the space of
  // a deleted file comes back; one look at the name. Nothing when none is
  // kept.
  void DropWhenReplaced() noexcept;

  std::string Name;
  TOSFileHandle Handle = InvalidOSFileHandle;
  TOSFileIdentity Identity;
  bool ReadOnly = false;
  // Whether the file carried the read-only attribute when it was kept: a
  // take-up that does not look at the name again keeps it.
  bool WriteProtected = false;

  static int32_t MaxKept();

 private:
  friend class TBRNFileManager;
  bool takenUp_ = false;
};

// One file of a manager, shared by every stream that has it open. Its
// critical section serialises every operation on the file, its position,
// open count, lock list and list of streams. The manager's table owns the
// file; streams only view it.
class TBRNFile {
 public:
  explicit TBRNFile(TBRNFileManager* manager);
  virtual ~TBRNFile();
  TBRNFile(const TBRNFile&) = delete;
  TBRNFile& operator=(const TBRNFile&) = delete;

  TBRNFileManager* Manager;
  TBRNCriticalSection CriticalSection;
  bool Exclusive = false;     // the current opening excludes every other
  bool ReadOnly = false;      // the file is open read-only
  bool FileReadOnly = false;  // the file carries the read-only attribute
  bool Temporary = false;     // deleted when its last stream closes
  bool Scratch = false;       // made by CreateScratchFile
  bool Hidden = false;        // created hidden
  std::string Name;           // full path name, the key of the manager's table
  int32_t OpenCount = 0;      // streams that have the file open
  TBRNFileLocks Locks;        // sorted by StartOffset, never overlapping
  const uint64_t Serial;      // unique among the files of this process

  int32_t LockCount() const { return int32_t(Locks.size()); }

  virtual int64_t GetSize() = 0;
  virtual void SetSize(int64_t size) = 0;
  // Creation and last-write time as a TIMESTAMP; 0 when not available.
  virtual int64_t GetCreated() = 0;
  virtual int64_t GetModified() = 0;

  // Creates or truncates the file and returns a new stream on it.
  virtual std::unique_ptr<TBRNFileStream> CreateNew();
  // Opens the existing file and returns a new stream on it.
  virtual std::unique_ptr<TBRNFileStream> Open(bool readOnly);
  // Open, but nullptr rather than the open error when no file bears the
  // name (every other failure still raises it).
  virtual std::unique_ptr<TBRNFileStream> OpenIfThere(bool readOnly);
  // One stream less.
  virtual void Close();
  virtual void Rename(const std::string& newName);
  virtual void Delete();
  virtual void Flush();
  // The file gets its lasting name only by a rename, which makes the
  // folder durable itself: its flushes need not also sync the folder for
  // the name it was created under. Nothing for files without folders.
  virtual void LeaveNameToRename();
  // Hands the handle of a file whose one stream is closing to kept (see
  // TBRNKeptHandle); false when this file cannot be kept so (the base:
  // never). The caller holds the manager's and the file's sections.
  virtual bool SetAside(TBRNKeptHandle& kept);
  // A file object not open yet takes the handle kept up instead of opening
  // its name; false when it cannot (the handle is then still kept's).
  // nameCurrent: the caller knows that the name still leads to the handle's
  // file (see TakeUpFile), which is then not looked at.
  virtual bool TakeUp(TBRNKeptHandle& kept, bool nameCurrent);

  // Transfers at the file position, which they advance; the bytes moved, -1
  // on failure with the reason left in errno. A negative count or an array
  // range outside the array is a range error. The array forms check the range
  // and go through Read and Write. Callers go through TBRNFileStream, which
  // turns a failure or a short write into the file error.
  virtual int32_t ReadIntoArray(TBRNBytes& bytes, int32_t offset, int32_t count);
  virtual int32_t Read(void* buffer, int32_t count) = 0;
  virtual int32_t WriteFromArray(const TBRNBytes& bytes, int32_t offset, int32_t count);
  virtual int32_t Write(const void* buffer, int32_t count) = 0;
  // Reads at offset without using or moving the file position, so that a
  // small look at a fixed place (a header's change counter) neither seeks
  // nor waits for a stream that holds the file. The bytes read (short at
  // the end), or -1 with errno when the file cannot read that way (base:
  // ENOTSUP); the caller then reads through a stream as usual.
  virtual int32_t ReadAt(int64_t offset, void* buffer, int32_t count);
  // Origin 0 from the start, 1 from the position, 2 from the end; the new
  // position.
  virtual int64_t Seek(uint8_t origin, int64_t offset) = 0;

  // Byte-range locks that never wait: a conflict is reported by the result.
  // A range overlapping one of the file's locks is refused, as is a negative
  // offset or length. Unlocking names the range by its first byte and
  // releases exactly the range locked there.
  virtual bool LockRange(int64_t offset, int64_t length);
  virtual bool UnlockRange(int64_t offset, int64_t length);
  // Narrows the range locked at offset to the single bytes of keep (offsets
  // inside it, ascending, no repeats), releasing the rest: the kept bytes
  // stay locked throughout, with no moment in which another holder could
  // take them. False when no range starts at offset or a kept byte lies
  // outside it (nothing changes then).
  virtual bool NarrowRange(int64_t offset, const std::vector<int64_t>& keep);
  // Locks the single byte at offset as one of a group: the groupLength
  // bytes from groupOffset, in which every holder, of this process or
  // another, takes either the one byte that is its own while it holds its
  // lock at owner (a byte no other holder ever takes) or, exclusively, the
  // whole group. The caller holds the lock at owner (outside the group) and
  // releases offset before it. In the process the byte is held, refused and
  // released (UnlockRange) as LockRange's are. Such holders exclude one
  // another only through a whole group, so the system need hold just one
  // byte of the group for all of this process's holders together (see
  // TBRNOSFile). The base locks in the process alone.
  virtual bool LockGroupedByte(int64_t offset, int64_t groupOffset, int64_t groupLength,
                               int64_t owner);
  // Whether any holder, of this process or (with system locks) another,
  // holds a lock over a byte of the range. A test only: the answer may be
  // stale by the time the caller acts on it.
  virtual bool IsRangeLocked(int64_t offset, int64_t length);

  void Lock() { CriticalSection.Enter(); }
  void Unlock() { CriticalSection.Leave(); }

  // Whether keep lists bytes of range, ascending and without repeats: what
  // NarrowRange may keep of it.
  static bool CanNarrowTo(const TBRNFileLock& range, const std::vector<int64_t>& keep);
  // The lock starting at offset, nullptr when there is none.
  const TBRNFileLock* FindLock(int64_t offset) const;

  // The file error (600) for a failing system call; the reason is the
  // system's text of the calling thread's last error.
  [[noreturn]] void RaiseOSError();
  [[noreturn]] void RaiseCreateError(const std::string& osText);
  [[noreturn]] void RaiseOpenError(const std::string& osText);
  [[noreturn]] void RaiseRenameError(const std::string& newName, const std::string& osText);
  [[noreturn]] void RaiseDeleteError(const std::string& osText);
  [[noreturn]] void RaiseReadError(const std::string& osText);
  [[noreturn]] void RaiseWriteError(const std::string& osText);
  [[noreturn]] void RaiseFlushError(const std::string& osText);

 protected:
  // The last OS error of the calling thread and its system text.
  static std::string LastOSErrorText();
  // The position a seek from origin reaches; a range error when it does not
  // fit 64 bits.
  static int64_t SeekTarget(uint8_t origin, int64_t offset, int64_t position, int64_t size);
  // A range error for a negative transfer count.
  static void CheckTransferCount(int32_t count);
  // A new stream on the file, registered so that the manager can detach it.
  std::unique_ptr<TBRNFileStream> NewStream(bool readOnly);
  // Adds lock to Locks at the position hint names, and removes the lock at
  // found. A removed lock's node is kept for the next one added, so that a
  // session locking and unlocking a byte around every statement allocates
  // nothing while it holds the critical section. The caller holds it.
  void AddLock(TBRNFileLocks::const_iterator hint, const TBRNFileLock& lock);
  void DropLock(TBRNFileLocks::iterator found);

 private:
  friend class TBRNFileManager;
  friend class TBRNFileStream;

  // The node of the lock removed last, empty when none is kept.
  TBRNFileLocks::node_type spareLock_;

  // The streams viewing this file, under CriticalSection.
  std::vector<TBRNFileStream*> streams_;
};

// The table owns its files: a file is freed only by being removed from it.
using TBRNFiles = std::vector<std::unique_ptr<TBRNFile>>;

// The table of a process's open files and the operations on file names. The
// table is sorted by name, compared as the file system compares names
// (exactly, with '\' and '/' the same separator). Every failure, of the
// operations on names and of reads, writes, flushes and size changes through
// the streams, is an EBRNException 600. The manager's lock is always taken
// before a file's. All operations may be called from several threads at once.
// Streams should be destroyed before their manager; a stream that outlives it
// is detached: every use then throws std::logic_error and its destruction
// does nothing.
class TBRNFileManager {
 public:
  explicit TBRNFileManager(TBRNEnvironment* environment);
  virtual ~TBRNFileManager();
  TBRNFileManager(const TBRNFileManager&) = delete;
  TBRNFileManager& operator=(const TBRNFileManager&) = delete;

  TBRNEnvironment* Environment;
  TBRNFiles Files;
  TBRNCriticalSection CriticalSection;

  int32_t Count() const { return int32_t(Files.size()); }
  int32_t Capacity() const { return int32_t(Files.capacity()); }

  virtual bool GetExclusiveAccess();
  // true: files exist only in the table.
  virtual bool GetInMemory();
  // Case-sensitive mask matching in ListFiles.
  virtual bool GetMatchCase();
  // The largest sizes the table storage lets a row file and a table's other
  // files reach.
  virtual int64_t GetMaxRowsetFileSize();
  virtual int64_t GetMaxTableFileSize();
  virtual TBRNFile* CreateFileObject() = 0;
  virtual std::unique_ptr<TBRNFileStream> CreateFileStream(TBRNFile* file);
  [[noreturn]] virtual void RaiseError(const std::string& text);
  [[noreturn]] virtual void RaiseCreateError(const std::string& name, const std::string& osText);
  [[noreturn]] virtual void RaiseOpenError(const std::string& name, const std::string& osText);
  [[noreturn]] virtual void RaiseAccessDenied(const std::string& name);
  [[noreturn]] virtual void RaiseNotFound(const std::string& name);
  [[noreturn]] virtual void RaiseRenameError(const std::string& oldName, const std::string& newName,
                                             const std::string& osText);
  [[noreturn]] virtual void RaiseDeleteError(const std::string& name, const std::string& osText);
  // Reads that fail, writes that fail or store fewer bytes than asked, size
  // changes that fail and flushes that fail.
  [[noreturn]] virtual void RaiseReadError(const std::string& name, const std::string& osText);
  [[noreturn]] virtual void RaiseWriteError(const std::string& name, const std::string& osText);
  [[noreturn]] virtual void RaiseFlushError(const std::string& name, const std::string& osText);
  // Adds the file name (without directory, and without extension unless
  // withExtensions) of every file matching mask.
  virtual void ListFiles(const std::string& mask, bool withExtensions, TBRNStringsList& list);
  virtual bool FileExists(const std::string& name);
  virtual int64_t GetFileCreated(const std::string& name);
  virtual int64_t GetFileModified(const std::string& name);
  virtual int64_t GetFileSize(const std::string& name);
  virtual bool DirectoryExists(const std::string& path);
  virtual bool ForceDirectory(const std::string& path);
  virtual bool RemoveDirectory(const std::string& path);
  // Makes the entries of the folder that holds the file name durable (the
  // file error when that fails). Nothing for files without folders.
  virtual void SyncFolderOf(const std::string& name);
  // An identity of the file that bears the name now, empty when none does.
  // It changes when the name comes to another file (deleted and made
  // again, or another file renamed over it), and every process that looks
  // sees the same one. The base (files of this process only) tells its
  // file objects apart.
  virtual std::string GetFileIdentity(const std::string& name);
  // The identity of the machine's current boot: it changes with every
  // start of the operating system, so a file written in an earlier boot
  // tells a machine restart from a process that merely died. The base
  // reads the kernel's boot id once per process (empty when it cannot).
  virtual std::string GetBootId();
  // The shared counters kept in the file name (see TBRNSharedCounters),
  // seen alike by every user of this manager's files: for files that live
  // only in this process, counters in its memory. Raises the file's open
  // error when they cannot be had.
  virtual std::shared_ptr<TBRNSharedCounters> OpenSharedCounters(const std::string& name);

  std::unique_ptr<TBRNFileStream> CreateFile(const std::string& name, bool exclusive,
                                             bool temporary, bool hidden);
  // OpenFile that gives nullptr instead of raising when no file bears the
  // name, for callers to whom a missing file is an ordinary case: it costs
  // no look at the name before the opening, and no exception after it.
  std::unique_ptr<TBRNFileStream> OpenFileIfThere(const std::string& name, bool exclusive,
                                                  bool readOnly, bool hidden);
  // CreateFile of an exclusive temporary file for a scratch table of this
  // process: no other opening can ever share it, and it goes with its last
  // stream, so a manager on disk may keep its bytes in memory and make it
  // on disk only once it outgrows kScratchBytesInMemory. Until then its
  // name exists in this manager's table, not on the disk, its range locks
  // are this process's, a flush has nothing to make durable, and a failure
  // to make the file on disk comes with the write that outgrew the memory.
  std::unique_ptr<TBRNFileStream> CreateScratchFile(const std::string& name);
  static constexpr int64_t kScratchBytesInMemory = 1048576;
  std::unique_ptr<TBRNFileStream> OpenFile(const std::string& name, bool exclusive, bool readOnly,
                                           bool hidden);
  // A shared opening of name that takes kept's handle up when kept holds
  // one of name for the file the name still leads to; kept is empty after,
  // and tells whether its handle was taken up.
  std::unique_ptr<TBRNFileStream> OpenFile(const std::string& name, bool readOnly,
                                           TBRNKeptHandle& kept);
  // The same opening only when kept's handle can be taken up (kept is
  // empty after); nullptr otherwise, kept's handle still kept and the
  // name not opened. nameCurrent: the caller knows that nothing deleted,
  // renamed or replaced the name since the handle was kept (every such
  // change of its files announces itself where the caller looks), so the
  // name is not looked at and the file keeps the write protection it had.
  std::unique_ptr<TBRNFileStream> TakeUpFile(const std::string& name, bool readOnly,
                                             TBRNKeptHandle& kept, bool nameCurrent = false);
  // Closes stream, keeping its file's handle in kept when the stream is
  // the file's only one and the file is a shared opening on disk holding
  // no range lock; otherwise kept is empty after, as after a close.
  void CloseKeepingHandle(std::unique_ptr<TBRNFileStream> stream, TBRNKeptHandle& kept);
  void RenameFile(const std::string& oldName, const std::string& newName);
  void DeleteFile(const std::string& name);
  // Called by a stream's destructor.
  void ReleaseFile(TBRNFile* file);
  // Binary search: true with the file's position, else false with the
  // insertion point.
  bool FindFile(std::string_view name, int32_t& index) const;

 private:
  std::unique_ptr<TBRNFileStream> createFile(const std::string& name, bool exclusive,
                                             bool temporary, bool hidden, bool scratch);
  TBRNFile* RegisteredFile(const std::string& name);
  void InsertFile(std::unique_ptr<TBRNFile> file, int32_t index);
  // Takes the file at index out of the table; the caller now owns it.
  std::unique_ptr<TBRNFile> RemoveFileAt(int32_t index);
};

// Folder syncs put off on the calling thread. While a batch is open there,
// the folder sync that makes a new name durable (of a file made, other than
// a temporary one, and of a rename) is noted instead of done, and End
// syncs each noted folder once: several files made or renamed in one folder
// pay for one folder sync. Their names are durable only once End returned,
// so the caller ends the batch before anything counts on them (a write to a
// file that a copy made in the batch must be able to replace, a catalog
// naming a file made in it). A batch opened while another is open on the
// thread joins it: its End leaves the syncs to the outer batch's End. A
// batch left without End (an error unwinding) syncs what it noted and drops
// the failures. A batch belongs to the thread that made it and lives in its
// scope; the file managers it notes must outlive it.
class TBRNFolderSyncBatch {
 public:
  TBRNFolderSyncBatch();
  ~TBRNFolderSyncBatch();
  TBRNFolderSyncBatch(const TBRNFolderSyncBatch&) = delete;
  TBRNFolderSyncBatch& operator=(const TBRNFolderSyncBatch&) = delete;

  // Syncs every folder noted (the outermost batch only); the first failure
  // raises the file error, after the other folders were synced. Nothing
  // the second time.
  void End();
  // Notes the folder of name (of manager) when a batch is open on the
  // calling thread; false when none is, and the caller syncs at once.
  static bool Defer(TBRNFileManager* manager, const std::string& name);
  // End in two halves, so that the folder syncs may run on another thread
  // while the calling thread does other work: Detach closes the batch to
  // further notes on the calling thread (false for an inner batch, whose
  // notes its outer batch syncs: nothing else is done then); SyncDetached
  // then syncs what was noted as End does, on any one thread, once.
  bool Detach();
  void SyncDetached();
  // Every folder noted is one of a manager whose files are on disk.
  bool NotedOnDisk() const;

 private:
  struct TNoted {
    TBRNFileManager* Manager;
    std::string Name;
  };
  void syncAll(bool raise);

  TBRNFolderSyncBatch* outer_;
  std::vector<TNoted> noted_;
  bool ended_ = false;
  bool detached_ = false;
};

// One opening of a file, with its own position. The stream views its file
// and never frees it; it must be used by one thread at a time. Reads that
// fail, and writes, size changes and flushes that fail or fall short, raise
// the file error (600) with the system's reason; the stream position then
// counts the bytes that did move. A stream whose manager is gone throws
// std::logic_error on every use that needs the file.
class TBRNFileStream : public TBRNStream {
 public:
  explicit TBRNFileStream(TBRNFile* file);
  ~TBRNFileStream() override;

  TBRNFile* File;  // nullptr once detached from a destroyed manager
  bool Exclusive = false;
  bool ReadOnly = false;
  int64_t Position = 0;
  int32_t AcquireCount = 0;

  int64_t GetPosition() const override { return Position; }
  void SetPosition(int64_t position) override;
  int64_t GetSize() const override;
  // The position moves back to size when it was beyond.
  void SetSize(int64_t size) override;
  int64_t Seek(uint8_t origin, int64_t offset) override;
  int32_t ReadIntoArray(TBRNBytes& bytes, int32_t offset, int32_t count) override;
  int32_t Read(void* buffer, int32_t count) override;
  int32_t WriteFromArray(const TBRNBytes& bytes, int32_t offset, int32_t count) override;
  int32_t Write(const void* buffer, int32_t count) override;
  // The file's ReadAt: this stream's position stays; -1 (errno set) when
  // the file cannot read at an offset or the read failed; no file error.
  int32_t ReadAt(int64_t offset, void* buffer, int32_t count);

  std::string GetFileName() const;
  // The file carries the read-only attribute; callers then treat their
  // object as read-only.
  bool IsFileReadOnly() const;
  int64_t GetFileCreated() const;
  int64_t GetFileModified() const;
  // Locks (lock true) or unlocks a byte range of the file; false on a
  // conflict. Locks belong to the file: any stream may release them.
  bool SetRangeLock(bool lock, int64_t offset, int64_t length);
  // The file's LockGroupedByte; released with SetRangeLock(false, ...).
  bool LockGroupedByte(int64_t offset, int64_t groupOffset, int64_t groupLength, int64_t owner);
  // The file's IsRangeLocked.
  bool IsRangeLocked(int64_t offset, int64_t length);
  // The file's NarrowRange.
  bool NarrowRangeLock(int64_t offset, const std::vector<int64_t>& keep);
  void Flush();
  // The file's LeaveNameToRename.
  void LeaveNameToRename();
  // Pins the file to this stream: no other stream moves the file position
  // until Release, and reads and writes continue from the file's position
  // without seeking, so a run of consecutive pieces needs one positioning.
  void Acquire();
  void Release();

 private:
  // Puts the file position where this stream stands, unless pinned.
  void SyncFilePosition();
  // The file, or std::logic_error when the stream was detached.
  TBRNFile& OpenFile() const;
  // Counts a transfer and raises the file error for a failed or short one.
  int32_t CheckRead(int32_t done);
  int32_t CheckWrite(int32_t done, int32_t count);
};

}  // namespace brn
