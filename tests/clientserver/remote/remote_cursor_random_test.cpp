// Random walks through a table and through query results, each step taken
// by two remote cursors on the same rows: one that fetches a row at a time,
// so that every step asks the server from the position it sends, and one
// with a larger block, which steps inside its block without requests. Both
// must show the same flags, row numbers and rows after every step. A remote
// cursor decodes the row it stands on (and the position it sends) only when
// it needs them, so the walks mix reads and no reads, index switches and
// moves that send the position.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "clientserver/remote/remote_cursor.h"
#include "clientserver/remote/remote_managers.h"
#include "clientserver/remote/remote_session_manager.h"
#include "clientserver/remote/remote_test_support.h"
#include "metadata/catalog/indexes.h"
#include "storage/cursors/cursor.h"

namespace brn::test {
namespace {

constexpr int32_t kWalkRows = 60;

// The name of row id: few distinct names, so the name index has duplicates.
std::string WalkName(int32_t id) { return "n" + std::to_string(id * 7 % 13); }

class RemoteCursorRandomTest : public RemoteTest {
 protected:
  void SetUp() override {
    RemoteTest::SetUp();
    Db = OpenTestDatabase();
    ASSERT_NE(Db, nullptr);
    Exec(Db, "CREATE TABLE Walk (ID INTEGER PRIMARY KEY, Name VARCHAR(20), Amount INTEGER)");
    Exec(Db, "CREATE INDEX WalkName ON Walk (Name)");
    for (int32_t id = 1; id <= kWalkRows; ++id)
      Exec(Db, "INSERT INTO Walk VALUES (" + std::to_string(id) + ", '" + WalkName(id) + "', " +
                   std::to_string(id * 3) + ")");
  }

  // What cursor shows: flags, row number, and with read the row's values.
  static std::string WalkShown(TBRNCursor& cursor, bool read) {
    std::string text = std::string(cursor.GetBof() ? "B" : "-") + (cursor.GetEof() ? "E" : "-") +
                       " #" + std::to_string(cursor.GetRowNumber());
    if (read && cursor.GetRowNumber() != 0) {
      std::unique_ptr<TBRNCursorRow> row = cursor.CreateRow();
      cursor.ReadRow(*row);
      for (int32_t i = 0; i < row->Values.GetCount(); ++i)
        text += " " + row->Values.GetItem(i)->GetAsString();
    }
    return text;
  }

  // One random step on both cursors; the description of the
  // step and what each cursor shows after it.
  static void WalkStep(std::mt19937& random, TBRNCursor* (&cursors)[2], std::string& step,
                       std::string (&shown)[2]) {
    const int32_t kind = int32_t(random() % 10);
    const int32_t count = int32_t(random() % 6) + 1;
    const int32_t indexes = cursors[0]->GetIndexes().Count();
    const int32_t index = indexes > 0 ? int32_t(random() % uint32_t(indexes)) : -1;
    const int32_t key = int32_t(random() % (kWalkRows + 4));
    const bool read = random() % 3 != 0;
    step = std::to_string(kind) + "/" + std::to_string(count) + "/" + std::to_string(index) +
           "/" + std::to_string(key) + (read ? " read" : "");
    for (int32_t side = 0; side < 2; ++side) {
      TBRNCursor& cursor = *cursors[side];
      switch (kind) {
        case 0:
          cursor.FirstRow();
          break;
        case 1:
          cursor.LastRow();
          break;
        case 2:
          for (int32_t i = 0; i < count; ++i) cursor.NextRow();
          break;
        case 3:
          for (int32_t i = 0; i < count; ++i) cursor.PriorRow();
          break;
        case 4:
          // Sends the bookmark of the row stood on, read or not.
          if (index >= 0) cursor.SetActiveIndex(index);
          break;
        case 5: {
          // Many steps: past the block in either direction.
          for (int32_t i = 0; i < count * 4; ++i) cursor.NextRow();
          for (int32_t i = 0; i < count; ++i) cursor.PriorRow();
          break;
        }
        case 6: {
          TBRNIndex* active = cursor.GetCursorActiveIndex();
          if (active == nullptr) break;
          TBRNContainedCursorKeyValues keys(&cursor);
          const std::string& column = active->Columns->GetItem(0)->Name;
          if (column == "Name")
            keys.GetItem(0)->SetAsString(WalkName(key));
          else
            keys.GetItem(0)->SetAsInteger(key);
          cursor.FindRowByKey(keys, false, false);
          break;
        }
        case 7:
          // Sends the position without moving.
          cursor.RefreshCursor();
          break;
        case 8:
          if (index >= 0) cursor.SetActiveIndex(cursor.GetIndexes().Count() - 1 - index);
          for (int32_t i = 0; i < count; ++i) cursor.NextRow();
          break;
        default:
          for (int32_t i = 0; i < count; ++i) cursor.PriorRow();
          cursor.SetActiveIndex(cursor.GetActiveIndex());
          break;
      }
      shown[side] = WalkShown(cursor, read);
    }
  }

  TBRNDatabaseManager* Db = nullptr;
};

TEST_F(RemoteCursorRandomTest, TableWalksShowTheSameWhateverTheBlockSize) {
  std::mt19937 random(20261212);
  for (int32_t rowsPerBlock : {1, 3, 7, 100}) {
    SCOPED_TRACE(rowsPerBlock);
    std::unique_ptr<TBRNCursor> owners[2] = {
        std::unique_ptr<TBRNCursor>(Db->OpenTable("", "Walk", false, false)),
        std::unique_ptr<TBRNCursor>(Db->OpenTable("", "Walk", false, false))};
    TBRNCursor* cursors[2] = {owners[0].get(), owners[1].get()};
    dynamic_cast<TBRNRemoteCursor&>(*cursors[1]).RowsPerBlock = rowsPerBlock;
    std::string history;
    for (TBRNCursor* cursor : cursors) cursor->FirstRow();
    for (int32_t i = 0; i < 300; ++i) {
      std::string step;
      std::string shown[2];
      WalkStep(random, cursors, step, shown);
      history += step + ";";
      ASSERT_EQ(shown[1], shown[0]) << "after " << history;
    }
  }
}

TEST_F(RemoteCursorRandomTest, ResultWalksShowTheSameWhateverTheBlockSize) {
  // Results of alike and different statements one after the other: a new
  // result takes over the lists (and the active index's bookmark columns)
  // of the one freed before it when their descriptions are the same bytes.
  const std::vector<std::string> queries = {
      "SELECT * FROM Walk WHERE ID >= ?",
      "SELECT * FROM Walk WHERE ID >= ? ORDER BY Name",
      "SELECT ID, Name FROM Walk WHERE Amount > ? ORDER BY Amount DESC",
  };
  std::unique_ptr<TBRNStatementManager> statements[2][3];
  for (size_t q = 0; q < queries.size(); ++q) {
    statements[0][q].reset(Db->PrepareStatement(queries[q]));
    statements[1][q].reset(Db->PrepareStatement(queries[q]));
  }
  std::mt19937 random(1212);
  std::string history;
  for (int32_t run = 0; run < 40; ++run) {
    const int32_t q = int32_t(random() % 3);
    const int32_t key = int32_t(random() % 30);
    std::unique_ptr<TBRNCursor> owners[2];
    for (int32_t side = 0; side < 2; ++side) {
      statements[side][q]->Params->GetItem(0)->SetAsInteger(key);
      owners[side].reset(statements[side][q]->ExecuteStatement());
      ASSERT_NE(owners[side], nullptr);
    }
    dynamic_cast<TBRNRemoteCursor&>(*owners[1]).RowsPerBlock = int32_t(random() % 5) + 2;
    TBRNCursor* cursors[2] = {owners[0].get(), owners[1].get()};
    history += "run " + std::to_string(q) + "/" + std::to_string(key) + ":";
    for (TBRNCursor* cursor : cursors) cursor->FirstRow();
    for (int32_t i = 0; i < 25; ++i) {
      std::string step;
      std::string shown[2];
      WalkStep(random, cursors, step, shown);
      history += step + ";";
      ASSERT_EQ(shown[1], shown[0]) << "after " << history;
    }
  }
}

}  // namespace
}  // namespace brn::test
