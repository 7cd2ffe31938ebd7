// Indexes over long text keys kept sound by DELETE and UPDATE: rows whose
// keys fill a good part of a VARCHAR(80) column, deleted and re-keyed by the
// primary key, through the text index itself, or over a range of it; after
// each round a range read over the text index returns the rows the table
// holds, and VERIFY TABLE finds nothing.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "execution/queries/query_test_support.h"
#include "foundation/text/exception.h"
#include "foundation/text/string_list.h"

namespace brn::testing {
namespace {

struct IndexUpkeepTest : QueryTest {
  // A table with a primary key and indexes on a long text and an integer.
  void CreateUpkeepTable(const std::string& table) {
    Query("CREATE TABLE " + table +
          " (ID INTEGER NOT NULL PRIMARY KEY, Name VARCHAR(80), Qty INTEGER)");
    Query("CREATE INDEX ByName ON " + table + " (Name)");
    Query("CREATE INDEX ByQty ON " + table + " (Qty)");
  }
  // Whether VERIFY TABLE found anything.
  bool VerifyFindsErrors(const std::string& table) {
    TBRNLocalStatementManager* statement = Prepare("VERIFY TABLE " + table);
    bool result = false;
    try {
      statement->ExecuteStatement();
      result = statement->ExecutionResult;
    } catch (...) {
      Free(statement);
      throw;
    }
    Free(statement);
    return result;
  }
};

std::string upkeepName(std::mt19937& random) {
  // Up to 77 characters: three rounds of appending stay within the column.
  int32_t length = std::uniform_int_distribution<int32_t>(35, 77)(random);
  std::string name;
  for (int32_t i = 0; i < length; ++i)
    name += char('a' + std::uniform_int_distribution<int32_t>(0, 25)(random));
  return name;
}

TEST_F(IndexUpkeepTest, LongTextKeysStaySoundUnderDeleteAndUpdate) {
  using Model = std::map<int32_t, std::string>;
  struct Case {
    const char* Name;
    // One round of changes on the table and on the model.
    std::function<void(IndexUpkeepTest&, const std::string&, Model&, std::mt19937&)> Round;
  };
  auto pick = [](const Model& rows, std::mt19937& random) {
    auto it = rows.begin();
    std::advance(it, std::uniform_int_distribution<size_t>(0, rows.size() - 1)(random));
    return it->first;
  };
  const std::vector<Case> cases{
      {"by the primary key",
       [&](IndexUpkeepTest& t, const std::string& table, Model& rows, std::mt19937& random) {
         int32_t gone = pick(rows, random);
         t.Query("DELETE FROM " + table + " WHERE ID = " + std::to_string(gone));
         rows.erase(gone);
         int32_t changed = pick(rows, random);
         rows[changed] = upkeepName(random);
         t.Query("UPDATE " + table + " SET Name = '" + rows[changed] +
                 "' WHERE ID = " + std::to_string(changed));
       }},
      {"through the text index",
       [&](IndexUpkeepTest& t, const std::string& table, Model& rows, std::mt19937& random) {
         int32_t gone = pick(rows, random);
         t.Query("DELETE FROM " + table + " WHERE Name = '" + rows[gone] + "'");
         rows.erase(gone);
         int32_t changed = pick(rows, random);
         std::string name = upkeepName(random);
         t.Query("UPDATE " + table + " SET Name = '" + name + "' WHERE Name = '" + rows[changed] +
                 "'");
         rows[changed] = name;
       }},
      {"over a range of the text index",
       [&](IndexUpkeepTest& t, const std::string& table, Model& rows, std::mt19937& random) {
         int32_t gone = pick(rows, random);
         t.Query("DELETE FROM " + table + " WHERE Name = '" + rows[gone] + "'");
         rows.erase(gone);
         std::string from(1, char('a' + std::uniform_int_distribution<int32_t>(0, 25)(random)));
         t.Query("UPDATE " + table + " SET Name = Name || 'x' WHERE Name >= '" + from + "'");
         for (auto& [id, name] : rows)
           if (name >= from) name += 'x';
       }},
  };
  int32_t tables = 0;
  for (const Case& c : cases) {
    // Seeds whose rounds split and merge the text index's leaves.
    for (uint32_t seed : {7u, 11u, 12u, 19u}) {
      SCOPED_TRACE(std::string(c.Name) + ", seed " + std::to_string(seed));
      const std::string table = "T" + std::to_string(++tables);
      CreateUpkeepTable(table);
      std::mt19937 random(seed);
      Model rows;
      int32_t count = std::uniform_int_distribution<int32_t>(45, 60)(random);
      for (int32_t id = 1; id <= count; ++id) {
        rows[id] = upkeepName(random);
        Query("INSERT INTO " + table + " VALUES (" + std::to_string(id) + ", '" + rows[id] + "', " +
              std::to_string(id % 7) + ")");
      }
      for (int32_t round = 1; round <= 3; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        bool sound = false;
        try {
          c.Round(*this, table, rows, random);
          std::vector<std::vector<std::string>> expected;
          for (const auto& [id, name] : rows)
            if (name >= "c") expected.push_back({name});
          std::sort(expected.begin(), expected.end());
          std::vector<std::vector<std::string>> read =
              Query("SELECT Name FROM " + table + " WHERE Name >= 'c' ORDER BY Name");
          EXPECT_EQ(read, expected);
          bool errors = VerifyFindsErrors(table);
          EXPECT_FALSE(errors);
          sound = read == expected && !errors;
        } catch (const EBRNException& error) {
          ADD_FAILURE() << error.ErrorCode << " " << error.ErrorMessage;
        }
        if (!sound) break;
      }
    }
  }
}

// Inside a transaction whose earlier statements left every index's leaves
// dirty, a statement of several rows that fails at its third row (its key
// taken, a value of the unique index taken, a CHECK) takes back the two
// rows it put in, keys and all, and nothing else: the transaction goes on
// into the same leaves, and its COMMIT keeps exactly the rows of the
// statements that succeeded, its ROLLBACK none, as every index reads them.
TEST_F(IndexUpkeepTest, AStatementFailingInATransactionTakesBackOnlyItsOwnRows) {
  struct Case {
    const char* Name;
    const char* ThirdRow;  // ID, U, A, Qty
    bool Commit;
  };
  const Case cases[] = {
      {"the key taken", "(5, 9005, 1, 1)", true},
      {"a unique value taken", "(9003, 5, 1, 1)", false},
      {"a CHECK", "(9003, 9005, 1, -1)", true},
      {"the key taken, rolled back", "(5, 9005, 1, 1)", false},
  };
  int32_t tables = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    const std::string table = "F" + std::to_string(++tables);
    Query("CREATE TABLE " + table +
          " (ID INTEGER NOT NULL PRIMARY KEY, U INTEGER UNIQUE, A INTEGER, "
          "Qty INTEGER CHECK (Qty >= 0))");
    Query("CREATE INDEX " + table + "ByA ON " + table + " (A)");
    std::vector<std::vector<std::string>> committed;
    auto row = [](int32_t id) {
      return std::vector<std::string>{std::to_string(id), std::to_string(id % 13)};
    };
    auto insert = [&](int32_t id) {
      Query("INSERT INTO " + table + " VALUES (" + std::to_string(id) + ", " + std::to_string(id) +
            ", " + std::to_string(id % 13) + ", 0)");
    };
    for (int32_t id = 1; id <= 300; ++id) {
      insert(id);
      committed.push_back(row(id));
    }
    Shop->StartTransaction(TBRNStringsList(), -1);
    std::vector<std::vector<std::string>> added;
    for (int32_t id = 301; id <= 400; ++id) {
      insert(id);
      added.push_back(row(id));
    }
    EXPECT_THROW(Query("INSERT INTO " + table + " VALUES (9001, 9001, 2, 0), (1150, 9002, 3, 0), " +
                       c.ThirdRow),
                 EBRNException);
    // Into the leaves the failed statement had changed.
    for (int32_t id : {401, 151 + 1000, 9001}) {
      insert(id);
      added.push_back(row(id));
    }
    if (c.Commit) {
      Shop->Commit(false, false);
      committed.insert(committed.end(), added.begin(), added.end());
    } else {
      Shop->Rollback();
    }
    std::sort(committed.begin(), committed.end());
    auto sorted = [](std::vector<std::vector<std::string>> rows) {
      std::sort(rows.begin(), rows.end());
      return rows;
    };
    // Read through the key, each index and the rows in order.
    EXPECT_EQ(sorted(Query("SELECT ID, A FROM " + table + " WHERE ID > 0")), committed);
    EXPECT_EQ(sorted(Query("SELECT ID, A FROM " + table + " WHERE U > 0")), committed);
    EXPECT_EQ(sorted(Query("SELECT ID, A FROM " + table + " WHERE A >= 0")), committed);
    EXPECT_EQ(sorted(Query("SELECT ID, A FROM " + table + " WHERE Qty + 0 = 0")), committed);
    EXPECT_FALSE(VerifyFindsErrors(table));
  }
}

}  // namespace
}  // namespace brn::testing
