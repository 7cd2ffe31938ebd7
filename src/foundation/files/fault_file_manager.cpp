/*
 * Injects armed failures into in-memory files. Each TBRNFaultFile operation first asks its
 * manager's NextCallFails and passes on to the memory file only when no fault hits. NextCallFails
 * counts the call by kind and walks the armed faults in arming order. Every matching fault counts
 * the call, so several can advance at once, but only the first to reach its Nth decides the
 * result. The manager's mutex guards the armed list and the counters, and is taken while a file's
 * CriticalSection is already held. Failing reads and writes report through errno and a -1 result;
 * the other operations raise the manager's file errors.
 */
#include "foundation/files/fault_file_manager.h"

#include <algorithm>
#include <stdexcept>

#include "foundation/files/path_helpers.h"
#include "foundation/text/environment.h"

namespace brn {

namespace {

using FileGuard = std::lock_guard<TBRNCriticalSection>;

}  // namespace

// ---- TBRNFaultFileManager

TBRNFile* TBRNFaultFileManager::CreateFileObject() {
  return new TBRNFaultFile(this);
}

// A fault starts with Seen at 0, so its Nth counts only the matching calls made after arming; a
// fault that could never hit, or a short write keeping a negative count, is refused before the
// lock is taken.
void TBRNFaultFileManager::Arm(const TBRNFileFault& fault) {
  if (fault.Nth < 1) throw std::invalid_argument("A fault hits call 1 or later");
  if (fault.Action == TBRNFaultAction::ShortWrite && fault.KeptBytes < 0) {
    throw std::invalid_argument("A short write keeps 0 bytes or more");
  }
  std::lock_guard<std::mutex> guard(mutex_);
  armed_.push_back({fault, 0, false});
}

// The braces fill TBRNFileFault in field order: Action, Nth, Persistent, ErrorCode, KeptBytes,
// FileName. An empty FileName makes each shorthand apply to every file.
void TBRNFaultFileManager::FailWrite(int32_t nth, int32_t errorCode, bool persistent) {
  Arm({TBRNFaultAction::FailWrite, nth, persistent, errorCode, 0, ""});
}

void TBRNFaultFileManager::ShortWrite(int32_t nth, int32_t keptBytes) {
  // Never persistent. It stores min(count, keptBytes) bytes and reports ENOSPC through errno.
  Arm({TBRNFaultAction::ShortWrite, nth, false, ENOSPC, keptBytes, ""});
}

void TBRNFaultFileManager::FailFlush(int32_t nth, int32_t errorCode, bool persistent) {
  Arm({TBRNFaultAction::FailFlush, nth, persistent, errorCode, 0, ""});
}

void TBRNFaultFileManager::FailRead(int32_t nth, int32_t errorCode) {
  Arm({TBRNFaultAction::FailRead, nth, false, errorCode, 0, ""});
}

void TBRNFaultFileManager::Disarm() {
  std::lock_guard<std::mutex> guard(mutex_);
  armed_.clear();
}

// Each counter reads the call kind its action maps to, so WriteCount also covers the writes that
// ShortWrite and TornWrite faults watch.
int32_t TBRNFaultFileManager::WriteCount() const {
  return CallCount(TBRNFaultAction::FailWrite);
}

int32_t TBRNFaultFileManager::FlushCount() const {
  return CallCount(TBRNFaultAction::FailFlush);
}

int32_t TBRNFaultFileManager::ReadCount() const {
  return CallCount(TBRNFaultAction::FailRead);
}

int32_t TBRNFaultFileManager::InjectedCount() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return injected_;
}

int32_t TBRNFaultFileManager::CallCount(TBRNFaultAction action) const {
  std::lock_guard<std::mutex> guard(mutex_);
  return calls_[size_t(CallOf(action))];
}

// The three write actions share Call::Write. A value outside the enum falls through the switch and
// raises.
TBRNFaultFileManager::Call TBRNFaultFileManager::CallOf(TBRNFaultAction action) {
  switch (action) {
    case TBRNFaultAction::FailWrite:
    case TBRNFaultAction::ShortWrite:
    case TBRNFaultAction::TornWrite:
      return Call::Write;
    case TBRNFaultAction::FailFlush:
      return Call::Flush;
    case TBRNFaultAction::FailSetSize:
      return Call::SetSize;
    case TBRNFaultAction::FailRead:
      return Call::Read;
    case TBRNFaultAction::FailCreate:
      return Call::Create;
    case TBRNFaultAction::FailOpen:
      return Call::Open;
    case TBRNFaultAction::FailRename:
      return Call::Rename;
    case TBRNFaultAction::FailDelete:
      return Call::Delete;
    case TBRNFaultAction::FailFolderSync:
      return Call::FolderSync;
  }
  throw std::invalid_argument("An unknown fault action");
}

void TBRNFaultFileManager::SyncFolderOf(const std::string& name) {
  TBRNFileFault hit;
  // The folder sync is counted and possibly failed before the memory manager's own sync runs, so a
  // failed sync raises without syncing.
  if (NextCallFails(Call::FolderSync, name, hit)) {
    RaiseFlushError(name, OSErrorMessage(hit.ErrorCode));
  }
  TBRNMemoryFileManager::SyncFolderOf(name);
}

bool TBRNFaultFileManager::NextCallFails(Call call, const std::string& fileName,
                                         TBRNFileFault& hit) {
  std::lock_guard<std::mutex> guard(mutex_);
  // The call is counted before any fault is examined, so the counters include the calls a fault
  // then fails.
  ++calls_[size_t(call)];
  bool hitOne = false;
  // Whether the fault before each had hit before this call.
  bool previousHit = false;
  for (Armed& armed : armed_) {
    const TBRNFileFault& fault = armed.Fault;
    // previousHit is read before it is overwritten with this entry's Hit. A fault with
    // AfterPrevious therefore sees its predecessor's Hit as it stood before this call, and cannot
    // hit on the very call where the predecessor first hits.
    const bool waiting = fault.AfterPrevious && !previousHit;
    previousHit = armed.Hit;
    // An EveryChange fault counts every call but openings, and counts reads only with AndReads
    // once it has hit; any other fault needs the call kind its action maps to.
    const bool kindHit =
        fault.EveryChange
            ? call != Call::Open && (call != Call::Read || (fault.AndReads && armed.Hit))
            : CallOf(fault.Action) == call;
    // Without NamePrefix the name must equal FileName byte for byte; with it, only the leading
    // bytes must match.
    const bool nameHit = fault.FileName.empty() ||
                         (fault.NamePrefix ? fileName.starts_with(fault.FileName)
                                           : fault.FileName == fileName);
    if (waiting || !kindHit || armed.Spent || !nameHit) {
      continue;
    }
    ++armed.Seen;
    // Seen counts only matching calls: with Nth 3 the first two pass and the third is hit.
    if (armed.Seen < fault.Nth) continue;
    // A non-persistent fault is spent by its hit and skipped from then on; a persistent one hits
    // every later matching call.
    if (!fault.Persistent) armed.Spent = true;
    // Every armed fault counts the call; the first that hits decides it.
    if (!hitOne) {
      hit = fault;
      // A torn write that has already hit fails whole from then on. EveryChange always reports as
      // FailWrite, so a write it hits stores nothing whatever Action names.
      if ((fault.Action == TBRNFaultAction::TornWrite && armed.Hit) || fault.EveryChange)
        hit.Action = TBRNFaultAction::FailWrite;
      hitOne = true;
    }
    // Hit is set for every fault that reached its Nth, even one that did not decide the call, so
    // AfterPrevious successors and AndReads see it.
    armed.Hit = true;
  }
  // injected_ counts failed calls, not faults: one call hit by two faults adds 1.
  if (hitOne) ++injected_;
  return hitOne;
}

// ---- TBRNFaultFile

void TBRNFaultFile::SetSize(int64_t size) {
  FileGuard guard(CriticalSection);
  TBRNFileFault hit;
  // The check comes before the resize, so a failed SetSize leaves the size as it was.
  if (faults_->NextCallFails(TBRNFaultFileManager::Call::SetSize, Name, hit)) {
    RaiseWriteError(OSErrorMessage(hit.ErrorCode));
  }
  TBRNMemoryFile::SetSize(size);
}

int32_t TBRNFaultFile::Read(void* buffer, int32_t count) {
  FileGuard guard(CriticalSection);
  TBRNFileFault hit;
  if (faults_->NextCallFails(TBRNFaultFileManager::Call::Read, Name, hit)) {
    // A failing read returns -1 with errno set instead of raising; the stream's CheckRead turns
    // that into the read error.
    errno = hit.ErrorCode;
    return -1;
  }
  return TBRNMemoryFile::Read(buffer, count);
}

int32_t TBRNFaultFile::ReadAt(int64_t offset, void* buffer, int32_t count) {
  // The base ReadAt answers -1 with ENOTSUP, so every read the engine makes goes through the
  // counted Read.
  return TBRNFile::ReadAt(offset, buffer, count);
}

int32_t TBRNFaultFile::Write(const void* buffer, int32_t count) {
  // The count is checked first, so a negative count raises without being counted as a write.
  CheckTransferCount(count);
  FileGuard guard(CriticalSection);
  TBRNFileFault hit;
  if (!faults_->NextCallFails(TBRNFaultFileManager::Call::Write, Name, hit)) {
    return TBRNMemoryFile::Write(buffer, count);
  }
  if (hit.Action == TBRNFaultAction::ShortWrite) {
    // For example, a 100-byte write with KeptBytes 40 stores and returns 40 with errno set to the
    // fault's code; the stream's CheckWrite then raises for the missing bytes.
    int32_t done = TBRNMemoryFile::Write(buffer, std::min(count, hit.KeptBytes));
    errno = hit.ErrorCode;
    return done;
  }
  // A torn write reports the failure after its first half landed, as the
  // system's write loop does when the disk fills between two of its calls.
  if (hit.Action == TBRNFaultAction::TornWrite && count / 2 > 0)
    TBRNMemoryFile::Write(buffer, count / 2);
  // errno is set after the partial write, so nothing that runs in between can change it.
  errno = hit.ErrorCode;
  return -1;
}

std::unique_ptr<TBRNFileStream> TBRNFaultFile::CreateNew() {
  FileGuard guard(CriticalSection);
  TBRNFileFault hit;
  // Scratch files are neither counted nor failed as creations.
  if (!Scratch && faults_->NextCallFails(TBRNFaultFileManager::Call::Create, Name, hit)) {
    RaiseCreateError(OSErrorMessage(hit.ErrorCode));
  }
  std::unique_ptr<TBRNFileStream> stream = TBRNMemoryFile::CreateNew();
  // A file created outside any open batch owes a folder sync to its first Flush; inside a batch,
  // Defer notes the folder instead. Temporary and scratch files owe none.
  folderSyncPending_ = !Temporary && !Scratch && !TBRNFolderSyncBatch::Defer(Manager, Name);
  return stream;
}

std::unique_ptr<TBRNFileStream> TBRNFaultFile::Open(bool readOnly) {
  FileGuard guard(CriticalSection);
  TBRNFileFault hit;
  if (faults_->NextCallFails(TBRNFaultFileManager::Call::Open, Name, hit)) {
    RaiseOpenError(OSErrorMessage(hit.ErrorCode));
  }
  return TBRNMemoryFile::Open(readOnly);
}

void TBRNFaultFile::Rename(const std::string& newName) {
  FileGuard guard(CriticalSection);
  TBRNFileFault hit;
  if (faults_->NextCallFails(TBRNFaultFileManager::Call::Rename, Name, hit)) {
    RaiseRenameError(newName, OSErrorMessage(hit.ErrorCode));
  }
  // The folders are compared and the old name is copied before the rename changes Name, so both
  // folders can still be synced afterwards.
  const bool sameFolder = ExtractPathDirectory(Name) == ExtractPathDirectory(newName);
  const std::string oldName = Name;
  TBRNMemoryFile::Rename(newName);
  // As on disk: the name has changed even when a folder sync fails after.
  if (!TBRNFolderSyncBatch::Defer(Manager, newName)) faults_->SyncFolderOf(newName);
  // The old folder is synced only when the file moved to another folder. Either sync may raise
  // after the rename has already taken effect.
  if (!sameFolder && !TBRNFolderSyncBatch::Defer(Manager, oldName)) faults_->SyncFolderOf(oldName);
}

void TBRNFaultFile::Delete() {
  FileGuard guard(CriticalSection);
  // A delete by name finds the file still in its manager's table; the
  // close of a temporary file has taken it out already.
  int32_t index = 0;
  TBRNFileFault hit;
  // Only a file still registered under its name, as this very object, counts as a delete by name.
  // A file that ReleaseFile has already taken out of the table is deleted uncounted.
  if (faults_->FindFile(Name, index) && faults_->Files[size_t(index)].get() == this &&
      faults_->NextCallFails(TBRNFaultFileManager::Call::Delete, Name, hit)) {
    RaiseDeleteError(OSErrorMessage(hit.ErrorCode));
  }
  TBRNMemoryFile::Delete();
}

void TBRNFaultFile::Flush() {
  FileGuard guard(CriticalSection);
  TBRNFileFault hit;
  if (faults_->NextCallFails(TBRNFaultFileManager::Call::Flush, Name, hit)) {
    // The pending folder sync runs only after a successful flush. If that sync raises, the flag
    // stays set and a later flush tries again.
    RaiseFlushError(OSErrorMessage(hit.ErrorCode));
  }
  TBRNMemoryFile::Flush();
  if (folderSyncPending_) {
    if (!TBRNFolderSyncBatch::Defer(Manager, Name)) faults_->SyncFolderOf(Name);
    folderSyncPending_ = false;
  }
}

void TBRNFaultFile::LeaveNameToRename() {
  FileGuard guard(CriticalSection);
  // The pending folder sync is dropped, leaving it to the rename that gives the file its final
  // name.
  folderSyncPending_ = false;
}

}  // namespace brn
