// Procedure handles: parameters, the returned cursor, status texts, the
// log events of failures and a handle whose procedure is gone.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "execution/handles/local_procedure_manager.h"
#include "execution/queries/query_test_support.h"
#include "foundation/values/param_value.h"

namespace brn::testing {
namespace {

// Fixture for the procedure-handle tests. Each test starts with an Items table holding one integer
// ID column. Every status text the session reports is recorded in order, so a test can check a
// procedure's own start and end messages among those of its statements.
struct ProcedureHandleTest : QueryTest {
  void SetUp() override {
    CreateTable("Items", {{"ID", dtInteger}});
    // The session's statements also report through this callback, so tests that check only a
    // procedure's texts either clear Status first or filter it.
    Session->Events.OnStatusMessage = [this](const std::string& text) { Status.push_back(text); };
  }

  // Shop->PrepareProcedure returns the base handle type. The cast gives access to Params, Nested,
  // DiscardResult, Unprepare and the static FreeProcedure that these tests use.
  TBRNLocalProcedureManager* PrepareProcedure(const std::string& name) {
    return static_cast<TBRNLocalProcedureManager*>(Shop->PrepareProcedure(name));
  }

  // Calls NextObject with a position starting at 0 and counts each call that returns true,
  // stopping at the first false. An empty table gives 0.
  static int32_t Count(const TBRNHandleObjects& table) {
    int32_t count = 0;
    int32_t handle = 0;
    TBRNHandleObject* object = nullptr;
    while (table.NextObject(handle, object)) ++count;
    return count;
  }
  // Registered counts the procedure handles the database holds. RegisteredCursors counts its
  // registered cursors, which shows whether a returned cursor was closed.
  int32_t Registered() { return Count(Shop->Procedures); }
  int32_t RegisteredCursors() { return Count(Shop->Cursors); }

  // Status texts in the order the session reported them.
  std::vector<std::string> Status;
};

TEST_F(ProcedureHandleTest, ParametersComeInDeclarationOrderAndReachTheBody) {
  // The body inserts First and then Second as row values, so the rows show which parameter reached
  // which statement.
  Run("CREATE PROCEDURE AddItems (IN First INTEGER, IN Second INTEGER) BEGIN "
      "EXECUTE IMMEDIATE 'INSERT INTO Items (ID) VALUES (?)' USING First; "
      "EXECUTE IMMEDIATE 'INSERT INTO Items (ID) VALUES (?)' USING Second; "
      "END");
  TBRNLocalProcedureManager* procedure = PrepareProcedure("AddItems");
  EXPECT_EQ(Registered(), 1);
  EXPECT_EQ(Session->Procedures.GetCount(), 1);
  // There must be one parameter per IN declaration. The names read through TBRNParamValue must
  // come back in declaration order.
  ASSERT_EQ(procedure->Params->GetCount(), 2);
  std::vector<std::string> names;
  for (int32_t i = 0; i < procedure->Params->GetCount(); ++i)
    names.push_back(static_cast<TBRNParamValue*>(procedure->Params->GetItem(i))->GetName());
  EXPECT_EQ(names, (std::vector<std::string>{"First", "Second"}));

  // Params are indexed by declaration position: 0 is First and 1 is Second.
  procedure->Params->GetItem(0)->SetAsInteger(7);
  procedure->Params->GetItem(1)->SetAsInteger(9);
  // The body opens no result cursor, so the execution returns nullptr.
  EXPECT_EQ(procedure->ExecuteProcedure(), nullptr);
  // Executed again with other values: the handle stays prepared.
  procedure->Params->GetItem(0)->SetAsInteger(1);
  procedure->Params->GetItem(1)->SetAsInteger(2);
  // This second run adds rows 1 and 2 to the first run's 7 and 9, so the sorted query gives 1, 2,
  // 7, 9.
  procedure->ExecuteProcedure();
  EXPECT_EQ(Query("SELECT ID FROM Items ORDER BY ID"),
            (std::vector<std::vector<std::string>>{{"1"}, {"2"}, {"7"}, {"9"}}));

  // The procedure's own texts (its statements report theirs in between).
  std::vector<std::string> own;
  // Keeps only the texts that name "AddItems procedure". The last two belong to the last
  // execution: its start text and its success text. The success text ends with a duration that
  // varies, so only its prefix is compared, with rfind at position 0.
  for (const std::string& text : Status)
    if (text.find("AddItems procedure") != std::string::npos) own.push_back(text);
  Status = own;
  ASSERT_GE(Status.size(), 2u);
  EXPECT_EQ(Status[Status.size() - 2], "Executing the AddItems procedure...");
  EXPECT_EQ(Status.back().rfind("The AddItems procedure was executed successfully in ", 0), 0u)
      << Status.back();

  // FreeProcedure removes the handle from both the database's Procedures table and the session's
  // list, so both counts drop back to 0.
  TBRNLocalProcedureManager::FreeProcedure(procedure);
  EXPECT_EQ(Registered(), 0);
  EXPECT_EQ(Session->Procedures.GetCount(), 0);
}

TEST_F(ProcedureHandleTest, TheReturnedCursorIsTheOpenResultCursorOrNone) {
  // Rows 3 and 4 exist before the procedure runs, and the returned cursor must list them in
  // ascending order.
  Insert("Items", {{int64_t(3)}, {int64_t(4)}});
  // The body opens c only when Opened is true, so one procedure can return a cursor on one run and
  // none on another.
  Run("CREATE PROCEDURE ListItems (IN Opened BOOLEAN) "
      "BEGIN DECLARE c CURSOR WITH RETURN FOR q; "
      "PREPARE q FROM 'SELECT ID FROM Items ORDER BY ID'; "
      "IF Opened THEN OPEN c; END IF; END");
  TBRNLocalProcedureManager* procedure = PrepareProcedure("ListItems");
  procedure->Params->GetItem(0)->SetAsBoolean(true);
  // With Opened true, the returned cursor is the body's WITH RETURN cursor c.
  TBRNCursor* cursor = procedure->ExecuteProcedure();
  ASSERT_NE(cursor, nullptr);
  EXPECT_EQ(CursorRows(*cursor), (std::vector<std::vector<std::string>>{{"3"}, {"4"}}));

  // The next execution closes the cursor of the last one.
  EXPECT_EQ(RegisteredCursors(), 1);
  // This execution opens no cursor and returns nullptr. It still closes the cursor the previous
  // execution returned, so the registered count falls from 1 to 0.
  procedure->Params->GetItem(0)->SetAsBoolean(false);
  EXPECT_EQ(procedure->ExecuteProcedure(), nullptr);
  EXPECT_EQ(RegisteredCursors(), 0);
  procedure->Params->GetItem(0)->SetAsBoolean(true);
  // This cursor is left open on purpose, to show that freeing the handle closes it and the count
  // returns to 0.
  ASSERT_NE(procedure->ExecuteProcedure(), nullptr);
  TBRNLocalProcedureManager::FreeProcedure(procedure);
  EXPECT_EQ(RegisteredCursors(), 0);

  // A second handle on the same procedure with DiscardResult set gets nullptr, even though the
  // body opens c.
  TBRNLocalProcedureManager* discarding = PrepareProcedure("ListItems");
  discarding->DiscardResult = true;
  discarding->Params->GetItem(0)->SetAsBoolean(true);
  EXPECT_EQ(discarding->ExecuteProcedure(), nullptr);
  TBRNLocalProcedureManager::FreeProcedure(discarding);
}

// A procedure that calls itself: the handle's activation keeps its own
// result cursor and its parameters, which the handle reads and writes in
// place, whatever the inner calls opened and counted.
TEST_F(ProcedureHandleTest, ARecursiveBodyLeavesTheHandlesCursorAndParameters) {
  // Four rows, so a cursor filtered by ID <= n shows which level of the recursion it belongs to.
  Insert("Items", {{int64_t(1)}, {int64_t(2)}, {int64_t(3)}, {int64_t(4)}});
  // Each level opens its own c, filtered by its own n. While n > 0, it adds 1 to acc and calls
  // itself with n - 1, passing acc as INOUT.
  Run("CREATE PROCEDURE Deep (IN n INTEGER, INOUT acc INTEGER) "
      "BEGIN DECLARE c CURSOR WITH RETURN FOR q; "
      "PREPARE q FROM 'SELECT ID FROM Items WHERE ID <= ? ORDER BY ID'; OPEN c USING n; "
      "IF n > 0 THEN SET acc = (acc + 0) + 1; CALL Deep(n - 1, acc); END IF; END");
  TBRNLocalProcedureManager* procedure = PrepareProcedure("Deep");
  TBRNValue* n = procedure->Params->GetItem(0);
  TBRNValue* acc = procedure->Params->GetItem(1);
  n->SetAsInteger(3);
  acc->SetAsInteger(10);
  // Starting with n = 3 and acc = 10, the levels with n = 3, 2 and 1 each add 1 and the n = 0
  // level adds nothing, so acc ends at 13. The returned cursor is the outer level's, with rows 1
  // to 3, not an inner level's with fewer rows.
  TBRNCursor* cursor = procedure->ExecuteProcedure();
  ASSERT_NE(cursor, nullptr);
  EXPECT_EQ(CursorRows(*cursor), (std::vector<std::vector<std::string>>{{"1"}, {"2"}, {"3"}}));
  // The handle keeps the same TBRNValue objects through a run, so pointers taken before executing
  // remain valid and see the results.
  EXPECT_EQ(procedure->Params->GetItem(0), n);
  // n is IN, so the recursion leaves it at 3.
  EXPECT_EQ(n->GetAsInteger(), 3);
  EXPECT_EQ(acc->GetAsInteger(), 13);
  // Executed again with the values as they are: the count goes on.
  cursor = procedure->ExecuteProcedure();
  ASSERT_NE(cursor, nullptr);
  EXPECT_EQ(CursorRows(*cursor).size(), 3u);
  // The second run starts from acc = 13 and adds 3 more, giving 16.
  EXPECT_EQ(acc->GetAsInteger(), 16);
  TBRNLocalProcedureManager::FreeProcedure(procedure);
  // Freeing the handle closes the cursor its last execution returned.
  EXPECT_EQ(RegisteredCursors(), 0);
}

TEST_F(ProcedureHandleTest, ANestedExecutionReportsNothing) {
  Run("CREATE PROCEDURE AddOne () "
      "BEGIN EXECUTE IMMEDIATE 'INSERT INTO Items (ID) VALUES (1)'; END");
  TBRNLocalProcedureManager* procedure = PrepareProcedure("AddOne");
  // Nested is set before executing, and no status text of this execution may contain "procedure".
  procedure->Nested = true;
  // Cleared so that only this execution's texts are checked.
  Status.clear();
  procedure->ExecuteProcedure();
  // Only the INSERT reports, as every statement does.
  for (const std::string& text : Status)
    EXPECT_EQ(text.find("procedure"), std::string::npos) << text;
  // Even without the procedure's own reports, the body ran and inserted its row.
  EXPECT_EQ(Query("SELECT COUNT(*) FROM Items"), (std::vector<std::vector<std::string>>{{"1"}}));
  TBRNLocalProcedureManager::FreeProcedure(procedure);
}

TEST_F(ProcedureHandleTest, AFailingBodyReportsStage1Logs261AndLeavesTheUserAsItWas) {
  // The test expects this body to fail at its second INSERT after the first one ran.
  Run("CREATE PROCEDURE Twice () "
      "BEGIN EXECUTE IMMEDIATE 'INSERT INTO Items (ID) VALUES (5)'; "
      "EXECUTE IMMEDIATE 'INSERT INTO Items (ID) VALUES (5)'; END");
  TBRNLocalProcedureManager* procedure = PrepareProcedure("Twice");
  // Saved so the check after the failure can show the handle left the session's current user
  // unchanged.
  TBRNUser* user = Session->CurrentUser;
  // Records the log size first, so that ErrorsAfter returns only the events this execution logged.
  const size_t logged = ReadLog(*Session).size();
  Status.clear();
  // As the checks here use it, outcome.first is the raised error code (0 when nothing was raised)
  // and outcome.second is its message.
  auto outcome = Outcome([&] { procedure->ExecuteProcedure(); });
  EXPECT_NE(outcome.first, 0);
  EXPECT_EQ(Session->CurrentUser, user);
  ASSERT_FALSE(Status.empty());
  // The failure text ends with the position where the run stopped, which varies, so only its
  // prefix is compared.
  EXPECT_EQ(Status.back().rfind("The execution of the Twice procedure did not complete and was "
                                "stopped at ",
                                0),
            0u)
      << Status.back();
  std::vector<TBRNLogEvent> errors = ErrorsAfter(*Session, logged);
  ASSERT_FALSE(errors.empty());
  // The last logged error belongs to the execute-procedure operation and carries the same code
  // that reached the caller.
  EXPECT_EQ(errors.back().Function, kBRNOperationExecuteProcedure);
  EXPECT_EQ(errors.back().ErrorCode, outcome.first);
  TBRNLocalProcedureManager::FreeProcedure(procedure);
}

TEST_F(ProcedureHandleTest, AMissingProcedureLogs260AndLeavesNoHandle) {
  const size_t logged = ReadLog(*Session).size();
  // Preparing a name that no procedure has raises an error whose message contains that name.
  auto outcome = Outcome([&] { PrepareProcedure("Nowhere"); });
  EXPECT_NE(outcome.first, 0);
  EXPECT_NE(outcome.second.find("Nowhere"), std::string::npos) << outcome.second;
  std::vector<TBRNLogEvent> errors = ErrorsAfter(*Session, logged);
  // Exactly one error event is logged, and it belongs to the prepare operation.
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].Function, kBRNOperationPrepareProcedure);
  // The failed prepare leaves no handle in the database's table or in the session's list.
  EXPECT_EQ(Registered(), 0);
  EXPECT_EQ(Session->Procedures.GetCount(), 0);
}

TEST_F(ProcedureHandleTest, AHandleWhoseProcedureWasUnpreparedRaises901) {
  Run("CREATE PROCEDURE AddOne () "
      "BEGIN EXECUTE IMMEDIATE 'INSERT INTO Items (ID) VALUES (1)'; END");
  TBRNLocalProcedureManager* procedure = PrepareProcedure("AddOne");
  // What the database's close does to a handle before it goes.
  procedure->Unprepare();
  // After Unprepare, executing raises the not-prepared code rather than preparing the procedure
  // again. The body never runs, so Items stays empty.
  auto outcome = Outcome([&] { procedure->ExecuteProcedure(); });
  EXPECT_EQ(outcome.first, kBRNProcedureNotPreparedCode);
  EXPECT_EQ(outcome.second, "An attempt was made to execute the unprepared procedure AddOne");
  EXPECT_EQ(Query("SELECT COUNT(*) FROM Items"), (std::vector<std::vector<std::string>>{{"0"}}));
  TBRNLocalProcedureManager::FreeProcedure(procedure);
}

// The module's "Add" writes the sum of its inputs into every output and
// into the result; its "Fail" refuses.
TEST_F(ProcedureHandleTest, ExternalRoutinesCalledFromSqlRunThroughTheirModule) {
  // The module's path comes from the build macro BRN_TEST_ROUTINES_MODULE.
  Execute(*Session, std::string("CREATE MODULE Routines PATH '") + BRN_TEST_ROUTINES_MODULE + "'");
  Run("CREATE FUNCTION \"Add\" (A INTEGER, B INTEGER) RETURNS INTEGER EXTERNAL NAME Routines");
  Run("CREATE FUNCTION \"Fail\" (A INTEGER) RETURNS INTEGER EXTERNAL NAME Routines");
  // A function in an expression, then a procedure of the same name through
  // CALL with its output read back by the caller.
  Run("INSERT INTO Items (ID) VALUES (Add(2, 40))");
  // The function is dropped so that a procedure of the same name can be created next.
  Run("DROP FUNCTION \"Add\"");
  Run("CREATE PROCEDURE \"Add\" (IN A INTEGER, IN B INTEGER, OUT Total INTEGER) "
      "EXTERNAL NAME Routines");
  // AddThrough calls the external Add with A and 100 and inserts the Total it gets back. With A =
  // 5, it inserts 105.
  Run("CREATE PROCEDURE AddThrough (IN A INTEGER) BEGIN DECLARE Total INTEGER; "
      "CALL Add(A, 100, Total); "
      "EXECUTE IMMEDIATE 'INSERT INTO Items (ID) VALUES (?)' USING Total; END");
  TBRNLocalProcedureManager* procedure = PrepareProcedure("AddThrough");
  procedure->Params->GetItem(0)->SetAsInteger(5);
  auto outcome = Outcome([&] { procedure->ExecuteProcedure(); });
  // The message is printed if the call raised anything.
  EXPECT_EQ(outcome.first, 0) << outcome.second;
  TBRNLocalProcedureManager::FreeProcedure(procedure);
  EXPECT_EQ(Query("SELECT ID FROM Items ORDER BY ID"),
            (std::vector<std::vector<std::string>>{{"42"}, {"105"}}));

  // The module's refusal reaches the caller with the call's position.
  outcome = Outcome([&] { Run("INSERT INTO Items (ID) VALUES (Fail(1))"); });
  // The module's refusal arrives as code 202. Its message contains the routine's name with the
  // call's position and the module's own text.
  EXPECT_EQ(outcome.first, 202) << outcome.second;
  EXPECT_NE(outcome.second.find("Fail routine at line 1"), std::string::npos) << outcome.second;
  EXPECT_NE(outcome.second.find("The routine failed on purpose"), std::string::npos)
      << outcome.second;
  // The failed INSERT adds no row, so the table still holds only 42 and 105.
  EXPECT_EQ(Query("SELECT COUNT(*) FROM Items"), (std::vector<std::vector<std::string>>{{"2"}}));
}

// ALTER and DROP PROCEDURE of the handle's own session let a kept handle go
// (it no longer makes them fail with 300): its next execution prepares it
// again by name, with the parameter values it had, on the new body, or
// fails as a prepare does once the procedure is gone. The handle whose
// last execution returned a cursor still holds the procedure.
TEST_F(ProcedureHandleTest, ItsSessionsAlterAndDropLetAKeptHandleGo) {
  Run("CREATE PROCEDURE AddValue (IN V INTEGER) "
      "BEGIN EXECUTE IMMEDIATE 'INSERT INTO Items (ID) VALUES (?)' USING V; END");
  TBRNLocalProcedureManager* procedure = PrepareProcedure("AddValue");
  procedure->Params->GetItem(0)->SetAsInteger(1);
  // The first run, on the old body, inserts 1.
  procedure->ExecuteProcedure();
  // Set before the ALTER, this value must survive the handle being prepared again.
  procedure->Params->GetItem(0)->SetAsInteger(5);
  EXPECT_EQ(Outcome([&] {
              // The ALTER succeeds even though this session keeps a handle on the procedure.
              Run("ALTER PROCEDURE AddValue (IN V INTEGER) BEGIN EXECUTE IMMEDIATE "
                  "'INSERT INTO Items (ID) VALUES (?)' USING V + 100; END");
            }).first,
            0);
  // After the ALTER, the handle still shows one parameter, holding the 5 set before it.
  ASSERT_EQ(procedure->Params->GetCount(), 1);
  EXPECT_EQ(procedure->Params->GetItem(0)->GetAsInteger(), 5);
  // This execution runs the new body, so it inserts 5 + 100 = 105.
  EXPECT_EQ(Outcome([&] { procedure->ExecuteProcedure(); }).first, 0);
  EXPECT_EQ(Query("SELECT ID FROM Items ORDER BY ID"),
            (std::vector<std::vector<std::string>>{{"1"}, {"105"}}));

  EXPECT_EQ(Outcome([&] { Run("DROP PROCEDURE AddValue"); }).first, 0);
  // Once the procedure is dropped, executing the kept handle fails like a prepare of a missing
  // name, and its message contains AddValue.
  const auto gone = Outcome([&] { procedure->ExecuteProcedure(); });
  EXPECT_NE(gone.first, 0);
  EXPECT_NE(gone.second.find("AddValue"), std::string::npos) << gone.second;
  TBRNLocalProcedureManager::FreeProcedure(procedure);

  Run("CREATE PROCEDURE ListItems () "
      "BEGIN DECLARE c CURSOR WITH RETURN FOR q; "
      "PREPARE q FROM 'SELECT ID FROM Items ORDER BY ID'; OPEN c; END");
  TBRNLocalProcedureManager* listing = PrepareProcedure("ListItems");
  // The returned cursor is left open, so this handle still holds the procedure.
  ASSERT_NE(listing->ExecuteProcedure(), nullptr);
  // The DROP fails with 300 while the handle holds an open returned cursor. After FreeProcedure,
  // the same DROP succeeds.
  EXPECT_EQ(Outcome([&] { Run("DROP PROCEDURE ListItems"); }).first, 300);
  TBRNLocalProcedureManager::FreeProcedure(listing);
  EXPECT_EQ(Outcome([&] { Run("DROP PROCEDURE ListItems"); }).first, 0);
}

TEST_F(ProcedureHandleTest, ClosingTheDatabaseFreesItsProcedureHandles) {
  Run("CREATE PROCEDURE AddOne () "
      "BEGIN EXECUTE IMMEDIATE 'INSERT INTO Items (ID) VALUES (1)'; END");
  // Two handles on the same procedure, which the session counts separately.
  PrepareProcedure("AddOne");
  PrepareProcedure("AddOne");
  EXPECT_EQ(Session->Procedures.GetCount(), 2);
  TBRNDatabaseManager* shop = Shop;
  // Shop is cleared first, so the fixture no longer points at the database being closed.
  Shop = nullptr;
  Session->CloseDatabase(shop);
  // Closing the database frees both procedure handles, and the session's list becomes empty.
  EXPECT_EQ(Session->Procedures.GetCount(), 0);
}

}  // namespace
}  // namespace brn::testing
