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

// The published-update records of one published table: the record of each
// row change, the records of its log written to an update file, and
// records read from an update file applied by primary key (the record
// format is described with the table manager's publishing methods, which
// delegate here).
//
// It works through the public interface of its table's manager alone: the
// manager's files, row reads, triggers and row changes with triggers, and
// its errors of the update files (RaiseUpdateFileReadError and the others).
// Records read from an update file are untrusted: every count and length
// is checked against the bytes that remain before it is used.
//
// State: the update record read last, the sites of the record applied
// last (a record logged while it is applied carries them), the position of
// the table's primary-key index (-1 until known), and two work rows of
// applying, kept while the same row file is open over the same columns.
// Preconditions are the manager's (see each method there). Used by the
// manager's (the session's) thread only; it lives as long as its manager.
class TBRNTablePublisher {
 public:
  explicit TBRNTablePublisher(TBRNTableManager& Table);
  ~TBRNTablePublisher();
  TBRNTablePublisher(const TBRNTablePublisher&) = delete;
  TBRNTablePublisher& operator=(const TBRNTablePublisher&) = delete;

  // The record of a row change (Operation 0 insert, 1 update, 2 delete)
  // built in Record and appended to the log; Loading: the change comes
  // from an applied record, whose sites the record carries. For update and
  // delete the manager's row navigator stands on the stored row.
  void WriteChangeRecord(int32_t Operation, TBRNRowValues& Values, bool Loading,
                         TBRNMemoryStream& Record);
  using TBRNUpdateWriter = std::function<bool(TBRNMemoryStream&)>;
  bool WriteUpdateRecords(const TBRNUpdateWriter& Write, int64_t& Counter, int64_t Total,
                          int64_t& LastTimestamp, int32_t Compression);
  // MaxInflated: at most that many bytes of an inflated record.
  static constexpr int32_t kMaxUpdateRecordSize = 2147483647;
  int64_t ReadUpdateRecord(TBRNMemoryStream& Source, int64_t& Counter, int32_t Compression,
                           int32_t MaxInflated = kMaxUpdateRecordSize);
  // Made at the first need.
  TBRNMemoryStream& GetUpdateRecord();
  int64_t ReadRecordTimestamp();
  void CheckPrimaryKey();
  bool ApplyUpdateRecord(bool IgnoreMissing);
  bool ApplyUpdateRecordSafe(bool IgnoreMissing);
  void ApplyUpdateRecords(TBRNMemoryStream& Stream, bool IgnoreMissing, int64_t ByteCount);
  void RecordToRow(TBRNVirtualTableManager& UpdatesTable);
  void FormatColumnValues(TBRNMemoryStream& Record, std::string& Text);

 private:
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
