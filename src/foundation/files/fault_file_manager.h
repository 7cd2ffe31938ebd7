#pragma once

#include <cerrno>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/files/memory_file_manager.h"

namespace brn {

// What an armed fault does to the call it hits.
enum class TBRNFaultAction : uint8_t {
  FailWrite,    // the write stores nothing and fails with ErrorCode
  ShortWrite,   // the write stores and reports only its first KeptBytes bytes
  // The write stores its first half (rounded down) and then fails with
  // ErrorCode, as a disk that fills in the middle of a write does; when
  // Persistent, every later write fails with ErrorCode and stores nothing.
  TornWrite,
  FailFlush,    // the flush fails with ErrorCode
  FailSetSize,  // the size change fails with ErrorCode, leaving the size as it was
  FailRead,     // the read reads nothing and fails with ErrorCode
  // The operations on names fail with ErrorCode and change nothing.
  FailCreate,      // a creation (or truncation) of a file by name; scratch files excepted
  FailOpen,        // an opening of an existing file by name
  FailRename,      // a rename of a file
  FailDelete,      // a delete of a file by name (not the close of a temporary file)
  FailFolderSync   // the sync of the folder that holds a name
};

// One fault to inject. Calls are counted per fault from the moment it is
// armed, over the calls of its kind (writes for FailWrite, ShortWrite and
// TornWrite,
// reads for FailRead, and so on) on the files it applies to; a rename
// applies to the file's name before it, a folder sync to the name whose
// folder is synced.
struct TBRNFileFault {
  TBRNFaultAction Action = TBRNFaultAction::FailWrite;
  int32_t Nth = 1;             // the first call hit, 1-based
  bool Persistent = false;     // also every later call (a full disk stays full)
  int32_t ErrorCode = ENOSPC;  // the system error the failing call reports
  int32_t KeptBytes = 0;       // ShortWrite: bytes stored, less than the count
  std::string FileName;        // the file's full name; empty: every file
  // Counts only the calls after the fault armed just before this one hit
  // (a second failure on the way back from the first); the first armed
  // fault ignores it.
  bool AfterPrevious = false;
  // FileName names every file whose name begins with it (a file and the
  // files named after it).
  bool NamePrefix = false;
  // Counts and fails every call that changes a file, whatever Action
  // names: a write (storing nothing), size change, flush, creation,
  // rename, delete or folder sync; reads and openings go on working.
  bool EveryChange = false;
  // With EveryChange: once it hit, reads fail as well (they do not count
  // towards Nth; openings still work).
  bool AndReads = false;
};

// In-memory files that fail on command, for fault and crash tests: the files
// behave exactly as memory files until an armed fault hits a call. Failing
// writes and reads return -1 with errno set, short writes return the kept
// count (the file stream turns these into the file error); every other
// failing call raises the file error (600) with the system's text of
// ErrorCode. Every call that the disk manager makes to the system for
// data, sizes, syncs, names and folder syncs goes through here; byte-range
// locks do not (they never fail but for a conflict), nor do the reads at
// an offset (ReadAt refuses, so the engine reads through Read). Arming,
// disarming and the counters may be used from any thread while files are
// in use.
class TBRNFaultFileManager : public TBRNMemoryFileManager {
 public:
  explicit TBRNFaultFileManager(TBRNEnvironment* environment)
      : TBRNMemoryFileManager(environment) {}

  TBRNFile* CreateFileObject() override;

  void Arm(const TBRNFileFault& fault);
  // Shorthands for the common faults on every file.
  void FailWrite(int32_t nth, int32_t errorCode = ENOSPC, bool persistent = false);
  void ShortWrite(int32_t nth, int32_t keptBytes);
  void FailFlush(int32_t nth, int32_t errorCode = EIO, bool persistent = false);
  void FailRead(int32_t nth, int32_t errorCode = EIO);
  // Removes every armed fault; the counters keep running.
  void Disarm();

  // The folder sync of name, counted and failed as armed.
  void SyncFolderOf(const std::string& name) override;

  // Calls seen on all files since the manager was made, and the calls that a
  // fault hit.
  int32_t WriteCount() const;
  int32_t FlushCount() const;
  int32_t ReadCount() const;
  int32_t InjectedCount() const;
  // Calls seen on all files since the manager was made of the kind that
  // action hits (writes for FailWrite, ShortWrite and TornWrite).
  int32_t CallCount(TBRNFaultAction action) const;

 private:
  friend class TBRNFaultFile;
  enum class Call : uint8_t { Write, Flush, SetSize, Read, Create, Open, Rename, Delete, FolderSync };
  static constexpr size_t kCallKinds = size_t(Call::FolderSync) + 1;
  static Call CallOf(TBRNFaultAction action);

  // Counts one call of a file and returns the fault that hits it, if any.
  bool NextCallFails(Call call, const std::string& fileName, TBRNFileFault& hit);

  struct Armed {
    TBRNFileFault Fault;
    int32_t Seen = 0;
    bool Spent = false;
    bool Hit = false;  // a torn write hit once: later hits fail whole
  };

  mutable std::mutex mutex_;  // guards everything below; taken last, never held across calls
  std::vector<Armed> armed_;
  int32_t calls_[kCallKinds] = {};
  int32_t injected_ = 0;
};

// A memory file that asks its manager before each read, write, flush, size
// change, creation, opening, rename and delete.
class TBRNFaultFile final : public TBRNMemoryFile {
 public:
  explicit TBRNFaultFile(TBRNFaultFileManager* manager)
      : TBRNMemoryFile(manager), faults_(manager) {}

  void SetSize(int64_t size) override;
  int32_t Read(void* buffer, int32_t count) override;
  // Unsupported: every read of a fault file goes through Read, so that the
  // reads a test counts and fails are the ones the engine makes.
  int32_t ReadAt(int64_t offset, void* buffer, int32_t count) override;
  int32_t Write(const void* buffer, int32_t count) override;
  void Flush() override;
  // The first flush of a file made outside a folder sync batch also syncs
  // its folder (unless LeaveNameToRename), and a rename syncs the folders
  // of both names, as on disk.
  void LeaveNameToRename() override;
  std::unique_ptr<TBRNFileStream> CreateNew() override;
  std::unique_ptr<TBRNFileStream> Open(bool readOnly) override;
  void Rename(const std::string& newName) override;
  // Fails only a delete by name: the close of a temporary file deletes it
  // from a stream's destructor, which cannot report a failure.
  void Delete() override;

 private:
  TBRNFaultFileManager* faults_;
  bool folderSyncPending_ = false;  // under CriticalSection
};

}  // namespace brn
