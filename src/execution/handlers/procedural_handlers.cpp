/*
 * Runs the statements of the procedural language: control flow, assignments, messages, USE, cursor
 * statements and dynamic SQL. FillProceduralHandlers maps each statement operation to a handler.
 * Each handler takes the evaluator and the statement node. It returns nullptr when the statement
 * completes normally, or a token that is a transfer (ITERATE, LEAVE, RAISE, RETRY). That token
 * passes up through enclosing handlers until a loop whose node it links to claims it. Loops check
 * the evaluator context's stop state after every step. Cursor and statement references reach their
 * runtime statement value through the declaration they link to.
 */
#include "execution/handlers/procedural_handlers.h"

#include <stdexcept>
#include <memory>
#include <string>
#include <utility>

#include "execution/cursors/local_cursor.h"
#include "execution/evaluator/evaluator_context.h"
#include "execution/evaluator/routine_values.h"
#include "execution/evaluator/statement_frames.h"
#include "execution/evaluator/statement_values.h"
#include "execution/handles/local_statement_manager.h"
#include "execution/queries/statement_table_transaction.h"
#include "foundation/text/collation.h"
#include "foundation/text/exception.h"
#include "foundation/text/string_helpers.h"
#include "foundation/values/param_value.h"
#include "sessions/databases/local_database_manager.h"
#include "sessions/local/local_session_manager.h"
#include "sql/tree/expr_token.h"
#include "sql/tree/expr_tree_algorithms.h"
#include "storage/cursors/cursor.h"
#include "storage/cursors/cursor_columns.h"

namespace brn {

namespace {

// FETCH orientations (the orientation node's Variant).
enum FetchOrientation : int32_t {
  // No orientation, and an orientation node that is absent, both leave the cursor where it is, so
  // such a FETCH only rereads the current row.
  foNone = 0,
  foNext = 1,
  foPrior = 2,
  foFirst = 3,
  foLast = 4,
  foAbsolute = 5,
  foRelative = 6,
};

TBRNExprToken* child(const TBRNExprToken* node, int32_t index) {
  // An index out of range gives nullptr instead of failing, which lets handlers treat absent
  // optional parts (USING lists, column lists, orientations) the same as missing ones.
  if (node == nullptr || index < 0 || index >= node->ArgumentCount()) return nullptr;
  return node->Argument(index);
}

TBRNEvaluatorContext& contextOf(TBRNLocalExprEvaluator& evaluator) {
  // Every handler that touches the context goes through here, so running a procedural statement
  // without a context fails with a logic_error rather than dereferencing null.
  TBRNEvaluatorContext* context = evaluator.GetEvaluatorContext();
  if (context == nullptr)
    throw std::logic_error("Procedural statements run in an evaluator context only");
  return *context;
}

bool truth(const TBRNExprToken* condition) {
  const TBRNValue* value = condition != nullptr ? condition->Value : nullptr;
  // A missing value, or a NULL, counts as false. So a WHILE whose condition is NULL never runs its
  // body, and a REPEAT whose UNTIL is NULL goes round again.
  return value != nullptr && !value->GetNull() && value->GetAsBoolean();
}

// Whether the transfer answered by a body is this statement's own.
bool ownTransfer(const TBRNExprToken* result, const TBRNExprToken* statement,
                 TBRNExprOperation operation) {
  // A transfer's Link names the statement it targets, so a LEAVE of an outer loop does not match
  // an inner one and passes on upward. The result must not be null.
  return result->Operation == operation && result->Link == statement;
}

// The statement value behind a cursor or statement reference; nullptr when
// the declaration has none (its block is not running).
TBRNStatementValue* statementValueOf(const TBRNExprToken* reference) {
  const TBRNExprToken* declared = reference != nullptr ? reference->Link : nullptr;
  // A cursor declaration keeps its statement value on its second argument; other references link
  // straight to the node that owns the value.
  if (declared != nullptr && declared->Kind == tkCursorDeclaration) declared = child(declared, 1);
  if (declared == nullptr) return nullptr;
  // The cast yields nullptr both when the node has no own value and when that value is not a
  // statement value.
  return dynamic_cast<TBRNStatementValue*>(declared->GetOwnValue());
}

// The statement value of a cursor with an open result, else 1000 "closed
// cursor" at the cursor name.
TBRNStatementValue& openCursor(const TBRNExprToken* cursorName) {
  if (cursorName == nullptr) throw std::logic_error("A cursor statement names no cursor");
  TBRNStatementValue* value = statementValueOf(cursorName);
  // Covers a declaration whose block is not running; a running one with no open result is rejected
  // by RequireOpenCursor just below.
  if (value == nullptr)
    TBRNStatementValue::RaiseCursorError(cursorName->Name, cursorName->Line, cursorName->Column,
                                         "An attempt was made to access a closed cursor");
  value->RequireOpenCursor(cursorName->Name, cursorName->Line, cursorName->Column);
  return *value;
}

TBRNStatementValue& declaredStatement(const TBRNExprToken* reference) {
  TBRNStatementValue* value = statementValueOf(reference);
  // The error reports the reference's own line and column in both the message text and the
  // exception.
  if (value == nullptr)
    throw EBRNException(
        kBRNStatementErrorCode,
        FormatText("An error occurred with the statement at line %s and column %s (%s)",
                   {std::to_string(reference->Line), std::to_string(reference->Column),
                    "The statement is not declared"}),
        reference->Line, reference->Column);
  return *value;
}

// The name an entry of a cursor column list gives: the text of its value
// (a constant, a variable holding the name, any text expression; NULL
// names nothing), or an identifier that is no variable taken as written.
std::string columnText(TBRNLocalExprEvaluator& evaluator, TBRNExprToken* column) {
  // An identifier that did not resolve to a variable is not evaluated; its name is the column name
  // as written.
  if (column->Kind == tkColumnReference) return column->Name;
  evaluator.Evaluate(column);
  const TBRNValue* value = column->Value;
  return value == nullptr || value->GetNull() ? std::string() : value->GetAsString();
}

// The cursor column that an entry of a column list names (raising when no
// visible column has that name), or without a list (column nullptr) the
// column at position; nullptr when there is none.
TBRNCursorColumn* listedColumn(TBRNLocalExprEvaluator& evaluator, TBRNCursor& cursor,
                               TBRNExprToken* column, int32_t position) {
  TBRNCursorColumns& columns = cursor.GetCursorColumns();
  // Without a list, position picks the column. Past the last column it gives nullptr, which
  // callers turn into a column count mismatch: with 3 columns, the fourth FETCH target asks for
  // position 3 and gets nullptr.
  if (column == nullptr) return position < columns.Count() ? columns.GetColumn(position) : nullptr;
  const std::string name = columnText(evaluator, column);
  // The match ignores case and the first column with that name wins.
  for (int32_t i = 0; i < columns.Count(); ++i)
    if (TextEqualsIgnoreCase(columns.GetColumn(i)->Name, name)) return columns.GetColumn(i);
  cursor.RaiseCursorError(FormatText("The column %s does not exist", {name}));
  return nullptr;
}

// The row buffer's value of the cursor column that column names (or of
// column position without a list); nullptr when there is none.
TBRNValue* cursorColumnValue(TBRNLocalExprEvaluator& evaluator, TBRNStatementValue& statement,
                             TBRNExprToken* column, int32_t position) {
  TBRNCursor* cursor = statement.GetResultCursor();
  TBRNCursorRow* row = statement.GetRow();
  // A statement value without a result cursor or a row buffer has no value to give.
  if (cursor == nullptr || row == nullptr) return nullptr;
  TBRNCursorColumn* found = listedColumn(evaluator, *cursor, column, position);
  // A cursor column that has no table column behind it gives nullptr as well, so callers report it
  // as a count mismatch.
  if (found == nullptr || found->GetTableColumn() == nullptr) return nullptr;
  // The row buffer is indexed by the table column's Index, not by the column's position in the
  // cursor.
  return row->Values.GetItem(found->GetTableColumn()->Index);
}

// ---- Control flow

TBRNExprToken* branchStatement(TBRNLocalExprEvaluator& evaluator, TBRNExprToken* node) {
  // IF and CASE share this handler: argument 0 lists the conditions and argument 1 the blocks,
  // paired by index, and a simple CASE adds its operand as argument 2.
  TBRNEvaluatorContext& context = contextOf(evaluator);
  TBRNExprToken* conditions = child(node, 0);
  TBRNExprToken* blocks = child(node, 1);
  // A simple CASE compares its operand with each WHEN value.
  TBRNExprToken* operand = node->Operation == opCaseStatement ? child(node, 2) : nullptr;
  // A node missing either list executes nothing and completes normally.
  if (conditions == nullptr || blocks == nullptr) return nullptr;
  if (operand != nullptr) {
    // The operand is evaluated once, before any WHEN value, and every WHEN compares against that
    // one result.
    evaluator.EvaluateStepExpression(operand);
    if (context.IsStopped()) return nullptr;
  }
  for (int32_t i = 0; i < conditions->ArgumentCount(); ++i) {
    TBRNExprToken* condition = conditions->Argument(i);
    TBRNExprToken* block = child(blocks, i);
    // A null condition is the ELSE branch; it is taken as soon as the loop reaches it.
    if (condition == nullptr) return evaluator.ExecuteBlock(block);
    evaluator.EvaluateStepExpression(condition);
    if (context.IsStopped()) return nullptr;
    bool taken = false;
    // NULL on either side never matches, so CASE x WHEN NULL and any WHEN with x NULL are both
    // skipped; otherwise CompareEvaluated must give 0.
    if (operand != nullptr)
      taken = !operand->Value->GetNull() && !condition->Value->GetNull() &&
              TBRNExprEvaluator::CompareEvaluated(operand, condition, 0) == 0;
    else
      taken = truth(condition);
    // Only the first branch taken runs, and its block's result is returned, so a transfer inside
    // it passes up to the enclosing loop.
    if (taken) return evaluator.ExecuteBlock(block);
  }
  return nullptr;
}

// LOOP has no condition; it ends only when the context stops, on its own LEAVE, or on a transfer
// that belongs to something else.
TBRNExprToken* loopStatement(TBRNLocalExprEvaluator& evaluator, TBRNExprToken* node) {
  TBRNEvaluatorContext& context = contextOf(evaluator);
  TBRNExprToken* body = child(node, 0);
  for (;;) {
    TBRNExprToken* result = evaluator.ExecuteBlock(body);
    // When stopped, the body's result is returned as it stands, without matching it against this
    // loop.
    if (context.IsStopped()) return result;
    if (result == nullptr || ownTransfer(result, node, opIterate)) continue;
    // Its own LEAVE is consumed here and becomes normal completion, so it goes no further up.
    if (ownTransfer(result, node, opLeave)) return nullptr;
    // Foreign transfers (an outer LEAVE or ITERATE, a RAISE, a RETRY) end this loop and pass up
    // unchanged.
    return result;
  }
}

// After an ITERATE the body runs again at once on the condition's last
// value, without evaluating it again.
TBRNExprToken* whileStatement(TBRNLocalExprEvaluator& evaluator, TBRNExprToken* node) {
  TBRNEvaluatorContext& context = contextOf(evaluator);
  TBRNExprToken* condition = child(node, 0);
  TBRNExprToken* body = child(node, 1);
  // The condition is tested before the first run, so the body may run zero times.
  evaluator.EvaluateStepExpression(condition);
  if (context.IsStopped()) return nullptr;
  while (truth(condition)) {
    TBRNExprToken* result = evaluator.ExecuteBlock(body);
    if (context.IsStopped()) return result;
    if (result == nullptr) {
      // Only after normal completion of the body is the condition evaluated again.
      evaluator.EvaluateStepExpression(condition);
      if (context.IsStopped()) return nullptr;
      continue;
    }
    if (ownTransfer(result, node, opIterate)) continue;
    if (ownTransfer(result, node, opLeave)) return nullptr;
    return result;
  }
  return nullptr;
}

// An ITERATE goes to the test without evaluating UNTIL again.
TBRNExprToken* repeatStatement(TBRNLocalExprEvaluator& evaluator, TBRNExprToken* node) {
  TBRNEvaluatorContext& context = contextOf(evaluator);
  TBRNExprToken* body = child(node, 0);
  TBRNExprToken* condition = child(node, 1);
  for (;;) {
    // The body always runs once before UNTIL is evaluated.
    TBRNExprToken* result = evaluator.ExecuteBlock(body);
    if (context.IsStopped()) return result;
    if (result == nullptr) {
      evaluator.EvaluateStepExpression(condition);
      if (context.IsStopped()) return nullptr;
    } else if (ownTransfer(result, node, opLeave)) {
      // Its own LEAVE ends the loop as normal completion.
      return nullptr;
    } else if (!ownTransfer(result, node, opIterate)) {
      // Any transfer that is not this loop's own passes up.
      return result;
    } else {
      // An own ITERATE becomes normal completion. Before UNTIL has ever been evaluated, truth sees
      // no value and the loop goes round again.
      result = nullptr;
    }
    if (truth(condition)) return result;
  }
}

// ITERATE, LEAVE, RAISE and RETRY do nothing themselves; returning their own node makes it the
// transfer that enclosing handlers match by Link.
TBRNExprToken* answerItself(TBRNLocalExprEvaluator&, TBRNExprToken* node) { return node; }

TBRNExprToken* abortStatement(TBRNLocalExprEvaluator& evaluator, TBRNExprToken*) {
  // Sets the context's Aborted flag and completes normally.
  contextOf(evaluator).Aborted = true;
  return nullptr;
}

TBRNExprToken* callStatement(TBRNLocalExprEvaluator& evaluator, TBRNExprToken* node) {
  TBRNExprToken* call = child(node, 0);
  if (call == nullptr) throw std::logic_error("A CALL statement names no procedure");
  // The routine value must exist on the call token before its arguments are evaluated and before
  // it is looked up below.
  evaluator.CreateTokenValue(call);
  evaluator.EvaluateArguments(call);
  auto* routine = dynamic_cast<TBRNRoutineValue*>(call->GetOwnValue());
  if (routine == nullptr) throw std::logic_error("A procedure call has no routine value");
  routine->Execute();
  return nullptr;
}

// ---- Assignments, messages and USE

TBRNExprToken* setStatement(TBRNLocalExprEvaluator& evaluator, TBRNExprToken* node) {
  // Pairs run in order: each evaluates its target, then its source, then assigns, before the next
  // pair starts. Null pairs are skipped.
  for (TBRNExprToken* pair : node->Arguments()) {
    if (pair == nullptr) continue;
    evaluator.Evaluate(pair->Left());
    evaluator.Evaluate(pair->Right());
    pair->Left()->Value->Assign(*pair->Right()->Value);
  }
  return nullptr;
}

// A missing message expression, or one that evaluates to NULL, gives an empty text.
std::string messageText(TBRNLocalExprEvaluator& evaluator, TBRNExprToken* node) {
  TBRNExprToken* text = child(node, 0);
  if (text == nullptr) return std::string();
  evaluator.Evaluate(text);
  return text->Value->GetNull() ? std::string() : text->Value->GetAsString();
}

TBRNExprToken* setLogMessage(TBRNLocalExprEvaluator& evaluator, TBRNExprToken* node) {
  // The text is evaluated even when no callback is set, so errors in it still surface.
  const std::string text = messageText(evaluator, node);
  TBRNEvaluatorContext& context = contextOf(evaluator);
  if (context.OnLogMessage) context.OnLogMessage(text);
  return nullptr;
}

TBRNExprToken* setStatusMessage(TBRNLocalExprEvaluator& evaluator, TBRNExprToken* node) {
  const std::string text = messageText(evaluator, node);
  TBRNEvaluatorContext& context = contextOf(evaluator);
  if (context.OnStatusMessage) context.OnStatusMessage(text);
  return nullptr;
}

TBRNExprToken* setProgress(TBRNLocalExprEvaluator& evaluator, TBRNExprToken* node) {
  TBRNExprToken* percent = child(node, 0);
  if (percent == nullptr) return nullptr;
  evaluator.Evaluate(percent);
  TBRNEvaluatorContext& context = contextOf(evaluator);
  if (!context.OnProgress) return nullptr;
  // A NULL percent is reported as 0. Because Aborted is assigned from the answer, a true answer
  // also clears an Aborted flag that was set earlier.
  const bool go = context.OnProgress(percent->Value->GetNull() ? 0 : percent->Value->GetAsInteger());
  context.Aborted = !go;
  return nullptr;
}

TBRNExprToken* useStatement(TBRNLocalExprEvaluator& evaluator, TBRNExprToken* node) {
  TBRNEvaluatorContext& context = contextOf(evaluator);
  // The default database is restored first. A USE without a name, or naming the default database
  // (ignoring case), therefore reverts to it without opening anything.
  context.RestoreDefaultDatabase();
  const TBRNExprToken* name = child(node, 0);
  if (name == nullptr) return nullptr;
  if (context.DefaultDatabase != nullptr &&
      TextEqualsIgnoreCase(name->Name, context.DefaultDatabase->GetDatabaseName()))
    return nullptr;
  TBRNLocalSessionManager* session = evaluator.GetSession();
  if (session == nullptr) throw std::logic_error("USE needs a session");
  auto* database = dynamic_cast<TBRNLocalDatabaseManager*>(
      session->OpenDatabase(name->Name, kBRNLockShared));
  if (database == nullptr) throw std::logic_error("The session opened no local database");
  context.SetCurrentDatabase(database);
  return nullptr;
}

// ---- Cursor statements

TBRNExprToken* openStatement(TBRNLocalExprEvaluator& evaluator, TBRNExprToken* node) {
  TBRNExprToken* cursorName = child(node, 0);
  TBRNExprToken* usingList = child(node, 1);
  // USING values are evaluated before the cursor is looked up, so an error in them comes before a
  // closed-cursor error.
  if (usingList != nullptr) evaluator.EvaluateArguments(usingList);
  TBRNStatementValue* value = statementValueOf(cursorName);
  if (value == nullptr)
    TBRNStatementValue::RaiseCursorError(cursorName->Name, cursorName->Line, cursorName->Column,
                                         "An attempt was made to access a closed cursor");
  // Execute gets the cursor name's position so that its errors point at the OPEN's cursor
  // reference.
  value->Execute(usingList, cursorName->Line, cursorName->Column);
  return nullptr;
}

TBRNExprToken* closeStatement(TBRNLocalExprEvaluator&, TBRNExprToken* node) {
  // Closing a cursor whose block is not running does nothing; no error is raised.
  if (TBRNStatementValue* value = statementValueOf(child(node, 0))) value->Close(true);
  return nullptr;
}

void moveCursor(TBRNLocalExprEvaluator& evaluator, TBRNCursor& cursor, TBRNExprToken* orientation) {
  const int32_t kind = orientation != nullptr ? orientation->Variant : foNone;
  int32_t count = 0;
  // Only ABSOLUTE and RELATIVE carry an amount. A NULL amount counts as 0.
  if (kind == foAbsolute || kind == foRelative) {
    TBRNExprToken* amount = child(orientation, 0);
    evaluator.Evaluate(amount);
    count = amount->Value->GetNull() ? 0 : amount->Value->GetAsInteger();
  }
  switch (kind) {
    case foNext:
      cursor.NextRow();
      break;
    case foPrior:
      cursor.PriorRow();
      break;
    case foFirst:
      cursor.FirstRow();
      break;
    case foLast:
      cursor.LastRow();
      break;
    case foAbsolute:
      // ABSOLUTE goes by the row's sequence number rather than by stepping.
      cursor.SetToSequenceNumber(count);
      break;
    case foRelative:
      // RELATIVE steps one row at a time and stops early at EOF or BOF. RELATIVE -2 makes two
      // PriorRow calls unless BOF comes first, and RELATIVE 0 makes none.
      for (int32_t i = 0; i < count && !cursor.GetEof(); ++i) cursor.NextRow();
      for (int32_t i = 0; i > count && !cursor.GetBof(); --i) cursor.PriorRow();
      break;
    default:
      break;
  }
}

TBRNExprToken* fetchStatement(TBRNLocalExprEvaluator& evaluator, TBRNExprToken* node) {
  // In FETCH the orientation is argument 0 and the cursor name argument 1.
  TBRNExprToken* cursorName = child(node, 1);
  TBRNStatementValue& value = openCursor(cursorName);
  moveCursor(evaluator, *value.GetResultCursor(), child(node, 0));
  // The row buffer is reloaded after the move, so the targets receive the new current row.
  value.ReadCurrentRow(false);
  TBRNExprToken* pairs = child(node, 2);
  if (pairs == nullptr) return nullptr;
  // Each pair's Left is an optional column name entry and its Right the target. Without names, the
  // i-th target takes the i-th cursor column.
  for (int32_t i = 0; i < pairs->ArgumentCount(); ++i) {
    TBRNExprToken* pair = pairs->Argument(i);
    TBRNExprToken* target = pair != nullptr ? pair->Right() : nullptr;
    if (target == nullptr)
      value.RaiseColumnCountMismatch(cursorName->Name, "FETCH", cursorName->Line,
                                     cursorName->Column);
    // The target is evaluated before the source column is looked up; a column that cannot be found
    // or used then raises a count mismatch.
    evaluator.Evaluate(target);
    TBRNValue* source = cursorColumnValue(evaluator, value, pair->Left(), i);
    if (source == nullptr)
      value.RaiseColumnCountMismatch(cursorName->Name, "FETCH", cursorName->Line,
                                     cursorName->Column);
    target->Value->Assign(*source);
  }
  return nullptr;
}

// A row written through a routine's cursor (INSERT INTO, UPDATE or DELETE
// of a cursor) is a statement of its own: its frame nests in the frame of
// the statement that runs the routine, so that when that statement fails,
// the row goes back with the rest of it. Outside every statement the row
// stands once written, as a statement of its own does.
template <typename Write>
void writeThroughCursor(TBRNLocalExprEvaluator& evaluator, TBRNCursor& cursor, Write&& write) {
  // The frame opened here nests in the frame of the statement that runs the routine, per the
  // comment above.
  TBRNStatementFrames& frames = evaluator.StatementFrames();
  TBRNStatementFrames::TScope frame(frames);
  if (auto* local = dynamic_cast<TBRNLocalCursor*>(&cursor)) {
    // Only a local cursor gets a statement table transaction around the write; other cursors are
    // written directly inside the frame.
    TBRNStatementTableTransaction transaction(*local, frames, false, true);
    write();
    transaction.Commit();
  } else {
    write();
  }
  // This line is reached only when write returns; an exception leaves both the transaction and the
  // frame scope without Commit or Complete.
  frame.Complete();
}

TBRNExprToken* insertStatement(TBRNLocalExprEvaluator& evaluator, TBRNExprToken* node) {
  TBRNExprToken* cursorName = child(node, 0);
  TBRNStatementValue& value = openCursor(cursorName);
  TBRNCursor& cursor = *value.GetResultCursor();
  // The new row starts cleared, so columns that no pair names are inserted in their cleared state.
  std::unique_ptr<TBRNCursorRow> row = cursor.CreateRow();
  row->Clear();
  TBRNExprToken* pairs = child(node, 1);
  writeThroughCursor(evaluator, cursor, [&] {
    // Sources are evaluated inside the write, so any error they raise falls within the frame and
    // undoes nothing beyond it.
    for (int32_t i = 0; pairs != nullptr && i < pairs->ArgumentCount(); ++i) {
      TBRNExprToken* pair = pairs->Argument(i);
      TBRNExprToken* source = pair != nullptr ? pair->Right() : nullptr;
      if (source == nullptr)
        value.RaiseColumnCountMismatch(cursorName->Name, "INSERT", cursorName->Line,
                                       cursorName->Column);
      evaluator.Evaluate(source);
      // The column comes by name when the pair names one, else by the pair's position, as in
      // FETCH.
      TBRNCursorColumn* column = listedColumn(evaluator, cursor, pair->Left(), i);
      if (column == nullptr || column->GetTableColumn() == nullptr)
        value.RaiseColumnCountMismatch(cursorName->Name, "INSERT", cursorName->Line,
                                       cursorName->Column);
      row->Values.GetItem(column->GetTableColumn()->Index)->Assign(*source->Value);
    }
    // The row is inserted once, after every pair has been assigned.
    cursor.InsertRow(*row);
  });
  return nullptr;
}

TBRNExprToken* updateStatement(TBRNLocalExprEvaluator& evaluator, TBRNExprToken* node) {
  TBRNExprToken* cursorName = child(node, 0);
  TBRNStatementValue& value = openCursor(cursorName);
  // An UPDATE needs a current row; this check runs before any frame is opened.
  value.RequireActiveRow(cursorName->Name, cursorName->Line, cursorName->Column);
  TBRNCursor& cursor = *value.GetResultCursor();
  writeThroughCursor(evaluator, cursor, [&] {
    // The row buffer is reread inside the frame before being changed, which makes the later
    // UpdateRow act on the buffer the cursor just read.
    value.ReadCurrentRow(true);
    TBRNCursorRow& row = *value.GetRow();
    try {
      TBRNExprToken* pairs = child(node, 1);
      for (int32_t i = 0; pairs != nullptr && i < pairs->ArgumentCount(); ++i) {
        TBRNExprToken* pair = pairs->Argument(i);
        // Unlike INSERT, incomplete pairs here are skipped rather than raised.
        if (pair == nullptr || pair->Left() == nullptr || pair->Right() == nullptr) continue;
        evaluator.Evaluate(pair->Right());
        TBRNValue* target = cursorColumnValue(evaluator, value, pair->Left(), i);
        if (target == nullptr)
          value.RaiseColumnCountMismatch(cursorName->Name, "UPDATE", cursorName->Line,
                                         cursorName->Column);
        target->Assign(*pair->Right()->Value);
      }
      cursor.UpdateRow(row);
    } catch (...) {
      // On any failure the started row edit is cancelled before the error passes on.
      try {
        cursor.CancelRow(row);
      } catch (...) {  // the update's error passes on
      }
      // The original error is rethrown; a failure of CancelRow is dropped so that it does not
      // replace it.
      throw;
    }
  });
  return nullptr;
}

TBRNExprToken* deleteStatement(TBRNLocalExprEvaluator& evaluator, TBRNExprToken* node) {
  TBRNExprToken* cursorName = child(node, 0);
  TBRNStatementValue& value = openCursor(cursorName);
  value.RequireActiveRow(cursorName->Name, cursorName->Line, cursorName->Column);
  TBRNCursor& cursor = *value.GetResultCursor();
  writeThroughCursor(evaluator, cursor, [&] {
    // The buffer is reread inside the frame so that DeleteRow gets the current row.
    value.ReadCurrentRow(false);
    cursor.DeleteRow(*value.GetRow());
  });
  // After the delete the buffer is reread, so it reflects wherever the cursor now stands.
  value.ReadCurrentRow(false);
  return nullptr;
}

TBRNExprToken* refreshStatement(TBRNLocalExprEvaluator&, TBRNExprToken* node) {
  // Requires an open cursor exactly as FETCH does.
  openCursor(child(node, 0)).GetResultCursor()->RefreshCursor();
  return nullptr;
}

// ---- Dynamic statements

// The position errors of a dynamic text are reported at: its expression's
// leftmost operand.
void textPosition(TBRNExprToken* expression, int32_t& line, int32_t& column) {
  // For a text built as 'SELECT ' || x, errors point at the string literal; an expression with no
  // operands reports its own position.
  const TBRNExprToken* leftmost = LeftmostOperand(expression);
  if (leftmost == nullptr) leftmost = expression;
  line = leftmost->Line;
  column = leftmost->Column;
}

TBRNExprToken* prepareStatement(TBRNLocalExprEvaluator& evaluator, TBRNExprToken* node) {
  TBRNExprToken* reference = child(node, 0);
  TBRNExprToken* text = child(node, 1);
  // The text is evaluated before Prepare receives it as a string, together with the position of
  // its leftmost operand.
  evaluator.Evaluate(text);
  int32_t line = 0;
  int32_t column = 0;
  textPosition(text, line, column);
  declaredStatement(reference).Prepare(text->Value->GetAsString(), line, column);
  return nullptr;
}

TBRNExprToken* executeStatement(TBRNLocalExprEvaluator& evaluator, TBRNExprToken* node) {
  TBRNExprToken* reference = child(node, 0);
  TBRNExprToken* usingList = child(node, 1);
  // Same sequence as OPEN, but the reference must be a declared statement, and an inactive one
  // raises the statement error instead of a closed-cursor error.
  if (usingList != nullptr) evaluator.EvaluateArguments(usingList);
  declaredStatement(reference).Execute(usingList, reference->Line, reference->Column);
  return nullptr;
}

TBRNExprToken* unprepareStatement(TBRNLocalExprEvaluator&, TBRNExprToken* node) {
  // Unpreparing a statement whose block is not running does nothing.
  if (TBRNStatementValue* value = statementValueOf(child(node, 0))) value->Unprepare();
  return nullptr;
}

// Frees the handle (and the result cursor it answered) on every exit.
class ImmediateStatement {
 public:
  // The handle is prepared in the constructor. When that throws, the object never exists and its
  // destructor does not run.
  ImmediateStatement(TBRNLocalDatabaseManager& database, const std::string& sql, int32_t line,
                     int32_t column)
      : handle_(TBRNLocalStatementManager::Prepare(database, sql, line, column)) {}
  ~ImmediateStatement() {
    // The result cursor is freed before the handle that answered it.
    freeCursor();
    try {
      // Freeing the handle cannot raise out of the destructor.
      TBRNLocalStatementManager::FreeStatement(handle_);
    } catch (...) {  // the free logged its failure
    }
  }
  ImmediateStatement(const ImmediateStatement&) = delete;
  ImmediateStatement& operator=(const ImmediateStatement&) = delete;

  TBRNLocalStatementManager& Handle() const { return *handle_; }
  void Run() {
    // The cursor the statement answered is kept only so freeCursor can release it.
    cursor_ = handle_->ExecuteStatement();
  }
  // std::exchange clears the member first, so a second call finds nullptr and returns at once.
  void freeCursor() noexcept {
    TBRNCursor* cursor = std::exchange(cursor_, nullptr);
    if (cursor == nullptr) return;
    TBRNLocalDatabaseManager& database = handle_->Database;
    // The cursor is deleted only when it is still registered under its handle in the database's
    // Cursors table, and as that same object; otherwise it is left alone.
    if (cursor->Handle == 0 || database.Cursors.FindObject(cursor->Handle) != cursor) return;
    try {
      // The cursor leaves the table before it is deleted, so the table keeps no pointer to freed
      // memory.
      database.Cursors.RemoveObject(cursor, false);
      delete cursor;
    } catch (...) {  // a cursor's close logs its own failure
    }
  }

 private:
  TBRNLocalStatementManager* handle_;
  TBRNCursor* cursor_ = nullptr;
};

TBRNExprToken* executeImmediate(TBRNLocalExprEvaluator& evaluator, TBRNExprToken* node) {
  TBRNExprToken* text = child(node, 0);
  TBRNExprToken* usingList = child(node, 1);
  int32_t line = 0;
  int32_t column = 0;
  // The position is read from the tree before evaluation and is used both for the prepare and for
  // every wrapped error.
  textPosition(text, line, column);
  evaluator.Evaluate(text);
  if (usingList != nullptr) evaluator.EvaluateArguments(usingList);
  TBRNEvaluatorContext& context = contextOf(evaluator);
  // EXECUTE IMMEDIATE runs against the current database, which USE sets.
  if (context.CurrentDatabase == nullptr)
    throw std::logic_error("EXECUTE IMMEDIATE needs a current database");
  // A failure of the prepare (a syntax error) passes unchanged.
  ImmediateStatement statement(*context.CurrentDatabase, text->Value->GetAsString(), line, column);
  // Builds the same statement error text as declaredStatement, placed at the dynamic text's
  // position.
  const auto wrapped = [&](int32_t code, const std::string& detail) {
    return EBRNException(
        code,
        FormatText("An error occurred with the statement at line %s and column %s (%s)",
                   {std::to_string(line), std::to_string(column), detail}),
        line, column);
  };
  // Parameter copy-in, the run and the copy-out share one wrapper, so an error in any of them is
  // reported at the text's position.
  try {
    CopyParamsIn(usingList, *statement.Handle().Params);
    statement.Run();
    CopyParamsOut(usingList, *statement.Handle().Params);
  } catch (const EBRNException& error) {
    // Engine errors keep their own code, and their message becomes the detail of the wrapped text.
    throw wrapped(error.ErrorCode, error.ErrorMessage);
  } catch (const std::exception& error) {
    // Any other standard exception is reported with the statement error code.
    throw wrapped(kBRNStatementErrorCode, error.what());
  }
  return nullptr;
}

}  // namespace

// IF and CASE share one handler, and the four transfer statements answer themselves.
void FillProceduralHandlers(TBRNStatementHandlers& handlers) {
  handlers.SetStatement(opAbort, abortStatement);
  handlers.SetStatement(opCall, callStatement);
  handlers.SetStatement(opCaseStatement, branchStatement);
  handlers.SetStatement(opClose, closeStatement);
  handlers.SetStatement(opDeleteStatement, deleteStatement);
  handlers.SetStatement(opExecute, executeStatement);
  handlers.SetStatement(opExecuteImmediate, executeImmediate);
  handlers.SetStatement(opFetch, fetchStatement);
  handlers.SetStatement(opIfStatement, branchStatement);
  handlers.SetStatement(opInsertStatement, insertStatement);
  handlers.SetStatement(opIterate, answerItself);
  handlers.SetStatement(opLeave, answerItself);
  handlers.SetStatement(opLoop, loopStatement);
  handlers.SetStatement(opOpen, openStatement);
  handlers.SetStatement(opPrepare, prepareStatement);
  handlers.SetStatement(opRaise, answerItself);
  handlers.SetStatement(opRefresh, refreshStatement);
  handlers.SetStatement(opRepeatStatement, repeatStatement);
  handlers.SetStatement(opRetry, answerItself);
  handlers.SetStatement(opSetVariable, setStatement);
  handlers.SetStatement(opSetLogMessage, setLogMessage);
  handlers.SetStatement(opSetProgress, setProgress);
  handlers.SetStatement(opSetStatusMessage, setStatusMessage);
  handlers.SetStatement(opUnprepare, unprepareStatement);
  handlers.SetStatement(opUpdateStatement, updateStatement);
  handlers.SetStatement(opUse, useStatement);
  handlers.SetStatement(opWhile, whileStatement);
}

}  // namespace brn
