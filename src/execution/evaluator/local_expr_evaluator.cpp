/*
 * Runs statements and expressions for one local session. A handler table maps statement codes, and
 * verb statements by object kind, to handler functions; the constructor fills it from an optional
 * filler and then installs the verb dispatchers over it. SwapContext and RestoreContext bracket
 * each evaluation, setting the evaluation context, its evaluator context and current rows; while
 * debug runs exist they also hold a session evaluator use per thread, counted by nesting depth.
 * CreateTokenValue picks the value class for each node kind, and the attribute getters read
 * cursors and statement handles. InstallLocalEvaluatorFactory makes one evaluator per session.
 */
#include "execution/evaluator/local_expr_evaluator.h"

#include <memory>
#include <stdexcept>
#include <string>
#include <typeinfo>
#include <utility>
#include <vector>

#include "execution/evaluator/aggregate_values.h"
#include "execution/evaluator/holding_values.h"
#include "execution/evaluator/reference_values.h"
#include "execution/evaluator/routine_values.h"
#include "execution/evaluator/session_evaluator_use.h"
#include "execution/evaluator/statement_values.h"
#include "execution/handles/local_statement_manager.h"
#include "execution/queries/cursor_value.h"
#include "execution/queries/query_value.h"
#include "foundation/locks/lock_wait_stop.h"
#include "foundation/text/exception.h"
#include "foundation/text/string_helpers.h"
#include "sessions/engine_settings.h"
#include "sessions/local/evaluator_factory.h"
#include "sessions/local/local_session_manager.h"
#include "sql/tree/expr_token.h"
#include "sql/tree/query_layout.h"
#include "storage/cursors/cursor.h"
#include "storage/cursors/cursor_columns.h"

namespace brn {

// ---- The handler table

int32_t TBRNStatementHandlers::StatementEntry(int32_t code) {
  // Statement codes map to entries from 0 up; any other code gives -1, which Entry turns into no
  // handler.
  if (code < FirstStatementCode || code > LastStatementCode) return -1;
  return code - FirstStatementCode;
}

int32_t TBRNStatementHandlers::VerbEntry(TBRNObjectVerb verb, int32_t kind) {
  // Each verb owns a row of KindCount entries after a fixed offset, with kinds counted from 1:
  // verb 0 kind 1 lands at 74, verb 1 kind 1 at 74 + KindCount.
  if (kind < 1 || kind > KindCount || int32_t(verb) >= VerbCount) return -1;
  return 73 + KindCount * int32_t(verb) + kind;
}

bool TBRNStatementHandlers::VerbOfCode(int32_t code, TBRNObjectVerb& verb) {
  // Only these seven codes are verbs; for any other code, verb is left unchanged.
  switch (code) {
    case opCreate:
      verb = ovCreate;
      return true;
    case opAlter:
      verb = ovAlter;
      return true;
    case opDrop:
      verb = ovDrop;
      return true;
    case opRename:
      verb = ovRename;
      return true;
    case opEnable:
      verb = ovEnable;
      return true;
    case opDisable:
      verb = ovDisable;
      return true;
    case opReset:
      verb = ovReset;
      return true;
    default:
      return false;
  }
}

void TBRNStatementHandlers::SetStatement(TBRNExprOperation code, TBRNStatementHandler handler) {
  const int32_t entry = StatementEntry(code);
  // Registration throws on a bad code while lookup through Entry only returns nullptr, so a wrong
  // registration fails at the call that makes it.
  if (entry < 0) throw std::out_of_range("The operation code is not a statement code");
  Entries[size_t(entry)] = handler;
}

void TBRNStatementHandlers::SetVerb(TBRNObjectVerb verb, TBRNObjectKind kind,
                                    TBRNStatementHandler handler) {
  const int32_t entry = VerbEntry(verb, kind);
  if (entry < 0) throw std::out_of_range("The object kind has no entry");
  Entries[size_t(entry)] = handler;
}

TBRNStatementHandler TBRNStatementHandlers::Statement(int32_t code) const {
  return Entry(StatementEntry(code));
}

TBRNStatementHandler TBRNStatementHandlers::Verb(TBRNObjectVerb verb, int32_t kind) const {
  return Entry(VerbEntry(verb, kind));
}

TBRNStatementHandler TBRNStatementHandlers::Entry(int32_t entry) const {
  // Also bounds entries computed past the table, so a lookup never indexes outside Entries.
  if (entry < 0 || entry >= EntryCount) return nullptr;
  return Entries[size_t(entry)];
}

void RaiseInternalError(const std::string& detail) {
  // Used for states the handler table should rule out, under the unknown-error code.
  throw EBRNException(kBRNUnknownErrorCode, "An internal error occurred (" + detail + ")");
}

// ---- Construction

TBRNLocalExprEvaluator::TBRNLocalExprEvaluator(bool standardNullBehavior,
                                               TBRNLocalSessionManager* session,
                                               TBRNStatementHandlerFiller filler)
    : TBRNExprEvaluator(standardNullBehavior),
      session_(session),
      sessionContext_(std::make_unique<TBRNEvaluatorContext>()),
      arrayElements_(std::make_shared<TBRNArrayElementBudget>()) {
  // The filler runs first and the seven verb dispatchers are set after it, so anything the filler
  // put at those codes is overwritten; per-kind handlers go in through SetVerb instead.
  if (filler != nullptr) filler(handlers_);
  // The verb statements dispatch through their rows by object kind.
  handlers_.SetStatement(
      opCreate, [](TBRNLocalExprEvaluator& e, TBRNExprToken* n) { return e.ExecuteCreate(n); });
  handlers_.SetStatement(
      opAlter, [](TBRNLocalExprEvaluator& e, TBRNExprToken* n) { return e.ExecuteAlter(n); });
  handlers_.SetStatement(
      opDrop, [](TBRNLocalExprEvaluator& e, TBRNExprToken* n) { return e.ExecuteDrop(n); });
  handlers_.SetStatement(
      opRename, [](TBRNLocalExprEvaluator& e, TBRNExprToken* n) { return e.ExecuteRename(n); });
  handlers_.SetStatement(
      opEnable, [](TBRNLocalExprEvaluator& e, TBRNExprToken* n) { return e.ExecuteEnable(n); });
  handlers_.SetStatement(
      opDisable, [](TBRNLocalExprEvaluator& e, TBRNExprToken* n) { return e.ExecuteDisable(n); });
  handlers_.SetStatement(
      opReset, [](TBRNLocalExprEvaluator& e, TBRNExprToken* n) { return e.ExecuteReset(n); });
  // Bound last, once the handler table is complete.
  if (session_ != nullptr) sessionContext_->BindSessionEvents(*session_);
}

TBRNLocalExprEvaluator::~TBRNLocalExprEvaluator() {
  // Values parked by SaveTokenValue and never restored are freed here.
  savedValues_.FreeValues();
}

// ---- Contexts

namespace {

// The evaluators the calling thread uses while a debug run of their session
// exists, each with the depth of its nested SwapContext calls on this
// thread: the outermost takes the use, its RestoreContext gives it back.
// Scopes nest strictly on a thread, so the depth pairs them.
struct TThreadEvaluatorUse {
  // Compared by address only, never dereferenced.
  const TBRNLocalExprEvaluator* Evaluator;
  // The number of unmatched SwapContext calls for this evaluator on this thread.
  int32_t Depth;
  // Kept exactly as long as the entry; erasing the entry gives the use back.
  TBRNSessionEvaluatorUse Use;
};
// Entries sit behind unique_ptr, so the pointer threadUseOf returns keeps pointing at the same
// entry when the vector grows.
thread_local std::vector<std::unique_ptr<TThreadEvaluatorUse>> threadEvaluatorUses;
// threadEvaluatorUses.size(), read on every swap without touching the vector.
thread_local int32_t threadEvaluatorUseCount = 0;

TThreadEvaluatorUse* threadUseOf(const TBRNLocalExprEvaluator* evaluator) {
  // Searches from the newest entry, the one nested scopes usually hit.
  for (auto it = threadEvaluatorUses.rbegin(); it != threadEvaluatorUses.rend(); ++it)
    if ((*it)->Evaluator == evaluator) return it->get();
  return nullptr;
}

}  // namespace

void TBRNLocalExprEvaluator::enterUse() {
  // A nested swap on a thread that already holds this evaluator's use only deepens it.
  if (TThreadEvaluatorUse* use = threadEvaluatorUseCount != 0 ? threadUseOf(this) : nullptr) {
    ++use->Depth;
    return;
  }
  // No use is taken without a session, while no debug run exists, or on the debug run's own
  // thread; leaveUse then finds no entry and does nothing.
  if (session_ == nullptr || DebugRuns.load(std::memory_order_acquire) == 0 ||
      IsDebugRunThreadOf(DebugRuns))
    return;
  TBRNSessionEvaluatorUse use = AwaitSessionEvaluator(*session_);
  // An uncounted use is not recorded, so the matching RestoreContext leaves the list alone.
  if (!use.Counted()) return;
  threadEvaluatorUses.push_back(
      std::make_unique<TThreadEvaluatorUse>(TThreadEvaluatorUse{this, 1, std::move(use)}));
  ++threadEvaluatorUseCount;
}

void TBRNLocalExprEvaluator::leaveUse() noexcept {
  if (threadEvaluatorUseCount == 0) return;
  // Walks backward by hand so the found position can be erased; only the newest entry for this
  // evaluator changes.
  for (auto it = threadEvaluatorUses.end(); it != threadEvaluatorUses.begin();) {
    --it;
    if ((*it)->Evaluator != this) continue;
    if (--(*it)->Depth == 0) {
      threadEvaluatorUses.erase(it);
      --threadEvaluatorUseCount;
    }
    return;
  }
}

TBRNEvaluationContext* TBRNLocalExprEvaluator::SwapContext(TBRNEvaluationContext* context) {
  // The thread-local count and the atomic load keep enterUse out of the common path. While this
  // thread holds any use, enterUse still runs, so nested swaps deepen it.
  if (threadEvaluatorUseCount != 0 || DebugRuns.load(std::memory_order_acquire) != 0) enterUse();
  // enterUse runs before the switch, so the context changes only after the use is settled.
  TBRNEvaluationContext* previous = context_;
  setContext(context);
  return previous;
}

void TBRNLocalExprEvaluator::RestoreContext(TBRNEvaluationContext* previous) {
  // The reverse of SwapContext's order: the context first, then the use.
  setContext(previous);
  leaveUse();
}

void TBRNLocalExprEvaluator::setContext(TBRNEvaluationContext* previous) {
  context_ = previous;
  // Swapped in and out around every evaluation of a statement: a context of
  // exactly the evaluator's type (as every session's is) needs no search
  // of the class graph.
  evaluatorContext_ = previous != nullptr && typeid(*previous) == typeid(TBRNEvaluatorContext)
                          ? static_cast<TBRNEvaluatorContext*>(previous)
                          : dynamic_cast<TBRNEvaluatorContext*>(previous);
  // Points into the context's own rows, so it is valid only while that context is set and alive.
  CurrentRows = previous != nullptr ? &previous->CurrentRows : nullptr;
}

// ---- Trees

void TBRNLocalExprEvaluator::EvaluateExpression(TBRNExprToken* root) {
  // Prepare comes first; PrepareNode gives dynamic parameter references their values and runs USE
  // before any evaluation.
  Prepare(root);
  Evaluate(root);
}

// ---- Statements

TBRNStatementHandler TBRNLocalExprEvaluator::handlerOf(TBRNExprToken* node) const {
  if (node == nullptr) throw std::invalid_argument("No statement node");
  TBRNStatementHandler handler = handlers_.Statement(node->Operation);
  // A code without a handler becomes an internal error that names it, so a null handler is never
  // called.
  if (handler == nullptr)
    RaiseInternalError("the statement code " + std::to_string(int32_t(node->Operation)) +
                       " has no handler");
  return handler;
}

void TBRNLocalExprEvaluator::ExecuteStatement(TBRNExprToken* node) {
  handlerOf(node)(*this, node);
}

void TBRNLocalExprEvaluator::stopIfAsked() {
  // Checked at the start of every procedural statement, so a long loop stops between statements.
  if (LockWaitStopRequested())
    RaiseAbortException("The routine was stopped: its client has gone or the server stops");
}

TBRNExprToken* TBRNLocalExprEvaluator::ExecuteProceduralStatement(TBRNExprToken* node) {
  stopIfAsked();
  TBRNStatementHandler handler = handlerOf(node);
  switch (node->Operation) {
    case opCaseStatement:
    case opIfStatement:
    case opWhile:
      // Their handlers report each condition through EvaluateStepExpression.
      return handler(*this, node);
    default:
      break;
  }
  // The notice comes before the run so an OnStep callback can stop the context; a stopped context
  // makes the statement return nullptr unrun.
  NotifyStep(node, nullptr);
  if (evaluatorContext_ != nullptr && evaluatorContext_->IsStopped()) return nullptr;
  // The statement's queries may read parameters and variables that changed
  // since its last run (another call, another loop pass).
  RestartQueryExecutions(node);
  try {
    return handler(*this, node);
  } catch (const std::exception& error) {
    // Only a std::exception is reported to OnStep, and it is rethrown unchanged; other exceptions
    // pass without a notice.
    NotifyStep(node, &error);
    throw;
  }
}

// The same notice, stop check, restart and error report as a procedural statement, but it
// evaluates the node instead of calling a handler.
void TBRNLocalExprEvaluator::EvaluateStepExpression(TBRNExprToken* node) {
  NotifyStep(node, nullptr);
  if (evaluatorContext_ != nullptr && evaluatorContext_->IsStopped()) return;
  RestartQueryExecutions(node);
  try {
    Evaluate(node);
  } catch (const std::exception& error) {
    NotifyStep(node, &error);
    throw;
  }
}

void TBRNLocalExprEvaluator::NotifyStep(TBRNExprToken* node, const std::exception* error) {
  // OnStep is optional; without an evaluator context or a callback, steps go unreported.
  if (evaluatorContext_ != nullptr && evaluatorContext_->OnStep)
    evaluatorContext_->OnStep(node, error);
}

TBRNExprToken* TBRNLocalExprEvaluator::dispatchVerb(TBRNObjectVerb verb, TBRNExprToken* node) {
  if (node == nullptr) throw std::invalid_argument("No statement node");
  // The node's Variant serves as the object kind; a kind outside 1..KindCount or one without a
  // handler becomes an internal error naming both kind and code.
  TBRNStatementHandler handler = handlers_.Verb(verb, node->Variant);
  if (handler == nullptr)
    RaiseInternalError("the object kind " + std::to_string(node->Variant) +
                       " of the statement code " + std::to_string(int32_t(node->Operation)) +
                       " has no handler");
  return handler(*this, node);
}

TBRNExprToken* TBRNLocalExprEvaluator::ExecuteCreate(TBRNExprToken* node) {
  // Each of the seven verb entry points only selects its verb and leaves the rest to dispatchVerb.
  return dispatchVerb(ovCreate, node);
}
TBRNExprToken* TBRNLocalExprEvaluator::ExecuteAlter(TBRNExprToken* node) {
  return dispatchVerb(ovAlter, node);
}
TBRNExprToken* TBRNLocalExprEvaluator::ExecuteDrop(TBRNExprToken* node) {
  return dispatchVerb(ovDrop, node);
}
TBRNExprToken* TBRNLocalExprEvaluator::ExecuteRename(TBRNExprToken* node) {
  return dispatchVerb(ovRename, node);
}
TBRNExprToken* TBRNLocalExprEvaluator::ExecuteEnable(TBRNExprToken* node) {
  return dispatchVerb(ovEnable, node);
}
TBRNExprToken* TBRNLocalExprEvaluator::ExecuteDisable(TBRNExprToken* node) {
  return dispatchVerb(ovDisable, node);
}
TBRNExprToken* TBRNLocalExprEvaluator::ExecuteReset(TBRNExprToken* node) {
  return dispatchVerb(ovReset, node);
}

// ---- Values

namespace {

// These operations get an aggregate reference value in CreateTokenValue; every other function is
// left to the user-function test.
bool isAggregate(TBRNExprOperation operation) {
  switch (operation) {
    case opAvg:
    case opCount:
    case opList:
    case opMax:
    case opMin:
    case opStdDev:
    case opSum:
    case opSumSquare:
      return true;
    default:
      return false;
  }
}

// The size expression of an ARRAY declaration: the declaring statement
// (the parent of the names list) holds it at position 2.
TBRNExprToken* arraySizeNode(const TBRNExprToken* arrayNode) {
  // Walks from the ARRAY node to its names list and then to the declaring statement; a short chain
  // gives nullptr, and the count then stays 0.
  const TBRNExprToken* names = arrayNode->Parent;
  const TBRNExprToken* declaration = names != nullptr ? names->Parent : nullptr;
  if (declaration == nullptr || declaration->ArgumentCount() < 3) return nullptr;
  return declaration->Argument(2);
}

}  // namespace

void TBRNLocalExprEvaluator::CreateTokenValue(TBRNExprToken* node) {
  // A node that already has its own value keeps it, so repeated calls are harmless.
  if (node->GetOwnValue() != nullptr) return;
  std::unique_ptr<TBRNValue> value;
  switch (node->Kind) {
    case tkArrayVariable: {
      int64_t count = 0;
      if (TBRNExprToken* size = arraySizeNode(node)) {
        // The size expression is evaluated once, when the value is created.
        Evaluate(size);
        count = size->Value->GetAsBigInt();
      }
      // The range is checked on the 64-bit value before narrowing, so 3,000,000,000 raises the
      // index error instead of wrapping to a negative int32_t.
      if (count < 0 || count > INT32_MAX) RaiseArrayIndexError(node->Name, count);
      // Every array of this evaluator charges the same budget, arrayElements_.
      value = std::make_unique<TBRNArrayValuesValue>(node, int32_t(count), arrayElements_);
      break;
    }
    case tkArrayReference:
      value = std::make_unique<TBRNArrayValuesReferenceValue>(this, node);
      break;
    case tkArrayElement:
      value = std::make_unique<TBRNArrayElementReferenceValue>(this, node);
      break;
    case tkColumnReference:
    case tkOuterColumnReference:
    case tkRowColumnReference:
      value = std::make_unique<TBRNColumnReferenceValue>(this, node);
      break;
    case tkCursorReference:
      value = std::make_unique<TBRNCursorReferenceValue>(this, node);
      break;
    case tkDynamicParam:
      value = std::make_unique<TBRNDynamicParamValue>(node);
      break;
    case tkDynamicParamReference:
      value = std::make_unique<TBRNDynamicParamReferenceValue>(this, node);
      break;
    case tkFunction:
      if (isAggregate(node->Operation))
        value = std::make_unique<TBRNAggregateFunctionReferenceValue>(this, node);
      else if (node->Operation == opUserFunction)
        value = std::make_unique<TBRNRoutineValue>(this, node);
      // Any other function gets no value here and falls through to the base class below.
      break;
    case tkRoutineCall:
      value = std::make_unique<TBRNRoutineValue>(this, node);
      break;
    case tkStatementName:
      value = std::make_unique<TBRNStatementValue>(this, node);
      break;
    case tkRoutineParam:
      value = std::make_unique<TBRNRoutineParamValue>(node);
      break;
    case tkRoutineParamReference:
      value = std::make_unique<TBRNRoutineParamReferenceValue>(this, node);
      break;
    case tkRowValue:
      value = std::make_unique<TBRNRowValueValue>(node);
      break;
    case tkRowVariable:
      value = std::make_unique<TBRNRowVariableValue>(node);
      break;
    case tkOrderItem:
      value = std::make_unique<TBRNSelectColumnReferenceValue>(this, node);
      break;
    case tkStatementReference:
      value = std::make_unique<TBRNStatementReferenceValue>(this, node);
      break;
    case tkTableReference:
      value = std::make_unique<TBRNCursorValue>(this, node);
      break;
    case tkQuery: {
      // The following member of a set operation runs through its manager
      // only; every other subquery keeps a result cursor.
      const TBRNExprToken* link =
          node->ArgumentCount() > qpSetOperation ? node->Argument(qpSetOperation) : nullptr;
      // A set-operation link other than opNone marks this query as the following member of a set
      // operation.
      if (link != nullptr && link->Operation != opNone)
        value = std::make_unique<TBRNQueryManagerValue>(*this, node);
      else
        value = std::make_unique<TBRNQueryValue>(*this, node);
      break;
    }
    case tkVariable:
      value = std::make_unique<TBRNVariableValue>(node);
      break;
    case tkVariableReference:
      value = std::make_unique<TBRNVariableReferenceValue>(this, node);
      break;
    default:
      break;
  }
  // Everything else has the contained value of the parent.
  if (value == nullptr) return TBRNExprEvaluator::CreateTokenValue(node);
  node->SetOwnValue(std::move(value));
}

void TBRNLocalExprEvaluator::PrepareNode(TBRNExprToken* node) {
  switch (node->Kind) {
    case tkRoutineStatement:
      if (node->Operation == opUse) {
        // USE runs its handler at preparation, not at execution, and only when one is registered.
        if (TBRNStatementHandler handler = handlers_.Statement(opUse)) handler(*this, node);
      }
      break;
    case tkDynamicParamReference:
      // Dynamic parameter references get their values during preparation, ahead of evaluation.
      CreateTokenValue(node);
      break;
    default:
      break;
  }
}

void TBRNLocalExprEvaluator::SaveTokenValue(TBRNExprToken* node) {
  std::unique_ptr<TBRNValue> value = node->ReleaseOwnValue();
  // If Add throws, the value goes back to the node, so it is neither leaked nor lost.
  try {
    savedValues_.Add(value.get());
  } catch (...) {
    node->SetOwnValue(std::move(value));
    throw;
  }
  // Ownership passes to the list only after Add succeeded.
  value.release();
}

void TBRNLocalExprEvaluator::RestoreTokenValue(TBRNExprToken* node) {
  // Stack order: the most recently saved value goes to node, whichever node it came from, so saves
  // and restores must nest. With nothing saved the node is left alone.
  const int32_t count = savedValues_.GetCount();
  if (count == 0) return;
  // Ownership is taken before the entry leaves the list.
  std::unique_ptr<TBRNValue> saved(savedValues_.GetItem(count - 1));
  savedValues_.Delete(count - 1);
  node->SetOwnValue(std::move(saved));
}

void TBRNLocalExprEvaluator::EvaluateArguments(TBRNExprToken* node) {
  for (TBRNExprToken* argument : node->Arguments()) Evaluate(argument);
}

// ---- Stored routines

void TBRNLocalExprEvaluator::CallFunction(TBRNExprToken* node) {
  // Arguments are evaluated first so the routine runs on their current values; the node's own
  // value must be the TBRNRoutineValue made for user functions.
  EvaluateArguments(node);
  auto* routine = dynamic_cast<TBRNRoutineValue*>(node->GetOwnValue());
  if (routine == nullptr) RaiseInternalError("a function call has no routine value");
  routine->Execute();
}

namespace {

TBRNStatementValue* declaredStatementValue(const TBRNExprToken* reference) {
  // Follows the reference's Link; for a cursor declaration the statement is its argument 1.
  const TBRNExprToken* declared = reference != nullptr ? reference->Link : nullptr;
  if (declared != nullptr && declared->Kind == tkCursorDeclaration)
    declared = declared->ArgumentCount() > 1 ? declared->Argument(1) : nullptr;
  if (declared == nullptr) return nullptr;
  return dynamic_cast<TBRNStatementValue*>(declared->GetOwnValue());
}

}  // namespace

void TBRNLocalExprEvaluator::GetCursorAttribute(TBRNExprToken* node) {
  TBRNExprToken* cursorName = node->ArgumentCount() > 0 ? node->Argument(0) : nullptr;
  // Without a cursor name the result is left unchanged.
  if (cursorName == nullptr) return;
  TBRNStatementValue* statement = declaredStatementValue(cursorName);
  // A statement without a result cursor counts as a closed cursor.
  if (statement == nullptr || statement->GetResultCursor() == nullptr)
    TBRNStatementValue::RaiseCursorError(cursorName->Name, cursorName->Line, cursorName->Column,
                                         "An attempt was made to access a closed cursor");
  TBRNCursor& cursor = *statement->GetResultCursor();
  TBRNValue& result = *node->Value;
  switch (node->Operation) {
    case opBof:
      result.SetAsBoolean(cursor.GetBof());
      break;
    case opEof:
      result.SetAsBoolean(cursor.GetEof());
      break;
    case opColumnCount:
      result.SetAsInteger(cursor.GetCursorColumns().Count());
      break;
    case opColumnName: {
      TBRNExprToken* position = node->ArgumentCount() > 1 ? node->Argument(1) : nullptr;
      int32_t index = 0;
      if (position != nullptr) {
        Evaluate(position);
        // A NULL position reads as 0 and yields an empty name; positions count from 1, so 2 reads
        // columns.GetColumn(1).
        index = position->Value->GetNull() ? 0 : position->Value->GetAsInteger();
      }
      TBRNCursorColumns& columns = cursor.GetCursorColumns();
      result.SetAsString(index >= 1 && index <= columns.Count() ? columns.GetColumn(index - 1)->Name
                                                                : std::string());
      break;
    }
    case opRowCount:
      result.SetAsInteger(cursor.GetRowCount());
      break;
    case opSensitive:
      // Sensitivity comes from the statement handle, not the cursor.
      result.SetAsBoolean(statement->GetStatementHandle()->GetSensitive());
      break;
    default:
      break;
  }
}

void TBRNLocalExprEvaluator::GetStatementAttribute(TBRNExprToken* node) {
  TBRNExprToken* name = node->ArgumentCount() > 0 ? node->Argument(0) : nullptr;
  if (name == nullptr) return;
  TBRNStatementValue* statement = declaredStatementValue(name);
  // An unprepared statement raises the statement error, carrying the name's line and column both
  // in the text and in the exception.
  if (statement == nullptr || !statement->IsPrepared())
    throw EBRNException(
        kBRNStatementErrorCode,
        FormatText("An error occurred with the statement at line %s and column %s (%s)",
                   {std::to_string(name->Line), std::to_string(name->Column),
                    FormatText("An attempt was made to execute the unprepared statement %s",
                               {name->Name})}),
        name->Line, name->Column);
  // opStmtResult reads the execution result as a boolean; any other operation reads the rows
  // affected.
  if (node->Operation == opStmtResult)
    node->Value->SetAsBoolean(statement->GetStatementHandle()->GetExecutionResult());
  else
    node->Value->SetAsInteger(statement->GetStatementHandle()->GetRowsAffected());
}

// ---- Run-time attributes

void TBRNLocalExprEvaluator::GetAborted(TBRNExprToken* node) {
  // Reads false when no evaluator context is set.
  node->Value->SetAsBoolean(evaluatorContext_ != nullptr && evaluatorContext_->Aborted);
}

void TBRNLocalExprEvaluator::GetLoadingUpdates(TBRNExprToken* node) {
  // Reads context_ itself, so any kind of context answers here.
  node->Value->SetAsBoolean(context_ != nullptr && context_->LoadingUpdates);
}

void TBRNLocalExprEvaluator::GetCardinality(TBRNExprToken* node) {
  TBRNExprToken* array = node->ArgumentCount() > 0 ? node->Argument(0) : nullptr;
  // A missing argument or a value that is not an array reference gives NULL instead of an error.
  if (array == nullptr) return node->Value->SetNull(true);
  Evaluate(array);
  auto* reference = dynamic_cast<TBRNArrayValuesReferenceValue*>(array->GetOwnValue());
  if (reference == nullptr) return node->Value->SetNull(true);
  node->Value->SetAsInteger(reference->GetArray()->GetCardinality());
}

// ---- The session factory

void InstallLocalEvaluatorFactory(TBRNStatementHandlerFiller filler) {
  // The filler is captured by value and handed to each session's evaluator. Standard NULL behavior
  // is off when the session has no settings.
  SetSessionEvaluatorFactory(
      [filler](TBRNLocalSessionManager& session) -> std::unique_ptr<TBRNExpressionEvaluator> {
        const bool standardNulls = session.SessionSettings != nullptr &&
                                   session.SessionSettings->GetStandardNullBehavior();
        return std::make_unique<TBRNLocalExprEvaluator>(standardNulls, &session, filler);
      });
}

}  // namespace brn
