#include "foundation/files/os_file_manager.h"

#include <pthread.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "foundation/files/engine_services.h"
#include "foundation/files/path_helpers.h"
#include "foundation/files/shared_counters.h"
#include "foundation/text/environment.h"
#include "foundation/text/string_list.h"
#include "foundation/types/date_time.h"

namespace brn {

namespace {

using FileGuard = std::lock_guard<TBRNCriticalSection>;

int64_t timestampOf(const TOSFileTime& time) {
  if (!time.Valid) return 0;
  TBRNTimestampParts parts;
  parts.Year = time.Year;
  parts.Month = time.Month;
  parts.Day = time.Day;
  parts.Hour = time.Hour;
  parts.Minute = time.Minute;
  parts.Second = time.Second;
  parts.MSecond = time.MSecond;
  int64_t timestamp = 0;
  return EncodeTimestamp(parts, timestamp, false) ? timestamp : 0;
}

bool pathInfo(const std::string& path, TOSFileInfo& info) {
  return OSGetFileInfo(OSNativePath(path).c_str(), info);
}

// "X:", what is left of a drive's root once its separator is removed.
bool isDrive(const std::string& path) {
  return path.size() == 2 && path[1] == ':' &&
         ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z'));
}

}  // namespace

// ---- TBRNOSFile

TBRNOSFile::~TBRNOSFile() {
  if (Handle != InvalidOSFileHandle) OSCloseFile(Handle);
}

bool TBRNOSFile::OpenHandle(bool create) {
  bool writeProtected = false;
  return OpenHandle(create, writeProtected);
}

bool TBRNOSFile::OpenHandle(bool create, bool& writeProtected) {
  bool exclusiveAccess = Manager->GetExclusiveAccess();
  std::string native = OSNativePath(Name);
  Handle = OSOpenFile(native.c_str(), create, ReadOnly, Exclusive || exclusiveAccess,
                      writeProtected, Identity);
  if (Handle == InvalidOSFileHandle) return false;
  FilePosition = 0;
  SystemLocks = !exclusiveAccess;
  HeldExclusively = Exclusive || exclusiveAccess;
  DeletedOnClose = false;
  return true;
}

std::unique_ptr<TBRNFileStream> TBRNOSFile::CreateNew() {
  FileGuard guard(CriticalSection);
  if (inMemory_) {
    bytes_.clear();
    FilePosition = 0;
  } else if (Handle == InvalidOSFileHandle) {
    ReadOnly = false;
    FileReadOnly = false;
    if (Scratch && Exclusive && Temporary) {
      // Most scratch tables (a small query result) live and go within one
      // statement: making and deleting their files would cost more than
      // the rest of the statement.
      inMemory_ = true;
      bytes_.clear();
      FilePosition = 0;
      SystemLocks = false;
      HeldExclusively = true;
      DeletedOnClose = false;
      FolderSyncPending = false;
    } else {
      if (!OpenHandle(true)) RaiseCreateError(LastOSErrorText());
      // The new name reaches the disk with the first flush that asks for
      // durability, or with the end of the thread's folder sync batch; a
      // temporary file never needs to survive a crash.
      FolderSyncPending = !Temporary && !TBRNFolderSyncBatch::Defer(Manager, Name);
    }
  }
  return TBRNFile::CreateNew();
}

void TBRNOSFile::reserveInMemory(int64_t end) {
  if (end > TBRNFileManager::kScratchBytesInMemory) leaveMemory();
}

void TBRNOSFile::leaveMemory() {
  const int64_t position = FilePosition;
  if (!OpenHandle(true)) RaiseCreateError(LastOSErrorText());
  FilePosition = position;
  // The ranges taken so far were never the system's, and no other opening
  // can share this file: its locks stay in the process.
  SystemLocks = false;
  FolderSyncPending = false;
  size_t written = 0;
  while (written < bytes_.size()) {
    const int64_t done = OSWriteFileAt(Handle, bytes_.data() + written,
                                       int64_t(bytes_.size() - written), int64_t(written));
    if (done <= 0) {
      if (done == 0) errno = ENOSPC;
      const std::string osText = LastOSErrorText();
      // Back in memory as before, the file on disk gone again.
      const TOSFileHandle handle = std::exchange(Handle, InvalidOSFileHandle);
      if (!OSDeleteHeldFile(OSNativePath(Name).c_str(), handle))
        OSDeleteFile(OSNativePath(Name).c_str());
      OSCloseFile(handle);
      RaiseWriteError(osText);
    }
    written += size_t(done);
  }
  inMemory_ = false;
  std::vector<uint8_t>().swap(bytes_);
}

std::unique_ptr<TBRNFileStream> TBRNOSFile::Open(bool readOnly) {
  FileGuard guard(CriticalSection);
  if (!openFirstHandle()) RaiseOpenError(LastOSErrorText());
  return TBRNFile::Open(readOnly);
}

std::unique_ptr<TBRNFileStream> TBRNOSFile::OpenIfThere(bool readOnly) {
  FileGuard guard(CriticalSection);
  if (!openFirstHandle()) {
    if (errno == ENOENT) return nullptr;
    RaiseOpenError(LastOSErrorText());
  }
  return TBRNFile::Open(readOnly);
}

bool TBRNOSFile::openFirstHandle() {
  if (OpenCount != 0 || Handle != InvalidOSFileHandle || inMemory_) return true;
  // The read-only attribute comes from the opening itself rather than
  // from a look at the name first: a file that carries it is opened
  // read-only, as is one that cannot be opened for writing.
  ReadOnly = false;
  FileReadOnly = false;
  bool writeProtected = false;
  if (!OpenHandle(false, writeProtected)) {
    // A file that is not there opens no better read-only.
    if (errno == ENOENT || errno == ENOTDIR) return false;
    ReadOnly = true;
    if (!OpenHandle(false, writeProtected)) return false;
  }
  FileReadOnly = writeProtected;
  if (writeProtected && !ReadOnly) {
    // Writable only because the system let this process past the
    // attribute (root): its handle must not write either.
    TOSFileHandle handle = std::exchange(Handle, InvalidOSFileHandle);
    OSCloseFile(handle);
    ReadOnly = true;
    if (!OpenHandle(false, writeProtected)) return false;
    FileReadOnly = true;
  }
  return true;
}

void TBRNOSFile::Close() {
  FileGuard guard(CriticalSection);
  TBRNFile::Close();
  if (OpenCount > 0) return;
  if (inMemory_) {
    // Never made on disk: it goes with its bytes and locks.
    inMemory_ = false;
    std::vector<uint8_t>().swap(bytes_);
    Locks.clear();
    DeletedOnClose = true;
    return;
  }
  if (Handle == InvalidOSFileHandle) return;
  TOSFileHandle handle = Handle;
  Handle = InvalidOSFileHandle;
  // A temporary file is deleted when its last stream closes: while the
  // handle still holds it, the name goes without the probe a delete by
  // name needs. When that fails the delete by name tries again.
  if (Temporary && HeldExclusively && !DeletedOnClose)
    DeletedOnClose = OSDeleteHeldFile(OSNativePath(Name).c_str(), handle);
  // The system drops a handle's range locks with it.
  if (SystemLocks) Locks.clear();
  groups_.clear();
  if (!OSCloseFile(handle)) RaiseOSError();
}

bool TBRNOSFile::SetAside(TBRNKeptHandle& kept) {
  FileGuard guard(CriticalSection);
  // A file made since whose name is not durable yet keeps that duty with
  // its close.
  if (inMemory_ || Handle == InvalidOSFileHandle || HeldExclusively || !SystemLocks ||
      FolderSyncPending || !groups_.empty())
    return false;
  if (!kept.Keep(Name, Handle, Identity, ReadOnly)) return false;
  kept.WriteProtected = FileReadOnly;
  if (!OSSetFileAside(Handle)) {
    // Still locked: it closes as usual, and the lock with it.
    kept.Release();
    return false;
  }
  Handle = InvalidOSFileHandle;
  return true;
}

bool TBRNOSFile::TakeUp(TBRNKeptHandle& kept, bool nameCurrent) {
  FileGuard guard(CriticalSection);
  if (OpenCount != 0 || Handle != InvalidOSFileHandle || inMemory_ || !kept.Held()) return false;
  bool writeProtected = kept.WriteProtected;
  if (nameCurrent
          ? !OSTakeUpKnownFile(kept.Handle)
          : !OSTakeUpFile(OSNativePath(Name).c_str(), kept.Handle, kept.Identity, writeProtected))
    return false;
  // A file that lost its write permission since opens read-only afresh.
  if (writeProtected && !kept.ReadOnly) {
    OSSetFileAside(kept.Handle);
    return false;
  }
  Handle = kept.Release();
  Identity = kept.Identity;
  ReadOnly = kept.ReadOnly;
  FileReadOnly = writeProtected;
  Exclusive = false;
  Hidden = false;
  FilePosition = 0;
  SystemLocks = true;
  HeldExclusively = false;
  DeletedOnClose = false;
  return true;
}

void TBRNOSFile::Rename(const std::string& newName) {
  FileGuard guard(CriticalSection);
  if (inMemory_) leaveMemory();
  std::string oldNative = OSNativePath(Name), newNative = OSNativePath(newName);
  if (!OSRenameFile(oldNative.c_str(), newNative.c_str())) {
    RaiseRenameError(newName, LastOSErrorText());
  }
  // Renames replace files that must survive a crash under their new name;
  // both folders are synced when they differ (or left to the thread's
  // folder sync batch).
  const bool sameFolder = ExtractPathDirectory(Name) == ExtractPathDirectory(newName);
  bool synced = true;
  if (!TBRNFolderSyncBatch::Defer(Manager, newName))
    synced = OSSyncDirectoryOf(newNative.c_str());
  if (synced && !sameFolder && !TBRNFolderSyncBatch::Defer(Manager, Name))
    synced = OSSyncDirectoryOf(oldNative.c_str());
  std::string osText = synced ? std::string() : LastOSErrorText();
  TBRNFile::Rename(newName);
  if (!synced) RaiseFlushError(osText);
}

void TBRNOSFile::Delete() {
  FileGuard guard(CriticalSection);
  if (std::exchange(DeletedOnClose, false)) return;
  std::string native = OSNativePath(Name);
  if (!OSDeleteFile(native.c_str())) RaiseDeleteError(LastOSErrorText());
}

void TBRNOSFile::Flush() {
  FileGuard guard(CriticalSection);
  // A temporary file never needs to survive a crash.
  if (inMemory_) return;
  if (!OSFlushFile(Handle)) RaiseFlushError(LastOSErrorText());
  flushFolder();
}

bool TBRNOSFile::FlushContents(std::string& osText) {
  FileGuard guard(CriticalSection);
  if (inMemory_ || Handle == InvalidOSFileHandle) return true;
  if (OSFlushFile(Handle)) return true;
  osText = LastOSErrorText();
  return false;
}

void TBRNOSFile::FlushFolder() {
  FileGuard guard(CriticalSection);
  if (inMemory_) return;
  flushFolder();
}

void TBRNOSFile::flushFolder() {
  if (FolderSyncPending) {
    if (!TBRNFolderSyncBatch::Defer(Manager, Name) &&
        !OSSyncDirectoryOf(OSNativePath(Name).c_str())) {
      RaiseFlushError(LastOSErrorText());
    }
    FolderSyncPending = false;
  }
}

void TBRNOSFile::LeaveNameToRename() {
  FileGuard guard(CriticalSection);
  FolderSyncPending = false;
}

int64_t TBRNOSFile::GetSize() {
  FileGuard guard(CriticalSection);
  if (inMemory_) return int64_t(bytes_.size());
  if (Handle == InvalidOSFileHandle) {
    TOSFileInfo info;
    if (!pathInfo(Name, info)) RaiseOSError();
    return info.Size;
  }
  int64_t size = OSGetFileSize(Handle);
  if (size < 0) RaiseOSError();
  return size;
}

void TBRNOSFile::SetSize(int64_t size) {
  FileGuard guard(CriticalSection);
  if (inMemory_) {
    if (size < 0) {
      errno = EINVAL;
      RaiseWriteError(LastOSErrorText());
    }
    reserveInMemory(size);
    if (inMemory_) {
      bytes_.resize(size_t(size));
      FilePosition = size;
      return;
    }
  }
  if (!OSSetFileSize(Handle, size)) RaiseWriteError(LastOSErrorText());
  FilePosition = size;
}

int64_t TBRNOSFile::FileTime(bool created) {
  FileGuard guard(CriticalSection);
  TOSFileInfo info;
  bool known = Handle != InvalidOSFileHandle ? OSGetHandleInfo(Handle, info) : pathInfo(Name, info);
  if (!known) return 0;
  return timestampOf(created ? info.Created : info.Modified);
}

int64_t TBRNOSFile::GetCreated() {
  return FileTime(true);
}

int64_t TBRNOSFile::GetModified() {
  return FileTime(false);
}

int32_t TBRNOSFile::Read(void* buffer, int32_t count) {
  CheckTransferCount(count);
  FileGuard guard(CriticalSection);
  if (inMemory_) {
    const int32_t done = readFromMemory(FilePosition, buffer, count);
    FilePosition += done;
    return done;
  }
  int64_t done = OSReadFileAt(Handle, buffer, count, FilePosition);
  if (done < 0) return -1;
  FilePosition += done;
  return int32_t(done);
}

int32_t TBRNOSFile::ReadAt(int64_t offset, void* buffer, int32_t count) {
  CheckTransferCount(count);
  // Only the one session that made a scratch file uses it: the look at the
  // flag needs no lock, the bytes are read under it.
  if (inMemory_) {
    FileGuard guard(CriticalSection);
    if (inMemory_) return readFromMemory(offset, buffer, count);
  }
  const TOSFileHandle handle = Handle;
  if (handle == InvalidOSFileHandle) {
    errno = EBADF;
    return -1;
  }
  return int32_t(OSReadFileAt(handle, buffer, count, offset));
}

int32_t TBRNOSFile::Write(const void* buffer, int32_t count) {
  CheckTransferCount(count);
  FileGuard guard(CriticalSection);
  if (inMemory_) {
    const int64_t end = FilePosition + count;
    reserveInMemory(end);
    if (inMemory_) {
      // A write past the end leaves zeros between, as a file on disk reads.
      if (end > int64_t(bytes_.size())) bytes_.resize(size_t(end));
      if (count > 0) std::memcpy(bytes_.data() + FilePosition, buffer, size_t(count));
      FilePosition = end;
      return count;
    }
  }
  int64_t done = OSWriteFileAt(Handle, buffer, count, FilePosition);
  if (done < 0) return -1;
  FilePosition += done;
  return int32_t(done);
}

int32_t TBRNOSFile::readFromMemory(int64_t offset, void* buffer, int32_t count) const {
  const int64_t size = int64_t(bytes_.size());
  if (offset < 0) {
    errno = EINVAL;
    return -1;
  }
  const int64_t done = offset >= size ? 0 : std::min<int64_t>(count, size - offset);
  if (done > 0) std::memcpy(buffer, bytes_.data() + offset, size_t(done));
  return int32_t(done);
}

int64_t TBRNOSFile::Seek(uint8_t origin, int64_t offset) {
  FileGuard guard(CriticalSection);
  int64_t size = origin == 2 ? GetSize() : 0;
  FilePosition = SeekTarget(origin, offset, FilePosition, size);
  return FilePosition;
}

// The system call runs outside the critical section, so that the sessions
// of a process, which share one opening of a lock file, do not queue behind
// each other's calls (or behind one that the scheduler stopped halfway). The
// range stays in the in-process list, marked in flight, for the length of
// the call: overlapping ranges are refused meanwhile and nobody else releases
// it, so the calls that do run at once name disjoint ranges of one opening,
// which the system handles independently of each other. The section itself
// is held for a few instructions each time, so it is entered briefly.
bool TBRNOSFile::LockRange(int64_t offset, int64_t length) {
  TOSFileHandle handle = InvalidOSFileHandle;
  {
    TBRNBriefSectionGuard guard(CriticalSection);
    // The in-process list refuses overlaps, which the system would merge
    // into one lock of this handle.
    if (!TBRNFile::LockRange(offset, length)) return false;
    if (!SystemLocks) return true;
    Locks.at(offset).InFlight = true;
    // The caller's stream keeps the file open, so the handle stays valid.
    handle = Handle;
  }
  const bool locked = OSLockFileRange(handle, offset, length);
  const int savedError = errno;
  {
    TBRNBriefSectionGuard guard(CriticalSection);
    // Marked in flight, the range is still listed: no one else removes it.
    const auto found = Locks.find(offset);
    if (found != Locks.end()) {
      if (locked) {
        found->second.InFlight = false;
      } else {
        DropLock(found);
      }
    }
  }
  errno = savedError;
  if (!locked) raiseUnlessHeld();
  return locked;
}

void TBRNOSFile::raiseUnlessHeld() {
  if (errno != EAGAIN) RaiseOSError();
}

namespace {

// Rounds of a short spin while another thread releases a holder's byte,
// before yielding the processor.
constexpr int kReleaseSpins = 8;

template <typename Items, typename Match>
bool containsWhere(const Items& items, Match match) {
  return std::find_if(items.begin(), items.end(), match) != items.end();
}

}  // namespace

bool TBRNOSFile::IsRangeLocked(int64_t offset, int64_t length) {
  const int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                          std::chrono::steady_clock::now().time_since_epoch())
                          .count();
  TOSFileHandle handle = InvalidOSFileHandle;
  {
    TBRNBriefSectionGuard guard(CriticalSection);
    if (TBRNFile::IsRangeLocked(offset, length)) return true;
    if (!SystemLocks) return false;
    for (const auto& [start, at] : freeTests_)
      if (start == offset && now - at < kFreeTestReuseNs) return false;
    handle = Handle;
  }
  if (OSIsFileRangeLocked(handle, offset, length)) return true;
  TBRNBriefSectionGuard guard(CriticalSection);
  constexpr size_t kKept = 16;
  auto entry = std::find_if(freeTests_.begin(), freeTests_.end(),
                            [offset](const auto& test) { return test.first == offset; });
  if (entry == freeTests_.end()) {
    if (freeTests_.size() < kKept) {
      freeTests_.emplace_back(offset, now);
      return false;
    }
    entry = std::min_element(freeTests_.begin(), freeTests_.end(),
                             [](const auto& a, const auto& b) { return a.second < b.second; });
    entry->first = offset;
  }
  entry->second = now;
  return false;
}

bool TBRNOSFile::LockGroupedByte(int64_t offset, int64_t groupOffset, int64_t groupLength,
                                 int64_t owner) {
  TOSFileHandle handle = InvalidOSFileHandle;
  for (int waits = 0;; ++waits) {
    {
      TBRNBriefSectionGuard guard(CriticalSection);
      if (!SystemLocks) return TBRNFile::LockGroupedByte(offset, groupOffset, groupLength, owner);
      TGroupLocks& group = groups_[groupOffset];
      // Its own byte still being released: taking it now could be undone
      // by that release.
      const bool releasing =
          containsWhere(group.Releasing, [offset](int64_t byte) { return byte == offset; });
      if (!releasing) {
        if (!TBRNFile::LockGroupedByte(offset, groupOffset, groupLength, owner)) {
          if (group.Unused()) groups_.erase(groupOffset);
          return false;
        }
        group.End = groupOffset + groupLength - 1;
        ++group.Holders;
        if (!group.Locked.empty()) return true;
        Locks.at(offset).InFlight = true;
        // The caller's stream keeps the file open, so the handle stays valid.
        handle = Handle;
        break;
      }
    }
    // The release is one system call under way on another thread: worth a
    // short spin before this thread gives up the processor.
    if (waits < kReleaseSpins) {
      for (int pause = 0; pause < 16; ++pause) PlatformSpinPause();
    } else {
      std::this_thread::yield();
    }
  }
  const bool locked = OSLockFileRange(handle, offset, 1);
  const int savedError = errno;
  {
    TBRNBriefSectionGuard guard(CriticalSection);
    // Counted, with its byte in flight, the group and the byte stay.
    TGroupLocks& group = groups_[groupOffset];
    const auto found = Locks.find(offset);
    if (locked) {
      group.Locked.push_back({offset, owner});
      if (found != Locks.end()) found->second.InFlight = false;
    } else {
      --group.Holders;
      if (group.Unused()) groups_.erase(groupOffset);
      if (found != Locks.end()) DropLock(found);
    }
  }
  errno = savedError;
  if (!locked) raiseUnlessHeld();
  return locked;
}

bool TBRNOSFile::beginGroupedRelease(TBRNFileLocks::iterator found, TGroupRelease& release) {
  const int64_t offset = found->first;
  const int64_t groupOffset = found->second.Group;
  const auto entry = groups_.find(groupOffset);
  if (entry == groups_.end() || entry->second.Holders <= 0) {
    // Cannot be while a byte of the group is held.
    DropLock(found);
    return true;
  }
  TGroupLocks& group = entry->second;
  release.Offset = offset;
  release.Group = groupOffset;
  release.Bytes.clear();
  if (group.Holders > 1) {
    --group.Holders;
    auto own = std::find_if(group.Locked.begin(), group.Locked.end(),
                            [offset](const TLockedByte& locked) { return locked.Byte == offset; });
    // Its byte's lock may stay while another holder relies on it alone.
    if (own == group.Locked.end() || group.Locked.size() == 1) {
      DropLock(found);
      return true;
    }
    release.Bytes.push_back(*own);
    group.Locked.erase(own);
  } else {
    group.Holders = 0;
    release.Bytes.swap(group.Locked);
  }
  for (const TLockedByte& locked : release.Bytes) group.Releasing.push_back(locked.Byte);
  found->second.InFlight = true;
  return false;
}

bool TBRNOSFile::endGroupedRelease(const TGroupRelease& release,
                                   const std::vector<TLockedByte>& kept, int savedError) {
  TGroupLocks& group = groups_[release.Group];
  for (const TLockedByte& locked : release.Bytes) {
    group.Releasing.erase(std::find(group.Releasing.begin(), group.Releasing.end(), locked.Byte));
  }
  const auto held = Locks.find(release.Offset);
  if (!kept.empty()) {
    // Still held in the system: the holder keeps its byte and counts again,
    // as after any failed release.
    group.Locked.insert(group.Locked.end(), kept.begin(), kept.end());
    ++group.Holders;
    if (held != Locks.end()) held->second.InFlight = false;
    errno = savedError;
    return false;
  }
  if (group.Unused()) groups_.erase(release.Group);
  if (held != Locks.end()) DropLock(held);
  return true;
}

bool TBRNOSFile::releaseBytesOf(int64_t owner) {
  for (auto& [groupOffset, group] : groups_) {
    for (size_t i = 0; i < group.Locked.size();) {
      TLockedByte& locked = group.Locked[i];
      if (locked.Owner != owner) {
        ++i;
        continue;
      }
      // Rare (a session ending while others read): the calls run under the
      // section, so that nothing moves meanwhile. Holders that joined on
      // this lock alone need another first: a counted holder not in flight.
      auto next = Locks.end();
      if (group.Locked.size() == 1) {
        for (auto it = Locks.lower_bound(groupOffset);
             it != Locks.end() && it->first <= group.End; ++it) {
          if (it->second.Group == groupOffset && !it->second.InFlight &&
              it->second.Owner != owner) {
            next = it;
            break;
          }
        }
      }
      if (next != Locks.end() && !OSLockFileRange(Handle, next->first, 1)) return false;
      if (!OSUnlockFileRange(Handle, locked.Byte, 1)) {
        const int savedError = errno;
        if (next != Locks.end()) OSUnlockFileRange(Handle, next->first, 1);
        errno = savedError;
        return false;
      }
      if (next != Locks.end()) {
        locked = {next->first, next->second.Owner};
        ++i;
      } else {
        group.Locked.erase(group.Locked.begin() + ptrdiff_t(i));
      }
    }
  }
  return true;
}

bool TBRNOSFile::UnlockRange(int64_t offset, int64_t length) {
  TOSFileHandle handle = InvalidOSFileHandle;
  TBRNFileLock range;
  TGroupRelease release;
  bool grouped = false;
  {
    TBRNBriefSectionGuard guard(CriticalSection);
    auto found = Locks.find(offset);
    // A range still being taken is not held yet; one being released is
    // released by its first caller only.
    if (found == Locks.end() || found->second.InFlight) return false;
    if (!SystemLocks) return TBRNFile::UnlockRange(offset, length);
    if (found->second.Group >= 0) {
      if (beginGroupedRelease(found, release)) return true;
      grouped = true;
    } else {
      if (!groups_.empty() && !releaseBytesOf(offset)) return false;
      found->second.InFlight = true;
      range = found->second;
    }
    // The caller's stream keeps the file open, so the handle stays valid.
    handle = Handle;
  }
  if (grouped) {
    // The bytes named are in flight: no other thread touches them until
    // the section below.
    std::vector<TLockedByte> kept;
    int savedError = 0;
    for (const TLockedByte& locked : release.Bytes) {
      if (!OSUnlockFileRange(handle, locked.Byte, 1)) {
        savedError = errno;
        kept.push_back(locked);
      }
    }
    TBRNBriefSectionGuard guard(CriticalSection);
    return endGroupedRelease(release, kept, savedError);
  }
  // Exactly the range locked here, so a neighbour of this handle stays
  // locked in the system too.
  const bool unlocked = OSUnlockFileRange(handle, range.StartOffset, range.Length);
  const int savedError = errno;
  TBRNBriefSectionGuard guard(CriticalSection);
  const auto found = Locks.find(offset);
  if (found != Locks.end()) {
    if (unlocked) {
      DropLock(found);
    } else {
      found->second.InFlight = false;
    }
  }
  errno = savedError;
  return unlocked;
}

bool TBRNOSFile::NarrowRange(int64_t offset, const std::vector<int64_t>& keep) {
  FileGuard guard(CriticalSection);
  const TBRNFileLock* found = FindLock(offset);
  if (found == nullptr || found->InFlight) return false;
  const TBRNFileLock range = *found;
  if (!CanNarrowTo(range, keep)) return false;
  if (SystemLocks) {
    // The system splits a lock of this handle when a part of it is
    // unlocked, so unlocking the gaps leaves the kept bytes locked all along.
    int64_t from = range.StartOffset;
    for (size_t i = 0; i <= keep.size(); ++i) {
      const int64_t to = i < keep.size() ? keep[i] : range.EndOffset + 1;
      if (to > from && !OSUnlockFileRange(Handle, from, to - from)) return false;
      from = to + 1;
    }
  }
  return TBRNFile::NarrowRange(offset, keep);
}

// ---- TBRNOSFileManager

bool TBRNOSFileManager::GetInMemory() {
  return false;
}

bool TBRNOSFileManager::GetMatchCase() {
  return true;
}

TBRNFile* TBRNOSFileManager::CreateFileObject() {
  return new TBRNOSFile(this);
}

void TBRNOSFileManager::ListFiles(const std::string& mask, bool withExtensions,
                                  TBRNStringsList& list) {
  std::vector<TOSDirectoryEntry> entries;
  if (!OSListDirectory(mask, entries)) return;
  std::sort(entries.begin(), entries.end(),
            [](const TOSDirectoryEntry& a, const TOSDirectoryEntry& b) { return a.Name < b.Name; });
  for (const TOSDirectoryEntry& entry : entries) {
    if (entry.IsDirectory) continue;
    list.Add(withExtensions ? entry.Name : RemoveFileExtension(entry.Name, ""));
  }
}

bool TBRNOSFileManager::FileExists(const std::string& name) {
  if (TBRNFileManager::FileExists(name)) return true;
  TOSFileInfo info;
  return pathInfo(name, info);
}

int64_t TBRNOSFileManager::GetFileCreated(const std::string& name) {
  TOSFileInfo info;
  return pathInfo(name, info) && !info.IsDirectory ? timestampOf(info.Created) : 0;
}

int64_t TBRNOSFileManager::GetFileModified(const std::string& name) {
  TOSFileInfo info;
  return pathInfo(name, info) && !info.IsDirectory ? timestampOf(info.Modified) : 0;
}

int64_t TBRNOSFileManager::GetFileSize(const std::string& name) {
  {
    FileGuard guard(CriticalSection);
    int32_t index = 0;
    if (FindFile(name, index)) {
      auto* file = dynamic_cast<TBRNOSFile*>(Files[size_t(index)].get());
      if (file != nullptr && file->InMemory()) return file->GetSize();
    }
  }
  TOSFileInfo info;
  return pathInfo(name, info) && !info.IsDirectory ? info.Size : 0;
}

bool TBRNOSFileManager::DirectoryExists(const std::string& path) {
  TOSFileInfo info;
  return pathInfo(path, info) && info.IsDirectory;
}

bool TBRNOSFileManager::ForceDirectory(const std::string& path) {
  std::string directory = RemoveTrailingBackslash(path);
  // Empty is what is left of "/" (or of an empty path).
  if (directory.empty() || isDrive(directory) || DirectoryExists(directory)) return true;
  std::string parent = ExtractPathDirectory(directory);
  if (parent != directory && !ForceDirectory(parent)) return false;
  // Another process may have created it meanwhile.
  return CreateDirectoryPath(directory) || DirectoryExists(directory);
}

void TBRNOSFileManager::SyncFolderOf(const std::string& name) {
  if (!OSSyncDirectoryOf(OSNativePath(name).c_str())) RaiseFlushError(name, OSErrorMessage(errno));
}

std::string TBRNOSFileManager::GetFileIdentity(const std::string& name) {
  // The device and inode name the file; the change time in nanoseconds
  // tells a reused inode apart (it is set when the file is made).
  struct stat info {};
  if (::stat(OSNativePath(name).c_str(), &info) != 0) return std::string();
  return std::to_string(uint64_t(info.st_dev)) + ":" + std::to_string(uint64_t(info.st_ino)) + ":" +
         std::to_string(int64_t(info.st_ctim.tv_sec)) + "." +
         std::to_string(int64_t(info.st_ctim.tv_nsec));
}

std::shared_ptr<TBRNSharedCounters> TBRNOSFileManager::OpenSharedCounters(
    const std::string& name) {
  // One mapping per file for this manager's users while any of them keeps
  // it, so that they name the same counters by the same block (a mapping
  // keeps its file from being deleted, so the name leads to the file it
  // maps while the mapping lasts). Other processes see only what the file
  // holds: never counters of this process alone in its place.
  using TKey = std::pair<const void*, std::string>;
  static std::mutex mutex;
  static std::map<TKey, std::weak_ptr<TBRNSharedCounters>> mapped;
  const std::string path = OSNativePath(name);
  const std::lock_guard<std::mutex> guard(mutex);
  const TKey key{this, path};
  if (auto found = mapped.find(key); found != mapped.end()) {
    if (std::shared_ptr<TBRNSharedCounters> counters = found->second.lock()) return counters;
  }
  for (auto it = mapped.begin(); it != mapped.end();)
    it = it->second.expired() ? mapped.erase(it) : std::next(it);
  std::shared_ptr<TBRNSharedCounters> counters = TBRNSharedCounters::MapFile(path);
  if (counters == nullptr) RaiseOpenError(name, OSErrorMessage(errno));
  mapped[key] = counters;
  return counters;
}

bool TBRNOSFileManager::RemoveDirectory(const std::string& path) {
  if (path.empty()) return true;
  return RemoveDirectoryPath(RemoveTrailingBackslash(path));
}

// ---- Engine managers

bool TBRNEngineOSFileManager::GetExclusiveAccess() {
  return EngineManager != nullptr && EngineManager->GetExclusiveFileAccess();
}

int64_t TBRNEngineOSFileManager::GetMaxRowsetFileSize() {
  return 4000000000;
}

int64_t TBRNEngineOSFileManager::GetMaxTableFileSize() {
  return 4000000000;
}

int64_t TBRNEngineLargeOSFileManager::GetMaxRowsetFileSize() {
  return 128000000000;
}

int64_t TBRNEngineLargeOSFileManager::GetMaxTableFileSize() {
  return 1000000000000;
}

bool CreateDirectoryPath(const std::string& path) {
  return OSCreateDirectory(OSNativePath(path).c_str());
}

bool RemoveDirectoryPath(const std::string& path) {
  return OSRemoveDirectory(OSNativePath(path).c_str());
}

namespace {

// The process's sync workers (runAtOnce): threads started as the calls
// need them (up to kMaxWorkers) and kept, each waiting for the next job.
// A call queues its group (its jobs but the first, which it runs itself);
// a worker takes the next job of the first queued group, and the caller,
// once its own job is done, takes the jobs of its group that no worker
// took yet, so a call never waits for a worker to be free or to start.
//
// Fork: as for the closing worker, the prepare hook waits until no job is
// running or queued and no worker is in its start (every worker then waits
// on its condition variable, holding nothing), keeps the lock through the
// fork, and the parent's hook releases it. Calls while a fork waits run on
// threads of their own. The child has no workers: it makes the lock and
// condition variables anew and runs every call on threads of its own from
// then on. The workers are never stopped: the object is never destroyed,
// and a worker waiting at the process's exit holds nothing.
class TSyncWorkers {
 public:
  static TSyncWorkers& Get() {
    static TSyncWorkers* const workers = new TSyncWorkers;
    return *workers;
  }

  void RunAtOnce(const std::vector<std::function<void()>>& jobs) {
    if (jobs.empty()) return;
    if (jobs.size() == 1) {
      jobs[0]();
      return;
    }
    TGroup group{&jobs, 1, jobs.size() - 1};
    pthread_mutex_lock(&mutex_);
    if (ownThreads_ || forksWaiting_ > 0 || groupCount_ == kMaxGroups) {
      pthread_mutex_unlock(&mutex_);
      runOnOwnThreads(jobs);
      return;
    }
    groups_[groupCount_++] = &group;
    waiting_ += group.Left;
    // Workers that will take a job without being started: the idle ones
    // (counted until they wake) and those starting.
    const size_t ready = size_t(idle_) + size_t(starting_);
    int toStart = waiting_ > ready ? int(waiting_ - ready) : 0;
    toStart = std::min(toStart, kMaxWorkers - workers_);
    workers_ += toStart;
    starting_ += toStart;
    pthread_cond_broadcast(&work_);
    pthread_mutex_unlock(&mutex_);
    for (int i = 0; i < toStart; ++i) startWorker();
    jobs[0]();
    pthread_mutex_lock(&mutex_);
    for (;;) {
      if (group.Next < jobs.size()) {
        const std::function<void()>& job = takeFrom(group);
        pthread_mutex_unlock(&mutex_);
        job();
        pthread_mutex_lock(&mutex_);
        --group.Left;
        continue;
      }
      if (group.Left == 0) break;
      pthread_cond_wait(&changed_, &mutex_);
    }
    pthread_mutex_unlock(&mutex_);
  }

 private:
  static constexpr int kMaxWorkers = 16;
  static constexpr int kMaxGroups = 64;

  // A call's jobs: Next is the first no thread took yet, Left the number
  // not yet returned (the caller's own first job aside). Lives on the
  // caller's stack; queued while Next is short of the end.
  struct TGroup {
    const std::vector<std::function<void()>>* Jobs;
    size_t Next;
    size_t Left;
  };

  TSyncWorkers() {
    pthread_mutex_init(&mutex_, nullptr);
    pthread_cond_init(&work_, nullptr);
    pthread_cond_init(&changed_, nullptr);
    pthread_atfork(&prepareFork, &afterForkInParent, &afterForkInChild);
  }

  // Under mutex_: the group's next job, the group leaving the queue with
  // its last.
  const std::function<void()>& takeFrom(TGroup& group) {
    const std::function<void()>& job = (*group.Jobs)[group.Next++];
    --waiting_;
    if (group.Next == group.Jobs->size()) {
      int at = 0;
      while (groups_[at] != &group) ++at;
      for (; at + 1 < groupCount_; ++at) groups_[at] = groups_[at + 1];
      --groupCount_;
      // A fork may wait for the queue to be empty.
      pthread_cond_broadcast(&changed_);
    }
    return job;
  }

  static void runOnOwnThreads(const std::vector<std::function<void()>>& jobs) {
    std::vector<pthread_t> threads(jobs.size(), pthread_t());
    std::vector<char> started(jobs.size(), 0);
    for (size_t i = 1; i < jobs.size(); ++i)
      started[i] = pthread_create(&threads[i], nullptr, &runJob,
                                  const_cast<std::function<void()>*>(&jobs[i])) == 0;
    jobs[0]();
    for (size_t i = 1; i < jobs.size(); ++i) {
      if (started[i] != 0)
        pthread_join(threads[i], nullptr);
      else
        jobs[i]();
    }
  }

  static void* runJob(void* job) {
    (*static_cast<const std::function<void()>*>(job))();
    return nullptr;
  }

  void startWorker() {
    if (OSStartDetachedWorker(&run, this)) return;
    // The callers run what this worker would have taken.
    pthread_mutex_lock(&mutex_);
    --workers_;
    --starting_;
    pthread_cond_broadcast(&changed_);
    pthread_mutex_unlock(&mutex_);
  }

  static void* run(void* argument) {
    auto& self = *static_cast<TSyncWorkers*>(argument);
    pthread_mutex_lock(&self.mutex_);
    --self.starting_;
    pthread_cond_broadcast(&self.changed_);
    for (;;) {
      if (self.groupCount_ == 0) {
        ++self.idle_;
        pthread_cond_wait(&self.work_, &self.mutex_);
        --self.idle_;
        continue;
      }
      TGroup& group = *self.groups_[0];
      const std::function<void()>& job = self.takeFrom(group);
      ++self.busy_;
      pthread_mutex_unlock(&self.mutex_);
      job();
      pthread_mutex_lock(&self.mutex_);
      --self.busy_;
      --group.Left;
      pthread_cond_broadcast(&self.changed_);
    }
  }

  static void prepareFork() {
    TSyncWorkers& self = Get();
    pthread_mutex_lock(&self.mutex_);
    ++self.forksWaiting_;
    while (self.busy_ > 0 || self.groupCount_ > 0 || self.starting_ > 0)
      pthread_cond_wait(&self.changed_, &self.mutex_);
    --self.forksWaiting_;
  }
  static void afterForkInParent() { pthread_mutex_unlock(&Get().mutex_); }
  static void afterForkInChild() {
    TSyncWorkers& self = Get();
    pthread_mutex_init(&self.mutex_, nullptr);
    pthread_cond_init(&self.work_, nullptr);
    pthread_cond_init(&self.changed_, nullptr);
    self.groupCount_ = 0;
    self.waiting_ = 0;
    self.workers_ = self.idle_ = self.starting_ = self.busy_ = 0;
    self.forksWaiting_ = 0;  // another thread's fork, waiting in the parent
    self.ownThreads_ = true;
  }

  pthread_mutex_t mutex_;
  pthread_cond_t work_;     // idle workers wait for a queued group
  pthread_cond_t changed_;  // callers and forks wait for jobs and starts to end
  TGroup* groups_[kMaxGroups] = {};
  int groupCount_ = 0;
  size_t waiting_ = 0;    // jobs of queued groups that no thread took yet
  int workers_ = 0;       // started or starting
  int idle_ = 0;          // waiting for work
  int starting_ = 0;      // created, not yet in their loop
  int busy_ = 0;          // running a job
  int forksWaiting_ = 0;  // forks whose prepare waits for the workers
  bool ownThreads_ = false;  // a forked child: every call starts its own threads
};

// Runs every job at once and returns when all have returned: the first on
// the calling thread, the others on the process's sync workers, threads
// kept between calls (waiting for work, they hold nothing). Syncs of
// several files started together overlap and share the file system's
// journal commits, where a thread started for each sync began it
// milliseconds late under load, after the others had committed. A job
// that no worker took yet when the caller's own is done runs on the
// caller; a forked child, or a process whose fork waits for the workers to
// be idle, runs the others on threads started for the call (or on the
// caller when none can be). Jobs must not throw. Any thread may call it,
// several at once.
void runAtOnce(const std::vector<std::function<void()>>& jobs) {
  TSyncWorkers::Get().RunAtOnce(jobs);
}

// The OS files of the streams, or none when any is not on disk.
std::vector<TBRNOSFile*> filesOnDisk(const std::vector<TBRNFileStream*>& streams) {
  std::vector<TBRNOSFile*> files;
  files.reserve(streams.size());
  for (TBRNFileStream* stream : streams) {
    auto* file = stream != nullptr ? dynamic_cast<TBRNOSFile*>(stream->File) : nullptr;
    if (file == nullptr) return {};
    files.push_back(file);
  }
  return files;
}

// Syncs the files' contents and runs extra (when given) all at once; then
// raises the first file's failure, then makes the names of new files
// durable on the calling thread, whose folder sync batch takes them.
void flushOnDiskTogether(const std::vector<TBRNOSFile*>& files, std::function<void()> extra) {
  // Each file's sync waits for its own device; started together, the
  // waits overlap and share the file system's journal commits, so the
  // group costs about one sync.
  std::vector<std::string> errors(files.size());
  std::vector<char> failed(files.size(), 0);
  std::vector<std::function<void()>> jobs;
  jobs.reserve(files.size() + 1);
  for (size_t i = 0; i < files.size(); ++i)
    jobs.emplace_back([&, i] { failed[i] = files[i]->FlushContents(errors[i]) ? 0 : 1; });
  if (extra) jobs.push_back(std::move(extra));
  runAtOnce(jobs);
  for (size_t i = 0; i < files.size(); ++i)
    if (failed[i] != 0) files[i]->RaiseFlushError(errors[i]);
  for (TBRNOSFile* file : files) file->FlushFolder();
}

}  // namespace

void FlushFilesTogether(const std::vector<TBRNFileStream*>& streams) {
  const std::vector<TBRNOSFile*> files = filesOnDisk(streams);
  if (files.size() < streams.size()) {
    // Files that are not on disk flush one after the other, in order.
    for (TBRNFileStream* each : streams)
      if (each != nullptr) each->Flush();
    return;
  }
  if (files.empty()) return;
  flushOnDiskTogether(files, nullptr);
}

void FlushFilesTogether(const std::vector<TBRNFileStream*>& streams, TBRNFolderSyncBatch& names) {
  if (!names.Detach()) {
    // An inner batch: the outer one syncs the names later.
    FlushFilesTogether(streams);
    return;
  }
  const std::vector<TBRNOSFile*> files = filesOnDisk(streams);
  if (!names.NotedOnDisk() || files.size() < streams.size()) {
    // The names first: the order a power loss may keep of the two anyway.
    names.SyncDetached();
    FlushFilesTogether(streams);
    return;
  }
  // The names' folder syncs run beside the contents'.
  std::exception_ptr folderError;
  std::exception_ptr contentsError;
  try {
    flushOnDiskTogether(files, [&]() noexcept {
      try {
        names.SyncDetached();
      } catch (...) {
        folderError = std::current_exception();
      }
    });
  } catch (...) {
    contentsError = std::current_exception();
  }
  if (contentsError != nullptr) std::rethrow_exception(contentsError);
  if (folderError != nullptr) std::rethrow_exception(folderError);
}

}  // namespace brn
