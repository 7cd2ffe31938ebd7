/*
 * Moves a cursor's table between the cursor and import or export text. On import the transfer
 * options become a reader layout and compiled value formats; the delimited or tagged reader then
 * drives TCursorImport, which converts each value by its column's type and inserts rows inside a
 * TTableTransaction. If the import fails, the transaction is rolled back and any rows the rollback
 * cannot undo are deleted again. On export the rows are read under a read lock, formatted into
 * TExportWriter's buffer, and written in pieces, widened to two-byte units for the Unicode
 * encoding. TBRNLocalDataExecution at the end routes table imports and exports of local cursors to
 * these functions.
 */
#include "execution/import_export/table_transfer.h"

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "execution/cursors/cursor_read_scope.h"
#include "execution/cursors/local_cursor.h"
#include "execution/handles/local_statement_manager.h"
#include "execution/import_export/import_readers.h"
#include "execution/import_export/import_text.h"
#include "foundation/files/file_manager.h"
#include "foundation/text/collation.h"
#include "foundation/text/exception.h"
#include "foundation/text/number_text.h"
#include "foundation/text/string_helpers.h"
#include "foundation/types/data_types.h"
#include "foundation/types/date_format.h"
#include "metadata/catalog/columns.h"
#include "metadata/catalog/tables.h"
#include "sessions/databases/local_database_manager.h"
#include "sessions/local/local_session_manager.h"
#include "sessions/progress_scope.h"
#include "storage/cursors/cursor_columns.h"
#include "storage/rows/row_file_navigator.h"
#include "storage/tables/table_environment.h"
#include "storage/tables/table_manager.h"

namespace brn {

namespace {

// The row status of a deleted row.
constexpr uint8_t kDeletedRowStatus = 1;
// Whether the session's next progress check calls out to its sink (the
// checks are throttled by time); false without a session.
bool ProgressCallDue(TBRNLocalSessionManager* session) {
  // Without a session or without a progress sink, no call is due.
  if (session == nullptr || session->Progress == nullptr) return false;
  TBRNProgress& progress = *session->Progress;
  // A call is due only when the progress is at Level 1 and the ticks elapsed since LastTicks have
  // reached TimeInterval.
  return progress.Level == 1 &&
         progress.GetElapsedTicks(progress.LastTicks, progress.GetTicks()) >= progress.TimeInterval;
}

// The text an export collects before it writes.
constexpr size_t kExportBufferChars = 65535;

// How a transferred column's values are read and written.
struct TColumnInfo {
  // This is the table column's Index, and StoreValue and the export use it to pick the value in a
  // row's Values.
  int32_t ValueIndex = 0;  // in the row's values
  TBRNDataTypeCode Type = dtNull;
  TBRNDataSubType SubType = stDefault;
  int32_t Length = 0;
};

TColumnInfo columnInfo(TBRNCursor& cursor, int32_t cursorColumn) {
  // The cursor column is resolved to its table column, and a cursor column without one throws
  // logic_error.
  TBRNColumn* column = cursor.GetCursorColumns().GetColumn(cursorColumn)->GetTableColumn();
  if (column == nullptr) throw std::logic_error("A cursor column has no table column");
  return {column->Index, column->DataType, column->SubType, column->Length};
}

// The cursor columns of the transfer: those named, in the order given (an
// unknown name raises the column list's not-found error), else every
// column not marked internal.
std::vector<int32_t> selectTransferColumns(TBRNCursor& cursor,
                                           const std::vector<std::string>& names) {
  TBRNCursorColumns& list = cursor.GetCursorColumns();
  std::vector<int32_t> columns;
  if (!names.empty()) {
    // Names keep the caller's order, and a name given twice yields its column twice.
    for (const std::string& name : names) columns.push_back(list.FindByName(name, true)->Index);
    return columns;
  }
  // With no names given, the columns follow cursor order, so the layout matches what FindColumn
  // and the export use.
  for (int32_t i = 0; i < list.Count(); ++i)
    if (!list.GetColumn(i)->Internal) columns.push_back(i);
  return columns;
}

// The formats of the options, compiled once (a bad format raises 1400).
struct TValueFormats {
  // Both formats are parsed before any row is read or written, so a bad format fails before the
  // table is touched.
  explicit TValueFormats(const TBRNTransferFormat& format) : Options(format) {
    ParseDateFormat(format.DateFormat, Date);
    ParseTimeFormat(format.TimeFormat, format.AMText, format.PMText, Time);
  }
  // This is a reference to the caller's options, which must outlive this object.
  const TBRNTransferFormat& Options;
  TBRNDateFormat Date;
  TBRNTimeFormat Time;
};

std::string streamFileName(TBRNStream& stream) {
  auto* file = dynamic_cast<TBRNFileStream*>(&stream);
  // Only file streams have a name; other streams give an empty name in error messages.
  return file != nullptr ? file->GetFileName() : std::string();
}

TBRNLocalCursor& localCursor(TBRNCursor& cursor) {
  auto* local = dynamic_cast<TBRNLocalCursor*>(&cursor);
  // The cast fails for any other cursor kind, which is refused with invalid_argument.
  if (local == nullptr) throw std::invalid_argument("Tables are transferred through local cursors");
  return *local;
}

// The cursor's table transaction, rolled back when the scope ends without
// a commit (a failing rollback is dropped: the failure that ended the
// import is the one reported).
class TTableTransaction {
 public:
  explicit TTableTransaction(TBRNLocalCursor& cursor) : cursor_(cursor) {
    cursor_.StartTableTransaction();
    // active_ is set only once the start has returned, because a throwing start means no
    // destructor runs.
    active_ = true;
  }
  // After Commit or an earlier RollbackQuietly, active_ is false and the destructor does nothing.
  ~TTableTransaction() { RollbackQuietly(); }
  TTableTransaction(const TTableTransaction&) = delete;
  TTableTransaction& operator=(const TTableTransaction&) = delete;

  void Flush() { cursor_.FlushTableTransaction(); }
  void Commit() {
    cursor_.CommitTableTransaction();
    // active_ is cleared only after the commit succeeds, so a failing commit leaves the
    // transaction to be rolled back.
    active_ = false;
  }
  void RollbackQuietly() {
    if (!active_) return;
    // active_ is cleared before the rollback runs, so a second call never rolls back again, even
    // when the first rollback threw.
    active_ = false;
    try {
      cursor_.RollbackTableTransaction();
    } catch (...) {  // called while the transfer's error unwinds
    }
  }

 private:
  TBRNLocalCursor& cursor_;
  bool active_ = false;
};

// Deletes rows of the cursor's table without firing triggers, in a table
// transaction of its own (inside a database transaction, in that one).
void removeRows(TBRNLocalCursor& cursor, const std::vector<int32_t>& rows) {
  // The cast to a reference throws std::bad_cast when the manager is not a TBRNTableManager.
  auto& manager = dynamic_cast<TBRNTableManager&>(cursor.GetTableManager());
  manager.StartTransaction();
  try {
    auto buffer = manager.NewRowBuffer();
    TBRNRowsetRowValues values(manager.GetColumns(), &manager);
    values.SetRow(buffer.get());
    for (int32_t row : rows) {
      // A row that can no longer be read by its number is skipped.
      if (!manager.RowAccess().ReadRowByNumber(row, values)) continue;
      int32_t counter = 0;
      // The counter is required by DeleteRow, but this function never reads it.
      manager.DeleteRow(values, row, counter);
    }
    manager.CommitTransaction();
  } catch (...) {
    try {
      manager.RollbackTransaction();
    } catch (...) {  // the deletion's error is the one reported
    }
    throw;
  }
  // The cursor is told of the change only after the deletion commits, because the failure path
  // rethrows before reaching this line.
  cursor.CheckTableChanged(true);
}

// The rows of an import file going into the cursor's table.
class TCursorImport : public TBRNImportTarget {
 public:
  TCursorImport(TBRNLocalCursor& cursor, const std::string& fileName, const TValueFormats& formats,
                bool tagged, TTableTransaction& transaction, TBRNImportText& text)
      : cursor_(cursor),
        fileName_(fileName),
        formats_(formats),
        tagged_(tagged),
        transaction_(transaction),
        text_(text),
        row_(cursor.CreateRow()) {
    const int32_t count = cursor.GetCursorColumns().Count();
    // columns_ is indexed by cursor column number, which is the numbering in the layout's Columns
    // and in FindColumn's answers.
    for (int32_t i = 0; i < count; ++i) columns_.push_back(columnInfo(cursor, i));
  }

  int32_t FindColumn(std::string_view name) override {
    // Passing false makes an unknown name give null instead of raising, so an unknown header name
    // maps to -1 and its field is skipped.
    TBRNConfigObject* column = cursor_.GetCursorColumns().FindByName(std::string(name), false);
    return column != nullptr ? column->Index : -1;
  }

  int64_t ValueLimit(int32_t column) override {
    // Example: a CHAR(10) column allows 50 characters in tagged text and 10 in delimited text. A
    // numeric column of Length 8 allows max(1024, 16) = 1024, and one of Length 600 allows 1200.
    const TColumnInfo& info = columns_[size_t(column)];
    if (info.Type == dtLob) return kMaxImportLobLength;
    // An entity of the tagged text is at most five characters.
    if (info.Type == dtChar) return tagged_ ? int64_t(info.Length) * 5 : info.Length;
    return std::max<int64_t>(kMaxImportShortText, int64_t(info.Length) * 2);
  }

  // Resetting the row keeps values from the previous row from carrying over into columns this row
  // leaves empty.
  void BeginRow() override { cursor_.InitializeRow(*row_); }

  void StoreValue(int32_t column, std::string_view text, int64_t line, int64_t position) override {
    // Skipped columns and empty values keep the initial value BeginRow gave them.
    if (column < 0 || text.empty()) return;
    const TColumnInfo& info = columns_[size_t(column)];
    TBRNValue& value = *row_->Values.GetItem(info.ValueIndex);
    const TBRNTransferFormat& options = formats_.Options;
    switch (info.Type) {
      case dtBoolean: {
        bool b = false;
        // Fail never returns, so each SetAs call that follows a parse runs only when the parse
        // succeeded.
        if (!ParseBooleanByWords(text, options.TrueText, options.FalseText, b))
          Fail("Improperly-formatted boolean value", line, position);
        value.SetAsBoolean(b);
        return;
      }
      case dtFloat: {
        double x = 0;
        if (!ParseFloatWithSeparator(text, options.DecimalChar, x))
          Fail("Improperly-formatted float value", line, position);
        value.SetAsFloat(x);
        return;
      }
      case dtDecimal: {
        int64_t d = 0;
        if (!ParseDecimalWithSeparator(text, options.DecimalChar, d))
          Fail("Improperly-formatted decimal value", line, position);
        // Storing through storeChecked reports an EBRNException from SetAsDecimal at this value's
        // line and position.
        storeChecked(line, position, [&] { value.SetAsDecimal(d); });
        return;
      }
      case dtDate: {
        int32_t day = 0;
        if (!ParseDateByFormat(text, formats_.Date, day))
          Fail("Improperly-formatted date value", line, position);
        value.SetAsDate(day);
        return;
      }
      case dtTime: {
        int32_t time = 0;
        if (!ParseTimeByFormat(text, formats_.Time, time))
          Fail("Improperly-formatted time value", line, position);
        value.SetAsTime(time);
        return;
      }
      case dtTimestamp: {
        int64_t ts = 0;
        if (!ParseTimestampByFormat(text, formats_.Date, formats_.Time, ts))
          Fail("Improperly-formatted date/time value", line, position);
        value.SetAsTimestamp(ts);
        return;
      }
      default:
        // Any other type is stored as text. Tagged text has its entities decoded here, which is
        // why ValueLimit allows five times the column length for it.
        if (tagged_) {
          const std::string plain = UnescapeXML(text);
          storeChecked(line, position, [&] { value.SetAsString(plain); });
        } else {
          storeChecked(line, position, [&] { value.SetAsString(text); });
        }
        return;
    }
  }

  bool PostRow(int64_t line) override {
    const int32_t maxRows = formats_.Options.MaxRows;
    // A negative MaxRows means no limit, and 0 refuses the first row. Example: with MaxRows 2, the
    // second post inserts row 2 and answers 2 < 2, which is false, so the reader stops.
    if (maxRows >= 0 && inserted_ >= maxRows) return false;
    try {
      cursor_.InsertRow(*row_);
    } catch (const EBRNException& error) {
      // An insert failure is reported for the whole row, at position 0.
      Fail(error.ErrorMessage, line, 0);
    }
    ++inserted_;
    // The row number is recorded only after a successful insert, so the clean-up after a failure
    // deletes only rows that exist.
    written_.push_back(row_->RowNumber);
    // Read each time: the cache follows the table's settings.
    const int32_t capacity = cursor_.GetTableManager().GetRowCacheCapacity();
    // Example: with a capacity of 100, flushes happen after rows 100, 200 and so on. flushed_ then
    // becomes 100, then 200, counting the rows a rollback can no longer take back.
    if (capacity > 0 && inserted_ % capacity == 0) {
      transaction_.Flush();
      flushed_ = written_.size();
    }
    return maxRows < 0 || inserted_ < maxRows;
  }

  bool Progress() override {
    const int64_t total = text_.BytesTotal();
    // Example: 250 of 1000 bytes read gives 25, and an empty total counts as 100.
    const int32_t percent = total > 0 ? int32_t(text_.BytesRead() * 100 / total) : 100;
    return cursor_.GetTableManager().GetEnvironment().UpdateProgress(percent);
  }

  [[noreturn]] void Fail(const std::string& reason, int64_t line, int64_t position) override {
    // The position is passed in RaiseImportError's column slot, ahead of the line.
    RaiseImportError(cursor_, fileName_, reason, position, line);
  }

  // The row numbers written, in order; the first Flushed() of them reached
  // the files with a flush of the transaction.
  const std::vector<int32_t>& Written() const { return written_; }
  size_t Flushed() const { return flushed_; }

 private:
  // A conversion that fails reports its message at the value.
  template <typename Store>
  void storeChecked(int64_t line, int64_t position, Store&& store) {
    // Only EBRNException is turned into an import error at the value; other exceptions pass
    // through unchanged.
    try {
      store();
    } catch (const EBRNException& error) {
      Fail(error.ErrorMessage, line, position);
    }
  }

  TBRNLocalCursor& cursor_;
  // The file name is held by reference, so the caller's string must outlive the import.
  const std::string& fileName_;
  const TValueFormats& formats_;
  bool tagged_;
  TTableTransaction& transaction_;
  TBRNImportText& text_;
  std::unique_ptr<TBRNCursorRow> row_;
  std::vector<TColumnInfo> columns_;
  int32_t inserted_ = 0;
  std::vector<int32_t> written_;
  size_t flushed_ = 0;
};

// The text of an export, written in pieces of about 64 KiB.
class TExportWriter {
 public:
  TExportWriter(TBRNLocalCursor& cursor, TBRNStream& stream, const std::string& fileName,
                bool unicode)
      : cursor_(cursor), stream_(stream), fileName_(fileName), unicode_(unicode) {
    // The extra room is there because a whole row is appended before FlushIfFull checks, so the
    // text passes kExportBufferChars by up to one row.
    Text.reserve(kExportBufferChars + 4096);
    // The mark's two bytes are written at construction, ahead of any header or row, even when no
    // rows follow.
    if (unicode_) {
      static constexpr unsigned char kMark[2] = {0xFF, 0xFE};
      write(kMark, 2);
    }
  }

  // Writes the text when it holds more than the buffer's share.
  void FlushIfFull() {
    if (Text.size() > kExportBufferChars) Flush();
  }
  void Flush() {
    if (Text.empty()) return;
    if (!unicode_) {
      write(Text.data(), Text.size());
    } else {
      // Each character becomes two bytes, low byte first. Example: a unit of 0x00E9 is written as
      // E9 then 00.
      wide_.resize(Text.size() * 2);
      for (size_t i = 0; i < Text.size(); ++i) {
        const char16_t unit = AnsiToUnicode(static_cast<unsigned char>(Text[i]));
        wide_[2 * i] = static_cast<unsigned char>(unit & 0xFF);
        wide_[2 * i + 1] = static_cast<unsigned char>(unit >> 8);
      }
      write(wide_.data(), wide_.size());
    }
    // The text is cleared only after it is written, because a failing write raises first.
    Text.clear();
  }

  std::string Text;

 private:
  void write(const void* data, size_t count) {
    // The count is passed as int32_t, and a write that returns fewer bytes raises the export
    // error.
    if (stream_.Write(data, int32_t(count)) != int32_t(count))
      RaiseExportError(cursor_, fileName_, "Error writing to the file");
  }

  TBRNLocalCursor& cursor_;
  TBRNStream& stream_;
  const std::string& fileName_;
  bool unicode_;
  std::vector<unsigned char> wide_;
};

// The character text of a value: quoted with inner quote characters
// doubled.
void appendQuoted(std::string& out, std::string_view text, char quote) {
  // Example: the text ab"c with the quote character " is written as "ab""c".
  out += quote;
  for (char c : text) {
    out += c;
    if (c == quote) out += quote;
  }
  out += quote;
}

void appendExportValue(std::string& out, TBRNValue& value, const TColumnInfo& info,
                       const TValueFormats& formats, bool tagged) {
  // A null value writes nothing, which leaves an empty field or an empty element.
  if (value.GetNull()) return;
  const TBRNTransferFormat& options = formats.Options;
  switch (info.Type) {
    case dtBoolean:
      // The true and false words are written as they are, without quoting or escaping.
      out += value.GetAsBoolean() ? options.TrueText : options.FalseText;
      return;
    case dtFloat:
      out += FormatFloatWithSeparator(options.DecimalChar, value.GetAsFloat());
      return;
    case dtDecimal:
      out += FormatDecimalWithSeparator(options.DecimalChar, value.GetAsDecimal());
      return;
    case dtDate:
      out += FormatDateByFormat(value.GetAsDate(), formats.Date);
      return;
    case dtTime:
      out += FormatTimeByFormat(value.GetAsTime(), formats.Time);
      return;
    case dtTimestamp:
      out += FormatTimestampByFormat(formats.Date, formats.Time, value.GetAsTimestamp());
      return;
    default:
      break;
  }
  // Other types are written in their string form. Tagged output is escaped first and then still
  // quoted when a quote character is set and the type is a text type.
  std::string text = value.GetAsString();
  if (tagged) text = EscapeXML(text);
  if (options.QuoteChar != 0 && IsTextDataType(info.Type, info.SubType))
    appendQuoted(out, text, options.QuoteChar);
  else
    out += text;
}

void appendTag(std::string& out, std::string_view name, bool end) {
  // Example: the name row gives <row>, or </row> when end is true.
  out += '<';
  if (end) out += '/';
  out += name;
  out += '>';
}

}  // namespace

int32_t TransferEncodingOf(const std::string& encoding) {
  // The comparison ignores case, and both an empty text and AUTO select automatic detection.
  if (encoding.empty() || TextEqualsIgnoreCase(encoding, "AUTO")) return kTransferEncodingAuto;
  if (TextEqualsIgnoreCase(encoding, "ANSI")) return kTransferEncodingAnsi;
  if (TextEqualsIgnoreCase(encoding, "UNICODE")) return kTransferEncodingUnicode;
  throw std::invalid_argument("Unknown transfer encoding " + encoding);
}

int32_t TransferFormatOf(const std::string& format) {
  if (format.empty() || TextEqualsIgnoreCase(format, "DELIMITED")) return kTransferFormatDelimited;
  // XML selects the tagged format; any other name throws invalid_argument.
  if (TextEqualsIgnoreCase(format, "XML")) return kTransferFormatTagged;
  throw std::invalid_argument("Unknown transfer format " + format);
}

void RaiseImportError(TBRNLocalCursor& cursor, const std::string& fileName,
                      const std::string& reason, int64_t column, int64_t line) {
  TBRNVirtualTable* table = cursor.GetTableManager().GetTable();
  // The position arrives in column, and the message lists the line before the column.
  throw EBRNException(
      kImportErrorCode,
      FormatText("Error importing the file %s into the %s %s at line %s and column %s (%s)",
                 {fileName, table->GetObjectTypeName(), table->GetName(), BigIntToString(line),
                  BigIntToString(column), reason}));
}

void RaiseExportError(TBRNLocalCursor& cursor, const std::string& fileName,
                      const std::string& reason) {
  TBRNVirtualTable* table = cursor.GetTableManager().GetTable();
  throw EBRNException(kExportErrorCode,
                      FormatText("Error exporting the %s %s to the file %s (%s)",
                                 {table->GetObjectTypeName(), table->GetName(), fileName, reason}));
}

bool ImportCursorTable(TBRNLocalCursor& cursor, TBRNStream& stream, const std::string& fileName,
                       const TBRNTransferFormat& format) {
  // An empty stream, or one already at its end, imports nothing and answers true before any option
  // is checked, so a bad encoding or format is not reported in that case.
  if (stream.GetSize() <= stream.GetPosition()) return true;
  const int32_t encoding = TransferEncodingOf(format.Encoding);
  const bool tagged = TransferFormatOf(format.Format) == kTransferFormatTagged;
  TBRNImportLayout layout;
  layout.Delimiter = format.DelimiterChar;
  layout.QuoteChar = format.QuoteChar;
  layout.Headers = format.UseHeaders;
  // These are cursor column numbers, the same numbering that TCursorImport's columns_ uses.
  layout.Columns = selectTransferColumns(cursor, format.ColumnNames);
  const TValueFormats formats(format);
  TBRNProgressScope<TBRNTableEnvironment> progress(cursor.GetTableManager().GetEnvironment());
  // The transaction is declared before the text and the target, so it is destroyed after them, and
  // its destructor rolls back whenever Commit was never reached.
  TTableTransaction transaction(cursor);
  // Inside a database transaction the table's own one is that transaction,
  // which a rollback here does not end.
  auto& table = dynamic_cast<TBRNTableManager&>(cursor.GetTableManager());
  // This value decides below whether a rollback can take back unflushed rows.
  const bool ownTransaction = table.GetBaseTable()->IsTransactionOwner();
  TBRNImportText text(stream, encoding);
  TCursorImport target(cursor, fileName, formats, tagged, transaction, text);
  try {
    const bool finished =
        tagged ? ReadTaggedText(text, target, layout) : ReadDelimitedText(text, target, layout);
    // The commit also runs when PostRow or Progress stopped the reader early, so the rows inserted
    // up to then are kept.
    transaction.Commit();
    return finished;
  } catch (...) {
    // All or nothing: what the rollback cannot take back (rows flushed
    // before the failure, or every row inside a database transaction) is
    // deleted again. A failure of that clean-up is dropped for the
    // import's own.
    transaction.RollbackQuietly();
    const std::vector<int32_t>& written = target.Written();
    // Example: in the table's own transaction with a capacity of 100, a failure after row 250
    // deletes the 200 flushed rows, and the rollback has already dropped the other 50. Inside a
    // database transaction all 250 are deleted.
    const size_t left = ownTransaction ? target.Flushed() : written.size();
    if (left > 0) {
      try {
        removeRows(cursor, std::vector<int32_t>(written.begin(), written.begin() + left));
      } catch (...) {  // see above: the import's error is the one reported
      }
    }
    // The import's original exception is rethrown after the clean-up.
    throw;
  }
}

bool ExportCursorTable(TBRNLocalCursor& cursor, TBRNStream& stream, const std::string& fileName,
                       const TBRNTransferFormat& format) {
  // Only UNICODE widens the output; both AUTO and ANSI write single bytes.
  const bool unicode = TransferEncodingOf(format.Encoding) == kTransferEncodingUnicode;
  const bool tagged = TransferFormatOf(format.Format) == kTransferFormatTagged;
  const std::vector<int32_t> selected = selectTransferColumns(cursor, format.ColumnNames);
  std::vector<TColumnInfo> columns;
  for (int32_t column : selected) columns.push_back(columnInfo(cursor, column));
  const TValueFormats formats(format);
  const char quote = format.QuoteChar;
  TBRNVirtualTableManager& manager = cursor.GetTableManager();
  TBRNProgressScope<TBRNTableEnvironment> progress(manager.GetEnvironment());
  TExportWriter writer(cursor, stream, fileName, unicode);
  std::string& out = writer.Text;

  TBRNCursorColumns& cursorColumns = cursor.GetCursorColumns();
  // Header names are quoted whenever a quote character is set, in both formats.
  if (format.UseHeaders) {
    if (tagged) {
      appendTag(out, "columns", false);
      out += "\r\n";
    }
    for (size_t i = 0; i < selected.size(); ++i) {
      const std::string& name = cursorColumns.GetColumn(selected[i])->Name;
      if (tagged) appendTag(out, "column", false);
      // A delimiter goes before every field except the first.
      if (!tagged && i > 0) out += format.DelimiterChar;
      if (quote != 0)
        appendQuoted(out, name, quote);
      else
        out += name;
      if (tagged) {
        appendTag(out, "column", true);
        out += "\r\n";
      }
    }
    if (tagged) appendTag(out, "columns", true);
    out += "\r\n";
  }

  bool proceed = true;
  // A MaxRows of 0 writes only the header, and a negative MaxRows writes every row.
  if (format.MaxRows != 0) {
    // The table's Read lock is held across batches of rows, and given back
    // before the text goes to the stream or the progress sink runs.
    TBRNCursorReadBatch readLock;
    readLock.Add(cursor);
    auto* database = dynamic_cast<TBRNLocalDatabaseManager*>(&manager.GetEnvironment());
    TBRNLocalSessionManager* session = database != nullptr ? database->Session : nullptr;
    // The total is the basis of the percentage: the row limit when one is set, else the cursor's
    // row count.
    const int64_t total = format.MaxRows > 0 ? format.MaxRows : cursor.GetRowCount();
    std::unique_ptr<TBRNCursorRow> row = cursor.CreateRow();
    int64_t written = 0;
    cursor.FirstRow();
    while (proceed && !cursor.GetEof()) {
      cursor.GetCurrentRow(*row, false);
      // Deleted rows are skipped and do not count toward the limit, but progress is still reported
      // for them.
      if (row->RowStatus != kDeletedRowStatus) {
        if (tagged) {
          appendTag(out, "row", false);
          out += "\r\n";
        }
        for (size_t i = 0; i < columns.size(); ++i) {
          const std::string& name = cursorColumns.GetColumn(selected[i])->Name;
          if (tagged)
            appendTag(out, name, false);
          else if (i > 0)
            out += format.DelimiterChar;
          appendExportValue(out, *row->Values.GetItem(columns[i].ValueIndex), columns[i], formats,
                            tagged);
          if (tagged) {
            appendTag(out, name, true);
            out += "\r\n";
          }
        }
        if (tagged) appendTag(out, "row", true);
        out += "\r\n";
        // The lock is released under the same condition FlushIfFull uses, so it is never held
        // while the stream is written.
        if (writer.Text.size() > kExportBufferChars) readLock.Pause();
        writer.FlushIfFull();
        ++written;
        // Reaching the limit leaves the loop with proceed still true, skipping the progress update
        // and the move to the next row.
        if (format.MaxRows > 0 && written >= format.MaxRows) break;
      }
      const int32_t percent =
          total > 0 ? int32_t(std::min<int64_t>(written * 100 / total, 100)) : 100;
      // The lock is released only when the progress call will actually reach the sink.
      if (ProgressCallDue(session)) readLock.Pause();
      proceed = manager.GetEnvironment().UpdateProgress(percent);
      // A false answer leaves the cursor on its current row, and the loop ends with proceed false.
      if (proceed) {
        readLock.Tick();
        cursor.NextRow();
      }
    }
    // The lock is given back before the final flush writes the rest of the text.
    readLock.End();
  }
  // Whatever remains is written even when progress stopped the export, so every row already
  // formatted reaches the stream.
  writer.Flush();
  // The answer is false only when the progress update ended the export.
  return proceed;
}

// ---------------------------------------------------------------------------
// The data execution

void TBRNLocalDataExecution::RunStatement(TBRNLocalDatabaseManager& database,
                                          const std::string& sql) {
  // The prepared statement is cast to the local statement manager without a check.
  auto* statement = static_cast<TBRNLocalStatementManager*>(database.PrepareStatement(sql));
  try {
    statement->ExecuteStatement();
  } catch (...) {
    try {
      TBRNLocalStatementManager::FreeStatement(statement);
    } catch (...) {
      // The statement's own failure is the one reported.
    }
    throw;
  }
  TBRNLocalStatementManager::FreeStatement(statement);
}

bool TBRNLocalDataExecution::ImportTable(TBRNCursor& cursor, TBRNStream& file,
                                         const TBRNTransferFormat& format) {
  // Streams other than files contribute an empty file name to error messages.
  return ImportCursorTable(localCursor(cursor), file, streamFileName(file), format);
}

bool TBRNLocalDataExecution::ExportTable(TBRNCursor& cursor, TBRNStream& file,
                                         const TBRNTransferFormat& format) {
  return ExportCursorTable(localCursor(cursor), file, streamFileName(file), format);
}

void InstallDataExecution() {
  // A single static instance is registered, so each call passes the same object.
  static TBRNLocalDataExecution execution;
  SetDataExecution(&execution);
}

}  // namespace brn
