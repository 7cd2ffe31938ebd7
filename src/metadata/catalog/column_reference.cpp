/*
 * Implements a column reference that stores only ColumnID and resolves the column lazily through a
 * link cached against Config. The link is mutable, so even const readers fill it. Subclasses
 * supply the column list, the holding object and the kind test. Resolution, renumbering, copying,
 * comparison and streaming all go through ColumnID, and every path that changes the ID resets the
 * cache, so the next GetColumn looks the column up again.
 */
#include "metadata/catalog/column_reference.h"

#include "foundation/core/memory_stream.h"
#include "foundation/text/collation.h"
#include "foundation/text/exception.h"
#include "foundation/text/string_helpers.h"
#include "metadata/catalog/columns.h"
#include "metadata/core/referrer_helpers.h"

namespace brn {

TBRNColumnReference::TBRNColumnReference(TBRNCatalog* catalog) : TBRNCatalogObject(catalog) {}

TBRNColumn* TBRNColumnReference::GetColumn() const {
  // A cached link is returned without checking ColumnID again, so any code that changes ColumnID
  // has to reset column_.
  if (auto* cached = column_.Get(Config)) return static_cast<TBRNColumn*>(cached);
  TBRNColumns* columns = lookupColumns();
  if (columns == nullptr) return nullptr;
  // With true, a missing ID raises instead of returning, so only a found column reaches the cache.
  auto* column = static_cast<TBRNColumn*>(columns->FindByID(ColumnID, true));
  column_.Set(column, Config);
  return column;
}

void TBRNColumnReference::SetColumn(TBRNColumn* column) {
  // The link is set even when the ID is unchanged, so passing the same column again refreshes the
  // cache without marking the object modified.
  column_.Set(column, Config);
  const int32_t id = column != nullptr ? column->ID : 0;
  if (ColumnID == id) return;
  ColumnID = id;
  SetModified(true);
}

std::string TBRNColumnReference::GetName() const {
  try {
    TBRNColumn* column = GetColumn();
    return column != nullptr ? column->Name : std::string();
  } catch (const EBRNException&) {
    return std::string();
  }
}

bool TBRNColumnReference::HasName() const {
  // The reference has no name of its own; GetName only borrows the column's.
  return false;
}

void TBRNColumnReference::ResetLinks() {
  column_.Reset();
  TBRNCatalogObject::ResetLinks();
}

bool TBRNColumnReference::isColumnWithID(const TBRNConfigObject* target) const {
  return dynamic_cast<const TBRNColumn*>(target) != nullptr && target->ID == ColumnID;
}

void TBRNColumnReference::takeColumnID(int32_t newID) {
  ColumnID = newID;
  column_.Reset();
  SetModified(true);
}

void TBRNColumnReference::RegisterReferenceTo(TBRNConfigObject* target) {
  TBRNConfigObject* holder = holderObject();
  // All three checks must pass: a holder exists, target is a column with this ID, and it is the
  // very object GetColumn resolves. A column of another table with an equal ID is therefore not
  // registered.
  if (holder == nullptr || !isColumnWithID(target) || target != GetColumn()) return;
  AddReferrerOnce(target, holder);
}

void TBRNColumnReference::ReplaceReferencedID(TBRNConfigObject* target, int32_t newID) {
  if (!isColumnWithID(target) || target != GetColumn()) return;
  takeColumnID(newID);
}

void TBRNColumnReference::Assign(const TBRNConfigObject* source, bool copyState) {
  TBRNCatalogObject::Assign(source, copyState);
  auto* other = dynamic_cast<const TBRNColumnReference*>(source);
  // ColumnID is copied only within the same kind, but the cache is reset either way, so the next
  // GetColumn resolves whatever ID is now held.
  if (other != nullptr && isSameKind(*other)) ColumnID = other->ColumnID;
  column_.Reset();
}

bool TBRNColumnReference::IsEqual(const TBRNConfigObject* other, bool compareIDs) const {
  auto* reference = dynamic_cast<const TBRNColumnReference*>(other);
  if (reference == nullptr || !isSameKind(*reference)) return false;
  if (compareIDs) return ColumnID == reference->ColumnID;
  // For example, without IDs, references that resolve to columns named "Qty" and "QTY" are equal
  // even when their IDs differ.
  return TextEqualsIgnoreCase(GetName(), reference->GetName());
}

void TBRNColumnReference::SaveToStream(TBRNMemoryStream& stream, bool structureOnly) {
  TBRNCatalogObject::SaveToStream(stream, structureOnly);
  stream.WriteInteger(ColumnID);
}

void TBRNColumnReference::LoadFromStream(TBRNMemoryStream& stream) {
  TBRNCatalogObject::LoadFromStream(stream);
  ColumnID = readStoredInteger(stream);
  // The loaded ID may name a different column than the cached one, so the link is dropped.
  column_.Reset();
}

std::string TBRNColumnReference::GetCreateSQL(bool, bool) {
  return QuoteString(GetName(), '"');
}

bool TBRNColumnReferences::SameKey(const TBRNConfigObject*, const TBRNConfigObject*) const {
  return false;
}

std::string TBRNColumnReferences::GetSQLSeparator() const {
  return ",";
}

}  // namespace brn
