// The constraint checks of the row changes: NOT NULL, primary and unique
// keys, foreign keys in both directions, check conditions, the locks of
// referenced keys, and the row pass that EMPTY TABLE, OPTIMIZE and ALTER
// run over the stored rows; with the table manager's violation errors.
#include "storage/tables/table_constraint_checks.h"

#include <exception>
#include <stdexcept>
#include <string>

#include "foundation/text/exception.h"
#include "foundation/text/string_helpers.h"
#include "metadata/catalog/columns.h"
#include "metadata/catalog/constraints.h"
#include "metadata/catalog/indexes.h"
#include "metadata/catalog/tables.h"
#include "storage/files/table_file_guards.h"
#include "storage/indexes/index_keys.h"
#include "storage/indexes/index_navigator.h"
#include "storage/rows/execution_seam.h"
#include "storage/rows/row_file_navigator.h"
#include "storage/rows/row_locks.h"
#include "storage/tables/table_environment.h"
#include "storage/tables/table_manager.h"

namespace brn {

namespace {

constexpr int32_t kCheckInsert = 0;
constexpr int32_t kCheckUpdate = 1;
constexpr int32_t kCheckDelete = 2;
constexpr int32_t kCheckStoredRow = 4;

constexpr int32_t kConstraintViolationCode = 1004;
constexpr int32_t kCannotLockCode = 1005;
constexpr int32_t kCannotUnlockCode = 1006;
constexpr int32_t kNotOpenCode = 402;
constexpr const char* kViolationPattern = "The %s %s for the %s %s has been violated (%s)";

// The position of a key constraint's enforcing index among its table's
// indexes; a key without one is broken metadata.
int32_t indexPositionOf(TBRNConstraint* constraint) {
  TBRNIndex* index = constraint->GetEnforcingIndex();
  if (index == nullptr) {
    throw std::logic_error("the constraint " + constraint->Name + " has no enforcing index");
  }
  return index->Index;
}

// The open manager of table in self's session (self for its own table);
// nullptr when the table is not open there.
TBRNTableManager* openManagerOf(TBRNTableManager& self, TBRNBaseTable* table) {
  if (table == self.GetBaseTable()) return &self;
  TBRNSchemaObjectManagers* managers = self.GetEnvironment().GetTableManagers();
  if (managers == nullptr) return nullptr;
  auto* manager = dynamic_cast<TBRNTableManager*>(managers->GetManager(table));
  if (manager == nullptr || !manager->GetOpen() || manager->GetRowsetManager() == nullptr) {
    return nullptr;
  }
  return manager;
}

std::string violationText(TBRNConstraint* constraint, const TBRNTableManager& table,
                          const std::string& detail) {
  return FormatText(
      kViolationPattern,
      {TBRNConstraint::GetConstraintKindName(constraint->ConstraintType), constraint->Name,
       table.FileContext().GetTableKindName(), table.FileContext().GetShownTableName(), detail});
}

}  // namespace

std::string TBRNTableConstraintChecks::KeyText(const TBRNValues& Key) {
  std::string text;
  for (int32_t i = 0; i < Key.GetCount(); ++i) {
    if (i > 0) text += ",";
    const TBRNValue* value = Key.GetItem(i);
    if (!value->GetNull()) text += value->GetAsString();
  }
  return text;
}

// ---------------------------------------------------------------------------
// Errors

void TBRNTableManager::RaiseColumnNotNull(TBRNColumn* Column) {
  if (Column->NotNullErrorCode != 0 || !Column->NotNullErrorMessage.empty()) {
    throw EBRNException(
        Column->NotNullErrorCode != 0 ? Column->NotNullErrorCode : kConstraintViolationCode,
        Column->NotNullErrorMessage);
  }
  throw EBRNException(
      kConstraintViolationCode,
      FormatText("The %s %s in the %s %s cannot be NULL",
                 {Column->GetObjectTypeName(), Column->Name, FileContext().GetTableKindName(),
                  FileContext().GetShownTableName()}));
}

void TBRNTableManager::RaiseConstraintViolation(TBRNConstraint* Constraint,
                                                const std::string& Detail) {
  if (Constraint->ErrorCode != 0 || !Constraint->ErrorMessage.empty()) {
    throw EBRNException(
        Constraint->ErrorCode != 0 ? Constraint->ErrorCode : kConstraintViolationCode,
        Constraint->ErrorMessage);
  }
  throw EBRNException(kConstraintViolationCode, violationText(Constraint, *this, Detail));
}

void TBRNTableManager::RaiseReferencedTableNotOpen(TBRNBaseTable* Table) {
  throw EBRNException(kNotOpenCode,
                      FormatText("The %s %s must be open in order to perform this operation (%s)",
                                 {Table->GetObjectTypeName(), Table->Name, "CHECK CONSTRAINT"}));
}

// ---------------------------------------------------------------------------
// Checks

void TBRNTableConstraintChecks::CheckRowConstraints(TBRNRowValues& Values, int32_t Row,
                                                    int32_t Type, bool ForeignKeysOnly) {
  try {
    TBRNColumns* columns = table_.GetColumns();
    if (columns->HasRequiredColumns()) {
      TBRNSelectedColumns* required = columns->GetRequiredColumns();
      for (int32_t i = 0; i < required->Count(); ++i) {
        TBRNColumn* column = required->GetItem(i);
        if (Values.GetItem(column->Index)->GetNull()) table_.RaiseColumnNotNull(column);
      }
    }
    TBRNConstraints* constraints = table_.GetBaseTable()->Constraints.get();
    for (int32_t i = 0; i < constraints->Count(); ++i) {
      CheckConstraint(constraints->GetItem(i), Values, Row, Type, ForeignKeysOnly);
    }
  } catch (...) {
    try {
      ReleaseReferencedKeyLocks();
    } catch (...) {
      // The check's error is the one reported.
    }
    throw;
  }
}

// ForeignKeysOnly (the row pass) skips the row's own key and its check
// condition but keeps both directions of the foreign keys: a
// delete pass must still see the rows of other tables that refer to a row,
// or EMPTY TABLE would orphan them. References inside the table itself are
// ignored by a delete pass, which removes every row together.
void TBRNTableConstraintChecks::CheckConstraint(TBRNConstraint* Constraint, TBRNRowValues& Values,
                                                int32_t Row, int32_t Type, bool ForeignKeysOnly) {
  if (Constraint->Internal) return;
  switch (Constraint->ConstraintType) {
    case kConstraintPrimaryKey:
    case kConstraintUnique: {
      const int32_t index = indexPositionOf(Constraint);
      const bool keyChanged = Type == kCheckUpdate && table_.Keys().IndexKeyChanged(Values, index);
      if (!ForeignKeysOnly && (Type == kCheckInsert || Type == kCheckStoredRow || keyChanged)) {
        table_.Keys().BuildIndexKey(Values, index, false);
        TBRNIndexLayoutKeyValues& key = *table_.GetIndexKey(index);
        bool test = true;
        if (Constraint->ConstraintType == kConstraintPrimaryKey) {
          if (table_.Keys().KeyHasNull(index)) {
            table_.RaiseConstraintViolation(Constraint,
                                            "NULL values are not allowed in a primary key");
          }
        } else {
          // Keys with every value NULL are never duplicates.
          test = !table_.Keys().KeyAllNull(index);
        }
        // A row being written needs only the answer (an inserted row's key
        // is inserted next by the search prepared here); the stored-row
        // pass steps past the row's own key.
        const uint64_t rowInsert = Type == kCheckInsert ? table_.Keys().GetRowInsert() : 0;
        if (test && (Type == kCheckStoredRow
                         ? table_.Keys().KeyExists(key, index, Row)
                         : table_.GetIndexNavigator(index)->ContainsKey(key, rowInsert))) {
          table_.RaiseConstraintViolation(Constraint,
                                          FormatText("Duplicate key %s found", {KeyText(key)}));
        }
      }
      if (Type != kCheckDelete && !keyChanged) return;
      if (!Constraint->SourceConstraints || Constraint->SourceConstraints->Count() == 0) return;
      // The key the stored row holds, which rows may refer to. A key with a
      // NULL value is referred to by no row: such a foreign key is not
      // checked when it is written.
      table_.Keys().BuildIndexKey(table_.GetRowNavigator()->GetCurrentValues(), index, false);
      if (table_.Keys().KeyHasNull(index)) return;
      TBRNIndexLayoutKeyValues& oldKey = *table_.GetIndexKey(index);
      const std::string detail =
          FormatText("Foreign keys exist which refer to the primary or unique key %s in the %s %s",
                     {KeyText(oldKey), table_.FileContext().GetTableKindName(),
                      table_.FileContext().GetShownTableName()});
      TBRNSourceConstraints* sources = Constraint->SourceConstraints.get();
      for (int32_t i = 0; i < sources->Count(); ++i) {
        TBRNSourceConstraint* source = sources->GetItem(i);
        TBRNConstraint* foreignKey = source->GetSourceConstraint();
        auto* referring = static_cast<TBRNBaseTable*>(source->GetSourceTable());
        const int32_t foreignIndex = indexPositionOf(foreignKey);
        if (referring == table_.GetBaseTable()) {
          if (ForeignKeysOnly && Type == kCheckDelete) continue;
          if (Type == kCheckUpdate) {
            // The row refers to itself and would keep the key it gives up.
            table_.Keys().BuildIndexKey(Values, foreignIndex, false);
            if (table_.GetIndexKey(foreignIndex)->Compare(oldKey, 0, false) == 0) {
              table_.RaiseConstraintViolation(foreignKey, detail);
            }
          }
          if (table_.Keys().KeyExists(oldKey, foreignIndex, Row))
            table_.RaiseConstraintViolation(foreignKey, detail);
          continue;
        }
        TBRNTableManager* other = openManagerOf(table_, referring);
        if (other == nullptr) table_.RaiseReferencedTableNotOpen(referring);
        other->HasChanged(false);
        if (other->Keys().KeyExists(oldKey, foreignIndex, 0)) {
          other->RaiseConstraintViolation(foreignKey, detail);
        }
      }
      return;
    }
    case kConstraintForeignKey: {
      const int32_t index = indexPositionOf(Constraint);
      if (Type != kCheckInsert &&
          !(Type == kCheckUpdate && table_.Keys().IndexKeyChanged(Values, index)))
        return;
      table_.Keys().BuildIndexKey(Values, index, false);
      if (table_.Keys().KeyHasNull(index)) return;
      TBRNIndexLayoutKeyValues& key = *table_.GetIndexKey(index);
      auto* target = static_cast<TBRNBaseTable*>(Constraint->GetTargetTable());
      TBRNConstraint* targetKey = Constraint->GetTargetConstraint();
      if (target == nullptr || targetKey == nullptr) {
        table_.RaiseMetadataError("The foreign key " + Constraint->Name + " has no target key");
      }
      const int32_t targetIndex = indexPositionOf(targetKey);
      TBRNTableManager* owner = &table_;
      if (target == table_.GetBaseTable()) {
        // A row that refers to itself needs no other row.
        table_.Keys().BuildIndexKey(Values, targetIndex, false);
        if (table_.GetIndexKey(targetIndex)->Compare(key, 0, false) == 0) return;
        // A working copy being filled may not hold the target row yet.
        if (table_.FillingByAlteration && !ForeignKeysOnly) {
          table_.UncheckedForeignKeys = true;
          return;
        }
      } else {
        owner = openManagerOf(table_, target);
        if (owner == nullptr) table_.RaiseReferencedTableNotOpen(target);
        owner->HasChanged(false);
      }
      if (!owner->Keys().KeyExists(key, targetIndex, 0)) {
        table_.RaiseConstraintViolation(
            Constraint, FormatText("The foreign key %s does not match any existing primary or "
                                   "unique key in the %s %s",
                                   {KeyText(key), target->GetObjectTypeName(), target->Name}));
      }
      if (!owner->ConstraintChecks().LockReferencedKey(targetIndex)) {
        throw EBRNException(
            kCannotLockCode,
            violationText(Constraint, table_,
                          FormatText("Cannot lock the matching primary or unique key %s in the "
                                     "%s %s",
                                     {KeyText(key), target->GetObjectTypeName(), target->Name})));
      }
      return;
    }
    case kConstraintCheck: {
      if (ForeignKeysOnly || !Constraint->CheckExpr) return;
      if (!Constraint->CheckExpr->Compiled) Constraint->CheckExpr->Compile();
      TBRNExprToken* root = Constraint->CheckExpr->Root;
      if (root == nullptr) return;
      EvaluateWithRow(table_.GetEvaluator(), table_.GetContext(), root, Values);
      // NULL passes: only a definite False violates.
      const TBRNValue* result = root->Value;
      if (result != nullptr && !result->GetNull() && !result->GetAsBoolean()) {
        table_.RaiseConstraintViolation(Constraint, "Check expression evaluated to False");
      }
      return;
    }
    default:
      return;
  }
}

// ---------------------------------------------------------------------------
// Locks of referenced keys

// The row of the index navigator's current key, as table_.KeyExists left it.
bool TBRNTableConstraintChecks::LockReferencedKey(int32_t Index) {
  if (table_.FileContext().HoldsExclusiveLock() || table_.FileContext().HoldsTransactionLock())
    return true;
  const int32_t row = table_.GetIndexNavigator(Index)->GetRowNumber();
  if (table_.RowAccess().IsRowLocked(row, true)) return true;
  // Kept (1): inside a database transaction the referenced row stays locked
  // until the referring row is committed.
  if (!table_.RowAccess().LockRow(&table_, row, 1)) return false;
  table_.RowAccess().GetReferencedKeyLocks()->AddLock(&table_, row, 0);
  return true;
}

// Every target table gives up every lock it took for this table's checks,
// also after a failing unlock; the first failure is raised at the end.
void TBRNTableConstraintChecks::ReleaseReferencedKeyLocks() {
  TBRNConstraints* constraints = table_.GetBaseTable()->Constraints.get();
  std::exception_ptr first;
  for (int32_t i = 0; i < constraints->Count(); ++i) {
    TBRNConstraint* foreignKey = constraints->GetItem(i);
    if (foreignKey->ConstraintType != kConstraintForeignKey) continue;
    auto* target = static_cast<TBRNBaseTable*>(foreignKey->GetTargetTable());
    if (target == nullptr) continue;
    TBRNTableManager* owner = openManagerOf(table_, target);
    if (owner == nullptr || !owner->RowAccess().GetReferencedKeyLocks()) continue;
    TBRNRowLocks& locks = *owner->RowAccess().GetReferencedKeyLocks();
    int32_t row = 0;
    while (locks.NextLockedRow(row)) {
      locks.RemoveLock(row);
      bool released = false;
      try {
        released = owner->RowAccess().ReleaseRowLock(row);
      } catch (...) {
        if (!first) first = std::current_exception();
        continue;
      }
      if (released || first) continue;
      TBRNConstraint* targetKey = foreignKey->GetTargetConstraint();
      first = std::make_exception_ptr(EBRNException(
          kCannotUnlockCode,
          violationText(foreignKey, table_,
                        FormatText("Cannot unlock a primary or unique key %s in the %s %s",
                                   {targetKey != nullptr ? targetKey->Name : std::string(),
                                    target->GetObjectTypeName(), target->Name}))));
    }
  }
  if (first) std::rethrow_exception(first);
}

// ---------------------------------------------------------------------------
// The row pass

bool TBRNTableConstraintChecks::CheckConstraintsPass(int32_t Mode, const std::string& Detail,
                                                     const std::string& ErrorPattern) {
  TBRNRowsetManager* rowsetFile = table_.GetRowsetManager();
  TBRNRowsetNavigator* rowNavigator = table_.GetRowNavigator();
  if (!rowsetFile) throw std::logic_error("CheckConstraintsPass on a closed table manager");
  table_.GetEnvironment().ReportStatus(Detail);
  TableProgressBracket progress(&table_.FileContext());
  // The primary key names the row in the log; without one its row ID.
  int32_t keyIndex = -1;
  TBRNConstraints* constraints = table_.GetBaseTable()->Constraints.get();
  for (int32_t i = 0; i < constraints->Count() && keyIndex < 0; ++i) {
    TBRNConstraint* constraint = constraints->GetItem(i);
    if (constraint->ConstraintType == kConstraintPrimaryKey && constraint->HasEnforcingIndex()) {
      keyIndex = indexPositionOf(constraint);
    }
  }
  const int32_t count = rowsetFile->GetBlockCount();
  TBRNRowsetRowValues& stored = rowNavigator->GetCurrentValues();
  for (int32_t row = 1; row <= count; ++row) {
    if (!rowNavigator->GotoRowNumber(row)) continue;
    if (rowNavigator->GetCurrentRow()->Status == kRowDeleted) continue;
    try {
      CheckRowConstraints(stored, row, Mode, true);
      ReleaseReferencedKeyLocks();
    } catch (...) {
      std::string message;
      try {
        throw;
      } catch (const EBRNException& error) {
        message = error.ErrorMessage;
      } catch (const std::exception& error) {
        message = error.what();
      }
      try {
        std::string name;
        if (keyIndex >= 0) {
          table_.Keys().BuildIndexKey(stored, keyIndex, false);
          name = KeyText(*table_.GetIndexKey(keyIndex));
        } else {
          name = stored.GetItem(0)->GetAsString();
        }
        table_.FileContext().LogMessage(FormatText(ErrorPattern, {name, message}));
      } catch (...) {
        // The row's error is the one reported.
      }
      throw;
    }
    if (!table_.FileContext().UpdateProgress(int32_t(int64_t(row) * 100 / count))) return false;
  }
  return true;
}

}  // namespace brn
