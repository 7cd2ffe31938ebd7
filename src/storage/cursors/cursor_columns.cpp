/*
 * Cursor-side column lists: a selection of table columns whose derived lists (LOB, required,
 * generated, identity, computed, default) are rebuilt from its members. It also covers cursor
 * columns that find their table column by ID in the cursor's table columns, a selection of the
 * cursor's own column objects streamed as positions, and bookmark and index lists resolved against
 * the cursor's table columns. A TBRNMappedCursorColumns feeds both TBRNMappedColumns::Assign and
 * TBRNContainedCursorColumnValues. Each of them resolves every column's table column and throws
 * std::logic_error when one is absent. Every list reaches its cursor only through the
 * TBRNCursorShape pointer it was given.
 */
#include "storage/cursors/cursor_columns.h"

#include <memory>
#include <stdexcept>
#include <typeinfo>

#include "foundation/core/memory_stream.h"
#include "foundation/text/collation.h"
#include "foundation/text/exception.h"
#include "foundation/text/number_text.h"
#include "foundation/text/string_helpers.h"
#include "foundation/values/contained_value.h"

namespace brn {

// ---------------------------------------------------------------------------
// TBRNMappedColumns

TBRNMappedColumns::TBRNMappedColumns(TBRNCatalog* catalog) : TBRNReferenceList(catalog) {}

void TBRNMappedColumns::Changed() {
  // Only the collection's own hook: the column list's pruning of dependency
  // lists would strip the referenced columns of their dependencies on columns
  // this selection leaves out.
  TBRNCatalogObjects::Changed();
}

void TBRNMappedColumns::Validate() {
  // The derived lists are rebuilt after validation so that they match the members as validated.
  TBRNCatalogObjects::Validate();
  rebuildDerivedLists();
}

void TBRNMappedColumns::Assign(const TBRNConfigObject* source, bool copyState) {
  auto* mapped = dynamic_cast<const TBRNMappedCursorColumns*>(source);
  if (mapped == nullptr) {
    // The column-list assignment without the row layout: the referenced
    // columns keep the row offsets of the list that owns them.
    TBRNCatalogObjects::Assign(source, copyState);
    Changed();
    rebuildDerivedLists();
    return;
  }
  // Any throw while resolving, whether the logic_error below or a not-found error from
  // GetTableColumn, clears the list and rebuilds the derived lists. The selection is then empty
  // but consistent, never half-filled.
  Clear();
  try {
    for (int32_t i = 0; i < mapped->Count(); ++i) {
      TBRNColumn* column = mapped->GetColumn(i)->GetTableColumn();
      if (column == nullptr)
        throw std::logic_error("a mapped cursor column has no cursor table columns");
      AddObject(column);
    }
  } catch (...) {
    Clear();
    rebuildDerivedLists();
    throw;
  }
  rebuildDerivedLists();
}

// One column may land in several lists. For example, a NOT NULL identity column with a default
// goes into the required, identity and default lists.
void TBRNMappedColumns::rebuildDerivedLists() {
  for (auto* list : {&BlobColumns, &RequiredColumns, &GeneratedColumns, &IdentityColumns,
                     &ComputedColumns, &DefaultColumns}) {
    // A derived list that does not exist yet is skipped rather than created just to be cleared.
    if (*list) (*list)->Clear();
  }
  for (int32_t i = 0; i < Count(); ++i) {
    TBRNColumn* column = GetItem(i);
    if (column->DataType == dtLob) GetBlobColumns()->AddObject(column);
    if (column->NotNull) GetRequiredColumns()->AddObject(column);
    if (column->Generated) GetGeneratedColumns()->AddObject(column);
    if (column->IsIdentity()) GetIdentityColumns()->AddObject(column);
    if (column->Computed) GetComputedColumns()->AddObject(column);
    if (column->HasDefault) GetDefaultColumns()->AddObject(column);
  }
}

// ---------------------------------------------------------------------------
// TBRNCursorColumn

TBRNCursorColumn::TBRNCursorColumn(TBRNCatalog* catalog) : TBRNCatalogObject(catalog) {}

TBRNCursorShape* TBRNCursorColumn::GetCursor() const {
  // Readers ask once per column and row; the exact type is the usual owner
  // and costs no dynamic_cast.
  if (Owner != nullptr && typeid(*Owner) == typeid(TBRNCursorColumns))
    return static_cast<TBRNCursorColumns*>(Owner)->GetCursor();
  // Owners derived from TBRNCursorColumns take the cast; any other owner, or none, gives nullptr.
  auto* list = dynamic_cast<TBRNCursorColumns*>(Owner);
  return list != nullptr ? list->GetCursor() : nullptr;
}

TBRNColumn* TBRNCursorColumn::findTableColumn() {
  // A live catalog link wins over the stamp cache below.
  if (auto* cached = tableColumn_.Get(Config)) return static_cast<TBRNColumn*>(cached);
  TBRNCursorShape* cursor = GetCursor();
  TBRNColumns* columns = cursor != nullptr ? cursor->GetCursorTableColumns() : nullptr;
  // Outside a cursor, or while the cursor has no table columns, nothing is looked up or cached.
  if (columns == nullptr) return nullptr;
  // The stamp is never the same for two lists or two states of one list, so
  // a column found under it is still that list's member with that ID.
  if (listColumn_ != nullptr && listStamp_ == columns->GetEditStamp() &&
      listColumnID_ == TableColumnID)
    return listColumn_;
  // The second argument makes a missing ID raise the list's not-found error instead of returning
  // nullptr, so nothing below is cached for a gone column.
  auto* column = static_cast<TBRNColumn*>(columns->FindByID(TableColumnID, true));
  // Both caches are filled: the link serves a column with a catalog, and the column, ID and stamp
  // serve one without.
  tableColumn_.Set(column, Config);
  listColumn_ = column;
  listColumnID_ = TableColumnID;
  listStamp_ = columns->GetEditStamp();
  return column;
}

void TBRNCursorColumn::SetTableColumn(TBRNColumn* column) {
  // Cleared first so the stamp cache cannot answer with the previous column, even when the new
  // column has the same ID.
  listColumn_ = nullptr;
  tableColumn_.Set(column, Config);
  TableColumnID = column != nullptr ? column->ID : 0;
}

bool TBRNCursorColumn::NameEquals(std::string_view name) const {
  return TextEqualsIgnoreCase(Name, name);
}

std::string TBRNCursorColumn::GetObjectTypeName() const {
  return "column";
}

// Dropping both caches forces the next GetTableColumn to search by ID again.
void TBRNCursorColumn::ResetLinks() {
  tableColumn_.Reset();
  listColumn_ = nullptr;
  TBRNCatalogObject::ResetLinks();
}

void TBRNCursorColumn::Assign(const TBRNConfigObject* source, bool copyState) {
  TBRNCatalogObject::Assign(source, copyState);
  if (auto* other = dynamic_cast<const TBRNCursorColumn*>(source)) {
    // Only the ID is taken. The caches are dropped so that this column resolves in its own
    // cursor's table columns, not the source's.
    TableColumnID = other->TableColumnID;
    tableColumn_.Reset();
    listColumn_ = nullptr;
  }
}

bool TBRNCursorColumn::IsEqual(const TBRNConfigObject* other, bool compareIDs) const {
  auto* column = dynamic_cast<const TBRNCursorColumn*>(other);
  // Equality goes by the stored ID, not by the resolved column, so two columns of different
  // cursors can compare equal.
  return column != nullptr && TBRNCatalogObject::IsEqual(other, compareIDs) &&
         TableColumnID == column->TableColumnID;
}

void TBRNCursorColumn::SaveToStream(TBRNMemoryStream& stream, bool structureOnly) {
  TBRNCatalogObject::SaveToStream(stream, structureOnly);
  stream.WriteInteger(TableColumnID);
}

void TBRNCursorColumn::LoadFromStream(TBRNMemoryStream& stream) {
  TBRNCatalogObject::LoadFromStream(stream);
  TableColumnID = readStoredInteger(stream);
  tableColumn_.Reset();
}

// ---------------------------------------------------------------------------
// TBRNCursorColumns

TBRNCursorColumns::TBRNCursorColumns(TBRNCursorShape* cursor, TBRNCatalog* catalog)
    : TBRNCollection(catalog), Cursor(cursor) {}

TBRNCursorColumn* TBRNCursorColumns::GetColumn(int32_t index) const {
  // A negative or too-large index throws instead of reading past the list.
  if (index < 0 || index >= Count()) throw std::out_of_range("GetColumn: index out of range");
  return static_cast<TBRNCursorColumn*>(GetItem(index));
}

std::string TBRNCursorColumns::GetObjectTypeName() const {
  return "column";
}

// ---------------------------------------------------------------------------
// TBRNMappedCursorColumns

TBRNMappedCursorColumns::TBRNMappedCursorColumns(TBRNCursorShape* cursor, TBRNCatalog* catalog)
    : TBRNReferenceList(cursor, catalog) {}

void TBRNMappedCursorColumns::SaveToStream(TBRNMemoryStream& stream, bool /*structureOnly*/) {
  // structureOnly is ignored: the stream form is the positions alone.
  TBRNCursorColumns* own = Cursor != nullptr ? Cursor->GetCursorColumnList() : nullptr;
  // Positions first, so that a column outside the cursor's list writes nothing.
  std::vector<int32_t> positions;
  positions.reserve(size_t(Count()));
  for (int32_t i = 0; i < Count(); ++i) {
    TBRNConfigObject* column = GetItem(i);
    int32_t position = -1;
    if (own != nullptr) {
      // A member of the owning list carries its position as Index.
      if (column->Index >= 0 && column->Index < own->Count() &&
          own->GetItem(column->Index) == column)
        position = column->Index;
      for (int32_t j = 0; position < 0 && j < own->Count(); ++j) {
        if (own->GetItem(j) == column) position = j;
      }
    }
    // The throw comes before the first write, so a column outside the list, or a cursor without a
    // column list, leaves the stream untouched.
    if (position < 0)
      throw std::logic_error("a mapped cursor column is not a column of its cursor");
    positions.push_back(position);
  }
  stream.WriteInteger(int32_t(positions.size()));
  for (int32_t position : positions) stream.WriteInteger(position);
}

void TBRNMappedCursorColumns::LoadFromStream(TBRNMemoryStream& stream) {
  Clear();
  TBRNCursorColumns* own = Cursor != nullptr ? Cursor->GetCursorColumnList() : nullptr;
  // Without a cursor column list, available is 0 and any stored position raises. A count of 0
  // still loads an empty list, and the add loop never touches own.
  const int32_t available = own != nullptr ? own->Count() : 0;
  const int32_t count = readStoredCount(stream, kUnlimitedCount, 4);
  // All positions are checked before the first column is added: a bad stream
  // leaves the list empty.
  std::vector<int32_t> positions;
  positions.reserve(size_t(count));
  for (int32_t i = 0; i < count; ++i) {
    const int32_t position = readStoredInteger(stream);
    // With 5 cursor columns, positions 0 to 4 pass and 5 raises.
    if (position < 0 || position >= available)
      RaiseMetadataError(FormatText("The column position %s is outside the cursor's %s columns",
                                    {IntegerToString(position), IntegerToString(available)}));
    positions.push_back(position);
  }
  // Each position was checked against own's count, so GetItem cannot go out of range here.
  for (int32_t position : positions) AddObject(own->GetItem(position));
}

void TBRNMappedCursorColumns::RaiseMetadataError(const std::string& message, int32_t line,
                                                 int32_t column) const {
  constexpr int32_t kMetadataError = 100;
  // Always throws. For example, position 7 against 5 columns reads "There is an error in the
  // metadata for the selected cursor columns (The column position 7 is outside the cursor's 5
  // columns)".
  throw EBRNException(kMetadataError,
                      FormatText("There is an error in the metadata for the %s (%s)",
                                 {"selected cursor columns", message}),
                      line, column);
}

// ---------------------------------------------------------------------------
// TBRNCursorIndexes

TBRNCursorIndexes::TBRNCursorIndexes(TBRNCursorShape* cursor, TBRNCatalog* catalog)
    : TBRNIndexes(catalog), Cursor(cursor) {}

TBRNColumns* TBRNCursorIndexes::GetColumns() const {
  // Index columns of a cursor index resolve against the cursor's copy of the table columns;
  // without a cursor there is nothing to resolve in.
  return Cursor != nullptr ? Cursor->GetCursorTableColumns() : nullptr;
}

// ---------------------------------------------------------------------------
// TBRNBookmarkColumn(s)

TBRNBookmarkColumn::TBRNBookmarkColumn(TBRNCatalog* catalog) : TBRNIndexColumn(catalog) {}

std::string TBRNBookmarkColumn::GetObjectTypeName() const {
  return "bookmark column";
}

void TBRNBookmarkColumn::Assign(const TBRNConfigObject* source, bool copyState) {
  TBRNIndexColumn::Assign(source, copyState);
  auto* other = dynamic_cast<const TBRNIndexColumn*>(source);
  // Self-assignment and sources that are not index columns keep what the base assignment left.
  if (other == nullptr || other == this) return;
  // The source resolves in its own index's columns (the cursor's table
  // columns for a cursor index); its column is the one this bookmark shows.
  TBRNColumn* column = other->GetColumn();
  // A source that resolves to no column leaves column_ as the base assignment set it.
  if (column != nullptr) column_.Set(column, Config);
}

TBRNColumns* TBRNBookmarkColumn::lookupColumns() const {
  // Only an owning TBRNBookmarkColumns leads to a cursor; any other owner resolves in nothing.
  auto* list = dynamic_cast<TBRNBookmarkColumns*>(Owner);
  TBRNCursorShape* cursor = list != nullptr ? list->GetCursor() : nullptr;
  return cursor != nullptr ? cursor->GetCursorTableColumns() : nullptr;
}

TBRNBookmarkColumns::TBRNBookmarkColumns(TBRNCursorShape* cursor, TBRNCatalog* catalog)
    : TBRNCollection(catalog), Cursor(cursor) {}

TBRNBookmarkColumn* TBRNBookmarkColumns::GetColumn(int32_t index) const {
  if (index < 0 || index >= Count()) throw std::out_of_range("GetColumn: index out of range");
  // GetItem is called on TBRNConfigObjects directly, after the same bounds check as the cursor
  // column list.
  return static_cast<TBRNBookmarkColumn*>(TBRNConfigObjects::GetItem(index));
}

std::string TBRNBookmarkColumns::GetObjectTypeName() const {
  return "bookmark column";
}

// ---------------------------------------------------------------------------
// TBRNContainedCursorColumnValues

TBRNContainedCursorColumnValues::TBRNContainedCursorColumnValues(
    TBRNMappedCursorColumns& MappedColumns) {
  const int32_t n = MappedColumns.Count();
  Types.reserve(size_t(n));
  // Every table column is resolved before any value exists, so a missing one throws with no value
  // created.
  for (int32_t i = 0; i < n; ++i) {
    TBRNColumn* column = MappedColumns.GetColumn(i)->GetTableColumn();
    if (column == nullptr)
      throw std::logic_error("cursor column values need the cursor's table columns");
    Types.push_back(TBRNColumnValueType::Of(*column, column->Collation));
  }
  SetCapacity(n);
  for (int32_t i = 0; i < n; ++i) {
    // The unique_ptr frees the value if Add throws; release then leaves it to the list.
    std::unique_ptr<TBRNValue> value(CreateValue(i));
    Add(value.get());
    value.release();
  }
}

TBRNValue* TBRNContainedCursorColumnValues::CreateValue(int32_t Index) {
  // An out-of-range index gives nullptr rather than a value of the wrong type.
  if (Index < 0 || Index >= int32_t(Types.size())) return nullptr;
  return Types[size_t(Index)].CreateValue();
}

}  // namespace brn
