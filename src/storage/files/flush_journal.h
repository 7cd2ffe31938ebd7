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
// over (before the run is written). A flush that is part of a commit over
// several tables ends with a record that marks it ended (its data written,
// or put back); any other flush ends without one, as the headers it leaves
// say as much. A journal is applied only when its last flush has no such
// mark, one of its files carries a header that flush wrote with the
// write-in-progress flag, and every file carries a header the journal
// knows; anything else means the files have moved on.
//
// Order: against a kill -9 the order of the write calls is what counts
// (every write that returned reaches the disk). A flush's length records,
// the old bytes of every run (read before its first header) and its header
// records, flagged and clear, go out in one write before the first flagged
// header; records kept in memory past a megabyte go out early, which only
// moves them further ahead of what they cover. With the operating-system
// flush each record is synced before the write it covers; the end mark is
// not, as a flush without it whose headers are clear does not apply either.
// A power loss without the operating-system flush keeps no order: the table's
// epoch of unsynced writes (unsynced_mark.h) covers it.
//
// The flush journal (".Undo") and the statement journal (".Spill") share
// this format and recovery but live apart: the flush journal stays open
// between statements (making and deleting it would cost more than a
// one-row flush), while the statement journal's existence is what tells an
// open that a long change was cut short.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace brn {

class TBRNDigest;
class TBRNFileManager;
class TBRNFileStream;
class TBRNKeptHandle;

class TBRNFlushJournal {
 public:
  // Opens the journal file name, making it when it is missing; it stays
  // open with the object. A temporary journal (of a scratch table's
  // statement) is made anew and goes with its stream. kept, when it holds
  // the handle a Close left of this name, is taken up instead of opening
  // the name again, while the name still leads to that file (another
  // process may have deleted it meanwhile: then it is opened or made anew).
  TBRNFlushJournal(TBRNFileManager& files, std::string name, bool temporary = false,
                   TBRNKeptHandle* kept = nullptr);
  ~TBRNFlushJournal();
  TBRNFlushJournal(const TBRNFlushJournal&) = delete;
  TBRNFlushJournal& operator=(const TBRNFlushJournal&) = delete;

  const std::string& GetName() const { return name_; }
  TBRNFileManager& GetFiles() const { return files_; }
  // A scratch table's statement journal (nothing of it outlives the
  // process).
  bool IsTemporary() const { return temporary_; }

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
  // commit, and undoes it otherwise. Noted before any other record. A
  // record in the journal's own folder is noted by its file name, so that
  // recovery finds it in whatever folder the journal then lies.
  void NoteCommit(uint64_t commit, const std::string& recordPath);
  // The flush ended, or was put back: its records no longer apply (a
  // flush noted with NoteCommit writes the mark that says so, which the
  // clean-up of commit records reads). A file that a large flush left much
  // longer than this one needed is cut back.
  void End();
  // Statement mode: the flushes from here on belong to one statement (a
  // table transaction that flushes every cache-full of rows) and their
  // records accumulate under one sequence number, after a first record
  // that names the statement's owner (computer and process), instead of
  // each flush writing over the last: a file's length and header record
  // are noted at its first flush only, and old bytes only where they lie
  // below that length and no earlier flush of the statement kept them. So
  // the journal holds, at any moment, how every file stood before the
  // statement, and each record still goes out before the write it covers.
  // From its first record until it has ended (or the journal closes) the
  // statement holds the journal's owner lock (owner_lock.h): that lock, not
  // the process named in the record, tells other processes that it is at
  // work; the file error when another opening holds it. A flush's End
  // writes its records without the mark; EndStatement marks
  // the statement ended (synced with sync) and leaves statement mode. The
  // file error when the mark cannot be written.
  void BeginStatement();
  void EndStatement(bool sync);
  bool InStatement() const { return statement_; }
  // The records of this journal as the file holds them, for the statement's
  // own rollback: per file name (without folder), its length and header
  // record before the statement and the old bytes kept (none when no
  // flush of the statement wrote anything); false when the records do not
  // read back.
  struct StatementFile {
    int64_t Size = 0;
    std::vector<uint8_t> Header;
    bool Lost = false;
    std::vector<std::pair<int64_t, std::vector<uint8_t>>> Runs;
  };
  bool ReadStatement(std::vector<std::pair<std::string, StatementFile>>& files);
  // The file closes; remove deletes it too (only when no other session or
  // process can have it open), and raises the file error when it cannot.
  // Without remove, kept (when given) keeps the handle for the next
  // opening of the journal (see TBRNKeptHandle): while kept it holds no
  // share lock, so other processes open, recover and delete the file as
  // after a close.
  void Close(bool remove, TBRNKeptHandle* kept = nullptr);

 private:
  // Cuts a file that a large flush left much longer than the last one
  // needed back to that one's records.
  void cutBack() noexcept;
  // Gives the statement owner's lock back, when this journal holds it.
  void releaseOwner() noexcept;
  void addRecord(uint8_t type, const std::string& fileName, const std::vector<uint8_t>& fields,
                 const uint8_t* bytes, size_t length);

  TBRNFileManager& files_;
  std::string name_;
  bool temporary_ = false;
  std::unique_ptr<TBRNFileStream> stream_;
  // Tells this journal's flushes from those of other sessions and
  // processes writing the same file; the sequence number counts its own.
  uint64_t writer_ = 0;
  uint64_t sequence_ = 0;
  uint32_t records_ = 0;
  bool sync_ = false;
  bool open_ = false;  // a flush has begun and not ended
  bool commit_ = false;  // the flush is part of a commit over several tables
  // Records not yet written, the position of the next write and the
  // file's length as far as this journal knows it.
  std::vector<uint8_t> pending_;
  int64_t position_ = 0;
  int64_t size_ = 0;
  // Statement mode: whether its first flush has begun, and per file name
  // its length before the statement and the byte ranges [first, end) whose
  // old bytes are kept (block-aligned, as the runs of the flushes are).
  bool statement_ = false;
  bool statementBegun_ = false;
  // The journal's owner lock (owner_lock.h), held from the statement's
  // first record until it has ended or the journal closes.
  bool ownerLocked_ = false;
  struct KeptFile {
    int64_t Size = 0;
    std::map<int64_t, int64_t> Kept;
  };
  std::map<std::string, KeptFile> keptFiles_;
  // A statement journal (statement mode, not temporary) from
  // BeginStatement until the close or destruction.
  bool live_ = false;
  // Ends live_; left: the statement's records stay on disk without their
  // end, noted for StatementJournalLeft.
  void forgetLive(bool left) noexcept;
};

// Undoes the flush that journalName (in folder, with its trailing
// separator) describes, when it applies (see above): every file gets back
// its old bytes, length and header record, and the journal goes. A flush
// that was part of a commit over several tables whose commit record holds
// that commit is completed instead (every file still flagged gets the
// header the flush would have written last; its blocks were all written
// before the record), and completed says so; a record named by its file
// name is looked for in folder, one named by a path there while a file is
// there, else under its file name in folder. True when the files were put
// back or completed; false when there was nothing to undo (a journal that
// does not apply is deleted; one that cannot be applied, kept).
bool RollBackInterruptedFlush(TBRNFileManager& files, const std::string& folder,
                              const std::string& journalName, bool* completed = nullptr);

// Undoes the statement that the statement journal journalName (in folder,
// with its trailing separator) describes, when it applies: it is a
// statement's journal without the end mark, every file it names carries a
// header the statement's flushes wrote or the one before them (the change
// counter and the write flag aside), and, with onlyGoneOwner, no opening
// holds its owner lock (else nothing is done and the journal stays). The
// caller holds the table's Transaction and Write locks; the files are
// opened shared. Each step over every file before the next, synced:
// every file flagged; its old blocks written back and its length cut back;
// its old header record written with the change counter moved one past
// the one it carries (never back to a value a reader may hold). The
// journal then goes. key deciphers and enciphers the headers of an
// enciphered table (nullptr: none is). Undone when the files were put
// back; Nothing when there was nothing to undo (a journal that does not
// apply is deleted); NotKept when an emptied file was cut beyond what the
// journal kept: the files are then left flagged for REPAIR to mend as they
// are, and the journal stays. The file error when a step fails.
enum class TBRNStatementUndo : uint8_t { Nothing, Undone, NotKept };
TBRNStatementUndo RollBackInterruptedStatement(TBRNFileManager& files, const std::string& folder,
                                  const std::string& journalName, const TBRNDigest* key,
                                  bool onlyGoneOwner);

// The commit record that the flush journal at path names in a flush that
// did not end (empty: none).
std::string FlushJournalCommitRecord(TBRNFileManager& files, const std::string& path);

// Whether the statement journal at path may be recovered without waiting
// for its owner: it holds a statement's first record and no opening holds
// its owner lock (the statement's process is gone, on whatever computer,
// whatever its number, or this process's statement on it has ended: a
// rollback that failed left it). Reads only its first records; false when
// it cannot be read (it went meanwhile).
bool StatementJournalOwnerGone(TBRNFileManager& files, const std::string& path);

// Whether a statement of this process ended without ending its journal at
// name (a journal object in statement mode went without the journal's
// removal, its first record written: its rollback failed), so that the
// table's managers that stay open look for it before they read. Costs one
// load while no journal is left, as does AnyStatementJournalLeft (whether
// any is). ForgetStatementJournalLeft once a look finds it gone. Each may be
// called from any thread.
bool StatementJournalLeft(const std::string& name);
void ForgetStatementJournalLeft(const std::string& name);

// How many journals StatementJournalLeft knows of; changed under the list's
// mutex only. Here rather than in the list so that AnyStatementJournalLeft,
// asked for every table at every statement, is one load in its caller.
inline constinit std::atomic<int32_t> LeftStatementJournalCount{0};

inline bool AnyStatementJournalLeft() {
  return LeftStatementJournalCount.load() != 0;
}

// The name extension of a table's statement journal (after the rows file's
// name).
inline constexpr const char* kStatementJournalExtension = ".Spill";

// A writer number that no other journal or commit record of this process
// and, but for chance, of no other process takes. Safe from several
// threads.
uint64_t NextJournalWriterNumber();

}  // namespace brn
