// INSERT, UPDATE and DELETE through statement handles: the counts they
// report, that a failing row leaves the table as it was, output parameters
// and the plan.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "execution/queries/query_test_support.h"
#include "foundation/text/exception.h"
#include "foundation/values/param_value.h"
#include "metadata/catalog/constraints.h"

namespace brn::testing {
namespace {

// T(ID INTEGER primary key, Qty INTEGER CHECK Qty >= 0), C(TID INTEGER)
// whose foreign key refers to T's key, and a keyless L(N INTEGER).
struct DmlTest : QueryTest {
  DmlTest() {
    TBRNBaseTable* t = Shop->CreateTable("T");
    try {
      t->AddRowIDColumn();
      for (const char* name : {"ID", "Qty"}) {
        auto column = std::make_unique<TBRNColumn>(Shop->Catalog.get());
        column->Name = name;
        column->SetDataType(dtInteger);
        t->Columns->AddObject(column.get());
        column.release();
      }
      key = AddTableKey(t, "PK", kConstraintPrimaryKey, {"ID"});
      TBRNConstraint* check = AddTableConstraint(t, "QtyCheck", kConstraintCheck, {});
      check->CheckExpr->SetText("Qty >= 0");
      Shop->CommitCreateTable(t);
    } catch (...) {
      Shop->RollbackCreateTable(t);
      throw;
    }
    CreateTable("L", {{"N", dtInteger}}, false);
    TBRNBaseTable* c = Shop->CreateTable("C");
    try {
      c->AddRowIDColumn();
      auto column = std::make_unique<TBRNColumn>(Shop->Catalog.get());
      column->Name = "TID";
      column->SetDataType(dtInteger);
      c->Columns->AddObject(column.get());
      column.release();
      AddTableForeignKey(c, "ToT", {"TID"}, t, key);
      Shop->CommitCreateTable(c);
    } catch (...) {
      Shop->RollbackCreateTable(c);
      throw;
    }
  }

  TBRNConstraint* key = nullptr;

  // Rows ID 1..count with Qty = ID.
  void FillT(int32_t count) {
    std::vector<CellRow> rows;
    for (int32_t i = 1; i <= count; ++i) rows.push_back({int64_t(i), int64_t(i)});
    Insert("T", rows);
  }

  // Executes sql; the rows it reports.
  int32_t Run(const std::string& sql, std::string* plan = nullptr) {
    TBRNLocalStatementManager* statement = Prepare(sql);
    int32_t rows = 0;
    try {
      statement->RequestPlan = plan != nullptr;
      statement->ExecuteStatement();
      rows = statement->GetRowsAffected();
      if (plan != nullptr) statement->GetPlan(*plan);
    } catch (...) {
      Free(statement);
      throw;
    }
    Free(statement);
    return rows;
  }

  std::string Scalar(const std::string& sql) { return Query(sql).at(0).at(0); }
  // Count, sum of IDs and sum of Qty of T: what a rolled-back statement
  // must leave unchanged.
  std::string Summary(const std::string& table = "T") {
    const auto row = Query("SELECT COUNT(*), SUM(ID), SUM(Qty) FROM " + table).at(0);
    return row.at(0) + "/" + row.at(1) + "/" + row.at(2);
  }
};

TEST_F(DmlTest, CountsOfEachStatement) {
  FillT(10);
  struct Case {
    const char* Sql;
    int32_t Rows;
    const char* After;  // count/sum(ID)/sum(Qty)
  };
  const std::vector<Case> cases = {
      {"INSERT INTO T VALUES (11, 0)", 1, "11/66/55"},
      {"INSERT INTO T (Qty, ID) VALUES (1, 12), (2, 13)", 2, "13/91/58"},
      {"UPDATE T SET Qty = Qty + 1", 13, "13/91/71"},
      {"UPDATE T SET Qty = 0 WHERE ID > 10", 3, "13/91/65"},
      {"DELETE FROM T WHERE ID > 100", 0, "13/91/65"},
      {"DELETE FROM T WHERE Qty = 0", 3, "10/55/65"},
      {"INSERT INTO T SELECT ID + 100, Qty FROM T WHERE ID <= 5", 5, "15/570/85"},
      {"DELETE FROM T", 15, "0/NULL/NULL"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Sql);
    EXPECT_EQ(Run(c.Sql), c.Rows);
    EXPECT_EQ(Summary(), c.After);
  }
}

TEST_F(DmlTest, InsertSelectFromTheTargetDoublesOnce) {
  std::vector<CellRow> rows;
  for (int32_t i = 0; i < 10000; ++i) rows.push_back({int64_t(i % 7)});
  Insert("L", rows);
  EXPECT_EQ(Run("INSERT INTO L SELECT * FROM L"), 10000);
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM L"), "20000");
}

// A row failing its CHECK in the middle of a statement: nothing of the
// statement stays, and the table takes the next statement.
TEST_F(DmlTest, FailingRowLeavesTheTableAsItWas) {
  FillT(1000);
  Insert("C", {{int64_t(500)}});
  const std::string before = Summary();
  const std::vector<std::string> statements = {
      // Row 501 would get Qty -1.
      "UPDATE T SET Qty = 500 - ID",
      "INSERT INTO T SELECT ID + 1000, 500 - ID FROM T",
      "INSERT INTO T VALUES (2001, 1), (2002, 2), (2003, -3), (2004, 4)",
      // A key that exists already, at the third row.
      "INSERT INTO T VALUES (3001, 1), (3002, 2), (5, 3)",
      // Row 500 is referred to by C.
      "DELETE FROM T WHERE ID > 1",
  };
  for (const std::string& sql : statements) {
    SCOPED_TRACE(sql);
    EXPECT_THROW(Run(sql), EBRNException);
    EXPECT_EQ(Summary(), before);
  }
  EXPECT_EQ(Run("UPDATE T SET Qty = Qty + 1 WHERE ID <= 10"), 10);
  EXPECT_EQ(Run("DELETE FROM T WHERE ID > 990"), 10);
  EXPECT_EQ(Summary(), "990/490545/490555");
}

// Ids(N INTEGER identity from 100).
void CreateIdentityTable(TBRNLocalDatabaseManager& shop) {
  TBRNBaseTable* ids = shop.CreateTable("Ids");
  try {
    ids->AddRowIDColumn();
    auto column = std::make_unique<TBRNColumn>(shop.Catalog.get());
    column->Name = "N";
    column->SetDataType(dtInteger);
    column->SetIdentity(true);
    column->IdentitySeed = 100;
    ids->Columns->AddObject(column.get());
    column.release();
    shop.CommitCreateTable(ids);
  } catch (...) {
    shop.RollbackCreateTable(ids);
    throw;
  }
}

TEST_F(DmlTest, OutputParameterGetsTheStoredIdentity) {
  CreateIdentityTable(*Shop);
  TBRNLocalStatementManager* statement = Prepare("INSERT INTO Ids VALUES (?)");
  std::vector<std::string> returned;
  try {
    for (int i = 0; i < 2; ++i) {
      statement->Params->GetItem(0)->SetNull(true);
      statement->ExecuteStatement();
      returned.push_back(CellText(*statement->Params->GetItem(0)));
    }
  } catch (...) {
    Free(statement);
    throw;
  }
  Free(statement);
  const auto stored = Query("SELECT MIN(N), MAX(N), COUNT(*) FROM Ids").at(0);
  EXPECT_EQ(stored.at(2), "2");
  EXPECT_EQ(returned, (std::vector<std::string>{stored.at(0), stored.at(1)}));
  EXPECT_NE(returned[0], "NULL");
}

// The "?" of a multi-row INSERT each give back their own row's value (the
// identity stored), by the direction each has at that execution: a
// direction changed between two executions of the prepared statement
// counts at the second.
TEST_F(DmlTest, EachOutputParameterGetsItsOwnRowAtEveryExecution) {
  CreateIdentityTable(*Shop);
  TBRNLocalStatementManager* statement = Prepare("INSERT INTO Ids VALUES (?), (?), (?)");
  const int32_t runs[][3] = {
      {pmInput, pmInputOutput, pmInput},
      {pmInputOutput, pmInput, pmOutput},
      {pmInputOutput, pmInputOutput, pmInputOutput},
  };
  size_t stored = 0;
  try {
    for (const auto& directions : runs) {
      auto& params = *statement->Params;
      for (int32_t i = 0; i < 3; ++i) {
        auto* param = dynamic_cast<TBRNParamValue*>(params.GetItem(i));
        if (param == nullptr) throw std::logic_error("a statement parameter is no parameter");
        param->SetDirection(directions[i]);
        param->SetNull(true);
      }
      statement->ExecuteStatement();
      // The rows go in in the order of the VALUES, each with a new identity.
      const auto rows = Query("SELECT N FROM Ids ORDER BY N");
      EXPECT_EQ(rows.size(), stored + 3);
      if (rows.size() != stored + 3) break;
      for (int32_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        const bool output = directions[i] != pmInput;
        EXPECT_EQ(CellText(*params.GetItem(i)), output ? rows.at(stored + size_t(i)).at(0) : "NULL");
      }
      stored = rows.size();
    }
  } catch (...) {
    Free(statement);
    throw;
  }
  Free(statement);
}

// A "?" given a value that the insert replaces (an identity always
// generated) gets the stored value back, also when the value it held was
// an integer of the column's own type; one that already holds the stored
// value keeps it.
TEST_F(DmlTest, OutputParameterGivenAValueGetsTheStoredOne) {
  CreateIdentityTable(*Shop);
  TBRNLocalStatementManager* statement = Prepare("INSERT INTO Ids VALUES (?)");
  struct TCase {
    const char* Given;
    const char* Stored;
  };
  const TCase cases[] = {{"7", "101"}, {"102", "102"}, {"-5", "103"}, {"104", "104"}, {"NULL", "105"}};
  try {
    for (const TCase& c : cases) {
      SCOPED_TRACE(c.Given);
      TBRNValue* param = statement->Params->GetItem(0);
      if (std::string(c.Given) == "NULL")
        param->SetNull(true);
      else
        param->SetAsInteger(std::stoi(c.Given));
      statement->ExecuteStatement();
      EXPECT_EQ(CellText(*param), c.Stored);
    }
  } catch (...) {
    Free(statement);
    throw;
  }
  Free(statement);
  EXPECT_EQ(Query("SELECT MIN(N), MAX(N) FROM Ids").at(0), (std::vector<std::string>{"101", "105"}));
}

// An in/out "?" gets back what the insert stored wherever the store may
// change the value given, as a query reads it back; where nothing can
// change it, it keeps the given value. A value the store refuses leaves
// the "?" as it was.
TEST_F(DmlTest, InOutParameterGetsTheStoredValueWhereverTheStoreChangesIt) {
  Execute(*Shop,
          "CREATE TABLE G (P INTEGER, Big BIGINT, Ident INTEGER GENERATED ALWAYS AS IDENTITY "
          "(START WITH 100), Def INTEGER DEFAULT 9, Ch CHAR(6), Num DECIMAL(8, 2), "
          "Short VARCHAR(3))");
  Execute(*Shop, "CREATE TABLE Tr (V INTEGER)");
  Execute(*Shop,
          "CREATE TRIGGER Tenfold BEFORE INSERT ON Tr BEGIN SET NEWROW.V = NEWROW.V * 10; END");
  struct TCase {
    const char* Table;
    const char* Column;
    std::function<void(TBRNValue&)> Give;
    const char* Back;  // what the "?" holds after the insert; nullptr: not what was given
    bool Refused;
  };
  const TCase cases[] = {
      {"G", "P", [](TBRNValue& v) { v.SetAsInteger(5); }, "5", false},
      {"G", "P", [](TBRNValue& v) { v.SetNull(true); }, "NULL", false},
      {"G", "Big", [](TBRNValue& v) { v.SetAsBigInt(5000000000); }, "5000000000", false},
      {"G", "Ident", [](TBRNValue& v) { v.SetAsInteger(7); }, nullptr, false},
      {"G", "Def", [](TBRNValue& v) { v.SetNull(true); }, "9", false},
      {"G", "Ch", [](TBRNValue& v) { v.SetAsString("ab"); }, "ab    ", false},
      {"G", "Num", [](TBRNValue& v) { v.SetAsFloat(1.239); }, "1.24", false},
      {"G", "Short", [](TBRNValue& v) { v.SetAsString("abcdef"); }, "abcdef", true},
      {"G", "P", [](TBRNValue& v) { v.SetAsString("42"); }, "42", false},
      {"G", "P", [](TBRNValue& v) { v.SetAsFloat(4.0); }, "4", false},
      {"Tr", "V", [](TBRNValue& v) { v.SetAsInteger(3); }, "30", false},
  };
  for (const TCase& c : cases) {
    const std::string column = c.Column;
    SCOPED_TRACE(std::string(c.Table) + "." + column + " -> " + (c.Back ? c.Back : "stored"));
    TBRNLocalStatementManager* statement =
        Prepare(std::string("INSERT INTO ") + c.Table + " (" + column + ") VALUES (?)");
    try {
      // Twice: the second execution of the prepared statement answers as the first.
      for (int run = 0; run < 2; ++run) {
        Execute(*Shop, std::string("DELETE FROM ") + c.Table);
        TBRNValue* param = statement->Params->GetItem(0);
        c.Give(*param);
        const std::string given = CellText(*param);
        if (c.Refused) {
          EXPECT_THROW(statement->ExecuteStatement(), EBRNException);
        } else {
          statement->ExecuteStatement();
        }
        const auto stored = Query(std::string("SELECT ") + column + " FROM " + c.Table);
        if (c.Back != nullptr) {
          EXPECT_EQ(CellText(*param), c.Back) << "run " << run;
        }
        if (c.Refused) {
          EXPECT_TRUE(stored.empty());
        } else {
          EXPECT_NE(CellText(*param), c.Back != nullptr ? "" : given) << "run " << run;
          ASSERT_EQ(stored.size(), 1u);
          EXPECT_EQ(stored.at(0).at(0), CellText(*param)) << "run " << run;
        }
      }
    } catch (...) {
      Free(statement);
      throw;
    }
    Free(statement);
  }
}

// A trigger that changes the new row, made by this session, another
// session or another process between two executions of a prepared INSERT,
// changes what the "?" gets back at the next; dropped again, the "?" keeps
// its value. The change needs the table that the prepared statement holds
// open: the statement lets it go first (as an idle statement does), and
// its next execution prepares it again.
TEST_F(DmlTest, ATriggerMadeBetweenExecutionsChangesWhatTheNextInsertGivesBack) {
  Execute(*Shop, "CREATE TABLE W (V INTEGER)");
  const char* const create =
      "CREATE TRIGGER Tenfold BEFORE INSERT ON W BEGIN SET NEWROW.V = NEWROW.V * 10; END";
  const char* const drop = "DROP TRIGGER Tenfold FROM W";
  enum TSide { kThisSession, kOtherSession, kOtherProcess };
  for (const TSide side : {kThisSession, kOtherSession, kOtherProcess}) {
    SCOPED_TRACE(int(side));
    TBRNLocalStatementManager* statement = Prepare("INSERT INTO W VALUES (?)");
    auto change = [&](const char* sql) {
      ASSERT_TRUE(statement->ReleaseTables());
      if (side == kThisSession) {
        Execute(*Shop, sql);
        return;
      }
      auto run = [&](const std::string& name) {
        std::unique_ptr<TBRNLocalSessionManager> session = Env.OpenSession(name);
        session->Login("Administrator", "GlenHarbor");
        TBRNDatabaseManager* shop = session->OpenDatabase("Shop", kBRNLockShared);
        Execute(*shop, sql);
        session->CloseDatabase(shop);
      };
      if (side == kOtherSession) {
        run("Other");
      } else {
        ASSERT_EQ(Wait(Fork([&] {
                    try {
                      run("Child");
                    } catch (const EBRNException&) {
                      return 1;
                    }
                    return 0;
                  })),
                  0)
            << sql;
      }
    };
    try {
      const struct {
        const char* Before;  // the change made first, if any
        int32_t Given;
        const char* Back;
      } steps[] = {{nullptr, 2, "2"}, {nullptr, 3, "3"}, {create, 4, "40"}, {nullptr, 5, "50"},
                   {drop, 6, "6"}, {nullptr, 7, "7"}};
      for (const auto& step : steps) {
        if (step.Before != nullptr) change(step.Before);
        // A released statement's parameters are others after its next
        // execution prepared it again.
        statement->Params->GetItem(0)->SetAsInteger(step.Given);
        statement->ExecuteStatement();
        EXPECT_EQ(CellText(*statement->Params->GetItem(0)), step.Back) << "given " << step.Given;
      }
    } catch (...) {
      Free(statement);
      throw;
    }
    Free(statement);
  }
}

// A statement prepared once, executed with new parameter values, whose
// query reads the table it changes: every execution reads its own values,
// also after one that changed nothing (the table then unchanged).
TEST_F(DmlTest, AKeptStatementReadingItsTargetRunsWithEachExecutionsValues) {
  struct Execution {
    std::vector<int32_t> Values;
    int32_t Rows;
    const char* After;  // count/sum(ID)/sum(Qty) of T
  };
  struct Case {
    const char* Sql;
    std::vector<Execution> Runs;
  };
  const std::vector<Case> cases = {
      {"INSERT INTO T SELECT ID + 500, Qty FROM T WHERE ID = ?",
       {{{14}, 0, "10/55/55"}, {{8}, 1, "11/563/63"}, {{99}, 0, "11/563/63"},
        {{3}, 1, "12/1066/66"}}},
      {"INSERT INTO T SELECT ID + 600, Qty FROM T WHERE ID = ? "
       "UNION SELECT ID + 700, Qty FROM T WHERE ID = ?",
       {{{14, 15}, 0, "10/55/55"}, {{2, 4}, 2, "12/1361/61"}, {{20, 21}, 0, "12/1361/61"},
        {{5, 5}, 2, "14/2671/71"}}},
      {"UPDATE T SET Qty = Qty + 10 WHERE ID IN (SELECT ID FROM T WHERE ID = ?)",
       {{{14}, 0, "10/55/55"}, {{8}, 1, "10/55/65"}, {{99}, 0, "10/55/65"},
        {{3}, 1, "10/55/75"}}},
      {"DELETE FROM T WHERE ID = (SELECT MIN(ID) FROM T WHERE ID > ?)",
       {{{14}, 0, "10/55/55"}, {{8}, 1, "9/46/46"}, {{99}, 0, "9/46/46"}, {{3}, 1, "8/42/42"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Sql);
    Run("DELETE FROM T");
    FillT(10);
    TBRNLocalStatementManager* statement = Prepare(c.Sql);
    try {
      for (const Execution& run : c.Runs) {
        SCOPED_TRACE("first value " + std::to_string(run.Values.at(0)));
        ASSERT_EQ(statement->Params->GetCount(), int32_t(run.Values.size()));
        for (size_t i = 0; i < run.Values.size(); ++i)
          statement->Params->GetItem(int32_t(i))->SetAsInteger(run.Values[i]);
        statement->ExecuteStatement();
        EXPECT_EQ(statement->GetRowsAffected(), run.Rows);
        EXPECT_EQ(Summary(), run.After);
      }
    } catch (...) {
      Free(statement);
      throw;
    }
    Free(statement);
  }
}

// A DELETE stopped halfway through the progress callback keeps what it
// deleted, answers not completed and says so in the plan.
TEST_F(DmlTest, CancelledDeleteKeepsTheRowsDeletedSoFar) {
  FillT(1000);
  std::vector<int32_t> reports;
  Session->SetProgressTimeInterval(0);
  Session->Events.OnProgress = [&](int32_t percent, bool& proceed) {
    reports.push_back(percent);
    if (percent >= 50) proceed = false;
  };
  TBRNLocalStatementManager* statement = Prepare("DELETE FROM T");
  statement->RequestPlan = true;
  std::string plan;
  try {
    statement->ExecuteStatement();
    statement->GetPlan(plan);
  } catch (...) {
    Session->Events.OnProgress = nullptr;
    Free(statement);
    throw;
  }
  Session->Events.OnProgress = nullptr;
  EXPECT_FALSE(statement->GetExecutionResult());
  const int32_t deleted = statement->GetRowsAffected();
  Free(statement);
  EXPECT_GT(deleted, 0);
  EXPECT_LT(deleted, 1000);
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM T"), std::to_string(1000 - deleted));
  EXPECT_NE(plan.find("The execution was aborted, " + std::to_string(deleted) +
                      " row(s) deleted in "),
            std::string::npos)
      << plan;
  ASSERT_FALSE(reports.empty());
  for (size_t i = 1; i < reports.size(); ++i) EXPECT_GE(reports[i], reports[i - 1]);
}

TEST_F(DmlTest, PlanNamesTheTargetAndTheCount) {
  FillT(3);
  std::string plan;
  EXPECT_EQ(Run("DELETE FROM T WHERE ID = 2", &plan), 1);
  for (const char* part : {"Target Table", "T: 3 rows", "Filtering", "1 row(s) deleted in"})
    EXPECT_NE(plan.find(part), std::string::npos) << part << "\n" << plan;
}

}  // namespace
}  // namespace brn::testing
