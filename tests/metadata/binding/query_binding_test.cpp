// Name binding of compiled queries against a catalog (temporary tables
// before stored ones, "*", derived tables, collations) and the analyses and
// result tables built on the bound trees.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "metadata/binding/query_analysis.h"
#include "metadata/catalog/constraints.h"
#include "metadata/catalog/indexes.h"
#include "metadata/catalog/views.h"
#include "metadata/config/users_roles.h"
#include "metadata/core/type_lists.h"
#include "metadata/table_test_support.h"
#include "sql/tree/expr_token.h"
#include "sql/tree/query_layout.h"

namespace brn {
namespace {

using testing::AddColumn;
using testing::CaughtError;
using testing::TableFixture;

// Length is 0 for types that take none, such as dtInteger.
struct ColumnSpec {
  const char* Name;
  TBRNDataTypeCode Type;
  int32_t Length;
};

// Each test gets a fresh catalog holding Orders, with a primary key index, a descending index on
// Customer and a primary key constraint, and Customers, which has no indexes.
struct QueryBinding : ::testing::Test, TableFixture {
  // Query texts count as stored ones without being members of a schema.
  TBRNReferenceList<TBRNCatalogObjects> Stored{Catalog.get()};
  TBRNBaseTable* Orders = nullptr;
  TBRNBaseTable* Customers = nullptr;

  // The collation is added to the configuration so that COLLATE ANSI and its suffixed forms
  // resolve; ownership passes to the list only after AddObject returns.
  QueryBinding() {
    auto collation = std::make_unique<TBRNCollation>(&Config);
    collation->Name = "ANSI";
    collation->SetID(1033);
    Config.Collations->AddObject(collation.get());
    collation.release();

    // With the row ID column at position 0, Orders' ID, Customer and Amount sit at positions 1, 2
    // and 3, the column indexes the tests expect.
    Orders = AddBaseTable(
        "Orders", {{"ID", dtInteger, 0}, {"Customer", dtChar, 30}, {"Amount", dtInteger, 0}});
    // Added first, this index is index 0 of Orders and ByCustomer is index 1, the numbers
    // CanBeSensitive reports in the later test.
    AddIndex(*Orders, "__PrimaryKey", kIndexPrimaryKey, {{"ID", false}});
    AddIndex(*Orders, "ByCustomer", kIndexOrdinary, {{"Customer", true}});
    AddPrimaryKeyConstraint(*Orders, "ID");
    Customers = AddBaseTable("Customers", {{"ID", dtInteger, 0}, {"Name", dtChar, 40}});
  }

  // The row ID column goes in before the declared columns so they start at position 1; the
  // unique_ptr frees the table if anything throws before the schema's list takes it.
  TBRNBaseTable* AddBaseTable(const std::string& name, const std::vector<ColumnSpec>& columns) {
    auto table = std::make_unique<TBRNBaseTable>(Catalog.get());
    table->Name = name;
    table->AddRowIDColumn();
    for (const ColumnSpec& column : columns)
      AddColumn(*table->Columns, column.Name, column.Type, column.Length);
    Catalog->DefaultSchema->BaseTables->AddObject(table.get());
    return table.release();
  }

  static TBRNIndex* AddIndex(TBRNBaseTable& table, const std::string& name, int32_t type,
                             const std::vector<std::pair<std::string, bool>>& columns) {
    // The index joins the table's list before its columns are added, and each index column joins
    // the index's list the same way, released only after AddObject returns.
    std::unique_ptr<TBRNIndex> index(static_cast<TBRNIndex*>(table.Indexes->NewItem()));
    index->Name = name;
    index->SetIndexType(type);
    table.Indexes->AddObject(index.get());
    TBRNIndex* added = index.release();
    for (const auto& [columnName, descending] : columns) {
      std::unique_ptr<TBRNIndexColumn> entry(
          static_cast<TBRNIndexColumn*>(added->Columns->NewItem()));
      entry->SetColumn(static_cast<TBRNColumn*>(table.Columns->FindByName(columnName, true)));
      entry->SetDescending(descending);
      added->Columns->AddObject(entry.get());
      entry.release();
    }
    return added;
  }

  static void AddPrimaryKeyConstraint(TBRNBaseTable& table, const std::string& columnName) {
    // The constraint is filled with its column before being added to the table, unlike AddIndex,
    // which adds the index first.
    std::unique_ptr<TBRNConstraint> key(static_cast<TBRNConstraint*>(table.Constraints->NewItem()));
    key->Name = "PK";
    key->SetConstraintType(kConstraintPrimaryKey);
    std::unique_ptr<TBRNConstraintColumn> entry(
        static_cast<TBRNConstraintColumn*>(key->Columns->NewItem()));
    entry->SetColumn(static_cast<TBRNColumn*>(table.Columns->FindByName(columnName, true)));
    key->Columns->AddObject(entry.get());
    entry.release();
    table.Constraints->AddObject(key.get());
    key.release();
  }

  // The catalog is set before the text and the compile, and compile errors propagate as exceptions
  // that tests catch with CaughtError.
  std::unique_ptr<TBRNCatalogQuery> Compile(const std::string& text) {
    auto query = std::make_unique<TBRNCatalogQuery>(&Stored);
    query->SetCatalog(Catalog.get());
    query->SetText(text);
    query->Compile();
    return query;
  }

  // "alias=qualifier.name" of each select item (hidden ones marked "~").
  static std::vector<std::string> SelectItems(const TBRNExprToken* query) {
    std::vector<std::string> items;
    for (const TBRNExprToken* item : query->Argument(qpSelectList)->Arguments()) {
      const TBRNExprToken* expression = item->Argument(0);
      std::string text = (item->Hidden ? "~" : "") + item->GetAlias() + "=";
      if (expression->Kind == tkColumnReference)
        text += expression->SchemaName + "." + expression->Name;
      items.push_back(text);
    }
    return items;
  }

  // Internal columns such as the row ID are prefixed "~", so a result reads like {"~__RowID",
  // "ID"}.
  static std::vector<std::string> ColumnNames(const TBRNVirtualTable& table) {
    std::vector<std::string> names;
    for (int32_t i = 0; i < table.Columns->Count(); ++i) {
      const TBRNColumn* column = table.Columns->GetItem(i);
      names.push_back((column->Internal ? "~" : "") + column->Name);
    }
    return names;
  }

  // "name(column positions, DESC marked -)" of each index.
  static std::vector<std::string> IndexShapes(const TBRNVirtualTable& table) {
    std::vector<std::string> shapes;
    for (int32_t i = 0; i < table.Indexes->Count(); ++i) {
      const TBRNIndex* index = table.Indexes->GetItem(i);
      std::string text = index->Name + "(";
      for (int32_t c = 0; c < index->Columns->Count(); ++c) {
        const TBRNIndexColumn* column = index->Columns->GetItem(c);
        if (c > 0) text += ",";
        if (column->Descending) text += "-";
        for (int32_t k = 0; k < table.Columns->Count(); ++k)
          if (table.Columns->GetItem(k)->ID == column->ColumnID)
            text += table.Columns->GetItem(k)->Name;
      }
      shapes.push_back(text + ")");
      EXPECT_TRUE(index->Internal) << index->Name;
      EXPECT_EQ(index->IndexType, kIndexOrdinary) << index->Name;
    }
    return shapes;
  }

  // The table is not added to any schema; the caller owns it and it is freed at the end of the
  // test.
  std::unique_ptr<TBRNBaseTable> ResultOf(const TBRNExprToken* query, bool withOrigins = false) {
    auto table = std::make_unique<TBRNBaseTable>(Catalog.get());
    table->Name = "Result";
    Catalog->DefineResultTable(query, table.get(), false, withOrigins);
    return table;
  }
};

// ---------------------------------------------------------------------------
// Binding

TEST_F(QueryBinding, TemporaryTableHidesTheBaseTableOfTheSameName) {
  // A temporary table is made with row ID, ID and Note, so Note sits at position 2.
  auto temporary = std::make_unique<TBRNBaseTable>(Catalog.get());
  temporary->Name = "Scratch";
  temporary->AddRowIDColumn();
  AddColumn(*temporary->Columns, "ID", dtInteger);
  AddColumn(*temporary->Columns, "Note", dtChar, 10);
  Catalog->DefaultSchema->TemporaryTables->AddObject(temporary.get());
  TBRNBaseTable* scratch = temporary.release();
  // As a catalog that another session's CREATE TABLE reloaded holds it.
  scratch->Name = "Orders";

  // Orders now names the temporary table, so Note binds at index 2 with its char length 10, while
  // Amount, which only the stored Orders has, fails to compile.
  auto query = Compile("SELECT Note, Orders.ID FROM Orders");
  const TBRNExprToken* note = query->Root->Argument(qpSelectList)->Argument(0)->Argument(0);
  EXPECT_EQ(note->Index, 2);
  EXPECT_EQ(note->DataType, dtChar);
  EXPECT_EQ(note->Size, 10);
  const EBRNException error = CaughtError([&] { Compile("SELECT Amount FROM Orders"); });
  EXPECT_EQ(error.ErrorCode, kSQLTextErrorCode);

  TBRNSchema* schema = Catalog->DefaultSchema;
  // With the last argument true the temporary tables are searched and the temporary Orders is
  // found ahead of the stored one; without it the stored Orders is found; a missing name yields
  // nullptr or, when asked to raise, error 401.
  EXPECT_EQ(Catalog->FindTableOrView(schema, "orders", nullptr, true, true), scratch);
  EXPECT_EQ(Catalog->FindTable(schema, "orders", nullptr, true, true), scratch);
  EXPECT_EQ(Catalog->FindTableOrView(schema, "orders", nullptr, true), Orders);
  EXPECT_EQ(Catalog->FindTable(schema, "orders", nullptr, true), Orders);
  EXPECT_EQ(Catalog->FindTable(schema, "Nowhere", nullptr, false, true), nullptr);
  EXPECT_EQ(
      CaughtError([&] { Catalog->FindTableOrView(schema, "Nowhere", nullptr, true); }).ErrorCode,
      401);
}

// The table a column's name resolution found holding the column is taken
// again when that column is bound to that FROM item, and only then: not for
// another FROM item, not once a table entered the lists the name is looked
// up in (a temporary table of the same name hides the stored one), and not
// after a validation run ended (a rename moves no list's stamp).
TEST_F(QueryBinding, TheTableFoundForAColumnIsTakenOnlyForItsOwnBinding) {
  // The tokens are built by hand so FindTableForColumn can be driven step by step without
  // compiling any text.
  TBRNExprToken orders, customers, amount, id;
  for (auto [token, kind, name] : {std::tuple{&orders, tkTableReference, "Orders"},
                                   std::tuple{&customers, tkTableReference, "Customers"},
                                   std::tuple{&amount, tkColumnReference, "Amount"},
                                   std::tuple{&id, tkColumnReference, "ID"}}) {
    token->Kind = kind;
    token->Name = name;
  }
  // Linking the column to a table token before each lookup is what makes the lookup a binding to
  // that FROM item.
  auto tableFor = [&](TBRNExprToken& column, TBRNExprToken& table) {
    column.Link = &table;
    return Catalog->FindTableForColumn(&column, nullptr, true, "", "", nullptr);
  };

  // The check on Orders finds Amount and ID there; binding ID to the Customers item must still
  // yield Customers, not the table the check found.
  ASSERT_TRUE(Catalog->TableHasColumn(&orders, &amount, nullptr));
  EXPECT_EQ(tableFor(amount, orders), Orders);
  ASSERT_TRUE(Catalog->TableHasColumn(&orders, &id, nullptr));
  EXPECT_EQ(tableFor(id, customers), Customers);

  ASSERT_TRUE(Catalog->TableHasColumn(&orders, &amount, nullptr));
  auto temporary = std::make_unique<TBRNBaseTable>(Catalog.get());
  temporary->Name = "Scratch";
  temporary->AddRowIDColumn();
  AddColumn(*temporary->Columns, "Amount", dtInteger);
  Catalog->DefaultSchema->TemporaryTables->AddObject(temporary.get());
  TBRNBaseTable* scratch = temporary.release();
  // As a catalog that another session's CREATE TABLE reloaded holds it.
  scratch->Name = "Orders";
  // Once the temporary table of the same name exists, the earlier lookup's Orders is not taken
  // again and the temporary one wins.
  EXPECT_EQ(tableFor(amount, orders), scratch);
  // The temporary table is removed from its list and freed at the end of this statement.
  std::unique_ptr<TBRNConfigObject>(
      Catalog->DefaultSchema->TemporaryTables->RemoveObject(scratch->Index));

  // A run whose names find no column leaves nothing of an earlier lookup.
  ASSERT_TRUE(Catalog->TableHasColumn(&orders, &amount, nullptr));
  // An unrelated compile ends the validation run, and the rename that follows changes no list's
  // stamp, so only a fresh lookup can notice it; the missing Orders then raises 401.
  Compile("SELECT 1 FROM Customers");
  Orders->Name = "Archived";
  EXPECT_EQ(CaughtError([&] { tableFor(amount, orders); }).ErrorCode, 401);
}

// What a user may see of a table is kept between lookups, while each
// statement's temporary tables come and go; every change of the table's
// grants, of users and roles, and every reload of the catalog or the
// configuration (another process's GRANT, REVOKE or DROP) counts at the next
// lookup.
TEST(TableVisibility, FollowsEveryChangeOfGrantsUsersAndRolesAcrossStatements) {
  // A fresh scene per case keeps the changes of one case out of the next.
  struct Scene {
    TableFixture F;
    TBRNBaseTable* Orders = nullptr;
    TBRNRole* Clerks = nullptr;
    TBRNMemoryStream CatalogWithoutGrant;
    TBRNMemoryStream ConfigWithoutRole;
    TBRNMemoryStream ConfigWithoutMembership;

    Scene() {
      F.Catalog->SetVersion(kNewestFormatVersion);
      auto table = std::make_unique<TBRNBaseTable>(F.Catalog.get());
      table->Name = "Orders";
      table->AddRowIDColumn();
      AddColumn(*table->Columns, "ID", dtInteger);
      F.Catalog->DefaultSchema->BaseTables->AddObject(table.get());
      Orders = table.release();
      // The table's grants are cleared so that only the grant made at the end of the constructor
      // lets anyone see Orders.
      Orders->Privileges->Clear();
      AddUser("Bob");
      AddUser("Ann");
      // The three streams are snapshots taken as the scene is built: the configuration before
      // Clerks exists, the configuration with Clerks but before Bob joins it, and the catalog
      // before Clerks is granted Select.
      F.Config.SaveToStream(ConfigWithoutRole, false);
      auto role = std::make_unique<TBRNRole>(&F.Config);
      role->Name = "Clerks";
      F.Config.Roles->AddObject(role.get());
      Clerks = role.release();
      F.Config.SaveToStream(ConfigWithoutMembership, false);
      F.Catalog->SaveToStream(CatalogWithoutGrant, false);
      // Bob sees Orders only through his Clerks membership; Ann has neither the role nor a grant
      // of her own.
      User("Bob")->GrantRole(F.Config.SystemUser, Clerks);
      Orders->Grant(F.Config.SystemUser, Clerks, pkSelect);
    }

    TBRNUser* AddUser(const std::string& name) {
      auto user = std::make_unique<TBRNUser>(&F.Config);
      user->Name = name;
      user->LockNumber = F.Config.NextUserLockNumber();
      F.Config.Users->AddObject(user.get());
      return user.release();
    }
    TBRNUser* User(const std::string& name) {
      return static_cast<TBRNUser*>(F.Config.Users->FindByName(name, true));
    }
    TBRNPrivilege* ClerksSelect() {
      return Orders->Privileges->GetPrivilege(Orders->FindGrant(Clerks, pkSelect));
    }
    // Whether the table is found for the user of that name; a hidden table
    // is reported missing when a lookup raises.
    bool Sees(const std::string& name) {
      TBRNSchema* schema = F.Catalog->DefaultSchema;
      TBRNUser* user = User(name);
      const bool found = F.Catalog->FindTableOrView(schema, "Orders", user, false) != nullptr;
      int32_t code = 0;
      try {
        F.Catalog->FindTableOrView(schema, "Orders", user, true);
      } catch (const EBRNException& e) {
        code = e.ErrorCode;
      }
      EXPECT_EQ(code, found ? 0 : kObjectNotFoundError) << name;
      return found;
    }
    // A statement's result table, made and freed.
    void RunStatement() {
      TBRNTemporaryTables* temporary = F.Catalog->DefaultSchema->TemporaryTables.get();
      auto result = std::make_unique<TBRNBaseTable>(F.Catalog.get());
      result->Name = "Result";
      temporary->AddObject(result.get());
      TBRNConfigObject* added = result.release();
      std::unique_ptr<TBRNConfigObject> freed(temporary->RemoveObject(added->Index));
    }
    // A user or role dropped as DROP USER or DROP ROLE does, through the
    // catalog's holders too.
    void Drop(TBRNAuthorization* authorization, TBRNConfigObjects& list) {
      std::vector<TBRNConfigObjects*> holders;
      F.Catalog->CollectAuthorizationHolders(holders);
      for (TBRNConfigObjects* holder : holders) holder->RemoveReferenceTo(authorization);
      authorization->NotifyDropped();
      std::unique_ptr<TBRNConfigObject> freed(list.RemoveObject(authorization->Index));
    }
  };
  struct Case {
    const char* Name;
    std::function<void(Scene&)> Change;
    bool BobSees;
    bool AnnSees;
  };
  // Each case lists whether Bob and then Ann sees Orders after the change; for instance renaming
  // Clerks to Staff keeps Bob's view, since the grant follows the rename.
  const Case cases[] = {
      {"nothing", [](Scene&) {}, true, false},
      {"revoked from the role", [](Scene& s) { s.Orders->Revoke(s.Clerks, pkSelect); }, false,
       false},
      {"granted to another user",
       [](Scene& s) { s.Orders->Grant(s.F.Config.SystemUser, s.User("Ann"), pkSelect); }, true,
       true},
      {"role revoked from the user", [](Scene& s) { s.User("Bob")->RevokeRole(s.Clerks); }, false,
       false},
      {"role granted to another user",
       [](Scene& s) { s.User("Ann")->GrantRole(s.F.Config.SystemUser, s.Clerks); }, true, true},
      {"role dropped", [](Scene& s) { s.Drop(s.Clerks, *s.F.Config.Roles); }, false, false},
      {"user dropped and another of the name made",
       [](Scene& s) {
         s.Drop(s.User("Bob"), *s.F.Config.Users);
         s.AddUser("Bob");
       },
       false, false},
      {"role renamed",
       [](Scene& s) {
         std::vector<TBRNConfigObjects*> holders;
         s.F.Catalog->CollectAuthorizationHolders(holders);
         for (TBRNConfigObjects* holder : holders) holder->ReplaceReferencedName(s.Clerks, "Staff");
         s.Clerks->NotifyRenamed("Staff");
         s.Clerks->SetName("Staff");
       },
       true, false},
      {"grant's kind changed in place", [](Scene& s) { s.ClerksSelect()->SetKind(pkInsert); },
       false, false},
      {"grant's record read again naming another grantee",
       [](Scene& s) {
         TBRNPrivilege* grant = s.ClerksSelect();
         TBRNMemoryStream record;
         // The record is saved naming Ann, the name is put back, and the record is read again, so
         // the grant now names Ann: Ann sees the table and Bob no longer does.
         grant->GranteeName = "Ann";
         grant->SaveToStream(record, false);
         grant->GranteeName = "Clerks";
         record.SetPosition(0);
         grant->LoadFromStream(record);
       },
       false, true},
      {"grant list read again without the grant",
       [](Scene& s) {
         TBRNMemoryStream list;
         // A stream holding only the integer 0, read as the grant list, leaves Orders with no
         // grants.
         list.WriteInteger(0);
         list.SetPosition(0);
         s.Orders->Privileges->LoadFromStream(list);
       },
       false, false},
      {"catalog reloaded as stored before the grant",
       [](Scene& s) {
         s.CatalogWithoutGrant.SetPosition(0);
         s.F.Catalog->LoadFromStream(s.CatalogWithoutGrant);
       },
       false, false},
      {"configuration reloaded as stored before the membership",
       [](Scene& s) {
         s.ConfigWithoutMembership.SetPosition(0);
         s.F.Config.LoadFromStream(s.ConfigWithoutMembership);
       },
       false, false},
      // The grant still names the role, whose object is freed.
      {"role freed by a configuration reload",
       [](Scene& s) {
         s.ConfigWithoutRole.SetPosition(0);
         s.F.Config.LoadFromStream(s.ConfigWithoutRole);
         TBRNPrivilege* grant = s.Orders->Privileges->GetPrivilege(0);
         EXPECT_EQ(grant->GranteeName, "Clerks");
         EXPECT_EQ(grant->GetGrantee(), nullptr);
       },
       false, false},
  };
  // Bob is checked before and after a plain statement, then after the change; he is checked twice
  // afterwards so a remembered answer must match the fresh one.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    Scene scene;
    EXPECT_TRUE(scene.Sees("Bob"));
    EXPECT_FALSE(scene.Sees("Ann"));
    scene.RunStatement();
    EXPECT_TRUE(scene.Sees("Bob"));
    c.Change(scene);
    scene.RunStatement();
    EXPECT_EQ(scene.Sees("Bob"), c.BobSees);
    EXPECT_EQ(scene.Sees("Ann"), c.AnnSees);
    EXPECT_EQ(scene.Sees("Bob"), c.BobSees);
  }
}

TEST_F(QueryBinding, StarExpandsToTheQualifiedVisibleColumnsInFromOrder) {
  struct Case {
    const char* Text;
    std::vector<std::string> Items;
  };
  // Columns a star brings in keep FROM order, qualified by alias when one is given, and a repeated
  // name gets a numeric suffix: the second ID becomes ID1 and, in the third case, the second
  // Amount becomes Amount1.
  const Case cases[] = {
      {"SELECT * FROM Orders, Customers",
       {"ID=Orders.ID", "Customer=Orders.Customer", "Amount=Orders.Amount", "ID1=Customers.ID",
        "Name=Customers.Name"}},
      {"SELECT C.*, O.Amount FROM Orders O, Customers C",
       {"ID=C.ID", "Name=C.Name", "Amount=O.Amount"}},
      {"SELECT Amount, * FROM Customers, Orders WHERE Orders.ID = 1",
       {"Amount=.Amount", "ID=Customers.ID", "Name=Customers.Name", "ID1=Orders.ID",
        "Customer=Orders.Customer", "Amount1=Orders.Amount"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Text);
    auto query = Compile(c.Text);
    EXPECT_EQ(SelectItems(query->Root), c.Items);
    // Each expanded reference is bound to its FROM item and typed.
    const TBRNExprToken* list = query->Root->Argument(qpSelectList);
    for (const TBRNExprToken* item : list->Arguments()) {
      const TBRNExprToken* column = item->Argument(0);
      ASSERT_NE(column->Link, nullptr);
      EXPECT_EQ(column->Link->Kind, tkTableReference);
      EXPECT_GT(column->Index, 0);
      EXPECT_NE(column->DataType, dtNull);
    }
  }
}

// A column a "*" brings in has no text of its own: an error about it must
// point at the star, in whichever item and line the star stands.
TEST_F(QueryBinding, AnErrorOnAColumnOfAStarPointsAtTheStar) {
  // A table with a large object column, so DISTINCT over its star fails on Body.
  AddBaseTable("Notes", {{"ID", dtInteger, 0}, {"Body", dtLob, 0}});
  struct Case {
    const char* Text;
    int32_t Line;
    int32_t Column;
  };
  // Lines and columns count from 1: in "SELECT DISTINCT * FROM Notes" the star follows 16
  // characters and stands at column 17; in the third text "SELECT DISTINCT O.ID, " is 22
  // characters, so the star is at 23; in the second the position is that of N in "N.*".
  const Case cases[] = {
      {"SELECT DISTINCT * FROM Notes", 1, 17},
      {"SELECT DISTINCT ID,\n       N.* FROM Notes N", 2, 8},
      {"SELECT DISTINCT O.ID, *\nFROM Orders O, Notes", 1, 23},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Text);
    const EBRNException error = CaughtError([&] { Compile(c.Text); });
    EXPECT_EQ(error.ErrorCode, kSQLTextErrorCode);
    EXPECT_NE(error.ErrorMessage.find("BLOB"), std::string::npos) << error.ErrorMessage;
    EXPECT_EQ(error.ErrorLine, c.Line);
    EXPECT_EQ(error.ErrorColumn, c.Column);
  }
}

TEST_F(QueryBinding, DerivedTableBearsAGeneratedNameAndKeepsItsAlias) {
  std::vector<TBRNPrivilegedConfigObject*> created;
  // The creation handler hears of every derived table a compile makes, so the test can check it is
  // the same object the schema's temporary views hold.
  Catalog->OnDerivedTableCreate = [&](TBRNPrivilegedConfigObject* table) {
    created.push_back(table);
  };
  TBRNTemporaryViews* derived = Catalog->DefaultSchema->TemporaryViews.get();
  {
    auto query = Compile(
        "SELECT T.Total, Amount FROM (SELECT ID, Amount, Amount * 2 AS Total "
        "FROM Orders) T WHERE T.ID > 1");
    ASSERT_EQ(derived->Count(), 1);
    ASSERT_EQ(created.size(), 1u);
    TBRNView* table = derived->GetView(0);
    EXPECT_EQ(created[0], table);
    EXPECT_TRUE(table->Transient);
    // The alias is kept as LoadedName while Name is generated, so the derived table cannot clash
    // with a real table named T.
    EXPECT_EQ(table->LoadedName, "T");
    EXPECT_NE(table->Name, "T");
    EXPECT_EQ(table->GetObjectTypeName(), "derived table");
    EXPECT_EQ(ColumnNames(*table), (std::vector<std::string>{"~__RowID", "ID", "Amount", "Total"}));
    // The derived table's columns report the alias, not the generated name, as their parent.
    EXPECT_EQ(table->Columns->GetItem(1)->GetParentName(), "T");

    const TBRNExprToken* from = query->Root->Argument(qpFrom)->Argument(0);
    EXPECT_EQ(from->Name, table->Name);
    EXPECT_EQ(from->ObjectID, table->ID);
    const TBRNExprToken* total = query->Root->Argument(qpSelectList)->Argument(0)->Argument(0);
    EXPECT_EQ(total->Link, from);
    EXPECT_EQ(total->DataType, dtInteger);

    // A copy of the tree does not take the derived table with it.
    {
      // The copy goes out of scope at once; the derived table must stay, since it belongs to the
      // original tree.
      TBRNCatalogQuery copy(&Stored);
      copy.SetCatalog(Catalog.get());
      copy.Assign(query.get(), true);
    }
    EXPECT_EQ(derived->Count(), 1);
  }
  // Freeing the tree frees the derived table that reads its subquery.
  EXPECT_EQ(derived->Count(), 0);

  // Nested derived tables, "*" over one, and a failed compile.
  {
    auto query = Compile("SELECT * FROM (SELECT * FROM (SELECT ID, Amount FROM Orders) A) B");
    EXPECT_EQ(SelectItems(query->Root), (std::vector<std::string>{"ID=B.ID", "Amount=B.Amount"}));
    // Nested derived tables are made innermost first, so A is view 0 and B is view 1.
    ASSERT_EQ(derived->Count(), 2);
    EXPECT_EQ(derived->GetView(0)->LoadedName, "A");
    EXPECT_EQ(derived->GetView(1)->LoadedName, "B");
  }
  EXPECT_EQ(derived->Count(), 0);
  // A compile that fails after the derived table was made must still leave no derived table
  // behind.
  EXPECT_EQ(CaughtError([&] { Compile("SELECT T.Nope FROM (SELECT ID FROM Orders) T"); }).ErrorCode,
            kSQLTextErrorCode);
  EXPECT_EQ(derived->Count(), 0);

  // The generated name steers clear of the tables and views of the schema.
  AddBaseTable("T1", {{"ID", dtInteger, 0}});
  {
    auto query = Compile("SELECT T.ID FROM (SELECT ID FROM Orders) T");
    ASSERT_EQ(derived->Count(), 1);
    EXPECT_EQ(derived->GetView(0)->Name, "T2");
  }

  // A handler hears of the table before it goes.
  std::vector<std::string> released;
  // The release handler is called before the table goes, while its LoadedName can still be read.
  Catalog->OnDerivedTableRelease = [&](TBRNPrivilegedConfigObject* table) {
    released.push_back(table->LoadedName);
  };
  {
    auto query = Compile("SELECT X.ID FROM (SELECT ID FROM Orders) X");
    ASSERT_EQ(derived->Count(), 1);
  }
  EXPECT_EQ(released, std::vector<std::string>{"X"});
  EXPECT_EQ(derived->Count(), 0);
}

// The statement that compiled a derived table frees it with its tree, even
// when the tree's own release cannot find the table any more: a table left
// behind would read the freed tree.
TEST_F(QueryBinding, FreeingTheTreeFreesItsDerivedTablesWhateverChangedSinceTheCompile) {
  // Each case disturbs the query after compiling two nested derived tables, then frees it by
  // destruction, Uncompile or ClearRoot; both tables must be gone whichever way.
  auto stranger = std::make_unique<TBRNUser>(&Config);
  stranger->Name = "Stranger";
  TableFixture other;
  struct Case {
    const char* Name;
    std::function<void(TBRNCatalogQuery&)> Change;
    std::function<void(TBRNCatalogQuery&)> Free;
  };
  const Case cases[] = {
      {"destroyed", [](TBRNCatalogQuery&) {}, nullptr},
      {"uncompiled", [](TBRNCatalogQuery&) {}, [](TBRNCatalogQuery& q) { q.Uncompile(); }},
      {"no current catalog", [](TBRNCatalogQuery& q) { q.CurrentCatalog = nullptr; }, nullptr},
      {"another current catalog",
       [&](TBRNCatalogQuery& q) { q.CurrentCatalog = other.Catalog.get(); }, nullptr},
      {"another user", [&](TBRNCatalogQuery& q) { q.User = stranger.get(); }, nullptr},
      {"renamed reference",
       [](TBRNCatalogQuery& q) { q.Root->Argument(qpFrom)->Argument(0)->Name = "Elsewhere"; },
       [](TBRNCatalogQuery& q) { q.ClearRoot(); }},
  };
  TBRNTemporaryViews* derived = Catalog->DefaultSchema->TemporaryViews.get();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    auto query = Compile("SELECT D.ID FROM (SELECT ID FROM (SELECT ID FROM Orders) I) D");
    ASSERT_EQ(derived->Count(), 2);
    c.Change(*query);
    if (c.Free) {
      c.Free(*query);
    } else {
      query.reset();
    }
    EXPECT_EQ(derived->Count(), 0);
    // A table left behind would read the freed tree here (the sanitizer
    // reports it).
    for (int32_t i = 0; i < derived->Count(); ++i)
      EXPECT_NE(derived->GetView(i)->Definition->Root->Kind, tkNone);
  }
}

// The release handler decides what becomes of a derived table whose
// statement goes: a cleared reference means the handler freed it or keeps
// it (having taken its query out of the statement's tree); a reference left
// set is freed by the catalog.
TEST_F(QueryBinding, TheReleaseHandlerFreesOrKeepsTheDerivedTable) {
  // Keep detaches the view's query from the statement's tree and takes it into taken; FreeItself
  // deletes the view; in both the handler clears the reference it was passed, while Leave keeps
  // the reference so the catalog frees the table.
  enum class Handling { Keep, FreeItself, Leave };
  struct Case {
    const char* Name;
    Handling How;
    int32_t Left;
  };
  const Case cases[] = {
      {"kept with the query it took", Handling::Keep, 1},
      {"freed by the handler", Handling::FreeItself, 0},
      {"left to the catalog", Handling::Leave, 0},
  };
  TBRNTemporaryViews* derived = Catalog->DefaultSchema->TemporaryViews.get();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    std::unique_ptr<TBRNExprToken, void (*)(TBRNExprToken*)> taken(
        nullptr, [](TBRNExprToken* root) { FreeExprTree(root); });
    Catalog->OnDerivedTableRelease = [&](TBRNPrivilegedConfigObject*& table) {
      auto* view = static_cast<TBRNView*>(table);
      if (c.How == Handling::Keep) {
        // The query's parent link is cut both ways, so freeing the statement's tree does not reach
        // the taken query.
        TBRNExprToken* query = view->Definition->Root;
        query->Parent->SetArgument(0, nullptr);
        query->Parent = nullptr;
        taken.reset(query);
        table = nullptr;
      } else if (c.How == Handling::FreeItself) {
        delete derived->RemoveObject(view->Index);
        table = nullptr;
      }
    };
    {
      auto query = Compile("SELECT K.ID FROM (SELECT ID, Amount FROM Orders WHERE ID > 2) K");
      ASSERT_EQ(derived->Count(), 1);
    }
    // Only the kept case leaves a view; both freeing paths must leave none.
    ASSERT_EQ(derived->Count(), c.Left);
    if (c.Left == 1) {
      // The kept table reads the query it took; the rest of the tree is gone.
      TBRNView* kept = derived->GetView(0);
      ASSERT_EQ(kept->Definition->Root, taken.get());
      EXPECT_EQ(kept->Definition->Root->Kind, tkQuery);
      EXPECT_EQ(ColumnNames(*kept), (std::vector<std::string>{"~__RowID", "ID", "Amount"}));
      // taken still holds the query, so the view's root is cleared before the view is deleted;
      // taken frees the query when it goes out of scope.
      kept->Definition->ClearRoot();
      delete derived->RemoveObject(kept->Index);
    }
  }
  // The handler captures locals of this test and must not outlive them.
  Catalog->OnDerivedTableRelease = nullptr;
}

TEST_F(QueryBinding, CollationSuffixesSetTheFlagBits) {
  struct Case {
    const char* Name;
    int32_t Collation;
  };
  // Each suffix sets its own bit above the collation ID, CI bit 20, AI bit 21, KI bit 22, and with
  // WI as well all four bits 20 to 23 are set; suffixes and name match whatever their case.
  const Case cases[] = {
      {"ANSI", 1033},
      {"ANSI_CI", 1033 | (1 << 20)},
      {"ANSI_AI_KI", 1033 | (1 << 21) | (1 << 22)},
      {"ansi_ci_ai_ki_wi", 1033 | (0xF << 20)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    auto query = Compile(std::string("SELECT ID FROM Orders ORDER BY Customer COLLATE ") + c.Name);
    const TBRNExprToken* item = query->Root->Argument(qpOrderBy)->Argument(0);
    // The collation is read from the operand of the ORDER BY item's second argument.
    EXPECT_EQ(item->Argument(1)->Argument(0)->Collation, c.Collation);
  }
  EXPECT_EQ(CaughtError([&] {
              Compile("SELECT ID FROM Orders ORDER BY Customer COLLATE Nope");
            }).ErrorCode,
            kSQLTextErrorCode);
}

// The view is compiled after joining the schema, and counts as updateable since it reads one
// table.
TEST_F(QueryBinding, UpdateableViewsBindToTheirBaseColumns) {
  auto stored = std::make_unique<TBRNView>(Catalog.get());
  stored->Name = "Doubled";
  stored->Definition->SetText("SELECT Amount * 2 AS Twice, ID AS Key FROM Orders");
  Catalog->DefaultSchema->Views->AddObject(stored.get());
  TBRNView* view = stored.release();
  view->Compile();
  ASSERT_TRUE(view->Updateable);
  // Computed items are numbered after the base table's four columns.
  EXPECT_EQ(view->Columns->GetItem(1)->SourcePosition, 4);

  auto query = Compile("SELECT Twice, Key FROM Doubled ORDER BY Key");
  const TBRNExprToken* list = query->Root->Argument(qpSelectList);
  // Twice binds to the computed position 4, just past Orders' row ID and three columns, while Key
  // binds straight to Orders.ID at 1.
  EXPECT_EQ(list->Argument(0)->Argument(0)->Index, 4);
  EXPECT_EQ(list->Argument(1)->Argument(0)->Index, 1);  // Orders.ID
  // Asked not to read through, the single source is the view itself; asked to read through, it is
  // Orders.
  EXPECT_EQ(Catalog->GetSingleSourceTable(query->Root, false), view);
  EXPECT_EQ(Catalog->GetSingleSourceTable(query->Root, true), Orders);
  // So is a derived table that reads one table live.
  auto derived = Compile("SELECT Customer FROM (SELECT ID, Customer FROM Orders) T");
  const TBRNExprToken* customer = derived->Root->Argument(qpSelectList)->Argument(0)->Argument(0);
  EXPECT_EQ(customer->Index, 2);  // Orders.Customer
  EXPECT_EQ(Catalog->GetSingleSourceTable(derived->Root, true), Orders);
  // The view's Key column resolves to Orders.ID, and the primary key constraint marks it as in the
  // primary key.
  EXPECT_EQ(view->Columns->GetItem(2)->ResolveOrigin(), Orders->Columns->GetItem(1));
  EXPECT_TRUE(view->Columns->GetItem(2)->InPrimaryKey);
}

TEST_F(QueryBinding, TextSearchNeedsATextIndexOnTheColumn) {
  const char* text = "SELECT ID FROM Orders WHERE Customer CONTAINS 'Smith'";
  // Customer has only ordinary indexes at first, so CONTAINS fails until a text index on it is
  // added.
  EXPECT_EQ(CaughtError([&] { Compile(text); }).ErrorCode, kSQLTextErrorCode);
  AddIndex(*Orders, "CustomerWords", kIndexText, {{"Customer", false}});
  EXPECT_NO_THROW(Compile(text));
  // Through an updateable view the base column's index counts.
  auto stored = std::make_unique<TBRNView>(Catalog.get());
  stored->Name = "Buyers";
  stored->Definition->SetText("SELECT ID, Customer AS Who FROM Orders");
  Catalog->DefaultSchema->Views->AddObject(stored.get());
  stored.release()->Compile();
  // Who is Customer under another name, so the view inherits the text index, while Customers.Name
  // has none and fails.
  EXPECT_NO_THROW(Compile("SELECT ID FROM Buyers WHERE Who CONTAINS 'Smith'"));
  EXPECT_EQ(CaughtError([&] {
              Compile("SELECT ID FROM Customers WHERE Name CONTAINS 'Smith'");
            }).ErrorCode,
            kSQLTextErrorCode);
}

// Without a column list the target takes the visible columns at positions 1 to 3, leaving out the
// row ID, all linked to the target table.
TEST_F(QueryBinding, InsertWithoutColumnListTakesTheVisibleColumns) {
  TBRNCatalogStatement statement(&Stored);
  statement.SetCatalog(Catalog.get());
  statement.SetText("INSERT INTO Orders VALUES (7, 'Smith', 12)");
  statement.Compile();
  const TBRNExprToken* target = statement.Root->Argument(0);
  std::vector<std::string> columns;
  for (const TBRNExprToken* column : target->Argument(qpSelectList)->Arguments()) {
    columns.push_back(column->Name + "@" + std::to_string(column->Index));
    EXPECT_EQ(column->Link, target->Argument(qpFrom)->Argument(0));
  }
  EXPECT_EQ(columns, (std::vector<std::string>{"ID@1", "Customer@2", "Amount@3"}));
  // Two values for three visible columns is a compile error.
  EXPECT_EQ(CaughtError([&] {
              TBRNCatalogStatement wrong(&Stored);
              wrong.SetCatalog(Catalog.get());
              wrong.SetText("INSERT INTO Orders VALUES (7, 'Smith')");
              wrong.Compile();
            }).ErrorCode,
            kSQLTextErrorCode);
}

// ---------------------------------------------------------------------------
// Analyses

TEST_F(QueryBinding, SensitiveQueriesAndTheirIndexOrder) {
  struct Case {
    const char* Text;
    bool Sensitive;
    int32_t Index;
  };
  // Index is the position in Orders' index list of the index that serves the order: 0 for the
  // primary key on ID, 1 for ByCustomer, which is descending, so ORDER BY Customer DESC uses it
  // and ascending or collated Customer does not; -1 when no query can be sensitive.
  const Case cases[] = {
      {"SELECT ID, Amount FROM Orders WHERE Amount > 10", true, 0},
      {"SELECT ID FROM Orders ORDER BY Customer DESC", true, 1},
      {"SELECT Customer AS Who FROM Orders ORDER BY Who DESC", true, 1},
      {"SELECT ID FROM Orders ORDER BY ID", true, 0},
      {"SELECT ID FROM Orders ORDER BY Customer", false, -1},
      {"SELECT ID FROM Orders ORDER BY Customer COLLATE ANSI_CI DESC", false, -1},
      {"SELECT ID FROM Orders ORDER BY Amount + 1", false, -1},
      {"SELECT DISTINCT ID FROM Orders", true, 0},
      {"SELECT DISTINCT Customer FROM Orders", false, -1},
      {"SELECT DISTINCT ID, Amount FROM Orders", false, -1},
      {"SELECT Customer FROM Orders GROUP BY Customer", false, -1},
      {"SELECT COUNT(*) FROM Orders", false, -1},
      {"SELECT ID FROM Orders UNION SELECT ID FROM Orders", false, -1},
      {"SELECT O.ID FROM Orders O, Customers C WHERE O.ID = C.ID", false, -1},
      {"SELECT ID FROM Customers", true, 0},
      {"SELECT 1 AS One", false, -1},
      {"SELECT DISTINCT ID FROM Orders ORDER BY ID", true, 0},
      {"SELECT O.ID FROM Orders O JOIN Customers C ON O.ID = C.ID", false, -1},
      {"SELECT ID FROM Orders WHERE ID IN (SELECT ID FROM Customers)", true, 0},
      {"SELECT ID FROM Orders WHERE EXISTS (SELECT ID FROM Customers WHERE Customers.ID = "
       "Orders.ID)",
       false, -1},
      // A derived table over one table is read through to that table.
      {"SELECT Customer FROM (SELECT ID, Customer FROM Orders) T ORDER BY Customer DESC", true, 1},
      // A large object computed per row needs the built result.
      {"SELECT ID, CAST(Customer AS CLOB) FROM Orders", false, -1},
      {"SELECT ID, CAST(Customer AS VARCHAR(40)) FROM Orders", true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Text);
    auto query = Compile(c.Text);
    // Starting at 99 shows that CanBeSensitive wrote the index in every case, -1 included.
    int32_t index = 99;
    EXPECT_EQ(Catalog->CanBeSensitive(query->Root, index), c.Sensitive);
    EXPECT_EQ(index, c.Index);
  }
}

TEST_F(QueryBinding, QueryQuestions) {
  struct Case {
    const char* Text;
    bool Distinct, Group, Order, Range, Member, Following, NoFrom, OnlyAggregates;
  };
  // UNION asks for a distinct result and UNION ALL does not; the first member of a set operation
  // is not itself a member but has a following one, while the operand after it is a member.
  const Case cases[] = {
      {"SELECT ID FROM Orders", false, false, false, false, false, false, false, false},
      {"SELECT DISTINCT ID FROM Orders ORDER BY ID", true, false, true, false, false, false, false,
       false},
      {"SELECT Customer, COUNT(*) FROM Orders GROUP BY Customer", false, true, false, false, false,
       false, false, false},
      {"SELECT COUNT(*), MAX(Amount) FROM Orders", false, false, false, false, false, false, false,
       true},
      {"SELECT ID FROM Orders RANGE 1 TO 5", false, false, false, true, false, false, false, false},
      {"SELECT ID FROM Orders UNION SELECT ID FROM Customers", true, false, false, false, false,
       true, false, false},
      {"SELECT ID FROM Orders UNION ALL SELECT ID FROM Customers", false, false, false, false,
       false, true, false, false},
      {"SELECT 1 AS One", false, false, false, false, false, false, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Text);
    auto query = Compile(c.Text);
    const TBRNExprToken* root = query->Root;
    EXPECT_EQ(TBRNCatalog::NeedsDistinctResult(root), c.Distinct);
    EXPECT_EQ(TBRNCatalog::HasGroupBy(root), c.Group);
    EXPECT_EQ(TBRNCatalog::HasOrderBy(root), c.Order);
    EXPECT_EQ(TBRNCatalog::HasRange(root), c.Range);
    EXPECT_EQ(TBRNCatalog::IsSetOperationMember(root), c.Member);
    EXPECT_EQ(TBRNCatalog::HasFollowingSetOperation(root), c.Following);
    EXPECT_EQ(TBRNCatalog::HasNoFrom(root), c.NoFrom);
    EXPECT_EQ(TBRNCatalog::SelectsOnlyAggregates(root), c.OnlyAggregates);
    EXPECT_FALSE(TBRNCatalog::HasInto(root));
    // The second member of a set operation is one.
    if (const TBRNExprToken* next = root->Argument(qpSetOperand)) {
      EXPECT_TRUE(TBRNCatalog::IsSetOperationMember(next));
    }
  }
}

TEST_F(QueryBinding, AggregatesAnsweredFromAnIndex) {
  // Large filters Orders by a condition and Everything reads it unfiltered; only the latter lets
  // an index answer an aggregate through the view.
  for (auto [name, text] : {std::pair{"Large", "SELECT ID FROM Orders WHERE Amount > 10"},
                            {"Everything", "SELECT ID, Amount FROM Orders"}}) {
    auto view = std::make_unique<TBRNView>(Catalog.get());
    view->Name = name;
    view->Definition->SetText(text);
    Catalog->DefaultSchema->Views->AddObject(view.get());
    view.release()->Compile();
  }
  struct Case {
    const char* Text;
    bool FromIndex;
  };
  // COUNT(*) and a single MIN or MAX of an indexed column use an index; ByCustomer is descending
  // yet serves MAX(Customer); Amount has no index, and both extremes at once, a join or a group do
  // not qualify.
  const Case cases[] = {
      {"SELECT COUNT(*) FROM Orders", true},
      {"SELECT MIN(ID) FROM Orders", true},
      {"SELECT MAX(Customer) FROM Orders", true},  // in either direction
      {"SELECT MAX(Amount) FROM Orders", false},
      {"SELECT COUNT(Amount) FROM Orders", false},
      {"SELECT MIN(ID), MAX(ID) FROM Orders", false},
      {"SELECT MIN(O.ID) FROM Orders O, Customers C", false},
      // The table's own conditions filter the cursor that the count and the
      // index walk go through; groups and a view's conditions do not.
      {"SELECT COUNT(*) FROM Orders WHERE Amount > 10", true},
      {"SELECT MIN(ID) FROM Orders WHERE Customer = 'Smith'", true},
      {"SELECT MIN(ID) FROM Orders GROUP BY Customer", false},
      {"SELECT MIN(ID) FROM Large", false},
      {"SELECT MIN(ID) FROM Large WHERE ID > 3", false},
      {"SELECT MIN(ID) FROM Everything", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Text);
    auto query = Compile(c.Text);
    EXPECT_EQ(Catalog->CanUseIndexForAggregate(query->Root), c.FromIndex);
  }
}

// ---------------------------------------------------------------------------
// Result tables

TEST_F(QueryBinding, ResultTablesHaveOneColumnPerItemAndTheirInternalIndexes) {
  struct Case {
    const char* Text;
    std::vector<std::string> Columns;
    std::vector<std::string> Indexes;
  };
  // Every result has a hidden row ID; ORDER BY columns not selected are added as hidden columns
  // such as ~Amount; the default order follows the source key (ID) when it is selected and the row
  // ID otherwise; UNION and EXCEPT ALL add a distinct index, and an INTERSECT of a grouped query
  // gets no order index.
  const Case cases[] = {
      {"SELECT Amount, ID FROM Orders", {"~__RowID", "Amount", "ID"}, {"__OrderBy(ID)"}},
      {"SELECT Amount FROM Orders", {"~__RowID", "Amount"}, {"__OrderBy(__RowID)"}},
      {"SELECT DISTINCT Customer, Amount FROM Orders",
       {"~__RowID", "Customer", "Amount"},
       {"__Distinct(Customer,Amount)", "__OrderBy(__RowID)"}},
      {"SELECT Customer, COUNT(*) AS N FROM Orders GROUP BY Customer ORDER BY N DESC",
       {"~__RowID", "Customer", "N"},
       {"__GroupBy(Customer)", "__OrderBy(-N)"}},
      {"SELECT ID FROM Orders ORDER BY Amount DESC, ID",
       {"~__RowID", "ID", "~Amount"},
       {"__OrderBy(-Amount,ID)"}},
      {"SELECT ID FROM Orders UNION SELECT ID FROM Customers",
       {"~__RowID", "ID"},
       {"__Distinct(ID)", "__OrderBy(ID)"}},
      {"SELECT ID FROM Orders UNION ALL SELECT ID FROM Customers",
       {"~__RowID", "ID"},
       {"__OrderBy(ID)"}},
      {"SELECT Customer FROM Orders GROUP BY Customer INTERSECT SELECT Name FROM Customers",
       {"~__RowID", "Customer"},
       {"__GroupBy(Customer)", "__Distinct(Customer)"}},
      {"SELECT ID FROM Orders EXCEPT ALL SELECT ID FROM Customers",
       {"~__RowID", "ID"},
       {"__Distinct(ID)", "__OrderBy(ID)"}},
      {"SELECT DISTINCT COUNT(*) AS N FROM Orders",
       {"~__RowID", "N"},
       {"__Distinct(N)", "__OrderBy(__RowID)"}},
      {"SELECT Amount, COUNT(*) AS N FROM Orders GROUP BY Customer, Amount ORDER BY N, Customer "
       "DESC",
       {"~__RowID", "Amount", "N", "~Customer"},
       {"__GroupBy(Customer,Amount)", "__OrderBy(N,-Customer)"}},
      {"SELECT C.Name, O.ID FROM Orders O JOIN Customers C ON O.ID = C.ID",
       {"~__RowID", "Name", "ID"},
       {"__OrderBy(ID)"}},
      // The key order of the table behind a derived table.
      {"SELECT ID FROM (SELECT ID, Customer FROM Orders) T", {"~__RowID", "ID"}, {"__OrderBy(ID)"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Text);
    auto query = Compile(c.Text);
    auto table = ResultOf(query->Root);
    EXPECT_EQ(ColumnNames(*table), c.Columns);
    EXPECT_EQ(IndexShapes(*table), c.Indexes);
  }
}

TEST_F(QueryBinding, ResultColumnsTakeTheItemsTypesAndOrigins) {
  // With the row ID, four items give five columns; Next is computed and so has no origin.
  auto query =
      Compile("SELECT O.ID AS Number, Customer, Amount AS Total, Amount + 1 AS Next FROM Orders O");
  // A reference bound to no FROM item takes its own name in the first one.
  TBRNExprToken* total = query->Root->Argument(qpSelectList)->Argument(2)->Argument(0);
  // Total's link is cleared to show that an unbound reference still takes its own name in the
  // first FROM item, giving origin Orders.Amount.
  total->Link = nullptr;
  auto table = ResultOf(query->Root, true);
  ASSERT_EQ(table->Columns->Count(), 5);
  struct Expected {
    const char* Name;
    TBRNDataTypeCode Type;
    int32_t Length;
    const char* Origin;
    bool InPrimaryKey;
  };
  const Expected expected[] = {
      {"Number", dtInteger, 0, "Orders.ID", true},
      {"Customer", dtChar, 30, "Orders.Customer", false},
      {"Total", dtInteger, 0, "Orders.Amount", false},
      {"Next", dtInteger, 0, "", false},
  };
  for (int32_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(expected[i].Name);
    // Result columns start at position 1, after the row ID, so expected[i] is column i + 1.
    TBRNColumn* column = table->Columns->GetItem(i + 1);
    EXPECT_EQ(column->Name, expected[i].Name);
    EXPECT_EQ(column->DataType, expected[i].Type);
    if (expected[i].Length != 0) {
      EXPECT_EQ(column->Length, expected[i].Length);
    }
    EXPECT_EQ(column->Origin, expected[i].Origin);
    EXPECT_EQ(column->InPrimaryKey, expected[i].InPrimaryKey);
    if (column->Origin.empty()) continue;
    // substr(7) drops the seven characters of "Orders." so the origin's column name can be looked
    // up in Orders.
    EXPECT_EQ(column->ResolveOrigin(),
              Orders->Columns->FindByName(std::string(column->Origin).substr(7), false));
  }
}

TEST_F(QueryBinding, ViewColumnsComeFromTheSourceTable) {
  auto query = Compile("SELECT ID AS Key, Customer, Amount * 2 AS Twice FROM Orders");
  auto view = std::make_unique<TBRNView>(Catalog.get());
  view->Name = "Doubled";
  // Key keeps Orders.ID's primary key flag and origin, Customer keeps its length of 30, and the
  // computed Twice has no origin.
  Catalog->DefineViewColumns(query->Root, view.get());
  EXPECT_EQ(ColumnNames(*view), (std::vector<std::string>{"~__RowID", "Key", "Customer", "Twice"}));
  EXPECT_EQ(view->Columns->GetItem(1)->Origin, "Orders.ID");
  EXPECT_TRUE(view->Columns->GetItem(1)->InPrimaryKey);
  EXPECT_EQ(view->Columns->GetItem(2)->Length, 30);
  EXPECT_EQ(view->Columns->GetItem(3)->Origin, "");
}

TEST_F(QueryBinding, PublishedUpdatesTable) {
  auto table = std::make_unique<TBRNBaseTable>(Catalog.get());
  table->Name = "Updates";
  Catalog->DefinePublishedUpdatesTable(table.get());
  EXPECT_EQ(ColumnNames(*table),
            (std::vector<std::string>{"~__RowID", "TableName", "UpdateType", "UpdateTimeStamp",
                                      "Manifest", "KeyData", "RowData"}));
  // TableName is 40 long and UpdateType carries bit 20, the same bit an _CI collation suffix sets.
  EXPECT_EQ(table->Columns->GetItem(1)->Length, 40);
  EXPECT_TRUE(table->Columns->GetItem(2)->Collation & (1 << 20));
  EXPECT_EQ(table->Columns->GetItem(3)->DataType, dtTimestamp);
  EXPECT_EQ(table->Columns->GetItem(6)->SubType, stClob);
  // Four indexes: the primary key first, then one named after each of columns 1 to 3, each holding
  // just that column.
  ASSERT_EQ(table->Indexes->Count(), 4);
  EXPECT_EQ(table->Indexes->GetItem(0)->IndexType, kIndexPrimaryKey);
  for (int32_t i = 1; i <= 3; ++i) {
    const TBRNIndex* index = table->Indexes->GetItem(i);
    EXPECT_EQ(index->Name, table->Columns->GetItem(i)->Name);
    ASSERT_EQ(index->Columns->Count(), 1);
    EXPECT_EQ(index->Columns->GetItem(0)->ColumnID, table->Columns->GetItem(i)->ID);
  }
}

}  // namespace
}  // namespace brn
