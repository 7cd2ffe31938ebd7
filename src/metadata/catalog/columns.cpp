/*
 * Models table columns and the list that holds them. A column carries type, size, nullability,
 * identity settings and up to three expressions: generated, computed and default. Its setters
 * normalize through the data-type helpers and mark the column modified only on a real change. The
 * expressions' selection lists of used columns and functions drive referrer registration, renaming
 * and the dependent-column lists that TBRNColumns builds in Compile. TBRNColumns derives row
 * offsets, row size and six filtered lists in RebuildColumnLists, called after the base step of
 * Assign, LoadFromStream and Validate; Changed prunes references to members that left. Columns
 * stream either a full record gated by the stored version or a short structure-only record.
 */
#include "metadata/catalog/columns.h"

#include <limits>
#include <unordered_set>
#include <vector>

#include "foundation/core/memory_stream.h"
#include "foundation/text/collation.h"
#include "foundation/text/number_text.h"
#include "foundation/text/string_helpers.h"
#include "metadata/catalog/catalog.h"
#include "metadata/catalog/schemas.h"
#include "metadata/config/config.h"
#include "metadata/core/referrer_helpers.h"

namespace brn {

namespace {

// The collation bit that SetCaseInsensitiveCollation sets or clears, leaving the other bits alone.
constexpr int32_t kCaseInsensitiveBit = 1 << 20;
// Validate accepts a LOB compression from 0 to this value inclusive, and only 0 for other types.
constexpr int32_t kMaxCompression = 9;
// Both Validate and LoadFromStream reject a scale above this value.
constexpr int32_t kMaxScale = 4;
// The largest row-image size of a value that is not a LOB: a declared length
// plus the two-byte length prefix of variable data.
constexpr int32_t kMaxStoredSize = MaxDeclaredLength + 2;

bool isLob(TBRNDataTypeCode type) {
  return type == dtLob;
}

template <typename T>
void assignChanged(TBRNColumn& column, T& field, const T& value) {
  if (field == value) return;
  field = value;
  column.SetModified(true);
}

// An expression's text for DDL: trailing blanks and control characters cut.
std::string exprText(const TBRNCompiledExpr* expr) {
  return expr != nullptr ? TrimTrailingBlanks(expr->SQL) : std::string();
}

bool sameExpr(const TBRNCompiledExpr* a, const TBRNCompiledExpr* b) {
  // Two absent expressions are equal; one absent and one present are not.
  if (a == nullptr || b == nullptr) return a == b;
  return a->Equals(b);
}

// Matches entries by ID rather than by object, so a list entry counts even when it is a different
// object carrying the same ID.
bool selectionHoldsID(const TBRNSelectedConfigObjects* list, int32_t id) {
  if (list == nullptr) return false;
  for (int32_t i = 0; i < list->Count(); ++i) {
    if (list->GetItem(i)->ID == id) return true;
  }
  return false;
}

}  // namespace

TBRNColumn* TBRNSelectedColumns::GetItem(int32_t index) const {
  return static_cast<TBRNColumn*>(TBRNSelectedConfigObjects::GetItem(index));
}

// ---------------------------------------------------------------------------
// TBRNColumn

TBRNColumn::TBRNColumn(TBRNCatalog* catalog) : TBRNCatalogObject(catalog) {}

TBRNColumn::~TBRNColumn() = default;

// Each Raise helper formats one message from the column's current fields and hands it to
// RaiseMetadataError; Validate and SetRestartIdentity call them.
void TBRNColumn::RaiseInvalidDataType() const {
  RaiseMetadataError(FormatText("The data type %s is invalid", {DataTypeName(DataType, SubType)}));
}

void TBRNColumn::RaiseSizeTooSmall() const {
  RaiseMetadataError("The size is below the minimum of 1");
}

void TBRNColumn::RaiseSizeTooLarge() const {
  RaiseMetadataError(
      FormatText("The size is above the maximum of %s", {IntegerToString(MaxDeclaredLength)}));
}

void TBRNColumn::RaiseScaleTooSmall() const {
  RaiseMetadataError("The scale is below the minimum of 0");
}

void TBRNColumn::RaiseScaleTooLarge() const {
  RaiseMetadataError(
      FormatText("The scale is above the maximum of %s", {IntegerToString(kMaxScale)}));
}

void TBRNColumn::RaiseInvalidIdentityType() const {
  RaiseMetadataError(FormatText("The data type %s is invalid for an identity column",
                                {DataTypeName(DataType, SubType)}));
}

void TBRNColumn::RaiseIdentityWithDefault() const {
  RaiseMetadataError("Default expressions cannot be specified for identity columns");
}

void TBRNColumn::RaiseRestartNotIdentity() const {
  RaiseMetadataError("Only identity columns can have their sequence restarted");
}

void TBRNColumn::RaiseInvalidCompression() const {
  RaiseMetadataError(
      FormatText("The compression %s is invalid", {IntegerToString(BlobCompression)}));
}

void TBRNColumn::RaiseIdentityGenerated() const {
  RaiseMetadataError("Identity columns cannot be also generated columns");
}

void TBRNColumn::RaiseGeneratedWithDefault() const {
  RaiseMetadataError("Default expressions cannot be specified for generated columns");
}

TBRNColumns* TBRNColumn::GetColumns() const {
  // nullptr when the column's Owner is not a column list.
  return dynamic_cast<TBRNColumns*>(Owner);
}

TBRNConfigObject* TBRNColumn::GetTable() const {
  // The table is the list's owner. Compile builds the generated expression only when this is
  // non-null.
  TBRNColumns* columns = GetColumns();
  return columns != nullptr ? columns->Owner : nullptr;
}

// Setters ------------------------------------------------------------------

void TBRNColumn::SetDataType(TBRNDataTypeCode value) {
  // Normalization runs on copies of all six fields, because NormalizeDataType takes each by
  // reference and may rewrite any of them. The column is written and marked modified only if at
  // least one moved.
  TBRNDataTypeCode type = DataType;
  TBRNDataSubType subType = SubType;
  int32_t length = Length, size = Size, scale = Scale, collation = Collation;
  NormalizeDataType(value, type, subType, length, size, scale, collation);
  if (type == DataType && subType == SubType && length == Length && size == Size &&
      scale == Scale && collation == Collation)
    return;
  DataType = type;
  SubType = subType;
  Length = length;
  Size = size;
  Scale = scale;
  Collation = collation;
  SetModified(true);
}

void TBRNColumn::SetSubType(TBRNDataSubType value) {
  TBRNDataSubType subType = SubType;
  int32_t length = Length, size = Size, scale = Scale, collation = Collation;
  NormalizeDataSubType(DataType, value, subType, length, size, scale, collation);
  if (subType == SubType && length == Length && size == Size && scale == Scale &&
      collation == Collation)
    return;
  SubType = subType;
  Length = length;
  Size = size;
  Scale = scale;
  Collation = collation;
  SetModified(true);
}

void TBRNColumn::SetLength(int32_t value) {
  int32_t size = Size, length = Length;
  // The normalized size and length, not the raw value, decide whether anything changed.
  NormalizeDataLength(DataType, SubType, value, true, size, length);
  if (size == Size && length == Length) return;
  Size = size;
  Length = length;
  SetModified(true);
}

void TBRNColumn::SetScale(int32_t value) {
  int32_t scale = Scale;
  NormalizeScale(DataType, SubType, value, scale);
  assignChanged(*this, Scale, scale);
}

void TBRNColumn::SetCollation(int32_t value) {
  int32_t collation = Collation;
  NormalizeCollation(DataType, SubType, value, collation);
  assignChanged(*this, Collation, collation);
}

void TBRNColumn::SetCaseInsensitiveCollation(bool on) {
  // For example, with Collation 5, on gives 5 | 1048576 = 1048581 and off gives 5 back. Either
  // result still passes through NormalizeCollation.
  SetCollation(on ? (Collation | kCaseInsensitiveBit) : (Collation & ~kCaseInsensitiveBit));
}

void TBRNColumn::SetNotNull(bool value) {
  assignChanged(*this, NotNull, value);
}

void TBRNColumn::SetNotNullErrorCode(int32_t value) {
  assignChanged(*this, NotNullErrorCode, value);
}

void TBRNColumn::SetNotNullErrorMessage(const std::string& value) {
  assignChanged(*this, NotNullErrorMessage, value);
}

void TBRNColumn::SetIdentity(bool value) {
  // Checked here as well as in storeIdentity so that an unchanged flag is not marked modified.
  // storeIdentity alone serves Assign and LoadFromStream, which set the flag without marking
  // modified.
  if (identity_ == value) return;
  storeIdentity(value);
  SetModified(true);
}

void TBRNColumn::storeIdentity(bool value) {
  if (identity_ == value) return;
  identity_ = value;
  // The owning list's identity list is rebuilt on every flip, so HasIdentityColumns follows the
  // flag without a RebuildColumnLists.
  if (TBRNColumns* columns = GetColumns()) columns->refreshIdentityColumns();
}

void TBRNColumn::SetIdentityByDefault(bool value) {
  assignChanged(*this, IdentityByDefault, value);
}

void TBRNColumn::SetIdentitySeed(int32_t value) {
  assignChanged(*this, IdentitySeed, value);
}

void TBRNColumn::SetIdentityIncrement(int32_t value) {
  assignChanged(*this, IdentityIncrement, value);
}

void TBRNColumn::SetBlobCompression(int32_t value) {
  assignChanged(*this, BlobCompression, value);
}

void TBRNColumn::SetOrigin(const std::string& value) {
  // A change in letter case only counts as no change, so the old spelling is kept.
  if (TextEqualsIgnoreCase(Origin, value)) return;
  Origin = value;
  SetModified(true);
}

void TBRNColumn::createGeneratedLists() {
  // Each list is created against Config only if missing, so a second call keeps the entries
  // already there.
  if (!UsedColumns) UsedColumns = std::make_unique<TBRNSelectedColumns>(Config);
  if (!UsedFunctions) UsedFunctions = std::make_unique<TBRNSelectedConfigObjects>(Config);
}

void TBRNColumn::freeGeneratedLists() {
  UsedColumns.reset();
  UsedFunctions.reset();
  // CallsFunctions is cleared together with the lists it describes.
  CallsFunctions = false;
}

void TBRNColumn::createDefaultLists() {
  if (!DefaultUsedColumns) DefaultUsedColumns = std::make_unique<TBRNSelectedColumns>(Config);
  if (!DefaultUsedFunctions)
    DefaultUsedFunctions = std::make_unique<TBRNSelectedConfigObjects>(Config);
}

void TBRNColumn::freeDefaultLists() {
  DefaultUsedColumns.reset();
  DefaultUsedFunctions.reset();
}

void TBRNColumn::SetGenerated(bool on) {
  // Generated and computed exclude each other: turning one on first turns the other off. Both
  // share UsedColumns and UsedFunctions, and both make the column read-only.
  if (on == Generated) return;
  if (on) {
    SetComputed(false);
    createGeneratedLists();
    GeneratedExpr = std::make_unique<TBRNGeneratedColumnExpr>(this);
    Generated = true;
    SetReadOnly(true);
  } else {
    // The expression is uncompiled before it is destroyed.
    if (GeneratedExpr) GeneratedExpr->Uncompile();
    GeneratedExpr.reset();
    Generated = false;
    // The lists stay while Computed is still on, since the computed expression uses the same
    // lists.
    if (!Computed) freeGeneratedLists();
  }
  SetModified(true);
}

void TBRNColumn::SetComputed(bool on) {
  if (on == Computed) return;
  if (on) {
    SetGenerated(false);
    createGeneratedLists();
    ComputedExpr = std::make_unique<TBRNComputedColumnExpr>(this);
    Computed = true;
    SetReadOnly(true);
  } else {
    if (ComputedExpr) ComputedExpr->Uncompile();
    ComputedExpr.reset();
    Computed = false;
    if (!Generated) freeGeneratedLists();
  }
  SetModified(true);
}

void TBRNColumn::SetHasDefault(bool on) {
  // The default expression has its own pair of used lists, separate from those of the generated
  // and computed expressions.
  if (on == HasDefault) return;
  if (on) {
    createDefaultLists();
    DefaultExpr = std::make_unique<TBRNDefaultColumnExpr>(this);
  } else {
    if (DefaultExpr) DefaultExpr->Uncompile();
    DefaultExpr.reset();
    freeDefaultLists();
  }
  HasDefault = on;
  SetModified(true);
}

void TBRNColumn::SetRestartIdentity(bool on) {
  // Raises before anything changes when the column is not an identity. This flag is set directly
  // and does not mark the column modified.
  if (on && !identity_) RaiseRestartNotIdentity();
  RestartIdentity = on;
}

// Queries ------------------------------------------------------------------

TBRNSelectedColumns* TBRNColumn::GetDependentColumns() {
  // Created on first request against Config; BuildDependentColumns clears and refills it.
  if (!DependentColumns) DependentColumns = std::make_unique<TBRNSelectedColumns>(Config);
  return DependentColumns.get();
}

int32_t TBRNColumn::GetRowSize() const {
  // For example, a column of Size 4 takes 5 bytes in the row, one more than its size. A LOB takes
  // kBlobReferenceSize whatever its Size.
  return isLob(DataType) ? kBlobReferenceSize : Size + 1;
}

// DDL ----------------------------------------------------------------------

std::string TBRNColumn::collationName() const {
  // Without a catalog or a configuration the name is empty, and GetColumnDefinition then writes no
  // COLLATE clause.
  if (Catalog != nullptr) {
    if (TBRNConfig* config = Catalog->GetConfiguration())
      return config->GetCollationName(Collation);
  }
  return std::string();
}

std::string TBRNColumn::GetColumnDefinition(bool withDescription) const {
  std::string text = DataTypeDefinition(DataType, SubType, Length, Scale);
  if (IsTextDataType(DataType, SubType)) {
    std::string collation = collationName();
    if (!collation.empty()) text += " COLLATE " + QuoteString(collation, '"');
  }
  if (isLob(DataType) && BlobCompression != 0)
    text += " COMPRESSION " + IntegerToString(BlobCompression);
  // At most one of these clauses is written, in this order of priority: generated, identity,
  // computed, default. A column that is an identity and also has a default shows only the identity
  // clause.
  if (Generated) {
    text += " GENERATED ALWAYS AS " + exprText(GeneratedExpr.get());
  } else if (identity_) {
    text += IdentityByDefault ? " GENERATED BY DEFAULT AS IDENTITY (START WITH "
                              : " GENERATED ALWAYS AS IDENTITY (START WITH ";
    text += IntegerToString(IdentitySeed) + ", INCREMENT BY " + IntegerToString(IdentityIncrement) +
            ")";
  } else if (Computed) {
    text += " COMPUTED ALWAYS AS " + exprText(ComputedExpr.get());
  } else if (HasDefault) {
    text += " DEFAULT " + exprText(DefaultExpr.get());
  }
  if (NotNull) {
    text += " NOT NULL";
    // ERROR CODE and MESSAGE are written only for NOT NULL with a non-zero code, so a message
    // without a code does not appear.
    if (NotNullErrorCode != 0) {
      text += " ERROR CODE " + IntegerToString(NotNullErrorCode) + " MESSAGE " +
              QuoteString(TrimTrailingBlanks(NotNullErrorMessage), '\'');
    }
  }
  if (withDescription && !Description.empty())
    text += " DESCRIPTION " + QuoteString(TrimTrailingBlanks(Description), '\'');
  return text;
}

std::string TBRNColumn::GetCreateSQL(bool, bool) {
  return QuoteString(Name, '"') + " " + GetColumnDefinition(true);
}

std::string TBRNColumn::GetAlterSQL() {
  return AlterSQL;
}

std::string TBRNColumn::GetDropSQL(bool, bool) {
  return "DROP COLUMN " + QuoteString(Name, '"');
}

void TBRNColumn::ComputeDifference(int32_t kind, TBRNConfigObject* other, char) {
  // AlterSQL is what GetAlterSQL returns. Clearing it first means an unknown kind, a non-column
  // other or an equal column leaves it empty.
  AlterSQL.clear();
  if (kind == kDifferenceCreate) {
    AlterSQL = "ADD COLUMN " + GetCreateSQL(false, false);
  } else if (kind == kDifferenceAlter) {
    auto* column = dynamic_cast<TBRNColumn*>(other);
    if (column == nullptr || IsEqual(column, false)) return;
    AlterSQL =
        "ALTER COLUMN " + QuoteString(Name, '"') + " AS " + column->GetColumnDefinition(false);
    // The ALTER definition omits descriptions, so a description is appended only when it differs,
    // taken from the other column.
    if (Description != column->Description)
      AlterSQL += " DESCRIPTION " + QuoteString(TrimTrailingBlanks(column->Description), '\'');
  } else if (kind == kDifferenceDrop) {
    AlterSQL = GetDropSQL(false, false);
  }
}

// Object overrides ---------------------------------------------------------

void TBRNColumn::SetInternal(bool value) {
  if (value == Internal) return;
  Internal = value;
  SetModified(true);
}

void TBRNColumn::SetReadOnly(bool value) {
  if (value == ReadOnly) return;
  ReadOnly = value;
  SetModified(true);
}

std::string TBRNColumn::GetName() const {
  return Name;
}

bool TBRNColumn::NameEquals(std::string_view name) const {
  return TextEqualsIgnoreCase(Name, name);
}

std::string TBRNColumn::GetObjectTypeName() const {
  return "column";
}

void TBRNColumn::CollectReferrers() {
  // Only the base tables and views of the default schema are searched for referrers; without a
  // catalog or default schema nothing is registered.
  if (Catalog == nullptr || Catalog->DefaultSchema == nullptr) return;
  Catalog->DefaultSchema->BaseTables->RegisterReferenceTo(this);
  Catalog->DefaultSchema->Views->RegisterReferenceTo(this);
}

void TBRNColumn::PropagateRename(const std::string& newName) {
  if (Catalog == nullptr || Catalog->DefaultSchema == nullptr) {
    // A list without catalog: its own columns are the only referrers.
    if (TBRNColumns* columns = GetColumns()) columns->ReplaceReferencedName(this, newName);
    return;
  }
  Catalog->DefaultSchema->BaseTables->ReplaceReferencedName(this, newName);
  Catalog->DefaultSchema->Views->ReplaceReferencedName(this, newName);
}

void TBRNColumn::RegisterReferenceTo(TBRNConfigObject* target) {
  // The expressions are compiled before the used lists are searched; each reference walk below
  // does the same.
  Compile();
  if (SelectionHolds(UsedColumns.get(), target) || SelectionHolds(UsedFunctions.get(), target) ||
      SelectionHolds(DefaultUsedColumns.get(), target) ||
      SelectionHolds(DefaultUsedFunctions.get(), target)) {
    TBRNSelectedConfigObjects* referrers = target->GetReferrers();
    // A column already among target's referrers is not added a second time.
    if (!SelectionHolds(referrers, this)) referrers->AddObject(this);
  }
}

void TBRNColumn::ReplaceReferencedID(TBRNConfigObject* target, int32_t newID) {
  Compile();
  for (TBRNSelectedConfigObjects* list :
       {static_cast<TBRNSelectedConfigObjects*>(UsedColumns.get()), UsedFunctions.get(),
        static_cast<TBRNSelectedConfigObjects*>(DefaultUsedColumns.get()),
        DefaultUsedFunctions.get()}) {
    if (list != nullptr) list->ReplaceReferencedID(target, newID);
  }
}

void TBRNColumn::ReplaceReferencedName(TBRNConfigObject* target, const std::string& newName) {
  Compile();
  // The old name is read once, before any expression is renamed, so all three expressions replace
  // the same text.
  const std::string oldName = target->GetName();
  auto* targetColumn = dynamic_cast<TBRNColumn*>(target);
  // The column itself, or a column of the same list that an expression uses.
  auto renameIn = [&](TBRNCatalogExpr* expr, TBRNSelectedColumns* usedColumns,
                      TBRNSelectedConfigObjects* usedFunctions) {
    if (expr == nullptr) return;
    // A column target is renamed as a column reference and any other target as a function. Each
    // expression that matches marks the column modified.
    if (targetColumn != nullptr &&
        (targetColumn == this || SelectionHolds(usedColumns, targetColumn))) {
      expr->RenameInText(tkColumnReference, oldName, newName);
      SetModified(true);
    } else if (targetColumn == nullptr && SelectionHolds(usedFunctions, target)) {
      expr->RenameInText(tkFunction, oldName, newName);
      SetModified(true);
    }
  };
  if (Generated) renameIn(GeneratedExpr.get(), UsedColumns.get(), UsedFunctions.get());
  if (Computed) renameIn(ComputedExpr.get(), UsedColumns.get(), UsedFunctions.get());
  if (HasDefault) renameIn(DefaultExpr.get(), DefaultUsedColumns.get(), DefaultUsedFunctions.get());
}

int64_t TBRNColumn::GetMemorySize() const {
  // The subclass adds only what it owns beyond the base: its extra fixed fields (sizeof
  // difference), three strings, the expressions and up to five lists.
  int64_t size = TBRNCatalogObject::GetMemorySize() + sizeof(TBRNColumn) -
                 sizeof(TBRNCatalogObject) + StringMemSize(NotNullErrorMessage) +
                 StringMemSize(Origin) + StringMemSize(AlterSQL);
  for (const TBRNCompiledExpr* expr : {static_cast<const TBRNCompiledExpr*>(GeneratedExpr.get()),
                                       static_cast<const TBRNCompiledExpr*>(ComputedExpr.get()),
                                       static_cast<const TBRNCompiledExpr*>(DefaultExpr.get())}) {
    if (expr != nullptr) size += expr->MemorySize();
  }
  for (const TBRNConfigObject* list :
       {static_cast<const TBRNConfigObject*>(UsedColumns.get()),
        static_cast<const TBRNConfigObject*>(DependentColumns.get()),
        static_cast<const TBRNConfigObject*>(UsedFunctions.get()),
        static_cast<const TBRNConfigObject*>(DefaultUsedColumns.get()),
        static_cast<const TBRNConfigObject*>(DefaultUsedFunctions.get())}) {
    if (list != nullptr) size += list->GetMemorySize();
  }
  return size;
}

void TBRNColumn::Assign(const TBRNConfigObject* source, bool copyState) {
  TBRNCatalogObject::Assign(source, copyState);
  auto* other = dynamic_cast<const TBRNColumn*>(source);
  // A self-assignment or a non-column source copies nothing beyond the base part.
  if (other == nullptr || other == this) return;
  DataType = other->DataType;
  SubType = other->SubType;
  Length = other->Length;
  Size = other->Size;
  Scale = other->Scale;
  Collation = other->Collation;
  NotNull = other->NotNull;
  NotNullErrorCode = other->NotNullErrorCode;
  NotNullErrorMessage = other->NotNullErrorMessage;
  // The flags go through the setters so the expression objects and lists exist before their
  // Assign. The setters mark the column modified when a flag changes.
  SetGenerated(other->Generated);
  if (Generated) GeneratedExpr->Assign(other->GeneratedExpr.get(), copyState);
  // storeIdentity keeps the owning list's identity list in step without marking modified.
  storeIdentity(other->identity_);
  IdentityByDefault = other->IdentityByDefault;
  IdentitySeed = other->IdentitySeed;
  IdentityIncrement = other->IdentityIncrement;
  SetComputed(other->Computed);
  if (Computed) ComputedExpr->Assign(other->ComputedExpr.get(), copyState);
  SetHasDefault(other->HasDefault);
  if (HasDefault) DefaultExpr->Assign(other->DefaultExpr.get(), copyState);
  ReadOnly = other->ReadOnly;
  BlobCompression = other->BlobCompression;
  Origin = other->Origin;
  InUniqueKey = other->InUniqueKey;
  InPrimaryKey = other->InPrimaryKey;
  SourcePosition = other->SourcePosition;
  AlterSourcePosition = other->AlterSourcePosition;
}

bool TBRNColumn::IsEqual(const TBRNConfigObject* other, bool compareIDs) const {
  // ReadOnly and the two source positions are copied by Assign but not compared here.
  if (!TBRNCatalogObject::IsEqual(other, compareIDs)) return false;
  auto* column = dynamic_cast<const TBRNColumn*>(other);
  if (column == nullptr) return false;
  return DataType == column->DataType && SubType == column->SubType && Length == column->Length &&
         Size == column->Size && Scale == column->Scale && Collation == column->Collation &&
         NotNull == column->NotNull && NotNullErrorCode == column->NotNullErrorCode &&
         NotNullErrorMessage == column->NotNullErrorMessage && Generated == column->Generated &&
         sameExpr(GeneratedExpr.get(), column->GeneratedExpr.get()) &&
         identity_ == column->identity_ && IdentityByDefault == column->IdentityByDefault &&
         IdentitySeed == column->IdentitySeed && IdentityIncrement == column->IdentityIncrement &&
         Computed == column->Computed && sameExpr(ComputedExpr.get(), column->ComputedExpr.get()) &&
         HasDefault == column->HasDefault &&
         sameExpr(DefaultExpr.get(), column->DefaultExpr.get()) &&
         BlobCompression == column->BlobCompression &&
         TextEqualsIgnoreCase(Origin, column->Origin) && InUniqueKey == column->InUniqueKey &&
         InPrimaryKey == column->InPrimaryKey;
}

void TBRNColumn::SaveToStream(TBRNMemoryStream& stream, bool structureOnly) {
  TBRNCatalogObject::SaveToStream(stream, structureOnly);
  stream.WriteInteger(DataType);
  stream.WriteInteger(SubType);
  stream.WriteInteger(Length);
  stream.WriteInteger(Size);
  stream.WriteInteger(Scale);
  // The structure-only record is shorter: after the five type fields it holds just the identity
  // and computed flags and the compression, with no expressions or collation.
  if (structureOnly) {
    stream.WriteBoolean(identity_);
    stream.WriteBoolean(Computed);
    stream.WriteInteger(BlobCompression);
    return;
  }
  // Version 0 means no collection or catalog supplied one, and every field is written. Otherwise,
  // for example, a version equal to kFormatVersion100 writes no Generated flag, and the two key
  // flags need at least kFormatVersion107.
  const int64_t version = storedVersion();
  const bool newest = version == 0;
  stream.WriteInteger(Collation);
  stream.WriteBoolean(NotNull);
  // These gates have to match those in LoadFromStream field for field, or every later field is
  // read from the wrong position.
  if (newest || version >= kFormatVersion204) {
    stream.WriteInteger(NotNullErrorCode);
    stream.WriteString(NotNullErrorMessage);
  }
  if (newest || version > kFormatVersion100) {
    stream.WriteBoolean(Generated);
    if (Generated) GeneratedExpr->WriteToStream(stream);
  }
  stream.WriteBoolean(identity_);
  stream.WriteBoolean(IdentityByDefault);
  stream.WriteInteger(IdentitySeed);
  stream.WriteInteger(IdentityIncrement);
  stream.WriteBoolean(Computed);
  if (Computed) ComputedExpr->WriteToStream(stream);
  stream.WriteBoolean(HasDefault);
  if (HasDefault) DefaultExpr->WriteToStream(stream);
  stream.WriteInteger(BlobCompression);
  stream.WriteString(Origin);
  if (newest || version >= kFormatVersion107) {
    stream.WriteBoolean(InUniqueKey);
    stream.WriteBoolean(InPrimaryKey);
  }
}

void TBRNColumn::LoadFromStream(TBRNMemoryStream& stream) {
  TBRNCatalogObject::LoadFromStream(stream);
  const int32_t type = readStoredInteger(stream);
  const int32_t subType = readStoredInteger(stream);
  const int32_t length = readStoredInteger(stream);
  const int32_t size = readStoredInteger(stream);
  const int32_t scale = readStoredInteger(stream);
  // The five type fields are range-checked before any of them is stored, so a bad record raises
  // before DataType, Length, Size or Scale change.
  if (type < dtNull || type > dtDayTimeInterval)
    RaiseMetadataError(FormatText("The stored data type %s is invalid", {IntegerToString(type)}));
  if (length < 0)
    RaiseMetadataError(FormatText("The stored length %s is invalid", {IntegerToString(length)}));
  // A LOB size has no upper bound here; any other type may reach kMaxStoredSize. SubType is taken
  // unchecked.
  if (size < 0 || (type != dtLob && size > kMaxStoredSize))
    RaiseMetadataError(FormatText("The stored size %s is invalid", {IntegerToString(size)}));
  if (scale < 0 || scale > kMaxScale)
    RaiseMetadataError(FormatText("The stored scale %s is invalid", {IntegerToString(scale)}));
  DataType = TBRNDataTypeCode(type);
  SubType = subType;
  Length = length;
  Size = size;
  Scale = scale;
  Collation = readStoredInteger(stream);
  NotNull = readStoredBoolean(stream);

  const int64_t version = storedVersion();
  const bool newest = version == 0;
  // Older records lack these fields, so they are cleared first rather than keeping values from
  // before the load.
  NotNullErrorCode = 0;
  NotNullErrorMessage.clear();
  if (newest || version >= kFormatVersion204) {
    NotNullErrorCode = readStoredInteger(stream);
    NotNullErrorMessage = readStoredString(stream);
  }
  // Each expression is switched on or off as its flag says before its text
  // is read. The flags are set directly: loading changes nothing.
  auto readExpr = [&](bool on, auto& expr, auto makeExpr) {
    if (!on) {
      expr.reset();
      return;
    }
    if (!expr) expr = makeExpr();
    expr->SetText(readStoredString(stream));
  };
  bool generated = false;
  // A record at or below kFormatVersion100 carries no generated flag, so its column loads as not
  // generated.
  if (newest || version > kFormatVersion100) generated = readStoredBoolean(stream);
  Generated = generated;
  if (generated) createGeneratedLists();
  readExpr(generated, GeneratedExpr,
           [this] { return std::make_unique<TBRNGeneratedColumnExpr>(this); });
  storeIdentity(readStoredBoolean(stream));
  IdentityByDefault = readStoredBoolean(stream);
  IdentitySeed = readStoredInteger(stream);
  IdentityIncrement = readStoredInteger(stream);
  Computed = readStoredBoolean(stream);
  if (Computed) createGeneratedLists();
  // The lists are freed only when neither expression is on, since generated and computed share
  // them.
  if (!Generated && !Computed) freeGeneratedLists();
  readExpr(Computed, ComputedExpr,
           [this] { return std::make_unique<TBRNComputedColumnExpr>(this); });
  HasDefault = readStoredBoolean(stream);
  // The default lists follow HasDefault alone, independent of the generated and computed lists.
  if (HasDefault) {
    createDefaultLists();
  } else {
    freeDefaultLists();
  }
  readExpr(HasDefault, DefaultExpr,
           [this] { return std::make_unique<TBRNDefaultColumnExpr>(this); });
  BlobCompression = readStoredInteger(stream);
  Origin = readStoredString(stream);
  // Cleared first for the same reason as the error fields: older records lack them.
  InUniqueKey = false;
  InPrimaryKey = false;
  if (newest || version >= kFormatVersion107) {
    InUniqueKey = readStoredBoolean(stream);
    InPrimaryKey = readStoredBoolean(stream);
  }
}

void TBRNColumn::Validate() {
  TBRNCatalogObject::Validate();
  // For example, Char with Length 0 raises the too-small error. Decimal with Scale 5 raises the
  // too-large scale error. A non-LOB with compression 3 raises the compression error.
  if (DataType == dtNull) RaiseInvalidDataType();
  if (DataType == dtChar || DataType == dtBytes) {
    if (Length <= 0) RaiseSizeTooSmall();
    if (Length > MaxDeclaredLength) RaiseSizeTooLarge();
  } else if (DataType == dtDecimal) {
    if (Scale < 0) RaiseScaleTooSmall();
    if (Scale > kMaxScale) RaiseScaleTooLarge();
  }
  if (isLob(DataType)) {
    if (BlobCompression < 0 || BlobCompression > kMaxCompression) RaiseInvalidCompression();
  } else if (BlobCompression != 0) {
    RaiseInvalidCompression();
  }
  if (identity_) {
    // An identity must be of type Integer and must have no default; a generated column must be
    // neither an identity nor have a default.
    if (DataType != dtInteger) RaiseInvalidIdentityType();
    if (HasDefault) RaiseIdentityWithDefault();
  }
  if (Generated) {
    if (identity_) RaiseIdentityGenerated();
    if (HasDefault) RaiseGeneratedWithDefault();
  }
}

void TBRNColumn::Compile() {
  // The generated expression is compiled only when the list belongs to a table. Computed and
  // default expressions compile whenever they are on.
  if (Generated && GetTable() != nullptr) GeneratedExpr->Compile();
  if (Computed) ComputedExpr->Compile();
  if (HasDefault) DefaultExpr->Compile();
}

void TBRNColumn::Uncompile() {
  if (GeneratedExpr) GeneratedExpr->Uncompile();
  if (ComputedExpr) ComputedExpr->Uncompile();
  if (DefaultExpr) DefaultExpr->Uncompile();
}

void TBRNColumn::CheckNotSystem() const {
  TBRNCatalogObject::CheckNotSystem();
  // The name check ignores case, so "__rowid" is refused as well.
  if (TextEqualsIgnoreCase(Name, "__RowID")) RaiseSystemObject();
}

// ---------------------------------------------------------------------------
// TBRNColumns

TBRNColumns::TBRNColumns(TBRNCatalog* catalog) : TBRNCollection(catalog) {}

TBRNColumns::~TBRNColumns() = default;

TBRNColumn* TBRNColumns::GetItem(int32_t index) const {
  return static_cast<TBRNColumn*>(TBRNCatalogObjects::GetItem(index));
}

TBRNSelectedColumns* TBRNColumns::derivedList(std::unique_ptr<TBRNSelectedColumns>& list) {
  // Each derived list is created on first request against Config and reused afterwards.
  if (!list) list = std::make_unique<TBRNSelectedColumns>(Config);
  return list.get();
}

bool TBRNColumns::HasBlobColumns() const {
  // The Has readers are const and create nothing, so a list that was never built counts as empty.
  return BlobColumns && BlobColumns->Count() > 0;
}

TBRNSelectedColumns* TBRNColumns::GetBlobColumns() {
  return derivedList(BlobColumns);
}

bool TBRNColumns::HasRequiredColumns() const {
  return RequiredColumns && RequiredColumns->Count() > 0;
}

TBRNSelectedColumns* TBRNColumns::GetRequiredColumns() {
  return derivedList(RequiredColumns);
}

bool TBRNColumns::HasGeneratedColumns() const {
  return GeneratedColumns && GeneratedColumns->Count() > 0;
}

TBRNSelectedColumns* TBRNColumns::GetGeneratedColumns() {
  return derivedList(GeneratedColumns);
}

bool TBRNColumns::HasIdentityColumns() const {
  return IdentityColumns && IdentityColumns->Count() > 0;
}

TBRNSelectedColumns* TBRNColumns::GetIdentityColumns() {
  return derivedList(IdentityColumns);
}

TBRNSelectedColumns* TBRNColumns::GetComputedColumns() {
  return derivedList(ComputedColumns);
}

bool TBRNColumns::HasDefaultColumns() const {
  return DefaultColumns && DefaultColumns->Count() > 0;
}

TBRNSelectedColumns* TBRNColumns::GetDefaultColumns() {
  return derivedList(DefaultColumns);
}

void TBRNColumns::refreshIdentityColumns() {
  // Rebuilt from scratch in member order, so the list holds exactly the columns whose identity
  // flag is set now.
  if (IdentityColumns) IdentityColumns->Clear();
  for (int32_t i = 0; i < Count(); ++i) {
    TBRNColumn* column = GetItem(i);
    if (column->IsIdentity()) GetIdentityColumns()->AddObject(column);
  }
}

void TBRNColumns::RebuildColumnLists() {
  for (auto* list : {&BlobColumns, &RequiredColumns, &GeneratedColumns, &IdentityColumns,
                     &ComputedColumns, &DefaultColumns}) {
    if (*list) (*list)->Clear();
  }
  // For example, with members of row size 5 and 9 followed by a computed column, the offsets are
  // header, header+5 and header+14. RowSize is header+14, since a computed column takes no row
  // space.
  int64_t rowSize = kRowHeaderSize;
  for (int32_t i = 0; i < Count(); ++i) {
    TBRNColumn* column = GetItem(i);
    // The int64 sum is checked before each cast and again at the end, so a row past the int32
    // range raises instead of wrapping.
    if (rowSize > std::numeric_limits<int32_t>::max())
      RaiseMetadataError("The row size is above the maximum");
    column->RowOffset = int32_t(rowSize);
    if (column->DataType == dtLob) GetBlobColumns()->AddObject(column);
    if (column->NotNull) GetRequiredColumns()->AddObject(column);
    if (column->Generated) GetGeneratedColumns()->AddObject(column);
    if (column->IsIdentity()) GetIdentityColumns()->AddObject(column);
    if (column->Computed) GetComputedColumns()->AddObject(column);
    if (column->HasDefault) GetDefaultColumns()->AddObject(column);
    if (!column->Computed) rowSize += column->GetRowSize();
  }
  if (rowSize > std::numeric_limits<int32_t>::max())
    RaiseMetadataError("The row size is above the maximum");
  RowSize = int32_t(rowSize);
}

void TBRNColumns::BuildDependentColumns() {
  // Only generated and computed columns depend on others: found in one pass,
  // so that a table without any (the common case, compiled at every open)
  // costs no pass per column.
  std::vector<TBRNColumn*> derived;
  for (int32_t j = 0; j < Count(); ++j)
    if (GetItem(j)->Generated || GetItem(j)->Computed) derived.push_back(GetItem(j));
  for (int32_t i = 0; i < Count(); ++i) {
    TBRNColumn* column = GetItem(i);
    if (column->DependentColumns) column->DependentColumns->Clear();
    // A column's dependents are the generated or computed columns whose UsedColumns hold its ID; a
    // column never depends on itself.
    for (TBRNColumn* other : derived) {
      if (other == column) continue;
      if (selectionHoldsID(other->UsedColumns.get(), column->ID))
        column->GetDependentColumns()->AddObject(other);
    }
    if (column->HasDependentColumns()) {
      // Sorted by ID, so the order does not follow the column order of the list.
      column->DependentColumns->SortByID();
      column->DependentColumns->RemoveDuplicateIDs();
    }
  }
}

std::string TBRNColumns::GetObjectTypeName() const {
  return "column";
}

std::string TBRNColumns::GetParentName() const {
  // The columns of a derived table answer the alias written in the query.
  if (Owner != nullptr && Owner->Transient && Owner->GetObjectTypeName() == "derived table")
    return Owner->LoadedName;
  return TBRNCatalogObjects::GetParentName();
}

int64_t TBRNColumns::GetMemorySize() const {
  int64_t size =
      TBRNCatalogObjects::GetMemorySize() + sizeof(TBRNColumns) - sizeof(TBRNCatalogObjects);
  for (auto* list : {&BlobColumns, &RequiredColumns, &GeneratedColumns, &IdentityColumns,
                     &ComputedColumns, &DefaultColumns}) {
    if (*list) size += (*list)->GetMemorySize();
  }
  return size;
}

void TBRNColumns::Changed() {
  // The identity list is refreshed on every change, even when nothing refers to another column.
  TBRNCatalogObjects::Changed();
  refreshIdentityColumns();
  // Most lists (every cursor's copy, every result table) hold no column
  // that refers to others: nothing can refer to a member that left.
  auto anyReference = [](const TBRNColumn* column) {
    for (const TBRNSelectedColumns* list : {column->UsedColumns.get(),
                                            column->DependentColumns.get(),
                                            column->DefaultUsedColumns.get()})
      if (list != nullptr && list->Count() > 0) return true;
    return false;
  };
  bool referring = false;
  // Stops at the first column that holds any reference, so a list without one returns after a
  // single pass.
  for (int32_t i = 0; i < Count() && !referring; ++i) referring = anyReference(GetItem(i));
  if (!referring) return;
  std::unordered_set<const TBRNConfigObject*> members;
  for (int32_t i = 0; i < Count(); ++i) members.insert(GetItem(i));
  for (int32_t i = 0; i < Count(); ++i) {
    TBRNColumn* column = GetItem(i);
    for (TBRNSelectedColumns* list : {column->UsedColumns.get(), column->DependentColumns.get(),
                                      column->DefaultUsedColumns.get()}) {
      if (list == nullptr) continue;
      // Entries are compared as objects against the current members. The walk runs backwards so
      // that removing entry j leaves the indexes of entries not yet visited unchanged.
      for (int32_t j = list->Count() - 1; j >= 0; --j) {
        if (members.count(list->TBRNConfigObjects::GetItem(j)) == 0) list->RemoveObject(j);
      }
    }
  }
}

void TBRNColumns::Assign(const TBRNConfigObject* source, bool copyState) {
  TBRNCatalogObjects::Assign(source, copyState);
  // Changed first prunes references to columns the copy does not hold; then the offsets and
  // derived lists are rebuilt.
  Changed();
  RebuildColumnLists();
}

void TBRNColumns::LoadFromStream(TBRNMemoryStream& stream) {
  TBRNCatalogObjects::LoadFromStream(stream);
  // Columns of a catalog carry IDs of the catalog's counter, once each.
  if (Catalog != nullptr) {
    std::unordered_set<int32_t> ids;
    for (int32_t i = 0; i < Count(); ++i) {
      const int32_t id = GetItem(i)->ID;
      // For example, IDs 3 and 0 raise on the 0, and 3 and 3 raise on the second 3; a list without
      // a catalog skips the check.
      if (id <= 0 || !ids.insert(id).second)
        GetItem(i)->RaiseMetadataError(
            FormatText("The object ID %s is invalid", {IntegerToString(id)}));
    }
  }
  RebuildColumnLists();
}

void TBRNColumns::Validate() {
  TBRNCatalogObjects::Validate();
  // The rebuild is repeated here, so a row that has grown too large raises during validation.
  RebuildColumnLists();
}

void TBRNColumns::Compile() {
  TBRNCatalogObjects::Compile();
  // Dependent columns are built only after the base compile has run for every member.
  BuildDependentColumns();
}

}  // namespace brn
