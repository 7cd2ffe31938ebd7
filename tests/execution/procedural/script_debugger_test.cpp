// Script handles and the script debugger: breakpoints, pausing, stepping,
// stopping, errors, variable inspection, the end of a paused run when its
// handle, database or session goes, and the session lock during a run.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "execution/evaluator/local_expr_evaluator.h"
#include "execution/handles/local_script_manager.h"
#include "execution/queries/query_test_support.h"
#include "foundation/text/string_list.h"
#include "foundation/wait_test_support.h"
#include "sql/tree/expr_token.h"

namespace brn::testing {
namespace {

using namespace std::chrono_literals;
using Rows = std::vector<std::vector<std::string>>;

// Lines 3, 4, 6 and 7 hold statements; 2 only a declaration, 5 nothing.
const char* const kFourInserts =
    "SCRIPT ()\n"
    "BEGIN DECLARE n INTEGER DEFAULT 5;\n"
    "  EXECUTE IMMEDIATE 'INSERT INTO Items (ID) VALUES (1)';\n"
    "  EXECUTE IMMEDIATE 'INSERT INTO Items (ID) VALUES (2)';\n"
    "\n"
    "  EXECUTE IMMEDIATE 'INSERT INTO Items (ID) VALUES (3)';\n"
    "  EXECUTE IMMEDIATE 'INSERT INTO Items (ID) VALUES (4)';\n"
    "END";

// One OnScriptPause report: the script line, the error code, and whether the run paused at a
// statement.
struct Pause {
  int32_t Line;
  int32_t Code;  // 0 without an error
  // True for a pause at a breakpoint, after a step, or at a failing statement under BreakOnError.
  // False for the error report that comes once a run has ended.
  bool AtStatement;
  // Defaulted equality lets tests compare whole pauses against expected triples.
  bool operator==(const Pause&) const = default;
};

// Fixture for the script-debugger tests. A debugged run reports from its own thread, so the
// callbacks record pauses and ends under mutex_ and notify changed_, which the Wait helpers sleep
// on.
struct ScriptDebuggerTest : QueryTest {
  void SetUp() override {
    CreateTable("Items", {{"ID", dtInteger}});
    Session->Events.OnScriptPause = [this](int32_t line, const std::exception* error,
                                           bool atStatement) {
      // Code becomes the engine's ErrorCode, -1 for any other exception type, and 0 when the pause
      // has no error.
      const auto* engineError = dynamic_cast<const EBRNException*>(error);
      std::lock_guard<std::mutex> guard(mutex_);
      Pauses.push_back({line,
                        error == nullptr         ? 0
                        : engineError != nullptr ? engineError->ErrorCode
                                                 : -1,
                        atStatement});
      // Wakes every waiter after each record, so each of them can recheck its count.
      changed_.notify_all();
    };
    // Only the first argument is kept. In these tests it is 1 for a run that was stopped or failed
    // and 0 for one that completed.
    Session->Events.OnScriptEnd = [this](int32_t stopped, int32_t) {
      std::lock_guard<std::mutex> guard(mutex_);
      Ends.push_back(stopped);
      changed_.notify_all();
    };
  }

  // As in the procedure tests, the cast gives access to the breakpoint, debugger and free methods
  // of the local script handle.
  TBRNLocalScriptManager* PrepareScript(const std::string& text) {
    return static_cast<TBRNLocalScriptManager*>(Shop->PrepareScript(text));
  }

  // Waits (10 s at most) until count pauses were reported.
  bool WaitForPauses(size_t count) {
    // Returns false on timeout, so ASSERT_TRUE fails the test instead of letting it hang.
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, 10s, [&] { return Pauses.size() >= count; });
  }
  // Same as WaitForPauses, but counts reported ends.
  bool WaitForEnds(size_t count) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, 10s, [&] { return Ends.size() >= count; });
  }
  // back() needs a non-empty vector, so callers must first have a successful WaitForPauses.
  Pause LastPause() {
    std::lock_guard<std::mutex> guard(mutex_);
    return Pauses.back();
  }
  // The getters copy under the lock, so callers never read while the run's thread appends.
  std::vector<int32_t> EndFlags() {
    std::lock_guard<std::mutex> guard(mutex_);
    return Ends;
  }
  std::vector<Pause> AllPauses() {
    std::lock_guard<std::mutex> guard(mutex_);
    return Pauses;
  }

  // Tests clear these directly between cases, when no run is active.
  std::vector<Pause> Pauses;
  std::vector<int32_t> Ends;

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
};

TEST_F(ScriptDebuggerTest, BreakpointsMarkTheFirstPointOfTheirLine) {
  TBRNLocalScriptManager* script = PrepareScript(kFourInserts);
  struct Case {
    const char* Call;
    std::function<bool()> Run;
    bool Expected;
  };
  const std::vector<Case> cases = {
      {"set 3", [&] { return script->SetBreakpoint(3); }, true},
      {"set 7", [&] { return script->SetBreakpoint(7); }, true},
      {"set 5 (empty line)", [&] { return script->SetBreakpoint(5); }, false},
      {"set 2 (declaration only)", [&] { return script->SetBreakpoint(2); }, false},
      {"has 3", [&] { return script->HasBreakpoint(3); }, true},
      {"has 4", [&] { return script->HasBreakpoint(4); }, false},
      {"remove 5", [&] { return script->RemoveBreakpoint(5); }, false},
      {"remove 7", [&] { return script->RemoveBreakpoint(7); }, true},
      {"has 7 after remove", [&] { return script->HasBreakpoint(7); }, false},
  };
  // The Call label names the failing case in the test output.
  for (const Case& c : cases) EXPECT_EQ(c.Run(), c.Expected) << c.Call;
  TBRNLocalScriptManager::FreeScript(script);
}

TEST_F(ScriptDebuggerTest, ABreakpointOnAnIfLineMarksItsCondition) {
  TBRNLocalScriptManager* script = PrepareScript(
      "SCRIPT ()\n"
      "BEGIN DECLARE n INTEGER DEFAULT 5;\n"
      "  IF n > 3 THEN\n"
      "    EXECUTE IMMEDIATE 'INSERT INTO Items (ID) VALUES (1)';\n"
      "  END IF;\n"
      "END");
  EXPECT_TRUE(script->SetBreakpoint(3));
  EXPECT_TRUE(script->SetBreakpoint(4));
  // A path through the parse tree, from the root to the IF statement token. The Argument indices
  // follow the tree's shape, so a grammar change will move them.
  TBRNExprToken* statement = script->Script->Root->Argument(5)->Argument(1)->Argument(0);
  TBRNExprToken* condition = statement->Argument(0)->Argument(0);
  TBRNExprToken* branch = statement->Argument(1)->Argument(0)->Argument(1)->Argument(0);
  // A breakpoint on the IF's line marks its condition, not the IF statement token. A breakpoint on
  // the branch's line marks the first token of that branch's statement.
  EXPECT_FALSE(statement->Breakpoint);
  EXPECT_TRUE(condition->Breakpoint);
  EXPECT_TRUE(branch->Breakpoint);
  TBRNLocalScriptManager::FreeScript(script);
}

TEST_F(ScriptDebuggerTest, PausesAtBreakpointsStepsAndResumesToTheEnd) {
  TBRNLocalScriptManager* script = PrepareScript(kFourInserts);
  script->SetBreakpoint(3);
  script->SetBreakpoint(7);
  // DebugScript returns at once and the run continues on its own thread, so the test waits for the
  // pause callback.
  script->DebugScript();
  ASSERT_TRUE(WaitForPauses(1));
  EXPECT_EQ(LastPause(), (Pause{3, 0, true}));
  EXPECT_EQ(Query("SELECT COUNT(*) FROM Items"), (Rows{{"0"}}))
      << "the session may read while the run is paused";

  TBRNVariableData data;
  // Looking up "N" finds the variable declared as n, so name lookup ignores case. Kind 0 is a
  // plain variable, and Line is its declaration line.
  script->GetVariableData("N", data);
  EXPECT_EQ(data.Kind, 0);
  EXPECT_EQ(data.Value, "5");
  EXPECT_EQ(data.TypeName, "INTEGER");
  EXPECT_EQ(data.Line, 2);
  // An unknown name sets Kind to -1 and raises nothing.
  script->GetVariableData("Missing", data);
  EXPECT_EQ(data.Kind, -1);
  TBRNStringsList names;
  script->GetVariableNames(names);
  ASSERT_EQ(names.GetCount(), 1);
  // GetVariableNames reports names in the case they were declared.
  EXPECT_EQ(names.GetItem(0), "n");

  script->StepOver();
  ASSERT_TRUE(WaitForPauses(2));
  EXPECT_EQ(LastPause(), (Pause{4, 0, true}));
  script->Resume();
  ASSERT_TRUE(WaitForPauses(3));
  EXPECT_EQ(LastPause(), (Pause{7, 0, true}));
  script->Resume();
  ASSERT_TRUE(WaitForEnds(1));
  // End flag 0 means the run completed: three pauses in all and every insert done.
  EXPECT_EQ(EndFlags(), std::vector<int32_t>{0});
  EXPECT_EQ(AllPauses().size(), 3u);
  EXPECT_EQ(Query("SELECT ID FROM Items ORDER BY ID"), (Rows{{"1"}, {"2"}, {"3"}, {"4"}}));

  // A run that ended leaves the debugger inactive.
  script->GetVariableData("n", data);
  // Once the run has ended, GetVariableData answers -1 without raising, while Resume raises the
  // debugger error.
  EXPECT_EQ(data.Kind, -1);
  EXPECT_EQ(Outcome([&] { script->Resume(); }).first, kBRNDebuggerErrorCode);
  TBRNLocalScriptManager::FreeScript(script);
}

TEST_F(ScriptDebuggerTest, VariableDataShowsEachKindOfDeclaredItem) {
  Insert("Items", {{int64_t(7)}});
  // The CR LF inside the statement text counts as a line end: IF is on 8.
  TBRNLocalScriptManager* script = PrepareScript(
      "SCRIPT ()\n"
      "BEGIN DECLARE n INTEGER DEFAULT 5; DECLARE a INTEGER ARRAY[3]; DECLARE s STATEMENT; "
      "DECLARE c SENSITIVE CURSOR FOR q; DECLARE r CURSOR FOR u;\n"
      "  SET a[1] = 1;\n"
      "  SET a[3] = 3;\n"
      "  PREPARE q FROM 'SELECT ID FROM Items';\n"
      "  PREPARE s FROM 'INSERT INTO Items (ID)\r\nVALUES (2)';\n"
      "  IF n > 3 THEN\n"
      "    OPEN c;\n"
      "  END IF;\n"
      "  EXECUTE s;\n"
      "END");
  ASSERT_TRUE(script->SetBreakpoint(8));
  script->DebugScript();
  ASSERT_TRUE(WaitForPauses(1));
  EXPECT_EQ(LastPause(), (Pause{8, 0, true})) << "the IF condition pauses";

  TBRNStringsList names;
  script->GetVariableNames(names);
  // Names come in declaration order and include q and u, the statements named by the cursor
  // declarations.
  EXPECT_EQ(names.GetItems(), (std::vector<std::string>{"n", "a", "s", "c", "q", "r", "u"}));

  struct Expected {
    const char* Name;
    int32_t Kind;
    std::string TypeName;
    int32_t Count;
    std::string Value;
  };
  auto check = [&](const std::vector<Expected>& cases) {
    for (const Expected& e : cases) {
      TBRNVariableData data;
      script->GetVariableData(e.Name, data);
      EXPECT_EQ(data.Kind, e.Kind) << e.Name;
      EXPECT_EQ(data.TypeName, e.TypeName) << e.Name;
      EXPECT_EQ(data.Count, e.Count) << e.Name;
      EXPECT_EQ(data.Value, e.Value) << e.Name;
      EXPECT_EQ(data.Line, 2) << e.Name;
    }
  };
  check({
      {"n", 0, "INTEGER", 0, "5"},
      {"a", 1, "INTEGER", 3, "[1, NULL, 3]"},
      {"s", 4, "", 0, "INSERT INTO Items (ID) VALUES (2)"},
      {"c", 3, "", 0, "Not Open"},
      {"q", 4, "", 0, "SELECT ID FROM Items"},
      {"r", 3, "", 0, "Not Prepared"},
      {"u", 4, "", 0, "Not Prepared"},
  });

  script->StepOver();
  ASSERT_TRUE(WaitForPauses(2));
  EXPECT_EQ(LastPause(), (Pause{9, 0, true}));
  script->StepOver();
  ASSERT_TRUE(WaitForPauses(3));
  EXPECT_EQ(LastPause(), (Pause{11, 0, true}));
  // After the OPEN, c reports Count 1 and its open state.
  check({{"c", 3, "", 1, "Sensitive=TRUE, BOF=TRUE, EOF=FALSE"}});

  script->Resume();
  ASSERT_TRUE(WaitForEnds(1));
  EXPECT_EQ(EndFlags(), std::vector<int32_t>{0});
  // The result is row 2, written by EXECUTE s, and row 7, inserted before the run.
  EXPECT_EQ(Query("SELECT ID FROM Items ORDER BY ID"), (Rows{{"2"}, {"7"}}));
  TBRNLocalScriptManager::FreeScript(script);
}

TEST_F(ScriptDebuggerTest, StopEndsAPausedRunAndANewRunStartsAfresh) {
  TBRNLocalScriptManager* script = PrepareScript(kFourInserts);
  script->SetBreakpoint(6);
  script->DebugScript();
  ASSERT_TRUE(WaitForPauses(1));
  script->Stop();
  EXPECT_EQ(EndFlags(), std::vector<int32_t>{1}) << "Stop returns after the end";
  EXPECT_EQ(Query("SELECT ID FROM Items ORDER BY ID"), (Rows{{"1"}, {"2"}}));

  // With the breakpoint removed, the next run starts from the top and completes, so the end flags
  // become 1 and then 0, with four rows.
  Query("DELETE FROM Items");
  script->RemoveBreakpoint(6);
  script->DebugScript();
  ASSERT_TRUE(WaitForEnds(2));
  EXPECT_EQ(EndFlags(), (std::vector<int32_t>{1, 0}));
  EXPECT_EQ(Query("SELECT COUNT(*) FROM Items"), (Rows{{"4"}}));
  TBRNLocalScriptManager::FreeScript(script);
}

TEST_F(ScriptDebuggerTest, AnErrorPausesWithBreakOnErrorAndIsReportedAtTheEnd) {
  const char* text =
      "SCRIPT ()\n"
      "BEGIN\n"
      "  EXECUTE IMMEDIATE 'INSERT INTO Items (ID) VALUES (1)';\n"
      "  EXECUTE IMMEDIATE 'INSERT INTO Items (ID) VALUES (1)';\n"
      "  EXECUTE IMMEDIATE 'INSERT INTO Items (ID) VALUES (2)';\n"
      "END";
  // Each case deletes the rows, clears the records, and uses a new handle, so the two modes do not
  // affect each other.
  for (bool breakOnError : {true, false}) {
    SCOPED_TRACE(breakOnError ? "BreakOnError" : "no BreakOnError");
    Query("DELETE FROM Items");
    Pauses.clear();
    Ends.clear();
    TBRNLocalScriptManager* script = PrepareScript(text);
    script->BreakOnError = breakOnError;
    script->DebugScript();
    ASSERT_TRUE(WaitForPauses(1));
    const Pause pause = LastPause();
    EXPECT_NE(pause.Code, 0);
    EXPECT_EQ(pause.AtStatement, breakOnError);
    if (breakOnError) {
      EXPECT_EQ(pause.Line, 4);
      script->Resume();
    }
    ASSERT_TRUE(WaitForEnds(1));
    EXPECT_EQ(EndFlags(), std::vector<int32_t>{1});
    // The error that ended the run is reported once more, not at a statement.
    EXPECT_EQ(AllPauses().size(), breakOnError ? 2u : 1u);
    EXPECT_FALSE(AllPauses().back().AtStatement);
    // Only the first insert remains; the run had written it before it failed.
    EXPECT_EQ(Query("SELECT ID FROM Items"), (Rows{{"1"}}));
    TBRNLocalScriptManager::FreeScript(script);
  }
}

TEST_F(ScriptDebuggerTest, WithoutAPauseCallbackARunGoesToItsEnd) {
  // With no pause callback, a breakpoint does not hold the run, which completes with flag 0 and
  // all four inserts.
  Session->Events.OnScriptPause = nullptr;
  TBRNLocalScriptManager* script = PrepareScript(kFourInserts);
  script->SetBreakpoint(3);
  script->DebugScript();
  ASSERT_TRUE(WaitForEnds(1));
  EXPECT_EQ(EndFlags(), std::vector<int32_t>{0});
  EXPECT_EQ(Query("SELECT COUNT(*) FROM Items"), (Rows{{"4"}}));
  TBRNLocalScriptManager::FreeScript(script);
}

TEST_F(ScriptDebuggerTest, ExecuteScriptIgnoresBreakpoints) {
  TBRNLocalScriptManager* script = PrepareScript(kFourInserts);
  script->SetBreakpoint(3);
  // ExecuteScript runs to the end before returning, passes the breakpoint without pausing, and
  // returns nullptr.
  EXPECT_EQ(script->ExecuteScript(), nullptr);
  EXPECT_TRUE(AllPauses().empty());
  EXPECT_EQ(Query("SELECT COUNT(*) FROM Items"), (Rows{{"4"}}));
  TBRNLocalScriptManager::FreeScript(script);
}

TEST_F(ScriptDebuggerTest, DebuggerOperationsOfAnInactiveHandleRaise701) {
  TBRNLocalScriptManager* script = PrepareScript(kFourInserts);
  TBRNStringsList names;
  // Before any DebugScript, each of these raises the debugger error with the same message.
  const std::vector<std::pair<const char*, std::function<void()>>> operations = {
      {"Pause", [&] { script->Pause(); }},
      {"StepOver", [&] { script->StepOver(); }},
      {"StepInto", [&] { script->StepInto(); }},
      {"Resume", [&] { script->Resume(); }},
      {"Stop", [&] { script->Stop(); }},
      {"GetVariableNames", [&] { script->GetVariableNames(names); }},
  };
  for (const auto& [name, operation] : operations) {
    auto outcome = Outcome(operation);
    EXPECT_EQ(outcome.first, kBRNDebuggerErrorCode) << name;
    EXPECT_EQ(outcome.second, "Debugger error (Debugger not active)") << name;
  }
  TBRNVariableData data;
  // Kind is preset to 0, so reading -1 afterwards shows that GetVariableData wrote it without
  // raising.
  data.Kind = 0;
  script->GetVariableData("n", data);
  EXPECT_EQ(data.Kind, -1);
  TBRNLocalScriptManager::FreeScript(script);
}

TEST_F(ScriptDebuggerTest, FreeingOrClosingWhilePausedEndsTheRun) {
  // Each closer takes the handle pointer by reference, but only the first uses it.
  const std::vector<std::pair<const char*, std::function<void(TBRNLocalScriptManager*&)>>> closers =
      {
          {"free the handle",
           [](TBRNLocalScriptManager*& script) { TBRNLocalScriptManager::FreeScript(script); }},
          {"close the database",
           [this](TBRNLocalScriptManager*&) {
             // Shop is cleared so the loop reopens the database for the next closer.
             TBRNDatabaseManager* shop = Shop;
             Shop = nullptr;
             Session->CloseDatabase(shop);
           }},
          {"close the session",
           [this](TBRNLocalScriptManager*&) {
             // After the session is closed, Shop is cleared and the loop opens the database again
             // for any later closer.
             Shop = nullptr;
             Session->CloseSession();
           }},
      };
  for (const auto& [name, close] : closers) {
    SCOPED_TRACE(name);
    // Reopens Shop whenever the previous closer cleared it.
    if (Shop == nullptr)
      Shop = static_cast<TBRNLocalDatabaseManager*>(Session->OpenDatabase("Shop", kBRNLockShared));
    Pauses.clear();
    Ends.clear();
    TBRNLocalScriptManager* script = PrepareScript(kFourInserts);
    script->SetBreakpoint(4);
    script->DebugScript();
    ASSERT_TRUE(WaitForPauses(1));
    const auto started = std::chrono::steady_clock::now();
    // Each closer must end the paused run quickly, within WaitBound(1s), with end flag 1.
    close(script);
    EXPECT_LT(std::chrono::steady_clock::now() - started, WaitBound(1s));
    EXPECT_EQ(EndFlags(), std::vector<int32_t>{1});
  }
}

// A server request serving the stop, or a closer, holds the session while
// it stops a paused run: the run cannot take the session back and must end
// without touching it; the stopper reports the end on its own thread.
TEST_F(ScriptDebuggerTest, AStopWhileAnotherOwnerHoldsTheSessionEndsTheRunWithoutIt) {
  // Set before the run: the run's thread swaps the callbacks at each pause.
  std::mutex mutex;
  // Collects each failure text with the id of the thread that reported it.
  std::vector<std::pair<std::string, std::thread::id>> endStatuses;
  Session->Events.OnStatusMessage = [&](const std::string& text) {
    // Only the run's failure text is collected; all other texts are ignored.
    if (text.rfind("The execution of the script did not complete", 0) != 0) return;
    std::lock_guard<std::mutex> guard(mutex);
    endStatuses.emplace_back(text, std::this_thread::get_id());
  };
  TBRNLocalScriptManager* script = PrepareScript(kFourInserts);
  script->SetBreakpoint(4);
  script->DebugScript();
  ASSERT_TRUE(WaitForPauses(1));

  // The test thread takes the session lock itself, acting as another owner while it stops the
  // paused run.
  ASSERT_TRUE(Session->TryLockSession(1, 0));
  auto& evaluator = static_cast<TBRNLocalExprEvaluator&>(*Session->Evaluator);
  {
    // The owner is using the evaluator with a context of its own.
    TBRNEvaluatorContext own;
    // The scope installs own as the evaluator's context for the duration of the block, and the
    // check after Stop shows that it is still installed.
    TBRNEvaluationScope scope(evaluator, own);
    script->Stop();
    EXPECT_EQ(evaluator.GetContext(), &own) << "the ended run swapped the owner's context";
  }
  Session->UnlockSession();
  Session->Events.OnStatusMessage = nullptr;

  EXPECT_EQ(EndFlags(), std::vector<int32_t>{1});
  EXPECT_EQ(AllPauses().size(), 1u) << "a stop is no error to report";
  {
    std::lock_guard<std::mutex> guard(mutex);
    ASSERT_EQ(endStatuses.size(), 1u);
    // The failure text comes from the test's thread, the one that called Stop, not from the run's
    // thread.
    EXPECT_EQ(endStatuses[0].second, std::this_thread::get_id())
        << "the run's thread reported on a session it did not hold";
  }
  EXPECT_EQ(Query("SELECT ID FROM Items"), (Rows{{"1"}}));

  // The session and the handle go on as before.
  Query("DELETE FROM Items");
  script->RemoveBreakpoint(4);
  // The same handle runs again to completion, giving end flags 1 and then 0 and four rows.
  script->DebugScript();
  ASSERT_TRUE(WaitForEnds(2));
  EXPECT_EQ(EndFlags(), (std::vector<int32_t>{1, 0}));
  EXPECT_EQ(Query("SELECT COUNT(*) FROM Items"), (Rows{{"4"}}));
  TBRNLocalScriptManager::FreeScript(script);
}

TEST_F(ScriptDebuggerTest, TheSessionWaitsForARunningScriptAndGets506) {
  // Prepared in advance, so that only its execution competes with the run for the session.
  TBRNLocalStatementManager* statement = Prepare("INSERT INTO Items (ID) VALUES (99)");
  std::mutex mutex;
  std::condition_variable changed;
  bool running = false;
  bool tried = false;
  // The starting status text comes from the script's thread while the run
  // holds the session.
  Session->Events.OnStatusMessage = [&](const std::string& text) {
    // The run's thread blocks here, holding the session, until the test has tried its statement,
    // or for 10 seconds at most.
    if (text != "Executing the script...") return;
    std::unique_lock<std::mutex> lock(mutex);
    running = true;
    changed.notify_all();
    changed.wait_for(lock, 10s, [&] { return tried; });
  };
  TBRNLocalScriptManager* script = PrepareScript(kFourInserts);
  script->DebugScript();
  {
    std::unique_lock<std::mutex> lock(mutex);
    // The run is known to hold the session from this point on.
    ASSERT_TRUE(changed.wait_for(lock, 10s, [&] { return running; }));
  }
  // Executed while the run holds the session, the statement fails with 506.
  auto outcome = Outcome([&] { statement->ExecuteStatement(); });
  {
    std::lock_guard<std::mutex> lock(mutex);
    // Releases the blocked run, which then completes.
    tried = true;
    changed.notify_all();
  }
  EXPECT_EQ(outcome.first, 506);
  // Only the prefix is compared, because the message also holds an ID.
  EXPECT_EQ(outcome.second.rfind("Cannot lock the session manager (ID: ", 0), 0u) << outcome.second;
  ASSERT_TRUE(WaitForEnds(1));
  EXPECT_EQ(EndFlags(), std::vector<int32_t>{0});
  Session->Events.OnStatusMessage = nullptr;
  EXPECT_EQ(Query("SELECT ID FROM Items ORDER BY ID"), (Rows{{"1"}, {"2"}, {"3"}, {"4"}}));
  // Once the run has ended, the same prepared statement executes normally.
  statement->ExecuteStatement();  // the session is free again
  Free(statement);
  TBRNLocalScriptManager::FreeScript(script);
}

// From the moment DebugScript returns the session's evaluator is the run's
// until it pauses: a statement of the session issued at once waits for the
// pause (or fails with 506) and never runs in the evaluator beside the run,
// which keeps to its breakpoints. A second DebugScript (the first run
// stopped) hands the session to the new run the same way.
TEST_F(ScriptDebuggerTest, AStatementRightAfterDebugScriptWaitsForTheRunToPause) {
  // Spin(n) loops n times, which makes the statement long enough to overlap the run's start.
  Query(
      "CREATE FUNCTION Spin(n INTEGER) RETURNS INTEGER BEGIN DECLARE i INTEGER DEFAULT 0; "
      "WHILE i < n DO SET i = i + 1; END WHILE; RETURN i; END");
  struct Case {
    const char* Name;
    int32_t DebugScriptCalls;
    const char* Sql;
  };
  const std::vector<Case> cases = {
      {"a query", 1, "SELECT Spin(300000) FROM Items WHERE ID = 0"},
      {"an insert after a second DebugScript", 2, "INSERT INTO Items (ID) VALUES (Spin(300000))"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    Query("DELETE FROM Items");
    // One row with ID 0, so the SELECT matches one row and the INSERT's value of 300000 stands
    // apart from the script's rows.
    Query("INSERT INTO Items (ID) VALUES (0)");
    Pauses.clear();
    Ends.clear();
    TBRNLocalStatementManager* statement = Prepare(c.Sql);
    TBRNLocalScriptManager* script = PrepareScript(kFourInserts);
    ASSERT_TRUE(script->SetBreakpoint(4));
    // In the second case, the first run is stopped and the second DebugScript hands the session to
    // a new run.
    for (int32_t i = 0; i < c.DebugScriptCalls; ++i) script->DebugScript();
    const auto outcome = Outcome([&] { statement->ExecuteStatement(); });
    // The statement either waited for the pause and succeeded, or failed with 506.
    EXPECT_TRUE(outcome.first == 0 || outcome.first == 506) << outcome.second;
    ASSERT_TRUE(WaitForPauses(1));
    // The statement did not make the run skip its breakpoint or pause elsewhere.
    EXPECT_EQ(LastPause(), (Pause{4, 0, true})) << "the run kept to its breakpoint";
    script->Stop();
    // Each DebugScript ends with one reported end, and each flag is 1.
    EXPECT_EQ(EndFlags(), std::vector<int32_t>(size_t(c.DebugScriptCalls), 1));
    // The last run wrote line 3's row and stopped at line 4; the first of
    // two may have written its row before its stop.
    EXPECT_EQ(Query("SELECT COUNT(*) FROM Items WHERE ID > 1 AND ID < 300000"), (Rows{{"0"}}));
    // The row with ID 300000 exists only when the insert case succeeded.
    EXPECT_EQ(Query("SELECT COUNT(*) FROM Items WHERE ID = 300000"),
              (Rows{{outcome.first == 0 && c.DebugScriptCalls == 2 ? "1" : "0"}}));
    Free(statement);
    TBRNLocalScriptManager::FreeScript(script);
  }
}

// A cursor the application opened before DebugScript computes its rows in
// the session's evaluator as it moves: a move while the run runs waits for
// the pause (or fails with 506) as a statement does, and the run keeps to
// its breakpoints.
TEST_F(ScriptDebuggerTest, ACursorMovedRightAfterDebugScriptWaitsForTheRunToPause) {
  Query(
      "CREATE FUNCTION Spin(n INTEGER) RETURNS INTEGER BEGIN DECLARE i INTEGER DEFAULT 0; "
      "WHILE i < n DO SET i = i + 1; END WHILE; RETURN i; END");
  // Rows 100 to 103 are each given to Spin as the cursor moves over them.
  for (int32_t id = 100; id < 104; ++id)
    Query("INSERT INTO Items (ID) VALUES (" + std::to_string(id) + ")");
  TBRNLocalStatementManager* statement =
      Prepare("SELECT ID, Spin(100000) AS s FROM Items WHERE ID >= 100");
  // The cursor is opened and placed on its first row before DebugScript, so each later move
  // computes rows while the run may hold the evaluator.
  TBRNCursor* cursor = statement->ExecuteStatement();
  ASSERT_NE(cursor, nullptr);
  ASSERT_TRUE(cursor->FirstRow());
  TBRNLocalScriptManager* script = PrepareScript(kFourInserts);
  ASSERT_TRUE(script->SetBreakpoint(4));
  script->DebugScript();
  std::unique_ptr<TBRNCursorRow> row = cursor->CreateRow();
  int32_t moved = 0;
  const auto outcome = Outcome([&] {
    // Moves over the three rows left after the first. Each move computes Spin(100000).
    while (cursor->NextRow() && !cursor->GetEof()) {
      cursor->ReadRow(*row);
      ++moved;
    }
  });
  EXPECT_TRUE(outcome.first == 0 || outcome.first == 506) << outcome.second;
  if (outcome.first == 0) {
    // With no 506, all three remaining rows were read.
    EXPECT_EQ(moved, 3);
  }
  ASSERT_TRUE(WaitForPauses(1));
  EXPECT_EQ(AllPauses(), (std::vector<Pause>{{4, 0, true}})) << "the run kept to its breakpoint";
  script->Stop();
  EXPECT_EQ(EndFlags(), std::vector<int32_t>{1});
  Free(statement);
  TBRNLocalScriptManager::FreeScript(script);
}

// A Stop while the run runs (never paused) reports only the run's end, also
// when it comes between the run's looks at its pause and stop requests.
TEST_F(ScriptDebuggerTest, AStopOfARunningRunReportsNoPause) {
  // The loop keeps n >= 0 true for far longer than the test waits, so only a Stop ends the run.
  TBRNLocalScriptManager* script = PrepareScript(
      "SCRIPT ()\n"
      "BEGIN DECLARE n INTEGER DEFAULT 0;\n"
      "  WHILE n >= 0 DO\n"
      "    SET n = n + 1;\n"
      "  END WHILE;\n"
      "END");
  std::atomic<bool> armed{false};
  std::atomic<bool> held{false};
  // Holds the run between its two looks until the Stop has asked for both.
  script->PauseCheckHook = [&] {
    // exchange(false) disarms the hook, so only the first check after arming holds the run.
    if (!armed.exchange(false)) return;
    held.store(true);
    // Waits until Stop has asked for a pause, but at most LongWaitMs, so the run's next look sees
    // the later stop request.
    WaitUntil([&] { return script->DebugThread->PauseRequested.load(); }, LongWaitMs);
  };
  script->DebugScript();
  // Armed only after DebugScript, so the hold happens inside the running loop.
  armed.store(true);
  ASSERT_TRUE(WaitUntil([&] { return held.load(); }, LongWaitMs));
  // Stop asks for a pause and then a stop while the run is held between its two looks. It must
  // still report only the end.
  script->Stop();
  EXPECT_TRUE(AllPauses().empty()) << "a running run reported a pause";
  EXPECT_EQ(EndFlags(), std::vector<int32_t>{1});
  TBRNLocalScriptManager::FreeScript(script);
}

// A script run through its handle that fails or is stopped takes back the
// transaction it began, as a failed statement does; a transaction the
// client began before the run stays, with what the run wrote in it.
TEST_F(ScriptDebuggerTest, AFailedOrStoppedRunRollsBackTheTransactionItBegan) {
  const char* const ownTransaction =
      "SCRIPT ()\n"
      "BEGIN\n"
      "  START TRANSACTION;\n"
      "  EXECUTE IMMEDIATE 'INSERT INTO Items (ID) VALUES (1)';\n"
      "  RAISE ERROR CODE 20001 MESSAGE 'script fails';\n"
      "  COMMIT;\n"
      "END";
  const char* const clientsTransaction =
      "SCRIPT ()\n"
      "BEGIN\n"
      "  EXECUTE IMMEDIATE 'INSERT INTO Items (ID) VALUES (1)';\n"
      "  RAISE ERROR CODE 20001 MESSAGE 'script fails';\n"
      "END";
  // How says how the script is run or stopped. Client says whether a client transaction was begun
  // before the run, during the pause, or not at all.
  enum class How { Execute, Debug, StopAtBreakpoint, StopHoldingTheSession };
  enum class Client { Begins, BeginsInPause, No };
  struct Case {
    const char* Name;
    const char* Text;
    How Run;
    Client Began;
    const char* RowsAtLast;  // after the client's rollback
  };
  const std::vector<Case> cases = {
      {"fails", ownTransaction, How::Execute, Client::No, "0"},
      {"fails in a debug run", ownTransaction, How::Debug, Client::No, "0"},
      {"stopped paused inside it", ownTransaction, How::StopAtBreakpoint, Client::No, "0"},
      {"stopped by another owner of the session", ownTransaction, How::StopHoldingTheSession,
       Client::No, "0"},
      {"fails in the client's transaction", clientsTransaction, How::Execute, Client::Begins, "0"},
      {"fails in a debug run in the client's transaction", clientsTransaction, How::Debug,
       Client::Begins, "0"},
      {"stopped after the client began one in the pause", clientsTransaction, How::StopAtBreakpoint,
       Client::BeginsInPause, "1"},
      {"stopped by another owner after the client began one in the pause", clientsTransaction,
       How::StopHoldingTheSession, Client::BeginsInPause, "1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    Query("DELETE FROM Items");
    Pauses.clear();
    Ends.clear();
    // Only a client transaction may still be open after the run.
    const bool clientBegan = c.Began != Client::No;
    if (c.Began == Client::Begins) Shop->StartTransaction(TBRNStringsList(), -1);
    TBRNLocalScriptManager* script = PrepareScript(c.Text);
    switch (c.Run) {
      case How::Execute:
        // ExecuteScript raises the RAISE's 20001 itself and reports no end.
        EXPECT_EQ(Outcome([&] { script->ExecuteScript(); }).first, 20001);
        break;
      case How::Debug:
        script->DebugScript();
        ASSERT_TRUE(WaitForEnds(1));
        break;
      case How::StopAtBreakpoint:
      case How::StopHoldingTheSession:
        // The breakpoint is on the RAISE, so the pause comes after the insert.
        ASSERT_TRUE(script->SetBreakpoint(c.Text == ownTransaction ? 5 : 4));
        script->DebugScript();
        ASSERT_TRUE(WaitForPauses(1));
        // Either the client begins its transaction during the pause, or the run's own START
        // TRANSACTION must already be in effect.
        if (c.Began == Client::BeginsInPause)
          Shop->StartTransaction(TBRNStringsList(), -1);
        else
          ASSERT_TRUE(Shop->InTransaction()) << "paused inside its transaction";
        if (c.Run == How::StopHoldingTheSession) {
          // Stopped while the test thread holds the session, as in the other-owner test above.
          ASSERT_TRUE(Session->TryLockSession(1, 0));
          script->Stop();
          Session->UnlockSession();
        } else {
          script->Stop();
        }
        break;
    }
    // Only debug runs report an end, always flagged 1.
    EXPECT_EQ(EndFlags(), c.Run == How::Execute ? std::vector<int32_t>{} : std::vector<int32_t>{1});
    EXPECT_EQ(Shop->InTransaction(), clientBegan);
    // The row remains visible inside a client transaction. Without one, the run's rollback removed
    // it.
    EXPECT_EQ(Query("SELECT COUNT(*) FROM Items"), (Rows{{clientBegan ? "1" : "0"}}));
    if (clientBegan) Shop->Rollback();
    // For Begins, the insert happened inside the client's transaction, so rolling it back leaves
    // 0. For BeginsInPause, the insert came before the client began, so 1 remains.
    EXPECT_EQ(Query("SELECT COUNT(*) FROM Items"), (Rows{{c.RowsAtLast}}));
    TBRNLocalScriptManager::FreeScript(script);
  }
}

// The debugger's Stop reaches a routine the run is in: a function looping
// until a row appears in Flag ends at its next turn, and Stop returns.
TEST_F(ScriptDebuggerTest, StopEndsARunInsideALoopingFunction) {
  CreateTable("Flag", {{"ID", dtInteger}});
  // Spin loops until Flag holds a row, so nothing inside the run ends it on its own.
  Query(
      "CREATE FUNCTION Spin() RETURNS INTEGER BEGIN DECLARE n INTEGER DEFAULT 0; "
      "WHILE (SELECT COUNT(*) FROM Flag) = 0 DO SET n = n + 1; END WHILE; RETURN n; END");
  TBRNLocalScriptManager* script = PrepareScript(
      "SCRIPT ()\n"
      "BEGIN DECLARE r INTEGER DEFAULT 0;\n"
      "  EXECUTE IMMEDIATE 'INSERT INTO Items (ID) VALUES (1)';\n"
      "  SET r = Spin();\n"
      "  EXECUTE IMMEDIATE 'INSERT INTO Items (ID) VALUES (2)';\n"
      "END");
  // A second session watches the rows without competing with the run for the first session.
  std::unique_ptr<TBRNLocalSessionManager> other = Env.OpenSession("Other");
  other->Login("Administrator", "GlenHarbor");
  TBRNDatabaseManager* otherShop = other->OpenDatabase("Shop", kBRNLockShared);
  auto count = [&](const char* table) {
    std::unique_ptr<TBRNStatementManager> statement(
        otherShop->PrepareStatement(std::string("SELECT * FROM ") + table));
    // Counts the table's rows through a new statement of the other session.
    return statement->ExecuteStatement()->GetRowCount();
  };
  script->DebugScript();
  ASSERT_TRUE(WaitUntil([&] { return count("Items") == 1; }, LongWaitMs)) << "the run began";
  std::mutex mutex;
  std::condition_variable changed;
  bool stopped = false;
  // Stop runs on its own thread, so the test can give up on it after WaitBound(1s).
  std::thread stopper([&] {
    script->Stop();
    std::lock_guard<std::mutex> guard(mutex);
    stopped = true;
    changed.notify_all();
  });
  bool inTime = false;
  {
    std::unique_lock<std::mutex> lock(mutex);
    inTime = changed.wait_for(lock, WaitBound(1s), [&] { return stopped; });
  }
  // Ends the function when Stop did not reach it, so that the test ends.
  if (!inTime)
    InsertInto(*static_cast<TBRNLocalDatabaseManager*>(otherShop), "Flag", {{int64_t(1)}});
  stopper.join();
  EXPECT_TRUE(inTime) << "Stop returned only when the function ended";
  EXPECT_EQ(EndFlags(), std::vector<int32_t>{1});
  EXPECT_TRUE(AllPauses().empty()) << "a stop is no error to report";
  EXPECT_EQ(count("Items"), 1);
  other->CloseDatabase(otherShop);
  TBRNLocalScriptManager::FreeScript(script);
}

// RAISE pauses under BreakOnError as an engine error does, caught or not,
// and the error that ends a run is reported (with the RAISE's line) also
// after it paused there.
TEST_F(ScriptDebuggerTest, ARaisePausesWithBreakOnErrorAndEndsTheRunReported) {
  const char* const text =
      "SCRIPT ()\n"
      "BEGIN DECLARE x INTEGER DEFAULT 1;\n"
      "  BEGIN\n"
      "    RAISE ERROR CODE 20001 MESSAGE 'caught';\n"
      "  EXCEPTION\n"
      "    SET x = 2;\n"
      "  END;\n"
      "  RAISE ERROR CODE 20002 MESSAGE 'ends the run';\n"
      "END";
  for (bool breakOnError : {true, false}) {
    SCOPED_TRACE(breakOnError ? "BreakOnError" : "no BreakOnError");
    Pauses.clear();
    Ends.clear();
    TBRNLocalScriptManager* script = PrepareScript(text);
    script->BreakOnError = breakOnError;
    script->DebugScript();
    if (breakOnError) {
      ASSERT_TRUE(WaitForPauses(1));
      // Under BreakOnError, the caught RAISE still pauses at its own line with its code.
      EXPECT_EQ(LastPause(), (Pause{4, 20001, true}));
      script->Resume();
      ASSERT_TRUE(WaitForPauses(2));
      EXPECT_EQ(LastPause(), (Pause{8, 20002, true}));
      script->Resume();
    }
    ASSERT_TRUE(WaitForEnds(1));
    EXPECT_EQ(EndFlags(), std::vector<int32_t>{1});
    EXPECT_EQ(AllPauses().back(), (Pause{8, 20002, false})) << "the end's report";
    // Under BreakOnError there are three pauses (two at statements, then the end's report).
    // Without it, there is one.
    EXPECT_EQ(AllPauses().size(), breakOnError ? 3u : 1u);
    TBRNLocalScriptManager::FreeScript(script);
  }
}

// Paused inside a block that declares x again, the debugger reads the inner
// x; after the block, the outer one.
TEST_F(ScriptDebuggerTest, VariablesAreThoseInScopeAtThePause) {
  TBRNLocalScriptManager* script = PrepareScript(
      "SCRIPT ()\n"
      "BEGIN DECLARE x INTEGER DEFAULT 1;\n"
      "  BEGIN DECLARE x INTEGER DEFAULT 2; DECLARE y INTEGER DEFAULT 3;\n"
      "    EXECUTE IMMEDIATE 'INSERT INTO Items (ID) VALUES (?)' USING x;\n"
      "  END;\n"
      "  EXECUTE IMMEDIATE 'INSERT INTO Items (ID) VALUES (?)' USING x;\n"
      "END");
  ASSERT_TRUE(script->SetBreakpoint(4));
  ASSERT_TRUE(script->SetBreakpoint(6));
  script->DebugScript();
  struct Expected {
    int32_t Line;
    std::string X;
    int32_t DeclaredOn;
    std::vector<std::string> Names;
  };
  const std::vector<Expected> stops = {{4, "2", 3, {"x", "y"}}, {6, "1", 2, {"x"}}};
  for (size_t i = 0; i < stops.size(); ++i) {
    const Expected& expected = stops[i];
    SCOPED_TRACE("paused at line " + std::to_string(expected.Line));
    ASSERT_TRUE(WaitForPauses(i + 1));
    EXPECT_EQ(LastPause().Line, expected.Line);
    TBRNVariableData data;
    // The name is looked up as "X", and the lookup ignores case as shown earlier.
    script->GetVariableData("X", data);
    EXPECT_EQ(data.Kind, 0);
    EXPECT_EQ(data.Value, expected.X);
    EXPECT_EQ(data.Line, expected.DeclaredOn);
    TBRNStringsList names;
    script->GetVariableNames(names);
    // The names list holds only what is in scope at the pause: one x even where the inner one
    // hides the outer.
    EXPECT_EQ(names.GetItems(), expected.Names);
    script->Resume();
  }
  ASSERT_TRUE(WaitForEnds(1));
  EXPECT_EQ(EndFlags(), std::vector<int32_t>{0});
  // The inner block inserted 2 and the outer statement inserted 1.
  EXPECT_EQ(Query("SELECT ID FROM Items ORDER BY ID"), (Rows{{"1"}, {"2"}}));
  TBRNLocalScriptManager::FreeScript(script);
}

}  // namespace
}  // namespace brn::testing
