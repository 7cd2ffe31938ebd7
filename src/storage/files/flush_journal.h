// The journal of a table's flushes: what a flush writes over, on disk,
// before it is written over, so that a flush cut short by a kill (or by a
// failure that could not be put back) can be undone whole by REPAIR instead
// of leaving some of its blocks and not others.
//
// One journal file per table, beside its rows file, opened at the table's
// first flush and kept open until the table closes: making, closing and
// deleting a file per flush cost several times the flush of a small change.
// Each flush writes its records from the start of the file over those of the
// flush before, under a sequence number of its own; every record carries the
// number, its place in the flush and a checksum, so that the records of the
// last flush end at the first one that is torn or belongs to an earlier
// flush. A flush's records are, per file it changes: the file's length and
// header record before the flush, every header record the flush writes
// (before it is written), and the old bytes of every run the flush writes
// over (before the run is written). A last record marks the flush ended
// (its data written, or put back). A journal is applied only when its last
// flush has no such mark, one of its files carries a header that flush
// wrote with the write-in-progress flag, and every file carries a header the
// journal knows; anything else means the files have moved on.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace brn {

class TBRNFileManager;
class TBRNFileStream;

class TBRNFlushJournal {
 public:
  // Opens the journal file name, making it when it is missing; it stays
  // open with the object.
  TBRNFlushJournal(TBRNFileManager& files, std::string name);
  ~TBRNFlushJournal();
  TBRNFlushJournal(const TBRNFlushJournal&) = delete;
  TBRNFlushJournal& operator=(const TBRNFlushJournal&) = delete;

  const std::string& GetName() const { return name_; }

  // A flush begins: its records go from the start of the file under the
  // next sequence number; sync makes each record durable before the write
  // it covers.
  void Begin(bool sync);
  // The file's state before the flush: its length and header record. Kept
  // in memory and written with the first record that covers a write.
  void NoteFile(const std::string& fileName, int64_t size, const std::vector<uint8_t>& header);
  // A header record about to be written; flagged tells whether it carries
  // the write-in-progress flag. Kept in memory until WriteRecords (or
  // until the records kept reach a megabyte).
  void NoteHeader(const std::string& fileName, bool flagged, const uint8_t* bytes, int32_t size);
  // Writes the records kept in memory (synced when the flush syncs): the
  // caller is about to write what they cover.
  void WriteRecords();
  // Bytes about to be written over (kept in memory like a header).
  void NoteOldBytes(const std::string& fileName, int64_t offset, const uint8_t* bytes,
                    size_t length);
  // Old bytes are about to be cut without being kept: the flush cannot be
  // undone (kept in memory like a header).
  void NoteLost(const std::string& fileName);
  // The flush is one table's part of the commit numbered commit over
  // several tables, whose commit record (see commit_record.h) is the file
  // recordPath: recovery completes the flush when that record holds the
  // commit, and undoes it otherwise. Noted before any other record.
  void NoteCommit(uint64_t commit, const std::string& recordPath);
  // The flush ended, or was put back: its records no longer apply. A file
  // that a large flush left much longer than this one needed is cut back.
  void End();
  // The file closes; remove deletes it too (only when no other session or
  // process can have it open), and raises the file error when it cannot.
  void Close(bool remove);

 private:
  void addRecord(uint8_t type, const std::string& fileName, const std::vector<uint8_t>& fields,
                 const uint8_t* bytes, size_t length);

  TBRNFileManager& files_;
  std::string name_;
  std::unique_ptr<TBRNFileStream> stream_;
  // Tells this journal's flushes from those of other sessions and
  // processes writing the same file; the sequence number counts its own.
  uint64_t writer_ = 0;
  uint64_t sequence_ = 0;
  uint32_t records_ = 0;
  bool sync_ = false;
  bool open_ = false;  // a flush has begun and not ended
  // Records not yet written, the position of the next write and the
  // file's length as far as this journal knows it.
  std::vector<uint8_t> pending_;
  int64_t position_ = 0;
  int64_t size_ = 0;
};

// Undoes the flush that journalName (in folder, with its trailing
// separator) describes, when it applies (see above): every file gets back
// its old bytes, length and header record, and the journal goes. A flush
// that was part of a commit over several tables whose commit record holds
// that commit is completed instead (every file still flagged gets the
// header the flush would have written last; its blocks were all written
// before the record), and completed says so. True when the files were put
// back or completed; false when there was nothing to undo (a journal that
// does not apply is deleted; one that cannot be applied, kept).
bool RollBackInterruptedFlush(TBRNFileManager& files, const std::string& folder,
                              const std::string& journalName, bool* completed = nullptr);

// A writer number that no other journal or commit record of this process
// and, but for chance, of no other process takes. Safe from several
// threads.
uint64_t NextJournalWriterNumber();

}  // namespace brn
