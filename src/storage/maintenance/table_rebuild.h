// The index build of a table manager (add, clear, rebuild, drop, the index
// file's backup) and the steps of OPTIMIZE and ALTER TABLE that fill a
// working copy from the stored table.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace brn {

class TBRNBaseTable;
class TBRNConstraint;
class TBRNIndex;
class TBRNIndexKeyLayout;
class TBRNRowValues;
class TBRNTableManager;
class TBRNTableRebuild;

// What the index build needs of the manager that holds it: the index
// members of the open manager (one key layout, navigator and key buffer per
// index, by position, and the retired layouts that cached pages may still
// name), which only the manager changes. Every method keeps the members
// whole: the layouts, navigators and key buffers are the same in number
// afterwards, and a layout taken out of use is retired, never freed.
class TBRNTableRebuildHost {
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
  // The index build of another manager (the working copy of an
  // alteration), for the members of its own.
  virtual TBRNTableRebuild& RebuildOf(TBRNTableManager& Other) = 0;

 protected:
  ~TBRNTableRebuildHost() = default;
};

// The index build of one table manager and the steps that rebuild a table
// into a working copy. The manager's methods of the same names delegate
// here; their contracts are stated below.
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
class TBRNTableRebuild {
 public:
  TBRNTableRebuild(TBRNTableManager& Table, TBRNTableRebuildHost& Host)
      : table_(Table), host_(Host) {}
  TBRNTableRebuild(const TBRNTableRebuild&) = delete;
  TBRNTableRebuild& operator=(const TBRNTableRebuild&) = delete;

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

  // ---- Optimisation, working copies and alteration
  // Each step runs on the stored table's manager, open Exclusive, with
  // Target the open (Exclusive) manager of its working copy; each answers
  // false when the user cancelled through the progress callback. A row's
  // error is logged with the row's primary-key values and passes on. Rows
  // reach the target as copies: their row ID, identity and generated
  // values are kept (only new columns are filled), BLOB values are loaded
  // first, and no published-update record is written.
  //
  // Live rows in the order of index Index (-1: row order), then the
  // published updates and the header counters (last row ID and version,
  // identity counters).
  bool OptimizeTable(TBRNTableManager& Target, int32_t Index);
  // The published-update records in order (decompressed and compressed
  // again at the target's level) and the header counters; nothing when
  // either table is not published.
  bool CopyPublishedUpdates(TBRNTableManager& Target);
  // Every live row inserted anew into the target's columns (alteration
  // fill rule, unconvertible values set NULL and logged).
  bool AlterRowsFull(TBRNTableManager& Target);
  // Every row, deleted ones included, at the same row number in the
  // target's fresh rows file.
  bool AlterRowsInPlace(TBRNTableManager& Target);
  bool CheckAlteredConstraints(TBRNBaseTable* NewDefinition);
  // The copy's index file. When every index is to be rebuilt (or the
  // stored trees cannot be used: another page size), every index of the
  // copy is built from the rows into the fresh file. Otherwise the stored
  // index file is copied (CopyIndexFile), the trees of the indexes that are
  // unchanged (same definition over columns whose values the alteration
  // keeps) are kept, and only the other indexes are built from the rows;
  // the trees of dropped indexes are freed. Rows are the copy's own when
  // they were rewritten in place, else this table's. A duplicate key of a
  // unique index fails with 1004; an added or changed foreign key is
  // checked against the rows.
  bool RebuildIndexes(TBRNTableManager& Target);
  // Replaces the copy's index file by this table's, byte for byte.
  bool CopyIndexFile(TBRNTableManager& Target);
  // The enforcing indexes of the copy's constraints, after the other
  // indexes (Kept[i]: the stored index whose tree index i of the copy
  // kept, -1 for none; indexes added here are beyond it). A constraint the
  // copy no longer has went with its index (reported "Dropping"). An
  // unchanged constraint whose index was not kept gets it built from the
  // rows. A constraint the copy adds ("Adding") gets a new enforcing index
  // (BuildConstraintIndex, unless the definition made one already) filled
  // by AddConstraintFromRows; a constraint whose definition changed
  // ("Altering") gets its index emptied and filled the same way. Keys come
  // before foreign keys, so that a foreign key of the table to itself is
  // checked against the complete key. Rows are the copy's own when they
  // were rewritten in place, else this table's.
  bool AlterConstraintIndexes(TBRNTableManager& Target, const std::vector<int32_t>& Kept);
  void ApplyIdentityRestarts(TBRNBaseTable* NewDefinition);
  // Sets the table's structure checksum and marks the headers of the
  // selected files (kTableFile...) changed, so that the next flush writes
  // it into them.
  void StampStructureChecksum(uint32_t Checksum, uint8_t Selection);
  // On the working copy's manager: the keys of index Index from the live
  // rows of Source's rows file (Source: this manager or the stored one).
  bool BuildIndexFromRows(TBRNTableManager& Source, int32_t Index);
  // On the working copy's manager: defines Index (not yet among the
  // table's indexes) as the enforcing index of the primary, unique or
  // foreign key Constraint: named after it (with a number appended when
  // another index of the table bears the name), of the key's index type,
  // owned by it, one index column per constraint column. Definition only;
  // the manager may be closed.
  void BuildConstraintIndex(TBRNConstraint* Constraint, TBRNIndex* Index);
  // On the working copy's manager, definition only: a new index made by
  // BuildConstraintIndex (Internal when Constraint is), added to the
  // table's indexes and made Constraint's enforcing index.
  TBRNIndex* NewConstraintIndex(TBRNConstraint* Constraint);
  // On the working copy's manager, Constraint's enforcing index open and
  // empty: every live row of Source's rows file checked against Constraint
  // as an inserted row (1004 for a duplicate or unmatched key) and its key
  // added. A foreign key of the copy to itself whose target row may come
  // later is put off (the deferred foreign-key flag) to a second pass over
  // every row against the complete key.
  bool AddConstraintFromRows(TBRNTableManager& Source, TBRNConstraint* Constraint);
  // 1004 for a NULL in a NOT NULL column of Definition.
  void CheckRequiredColumns(TBRNBaseTable* Definition, TBRNRowValues& Row);
  // Only when Definition's AlterationFlags have bit 13 and bit 17 or 18.
  void CheckChangedChecks(TBRNBaseTable* Definition, TBRNRowValues& Row);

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
  TBRNTableRebuildHost& host_;
  // The layouts in force when the index file's ".Old" copy was taken, in
  // index order; each is in force or retired in the manager. None while
  // this open holds no copy.
  std::optional<std::vector<const TBRNIndexKeyLayout*>> backupLayouts_;
  // BackupIndexFileForAdd made the copy the next AddIndex takes.
  bool indexCopyForAdd_ = false;
};

}  // namespace brn
