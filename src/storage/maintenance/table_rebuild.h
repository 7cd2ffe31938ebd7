// The steps of OPTIMIZE and ALTER TABLE that fill a working copy from the
// stored table.
#pragma once

#include <cstdint>
#include <vector>

#include "storage/tables/table_manager.h"

namespace brn {

class TBRNBaseTable;
class TBRNConstraint;
class TBRNIndex;
class TBRNRowValues;
class TBRNTableManager;

// The steps of OPTIMIZE and ALTER TABLE that fill a working copy from a
// stored table, over the stored table's manager. Callers (the sessions'
// maintenance, execution) make one for the length of the steps they run.
//
// Used by the manager's (the session's) thread only; it never outlives the
// manager it is made over, and keeps no state of its own.
class TBRNTableRebuild {
 public:
  explicit TBRNTableRebuild(TBRNTableManager& Table) : table_(Table) {}
  TBRNTableRebuild(const TBRNTableRebuild&) = delete;
  TBRNTableRebuild& operator=(const TBRNTableRebuild&) = delete;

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
  void StampStructureChecksum(uint32_t Checksum, uint8_t Selection = kTableFilesAll);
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
  TBRNTableManager& table_;
};

}  // namespace brn
