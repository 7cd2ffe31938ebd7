/*
 * Keeps the constraints of a table (primary key, unique, foreign key and check) and the small
 * objects they own. Each TBRNConstraint holds only the parts its type needs; createKindLists
 * creates or frees them whenever the type is set, assigned or loaded. The enforcing index, target
 * table, target constraint and source table are stored as IDs. They are resolved on demand through
 * cached links, which ResetLinks clears after Assign and LoadFromStream. Reference tracking
 * (RegisterReferenceTo, ReplaceReferencedID, ReplaceReferencedName) compiles the check condition
 * first so that its column and function selections are filled. The DDL methods build CREATE, ALTER
 * and DROP text from BuildDefinition.
 */
#include "metadata/catalog/constraints.h"

#include <stdexcept>
#include <type_traits>

#include "foundation/core/memory_stream.h"
#include "foundation/text/collation.h"
#include "foundation/text/exception.h"
#include "foundation/text/number_text.h"
#include "foundation/text/string_helpers.h"
#include "metadata/catalog/catalog.h"
#include "metadata/catalog/columns.h"
#include "metadata/catalog/indexes.h"
#include "metadata/catalog/schemas.h"
#include "metadata/catalog/table_holder.h"
#include "metadata/core/ddl_text.h"
#include "metadata/core/referrer_helpers.h"
#include "sql/tree/expr_operations.h"
#include "sql/tree/expr_token.h"

namespace brn {

namespace {

// An empty description gives no clause; otherwise the clause starts on a new line (CRLF) so it
// follows the definition as its own line.
std::string descriptionClause(const std::string& description) {
  return description.empty() ? std::string() : "\r\nDESCRIPTION " + QuotedText(description);
}

// An object counts as a table here only when it is a TBRNTableHolder; any other columns holder
// does not.
bool isTable(const TBRNConfigObject* object) {
  return dynamic_cast<const TBRNTableHolder*>(object) != nullptr;
}

// nullptr when table is nullptr or is not a table holder, so callers need only one null check.
TBRNConstraints* constraintsOf(TBRNConfigObject* table) {
  TBRNTableHolder* holder = TableHolderOf(table);
  return holder != nullptr ? holder->GetConstraints() : nullptr;
}

}  // namespace

// ---------------------------------------------------------------------------
// TBRNConstraintColumn

TBRNConstraintColumn::TBRNConstraintColumn(TBRNCatalog* catalog) : TBRNColumnReference(catalog) {}

void TBRNConstraintColumn::RaiseBlobInConstraint() const {
  RaiseMetadataError(FormatText("The BLOB column %s cannot be used in a constraint", {GetName()}));
}

// A column's owner is its column list, and that list's owner is the constraint; nullptr when the
// column is detached or its list belongs to something else.
TBRNConstraint* TBRNConstraintColumn::GetConstraint() const {
  return Owner != nullptr ? dynamic_cast<TBRNConstraint*>(Owner->Owner) : nullptr;
}

// Names in the key columns bind against the columns of the constraint's own table; nullptr while
// the constraint has no table.
TBRNColumns* TBRNConstraintColumn::lookupColumns() const {
  TBRNConstraint* constraint = GetConstraint();
  return constraint != nullptr ? ColumnsOf(constraint->GetTable()) : nullptr;
}

TBRNConfigObject* TBRNConstraintColumn::holderObject() const {
  return GetConstraint();
}

// dynamic_cast also accepts the TBRNTargetTableColumn subclass, so key columns and target columns
// count as the same kind.
bool TBRNConstraintColumn::isSameKind(const TBRNColumnReference& other) const {
  return dynamic_cast<const TBRNConstraintColumn*>(&other) != nullptr;
}

std::string TBRNConstraintColumn::GetObjectTypeName() const {
  return "constraint column";
}

// The constraint's root (its table), or this column itself while it belongs to no constraint.
TBRNConfigObject* TBRNConstraintColumn::GetRootObject() {
  TBRNConstraint* constraint = GetConstraint();
  return constraint != nullptr ? constraint->GetRootObject() : this;
}

// A column that does not resolve (nullptr) passes; only a resolved column of type dtLob is
// refused.
void TBRNConstraintColumn::Validate() {
  TBRNCatalogObject::Validate();
  TBRNColumn* column = GetColumn();
  if (column != nullptr && column->DataType == dtLob) RaiseBlobInConstraint();
}

// TBRNTargetTableColumn

TBRNColumns* TBRNTargetTableColumn::lookupColumns() const {
  TBRNConstraint* constraint = GetConstraint();
  return constraint != nullptr ? ColumnsOf(constraint->GetTargetTable()) : nullptr;
}

// Calls TBRNCatalogObject::Validate directly, bypassing TBRNConstraintColumn::Validate, so the
// BLOB check is not applied to target columns.
void TBRNTargetTableColumn::Validate() {
  TBRNCatalogObject::Validate();
}

void TBRNTargetTableColumn::RegisterReferenceTo(TBRNConfigObject* target) {
  TBRNConstraintColumn::RegisterReferenceTo(target);
}

// ---------------------------------------------------------------------------
// TBRNSourceConstraint

TBRNSourceConstraint::TBRNSourceConstraint(TBRNCatalog* catalog) : TBRNCatalogObject(catalog) {}

// Same owner chain as a constraint column: entry, then the source list, then the constraint.
TBRNConstraint* TBRNSourceConstraint::GetConstraint() const {
  return Owner != nullptr ? dynamic_cast<TBRNConstraint*>(Owner->Owner) : nullptr;
}

// The cached link is used while it is valid for Config. Otherwise the constraint's own table is
// taken when its ID matches, as for a self-referencing foreign key; failing that, the schema's
// base tables are searched by SourceTableID, and the result is stored in the link.
TBRNConfigObject* TBRNSourceConstraint::GetSourceTable() const {
  if (auto* cached = table_.Get(Config)) return cached;
  TBRNConstraint* constraint = GetConstraint();
  TBRNConfigObject* own = constraint != nullptr ? constraint->GetTable() : nullptr;
  TBRNConfigObject* found = nullptr;
  if (own != nullptr && own->ID == SourceTableID) {
    found = own;
  } else {
    TBRNSchema* schema = constraint != nullptr ? constraint->GetSchema() : nullptr;
    // Without a schema there is nowhere to search; nullptr is returned and the link is left
    // unchanged.
    if (schema == nullptr) return nullptr;
    found = schema->BaseTables->FindByID(SourceTableID, true);
  }
  table_.Set(found, Config);
  return found;
}

// The referencing foreign key is looked up by SourceConstraintID among the constraints of the
// source table; nullptr when that table is unresolved or is not a table holder.
TBRNConstraint* TBRNSourceConstraint::GetSourceConstraint() const {
  if (auto* cached = constraint_.Get(Config)) return static_cast<TBRNConstraint*>(cached);
  TBRNConstraints* constraints = constraintsOf(GetSourceTable());
  if (constraints == nullptr) return nullptr;
  auto* found = static_cast<TBRNConstraint*>(constraints->FindByID(SourceConstraintID, true));
  constraint_.Set(found, Config);
  return found;
}

// The link is refreshed on every call, but the entry is marked modified only when the stored ID
// actually changes; nullptr stores ID 0.
void TBRNSourceConstraint::SetSourceTable(TBRNConfigObject* table) {
  table_.Set(table, Config);
  const int32_t id = table != nullptr ? table->ID : 0;
  if (SourceTableID == id) return;
  SourceTableID = id;
  SetModified(true);
}

void TBRNSourceConstraint::SetSourceConstraint(TBRNConstraint* constraint) {
  constraint_.Set(constraint, Config);
  const int32_t id = constraint != nullptr ? constraint->ID : 0;
  if (SourceConstraintID == id) return;
  SourceConstraintID = id;
  SetModified(true);
}

// Only fills an ID that is still 0, and ignores 0 as input, so an existing source table ID is
// never overwritten.
void TBRNSourceConstraint::SetSourceTableID(int32_t id) {
  if (SourceTableID != 0 || id == 0) return;
  SourceTableID = id;
  SetModified(true);
}

// The entry has no name of its own and shows the name of the foreign key it stands for; any
// resolution error gives an empty name instead of propagating.
std::string TBRNSourceConstraint::GetName() const {
  try {
    TBRNConstraint* constraint = GetSourceConstraint();
    return constraint != nullptr ? constraint->Name : std::string();
  } catch (const EBRNException&) {
    return std::string();
  }
}

// The Name field is never used for these entries; GetName derives the name instead.
bool TBRNSourceConstraint::HasName() const {
  return false;
}

std::string TBRNSourceConstraint::GetObjectTypeName() const {
  return "source constraint";
}

// Both cached links are dropped so that the next Get resolves again from the IDs.
void TBRNSourceConstraint::ResetLinks() {
  table_.Reset();
  constraint_.Reset();
  TBRNCatalogObject::ResetLinks();
}

// Only a table whose ID is SourceTableID and which resolves to the same object qualifies. The
// referrer recorded is the owning constraint, not this entry.
void TBRNSourceConstraint::RegisterReferenceTo(TBRNConfigObject* target) {
  // The referenced constraint depends on the table of each of its foreign
  // keys.
  TBRNConstraint* constraint = GetConstraint();
  if (constraint == nullptr || !isTable(target) || target->ID != SourceTableID) return;
  if (target == GetSourceTable()) AddReferrerOnce(target, constraint);
}

// A table matching SourceTableID takes precedence over a constraint matching SourceConstraintID.
// At most one ID changes per call, and its cache is reset so that the next lookup uses the new ID.
void TBRNSourceConstraint::ReplaceReferencedID(TBRNConfigObject* target, int32_t newID) {
  if (isTable(target) && target->ID == SourceTableID) {
    SourceTableID = newID;
    table_.Reset();
    SetModified(true);
  } else if (dynamic_cast<TBRNConstraint*>(target) != nullptr && target->ID == SourceConstraintID) {
    SourceConstraintID = newID;
    constraint_.Reset();
    SetModified(true);
  }
}

// Only the IDs are copied; links are reset because the source's cached objects may not be valid
// for this copy.
void TBRNSourceConstraint::Assign(const TBRNConfigObject* source, bool copyState) {
  TBRNCatalogObject::Assign(source, copyState);
  if (auto* other = dynamic_cast<const TBRNSourceConstraint*>(source)) {
    SourceTableID = other->SourceTableID;
    SourceConstraintID = other->SourceConstraintID;
  }
  ResetLinks();
}

// With compareIDs the two IDs decide. Otherwise the source table names and the entry names are
// compared case-insensitively; an unresolvable side counts as an empty name, so two unresolvable
// entries compare equal.
bool TBRNSourceConstraint::IsEqual(const TBRNConfigObject* other, bool compareIDs) const {
  auto* entry = dynamic_cast<const TBRNSourceConstraint*>(other);
  if (entry == nullptr) return false;
  if (compareIDs)
    return SourceTableID == entry->SourceTableID && SourceConstraintID == entry->SourceConstraintID;
  auto tableName = [](const TBRNSourceConstraint* e) {
    try {
      TBRNConfigObject* table = e->GetSourceTable();
      return table != nullptr ? table->Name : std::string();
    } catch (const EBRNException&) {
      return std::string();
    }
  };
  return TextEqualsIgnoreCase(tableName(this), tableName(entry)) &&
         TextEqualsIgnoreCase(GetName(), other->GetName());
}

// Record after the base record: SourceTableID, then SourceConstraintID, each as an integer.
void TBRNSourceConstraint::SaveToStream(TBRNMemoryStream& stream, bool structureOnly) {
  TBRNCatalogObject::SaveToStream(stream, structureOnly);
  stream.WriteInteger(SourceTableID);
  stream.WriteInteger(SourceConstraintID);
}

void TBRNSourceConstraint::LoadFromStream(TBRNMemoryStream& stream) {
  TBRNCatalogObject::LoadFromStream(stream);
  SourceTableID = readStoredInteger(stream);
  SourceConstraintID = readStoredInteger(stream);
  // The loaded IDs may name other objects than the cached links did.
  ResetLinks();
}

// ---------------------------------------------------------------------------
// Collections

TBRNConstraintColumn* TBRNConstraintColumns::GetItem(int32_t index) const {
  return static_cast<TBRNConstraintColumn*>(TBRNCatalogObjects::GetItem(index));
}

std::string TBRNConstraintColumns::GetObjectTypeName() const {
  return "constraint column";
}

TBRNSourceConstraint* TBRNSourceConstraints::GetItem(int32_t index) const {
  return static_cast<TBRNSourceConstraint*>(TBRNCatalogObjects::GetItem(index));
}

std::string TBRNSourceConstraints::GetObjectTypeName() const {
  return "source constraint";
}

// Entries are never matched by key, since they have no name of their own.
bool TBRNSourceConstraints::SameKey(const TBRNConfigObject*, const TBRNConfigObject*) const {
  return false;
}

std::string TBRNSourceConstraints::GetSQLSeparator() const {
  return ",\r\n";
}

TBRNConstraint* TBRNConstraints::GetItem(int32_t index) const {
  return static_cast<TBRNConstraint*>(TBRNCatalogObjects::GetItem(index));
}

std::string TBRNConstraints::GetObjectTypeName() const {
  return "constraint";
}

// Any two primary keys count as the same key whatever their names; every other pair is matched by
// case-insensitive name.
bool TBRNConstraints::SameKey(const TBRNConfigObject* a, const TBRNConfigObject* b) const {
  auto* x = dynamic_cast<const TBRNConstraint*>(a);
  auto* y = dynamic_cast<const TBRNConstraint*>(b);
  if (x != nullptr && y != nullptr && x->ConstraintType == kConstraintPrimaryKey &&
      y->ConstraintType == kConstraintPrimaryKey)
    return true;
  return TextEqualsIgnoreCase(a->GetName(), b->GetName());
}

std::string TBRNConstraints::GetSQLSeparator() const {
  return ",\r\n";
}

// Fills the table's new ID into foreign keys and source entries that still hold 0 (self-references
// made before the table had an ID). The setters ignore entries that already hold an ID. Example: a
// self-referencing foreign key with TargetTableID 0 and SelfReference set, on a table that gets ID
// 12, ends with TargetTableID 12 and SelfReference cleared, and GetTargetTable then finds the own
// table by that ID.
void TBRNConstraints::CompleteTableID(int32_t tableID) {
  for (int32_t i = 0; i < Count(); ++i) {
    TBRNConstraint* constraint = GetItem(i);
    if (constraint->ConstraintType == kConstraintForeignKey) constraint->SetTargetTableID(tableID);
    if (constraint->SourceConstraints) {
      for (int32_t j = 0; j < constraint->SourceConstraints->Count(); ++j)
        constraint->SourceConstraints->GetItem(j)->SetSourceTableID(tableID);
    }
  }
}

// ---------------------------------------------------------------------------
// TBRNCheckExpr

TBRNCheckExpr::TBRNCheckExpr(TBRNConstraint* constraint)
    : TBRNCatalogExpr(constraint), Constraint(constraint) {
  // The condition binds against the constraint's catalog.
  SetCatalog(constraint->Catalog);
}

// For example, a constraint named CK1 gives "CK1 check constraint expression".
std::string TBRNCheckExpr::GetKindName() const {
  return Constraint->Name + " check constraint expression";
}

// The table whose columns the condition's unqualified references bind to.
TBRNConfigObject* TBRNCheckExpr::GetOwnerTable() const {
  return Constraint->GetTable();
}

// Empty when the constraint has no schema, which happens only if neither its table's schema nor
// the catalog's default schema exists.
void TBRNCheckExpr::GetContextSchemaName(const TBRNExprToken*, std::string& Name) {
  TBRNSchema* schema = Constraint->GetSchema();
  Name = schema != nullptr ? schema->Name : std::string();
}

// Empty while the constraint is not attached to a table.
void TBRNCheckExpr::GetContextTableName(const TBRNExprToken*, std::string& Name) {
  TBRNConfigObject* table = Constraint->GetTable();
  Name = table != nullptr ? table->Name : std::string();
}

// Node->Index is a position in the own table's column list; out-of-range positions are skipped,
// and duplicates are removed later in AfterCompile.
void TBRNCheckExpr::AddColumnDependency(TBRNExprToken* Node) {
  // A reference bound to a row of its own names another table's column.
  if (Node == nullptr || Node->Link != nullptr || !Constraint->ReferencedColumns) return;
  TBRNColumns* columns = ColumnsOf(Constraint->GetTable());
  if (columns == nullptr || Node->Index < 0 || Node->Index >= columns->Count()) return;
  Constraint->ReferencedColumns->AddObject(columns->GetItem(Node->Index));
}

// Only user-function calls count; Index is a position in the default schema's Functions list, and
// out-of-range positions are skipped.
void TBRNCheckExpr::AddFunctionDependency(TBRNExprToken* Node) {
  if (Node == nullptr || Node->Operation != opUserFunction || !Constraint->ReferencedFunctions)
    return;
  TBRNCatalog* catalog = Constraint->Catalog;
  if (catalog == nullptr || catalog->DefaultSchema == nullptr) return;
  TBRNConfigObjects* functions = catalog->DefaultSchema->Functions.get();
  if (Node->Index < 0 || Node->Index >= functions->Count()) return;
  Constraint->ReferencedFunctions->AddObject(functions->GetItem(Node->Index));
}

// Sorting by ID and dropping duplicates means a column used twice in the condition is listed once
// in each selection.
void TBRNCheckExpr::AfterCompile() {
  SortUniqueByID(Constraint->ReferencedColumns.get());
  SortUniqueByID(Constraint->ReferencedFunctions.get());
}

// Emptied so that the next Compile refills the selections from scratch rather than appending to
// stale entries.
void TBRNCheckExpr::AfterUncompile() {
  if (Constraint->ReferencedColumns) Constraint->ReferencedColumns->Clear();
  if (Constraint->ReferencedFunctions) Constraint->ReferencedFunctions->Clear();
}

// ---------------------------------------------------------------------------
// TBRNConstraint

TBRNConstraint::TBRNConstraint(TBRNCatalog* catalog) : TBRNCatalogObject(catalog) {}

TBRNConstraint::~TBRNConstraint() {
  // The condition's dependency lists go before the condition that fills them.
  CheckExpr.reset();
}

void TBRNConstraint::RaiseInvalidConstraintType() const {
  RaiseMetadataError("The constraint type is invalid");
}

void TBRNConstraint::RaiseInvalidAction() const {
  RaiseMetadataError("The constraint update or delete action is invalid or not supported");
}

// Display name of an update or delete action; an unknown code gives an empty string, which
// BuildDefinition would print as an empty action.
std::string TBRNConstraint::GetActionName(uint32_t action) {
  switch (action) {
    case kActionNoAction:
      return "No Action";
    case kActionCascade:
      return "Cascade";
    case kActionSetNull:
      return "Set Null";
    case kActionSetDefault:
      return "Set Default";
    case kActionRestrict:
      return "Restrict";
    default:
      return std::string();
  }
}

// Display name of a constraint type, also used upper-cased at the start of the DDL definition; an
// unknown type gives an empty string.
std::string TBRNConstraint::GetTypeName(int32_t type) {
  switch (type) {
    case kConstraintPrimaryKey:
      return "Primary Key";
    case kConstraintForeignKey:
      return "Foreign Key";
    case kConstraintUnique:
      return "Unique";
    case kConstraintCheck:
      return "Check";
    default:
      return std::string();
  }
}

// An unknown type gives an empty string.
std::string TBRNConstraint::GetConstraintKindName(int32_t type) {
  switch (type) {
    case kConstraintPrimaryKey:
      return "primary key constraint";
    case kConstraintForeignKey:
      return "foreign key constraint";
    case kConstraintUnique:
      return "unique constraint";
    case kConstraintCheck:
      return "check constraint";
    default:
      return std::string();
  }
}

// nullptr when the owner is not a constraint list.
TBRNConstraints* TBRNConstraint::GetConstraints() const {
  return dynamic_cast<TBRNConstraints*>(Owner);
}

// The table or view that owns the constraint list.
TBRNConfigObject* TBRNConstraint::GetTable() const {
  TBRNConstraints* constraints = GetConstraints();
  return constraints != nullptr ? constraints->Owner : nullptr;
}

TBRNTableHolder* TBRNConstraint::GetTableHolder() const {
  return TableHolderOf(GetTable());
}

// The table's owner is a list whose owner is the schema. When that chain does not lead to a
// schema, the catalog's default schema is used.
TBRNSchema* TBRNConstraint::GetSchema() const {
  TBRNConfigObject* table = GetTable();
  if (table != nullptr && table->Owner != nullptr) {
    if (auto* schema = SchemaOf(table->Owner->Owner)) return schema;
  }
  return Catalog != nullptr ? Catalog->DefaultSchema : nullptr;
}

// Brings the optional parts in line with type, creating what is missing and freeing what does not
// belong. Keyed types (kConstraintPrimaryKey through kConstraintUnique) get Columns; primary and
// unique keys get SourceConstraints; foreign keys get TargetTableColumns; check constraints get
// the condition and its selections.
void TBRNConstraint::createKindLists(int32_t type) {
  const bool keyed = type >= kConstraintPrimaryKey && type <= kConstraintUnique;
  // New lists are owned by this constraint and take its System, Transient and Temporary flags;
  // later flag changes reach them through the overridden setters.
  auto ensure = [this](auto& part) {
    using List = typename std::remove_reference_t<decltype(part)>::element_type;
    if (!part) {
      part = std::make_unique<List>(Catalog);
      part->Owner = this;
      part->System = System;
      part->Transient = Transient;
      part->Temporary = Temporary;
    }
  };
  if (keyed) {
    ensure(Columns);
  } else {
    Columns.reset();
  }
  if (type == kConstraintPrimaryKey || type == kConstraintUnique) {
    ensure(SourceConstraints);
  } else {
    SourceConstraints.reset();
  }
  if (type == kConstraintForeignKey) {
    ensure(TargetTableColumns);
  } else {
    TargetTableColumns.reset();
  }
  if (type == kConstraintCheck) {
    // The selections are non-owning lists of columns and functions found in the condition.
    if (!ReferencedColumns) ReferencedColumns = std::make_unique<TBRNSelectedColumns>(Config);
    if (!ReferencedFunctions)
      ReferencedFunctions = std::make_unique<TBRNSelectedConfigObjects>(Config);
    // Created after its selections, because compiling the condition fills them.
    if (!CheckExpr) CheckExpr = std::make_unique<TBRNCheckExpr>(this);
  } else {
    // The condition is freed before its selections, matching the order in the destructor.
    CheckExpr.reset();
    ReferencedColumns.reset();
    ReferencedFunctions.reset();
  }
}

// Changing the type reshapes the parts at once; for example, turning a check constraint into a
// unique key frees its condition and creates an empty column list.
void TBRNConstraint::SetConstraintType(int32_t type) {
  if (ConstraintType == type) return;
  ConstraintType = type;
  createKindLists(type);
  SetModified(true);
}

// The link is refreshed even when the ID is unchanged; only an ID change marks the constraint
// modified.
void TBRNConstraint::SetEnforcingIndex(TBRNIndex* index) {
  enforcingIndex_.Set(index, Config);
  const int32_t id = index != nullptr ? index->ID : 0;
  if (EnforcingIndexID == id) return;
  EnforcingIndexID = id;
  SetModified(true);
}

// A temporary and a non-temporary table may be linked only when the temporary side is a working
// copy. SelfReference is recomputed on every call, even when the ID stays the same.
void TBRNConstraint::SetTargetTable(TBRNConfigObject* table) {
  TBRNConfigObject* own = GetTable();
  if (table != nullptr && own != nullptr && own->Temporary != table->Temporary) {
    TBRNConfigObject* temporary = own->Temporary ? own : table;
    TBRNTableHolder* holder = TableHolderOf(temporary);
    if (holder == nullptr || !holder->IsWorkingCopy())
      RaiseMetadataError(
          "Foreign keys cannot be established between temporary tables and non-temporary tables");
  }
  targetTable_.Set(table, Config);
  SelfReference = table != nullptr && table == own;
  const int32_t id = table != nullptr ? table->ID : 0;
  if (TargetTableID == id) return;
  TargetTableID = id;
  SetModified(true);
}

// Fills a missing target ID only (see CompleteTableID). Once the ID is set it identifies the own
// table, so the SelfReference fallback is no longer needed.
void TBRNConstraint::SetTargetTableID(int32_t id) {
  if (TargetTableID != 0 || id == 0) return;
  TargetTableID = id;
  SelfReference = false;
  targetTable_.Reset();
  SetModified(true);
}

void TBRNConstraint::SetTargetConstraint(TBRNConstraint* constraint) {
  targetConstraint_.Set(constraint, Config);
  const int32_t id = constraint != nullptr ? constraint->ID : 0;
  if (TargetConstraintID == id) return;
  TargetConstraintID = id;
  SetModified(true);
}

// Like the other setters, this marks the constraint modified only on an actual change.
void TBRNConstraint::SetUpdateAction(uint32_t action) {
  if (UpdateAction == action) return;
  UpdateAction = action;
  SetModified(true);
}

void TBRNConstraint::SetDeleteAction(uint32_t action) {
  if (DeleteAction == action) return;
  DeleteAction = action;
  SetModified(true);
}

void TBRNConstraint::SetErrorCode(int32_t code) {
  if (ErrorCode == code) return;
  ErrorCode = code;
  SetModified(true);
}

void TBRNConstraint::SetErrorMessage(const std::string& message) {
  if (ErrorMessage == message) return;
  ErrorMessage = message;
  SetModified(true);
}

// Primary and foreign keys map to their own index kinds; a unique constraint, and any other type,
// maps to kIndexUnique.
int32_t TBRNConstraint::GetEnforcingIndexType() const {
  switch (ConstraintType) {
    case kConstraintPrimaryKey:
      return kIndexPrimaryKey;
    case kConstraintForeignKey:
      return kIndexForeignKey;
    default:
      return kIndexUnique;
  }
}

// ID 0 means no enforcing index, and no lookup is made. Otherwise the index is found by ID among
// the indexes of the owning table holder and cached.
TBRNIndex* TBRNConstraint::GetEnforcingIndex() {
  if (EnforcingIndexID == 0) return nullptr;
  if (auto* cached = enforcingIndex_.Get(Config)) return static_cast<TBRNIndex*>(cached);
  TBRNTableHolder* holder = GetTableHolder();
  TBRNIndexes* indexes = holder != nullptr ? holder->GetIndexes() : nullptr;
  if (indexes == nullptr) return nullptr;
  auto* index = static_cast<TBRNIndex*>(indexes->FindByID(EnforcingIndexID, true));
  enforcingIndex_.Set(index, Config);
  return index;
}

// A cached link is returned first. ID 0 falls back on SelfReference; a matching own table ID
// avoids a search; any other table is looked up among the schema's base tables.
TBRNConfigObject* TBRNConstraint::GetTargetTable() const {
  if (auto* cached = targetTable_.Get(Config)) return cached;
  TBRNConfigObject* own = GetTable();
  // A self-reference made before the table had an ID.
  if (TargetTableID == 0) return SelfReference ? own : nullptr;
  TBRNConfigObject* found = nullptr;
  if (own != nullptr && own->ID == TargetTableID) {
    found = own;
  } else {
    TBRNSchema* schema = GetSchema();
    if (schema == nullptr) return nullptr;
    found = schema->BaseTables->FindByID(TargetTableID, true);
  }
  targetTable_.Set(found, Config);
  return found;
}

TBRNConstraint* TBRNConstraint::GetTargetConstraint() {
  if (auto* cached = targetConstraint_.Get(Config)) return static_cast<TBRNConstraint*>(cached);
  TBRNConstraints* constraints = constraintsOf(GetTargetTable());
  // Returns nullptr when the target table has no constraint list or when TargetConstraintID is 0;
  // the lookup is by ID within the target table's constraints.
  if (constraints == nullptr || TargetConstraintID == 0) return nullptr;
  auto* found = static_cast<TBRNConstraint*>(constraints->FindByID(TargetConstraintID, true));
  targetConstraint_.Set(found, Config);
  return found;
}

// Removes the entry for foreignKey by its ID (0 when nullptr). Asking a constraint type without
// source entries throws std::logic_error, and an ID with no entry raises the list's not-found
// error.
void TBRNConstraint::RemoveSourceConstraint(TBRNConstraint* foreignKey) {
  const int32_t id = foreignKey != nullptr ? foreignKey->ID : 0;
  if (!SourceConstraints) throw std::logic_error("RemoveSourceConstraint: not a key constraint");
  for (int32_t i = 0; i < SourceConstraints->Count(); ++i) {
    if (SourceConstraints->GetItem(i)->SourceConstraintID == id) {
      // RemoveObject hands the entry back to the caller, which deletes it.
      delete SourceConstraints->RemoveObject(i);
      SetModified(true);
      return;
    }
  }
  SourceConstraints->RaiseNotFoundByID(id);
}

void TBRNConstraint::CheckTypeUnchanged(int32_t newType) const {
  if (newType != ConstraintType) RaiseMetadataError("You cannot alter the constraint type");
}

// Returns bit flags, always including kConstraintCompared, and marks this constraint Compared. For
// a foreign key a key change hides any reference change. Example: same columns and target, but a
// different DeleteAction, gives kConstraintCompared | kConstraintReferenceChanged.
int32_t TBRNConstraint::CompareDefinition(TBRNConstraint* newConstraint) {
  Compared = true;
  int32_t result = kConstraintCompared;
  if (newConstraint == nullptr) return result;
  switch (ConstraintType) {
    case kConstraintPrimaryKey:
    case kConstraintUnique:
      if (!Columns->IsEqual(newConstraint->Columns.get(), true)) result |= kConstraintKeyChanged;
      break;
    case kConstraintForeignKey:
      if (!Columns->IsEqual(newConstraint->Columns.get(), true)) {
        result |= kConstraintKeyChanged;
      } else if (TargetTableID != newConstraint->TargetTableID ||
                 !TargetTableColumns->IsEqual(newConstraint->TargetTableColumns.get(), true) ||
                 TargetConstraintID != newConstraint->TargetConstraintID ||
                 UpdateAction != newConstraint->UpdateAction ||
                 DeleteAction != newConstraint->DeleteAction) {
        result |= kConstraintReferenceChanged;
      }
      break;
    case kConstraintCheck:
      if (!CheckExpr->Equals(newConstraint->CheckExpr.get())) result |= kConstraintConditionChanged;
      break;
    default:
      break;
  }
  return result;
}

// Builds the upper-cased type name, the key columns in parentheses, then the type-specific clauses
// and the error and description clauses. Example: a foreign key with UpdateAction kActionNoAction
// and DeleteAction kActionRestrict ends with "ON UPDATE NO ACTION ON DELETE RESTRICT".
std::string TBRNConstraint::BuildDefinition(bool includeDescription) {
  std::string text = UpperCaseText(GetTypeName(ConstraintType));
  if (Columns) text += " (" + Columns->GetCreateSQL(false, false) + ")";
  if (ConstraintType == kConstraintForeignKey) {
    TBRNConfigObject* target = GetTargetTable();
    // An unresolved target table is written as an empty quoted name.
    text += " REFERENCES " + QuotedName(target != nullptr ? target->Name : std::string()) + " (" +
            TargetTableColumns->GetCreateSQL(false, false) + ")\r\n   ON UPDATE " +
            UpperCaseText(GetActionName(UpdateAction)) + " ON DELETE " +
            UpperCaseText(GetActionName(DeleteAction));
  }
  if (ConstraintType == kConstraintCheck) text += " " + TrimTrailingBlanks(CheckExpr->SQL);
  // The error clause appears only when ErrorCode is non-zero; a message with code 0 is not
  // written.
  if (ErrorCode != 0)
    text += "\r\nERROR CODE " + IntegerToString(ErrorCode) + " MESSAGE " + QuotedText(ErrorMessage);
  if (includeDescription) text += descriptionClause(Description);
  return text;
}

void TBRNConstraint::SetInternal(bool value) {
  if (Internal == value) return;
  Internal = value;
  SetModified(true);
}

// The flag is passed to every owned list; the check condition and its non-owning selections are
// not touched.
void TBRNConstraint::SetSystem(bool value) {
  TBRNCatalogObject::SetSystem(value);
  if (Columns) Columns->SetSystem(value);
  if (SourceConstraints) SourceConstraints->SetSystem(value);
  if (TargetTableColumns) TargetTableColumns->SetSystem(value);
}

void TBRNConstraint::SetTransient(bool value) {
  TBRNCatalogObject::SetTransient(value);
  if (Columns) Columns->SetTransient(value);
  if (SourceConstraints) SourceConstraints->SetTransient(value);
  if (TargetTableColumns) TargetTableColumns->SetTransient(value);
}

void TBRNConstraint::SetTemporary(bool value) {
  TBRNCatalogObject::SetTemporary(value);
  if (Columns) Columns->SetTemporary(value);
  if (SourceConstraints) SourceConstraints->SetTemporary(value);
  if (TargetTableColumns) TargetTableColumns->SetTemporary(value);
}

std::string TBRNConstraint::GetObjectTypeName() const {
  return "constraint";
}

// All three cached links are dropped; the IDs remain and are resolved again on next use.
void TBRNConstraint::ResetLinks() {
  enforcingIndex_.Reset();
  targetTable_.Reset();
  targetConstraint_.Reset();
  TBRNCatalogObject::ResetLinks();
}

// Asks every base table and view of the default schema to register itself if it references this
// constraint.
void TBRNConstraint::CollectReferrers() {
  if (Catalog == nullptr || Catalog->DefaultSchema == nullptr) return;
  Catalog->DefaultSchema->BaseTables->RegisterReferenceTo(this);
  Catalog->DefaultSchema->Views->RegisterReferenceTo(this);
}

TBRNConfigObject* TBRNConstraint::GetRootObject() {
  TBRNConfigObject* table = GetTable();
  return table != nullptr ? table : this;
}

// Records this constraint as a referrer of target when it depends on it, checking by ID first and
// then by the resolved object.
void TBRNConstraint::RegisterReferenceTo(TBRNConfigObject* target) {
  if (target == nullptr) return;
  if (target->AsColumnsHolder() != nullptr) {
    // A table or view: of constraints only a foreign key references one
    // (its target table); the columns and the check's selections hold
    // columns and functions. A walk over every table's constraints asked
    // for a table so compiles none of theirs.
    if (Columns != nullptr && ConstraintType == kConstraintForeignKey &&
        target->ID == TargetTableID) {
      Compile();
      if (isTable(target) && target == GetTargetTable()) AddReferrerOnce(target, this);
    }
    return;
  }
  // Compiling fills the check selections used below; for other types Compile does nothing.
  Compile();
  const bool isIndex = dynamic_cast<TBRNIndex*>(target) != nullptr;
  // Keyed constraints depend on their enforcing index, a foreign key also on its target table and
  // target constraint, and each key column registers its own column reference.
  if (Columns != nullptr) {
    if (isIndex && target->ID == EnforcingIndexID && target == GetEnforcingIndex())
      AddReferrerOnce(target, this);
    if (ConstraintType == kConstraintForeignKey) {
      if (isTable(target) && target->ID == TargetTableID && target == GetTargetTable())
        AddReferrerOnce(target, this);
      if (dynamic_cast<TBRNConstraint*>(target) != nullptr && target->ID == TargetConstraintID &&
          target == GetTargetConstraint())
        AddReferrerOnce(target, this);
    }
    Columns->RegisterReferenceTo(target);
    // Keyed constraints have no selections, so the check branch is skipped.
    return;
  }
  // A check constraint depends on every column and function its compiled condition uses.
  if (ConstraintType == kConstraintCheck && (SelectionHolds(ReferencedColumns.get(), target) ||
                                             SelectionHolds(ReferencedFunctions.get(), target)))
    AddReferrerOnce(target, this);
}

// Updates stored IDs after target has been renumbered. Each part of the constraint type replaces
// its matching references, and a foreign key changes at most one of index, target table and target
// constraint per call.
void TBRNConstraint::ReplaceReferencedID(TBRNConfigObject* target, int32_t newID) {
  if (target == nullptr) return;
  Compile();
  // Stores the new ID, drops the matching cached link so that the next lookup uses it, and marks
  // the constraint modified.
  auto replace = [&](int32_t& field, TBRNObjectLink& link) {
    field = newID;
    link.Reset();
    SetModified(true);
  };
  switch (ConstraintType) {
    case kConstraintPrimaryKey:
    case kConstraintUnique:
      if (dynamic_cast<TBRNIndex*>(target) != nullptr && target->ID == EnforcingIndexID)
        replace(EnforcingIndexID, enforcingIndex_);
      Columns->ReplaceReferencedID(target, newID);
      SourceConstraints->ReplaceReferencedID(target, newID);
      break;
    case kConstraintForeignKey:
      if (dynamic_cast<TBRNIndex*>(target) != nullptr && target->ID == EnforcingIndexID) {
        replace(EnforcingIndexID, enforcingIndex_);
      } else if (isTable(target) && target->ID == TargetTableID) {
        replace(TargetTableID, targetTable_);
      } else if (dynamic_cast<TBRNConstraint*>(target) != nullptr &&
                 target->ID == TargetConstraintID) {
        replace(TargetConstraintID, targetConstraint_);
      }
      Columns->ReplaceReferencedID(target, newID);
      TargetTableColumns->ReplaceReferencedID(target, newID);
      break;
    case kConstraintCheck:
      ReferencedColumns->ReplaceReferencedID(target, newID);
      ReferencedFunctions->ReplaceReferencedID(target, newID);
      break;
    default:
      break;
  }
}

// Only a check constraint stores names (in its condition text); the other types refer to objects
// by ID. A target found among the columns is renamed as a column reference before the functions
// are checked.
void TBRNConstraint::ReplaceReferencedName(TBRNConfigObject* target, const std::string& newName) {
  if (ConstraintType != kConstraintCheck || target == nullptr) return;
  Compile();
  TBRNExprTokenKind kind;
  if (SelectionHolds(ReferencedColumns.get(), target)) {
    kind = tkColumnReference;
  } else if (SelectionHolds(ReferencedFunctions.get(), target)) {
    kind = tkFunction;
  } else {
    return;
  }
  CheckExpr->RenameInText(kind, target->GetName(), newName);
  SetModified(true);
}

// Fills AlterSQL: an ADD clause for a new constraint, a DROP clause for a removed one, and
// otherwise an ALTER CONSTRAINT built from other's definition. Nothing is written when other is
// not a constraint or is equal ignoring IDs.
void TBRNConstraint::ComputeDifference(int32_t kind, TBRNConfigObject* other, char) {
  AlterSQL.clear();
  if (kind == kDifferenceCreate) {
    AlterSQL = "ADD " + GetCreateSQL(true, false);
    return;
  }
  if (kind == kDifferenceDrop) {
    AlterSQL = GetDropSQL(true, false);
    return;
  }
  auto* constraint = dynamic_cast<TBRNConstraint*>(other);
  if (constraint == nullptr || IsEqual(constraint, false)) return;
  // The description clause is added only when the description differs.
  const std::string description =
      Description != constraint->Description ? descriptionClause(constraint->Description) : "";
  const std::string definition = constraint->BuildDefinition(false);
  // Primary keys match regardless of name (see SameKey), so a renamed primary key first gets a
  // RENAME clause, and the ALTER then uses the new name.
  if (ConstraintType == kConstraintPrimaryKey && !TextEqualsIgnoreCase(Name, constraint->Name)) {
    AlterSQL = "RENAME CONSTRAINT " + QuotedName(Name) + " TO " + QuotedName(constraint->Name) +
               ",\r\nALTER CONSTRAINT " + QuotedName(constraint->Name) + " AS " + definition +
               description;
  } else {
    AlterSQL = "ALTER CONSTRAINT " + QuotedName(Name) + " AS " + definition + description;
  }
}

// Owned lists and the condition are added to the object's own size; the non-owning selections are
// not counted.
int64_t TBRNConstraint::GetMemorySize() const {
  int64_t size = TBRNCatalogObject::GetMemorySize() +
                 int64_t(sizeof(TBRNConstraint) - sizeof(TBRNCatalogObject)) +
                 int64_t(ErrorMessage.size() + AlterSQL.size());
  if (Columns) size += Columns->GetMemorySize();
  if (TargetTableColumns) size += TargetTableColumns->GetMemorySize();
  if (SourceConstraints) size += SourceConstraints->GetMemorySize();
  if (CheckExpr) size += CheckExpr->MemorySize();
  return size;
}

int32_t TBRNConstraint::GetObjectCount() const {
  int32_t count = TBRNCatalogObject::GetObjectCount();
  if (Columns) count += Columns->GetObjectCount();
  if (TargetTableColumns) count += TargetTableColumns->GetObjectCount();
  if (SourceConstraints) count += SourceConstraints->GetObjectCount();
  return count;
}

void TBRNConstraint::ResetAllLinks() {
  TBRNCatalogObject::ResetAllLinks();
  if (Columns) Columns->ResetAllLinks();
  if (TargetTableColumns) TargetTableColumns->ResetAllLinks();
  if (SourceConstraints) SourceConstraints->ResetAllLinks();
}

// The type is copied first so that createKindLists has made the parts the copies go into. Links
// are reset afterwards because the IDs now come from source.
void TBRNConstraint::Assign(const TBRNConfigObject* source, bool copyState) {
  TBRNCatalogObject::Assign(source, copyState);
  auto* other = dynamic_cast<const TBRNConstraint*>(source);
  if (other == nullptr) return;
  ConstraintType = other->ConstraintType;
  createKindLists(ConstraintType);
  if (Columns) Columns->Assign(other->Columns.get(), copyState);
  if (TargetTableColumns) TargetTableColumns->Assign(other->TargetTableColumns.get(), copyState);
  if (SourceConstraints) SourceConstraints->Assign(other->SourceConstraints.get(), copyState);
  if (CheckExpr) CheckExpr->Assign(other->CheckExpr.get(), copyState);
  EnforcingIndexID = other->EnforcingIndexID;
  TargetTableID = other->TargetTableID;
  TargetConstraintID = other->TargetConstraintID;
  SelfReference = other->SelfReference;
  UpdateAction = other->UpdateAction;
  DeleteAction = other->DeleteAction;
  ErrorCode = other->ErrorCode;
  ErrorMessage = other->ErrorMessage;
  ResetLinks();
}

// Compares type, error code and message (case-insensitive), then the type-specific parts. Without
// compareIDs a foreign key compares target table names instead of IDs, with an unresolvable side
// counting as empty. The enforcing index is compared only with IDs.
bool TBRNConstraint::IsEqual(const TBRNConfigObject* other, bool compareIDs) const {
  auto* c = dynamic_cast<const TBRNConstraint*>(other);
  if (c == nullptr || !TBRNCatalogObject::IsEqual(other, compareIDs)) return false;
  if (ConstraintType != c->ConstraintType || ErrorCode != c->ErrorCode ||
      !TextEqualsIgnoreCase(ErrorMessage, c->ErrorMessage))
    return false;
  switch (ConstraintType) {
    case kConstraintPrimaryKey:
    case kConstraintUnique:
      return Columns->IsEqual(c->Columns.get(), compareIDs) &&
             (!compareIDs || EnforcingIndexID == c->EnforcingIndexID);
    case kConstraintForeignKey: {
      if (!Columns->IsEqual(c->Columns.get(), compareIDs)) return false;
      if (compareIDs) {
        if (EnforcingIndexID != c->EnforcingIndexID || TargetTableID != c->TargetTableID ||
            TargetConstraintID != c->TargetConstraintID)
          return false;
      } else {
        auto nameOf = [](const TBRNConstraint* k) {
          try {
            TBRNConfigObject* t = k->GetTargetTable();
            return t != nullptr ? t->Name : std::string();
          } catch (const EBRNException&) {
            return std::string();
          }
        };
        if (!TextEqualsIgnoreCase(nameOf(this), nameOf(c))) return false;
      }
      return TargetTableColumns->IsEqual(c->TargetTableColumns.get(), compareIDs) &&
             UpdateAction == c->UpdateAction && DeleteAction == c->DeleteAction;
    }
    case kConstraintCheck:
      return CheckExpr->Equals(c->CheckExpr.get());
    default:
      return true;
  }
}

// Requires the same dynamic type and constraint type; a primary key matches another regardless of
// name, while other types match by case-insensitive name.
bool TBRNConstraint::IsSameObject(const TBRNConfigObject* other) const {
  auto* c = dynamic_cast<const TBRNConstraint*>(other);
  if (c == nullptr || typeid(*this) != typeid(*other) || ConstraintType != c->ConstraintType)
    return false;
  return ConstraintType == kConstraintPrimaryKey || TextEqualsIgnoreCase(Name, c->Name);
}

// Record after the base record: the type, then for keys the columns, enforcing index ID and source
// entries; for foreign keys the columns, index ID, target table ID, target columns, target
// constraint ID and both actions; for checks the condition.
void TBRNConstraint::SaveToStream(TBRNMemoryStream& stream, bool structureOnly) {
  TBRNCatalogObject::SaveToStream(stream, structureOnly);
  stream.WriteInteger(ConstraintType);
  switch (ConstraintType) {
    case kConstraintPrimaryKey:
    case kConstraintUnique:
      Columns->SaveToStream(stream, structureOnly);
      stream.WriteInteger(EnforcingIndexID);
      SourceConstraints->SaveToStream(stream, structureOnly);
      break;
    case kConstraintForeignKey:
      Columns->SaveToStream(stream, structureOnly);
      stream.WriteInteger(EnforcingIndexID);
      stream.WriteInteger(TargetTableID);
      TargetTableColumns->SaveToStream(stream, structureOnly);
      stream.WriteInteger(TargetConstraintID);
      stream.WriteInteger(int32_t(UpdateAction));
      stream.WriteInteger(int32_t(DeleteAction));
      break;
    case kConstraintCheck:
      CheckExpr->WriteToStream(stream);
      break;
    default:
      break;
  }
  // The error code and message are written only when storedVersion() is 0 or at least
  // kFormatVersion204, mirroring LoadFromStream.
  const int64_t version = storedVersion();
  if (version == 0 || version >= kFormatVersion204) {
    stream.WriteInteger(ErrorCode);
    stream.WriteString(ErrorMessage);
  }
}

void TBRNConstraint::LoadFromStream(TBRNMemoryStream& stream) {
  TBRNCatalogObject::LoadFromStream(stream);
  // The type is validated before createKindLists so that no parts are built for a type out of
  // range.
  const int32_t type = readStoredInteger(stream);
  if (type < kConstraintPrimaryKey || type > kConstraintCheck)
    RaiseMetadataError(
        FormatText("The stored constraint type %s is invalid", {IntegerToString(type)}));
  ConstraintType = type;
  createKindLists(type);
  // Fields a type does not store are reset, so nothing stale from before the load survives.
  EnforcingIndexID = 0;
  TargetTableID = 0;
  TargetConstraintID = 0;
  SelfReference = false;
  UpdateAction = kActionNoAction;
  DeleteAction = kActionNoAction;
  switch (type) {
    case kConstraintPrimaryKey:
    case kConstraintUnique:
      Columns->LoadFromStream(stream);
      EnforcingIndexID = readStoredInteger(stream);
      SourceConstraints->LoadFromStream(stream);
      break;
    case kConstraintForeignKey:
      Columns->LoadFromStream(stream);
      EnforcingIndexID = readStoredInteger(stream);
      TargetTableID = readStoredInteger(stream);
      TargetTableColumns->LoadFromStream(stream);
      TargetConstraintID = readStoredInteger(stream);
      UpdateAction = uint32_t(readStoredInteger(stream));
      DeleteAction = uint32_t(readStoredInteger(stream));
      break;
    default:
      // Any type in range not matched above reads the check condition text.
      CheckExpr->SetText(readStoredString(stream));
      break;
  }
  ErrorCode = 0;
  ErrorMessage.clear();
  // Records older than kFormatVersion204 (and not 0) carry no error fields; these keep code 0 and
  // an empty message.
  const int64_t version = storedVersion();
  if (version == 0 || version >= kFormatVersion204) {
    ErrorCode = readStoredInteger(stream);
    ErrorMessage = readStoredString(stream);
  }
  ResetLinks();
}

// Besides the type range, a foreign key may only use No Action or Restrict; Cascade, Set Null and
// Set Default are refused even though they have names.
void TBRNConstraint::Validate() {
  TBRNCatalogObject::Validate();
  if (ConstraintType < kConstraintPrimaryKey || ConstraintType > kConstraintCheck)
    RaiseInvalidConstraintType();
  if (ConstraintType == kConstraintForeignKey) {
    auto allowed = [](uint32_t action) {
      return action == kActionNoAction || action == kActionRestrict;
    };
    if (!allowed(UpdateAction) || !allowed(DeleteAction)) RaiseInvalidAction();
  }
}

// Only a check constraint has something to compile.
void TBRNConstraint::Compile() {
  if (CheckExpr) CheckExpr->Compile();
}

void TBRNConstraint::Uncompile() {
  if (CheckExpr) CheckExpr->Uncompile();
}

// With asAddClause only foreign keys produce text, as "ADD CONSTRAINT name definition". Otherwise
// every type gives "CONSTRAINT name definition", except that foreign keys are left out unless
// includeForeignKeys is set.
std::string TBRNConstraint::GetCreateSQL(bool includeForeignKeys, bool asAddClause) {
  const bool foreignKey = ConstraintType == kConstraintForeignKey;
  if (asAddClause) {
    if (!foreignKey) return std::string();
    return "ADD CONSTRAINT " + QuotedName(Name) + " " + BuildDefinition(true);
  }
  if (foreignKey && !includeForeignKeys) return std::string();
  return "CONSTRAINT " + QuotedName(Name) + " " + BuildDefinition(true);
}

// The text left by the last ComputeDifference; empty before any comparison or when nothing
// differs.
std::string TBRNConstraint::GetAlterSQL() {
  return AlterSQL;
}

// Mirrors GetCreateSQL: with asDropClause only foreign keys give text; otherwise foreign keys are
// dropped only with includeForeignKeys.
std::string TBRNConstraint::GetDropSQL(bool includeForeignKeys, bool asDropClause) {
  const bool foreignKey = ConstraintType == kConstraintForeignKey;
  if (asDropClause ? !foreignKey : (foreignKey && !includeForeignKeys)) return std::string();
  return "DROP CONSTRAINT " + QuotedName(Name);
}

}  // namespace brn
