// The session facts and error attributes the local evaluator answers.

#include <string>

#include "execution/evaluator/local_expr_evaluator.h"
#include "foundation/text/environment.h"
#include "foundation/text/exception.h"
#include "platform/system_info.h"
#include "metadata/catalog/catalog.h"
#include "metadata/catalog/columns.h"
#include "metadata/catalog/tables.h"
#include "sessions/databases/local_database_manager.h"
#include "sessions/engine_manager.h"
#include "sessions/local/local_session_manager.h"
#include "sql/tree/expr_token.h"
#include "storage/rows/row_file.h"
#include "storage/tables/table_manager.h"

namespace brn {

namespace {

// CURRENT_VERSION as a Decimal scaled by 10000.
constexpr int64_t kEngineVersion = 21400;

}  // namespace

// The evaluator context's CurrentError is taken first; the trigger's error is used only when it is
// absent. With neither, ERRORCODE gives 0 and ERRORMSG an empty string.
void TBRNLocalExprEvaluator::GetErrorInfo(TBRNExprToken* node) {
  // The error an EXCEPTION section handles; else, in an ERROR trigger's
  // WHEN condition (evaluated in the table's own context), the trigger's.
  const EBRNException* error =
      evaluatorContext_ != nullptr ? evaluatorContext_->CurrentError : nullptr;
  if (error == nullptr && context_ != nullptr) error = context_->TriggerError;
  // A node of any other operation keeps whatever value it already had.
  if (node->Operation == opErrorCode)
    node->Value->SetAsInteger(error != nullptr ? error->ErrorCode : 0);
  else if (node->Operation == opErrorMsg)
    node->Value->SetAsString(error != nullptr ? error->ErrorMessage : std::string());
}

// With no table context, or a TriggerOperation other than 0, 1 or 2, the node's value is left as
// it was rather than set to NULL.
void TBRNLocalExprEvaluator::GetOperation(TBRNExprToken* node) {
  if (context_ == nullptr) return;
  switch (context_->TriggerOperation) {
    case 0:
      node->Value->SetAsString("Insert");
      return;
    case 1:
      node->Value->SetAsString("Update");
      return;
    case 2:
      node->Value->SetAsString("Delete");
      return;
    default:
      return;
  }
}

void TBRNLocalExprEvaluator::GetCurrentVersion(TBRNExprToken* node) {
  // The scaled integer is passed unchanged, so the Decimal's scale is what turns it into the
  // version number.
  node->Value->SetAsDecimal(kEngineVersion);
}

void TBRNLocalExprEvaluator::GetCurrentComputer(TBRNExprToken* node) {
  // The engine environment's computer name is preferred. If the session, its engine or the
  // environment is missing, the system's own name is used instead.
  if (session_ != nullptr && session_->Engine != nullptr && session_->Engine->Environment)
    node->Value->SetAsString(session_->Engine->Environment->GetComputerName());
  else
    node->Value->SetAsString(SystemComputerName());
}

void TBRNLocalExprEvaluator::GetCurrentDatabase(TBRNExprToken* node) {
  const TBRNLocalDatabaseManager* database =
      evaluatorContext_ != nullptr ? evaluatorContext_->CurrentDatabase : nullptr;
  // Without an evaluator context or a current database the answer is an empty string, not NULL.
  node->Value->SetAsString(database != nullptr ? database->GetDatabaseName() : std::string());
}

void TBRNLocalExprEvaluator::GetCurrentUser(TBRNExprToken* node) {
  std::string name;
  // With no session the name stays empty, so the result is an empty string.
  if (session_ != nullptr) session_->GetUserName(name);
  node->Value->SetAsString(name);
}

namespace {

// The base table name of the current database's default schema, as the
// session's user sees it; nullptr when there is none.
TBRNBaseTable* defaultSchemaTable(TBRNLocalDatabaseManager& database, const std::string& name) {
  TBRNCatalog* catalog = database.GetCatalog();
  if (catalog == nullptr) return nullptr;
  // The lookup uses the database's current user. A catalog entry that is not a base table fails
  // the dynamic_cast and counts as not found.
  return dynamic_cast<TBRNBaseTable*>(
      catalog->FindTable(catalog->DefaultSchema, name, database.GetCurrentUser(), false));
}

}  // namespace

void TBRNLocalExprEvaluator::GetInTransaction(TBRNExprToken* node) {
  TBRNLocalDatabaseManager* database =
      evaluatorContext_ != nullptr ? evaluatorContext_->CurrentDatabase : nullptr;
  TBRNExprToken* named = node->ArgumentCount() > 0 ? node->Argument(0) : nullptr;
  // With no argument, the answer is the database transaction's state. With a table name, the
  // answer is that table's own transaction state instead.
  if (named == nullptr) {
    node->Value->SetAsBoolean(database != nullptr && database->InTransaction());
    return;
  }
  // The argument is evaluated here because the caller does not evaluate it. An unknown table, or
  // no current database, gives false.
  Evaluate(named);
  const TBRNBaseTable* table =
      database != nullptr ? defaultSchemaTable(*database, named->Value->GetAsString()) : nullptr;
  node->Value->SetAsBoolean(table != nullptr && table->IsInTransaction());
}

void TBRNLocalExprEvaluator::GetLastIdentity(TBRNExprToken* node) {
  // Set first so that every early return answers 0: fewer than two arguments, an unknown table, or
  // a column that is missing or not an identity column.
  node->Value->SetAsInteger(0);
  if (node->ArgumentCount() < 2 || node->Argument(0) == nullptr || node->Argument(1) == nullptr)
    return;
  Evaluate(node->Argument(0));
  Evaluate(node->Argument(1));
  TBRNLocalDatabaseManager* database =
      evaluatorContext_ != nullptr ? evaluatorContext_->CurrentDatabase : nullptr;
  if (database == nullptr) return;
  const std::string tableName = node->Argument(0)->Value->GetAsString();
  TBRNBaseTable* table = defaultSchemaTable(*database, tableName);
  if (table == nullptr) return;
  auto* column = static_cast<TBRNColumn*>(
      table->Columns->FindByName(node->Argument(1)->Value->GetAsString(), false));
  if (column == nullptr || !column->IsIdentity()) return;
  // The counter lives in the table's row file header: read it through an
  // open manager, which brings the header up to date.
  TBRNSchemaObjectManager* manager = database->OpenSchemaObjectManager("", table->Name, false);
  int32_t last = 0;
  try {
    // If the manager is not a table manager, has no rowset manager, or the column's index falls
    // outside IdentityValues, the answer stays 0.
    if (auto* tableManager = dynamic_cast<TBRNTableManager*>(manager))
      if (TBRNRowsetManager* rows = tableManager->GetRowsetManager())
        if (column->Index >= 0 && size_t(column->Index) < rows->IdentityValues.size())
          last = rows->IdentityValues[size_t(column->Index)];
  } catch (...) {
    // The manager is closed on the failing path too, before the error goes on, just as on the
    // normal path below.
    manager->Close(false, true);
    throw;
  }
  manager->Close(false, true);
  node->Value->SetAsInteger(last);
}

}  // namespace brn
