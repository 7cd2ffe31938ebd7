// The index build of the table manager: an index added, emptied, built
// again from the rows or dropped, each under a backup of the index file
// that a failure or a cancel puts back.
#include "storage/tables/table_index_build.h"

#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "foundation/files/file_manager.h"
#include "foundation/text/exception.h"
#include "foundation/text/string_helpers.h"
#include "metadata/catalog/constraints.h"
#include "metadata/catalog/indexes.h"
#include "metadata/catalog/tables.h"
#include "storage/files/table_file_guards.h"
#include "storage/files/table_file_set.h"
#include "storage/indexes/index_file.h"
#include "storage/indexes/index_keys.h"
#include "storage/rows/row_file_navigator.h"
#include "storage/tables/table_constraint_checks.h"
#include "storage/tables/table_manager.h"

namespace brn {

namespace {

constexpr int32_t kBuildCorruptCode = 601;
constexpr int32_t kBuildViolationCode = 1004;

// The manager's own check that its files are open.
void requireFilesOf(TBRNTableManager& manager, const char* operation) {
  if (manager.GetRowsetManager() == nullptr || manager.GetRowNavigator() == nullptr) {
    throw std::logic_error(std::string(operation) + " on a closed table manager");
  }
}

int32_t indexPositionIn(TBRNTableManager& manager, TBRNIndex* index) {
  TBRNIndexes* indexes = manager.GetBaseTable()->Indexes.get();
  for (int32_t i = 0; i < indexes->Count(); ++i) {
    if (indexes->GetItem(i) == index) return i;
  }
  throw std::invalid_argument("the index is not one of the table's indexes");
}

}  // namespace

void TBRNTableIndexBuild::BackupIndexFile() {
  requireFilesOf(table_, "BackupIndexFile");
  TBRNIndexManager* indexFile = table_.GetIndexManager();
  ForgetBackup();
  if (!members_.InFileTransaction()) table_.FlushFiles(true);
  try {
    std::vector<const TBRNIndexKeyLayout*> inForce = members_.LayoutsInForce();
    indexFile->MakeOldCopy(false, table_.FileSwap().DeferredCopySyncs());
    table_.FileSwap().NoteOldCopy(indexFile);
    backupLayouts_ = std::move(inForce);
  } catch (...) {
    // A copy cut short must not be put back later.
    try {
      TBRNFileManager* manager = table_.GetFileManager();
      if (manager->FileExists(indexFile->GetOldFileName())) {
        manager->DeleteFile(indexFile->GetOldFileName());
      }
    } catch (...) {
      // The copy's error is the one reported.
    }
    throw;
  }
}

void TBRNTableIndexBuild::BackupIndexFileForAdd() {
  BackupIndexFile();
  indexCopyForAdd_ = true;
  // The add flushes with an operating-system flush: its journal file, made
  // now, gets its name in the caller's folder sync batch as well.
  table_.GetFileSet().OpenJournalFile();
}

void TBRNTableIndexBuild::RestoreIndexFile() {
  requireFilesOf(table_, "RestoreIndexFile");
  TBRNIndexManager* indexFile = table_.GetIndexManager();
  std::string oldName = indexFile->GetOldFileName();
  TBRNFileManager* manager = table_.GetFileManager();
  // The copy's header lists the indexes of the backup: it is read under
  // their layouts.
  if (manager->FileExists(oldName)) {
    if (backupLayouts_) members_.PutBackLayouts(*backupLayouts_);
    indexFile->FitHeadersToIndexes();
  }
  indexFile->RestoreOldCopy(false);
  ForgetBackup();
  // Deleted by name: the file's own DeleteOldCopy starts a fresh header,
  // which an open file must not.
  table_.FileSwap().ForgetOldCopy(indexFile);
  if (manager->FileExists(oldName)) manager->DeleteFile(oldName);
  for (TBRNTableFileManager* file : table_.GetFiles()) {
    if (file != indexFile) file->DiscardChanges();
  }
}

void TBRNTableIndexBuild::restoreIndexFileQuietly() noexcept {
  try {
    RestoreIndexFile();
  } catch (...) {
    // Called while another error unwinds: that error is the one reported.
  }
}

bool TBRNTableIndexBuild::AddIndex(TBRNIndex* Index, bool LeaveEmpty) {
  requireFilesOf(table_, "AddIndex");
  int32_t i = indexPositionIn(table_, Index);
  // The new index is the table's last one; a manager opened after it was
  // defined knows it already.
  const size_t layoutCount = size_t(table_.FileContext().GetIndexCount());
  bool known = size_t(i) + 1 == layoutCount;
  if (!known && size_t(i) != layoutCount) {
    throw std::logic_error("AddIndex of an index that is not the table's last one");
  }
  // A copy made for this add stands under a swap mark that names the new
  // definition: the add's flush then needs no operating-system flush.
  const bool copiedForAdd = std::exchange(indexCopyForAdd_, false) && backupLayouts_;
  if (!copiedForAdd) BackupIndexFile();
  auto forget = [&] {
    if (!known) members_.ForgetIndexMembers(i);
  };
  bool built = false;
  try {
    members_.AddIndexMembers(Index, i, known);
    table_.GetIndexManager()->AddIndex(i, !copiedForAdd);
    built = LeaveEmpty || BuildIndex(i, true, false);
  } catch (...) {
    forget();
    restoreIndexFileQuietly();
    throw;
  }
  if (!built) {
    forget();
    RestoreIndexFile();
    return false;
  }
  table_.MarkFilesChanged();
  return true;
}

void TBRNTableIndexBuild::ClearIndex(TBRNIndex* Index) {
  requireFilesOf(table_, "ClearIndex");
  int32_t i = indexPositionIn(table_, Index);
  BackupIndexFile();
  try {
    table_.GetIndexManager()->EmptyIndex(i);
    members_.MakeIndexMembers(i);
  } catch (...) {
    restoreIndexFileQuietly();
    throw;
  }
  table_.MarkFilesChanged();
}

void TBRNTableIndexBuild::RebuildIndex(TBRNIndex* Index, bool Repair) {
  requireFilesOf(table_, "RebuildIndex");
  int32_t i = indexPositionIn(table_, Index);
  try {
    // The definition may have changed since the index was cleared.
    members_.RenewLayout(i, Index);
    members_.MakeIndexMembers(i);
    BuildIndex(i, false, Repair);
  } catch (...) {
    restoreIndexFileQuietly();
    throw;
  }
  table_.MarkFilesChanged();
}

void TBRNTableIndexBuild::CancelIndexChange() {
  RestoreIndexFile();
}

bool TBRNTableIndexBuild::DropIndex(TBRNIndex* Index, bool WithBackup) {
  requireFilesOf(table_, "DropIndex");
  int32_t i = indexPositionIn(table_, Index);
  // The structure mismatch for an index the open files do not have.
  table_.FileContext().GetIndexLayout(i);
  if (WithBackup) BackupIndexFile();
  bool dropped = false;
  try {
    members_.ReserveRetiredLayout();
    dropped = table_.GetIndexManager()->DropIndex(i);
  } catch (...) {
    if (WithBackup) restoreIndexFileQuietly();
    throw;
  }
  if (!dropped) {
    if (WithBackup) RestoreIndexFile();
    return false;
  }
  try {
    members_.RemoveIndexMembers(i);
  } catch (...) {
    if (WithBackup) restoreIndexFileQuietly();
    throw;
  }
  table_.MarkFilesChanged();
  return true;
}

void TBRNTableIndexBuild::AttachNewIndex(TBRNIndex* Index) {
  const int32_t i = indexPositionIn(table_, Index);
  if (i != table_.FileContext().GetIndexCount()) {
    throw std::logic_error("a new index of an open table must be its last one");
  }
  try {
    members_.AddIndexMembers(Index, i, false);
    table_.GetIndexManager()->AddIndex(i);
  } catch (...) {
    members_.ForgetIndexMembers(i);
    throw;
  }
}

void TBRNTableIndexBuild::deleteRowForRepair(const TBRNRowValues& Values, int32_t Row,
                                             int32_t Index) {
  // The row leaves every index that already holds it, so that no tree names
  // a deleted row.
  TBRNTableOperation operation(table_.GetRowsetManager());
  const int32_t indexCount = table_.FileContext().GetIndexCount();
  for (int32_t j = 0; j < indexCount; ++j) {
    if (j == Index) continue;
    if (table_.FileContext().GetIndexLayout(j)->IsTextIndex()) {
      table_.Keys().DeleteTextKeys(Values, Row, j);
    } else if (table_.Keys().HasRowKey(Values, Row, j)) {
      table_.Keys().DeleteKey(Values, Row, j);
    }
  }
  int32_t counter = 0;
  table_.GetRowNavigator()->DeleteRow(Row, counter);
  operation.Commit();
}

bool TBRNTableIndexBuild::BuildIndex(int32_t Index, bool StopOnCancel, bool Repair) {
  requireFilesOf(table_, "BuildIndex");
  table_.FileContext().BeginProgress();
  bool completed = false;
  try {
    completed = buildIndexRows(Index, StopOnCancel, Repair);
  } catch (...) {
    try {
      table_.FileContext().EndProgress();
    } catch (...) {
      // The build's error is the one reported.
    }
    throw;
  }
  table_.FileContext().EndProgress();
  return completed;
}

bool TBRNTableIndexBuild::buildIndexRows(int32_t Index, bool StopOnCancel, bool Repair) {
  const TBRNIndexKeyLayout& layout = *table_.FileContext().GetIndexLayout(Index);
  TBRNRowsetManager* rowsetFile = table_.GetRowsetManager();
  const bool text = layout.IsTextIndex();
  // A key index refuses a duplicate itself; a unique tree would only report
  // it as damage, and a unique index keyed with row IDs would take it.
  const bool unique = layout.GetIndexType() == kIndexUnique;
  const bool refusesDuplicates = !Repair && (unique || layout.GetIndexType() == kIndexPrimaryKey);
  std::unique_ptr<TBRNRowsetRow> copy = rowsetFile->NewRowBuffer();
  TBRNRowsetRowValues values(table_.GetColumns(), &table_);
  const int32_t last = rowsetFile->GetBlockCount();
  int32_t reported = -1;
  for (int32_t n = 1; n <= last; ++n) {
    // A copy, so that no block stays pinned while the keys change.
    for (;;) {
      bool restart = false;
      TBRNRowsetRow* row =
          rowsetFile->GetRowChecked(n, true, 1, rowsetFile->GetReadAheadCount(), restart);
      if (row != nullptr) {
        copy->AssignRow(*row);
        rowsetFile->ReleaseRow(row);
        break;
      }
      if (!restart) throw std::logic_error("a row read answered no row without a restart");
    }
    values.SetRow(copy.get());
    if (copy->Status != kRowDeleted) {
      if (text) {
        table_.Keys().InsertTextKeys(values, n, Index);
      } else {
        if (refusesDuplicates) {
          table_.Keys().BuildIndexKey(values, Index, false);
          // Keys with every value NULL are never duplicates of a unique index.
          if (!(unique && table_.Keys().KeyAllNull(Index)) &&
              table_.Keys().KeyExists(*table_.GetIndexKey(Index), Index, 0)) {
            raiseDuplicateBuildKey(Index);
          }
        }
        try {
          table_.Keys().InsertKey(values, n, Index);
        } catch (const EBRNException& error) {
          // A key the tree refuses (in a repair, a duplicate in a unique
          // tree above all): the row stays out of the index, where
          // verification finds it, or a repair deletes it.
          if (error.ErrorCode != kBuildCorruptCode) throw;
          if (Repair) {
            deleteRowForRepair(values, n, Index);
            table_.RebuildDeletedRows = true;
          }
        }
      }
    }
    int32_t percent = int32_t(int64_t(n) * 100 / last);
    if (percent != reported) {
      reported = percent;
      if (!table_.FileContext().UpdateProgress(percent) && StopOnCancel) return false;
    }
  }
  return true;
}

void TBRNTableIndexBuild::raiseDuplicateBuildKey(int32_t Index) {
  const TBRNIndexLayoutKeyValues& key = *table_.GetIndexKey(Index);
  const std::string detail = FormatText("Duplicate key %s found", {TBRNTableConstraintChecks::KeyText(key)});
  TBRNIndex* index = table_.FileContext().GetIndexLayout(Index)->GetIndex();
  auto* constraint =
      index != nullptr ? dynamic_cast<TBRNConstraint*>(index->GetOwnerConstraint()) : nullptr;
  if (constraint != nullptr) table_.RaiseConstraintViolation(constraint, detail);
  throw EBRNException(kBuildViolationCode, detail);
}

}  // namespace brn
