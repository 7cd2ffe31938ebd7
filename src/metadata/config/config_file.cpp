#include "metadata/config/config_file.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include <zlib.h>

#include "foundation/core/stream.h"
#include "foundation/files/file_manager.h"
#include "foundation/locks/lock_manager.h"
#include "foundation/runtime/interlocked.h"
#include "foundation/text/exception.h"
#include "foundation/text/string_helpers.h"
#include "metadata/core/lockable_config_object.h"

namespace brn {

namespace {

// Offset of the copy of the update counter that tells which rewrite the CRC
// in the reserved field belongs to (the first padding bytes, which readers
// of the format skip).
constexpr int32_t kChecksumCounterOffset = 49;
constexpr int32_t kBodyBlockSize = 65536;

// Holds a file stream's critical section for a run of reads and writes.
class StreamHold {
 public:
  explicit StreamHold(TBRNFileStream& stream) : stream_(stream) { stream_.Acquire(); }
  ~StreamHold() { stream_.Release(); }
  StreamHold(const StreamHold&) = delete;
  StreamHold& operator=(const StreamHold&) = delete;

 private:
  TBRNFileStream& stream_;
};

// Empties a memory stream when the scope ends, also on failure.
class ClearOnExit {
 public:
  explicit ClearOnExit(TBRNMemoryStream& stream) : stream_(stream) {}
  ~ClearOnExit() {
    stream_.Clear();
    stream_.SetPosition(0);
  }
  ClearOnExit(const ClearOnExit&) = delete;
  ClearOnExit& operator=(const ClearOnExit&) = delete;

 private:
  TBRNMemoryStream& stream_;
};

// The whole contents of an open file, into bytes: a buffer kept for the
// purpose is only filled again, not allocated and zeroed anew.
void readWholeFileInto(TBRNFileStream& stream, TBRNBytes& bytes) {
  StreamHold hold(stream);
  int64_t size = stream.GetSize();
  if (size < 0 || size > INT32_MAX) throw EBRNException(100, "The file is too large");
  bytes.resize(size_t(size));
  stream.SetPosition(0);
  int32_t done = size > 0 ? stream.Read(bytes.data(), int32_t(size)) : 0;
  bytes.resize(size_t(done > 0 ? done : 0));
}

TBRNBytes readWholeFile(TBRNFileStream& stream) {
  TBRNBytes bytes;
  readWholeFileInto(stream, bytes);
  return bytes;
}

// Cut to nothing first, so that a copy that stops part way leaves a file
// without a complete header (read from the backup copy) or with a body cut
// short, never the body of a rewrite that was reported as failed.
void replaceFileContents(TBRNFileStream& stream, const TBRNBytes& bytes) {
  StreamHold hold(stream);
  stream.SetSize(0);
  stream.SetPosition(0);
  if (!bytes.empty()) stream.Write(bytes.data(), int32_t(bytes.size()));
  stream.Flush();
}

// Whether update counter a was written after b. Counters grow by one per
// rewrite and wrap from INT32_MAX to 1, so the nearer way round the circle
// tells.
bool counterIsNewer(int32_t a, int32_t b) {
  constexpr int64_t kRange = INT32_MAX;
  int64_t distance = (int64_t(a) - int64_t(b)) % kRange;
  if (distance < 0) distance += kRange;
  return distance != 0 && distance < kRange / 2;
}

// The unit in which a rewrite compares what a file holds with what it is to
// hold: a page of the operating system's cache.
constexpr size_t kComparedPageSize = 4096;

// The body offset where the body bytes of the file's page k begin: the
// first page holds the header and the body's first bytes.
size_t chunkStart(size_t k) {
  return k == 0 ? 0 : k * kComparedPageSize - size_t(kConfigFileHeaderSize);
}

// The pages a body of length bytes reaches into.
size_t chunkCountOf(size_t length) {
  return length == 0 ? 0 : (length + size_t(kConfigFileHeaderSize) - 1) / kComparedPageSize + 1;
}

// Writes bytes (a whole file's) from offset from on over a stream that
// holds old from its start: only the pages that differ, in runs, and every
// byte beyond old's end. A sync afterwards then writes back only what
// changed, and the cache pages that did not change stay clean. What the
// stream ends with is the same as after writing every byte; the caller
// holds the stream and cuts it to length. A page p that same marks
// (same[p] != 0) holds body bytes that the caller knows both hold alike: a
// run of them, past the header, is taken for unchanged without a compare.
void writeChangedPages(TBRNFileStream& stream, const TBRNBytes& bytes, const TBRNBytes& old,
                       size_t from, const std::vector<uint8_t>* same = nullptr) {
  size_t runStart = bytes.size();
  auto writeRun = [&](size_t end) {
    if (runStart >= end) return;
    stream.SetPosition(int64_t(runStart));
    stream.Write(bytes.data() + runStart, int32_t(end - runStart));
  };
  for (size_t at = from; at < bytes.size();) {
    const size_t end = std::min(bytes.size(), (at / kComparedPageSize + 1) * kComparedPageSize);
    const bool unchanged =
        end <= old.size() &&
        ((same != nullptr && at >= size_t(kConfigFileHeaderSize) &&
          at / kComparedPageSize < same->size() &&
          (*same)[at / kComparedPageSize] != 0) ||
         std::memcmp(bytes.data() + at, old.data() + at, end - at) == 0);
    if (unchanged) {
      writeRun(at);
      runStart = bytes.size();
    } else if (runStart == bytes.size()) {
      runStart = at;
    }
    at = end;
  }
  writeRun(bytes.size());
}

// Writes bytes over an existing file in place and cuts it to length after
// (cut to nothing first, every rewrite would free and allocate its blocks
// again), or makes it when there is none or it cannot be written over. The
// name of an existing file is on the disk already: no folder sync. A shared
// opening takes up the handle in kept, when given, while it is of the very
// file the name leads to. old, when given, is what the file holds: only the
// pages that differ from it are written over an existing file (those in
// same are not compared).
std::unique_ptr<TBRNFileStream> writeWholeFileInPlace(TBRNFileManager& files,
                                                      const std::string& name,
                                                      const TBRNBytes& bytes, bool exclusive,
                                                      TBRNKeptHandle* kept = nullptr,
                                                      const TBRNBytes* old = nullptr,
                                                      const std::vector<uint8_t>* same = nullptr) {
  std::unique_ptr<TBRNFileStream> stream;
  if (files.FileExists(name)) {
    stream = kept != nullptr && !exclusive ? files.OpenFile(name, false, *kept)
                                           : files.OpenFile(name, exclusive, false, false);
    if (stream->IsFileReadOnly()) stream.reset();
  }
  if (stream == nullptr) {
    stream = files.CreateFile(name, exclusive, false, false);
    old = nullptr;
  }
  StreamHold hold(*stream);
  if (old != nullptr) {
    writeChangedPages(*stream, bytes, *old, 0, same);
  } else {
    stream->SetPosition(0);
    if (!bytes.empty()) stream->Write(bytes.data(), int32_t(bytes.size()));
  }
  if (stream->GetSize() != int64_t(bytes.size())) stream->SetSize(int64_t(bytes.size()));
  return stream;
}

}  // namespace

bool HandlingCommitOutcomeUnknown() noexcept {
  try {
    throw;
  } catch (const EBRNCommitOutcomeUnknown&) {
    return true;
  } catch (...) {
    return false;
  }
}

struct TBRNConfigObjectManager::THeaderFields {
  TBRNDigest Signature;
  int32_t CharacterSet = 0;
  uint8_t EncryptedByte = 0;
  bool Encrypted = false;
  TBRNDigest Encryption;
  int32_t Counter = 0;
  int32_t Reserved = 0;
  int32_t BodyLength = 0;
  int32_t ChecksumCounter = 0;

  // The CRC in Reserved was written with this header.
  bool HasChecksum() const { return Reserved != 0 && ChecksumCounter == Counter; }
};

TBRNConfigObjectManager::TBRNConfigObjectManager(TBRNLockableConfigObject* root,
                                                 TBRNLockManager* lockManager,
                                                 TBRNFileManager* fileManager)
    : Root(root), LockManager(lockManager), FileManager(fileManager) {
  if (root == nullptr) throw std::invalid_argument("A file manager needs a root");
  BodyStream.SetBlockSize(kBodyBlockSize);
}

TBRNConfigObjectManager::~TBRNConfigObjectManager() = default;

std::string TBRNConfigObjectManager::GetFileName() const {
  return FileName;
}

std::string TBRNConfigObjectManager::GetBackupFileName() const {
  return BackupFileName;
}

void TBRNConfigObjectManager::RaiseMetadataError(const std::string& message) const {
  Root->RaiseMetadataError(message);
}

void TBRNConfigObjectManager::RaiseReadOnly() const {
  throw EBRNException(
      101, FormatText("There was an error updating the %s %s (%s)",
                      {Root->GetObjectTypeName(), Root->GetName(), "The file is read-only"}));
}

// ---------------------------------------------------------------------------
// Header

void TBRNConfigObjectManager::InitializeHeader() {
  GetSignatureDigest(SignatureDigest);
  CharacterSetFlag = 0;
  GetEncryptionDigest(EncryptionDigest);
  Encrypted = IsEncrypted();
  HeaderStream.SetSize(kConfigFileHeaderSize);
  // Keying costs nothing; the streams encrypt only when asked to.
  HeaderStream.SetEncryptionKey(EncryptionDigest);
  BodyStream.SetEncryptionKey(EncryptionDigest);
}

TBRNConfigObjectManager::THeaderFields TBRNConfigObjectManager::parseHeader(const uint8_t* bytes,
                                                                            bool decrypt) {
  HeaderStream.SetSize(kConfigFileHeaderSize);
  std::memcpy(HeaderStream.GetMemory(), bytes, kConfigFileHeaderSize);
  if (decrypt) {
    HeaderStream.SetPosition(0);
    HeaderStream.Decrypt(kConfigFileHeaderSize);
  }
  HeaderStream.SetPosition(0);
  THeaderFields fields;
  fields.Signature.LoadFromStream(HeaderStream);
  fields.CharacterSet = HeaderStream.ReadInteger();
  fields.EncryptedByte = HeaderStream.ReadByte();
  fields.Encrypted = fields.EncryptedByte != 0;
  fields.Encryption.LoadFromStream(HeaderStream);
  fields.Counter = HeaderStream.ReadInteger();
  fields.Reserved = HeaderStream.ReadInteger();
  fields.BodyLength = HeaderStream.ReadInteger();
  HeaderStream.SetPosition(kChecksumCounterOffset);
  fields.ChecksumCounter = HeaderStream.ReadInteger();
  return fields;
}

TBRNConfigObjectManager::THeaderFields TBRNConfigObjectManager::readHeaderFields(
    const uint8_t* bytes) {
  if (!IsEncrypted()) return parseHeader(bytes, false);
  THeaderFields fields = parseHeader(bytes, true);
  if (fields.EncryptedByte == 1 && fields.Encryption.Equals(EncryptionDigest)) return fields;
  // Our key does not open the header. A plain header that carries a valid
  // signature is a file written without encryption; anything else was
  // encrypted with another password.
  THeaderFields plain = parseHeader(bytes, false);
  if (plain.EncryptedByte == 0 && IsSignatureValid(plain.Signature)) return plain;
  fields.Encrypted = true;
  return fields;
}

void TBRNConfigObjectManager::validateFields(const THeaderFields& fields) {
  bool engineEncrypts = IsEncrypted();
  if (engineEncrypts != fields.Encrypted) {
    RaiseMetadataError(
        "The encryption status does not match the encryption status in the configuration or "
        "catalog");
  }
  if (engineEncrypts) {
    TBRNDigest expected;
    GetEncryptionDigest(expected);
    if (!fields.Encryption.Equals(expected)) {
      RaiseMetadataError(
          "The encryption password does not match the default or current engine encryption "
          "password, which may be caused by the character set not matching the character set "
          "in use by the engine");
    }
  }
  if (fields.CharacterSet != 0) {
    RaiseMetadataError("The character set does not match the character set in use by the engine");
  }
  if (!IsSignatureValid(fields.Signature)) {
    RaiseMetadataError("The signature does not match the default or current engine signature");
  }
}

void TBRNConfigObjectManager::ValidateHeader() {
  THeaderFields fields;
  fields.Signature.Assign(SignatureDigest);
  fields.CharacterSet = CharacterSetFlag;
  fields.Encrypted = Encrypted;
  fields.Encryption.Assign(EncryptionDigest);
  validateFields(fields);
}

void TBRNConfigObjectManager::ReadHeader() {
  if (FileStream == nullptr) throw std::logic_error("ReadHeader: the file is not open");
  uint8_t bytes[kConfigFileHeaderSize];
  int32_t done;
  {
    StreamHold hold(*FileStream);
    FileStream->SetPosition(0);
    done = FileStream->Read(bytes, kConfigFileHeaderSize);
  }
  headerFromBackup_ = false;
  // No written header is all zeros (the signature is a digest): a file
  // without a complete header is one whose creation stopped before its
  // header was written, or one that a failed rewrite left cut back.
  bool empty = true;
  for (int32_t i = 0; i < done; ++i) empty = empty && bytes[i] == 0;
  if (done != kConfigFileHeaderSize || empty) {
    std::string reason = done != kConfigFileHeaderSize
                             ? FormatText("The file %s has no complete header", {GetFileName()})
                             : FormatText("The file %s has an empty header: its creation did not "
                                          "complete",
                                          {GetFileName()});
    // The backup copy then holds the last committed root: the header and
    // later the body come from it, and the next commit rewrites the file.
    TBRNBytes backup;
    if (!readBackup(backup)) RaiseMetadataError(reason);
    if (!fileBytesLookSound(backup)) {
      RaiseMetadataError(FormatText("%s and its backup copy %s is not usable",
                                    {reason, GetBackupFileName()}));
    }
    std::memcpy(bytes, backup.data(), kConfigFileHeaderSize);
    headerFromBackup_ = true;
  }
  THeaderFields fields = readHeaderFields(bytes);
  // Checked before anything is taken over, so that the root and the
  // counters stay as they were.
  validateFields(fields);
  SignatureDigest.Assign(fields.Signature);
  CharacterSetFlag = fields.CharacterSet;
  Encrypted = fields.Encrypted;
  UpdateCounter = fields.Counter;
  Reserved = fields.Reserved;
  BodyLength = fields.BodyLength;
  bodyChecksum_ = fields.HasChecksum() ? uint32_t(fields.Reserved) : 0;
}

void TBRNConfigObjectManager::WriteHeader() {
  writeHeader(true);
}

void TBRNConfigObjectManager::writeHeader(bool flush) {
  if (FileStream == nullptr) throw std::logic_error("WriteHeader: the file is not open");
  prepareHeader();
  writePreparedHeader(flush);
}

void TBRNConfigObjectManager::prepareHeader() {
  Encrypted = IsEncrypted();
  IncrementCounter(UpdateCounter, 1);
  Reserved = int32_t(bodyChecksum_);
  HeaderStream.SetSize(0);
  HeaderStream.SetPosition(0);
  SignatureDigest.SaveToStream(HeaderStream);
  HeaderStream.WriteInteger(CharacterSetFlag);
  HeaderStream.WriteBoolean(Encrypted);
  EncryptionDigest.SaveToStream(HeaderStream);
  HeaderStream.WriteInteger(UpdateCounter);
  HeaderStream.WriteInteger(Reserved);
  HeaderStream.WriteInteger(BodyLength);
  HeaderStream.WriteInteger(UpdateCounter);  // the rewrite the CRC belongs to
  while (HeaderStream.GetPosition() < kConfigFileHeaderSize) HeaderStream.WriteByte(0);
  if (Encrypted) {
    HeaderStream.SetPosition(0);
    HeaderStream.Encrypt(kConfigFileHeaderSize);
  }
}

void TBRNConfigObjectManager::writePreparedHeader(bool flush) {
  StreamHold hold(*FileStream);
  FileStream->SetPosition(0);
  FileStream->Write(HeaderStream.GetMemory(), kConfigFileHeaderSize);
  if (flush) FileStream->Flush();
}

// ---------------------------------------------------------------------------
// Body

bool TBRNConfigObjectManager::readBodyBytes(TBRNFileStream& stream, const THeaderFields& fields,
                                            std::string& reason) {
  if (fields.BodyLength < 0 || fields.BodyLength % 8 != 0) {
    reason = FormatText("invalid body length %s", {std::to_string(fields.BodyLength)});
    return false;
  }
  int32_t done = 0;
  {
    StreamHold hold(stream);
    // Checked before the buffer is sized: the length comes from the file.
    if (stream.GetSize() - kConfigFileHeaderSize < fields.BodyLength) {
      reason = "the body is cut short";
      return false;
    }
    BodyStream.SetSize(fields.BodyLength);
    stream.SetPosition(kConfigFileHeaderSize);
    if (fields.BodyLength > 0) done = stream.Read(BodyStream.GetMemory(), fields.BodyLength);
  }
  if (done != fields.BodyLength) {
    reason = "the body is cut short";
    return false;
  }
  if (fields.HasChecksum() &&
      UpdateCRC32Register(kCRC32Start, BodyStream.GetMemory(), size_t(fields.BodyLength)) !=
          uint32_t(fields.Reserved)) {
    reason = "the body does not match its checksum";
    return false;
  }
  return true;
}

void TBRNConfigObjectManager::loadRootFromBody() {
  if (Encrypted) {
    BodyStream.SetPosition(0);
    BodyStream.Decrypt(int32_t(BodyStream.GetSize()));
  }
  BodyStream.SetPosition(0);
  if (OnBeforeLoad) OnBeforeLoad(Root);
  Root->LoadFromStream(BodyStream);
}

void TBRNConfigObjectManager::ReadBody() {
  if (FileStream == nullptr) throw std::logic_error("ReadBody: the file is not open");
  ClearOnExit clear(BodyStream);
  THeaderFields fields;
  fields.BodyLength = BodyLength;
  fields.Reserved = Reserved;
  fields.Counter = UpdateCounter;
  fields.ChecksumCounter = bodyChecksum_ != 0 ? UpdateCounter : 0;
  std::string reason;
  if (headerFromBackup_) {
    loadFromBackup("it has no complete header");
  } else if (!readBodyBytes(*FileStream, fields, reason)) {
    loadFromBackup(reason);
  } else if (fields.HasChecksum()) {
    // The body is the one that was written: its errors are real ones.
    loadRootFromBody();
  } else {
    // Without a CRC a body cut by a crash shows only as a failing load.
    try {
      loadRootFromBody();
    } catch (const EBRNException& e) {
      loadFromBackup(e.ErrorMessage);
    }
  }
  Root->Validate();
  Root->Loaded = true;
  if (OnLoadedOrSaved) OnLoadedOrSaved(Root);
}

void TBRNConfigObjectManager::loadFromBackup(const std::string& reason) {
  auto fail = [&]() {
    RaiseMetadataError(FormatText("The file %s is damaged (%s) and has no usable backup copy",
                                  {GetFileName(), reason}));
  };
  TBRNBytes bytes;
  if (!readBackup(bytes) || !fileBytesLookSound(bytes)) fail();
  THeaderFields fields = readHeaderFields(bytes.data());
  BodyStream.SetSize(fields.BodyLength);
  if (fields.BodyLength > 0) {
    std::memcpy(BodyStream.GetMemory(), bytes.data() + kConfigFileHeaderSize,
                size_t(fields.BodyLength));
  }
  bool wasEncrypted = Encrypted;
  Encrypted = fields.Encrypted;
  try {
    loadRootFromBody();
  } catch (const EBRNException&) {
    Encrypted = wasEncrypted;
    fail();
  }
  Encrypted = wasEncrypted;
}

bool TBRNConfigObjectManager::readBackup(TBRNBytes& bytes) {
  std::string backupName = GetBackupFileName();
  try {
    if (backupName.empty() || !FileManager->FileExists(backupName)) return false;
    std::unique_ptr<TBRNFileStream> backup = FileManager->OpenFile(backupName, false, true, false);
    bytes = readWholeFile(*backup);
  } catch (const EBRNException&) {
    // An unreadable copy is no usable copy: the caller names the damage.
    return false;
  }
  return true;
}

bool TBRNConfigObjectManager::fileBytesLookSound(const TBRNBytes& bytes) {
  if (bytes.size() < size_t(kConfigFileHeaderSize)) return false;
  THeaderFields fields = readHeaderFields(bytes.data());
  try {
    validateFields(fields);
  } catch (const EBRNException&) {
    return false;
  }
  if (fields.BodyLength < 0 || fields.BodyLength % 8 != 0 ||
      int64_t(bytes.size()) - kConfigFileHeaderSize < fields.BodyLength) {
    return false;
  }
  return !fields.HasChecksum() ||
         UpdateCRC32Register(kCRC32Start, bytes.data() + kConfigFileHeaderSize,
                             size_t(fields.BodyLength)) == uint32_t(fields.Reserved);
}

void TBRNConfigObjectManager::WriteBody() {
  if (FileStream == nullptr) throw std::logic_error("WriteBody: the file is not open");
  ClearOnExit clear(BodyStream);
  writePreparedBody(prepareBody());
}

bool TBRNConfigObjectManager::prepareBody(const TBRNBytes* previous, bool crcsHold) {
  // The registers kept describe the body about to be replaced, and no
  // longer any commit's once it is.
  const bool crcsOfPrevious = knowledge_.TakeCRCsOfCommit() && crcsHold;
  if (OnBeforeSave) OnBeforeSave(Root);
  // Written over what the stream holds from its start and cut to length
  // after: a stream that a commit left holding its body keeps its buffer,
  // which is neither freed, allocated nor zero-filled again.
  BodyStream.SetPosition(0);
  // Sized at once for a body about as long as the last one, instead of
  // growing a block at a time.
  if (BodyLength > 0) BodyStream.SetCapacity(BodyLength + kBodyBlockSize);
  Root->SaveToStream(BodyStream, false);
  if (OnLoadedOrSaved) OnLoadedOrSaved(Root);
  int64_t size = BodyStream.GetPosition();
  BodyStream.SetSize(size);
  BodyStream.SetPosition(size);
  for (int64_t pad = (8 - size % 8) % 8; pad > 0; --pad) BodyStream.WriteByte(0);
  BodyLength = int32_t(BodyStream.GetSize());
  Encrypted = IsEncrypted();
  if (Encrypted) {
    BodyStream.SetPosition(0);
    BodyStream.Encrypt(BodyLength);
  }
  const bool inPlace = bodyChecksum_ != 0;
  const uint8_t* body = BodyStream.GetMemory();
  const size_t length = size_t(BodyLength);
  const uint8_t* old = nullptr;
  size_t oldLength = 0;
  if (previous != nullptr && previous->size() > size_t(kConfigFileHeaderSize)) {
    old = previous->data() + kConfigFileHeaderSize;
    oldLength = previous->size() - size_t(kConfigFileHeaderSize);
  }
  // Chunk k holds the body bytes in the file's page k. One the previous
  // file holds alike (compared as stored: an encrypted chain that starts
  // alike stays alike up to the first plain byte that differs) keeps its
  // CRC when the CRCs kept are of that file's body; the body's CRC is
  // combined from its chunks'.
  const size_t chunkCount = chunkCountOf(length);
  const size_t oldChunks = chunkCountOf(oldLength);
  chunkCRCs_.resize(chunkCount);
  bodySame_.assign(chunkCount, 0);
  static const uint32_t fullChunkShift = uint32_t(crc32_combine_gen(z_off_t(kComparedPageSize)));
  uint32_t crc = 0;  // as zlib keeps it: the register inverted
  for (size_t k = 0; k < chunkCount; ++k) {
    const size_t from = chunkStart(k);
    const size_t count = std::min(length, chunkStart(k + 1)) - from;
    // Alike only when both hold the chunk whole or end at the same byte.
    const bool same = old != nullptr && k < oldChunks &&
                      std::min(oldLength, chunkStart(k + 1)) - from == count &&
                      std::memcmp(body + from, old + from, count) == 0;
    bodySame_[k] = same ? 1 : 0;
    if (!(same && crcsOfPrevious))
      chunkCRCs_[k] = ~UpdateCRC32Register(kCRC32Start, body + from, count);
    crc = count == kComparedPageSize
              ? uint32_t(crc32_combine_op(uLong(crc), uLong(chunkCRCs_[k]), uLong(fullChunkShift)))
              : uint32_t(crc32_combine(uLong(crc), uLong(chunkCRCs_[k]), z_off_t(count)));
  }
  crc = ~crc;
  bodyChecksum_ = crc;
  return inPlace;
}

void TBRNConfigObjectManager::writePreparedBody(bool inPlace) {
  // Under a header whose body has a CRC the new body is written over the
  // old one and the file cut to length after: a stop part way leaves a
  // body that fails the header's CRC and is read from the backup copy, and
  // the blocks are neither freed nor allocated again. Under a header
  // without a CRC only a body cut short shows, so the file is cut first.
  StreamHold hold(*FileStream);
  if (!inPlace) FileStream->SetSize(kConfigFileHeaderSize);
  FileStream->SetPosition(kConfigFileHeaderSize);
  if (BodyLength > 0) FileStream->Write(BodyStream.GetMemory(), BodyLength);
  const int64_t end = kConfigFileHeaderSize + int64_t(BodyLength);
  if (inPlace && FileStream->GetSize() > end) FileStream->SetSize(end);
}

// ---------------------------------------------------------------------------
// Opening, reading and updating

bool TBRNConfigObjectManager::CheckForChanges() {
  if (Root->GetTransient()) return false;
  // Under a lock no writer advances the counter, so its value stands for
  // the header read here.
  TBRNChangeSequence& changes = changeSequence();
  const uint64_t seen = changes ? changes.Load() : 0;
  // A counter still at the value it had when the header was last read
  // under a lock means no writer has taken the Write lock since, so the
  // file holds what was read then: the header read is left out. Not so
  // for a header that came from the backup copy (the file itself is to be
  // rewritten) nor while this manager updates the root in memory.
  if (seenValid_ && changes && seen == seenChanges_ && !headerFromBackup_ && !InUpdate &&
      UpdateCounter != 0)
    return false;
  seenValid_ = false;
  int32_t previous = UpdateCounter;
  ReadHeader();
  if (UpdateCounter == previous) {
    seenChanges_ = seen;
    seenValid_ = bool(changes);
    return false;
  }
  try {
    ReadBody();
  } catch (...) {
    // The next read tries again instead of trusting a half-loaded root.
    UpdateCounter = 0;
    throw;
  }
  seenChanges_ = seen;
  seenValid_ = bool(changes);
  return true;
}

TBRNChangeSequence& TBRNConfigObjectManager::changeSequence() {
  if (!changesLooked_ && LockManager != nullptr) {
    changesLooked_ = true;
    changes_ = LockManager->GetRootChangeSequence(Root);
  }
  return changes_;
}

bool TBRNConfigObjectManager::KnownCurrent() {
  return seenValid_ && !InUpdate && changes_ && changes_.Load() == seenChanges_;
}

TBRNConfigObjectManager::TFileState TBRNConfigObjectManager::fileState(const std::string& name) {
  if (!FileManager->FileExists(name)) return TFileState::Missing;
  uint8_t bytes[kConfigFileHeaderSize];
  int32_t done = 0;
  int64_t size = 0;
  {
    std::unique_ptr<TBRNFileStream> stream = FileManager->OpenFile(name, false, true, false);
    StreamHold hold(*stream);
    size = stream->GetSize();
    stream->SetPosition(0);
    done = stream->Read(bytes, kConfigFileHeaderSize);
  }
  bool zero = true;
  for (int32_t i = 0; i < done; ++i) zero = zero && bytes[i] == 0;
  if (zero && size <= kConfigFileHeaderSize) return TFileState::Unfinished;
  if (zero || done < kConfigFileHeaderSize) return TFileState::Incomplete;
  return TFileState::Present;
}

void TBRNConfigObjectManager::createFile(const std::string& name) {
  LockManager->LockObject(Root, ltWrite, -1);
  try {
    if (TBRNChangeSequence& changes = changeSequence()) changes.Advance();
    // Commit images left by an earlier root of this name would be taken
    // for newer than the new file.
    DeleteCommitImages();
    FileStream = FileManager->CreateFile(name, false, false, false);
    try {
      WriteBody();
      WriteHeader();
    } catch (...) {
      // Left behind, the empty header would make every later open fail;
      // without the file the next open creates it afresh. The first error
      // is the one reported.
      FileStream.reset();
      try {
        FileManager->DeleteFile(name);
      } catch (...) {
        // Unwinding the write's error, which is the one reported.
      }
      throw;
    }
  } catch (...) {
    LockManager->UnlockObject(Root, ltWrite);
    throw;
  }
  LockManager->UnlockObject(Root, ltWrite);
}

void TBRNConfigObjectManager::OpenFile() {
  if (Root->GetTransient()) return;
  std::string name = GetFileName();
  openedFileName_ = name;
  recoverFromCommitImages();
  auto openExisting = [&]() {
    FileStream = FileManager->OpenFile(name, false, false, false);
    if (!Root->GetReadOnly() && FileStream->IsFileReadOnly()) Root->SetReadOnly(true);
    BeginRead();
    EndRead();
  };
  try {
    // Looked at without a lock: a file that a creator is still writing, or
    // that vanishes meanwhile, is looked at again under the lock.
    bool present = false;
    try {
      present = fileState(name) == TFileState::Present;
    } catch (const EBRNException&) {
      // Looked at again under the lock below, where a failure is reported.
    }
    if (present) {
      openExisting();
      return;
    }
    // Only one session or process creates the file: the others wait for
    // the Transaction lock and then find it.
    LockManager->LockObject(Root, ltTransaction, -1);
    try {
      TFileState state = fileState(name);
      // An unfinished file is made again only when no backup copy says that
      // it once held a root: with one, reading takes the root from the copy
      // (or names the copy when it is not usable).
      if (state == TFileState::Missing ||
          (state == TFileState::Unfinished && !FileManager->FileExists(GetBackupFileName()))) {
        createFile(name);
      } else {
        openExisting();
      }
    } catch (...) {
      LockManager->UnlockObject(Root, ltTransaction);
      throw;
    }
    LockManager->UnlockObject(Root, ltTransaction);
  } catch (...) {
    FileStream.reset();
    UpdateCounter = 0;
    throw;
  }
}

void TBRNConfigObjectManager::CloseFile() {
  FileStream.reset();
}

void TBRNConfigObjectManager::Open() {
  if (Opened) {
    // A look for changes: while no writer has taken the Write lock since
    // the last look under a lock, it would find none.
    if (KnownCurrent()) {
      Root->SetModified(false);
      return;
    }
    BeginRead();
    EndRead();
    return;
  }
  OpenFile();
  Opened = true;
}

void TBRNConfigObjectManager::Close() {
  if (!Opened) return;
  CloseFile();
  Opened = false;
  // The shared counters are given back with the file: a dropped database
  // deletes them, which is refused while any manager keeps them mapped.
  changes_ = {};
  changesLooked_ = false;
  seenValid_ = false;
  knowledge_.ForgetCommit();
  for (TBRNKeptHandle& handle : imageHandles_) handle.Drop();
}

void TBRNConfigObjectManager::BeginRead() {
  bool taken = LockManager->LockObject(Root, ltRead, -1);
  ++ReadCount;
  if (taken || BodyLength == 0) {
    try {
      CheckForChanges();
    } catch (...) {
      --ReadCount;
      if (taken) LockManager->UnlockObject(Root, ltRead);
      throw;
    }
  }
  Root->SetModified(false);
}

void TBRNConfigObjectManager::EndRead() {
  if (ReadCount <= 0) return;
  --ReadCount;
  if (ReadCount == 0) LockManager->UnlockObject(Root, ltRead);
}

void TBRNConfigObjectManager::BeginUpdate() {
  if (Root->GetReadOnly()) RaiseReadOnly();
  if (InUpdate) return;
  LockManager->LockObject(Root, ltTransaction, -1);
  try {
    CheckForChanges();
  } catch (...) {
    LockManager->UnlockObject(Root, ltTransaction);
    throw;
  }
  Root->SetModified(false);
  InUpdate = true;
}

// What one commit has found and done so far, from step to step.
struct TBRNConfigObjectManager::TCommit {
  // The file as this manager's last commit left it (no writer since): it
  // is in the image that commit synced, not read back.
  bool Known = false;
  // The file as the commit found it: the known image or fileBytes_.
  const TBRNBytes* Previous = nullptr;
  // The image that holds the file as it stands (-1: none), and the one
  // this commit writes.
  int32_t Kept = -1;
  int32_t Target = 0;
  // The target image held something before (kept in the knowledge as
  // what it holds, to be put back when the commit fails).
  bool BeforeExists = true;
  // The target is the other image of the last commit, not read again.
  bool TargetRelated = false;
  // The backup copy holds Previous (a damaged file keeps the old copy).
  bool BackupHoldsPrevious = false;
  // The body bytes in place over a body with a CRC (see prepareBody).
  bool InPlace = false;
  // Pages the target image holds alike with the new file.
  std::vector<uint8_t> TargetSame;
  bool FileWritten = false, ImageWritten = false;
  // The image holds the commit; false: the file synced does instead.
  bool InImage = true;
};

void TBRNConfigObjectManager::CommitUpdate(const std::function<void()>& committed) {
  if (!InUpdate) return;
  if (Root->GetModified() && !Root->GetTransient()) {
    LockManager->LockObject(Root, ltWrite, -1);
    try {
      writeCommit();
    } catch (...) {
      LockManager->UnlockObject(Root, ltWrite);
      throw;
    }
    LockManager->UnlockObject(Root, ltWrite);
  }
  Root->ResetLinksAfterCommit();
  if (committed) {
    try {
      committed();
    } catch (...) {
      // The commit stands: the update ends as after any commit.
      InUpdate = false;
      try {
        LockManager->UnlockObject(Root, ltTransaction);
      } catch (...) {
        // Unwinding the clean-up's error, which is the one reported; the
        // lock goes with the lock file at the latest.
      }
      throw;
    }
  }
  LockManager->UnlockObject(Root, ltTransaction);
  InUpdate = false;
}

void TBRNConfigObjectManager::writeCommit() {
  TCommit commit;
  try {
    findPrevious(commit);
    chooseTarget(commit);
    keepPreviousInBackup(commit);
    buildNext(commit);
  } catch (...) {
    // Nothing of the file written yet.
    knowledge_.Forget();
    throw;
  }
  try {
    writeFileAndImage(commit);
  } catch (const EBRNException& error) {
    // Writing the stream cleared the root's modified flag: set again, it
    // makes CancelUpdate reload the root from the file as it ends up.
    Root->SetModified(true);
    const TStanding standing = takeBack(commit);
    knowledge_.Forget();
    if (standing == TStanding::Previous) throw;
    if (standing == TStanding::Unknown) {
      throw EBRNCommitOutcomeUnknown(FormatText(
          "The outcome of the update of the %s %s is unknown (%s)",
          {Root->GetObjectTypeName(), Root->GetName(), error.ErrorMessage}));
    }
    // The new root stands in the file for every reader: the commit is
    // reported as done, though only the disk's own write-back makes it
    // durable now.
    Root->SetModified(false);
    headerFromBackup_ = false;
    return;
  } catch (...) {
    Root->SetModified(true);
    takeBack(commit);
    knowledge_.Forget();
    throw;
  }
  // The file holds a whole header again.
  headerFromBackup_ = false;
  noteCommit(commit);
}

void TBRNConfigObjectManager::findPrevious(TCommit& commit) {
  TBRNChangeSequence& changes = changeSequence();
  const int32_t committedSlot =
      knowledge_.CommittedSlot(bool(changes), changes ? changes.Load() : 0);
  // Before the first byte changes: a reader that still sees the old value
  // read the file before this write began.
  if (changes) changes.Advance();
  // The file as this manager's last commit left it, no writer having taken
  // the Write lock since: the image that commit synced holds it byte for
  // byte (every writer of the file advances the sequence first), so only
  // its length and header are read back to check it. A file that does not
  // match is read whole.
  commit.Known = committedSlot >= 0 && !headerFromBackup_ &&
                 fileStartsAs(knowledge_.Image(committedSlot));
  if (!commit.Known) {
    knowledge_.ForgetCommit();
    readWholeFileInto(*FileStream, fileBytes_);
  }
  commit.Previous = commit.Known ? &knowledge_.Image(committedSlot) : &fileBytes_;
  commit.Kept = commit.Known ? committedSlot : headerFromBackup_ ? -1 : imageHolding(fileBytes_);
}

void TBRNConfigObjectManager::chooseTarget(TCommit& commit) {
  // The committed root stays durable where this commit does not write: in
  // the commit image that holds the file as it stands.
  commit.Target = commit.Kept >= 0 ? 1 - commit.Kept : 0;
  if (commit.Kept < 0) {
    // Never the newest sound image: it may hold the last committed root
    // while the file is damaged (a writer stopped part way through it).
    // The new root's counter passes it, so that an open after a power loss
    // takes the new image, not that one.
    int32_t counter = 0;
    const int32_t newest = newestImage(counter);
    if (newest >= 0) {
      commit.Target = 1 - newest;
      if (counterIsNewer(counter, UpdateCounter)) UpdateCounter = counter;
    }
  }
  // What the image holds now, put back when the commit fails: in the
  // knowledge, which keeps it until the commit succeeded.
  commit.TargetRelated = commit.Known && knowledge_.ImageKnown(commit.Target);
  if (!commit.TargetRelated) {
    TImage before = readImage(GetCommitImageName(commit.Target));
    commit.BeforeExists = before.Exists;
    // Known now, so that only what differs is written over it.
    knowledge_.NoteImageRead(commit.Target, before.Bytes, before.Exists);
  }
  if (!commit.Known) knowledge_.ForgetImage(1 - commit.Target);
}

void TBRNConfigObjectManager::keepPreviousInBackup(TCommit& commit) {
  // The backup copy as this manager's last commit wrote it: no writer has
  // written it since when none has written the file.
  const std::vector<uint8_t>* backupSame = nullptr;
  const TBRNBytes* backupHolds =
      commit.Known ? knowledge_.BackupHolds(GetBackupFileName(), backupSame) : nullptr;
  knowledge_.ForgetBackup();
  // The file is the commit point for every process that has it open, so
  // it is written before the image; the last committed root stays durable
  // meanwhile in the image that holds the file or, when none does, in the
  // backup copy, synced first.
  std::unique_ptr<TBRNFileStream> backup =
      writeBackupCopy(*commit.Previous, backupHolds, commit.Known, backupSame);
  commit.BackupHoldsPrevious = backup != nullptr;
  if (commit.Kept < 0 && backup != nullptr) backup->Flush();
}

void TBRNConfigObjectManager::buildNext(TCommit& commit) {
  // BodyStream keeps the body (and its buffer) until the next commit. The
  // CRC registers kept are those of the previous body when it is the image
  // of this manager's last commit.
  commit.InPlace = prepareBody(commit.Previous, commit.Known);
  // The target image holds the new file's body bytes in a page that it
  // holds alike with the file and the new file holds alike too.
  if (commit.TargetRelated) {
    const std::vector<uint8_t>& imagesSame = knowledge_.ImagesSame();
    commit.TargetSame.assign(bodySame_.size(), 0);
    for (size_t page = 0; page < bodySame_.size() && page < imagesSame.size(); ++page)
      commit.TargetSame[page] = bodySame_[page] & imagesSame[page];
  }
  prepareHeader();
  TBRNBytes& next = commitBytes_;
  next.resize(size_t(kConfigFileHeaderSize) + size_t(BodyLength));
  std::memcpy(next.data(), HeaderStream.GetMemory(), size_t(kConfigFileHeaderSize));
  if (BodyLength > 0)
    std::memcpy(next.data() + kConfigFileHeaderSize, BodyStream.GetMemory(), size_t(BodyLength));
}

void TBRNConfigObjectManager::writeFileAndImage(TCommit& commit) {
  const TBRNBytes& next = commitBytes_;
  commit.FileWritten = true;
  if (commit.InPlace) {
    // Over a body with a CRC, as writePreparedBody does, but only the pages
    // that differ from what the file holds.
    StreamHold hold(*FileStream);
    writeChangedPages(*FileStream, next, *commit.Previous, size_t(kConfigFileHeaderSize),
                      &bodySame_);
    if (FileStream->GetSize() > int64_t(next.size())) FileStream->SetSize(int64_t(next.size()));
  } else {
    writePreparedBody(false);
  }
  writePreparedHeader(false);
  commit.ImageWritten = true;
  try {
    writeCommitImage(commit.Target, next, commit.TargetRelated ? &commit.TargetSame : nullptr);
  } catch (const EBRNException&) {
    // The file holds the whole new root: synced, it is the commit. Only a
    // failed sync of the file as well makes the commit fail, with the
    // image's error.
    if (!syncFileQuietly()) throw;
    commit.InImage = false;
    // An image whose write or sync failed may read as this root without
    // being durable; left, a next commit would take it for the copy that
    // keeps the root while the file is rewritten.
    imageHandles_[commit.Target].Drop();
    if (!putBackCommitImage(commit.Target, nullptr)) {
      commit.BackupHoldsPrevious = false;
      keepInBackupQuietly(next);
    }
  }
}

TBRNConfigObjectManager::TStanding TBRNConfigObjectManager::takeBack(const TCommit& commit) {
  // The image goes first: left whole, the next open would take it for a
  // root newer than the file's. When it cannot be put back, the file takes
  // the previous root under a counter past this commit's, so that the
  // image reads as older than the file.
  const TBRNBytes* before =
      commit.BeforeExists ? &knowledge_.Image(commit.Target) : nullptr;
  const bool outrank = commit.ImageWritten && !putBackCommitImage(commit.Target, before);
  if (!commit.FileWritten) return TStanding::Previous;
  try {
    restoreFromBackup(outrank);
  } catch (...) {
    // The file may hold the new root, the previous one or neither: what
    // its readers take decides (the error is the one reported otherwise).
    return rootStanding(*commit.Previous);
  }
  try {
    DeleteBackup();
  } catch (...) {
    // Unwinding the write's error, which is the one reported; the copy
    // holds the root the file holds again.
  }
  return TStanding::Previous;
}

TBRNConfigObjectManager::TStanding TBRNConfigObjectManager::rootStanding(
    const TBRNBytes& previous) noexcept {
  try {
    // The body a reader takes from whole file bytes; empty when not sound.
    auto bodyOf = [this](const TBRNBytes& bytes) {
      if (!fileBytesLookSound(bytes)) return TBRNBytes();
      const int32_t length = readHeaderFields(bytes.data()).BodyLength;
      return TBRNBytes(bytes.begin() + kConfigFileHeaderSize,
                       bytes.begin() + kConfigFileHeaderSize + length);
    };
    const TBRNBytes next = bodyOf(commitBytes_);
    const TBRNBytes before = bodyOf(previous);
    // The sessions that have the file open read it, or its backup copy
    // when it is not sound.
    TBRNBytes bytes;
    readWholeFileInto(*FileStream, bytes);
    TBRNBytes read = bodyOf(bytes);
    if (read.empty() && readBackup(bytes)) read = bodyOf(bytes);
    // An open after this one first puts the newest image in the file's
    // place when it is newer than the file, or the file is not sound.
    TBRNBytes opened = read;
    if (findNewerImage(bytes)) opened = bodyOf(bytes);
    if (read.empty() || opened.empty()) return TStanding::Unknown;
    if (read == next && opened == next) return TStanding::Next;
    if (read == before && opened == before) return TStanding::Previous;
  } catch (...) {
    // A file, copy or image that cannot be read leaves the outcome open.
  }
  return TStanding::Unknown;
}

void TBRNConfigObjectManager::noteCommit(TCommit& commit) {
  TBRNChangeSequence& changes = changeSequence();
  if (!changes) return;
  // Under the Write lock no other writer moved the sequence since this
  // commit advanced it: its value stands for the file written.
  const uint64_t now = changes.Load();
  if (commit.InImage) {
    // The image's old bytes stay as the next commit's buffer. A file that
    // was not read back is kept in the image the last commit synced, which
    // now is the other one.
    using TBackup = TBRNCommitKnowledge::TBackup;
    const TBackup backup = !commit.BackupHoldsPrevious ? TBackup::None
                           : commit.Known              ? TBackup::InOtherImage
                                                       : TBackup::InBytes;
    knowledge_.NoteCommit(commit.Target, commitBytes_, now, bodySame_, backup,
                          GetBackupFileName(), fileBytes_);
  } else {
    knowledge_.Forget();
  }
  seenChanges_ = now;
  seenValid_ = true;
}

void TBRNConfigObjectManager::CancelUpdate() {
  if (!InUpdate) return;
  try {
    if (Root->GetModified() && !Root->GetTransient()) {
      // A reload cut short must not be taken for the file's root later.
      seenValid_ = false;
      ReadHeader();
      ReadBody();
    } else {
      Root->ResetAllLinks();
    }
  } catch (...) {
    // The root in memory is not the file's: the next read loads it again,
    // instead of trusting a header read before the failure.
    UpdateCounter = 0;
    LockManager->UnlockObject(Root, ltTransaction);
    InUpdate = false;
    throw;
  }
  LockManager->UnlockObject(Root, ltTransaction);
  InUpdate = false;
}

bool TBRNConfigObjectManager::fileStartsAs(const TBRNBytes& bytes) {
  if (bytes.size() < size_t(kConfigFileHeaderSize)) return false;
  uint8_t header[kConfigFileHeaderSize];
  StreamHold hold(*FileStream);
  if (FileStream->GetSize() != int64_t(bytes.size())) return false;
  FileStream->SetPosition(0);
  return FileStream->Read(header, kConfigFileHeaderSize) == kConfigFileHeaderSize &&
         std::memcmp(header, bytes.data(), size_t(kConfigFileHeaderSize)) == 0;
}

// ---------------------------------------------------------------------------
// Backup copy

void TBRNConfigObjectManager::MakeBackupCopy() {
  if (FileStream == nullptr) throw std::logic_error("MakeBackupCopy: the file is not open");
  knowledge_.ForgetBackup();
  std::unique_ptr<TBRNFileStream> backup = writeBackupCopy(readWholeFile(*FileStream));
  if (backup != nullptr) backup->Flush();
}

std::unique_ptr<TBRNFileStream> TBRNConfigObjectManager::writeBackupCopy(
    const TBRNBytes& bytes, const TBRNBytes* old, bool sound, const std::vector<uint8_t>* same) {
  if (!sound && !fileBytesLookSound(bytes)) {
    // A damaged file never replaces a backup copy that may still be good.
    if (FileManager->FileExists(GetBackupFileName())) return nullptr;
  }
  // A copy cut short by a stop is never read while the file itself is
  // untouched and sound, and the next change writes it again.
  return writeWholeFileInPlace(*FileManager, GetBackupFileName(), bytes, true, nullptr, old,
                               same);
}

void TBRNConfigObjectManager::RestoreFromBackup() {
  restoreFromBackup(false);
}

void TBRNConfigObjectManager::restoreFromBackup(bool outrank) {
  if (FileStream == nullptr) return;
  std::string backupName = GetBackupFileName();
  if (!FileManager->FileExists(backupName)) return;
  TBRNBytes bytes;
  {
    std::unique_ptr<TBRNFileStream> backup = FileManager->OpenFile(backupName, true, true, false);
    bytes = readWholeFile(*backup);
  }
  if (outrank && fileBytesLookSound(bytes)) {
    // The same root and body under the next counter of this manager's:
    // the counter its failed rewrite wrote, advanced once more.
    const THeaderFields fields = readHeaderFields(bytes.data());
    SignatureDigest.Assign(fields.Signature);
    CharacterSetFlag = fields.CharacterSet;
    BodyLength = fields.BodyLength;
    bodyChecksum_ = fields.HasChecksum() ? uint32_t(fields.Reserved) : 0;
    prepareHeader();
    std::memcpy(bytes.data(), HeaderStream.GetMemory(), kConfigFileHeaderSize);
  }
  replaceFileContents(*FileStream, bytes);
}

void TBRNConfigObjectManager::keepInBackupQuietly(const TBRNBytes& bytes) noexcept {
  knowledge_.ForgetBackup();
  try {
    std::unique_ptr<TBRNFileStream> backup =
        writeWholeFileInPlace(*FileManager, GetBackupFileName(), bytes, true);
    backup->Flush();
  } catch (...) {
    // The commit stands on the file's sync all the same; only a power
    // loss inside the next commit could then take it.
  }
}

void TBRNConfigObjectManager::DeleteBackup() {
  knowledge_.ForgetBackup();
  std::string backupName = GetBackupFileName();
  if (FileManager->FileExists(backupName)) FileManager->DeleteFile(backupName);
}

void TBRNConfigObjectManager::DeleteFile() {
  if (Root->GetTransient()) return;
  // Each step's failure reaches the caller and stops the steps after it: a
  // file without its backup copy is not deleted.
  MakeBackupCopy();
  // The name it was opened under: GetFileName may answer another folder
  // by now, where this file is not.
  const std::string name = openedFileName_.empty() ? GetFileName() : openedFileName_;
  Close();
  FileManager->DeleteFile(name);
  DeleteCommitImages();
}

// ---------------------------------------------------------------------------
// Commit images

std::string TBRNConfigObjectManager::GetCommitImageName(int32_t slot) const {
  const std::string file = openedFileName_.empty() ? GetFileName() : openedFileName_;
  return file + (slot == 0 ? ".Commit1" : ".Commit2");
}

void TBRNConfigObjectManager::DeleteCommitImages() {
  knowledge_.Forget();
  for (int32_t slot : {0, 1}) {
    // Closed before the name goes, so that the delete sees the file's last
    // opening and hands its close to the process's closing worker.
    imageHandles_[slot].Drop();
    const std::string name = GetCommitImageName(slot);
    if (FileManager->FileExists(name)) FileManager->DeleteFile(name);
  }
}

TBRNConfigObjectManager::TImage TBRNConfigObjectManager::readImage(const std::string& name) {
  TImage image;
  try {
    if (!FileManager->FileExists(name)) return image;
    std::unique_ptr<TBRNFileStream> stream = FileManager->OpenFile(name, false, true, false);
    image.Bytes = readWholeFile(*stream);
    image.Exists = true;
  } catch (const EBRNException&) {
    // An unreadable image stands for nothing: the other one, or the file.
    return image;
  }
  image.Sound = fileBytesLookSound(image.Bytes);
  if (image.Sound) image.Counter = readHeaderFields(image.Bytes.data()).Counter;
  return image;
}

int32_t TBRNConfigObjectManager::imageHolding(const TBRNBytes& bytes) {
  if (!fileBytesLookSound(bytes)) return -1;
  for (int32_t slot : {0, 1}) {
    const std::string name = GetCommitImageName(slot);
    try {
      // The length first: an image of another root is seldom as long.
      if (!FileManager->FileExists(name) || FileManager->GetFileSize(name) != int64_t(bytes.size()))
        continue;
    } catch (const EBRNException&) {
      continue;
    }
    if (readImage(name).Bytes == bytes) return slot;
  }
  return -1;
}

int32_t TBRNConfigObjectManager::newestImage(int32_t& counter) {
  int32_t newest = -1;
  counter = 0;
  for (int32_t slot : {0, 1}) {
    const TImage image = readImage(GetCommitImageName(slot));
    if (image.Sound && (newest < 0 || counterIsNewer(image.Counter, counter))) {
      newest = slot;
      counter = image.Counter;
    }
  }
  return newest;
}

void TBRNConfigObjectManager::writeCommitImage(int32_t slot, const TBRNBytes& bytes,
                                               const std::vector<uint8_t>* same) {
  // Shared: an open in another process may be reading it meanwhile.
  const std::string name = GetCommitImageName(slot);
  const bool created = !FileManager->FileExists(name);
  // Over what the image is known to hold only the pages that differ are
  // written, and synced; from the first write on it is unknown until the
  // caller notes what it wrote.
  const bool known = knowledge_.ImageKnown(slot);
  knowledge_.ForgetImage(slot);
  std::unique_ptr<TBRNFileStream> image = writeWholeFileInPlace(
      *FileManager, name, bytes, false, &imageHandles_[slot],
      known ? &knowledge_.Image(slot) : nullptr, known ? same : nullptr);
  image->Flush();
  // Kept open for the next commit into this image: the close of a file
  // just synced could wait for the file system's journal (tens of
  // milliseconds under load) on the committing thread, and the next
  // commit's opening is saved as well.
  FileManager->CloseKeepingHandle(std::move(image), imageHandles_[slot]);
  // The name of a new image is durable with the commit too: a folder sync
  // batch open on this thread would otherwise take it later.
  if (created) FileManager->SyncFolderOf(name);
}

bool TBRNConfigObjectManager::syncFileQuietly() {
  try {
    StreamHold hold(*FileStream);
    FileStream->Flush();
    return true;
  } catch (const EBRNException&) {
    // Unwinding the image's error, which is the one reported.
    return false;
  }
}

bool TBRNConfigObjectManager::putBackCommitImage(int32_t slot, const TBRNBytes* before) noexcept {
  const std::string name = GetCommitImageName(slot);
  // Whether the image reads as before the commit (or as nothing), synced
  // or not.
  bool readsAsBefore = false;
  try {
    if (before == nullptr) {
      if (FileManager->FileExists(name)) {
        FileManager->DeleteFile(name);
        // A name gone only in memory may come back at a power loss,
        // holding what the commit wrote.
        try {
          FileManager->SyncFolderOf(name);
        } catch (...) {
          return false;
        }
      }
    } else {
      std::unique_ptr<TBRNFileStream> image =
          writeWholeFileInPlace(*FileManager, name, *before, false);
      readsAsBefore = true;
      image->Flush();
    }
    return true;
  } catch (...) {
    // Unwinding the commit's error, which is the one reported; an image
    // cut to nothing stands for no root at all.
  }
  try {
    if (!FileManager->FileExists(name)) return readsAsBefore;
    std::unique_ptr<TBRNFileStream> image = FileManager->OpenFile(name, false, false, false);
    StreamHold hold(*image);
    image->SetSize(0);
    readsAsBefore = true;
    image->Flush();
    return true;
  } catch (...) {
    // Unwinding the commit's error, which is the one reported.
  }
  return readsAsBefore;
}

bool TBRNConfigObjectManager::imageHeaderNewerThan(const std::string& name, int32_t counter) {
  uint8_t header[kConfigFileHeaderSize];
  try {
    if (!FileManager->FileExists(name)) return false;
    std::unique_ptr<TBRNFileStream> stream = FileManager->OpenFile(name, false, true, false);
    StreamHold hold(*stream);
    stream->SetPosition(0);
    if (stream->Read(header, kConfigFileHeaderSize) != kConfigFileHeaderSize) return false;
  } catch (const EBRNException&) {
    // Unreadable: no root, as readImage finds it.
    return false;
  }
  return counterIsNewer(readHeaderFields(header).Counter, counter);
}

bool TBRNConfigObjectManager::findNewerImage(TBRNBytes& bytes) {
  // A sound file whose counter no image's header passes is the newest
  // root: the images are not read whole nor checked.
  TImage file = readImage(GetFileName());
  if (file.Sound && !imageHeaderNewerThan(GetCommitImageName(0), file.Counter) &&
      !imageHeaderNewerThan(GetCommitImageName(1), file.Counter))
    return false;
  TImage newest;
  for (int32_t slot : {0, 1}) {
    TImage image = readImage(GetCommitImageName(slot));
    if (image.Sound && (!newest.Sound || counterIsNewer(image.Counter, newest.Counter)))
      newest = std::move(image);
  }
  if (!newest.Sound) return false;
  if (file.Sound && !counterIsNewer(newest.Counter, file.Counter)) return false;
  // A commit that began with a synced backup copy (no image held the file
  // then) may have been cut short before its image: the copy is newer.
  TImage backup = readImage(GetBackupFileName());
  if (backup.Sound && counterIsNewer(backup.Counter, newest.Counter)) newest = std::move(backup);
  bytes = std::move(newest.Bytes);
  return true;
}

void TBRNConfigObjectManager::recoverFromCommitImages() {
  if (Root->GetReadOnly()) return;
  const std::string name = GetFileName();
  // A missing file is made anew, its images dropped (createFile).
  if (!FileManager->FileExists(name)) return;
  if (!FileManager->FileExists(GetCommitImageName(0)) &&
      !FileManager->FileExists(GetCommitImageName(1)))
    return;
  TBRNBytes bytes;
  // Looked at without a lock first: a writer part way through its commit
  // shows as a damaged or newer file and is looked at again under the
  // locks, which wait for it.
  if (!findNewerImage(bytes)) return;
  LockManager->LockObject(Root, ltTransaction, -1);
  try {
    LockManager->LockObject(Root, ltWrite, -1);
    try {
      if (findNewerImage(bytes)) {
        if (TBRNChangeSequence& changes = changeSequence()) changes.Advance();
        std::unique_ptr<TBRNFileStream> file = FileManager->OpenFile(name, false, false, false);
        replaceFileContents(*file, bytes);
      }
    } catch (...) {
      LockManager->UnlockObject(Root, ltWrite);
      throw;
    }
    LockManager->UnlockObject(Root, ltWrite);
  } catch (...) {
    LockManager->UnlockObject(Root, ltTransaction);
    throw;
  }
  LockManager->UnlockObject(Root, ltTransaction);
}

}  // namespace brn
