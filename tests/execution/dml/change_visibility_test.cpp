// A long change flushes cache-fulls of its rows before it ends. No other
// session reads those rows meanwhile: a read that comes while the change
// runs waits for its end and, the change failed and rolled back, finds the
// committed values. Every reader keeps finding them after later commits
// have moved the table on by as many changes as the rolled-back one had
// made: the reader never serves a value that was never committed. In one
// process (two sessions) and across two processes.
//
// A live cursor that only moves sees another session's confirmed change
// at its next move, and an edit through it never writes over that change.
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <fstream>
#include <chrono>
#include <functional>
#include <map>
#include <random>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "execution/queries/query_test_support.h"
#include "foundation/text/exception.h"
#include "foundation/text/string_list.h"
#include "platform/os_file.h"
#include "storage/files/table_file.h"

namespace brn::testing {
namespace {

constexpr int64_t kRollbackRows = 3000;
// At most as many later commits (the rolled-back change flushed about
// 1,024 rows, a cache-full, before it failed).
constexpr int64_t kLaterCommits = 5000;

// T (ID, V CHECK (V < 100)): V = 2 everywhere but on the last row, 95,
// so that "SET V = V + 5" fails on that row, after its first cache-fulls
// were flushed. A trigger on row 2,000 reports progress: the test reads
// through the other session there, while the change is still running.
struct RolledBackChangeTest : QueryTest {
  RolledBackChangeTest() {
    // No index: the change and the later commits move only the row file's
    // counter, which the later commits so bring back to the value the
    // reader holds.
    Run(*Shop, "CREATE TABLE T (ID INTEGER NOT NULL, V INTEGER CHECK (V < 100))");
    std::vector<CellRow> rows;
    for (int64_t id = 1; id <= kRollbackRows; ++id)
      rows.push_back({id, int64_t(id == kRollbackRows ? 95 : 2)});
    Insert("T", rows);
    Run(*Shop,
        "CREATE TRIGGER Midway AFTER UPDATE ON T WHEN (NEWROW.ID = 2000) "
        "BEGIN SET PROGRESS TO 50; END");
  }

  static void Run(TBRNLocalDatabaseManager& database, const std::string& sql) {
    auto* statement = static_cast<TBRNLocalStatementManager*>(database.PrepareStatement(sql));
    try {
      statement->ExecuteStatement();
    } catch (...) {
      TBRNLocalStatementManager::FreeStatement(statement);
      throw;
    }
    TBRNLocalStatementManager::FreeStatement(statement);
  }
  static std::string Value(TBRNLocalStatementManager& statement) {
    TBRNCursor* cursor = statement.ExecuteStatement();
    if (cursor == nullptr) return "no cursor";
    const auto rows = CursorRows(*cursor);
    return rows.empty() ? "no row" : rows.at(0).at(0);
  }
  static std::string Sum(TBRNLocalDatabaseManager& database) {
    auto* statement =
        static_cast<TBRNLocalStatementManager*>(database.PrepareStatement("SELECT SUM(V) FROM T"));
    std::string sum;
    try {
      sum = Value(*statement);
    } catch (...) {
      TBRNLocalStatementManager::FreeStatement(statement);
      throw;
    }
    TBRNLocalStatementManager::FreeStatement(statement);
    return sum;
  }

  // The long change, run in this process's session: midway calls back.
  // Answers the change's error code (0: it succeeded).
  int32_t FailingLongChange(const std::function<void()>& midway) {
    int calls = 0;
    // The statement's own progress brackets report too: the trigger's
    // report is the one at 50.
    Session->Events.OnProgress = [&](int32_t percent, bool& proceed) {
      proceed = true;
      if (percent == 50 && calls++ == 0) midway();
    };
    int32_t code = 0;
    try {
      Run(*Shop, "UPDATE T SET V = V + 5");
    } catch (const EBRNException& error) {
      code = error.ErrorCode;
    }
    Session->Events.OnProgress = nullptr;
    EXPECT_EQ(calls, 1) << "the trigger reported progress once";
    return code;
  }
  // The change counter of T's row file on disk.
  int32_t RowsCounter() {
    if (rowsFile.empty()) {
      TBRNTableManager& manager = OpenTable("T");
      rowsFile = OSNativePath(manager.GetRowsetManager()->GetFileName());
      Release(manager);
    }
    std::ifstream in(rowsFile, std::ios::binary);
    in.seekg(TBRNTableFileManager::kChangeCounterOffset);
    int32_t counter = 0;
    in.read(reinterpret_cast<char*>(&counter), sizeof counter);
    return counter;
  }
  // One-row commits of this session, each moving V of row 2,999 by one and
  // the next back, until the row file's counter is back at (or past)
  // target, which the reader saw while the change ran, or, when it is past
  // it already,
  // a thousand of them; the reader does not look meanwhile. The commits.
  int64_t LaterCommits(int32_t target) {
    auto* up = static_cast<TBRNLocalStatementManager*>(
        Shop->PrepareStatement("UPDATE T SET V = V + 1 WHERE ID = 2999"));
    auto* down = static_cast<TBRNLocalStatementManager*>(
        Shop->PrepareStatement("UPDATE T SET V = V - 1 WHERE ID = 2999"));
    const bool reachable = RowsCounter() < target;
    int64_t i = 0;
    for (; i < kLaterCommits && (reachable ? RowsCounter() < target : i < 1000); ++i)
      (i % 2 == 0 ? up : down)->ExecuteStatement();
    TBRNLocalStatementManager::FreeStatement(up);
    TBRNLocalStatementManager::FreeStatement(down);
    return i;
  }
  // 2,999 x 2 + 95, and one more after an odd number of commits.
  static std::string ExpectedSum(int64_t commits) { return commits % 2 == 0 ? "6093" : "6094"; }

  std::string rowsFile;
};

TEST_F(RolledBackChangeTest, AReaderInAnotherSessionNeverKeepsARolledBackValue) {
  std::unique_ptr<TBRNLocalSessionManager> other = Env.OpenSession("Reader");
  other->Login("Administrator", "GlenHarbor");
  // As a server's sessions do: the table and its cache stay between
  // statements.
  other->KeepTablesOpen = true;
  auto* reader = static_cast<TBRNLocalDatabaseManager*>(other->OpenDatabase("Shop", kBRNLockShared));
  auto* first = static_cast<TBRNLocalStatementManager*>(
      reader->PrepareStatement("SELECT V FROM T WHERE ID = 1"));
  ASSERT_EQ(Value(*first), "2");
  // The other session reads on a thread of its own while the change runs;
  // its read must not end before the change does.
  std::future<std::string> midway;
  bool answeredMidway = false;
  int32_t seen = 0;
  EXPECT_NE(FailingLongChange([&] {
              seen = RowsCounter();
              midway = std::async(std::launch::async, [&] { return Value(*first); });
              answeredMidway = midway.wait_for(std::chrono::milliseconds(200)) ==
                               std::future_status::ready;
            }),
            0);
  EXPECT_FALSE(answeredMidway) << "a read of the table ended while the change ran";
  EXPECT_EQ(midway.get(), "2") << "the read met rows of a change that rolled back";
  const int64_t commits = LaterCommits(seen);
  EXPECT_EQ(Value(*first), "2") << "after " << commits << " later commits";
  const std::string sum = Sum(*reader);
  TBRNLocalStatementManager::FreeStatement(first);
  TBRNDatabaseManager* closed = reader;
  other->CloseDatabase(closed);
  EXPECT_EQ(sum, ExpectedSum(commits));
  EXPECT_EQ(Sum(*Shop), ExpectedSum(commits));
}

// The reader is another process: it reads row 1 whenever this process
// writes a byte to it, and answers with the value it read. It runs an
// engine of its own, which opens every file (the lock file among them)
// anew, as another program would: the engine copied by the fork shares
// this process's openings and with them its locks.
TEST_F(RolledBackChangeTest, AReaderInAnotherProcessNeverKeepsARolledBackValue) {
  int ask[2], answer[2];
  ASSERT_EQ(pipe(ask), 0);
  ASSERT_EQ(pipe(answer), 0);
  const pid_t child = Fork([&] {
    close(ask[1]);
    close(answer[0]);
    TBRNEngineManager engine;
    engine.Settings->SetConfigPath(Env.Folder.Path);
    auto other = std::make_unique<TBRNLocalSessionManager>(&engine, false, false);
    other->OpenSession("host", "Reader", "");
    other->Login("Administrator", "GlenHarbor");
    other->KeepTablesOpen = true;
    auto* reader =
        static_cast<TBRNLocalDatabaseManager*>(other->OpenDatabase("Shop", kBRNLockShared));
    auto* first = static_cast<TBRNLocalStatementManager*>(
        reader->PrepareStatement("SELECT V FROM T WHERE ID = 1"));
    char what = 0;
    while (read(ask[0], &what, 1) == 1) {
      std::string text = what == 's' ? Sum(*reader) : Value(*first);
      text.resize(8, ' ');
      if (write(answer[1], text.data(), 8) != 8) return 2;
    }
    TBRNLocalStatementManager::FreeStatement(first);
    TBRNDatabaseManager* closed = reader;
    other->CloseDatabase(closed);
    return 0;
  });
  close(ask[0]);
  close(answer[1]);
  auto askChild = [&](char what) {
    char text[9] = {};
    if (write(ask[1], &what, 1) != 1) return std::string("no child");
    pollfd wait{answer[0], POLLIN, 0};
    if (poll(&wait, 1, 30000) != 1 || read(answer[0], text, 8) != 8) return std::string("no answer");
    std::string value(text);
    return value.substr(0, value.find(' '));
  };
  ASSERT_EQ(askChild('v'), "2");
  // The child is asked to read while the change runs and may not answer
  // before the change ends.
  bool answeredMidway = false;
  int32_t seen = 0;
  EXPECT_NE(FailingLongChange([&] {
              seen = RowsCounter();
              const char what = 'v';
              ASSERT_EQ(write(ask[1], &what, 1), 1);
              pollfd wait{answer[0], POLLIN, 0};
              answeredMidway = poll(&wait, 1, 200) == 1;
            }),
            0);
  EXPECT_FALSE(answeredMidway) << "a read of the table ended while the change ran";
  {
    char text[9] = {};
    pollfd wait{answer[0], POLLIN, 0};
    ASSERT_EQ(poll(&wait, 1, 30000), 1);
    ASSERT_EQ(read(answer[0], text, 8), 8);
    const std::string value(text);
    EXPECT_EQ(value.substr(0, value.find(' ')), "2")
        << "the read met rows of a change that rolled back";
  }
  const int64_t commits = LaterCommits(seen);
  EXPECT_EQ(askChild('v'), "2") << "after " << commits << " later commits";
  EXPECT_EQ(askChild('s'), ExpectedSum(commits));
  close(ask[1]);
  EXPECT_EQ(Wait(child), 0);
  close(answer[0]);
}

// A long change of another process killed after its first flushes leaves
// their rows in the files beside its statement journal. This session's
// next statement, which finds what its last one kept of the table, puts
// the table back before it reads, and so reads the committed rows. A
// fresh engine in the child, whose locks die with it.
TEST_F(RolledBackChangeTest, TheNextStatementPutsBackALongChangeOfAProcessThatDied) {
  ASSERT_EQ(Sum(*Shop), "6093");
  // The second finds the first's kept members and nothing changed since.
  ASSERT_EQ(Sum(*Shop), "6093");
  const int32_t before = RowsCounter();
  const pid_t child = Fork([&] {
    TBRNEngineManager engine;
    engine.Settings->SetConfigPath(Env.Folder.Path);
    auto other = std::make_unique<TBRNLocalSessionManager>(&engine, false, false);
    other->OpenSession("host", "Writer", "");
    other->Login("Administrator", "GlenHarbor");
    // Row 2,000 comes after the first cache-full was flushed.
    other->Events.OnProgress = [](int32_t percent, bool& proceed) {
      proceed = true;
      if (percent == 50) raise(SIGKILL);
    };
    auto* writer =
        static_cast<TBRNLocalDatabaseManager*>(other->OpenDatabase("Shop", kBRNLockShared));
    Run(*writer, "UPDATE T SET V = V + 1 WHERE ID < 2999");
    return 0;
  });
  ASSERT_EQ(Wait(child), -1) << "the child was to be killed inside its change";
  ASSERT_NE(RowsCounter(), before) << "the change flushed nothing before the kill";
  EXPECT_EQ(Sum(*Shop), "6093") << "the statement read rows of a change that never ended";
  EXPECT_FALSE(std::ifstream(rowsFile + ".Spill").good()) << "the journal stayed";
  EXPECT_EQ(Sum(*Shop), "6093");
}

// A database transaction that changes more rows than a flush holds keeps
// them all until its end: nothing reaches the files before COMMIT, another
// session reads the committed values meanwhile without waiting, a ROLLBACK
// leaves the files as they were and a COMMIT brings all the rows at once.
TEST_F(RolledBackChangeTest, ATransactionLargerThanAFlushShowsNothingBeforeItsEnd) {
  std::unique_ptr<TBRNLocalSessionManager> other = Env.OpenSession("Reader");
  other->Login("Administrator", "GlenHarbor");
  other->KeepTablesOpen = true;
  auto* reader = static_cast<TBRNLocalDatabaseManager*>(other->OpenDatabase("Shop", kBRNLockShared));
  auto* first = static_cast<TBRNLocalStatementManager*>(
      reader->PrepareStatement("SELECT V FROM T WHERE ID = 1"));
  ASSERT_EQ(Value(*first), "2");
  const int32_t before = RowsCounter();
  for (const bool commit : {false, true}) {
    SCOPED_TRACE(commit ? "COMMIT" : "ROLLBACK");
    TBRNStringsList tables;
    Shop->StartTransaction(tables, -1);
    Run(*Shop, "UPDATE T SET V = V + 1 WHERE ID < " + std::to_string(kRollbackRows));
    EXPECT_EQ(RowsCounter(), before) << "rows of the transaction reached the file";
    EXPECT_EQ(Value(*first), "2");
    EXPECT_EQ(Sum(*reader), "6093");
    if (commit)
      Shop->Commit(false, false);
    else
      Shop->Rollback();
  }
  EXPECT_EQ(Value(*first), "3");
  EXPECT_EQ(Sum(*reader), std::to_string(6093 + kRollbackRows - 1));
  TBRNLocalStatementManager::FreeStatement(first);
  TBRNDatabaseManager* closed = reader;
  other->CloseDatabase(closed);
}

// ---------------------------------------------------------------------------
// Live cursors

// U (ID key, V, W): rows 1 to 20 with V = 1, W = 0.
struct LiveCursorTest : QueryTest {
  LiveCursorTest() {
    RolledBackChangeTest::Run(*Shop, "CREATE TABLE U (ID INTEGER NOT NULL PRIMARY KEY, V INTEGER, "
                                     "W INTEGER)");
    std::vector<CellRow> rows;
    for (int64_t id = 1; id <= 20; ++id) rows.push_back({id, int64_t(1), int64_t(0)});
    Insert("U", rows);
  }

  // The value of the column name in the cursor's current row.
  static std::string Column(TBRNCursor& cursor, const std::string& name) {
    std::unique_ptr<TBRNCursorRow> row = cursor.CreateRow();
    cursor.ReadRow(*row);
    TBRNCursorColumns& columns = cursor.GetCursorColumns();
    for (int32_t i = 0; i < columns.Count(); ++i)
      if (columns.GetColumn(i)->Name == name)
        return CellText(*row->Values.GetItem(columns.GetColumn(i)->GetTableColumn()->Index));
    return "no column " + name;
  }
  // Moves to the row with ID id the way a client that only moves does:
  // from the first row on.
  static void MoveTo(TBRNCursor& cursor, int32_t id) {
    cursor.FirstRow();
    for (int32_t i = 1; i < id; ++i) cursor.NextRow();
  }
  // Sets W of the current row through the cursor; the engine error's code
  // and message (empty: written).
  static std::string EditW(TBRNCursor& cursor) {
    try {
      std::unique_ptr<TBRNCursorRow> row = cursor.CreateRow();
      // The row as the client read it, posted back with one column set.
      cursor.GetCurrentRow(*row, false);
      TBRNCursorColumns& columns = cursor.GetCursorColumns();
      for (int32_t i = 0; i < columns.Count(); ++i)
        if (columns.GetColumn(i)->Name == "W")
          row->Values.GetItem(columns.GetColumn(i)->GetTableColumn()->Index)->SetAsInteger(1);
      cursor.UpdateRow(*row);
    } catch (const EBRNException& error) {
      return std::to_string(error.ErrorCode) + " " + error.ErrorMessage;
    }
    return "";
  }

  // The reader's cursors: the table's own, and a live query result (a
  // filtered cursor on the table).
  enum class Kind { Table, LiveResult };
  struct Reader {
    Reader(TBRNLocalDatabaseManager& database, Kind kind) : Database(database) {
      if (kind == Kind::Table) {
        Cursor = database.OpenTableCursor("", "U", false);
      } else {
        Statement = static_cast<TBRNLocalStatementManager*>(
            database.PrepareStatement("SELECT ID, V, W FROM U WHERE ID >= 1"));
        Cursor = Statement->ExecuteStatement();
      }
    }
    ~Reader() {
      if (Statement != nullptr) {
        TBRNLocalStatementManager::FreeStatement(Statement);
      } else {
        Database.Cursors.RemoveObject(Cursor, false);
        delete Cursor;
      }
    }
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;
    TBRNLocalDatabaseManager& Database;
    TBRNLocalStatementManager* Statement = nullptr;
    TBRNCursor* Cursor = nullptr;
  };

  std::string Committed(int32_t id) {
    const auto rows = Query("SELECT V, W FROM U WHERE ID = " + std::to_string(id));
    return rows.empty() ? "no row" : rows.at(0).at(0) + "/" + rows.at(0).at(1);
  }
};

// The writer is this fixture's session, the reader another session of
// this process.
TEST_F(LiveCursorTest, AMovingCursorSeesAnotherSessionsCommitAndKeepsItOnEdit) {
  std::unique_ptr<TBRNLocalSessionManager> other = Env.OpenSession("Reader");
  other->Login("Administrator", "GlenHarbor");
  auto* shop = static_cast<TBRNLocalDatabaseManager*>(other->OpenDatabase("Shop", kBRNLockShared));
  for (Kind kind : {Kind::Table, Kind::LiveResult}) {
    SCOPED_TRACE(kind == Kind::Table ? "table cursor" : "live result");
    RolledBackChangeTest::Run(*Shop, "UPDATE U SET V = 1, W = 0");
    {
      Reader reader(*shop, kind);
      TBRNCursor& cursor = *reader.Cursor;
      MoveTo(cursor, 2);
      ASSERT_EQ(Column(cursor, "V"), "1");
      RolledBackChangeTest::Run(*Shop, "UPDATE U SET V = 5 WHERE ID IN (1, 3)");
      cursor.NextRow();
      EXPECT_EQ(Column(cursor, "ID"), "3");
      EXPECT_EQ(Column(cursor, "V"), "5") << "the next row after the commit";
      cursor.FirstRow();
      EXPECT_EQ(Column(cursor, "V"), "5") << "the first row after the commit";
      // The commit lands between the cursor's moves; it then edits
      // another column of the row.
      RolledBackChangeTest::Run(*Shop, "UPDATE U SET V = 9 WHERE ID = 4");
      MoveTo(cursor, 4);
      EXPECT_EQ(Column(cursor, "V"), "9");
      EXPECT_EQ(EditW(cursor), "");
    }
    EXPECT_EQ(Committed(4), "9/1") << "the cursor's edit kept the committed change";
  }
  TBRNDatabaseManager* closed = shop;
  other->CloseDatabase(closed);
}

// The writer is another process, stepped through a pipe.
TEST_F(LiveCursorTest, AMovingCursorSeesAnotherProcesssCommitAndKeepsItOnEdit) {
  for (Kind kind : {Kind::Table, Kind::LiveResult}) {
    SCOPED_TRACE(kind == Kind::Table ? "table cursor" : "live result");
    RolledBackChangeTest::Run(*Shop, "UPDATE U SET V = 1, W = 0");
    int ask[2], answer[2];
    ASSERT_EQ(pipe(ask), 0);
    ASSERT_EQ(pipe(answer), 0);
    const pid_t child = Fork([&] {
      close(ask[1]);
      close(answer[0]);
      std::unique_ptr<TBRNLocalSessionManager> other = Env.OpenSession("Writer");
      other->Login("Administrator", "GlenHarbor");
      auto* shop =
          static_cast<TBRNLocalDatabaseManager*>(other->OpenDatabase("Shop", kBRNLockShared));
      const char* steps[] = {"UPDATE U SET V = 5 WHERE ID IN (1, 3)",
                             "UPDATE U SET V = 9 WHERE ID = 4"};
      char what = 0;
      for (const char* sql : steps) {
        if (read(ask[0], &what, 1) != 1) return 2;
        RolledBackChangeTest::Run(*shop, sql);
        if (write(answer[1], &what, 1) != 1) return 3;
      }
      TBRNDatabaseManager* closed = shop;
      other->CloseDatabase(closed);
      return 0;
    });
    close(ask[0]);
    close(answer[1]);
    auto step = [&] {
      char what = 's';
      pollfd wait{answer[0], POLLIN, 0};
      return write(ask[1], &what, 1) == 1 && poll(&wait, 1, 30000) == 1 &&
             read(answer[0], &what, 1) == 1;
    };
    {
      Reader reader(*Shop, kind);
      TBRNCursor& cursor = *reader.Cursor;
      MoveTo(cursor, 2);
      ASSERT_EQ(Column(cursor, "V"), "1");
      ASSERT_TRUE(step());
      cursor.NextRow();
      EXPECT_EQ(Column(cursor, "V"), "5") << "the next row after the commit";
      cursor.FirstRow();
      EXPECT_EQ(Column(cursor, "V"), "5") << "the first row after the commit";
      ASSERT_TRUE(step());
      MoveTo(cursor, 4);
      EXPECT_EQ(Column(cursor, "V"), "9");
      EXPECT_EQ(EditW(cursor), "");
    }
    close(ask[1]);
    EXPECT_EQ(Wait(child), 0);
    close(answer[0]);
    EXPECT_EQ(Committed(4), "9/1") << "the cursor's edit kept the committed change";
  }
}

// ---------------------------------------------------------------------------
// Single statements

// A session that runs each statement from its text (prepared, executed,
// read and freed, as a console or a script does) sees, at its next
// statement, what another process changed in between: rows, an index, a
// new column, and the table dropped (what the session kept of it is freed
// with the catalog object, never read after) and made anew. What a statement keeps of its tables and of the catalog
// for the next one is kept only while nothing changed.
struct SingleStatementTest : QueryTest {
  // Runs sql in a forked process with a session of its own; its exit code
  // (1 when the statement failed).
  int RunFromChild(const std::string& sql) {
    const pid_t pid = Fork([&] {
      std::unique_ptr<TBRNLocalSessionManager> other = Env.OpenSession("Child");
      other->Login("Administrator", "GlenHarbor");
      TBRNDatabaseManager* shop = other->OpenDatabase("Shop", kBRNLockShared);
      int code = 0;
      try {
        RolledBackChangeTest::Run(*static_cast<TBRNLocalDatabaseManager*>(shop), sql);
      } catch (const EBRNException&) {
        code = 1;
      }
      other->CloseDatabase(shop);
      return code;
    });
    return Wait(pid);
  }
  // The rows of sql joined into one text ("a,b;c,d"), or "error <code>".
  std::string Rows(const std::string& sql) {
    try {
      std::string text;
      for (const auto& row : Query(sql)) {
        if (!text.empty()) text += ";";
        for (size_t i = 0; i < row.size(); ++i) text += (i > 0 ? "," : "") + row[i];
      }
      return text;
    } catch (const EBRNException& error) {
      return "error " + std::to_string(error.ErrorCode);
    }
  }
};

// Run by another process and by another session of this one: the second
// and later statements find what the first kept of the table (its files'
// handles, headers and cached blocks) and must take none of it for current
// once the writer changed anything, the same files renamed away and back
// included.
TEST_F(SingleStatementTest, TheNextStatementSeesAnotherProcesssChangesAndDefinitions) {
  struct Step {
    const char* Other;     // run by the other process or session
    const char* Query;     // then by this session
    const char* Expected;  // its rows
  };
  const Step steps[] = {
      {nullptr, "SELECT ID, V FROM K", "1,10;2,20"},
      {"UPDATE K SET V = 11 WHERE ID = 1", "SELECT ID, V FROM K", "1,11;2,20"},
      {"INSERT INTO K VALUES (3, 30)", "SELECT COUNT(*), SUM(V) FROM K", "3,61"},
      {"UPDATE K SET V = 12 WHERE ID = 1", "SELECT V FROM K WHERE ID = 1", "12"},
      {"DELETE FROM K WHERE ID = 2", "SELECT ID, V FROM K", "1,12;3,30"},
      {"CREATE INDEX ByV ON K (V)", "SELECT ID FROM K WHERE V = 30", "3"},
      {"UPDATE K SET V = 31 WHERE ID = 3", "SELECT ID FROM K WHERE V = 31", "3"},
      // Every file put anew under its name with the catalog as it was: the
      // rows read the same, and the write after it goes to the new files,
      // never to the ones the handles kept from before still hold.
      {"OPTIMIZE TABLE K", "SELECT ID, V FROM K", "1,12;3,31"},
      {"UPDATE K SET V = 32 WHERE ID = 3", "SELECT ID, V FROM K WHERE V > 30", "3,32"},
      {"ALTER TABLE K ADD COLUMN W INTEGER", "SELECT * FROM K WHERE ID = 1", "1,12,NULL"},
      {"UPDATE K SET W = 7", "SELECT ID, W FROM K", "1,7;3,7"},
      // A column's type changed and changed back: the rows are read, and
      // the expressions typed, by the definition of the moment.
      {"ALTER TABLE K ALTER COLUMN W AS VARCHAR(8)", "SELECT ID, W || 'x' FROM K", "1,7x;3,7x"},
      {"UPDATE K SET W = '70' WHERE ID = 3", "SELECT ID, W || 'x' FROM K", "1,7x;3,70x"},
      {"ALTER TABLE K ALTER COLUMN W AS INTEGER", "SELECT ID, W + 1 FROM K", "1,8;3,71"},
      {"RENAME TABLE K TO Moved", "SELECT ID FROM K", "error 700"},
      {"UPDATE Moved SET W = 8 WHERE ID = 3", "SELECT ID, W FROM Moved", "1,7;3,8"},
      {"INSERT INTO Moved VALUES (4, 40, 9)", "SELECT COUNT(*) FROM Moved", "3"},
      // The very files the first statements read come back under the name,
      // changed while away.
      {"RENAME TABLE Moved TO K", "SELECT ID, W FROM K WHERE ID > 1", "3,8;4,9"},
      {"DROP TABLE K", "SELECT ID FROM K", "error 700"},
      {"CREATE TABLE K (ID INTEGER NOT NULL PRIMARY KEY, X VARCHAR(4))", "SELECT * FROM K", ""},
      {"INSERT INTO K VALUES (5, 'five')", "SELECT X FROM K", "five"},
  };
  std::unique_ptr<TBRNLocalSessionManager> session = OtherSession("Administrator", "GlenHarbor");
  TBRNDatabaseManager* otherDatabase = session->OpenDatabase("Shop", kBRNLockShared);
  auto* otherShop = static_cast<TBRNLocalDatabaseManager*>(otherDatabase);
  const std::pair<const char*, std::function<int(const std::string&)>> writers[] = {
      {"another process", [&](const std::string& sql) { return RunFromChild(sql); }},
      {"another session",
       [&](const std::string& sql) {
         try {
           RolledBackChangeTest::Run(*otherShop, sql);
         } catch (const EBRNException&) {
           return 1;
         }
         return 0;
       }},
  };
  for (const auto& [writer, runOther] : writers) {
    SCOPED_TRACE(writer);
    RolledBackChangeTest::Run(*Shop,
                              "CREATE TABLE K (ID INTEGER NOT NULL PRIMARY KEY, V INTEGER)");
    RolledBackChangeTest::Run(*Shop, "INSERT INTO K VALUES (1, 10)");
    RolledBackChangeTest::Run(*Shop, "INSERT INTO K VALUES (2, 20)");
    for (const Step& step : steps) {
      if (step.Other != nullptr) {
        ASSERT_EQ(runOther(step.Other), 0) << step.Other;
      }
      EXPECT_EQ(Rows(step.Query), step.Expected)
          << (step.Other != nullptr ? step.Other : "(first)") << " then " << step.Query;
      // Twice: the second finds what the first kept, with nothing changed.
      EXPECT_EQ(Rows(step.Query), step.Expected) << step.Query << " again";
    }
    RolledBackChangeTest::Run(*Shop, "DROP TABLE K");
  }
  session->CloseDatabase(otherDatabase);
}

// The rows of sql run as a single statement of database (prepared,
// executed, read and freed), joined as SingleStatementTest::Rows joins them.
std::string RowsOf(TBRNLocalDatabaseManager& database, const std::string& sql) {
  try {
    auto* statement = static_cast<TBRNLocalStatementManager*>(database.PrepareStatement(sql));
    std::string text;
    try {
      if (TBRNCursor* cursor = statement->ExecuteStatement()) {
        for (const auto& row : QueryWorkspace::CursorRows(*cursor)) {
          if (!text.empty()) text += ";";
          for (size_t i = 0; i < row.size(); ++i) text += (i > 0 ? "," : "") + row[i];
        }
      }
    } catch (...) {
      TBRNLocalStatementManager::FreeStatement(statement);
      throw;
    }
    TBRNLocalStatementManager::FreeStatement(statement);
    return text;
  } catch (const EBRNException& error) {
    return "error " + std::to_string(error.ErrorCode);
  }
}

// A random stream of single statements on one table from two sessions of
// this process, one keeping its tables open between statements (as a
// server's sessions do) and one closing them, while a third session now
// and then changes the catalog (a table made or dropped) and a child
// process writes rows: every read of either session answers as a model of
// the table does. A statement that finds its table open already opens it
// again without reading the catalog while the catalog is unchanged, and
// reads it when it changed.
TEST_F(SingleStatementTest, SessionsKeepingOrClosingTheirTablesAnswerAsTheModel) {
  RolledBackChangeTest::Run(*Shop, "CREATE TABLE K (ID INTEGER NOT NULL PRIMARY KEY, V INTEGER)");
  std::unique_ptr<TBRNLocalSessionManager> keeping = OtherSession("Administrator", "GlenHarbor");
  keeping->KeepTablesOpen = true;
  auto* keepingShop =
      static_cast<TBRNLocalDatabaseManager*>(keeping->OpenDatabase("Shop", kBRNLockShared));
  std::unique_ptr<TBRNLocalSessionManager> writer = OtherSession("Administrator", "GlenHarbor");
  auto* writerShop =
      static_cast<TBRNLocalDatabaseManager*>(writer->OpenDatabase("Shop", kBRNLockShared));
  std::map<int64_t, int64_t> model;
  std::mt19937 random(86);
  int32_t scratchTables = 0;
  auto modelRow = [&](int64_t id) {
    const auto found = model.find(id);
    return found == model.end() ? std::string()
                                : std::to_string(id) + "," + std::to_string(found->second);
  };
  auto modelSum = [&](int64_t below) {
    int64_t count = 0, sum = 0;
    for (const auto& [id, v] : model)
      if (id < below) ++count, sum += v;
    return std::to_string(count) + "," + (count == 0 ? std::string("NULL") : std::to_string(sum));
  };
  for (int step = 0; step < 300; ++step) {
    TBRNLocalDatabaseManager& by = random() % 2 == 0 ? *keepingShop : *Shop;
    const int64_t id = int64_t(random() % 12) + 1;
    const int64_t value = int64_t(random() % 1000);
    const std::string where = " WHERE ID = " + std::to_string(id);
    std::string sql;
    switch (random() % 8) {
      case 0:
        if (model.count(id) != 0) break;
        sql = "INSERT INTO K VALUES (" + std::to_string(id) + ", " + std::to_string(value) + ")";
        model[id] = value;
        break;
      case 1:
        sql = "UPDATE K SET V = " + std::to_string(value) + where;
        if (model.count(id) != 0) model[id] = value;
        break;
      case 2:
        sql = "DELETE FROM K" + where;
        model.erase(id);
        break;
      case 3: {
        const std::string name = "Scratch" + std::to_string(scratchTables / 2);
        RolledBackChangeTest::Run(*writerShop, scratchTables % 2 == 0
                                                   ? "CREATE TABLE " + name + " (A INTEGER)"
                                                   : "DROP TABLE " + name);
        ++scratchTables;
        break;
      }
      case 4:
        if (model.count(id) != 0) break;
        ASSERT_EQ(RunFromChild("INSERT INTO K VALUES (" + std::to_string(id) + ", " +
                               std::to_string(value) + ")"),
                  0);
        model[id] = value;
        break;
      default:
        break;
    }
    if (!sql.empty()) {
      ASSERT_EQ(RowsOf(by, sql), "") << "step " << step << ": " << sql;
    }
    // Every step ends with reads by both sessions.
    for (TBRNLocalDatabaseManager* reader : {keepingShop, Shop}) {
      const char* who = reader == keepingShop ? "keeping" : "closing";
      EXPECT_EQ(RowsOf(*reader, "SELECT ID, V FROM K" + where), modelRow(id))
          << "step " << step << ", " << who << " session, after " << sql;
      EXPECT_EQ(RowsOf(*reader, "SELECT COUNT(*), SUM(V) FROM K WHERE ID < " + std::to_string(id)),
                modelSum(id))
          << "step " << step << ", " << who << " session, after " << sql;
    }
  }
  TBRNDatabaseManager* opened = keepingShop;
  keeping->CloseDatabase(opened);
  opened = writerShop;
  writer->CloseDatabase(opened);
}

// What the catalog says reaches the next single statement of a session
// that keeps its tables open, also where that statement opens a table it
// holds open already: a privilege taken away hides the table, given back
// lets it be read again, and a catalog change elsewhere leaves its rows as
// they are.
TEST_F(SingleStatementTest, AKeptTableIsOpenedAgainOnlyAsTheCatalogNowSays) {
  RolledBackChangeTest::Run(*Shop, "CREATE TABLE K (ID INTEGER NOT NULL PRIMARY KEY, V INTEGER)");
  RolledBackChangeTest::Run(*Shop, "INSERT INTO K VALUES (1, 10)");
  RolledBackChangeTest::Run(*Shop, "CREATE USER Clerk PASSWORD 'c1'");
  RolledBackChangeTest::Run(*Shop, "GRANT SELECT ON TABLE K TO Clerk");
  std::unique_ptr<TBRNLocalSessionManager> clerk = OtherSession("Clerk", "c1");
  std::unique_ptr<TBRNLocalSessionManager> owner = OtherSession("Administrator", "GlenHarbor");
  clerk->KeepTablesOpen = true;
  owner->KeepTablesOpen = true;
  auto* clerkShop =
      static_cast<TBRNLocalDatabaseManager*>(clerk->OpenDatabase("Shop", kBRNLockShared));
  auto* ownerShop =
      static_cast<TBRNLocalDatabaseManager*>(owner->OpenDatabase("Shop", kBRNLockShared));
  struct Step {
    const char* First;     // run by this session first
    bool ByClerk;          // the clerk's session runs Sql, else the owner's
    const char* Sql;
    const char* Expected;  // its rows
  };
  const Step steps[] = {
      {nullptr, true, "SELECT ID, V FROM K WHERE ID = 1", "1,10"},
      {nullptr, false, "SELECT ID, V FROM K WHERE ID = 1", "1,10"},
      // Not visible to the clerk any more: not found.
      {"REVOKE SELECT ON TABLE K FROM Clerk, Public", true, "SELECT ID, V FROM K WHERE ID = 1",
       "error 700"},
      {"GRANT SELECT ON TABLE K TO Clerk", true, "SELECT ID, V FROM K WHERE ID = 1", "1,10"},
      {"UPDATE K SET V = 11 WHERE ID = 1", true, "SELECT ID, V FROM K WHERE ID = 1", "1,11"},
      {"CREATE TABLE Other (A INTEGER)", false, "SELECT ID, V FROM K WHERE ID = 1", "1,11"},
      {"UPDATE K SET V = 12 WHERE ID = 1", false, "SELECT ID, V FROM K WHERE ID = 1", "1,12"},
      {"GRANT SELECT ON TABLE Other TO Clerk", true, "SELECT COUNT(*) FROM Other", "0"},
      {"REVOKE SELECT ON TABLE K FROM Clerk", true, "SELECT ID, V FROM K WHERE ID = 1",
       "error 700"},
      {nullptr, false, "SELECT ID, V FROM K WHERE ID = 1", "1,12"},
  };
  for (const Step& step : steps) {
    if (step.First != nullptr) RolledBackChangeTest::Run(*Shop, step.First);
    TBRNLocalDatabaseManager& by = step.ByClerk ? *clerkShop : *ownerShop;
    EXPECT_EQ(RowsOf(by, step.Sql), step.Expected)
        << (step.First != nullptr ? step.First : "(nothing)") << " then " << step.Sql;
    // Twice: the second finds the table held open by the first.
    if (std::string(step.Sql).rfind("SELECT", 0) == 0) {
      EXPECT_EQ(RowsOf(by, step.Sql), step.Expected) << step.Sql << " again";
    }
  }
  TBRNDatabaseManager* opened = clerkShop;
  clerk->CloseDatabase(opened);
  opened = ownerShop;
  owner->CloseDatabase(opened);
}

// A change committed by another session or process between a data
// change's prepare (which opens the table and reads no row of it) and its
// execution, or between two statements of a session that keeps its tables
// open, is built on, never written over. Each change is followed by a read
// of the whole table.
TEST_F(SingleStatementTest, AChangeBuildsOnWhatOthersCommittedSinceItsOpen) {
  RolledBackChangeTest::Run(*Shop, "CREATE TABLE K (ID INTEGER NOT NULL PRIMARY KEY, V INTEGER)");
  RolledBackChangeTest::Run(*Shop, "INSERT INTO K VALUES (1, 10)");
  RolledBackChangeTest::Run(*Shop, "INSERT INTO K VALUES (2, 20)");
  std::unique_ptr<TBRNLocalSessionManager> keeping = OtherSession("Administrator", "GlenHarbor");
  keeping->KeepTablesOpen = true;
  auto* keepingShop =
      static_cast<TBRNLocalDatabaseManager*>(keeping->OpenDatabase("Shop", kBRNLockShared));
  std::unique_ptr<TBRNLocalSessionManager> writer = OtherSession("Administrator", "GlenHarbor");
  auto* writerShop =
      static_cast<TBRNLocalDatabaseManager*>(writer->OpenDatabase("Shop", kBRNLockShared));
  struct Step {
    bool Keeping;       // run by the session that keeps its tables open
    bool OtherProcess;  // Between runs in a child process, else in another session
    const char* Sql;    // prepared, then Between runs, then executed
    const char* Between;
    const char* Expected;  // SELECT ID, V FROM K afterwards
  };
  const Step steps[] = {
      {false, false, "UPDATE K SET V = V + 1", "INSERT INTO K VALUES (3, 30)", "1,11;2,21;3,31"},
      {false, true, "UPDATE K SET V = V + 1 WHERE ID > 1", "INSERT INTO K VALUES (4, 40)",
       "1,11;2,22;3,32;4,41"},
      {false, true, "INSERT INTO K VALUES (6, 60)", "INSERT INTO K VALUES (5, 50)",
       "1,11;2,22;3,32;4,41;5,50;6,60"},
      {false, false, "DELETE FROM K WHERE ID = 6", "DELETE FROM K WHERE ID = 5",
       "1,11;2,22;3,32;4,41"},
      // The keeping session's own commits leave its headers held: the
      // next of its statements meets the change made after them.
      {true, false, "UPDATE K SET V = V + 1 WHERE ID = 1", nullptr, "1,12;2,22;3,32;4,41"},
      {true, false, "INSERT INTO K VALUES (7, 70)", "INSERT INTO K VALUES (8, 80)",
       "1,12;2,22;3,32;4,41;7,70;8,80"},
      {true, true, "UPDATE K SET V = V + 1", "INSERT INTO K VALUES (9, 90)",
       "1,13;2,23;3,33;4,42;7,71;8,81;9,91"},
      {true, true, "INSERT INTO K VALUES (10, 100)", "UPDATE K SET V = 0 WHERE ID = 9",
       "1,13;2,23;3,33;4,42;7,71;8,81;9,0;10,100"},
      {true, false, "DELETE FROM K WHERE ID > 8", "INSERT INTO K VALUES (11, 110)",
       "1,13;2,23;3,33;4,42;7,71;8,81"},
  };
  for (const Step& step : steps) {
    TBRNLocalDatabaseManager& by = step.Keeping ? *keepingShop : *Shop;
    auto* statement = static_cast<TBRNLocalStatementManager*>(by.PrepareStatement(step.Sql));
    if (step.Between != nullptr) {
      if (step.OtherProcess) {
        EXPECT_EQ(RunFromChild(step.Between), 0) << step.Between;
      } else {
        RolledBackChangeTest::Run(*writerShop, step.Between);
      }
    }
    try {
      statement->ExecuteStatement();
    } catch (...) {
      TBRNLocalStatementManager::FreeStatement(statement);
      throw;
    }
    TBRNLocalStatementManager::FreeStatement(statement);
    for (TBRNLocalDatabaseManager* reader : {keepingShop, Shop, writerShop}) {
      EXPECT_EQ(RowsOf(*reader, "SELECT ID, V FROM K ORDER BY ID"), step.Expected)
          << step.Sql << " after " << (step.Between != nullptr ? step.Between : "nothing");
    }
  }
  TBRNDatabaseManager* opened = keepingShop;
  keeping->CloseDatabase(opened);
  opened = writerShop;
  writer->CloseDatabase(opened);
}

}  // namespace
}  // namespace brn::testing
