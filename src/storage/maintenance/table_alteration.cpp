// The table manager's steps of ALTER TABLE: rows rewritten into a working
// copy (anew or in place), checks of the stored rows against a changed
// definition, indexes built from rows, the enforcing indexes of added and
// changed constraints defined and filled, identity restarts and the
// structure checksum stamp.
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "foundation/text/exception.h"
#include "foundation/text/string_helpers.h"
#include "metadata/catalog/columns.h"
#include "metadata/catalog/constraints.h"
#include "metadata/catalog/indexes.h"
#include "metadata/catalog/tables.h"
#include "storage/files/table_file_guards.h"
#include "storage/files/table_file_set.h"
#include "storage/indexes/index_file.h"
#include "storage/indexes/index_keys.h"
#include "storage/indexes/index_navigator.h"
#include "storage/maintenance/maintenance_rows.h"
#include "storage/maintenance/table_rebuild.h"
#include "storage/rows/blob_file.h"
#include "storage/rows/published_updates_file.h"
#include "storage/rows/row_file_navigator.h"
#include "storage/tables/schema_object_manager.h"
#include "storage/tables/table_environment.h"
#include "storage/tables/table_manager.h"

namespace brn {

namespace {

// When this bit is set in the copy's AlterationFlags, the rows were rewritten at their own row
// numbers. RebuildIndexes and AlterConstraintIndexes then read rows from the copy instead of the
// stored table, and keepsValues also demands that each column comes from the same source position.
constexpr int32_t kFlagRowsInPlace = 0x4;
// This bit makes RebuildIndexes skip keptIndexes, so every index of the copy is built from rows in
// a fresh index file.
constexpr int32_t kFlagEveryIndex = 0x10;
// CheckChangedChecks runs only when this bit and at least one of the two bits below are set in the
// definition's AlterationFlags.
constexpr int32_t kFlagConstraintsChanged = 0x2000;
constexpr int32_t kFlagCheckNotNull = 0x20000;
constexpr int32_t kFlagCheckChecks = 0x40000;
// This is the exception code that BuildIndexFromRows throws with the duplicate key text once the
// owning constraints have been told.
constexpr int32_t kAlterViolationCode = 1004;

// An empty file list is how a closed manager shows. The error names the operation and is thrown
// before any row or file is touched.
void requireOpenFiles(const TBRNTableManager& manager, const char* operation) {
  if (manager.GetFiles().empty()) {
    throw std::logic_error(std::string(operation) + " on a closed table manager");
  }
}

// The product is taken in 64 bits, so large block counts cannot overflow. For example, row 3 of 8
// gives 300 / 8 = 37. A total of 0 reports 100, so an empty table shows as done.
int32_t progressOf(int32_t row, int32_t total) {
  return total > 0 ? int32_t(int64_t(row) * 100 / total) : 100;
}

// Only these two types get the duplicate test in BuildIndexFromRows.
bool isUniqueIndex(const TBRNIndex* index) {
  return index->IndexType == kIndexPrimaryKey || index->IndexType == kIndexUnique;
}

// This searches by ID, not position, and returns null when no column has that ID. Callers read a
// null as a column that was added or dropped.
TBRNColumn* columnWithID(TBRNColumns* columns, int32_t id) {
  for (int32_t i = 0; i < columns->Count(); ++i)
    if (columns->GetItem(i)->ID == id) return columns->GetItem(i);
  return nullptr;
}

// Whether the copy's column id holds, row for row, the value the stored
// column of that ID held: taken over unconverted, and not computed anew
// from other columns when the rows are rewritten.
bool keepsValues(TBRNBaseTable& stored, TBRNBaseTable& copy, int32_t id) {
  // Both sides are matched by ID, so a column that was renamed or moved still pairs with its
  // stored self.
  TBRNColumn* before = columnWithID(stored.Columns.get(), id);
  TBRNColumn* after = columnWithID(copy.Columns.get(), id);
  // A column present on one side only cannot keep values.
  if (before == nullptr || after == nullptr) return false;
  // In place, the copy's column must be filled from the stored column's own position and not
  // computed. For example, a copy column whose AlterSourcePosition is 3 while the stored column
  // sits at 2 would carry another column's values.
  if ((copy.AlterationFlags & kFlagRowsInPlace) != 0) {
    if (after->AlterSourcePosition != before->Index || after->Computed) return false;
  }
  // Any change of type, subtype, length, scale, collation or the computed mark can change the
  // stored values or their key order.
  return after->DataType == before->DataType && after->SubType == before->SubType &&
         after->Length == before->Length && after->Scale == before->Scale &&
         after->Collation == before->Collation && after->Computed == before->Computed;
}

// For each index of the copy, the position of the stored index whose tree
// it can keep, or -1 when it must be built: an index kept has the same ID
// and definition, is not marked for rebuilding, and all its columns keep
// their values. False when no stored tree can be kept at all (the index
// pages differ in size).
bool keptIndexes(TBRNBaseTable& stored, TBRNBaseTable& copy, std::vector<int32_t>& kept) {
  // With differing page sizes no tree is usable. The false result makes RebuildIndexes build every
  // index into a fresh file.
  if (stored.IndexPageSize != copy.IndexPageSize) return false;
  TBRNIndexes* storedIndexes = stored.Indexes.get();
  TBRNIndexes* indexes = copy.Indexes.get();
  // Every entry starts at -1, so an index skipped below is built from rows.
  kept.assign(size_t(indexes->Count()), -1);
  for (int32_t i = 0; i < indexes->Count(); ++i) {
    TBRNIndex* index = indexes->GetItem(i);
    // An explicit rebuild mark wins over any match.
    if (index->RebuildNeeded) continue;
    int32_t from = -1;
    // The loop stops at the first stored index with the same ID.
    for (int32_t j = 0; j < storedIndexes->Count() && from < 0; ++j)
      if (storedIndexes->GetItem(j)->ID == index->ID) from = j;
    if (from < 0 || !index->IsEqual(storedIndexes->GetItem(from), true)) continue;
    // When FilterTypeColumnID is nonzero, that column too must keep its values, since a change
    // there could change which rows the index holds.
    bool same =
        index->FilterTypeColumnID == 0 || keepsValues(stored, copy, index->FilterTypeColumnID);
    TBRNIndexColumns* columns = index->Columns.get();
    // The loop stops at the first key column that does not keep its values.
    for (int32_t c = 0; c < columns->Count() && same; ++c)
      same = keepsValues(stored, copy, columns->GetItem(c)->ColumnID);
    // For example, copy index 2 matching stored index 0 gives kept[2] = 0.
    if (same) kept[size_t(i)] = from;
  }
  return true;
}

// A primary, unique or foreign key: a constraint with an enforcing index.
bool isIndexedConstraint(const TBRNConstraint* constraint) {
  return constraint->ConstraintType == kConstraintPrimaryKey ||
         constraint->ConstraintType == kConstraintUnique ||
         constraint->ConstraintType == kConstraintForeignKey;
}

// This searches by ID like columnWithID, and returns null for a constraint added or dropped.
TBRNConstraint* constraintWithID(TBRNConstraints* constraints, int32_t id) {
  for (int32_t i = 0; i < constraints->Count(); ++i)
    if (constraints->GetItem(i)->ID == id) return constraints->GetItem(i);
  return nullptr;
}

// Whether the rows must be checked against a constraint kept by ID: its
// key columns, or the key a foreign key refers to, changed. A new name,
// description, error text or referential action needs no row.
bool definitionChanged(TBRNConstraint* before, TBRNConstraint* after) {
  // Changed key columns always need a row pass, whatever the constraint type.
  if (!before->Columns->IsEqual(after->Columns.get(), true)) return true;
  if (after->ConstraintType != kConstraintForeignKey) return false;
  // A foreign key pointed at another table, constraint or column list must be checked against its
  // new target.
  return before->TargetTableID != after->TargetTableID ||
         before->TargetConstraintID != after->TargetConstraintID ||
         !before->TargetTableColumns->IsEqual(after->TargetTableColumns.get(), true);
}

}  // namespace

// Each live stored row is copied into Target through InsertRow, so the copy may number its rows
// anew and deleted rows leave no trace. Then come, in order, the deferred foreign key check, the
// published updates, the file headers and the changed mark. A false result means the work was
// cancelled.
bool TBRNTableRebuild::AlterRowsFull(TBRNTableManager& Target) {
  TBRNRowsetManager* rowsetFile = table_.GetRowsetManager();
  TBRNRowsetNavigator* rowNavigator = table_.GetRowNavigator();
  requireOpenFiles(table_, "AlterRowsFull");
  requireOpenFiles(Target, "AlterRowsFull");
  // One buffer is reused for every row, and values stays bound to it.
  std::unique_ptr<TBRNRowsetRow> buffer = Target.NewRowBuffer();
  TBRNRowsetRowValues values(Target.GetColumns(), &Target);
  values.SetRow(buffer.get());
  TBRNCopyFill fill(Target, true);
  {
    // The bracket ends at the closing brace, before the constraint pass below starts its own work.
    TableProgressBracket progress(&table_.FileContext());
    // The block count includes deleted blocks, so every row number from 1 is visited.
    const int32_t total = rowsetFile->GetBlockCount();
    // source refers to the navigator's current values, so each GotoRowNumber refreshes it.
    TBRNRowsetRowValues& source = rowNavigator->GetCurrentValues();
    for (int32_t row = 1; row <= total; ++row) {
      // A row number the navigator cannot reach ends the loop early without an error.
      if (!rowNavigator->GotoRowNumber(row)) break;
      if (rowNavigator->GetCurrentRow()->Status != kRowDeleted) {
        // The values are reset so that columns not copied stay null instead of keeping the
        // previous row's values.
        values.SetAllNull();
        try {
          CopyAlteredColumns(table_, source, Target, values);
          int32_t newRow = 0;
          int32_t version = 0;
          int32_t counter = 0;
          Target.InsertRow(values, newRow, version, counter, true);
        } catch (...) {
          // The failing stored row is logged and the navigator cleared before the error goes on to
          // abort the alteration.
          LogRowError(table_, source, kAlterationRowError);
          rowNavigator->ClearCurrentRow();
          throw;
        }
      }
      // UpdateProgress returns false when the work is cancelled. Returning here skips the
      // constraint check, the published updates and the headers.
      if (!table_.FileContext().UpdateProgress(progressOf(row, total))) {
        rowNavigator->ClearCurrentRow();
        return false;
      }
    }
    rowNavigator->ClearCurrentRow();
  }
  // UncheckedForeignKeys is set by the inserts when a reference was put off. Only then are all
  // rows checked again, and a failure returns false.
  if (Target.UncheckedForeignKeys && !Target.ConstraintChecks().CheckConstraintsPass(
                                         0, "Checking constraints", kAlterationRowError)) {
    return false;
  }
  if (!CopyPublishedUpdates(Target)) return false;
  Target.CopyFileHeaders(table_);
  Target.MarkFilesChanged();
  return true;
}

// Every stored row, deleted ones included, is written to Target at the same row number, so row
// numbers and row versions survive. Live rows get identity, generated and computed values and the
// changed checks. Deleted rows go in as placeholders and are deleted only after the last row is
// written.
bool TBRNTableRebuild::AlterRowsInPlace(TBRNTableManager& Target) {
  TBRNRowsetManager* rowsetFile = table_.GetRowsetManager();
  TBRNRowsetNavigator* rowNavigator = table_.GetRowNavigator();
  requireOpenFiles(table_, "AlterRowsInPlace");
  requireOpenFiles(Target, "AlterRowsInPlace");
  // The copy's definition supplies the NOT NULL and check rules applied to each rewritten row.
  TBRNBaseTable* definition = Target.GetBaseTable();
  std::unique_ptr<TBRNRowsetRow> buffer = Target.NewRowBuffer();
  TBRNRowsetRowValues values(Target.GetColumns(), &Target);
  values.SetRow(buffer.get());
  TBRNCopyFill fill(Target, true);
  TBRNRowsetManager* targetRows = Target.GetRowsetManager();
  // Deleted rows hold their row number with a placeholder that is freed
  // once every row is written: freed earlier, the next row would take its
  // block and the row numbers would shift.
  std::vector<int32_t> deleted;
  {
    TableProgressBracket progress(&table_.FileContext());
    const int32_t total = rowsetFile->GetBlockCount();
    TBRNRowsetRowValues& source = rowNavigator->GetCurrentValues();
    for (int32_t row = 1; row <= total; ++row) {
      if (!rowNavigator->GotoRowNumber(row)) break;
      const TBRNRowsetRow* stored = rowNavigator->GetCurrentRow();
      const bool live = stored->Status != kRowDeleted;
      // The stored version is passed to InsertRow so the rewritten row keeps it.
      const int32_t version = stored->GetVersion();
      values.SetAllNull();
      try {
        CopyAlteredColumns(table_, source, Target, values, live);
        if (live) {
          // The order matters: identity values are assigned first, then the rows file's counter is
          // raised past them, then generated and computed columns are filled, and only then are
          // the checks run on the finished row.
          Target.RowChanges().AssignIdentityValues(values);
          targetRows->RaiseIdentityValues(values);
          Target.RowChanges().ComputeGeneratedColumns(values, true);
          Target.ComputeColumns(values);
          // A rebuild object bound to Target is used, so a violation is raised through the copy's
          // manager and definition.
          TBRNTableRebuild(Target).CheckRequiredColumns(definition, values);
          TBRNTableRebuild(Target).CheckChangedChecks(definition, values);
        }
        // Each row's write is its own operation, committed before the next row.
        TBRNTableOperation operation(targetRows);
        int32_t written = 0;
        int32_t counter = 0;
        Target.GetRowNavigator()->InsertRow(version, values, written, counter);
        operation.Commit();
        // Blocks fill in order and no placeholder is freed yet, so row n must land at n. A row
        // that landed elsewhere would leave keys and later rows pointing at the wrong row numbers,
        // so the alteration is aborted.
        if (written != row) throw std::logic_error("a rewritten row changed its row number");
      } catch (...) {
        // Only a live row's failure is logged, but a placeholder's failure is rethrown as well.
        if (live) LogRowError(table_, source, kAlterationRowError);
        rowNavigator->ClearCurrentRow();
        throw;
      }
      // A row number is recorded only after its placeholder was written.
      if (!live) deleted.push_back(row);
      if (!table_.FileContext().UpdateProgress(progressOf(row, total))) {
        rowNavigator->ClearCurrentRow();
        return false;
      }
    }
    rowNavigator->ClearCurrentRow();
  }
  // Each placeholder is deleted in its own committed operation, in ascending row order.
  for (int32_t row : deleted) {
    TBRNTableOperation operation(targetRows);
    int32_t counter = 0;
    Target.GetRowNavigator()->DeleteRow(row, counter);
    operation.Commit();
  }
  Target.GetRowNavigator()->ClearCurrentRow();
  // The header is copied from the stored rows file, and then the row count is set to the stored
  // count, since the copy holds the same live rows.
  targetRows->CopyHeaderFrom(*rowsetFile);
  targetRows->SetRowCount(rowsetFile->RowCount);
  Target.MarkFilesChanged();
  return true;
}

// The stored rows are checked, without being rewritten, against the NOT NULL columns and changed
// checks of NewDefinition. The first violation is logged with its row and rethrown. A false result
// means the check was cancelled.
bool TBRNTableRebuild::CheckAlteredConstraints(TBRNBaseTable* NewDefinition) {
  TBRNRowsetManager* rowsetFile = table_.GetRowsetManager();
  TBRNRowsetNavigator* rowNavigator = table_.GetRowNavigator();
  requireOpenFiles(table_, "CheckAlteredConstraints");
  table_.GetEnvironment().ReportStatus("Altering check constraints");
  TableProgressBracket progress(&table_.FileContext());
  const int32_t total = rowsetFile->GetBlockCount();
  TBRNRowsetRowValues& source = rowNavigator->GetCurrentValues();
  for (int32_t row = 1; row <= total; ++row) {
    if (!rowNavigator->GotoRowNumber(row)) break;
    if (rowNavigator->GetCurrentRow()->Status != kRowDeleted) {
      try {
        // NOT NULL is tested first, so a row breaking both reports the null column.
        CheckRequiredColumns(NewDefinition, source);
        CheckChangedChecks(NewDefinition, source);
      } catch (...) {
        LogRowError(table_, source, kAlterationRowError);
        rowNavigator->ClearCurrentRow();
        throw;
      }
    }
    if (!table_.FileContext().UpdateProgress(progressOf(row, total))) {
      rowNavigator->ClearCurrentRow();
      return false;
    }
  }
  rowNavigator->ClearCurrentRow();
  return true;
}

// Definition column i is paired with row value i by position, up to the shorter of the two. The
// row must therefore be in the definition's column order. Definition columns beyond the row's
// count go unchecked.
void TBRNTableRebuild::CheckRequiredColumns(TBRNBaseTable* Definition, TBRNRowValues& Row) {
  TBRNColumns* columns = Definition->Columns.get();
  for (int32_t i = 0; i < columns->Count() && i < Row.GetCount(); ++i) {
    TBRNColumn* column = columns->GetItem(i);
    if (column->NotNull && Row.GetItem(i)->GetNull()) table_.RaiseColumnNotNull(column);
  }
}

void TBRNTableRebuild::CheckChangedChecks(TBRNBaseTable* Definition, TBRNRowValues& Row) {
  // For example, flags holding only kFlagConstraintsChanged return here without testing any row.
  const int32_t flags = Definition->AlterationFlags;
  if ((flags & kFlagConstraintsChanged) == 0 ||
      (flags & (kFlagCheckNotNull | kFlagCheckChecks)) == 0) {
    return;
  }
  TBRNConstraints* constraints = Definition->Constraints.get();
  for (int32_t i = 0; i < constraints->Count(); ++i) {
    TBRNConstraint* constraint = constraints->GetItem(i);
    // Only check constraints that are not internal are tested here.
    if (constraint->ConstraintType != kConstraintCheck || constraint->Internal) continue;
    // Type 4: a stored row, checked for its condition only.
    table_.ConstraintChecks().CheckConstraint(constraint, Row, 0, 4, false);
  }
}

// Index position Index of table_ is filled from the live rows of Source, and each key carries
// Source's row number. Unique indexes refuse a duplicate, non-null key. A text index takes its
// keys through InsertTextKeys, with no duplicate test. A false result means the build was
// cancelled.
bool TBRNTableRebuild::BuildIndexFromRows(TBRNTableManager& Source, int32_t Index) {
  TBRNIndexManager* indexFile = table_.GetIndexManager();
  requireOpenFiles(table_, "BuildIndexFromRows");
  requireOpenFiles(Source, "BuildIndexFromRows");
  TBRNIndex* index = table_.GetBaseTable()->Indexes->GetItem(Index);
  const bool unique = isUniqueIndex(index);
  TBRNRowsetNavigator& navigator = *Source.GetRowNavigator();
  TBRNRowsetRowValues& source = navigator.GetCurrentValues();
  TableProgressBracket progress(&table_.FileContext());
  const int32_t total = Source.GetRowsetManager()->GetBlockCount();
  for (int32_t row = 1; row <= total; ++row) {
    if (!navigator.GotoRowNumber(row)) break;
    // Deleted rows are skipped without a progress update.
    if (navigator.GetCurrentRow()->Status == kRowDeleted) continue;
    try {
      if (index->IsTextIndex()) {
        table_.Keys().InsertTextKeys(source, row, Index);
      } else {
        if (unique) {
          // The key is built into table_'s key buffer for this index, which KeyAllNull, KeyExists
          // and GetIndexKey then read.
          table_.Keys().BuildIndexKey(source, Index, false);
          // A key whose parts are all null is never a duplicate, so a unique index may hold many
          // such rows.
          if (!table_.Keys().KeyAllNull(Index) &&
              table_.Keys().KeyExists(*table_.GetIndexKey(Index), Index, 0)) {
            // The key text joins the parts with commas and shows a null as empty. For example, (5,
            // null, a) gives "5,,a".
            std::string key;
            const TBRNValues& values = *table_.GetIndexKey(Index);
            for (int32_t k = 0; k < values.GetCount(); ++k) {
              if (k > 0) key += ",";
              if (!values.GetItem(k)->GetNull()) key += values.GetItem(k)->GetAsString();
            }
            const std::string detail = FormatText("Duplicate key %s found", {key});
            TBRNConstraints* constraints = table_.GetBaseTable()->Constraints.get();
            // Each constraint enforced by this index gets the violation raised with the duplicate
            // detail. The EBRNException after the loop ends the row in any case, for instance for
            // a unique index that no constraint owns.
            for (int32_t c = 0; c < constraints->Count(); ++c) {
              TBRNConstraint* owner = constraints->GetItem(c);
              if (owner->GetEnforcingIndex() == index)
                table_.RaiseConstraintViolation(owner, detail);
            }
            throw EBRNException(kAlterViolationCode, detail);
          }
        }
        // Each key is inserted in its own committed operation on table_'s index file.
        TBRNTableOperation operation(indexFile);
        table_.Keys().InsertKey(source, row, Index);
        operation.Commit();
      }
    } catch (...) {
      // The row is logged from Source, the table whose row failed.
      LogRowError(Source, source, kAlterationRowError);
      navigator.ClearCurrentRow();
      throw;
    }
    if (!table_.FileContext().UpdateProgress(progressOf(row, total))) {
      navigator.ClearCurrentRow();
      return false;
    }
  }
  navigator.ClearCurrentRow();
  return true;
}

// The given index is reshaped to enforce the constraint: its columns are cleared and refilled in
// the constraint's column order, and its name, type and owner are set. Only a primary key, unique
// key or foreign key is accepted.
void TBRNTableRebuild::BuildConstraintIndex(TBRNConstraint* Constraint, TBRNIndex* Index) {
  if (Constraint == nullptr || Index == nullptr || !isIndexedConstraint(Constraint)) {
    throw std::invalid_argument("BuildConstraintIndex needs a key or foreign key and an index");
  }
  TBRNIndexes* indexes = table_.GetBaseTable()->Indexes.get();
  Index->Columns->Clear();
  // If another index already has the constraint's name, a unique variant of it is made. If the
  // index itself holds that name, the name is kept.
  TBRNConfigObject* named = indexes->FindByName(Constraint->Name, false);
  Index->SetName(named != nullptr && named != Index ? indexes->MakeUniqueName(Constraint->Name)
                                                    : Constraint->Name);
  Index->SetIndexType(Constraint->GetEnforcingIndexType());
  Index->SetOwnerConstraint(Constraint);
  TBRNConstraintColumns* columns = Constraint->Columns.get();
  for (int32_t i = 0; i < columns->Count(); ++i) {
    // The unique_ptr frees the new entry if SetColumn or AddObject throws. It is released only
    // after AddObject returns and the list holds the entry.
    std::unique_ptr<TBRNIndexColumn> entry(
        static_cast<TBRNIndexColumn*>(Index->Columns->NewItem()));
    entry->SetColumn(columns->GetItem(i)->GetColumn());
    Index->Columns->AddObject(entry.get());
    entry.release();
  }
}

// A new index inherits the constraint's Internal mark, is shaped by BuildConstraintIndex and added
// to the definition's index list. Only then is it linked as the constraint's enforcing index. If
// shaping throws, the index is freed and the list is left as it was.
TBRNIndex* TBRNTableRebuild::NewConstraintIndex(TBRNConstraint* Constraint) {
  TBRNIndexes* indexes = table_.GetBaseTable()->Indexes.get();
  std::unique_ptr<TBRNIndex> index(static_cast<TBRNIndex*>(indexes->NewItem()));
  index->Internal = Constraint->Internal;
  BuildConstraintIndex(Constraint, index.get());
  indexes->AddObject(index.get());
  TBRNIndex* added = index.release();
  Constraint->SetEnforcingIndex(added);
  return added;
}

bool TBRNTableRebuild::AddConstraintFromRows(TBRNTableManager& Source, TBRNConstraint* Constraint) {
  TBRNIndexManager* indexFile = table_.GetIndexManager();
  requireOpenFiles(table_, "AddConstraintFromRows");
  requireOpenFiles(Source, "AddConstraintFromRows");
  TBRNIndex* index = Constraint->GetEnforcingIndex();
  if (index == nullptr) {
    throw std::logic_error("AddConstraintFromRows: the constraint " + Constraint->Name +
                           " has no enforcing index");
  }
  // The index's position in the list is the key slot that InsertKey fills.
  const int32_t position = index->Index;
  // The key's target table, when another one, is opened for the pass, as
  // System (the check reads it on the table's behalf) and without its own
  // links: its key already lists this foreign key, which the stored table
  // gets only when the alteration commits.
  auto* target = Constraint->ConstraintType == kConstraintForeignKey
                     ? static_cast<TBRNBaseTable*>(Constraint->GetTargetTable())
                     : nullptr;
  TBRNSchemaObjectManagers* managers = table_.GetEnvironment().GetTableManagers();
  TBRNTableManager* opened = nullptr;
  // A target table is opened only when it is a third table: a self-reference or the source's own
  // definition needs no open, and nothing is opened without a manager set.
  if (target != nullptr && target != table_.GetBaseTable() && target != Source.GetBaseTable() &&
      managers != nullptr) {
    auto* manager = dynamic_cast<TBRNTableManager*>(managers->GetManager(target));
    if (manager == nullptr) throw std::logic_error("a base table without a table manager");
    // The flag and the pushed user are restored both after a successful open and before an error
    // leaves.
    const bool suppressed = manager->SuppressReferences;
    manager->SuppressReferences = true;
    table_.GetEnvironment().PushUser(nullptr);
    try {
      managers->OpenManager(target, kBRNLockTypeShared);
    } catch (...) {
      table_.GetEnvironment().PopUser();
      manager->SuppressReferences = suppressed;
      throw;
    }
    table_.GetEnvironment().PopUser();
    manager->SuppressReferences = suppressed;
    // opened stays null in every other case, so CloseAtEnd then does nothing.
    opened = manager;
  }
  // On every exit, whether success, cancel or error, the target opened above is closed with its
  // references suppressed again, and its flag is put back afterwards.
  struct CloseAtEnd {
    TBRNTableManager* Manager;
    ~CloseAtEnd() {
      if (Manager == nullptr) return;
      const bool suppressed = Manager->SuppressReferences;
      Manager->SuppressReferences = true;
      try {
        Manager->Close(false, true);
      } catch (...) {
        // The pass's outcome is the one reported.
      }
      Manager->SuppressReferences = suppressed;
    }
  } closeAtEnd{opened};
  // While the copy is being filled, a row's reference to another row of
  // the copy is put off (its target row may come later in the pass).
  struct FillingScope {
    TBRNTableManager& Manager;
    // Was restores the caller's FillingByAlteration, and UncheckedForeignKeys is cleared on every
    // exit.
    bool Was;
    ~FillingScope() {
      Manager.FillingByAlteration = Was;
      Manager.UncheckedForeignKeys = false;
    }
  } filling{table_, table_.FillingByAlteration};
  // Set so that pass 0 puts off references.
  table_.FillingByAlteration = true;
  // Cleared so that only references put off in this pass trigger pass 1.
  table_.UncheckedForeignKeys = false;

  TBRNRowsetNavigator& navigator = *Source.GetRowNavigator();
  TBRNRowsetRowValues& source = navigator.GetCurrentValues();
  TableProgressBracket progress(&table_.FileContext());
  const int32_t total = Source.GetRowsetManager()->GetBlockCount();
  // Pass 0 adds each row's key after checking it as an inserted row; pass
  // 1, only when a reference was put off, checks every row's foreign key
  // against the complete key.
  for (int32_t pass = 0; pass < 2; ++pass) {
    if (pass == 1) {
      if (!table_.UncheckedForeignKeys) break;
      // Turning filling off makes pass 1 check references instead of putting them off.
      table_.FillingByAlteration = false;
    }
    for (int32_t row = 1; row <= total; ++row) {
      if (!navigator.GotoRowNumber(row)) break;
      if (navigator.GetCurrentRow()->Status == kRowDeleted) continue;
      try {
        table_.ConstraintChecks().CheckConstraint(Constraint, source, row, 0, pass == 1);
        // Locks on referenced keys taken by the check are released after each row, so they do not
        // pile up over the pass.
        table_.ConstraintChecks().ReleaseReferencedKeyLocks();
        if (pass == 0) {
          // Keys are added only on pass 0. Pass 1 only checks, since the key is complete by then.
          TBRNTableOperation operation(indexFile);
          table_.Keys().InsertKey(source, row, position);
          operation.Commit();
        }
      } catch (...) {
        // A failure to release is swallowed so the row's own error propagates.
        try {
          table_.ConstraintChecks().ReleaseReferencedKeyLocks();
        } catch (...) {
          // The row's error is the one reported.
        }
        LogRowError(Source, source, kAlterationRowError);
        navigator.ClearCurrentRow();
        throw;
      }
      if (!table_.FileContext().UpdateProgress(progressOf(row, total))) {
        navigator.ClearCurrentRow();
        return false;
      }
    }
  }
  navigator.ClearCurrentRow();
  return true;
}

// The trees of the stored index file that the copy can keep are worked out first. If there are
// any, the file is copied and Target's index manager keeps those slots; otherwise every slot is
// built. Plain indexes are then built from rows, followed by the constraint indexes. A false
// result means a step was cancelled.
bool TBRNTableRebuild::RebuildIndexes(TBRNTableManager& Target) {
  TBRNIndexManager* indexFile = table_.GetIndexManager();
  requireOpenFiles(table_, "RebuildIndexes");
  requireOpenFiles(Target, "RebuildIndexes");
  TBRNBaseTable* copy = Target.GetBaseTable();
  const int32_t flags = copy->AlterationFlags;
  // Rows rewritten in place are read from the copy, whose row numbers already match; otherwise
  // they are read from the stored table.
  TBRNTableManager& rowsSource = (flags & kFlagRowsInPlace) != 0 ? Target : table_;
  TBRNIndexes* indexes = copy->Indexes.get();
  std::vector<int32_t> kept;
  if ((flags & kFlagEveryIndex) == 0 && keptIndexes(*table_.GetBaseTable(), *copy, kept)) {
    if (!CopyIndexFile(Target)) return false;
    // Target's index manager gets the map of kept slots together with the stored file's headers.
    Target.GetIndexManager()->KeepIndexes(kept, indexFile->GetHeaders());
  } else {
    // The copy's index file is fresh: every index is built from the rows.
    kept.assign(size_t(indexes->Count()), -1);
  }
  for (int32_t i = 0; i < indexes->Count(); ++i) {
    TBRNIndex* index = indexes->GetItem(i);
    // Constraint indexes are left to AlterConstraintIndexes, which decides whether their rows must
    // be checked.
    if (kept[size_t(i)] >= 0 || index->IsConstraintIndex()) continue;
    table_.GetEnvironment().ReportStatus(
        FormatText("Altering %s %s", {index->GetObjectTypeName(), index->Name}));
    // A rebuild object bound to Target puts the keys into the copy's index file.
    if (!TBRNTableRebuild(Target).BuildIndexFromRows(rowsSource, i)) return false;
  }
  if (!AlterConstraintIndexes(Target, kept)) return false;
  // The headers are copied only after every index is built.
  Target.CopyFileHeaders(table_);
  Target.MarkFilesChanged();
  return true;
}

bool TBRNTableRebuild::CopyIndexFile(TBRNTableManager& Target) {
  TBRNIndexManager* indexFile = table_.GetIndexManager();
  requireOpenFiles(table_, "CopyIndexFile");
  requireOpenFiles(Target, "CopyIndexFile");
  table_.GetEnvironment().ReportStatus("Backing up indexes used for constraints");
  // A file whose header lives only in memory yet (a table whose index file
  // was just made) is written out first: the copy is taken from the disk.
  if (indexFile->GetHeaderModified()) indexFile->Flush(true);
  TableProgressBracket progress(&Target.FileContext());
  // A false result from the copy, such as a cancel, ends RebuildIndexes with false.
  return Target.GetIndexManager()->CopyContentsFrom(*indexFile);
}

// The work runs in three passes over the definitions: dropped constraints are reported, unchanged
// constraint indexes whose trees were lost are rebuilt, and added or changed constraints are
// filled through AddConstraintFromRows, keys before foreign keys.
bool TBRNTableRebuild::AlterConstraintIndexes(TBRNTableManager& Target,
                                              const std::vector<int32_t>& Kept) {
  requireOpenFiles(table_, "AlterConstraintIndexes");
  requireOpenFiles(Target, "AlterConstraintIndexes");
  TBRNBaseTable* copy = Target.GetBaseTable();
  const int32_t flags = copy->AlterationFlags;
  TBRNTableManager& rowsSource = (flags & kFlagRowsInPlace) != 0 ? Target : table_;
  TBRNIndexes* indexes = copy->Indexes.get();
  TBRNConstraints* stored = table_.GetBaseTable()->Constraints.get();
  TBRNConstraints* constraints = copy->Constraints.get();
  // An index is looked up by its list position. Positions beyond Kept's size belong to indexes
  // appended after Kept was filled, for instance by NewConstraintIndex, and count as not kept. For
  // example, with a size of 3, position 3 gives false.
  auto keptTree = [&Kept](const TBRNIndex* index) {
    return size_t(index->Index) < Kept.size() && Kept[size_t(index->Index)] >= 0;
  };
  auto kindAndName = [](const char* pattern, TBRNConstraint* constraint) {
    return FormatText(pattern, {TBRNConstraint::GetConstraintKindName(constraint->ConstraintType),
                                constraint->Name});
  };

  // Dropped constraints: their indexes are gone from the copy, and with
  // them their trees.
  for (int32_t i = 0; i < stored->Count(); ++i) {
    TBRNConstraint* constraint = stored->GetItem(i);
    // A dropped constraint is only reported here; no other work is needed.
    if (!isIndexedConstraint(constraint) || constraintWithID(constraints, constraint->ID)) continue;
    table_.GetEnvironment().ReportStatus(kindAndName("Dropping %s %s", constraint));
  }
  // Indexes of unchanged constraints whose trees could not be kept (a
  // column of the key changed its values or type, another page size).
  for (int32_t i = 0; i < indexes->Count(); ++i) {
    TBRNIndex* index = indexes->GetItem(i);
    // Kept trees and plain indexes are skipped.
    if (keptTree(index) || !index->IsConstraintIndex()) continue;
    auto* owner = dynamic_cast<TBRNConstraint*>(index->GetOwnerConstraint());
    TBRNConstraint* before = owner != nullptr ? constraintWithID(stored, owner->ID) : nullptr;
    // An index whose owner was added or changed is left to the last pass. An index with no owner
    // constraint is rebuilt here.
    if (owner != nullptr && (before == nullptr || definitionChanged(before, owner))) continue;
    table_.GetEnvironment().ReportStatus(
        FormatText("Altering %s %s", {index->GetObjectTypeName(), index->Name}));
    // The rebuild uses rows only, without AddConstraintFromRows' row checks, since the constraint
    // itself is unchanged.
    if (!TBRNTableRebuild(Target).BuildIndexFromRows(rowsSource, i)) return false;
  }
  // Added and changed constraints, keys first.
  for (const bool foreignKeys : {false, true}) {
    for (int32_t i = 0; i < constraints->Count(); ++i) {
      TBRNConstraint* constraint = constraints->GetItem(i);
      if (!isIndexedConstraint(constraint) ||
          (constraint->ConstraintType == kConstraintForeignKey) != foreignKeys) {
        continue;
      }
      TBRNConstraint* before = constraintWithID(stored, constraint->ID);
      if (before == nullptr) {
        table_.GetEnvironment().ReportStatus(kindAndName("Adding %s %s", constraint));
        // The definition makes the index itself only where rows need it
        // before this step (a full rebuild) or for the table's own key.
        if (constraint->GetEnforcingIndex() == nullptr) {
          Target.IndexBuild().AttachNewIndex(
              TBRNTableRebuild(Target).NewConstraintIndex(constraint));
        }
      } else if (definitionChanged(before, constraint)) {
        table_.GetEnvironment().ReportStatus(kindAndName("Altering %s %s", constraint));
        TBRNIndex* index = constraint->GetEnforcingIndex();
        if (index == nullptr) {
          throw std::logic_error("the constraint " + constraint->Name +
                                 " has no enforcing index");
        }
        // A changed constraint whose tree came from the stored file is emptied and its members
        // remade before the refill. A tree not kept is still empty here.
        if (keptTree(index)) {
          Target.GetIndexManager()->EmptyIndex(index->Index);
          Target.IndexBuild().Members().MakeIndexMembers(index->Index);
        }
      } else {
        // Unchanged constraints were handled by the second pass.
        continue;
      }
      // Each added or changed constraint gets its rows checked and its keys filled, and a cancel
      // returns false.
      if (!TBRNTableRebuild(Target).AddConstraintFromRows(rowsSource, constraint)) return false;
    }
  }
  return true;
}

// For each identity column of NewDefinition marked for restart, the stored rows file's identity
// counter is reset. Columns with no stored counterpart are skipped.
void TBRNTableRebuild::ApplyIdentityRestarts(TBRNBaseTable* NewDefinition) {
  TBRNRowsetManager* rowsetFile = table_.GetRowsetManager();
  requireOpenFiles(table_, "ApplyIdentityRestarts");
  TBRNColumns* stored = table_.GetBaseTable()->Columns.get();
  TBRNColumns* columns = NewDefinition->Columns.get();
  for (int32_t i = 0; i < columns->Count(); ++i) {
    TBRNColumn* column = columns->GetItem(i);
    if (!column->IsIdentity() || !column->RestartIdentity) continue;
    // The column is matched by ID, and the counter is addressed by the stored position j.
    for (int32_t j = 0; j < stored->Count(); ++j) {
      if (stored->GetItem(j)->ID != column->ID) continue;
      // The counter holds the last value given: the next one is the seed.
      rowsetFile->SetIdentityValue(j, column->IdentitySeed - column->IdentityIncrement);
      break;
    }
  }
  table_.MarkFilesChanged();
}

// The checksum is written into the definition, and the header of each file chosen by Selection is
// marked modified so that it is written again. A file the table lacks (a null manager) is skipped.
void TBRNTableRebuild::StampStructureChecksum(uint32_t Checksum, uint8_t Selection) {
  TBRNRowsetManager* rowsetFile = table_.GetRowsetManager();
  TBRNIndexManager* indexFile = table_.GetIndexManager();
  TBRNBlobManager* blobFile = table_.GetBlobManager();
  TBRNPublishedUpdatesManager* publishedUpdatesFile = table_.GetPublishedUpdatesManager();
  requireOpenFiles(table_, "StampStructureChecksum");
  table_.GetBaseTable()->StructureChecksum = Checksum;
  auto mark = [Selection](uint8_t bit, TBRNTableFileManager* file) {
    if ((Selection & bit) != 0 && file != nullptr) file->SetHeaderModified();
  };
  mark(kTableFileRows, rowsetFile);
  mark(kTableFileIndexes, indexFile);
  mark(kTableFileBlobs, blobFile);
  mark(kTableFilePublishedUpdates, publishedUpdatesFile);
}

}  // namespace brn
