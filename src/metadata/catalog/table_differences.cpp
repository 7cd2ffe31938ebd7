/*
 * Works out the DDL that turns one version of a base table into another, and keeps the lists of
 * tables a base table is tied to by keys. TBRNBaseTableObjects gathers a table's columns,
 * constraints, indexes and triggers into a selection. TBRNBaseTableDifference compares two such
 * selections, and ComputeDifference turns its entries into AlterSQL: column and constraint entries
 * become clauses of one ALTER TABLE statement, and the other entries become statements of their
 * own. RebuildReferencedTables fills TBRNReferencedTables from the table's keys and foreign keys,
 * then removes duplicates and orders the list by lock number. SortByUpdateSequence orders the same
 * list by pending update position, then by how deep each table sits in the foreign-key chain.
 */
#include "metadata/catalog/table_differences.h"

#include <algorithm>
#include <functional>
#include <stdexcept>
#include <tuple>
#include <vector>

#include "foundation/core/numeric_helpers.h"
#include "foundation/text/number_text.h"
#include "foundation/text/string_helpers.h"
#include "metadata/catalog/columns.h"
#include "metadata/catalog/constraints.h"
#include "metadata/catalog/indexes.h"
#include "metadata/catalog/schemas.h"
#include "metadata/catalog/triggers.h"
#include "metadata/catalog/views.h"
#include "metadata/core/ddl_text.h"
#include "metadata/core/referrer_helpers.h"

namespace brn {

namespace {

// Columns and constraints are clauses of one ALTER TABLE statement; indexes
// and triggers are statements of their own.
bool isTableClause(TBRNConfigObject* entry) {
  return dynamic_cast<TBRNColumn*>(entry) != nullptr ||
         dynamic_cast<TBRNConstraint*>(entry) != nullptr;
}

// Puts the terminator and a blank line between statements only when text already holds one, so the
// first statement is never preceded by a terminator.
void separateStatement(std::string& text, char terminator) {
  if (!text.empty()) text += std::string(1, terminator) + "\r\n\r\n";
}

}  // namespace

// ---------------------------------------------------------------------------
// TBRNBaseTableObjects

std::unique_ptr<TBRNBaseTableObjects> TBRNBaseTableObjects::CreateForTable(TBRNConfigRoot* config,
                                                                           TBRNBaseTable* table) {
  return std::make_unique<TBRNBaseTableObjects>(config, table);
}

TBRNBaseTableObjects::TBRNBaseTableObjects(TBRNConfigRoot* config, TBRNBaseTable* table)
    : TBRNSelectedConfigObjects(config), Table(table) {
  // The selection's owner is the table whose lists it reads.
  Owner = table;
}

// Adds every member of the four lists in a fixed order: columns, then constraints, indexes and
// triggers. Each member adds itself through AddToSelection.
void TBRNBaseTableObjects::CollectObjects() {
  TBRNConfigObjects* lists[] = {Table->Columns.get(), Table->Constraints.get(),
                                Table->Indexes.get(), Table->Triggers.get()};
  for (TBRNConfigObjects* list : lists) {
    for (int32_t i = 0; i < list->Count(); ++i) list->GetItem(i)->AddToSelection(this);
  }
}

// Creates an empty member of the same kind as object in this table's matching list, and gives it
// that list as owner. Returns nullptr for an object of any other kind.
TBRNConfigObject* TBRNBaseTableObjects::NewItemLike(TBRNConfigObject* object) {
  TBRNConfigObjects* list = nullptr;
  if (dynamic_cast<TBRNColumn*>(object) != nullptr)
    list = Table->Columns.get();
  else if (dynamic_cast<TBRNConstraint*>(object) != nullptr)
    list = Table->Constraints.get();
  else if (dynamic_cast<TBRNIndex*>(object) != nullptr)
    list = Table->Indexes.get();
  else if (dynamic_cast<TBRNTrigger*>(object) != nullptr)
    list = Table->Triggers.get();
  if (list == nullptr) return nullptr;
  TBRNConfigObject* item = list->CreateItem();
  item->Owner = list;
  return item;
}

// ---------------------------------------------------------------------------
// TBRNBaseTable: differences

TBRNBaseTableObjects* TBRNBaseTable::GetObjects() {
  // Built on first use and kept. resetStatementState in tables.cpp clears its contents after each
  // statement, but the object itself stays.
  if (!objects_) objects_ = TBRNBaseTableObjects::CreateForTable(Config, this);
  return objects_.get();
}

TBRNBaseTableDifference* TBRNBaseTable::GetDifference() {
  // Built on first use; CompareSelections refills it on each comparison.
  if (!difference_) difference_ = std::make_unique<TBRNBaseTableDifference>(Config);
  return difference_.get();
}

// AlterSQL is cleared first, so a kind other than create or drop whose other object is not a base
// table leaves it empty.
void TBRNBaseTable::ComputeDifference(int32_t kind, TBRNConfigObject* other, char terminator) {
  AlterSQL.clear();
  if (kind == kDifferenceCreate) {
    AlterSQL = GetCreateSQL(true, false);
    // Index text that comes out empty adds no separator, so no empty statement appears between the
    // terminators.
    for (int32_t i = 0; i < Indexes->Count(); ++i) {
      const std::string text = Indexes->GetItem(i)->GetCreateSQL(true, false);
      if (!text.empty()) AlterSQL += std::string(1, terminator) + "\r\n\r\n" + text;
    }
    // Trigger text is appended without that check, and each piece follows a terminator and a blank
    // line.
    for (int32_t i = 0; i < Triggers->Count(); ++i)
      AlterSQL +=
          std::string(1, terminator) + "\r\n\r\n" + Triggers->GetItem(i)->GetCreateSQL(true, false);
    return;
  }
  if (kind == kDifferenceDrop) {
    // A drop is the DROP TABLE statement alone; the members go with the table.
    AlterSQL = GetDropSQL(false, false);
    return;
  }
  auto* newTable = dynamic_cast<TBRNBaseTable*>(other);
  if (newTable == nullptr) return;

  TBRNBaseTableObjects* oldObjects = GetObjects();
  TBRNBaseTableObjects* newObjects = newTable->GetObjects();
  oldObjects->Sorted = false;
  newObjects->Sorted = false;
  TBRNBaseTableDifference* difference = GetDifference();
  // Compares this table's members (the old ones) with newTable's members. The difference then
  // holds one entry per member that has to change.
  difference->CompareSelections(oldObjects, newObjects, terminator);

  const std::string opening = "ALTER TABLE " + QuotedName(Name);
  // Whether the last statement written is an ALTER TABLE that is still open for more clauses.
  bool inStatement = false;
  for (int32_t i = 0; i < difference->Count(); ++i) {
    TBRNConfigObject* entry = difference->GetItem(i);
    // Clauses that follow each other share one statement, joined by commas. For example, the
    // entries column A, constraint K, index I, column B give "ALTER TABLE t\r\nA,\r\nK", then the
    // index statement, then "ALTER TABLE t\r\nB". A terminator and a blank line separate each of
    // these.
    if (isTableClause(entry)) {
      if (inStatement) {
        AlterSQL += ",";
      } else {
        separateStatement(AlterSQL, terminator);
        AlterSQL += opening;
        inStatement = true;
      }
      AlterSQL += "\r\n" + entry->GetAlterSQL();
    } else {
      // An index or trigger statement closes any open ALTER TABLE, so a later clause starts a new
      // one.
      separateStatement(AlterSQL, terminator);
      AlterSQL += entry->GetAlterSQL();
      inStatement = false;
    }
  }
  // The table's own options join the open ALTER TABLE with no comma, since each clause starts with
  // its own line break. With no open statement, they start a fresh ALTER TABLE.
  const std::string clauses = BuildAlterClauses(newTable);
  if (!clauses.empty()) {
    if (!inStatement) {
      separateStatement(AlterSQL, terminator);
      AlterSQL += opening;
    }
    AlterSQL += clauses;
  }
  // One terminator closes the last statement. When nothing differs, AlterSQL stays empty.
  if (!AlterSQL.empty()) AlterSQL += terminator;
}

// Only the options whose new value differs are written, each on its own line, with the new table's
// value. For example, a table whose only change is Version from 1 to 2 gives "\r\nVERSION "
// followed by VersionText(2).
std::string TBRNBaseTable::BuildAlterClauses(TBRNBaseTable* newTable) {
  std::string text;
  if (Description != newTable->Description)
    text += "\r\nDESCRIPTION " + QuotedText(newTable->Description);
  if (Version != newTable->Version) text += "\r\nVERSION " + VersionText(newTable->Version);
  if (ReadOnly != newTable->ReadOnly) text += newTable->ReadOnly ? "\r\nREADONLY" : "\r\nREADWRITE";
  if (Encrypted != newTable->Encrypted)
    text += newTable->Encrypted ? "\r\nENCRYPTED" : "\r\nUNENCRYPTED";
  // Each entry holds the keyword, the old value and the new value, so one loop handles all eight
  // numeric options.
  const std::tuple<const char*, int32_t, int32_t> sizes[] = {
      {"INDEX PAGE SIZE ", IndexPageSize, newTable->IndexPageSize},
      {"BLOB BLOCK SIZE ", BlobBlockSize, newTable->BlobBlockSize},
      {"PUBLISH BLOCK SIZE ", PublishBlockSize, newTable->PublishBlockSize},
      {"PUBLISH COMPRESSION ", PublishCompression, newTable->PublishCompression},
      {"MAX ROW BUFFER SIZE ", MaxRowBufferSize, newTable->MaxRowBufferSize},
      {"MAX INDEX BUFFER SIZE ", MaxIndexBufferSize, newTable->MaxIndexBufferSize},
      {"MAX BLOB BUFFER SIZE ", MaxBlobBufferSize, newTable->MaxBlobBufferSize},
      {"MAX PUBLISH BUFFER SIZE ", MaxPublishBufferSize, newTable->MaxPublishBufferSize},
  };
  for (const auto& [clause, oldValue, newValue] : sizes) {
    if (oldValue != newValue) text += "\r\n" + std::string(clause) + IntegerToString(newValue);
  }
  if (Attributes != newTable->Attributes)
    text += "\r\nATTRIBUTES " + QuotedText(newTable->Attributes);
  return text;
}

int32_t TBRNBaseTable::GetPhysicalChanges(TBRNBaseTable* oldTable) {
  // A change of encryption is reported alone; the other flags are not worked out in that case.
  if (Encrypted != oldTable->Encrypted) return kAlterEncryption;
  int32_t changes = 0;
  // Set when any index of this table is a query-result index, whether or not that index changed.
  for (int32_t i = 0; i < Indexes->Count(); ++i) {
    if (Indexes->GetItem(i)->IsQueryResultIndex()) changes |= kAlterQueryResultIndex;
  }
  if (IndexPageSize != oldTable->IndexPageSize) changes |= kAlterIndexPageSize;
  if (BlobBlockSize != oldTable->BlobBlockSize) changes |= kAlterBlobBlockSize;
  if (PublishBlockSize != oldTable->PublishBlockSize ||
      PublishCompression != oldTable->PublishCompression)
    changes |= kAlterPublishing;
  return changes;
}

// Returns the first primary or unique key whose columns match targetColumns in number and in
// order, with the same column IDs and data types. For example, a key on (ID, Code) does not match
// targets (Code, ID). Null or empty targets never match, so they always raise.
TBRNConstraint* TBRNBaseTable::FindCandidateKey(TBRNConstraintColumns* targetColumns) {
  const int32_t count = targetColumns != nullptr ? targetColumns->Count() : 0;
  for (int32_t i = 0; i < Constraints->Count(); ++i) {
    TBRNConstraint* key = Constraints->GetItem(i);
    if (key->ConstraintType != kConstraintPrimaryKey && key->ConstraintType != kConstraintUnique)
      continue;
    if (key->Columns == nullptr || key->Columns->Count() != count || count == 0) continue;
    bool same = true;
    for (int32_t j = 0; j < count && same; ++j) {
      TBRNConstraintColumn* mine = key->Columns->GetItem(j);
      TBRNConstraintColumn* theirs = targetColumns->GetItem(j);
      TBRNColumn* myColumn = mine->GetColumn();
      TBRNColumn* theirColumn = theirs->GetColumn();
      // A column that can't be resolved on either side makes the key fail to match.
      same = mine->ColumnID == theirs->ColumnID && myColumn != nullptr && theirColumn != nullptr &&
             myColumn->DataType == theirColumn->DataType;
    }
    if (same) return key;
  }
  // The message lists the target column names joined by commas, for example "ID,Code".
  std::string names;
  for (int32_t j = 0; j < count; ++j) {
    if (j > 0) names += ",";
    names += targetColumns->GetItem(j)->GetName();
  }
  RaiseNoCandidateKey(names);
  // Reached only if RaiseNoCandidateKey returns instead of throwing.
  throw std::logic_error("RaiseNoCandidateKey returned");
}

void TBRNBaseTable::RaiseIndexPageSizeToFit(TBRNIndex* index) {
  // Rounds the index's page size up to a multiple of 4096 and never lowers the table's page size.
  // For example, 5000 becomes 8192; a table already at 16384 keeps 16384.
  const int32_t needed = RoundUpToMultiple(index->Columns->PageSize, 4096);
  SetIndexPageSize(std::max(IndexPageSize, needed));
}

void TBRNBaseTable::SyncIndexCollations(TBRNColumn* column) {
  for (int32_t i = 0; i < Indexes->Count(); ++i) {
    TBRNIndex* index = Indexes->GetItem(i);
    // Only constraint indexes take on the column's collation. The column is matched by ID, so
    // every entry for it is updated, in every such index.
    if (!index->IsConstraintIndex()) continue;
    for (int32_t j = 0; j < index->Columns->Count(); ++j) {
      TBRNIndexColumn* entry = index->Columns->GetItem(j);
      if (entry->ColumnID == column->ID) entry->SetCollation(column->Collation);
    }
  }
}

// ---------------------------------------------------------------------------
// TBRNBaseTable: links

bool TBRNBaseTable::HasReferencedTables() const {
  // False until the list has been built, and false again after it is cleared.
  return ReferencedTables && ReferencedTables->Count() > 0;
}

TBRNReferencedTables* TBRNBaseTable::GetReferencedTables() {
  if (!ReferencedTables) ReferencedTables = std::make_unique<TBRNReferencedTables>(Catalog);
  return ReferencedTables.get();
}

void TBRNBaseTable::RebuildReferencedTables() {
  // Re-entry during a rebuild returns at once, and so does ResetReferencedTables while a rebuild
  // runs. The guard clears the flag on every exit, including an exception.
  if (referencesRebuild_) return;
  referencesRebuild_ = true;
  struct Guard {
    bool& Flag;
    ~Guard() { Flag = false; }
  } guard{referencesRebuild_};
  TBRNReferencedTables* list = GetReferencedTables();
  list->Clear();
  HasReferencingForeignKeys = false;
  for (int32_t i = 0; i < Constraints->Count(); ++i) {
    TBRNConstraint* constraint = Constraints->GetItem(i);
    // Each constraint's links are reset before they are read, so the targets and sources below are
    // looked up again.
    constraint->ResetLinks();
    if (constraint->ConstraintType == kConstraintPrimaryKey ||
        constraint->ConstraintType == kConstraintUnique) {
      // For a key, the list gains every table whose foreign key references that key. For a foreign
      // key, it gains the table the key points to.
      if (constraint->SourceConstraints == nullptr) continue;
      if (constraint->SourceConstraints->Count() > 0) HasReferencingForeignKeys = true;
      for (int32_t j = 0; j < constraint->SourceConstraints->Count(); ++j) {
        TBRNSourceConstraint* source = constraint->SourceConstraints->GetItem(j);
        source->ResetLinks();
        if (TBRNConstraint* foreignKey = source->GetSourceConstraint()) foreignKey->ResetLinks();
        if (TBRNConfigObject* table = source->GetSourceTable()) list->AddObject(table);
      }
    } else if (constraint->ConstraintType == kConstraintForeignKey) {
      if (TBRNConfigObject* table = constraint->GetTargetTable()) list->AddObject(table);
    }
  }
  // Example with IDs and lock numbers: [7:L2, 3:L1, 7:L2] becomes [3:L1, 7:L2, 7:L2] by lock
  // number, stays the same by ID, and then loses one 7. The final sort gives [3, 7] in lock order.
  list->SortByLockNumber();
  // Duplicates are neighbours only when equal lock numbers mean equal
  // tables; sort by ID within the lock order's duplicates first.
  list->SortByID();
  list->RemoveDuplicates();
  list->SortByLockNumber();
}

// Clears what RebuildReferencedTables built and resets the same constraint and source links,
// without building anything new.
void TBRNBaseTable::ResetReferencedTables() {
  if (referencesRebuild_) return;
  if (ReferencedTables) ReferencedTables->Clear();
  HasReferencingForeignKeys = false;
  for (int32_t i = 0; i < Constraints->Count(); ++i) {
    TBRNConstraint* constraint = Constraints->GetItem(i);
    constraint->ResetLinks();
    if ((constraint->ConstraintType == kConstraintPrimaryKey ||
         constraint->ConstraintType == kConstraintUnique) &&
        constraint->SourceConstraints != nullptr) {
      for (int32_t j = 0; j < constraint->SourceConstraints->Count(); ++j)
        constraint->SourceConstraints->GetItem(j)->ResetLinks();
    }
  }
}

// For each foreign key of this table, marks the target table as changed and takes the foreign key
// out of its target key's source list.
void TBRNBaseTable::DetachForeignKeys() {
  for (int32_t i = 0; i < Constraints->Count(); ++i) {
    TBRNConstraint* foreignKey = Constraints->GetItem(i);
    if (foreignKey->ConstraintType != kConstraintForeignKey) continue;
    if (auto* target = dynamic_cast<TBRNBaseTable*>(foreignKey->GetTargetTable()))
      target->ReferencesChanged = true;
    TBRNConstraint* key = foreignKey->GetTargetConstraint();
    if (key != nullptr && key->SourceConstraints != nullptr)
      key->RemoveSourceConstraint(foreignKey);
  }
}

// The views among the table's referrers are the views whose compiled query
// names it; a view that is not compiled holds nothing of the table yet. A
// view over such a view is uncompiled too: its columns are the other's.
// The referrers are not built through the catalog's walk, which compiles
// every view and can change the columns (and so the change epoch) of the
// very list it fills.
void TBRNBaseTable::UncompileReferringViews() {
  // Only the default schema's views are scanned.
  if (Catalog == nullptr || Catalog->DefaultSchema == nullptr) return;
  TBRNViews& views = *Catalog->DefaultSchema->Views;
  std::vector<TBRNConfigObject*> changed{this};
  // Works through a growing list of changed objects. For example, with view V1 over table T and
  // view V2 over V1, the list [T] becomes [T, V1] and then [T, V1, V2]. Views that are not
  // compiled are skipped, whether or not they were ever compiled.
  for (size_t next = 0; next < changed.size(); ++next) {
    for (int32_t i = 0; i < views.Count(); ++i) {
      TBRNView* view = views.GetView(i);
      if (!view->Definition->Compiled ||
          !SelectionHolds(view->ReferencedTables.get(), changed[next]))
        continue;
      view->Uncompile();
      changed.push_back(view);
    }
  }
}

TBRNReferencedTables::TBRNReferencedTables(TBRNCatalog* catalog) : TBRNReferenceList(catalog) {}

void TBRNReferencedTables::SortByLockNumber() {
  // Every item is treated as a base table. stable_sort keeps the current order among tables with
  // equal lock numbers, which the sorts in RebuildReferencedTables depend on.
  std::stable_sort(Items.begin(), Items.end(), [](TBRNConfigObject* a, TBRNConfigObject* b) {
    return static_cast<TBRNBaseTable*>(a)->LockNumber < static_cast<TBRNBaseTable*>(b)->LockNumber;
  });
}

void TBRNReferencedTables::SortByID() {
  std::stable_sort(Items.begin(), Items.end(),
                   [](TBRNConfigObject* a, TBRNConfigObject* b) { return a->ID < b->ID; });
}

// Only neighbours are compared, so the list must already be grouped by ID.
void TBRNReferencedTables::RemoveDuplicates() {
  auto last = std::unique(Items.begin(), Items.end(),
                          [](TBRNConfigObject* a, TBRNConfigObject* b) { return a->ID == b->ID; });
  Items.erase(last, Items.end());
}

void TBRNReferencedTables::SortByUpdateSequence() {
  const size_t count = Items.size();
  // Items are cast to base tables once, so level and state can be indexed by position.
  std::vector<TBRNBaseTable*> tables(count);
  for (size_t i = 0; i < count; ++i) tables[i] = static_cast<TBRNBaseTable*>(Items[i]);

  // Level of a table: 0 when it references no other member, else one more
  // than the highest level among the members it references. A member that
  // is still being visited (a cycle) adds nothing.
  enum : uint8_t { kNew, kVisiting, kDone };
  std::vector<uint8_t> state(count, kNew);
  std::vector<int32_t> level(count, 0);
  // A depth-first walk over the tables. The state of a table moves from kNew to kVisiting to
  // kDone, and a kVisiting table is skipped so that a cycle ends the walk. For example, if A
  // references B and B references C, C gets level 0, B gets 1 and A gets 2.
  std::function<void(size_t)> visit = [&](size_t i) {
    state[i] = kVisiting;
    int32_t highest = -1;
    for (size_t j = 0; j < count; ++j) {
      // Skips the table itself, any other entry for the same table, and any table still on the
      // walk's path.
      if (j == i || tables[j] == tables[i] || state[j] == kVisiting) continue;
      if (!tables[i]->ReferencesTable(tables[j])) continue;
      if (state[j] == kNew) visit(j);
      highest = std::max(highest, level[j]);
    }
    level[i] = highest + 1;
    state[i] = kDone;
  };
  for (size_t i = 0; i < count; ++i) {
    if (state[i] == kNew) visit(i);
  }

  std::vector<size_t> order(count);
  for (size_t i = 0; i < count; ++i) order[i] = i;
  // Pending update position comes first, then the level, then the ID, then the current position.
  // Two positions never compare equal, so the unstable sort still gives one fixed order; with
  // equal positions, C, B, A from the example above come out in that order.
  std::sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    const TBRNBaseTable* x = tables[a];
    const TBRNBaseTable* y = tables[b];
    if (x->PendingUpdatePosition != y->PendingUpdatePosition)
      return x->PendingUpdatePosition < y->PendingUpdatePosition;
    if (level[a] != level[b]) return level[a] < level[b];
    if (x->ID != y->ID) return x->ID < y->ID;
    return a < b;
  });
  for (size_t i = 0; i < count; ++i) Items[i] = tables[order[i]];
}

std::string TBRNReferencedTables::GetObjectTypeName() const {
  return "referenced table";
}

// Changes to this reference list never mark the catalog modified and raise no change notification.
void TBRNReferencedTables::SetModified(bool) {}

void TBRNReferencedTables::Changed() {}

}  // namespace brn
