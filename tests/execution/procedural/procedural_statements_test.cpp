// Procedural statements run inside stored functions and procedures over a
// real database: control flow, cursor and dynamic statements, parameter
// transfer, routine calls (recursion, nesting bound, owner's rights) and
// the errors they report with their positions.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "execution/evaluator/evaluator_context.h"
#include "execution/evaluator/local_expr_evaluator.h"
#include "execution/queries/query_test_support.h"
#include "metadata/catalog/catalog_expr.h"
#include "metadata/catalog/routines.h"
#include "sessions/ddl/routine_manager.h"
#include "storage/tables/virtual_table_manager.h"

namespace brn::testing {
namespace {

// Fixture for the procedural tests. Each test starts with table N holding keys 1 to 6, and
// CallFunction can reuse the name f because each call drops f again.
class ProceduralTest : public ::testing::Test, public QueryWorkspace {
 protected:
  using QueryWorkspace::Run;
  // The cursor cases depend on these six rows: n runs from 1 to 6, so FETCH LAST gives 6 and any
  // move past the end stops on 6.
  void SetUp() override {
    Run("CREATE TABLE N (n INTEGER NOT NULL PRIMARY KEY, word VARCHAR(10))");
    Run("INSERT INTO N VALUES (1, 'one'), (2, 'two'), (3, 'three'), (4, 'four'), (5, 'five'), "
        "(6, 'six')");
  }

  // The single value of a query as text ("NULL" for NULL).
  std::string Value(const std::string& sql) { return Query(sql).at(0).at(0); }

  // Creates function f with the body and answers SELECT f() (the engine
  // error's code and message when it raised, code 0 otherwise).
  struct Answer {
    // Stays 0 when SELECT f() returned normally; Text then holds the value instead of an error
    // message.
    int32_t Code = 0;
    std::string Text;
  };
  // Order matters here: create f, read its stored text, call it, then drop it. An EBRNException
  // from the call is turned into an Answer, so the drop still runs. A failing CREATE or any other
  // exception type propagates, and f is not dropped.
  Answer CallFunction(const std::string& returns, const std::string& body) {
    Run("CREATE FUNCTION f() RETURNS " + returns + " BEGIN " + body + " END");
    // Taken before the call so that At() can locate error positions in the exact text the engine
    // compiled, which may differ from the text passed to CREATE.
    StoredText = RoutineText("f");
    Answer answer;
    try {
      answer.Text = Value("SELECT f()");
    } catch (const EBRNException& error) {
      answer.Code = error.ErrorCode;
      answer.Text = error.ErrorMessage;
    }
    // Dropping f lets the next case create a function under the same name.
    Run("DROP FUNCTION f");
    return answer;
  }

  // The text the routine is stored and compiled from (error positions
  // count in it).
  std::string RoutineText(const std::string& name) {
    TBRNSchemaObjectManager* manager = Shop->OpenRoutineManager("", name);
    // The definition is copied into a local string before the manager is closed.
    const std::string text =
        dynamic_cast<TBRNRoutineManager&>(*manager).GetRoutine()->Definition->SQL;
    manager->Close(false, true);
    return text;
  }
  // "at line 1 and column <n>" of part's first occurrence in StoredText.
  std::string At(const std::string& part) const {
    // find gives a 0-based index, so the column is index + 1. A part found at index 40 gives
    // "column 41". A part that is not in the text gives column 0, because npos + 1 wraps to zero.
    return "at line 1 and column " + std::to_string(StoredText.find(part) + 1);
  }
  std::string StoredText;

  TBRNLocalExprEvaluator& Evaluator() {
    // A reference dynamic_cast, so a session evaluator of another type throws std::bad_cast
    // instead of returning null.
    return dynamic_cast<TBRNLocalExprEvaluator&>(*Session->Evaluator);
  }

  // Runs procedure name's body directly in context (whose database fields
  // are set to Shop here).
  void RunProcedure(const std::string& name, TBRNEvaluatorContext& context) {
    TBRNSchemaObjectManager* manager = Shop->OpenRoutineManager("", name);
    // The destructor closes the manager on every exit, including when ExecuteRoutine throws.
    struct Close {
      TBRNSchemaObjectManager* Manager;
      ~Close() { Manager->Close(false, true); }
    } close{manager};
    TBRNRoutine* routine = dynamic_cast<TBRNRoutineManager&>(*manager).GetRoutine();
    context.SetDatabaseManager(Shop);
    // The scope object lives until the function returns, so it spans the whole routine run with
    // the caller's context.
    TBRNEvaluationScope scope(Evaluator(), context);
    Evaluator().ExecuteRoutine(routine->Definition->Root);
  }
};

struct FunctionCase {
  const char* name;
  std::string body;
  std::string expected;
};

// A cursor over N in key order, opened; the case's moves follow.
const std::string kCursor =
    "DECLARE v INTEGER; DECLARE c CURSOR FOR s; PREPARE s FROM 'SELECT n FROM N ORDER BY n'; "
    "OPEN c; ";

TEST_F(ProceduralTest, ControlFlowAndCursorMoves) {
  // Every body runs as a BIGINT function f. Expected values trace through N's keys: FETCH LAST
  // then PRIOR gives 6 then 5, ABSOLUTE 3 then RELATIVE -2 gives 1, and ABSOLUTE 4 then RELATIVE 5
  // would reach 9, so it stops on 6. In the named-columns case v=2 and w='two', so 2*100+3 = 203.
  const FunctionCase cases[] = {
      {"FetchWithoutOrientationReadsTheCurrentRow", kCursor + "FETCH FROM c INTO v; RETURN v;",
       "1"},
      {"FetchNext", kCursor + "FETCH NEXT FROM c INTO v; FETCH NEXT FROM c INTO v; RETURN v;", "3"},
      {"FetchPrior", kCursor + "FETCH LAST FROM c INTO v; FETCH PRIOR FROM c INTO v; RETURN v;",
       "5"},
      {"FetchFirst", kCursor + "FETCH LAST FROM c INTO v; FETCH FIRST FROM c INTO v; RETURN v;",
       "1"},
      {"FetchLast", kCursor + "FETCH LAST FROM c INTO v; RETURN v;", "6"},
      {"FetchAbsolute", kCursor + "FETCH ABSOLUTE 4 FROM c INTO v; RETURN v;", "4"},
      {"FetchRelativeBackFromTheThirdRow",
       kCursor + "FETCH ABSOLUTE 3 FROM c INTO v; FETCH RELATIVE (-2) FROM c INTO v; RETURN v;", "1"},
      // Past the end the cursor stops at its EOF, still on the last row.
      {"FetchRelativeStopsAtTheEnd",
       kCursor + "FETCH ABSOLUTE 4 FROM c INTO v; FETCH RELATIVE 5 FROM c INTO v; "
                 "IF EOF(c) THEN RETURN v; ELSE RETURN -1; END IF;",
       "6"},
      {"LoopLeave",
       "DECLARE x INTEGER DEFAULT 0; LOOP SET x = x + 1; IF x >= 5 THEN LEAVE; END IF; END LOOP; "
       "RETURN x;",
       "5"},
      {"LabelledLeaveEndsTheOuterLoop",
       "DECLARE x INTEGER DEFAULT 0; outer: LOOP LOOP SET x = x + 1; IF x = 3 THEN LEAVE outer; "
       "END IF; END LOOP; END LOOP outer; RETURN x;",
       "3"},
      // The ITERATE goes to the test without evaluating UNTIL: its value
      // is still unknown, so the loop goes on until a pass reaches UNTIL.
      {"RepeatIterateSkipsUntil",
       "DECLARE x INTEGER DEFAULT 0; REPEAT SET x = x + 1; IF x < 3 THEN ITERATE; END IF; "
       "UNTIL x >= 1 END REPEAT; RETURN x;",
       "3"},
      // After the ITERATE the body runs again without the condition being
      // evaluated; the loop ends after a pass that completes normally.
      {"WhileIterateRunsTheBodyAgain",
       "DECLARE x INTEGER DEFAULT 0; WHILE x < 3 DO SET x = x + 1; IF x = 3 THEN ITERATE; END IF; "
       "END WHILE; RETURN x;",
       "4"},
      {"IfWithoutATrueBranchRunsNothing",
       "DECLARE x INTEGER DEFAULT 7; IF x = 1 THEN SET x = 10; ELSEIF x = 2 THEN SET x = 20; "
       "END IF; RETURN x;",
       "7"},
      {"SimpleCase",
       "DECLARE x INTEGER DEFAULT 7; DECLARE y INTEGER; CASE x WHEN 1 THEN SET y = 10; "
       "WHEN 7 THEN SET y = 70; ELSE SET y = 0; END CASE; RETURN y;",
       "70"},
      {"SearchedCaseElse",
       "DECLARE y INTEGER; CASE WHEN 1 = 2 THEN SET y = 1; ELSE SET y = 2; END CASE; RETURN y;",
       "2"},
      {"ExecuteWithUsing",
       "DECLARE v INTEGER; DECLARE c CURSOR FOR s; PREPARE s FROM 'SELECT n * 10 FROM N WHERE n = ?'; "
       "OPEN c USING 5; FETCH FROM c INTO v; RETURN v;",
       "50"},
      {"ExceptionBlockCatchesAConstraintError",
       "DECLARE r INTEGER DEFAULT 0; BEGIN EXECUTE IMMEDIATE 'INSERT INTO N VALUES (1, ''x'')'; "
       "EXCEPTION SET r = 1; END; RETURN r;",
       "1"},
      {"FactorialKeepsTheCallersParameters",
       "RETURN Fact(10);", "3628800"},
      // Columns named in the list are looked up by name, whatever their order.
      {"FetchNamedColumns",
       "DECLARE v INTEGER; DECLARE w VARCHAR(10); DECLARE c CURSOR FOR s; "
       "PREPARE s FROM 'SELECT n, word FROM N ORDER BY n'; OPEN c; "
       "FETCH ABSOLUTE 2 FROM c ('word', 'n') INTO w, v; RETURN v * 100 + CHAR_LENGTH(w);",
       "203"},
      // RETURN only sets the result: the function goes on, and the last
      // RETURN reached gives the value.
      {"ReturnGoesOnToTheNextStatement",
       "DECLARE x INTEGER DEFAULT 0; IF x = 0 THEN RETURN 10; END IF; RETURN 20;", "20"},
      {"ReturnInABranchStaysWhenNoneFollows",
       "DECLARE x INTEGER DEFAULT 0; IF x = 0 THEN RETURN 10; END IF; SET x = 1;", "10"},
  };
  // Created before the loop because the factorial case calls it. Fact(10) recurses ten levels and
  // yields 3628800, which fits BIGINT.
  Run("CREATE FUNCTION Fact(IN n BIGINT) RETURNS BIGINT BEGIN IF n <= 1 THEN RETURN 1; "
      "ELSE RETURN n * Fact(n - 1); END IF; END");
  for (const FunctionCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Answer answer = CallFunction("BIGINT", c.body);
    // On failure, the engine's message is printed next to the unexpected code.
    EXPECT_EQ(answer.Code, 0) << answer.Text;
    EXPECT_EQ(answer.Text, c.expected);
  }
}

struct ErrorCase {
  const char* name;
  std::string body;
  int32_t code;
  std::vector<std::string> texts;  // each must be part of the message
};

TEST_F(ProceduralTest, ErrorsNameTheirCodeAndPosition) {
  // The code for a duplicate key is learned by running the same duplicate insert at top level (key
  // 1 exists from SetUp), so the cases do not hard-code it.
  int32_t duplicateCode = 0;
  try {
    Run("INSERT INTO N VALUES (1, 'x')");
  } catch (const EBRNException& error) {
    duplicateCode = error.ErrorCode;
  }
  ASSERT_NE(duplicateCode, 0);
  // The syntax-error code is learned the same way, from a truncated INSERT.
  int32_t syntaxCode = 0;
  std::string syntaxMessage;
  try {
    Run("INSERT INTO");
  } catch (const EBRNException& error) {
    syntaxCode = error.ErrorCode;
    syntaxMessage = error.ErrorMessage;
  }
  ASSERT_NE(syntaxCode, 0);

  // The handler replaces the duplicate-key error with code 12345 and message 'deep trouble'. The
  // caller must then see this code, not the original one.
  Run("CREATE PROCEDURE Fail2() BEGIN BEGIN EXECUTE IMMEDIATE 'INSERT INTO N VALUES (1, ''x'')'; "
      "EXCEPTION RAISE ERROR CODE 12345 MESSAGE 'deep trouble'; END; END");
  // Calls itself with no base case, so only the nesting bound can stop it.
  Run("CREATE PROCEDURE Endless() BEGIN CALL Endless(); END");

  const std::string neverPrepared = "DECLARE s STATEMENT; EXECUTE s; RETURN 1;";
  const std::string unopened = "DECLARE v INTEGER; DECLARE c CURSOR FOR s; FETCH FROM c INTO v; "
                               "RETURN 1;";
  const std::string tooManyTargets =
      "DECLARE v INTEGER; DECLARE w INTEGER; DECLARE c CURSOR FOR s; "
      "PREPARE s FROM 'SELECT n FROM N'; OPEN c; FETCH FROM c INTO v, w; RETURN 1;";
  const std::string failingCall = "CALL Fail2(); RETURN 1;";
  const std::string duplicate = "EXECUTE IMMEDIATE 'INSERT INTO N VALUES (1, ''x'')'; RETURN 1;";
  const std::string syntax = "EXECUTE IMMEDIATE 'INSERT INTO'; RETURN 1;";
  const ErrorCase cases[] = {
      {"ExecuteOfANeverPreparedStatement", neverPrepared, 900,
       {"An attempt was made to execute the unprepared statement s",
        "@s; RETURN"}},
      {"FetchFromAnUnopenedCursor", unopened, 1000,
       {"An attempt was made to access a closed cursor",        "@c INTO"}},
      {"FetchWithMoreTargetsThanColumns", tooManyTargets, 1000,
       {"does not match the source or target values for the FETCH"}},
      {"ErrorInsideACalledProcedure", failingCall, 12345,
       {"deep trouble", "Fail2 routine ", "@Fail2()"}},
      {"ExecuteImmediateViolatingAConstraint", duplicate, duplicateCode,
       {"An error occurred with the statement ", "@'INSERT"}},
      {"SyntaxErrorInExecuteImmediate", syntax, syntaxCode, {}},
      {"RaiseWithCode",
       "BEGIN EXECUTE IMMEDIATE 'INSERT INTO N VALUES (1, ''x'')'; EXCEPTION "
       "RAISE ERROR CODE 777 MESSAGE 'own words'; END; RETURN 1;",
       777, {"own words"}},
      {"ReRaiseInsideAHandler",
       "BEGIN EXECUTE IMMEDIATE 'INSERT INTO N VALUES (1, ''x'')'; EXCEPTION RAISE; END; "
       "RETURN 1;",
       duplicateCode, {"An error occurred with the statement"}},
      {"EndlessRecursionMeetsTheNestingBound", "CALL Endless(); RETURN 1;", 901,
       {"Routines cannot be nested more than 64 levels deep"}},
  };
  // Every body runs as an INTEGER function f, and its expected code is compared exactly.
  for (const ErrorCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Answer answer = CallFunction("INTEGER", c.body);
    EXPECT_EQ(answer.Code, c.code) << answer.Text;
    // "@part": the position of part in the stored text.
    for (const std::string& text : c.texts) {
      // "@s; RETURN" becomes At("s; RETURN"), the column where "EXECUTE s" leaves off into RETURN.
      // The error is expected to point at the statement name.
      const std::string wanted = text.front() == '@' ? At(text.substr(1)) : text;
      EXPECT_NE(answer.Text.find(wanted), std::string::npos) << wanted << " in " << answer.Text;
    }
  }
}

// A FETCH column without a target is refused when the routine is created,
// so the run never meets it.
TEST_F(ProceduralTest, FetchWithMoreColumnsThanTargetsIsRefusedAtCreation) {
  try {
    // FAIL() only runs if CREATE returned. A refusal throws and skips it, and the catch then
    // checks that code and message come from creation, not from a run.
    Run("CREATE FUNCTION f() RETURNS INTEGER BEGIN DECLARE v INTEGER; DECLARE c CURSOR FOR s; "
        "PREPARE s FROM 'SELECT n, word FROM N'; OPEN c; FETCH FROM c ('n', 'word') INTO v; "
        "RETURN v; END");
    FAIL() << "the FETCH was accepted";
  } catch (const EBRNException& error) {
    EXPECT_EQ(error.ErrorCode, kSQLTextErrorCode);
    EXPECT_NE(error.ErrorMessage.find("the number of FETCH target variables does not match the "
                                      "number of columns"),
              std::string::npos)
        << error.ErrorMessage;
  }
}

TEST_F(ProceduralTest, SyntaxErrorOfExecuteImmediateKeepsTheParsersMessage) {
  // The message must not carry the generic "An error occurred with the statement" prefix that the
  // duplicate-key case shows. The parser's own text is passed through instead.
  const Answer answer = CallFunction("INTEGER", "EXECUTE IMMEDIATE 'INSERT INTO'; RETURN 1;");
  EXPECT_EQ(answer.Text.find("An error occurred with the statement"), std::string::npos)
      << answer.Text;
}

TEST_F(ProceduralTest, UsingListsShorterThanTheParametersLeaveTheRestNull) {
  Run("CREATE TABLE P (a INTEGER, b INTEGER)");
  const Answer answer =
      CallFunction("INTEGER", "EXECUTE IMMEDIATE 'INSERT INTO P VALUES (?, ?)' USING 9; RETURN 0;");
  EXPECT_EQ(answer.Code, 0) << answer.Text;
  EXPECT_EQ(Query("SELECT a, b FROM P"), (std::vector<std::vector<std::string>>{{"9", "NULL"}}));
}

TEST_F(ProceduralTest, ATriggerChangingItsOwnTableMeetsTheNestingBound) {
  Run("CREATE TABLE Grow (n INTEGER)");
  // Each insert into Grow fires the trigger, which inserts into Grow again. Only the routine
  // nesting bound ends the chain, with code 901.
  Run("CREATE TRIGGER Again AFTER INSERT ON Grow BEGIN "
      "EXECUTE IMMEDIATE 'INSERT INTO Grow VALUES (1)'; END");
  try {
    Run("INSERT INTO Grow VALUES (0)");
    FAIL() << "the trigger nested without end";
  } catch (const EBRNException& error) {
    EXPECT_EQ(error.ErrorCode, 901) << error.ErrorMessage;
    EXPECT_NE(error.ErrorMessage.find("nested more than"), std::string::npos)
        << error.ErrorMessage;
  }
}

TEST_F(ProceduralTest, TheNestingBoundIsASetting) {
  // Saved so the bound can be put back after the test lowers it to 5.
  const int32_t before = GetMaxRoutineNesting();
  SetMaxRoutineNesting(5);
  Run("CREATE FUNCTION Depth(IN n INTEGER) RETURNS INTEGER BEGIN IF n <= 1 THEN RETURN 1; "
      "ELSE RETURN 1 + Depth(n - 1); END IF; END");
  // Depth(5) nests calls Depth(5) through Depth(1), five levels, which is within the bound.
  // Depth(6) needs a sixth level and must fail with 901.
  EXPECT_EQ(Value("SELECT Depth(5)"), "5");
  int32_t code = 0;
  try {
    Value("SELECT Depth(6)");
  } catch (const EBRNException& error) {
    code = error.ErrorCode;
  }
  // Restored before the check, so the lowered bound does not remain in force when code differs
  // from 901.
  SetMaxRoutineNesting(before);
  EXPECT_EQ(code, 901);
}

TEST_F(ProceduralTest, ProgressAndStatusReportToTheContext) {
  Run("CREATE PROCEDURE Report() BEGIN SET STATUS MESSAGE TO 'busy'; SET PROGRESS TO 50; "
      "END");
  std::vector<std::string> status;
  std::vector<int32_t> progress;
  TBRNEvaluatorContext context;
  // Both callbacks record what the procedure reports, so the test can compare the exact sequence
  // of messages and percentages.
  context.OnStatusMessage = [&](const std::string& text) { status.push_back(text); };
  context.OnProgress = [&](int32_t percent) {
    progress.push_back(percent);
    // Returning false asks for a stop. The procedure then reaches its end with context.Aborted
    // set, as checked below.
    return false;  // the user stops
  };
  RunProcedure("Report", context);
  EXPECT_EQ(status, std::vector<std::string>{"busy"});
  EXPECT_EQ(progress, std::vector<int32_t>{50});
  EXPECT_TRUE(context.Aborted);
}

TEST_F(ProceduralTest, RoutinesRunWithTheirOwnersRights) {
  // Victim is created through Run, as the workspace's own user, so dropping it needs rights U does
  // not have.
  Run("CREATE USER Victim PASSWORD 'v'");
  Execute(*Session, "CREATE USER U PASSWORD 'u'");
  Execute(*Session, "GRANT ALL PRIVILEGES ON DATABASE Shop TO U");
  // The administrator's procedure, wrapped in a function U may execute.
  Run("CREATE PROCEDURE DropVictim() BEGIN EXECUTE IMMEDIATE 'DROP USER Victim'; END");
  Run("CREATE FUNCTION AdminDrop() RETURNS INTEGER BEGIN CALL DropVictim(); RETURN 1; END");
  // U's only right on the administrator's routines is EXECUTE on AdminDrop. U is never granted
  // DropVictim directly.
  Run("GRANT EXECUTE ON FUNCTION AdminDrop TO U");

  std::unique_ptr<TBRNLocalSessionManager> other = OtherSession("U", "u");
  // Opened in U's session, so every statement run through this handle runs as U.
  auto* shop = static_cast<TBRNLocalDatabaseManager*>(other->OpenDatabase("Shop", kBRNLockShared));
  // Frees the prepared statement on both the normal and the throwing path before results or the
  // exception leave the lambda.
  const auto run = [&](const std::string& sql) {
    auto* statement = static_cast<TBRNLocalStatementManager*>(shop->PrepareStatement(sql));
    std::vector<std::vector<std::string>> rows;
    try {
      if (TBRNCursor* cursor = statement->ExecuteStatement())
        rows = QueryWorkspace::CursorRows(*cursor);
    } catch (...) {
      TBRNLocalStatementManager::FreeStatement(statement);
      throw;
    }
    TBRNLocalStatementManager::FreeStatement(statement);
    return rows;
  };
  // U's own procedure gains nothing by being a procedure.
  run("CREATE PROCEDURE MyDrop() BEGIN EXECUTE IMMEDIATE 'DROP USER Victim'; END");
  run("CREATE FUNCTION MyCall() RETURNS INTEGER BEGIN CALL MyDrop(); RETURN 1; END");
  int32_t code = 0;
  try {
    // MyCall runs with U's rights, so the DROP USER inside MyDrop is refused with code 502. It
    // runs before AdminDrop, while Victim still exists, so the refusal cannot come from a missing
    // user.
    run("SELECT MyCall()");
  } catch (const EBRNException& error) {
    code = error.ErrorCode;
  }
  EXPECT_EQ(code, 502);
  // AdminDrop runs with its owner's rights, so the same DROP USER succeeds through DropVictim and
  // the function returns 1.
  EXPECT_EQ(run("SELECT AdminDrop()"), (std::vector<std::vector<std::string>>{{"1"}}));
  TBRNDatabaseManager* opened = shop;
  // Closes U's database handle before the other session is destroyed at the end of the test.
  other->CloseDatabase(opened);
}

}  // namespace
}  // namespace brn::testing
