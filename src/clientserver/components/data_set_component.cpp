/*
 * A dataset component over an engine cursor. Each record buffer starts with a 4-byte index into
 * rows_, which owns the buffer's cursor row; after it come the calculated fields, an 8-byte record
 * info (record number, then bookmark flag), and the encoded bookmark. InternalOpen sizes these
 * regions from the cursor, and GetRecord fills buffers from the cursor's position. Bookmarks
 * written by writeBookmark are decoded by readBookmark into bookmark1_ or bookmark2_ to position
 * the cursor or compare rows. Filtering combines an engine filter handle with an optional per-row
 * callback. TBRNDBDataSet adds a database that an 8-bit usage mask holds open from its first set
 * bit until its last cleared bit.
 */
#include "clientserver/components/data_set_component.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <utility>

#include "clientserver/components/blob_stream.h"
#include "clientserver/components/component_error.h"
#include "clientserver/components/engine_component.h"
#include "clientserver/components/param_conversion.h"
#include "clientserver/components/query_component.h"
#include "clientserver/components/session_component.h"
#include "clientserver/remote/remote_cursor.h"
#include "foundation/text/collation.h"
#include "foundation/text/exception.h"
#include "foundation/text/string_helpers.h"
#include "foundation/types/data_types.h"
#include "metadata/catalog/columns.h"
#include "storage/cursors/cursor.h"
#include "storage/cursors/cursor_columns.h"
#include "storage/cursors/key_values.h"
#include "storage/rows/row_values.h"

namespace brn {

namespace {

// Bytes at the start of every record buffer that hold the int32 slot of the buffer's row in rows_;
// calculated fields begin right after them.
constexpr int32_t kRowSlotSize = 4;

// Runs call; an engine abort is swallowed, other failures are raised as
// component errors.
template <typename Call>
void swallowingAbort(Call call) {
  // Only EBRNAbortException is dropped here; any other std::exception goes through
  // RaiseAsComponentError, and non-standard exceptions pass untouched.
  try {
    call();
  } catch (const EBRNAbortException&) {
  } catch (const std::exception&) {
    RaiseAsComponentError();
  }
}

// The cursor's read-ahead count: the rows a remote cursor fetches per
// request (nullptr for a local cursor, which reads rows where they are).
int32_t* readAheadOf(TBRNCursor* cursor) {
  // dynamic_cast of a null pointer also yields nullptr, so callers may pass cursor_ before it
  // exists or after it is cleared.
  auto* remote = dynamic_cast<TBRNRemoteCursor*>(cursor);
  return remote == nullptr ? nullptr : &remote->RowsPerBlock;
}

// Raises the cursor's read-ahead count to at least minimum while it lives.
class TReadAheadRaise {
 public:
  // Example: RowsPerBlock 10 with minimum 25 reads 25 while the raise lives and 10 again
  // afterwards; a count of 50 stays 50.
  TReadAheadRaise(TBRNCursor* cursor, int32_t minimum) : count_(readAheadOf(cursor)) {
    if (count_ == nullptr) return;
    saved_ = *count_;
    *count_ = std::max(saved_, minimum);
  }
  ~TReadAheadRaise() {
    if (count_ != nullptr) *count_ = saved_;
  }
  // Copying is deleted so the saved count is written back exactly once.
  TReadAheadRaise(const TReadAheadRaise&) = delete;
  TReadAheadRaise& operator=(const TReadAheadRaise&) = delete;

 private:
  // Points into the remote cursor, so that cursor must outlive the raise.
  int32_t* count_;
  int32_t saved_ = 0;
};

// The session component of that name; "Session name '<name>' is not valid"
// when there is none.
TBRNSession& sessionNamed(const std::string& name) {
  // The "not valid" error is raised only when no engine instance exists; otherwise GetSession's
  // result is dereferenced as it comes.
  TBRNEngineInstance* instance = TBRNEngineInstance::Get();
  if (instance == nullptr) DatabaseError(FormatText("Session name '%s' is not valid", {name}));
  return *instance->GetSession(name);
}

// memcpy reads the int32 in native byte order without needing the buffer address to be aligned.
int32_t readInt32(const uint8_t* at) {
  int32_t value;
  std::memcpy(&value, at, sizeof value);
  return value;
}

void writeInt32(uint8_t* at, int32_t value) {
  std::memcpy(at, &value, sizeof value);
}

// Bytes of one bookmark slot: the NULL flag and the key form of the value.
int32_t slotSize(const TBRNColumn& column) {
  // A char column of Length 10 takes 12 bytes: the flag, ten characters and one more byte. Every
  // other type uses the column's key size.
  if (column.DataType == dtChar) return 1 + column.Length + 1;
  return column.GetKeySize();
}

// Fixed subtypes map to fixed field types, guid subtypes to ftGuid, and others to variable ones.
// Identity integers become ftAutoInc. The two interval types map to plain integer types, and any
// unlisted type becomes ftUnknown.
TFieldType fieldTypeOf(const TBRNColumn& column) {
  switch (column.DataType) {
    case dtChar:
      return column.SubType == stFixed ? ftFixedChar : column.SubType == stGuid ? ftGuid : ftString;
    case dtBytes:
      return column.SubType == stFixed ? ftBytes : column.SubType == stGuid ? ftGuid : ftVarBytes;
    case dtLob:
      return column.SubType == stClob ? ftMemo : ftBlob;
    case dtBoolean:
      return ftBoolean;
    case dtSmallInt:
      return ftSmallint;
    case dtInteger:
      return column.IsIdentity() ? ftAutoInc : ftInteger;
    case dtBigInt:
      return ftLargeint;
    case dtFloat:
      return ftFloat;
    case dtDecimal:
      return ftBCD;
    case dtDate:
      return ftDate;
    case dtTime:
      return ftTime;
    case dtTimestamp:
      return ftDateTime;
    case dtYearMonthInterval:
      return ftInteger;
    case dtDayTimeInterval:
      return ftLargeint;
    default:
      return ftUnknown;
  }
}

// Character, guid and byte fields are sized by the column length, BCD by the scale, and every
// other type by 0.
int32_t fieldSizeOf(const TBRNColumn& column, TFieldType type) {
  switch (type) {
    case ftString:
    case ftFixedChar:
    case ftGuid:
    case ftBytes:
    case ftVarBytes:
      return column.Length;
    case ftBCD:
      return column.Scale;
    default:
      return 0;
  }
}

}  // namespace

TBRNDataSet::TBRNDataSet(TComponent* owner) : TDataSet(owner) {}

// The update object is detached first so it no longer points here. Close may raise, so
// freeCursorRows runs afterwards to release the rows even when Close did not reach InternalClose.
TBRNDataSet::~TBRNDataSet() {
  SetUpdateObject(nullptr);
  try {
    Close();
  } catch (...) {
    // A destructor cannot report; the rows go below in any case.
  }
  freeCursorRows();
}

TBRNCursorRow& TBRNDataSet::RowOf(TRecordBuffer buffer) const {
  // The slot comes from the buffer's first 4 bytes; at() raises std::out_of_range for a slot past
  // the end of rows_.
  return *rows_.at(size_t(readInt32(buffer)));
}

int32_t TBRNDataSet::GetCursorRowCount() const {
  // Freed buffers leave null slots, so this counts only the rows of live buffers.
  return int32_t(std::count_if(rows_.begin(), rows_.end(),
                               [](const auto& row) { return row != nullptr; }));
}

void TBRNDataSet::freeCursorRows() {
  // Destroys every cursor row; the record buffers themselves are released only through
  // FreeRecordBuffer.
  rows_.clear();
}

// ---- Open and close

void TBRNDataSet::OpenCursor() {
  // The cursor must exist before the framework's open runs InternalOpen, which returns at once on
  // a null cursor.
  cursor_ = CreateCursor();
  if (cursor_ == nullptr) DatabaseError("Error creating table handle");
  TDataSet::OpenCursor();
}

void TBRNDataSet::CloseCursor() {
  // The framework closes first because InternalClose still uses cursor_; only then is the cursor
  // dropped.
  TDataSet::CloseCursor();
  DestroyCursor();
}

void TBRNDataSet::DestroyCursor() {
  // The bookmark value holders were built on the cursor, so they go before cursor_ is cleared.
  bookmark1_.reset();
  bookmark2_.reset();
  cursor_ = nullptr;
}

int32_t TBRNDataSet::computeBookmarkSize() const {
  // Example: key columns of char length 10 and 5 take 12 + 7 = 19 bytes; a row id adds 4, giving
  // 23.
  int32_t size = 0;
  TBRNBookmarkColumns& columns = cursor_->GetBookmarkColumns();
  for (int32_t i = 0; i < columns.Count(); ++i)
    size += slotSize(*columns.GetColumn(i)->GetColumn());
  if (cursor_->GetBookmarkHasRowID()) size += 4;
  return size;
}

// Order matters: the bookmark size is set before fields exist, while the buffer layout waits until
// CreateFields has fixed the calc-fields size. Any std::exception becomes a component error.
void TBRNDataSet::InternalOpen() {
  if (cursor_ == nullptr) return;
  try {
    SetBookmarkSize(computeBookmarkSize());
    bookmark1_ = std::make_unique<TBRNContainedBookmarkValues>(cursor_);
    bookmark2_ = std::make_unique<TBRNContainedBookmarkValues>(cursor_);
    canModify_ = !cursor_->ReadOnly;
    InternalInitFieldDefs();
    CreateFields();
    BindFields(true);
    SetFieldOrigins();
    // Example: with 16 bytes of calc fields, record info sits at 20, the bookmark at 28, and a
    // 23-byte bookmark makes each buffer 51 bytes.
    recordInfoOffset_ = kRowSlotSize + GetCalcFieldsSize();
    bookmarkOffset_ = recordInfoOffset_ + 8;
    recordBufferSize_ = bookmarkOffset_ + GetBookmarkSize();
    // These two buffers take rows_ slots like any other, and InternalClose frees them.
    oldValueBuffer_ = AllocRecordBuffer();
    filterBuffer_ = AllocRecordBuffer();
    // A block-read size set before opening reaches a remote cursor here.
    if (int32_t* readAhead = readAheadOf(cursor_)) *readAhead = readAheadRows_;
    CursorOpened();
    // Filtered may have been set while the dataset was inactive; the engine filter is built only
    // now that a cursor exists.
    if (GetFiltered()) activateFilter();
    cursor_->FirstRow();
  } catch (const std::exception&) {
    RaiseAsComponentError();
  }
}

void TBRNDataSet::InternalClose() {
  if (cursor_ == nullptr) return;
  // The filter is deactivated, then setFilterHandle(0) drops its handle, while cursor_ is still
  // valid.
  deactivateFilter();
  setFilterHandle(0);
  CursorClosing();
  // The buffers go before freeCursorRows because FreeRecordBuffer reads each buffer's slot to
  // release its row.
  if (oldValueBuffer_ != nullptr) FreeRecordBuffer(oldValueBuffer_);
  if (filterBuffer_ != nullptr) FreeRecordBuffer(filterBuffer_);
  BindFields(false);
  DestroyFields();
  canModify_ = false;
  freeCursorRows();
}

// One field def per cursor column. FieldNo is the 1-based cursor-column index that GetFieldData
// and SetFieldData use to find the value.
void TBRNDataSet::InternalInitFieldDefs() {
  std::vector<TFieldDef>& defs = GetFieldDefs();
  defs.clear();
  TBRNCursorColumns& columns = cursor_->GetCursorColumns();
  for (int32_t i = 0; i < columns.Count(); ++i) {
    TBRNCursorColumn* cursorColumn = columns.GetColumn(i);
    TBRNColumn& column = *cursorColumn->GetTableColumn();
    TFieldDef def;
    def.Name = cursorColumn->Name;
    def.DataType = fieldTypeOf(column);
    def.Size = fieldSizeOf(column, def.DataType);
    def.FieldNo = i + 1;
    def.InternalCalcField = column.Computed;
    def.ReadOnly = column.ReadOnly;
    defs.push_back(def);
  }
}

// Only data, internal-calc and aggregate fields take an origin. The range check skips fields with
// FieldNo 0 or less, such as calculated and lookup fields.
void TBRNDataSet::SetFieldOrigins() {
  TBRNCursorColumns& columns = cursor_->GetCursorColumns();
  for (int32_t i = 0; i < GetFieldCount(); ++i) {
    TField& field = GetField(i);
    if (field.FieldKind != fkData && field.FieldKind != fkInternalCalc &&
        field.FieldKind != fkAggregate)
      continue;
    if (field.FieldNo > 0 && field.FieldNo <= columns.Count())
      field.Origin = columns.GetColumn(field.FieldNo - 1)->GetTableColumn()->Origin;
  }
}

// ---- Record buffers

TRecordBuffer TBRNDataSet::AllocRecordBuffer() {
  // calloc zeroes the buffer, so every calculated field starts with a null flag. The buffer reuses
  // the first empty slot or appends one: with rows_ holding {row, null, row} the new buffer gets
  // slot 1.
  auto* buffer = static_cast<TRecordBuffer>(std::calloc(size_t(recordBufferSize_), 1));
  if (buffer == nullptr) throw std::bad_alloc();
  auto empty = std::find(rows_.begin(), rows_.end(), nullptr);
  size_t slot = size_t(empty - rows_.begin());
  // A null entry is appended so that the assignment below fills the new last slot.
  if (empty == rows_.end()) rows_.emplace_back();
  rows_[slot] = cursor_->CreateRow();
  writeInt32(buffer, int32_t(slot));
  return buffer;
}

void TBRNDataSet::FreeRecordBuffer(TRecordBuffer& buffer) {
  // A slot past the end of rows_ is ignored. Nulling the caller's pointer lets InternalClose's
  // null checks skip buffers already freed.
  size_t slot = size_t(readInt32(buffer));
  if (slot < rows_.size()) rows_[slot].reset();
  std::free(buffer);
  buffer = nullptr;
}

void TBRNDataSet::CopyRecordBuffer(TRecordBuffer source, TRecordBuffer target) {
  // Row contents are copied through Assign, while each buffer keeps its own slot bytes and so its
  // own row. The rest of the buffer (calc fields, record info and bookmark) is copied byte for
  // byte.
  TBRNCursorRow& targetRow = RowOf(target);
  targetRow.Clear();
  targetRow.Assign(RowOf(source));
  std::memcpy(target + kRowSlotSize, source + kRowSlotSize,
              size_t(recordBufferSize_ - kRowSlotSize));
}

// The buffer depends on the state. An empty dataset in browse yields nullptr, which GetFieldData
// reports as no data.
TRecordBuffer TBRNDataSet::GetActiveRecordBuffer() {
  switch (GetState()) {
    case dsBrowse:
    case dsBlockRead:
      return IsEmpty() ? nullptr : ActiveBuffer();
    case dsEdit:
    case dsInsert:
    case dsNewValue:
      return ActiveBuffer();
    case dsCalcFields:
    case dsInternalCalc:
      return GetCalcBuffer();
    case dsFilter:
      return filterBuffer_;
    case dsOldValue:
      return oldValueBuffer_;
    default:
      return nullptr;
  }
}

// The region is zeroed first so that unused slot bytes, and the slots of null values, are always
// zero. A null value gets flag 1 and no data; the row id follows the last slot.
void TBRNDataSet::writeBookmark(TRecordBuffer buffer) {
  TBRNCursorRow& row = RowOf(buffer);
  uint8_t* at = buffer + bookmarkOffset_;
  std::memset(at, 0, size_t(GetBookmarkSize()));
  TBRNBookmarkColumns& columns = cursor_->GetBookmarkColumns();
  for (int32_t i = 0; i < columns.Count(); ++i) {
    TBRNValue* value = row.Bookmark.GetItem(i);
    const bool null = value == nullptr || value->GetNull();
    at[0] = null ? 1 : 0;
    if (!null) value->GetAsFieldBuffer(at + 1, false);
    at += slotSize(*columns.GetColumn(i)->GetColumn());
  }
  if (cursor_->GetBookmarkHasRowID()) writeInt32(at, row.Bookmark.GetRowID());
}

// A null bookmark sets every value null and leaves the row id alone. The pointer advances only for
// values that have a matching bookmark column.
void TBRNDataSet::readBookmark(const uint8_t* bookmark, TBRNContainedBookmarkValues& values) {
  TBRNBookmarkColumns& columns = cursor_->GetBookmarkColumns();
  for (int32_t i = 0; i < values.GetCount(); ++i) {
    TBRNValue* value = values.GetItem(i);
    if (bookmark == nullptr || bookmark[0] == 1)
      value->SetNull(true);
    else
      value->SetAsFieldBuffer(bookmark + 1, false);
    if (bookmark != nullptr && i < columns.Count())
      bookmark += slotSize(*columns.GetColumn(i)->GetColumn());
  }
  if (bookmark != nullptr && cursor_->GetBookmarkHasRowID()) values.SetRowID(readInt32(bookmark));
}

// The row is read first, then the record info, then the calc fields computed from it. Only then is
// the bookmark built from the row and encoded into the buffer.
void TBRNDataSet::fillRecordBuffer(TRecordBuffer buffer) {
  TBRNCursorRow& row = RowOf(buffer);
  cursor_->GetCurrentRow(row, false);
  // The record number is the cursor's sequence number of the row.
  writeInt32(buffer + recordInfoOffset_, cursor_->GetRowNumber());
  buffer[recordInfoOffset_ + 4] = bfCurrent;
  GetCalcFields(buffer);
  row.BuildBookmark();
  writeBookmark(buffer);
}

TGetResult TBRNDataSet::GetRecord(TRecordBuffer buffer, TGetMode mode) {
  // The resting flags are consumed on entry, so they affect only the first fetch after
  // InternalFirst or InternalLast.
  const bool restingFirst = std::exchange(restingFirst_, false);
  const bool restingLast = std::exchange(restingLast_, false);
  try {
    const bool bof = cursor_->GetBof();
    const bool eof = cursor_->GetEof();
    switch (mode) {
      case gmCurrent:
        // bof and eof together mean an empty cursor, which the framework receives as grError.
        if (bof && eof) return grError;
        if (bof) return grBOF;
        if (eof) return grEOF;
        fillRecordBuffer(buffer);
        return grOK;
      case gmNext:
        // Net effect: the row the cursor stands on is returned and the cursor stays on it. In a
        // one-row table, NextRow reaches eof and the buffer's own bookmark puts the cursor back;
        // otherwise PriorRow steps back.
        if ((bof || restingFirst) && !eof) {
          // The cursor rests on its first row before returning it.
          fillRecordBuffer(buffer);
          cursor_->NextRow();
          if (cursor_->GetEof()) {
            readBookmark(buffer + bookmarkOffset_, *bookmark1_);
            cursor_->SetToBookmark(*bookmark1_);
          } else {
            cursor_->PriorRow();
          }
          return grOK;
        }
        if (eof) return grEOF;
        cursor_->NextRow();
        if (cursor_->GetEof()) return grEOF;
        fillRecordBuffer(buffer);
        return grOK;
      case gmPrior:
        // Mirrors the gmNext case for the last row, stepping backward and then forward again.
        if ((eof || restingLast) && !bof) {
          fillRecordBuffer(buffer);
          cursor_->PriorRow();
          if (cursor_->GetBof()) {
            readBookmark(buffer + bookmarkOffset_, *bookmark1_);
            cursor_->SetToBookmark(*bookmark1_);
          } else {
            cursor_->NextRow();
          }
          return grOK;
        }
        if (bof) return grBOF;
        cursor_->PriorRow();
        if (cursor_->GetBof()) return grBOF;
        fillRecordBuffer(buffer);
        return grOK;
    }
  } catch (...) {
    // The record-buffer protocol: GetRecord never raises, a failure is grError.
    return grError;
  }
  // Reached only when mode is none of the three handled modes.
  return grError;
}

bool TBRNDataSet::GetCurrentRecord(TRecordBuffer buffer) {
  // Only a buffer flagged bfCurrent has a cursor row, so inserted and boundary records answer
  // false. UpdateCursorPos moves the cursor to the active record before reading.
  if (IsEmpty() || GetBookmarkFlag(ActiveBuffer()) != bfCurrent) return false;
  try {
    UpdateCursorPos();
    cursor_->GetCurrentRow(RowOf(buffer), false);
    return true;
  } catch (...) {
    // The record-buffer protocol: a failure is the answer false.
    return false;
  }
}

// ---- Fields

bool TBRNDataSet::GetFieldData(const TField& field, void* buffer) {
  // Data fields are read from the row by the table column's index, not the cursor column's.
  // Calculated fields are read from the buffer, where a first byte of 0 means null. A null target
  // buffer only tests for null.
  TRecordBuffer record = GetActiveRecordBuffer();
  if (record == nullptr) return false;
  if (field.FieldNo > 0) {
    TBRNCursorColumn* column = cursor_->GetCursorColumns().GetColumn(field.FieldNo - 1);
    TBRNValue* value = rowForFields(record).Values.GetItem(column->GetTableColumn()->Index);
    return value->GetAsFieldBuffer(buffer, true);
  }
  const uint8_t* at = record + kRowSlotSize + field.Offset;
  if (at[0] == 0) return false;
  if (buffer != nullptr) std::memcpy(buffer, at + 1, size_t(field.GetDataSize()));
  return true;
}

// The range test depends on the declared order of TDataSetState. A read-only field may still be
// set in dsSetKey or dsFilter. Internal-calc fields with a FieldNo store nothing here. For a
// calculated field a null buffer clears the flag byte.
void TBRNDataSet::SetFieldData(TField& field, const void* buffer) {
  const TDataSetState state = GetState();
  if (!((state >= dsEdit && state <= dsNewValue) || state == dsInternalCalc))
    DatabaseError("Table is not in edit or insert mode");
  TRecordBuffer record = GetActiveRecordBuffer();
  if (field.FieldNo > 0) {
    if (state == dsCalcFields) DatabaseError("Table is not in edit or insert mode");
    if (field.FieldKind != fkInternalCalc) {
      if (field.ReadOnly && state != dsSetKey && state != dsFilter)
        DatabaseError("Field '" + field.GetDisplayName() + "' cannot be modified");
      field.Validate(buffer);
      TBRNCursorColumn* column = cursor_->GetCursorColumns().GetColumn(field.FieldNo - 1);
      TBRNValue* value = rowForFields(record).Values.GetItem(column->GetTableColumn()->Index);
      try {
        value->SetAsFieldBuffer(buffer, true);
      } catch (const std::exception&) {
        RaiseAsComponentError();
      }
    }
  } else {
    uint8_t* at = record + kRowSlotSize + field.Offset;
    at[0] = buffer != nullptr ? 1 : 0;
    if (buffer != nullptr) std::memcpy(at + 1, buffer, size_t(field.GetDataSize()));
  }
  // No field-change event is sent while calculating, filtering or setting new values.
  if (state != dsCalcFields && state != dsFilter && state != dsNewValue)
    DataEvent(deFieldChange, &field);
}

void TBRNDataSet::SetStateFieldValue(TDataSetState state, TField& field, const TVariant& value) {
  // Old values come from the snapshot buffer and cannot be written.
  if (state == dsOldValue)
    DatabaseError("Field '" + field.GetDisplayName() + "' cannot be modified");
  TDataSet::SetStateFieldValue(state, field, value);
}

void TBRNDataSet::ClearCalcFields(TRecordBuffer buffer) {
  // Zeroing the calc region sets every calculated field's flag byte to 0, that is, null.
  std::memset(buffer + kRowSlotSize, 0, size_t(GetCalcFieldsSize()));
}

// ---- Navigation and counting

void TBRNDataSet::InternalFirst() {
  swallowingAbort([&] { cursor_->FirstRow(); });
  // The flag makes GetRecord's next gmNext return the row the cursor already stands on instead of
  // stepping past it.
  restingFirst_ = true;
  restingLast_ = false;
}

void TBRNDataSet::InternalLast() {
  swallowingAbort([&] { cursor_->LastRow(); });
  restingLast_ = true;
  restingFirst_ = false;
}

int32_t TBRNDataSet::GetRecordCount() {
  CheckActive();
  try {
    // RaiseAsComponentError never returns, so no return follows the handler.
    return cursor_->GetRowCount();
  } catch (const std::exception&) {
    RaiseAsComponentError();
  }
}

int32_t TBRNDataSet::GetRecNo() {
  // Reads the record number stored by fillRecordBuffer. Records being inserted hold 0, and so does
  // an empty dataset.
  TRecordBuffer buffer = GetState() == dsCalcFields ? GetCalcBuffer() : ActiveBuffer();
  if (buffer == nullptr || IsEmpty()) return 0;
  return readInt32(buffer + recordInfoOffset_);
}

void TBRNDataSet::SetRecNo(int32_t value) {
  CheckBrowseMode();
  // Asking for the current number causes no scroll events.
  if (value == GetRecNo()) return;
  DoBeforeScroll();
  restingFirst_ = restingLast_ = false;
  swallowingAbort([&] { cursor_->SetToSequenceNumber(value); });
  Resync();
  DoAfterScroll();
}

// A value below 1 changes nothing beyond the framework's own size. A valid one is kept for
// InternalOpen and applied at once to an open remote cursor.
void TBRNDataSet::SetBlockReadSize(int32_t value) {
  TDataSet::SetBlockReadSize(value);
  if (value < 1 || value == readAheadRows_) return;
  readAheadRows_ = value;
  if (int32_t* readAhead = readAheadOf(cursor_)) *readAhead = value;
}

// ---- Editing

void TBRNDataSet::InternalInitRecord(TRecordBuffer buffer) {
  try {
    cursor_->InitializeRow(RowOf(buffer));
  } catch (const std::exception&) {
    RaiseAsComponentError();
  }
}

void TBRNDataSet::InitRecord(TRecordBuffer buffer) {
  TDataSet::InitRecord(buffer);
  // Record number 0 and flag bfInserted mark a record with no cursor row, so GetCurrentRecord
  // answers false for it.
  writeInt32(buffer + recordInfoOffset_, 0);
  buffer[recordInfoOffset_ + 4] = bfInserted;
}

// Without a copied source record the old-value row is cleared, so old values of a new record read
// as empty.
void TBRNDataSet::DoOnNewRecord() {
  // Insert left the cursor on the record it displaced (now the temporary
  // buffer's), so the copy is taken from where the cursor stands.
  if (CopyOnAppend && HasSourceRecord()) {
    try {
      cursor_->CopyCurrentRow(RowOf(ActiveBuffer()));
    } catch (const std::exception&) {
      RaiseAsComponentError();
    }
    CopyRecordBuffer(ActiveBuffer(), oldValueBuffer_);
  } else {
    RowOf(oldValueBuffer_).Clear();
  }
  TDataSet::DoOnNewRecord();
}

void TBRNDataSet::InternalEdit() {
  try {
    // The row is read with the second argument true, unlike the false used for browsing, and is
    // then snapshotted into the old-value buffer for dsOldValue reads.
    cursor_->GetCurrentRow(RowOf(ActiveBuffer()), true);
  } catch (const std::exception&) {
    RaiseAsComponentError();
  }
  CopyRecordBuffer(ActiveBuffer(), oldValueBuffer_);
}

void TBRNDataSet::InternalCancel() {
  // Only an edit is cancelled on the cursor; cancelling an insert does nothing here.
  if (GetState() != dsEdit) return;
  swallowingAbort([&] { cursor_->CancelRow(RowOf(ActiveBuffer())); });
}

void TBRNDataSet::InternalPost() {
  try {
    // Any state other than dsEdit is posted as an insert.
    if (GetState() == dsEdit)
      cursor_->UpdateRow(RowOf(ActiveBuffer()));
    else
      cursor_->InsertRow(RowOf(ActiveBuffer()));
  } catch (const std::exception&) {
    RaiseAsComponentError();
  }
}

// The append flag is unused, so the cursor inserts the same way either way.
void TBRNDataSet::InternalAddRecord(TRecordBuffer buffer, bool) {
  try {
    cursor_->InsertRow(RowOf(buffer));
  } catch (const std::exception&) {
    RaiseAsComponentError();
  }
}

void TBRNDataSet::DoBeforeDelete() {
  CheckBrowseMode();
  // The snapshot is taken before deletion so old values stay readable during delete events.
  CopyRecordBuffer(ActiveBuffer(), oldValueBuffer_);
  TDataSet::DoBeforeDelete();
}

void TBRNDataSet::InternalDelete() {
  try {
    cursor_->DeleteRow(RowOf(ActiveBuffer()));
  } catch (const std::exception&) {
    RaiseAsComponentError();
  }
}

void TBRNDataSet::InternalRefresh() {
  swallowingAbort([&] { cursor_->RefreshCursor(); });
}

int32_t TBRNDataSet::GetNextRecords() {
  // While the framework fills its buffers, a remote cursor fetches at least that many rows per
  // request. Example: 10 rows per block and 30 buffers give 30, then 10 again.
  TReadAheadRaise raise(cursor_, GetBufferCount());
  return TDataSet::GetNextRecords();
}

int32_t TBRNDataSet::GetPriorRecords() {
  TReadAheadRaise raise(cursor_, GetBufferCount());
  return TDataSet::GetPriorRecords();
}

// ---- BLOB streams

std::unique_ptr<TStream> TBRNDataSet::CreateBlobStream(TField& field, TBlobStreamMode mode) {
  return std::make_unique<TBRNBlobStream>(field, mode);
}

void TBRNDataSet::CloseBlob(TField& field) {
  // Only data fields have a row value to unload. The static_cast takes the row's values to be
  // TBRNRowValue.
  TRecordBuffer record = GetActiveRecordBuffer();
  if (record == nullptr || field.FieldNo <= 0) return;
  TBRNCursorColumn* column = cursor_->GetCursorColumns().GetColumn(field.FieldNo - 1);
  auto* value = static_cast<TBRNRowValue*>(
      RowOf(record).Values.GetItem(column->GetTableColumn()->Index));
  value->UnloadBlob();
}

// ---- Update object and provider support

void TBRNDataSet::SetUpdateObject(TBRNDataSetUpdateObject* value) {
  // updateObject_ is cleared before calling into the previous object. If its SetDataSet calls back
  // with nullptr, that call returns at the first line instead of recursing. The same holds for the
  // new object, set before its SetDataSet.
  if (value == updateObject_) return;
  if (TBRNDataSetUpdateObject* previous = updateObject_) {
    updateObject_ = nullptr;
    previous->RemoveFreeNotification(this);
    if (previous->GetDataSet() == this) previous->SetDataSet(nullptr);
  }
  updateObject_ = value;
  if (value != nullptr) {
    value->FreeNotification(this);
    if (value->GetDataSet() != this) value->SetDataSet(this);
  }
}

void TBRNDataSet::Notification(TComponent* component, TOperation operation) {
  TDataSet::Notification(component, operation);
  // Drops the reference when the update object is freed, so SetUpdateObject never calls into a
  // destroyed object.
  if (operation == TOperation::opRemove && component == updateObject_) updateObject_ = nullptr;
}

std::unique_ptr<EUpdateError> TBRNDataSet::PSGetUpdateException(std::exception_ptr error,
                                                                 const EUpdateError* previous) {
  // Engine failures become EUpdateError carrying the engine code and the previous error's code (0
  // when there is none). Other exceptions take the framework's path.
  if (!error) throw std::invalid_argument("PSGetUpdateException needs an exception");
  const int32_t previousCode = previous == nullptr ? 0 : previous->ErrorCode;
  try {
    std::rethrow_exception(error);
  } catch (const EBRNException& failure) {
    return std::make_unique<EUpdateError>(failure.what(), "", failure.ErrorCode, previousCode,
                                          error);
  } catch (const EBRNError& failure) {
    return std::make_unique<EUpdateError>(failure.what(), "", failure.ErrorCode, previousCode,
                                          error);
  } catch (...) {
    // Not an engine failure: the framework's form below.
  }
  return TDataSet::PSGetUpdateException(error, previous);
}

void TBRNDataSet::PSReset() {
  TDataSet::PSReset();
  if (cursor_ == nullptr) return;
  try {
    cursor_->RefreshCursor();
  } catch (const std::exception&) {
    RaiseAsComponentError();
  }
}

bool TBRNDataSet::PSUpdateRecord(TUpdateKind updateKind, TDataSet& delta) {
  // The action starts as uaFail, so the record counts as applied only when the handler sets
  // uaApplied. Without a handler the answer is false.
  if (!OnUpdateRecord) return false;
  TUpdateAction action = uaFail;
  OnUpdateRecord(delta, updateKind, action);
  return action == uaApplied;
}

// ---- Bookmarks

void TBRNDataSet::GetBookmarkData(TRecordBuffer buffer, uint8_t* data) {
  // Copies the bytes that writeBookmark placed at bookmarkOffset_.
  std::memcpy(data, buffer + bookmarkOffset_, size_t(GetBookmarkSize()));
}

TBookmarkFlag TBRNDataSet::GetBookmarkFlag(TRecordBuffer buffer) {
  // The flag is the byte after the int32 record number in the record info.
  return TBookmarkFlag(buffer[recordInfoOffset_ + 4]);
}

void TBRNDataSet::SetBookmarkFlag(TRecordBuffer buffer, TBookmarkFlag flag) {
  buffer[recordInfoOffset_ + 4] = flag;
}

void TBRNDataSet::InternalGotoBookmark(const uint8_t* bookmark) {
  // The bookmark is decoded into bookmark1_ before positioning; an abort while positioning is
  // swallowed.
  restingFirst_ = restingLast_ = false;
  readBookmark(bookmark, *bookmark1_);
  swallowingAbort([&] { cursor_->SetToBookmark(*bookmark1_); });
}

void TBRNDataSet::InternalSetToRecord(TRecordBuffer buffer) {
  InternalGotoBookmark(buffer + bookmarkOffset_);
}

// Empty or missing bookmarks are invalid without touching the cursor. Otherwise the cursor is
// moved, and CursorPosChanged tells the framework it no longer stands on the active record. An
// abort answers false.
bool TBRNDataSet::BookmarkValid(const TBookmark* bookmark) {
  if (cursor_ == nullptr || bookmark == nullptr || bookmark->empty()) return false;
  CursorPosChanged();
  readBookmark(bookmark->data(), *bookmark1_);
  try {
    return cursor_->SetToBookmark(*bookmark1_);
  } catch (const EBRNAbortException&) {
    return false;
  } catch (const std::exception&) {
    RaiseAsComponentError();
  }
}

int32_t TBRNDataSet::CompareBookmarks(const TBookmark* first, const TBookmark* second) {
  // A missing bookmark sorts after a present one: a missing second alone gives -1.
  const bool noFirst = first == nullptr || first->empty();
  const bool noSecond = second == nullptr || second->empty();
  if (noFirst && noSecond) return 0;
  if (noSecond) return -1;
  if (noFirst) return 1;
  readBookmark(first->data(), *bookmark1_);
  readBookmark(second->data(), *bookmark2_);
  int32_t result = bookmark1_->Compare(*bookmark2_, 0, false);
  // Equal key values are ordered by row id when bookmarks carry one. The result is reduced to -1,
  // 0 or 1, so a Compare result of 7 gives 1.
  if (result == 0 && cursor_->GetBookmarkHasRowID()) {
    if (bookmark1_->GetRowID() < bookmark2_->GetRowID()) return -1;
    if (bookmark1_->GetRowID() > bookmark2_->GetRowID()) return 1;
  }
  return result < 0 ? -1 : result > 0 ? 1 : 0;
}

// ---- Filters

TBRNCursorRow& TBRNDataSet::rowForFields(TRecordBuffer record) const {
  // During a filter callback, fields are read from the cursor's filter row, so OnFilterRecord
  // handlers see the row under test.
  if (GetState() == dsFilter && cursor_->GetFilterRow() != nullptr) return *cursor_->GetFilterRow();
  return RowOf(record);
}

int32_t TBRNDataSet::createEngineFilter(const std::string& text, const TFilterOptions& options) {
  try {
    // An abort while building the filter gives handle 0, meaning no engine filter.
    return cursor_->CreateFilter(text, options.CaseInsensitive, true, options.NoPartialCompare);
  } catch (const EBRNAbortException&) {
    return 0;
  } catch (const std::exception&) {
    RaiseAsComponentError();
  }
}

void TBRNDataSet::activateFilter() {
  // With empty filter text the handle is 0 and only the row callback filters. setFilterHandle
  // activates the new handle because Filtered or findFilter_ is set. The callback is installed
  // only when OnFilterRecord is set.
  filterTime_ = 0;
  setFilterHandle(GetFilter().empty() ? 0 : createEngineFilter(GetFilter(), GetFilterOptions()));
  filterTime_ += cursor_->GetFilterTime();
  if (GetOnFilterRecord())
    cursor_->SetRowFilter([this](void*, bool& accept) { rowFilterCallback(accept); }, nullptr);
}

void TBRNDataSet::deactivateFilter() {
  if (cursor_ == nullptr) return;
  // The callback is removed and the handle deactivated, but the handle is kept; setFilterHandle
  // drops it.
  cursor_->SetRowFilter(nullptr, nullptr);
  if (filterHandle_ != 0) swallowingAbort([&] { cursor_->DeactivateFilter(filterHandle_); });
}

void TBRNDataSet::setFilterHandle(int32_t handle) {
  // Without a cursor the handle is only stored. Otherwise the old handle is dropped, and the new
  // one is activated only while filtering or searching.
  if (cursor_ == nullptr) {
    filterHandle_ = handle;
    return;
  }
  if (GetFiltered() || findFilter_) CursorPosChanged();
  if (filterHandle_ != 0) swallowingAbort([&] { cursor_->DropFilter(filterHandle_); });
  filterHandle_ = handle;
  if ((GetFiltered() || findFilter_) && handle != 0) {
    try {
      cursor_->ActivateFilter(handle);
    } catch (const std::exception&) {
      RaiseAsComponentError();
    }
  }
}

void TBRNDataSet::rowFilterCallback(bool& accept) {
  // dsFilter makes field access use the filter row and the filter buffer. accept starts true, so a
  // handler that never sets it keeps the row.
  const TDataSetState previous = SetTempState(dsFilter);
  accept = true;
  try {
    GetOnFilterRecord()(*this, accept);
  } catch (const std::exception& error) {
    // The row keeps whatever the handler had decided when it failed.
    InternalHandleException(error);
  }
  RestoreState(previous);
}

void TBRNDataSet::SetFiltered(bool value) {
  // While inactive only the property changes; InternalOpen builds the filter later.
  if (!GetActive()) {
    TDataSet::SetFiltered(value);
    return;
  }
  CheckBrowseMode();
  if (value != GetFiltered()) {
    TDataSet::SetFiltered(value);
    if (value)
      activateFilter();
    else
      deactivateFilter();
  }
  // Even when the value is unchanged, an active dataset moves to its first record.
  First();
}

void TBRNDataSet::SetFilterText(const std::string& value) {
  const bool live = GetActive() && GetFiltered();
  if (live) {
    CheckBrowseMode();
    // The new engine filter is built from the new text before the property is stored, and
    // filterTime_ restarts from the cursor's filter time.
    if (value != GetFilter()) {
      setFilterHandle(value.empty() ? 0 : createEngineFilter(value, GetFilterOptions()));
      filterTime_ = cursor_->GetFilterTime();
    }
  }
  TDataSet::SetFilterText(value);
  if (live) First();
}

void TBRNDataSet::SetFilterOptions(const TFilterOptions& value) {
  const bool live = GetActive() && GetFiltered();
  if (live) {
    CheckBrowseMode();
    // As with the filter text, the filter is rebuilt with the new options before they are stored.
    if (!(value == GetFilterOptions())) {
      setFilterHandle(GetFilter().empty() ? 0 : createEngineFilter(GetFilter(), value));
      filterTime_ = cursor_->GetFilterTime();
    }
  }
  TDataSet::SetFilterOptions(value);
  if (live) First();
}

void TBRNDataSet::SetOnFilterRecord(TFilterRecordEvent value) {
  if (!GetActive() || !GetFiltered()) {
    TDataSet::SetOnFilterRecord(std::move(value));
    return;
  }
  CheckBrowseMode();
  TDataSet::SetOnFilterRecord(std::move(value));
  // The callback change takes effect on the open cursor, and then the dataset moves to its first
  // record.
  if (GetOnFilterRecord())
    cursor_->SetRowFilter([this](void*, bool& accept) { rowFilterCallback(accept); }, nullptr);
  else
    cursor_->SetRowFilter(nullptr, nullptr);
  First();
}

bool TBRNDataSet::FindRecord(bool restart, bool goForward) {
  CheckBrowseMode();
  DoBeforeScroll();
  SetFound(false);
  CursorPosChanged();
  UpdateCursorPos();
  restingFirst_ = restingLast_ = false;
  // Without Filtered, the filter applies only for this search via findFilter_ and is removed
  // afterwards, on failure too. restart moves to the first or last match; otherwise the search
  // steps from the current row.
  const bool searchOnly = !GetFiltered();
  if (searchOnly) {
    findFilter_ = true;
    activateFilter();
  }
  bool found = false;
  try {
    if (goForward) {
      if (restart)
        cursor_->FirstRow();
      else
        cursor_->NextRow();
      found = !cursor_->GetEof();
    } else {
      if (restart)
        cursor_->LastRow();
      else
        cursor_->PriorRow();
      found = !cursor_->GetBof();
    }
  } catch (const EBRNAbortException&) {
    found = false;
  } catch (...) {
    if (searchOnly) {
      deactivateFilter();
      findFilter_ = false;
    }
    RaiseAsComponentError();
  }
  if (searchOnly) {
    deactivateFilter();
    findFilter_ = false;
  }
  // After-scroll runs only when a row was found.
  if (found) {
    Resync();
    SetFound(true);
    DoAfterScroll();
  }
  return found;
}

// ---- Locate and lookup

bool TBRNDataSet::locateRecord(const std::string& keyFields, const std::vector<TVariant>& keyValues,
                               const TLocateOptions& options) {
  // Every key value starts null and at most as many values as key columns are set, so missing
  // values match null and extra ones are ignored. Partial keys use the last value's string length:
  // "Sm" gives 2. An abort answers false.
  CheckBrowseMode();
  CursorPosChanged();
  restingFirst_ = restingLast_ = false;
  if (TrimBlanks(keyFields).empty()) DatabaseError("No fields specified for locate");
  try {
    std::unique_ptr<TBRNMappedCursorColumns> columns = cursor_->CreateMappedColumns(keyFields);
    TBRNContainedCursorColumnValues values(*columns);
    const int32_t count = std::min(int32_t(keyValues.size()), values.GetCount());
    for (int32_t i = 0; i < values.GetCount(); ++i) values.GetItem(i)->SetNull(true);
    for (int32_t i = 0; i < count; ++i) values.GetItem(i)->SetAsVariant(keyValues[size_t(i)]);
    int32_t partialLength = 0;
    if (options.PartialKey && count > 0) {
      const TBRNValue& last = *values.GetItem(count - 1);
      if (last.GetDataType() == dtChar ||
          (last.GetDataType() == dtLob && last.GetSubType() == stClob))
        partialLength = int32_t(last.GetAsString().size());
    }
    return cursor_->LocateRow(*columns, values, partialLength, options.CaseInsensitive);
  } catch (const EBRNAbortException&) {
    return false;
  } catch (const std::exception&) {
    RaiseAsComponentError();
  }
}

bool TBRNDataSet::Locate(const std::string& keyFields, const std::vector<TVariant>& keyValues,
                         const TLocateOptions& options) {
  // Before-scroll runs even if nothing is found; after-scroll runs only on success.
  DoBeforeScroll();
  if (!locateRecord(keyFields, keyValues, options)) return false;
  Resync();
  DoAfterScroll();
  return true;
}

TVariant TBRNDataSet::Lookup(const std::string& keyFields, const std::vector<TVariant>& keyValues,
                             const std::string& resultField) {
  // Lookup fires no scroll events and leaves the visible record as it is.
  if (!locateRecord(keyFields, keyValues, TLocateOptions{})) return TVariant::Null();
  // The record is read into the temporary buffer; the visible record stays
  // and the next operation puts the cursor back on it.
  const TDataSetState previous = SetTempState(dsCalcFields);
  TVariant result = TVariant::Null();
  TRecordBuffer saved = GetCalcBuffer();
  try {
    // The row and its calc fields are computed in the temporary buffer. The calc buffer is swapped
    // to it and restored on both paths.
    cursor_->GetCurrentRow(RowOf(TempBuffer()), false);
    SetCalcBuffer(TempBuffer());
    CalculateFields(TempBuffer());
    result = GetFieldValue(resultField);
  } catch (...) {
    SetCalcBuffer(saved);
    RestoreState(previous);
    RaiseAsComponentError();
  }
  SetCalcBuffer(saved);
  RestoreState(dsBrowse);
  return result;
}

}  // namespace brn

namespace brn {

TBRNDBDataSet::TBRNDBDataSet(TComponent* owner) : TBRNDataSet(owner) {
  // An auto-session of the same owner names the dataset's session.
  if (TBRNSession* session = FindOwnerAutoSession(owner)) sessionName_ = session->GetSessionName();
}

TBRNDBDataSet::~TBRNDBDataSet() {
  try {
    CancelAndClose();
  } catch (...) {
    // A destructor cannot report.
  }
  // Every usage bit is cleared, so the database is released whatever held it.
  for (int32_t bit = 0; bit < 8; ++bit) {
    try {
      SetDatabaseFlag(bit, false);
    } catch (...) {
      // A destructor cannot report.
    }
  }
}

void TBRNDBDataSet::SetDatabaseName(const std::string& value) {
  // During loading the name is stored without checks. Later, a change that differs only in case is
  // ignored, and a change is refused while a database is held.
  if (IsLoading()) {
    databaseName_ = value;
    return;
  }
  if (TextEqualsIgnoreCase(value, databaseName_)) return;
  CheckInactive();
  NameChanging();
  if (database_ != nullptr) DatabaseError("Cannot perform this operation on an open database");
  databaseName_ = value;
  DataEvent(dePropertyChange);
}

void TBRNDBDataSet::SetSessionName(const std::string& value) {
  if (value == sessionName_) return;
  CheckInactive();
  NameChanging();
  sessionName_ = value;
  DataEvent(dePropertyChange);
}

// Returns the bit's previous state; a bit outside 0..7 answers false and changes nothing. The
// first set bit opens the database and the last cleared bit closes it. Example: mask 0b1 plus bit
// 5 gives 0b100001 with no new open, and clearing bit 0 then keeps the database.
bool TBRNDBDataSet::SetDatabaseFlag(int32_t bit, bool value) {
  if (bit < 0 || bit > 7) return false;
  const uint8_t mask = uint8_t(1u << bit);
  const bool previous = (usage_ & mask) != 0;
  if (value) {
    if (usage_ == 0) {
      database_ = sessionNamed(sessionName_).OpenDatabase(databaseName_);
      database_->RegisterClient(this);
    }
    usage_ = uint8_t(usage_ | mask);
  } else {
    usage_ = uint8_t(usage_ & ~mask);
    if (usage_ == 0 && database_ != nullptr) {
      TBRNDatabase* database = database_;
      database_ = nullptr;
      database->UnRegisterClient(this);
      if (TBRNSession* session = database->GetSession()) session->CloseDatabase(database);
    }
  }
  return previous;
}

void TBRNDBDataSet::OpenWithCursor(TBRNCursor* cursor) {
  // A null cursor only releases bit 0. Otherwise handedCursor_ holds the cursor just while Open
  // runs and is cleared whether or not Open raises.
  if (cursor == nullptr) {
    SetDatabaseFlag(0, false);
    return;
  }
  handedCursor_ = cursor;
  try {
    Open();
  } catch (...) {
    handedCursor_ = nullptr;
    throw;
  }
  handedCursor_ = nullptr;
}

void TBRNDBDataSet::OpenCursor() {
  // Bit 0 opens the database before the cursor is created.
  SetDatabaseFlag(0, true);
  TBRNDataSet::OpenCursor();
}

void TBRNDBDataSet::CloseCursor() {
  TBRNDataSet::CloseCursor();
  // Bit 0 is released only once the cursor is gone.
  SetDatabaseFlag(0, false);
}

void TBRNDBDataSet::PSStartTransaction() {
  // Bit 5 keeps the database open for the transaction and is released if starting it fails.
  SetDatabaseFlag(5, true);
  try {
    database_->StartTransaction({}, -1);
  } catch (...) {
    SetDatabaseFlag(5, false);
    throw;
  }
}

// Bit 5 is released after commit or rollback, whether that raised or not.
void TBRNDBDataSet::PSEndTransaction(bool commit) {
  try {
    if (database_ != nullptr) {
      if (commit)
        database_->Commit(true);
      else
        database_->Rollback();
    }
  } catch (...) {
    SetDatabaseFlag(5, false);
    throw;
  }
  SetDatabaseFlag(5, false);
}

bool TBRNDBDataSet::PSInTransaction() const {
  // Looks the database up by name without opening it, so an unopened database answers false.
  TBRNDatabase* database = sessionNamed(sessionName_).FindDatabase(databaseName_);
  return database != nullptr && database->GetInTransaction();
}

int32_t TBRNDBDataSet::PSExecuteStatement(const std::string& sql, TParams* params,
                                          std::unique_ptr<TBRNQuery>* resultSet) {
  // Bit 5 is restored to its previous state, so a statement run inside a transaction leaves the
  // transaction's hold in place. A result query, when asked for, is created without an owner and
  // held by the caller's pointer.
  const bool previous = SetDatabaseFlag(5, true);
  int32_t rows = 0;
  try {
    if (params != nullptr && params->Count() > 0) SetUnknownParamsToInput(*params);
    TBRNQuery* query = nullptr;
    if (resultSet != nullptr) {
      *resultSet = std::make_unique<TBRNQuery>(nullptr);
      query = resultSet->get();
    }
    rows = database_->Execute(sql, params, query);
  } catch (...) {
    SetDatabaseFlag(5, previous);
    throw;
  }
  SetDatabaseFlag(5, previous);
  return rows;
}

void TBRNDBDataSet::CancelAndClose() {
  const TDataSetState state = GetState();
  // Pending edits, inserts and key edits are cancelled so Close does not meet an unposted record.
  if (state == dsEdit || state == dsInsert || state == dsSetKey) Cancel();
  Close();
}

}  // namespace brn
