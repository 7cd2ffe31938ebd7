// The index build of a table manager: an index added, emptied, built again
// from the rows or dropped, each under a backup of the index file that a
// failure or a cancel puts back.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace brn {

class TBRNIndex;
class TBRNIndexKeyLayout;
class TBRNRowValues;
class TBRNTableManager;

// The index members of the manager that holds an index build (one key
// layout, navigator and key buffer per index, by position, and the retired
// layouts that cached pages may still name), which only the manager
// changes. Every method keeps the members whole: the layouts, navigators
// and key buffers are the same in number afterwards, and a layout taken
// out of use is retired, never freed.
class TBRNTableIndexMembers {
 public:
  // The manager takes part in a table-level or database transaction.
  virtual bool InFileTransaction() const = 0;
  // The layouts in force, in index order.
  virtual std::vector<const TBRNIndexKeyLayout*> LayoutsInForce() const = 0;
  // Makes InForce (each in force or retired) the layouts in force, with new
  // navigators and key buffers for every index; nothing when they are in
  // force already. std::logic_error when one of them is no longer kept.
  virtual void PutBackLayouts(const std::vector<const TBRNIndexKeyLayout*>& InForce) = 0;
  // Index i (Index, the table's last index) joins the members: a layout
  // made for it unless Known (a manager opened after the index was defined
  // has it), then its navigator and key buffer.
  virtual void AddIndexMembers(TBRNIndex* Index, int32_t i, bool Known) = 0;
  // Takes back what AddIndexMembers(…, i, false) made of index i, however
  // far it came.
  virtual void ForgetIndexMembers(int32_t i) noexcept = 0;
  // A new navigator and key buffer for index i over its layout.
  virtual void MakeIndexMembers(int32_t i) = 0;
  // A new layout for index i from Index's definition, the old one retired;
  // the structure mismatch (100) for a number outside the indexes.
  virtual void RenewLayout(int32_t i, TBRNIndex* Index) = 0;
  // Room for one more retired layout, so that RemoveIndexMembers cannot
  // fail on it once the index file has dropped the index.
  virtual void ReserveRetiredLayout() = 0;
  // Index i leaves the members and the indexes after it move up one place
  // (new navigators for their new numbers). A failure leaves every member
  // as it was.
  virtual void RemoveIndexMembers(int32_t i) = 0;

 protected:
  ~TBRNTableIndexMembers() = default;
};

// The index build of one table manager, which owns it (TBRNTableManager::
// IndexBuild); the manager's AddIndex, ClearIndex, RebuildIndex,
// CancelIndexChange and DropIndex delegate here.
//
// Index: a position in the table's indexes. Preconditions of every method
// not said otherwise: the manager is open (std::logic_error otherwise, where
// the method checks).
//
// Its one state is the backup of the index file that this open of the
// manager took (the layouts in force when the ".Old" copy was written, and
// whether the copy was made for the next AddIndex); the manager forgets it
// whenever its index members are made, freed or kept (ForgetBackup).
//
// Used by the manager's (the session's) thread only; it lives as long as
// its manager.
class TBRNTableIndexBuild {
 public:
  TBRNTableIndexBuild(TBRNTableManager& Table, TBRNTableIndexMembers& Members)
      : table_(Table), members_(Members) {}
  TBRNTableIndexBuild(const TBRNTableIndexBuild&) = delete;
  TBRNTableIndexBuild& operator=(const TBRNTableIndexBuild&) = delete;

  // The index members this build changes.
  TBRNTableIndexMembers& Members() { return members_; }

  // ---- Backup state
  bool HoldsBackup() const { return backupLayouts_.has_value() || indexCopyForAdd_; }
  void ForgetBackup() noexcept {
    backupLayouts_.reset();
    indexCopyForAdd_ = false;
  }

  // ---- The index build
  // AddIndex: Index is the table's last index; the index file is backed up
  // (unless BackupIndexFileForAdd did it), the index added and, unless
  // LeaveEmpty, built from the rows; a cancelled build puts the backup back
  // and answers false, a failure puts it back and passes on. ClearIndex
  // empties the index under a backup; RebuildIndex builds it again from the
  // rows under the index's present definition (Repair as BuildIndex);
  // CancelIndexChange is RestoreIndexFile. DropIndex (WithBackup: under a
  // backup) answers false when the index file refused, the backup put back.
  bool AddIndex(TBRNIndex* Index, bool LeaveEmpty);
  void ClearIndex(TBRNIndex* Index);
  void RebuildIndex(TBRNIndex* Index, bool Repair);
  void CancelIndexChange();
  bool DropIndex(TBRNIndex* Index, bool WithBackup);
  // BuildIndex answers false when cancelled with StopOnCancel. Without
  // Repair, a row whose key a primary-key or unique index already holds
  // fails the build with 1004 "Duplicate key %s found" (the owning
  // constraint's violation text, or its own code and message); a unique
  // index skips keys whose values are all NULL. A key otherwise refused as
  // corrupt (601) leaves its row unindexed, or with Repair (duplicates
  // included) deletes the row with its keys in the other indexes and sets
  // the manager's RebuildDeletedRows; other failures pass on.
  bool BuildIndex(int32_t Index, bool StopOnCancel, bool Repair);
  // BackupIndexFile flushes first (outside a transaction), so that the
  // ".Old" copy holds every change made so far, and remembers the index
  // layouts that copy was written under; a copy cut short is deleted.
  void BackupIndexFile();
  // The copy of BackupIndexFile, made for the next AddIndex of this open,
  // which then takes it instead of copying again, and the flush journal
  // that AddIndex writes opened: so that both names join a folder sync
  // batch with the table's other copies. For an add under a swap mark: the
  // caller writes the new definition into the mark (NoteSwapDefinition)
  // before AddIndex, whose flush then goes without an operating-system
  // flush. The caller changes none of the table's files in between.
  void BackupIndexFileForAdd();
  // First puts the remembered layouts back (indexes added since leave the
  // manager, dropped or rebuilt ones return with their own layouts and
  // fresh navigators), then puts the copy back, deletes it, and drops every
  // file's unflushed changes; without a remembered backup (another open
  // took it) the layouts stay as they are.
  void RestoreIndexFile();
  // On the working copy's manager: Index, just added to the copy's
  // definition as its last index, joins the open files (its layout,
  // navigator, key buffer and header record: an empty tree). A failure
  // leaves the members as they were.
  void AttachNewIndex(TBRNIndex* Index);

 private:
  void restoreIndexFileQuietly() noexcept;
  // The row pass of BuildIndex inside its progress bracket.
  bool buildIndexRows(int32_t Index, bool StopOnCancel, bool Repair);
  // The duplicate-key error of a build of index Index, whose key buffer
  // holds the refused key.
  [[noreturn]] void raiseDuplicateBuildKey(int32_t Index);
  // A key of a build refused: the row stays unindexed, or with Repair goes.
  void deleteRowForRepair(const TBRNRowValues& Values, int32_t Row, int32_t Index);

  TBRNTableManager& table_;
  TBRNTableIndexMembers& members_;
  // The layouts in force when the index file's ".Old" copy was taken, in
  // index order; each is in force or retired in the manager. None while
  // this open holds no copy.
  std::optional<std::vector<const TBRNIndexKeyLayout*>> backupLayouts_;
  // BackupIndexFileForAdd made the copy the next AddIndex takes.
  bool indexCopyForAdd_ = false;
};

}  // namespace brn
