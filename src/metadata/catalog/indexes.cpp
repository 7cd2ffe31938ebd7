/*
 * Keeps the indexes of a table and works out their keys. Each index owns a column list whose
 * entries are stored by column ID and resolved through index → index list → the owning table's
 * columns, and each entry carries a collation and a sort direction. The summed key size of the
 * columns sets the B-tree page size that Validate checks against the table. Text indexes also keep
 * a word length, a filter type column and a word generator; the generator is stored by name or by
 * ID depending on the stored format version. The index list picks the index that fits an
 * expression's column references.
 */
#include "metadata/catalog/indexes.h"

#include <vector>

#include "foundation/core/likely_cast.h"
#include "foundation/core/memory_stream.h"
#include "foundation/core/numeric_helpers.h"
#include "foundation/text/collation.h"
#include "foundation/text/exception.h"
#include "foundation/text/number_text.h"
#include "foundation/text/string_helpers.h"
#include "foundation/text/word_list.h"
#include "foundation/types/index_words.h"
#include "metadata/catalog/catalog.h"
#include "metadata/catalog/columns.h"
#include "metadata/catalog/constraints.h"
#include "metadata/catalog/schemas.h"
#include "metadata/catalog/table_holder.h"
#include "metadata/catalog/tables.h"
#include "metadata/config/config.h"
#include "metadata/core/ddl_text.h"
#include "metadata/core/referrer_helpers.h"
#include "metadata/modules/text_filters.h"
#include "sql/tree/expr_token.h"

namespace brn {

namespace {

// OR'd into a text index column's collation when the collation comes from a collated column;
// FindTextIndex masks it off when comparing with an expression's collation.
constexpr int32_t kCaseInsensitiveBit = 1 << 20;
// Page header and link bytes of a B-tree page besides its four keys.
constexpr int32_t kIndexPageOverhead = 51;
constexpr int32_t kIndexPageAlignment = 8;
// Bytes a text index key holds besides the word.
constexpr int32_t kTextKeyOverhead = 3;

// Only text types and CLOB LOBs carry a collation, and only these may go into a text index. A null
// column counts as not collated.
bool isCollatedColumn(const TBRNColumn* column) {
  return column != nullptr && (IsTextDataType(column->DataType, column->SubType) ||
                               (column->DataType == dtLob && column->SubType == stClob));
}

bool isCharColumn(const TBRNColumn* column) {
  return column != nullptr && column->DataType == dtChar;
}

// Gives an empty name when there is no catalog or configuration, and GetCreateSQL then writes no
// COLLATE clause.
std::string collationNameOf(TBRNCatalog* catalog, int32_t collation) {
  if (catalog != nullptr) {
    if (TBRNConfig* config = catalog->GetConfiguration())
      return config->GetCollationName(collation);
  }
  return std::string();
}

}  // namespace

// A page holds four keys plus the overhead, rounded up to a multiple of 8 and worked out in 64
// bits so a huge key size clamps to INT32_MAX. Example: keySize 10 gives 40 + 51 = 91, which
// rounds to 96.
int32_t IndexPageSizeFor(int32_t keySize) {
  const int64_t raw = int64_t(keySize) * 4 + kIndexPageOverhead;
  const int64_t rounded =
      (raw + kIndexPageAlignment - 1) / kIndexPageAlignment * kIndexPageAlignment;
  return rounded > 2147483647 ? 2147483647 : int32_t(rounded);
}

// ---------------------------------------------------------------------------
// TBRNIndexColumn

TBRNIndexColumn::TBRNIndexColumn(TBRNCatalog* catalog) : TBRNColumnReference(catalog) {}

void TBRNIndexColumn::RaiseBlobInIndex() const {
  RaiseMetadataError("BLOB columns cannot be included in a non-text index");
}

void TBRNIndexColumn::RaiseNotTextColumn() const {
  RaiseMetadataError(
      "Columns that are not CHAR, VARCHAR, or CLOB columns cannot be included in a text index");
}

// The owner links below are followed at every key layout and column
// lookup: the usual owner class is recognised before a cast's walk.
TBRNIndex* TBRNIndexColumn::GetIndex() const {
  // The column's Owner is the TBRNIndexColumns list, whose Owner the TBRNIndex constructor sets to
  // the index. This gives nullptr for a column that is in no list.
  return Owner != nullptr ? LikelyCast<TBRNIndex>(Owner->Owner) : nullptr;
}

// Follows index → index list → table columns and gives nullptr at the first missing link.
TBRNColumns* TBRNIndexColumn::GetTableColumns() const {
  TBRNIndex* index = GetIndex();
  TBRNIndexes* indexes = index != nullptr ? index->GetIndexes() : nullptr;
  return indexes != nullptr ? indexes->GetColumns() : nullptr;
}

TBRNColumns* TBRNIndexColumn::lookupColumns() const {
  return GetTableColumns();
}

TBRNConfigObject* TBRNIndexColumn::holderObject() const {
  return GetIndex();
}

bool TBRNIndexColumn::isSameKind(const TBRNColumnReference& other) const {
  return dynamic_cast<const TBRNIndexColumn*>(&other) != nullptr;
}

// The link is always updated, but ID and collation change only when the ID differs, so setting the
// same column again keeps an explicitly set collation. A collated column passes on its collation,
// with the case-insensitive bit added inside a text index; any other column gets 0.
void TBRNIndexColumn::SetColumn(TBRNColumn* column) {
  column_.Set(column, Config);
  if (column == nullptr || column->ID == ColumnID) return;
  ColumnID = column->ID;
  if (isCollatedColumn(column)) {
    Collation = column->Collation;
    TBRNIndex* index = GetIndex();
    if (index != nullptr && index->IsTextIndex()) Collation |= kCaseInsensitiveBit;
  } else {
    Collation = 0;
  }
  CollationFromColumn = true;
  SetModified(true);
}

// Ignored for columns that are not collated. Setting the same value still records it as explicit
// when it was inherited, which matters to FindTextIndex because that check accepts a differing
// collation only while CollationFromColumn is true.
void TBRNIndexColumn::SetCollation(int32_t collation) {
  if (!isCollatedColumn(GetColumn())) return;
  if (Collation == collation && !CollationFromColumn) return;
  Collation = collation;
  CollationFromColumn = false;
  SetModified(true);
}

void TBRNIndexColumn::SetDescending(bool on) {
  if (Descending == on) return;
  Descending = on;
  SetModified(true);
}

// Acts only for the referenced column when its new type no longer collates: the collation falls
// back to 0 and counts as inherited. A column that still collates keeps its index collation.
void TBRNIndexColumn::ColumnTypeChanged(TBRNColumn* column) {
  if (column == nullptr || column->ID != ColumnID || isCollatedColumn(column)) return;
  Collation = 0;
  CollationFromColumn = true;
  SetModified(true);
}

std::string TBRNIndexColumn::GetObjectTypeName() const {
  return "index column";
}

TBRNConfigObject* TBRNIndexColumn::GetRootObject() {
  TBRNIndex* index = GetIndex();
  return index != nullptr ? index->GetRootObject() : this;
}

// Columns of internal indexes register no references.
void TBRNIndexColumn::RegisterReferenceTo(TBRNConfigObject* target) {
  TBRNIndex* index = GetIndex();
  if (index == nullptr || index->Internal) return;
  TBRNColumnReference::RegisterReferenceTo(target);
}

// The stored ID follows the target's new ID only when isColumnWithID matches the target.
void TBRNIndexColumn::ReplaceReferencedID(TBRNConfigObject* target, int32_t newID) {
  if (isColumnWithID(target)) takeColumnID(newID);
}

void TBRNIndexColumn::Assign(const TBRNConfigObject* source, bool copyState) {
  TBRNColumnReference::Assign(source, copyState);
  if (auto* other = dynamic_cast<const TBRNIndexColumn*>(source)) {
    Collation = other->Collation;
    CollationFromColumn = other->CollationFromColumn;
    Descending = other->Descending;
  }
}

// The static_cast comes after the base comparison has passed. Collation, its origin and direction
// must all match.
bool TBRNIndexColumn::IsEqual(const TBRNConfigObject* other, bool compareIDs) const {
  if (!TBRNColumnReference::IsEqual(other, compareIDs)) return false;
  auto* column = static_cast<const TBRNIndexColumn*>(other);
  return Collation == column->Collation && CollationFromColumn == column->CollationFromColumn &&
         Descending == column->Descending;
}

// The structure form writes the column name and collation in place of the ID. The full form adds
// Collation, CollationFromColumn and Descending after the base record, in the order LoadFromStream
// reads them back.
void TBRNIndexColumn::SaveToStream(TBRNMemoryStream& stream, bool structureOnly) {
  if (structureOnly) {
    // The structure form names the column instead of its ID.
    TBRNCatalogObject::SaveToStream(stream, true);
    stream.WriteString(GetName());
    stream.WriteInteger(Collation);
    return;
  }
  TBRNColumnReference::SaveToStream(stream, false);
  stream.WriteInteger(Collation);
  stream.WriteBoolean(CollationFromColumn);
  stream.WriteBoolean(Descending);
}

void TBRNIndexColumn::LoadFromStream(TBRNMemoryStream& stream) {
  TBRNColumnReference::LoadFromStream(stream);
  Collation = readStoredInteger(stream);
  CollationFromColumn = readStoredBoolean(stream);
  Descending = readStoredBoolean(stream);
}

// In a text index every column must be collated. Elsewhere the check is on dtLob, so any LOB
// column, CLOB included, is refused.
void TBRNIndexColumn::Validate() {
  TBRNCatalogObject::Validate();
  TBRNColumn* column = GetColumn();
  if (column == nullptr) return;
  TBRNIndex* index = GetIndex();
  if (index != nullptr && index->IsTextIndex()) {
    if (!isCollatedColumn(column)) RaiseNotTextColumn();
  } else if (column->DataType == dtLob) {
    RaiseBlobInIndex();
  }
}

// Writes the quoted column name, then COLLATE only for collated columns whose collation has a
// name, then DESC.
std::string TBRNIndexColumn::GetCreateSQL(bool, bool) {
  TBRNColumn* column = GetColumn();
  std::string text = QuoteString(column != nullptr ? column->Name : std::string(), '"');
  if (isCollatedColumn(column)) {
    std::string collation = collationNameOf(Catalog, Collation);
    if (!collation.empty()) text += " COLLATE " + QuoteString(collation, '"');
  }
  if (Descending) text += " DESC";
  return text;
}

// ---------------------------------------------------------------------------
// TBRNIndexColumns

TBRNIndexColumns::TBRNIndexColumns(TBRNCatalog* catalog) : TBRNCollection(catalog) {}

TBRNIndexColumn* TBRNIndexColumns::GetItem(int32_t index) const {
  return static_cast<TBRNIndexColumn*>(TBRNCatalogObjects::GetItem(index));
}

// A PageSize of 0 means the size was never worked out, so the first call always computes it even
// when KeySize already matches.
void TBRNIndexColumns::SetKeySize(int32_t size) {
  if (KeySize == size && PageSize != 0) return;
  KeySize = size;
  PageSize = IndexPageSizeFor(size);
}

// A text key is the word length plus 3: a word length of 30 gives 33, so the page is 4·33 + 51 =
// 183, rounded to 184. Other indexes sum their columns' key sizes. An empty list gives 0 and a
// 56-byte page. A non-empty list with no reachable table columns keeps its previous size.
void TBRNIndexColumns::ComputeKeySize() {
  auto* index = dynamic_cast<TBRNIndex*>(Owner);
  if (index != nullptr && index->IsTextIndex()) {
    SetKeySize(index->IndexedWordLength + kTextKeyOverhead);
    return;
  }
  // All items share one table, so the first item's lookup serves for all of them; with no items
  // the loop does not run.
  TBRNColumns* columns = Count() > 0 ? GetItem(0)->GetTableColumns() : nullptr;
  if (Count() > 0 && columns == nullptr) return;
  // Columns that are not there (yet) add nothing: validation and loading
  // refuse them with their own errors.
  int64_t size = 0;
  for (int32_t i = 0; i < Count(); ++i) {
    auto* column = static_cast<TBRNColumn*>(columns->FindByID(GetItem(i)->ColumnID, false));
    if (column != nullptr) size += column->GetKeySize();
  }
  SetKeySize(size > 2147483647 ? 2147483647 : int32_t(size));
}

std::string TBRNIndexColumns::GetObjectTypeName() const {
  return "index column";
}

// Runs after every change to the list so KeySize and PageSize stay current.
void TBRNIndexColumns::Changed() {
  TBRNColumnReferences::Changed();
  ComputeKeySize();
}

// The check runs only when the table's columns can be reached, and the error is raised on the
// column entry at fault.
void TBRNIndexColumns::LoadFromStream(TBRNMemoryStream& stream) {
  TBRNColumnReferences::LoadFromStream(stream);
  // A stored column ID that the table does not hold is a damaged record.
  TBRNColumns* columns = Count() > 0 ? GetItem(0)->GetTableColumns() : nullptr;
  for (int32_t i = 0; columns != nullptr && i < Count(); ++i) {
    const int32_t id = GetItem(i)->ColumnID;
    if (columns->FindByID(id, false) == nullptr)
      GetItem(i)->RaiseMetadataError(
          FormatText("The stored column ID %s is invalid", {IntegerToString(id)}));
  }
  ComputeKeySize();
}

// Each column is validated before the key size is worked out again.
void TBRNIndexColumns::Validate() {
  TBRNColumnReferences::Validate();
  for (int32_t i = 0; i < Count(); ++i) GetItem(i)->Validate();
  ComputeKeySize();
}

// KeySize and PageSize are copied as they stand instead of being worked out again.
void TBRNIndexColumns::Assign(const TBRNConfigObject* source, bool copyState) {
  TBRNColumnReferences::Assign(source, copyState);
  if (auto* other = dynamic_cast<const TBRNIndexColumns*>(source)) {
    KeySize = other->KeySize;
    PageSize = other->PageSize;
  }
}

// ---------------------------------------------------------------------------
// TBRNIndex

TBRNIndex::TBRNIndex(TBRNCatalog* catalog)
    : TBRNCatalogObject(catalog), Columns(std::make_unique<TBRNIndexColumns>(catalog)) {
  // GetIndex on each column and ComputeKeySize's dynamic_cast both depend on this back link.
  Columns->Owner = this;
}

TBRNIndex::~TBRNIndex() = default;

void TBRNIndex::RaiseWordLengthTooSmall() const {
  RaiseMetadataError(FormatText("The word size is below the minimum of %s",
                                {IntegerToString(kMinIndexedWordLength)}));
}

void TBRNIndex::RaiseWordLengthTooLarge() const {
  RaiseMetadataError(FormatText("The word size is above the maximum of %s",
                                {IntegerToString(kMaxIndexedWordLength)}));
}

void TBRNIndex::RaiseFilterColumnNotChar() const {
  RaiseMetadataError("The text filter type column must be a CHAR column");
}

TBRNIndexes* TBRNIndex::GetIndexes() const {
  return LikelyCast<TBRNIndexes>(Owner);
}

TBRNConfigObject* TBRNIndex::GetTable() const {
  TBRNIndexes* indexes = GetIndexes();
  return indexes != nullptr ? indexes->Owner : nullptr;
}

TBRNTableHolder* TBRNIndex::GetTableHolder() const {
  return TableHolderOf(GetTable());
}

void TBRNIndex::SetIndexType(int32_t value) {
  if (IndexType == value) return;
  IndexType = value;
  SetModified(true);
}

// The link always follows the argument; only a changed ID marks the index modified. A null
// constraint stores ID 0.
void TBRNIndex::SetOwnerConstraint(TBRNConfigObject* constraint) {
  ownerConstraint_.Set(constraint, Config);
  const int32_t id = constraint != nullptr ? constraint->ID : 0;
  if (OwnerConstraintID == id) return;
  OwnerConstraintID = id;
  SetModified(true);
}

// A text index's key size comes from the word length, so it is worked out again here.
void TBRNIndex::SetIndexedWordLength(int32_t value) {
  if (IndexedWordLength == value) return;
  IndexedWordLength = value;
  SetModified(true);
  Columns->ComputeKeySize();
}

void TBRNIndex::SetFilterTypeColumn(TBRNColumn* column) {
  filterTypeColumn_.Set(column, Config);
  const int32_t id = column != nullptr ? column->ID : 0;
  if (FilterTypeColumnID == id) return;
  FilterTypeColumnID = id;
  SetModified(true);
}

void TBRNIndex::SetWordGenerator(TBRNWordGenerator* generator) {
  wordGenerator_.Set(generator, Config);
  const int32_t id = generator != nullptr ? generator->ID : 0;
  const std::string name = generator != nullptr ? generator->Name : std::string();
  if (WordGeneratorID == id && WordGeneratorName == name) return;
  WordGeneratorID = id;
  WordGeneratorName = name;
  SetModified(true);
}

// Tries the cached link first. Only a base-table holder with a non-zero OwnerConstraintID is
// searched, passing !IsWorkingCopy() as FindByID's second argument, and the result is cached, even
// when it is nullptr.
TBRNConfigObject* TBRNIndex::GetOwnerConstraint() {
  if (auto* cached = ownerConstraint_.Get(Config)) return cached;
  TBRNTableHolder* holder = GetTableHolder();
  if (holder == nullptr || !holder->IsBaseTable() || OwnerConstraintID == 0) return nullptr;
  TBRNConfigObjects* constraints = holder->GetConstraints();
  if (constraints == nullptr) return nullptr;
  TBRNConfigObject* found = constraints->FindByID(OwnerConstraintID, !holder->IsWorkingCopy());
  ownerConstraint_.Set(found, Config);
  return found;
}

// ID 0 means no filter column. The lookup runs in the owning table's columns and fills the mutable
// cache.
TBRNColumn* TBRNIndex::GetFilterTypeColumn() const {
  if (FilterTypeColumnID == 0) return nullptr;
  if (auto* cached = filterTypeColumn_.Get(Config)) return static_cast<TBRNColumn*>(cached);
  TBRNIndexes* indexes = GetIndexes();
  TBRNColumns* columns = indexes != nullptr ? indexes->GetColumns() : nullptr;
  if (columns == nullptr) return nullptr;
  auto* column = static_cast<TBRNColumn*>(columns->FindByID(FilterTypeColumnID, true));
  filterTypeColumn_.Set(column, Config);
  return column;
}

// Unversioned (0) or kFormatVersion203-and-later catalogs find the generator by name, older ones
// by ID. When that finds nothing, the default generator name is used. The result goes into the
// cache.
TBRNWordGenerator* TBRNIndex::GetWordGenerator() {
  if (auto* cached = wordGenerator_.Get(Config)) return static_cast<TBRNWordGenerator*>(cached);
  TBRNConfig* config = Catalog != nullptr ? Catalog->GetConfiguration() : nullptr;
  if (config == nullptr || config->WordGenerators == nullptr) return nullptr;
  const int64_t version = storedVersion();
  TBRNConfigObject* found = nullptr;
  if (version == 0 || version >= kFormatVersion203) {
    if (!WordGeneratorName.empty())
      found = config->WordGenerators->FindByName(WordGeneratorName, false);
  } else if (WordGeneratorID != 0) {
    found = config->WordGenerators->FindByID(WordGeneratorID, false);
  }
  if (found == nullptr)
    found = config->WordGenerators->FindByName(kDefaultWordGeneratorName, false);
  wordGenerator_.Set(found, Config);
  return static_cast<TBRNWordGenerator*>(found);
}

// Only internal indexes with one of the three reserved names, compared without case.
bool TBRNIndex::IsQueryResultIndex() const {
  return Internal &&
         (TextEqualsIgnoreCase(Name, "__OrderBy") || TextEqualsIgnoreCase(Name, "__Distinct") ||
          TextEqualsIgnoreCase(Name, "__GroupBy"));
}

std::string TBRNIndex::filterColumnName() const {
  TBRNColumn* column = GetFilterTypeColumn();
  return column != nullptr ? column->Name : std::string();
}

// Options follow on CRLF-separated lines. Example: TEXT INDEX "Idx" ON "T" ("Body") plus INDEXED
// WORD LENGTH, an optional FILTER TYPE COLUMN and WORD GENERATOR. An unresolved generator falls
// back to the stored name or, when that is empty, to the default name.
std::string TBRNIndex::GetIndexDefinition(bool withDescriptions) {
  std::string text = IsTextIndex() ? "TEXT INDEX " : "INDEX ";
  text += QuoteString(Name, '"') + " ON " + QuoteString(GetParentName(), '"') + " (" +
          Columns->GetCreateSQL(false, false) + ")";
  if (!withDescriptions) return text;
  if (!Description.empty())
    text += "\r\nDESCRIPTION " + QuoteString(TrimTrailingBlanks(Description), '\'');
  if (IsTextIndex()) {
    text += "\r\nINDEXED WORD LENGTH " + IntegerToString(IndexedWordLength);
    if (FilterTypeColumnID != 0)
      text += "\r\nFILTER TYPE COLUMN " + QuoteString(filterColumnName(), '"');
    TBRNWordGenerator* generator = GetWordGenerator();
    const std::string generatorName =
        generator != nullptr
            ? generator->Name
            : (WordGeneratorName.empty() ? kDefaultWordGeneratorName : WordGeneratorName);
    text += "\r\nWORD GENERATOR " + QuoteString(generatorName, '"');
  }
  return text;
}

// Splits the text using the first column's collation. The built-in splitter serves when there is
// no generator or its ModuleName is empty, and the callee moves position forward. The loop stops
// at the first empty word. Longer words are cut to IndexedWordLength, so with a length of 3
// "alpha" becomes "alp".
std::unique_ptr<TBRNWordList> TBRNIndex::BuildWordList(const std::string& text, bool searchMode) {
  const int32_t collation = Columns->Count() > 0 ? Columns->GetItem(0)->Collation : 0;
  auto words = std::make_unique<TBRNWordList>(collation);
  TBRNWordGenerator* generator = GetWordGenerator();
  const bool builtIn = generator == nullptr || generator->ModuleName.empty();
  const size_t maxLength = size_t(IndexedWordLength > 0 ? IndexedWordLength : 0);
  int32_t position = 1;
  std::string word;
  for (;;) {
    if (builtIn) {
      NextIndexWord(collation, text, position, word, searchMode);
    } else {
      generator->NextWord(collation, text, position, word, searchMode);
    }
    if (word.empty()) break;
    if (word.size() > maxLength) word.resize(maxLength);
    if (!word.empty()) words->Add(word);
  }
  return words;
}

// When no filter is registered for filterType, the text comes back unchanged.
std::string TBRNIndex::FilterText(const std::string& filterType, const std::string& text) {
  TBRNConfig* config = Catalog != nullptr ? Catalog->GetConfiguration() : nullptr;
  TBRNTextFilter* filter = config != nullptr && config->TextFilters != nullptr
                               ? config->TextFilters->FindFilterForType(filterType)
                               : nullptr;
  if (filter == nullptr) return text;
  std::string result;
  filter->Filter(filterType, text, result);
  return result;
}

// Sets only the flag, without passing it on to the base class or the columns.
void TBRNIndex::SetInternal(bool value) {
  if (Internal == value) return;
  Internal = value;
  SetModified(true);
}

// System, transient and temporary flags are passed on to the column list as well.
void TBRNIndex::SetSystem(bool value) {
  TBRNCatalogObject::SetSystem(value);
  Columns->SetSystem(value);
}

void TBRNIndex::SetTransient(bool value) {
  TBRNCatalogObject::SetTransient(value);
  Columns->SetTransient(value);
}

void TBRNIndex::SetTemporary(bool value) {
  TBRNCatalogObject::SetTemporary(value);
  Columns->SetTemporary(value);
}

std::string TBRNIndex::GetObjectTypeName() const {
  return "index";
}

// Clears the three caches so the next getter looks the objects up again by their stored IDs and
// names.
void TBRNIndex::ResetLinks() {
  ownerConstraint_.Reset();
  filterTypeColumn_.Reset();
  wordGenerator_.Reset();
  TBRNCatalogObject::ResetLinks();
}

// Asks the default schema's base tables and views to register their references to this index.
void TBRNIndex::CollectReferrers() {
  if (Catalog == nullptr || Catalog->DefaultSchema == nullptr) return;
  Catalog->DefaultSchema->BaseTables->RegisterReferenceTo(this);
  Catalog->DefaultSchema->Views->RegisterReferenceTo(this);
}

TBRNConfigObject* TBRNIndex::GetRootObject() {
  TBRNConfigObject* table = GetTable();
  return table != nullptr ? table : this;
}

// Constraint indexes register nothing. The filter column counts only when both its ID and the
// resolved object match. The word generator is matched by name without case, and AddReferrerOnce
// keeps the referrer from being listed twice.
void TBRNIndex::RegisterReferenceTo(TBRNConfigObject* target) {
  if (IsConstraintIndex()) return;
  Columns->RegisterReferenceTo(target);
  if (!IsTextIndex() || target == nullptr) return;
  if (FilterTypeColumnID != 0 && dynamic_cast<TBRNColumn*>(target) != nullptr &&
      target->ID == FilterTypeColumnID && target == GetFilterTypeColumn())
    AddReferrerOnce(target, this);
  if (dynamic_cast<TBRNWordGenerator*>(target) != nullptr &&
      TextEqualsIgnoreCase(target->Name, WordGeneratorName))
    AddReferrerOnce(target, this);
}

// After the filter column's ID is replaced, the cache is reset so the next read resolves the new
// ID.
void TBRNIndex::ReplaceReferencedID(TBRNConfigObject* target, int32_t newID) {
  if (IsConstraintIndex()) return;
  Columns->ReplaceReferencedID(target, newID);
  if (IsTextIndex() && FilterTypeColumnID != 0 && dynamic_cast<TBRNColumn*>(target) != nullptr &&
      target->ID == FilterTypeColumnID) {
    FilterTypeColumnID = newID;
    filterTypeColumn_.Reset();
    SetModified(true);
  }
}

// Word generators are tracked by name, so a rename only updates the stored name.
void TBRNIndex::ReplaceReferencedName(TBRNConfigObject* target, const std::string& newName) {
  if (!IsTextIndex() || dynamic_cast<TBRNWordGenerator*>(target) == nullptr) return;
  if (!TextEqualsIgnoreCase(target->Name, WordGeneratorName)) return;
  WordGeneratorName = newName;
  SetModified(true);
}

// Clearing both name and ID lets Validate later fill in the default generator.
void TBRNIndex::RemoveReferenceTo(TBRNConfigObject* target) {
  if (!IsTextIndex() || dynamic_cast<TBRNWordGenerator*>(target) == nullptr) return;
  if (!TextEqualsIgnoreCase(target->Name, WordGeneratorName)) return;
  WordGeneratorName.clear();
  WordGeneratorID = 0;
  wordGenerator_.Reset();
  SetModified(true);
}

void TBRNIndex::AddToSelection(TBRNSelectedConfigObjects* selection) {
  // Constraint-owned indexes are written by their constraint.
  if (OwnerConstraintID != 0) return;
  TBRNCatalogObject::AddToSelection(selection);
}

// CreateOrDropDifference handles create and drop kinds. Otherwise an ALTER is built only when the
// two differ with IDs ignored: the other index's definition, followed by just the options that
// differ. The terminator argument is not used.
void TBRNIndex::ComputeDifference(int32_t kind, TBRNConfigObject* other, char) {
  AlterSQL.clear();
  if (CreateOrDropDifference(*this, kind, AlterSQL)) return;
  auto* index = dynamic_cast<TBRNIndex*>(other);
  if (index == nullptr || IsEqual(index, false)) return;
  AlterSQL = "ALTER " + index->GetIndexDefinition(false);
  if (Description != index->Description)
    AlterSQL += "\r\nDESCRIPTION " + QuoteString(TrimTrailingBlanks(index->Description), '\'');
  if (!index->IsTextIndex()) return;
  if (IndexedWordLength != index->IndexedWordLength)
    AlterSQL += "\r\nINDEXED WORD LENGTH " + IntegerToString(index->IndexedWordLength);
  if (!TextEqualsIgnoreCase(filterColumnName(), index->filterColumnName()))
    AlterSQL += "\r\nFILTER TYPE COLUMN " + QuoteString(index->filterColumnName(), '"');
  if (!TextEqualsIgnoreCase(WordGeneratorName, index->WordGeneratorName))
    AlterSQL += "\r\nWORD GENERATOR " + QuoteString(index->WordGeneratorName, '"');
}

int64_t TBRNIndex::GetMemorySize() const {
  return TBRNCatalogObject::GetMemorySize() +
         int64_t(sizeof(TBRNIndex) - sizeof(TBRNCatalogObject)) + Columns->GetMemorySize() +
         int64_t(WordGeneratorName.size() + AlterSQL.size());
}

int32_t TBRNIndex::GetObjectCount() const {
  return TBRNCatalogObject::GetObjectCount() + Columns->GetObjectCount();
}

void TBRNIndex::ResetAllLinks() {
  TBRNCatalogObject::ResetAllLinks();
  Columns->ResetAllLinks();
}

// Copied IDs can point to objects other than the cached ones, so the links are reset at the end.
void TBRNIndex::Assign(const TBRNConfigObject* source, bool copyState) {
  TBRNCatalogObject::Assign(source, copyState);
  auto* other = dynamic_cast<const TBRNIndex*>(source);
  if (other == nullptr) return;
  IndexType = other->IndexType;
  IsPrimaryKey = other->IsPrimaryKey;
  Columns->Assign(other->Columns.get(), copyState);
  OwnerConstraintID = other->OwnerConstraintID;
  IndexedWordLength = other->IndexedWordLength;
  FilterTypeColumnID = other->FilterTypeColumnID;
  WordGeneratorID = other->WordGeneratorID;
  WordGeneratorName = other->WordGeneratorName;
  ResetLinks();
}

// With compareIDs the filter column and generator IDs must match, and so must the owner constraint
// ID. Without it, the filter column must exist on both sides and match by name. The generator name
// is always compared without case.
bool TBRNIndex::IsEqual(const TBRNConfigObject* other, bool compareIDs) const {
  auto* index = dynamic_cast<const TBRNIndex*>(other);
  if (index == nullptr || !TBRNCatalogObject::IsEqual(other, compareIDs)) return false;
  if (IndexType != index->IndexType || !Columns->IsEqual(index->Columns.get(), compareIDs))
    return false;
  if (compareIDs && OwnerConstraintID != index->OwnerConstraintID) return false;
  if (IndexedWordLength != index->IndexedWordLength) return false;
  if (compareIDs) {
    if (FilterTypeColumnID != index->FilterTypeColumnID) return false;
    if (WordGeneratorID != index->WordGeneratorID) return false;
  } else {
    if ((FilterTypeColumnID == 0) != (index->FilterTypeColumnID == 0)) return false;
    if (FilterTypeColumnID != 0 &&
        !TextEqualsIgnoreCase(filterColumnName(), index->filterColumnName()))
      return false;
  }
  return TextEqualsIgnoreCase(WordGeneratorName, index->WordGeneratorName);
}

// The structure form holds the type, the columns and, for text indexes, the word length. The full
// form adds the owner constraint ID for constraint indexes and the text options, with the
// generator stored by name or ID per version, mirroring LoadFromStream.
void TBRNIndex::SaveToStream(TBRNMemoryStream& stream, bool structureOnly) {
  TBRNCatalogObject::SaveToStream(stream, structureOnly);
  stream.WriteInteger(IndexType);
  Columns->SaveToStream(stream, structureOnly);
  if (structureOnly) {
    if (IsTextIndex()) stream.WriteInteger(IndexedWordLength);
    return;
  }
  if (IsConstraintIndex()) stream.WriteInteger(OwnerConstraintID);
  if (IsTextIndex()) {
    stream.WriteInteger(IndexedWordLength);
    stream.WriteInteger(FilterTypeColumnID);
    const int64_t version = storedVersion();
    if (version == 0 || version >= kFormatVersion203) {
      stream.WriteString(WordGeneratorName);
    } else {
      stream.WriteInteger(WordGeneratorID);
    }
  }
}

// A type outside the ordinary-to-text range is refused. The text options are reset before reading,
// so a non-text index keeps the defaults. Columns->LoadFromStream has already worked out the key
// size with the old word length, so a text index does it again after reading its own.
void TBRNIndex::LoadFromStream(TBRNMemoryStream& stream) {
  TBRNCatalogObject::LoadFromStream(stream);
  const int32_t type = readStoredInteger(stream);
  if (type < kIndexOrdinary || type > kIndexText)
    RaiseMetadataError(FormatText("The stored index type %s is invalid", {IntegerToString(type)}));
  IndexType = type;
  IsPrimaryKey = type == kIndexPrimaryKey;
  Columns->LoadFromStream(stream);
  OwnerConstraintID = IsConstraintIndex() ? readStoredInteger(stream) : 0;
  IndexedWordLength = kDefaultIndexedWordLength;
  FilterTypeColumnID = 0;
  WordGeneratorID = 0;
  WordGeneratorName.clear();
  if (IsTextIndex()) {
    IndexedWordLength = readStoredInteger(stream);
    FilterTypeColumnID = readStoredInteger(stream);
    const int64_t version = storedVersion();
    if (version == 0 || version >= kFormatVersion203) {
      WordGeneratorName = readStoredString(stream);
    } else {
      WordGeneratorID = readStoredInteger(stream);
    }
    Columns->ComputeKeySize();
  }
  ResetLinks();
}

// The table's index page size must hold the computed page: a key size of 100 needs 451 bytes,
// rounded to 456. Text indexes then check the word length bounds and require a CHAR filter column.
// A missing generator is replaced by the default, either linked or by name alone when it cannot be
// found.
void TBRNIndex::Validate() {
  TBRNCatalogObject::Validate();
  Columns->Validate();
  TBRNTableHolder* holder = GetTableHolder();
  if (holder != nullptr && holder->IsBaseTable() && holder->GetIndexPageSize() < Columns->PageSize)
    RaiseMetadataError(FormatText("The index page size is below the required of %s",
                                  {IntegerToString(Columns->PageSize)}));
  IsPrimaryKey = IndexType == kIndexPrimaryKey;
  if (!IsTextIndex()) return;
  if (IndexedWordLength < kMinIndexedWordLength) RaiseWordLengthTooSmall();
  if (IndexedWordLength > kMaxIndexedWordLength) RaiseWordLengthTooLarge();
  if (FilterTypeColumnID != 0 && !isCharColumn(GetFilterTypeColumn())) RaiseFilterColumnNotChar();
  const int64_t version = storedVersion();
  const bool byName = version == 0 || version >= kFormatVersion203;
  if (byName ? WordGeneratorName.empty() : WordGeneratorID == 0) {
    TBRNConfig* config = Catalog != nullptr ? Catalog->GetConfiguration() : nullptr;
    TBRNConfigObject* builtIn =
        config != nullptr && config->WordGenerators != nullptr
            ? config->WordGenerators->FindByName(kDefaultWordGeneratorName, false)
            : nullptr;
    if (builtIn != nullptr) {
      SetWordGenerator(static_cast<TBRNWordGenerator*>(builtIn));
    } else {
      WordGeneratorName = kDefaultWordGeneratorName;
      SetModified(true);
    }
  }
}

// Indexes owned by a constraint raise the system-object error, since the constraint manages them.
void TBRNIndex::CheckNotSystem() const {
  if (IsConstraintIndex() && OwnerConstraintID != 0) RaiseSystemObject();
  TBRNCatalogObject::CheckNotSystem();
}

// Constraint indexes give no CREATE text.
std::string TBRNIndex::GetCreateSQL(bool, bool) {
  if (IsConstraintIndex()) return std::string();
  return "CREATE " + GetIndexDefinition(true);
}

std::string TBRNIndex::GetAlterSQL() {
  return AlterSQL;
}

std::string TBRNIndex::GetDropSQL(bool, bool) {
  return "DROP INDEX " + QuoteString(Name, '"') + " FROM " + QuoteString(GetParentName(), '"');
}

// ---------------------------------------------------------------------------
// TBRNIndexes

TBRNIndex* TBRNIndexes::GetItem(int32_t index) const {
  return static_cast<TBRNIndex*>(TBRNCatalogObjects::GetItem(index));
}

// Gives the position of the first index of that type, or -1.
int32_t TBRNIndexes::IndexOfType(int32_t type) const {
  for (int32_t i = 0; i < Count(); ++i) {
    if (GetItem(i)->IndexType == type) return i;
  }
  return -1;
}

TBRNColumns* TBRNIndexes::GetColumns() const {
  return ColumnsOf(Owner);
}

namespace {

// The column references node stands for: its arguments for a row value,
// else node itself.
std::vector<const TBRNExprToken*> referencesOf(const TBRNExprToken* node) {
  std::vector<const TBRNExprToken*> references;
  if (node == nullptr) return references;
  // A row value such as (A, B) stands for its argument references in order.
  if (node->Kind == tkRowValue) {
    for (const TBRNExprToken* argument : node->Arguments()) references.push_back(argument);
  } else {
    references.push_back(node);
  }
  return references;
}

// Only CHAR columns must match the reference's collation in FindBestIndex.
bool isCharReference(const TBRNIndexColumn* column) {
  const TBRNColumn* tableColumn = column->GetColumn();
  return tableColumn != nullptr && tableColumn->DataType == dtChar;
}

}  // namespace

// Considers non-text indexes whose leading columns match the references in order by name. CHAR
// columns must also match in collation, and every matched column must share the first column's
// direction. The smallest KeySize wins and a tie keeps the earlier index. Example: for (A, B), an
// index on A, B with key 20 beats one on A, B, C with key 30. Gives -1 when nothing matches.
int32_t TBRNIndexes::FindBestIndex(const TBRNExprToken* node) const {
  const std::vector<const TBRNExprToken*> references = referencesOf(node);
  if (references.empty()) return -1;
  int32_t best = -1;
  for (int32_t i = 0; i < Count(); ++i) {
    TBRNIndex* index = GetItem(i);
    TBRNIndexColumns* columns = index->Columns.get();
    if (index->IsTextIndex() || columns->Count() < int32_t(references.size())) continue;
    bool matches = true;
    for (size_t j = 0; j < references.size() && matches; ++j) {
      const TBRNExprToken* reference = references[j];
      TBRNIndexColumn* column = columns->GetItem(int32_t(j));
      matches = reference != nullptr && TextEqualsIgnoreCase(column->GetName(), reference->Name) &&
                (!isCharReference(column) || column->Collation == reference->Collation) &&
                column->Descending == columns->GetItem(0)->Descending;
    }
    if (matches && (best < 0 || columns->KeySize < GetItem(best)->Columns->KeySize)) best = i;
  }
  return best;
}

// Gives the first text index whose leading columns match by name. A differing collation is
// accepted only when it came from the column and differs only in the case-insensitive bit: column
// 5|bit against reference 5 matches.
int32_t TBRNIndexes::FindTextIndex(const TBRNExprToken* node) const {
  const std::vector<const TBRNExprToken*> references = referencesOf(node);
  if (references.empty()) return -1;
  for (int32_t i = 0; i < Count(); ++i) {
    TBRNIndex* index = GetItem(i);
    TBRNIndexColumns* columns = index->Columns.get();
    if (!index->IsTextIndex() || columns->Count() < int32_t(references.size())) continue;
    bool matches = true;
    for (size_t j = 0; j < references.size() && matches; ++j) {
      const TBRNExprToken* reference = references[j];
      TBRNIndexColumn* column = columns->GetItem(int32_t(j));
      if (reference == nullptr || !TextEqualsIgnoreCase(column->GetName(), reference->Name)) {
        matches = false;
      } else if (column->Collation != reference->Collation) {
        matches = column->CollationFromColumn &&
                  (column->Collation & ~kCaseInsensitiveBit) == reference->Collation;
      }
    }
    if (matches) return i;
  }
  return -1;
}

std::string TBRNIndexes::GetObjectTypeName() const {
  return "index";
}

}  // namespace brn
