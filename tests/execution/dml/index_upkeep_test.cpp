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

}  // namespace
}  // namespace brn::testing
