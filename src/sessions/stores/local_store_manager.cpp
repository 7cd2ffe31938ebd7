/*
 * Manages one store's folder of files for a local session: every file name goes through the
 * bare-name check in GetStoreFileName before the file manager sees it. OpenStore and CloseStore
 * share OpenCount and Closing, and take and release the store's lock in the configuration lock
 * manager. Transfers share Stream, StreamFileName, Reading and Writing. A Begin call must come
 * before ReadFile or WriteFile, and End or Cancel finishes the transfer. CopyFile, RenameFile,
 * DeleteFile and BeginWriteFile check the session's privilege first. DropStore and RenameStore run
 * under an Exclusive lock that they take only when none is held.
 */
#include "sessions/stores/local_store_manager.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <limits>
#include <stdexcept>

#include "foundation/core/memory_stream.h"
#include "foundation/files/file_manager.h"
#include "foundation/files/path_helpers.h"
#include "foundation/locks/lockable.h"
#include "foundation/runtime/clean_up_steps.h"
#include "foundation/text/collation.h"
#include "foundation/text/exception.h"
#include "foundation/text/string_helpers.h"
#include "foundation/text/string_list.h"
#include "metadata/config/privileges.h"
#include "metadata/config/stores.h"
#include "sessions/config/config_command_frame.h"
#include "sessions/local/config_lock_manager.h"
#include "sessions/local/local_session_manager.h"
#include "sessions/stores/store_file_headers.h"

namespace brn {

namespace {

// The operation number under which CloseStore logs a failure through the session's
// LogOperationError.
constexpr int32_t kOperationCloseStore = 39;

// A total of zero or less counts as finished, so an empty source reports 100. Otherwise the result
// is rounded: 98304 of 131072 bytes gives 75.
int32_t percentOf(int64_t done, int64_t total) {
  if (total <= 0) return 100;
  return int32_t(std::llround(double(done) / double(total) * 100.0));
}

// Refuses an empty name, any backslash or slash, and ".." anywhere in the name, so "a..b" is
// refused too. A name that passes can only name a file directly inside the store's folder.
bool isBareFileName(const std::string& name) {
  return !name.empty() && name.find_first_of("\\/") == std::string::npos &&
         name.find("..") == std::string::npos;
}

}  // namespace

// Only stores the pointers; nothing is opened or locked until OpenStore.
TBRNLocalStoreManager::TBRNLocalStoreManager(TBRNStore* store, TBRNFileManager* fileManager,
                                             TBRNLocalSessionManager* session)
    : Session(session), Store(store), FileManager(fileManager) {}

TBRNLocalStoreManager::~TBRNLocalStoreManager() {
  try {
    CancelTransfers();
  } catch (...) {  // a destructor cannot raise; a transfer left open keeps nothing
  }
}

// ---------------------------------------------------------------------------
// Names

std::string TBRNLocalStoreManager::GetStorePath() const {
  std::string path = Store->Path;
  // A relative store path is resolved against the session's configuration path.
  if (IsRelativePath(path))
    path = AddTrailingBackslash(Session->SessionSettings->GetConfigPath()) + path;
  // The trailing separator is dropped so that callers can append one with AddTrailingBackslash
  // without doubling it.
  return RemoveTrailingBackslash(path);
}

std::string TBRNLocalStoreManager::GetStoreFileName(const std::string& fileName) const {
  // The check runs before any path is built from the name.
  if (!isBareFileName(fileName)) Session->RaiseInvalidStoreFileNameError(Store, fileName);
  return AddTrailingBackslash(GetStorePath()) + fileName;
}

// ---------------------------------------------------------------------------
// Open and close

void TBRNLocalStoreManager::OpenStore(uint8_t lockType) {
  const uint8_t held = Store->GetHeldLocks();
  // No lock is requested when the current ones cover the request: ltNone needs none, a held
  // Exclusive covers any type, and a held Shared covers a Shared request. Asking for Exclusive
  // while only Shared is held still goes to the lock manager.
  const bool needed = lockType != ltNone && (held & LockTypeBit(ltExclusive)) == 0 &&
                      !(lockType == ltShared && (held & LockTypeBit(ltShared)) != 0);
  bool locked = false;
  // locked records whether this call took the lock, so a failed open gives back only a lock it
  // took itself.
  if (needed) locked = Session->ConfigLockManager->LockObject(Store, lockType, -1);
  // Only an open while the store is not yet open touches the folder and the base open; later calls
  // just count.
  if (!Opened) {
    try {
      // A missing folder of a local store is created with its parents; if that fails, the open
      // raises 401.
      if (Store->StoreType == kLocalStore && !FileManager->DirectoryExists(GetStorePath()) &&
          !CreateFolder())
        RaisePathNotFoundError(GetStorePath());
      TBRNStoreManager::OpenStore(lockType);
    } catch (...) {
      if (locked) {
        try {
          Session->ConfigLockManager->UnlockObject(Store, lockType);
        } catch (...) {  // the open's error is the one reported
        }
      }
      throw;
    }
  }
  // Counts every successful call, including those that took no lock; each non-forced CloseStore
  // counts one back down.
  ++OpenCount;
}

void TBRNLocalStoreManager::CloseStore(bool force) {
  // A close that starts while one is already under way returns at once. TReset clears the flag on
  // every exit, exceptions included.
  if (Closing) return;
  Closing = true;
  struct TReset {
    bool& Flag;
    ~TReset() { Flag = false; }
  } reset{Closing};

  // With two opens, the first non-forced close only counts down and the second closes for real. A
  // forced close ignores the count.
  if (Opened && OpenCount > 0) --OpenCount;
  if (!force && OpenCount > 0) return;

  // Failures are kept rather than thrown at once, so the base close and the lock release still run
  // after a failed cancel; the first failure is the one passed on.
  std::exception_ptr failure;
  try {
    CancelTransfers();
  } catch (...) {
    failure = std::current_exception();
  }
  // Opened is read before the base close, so the release below depends on whether the store was
  // open when this close began.
  const bool wasOpen = Opened;
  OpenCount = 0;
  TBRNStoreManager::CloseStore(force);
  // The lock is released only while the lock manager exists and is open. Exclusive is released in
  // preference to Shared, one lock per close.
  if (wasOpen && Session->ConfigLockManager && Session->ConfigLockManager->Opened) {
    const uint8_t held = Store->GetHeldLocks();
    try {
      if ((held & LockTypeBit(ltExclusive)) != 0)
        Session->ConfigLockManager->UnlockObject(Store, ltExclusive);
      else if ((held & LockTypeBit(ltShared)) != 0)
        Session->ConfigLockManager->UnlockObject(Store, ltShared);
    } catch (...) {
      if (!failure) failure = std::current_exception();
    }
  }
  // Rethrowing gives the failure a std::exception to log; a failure of any other type passes on
  // unlogged.
  if (failure) {
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& error) {
      Session->LogOperationError(error, kOperationCloseStore);
      throw;
    }
  }
}

bool TBRNLocalStoreManager::ReachesFiles() const {
  // Every store type except a remote one reaches its files.
  return Store->StoreType != kRemoteStore;
}

bool TBRNLocalStoreManager::CreateFolder() {
  return FileManager->ForceDirectory(GetStorePath());
}

// ---------------------------------------------------------------------------
// Listing

void TBRNLocalStoreManager::ListFiles(const std::string& fileMask) {
  // Files is emptied first, so it never mixes two listings, and a failing file-manager listing
  // leaves it empty.
  Files.Clear();
  TBRNStringsList names;
  FileManager->ListFiles(AddTrailingBackslash(GetStorePath()) + fileMask, true, names);
  for (const std::string& name : names.GetItems()) {
    if (TBRNStoreFile* record = listFile(name)) Files.Add(record);
  }
}

TBRNStoreFile* TBRNLocalStoreManager::listFile(const std::string& name) {
  std::unique_ptr<TBRNFileStream> stream;
  try {
    stream = FileManager->OpenFile(AddTrailingBackslash(GetStorePath()) + name, false, true, false);
  } catch (const EBRNException&) {
    return nullptr;  // not listed: it could not be opened
  }
  auto record = std::make_unique<TBRNStoreFile>();
  const std::string extension = ExtractPathExtension(name);
  const TBRNLocalSessionEngineManagerSettings& settings = *Session->SessionSettings;
  bool parsed = false;
  try {
    // The extension alone chooses the header reader, and both readers check against the settings'
    // signature digest. Only an EBRNException from a reader turns the file into a plain one; any
    // other exception passes on.
    if (TextEqualsIgnoreCase(extension, settings.GetBackupExtension()))
      parsed = ReadBackupFileHeader(*stream, settings.GetSignatureDigest(), *record);
    else if (TextEqualsIgnoreCase(extension, settings.GetUpdateExtension()))
      parsed = ReadUpdateFileHeader(*stream, settings.GetSignatureDigest(), *record);
  } catch (const EBRNException&) {
    parsed = false;  // a header that cannot be read makes a plain file
  }
  if (!parsed) {
    *record = TBRNStoreFile();
    record->Kind = int32_t(TBRNStoreFileKind::Plain);
    record->CreatedOn = stream->GetFileCreated();
  }
  // Name, size and modification time come from the open stream for every listed file, whether its
  // header was parsed or not.
  record->Name = name;
  record->Size = stream->GetSize();
  record->Modified = stream->GetFileModified();
  return record.release();
}

// ---------------------------------------------------------------------------
// Transfers

void TBRNLocalStoreManager::closeStream() {
  // Resetting the pointer closes the file. Clearing the flags makes a second Cancel or End do
  // nothing.
  Stream.reset();
  StreamFileName.clear();
  Reading = false;
  Writing = false;
}

void TBRNLocalStoreManager::CancelTransfers() {
  if (Reading) CancelReadFile();
  if (Writing) CancelWriteFile();
}

int64_t TBRNLocalStoreManager::BeginReadFile(const std::string& fileName) {
  // Cancelling first keeps at most one stream open; a write in progress is cancelled and its file
  // deleted.
  CancelTransfers();
  std::string name = GetStoreFileName(fileName);
  Stream = FileManager->OpenFile(name, false, true, false);
  StreamFileName = name;
  // The flag is set only after the open succeeded, so a failed begin leaves no transfer.
  Reading = true;
  return Stream->GetSize();
}

uint32_t TBRNLocalStoreManager::ReadFile(TBRNMemoryStream& target, uint32_t count) {
  if (!Reading) throw std::logic_error("No store file is being read");
  // One read is capped at 256 chunks, so a count of 0xFFFFFFFF asks for 16777216 bytes.
  const int32_t want = int32_t(std::min<uint32_t>(count, uint32_t(kBRNStoreCopyChunkSize) * 256));
  const int64_t position = target.GetPosition();
  // Target grows to hold a full read at its position and stays that size after a short read; only
  // the new position marks the bytes read.
  if (target.GetSize() < position + want) target.SetSize(position + want);
  const int32_t done = Stream->Read(target.GetMemory() + position, want);
  target.SetPosition(position + done);
  return uint32_t(done);
}

void TBRNLocalStoreManager::CancelReadFile() {
  closeStream();
}

void TBRNLocalStoreManager::EndReadFile() {
  closeStream();
}

void TBRNLocalStoreManager::BeginWriteFile(const std::string& fileName) {
  // The privilege is checked before anything is cancelled or created, so a refused write leaves
  // the current transfer intact.
  CheckFilePrivilege(TBRNStoreFileOperation::Write, fileName);
  CancelTransfers();
  std::string name = GetStoreFileName(fileName);
  Stream = FileManager->CreateFile(name, true, false, false);
  StreamFileName = name;
  Writing = true;
}

uint32_t TBRNLocalStoreManager::WriteFile(TBRNMemoryStream& source, uint32_t count) {
  if (!Writing) throw std::logic_error("No store file is being written");
  const int64_t position = source.GetPosition();
  const int64_t available = std::max<int64_t>(0, source.GetSize() - position);
  // Bounded by count, by the bytes left in source and by int32: with size 100, position 40 and
  // count 1000 it writes 60. Nothing left returns 0 without touching the stream.
  const int32_t want = int32_t(
      std::min<int64_t>({int64_t(count), available, int64_t(std::numeric_limits<int32_t>::max())}));
  if (want == 0) return 0;
  const int32_t done = Stream->Write(source.GetMemory() + position, want);
  source.SetPosition(position + done);
  return uint32_t(done);
}

TBRNStream* TBRNLocalStoreManager::GetTransferStream() {
  return Stream.get();
}

void TBRNLocalStoreManager::CancelWriteFile() {
  // Name and flag are copied before closeStream clears them, so the file is deleted only after its
  // stream has closed. Cancelling a read never deletes anything.
  const std::string name = StreamFileName;
  const bool writing = Writing;
  closeStream();
  if (writing && FileManager->FileExists(name)) FileManager->DeleteFile(name);
}

void TBRNLocalStoreManager::EndWriteFile() {
  if (Writing) {
    try {
      // A failed flush deletes the partial file before the error passes on.
      Stream->Flush();
    } catch (...) {
      CancelWriteFile();
      throw;
    }
  }
  closeStream();
}

// ---------------------------------------------------------------------------
// Files

void TBRNLocalStoreManager::CopyFile(const std::string& sourceName, const std::string& targetName) {
  // The privilege and both names are checked before any file is opened. The source opens before
  // the target is created, so a missing source leaves any existing target untouched.
  CheckFilePrivilege(TBRNStoreFileOperation::Copy, sourceName, targetName);
  const std::string source = GetStoreFileName(sourceName);
  const std::string target = GetStoreFileName(targetName);
  std::unique_ptr<TBRNFileStream> input = FileManager->OpenFile(source, false, true, false);
  std::unique_ptr<TBRNFileStream> output = FileManager->CreateFile(target, true, false, false);
  // A target that did not become a full copy is removed, whether the user
  // stopped the copy or it failed. A stopped copy whose partial target
  // stays reports why; after a failure the copy's error is the one reported.
  auto removeTarget = [&] {
    output.reset();
    if (FileManager->FileExists(target)) FileManager->DeleteFile(target);
  };

  Session->ReportFileCopyStatus(osStarting, Store, sourceName);
  bool proceed = true;
  try {
    Session->BeginProgress();
    try {
      const int64_t total = input->GetSize();
      std::unique_ptr<uint8_t[]> buffer(new uint8_t[kBRNStoreCopyChunkSize]);
      int64_t done = 0;
      // The progress is updated before each chunk is written, so a stop still writes the current
      // chunk. 150000 bytes move as 65536, 65536 and 18928 bytes, reporting 44, 87 and 100
      // percent. A read of zero or less before the total raises a read error.
      while (proceed && done < total) {
        const int32_t n = input->Read(buffer.get(), kBRNStoreCopyChunkSize);
        if (n <= 0) Session->RaiseStoreFileReadError(Store, sourceName);
        done += n;
        proceed = Session->UpdateProgress(percentOf(done, total));
        if (output->Write(buffer.get(), n) != n)
          Session->RaiseStoreFileWriteError(Store, targetName);
      }
      // Only a complete copy is flushed; a stopped copy's target is removed below.
      if (proceed) output->Flush();
    } catch (...) {
      // EndProgress runs on the failure path as well as after the loop, so every BeginProgress is
      // matched.
      Session->EndProgress();
      throw;
    }
    Session->EndProgress();
  } catch (...) {
    try {
      removeTarget();
    } catch (...) {  // the copy's error is the one reported
    }
    try {
      Session->ReportFileCopyStatus(osNotCompleted, Store, sourceName);
    } catch (...) {  // the copy's error is the one reported
    }
    throw;
  }
  // Releasing output closes the target before completion is reported.
  if (proceed) {
    output.reset();
    Session->ReportFileCopyStatus(osCompleted, Store, sourceName);
  } else {
    TBRNCleanUpSteps steps;
    steps.Run(removeTarget);
    steps.Run([&] { Session->ReportFileCopyStatus(osNotCompleted, Store, sourceName); });
    steps.RaiseFirst();
  }
}

void TBRNLocalStoreManager::RenameFile(const std::string& oldName, const std::string& newName) {
  CheckFilePrivilege(TBRNStoreFileOperation::Rename, oldName, newName);
  FileManager->RenameFile(GetStoreFileName(oldName), GetStoreFileName(newName));
}

void TBRNLocalStoreManager::DeleteFile(const std::string& fileName) {
  CheckFilePrivilege(TBRNStoreFileOperation::Delete, fileName);
  const std::string name = GetStoreFileName(fileName);
  // A missing file is not an error.
  if (FileManager->FileExists(name)) FileManager->DeleteFile(name);
}

void TBRNLocalStoreManager::CheckFilePrivilege(TBRNStoreFileOperation operation,
                                               const std::string& fileName,
                                               const std::string& newName) const {
  // Write and Rename name the store in their statement text; Copy and Delete do not. The throw
  // after the switch is reached only by a value outside the enum.
  switch (operation) {
    case TBRNStoreFileOperation::Write:
      Session->CheckPrivilege(Store, pkCreate,
                              FormatText("WRITE FILE %s TO STORE %s", {fileName, Store->Name}));
      return;
    case TBRNStoreFileOperation::Copy:
      Session->CheckPrivilege(Store, pkCreate,
                              ConfigStatementText("COPY FILE %s TO %s", fileName, newName));
      return;
    case TBRNStoreFileOperation::Rename:
      Session->CheckPrivilege(
          Store, pkAlter,
          FormatText("RENAME FILE %s IN STORE %s TO %s", {fileName, Store->Name, newName}));
      return;
    case TBRNStoreFileOperation::Delete:
      Session->CheckPrivilege(Store, pkDrop, ConfigStatementText("DELETE FILE %s", fileName));
      return;
  }
  throw std::invalid_argument("unknown store file operation");
}

// ---------------------------------------------------------------------------
// The store as a whole

bool TBRNLocalStoreManager::lockExclusive() {
  // An Exclusive lock held already (ALTER STORE) covers the work.
  if ((Store->GetHeldLocks() & LockTypeBit(ltExclusive)) != 0) return false;
  // Returns false when Exclusive is already held, so that unlockExclusive leaves an outer lock,
  // such as ALTER STORE's, in place.
  return Session->ConfigLockManager->LockObject(Store, ltExclusive, -1);
}

void TBRNLocalStoreManager::unlockExclusive(bool taken) {
  if (taken) Session->ConfigLockManager->UnlockObject(Store, ltExclusive);
}

void TBRNLocalStoreManager::DropStore(bool keepFiles) {
  const bool taken = lockExclusive();
  try {
    // Any transfer is cancelled under the lock, before files are deleted.
    CancelTransfers();
    const std::string path = GetStorePath();
    if (Store->StoreType == kLocalStore && !keepFiles && FileManager->DirectoryExists(path)) {
      TBRNStringsList names;
      FileManager->ListFiles(AddTrailingBackslash(path) + "*", true, names);
      for (const std::string& name : names.GetItems())
        FileManager->DeleteFile(AddTrailingBackslash(path) + name);
      // Files is cleared only after every deletion succeeded; the folder is removed last.
      Files.Clear();
      FileManager->RemoveDirectory(path);
    }
  } catch (...) {
    try {
      unlockExclusive(taken);
    } catch (...) {  // the deletion's error is the one reported
    }
    throw;
  }
  unlockExclusive(taken);
}

void TBRNLocalStoreManager::RenameStore(const std::string& newName) {
  const bool taken = lockExclusive();
  // Only the store object's name changes; no file or folder is touched.
  Store->Name = newName;
  unlockExclusive(taken);
}

// ---------------------------------------------------------------------------
// Errors

void TBRNLocalStoreManager::RaiseNotOpenError(const std::string& operation) {
  throw EBRNException(402,
                      FormatText("The %s %s must be open in order to perform this operation (%s)",
                                 {Store->GetObjectTypeName(), Store->Name, operation}));
}

void TBRNLocalStoreManager::RaiseReadOnlyError(const std::string& operation) {
  throw EBRNException(
      403, FormatText("The %s %s is read-only and this operation cannot be performed (%s)",
                      {Store->GetObjectTypeName(), Store->Name, operation}));
}

void TBRNLocalStoreManager::RaisePathNotFoundError(const std::string& path) {
  throw EBRNException(401, FormatText("The path specified for the %s %s does not exist (%s)",
                                      {Store->GetObjectTypeName(), Store->Name, path}));
}

}  // namespace brn
