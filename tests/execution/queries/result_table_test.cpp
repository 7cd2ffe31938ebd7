// A query's result table belongs to its query alone: no statement of its
// session, no other session and no other process can name it, a result
// larger than a result file keeps in memory reads back whole, and nothing
// of it stays in the database's folder whether the query ends or fails
// midway.
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "execution/queries/query_manager.h"
#include "execution/queries/query_test_support.h"
#include "metadata/catalog/catalog.h"
#include "metadata/catalog/schemas.h"
#include "storage/tables/table_managers.h"

namespace brn::testing {
namespace {

// Enough rows of 1000-byte notes that a result of them outgrows the
// megabyte a result table's file keeps in memory.
constexpr int64_t kItems = 6000;

int64_t QtyOf(int64_t id) {
  return (id * 37) % 101;
}

// Letters that no run-length or dictionary packing of a row shrinks.
std::string NoteOf(int64_t id) {
  std::string note = std::to_string(id) + ":";
  uint64_t state = uint64_t(id) * 0x9E3779B97F4A7C15ull;
  while (note.size() < 900) {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    note.push_back(char('a' + (state >> 59) % 26));
  }
  return note;
}

struct ResultTableTest : QueryTest {
  ResultTableTest() {
    CreateTable("Items", {{"ID", dtInteger}, {"Qty", dtInteger}, {"Note", dtChar, 1000}});
    std::vector<CellRow> rows;
    for (int64_t id = 1; id <= kItems; ++id) rows.push_back({id, QtyOf(id), NoteOf(id)});
    Insert("Items", rows);
  }
  ~ResultTableTest() override {
    if (statement_ != nullptr) Free(statement_);
  }

  // The statement of sql, executed into a built result; its cursor.
  TBRNCursor& Built(const std::string& sql) {
    statement_ = Prepare(sql);
    statement_->RequestSensitive = false;
    TBRNCursor* cursor = statement_->ExecuteStatement();
    if (cursor == nullptr) throw std::logic_error("the query gave no cursor");
    EXPECT_FALSE(statement_->Query->Sensitive) << sql;
    return *cursor;
  }
  void FreeBuilt() { Free(statement_); }

  // The names of the files in the database's folder.
  std::set<std::string> Files() const {
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(Shop->GetDatabasePath()))
      names.insert(entry.path().filename().string());
    return names;
  }

 private:
  TBRNLocalStatementManager* statement_ = nullptr;
};

// A query of a result of several megabytes: its row count, a column whose values
// are all different, and the column its rows are ordered by (-1: none;
// Descending: from the highest).
struct SpillCase {
  const char* Sql;
  int64_t Rows;
  size_t UniqueColumn;
  int OrderColumn;
  bool Descending;
};

int64_t RowsWithQtyOfTheFirst49() {
  std::set<int64_t> wanted;
  for (int64_t id = 1; id < 50; ++id) wanted.insert(QtyOf(id));
  int64_t rows = 0;
  for (int64_t id = 1; id <= kItems; ++id) rows += wanted.count(QtyOf(id)) != 0 ? 1 : 0;
  return rows;
}

// Each shape builds a result of several megabytes: every row reads back
// once (and in order where one is asked), and the database's folder holds
// the same files after the statement as before it.
TEST_F(ResultTableTest, AResultOfSeveralMegabytesReadsBackWholeAndLeavesNoFile) {
  const SpillCase cases[] = {
      {"SELECT ID, Qty, Note FROM Items WHERE ID > 0 ORDER BY Qty, ID", kItems, 0, 1, false},
      {"SELECT DISTINCT Note, Qty FROM Items", kItems, 0, -1, false},
      {"SELECT a.ID, b.Note FROM Items a JOIN Items b ON b.ID = a.ID WHERE a.Qty >= 0", kItems, 0,
       -1, false},
      {"SELECT ID, Note FROM Items WHERE Qty IN (SELECT Qty FROM Items WHERE ID < 50) "
       "ORDER BY ID DESC",
       RowsWithQtyOfTheFirst49(), 0, 0, true},
  };
  const std::set<std::string> before = Files();
  for (const SpillCase& c : cases) {
    SCOPED_TRACE(c.Sql);
    TBRNCursor& cursor = Built(c.Sql);
    const std::vector<std::vector<std::string>> rows = CursorRows(cursor);
    ASSERT_EQ(int64_t(rows.size()), c.Rows);
    std::set<std::string> unique;
    for (const auto& row : rows) unique.insert(row[c.UniqueColumn]);
    EXPECT_EQ(int64_t(unique.size()), c.Rows) << "rows lost or doubled";
    if (c.OrderColumn >= 0) {
      const auto column = size_t(c.OrderColumn);
      for (size_t i = 1; i < rows.size(); ++i) {
        const int64_t previous = std::stoll(rows[i - 1][column]);
        const int64_t next = std::stoll(rows[i][column]);
        ASSERT_TRUE(c.Descending ? previous >= next : previous <= next) << "row " << i;
      }
    }
    FreeBuilt();
    EXPECT_EQ(Files(), before);
  }
}

// A subquery's result without ORDER BY, DISTINCT, RANGE or a set operation
// keeps no index: its rows read back whole in the order written, also past
// the memory its file keeps, after HAVING took its one row away and per
// outer row of a correlated one, and leave no file.
TEST_F(ResultTableTest, SubqueryResultsWithoutAnIndexAnswerWhole) {
  int64_t underFifty = 0;
  int64_t qtyOfFirst100 = 0;
  for (int64_t id = 1; id <= kItems; ++id) underFifty += QtyOf(id) < 50 ? 1 : 0;
  for (int64_t id = 1; id <= 100; ++id) qtyOfFirst100 += QtyOf(id);
  struct AnswerCase {
    const char* Sql;
    int64_t Answer;
  };
  const AnswerCase cases[] = {
      {"SELECT COUNT(*) FROM Items o WHERE o.ID <= 20 AND o.Note IN "
       "(SELECT b.Note FROM Items a JOIN Items b ON b.ID = a.ID WHERE a.Qty >= 0)",
       20},
      {"SELECT COUNT(*) FROM Items WHERE ID < 10 AND NOT EXISTS "
       "(SELECT COUNT(*) FROM Items HAVING COUNT(*) < 0)",
       9},
      {"SELECT (SELECT COUNT(*) FROM Items WHERE Qty < 50)", underFifty},
      {"SELECT SUM((SELECT b.Qty + 0 FROM Items b WHERE b.ID = a.ID)) FROM Items a "
       "WHERE a.ID <= 100",
       qtyOfFirst100},
  };
  const std::set<std::string> before = Files();
  for (const AnswerCase& c : cases) {
    SCOPED_TRACE(c.Sql);
    const std::vector<std::vector<std::string>> rows = Query(c.Sql);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0][0], std::to_string(c.Answer));
    EXPECT_EQ(Files(), before);
  }
}

// A build that fails after most of its rows leaves no file behind, and
// the session's next query builds its own result as usual.
TEST_F(ResultTableTest, ABuildFailingMidwayLeavesNoFile) {
  const std::set<std::string> before = Files();
  const std::string failing =
      "SELECT ID, Note, CAST(CASE WHEN ID = " + std::to_string(kItems - 10) +
      " THEN 'x' ELSE '1' END AS INTEGER) FROM Items WHERE ID > 0 ORDER BY Qty";
  EXPECT_NE(Outcome([&] { Query(failing); }).first, 0);
  EXPECT_EQ(Files(), before);
  EXPECT_EQ(int64_t(Query("SELECT DISTINCT Qty FROM Items").size()), 101);
  EXPECT_EQ(Files(), before);
}

// The session keeps a closed result's manager for its next results, which
// take it whatever their shape: each reads exactly its own rows, also after
// a build that failed midway, and beside a result still open; a result of
// the same row size takes the manager kept, and another session's list
// never holds this one's.
TEST_F(ResultTableTest, KeptResultManagersServeTheSessionsNextResults) {
  TBRNTableManagers& managers = *Shop->TableManagers;
  // Over the first items: each shape gives rows a leaked row of another
  // result would change (count, order or values).
  struct ShapeCase {
    const char* Sql;
    std::vector<std::vector<std::string>> Rows;
  };
  const ShapeCase shapes[] = {
      // Quantities 37, 74 and 10.
      {"SELECT ID, Qty FROM Items WHERE ID <= 3 ORDER BY Qty DESC",
       {{"2", "74"}, {"1", "37"}, {"3", "10"}}},
      {"SELECT Note FROM Items WHERE ID = 2", {{NoteOf(2)}}},
      {"SELECT DISTINCT Qty * 0 FROM Items WHERE ID <= 40", {{"0"}}},
      {"SELECT Qty - Qty, COUNT(*) FROM Items WHERE ID <= 5 GROUP BY Qty - Qty", {{"0", "5"}}},
      {"SELECT a.ID, b.ID, a.Qty + b.Qty FROM Items a JOIN Items b ON b.ID = a.ID + 1 "
       "WHERE a.ID = 7",
       {{"7", "8", std::to_string(QtyOf(7) + QtyOf(8))}}},
      {"SELECT ID FROM Items WHERE ID <= 2 UNION SELECT ID + 10 FROM Items WHERE ID <= 1",
       {{"1"}, {"2"}, {"11"}}},
  };
  for (int round = 0; round < 2; ++round) {
    for (const ShapeCase& c : shapes) {
      SCOPED_TRACE(c.Sql);
      EXPECT_EQ(Query(c.Sql), c.Rows);
      EXPECT_GE(managers.KeptResultManagerCount(), 1u);
    }
  }

  // A result of the row size of one kept takes that manager.
  const char* ordered = "SELECT ID, Qty FROM Items WHERE ID <= 3 ORDER BY Qty DESC";
  EXPECT_EQ(Query(ordered), shapes[0].Rows);
  const size_t kept = managers.KeptResultManagerCount();
  TBRNCursor& open = Built(ordered);
  EXPECT_EQ(managers.KeptResultManagerCount(), kept - 1);

  // Results built, read and freed while that one stays open, one of them
  // failing midway with many rows written: the open one keeps its rows.
  const std::string failing =
      "SELECT ID, Qty, CAST(CASE WHEN ID = " + std::to_string(kItems - 10) +
      " THEN 'x' ELSE '1' END AS INTEGER) FROM Items WHERE ID > 0 ORDER BY Qty";
  EXPECT_NE(Outcome([&] { Query(failing); }).first, 0);
  for (const ShapeCase& c : shapes) EXPECT_EQ(Query(c.Sql), c.Rows) << c.Sql;
  EXPECT_EQ(CursorRows(open), shapes[0].Rows);
  FreeBuilt();

  // Another session of the process builds and frees its own results
  // beside this one's kept managers, and keeps its own.
  std::unique_ptr<TBRNLocalSessionManager> other = Env.OpenSession("Other");
  other->Login("Administrator", "GlenHarbor");
  auto* shop = static_cast<TBRNLocalDatabaseManager*>(other->OpenDatabase("Shop", kBRNLockShared));
  const size_t ownKept = managers.KeptResultManagerCount();
  auto* statement = static_cast<TBRNLocalStatementManager*>(shop->PrepareStatement(ordered));
  statement->RequestSensitive = false;
  TBRNCursor* theirs = statement->ExecuteStatement();
  ASSERT_NE(theirs, nullptr);
  EXPECT_EQ(CursorRows(*theirs), shapes[0].Rows);
  TBRNLocalStatementManager::FreeStatement(statement);
  EXPECT_EQ(managers.KeptResultManagerCount(), ownKept);
  EXPECT_EQ(shop->TableManagers->KeptResultManagerCount(), 1u);
  TBRNDatabaseManager* closing = shop;
  other->CloseDatabase(closing);
}

// While a built result is open, its table is nobody's name: a statement of
// the same session neither reads it nor finds the name taken, and the
// catalog's lists hold nothing more than before.
TEST_F(ResultTableTest, AnOpenResultIsNotInTheCatalog) {
  TBRNSchema& schema = *Shop->Catalog->DefaultSchema;
  const int32_t temporaryTables = schema.TemporaryTables->Count();
  TBRNCursor& cursor = Built("SELECT DISTINCT Qty FROM Items");
  EXPECT_EQ(schema.TemporaryTables->Count(), temporaryTables);
  // The name a result would have had in the temporary tables.
  EXPECT_NE(Outcome([&] { Query("SELECT * FROM Result1"); }).first, 0);
  EXPECT_EQ(Outcome([&] {
              TBRNLocalStatementManager* create =
                  Prepare("CREATE TEMPORARY TABLE Result1 (A INTEGER)");
              try {
                create->ExecuteStatement();
              } catch (...) {
                Free(create);
                throw;
              }
              Free(create);
            }),
            std::make_pair(0, std::string()));
  EXPECT_EQ(Query("SELECT * FROM Result1").size(), 0u);
  EXPECT_EQ(CursorRows(cursor).size(), 101u);
}

// A forked process with its own session builds a result of its own beside
// this one's and never sees this one's; this one still reads its own rows
// after the other has come and gone.
TEST_F(ResultTableTest, AnotherProcessNeitherSeesNorDisturbsAnOpenResult) {
  const std::string sql = "SELECT ID, Qty, Note FROM Items WHERE ID > 0 ORDER BY Qty, ID";
  TBRNCursor& cursor = Built(sql);
  const std::set<std::string> opened = Files();
  const pid_t pid = Fork([&] {
    // A session of its own, with every file opened anew.
    std::unique_ptr<TBRNLocalSessionManager> other = Env.OpenSession("Child");
    other->Login("Administrator", "GlenHarbor");
    TBRNDatabaseManager* shop = other->OpenDatabase("Shop", kBRNLockShared);
    int rc = 0;
    for (const char* name : {"Result1", "Result2"}) {
      auto outcome = Outcome([&] {
        auto* statement = static_cast<TBRNLocalStatementManager*>(
            static_cast<TBRNLocalDatabaseManager*>(shop)->PrepareStatement(
                std::string("SELECT * FROM ") + name));
        TBRNLocalStatementManager::FreeStatement(statement);
      });
      if (outcome.first == 0) rc = 2;
    }
    auto* statement = static_cast<TBRNLocalStatementManager*>(
        static_cast<TBRNLocalDatabaseManager*>(shop)->PrepareStatement(sql));
    statement->RequestSensitive = false;
    TBRNCursor* own = statement->ExecuteStatement();
    if (own == nullptr || int64_t(CursorRows(*own).size()) != kItems) rc = 3;
    TBRNLocalStatementManager::FreeStatement(statement);
    other->CloseDatabase(shop);
    return rc;
  });
  EXPECT_EQ(Wait(pid), 0);
  // The other process's clean close may end the epoch of unsynced writes
  // it found on Items (its files synced, the marks gone): that is no
  // file of the result.
  const auto withoutEpochMarks = [](std::set<std::string> names) {
    std::erase_if(names, [](const std::string& name) {
      return name.ends_with(".Unsynced") || name.ends_with(".Before");
    });
    return names;
  };
  EXPECT_EQ(withoutEpochMarks(Files()), withoutEpochMarks(opened));
  const std::vector<std::vector<std::string>> rows = CursorRows(cursor);
  ASSERT_EQ(int64_t(rows.size()), kItems);
  for (size_t i = 1; i < rows.size(); ++i)
    ASSERT_LE(std::stoll(rows[i - 1][1]), std::stoll(rows[i][1])) << "row " << i;
}

}  // namespace
}  // namespace brn::testing
