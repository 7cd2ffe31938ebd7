// ALTER TABLE ... DROP COLUMN, ADD COLUMN ... AT n and ALTER COLUMN ... AS
// <type> on a 30,000-row table (tens of milliseconds and more) while another
// party's SELECT, UPDATE, INSERT, DELETE or kept statement arrives 0 to 60
// ms into it: from another session of the same process, from another
// (forked) process, and over the wire. Every such statement reaches the
// table only after the ALTER, and must then read and write it by its new
// column list: none may answer a row that no commit left, report a change
// it did not make, or write a value into another column.
//
// T is (ID primary key, V, S, Z) with S = 3 * ID and Z = 2 * ID; the
// ALTERs drop V, add it again at its place, make S a VARCHAR and S an
// INTEGER again, so that S and Z stand after the changed column or are
// the changed column. The statements name only ID, S and Z, which every
// definition of the cycle has: each one runs whichever definition it meets.
// The UPDATEs add 100 to Z of IDs 1 and 2; the INSERT adds a row with Z
// only; the DELETE removes one row of its own by ID and Z.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "clientserver/races/race_party.h"
#include "clientserver/remote/remote_session_manager.h"
#include "clientserver/scripts/wire_script_driver.h"
#include "execution/execution_test_support.h"
#include "sessions/databases/local_database_manager.h"
#include "storage/cursors/cursor.h"
#include "storage/tables/child_process.h"

namespace brn::testing {
namespace {

constexpr int32_t kAlterRaceRows = 30000;

// What the other party's statement came to. A statement waits for the
// ALTER up to its table's lock wait (about 0.8 s), which a loaded machine
// may see the ALTER outlast: it then gives up with 300. A wrong answer is
// one that a statement run on either definition could not give. A
// statement naming a column that is gone is refused with 700, as its
// compile is. The check after a round answers nothing when it had no kept
// statement to run.
enum AlterRaceOutcome : char {
  kAlterRaceDone = 'd',
  kAlterRaceWaitedOut = 't',
  kAlterRaceRefused = 'r',
  kAlterRaceEngineError = 'e',
  kAlterRaceWrong = 'w',
  kAlterRaceOtherError = 'x',
  kAlterRaceNothing = 'n'
};

std::string AlterRaceText(const ScriptValue& value) {
  switch (value.Type) {
    case ScriptValue::Null:
      return "NULL";
    case ScriptValue::Integer:
      return std::to_string(value.IntegerValue);
    case ScriptValue::Real:
      return std::to_string(value.RealValue);
    case ScriptValue::Text:
      return value.TextValue;
  }
  return "?";
}

std::string AlterRaceRowsText(const std::vector<ScriptRow>& rows) {
  std::string text;
  for (const ScriptRow& row : rows) {
    text += "[";
    for (size_t i = 0; i < row.size(); ++i) text += (i > 0 ? "," : "") + AlterRaceText(row[i]);
    text += "]";
  }
  return text;
}

// "" when rows are IDs 1 and 2 with S = 3 * ID and one Z = 2 * ID + 100 * n
// for both, else what is wrong.
std::string CheckFirstRows(const std::vector<ScriptRow>& rows) {
  bool right = rows.size() == 2;
  int64_t bump = -1;
  for (size_t i = 0; right && i < rows.size(); ++i) {
    const ScriptRow& row = rows[i];
    const int64_t id = int64_t(i) + 1;
    right = row.size() == 3 && AlterRaceText(row[0]) == std::to_string(id) &&
            AlterRaceText(row[1]) == std::to_string(3 * id) &&
            row[2].Type == ScriptValue::Integer && row[2].IntegerValue >= 2 * id &&
            (row[2].IntegerValue - 2 * id) % 100 == 0 &&
            (bump < 0 || bump == row[2].IntegerValue - 2 * id);
    if (right) bump = row[2].IntegerValue - 2 * id;
  }
  return right ? std::string() : "rows no commit left: " + AlterRaceRowsText(rows);
}

const char* const kFirstRowsQuery = "SELECT ID, S, Z FROM T WHERE ID <= 2 ORDER BY ID";
const char* const kKeptUpdate = "UPDATE T SET Z = Z + 100 WHERE ID <= 2";
const char* const kSelectV = "SELECT V FROM T WHERE ID = 1";

// The other party's statements, each started during the ALTER of round:
// 0 SELECT, 1 UPDATE, 2 INSERT, 3 DELETE, 4 a kept UPDATE and 5 a kept
// SELECT (each prepared and executed during the ALTER), 6 a SELECT of V,
// which the ALTER may drop (its text then fails to compile); 7 is the check
// after the round: a fresh SELECT, then each kept statement executed again
// and freed (its outcome answers, the fresh one must be right). A kept
// statement holds its table until it is freed, so it is freed before the
// next round's ALTER.
struct AlterRaceParty {
  explicit AlterRaceParty(TBRNDatabaseManager& database) : Database(database) {}
  ~AlterRaceParty() {
    try {
      FreeRaceStatement(KeptUpdate);
      FreeRaceStatement(KeptSelect);
    } catch (...) {
      // A test failure is reported by the checks; the party only ends.
    }
  }
  AlterRaceOutcome Do(int32_t op, int32_t round, std::string& message) {
    try {
      int32_t rows = -1;
      switch (op) {
        case 0:
          message = CheckFirstRows(RunRaceSql(Database, kFirstRowsQuery));
          break;
        case 1:
          RunRaceSql(Database, kKeptUpdate, &rows);
          if (rows != 2) message = "the UPDATE changed " + std::to_string(rows) + " rows";
          break;
        case 2: {
          const int64_t id = InsertedID(round);
          RunRaceSql(Database,
                     "INSERT INTO T (ID, Z) VALUES (" + std::to_string(id) + ", " +
                         std::to_string(2 * id) + ")",
                     &rows);
          if (rows != 1) message = "the INSERT added " + std::to_string(rows) + " rows";
          break;
        }
        case 3: {
          const int64_t id = DeletedID(round);
          RunRaceSql(Database,
                     "DELETE FROM T WHERE ID = " + std::to_string(id) +
                         " AND Z = " + std::to_string(2 * id),
                     &rows);
          if (rows != 1) message = "the DELETE removed " + std::to_string(rows) + " rows";
          break;
        }
        case 4:
          if (KeptUpdate == nullptr) KeptUpdate = Database.PrepareStatement(kKeptUpdate);
          ExecuteRaceStatement(*KeptUpdate, &rows);
          if (rows != 2) message = "the kept UPDATE changed " + std::to_string(rows) + " rows";
          break;
        case 5:
          if (KeptSelect == nullptr) KeptSelect = Database.PrepareStatement(kFirstRowsQuery);
          message = CheckFirstRows(ExecuteRaceStatement(*KeptSelect));
          break;
        case 6: {
          const std::string rows = AlterRaceRowsText(RunRaceSql(Database, kSelectV));
          if (rows != "[1001]" && rows != "[NULL]") message = "V of ID 1: " + rows;
          break;
        }
        default:
          return checkAfterRound(message);
      }
    } catch (const EBRNException& e) {
      message = std::to_string(e.ErrorCode) + " " + e.ErrorMessage;
      if (e.ErrorCode == 300) return kAlterRaceWaitedOut;
      return e.ErrorCode == 700 && op == 6 ? kAlterRaceRefused : kAlterRaceEngineError;
    } catch (const std::exception& e) {
      message = e.what();
      return kAlterRaceOtherError;
    }
    return message.empty() ? kAlterRaceDone : kAlterRaceWrong;
  }
  static int64_t InsertedID(int32_t round) { return 100001 + round; }
  static int64_t DeletedID(int32_t round) { return 1001 + round; }

  TBRNDatabaseManager& Database;
  TBRNStatementManager* KeptUpdate = nullptr;
  TBRNStatementManager* KeptSelect = nullptr;

 private:
  // The fresh SELECT must answer right; the kept UPDATE's outcome answers
  // ('d' when it added its 100 again), a wrong kept SELECT answers 'w'.
  AlterRaceOutcome checkAfterRound(std::string& message) {
    message = CheckFirstRows(RunRaceSql(Database, kFirstRowsQuery));
    if (!message.empty()) return kAlterRaceWrong;
    AlterRaceOutcome outcome = kAlterRaceNothing;
    try {
      if (KeptSelect != nullptr) {
        message = CheckFirstRows(ExecuteRaceStatement(*KeptSelect));
        if (!message.empty()) return kAlterRaceWrong;
      }
      if (KeptUpdate != nullptr) {
        int32_t rows = -1;
        ExecuteRaceStatement(*KeptUpdate, &rows);
        if (rows != 2) {
          message = "the kept UPDATE changed " + std::to_string(rows) + " rows afterwards";
          return kAlterRaceWrong;
        }
        outcome = kAlterRaceDone;
      }
    } catch (const EBRNException& e) {
      message = std::to_string(e.ErrorCode) + " " + e.ErrorMessage;
      outcome = kAlterRaceEngineError;
    }
    FreeRaceStatement(KeptUpdate);
    FreeRaceStatement(KeptSelect);
    return outcome;
  }
};

// The command of a round: the statement, the delay after the ALTER's start
// and the round.
struct AlterRaceCommand {
  char Op = 0;
  char DelayMs = 0;
  char Round = 0;
};

// The other party in a thread of this process.
using AlterRaceThreadParty = RaceThreadParty<AlterRaceCommand, AlterRaceOutcome>;

// The ALTERs of the cycle, in turn.
const char* const kAlterCycle[] = {
    "ALTER TABLE T DROP COLUMN V",
    "ALTER TABLE T ADD COLUMN V INTEGER AT 2",
    "ALTER TABLE T ALTER COLUMN S AS VARCHAR(20)",
    "ALTER TABLE T ALTER COLUMN S AS INTEGER",
};
constexpr int32_t kAlterRaceOps = 7;

// The party's side: start (a command) and finish (the outcome with its
// message).
struct AlterRaceSide {
  std::function<void(const AlterRaceCommand&)> Start;
  std::function<AlterRaceOutcome(std::string&)> Finish;
};

// Each ALTER meets each statement once; after every round the table holds
// what the statements that answered did, by a fresh statement of the ALTER's
// side, and the party's check answers right.
void RunAlterRounds(TBRNDatabaseManager& ddl, const AlterRaceSide& side) {
  int64_t bumps = 0;
  int64_t rows = kAlterRaceRows;
  int32_t ddlIndex = 0;
  int32_t ddlDone = 0;
  int32_t otherDone = 0;
  const int32_t rounds = 4 * kAlterRaceOps;
  for (int32_t round = 0; round < rounds; ++round) {
    const int32_t op = (round / 4) % kAlterRaceOps;
    const int32_t delay = (round * 13) % 61;
    const std::string sql = kAlterCycle[ddlIndex];
    side.Start(AlterRaceCommand{char(op), char(delay), char(round)});
    std::string ddlMessage;
    bool ddlOk = false;
    const auto ddlStart = std::chrono::steady_clock::now();
    try {
      RunRaceSql(ddl, sql);
      ddlOk = true;
    } catch (const EBRNException& e) {
      ddlMessage = std::to_string(e.ErrorCode) + " " + e.ErrorMessage;
    }
    const long long ddlMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                                std::chrono::steady_clock::now() - ddlStart)
                                .count();
    std::string message;
    const AlterRaceOutcome outcome = side.Finish(message);
    const std::string where = sql + " (" + std::to_string(ddlMs) + " ms), statement " +
                              std::to_string(op) + " after " + std::to_string(delay) +
                              " ms, round " + std::to_string(round);
    // A kept statement prepared before the ALTER took the table holds it
    // until it is freed: the ALTER may give up waiting for it.
    if ((op != 4 && op != 5) || ddlMessage.rfind("300 ", 0) != 0) {
      EXPECT_TRUE(ddlOk) << where << ": " << ddlMessage;
    }
    // The SELECT of V may be refused as its compile is where V is gone
    // (before an ADD, or after a DROP that it waited for).
    if (outcome != kAlterRaceWaitedOut && (op != 6 || outcome != kAlterRaceRefused)) {
      EXPECT_EQ(outcome, kAlterRaceDone) << where << ": " << message;
    }
    if (ddlOk) {
      ++ddlDone;
      ddlIndex = (ddlIndex + 1) % 4;
    }
    if (outcome == kAlterRaceDone) {
      ++otherDone;
      if (op == 1 || op == 4) ++bumps;
      if (op == 2) ++rows;
      if (op == 3) --rows;
    }
    side.Start(AlterRaceCommand{7, 0, char(round)});
    const AlterRaceOutcome after = side.Finish(message);
    EXPECT_NE(after, kAlterRaceWrong) << "the party after " << where << ": " << message;
    EXPECT_NE(after, kAlterRaceOtherError) << "the party after " << where << ": " << message;
    if (after == kAlterRaceDone) ++bumps;
    // The table as the statements that answered left it.
    try {
      const std::vector<ScriptRow> count = RunRaceSql(ddl, "SELECT COUNT(*) FROM T");
      EXPECT_EQ(AlterRaceRowsText(count), "[" + std::to_string(rows) + "]") << where;
      EXPECT_EQ(AlterRaceRowsText(RunRaceSql(ddl, kFirstRowsQuery)),
                "[1,3," + std::to_string(2 + 100 * bumps) + "][2,6," +
                    std::to_string(4 + 100 * bumps) + "]")
          << where;
      if (op == 2 && outcome == kAlterRaceDone) {
        const int64_t id = AlterRaceParty::InsertedID(round);
        EXPECT_EQ(AlterRaceRowsText(
                      RunRaceSql(ddl, "SELECT S, Z FROM T WHERE ID = " + std::to_string(id))),
                  "[NULL," + std::to_string(2 * id) + "]")
            << where;
      }
    } catch (const EBRNException& e) {
      ADD_FAILURE() << "the table after " << where << ": " << e.ErrorCode << " " << e.ErrorMessage;
    }
    if (::testing::Test::HasFailure()) return;
  }
  EXPECT_GT(ddlDone, rounds / 2);
  EXPECT_GT(otherDone, 0);
  std::printf("%d rounds: %d statements beside the ALTER done\n", rounds, otherDone);
}

// T of kAlterRaceRows rows in database.
void MakeAlterRaceTable(TBRNDatabaseManager& database) {
  RunRaceSql(database, "CREATE TABLE D (n INTEGER NOT NULL PRIMARY KEY)");
  RunRaceSql(database, "INSERT INTO D VALUES (0), (1), (2), (3), (4), (5), (6), (7), (8), (9)");
  RunRaceSql(database,
             "CREATE TABLE T (ID INTEGER NOT NULL PRIMARY KEY, V INTEGER, S INTEGER, "
             "Z INTEGER)");
  RunRaceSql(database,
             "INSERT INTO T SELECT x.id, 1000 + x.id, 3 * x.id, 2 * x.id FROM (SELECT "
             "a.n * 10000 + b.n * 1000 + c.n * 100 + e.n * 10 + f.n + 1 AS id "
             "FROM D a, D b, D c, D e, D f WHERE a.n < 3) AS x");
}

struct ColumnAlterRaceTest : ::testing::Test {
  ColumnAlterRaceTest() { InstallExecution(); }
};

TEST_F(ColumnAlterRaceTest, AgainstAnotherSessionOfTheProcess) {
  TestEngine env;
  auto ddlSession = env.OpenSession("Ddl");
  ddlSession->Login("Administrator", "GlenHarbor");
  RunRaceSql(*ddlSession->ConfigurationDatabase, "CREATE DATABASE Shop PATH 'shop'");
  TBRNDatabaseManager* ddl = ddlSession->OpenDatabase("Shop", kBRNLockShared);
  MakeAlterRaceTable(*ddl);
  auto otherSession = env.OpenSession("Other");
  otherSession->Login("Administrator", "GlenHarbor");
  TBRNDatabaseManager* other = otherSession->OpenDatabase("Shop", kBRNLockShared);
  {
    AlterRaceParty statements(*other);
    AlterRaceThreadParty party(
        [&](const AlterRaceCommand& c, std::string& m) { return statements.Do(c.Op, c.Round, m); });
    RunAlterRounds(*ddl, AlterRaceSide{[&](const AlterRaceCommand& c) { party.Start(c); },
                                       [&](std::string& m) { return party.Finish(m); }});
  }
  otherSession->CloseDatabase(other);
  ddlSession->CloseDatabase(ddl);
}

TEST_F(ColumnAlterRaceTest, AgainstAnotherProcess) {
  TestEngine env;
  auto ddlSession = env.OpenSession("Ddl");
  ddlSession->Login("Administrator", "GlenHarbor");
  RunRaceSql(*ddlSession->ConfigurationDatabase, "CREATE DATABASE Shop PATH 'shop'");
  {
    TBRNDatabaseManager* shop = ddlSession->OpenDatabase("Shop", kBRNLockShared);
    MakeAlterRaceTable(*shop);
    // Closed before the fork: a child would share this process's opening
    // of the lock file, and its locks with it.
    ddlSession->CloseDatabase(shop);
  }
  // The child runs each command it reads and answers its outcome (its
  // message on its error output); it ends at the end of its input.
  int commands[2], answers[2];
  ASSERT_EQ(pipe(commands), 0);
  ASSERT_EQ(pipe(answers), 0);
  pid_t child = Fork([&] {
    close(commands[1]);
    close(answers[0]);
    auto session = env.OpenSession("Child");
    session->Login("Administrator", "GlenHarbor");
    TBRNDatabaseManager* shop = session->OpenDatabase("Shop", kBRNLockShared);
    {
      AlterRaceParty party(*shop);
      AlterRaceCommand command;
      while (read(commands[0], &command, sizeof command) == sizeof command) {
        std::this_thread::sleep_for(std::chrono::milliseconds(command.DelayMs));
        std::string message;
        const char answer = party.Do(command.Op, command.Round, message);
        if (answer != kAlterRaceDone && answer != kAlterRaceNothing && answer != kAlterRaceRefused)
          std::fprintf(stderr, "child: %s\n", message.c_str());
        if (write(answers[1], &answer, 1) != 1) return 2;
      }
    }
    session->CloseDatabase(shop);
    return 0;
  });
  close(commands[0]);
  close(answers[1]);
  auto send = [&](const AlterRaceCommand& command) {
    ASSERT_EQ(write(commands[1], &command, sizeof command), ssize_t(sizeof command));
  };
  auto receive = [&](std::string& message) {
    char answer = kAlterRaceOtherError;
    if (read(answers[0], &answer, 1) != 1) message = "the child is gone";
    if (message.empty() && answer != kAlterRaceDone && answer != kAlterRaceNothing)
      message = "see the child's error output";
    return AlterRaceOutcome(answer);
  };
  TBRNDatabaseManager* ddl = ddlSession->OpenDatabase("Shop", kBRNLockShared);
  RunAlterRounds(*ddl, AlterRaceSide{send, receive});
  close(commands[1]);
  EXPECT_EQ(Wait(child), 0);
  close(answers[0]);
  ddlSession->CloseDatabase(ddl);
}

TEST_F(ColumnAlterRaceTest, OverTheWire) {
  TempFolder folder;
  ScriptServer server(folder.Path);
  const ScriptServerAddress address = server.Address();
  TBRNEngineManager clientEngine;
  auto ddlSession = ConnectScriptClient(clientEngine, address, "alter:Ddl", "Ddl");
  TBRNDatabaseManager* configuration = ddlSession->OpenDatabase("Configuration", kBRNLockShared);
  RunRaceSql(*configuration, "CREATE DATABASE Shop PATH 'shop'");
  ddlSession->CloseDatabase(configuration);
  TBRNDatabaseManager* ddl = ddlSession->OpenDatabase("Shop", kBRNLockShared);
  MakeAlterRaceTable(*ddl);
  auto otherSession = ConnectScriptClient(clientEngine, address, "alter:Other", "Other");
  TBRNDatabaseManager* other = otherSession->OpenDatabase("Shop", kBRNLockShared);
  {
    AlterRaceParty statements(*other);
    AlterRaceThreadParty party(
        [&](const AlterRaceCommand& c, std::string& m) { return statements.Do(c.Op, c.Round, m); });
    RunAlterRounds(*ddl, AlterRaceSide{[&](const AlterRaceCommand& c) { party.Start(c); },
                                       [&](std::string& m) { return party.Finish(m); }});
  }
  otherSession->CloseDatabase(other);
  ddlSession->CloseDatabase(ddl);
  otherSession->Logout();
  ddlSession->Logout();
}

}  // namespace
}  // namespace brn::testing
