#include "execution/handles/local_statement_manager.h"

#include <algorithm>
#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <typeinfo>
#include <vector>

#include "execution/cursors/indexed_local_cursor.h"
#include "execution/cursors/local_cursor.h"
#include "execution/evaluator/local_expr_evaluator.h"
#include "execution/evaluator/reference_values.h"
#include "execution/handles/kept_param_values.h"
#include "execution/handles/local_script_manager.h"
#include "execution/queries/cursor_value.h"
#include "execution/queries/dml_managers.h"
#include "execution/queries/query_manager.h"
#include "execution/queries/view_query_manager.h"
#include "foundation/core/likely_cast.h"
#include "foundation/text/exception.h"
#include "foundation/text/string_helpers.h"
#include "foundation/values/param_value.h"
#include "metadata/catalog/catalog.h"
#include "metadata/catalog/schemas.h"
#include "metadata/catalog/views.h"
#include "metadata/config/privileges.h"
#include "sql/tree/query_layout.h"
#include "sessions/databases/catalog_manager.h"
#include "sessions/databases/local_database_manager.h"
#include "sessions/ddl/ddl_frame.h"
#include "sessions/ddl/view_manager.h"
#include "sessions/local/local_session_manager.h"
#include "sql/tree/expr_operations.h"
#include "sql/tree/expr_token.h"
#include "sql/tree/object_kind.h"
#include "sql/tree/query_layout.h"
#include "storage/rows/execution_seam.h"

namespace brn {

TBRNLocalStatementManager::TBRNLocalStatementManager(TBRNLocalDatabaseManager& database)
    : TBRNStatementManager(std::make_unique<TBRNReferencedParamValues>()),
      Database(database),
      Session(*database.Session),
      Registration(database, database.Statements, database.Session->Statements) {
  Statement = std::make_unique<TBRNDatabaseStatement>(database);
  Context = std::make_unique<TBRNEvaluatorContext>();
  Context->SetDatabaseManager(&database);
  Context->BindSessionEvents(Session);
  evaluator();  // a session without the local evaluator cannot run statements
  Registration.Register(*this);
}

TBRNLocalStatementManager::~TBRNLocalStatementManager() {
  Registration.Unregister();
  UnprepareLoggingFailure(Session, kBRNOperationFreeStatement, [this] { Unprepare(); });
}

TBRNLocalExprEvaluator& TBRNLocalStatementManager::evaluator() const {
  // Asked several times per execution: an evaluator of exactly the local
  // type (as a session's is) needs no search of the class graph.
  TBRNExpressionEvaluator* evaluator = Session.Evaluator.get();
  auto* local = evaluator != nullptr && typeid(*evaluator) == typeid(TBRNLocalExprEvaluator)
                    ? static_cast<TBRNLocalExprEvaluator*>(evaluator)
                    : dynamic_cast<TBRNLocalExprEvaluator*>(evaluator);
  if (local == nullptr) throw std::logic_error("The session has no local evaluator");
  return *local;
}

TBRNLocalStatementManager* TBRNLocalStatementManager::Prepare(TBRNLocalDatabaseManager& database,
                                                              const std::string& sql, int32_t line,
                                                              int32_t column) {
  return PrepareRegisteredHandle<TBRNLocalStatementManager>(
      database, [&](TBRNLocalStatementManager& statement) {
        statement.Statement->ErrorLine = line;
        statement.Statement->ErrorColumn = column;
        statement.PrepareStatement(sql);
      });
}

void TBRNLocalStatementManager::FreeStatement(TBRNLocalStatementManager*& statement) {
  FreeRegisteredHandle(statement, kBRNOperationFreeStatement);
}

void TBRNLocalStatementManager::PrepareStatement(const std::string& sql) {
  const TBRNSessionEvaluatorUse evaluatorUse = AwaitSessionEvaluator(Session);
  Statement->SetText(sql);
  RetryAfterCatalogChange(Database, [&] { prepareInCatalogRead(); });
}

void TBRNLocalStatementManager::prepareInCatalogRead() {
  TBRNCatalogReadBracket read(Database);
  try {
    Statement->Compile();
    TBRNExprToken* root = Statement->Root;
    if (root == nullptr) throw EBRNException(kSQLTextErrorCode, "The statement is empty");
    {
      TBRNEvaluationScope scope(evaluator(), *Context);
      evaluator().Prepare(root);
      prepared_ = true;
      runStateNodes_.clear();
      runStateCollected_ = false;
      if (root->Kind == tkQuery) {
        collectParams(root->ArgumentCount() > qpParameters ? root->Argument(qpParameters)
                                                           : nullptr);
        Query = std::make_unique<TBRNQueryManager>(evaluator(), root);
        Query->TreePrepared = true;
        Query->Prepare();
      }
      // CREATE TABLE ... AS: the "?" of its query are the statement's.
      if (root->Kind == tkStatement && root->Operation == opCreate && root->Variant == okTable) {
        TBRNExprToken* as = root->ArgumentCount() > 1 ? root->Argument(1) : nullptr;
        TBRNExprToken* query = as != nullptr && as->ArgumentCount() > 0 ? as->Argument(0) : nullptr;
        if (query != nullptr && query->Kind == tkQuery)
          collectParams(query->ArgumentCount() > qpParameters ? query->Argument(qpParameters)
                                                              : nullptr);
      }
      // Data changes
      Dml = CreateDmlManager(evaluator(), root);
      if (Dml != nullptr) {
        TBRNExprToken* target = root->ArgumentCount() > 0 ? root->Argument(0) : nullptr;
        collectParams(target != nullptr && target->ArgumentCount() > qpParameters
                          ? target->Argument(qpParameters)
                          : nullptr);
        Dml->Prepare();
      }
    }
    Statement->ReleaseReferences();
  } catch (...) {
    // Nothing of the attempt stays: a tree kept compiled would be taken
    // as it is by the next compile, and one that met a table changed by
    // another session's catalog statement (EBRNCatalogChanged, after
    // which the prepare runs again on the reloaded catalog) names that
    // table's columns by their places in the definition before the
    // change.
    try {
      Unprepare();
    } catch (...) {
      // The prepare's error is the one to report; the uncompile below
      // frees the tree's values all the same.
    }
    try {
      Statement->ReleaseReferences();
      Statement->Uncompile();
    } catch (...) {
      // The prepare's error is the one to report.
    }
    throw;
  }
}

void TBRNLocalStatementManager::collectParams(TBRNExprToken* list) {
  Params->Clear();
  if (list == nullptr) return;
  for (TBRNExprToken* parameter : list->Arguments()) {
    if (parameter == nullptr) continue;
    evaluator().Evaluate(parameter);
    Params->Add(parameter->Value);
  }
}

void TBRNLocalStatementManager::resetNode(TBRNExprToken* node, TBRNExprToken* root) {
  if (node->Kind == tkDynamicParamReference) {
    if (auto* reference = dynamic_cast<TBRNDynamicParamReferenceValue*>(node->GetOwnValue()))
      reference->RefreshType();
  } else if (node->Kind == tkFunction && node->Operation == opRunSum) {
    // Running sums start again at every execution.
    if (node->Value != nullptr) node->Value->SetNull(true);
  } else if (node->Kind == tkQuery && node != root) {
    if (auto* holder = dynamic_cast<TBRNQueryManagerHolder*>(node->GetOwnValue()))
      if (TBRNQueryManager* nested = holder->GetQueryManager()) nested->ExecutionCount = 0;
  } else if (node->Kind == tkTableReference && node->Operation != opDerivedTable) {
    if (Query != nullptr) checkReadPrivilege(node);
  } else if (node->Kind == tkTableReference && node->Operation == opDerivedTable) {
    // A derived table's query is run by its view, not by a value of the
    // statement's tree: it is reached through the cursor on that view. A
    // named table or view has no such query, and the casts that would find
    // none cost a point select more than its other resets together.
    if (TBRNQueryManager* derived = DerivedTableQueryOf(node)) derived->ExecutionCount = 0;
  }
}

void TBRNLocalStatementManager::checkReadPrivilege(TBRNExprToken* node) {
  // The table or view the prepare opened (through a cursor, or holding its
  // manager); the privilege caches make the check a few comparisons while
  // nothing was granted or revoked.
  auto* value = LikelyCast<TBRNCursorValue>(node->GetOwnValue());
  TBRNVirtualTableManager* opened = value != nullptr ? value->GetTableManager() : nullptr;
  if (opened == nullptr) return;
  TBRNSchemaObjectManager& manager = *opened;
  const TBRNPrivilegedSchemaObject* object = manager.GetCatalogObject();
  if (object == nullptr || !(object->GetTemporary() || object->GetTransient())) {
    manager.CheckPrivilege(pkSelect, "SELECT");
    return;
  }
  // A view read through a table of the statement's own (its rows built
  // into a result table, or the derived table it selects from): no grant
  // names that table, the view's grants are the ones that count.
  TBRNCatalog* catalog = Database.Catalog->CatalogForToken(node);
  TBRNSchema* schema = catalog->SchemaForToken(node, false);
  TBRNPrivilegedConfigObject* named =
      schema != nullptr ? schema->AllTables->FindByNameForUser(node->Name, nullptr, false) : nullptr;
  if (named != nullptr && !(named->GetTemporary() || named->GetTransient()))
    Database.CheckPrivilege(named, pkSelect, "SELECT");
}

bool TBRNLocalStatementManager::isSingleTableQuery(const TBRNExprToken* root) {
  if (root == nullptr || root->Kind != tkQuery || root->ArgumentCount() <= qpFrom) return false;
  const TBRNExprToken* from = root->Argument(qpFrom);
  if (from == nullptr || from->ArgumentCount() != 1) return false;
  const TBRNExprToken* table = from->Argument(0);
  if (table == nullptr || table->Kind != tkTableReference || table->Operation == opDerivedTable)
    return false;
  const TBRNExprToken* joins = table->ArgumentCount() > trJoins ? table->Argument(trJoins) : nullptr;
  return joins == nullptr || joins->ArgumentCount() == 0;
}

void TBRNLocalStatementManager::resetRunState(TBRNExprToken* root) {
  if (runStateCollected_) {
    for (TKeptNode& kept : runStateNodes_) {
      TBRNExprToken* node = kept.Node;
      if (node->Kind != tkDynamicParamReference) {
        resetNode(node, root);
        continue;
      }
      // The cast is made again only when the node's value changed.
      TBRNValue* own = node->GetOwnValue();
      if (own != kept.Own) {
        kept.Own = own;
        kept.Reference = dynamic_cast<TBRNDynamicParamReferenceValue*>(own);
      }
      if (kept.Reference != nullptr) kept.Reference->RefreshType();
    }
    return;
  }
  // An INSERT ... VALUES without subqueries keeps its tree as prepared, and
  // so does a query of one named table without joins or subqueries (the
  // builds rewrite only join lists and the FROM order): the walk is made
  // once and its nodes are kept for the executions that follow.
  auto* insert = dynamic_cast<TBRNInsertManager*>(Dml.get());
  bool keep = (Query == nullptr && insert != nullptr && insert->Query == nullptr) ||
              (Query != nullptr && Dml == nullptr && isSingleTableQuery(root));
  runStateNodes_.clear();
  std::vector<TBRNExprToken*>& pending = resetPending_;
  pending.clear();
  // One allocation for a statement's tree rather than one per doubling: a
  // statement run once walks here once.
  pending.reserve(32);
  if (root != nullptr) pending.push_back(root);
  // Only nodes go on the stack: a query's walk runs at every execution.
  while (!pending.empty()) {
    TBRNExprToken* node = pending.back();
    pending.pop_back();
    resetNode(node, root);
    // Its own target query aside, a query in the tree is a subquery.
    if (keep && node->Kind == tkQuery && node != root &&
        (insert == nullptr || node != insert->GetTarget()))
      keep = false;
    if (keep && (node->Kind == tkDynamicParamReference ||
                 (node->Kind == tkFunction && node->Operation == opRunSum) ||
                 (node->Kind == tkQuery && node != root) || node->Kind == tkTableReference))
      runStateNodes_.push_back(TKeptNode{node, nullptr, nullptr});
    if (TBRNExprToken* left = node->Left()) pending.push_back(left);
    if (TBRNExprToken* right = node->Right()) pending.push_back(right);
    for (TBRNExprToken* argument : node->Arguments())
      if (argument != nullptr) pending.push_back(argument);
  }
  if (!keep) runStateNodes_.clear();
  runStateCollected_ = keep;
}

void TBRNLocalStatementManager::Unprepare() {
  if (!prepared_) return;
  prepared_ = false;
  runStateNodes_.clear();
  runStateCollected_ = false;
  TBRNEvaluationScope scope(evaluator(), *Context);
  Query.reset();
  Dml.reset();
  evaluator().Unprepare(Statement->Root);
}

std::unique_ptr<TBRNParamValues> TBRNLocalStatementManager::CreateParams() {
  return std::make_unique<TBRNReferencedParamValues>();
}

bool TBRNLocalStatementManager::GetSensitive() {
  return Query != nullptr && Query->Sensitive;
}

void TBRNLocalStatementManager::GetPlan(std::string& plan) {
  plan = Query != nullptr ? Query->GetPlanText()
         : Dml != nullptr ? Dml->GetPlanText()
                          : std::string();
}

int32_t TBRNLocalStatementManager::GetRowsAffected() {
  return Query != nullptr ? Query->RowsAffected : Dml != nullptr ? Dml->RowsAffected : 0;
}

int32_t TBRNLocalStatementManager::GetExecutionTime() {
  return ExecutionTime;
}

bool TBRNLocalStatementManager::GetExecutionResult() {
  return ExecutionResult;
}

bool TBRNLocalStatementManager::ReleaseTables() noexcept {
  if (!prepared_ || executing_ > 0 || (Query != nullptr && Query->HasOpenCursors())) return false;
  try {
    // Copies first: Params must never refer to values the un-prepare frees.
    releasedParams_ = KeepParamValues(*Params);
    // Within the list's room: no allocation, nothing to fail.
    StandInParamValues(*Params, releasedParams_);
  } catch (const std::exception&) {
    // Nothing was un-prepared: the statement keeps its tables.
    return false;
  }
  released_ = true;
  UnprepareLoggingFailure(Session, kBRNOperationFreeStatement, [this] {
    Unprepare();
    Statement->Uncompile();
  });
  return true;
}

void TBRNLocalStatementManager::prepareAgain() {
  try {
    const std::string sql = Statement->SQL;
    Statement->Uncompile();
    PrepareStatement(sql);
  } catch (...) {
    // Released still: the kept values stand for the parameters again.
    UnprepareLoggingFailure(Session, kBRNOperationExecuteStatement, [this] {
      Unprepare();
      Statement->Uncompile();
    });
    StandInParamValues(*Params, releasedParams_);
    throw;
  }
  released_ = false;
  GiveBackParamValues(*Params, releasedParams_);
}

TBRNCursor* TBRNLocalStatementManager::ExecuteStatement() {
  const TBRNSessionEvaluatorUse evaluatorUse = AwaitSessionEvaluator(Session);
  ExecutionResult = false;
  if (!prepared_ && released_) {
    try {
      prepareAgain();
    } catch (const std::exception& error) {
      Session.LogOperationError(error, kBRNOperationExecuteStatement);
      throw;
    }
  }
  if (!prepared_) {
    std::logic_error error("The statement is not prepared");
    Session.LogOperationError(error, kBRNOperationExecuteStatement);
    throw error;
  }
  Context->StatementResult = false;
  Database.LetGoReplacedFiles();
  struct TRunning {
    int32_t& count;
    ~TRunning() { --count; }
  } running{++executing_};
  // Queries and data changes tell the session how they start and end; the
  // other statements report through their own handlers.
  const bool reporting = Query != nullptr || Dml != nullptr;
  bool completed = true;
  TBRNCursor* cursor = nullptr;
  try {
    if (reporting) Session.ReportExecutionStatus(osStarting, *Statement, false, 0, false, 0);
    TBRNEvaluationScope scope(evaluator(), *Context);
    // What the statement and the routines it runs write stands or goes as
    // one (see TBRNStatementFrames).
    TBRNStatementFrames::TScope frame(evaluator().StatementFrames());
    if (Query != nullptr) {
      {
        // The privileges are checked against the catalog as it stands: a
        // grant or revoke of another session reloads it here. While no
        // session has written the catalog since this one last read it,
        // there is nothing to reload and the read is left out.
        std::optional<TBRNCatalogReadBracket> catalogRead;
        if (Database.Opened && Database.OpenCount > 0 && !Database.CatalogManager->KnownCurrent())
          catalogRead.emplace(Database);
        resetRunState(Statement->Root);
      }
      Query->RequestSensitive = RequestSensitive;
      Query->Constrained = Constrained;
      Query->RequestPlan = RequestPlan;
      Query->ExecutionCount = 0;
      bool built = false;
      try {
        completed = Query->ExecuteQuery(true, CursorName, true, built, cursor, true, false);
        // The execution left the cursor on its first row, and the caller's
        // walk begins with FirstRow: positioning once is enough.
        // An indexed result (a lookup's) is told apart by its exact type,
        // cheaper than the cast through the cursor's several bases.
        TBRNLocalCursor* local =
            cursor != nullptr && typeid(*cursor) == typeid(TBRNIndexedLocalCursor)
                ? static_cast<TBRNIndexedLocalCursor*>(cursor)
                : dynamic_cast<TBRNLocalCursor*>(cursor);
        if (local != nullptr) local->KeepFirstRowPosition();
      } catch (...) {
        ExecutionTime = Query->ExecutionTime;
        throw;
      }
      ExecutionTime = Query->ExecutionTime;
    } else if (Dml != nullptr) {
      resetRunState(Statement->Root);
      Dml->RequestPlan = RequestPlan;
      try {
        completed = Dml->Execute();
      } catch (...) {
        ExecutionTime = Dml->ExecutionTime;
        throw;
      }
      // A data change reports through its rows; its execution result stays
      // false (only the handlers' statements set one).
      ExecutionTime = Dml->ExecutionTime;
    } else {
      // A catalog or maintenance statement may close, alter or drop the
      // tables that enclosing statements wrote: those commit first.
      evaluator().StatementFrames().CommitHeldTables();
      evaluator().ExecuteStatement(Statement->Root);
      ExecutionTime = Session.GetElapsedTime();
      ExecutionResult = Context->StatementResult;
    }
    try {
      frame.Complete();
    } catch (...) {
      if (cursor != nullptr) {
        try {
          Query->ReturnResultCursor(cursor);
        } catch (...) {  // the commit's error is the one reported
        }
      }
      throw;
    }
  } catch (const std::exception& error) {
    if (reporting) {
      try {
        Session.ReportExecutionStatus(osNotCompleted, *Statement, true, GetExecutionTime(), true,
                                      GetRowsAffected());
      } catch (...) {
        // The execution's failure is the one to report.
      }
    }
    Session.LogOperationError(error, kBRNOperationExecuteStatement);
    throw;
  }
  if (reporting) {
    Session.ReportExecutionStatus(completed ? osCompleted : osNotCompleted, *Statement, true,
                                  GetExecutionTime(), true, GetRowsAffected());
  }
  return cursor;
}

void TBRNLocalStatementManager::ReturnCursor(TBRNCursor* cursor) {
  if (cursor == nullptr) return;
  if (Query == nullptr) throw std::invalid_argument("the statement made no result cursor");
  Query->ReturnResultCursor(cursor);
}

void InstallStatementHandleFactory() {
  TBRNLocalDatabaseManager::SetStatementHandleFactory([](TBRNLocalDatabaseManager& database,
                                                         const std::string& sql, int32_t line,
                                                         int32_t column) -> TBRNStatementManager* {
    return TBRNLocalStatementManager::Prepare(database, sql, line, column);
  });
}

}  // namespace brn
