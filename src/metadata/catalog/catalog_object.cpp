/*
 * Ties four base classes to their catalog. Each keeps the catalog pointer next to the config root
 * it passes to its base constructor. Version, modified flag and ID assignment all go through
 * file-local helpers that accept a null catalog. A member reads the version that gates its stored
 * record from its owning collection through GetMemberRecordVersion; TBRNCatalogObjects answers
 * with the catalog's version, or with its own FormatVersion when it has no catalog. Setting any of
 * them modified drops its stored record and passes the flag to the catalog only under the rules in
 * markCatalog.
 */
#include "metadata/catalog/catalog_object.h"

#include "metadata/catalog/catalog.h"

namespace brn {

// The catalog is handed back as its TBRNConfigRoot base through the implicit derived-to-base
// conversion, so a null catalog gives a null root.
TBRNConfigRoot* CatalogRootOf(TBRNCatalog* catalog) {
  return catalog;
}

namespace {

// A missing catalog reads as version 0, which the column stream code treats as the newest format.
int64_t catalogVersion(const TBRNCatalog* catalog) {
  return catalog != nullptr ? catalog->FormatVersion : 0;
}

bool catalogModified(const TBRNCatalog* catalog) {
  return catalog != nullptr && catalog->Modified;
}

// A change reaches the catalog only from a member of a collection that is
// stored: System, Transient and Temporary objects never mark it. Whatever
// the object, a record kept of it or of what holds it is dropped.
void markCatalog(TBRNCatalog* catalog, TBRNConfigObject& object, bool value) {
  // Only true drops the kept record, so clearing the flag never discards one.
  if (value) object.ForgetStoredRecord();
  if (catalog == nullptr || object.Owner == nullptr || object.System || object.Transient ||
      object.Temporary)
    return;
  // Both true and false are forwarded, so a stored member can also clear the catalog's root flag.
  catalog->SetRootModified(value);
}

}  // namespace

// ---------------------------------------------------------------------------
// TBRNCatalogObject

TBRNCatalogObject::TBRNCatalogObject(TBRNCatalog* catalog)
    : TBRNConfigObject(CatalogRootOf(catalog)), Catalog(catalog) {}

TBRNCatalogObject* TBRNCatalogObject::CreateInCatalog(TBRNCatalog* catalog) const {
  return new TBRNCatalogObject(catalog);
}

// The owner's answer wins over this object's catalog. For example, a member of a catalog-less
// collection whose FormatVersion is set reads that value. An object in no collection, or whose
// owner answers false, falls back to GetVersion.
int64_t TBRNCatalogObject::storedVersion() const {
  int64_t version = 0;
  if (Owner != nullptr && Owner->GetMemberRecordVersion(version)) return version;
  return GetVersion();
}

int64_t TBRNCatalogObject::GetVersion() const {
  return catalogVersion(Catalog);
}

bool TBRNCatalogObject::GetModified() const {
  return catalogModified(Catalog);
}

void TBRNCatalogObject::SetModified(bool value) {
  markCatalog(Catalog, *this, value);
}

// An ID that is already set, or a missing catalog, leaves both the ID and the kept record
// untouched, so repeated calls keep the first ID.
void TBRNCatalogObject::AssignID() {
  if (Catalog != nullptr && ID == 0) {
    ForgetStoredRecord();
    ID = Catalog->NextID();
  }
}

// ---------------------------------------------------------------------------
// TBRNCatalogObjects

TBRNCatalogObjects::TBRNCatalogObjects(TBRNCatalog* catalog)
    : TBRNConfigObjects(CatalogRootOf(catalog)), Catalog(catalog) {}

TBRNCatalogObjects* TBRNCatalogObjects::CreateInCatalog(TBRNCatalog*) const {
  return nullptr;
}

// With a catalog, FormatVersion is ignored even when it is non-zero.
int64_t TBRNCatalogObjects::GetCollectionVersion() const {
  return Catalog != nullptr ? Catalog->FormatVersion : FormatVersion;
}

int64_t TBRNCatalogObjects::GetVersion() const {
  return GetCollectionVersion();
}

// Always answers true, so storedVersion in every member of such a collection takes this value and
// never its own GetVersion.
bool TBRNCatalogObjects::GetMemberRecordVersion(int64_t& version) const {
  version = GetCollectionVersion();
  return true;
}

bool TBRNCatalogObjects::GetModified() const {
  return catalogModified(Catalog);
}

void TBRNCatalogObjects::SetModified(bool value) {
  markCatalog(Catalog, *this, value);
}

// ---------------------------------------------------------------------------
// TBRNPrivilegedCatalogObject

TBRNPrivilegedCatalogObject::TBRNPrivilegedCatalogObject(TBRNCatalog* catalog)
    : TBRNPrivilegedConfigObject(CatalogRootOf(catalog)), Catalog(catalog) {}

TBRNPrivilegedCatalogObject::TBRNPrivilegedCatalogObject(TBRNCatalog* catalog, TBRNUser* owner)
    : TBRNPrivilegedConfigObject(CatalogRootOf(catalog), owner), Catalog(catalog) {}

TBRNPrivilegedCatalogObject* TBRNPrivilegedCatalogObject::CreateOwnedInCatalog(
    TBRNCatalog* catalog, TBRNUser* owner) const {
  return new TBRNPrivilegedCatalogObject(catalog, owner);
}

TBRNPrivilegedCatalogObject* TBRNPrivilegedCatalogObject::CreateInCatalog(
    TBRNCatalog* catalog) const {
  return new TBRNPrivilegedCatalogObject(catalog);
}

int64_t TBRNPrivilegedCatalogObject::GetVersion() const {
  return catalogVersion(Catalog);
}

bool TBRNPrivilegedCatalogObject::GetModified() const {
  return catalogModified(Catalog);
}

void TBRNPrivilegedCatalogObject::SetModified(bool value) {
  markCatalog(Catalog, *this, value);
}

// Same rule as the plain object: only a zero ID is replaced, and only when a catalog hands out the
// next one.
void TBRNPrivilegedCatalogObject::AssignID() {
  if (Catalog != nullptr && ID == 0) {
    ForgetStoredRecord();
    ID = Catalog->NextID();
  }
}

// ---------------------------------------------------------------------------
// TBRNPrivilegedCatalogObjects

TBRNPrivilegedCatalogObjects::TBRNPrivilegedCatalogObjects(TBRNCatalog* catalog)
    : TBRNPrivilegedConfigObjects(CatalogRootOf(catalog)), Catalog(catalog) {}

TBRNPrivilegedCatalogObjects* TBRNPrivilegedCatalogObjects::CreateInCatalog(TBRNCatalog*) const {
  return nullptr;
}

int64_t TBRNPrivilegedCatalogObjects::GetVersion() const {
  return catalogVersion(Catalog);
}

bool TBRNPrivilegedCatalogObjects::GetModified() const {
  return catalogModified(Catalog);
}

void TBRNPrivilegedCatalogObjects::SetModified(bool value) {
  markCatalog(Catalog, *this, value);
}

}  // namespace brn
