// The statements on whole databases and tables: each reads its clauses,
// fills in what the statement leaves open, calls one session or database
// operation and, for the session's database-wide commands, writes an
// Information event describing what was done.

#include "execution/handlers/database_handlers.h"

#include <stdexcept>
#include <string>
#include <vector>

#include "execution/evaluator/evaluator_context.h"
#include "execution/evaluator/local_expr_evaluator.h"
#include "execution/handlers/handler_frame.h"
#include "foundation/locks/log_manager.h"
#include "foundation/text/exception.h"
#include "foundation/text/string_helpers.h"
#include "foundation/text/string_list.h"
#include "foundation/values/param_value.h"
#include "foundation/values/value.h"
#include "sessions/backup/data_transfer.h"
#include "sessions/backup/database_commands.h"
#include "sessions/databases/local_database_manager.h"
#include "sessions/local/local_session_manager.h"
#include "sql/tree/expr_operations.h"

namespace brn {
namespace handlers {

namespace {

constexpr int32_t kInformationCategory = 0;
// The compression of backups and update files when none is given.
constexpr int32_t kDefaultCompression = 6;

// Renders a flag for the Information texts: BACKUP shows IncludeCatalog and the inverse of
// IncludePublishedUpdates, RESTORE shows IncludeCatalog and ResetPublished.
const char* yesNo(bool flag) {
  return flag ? "Yes" : "No";
}

// The names of a TABLES list; empty when the clause is absent (every table).
std::vector<std::string> tableNames(const TBRNExprToken* list) {
  // Names keep the order of the clause and any duplicates; only each token's Name is taken into
  // the list.
  std::vector<std::string> names;
  if (list == nullptr) return names;
  for (const TBRNExprToken* table : list->Arguments()) names.push_back(table->Name);
  return names;
}

// Converts to the strings list that SaveUpdates, LoadUpdates, PublishDatabase and
// UnpublishDatabase take; an empty vector gives an empty list, keeping the every-table meaning.
TBRNStringsList stringsList(const std::vector<std::string>& names) {
  TBRNStringsList list;
  list.AssignStrings(names);
  return list;
}

// The table list of an Information text.
std::string tableListText(const std::vector<std::string>& names) {
  // An empty list is shown as every table, matching how the commands read an empty list;
  // {"Orders", "Items"} gives "Orders, Items".
  if (names.empty()) return "All Tables";
  std::string text;
  for (const std::string& name : names) {
    if (!text.empty()) text += ", ";
    text += name;
  }
  return text;
}

// Callers pass StatementFailure of their own operation as the event's operation code, with 0 as
// the third argument. Each handler calls this only after its command returned, so a command that
// raises writes no Information event.
void writeInformation(TBRNLocalExprEvaluator& evaluator, int32_t operation,
                      const std::string& text) {
  SessionOf(evaluator).WriteLogEvent(kInformationCategory, operation, 0, text);
}

// DESCRIPTION: its text, empty when absent.
std::string descriptionOf(TBRNLocalExprEvaluator& evaluator, TBRNExprToken* clause) {
  // The clause is evaluated only when present, so an absent DESCRIPTION never runs the evaluator.
  return clause != nullptr ? ClauseText(evaluator, clause) : std::string();
}

// COMPRESSION: the level and the text the Information event shows.
struct TCompression {
  // Level and Text must describe the same default: if kDefaultCompression changes, Text has to
  // change with it, since Text is what the Information event shows.
  int32_t Level = kDefaultCompression;
  std::string Text = "6";
};

TCompression compressionOf(TBRNLocalExprEvaluator& evaluator, TBRNExprToken* clause) {
  TCompression compression;
  if (clause == nullptr) return compression;
  // Evaluation fills the clause's Value; a clause left without one is an internal error
  // (logic_error), not a user error. Level and Text come from the same value, so a value 9 gives
  // Level 9 and Text "9"; no range is checked here.
  evaluator.Evaluate(clause);
  if (clause->Value == nullptr) throw std::logic_error("The clause has no value");
  compression.Level = clause->Value->GetAsInteger();
  compression.Text = clause->Value->GetAsString();
  return compression;
}

// The first character of a one-character clause; an empty text is refused
// with the clause's name, as there is no character to take.
char clauseChar(TBRNLocalExprEvaluator& evaluator, TBRNExprToken* clause, const char* name) {
  // Only the first character is kept, so a text "||" gives '|' and the rest is ignored without
  // error. For an empty DELIMITER CHAR the message reads "An error occurred with the clause
  // DELIMITER CHAR (The clause cannot be empty)".
  const std::string text = ClauseText(evaluator, clause);
  if (text.empty())
    throw EBRNException(kBRNClauseErrorCode,
                        FormatText("An error occurred with the %s %s (%s)",
                                   {"clause", name, "The clause cannot be empty"}));
  return text[0];
}

// ---- Backup, restore, updates and publishing.

void backupDatabase(TBRNLocalExprEvaluator& evaluator, TBRNExprToken* node) {
  // BACKUP children: 0 database, 1 backup name, 2 store, 3 TABLES, 4 DESCRIPTION, 5 COMPRESSION;
  // 6, 7 and 8 are flags that count only by their presence.
  const std::string database = ChildName(node, 0);
  TBRNBackupOptions options;
  options.BackupName = ChildName(node, 1);
  options.StoreName = ChildName(node, 2);
  options.TableNames = tableNames(Child(node, 3));
  options.Description = descriptionOf(evaluator, Child(node, 4));
  const TCompression compression = compressionOf(evaluator, Child(node, 5));
  options.Compression = compression.Level;
  options.IncludeCatalog = Child(node, 6) != nullptr;
  options.CatalogOnly = Child(node, 7) != nullptr;
  // Inverted presence: published updates are included unless child 8 is given, so the event shows
  // "Published Updates Excluded: No" by default.
  options.IncludePublishedUpdates = Child(node, 8) == nullptr;
  BackupDatabaseCommand(SessionOf(evaluator), database, options);
  writeInformation(
      evaluator, StatementFailure(opBackup),
      FormatText("Database: %s Backup Name: %s Destination: %s Tables: %s Description: %s "
                 "Compression: %s Catalog Included: %s Published Updates Excluded: %s",
                 {database, options.BackupName, options.StoreName,
                  tableListText(options.TableNames), options.Description, compression.Text,
                  yesNo(options.IncludeCatalog), yesNo(!options.IncludePublishedUpdates)}));
}

// RESTORE reads the same first four children as BACKUP but has no description or compression;
// children 4 to 6 are presence flags.
void restoreDatabase(TBRNLocalExprEvaluator& evaluator, TBRNExprToken* node) {
  const std::string database = ChildName(node, 0);
  TBRNRestoreOptions options;
  options.BackupName = ChildName(node, 1);
  options.StoreName = ChildName(node, 2);
  options.TableNames = tableNames(Child(node, 3));
  options.IncludeCatalog = Child(node, 4) != nullptr;
  options.CatalogOnly = Child(node, 5) != nullptr;
  options.ResetPublished = Child(node, 6) != nullptr;
  RestoreDatabaseCommand(SessionOf(evaluator), database, options);
  writeInformation(evaluator, StatementFailure(opRestore),
                   FormatText("Database: %s Backup Name: %s Destination: %s Tables: %s Catalog "
                              "Included: %s Published Tables Reset: %s",
                              {database, options.BackupName, options.StoreName,
                               tableListText(options.TableNames), yesNo(options.IncludeCatalog),
                               yesNo(options.ResetPublished)}));
}

// The presence of child 6 is passed as SaveUpdates' final flag; the Information text does not show
// it.
void saveUpdates(TBRNLocalExprEvaluator& evaluator, TBRNExprToken* node) {
  const std::string database = ChildName(node, 0);
  const std::string updates = ChildName(node, 1);
  const std::string store = ChildName(node, 2);
  const std::vector<std::string> tables = tableNames(Child(node, 3));
  const std::string description = descriptionOf(evaluator, Child(node, 4));
  const TCompression compression = compressionOf(evaluator, Child(node, 5));
  SessionOf(evaluator).SaveUpdates(database, updates, store, stringsList(tables), description,
                                   compression.Level, Child(node, 6) != nullptr);
  writeInformation(
      evaluator, StatementFailure(opSaveUpdates),
      FormatText("Database: %s Updates Name: %s Destination: %s Tables: %s "
                 "Description: %s Compression: %s",
                 {database, updates, store, tableListText(tables), description, compression.Text}));
}

// As with SAVE UPDATES, child 4's presence is passed as the final flag and left out of the
// Information text.
void loadUpdates(TBRNLocalExprEvaluator& evaluator, TBRNExprToken* node) {
  const std::string database = ChildName(node, 0);
  const std::string updates = ChildName(node, 1);
  const std::string store = ChildName(node, 2);
  const std::vector<std::string> tables = tableNames(Child(node, 3));
  SessionOf(evaluator).LoadUpdates(database, updates, store, stringsList(tables),
                                   Child(node, 4) != nullptr);
  writeInformation(evaluator, StatementFailure(opLoadUpdates),
                   FormatText("Database: %s Updates Name: %s Destination: %s Tables: %s",
                              {database, updates, store, tableListText(tables)}));
}

void publishDatabase(TBRNLocalExprEvaluator& evaluator, TBRNExprToken* node) {
  const std::string database = ChildName(node, 0);
  const std::vector<std::string> tables = tableNames(Child(node, 1));
  const TBRNExprToken* by = Child(node, 2);
  // The BY clause contributes only its Variant; an absent clause passes 0.
  SessionOf(evaluator).PublishDatabase(database, stringsList(tables),
                                       by != nullptr ? by->Variant : 0);
  writeInformation(evaluator, StatementFailure(opPublish),
                   FormatText("Database: %s Tables: %s", {database, tableListText(tables)}));
}

void unpublishDatabase(TBRNLocalExprEvaluator& evaluator, TBRNExprToken* node) {
  const std::string database = ChildName(node, 0);
  const std::vector<std::string> tables = tableNames(Child(node, 1));
  SessionOf(evaluator).UnpublishDatabase(database, stringsList(tables));
  writeInformation(evaluator, StatementFailure(opUnpublish),
                   FormatText("Database: %s Tables: %s", {database, tableListText(tables)}));
}

// ---- Comparison, migration and table maintenance.

void compareDatabases(TBRNLocalExprEvaluator& evaluator, TBRNExprToken* node) {
  TBRNExprToken* term = Child(node, 2);
  // Without child 2 the terminator is '!'; children 0 and 1 are the two database names passed in
  // order.
  const char terminator =
      term != nullptr ? clauseChar(evaluator, term, "STATEMENT TERM CHAR") : '!';
  CompareDatabasesCommand(SessionOf(evaluator), ChildName(node, 0), ChildName(node, 1), terminator);
}

void migrateDatabase(TBRNLocalExprEvaluator& evaluator, TBRNExprToken* node) {
  // Each SET assignment becomes a name plus a callback that evaluates the right side only when
  // MigrateDatabase asks for the value. A parameter never asked for is never evaluated, and its
  // errors surface at the time it is read. The callback holds the evaluator by reference and the
  // token by pointer, so it is valid only during the MigrateDatabase call below.
  std::vector<TBRNMigrationParam> params;
  if (const TBRNExprToken* list = Child(node, 1)) {
    for (TBRNExprToken* assignment : list->Arguments()) {
      TBRNExprToken* value = assignment->Right();
      params.push_back({assignment->Left()->Name, [&evaluator, value](TBRNParamValue& target) {
                          evaluator.Evaluate(value);
                          if (value->Value == nullptr)
                            throw std::logic_error("The clause has no value");
                          target.AssignConverting(*value->Value);
                        }});
    }
  }
  // Child 2 counts only by its presence and is passed as MigrateDatabase's final flag.
  MigrateDatabase(DatabaseOf(evaluator), ChildName(node, 0), params, Child(node, 2) != nullptr);
}

// Without an evaluator context the answer is dropped and the statement still succeeds.
void setStatementResult(TBRNLocalExprEvaluator& evaluator, bool result) {
  if (TBRNEvaluatorContext* context = evaluator.GetEvaluatorContext())
    context->StatementResult = result;
}

void verifyTable(TBRNLocalExprEvaluator& evaluator, TBRNExprToken* node) {
  // VerifyTable's answer becomes the statement result; child 1 counts by its presence.
  setStatementResult(
      evaluator, DatabaseOf(evaluator).VerifyTable(ChildName(node, 0), Child(node, 1) != nullptr));
}

// STATISTICS is accepted and not passed on: the repair has no use for it.
void repairTable(TBRNLocalExprEvaluator& evaluator, TBRNExprToken* node) {
  setStatementResult(
      evaluator, DatabaseOf(evaluator).RepairTable(ChildName(node, 0), Child(node, 1) != nullptr));
}

void optimizeTable(TBRNLocalExprEvaluator& evaluator, TBRNExprToken* node) {
  // Both children are read as names: child 0 the table and child 1 passed as OptimizeTable's
  // second argument.
  DatabaseOf(evaluator).OptimizeTable(ChildName(node, 0), ChildName(node, 1));
}

void emptyTable(TBRNLocalExprEvaluator& evaluator, TBRNExprToken* node) {
  DatabaseOf(evaluator).EmptyTable(ChildName(node, 0), Child(node, 1) != nullptr);
}

// ---- IMPORT and EXPORT.

TBRNTransferRequest transferRequest(TBRNLocalExprEvaluator& evaluator, TBRNExprToken* node) {
  // The table token carries the schema and table names used here and the database name read by
  // transferTable.
  const TBRNExprToken* table = Child(node, 0);
  if (table == nullptr) throw std::logic_error("An IMPORT or EXPORT statement lacks its table");
  TBRNTransferRequest request;
  request.SchemaName = table->SchemaName;
  request.TableName = table->Name;
  request.FileName = ChildName(node, 1);
  request.StoreName = ChildName(node, 2);
  TBRNTransferFormat& format = request.Format;
  if (const TBRNExprToken* columns = Child(node, 3))
    for (const TBRNExprToken* column : columns->Arguments())
      format.ColumnNames.push_back(column->Name);
  const TBRNExprToken* encoding = Child(node, 4);
  // An encoding Variant of 0 maps to ANSI and 1 to UNICODE; an absent clause (-1) or any other
  // Variant gives AUTO. Likewise a node Variant of 1 selects XML and any other DELIMITED.
  const int32_t encodingCode = encoding != nullptr ? encoding->Variant : -1;
  format.Encoding = encodingCode == 0 ? "ANSI" : encodingCode == 1 ? "UNICODE" : "AUTO";
  format.Format = node->Variant == 1 ? "XML" : "DELIMITED";
  // Optional clauses are assigned only when present, so an absent one leaves the field as
  // TBRNTransferFormat sets it.
  if (TBRNExprToken* clause = Child(node, 5))
    format.DelimiterChar = clauseChar(evaluator, clause, "DELIMITER CHAR");
  if (TBRNExprToken* clause = Child(node, 6)) {
    // An empty quote text means values are not quoted.
    const std::string quote = ClauseText(evaluator, clause);
    // '\0' marks the unquoted case for the transfer format.
    format.QuoteChar = quote.empty() ? '\0' : quote[0];
  }
  if (TBRNExprToken* clause = Child(node, 7)) format.DateFormat = ClauseText(evaluator, clause);
  if (TBRNExprToken* clause = Child(node, 8)) {
    format.TimeFormat = ClauseText(evaluator, clause);
    // AM and PM texts are children of the TIME FORMAT clause and can only be set together with it.
    if (TBRNExprToken* am = Child(clause, 0)) format.AMText = ClauseText(evaluator, am);
    if (TBRNExprToken* pm = Child(clause, 1)) format.PMText = ClauseText(evaluator, pm);
  }
  if (TBRNExprToken* clause = Child(node, 9))
    format.DecimalChar = clauseChar(evaluator, clause, "DECIMAL CHAR");
  if (TBRNExprToken* clause = Child(node, 10)) {
    // The TRUE and FALSE texts come from the same clause and are always set as a pair.
    format.TrueText = ClauseText(evaluator, Child(clause, 0));
    format.FalseText = ClauseText(evaluator, Child(clause, 1));
  }
  format.UseHeaders = Child(node, 11) != nullptr;
  if (TBRNExprToken* clause = Child(node, 12)) format.MaxRows = ClauseInteger(evaluator, clause);
  return request;
}

using TBRNTransferOperation = bool (*)(TBRNLocalDatabaseManager& database,
                                       const TBRNTransferRequest& request);

// Runs operation on the current database, or on the database that
// qualifies the table, which is current only for the call.
void transferTable(TBRNLocalExprEvaluator& evaluator, TBRNExprToken* node,
                   TBRNTransferOperation operation) {
  // The request is built before any database switch, so its clauses are evaluated with the
  // statement's own current database.
  const TBRNTransferRequest request = transferRequest(evaluator, node);
  const std::string& databaseName = Child(node, 0)->GetDatabaseName();
  if (databaseName.empty()) {
    operation(DatabaseOf(evaluator), request);
    return;
  }
  TBRNEvaluatorContext* context = evaluator.GetEvaluatorContext();
  if (context == nullptr) throw std::logic_error("A table transfer needs an evaluator context");
  // The qualifying database is opened with a shared lock and made current on the context, so the
  // operation and anything it evaluates resolve against it.
  auto* database = dynamic_cast<TBRNLocalDatabaseManager*>(
      SessionOf(evaluator).OpenDatabase(databaseName, kBRNLockShared));
  if (database == nullptr) throw std::logic_error("A local session opened a remote database");
  context->SetCurrentDatabase(database);
  // The default database is restored on both paths. On failure a second error from restoring is
  // swallowed so the transfer's own exception is rethrown; on success an error from restoring
  // propagates.
  try {
    operation(*database, request);
  } catch (...) {
    try {
      context->RestoreDefaultDatabase();
    } catch (...) {
      // The transfer's failure is the one reported.
    }
    throw;
  }
  context->RestoreDefaultDatabase();
}

void importTable(TBRNLocalExprEvaluator& evaluator, TBRNExprToken* node) {
  transferTable(evaluator, node, &ImportTable);
}

void exportTable(TBRNLocalExprEvaluator& evaluator, TBRNExprToken* node) {
  transferTable(evaluator, node, &ExportTable);
}

// ---- Transactions: procedural statements, on the current database.

TBRNExprToken* startTransaction(TBRNLocalExprEvaluator& evaluator, TBRNExprToken* node) {
  // Each TABLES entry is read as clause text; an absent list passes an empty list. An absent
  // timeout passes -1 as the wait.
  TBRNStringsList tables;
  if (const TBRNExprToken* list = Child(node, 0))
    for (TBRNExprToken* table : list->Arguments()) tables.Add(ClauseText(evaluator, table));
  TBRNExprToken* timeout = Child(node, 1);
  const int32_t wait = timeout != nullptr ? ClauseInteger(evaluator, timeout) : -1;
  TBRNLocalDatabaseManager& database = DatabaseOf(evaluator);
  // Inside a running statement the tables it wrote outside a transaction
  // commit first; a table that a running data change still writes stays
  // in its table transaction, which the start refuses to wait for.
  TBRNStatementFrames& frames = evaluator.StatementFrames();
  // Order matters: frames prepare before the start, and TransactionStarted runs only if
  // StartTransaction returned; a refused start skips it.
  frames.BeforeTransactionStart(database);
  database.StartTransaction(tables, wait);
  frames.TransactionStarted(database);
  // Transaction handlers answer no token.
  return nullptr;
}

TBRNExprToken* commitTransaction(TBRNLocalExprEvaluator& evaluator, TBRNExprToken* node) {
  TBRNLocalDatabaseManager& database = DatabaseOf(evaluator);
  // Frames are told only when a transaction is open, but Commit is called either way. Its first
  // argument is true when child 0 is absent; the second is always false.
  if (database.InTransaction()) evaluator.StatementFrames().BeforeTransactionEnd(database);
  database.Commit(Child(node, 0) == nullptr, false);
  return nullptr;
}

TBRNExprToken* rollbackTransaction(TBRNLocalExprEvaluator& evaluator, TBRNExprToken*) {
  TBRNLocalDatabaseManager& database = DatabaseOf(evaluator);
  // Same shape as COMMIT: frames hear of the end only inside a transaction, and Rollback runs
  // regardless.
  if (database.InTransaction()) evaluator.StatementFrames().BeforeTransactionEnd(database);
  database.Rollback();
  return nullptr;
}

template <TBRNExprOperation Code, TBRNHandlerBody Body>
void setStatement(TBRNStatementHandlers& handlers) {
  // Each body is wrapped in Logged with StatementFailure of its operation. The three transaction
  // handlers below are registered without this wrapper.
  handlers.SetStatement(Code, &Logged<StatementFailure(Code), Body>);
}

}  // namespace

void FillDatabaseOperationHandlers(TBRNStatementHandlers& handlers) {
  // Fourteen database-wide and table statements go through setStatement; START, COMMIT and
  // ROLLBACK are registered directly.
  setStatement<opBackup, backupDatabase>(handlers);
  setStatement<opRestore, restoreDatabase>(handlers);
  setStatement<opSaveUpdates, saveUpdates>(handlers);
  setStatement<opLoadUpdates, loadUpdates>(handlers);
  setStatement<opPublish, publishDatabase>(handlers);
  setStatement<opUnpublish, unpublishDatabase>(handlers);
  setStatement<opCompare, compareDatabases>(handlers);
  setStatement<opMigrate, migrateDatabase>(handlers);
  setStatement<opVerify, verifyTable>(handlers);
  setStatement<opRepair, repairTable>(handlers);
  setStatement<opOptimize, optimizeTable>(handlers);
  setStatement<opEmpty, emptyTable>(handlers);
  setStatement<opImport, importTable>(handlers);
  setStatement<opExport, exportTable>(handlers);
  handlers.SetStatement(opStart, &startTransaction);
  handlers.SetStatement(opCommit, &commitTransaction);
  handlers.SetStatement(opRollback, &rollbackTransaction);
}

}  // namespace handlers
}  // namespace brn
