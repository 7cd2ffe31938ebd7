// Index maintenance (add, clear, rebuild, drop, the index file's backup)
// of the table manager; the keys of rows and their upkeep on row changes
// are the table's keys' (table_keys.h).
#include <algorithm>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "foundation/files/file_manager.h"
#include "foundation/text/exception.h"
#include "foundation/text/word_list.h"
#include "metadata/catalog/columns.h"
#include "metadata/catalog/indexes.h"
#include "metadata/catalog/tables.h"
#include "storage/files/table_file_set.h"
#include "storage/indexes/index_file.h"
#include "storage/indexes/index_keys.h"
#include "storage/indexes/index_navigator.h"
#include "storage/rows/row_file_navigator.h"
#include "storage/tables/table_manager.h"

namespace brn {

namespace {

constexpr int32_t kCorruptCode = 601;

}  // namespace

// ---------------------------------------------------------------------------
// Keys and their upkeep on row changes: the table's keys

void TBRNTableManager::BuildIndexKey(const TBRNRowValues& Values, int32_t Index, bool WithRowID) {
  keys_.BuildIndexKey(Values, Index, WithRowID);
}

bool TBRNTableManager::KeyHasNull(int32_t Index) {
  return keys_.KeyHasNull(Index);
}

bool TBRNTableManager::KeyAllNull(int32_t Index) {
  return keys_.KeyAllNull(Index);
}

bool TBRNTableManager::IndexKeyChanged(const TBRNRowValues& Values, int32_t Index) {
  return keys_.IndexKeyChanged(Values, Index);
}

bool TBRNTableManager::RowChanged(const TBRNRowValues& Values) {
  return keys_.RowChanged(Values);
}

std::vector<std::string> TBRNTableManager::TextIndexWords(const TBRNRowValues& Values,
                                                          int32_t Index) {
  return keys_.TextIndexWords(Values, Index);
}

void TBRNTableManager::InsertKey(const TBRNRowValues& Values, int32_t Row, int32_t Index) {
  keys_.InsertKey(Values, Row, Index);
}

void TBRNTableManager::InsertTextKeys(const TBRNRowValues& Values, int32_t Row, int32_t Index) {
  keys_.InsertTextKeys(Values, Row, Index);
}

void TBRNTableManager::DeleteKey(const TBRNRowValues& Values, int32_t Row, int32_t Index) {
  keys_.DeleteKey(Values, Row, Index);
}

void TBRNTableManager::DeleteTextKeys(const TBRNRowValues& Values, int32_t Row, int32_t Index) {
  keys_.DeleteTextKeys(Values, Row, Index);
}

void TBRNTableManager::UpdateKey(const TBRNRowValues& Values, int32_t Row, int32_t Index) {
  keys_.UpdateKey(Values, Row, Index);
}

void TBRNTableManager::UpdateTextKeys(const TBRNRowValues& Values, int32_t Row, int32_t Index) {
  keys_.UpdateTextKeys(Values, Row, Index);
}

bool TBRNTableManager::HasRowKey(const TBRNRowValues& Values, int32_t Row, int32_t Index) {
  return keys_.HasRowKey(Values, Row, Index);
}

bool TBRNTableManager::HasRowTextKeys(const TBRNRowValues& Values, int32_t Row, int32_t Index) {
  return keys_.HasRowTextKeys(Values, Row, Index);
}

bool TBRNTableManager::KeyExists(TBRNIndexLayoutKeyValues& Key, int32_t Index, int32_t ExceptRow) {
  return keys_.KeyExists(Key, Index, ExceptRow);
}

// ---------------------------------------------------------------------------
// Index maintenance

int32_t TBRNTableManager::indexPosition(TBRNIndex* Index) const {
  TBRNIndexes* indexes = GetBaseTable()->Indexes.get();
  for (int32_t i = 0; i < indexes->Count(); ++i) {
    if (indexes->GetItem(i) == Index) return i;
  }
  throw std::invalid_argument("the index is not one of the table's indexes");
}

void TBRNTableManager::makeIndexMembers(int32_t i) {
  const TBRNIndexKeyLayout& layout = layoutAt(i);
  auto navigator = std::make_unique<TBRNIndexNavigator>(indexFile.get(), i);
  std::unique_ptr<TBRNIndexLayoutKeyValues> key;
  if (layout.IsTextIndex()) {
    key = std::make_unique<TBRNContainedIndexKeyValues>(layout);
  } else {
    key = std::make_unique<TBRNIndexKeyValues>(layout);
  }
  if (size_t(i) == indexNavigators.size()) {
    indexNavigators.reserve(indexNavigators.size() + 1);
    indexKeys.reserve(indexKeys.size() + 1);
    indexNavigators.push_back(std::move(navigator));
    indexKeys.push_back(std::move(key));
  } else {
    indexNavigators.at(size_t(i)) = std::move(navigator);
    indexKeys.at(size_t(i)) = std::move(key);
  }
}

void TBRNTableManager::retireLayout(std::unique_ptr<TBRNIndexKeyLayout> Layout) {
  retiredLayouts_.push_back(std::move(Layout));
}

void TBRNTableManager::BackupIndexFile() {
  requireFiles("BackupIndexFile");
  backupLayouts_.reset();
  indexCopyForAdd_ = false;
  if (!inFileTransaction()) FlushFiles(true);
  try {
    std::vector<const TBRNIndexKeyLayout*> inForce;
    inForce.reserve(layouts.size());
    for (const auto& layout : layouts) inForce.push_back(layout.get());
    indexFile->MakeOldCopy(false);
    backupLayouts_ = std::move(inForce);
  } catch (...) {
    // A copy cut short must not be put back later.
    try {
      TBRNFileManager* manager = GetFileManager();
      if (manager->FileExists(indexFile->GetOldFileName())) {
        manager->DeleteFile(indexFile->GetOldFileName());
      }
    } catch (...) {
      // The copy's error is the one reported.
    }
    throw;
  }
}

void TBRNTableManager::BackupIndexFileForAdd() {
  BackupIndexFile();
  indexCopyForAdd_ = true;
  // The add flushes with an operating-system flush: its journal file, made
  // now, gets its name in the caller's folder sync batch as well.
  fileSet.OpenJournalFile();
}

void TBRNTableManager::putBackBackupLayouts() {
  const std::vector<const TBRNIndexKeyLayout*>& inForce = backupLayouts_.value();
  bool same = inForce.size() == layouts.size();
  for (size_t i = 0; same && i < layouts.size(); ++i) same = layouts[i].get() == inForce[i];
  if (same) return;
  // The lookups and reservations come first, so that only the allocation
  // of the new navigators can fail after the swap. The reserve comes before
  // any pointer into the retired layouts is taken.
  retiredLayouts_.reserve(retiredLayouts_.size() + layouts.size());
  std::vector<std::unique_ptr<TBRNIndexKeyLayout>*> sources;
  sources.reserve(inForce.size());
  for (const TBRNIndexKeyLayout* wanted : inForce) {
    auto holds = [wanted](const std::unique_ptr<TBRNIndexKeyLayout>& layout) {
      return layout.get() == wanted;
    };
    auto found = std::find_if(layouts.begin(), layouts.end(), holds);
    if (found == layouts.end()) {
      found = std::find_if(retiredLayouts_.begin(), retiredLayouts_.end(), holds);
      if (found == retiredLayouts_.end()) {
        throw std::logic_error("a layout of the index file's copy is no longer kept");
      }
    }
    sources.push_back(&*found);
  }
  std::vector<std::unique_ptr<TBRNIndexKeyLayout>> restored;
  restored.reserve(sources.size());
  indexNavigators.reserve(sources.size());
  indexKeys.reserve(sources.size());
  for (std::unique_ptr<TBRNIndexKeyLayout>* source : sources) {
    restored.push_back(std::move(*source));
  }
  // Layouts in force now that the copy does not list stay alive: pages
  // still cached may name them.
  for (auto& layout : layouts) {
    if (layout != nullptr) retiredLayouts_.push_back(std::move(layout));
  }
  std::erase(retiredLayouts_, nullptr);
  layouts = std::move(restored);
  // Navigators read their layout from the manager: they follow the swap.
  indexNavigators.clear();
  indexKeys.clear();
  for (size_t i = 0; i < layouts.size(); ++i) makeIndexMembers(int32_t(i));
}

void TBRNTableManager::RestoreIndexFile() {
  requireFiles("RestoreIndexFile");
  std::string oldName = indexFile->GetOldFileName();
  TBRNFileManager* manager = GetFileManager();
  // The copy's header lists the indexes of the backup: it is read under
  // their layouts.
  if (manager->FileExists(oldName)) {
    if (backupLayouts_) putBackBackupLayouts();
    indexFile->FitHeadersToIndexes();
  }
  indexFile->RestoreOldCopy(false);
  backupLayouts_.reset();
  indexCopyForAdd_ = false;
  // Deleted by name: the file's own DeleteOldCopy starts a fresh header,
  // which an open file must not.
  if (manager->FileExists(oldName)) manager->DeleteFile(oldName);
  for (TBRNTableFileManager* file : files) {
    if (file != indexFile.get()) file->DiscardChanges();
  }
}

void TBRNTableManager::restoreIndexFileQuietly() noexcept {
  try {
    RestoreIndexFile();
  } catch (...) {
    // Called while another error unwinds: that error is the one reported.
  }
}

bool TBRNTableManager::AddIndex(TBRNIndex* Index, bool LeaveEmpty) {
  requireFiles("AddIndex");
  int32_t i = indexPosition(Index);
  // The new index is the table's last one; a manager opened after it was
  // defined knows it already.
  bool known = size_t(i) + 1 == layouts.size();
  if (!known && size_t(i) != layouts.size()) {
    throw std::logic_error("AddIndex of an index that is not the table's last one");
  }
  // A copy made for this add stands under a swap mark that names the new
  // definition: the add's flush then needs no operating-system flush.
  const bool copiedForAdd = std::exchange(indexCopyForAdd_, false) && backupLayouts_;
  if (!copiedForAdd) BackupIndexFile();
  auto forget = [&] {
    if (known) return;
    if (indexNavigators.size() > size_t(i)) indexNavigators.resize(size_t(i));
    if (indexKeys.size() > size_t(i)) indexKeys.resize(size_t(i));
    if (layouts.size() > size_t(i)) {
      std::unique_ptr<TBRNIndexKeyLayout> layout = std::move(layouts.back());
      layouts.pop_back();
      retireLayout(std::move(layout));
    }
  };
  bool built = false;
  try {
    retiredLayouts_.reserve(retiredLayouts_.size() + 1);
    if (!known) layouts.push_back(std::make_unique<TBRNIndexKeyLayout>(*Index));
    makeIndexMembers(i);
    indexFile->AddIndex(i, !copiedForAdd);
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
  MarkFilesChanged();
  return true;
}

void TBRNTableManager::ClearIndex(TBRNIndex* Index) {
  requireFiles("ClearIndex");
  int32_t i = indexPosition(Index);
  BackupIndexFile();
  try {
    indexFile->EmptyIndex(i);
    makeIndexMembers(i);
  } catch (...) {
    restoreIndexFileQuietly();
    throw;
  }
  MarkFilesChanged();
}

void TBRNTableManager::RebuildIndex(TBRNIndex* Index, bool Repair) {
  requireFiles("RebuildIndex");
  int32_t i = indexPosition(Index);
  try {
    // The definition may have changed since the index was cleared.
    retiredLayouts_.reserve(retiredLayouts_.size() + 1);
    auto layout = std::make_unique<TBRNIndexKeyLayout>(*Index);
    if (size_t(i) >= layouts.size()) raiseNoSuchIndex(i);
    std::swap(layouts[size_t(i)], layout);
    retireLayout(std::move(layout));
    makeIndexMembers(i);
    BuildIndex(i, false, Repair);
  } catch (...) {
    restoreIndexFileQuietly();
    throw;
  }
  MarkFilesChanged();
}

void TBRNTableManager::CancelIndexChange() {
  RestoreIndexFile();
}

bool TBRNTableManager::DropIndex(TBRNIndex* Index, bool WithBackup) {
  requireFiles("DropIndex");
  int32_t i = indexPosition(Index);
  if (size_t(i) >= layouts.size()) raiseNoSuchIndex(i);
  if (WithBackup) BackupIndexFile();
  bool dropped = false;
  try {
    retiredLayouts_.reserve(retiredLayouts_.size() + 1);
    dropped = indexFile->DropIndex(i);
  } catch (...) {
    if (WithBackup) restoreIndexFileQuietly();
    throw;
  }
  if (!dropped) {
    if (WithBackup) RestoreIndexFile();
    return false;
  }
  // The indexes after it move up one place: their navigators are made anew
  // for their new numbers.
  std::unique_ptr<TBRNIndexKeyLayout> layout = std::move(layouts[size_t(i)]);
  layouts.erase(layouts.begin() + i);
  std::vector<std::unique_ptr<TBRNIndexNavigator>> renumbered;
  try {
    renumbered.reserve(layouts.size() - size_t(i));
    for (size_t j = size_t(i); j < layouts.size(); ++j) {
      renumbered.push_back(std::make_unique<TBRNIndexNavigator>(indexFile.get(), int32_t(j)));
    }
  } catch (...) {
    layouts.insert(layouts.begin() + i, std::move(layout));
    if (WithBackup) restoreIndexFileQuietly();
    throw;
  }
  retireLayout(std::move(layout));
  indexNavigators.resize(size_t(i));
  for (auto& navigator : renumbered) indexNavigators.push_back(std::move(navigator));
  indexKeys.erase(indexKeys.begin() + i);
  MarkFilesChanged();
  return true;
}

void TBRNTableManager::deleteRowForRepair(const TBRNRowValues& Values, int32_t Row, int32_t Index) {
  // The row leaves every index that already holds it, so that no tree names
  // a deleted row.
  TBRNTableOperation operation(rowsetFile.get());
  for (int32_t j = 0; j < int32_t(layouts.size()); ++j) {
    if (j == Index) continue;
    if (layouts[size_t(j)]->IsTextIndex()) {
      DeleteTextKeys(Values, Row, j);
    } else if (HasRowKey(Values, Row, j)) {
      DeleteKey(Values, Row, j);
    }
  }
  int32_t counter = 0;
  rowNavigator->DeleteRow(Row, counter);
  operation.Commit();
}

bool TBRNTableManager::BuildIndex(int32_t Index, bool StopOnCancel, bool Repair) {
  requireFiles("BuildIndex");
  BeginProgress();
  bool completed = false;
  try {
    completed = buildIndexRows(Index, StopOnCancel, Repair);
  } catch (...) {
    try {
      EndProgress();
    } catch (...) {
      // The build's error is the one reported.
    }
    throw;
  }
  EndProgress();
  return completed;
}

bool TBRNTableManager::buildIndexRows(int32_t Index, bool StopOnCancel, bool Repair) {
  const TBRNIndexKeyLayout& layout = layoutAt(Index);
  const bool text = layout.IsTextIndex();
  // A key index refuses a duplicate itself; a unique tree would only report
  // it as damage, and a unique index keyed with row IDs would take it.
  const bool unique = layout.GetIndexType() == kIndexUnique;
  const bool refusesDuplicates = !Repair && (unique || layout.GetIndexType() == kIndexPrimaryKey);
  std::unique_ptr<TBRNRowsetRow> copy = rowsetFile->NewRowBuffer();
  TBRNRowsetRowValues values(GetColumns(), this);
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
        InsertTextKeys(values, n, Index);
      } else {
        if (refusesDuplicates) {
          BuildIndexKey(values, Index, false);
          // Keys with every value NULL are never duplicates of a unique index.
          if (!(unique && KeyAllNull(Index)) && KeyExists(*GetIndexKey(Index), Index, 0)) {
            raiseDuplicateBuildKey(Index);
          }
        }
        try {
          InsertKey(values, n, Index);
        } catch (const EBRNException& error) {
          // A key the tree refuses (in a repair, a duplicate in a unique
          // tree above all): the row stays out of the index, where
          // verification finds it, or a repair deletes it.
          if (error.ErrorCode != kCorruptCode) throw;
          if (Repair) {
            deleteRowForRepair(values, n, Index);
            RebuildDeletedRows = true;
          }
        }
      }
    }
    int32_t percent = int32_t(int64_t(n) * 100 / last);
    if (percent != reported) {
      reported = percent;
      if (!UpdateProgress(percent) && StopOnCancel) return false;
    }
  }
  return true;
}

}  // namespace brn
