#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "foundation/files/file_manager.h"
#include "platform/os_file.h"

namespace brn {

class TBRNEngineServices;

// A file on disk: one system handle shared by all its streams, opened shared
// or exclusive. Reads and writes go through the file position that the
// handle would keep. Byte-range locks are also taken from the system unless
// the manager had exclusive access when the handle was opened. A flush makes
// the contents durable, and the folder entry too when the file was created
// since; a rename syncs the folders at once. Both leave the folder sync to
// the calling thread's folder sync batch when one is open. Failures of size
// queries, size changes, flushes and closes raise the file error (600).
// Every operation runs under the file's critical section, so the streams of
// several threads may use one file at once; only positional reads and the
// system calls of range locks and unlocks run outside it (except the rare
// move of a grouped byte when its owner lock goes, made inside so that
// nothing moves meanwhile): such a call
// stands between two critical sections of its own, each entered once and
// left at its end (a guard's scope, never left and entered again inside),
// and the ranges and bytes it names stay marked in flight in between, so no
// other thread takes, releases or narrows them meanwhile. A scratch file
// (CreateScratchFile) lives in memory until it outgrows
// kScratchBytesInMemory: then it is made on disk with its bytes so far and
// goes on as any other; its range locks stay in the process either way.
class TBRNOSFile : public TBRNFile {
 public:
  explicit TBRNOSFile(TBRNFileManager* manager) : TBRNFile(manager) {}
  ~TBRNOSFile() override;

  TOSFileHandle Handle = InvalidOSFileHandle;  // none while the file is closed
  TOSFileIdentity Identity;                     // of the file Handle holds

  int64_t GetSize() override;
  void SetSize(int64_t size) override;
  int64_t GetCreated() override;
  int64_t GetModified() override;
  std::unique_ptr<TBRNFileStream> CreateNew() override;
  // The first opening opens the handle; a file that cannot be opened for
  // writing is opened read-only, and all its streams are read-only.
  std::unique_ptr<TBRNFileStream> Open(bool readOnly) override;
  std::unique_ptr<TBRNFileStream> OpenIfThere(bool readOnly) override;
  void Close() override;
  void Rename(const std::string& newName) override;
  void Delete() override;
  void Flush() override;
  // Flush in two halves, for FlushFilesTogether: the contents (safe on
  // any thread: under the critical section; false with the system's
  // reason), then the folder entry of a new file (on the thread whose
  // folder sync batch is to take it).
  bool FlushContents(std::string& osText);
  void FlushFolder();
  void LeaveNameToRename() override;
  // A shared opening on disk holding no range lock (the caller checked) is
  // kept with its share lock given back.
  bool SetAside(TBRNKeptHandle& kept) override;
  bool TakeUp(TBRNKeptHandle& kept, bool nameCurrent) override;
  int32_t Read(void* buffer, int32_t count) override;
  // The one transfer outside the critical section: a positional read
  // neither reads nor moves FilePosition, and the handle stays open while
  // the caller's stream does, so concurrent sessions' looks at a header do
  // not queue behind each other or behind a stream that holds the file.
  int32_t ReadAt(int64_t offset, void* buffer, int32_t count) override;
  int32_t Write(const void* buffer, int32_t count) override;
  int64_t Seek(uint8_t origin, int64_t offset) override;
  // False only when another opening holds a byte of the range (in this
  // process or another), which is worth waiting on. Any other failure of
  // the system's lock (a descriptor that no longer leads to the file, a
  // file system without locks) raises the file error with the system's
  // text at once: waiting would not end it. LockGroupedByte the same.
  bool LockRange(int64_t offset, int64_t length) override;
  bool UnlockRange(int64_t offset, int64_t length) override;
  bool NarrowRange(int64_t offset, const std::vector<int64_t>& keep) override;
  // With system locks, the group's holders in this process share the locks
  // of the system on their bytes: a holder that finds one of them taken
  // only counts itself; one that finds none takes its own byte, as a lone
  // holder would (several arriving at once each take theirs). A holder that
  // leaves while others hold keeps its byte's lock in the system while its
  // owner lock lasts (the byte is still no one else's) unless another one
  // is taken; the last holder releases them all. When an owner lock goes
  // while others hold, the lock on its byte moves to another holder's byte
  // first (taken before the old one goes). So another process finds the
  // group's whole range taken exactly while a holder here holds, and never
  // a byte of its own. A holder's system calls run outside the critical
  // section, its byte marked in flight meanwhile (no range over it is
  // taken); one whose byte is still being released by another waits for
  // that. The caller does not hold the file's critical section.
  bool LockGroupedByte(int64_t offset, int64_t groupOffset, int64_t groupLength,
                       int64_t owner) override;
  // The process's own list first; then, with system locks, the system's
  // answer for other processes (one system call, outside the critical
  // section), which is reused for kFreeTestReuseNs when it found the range
  // free: readers ask around every statement, and a writer of another
  // process waits that much longer at most. The caller's stream keeps the
  // file open.
  bool IsRangeLocked(int64_t offset, int64_t length) override;
  static constexpr int64_t kFreeTestReuseNs = 1000000;

  // Opens the handle (creating and truncating when create); false with the
  // system's error when it cannot. The caller holds the file's critical
  // section.
  bool OpenHandle(bool create);
  // The same, telling whether the file carries the read-only attribute.
  bool OpenHandle(bool create, bool& writeProtected);
  // Whether the file's bytes are in memory, not on disk yet; asked under
  // the file's critical section (or by the session that made the file).
  bool InMemory() const { return inMemory_; }

 private:
  // The opening of Open when no stream has the file open yet; false with
  // the system's error when the file cannot be opened. Under the critical
  // section.
  bool openFirstHandle();
  int64_t FileTime(bool created);
  // The folder half of Flush, under the critical section.
  void flushFolder();
  // After a system lock that failed (errno its error): raises the file
  // error unless the range was held by another opening. Outside the
  // critical section.
  void raiseUnlessHeld();
  // A scratch file in memory reaching end bytes: made on disk past the
  // limit (with the file's create error when it cannot), else its bytes
  // grow. Under the critical section.
  void reserveInMemory(int64_t end);
  // Makes the file on disk with the bytes held so far; when that fails the
  // file stays in memory, nothing of it on disk, and the failure is raised.
  void leaveMemory();
  // Copies what the bytes in memory hold at offset; the bytes copied.
  int32_t readFromMemory(int64_t offset, void* buffer, int32_t count) const;
  // UnlockRange of a grouped byte with system locks runs in three steps,
  // so that each critical section is whole: the first and the last run
  // under the section (each entered once by UnlockRange), the system calls
  // between them outside it.
  struct TLockedByte;
  struct TGroupRelease {
    int64_t Offset = 0;  // the holder's byte
    int64_t Group = 0;   // its group's first byte
    // The bytes whose locks go in the system; they stay in the group's
    // Releasing list and the holder's byte stays listed in flight until
    // endGroupedRelease, so no other thread takes or releases them
    // meanwhile.
    std::vector<TLockedByte> Bytes;
  };
  // Under the section, with found held and not in flight: counts the
  // holder out. True when that is all (its byte was dropped from the list,
  // nothing to release in the system); false with release naming the
  // bytes to release outside the section.
  bool beginGroupedRelease(TBRNFileLocks::iterator found, TGroupRelease& release);
  // Under the section, after the system calls: kept names the bytes whose
  // release failed (savedError their error), which stay locked with the
  // holder counted again. Answers whether every release succeeded.
  bool endGroupedRelease(const TGroupRelease& release, const std::vector<TLockedByte>& kept,
                         int savedError);
  // Before the owner lock at owner goes: every group's lock on a byte it
  // owns is released, after another holder's byte took it where holders
  // rely on it. False (with errno) when that fails; the owner lock must
  // then stay. Under the critical section.
  bool releaseBytesOf(int64_t owner);

  // A group's locks of the system. Holders counts this process's holders
  // of the group's bytes; Locked the bytes locked in the system (each with
  // the owner lock it belongs to); Releasing the bytes whose release is
  // under way. While a holder counts, Locked is empty only while every
  // holder is taking its own byte.
  struct TLockedByte {
    int64_t Byte;
    int64_t Owner;
  };
  struct TGroupLocks {
    int64_t End = 0;  // the group's last byte
    int32_t Holders = 0;
    std::vector<TLockedByte> Locked;
    std::vector<int64_t> Releasing;
    bool Unused() const { return Holders == 0 && Locked.empty() && Releasing.empty(); }
  };

  int64_t FilePosition = 0;
  bool SystemLocks = false;  // byte-range locks go to the system as well
  // Created since the last flush: the next flush also syncs the folder, so
  // that a file made durable is found under its name after a crash.
  bool FolderSyncPending = false;
  // The handle holds the exclusive share lock: a temporary file can then go
  // before its handle closes, without probing for other holders.
  bool HeldExclusively = false;
  // A temporary file's name went with its last close; its delete is done.
  bool DeletedOnClose = false;
  // A scratch file not made on disk: its bytes are these.
  bool inMemory_ = false;
  std::vector<uint8_t> bytes_;
  // By the group's first byte: the groups with holders in this process
  // (system locks only).
  std::map<int64_t, TGroupLocks> groups_;
  // Ranges (by first byte) the system last found free, with when (steady
  // clock, ns); a few at most.
  std::vector<std::pair<int64_t, int64_t>> freeTests_;
};

// The manager of files on disk. Names work on the disk: listing, existence,
// times and sizes ask the file system, not the table.
class TBRNOSFileManager : public TBRNFileManager {
 public:
  explicit TBRNOSFileManager(TBRNEnvironment* environment) : TBRNFileManager(environment) {}

  bool GetInMemory() override;
  bool GetMatchCase() override;
  TBRNFile* CreateFileObject() override;
  // The mask is matched by the file system's rules: '*', '?' and "*.*",
  // ignoring case. Directories are skipped; names come sorted.
  void ListFiles(const std::string& mask, bool withExtensions, TBRNStringsList& list) override;
  bool FileExists(const std::string& name) override;
  int64_t GetFileCreated(const std::string& name) override;
  int64_t GetFileModified(const std::string& name) override;
  int64_t GetFileSize(const std::string& name) override;
  bool DirectoryExists(const std::string& path) override;
  // Creates the directory and every missing directory above it; "/" and
  // drives exist already.
  bool ForceDirectory(const std::string& path) override;
  std::shared_ptr<TBRNSharedCounters> OpenSharedCounters(const std::string& name) override;
  bool RemoveDirectory(const std::string& path) override;
  void SyncFolderOf(const std::string& name) override;
  std::string GetFileIdentity(const std::string& name) override;
};

// The OS manager of the engine: exclusive access follows the engine's
// setting, read at every call; table files may grow to 4 GB.
class TBRNEngineOSFileManager : public TBRNOSFileManager {
 public:
  TBRNEngineOSFileManager(TBRNEnvironment* environment, TBRNEngineServices* engineManager)
      : TBRNOSFileManager(environment), EngineManager(engineManager) {}

  TBRNEngineServices* EngineManager;

  bool GetExclusiveAccess() override;
  int64_t GetMaxRowsetFileSize() override;
  int64_t GetMaxTableFileSize() override;
};

// The engine's manager when large files are supported.
class TBRNEngineLargeOSFileManager : public TBRNEngineOSFileManager {
 public:
  using TBRNEngineOSFileManager::TBRNEngineOSFileManager;

  int64_t GetMaxRowsetFileSize() override;
  int64_t GetMaxTableFileSize() override;
};

bool CreateDirectoryPath(const std::string& path);
// The directory must be empty.
bool RemoveDirectoryPath(const std::string& path);

// Makes the contents of every stream's file durable, as each stream's Flush
// would, with the syncs of files on disk running at once on threads of
// their own; then the folder entries of new files (on the calling thread,
// so its folder sync batch takes them). A stream whose file is not on disk
// (in memory, recorded) makes the whole group flush one after the other.
// The first failure raises the file error once every sync has returned.
void FlushFilesTogether(const std::vector<TBRNFileStream*>& streams);
// The same, and ends names (the outermost folder sync batch of the calling
// thread) meanwhile: its folder syncs run on a thread of their own, so
// that the group waits about as long as one sync. So the names noted may
// become durable before the contents: only for files that nothing durable
// names until this returns. When anything is not on disk, the folders
// sync first, then the contents, in order. The first failure (the
// contents' before the folders') raises once both are done.
void FlushFilesTogether(const std::vector<TBRNFileStream*>& streams, TBRNFolderSyncBatch& names);

}  // namespace brn
