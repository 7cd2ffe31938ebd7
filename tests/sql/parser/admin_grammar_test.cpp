// The administrative statements: every form with its argument positions (nil
// where a clause is not written), the variants, and the messages of the
// keyword lists and of the ONLY clause.

#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "sql/parser/statement_support.h"
#include "sql/tree/expr_token.h"

namespace brn {
namespace {

using testing::ParseStatementAndPrint;
using testing::ParseStatementText;
using testing::TreeHolder;

// Runs every (text, expected) pair through ParseStatementAndPrint and compares the printed result.
// EXPECT_EQ keeps going after a mismatch, so one run reports every failing case, and the streamed
// text names the input that failed.
void checkAdminCases(std::initializer_list<std::pair<std::string, std::string>> cases) {
  for (const auto& [text, expected] : cases)
    EXPECT_EQ(ParseStatementAndPrint(text), expected) << "text: " << text;
}

// Backup prints nine positions: database, backup name, store, TABLES list, DESCRIPTION,
// COMPRESSION, INCLUDE CATALOG, ONLY and EXCLUDE PUBLISHED UPDATES. Restore prints seven:
// database, backup, store, TABLES, INCLUDE CATALOG, ONLY and RESET PUBLISHED TABLES. A clause that
// is not written stays nil, so each case can check one clause on its own.
TEST(AdminGrammar, BackupAndRestore) {
  // Error columns are 1-based and sit on the offending token. In the backup case that combines
  // TABLES with ONLY, BACKUP fills columns 1 to 6 and the text up to "CATALOG " ends at 64, so
  // ONLY is reported at 65. The check therefore fires on the ONLY token itself, after the TABLES
  // list has already been read.
  checkAdminCases({
      {"BACKUP DATABASE d AS b TO STORE s",
       "Statement:Backup(DatabaseName d, BackupName b, StoreName s, nil, nil, nil, nil, nil, "
       "nil)"},
      {"BACKUP DATABASE d AS b TO STORE s TABLES t1, t2 DESCRIPTION 'x' COMPRESSION 6 INCLUDE "
       "CATALOG EXCLUDE PUBLISHED UPDATES",
       "Statement:Backup(DatabaseName d, BackupName b, StoreName s, List(TableName d.t1, "
       "TableName d.t2), 'x', 6, TRUE, nil, TRUE)"},
      {"BACKUP DATABASE d AS b TO STORE s INCLUDE CATALOG ONLY EXCLUDE PUBLISHED UPDATES",
       "Statement:Backup(DatabaseName d, BackupName b, StoreName s, nil, nil, nil, TRUE, TRUE, "
       "TRUE)"},
      {"BACKUP DATABASE d AS b TO STORE s EXCLUDE PUBLISHED UPDATES",
       "Statement:Backup(DatabaseName d, BackupName b, StoreName s, nil, nil, nil, nil, nil, "
       "TRUE)"},
      {"BACKUP DATABASE d AS b TO STORE s TABLES t1, t2 INCLUDE CATALOG ONLY",
       "error 1:65 Invalid expression ONLY found, the ONLY clause can only be specified when the "
       "TABLES clause is not specified"},
      {"BACKUP DATABASE d AS b STORE s", "error 1:24 Expected TO but instead found STORE"},
      {"BACKUP DATABASE d AS b TO STORE s EXCLUDE UPDATES",
       "error 1:43 Expected PUBLISHED but instead found UPDATES"},
      {"RESTORE DATABASE d FROM b IN STORE s",
       "Statement:Restore(DatabaseName d, BackupName b, StoreName s, nil, nil, nil, nil)"},
      {"RESTORE DATABASE d FROM b IN STORE s INCLUDE CATALOG ONLY RESET PUBLISHED TABLES",
       "Statement:Restore(DatabaseName d, BackupName b, StoreName s, nil, TRUE, TRUE, TRUE)"},
      {"RESTORE DATABASE d FROM b IN STORE s TABLES t INCLUDE CATALOG RESET PUBLISHED TABLES",
       "Statement:Restore(DatabaseName d, BackupName b, StoreName s, List(TableName d.t), TRUE, "
       "nil, TRUE)"},
      {"RESTORE DATABASE d FROM b IN STORE s TABLES t INCLUDE CATALOG ONLY",
       "error 1:63 Invalid expression ONLY found, the ONLY clause can only be specified when the "
       "TABLES clause is not specified"},
      // RESET PUBLISHED TABLES is only read after INCLUDE CATALOG.
      {"RESTORE DATABASE d FROM b IN STORE s RESET PUBLISHED TABLES",
       "error 1:38 Expected end of expression but instead found RESET"},
      {"RESTORE DATABASE d FROM b STORE s", "error 1:27 Expected IN but instead found STORE"},
      {"BACKUP DATABASE d AS 1", "error 1:22 Expected backup name but instead found 1"},
  });
}

// A TABLES entry is checked through the tree, since the printed "TableName d.t1" does not show
// which field holds the database. The statement node's Column of 17 is where Sales begins, after
// "BACKUP " (columns 1 to 7) and "DATABASE " (8 to 16).
TEST(AdminGrammar, SwitchesAndTableNames) {
  // The BACKUP switches are TRUE constants without a data type; TABLES names
  // carry the statement's database and take no qualifiers.
  TreeHolder backup =
      ParseStatementText("BACKUP DATABASE Sales AS b TO STORE s TABLES Orders INCLUDE CATALOG");
  // Position 6 is the INCLUDE CATALOG switch, the seventh of the nine Backup positions.
  const TBRNExprToken* include = backup->Argument(6);
  // ASSERT rather than EXPECT, so the test stops before the null pointer would be dereferenced
  // below.
  ASSERT_NE(include, nullptr);
  EXPECT_EQ(include->Kind, tkConstant);
  // The switch prints as TRUE yet carries dtNull, so the printed TRUE is not backed by a boolean
  // data type.
  EXPECT_EQ(include->DataType, dtNull);
  // Argument(3) is the TABLES list and Argument(0) its first name. Orders was written without a
  // qualifier, yet GetDatabaseName returns Sales, spelled as in the DATABASE clause.
  EXPECT_EQ(backup->Argument(3)->Argument(0)->GetDatabaseName(), "Sales");
  // The error sits on the dot at column 43, just after x at 42, so x is read as a table name and
  // the qualifier is rejected only when the dot follows it.
  EXPECT_EQ(ParseStatementAndPrint("BACKUP DATABASE d AS b TO STORE s TABLES x.t"),
            "error 1:43 Invalid expression . found, schema qualifier not allowed");
  // The node stands on the first token after the verb's fixed keywords.
  EXPECT_EQ(backup->Column, 17);
}

// Compare keeps the STATEMENT TERM CHAR literal in its third position, and nil without it. Migrate
// keeps the USING parameters as a list of [RoutineParam name, value] pairs, an empty List when no
// USING is written. Its third position is a List only for WITH DATA; WITH NO DATA and no WITH
// clause both leave nil. The doubled backslash in the C++ literal is one backslash in the parsed
// text.
TEST(AdminGrammar, CompareAndMigrate) {
  // A Missing error points at the last character of the text. "MIGRATE DATABASE FROM m WITH" has
  // 28 characters and reports 1:28, and adding " NO" moves the report to 31.
  checkAdminCases({
      {"COMPARE DATABASE a TO b", "Statement:Compare(DatabaseName a, DatabaseName b, nil)"},
      {"COMPARE DATABASE a TO b STATEMENT TERM CHAR '!'",
       "Statement:Compare(DatabaseName a, DatabaseName b, '!')"},
      {"COMPARE DATABASE a TO b STATEMENT CHAR '!'",
       "error 1:35 Expected TERM but instead found CHAR"},
      {"MIGRATE DATABASE FROM m", "Statement:Migrate(MigratorName m, List, nil)"},
      {"MIGRATE DATABASE FROM m USING Path = 'c:\\x', Mode = 2 WITH DATA",
       "Statement:Migrate(MigratorName m, List(List [RoutineParam Path, 'c:\\x'], List "
       "[RoutineParam Mode, 2]), List)"},
      {"MIGRATE DATABASE FROM m WITH NO DATA", "Statement:Migrate(MigratorName m, List, nil)"},
      {"MIGRATE DATABASE FROM m WITH NO", "error 1:31 Missing DATA"},
      {"MIGRATE DATABASE FROM m WITH", "error 1:28 Missing DATA"},
      {"MIGRATE DATABASE FROM m USING = 1",
       "error 1:31 Expected parameter name but instead found ="},
  });
}

// The maintenance switches print as an empty List when written and nil when not, so Repair's two
// positions are independent: STATISTICS alone fills only the second. STRUCTURE must be followed by
// ONLY, which is reported as Missing at the end of the 24-character text. OPTIMIZE USING stores an
// index name.
TEST(AdminGrammar, TableMaintenance) {
  // "EMPTY t" fails at column 7, on t itself, because TABLE is required before the name. EMPTY
  // TABLE rejects a schema qualifier at its dot, column 14.
  checkAdminCases({
      {"REPAIR TABLE t", "Statement:Repair(TableName t, nil, nil)"},
      {"REPAIR TABLE t STRUCTURE ONLY STATISTICS", "Statement:Repair(TableName t, List, List)"},
      {"REPAIR TABLE t STATISTICS", "Statement:Repair(TableName t, nil, List)"},
      {"REPAIR TABLE t STRUCTURE", "error 1:24 Missing ONLY"},
      {"VERIFY TABLE t", "Statement:Verify(TableName t, nil)"},
      {"VERIFY TABLE t STRUCTURE ONLY", "Statement:Verify(TableName t, List)"},
      {"OPTIMIZE TABLE t", "Statement:Optimize(TableName t, nil)"},
      {"OPTIMIZE TABLE t USING ByName", "Statement:Optimize(TableName t, IndexName ByName)"},
      {"EMPTY TABLE t", "Statement:Empty(TableName t, nil)"},
      {"EMPTY TABLE t IGNORE CONSTRAINTS", "Statement:Empty(TableName t, List)"},
      {"EMPTY t", "error 1:7 Expected TABLE but instead found t"},
      {"EMPTY TABLE s.t", "error 1:14 Invalid expression . found, schema qualifier not allowed"},
  });
}

// Import and Export print thirteen positions: table, file, store, column list, encoding List,
// delimiter, quote, date format, time format (with its AM and PM literals as arguments), decimal
// char, the TRUE and FALSE literals, the headers switch and MAX ROWS. A negative row count prints
// as (- 1), a negation applied to 1. Import spells the switch USE HEADERS, so INCLUDE HEADERS is
// left over and rejected. Under FORMAT XML the delimited options are not read, so DELIMITER is
// rejected as trailing text.
TEST(AdminGrammar, ImportAndExport) {
  // The "#1" after the Export XML tree matches the statement Variant of 1 that the variants table
  // expects for FORMAT XML. The default export prints no suffix and has Variant 0.
  checkAdminCases({
      {"IMPORT TABLE t FROM f IN STORE s",
       "Statement:Import(TableName t, FileName f, StoreName s, nil, List, nil, nil, nil, nil, "
       "nil, nil, nil, nil)"},
      {"IMPORT TABLE Sales.t FROM \"t.csv\" IN STORE s (a, b) FORMAT DELIMITED ENCODING ANSI "
       "DELIMITER CHAR ';' QUOTE CHAR '\"' DATE FORMAT 'yyyy-mm-dd' TIME FORMAT 'hh:mm' AM "
       "LITERAL 'a' PM LITERAL 'p' DECIMAL CHAR ',' BOOLEAN TRUE LITERAL 'y' FALSE LITERAL 'n' "
       "USE HEADERS MAX ROWS 100",
       "Statement:Import(TableName Sales.t, FileName t.csv, StoreName s, List(ColumnName a, "
       "ColumnName b), List, ';', '\"', 'yyyy-mm-dd', 'hh:mm'('a', 'p'), ',', List('y', 'n'), "
       "List, 100)"},
      {"EXPORT TABLE t TO f IN STORE s FORMAT XML",
       "Statement:Export(TableName t, FileName f, StoreName s, nil, List, nil, nil, nil, nil, "
       "nil, nil, nil, nil) #1"},
      {"EXPORT TABLE t TO f IN STORE s TIME FORMAT 'hh' INCLUDE HEADERS MAX ROWS -1",
       "Statement:Export(TableName t, FileName f, StoreName s, nil, List, nil, nil, nil, "
       "'hh'(nil, nil), nil, nil, List, (- 1))"},
      {"IMPORT TABLE t FROM f IN STORE s FORMAT XML DELIMITER CHAR ';'",
       "error 1:45 Expected end of expression but instead found DELIMITER"},
      {"IMPORT TABLE t FROM f IN STORE s FORMAT CSV",
       "error 1:41 Expected DELIMITED, XML but instead found CSV"},
      {"IMPORT TABLE t FROM f IN STORE s ENCODING UTF8",
       "error 1:43 Expected AUTO, ANSI, UNICODE but instead found UTF8"},
      {"IMPORT TABLE t FROM f IN STORE s INCLUDE HEADERS",
       "error 1:34 Expected end of expression but instead found INCLUDE"},
      {"EXPORT TABLE t FROM f IN STORE s", "error 1:16 Expected TO but instead found FROM"},
      {"EXPORT TABLE t TO f IN STORE s MAX 5", "error 1:36 Expected ROWS but instead found 5"},
  });

  // The format and the encoding are variants.
  const struct {
    // Text is parsed on its own for each row.
    std::string Text;
    // Expected statement Variant: 0 for DELIMITED or no FORMAT clause, 1 for XML.
    int32_t Format;
    // Expected Variant of the encoding List in position 4. It is -1 both without an ENCODING
    // clause and with ENCODING AUTO, 0 for ANSI and 1 for UNICODE.
    int32_t Encoding;
  } variants[] = {
      {"EXPORT TABLE t TO f IN STORE s", 0, -1},
      {"EXPORT TABLE t TO f IN STORE s FORMAT XML", 1, -1},
      {"EXPORT TABLE t TO f IN STORE s FORMAT DELIMITED ENCODING AUTO", 0, -1},
      {"EXPORT TABLE t TO f IN STORE s ENCODING ANSI", 0, 0},
      {"IMPORT TABLE t FROM f IN STORE s FORMAT XML ENCODING UNICODE", 1, 1},
  };
  for (const auto& v : variants) {
    // ParseStatementText returns the tree and reports a parse error by throwing, as the truncation
    // test relies on, so a text that failed here would abort the test.
    TreeHolder statement = ParseStatementText(v.Text);
    EXPECT_EQ(statement->Variant, v.Format) << v.Text;
    EXPECT_EQ(statement->Argument(4)->Variant, v.Encoding) << v.Text;
    // Every variant has thirteen positions, XML included: its unread delimited options stay as nil
    // slots and do not shorten the argument list.
    EXPECT_EQ(statement->ArgumentCount(), 13) << v.Text;
  }
}

// Publish's third position is the BY clause, a List whose Variant records COLUMN or ROW.
// SaveUpdates ends with the IF NOT EMPTY switch and LoadUpdates with IGNORE MISSING UPDATES, both
// empty Lists when written. TABLES names pick up the statement's database, printed as d.a.
TEST(AdminGrammar, PublishingAndUpdates) {
  checkAdminCases({
      {"PUBLISH DATABASE d", "Statement:Publish(DatabaseName d, nil, nil)"},
      {"PUBLISH DATABASE d TABLES a, b BY ROW",
       "Statement:Publish(DatabaseName d, List(TableName d.a, TableName d.b), List)"},
      {"PUBLISH DATABASE d BY CELL", "error 1:23 Expected COLUMN, ROW but instead found CELL"},
      {"UNPUBLISH DATABASE d", "Statement:Unpublish(DatabaseName d, nil)"},
      {"UNPUBLISH DATABASE d TABLES a", "Statement:Unpublish(DatabaseName d, List(TableName d.a))"},
      {"SAVE UPDATES FOR DATABASE d AS u TO STORE s",
       "Statement:SaveUpdates(DatabaseName d, UpdatesName u, StoreName s, nil, nil, nil, nil)"},
      {"SAVE UPDATES FOR DATABASE d AS u TO STORE s TABLES a DESCRIPTION 'x' COMPRESSION 1 IF "
       "NOT EMPTY",
       "Statement:SaveUpdates(DatabaseName d, UpdatesName u, StoreName s, List(TableName d.a), "
       "'x', 1, List)"},
      {"SAVE UPDATES FOR DATABASE d AS u TO STORE s IF EMPTY",
       "error 1:48 Expected NOT but instead found EMPTY"},
      {"LOAD UPDATES FOR DATABASE d FROM u IN STORE s",
       "Statement:LoadUpdates(DatabaseName d, UpdatesName u, StoreName s, nil, nil)"},
      {"LOAD UPDATES FOR DATABASE d FROM u IN STORE s TABLES a IGNORE MISSING UPDATES",
       "Statement:LoadUpdates(DatabaseName d, UpdatesName u, StoreName s, List(TableName d.a), "
       "List)"},
      {"LOAD UPDATES DATABASE d FROM u IN STORE s",
       "error 1:14 Expected FOR but instead found DATABASE"},
  });
  // The BY clause prints as a bare List, so its choice can only be read from the Variant: 0 for
  // COLUMN, 1 for ROW.
  for (const auto& [text, variant] :
       {std::pair<std::string, int32_t>{"PUBLISH DATABASE d BY COLUMN", 0},
        {"PUBLISH DATABASE d BY ROW", 1}}) {
    TreeHolder statement = ParseStatementText(text);
    // Argument(2) is the BY clause position of Publish.
    EXPECT_EQ(statement->Argument(2)->Variant, variant) << text;
  }
}

// COPY FILE leaves the target store nil when the second IN STORE is absent. SET MIGRATOR prints an
// empty List when USING is omitted, while the SET ... STORE forms hold a single store name.
// Session numbers print bare. Both RESET forms build a Reset node, and their printouts differ only
// in the argument (a number or a JobName) and in the "#" suffix.
TEST(AdminGrammar, FilesStoresSessionsAndJobs) {
  // "RESET USER u" lists the accepted continuations at column 7, where the multi-word SERVER
  // SESSION STATISTICS form appears as one alternative beside JOB.
  checkAdminCases({
      {"COPY FILE f IN STORE s TO g",
       "Statement:CopyFile(FileName f, StoreName s, FileName g, nil)"},
      {"COPY FILE f IN STORE s TO g IN STORE t",
       "Statement:CopyFile(FileName f, StoreName s, FileName g, StoreName t)"},
      {"COPY f IN STORE s TO g", "error 1:6 Expected FILE but instead found f"},
      {"SET BACKUPS STORE TO s", "Statement:SetBackupsStore(StoreName s)"},
      {"SET FILES STORE TO s", "Statement:SetFilesStore(StoreName s)"},
      {"SET UPDATES STORE TO s", "Statement:SetUpdatesStore(StoreName s)"},
      {"SET MIGRATOR TO m", "Statement:SetMigrator(MigratorName m, List)"},
      {"SET MIGRATOR TO m USING a = 1",
       "Statement:SetMigrator(MigratorName m, List(List [RoutineParam a, 1]))"},
      {"SET LOGS STORE TO s", "error 1:5 Expected BACKUPS, FILES, UPDATES but instead found LOGS"},
      {"SET FILES TO s", "error 1:11 Expected STORE but instead found TO"},
      {"DISCONNECT SERVER SESSION 12", "Statement:Disconnect(12)"},
      {"REMOVE SERVER SESSION 12", "Statement:Remove(12)"},
      {"REMOVE SESSION 12", "error 1:8 Expected SERVER but instead found SESSION"},
      {"RESET SERVER SESSION STATISTICS 12", "Statement:Reset(12) #17"},
      {"RESET JOB j", "Statement:Reset(JobName j) #4"},
      {"RESET SERVER SESSION 12", "error 1:22 Expected STATISTICS but instead found 12"},
      {"RESET USER u", "error 1:7 Expected SERVER SESSION STATISTICS, JOB but instead found USER"},
  });
}

// Each truncation of the long forms either parses or fails with error 700;
// the sanitizer build reports a node left behind on an error path.
TEST(AdminGrammar, EveryTruncationFailsCleanly) {
  // Each long form writes out its optional clauses, so the prefixes stop inside every clause that
  // form contains.
  for (std::string_view text : {
           "BACKUP DATABASE d AS b TO STORE s TABLES t1, t2 DESCRIPTION 'x' COMPRESSION 6 "
           "INCLUDE CATALOG EXCLUDE PUBLISHED UPDATES",
           "RESTORE DATABASE d FROM b IN STORE s INCLUDE CATALOG ONLY RESET PUBLISHED TABLES",
           "IMPORT TABLE t FROM f IN STORE s (a, b) FORMAT DELIMITED ENCODING ANSI DELIMITER "
           "CHAR ';' QUOTE CHAR '\"' DATE FORMAT 'd' TIME FORMAT 't' AM LITERAL 'a' PM LITERAL "
           "'p' DECIMAL CHAR ',' BOOLEAN TRUE LITERAL 'y' FALSE LITERAL 'n' USE HEADERS MAX ROWS "
           "-100",
           "MIGRATE DATABASE FROM m USING a = 1, b = 'x' WITH NO DATA",
           "SAVE UPDATES FOR DATABASE d AS u TO STORE s TABLES a DESCRIPTION 'x' COMPRESSION 1 "
           "IF NOT EMPTY",
           "LOAD UPDATES FOR DATABASE d FROM u IN STORE s TABLES a IGNORE MISSING UPDATES",
           "COPY FILE f IN STORE s TO g IN STORE t",
           "SET MIGRATOR TO m USING a = 1",
           "RESET SERVER SESSION STATISTICS 12",
       }) {
    // The bound is inclusive, so both the empty text and the whole statement are tried.
    for (size_t length = 0; length <= text.size(); ++length) {
      try {
        // The returned tree is discarded. A prefix that forms a complete statement, such as the
        // whole text, simply parses without throwing.
        ParseStatementText(text.substr(0, length));
      } catch (const EBRNException& error) {
        // Only EBRNException is caught, and its ErrorCode has to be kSQLTextErrorCode. Any other
        // exception type leaves the loop, and gtest reports it as a failure of the test. The
        // streamed prefix names the truncation that failed.
        EXPECT_EQ(error.ErrorCode, kSQLTextErrorCode) << text.substr(0, length);
      }
    }
  }
}

}  // namespace
}  // namespace brn
