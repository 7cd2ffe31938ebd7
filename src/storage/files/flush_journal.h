// The journal of a table's flush: what the flush writes over, on disk,
// before it is written over, so that a flush cut short by a kill (or by a
// failure that could not be put back) can be undone whole by REPAIR instead
// of leaving some of its blocks and not others.
//
// One journal per table, beside its rows file; each flush of the table
// starts it afresh and deletes it when the flush ended (or was put back).
// It holds, per file the flush changes: the file's length and header record
// before the flush, every header record the flush writes (before it is
// written), and the old bytes of every run the flush writes over (before
// the run is written). A journal is applied only while one of its files
// carries a header the flush wrote with the write-in-progress flag, and
// every file carries a header the journal knows; anything else means the
// files have moved on and the journal is dropped.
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
  // Creates (or empties) the journal file name; sync makes each record
  // durable before the write it covers.
  TBRNFlushJournal(TBRNFileManager& files, std::string name, bool sync);
  ~TBRNFlushJournal();
  TBRNFlushJournal(const TBRNFlushJournal&) = delete;
  TBRNFlushJournal& operator=(const TBRNFlushJournal&) = delete;

  // The file's state before the flush: its length and header record.
  void NoteFile(const std::string& fileName, int64_t size, const std::vector<uint8_t>& header);
  // A header record about to be written; flagged tells whether it carries
  // the write-in-progress flag.
  void NoteHeader(const std::string& fileName, bool flagged, const uint8_t* bytes, int32_t size);
  // Bytes about to be written over.
  void NoteOldBytes(const std::string& fileName, int64_t offset, const uint8_t* bytes,
                    size_t length);
  // Old bytes were cut without being kept: the flush cannot be undone.
  void NoteLost(const std::string& fileName);
  // The flush ended or was put back: the journal goes.
  void Close();

 private:
  void append(const std::vector<uint8_t>& record);

  TBRNFileManager& files_;
  std::string name_;
  bool sync_;
  std::unique_ptr<TBRNFileStream> stream_;
};

// Undoes the flush that journalName (in folder, with its trailing
// separator) describes, when it applies (see above): every file gets back
// its old bytes, length and header record, and the journal goes. True when
// the files were put back; false when there was nothing to undo (a journal
// that does not apply is deleted; one that cannot be applied, kept).
bool RollBackInterruptedFlush(TBRNFileManager& files, const std::string& folder,
                              const std::string& journalName);

}  // namespace brn
