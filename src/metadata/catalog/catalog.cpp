/*
 * Root object of a database's metadata. The constructor builds the Information schema (system) at
 * position 0 and the Default schema at position 1. The catalog hands out object IDs and lock
 * numbers, and passes authorization questions on to the configuration root. It also writes and
 * reads the catalog stream. Loading checks the stream's header first. It then proves the stream on
 * a scratch catalog, or, when this catalog holds nothing, saves its own record so it can restore
 * it. loadBody and Assign end with bindBuiltInSchemas, so InformationSchema and DefaultSchema
 * always point at whatever the collection holds at positions 0 and 1. Modified and the stored
 * record generation are the state shared by saving, loading, assigning and SetModified.
 */
#include "metadata/catalog/catalog.h"

#include <limits>
#include <unordered_set>

#include "foundation/core/likely_cast.h"
#include "foundation/core/memory_stream.h"
#include "foundation/text/collation.h"
#include "foundation/text/number_text.h"
#include "foundation/text/string_helpers.h"
#include "metadata/catalog/columns.h"
#include "metadata/catalog/schemas.h"
#include "metadata/config/config.h"
#include "sql/tree/expr_token.h"

namespace brn {

namespace {

// Compared without case at positions 0 and 1 when a loaded catalog is checked.
const char* const kInformationSchemaName = "Information";
const char* const kDefaultSchemaName = "Default";

}  // namespace

TBRNCatalog::TBRNCatalog(TBRNConfigRoot* config) : TBRNLockableConfigObject(config) {
  SetEpochParent(config);
  ID = 1;
  Schemas = std::make_unique<TBRNSchemas>(this);
  Schemas->Owner = this;

  auto information = std::make_unique<TBRNSchema>(this);
  information->SetSystem(true);
  information->Name = kInformationSchemaName;
  information->Description = "Information Schema";
  // The schema is released only after AddObject returns, so a throw from AddObject still frees it.
  // Adding Information first puts it at position 0, ahead of Default.
  Schemas->AddObject(information.get());
  InformationSchema = information.release();

  auto defaultSchema = std::make_unique<TBRNSchema>(this);
  defaultSchema->Name = kDefaultSchemaName;
  defaultSchema->Description = "Default Schema";
  Schemas->AddObject(defaultSchema.get());
  DefaultSchema = defaultSchema.release();
}

TBRNCatalog::~TBRNCatalog() {
  // Members point at the catalog while they are freed.
  closing_ = true;
  // Freed here rather than with the other members, so the schemas go while every other member and
  // base of the catalog is still intact.
  Schemas.reset();
}

TBRNDatabaseContainer* TBRNCatalog::GetDatabase() const {
  // nullptr when Owner is not a database container.
  return dynamic_cast<TBRNDatabaseContainer*>(Owner);
}

TBRNConfig* TBRNCatalog::GetConfiguration() const {
  return LikelyCast<TBRNConfig>(Config);
}

TBRNExprParser* TBRNCatalog::GetParser() const {
  TBRNConfig* config = GetConfiguration();
  return config != nullptr ? config->Parser : nullptr;
}

TBRNExprValidator* TBRNCatalog::GetValidator() const {
  TBRNConfig* config = GetConfiguration();
  return config != nullptr ? config->Validator : nullptr;
}

// Example: counter 2 returns 3. At 2147483647 the counter wraps and returns 1, so a result is
// never zero or negative once a load has refused counters below 1.
int32_t TBRNCatalog::NextID() {
  if (NextObjectCounter == std::numeric_limits<int32_t>::max()) {
    NextObjectCounter = 1;
  } else {
    ++NextObjectCounter;
  }
  Modified = true;
  return NextObjectCounter;
}

void TBRNCatalog::SetVersion(int64_t version) {
  // An unchanged version leaves Modified as it is.
  if (version == FormatVersion) return;
  FormatVersion = version;
  Modified = true;
}

int32_t TBRNCatalog::nextLockNumber(const std::vector<const TBRNConfigObjects*>& lists) const {
  // The smallest positive number no member holds: with N members one of
  // 1 .. N + 1 is free, so larger numbers need not be remembered.
  int32_t members = 0;
  for (const TBRNConfigObjects* list : lists) members += list->Count();
  // Two extra slots: index 0 stays unused, and index members + 1 exists for the case where 1 ..
  // members are all taken. Null and temporary members are still counted in members, which only
  // enlarges the vector.
  std::vector<bool> used(size_t(members) + 2, false);
  for (const TBRNConfigObjects* list : lists) {
    for (int32_t i = 0; i < list->Count(); ++i) {
      const TBRNConfigObject* member = list->GetItem(i);
      if (member == nullptr || member->Temporary) continue;
      // Nearly every member of the table lists is a base table: its class
      // is told by its type_info, sparing the cast across the hierarchy.
      auto* numbered = LikelyCast<const TBRNLockNumbered, const TBRNBaseTable>(member);
      if (numbered == nullptr) continue;
      int32_t number = numbered->GetLockNumber();
      // A number outside 1 .. N + 1 cannot hide the smallest free one, so it is dropped. Example:
      // three members holding 1, 2 and 4 mark slots 1, 2 and 4, and the loop returns 3. Holding 1,
      // 2 and 3, it returns 4.
      if (number >= 1 && number <= members + 1) used[size_t(number)] = true;
    }
  }
  int32_t candidate = 1;
  while (used[size_t(candidate)]) ++candidate;
  return candidate;
}

int32_t TBRNCatalog::NextRoutineLockNumber() const {
  // Procedures and functions share one numbering, so a procedure and a function never get the same
  // number.
  return nextLockNumber({DefaultSchema->Procedures.get(), DefaultSchema->Functions.get()});
}

int32_t TBRNCatalog::NextTableLockNumber() const {
  // Base tables and views share one numbering, separate from the routines'.
  return nextLockNumber({DefaultSchema->BaseTables.get(), DefaultSchema->Views.get()});
}

// ---------------------------------------------------------------------------
// TBRNContainerCatalog

void TBRNCatalog::CollectTransactionTables(std::vector<TBRNPrivilegedConfigObject*>& tables) {
  // Only the Default schema's base tables are looked at.
  TBRNBaseTables* list = DefaultSchema->BaseTables.get();
  for (int32_t i = 0; i < list->Count(); ++i) {
    auto* table = dynamic_cast<TBRNPrivilegedConfigObject*>(list->GetItem(i));
    if (table != nullptr && table->IsInTransaction()) tables.push_back(table);
  }
}

void TBRNCatalog::CollectAuthorizationHolders(std::vector<TBRNConfigObjects*>& holders) {
  // The schemas too: they have owners and grants of their own.
  holders.push_back(Schemas.get());
  // Of the table and routine lists, only the Default schema's are collected; the Information
  // schema's are not.
  holders.push_back(DefaultSchema->BaseTables.get());
  holders.push_back(DefaultSchema->Views.get());
  holders.push_back(DefaultSchema->Procedures.get());
  holders.push_back(DefaultSchema->Functions.get());
}

int64_t TBRNCatalog::GetCatalogMemorySize() const {
  return GetMemorySize();
}

int32_t TBRNCatalog::GetCatalogObjectCount() const {
  return GetObjectCount();
}

// ---------------------------------------------------------------------------
// TBRNAuthorizationRoot

namespace {

// Shared by every authorization forwarder below: without a configuration, each one answers nullptr
// or does nothing.
TBRNAuthorizationRoot* configurationAuthorizations(TBRNConfigRoot* config) {
  return config != nullptr ? config->GetAuthorizationRoot() : nullptr;
}

}  // namespace

TBRNUsers* TBRNCatalog::GetUsers() {
  auto* root = configurationAuthorizations(Config);
  return root != nullptr ? root->GetUsers() : nullptr;
}

TBRNRoles* TBRNCatalog::GetRoles() {
  auto* root = configurationAuthorizations(Config);
  return root != nullptr ? root->GetRoles() : nullptr;
}

TBRNAuthorizations* TBRNCatalog::GetAuthorizations() {
  auto* root = configurationAuthorizations(Config);
  return root != nullptr ? root->GetAuthorizations() : nullptr;
}

TBRNUser* TBRNCatalog::GetSystemUser() {
  auto* root = configurationAuthorizations(Config);
  return root != nullptr ? root->GetSystemUser() : nullptr;
}

TBRNRole* TBRNCatalog::GetAdministratorsRole() {
  auto* root = configurationAuthorizations(Config);
  return root != nullptr ? root->GetAdministratorsRole() : nullptr;
}

TBRNRole* TBRNCatalog::GetPublicRole() {
  auto* root = configurationAuthorizations(Config);
  return root != nullptr ? root->GetPublicRole() : nullptr;
}

void TBRNCatalog::RebuildAuthorizations() {
  if (auto* root = configurationAuthorizations(Config)) root->RebuildAuthorizations();
}

const TBRNConfigRoot* TBRNCatalog::GetAuthorizationHolder() {
  auto* root = configurationAuthorizations(Config);
  return root != nullptr ? root->GetAuthorizationHolder() : nullptr;
}

// ---------------------------------------------------------------------------
// Object overrides

int64_t TBRNCatalog::GetVersion() const {
  return FormatVersion;
}

bool TBRNCatalog::GetModified() const {
  return Modified;
}

void TBRNCatalog::SetModified(bool value) {
  // Marking the whole catalog modified bumps the generation, which drops every object's stored
  // record; clearing the flag keeps the records.
  if (value) ForgetStoredRecords();
  Modified = value;
}

void TBRNCatalog::SetTransient(bool value) {
  TBRNLockableConfigObject::SetTransient(value);
  // Passed on to the Default schema only; the Information schema keeps its own flags.
  DefaultSchema->SetTransient(value);
}

void TBRNCatalog::SetTemporary(bool value) {
  TBRNLockableConfigObject::SetTemporary(value);
  DefaultSchema->SetTemporary(value);
}

bool TBRNCatalog::HasName() const {
  return false;
}

std::string TBRNCatalog::GetObjectTypeName() const {
  return "catalog";
}

int64_t TBRNCatalog::GetMemorySize() const {
  // The base's size plus the bytes TBRNCatalog adds to the base's layout, plus the schemas and
  // everything they hold.
  return TBRNLockableConfigObject::GetMemorySize() + sizeof(TBRNCatalog) -
         sizeof(TBRNLockableConfigObject) + Schemas->GetMemorySize();
}

int32_t TBRNCatalog::GetObjectCount() const {
  return TBRNLockableConfigObject::GetObjectCount() + Schemas->GetObjectCount();
}

void TBRNCatalog::ResetAllLinks() {
  TBRNLockableConfigObject::ResetAllLinks();
  DefaultSchema->ResetAllLinks();
}

void TBRNCatalog::ResetLinksAfterCommit() {
  AdvanceChangeEpoch();
  // The base's full reset is called here instead of this class's ResetAllLinks, so the Default
  // schema gets only its after-commit reset rather than a full one.
  TBRNLockableConfigObject::ResetAllLinks();
  DefaultSchema->ResetLinksAfterCommit();
}

void TBRNCatalog::Assign(const TBRNConfigObject* source, bool copyState) {
  TBRNLockableConfigObject::Assign(source, copyState);
  auto* other = dynamic_cast<const TBRNCatalog*>(source);
  // A non-catalog source, or the catalog itself, stops after the base's Assign.
  if (other == nullptr || other == this) return;
  FormatVersion = other->FormatVersion;
  NextObjectCounter = other->NextObjectCounter;
  // Bumped before the schemas are copied, so no object keeps a record written before the copy.
  ForgetStoredRecords();
  try {
    Schemas->Assign(other->Schemas.get(), copyState);
  } catch (...) {
    // Rebinding also happens on failure, so the two pointers match whatever the partly assigned
    // collection holds (nullptr when it has fewer than two schemas) before the error passes on.
    bindBuiltInSchemas();
    throw;
  }
  bindBuiltInSchemas();
}

bool TBRNCatalog::IsEqual(const TBRNConfigObject* other, bool compareIDs) const {
  if (!TBRNLockableConfigObject::IsEqual(other, compareIDs)) return false;
  auto* catalog = dynamic_cast<const TBRNCatalog*>(other);
  // NextObjectCounter is not compared; two catalogs with different counters can still be equal.
  return catalog != nullptr && FormatVersion == catalog->FormatVersion &&
         Schemas->IsEqual(catalog->Schemas.get(), compareIDs);
}

void TBRNCatalog::SaveToStream(TBRNMemoryStream& stream, bool structureOnly) {
  // The order of writes must match loadBody's reads: version (int64), counter (int32), then the
  // schemas.
  stream.WriteInt64(FormatVersion);
  stream.WriteInteger(NextObjectCounter);
  Schemas->SaveToStream(stream, structureOnly);
  // Cleared on any write, including a write to a scratch stream; LoadFromStream puts the flag back
  // after it saves its own record.
  Modified = false;
}

namespace {

// Reads the catalog stream into catalog; raises on anything this engine
// cannot take.
struct CatalogBodyReader {
  static void check(TBRNCatalog& catalog) {
    TBRNSchemas& schemas = *catalog.Schemas;
    // The layout every catalog keeps: Information (system) at position 0 and Default (not system)
    // at position 1, with names compared without case.
    if (schemas.Count() < 2 || !schemas.GetItem(0)->System ||
        !TextEqualsIgnoreCase(schemas.GetItem(0)->Name, kInformationSchemaName) ||
        schemas.GetItem(1)->System ||
        !TextEqualsIgnoreCase(schemas.GetItem(1)->Name, kDefaultSchemaName))
      catalog.RaiseMetadataError("The Default schema is missing");
    schemas.CheckDuplicates();
    std::unordered_set<int32_t> ids;
    for (int32_t i = 0; i < schemas.Count(); ++i) {
      int32_t id = schemas.GetItem(i)->ID;
      // IDs are checked among the schemas only. Example: schema IDs 3, 4, 3 raise at the third
      // schema, and an ID of 0 raises at once.
      if (id <= 0 || !ids.insert(id).second)
        catalog.RaiseMetadataError(
            FormatText("The object ID %s is invalid", {IntegerToString(id)}));
    }
  }
};

}  // namespace

void TBRNCatalog::LoadFromStream(TBRNMemoryStream& stream) {
  // Remembered so that the header check here and the full read in loadBody start at the same
  // place.
  const int64_t start = stream.GetPosition();
  int64_t version = readStoredInt64(stream);
  CheckVersion(version);
  if (version < 0) RaiseMetadataError("The stored format version is invalid");
  int32_t counter = readStoredInteger(stream);
  if (counter < 1) RaiseMetadataError("The stored object counter is invalid");

  // A damaged stream leaves this catalog as it was. A catalog that holds
  // objects reads it into a scratch catalog first. One that holds nothing
  // but its two built-in schemas (a session's first load) reads it at once
  // and on a failure loads its own record back, so that opening a database
  // reads its catalog once.
  TBRNMemoryStream emptyRecord;
  const bool empty = holdsNothing();
  const bool wasLoaded = Loaded, wasModified = Modified;
  if (empty) {
    SaveToStream(emptyRecord, false);
    // SaveToStream cleared Modified; the caller's flag is put back.
    Modified = wasModified;
  } else {
    // The scratch catalog shares Config and builds its own built-in schemas. A damaged stream
    // raises from its loadBody before this catalog is touched, and the scratch is freed when this
    // block ends.
    TBRNCatalog scratch(Config);
    stream.SetPosition(start);
    scratch.loadBody(stream);
  }
  stream.SetPosition(start);
  try {
    // The stream is now read a second time, into this catalog.
    loadBody(stream);
  } catch (...) {
    if (empty) {
      try {
        emptyRecord.SetPosition(0);
        // Reloads the record saved above, bringing back the two built-in schemas.
        loadBody(emptyRecord);
      } catch (...) {
        // A record this catalog just wrote reads back; the stream's error
        // is the one reported.
      }
      Loaded = wasLoaded;
      // loadBody set Loaded and cleared Modified even when it read the saved record, so the
      // caller's flags are restored by hand.
      Modified = wasModified;
    }
    // Runs on both paths, because a failed loadBody can leave the collection changed.
    bindBuiltInSchemas();
    throw;
  }
}

bool TBRNCatalog::holdsNothing() const {
  // Only the count and the four lists are checked, not the schemas' names. One table in Default
  // already makes the load take the scratch path.
  if (Schemas->Count() != 2) return false;
  for (int32_t i = 0; i < Schemas->Count(); ++i) {
    const TBRNSchema* schema = Schemas->GetSchema(i);
    if (schema->BaseTables->Count() != 0 || schema->Views->Count() != 0 ||
        schema->Procedures->Count() != 0 || schema->Functions->Count() != 0)
      return false;
  }
  return true;
}

void TBRNCatalog::loadBody(TBRNMemoryStream& stream) {
  int64_t version = readStoredInt64(stream);
  CheckVersion(version);
  if (version < 0) RaiseMetadataError("The stored format version is invalid");
  int32_t counter = readStoredInteger(stream);
  if (counter < 1) RaiseMetadataError("The stored object counter is invalid");
  // These fields are set only after the header passes its checks.
  FormatVersion = version;
  NextObjectCounter = counter;
  ForgetStoredRecords();
  Schemas->LoadFromStream(stream);
  // Checked after the schemas are read. A bad layout raises with the new schemas already in place,
  // and LoadFromStream's recovery handles that.
  CatalogBodyReader::check(*this);
  bindBuiltInSchemas();
  Loaded = true;
  Modified = false;
}

void TBRNCatalog::bindBuiltInSchemas() {
  // nullptr when the collection has fewer schemas, which can happen after a failed load or copy.
  InformationSchema = Schemas->Count() > 0 ? Schemas->GetSchema(0) : nullptr;
  DefaultSchema = Schemas->Count() > 1 ? Schemas->GetSchema(1) : nullptr;
}

void TBRNCatalog::Validate() {
  Schemas->Validate();
}

int32_t TBRNCatalog::GetLockOffset(uint8_t lockType) const {
  switch (lockType) {
    // Types 3 and 4 share the read range at kCatalogReadLockOffset; type 5 takes the transaction
    // range. Any other type gets offset 0.
    case 3:
    case 4:
      return kCatalogReadLockOffset;
    case 5:
      return kCatalogTransactionLockOffset;
    default:
      return 0;
  }
}

int32_t TBRNCatalog::GetLockLength(uint8_t lockType) const {
  switch (lockType) {
    case 3:
    case 4:
      return kLockRangeLength;
    case 5:
      return kCatalogTransactionLockLength;
    // Any other lock type gets length 0, so it covers no range.
    default:
      return 0;
  }
}

}  // namespace brn
