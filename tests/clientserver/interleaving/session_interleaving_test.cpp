// Two to four sessions take turns on one table, chosen by a seeded
// scheduler: autocommitted updates of one row or a range, a long change
// that flushes part of its rows and then fails on its last row, reads
// through prepared statements each session keeps and runs again, reads
// through live cursors (a table cursor or a sensitive query result) kept
// open across the other sessions' steps, edits through those cursors,
// CREATE and DROP INDEX, and REVOKE and GRANT of SELECT to one session's
// user. The sessions live in one process, in forked processes driven over
// pipes, or are clients of a server on an ephemeral port of 127.0.0.1.
//
// The checker keeps a model of the table (ID -> V). Steps run one after
// another, so every commit a step reports done was confirmed before the
// next step starts: every read must show the model as it is, never a value
// of a change that rolled back and never one older than the last confirmed
// commit. A cursor edit adds its delta to the value the cursor stands on;
// done, that value must be the committed one (else it wrote over a
// committed change). While SELECT is revoked, the revoked user's kept
// statements are refused with the privilege error; after the GRANT they
// read again.
//
// The threaded variants run each session on a thread of its own, all at
// once (sessions of this process, or clients of a server): every write
// stores a value no other write stores (a multiple of 10), a long change
// adds 1 to every row and fails, and each step is logged with its start
// and end on one clock. Once the threads are done the checker asks of
// every read of a row that its value was stored by a write that succeeded
// and had started before the read ended, and that no write that succeeded
// began after that one ended and ended before the read began (the reader
// would have seen a value older than a confirmed commit). A read that
// overlaps a long change never sees the rows it flushed before it failed.
//
// Fixed seeds; BRN_INTERLEAVE_STEPS raises the steps per seed (150 by
// default; the threaded variants take a third of it per thread). A failure
// names the seed, the step and the steps before it.
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "clientserver/remote/remote_session_manager.h"
#include "clientserver/scripts/wire_script_driver.h"
#include "execution/execution_test_support.h"
#include "foundation/values/param_value.h"
#include "sessions/databases/local_database_manager.h"
#include "storage/cursors/cursor.h"
#include "storage/cursors/cursor_columns.h"
#include "storage/tables/child_process.h"

namespace brn::testing {
namespace {

// Rows 1 to kRows - 1 take the updates; row kRows holds V = kSentinel, so
// that "V = V + 1" over the table breaks the CHECK there. The row buffer
// is the smallest there is (256 rows): the long change flushes its first
// rows to the files before it fails.
constexpr int32_t kRows = 600;
constexpr int64_t kSentinel = 999999;
constexpr int32_t kPrivilegeError = 503;
constexpr int32_t kNoSuchTable = 700;

int32_t StepsPerSeed() {
  const char* text = std::getenv("BRN_INTERLEAVE_STEPS");
  const int32_t steps = text == nullptr ? 150 : std::atoi(text);
  return steps > 0 ? steps : 150;
}

void FreeStatement(TBRNStatementManager* statement) {
  if (statement == nullptr) return;
  if (auto* local = dynamic_cast<TBRNLocalStatementManager*>(statement))
    TBRNLocalStatementManager::FreeStatement(local);
  else
    delete statement;
}

// A statement of database, read to its end and freed.
std::vector<ScriptRow> RunSql(TBRNDatabaseManager& database, const std::string& sql) {
  TBRNStatementManager* statement = database.PrepareStatement(sql);
  std::vector<ScriptRow> rows;
  try {
    if (TBRNCursor* cursor = statement->ExecuteStatement()) rows = ReadScriptRows(*cursor);
  } catch (...) {
    FreeStatement(statement);
    throw;
  }
  FreeStatement(statement);
  return rows;
}

std::string Text(const ScriptValue& value) {
  if (value.Null) return "null";
  return std::to_string(value.IntegerValue);
}

// One session's side: runs a command and answers what came of it.
// Commands (words separated by spaces):
//   U id d      UPDATE T SET V = V + d WHERE ID = id
//   R lo hi d   the same over ID BETWEEN lo AND hi
//   L           UPDATE T SET V = V + 1 (fails on the last row)
//   P id        the kept SELECT V FROM T WHERE ID = ?        -> "v V"
//   S           the kept SELECT SUM(V) FROM T                 -> "v SUM"
//   C a         the kept SELECT COUNT(*), SUM(V) ... V >= ?   -> "v COUNT SUM"
//   F kind      the live cursor (opened if none: kind t table, q query
//               result) to its first row                      -> "r ID V" / "eof"
//   N k         the live cursor k rows on (to the first past the end)
//   E d         through the live cursor: V = V + d on its row -> "w ID OLD"
//   X           frees the live cursor and the kept statements -> "ok"
//   D sql       runs sql once
// Answers "ok" for a statement without a result, "e CODE message" for an
// engine error and "x message" for any other failure.
class Actor {
 public:
  explicit Actor(TBRNDatabaseManager& database) : database_(database) {}
  ~Actor() {
    try {
      Release();
    } catch (...) {
    }
  }
  Actor(const Actor&) = delete;
  Actor& operator=(const Actor&) = delete;

  std::string Do(const std::string& command) {
    try {
      return run(command);
    } catch (const EBRNException& e) {
      return "e " + std::to_string(e.ErrorCode) + " " + e.ErrorMessage;
    } catch (const std::exception& e) {
      return std::string("x ") + e.what();
    }
  }

  void Release() {
    freeCursor();
    for (TBRNStatementManager*& kept : kept_) {
      FreeStatement(kept);
      kept = nullptr;
    }
  }

 private:
  std::string run(const std::string& command) {
    std::istringstream in(command);
    std::string op;
    in >> op;
    if (op == "U" || op == "R" || op == "L") {
      std::string sql;
      if (op == "U") {
        int64_t id = 0, delta = 0;
        in >> id >> delta;
        sql = "UPDATE T SET V = V + " + std::to_string(delta) + " WHERE ID = " + std::to_string(id);
      } else if (op == "R") {
        int64_t low = 0, high = 0, delta = 0;
        in >> low >> high >> delta;
        sql = "UPDATE T SET V = V + " + std::to_string(delta) + " WHERE ID BETWEEN " +
              std::to_string(low) + " AND " + std::to_string(high);
      } else {
        sql = "UPDATE T SET V = V + 1";
      }
      RunSql(database_, sql);
      return "ok";
    }
    if (op == "P" || op == "S" || op == "C") {
      const int which = op == "P" ? 0 : op == "S" ? 1 : 2;
      static const char* const sql[] = {"SELECT V FROM T WHERE ID = ?", "SELECT SUM(V) FROM T",
                                        "SELECT COUNT(*), SUM(V) FROM T WHERE V >= ?"};
      if (kept_[which] == nullptr) kept_[which] = database_.PrepareStatement(sql[which]);
      TBRNStatementManager& statement = *kept_[which];
      if (which != 1) {
        int64_t parameter = 0;
        in >> parameter;
        statement.Params->GetItem(0)->SetAsInteger(parameter);
      }
      std::vector<ScriptRow> rows;
      TBRNCursor* cursor = statement.ExecuteStatement();
      if (cursor == nullptr) return "x no cursor";
      try {
        rows = ReadScriptRows(*cursor);
      } catch (...) {
        giveBack(statement, cursor);
        throw;
      }
      giveBack(statement, cursor);
      if (rows.size() != 1) return "x " + std::to_string(rows.size()) + " rows";
      std::string answer = "v";
      for (const ScriptValue& value : rows[0]) answer += " " + Text(value);
      return answer;
    }
    if (op == "F" || op == "N") {
      std::string kind;
      int32_t count = 1;
      if (op == "F")
        in >> kind;
      else
        in >> count;
      if (cursor_ == nullptr) {
        openCursor(kind == "q");
        cursor_->FirstRow();
      } else if (op == "F" || cursor_->GetEof()) {
        cursor_->FirstRow();
      } else {
        for (int32_t i = 0; i < count && !cursor_->GetEof(); ++i) cursor_->NextRow();
      }
      if (cursor_->GetEof()) return "eof";
      std::unique_ptr<TBRNCursorRow> row = cursor_->CreateRow();
      cursor_->ReadRow(*row);
      return "r " + column(*row, "ID") + " " + column(*row, "V");
    }
    if (op == "E") {
      int64_t delta = 0;
      in >> delta;
      if (cursor_ == nullptr || cursor_->GetEof()) return "skip";
      std::unique_ptr<TBRNCursorRow> row = cursor_->CreateRow();
      cursor_->GetCurrentRow(*row, false);
      if (column(*row, "ID") == std::to_string(kRows)) return "skip";
      try {
        cursor_->GetCurrentRow(*row, true);
        const std::string id = column(*row, "ID");
        TBRNValue* value = valueOf(*row, "V");
        const int64_t old = value->GetAsInteger();
        value->SetAsInteger(old + delta);
        cursor_->UpdateRow(*row);
        return "w " + id + " " + std::to_string(old);
      } catch (...) {
        try {
          cursor_->CancelRow(*row);
        } catch (...) {
        }
        throw;
      }
    }
    if (op == "X") {
      Release();
      return "ok";
    }
    if (op == "D") {
      std::string sql;
      std::getline(in, sql);
      RunSql(database_, sql);
      return "ok";
    }
    return "x unknown command " + command;
  }

  void giveBack(TBRNStatementManager& statement, TBRNCursor* cursor) {
    if (auto* local = dynamic_cast<TBRNLocalStatementManager*>(&statement))
      local->ReturnCursor(cursor);
    else
      delete cursor;
  }

  void openCursor(bool query) {
    if (query) {
      cursorStatement_ = database_.PrepareStatement("SELECT ID, V FROM T WHERE ID >= 1");
      cursorStatement_->RequestSensitive = true;
      cursor_ = cursorStatement_->ExecuteStatement();
      if (cursor_ == nullptr) throw std::logic_error("no result cursor");
    } else {
      cursor_ = database_.OpenTable("", "T", false, false);
    }
  }
  void freeCursor() {
    if (cursor_ == nullptr) return;
    TBRNCursor* cursor = std::exchange(cursor_, nullptr);
    if (cursorStatement_ != nullptr) {
      giveBack(*cursorStatement_, cursor);
      FreeStatement(std::exchange(cursorStatement_, nullptr));
    } else {
      database_.Cursors.TakeObject(cursor).reset();
    }
  }

  TBRNValue* valueOf(TBRNCursorRow& row, const std::string& name) {
    TBRNCursorColumns& columns = cursor_->GetCursorColumns();
    for (int32_t i = 0; i < columns.Count(); ++i)
      if (columns.GetColumn(i)->Name == name)
        return row.Values.GetItem(columns.GetColumn(i)->GetTableColumn()->Index);
    throw std::logic_error("no column " + name);
  }
  std::string column(TBRNCursorRow& row, const std::string& name) {
    TBRNValue* value = valueOf(row, name);
    return value->GetNull() ? "null" : std::to_string(value->GetAsInteger());
  }

  TBRNDatabaseManager& database_;
  TBRNStatementManager* kept_[3] = {nullptr, nullptr, nullptr};
  TBRNStatementManager* cursorStatement_ = nullptr;
  TBRNCursor* cursor_ = nullptr;
};

// A session as the scheduler sees it: it takes a command and answers.
class Party {
 public:
  virtual ~Party() = default;
  virtual std::string Do(const std::string& command) = 0;
  bool Admin = false;  // may run DDL and GRANT/REVOKE
  bool Clerk = false;  // the user whose SELECT is revoked
};

class LocalParty : public Party {
 public:
  explicit LocalParty(TBRNDatabaseManager& database) : actor_(database) {}
  std::string Do(const std::string& command) override { return actor_.Do(command); }
  void Release() { actor_.Release(); }

 private:
  Actor actor_;
};

// Length-prefixed text over a pipe.
bool WriteText(int fd, const std::string& text) {
  const uint32_t size = uint32_t(text.size());
  return write(fd, &size, 4) == 4 && write(fd, text.data(), size) == ssize_t(size);
}
bool ReadAll(int fd, char* buffer, size_t size) {
  while (size > 0) {
    const ssize_t got = read(fd, buffer, size);
    if (got <= 0) return false;
    buffer += got;
    size -= size_t(got);
  }
  return true;
}
bool ReadText(int fd, std::string& text, int timeoutMs) {
  if (timeoutMs >= 0) {
    pollfd wait{fd, POLLIN, 0};
    if (poll(&wait, 1, timeoutMs) != 1) return false;
  }
  uint32_t size = 0;
  if (!ReadAll(fd, reinterpret_cast<char*>(&size), 4) || size > (1u << 20)) return false;
  text.resize(size);
  return size == 0 || ReadAll(fd, text.data(), size);
}

std::unique_ptr<TBRNLocalSessionManager> OpenLocalSession(TBRNEngineManager& engine,
                                                          const std::string& name,
                                                          const std::string& user,
                                                          const std::string& password) {
  auto session = std::make_unique<TBRNLocalSessionManager>(&engine, false, false);
  session->OpenSession("host", name, "");
  session->Login(user, password);
  return session;
}

// A session in a forked child, which runs the commands it reads until its
// input ends.
class ChildParty : public Party {
 public:
  ChildParty(const std::string& configFolder, const std::string& user,
             const std::string& password) {
    int commands[2], answers[2];
    if (pipe(commands) != 0 || pipe(answers) != 0) throw std::runtime_error("pipe");
    child_ = Fork([&] {
      // An earlier child's pipe ends stay with the parent: its end of input
      // must reach it when the parent closes them.
      for (int fd : parentEnds()) close(fd);
      close(commands[1]);
      close(answers[0]);
      TBRNEngineManager engine;
      engine.Settings->SetConfigPath(configFolder);
      auto session = OpenLocalSession(engine, "Child" + user, user, password);
      TBRNDatabaseManager* shop = session->OpenDatabase("Shop", kBRNLockShared);
      {
        Actor actor(*shop);
        std::string command;
        while (ReadText(commands[0], command, -1))
          if (!WriteText(answers[1], actor.Do(command))) return 2;
      }
      session->CloseDatabase(shop);
      return 0;
    });
    close(commands[0]);
    close(answers[1]);
    commands_ = commands[1];
    answers_ = answers[0];
    parentEnds().push_back(commands_);
    parentEnds().push_back(answers_);
    // The child has its session when it answers: the next child or session
    // starts after it.
    Ready = Do("X") == "ok";
  }
  ~ChildParty() override {
    if (child_ > 0) Finish();
    close(answers_);
    std::erase(parentEnds(), answers_);
  }
  // Closes the child's input; answers its exit code.
  bool Ready = false;

  int Finish() {
    close(commands_);
    std::erase(parentEnds(), commands_);
    commands_ = -1;
    return Wait(std::exchange(child_, -1));
  }
  std::string Do(const std::string& command) override {
    std::string answer;
    if (!WriteText(commands_, command) || !ReadText(answers_, answer, 60000))
      return "x the child is gone";
    return answer;
  }

 private:
  static std::vector<int>& parentEnds() {
    static std::vector<int> ends;
    return ends;
  }

  pid_t child_ = -1;
  int commands_ = -1, answers_ = -1;
};

// The model and the scheduler.
class Interleaving {
 public:
  Interleaving(std::vector<Party*> parties, uint32_t seed)
      : parties_(std::move(parties)), seed_(seed), random_(seed) {
    for (int32_t id = 1; id < kRows; ++id) model_[id] = (id - 1) % 10;
    model_[kRows] = kSentinel;
  }

  // Runs steps steps; stops at the first failure.
  void Run(int32_t steps) {
    for (step_ = 0; step_ < steps && !::testing::Test::HasFailure(); ++step_) {
      const int32_t who = pick(0, int32_t(parties_.size()) - 1);
      oneStep(who);
    }
    std::printf(
        "seed %u, %d steps: %d reads, %d cursor reads, %d writes, %d cursor edits (%d refused), "
        "%d rollbacks, %d DDL (%d refused), %d REVOKE/GRANT, %d refused reads\n",
        seed_, step_, reads_, cursorReads_, writes_, edits_, editsRefused_, rollbacks_, ddl_,
        ddlRefused_, grants_, refusedReads_);
  }

 private:
  int32_t pick(int32_t low, int32_t high) {
    return std::uniform_int_distribution<int32_t>(low, high)(random_);
  }

  std::string ask(int32_t who, const std::string& command) {
    const std::string answer = parties_[size_t(who)]->Do(command);
    history_.push_back("session " + std::to_string(who) + ": " + command + " -> " + answer);
    if (history_.size() > 12) history_.pop_front();
    return answer;
  }
  std::string where() const {
    std::string text = "seed " + std::to_string(seed_) + ", step " + std::to_string(step_) +
                       "; the last steps:";
    for (const std::string& line : history_) text += "\n  " + line;
    return text;
  }
  static bool engineError(const std::string& answer, int32_t code = 0) {
    if (answer.rfind("e ", 0) != 0) return false;
    return code == 0 || std::atoi(answer.c_str() + 2) == code;
  }
  // Refused for want of the privilege: a kept statement at its execution,
  // a statement prepared while revoked at its preparation (the table is
  // not there for it).
  static bool refused(const std::string& answer) {
    return engineError(answer, kPrivilegeError) || engineError(answer, kNoSuchTable);
  }
  bool revokedFor(int32_t who) const { return revoked_ && parties_[size_t(who)]->Clerk; }

  // A write step's answer: done (the model takes it) or, for the revoked
  // user, refused.
  void write(int32_t who, const std::string& command, int32_t low, int32_t high, int64_t delta) {
    const std::string answer = ask(who, command);
    if (answer == "ok") {
      ++writes_;
      for (int32_t id = low; id <= high; ++id) model_[id] += delta;
      return;
    }
    EXPECT_TRUE(revokedFor(who) && refused(answer)) << "the write failed: " << where();
  }

  void read(int32_t who, const std::string& command, const std::string& expected) {
    const std::string answer = ask(who, command);
    if (revokedFor(who)) {
      ++refusedReads_;
      EXPECT_TRUE(refused(answer)) << "a read while SELECT is revoked: " << where();
      return;
    }
    ++reads_;
    EXPECT_EQ(answer, expected) << where();
  }

  // A cursor's answer "r ID V": V is the committed value.
  void cursorRead(int32_t who, const std::string& command) {
    const std::string answer = ask(who, command);
    if (answer == "eof") return;
    int64_t id = 0, value = 0;
    char kind = 0;
    std::istringstream in(answer);
    in >> kind >> id >> value;
    ASSERT_EQ(kind, 'r') << where();
    ASSERT_TRUE(model_.count(int32_t(id))) << where();
    ++cursorReads_;
    EXPECT_EQ(value, model_[int32_t(id)])
        << "the cursor's row " << id << " is not the committed one: " << where();
  }

  void oneStep(int32_t who) {
    Party& party = *parties_[size_t(who)];
    const int32_t kind = pick(0, 99);
    if (kind < 15) {
      const int32_t id = pick(1, kRows - 1);
      const int64_t delta = pick(-3, 5);
      write(who, "U " + std::to_string(id) + " " + std::to_string(delta), id, id, delta);
    } else if (kind < 22) {
      const int32_t low = pick(1, kRows - 1);
      const int32_t high = std::min(kRows - 1, low + pick(0, 300));
      const int64_t delta = pick(-2, 3);
      write(who,
            "R " + std::to_string(low) + " " + std::to_string(high) + " " + std::to_string(delta),
            low, high, delta);
    } else if (kind < 27) {
      // The long change always fails; nothing of it may stay.
      const std::string answer = ask(who, "L");
      EXPECT_TRUE(engineError(answer)) << "the long change did not fail: " << where();
      ++rollbacks_;
    } else if (kind < 40) {
      const int32_t id = pick(1, kRows);
      read(who, "P " + std::to_string(id), "v " + std::to_string(model_[id]));
    } else if (kind < 47) {
      int64_t sum = 0;
      for (const auto& [id, value] : model_) sum += value;
      read(who, "S", "v " + std::to_string(sum));
    } else if (kind < 54) {
      const int64_t low = pick(-5, 12);
      int64_t count = 0, sum = 0;
      for (const auto& [id, value] : model_)
        if (value >= low) ++count, sum += value;
      read(who, "C " + std::to_string(low),
           "v " + std::to_string(count) + " " + std::to_string(sum));
    } else if (kind < 80) {
      // While the session's user may not read, its cursor waits.
      if (revokedFor(who)) return;
      if (pick(0, 5) == 0)
        cursorRead(who, std::string("F ") + (pick(0, 1) == 0 ? "t" : "q"));
      else
        cursorRead(who, "N " + std::to_string(pick(1, 40)));
    } else if (kind < 87) {
      if (revokedFor(who)) return;
      const int64_t delta = pick(1, 5);
      const std::string answer = ask(who, "E " + std::to_string(delta));
      if (answer == "skip") return;
      if (answer.rfind("w ", 0) == 0) {
        int64_t id = 0, old = 0;
        std::istringstream in(answer.substr(2));
        in >> id >> old;
        ++edits_;
        EXPECT_EQ(old, model_[int32_t(id)])
            << "the edit wrote over a committed change of row " << id << ": " << where();
        model_[int32_t(id)] = old + delta;
        return;
      }
      ++editsRefused_;
      EXPECT_TRUE(engineError(answer)) << where();
    } else if (kind < 90) {
      EXPECT_EQ(ask(who, "X"), "ok") << where();
    } else if (kind < 96) {
      if (!party.Admin) return;
      // Half of the time every session first lets go of the table: the
      // DDL must then succeed. Otherwise it may be refused while another
      // session holds the table, never fail otherwise.
      const bool quiet = pick(0, 1) == 0;
      if (quiet) {
        for (int32_t i = 0; i < int32_t(parties_.size()); ++i) {
          EXPECT_EQ(ask(i, "X"), "ok") << where();
        }
      }
      const std::string answer =
          ask(who, indexed_ ? "D DROP INDEX IX FROM T" : "D CREATE INDEX IX ON T (V)");
      if (answer == "ok") {
        ++ddl_;
        indexed_ = !indexed_;
      } else {
        ++ddlRefused_;
        EXPECT_FALSE(quiet) << "the DDL failed with no other session on the table: " << where();
        EXPECT_TRUE(engineError(answer)) << where();
      }
    } else {
      if (!party.Admin) return;
      const std::string answer =
          ask(who, revoked_ ? "D GRANT SELECT ON TABLE T TO Clerk"
                            : "D REVOKE SELECT ON TABLE T FROM Clerk, Public");
      EXPECT_EQ(answer, "ok") << where();
      if (answer == "ok") {
        ++grants_;
        revoked_ = !revoked_;
      }
    }
  }

  std::vector<Party*> parties_;
  uint32_t seed_;
  std::mt19937 random_;
  std::map<int32_t, int64_t> model_;
  bool indexed_ = false;
  bool revoked_ = false;
  int32_t step_ = 0;
  std::deque<std::string> history_;
  int32_t reads_ = 0, cursorReads_ = 0, writes_ = 0, edits_ = 0, editsRefused_ = 0,
          rollbacks_ = 0, ddl_ = 0, ddlRefused_ = 0, grants_ = 0, refusedReads_ = 0;
};

// The database Shop with T as the model starts it, and the user Clerk who
// may read and update T. configuration runs the user's creation.
void MakeShop(TBRNDatabaseManager& configuration, TBRNDatabaseManager& shop) {
  RunSql(configuration, "CREATE USER Clerk PASSWORD 'c1'");
  RunSql(shop,
         "CREATE TABLE T (ID INTEGER NOT NULL PRIMARY KEY, V INTEGER CHECK (V < " +
             std::to_string(kSentinel + 1) + ")) MAX ROW BUFFER SIZE 1");
  RunSql(shop, "CREATE TABLE D (N INTEGER NOT NULL PRIMARY KEY)");
  RunSql(shop, "INSERT INTO D VALUES (0), (1), (2), (3), (4), (5), (6), (7), (8), (9)");
  RunSql(shop, "INSERT INTO T SELECT a.N * 100 + b.N * 10 + c.N + 1, c.N FROM D a, D b, D c "
               "WHERE a.N * 100 + b.N * 10 + c.N + 1 < " +
                   std::to_string(kRows));
  RunSql(shop, "INSERT INTO T VALUES (" + std::to_string(kRows) + ", " +
                   std::to_string(kSentinel) + ")");
  RunSql(shop, "GRANT SELECT, UPDATE ON TABLE T TO Clerk");
}

// ---------------------------------------------------------------------------
// Sessions on threads of their own, all at once.

// One step of a thread, on the shared clock.
struct TimedStep {
  int32_t Thread = 0;
  int64_t Start = 0, End = 0;
  std::string Command, Answer;
  // A write: the rows it set and the value it stored.
  int32_t Low = 0, High = -1;
  int64_t Value = 0;
};

class ConcurrentInterleaving {
 public:
  ConcurrentInterleaving(std::vector<Party*> parties, uint32_t seed)
      : parties_(std::move(parties)), seed_(seed) {}

  void Run(int32_t stepsPerThread) {
    std::vector<std::vector<TimedStep>> logs(parties_.size());
    std::vector<std::thread> threads;
    for (size_t t = 0; t < parties_.size(); ++t)
      threads.emplace_back([&, t] { runThread(int32_t(t), stepsPerThread, logs[t]); });
    for (std::thread& thread : threads) thread.join();
    for (std::vector<TimedStep>& log : logs)
      for (TimedStep& step : log) steps_.push_back(std::move(step));
    check();
  }

 private:
  int64_t tick() { return clock_.fetch_add(1) + 1; }
  int64_t newValue() { return (values_.fetch_add(1) + 1) * 10; }

  void runThread(int32_t who, int32_t count, std::vector<TimedStep>& log) {
    std::mt19937 random(seed_ * 7919 + uint32_t(who));
    auto pick = [&](int32_t low, int32_t high) {
      return std::uniform_int_distribution<int32_t>(low, high)(random);
    };
    Party& party = *parties_[size_t(who)];
    for (int32_t i = 0; i < count; ++i) {
      TimedStep step;
      step.Thread = who;
      const int32_t kind = pick(0, 99);
      if (kind < 20) {
        step.Low = step.High = pick(1, kRows - 1);
        step.Value = newValue();
        step.Command = "D UPDATE T SET V = " + std::to_string(step.Value) +
                       " WHERE ID = " + std::to_string(step.Low);
      } else if (kind < 27) {
        step.Low = pick(1, kRows - 1);
        step.High = std::min(kRows - 1, step.Low + pick(0, 300));
        step.Value = newValue();
        step.Command = "D UPDATE T SET V = " + std::to_string(step.Value) + " WHERE ID BETWEEN " +
                       std::to_string(step.Low) + " AND " + std::to_string(step.High);
      } else if (kind < 32) {
        step.Command = "L";
      } else if (kind < 52) {
        step.Command = "P " + std::to_string(pick(1, kRows));
      } else if (kind < 58) {
        step.Command = "S";
      } else if (kind < 85) {
        step.Command = pick(0, 5) == 0 ? std::string("F ") + (pick(0, 1) == 0 ? "t" : "q")
                                        : "N " + std::to_string(pick(1, 40));
      } else if (kind < 89) {
        step.Command = "X";
      } else if (kind < 96) {
        if (!party.Admin) continue;
        step.Command = pick(0, 1) == 0 ? "D CREATE INDEX IX ON T (V)" : "D DROP INDEX IX FROM T";
      } else {
        if (!party.Admin) continue;
        step.Command = pick(0, 1) == 0 ? "D GRANT SELECT ON TABLE T TO Clerk"
                                       : "D REVOKE SELECT ON TABLE T FROM Clerk, Public";
      }
      step.Start = tick();
      step.Answer = party.Do(step.Command);
      step.End = tick();
      log.push_back(std::move(step));
    }
  }

  static bool isWrite(const TimedStep& step) { return step.High >= step.Low; }
  static bool engineError(const std::string& answer) { return answer.rfind("e ", 0) == 0; }
  static bool refused(const std::string& answer) {
    return answer.rfind("e " + std::to_string(kPrivilegeError), 0) == 0 ||
           answer.rfind("e " + std::to_string(kNoSuchTable), 0) == 0;
  }
  static std::string describe(const TimedStep& step) {
    return "thread " + std::to_string(step.Thread) + " [" + std::to_string(step.Start) + ", " +
           std::to_string(step.End) + "] " + step.Command + " -> " + step.Answer;
  }

  // Whether a REVOKE may have been in force at some time in [start, end].
  bool mayBeRevoked(int64_t start, int64_t end) const {
    for (const TimedStep& step : steps_) {
      if (step.Answer != "ok" || step.Command.find("REVOKE") == std::string::npos) continue;
      if (step.Start > end) continue;
      // Revoked until a GRANT that started after the REVOKE ended and
      // ended before start.
      bool granted = false;
      for (const TimedStep& grant : steps_)
        if (grant.Answer == "ok" && grant.Command.find("GRANT") != std::string::npos &&
            grant.Command.find("REVOKE") == std::string::npos && grant.Start > step.End &&
            grant.End < start)
          granted = true;
      if (!granted) return true;
    }
    return false;
  }

  // A read of row id answered value in [start, end].
  void checkRow(const TimedStep& read, int32_t id, int64_t value) {
    ++rowReads_;
    // The initial value counts as a write done before everything.
    const TimedStep* source = nullptr;
    TimedStep initial;
    if (id == kRows ? value == kSentinel : value == int64_t((id - 1) % 10) * 10) {
      initial.Value = value;
      source = &initial;
    }
    for (const TimedStep& write : steps_)
      if (isWrite(write) && write.Value == value && id >= write.Low && id <= write.High)
        source = &write;
    if (source == nullptr) {
      std::string longChanges;
      for (const TimedStep& step : steps_)
        if (step.Command == "L" && step.Start < read.End)
          longChanges += "\n  " + describe(step) + (step.End > read.Start ? " (during the read)" : "");
      ADD_FAILURE() << "seed " << seed_ << ": row " << id << " read as " << value
                    << ", which no write stored (a change that rolled back?): " << describe(read)
                    << "; the long changes before:" << longChanges;
      return;
    }
    if (source != &initial) {
      EXPECT_EQ(source->Answer, "ok") << "seed " << seed_ << ": row " << id
                                      << " read a value of a write that failed: " << describe(read)
                                      << "; the write: " << describe(*source);
      EXPECT_LT(source->Start, read.End) << "seed " << seed_ << ": a read of row " << id
                                         << " saw a later write: " << describe(read);
    }
    for (const TimedStep& write : steps_) {
      if (!isWrite(write) || write.Answer != "ok" || id < write.Low || id > write.High) continue;
      if (write.Start > source->End && write.End < read.Start) {
        ADD_FAILURE() << "seed " << seed_ << ": row " << id << " read as " << value
                      << " after a confirmed later write: " << describe(read)
                      << "; the value's write: " << describe(*source)
                      << "; the confirmed one: " << describe(write);
        return;
      }
    }
  }

  void check() {
    int32_t reads = 0, writes = 0, failedWrites = 0, refusals = 0, ddl = 0, longChanges = 0;
    for (const TimedStep& step : steps_) {
      const std::string& answer = step.Answer;
      EXPECT_NE(answer.rfind("x ", 0), 0u) << "seed " << seed_ << ": not an engine error: "
                                            << describe(step);
      if (isWrite(step)) {
        if (answer == "ok")
          ++writes;
        else
          ++failedWrites;
        if (answer != "ok") {
          EXPECT_TRUE(engineError(answer)) << "seed " << seed_ << ": " << describe(step);
        }
        continue;
      }
      const char op = step.Command[0];
      if (op == 'L') {
        ++longChanges;
        EXPECT_TRUE(engineError(answer)) << "seed " << seed_ << ": the long change did not fail: "
                                         << describe(step);
      } else if (op == 'D') {
        ++ddl;
        if (answer != "ok") {
          EXPECT_TRUE(engineError(answer)) << "seed " << seed_ << ": " << describe(step);
        }
      } else if (op == 'P' || op == 'S' || op == 'F' || op == 'N') {
        if (answer == "eof") continue;
        if (refused(answer)) {
          ++refusals;
          EXPECT_TRUE(parties_[size_t(step.Thread)]->Clerk && mayBeRevoked(step.Start, step.End))
              << "seed " << seed_ << ": a read refused with no REVOKE in force: "
              << describe(step);
          continue;
        }
        if (engineError(answer)) continue;  // a lock wait that ran out, and the like
        ++reads;
        std::istringstream in(answer);
        std::string kind;
        in >> kind;
        if (op == 'P') {
          int64_t value = 0;
          in >> value;
          checkRow(step, std::atoi(step.Command.c_str() + 2), value);
        } else if (op == 'S') {
          // Every committed value is a multiple of 10; a long change's
          // rows seen half done are not.
          int64_t sum = 0;
          in >> sum;
          EXPECT_EQ((sum - kSentinel) % 10, 0)
              << "seed " << seed_ << ": a sum of uncommitted values: " << describe(step);
        } else {
          int64_t id = 0, value = 0;
          in >> id >> value;
          checkRow(step, int32_t(id), value);
        }
      }
    }
    std::printf(
        "seed %u, %zu threads, %zu steps: %d reads (%d rows checked), %d writes (%d failed), "
        "%d long changes rolled back, %d refused reads, %d DDL and GRANT/REVOKE\n",
        seed_, parties_.size(), steps_.size(), reads, rowReads_, writes, failedWrites,
        longChanges, refusals, ddl);
  }

  std::vector<Party*> parties_;
  uint32_t seed_;
  std::atomic<int64_t> clock_{0};
  std::atomic<int64_t> values_{100};
  std::vector<TimedStep> steps_;
  int32_t rowReads_ = 0;
};

// The starting values of the threaded runs: multiples of 10.
void MakeThreadedShop(TBRNDatabaseManager& configuration, TBRNDatabaseManager& shop) {
  MakeShop(configuration, shop);
  RunSql(shop, "UPDATE T SET V = V * 10 WHERE ID < " + std::to_string(kRows));
}

int32_t StepsPerThread() { return std::max(10, StepsPerSeed() / 3); }

const uint32_t kSeeds[] = {1, 2};

struct SessionInterleavingTest : ::testing::Test {
  SessionInterleavingTest() { InstallExecution(); }
};

using MakeShopFunction = void (*)(TBRNDatabaseManager& configuration, TBRNDatabaseManager& shop);
using RunParties = std::function<void(std::vector<Party*> parties)>;

// Three sessions of this process on the shop make builds: two of the
// administrator, one of Clerk; run takes them and steps them.
void WithSessionsOfOneProcess(MakeShopFunction make, const RunParties& run) {
  TestEngine env;
  auto admin = env.OpenSession("Admin");
  admin->Login("Administrator", "GlenHarbor");
  RunSql(*admin->ConfigurationDatabase, "CREATE DATABASE Shop PATH 'shop'");
  TBRNDatabaseManager* adminShop = admin->OpenDatabase("Shop", kBRNLockShared);
  make(*admin->ConfigurationDatabase, *adminShop);
  auto second = env.OpenSession("Second");
  second->Login("Administrator", "GlenHarbor");
  TBRNDatabaseManager* secondShop = second->OpenDatabase("Shop", kBRNLockShared);
  auto clerk = env.OpenSession("Clerk");
  clerk->Login("Clerk", "c1");
  TBRNDatabaseManager* clerkShop = clerk->OpenDatabase("Shop", kBRNLockShared);
  {
    LocalParty a(*adminShop), b(*secondShop), c(*clerkShop);
    a.Admin = b.Admin = true;
    c.Clerk = true;
    run({&a, &b, &c});
  }
  clerk->CloseDatabase(clerkShop);
  second->CloseDatabase(secondShop);
  admin->CloseDatabase(adminShop);
}

// The same three as clients of a server on an ephemeral port.
void WithClientsOfAServer(MakeShopFunction make, const RunParties& run) {
  TempFolder folder;
  ScriptServer server(folder.Path);
  const ScriptServerAddress address = server.Address();
  TBRNEngineManager clientEngine;
  auto connect = [&](const std::string& name, const std::string& user = "",
                     const std::string& password = "") {
    return ConnectScriptClient(clientEngine, address, "interleave:" + name, name, user, password);
  };
  auto admin = connect("Admin");
  TBRNDatabaseManager* configuration = admin->OpenDatabase("Configuration", kBRNLockShared);
  RunSql(*configuration, "CREATE DATABASE Shop PATH 'shop'");
  TBRNDatabaseManager* adminShop = admin->OpenDatabase("Shop", kBRNLockShared);
  make(*configuration, *adminShop);
  admin->CloseDatabase(configuration);
  auto second = connect("Second");
  TBRNDatabaseManager* secondShop = second->OpenDatabase("Shop", kBRNLockShared);
  auto clerk = connect("Clerk", "Clerk", "c1");
  TBRNDatabaseManager* clerkShop = clerk->OpenDatabase("Shop", kBRNLockShared);
  {
    LocalParty a(*adminShop), b(*secondShop), c(*clerkShop);
    a.Admin = b.Admin = true;
    c.Clerk = true;
    run({&a, &b, &c});
  }
  clerk->CloseDatabase(clerkShop);
  second->CloseDatabase(secondShop);
  admin->CloseDatabase(adminShop);
  clerk->Logout();
  second->Logout();
  admin->Logout();
}

// Three sessions of this process: two of the administrator, one of Clerk.
TEST_F(SessionInterleavingTest, SessionsOfOneProcess) {
  for (uint32_t seed : kSeeds) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    WithSessionsOfOneProcess(MakeShop, [seed](std::vector<Party*> parties) {
      Interleaving(std::move(parties), seed).Run(StepsPerSeed());
    });
    if (HasFailure()) break;
  }
}

// Four sessions: the administrator and Clerk in this process, and each in
// a forked process. Every process has an engine of its own: the children
// are forked while this process has none, so that none shares another's
// opening of a lock file (and its locks with it).
TEST_F(SessionInterleavingTest, SessionsOfTwoProcesses) {
  for (uint32_t seed : kSeeds) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    TempFolder folder;
    {
      TBRNEngineManager engine;
      engine.Settings->SetConfigPath(folder.Path);
      auto admin = OpenLocalSession(engine, "Maker", "Administrator", "GlenHarbor");
      RunSql(*admin->ConfigurationDatabase, "CREATE DATABASE Shop PATH 'shop'");
      TBRNDatabaseManager* shop = admin->OpenDatabase("Shop", kBRNLockShared);
      MakeShop(*admin->ConfigurationDatabase, *shop);
      admin->CloseDatabase(shop);
      admin->Logout();
    }
    ChildParty childAdmin(folder.Path, "Administrator", "GlenHarbor");
    ASSERT_TRUE(childAdmin.Ready);
    ChildParty childClerk(folder.Path, "Clerk", "c1");
    ASSERT_TRUE(childClerk.Ready);
    childAdmin.Admin = true;
    childClerk.Clerk = true;
    TBRNEngineManager engine;
    engine.Settings->SetConfigPath(folder.Path);
    auto admin = OpenLocalSession(engine, "Admin", "Administrator", "GlenHarbor");
    TBRNDatabaseManager* adminShop = admin->OpenDatabase("Shop", kBRNLockShared);
    auto clerk = OpenLocalSession(engine, "Clerk", "Clerk", "c1");
    TBRNDatabaseManager* clerkShop = clerk->OpenDatabase("Shop", kBRNLockShared);
    {
      LocalParty a(*adminShop), c(*clerkShop);
      a.Admin = true;
      c.Clerk = true;
      Interleaving(std::vector<Party*>{&a, &childAdmin, &c, &childClerk}, seed)
          .Run(StepsPerSeed());
    }
    EXPECT_EQ(childAdmin.Finish(), 0);
    EXPECT_EQ(childClerk.Finish(), 0);
    clerk->CloseDatabase(clerkShop);
    admin->CloseDatabase(adminShop);
    if (HasFailure()) break;
  }
}

// Three clients of a server: two of the administrator, one of Clerk.
TEST_F(SessionInterleavingTest, ClientsOfAServer) {
  for (uint32_t seed : kSeeds) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    WithClientsOfAServer(MakeShop, [seed](std::vector<Party*> parties) {
      Interleaving(std::move(parties), seed).Run(StepsPerSeed());
    });
    if (HasFailure()) break;
  }
}

// Three sessions of this process on threads of their own, all at once:
// two of the administrator, one of Clerk.
TEST_F(SessionInterleavingTest, SessionsOnThreadsAtOnce) {
  for (uint32_t seed : kSeeds) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    WithSessionsOfOneProcess(MakeThreadedShop, [seed](std::vector<Party*> parties) {
      ConcurrentInterleaving(std::move(parties), seed).Run(StepsPerThread());
    });
    if (HasFailure()) break;
  }
}

// Three clients of a server, each on a thread of its own, all at once.
TEST_F(SessionInterleavingTest, ClientsOnThreadsAtOnce) {
  for (uint32_t seed : kSeeds) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    WithClientsOfAServer(MakeThreadedShop, [seed](std::vector<Party*> parties) {
      ConcurrentInterleaving(std::move(parties), seed).Run(StepsPerThread());
    });
    if (HasFailure()) break;
  }
}

// One client runs a 3,000-row UPDATE that flushes its first cache-fulls
// and fails on its last row, a few times over, while another client on a
// thread of its own polls one row and the sum through kept statements. No
// poll may return a value of the change, and some polls must overlap it.
TEST_F(SessionInterleavingTest, AClientPollingDuringAFailingLongChangeSeesOnlyCommittedValues) {
  constexpr int32_t kLongRows = 3000;
  constexpr int32_t kRounds = 3;
  TempFolder folder;
  ScriptServer server(folder.Path);
  const ScriptServerAddress address = server.Address();
  TBRNEngineManager clientEngine;
  auto connect = [&](const std::string& name) {
    return ConnectScriptClient(clientEngine, address, "interleave:" + name, name);
  };
  auto writer = connect("Writer");
  TBRNDatabaseManager* configuration = writer->OpenDatabase("Configuration", kBRNLockShared);
  RunSql(*configuration, "CREATE DATABASE Shop PATH 'shop'");
  writer->CloseDatabase(configuration);
  TBRNDatabaseManager* writerShop = writer->OpenDatabase("Shop", kBRNLockShared);
  // V = 2 on every row but the last, 95: "V = V + 5" breaks the CHECK there.
  RunSql(*writerShop,
         "CREATE TABLE T (ID INTEGER NOT NULL PRIMARY KEY, V INTEGER CHECK (V < 100))");
  RunSql(*writerShop, "CREATE TABLE D (N INTEGER NOT NULL PRIMARY KEY)");
  RunSql(*writerShop, "INSERT INTO D VALUES (0), (1), (2), (3), (4), (5), (6), (7), (8), (9)");
  RunSql(*writerShop,
         "INSERT INTO T SELECT a.N * 1000 + b.N * 100 + c.N * 10 + d.N + 1, 2 FROM D a, D b, D c, "
         "D d WHERE a.N * 1000 + b.N * 100 + c.N * 10 + d.N + 1 < " +
             std::to_string(kLongRows));
  RunSql(*writerShop, "INSERT INTO T VALUES (" + std::to_string(kLongRows) + ", 95)");
  const std::string committedSum = "v " + std::to_string(2 * (kLongRows - 1) + 95);
  auto poller = connect("Poller");
  TBRNDatabaseManager* pollerShop = poller->OpenDatabase("Shop", kBRNLockShared);
  std::atomic<int64_t> clock{0};
  std::atomic<bool> done{false};
  struct Poll {
    int64_t Start, End;
    std::string Command, Answer;
    double Ms;
  };
  using Clock = std::chrono::steady_clock;
  auto msSince = [](Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  };
  double longestChangeMs = 0;
  std::vector<Poll> polls;
  std::vector<std::pair<int64_t, int64_t>> changes;
  {
    LocalParty reader(*pollerShop);
    ASSERT_EQ(reader.Do("P 1"), "v 2");
    std::thread polling([&] {
      for (int32_t i = 0; !done.load() || i < 2; ++i) {
        Poll poll;
        poll.Command = i % 4 == 3 ? "S" : "P " + std::to_string(1 + i % 2 * 1500);
        poll.Start = clock.fetch_add(1);
        const Clock::time_point began = Clock::now();
        poll.Answer = reader.Do(poll.Command);
        poll.Ms = msSince(began);
        poll.End = clock.fetch_add(1);
        polls.push_back(std::move(poll));
      }
    });
    for (int32_t round = 0; round < kRounds; ++round) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      const int64_t start = clock.fetch_add(1);
      const Clock::time_point began = Clock::now();
      bool failed = false;
      try {
        RunSql(*writerShop, "UPDATE T SET V = V + 5");
      } catch (const EBRNException&) {
        failed = true;
      }
      longestChangeMs = std::max(longestChangeMs, msSince(began));
      changes.emplace_back(start, clock.fetch_add(1));
      EXPECT_TRUE(failed) << "the long change failed on its last row";
    }
    done = true;
    polling.join();
    reader.Release();
  }
  int32_t overlapping = 0;
  double longestPollMs = 0;
  for (const Poll& poll : polls) {
    longestPollMs = std::max(longestPollMs, poll.Ms);
    EXPECT_EQ(poll.Answer, poll.Command == "S" ? committedSum : "v 2")
        << poll.Command << " at [" << poll.Start << ", " << poll.End << "]";
    for (const auto& [start, end] : changes)
      if (poll.Start < end && poll.End > start) ++overlapping;
  }
  EXPECT_GT(overlapping, 0) << "no poll overlapped a long change";
  std::printf("%zu polls, %d of them during a long change; longest poll %.0f ms, longest change "
              "%.0f ms\n",
              polls.size(), overlapping, longestPollMs, longestChangeMs);
  poller->CloseDatabase(pollerShop);
  writer->CloseDatabase(writerShop);
  poller->Logout();
  writer->Logout();
}

}  // namespace
}  // namespace brn::testing
