/*
 * Implements data-aware fields and the dataset's state machine over record buffers that
 * overridable GetRecord and Internal* hooks fill. A TField reads and writes through its dataset's
 * GetFieldData and SetFieldData, converting between its stored type and variant, string, integer,
 * float and boolean forms. TDataSet holds the active record in buffers_[0], a scratch record in
 * buffers_[1] and a calc buffer. Opening allocates them, each scroll step fetches into the scratch
 * buffer and swaps, and insert keeps the old active record in the scratch buffer until post or
 * cancel. SetState broadcasts deUpdateState, while temporary states for old values and calculated
 * fields are set and restored around one access without events.
 */
#include "platform/datasets/data_set.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <stdexcept>
#include <utility>

#include "platform/bcd.h"
#include "platform/datasets/data_source.h"

namespace brn {

namespace {

// Byte-wise comparison without case. The unsigned char cast keeps negative bytes out of tolower's
// undefined range.
bool sameName(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

// Copies the first sizeof(T) bytes, so the buffer must hold at least that many. Callers size it
// from GetDataSize plus one.
template <typename T>
T readAs(const std::vector<uint8_t>& buffer) {
  T value;
  std::memcpy(&value, buffer.data(), sizeof value);
  return value;
}

// The value's bytes in host order, in a buffer that SetData can take.
template <typename T>
std::vector<uint8_t> bytesOf(T value) {
  std::vector<uint8_t> buffer(sizeof value);
  std::memcpy(buffer.data(), &value, sizeof value);
  return buffer;
}

}  // namespace

// ---- TField

TField::TField(TDataSet& dataSet, const std::string& name, TFieldType dataType, int32_t size,
               TFieldKind kind)
    : FieldName(name), DataType(dataType), Size(size), FieldKind(kind), dataSet_(dataSet) {}

// The bytes a value takes in a record buffer. Strings add a terminating zero, so Size 20 takes 21,
// and var bytes add two bytes to Size. Booleans and words are 16-bit. Any type not listed gives 0.
int32_t TField::GetDataSize() const {
  switch (DataType) {
    case ftString:
    case ftFixedChar:
    case ftGuid:
      return Size + 1;
    case ftBytes:
      return Size;
    case ftVarBytes:
      return Size + 2;
    case ftSmallint:
    case ftBoolean:
    case ftWord:
      return 2;
    case ftInteger:
    case ftAutoInc:
    case ftDate:
    case ftTime:
      return 4;
    case ftLargeint:
    case ftFloat:
    case ftCurrency:
    case ftDateTime:
      return 8;
    case ftBCD:
      return int32_t(sizeof(TBcd));
    default:
      return 0;
  }
}

// A false result means the field is null. IsNull and GetAsVariant rely on this.
bool TField::GetData(void* buffer) const {
  return dataSet_.GetFieldData(*this, buffer);
}

void TField::SetData(const void* buffer) {
  dataSet_.SetFieldData(*this, buffer);
}

void TField::Validate(const void*) {
  if (OnValidate) OnValidate(*this);
}

TVariant TField::GetOldValue() const {
  // The dsOldValue state makes GetFieldData answer the value from before the edit. The previous
  // state comes back on both the normal path and the exception path.
  const TDataSetState previous = dataSet_.SetTempState(dsOldValue);
  TVariant value;
  try {
    value = GetAsVariant();
  } catch (...) {
    dataSet_.RestoreState(previous);
    throw;
  }
  dataSet_.RestoreState(previous);
  return value;
}

void TField::SetOldValue(const TVariant& value) {
  dataSet_.SetStateFieldValue(dsOldValue, *this, value);
}

bool TField::IsNull() const {
  // Reads the whole value only to learn whether it is null.
  std::vector<uint8_t> buffer(size_t(GetDataSize()) + 1);
  return !GetData(buffer.data());
}

TVariant TField::GetAsVariant() const {
  std::vector<uint8_t> buffer(size_t(GetDataSize()) + 1);
  if (!GetData(buffer.data())) return TVariant::Null();
  // Booleans are stored as int16 and any nonzero value is true. BCD becomes the currency form's
  // scaled integer. Word, date, time, date-time, currency and byte types have no variant form here
  // and throw.
  switch (DataType) {
    case ftString:
    case ftFixedChar:
    case ftGuid:
      return TVariant::FromString(reinterpret_cast<const char*>(buffer.data()));
    case ftSmallint:
      return TVariant::FromSmallInt(readAs<int16_t>(buffer));
    case ftBoolean:
      return TVariant::FromBoolean(readAs<int16_t>(buffer) != 0);
    case ftInteger:
    case ftAutoInc:
      return TVariant::FromInteger(readAs<int32_t>(buffer));
    case ftLargeint:
      return TVariant::FromInt64(readAs<int64_t>(buffer));
    case ftFloat:
      return TVariant::FromDouble(readAs<double>(buffer));
    case ftBCD: {
      int64_t scaled = 0;
      BcdToCurrency(readAs<TBcd>(buffer), scaled);
      return TVariant::FromCurrency(scaled);
    }
    default:
      throw std::logic_error("TField: no variant form for the field's type");
  }
}

void TField::SetAsVariant(const TVariant& value) {
  // Empty and null clear the field. All three integer widths go through SetAsInteger, and any
  // variant type not listed, currency among them, throws.
  if (value.IsEmptyOrNull()) {
    Clear();
    return;
  }
  switch (value.VType()) {
    case varString:
      SetAsString(value.AsString());
      return;
    case varBoolean:
      SetAsBoolean(value.AsBoolean());
      return;
    case varDouble:
      SetAsFloat(value.AsDouble());
      return;
    case varSmallint:
      SetAsInteger(value.AsSmallInt());
      return;
    case varInteger:
      SetAsInteger(value.AsInteger());
      return;
    case varInt64:
      SetAsInteger(value.AsInt64());
      return;
    default:
      throw std::logic_error("TField: variant type not accepted");
  }
}

std::string TField::GetAsString() const {
  TVariant value = GetAsVariant();
  // A null value gives the empty string. Integer kinds fall to GetAsInteger, which reads the value
  // a second time.
  switch (value.VType()) {
    case varNull:
      return "";
    case varString:
      return value.AsString();
    case varBoolean:
      return value.AsBoolean() ? "True" : "False";
    case varDouble:
      return std::to_string(value.AsDouble());
    default:
      return std::to_string(GetAsInteger());
  }
}

void TField::SetAsString(const std::string& value) {
  switch (DataType) {
    case ftString:
    case ftFixedChar:
    // Copies into a zeroed buffer at most GetDataSize minus one bytes, so the last byte stays a
    // terminator. Longer text is cut: with Size 5, "abcdefg" stores "abcde".
    case ftGuid: {
      std::vector<uint8_t> buffer(size_t(GetDataSize()), 0);
      std::memcpy(buffer.data(), value.data(), std::min(value.size(), buffer.size() - 1));
      SetData(buffer.data());
      return;
    }
    case ftFloat:
      SetAsFloat(std::stod(value));
      return;
    // True only for "True" in any case. Any other text stores false.
    case ftBoolean:
      SetAsBoolean(sameName(value, "True"));
      return;
    default:
      // std::stoll throws std::invalid_argument on text that is not numeric.
      SetAsInteger(std::stoll(value));
  }
}

int64_t TField::GetAsInteger() const {
  TVariant value = GetAsVariant();
  switch (value.VType()) {
    case varNull:
      return 0;
    case varSmallint:
      return value.AsSmallInt();
    case varInteger:
      return value.AsInteger();
    case varInt64:
      return value.AsInt64();
    case varBoolean:
      return value.AsBoolean() ? 1 : 0;
    case varDouble:
      // A double is truncated toward zero, so 2.9 gives 2.
      return int64_t(value.AsDouble());
    case varString:
      return std::stoll(value.AsString());
    default:
      throw std::logic_error("TField: not an integer");
  }
}

void TField::SetAsInteger(int64_t value) {
  // Narrowing keeps the low bits, so 70000 stored in a smallint field reads back as 4464. String
  // fields get the decimal text.
  switch (DataType) {
    case ftSmallint:
      SetData(bytesOf(int16_t(value)).data());
      return;
    case ftInteger:
    case ftAutoInc:
      SetData(bytesOf(int32_t(value)).data());
      return;
    case ftLargeint:
      SetData(bytesOf(int64_t(value)).data());
      return;
    case ftFloat:
      SetAsFloat(double(value));
      return;
    case ftBoolean:
      SetAsBoolean(value != 0);
      return;
    case ftString:
    case ftFixedChar:
      SetAsString(std::to_string(value));
      return;
    default:
      throw std::logic_error("TField: integer not accepted");
  }
}

double TField::GetAsFloat() const {
  TVariant value = GetAsVariant();
  if (value.VType() == varDouble) return value.AsDouble();
  // Currency is scaled by 10000, so 12345 reads as 1.2345.
  if (value.VType() == varCurrency) return double(value.AsCurrency()) / 10000.0;
  return double(GetAsInteger());
}

void TField::SetAsFloat(double value) {
  // A field that is not a float truncates toward zero, so 2.9 stored in an integer field becomes
  // 2.
  if (DataType == ftFloat)
    SetData(bytesOf(value).data());
  else
    SetAsInteger(int64_t(value));
}

bool TField::GetAsBoolean() const {
  return GetAsInteger() != 0;
}

void TField::SetAsBoolean(bool value) {
  // Stored as int16 -1 for true and 0 for false. GetAsVariant treats any nonzero value as true.
  if (DataType == ftBoolean)
    SetData(bytesOf(int16_t(value ? -1 : 0)).data());
  else
    SetAsInteger(value ? 1 : 0);
}

// Copies type and size before the value. A null field gives a null parameter value.
void AssignParamFromField(TParam& param, const TField& field) {
  param.DataType = field.DataType;
  param.Size = field.Size;
  param.SetValue(field.GetAsVariant());
}

// ---- TDataSet

TDataSet::TDataSet(TComponent* owner) : TComponent(owner) {}

TDataSet::~TDataSet() {
  // Iterates over a copy, so the list may change while each source is detached.
  for (TDataSource* source : std::vector<TDataSource*>(dataSources_)) source->SetDataSet(nullptr);
  fields_.clear();
}

void TDataSet::CheckActive() const {
  if (state_ == dsInactive) DatabaseError("Cannot perform this operation on a closed dataset");
}

void TDataSet::CheckInactive() const {
  if (GetActive()) DatabaseError("Cannot perform this operation on an open dataset");
}

void TDataSet::CheckBrowseMode() {
  CheckActive();
  DataEvent(deCheckBrowseMode);
  // A pending edit or insert is posted rather than dropped, and key entry returns to browse.
  if (state_ == dsEdit || state_ == dsInsert) Post();
  else if (state_ == dsSetKey) SetState(dsBrowse);
}

void TDataSet::SetActive(bool value) {
  // Ignored while loading or while doOpen is opening the cursor, so a call made from inside the
  // open does nothing.
  if (IsLoading() || state_ == dsOpening) return;
  if (value == GetActive()) return;
  if (value)
    doOpen();
  else
    doClose();
}

// On failure the state is set to dsBrowse before doClose tears down, as for an open dataset, and
// the error is rethrown without AfterOpen. bof_ is set after GetNextRecords because fillActive
// clears it whenever a record is found.
void TDataSet::doOpen() {
  notify(BeforeOpen);
  state_ = dsOpening;
  try {
    OpenCursor();
    allocateBuffers();
    state_ = dsBrowse;
    InternalFirst();
    GetNextRecords();
    bof_ = true;
  } catch (...) {
    state_ = dsBrowse;
    doClose();
    throw;
  }
  DataEvent(deUpdateState);
  notify(AfterOpen);
}

void TDataSet::doClose() {
  notify(BeforeClose);
  // Cancel runs before CloseCursor, so InternalCancel still has an open cursor.
  if (state_ == dsEdit || state_ == dsInsert || state_ == dsSetKey) {
    // Closing drops what was being edited.
    Cancel();
  }
  CloseCursor();
  freeBuffers();
  state_ = dsInactive;
  recordCount_ = 0;
  bof_ = eof_ = true;
  DataEvent(deUpdateState);
  notify(AfterClose);
}

void TDataSet::OpenCursor() {
  InternalOpen();
}

void TDataSet::CloseCursor() {
  InternalClose();
}

void TDataSet::allocateBuffers() {
  // Index 0 is the active record and index 1 is the scratch record.
  buffers_.push_back(AllocRecordBuffer());
  buffers_.push_back(AllocRecordBuffer());
  calcBuffer_ = AllocRecordBuffer();
}

void TDataSet::freeBuffers() {
  for (TRecordBuffer& buffer : buffers_) FreeRecordBuffer(buffer);
  buffers_.clear();
  // calcBuffer_ can still be null when doOpen failed before allocating it.
  if (calcBuffer_ != nullptr) FreeRecordBuffer(calcBuffer_);
  calcBuffer_ = nullptr;
  currentRecord_ = -1;
}

// Loads the active record with one GetRecord in mode; the dataset is empty
// when it fails.
void TDataSet::fillActive(TGetMode mode) {
  // Example: past the end, GetRecord fails, so the count is 0, currentRecord_ is -1, and both bof_
  // and eof_ are true.
  TGetResult result = GetRecord(buffers_[0], mode);
  recordCount_ = result == grOK ? 1 : 0;
  currentRecord_ = recordCount_ == 1 ? 0 : -1;
  eof_ = recordCount_ == 0;
  bof_ = recordCount_ == 0;
}

int32_t TDataSet::GetNextRecords() {
  fillActive(gmNext);
  return recordCount_;
}

int32_t TDataSet::GetPriorRecords() {
  fillActive(gmPrior);
  return recordCount_;
}

void TDataSet::UpdateCursorPos() {
  // Moves the underlying cursor back onto the active record only when there is one and
  // currentRecord_ is not 0.
  if (recordCount_ > 0 && currentRecord_ != 0) {
    InternalSetToRecord(buffers_[0]);
    currentRecord_ = 0;
  }
}

void TDataSet::Resync() {
  // Tries the current record, then the next, then the prior one, so after deleting the last row
  // the row before it becomes active. Only when all three fail is the dataset empty.
  if (GetRecord(buffers_[0], gmCurrent) == grOK) {
    recordCount_ = 1;
    currentRecord_ = 0;
    bof_ = eof_ = false;
  } else if (GetRecord(buffers_[0], gmNext) == grOK || GetRecord(buffers_[0], gmPrior) == grOK) {
    recordCount_ = 1;
    currentRecord_ = 0;
    bof_ = eof_ = false;
  } else {
    recordCount_ = 0;
    currentRecord_ = -1;
    bof_ = eof_ = true;
  }
  DataEvent(deDataSetChange);
}

void TDataSet::First() {
  CheckBrowseMode();
  DoBeforeScroll();
  InternalFirst();
  GetNextRecords();
  bof_ = true;
  DataEvent(deDataSetChange);
  DoAfterScroll();
}

void TDataSet::Last() {
  CheckBrowseMode();
  DoBeforeScroll();
  InternalLast();
  GetPriorRecords();
  // eof_ is set afterwards because fillActive clears it whenever a record is found.
  eof_ = true;
  DataEvent(deDataSetChange);
  DoAfterScroll();
}

// Example: MoveBy(3) with one record after the active one. The first fetch succeeds and is swapped
// in, the second fails, eof_ becomes true, and the result is 1. A failed fetch lands in the
// scratch buffer, so the last good record stays active. At eof, at bof or for distance 0 it
// returns 0 with no scroll events.
int32_t TDataSet::MoveBy(int32_t distance) {
  CheckBrowseMode();
  int32_t moved = 0;
  if ((distance > 0 && eof_) || (distance < 0 && bof_) || distance == 0) return 0;
  bof_ = eof_ = false;
  DoBeforeScroll();
  UpdateCursorPos();
  const TGetMode mode = distance > 0 ? gmNext : gmPrior;
  const int32_t steps = distance > 0 ? distance : -distance;
  while (moved < steps) {
    if (GetRecord(buffers_[1], mode) != grOK) {
      (mode == gmNext ? eof_ : bof_) = true;
      // The cursor is past the active record now.
      CursorPosChanged();
      break;
    }
    std::swap(buffers_[0], buffers_[1]);
    currentRecord_ = 0;
    ++moved;
  }
  if (recordCount_ == 0) bof_ = eof_ = true;
  DataEvent(deDataSetChange);
  DoAfterScroll();
  return distance > 0 ? moved : -moved;
}

void TDataSet::Refresh() {
  CheckBrowseMode();
  notify(BeforeRefresh);
  // Positions the cursor before InternalRefresh, so Resync reads again at the same record.
  UpdateCursorPos();
  InternalRefresh();
  Resync();
  notify(AfterRefresh);
}

void TDataSet::DoBeforeScroll() {
  notify(BeforeScroll);
}

void TDataSet::DoAfterScroll() {
  notify(AfterScroll);
}

void TDataSet::Edit() {
  if (state_ == dsEdit || state_ == dsInsert) return;
  // On an empty dataset, Edit turns into Insert.
  if (IsEmpty()) {
    Insert();
    return;
  }
  CheckBrowseMode();
  if (!GetCanModify()) DatabaseError("Cannot modify a read-only dataset");
  notify(BeforeEdit);
  UpdateCursorPos();
  InternalEdit();
  SetState(dsEdit);
  DataEvent(deRecordChange);
  notify(AfterEdit);
}

void TDataSet::InitRecord(TRecordBuffer buffer) {
  InternalInitRecord(buffer);
  ClearCalcFields(buffer);
  // Marking the new record bfInserted makes GetBookmark answer an empty bookmark for it.
  SetBookmarkFlag(buffer, bfInserted);
}

void TDataSet::beginInsert(size_t valueCount) {
  CheckBrowseMode();
  if (!GetCanModify()) DatabaseError("Cannot modify a read-only dataset");
  // Too many values are rejected before BeforeInsert fires.
  if (valueCount > fields_.size()) DatabaseError("Too many values for the dataset's fields");
  notify(BeforeInsert);
  DoBeforeScroll();
  UpdateCursorPos();
  // The active record is kept in the temporary buffer until post or cancel
  // reread the position.
  std::swap(buffers_[0], buffers_[1]);
  InitRecord(buffers_[0]);
  CursorPosChanged();
  SetState(dsInsert);
}

void TDataSet::Insert() {
  beginInsert(0);
  try {
    DoOnNewRecord();
  } catch (...) {
    std::swap(buffers_[0], buffers_[1]);
    SetState(dsBrowse);
    Resync();
    throw;
  }
  DataEvent(deDataSetChange);
  notify(AfterInsert);
  DoAfterScroll();
}

// Assigns values[i] to fields_[i] in order and posts through InternalAddRecord rather than
// InternalPost. On failure it unwinds as Cancel does for an insert and rethrows. On success the
// kept record is swapped back and Resync reads the position again.
void TDataSet::addRecord(const std::vector<TVariant>& values, bool append) {
  beginInsert(values.size());
  try {
    DoOnNewRecord();
    for (size_t i = 0; i < values.size(); ++i) fields_[i]->SetAsVariant(values[i]);
    notify(BeforePost);
    InternalAddRecord(buffers_[0], append);
  } catch (...) {
    freeFieldBuffers();
    std::swap(buffers_[0], buffers_[1]);
    SetState(dsBrowse);
    if (recordCount_ > 0) {
      CursorPosChanged();
      UpdateCursorPos();
    }
    Resync();
    throw;
  }
  freeFieldBuffers();
  std::swap(buffers_[0], buffers_[1]);
  SetState(dsBrowse);
  Resync();
  notify(AfterPost);
  DoAfterScroll();
}

// The base cannot add records. A subclass that can overrides this.
void TDataSet::InternalAddRecord(TRecordBuffer, bool) {
  DatabaseError("The dataset cannot add records");
}

void TDataSet::PSExecute() {
  DatabaseError("The dataset has no command to execute");
}

// The base has no master-detail link, so both lists come back empty.
void TDataSet::GetDetailLinkFields(std::vector<TField*>& masterFields,
                                   std::vector<TField*>& detailFields) {
  masterFields.clear();
  detailFields.clear();
}

void TDataSet::SetStateFieldValue(TDataSetState state, TField& field, const TVariant& value) {
  // The temporary state is set without events and restored even when the assignment throws.
  const TDataSetState previous = SetTempState(state);
  try {
    field.SetAsVariant(value);
  } catch (...) {
    RestoreState(previous);
    throw;
  }
  RestoreState(previous);
}

void TDataSet::DoOnNewRecord() {
  notify(OnNewRecord);
}

void TDataSet::Post() {
  // Outside edit or insert, Post only checks that the dataset is active.
  if (state_ != dsEdit && state_ != dsInsert) {
    CheckActive();
    return;
  }
  notify(BeforePost);
  InternalPost();
  freeFieldBuffers();
  SetState(dsBrowse);
  Resync();
  notify(AfterPost);
}

void TDataSet::Cancel() {
  if (state_ == dsSetKey) {
    SetState(dsBrowse);
    return;
  }
  if (state_ != dsEdit && state_ != dsInsert) return;
  notify(BeforeCancel);
  const bool inserting = state_ == dsInsert;
  InternalCancel();
  freeFieldBuffers();
  // Drops the record being inserted by swapping the kept active record back.
  if (inserting) std::swap(buffers_[0], buffers_[1]);
  SetState(dsBrowse);
  if (recordCount_ > 0) {
    CursorPosChanged();
    UpdateCursorPos();
  }
  Resync();
  notify(AfterCancel);
}

void TDataSet::DoBeforeDelete() {
  notify(BeforeDelete);
}

void TDataSet::Delete() {
  CheckActive();
  // Delete during an insert cancels the insert instead.
  if (state_ == dsInsert) {
    Cancel();
    return;
  }
  if (IsEmpty()) DatabaseError("Cannot perform this operation on an empty dataset");
  DoBeforeDelete();
  DoBeforeScroll();
  UpdateCursorPos();
  InternalDelete();
  SetState(dsBrowse);
  Resync();
  notify(AfterDelete);
  DoAfterScroll();
}

void TDataSet::freeFieldBuffers() {
  for (const auto& field : fields_) {
    // Only modified fields have their blob closed and their flag cleared.
    if (!field->Modified) continue;
    CloseBlob(*field);
    field->Modified = false;
  }
}

// Wraps a caught exception as an update error. The message comes from what() for a standard
// exception and is empty otherwise. The error code is copied from previous, or is 0 without one. A
// null error throws std::invalid_argument.
std::unique_ptr<EUpdateError> TDataSet::PSGetUpdateException(std::exception_ptr error,
                                                             const EUpdateError* previous) {
  if (!error) throw std::invalid_argument("PSGetUpdateException needs an exception");
  std::string message;
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& failure) {
    message = failure.what();
  } catch (...) {
    // Not a standard exception: there is no message to carry.
  }
  return std::make_unique<EUpdateError>(message, "", 0, previous ? previous->ErrorCode : 0,
                                        std::move(error));
}

TBookmark TDataSet::GetBookmark() {
  CheckActive();
  // Empty when the dataset is empty or the active record is not bfCurrent, such as an inserted
  // record.
  if (IsEmpty() || GetBookmarkFlag(ActiveBuffer()) != bfCurrent) return {};
  TBookmark bookmark(static_cast<size_t>(bookmarkSize_));
  GetBookmarkData(ActiveBuffer(), bookmark.data());
  return bookmark;
}

void TDataSet::GotoBookmark(const TBookmark& bookmark) {
  // An empty bookmark is a no-op with no scroll events.
  if (bookmark.empty()) return;
  CheckBrowseMode();
  DoBeforeScroll();
  InternalGotoBookmark(bookmark.data());
  Resync();
  DoAfterScroll();
}

TField* TDataSet::FindField(const std::string& name) const {
  for (const auto& field : fields_)
    if (sameName(field->FieldName, name)) return field.get();
  return nullptr;
}

TField& TDataSet::FieldByName(const std::string& name) const {
  TField* field = FindField(name);
  // Unlike FindField, a missing name goes to DatabaseError.
  if (field == nullptr) DatabaseError("Field '" + name + "' not found");
  return *field;
}

TField& TDataSet::AddCalculatedField(const std::string& name, TFieldType dataType, int32_t size,
                                     TFieldKind kind) {
  // Fields can only be added while the dataset is closed.
  CheckInactive();
  fields_.push_back(std::make_unique<TField>(*this, name, dataType, size, kind));
  return *fields_.back();
}

void TDataSet::CreateFields() {
  defaultFields_ = true;
  for (const TFieldDef& def : fieldDefs_) {
    // Skips a def whose name, compared without case, already has a field, so existing fields take
    // the place of generated ones.
    if (FindField(def.Name) != nullptr) continue;
    auto field = std::make_unique<TField>(*this, def.Name, def.DataType, def.Size,
                                          def.InternalCalcField ? fkInternalCalc : fkData);
    field->FieldNo = def.FieldNo;
    field->ReadOnly = def.ReadOnly;
    fields_.push_back(std::move(field));
  }
}

void TDataSet::DestroyFields() {
  // Removes only data and internal calc fields, the kinds CreateFields makes. Calculated and
  // lookup fields stay.
  std::erase_if(fields_, [](const std::unique_ptr<TField>& field) {
    return field->FieldKind == fkData || field->FieldKind == fkInternalCalc;
  });
  defaultFields_ = false;
}

// Lays out calculated and lookup fields one after another, each taking its data size plus one
// byte. Example: an integer (4) then a string of Size 10 (11) get offsets 0 and 5, for a total of
// 17. A data field with FieldNo 0 takes the FieldNo of the def with its name, and the last match
// wins.
void TDataSet::BindFields(bool binding) {
  calcFieldsSize_ = 0;
  if (!binding) return;
  for (const auto& field : fields_) {
    if (field->FieldKind == fkCalculated || field->FieldKind == fkLookup) {
      field->Offset = calcFieldsSize_;
      calcFieldsSize_ += field->GetDataSize() + 1;
    } else if (field->FieldNo == 0) {
      for (const TFieldDef& def : fieldDefs_)
        if (sameName(def.Name, field->FieldName)) field->FieldNo = def.FieldNo;
    }
  }
}

// The base has no storage: every field reads as null and writes are ignored.
bool TDataSet::GetFieldData(const TField&, void*) {
  return false;
}

void TDataSet::SetFieldData(TField&, const void*) {}

void TDataSet::GetCalcFields(TRecordBuffer buffer) {
  // Skipped when there are no calculated fields and no handler. calcBuffer_ points at the buffer
  // being filled and is restored on every path.
  if (calcFieldsSize_ == 0 && !OnCalcFields) return;
  // The calculation state reads and writes the buffer being filled.
  TRecordBuffer saved = calcBuffer_;
  calcBuffer_ = buffer;
  TDataSetState previous = SetTempState(dsCalcFields);
  try {
    CalculateFields(buffer);
  } catch (...) {
    RestoreState(previous);
    calcBuffer_ = saved;
    throw;
  }
  RestoreState(previous);
  calcBuffer_ = saved;
}

void TDataSet::CalculateFields(TRecordBuffer buffer) {
  ClearCalcFields(buffer);
  // In the dsInternalCalc state, OnCalcFields runs only when autoCalcFields_ is set.
  if (autoCalcFields_ || state_ != dsInternalCalc) notify(OnCalcFields);
}

void TDataSet::SetState(TDataSetState value) {
  // An unchanged state sends no event.
  if (state_ == value) return;
  state_ = value;
  DataEvent(deUpdateState);
}

TDataSetState TDataSet::SetTempState(TDataSetState value) {
  // Unlike SetState, this sends no event. It must be paired with RestoreState.
  TDataSetState previous = state_;
  state_ = value;
  return previous;
}

void TDataSet::RestoreState(TDataSetState previous) {
  state_ = previous;
}

void TDataSet::DataEvent(TDataEvent event, TField* field) {
  // A field's OnChange runs only for deFieldChange with a field. The dataset's handler runs next,
  // then each data source, over a copy of the list.
  if (event == deFieldChange && field != nullptr && field->OnChange) field->OnChange(*field);
  if (OnDataEvent) OnDataEvent(event, field);
  for (TDataSource* source : std::vector<TDataSource*>(dataSources_)) source->dataEvent(event, field);
}

void TDataSet::SetKey() {
  CheckBrowseMode();
  SetState(dsSetKey);
  // The record shown is now the key being entered.
  DataEvent(deDataSetChange);
}

void TDataSet::SetFilterText(const std::string& value) {
  filterText_ = value;
}

void TDataSet::SetFiltered(bool value) {
  filtered_ = value;
}

void TDataSet::SetFilterOptions(const TFilterOptions& value) {
  filterOptions_ = value;
}

void TDataSet::SetOnFilterRecord(TFilterRecordEvent value) {
  onFilterRecord_ = std::move(value);
}

void TDataSet::SetBlockReadSize(int32_t value) {
  // A positive size first leaves edit or insert through CheckBrowseMode. While the dataset is
  // active, the state shows whether block read is on.
  if (value > 0) CheckBrowseMode();
  blockReadSize_ = value;
  if (GetActive()) SetState(value > 0 ? dsBlockRead : dsBrowse);
}

void TDataSet::InternalHandleException(const std::exception& error) {
  HandleApplicationException(error);
}

}  // namespace brn
