/*
 * Checks GetTableNameFromSQL on a table of statements: comments, string literals and a subquery in
 * the select list must not mislead it, quotes and aliases are dropped, and joins, comma lists,
 * derived tables, statements with no table and empty text must all give an empty name.
 */
#include "platform/datasets/sql_text.h"

#include <gtest/gtest.h>

#include <string>

namespace brn {
namespace {

// The table a provider writes back to: only a statement on exactly one
// named table gives one.
TEST(SqlTextTest, TableNameOfTheStatement) {
  // Each case pairs a statement with the name expected back; an empty name means no single table.
  const struct {
    const char* sql;
    const char* table;
  } cases[] = {
      {"SELECT * FROM Items", "Items"},
      {"select a, (SELECT MAX(b) FROM Other) FROM \"My Items\" i WHERE a > 1", "My Items"},
      {"SELECT * FROM Shop.Items AS i ORDER BY 1", "Shop.Items"},
      {"SELECT * -- FROM Wrong\r\n FROM /* Wrong2 */ Items;", "Items"},
      {"SELECT 'FROM Wrong' FROM Items", "Items"},
      {"INSERT INTO Items VALUES (1)", "Items"},
      {"UPDATE Items SET a = 1", "Items"},
      {"DELETE FROM Items WHERE a = 1", "Items"},
      {"SELECT * FROM Items, Orders", ""},
      {"SELECT * FROM Items i JOIN Orders o ON i.a = o.a", ""},
      {"SELECT * FROM Items INNER JOIN Orders ON Items.a = Orders.a", ""},
      {"SELECT * FROM (SELECT * FROM Items) d", ""},
      {"SELECT 1", ""},
      {"CREATE TABLE Items (a INTEGER)", ""},
      {"", ""},
  };
  // The statement goes into the failure message, so a failing case names itself.
  for (const auto& c : cases) EXPECT_EQ(GetTableNameFromSQL(c.sql), c.table) << c.sql;
}

}  // namespace
}  // namespace brn
