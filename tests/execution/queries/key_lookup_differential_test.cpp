// Prepared key lookups and key ranges executed again and again with random
// parameter values (a fixed seed), the table changed between executions by
// the same session and once by another process: each execution must show
// exactly the rows a model of the table (a std::map by ID) names. The
// shapes cover a unique ascending key, a non-unique key with many equal
// values, a descending index, NULL keys and parameters, keys absent from the
// table and empty (inverted) ranges, over tables of several index leaves,
// so that lookups land at the start, inside and at the end of leaves.
#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <variant>
#include <vector>

#include "execution/cursors/indexed_local_cursor.h"
#include "execution/queries/query_test_support.h"
#include "foundation/text/exception.h"
#include "foundation/text/string_list.h"
#include "foundation/values/param_value.h"

namespace brn::testing {
namespace {

// A parameter or cell value: nullopt is NULL.
using LookupValue = std::optional<int64_t>;

struct LookupRow {
  LookupValue K;
  LookupValue D;
};

constexpr int64_t kLookupRows = 3000;
constexpr int64_t kLookupKValues = 300;
constexpr int64_t kLookupDValues = 1000;

struct KeyLookupDifferentialTest : QueryTest {
  KeyLookupDifferentialTest() : random_(20261212) {
    // K: an ordinary (non-unique) ascending index; D: a descending one.
    CreateTable("Keyed", {{"ID", dtInteger}, {"K", dtInteger}, {"D", dtInteger}}, true, {"K"});
    Query("CREATE INDEX ByDDown ON Keyed (D DESC)");
    std::vector<CellRow> rows;
    for (int64_t id = 1; id <= kLookupRows; ++id) {
      LookupRow row{randomCell(kLookupKValues), randomCell(kLookupDValues)};
      model_[id] = row;
      rows.push_back({id, cellOf(row.K), cellOf(row.D)});
    }
    Insert("Keyed", rows);
  }
  ~KeyLookupDifferentialTest() override {
    for (TBRNLocalStatementManager*& statement : statements_) {
      try {
        if (statement != nullptr) Free(statement);
      } catch (...) {
      }
    }
  }

  TBRNLocalStatementManager& Statement(const std::string& sql) {
    statements_.push_back(Prepare(sql));
    return *statements_.back();
  }
  static void Bind(TBRNLocalStatementManager& statement, const std::vector<LookupValue>& values) {
    ASSERT_EQ(statement.Params->GetCount(), int32_t(values.size()));
    for (size_t i = 0; i < values.size(); ++i) {
      TBRNValue* param = statement.Params->GetItem(int32_t(i));
      if (values[i])
        param->SetAsBigInt(*values[i]);
      else
        param->SetNull(true);
    }
  }
  // Executes with values; every row as text, sorted (the lookups have no
  // ORDER BY). Counts the first rows found in the leaf of the lookup.
  std::vector<std::vector<std::string>> Run(TBRNLocalStatementManager& statement,
                                            const std::vector<LookupValue>& values) {
    Bind(statement, values);
    TBRNCursor* cursor = statement.ExecuteStatement();
    if (cursor == nullptr) return {};
    std::vector<std::vector<std::string>> rows = CursorRows(*cursor);
    // The count the cursor keeps of its rows is the rows it shows.
    EXPECT_EQ(cursor->GetRowCount(), int32_t(rows.size()));
    if (auto* indexed = dynamic_cast<TBRNIndexedLocalCursor*>(cursor);
        indexed != nullptr && indexed->GetActiveIndex() >= 0) {
      const int64_t taken = indexed->GetActiveNavigator().LeavesTakenOver;
      const int64_t sole = indexed->GetActiveNavigator().SoleKeysTaken;
      // A cursor made where a freed one lived starts its count anew.
      LeavesTaken += std::max<int64_t>(0, taken - lastTaken_[cursor]);
      SoleKeysTaken += std::max<int64_t>(0, sole - lastSole_[cursor]);
      lastTaken_[cursor] = taken;
      lastSole_[cursor] = sole;
    }
    statement.ReturnCursor(cursor);
    std::sort(rows.begin(), rows.end());
    return rows;
  }
  // Executes with values and reads the rows from the last one back to the
  // first: the IDs met, in that order.
  static std::vector<std::string> RunBackward(TBRNLocalStatementManager& statement,
                                              const std::vector<LookupValue>& values) {
    Bind(statement, values);
    TBRNCursor* cursor = statement.ExecuteStatement();
    if (cursor == nullptr) return {};
    std::vector<std::string> ids;
    std::unique_ptr<TBRNCursorRow> row = cursor->CreateRow();
    const int32_t idColumn = cursor->GetCursorColumns().GetColumn(0)->GetTableColumn()->Index;
    for (bool on = cursor->LastRow(); on && !cursor->GetBof(); on = cursor->PriorRow()) {
      cursor->ReadRow(*row);
      ids.push_back(CellText(*row->Values.GetItem(idColumn)));
    }
    row.reset();
    statement.ReturnCursor(cursor);
    return ids;
  }
  void Change(TBRNLocalStatementManager& statement, const std::vector<LookupValue>& values) {
    Bind(statement, values);
    statement.ExecuteStatement();
  }
  // Who changes the table between two moves or executions.
  enum class By { None, Self, Session, Process };
  // Runs sql as who: this session, the session of other, or a forked
  // process with a session of its own, as another program sharing the
  // database would; 0 when it ran (the child's exit code).
  int ChangeBy(By who, const std::string& sql, TBRNDatabaseManager& other) {
    if (who == By::Self) brn::testing::Execute(*Shop, sql);
    if (who == By::Session) brn::testing::Execute(other, sql);
    if (who != By::Process) return 0;
    return Wait(Fork([&] {
      try {
        std::unique_ptr<TBRNLocalSessionManager> child = Env.OpenSession("Child");
        child->Login("Administrator", "GlenHarbor");
        TBRNDatabaseManager* shop = child->OpenDatabase("Shop", kBRNLockShared);
        brn::testing::Execute(*shop, sql);
        child->CloseDatabase(shop);
      } catch (...) {
        return 1;
      }
      return 0;
    }));
  }

  // The model's rows whose column (K or D) lies in [low, high], as the
  // queries answer them: NULL bounds and NULL cells match nothing.
  std::vector<std::vector<std::string>> Expected(LookupValue LookupRow::*column, LookupValue low,
                                                 LookupValue high, bool whole) const {
    std::vector<std::vector<std::string>> rows;
    if (!low || !high) return rows;
    for (const auto& [id, row] : model_) {
      const LookupValue& cell = row.*column;
      if (!cell || *cell < *low || *cell > *high) continue;
      rows.push_back(whole ? rowText(id, row) : std::vector<std::string>{std::to_string(id)});
    }
    std::sort(rows.begin(), rows.end());
    return rows;
  }
  std::vector<std::vector<std::string>> ExpectedIds(LookupValue low, LookupValue high,
                                                    bool whole) const {
    std::vector<std::vector<std::string>> rows;
    if (!low || !high) return rows;
    for (auto at = model_.lower_bound(*low); at != model_.end() && at->first <= *high; ++at)
      rows.push_back(whole ? rowText(at->first, at->second)
                           : std::vector<std::string>{std::to_string(at->first)});
    std::sort(rows.begin(), rows.end());
    return rows;
  }

  // A value of 0 .. range - 1, or (one time in twenty) NULL.
  LookupValue randomCell(int64_t range) {
    if (pick(20) == 0) return std::nullopt;
    return pick(range);
  }
  // A parameter around the values a column holds: mostly inside, at times
  // just outside, at times NULL.
  LookupValue randomParam(int64_t low, int64_t high) {
    if (pick(25) == 0) return std::nullopt;
    return low - 3 + pick(high - low + 7);
  }
  int64_t pick(int64_t count) {
    return std::uniform_int_distribution<int64_t>(0, count - 1)(random_);
  }

  static Cell cellOf(const LookupValue& value) {
    return value ? Cell(*value) : Cell(std::monostate{});
  }
  static std::vector<std::string> rowText(int64_t id, const LookupRow& row) {
    auto text = [](const LookupValue& value) {
      return value ? std::to_string(*value) : std::string("NULL");
    };
    return {std::to_string(id), text(row.K), text(row.D)};
  }

  std::map<int64_t, LookupRow> model_;
  int64_t nextId_ = kLookupRows + 1;
  int64_t LeavesTaken = 0;
  int64_t SoleKeysTaken = 0;

 private:
  std::mt19937_64 random_;
  std::vector<TBRNLocalStatementManager*> statements_;
  std::map<const TBRNCursor*, int64_t> lastTaken_;
  std::map<const TBRNCursor*, int64_t> lastSole_;
};

TEST_F(KeyLookupDifferentialTest, LookupsAndRangesMatchTheModelAcrossChanges) {
  TBRNLocalStatementManager& byId = Statement("SELECT ID, K, D FROM Keyed WHERE ID = ?");
  TBRNLocalStatementManager& byK = Statement("SELECT ID, K, D FROM Keyed WHERE K = ?");
  TBRNLocalStatementManager& byD = Statement("SELECT ID FROM Keyed WHERE D = ?");
  // The same lookups with the column as the right operand, every other round.
  TBRNLocalStatementManager& byIdRight = Statement("SELECT ID, K, D FROM Keyed WHERE ? = ID");
  TBRNLocalStatementManager& byDRight = Statement("SELECT ID FROM Keyed WHERE ? = D");
  TBRNLocalStatementManager& idRange = Statement("SELECT ID FROM Keyed WHERE ID BETWEEN ? AND ?");
  TBRNLocalStatementManager& kRange = Statement("SELECT ID FROM Keyed WHERE K >= ? AND K <= ?");
  TBRNLocalStatementManager& dRange = Statement("SELECT ID FROM Keyed WHERE D BETWEEN ? AND ?");
  TBRNLocalStatementManager& insert = Statement("INSERT INTO Keyed (ID, K, D) VALUES (?, ?, ?)");
  TBRNLocalStatementManager& update = Statement("UPDATE Keyed SET K = ?, D = ? WHERE ID = ?");
  TBRNLocalStatementManager& erase = Statement("DELETE FROM Keyed WHERE ID = ?");

  // A range's width: mostly narrow, at times over several leaves, at times
  // inverted (empty).
  auto width = [&]() -> int64_t {
    switch (pick(5)) {
      case 0:
        return -1 - pick(5);
      case 1:
        return pick(600);
      default:
        return pick(40);
    }
  };
  for (int32_t round = 0; round < 1200; ++round) {
    SCOPED_TRACE(round);
    const int64_t maxId = nextId_;
    switch (pick(9)) {
      case 0: {
        const LookupValue id = randomParam(1, maxId);
        ASSERT_EQ(Run(round % 2 == 0 ? byId : byIdRight, {id}), ExpectedIds(id, id, true))
            << "ID = " << (id ? *id : -999);
        break;
      }
      case 1: {
        const LookupValue k = randomParam(0, kLookupKValues);
        ASSERT_EQ(Run(byK, {k}), Expected(&LookupRow::K, k, k, true)) << "K = " << (k ? *k : -999);
        break;
      }
      case 2: {
        const LookupValue d = randomParam(0, kLookupDValues);
        ASSERT_EQ(Run(round % 2 == 0 ? byD : byDRight, {d}), Expected(&LookupRow::D, d, d, false))
            << "D = " << (d ? *d : -999);
        break;
      }
      case 3: {
        const LookupValue low = randomParam(1, maxId);
        const LookupValue high = low ? LookupValue(*low + width()) : randomParam(1, maxId);
        ASSERT_EQ(Run(idRange, {low, high}), ExpectedIds(low, high, false));
        break;
      }
      case 4: {
        const LookupValue low = randomParam(0, kLookupKValues);
        const LookupValue high = low ? LookupValue(*low + width() / 8) : low;
        ASSERT_EQ(Run(kRange, {low, high}), Expected(&LookupRow::K, low, high, false));
        break;
      }
      case 5: {
        const LookupValue low = randomParam(0, kLookupDValues);
        const LookupValue high = low ? LookupValue(*low + width()) : low;
        ASSERT_EQ(Run(dRange, {low, high}), Expected(&LookupRow::D, low, high, false));
        break;
      }
      case 6: {
        // A new row, at times with a key just looked up by another lookup.
        LookupRow row{randomCell(kLookupKValues), randomCell(kLookupDValues)};
        const int64_t id = nextId_++;
        Change(insert, {id, row.K, row.D});
        model_[id] = row;
        break;
      }
      case 7: {
        const int64_t id = 1 + pick(maxId);
        LookupRow row{randomCell(kLookupKValues), randomCell(kLookupDValues)};
        Change(update, {row.K, row.D, id});
        if (model_.count(id) != 0) model_[id] = row;
        break;
      }
      case 8: {
        const int64_t id = 1 + pick(maxId);
        Change(erase, {id});
        model_.erase(id);
        break;
      }
    }
    if (round == 600) {
      // Another program's rows, seen by the next executions.
      std::vector<CellRow> rows;
      for (int32_t i = 0; i < 40; ++i) {
        LookupRow row{randomCell(kLookupKValues), randomCell(kLookupDValues)};
        model_[nextId_] = row;
        rows.push_back({nextId_++, cellOf(row.K), cellOf(row.D)});
      }
      ASSERT_EQ(InsertFromChild("Keyed", rows), 0);
    }
  }
  // The lookups found their first row in the leaf their filter had just
  // read, most of the time.
  EXPECT_GT(LeavesTaken, 100);
}

// Every key of a small table, looked up one after the other and then in the
// reverse order, through both the unique key and the descending index: the
// first and the last key of each leaf, and keys between leaves, are all met.
TEST_F(KeyLookupDifferentialTest, EveryKeyIsFoundFromEitherSideOfEachLeaf) {
  TBRNLocalStatementManager& byId = Statement("SELECT ID, K, D FROM Keyed WHERE ID = ?");
  TBRNLocalStatementManager& byD = Statement("SELECT ID FROM Keyed WHERE D = ?");
  std::vector<int64_t> ids;
  for (const auto& entry : model_) ids.push_back(entry.first);
  for (int32_t pass = 0; pass < 2; ++pass) {
    for (int64_t id : ids) {
      SCOPED_TRACE(id);
      ASSERT_EQ(Run(byId, {id}), ExpectedIds(id, id, true));
      if (pass == 0) {
        ASSERT_EQ(RunBackward(byId, {id}), std::vector<std::string>{std::to_string(id)});
      }
    }
    std::reverse(ids.begin(), ids.end());
  }
  for (int64_t d = -1; d <= kLookupDValues; ++d) {
    SCOPED_TRACE(d);
    ASSERT_EQ(Run(byD, {d}), Expected(&LookupRow::D, d, d, false));
  }
  EXPECT_GT(LeavesTaken, kLookupRows);
}

// Lookups given as text, each prepared, executed and freed on its own (as a
// script runs them), with rows inserted and deleted between them: each
// answers what the model holds, and the first move of a new result takes
// over the leaf its filter has just read instead of descending again.
TEST_F(KeyLookupDifferentialTest, LookupsPreparedAnewEachTakeTheirFiltersLeaf) {
  struct Shape {
    const char* Text;                // the query, its key appended
    LookupValue LookupRow::*Column;  // nullptr: the key is the ID
    bool Whole;                      // the query reads every column
  };
  const Shape shapes[] = {
      {"SELECT ID, K, D FROM Keyed WHERE ID = ", nullptr, true},
      {"SELECT ID FROM Keyed WHERE D = ", &LookupRow::D, false},
      {"SELECT ID, K, D FROM Keyed WHERE K = ", &LookupRow::K, true},
  };
  TBRNLocalStatementManager& insert = Statement("INSERT INTO Keyed (ID, K, D) VALUES (?, ?, ?)");
  TBRNLocalStatementManager& erase = Statement("DELETE FROM Keyed WHERE ID = ?");
  int64_t found = 0;
  int64_t taken = 0;
  for (int32_t round = 0; round < 300; ++round) {
    SCOPED_TRACE(round);
    const Shape& shape = shapes[round % 3];
    const int64_t key = shape.Column == nullptr         ? 1 + pick(nextId_ + 2)
                        : shape.Column == &LookupRow::D ? pick(kLookupDValues + 2) - 1
                                                        : pick(kLookupKValues + 2) - 1;
    TBRNLocalStatementManager* statement = Prepare(shape.Text + std::to_string(key));
    std::vector<std::vector<std::string>> rows;
    int64_t leaves = 0;
    try {
      TBRNCursor* cursor = statement->ExecuteStatement();
      ASSERT_NE(cursor, nullptr);
      rows = CursorRows(*cursor);
      auto* indexed = dynamic_cast<TBRNIndexedLocalCursor*>(cursor);
      ASSERT_NE(indexed, nullptr);
      ASSERT_GE(indexed->GetActiveIndex(), 0);
      leaves = indexed->GetActiveNavigator().LeavesTakenOver;
    } catch (...) {
      Free(statement);
      throw;
    }
    Free(statement);
    std::sort(rows.begin(), rows.end());
    ASSERT_EQ(rows, shape.Column == nullptr ? ExpectedIds(key, key, shape.Whole)
                                            : Expected(shape.Column, key, key, shape.Whole))
        << shape.Text << key;
    if (!rows.empty()) {
      ++found;
      taken += leaves;
    }
    // The tree changes now and then between a lookup and the next.
    if (round % 7 == 3) {
      LookupRow row{randomCell(kLookupKValues), randomCell(kLookupDValues)};
      Change(insert, {nextId_, row.K, row.D});
      model_[nextId_++] = row;
    } else if (round % 7 == 5) {
      const int64_t id = 1 + pick(nextId_);
      Change(erase, {id});
      model_.erase(id);
    }
  }
  EXPECT_GT(found, 150);
  EXPECT_GT(taken, found * 9 / 10);
}

// The moves over the one row of a key lookup end where they end over the
// one row of the same condition answered without the index.
TEST_F(KeyLookupDifferentialTest, MovesOverALookedUpRowMatchThoseOverAScannedRow) {
  TBRNLocalStatementManager& byKey = Statement("SELECT ID FROM Keyed WHERE ID = ?");
  TBRNLocalStatementManager& byScan = Statement("SELECT ID FROM Keyed WHERE ID + 0 = ?");
  auto moves = [](TBRNLocalStatementManager& statement, int64_t id) {
    Bind(statement, {id});
    TBRNCursor* cursor = statement.ExecuteStatement();
    std::vector<std::string> seen;
    if (cursor == nullptr) return seen;
    const int32_t idColumn = cursor->GetCursorColumns().GetColumn(0)->GetTableColumn()->Index;
    std::unique_ptr<TBRNCursorRow> row = cursor->CreateRow();
    auto note = [&](const char* move, bool answer) {
      std::string text = std::string(move) + (answer ? " yes" : " no") +
                         (cursor->GetBof() ? " bof" : "") + (cursor->GetEof() ? " eof" : "");
      if (!cursor->GetBof() && !cursor->GetEof()) {
        cursor->ReadRow(*row);
        text += " " + CellText(*row->Values.GetItem(idColumn));
      }
      seen.push_back(text);
    };
    note("first", cursor->FirstRow());
    note("next", cursor->NextRow());
    note("next", cursor->NextRow());
    note("prior", cursor->PriorRow());
    note("prior", cursor->PriorRow());
    note("last", cursor->LastRow());
    note("prior", cursor->PriorRow());
    note("next", cursor->NextRow());
    row.reset();
    statement.ReturnCursor(cursor);
    return seen;
  };
  for (int64_t id : {int64_t(1), int64_t(227), kLookupRows / 2, kLookupRows, kLookupRows + 1}) {
    SCOPED_TRACE(id);
    for (int32_t repeat = 0; repeat < 2; ++repeat) {
      EXPECT_EQ(moves(byKey, id), moves(byScan, id));
    }
  }
}

// The step past a unique lookup's one row, after a change of the table by
// this session (inside a transaction or not), another session or another
// process between the first move and the step: the step ends at Eof holding the row as it is now (read
// again) or none once it is gone, and each move answers as over the same
// condition answered without the index.
TEST_F(KeyLookupDifferentialTest, TheStepPastALookedUpRowSeesChangesMadeBeforeIt) {
  TBRNLocalStatementManager& byKey = Statement("SELECT ID, K, D FROM Keyed WHERE ID = ?");
  TBRNLocalStatementManager& byScan = Statement("SELECT ID, K, D FROM Keyed WHERE ID + 0 = ?");
  std::unique_ptr<TBRNLocalSessionManager> other = Env.OpenSession("Other");
  other->Login("Administrator", "GlenHarbor");
  TBRNDatabaseManager* otherShop = other->OpenDatabase("Shop", kBRNLockShared);
  // The first move, the change, the step past the row and the step back,
  // each noted with the row a move onto a row shows (when readAtEof, also
  // the row the cursor holds at Eof after the step past the row: a row
  // gone since reads as NULLs).
  auto moves = [&](TBRNLocalStatementManager& statement, By who, const std::string& sql,
                   bool readAtEof) {
    std::vector<std::string> seen;
    Bind(statement, {900});
    TBRNCursor* cursor = statement.ExecuteStatement();
    if (cursor == nullptr) return seen;
    TBRNCursorColumns& columns = cursor->GetCursorColumns();
    std::unique_ptr<TBRNCursorRow> row = cursor->CreateRow();
    auto note = [&](const char* move, bool answer, bool read) {
      std::string text = std::string(move) + (answer ? " yes" : " no") +
                         (cursor->GetBof() ? " bof" : "") + (cursor->GetEof() ? " eof" : "");
      if (read || (answer && !cursor->GetEof())) {
        cursor->ReadRow(*row);
        for (int32_t i = 0; i < columns.Count(); ++i)
          text += " " +
                  CellText(*row->Values.GetItem(columns.GetColumn(i)->GetTableColumn()->Index));
      }
      seen.push_back(text);
    };
    note("first", cursor->FirstRow(), false);
    EXPECT_EQ(ChangeBy(who, sql, *otherShop), 0);
    note("next", cursor->NextRow(), false);
    if (readAtEof) note("at", cursor->GetEof(), true);
    note("prior", cursor->PriorRow(), false);
    row.reset();
    statement.ReturnCursor(cursor);
    return seen;
  };
  struct Case {
    By Who;
    std::string Sql;     // run between the first move and the step
    std::string AtEof;   // the row the lookup's cursor holds at Eof after it
    bool InTransaction;  // the run and this session's change inside one
  };
  const Case cases[] = {
      {By::None, "", " 900 1 2", false},
      {By::None, "", " 900 1 2", true},
      {By::Self, "UPDATE Keyed SET K = 11, D = 12 WHERE ID = 900", " 900 11 12", false},
      {By::Self, "UPDATE Keyed SET K = 13, D = 14 WHERE ID = 900", " 900 13 14", true},
      {By::Session, "UPDATE Keyed SET K = 21, D = 22 WHERE ID = 900", " 900 21 22", false},
      {By::Process, "UPDATE Keyed SET K = 31, D = 32 WHERE ID = 900", " 900 31 32", false},
      {By::Self, "DELETE FROM Keyed WHERE ID = 900", " NULL NULL NULL", false},
      {By::Self, "DELETE FROM Keyed WHERE ID = 900", " NULL NULL NULL", true},
      {By::Session, "DELETE FROM Keyed WHERE ID = 900", " NULL NULL NULL", false},
      {By::Process, "DELETE FROM Keyed WHERE ID = 900", " NULL NULL NULL", false},
      {By::Self, "UPDATE Keyed SET ID = 9900 WHERE ID = 900", " NULL NULL NULL", false},
      {By::Self, "UPDATE Keyed SET ID = 9900 WHERE ID = 900", " NULL NULL NULL", true},
      {By::Process, "UPDATE Keyed SET ID = 9900 WHERE ID = 900", " NULL NULL NULL", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Sql + (c.InTransaction ? " in a transaction" : ""));
    std::vector<std::string> seen[2];
    for (int32_t pass = 0; pass < 2; ++pass) {
      // ID 900 holds the same row again before each run.
      Execute(*Shop, "DELETE FROM Keyed WHERE ID IN (900, 9900)");
      Execute(*Shop, "INSERT INTO Keyed (ID, K, D) VALUES (900, 1, 2)");
      if (c.InTransaction) Shop->StartTransaction(TBRNStringsList(), -1);
      seen[pass] = moves(pass == 0 ? byKey : byScan, c.Who, c.Sql, pass == 0);
      if (c.InTransaction) Shop->Rollback();
    }
    ASSERT_EQ(seen[0].size(), 4u);
    EXPECT_EQ(seen[0][0], "first yes bof 900 1 2");
    EXPECT_EQ(seen[0][2], "at yes eof" + c.AtEof);
    seen[0].erase(seen[0].begin() + 2);
    EXPECT_EQ(seen[0], seen[1]);
  }
  other->CloseDatabase(otherShop);
}

// A unique key's lookup, executed again after each change of its row by
// this session, by another session and by another process, shows the row
// as it is now (or none once it is gone), and a NULL or absent key shows
// none. Each execution whose row exists positions on the one key its
// filter found without weighing it against the bounds again.
TEST_F(KeyLookupDifferentialTest, AUniqueLookupSeesItsRowChangedByAnyoneBetweenExecutions) {
  TBRNLocalStatementManager& byId = Statement("SELECT ID, K, D FROM Keyed WHERE ID = ?");
  std::unique_ptr<TBRNLocalSessionManager> other = Env.OpenSession("Other");
  other->Login("Administrator", "GlenHarbor");
  TBRNDatabaseManager* otherShop = other->OpenDatabase("Shop", kBRNLockShared);
  struct Step {
    By Who;
    std::string Sql;               // run by Who before the lookups
    LookupValue Id;                // looked up twice (the second time re-keyed to the same key)
    std::optional<LookupRow> Row;  // the row Id holds after Sql; nullopt: none
  };
  const Step steps[] = {
      {By::None, "", 57, model_[57]},
      {By::Process, "UPDATE Keyed SET K = 7001, D = 7002 WHERE ID = 57", 57, LookupRow{7001, 7002}},
      {By::Session, "UPDATE Keyed SET K = NULL WHERE ID = 57", 57, LookupRow{std::nullopt, 7002}},
      {By::Process, "DELETE FROM Keyed WHERE ID = 57", 57, std::nullopt},
      {By::Self, "INSERT INTO Keyed (ID, K, D) VALUES (57, 1, 2)", 57, LookupRow{1, 2}},
      {By::Session, "DELETE FROM Keyed WHERE ID = 57", 57, std::nullopt},
      {By::Process, "INSERT INTO Keyed (ID, K, D) VALUES (57, 3, 4)", 57, LookupRow{3, 4}},
      {By::Self, "UPDATE Keyed SET D = 5 WHERE ID = 57", 57, LookupRow{3, 5}},
      // Its neighbours' keys move around it.
      {By::Process, "UPDATE Keyed SET ID = 9058 WHERE ID = 58", 57, LookupRow{3, 5}},
      {By::Session, "DELETE FROM Keyed WHERE ID = 56", 57, LookupRow{3, 5}},
      {By::None, "", std::nullopt, std::nullopt},
      {By::None, "", kLookupRows + 500, std::nullopt},
      {By::None, "", 0, std::nullopt},
      {By::None, "", 57, LookupRow{3, 5}},
  };
  const int64_t before = SoleKeysTaken;
  int64_t found = 0;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.Sql + " then ID = " + (step.Id ? std::to_string(*step.Id) : "NULL"));
    ASSERT_EQ(ChangeBy(step.Who, step.Sql, *otherShop), 0);
    std::vector<std::vector<std::string>> expected;
    if (step.Row) expected.push_back(rowText(*step.Id, *step.Row));
    for (int32_t repeat = 0; repeat < 2; ++repeat) {
      ASSERT_EQ(Run(byId, {step.Id}), expected);
      if (step.Row) ++found;
    }
  }
  other->CloseDatabase(otherShop);
  // Every lookup that found its row took its key as it stood, the ones
  // right after a change too (the re-key caught up with the table), but
  // the first: its cursor was new, with no filter walked before its move.
  EXPECT_EQ(SoleKeysTaken - before, found - 1);
}

// A unique key's lookup that found nothing, whose result cursor then
// inserts a row with that key: the filter's set holds a row its lookup
// did not find. The next lookups, of another key and of the inserted one,
// each show their own key's row alone.
TEST_F(KeyLookupDifferentialTest, ALookupAfterItsCursorInsertedItsKeyShowsOnlyItsKey) {
  TBRNLocalStatementManager& byId = Statement("SELECT ID, K, D FROM Keyed WHERE ID = ?");
  TBRNLocalStatementManager& erase = Statement("DELETE FROM Keyed WHERE ID = ?");
  struct Case {
    int64_t Inserted;  // deleted, looked up, then inserted through the empty result
    int64_t Next;      // looked up afterwards
  };
  const Case cases[] = {{57, 1200}, {1201, 1201}, {kLookupRows, 1}, {2, kLookupRows + 500}};
  int64_t k = 9000;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.Inserted) + " then " + std::to_string(c.Next));
    Change(erase, {c.Inserted});
    Bind(byId, {c.Inserted});
    TBRNCursor* cursor = byId.ExecuteStatement();
    ASSERT_NE(cursor, nullptr);
    cursor->FirstRow();
    ASSERT_TRUE(cursor->GetEof());
    TBRNCursorColumns& columns = cursor->GetCursorColumns();
    auto column = [&](int32_t i) { return columns.GetColumn(i)->GetTableColumn()->Index; };
    std::unique_ptr<TBRNCursorRow> row = cursor->CreateRow();
    cursor->InitializeRow(*row);
    const LookupRow inserted{k + 1, k + 2};
    k += 2;
    row->Values.GetItem(column(0))->SetAsBigInt(c.Inserted);
    row->Values.GetItem(column(1))->SetAsBigInt(*inserted.K);
    row->Values.GetItem(column(2))->SetAsBigInt(*inserted.D);
    ASSERT_TRUE(cursor->InsertRow(*row));
    row.reset();
    byId.ReturnCursor(cursor);
    model_[c.Inserted] = inserted;
    ASSERT_EQ(Run(byId, {c.Next}), ExpectedIds(c.Next, c.Next, true));
    ASSERT_EQ(Run(byId, {c.Inserted}), ExpectedIds(c.Inserted, c.Inserted, true));
  }
}

// A parameter of any kind a client may bind: NULL, an integer, a float or a
// text, which the lookup converts to the key column's type (or fails to).
using RekeyParam = std::variant<std::monostate, int64_t, double, std::string>;

struct RekeyDifferentialTest : KeyLookupDifferentialTest {
  // With ownTypes, each parameter takes its value's type (BIGINT, FLOAT or
  // a CHAR of the text's length) before the value.
  static void BindParams(TBRNLocalStatementManager& statement,
                         const std::vector<RekeyParam>& values, bool ownTypes = false) {
    ASSERT_EQ(statement.Params->GetCount(), int32_t(values.size()));
    for (size_t i = 0; i < values.size(); ++i) {
      TBRNValue* param = statement.Params->GetItem(int32_t(i));
      if (ownTypes && std::holds_alternative<int64_t>(values[i])) param->SetDataType(dtBigInt);
      if (ownTypes && std::holds_alternative<double>(values[i])) param->SetDataType(dtFloat);
      if (ownTypes && std::holds_alternative<std::string>(values[i])) {
        param->SetDataType(dtChar);
        param->SetLength(int32_t(std::get<std::string>(values[i]).size()));
      }
      if (const auto* integer = std::get_if<int64_t>(&values[i]))
        param->SetAsBigInt(*integer);
      else if (const auto* real = std::get_if<double>(&values[i]))
        param->SetAsFloat(*real);
      else if (const auto* text = std::get_if<std::string>(&values[i]))
        param->SetAsString(*text);
      else
        param->SetNull(true);
    }
  }
  // The rows of one execution as text, sorted, with the cursor's own count
  // of them last; an engine failure is its code instead.
  static std::vector<std::vector<std::string>> Execute(TBRNLocalStatementManager& statement,
                                                       const std::vector<RekeyParam>& values,
                                                       bool ownTypes = false) {
    try {
      BindParams(statement, values, ownTypes);
      TBRNCursor* cursor = statement.ExecuteStatement();
      if (cursor == nullptr) return {{"no cursor"}};
      const int32_t counted = cursor->GetRowCount();
      std::vector<std::vector<std::string>> rows = CursorRows(*cursor);
      statement.ReturnCursor(cursor);
      std::sort(rows.begin(), rows.end());
      rows.push_back({"count " + std::to_string(counted)});
      return rows;
    } catch (const EBRNException& error) {
      return {{"error " + std::to_string(error.ErrorCode)}};
    }
  }
  // The same query prepared anew: a plan that re-keys nothing.
  std::vector<std::vector<std::string>> ExecuteFresh(const std::string& sql,
                                                    const std::vector<RekeyParam>& values) {
    TBRNLocalStatementManager* fresh = Prepare(sql);
    std::vector<std::vector<std::string>> rows = Execute(*fresh, values);
    Free(fresh);
    return rows;
  }
  // A key for a column of values 0 .. range - 1 (IDs: 1 .. range) in any
  // kind: mostly a present integer, at times absent, NULL, a float with or
  // without a fraction, or a text with or without a number in it.
  RekeyParam randomKey(int64_t range) {
    const int64_t k = pick(range + 6) - 3;
    switch (pick(12)) {
      case 0:
        return std::monostate{};
      case 1:
        return double(k);
      case 2:
        return double(k) + 0.5;
      case 3:
        return std::to_string(k);
      case 4:
        return std::string(pick(2) == 0 ? "" : "x" + std::to_string(k));
      case 5:
        return k + (int64_t(1) << 40);
      default:
        return k;
    }
  }
};

// Prepared lookups executed again and again, each re-keying the cursor its
// last execution left, answer what the same query prepared anew answers,
// whatever the kind of the key: through a unique, a non-unique and a
// descending index, alone and with a second term, NULL, absent and
// converted keys among them, with rows inserted and deleted in between.
TEST_F(RekeyDifferentialTest, RekeyedLookupsMatchFreshPlansForEveryKeyKind) {
  struct Shape {
    std::string Sql;
    std::vector<int64_t> Ranges;  // of the keys of each parameter
  };
  const std::vector<Shape> shapes = {
      {"SELECT ID, K, D FROM Keyed WHERE ID = ?", {kLookupRows}},
      {"SELECT ID, K, D FROM Keyed WHERE K = ?", {kLookupKValues}},
      {"SELECT ID FROM Keyed WHERE D = ?", {kLookupDValues}},
      {"SELECT ID, K, D FROM Keyed WHERE ID = ? AND K = ?", {kLookupRows, kLookupKValues}},
      {"SELECT ID, D FROM Keyed WHERE K = ? AND D >= ?", {kLookupKValues, kLookupDValues}},
      {"SELECT ID FROM Keyed WHERE ? = ID OR ID = ?", {kLookupRows, kLookupRows}},
  };
  std::vector<TBRNLocalStatementManager*> kept;
  for (const Shape& shape : shapes) kept.push_back(&Statement(shape.Sql));
  TBRNLocalStatementManager& insert = Statement("INSERT INTO Keyed (ID, K, D) VALUES (?, ?, ?)");
  TBRNLocalStatementManager& erase = Statement("DELETE FROM Keyed WHERE ID = ?");
  for (int32_t round = 0; round < 700; ++round) {
    SCOPED_TRACE(round);
    const size_t which = size_t(pick(int64_t(shapes.size()) + 1));
    if (which == shapes.size()) {
      // The table changes between two executions now and then.
      if (pick(2) == 0) {
        Change(erase, {1 + pick(nextId_)});
      } else {
        const int64_t id = nextId_++;
        Change(insert, {id, randomCell(kLookupKValues), randomCell(kLookupDValues)});
      }
      continue;
    }
    std::vector<RekeyParam> values;
    for (int64_t range : shapes[which].Ranges) values.push_back(randomKey(range));
    // The same key twice in a row now and then: the set re-keyed to what
    // it already holds.
    const int32_t repeats = pick(8) == 0 ? 2 : 1;
    for (int32_t repeat = 0; repeat < repeats; ++repeat) {
      ASSERT_EQ(Execute(*kept[which], values), ExecuteFresh(shapes[which].Sql, values))
          << shapes[which].Sql;
    }
  }
}

// Prepared lookups kept from one step to the next, each answered against
// the same condition written so that no index can answer it: through the
// unique key (alone and with a condition on another column), both columns
// of a two-column key (each execution's set one row or none) or its first
// column alone (several rows), and a case-blind character key, while rows
// come, change their key and go, by this session (in a transaction or
// not), by another session and by another process. A key that is present,
// then absent, then present again re-keys the same kept sets. Bounds of
// other types than their key column's, a decimal's and a float's too, may
// lie beyond its range or be no number.
TEST_F(RekeyDifferentialTest, OneRowLookupsMatchTheirScanFormsAcrossChanges) {
  brn::testing::Execute(*Shop,
                        "CREATE TABLE Pair (A INTEGER NOT NULL, B INTEGER NOT NULL, V INTEGER, "
                        "PRIMARY KEY (A, B))");
  brn::testing::Execute(*Shop,
                        "CREATE TABLE Named (N VARCHAR(10) COLLATE ANSI_CI NOT NULL PRIMARY KEY, "
                        "V INTEGER)");
  for (int32_t a = 1; a <= 40; ++a)
    for (int32_t b = 1; b <= 3; ++b)
      brn::testing::Execute(*Shop, "INSERT INTO Pair VALUES (" + std::to_string(a) + ", " +
                                       std::to_string(b) + ", " + std::to_string(a * 10 + b) + ")");
  for (const char* name : {"alder", "Birch", "CEDAR", "elm"})
    brn::testing::Execute(*Shop, std::string("INSERT INTO Named VALUES ('") + name + "', 1)");
  // P from -25.00 to 25.00 by 1.25, F from -10 to 10 by 0.5.
  brn::testing::Execute(*Shop,
                        "CREATE TABLE Priced (P DECIMAL(10,2) NOT NULL PRIMARY KEY, F FLOAT, "
                        "V INTEGER)");
  brn::testing::Execute(*Shop, "CREATE INDEX ByF ON Priced (F DESC)");
  for (int32_t i = -20; i <= 20; ++i)
    brn::testing::Execute(*Shop, "INSERT INTO Priced VALUES (" + std::to_string(i) + " * 1.25, " +
                                     std::to_string(i) + " * 0.5, " + std::to_string(i) + ")");
  struct Shape {
    const char* Lookup;
    const char* Scan;  // the same rows, with no index to answer them
  };
  enum Form {
    ById,
    ByIdAndK,
    PairBoth,
    PairFirst,
    ByName,
    ByIdWide,
    IdRangeWide,
    PairWide,
    PriceRange,
    FloatRange
  };
  const Shape shapes[] = {
      {"SELECT ID, K, D FROM Keyed WHERE ID = ?", "SELECT ID, K, D FROM Keyed WHERE ID + 0 = ?"},
      {"SELECT ID, K, D FROM Keyed WHERE ID = ? AND K = ?",
       "SELECT ID, K, D FROM Keyed WHERE ID + 0 = ? AND K + 0 = ?"},
      {"SELECT A, B, V FROM Pair WHERE A = ? AND B = ?",
       "SELECT A, B, V FROM Pair WHERE A + 0 = ? AND B + 0 = ?"},
      {"SELECT A, B, V FROM Pair WHERE A = ?", "SELECT A, B, V FROM Pair WHERE A + 0 = ?"},
      {"SELECT N, V FROM Named WHERE N = ?", "SELECT N, V FROM Named WHERE UPPER(N) = UPPER(?)"},
      // Bound below as parameters of their values' own types, as a client
      // may send them: their values may lie beyond the key column's range.
      {"SELECT ID, K, D FROM Keyed WHERE ID = ?", "SELECT ID, K, D FROM Keyed WHERE ID + 0 = ?"},
      {"SELECT ID FROM Keyed WHERE ID > ? AND ID <= ?",
       "SELECT ID FROM Keyed WHERE ID + 0 > ? AND ID + 0 <= ?"},
      {"SELECT A, B, V FROM Pair WHERE A = ? AND B < ?",
       "SELECT A, B, V FROM Pair WHERE A + 0 = ? AND B + 0 < ?"},
      {"SELECT P, V FROM Priced WHERE P > ? AND P <= ?",
       "SELECT P, V FROM Priced WHERE P + 0 > ? AND P + 0 <= ?"},
      {"SELECT F, V FROM Priced WHERE F >= ? AND F < ?",
       "SELECT F, V FROM Priced WHERE F + 0 >= ? AND F + 0 < ?"},
  };
  std::vector<TBRNLocalStatementManager*> lookups;
  std::vector<TBRNLocalStatementManager*> scans;
  for (const Shape& shape : shapes) {
    lookups.push_back(&Statement(shape.Lookup));
    scans.push_back(&Statement(shape.Scan));
  }
  std::unique_ptr<TBRNLocalSessionManager> other = Env.OpenSession("Other");
  other->Login("Administrator", "GlenHarbor");
  TBRNDatabaseManager* otherShop = other->OpenDatabase("Shop", kBRNLockShared);
  struct Step {
    By Who;
    std::string Sql;  // run by Who before the lookup
    Form Shape;
    std::vector<RekeyParam> Key;
    bool InTransaction;  // the change and the lookup inside one, committed after
    size_t Rows;         // the rows both forms show
  };
  const std::string id900 = "DELETE FROM Keyed WHERE ID IN (900, 9900)";
  const Step steps[] = {
      {By::None, "", ById, {int64_t(57)}, true, 1},
      {By::None, "", ById, {int64_t(kLookupRows + 50)}, true, 0},
      {By::None, "", ById, {std::monostate{}}, true, 0},
      {By::None, "", ById, {int64_t(57)}, false, 1},
      {By::Self, id900, ById, {int64_t(900)}, true, 0},
      {By::Self, "INSERT INTO Keyed (ID, K, D) VALUES (900, 1, 2)", ById, {int64_t(900)}, true, 1},
      {By::Self, "UPDATE Keyed SET ID = 9900 WHERE ID = 900", ById, {int64_t(900)}, true, 0},
      {By::None, "", ById, {int64_t(9900)}, true, 1},
      {By::Self, "UPDATE Keyed SET ID = 900 WHERE ID = 9900", ById, {int64_t(900)}, true, 1},
      {By::Self, "DELETE FROM Keyed WHERE ID = 900", ById, {int64_t(900)}, true, 0},
      {By::Session,
       "INSERT INTO Keyed (ID, K, D) VALUES (900, 3, 4)",
       ById,
       {int64_t(900)},
       false,
       1},
      {By::Session, "UPDATE Keyed SET K = 5 WHERE ID = 900", ById, {int64_t(900)}, false, 1},
      {By::Process, "UPDATE Keyed SET K = 6 WHERE ID = 900", ById, {int64_t(900)}, false, 1},
      {By::Process, "DELETE FROM Keyed WHERE ID = 900", ById, {int64_t(900)}, false, 0},
      {By::Process,
       "INSERT INTO Keyed (ID, K, D) VALUES (900, 7, 8)",
       ById,
       {int64_t(900)},
       false,
       1},
      {By::Session, "UPDATE Keyed SET ID = 9900 WHERE ID = 900", ById, {int64_t(900)}, false, 0},
      {By::None, "", ById, {std::string("9900")}, false, 1},
      {By::None, "", ById, {9900.0}, false, 1},
      {By::None, "", ById, {int64_t(9900) + (int64_t(1) << 40)}, false, 0},
      {By::Self,
       "UPDATE Keyed SET K = 70 WHERE ID = 9900",
       ByIdAndK,
       {int64_t(9900), int64_t(70)},
       true,
       1},
      {By::None, "", ByIdAndK, {int64_t(9900), int64_t(71)}, true, 0},
      {By::None, "", ByIdAndK, {int64_t(9900), int64_t(70)}, false, 1},
      {By::None, "", PairBoth, {int64_t(7), int64_t(2)}, false, 1},
      {By::None, "", PairBoth, {int64_t(7), int64_t(4)}, false, 0},
      {By::Self,
       "DELETE FROM Pair WHERE A = 7 AND B = 2",
       PairBoth,
       {int64_t(7), int64_t(2)},
       true,
       0},
      {By::Self, "INSERT INTO Pair VALUES (7, 2, 99)", PairBoth, {int64_t(7), int64_t(2)}, true, 1},
      {By::Process,
       "UPDATE Pair SET B = 5 WHERE A = 7 AND B = 2",
       PairBoth,
       {int64_t(7), int64_t(2)},
       false,
       0},
      {By::None, "", PairBoth, {int64_t(7), int64_t(5)}, false, 1},
      {By::None, "", PairBoth, {int64_t(7), std::monostate{}}, false, 0},
      {By::None, "", PairFirst, {int64_t(7)}, false, 3},
      {By::Session, "DELETE FROM Pair WHERE A = 8 AND B <> 1", PairFirst, {int64_t(8)}, false, 1},
      {By::None, "", ByName, {std::string("BIRCH")}, false, 1},
      {By::None, "", ByName, {std::string("cedar")}, true, 1},
      {By::None, "", ByName, {std::string("fir")}, true, 0},
      {By::Self, "INSERT INTO Named VALUES ('Fir', 2)", ByName, {std::string("fir")}, true, 1},
      {By::Process,
       "UPDATE Named SET N = 'Elder' WHERE N = 'elm'",
       ByName,
       {std::string("ELM")},
       false,
       0},
      {By::None, "", ByName, {std::string("elder")}, false, 1},
      {By::None, "", ByIdWide, {int64_t(6442450943)}, false, 0},
      {By::None, "", ByIdWide, {int64_t(-6442450943)}, true, 0},
      {By::None, "", ByIdWide, {std::string("6442450943")}, false, 0},
      {By::None, "", ByIdWide, {std::string(" 9900.5 ")}, false, 0},
      {By::None, "", ByIdWide, {std::string("x")}, false, 0},
      {By::None, "", ByIdWide, {1e300}, false, 0},
      {By::None, "", ByIdWide, {int64_t(9900)}, false, 1},
      {By::Process, "DELETE FROM Keyed WHERE ID = 9900", ByIdWide, {int64_t(9900)}, false, 0},
      {By::None, "", IdRangeWide, {-1e300, int64_t(6442450943)}, false, 2999},
      {By::None, "", IdRangeWide, {2990.5, int64_t(6442450943)}, false, 10},
      {By::None, "", IdRangeWide, {1e300, int64_t(6442450943)}, false, 0},
      {By::None, "", IdRangeWide, {-1e300, int64_t(-6442450943)}, false, 0},
      {By::None, "", IdRangeWide, {std::string("2990.5"), std::string("x")}, false, 10},
      {By::None, "", PairWide, {int64_t(7), 1e30}, false, 3},
      {By::None, "", PairWide, {int64_t(7), -1e30}, false, 0},
      {By::None, "", PairWide, {int64_t(6442450943), 1e30}, false, 0},
      {By::Session, "INSERT INTO Pair VALUES (2147483647, 32767, 1)", PairWide,
       {int64_t(2147483647), 6442450943.0}, false, 1},
      {By::None, "", PairWide, {int64_t(-6442450943), 1e30}, false, 0},
      {By::None, "", PriceRange, {-1e30, 1e30}, false, 41},
      {By::None, "", PriceRange, {-1e30, int64_t(0)}, false, 21},
      {By::None, "", PriceRange, {int64_t(-6442450943000000), int64_t(6442450943000000)}, false,
       41},
      {By::None, "", PriceRange, {std::string("x"), 1e30}, false, 0},
      {By::None, "", PriceRange, {std::string(" -1e30 "), std::string("x")}, false, 41},
      {By::None, "", PriceRange, {std::string("2.5"), std::string("6442450943000000")}, false, 18},
      // At the column's end, where the float's scaled value overflows.
      {By::Process,
       "INSERT INTO Priced VALUES (CAST('922337203685477.58' AS DECIMAL(10,2)), 1e300, 99)",
       PriceRange,
       {int64_t(0), 1e30},
       false,
       21},
      {By::None, "", PriceRange, {922337203685477.6, 1e300}, false, 0},
      {By::None, "", PriceRange, {int64_t(0), 922337203685477.6}, false, 21},
      {By::None, "", FloatRange, {std::string("x"), std::string("x")}, false, 0},
      {By::None, "", FloatRange, {-1e300, std::string("x")}, false, 42},
      {By::None, "", FloatRange, {std::string(" 2.5 "), std::string("x")}, false, 17},
      {By::Session, "DELETE FROM Priced WHERE V = 99", FloatRange, {int64_t(-6442450943),
       std::string("x")}, false, 41},
      // The key's tree reshaped under a root that keeps its page: whole
      // leaves freed, then pages taken again for other keys. The lookup
      // before each change has just read that root.
      {By::None, "", ById, {int64_t(2500)}, false, 1},
      {By::Process, "DELETE FROM Keyed WHERE ID BETWEEN 1000 AND 2400", ById, {int64_t(1500)},
       false, 0},
      {By::None, "", ById, {int64_t(2500)}, false, 1},
      {By::Process, "INSERT INTO Keyed (ID, K, D) SELECT ID + 5000, K, D FROM Keyed WHERE ID < 900",
       ById, {int64_t(5100)}, false, 1},
      {By::None, "", ById, {int64_t(1500)}, false, 0},
      {By::Self, "DELETE FROM Keyed WHERE ID > 5000", ById, {int64_t(5100)}, true, 0},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(std::string(shapes[step.Shape].Lookup) + " after " + step.Sql +
                 (step.InTransaction ? " in a transaction" : ""));
    if (step.InTransaction) Shop->StartTransaction(TBRNStringsList(), -1);
    ASSERT_EQ(ChangeBy(step.Who, step.Sql, *otherShop), 0);
    // Twice: the second execution re-keys its set to the row it holds.
    for (int32_t repeat = 0; repeat < 2; ++repeat) {
      const bool ownTypes = step.Shape >= ByIdWide;
      const std::vector<std::vector<std::string>> found =
          Execute(*lookups[size_t(step.Shape)], step.Key, ownTypes);
      ASSERT_EQ(found, Execute(*scans[size_t(step.Shape)], step.Key, ownTypes));
      // The rows, and the count line after them.
      ASSERT_EQ(found.size(), step.Rows + 1);
      // A parameter wider than its key column binds, and the query runs.
      if (ownTypes)
        ASSERT_EQ(found.back().front().rfind("count ", 0), 0u) << found.back().front();
    }
    if (step.InTransaction) Shop->Commit(false, false);
  }
  other->CloseDatabase(otherShop);
}

}  // namespace
}  // namespace brn::testing
