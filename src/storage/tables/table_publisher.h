#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "foundation/core/memory_stream.h"

namespace brn {

class TBRNCompressionManager;
class TBRNRowsetManager;
class TBRNRowsetRow;
class TBRNRowsetRowValues;
class TBRNRowValues;
class TBRNTableManager;
class TBRNVirtualTableManager;

// The publishing of one table (PUBLISH, UNPUBLISH, the emptying of its
// log) and its published-update records: the record of each row change,
// the records of its log written to an update file, and records read from
// an update file applied by primary key.
//
// A published table logs every row change as a record in its
// published-updates file (little-endian; a string is an int32 length and
// the characters):
//   int32 site count N, N site IDs (the PublishIDs of the tables the
//   change passed through, this table's last), int32 operation (1
//   insert, 2 update, 3 delete), int64 timestamp, for update and delete
//   the key block (the primary-key columns of the stored row before the
//   change), for insert and update the column block (the new values:
//   with PublishColumnMode 0 the modified columns, with 1 every column;
//   Internal columns never). A block is an int32 count, then per column
//   its name, int32 data type, int32 subtype and the value's stream form.
// Records read from an update file are untrusted: every count and length
// is checked against the bytes that remain before it is used; damage
// raises RaiseUpdateFileReadError.
//
// It works through the public interface of its table's manager (the
// manager's files, row reads, triggers and row changes with triggers, and
// its errors of the update files: RaiseUpdateFileReadError and the
// others, 1304 through the environment's RaiseSaveUpdatesError, 1305
// through RaiseLoadUpdatesError), and, as the manager's friend, makes and
// frees the closed manager's members for PUBLISH and UNPUBLISH.
//
// State: the record of the last row change, the update record read last, the sites of the record
// applied last (a record logged while it is applied carries them), the position of the table's
// primary-key index (-1 until known), and two work rows of applying, kept while the same row file
// is open over the same columns. Used by the manager's (the session's) thread only; the manager
// makes it at the first need and it lives as long as the manager (or until the manager is bound to
// another table).
class TBRNTablePublisher {
 public:
  explicit TBRNTablePublisher(TBRNTableManager& Table);
  ~TBRNTablePublisher();
  TBRNTablePublisher(const TBRNTablePublisher&) = delete;
  TBRNTablePublisher& operator=(const TBRNTablePublisher&) = delete;

  // Publishes the table (the manager closed): Published with a new
  // PublishID, the published-updates file created, the column mode set, the
  // structure checksum recomputed. The catalog update is the caller's.
  void PublishTable(int32_t ColumnMode);
  // Unpublishes the table (the manager closed): the published-updates file
  // kept as its ".Old" copy and deleted, Published cleared.
  void UnpublishTable();
  // Empties the published-updates file and flushes it (OS flush); the
  // manager open. RaiseNotPublished when the table is not published.
  void EmptyPublishedUpdates();
  // The record of a row change (Operation 0 insert, 1 update, 2 delete)
  // built in the change record and appended to the log; Loading: the change comes
  // from an applied record, whose sites the record carries. For update and
  // delete the manager's row navigator stands on the stored row.
  void WriteChangeRecord(int32_t Operation, TBRNRowValues& Values, bool Loading);
  // Writes every record of the log as an int32 length and the record
  // (deflated at Compression when above 0) through Write, which answers
  // whether it wrote all it was given (false raises
  // RaiseUpdateFileWriteError). Counter grows by the log bytes each record
  // used; progress is Counter / Total. Answers false when the user
  // cancelled. LastTimestamp: the last record's timestamp (unchanged with
  // no record). Failures other than 1304 become RaiseSaveUpdatesUnknownError.
  using TBRNUpdateWriter = std::function<bool(TBRNMemoryStream&)>;
  bool WriteUpdateRecords(const TBRNUpdateWriter& Write, int64_t& Counter, int64_t Total,
                          int64_t& LastTimestamp, int32_t Compression);
  // Reads one int32-length-prefixed record from Source's position into the
  // update record (inflated when Compression is above 0, at most
  // MaxInflated bytes, beyond which RaiseUpdatesBufferExceeded); Counter
  // grows by the bytes consumed, which are answered. A length that is
  // negative or runs past Source's end raises RaiseUpdateFileReadError.
  // Failures other than 1305 become RaiseLoadUpdatesUnknownError.
  static constexpr int32_t kMaxUpdateRecordSize = 2147483647;
  int64_t ReadUpdateRecord(TBRNMemoryStream& Source, int64_t& Counter, int32_t Compression,
                           int32_t MaxInflated = kMaxUpdateRecordSize);
  // The update record read last (for a caller that fills it itself); made
  // at the first need.
  TBRNMemoryStream& GetUpdateRecord();
  // The timestamp of the update record (read error when damaged).
  int64_t ReadRecordTimestamp();
  // Remembers the position of the table's declared primary-key index;
  // none (or only the internal "__PrimaryKey" on the row identifier)
  // raises RaiseNoPrimaryKey.
  void CheckPrimaryKey();
  // Applies the update record by primary key (CheckPrimaryKey first; the
  // manager open). A record whose sites include this table's PublishID is
  // skipped. Answers whether the record changed a row.
  bool ApplyUpdateRecord(bool IgnoreMissing);
  // The same, 1305 errors passing unchanged and any other failure wrapped
  // by RaiseLoadUpdatesUnknownError.
  bool ApplyUpdateRecordSafe(bool IgnoreMissing);
  // Applies the int32-length-prefixed records of Stream (from its
  // position) while fewer than ByteCount bytes are consumed; a record that
  // runs past ByteCount or Stream's end raises RaiseUpdateFileReadError.
  void ApplyUpdateRecords(TBRNMemoryStream& Stream, bool IgnoreMissing, int64_t ByteCount);
  // The update record as rows of an updates table (columns: row ID,
  // TableName, UpdateType, UpdateTimeStamp, Manifest, KeyData, RowData),
  // inserted through InsertRowWithTriggers of UpdatesTable: one row per
  // record, KeyData for update and delete, RowData for insert and update.
  void RecordToRow(TBRNVirtualTableManager& UpdatesTable);
  // Reads one block of the update record at its position as
  // "<column>: <value>" lines (CR LF after each).
  void FormatColumnValues(TBRNMemoryStream& Record, std::string& Text);

 private:
  // Makes the members of the closed manager, reads or makes its files
  // through Work and writes them back with the definition as Work leaves
  // it (flushed with the operating-system flush); closes the files and
  // frees the members however it ends.
  void rewriteClosedFiles(const std::function<void()>& Work);
  struct TRecordReader;
  TBRNCompressionManager& compression();
  void writeRecordBlock(TBRNMemoryStream& Record, const TBRNRowValues& Values, bool KeyOnly,
                        bool ModifiedOnly);
  void readRecordBlock(TRecordReader& Reader, TBRNRowValues& Target);
  // The record's sites into loadedSites_; whether they name this table.
  bool readRecordSites(TRecordReader& Reader);
  // The work rows of applying, made on first use.
  void makeWorkRows();
  // Finds the stored row whose primary key the first work row holds and
  // reads it into the second; false when there is none.
  bool findTargetRow(int32_t& RowNumber, int32_t& RowVersion, int32_t& UpdateCounter);
  bool applyRecordStep(TRecordReader& Reader, int32_t Operation, int64_t BlockEnd,
                       bool IgnoreMissing);
  std::string loadedKeyText();

  TBRNTableManager& table_;
  std::unique_ptr<TBRNCompressionManager> compressor_;
  // The work buffer of WriteChangeRecord, made at the first need.
  std::unique_ptr<TBRNMemoryStream> changeRecord_;
  std::unique_ptr<TBRNMemoryStream> loadedRecord_;
  std::unique_ptr<TBRNMemoryStream> inflatedRecord_;
  std::vector<std::string> loadedSites_;
  int32_t primaryKeyIndex_ = -1;
  std::unique_ptr<TBRNRowsetRow> firstWorkBuffer_;
  std::unique_ptr<TBRNRowsetRow> secondWorkBuffer_;
  std::unique_ptr<TBRNRowsetRowValues> firstWorkRow_;
  std::unique_ptr<TBRNRowsetRowValues> secondWorkRow_;
  const TBRNRowsetManager* workRowsFile_ = nullptr;
};

}  // namespace brn
