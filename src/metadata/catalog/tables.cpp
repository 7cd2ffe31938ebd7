/*
 * Holds the objects that sit in a schema: a versioned base that can keep a copy of its stored
 * record, virtual tables that own column, index and trigger lists, and base tables that add
 * constraints, storage sizes, publishing state and DDL text. Most calls on a table are passed on
 * to each of its lists in a fixed order. Save and load read and write the fields in the same
 * order, and some fields depend on the format version, with 0 meaning the newest format. Base
 * tables also build their internal primary key, check the limits of their sizes, and give out the
 * offsets of their lock regions.
 */
#include "metadata/catalog/tables.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "foundation/core/memory_stream.h"
#include "foundation/core/numeric_helpers.h"
#include "foundation/text/collation.h"
#include "foundation/text/number_text.h"
#include "foundation/text/string_helpers.h"
#include "foundation/types/date_time.h"
#include "metadata/catalog/columns.h"
#include "metadata/catalog/constraints.h"
#include "metadata/catalog/indexes.h"
#include "metadata/catalog/schemas.h"
#include "metadata/catalog/table_differences.h"
#include "metadata/catalog/triggers.h"
#include "metadata/config/authorization_root.h"
#include "metadata/config/users_roles.h"
#include "metadata/core/ddl_text.h"

namespace brn {

namespace {

// A size rounded up to a multiple of 8; values that cannot be rounded
// (negative, or too close to the int32 limit) are kept as given so that
// Validate reports them.
int32_t roundedSize(int32_t value) {
  // For example, 4100 becomes 4104 and 4104 stays 4104. Above INT32_MAX - 7, rounding up would
  // overflow, so such values and negative values pass through unchanged.
  if (value < 0 || value > INT32_MAX - 7) return value;
  return RoundUpToMultiple(value, 8);
}

}  // namespace

// ---------------------------------------------------------------------------
// TBRNPrivilegedSchemaObject

void TBRNPrivilegedSchemaObject::SetVersion(int64_t value) {
  // An unchanged value does not mark the object modified.
  if (Version == value) return;
  Version = value;
  SetModified(true);
}

// Owner is the list that holds the object, and that list's Owner is the schema. Returns nullptr
// when either step is missing or the list's owner is not a schema.
TBRNSchema* TBRNPrivilegedSchemaObject::GetSchema() const {
  if (Owner != nullptr) {
    if (auto* schema = SchemaOf(Owner->Owner)) return schema;
  }
  return nullptr;
}

bool TBRNPrivilegedSchemaObject::VersionLeadsRecord(int64_t formatVersion) {
  // At format version 0 (the newest) or kFormatVersion204 and later, Version follows the base
  // record. Otherwise, a base table writes it after its structure checksum.
  return formatVersion == 0 || formatVersion >= kFormatVersion204;
}

bool TBRNPrivilegedSchemaObject::HasAttributes() const {
  return true;
}

void TBRNPrivilegedSchemaObject::Assign(const TBRNConfigObject* source, bool copyState) {
  TBRNPrivilegedCatalogObject::Assign(source, copyState);
  if (auto* other = dynamic_cast<const TBRNPrivilegedSchemaObject*>(source))
    Version = other->Version;
}

bool TBRNPrivilegedSchemaObject::IsEqual(const TBRNConfigObject* other, bool compareIDs) const {
  auto* that = dynamic_cast<const TBRNPrivilegedSchemaObject*>(other);
  return that != nullptr && TBRNPrivilegedCatalogObject::IsEqual(other, compareIDs) &&
         Version == that->Version;
}

void TBRNPrivilegedSchemaObject::SaveToStream(TBRNMemoryStream& stream, bool structureOnly) {
  TBRNPrivilegedCatalogObject::SaveToStream(stream, structureOnly);
  // A structure-only save always writes Version here, because the base-table structure path never
  // writes it again.
  if (structureOnly || VersionLeadsRecord(GetVersion())) stream.WriteInt64(Version);
}

void TBRNPrivilegedSchemaObject::LoadFromStream(TBRNMemoryStream& stream) {
  // Newly loaded fields mean that any kept record no longer describes the object.
  storedRecordKept_ = false;
  TBRNPrivilegedCatalogObject::LoadFromStream(stream);
  if (VersionLeadsRecord(GetVersion())) Version = readStoredInt64(stream);
}

// Drops the kept record and marks the object changed, so that the next commit resets all its
// links.
bool TBRNPrivilegedSchemaObject::dropStoredRecord() {
  storedRecordKept_ = false;
  changedSinceReset_ = true;
  return false;
}

void TBRNPrivilegedSchemaObject::ResetAllLinks() {
  changedSinceReset_ = false;
  TBRNPrivilegedCatalogObject::ResetAllLinks();
}

// An object changed since its last full reset gets its links reset in full. Otherwise only its
// per-statement state is reset.
void TBRNPrivilegedSchemaObject::ResetLinksAfterCommit() {
  if (changedSinceReset_) {
    ResetAllLinks();
  } else {
    resetStatementState();
  }
}

// Writes the object's full record, reusing the bytes from the last save while the format version
// and the catalog's record generation are both unchanged. A new version or generation, or a
// dropped record, makes it write the record afresh and keep the new bytes.
void TBRNPrivilegedSchemaObject::SaveStoredRecord(TBRNMemoryStream& stream, bool structureOnly) {
  const int64_t version = GetVersion();
  // Only an object of a catalog, stored in full, at a format whose record
  // is made of the object's own fields.
  if (structureOnly || Catalog == nullptr || System || Transient || Temporary ||
      (version != 0 && version < kFormatVersion200)) {
    SaveToStream(stream, structureOnly);
    return;
  }
  // Incrementing the catalog's generation makes every kept record stale at once.
  const uint64_t generation = Catalog->GetStoredRecordGeneration();
  if (storedRecordKept_ && storedRecordVersion_ == version &&
      storedRecordGeneration_ == generation) {
#ifndef NDEBUG
    // The record as the object would write it now must be the kept one.
    TBRNMemoryStream fresh;
    SaveToStream(fresh, false);
    if (size_t(fresh.GetSize()) != storedRecord_.size() ||
        std::memcmp(fresh.GetMemory(), storedRecord_.data(), storedRecord_.size()) != 0) {
      std::fprintf(stderr,
                   "The kept catalog record of the %s %s differs from its fields: a stored "
                   "field changed without ForgetStoredRecord or SetModified\n",
                   GetObjectTypeName().c_str(), Name.c_str());
      std::abort();
    }
#endif
    // An empty kept record writes nothing.
    if (!storedRecord_.empty()) stream.Write(storedRecord_.data(), int32_t(storedRecord_.size()));
    return;
  }
  // The bytes just written are copied from the stream's memory between the two positions, so the
  // stream must still hold everything it has written.
  const int64_t start = stream.GetPosition();
  SaveToStream(stream, false);
  const int64_t end = stream.GetPosition();
  storedRecord_.assign(reinterpret_cast<const char*>(stream.GetMemory()) + start,
                       size_t(end - start));
  storedRecordVersion_ = version;
  storedRecordGeneration_ = generation;
  storedRecordKept_ = true;
}

// ---------------------------------------------------------------------------
// TBRNVirtualTable

TBRNVirtualTable::TBRNVirtualTable(TBRNCatalog* catalog) : TBRNVirtualTable(catalog, nullptr) {}

// Each list is owned by the table and has the table as its owner, so its members can reach the
// table's other lists.
TBRNVirtualTable::TBRNVirtualTable(TBRNCatalog* catalog, TBRNUser* owner)
    : TBRNPrivilegedSchemaObject(catalog, owner),
      Columns(std::make_unique<TBRNColumns>(catalog)),
      Indexes(std::make_unique<TBRNIndexes>(catalog)),
      Triggers(std::make_unique<TBRNTriggers>(catalog)) {
  Columns->Owner = this;
  Indexes->Owner = this;
  Triggers->Owner = this;
}

TBRNVirtualTable::~TBRNVirtualTable() {
  // Members reach their table's other lists while they go.
  Triggers.reset();
  Indexes.reset();
  Columns.reset();
}

// Like SetVersion, marks the object modified only on a real change.
void TBRNVirtualTable::SetLockNumber(int32_t value) {
  if (LockNumber == value) return;
  LockNumber = value;
  SetModified(true);
}

// Adds an internal integer column. The unique_ptr holds the column until AddObject returns; after
// that, the list holds the pointer that is returned.
TBRNColumn* TBRNVirtualTable::AddRowIDColumn() {
  auto column = std::make_unique<TBRNColumn>(Catalog);
  column->Name = kRowIDColumnName;
  column->Internal = true;
  column->SetDataType(dtInteger);
  Columns->AddObject(column.get());
  return column.release();
}

// Lock numbers start at 1, and a table without one (below 1) has no lock region. For example,
// LockNumber 3 gives slot 2: types 1 and 2 start at kTableSharedLockBase + 8192, types 3 and 4 at
// kTableReadLockBase + 8192, and type 5 at kTableTransactionLockBase + 2. Any other type gives 0.
int32_t TBRNVirtualTable::GetLockOffset(uint8_t lockType) const {
  if (LockNumber < 1) return 0;
  const int64_t slot = int64_t(LockNumber) - 1;
  int64_t offset = 0;
  switch (lockType) {
    case 1:
    case 2:
      offset = kTableSharedLockBase + slot * 4096;
      break;
    case 3:
    case 4:
      offset = kTableReadLockBase + slot * 4096;
      break;
    case 5:
      offset = kTableTransactionLockBase + slot;
      break;
    default:
      return 0;
  }
  // The sum is computed in 64 bits, so an offset past the int32 limit raises an error instead of
  // wrapping.
  if (offset > INT32_MAX) throw std::out_of_range("table lock number out of range");
  return int32_t(offset);
}

int32_t TBRNVirtualTable::GetLockLength(uint8_t lockType) const {
  // Length 4096 for types 1 to 4 and 1 for type 5, matching the spacing of the offsets above; any
  // other type gives 0.
  if (lockType >= 1 && lockType <= 4) return 4096;
  return lockType == 5 ? 1 : 0;
}

// The name of a working copy is not checked, since it bears the name of the table it copies.
bool TBRNVirtualTable::ValidatesName() const {
  return !WorkingCopy;
}

// The flag passes to every list. Constraints exist only where ownConstraints returns a list, which
// is base tables.
void TBRNVirtualTable::SetSystem(bool value) {
  TBRNPrivilegedSchemaObject::SetSystem(value);
  Columns->SetSystem(value);
  Indexes->SetSystem(value);
  Triggers->SetSystem(value);
  if (TBRNConstraints* constraints = ownConstraints()) constraints->SetSystem(value);
}

void TBRNVirtualTable::SetTransient(bool value) {
  TBRNPrivilegedSchemaObject::SetTransient(value);
  Columns->SetTransient(value);
  Indexes->SetTransient(value);
  Triggers->SetTransient(value);
  if (TBRNConstraints* constraints = ownConstraints()) constraints->SetTransient(value);
}

void TBRNVirtualTable::SetTemporary(bool value) {
  TBRNPrivilegedSchemaObject::SetTemporary(value);
  Columns->SetTemporary(value);
  Indexes->SetTemporary(value);
  Triggers->SetTemporary(value);
  if (TBRNConstraints* constraints = ownConstraints()) constraints->SetTemporary(value);
}

// This also clears the base's changed-since-reset mark, so the next ResetLinksAfterCommit resets
// only statement state.
void TBRNVirtualTable::ResetAllLinks() {
  TBRNPrivilegedSchemaObject::ResetAllLinks();
  Columns->ResetAllLinks();
  Indexes->ResetAllLinks();
  Triggers->ResetAllLinks();
  if (TBRNConstraints* constraints = ownConstraints()) constraints->ResetAllLinks();
}

void TBRNVirtualTable::Validate() {
  TBRNPrivilegedSchemaObject::Validate();
  Columns->Validate();
  Indexes->Validate();
  Triggers->Validate();
}

void TBRNVirtualTable::Compile() {
  TBRNPrivilegedSchemaObject::Compile();
  Columns->Compile();
  Triggers->Compile();
  if (TBRNConstraints* constraints = ownConstraints()) constraints->Compile();
}

void TBRNVirtualTable::Uncompile() {
  TBRNPrivilegedSchemaObject::Uncompile();
  Columns->Uncompile();
  Triggers->Uncompile();
  if (TBRNConstraints* constraints = ownConstraints()) constraints->Uncompile();
}

bool TBRNVirtualTable::IsReferencedBy(TBRNConfigObject* x) {
  if (TBRNPrivilegedSchemaObject::IsReferencedBy(x) || Columns->IsReferencedBy(x) ||
      Triggers->IsReferencedBy(x))
    return true;
  TBRNConstraints* constraints = ownConstraints();
  return constraints != nullptr && constraints->IsReferencedBy(x);
}

// Asks every base table and view of the default schema to register its references to this table;
// nothing happens without a catalog or a default schema.
void TBRNVirtualTable::CollectReferrers() {
  if (Catalog == nullptr || Catalog->DefaultSchema == nullptr) return;
  Catalog->DefaultSchema->BaseTables->RegisterReferenceTo(this);
  Catalog->DefaultSchema->Views->RegisterReferenceTo(this);
}

void TBRNVirtualTable::PropagateRename(const std::string& newName) {
  if (Catalog == nullptr || Catalog->DefaultSchema == nullptr) return;
  Catalog->DefaultSchema->BaseTables->ReplaceReferencedName(this, newName);
  Catalog->DefaultSchema->Views->ReplaceReferencedName(this, newName);
}

void TBRNVirtualTable::RegisterReferenceTo(TBRNConfigObject* target) {
  // Of a table's members only constraints reference a table or view (a
  // foreign key its target, a source constraint its foreign key's table);
  // columns, indexes and triggers reference columns, routines and modules,
  // and the table itself only authorizations. Asked for a table, a walk
  // over every table then skips the rest.
  if (target != nullptr && target->AsColumnsHolder() != nullptr) {
    if (TBRNConstraints* constraints = ownConstraints()) constraints->RegisterReferenceTo(target);
    return;
  }
  TBRNPrivilegedSchemaObject::RegisterReferenceTo(target);
  Columns->RegisterReferenceTo(target);
  Indexes->RegisterReferenceTo(target);
  Triggers->RegisterReferenceTo(target);
  if (TBRNConstraints* constraints = ownConstraints()) constraints->RegisterReferenceTo(target);
}

void TBRNVirtualTable::ReplaceReferencedID(TBRNConfigObject* target, int32_t newID) {
  Columns->ReplaceReferencedID(target, newID);
  Indexes->ReplaceReferencedID(target, newID);
  Triggers->ReplaceReferencedID(target, newID);
  if (TBRNConstraints* constraints = ownConstraints())
    constraints->ReplaceReferencedID(target, newID);
}

void TBRNVirtualTable::ReplaceReferencedName(TBRNConfigObject* target, const std::string& newName) {
  // The owner and the grants follow a renamed user or role.
  TBRNPrivilegedSchemaObject::ReplaceReferencedName(target, newName);
  Columns->ReplaceReferencedName(target, newName);
  Indexes->ReplaceReferencedName(target, newName);
  Triggers->ReplaceReferencedName(target, newName);
  if (TBRNConstraints* constraints = ownConstraints())
    constraints->ReplaceReferencedName(target, newName);
}

void TBRNVirtualTable::RemoveReferenceTo(TBRNConfigObject* target) {
  // The grants to a dropped user or role go with it, so that a later
  // authorization of the same name does not inherit them.
  TBRNPrivilegedSchemaObject::RemoveReferenceTo(target);
  Indexes->RemoveReferenceTo(target);
}

int64_t TBRNVirtualTable::GetMemorySize() const {
  // The size of the base part, plus the bytes of the fields this class adds (the difference of the
  // two sizeof values), plus what each list reports.
  return TBRNPrivilegedSchemaObject::GetMemorySize() +
         int64_t(sizeof(TBRNVirtualTable) - sizeof(TBRNPrivilegedSchemaObject)) +
         Columns->GetMemorySize() + Indexes->GetMemorySize() + Triggers->GetMemorySize();
}

int32_t TBRNVirtualTable::GetObjectCount() const {
  return TBRNPrivilegedSchemaObject::GetObjectCount() + Columns->GetObjectCount() +
         Indexes->GetObjectCount() + Triggers->GetObjectCount();
}

void TBRNVirtualTable::Assign(const TBRNConfigObject* source, bool copyState) {
  TBRNPrivilegedSchemaObject::Assign(source, copyState);
  auto* other = dynamic_cast<const TBRNVirtualTable*>(source);
  if (other == nullptr) return;
  Columns->Assign(other->Columns.get(), copyState);
  Indexes->Assign(other->Indexes.get(), copyState);
  Triggers->Assign(other->Triggers.get(), copyState);
}

bool TBRNVirtualTable::IsEqual(const TBRNConfigObject* other, bool compareIDs) const {
  auto* that = dynamic_cast<const TBRNVirtualTable*>(other);
  return that != nullptr && TBRNPrivilegedSchemaObject::IsEqual(other, compareIDs) &&
         Columns->IsEqual(that->Columns.get(), compareIDs) &&
         Indexes->IsEqual(that->Indexes.get(), compareIDs) &&
         Triggers->IsEqual(that->Triggers.get(), compareIDs);
}

// Triggers are written here only at format 0 or after kFormatVersion102. At older formats, the
// base-table record writes them after its constraints. The lock number always closes this part.
void TBRNVirtualTable::saveTableLists(TBRNMemoryStream& stream, bool structureOnly) {
  const int64_t version = GetVersion();
  Columns->SaveToStream(stream, structureOnly);
  Indexes->SaveToStream(stream, structureOnly);
  if (version == 0 || version > kFormatVersion102) Triggers->SaveToStream(stream, structureOnly);
  stream.WriteInteger(LockNumber);
}

void TBRNVirtualTable::loadTableLists(TBRNMemoryStream& stream) {
  const int64_t version = GetVersion();
  Columns->LoadFromStream(stream);
  Indexes->LoadFromStream(stream);
  if (version == 0 || version > kFormatVersion102) Triggers->LoadFromStream(stream);
  // Read in the same order saveTableLists writes, with the same version test deciding whether
  // triggers come here.
  const int32_t lockNumber = readStoredInteger(stream);
  // 0 is a table that never got a number; negative numbers would address
  // regions before the table ranges.
  if (lockNumber < 0) RaiseMetadataError("The stored lock number is invalid");
  LockNumber = lockNumber;
}

// ---------------------------------------------------------------------------
// TBRNBaseTable

TBRNBaseTable::TBRNBaseTable(TBRNCatalog* catalog) : TBRNBaseTable(catalog, nullptr) {}

TBRNBaseTable::TBRNBaseTable(TBRNCatalog* catalog, TBRNUser* owner)
    : TBRNVirtualTable(catalog, owner), Constraints(std::make_unique<TBRNConstraints>(catalog)) {
  Constraints->Owner = this;
  // The row size is the columns' row size rounded up to a multiple of 8; for example, 13 becomes
  // 16. Validate recomputes it the same way.
  RowSize = RoundUpToMultiple(Columns->RowSize, 8);
}

// Runs before the virtual table's destructor, so the constraints go while the columns and indexes
// they reach still exist.
TBRNBaseTable::~TBRNBaseTable() {
  // The selections point into the lists; constraints reach the indexes and
  // columns while they go.
  difference_.reset();
  objects_.reset();
  ReferencedTables.reset();
  Constraints.reset();
}

void TBRNBaseTable::RaiseNoCandidateKey(const std::string& targetColumns) const {
  RaiseMetadataError(
      FormatText("No candidate keys exist in the %s table for the foreign key columns [%s]",
                 {Name, targetColumns}));
}

void TBRNBaseTable::RaiseInvalidCompression() const {
  RaiseMetadataError(
      FormatText("The compression %s is invalid", {IntegerToString(PublishCompression)}));
}

// Every integer setter goes through here and marks the object modified only when the stored value
// changes.
void TBRNBaseTable::changeInt(int32_t& field, int32_t value) {
  if (field == value) return;
  field = value;
  SetModified(true);
}

void TBRNBaseTable::SetEncrypted(bool value) {
  if (Encrypted == value) return;
  Encrypted = value;
  SetModified(true);
}

// Rounded before the comparison, so setting 4100 on a table at 4104 changes nothing. Values that
// can't be rounded are stored as given, and Validate reports them.
void TBRNBaseTable::SetIndexPageSize(int32_t value) {
  changeInt(IndexPageSize, roundedSize(value));
}
void TBRNBaseTable::SetBlobBlockSize(int32_t value) {
  changeInt(BlobBlockSize, roundedSize(value));
}
void TBRNBaseTable::SetPublishBlockSize(int32_t value) {
  changeInt(PublishBlockSize, roundedSize(value));
}
void TBRNBaseTable::SetMaxRowBufferSize(int32_t value) {
  // Raised to the minimum. Through these setters a buffer size is never below its minimum, though
  // a loaded value can be.
  changeInt(MaxRowBufferSize, std::max(value, kMinRowBufferSize));
}
void TBRNBaseTable::SetMaxIndexBufferSize(int32_t value) {
  changeInt(MaxIndexBufferSize, std::max(value, kMinIndexBufferSize));
}
void TBRNBaseTable::SetMaxBlobBufferSize(int32_t value) {
  changeInt(MaxBlobBufferSize, std::max(value, kMinBlobBufferSize));
}
void TBRNBaseTable::SetMaxPublishBufferSize(int32_t value) {
  changeInt(MaxPublishBufferSize, std::max(value, kMinPublishBufferSize));
}
void TBRNBaseTable::SetPublishCompression(int32_t value) {
  changeInt(PublishCompression, value);
}
void TBRNBaseTable::SetPublishColumnMode(int32_t value) {
  changeInt(PublishColumnMode, value);
}

// Publishing stamps the current time and a new GUID; unpublishing clears both.
void TBRNBaseTable::SetPublished(bool value) {
  if (Published == value) return;
  Published = value;
  PublishedOn = value ? CurrentTimestamp(false) : 0;
  PublishID = value ? NewGUIDString() : std::string();
  SetModified(true);
}

// Does nothing for a table that is not published.
void TBRNBaseTable::RenewPublishID() {
  if (!Published) return;
  PublishID = NewGUIDString();
  SetModified(true);
}

// Always marks the object modified, even when the checksum is unchanged.
void TBRNBaseTable::UpdateStructureChecksum() {
  StructureChecksum = GetStructureChecksum();
  SetModified(true);
}

void TBRNBaseTable::SetStructureChecksum(uint32_t value) {
  StructureChecksum = value;
  SetModified(true);
}

// Builds the internal primary key on the first column in the list, and by default also builds an
// index that enforces it. A table with no columns is refused with a logic_error.
TBRNConstraint* TBRNBaseTable::AddPrimaryKey(bool withoutIndex) {
  if (Columns->Count() == 0)
    throw std::logic_error("AddPrimaryKey: the table has no column to key on");
  TBRNColumn* keyColumn = Columns->GetItem(0);

  // The unique_ptrs free the new objects if a step throws before they are added. Once added, the
  // lists own them.
  std::unique_ptr<TBRNConstraint> key(static_cast<TBRNConstraint*>(Constraints->NewItem()));
  key->Name = kInternalPrimaryKeyName;
  key->Internal = true;
  key->SetConstraintType(kConstraintPrimaryKey);
  std::unique_ptr<TBRNConstraintColumn> keyEntry(
      static_cast<TBRNConstraintColumn*>(key->Columns->NewItem()));
  keyEntry->SetColumn(keyColumn);
  key->Columns->AddObject(keyEntry.get());
  keyEntry.release();
  Constraints->AddObject(key.get());
  TBRNConstraint* constraint = key.release();
  // With withoutIndex set, the key has no enforcing index.
  if (withoutIndex) return constraint;

  std::unique_ptr<TBRNIndex> index(static_cast<TBRNIndex*>(Indexes->NewItem()));
  index->Name = kInternalPrimaryKeyName;
  index->Internal = true;
  index->SetIndexType(kIndexPrimaryKey);
  std::unique_ptr<TBRNIndexColumn> indexEntry(
      static_cast<TBRNIndexColumn*>(index->Columns->NewItem()));
  indexEntry->SetColumn(keyColumn);
  index->Columns->AddObject(indexEntry.get());
  indexEntry.release();
  Indexes->AddObject(index.get());
  TBRNIndex* added = index.release();
  // The index and the constraint are linked both ways.
  added->SetOwnerConstraint(constraint);
  constraint->SetEnforcingIndex(added);
  return constraint;
}

// Any primary key counts, internal or not, so a user-defined key suppresses the internal one.
void TBRNBaseTable::EnsurePrimaryKey() {
  for (int32_t i = 0; i < Constraints->Count(); ++i) {
    if (Constraints->GetItem(i)->ConstraintType == kConstraintPrimaryKey) return;
  }
  AddPrimaryKey(false);
}

// Only the first constraint that is marked internal and bears the internal key name (in any case)
// is removed. Returns whether one was found.
bool TBRNBaseTable::RemoveInternalPrimaryKey(bool keepIndex) {
  for (int32_t i = 0; i < Constraints->Count(); ++i) {
    TBRNConstraint* constraint = Constraints->GetItem(i);
    if (!constraint->Internal || !TextEqualsIgnoreCase(constraint->Name, kInternalPrimaryKeyName))
      continue;
    if (!keepIndex && constraint->HasEnforcingIndex()) {
      TBRNIndex* index = constraint->GetEnforcingIndex();
      // The index is deleted only if its stored position still holds that same index, so an
      // outdated position removes nothing.
      if (index != nullptr && index->Index >= 0 && index->Index < Indexes->Count() &&
          Indexes->GetItem(index->Index) == index)
        delete Indexes->RemoveObject(index->Index);
    }
    delete Constraints->RemoveObject(i);
    return true;
  }
  return false;
}

// Follows foreign keys through their target tables, depth first. referencesWalk_ makes a table
// already on the walk answer false, which ends cycles, and the guard clears it on every exit. For
// example, if A has a foreign key to B and B one to C, A references C.
bool TBRNBaseTable::ReferencesTable(TBRNBaseTable* other) {
  if (other == nullptr || referencesWalk_) return false;
  referencesWalk_ = true;
  struct Guard {
    bool& Flag;
    ~Guard() { Flag = false; }
  } guard{referencesWalk_};
  for (int32_t i = 0; i < Constraints->Count(); ++i) {
    TBRNConstraint* constraint = Constraints->GetItem(i);
    if (constraint->ConstraintType != kConstraintForeignKey) continue;
    TBRNConfigObject* target = constraint->GetTargetTable();
    if (target == other || target == this) return true;
    auto* table = dynamic_cast<TBRNBaseTable*>(target);
    if (table != nullptr && table->ReferencesTable(other)) return true;
  }
  return false;
}

std::string TBRNBaseTable::GetObjectTypeName() const {
  // A working copy always reports "table", even though it is transient or temporary.
  return (Transient || Temporary) && !WorkingCopy ? "temporary table" : "table";
}

// The order matters: the row-ID column is added first so the internal key has a column to key on,
// and validation runs after the grants and the callback have had their say.
void TBRNBaseTable::CompleteDefinition() {
  AddRowIDColumn();
  AddPrimaryKey(false);
  ApplyDefaultGrants();
  TBRNAuthorizationRoot* root = AuthorizationRootOf(this);
  TBRNRole* publicRole = root != nullptr ? root->GetPublicRole() : nullptr;
  // The public role is granted select only when it lacks that grant already, so no grant is
  // doubled.
  if (publicRole != nullptr && FindGrant(publicRole, pkSelect) < 0)
    Grant(SystemUserOf(this), publicRole, pkSelect);
  if (DefinitionCallback) DefinitionCallback(Catalog, this);
  Validate();
  TBRNVirtualTable::CompleteDefinition();
}

void TBRNBaseTable::GrantAll(TBRNUser* grantor, TBRNAuthorization* grantee) {
  for (int32_t kind : {pkSelect, pkInsert, pkUpdate, pkDelete, pkCreate, pkAlter, pkDrop})
    Grant(grantor, grantee, kind);
}

// System tables get select only; other tables also get insert, update and delete.
void TBRNBaseTable::GrantDefault(TBRNUser* grantor, TBRNAuthorization* grantee) {
  Grant(grantor, grantee, pkSelect);
  if (System) return;
  for (int32_t kind : {pkInsert, pkUpdate, pkDelete}) Grant(grantor, grantee, kind);
}

// Clears the alteration state of the last statement and empties the member selection that
// GetObjects built.
void TBRNBaseTable::resetStatementState() {
  BeingAltered = false;
  ReferencesChanged = false;
  AlterationFlags = 0;
  if (objects_) objects_->Clear();
}

void TBRNBaseTable::ResetLinks() {
  resetStatementState();
  TBRNVirtualTable::ResetLinks();
}

// Checks the lists first, then fills in table IDs, then checks the table's own sizes. The first
// size out of range raises the metadata error, and the later checks are not reached.
void TBRNBaseTable::Validate() {
  TBRNVirtualTable::Validate();
  Constraints->Validate();
  if (!BeingAltered && !WorkingCopy && ID != 0) {
    // A self-reference (or a source entry) made before the table had an ID.
    Constraints->CompleteTableID(ID);
    for (int32_t i = 0; i < Constraints->Count(); ++i) {
      TBRNConstraint* foreignKey = Constraints->GetItem(i);
      // Self-references are completed by CompleteTableID above. Foreign keys whose target ID is
      // not yet known are skipped.
      if (foreignKey->ConstraintType != kConstraintForeignKey || foreignKey->TargetTableID == ID ||
          foreignKey->TargetTableID == 0)
        continue;
      auto* target = dynamic_cast<TBRNBaseTable*>(foreignKey->GetTargetTable());
      if (target == nullptr) continue;
      for (int32_t j = 0; j < target->Constraints->Count(); ++j) {
        TBRNConstraint* key = target->Constraints->GetItem(j);
        if (key->SourceConstraints == nullptr) continue;
        for (int32_t k = 0; k < key->SourceConstraints->Count(); ++k)
          key->SourceConstraints->GetItem(k)->SetSourceTableID(ID);
      }
    }
  }
  // Recomputed here so that changes to the columns are reflected before the size checks.
  RowSize = RoundUpToMultiple(Columns->RowSize, 8);

  // The lambda raises with the limit put into the pattern, for example "The BLOB block size must
  // be a multiple of 8".
  auto below = [this](const char* pattern, int32_t limit) {
    RaiseMetadataError(FormatText(pattern, {IntegerToString(limit)}));
  };
  if (IndexPageSize < kMinIndexPageSize)
    below("The index page size is below the minimum of %s", kMinIndexPageSize);
  if (IndexPageSize % 8 != 0) below("The index page size must be a multiple of %s", 8);
  if (BlobBlockSize < kMinBlockSize)
    below("The BLOB block size is below the minimum of %s", kMinBlockSize);
  if (BlobBlockSize % 8 != 0) below("The BLOB block size must be a multiple of %s", 8);
  if (PublishBlockSize < kMinBlockSize)
    below("The published updates log block size is below the minimum of %s", kMinBlockSize);
  if (PublishBlockSize % 8 != 0)
    below("The published updates log block size must be a multiple of %s", 8);
  if (MaxRowBufferSize < kMinRowBufferSize)
    below("The row buffer size is below the minimum of %s", kMinRowBufferSize);
  if (MaxIndexBufferSize < kMinIndexBufferSize)
    below("The index buffer size is below the minimum of %s", kMinIndexBufferSize);
  if (MaxBlobBufferSize < kMinBlobBufferSize)
    below("The BLOB buffer size is below the minimum of %s", kMinBlobBufferSize);
  if (MaxPublishBufferSize < kMinPublishBufferSize)
    below("The published updates log buffer size is below the minimum of %s",
          kMinPublishBufferSize);
  // Compression levels run from 0 to 9.
  if (PublishCompression < 0 || PublishCompression > 9) RaiseInvalidCompression();
}

int64_t TBRNBaseTable::GetMemorySize() const {
  return TBRNVirtualTable::GetMemorySize() +
         int64_t(sizeof(TBRNBaseTable) - sizeof(TBRNVirtualTable)) + Constraints->GetMemorySize() +
         (ReferencedTables ? ReferencedTables->GetMemorySize() : 0) +
         int64_t(PublishID.size() + AlterSQL.size());
}

int32_t TBRNBaseTable::GetObjectCount() const {
  return TBRNVirtualTable::GetObjectCount() + Constraints->GetObjectCount();
}

// Copies the lists and the storage and publishing fields; the structure checksum is not copied
// here.
void TBRNBaseTable::Assign(const TBRNConfigObject* source, bool copyState) {
  TBRNVirtualTable::Assign(source, copyState);
  auto* other = dynamic_cast<const TBRNBaseTable*>(source);
  if (other == nullptr) return;
  Encrypted = other->Encrypted;
  RowSize = other->RowSize;
  IndexPageSize = other->IndexPageSize;
  BlobBlockSize = other->BlobBlockSize;
  PublishBlockSize = other->PublishBlockSize;
  Constraints->Assign(other->Constraints.get(), copyState);
  MaxRowBufferSize = other->MaxRowBufferSize;
  MaxIndexBufferSize = other->MaxIndexBufferSize;
  MaxBlobBufferSize = other->MaxBlobBufferSize;
  MaxPublishBufferSize = other->MaxPublishBufferSize;
  PublishCompression = other->PublishCompression;
  Published = other->Published;
  PublishedOn = other->PublishedOn;
  PublishID = other->PublishID;
  PublishColumnMode = other->PublishColumnMode;
}

// The structure checksum is compared, so tables that differ only in it are not equal.
bool TBRNBaseTable::IsEqual(const TBRNConfigObject* other, bool compareIDs) const {
  auto* that = dynamic_cast<const TBRNBaseTable*>(other);
  return that != nullptr && TBRNVirtualTable::IsEqual(other, compareIDs) &&
         StructureChecksum == that->StructureChecksum && Encrypted == that->Encrypted &&
         RowSize == that->RowSize && IndexPageSize == that->IndexPageSize &&
         BlobBlockSize == that->BlobBlockSize && PublishBlockSize == that->PublishBlockSize &&
         Constraints->IsEqual(that->Constraints.get(), compareIDs) &&
         MaxRowBufferSize == that->MaxRowBufferSize &&
         MaxIndexBufferSize == that->MaxIndexBufferSize &&
         MaxBlobBufferSize == that->MaxBlobBufferSize;
}

// The structure-only record is shorter: the columns, the indexes (filtered for a working copy),
// then the storage fields. There is no lock number, no constraints and no buffer sizes.
void TBRNBaseTable::SaveToStream(TBRNMemoryStream& stream, bool structureOnly) {
  TBRNPrivilegedSchemaObject::SaveToStream(stream, structureOnly);
  if (structureOnly) {
    Columns->SaveToStream(stream, true);
    if (!WorkingCopy) {
      Indexes->SaveToStream(stream, true);
    } else {
      // A working copy keeps the indexes of the final table only: its
      // temporary constraint indexes without an owner are left out.
      for (int32_t i = 0; i < Indexes->Count(); ++i) {
        TBRNIndex* index = Indexes->GetItem(i);
        if (!index->IsConstraintIndex() || index->OwnerConstraintID != 0)
          index->SaveToStream(stream, true);
      }
    }
    stream.WriteBoolean(Encrypted);
    stream.WriteInteger(RowSize);
    stream.WriteInteger(IndexPageSize);
    stream.WriteInteger(BlobBlockSize);
    stream.WriteInteger(PublishBlockSize);
    stream.WriteInteger(PublishCompression);
    stream.WriteBoolean(Published);
    return;
  }
  // Fields added in later formats are written only at the newest format (0) or at a version that
  // has them. LoadFromStream reads them with the same tests, in the same order.
  const int64_t version = GetVersion();
  const bool newest = version == 0;
  saveTableLists(stream, false);
  stream.WriteInteger(int32_t(StructureChecksum));
  // Version is written here only when the base record did not write it.
  if (!VersionLeadsRecord(version)) stream.WriteInt64(Version);
  stream.WriteBoolean(Encrypted);
  stream.WriteInteger(RowSize);
  stream.WriteInteger(IndexPageSize);
  stream.WriteInteger(BlobBlockSize);
  if (newest || version >= kFormatVersion200) stream.WriteInteger(PublishBlockSize);
  Constraints->SaveToStream(stream, false);
  // At format kFormatVersion102 and earlier, the triggers come after the constraints, not in the
  // table lists.
  if (!newest && version <= kFormatVersion102) Triggers->SaveToStream(stream, false);
  if (newest || version > 10400) {
    stream.WriteInteger(MaxRowBufferSize);
    stream.WriteInteger(MaxIndexBufferSize);
    stream.WriteInteger(MaxBlobBufferSize);
  }
  if (newest || version >= kFormatVersion200) {
    stream.WriteInteger(MaxPublishBufferSize);
    stream.WriteInteger(PublishCompression);
    stream.WriteBoolean(Published);
    stream.WriteInt64(PublishedOn);
    stream.WriteString(PublishID);
  }
  if (newest || version >= kFormatVersion204) stream.WriteInteger(PublishColumnMode);
}

// Mirrors the full SaveToStream: any field added to one must be added to the other at the same
// place and under the same version test.
void TBRNBaseTable::LoadFromStream(TBRNMemoryStream& stream) {
  TBRNPrivilegedSchemaObject::LoadFromStream(stream);
  const int64_t version = GetVersion();
  const bool newest = version == 0;
  loadTableLists(stream);
  StructureChecksum = uint32_t(readStoredInteger(stream));
  if (!VersionLeadsRecord(version)) Version = readStoredInt64(stream);
  Encrypted = readStoredBoolean(stream);
  RowSize = readStoredInteger(stream);
  IndexPageSize = readStoredInteger(stream);
  BlobBlockSize = readStoredInteger(stream);
  if (newest || version >= kFormatVersion200) PublishBlockSize = readStoredInteger(stream);
  Constraints->LoadFromStream(stream);
  if (!newest && version <= kFormatVersion102) Triggers->LoadFromStream(stream);
  if (newest || version > 10400) {
    MaxRowBufferSize = readStoredInteger(stream);
    MaxIndexBufferSize = readStoredInteger(stream);
    MaxBlobBufferSize = readStoredInteger(stream);
  }
  if (newest || version >= kFormatVersion200) {
    MaxPublishBufferSize = readStoredInteger(stream);
    PublishCompression = readStoredInteger(stream);
    Published = readStoredBoolean(stream);
    PublishedOn = readStoredInt64(stream);
    PublishID = readStoredString(stream);
  }
  if (newest || version >= kFormatVersion204) PublishColumnMode = readStoredInteger(stream);
  // The row size is checked only after the whole record has been read.
  if (RowSize < 0) RaiseMetadataError("The stored row size is invalid");
}

// Writes the full definition: the columns and the constraints inside the parentheses, then every
// option. The description and the attributes are trimmed and left out when blank, while the sizes
// are always written.
std::string TBRNBaseTable::GetCreateSQL(bool option1, bool option2) {
  std::string text = "CREATE TABLE " + QuotedName(Name) + "\r\n(\r\n";
  text += Columns->GetCreateSQL(true, false);
  const std::string constraints = Constraints->GetCreateSQL(option1, option2);
  if (!constraints.empty()) text += ",\r\n" + constraints;
  text += "\r\n)";
  const std::string description = TrimTrailingBlanks(Description);
  if (!description.empty()) text += "\r\nDESCRIPTION " + QuotedText(description);
  text += "\r\nVERSION " + VersionText(Version);
  text += ReadOnly ? "\r\nREADONLY" : "\r\nREADWRITE";
  text += Encrypted ? "\r\nENCRYPTED" : "\r\nUNENCRYPTED";
  const std::pair<const char*, int32_t> sizes[] = {
      {"INDEX PAGE SIZE ", IndexPageSize},
      {"BLOB BLOCK SIZE ", BlobBlockSize},
      {"PUBLISH BLOCK SIZE ", PublishBlockSize},
      {"PUBLISH COMPRESSION ", PublishCompression},
      {"MAX ROW BUFFER SIZE ", MaxRowBufferSize},
      {"MAX INDEX BUFFER SIZE ", MaxIndexBufferSize},
      {"MAX BLOB BUFFER SIZE ", MaxBlobBufferSize},
      {"MAX PUBLISH BUFFER SIZE ", MaxPublishBufferSize},
  };
  for (const auto& [clause, value] : sizes)
    text += "\r\n" + std::string(clause) + IntegerToString(value);
  const std::string attributes = TrimTrailingBlanks(Attributes);
  if (!attributes.empty()) text += "\r\nATTRIBUTES " + QuotedText(attributes);
  return text;
}

std::string TBRNBaseTable::GetPostCreateSQL() {
  // Empty for a table outside a reference cycle.
  if (!IsInReferenceCycle()) return "";
  return "ALTER TABLE " + QuotedName(Name) + "\r\n" + Constraints->GetCreateSQL(true, true);
}

std::string TBRNBaseTable::GetPreDropSQL() {
  if (!IsInReferenceCycle()) return "";
  return "ALTER TABLE " + QuotedName(Name) + "\r\n" + Constraints->GetDropSQL(true, true);
}

std::string TBRNBaseTable::GetDropSQL(bool, bool) {
  return "DROP TABLE " + QuotedName(Name);
}

// The text built by the last ComputeDifference, and empty before it is first called.
std::string TBRNBaseTable::GetAlterSQL() {
  return AlterSQL;
}

// ---------------------------------------------------------------------------
// TBRNBaseTables

TBRNBaseTable* TBRNBaseTables::GetTable(int32_t index) const {
  // Items of this list are assumed to be base tables.
  return static_cast<TBRNBaseTable*>(GetItem(index));
}

// Creates a base table that belongs to this list's catalog.
TBRNConfigObject* TBRNBaseTables::CreateItemOwnedBy(TBRNUser* owner) {
  return new TBRNBaseTable(Catalog, owner);
}

std::string TBRNBaseTables::GetObjectTypeName() const {
  return "table";
}

}  // namespace brn
