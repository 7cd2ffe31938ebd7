// Random programs of the procedural language held against oracles that
// need no second engine:
// - a summary table kept by row triggers (BEFORE or AFTER, through
//   EXECUTE IMMEDIATE, a prepared statement, a procedure or an UPDATE of a
//   cursor) against GROUP
//   BY of its table, and the table against a model of it, after random
//   multi-row INSERT, INSERT ... SELECT, UPDATE and DELETE; some of them
//   fail half-way (a duplicate key, a CHECK, now and then one calling a
//   function, a trigger that raises before or after the write, an ERROR
//   trigger that passes the error on; it retries a row too large with a
//   smaller value), some run inside a client transaction or a routine's
//   own transaction that is then committed or rolled back, some inside a
//   routine that catches the error, some inside a routine that starts a
//   transaction and then fails, some at the bottom of a chain of
//   procedures that each change the table before calling the next and
//   catch the failure of their call at a drawn depth (which takes back
//   the whole failed call);
// - aggregates computed by cursor loops (forward, backward, ABSOLUTE and
//   RELATIVE in both directions) against the same query's SQL aggregates
//   and its rows in order;
// - functions (expressions, local variables, IF, loops, calls of earlier
//   functions) against their inlined expression in select lists, WHERE,
//   GROUP BY, ORDER BY, aggregates and nested calls, and a function that
//   raises for one value: wherever a call meets it the statement fails;
// - recursion (direct with the call's operands pending, through a pending
//   argument, two calls in one expression, through INOUT with work after
//   the call) against the recurrence computed here;
// - scripts run through their handle or under the debugger (breakpoints,
//   steps, BreakOnError, a Stop at a pause) against a model of their table
//   and of the pauses and reports the client must see: a run that fails or
//   is stopped keeps what its statements committed and takes back the
//   transaction it began, and one the client began stays.
//
// Fixed seeds: a failure names its world and prints the world's
// statements. BRN_PROCEDURAL_WORLDS sets the number of worlds of each
// kind (2 by default, a few seconds under the sanitizers),
// BRN_PROCEDURAL_FIRST_WORLD the first one, BRN_DIFF_KEEP_GOING=1 runs
// every world whatever fails.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "execution/handles/local_script_manager.h"
#include "execution/queries/query_test_support.h"
#include "foundation/text/exception.h"
#include "foundation/text/string_list.h"
#include "foundation/wait_test_support.h"

namespace brn::testing {
namespace {

int32_t proceduralSetting(const char* name, int32_t fallback) {
  const char* text = std::getenv(name);
  const int32_t value = text != nullptr ? std::atoi(text) : 0;
  return value > 0 ? value : fallback;
}

bool proceduralKeepGoing() {
  const char* text = std::getenv("BRN_DIFF_KEEP_GOING");
  return text != nullptr && text[0] == '1';
}

using TextRows = std::vector<std::vector<std::string>>;

std::string proceduralRowsText(const TextRows& rows) {
  std::string text;
  for (const auto& row : rows) {
    for (size_t i = 0; i < row.size(); ++i) text += (i == 0 ? "" : " ") + row[i];
    text += "\n";
  }
  return text.empty() ? "(no rows)\n" : text;
}

// Draws of one world.
class ProceduralDraws {
 public:
  explicit ProceduralDraws(uint32_t seed) : random_(seed) {}
  int32_t Draw(int32_t low, int32_t high) {
    return std::uniform_int_distribution<int32_t>(low, high)(random_);
  }
  bool Chance(int32_t oneIn) { return Draw(1, oneIn) == 1; }
  template <typename T>
  const T& Pick(const std::vector<T>& items) {
    return items[size_t(Draw(0, int32_t(items.size()) - 1))];
  }

 private:
  std::mt19937 random_;
};

// The error code the generated scripts raise.
constexpr int32_t kDebugRaiseCode = 20001;

class ProceduralRandomTest : public ::testing::Test, public QueryWorkspace {
 protected:
  void SetUp() override {
    first_ = proceduralSetting("BRN_PROCEDURAL_FIRST_WORLD", 1) - 1;
    worlds_ = proceduralSetting("BRN_PROCEDURAL_WORLDS", 2);
  }

  // Runs sql (logged); throws the engine's error.
  TextRows Run(const std::string& sql) {
    log_.push_back(sql);
    return Query(sql);
  }
  // Runs sql; the engine's error as "code message", empty when it ran.
  std::string Attempt(const std::string& sql, TextRows* rows = nullptr) {
    try {
      TextRows result = Run(sql);
      if (rows != nullptr) *rows = std::move(result);
      return "";
    } catch (const EBRNException& error) {
      log_.push_back("-- failed: " + std::to_string(error.ErrorCode) + " " + error.ErrorMessage);
      return std::to_string(error.ErrorCode) + " " + error.ErrorMessage;
    }
  }
  // Setup statements must run.
  void Must(const std::string& sql) {
    const std::string error = Attempt(sql);
    if (!error.empty()) Mismatch(sql + "\nfailed: " + error);
  }

  void Mismatch(const std::string& what) {
    ++mismatches_;
    ADD_FAILURE() << what;
  }
  // Runs script without the debugger and checks that it ends as the model
  // says: runLine(i) applies line i of lineCount to the model and answers
  // the failure it raises (0 when it runs); takeBack undoes the model's run
  // when a line failed.
  template <typename RunLine, typename TakeBack>
  void RunModelledScript(TBRNLocalScriptManager& script, size_t lineCount, RunLine runLine,
                         TakeBack takeBack) {
    int32_t failure = 0;
    for (size_t i = 0; i < lineCount && failure == 0; ++i) failure = runLine(i);
    if (failure != 0) takeBack();
    int32_t code = 0;
    try {
      script.ExecuteScript();
    } catch (const EBRNException& error) {
      code = error.ErrorCode == kDebugRaiseCode ? kDebugRaiseCode : -1;
    }
    if (code != failure)
      Mismatch("the run ended with " + std::to_string(code) + ", not " + std::to_string(failure));
  }
  void ExpectRows(const std::string& what, const TextRows& actual, const TextRows& expected) {
    if (actual != expected)
      Mismatch(what + "\nactual:\n" + proceduralRowsText(actual) + "expected:\n" +
               proceduralRowsText(expected));
  }
  // Compares the rows of two queries (sorted when unordered).
  void SameRows(const std::string& sql, const std::string& reference, bool ordered,
                const std::string& context = "") {
    TextRows actual, expected;
    const std::string error = Attempt(sql, &actual);
    const std::string referenceError = Attempt(reference, &expected);
    if (!referenceError.empty()) {
      Mismatch("the reference failed: " + reference + "\n" + referenceError);
      return;
    }
    if (!error.empty()) {
      Mismatch(sql + "\nfailed: " + error);
      return;
    }
    if (!ordered) {
      std::sort(actual.begin(), actual.end());
      std::sort(expected.begin(), expected.end());
    }
    ExpectRows(context + sql + "\nagainst " + reference, actual, expected);
    ++compared_;
  }

  bool Stop() const { return mismatches_ > 0 && !proceduralKeepGoing(); }

  // Starts a world's log; EndWorld prints it when the world found a
  // mismatch.
  void BeginWorld() {
    log_.clear();
    worldMismatches_ = mismatches_;
  }
  void EndWorld(const char* kind, int32_t world) {
    if (mismatches_ != worldMismatches_) {
      std::printf("%s world %d:\n", kind, world + 1);
      for (const std::string& sql : log_) std::printf("%s\n", sql.c_str());
    }
    std::fflush(stdout);
  }

  int32_t first_ = 0, worlds_ = 2;
  int32_t mismatches_ = 0, worldMismatches_ = 0, compared_ = 0;
  std::vector<std::string> log_;
};

// --- Trigger-kept summary ------------------------------------------------

constexpr int32_t kSummaryGroups = 4;
// The procedures of a summary world's chain of calls.
constexpr int32_t kChainLevels = 3;

// A row of the summarised table: its group and value, by id.
struct SummaryRow {
  int32_t G = 0;
  int32_t V = 0;
};
using SummaryModel = std::map<int32_t, SummaryRow>;

// A row condition: id BETWEEN, g =, v >= or v <.
struct SummaryCondition {
  int32_t Kind = 0;
  int32_t A = 0, B = 0;
  std::string Sql() const {
    switch (Kind) {
      case 0:
        return "id BETWEEN " + std::to_string(A) + " AND " + std::to_string(B);
      case 1:
        return "g = " + std::to_string(A);
      case 2:
        return "v >= " + std::to_string(A);
      default:
        return "v < " + std::to_string(A);
    }
  }
  bool Holds(int32_t id, const SummaryRow& row) const {
    switch (Kind) {
      case 0:
        return id >= A && id <= B;
      case 1:
        return row.G == A;
      case 2:
        return row.V >= A;
      default:
        return row.V < A;
    }
  }
};

// A data change of the summarised table and what it does to the model.
struct SummaryChange {
  enum Kinds { Insert, InsertSelect, Update, UpdateKey, Delete } Kind = Insert;
  std::vector<std::pair<int32_t, SummaryRow>> Rows;  // Insert
  SummaryCondition Where;
  int32_t Shift = 0;         // InsertSelect: added to the ids
  int32_t Delta = 0;         // Update: added to v (never 0)
  int32_t NewG = -1;         // Update: the new group, -1 to keep it
  int32_t From = 0, To = 0;  // UpdateKey
};

class SummaryWorld {
 public:
  explicit SummaryWorld(int32_t world)
      : p_("W" + std::to_string(world) + "s"), draws_(uint32_t(world) * 7919u + 3u) {
    beforeInsert_ = draws_.Chance(2);
    beforeUpdate_ = draws_.Chance(2);
    beforeDelete_ = draws_.Chance(2);
    form_ = draws_.Draw(0, 3);
    // Even worlds have the ERROR trigger, odd ones the CHECK by a
    // function, others now and then.
    errorRetry_ = world % 2 == 0 || draws_.Chance(4);
    // A retried row runs its BEFORE triggers once per attempt: the
    // summary of an INSERT is then kept by an AFTER trigger.
    if (errorRetry_) beforeInsert_ = false;
    splitUpdate_ = draws_.Chance(2);
    beforeDeleteRaise_ = draws_.Chance(2);
    errorWhen_ = draws_.Chance(2);
    checkByFunction_ = world % 2 == 1 || draws_.Chance(4);
  }

  ProceduralDraws& Draws() { return draws_; }
  std::string T() const { return p_ + "T"; }
  std::string S() const { return p_ + "S"; }
  std::string Catching() const { return p_ + "Catching"; }
  std::string TxApply() const { return p_ + "TxApply"; }
  std::string OpenFail() const { return p_ + "OpenFail"; }
  std::string Chain() const { return p_ + "Chain"; }

  // The summary change of group g by dn rows and ds value, as trigger
  // body statements of the world's form.
  std::string Add(const std::string& g, const std::string& dn, const std::string& ds) const {
    const std::string update = "UPDATE " + S() + " SET n = n + ?, s = s + ? WHERE g = ?";
    switch (form_) {
      case 0:
        return "EXECUTE IMMEDIATE '" + update + "' USING " + dn + ", " + ds + ", " + g + ";";
      case 1:
        return "BEGIN DECLARE st STATEMENT; PREPARE st FROM '" + update + "'; EXECUTE st USING " +
               dn + ", " + ds + ", " + g + "; UNPREPARE st; END;";
      case 3:
        return "BEGIN DECLARE c CURSOR FOR sc; DECLARE nn, ss INTEGER; PREPARE sc FROM 'SELECT "
               "n, s FROM " +
               S() + " WHERE g = ?'; OPEN c USING " + g +
               "; FETCH FIRST FROM c INTO nn, ss; UPDATE c SET 'n' = nn + " + dn + ", 's' = ss + " +
               ds + "; CLOSE c; END;";
      default:
        return "CALL " + p_ + "Add(" + g + ", " + dn + ", " + ds + ");";
    }
  }

  std::vector<std::string> Setup() const {
    std::vector<std::string> s;
    if (checkByFunction_)
      s.push_back("CREATE FUNCTION " + p_ +
                  "Same(IN x INTEGER) RETURNS INTEGER BEGIN RETURN x; END");
    s.push_back("CREATE TABLE " + T() +
                " (id INTEGER NOT NULL PRIMARY KEY, g INTEGER NOT NULL, v INTEGER NOT NULL CHECK "
                "(" +
                (checkByFunction_ ? p_ + "Same(v)" : std::string("v")) + " < 500))");
    s.push_back("CREATE TABLE " + S() +
                " (g INTEGER NOT NULL PRIMARY KEY, n INTEGER NOT NULL, s INTEGER NOT NULL)");
    std::string groups;
    for (int32_t g = 0; g < kSummaryGroups; ++g)
      groups += (g == 0 ? "(" : ", (") + std::to_string(g) + ", 0, 0)";
    s.push_back("INSERT INTO " + S() + " VALUES " + groups);
    if (form_ == 2)
      s.push_back("CREATE PROCEDURE " + p_ +
                  "Add(IN gg INTEGER, IN dn INTEGER, IN ds INTEGER) BEGIN EXECUTE IMMEDIATE "
                  "'UPDATE " +
                  S() + " SET n = n + ?, s = s + ? WHERE g = ?' USING dn, ds, gg; END");
    const auto timing = [](bool before) { return before ? " BEFORE " : " AFTER "; };
    s.push_back("CREATE TRIGGER " + p_ + "Ins" + timing(beforeInsert_) + "INSERT ON " + T() +
                " BEGIN " + Add("NEWROW.g", "1", "NEWROW.v") + " END");
    s.push_back("CREATE TRIGGER " + p_ + "Del" + timing(beforeDelete_) + "DELETE ON " + T() +
                " BEGIN " + Add("OLDROW.g", "(-1)", "(0 - OLDROW.v)") + " END");
    if (splitUpdate_) {
      s.push_back("CREATE TRIGGER " + p_ + "UpdOld" + timing(beforeUpdate_) + "UPDATE ON " + T() +
                  " BEGIN " + Add("OLDROW.g", "(-1)", "(0 - OLDROW.v)") + " END");
      s.push_back("CREATE TRIGGER " + p_ + "UpdNew" + timing(!beforeUpdate_) + "UPDATE ON " + T() +
                  " BEGIN " + Add("NEWROW.g", "1", "NEWROW.v") + " END");
    } else {
      s.push_back("CREATE TRIGGER " + p_ + "Upd" + timing(beforeUpdate_) + "UPDATE ON " + T() +
                  " BEGIN DECLARE d INTEGER; SET d = NEWROW.v - OLDROW.v; IF OLDROW.g = NEWROW.g "
                  "THEN " +
                  Add("NEWROW.g", "0", "d") + " ELSE " + Add("OLDROW.g", "(-1)", "(0 - OLDROW.v)") +
                  " " + Add("NEWROW.g", "1", "NEWROW.v") + " END IF; END");
    }
    // The failures: 13 raises before the write, 14 after it, deleting a
    // 15 raises.
    for (const char* event : {"INSERT", "UPDATE"}) {
      s.push_back("CREATE TRIGGER " + p_ + "Raise13" + event + " BEFORE " + event + " ON " + T() +
                  " BEGIN IF NEWROW.v = 13 THEN RAISE ERROR CODE 10013 MESSAGE 'thirteen'; END "
                  "IF; END");
      s.push_back("CREATE TRIGGER " + p_ + "Raise14" + event + " AFTER " + event + " ON " + T() +
                  " WHEN (NEWROW.v = 14) BEGIN RAISE ERROR CODE 10014 MESSAGE 'fourteen'; END");
    }
    s.push_back("CREATE TRIGGER " + p_ + "Raise15" + timing(beforeDeleteRaise_) + "DELETE ON " +
                T() +
                " BEGIN IF OLDROW.v = 15 THEN RAISE ERROR CODE 10015 MESSAGE 'fifteen'; END IF; "
                "END");
    // A row too large is retried with 500 less; every other error passes
    // on.
    if (errorRetry_)
      s.push_back("CREATE TRIGGER " + p_ + "Retry ERROR INSERT ON " + T() +
                  (errorWhen_ ? " WHEN (ERRORCODE() <> 0)" : "") +
                  " BEGIN IF NEWROW.v >= 500 THEN SET NEWROW.v = NEWROW.v - 500; RETRY; ELSE "
                  "RAISE; END IF; END");
    s.push_back("CREATE FUNCTION " + Catching() +
                "(IN q VARCHAR(400)) RETURNS INTEGER BEGIN DECLARE r INTEGER DEFAULT 0; BEGIN "
                "EXECUTE IMMEDIATE q; EXCEPTION SET r = ERRORCODE(); END; RETURN r; END");
    s.push_back("CREATE FUNCTION " + TxApply() +
                "(IN q1 VARCHAR(400), IN q2 VARCHAR(400), IN keep INTEGER) RETURNS INTEGER BEGIN "
                "DECLARE r INTEGER DEFAULT 0; START TRANSACTION; BEGIN EXECUTE IMMEDIATE q1; "
                "EXCEPTION SET r = ERRORCODE(); END; BEGIN EXECUTE IMMEDIATE q2; EXCEPTION SET r = "
                "r + ERRORCODE(); END; IF keep = 1 THEN COMMIT; ELSE ROLLBACK; END IF; RETURN r; "
                "END");
    s.push_back("CREATE FUNCTION " + OpenFail() +
                "(IN q VARCHAR(400)) RETURNS INTEGER BEGIN START TRANSACTION; EXECUTE IMMEDIATE "
                "q; RAISE ERROR CODE 10099 MESSAGE 'undone'; RETURN 1; END");
    // The chain: level i runs its statement, then calls level i - 1,
    // catching that call's failure when c = i; the function is level
    // kChainLevels and answers the error it caught.
    for (int32_t level = 0; level < kChainLevels; ++level) {
      std::string params, arguments;
      for (int32_t i = level; i >= 0; --i) {
        params += "IN q" + std::to_string(i) + " VARCHAR(400), ";
        if (i < level) arguments += "q" + std::to_string(i) + ", ";
      }
      std::string body = "EXECUTE IMMEDIATE q" + std::to_string(level) + ";";
      if (level > 0) {
        const std::string call = "CALL " + ChainLevel(level - 1) + "(" + arguments + "c);";
        body += " IF c = " + std::to_string(level) + " THEN BEGIN DECLARE e INTEGER; " + call +
                " EXCEPTION SET e = ERRORCODE(); END; ELSE " + call + " END IF;";
      }
      s.push_back("CREATE PROCEDURE " + ChainLevel(level) + "(" + params + "IN c INTEGER) BEGIN " +
                  body + " END");
    }
    std::string params, arguments;
    for (int32_t i = kChainLevels - 1; i >= 0; --i) {
      params += "IN q" + std::to_string(i) + " VARCHAR(400), ";
      arguments += "q" + std::to_string(i) + ", ";
    }
    const std::string call = "CALL " + ChainLevel(kChainLevels - 1) + "(" + arguments + "c);";
    s.push_back("CREATE FUNCTION " + Chain() + "(" + params +
                "IN c INTEGER) RETURNS INTEGER BEGIN DECLARE r INTEGER DEFAULT 0; IF c = " +
                std::to_string(kChainLevels) + " THEN BEGIN " + call +
                " EXCEPTION SET r = ERRORCODE(); END; ELSE " + call + " END IF; RETURN r; END");
    return s;
  }

  std::vector<std::string> Teardown() const {
    std::vector<std::string> s = {"DROP TABLE " + T(),           "DROP TABLE " + S(),
                                  "DROP FUNCTION " + Catching(), "DROP FUNCTION " + TxApply(),
                                  "DROP FUNCTION " + OpenFail(), "DROP FUNCTION " + Chain()};
    for (int32_t level = 0; level < kChainLevels; ++level)
      s.push_back("DROP PROCEDURE " + ChainLevel(level));
    if (form_ == 2) s.push_back("DROP PROCEDURE " + p_ + "Add");
    if (checkByFunction_) s.push_back("DROP FUNCTION " + p_ + "Same");
    return s;
  }

  int32_t Value() {
    // 13, 14 and 15 now and then, CHECK failures (or retries) rarely.
    if (draws_.Chance(14)) return draws_.Draw(13, 15);
    if (draws_.Chance(16)) return draws_.Chance(2) ? 999 : 600;
    int32_t v = draws_.Draw(0, 36);
    return v >= 13 ? v + 3 : v;
  }
  SummaryCondition Condition() {
    SummaryCondition c;
    c.Kind = draws_.Draw(0, 3);
    switch (c.Kind) {
      case 0:
        c.A = draws_.Draw(1, 30);
        c.B = c.A + draws_.Draw(0, 8);
        break;
      case 1:
        c.A = draws_.Draw(0, kSummaryGroups - 1);
        break;
      case 2:
        c.A = draws_.Draw(10, 40);
        break;
      default:
        c.A = draws_.Draw(0, 12);
        break;
    }
    return c;
  }

  SummaryChange MakeChange() {
    SummaryChange c;
    const int32_t kind = draws_.Draw(0, 9);
    if (kind <= 3) {
      c.Kind = SummaryChange::Insert;
      const int32_t rows = draws_.Draw(1, 5);
      for (int32_t r = 0; r < rows; ++r)
        c.Rows.push_back({draws_.Draw(1, 36), {draws_.Draw(0, kSummaryGroups - 1), Value()}});
    } else if (kind == 4) {
      c.Kind = SummaryChange::InsertSelect;
      c.Where = Condition();
      c.Shift = draws_.Chance(2) ? 100 : draws_.Draw(1, 10);
    } else if (kind <= 6) {
      c.Kind = SummaryChange::Update;
      c.Where = Condition();
      c.Delta = draws_.Chance(10) ? 500 : draws_.Draw(1, 4) * (draws_.Chance(2) ? 1 : -1);
      c.NewG = draws_.Chance(3) ? draws_.Draw(0, kSummaryGroups - 1) : -1;
    } else if (kind == 7) {
      c.Kind = SummaryChange::UpdateKey;
      c.From = draws_.Draw(1, 36);
      c.To = draws_.Draw(1, 40);
      if (c.To == c.From) ++c.To;
    } else {
      c.Kind = SummaryChange::Delete;
      c.Where = Condition();
    }
    return c;
  }

  std::string Sql(const SummaryChange& c) const {
    switch (c.Kind) {
      case SummaryChange::Insert: {
        std::string values;
        for (const auto& [id, row] : c.Rows)
          values += std::string(values.empty() ? "" : ", ") + "(" + std::to_string(id) + ", " +
                    std::to_string(row.G) + ", " + std::to_string(row.V) + ")";
        return "INSERT INTO " + T() + " VALUES " + values;
      }
      case SummaryChange::InsertSelect:
        return "INSERT INTO " + T() + " SELECT id + " + std::to_string(c.Shift) + ", g, v FROM " +
               T() + " WHERE " + c.Where.Sql();
      case SummaryChange::Update:
        return "UPDATE " + T() + " SET v = v + " + std::to_string(c.Delta) +
               (c.NewG >= 0 ? ", g = " + std::to_string(c.NewG) : std::string()) + " WHERE " +
               c.Where.Sql();
      case SummaryChange::UpdateKey:
        return "UPDATE " + T() + " SET id = " + std::to_string(c.To) +
               " WHERE id = " + std::to_string(c.From);
      default:
        return "DELETE FROM " + T() + " WHERE " + c.Where.Sql();
    }
  }

  // What the chain does to model with the statements changes (level i's
  // at position i) when level catch catches the failure of its call: true
  // when the chain's function completes (its answer then is nonzero when
  // the function itself caught a failure), false when the failure reaches
  // the client. A failed call leaves nothing of any level it reached.
  bool ApplyChain(const std::vector<SummaryChange>& changes, int32_t caught, SummaryModel& model,
                  bool& answered) const {
    answered = false;
    SummaryModel inner = model;
    if (applyLevel(changes, kChainLevels - 1, caught, inner)) {
      model = std::move(inner);
      return true;
    }
    answered = caught == kChainLevels;
    return answered;
  }

  // Applies c to model; false (model unchanged) when the statement fails.
  bool Apply(const SummaryChange& c, SummaryModel& model) const {
    SummaryModel next = model;
    // A written row's value: BEFORE raises on 13, the CHECK refuses 500
    // and more, AFTER raises on 14.
    const auto writable = [](int32_t v) { return v != 13 && v < 500 && v != 14; };
    switch (c.Kind) {
      case SummaryChange::Insert:
        for (auto [id, row] : c.Rows) {
          if (errorRetry_ && row.V >= 500) row.V -= 500;
          if (!writable(row.V) || next.count(id) != 0) return false;
          next[id] = row;
        }
        break;
      case SummaryChange::InsertSelect:
        for (const auto& [id, row] : model)
          if (c.Where.Holds(id, row)) {
            if (next.count(id + c.Shift) != 0) return false;
            next[id + c.Shift] = row;
          }
        break;
      case SummaryChange::Update:
        for (auto& [id, row] : next)
          if (c.Where.Holds(id, row)) {
            row.V += c.Delta;
            if (c.NewG >= 0) row.G = c.NewG;
            if (!writable(row.V)) return false;
          }
        break;
      case SummaryChange::UpdateKey: {
        const auto from = next.find(c.From);
        if (from == next.end()) break;
        if (next.count(c.To) != 0) return false;
        const SummaryRow row = from->second;
        next.erase(from);
        next[c.To] = row;
        break;
      }
      default:
        for (auto row = next.begin(); row != next.end();) {
          if (c.Where.Holds(row->first, row->second)) {
            if (row->second.V == 15) return false;
            row = next.erase(row);
          } else {
            ++row;
          }
        }
        break;
    }
    model = std::move(next);
    return true;
  }

 private:
  std::string ChainLevel(int32_t level) const { return p_ + "Chain" + std::to_string(level); }

  bool applyLevel(const std::vector<SummaryChange>& changes, int32_t level, int32_t caught,
                  SummaryModel& model) const {
    SummaryModel next = model;
    if (!Apply(changes[size_t(level)], next)) return false;
    if (level > 0) {
      SummaryModel inner = next;
      if (applyLevel(changes, level - 1, caught, inner))
        next = std::move(inner);
      else if (caught != level)
        return false;
    }
    model = std::move(next);
    return true;
  }

  std::string p_;
  ProceduralDraws draws_;
  bool beforeInsert_ = false, beforeUpdate_ = false, beforeDelete_ = false;
  bool beforeDeleteRaise_ = false;
  bool errorWhen_ = false;        // the ERROR trigger fires WHEN it sees an error code
  bool checkByFunction_ = false;  // the CHECK calls a function
  bool errorRetry_ = false, splitUpdate_ = false;
  int32_t form_ = 0;
};

TEST_F(ProceduralRandomTest, TriggerKeptSummaryMatchesGroupByAfterFailedAndUndoneChanges) {
  constexpr int32_t kSteps = 40;
  int32_t failed = 0, succeeded = 0;
  for (int32_t world = first_; world < first_ + worlds_ && !Stop(); ++world) {
    BeginWorld();
    SummaryWorld w(world);
    for (const std::string& sql : w.Setup()) Must(sql);
    SummaryModel model, saved;
    bool inClientTransaction = false;
    int32_t transactionLeft = 0;
    // Compares the table with the model and the summary with GROUP BY;
    // after a mismatch both start again from the table as it is, so that
    // a long run goes on finding the next fault.
    bool lastFailed = false;  // whether the last change failed (its routine's part)
    const auto check = [&](const std::string& after) {
      const int32_t before = mismatches_;
      TextRows rows, expected;
      Attempt("SELECT id, g, v FROM " + w.T() + " ORDER BY id", &rows);
      for (const auto& [id, row] : model)
        expected.push_back({std::to_string(id), std::to_string(row.G), std::to_string(row.V)});
      ExpectRows("the table after " + after, rows, expected);
      SameRows("SELECT g, n, s FROM " + w.S() + " WHERE n <> 0 OR s <> 0 ORDER BY g",
               "SELECT g, COUNT(*), SUM(v) FROM " + w.T() + " GROUP BY g ORDER BY g", true,
               "after " + after + (lastFailed ? " (failed)" : "") + "\n");
      if (mismatches_ == before) return;
      model.clear();
      for (const auto& row : rows)
        model[std::atoi(row[0].c_str())] = {std::atoi(row[1].c_str()), std::atoi(row[2].c_str())};
      Attempt("UPDATE " + w.S() + " SET n = (SELECT COUNT(*) FROM " + w.T() + " WHERE " + w.T() +
              ".g = " + w.S() + ".g), s = COALESCE((SELECT SUM(v) FROM " + w.T() + " WHERE " +
              w.T() + ".g = " + w.S() + ".g), 0)");
    };
    for (int32_t step = 0; step < kSteps && !Stop(); ++step) {
      ProceduralDraws& d = w.Draws();
      if (!inClientTransaction && d.Chance(8)) {
        log_.push_back("-- client START TRANSACTION");
        Shop->StartTransaction(TBRNStringsList(), -1);
        inClientTransaction = true;
        transactionLeft = d.Draw(1, 4);
        saved = model;
      }
      const SummaryChange change = w.MakeChange();
      const std::string sql = w.Sql(change);
      int32_t wrapper = 6;
      if (!d.Chance(6)) wrapper = inClientTransaction ? d.Draw(0, 1) : d.Draw(0, 5);
      if (wrapper == 6) {
        // At the bottom of the chain of calls, each level changing the
        // table first, caught at a drawn depth (or nowhere).
        std::vector<SummaryChange> changes = {change};
        for (int32_t level = 1; level < kChainLevels; ++level) changes.push_back(w.MakeChange());
        const int32_t caught = d.Draw(0, kChainLevels);
        bool answered = false;
        const bool ok = w.ApplyChain(changes, caught, model, answered);
        std::string call = "SELECT " + w.Chain() + "(";
        for (int32_t level = kChainLevels - 1; level >= 0; --level)
          call += "'" + w.Sql(changes[size_t(level)]) + "', ";
        call += std::to_string(caught) + ")";
        TextRows rows;
        const std::string error = Attempt(call, &rows);
        if (ok != error.empty())
          Mismatch(call + (ok ? "\nfailed: " + error : "\nsucceeded, expected to fail"));
        else if (ok && (rows.at(0).at(0) != "0") != answered)
          Mismatch(call + "\nanswered " + rows.at(0).at(0) +
                   (answered ? ", expected an error code" : ", expected 0"));
        (ok ? succeeded : failed) += 1;
        lastFailed = !ok || answered;
      } else if (wrapper == 0 || wrapper == 2) {
        // Alone: the statement's error reaches the client.
        const bool ok = w.Apply(change, model);
        const std::string error = Attempt(sql);
        if (ok != error.empty())
          Mismatch(sql + (ok ? "\nfailed: " + error : "\nsucceeded, expected to fail"));
        (ok ? succeeded : failed) += 1;
        lastFailed = !ok;
      } else if (wrapper == 1 || wrapper == 3) {
        // In a routine that catches the error and answers its code.
        const bool ok = w.Apply(change, model);
        const std::string call = "SELECT " + w.Catching() + "('" + sql + "')";
        TextRows rows;
        const std::string error = Attempt(call, &rows);
        if (!error.empty())
          Mismatch(call + "\nfailed: " + error);
        else if ((rows.at(0).at(0) == "0") != ok)
          Mismatch(call + "\nanswered " + rows.at(0).at(0) +
                   (ok ? ", expected 0" : ", expected an error code"));
        (ok ? succeeded : failed) += 1;
        lastFailed = !ok;
      } else if (wrapper == 4) {
        // Two statements in a routine's transaction, kept or rolled back.
        const SummaryChange second = w.MakeChange();
        const bool keep = d.Chance(2);
        SummaryModel after = model;
        const bool ok1 = w.Apply(change, after);
        const bool ok2 = w.Apply(second, after);
        if (keep) model = after;
        lastFailed = !(ok1 && ok2);
        const std::string call = "SELECT " + w.TxApply() + "('" + sql + "', '" + w.Sql(second) +
                                 "', " + (keep ? "1" : "0") + ")";
        TextRows rows;
        const std::string error = Attempt(call, &rows);
        if (!error.empty())
          Mismatch(call + "\nfailed: " + error);
        else if ((rows.at(0).at(0) == "0") != (ok1 && ok2))
          Mismatch(call + "\nanswered " + rows.at(0).at(0) +
                   (ok1 && ok2 ? ", expected 0" : ", expected an error code"));
      } else {
        // A routine that starts a transaction, writes and fails: nothing
        // stays, and no transaction either.
        const std::string call = "SELECT " + w.OpenFail() + "('" + sql + "')";
        lastFailed = true;
        if (Attempt(call).empty()) Mismatch(call + "\nsucceeded, expected to fail");
        if (Shop->InTransaction()) {
          Mismatch(call + "\nleft its transaction open");
          Shop->Rollback();
        }
      }
      check(sql);
      if (inClientTransaction && --transactionLeft == 0) {
        if (d.Chance(2)) {
          log_.push_back("-- client COMMIT");
          Shop->Commit(false, false);
        } else {
          log_.push_back("-- client ROLLBACK");
          Shop->Rollback();
          model = saved;
        }
        inClientTransaction = false;
        lastFailed = false;
        check("the transaction's end");
      }
    }
    if (inClientTransaction) Shop->Rollback();
    EndWorld("summary", world);
    for (const std::string& sql : w.Teardown()) Attempt(sql);
  }
  std::printf("trigger-kept summaries: %d statements succeeded, %d failed, %d comparisons\n",
              succeeded, failed, compared_);
  EXPECT_GT(failed, 0);
  EXPECT_GT(succeeded, failed);
}

// --- Cursor loops ----------------------------------------------------------

// A cursor's query: its text with one parameter, the same with the
// parameter's value written in, and its order.
struct CursorSource {
  std::string Query;  // SELECT ... WHERE ... ? (id and v columns)
  std::string Order;  // ORDER BY ...
};

class CursorWorld {
 public:
  explicit CursorWorld(int32_t world)
      : p_("W" + std::to_string(world) + "c"), draws_(uint32_t(world) * 104729u + 5u) {}

  ProceduralDraws& Draws() { return draws_; }
  std::string C() const { return p_ + "C"; }

  std::vector<CursorSource> Sources() const {
    return {
        {"SELECT id, v FROM " + C() + " WHERE g = ?", " ORDER BY id"},
        {"SELECT id, v FROM " + C() + " WHERE id > ?", " ORDER BY id DESC"},
        {"SELECT g AS id, SUM(v) AS v FROM " + C() + " WHERE id > ? GROUP BY g", " ORDER BY g"},
        {"SELECT id, v FROM " + C() + " WHERE v >= ? OR v IS NULL", " ORDER BY v DESC, id"},
    };
  }

  std::vector<std::string> Fill() {
    std::vector<std::string> s;
    std::vector<int32_t> ids;
    for (int32_t id = 1; id <= 40; ++id) ids.push_back(id);
    std::shuffle(ids.begin(), ids.end(), std::mt19937(uint32_t(draws_.Draw(0, 1 << 20))));
    const int32_t rows = draws_.Draw(3, 16);
    for (int32_t r = 0; r < rows; ++r)
      s.push_back("INSERT INTO " + C() + " VALUES (" + std::to_string(ids[size_t(r)]) + ", " +
                  std::to_string(draws_.Draw(0, 3)) + ", " +
                  (draws_.Chance(5) ? "NULL" : std::to_string(draws_.Draw(-5, 20))) + ")");
    return s;
  }

  // A change of the rows between rounds of calls.
  // round: the number of changes before this one.
  std::string Change(int32_t round) {
    switch (draws_.Draw(0, 2)) {
      case 0:
        return "UPDATE " + C() + " SET v = v + " + std::to_string(draws_.Draw(-3, 3)) +
               " WHERE g = " + std::to_string(draws_.Draw(0, 3));
      case 1:
        return "DELETE FROM " + C() + " WHERE id BETWEEN " + std::to_string(draws_.Draw(1, 40)) +
               " AND " + std::to_string(draws_.Draw(1, 40));
      default:
        return "INSERT INTO " + C() + " SELECT id + " + std::to_string(40 * (round + 1)) + ", " +
               std::to_string(draws_.Draw(0, 3)) + ", v FROM " + C() + " WHERE id < " +
               std::to_string(draws_.Draw(1, 12)) + " AND id <= 40";
    }
  }

  // The walks: 0 forward, 1 backward, 2 ABSOLUTE (odd positions, then
  // even), 3 RELATIVE (odd positions forward by 2, even ones back by 2).
  // Each function answers rows, counted values, sum, least, greatest and
  // the sum of position times id (positions from the end for the
  // backward walk) as text.
  static constexpr int32_t kWalks = 4;
  std::string Function(int32_t walk, int32_t source) const {
    return p_ + "Walk" + std::to_string(walk) + "x" + std::to_string(source);
  }
  std::string Create(int32_t walk, int32_t source) const {
    const CursorSource from = Sources()[size_t(source)];
    const std::string visit =
        "SET nr = nr + 1; SET wi = wi + ps * xi; IF xv IS NOT NULL THEN SET nc = nc + 1; SET sm = "
        "COALESCE(sm, 0) + xv; IF lo IS NULL OR xv < lo THEN SET lo = xv; END IF; IF hi IS NULL "
        "OR xv > hi THEN SET hi = xv; END IF; END IF;";
    const std::string into = " FROM c INTO xi, xv;";
    std::string walkText;
    switch (walk) {
      case 0:
        walkText = "FETCH FIRST" + into + " WHILE NOT EOF(c) DO SET ps = ps + 1; " + visit +
                   " FETCH NEXT" + into + " END WHILE;";
        break;
      case 1:
        walkText = "FETCH LAST" + into + " WHILE NOT BOF(c) DO SET ps = ps + 1; " + visit +
                   " FETCH PRIOR" + into + " END WHILE;";
        break;
      case 2:
        walkText = "SET n = ROWCOUNT(c); SET ps = 1; WHILE ps <= n DO FETCH ABSOLUTE ps" + into +
                   " " + visit +
                   " SET ps = ps + 2; END WHILE; SET ps = 2; WHILE ps <= n DO FETCH "
                   "ABSOLUTE ps" +
                   into + " " + visit + " SET ps = ps + 2; END WHILE;";
        break;
      default:
        walkText = "SET n = ROWCOUNT(c); FETCH FIRST" + into + " SET ps = 1; WHILE NOT EOF(c) DO " +
                   visit + " SET lastOdd = ps; FETCH RELATIVE 2" + into +
                   " SET ps = ps + 2; END WHILE; FETCH LAST" + into +
                   " SET ps = n; IF lastOdd = n THEN FETCH RELATIVE (-1)" + into +
                   " SET ps = n - 1; END IF; WHILE NOT BOF(c) DO " + visit +
                   " FETCH RELATIVE (-2)" + into + " SET ps = ps - 2; END WHILE;";
        break;
    }
    return "CREATE FUNCTION " + Function(walk, source) +
           "(IN k INTEGER) RETURNS VARCHAR(200) BEGIN DECLARE c CURSOR FOR st; DECLARE xi "
           "INTEGER; DECLARE xv INTEGER; DECLARE n INTEGER; DECLARE lastOdd INTEGER DEFAULT 0; "
           "DECLARE ps INTEGER DEFAULT 0; DECLARE nr INTEGER DEFAULT 0; DECLARE nc INTEGER "
           "DEFAULT 0; DECLARE wi INTEGER DEFAULT 0; DECLARE sm INTEGER; DECLARE lo INTEGER; "
           "DECLARE hi INTEGER; PREPARE st FROM '" +
           from.Query + from.Order + "'; OPEN c USING k; " + walkText +
           " CLOSE c; RETURN CAST(nr AS VARCHAR(12)) || ',' || CAST(nc AS VARCHAR(12)) || ',' || "
           "COALESCE(CAST(sm AS VARCHAR(12)), 'NULL') || ',' || COALESCE(CAST(lo AS VARCHAR(12)), "
           "'NULL') || ',' || COALESCE(CAST(hi AS VARCHAR(12)), 'NULL') || ',' || CAST(wi AS "
           "VARCHAR(12)); END";
  }

 private:
  std::string p_;
  ProceduralDraws draws_;
};

TEST_F(ProceduralRandomTest, CursorLoopsAggregateAsTheirQueryDoes) {
  constexpr int32_t kRounds = 3;
  for (int32_t world = first_; world < first_ + worlds_ && !Stop(); ++world) {
    BeginWorld();
    CursorWorld w(world);
    Must("CREATE TABLE " + w.C() +
         " (id INTEGER NOT NULL PRIMARY KEY, g INTEGER NOT NULL, v INTEGER)");
    for (const std::string& sql : w.Fill()) Must(sql);
    const std::vector<CursorSource> sources = w.Sources();
    for (int32_t walk = 0; walk < CursorWorld::kWalks; ++walk)
      for (size_t source = 0; source < sources.size(); ++source)
        Must(w.Create(walk, int32_t(source)));
    for (int32_t round = 0; round < kRounds && !Stop(); ++round) {
      for (size_t source = 0; source < sources.size() && !Stop(); ++source) {
        const int32_t k = source == 0 ? w.Draws().Draw(0, 3) : w.Draws().Draw(-2, 12);
        std::string query = sources[source].Query;
        query.replace(query.find('?'), 1, "(" + std::to_string(k) + ")");
        // The SQL's aggregates and its rows in order.
        TextRows aggregate, ordered;
        if (!Attempt("SELECT COUNT(*), COUNT(v), SUM(v), MIN(v), MAX(v) FROM (" + query + ") AS q",
                     &aggregate)
                 .empty() ||
            !Attempt(query + sources[source].Order, &ordered).empty()) {
          Mismatch("the reference failed: " + query);
          continue;
        }
        int64_t forward = 0, backward = 0;
        const int64_t rows = int64_t(ordered.size());
        for (int64_t i = 0; i < rows; ++i) {
          const int64_t id = std::atoll(ordered[size_t(i)][0].c_str());
          forward += (i + 1) * id;
          backward += (rows - i) * id;
        }
        const std::vector<std::string>& a = aggregate.at(0);
        const std::string common = a[0] + "," + a[1] + "," + a[2] + "," + a[3] + "," + a[4] + ",";
        for (int32_t walk = 0; walk < CursorWorld::kWalks; ++walk) {
          const std::string call =
              "SELECT " + w.Function(walk, int32_t(source)) + "(" + std::to_string(k) + ")";
          TextRows actual;
          const std::string error = Attempt(call, &actual);
          if (!error.empty()) {
            Mismatch(call + "\nfailed: " + error);
            continue;
          }
          ExpectRows(call + " against " + query + sources[source].Order, actual,
                     {{common + std::to_string(walk == 1 ? backward : forward)}});
          ++compared_;
        }
      }
      Must(w.Change(round));
    }
    EndWorld("cursor", world);
    for (int32_t walk = 0; walk < CursorWorld::kWalks; ++walk)
      for (size_t source = 0; source < sources.size(); ++source)
        Attempt("DROP FUNCTION " + w.Function(walk, int32_t(source)));
    Attempt("DROP TABLE " + w.C());
  }
  std::printf("cursor loops: %d walks compared\n", compared_);
}

// --- Functions against their inlined expression ----------------------------

// An integer expression over a function's two parameters x and y.
struct InlineExpr {
  enum Kinds { Constant, X, Y, Add, Subtract, Scale, Case, Coalesce, Call } Kind = Constant;
  int32_t Value = 0;    // Constant; Scale's factor; Call's function
  std::string Compare;  // Case: the comparison of A and B
  std::vector<std::shared_ptr<InlineExpr>> Args;
};
using InlineExprPtr = std::shared_ptr<InlineExpr>;

class InlineWorld {
 public:
  explicit InlineWorld(int32_t world)
      : p_("W" + std::to_string(world) + "f"), draws_(uint32_t(world) * 15485863u + 7u) {}

  ProceduralDraws& Draws() { return draws_; }
  std::string F() const { return p_ + "F"; }
  std::string Name(size_t i) const { return p_ + "Fn" + std::to_string(i); }
  size_t Count() const { return bodies_.size(); }

  InlineExprPtr Make(int32_t depth) {
    auto e = std::make_shared<InlineExpr>();
    const int32_t kind = depth <= 0 ? draws_.Draw(0, 2) : draws_.Draw(0, 8);
    switch (kind) {
      case 0:
        e->Kind = InlineExpr::Constant;
        e->Value = draws_.Draw(-3, 5);
        break;
      case 1:
        e->Kind = InlineExpr::X;
        break;
      case 2:
        e->Kind = InlineExpr::Y;
        break;
      case 3:
        e->Kind = InlineExpr::Add;
        e->Args = {Make(depth - 1), Make(depth - 1)};
        break;
      case 4:
        e->Kind = InlineExpr::Subtract;
        e->Args = {Make(depth - 1), Make(depth - 1)};
        break;
      case 5:
        e->Kind = InlineExpr::Scale;
        e->Value = draws_.Draw(-2, 3);
        e->Args = {Make(depth - 1)};
        break;
      case 6: {
        static const char* const kCompare[] = {"=", "<>", "<", "<=", ">", ">="};
        e->Kind = InlineExpr::Case;
        e->Compare = kCompare[draws_.Draw(0, 5)];
        e->Args = {Make(0), Make(0), Make(depth - 1), Make(depth - 1)};
        break;
      }
      case 7:
        e->Kind = InlineExpr::Coalesce;
        e->Args = {Make(depth - 1), Make(depth - 1)};
        break;
      default:
        // A call of an earlier function, when there is one.
        // (one without calls of its own, so that the inlined text stays
        // small).
        std::vector<int32_t> plain;
        for (size_t i = 0; i < bodies_.size(); ++i)
          if (!bodies_[i].Calls) plain.push_back(int32_t(i));
        if (plain.empty()) return Make(depth);
        e->Kind = InlineExpr::Call;
        e->Value = draws_.Pick(plain);
        makingCalls_ = true;
        e->Args = {Make(depth - 1), Make(depth - 1)};
        break;
    }
    return e;
  }

  // e as SQL, x and y standing for the texts given; inline expands the
  // calls of functions into their expressions.
  std::string Render(const InlineExprPtr& e, const std::string& x, const std::string& y,
                     bool inlined) const {
    const auto r = [&](size_t i) { return Render(e->Args[i], x, y, inlined); };
    switch (e->Kind) {
      case InlineExpr::Constant:
        return e->Value < 0 ? "(" + std::to_string(e->Value) + ")" : std::to_string(e->Value);
      case InlineExpr::X:
        return x;
      case InlineExpr::Y:
        return y;
      case InlineExpr::Add:
        return "(" + r(0) + " + " + r(1) + ")";
      case InlineExpr::Subtract:
        return "(" + r(0) + " - " + r(1) + ")";
      case InlineExpr::Scale:
        return "(" + r(0) + " * " + std::to_string(e->Value) + ")";
      case InlineExpr::Case:
        return "(CASE WHEN " + r(0) + " " + e->Compare + " " + r(1) + " THEN " + r(2) + " ELSE " +
               r(3) + " END)";
      case InlineExpr::Coalesce:
        return "COALESCE(" + r(0) + ", " + r(1) + ")";
      default:
        if (inlined) return Inline(size_t(e->Value), r(0), r(1));
        return Name(size_t(e->Value)) + "(" + r(0) + ", " + r(1) + ")";
    }
  }

  // A function's body as procedural statements and as one expression.
  struct Body {
    int32_t Form = 0;
    InlineExprPtr A, B;
    std::string Compare;
    int32_t Times = 0;
    bool Calls = false;  // whether A or B calls another function
  };

  // The inlined expression of function i applied to x and y (texts).
  std::string Inline(size_t i, const std::string& x, const std::string& y) const {
    const Body& b = bodies_[i];
    const std::string px = "(" + x + ")", py = "(" + y + ")";
    const std::string a = Render(b.A, px, py, true);
    switch (b.Form) {
      case 0:
      case 1:
        return a;
      case 2:
        return "(CASE WHEN " + px + " " + b.Compare + " " + py + " THEN " + a + " ELSE " +
               Render(b.B, px, py, true) + " END)";
      case 3:
        // B over t (as y) and x, t holding A.
        return Render(b.B, px, "(" + a + ")", true);
      default:
        return "(" + std::to_string(b.Times) + " * " + a + ")";
    }
  }

  std::string Create() {
    Body b;
    b.Form = draws_.Draw(0, 4);
    makingCalls_ = false;
    b.A = Make(2);
    b.B = Make(2);
    b.Calls = makingCalls_;
    static const char* const kCompare[] = {"=", "<>", "<", "<=", ">", ">="};
    b.Compare = kCompare[draws_.Draw(0, 5)];
    b.Times = draws_.Draw(1, 3);
    const std::string a = Render(b.A, "x", "y", false);
    std::string text;
    switch (b.Form) {
      case 0:
        text = "RETURN " + a + ";";
        break;
      case 1:
        text = "DECLARE r INTEGER; SET r = " + a + "; RETURN r;";
        break;
      case 2:
        text = "DECLARE r INTEGER; IF x " + b.Compare + " y THEN SET r = " + a +
               "; ELSE SET r = " + Render(b.B, "x", "y", false) + "; END IF; RETURN r;";
        break;
      case 3:
        text = "DECLARE t INTEGER DEFAULT " + a + "; RETURN " + Render(b.B, "x", "t", false) + ";";
        break;
      default:
        text = "DECLARE r INTEGER DEFAULT 0; DECLARE i INTEGER DEFAULT 0; WHILE i < " +
               std::to_string(b.Times) + " DO SET r = r + " + a +
               "; SET i = i + 1; END WHILE; RETURN r;";
        break;
    }
    const std::string name = Name(bodies_.size());
    bodies_.push_back(b);
    return "CREATE FUNCTION " + name + "(IN x INTEGER, IN y INTEGER) RETURNS INTEGER BEGIN " +
           text + " END";
  }

  std::vector<std::string> Fill() {
    std::vector<std::string> s;
    const int32_t rows = draws_.Draw(3, 12);
    for (int32_t r = 0; r < rows; ++r) {
      const auto value = [&] {
        return draws_.Chance(5) ? std::string("NULL") : std::to_string(draws_.Draw(-6, 9));
      };
      s.push_back("INSERT INTO " + F() + " VALUES (" + std::to_string(r + 1) + ", " + value() +
                  ", " + value() + ")");
    }
    return s;
  }

 private:
  std::string p_;
  ProceduralDraws draws_;
  std::vector<Body> bodies_;
  bool makingCalls_ = false;
};

TEST_F(ProceduralRandomTest, FunctionsAnswerAsTheirInlinedExpressions) {
  constexpr int32_t kFunctions = 8;
  for (int32_t world = first_; world < first_ + worlds_ && !Stop(); ++world) {
    BeginWorld();
    InlineWorld w(world);
    ProceduralDraws& d = w.Draws();
    Must("CREATE TABLE " + w.F() + " (id INTEGER NOT NULL PRIMARY KEY, a INTEGER, b INTEGER)");
    for (const std::string& sql : w.Fill()) Must(sql);
    for (int32_t f = 0; f < kFunctions; ++f) Must(w.Create());
    const std::string t = w.F();
    for (size_t f = 0; f < w.Count() && !Stop(); ++f) {
      const std::string name = w.Name(f);
      // Arguments: columns, an expression of them, a constant.
      const std::string x = d.Chance(3) ? "a + b" : "a";
      const std::string y = d.Chance(3) ? std::to_string(d.Draw(-2, 4)) : "b";
      const std::string call = name + "(" + x + ", " + y + ")";
      const std::string inlined = w.Inline(f, x, y);
      const std::string k = std::to_string(d.Draw(-4, 8));
      SameRows("SELECT id, " + call + " FROM " + t, "SELECT id, " + inlined + " FROM " + t, false);
      SameRows("SELECT id FROM " + t + " WHERE " + call + " > " + k,
               "SELECT id FROM " + t + " WHERE " + inlined + " > " + k, false);
      SameRows("SELECT " + call + ", COUNT(*) FROM " + t + " GROUP BY " + call,
               "SELECT " + inlined + ", COUNT(*) FROM " + t + " GROUP BY " + inlined, false);
      SameRows("SELECT id FROM " + t + " ORDER BY " + call + ", id",
               "SELECT id FROM " + t + " ORDER BY " + inlined + ", id", true);
      SameRows(
          "SELECT SUM(" + call + "), MIN(" + call + "), COUNT(" + call + ") FROM " + t,
          "SELECT SUM(" + inlined + "), MIN(" + inlined + "), COUNT(" + inlined + ") FROM " + t,
          true);
      // Nested calls: the function of itself and of another one.
      const size_t g = size_t(d.Draw(0, int32_t(w.Count()) - 1));
      SameRows("SELECT id, " + name + "(" + call + ", " + w.Name(g) + "(b, a)) FROM " + t,
               "SELECT id, " + w.Inline(f, inlined, w.Inline(g, "b", "a")) + " FROM " + t, false);
      // Over a grouped column, in the select list and HAVING.
      const std::string grouped = name + "(a, a)", groupedInline = w.Inline(f, "a", "a");
      SameRows("SELECT a, " + grouped + " FROM " + t + " GROUP BY a HAVING " + grouped + " >= " + k,
               "SELECT a, " + groupedInline + " FROM " + t + " GROUP BY a HAVING " + groupedInline +
                   " >= " + k,
               false);
    }
    // A function that raises for one value: a statement whose call meets
    // that value fails (and an INSERT ... SELECT writes nothing), one
    // that does not answers as the argument itself.
    const std::string boom = t + "Boom", copy = t + "Copy";
    Must("CREATE FUNCTION " + boom +
         "(IN x INTEGER, IN k INTEGER) RETURNS INTEGER BEGIN IF x = k THEN RAISE ERROR CODE 10077 "
         "MESSAGE 'boom'; END IF; RETURN x; END");
    Must("CREATE TABLE " + copy + " (id INTEGER, a INTEGER)");
    TextRows present;
    Attempt("SELECT a FROM " + t + " WHERE a IS NOT NULL", &present);
    for (int32_t round = 0; round < 4 && !Stop(); ++round) {
      const bool meets = !present.empty() && round % 2 == 0;
      const std::string k = meets ? d.Pick(present)[0] : std::to_string(100 + round);
      const std::string call = boom + "(a, " + k + ")";
      const std::vector<std::pair<std::string, std::string>> queries = {
          {"SELECT id, " + call + " FROM " + t, "SELECT id, a FROM " + t},
          {"SELECT id FROM " + t + " WHERE " + call + " >= 0",
           "SELECT id FROM " + t + " WHERE a >= 0"},
          {"SELECT SUM(" + call + ") FROM " + t, "SELECT SUM(a) FROM " + t},
          {"SELECT b, MAX(" + call + ") FROM " + t + " GROUP BY b",
           "SELECT b, MAX(a) FROM " + t + " GROUP BY b"},
          {"SELECT id, (SELECT " + call + " FROM " + t + " AS i WHERE i.id = " + t + ".id) FROM " +
               t,
           "SELECT id, a FROM " + t}};
      for (const auto& [sql, reference] : queries) {
        if (!meets) {
          SameRows(sql, reference, false);
          continue;
        }
        if (Attempt(sql).empty()) Mismatch(sql + "\nsucceeded, expected to fail on a = " + k);
      }
      const std::string insert = "INSERT INTO " + copy + " SELECT id, " + call + " FROM " + t;
      const std::string error = Attempt(insert);
      if (meets == error.empty()) Mismatch(insert + (meets ? "\nsucceeded" : "\nfailed: " + error));
      SameRows("SELECT id, a FROM " + copy,
               meets ? "SELECT id, a FROM " + t + " WHERE id < 0" : "SELECT id, a FROM " + t,
               false);
      Attempt("DELETE FROM " + copy);
    }
    EndWorld("function", world);
    Attempt("DROP TABLE " + copy);
    Attempt("DROP FUNCTION " + boom);
    for (size_t f = w.Count(); f-- > 0;) Attempt("DROP FUNCTION " + w.Name(f));
    Attempt("DROP TABLE " + w.F());
  }
  std::printf("functions against their inlined expressions: %d queries compared\n", compared_);
}

// --- Recursion against its recurrence ----------------------------------

// A recursive routine and the values it must answer.
struct RecursiveCase {
  std::vector<std::string> Create;  // in order
  std::vector<std::string> Drop;
  std::string Call;  // with %d for n
  std::function<int64_t(int32_t)> Expected;
  int32_t MaxN = 0;
};

std::string recursionCall(const std::string& pattern, const std::string& n) {
  std::string text = pattern;
  text.replace(text.find("%d"), 2, n);
  return text;
}

class RecursionWorld {
 public:
  explicit RecursionWorld(int32_t world)
      : p_("W" + std::to_string(world) + "r"), draws_(uint32_t(world) * 2654435761u + 9u) {}

  ProceduralDraws& Draws() { return draws_; }

  // f(n) = pending(n) op f(n - 1), f(0) = base, with the call's operand
  // on the right (pending on the left) or on the left, written as RETURN,
  // CASE or through local variables.
  RecursiveCase Linear(int32_t index) {
    const std::string name = p_ + "Lin" + std::to_string(index);
    const int32_t base = draws_.Draw(-2, 3);
    const int32_t kind = draws_.Draw(0, 2);  // pending: n + c, n * c, c
    const int32_t c = draws_.Draw(1, 3);
    static const char* const kOps[] = {"+", "-", "*"};
    const int32_t op = draws_.Draw(0, 2);
    const bool callFirst = draws_.Chance(3);
    const int32_t form = draws_.Draw(0, 2);
    const std::string pending = kind == 0   ? "(n + " + std::to_string(c) + ")"
                                : kind == 1 ? "(n * " + std::to_string(c) + ")"
                                            : std::to_string(c);
    const std::string recurse = name + "(n - 1)";
    const std::string expression = callFirst ? recurse + " " + kOps[op] + " " + pending
                                             : pending + " " + kOps[op] + " " + recurse;
    std::string body;
    switch (form) {
      case 0:
        body = "IF n <= 0 THEN RETURN " + std::to_string(base) + "; ELSE RETURN " + expression +
               "; END IF;";
        break;
      case 1:
        body = "RETURN CASE WHEN n <= 0 THEN " + std::to_string(base) + " ELSE " + expression +
               " END;";
        break;
      default:
        // The pending value in a local variable across the call.
        body =
            "DECLARE p BIGINT; DECLARE r BIGINT; IF n <= 0 THEN SET r = " + std::to_string(base) +
            "; ELSE SET p = " + pending + "; SET r = " + recurse + "; SET r = " +
            (callFirst ? std::string("r ") + kOps[op] + " p"
                       : std::string("p ") + kOps[op] + " r") +
            "; END IF; RETURN r;";
        break;
    }
    RecursiveCase r;
    r.Create = {"CREATE FUNCTION " + name + "(IN n INTEGER) RETURNS BIGINT BEGIN " + body + " END"};
    r.Drop = {"DROP FUNCTION " + name};
    r.Call = name + "(%d)";
    r.MaxN = op == 2 ? 9 : 30;
    r.Expected = [=](int32_t n) {
      int64_t f = base;
      for (int64_t i = 1; i <= n; ++i) {
        const int64_t q = kind == 0 ? i + c : kind == 1 ? i * c : c;
        const int64_t left = callFirst ? f : q, right = callFirst ? q : f;
        f = op == 0 ? left + right : op == 1 ? left - right : left * right;
      }
      return f;
    };
    return r;
  }

  // Two calls in one expression: f(n) = f(n - 1) op f(n - 2) + c.
  RecursiveCase Twice(int32_t index) {
    const std::string name = p_ + "Two" + std::to_string(index);
    const int32_t c = draws_.Draw(0, 2);
    const bool minus = draws_.Chance(3);
    RecursiveCase r;
    r.Create = {"CREATE FUNCTION " + name +
                "(IN n INTEGER) RETURNS BIGINT BEGIN IF n <= 1 THEN RETURN n; ELSE RETURN " + name +
                "(n - 1) " + (minus ? "-" : "+") + " " + name + "(n - 2) + " + std::to_string(c) +
                "; END IF; END"};
    r.Drop = {"DROP FUNCTION " + name};
    r.Call = name + "(%d)";
    r.MaxN = 11;
    r.Expected = [=](int32_t n) {
      std::vector<int64_t> f = {0, 1};
      for (int32_t i = 2; i <= n; ++i)
        f.push_back(
            (minus ? f[size_t(i - 1)] - f[size_t(i - 2)] : f[size_t(i - 1)] + f[size_t(i - 2)]) +
            c);
      return f[size_t(n)];
    };
    return r;
  }

  // A pending argument: f(n, m) = f(n - 1, (n + c) + f(n - 1, 0)), f(0, m) = m.
  RecursiveCase Argument(int32_t index) {
    const std::string name = p_ + "Arg" + std::to_string(index);
    const int32_t c = draws_.Draw(0, 3);
    RecursiveCase r;
    r.Create = {"CREATE FUNCTION " + name +
                "(IN n INTEGER, IN m BIGINT) RETURNS BIGINT BEGIN IF n <= 0 THEN RETURN m; ELSE "
                "RETURN " +
                name + "(n - 1, (n + " + std::to_string(c) + ") + " + name +
                "(n - 1, 0)); END IF; END"};
    r.Drop = {"DROP FUNCTION " + name};
    r.Call = name + "(%d, 0)";
    r.MaxN = 7;
    r.Expected = [c](int32_t n) {
      std::function<int64_t(int32_t, int64_t)> g = [&](int32_t k, int64_t m) -> int64_t {
        return k <= 0 ? m : g(k - 1, (k + c) + g(k - 1, 0));
      };
      return g(n, 0);
    };
    return r;
  }

  // Through INOUT: P(n, acc) adds before the call and after it (with the
  // activation's own n and a local kept across the call).
  RecursiveCase Inout(int32_t index) {
    const std::string name = p_ + "Acc" + std::to_string(index);
    const std::string use = p_ + "UseAcc" + std::to_string(index);
    const int32_t c = draws_.Draw(1, 3);
    const int32_t start = draws_.Draw(0, 5);
    const bool after = draws_.Chance(2);
    const bool scale = draws_.Chance(3);
    RecursiveCase r;
    r.Create = {
        "CREATE PROCEDURE " + name +
            "(IN n INTEGER, INOUT acc BIGINT) BEGIN DECLARE keep BIGINT; IF n > 0 THEN SET keep = "
            "n "
            "* " +
            std::to_string(c) + "; SET acc = " + (scale ? "acc * 2" : "acc + 1") + "; CALL " +
            name + "(n - 1, acc);" + (after ? " SET acc = acc + keep - n;" : "") + " END IF; END",
        "CREATE FUNCTION " + use + "(IN n INTEGER) RETURNS BIGINT BEGIN DECLARE a BIGINT DEFAULT " +
            std::to_string(start) + "; CALL " + name + "(n, a); RETURN a; END"};
    r.Drop = {"DROP FUNCTION " + use, "DROP PROCEDURE " + name};
    r.Call = use + "(%d)";
    r.MaxN = 20;
    r.Expected = [=](int32_t n) {
      int64_t acc = start;
      for (int32_t i = n; i > 0; --i) acc = scale ? acc * 2 : acc + 1;
      if (after)
        for (int32_t i = 1; i <= n; ++i) acc += int64_t(i) * c - i;
      return acc;
    };
    return r;
  }

  std::vector<RecursiveCase> Cases() {
    std::vector<RecursiveCase> cases;
    for (int32_t i = 0; i < 3; ++i) cases.push_back(Linear(i));
    cases.push_back(Twice(0));
    cases.push_back(Argument(0));
    for (int32_t i = 0; i < 2; ++i) cases.push_back(Inout(i));
    return cases;
  }
  std::string N() const { return p_ + "N"; }

 private:
  std::string p_;
  ProceduralDraws draws_;
};

TEST_F(ProceduralRandomTest, RecursionAnswersItsRecurrence) {
  for (int32_t world = first_; world < first_ + worlds_ && !Stop(); ++world) {
    BeginWorld();
    RecursionWorld w(world);
    ProceduralDraws& d = w.Draws();
    std::vector<RecursiveCase> cases = w.Cases();
    Must("CREATE TABLE " + w.N() + " (id INTEGER NOT NULL PRIMARY KEY)");
    for (int32_t i = 0; i <= 30; ++i)
      Must("INSERT INTO " + w.N() + " VALUES (" + std::to_string(i) + ")");
    for (const RecursiveCase& c : cases)
      for (const std::string& sql : c.Create) Must(sql);
    for (const RecursiveCase& c : cases) {
      if (Stop()) break;
      // Alone, two in one expression, and per row of a table.
      const int32_t n1 = d.Draw(0, c.MaxN), n2 = d.Draw(0, c.MaxN);
      const std::string call1 = recursionCall(c.Call, std::to_string(n1));
      const std::string call2 = recursionCall(c.Call, std::to_string(n2));
      TextRows rows;
      std::string sql = "SELECT " + call1 + ", " + call1 + " - " + call2 + " * 2";
      std::string error = Attempt(sql, &rows);
      if (!error.empty())
        Mismatch(sql + "\nfailed: " + error);
      else
        ExpectRows(sql, rows,
                   {{std::to_string(c.Expected(n1)),
                     std::to_string(c.Expected(n1) - c.Expected(n2) * 2)}});
      const int32_t top = std::min(c.MaxN, 12);
      sql = "SELECT id, " + recursionCall(c.Call, "id") + " FROM " + w.N() +
            " WHERE id <= " + std::to_string(top) + " ORDER BY id";
      TextRows expected;
      for (int32_t n = 0; n <= top; ++n)
        expected.push_back({std::to_string(n), std::to_string(c.Expected(n))});
      error = Attempt(sql, &rows);
      if (!error.empty())
        Mismatch(sql + "\nfailed: " + error);
      else
        ExpectRows(sql, rows, expected);
      compared_ += 2;
    }
    EndWorld("recursion", world);
    for (const RecursiveCase& c : cases)
      for (const std::string& sql : c.Drop) Attempt(sql);
    Attempt("DROP TABLE " + w.N());
  }
  std::printf("recursion: %d queries compared\n", compared_);
}

// --- Scripts under the debugger -----------------------------------------

// A statement of a debugged script, one per line from line 3.
struct DebugLine {
  enum Kind { Insert, Raise, Start, Commit } What;
  int32_t Key = 0;
};

// A pause or report the client sees: Code 0 without an error, -1 for any
// engine error, else the RAISE's code.
struct DebugPause {
  int32_t Line;
  int32_t Code;
  bool AtStatement;
  bool operator==(const DebugPause&) const = default;
};

std::string debugPauseText(const std::vector<DebugPause>& pauses) {
  std::string text;
  for (const DebugPause& p : pauses)
    text += std::to_string(p.Line) + ":" + std::to_string(p.Code) + (p.AtStatement ? "s " : "e ");
  return text;
}

TEST_F(ProceduralRandomTest, ScriptsUnderTheDebuggerKeepTheirModel) {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<DebugPause> pauses;
  std::vector<int32_t> ends;
  Session->Events.OnScriptPause = [&](int32_t line, const std::exception* error, bool atStatement) {
    const auto* engineError = dynamic_cast<const EBRNException*>(error);
    int32_t code = 0;
    if (error != nullptr)
      code = engineError != nullptr && engineError->ErrorCode == kDebugRaiseCode ? kDebugRaiseCode
                                                                                 : -1;
    std::lock_guard<std::mutex> guard(mutex);
    pauses.push_back({line, code, atStatement});
    changed.notify_all();
  };
  Session->Events.OnScriptEnd = [&](int32_t flag, int32_t) {
    std::lock_guard<std::mutex> guard(mutex);
    ends.push_back(flag);
    changed.notify_all();
  };
  // Waits for the next pause or the end; false after 20 s of neither.
  auto awaitEvent = [&](size_t seenPauses) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, std::chrono::milliseconds(LongWaitMs),
                            [&] { return pauses.size() > seenPauses || !ends.empty(); });
  };
  constexpr int32_t kRunsPerWorld = 12;
  for (int32_t world = first_; world < first_ + worlds_ && !Stop(); ++world) {
    BeginWorld();
    ProceduralDraws draws(uint32_t(world) * 7717u + 23u);
    Must("CREATE TABLE R (ID INTEGER NOT NULL PRIMARY KEY)");
    std::set<int32_t> rows = {1, 2, 3};
    for (int32_t id : rows) Must("INSERT INTO R VALUES (" + std::to_string(id) + ")");
    for (int32_t run = 0; run < kRunsPerWorld && !Stop(); ++run) {
      // The script: inserts (some of a key already there), now and then a
      // RAISE, and either a transaction of its own or one of the client.
      std::vector<DebugLine> lines;
      const int32_t count = draws.Draw(2, 7);
      for (int32_t i = 0; i < count; ++i) {
        if (draws.Chance(6))
          lines.push_back({DebugLine::Raise});
        else
          lines.push_back({DebugLine::Insert, draws.Draw(1, 40)});
      }
      const bool clientBegins = draws.Chance(4);
      if (!clientBegins && draws.Chance(2)) {
        const int32_t start = draws.Draw(0, int32_t(lines.size()) - 1);
        const int32_t commit = draws.Draw(start + 1, int32_t(lines.size()));
        lines.insert(lines.begin() + commit, {DebugLine::Commit});
        lines.insert(lines.begin() + start, {DebugLine::Start});
      }
      std::string text = "SCRIPT ()\nBEGIN\n";
      for (const DebugLine& line : lines) {
        switch (line.What) {
          case DebugLine::Insert:
            text +=
                "  EXECUTE IMMEDIATE 'INSERT INTO R VALUES (" + std::to_string(line.Key) + ")';\n";
            break;
          case DebugLine::Raise:
            text += "  RAISE ERROR CODE 20001 MESSAGE 'the script fails';\n";
            break;
          case DebugLine::Start:
            text += "  START TRANSACTION;\n";
            break;
          case DebugLine::Commit:
            text += "  COMMIT;\n";
            break;
        }
      }
      text += "END";
      auto lineOf = [](size_t index) { return int32_t(index) + 3; };
      const bool debug = !draws.Chance(4);
      const bool breakOnError = draws.Chance(2);
      std::vector<bool> marked(lines.size(), false);
      for (size_t i = 0; i < lines.size(); ++i) marked[i] = debug && draws.Chance(3);
      log_.push_back("-- run " + std::to_string(run + 1) + (debug ? " debugged" : " executed") +
                     (breakOnError ? ", BreakOnError" : "") +
                     (clientBegins ? ", in the client's transaction" : "") + ":\n" + text);

      if (clientBegins) Shop->StartTransaction(TBRNStringsList(), -1);
      std::set<int32_t> clientRows, scriptRows;
      bool scriptTransaction = false;
      auto takeBackScript = [&] {
        if (!scriptTransaction) return;
        for (int32_t id : scriptRows) rows.erase(id);
        scriptRows.clear();
        scriptTransaction = false;
      };
      // Runs line i in the model: its error code (0 when it ran).
      auto runLine = [&](size_t i) -> int32_t {
        const DebugLine& line = lines[i];
        switch (line.What) {
          case DebugLine::Insert:
            if (rows.count(line.Key) != 0) return -1;
            rows.insert(line.Key);
            if (scriptTransaction) scriptRows.insert(line.Key);
            if (clientBegins) clientRows.insert(line.Key);
            return 0;
          case DebugLine::Raise:
            return kDebugRaiseCode;
          case DebugLine::Start:
            scriptTransaction = true;
            return 0;
          case DebugLine::Commit:
            scriptTransaction = false;
            scriptRows.clear();
            return 0;
        }
        return 0;
      };

      {
        std::lock_guard<std::mutex> guard(mutex);
        pauses.clear();
        ends.clear();
      }
      std::vector<DebugPause> expected;
      int32_t expectedEnd = 0;
      TBRNLocalScriptManager* script =
          static_cast<TBRNLocalScriptManager*>(Shop->PrepareScript(text));
      if (!debug) {
        RunModelledScript(*script, lines.size(), runLine, takeBackScript);
      } else {
        script->BreakOnError = breakOnError;
        for (size_t i = 0; i < lines.size(); ++i)
          if (marked[i]) script->SetBreakpoint(lineOf(i));
        script->DebugScript();
        size_t next = 0;
        bool pausedBefore = false;  // the pause before line next was seen
        bool stepping = false;
        bool ended = false;
        while (!ended && !Stop()) {
          // The model's next event.
          enum { Before, AtError, Completed, Failed } event = Completed;
          int32_t failure = 0;
          while (next < lines.size()) {
            if (!pausedBefore && (stepping || marked[next])) {
              event = Before;
              break;
            }
            pausedBefore = false;
            failure = runLine(next);
            if (failure != 0) {
              event = breakOnError || stepping || marked[next] ? AtError : Failed;
              break;
            }
            ++next;
          }
          if (event == Before || event == AtError)
            expected.push_back({lineOf(next), event == AtError ? failure : 0, true});
          if (event == Failed || event == Completed) {
            if (event == Failed) {
              expected.push_back({lineOf(next), failure, false});
              takeBackScript();
            }
            expectedEnd = event == Failed ? 1 : 0;
            ended = true;
            break;
          }
          if (!awaitEvent(expected.size() - 1)) {
            Mismatch("no pause came; expected " + debugPauseText(expected));
            break;
          }
          {
            std::lock_guard<std::mutex> guard(mutex);
            if (pauses != expected) {
              Mismatch("pauses " + debugPauseText(pauses) + "\nexpected " +
                       debugPauseText(expected));
              break;
            }
          }
          if (event == AtError) {
            // Going on from the failing statement ends the run, reported.
            if (draws.Chance(2))
              script->Resume();
            else
              script->StepOver();
            expected.push_back({lineOf(next), failure, false});
            takeBackScript();
            expectedEnd = 1;
            ended = true;
          } else {
            pausedBefore = true;
            const int32_t action = draws.Draw(1, 5);
            if (action == 1) {
              script->Stop();
              takeBackScript();
              expectedEnd = 1;
              ended = true;
            } else if (action <= 3) {
              stepping = false;
              script->Resume();
            } else {
              stepping = true;
              script->StepOver();
            }
          }
        }
        {
          std::unique_lock<std::mutex> lock(mutex);
          if (!changed.wait_for(lock, std::chrono::milliseconds(LongWaitMs),
                                [&] { return !ends.empty(); }))
            Mismatch("the run did not end");
        }
        // The error report comes before the end.
        std::lock_guard<std::mutex> guard(mutex);
        if (!Stop() && pauses != expected)
          Mismatch("pauses " + debugPauseText(pauses) + "\nexpected " + debugPauseText(expected));
        if (ends != std::vector<int32_t>{expectedEnd})
          Mismatch("the run ended with " + std::to_string(ends.empty() ? -1 : ends[0]) + ", not " +
                   std::to_string(expectedEnd));
      }
      TBRNLocalScriptManager::FreeScript(script);
      if (Shop->InTransaction() != clientBegins)
        Mismatch(clientBegins ? "the client's transaction ended" : "a transaction stays open");
      if (clientBegins && Shop->InTransaction()) {
        if (draws.Chance(2)) {
          Shop->Commit(true, false);
          log_.push_back("-- the client commits");
        } else {
          Shop->Rollback();
          log_.push_back("-- the client rolls back");
          for (int32_t id : clientRows) rows.erase(id);
        }
      }
      TextRows expectedRows;
      for (int32_t id : rows) expectedRows.push_back({std::to_string(id)});
      ExpectRows("R after run " + std::to_string(run + 1), Run("SELECT ID FROM R ORDER BY ID"),
                 expectedRows);
      ++compared_;
    }
    Must("DROP TABLE R");
    EndWorld("debugged scripts", world);
  }
  Session->Events.OnScriptPause = nullptr;
  Session->Events.OnScriptEnd = nullptr;
  std::printf("debugged scripts: %d runs compared\n", compared_);
}

// --- Script transactions across databases, stops and pauses --------------

// A statement of a script of the transaction world, one per line from line
// 3; Loop only last, and only in a debugged run (it runs until stopped).
struct TxLine {
  enum Kind { Insert, Raise, Start, Commit, Use, Loop } What;
  int32_t Value = 0;  // the key of Insert, the database of Use
};

// Who holds the transaction of a database in the model.
enum class TxOwner { None, Client, Script };

// One database of the model: its rows (pending ones too) and transaction.
struct TxDatabase {
  std::set<int32_t> Rows;
  TxOwner Owner = TxOwner::None;
  std::set<int32_t> Pending;
};

const char* const kTxDatabases[] = {"Shop", "Depot"};

// Scripts that begin transactions in their own database and in one they
// switch to with USE, raise inside them, loop until the debugger stops
// them while running, and whose client commits the run's transaction at a
// pause and begins its own: a run takes back exactly the transactions it
// began, in each database, and the client's stay.
TEST_F(ProceduralRandomTest, ScriptRunsTakeBackExactlyTheirOwnTransactions) {
  std::mutex mutex;
  std::condition_variable changed;
  size_t pauseCount = 0;
  size_t endCount = 0;
  int32_t endFlag = -1;
  bool looping = false;
  Session->Events.OnScriptPause = [&](int32_t, const std::exception*, bool atStatement) {
    std::lock_guard<std::mutex> guard(mutex);
    if (atStatement) ++pauseCount;
    changed.notify_all();
  };
  Session->Events.OnScriptEnd = [&](int32_t flag, int32_t) {
    std::lock_guard<std::mutex> guard(mutex);
    ++endCount;
    endFlag = flag;
    changed.notify_all();
  };
  Session->Events.OnLogMessage = [&](const std::string& text) {
    if (text != "looping") return;
    std::lock_guard<std::mutex> guard(mutex);
    looping = true;
    changed.notify_all();
  };
  // Waits until condition holds (under the mutex); false after 20 s.
  auto await = [&](const std::function<bool()>& condition) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, std::chrono::milliseconds(LongWaitMs), condition);
  };
  Execute(*Session, "CREATE DATABASE Depot PATH 'depot'");
  auto* depot =
      static_cast<TBRNLocalDatabaseManager*>(Session->OpenDatabase("Depot", kBRNLockShared));
  TBRNLocalDatabaseManager* const managers[] = {Shop, depot};
  auto runOn = [&](int32_t database, const std::string& sql) {
    log_.push_back(std::string("-- on ") + kTxDatabases[database] + ": " + sql);
    PreparedStatement statement(*managers[database], sql);
    TBRNCursor* cursor = statement->ExecuteStatement();
    return cursor != nullptr ? CursorRows(*cursor) : TextRows();
  };
  constexpr int32_t kRunsPerWorld = 14;
  for (int32_t world = first_; world < first_ + worlds_ && !Stop(); ++world) {
    BeginWorld();
    ProceduralDraws draws(uint32_t(world) * 4409u + 71u);
    TxDatabase model[2];
    for (int32_t d = 0; d < 2; ++d) runOn(d, "CREATE TABLE R (ID INTEGER NOT NULL PRIMARY KEY)");
    int32_t clientKey = 100;
    for (int32_t run = 0; run < kRunsPerWorld && !Stop(); ++run) {
      const bool debug = !draws.Chance(4);
      std::vector<TxLine> lines;
      bool started = false;
      const int32_t count = draws.Draw(2, 8);
      for (int32_t i = 0; i < count; ++i) {
        const int32_t kind = draws.Draw(1, 12);
        if (kind <= 6) {
          lines.push_back({TxLine::Insert, draws.Draw(1, 40)});
        } else if (kind == 7) {
          lines.push_back({TxLine::Raise});
        } else if (kind <= 9) {
          lines.push_back({TxLine::Use, draws.Draw(0, 1)});
        } else if (kind <= 11) {
          lines.push_back({TxLine::Start});
          started = true;
          // An error that escapes from inside the transaction.
          if (draws.Chance(3)) lines.push_back({TxLine::Raise});
        } else if (started) {
          lines.push_back({TxLine::Commit});
        }
      }
      if (lines.empty()) lines.push_back({TxLine::Insert, draws.Draw(1, 40)});
      if (debug && draws.Chance(4)) lines.push_back({TxLine::Loop});
      std::string text = "SCRIPT ()\nBEGIN DECLARE n INTEGER DEFAULT 0;\n";
      for (const TxLine& line : lines) {
        switch (line.What) {
          case TxLine::Insert:
            text += "  EXECUTE IMMEDIATE 'INSERT INTO R VALUES (" + std::to_string(line.Value) +
                    ")';\n";
            break;
          case TxLine::Raise:
            text += "  RAISE ERROR CODE 20001 MESSAGE 'the script fails';\n";
            break;
          case TxLine::Start:
            text += "  START TRANSACTION;\n";
            break;
          case TxLine::Commit:
            text += "  COMMIT;\n";
            break;
          case TxLine::Use:
            text += std::string("  USE ") + kTxDatabases[line.Value] + ";\n";
            break;
          case TxLine::Loop:
            text += "  SET LOG MESSAGE TO 'looping'; WHILE 1 = 1 DO SET n = 1 - n; END WHILE;\n";
            break;
        }
      }
      text += "END";
      auto lineOf = [](size_t index) { return int32_t(index) + 3; };
      const bool breakOnError = draws.Chance(3);
      std::vector<bool> marked(lines.size(), false);
      for (size_t i = 0; i < lines.size(); ++i)
        marked[i] = debug && lines[i].What != TxLine::Loop && draws.Chance(3);
      log_.push_back("-- run " + std::to_string(run + 1) + (debug ? " debugged" : " executed") +
                     (breakOnError ? ", BreakOnError" : "") + ":\n" + text);

      // The client's own transaction before the run, now and then.
      if (draws.Chance(4)) {
        const int32_t d = draws.Draw(0, 1);
        if (model[d].Owner == TxOwner::None) {
          log_.push_back(std::string("-- client START TRANSACTION on ") + kTxDatabases[d]);
          managers[d]->StartTransaction(TBRNStringsList(), -1);
          model[d].Owner = TxOwner::Client;
          const int32_t key = clientKey++;
          runOn(d, "INSERT INTO R VALUES (" + std::to_string(key) + ")");
          model[d].Rows.insert(key);
          model[d].Pending.insert(key);
        }
      }
      int32_t current = 0;
      auto takeBackRun = [&] {
        for (TxDatabase& database : model) {
          if (database.Owner != TxOwner::Script) continue;
          for (int32_t id : database.Pending) database.Rows.erase(id);
          database.Pending.clear();
          database.Owner = TxOwner::None;
        }
      };
      // Runs line i in the model: its error code (0 when it ran).
      auto runLine = [&](size_t i) -> int32_t {
        const TxLine& line = lines[i];
        TxDatabase& database = model[current];
        switch (line.What) {
          case TxLine::Insert:
            if (database.Rows.count(line.Value) != 0) return -1;
            database.Rows.insert(line.Value);
            if (database.Owner != TxOwner::None) database.Pending.insert(line.Value);
            return 0;
          case TxLine::Raise:
            return kDebugRaiseCode;
          case TxLine::Start:
            if (database.Owner != TxOwner::None) return -1;
            database.Owner = TxOwner::Script;
            database.Pending.clear();
            return 0;
          case TxLine::Commit:
            if (database.Owner == TxOwner::None) return -1;
            database.Owner = TxOwner::None;
            database.Pending.clear();
            return 0;
          case TxLine::Use:
            current = line.Value;
            return 0;
          case TxLine::Loop:
            return 0;
        }
        return 0;
      };
      {
        std::lock_guard<std::mutex> guard(mutex);
        pauseCount = endCount = 0;
        endFlag = -1;
        looping = false;
      }
      int32_t expectedEnd = 0;
      auto* script = static_cast<TBRNLocalScriptManager*>(Shop->PrepareScript(text));
      if (!debug) {
        RunModelledScript(*script, lines.size(), runLine, takeBackRun);
      } else {
        script->BreakOnError = breakOnError;
        for (size_t i = 0; i < lines.size(); ++i)
          if (marked[i]) script->SetBreakpoint(lineOf(i));
        script->DebugScript();
        size_t next = 0;
        size_t pausesSeen = 0;
        bool pausedBefore = false;
        bool stepping = false;
        bool ended = false;
        while (!ended && !Stop()) {
          enum { Before, AtError, Completed, Failed, Looping } event = Completed;
          int32_t failure = 0;
          while (next < lines.size()) {
            if (!pausedBefore && (stepping || marked[next])) {
              event = Before;
              break;
            }
            pausedBefore = false;
            if (lines[next].What == TxLine::Loop) {
              event = Looping;
              break;
            }
            failure = runLine(next);
            if (failure != 0) {
              event = breakOnError || stepping || marked[next] ? AtError : Failed;
              break;
            }
            ++next;
          }
          if (event == Completed || event == Failed) {
            if (event == Failed) takeBackRun();
            expectedEnd = event == Failed ? 1 : 0;
            ended = true;
            break;
          }
          if (event == Looping) {
            if (!await([&] { return looping; })) {
              Mismatch("the run did not reach its loop");
              break;
            }
            log_.push_back("-- Stop while running");
            script->Stop();
            takeBackRun();
            expectedEnd = 1;
            ended = true;
            break;
          }
          ++pausesSeen;
          if (!await([&] { return pauseCount >= pausesSeen || endCount > 0; }) ||
              !await([&] { return pauseCount >= pausesSeen; })) {
            Mismatch("no pause came at line " + std::to_string(lineOf(next)));
            break;
          }
          if (event == AtError) {
            if (draws.Chance(2))
              script->Resume();
            else
              script->StepOver();
            takeBackRun();
            expectedEnd = 1;
            ended = true;
            break;
          }
          pausedBefore = true;
          // The client commits what it finds and begins its own, now and then.
          if (draws.Chance(3)) {
            const int32_t d = draws.Draw(0, 1);
            if (model[d].Owner != TxOwner::None) {
              log_.push_back(std::string("-- client COMMIT at the pause on ") + kTxDatabases[d]);
              managers[d]->Commit(false, false);
              model[d].Owner = TxOwner::None;
              model[d].Pending.clear();
            }
            if (draws.Chance(2)) {
              log_.push_back(std::string("-- client START TRANSACTION at the pause on ") +
                             kTxDatabases[d]);
              managers[d]->StartTransaction(TBRNStringsList(), -1);
              model[d].Owner = TxOwner::Client;
              const int32_t key = clientKey++;
              runOn(d, "INSERT INTO R VALUES (" + std::to_string(key) + ")");
              model[d].Rows.insert(key);
              model[d].Pending.insert(key);
            }
          }
          const int32_t action = draws.Draw(1, 5);
          if (action == 1) {
            log_.push_back("-- Stop at the pause");
            script->Stop();
            takeBackRun();
            expectedEnd = 1;
            ended = true;
          } else if (action <= 3 || lines[next].What == TxLine::Loop) {
            stepping = false;
            script->Resume();
          } else {
            stepping = true;
            script->StepOver();
          }
        }
        if (!await([&] { return endCount > 0; })) Mismatch("the run did not end");
        std::lock_guard<std::mutex> guard(mutex);
        if (!Stop() && endFlag != expectedEnd)
          Mismatch("the run ended with " + std::to_string(endFlag) + ", not " +
                   std::to_string(expectedEnd));
      }
      TBRNLocalScriptManager::FreeScript(script);
      // A completed run leaves its transaction to the client.
      for (TxDatabase& database : model)
        if (database.Owner == TxOwner::Script) database.Owner = TxOwner::Client;
      for (int32_t d = 0; d < 2 && !Stop(); ++d) {
        TxDatabase& database = model[d];
        const bool active = database.Owner != TxOwner::None;
        if (managers[d]->InTransaction() != active) {
          Mismatch(std::string(kTxDatabases[d]) +
                   (active ? ": the transaction that stays ended" : ": a transaction stays open"));
          break;
        }
        if (!active || draws.Chance(2)) continue;
        if (draws.Chance(2)) {
          log_.push_back(std::string("-- the client commits on ") + kTxDatabases[d]);
          managers[d]->Commit(false, false);
        } else {
          log_.push_back(std::string("-- the client rolls back on ") + kTxDatabases[d]);
          managers[d]->Rollback();
          for (int32_t id : database.Pending) database.Rows.erase(id);
        }
        database.Owner = TxOwner::None;
        database.Pending.clear();
      }
      for (int32_t d = 0; d < 2 && !Stop(); ++d) {
        TextRows expectedRows;
        for (int32_t id : model[d].Rows) expectedRows.push_back({std::to_string(id)});
        ExpectRows(std::string("R of ") + kTxDatabases[d] + " after run " +
                       std::to_string(run + 1),
                   runOn(d, "SELECT ID FROM R ORDER BY ID"), expectedRows);
      }
      ++compared_;
    }
    for (int32_t d = 0; d < 2; ++d) {
      if (managers[d]->InTransaction()) managers[d]->Rollback();
      runOn(d, "DROP TABLE R");
    }
    EndWorld("script transactions", world);
  }
  TBRNDatabaseManager* depotHandle = depot;
  Session->CloseDatabase(depotHandle);
  Session->Events.OnScriptPause = nullptr;
  Session->Events.OnScriptEnd = nullptr;
  Session->Events.OnLogMessage = nullptr;
  std::printf("script transactions: %d runs compared\n", compared_);
}

}  // namespace
}  // namespace brn::testing
