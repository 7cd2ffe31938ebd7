/*
 * Tests the TBRNQuery component against a session fixture, once for a local and once for a remote
 * session. SetUp fills Shop's Items table and builds a query bound to session S1 and database
 * Shop; each test then drives that query and checks its state flags, fields and parameters. The
 * tests cover opening versus ExecSQL, how text changes affect the parameter list and preparation,
 * error cases, the progress handler, execution through session and database components,
 * master-detail links, and the provider (PS) calls.
 */
#include "clientserver/components/query_component.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "clientserver/components/component_error.h"
#include "clientserver/components/database_component.h"
#include "clientserver/datasets/dataset_test_support.h"

namespace brn {
namespace {

using test::ExpectDatabaseError;

// Session "S1" with Items(ID, Name, Qty) of three rows in "Shop", and a
// query of that session and database.
class QueryComponentTest : public test::ComponentSessionTest {
 protected:
  // The three rows (IDs 1 to 3, Qty 10, 20, 30) are what the expected counts, sums and first rows
  // in the tests below are worked out from.
  void SetUp() override {
    ComponentSessionTest::SetUp();
    Exec("Shop", "CREATE TABLE Items (ID INTEGER NOT NULL, Name VARCHAR(20), Qty INTEGER, "
                 "PRIMARY KEY (ID))");
    Exec("Shop", "INSERT INTO Items VALUES (1, 'a', 10)");
    Exec("Shop", "INSERT INTO Items VALUES (2, 'b', 20)");
    Exec("Shop", "INSERT INTO Items VALUES (3, 'c', 30)");
    Query = std::make_unique<TBRNQuery>(nullptr);
    Query->SetSessionName("S1");
    Query->SetDatabaseName("Shop");
  }
  // The query is destroyed before the base fixture's teardown runs, while the session it names
  // still exists.
  void TearDown() override {
    Query.reset();
    ComponentSessionTest::TearDown();
  }

  // Owned by the fixture and built anew for each test, so state left by one test does not reach
  // the next.
  std::unique_ptr<TBRNQuery> Query;
};

TEST_P(QueryComponentTest, SelectOpensAndUpdateLeavesClosed) {
  Query->SetSQLText("SELECT * FROM Items WHERE Qty >= :Least");
  ASSERT_EQ(Query->Params.Count(), 1);
  EXPECT_EQ(Query->Params.Get(0).Name, "Least");
  Query->Params.Get(0).SetValue(TVariant::FromInteger(20));
  // With Least = 20, rows 2 and 3 qualify, so the first row read has ID 2.
  Query->Open();
  EXPECT_TRUE(Query->GetActive());
  EXPECT_TRUE(Query->GetPrepared());
  EXPECT_EQ(Query->FieldByName("ID").GetAsInteger(), 2);
  Query->Close();
  EXPECT_FALSE(Query->GetPrepared());

  Query->SetSQLText("UPDATE Items SET Qty = Qty + 1 WHERE ID <= 2");
  Query->ExecSQL();
  EXPECT_FALSE(Query->GetActive());
  EXPECT_FALSE(Query->GetPrepared());
  // Rows 1 and 2 matched, so ID 1 now holds Qty 11; the Open below raises it to 12, which the last
  // check reads.
  EXPECT_EQ(Query->GetRowsAffected(), 2);
  EXPECT_EQ(Query->GetDatabase(), nullptr);
  ExpectDatabaseError([&] { Query->Open(); }, "Error creating table handle");
  EXPECT_FALSE(Query->GetActive());

  Query->SetSQLText("SELECT * FROM Items");
  // ExecSQL on a statement that yields rows leaves the query open, unlike the UPDATE above.
  Query->ExecSQL();
  EXPECT_TRUE(Query->GetActive());
  // Open ran the UPDATE too before it found no cursor.
  EXPECT_EQ(Query->FieldByName("Qty").GetAsInteger(), 12);
}

TEST_P(QueryComponentTest, TextChangesAndParameters) {
  Query->SetSQLText("SELECT * FROM Items WHERE ID = :A");
  Query->Params.Get(0).SetValue(TVariant::FromInteger(3));
  Query->Open();
  // Blanks and line breaks around the text are no change.
  Query->SetSQLText("  SELECT * FROM Items WHERE ID = :A\r\n\n");
  EXPECT_TRUE(Query->GetActive());
  EXPECT_TRUE(Query->GetPrepared());
  // New text naming :A keeps its value; the query closes and unprepares.
  Query->SetSQLText("SELECT Name FROM Items WHERE ID = :A OR ID = :B");
  EXPECT_FALSE(Query->GetActive());
  EXPECT_FALSE(Query->GetPrepared());
  ASSERT_EQ(Query->Params.Count(), 2);
  EXPECT_EQ(Query->Params.Get(0).GetValue().AsInteger(), 3);
  // :B is new to the list, so it has no value until one is set.
  EXPECT_FALSE(Query->Params.Get(1).Bound);
  // Every named parameter becomes a positional "?" in the text sent to the engine.
  EXPECT_EQ(Query->GetProcessedText(), "SELECT Name FROM Items WHERE ID = ? OR ID = ?");

  // Without ParamCheck the list stays as it is.
  Query->ParamCheck = false;
  Query->SetSQLText("SELECT * FROM Items");
  // The new text names no parameters, but both old entries stay.
  EXPECT_EQ(Query->Params.Count(), 2);
}

TEST_P(QueryComponentTest, Errors) {
  ExpectDatabaseError([&] { Query->Open(); }, "No SQL statement specified");
  // Text that is only a comment is still refused, and the query stays closed.
  Query->SetSQLText("-- nothing but a comment");
  EXPECT_THROW(Query->Open(), EDatabaseError);
  EXPECT_FALSE(Query->GetActive());
  Query->SetSQLText("SELECT * FROM NoSuchTable");
  EXPECT_THROW(Query->Open(), EBRNError);
  // A failed Open leaves no database attached to the query.
  EXPECT_EQ(Query->GetDatabase(), nullptr);
}

TEST_P(QueryComponentTest, ReadOnlyResultAndProgressDuringExecutionOnly) {
  int32_t calls = 0;
  bool installedInside = true;
  // installedInside starts true and is ANDed on each call, so it stays true only if every progress
  // call happened with the handler installed.
  Query->OnProgress = [&](TComponent*, int32_t, bool&) {
    ++calls;
    installedInside = installedInside && Query->ProgressInstalled();
  };
  Query->SetSQLText("SELECT COUNT(*) AS N FROM Items");
  EXPECT_FALSE(Query->ProgressInstalled());
  Query->Open();
  EXPECT_FALSE(Query->ProgressInstalled());
  EXPECT_TRUE(installedInside);
  EXPECT_EQ(Query->FieldByName("N").GetAsInteger(), 3);
  // An aggregate result is read-only, so Edit is refused.
  EXPECT_TRUE(Query->GetReadOnly());
  EXPECT_FALSE(Query->GetCanModify());
  ExpectDatabaseError([&] { Query->Edit(); }, "Cannot modify a read-only dataset");
}

TEST_P(QueryComponentTest, ExecuteThroughSessionAndDatabase) {
  EXPECT_EQ(Session->Execute("CREATE DATABASE Other IN MEMORY"), 0);
  // What remains is the temporary database component of "Configuration".
  for (int32_t i = 0; i < Session->GetComponentCount(); ++i)
    EXPECT_EQ(dynamic_cast<TBRNQuery*>(Session->GetComponent(i)), nullptr);

  TBRNDatabase database(nullptr);
  database.SetSessionName("S1");
  database.SetDatabaseName("Main");
  database.SetDatabase("Shop");
  TParams params;
  params.CreateParam(ftInteger, "Q", ptInput).SetValue(TVariant::FromInteger(99));
  // Only IDs 2 and 3 match ID > 1, so two rows are reported. The Main component reaches Shop
  // through its SetDatabase name.
  EXPECT_EQ(database.Execute("UPDATE Items SET Qty = :Q WHERE ID > 1", &params), 2);
  EXPECT_TRUE(database.GetConnected());
  Query->SetSQLText("SELECT SUM(Qty) AS Total FROM Items");
  Query->Open();
  // ID 1 keeps 10 and the other two rows hold 99 each: 208.
  EXPECT_EQ(Query->FieldByName("Total").GetAsInteger(), 10 + 99 + 99);
}

TEST_P(QueryComponentTest, DetailFollowsTheMaster) {
  Exec("Shop", "CREATE TABLE Orders (OrderNo INTEGER NOT NULL, Cust INTEGER, "
               "PRIMARY KEY (OrderNo))");
  Exec("Shop", "INSERT INTO Orders VALUES (100, 1)");
  Exec("Shop", "INSERT INTO Orders VALUES (101, 1)");
  Exec("Shop", "INSERT INTO Orders VALUES (102, 3)");
  // The master's column is aliased Cust so that it matches the detail's :Cust parameter by name.
  // Orders gives customer 1 two orders, customer 2 none and customer 3 one.
  Query->SetSQLText("SELECT ID AS Cust FROM Items ORDER BY ID");
  TDataSource source(nullptr);
  source.SetDataSet(Query.get());

  TBRNQuery detail(nullptr);
  detail.SetSessionName("S1");
  detail.SetDatabaseName("Shop");
  detail.SetSQLText("SELECT COUNT(*) AS N FROM Orders WHERE Cust = :Cust");
  // The source shows Query itself, so linking Query to it would make Query its own master.
  ExpectDatabaseError([&] { Query->SetDataSource(&source); },
                      "Circular data links are not allowed");
  detail.SetDataSource(&source);
  int32_t executions = 0;
  detail.AfterOpen = [&](TDataSet&) { ++executions; };

  Query->Open();
  detail.Open();
  EXPECT_EQ(detail.FieldByName("N").GetAsInteger(), 2);
  executions = 0;
  // Moving to ID 2 reruns the detail exactly once; no orders, so N is 0.
  Query->Next();
  EXPECT_EQ(executions, 1);
  EXPECT_EQ(detail.FieldByName("N").GetAsInteger(), 0);
  Query->Next();
  EXPECT_EQ(detail.FieldByName("N").GetAsInteger(), 1);
  // Taking key values is no move of the master.
  Query->SetKey();
  // After two moves the count is 2; SetKey added no execution.
  EXPECT_EQ(executions, 2);
  Query->Cancel();
  detail.Close();
}

// A detail being edited when the master moves posts its edit before it
// runs again for the master's new row; the link pairs the parameters with
// the master's fields and the detail's own.
TEST_P(QueryComponentTest, DetailPostsItsEditBeforeTheMasterMoves) {
  Exec("Shop",
       "CREATE TABLE Orders (OrderNo INTEGER NOT NULL, Cust INTEGER, Note VARCHAR(10), "
       "PRIMARY KEY (OrderNo))");
  Exec("Shop", "INSERT INTO Orders VALUES (100, 1, 'x')");
  Exec("Shop", "INSERT INTO Orders VALUES (101, 2, 'y')");
  Query->SetSQLText("SELECT ID AS Cust, Name FROM Items ORDER BY ID");
  TDataSource source(nullptr);
  source.SetDataSet(Query.get());
  TBRNQuery detail(nullptr);
  detail.SetSessionName("S1");
  detail.SetDatabaseName("Shop");
  detail.SetRequestSensitive(true);
  detail.SetSQLText(
      "SELECT OrderNo, Cust, Note FROM Orders WHERE Cust = :Cust AND Note <> :Name "
      "AND OrderNo >= :Low");
  // Set by the caller: not the master's.
  detail.Params.Get(2).SetValue(TVariant::FromInteger(0));

  // Both vectors start non-empty, so the empty result proves the call clears them when no data
  // source is set.
  std::vector<TField*> masterFields{nullptr};
  std::vector<TField*> detailFields{nullptr};
  detail.GetDetailLinkFields(masterFields, detailFields);
  EXPECT_TRUE(masterFields.empty());
  EXPECT_TRUE(detailFields.empty());

  detail.SetDataSource(&source);
  Query->Open();
  detail.Open();
  detail.GetDetailLinkFields(masterFields, detailFields);
  EXPECT_EQ(masterFields,
            (std::vector<TField*>{&Query->FieldByName("Cust"), &Query->FieldByName("Name")}));
  // The detail's select list has Cust but no Name column, so only Cust pairs with a detail field.
  // :Low has no field on either side.
  EXPECT_EQ(detailFields, std::vector<TField*>{&detail.FieldByName("Cust")});

  detail.Edit();
  detail.FieldByName("Note").SetAsString("edited");
  Query->Next();
  EXPECT_EQ(detail.GetState(), dsBrowse);
  // Moving the master posted the edit first; customer 2's order is 101, whose Note 'y' differs
  // from master Name 'b'.
  EXPECT_EQ(detail.FieldByName("OrderNo").GetAsInteger(), 101);
  Query->Prior();
  EXPECT_EQ(detail.FieldByName("Note").GetAsString(), "edited");
  detail.Close();
}

// The provider's view of a query: its table, text, parameters, execution
// and the order of its ORDER BY clause.
TEST_P(QueryComponentTest, ProviderOperations) {
  struct OrderCase {
    const char* sql;
    // Field names are joined with ";" as in the expected strings below.
    const char* fields;  // nullptr: no order
    const char* descending;
  };
  // An ordinal resolves to the select column it numbers, and aliases or quoted names resolve to
  // select names. An expression, or a column not in the select list, gives no order.
  const OrderCase orders[] = {
      {"SELECT ID, Name FROM Items ORDER BY Name DESC, 1", "Name;ID", "Name"},
      {"SELECT ID AS Number, Qty FROM Items i ORDER BY i.Qty ASC, \"Number\" DESC", "Qty;Number",
       "Number"},
      {"SELECT ID, Qty FROM Items ORDER BY Qty * 2", nullptr, nullptr},
      {"SELECT ID, Qty FROM Items ORDER BY Name", nullptr, nullptr},
      {"SELECT ID, Qty FROM Items", nullptr, nullptr},
  };
  for (const OrderCase& c : orders) {
    SCOPED_TRACE(c.sql);
    Query->PSSetCommandText(c.sql);
    Query->Open();
    EXPECT_EQ(Query->PSGetTableName(), "Items");
    std::unique_ptr<TIndexDef> order = Query->PSGetDefaultOrder();
    if (c.fields == nullptr) {
      EXPECT_EQ(order, nullptr);
    } else if (order == nullptr) {
      ADD_FAILURE() << "no order";
    } else {
      EXPECT_EQ(order->Fields, c.fields);
      EXPECT_EQ(order->DescFields, c.descending);
    }
    Query->Close();
  }
  // No text keeps the one there.
  Query->PSSetCommandText("");
  EXPECT_EQ(Query->SQL.Get(0), "SELECT ID, Qty FROM Items");

  Query->PSSetCommandText("UPDATE Items SET Qty = Qty + 1 WHERE ID >= :Low");
  EXPECT_EQ(Query->PSGetTableName(), "Items");
  // The provider works on the query's own parameter list, not a copy.
  ASSERT_EQ(Query->PSGetParams(), &Query->Params);
  TParams given;
  given.CreateParam(ftInteger, "Low", ptInput).SetValue(TVariant::FromInteger(2));
  Query->PSSetParams(given);
  // PSSetParams takes the value from the given list by name.
  EXPECT_EQ(Query->Params.Get(0).GetValue().AsInteger(), 2);
  Query->PSExecute();
  EXPECT_EQ(Query->GetRowsAffected(), 2);
  EXPECT_FALSE(Query->GetActive());
  // An empty list keeps the parameters; the open query closes.
  Query->PSSetCommandText("SELECT Qty FROM Items WHERE ID >= :Low ORDER BY Qty");
  Query->Params.Get(0).SetValue(TVariant::FromInteger(3));
  Query->Open();
  // ID 3 held 30, and the PSExecute above added 1 to IDs 2 and 3, so it now holds 31.
  EXPECT_EQ(Query->FieldByName("Qty").GetAsInteger(), 31);
  Query->PSSetParams(TParams());
  EXPECT_FALSE(Query->GetActive());
  EXPECT_EQ(Query->Params.Get(0).GetValue().AsInteger(), 3);
}

// Each test runs once with stLocal and once with stRemote, and SessionTypeName names each
// instance.
INSTANTIATE_TEST_SUITE_P(Sessions, QueryComponentTest, ::testing::Values(stLocal, stRemote),
                         test::SessionTypeName);

}  // namespace
}  // namespace brn
