// The ODBC catalog tables of the "Information" schema: the engine's types
// as ODBC codes, foreign keys only to primary keys, index directions, and
// the two tables that are always empty.
#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "metadata/core/type_lists.h"
#include "sessions/system_tables/information_test_support.h"

namespace brn::testing {
namespace {

using OdbcTableTest = InformationTableTest;

// TABLE_NAME, COLUMN_NAME, DATA_TYPE, TYPE_NAME, COLUMN_SIZE, BUFFER_LENGTH,
// DECIMAL_DIGITS, NULLABLE, SQL_DATA_TYPE, SQL_DATETIME_SUB,
// CHAR_OCTET_LENGTH, ORDINAL_POSITION, IS_NULLABLE.
const std::vector<int32_t> kColumnShape{3, 4, 5, 6, 7, 8, 9, 11, 14, 15, 16, 17, 18};

// Code alone has its sixth field true, and only its row reads NULLABLE 0 and IS_NULLABLE NO.
// Code's default CHAR shows as VARCHAR, while Flag's fixed CHAR shows as CHAR.
const std::vector<ColumnShape> kTypedColumns{
    {"Day", dtDate},
    {"Code", dtChar, stDefault, 40, 0, true},
    {"Flag", dtChar, stFixed, 10},
    {"Price", dtDecimal, stDefault, 0, 2},
    {"Stamp", dtTimestamp},
    {"Notes", dtLob, stClob},
};

TEST_F(OdbcTableTest, ColumnsShowTheOdbcViewOfEachType) {
  CreateTable("Items", nullptr, kTypedColumns);
  // The ODBC codes are DATE 91, VARCHAR 12, CHAR 1, DECIMAL 3, TIMESTAMP 93 and CLOB -1.
  // SQL_DATA_TYPE groups DATE and TIMESTAMP under 9, with SQL_DATETIME_SUB 1 and 3. Only the two
  // character columns carry CHAR_OCTET_LENGTH 1024.
  EXPECT_EQ(
      Read("SQLColumns", kColumnShape),
      (Rows{
          {"Items", "Day", "91", "DATE", "10", "6", "0", "1", "9", "1", kNull, "1", "YES"},
          {"Items", "Code", "12", "VARCHAR", "40", "40", "0", "0", "12", "0", "1024", "2", "NO"},
          {"Items", "Flag", "1", "CHAR", "10", "10", "0", "1", "1", "0", "1024", "3", "YES"},
          {"Items", "Price", "3", "DECIMAL", "20", "21", "2", "1", "3", "0", kNull, "4", "YES"},
          {"Items", "Stamp", "93", "TIMESTAMP", "23", "16", "3", "1", "9", "3", kNull, "5", "YES"},
          {"Items", "Notes", "-1", "CLOB", "2147483647", "2147483647", "0", "1", "-1", "0", kNull,
           "6", "YES"}}));
  // TABLE_CAT, TABLE_SCHEM, NUM_PREC_RADIX, COLLATION of Code and of Day.
  const Rows shared = Read("SQLColumns", {1, 2, 10, 19});
  // Every row has catalog Shop, a NULL schema and radix 10. Only the character columns carry a
  // collation, so Day's is NULL and Code's is set.
  ASSERT_EQ(shared.size(), 6u);
  EXPECT_EQ(shared[0], (std::vector<std::string>{"Shop", kNull, "10", kNull}));
  EXPECT_NE(shared[1][3], kNull);
}

TEST_F(OdbcTableTest, AnOdbcVersionTwoSessionGetsTheOldDateAndTimeCodes) {
  CreateTable("Items", nullptr, kTypedColumns);
  CreateUser("Ann");
  Db->GrantPrivilege("Ann", "Items", 0, pkSelect);
  std::unique_ptr<TBRNLocalSessionManager> old = Env.OpenSession("Old");
  // This session reports ODBC version 2. Its rows read DATE as 9 and TIMESTAMP as 11 in DATA_TYPE,
  // while SQL_DATA_TYPE stays 9 for both.
  old->SetODBCVersion(2);
  old->Login("Ann", "pw");
  TBRNLocalDatabaseManager* oldDb = Open(*old);
  // COLUMN_NAME, DATA_TYPE, SQL_DATA_TYPE.
  const Rows rows = Read(*oldDb, "SQLColumns", {4, 5, 14});
  ASSERT_EQ(rows.size(), 6u);
  EXPECT_EQ(rows[0], (std::vector<std::string>{"Day", "9", "9"}));
  EXPECT_EQ(rows[4], (std::vector<std::string>{"Stamp", "11", "9"}));
  // The fixture's own session still reads DATE as 91 in the same run, so the codes follow the
  // reading session and not the table.
  EXPECT_EQ(Read("SQLColumns", {4, 5})[0], (std::vector<std::string>{"Day", "91"}));
}

TEST_F(OdbcTableTest, ViewColumnsAreNullableWhateverTheirSource) {
  CreateTable("Items", nullptr, {{"ID", dtInteger, stDefault, 0, 0, true}});
  CreateView("Listed", "SELECT ID FROM Items",
             {{"ID", dtInteger, stDefault, 0, 0, true, "Items.ID"}});
  // TABLE_NAME, COLUMN_NAME, NULLABLE, IS_NULLABLE, ORIGIN.
  EXPECT_EQ(Read("SQLColumns", {3, 4, 11, 18, 29}),
            (Rows{{"Items", "ID", "0", "NO", kNull}, {"Listed", "ID", "2", "YES", "Items.ID"}}));
  // TABLE_NAME, TABLE_TYPE, ROW_SIZE set only for the base table.
  const Rows tables = Read("SQLTables", {3, 4, 8});
  // Rows come out as Items before Listed. Only the base table has a ROW_SIZE.
  ASSERT_EQ(tables.size(), 2u);
  EXPECT_EQ(tables[0][1], "TABLE");
  EXPECT_NE(tables[0][2], kNull);
  EXPECT_EQ(tables[1], (std::vector<std::string>{"Listed", "VIEW", kNull}));
}

TEST_F(OdbcTableTest, ForeignKeysAreListedOnlyWhenTheyReferenceAPrimaryKey) {
  TBRNConstraint* parentKey = nullptr;
  TBRNConstraint* parentCode = nullptr;
  CreateTable("Parents", [&](TBRNBaseTable* table) {
    parentKey = AddConstraint(table, "ParentKey", kConstraintPrimaryKey, kIndexPrimaryKey);
    parentCode = AddConstraint(table, "ParentCode", kConstraintUnique, kIndexUnique, "Name");
  });
  TBRNBaseTable* parents = Table("Parents");
  CreateTable("Children", [&](TBRNBaseTable* table) {
    table->AddPrimaryKey(false);
    LinkTo(AddConstraint(table, "ToParent", kConstraintForeignKey, kIndexForeignKey), parents,
           parentKey, kActionRestrict, kActionNoAction);
    LinkTo(AddConstraint(table, "ToCode", kConstraintForeignKey, kIndexForeignKey, "Name"), parents,
           parentCode);
  });

  // Only ToParent is listed, because it references Parents' primary key; ToCode references the
  // unique constraint. Restrict and no action read as the ODBC rules 1 and 3, after KEY_SEQ 1. The
  // 7 is ODBC's not-deferrable code.
  EXPECT_EQ(Read("SQLForeignKeys"),
            (Rows{{"Shop", kNull, "Parents", "ID", "Shop", kNull, "Children", "ID", "1", "1", "3",
                   "ToParent", "ParentKey", "7", kNull, "ToParent"}}));
  // Both foreign keys stay in the engine's own listing.
  EXPECT_EQ(Read("Constraints", {2}),
            (Rows{{"ParentKey"}, {"ParentCode"}, {"ToParent"}, {"ToCode"}}));
  // The one primary-key row has KEY_SEQ 1 and names its constraint ParentKey.
  EXPECT_EQ(Read("SQLPrimaryKeys"),
            (Rows{{"Shop", kNull, "Parents", "ID", "1", "ParentKey", kNull, "ParentKey"}}));
}

TEST_F(OdbcTableTest, StatisticsShowEachIndexColumnWithItsDirection) {
  CreateTable("Items", [&](TBRNBaseTable* table) {
    AddConstraint(table, "ItemKey", kConstraintPrimaryKey, kIndexPrimaryKey);
    AddIndex(table, "ByName", kIndexOrdinary, "Name", true);
  });
  // TABLE_NAME, NON_UNIQUE, INDEX_QUALIFIER, INDEX_NAME, TYPE,
  // ORDINAL_POSITION, COLUMN_NAME, ASC_OR_DESC, OWNER_CONSTRAINT.
  EXPECT_EQ(Read("SQLStatistics", {3, 4, 5, 6, 7, 8, 9, 10, 16}),
            (Rows{{"Items", "0", kNull, "ItemKey", "3", "1", "ID", "A", "ItemKey"},
                  {"Items", "1", kNull, "ByName", "3", "1", "Name", "D", kNull}}));
  // COLLATION: the index column's collation for the CHAR column only.
  const Rows collations = Read("SQLStatistics", {14});
  ASSERT_EQ(collations.size(), 2u);
  EXPECT_EQ(collations[0][0], kNull);
  std::string name;
  // The expected name comes from the session's own lookup of the column's collation, so no
  // collation name is written into the test.
  Session->GetCollationName(Table("Items")->Columns->GetItem(2)->Collation, name);
  EXPECT_EQ(collations[1][0], name);
}

TEST_F(OdbcTableTest, SpecialColumnsAndColumnPrivilegesAreAlwaysEmpty) {
  CreateTable("Items", [&](TBRNBaseTable* table) {
    AddConstraint(table, "ItemKey", kConstraintPrimaryKey, kIndexPrimaryKey);
  });
  CreateUser("Ann");
  TBRNLocalDatabaseManager* annDb = nullptr;
  std::unique_ptr<TBRNLocalSessionManager> ann = LoginAs("Ann", annDb);
  // The administrator's database and the plain user's both read empty for both tables.
  for (TBRNLocalDatabaseManager* db : {Db, annDb}) {
    for (const char* name : {"SQLSpecialColumns", "SQLColumnPrivileges"}) {
      SCOPED_TRACE(name);
      EXPECT_TRUE(Read(*db, name).empty());
    }
  }
}

TEST_F(OdbcTableTest, RoutinesShowTheirParameterCountsAndDirections) {
  UpdateCatalog([&](TBRNCatalog& catalog) {
    auto function = std::make_unique<TBRNFunction>(&catalog);
    function->Name = "Twice";
    function->SetLockNumber(catalog.NextRoutineLockNumber());
    // A is in, B is in-out and C is out. SQLProcedures counts B on both sides, so Twice shows 2
    // inputs and 2 outputs. Their COLUMN_TYPE values 1, 2 and 4 are ODBC's input, input/output and
    // output codes.
    AddParam(*function, "A", kParamModeIn, dtInteger);
    AddParam(*function, "B", kParamModeInOut, dtChar, 12);
    AddParam(*function, "C", kParamModeOut, dtDate);
    // The result counts as neither input nor output. It lists last in SQLProcedureColumns, with
    // COLUMN_TYPE 5, ODBC's return-value code, at ordinal 3.
    DescribeParam(*function->Result, "Result", kParamModeResult, dtChar, 20);
    // Both routines get the default grants here, so both are visible to their readers.
    function->ApplyDefaultGrants();
    catalog.DefaultSchema->Functions->AddObject(function.get());
    function.release();
    // Tidy has no parameters and reads PROCEDURE_TYPE 1, while the function reads 2; these are
    // ODBC's procedure and function codes.
    auto procedure = std::make_unique<TBRNProcedure>(&catalog);
    procedure->Name = "Tidy";
    procedure->SetLockNumber(catalog.NextRoutineLockNumber());
    procedure->ApplyDefaultGrants();
    catalog.DefaultSchema->Procedures->AddObject(procedure.get());
    procedure.release();
  });
  // PROCEDURE_CAT, PROCEDURE_NAME, NUM_INPUT_PARAMS, NUM_OUTPUT_PARAMS,
  // NUM_RESULT_SETS, PROCEDURE_TYPE, IMPLEMENTATION.
  EXPECT_EQ(Read("SQLProcedures", {1, 3, 4, 5, 6, 8, 9}),
            (Rows{{"Shop", "Twice", "2", "2", "0", "2", "SQL"},
                  {"Shop", "Tidy", "0", "0", "0", "1", "SQL"}}));
  // PROCEDURE_NAME, COLUMN_NAME, COLUMN_TYPE, DATA_TYPE, TYPE_NAME,
  // COLUMN_SIZE, COLUMN_DEF, CHAR_OCTET_LENGTH, ORDINAL_POSITION,
  // IS_NULLABLE.
  EXPECT_EQ(Read("SQLProcedureColumns", {3, 4, 5, 6, 7, 8, 14, 17, 18, 19}),
            (Rows{{"Twice", "A", "1", "4", "INTEGER", "10", kNull, kNull, "0", "YES"},
                  {"Twice", "B", "2", "12", "VARCHAR", "12", kNull, "1024", "1", "YES"},
                  {"Twice", "C", "4", "91", "DATE", "10", kNull, kNull, "2", "YES"},
                  {"Twice", "Result", "5", "12", "VARCHAR", "20", kNull, "1024", "3", "YES"}}));
}

TEST_F(OdbcTableTest, APlainUserSeesOnlyHisTablesAndGrants) {
  for (const std::string name : {"Items", "Orders"}) {
    CreateTable(name, [&](TBRNBaseTable* table) {
      AddConstraint(table, name + "Key", kConstraintPrimaryKey, kIndexPrimaryKey);
    });
    // Public's default Select on both tables is revoked, so only an explicit grant lets the plain
    // user see a table.
    Db->RevokePrivilege("Public", name, 0, pkSelect);
  }
  UpdateCatalog([&](TBRNCatalog& catalog) {
    auto procedure = std::make_unique<TBRNProcedure>(&catalog);
    procedure->Name = "Tidy";
    procedure->SetLockNumber(catalog.NextRoutineLockNumber());
    AddParam(*procedure, "A", kParamModeIn, dtInteger);
    // This procedure gets no ApplyDefaultGrants, so neither Public nor the plain user holds a
    // grant on it.
    catalog.DefaultSchema->Procedures->AddObject(procedure.get());
    procedure.release();
  });
  CreateUser("Ann");
  Db->GrantPrivilege("Ann", "Orders", 0, pkSelect);
  TBRNLocalDatabaseManager* annDb = nullptr;
  std::unique_ptr<TBRNLocalSessionManager> ann = LoginAs("Ann", annDb);
  // Orders, the only table granted to the user, is the one table that appears in the tables,
  // columns, keys and statistics listings.
  EXPECT_EQ(Read(*annDb, "SQLTables", {3}), (Rows{{"Orders"}}));
  EXPECT_EQ(Read(*annDb, "SQLColumns", {3, 4}), (Rows{{"Orders", "ID"}, {"Orders", "Name"}}));
  EXPECT_EQ(Read(*annDb, "SQLPrimaryKeys", {3, 6}), (Rows{{"Orders", "OrdersKey"}}));
  EXPECT_EQ(Read(*annDb, "SQLStatistics", {3, 6}), (Rows{{"Orders", "OrdersKey"}}));
  // A routine without a grant to Ann or Public.
  EXPECT_EQ(Read("SQLProcedures", {3}), (Rows{{"Tidy"}}));
  // The administrator still lists Tidy and its parameter, while the plain user's routine lists are
  // empty.
  EXPECT_EQ(Read("SQLProcedureColumns", {3, 4}), (Rows{{"Tidy", "A"}}));
  EXPECT_TRUE(Read(*annDb, "SQLProcedures").empty());
  EXPECT_TRUE(Read(*annDb, "SQLProcedureColumns").empty());
  // TABLE_NAME, GRANTOR, GRANTEE, PRIVILEGE: Ann's and Public's grants only.
  const Rows grants = Read(*annDb, "SQLTablePrivileges", {3, 4, 5, 6});
  // Public keeps Insert, Update and Delete from System after the Select revoke, followed by the
  // user's Select from Administrator. The administrator's longer list shows that grants to others
  // are left out.
  EXPECT_EQ(grants, (Rows{{"Orders", "System", "Public", "Insert"},
                          {"Orders", "System", "Public", "Update"},
                          {"Orders", "System", "Public", "Delete"},
                          {"Orders", "Administrator", "Ann", "Select"}}));
  EXPECT_GT(Read("SQLTablePrivileges").size(), grants.size());
}

TEST(OdbcTypesTest, TypesShowTheirOdbcCodesAndLiterals) {
  TestEngine env;
  // This test builds its own engine and session instead of the fixture and reads SQLTypes through
  // ReadConfiguration.
  auto session = std::make_unique<ConfigurationTablesSession>(&env.Engine);
  session->OpenSession("host", "Tester", "");
  session->Login("Administrator", "GlenHarbor");
  // TYPE_NAME, DATA_TYPE, COLUMN_SIZE, LITERAL_PREFIX, LITERAL_SUFFIX,
  // CREATE_PARAMS, CASE_SENSITIVE, FIXED_PREC_SCALE, LOCAL_TYPE_NAME,
  // MINIMUM_SCALE, MAXIMUM_SCALE, SQL_DATA_TYPE, SQL_DATETIME_SUB,
  // NUM_PREC_RADIX, INTERVAL_PRECISION.
  const std::vector<int32_t> shape{1, 2, 3, 4, 5, 6, 8, 11, 13, 14, 15, 16, 17, 18, 19};
  const Rows rows = session->ReadConfiguration("SQLTypes", shape);
  // It returns the row whose TYPE_NAME matches, or an empty row, which then fails the comparison.
  auto find = [&rows](const std::string& name) {
    for (const auto& row : rows) {
      if (row[0] == name) return row;
    }
    return std::vector<std::string>{};
  };
  // VARCHAR is quoted with plain single quotes and takes a length. DATE wraps its literal as DATE
  // '…'.
  EXPECT_EQ(find("VARCHAR"),
            (std::vector<std::string>{"VARCHAR", "12", "1024", "'", "'", "length", "1", "0",
                                      "VARCHAR", kNull, kNull, "12", "0", kNull, kNull}));
  EXPECT_EQ(find("DECIMAL"),
            (std::vector<std::string>{"DECIMAL", "3", "20", kNull, kNull, "precision;scale", "0",
                                      "1", "DECIMAL", "0", "4", "3", "0", "10", kNull}));
  EXPECT_EQ(find("DATE"),
            (std::vector<std::string>{"DATE", "91", "10", "DATE '", "'", kNull, "0", "0", "DATE",
                                      kNull, kNull, "9", "1", kNull, kNull}));
  // ODBC codes the interval type as 110, with SQL_DATA_TYPE 10 and subcode 10 for day-to-second.
  EXPECT_EQ(find("INTERVAL DAY TO SECOND"),
            (std::vector<std::string>{"INTERVAL DAY TO SECOND", "110", "26", "INTERVAL '",
                                      "' DAY TO SECOND", kNull, "0", "0", "INTERVAL DAY TO SECOND",
                                      "3", "3", "10", "10", kNull, "20"}));
  // There is one row for each data type in the configuration.
  EXPECT_EQ(rows.size(), static_cast<size_t>(session->Config->DataTypes->Count()));

  session->SetODBCVersion(2);
  // Changing the ODBC version alone does not refresh SQLTypes, which is not always refreshed, so
  // the Configuration tables are invalidated before the second read.
  session->ConfigurationDatabase->SystemTables.Invalidate(TBRNSystemTableKind::Configuration);
  const Rows old = session->ReadConfiguration("SQLTypes", {1, 2});
  // Under version 2, DATE reads its old code 9 again.
  EXPECT_NE(std::find(old.begin(), old.end(), std::vector<std::string>{"DATE", "9"}), old.end());
}

}  // namespace
}  // namespace brn::testing
