/*
 * Maintenance of one table file: renaming it, keeping and restoring an old copy, deleting, writing
 * and reading its backup, copying another file's contents and verifying its header. Work that only
 * reads the file holds the table's Read bracket, and work that replaces the contents holds the
 * Write bracket. After contents are replaced, the cache is dropped, and most such paths also read
 * the header again, so that no block or header field from before survives. Backup and restore
 * failures are reported through the host and then thrown with codes 1300 and 1301. The catch
 * blocks use these codes to tell their own errors from others.
 */
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "foundation/files/file_manager.h"
#include "foundation/locks/compression.h"
#include "foundation/text/exception.h"
#include "foundation/text/string_helpers.h"
#include "storage/files/table_file.h"
#include "storage/files/table_file_guards.h"

namespace brn {

namespace {

constexpr int32_t kBackupErrorCode = 1300;
constexpr int32_t kRestoreErrorCode = 1301;
// A compressed chunk of 65536 bytes never grows beyond this.
constexpr int32_t kMaxStoredChunk = TBRNTableFileManager::kBackupChunkSize + 1024;

// Progress in whole percent, rounded to nearest: 32768 of 65536 gives 50. A total of zero or less
// counts as finished (100) rather than dividing by zero.
int32_t percentOf(int64_t done, int64_t total) {
  if (total <= 0) return 100;
  return int32_t(std::llround(double(done) * 100.0 / double(total)));
}

// The database manager raises the error; should a host return, the plain
// code still ends the operation.
[[noreturn]] void raiseBackup(TBRNTableFileHost* host, const std::string& text) {
  host->RaiseBackupError(text);
  throw EBRNException(kBackupErrorCode, text);
}

[[noreturn]] void raiseRestore(TBRNTableFileHost* host, const std::string& text) {
  host->RaiseRestoreError(text);
  throw EBRNException(kRestoreErrorCode, text);
}

}  // namespace

// Only a closed file can be renamed. A table without a file on disk still takes the new name. The
// new path is built from the host's folder, the name and the extension held here.
void TBRNTableFileManager::Rename(const std::string& newTableName) {
  if (stream_ != nullptr) throw std::logic_error("rename of an open table file");
  InitHeader();
  std::string oldName = GetFileName();
  if (files_->FileExists(oldName)) {
    files_->RenameFile(oldName, host_->GetFolder() + newTableName + extension_);
  }
  tableName_ = newTableName;
}

// byRename moves the file itself onto the old name, replacing any earlier old copy, so the file
// must be closed. Otherwise the open file's bytes are copied into a new file under a Read bracket,
// so no writer changes them mid-copy.
void TBRNTableFileManager::MakeOldCopy(bool byRename,
                                       std::vector<std::unique_ptr<TBRNFileStream>>* deferred) {
  if (byRename) {
    if (stream_ != nullptr) throw std::logic_error("rename of an open table file");
    InitHeader();
    if (files_->FileExists(GetOldFileName())) files_->DeleteFile(GetOldFileName());
    files_->RenameFile(GetFileName(), GetOldFileName());
    return;
  }
  if (stream_ == nullptr) throw std::logic_error("copy of a closed table file");
  TableReadBracket bracket(host_);
  auto copy = files_->CreateFile(GetOldFileName(), true, false, false);
  TableFileHold holdSource(stream_.get());
  TableFileHold holdCopy(copy.get());
  stream_->Seek(0, 0);
  copy->Seek(0, 0);
  copy->CopyFrom(*stream_, stream_->GetSize());
  if (deferred != nullptr) {
    // The caller takes ownership of the copy still unflushed, so it can flush it later.
    deferred->push_back(std::move(copy));
    return;
  }
  copy->Flush();
}

// The reverse of MakeOldCopy. byRename works on closed files. A copy goes into the open file and
// leaves it untouched when there is no old copy.
void TBRNTableFileManager::RestoreOldCopy(bool byRename) {
  if (byRename) {
    if (stream_ != nullptr) throw std::logic_error("rename of an open table file");
    InitHeader();
    if (files_->FileExists(GetFileName())) files_->DeleteFile(GetFileName());
    if (files_->FileExists(GetOldFileName())) files_->RenameFile(GetOldFileName(), GetFileName());
    return;
  }
  if (stream_ == nullptr) throw std::logic_error("copy into a closed table file");
  if (!files_->FileExists(GetOldFileName())) return;
  TableWriteBracket bracket(host_);
  auto copy = files_->OpenFile(GetOldFileName(), true, false, false);
  {
    TableFileHold holdTarget(stream_.get());
    TableFileHold holdCopy(copy.get());
    // Cut to zero first, so that a current file longer than the old copy keeps none of its tail.
    stream_->SetSize(0);
    stream_->Seek(0, 0);
    copy->Seek(0, 0);
    stream_->CopyFrom(*copy, copy->GetSize());
    stream_->Flush();
  }
  // The cache and the header held before describe the replaced contents.
  DropCache(false);
  ReadHeader(false);
}

void TBRNTableFileManager::DeleteOldCopy() {
  InitHeader();
  if (files_->FileExists(GetOldFileName())) files_->DeleteFile(GetOldFileName());
}

// Only a closed file may be deleted. A file that does not exist is no error.
void TBRNTableFileManager::DeleteFile() {
  if (stream_ != nullptr) throw std::logic_error("delete of an open table file");
  InitHeader();
  if (files_->FileExists(GetFileName())) files_->DeleteFile(GetFileName());
}

void TBRNTableFileManager::RaiseBackupReadError() {
  raiseBackup(host_, FormatText("Error reading the file %s", {GetFileName()}));
}

void TBRNTableFileManager::RaiseBackupWriteError() {
  raiseBackup(host_, FormatText("Error writing the file %s to the backup", {GetFileName()}));
}

void TBRNTableFileManager::RaiseBackupUnknownError(const std::string& message) {
  raiseBackup(host_,
              FormatText("Unknown error occurred with the file %s (%s)", {GetFileName(), message}));
}

void TBRNTableFileManager::RaiseRestoreReadError() {
  raiseRestore(host_, FormatText("Error reading the file %s from the backup", {GetFileName()}));
}

void TBRNTableFileManager::RaiseRestoreWriteError() {
  raiseRestore(host_, FormatText("Error writing the backup to the file %s", {GetFileName()}));
}

void TBRNTableFileManager::RaiseRestoreUnknownError(const std::string& message) {
  raiseRestore(
      host_, FormatText("Unknown error occurred with the file %s (%s)", {GetFileName(), message}));
}

// Writes the file as a series of chunks, each a 4-byte length followed by that many bytes, and
// ends with a zero length. With leaveDataOut only the zero is written. Chunks are compressed when
// compressionLevel is above zero, at a level capped at 9. A 150000-byte file, with 65536-byte
// chunks, gives chunks of 65536, 65536 and 18928 bytes. A cancel through UpdateProgress returns
// false but still writes the end marker.
bool TBRNTableFileManager::WriteBackup(TBRNStream& stream, int64_t& bytesDone, int64_t totalBytes,
                                       int32_t compressionLevel, bool leaveDataOut) {
  if (stream_ == nullptr) throw std::logic_error("backup of a closed table file");
  TableReadBracket bracket(host_);
  bool result = true;
  try {
    TableFileHold hold(stream_.get());
    if (!leaveDataOut) {
      TBRNMemoryStream chunk;
      TBRNMemoryStream packed;
      if (compressionLevel > 0) {
        if (compression_ == nullptr) compression_ = std::make_unique<TBRNCompressionManager>();
        compression_->SetCompressionLevel(std::min(compressionLevel, 9));
      }
      int64_t size = stream_->GetSize();
      stream_->Seek(0, 0);
      int64_t position = 0;
      while (position < size) {
        int32_t want = int32_t(std::min<int64_t>(kBackupChunkSize, size - position));
        chunk.SetSize(want);
        int32_t got = stream_->Read(chunk.GetMemory(), want);
        // Reading nothing before the known size is reached means the file is shorter than it was,
        // which is reported as a read error.
        if (got <= 0) RaiseBackupReadError();
        position += got;
        chunk.SetSize(got);
        const TBRNMemoryStream* out = &chunk;
        if (compressionLevel > 0) {
          chunk.SetPosition(0);
          packed.SetSize(0);
          packed.SetPosition(0);
          compression_->CompressStream(chunk, packed);
          out = &packed;
        }
        int32_t length = int32_t(out->GetSize());
        if (stream.WriteLongInt(length) != 4 || stream.Write(out->GetMemory(), length) != length) {
          RaiseBackupWriteError();
        }
        // Progress counts file bytes read, not the possibly smaller compressed bytes written.
        bytesDone += got;
        if (!host_->UpdateProgress(percentOf(bytesDone, totalBytes))) {
          result = false;
          break;
        }
      }
    }
    if (stream.WriteLongInt(0) != 4) RaiseBackupWriteError();
  } catch (const EBRNException& e) {
    // Backup errors raised above pass through unchanged. Any other failure is reported as an
    // unknown error naming the file.
    if (e.ErrorCode == kBackupErrorCode) throw;
    RaiseBackupUnknownError(e.ErrorMessage);
  } catch (const std::exception& e) {
    RaiseBackupUnknownError(e.what());
  }
  return result;
}

// The reverse of WriteBackup. The file is emptied and filled chunk by chunk until the zero length.
// A compressionLevel above zero must match a backup written compressed, since only that decides
// whether chunks are decompressed. A cancel leaves the file holding only the chunks restored so
// far and returns false.
bool TBRNTableFileManager::ReadBackup(TBRNStream& stream, int64_t& bytesDone, int64_t totalBytes,
                                      int32_t compressionLevel) {
  if (stream_ == nullptr) throw std::logic_error("restore into a closed table file");
  TableWriteBracket bracket(host_);
  // The header is written over with the rest.
  ForgetDiskHeader();
  bool result = true;
  try {
    TableFileHold hold(stream_.get());
    stream_->SetSize(0);
    stream_->Seek(0, 0);
    TBRNMemoryStream chunk;
    TBRNMemoryStream plain;
    if (compressionLevel > 0 && compression_ == nullptr) {
      compression_ = std::make_unique<TBRNCompressionManager>();
    }
    for (;;) {
      int32_t length = 0;
      stream.ReadLongInt(length);
      if (length == 0) break;
      // The stream is untrusted: a length no writer produces is damage.
      int32_t limit = compressionLevel > 0 ? kMaxStoredChunk : kBackupChunkSize;
      // A stored chunk that is compressed may exceed the chunk size, up to kMaxStoredChunk. A
      // plain chunk may not.
      if (length < 0 || length > limit) RaiseRestoreReadError();
      chunk.SetSize(length);
      if (stream.Read(chunk.GetMemory(), length) != length) RaiseRestoreReadError();
      const TBRNMemoryStream* out = &chunk;
      if (compressionLevel > 0) {
        chunk.SetPosition(0);
        plain.SetSize(0);
        plain.SetPosition(0);
        compression_->DecompressStream(chunk, plain, kBackupChunkSize);
        out = &plain;
      }
      int32_t size = int32_t(out->GetSize());
      if (stream_->Write(out->GetMemory(), size) != size) RaiseRestoreWriteError();
      bytesDone += size;
      if (!host_->UpdateProgress(percentOf(bytesDone, totalBytes))) {
        result = false;
        break;
      }
    }
  } catch (const EBRNException& e) {
    if (e.ErrorCode == kRestoreErrorCode) throw;
    RaiseRestoreUnknownError(e.ErrorMessage);
  } catch (const std::exception& e) {
    RaiseRestoreUnknownError(e.what());
  }
  // The cache and the header held before describe the replaced contents.
  DropCache(false);
  return result;
}

// Replaces this file's bytes with the source file's, under this table's Write bracket. A read
// failure is reported as damage to the source. Progress is measured against the source size.
// Cancelling returns false with only part of the source copied.
bool TBRNTableFileManager::CopyContentsFrom(TBRNTableFileManager& source) {
  if (stream_ == nullptr || source.stream_ == nullptr)
    throw std::logic_error("a copy between closed table files");
  TableWriteBracket bracket(host_);
  // The header is written over with the rest.
  ForgetDiskHeader();
  bool result = true;
  {
    TableFileHold hold(stream_.get());
    TableFileHold sourceHold(source.stream_.get());
    const int64_t size = source.stream_->GetSize();
    stream_->SetSize(0);
    stream_->Seek(0, 0);
    source.stream_->Seek(0, 0);
    // An empty source still gets a one-byte buffer, so the vector is never empty. Nothing is read
    // from the source in that case.
    std::vector<uint8_t> chunk(
        size_t(std::min<int64_t>(kBackupChunkSize, std::max<int64_t>(size, 1))));
    int64_t done = 0;
    while (done < size) {
      const int32_t want = int32_t(std::min<int64_t>(int64_t(chunk.size()), size - done));
      const int32_t got = source.stream_->Read(chunk.data(), want);
      if (got <= 0)
        source.RaiseCorrupt("Error reading " + source.GetBlockKindName() + " from disk");
      stream_->Write(chunk.data(), got);
      done += got;
      if (!host_->UpdateProgress(percentOf(done, size))) {
        result = false;
        break;
      }
    }
    // A file without blocks ends after its header record, which may list
    // fewer entries than this file's: the entries beyond read as zeros.
    if (result && stream_->GetSize() < GetHeaderRecordSize())
      stream_->SetSize(GetHeaderRecordSize());
  }
  // The cache and the header held before describe the replaced contents.
  DropCache(false);
  ReadHeader(false);
  return result;
}

// Logs one verification finding, naming the sub-object only when a kind is given. The suffix is
// the host's text for whether repair was requested.
void TBRNTableFileManager::LogVerifyError(const std::string& message,
                                          const std::string& subObjectKind,
                                          const std::string& subObjectName, bool repair) {
  std::string fixed = host_->GetFixedText(repair);
  if (subObjectKind.empty()) {
    host_->LogMessage(FormatText(
        "Verification error for the %s %s file %s (%s) - %s",
        {host_->GetTableName(), host_->GetTableKindName(), GetFileName(), message, fixed}));
  } else {
    host_->LogMessage(FormatText("Verification error for the %s %s in the %s %s file %s (%s) - %s",
                                 {subObjectKind, subObjectName, host_->GetTableName(),
                                  host_->GetTableKindName(), GetFileName(), message, fixed}));
  }
}

// Checks the header against the file's size: the interrupted-write flag, a partial block at the
// end, the block count and the free-list head. With repair, the header fields are corrected in
// memory and headerModified_ is set, and a partial block is cut from the file at once. Say the
// header area is 512 and blocks are 1024: a file of 3684 bytes has 3 whole blocks and 100 stray
// bytes. Repair cuts it to 3584 and expects NextBlock 4. Returns true in every case and signals
// findings through errorsFound.
bool TBRNTableFileManager::VerifyHeader(bool& errorsFound, bool repair) {
  if (stream_ == nullptr) throw std::logic_error("verification of a closed table file");
  TableReadBracket bracket(host_);
  TableFileHold hold(stream_.get());
  std::string kind = GetBlockKindName();
  auto finding = [&](const std::string& message) {
    LogVerifyError(message, "", "", repair);
    errorsFound = true;
  };
  if (WriteInProgress) {
    finding("Write interrupted");
    if (repair) {
      WriteInProgress = false;
      headerModified_ = true;
    }
  }
  int64_t headerArea = GetHeaderAreaSize();
  int64_t blockSize = GetBlockSize();
  int64_t fileSize = stream_->GetSize();
  if (fileSize > headerArea) {
    int64_t blocks = (fileSize - headerArea) / blockSize;
    if ((fileSize - headerArea) % blockSize != 0) {
      finding(FormatText("Invalid %s boundary detected", {kind}));
      if (repair) stream_->SetSize(headerArea + blocks * blockSize);
    }
    if (blocks + 1 != int64_t(NextBlock)) {
      finding(FormatText("Invalid total %s count (%s)",
                         {kind, std::to_string(int64_t(NextBlock) - 1)}));
      if (repair) {
        // A file with more blocks than a header can count is cut to the
        // blocks it can.
        if (blocks + 1 > INT32_MAX) {
          blocks = INT32_MAX - 1;
          stream_->SetSize(headerArea + blocks * blockSize);
        }
        NextBlock = int32_t(blocks + 1);
        headerModified_ = true;
      }
    }
    // The head must lie below NextBlock. Repair sets it to 0.
    if (FreeListHead < 0 || FreeListHead >= NextBlock) {
      finding(
          FormatText("Invalid free %s list pointer (%s)", {kind, std::to_string(FreeListHead)}));
      if (repair) {
        FreeListHead = 0;
        headerModified_ = true;
      }
    }
  } else {
    if (NextBlock != 1) {
      finding(FormatText("Invalid total %s count (%s)",
                         {kind, std::to_string(int64_t(NextBlock) - 1)}));
      if (repair) {
        NextBlock = 1;
        headerModified_ = true;
      }
    }
    if (FreeListHead != 0) {
      finding(
          FormatText("Invalid free %s list pointer (%s)", {kind, std::to_string(FreeListHead)}));
      if (repair) {
        FreeListHead = 0;
        headerModified_ = true;
      }
    }
  }
  // Corrected counts make the cached blocks unreliable, so they are dropped.
  if (repair && headerModified_) DropCache(false);
  return true;
}

// Here it checks nothing and reports success.
bool TBRNTableFileManager::VerifyContents(bool&, bool) {
  return true;
}

// The contents are verified only when the header check returns true.
bool TBRNTableFileManager::Verify(bool& errorsFound, bool repair) {
  if (!VerifyHeader(errorsFound, repair)) return false;
  return VerifyContents(errorsFound, repair);
}

}  // namespace brn
