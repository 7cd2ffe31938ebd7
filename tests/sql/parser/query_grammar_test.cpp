// Tree shapes and error messages of the query grammar and the data
// statements (SELECT, TABLE, INSERT, UPDATE, DELETE), as tables of (text,
// flags, printed tree or "error <line>:<column> <message>"). A query prints
// its twelve fixed positions: parameters, set operation, select list, 3, 4,
// INTO, FROM, WHERE, GROUP BY, HAVING, set operand, ORDER BY (then RANGE and
// the join markers when written).

#include <gtest/gtest.h>

#include <string>

#include "sql/parser/statement_support.h"
#include "sql/tree/expr_token.h"
#include "sql/tree/query_layout.h"

namespace brn {
namespace {

using testing::kStatementFlags;
using testing::ParseStatementAndPrint;
using testing::ParseStatementText;
using testing::TreeHolder;

// One table row: the text, the parse flags it is parsed with, and the expected printout or "error
// <line>:<column> <message>".
struct StatementCase {
  const char* Text;
  // The flags decide which constructs are allowed. The same "SELECT 1" parses under kQ but fails
  // with flags 0, reporting "query expression not allowed".
  TBRNParseFlags Flags;
  const char* Expected;
};

// Runs each row through ParseStatementAndPrint with its own flags. EXPECT_EQ lets the remaining
// rows run after a mismatch, and the text is streamed into the failure message.
void checkQueryCases(std::initializer_list<StatementCase> cases) {
  for (const StatementCase& c : cases)
    EXPECT_EQ(ParseStatementAndPrint(c.Text, c.Flags), c.Expected) << "text: " << c.Text;
}

// kQ is the default flag set for the rows; cases that need more add pcInto, pcDynamicParams or
// pcNoRange to it.
constexpr TBRNParseFlags kQ = kStatementFlags;
// pcDatabaseQualifier is what admits a three-part name such as d.s.t. Under kQ the same name fails
// at its second dot, column 18, with "database qualifier not allowed".
constexpr TBRNParseFlags kQualified = kStatementFlags | pcDatabaseQualifier;

// Select items print as SelectItem and show the alias as AS, whether it was written with AS, bare,
// or as a quoted identifier. The list's tag is All unless DISTINCT is written. WHERE is wrapped in
// a List while HAVING stands bare at its position. GROUP BY items are OrderItems with two
// positions, the collation after the expression; ORDER BY items add a third for the direction, nil
// when none is written. TABLE Orders prints the same shape as a SELECT * over Orders.
TEST(QueryGrammar, SelectListAndClauses) {
  // RANGE 5 without TO prints Range(5, nil), so the upper bound is optional and stays nil when
  // omitted.
  checkQueryCases({
      {"SELECT 1", kQ,
       "Query(List, List, List:All(SelectItem(1)), nil, nil, nil, nil, nil, nil, nil, nil, nil)"},
      {"SELECT DISTINCT a, b AS x, c y FROM t", kQ,
       "Query(List, List, List:Distinct(SelectItem(a), SelectItem AS x(b), SelectItem AS y(c)), "
       "nil, nil, nil, List(TableReference t(nil, List, List)), nil, nil, nil, nil, nil)"},
      {"select all * from t", kQ,
       "Query(List, List, List:All(SelectItem(*)), nil, nil, nil, "
       "List(TableReference t(nil, List, List)), nil, nil, nil, nil, nil)"},
      {"SELECT t.*, t.a + 1 \"Sum\" FROM t", kQ,
       "Query(List, List, List:All(SelectItem(t.*), SelectItem AS Sum((t.a + 1))), nil, nil, nil, "
       "List(TableReference t(nil, List, List)), nil, nil, nil, nil, nil)"},
      {"SELECT a INTO x, ? FROM t", kQ | pcInto,
       "Query(List, List, List:All(SelectItem(a)), nil, nil, List(x, ?), "
       "List(TableReference t(nil, List, List)), nil, nil, nil, nil, nil)"},
      {"SELECT a FROM t WHERE a > 1 AND b CONTAINS 'x' GROUP BY a, t.b COLLATE ANSI "
       "HAVING a > 2 ORDER BY a DESC, b COLLATE ANSI_CI ASC, 2",
       kQ,
       "Query(List, List, List:All(SelectItem(a)), nil, nil, nil, "
       "List(TableReference t(nil, List, List)), List(((a > 1) AND (b CONTAINS 'x'))), "
       "List(OrderItem(a, nil), OrderItem(t.b, List:Collate(CollationName ANSI))), (a > 2), nil, "
       "List(OrderItem(a, nil, List:Descending), "
       "OrderItem(b, List:Collate(CollationName ANSI_CI), List:Ascending), "
       "OrderItem(2, nil, nil)))"},
      // The markers follow the twelve positions, only when written.
      {"SELECT a FROM t ORDER BY a RANGE 1 TO ? NOJOINOPTIMIZE JOINOPTIMIZECOSTS", kQ,
       "Query(List, List, List:All(SelectItem(a)), nil, nil, nil, "
       "List(TableReference t(nil, List, List)), nil, nil, nil, nil, List(OrderItem(a, nil, nil)), "
       "List:Range(1, ?), List:NoJoinOptimize, List:JoinOptimizeCosts)"},
      {"SELECT a FROM t NOJOINOPTIMIZE", kQ,
       "Query(List, List, List:All(SelectItem(a)), nil, nil, nil, "
       "List(TableReference t(nil, List, List)), nil, nil, nil, nil, nil, List:NoJoinOptimize)"},
      {"SELECT a FROM t RANGE 5", kQ,
       "Query(List, List, List:All(SelectItem(a)), nil, nil, nil, "
       "List(TableReference t(nil, List, List)), nil, nil, nil, nil, nil, List:Range(5, nil))"},
      {"TABLE Orders", kQ,
       "Query(List, List, List:All(SelectItem(*)), nil, nil, nil, "
       "List(TableReference Orders(nil, List, List)), nil, nil, nil, nil, nil)"},
      {"TABLE Orders o", kQ,
       "Query(List, List, List:All(SelectItem(*)), nil, nil, nil, "
       "List(TableReference Orders AS o(nil, List, List)), nil, nil, nil, nil, nil)"},
      {"SELECT a FROM t WHERE a > (SELECT MAX_B FROM u)", kQ,
       "Query(List, List, List:All(SelectItem(a)), nil, nil, nil, "
       "List(TableReference t(nil, List, List)), List((a > Query(List, List, "
       "List:All(SelectItem(MAX_B)), nil, nil, nil, List(TableReference u(nil, List, List)), "
       "nil, nil, nil, nil, nil))), nil, nil, nil, nil)"},
  });
}

// db.t and Information.t print alike, so the loop below checks which field receives the first
// part. A quoted identifier turns an embedded doubled quote into one quote, and the quoted keyword
// "where" is accepted as a correlation name. A derived table prints its correlation name twice, as
// name and as alias.
TEST(QueryGrammar, TableNamesAndCorrelationNames) {
  checkQueryCases({
      {"SELECT a FROM db.t", kQ,
       "Query(List, List, List:All(SelectItem(a)), nil, nil, nil, "
       "List(TableReference db.t(nil, List, List)), nil, nil, nil, nil, nil)"},
      {"SELECT a FROM Information.t", kQ,
       "Query(List, List, List:All(SelectItem(a)), nil, nil, nil, "
       "List(TableReference Information.t(nil, List, List)), nil, nil, nil, nil, nil)"},
      {"SELECT a FROM d.s.t AS x", kQualified,
       "Query(List, List, List:All(SelectItem(a)), nil, nil, nil, "
       "List(TableReference d.s.t AS x(nil, List, List)), nil, nil, nil, nil, nil)"},
      {"SELECT a FROM \"my \"\"t\"\"\" \"where\"", kQ,
       "Query(List, List, List:All(SelectItem(a)), nil, nil, nil, "
       "List(TableReference my \"t\" AS where(nil, List, List)), nil, nil, nil, nil, nil)"},
      {"SELECT x FROM (SELECT a FROM t) AS d", kQ,
       "Query(List, List, List:All(SelectItem(x)), nil, nil, nil, "
       "List(TableReference:DerivedTable d AS d(Query(List, List, List:All(SelectItem(a)), "
       "nil, nil, nil, List(TableReference t(nil, List, List)), nil, nil, nil, nil, nil), "
       "List, List)), nil, nil, nil, nil, nil)"},
  });
  // Two parts name a database, unless the first is one of the two schemas.
  struct TwoParts {
    // The statement text whose first FROM entry is inspected.
    const char* Text;
    // Expected GetDatabaseName result; empty when the first part is taken as a schema.
    const char* Database;
    // Expected SchemaName; empty when the first part is taken as a database.
    const char* Schema;
  };
  // default and INFORMATION are the two first parts taken as schemas, and the spelling written in
  // the text is kept in SchemaName.
  for (const TwoParts& c : {TwoParts{"SELECT a FROM db.t", "db", ""},
                            TwoParts{"SELECT a FROM default.t", "", "default"},
                            TwoParts{"SELECT a FROM INFORMATION.t", "", "INFORMATION"}}) {
    TreeHolder query = ParseStatementText(c.Text);
    // qpFrom selects the FROM list, and Argument(0) its first table reference.
    const TBRNExprToken* table = query->Argument(qpFrom)->Argument(0);
    // Name holds only the last part, whatever the first part became.
    EXPECT_EQ(table->Name, "t") << c.Text;
    EXPECT_EQ(table->GetDatabaseName(), c.Database) << c.Text;
    EXPECT_EQ(table->SchemaName, c.Schema) << c.Text;
  }
}

// Joins do not form a nested tree. Every joined table is also an entry of the flat FROM list in
// text order, and each join entry goes into the join list of an earlier entry. An entry names its
// target by correlation name when one is given (-> q), and a row comparison in ON prints as
// ROW(...) = ROW(...).
TEST(QueryGrammar, JoinLists) {
  // In "A JOIN B ON x = y, C" the comma attaches the cross join to A, not B, because A is the last
  // table reached through a comma; B's own list stays empty.
  checkQueryCases({
      // Each join entry goes into the join list of the table it follows.
      {"SELECT a FROM A JOIN B ON A.x = B.x LEFT JOIN C ON B.y = C.y", kQ,
       "Query(List, List, List:All(SelectItem(a)), nil, nil, nil, "
       "List(TableReference A(nil, List, List(Join:InnerJoin -> B((A.x = B.x)))), "
       "TableReference B(nil, List, List(Join:LeftJoin -> C((B.y = C.y)))), "
       "TableReference C(nil, List, List)), nil, nil, nil, nil, nil)"},
      // A comma adds a cross join entry to the previous comma-separated table.
      {"SELECT a FROM A, B, C", kQ,
       "Query(List, List, List:All(SelectItem(a)), nil, nil, nil, "
       "List(TableReference A(nil, List, List(Join:CrossJoin -> B)), "
       "TableReference B(nil, List, List(Join:CrossJoin -> C)), "
       "TableReference C(nil, List, List)), nil, nil, nil, nil, nil)"},
      {"SELECT a FROM A JOIN B ON x = y, C", kQ,
       "Query(List, List, List:All(SelectItem(a)), nil, nil, nil, "
       "List(TableReference A(nil, List, List(Join:InnerJoin -> B((x = y)), Join:CrossJoin -> C)), "
       "TableReference B(nil, List, List), TableReference C(nil, List, List)), "
       "nil, nil, nil, nil, nil)"},
      {"SELECT a FROM A p INNER JOIN B AS q ON p.x = q.x RIGHT OUTER JOIN C ON 1 = 1 "
       "LEFT OUTER JOIN D ON (p.x, q.x) = (1, 2)",
       kQ,
       "Query(List, List, List:All(SelectItem(a)), nil, nil, nil, "
       "List(TableReference A AS p(nil, List, List(Join:InnerJoin -> q((p.x = q.x)))), "
       "TableReference B AS q(nil, List, List(Join:RightJoin -> C((1 = 1)))), "
       "TableReference C(nil, List, List(Join:LeftJoin -> D((ROW(p.x, q.x) = ROW(1, 2))))), "
       "TableReference D(nil, List, List)), nil, nil, nil, nil, nil)"},
      {"SELECT a FROM A, B JOIN C ON b = c, D", kQ,
       "Query(List, List, List:All(SelectItem(a)), nil, nil, nil, "
       "List(TableReference A(nil, List, List(Join:CrossJoin -> B)), "
       "TableReference B(nil, List, List(Join:InnerJoin -> C((b = c)), Join:CrossJoin -> D)), "
       "TableReference C(nil, List, List), TableReference D(nil, List, List)), "
       "nil, nil, nil, nil, nil)"},
  });
}

// JoinTable points at a FROM list entry, so it is compared by address with the entries at indexes
// 1 and 2.
TEST(QueryGrammar, JoinEntriesReferToTheFromListEntries) {
  TreeHolder query = ParseStatementText("SELECT a FROM A JOIN B ON x = y, C");
  const TBRNExprToken* from = query->Argument(qpFrom);
  // trJoins is the join-list position of a table reference, its third printed position.
  const TBRNExprToken* joins = from->Argument(0)->Argument(trJoins);
  // A holds both entries: the inner join to B and the cross join to C that the comma added.
  ASSERT_EQ(joins->ArgumentCount(), 2);
  EXPECT_EQ(joins->Argument(0)->JoinTable, from->Argument(1));
  EXPECT_EQ(joins->Argument(1)->JoinTable, from->Argument(2));
  // The copy's join entries point into the copy.
  TreeHolder copy(CopyExprTree(query.Get()));
  // CopyExprTree has to redirect JoinTable into the new tree. An entry still pointing at the
  // original would fail the comparison below, because the two trees' entries have different
  // addresses.
  const TBRNExprToken* copiedFrom = copy->Argument(qpFrom);
  EXPECT_EQ(copiedFrom->Argument(0)->Argument(trJoins)->Argument(0)->JoinTable,
            copiedFrom->Argument(1));
}

// The set operand is position 10 of the left query, and the right query records the operator in
// its position 1. A chain nests to the right whatever the operators, so the parenthesised EXCEPT
// ALL case has the same nesting as the plain EXCEPT chain. A trailing ORDER BY lands in position
// 11 of the outermost query.
TEST(QueryGrammar, SetOperationsAndOrderByPlacement) {
  checkQueryCases({
      {"SELECT 1 UNION SELECT 2", kQ,
       "Query(List, List, List:All(SelectItem(1)), nil, nil, nil, nil, nil, nil, nil, "
       "Query(List, List:Union, List:All(SelectItem(2)), nil, nil, nil, nil, nil, nil, nil, nil, "
       "nil), nil)"},
      // ORDER BY after the last operand belongs to the first query.
      {"SELECT a FROM t UNION ALL SELECT b FROM u ORDER BY a", kQ,
       "Query(List, List, List:All(SelectItem(a)), nil, nil, nil, "
       "List(TableReference t(nil, List, List)), nil, nil, nil, "
       "Query(List, List:UnionAll, List:All(SelectItem(b)), nil, nil, nil, "
       "List(TableReference u(nil, List, List)), nil, nil, nil, nil, nil), "
       "List(OrderItem(a, nil, nil)))"},
      // A chain nests: the second operand holds the third.
      {"SELECT a FROM t EXCEPT SELECT b FROM u INTERSECT ALL SELECT c FROM v", kQ,
       "Query(List, List, List:All(SelectItem(a)), nil, nil, nil, "
       "List(TableReference t(nil, List, List)), nil, nil, nil, "
       "Query(List, List:Except, List:All(SelectItem(b)), nil, nil, nil, "
       "List(TableReference u(nil, List, List)), nil, nil, nil, "
       "Query(List, List:IntersectAll, List:All(SelectItem(c)), nil, nil, nil, "
       "List(TableReference v(nil, List, List)), nil, nil, nil, nil, nil), nil), nil)"},
      {"SELECT a FROM t EXCEPT ALL (SELECT b FROM u INTERSECT SELECT c FROM v) ORDER BY 1", kQ,
       "Query(List, List, List:All(SelectItem(a)), nil, nil, nil, "
       "List(TableReference t(nil, List, List)), nil, nil, nil, "
       "Query(List, List:ExceptAll, List:All(SelectItem(b)), nil, nil, nil, "
       "List(TableReference u(nil, List, List)), nil, nil, nil, "
       "Query(List, List:Intersect, List:All(SelectItem(c)), nil, nil, nil, "
       "List(TableReference v(nil, List, List)), nil, nil, nil, nil, nil), nil), "
       "List(OrderItem(1, nil, nil)))"},
      // Without ORDER BY a trailing RANGE is read by the last operand ...
      {"SELECT a FROM t UNION SELECT b FROM u RANGE 1 TO 10", kQ,
       "Query(List, List, List:All(SelectItem(a)), nil, nil, nil, "
       "List(TableReference t(nil, List, List)), nil, nil, nil, "
       "Query(List, List:Union, List:All(SelectItem(b)), nil, nil, nil, "
       "List(TableReference u(nil, List, List)), nil, nil, nil, nil, nil, List:Range(1, 10)), "
       "nil)"},
      // ... after an ORDER BY by the first query, which read the ORDER BY.
      {"SELECT a FROM t UNION SELECT b FROM u ORDER BY a RANGE 1 TO 10", kQ,
       "Query(List, List, List:All(SelectItem(a)), nil, nil, nil, "
       "List(TableReference t(nil, List, List)), nil, nil, nil, "
       "Query(List, List:Union, List:All(SelectItem(b)), nil, nil, nil, "
       "List(TableReference u(nil, List, List)), nil, nil, nil, nil, nil), "
       "List(OrderItem(a, nil, nil)), List:Range(1, 10))"},
  });
}

// Text holds the source captured for a node. A select item's text runs to the token that ends it,
// so "a + 1 AS x" captures "a + 1 " with its space, and the qualified wildcard t.* captures only
// "*". A parenthesised query's text excludes the parentheses and the leading space but keeps the
// trailing space, as "SELECT b FROM u " shows. Parenthesized is set on the derived table and the
// operand, not on the outer query.
TEST(QueryGrammar, CapturedTextAndFlags) {
  TreeHolder query = ParseStatementText(
      "SELECT a + 1 AS x, t.*, * FROM (SELECT a FROM t) d UNION ( SELECT b FROM u )");
  const TBRNExprToken* items = query->Argument(qpSelectList);
  EXPECT_EQ(items->Argument(0)->Text, "a + 1 ");
  EXPECT_EQ(items->Argument(1)->Text, "*");
  EXPECT_EQ(items->Argument(2)->Text, "*");
  const TBRNExprToken* derived = query->Argument(qpFrom)->Argument(0);
  EXPECT_EQ(derived->Text, "SELECT a FROM t");
  EXPECT_TRUE(derived->Parenthesized);
  EXPECT_EQ(derived->Name, "d");
  const TBRNExprToken* operand = query->Argument(qpSetOperand);
  EXPECT_EQ(operand->Text, "SELECT b FROM u ");
  EXPECT_TRUE(operand->Parenthesized);
  EXPECT_FALSE(query->Parenthesized);

  // Positions: the query on SELECT, a table reference on the first part of
  // its name, a join entry on its keyword.
  TreeHolder joined = ParseStatementText("SELECT a\nFROM  db.t\n  LEFT JOIN u ON 1 = 1");
  // Line and Column are both 1-based.
  EXPECT_EQ(joined->Line, 1);
  EXPECT_EQ(joined->Column, 1);
  const TBRNExprToken* table = joined->Argument(qpFrom)->Argument(0);
  EXPECT_EQ(table->Line, 2);
  EXPECT_EQ(table->Column, 7);
  // Position counts characters from 1 across the whole text, newline included: "SELECT a\n" takes
  // 9 and "FROM  " 6 more, so db starts at 16. Column restarts on each line and gives 7.
  EXPECT_EQ(table->Position, 16);
  const TBRNExprToken* join = table->Argument(trJoins)->Argument(0);
  EXPECT_EQ(join->Line, 3);
  EXPECT_EQ(join->Column, 3);
}

// A Missing error sits on the last character of the text: "SELECT a FROM" reports 1:13, and on a
// later line the column counts within that line, as in 3:5 for "WHERE". Without FROM, ORDER is
// read as a bare alias, so "SELECT 1 ORDER BY 1" fails on BY at 16 rather than on ORDER.
TEST(QueryGrammar, Errors) {
  // pcInto admits INTO only in the outer query; inside the IN subquery it still fails at 38. The
  // schema case uses pcQueries | pcColumnQualifier instead of kQ, so s.t fails on its dot at 16,
  // while a two-part name parses under kQ, as db.t does above.
  checkQueryCases({
      {"SELECT 1", 0, "error 1:1 Invalid expression SELECT found, query expression not allowed"},
      {"SELECT", kQ, "error 1:6 Missing expression"},
      {"SELECT a FROM", kQ, "error 1:13 Missing table name"},
      {"SELECT a FROM 1", kQ, "error 1:15 Expected table name but instead found 1"},
      {"SELECT a FROM (SELECT b FROM u)", kQ, "error 1:31 Missing table or query correlation name"},
      {"SELECT a FROM (SELECT b FROM u) AS 1", kQ,
       "error 1:36 Expected table or query correlation name but instead found 1"},
      {"SELECT a FROM (TABLE u) x", kQ, "error 1:16 Expected SELECT but instead found TABLE"},
      {"SELECT a FROM t FULL OUTER JOIN u ON x = y", kQ,
       "error 1:17 Invalid expression FULL found, FULL OUTER JOINs not supported"},
      // FULL is never taken for a correlation name.
      {"SELECT a FROM t FULL JOIN u ON x = y", kQ,
       "error 1:17 Invalid expression FULL found, FULL OUTER JOINs not supported"},
      {"SELECT a FROM t x FULL JOIN u ON x = y", kQ,
       "error 1:19 Invalid expression FULL found, FULL OUTER JOINs not supported"},
      {"SELECT a FROM t JOIN u", kQ, "error 1:22 Missing ON"},
      {"SELECT a FROM t JOIN u WHERE a = 1", kQ, "error 1:24 Expected ON but instead found WHERE"},
      {"SELECT a FROM t LEFT u ON a = 1", kQ, "error 1:22 Expected JOIN but instead found u"},
      {"SELECT a FROM t INNER OUTER JOIN u ON a = 1", kQ,
       "error 1:23 Expected JOIN but instead found OUTER"},
      {"SELECT a FROM t GROUP a", kQ, "error 1:23 Expected BY but instead found a"},
      {"SELECT a FROM t ORDER a", kQ, "error 1:23 Expected BY but instead found a"},
      {"SELECT a FROM t ORDER BY", kQ, "error 1:24 Missing expression"},
      {"SELECT * AS x FROM t", kQ,
       "error 1:10 Invalid expression AS found, columns wildcard (*) not allowed"},
      {"SELECT a AS 1 FROM t", kQ,
       "error 1:13 Expected column correlation name but instead found 1"},
      {"SELECT ? FROM t", kQ,
       "error 1:8 Invalid expression ? found, dynamic parameter references not allowed"},
      {"SELECT a INTO x FROM t", kQ,
       "error 1:10 Invalid expression INTO found, INTO clause not allowed"},
      {"SELECT a FROM t WHERE a IN (SELECT b INTO x FROM u)", kQ | pcInto,
       "error 1:38 Invalid expression INTO found, INTO clause not allowed"},
      {"SELECT a FROM t RANGE 1 TO 2", kQ | pcNoRange,
       "error 1:17 Invalid expression RANGE found, RANGE clause not allowed"},
      {"SELECT a FROM s.t", pcQueries | pcColumnQualifier,
       "error 1:16 Invalid expression . found, schema qualifier not allowed"},
      {"SELECT a FROM d.s.t", kQ,
       "error 1:18 Invalid expression . found, database qualifier not allowed"},
      {"SELECT a FROM d.", kQ, "error 1:16 Missing table name"},
      {"SELECT a FROM t UNION", kQ, "error 1:21 Missing SELECT, TABLE"},
      {"SELECT a FROM t UNION ALL 1", kQ, "error 1:27 Expected SELECT, TABLE but instead found 1"},
      // The right operand leaves ORDER BY to the first query.
      {"SELECT a FROM t UNION (SELECT b FROM u ORDER BY b)", kQ,
       "error 1:40 Expected ) but instead found ORDER"},
      // Without FROM nothing but a set operation may follow (ORDER is an alias
      // there).
      {"SELECT 1 ORDER BY 1", kQ, "error 1:16 Expected end of expression but instead found BY"},
      {"SELECT 1 AS x ORDER BY 1", kQ,
       "error 1:15 Expected end of expression but instead found ORDER"},
      {"SELECT a\nFROM t\nWHERE", kQ, "error 3:5 Missing expression"},
      {"SELECT a\nFROM t\nWHERE a =\n  )", kQ, "error 4:3 Expected expression but instead found )"},
      {"TABLE", kQ, "error 1:5 Missing table name"},
      {"TABLE t WHERE a = 1", kQ, "error 1:9 Expected end of expression but instead found WHERE"},
  });
}

// A chain of 201 operands parses and one of 301 fails, so the limit lies between them. Only the
// message text is matched, not its position.
TEST(QueryGrammar, NestingIsBounded) {
  // Set operation chains, derived tables and subqueries all count against
  // the nesting limit, so hostile text cannot exhaust the stack.
  const auto chain = [](int count) {
    // chain(count) yields count + 1 operands: the first query plus one per UNION.
    std::string text = "SELECT a FROM t";
    for (int i = 0; i < count; ++i) text += " UNION SELECT a FROM t";
    return text;
  };
  // EXPECT_NO_THROW, because ParseStatementText reports errors by throwing, whereas
  // ParseStatementAndPrint returns them as text.
  EXPECT_NO_THROW(ParseStatementText(chain(200)));
  EXPECT_NE(ParseStatementAndPrint(chain(300)).find("nested too deeply"), std::string::npos);

  std::string derived = "SELECT a FROM ";
  // The derived tables are opened 300 times and never closed. The depth error therefore has to be
  // raised while descending, before the end of the text could produce a Missing error.
  for (int i = 0; i < 300; ++i) derived += "(SELECT a FROM ";
  EXPECT_NE(ParseStatementAndPrint(derived).find("nested too deeply"), std::string::npos);
}

// An Insert holds one Query made from the query positions: the column list at 2, the VALUES rows
// at 3, a source query at 4 and the target table in the FROM position, with nil between. The
// column list and VALUES stay empty Lists when not written. A qualified column such as t.b is
// accepted in the list, and so is a trailing semicolon.
TEST(DmlGrammar, Insert) {
  checkQueryCases({
      {"INSERT INTO t VALUES (1, 'a'), (2, ?)", kQ,
       "Statement:Insert(Query(List, List, List, List(ROW(1, 'a'), ROW(2, ?)), nil, nil, "
       "List(TableReference t(nil, List, List))))"},
      // A parenthesised value is a row even with one member.
      {"INSERT INTO t (a) VALUES (1)", kQ,
       "Statement:Insert(Query(List, List, List(a), List(ROW(1)), nil, nil, "
       "List(TableReference t(nil, List, List))))"},
      {"INSERT INTO db.t (a, t.b) SELECT x, y FROM s", kQ,
       "Statement:Insert(Query(List, List, List(a, t.b), List, Query(List, List, "
       "List:All(SelectItem(x), SelectItem(y)), nil, nil, nil, "
       "List(TableReference s(nil, List, List)), nil, nil, nil, nil, nil), nil, "
       "List(TableReference db.t(nil, List, List))))"},
      {"insert into t select * from s;", kQ,
       "Statement:Insert(Query(List, List, List, List, Query(List, List, "
       "List:All(SelectItem(*)), nil, nil, nil, List(TableReference s(nil, List, List)), "
       "nil, nil, nil, nil, nil), nil, List(TableReference t(nil, List, List))))"},
  });
  // The source query is parenthesised after a column list. Without the list, the parenthesis would
  // be read as a column list, as the DML error table shows.
  TreeHolder insert = ParseStatementText("INSERT INTO t (a, b) (SELECT x, y FROM s)");
  const TBRNExprToken* target = insert->Argument(0);
  // The target ends right after the FROM position, so it has no WHERE or later slots.
  ASSERT_EQ(target->ArgumentCount(), qpFrom + 1);
  EXPECT_TRUE(target->Argument(qpSourceQuery)->Parenthesized);
  // VALUES is an empty List, not nil, when a source query is given.
  EXPECT_EQ(target->Argument(qpValues)->ArgumentCount(), 0);
  // The statement and its target sit on the table name.
  EXPECT_EQ(insert->Column, 13);
  // The table name t starts at column 13, after "INSERT INTO ".
  EXPECT_EQ(target->Column, 13);
}

// An UPDATE splits its assignments across two positions: targets in position 2 and values in
// position 3, matched by index. A parenthesised target list becomes one ROW paired with a ROW
// value. WHERE goes into position 7, as in a query, and Delete leaves positions 2 to 5 nil. DELETE
// FILE builds a separate DeleteFile statement whose file name may be a quoted identifier.
TEST(DmlGrammar, UpdateAndDelete) {
  // This row needs pcDynamicParams for its ? markers, which kQ alone rejects in a WHERE condition.
  checkQueryCases({
      {"UPDATE t x SET x.a = 1, b = ? WHERE a > ?", kQ | pcDynamicParams,
       "Statement:Update(Query(List, List, List(x.a, b), List(1, ?), nil, nil, "
       "List(TableReference t AS x(nil, List, List)), List((a > ?))))"},
      {"UPDATE t SET (a, b) = (1, 2)", kQ,
       "Statement:Update(Query(List, List, List(ROW(a, b)), List(ROW(1, 2)), nil, nil, "
       "List(TableReference t(nil, List, List)), nil))"},
      {"DELETE FROM t", kQ,
       "Statement:Delete(Query(List, List, nil, nil, nil, nil, "
       "List(TableReference t(nil, List, List)), nil))"},
      {"DELETE FROM t AS x WHERE x.a = 1 OR b CONTAINS 'y'", kQ,
       "Statement:Delete(Query(List, List, nil, nil, nil, nil, "
       "List(TableReference t AS x(nil, List, List)), List(((x.a = 1) OR (b CONTAINS 'y')))))"},
      {"DELETE FILE \"a.txt\" FROM STORE Backups", kQ,
       "Statement:DeleteFile(FileName a.txt, StoreName Backups)"},
  });
}

// INSERT takes no correlation name, so x after t is reported where VALUES or SELECT was expected.
// Without a column list, "(SELECT a FROM u)" is read as a column list with SELECT as its first
// column, and the error falls on a at 23. A file name must be an identifier, so the string literal
// 'f' is rejected at 13.
TEST(DmlGrammar, Errors) {
  // "UPDATE t x y" accepts one correlation name and rejects the second at column 12, where SET is
  // expected.
  checkQueryCases({
      {"INSERT t VALUES (1)", kQ, "error 1:8 Expected INTO but instead found t"},
      {"INSERT INTO t x VALUES (1)", kQ, "error 1:15 Expected VALUES, SELECT but instead found x"},
      {"INSERT INTO t DEFAULT VALUES", kQ,
       "error 1:15 Expected VALUES, SELECT but instead found DEFAULT"},
      {"INSERT INTO t", kQ, "error 1:13 Missing VALUES, SELECT"},
      // Without a column list the parenthesis is read as one.
      {"INSERT INTO t (SELECT a FROM u)", kQ, "error 1:23 Expected ) but instead found a"},
      {"INSERT INTO t (1) VALUES (1)", kQ, "error 1:16 Expected column name but instead found 1"},
      {"INSERT INTO t (a) (SELECT b FROM u", kQ, "error 1:34 Missing )"},
      {"INSERT INTO t VALUES (SELECT 1)", 0,
       "error 1:23 Invalid expression SELECT found, query expression not allowed"},
      {"UPDATE t x y SET a = 1", kQ, "error 1:12 Expected SET but instead found y"},
      {"UPDATE t SET a 1", kQ, "error 1:16 Expected = but instead found 1"},
      {"UPDATE t SET a = 1 b = 2", kQ, "error 1:20 Expected end of expression but instead found b"},
      {"DELETE t", kQ, "error 1:8 Expected FROM, FILE but instead found t"},
      {"DELETE", kQ, "error 1:6 Missing FROM, FILE"},
      {"DELETE FILE f FROM s", kQ, "error 1:20 Expected STORE but instead found s"},
      {"DELETE FILE 'f' FROM STORE s", kQ, "error 1:13 Expected file name but instead found 'f'"},
      {"DELETE FROM t WHERE", kQ, "error 1:19 Missing expression"},
      // Parameters in a condition only where the caller allows them.
      {"DELETE FROM t WHERE a = ?", kQ,
       "error 1:25 Invalid expression ? found, dynamic parameter references not allowed"},
  });
}

}  // namespace
}  // namespace brn
