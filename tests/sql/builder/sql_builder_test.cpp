// The SQL text builder: canonical text, round trip over the statement corpus
// (parse, build, parse again gives an equal tree), the layout options, plan
// notes, and the compiled expression's BuildText.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "foundation/text/exception.h"
#include "foundation/values/contained_value.h"
#include "sql/builder/plan_notes.h"
#include "sql/builder/sql_builder.h"
#include "sql/parser/statement_support.h"
#include "sql/tree/compiled_expr.h"
#include "sql/tree/expr_token.h"
#include "sql/tree/query_layout.h"

namespace brn {
namespace {

using testing::ParseStatementText;
using testing::TreeHolder;

// The flags of the round-trip fuzzer: a session's statements with
// parameters, INTO and the exception functions.
constexpr TBRNParseFlags kFlags =
    testing::kStatementFlags | pcDynamicParams | pcInto | pcExceptionHandling;

// Layout options passed through to the builder. The default is one-line text with IndentLevel -1,
// which every one-line build here uses; at IndentLevel 0 the layout test shows each select item
// indented by three spaces.
struct BuildOptions {
  bool MultiLine = false;
  int32_t IndentLevel = -1;
};

// Builds into a fresh builder, so no text or option carries over between calls. BuildStatement
// writes nothing for statements other than queries and the data statements, so for those the
// result is "".
std::string Build(const TBRNExprToken* Node, BuildOptions Options = {}) {
  TBRNExprBuilder builder;
  builder.MultiLine = Options.MultiLine;
  builder.IndentLevel = Options.IndentLevel;
  builder.BuildStatement(Node);
  return builder.GetText();
}

// The canonical text of a statement, or "error ..." when it does not parse.
std::string Canonical(const std::string& Text) {
  // A refused statement becomes text instead of an exception, so one table can list both successes
  // and failures. FuzzFindings tells the two apart by the "error " prefix that DescribeParseError
  // gives.
  try {
    TreeHolder tree = ParseStatementText(Text, kFlags);
    return Build(tree.Get());
  } catch (const EBRNException& error) {
    return testing::DescribeParseError(error);
  }
}

// Parses Text, builds it with Options and parses the result again: empty
// when the trees are equal, else what went wrong.
std::string RoundTripFault(const std::string& Text, BuildOptions Options = {}) {
  // Each stage returns its own message, so a failure says whether the source, the built text, the
  // tree comparison or the canonical check went wrong. An empty string is the only success value,
  // and the tests compare against "".
  TreeHolder first;
  try {
    // A source the parser refuses is reported rather than skipped, so a corpus statement that
    // stops parsing fails the corpus test.
    first = ParseStatementText(Text, kFlags);
  } catch (const EBRNException& error) {
    return "source does not parse: " + testing::DescribeParseError(error);
  }
  // The built text goes into every later message so that a failing case can be replayed by hand.
  const std::string built = Build(first.Get(), Options);
  TreeHolder second;
  try {
    // The built text is read back with the same flags as the source. A form the builder writes
    // that needs more than kFlags allows fails here.
    second = ParseStatementText(built, kFlags);
  } catch (const EBRNException& error) {
    return "built text [" + built + "] does not parse: " + testing::DescribeParseError(error);
  }
  // Tree equality is checked before the canonical check, so "not canonical" only appears when both
  // trees already agree.
  if (!ExprTreesEqual(first.Get(), second.Get()))
    return "trees differ: [" + testing::PrintTree(first.Get()) + "] vs [" +
           testing::PrintTree(second.Get()) + "] built [" + built + "]";
  // The built text is canonical: building the re-parsed tree gives it again.
  const std::string again = Build(second.Get(), Options);
  // A second build of the re-parsed tree must match the first exactly. This catches text that
  // reads back to an equal tree but is written differently on each pass.
  if (again != built) return "not canonical: [" + built + "] then [" + again + "]";
  return {};
}

// One table row. In FuzzFindings an empty Expected means only that the parser must refuse the
// input, whatever its message.
struct CanonicalCase {
  const char* Input;
  const char* Expected;
};

// Where a corpus statement came from, so the trace of a failure can name its file and line.
struct CorpusStatement {
  std::string File;
  int Line;
  std::string Text;
};

// Every statement of the corpus files: one per line, "#" lines and blank
// lines skipped.
std::vector<CorpusStatement> LoadCorpus() {
  std::vector<CorpusStatement> statements;
  std::vector<std::filesystem::path> files;
  // Only files ending in ".sql" in the corpus directory are read; other files there are ignored.
  for (const auto& entry : std::filesystem::directory_iterator(BRN_SQL_BUILDER_CORPUS))
    if (entry.path().extension() == ".sql") files.push_back(entry.path());
  // directory_iterator gives no set order, so sorting makes the statement order, and the order of
  // trace output, the same on every run.
  std::sort(files.begin(), files.end());
  for (const auto& path : files) {
    // Binary mode together with the '\r' strip below reads LF and CRLF files alike, so a stray
    // '\r' never ends up inside a statement.
    std::ifstream in(path, std::ios::binary);
    std::string line;
    int number = 0;
    while (std::getline(in, line)) {
      // Lines are numbered from 1, and the count goes up before the skip below, so skipped lines
      // still count and the trace matches the file.
      ++number;
      if (!line.empty() && line.back() == '\r') line.pop_back();
      // Only a '#' in the first column makes a comment line, and each statement must fit on one
      // line.
      if (line.empty() || line[0] == '#') continue;
      statements.push_back({path.filename().string(), number, line});
    }
  }
  return statements;
}

TEST(SqlBuilderCorpus, EveryStatementRoundTripsInOneAndManyLines) {
  const std::vector<CorpusStatement> corpus = LoadCorpus();
  // Guards against an empty or wrong corpus directory, which would otherwise let the loop below
  // pass without checking anything.
  ASSERT_GE(corpus.size(), 400u);
  for (const CorpusStatement& statement : corpus) {
    // Tags every failure in this iteration with file, line and statement text.
    SCOPED_TRACE(statement.File + ":" + std::to_string(statement.Line) + " " + statement.Text);
    EXPECT_EQ(RoundTripFault(statement.Text), "");
    // The multi-line layout must also round-trip, so every line break and indent the builder
    // inserts has to read back as the same tree.
    EXPECT_EQ(RoundTripFault(statement.Text, {.MultiLine = true, .IndentLevel = 0}), "");
  }
}

// Inputs the round-trip fuzzer once failed on: each either round-trips or
// is refused by the parser with the given message.
TEST(SqlBuilderCorpus, FuzzFindings) {
  // Each row is an input the builder or parser once mishandled. An empty Expected asks only for a
  // refusal; otherwise it gives the exact canonical text.
  static const CanonicalCase kCases[] = {
      // A wildcard took an alias without AS, which AS refused.
      {"SELECT *t", "error 1:9 Invalid expression t found, columns wildcard (*) not allowed"},
      {"SELECT t.* x FROM t",
       "error 1:12 Invalid expression x found, columns wildcard (*) not allowed"},
      // The name node was leaked when the quoted name after it was not
      // closed (LeakSanitizer reports it).
      {"SELECT ROWCOUNT(c\"x, 1) FROM t", ""},
      {"SELECT a COLLATE b /* open", ""},
      // An empty alias ("") is no alias: the next name became the alias.
      {"SELECT SELECT L \"\"t", "error 1:17 Expected end of expression but instead found \"\""},
      {"SELECT a AS \"\" FROM t",
       "error 1:13 Expected column correlation name but instead found \"\""},
      {"SELECT a FROM (SELECT b FROM t) \"\"",
       "error 1:33 Expected table or query correlation name but instead found \"\""},
      // ORDER named the select item, and then the table inside the query.
      {"SELECT SELECT 1UNION SELECT a FROM u ORDER",
       R"(SELECT ALL (SELECT ALL 1 UNION SELECT ALL "a" FROM "u") AS "ORDER")"},
      {"SELECT c INTERSECT SELECT+S+SELECT+a FROM t ORDER",
       R"(SELECT ALL "c" INTERSECT SELECT ALL ("S" + SELECT ALL "a" FROM "t") AS "ORDER")"},
      // An INTO target that is a call lost its arguments.
      {"SELECT IN INSERT INTO t (a)", R"(SELECT ALL "IN" AS "INSERT" INTO t("a"))"},
      // A query without parentheses of its own read on into the CAST.
      {"SELECT CAST(SELECT CAST(a AS CHAR(10)) x AS CHAR(10)) FROM t",
       R"(SELECT ALL CAST((SELECT ALL CAST("a", CHAR(10)) AS "x"), CHAR(10)) FROM "t")"},
  };
  // SCOPED_TRACE names the failing input, since the expectations below print only the outputs.
  for (const CanonicalCase& c : kCases) {
    SCOPED_TRACE(c.Input);
    const std::string canonical = Canonical(c.Input);
    if (std::string_view(c.Expected).empty()) {
      // rfind with position 0 is a starts-with test: the result must begin with "error ".
      EXPECT_EQ(canonical.rfind("error ", 0), 0u) << canonical;
    } else {
      EXPECT_EQ(canonical, c.Expected);
    }
    // Inputs that parse must also round-trip. Refused inputs have no tree to rebuild.
    if (canonical.rfind("error ", 0) != 0) {
      EXPECT_EQ(RoundTripFault(c.Input), "");
    }
  }
}

TEST(SqlBuilderCanonical, QueriesAndClauses) {
  // The canonical form writes keywords in upper case and names in double quotes, and adds ALL
  // where DISTINCT is absent. It also quotes "*" like a name, expands TABLE t and spells join
  // kinds in full.
  static const CanonicalCase kCases[] = {
      {"SELECT a, b FROM t", R"(SELECT ALL "a", "b" FROM "t")"},
      {"select distinct a from t", R"(SELECT DISTINCT "a" FROM "t")"},
      {"SELECT * FROM t", R"(SELECT ALL "*" FROM "t")"},
      {"TABLE t", R"(SELECT ALL "*" FROM "t")"},
      {"SELECT t.a x FROM db.t AS u", R"(SELECT ALL "t"."a" AS "x" FROM "db"."t" AS "u")"},
      {"SELECT a FROM t WHERE a = 1 AND b <> 'x' GROUP BY a HAVING COUNT(*) > 1 ORDER BY a DESC",
       R"(SELECT ALL "a" FROM "t" WHERE "a" = 1 AND "b" <> 'x' GROUP BY "a" HAVING COUNT("*") > 1 ORDER BY "a" DESC)"},
      {"SELECT a FROM t ORDER BY a COLLATE ANSI ASCENDING, b",
       R"(SELECT ALL "a" FROM "t" ORDER BY "a" COLLATE "ANSI" ASC, "b")"},
      {"SELECT a FROM t LEFT JOIN b ON t.id = b.id",
       R"(SELECT ALL "a" FROM "t" LEFT OUTER JOIN "b" ON "t"."id" = "b"."id")"},
      {"SELECT a FROM t JOIN u ON t.a = u.a RIGHT JOIN v ON u.b = v.b, w",
       R"(SELECT ALL "a" FROM "t" INNER JOIN "u" ON "t"."a" = "u"."a" RIGHT OUTER JOIN "v" ON "u"."b" = "v"."b", "w")"},
      {"SELECT a FROM t, u", R"(SELECT ALL "a" FROM "t", "u")"},
      {"SELECT a FROM (SELECT a FROM t) x",
       R"(SELECT ALL "a" FROM (SELECT ALL "a" FROM "t") AS "x")"},
      {"SELECT a FROM t UNION ALL (SELECT b FROM u) ORDER BY 1",
       R"(SELECT ALL "a" FROM "t" UNION ALL (SELECT ALL "b" FROM "u") ORDER BY 1)"},
      {"SELECT a FROM t EXCEPT SELECT a FROM u INTERSECT ALL SELECT a FROM v",
       R"(SELECT ALL "a" FROM "t" EXCEPT SELECT ALL "a" FROM "u" INTERSECT ALL SELECT ALL "a" FROM "v")"},
      {"SELECT a FROM t RANGE 1 TO 10 NOJOINOPTIMIZE JOINOPTIMIZECOSTS",
       R"(SELECT ALL "a" FROM "t" RANGE 1 TO 10 NOJOINOPTIMIZE JOINOPTIMIZECOSTS)"},
      {"SELECT a FROM t WHERE a IN (SELECT b FROM u) AND EXISTS (SELECT * FROM v)",
       R"(SELECT ALL "a" FROM "t" WHERE "a" IN (SELECT ALL "b" FROM "u") AND EXISTS (SELECT ALL "*" FROM "v"))"},
      {"SELECT a[1] COLLATE c FROM t", R"(SELECT ALL "a" [1] COLLATE "c" FROM "t")"},
      {"SELECT a FROM t WHERE a = ?", R"(SELECT ALL "a" FROM "t" WHERE "a" = ?)"},
  };
  // There is no trace here, so the input is streamed after the expectation to name a failing row.
  for (const CanonicalCase& c : kCases) EXPECT_EQ(Canonical(c.Input), c.Expected) << c.Input;
}

TEST(SqlBuilderCanonical, ExpressionsLiteralsAndFunctions) {
  // Rewrites shown here: || becomes +, a # character code becomes a quoted string, and
  // LTRIM/RTRIM/ALLTRIM become TRIM with a side and a ' ' pad. Synonyms map to one name,
  // FROM/FOR/IN/TO argument forms become comma lists, a CASE gains ELSE NULL and functions without
  // arguments gain "()".
  static const CanonicalCase kCases[] = {
      {"SELECT x || y FROM t", R"(SELECT ALL "x" + "y" FROM "t")"},
      {"SELECT (1 + 2) * -a FROM t", R"(SELECT ALL (1 + 2) * - "a" FROM "t")"},
      {"SELECT 'it''s', DATE '2020-01-31', INTERVAL '3' DAY FROM t",
       R"(SELECT ALL 'it''s', DATE '2020-01-31', INTERVAL '3' DAY FROM "t")"},
      {"SELECT INTERVAL '1-2' year to month, TIME '10:00', TIMESTAMP '2020-01-01 00:00' FROM t",
       R"(SELECT ALL INTERVAL '1-2' YEAR TO MONTH, TIME '10:00', TIMESTAMP '2020-01-01 00:00' FROM "t")"},
      {"SELECT X'1f', #65, 1.5e3, true, null FROM t",
       R"(SELECT ALL X'1f', 'A', 1.5e3, true, null FROM "t")"},
      {"SELECT a FROM t WHERE a NOT BETWEEN 1 AND 2 OR b IS NOT NULL",
       R"(SELECT ALL "a" FROM "t" WHERE "a" NOT BETWEEN 1 AND 2 OR "b" IS NOT NULL)"},
      {"SELECT a FROM t WHERE x LIKE 'a#%' ESCAPE '#' AND y NOT IN (1, 2)",
       R"(SELECT ALL "a" FROM "t" WHERE "x" LIKE 'a#%' ESCAPE '#' AND "y" NOT IN (1, 2))"},
      {"SELECT a FROM t WHERE a DOES NOT CONTAIN ANY 'x' AND b CONTAINS ANY 'y'",
       R"(SELECT ALL "a" FROM "t" WHERE "a" DOES NOT CONTAIN ANY 'x' AND "b" CONTAINS ANY 'y')"},
      {"SELECT COUNT(*), COUNT(DISTINCT a), LIST(DISTINCT x USING ';'), LIST(ORDERED x) FROM t",
       R"(SELECT ALL COUNT("*"), COUNT(DISTINCT "a"), LIST(DISTINCT "x", ';'), LIST(ORDERED "x") FROM "t")"},
      {"SELECT LTRIM(x), RTRIM(x), ALLTRIM(x), TRIM(LEADING 'a' FROM x) FROM t",
       R"(SELECT ALL TRIM(LEADING ' ', "x"), TRIM(TRAILING ' ', "x"), TRIM(BOTH ' ', "x"), TRIM(LEADING 'a', "x") FROM "t")"},
      {"SELECT CEIL(x), POSITION(a IN b), LCASE(x), UCASE(x), LN(x), TRUNC(x TO 2) FROM t",
       R"(SELECT ALL CEILING("x"), POS("a", "b"), LOWER("x"), UPPER("x"), LOG("x"), TRUNCATE("x", 2) FROM "t")"},
      {"SELECT CHAR_LENGTH(x), SUBSTR(x FROM 1 FOR 2), EXTRACT(YEAR FROM d) FROM t",
       R"(SELECT ALL LENGTH("x"), SUBSTRING("x", 1, 2), EXTRACT(YEAR, "d") FROM "t")"},
      {"SELECT CASE x WHEN 1 THEN 'a' END FROM t",
       R"(SELECT ALL CASE "x" WHEN 1 THEN 'a' ELSE NULL END FROM "t")"},
      {"SELECT CASE CASE x WHEN 1 THEN 2 END WHEN 2 THEN CASE y WHEN 3 THEN 'b' END END FROM t",
       R"(SELECT ALL CASE CASE "x" WHEN 1 THEN 2 ELSE NULL END WHEN 2 THEN CASE "y" WHEN 3 THEN 'b' ELSE NULL END ELSE NULL END FROM "t")"},
      {"SELECT CAST(x AS VARCHAR(10) COLLATE c) FROM t",
       R"(SELECT ALL CAST("x", VARCHAR(10) COLLATE "c") FROM "t")"},
      {"SELECT CAST(x AS BOOLEAN BOOLEAN TRUE LITERAL 'y' FALSE LITERAL 'n') FROM t",
       R"(SELECT ALL CAST("x", BOOLEAN BOOLEAN TRUE LITERAL 'y' FALSE LITERAL 'n') FROM "t")"},
      {"SELECT CAST(x AS TIME TIME FORMAT 'hh' AM LITERAL 'a' PM LITERAL 'p' DECIMAL CHAR ',') "
       "FROM t",
       R"(SELECT ALL CAST("x", TIME TIME FORMAT 'hh' AM LITERAL 'a' PM LITERAL 'p' DECIMAL CHAR ',') FROM "t")"},
      {"SELECT CAST(x AS DECIMAL(10, 2)), CAST(x AS CHAR), CAST(x AS INTERVAL DAY TO SECOND) FROM "
       "t",
       R"(SELECT ALL CAST("x", DECIMAL(10, 2)), CAST("x", CHAR(1)), CAST("x", INTERVAL DAY TO SECOND) FROM "t")"},
      {"SELECT IF(a THEN b ELSE c), IFNULL(a, b, c), NULLIF(a, b), COALESCE(a, b) FROM t",
       R"(SELECT ALL IF("a", "b", "c"), IFNULL("a", "b", "c"), NULLIF("a", "b"), COALESCE("a", "b") FROM "t")"},
      {"SELECT CURRENT_DATE, CURRENT_TIMESTAMP(UTC), PI, myFunc(a, 1) FROM t",
       R"(SELECT ALL CURRENT_DATE(), CURRENT_TIMESTAMP(UTC), PI(), myFunc("a", 1) FROM "t")"},
      {"SELECT COLUMNNAME(c, 1), ROWSAFFECTED(\"s 1\") FROM t",
       R"(SELECT ALL COLUMNNAME(c, 1), ROWSAFFECTED("s 1") FROM "t")"},
      {"SELECT a FROM t WHERE EXISTS (SELECT 1)",
       R"(SELECT ALL "a" FROM "t" WHERE EXISTS (SELECT ALL 1))"},
  };
  for (const CanonicalCase& c : kCases) EXPECT_EQ(Canonical(c.Input), c.Expected) << c.Input;
}

TEST(SqlBuilderCanonical, DataStatementsBeginWithALineBreak) {
  // In one-line mode each INSERT, UPDATE and DELETE text starts with a space. The layout test
  // shows that the same position holds "\r\n" in multi-line mode.
  static const CanonicalCase kCases[] = {
      {"INSERT INTO t (a, b) VALUES (1, 'x')", R"( INSERT INTO "t" ("a", "b") VALUES (1, 'x'))"},
      {"INSERT INTO t (a) SELECT b FROM u", R"( INSERT INTO "t" ("a") SELECT ALL "b" FROM "u")"},
      {"INSERT INTO t (a) (SELECT b FROM u)",
       R"( INSERT INTO "t" ("a") (SELECT ALL "b" FROM "u"))"},
      {"UPDATE t x SET a = 1, b = ? WHERE c = 2",
       R"( UPDATE "t" AS "x" SET "a" = 1, "b" = ? WHERE "c" = 2)"},
      {"DELETE FROM t WHERE a IS NULL", R"( DELETE FROM "t" WHERE "a" IS NULL)"},
      {"DELETE FROM t", R"( DELETE FROM "t")"},
  };
  // Only the text is compared here; FormsThatMustReadBack also checks the round trip.
  for (const CanonicalCase& c : kCases) EXPECT_EQ(Canonical(c.Input), c.Expected) << c.Input;
}

// Forms that by the letter of the canonical rules would not read back; each
// is written so that it does.
TEST(SqlBuilderCanonical, FormsThatMustReadBack) {
  // Each row is checked twice: for its exact text and for reading back to an equal tree.
  static const CanonicalCase kCases[] = {
      // An INSERT without a column list: no "()".
      {"INSERT INTO t VALUES (1)", R"( INSERT INTO "t" VALUES (1))"},
      {"INSERT INTO t SELECT a FROM u", R"( INSERT INTO "t" SELECT ALL "a" FROM "u")"},
      // INTRANSACTION without an argument: no "()".
      {"SELECT INTRANSACTION, INTRANSACTION(a) FROM t",
       R"(SELECT ALL INTRANSACTION, INTRANSACTION("a") FROM "t")"},
      // The qualifier of a difference follows its parentheses.
      {"SELECT (a - b) DAY TO HOUR FROM t", R"(SELECT ALL ("a" - "b") DAY TO HOUR FROM "t")"},
      // A '"' inside a name is doubled; so is a '\'' (the lexer collapses a
      // doubled one in a quoted name too).
      {R"(SELECT "a""b" FROM "it's")", R"(SELECT ALL "a""b" FROM "it''s")"},
      // Quotes inside a date literal are doubled.
      {"SELECT DATE 'x''y' FROM t", R"(SELECT ALL DATE 'x''y' FROM "t")"},
  };
  // The second check shows that the special forms, such as no "()" after INSERT INTO t or after
  // INTRANSACTION, are the ones the parser accepts back.
  for (const CanonicalCase& c : kCases) {
    EXPECT_EQ(Canonical(c.Input), c.Expected) << c.Input;
    EXPECT_EQ(RoundTripFault(c.Input), "") << c.Input;
  }
}

// Trees made in code carry no Parenthesized flags: precedence decides.
TEST(SqlBuilderCanonical, PrecedenceOfTreesMadeInCode) {
  // The four select items are parsed and then rearranged in place. Each item's Argument(0) is its
  // expression, and qpSelectList picks the select list out of the query node.
  TreeHolder tree = ParseStatementText("SELECT a + b, x AND y, NOT p, - c FROM t", kFlags);
  TBRNExprToken* items = tree->Argument(qpSelectList);
  // Swap the operands so that a looser node becomes the operand of a tighter
  // one: (a + b) * c, NOT (x AND y), - (a ...).
  TBRNExprToken* sum = items->Argument(0)->Argument(0);
  // A new multiply node takes the place of a + b in item 0 and takes the sum as its left operand,
  // giving (a + b) * 3. Because + binds looser than *, the builder must add the parentheses
  // itself.
  TBRNExprToken* product = new TBRNExprToken;
  product->Kind = tkOperator;
  product->Operation = opMultiply;
  items->Argument(0)->SetArgument(0, product);
  product->SetLeft(sum);
  // The constant's Text is written out unchanged, so "3" appears as-is in the expected text.
  TBRNExprToken* three = new TBRNExprToken;
  three->Kind = tkConstant;
  three->Text = "3";
  product->SetRight(three);

  // NOT p is given x AND y as its operand, and item 1 is given p, which yields NOT (x AND y). The
  // parentheses are needed because NOT binds tighter than AND.
  TBRNExprToken* conjunction = items->Argument(1)->Argument(0);
  TBRNExprToken* negation = items->Argument(2)->Argument(0);
  // p is read before SetLeft overwrites the negation's left operand; otherwise it could not be
  // moved into item 1.
  TBRNExprToken* p = negation->Left();
  negation->SetLeft(conjunction);
  items->Argument(1)->SetArgument(0, p);

  // Item 3, - c, is left alone. It shows that a unary minus over a name gets a space but no
  // parentheses.
  EXPECT_EQ(Build(tree.Get()),
            R"(SELECT ALL ("a" + "b") * 3, "p", NOT ("x" AND "y"), - "c" FROM "t")");
}

TEST(SqlBuilderLayout, MultiLineAndIndentation) {
  TreeHolder tree = ParseStatementText("SELECT a, b FROM t WHERE a IN (SELECT c FROM u)", kFlags);
  // One builder is reused across several builds to show which state Clear resets and which it
  // keeps.
  TBRNExprBuilder builder;
  builder.MultiLine = true;
  builder.IndentLevel = -1;
  builder.BuildQuery(tree.Get(), false);
  // The nested query stays on one line.
  EXPECT_EQ(builder.GetText(),
            "SELECT ALL\r\n\"a\",\r\n\"b\"\r\nFROM \"t\"\r\nWHERE \"a\" IN (SELECT ALL \"c\" FROM "
            "\"u\")");
  // Clear empties the text, but MultiLine and the other options stay as they were.
  builder.Clear();
  EXPECT_EQ(builder.GetText(), "");
  EXPECT_TRUE(builder.MultiLine);  // options persist
  builder.IndentLevel = 0;
  builder.BuildQuery(tree.Get(), false);
  // Only the first 26 characters are compared, enough to show the three-space indent that level 0
  // puts before each select item.
  EXPECT_EQ(builder.GetText().substr(0, 26), "SELECT ALL\r\n   \"a\",\r\n   \"b");
  builder.Clear();
  builder.IndentLevel = -1;
  builder.BuildQuery(tree.Get(), true);
  EXPECT_EQ(builder.GetText(),
            R"(SELECT ALL "a", "b" FROM "t" WHERE "a" IN (SELECT ALL "c" FROM "u"))");

  TreeHolder update = ParseStatementText("UPDATE t SET a = 1, b = 2 WHERE c = 3", kFlags);
  builder.Clear();
  builder.IndentLevel = -1;
  // A multi-line UPDATE starts with "\r\n" where the one-line form starts with a space. SET items
  // and WHERE each go on their own line.
  builder.BuildStatement(update.Get());
  EXPECT_EQ(builder.GetText(),
            "\r\nUPDATE \"t\"\r\nSET \"a\" = 1,\r\n\"b\" = 2\r\nWHERE \"c\" = 3");

  // Statements other than the data statements append nothing.
  TreeHolder drop = ParseStatementText("DROP TABLE t", kFlags);
  builder.Clear();
  // DROP TABLE is not a data statement, so BuildStatement adds nothing to the text.
  builder.BuildStatement(drop.Get());
  EXPECT_EQ(builder.GetText(), "");
  // A null node builds nothing, and the text stays empty.
  builder.BuildSQL(nullptr);
  EXPECT_EQ(builder.GetText(), "");
}

TEST(SqlBuilderLayout, ParameterValues) {
  // The three conditions group to the left, as ((a = ? AND b = ?) AND c = ?). That is why the
  // first two parameters are reached through Left() and the third through Right()->Right().
  TreeHolder tree = ParseStatementText("SELECT a FROM t WHERE a = ? AND b = ? AND c = ?", kFlags);
  TBRNExprToken* where = tree->Argument(qpWhere)->Argument(0);
  TBRNExprToken* charParam = where->Left()->Left()->Right();
  TBRNExprToken* intParam = where->Left()->Right()->Right();
  TBRNExprToken* nullParam = where->Right()->Right();
  // Both the node and the value it owns are given a type. The char value is written quoted as '5',
  // the integer bare as 5 and the null value as NULL.
  charParam->SetDataType(dtChar);
  charParam->SetOwnValue(std::make_unique<TBRNContainedValue>());
  charParam->Value->SetDataType(dtChar);
  charParam->Value->SetAsString("5");
  intParam->SetDataType(dtInteger);
  intParam->SetOwnValue(std::make_unique<TBRNContainedValue>());
  intParam->Value->SetDataType(dtInteger);
  intParam->Value->SetAsInteger(5);
  nullParam->SetDataType(dtInteger);
  nullParam->SetOwnValue(std::make_unique<TBRNContainedValue>());
  nullParam->Value->SetDataType(dtInteger);
  nullParam->Value->SetNull(true);

  // The builder's ParameterValues flag is unset, so the first build shows the placeholders.
  TBRNExprBuilder builder;
  builder.IndentLevel = -1;
  builder.BuildSQL(where);
  // Bound values are ignored until ParameterValues is set.
  EXPECT_EQ(builder.GetText(), R"("a" = ? AND "b" = ? AND "c" = ?)");
  builder.Clear();
  builder.ParameterValues = true;
  builder.BuildSQL(where);
  EXPECT_EQ(builder.GetText(), R"("a" = '5' AND "b" = 5 AND "c" = NULL)");
}

// A query without parentheses of its own is written without them where no
// comma follows: parentheses added around every one of a chain of nested
// queries would double the nesting and exceed the parser's limit.
TEST(SqlBuilderCorpus, NestedQueriesStayWithinTheNestingLimit) {
  std::string text;
  // This builds "SELECT c + " 200 times before "d FROM t". That is a chain of 200 nested queries
  // without parentheses, which must round-trip without the builder adding a pair at each level.
  for (int i = 0; i < 200; ++i) text += "SELECT c + ";
  text += "d FROM t";
  EXPECT_EQ(RoundTripFault(text), "");
  // The inner query has no comma after it, so it stays bare in the canonical text.
  EXPECT_EQ(Canonical("SELECT a + SELECT b FROM t"), R"(SELECT ALL "a" + SELECT ALL "b" FROM "t")");
  // Queries the source writes in their own parentheses keep them in the canonical text.
  EXPECT_EQ(Canonical("SELECT a FROM t WHERE EXISTS (SELECT b) AND (SELECT c) IN (SELECT d, 1)"),
            R"(SELECT ALL "a" FROM "t" WHERE EXISTS (SELECT ALL "b") AND (SELECT ALL "c") IN )"
            R"((SELECT ALL "d", 1))");
}

// ---- Plan notes ---------------------------------------------------------------------

TreeHolder Condition(const std::string& Text) {
  // Condition parses the text as the WHERE clause of a small query and returns only its condition.
  TreeHolder tree = ParseStatementText("SELECT x FROM t WHERE " + Text, kFlags);
  TBRNExprToken* where = tree->Argument(qpWhere);
  // The condition is detached from the WHERE node before it is returned in its own holder, so it
  // is no longer part of the statement tree destroyed when this function returns.
  TBRNExprToken* condition = where->Argument(0);
  where->SetArgument(0, nullptr);
  return TreeHolder(condition);
}

// Sets the fields the plan notes read. The tests show that OptimizeLevel 2 gives an index scan
// note, 0 a row scan note and 1 no scan note. Rows is written as keys for an index scan and rows
// for a row scan.
void Analyse(TBRNExprToken* Node, int32_t Level, const char* ScanName, int32_t Rows = 0,
             int64_t Cost = 0) {
  Node->OptimizeLevel = Level;
  Node->EditPlanNote().ScanName = ScanName;
  Node->RowCount = Rows;
  Node->EstimatedCost = Cost;
}

// Plan mode appends the notes after the condition text, and Costs adds the counts and the
// estimated cost to them.
std::string PlanText(const TBRNExprToken* Node, bool Costs) {
  TBRNExprBuilder builder;
  builder.IndentLevel = -1;
  builder.Plan = true;
  builder.Costs = Costs;
  builder.BuildSQL(Node);
  return builder.GetText();
}

TEST(SqlPlanNotes, ScanNotesOfSingleConditions) {
  TreeHolder indexed = Condition("a = 1");
  // The cost of 1536 is written as 1.5KB. Below, 2048 becomes 2KB and 512 becomes 512B.
  Analyse(indexed.Get(), 2, "ByA", 12, 1536);
  EXPECT_EQ(PlanText(indexed.Get(), true),
            "\"a\" = 1\r\n\r\nIndex scan (ByA): 12 keys, 1.5KB estimated cost");
  EXPECT_EQ(PlanText(indexed.Get(), false), "\"a\" = 1\r\n\r\nIndex scan (ByA)");

  // At OptimizeLevel 1 the scan note disappears and only the condition text is left.
  indexed->OptimizeLevel = 1;
  EXPECT_EQ(PlanText(indexed.Get(), true), "\"a\" = 1");

  TreeHolder prefix = Condition("a = 'ab*'");
  Analyse(prefix.Get(), 2, "ByA");
  // PartialLength adds the "Partial length match on 2 char(s)" prefix before the index scan note.
  prefix->PartialLength = 2;
  EXPECT_EQ(PlanText(prefix.Get(), false),
            "\"a\" = 'ab*'\r\n\r\nPartial length match on 2 char(s) Index scan (ByA)");

  TreeHolder rows = Condition("b LIKE 'x%'");
  Analyse(rows.Get(), 0, "T", 500, 2048);
  // HintColumns adds a hint paragraph after the row scan note. NoteTextsOnTheirOwn shows that at
  // OptimizeLevel 2 there is no hint.
  rows->EditPlanNote().HintColumns = "\"b\"";
  EXPECT_EQ(PlanText(rows.Get(), true),
            "\"b\" LIKE 'x%'\r\n\r\nRow scan (T): 500 rows, 2KB estimated cost\r\n\r\nHint: Create "
            "index(es) (T) on column(s) \"b\" for possible better performance");
  EXPECT_EQ(PlanText(rows.Get(), false),
            "\"b\" LIKE 'x%'\r\n\r\nRow scan (T)\r\n\r\nHint: Create index(es) (T) on column(s) "
            "\"b\" for possible better performance");
  rows->EditPlanNote().HintColumns.clear();
  // CostEliminated changes the wording of the row scan note. The hint columns were cleared just
  // before, so only the scan note is left.
  rows->CostEliminated = 1;
  EXPECT_EQ(PlanText(rows.Get(), true),
            "\"b\" LIKE 'x%'\r\n\r\nRow scan with one or more index scans eliminated due to cost "
            "(T): 500 rows, 2KB estimated cost");
  EXPECT_EQ(PlanText(rows.Get(), false),
            "\"b\" LIKE 'x%'\r\n\r\nRow scan with one or more index scans eliminated due to cost "
            "(T)");

  // No column reference: no note even with a scan name.
  TreeHolder constant = Condition("1 = 1");
  // 1 = 1 refers to no column, so no note is written even though a scan name is set.
  Analyse(constant.Get(), 0, "T");
  EXPECT_EQ(PlanText(constant.Get(), true), "1 = 1");
}

TEST(SqlPlanNotes, AndOrNodes) {
  // Both parts scanned by rows on the same table: one note after the whole.
  TreeHolder same = Condition("a = 1 AND b = 2");
  // The parts are scanned by rows on the same table, so a single note follows the whole AND. Its
  // count and cost come from the AND node, not from its parts.
  Analyse(same.Get(), 0, "T", 10, 100);
  Analyse(same->Left(), 0, "T");
  Analyse(same->Right(), 0, "T");
  EXPECT_EQ(PlanText(same.Get(), false), "\"a\" = 1 AND \"b\" = 2\r\n\r\nRow scan (T)");

  // An indexed and an unindexed part: each with its own note, the word on a
  // line of its own.
  TreeHolder mixed = Condition("(a = 1 AND b = 2)");
  // Only the two parts are analysed here. Each part carries its own note, and the AND word stands
  // between them on a line of its own.
  Analyse(mixed->Left(), 2, "ByA");
  Analyse(mixed->Right(), 0, "T");
  // The notes are written inside the condition's parentheses, so the closing ")" follows the last
  // note.
  EXPECT_EQ(PlanText(mixed.Get(), false),
            "(\"a\" = 1\r\n\r\nIndex scan (ByA)\r\n\r\nAND\r\n\r\n\"b\" = 2\r\n\r\nRow scan (T))");

  // Outside plan mode nothing of this shows.
  TBRNExprBuilder builder;
  // A builder without Plan writes the same tree as plain one-line text, with no notes.
  builder.IndentLevel = -1;
  builder.BuildSQL(mixed.Get());
  EXPECT_EQ(builder.GetText(), R"(("a" = 1 AND "b" = 2))");
}

TEST(SqlPlanNotes, NoteTextsOnTheirOwn) {
  // The note functions can be called directly on a bare node, without going through a builder.
  TBRNExprToken node;
  node.EditPlanNote().ScanName = "Idx";
  node.OptimizeLevel = 2;
  node.RowCount = 3;
  node.EstimatedCost = 512;
  // RowCount 3 is written as 3 keys because OptimizeLevel 2 gives an index scan.
  EXPECT_EQ(PlanScanNote(&node, true), "Index scan (Idx): 3 keys, 512B estimated cost");
  node.OptimizeLevel = 1;
  // At OptimizeLevel 1 the scan note is empty, just as it was inside the built text.
  EXPECT_EQ(PlanScanNote(&node, true), "");
  node.OptimizeLevel = 0;
  node.EditPlanNote().HintColumns = "\"a\",\"b\"";
  EXPECT_EQ(
      PlanHintNote(&node),
      "Hint: Create index(es) (Idx) on column(s) \"a\",\"b\" for possible better performance");
  node.OptimizeLevel = 2;
  // The hint is only written for a row scan, so OptimizeLevel 2 gives none.
  EXPECT_EQ(PlanHintNote(&node), "");
  // The node has a scan name and hint columns, but it refers to no column, so HasPlanNotes is
  // false.
  EXPECT_FALSE(HasPlanNotes(&node));  // no column reference
}

// ---- The compiled expression -------------------------------------------------------

TEST(SqlBuilderBuildText, CompiledExpressionWritesNodesAndStatements) {
  TreeHolder tree = ParseStatementText("DELETE FROM t WHERE a = ?", kFlags);
  // BuildText writes into the string passed to it. The starting value "stale" shows that the old
  // contents are replaced, not appended to.
  testing::StatementOwner owner("");
  std::string text = "stale";
  owner.BuildText(tree.Get(), false, text, false, false);
  EXPECT_EQ(text, R"( DELETE FROM "t" WHERE "a" = ?)");
  const TBRNExprToken* condition = tree->Argument(0)->Argument(qpWhere)->Argument(0);
  // A condition node taken from inside the statement is written alone, without the leading space
  // that starts a data statement.
  owner.BuildText(condition, false, text, false, false);
  EXPECT_EQ(text, R"("a" = ?)");
  // With a null root the output string is emptied rather than left holding the previous text.
  owner.BuildText(nullptr, false, text, false, false);  // no root
  EXPECT_EQ(text, "");
}

}  // namespace
}  // namespace brn
