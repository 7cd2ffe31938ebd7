/*
 * Prepares a stored procedure by name and runs it on demand. Preparing opens the procedure's
 * manager with a shared lock and fills Params with pointers to the run-time values of the compiled
 * routine's parameter nodes. ExecuteProcedure runs the body in the handle's Context with the
 * owner's rights, inside one statement frame, and may answer a result cursor. ReleaseTables
 * un-prepares the handle but keeps copies of the parameter values; the next ExecuteProcedure
 * prepares again by name and hands the copies back. Unprepare is the single step that clears
 * Params, drops the result statement and closes the manager.
 */
#include "execution/handles/local_procedure_manager.h"

#include <algorithm>
#include <exception>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "execution/evaluator/local_expr_evaluator.h"
#include "execution/handles/declared_statement.h"
#include "execution/handles/kept_param_values.h"
#include "execution/handles/local_script_manager.h"
#include "foundation/text/exception.h"
#include "foundation/text/string_helpers.h"
#include "foundation/values/param_value.h"
#include "metadata/catalog/routines.h"
#include "metadata/catalog/schemas.h"
#include "sessions/databases/catalog_manager.h"
#include "sessions/databases/local_database_manager.h"
#include "sessions/ddl/ddl_frame.h"
#include "sessions/ddl/routine_manager.h"
#include "sessions/local/local_session_manager.h"
#include "sql/tree/expr_token.h"

namespace brn {

namespace {

// Argument positions of a compiled routine's root.
constexpr int32_t kParamsPosition = 0;
// Argument 2 of the root holds the result parameter node as its first argument; collectParams
// reads it there.
constexpr int32_t kResultParamPosition = 2;

// Answers nullptr for a null node or an index at or past the end, so chained lookups such as
// argumentOrNull(argumentOrNull(root, 2), 0) stay null-safe.
TBRNExprToken* argumentOrNull(const TBRNExprToken* node, int32_t index) {
  if (node == nullptr || index >= node->ArgumentCount()) return nullptr;
  return node->Argument(index);
}

// The routine's owner is the current user for the scope.
class TOwnerScope {
 public:
  // The push in the constructor and the pop in the destructor bring the caller's user back on
  // normal exit and when the body raises.
  TOwnerScope(TBRNLocalDatabaseManager& database, TBRNRoutine& routine) : database_(database) {
    database_.PushUser(database_.GetObjectOwner(&routine));
  }
  ~TOwnerScope() { database_.PopUser(); }
  TOwnerScope(const TOwnerScope&) = delete;
  TOwnerScope& operator=(const TOwnerScope&) = delete;

 private:
  TBRNLocalDatabaseManager& database_;
};

}  // namespace

// Params is a referenced list: it points at values owned by the routine's nodes or by
// releasedParams_, never owning them.
TBRNLocalProcedureManager::TBRNLocalProcedureManager(TBRNLocalDatabaseManager& database)
    : TBRNProcedureManager(std::make_unique<TBRNReferencedParamValues>()),
      Database(database),
      Session(*database.Session),
      Registration(database, database.Procedures, database.Session->Procedures) {
  Context = std::make_unique<TBRNEvaluatorContext>();
  Context->SetDatabaseManager(&database);
  Context->BindSessionEvents(Session);
  // This raises before Register, so a session without the local evaluator leaves no registration
  // behind.
  evaluator();  // a session without the local evaluator cannot run procedures
  Registration.Register(*this);
}

TBRNLocalProcedureManager::~TBRNLocalProcedureManager() {
  Registration.Unregister();
  // The un-prepare's failure is logged and dropped; a destructor must not raise.
  UnprepareLoggingFailure(Session, kBRNOperationFreeProcedure, [this] { Unprepare(); });
}

TBRNLocalExprEvaluator& TBRNLocalProcedureManager::evaluator() const {
  auto* local = dynamic_cast<TBRNLocalExprEvaluator*>(Session.Evaluator.get());
  if (local == nullptr) throw std::logic_error("The session has no local evaluator");
  return *local;
}

TBRNProcedure* TBRNLocalProcedureManager::procedure() const {
  // Answers nullptr when not prepared or when the open manager is not a routine manager.
  auto* manager = dynamic_cast<TBRNRoutineManager*>(Procedure);
  return manager != nullptr ? static_cast<TBRNProcedure*>(manager->GetRoutine()) : nullptr;
}

TBRNLocalProcedureManager* TBRNLocalProcedureManager::Prepare(TBRNLocalDatabaseManager& database,
                                                              const std::string& procedureName) {
  return PrepareRegisteredHandle<TBRNLocalProcedureManager>(
      database,
      [&](TBRNLocalProcedureManager& procedure) { procedure.PrepareProcedure(procedureName); });
}

void TBRNLocalProcedureManager::FreeProcedure(TBRNLocalProcedureManager*& procedure) {
  FreeRegisteredHandle(procedure, kBRNOperationFreeProcedure);
}

void TBRNLocalProcedureManager::PrepareProcedure(const std::string& procedureName) {
  // The session's evaluator stays held for the whole prepare, including the Unprepare of any
  // earlier procedure.
  const TBRNSessionEvaluatorUse evaluatorUse = AwaitSessionEvaluator(Session);
  Unprepare();
  ProcedureName = procedureName;
  {
    // The catalog read bracket covers only the lookup and the open; collectParams runs after the
    // bracket closes.
    TBRNCatalogReadBracket read(Database);
    TBRNSchema* schema = Database.Catalog->DefaultSchema;
    auto* routine = static_cast<TBRNProcedure*>(
        schema->Procedures->FindByNameForUser(procedureName, Database.GetCurrentUser(), true));
    Procedure = Database.RoutineManagers->OpenManager(routine, kBRNLockTypeShared);
  }
  // A failed collectParams must not leave the manager open with partial Params. An error from that
  // Unprepare is swallowed so the original error is the one rethrown.
  try {
    collectParams();
  } catch (...) {
    try {
      Unprepare();
    } catch (...) {  // the prepare's error passes on
    }
    throw;
  }
}

void TBRNLocalProcedureManager::collectParams() {
  // Example: two declared parameters and a result give three entries, with the result last. Each
  // node is evaluated first so its Value exists before its pointer is added.
  Params->Clear();
  TBRNProcedure* routine = procedure();
  if (routine == nullptr) return;
  TBRNExprToken* root = routine->Definition->Root;
  TBRNEvaluationScope scope(evaluator(), *Context);
  if (TBRNExprToken* list = argumentOrNull(root, kParamsPosition)) {
    for (TBRNExprToken* parameter : list->Arguments()) {
      if (parameter == nullptr) continue;
      evaluator().Evaluate(parameter);
      Params->Add(parameter->Value);
    }
  }
  if (TBRNExprToken* result = argumentOrNull(argumentOrNull(root, kResultParamPosition), 0)) {
    evaluator().Evaluate(result);
    Params->Add(result->Value);
  }
}

bool TBRNLocalProcedureManager::ReleaseTables() noexcept {
  // A result cursor of the last execution lives on the statement it came
  // from, which the un-prepare would free under it.
  if (Procedure == nullptr || executing_ > 0 || ResultStatement != nullptr) return false;
  try {
    // Copies first: Params must never refer to values the un-prepare frees.
    releasedParams_ = KeepParamValues(*Params);
  } catch (const std::exception&) {
    // Nothing was un-prepared: the handle keeps its procedure.
    return false;
  }
  released_ = true;
  // Failures here are logged, not raised. Unprepare has already set Procedure to nullptr and
  // cleared Params by then.
  UnprepareLoggingFailure(Session, kBRNOperationFreeProcedure, [this] { Unprepare(); });
  // Within the list's room: no allocation, nothing to fail.
  StandInParamValues(*Params, releasedParams_);
  return true;
}

void TBRNLocalProcedureManager::prepareAgain() {
  // A failing PrepareProcedure un-prepares itself, which empties Params. The catch points Params
  // back at the copies.
  try {
    PrepareProcedure(ProcedureName);
  } catch (...) {
    // Released still: the kept values stand for the parameters again.
    StandInParamValues(*Params, releasedParams_);
    throw;
  }
  released_ = false;
  // Values are handed back by position up to the shorter of the two lists. Example: three kept and
  // two new parameters, so the third copy is dropped.
  GiveBackParamValues(*Params, releasedParams_);
}

void TBRNLocalProcedureManager::Unprepare() {
  // Procedure is set to nullptr before Close, so a Close that raises still leaves the handle
  // un-prepared. The result statement, and the cursor on it, goes before its manager closes.
  TBRNSchemaObjectManager* manager = Procedure;
  if (manager == nullptr) return;
  Procedure = nullptr;
  Params->Clear();
  ResultStatement.reset();
  manager->Close(false, true);
}

std::unique_ptr<TBRNParamValues> TBRNLocalProcedureManager::CreateParams() {
  return std::make_unique<TBRNReferencedParamValues>();
}

int32_t TBRNLocalProcedureManager::GetExecutionTime() {
  return ExecutionTime;
}

TBRNCursor* TBRNLocalProcedureManager::ExecuteProcedure() {
  const TBRNSessionEvaluatorUse evaluatorUse = AwaitSessionEvaluator(Session);
  // Only a released handle is prepared again. A handle un-prepared by Unprepare reaches the 901
  // error below.
  if (Procedure == nullptr && released_) {
    try {
      prepareAgain();
    } catch (const std::exception& error) {
      Session.LogOperationError(error, kBRNOperationExecuteProcedure);
      throw;
    }
  }
  Database.LetGoReplacedFiles();
  ExecutionTime = 0;
  // Dropping the previous result statement frees the cursor the last execution answered.
  ResultStatement.reset();
  TBRNProcedure* routine = procedure();
  if (routine == nullptr) {
    EBRNException error(
        kBRNProcedureNotPreparedCode,
        FormatText("An attempt was made to execute the unprepared procedure %s", {ProcedureName}));
    Session.LogOperationError(error, kBRNOperationExecuteProcedure);
    throw error;
  }
  const TBRNExpr& text = *routine->Definition;
  struct TRunning {
    int32_t& count;
    ~TRunning() { --count; }
  } running{++executing_};
  bool progressOpen = false;
  try {
    if (!Nested) {
      Session.ReportExecutionStatus(osStarting, text, false, 0, false, 0);
      Session.BeginProgress();
      progressOpen = true;
    }
    TBRNCursor* result = nullptr;
    {
      // A CALL is one statement: what the procedure writes stands or goes
      // as one (see TBRNStatementFrames).
      TBRNStatementFrames::TScope frame(evaluator().StatementFrames());
      TOwnerScope owner(Database, *routine);
      // frame.Complete is reached only when the external call or the body returns normally.
      if (routine->Implementation == kRoutineExternal) {
        routine->CallExternal(*Params);
        frame.Complete();
      } else {
        TBRNExprToken* root = routine->Definition->Root;
        TBRNEvaluationScope scope(evaluator(), *Context);
        try {
          evaluator().ExecuteRoutine(root);
          frame.Complete();
        } catch (...) {
          // On failure, false is passed, so the failing call answers no cursor.
          TakeResultCursor(root, false, ResultStatement);
          throw;
        }
        result = TakeResultCursor(root, !DiscardResult, ResultStatement);
      }
    }
    if (!Nested) {
      // The flag is cleared before EndProgress, so a failing EndProgress is not ended a second
      // time in the catch.
      progressOpen = false;
      Session.EndProgress();
      ExecutionTime = Session.GetElapsedTime();
      Session.ReportExecutionStatus(osCompleted, text, true, ExecutionTime, false, 0);
    }
    return result;
  } catch (const std::exception& error) {
    if (progressOpen) {
      try {
        Session.EndProgress();
        ExecutionTime = Session.GetElapsedTime();
        Session.ReportExecutionStatus(osNotCompleted, text, true, ExecutionTime, false, 0);
      } catch (...) {  // the execution's error passes on
      }
    }
    Session.LogOperationError(error, kBRNOperationExecuteProcedure);
    throw;
  }
}

// Every later factory call on a local database manager prepares a procedure handle through
// Prepare.
void InstallProcedureHandleFactory() {
  TBRNLocalDatabaseManager::SetProcedureHandleFactory(
      [](TBRNLocalDatabaseManager& database,
         const std::string& procedureName) -> TBRNProcedureManager* {
        return TBRNLocalProcedureManager::Prepare(database, procedureName);
      });
}

}  // namespace brn
