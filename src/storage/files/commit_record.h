// The commit record of a database transaction over several tables.
//
// A COMMIT whose changes span several tables flushes them as one flush
// (TBRNTableFileSet::FlushTables): every file of every table is flagged
// before any block is written, every block of every table is written
// before the commit record, and no flag is cleared before the record. The
// record is a small file that holds the number of the last commit that
// reached this point; each table's flush journal names the record and the
// commit it was part of. A stop before the record leaves every table of
// the commit flagged (or untouched), and the recovery of each undoes its
// part from its journal; a stop after it leaves the tables not yet cleared
// flagged, and their recovery completes their part (their blocks are all
// written). So after any stop every table holds the commit or none does.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace brn {

class TBRNFileManager;
class TBRNFileStream;

// One session's commit record in a database folder, named for its
// computer and process (computer _ process _ number .Commit): made at its first
// commit over several tables (and its name made durable then), written at
// each such commit, deleted when the session's table managers go (every
// commit it recorded has ended by then), unless kept (Keep). The session
// holds its owner lock (owner_lock.h) while the record lives. Used by the
// session's thread only.
class TBRNCommitRecord {
 public:
  // folder: the database folder, with its trailing separator.
  TBRNCommitRecord(TBRNFileManager& files, const std::string& folder);
  ~TBRNCommitRecord();
  TBRNCommitRecord(const TBRNCommitRecord&) = delete;
  TBRNCommitRecord& operator=(const TBRNCommitRecord&) = delete;

  const std::string& GetPath() const { return path_; }
  const std::string& GetFolder() const { return folder_; }
  // A number for the next commit, never the one the record holds.
  uint64_t NextCommit();
  // The commit point: the record holds commit from here on; sync makes it
  // durable before the call returns. The file error when it fails.
  void Write(uint64_t commit, bool sync);
  // A commit that failed after its point is taken back: the record holds
  // no commit. The file error when it fails.
  void Clear(bool sync);
  // False when the record reads as not holding commit (a clear whose
  // write went through before its sync failed: what every recovery reads
  // now); true when it holds it or cannot be read.
  bool MayHold(uint64_t commit) noexcept;
  // Tables flagged by a commit that could not be taken back depend on the
  // record as it stands: it is never written again and outlives this
  // object (the records of gone processes are removed once no journal
  // names them, see RemoveGoneCommitRecords).
  void Keep() { kept_ = true; }
  bool IsKept() const { return kept_; }

 private:
  void write(uint64_t commit, bool sync);

  TBRNFileManager& files_;
  std::string folder_;
  std::string path_;
  std::unique_ptr<TBRNFileStream> stream_;
  uint64_t last_ = 0;
  uint64_t next_ = 0;
  bool durable_ = false;
  bool kept_ = false;
};

// Whether the commit record at path holds commit (a missing, short or torn
// record holds none).
bool CommitRecordHolds(TBRNFileManager& files, const std::string& path, uint64_t commit);

// Deletes in folder (with its trailing separator) the commit records whose
// session is gone (no opening holds the record's owner lock, which the
// session holds for the record's life: see owner_lock.h), of whatever
// computer, except those that a flush journal there still names in a
// flush that did not end (the recovery of its table reads them). Records
// of older engines (no owner in the name) stay. Answers how many went; the file error when the folder cannot be
// listed.
int32_t RemoveGoneCommitRecords(TBRNFileManager& files, const std::string& folder);

// The name extension of commit records.
inline constexpr const char* kCommitRecordExtension = ".Commit";

}  // namespace brn
