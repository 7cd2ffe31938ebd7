// The statements on whole databases and tables run through statement
// handles: the Information texts and the defaults they fill in, the
// statement result of VERIFY and REPAIR, comparison terminators, clause
// errors, rights, transactions, and a backup restored into a new database.
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "execution/evaluator/evaluator_context.h"
#include "execution/evaluator/evaluator_test_support.h"
#include "execution/handlers/database_handlers.h"
#include "execution/import_export/table_transfer.h"
#include "execution/tables/database_workspace.h"
#include "metadata/catalog/schema_differences.h"
#include "metadata/catalog/schemas.h"
#include "metadata/catalog/tables.h"
#include "storage/rows/row_file.h"
#include "storage/rows/row_file_navigator.h"

namespace brn::testing {
namespace {

struct OperationsTest : ::testing::Test, DatabaseWorkspace {
  OperationsTest() {
    // The null database argument puts T1 in the fixture's database D. Its rows come from Fill
    // below, IDs 1 to 3, and later tests count on T1 holding 3 rows and T2 holding 1.
    CreateTable("T1", {{"ID", dtInteger}, {"Name", dtChar, 20}}, nullptr, "ID");
    CreateTable("T2", {{"ID", dtInteger}, {"Name", dtChar, 20}}, nullptr, "ID");
    Fill("T1", "1,one\r\n2,two\r\n3,three\r\n");
    Fill("T2", "101,x\r\n");
  }
  // Each call overwrites fill.txt in the Files store, so the file only ever holds the rows of the
  // last Fill. The rows are comma-separated lines ended by CRLF, and the export test expects
  // exactly this layout back.
  void Fill(const std::string& table, const std::string& rows,
            TBRNLocalDatabaseManager* database = nullptr) {
    WriteFile("fill.txt", rows);
    Exec("IMPORT TABLE " + table + " FROM \"fill.txt\" IN STORE Files", database);
  }
  TBRNBaseTable* Table(const std::string& name, TBRNLocalDatabaseManager* database = nullptr) {
    TBRNLocalDatabaseManager& db = database != nullptr ? *database : *Database;
    // The static_cast assumes the name denotes a base table. A view of that name would be cast all
    // the same.
    return static_cast<TBRNBaseTable*>(
        db.Catalog->DefaultSchema->BaseTables->FindByName(name, true));
  }
  // The events the log gained while call ran.
  std::vector<TBRNLogEvent> EventsOf(const std::function<void()>& call) {
    // The log is read before and after, and only the tail is returned. If call throws, the
    // exception passes through and no events come back.
    const size_t before = ReadLog(*Session).size();
    call();
    std::vector<TBRNLogEvent> events = ReadLog(*Session);
    // Slicing from before needs the log to only grow while call runs. A log that shrank below the
    // starting size would put begin()+before past end().
    return {events.begin() + std::ptrdiff_t(before), events.end()};
  }
};

// Clauses left out show their defaults in the last event's text: All Tables, an empty Description,
// Compression 6, and No for the catalog and published flags.
TEST_F(OperationsTest, EachDatabaseCommandLogsWhatItDidWithItsDefaults) {
  struct Case {
    std::string Sql;
    int32_t Operation;
    std::string Text;
  };
  const std::vector<Case> cases = {
      {"BACKUP DATABASE D AS b1 TO STORE Files", 51,
       "Database: D Backup Name: b1 Destination: Files Tables: All Tables Description:  "
       "Compression: 6 Catalog Included: No Published Updates Excluded: No"},
      {"BACKUP DATABASE D AS b2 TO STORE Files TABLES T1, T2 DESCRIPTION 'Nightly' COMPRESSION 9 "
       "INCLUDE CATALOG EXCLUDE PUBLISHED UPDATES",
       51,
       "Database: D Backup Name: b2 Destination: Files Tables: T1, T2 Description: Nightly "
       "Compression: 9 Catalog Included: Yes Published Updates Excluded: Yes"},
      {"RESTORE DATABASE D FROM b2 IN STORE Files TABLES T2", 53,
       "Database: D Backup Name: b2 Destination: Files Tables: T2 Catalog Included: No "
       "Published Tables Reset: No"},
      {"PUBLISH DATABASE D TABLES T1 BY ROW", 55, "Database: D Tables: T1"},
      {"PUBLISH DATABASE D TABLES T2", 55, "Database: D Tables: T2"},
      {"SAVE UPDATES FOR DATABASE D AS u1 TO STORE Files", 57,
       "Database: D Updates Name: u1 Destination: Files Tables: All Tables Description:  "
       "Compression: 6"},
      {"SAVE UPDATES FOR DATABASE D AS u2 TO STORE Files TABLES T2 DESCRIPTION 'Mine' "
       "COMPRESSION 1",
       57,
       "Database: D Updates Name: u2 Destination: Files Tables: T2 Description: Mine "
       "Compression: 1"},
      {"UNPUBLISH DATABASE D TABLES T1, T2", 56, "Database: D Tables: T1, T2"},
  };
  // These database commands run with D closed. The PUBLISH check below reopens D only to read the
  // table modes, and closes it again so the later cases also find it closed.
  Database->CloseDatabase(false);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Sql);
    std::vector<TBRNLogEvent> events;
    // Outcome yields the error code and the message; 0 means the command ran. If Execute throws,
    // events stays empty and the message explains the failed assertion.
    auto outcome = Outcome([&] { events = EventsOf([&] { Execute(*Session, c.Sql); }); });
    ASSERT_EQ(outcome.first, 0) << outcome.second;
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().Category, lcInformation);
    EXPECT_EQ(events.back().Function, c.Operation);
    EXPECT_EQ(events.back().ErrorCode, 0);
    EXPECT_EQ(events.back().Description, c.Text);
    // Once T2 has been published without BY ROW, T1 still has the mode its BY ROW publish gave it
    // (1) and T2 has 0. So each PUBLISH sets only the tables it names.
    if (c.Sql == "PUBLISH DATABASE D TABLES T2") {
      Database->OpenDatabase(kBRNLockShared);
      EXPECT_EQ(Table("T1")->PublishColumnMode, 1);
      EXPECT_EQ(Table("T2")->PublishColumnMode, 0);
      Database->CloseDatabase(false);
    }
  }
  // The non-empty files show that the commands wrote a backup and an updates file, not just a log
  // entry.
  EXPECT_FALSE(ReadFile("b1.BRNBkp").empty());
  EXPECT_FALSE(ReadFile("u2.BRNUpd").empty());
}

TEST_F(OperationsTest, BackupRestoredIntoANewDatabaseHoldsTheSameRows) {
  Database->CloseDatabase(false);
  Execute(*Session, "BACKUP DATABASE D AS full TO STORE Files INCLUDE CATALOG");
  TBRNLocalDatabaseManager* copy = AddOpenDatabase("E");
  // E is closed before the RESTORE, just as D is before the BACKUP.
  copy->CloseDatabase(false);
  Execute(*Session, "RESTORE DATABASE E FROM full IN STORE Files INCLUDE CATALOG");
  copy->OpenDatabase(kBRNLockShared);
  Database->OpenDatabase(kBRNLockShared);
  for (const char* table : {"T1", "T2"}) {
    SCOPED_TRACE(table);
    EXPECT_EQ(Rows(table, copy), Rows(table));
  }
  // This guards against the comparison above passing on two empty copies.
  EXPECT_EQ(Rows("T1", copy).size(), 3u);
}

TEST_F(OperationsTest, VerifyAndRepairLeaveTheirAnswerAsTheStatementResult) {
  // Exec's result is the statement result. For VERIFY it is true only when a problem was found,
  // and the intact T1 gives false.
  EXPECT_FALSE(Exec("VERIFY TABLE T1"));
  // A key of row 2 goes missing from the primary key's index.
  {
    // T1's manager is opened directly to read stored row 2 and delete its key from index 0. The
    // damage reaches the files only through FlushFiles and Close.
    auto* manager = static_cast<TBRNTableManager*>(
        Database->TableManagers->OpenManager(Table("T1"), kBRNLockTypeShared));
    auto buffer = manager->NewRowBuffer();
    TBRNRowsetRowValues values(manager->GetColumns(), manager);
    values.SetRow(buffer.get());
    ASSERT_TRUE(manager->RowAccess().ReadRowByNumber(2, values));
    manager->Keys().DeleteKey(values, 2, 0);
    manager->FlushFiles(true);
    manager->Close(false, true);
  }
  EXPECT_TRUE(Exec("VERIFY TABLE T1"));
  // REPAIR also answers true, since it found something to mend. The VERIFY after it answers false,
  // and all 3 rows remain, so the repair rebuilt the key rather than dropping the row.
  EXPECT_TRUE(Exec("REPAIR TABLE T1 STATISTICS"));
  EXPECT_FALSE(Exec("VERIFY TABLE T1"));
  EXPECT_EQ(Rows("T1").size(), 3u);
}

TEST_F(OperationsTest, CompareTerminatesStatementsWithTheClauseCharacter) {
  // An index of its own makes T1's CREATE entry two statements.
  Database->CatalogManager->BeginUpdate();
  // Between BeginUpdate and CommitUpdate, the index is added as a single catalog update.
  AddTableIndex(Table("T1"), "ByName", {"Name"}, kIndexOrdinary);
  Database->CatalogManager->CommitUpdate();
  TBRNLocalDatabaseManager* empty = AddOpenDatabase("E");
  empty->CloseDatabase(false);
  Database->CloseDatabase(false);
  struct Case {
    std::string Clause;
    std::string Separator;
  };
  // Without the clause, T1's two statements are split by '!' and a blank line. The case with ';;'
  // expects ';' as the separator.
  for (const Case& c : {Case{"", "!\r\n\r\n"}, Case{" STATEMENT TERM CHAR ';;'", ";\r\n\r\n"}}) {
    SCOPED_TRACE(c.Clause);
    Execute(*Session, "COMPARE DATABASE E TO D" + c.Clause);
    // COMPARE writes its differences into E's catalog. E is opened only to read them and then
    // closed, so the next COMPARE again runs on closed databases.
    empty->OpenDatabase(kBRNLockShared);
    TBRNSchemaDifference& difference = *empty->Catalog->DefaultSchema->SchemaDifference;
    ASSERT_GT(difference.Count(), 0);
    const std::string text = difference.GetItem(0)->GetAlterSQL();
    EXPECT_NE(text.find(c.Separator), std::string::npos) << text;
    empty->CloseDatabase(false);
  }
}

TEST_F(OperationsTest, FailuresAreLoggedOnceWithTheStatementsCode) {
  struct Case {
    std::string Sql;
    int32_t Operation;
  };
  // Each Nope names something that does not exist, and each number is the operation code the first
  // error event must carry.
  const std::vector<Case> cases = {
      {"MIGRATE DATABASE FROM Nope USING Source = 'x' WITH DATA", 54},
      {"OPTIMIZE TABLE T1 USING Nope", 125},
      {"RESTORE DATABASE D FROM Nope IN STORE Files TABLES T1 INCLUDE CATALOG", 53},
      {"LOAD UPDATES FOR DATABASE D FROM Nope IN STORE Files IGNORE MISSING UPDATES", 59},
      {"VERIFY TABLE Nope", 119},
      {"EXPORT TABLE T1 TO \"x.txt\" IN STORE Files (Nope)", 127},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Sql);
    const size_t before = ReadLog(*Session).size();
    auto outcome = Outcome([&] { Exec(c.Sql); });
    EXPECT_NE(outcome.first, 0);
    std::vector<TBRNLogEvent> events = ReadLog(*Session);
    // The operation's event, then the statement handle's.
    std::vector<TBRNLogEvent> errors = ErrorsAfter(*Session, before);
    ASSERT_EQ(errors.size(), 2u) << outcome.second;
    EXPECT_EQ(errors[0].Function, c.Operation);
    EXPECT_EQ(errors[0].ErrorCode, outcome.first);
    EXPECT_EQ(errors[1].Function, kBRNOperationExecuteStatement);
    EXPECT_EQ(errors[1].ErrorCode, outcome.first);
    // No Information event follows a failed operation.
    EXPECT_EQ(events.back().Category, lcError);
  }
  // None of the failed statements changed T1.
  EXPECT_EQ(Rows("T1").size(), 3u);
}

// The clause values are constants: an empty one is refused, naming its
// clause, before the statement runs; an empty QUOTE CHAR is allowed.
TEST_F(OperationsTest, EmptyClauseCharactersAreRefusedNamingTheClause) {
  struct Case {
    std::string Sql;
    std::string Detail;
  };
  const std::vector<Case> cases = {
      {"IMPORT TABLE T1 FROM \"fill.txt\" IN STORE Files DELIMITER CHAR ''",
       "the delimiter character cannot be empty"},
      {"EXPORT TABLE T1 TO \"out.txt\" IN STORE Files DECIMAL CHAR ''",
       "the decimal character cannot be empty"},
      {"COMPARE DATABASE D TO D STATEMENT TERM CHAR ''",
       "the statement termination character cannot be empty"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Sql);
    auto outcome = Outcome([&] { Exec(c.Sql); });
    // All three cases are refused with the same code, 700. Only the message tells which clause was
    // empty.
    EXPECT_EQ(outcome.first, 700);
    EXPECT_NE(outcome.second.find(c.Detail), std::string::npos) << outcome.second;
  }
  // The missing out.txt shows the refused EXPORT wrote nothing, because the check runs before the
  // statement.
  EXPECT_FALSE(Engine.Faults->FileExists(FilePath("out.txt")));
  Exec("EXPORT TABLE T1 TO \"out.txt\" IN STORE Files QUOTE CHAR ''");
  // With an empty quote character the Name values come out unquoted, matching the text imported in
  // the constructor byte for byte.
  EXPECT_EQ(ReadFile("out.txt"), "1,one\r\n2,two\r\n3,three\r\n");
}

// Rights on the whole of D are not enough for Clerk. The operation's event (129) comes first, then
// the statement handle's, and the administrator session then empties T1.
TEST_F(OperationsTest, EmptyTableIgnoringConstraintsNeedsAnAdministrator) {
  Execute(*Session, "CREATE USER Clerk PASSWORD 'c1'");
  Execute(*Session, "GRANT ALL PRIVILEGES ON DATABASE D TO Clerk");
  auto clerk = std::make_unique<TBRNLocalSessionManager>(&Engine, false, false);
  clerk->OpenSession("host", "Clerk", "");
  clerk->Login("Clerk", "c1");
  TBRNLocalDatabaseManager* clerkDatabase = DatabaseOf(*clerk, "D");
  clerkDatabase->OpenDatabase(kBRNLockShared);
  const size_t before = ReadLog(*clerk).size();
  auto outcome = Outcome([&] { Exec("EMPTY TABLE T1 IGNORE CONSTRAINTS", clerkDatabase); });
  EXPECT_EQ(outcome.first, 502) << outcome.second;
  std::vector<TBRNLogEvent> errors = ErrorsAfter(*clerk, before);
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_EQ(errors[0].Function, 129);
  EXPECT_EQ(errors[1].Function, kBRNOperationExecuteStatement);
  clerkDatabase->CloseDatabase(false);
  EXPECT_EQ(Rows("T1").size(), 3u);
  Exec("EMPTY TABLE T1 IGNORE CONSTRAINTS");
  EXPECT_TRUE(Rows("T1").empty());
}

// The transaction statements belong to routines and scripts: they run here
// as the nodes the parser makes for them, on D's context.
TEST_F(OperationsTest, TransactionStatementsAndAnImportInsideOne) {
  // dynamic_cast on a reference throws std::bad_cast if the session's evaluator is not the local
  // one.
  auto& evaluator = dynamic_cast<TBRNLocalExprEvaluator&>(*Session->Evaluator);
  TBRNEvaluatorContext context;
  context.SetDatabaseManager(Database);
  auto run = [&](TBRNExprToken* statement) {
    // Tree takes ownership of the node tree that start and commit build, freeing it once the
    // statement has run. The scope binds the evaluator to D's context for that one call.
    Tree owned(statement);
    TBRNEvaluationScope scope(evaluator, context);
    evaluator.ExecuteStatement(statement);
  };
  // START takes two arguments in order: the table list, or null when no tables are given, and the
  // timeout, or null. With no tables the loop never runs, so the null list is never dereferenced.
  auto start = [](std::vector<std::string> tables, TBRNExprToken* timeout) {
    TBRNExprToken* statement = node(tkRoutineStatement, opStart);
    TBRNExprToken* list = tables.empty() ? nullptr : node(tkList);
    for (const std::string& table : tables) list->AddArgument(textConstant(table));
    statement->AddArgument(list);
    statement->AddArgument(timeout);
    return statement;
  };
  auto commit = [](bool noFlush) {
    TBRNExprToken* statement = node(tkRoutineStatement, opCommit);
    // An empty list marks COMMIT's no-flush form and null the plain one. The flush counts around
    // each commit tell the two apart.
    statement->AddArgument(noFlush ? node(tkList) : nullptr);
    return statement;
  };

  run(start({"T1"}, integerConstant(100)));
  EXPECT_TRUE(Database->Database->IsInTransaction());
  Fill("T1", "4,four\r\n");
  // A failing import inside the transaction takes back its own rows only.
  WriteFile("bad.txt", "5,five\r\n6,six\r\nseven,7\r\n");
  auto outcome = Outcome([&] { Exec("IMPORT TABLE T1 FROM \"bad.txt\" IN STORE Files"); });
  EXPECT_EQ(outcome.first, kImportErrorCode) << outcome.second;
  EXPECT_EQ(Rows("T1").size(), 4u);
  int32_t flushes = Engine.Faults->FlushCount();
  run(commit(true));
  EXPECT_EQ(Engine.Faults->FlushCount(), flushes);
  EXPECT_FALSE(Database->Database->IsInTransaction());
  EXPECT_EQ(Rows("T1").size(), 4u);

  run(start({}, nullptr));
  Fill("T1", "8,eight\r\n");
  flushes = Engine.Faults->FlushCount();
  // T1 now holds 5 rows, IDs 1 to 4 and 8, which the rollback case below still expects.
  run(commit(false));
  EXPECT_GT(Engine.Faults->FlushCount(), flushes);

  run(start({}, nullptr));
  Fill("T2", "102,y\r\n");
  // Rolling back undoes only T2's row 102, so T2 keeps its single row and T1 is untouched.
  run(node(tkRoutineStatement, opRollback));
  EXPECT_EQ(Rows("T1").size(), 5u);
  EXPECT_EQ(Rows("T2").size(), 1u);
}

TEST_F(OperationsTest, ImportIntoATableOfAnotherDatabase) {
  TBRNLocalDatabaseManager* other = AddOpenDatabase("E");
  CreateTable("T9", {{"ID", dtInteger}}, other);
  WriteFile("nine.txt", "9\r\n");
  // The E. prefix sends the import to E's table while the statement runs on D.
  Exec("IMPORT TABLE E.T9 FROM \"nine.txt\" IN STORE Files");
  EXPECT_EQ(Rows("T9", other), (std::vector<std::vector<std::string>>{{"9"}}));
  // The statement's own database is current again afterwards.
  auto outcome = Outcome([&] { Exec("IMPORT TABLE T9 FROM \"nine.txt\" IN STORE Files"); });
  // The unqualified T9 is looked up in D, which has no such table, hence 401.
  EXPECT_EQ(outcome.first, 401) << outcome.second;
}

}  // namespace
}  // namespace brn::testing
