#include "storage/files/commit_record.h"

#include <algorithm>
#include <cctype>
#include <set>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "foundation/core/stream.h"
#include "foundation/files/file_manager.h"
#include "foundation/files/path_helpers.h"
#include "foundation/text/exception.h"
#include "foundation/text/string_list.h"
#include "platform/system_info.h"
#include "storage/files/flush_journal.h"
#include "storage/files/owner_lock.h"
#include "storage/files/table_file.h"
#include "storage/files/table_file_guards.h"
#include "storage/files/table_file_set.h"
#include "storage/files/unlocked_file_access.h"

namespace brn {

namespace {

// The record: magic, commit number, CRC over both. Sixteen bytes, written
// in one write at the file's start: it is whole or fails its check.
constexpr uint32_t kCommitRecordMagic = 0x43524E42;
constexpr size_t kCommitRecordSize = 4 + 8 + 4;

// The computer's name as the start of a record's name: letters and digits
// kept, anything else "X".
std::string commitRecordComputer() {
  std::string name = SystemComputerName();
  for (char& c : name) {
    if (!std::isalnum(static_cast<unsigned char>(c))) c = 'X';
  }
  return name.empty() ? std::string("X") : name;
}

void encodeCommitRecord(uint64_t commit, uint8_t* bytes) {
  std::memcpy(bytes, &kCommitRecordMagic, 4);
  std::memcpy(bytes + 4, &commit, 8);
  const uint32_t crc = UpdateCRC32Register(kCRC32Start, bytes, 12);
  std::memcpy(bytes + 12, &crc, 4);
}

}  // namespace

TBRNCommitRecord::TBRNCommitRecord(TBRNFileManager& files, const std::string& folder)
    : files_(files), folder_(folder) {
  // The owner in the name, so that the records of processes that are gone
  // can be found and removed (RemoveGoneCommitRecords).
  char name[40];
  std::snprintf(name, sizeof name, "_%08x_%016llx", unsigned(SystemProcessId()),
                static_cast<unsigned long long>(NextJournalWriterNumber()));
  path_ = folder_ + commitRecordComputer() + name + kCommitRecordExtension;
  next_ = NextJournalWriterNumber();
  stream_ = files_.CreateFile(path_, false, false, false);
  // Held for the record's life: the clean-up of other processes tells a
  // live session's record from a gone one's by it (owner_lock.h).
  if (!TakeOwnerLock(*stream_)) {
    stream_.reset();
    try {
      files_.DeleteFile(path_);
    } catch (...) {  // the lock error is the one reported
    }
    files_.RaiseAccessDenied(path_);
  }
}

TBRNCommitRecord::~TBRNCommitRecord() {
  ReleaseOwnerLock(*stream_);
  stream_.reset();
  if (kept_) return;
  try {
    files_.DeleteFile(path_);
  } catch (...) {
    // A record left behind names commits that have ended: no journal that
    // still applies refers to it.
  }
}

uint64_t TBRNCommitRecord::NextCommit() {
  ++next_;
  if (next_ == 0 || next_ == last_) ++next_;
  return next_;
}

void TBRNCommitRecord::write(uint64_t commit, bool sync) {
  if (kept_) throw std::logic_error("write of a kept commit record");
  uint8_t bytes[kCommitRecordSize];
  encodeCommitRecord(commit, bytes);
  stream_->Seek(0, 0);
  if (stream_->Write(bytes, int32_t(sizeof bytes)) != int32_t(sizeof bytes))
    throw std::runtime_error("short write of the commit record");
  if (sync) {
    stream_->Flush();
    // The record's name must survive a power loss as well as its bytes:
    // once per record.
    if (!durable_) {
      files_.SyncFolderOf(path_);
      durable_ = true;
    }
  }
}

void TBRNCommitRecord::Write(uint64_t commit, bool sync) {
  write(commit, sync);
  last_ = commit;
}

void TBRNCommitRecord::Clear(bool sync) {
  write(0, sync);
  last_ = 0;
}

bool TBRNCommitRecord::MayHold(uint64_t commit) noexcept {
  try {
    uint8_t bytes[kCommitRecordSize];
    stream_->Seek(0, 0);
    if (stream_->Read(bytes, int32_t(sizeof bytes)) != int32_t(sizeof bytes)) return false;
    uint8_t expected[kCommitRecordSize];
    encodeCommitRecord(commit, expected);
    return std::memcmp(bytes, expected, sizeof bytes) == 0;
  } catch (...) {
    return true;
  }
}

bool CommitRecordHolds(TBRNFileManager& files, const std::string& path, uint64_t commit) {
  if (commit == 0) return false;
  // The record's session deletes it when its commits have ended, and the
  // clean-up of another process deletes it once that process is gone,
  // neither under the table's locks: a record gone meanwhile holds no
  // commit, and their moment with the file is waited out.
  std::unique_ptr<TBRNFileStream> stream = OpenUnlockedFile(files, path, true);
  if (stream == nullptr) return false;
  uint8_t bytes[kCommitRecordSize];
  stream->Seek(0, 0);
  if (stream->Read(bytes, int32_t(sizeof bytes)) != int32_t(sizeof bytes)) return false;
  uint8_t expected[kCommitRecordSize];
  encodeCommitRecord(commit, expected);
  return std::memcmp(bytes, expected, sizeof bytes) == 0;
}

int32_t RemoveGoneCommitRecords(TBRNFileManager& files, const std::string& folder) {
  TBRNStringsList found;
  files.ListFiles(folder + "*_*" + kCommitRecordExtension, true, found);
  if (found.GetItems().empty()) return 0;
  // The records that a flush journal still names: the recovery of its
  // table needs them. Read once, only when a record of a gone session is
  // there.
  bool journalsRead = false;
  std::set<std::string> named;
  int32_t deleted = 0;
  for (const std::string& fileName : found.GetItems()) {
    // computer _ 8 hex digits (the process) _ 16 hex digits .Commit, of
    // any computer that shares the folder: the owner lock, not the name,
    // tells whether the session is gone.
    const size_t tail = 1 + 8 + 1 + 16 + std::strlen(kCommitRecordExtension);
    if (fileName.size() <= tail) continue;
    const size_t stem = fileName.size() - tail + 1;
    if (fileName[stem - 1] != '_' || fileName[stem + 8] != '_') continue;
    const std::string digits = fileName.substr(stem, 8) + fileName.substr(stem + 9, 16);
    if (digits.find_first_not_of("0123456789abcdef") != std::string::npos) continue;
    if (!FileOwnerGone(files, folder + fileName)) continue;
    if (!journalsRead) {
      journalsRead = true;
      TBRNStringsList journals;
      files.ListFiles(folder + "*.Undo", true, journals);
      for (const std::string& journal : journals.GetItems()) {
        try {
          const std::string record = FlushJournalCommitRecord(files, folder + journal);
          if (!record.empty()) named.insert(ExtractPathFileName(record));
        } catch (const EBRNException&) {
          // A journal that cannot be read now may name any record: none
          // goes this time.
          return deleted;
        }
      }
    }
    if (named.contains(fileName)) continue;
    try {
      files.DeleteFile(folder + fileName);
      ++deleted;
    } catch (const EBRNException&) {
      // Another process removing it at the same time: left to it.
    }
  }
  return deleted;
}

// ---- One flush over the files of several tables ----

bool TBRNTableFileSet::FlushTables(const std::vector<TBRNTableFileSet*>& sets, bool osFlush,
                                   TBRNCommitRecord& record) {
  struct Part {
    TBRNTableFileSet* Set = nullptr;
    std::vector<TBRNTableFileManager*> Changed;
    TBRNFlushJournal* Journal = nullptr;
  };
  std::vector<Part> parts;
  for (TBRNTableFileSet* set : sets) {
    Part part;
    part.Set = set;
    for (TBRNTableFileManager* file : set->files_) {
      if (!file->flushNeeded()) continue;
      if (file->operations_.Depth > 0) throw std::logic_error("flush inside an open operation");
      if (file->stream_ == nullptr) throw std::logic_error("flush of a closed table file");
      if (!file->flushBracketed()) throw std::logic_error("commit record over a scratch table");
      part.Changed.push_back(file);
    }
    if (part.Changed.empty()) continue;
    if (set->journalName_.empty()) throw std::logic_error("commit record over a table without journal");
    parts.push_back(std::move(part));
  }
  if (parts.size() < 2) {
    // One table's flush is all or nothing by itself.
    for (Part& part : parts) part.Set->Flush(osFlush);
    return true;
  }
  for (Part& part : parts) {
    part.Set->OpenJournalFile();
    part.Journal = part.Set->flushJournal_.get();
  }
  // Every file's Write bracket for the whole flush, as a table's own flush
  // takes them.
  struct WriteBrackets {
    std::vector<TBRNTableFileHost*> Hosts;
    ~WriteBrackets() {
      for (auto it = Hosts.rbegin(); it != Hosts.rend(); ++it) (*it)->EndWrite();
    }
  } brackets;
  for (Part& part : parts) {
    for (TBRNTableFileManager* file : part.Changed) {
      file->host_->BeginWrite();
      brackets.Hosts.push_back(file->host_);
    }
  }
  struct UndoRecords {
    std::vector<Part>& Parts;
    ~UndoRecords() {
      for (Part& part : Parts) {
        for (TBRNTableFileManager* file : part.Changed) {
          file->closeFlushUndo();
          file->flush_.Journal = nullptr;
        }
      }
    }
  } undo{parts};
  auto forEachFile = [&parts](auto&& step) {
    for (Part& part : parts) {
      for (TBRNTableFileManager* file : part.Changed) step(file);
    }
  };
  // Which tables this commit marked (see unsynced_mark.h).
  std::vector<bool> marked(parts.size(), false);
  // The epoch each table's images go to (see unsynced_mark.h).
  std::vector<std::string> epochs(parts.size());
  if (osFlush) {
    // Before any write: no put-back of an epoch may undo this commit.
    for (Part& part : parts) {
      part.Set->forgetMarkEpoch();
      endUnsyncedEpoch(part.Set->files_, part.Journal);
    }
  } else {
    for (Part& part : parts) part.Set->unsyncedWritten_ = true;
    try {
      for (size_t i = 0; i < parts.size(); ++i)
        marked[i] = parts[i].Set->markUnsynced(parts[i].Changed, parts[i].Journal, epochs[i]);
    } catch (...) {
      for (Part& part : parts) part.Set->forgetMarkEpoch();
      // Nothing was written: the marks made so far go again.
      for (size_t i = 0; i < parts.size(); ++i)
        if (marked[i]) unmarkPutBack({}, parts[i].Journal);
      throw;
    }
  }
  const uint64_t commit = record.NextCommit();
  bool committed = false;
  bool recorded = false;
  try {
    for (Part& part : parts) {
      part.Journal->Begin(osFlush);
      part.Journal->NoteCommit(commit, record.GetPath());
      for (TBRNTableFileManager* file : part.Changed) {
        file->flush_.Journal = part.Journal;
        file->openFlushUndo();
      }
    }
    forEachFile([](TBRNTableFileManager* file) { file->keepOldBlocks(); });
    for (size_t i = 0; i < parts.size(); ++i)
      if (!epochs[i].empty()) keepUnsyncedImages(parts[i].Changed, parts[i].Journal, epochs[i]);
    forEachFile([](TBRNTableFileManager* file) { file->prepareBeginFlush(); });
    // Every file of every table flagged (each table's journal written just
    // before its first flag) before any block of any table.
    forEachFile([osFlush](TBRNTableFileManager* file) { file->beginFlush(osFlush); });
    forEachFile([osFlush](TBRNTableFileManager* file) { file->flushBlocks(osFlush); });
    forEachFile([](TBRNTableFileManager* file) { file->prepareEndFlush(); });
    // The headers without the flag go to each journal before the record:
    // after it, recovery completes a table from them.
    for (Part& part : parts) part.Journal->WriteRecords();
    // A record write that fails may still have reached the file: from here
    // on a failure clears the record before anything is put back.
    committed = true;
    record.Write(commit, osFlush);
    recorded = true;
    forEachFile([osFlush](TBRNTableFileManager* file) { file->endFlush(osFlush); });
  } catch (...) {
    for (Part& part : parts) part.Set->forgetMarkEpoch();
    if (committed) {
      // Past the commit point, every file whose flag was cleared is
      // flagged again before the record is taken back: a table left clear
      // beside a cleared record would hold a commit that no other table
      // completes. When that cannot be done, the record still holds the
      // commit (nothing touched it since), and the flush stands once
      // REPAIR has completed the flagged tables.
      if (recorded) {
        try {
          forEachFile([osFlush](TBRNTableFileManager* file) {
            file->reflagHeader(osFlush);
            file->flush_.Undo.Cleared = false;
          });
        } catch (...) {
          if (record.MayHold(commit)) {
            record.Keep();
            forEachFile([](TBRNTableFileManager* file) { file->restoreFlushState(false); });
            return false;
          }
        }
      }
      bool cleared = false;
      try {
        record.Clear(osFlush);
        cleared = true;
      } catch (...) {
        // Told by cleared: what a record not cleared leaves is decided below,
        // and the commit's own failure is what the caller hears.
      }
      // Before the commit point stood (the record's write or sync failed),
      // neither a put-back nor the commit is sure until the record is: a
      // failed clear is tried once more before the tables are left to it.
      if (!cleared && !recorded) {
        try {
          record.Clear(osFlush);
          cleared = true;
        } catch (...) {
          // Still not cleared: the tables stay flagged for the recovery below.
        }
      }
      if (!cleared) {
        // The record may still hold the commit: putting the tables back now
        // could leave new headers over old blocks. They stay flagged, and
        // their recovery reads the record: it completes the commit when
        // the record holds it and undoes it otherwise, so the record stays
        // as it is while they depend on it. Past the commit point a table
        // whose flag was cleared holds the commit whatever the record says:
        // a clear that reached the record (whole or torn) is written over
        // with the commit again, and synced with the operating-system
        // flush as the commit was, so that after a power loss as well the
        // flagged tables complete it too.
        if (recorded && !record.MayHold(commit)) {
          try {
            record.Write(commit, osFlush);
          } catch (...) {
            // Read back below: the error is raised when the record does
            // not hold the commit.
          }
        }
        record.Keep();
        forEachFile([](TBRNTableFileManager* file) { file->restoreFlushState(false); });
        // Written whole (and synced with the operating-system flush), the
        // record holds the commit: the commit point passed, and the flush
        // stands once REPAIR has completed the flagged tables.
        if (recorded && record.MayHold(commit)) return false;
        throw;
      }
    }
    for (size_t i = 0; i < parts.size(); ++i) {
      Part& part = parts[i];
      if (restoreFiles(part.Changed, osFlush)) {
        try {
          part.Journal->End();
        } catch (...) {
          // Without the mark the journal still never applies: no file
          // carries a flagged header of a flush that was put back.
        }
        if (marked[i]) unmarkPutBack(part.Changed, part.Journal);
      }
    }
    throw;
  }
  // Every table holds the commit, its headers clear: the end marks only
  // tell the clean-up of records that the flush ended. A journal left
  // without its mark applies to no file (none carries a flagged header of
  // its flush) and keeps the record from that clean-up until its table's
  // next flush; failing the commit now would report a change that stands.
  for (Part& part : parts) {
    try {
      part.Journal->End();
    } catch (const EBRNException&) {
      // The file error of a mark: the commit stands, as above.
    }
  }
  return true;
}

}  // namespace brn
