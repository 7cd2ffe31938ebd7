// The statements of the procedural language: one parse method per keyword,
// dispatched by ParseProceduralStatement through RoutineStatementParsers.
//
// Every statement is one tkRoutineStatement node whose Operation is the
// statement code; it is created on the statement's keyword and carries the
// keyword's line. Optional parts that are not written are nullptr arguments
// at their fixed index. A pair node (SET, FETCH, cursor INSERT and UPDATE) is
// a tkList with the two sides in Left and Right.

#include <string>
#include <string_view>
#include <utility>

#include "foundation/text/collation.h"
#include "sql/parser/expr_parser.h"
#include "sql/tree/expr_token.h"

namespace brn {

namespace {

// Keyword list handed to Expected by ParseProceduralStatement when no parser matches the current
// word and pcExceptionHandling is set; it names RAISE, which kStatements leaves out.
constexpr std::string_view kStatementsInHandler =
    "BEGIN, DECLARE, RAISE, SET, ABORT, IF, CASE, LOOP, REPEAT, WHILE, ITERATE, LEAVE, USE, "
    "START, COMMIT, ROLLBACK, PREPARE, EXECUTE, UNPREPARE, OPEN, CLOSE, FETCH, INSERT, UPDATE, "
    "DELETE";
// The same keyword list for contexts without pcExceptionHandling.
constexpr std::string_view kStatements =
    "BEGIN, DECLARE, SET, ABORT, IF, CASE, LOOP, REPEAT, WHILE, ITERATE, LEAVE, USE, START, "
    "COMMIT, ROLLBACK, PREPARE, EXECUTE, UNPREPARE, OPEN, CLOSE, FETCH, INSERT, UPDATE, DELETE";
// Message for RAISE without ERROR outside a handler and for RETRY without pcRetry.
constexpr std::string_view kNoExceptionHandling =
    "exception handling statements and functions not allowed";

// Routine texts stored by engine versions before 2.04 name columns and
// tables literally: such an entry, parsed as a column reference or function
// call, becomes a character constant holding the name.
void makeLiteralName(TBRNExprToken* Node, bool ClearDatabase) {
  // Only column references and function calls are rewritten; a null node or any other kind is left
  // as it is, so callers may pass whatever was parsed.
  if (!Node || (Node->Kind != tkColumnReference && Node->Kind != tkFunction)) return;
  // A name written like a call keeps no arguments as a constant.
  for (int32_t i = 0; i < Node->ArgumentCount(); ++i) {
    // Each argument subtree is freed before the count drops to zero, because after
    // SetArgumentCount(0) the node no longer reaches them.
    TBRNExprToken* argument = Node->Argument(i);
    FreeExprTree(argument);
  }
  Node->SetArgumentCount(0);
  // The node becomes a character constant whose Text is the former Name; Name is cleared so the
  // constant does not also read as a name.
  Node->Kind = tkConstant;
  Node->Operation = opNone;
  Node->Text = Node->Name;
  Node->Name.clear();
  // ParseStartTransactionStatement passes true, so a table written as db.table keeps only the
  // table name; cursor column lists pass false and keep the database name.
  if (ClearDatabase) Node->SetDatabaseName(std::string());
  Node->SetDataType(dtChar);
}

}  // namespace

// Fills the two dispatch tables. A code's slot is its distance from the first code of its range: a
// routine code three past FirstRoutineStatementCode lands in slot 3 of RoutineStatementParsers.
void TBRNExprParser::registerProceduralParsers() {
  const auto statement = [this](TBRNExprOperation Code, TBRNParseMethod Method) {
    StatementParsers[size_t(Code - FirstStatementCode)] = Method;
  };
  statement(opBackup, &TBRNExprParser::ParseBackupStatement);
  statement(opRestore, &TBRNExprParser::ParseRestoreStatement);
  statement(opCompare, &TBRNExprParser::ParseCompareStatement);
  statement(opMigrate, &TBRNExprParser::ParseMigrateStatement);
  statement(opRepair, &TBRNExprParser::ParseRepairStatement);
  statement(opVerify, &TBRNExprParser::ParseVerifyStatement);
  statement(opOptimize, &TBRNExprParser::ParseOptimizeStatement);
  statement(opEmpty, &TBRNExprParser::ParseEmptyStatement);
  statement(opImport, &TBRNExprParser::ParseImportStatement);
  statement(opExport, &TBRNExprParser::ParseExportStatement);
  statement(opPublish, &TBRNExprParser::ParsePublishStatement);
  statement(opUnpublish, &TBRNExprParser::ParseUnpublishStatement);
  statement(opSaveUpdates, &TBRNExprParser::ParseSaveStatement);
  statement(opLoadUpdates, &TBRNExprParser::ParseLoadStatement);
  statement(opCopyFile, &TBRNExprParser::ParseCopyStatement);
  // opSet here fills the statement table with ParseSetStoreStatement; the routine SET uses the
  // separate code opSetVariable and ParseSetStatement.
  statement(opSet, &TBRNExprParser::ParseSetStoreStatement);
  statement(opDisconnect, &TBRNExprParser::ParseDisconnectStatement);
  statement(opRemove, &TBRNExprParser::ParseRemoveStatement);
  statement(opReset, &TBRNExprParser::ParseResetStatement);

  // ParseProceduralStatement looks up only this table.
  const auto routine = [this](TBRNExprOperation Code, TBRNParseMethod Method) {
    RoutineStatementParsers[size_t(Code - FirstRoutineStatementCode)] = Method;
  };
  routine(opAbort, &TBRNExprParser::ParseAbortStatement);
  routine(opCall, &TBRNExprParser::ParseCallStatement);
  routine(opCaseStatement, &TBRNExprParser::ParseCaseStatement);
  routine(opClose, &TBRNExprParser::ParseCloseStatement);
  routine(opCommit, &TBRNExprParser::ParseCommitStatement);
  routine(opDeclare, &TBRNExprParser::ParseDeclareStatement);
  routine(opDeleteStatement, &TBRNExprParser::ParseCursorDeleteStatement);
  routine(opExecute, &TBRNExprParser::ParseExecuteStatement);
  routine(opFetch, &TBRNExprParser::ParseFetchStatement);
  routine(opIfStatement, &TBRNExprParser::ParseIfStatement);
  routine(opInsertStatement, &TBRNExprParser::ParseCursorInsertStatement);
  routine(opIterate, &TBRNExprParser::ParseIterateStatement);
  routine(opLeave, &TBRNExprParser::ParseLeaveStatement);
  // LOOP, REPEAT and WHILE take a label, which TBRNParseMethod cannot pass, so these entries read
  // it from pendingLabel.
  routine(opLoop, &TBRNExprParser::parseLoopEntry);
  routine(opOpen, &TBRNExprParser::ParseOpenStatement);
  routine(opPrepare, &TBRNExprParser::ParsePrepareStatement);
  routine(opRaise, &TBRNExprParser::ParseRaiseStatement);
  routine(opRefresh, &TBRNExprParser::ParseRefreshStatement);
  routine(opRepeatStatement, &TBRNExprParser::parseRepeatEntry);
  routine(opRetry, &TBRNExprParser::ParseRetryStatement);
  routine(opRollback, &TBRNExprParser::ParseRollbackStatement);
  routine(opSetVariable, &TBRNExprParser::ParseSetStatement);
  routine(opStart, &TBRNExprParser::ParseStartTransactionStatement);
  routine(opUnprepare, &TBRNExprParser::ParseUnprepareStatement);
  routine(opUpdateStatement, &TBRNExprParser::ParseCursorUpdateStatement);
  routine(opUse, &TBRNExprParser::ParseUseStatement);
  routine(opWhile, &TBRNExprParser::parseWhileEntry);
}

TBRNExprToken* TBRNExprParser::ParseProceduralStatement(TBRNParseFlags Flags,
                                                        const std::string& Label) {
  // The line is marked before the keyword is looked up, so the node built on the keyword carries
  // the keyword's line.
  MarkStatementLine();
  const TBRNParseMethod method = RoutineStatementParser(LookupRoutineStatement());
  // Which keyword list is reported depends on pcExceptionHandling.
  if (!method) Expected((Flags & pcExceptionHandling) ? kStatementsInHandler : kStatements);
  // Set for every statement; only the LOOP, REPEAT and WHILE entries read it.
  pendingLabel = Label;
  // The new statement is held by the parsed tree while the terminator is checked and is passed to
  // the caller by Release only after that.
  TBRNParsedTree statement((this->*method)(Flags));
  // The terminator is required only when pcTerminator is set.
  if (Flags & pcTerminator) ExpectToken(uint8_t(GetTerminator()));
  return statement.Release();
}

TBRNExprToken* TBRNExprParser::parseLoopEntry(TBRNParseFlags Flags) {
  // The label is moved into a local before the body is parsed, because statements nested in the
  // body run ParseProceduralStatement again and overwrite pendingLabel.
  const std::string label = std::move(pendingLabel);
  return ParseLoopStatement(Flags, label);
}

TBRNExprToken* TBRNExprParser::parseRepeatEntry(TBRNParseFlags Flags) {
  const std::string label = std::move(pendingLabel);
  return ParseRepeatStatement(Flags, label);
}

TBRNExprToken* TBRNExprParser::parseWhileEntry(TBRNParseFlags Flags) {
  const std::string label = std::move(pendingLabel);
  return ParseWhileStatement(Flags, label);
}

// After END LOOP, END REPEAT or END WHILE: the statement's label must be
// repeated unless the terminator follows. An unlabelled statement leaves a
// stray word to the terminator check.
void TBRNExprParser::parseEndLabel(const std::string& Label) {
  // With Label "outer": "END LOOP ;" and "END LOOP outer" are accepted, the latter
  // case-insensitively; "END LOOP inner" reports outer as expected.
  if (Label.empty() || IsToken(uint8_t(GetTerminator()))) return;
  if (!IsIdentifierToken() || !TextEqualsIgnoreCase(TokenText(), Label)) Expected(Label);
  NextToken();
}

// "USING" v {"," v}, or an empty list when USING is not written.
TBRNExprToken* TBRNExprParser::parseUsingList(TBRNParseFlags Flags) {
  // The list is created even when USING is absent, so the statement keeps its argument layout; no
  // USING means a list with no arguments.
  TBRNParsedTree list(NewNode(tkList, opNone));
  if (AcceptKeyword("USING")) {
    do {
      // Each value is parsed with pcColumnQualifier added to the caller's flags.
      list->AddArgument(ParseDisjunction(Flags | pcColumnQualifier));
    } while (AcceptToken(uint8_t(',')));
  }
  return list.Release();
}

// Each column becomes the Left of a new pair in Pairs.
void TBRNExprParser::parseCursorColumns(TBRNExprToken* Pairs, TBRNParseFlags Flags) {
  // Without '(' nothing is added, and parseCursorPairValues then creates the pairs itself.
  if (!AcceptToken(uint8_t('('))) return;
  do {
    // The pair is attached to Pairs before its column is parsed, so it already belongs to the
    // statement tree while the column is read.
    TBRNExprToken* pair = NewNode(tkList, opNone);
    Pairs->AddArgument(pair);
    pair->SetLeft(ParseValueExpression(Flags));
    // Under pcLiteralNames a column written as a name becomes a character constant; its database
    // name is kept.
    if (Flags & pcLiteralNames) makeLiteralName(pair->Left(), false);
  } while (AcceptToken(uint8_t(',')));
  ExpectToken(uint8_t(')'));
}

// "v {"," v}": the i-th value becomes the Right of the i-th pair; pairs are
// added where the columns run out (or none were written).
void TBRNExprParser::parseCursorPairValues(
    TBRNExprToken* Pairs, TBRNParseFlags Flags,
    TBRNExprToken* (TBRNExprParser::*ParseValue)(TBRNParseFlags)) {
  // With columns (a, b) and values x, y, z: x and y become the Rights of the a and b pairs, and z
  // gets a new pair with no Left. With columns (a, b, c) and one value, the b and c pairs keep no
  // Right.
  int32_t index = 0;
  do {
    if (index >= Pairs->ArgumentCount()) Pairs->AddArgument(NewNode(tkList, opNone));
    Pairs->Argument(index)->SetRight((this->*ParseValue)(Flags));
    ++index;
  } while (AcceptToken(uint8_t(',')));
}

// ABORT has no arguments; only the keyword is consumed.
TBRNExprToken* TBRNExprParser::ParseAbortStatement(TBRNParseFlags) {
  TBRNExprToken* statement = NewNode(tkRoutineStatement, opAbort);
  NextToken();
  return statement;
}

TBRNExprToken* TBRNExprParser::ParseCallStatement(TBRNParseFlags Flags) {
  // CALL keeps the routine call as its single argument.
  TBRNParsedTree statement(NewNode(tkRoutineStatement, opCall));
  NextToken();
  statement->AddArgument(ParseRoutineCall(Flags));
  return statement.Release();
}

TBRNExprToken* TBRNExprParser::ParseCaseStatement(TBRNParseFlags Flags) {
  // Arguments: 0 the condition list, 1 the body list, and 2 the operand of a simple CASE.
  TBRNParsedTree statement(NewNode(tkRoutineStatement, opCaseStatement));
  NextToken();
  // A simple CASE keeps its operand once, as argument 2; the condition list
  // then holds the WHEN values it is compared with.
  TBRNParsedTree operand;
  // An operand is parsed only when the word after CASE is not WHEN; a searched CASE has none.
  if (!IsKeyword("WHEN")) operand.Reset(ParseDisjunction(Flags));
  TBRNExprToken* conditions = NewNode(tkList, opCaseConditions);
  statement->AddArgument(conditions);
  TBRNExprToken* bodies = NewNode(tkList, opCaseResults);
  statement->AddArgument(bodies);
  // At least one WHEN is required, so CASE ELSE or CASE END is reported here.
  CheckKeyword("WHEN");
  while (AcceptKeyword("WHEN")) {
    conditions->AddArgument(ParseDisjunction(Flags));
    ExpectKeyword("THEN");
    bodies->AddArgument(ParseBlock(Flags & ~pcBeginBlock, std::string()));
  }
  if (AcceptKeyword("ELSE")) {
    // ELSE is marked by a nullptr condition beside its body, so the condition and body lists keep
    // equal counts.
    conditions->AddArgument(nullptr);
    bodies->AddArgument(ParseBlock(Flags & ~pcBeginBlock, std::string()));
  }
  ExpectKeyword("END");
  ExpectKeyword("CASE");
  // The operand is added only after END CASE, so it always comes after the two lists, at index 2.
  if (operand.Get()) statement->AddArgument(operand.Release());
  return statement.Release();
}

TBRNExprToken* TBRNExprParser::ParseCloseStatement(TBRNParseFlags) {
  TBRNParsedTree statement(NewNode(tkRoutineStatement, opClose));
  NextToken();
  statement->AddArgument(ParseCursorName());
  return statement.Release();
}

TBRNExprToken* TBRNExprParser::ParseCommitStatement(TBRNParseFlags) {
  // Argument 0 is an empty tkList when NO FLUSH is written, else nullptr; only its presence
  // carries meaning. WORK is optional.
  TBRNParsedTree statement(NewNode(tkRoutineStatement, opCommit));
  NextToken();
  AcceptKeyword("WORK");
  if (IsKeyword("NO")) {
    statement->AddArgument(NewNode(tkList, opNone));
    NextToken();
    ExpectKeyword("FLUSH");
  } else {
    statement->AddArgument(nullptr);
  }
  return statement.Release();
}

TBRNExprToken* TBRNExprParser::ParseDeclareStatement(TBRNParseFlags Flags) {
  // The flag check comes before anything is consumed, so the error points at DECLARE itself.
  if (!(Flags & pcDeclarations)) InvalidExpression("declarations not allowed");
  TBRNParsedTree statement(NewNode(tkRoutineStatement, opDeclare));
  NextToken();
  TBRNExprToken* names = NewNode(tkList, opNone);
  statement->AddArgument(names);
  // The first name is parsed before the parser knows whether a cursor, statement or variable is
  // being declared.
  TBRNExprToken* first = ParseVariableName();
  names->AddArgument(first);

  // A cursor: one name, its sensitivity, WITH RETURN and the statement.
  int32_t sensitivity = -1;
  // The sensitivity becomes the cursor's Variant: SENSITIVE 1, INSENSITIVE 2, ASENSITIVE 0; CURSOR
  // written alone also gives 1, and -1 means no sensitivity word was seen.
  if (IsKeyword("SENSITIVE"))
    sensitivity = 1;
  else if (IsKeyword("INSENSITIVE"))
    sensitivity = 2;
  else if (IsKeyword("ASENSITIVE"))
    sensitivity = 0;
  // A cursor declaration takes only one name: it returns before any comma is read.
  if (sensitivity >= 0 || IsKeyword("CURSOR")) {
    if (sensitivity >= 0) NextToken();
    ExpectKeyword("CURSOR");
    first->Kind = tkCursorDeclaration;
    first->Variant = sensitivity >= 0 ? sensitivity : 1;
    // WITH RETURN needs pcResultCursors and puts an unnamed tkStatementName node at the cursor's
    // argument 0; WITHOUT RETURN, or neither, puts nullptr there.
    if (IsKeyword("WITH")) {
      if (!(Flags & pcResultCursors)) InvalidExpression("result cursor declarations not allowed");
      NextToken();
      CheckKeyword("RETURN");
      first->AddArgument(NewNode(tkStatementName, opNone));
      NextToken();
    } else {
      if (AcceptKeyword("WITHOUT")) ExpectKeyword("RETURN");
      first->AddArgument(nullptr);
    }
    ExpectKeyword("FOR");
    // The cursor's statement name is its argument 1.
    first->AddArgument(ParseStatementName());
    return statement.Release();
  }

  while (AcceptToken(uint8_t(','))) names->AddArgument(ParseVariableName());
  // A statement declaration retypes every name and adds no type, so its only argument is the name
  // list.
  if (AcceptKeyword("STATEMENT")) {
    for (TBRNExprToken* name : names->Arguments()) name->Kind = tkStatementName;
    return statement.Release();
  }

  // For variables the arguments are 0 names, 1 data type, 2 array size or nullptr, 3 default value
  // or nullptr.
  TBRNExprToken* type = NewNode(tkDataType, opNone);
  statement->AddArgument(type);
  ParseDataType(type, false, false);
  if (AcceptKeyword("ARRAY")) {
    ExpectToken(uint8_t('['));
    statement->AddArgument(ParsePrimary(Flags));
    ExpectToken(uint8_t(']'));
    // ARRAY retypes every declared name, not only the first.
    for (TBRNExprToken* name : names->Arguments()) name->Kind = tkArrayVariable;
  } else {
    statement->AddArgument(nullptr);
  }
  statement->AddArgument(AcceptKeyword("DEFAULT") ? ParseDisjunction(Flags) : nullptr);
  return statement.Release();
}

TBRNExprToken* TBRNExprParser::ParseCursorDeleteStatement(TBRNParseFlags) {
  TBRNParsedTree statement(NewNode(tkRoutineStatement, opDeleteStatement));
  NextToken();
  // Argument 0 is the cursor named after DELETE FROM.
  ExpectKeyword("FROM");
  statement->AddArgument(ParseCursorName());
  return statement.Release();
}

TBRNExprToken* TBRNExprParser::ParseExecuteStatement(TBRNParseFlags Flags) {
  TBRNParsedTree statement(NewNode(tkRoutineStatement, opExecute));
  NextToken();
  // EXECUTE IMMEDIATE switches the code to opExecuteImmediate and parses the text with
  // pcColumnQualifier alone, not with the caller's flags; otherwise argument 0 is a statement
  // reference. Both forms put the USING list at 1.
  if (AcceptKeyword("IMMEDIATE")) {
    statement->Operation = opExecuteImmediate;
    statement->AddArgument(ParseValueExpression(pcColumnQualifier));
  } else {
    statement->AddArgument(ParseStatementReference());
  }
  statement->AddArgument(parseUsingList(Flags));
  return statement.Release();
}

TBRNExprToken* TBRNExprParser::ParseFetchStatement(TBRNParseFlags Flags) {
  TBRNParsedTree statement(NewNode(tkRoutineStatement, opFetch));
  NextToken();
  // Argument 0 is the orientation list; its Variant is the word's place plus one (NEXT 1 up to
  // RELATIVE 6) and is not set here when no word is written.
  TBRNExprToken* orientation = NewNode(tkList, opNone);
  statement->AddArgument(orientation);
  static constexpr std::string_view kOrientations[] = {"NEXT", "PRIOR",    "FIRST",
                                                       "LAST", "ABSOLUTE", "RELATIVE"};
  for (int32_t i = 0; i < 6; ++i)
    if (IsKeyword(kOrientations[i])) {
      orientation->Variant = i + 1;
      NextToken();
      // Only ABSOLUTE and RELATIVE (places 4 and 5) read a position: FETCH ABSOLUTE 3 FROM c gives
      // Variant 5 with 3 as the list's argument.
      if (i >= 4) orientation->AddArgument(ParsePrimary(Flags));
      break;
    }
  ExpectKeyword("FROM");
  statement->AddArgument(ParseCursorName());
  // Without a column list or INTO, argument 2 is nullptr.
  if (!IsToken(uint8_t('(')) && !IsKeyword("INTO")) {
    statement->AddArgument(nullptr);
    return statement.Release();
  }

  TBRNExprToken* pairs = NewNode(tkList, opNone);
  statement->AddArgument(pairs);
  // Columns are optional; INTO is required once they are written, and each INTO target becomes a
  // Right through ParseVariableReference.
  parseCursorColumns(pairs, Flags);
  ExpectKeyword("INTO");
  parseCursorPairValues(pairs, Flags, &TBRNExprParser::ParseVariableReference);
  return statement.Release();
}

TBRNExprToken* TBRNExprParser::ParseIfStatement(TBRNParseFlags Flags) {
  TBRNParsedTree statement(NewNode(tkRoutineStatement, opIfStatement));
  NextToken();
  TBRNExprToken* conditions = NewNode(tkList, opIfConditions);
  statement->AddArgument(conditions);
  TBRNExprToken* branches = NewNode(tkList, opIfBranches);
  statement->AddArgument(branches);
  do {
    conditions->AddArgument(ParseDisjunction(Flags));
    ExpectKeyword("THEN");
    branches->AddArgument(ParseBlock(Flags & ~pcBeginBlock, std::string()));
  } while (AcceptKeyword("ELSEIF"));
  if (AcceptKeyword("ELSE")) {
    conditions->AddArgument(nullptr);
    branches->AddArgument(ParseBlock(Flags & ~pcBeginBlock, std::string()));
  }
  ExpectKeyword("END");
  ExpectKeyword("IF");
  return statement.Release();
}

TBRNExprToken* TBRNExprParser::ParseCursorInsertStatement(TBRNParseFlags Flags) {
  TBRNParsedTree statement(NewNode(tkRoutineStatement, opInsertStatement));
  NextToken();
  // Arguments: 0 the cursor, 1 the column and value pairs, whose values are full disjunctions
  // inside VALUES ( ).
  ExpectKeyword("INTO");
  statement->AddArgument(ParseCursorName());
  TBRNExprToken* pairs = NewNode(tkList, opNone);
  statement->AddArgument(pairs);
  parseCursorColumns(pairs, Flags);
  ExpectKeyword("VALUES");
  ExpectToken(uint8_t('('));
  parseCursorPairValues(pairs, Flags, &TBRNExprParser::ParseDisjunction);
  ExpectToken(uint8_t(')'));
  return statement.Release();
}

TBRNExprToken* TBRNExprParser::ParseIterateStatement(TBRNParseFlags) {
  TBRNExprToken* statement = NewNode(tkRoutineStatement, opIterate);
  NextToken();
  // The optional label is kept in Name; with none, Name stays as NewNode left it.
  if (IsIdentifierToken()) {
    statement->Name = TokenText();
    NextToken();
  }
  return statement;
}

TBRNExprToken* TBRNExprParser::ParseLeaveStatement(TBRNParseFlags) {
  TBRNExprToken* statement = NewNode(tkRoutineStatement, opLeave);
  NextToken();
  // The optional label is kept in Name, as for ITERATE.
  if (IsIdentifierToken()) {
    statement->Name = TokenText();
    NextToken();
  }
  return statement;
}

TBRNExprToken* TBRNExprParser::ParseLoopStatement(TBRNParseFlags Flags, const std::string& Label) {
  TBRNParsedTree statement(NewNode(tkRoutineStatement, opLoop));
  // The label is kept in Name for LEAVE and ITERATE to match; the body is argument 0.
  statement->Name = Label;
  NextToken();
  statement->AddArgument(ParseBlock(Flags & ~pcBeginBlock, std::string()));
  ExpectKeyword("END");
  ExpectKeyword("LOOP");
  parseEndLabel(Label);
  return statement.Release();
}

TBRNExprToken* TBRNExprParser::ParseOpenStatement(TBRNParseFlags Flags) {
  TBRNParsedTree statement(NewNode(tkRoutineStatement, opOpen));
  NextToken();
  // Arguments: 0 the cursor, 1 the USING list, which is empty when USING is absent.
  statement->AddArgument(ParseCursorName());
  statement->AddArgument(parseUsingList(Flags));
  return statement.Release();
}

TBRNExprToken* TBRNExprParser::ParsePrepareStatement(TBRNParseFlags) {
  TBRNParsedTree statement(NewNode(tkRoutineStatement, opPrepare));
  NextToken();
  // Argument 0 names the statement; argument 1 is its text, parsed with pcColumnQualifier alone.
  statement->AddArgument(ParseStatementReference());
  ExpectKeyword("FROM");
  statement->AddArgument(ParseValueExpression(pcColumnQualifier));
  return statement.Release();
}

TBRNExprToken* TBRNExprParser::ParseRaiseStatement(TBRNParseFlags Flags) {
  // RAISE alone re-raises the error being handled.
  if (!(Flags & pcExceptionHandling) && !PeekKeyword("ERROR"))
    InvalidExpression(kNoExceptionHandling);
  // RAISE ERROR is accepted anywhere; the check peeks past RAISE because RAISE is still the
  // current token.
  TBRNParsedTree statement(NewNode(tkRoutineStatement, opRaise));
  NextToken();
  // Arguments 0 and 1 are the code and message, or two nullptrs for a re-raise.
  if (AcceptKeyword("ERROR")) {
    ExpectKeyword("CODE");
    statement->AddArgument(ParseValueExpression(Flags));
    ExpectKeyword("MESSAGE");
    statement->AddArgument(ParseValueExpression(Flags));
  } else {
    statement->AddArgument(nullptr);
    statement->AddArgument(nullptr);
  }
  return statement.Release();
}

TBRNExprToken* TBRNExprParser::ParseRefreshStatement(TBRNParseFlags) {
  TBRNParsedTree statement(NewNode(tkRoutineStatement, opRefresh));
  NextToken();
  statement->AddArgument(ParseCursorName());
  return statement.Release();
}

TBRNExprToken* TBRNExprParser::ParseRepeatStatement(TBRNParseFlags Flags,
                                                    const std::string& Label) {
  TBRNParsedTree statement(NewNode(tkRoutineStatement, opRepeatStatement));
  statement->Name = Label;
  NextToken();
  statement->AddArgument(ParseBlock(Flags & ~pcBeginBlock, std::string()));
  ExpectKeyword("UNTIL");
  statement->AddArgument(ParseDisjunction(Flags));
  ExpectKeyword("END");
  ExpectKeyword("REPEAT");
  parseEndLabel(Label);
  return statement.Release();
}

TBRNExprToken* TBRNExprParser::ParseRetryStatement(TBRNParseFlags Flags) {
  // RETRY is allowed only under pcRetry and has no arguments.
  if (!(Flags & pcRetry)) InvalidExpression(kNoExceptionHandling);
  TBRNExprToken* statement = NewNode(tkRoutineStatement, opRetry);
  NextToken();
  return statement;
}

TBRNExprToken* TBRNExprParser::ParseRollbackStatement(TBRNParseFlags) {
  TBRNExprToken* statement = NewNode(tkRoutineStatement, opRollback);
  NextToken();
  // WORK is optional and leaves no trace in the tree.
  AcceptKeyword("WORK");
  return statement;
}

TBRNExprToken* TBRNExprParser::ParseSetStatement(TBRNParseFlags Flags) {
  TBRNParsedTree statement(NewNode(tkRoutineStatement, opSetVariable));
  NextToken();
  // The three message forms; a variable may still be called LOG, PROGRESS or
  // STATUS, so the word after it decides.
  if (IsKeyword("LOG") && PeekKeyword("MESSAGE")) {
    statement->Operation = opSetLogMessage;
    NextToken();
    NextToken();
  } else if (IsKeyword("STATUS") && PeekKeyword("MESSAGE")) {
    statement->Operation = opSetStatusMessage;
    NextToken();
    NextToken();
  } else if (IsKeyword("PROGRESS") && PeekKeyword("TO")) {
    statement->Operation = opSetProgress;
    NextToken();
  }
  // A message form has a single argument, parsed by ParsePredicate after TO.
  if (statement->Operation != opSetVariable) {
    ExpectKeyword("TO");
    statement->AddArgument(ParsePredicate(Flags));
    return statement.Release();
  }

  // Each assignment is a pair added directly to the statement; its Left is parsed with
  // pcColumnQualifier alone, its Right with the caller's flags.
  do {
    TBRNExprToken* pair = NewNode(tkList, opNone);
    statement->AddArgument(pair);
    pair->SetLeft(ParsePrimary(pcColumnQualifier));
    ExpectToken(uint8_t('='));
    pair->SetRight(ParseDisjunction(Flags));
  } while (AcceptToken(uint8_t(',')));
  return statement.Release();
}

TBRNExprToken* TBRNExprParser::ParseStartTransactionStatement(TBRNParseFlags Flags) {
  TBRNParsedTree statement(NewNode(tkRoutineStatement, opStart));
  NextToken();
  ExpectKeyword("TRANSACTION");
  // Arguments: 0 the table list or nullptr, 1 the TIMEOUT value or nullptr.
  if (AcceptKeyword("ON")) {
    ExpectKeyword("TABLES");
    TBRNExprToken* tables = NewNode(tkList, opNone);
    statement->AddArgument(tables);
    do {
      TBRNExprToken* table = ParseValueExpression(Flags);
      tables->AddArgument(table);
      if (Flags & pcLiteralNames) makeLiteralName(table, true);
    } while (AcceptToken(uint8_t(',')));
  } else {
    statement->AddArgument(nullptr);
  }
  statement->AddArgument(AcceptKeyword("TIMEOUT") ? ParsePrimary(Flags) : nullptr);
  return statement.Release();
}

TBRNExprToken* TBRNExprParser::ParseUnprepareStatement(TBRNParseFlags) {
  TBRNParsedTree statement(NewNode(tkRoutineStatement, opUnprepare));
  NextToken();
  statement->AddArgument(ParseStatementReference());
  return statement.Release();
}

TBRNExprToken* TBRNExprParser::ParseCursorUpdateStatement(TBRNParseFlags Flags) {
  TBRNParsedTree statement(NewNode(tkRoutineStatement, opUpdateStatement));
  NextToken();
  statement->AddArgument(ParseCursorName());
  ExpectKeyword("SET");
  TBRNExprToken* pairs = NewNode(tkList, opNone);
  statement->AddArgument(pairs);
  // Unlike SET, each Left goes through ParseValueExpression with the caller's flags and can become
  // a literal name.
  do {
    TBRNExprToken* pair = NewNode(tkList, opNone);
    pairs->AddArgument(pair);
    pair->SetLeft(ParseValueExpression(Flags));
    if (Flags & pcLiteralNames) makeLiteralName(pair->Left(), false);
    ExpectToken(uint8_t('='));
    pair->SetRight(ParseDisjunction(Flags));
  } while (AcceptToken(uint8_t(',')));
  return statement.Release();
}

TBRNExprToken* TBRNExprParser::ParseUseStatement(TBRNParseFlags Flags) {
  // Flags are checked before USE is consumed; argument 0 is nullptr when the terminator follows
  // USE at once.
  if (!(Flags & pcDatabaseOperations)) InvalidExpression("database operations not allowed");
  TBRNParsedTree statement(NewNode(tkRoutineStatement, opUse));
  NextToken();
  statement->AddArgument(IsToken(uint8_t(GetTerminator())) ? nullptr : ParseDatabaseName());
  return statement.Release();
}

TBRNExprToken* TBRNExprParser::ParseWhileStatement(TBRNParseFlags Flags, const std::string& Label) {
  TBRNParsedTree statement(NewNode(tkRoutineStatement, opWhile));
  statement->Name = Label;
  NextToken();
  // Arguments: 0 the condition, 1 the body; the label is kept in Name.
  statement->AddArgument(ParseDisjunction(Flags));
  ExpectKeyword("DO");
  statement->AddArgument(ParseBlock(Flags & ~pcBeginBlock, std::string()));
  ExpectKeyword("END");
  ExpectKeyword("WHILE");
  parseEndLabel(Label);
  return statement.Release();
}

}  // namespace brn
