// The publishing of a table (PUBLISH, UNPUBLISH, the emptying of its log)
// and its published-update records: the record of each row change,
// the records of the log written to an update file, and records read from
// an update file applied by primary key. Bytes of an update record that
// comes from a file are untrusted: the reader below checks every count and
// length against the bytes that remain.
#include "storage/tables/table_publisher.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "foundation/locks/compression.h"
#include "foundation/text/collation.h"
#include "foundation/text/exception.h"
#include "foundation/text/string_helpers.h"
#include "metadata/catalog/columns.h"
#include "metadata/catalog/indexes.h"
#include "metadata/catalog/tables.h"
#include "metadata/catalog/triggers.h"
#include "storage/indexes/index_navigator.h"
#include "storage/rows/published_updates_file.h"
#include "storage/rows/row_file_navigator.h"
#include "storage/tables/table_environment.h"
#include "storage/tables/table_manager.h"

namespace brn {

namespace {

// Operations as a record stores them, and as the row changes pass them.
constexpr int32_t kRecordInsert = 1;
constexpr int32_t kRecordUpdate = 2;
constexpr int32_t kRecordDelete = 3;
// Record operations are the row-change operations plus one: WriteChangeRecord stores Operation +
// 1, and ApplyUpdateRecord passes operation - 1 to the error triggers, so a change passed as 0
// (insert) is stored as 1.
constexpr int32_t kPublishInsert = 0;
constexpr int32_t kPublishUpdate = 1;

// These are the codes of the load and save operations' own errors, which withOperationError lets
// through without rewording them.
constexpr int32_t kLoadUpdatesErrorCode = 1305;
constexpr int32_t kSaveUpdatesErrorCode = 1304;
// The smallest block entry: an empty name, type, subtype and a NULL flag.
constexpr int64_t kMinBlockEntrySize = 4 + 4 + 4 + 1;

// Bytes of a value's stream form of data type code type at data, of which
// remaining bytes are readable; -1 when the form does not fit or the type
// is unknown.
int64_t valueFormLength(const uint8_t* data, int64_t remaining, int32_t type) {
  // With no byte left there is no flag byte to test.
  if (remaining < 1) return -1;
  // A nonzero first byte is the whole form: one byte, whatever the type.
  if (data[0] != 0) return 1;
  int64_t width = 0;
  switch (type) {
    case dtChar:
    case dtBytes:
    case dtLob: {
      // A variable form is the flag, a 4-byte length, then that many bytes. A length of 3 gives 1
      // + 4 + 3 = 8 bytes.
      if (remaining < 5) return -1;
      int32_t length = 0;
      std::memcpy(&length, data + 1, sizeof length);
      // The width is built in 64 bits, so even the largest 32-bit length cannot overflow when 5 is
      // added.
      if (length < 0) return -1;
      width = 5 + int64_t(length);
      break;
    }
    // Each fixed width counts the flag byte too. An integer takes 1 + 4 = 5 bytes and a big
    // integer takes 1 + 8 = 9.
    case dtBoolean:
      width = 2;
      break;
    case dtSmallInt:
      width = 3;
      break;
    case dtInteger:
    case dtDate:
    case dtTime:
    case dtYearMonthInterval:
      width = 5;
      break;
    case dtBigInt:
    case dtFloat:
    case dtDecimal:
    case dtTimestamp:
    case dtDayTimeInterval:
      width = 9;
      break;
    default:
      return -1;
  }
  // A form that starts inside the range but runs past its end counts as not fitting.
  return width <= remaining ? width : -1;
}

// The result is null when no column has the name. The readers below then skip that value by its
// checked form.
TBRNColumn* findColumn(TBRNColumns& columns, const std::string& name) {
  return static_cast<TBRNColumn*>(columns.FindByName(name, false));
}
// Runs Work and gives what it returns. An engine error with PassCode (the
// operation's own error, already worded) and an abort pass as they are;
// any other failure becomes the operation's unknown error, which Raise
// throws with the failure's text.
template <typename Work, typename Raise>
auto withOperationError(int32_t PassCode, Raise&& Raise_, Work&& Work_) -> decltype(Work_()) {
  // When Work returns normally its value passes straight back, and none of the handlers run.
  try {
    return Work_();
  } catch (const EBRNException& error) {
    // A bare rethrow keeps the original exception object, so its code and message reach the caller
    // unchanged.
    if (error.ErrorCode == PassCode) throw;
    Raise_(error.ErrorMessage);
  } catch (const EBRNAbortException&) {
    throw;
  } catch (const std::exception& error) {
    Raise_(error.what());
  }
  // This is reached only if Raise_ returns instead of throwing. It keeps the function from ending
  // without a value.
  throw std::logic_error("an operation's error was not raised");
}

}  // namespace
// ---------------------------------------------------------------------------
// Construction

TBRNTablePublisher::TBRNTablePublisher(TBRNTableManager& Table) : table_(Table) {}

TBRNTablePublisher::~TBRNTablePublisher() = default;

TBRNCompressionManager& TBRNTablePublisher::compression() {
  // The manager is made on first use and kept for later records. WriteUpdateRecords sets its level
  // each time it compresses.
  if (!compressor_) compressor_ = std::make_unique<TBRNCompressionManager>();
  return *compressor_;
}

TBRNMemoryStream& TBRNTablePublisher::GetUpdateRecord() {
  // The stream holds the record read last. ApplyUpdateRecord, ReadRecordTimestamp and RecordToRow
  // all read it again from position 0.
  if (!loadedRecord_) loadedRecord_ = std::make_unique<TBRNMemoryStream>();
  return *loadedRecord_;
}

// A checked reader of one update record: every read that would run past
// the record's end raises the table's read error.
struct TBRNTablePublisher::TRecordReader {
  // The reader holds only references: reads move the stream's own position, and the stream must
  // outlive the reader.
  TRecordReader(TBRNTableManager& manager, TBRNMemoryStream& stream)
      : Manager(manager), Stream(stream) {}

  int64_t Remaining() const { return Stream.GetRemaining(); }
  void Need(int64_t count) {
    // A negative count fails as well, so a negative length read from a file cannot pass as a short
    // one.
    if (count < 0 || count > Remaining()) Manager.RaiseUpdateFileReadError();
  }
  int32_t Int32() {
    Need(4);
    return Stream.ReadInteger();
  }
  int64_t Int64() {
    Need(8);
    return Stream.ReadInt64();
  }
  std::string String() {
    int32_t length = Int32();
    // The length is checked against the bytes that remain before the string is allocated. A huge
    // length in a damaged file therefore raises the read error instead of allocating memory.
    Need(length);
    std::string text(size_t(length), '\0');
    if (length > 0) Stream.Read(text.data(), length);
    return text;
  }
  // A count of entries of at least entrySize bytes each.
  int32_t Count(int64_t entrySize) {
    int32_t count = Int32();
    // The product is taken in 64 bits. For example, 10 entries of at least 13 bytes each need 130
    // bytes, so with 100 bytes remaining the read error is raised.
    if (count < 0 || int64_t(count) * entrySize > Remaining()) Manager.RaiseUpdateFileReadError();
    return count;
  }
  // The length of the value's stream form of type at the position.
  int64_t ValueForm(int32_t type) {
    // The bytes are inspected without moving the position, so the value can still be loaded from
    // its start.
    int64_t length = valueFormLength(Stream.GetMemory() + Stream.GetPosition(), Remaining(), type);
    if (length < 0) Manager.RaiseUpdateFileReadError();
    return length;
  }
  void Skip(int64_t count) {
    Need(count);
    Stream.Seek(1, count);
  }

  TBRNTableManager& Manager;
  TBRNMemoryStream& Stream;
};

// ---------------------------------------------------------------------------
// PUBLISH and UNPUBLISH of one table

void TBRNTablePublisher::rewriteClosedFiles(const std::function<void()>& Work) {
  // Work changes the structure between InitFileHeaders and the flush. Every file is then marked
  // changed and flushed, so all of them are written again. On failure the files are closed and the
  // members freed before the error is rethrown.
  table_.members_.Make();
  try {
    table_.InitFileHeaders();
    Work();
    table_.MarkFilesChanged();
    table_.FlushFiles(true);
    table_.CloseFiles();
  } catch (...) {
    try {
      table_.CloseFiles();
    } catch (...) {
      // The error of the rewrite is the one reported.
    }
    table_.freeMembers();
    throw;
  }
  table_.freeMembers();
}

void TBRNTablePublisher::PublishTable(int32_t ColumnMode) {
  // Publishing needs the table's files closed, because the members are made here and freed again
  // when the rewrite ends.
  if (!table_.members_.Files().empty())
    throw std::logic_error("PublishTable on an open table manager");
  TBRNBaseTable* table = table_.GetBaseTable();
  // The flag is set before rewriteClosedFiles runs, so it is already in place when Work opens the
  // files.
  table->SetPublished(true);
  rewriteClosedFiles([&] {
    table_.OpenOrCreateFiles();
    table->SetPublishColumnMode(ColumnMode);
    // The checksum is recomputed after the column mode is set, so it covers the new mode.
    table->UpdateStructureChecksum();
  });
}

void TBRNTablePublisher::UnpublishTable() {
  if (!table_.members_.Files().empty())
    throw std::logic_error("UnpublishTable on an open table manager");
  TBRNBaseTable* table = table_.GetBaseTable();
  rewriteClosedFiles([&] {
    table_.OpenFiles();
    // The log leaves the file set: the other files are rewritten with the
    // unpublished structure.
    TBRNPublishedUpdatesManager* log = table_.members_.PublishedUpdates();
    log->Close();
    table_.members_.LeaveOut(log);
    log->MakeOldCopy(true);
    // Published is cleared only after the log has left the file set. The remaining files are then
    // flushed with this structure.
    table->SetPublished(false);
    table->UpdateStructureChecksum();
  });
}

void TBRNTablePublisher::EmptyPublishedUpdates() {
  // Emptying needs a log, and a table without one raises the not-published error.
  if (!table_.members_.PublishedUpdates()) table_.RaiseNotPublished();
  // The transaction lock covers the refresh, the emptying and the flush together. On failure
  // UnlockQuietly is used so that an unlock error cannot replace the original one.
  table_.locking_.Lock(kBRNLockTypeTransaction);
  try {
    table_.RefreshFilesIfShared();
    table_.members_.PublishedUpdates()->Empty();
    table_.FlushFiles(true);
  } catch (...) {
    table_.locking_.UnlockQuietly(kBRNLockTypeTransaction);
    throw;
  }
  table_.locking_.Unlock(kBRNLockTypeTransaction);
}

// ---------------------------------------------------------------------------
// Writing records

void TBRNTablePublisher::writeRecordBlock(TBRNMemoryStream& Record, const TBRNRowValues& Values,
                                          bool KeyOnly, bool ModifiedOnly) {
  // A placeholder count is written first and patched at the end. If three columns are written, the
  // 0 at countAt becomes 3 and the position returns to the block's end.
  const int64_t countAt = Record.GetPosition();
  Record.WriteInteger(0);
  int32_t count = 0;
  auto writeColumn = [&](int32_t position) {
    const TBRNRowValue* value = Values.GetRowValue(position);
    const TBRNColumn& column = value->GetColumn();
    // Each entry is the column name, type code, subtype, then the value's stream form.
    // TRecordReader reads the entries back in this same order.
    Record.WriteString(column.Name);
    Record.WriteInteger(int32_t(column.DataType));
    Record.WriteInteger(int32_t(column.SubType));
    value->SaveToStream(Record);
    ++count;
  };
  // A key block holds the primary-key columns in index order. Unlike the full block, it does not
  // skip internal columns.
  if (KeyOnly) {
    TBRNIndex* index = table_.GetIndexes()->GetItem(primaryKeyIndex_);
    for (int32_t k = 0; k < index->Columns->Count(); ++k) {
      TBRNColumn* column = index->Columns->GetItem(k)->GetColumn();
      writeColumn(column->Index);
    }
  } else {
    for (int32_t i = 0; i < Values.GetCount(); ++i) {
      const TBRNRowValue* value = Values.GetRowValue(i);
      if (value->GetColumn().Internal) continue;
      // With ModifiedOnly set, columns the change left unmodified are left out of the block.
      if (ModifiedOnly && !value->IsModified()) continue;
      writeColumn(i);
    }
  }
  const int64_t end = Record.GetPosition();
  Record.SetPosition(countAt);
  Record.WriteInteger(count);
  Record.SetPosition(end);
}

// A record is built as: the site count and site IDs, operation + 1, a timestamp, a key block for
// update and delete, and a values block for insert and update. The record is then appended to the
// log.
void TBRNTablePublisher::WriteChangeRecord(int32_t Operation, TBRNRowValues& Values, bool Loading) {
  TBRNBaseTable* table = table_.GetBaseTable();
  if (!table_.GetPublishedUpdatesManager()) throw std::logic_error("the table is not published");
  // The key block is built from the primary-key index.
  if (primaryKeyIndex_ < 0 || primaryKeyIndex_ >= table_.GetIndexes()->Count() ||
      table_.GetIndexes()->GetItem(primaryKeyIndex_)->IndexType != kIndexPrimaryKey) {
    primaryKeyIndex_ = -1;
    for (int32_t i = 0; i < table_.GetIndexes()->Count() && primaryKeyIndex_ < 0; ++i) {
      if (table_.GetIndexes()->GetItem(i)->IndexType == kIndexPrimaryKey) primaryKeyIndex_ = i;
    }
  }
  if (!changeRecord_) {
    changeRecord_ = std::make_unique<TBRNMemoryStream>();
    // The block size is set only when the stream is first made.
    changeRecord_->SetBlockSize(table->PublishBlockSize);
  }
  TBRNMemoryStream& record = *changeRecord_;
  record.SetSize(0);
  record.SetPosition(0);
  if (Loading) {
    // While loading, the loaded record's sites come first and this table's PublishID comes last.
    // With two loaded sites the count is 3.
    record.WriteInteger(int32_t(loadedSites_.size()) + 1);
    for (const std::string& site : loadedSites_) record.WriteString(site);
  } else {
    record.WriteInteger(1);
  }
  record.WriteString(table->PublishID);
  record.WriteInteger(Operation + 1);
  // The same timestamp is written into the record and kept as the log's last update.
  const int64_t timestamp = table_.GetEnvironment().NextTimestamp();
  record.WriteInt64(timestamp);
  table_.GetPublishedUpdatesManager()->SetLastUpdateTimestamp(timestamp);
  if (Operation != kPublishInsert) {
    if (primaryKeyIndex_ < 0) {
      throw std::logic_error("a published table without a primary-key index");
    }
    // The row navigator stands on the stored row: the key before the change.
    writeRecordBlock(record, table_.GetRowNavigator()->GetCurrentValues(), true, false);
  }
  if (Operation == kPublishInsert || Operation == kPublishUpdate) {
    // In column mode 0 only modified columns are written. Any other mode writes every column that
    // is not internal.
    writeRecordBlock(record, Values, false, table->PublishColumnMode == 0);
  }
  table_.AppendPublishedUpdate(record, table->PublishCompression);
  // The stream is emptied after the append and reused for the next change.
  record.SetSize(0);
}

bool TBRNTablePublisher::WriteUpdateRecords(const TBRNUpdateWriter& Write, int64_t& Counter,
                                            int64_t Total, int64_t& LastTimestamp,
                                            int32_t Compression) {
  // Each log record is written through Write as a 4-byte length followed by its bytes, compressed
  // when Compression is above zero. The method returns false when the progress callback stops the
  // run.
  if (!table_.GetPublishedUpdatesManager()) table_.RaiseNotPublished();
  const auto raise = [this](const std::string& text) { table_.RaiseSaveUpdatesUnknownError(text); };
  return withOperationError(kSaveUpdatesErrorCode, raise, [&] {
    if (!loadedRecord_) loadedRecord_ = std::make_unique<TBRNMemoryStream>();
    TBRNMemoryStream output;
    TBRNMemoryStream packed;
    // This tells the read whether the log's records were compressed, since WriteChangeRecord
    // appends them with PublishCompression.
    const bool stored = table_.GetBaseTable()->PublishCompression > 0;
    const int64_t blockSize = table_.GetPublishedUpdatesManager()->GetBlockSize();
    int32_t block = 1;
    for (;;) {
      const int32_t first = block;
      loadedRecord_->SetSize(0);
      table_.ReadPublishedUpdate(block, *loadedRecord_, stored);
      // A read that leaves block unchanged found no further record, which ends the log.
      if (block == first) break;
      // An empty record is skipped without adding to Counter or reporting progress.
      if (loadedRecord_->GetSize() == 0) continue;
      // LastTimestamp follows each record written, so after a full run it holds the last record's
      // timestamp.
      LastTimestamp = ReadRecordTimestamp();
      output.SetSize(0);
      output.SetPosition(0);
      if (Compression > 0) {
        compression().SetCompressionLevel(Compression);
        packed.SetSize(0);
        packed.SetPosition(0);
        loadedRecord_->SetPosition(0);
        compression().CompressStream(*loadedRecord_, packed);
        // The length prefix is the compressed size, and that is the length ReadUpdateRecord later
        // reads.
        output.WriteInteger(int32_t(packed.GetSize()));
        output.Write(packed.GetMemory(), int32_t(packed.GetSize()));
      } else {
        output.WriteInteger(int32_t(loadedRecord_->GetSize()));
        output.Write(loadedRecord_->GetMemory(), int32_t(loadedRecord_->GetSize()));
      }
      output.SetPosition(0);
      if (!Write(output)) table_.RaiseUpdateFileWriteError();
      // Progress counts the log blocks the read moved over. With a block size of 512 and block
      // going from 3 to 5, Counter grows by 1024.
      Counter += blockSize * int64_t(block - first);
      // The percentage is capped at 100, and a Total of 0 reports 100. Counter 250 with Total 1000
      // gives 25.
      int32_t percent = Total > 0 ? int32_t(std::min<int64_t>(100, Counter * 100 / Total)) : 100;
      if (!table_.GetEnvironment().UpdateProgress(percent)) return false;
    }
    return true;
  });
}

// ---------------------------------------------------------------------------
// Reading records

int64_t TBRNTablePublisher::ReadUpdateRecord(TBRNMemoryStream& Source, int64_t& Counter,
                                             int32_t Compression, int32_t MaxInflated) {
  const auto raise = [this](const std::string& text) { table_.RaiseLoadUpdatesUnknownError(text); };
  // The record's bytes are copied, or decompressed, into the loaded-record stream, and Source is
  // moved past them. The return value is the bytes consumed: a length of 100 gives 104.
  return withOperationError(kLoadUpdatesErrorCode, raise, [&]() -> int64_t {
    if (!loadedRecord_) loadedRecord_ = std::make_unique<TBRNMemoryStream>();
    TRecordReader reader(table_, Source);
    const int32_t length = reader.Int32();
    // Need also rejects a negative length.
    reader.Need(length);
    TBRNMemoryStream& record = *loadedRecord_;
    record.SetSize(0);
    record.SetPosition(0);
    if (length > 0) {
      if (Compression > 0) {
        if (!inflatedRecord_) inflatedRecord_ = std::make_unique<TBRNMemoryStream>();
        TBRNMemoryStream& packed = *inflatedRecord_;
        packed.SetSize(0);
        packed.SetPosition(0);
        // The compressed bytes are copied into a stream of their own, which is read from position
        // 0.
        packed.Write(Source.GetMemory() + Source.GetPosition(), length);
        packed.SetPosition(0);
        try {
          // MaxInflated caps how large the decompressed record may grow.
          compression().DecompressStream(packed, record, MaxInflated);
        } catch (const EBRNException&) {
          // The output reached the cap: the record is larger than any
          // update buffer; anything else is damage.
          if (record.GetSize() >= MaxInflated) table_.RaiseUpdatesBufferExceeded();
          table_.RaiseUpdateFileReadError();
        }
        packed.SetSize(0);
      } else {
        record.Write(Source.GetMemory() + Source.GetPosition(), length);
      }
      Source.Seek(1, length);
    }
    record.SetPosition(0);
    // A zero-length record consumes just its 4-byte prefix and leaves the loaded record empty.
    Counter += int64_t(length) + 4;
    return int64_t(length) + 4;
  });
}

bool TBRNTablePublisher::readRecordSites(TRecordReader& Reader) {
  // Each site is a string of at least its 4-byte length.
  const int32_t count = Reader.Count(4);
  loadedSites_.clear();
  bool own = false;
  const std::string& publishID = table_.GetBaseTable()->PublishID;
  for (int32_t i = 0; i < count; ++i) {
    loadedSites_.push_back(Reader.String());
    // The result is true when this table's own PublishID is among the record's sites. An empty
    // PublishID never matches. The sites are kept in loadedSites_ for WriteChangeRecord and
    // RecordToRow.
    if (!publishID.empty() && loadedSites_.back() == publishID) own = true;
  }
  return own;
}

int64_t TBRNTablePublisher::ReadRecordTimestamp() {
  TBRNMemoryStream& record = *loadedRecord_;
  const int64_t position = record.GetPosition();
  // The header is read from the record's start, and the caller's position is restored afterwards.
  record.SetPosition(0);
  TRecordReader reader(table_, record);
  const int32_t count = reader.Count(4);
  // Sites are skipped by their length, and Skip rejects a negative length.
  for (int32_t i = 0; i < count; ++i) reader.Skip(reader.Int32());
  const int32_t operation = reader.Int32();
  if (operation < kRecordInsert || operation > kRecordDelete) table_.RaiseUpdateFileReadError();
  const int64_t timestamp = reader.Int64();
  record.SetPosition(position);
  return timestamp;
}

void TBRNTablePublisher::readRecordBlock(TRecordReader& Reader, TBRNRowValues& Target) {
  // The form is measured before the column is looked up, so a value for an unknown or computed
  // column can still be skipped by its size.
  const int32_t count = Reader.Count(kMinBlockEntrySize);
  TBRNColumns& columns = *table_.GetColumns();
  for (int32_t i = 0; i < count; ++i) {
    const std::string name = Reader.String();
    const int32_t type = Reader.Int32();
    Reader.Int32();  // the subtype: the target's own decides
    const int64_t form = Reader.ValueForm(type);
    TBRNColumn* column = findColumn(columns, name);
    if (column == nullptr || column->Computed) {
      Reader.Skip(form);
      continue;
    }
    // A column whose stored type differs from the record's type raises a metadata mismatch instead
    // of loading the value.
    if (int32_t(column->DataType) != type) table_.RaiseUpdateMetadataMismatch(column);
    // The position is set from the checked form after the load, so the reader stays in step even
    // if LoadFromStream reads a different amount.
    const int64_t end = Reader.Stream.GetPosition() + form;
    TBRNRowValue* value = Target.GetRowValue(column->Index);
    value->LoadFromStream(Reader.Stream);
    // The loaded columns are marked modified, and an insert copies only modified columns.
    value->SetModified(true);
    Reader.Stream.SetPosition(end);
  }
}

// ---------------------------------------------------------------------------
// Applying records

void TBRNTablePublisher::CheckPrimaryKey() {
  // The first primary key that is not the internal row-identifier key is chosen. ApplyUpdateRecord
  // calls this only while the cached index is negative.
  primaryKeyIndex_ = -1;
  TBRNIndexes* indexes = table_.GetIndexes();
  for (int32_t i = 0; i < indexes->Count(); ++i) {
    TBRNIndex* index = indexes->GetItem(i);
    if (index->IndexType != kIndexPrimaryKey) continue;
    // The internal key on the row identifier names rows only within this
    // table's files: it cannot find the same row in another database.
    if (index->Internal && TextEqualsIgnoreCase(index->Name, kInternalPrimaryKeyName)) continue;
    primaryKeyIndex_ = i;
    return;
  }
  table_.RaiseNoPrimaryKey();
}

void TBRNTablePublisher::makeWorkRows() {
  // Kept while the same files are open over the same columns: a reopened
  // or altered table gets new ones.
  if (firstWorkRow_ && workRowsFile_ == table_.GetRowsetManager() &&
      firstWorkRow_->GetColumns() == table_.GetColumns() &&
      firstWorkRow_->GetCount() == table_.GetColumns()->Count()) {
    return;
  }
  // The rows are reset first because they point into the buffers that are about to be replaced.
  secondWorkRow_.reset();
  firstWorkRow_.reset();
  workRowsFile_ = table_.GetRowsetManager();
  firstWorkBuffer_ = table_.NewRowBuffer();
  secondWorkBuffer_ = table_.NewRowBuffer();
  firstWorkRow_ = std::make_unique<TBRNRowsetRowValues>(table_.GetColumns(), &table_);
  secondWorkRow_ = std::make_unique<TBRNRowsetRowValues>(table_.GetColumns(), &table_);
  firstWorkRow_->SetRow(firstWorkBuffer_.get());
  secondWorkRow_->SetRow(secondWorkBuffer_.get());
}

bool TBRNTablePublisher::findTargetRow(int32_t& RowNumber, int32_t& RowVersion,
                                       int32_t& UpdateCounter) {
  // The lookup uses the primary key and the key values in the first work row, and its row number
  // comes from that key's navigator. The stored row's version and update counter are read, then
  // the row is released.
  if (!table_.RowAccess().FindRowByKey(*secondWorkRow_, *firstWorkRow_, primaryKeyIndex_, false))
    return false;
  RowNumber = table_.GetIndexNavigator(primaryKeyIndex_)->GetRowNumber();
  if (!table_.RowAccess().ReadRowByNumber(RowNumber, *secondWorkRow_)) return false;
  TBRNRowsetRow* stored = table_.GetRow(RowNumber, false);
  RowVersion = stored->GetVersion();
  UpdateCounter = stored->GetUpdateCounter();
  table_.ReleaseRow(stored);
  return true;
}

std::string TBRNTablePublisher::loadedKeyText() {
  std::string text;
  TBRNIndex* index = table_.GetIndexes()->GetItem(primaryKeyIndex_);
  for (int32_t k = 0; k < index->Columns->Count(); ++k) {
    const TBRNValue* value = firstWorkRow_->GetItem(index->Columns->GetItem(k)->GetColumn()->Index);
    // For example, a key of 5, NULL and a gives "5,,a".
    if (k > 0) text += ",";
    // As keys are named in messages: joined with ",", NULL empty.
    if (!value->GetNull()) text += value->GetAsString();
  }
  return text;
}

bool TBRNTablePublisher::applyRecordStep(TRecordReader& Reader, int32_t Operation, int64_t BlockEnd,
                                         bool IgnoreMissing) {
  TBRNRowValues& first = *firstWorkRow_;
  TBRNRowValues& second = *secondWorkRow_;
  bool abort = false;
  int32_t rowNumber = 0;
  int32_t rowVersion = 0;
  int32_t counter = 0;
  // Each run restarts at the end of the first block. A retry therefore reads the update's values
  // block from the same place again.
  Reader.Stream.SetPosition(BlockEnd);
  switch (Operation) {
    case kRecordInsert: {
      // The before triggers see a second row that is all NULL.
      second.SetAllNull();
      table_.FireBeforeTriggers(&first, &second, kTriggerLoadUpdate, kTriggerOperationInsert,
                                abort);
      if (abort) return false;
      for (int32_t i = 0; i < first.GetCount(); ++i) {
        // Only modified values are copied, so columns absent from the record stay NULL in the
        // inserted row.
        if (first.GetRowValue(i)->IsModified()) second.GetItem(i)->Assign(*first.GetItem(i));
      }
      bool written = table_.InsertRowWithTriggers(second, rowNumber, rowVersion, counter);
      table_.FireAfterTriggers(&first, &second, kTriggerLoadUpdate, kTriggerOperationInsert, abort);
      return written;
    }
    case kRecordUpdate: {
      second.SetAllNull();
      table_.FireBeforeTriggers(&first, &second, kTriggerLoadUpdate, kTriggerOperationUpdate,
                                abort);
      if (abort) return false;
      if (!findTargetRow(rowNumber, rowVersion, counter)) {
        if (!IgnoreMissing) table_.RaiseUpdateRowNotFound(loadedKeyText());
        return false;
      }
      // The values block is read over the stored row, so columns absent from the record keep their
      // stored values.
      readRecordBlock(Reader, second);
      bool written = table_.UpdateRowWithTriggers(&table_, second, rowNumber, rowVersion, counter);
      table_.FireAfterTriggers(&first, &second, kTriggerLoadUpdate, kTriggerOperationUpdate, abort);
      return written;
    }
    default: {
      second.SetAllNull();
      table_.FireBeforeTriggers(&first, &second, kTriggerLoadUpdate, kTriggerOperationDelete,
                                abort);
      if (abort) return false;
      // A missing row for a delete is skipped without error, whatever IgnoreMissing says.
      if (!findTargetRow(rowNumber, rowVersion, counter)) return false;
      bool written = table_.DeleteRowWithTriggers(&table_, second, rowNumber, rowVersion, counter);
      table_.FireAfterTriggers(&first, &second, kTriggerLoadUpdate, kTriggerOperationDelete, abort);
      return written;
    }
  }
}

bool TBRNTablePublisher::ApplyUpdateRecord(bool IgnoreMissing) {
  // The result is false when the record names this table's own site, when a trigger aborts, or
  // when the row is missing and IgnoreMissing is set.
  if (primaryKeyIndex_ < 0) CheckPrimaryKey();
  if (!loadedRecord_) loadedRecord_ = std::make_unique<TBRNMemoryStream>();
  makeWorkRows();
  TBRNBaseTable* table = table_.GetBaseTable();
  // The loading marker: triggers see LOADINGUPDATES, and a record logged
  // meanwhile carries the loaded record's sites.
  struct TLoadingMarker {
    TBRNBaseTable* Table;
    int64_t Saved;
    // The destructor restores the saved position on every exit, including returns and throws.
    ~TLoadingMarker() { Table->PendingUpdatePosition = Saved; }
  } marker{table, table->PendingUpdatePosition};
  // The marker is set only if it is not already set, so a position already in place is kept.
  if (table->PendingUpdatePosition == 0) table->PendingUpdatePosition = 1;

  TBRNMemoryStream& record = *loadedRecord_;
  record.SetPosition(0);
  TRecordReader reader(table_, record);
  // A record that names this table among its sites is not applied again.
  if (readRecordSites(reader)) return false;
  TBRNRowValues& first = *firstWorkRow_;
  first.SetAllNull();
  const int32_t operation = reader.Int32();
  if (operation < kRecordInsert || operation > kRecordDelete) table_.RaiseUpdateFileReadError();
  // The timestamp is read only to move past it.
  reader.Int64();
  // The first block holds the values for an insert and the key for an update or delete.
  readRecordBlock(reader, first);
  const int64_t blockEnd = record.GetPosition();
  // An ERROR LOAD trigger that asks for a retry runs the step again; the
  // retries are bounded as trigger nesting is, so a trigger that always
  // retries cannot hold the load for ever.
  for (int32_t attempt = 0;; ++attempt) {
    try {
      return applyRecordStep(reader, operation, blockEnd, IgnoreMissing);
    } catch (const EBRNException& error) {
      // Attempts run from 0 up to the nesting limit. With a limit of 16 the step runs at most 17
      // times before the error passes on.
      if (attempt >= GetMaxRoutineNesting()) throw;
      bool retry = false;
      bool abort = false;
      const int32_t triggerOperation = operation - 1;
      // If no error trigger handles the error it is rethrown. Without a request to retry, the
      // record is given up and false is returned.
      if (!table_.FireErrorTriggers(error, firstWorkRow_.get(), secondWorkRow_.get(),
                                    kTriggerLoadUpdate, triggerOperation, retry, abort)) {
        throw;
      }
      if (!retry) return false;
    }
  }
}

bool TBRNTablePublisher::ApplyUpdateRecordSafe(bool IgnoreMissing) {
  const auto raise = [this](const std::string& text) { table_.RaiseLoadUpdatesUnknownError(text); };
  return withOperationError(kLoadUpdatesErrorCode, raise,
                            [&] { return ApplyUpdateRecord(IgnoreMissing); });
}

void TBRNTablePublisher::ApplyUpdateRecords(TBRNMemoryStream& Stream, bool IgnoreMissing,
                                            int64_t ByteCount) {
  int64_t consumed = 0;
  // Each length is read ahead without moving the stream, so it can be checked against the counted
  // bytes before the record is read. With ByteCount 110 and a first length of 100, 104 bytes are
  // consumed and the next length may be at most 2.
  while (consumed < ByteCount) {
    // A record must lie wholly inside the bytes counted for the records.
    if (ByteCount - consumed < 4) table_.RaiseUpdateFileReadError();
    int32_t length = 0;
    {
      TRecordReader reader(table_, Stream);
      const int64_t at = Stream.GetPosition();
      length = reader.Int32();
      Stream.SetPosition(at);
    }
    if (length < 0 || int64_t(length) > ByteCount - consumed - 4) table_.RaiseUpdateFileReadError();
    int64_t counter = 0;
    // A Compression of 0 takes every record as uncompressed bytes.
    consumed += ReadUpdateRecord(Stream, counter, 0);
    // An empty record is consumed but not applied.
    if (length > 0) ApplyUpdateRecordSafe(IgnoreMissing);
  }
}

// ---------------------------------------------------------------------------
// Records as rows

void TBRNTablePublisher::FormatColumnValues(TBRNMemoryStream& Record, std::string& Text) {
  // The values are loaded into the first work row. Each known, non-computed column adds a line of
  // the form Name: value, with NULL written out.
  makeWorkRows();
  TBRNRowValues& row = *firstWorkRow_;
  row.SetAllNull();
  TRecordReader reader(table_, Record);
  const int32_t count = reader.Count(kMinBlockEntrySize);
  TBRNColumns& columns = *table_.GetColumns();
  for (int32_t i = 0; i < count; ++i) {
    const std::string name = reader.String();
    const int32_t type = reader.Int32();
    reader.Int32();
    const int64_t form = reader.ValueForm(type);
    TBRNColumn* column = findColumn(columns, name);
    if (column == nullptr || column->Computed) {
      reader.Skip(form);
      continue;
    }
    if (int32_t(column->DataType) != type) table_.RaiseUpdateMetadataMismatch(column);
    const int64_t end = Record.GetPosition() + form;
    TBRNRowValue* value = row.GetRowValue(column->Index);
    value->LoadFromStream(Record);
    Record.SetPosition(end);
    Text += column->Name + ": " + (value->GetNull() ? std::string("NULL") : value->GetAsString()) +
            "\r\n";
  }
}

// The loaded record becomes one row of UpdatesTable. Columns 1 to 6 take the table name, the
// operation name, the timestamp, the sites, the key text and the values text, and column 0 stays
// NULL.
void TBRNTablePublisher::RecordToRow(TBRNVirtualTableManager& UpdatesTable) {
  TBRNMemoryStream& record = *loadedRecord_;
  record.SetPosition(0);
  TRecordReader reader(table_, record);
  // The own-site result is ignored here, so every record is shown.
  readRecordSites(reader);
  const int32_t operation = reader.Int32();
  if (operation < kRecordInsert || operation > kRecordDelete) table_.RaiseUpdateFileReadError();
  const int64_t timestamp = reader.Int64();
  std::string manifest;
  for (size_t i = 0; i < loadedSites_.size(); ++i) {
    if (i > 0) manifest += "\r\n";
    manifest += loadedSites_[i];
  }
  std::string keyData;
  std::string rowData;
  // For update and delete the key block comes first, so the two calls read the key and then the
  // values in stream order.
  if (operation != kRecordInsert) FormatColumnValues(record, keyData);
  if (operation != kRecordDelete) FormatColumnValues(record, rowData);

  auto buffer = UpdatesTable.NewRowBuffer();
  TBRNRowsetRowValues row(UpdatesTable.GetColumns(), dynamic_cast<TBRNRowsetHost*>(&UpdatesTable));
  row.SetRow(buffer.get());
  row.SetAllNull();
  static const char* const kTypeNames[] = {"Insert", "Update", "Delete"};
  row.GetItem(1)->SetAsString(table_.FileContext().GetTableName());
  // The operation was checked to be 1 to 3, so operation - 1 always indexes the names.
  row.GetItem(2)->SetAsString(kTypeNames[operation - 1]);
  TBRNValue* stamp = row.GetItem(3);
  // The timestamp is stored according to the column's type: as a timestamp, or otherwise as a big
  // integer.
  if (stamp->GetDataType() == dtTimestamp) {
    stamp->SetAsTimestamp(timestamp);
  } else {
    stamp->SetAsBigInt(timestamp);
  }
  row.GetItem(4)->SetAsString(manifest);
  if (operation != kRecordInsert) row.GetItem(5)->SetAsString(keyData);
  if (operation != kRecordDelete) row.GetItem(6)->SetAsString(rowData);
  int32_t rowNumber = 0;
  int32_t rowVersion = 0;
  int32_t counter = 0;
  UpdatesTable.InsertRowWithTriggers(row, rowNumber, rowVersion, counter);
}

}  // namespace brn
