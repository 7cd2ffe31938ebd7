#include "storage/files/table_file.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <string>
#include <type_traits>
#include <utility>

#include "foundation/core/byte_order.h"
#include "foundation/files/file_manager.h"
#include "foundation/locks/compression.h"
#include "foundation/runtime/interlocked.h"
#include "foundation/text/exception.h"
#include "foundation/text/string_helpers.h"
#include "storage/files/flush_journal.h"
#include "storage/files/table_file_guards.h"
#include "storage/files/table_file_set.h"

namespace brn {

namespace {

constexpr int32_t kCorruptCode = 601;
constexpr int32_t kFullCode = 407;
constexpr int32_t kMetadataCode = 100;
// Appended to a file's name while the file is being made.
constexpr const char* kBuildingSuffix = ".New";

// Every operation level writes the header into an image, so a digest of the
// usual 16 bytes goes in as two words rather than through the stream's
// general array copy; the bytes written are the same either way.
void writeDigest(TBRNMemoryStream& stream, const TBRNDigest& digest) {
  if (digest.Digest.size() != 16) {
    digest.SaveToStream(stream);
    return;
  }
  stream.WriteInt64(LoadLittleEndian<int64_t>(digest.Digest.data()));
  stream.WriteInt64(LoadLittleEndian<int64_t>(digest.Digest.data() + 8));
}

}  // namespace

TBRNTableFileManager::TBRNTableFileManager(TBRNTableFileHost* host, TBRNFileManager* files)
    : host_(host), files_(files) {
  if (host == nullptr || files == nullptr) throw std::invalid_argument("table file without host");
  tableName_ = host->GetFileTableName();
}

TBRNTableFileManager::~TBRNTableFileManager() {
  // No flush here: the kind's virtual operations are gone by now. Owners
  // Close first; changes not flushed then are dropped, and a file left in
  // the middle of a flush keeps its write-in-progress flag.
  if (fileSet_ != nullptr) fileSet_->Remove(this);
  closeStream();
  freeAllBuffers();
}

std::string TBRNTableFileManager::GetFileName() const {
  if (!extension_.empty()) return host_->FolderPathOf(tableName_, extension_);
  return host_->FolderPathOf(tableName_, GetFileExtension());
}

void TBRNTableFileManager::RaiseCorrupt(const std::string& message) const {
  throw EBRNException(kCorruptCode,
                      FormatText("The %s %s is corrupt (%s)",
                                 {host_->GetTableKindName(), host_->GetTableName(), message}));
}

void TBRNTableFileManager::RaiseMetadataError(const std::string& message) const {
  throw EBRNException(kMetadataCode,
                      FormatText("There is an error in the metadata for the %s %s (%s)",
                                 {host_->GetTableKindName(), host_->GetTableName(), message}));
}

void TBRNTableFileManager::CheckFileFull() {
  int64_t end = int64_t(GetHeaderAreaSize()) + int64_t(NextBlock) * GetBlockSize();
  if (NextBlock == INT32_MAX || end > files_->GetMaxTableFileSize()) {
    throw EBRNException(
        kFullCode, FormatText("The %s %s is full (%s)",
                              {host_->GetTableKindName(), host_->GetTableName(), GetFileName()}));
  }
}

void TBRNTableFileManager::SetFreeListHead(int32_t head) {
  if (head != FreeListHead) {
    FreeListHead = head;
    headerModified_ = true;
  }
}

void TBRNTableFileManager::AllocateBlockNumber() {
  ++NextBlock;
  headerModified_ = true;
}

void TBRNTableFileManager::ResetAccessMode() {
  access_ =
      host_->HoldsExclusiveLock() ? TBRNTableFileAccess::Exclusive : TBRNTableFileAccess::Shared;
}

void TBRNTableFileManager::ClearStatistics() {
  CacheHits = CacheMisses = DiskReads = BytesRead = DiskWrites = BytesWritten = 0;
}

void TBRNTableFileManager::ResetStatistics() {
  ClearStatistics();
  SetCacheCapacity(GetCacheCapacity());
}

void TBRNTableFileManager::InitHeader() {
  std::string extension = GetFileExtension();
  if (stream_ == nullptr) {
    extension_ = extension;
    tableName_ = host_->GetFileTableName();
  }
  Checksum = host_->GetStructureChecksum();
  EncryptedFlag = host_->IsEncrypted();
  SignatureDigest.Assign(host_->GetSignatureDigest());
  PasswordDigest.Assign(host_->GetEncryptionDigest());
  if (EncryptedFlag) {
    headerStream_.SetEncryptionKey(PasswordDigest);
    aheadRuns_.GetStream().SetEncryptionKey(PasswordDigest);
    flush_.Stream.SetEncryptionKey(PasswordDigest);
  }
  NextBlock = 1;
  FreeListHead = 0;
  truncatePending_ = false;
  ResetAccessMode();
  ResetStatistics();
}

void TBRNTableFileManager::ReadHeaderFields(TBRNMemoryStream& stream) {
  Checksum = stream.ReadCardinal();
  SignatureDigest.LoadFromStream(stream);
  CharacterSetFlag = stream.ReadInteger();
  EncryptedFlag = stream.ReadByte() != 0;
  PasswordDigest.LoadFromStream(stream);
  ChangeCounter = stream.ReadInteger();
  FreeListHead = stream.ReadInteger();
  NextBlock = stream.ReadInteger();
  WriteInProgress = stream.ReadByte() != 0;
}

void TBRNTableFileManager::WriteHeaderFields(TBRNMemoryStream& stream, bool incrementCounter) {
  Checksum = host_->GetStructureChecksum();
  EncryptedFlag = host_->IsEncrypted();
  if (incrementCounter) IncrementCounter(ChangeCounter, 1);
  stream.WriteCardinal(Checksum);
  writeDigest(stream, SignatureDigest);
  stream.WriteInteger(CharacterSetFlag);
  stream.WriteByte(EncryptedFlag ? 1 : 0);
  writeDigest(stream, PasswordDigest);
  stream.WriteInteger(ChangeCounter);
  stream.WriteInteger(FreeListHead);
  stream.WriteInteger(NextBlock);
  stream.WriteByte(WriteInProgress ? 1 : 0);
}

namespace {

// The common header fields as one block of bytes without padding, so that
// an operation keeps them with one copy. The digests are 16 bytes long
// (TBRNDigest keeps its result so); one of another length goes after the
// block whole, which DigestsApart tells.
struct TCommonHeaderImage {
  uint32_t Checksum;
  int32_t CharacterSetFlag;
  int32_t ChangeCounter;
  int32_t FreeListHead;
  int32_t NextBlock;
  uint8_t EncryptedFlag;
  uint8_t WriteInProgress;
  uint8_t DigestsApart;
  uint8_t Unused;
  uint8_t Signature[16];
  uint8_t Password[16];
};
static_assert(std::has_unique_object_representations_v<TCommonHeaderImage>);

}  // namespace

void TBRNTableFileManager::KeepHeaderFields(TBRNHeaderFieldImage& image) const {
  TCommonHeaderImage common;
  common.Checksum = Checksum;
  common.CharacterSetFlag = CharacterSetFlag;
  common.ChangeCounter = ChangeCounter;
  common.FreeListHead = FreeListHead;
  common.NextBlock = NextBlock;
  common.EncryptedFlag = EncryptedFlag ? 1 : 0;
  common.WriteInProgress = WriteInProgress ? 1 : 0;
  common.Unused = 0;
  const bool apart = SignatureDigest.Digest.size() != sizeof(common.Signature) ||
                     PasswordDigest.Digest.size() != sizeof(common.Password);
  common.DigestsApart = apart ? 1 : 0;
  if (apart) {
    std::memset(common.Signature, 0, sizeof(common.Signature));
    std::memset(common.Password, 0, sizeof(common.Password));
  } else {
    std::memcpy(common.Signature, SignatureDigest.Digest.data(), sizeof(common.Signature));
    std::memcpy(common.Password, PasswordDigest.Digest.data(), sizeof(common.Password));
  }
  image.Put(common);
  if (apart) {
    image.PutArray(SignatureDigest.Digest.data(), SignatureDigest.Digest.size());
    image.PutArray(PasswordDigest.Digest.data(), PasswordDigest.Digest.size());
  }
}

void TBRNTableFileManager::PutBackHeaderFields(TBRNHeaderFieldImage& image) {
  const auto common = image.Take<TCommonHeaderImage>();
  Checksum = common.Checksum;
  CharacterSetFlag = common.CharacterSetFlag;
  ChangeCounter = common.ChangeCounter;
  FreeListHead = common.FreeListHead;
  NextBlock = common.NextBlock;
  EncryptedFlag = common.EncryptedFlag != 0;
  WriteInProgress = common.WriteInProgress != 0;
  if (common.DigestsApart != 0) {
    image.TakeArray<uint8_t>(SignatureDigest.Digest);
    image.TakeArray<uint8_t>(PasswordDigest.Digest);
  } else {
    SignatureDigest.Digest.assign(std::begin(common.Signature), std::end(common.Signature));
    PasswordDigest.Digest.assign(std::begin(common.Password), std::end(common.Password));
  }
}

void TBRNTableFileManager::CheckHeader() {
  if (host_->IsEncrypted()) {
    if (!EncryptedFlag) {
      RaiseMetadataError(
          "The encryption status does not match the encryption status in the configuration or "
          "catalog");
    }
    if (!PasswordDigest.Equals(host_->GetEncryptionDigest())) {
      RaiseMetadataError(
          "The encryption password does not match the default or current engine encryption "
          "password, which may be caused by the character set not matching the character set in "
          "use by the engine");
    }
  }
  if (CharacterSetFlag != 0) {
    RaiseMetadataError("The character set does not match the character set in use by the engine");
  }
  if (!host_->IsValidSignature(SignatureDigest)) {
    RaiseMetadataError("The signature does not match the default or current engine signature");
  }
  if (!host_->SkipStructureCheck() && Checksum != host_->GetStructureChecksum()) {
    RaiseMetadataError("The internal structure does not match the structure in the catalog");
  }
}

void TBRNTableFileManager::checkHeaderBounds() const {
  if (NextBlock < 1) {
    RaiseCorrupt(FormatText("Invalid total %s count (%s)",
                            {GetBlockKindName(), std::to_string(int64_t(NextBlock) - 1)}));
  }
  if (FreeListHead < 0 || FreeListHead >= NextBlock) {
    RaiseCorrupt(FormatText("Invalid free %s list pointer (%s)",
                            {GetBlockKindName(), std::to_string(FreeListHead)}));
  }
}

// A file written without encryption under a table that is now encrypted:
// its plain record names a valid signature and says "not encrypted", so it
// is read as it stands and refused for its encryption status instead of
// being deciphered into noise.
bool TBRNTableFileManager::isPlainHeader() {
  TBRNDigest signature;
  headerStream_.SetPosition(4);
  signature.LoadFromStream(headerStream_);
  headerStream_.SetPosition(24);
  return headerStream_.ReadByte() == 0 && host_->IsValidSignature(signature);
}

void TBRNTableFileManager::ReadHeader(bool check) {
  TableReadBracket bracket(host_);
  int32_t size = GetHeaderRecordSize();
  {
    TableFileHold hold(stream_.get());
    stream_->Seek(0, 0);
    headerStream_.SetSize(size);
    headerStream_.SetPosition(0);
    // A read under the lock that made the record trusted is as good as
    // the one before it.
    const bool trusted = diskHeader_.Trusted();
    diskHeader_.Forget();
    int32_t got = stream_->Read(headerStream_.GetMemory(), size);
    if (got < size) RaiseCorrupt("Error reading header from disk");
    diskHeader_.Note(headerStream_.GetMemory(), size_t(size), trusted);
  }
  if (host_->IsEncrypted() && !isPlainHeader()) {
    headerStream_.SetPosition(0);
    headerStream_.Decrypt(size);
  }
  headerStream_.SetPosition(0);
  ReadHeaderFields(headerStream_);
  headerModified_ = false;
  if (check) CheckHeader();
  if (!host_->SkipWriteCheck()) {
    if (WriteInProgress) {
      throw EBRNException(kMetadataCode,
                          "A write operation did not complete and a repair is required");
    }
    if (check) checkHeaderBounds();
  }
}

void TBRNTableFileManager::writeHeaderRecord(bool incrementCounter) {
  putHeaderRecord(prepareHeaderRecord(incrementCounter));
}

int32_t TBRNTableFileManager::prepareHeaderRecord(bool incrementCounter) {
  const int32_t size = makeHeaderRecord(incrementCounter);
  if (flush_.Journal != nullptr) {
    flush_.Journal->NoteHeader(GetFileName(), WriteInProgress, headerStream_.GetMemory(), size);
  }
  return size;
}

int32_t TBRNTableFileManager::makeHeaderRecord(bool incrementCounter) {
  int32_t size = GetHeaderRecordSize();
  headerStream_.SetSize(0);
  headerStream_.SetSize(size);
  headerStream_.SetPosition(0);
  WriteHeaderFields(headerStream_, incrementCounter);
  headerStream_.SetSize(size);
  if (host_->IsEncrypted()) {
    headerStream_.SetPosition(0);
    headerStream_.Encrypt(size);
  }
  return size;
}

void TBRNTableFileManager::putHeaderRecord(int32_t size) {
  // The journal's record of this header (and of every file's header made
  // with it) goes out before the header does.
  if (flush_.Journal != nullptr) flush_.Journal->WriteRecords();
  ForgetDiskHeader();
  stream_->Seek(0, 0);
  stream_->Write(headerStream_.GetMemory(), size);
  ++DiskWrites;
  BytesWritten += size;
  // The whole record just written is the one on disk until another writer
  // flushes (which the table's change sequence shows) or this manager
  // writes or forgets it; not trusted before a lock says so.
  if (size == GetHeaderRecordSize()) diskHeader_.Note(headerStream_.GetMemory(), size_t(size));
}

bool TBRNTableFileManager::plainHeaderRecords() const {
  return !host_->IsEncrypted() && GetHeaderRecordSize() > kWriteFlagOffset;
}

void TBRNTableFileManager::putWriteFlag() {
  if (!plainHeaderRecords()) {
    // The record as held, flagged, whole, its write time kept.
    keepWriteTime_ = true;
    try {
      writeHeaderRecord(false);
    } catch (...) {
      keepWriteTime_ = false;
      throw;
    }
    keepWriteTime_ = false;
    return;
  }
  // A flush's journal knows the flagged record when the one on disk is
  // known; otherwise the file holds a record of the flush that a write
  // landing in part left, which its recovery takes for one it knows.
  const std::vector<uint8_t>& last = diskHeader_.GetBytes();
  if (flush_.Journal != nullptr && diskHeader_.Fresh() &&
      last.size() == size_t(GetHeaderRecordSize())) {
    std::vector<uint8_t> flagged = last;
    flagged[kWriteFlagOffset] = 1;
    flush_.Journal->NoteHeader(GetFileName(), true, flagged.data(), int32_t(flagged.size()));
    flush_.Journal->WriteRecords();
  }
  const uint8_t flag = 1;
  ForgetDiskHeader();
  stream_->Seek(0, kWriteFlagOffset);
  stream_->Write(&flag, 1);
  ++DiskWrites;
  BytesWritten += 1;
}

void TBRNTableFileManager::putClearingHeaderRecord(int32_t size, bool sync) {
  const std::vector<uint8_t>& last = diskHeader_.GetBytes();
  const uint8_t* made = headerStream_.GetMemory();
  const int32_t after = kWriteFlagOffset + 1;
  if (plainHeaderRecords() && size > after &&
      (!diskHeader_.Fresh() || last.size() != size_t(size) ||
       !std::equal(made + after, made + size, last.begin() + after))) {
    ForgetDiskHeader();
    stream_->Seek(0, after);
    stream_->Write(made + after, size - after);
    ++DiskWrites;
    BytesWritten += size - after;
    if (sync) stream_->Flush();
  }
  ForgetDiskHeader();
  stream_->Seek(0, 0);
  stream_->Write(made, size);
  ++DiskWrites;
  BytesWritten += size;
  if (size == GetHeaderRecordSize()) diskHeader_.Note(made, size_t(size));
}

void TBRNTableFileManager::closeStream() {
  ForgetDiskHeader();
  openCreated_ = 0;
  stream_.reset();
}

// A kill while a file is being made must never leave a file under its name
// that holds less than a whole header: such a file cannot be read even by
// repair, and repair could not tell it from a real file cut short. So a file
// that outlives its streams is made complete under a building name and only
// then renamed into place; the rename never replaces a file. A kill leaves at
// most the building file, which the next creation overwrites. A Transient
// file dies with its stream and is made in place.
void TBRNTableFileManager::createNewFile() {
  if (startNewFile()) syncAndFinishCreate();
}

void TBRNTableFileManager::syncAndFinishCreate() {
  try {
    stream_->Flush();
  } catch (...) {
    AbandonCreate();
    throw;
  }
  FinishCreate();
}

bool TBRNTableFileManager::startNewFile() {
  bool transient = host_->IsTransient();
  bool temporary = host_->IsTemporary();
  InitHeader();
  std::string name = GetFileName();
  std::string building = transient ? name : name + kBuildingSuffix;
  // A transient table is this session's scratch: it may stay in memory
  // while it is small.
  stream_ = transient ? files_->CreateScratchFile(name)
                      : files_->CreateFile(building, true, false, false);
  headerModified_ = true;
  try {
    if (transient) {
      // Just made, with no block and no other reader: what a flush of the
      // set would do for it (nothing to put back, no bracket, no journal)
      // comes down to writing its header, so that is done straight away.
      TableFileHold hold(stream_.get());
      putHeaderRecord(makeHeaderRecord(false));
      headerModified_ = false;
      return false;
    }
    // A stored table's file is synced by the caller (FinishCreate comes
    // after); a temporary one needs no sync and is finished here.
    writeBuildingFile(false);
  } catch (...) {
    AbandonCreate();
    throw;
  }
  if (temporary) {
    FinishCreate();
    return false;
  }
  return true;
}

void TBRNTableFileManager::AbandonCreate() noexcept {
  closeStream();
  if (host_->IsTransient()) return;
  try {
    const std::string building = GetFileName() + kBuildingSuffix;
    if (files_->FileExists(building)) files_->DeleteFile(building);
  } catch (...) {
    // The creation's own error is the one reported; a building file
    // left behind is overwritten by the next creation.
  }
}

void TBRNTableFileManager::FinishCreate() {
  const std::string name = GetFileName();
  const bool temporary = host_->IsTemporary();
  try {
    closeStream();
    files_->RenameFile(name + kBuildingSuffix, name);
    stream_ = files_->OpenFile(name, temporary, false, false);
    openCreated_ = stream_->GetFileCreated();
  } catch (...) {
    AbandonCreate();
    throw;
  }
  if (!files_->GetInMemory() && !temporary && !host_->IsCreatedByEngine()) {
    host_->WriteWarningEvent(FormatText(
        "The table file %s was not present on disk and was automatically created", {name}));
  }
}

void TBRNTableFileManager::writeBuildingFile(bool sync) {
  const int32_t counter = ChangeCounter;
  try {
    TableFileHold hold(stream_.get());
    FlushBuffers();
    WriteInProgress = false;
    putHeaderRecord(prepareHeaderRecord(flushBracketed()));
    // The rename into place syncs the folder: the building name need not
    // be made durable on its own.
    stream_->LeaveNameToRename();
    if (sync) stream_->Flush();
  } catch (...) {
    ChangeCounter = counter;
    throw;
  }
  headerModified_ = false;
}

void TBRNTableFileManager::OpenOrCreate() {
  if (StartOpenOrCreate()) syncAndFinishCreate();
}

bool TBRNTableFileManager::StartOpenOrCreate() {
  if (stream_ != nullptr) return false;
  // A Transient file is always made new, and startNewFile sets its header
  // up: nothing is looked for on disk.
  if (host_->IsTransient()) return startNewFile();
  InitHeader();
  if (files_->FileExists(GetFileName())) {
    Open();
    return false;
  }
  return startNewFile();
}

void TBRNTableFileManager::Open(bool HeaderCurrent) {
  if (stream_ != nullptr) return;
  // The header held is the one the kept handle's file has on disk.
  const bool headerKept =
      kept_.TakeHeaderKept() && HeaderCurrent && kept_.HandleHeld();
  const bool recordKept = kept_.TakeRecordKept() && headerKept;
  if (!headerKept) InitHeader();
  bool readOnly = host_->IsReadOnly();
  bool takenUp = false;
  if (kept_.HandleHeld()) {
    stream_ = files_->OpenFile(GetFileName(), readOnly, kept_.GetHandle());
    takenUp = kept_.GetHandle().TakenUp();
  } else {
    stream_ = files_->OpenFile(GetFileName(), false, readOnly, false);
  }
  try {
    // The header set up here stands: nothing it is made from changes with
    // the file's opening, and the read below replaces the fields it finds.
    // A file other than the one kept (a new one under the name) is read.
    if (headerKept && !takenUp) InitHeader();
    if (!readOnly && stream_->IsFileReadOnly()) host_->SetReadOnly();
    if (headerKept && takenUp) {
      if (recordKept) diskHeader_.Renew();
      KeepHeldHeader();
    } else {
      ReadHeader(true);
    }
    settleKeptCache(takenUp);
  } catch (...) {
    abandonOpen();
    throw;
  }
}

void TBRNTableFileManager::settleKeptCache(bool takenUp) {
  // Blocks kept from the last close describe this file only if it is
  // still the file closed then (a swap puts a new one under the name)
  // and no flush reached it since (every flush, and so every change of
  // its size, moves the counter).
  // The creation time is asked once per open: the next Close(true)
  // keeps it for the open after.
  // A handle taken up holds the file it held when kept, whose creation
  // time is known.
  openCreated_ = takenUp && kept_.GetHandleCreated() != 0 ? kept_.GetHandleCreated()
                                                          : stream_->GetFileCreated();
  if (kept_.TakeCacheKept() && !kept_.CacheFits(ChangeCounter, openCreated_)) {
    DropCache(false);
  }
}

void TBRNTableFileManager::abandonOpen() {
  closeStream();
  kept_.TakeCacheKept();
  DropCache(false);
}

bool TBRNTableFileManager::OpenKept() {
  if (stream_ != nullptr || !kept_.HeaderKept() || !kept_.HandleHeld()) return false;
  const bool readOnly = host_->IsReadOnly();
  std::unique_ptr<TBRNFileStream> stream =
      files_->TakeUpFile(GetFileName(), readOnly, kept_.GetHandle(), true);
  if (stream == nullptr) return false;
  stream_ = std::move(stream);
  kept_.TakeHeaderKept();
  // The record the close held fresh is the file's as much as the header
  // held is: both stand or fall with the caller's knowledge.
  if (kept_.TakeRecordKept()) diskHeader_.Renew();
  try {
    if (!readOnly && stream_->IsFileReadOnly()) host_->SetReadOnly();
    KeepHeldHeader();
    settleKeptCache(true);
  } catch (...) {
    abandonOpen();
    throw;
  }
  return true;
}

void TBRNTableFileManager::Close(bool keepCache) {
  kept_.Forget();
  if (stream_ == nullptr) {
    DropCache(false);
    return;
  }
  // A Transient file dies with its stream and is made new at every open:
  // what its cache holds is never wanted again.
  if (access_ == TBRNTableFileAccess::Exclusive && !host_->IsTransient()) Flush(false);
  if (keepCache && !host_->IsTransient() && !flushNeeded()) {
    // A file system that keeps no creation time cannot tell a new file
    // under the name from the one closed: nothing is kept then.
    kept_.KeepCache(ChangeCounter, openCreated_);
  }
  if (keepCache && !host_->IsTransient()) {
    // Read at the open or found current since, and nothing left to flush:
    // the header held is the file's (whether it still is, the table's
    // change sequence tells the next open).
    kept_.KeepHeader(!flushNeeded() && !WriteInProgress, openCreated_, diskHeader_.Fresh());
    ForgetDiskHeader();
    openCreated_ = 0;
    files_->CloseKeepingHandle(std::move(stream_), kept_.GetHandle());
  } else {
    closeStream();
  }
  if (!kept_.CacheKept()) DropCache(false);
}

bool TBRNTableFileManager::HasChanged() {
  // A Transient file is held exclusively under a name no one else makes:
  // no other writer can have moved its counter.
  if (stream_ == nullptr || host_->IsTransient()) return false;
  TableReadBracket bracket(host_);
  int32_t held = ChangeCounter;
  // This session's header changes not flushed yet (a block appended, the
  // free list moved, a row ID taken) live only in the header held: a
  // re-read that finds no other writer keeps them.
  const bool unflushed = flushNeeded();
  const bool modified = headerModified_;
  TBRNHeaderFieldImage kept;
  if (unflushed) KeepHeaderFields(kept);
  ReadHeader(false);
  if (ChangeCounter == held) {
    if (unflushed) {
      PutBackHeaderFields(kept);
      headerModified_ = modified;
    }
    return false;
  }
  DropCache(false);
  return true;
}

namespace {

constexpr int32_t kCounterToFlagBytes = 13;

}  // namespace

bool TBRNTableFileManager::HeldCounterCurrent() {
  if (stream_ == nullptr || host_->IsEncrypted()) return false;
  uint8_t bytes[kCounterToFlagBytes];
  if (stream_->ReadAt(kChangeCounterOffset, bytes, kCounterToFlagBytes) != kCounterToFlagBytes)
    return false;
  // Stored as the header stream writes an integer: in the machine's order.
  int32_t counter = 0;
  std::memcpy(&counter, bytes, sizeof counter);
  const bool writing = bytes[kCounterToFlagBytes - 1] != 0;
  return counter == ChangeCounter && !writing;
}

bool TBRNTableFileManager::CounterOnDiskIs(TBRNFileManager& files, const std::string& name,
                                           int32_t counter) {
  try {
    std::unique_ptr<TBRNFileStream> stream = files.OpenFile(name, false, true, false);
    uint8_t bytes[kCounterToFlagBytes];
    if (stream->ReadAt(kChangeCounterOffset, bytes, kCounterToFlagBytes) != kCounterToFlagBytes)
      return false;
    int32_t found = 0;
    std::memcpy(&found, bytes, sizeof found);
    return found == counter && bytes[kCounterToFlagBytes - 1] == 0;
  } catch (const EBRNException&) {
    return false;
  }
}

void TBRNTableFileManager::Refresh() {
  HasChanged();
  ResetAccessMode();
}

void TBRNTableFileManager::RefreshIfShared() {
  if (access_ == TBRNTableFileAccess::Shared) HasChanged();
}

void TBRNTableFileManager::TrustDiskHeader() {
  diskHeader_.Trust(stream_ != nullptr);
}

void TBRNTableFileManager::ForgetDiskHeader() noexcept {
  diskHeader_.Forget();
}

bool TBRNTableFileManager::HoldsDiskHeader() const {
  return diskHeader_.Fresh() && stream_ != nullptr && access_ == TBRNTableFileAccess::Shared;
}

void TBRNTableFileManager::BeginTransaction(bool headerCurrent) {
  if (access_ == TBRNTableFileAccess::Shared) {
    if (!headerCurrent) HasChanged();
  } else {
    Flush(false);
  }
  access_ = TBRNTableFileAccess::InTransaction;
}

void TBRNTableFileManager::CommitTransaction(bool osFlush, bool trim) {
  // A Transient file held exclusively is read by no one but this cache and
  // dies with its stream, so its committed blocks need not reach it now:
  // they stay modified in the cache, whose exclusive mode writes them before
  // dropping one for room (and the next transaction's begin flushes them
  // before it journals anything). A result read back at once, or emptied
  // for the next execution, is then never written at all.
  if (!host_->IsTransient() || !host_->HoldsExclusiveLock()) Flush(osFlush);
  if (trim) TrimCache(false);
  ResetAccessMode();
}

void TBRNTableFileManager::DiscardChanges() {
  // An emptying not flushed is one of the changes: the next flush must not
  // cut the file the disk still holds.
  truncatePending_ = false;
  if (stream_ != nullptr) ReadHeader(false);
  DropCache(true);
}

void TBRNTableFileManager::RollbackTransaction() {
  DiscardChanges();
  ResetAccessMode();
}

void TBRNTableFileManager::IncrementChangeCounter() {
  if (headerModified_ || dirty_.Count > 0) IncrementCounter(ChangeCounter, 1);
}

void TBRNTableFileManager::Empty() {
  TBRNTableFileAccess access = access_;
  DropCache(false);
  InitHeader();
  access_ = access;
  truncatePending_ = true;
  headerModified_ = true;
}

TBRNTableFileBuffer* TBRNTableFileManager::AllocateBlockBuffer(bool& restart) {
  restart = false;
  int32_t n = GetFreeOrNextBlock();
  bool fromFreeList = n != NextBlock;
  if (fromFreeList && (n < 1 || n > NextBlock)) {
    RaiseCorrupt(
        FormatText("Invalid free %s list pointer (%s)", {GetBlockKindName(), std::to_string(n)}));
  }
  TBRNTableFileBuffer* buffer = GetBuffer(n, false, 0, 0, restart);
  if (buffer == nullptr) return nullptr;
  if (fromFreeList) {
    int32_t next = buffer->GetNextLink();
    if (next < 0 || next >= NextBlock || next == n) {
      ReleaseBuffer(buffer);
      RaiseCorrupt(FormatText("Invalid free %s list pointer (%s)",
                              {GetBlockKindName(), std::to_string(next)}));
    }
    SetFreeListHead(next);
  }
  // A block past the end comes zeroed from the cache already; only a reused
  // one still holds its old bytes.
  if (fromFreeList && buffer->GetSize() > 0) std::memset(buffer->Data(), 0, size_t(buffer->GetSize()));
  buffer->Reset();
  buffer->Modified = true;
  return buffer;
}

void TBRNTableFileManager::FreeBlockBuffer(TBRNTableFileBuffer* buffer) {
  buffer->SetNextLink(FreeListHead);
  SetFreeListHead(buffer->BlockNumber);
}

}  // namespace brn
