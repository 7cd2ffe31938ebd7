#include "execution/handles/local_script_manager.h"

#include <atomic>
#include <chrono>
#include <exception>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "execution/evaluator/holding_values.h"
#include "execution/evaluator/local_expr_evaluator.h"
#include "execution/handles/declared_statement.h"
#include "execution/handles/local_statement_manager.h"
#include "foundation/locks/lock_wait_stop.h"
#include "foundation/text/collation.h"
#include "foundation/text/environment.h"
#include "foundation/text/exception.h"
#include "foundation/text/number_text.h"
#include "foundation/text/string_helpers.h"
#include "foundation/text/string_list.h"
#include "foundation/types/data_types.h"
#include "foundation/values/param_value.h"
#include "sessions/databases/catalog_manager.h"
#include "sessions/databases/local_database_manager.h"
#include "sessions/ddl/ddl_frame.h"
#include "sessions/local/local_session_manager.h"
#include "sql/tree/expr_operations.h"
#include "sql/tree/expr_token.h"
#include "storage/cursors/cursor.h"

namespace brn {

namespace {

static_assert(MaxScriptLength <= LinearStatementLength);

constexpr int32_t kParamsPosition = 0;
constexpr int32_t kBodyPosition = 5;
// The statement code that has no pausing point of its own.
constexpr int32_t kNoPausingPointCode = 192;
// How often a script thread that wants the session lock back looks again.
constexpr int32_t kScriptLockPollMs = 5;
constexpr uint8_t kDebugThreadPriority = 2;
// How far apart a debug run asks its session whether to stop.
constexpr auto kRunStopLookInterval = std::chrono::milliseconds(100);

// The stop of a debug run's own work (its loops, statements and lock waits,
// those of the routines it calls included): asked for by the debugger
// (stopRequested, looked at on every call) or by its session
// (DetachedWorkStopRequested, asked at most every kRunStopLookInterval).
// Once asked, the stop stays. Used on the script thread only.
class TDebugRunStop : public TBRNWaitStopCheck {
 public:
  TDebugRunStop(TBRNLocalSessionManager& session, const std::atomic<bool>& stopRequested)
      : session_(session), stopRequested_(stopRequested) {}

  bool WaitStopRequested() override {
    if (stopped_) return true;
    if (stopRequested_.load(std::memory_order_acquire)) {
      stopped_ = true;
      return true;
    }
    const auto now = std::chrono::steady_clock::now();
    if (now < nextLook_) return false;
    nextLook_ = now + kRunStopLookInterval;
    stopped_ = session_.DetachedWorkStopRequested();
    return stopped_;
  }

 private:
  TBRNLocalSessionManager& session_;
  const std::atomic<bool>& stopRequested_;
  std::chrono::steady_clock::time_point nextLook_{};
  bool stopped_ = false;
};

// The session lock error (506) that ends a debug run whose session another
// owner holds when it wants it back.
[[noreturn]] void raiseSessionLost(const TBRNLocalSessionManager& session) {
  throw EBRNException(506, FormatText("Cannot lock the session manager (ID: %s)",
                                      {IntegerToString(session.Handle)}));
}

TBRNExprToken* argumentOrNull(const TBRNExprToken* node, int32_t index) {
  if (node == nullptr || index >= node->ArgumentCount()) return nullptr;
  return node->Argument(index);
}

// The number of the next script run of the process (never 0, which stands
// for the client).
uint64_t nextRunNumber() {
  static std::atomic<uint64_t> last{0};
  return last.fetch_add(1, std::memory_order_relaxed) + 1;
}

std::string booleanText(bool value) {
  return value ? "TRUE" : "FALSE";
}

std::string valueText(const TBRNValue* value) {
  if (value == nullptr || value->GetNull()) return "NULL";
  return value->GetAsString();
}

// The CR LF pairs of a statement's text become blanks (one line).
std::string oneLine(const std::string& text) {
  std::string result;
  result.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
      result += ' ';
      ++i;
    } else {
      result += text[i];
    }
  }
  return result;
}

// The breakpoint walk: the first pausing point that starts on line, in the
// order the block runner reaches them.
class TPausingPoints {
 public:
  explicit TPausingPoints(int32_t line) : line_(line) {}

  TBRNExprToken* Block(TBRNExprToken* block) {
    if (block == nullptr) return nullptr;
    if (TBRNExprToken* found = List(argumentOrNull(block, 1))) return found;
    if (TBRNExprToken* found = Statement(argumentOrNull(block, 2))) return found;
    return List(argumentOrNull(block, 3));
  }

 private:
  TBRNExprToken* List(TBRNExprToken* list) {
    if (list == nullptr) return nullptr;
    for (TBRNExprToken* statement : list->Arguments())
      if (TBRNExprToken* found = Statement(statement)) return found;
    return nullptr;
  }

  TBRNExprToken* Condition(TBRNExprToken* condition) {
    return condition != nullptr && condition->Line == line_ ? condition : nullptr;
  }

  TBRNExprToken* Statement(TBRNExprToken* statement) {
    if (statement == nullptr) return nullptr;
    if (statement->Kind == tkBlock) return Block(statement);
    switch (int32_t(statement->Operation)) {
      case opCaseStatement:
      case opIfStatement: {
        TBRNExprToken* conditions = argumentOrNull(statement, 0);
        TBRNExprToken* branches = argumentOrNull(statement, 1);
        const int32_t count = branches != nullptr ? branches->ArgumentCount() : 0;
        for (int32_t i = 0; i < count; ++i) {
          if (TBRNExprToken* found = Condition(argumentOrNull(conditions, i))) return found;
          if (TBRNExprToken* found = Block(branches->Argument(i))) return found;
        }
        return nullptr;
      }
      case opLoop:
        return Block(argumentOrNull(statement, 0));
      case opRepeatStatement:
        if (TBRNExprToken* found = Block(argumentOrNull(statement, 0))) return found;
        return Condition(argumentOrNull(statement, 1));
      case opWhile:
        if (TBRNExprToken* found = Condition(argumentOrNull(statement, 0))) return found;
        return Block(argumentOrNull(statement, 1));
      case kNoPausingPointCode:
        return nullptr;
      default:
        return statement->Line == line_ ? statement : nullptr;
    }
  }

  int32_t line_;
};

// Calls visit(item) for each item the DECLARE statements of the script's
// body declare, in declaration order.
void forEachDeclaredItem(TBRNExprToken* root, const std::function<void(TBRNExprToken*)>& visit) {
  TBRNExprToken* declarations = argumentOrNull(argumentOrNull(root, kBodyPosition), 0);
  if (declarations == nullptr) return;
  for (TBRNExprToken* declaration : declarations->Arguments()) {
    TBRNExprToken* items = argumentOrNull(declaration, 0);
    if (items == nullptr) continue;
    for (TBRNExprToken* item : items->Arguments())
      if (item != nullptr) visit(item);
  }
}

TBRNDeclaredStatement* declaredStatement(const TBRNExprToken* node) {
  return node != nullptr ? dynamic_cast<TBRNDeclaredStatement*>(node->GetOwnValue()) : nullptr;
}

void fillStatement(const TBRNExprToken* node, bool oneLineText, TBRNVariableData& data) {
  data.Kind = 4;
  data.Line = node->Line;
  data.Column = node->Column;
  data.TypeName.clear();
  data.Count = 0;
  TBRNDeclaredStatement* value = declaredStatement(node);
  TBRNLocalStatementManager* handle = value != nullptr ? value->GetStatementHandle() : nullptr;
  if (handle == nullptr) {
    data.Value = "Not Prepared";
    return;
  }
  data.Count = handle->GetRowsAffected();
  data.Value = oneLineText ? oneLine(handle->Statement->SQL) : handle->Statement->SQL;
}

void fillCursor(const TBRNExprToken* node, TBRNVariableData& data) {
  data.Kind = 3;
  data.Line = node->Line;
  data.Column = node->Column;
  data.TypeName.clear();
  data.Count = 0;
  data.Value.clear();
  TBRNDeclaredStatement* value = declaredStatement(argumentOrNull(node, 1));
  TBRNLocalStatementManager* handle = value != nullptr ? value->GetStatementHandle() : nullptr;
  if (handle == nullptr) {
    data.Value = "Not Prepared";
    return;
  }
  TBRNCursor* cursor = value->GetResultCursor();
  if (cursor == nullptr) {
    data.Value = "Not Open";
    return;
  }
  data.Count = cursor->GetRowCount();
  data.Value = "Sensitive=" + booleanText(handle->GetSensitive()) +
               ", BOF=" + booleanText(cursor->GetBof()) + ", EOF=" + booleanText(cursor->GetEof());
}

void fillVariable(const TBRNExprToken* node, TBRNVariableData& data) {
  data.Line = node->Line;
  data.Column = node->Column;
  data.TypeName = DataTypeDefinition(node->DataType, node->SubType, node->Size, node->Scale);
  if (node->Kind == tkVariable) {
    data.Kind = 0;
    data.Count = 0;
    data.Value = valueText(node->GetOwnValue());
    return;
  }
  data.Kind = 1;
  data.Count = 0;
  data.Value = "[";
  auto* array = dynamic_cast<TBRNArrayValuesValue*>(node->GetOwnValue());
  if (array != nullptr) {
    data.Count = array->GetCardinality();
    for (int32_t i = 1; i <= data.Count; ++i) {
      if (i > 1) data.Value += ", ";
      data.Value += valueText(array->Elements->Existing(i));
    }
  }
  data.Value += "]";
}

}  // namespace

// ---------------------------------------------------------------------------
// The debug thread

TBRNScriptDebugThread::TBRNScriptDebugThread(TBRNLocalScriptManager& script)
    : Script(script), claim_(script.Session, script.evaluator().DebugRuns) {
  SetPriority(kDebugThreadPriority);
}

TBRNScriptDebugThread::~TBRNScriptDebugThread() {
  StopRequested.store(true);
  Event.Signal();
  TerminateAndWait();
}

void TBRNScriptDebugThread::ClaimEvaluator() {
  claim_.Claim();
}

void TBRNScriptDebugThread::DisownEvaluator(bool ended) noexcept {
  claim_.Disown(ended);
}

bool TBRNScriptDebugThread::acquireSession() {
  for (;;) {
    if (Script.Session.TryLockSession(1, 0)) {
      if (claim_.Take()) {
        holdsSession_ = true;
        return true;
      }
      Script.Session.UnlockSession();
    }
    if (StopRequested.load()) return false;
    SleepMilliseconds(kScriptLockPollMs);
  }
}

void TBRNScriptDebugThread::releaseSession() noexcept {
  // The evaluator goes back to the session before its lock does.
  DisownEvaluator(false);
  if (!holdsSession_) return;
  holdsSession_ = false;
  Script.Session.UnlockSession();
}

void TBRNScriptDebugThread::CheckPause(TBRNExprToken* node, const std::exception* error) {
  // The pause request is read before the stop request: a stop stores both,
  // the stop first, so that a pause request seen here that a stop made
  // comes with the stop seen below, and a stopped run reports no pause.
  const bool pauseRequested = PauseRequested.load();
  if (Script.PauseCheckHook) Script.PauseCheckHook();
  // A run whose session asks it to stop never pauses again: nobody would go
  // on from the pause.
  if (StopRequested.load() || LockWaitStopRequested()) {
    // A stop that came before the routine cleared the run state still ends it.
    Script.Context->RunState.store(kBRNRunStateStopped, std::memory_order_release);
    return;
  }
  if (!Script.Session.Events.OnScriptPause) return;
  const bool pause =
      pauseRequested || Script.isMarked(node) || (error != nullptr && Script.BreakOnError);
  if (!pause) return;
  PauseRequested.store(true);
  // While paused the session's evaluator has its previous context, so that
  // whatever the session runs meanwhile comes back to that one, not to the
  // script's (which a lost run never takes back, and a free deletes).
  Script.evaluator().RestoreContext(Script.runPrevious_);
  // What begins during the pause is the client's.
  Script.endOwningTransactions();
  releaseSession();
  Script.pausedAt_ = node;
  Script.paused_.store(true, std::memory_order_release);
  try {
    Script.Session.DoScriptPause(node != nullptr ? node->Line : 0, error, true);
  } catch (...) {
    // The application's callback cannot end the run; it waits all the same.
  }
  Event.WaitFor(-1);
  Script.paused_.store(false, std::memory_order_release);
  if (!acquireSession()) {
    // Stopped while another owner holds the session: that owner waits for
    // this run, which ends here without touching the session again.
    sessionLost_ = true;
    Script.Context->RunState.store(kBRNRunStateStopped, std::memory_order_release);
    raiseSessionLost(Script.Session);
  }
  Script.beginOwningTransactions();
  if (StopRequested.load())
    Script.Context->RunState.store(kBRNRunStateStopped, std::memory_order_release);
  // The session may have run other work in the evaluator meanwhile.
  Script.evaluator().SwapContext(Script.Context.get());
}

void TBRNScriptDebugThread::Execute() {
  TBRNLocalSessionManager& session = Script.Session;
  // The run ends as a routine of a request does once its session asks it to
  // stop: at its next statement or loop turn, or lock wait.
  TDebugRunStop runStop(session, StopRequested);
  TBRNLockWaitStopScope stopScope(runStop);
  try {
    bool completed = false;
    if (acquireSession()) completed = Script.RunScript(true);
    StopRequested.store(!completed);
  } catch (const std::exception& error) {
    StopRequested.store(true);
    releaseSession();
    // A run that lost the session ended by a stop; the stopper reports it.
    // Any other error that ends the run is reported, also after it paused
    // there with BreakOnError.
    if (!sessionLost_) {
      const auto* engineError = dynamic_cast<const EBRNException*>(&error);
      try {
        session.DoScriptPause(engineError != nullptr ? engineError->ErrorLine : 0, &error, false);
      } catch (...) {
        // Nothing leaves the thread.
      }
    }
  } catch (...) {  // nothing leaves the script's thread: the run ends as stopped
    StopRequested.store(true);
  }
  releaseSession();
  DisownEvaluator(true);
  Script.DebuggerActive.store(false);
  if (sessionLost_) return;
  try {
    session.DoScriptEnd(StopRequested.load() ? 1 : 0, 0);
  } catch (...) {
    // Nothing leaves the thread.
  }
}

// ---------------------------------------------------------------------------
// The script handle

TBRNLocalScriptManager::TBRNLocalScriptManager(TBRNLocalDatabaseManager& database)
    : TBRNScriptManager(std::make_unique<TBRNReferencedParamValues>()),
      Database(database),
      Session(*database.Session),
      Registration(database, database.Scripts, database.Session->Scripts) {
  Script = std::make_unique<TBRNDatabaseScript>(database);
  Context = std::make_unique<TBRNEvaluatorContext>();
  Context->SetDatabaseManager(&database);
  Context->BindSessionEvents(Session);
  evaluator();  // a session without the local evaluator cannot run scripts
  Registration.Register(*this);
}

TBRNLocalScriptManager::~TBRNLocalScriptManager() {
  endDebugRun();
  Registration.Unregister();
  UnprepareLoggingFailure(Session, kBRNOperationFreeScript, [this] { Unprepare(); });
}

TBRNLocalExprEvaluator& TBRNLocalScriptManager::evaluator() const {
  auto* local = dynamic_cast<TBRNLocalExprEvaluator*>(Session.Evaluator.get());
  if (local == nullptr) throw std::logic_error("The session has no local evaluator");
  return *local;
}

TBRNLocalScriptManager* TBRNLocalScriptManager::Prepare(TBRNLocalDatabaseManager& database,
                                                        const std::string& script) {
  return PrepareRegisteredHandle<TBRNLocalScriptManager>(
      database, [&](TBRNLocalScriptManager& handle) { handle.PrepareScript(script); });
}

void TBRNLocalScriptManager::FreeScript(TBRNLocalScriptManager*& script) {
  if (script != nullptr) script->endDebugRun();
  FreeRegisteredHandle(script, kBRNOperationFreeScript);
}

void TBRNLocalScriptManager::PrepareScript(const std::string& script) {
  {
    // 506 while a debug run owns the evaluator, this handle's own as well.
    const TBRNSessionEvaluatorUse check = AwaitSessionEvaluator(Session);
  }
  endDebugRun();
  const TBRNSessionEvaluatorUse evaluatorUse = AwaitSessionEvaluator(Session);
  Unprepare();
  if (script.size() > size_t(MaxScriptLength))
    throw EBRNException(kSQLTextErrorCode,
                        FormatText("The script text is longer than the maximum of %s bytes",
                                   {IntegerToString(MaxScriptLength)}));
  Script->SetText(script);
  TBRNCatalogReadBracket read(Database);
  try {
    Script->Compile();
    TBRNExprToken* root = Script->Root;
    if (root == nullptr) throw EBRNException(kSQLTextErrorCode, "The script is empty");
    TBRNEvaluationScope scope(evaluator(), *Context);
    // Preparing runs each USE, so that the names after it resolve in its
    // database; every run starts on the script's own database.
    try {
      evaluator().Prepare(root);
    } catch (...) {
      try {
        Context->RestoreDefaultDatabase();
      } catch (...) {  // the prepare's error is the one to report
      }
      throw;
    }
    Context->RestoreDefaultDatabase();
    prepared_ = true;
    Params->Clear();
    if (TBRNExprToken* list = argumentOrNull(root, kParamsPosition)) {
      for (TBRNExprToken* parameter : list->Arguments()) {
        if (parameter == nullptr) continue;
        evaluator().Evaluate(parameter);
        Params->Add(parameter->Value);
      }
    }
    Script->ReleaseReferences();
  } catch (...) {
    try {
      Script->ReleaseReferences();
    } catch (...) {
      // The prepare's error is the one to report.
    }
    throw;
  }
}

void TBRNLocalScriptManager::Unprepare() {
  if (!prepared_) return;
  prepared_ = false;
  Params->Clear();
  ResultCursor = nullptr;
  ResultStatement.reset();
  TBRNEvaluationScope scope(evaluator(), *Context);
  evaluator().Unprepare(Script->Root);
}

std::unique_ptr<TBRNParamValues> TBRNLocalScriptManager::CreateParams() {
  return std::make_unique<TBRNReferencedParamValues>();
}

int32_t TBRNLocalScriptManager::GetExecutionTime() {
  return ExecutionTime;
}

bool TBRNLocalScriptManager::RunScript(bool debug) {
  ExecutionTime = 0;
  ResultCursor = nullptr;
  ResultStatement.reset();
  if (!prepared_) throw std::logic_error("The script is not prepared");
  TBRNExprToken* root = Script->Root;
  bool progressOpen = false;
  // Whether the debug run lost the session at a pause: then nothing of the
  // session is touched any more; the pause gave the evaluator its previous
  // context back already.
  auto lost = [this, debug] { return debug && DebugThread->SessionLost(); };
  try {
    Session.ReportExecutionStatus(osStarting, *Script, false, 0, false, 0);
    Session.BeginProgress();
    progressOpen = true;
    runNumber_ = nextRunNumber();
    beginnerBefore_ = Session.TransactionBeginner.load(std::memory_order_relaxed);
    bool stopped = false;
    {
      // A lost run gave the evaluator its context and the session its
      // transaction beginner back at the pause.
      struct TScope {
        TBRNLocalScriptManager& Script;
        TBRNLocalExprEvaluator& Evaluator;
        TBRNEvaluationContext* Previous;
        const TBRNScriptDebugThread* Thread;
        ~TScope() {
          if (Thread != nullptr && Thread->SessionLost()) return;
          Evaluator.RestoreContext(Previous);
          Script.endOwningTransactions();
        }
      } scope{*this, evaluator(), evaluator().SwapContext(Context.get()),
              debug ? DebugThread.get() : nullptr};
      runPrevious_ = scope.Previous;
      beginOwningTransactions();
      if (debug) {
        TBRNScriptDebugThread* thread = DebugThread.get();
        Context->OnStep = [thread](TBRNExprToken* node, const std::exception* error) {
          thread->CheckPause(node, error);
        };
      } else {
        Context->OnStep = nullptr;
      }
      struct TStepReset {
        TBRNEvaluatorContext& Context;
        ~TStepReset() { Context.OnStep = nullptr; }
      } stepReset{*Context};
      bool resultTaken = false;
      try {
        evaluator().ExecuteRoutine(root);
      } catch (...) {
        if (!lost()) TakeResultCursor(root, false, ResultStatement);
        // The debugger's stop ends the routines the run is in by an abort
        // (or whatever their statements then raise): the run was stopped.
        if (!debug || lost() || !DebugThread->StopRequested.load()) throw;
        Context->RunState.store(kBRNRunStateStopped, std::memory_order_release);
        resultTaken = true;
      }
      // A handler of the script may have caught the lock error.
      if (lost())
        raiseSessionLost(Session);
      stopped = Context->IsStopped();
      if (!resultTaken) ResultCursor = TakeResultCursor(root, !stopped, ResultStatement);
    }
    if (stopped) {
      rollBackRunTransactions();
      leaveUsedDatabase();
    }
    progressOpen = false;
    Session.EndProgress();
    ExecutionTime = Session.GetElapsedTime();
    Session.ReportExecutionStatus(stopped ? osNotCompleted : osCompleted, *Script, true,
                                  ExecutionTime, false, 0);
    return !stopped;
  } catch (const std::exception& error) {
    if (lost()) throw;  // the stopper ends the progress bracket and the transactions
    try {
      rollBackRunTransactions();
    } catch (...) {  // the execution's error passes on
    }
    leaveUsedDatabase();
    if (progressOpen) {
      try {
        Session.EndProgress();
        ExecutionTime = Session.GetElapsedTime();
        Session.ReportExecutionStatus(osNotCompleted, *Script, true, ExecutionTime, false, 0);
      } catch (...) {  // the execution's error passes on
      }
    }
    Session.LogOperationError(error, kBRNOperationExecuteScript);
    throw;
  }
}

void TBRNLocalScriptManager::beginOwningTransactions() noexcept {
  Session.TransactionBeginner.store(runNumber_, std::memory_order_relaxed);
}

void TBRNLocalScriptManager::endOwningTransactions() noexcept {
  Session.TransactionBeginner.store(beginnerBefore_, std::memory_order_relaxed);
}

void TBRNLocalScriptManager::rollBackRunTransactions() {
  std::exception_ptr first;
  int32_t position = 0;
  TBRNHandleObject* object = nullptr;
  while (Session.Databases.NextObject(position, object)) {
    auto* database = dynamic_cast<TBRNLocalDatabaseManager*>(object);
    if (database == nullptr || !database->InTransaction() ||
        database->TransactionBegunBy() != runNumber_)
      continue;
    try {
      database->Rollback();
    } catch (...) {
      if (!first) first = std::current_exception();
    }
  }
  if (first) std::rethrow_exception(first);
}

void TBRNLocalScriptManager::leaveUsedDatabase() noexcept {
  TBRNLocalDatabaseManager* used = Context->CurrentDatabase;
  if (used == Context->DefaultDatabase) return;
  try {
    if (used != nullptr && used->Opened)
      Context->RestoreDefaultDatabase();
    else
      Context->SetCurrentDatabase(Context->DefaultDatabase);
  } catch (const std::exception& error) {
    try {
      Session.LogOperationError(error, kBRNOperationExecuteScript);
    } catch (...) {  // nothing more can be told
    }
  }
}

TBRNCursor* TBRNLocalScriptManager::ExecuteScript() {
  const TBRNSessionEvaluatorUse evaluatorUse = AwaitSessionEvaluator(Session);
  if (DebuggerActive.load()) throw std::logic_error("The script is being debugged");
  Database.LetGoReplacedFiles();
  RunScript(false);
  return ResultCursor;
}

TBRNCursor* TBRNLocalScriptManager::GetScriptCursor() {
  return ResultCursor;
}

// ---- Breakpoints

bool TBRNLocalScriptManager::markBreakpoint(int32_t line, TMarkAction action) {
  std::lock_guard<std::mutex> guard(marks_);
  TBRNExprToken* point = TPausingPoints(line).Block(argumentOrNull(Script->Root, kBodyPosition));
  if (point == nullptr) return false;
  switch (action) {
    case TMarkAction::Set:
      point->Breakpoint = true;
      return true;
    case TMarkAction::Clear:
      point->Breakpoint = false;
      return true;
    case TMarkAction::Query:
      return point->Breakpoint;
  }
  return false;
}

bool TBRNLocalScriptManager::isMarked(const TBRNExprToken* node) {
  if (node == nullptr) return false;
  std::lock_guard<std::mutex> guard(marks_);
  return node->Breakpoint;
}

bool TBRNLocalScriptManager::SetBreakpoint(int32_t line) {
  return markBreakpoint(line, TMarkAction::Set);
}

bool TBRNLocalScriptManager::HasBreakpoint(int32_t line) {
  return markBreakpoint(line, TMarkAction::Query);
}

bool TBRNLocalScriptManager::RemoveBreakpoint(int32_t line) {
  return markBreakpoint(line, TMarkAction::Clear);
}

// ---- The debugger

void TBRNLocalScriptManager::RaiseDebuggerError(const std::string& detail) {
  throw EBRNException(kBRNDebuggerErrorCode, FormatText("Debugger error (%s)", {detail}));
}

void TBRNLocalScriptManager::requireActive() {
  if (!DebuggerActive.load() || DebugThread == nullptr) RaiseDebuggerError("Debugger not active");
}

void TBRNLocalScriptManager::endDebugRun() noexcept {
  TBRNScriptDebugThread* thread = DebugThread.get();
  if (thread == nullptr) return;
  Context->RunState.store(kBRNRunStateStopped, std::memory_order_release);
  thread->StopRequested.store(true);
  thread->PauseRequested.store(true);
  thread->Event.Signal();
  thread->WaitFor();
  // A step asked for after the run's last look leaves a claim behind.
  thread->DisownEvaluator(true);
  const bool lost = thread->SessionLost();
  DebugThread.reset();
  DebuggerActive.store(false);
  if (lost) finishLostRun();
}

void TBRNLocalScriptManager::finishLostRun() noexcept {
  try {
    // The run ended at a pause: what began since is the client's.
    rollBackRunTransactions();
  } catch (const std::exception& error) {
    // A stop cannot fail: the rollback's failure goes to the log.
    try {
      Session.LogOperationError(error, kBRNOperationExecuteScript);
    } catch (...) {  // nothing more can be told
    }
  }
  leaveUsedDatabase();
  try {
    Session.EndProgress();
    ExecutionTime = Session.GetElapsedTime();
    Session.ReportExecutionStatus(osNotCompleted, *Script, true, ExecutionTime, false, 0);
  } catch (...) {
    // A stop cannot fail: the report is lost, the run has ended all the same.
  }
  try {
    Session.DoScriptEnd(1, 0);
  } catch (...) {
    // The application's callback cannot undo the end.
  }
}

void TBRNLocalScriptManager::DebugScript() {
  endDebugRun();
  // Another handle's run may own the session's evaluator.
  const TBRNSessionEvaluatorUse evaluatorUse = AwaitSessionEvaluator(Session);
  if (!prepared_) throw std::logic_error("The script is not prepared");
  DebugThread = std::make_unique<TBRNScriptDebugThread>(*this);
  DebuggerActive.store(true);
  // The session is the run's from here, not from the moment its thread
  // takes the session lock, which a local statement does not hold.
  DebugThread->ClaimEvaluator();
  try {
    DebugThread->Resume();
  } catch (...) {
    DebugThread->DisownEvaluator(true);
    DebugThread.reset();
    DebuggerActive.store(false);
    throw;
  }
}

void TBRNLocalScriptManager::Pause() {
  requireActive();
  DebugThread->PauseRequested.store(true);
}

void TBRNLocalScriptManager::StepOver() {
  requireActive();
  DebugThread->ClaimEvaluator();
  DebugThread->Event.Signal();
}

void TBRNLocalScriptManager::StepInto() {
  StepOver();
}

void TBRNLocalScriptManager::Resume() {
  requireActive();
  DebugThread->PauseRequested.store(false);
  DebugThread->ClaimEvaluator();
  DebugThread->Event.Signal();
}

void TBRNLocalScriptManager::Stop() {
  requireActive();
  endDebugRun();
}

void TBRNLocalScriptManager::forEachItemInScope(
    const std::function<void(TBRNExprToken*)>& visit) const {
  if (!IsPaused() || pausedAt_ == nullptr) {
    forEachDeclaredItem(Script->Root, visit);
    return;
  }
  // The blocks around the pausing point, innermost first.
  std::vector<TBRNExprToken*> blocks;
  for (TBRNExprToken* node = pausedAt_; node != nullptr; node = node->Parent)
    if (node->Kind == tkBlock) blocks.push_back(node);
  for (auto block = blocks.rbegin(); block != blocks.rend(); ++block) {
    TBRNExprToken* declarations = argumentOrNull(*block, 0);
    if (declarations == nullptr) continue;
    for (TBRNExprToken* declaration : declarations->Arguments()) {
      TBRNExprToken* items = argumentOrNull(declaration, 0);
      if (items == nullptr) continue;
      for (TBRNExprToken* item : items->Arguments())
        if (item != nullptr) visit(item);
    }
  }
}

void TBRNLocalScriptManager::GetVariableNames(TBRNStringsList& names) {
  requireActive();
  names.Clear();
  // A name declared again in an inner block is listed once.
  auto add = [&names](const std::string& name) {
    for (const std::string& listed : names.GetItems())
      if (TextEqualsIgnoreCase(listed, name)) return;
    names.Add(name);
  };
  forEachItemInScope([&](TBRNExprToken* item) {
    add(item->Name);
    if (item->Kind == tkCursorDeclaration)
      if (TBRNExprToken* statement = argumentOrNull(item, 1)) add(statement->Name);
  });
}

void TBRNLocalScriptManager::GetVariableData(const std::string& name, TBRNVariableData& data) {
  data = TBRNVariableData();
  data.Name = name;
  if (!DebuggerActive.load() || !IsPaused()) return;
  forEachItemInScope([&](TBRNExprToken* item) {
    switch (item->Kind) {
      case tkVariable:
      case tkArrayVariable:
        if (TextEqualsIgnoreCase(item->Name, name)) fillVariable(item, data);
        break;
      case tkCursorDeclaration: {
        TBRNExprToken* statement = argumentOrNull(item, 1);
        if (TextEqualsIgnoreCase(item->Name, name))
          fillCursor(item, data);
        else if (statement != nullptr && TextEqualsIgnoreCase(statement->Name, name))
          fillStatement(statement, false, data);
        break;
      }
      case tkStatementName:
        if (TextEqualsIgnoreCase(item->Name, name)) fillStatement(item, true, data);
        break;
      default:
        if (TextEqualsIgnoreCase(item->Name, name)) {
          data.Kind = 2;
          data.Line = item->Line;
          data.Column = item->Column;
          data.TypeName.clear();
          data.Count = 0;
          data.Value.clear();
        }
        break;
    }
  });
}

void InstallScriptHandleFactory() {
  TBRNLocalDatabaseManager::SetScriptHandleFactory(
      [](TBRNLocalDatabaseManager& database, const std::string& script) -> TBRNScriptManager* {
        return TBRNLocalScriptManager::Prepare(database, script);
      });
}

}  // namespace brn
