#pragma once

// The table of who began the transaction a script run ends in, how the run
// ends, and in which database, run the same way in process and over the
// wire. A run takes back exactly the transactions it (or a routine it
// called) began, in every database it used, when it fails or is stopped
// however; it leaves one the client began (before the run or during a
// pause) active, and a completed run leaves its own to the client.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "foundation/text/exception.h"
#include "foundation/text/string_list.h"
#include "sessions/manager_interfaces.h"
#include "sessions/session_manager.h"

namespace brn::testing {

enum class TTxBegun {
  Run,                // the script's START TRANSACTION
  Routine,            // a procedure the script calls
  Client,             // the client, before the run
  ClientThenRoutine,  // the client before the run; a routine commits it and begins one
  ClientInPause,      // the run began one; the client commits it at a pause and begins its own
};
enum class TTxEnd { Completes, Fails, Stop, StopRunning, FreeScript, CloseDatabase, Logout };

// One client session of a world that runs the table: in process or through
// a server. Main holds the script handles; Other is the database a script
// switches to with USE. Both hold a table T (ID INTEGER), a one-row table
// One and a procedure OpenOwn() that commits a transaction it finds,
// begins one and inserts 2 into T.
class TScriptTransactionWorld {
 public:
  virtual ~TScriptTransactionWorld() = default;

  virtual TBRNSessionManager& Session() = 0;
  // A fresh session logged in after the last one was logged out.
  virtual void NewSession() = 0;
  virtual void EndSession() = 0;
  virtual void FreeScript(TBRNScriptManager*& script) = 0;
  virtual void Exec(TBRNDatabaseManager& database, const std::string& sql) = 0;
  virtual int32_t Count(TBRNDatabaseManager& database, const std::string& sql) = 0;
  // Debug runs: DebugScript or Resume, back at the run's next pause or end.
  virtual void DebugToPause(TBRNScriptManager& script) = 0;
  virtual void ResumeToPause(TBRNScriptManager& script) = 0;
  // Stops the run once it logs "looping" (resuming it first when
  // paused); false when the world cannot stop a running run.
  virtual bool StopWhileRunning(TBRNScriptManager& script, bool paused) = 0;
  virtual bool CanStopWhileRunning() const = 0;
  // Pauses at a statement and ends reported so far in this session.
  virtual size_t Pauses() = 0;
  virtual size_t Ends() = 0;

  TBRNDatabaseManager* Main = nullptr;
  TBRNDatabaseManager* Other = nullptr;

  void OpenBoth() {
    Main = Session().OpenDatabase("TxMain", 1);
    Other = Session().OpenDatabase("TxOther", 1);
  }
  void CloseBoth() {
    if (Main != nullptr) Session().CloseDatabase(Main);
    if (Other != nullptr) Session().CloseDatabase(Other);
    Main = Other = nullptr;
  }

  // Creates both databases (through the configuration database) and their
  // objects; opens both.
  void Build() {
    TBRNDatabaseManager* configuration = Session().OpenDatabase("Configuration", 1);
    Exec(*configuration, "CREATE DATABASE TxMain PATH 'txmain'");
    Exec(*configuration, "CREATE DATABASE TxOther PATH 'txother'");
    Session().CloseDatabase(configuration);
    OpenBoth();
    for (TBRNDatabaseManager* database : {Main, Other}) {
      Exec(*database, "CREATE TABLE T (ID INTEGER)");
      Exec(*database, "CREATE TABLE One (ID INTEGER)");
      Exec(*database, "INSERT INTO One VALUES (1)");
      Exec(*database,
           "CREATE PROCEDURE OpenOwn() BEGIN IF INTRANSACTION THEN COMMIT; END IF; "
           "START TRANSACTION; EXECUTE IMMEDIATE 'INSERT INTO T (ID) VALUES (2)'; END");
    }
  }

  bool InTransaction(TBRNDatabaseManager& database) {
    return Count(database, "SELECT * FROM One WHERE INTRANSACTION") == 1;
  }
  // Whether T holds exactly rows.
  bool Holds(TBRNDatabaseManager& database, const std::vector<int32_t>& rows) {
    std::string list;
    for (int32_t row : rows) list += (list.empty() ? "" : ", ") + std::to_string(row);
    const int32_t all = Count(database, "SELECT * FROM T");
    if (rows.empty()) return all == 0;
    return all == int32_t(rows.size()) &&
           Count(database, "SELECT * FROM T WHERE ID IN (" + list + ")") == all;
  }
};

inline const char* TxBegunName(TTxBegun begun) {
  switch (begun) {
    case TTxBegun::Run: return "the run";
    case TTxBegun::Routine: return "a routine";
    case TTxBegun::Client: return "the client before";
    case TTxBegun::ClientThenRoutine: return "the client, then a routine";
    case TTxBegun::ClientInPause: return "the client at a pause";
  }
  return "?";
}

inline const char* TxEndName(TTxEnd end) {
  switch (end) {
    case TTxEnd::Completes: return "completes";
    case TTxEnd::Fails: return "fails";
    case TTxEnd::Stop: return "Stop at a pause";
    case TTxEnd::StopRunning: return "Stop while running";
    case TTxEnd::FreeScript: return "FreeScript";
    case TTxEnd::CloseDatabase: return "CloseDatabase";
    case TTxEnd::Logout: return "logout";
  }
  return "?";
}

// The script of a case; line 6 is the pausing point.
inline std::string TxScript(TTxBegun begun, TTxEnd end, bool other) {
  const bool routine = begun == TTxBegun::Routine || begun == TTxBegun::ClientThenRoutine;
  std::string text = "SCRIPT ()\nBEGIN DECLARE n INTEGER DEFAULT 0;\n";
  text += other ? "  USE TxOther;\n" : "  SET n = 0;\n";
  if (routine)
    text += "  CALL OpenOwn();\n";
  else if (begun == TTxBegun::Client)
    text += "  SET n = 0;\n";
  else
    text += "  START TRANSACTION;\n";
  text += routine ? "  SET n = 1;\n" : "  EXECUTE IMMEDIATE 'INSERT INTO T (ID) VALUES (2)';\n";
  text += "  SET n = 2;\n";
  switch (end) {
    case TTxEnd::Fails:
      text += "  RAISE ERROR CODE 20007 MESSAGE 'the script fails';\n";
      break;
    case TTxEnd::StopRunning:
      text += "  SET LOG MESSAGE TO 'looping'; WHILE n > 0 DO SET n = 3 - n; END WHILE;\n";
      break;
    default:
      text += "  SET n = 3;\n";
      break;
  }
  return text + "END";
}

// Runs every case of the table in world (built, both databases open).
inline void RunScriptTransactionTable(TScriptTransactionWorld& world) {
  const std::vector<TTxBegun> begunBy = {TTxBegun::Run, TTxBegun::Routine, TTxBegun::Client,
                                         TTxBegun::ClientThenRoutine, TTxBegun::ClientInPause};
  const std::vector<TTxEnd> ends = {TTxEnd::Completes,  TTxEnd::Fails,         TTxEnd::Stop,
                                    TTxEnd::StopRunning, TTxEnd::FreeScript, TTxEnd::CloseDatabase,
                                    TTxEnd::Logout};
  for (const bool other : {false, true}) {
    for (const TTxBegun begun : begunBy) {
      for (const TTxEnd end : ends) {
        if (end == TTxEnd::StopRunning && !world.CanStopWhileRunning()) continue;
        SCOPED_TRACE(std::string(TxBegunName(begun)) + " began it, the run " + TxEndName(end) +
                     (other ? ", in the database of USE" : ", in the script's database"));
        for (TBRNDatabaseManager* database : {world.Main, world.Other})
          world.Exec(*database, "DELETE FROM T");
        TBRNDatabaseManager* target = other ? world.Other : world.Main;
        const bool clientFirst = begun == TTxBegun::Client || begun == TTxBegun::ClientThenRoutine;
        if (clientFirst) {
          target->StartTransaction(TBRNStringsList(), -1);
          world.Exec(*target, "INSERT INTO T (ID) VALUES (1)");
        }
        TBRNScriptManager* script = world.Main->PrepareScript(TxScript(begun, end, other));
        const bool pauses = begun == TTxBegun::ClientInPause ||
                            (end != TTxEnd::Completes && end != TTxEnd::Fails &&
                             end != TTxEnd::StopRunning);
        const size_t endsBefore = world.Ends();
        bool ended = false;
        if (!pauses && (end == TTxEnd::Completes || end == TTxEnd::Fails)) {
          int32_t code = 0;
          try {
            script->ExecuteScript();
          } catch (const EBRNException& error) {
            code = error.ErrorCode;
          }
          EXPECT_EQ(code, end == TTxEnd::Fails ? 20007 : 0);
          ended = true;
        } else if (!pauses) {
          ASSERT_TRUE(world.StopWhileRunning(*script, false));
          ended = true;
        } else {
          ASSERT_TRUE(script->SetBreakpoint(6));
          const size_t pausesBefore = world.Pauses();
          world.DebugToPause(*script);
          ASSERT_EQ(world.Pauses(), pausesBefore + 1) << "paused at line 6";
          ASSERT_TRUE(world.InTransaction(*target)) << "paused inside a transaction";
          if (begun == TTxBegun::ClientInPause) {
            target->Commit(false, false);
            target->StartTransaction(TBRNStringsList(), -1);
            world.Exec(*target, "INSERT INTO T (ID) VALUES (3)");
          }
          switch (end) {
            case TTxEnd::Completes:
            case TTxEnd::Fails:
              script->RemoveBreakpoint(6);
              world.ResumeToPause(*script);
              ended = true;
              break;
            case TTxEnd::StopRunning:
              ASSERT_TRUE(world.StopWhileRunning(*script, true));
              ended = true;
              break;
            case TTxEnd::Stop:
              script->Stop();
              ended = true;
              break;
            case TTxEnd::FreeScript:
              world.FreeScript(script);
              break;
            case TTxEnd::CloseDatabase:
              world.Session().CloseDatabase(world.Main);
              script = nullptr;
              break;
            case TTxEnd::Logout:
              world.EndSession();
              script = nullptr;
              break;
          }
          if (ended) {
            EXPECT_EQ(world.Ends(), endsBefore + 1);
          }
        }
        if (script != nullptr) world.FreeScript(script);
        if (end == TTxEnd::Logout) {
          world.NewSession();
          world.OpenBoth();
        } else if (end == TTxEnd::CloseDatabase) {
          world.Main = world.Session().OpenDatabase("TxMain", 1);
        }
        target = other ? world.Other : world.Main;

        // What stays active: the client's transaction unless its database
        // closed; the run's only when the run completed.
        const bool closedTarget =
            end == TTxEnd::Logout || (end == TTxEnd::CloseDatabase && !other);
        const bool runOwns = begun == TTxBegun::Run || begun == TTxBegun::Routine ||
                             begun == TTxBegun::ClientThenRoutine;
        const bool active = !closedTarget && (runOwns ? end == TTxEnd::Completes : true);
        std::vector<int32_t> rows;
        if (begun == TTxBegun::ClientThenRoutine) rows.push_back(1);  // the routine committed it
        if (begun == TTxBegun::ClientInPause) rows.push_back(2);      // the client committed it
        if (active) {
          if (begun == TTxBegun::Client) rows.push_back(1);
          rows.push_back(begun == TTxBegun::ClientInPause ? 3 : 2);
        }
        EXPECT_EQ(world.InTransaction(*target), active);
        if (world.InTransaction(*target)) {
          try {
            target->Commit(false, false);
          } catch (const EBRNException& error) {
            ADD_FAILURE() << "the client's commit failed: " << error.what();
          }
        }
        EXPECT_FALSE(world.InTransaction(*world.Main));
        EXPECT_FALSE(world.InTransaction(*world.Other));
        world.CloseBoth();
        world.OpenBoth();
        target = other ? world.Other : world.Main;
        EXPECT_TRUE(world.Holds(*target, rows)) << "the rows after a reopen";
        EXPECT_TRUE(world.Holds(other ? *world.Main : *world.Other, {}));
      }
    }
  }
}

}  // namespace brn::testing
