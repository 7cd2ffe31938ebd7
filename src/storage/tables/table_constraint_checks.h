#pragma once

#include <cstdint>
#include <string>

namespace brn {

class TBRNConstraint;
class TBRNRowValues;
class TBRNTableManager;
class TBRNValues;

// The constraint checks of one table's row changes: NOT NULL columns,
// primary and unique keys, foreign keys in both directions (a new key must
// match a key of its target table, whose row is then locked until the
// change ends; a key given up must have no row referring to it), check
// conditions, and the row pass that EMPTY TABLE, OPTIMIZE and ALTER run
// over the stored rows.
//
// Check types (Type, Mode): 0 insert, 1 update, 2 delete, 4 verification
// of a stored row. Values are row values of the table's columns; for update
// and delete the manager's row navigator stands on the stored row. A
// violation raises through the manager's RaiseColumnNotNull,
// RaiseConstraintViolation or RaiseReferencedTableNotOpen (1004 or the
// column's or constraint's own code, 402); a key of a target table that
// cannot be locked raises 1005, one that cannot be unlocked 1006. A
// failing CheckRowConstraints gives back every referenced-key lock taken.
//
// It keeps no state of its own (the referenced-key locks are a lock list
// of the manager's row access) and works through the public interface of its table's manager
// and of the managers of the tables its foreign keys link, open in the same
// session. Precondition of every method: the manager is open. Used by the
// manager's (the session's) thread only; it lives as long as its manager.
class TBRNTableConstraintChecks {
 public:
  explicit TBRNTableConstraintChecks(TBRNTableManager& Table) : table_(Table) {}
  TBRNTableConstraintChecks(const TBRNTableConstraintChecks&) = delete;
  TBRNTableConstraintChecks& operator=(const TBRNTableConstraintChecks&) = delete;

  // The values of a key joined with ",", as rows and keys are named in
  // messages (a duplicate key, a missing target); a NULL value is empty.
  static std::string KeyText(const TBRNValues& Key);

  // The NOT NULL columns, then every constraint.
  void CheckRowConstraints(TBRNRowValues& Values, int32_t Row, int32_t Type, bool ForeignKeysOnly);
  // ForeignKeysOnly (the row pass) skips the row's own key and its check
  // condition but keeps both directions of the foreign keys.
  void CheckConstraint(TBRNConstraint* Constraint, TBRNRowValues& Values, int32_t Row, int32_t Type,
                       bool ForeignKeysOnly);
  // Every live row checked as Mode with ForeignKeysOnly; a row's failure
  // is logged (ErrorPattern with the row's primary-key values or row ID
  // and the message) and passes on. Answers false when the user cancelled.
  bool CheckConstraintsPass(int32_t Mode, const std::string& Detail,
                            const std::string& ErrorPattern);
  // Locks the row of the key that KeyExists found last in index Index
  // (kept until the database transaction ends); true without a lock when
  // the table is held exclusively or under its Transaction lock, or the
  // row is locked already.
  bool LockReferencedKey(int32_t Index);
  // Every target table gives up every lock it took for this table's checks,
  // also after a failing unlock; the first failure is raised at the end.
  void ReleaseReferencedKeyLocks();

 private:
  TBRNTableManager& table_;
};

}  // namespace brn
