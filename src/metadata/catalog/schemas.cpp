/*
 * Defines a schema as a catalog object that owns separate lists of base tables, temporary tables,
 * views, temporary views, procedures and functions, plus two lists derived from them: AllTables
 * (base tables then views) and AllRoutines. Each list's Owner points back at the schema, so list
 * callbacks such as CheckDuplicate and Changed reach the schema to check names and room across
 * every table-like list and to rebuild AllTables. Storing, loading, copying, comparing, validating
 * and reference updates go only through the four stored lists, always in one fixed order. The
 * closing_ flag set in the destructor makes the rebuild and lookup methods do nothing while the
 * lists are being torn down.
 */
#include "metadata/catalog/schemas.h"

#include <array>
#include <initializer_list>
#include <set>
#include <utility>

#include "foundation/core/memory_stream.h"
#include "foundation/text/collation.h"
#include "foundation/text/string_helpers.h"
#include "metadata/catalog/catalog.h"
#include "metadata/catalog/table_differences.h"

namespace brn {

// ---------------------------------------------------------------------------
// TBRNBaseTables (the members that need the schema)

void TBRNBaseTables::CheckDuplicate(TBRNConfigObject* object) {
  // Only a schema's own BaseTables list gets the cross-list checks; any other owner or list falls
  // back to the plain per-list duplicate check.
  TBRNSchema* schema = SchemaOf(Owner);
  if (schema == nullptr || this != schema->BaseTables.get()) {
    TBRNPrivilegedCatalogObjects::CheckDuplicate(object);
    return;
  }
  // The name is checked first, so a clashing name is reported before a full schema.
  schema->CheckTableName(object);
  schema->CheckTableRoom(object);
}

void TBRNBaseTables::Changed() {
  TBRNSchema* schema = SchemaOf(Owner);
  // Any change to the base tables refreshes AllTables; changes to other lists that share this type
  // do not.
  if (schema != nullptr && this == schema->BaseTables.get()) schema->RebuildAllTables();
}

// ---------------------------------------------------------------------------
// TBRNVirtualTables

TBRNVirtualTables::TBRNVirtualTables(TBRNCatalog* catalog) : TBRNReferenceList(catalog) {}

std::string TBRNVirtualTables::GetObjectTypeName() const {
  return "table or view";
}

// AllTables uses this limit both in RebuildAllTables and in CheckTableRoom.
int32_t TBRNVirtualTables::GetMaxCount() const {
  return kMaxSchemaTables;
}

// ---------------------------------------------------------------------------
// TBRNTemporaryTables

TBRNTemporaryTables::TBRNTemporaryTables(TBRNCatalog* catalog) : TBRNCollection(catalog) {}

TBRNBaseTable* TBRNTemporaryTables::GetTable(int32_t index) const {
  return static_cast<TBRNBaseTable*>(GetItem(index));
}

// Each temporary table is a plain base table created in the same catalog.
TBRNConfigObject* TBRNTemporaryTables::CreateItemOwnedBy(TBRNUser* owner) {
  return new TBRNBaseTable(Catalog, owner);
}

std::string TBRNTemporaryTables::GetObjectTypeName() const {
  return "temporary table";
}

// Ignores every modification flag passed in.
void TBRNTemporaryTables::SetModified(bool) {}

void TBRNTemporaryTables::CheckDuplicate(TBRNConfigObject* object) {
  auto* table = dynamic_cast<TBRNBaseTable*>(object);
  // Working copies skip the name check entirely.
  if (table != nullptr && table->IsWorkingCopy()) return;
  TBRNSchema* schema = SchemaOf(Owner);
  if (schema == nullptr) {
    TBRNPrivilegedCatalogObjects::CheckDuplicate(object);
  } else {
    // Temporary tables get the name check but not the room check, so they never count toward the
    // AllTables limit.
    schema->CheckTableName(object);
  }
}

// ---------------------------------------------------------------------------
// TBRNSchema

TBRNSchema::TBRNSchema(TBRNCatalog* catalog) : TBRNPrivilegedCatalogObject(catalog) {
  createLists();
}

TBRNSchema::TBRNSchema(TBRNCatalog* catalog, TBRNUser* owner)
    : TBRNPrivilegedCatalogObject(catalog, owner) {
  createLists();
}

TBRNSchema::~TBRNSchema() {
  // Set first so RebuildAllTables, RebuildAllRoutines and GetAllRoutines return early if a list
  // reset below triggers a callback into this schema.
  closing_ = true;
  // The lists that only point at members go before the lists that own them
  // (the difference frees the objects of its CREATE entries).
  SchemaDifference.reset();
  SchemaObjects.reset();
  AllTables.reset();
  AllRoutines.reset();
  OperationTables.reset();
  TransactionTables.reset();
  Functions.reset();
  Procedures.reset();
  TemporaryViews.reset();
  Views.reset();
  TemporaryTables.reset();
  // The base tables go last because AllTables only points at their members.
  BaseTables.reset();
}

void TBRNSchema::createLists() {
  AllTables = std::make_unique<TBRNVirtualTables>(Catalog);
  BaseTables = std::make_unique<TBRNBaseTables>(Catalog);
  TemporaryTables = std::make_unique<TBRNTemporaryTables>(Catalog);
  OperationTables = std::make_unique<TBRNReferencedTables>(Catalog);
  TransactionTables = std::make_unique<TBRNReferencedTables>(Catalog);
  Views = std::make_unique<TBRNViews>(Catalog);
  TemporaryViews = std::make_unique<TBRNTemporaryViews>(Catalog);
  AllRoutines = std::make_unique<TBRNRoutines>(Catalog);
  Procedures = std::make_unique<TBRNProcedures>(Catalog);
  Functions = std::make_unique<TBRNFunctions>(Catalog);
  // Owner must be set on every list before use, since their CheckDuplicate and Changed overrides
  // find the schema through it.
  for (TBRNConfigObjects* list : {static_cast<TBRNConfigObjects*>(AllTables.get()),
                                  static_cast<TBRNConfigObjects*>(BaseTables.get()),
                                  static_cast<TBRNConfigObjects*>(TemporaryTables.get()),
                                  static_cast<TBRNConfigObjects*>(OperationTables.get()),
                                  static_cast<TBRNConfigObjects*>(TransactionTables.get()),
                                  static_cast<TBRNConfigObjects*>(AllRoutines.get()),
                                  static_cast<TBRNConfigObjects*>(Views.get()),
                                  static_cast<TBRNConfigObjects*>(TemporaryViews.get()),
                                  static_cast<TBRNConfigObjects*>(Procedures.get()),
                                  static_cast<TBRNConfigObjects*>(Functions.get())})
    list->Owner = this;
  SchemaObjects = TBRNSchemaObjects::CreateForSchema(this);
  SchemaDifference = std::make_unique<TBRNSchemaDifference>(Config);
  SchemaDifference->Owner = this;
  // Temporary tables live only in memory.
  TemporaryTables->SetTemporary(true);
}

void TBRNSchema::RebuildAllTables() {
  // Returns quietly during teardown or before createLists has filled the lists.
  if (closing_ || AllTables == nullptr || BaseTables == nullptr || Views == nullptr) return;
  AllTables->Clear();
  for (TBRNConfigObjects* list : {static_cast<TBRNConfigObjects*>(BaseTables.get()),
                                  static_cast<TBRNConfigObjects*>(Views.get())}) {
    // Base tables come before views, so AllTables lists them in that order.
    for (int32_t i = 0; i < list->Count(); ++i) AllTables->AddObject(list->GetItem(i));
  }
  // Raises once the count reaches the limit, not only when it passes it: with a limit of 100,
  // exactly 100 tables and views already raise.
  if (AllTables->Count() >= AllTables->GetMaxCount()) AllTables->RaiseMaximumReached();
}

void TBRNSchema::CheckTableName(TBRNConfigObject* object) {
  // The plain check of each list: it reports the clashing member under its
  // own list's kind word and never calls back into the schema.
  for (TBRNConfigObjects* list : {static_cast<TBRNConfigObjects*>(BaseTables.get()),
                                  static_cast<TBRNConfigObjects*>(TemporaryTables.get()),
                                  static_cast<TBRNConfigObjects*>(Views.get()),
                                  static_cast<TBRNConfigObjects*>(TemporaryViews.get())}) {
    // One name must be unique across all four lists, so a temporary table cannot take a view's
    // name and a view cannot take a base table's name.
    if (list != nullptr) list->TBRNConfigObjects::CheckDuplicate(object);
  }
}

void TBRNSchema::CheckTableRoom(const TBRNConfigObject* object) const {
  int32_t count = 0;
  bool member = false;
  for (const TBRNConfigObjects* list : {static_cast<const TBRNConfigObjects*>(BaseTables.get()),
                                        static_cast<const TBRNConfigObjects*>(Views.get())}) {
    if (list == nullptr) continue;
    count += list->Count();
    // An object already in a list is not counted as new, so renaming an existing table never hits
    // the limit.
    for (int32_t i = 0; i < list->Count() && !member; ++i) member = list->GetItem(i) == object;
  }
  // A new object may only bring the total to one below the limit: with a limit of 100, 98 existing
  // members pass (99 < 100) and 99 raise (100 >= 100).
  if (!member && count + 1 >= AllTables->GetMaxCount()) AllTables->RaiseMaximumReached();
}

void TBRNSchema::RebuildAllRoutines() {
  if (closing_ || AllRoutines == nullptr) return;
  // Both routine lists are passed in this order, functions first, procedures second.
  AllRoutines->Rebuild(Functions.get(), Procedures.get());
}

TBRNConfigObjects* TBRNSchema::GetProcedureList() {
  return Procedures.get();
}

TBRNConfigObjects* TBRNSchema::GetFunctionList() {
  return Functions.get();
}

TBRNRoutines* TBRNSchema::GetAllRoutines() {
  // Returns null while closing, so callers must check the result.
  return closing_ ? nullptr : AllRoutines.get();
}

TBRNPrivilegedCatalogObject* TBRNSchema::CreateOwnedInCatalog(TBRNCatalog* catalog,
                                                              TBRNUser* owner) const {
  return new TBRNSchema(catalog, owner);
}

TBRNPrivilegedCatalogObject* TBRNSchema::CreateInCatalog(TBRNCatalog* catalog) const {
  return new TBRNSchema(catalog);
}

std::string TBRNSchema::GetObjectTypeName() const {
  return "schema";
}

// This fixed order (tables, views, procedures, functions) defines the stream layout and the
// pairing used by Assign and IsEqual; temporary, operation, transaction and derived lists are
// never stored, copied or compared.
std::array<TBRNPrivilegedCatalogObjects*, 4> TBRNSchema::storedLists() const {
  return {BaseTables.get(), Views.get(), Procedures.get(), Functions.get()};
}

void TBRNSchema::SetSystem(bool value) {
  TBRNPrivilegedCatalogObject::SetSystem(value);
  // Propagates only to the four stored lists, not to temporary or derived lists.
  for (TBRNPrivilegedCatalogObjects* list : storedLists()) list->SetSystem(value);
}

void TBRNSchema::SetTransient(bool value) {
  TBRNPrivilegedCatalogObject::SetTransient(value);
  for (TBRNPrivilegedCatalogObjects* list : storedLists()) list->SetTransient(value);
}

void TBRNSchema::SetTemporary(bool value) {
  TBRNPrivilegedCatalogObject::SetTemporary(value);
  for (TBRNPrivilegedCatalogObjects* list : storedLists()) list->SetTemporary(value);
}

void TBRNSchema::ResetLinks() {
  TBRNPrivilegedCatalogObject::ResetLinks();
  // Empties the SchemaObjects list after the base reset.
  if (SchemaObjects) SchemaObjects->Clear();
}

void TBRNSchema::ResetAllLinks() {
  TBRNPrivilegedCatalogObject::ResetAllLinks();
  for (TBRNPrivilegedCatalogObjects* list : storedLists()) list->ResetAllLinks();
}

void TBRNSchema::ResetLinksAfterCommit() {
  TBRNPrivilegedCatalogObject::ResetAllLinks();
  // Tables and views get a list-level reset plus a per-item after-commit reset, while routines get
  // a full reset of all links.
  const std::array<TBRNConfigObjects*, 2> tablesAndViews{BaseTables.get(), Views.get()};
  for (TBRNConfigObjects* list : tablesAndViews) {
    list->ResetLinks();
    for (int32_t i = 0; i < list->Count(); ++i) list->GetItem(i)->ResetLinksAfterCommit();
  }
  Procedures->ResetAllLinks();
  Functions->ResetAllLinks();
}

void TBRNSchema::Assign(const TBRNConfigObject* source, bool copyState) {
  TBRNPrivilegedCatalogObject::Assign(source, copyState);
  auto* other = dynamic_cast<const TBRNSchema*>(source);
  // Returns after the base copy when the source is not a schema or is this schema itself.
  if (other == nullptr || other == this) return;
  std::array<TBRNPrivilegedCatalogObjects*, 4> mine = storedLists();
  std::array<TBRNPrivilegedCatalogObjects*, 4> theirs = other->storedLists();
  // Lists are paired by index, so each list copies from the other schema's list of the same kind.
  for (size_t i = 0; i < mine.size(); ++i) mine[i]->Assign(theirs[i], copyState);
  // The derived lists follow the copied members.
  RebuildAllTables();
  RebuildAllRoutines();
}

bool TBRNSchema::IsEqual(const TBRNConfigObject* other, bool compareIDs) const {
  if (!TBRNPrivilegedCatalogObject::IsEqual(other, compareIDs)) return false;
  auto* schema = dynamic_cast<const TBRNSchema*>(other);
  if (schema == nullptr) return false;
  std::array<TBRNPrivilegedCatalogObjects*, 4> mine = storedLists();
  std::array<TBRNPrivilegedCatalogObjects*, 4> theirs = schema->storedLists();
  for (size_t i = 0; i < mine.size(); ++i) {
    // Stops at the first list that differs.
    if (!mine[i]->IsEqual(theirs[i], compareIDs)) return false;
  }
  return true;
}

void TBRNSchema::Validate() {
  TBRNPrivilegedCatalogObject::Validate();
  for (TBRNPrivilegedCatalogObjects* list : storedLists()) list->Validate();
}

void TBRNSchema::Uncompile() {
  // Only the four stored lists are uncompiled.
  for (TBRNPrivilegedCatalogObjects* list : storedLists()) list->Uncompile();
}

void TBRNSchema::SaveToStream(TBRNMemoryStream& stream, bool structureOnly) {
  TBRNPrivilegedCatalogObject::SaveToStream(stream, structureOnly);
  for (TBRNPrivilegedCatalogObjects* list : storedLists())
    list->SaveToStream(stream, structureOnly);
}

void TBRNSchema::LoadFromStream(TBRNMemoryStream& stream) {
  TBRNPrivilegedCatalogObject::LoadFromStream(stream);
  // Reads the lists back in the same order SaveToStream wrote them.
  for (TBRNPrivilegedCatalogObjects* list : storedLists()) list->LoadFromStream(stream);
  // Names are checked before the rebuild, so a stream with a duplicate raises before AllTables is
  // filled.
  checkStoredNames();
  RebuildAllTables();
  RebuildAllRoutines();
}

void TBRNSchema::checkStoredNames() const {
  // Each namespace once: tables with views, procedures with functions.
  auto checkNames = [this](std::initializer_list<const TBRNConfigObjects*> lists) {
    std::set<std::string> names;
    for (const TBRNConfigObjects* list : lists) {
      for (int32_t i = 0; i < list->Count(); ++i) {
        std::string name = list->GetItem(i)->GetName();
        // The comparison ignores case: a table "Orders" and a view "ORDERS" raise, while a table
        // and a function may share a name because they use separate sets.
        if (!names.insert(UpperCaseText(name)).second)
          RaiseMetadataError(FormatText("The name %s is stored twice", {name}));
      }
    }
  };
  checkNames({BaseTables.get(), Views.get()});
  checkNames({Procedures.get(), Functions.get()});
}

int64_t TBRNSchema::GetMemorySize() const {
  // Adds only the bytes this class adds on top of its base, then the memory of every list,
  // including the derived ones.
  int64_t size = TBRNPrivilegedCatalogObject::GetMemorySize() + sizeof(TBRNSchema) -
                 sizeof(TBRNPrivilegedCatalogObject);
  for (const TBRNConfigObjects* list : allLists()) size += list->GetMemorySize();
  return size + SchemaObjects->GetMemorySize() + SchemaDifference->GetMemorySize();
}

int32_t TBRNSchema::GetObjectCount() const {
  int32_t count = TBRNPrivilegedCatalogObject::GetObjectCount();
  for (const TBRNConfigObjects* list : allLists()) {
    // Operation and transaction tables are left out of the count.
    if (list != OperationTables.get() && list != TransactionTables.get())
      count += list->GetObjectCount();
  }
  return count;
}

std::array<const TBRNConfigObjects*, 10> TBRNSchema::allLists() const {
  // Holds all ten lists, the derived ones included, unlike storedLists.
  return {AllTables.get(),       AllRoutines.get(),       BaseTables.get(), TemporaryTables.get(),
          OperationTables.get(), TransactionTables.get(), Views.get(),      TemporaryViews.get(),
          Procedures.get(),      Functions.get()};
}

void TBRNSchema::RegisterReferenceTo(TBRNConfigObject* target) {
  TBRNPrivilegedCatalogObject::RegisterReferenceTo(target);
  // Reference registration reaches only the stored lists.
  for (TBRNPrivilegedCatalogObjects* list : storedLists()) list->RegisterReferenceTo(target);
}

void TBRNSchema::ReplaceReferencedName(TBRNConfigObject* target, const std::string& newName) {
  TBRNPrivilegedCatalogObject::ReplaceReferencedName(target, newName);
  // Renames are passed on to the same four lists, so temporary objects keep the old name.
  for (TBRNPrivilegedCatalogObjects* list : storedLists())
    list->ReplaceReferencedName(target, newName);
}

// ---------------------------------------------------------------------------
// TBRNSchemas

TBRNSchemas::TBRNSchemas(TBRNCatalog* catalog) : TBRNCollection(catalog) {}

TBRNSchema* TBRNSchemas::GetSchema(int32_t index) const {
  return static_cast<TBRNSchema*>(GetItem(index));
}

TBRNConfigObject* TBRNSchemas::CreateItemOwnedBy(TBRNUser* owner) {
  // Each new schema is created in this collection's catalog with the given owner.
  return new TBRNSchema(Catalog, owner);
}

std::string TBRNSchemas::GetObjectTypeName() const {
  return "schema";
}

std::string TBRNSchemas::GetSystemTableName() const {
  // The name of the system table that holds schemas.
  return "Schemas";
}

}  // namespace brn
