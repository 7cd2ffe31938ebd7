/*
 * Helpers for maintenance passes that rewrite rows: naming a row by its key for log lines, reading
 * the message of the exception being handled, logging a row's error, and copying altered columns
 * from a source row into a target row. TBRNCopyFill is a scoped guard that marks the target
 * manager as filling by alteration while it lives. LogRowError must be called from inside a catch
 * handler, because CurrentErrorMessage rethrows the current exception.
 */
#include "storage/maintenance/maintenance_rows.h"

#include <exception>

#include "foundation/text/exception.h"
#include "foundation/text/string_helpers.h"
#include "metadata/catalog/columns.h"
#include "metadata/catalog/constraints.h"
#include "metadata/catalog/indexes.h"
#include "metadata/catalog/tables.h"
#include "storage/indexes/index_keys.h"
#include "storage/rows/row_values.h"
#include "storage/tables/table_manager.h"

namespace brn {

// Uses the first primary-key constraint that has an enforcing index and joins its key values with
// commas, a null part left empty: for example (7, NULL, 3) gives "7,,3". With no such constraint
// it falls back to the row's value 0 as text, or "" when that value is null.
std::string RowKeyText(TBRNTableManager& Manager, const TBRNRowValues& Values) {
  TBRNConstraints* constraints = Manager.GetBaseTable()->Constraints.get();
  for (int32_t i = 0; i < constraints->Count(); ++i) {
    TBRNConstraint* constraint = constraints->GetItem(i);
    if (constraint->ConstraintType != kConstraintPrimaryKey || !constraint->HasEnforcingIndex())
      continue;
    const int32_t index = constraint->GetEnforcingIndex()->Index;
    Manager.Keys().BuildIndexKey(Values, index, false);
    const TBRNValues& key = *Manager.GetIndexKey(index);
    std::string text;
    for (int32_t k = 0; k < key.GetCount(); ++k) {
      if (k > 0) text += ",";
      if (!key.GetItem(k)->GetNull()) text += key.GetItem(k)->GetAsString();
    }
    return text;
  }
  const TBRNValue* id = Values.GetItem(0);
  return id->GetNull() ? std::string() : id->GetAsString();
}

std::string CurrentErrorMessage() {
  try {
    // Rethrowing the exception being handled lets the catch clauses tell its type; outside any
    // handler, `throw;` calls std::terminate.
    throw;
  } catch (const EBRNException& error) {
    return error.ErrorMessage;
  } catch (const std::exception& error) {
    return error.what();
  } catch (...) {
    // Only asked for the message: the error itself goes on unwinding.
    return "Unknown error";
  }
}

void LogRowError(TBRNTableManager& Manager, const TBRNRowValues& Values,
                 const std::string& Pattern) noexcept {
  // The try keeps noexcept from terminating when key building, formatting or logging throws.
  try {
    const std::string message = CurrentErrorMessage();
    Manager.FileContext().LogMessage(FormatText(Pattern, {RowKeyText(Manager, Values), message}));
  } catch (...) {
    // The row's error is the one reported.
  }
}

void CopyAlteredColumns(TBRNTableManager& Source, TBRNRowValues& SourceValues,
                        TBRNTableManager& Target, TBRNRowValues& TargetValues, bool Live) {
  TBRNColumns* columns = Target.GetBaseTable()->Columns.get();
  const int32_t sourceCount = SourceValues.GetCount();
  for (int32_t i = 0; i < columns->Count(); ++i) {
    TBRNColumn* column = columns->GetItem(i);
    const int32_t from = column->AlterSourcePosition;
    // A negative or out-of-range source position leaves the target column as it was.
    if (from < 0 || from >= sourceCount) continue;
    TBRNRowValue* source = SourceValues.GetRowValue(from);
    if (source->GetColumn().DataType == dtLob) {
      // LOB columns are copied only when Live; otherwise the target column keeps its value.
      if (!Live) continue;
      source->LoadBlob();
    }
    try {
      TargetValues.GetItem(i)->Assign(*source);
    } catch (const EBRNException& error) {
      TargetValues.GetItem(i)->SetNull(true);
      if (!Live) continue;
      try {
        Target.FileContext().LogMessage(FormatText(
            "The value for the %s column has been set to NULL for the row %s due to an error (%s)",
            {column->Name, RowKeyText(Source, SourceValues), error.ErrorMessage}));
      } catch (const EBRNException&) {
        // The value is NULL whether or not the log took the line.
      }
    }
  }
}

// The destructor clears both alteration flags, also on unwinding; UncheckedForeignKeys is only
// reset here and is not restored.
TBRNCopyFill::TBRNCopyFill(TBRNTableManager& Target, bool FillNew) : target_(Target) {
  target_.FillingByAlteration = true;
  target_.AlterationFillsNewColumns = FillNew;
  target_.UncheckedForeignKeys = false;
}

TBRNCopyFill::~TBRNCopyFill() {
  target_.FillingByAlteration = false;
  target_.AlterationFillsNewColumns = false;
}

}  // namespace brn
