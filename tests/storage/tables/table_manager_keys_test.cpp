// Index keys, index upkeep and index maintenance of the table manager, and
// its identity, generated and DEFAULT column values.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/files/fault_file_manager.h"
#include "storage/tables/table_manager_test_support.h"

namespace brn::testing {
namespace {

// The Docs table: ID (primary key "PK"), Name indexed by "ByName", Qty,
// Body with the text index "Words", Price without an index, and "NameQty"
// over Name and Qty.
constexpr int32_t kPK = 0;
// The index numbers follow the order SetUp adds the indexes in, so they hold only while that order
// stays; kWords is the one text index.
constexpr int32_t kByName = 1;
constexpr int32_t kWords = 2;
constexpr int32_t kNameQty = 3;
// Column positions follow the order the columns are given to AddTable in SetUp; no Doc sets Price,
// so it stays NULL after Fill.
enum Column : int32_t { cID, cName, cQty, cBody, cPrice };

// One Docs row as Fill writes it; an empty Name or Qty leaves that column NULL, which
// KeysWithNullValues relies on.
struct Doc {
  int32_t ID;
  std::optional<std::string> Name;
  std::optional<int32_t> Qty;
  std::string Body;
};

// Detached row values of a manager's table.
struct RowBuffer {
  // Buffer is declared before Values and so is built first; SetRow in the body ties Values to it,
  // and SetAllNull starts every column NULL so only what a test sets counts.
  explicit RowBuffer(TBRNTableManager& manager)
      : Buffer(manager.NewRowBuffer()), Values(manager.GetColumns(), &manager) {
    Values.SetRow(Buffer.get());
    Values.SetAllNull();
  }
  std::unique_ptr<TBRNRowsetRow> Buffer;
  TBRNRowsetRowValues Values;
};

// Each test gets its own database files and one session A; SetUp builds Docs and opens its manager
// m, which every helper and test then uses.
struct TableManagerKeysTest : ::testing::Test {
  TestDatabaseFiles Database;
  TestSession A{Database};
  TBRNBaseTable* Docs = nullptr;
  TBRNTableManager* m = nullptr;

  void SetUp() override {
    TestTableEnvironment& env = A.Environment;
    Docs = env.AddTable("Docs", {{"ID", dtInteger},
                                 {"Name", dtChar, 20},
                                 {"Qty", dtInteger},
                                 {"Body", dtChar, 200},
                                 {"Price", dtInteger}});
    // All four indexes are added before Finish and Open, so m opens with four index layouts
    // numbered as kPK to kNameQty.
    env.AddPrimaryKey(Docs, "PK", {"ID"});
    env.AddIndex(Docs, "ByName", {"Name"});
    env.AddIndex(Docs, "Words", {"Body"}, kIndexText);
    env.AddIndex(Docs, "NameQty", {"Name", "Qty"});
    env.Finish(Docs);
    m = A.Open(Docs);
  }

  // Fill only sets values and never clears them, so a column whose optional is empty keeps the
  // NULL that RowBuffer gave it.
  static void Fill(TBRNRowValues& values, const Doc& doc) {
    values.GetItem(cID)->SetAsInteger(doc.ID);
    if (doc.Name) values.GetItem(cName)->SetAsString(*doc.Name);
    if (doc.Qty) values.GetItem(cQty)->SetAsInteger(*doc.Qty);
    values.GetItem(cBody)->SetAsString(doc.Body);
  }

  // Writes a row and its keys (except those of index skip) as one
  // operation, flushed as a row change is.
  int32_t Insert(const Doc& doc, int32_t skip = -1) {
    RowBuffer row(*m);
    Fill(row.Values, doc);
    // number receives the row number InsertRow picks; every key below is written with it, so
    // InsertRow must run first.
    int32_t number = 0;
    {
      // The row and all its keys are written inside one operation, committed only after the last
      // key is in.
      TBRNTableOperation operation(m->GetRowsetManager());
      int32_t counter = 0;
      m->GetRowNavigator()->InsertRow(m->GetRowsetManager()->NextVersion(), row.Values, number,
                                      counter);
      // skip lets a caller leave one index without this row's key, as the repair test does with
      // kPK to store a second row with ID 1 that has no PK key.
      for (int32_t i = 0; i < m->FileContext().GetIndexCount(); ++i) {
        if (i == skip) continue;
        // A text index takes one key per word of its column, so Body "alpha beta" gives the keys
        // alpha and beta; other indexes take one key built from their columns.
        if (m->FileContext().GetIndexLayout(i)->IsTextIndex()) {
          m->Keys().InsertTextKeys(row.Values, number, i);
        } else {
          m->Keys().InsertKey(row.Values, number, i);
        }
      }
      operation.Commit();
    }
    // The flush comes after the operation's scope ends, so each test reads the row back from the
    // files as after a real row change.
    m->FlushFiles(true);
    return number;
  }

  // Rewrites stored row number with change applied, keeping its keys.
  void Update(int32_t number, const std::function<void(TBRNRowValues&)>& change) {
    RowBuffer row(*m);
    // change edits the stored values, so every column it leaves alone keeps what is on file.
    ASSERT_TRUE(m->RowAccess().ReadRowByNumber(number, row.Values));
    change(row.Values);
    {
      TBRNTableOperation operation(m->GetRowsetManager());
      // The keys are updated inside the same operation as the row and before UpdateRow writes it.
      for (int32_t i = 0; i < m->FileContext().GetIndexCount(); ++i) {
        if (m->FileContext().GetIndexLayout(i)->IsTextIndex()) {
          m->Keys().UpdateTextKeys(row.Values, number, i);
        } else {
          m->Keys().UpdateKey(row.Values, number, i);
        }
      }
      int32_t counter = 0;
      m->GetRowNavigator()->UpdateRow(row.Values, number, counter);
      operation.Commit();
    }
    m->FlushFiles(true);
  }

  // Builds a Words key for word with id as its row ID and asks the Words tree for it at row
  // number; each caller passes the row's ID column value as id.
  bool HasWord(const std::string& word, int32_t number, int32_t id) {
    TBRNContainedIndexKeyValues key(*m->FileContext().GetIndexLayout(kWords));
    key.GetItem(0)->SetAsString(word);
    key.SetRowID(id);
    return m->GetIndexNavigator(kWords)->HasKey(key, number);
  }

  // Searches the table definition, not the manager, so after a drop these positions and
  // FileContext's can differ; returns nullptr when no index has the name.
  TBRNIndex* IndexNamed(const std::string& name) {
    for (int32_t i = 0; i < Docs->Indexes->Count(); ++i) {
      if (Docs->Indexes->GetItem(i)->Name == name) return Docs->Indexes->GetItem(i);
    }
    return nullptr;
  }
};

TEST_F(TableManagerKeysTest, OnlyAChangedKeyColumnChangesAnIndex) {
  int32_t number = Insert({1, "name1", 1, "one"});
  Insert({2, "name2", 2, "two"});
  struct Case {
    std::string Name;
    std::function<void(TBRNRowValues&)> Change;
    std::vector<bool> Changed;  // PK, ByName, NameQty
  };
  // Each case edits a fresh copy of stored row 1, so the cases never build on one another; "same
  // name" writes back the stored value and counts as no change at all, while ID 20 moves only the
  // PK key.
  const std::vector<Case> cases = {
      {"price",
       [](TBRNRowValues& v) { v.GetItem(cPrice)->SetAsInteger(9); },
       {false, false, false}},
      {"same name",
       [](TBRNRowValues& v) { v.GetItem(cName)->SetAsString("name1"); },
       {false, false, false}},
      {"name",
       [](TBRNRowValues& v) { v.GetItem(cName)->SetAsString("other"); },
       {false, true, true}},
      {"qty", [](TBRNRowValues& v) { v.GetItem(cQty)->SetAsInteger(7); }, {false, false, true}},
      {"id", [](TBRNRowValues& v) { v.GetItem(cID)->SetAsInteger(20); }, {true, false, false}},
  };
  for (const Case& c : cases) {
    RowBuffer row(*m);
    ASSERT_TRUE(m->RowAccess().ReadRowByNumber(number, row.Values));
    c.Change(row.Values);
    std::vector<bool> changed;
    for (int32_t i : {kPK, kByName, kNameQty})
      changed.push_back(m->Keys().IndexKeyChanged(row.Values, i));
    EXPECT_EQ(changed, c.Changed) << c.Name;
    // RowChanged is expected true for every case but "same name", so setting a column to the value
    // it already holds is no change.
    EXPECT_EQ(m->Keys().RowChanged(row.Values), c.Name != "same name") << c.Name;
  }

  // An update of a column outside every key leaves the index file alone.
  int32_t indexCounter = m->GetIndexManager()->ChangeCounter;
  // Both the index manager's counter and its tree change count are taken, so any write to the
  // index file shows; the rowset counter must move, proving the update itself happened.
  uint64_t treeChanges = m->GetIndexManager()->GetTreeChangeCount();
  int32_t rowCounter = m->GetRowsetManager()->ChangeCounter;
  Update(number, [](TBRNRowValues& v) { v.GetItem(cPrice)->SetAsInteger(9); });
  EXPECT_EQ(m->GetIndexManager()->ChangeCounter, indexCounter);
  EXPECT_EQ(m->GetIndexManager()->GetTreeChangeCount(), treeChanges);
  EXPECT_NE(m->GetRowsetManager()->ChangeCounter, rowCounter);

  // A key column update moves the key.
  Update(number, [](TBRNRowValues& v) { v.GetItem(cName)->SetAsString("renamed"); });
  // probe carries only Name, the one column of ByName; after the rename "renamed" finds row 1 and
  // the old "name1" finds nothing.
  RowBuffer probe(*m);
  RowBuffer found(*m);
  probe.Values.GetItem(cName)->SetAsString("renamed");
  ASSERT_TRUE(m->RowAccess().FindRowByKey(found.Values, probe.Values, kByName, true));
  EXPECT_EQ(found.Values.GetItem(cID)->GetAsInteger(), 1);
  probe.Values.GetItem(cName)->SetAsString("name1");
  EXPECT_FALSE(m->RowAccess().FindRowByKey(found.Values, probe.Values, kByName, false));
}

TEST_F(TableManagerKeysTest, ATextUpdateChangesOnlyTheWordsThatDiffer) {
  int32_t number = Insert({4, "doc", 1, "alpha beta"});
  RowBuffer row(*m);
  ASSERT_TRUE(m->RowAccess().ReadRowByNumber(number, row.Values));
  // TextIndexWords splits "alpha beta" into its two words in text order.
  EXPECT_EQ(m->Keys().TextIndexWords(row.Values, kWords),
            (std::vector<std::string>{"alpha", "beta"}));

  // From "alpha beta" to "beta gamma", alpha is deleted and gamma inserted while beta stays, so
  // the tree changes by exactly 2 rather than 4 for deleting and inserting every word.
  uint64_t treeChanges = m->GetIndexManager()->GetTreeChangeCount();
  Update(number, [](TBRNRowValues& v) { v.GetItem(cBody)->SetAsString("beta gamma"); });
  EXPECT_EQ(m->GetIndexManager()->GetTreeChangeCount() - treeChanges, 2u)
      << "one key deleted, one inserted, beta untouched";
  EXPECT_FALSE(HasWord("alpha", number, 4));
  EXPECT_TRUE(HasWord("beta", number, 4));
  EXPECT_TRUE(HasWord("gamma", number, 4));

  // "gamma beta" has the same words in another order, so the count must not move: word order alone
  // is no change.
  treeChanges = m->GetIndexManager()->GetTreeChangeCount();
  Update(number, [](TBRNRowValues& v) { v.GetItem(cBody)->SetAsString("gamma beta"); });
  EXPECT_EQ(m->GetIndexManager()->GetTreeChangeCount(), treeChanges) << "the same words";
}

TEST_F(TableManagerKeysTest, TextKeysOfARowAreFoundOnlyWhenEveryWordHasOne) {
  int32_t number = Insert({5, "doc", 1, "alpha beta gamma"});
  RowBuffer row(*m);
  ASSERT_TRUE(m->RowAccess().ReadRowByNumber(number, row.Values));
  EXPECT_TRUE(m->Keys().HasRowTextKeys(row.Values, number, kWords));

  // The first word's key goes; the last word's stays.
  TBRNContainedIndexKeyValues key(*m->FileContext().GetIndexLayout(kWords));
  // With alpha's key deleted by hand, beta and gamma stay in the tree, yet HasRowTextKeys turns
  // false because it needs a key for every word.
  key.GetItem(0)->SetAsString("alpha");
  key.SetRowID(5);
  m->GetIndexNavigator(kWords)->DeleteKey(key);
  EXPECT_FALSE(m->Keys().HasRowTextKeys(row.Values, number, kWords));

  m->Keys().DeleteTextKeys(row.Values, number, kWords);  // a missing word is no error
  // DeleteTextKeys goes on past the missing alpha key and still removes gamma, the last word.
  EXPECT_FALSE(HasWord("gamma", number, 5));
}

TEST_F(TableManagerKeysTest, KeysWithNullValues) {
  struct Case {
    std::optional<std::string> Name;
    std::optional<int32_t> Qty;
    bool HasNull;
    bool AllNull;
  };
  // Name and Qty are NameQty's two columns: one NULL makes HasNull true, and both NULL also make
  // AllNull true.
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, true, true},
      {"a", std::nullopt, true, false},
      {std::nullopt, 1, true, false},
      {"a", 1, false, false},
  };
  for (const Case& c : cases) {
    RowBuffer row(*m);
    Fill(row.Values, {1, c.Name, c.Qty, ""});
    // BuildIndexKey fills the manager's own key buffer for the index, which KeyHasNull and
    // KeyAllNull then read, so they must follow it with the same index.
    m->Keys().BuildIndexKey(row.Values, kNameQty, false);
    EXPECT_EQ(m->Keys().KeyHasNull(kNameQty), c.HasNull) << c.Name.value_or("NULL");
    EXPECT_EQ(m->Keys().KeyAllNull(kNameQty), c.AllNull) << c.Name.value_or("NULL");
  }
}

TEST_F(TableManagerKeysTest, KeyExistsCanLookPastTheRowItself) {
  // Rows x (first), y (second) and x again: ExceptRow leaves one row number out and 0 leaves none
  // out, so x past first still exists through the third row, while y past second does not.
  int32_t first = Insert({1, "x", 1, ""});
  int32_t second = Insert({2, "y", 2, ""});
  Insert({3, "x", 3, ""});
  struct Case {
    int32_t Index;
    int32_t ID;
    std::string Name;
    int32_t ExceptRow;
    bool Exists;
  };
  const std::vector<Case> cases = {
      {kByName, 0, "x", 0, true},       {kByName, 0, "x", first, true}, {kByName, 0, "y", 0, true},
      {kByName, 0, "y", second, false}, {kByName, 0, "z", 0, false},    {kPK, 2, "", 0, true},
      {kPK, 2, "", second, false},      {kPK, 9, "", 0, false},
  };
  for (const Case& c : cases) {
    RowBuffer row(*m);
    // Qty stays NULL: kByName reads only Name and kPK only ID, so the other column of each case is
    // filler.
    Fill(row.Values, {c.ID, c.Name, std::nullopt, ""});
    m->Keys().BuildIndexKey(row.Values, c.Index, false);
    EXPECT_EQ(m->Keys().KeyExists(*m->GetIndexKey(c.Index), c.Index, c.ExceptRow), c.Exists)
        << c.Index << " " << c.ID << c.Name << " except " << c.ExceptRow;
  }
}

TEST_F(TableManagerKeysTest, ARepairRebuildDeletesTheLaterDuplicateOfAUniqueTree) {
  Insert({1, "a", 1, "alpha"});
  Insert({2, "b", 2, "beta"});
  // kPK is skipped, so this third row stores ID 1 again with no key in the PK tree.
  int32_t duplicate = Insert({1, "c", 3, "gamma"}, kPK);
  TBRNIndex* pk = Docs->Indexes->GetItem(kPK);
  RowBuffer row(*m);
  ASSERT_TRUE(m->RowAccess().ReadRowByNumber(duplicate, row.Values));

  // Without repair the build fails and the index file goes back to its
  // state before the clear.
  std::string indexFile = Database.PathOf("Docs.BRNIdx");
  // The raw bytes are taken before ClearIndex, so the equality below shows the failed build also
  // undid the clear.
  std::vector<uint8_t> before = RawFile(Database.Files, indexFile);
  m->ClearIndex(pk);
  try {
    // false asks for no repair, so the build meets the second ID 1 and throws.
    m->RebuildIndex(pk, false);
    ADD_FAILURE() << "the rebuild took the duplicate";
  } catch (const EBRNException& e) {
    EXPECT_EQ(e.ErrorCode, 1004);
    EXPECT_EQ(e.ErrorMessage,
              "The primary key constraint PK for the table Docs has been violated "
              "(Duplicate key 1 found)");
  }
  EXPECT_EQ(RawFile(Database.Files, indexFile), before);
  // No row was deleted and row 1 has its PK key again, which holds only if the cleared tree came
  // back.
  EXPECT_EQ(m->GetRowCount(), 3);
  EXPECT_FALSE(m->RebuildDeletedRows);
  RowBuffer first(*m);
  ASSERT_TRUE(m->RowAccess().ReadRowByNumber(1, first.Values));
  EXPECT_TRUE(m->Keys().HasRowKey(first.Values, 1, kPK));

  m->ClearIndex(pk);
  // With repair the duplicate row is deleted instead, the row count drops to 2 and
  // RebuildDeletedRows reports it.
  m->RebuildIndex(pk, true);
  EXPECT_EQ(m->GetRowCount(), 2);
  EXPECT_TRUE(m->RebuildDeletedRows);
  m->RowAccess().GotoRowNumber(duplicate);
  EXPECT_EQ(m->GetRowNavigator()->GetCurrentRow()->Status, kRowDeleted);
  // row still holds the duplicate's values read before the rebuild, so its ByName and Words keys
  // can be looked up after the row is deleted.
  EXPECT_FALSE(m->Keys().HasRowKey(row.Values, duplicate, kByName))
      << "its keys left the other indexes";
  EXPECT_FALSE(HasWord("gamma", duplicate, 1));
  std::vector<int32_t> ids;
  RowBuffer walk(*m);
  // Walking PK order gives IDs 1 and 2 once each: the first row with ID 1 kept its key.
  for (bool more = m->RowAccess().FirstRowByIndex(walk.Values, kPK); more;
       more = m->RowAccess().NextRowByIndex(walk.Values, kPK)) {
    ids.push_back(walk.Values.GetItem(cID)->GetAsInteger());
  }
  EXPECT_EQ(ids, (std::vector<int32_t>{1, 2}));
}

TEST_F(TableManagerKeysTest, AnAddedIndexIsBuiltOrItsCancelLeavesTheFileAsItWas) {
  // Four rows with Qty 10, 20, 30 and 40, so Qty 30 belongs to ID 3.
  for (int32_t id = 1; id <= 4; ++id) Insert({id, "n", id * 10, ""});
  std::string indexFile = Database.PathOf("Docs.BRNIdx");
  std::vector<uint8_t> before = RawFile(Database.Files, indexFile);
  TBRNIndex* byQty = A.Environment.AddIndex(Docs, "ByQty", {"Qty"});

  // With CancelAfter 0 the build is cancelled and AddIndex returns false, leaving the file byte
  // for byte as before, with no .Old copy and still four indexes.
  A.Environment.CancelAfter = 0;
  EXPECT_FALSE(m->AddIndex(byQty, false));
  EXPECT_EQ(RawFile(Database.Files, indexFile), before);
  EXPECT_FALSE(Database.Exists("Docs.BRNIdx.Old"));
  EXPECT_EQ(m->FileContext().GetIndexCount(), 4);

  A.Environment.CancelAfter = -1;
  ASSERT_TRUE(m->AddIndex(byQty, false));
  EXPECT_EQ(m->FileContext().GetIndexCount(), 5);
  RowBuffer probe(*m);
  RowBuffer found(*m);
  probe.Values.GetItem(cQty)->SetAsInteger(30);
  // The new index takes number 4, after the four from SetUp.
  ASSERT_TRUE(m->RowAccess().FindRowByKey(found.Values, probe.Values, 4, true));
  EXPECT_EQ(found.Values.GetItem(cID)->GetAsInteger(), 3);
  EXPECT_TRUE(Database.Exists("Docs.BRNIdx.Old")) << "kept until the catalog commits";

  // The catalog commit failed: the index file goes back.
  m->CancelIndexChange();
  // CancelIndexChange brings back the bytes from before AddIndex and removes the .Old copy.
  EXPECT_EQ(RawFile(Database.Files, indexFile), before);
  EXPECT_FALSE(Database.Exists("Docs.BRNIdx.Old"));
}

// A failed or cancelled index change puts the index file back under the
// layouts its copy was taken with: an added index leaves the manager, a
// dropped one returns, and every index answers from its own tree after.
TEST_F(TableManagerKeysTest, AFailedIndexChangePutsTheIndexesOfTheCopyBack) {
  // Qty is id % 2, giving 1, 0, 1, 0, so Qty 1 appears twice and a unique Qty index cannot be
  // built.
  for (int32_t id = 1; id <= 4; ++id) Insert({id, "n" + std::to_string(id), id % 2, "word"});
  std::string indexFile = Database.PathOf("Docs.BRNIdx");
  std::vector<uint8_t> before = RawFile(Database.Files, indexFile);
  // Checks that navigator i reports number i and that row number 3 has its key in each index i,
  // the Words key through HasRowTextKeys.
  auto everyKeyAnswers = [&](int32_t count) {
    ASSERT_EQ(m->FileContext().GetIndexCount(), count);
    RowBuffer row(*m);
    ASSERT_TRUE(m->RowAccess().ReadRowByNumber(3, row.Values));
    for (int32_t i = 0; i < count; ++i) {
      EXPECT_EQ(m->GetIndexNavigator(i)->GetIndexNumber(), i);
      EXPECT_TRUE(i == kWords ? m->Keys().HasRowTextKeys(row.Values, 3, i)
                              : m->Keys().HasRowKey(row.Values, 3, i))
          << i;
    }
  };

  // The index leaves the definition again, as the catalog reload does.
  auto removeIndex = [&](TBRNIndex* index) {
    // The unique_ptr takes the object RemoveObject returns and deletes it when the lambda ends.
    std::unique_ptr<TBRNConfigObject> gone(Docs->Indexes->RemoveObject(index->Index));
  };
  struct Case {
    std::string Name;
    std::function<void()> Change;  // ends with the index file put back
  };
  const std::vector<Case> cases = {
      {"unique index over duplicate keys",
       [&] {
         TBRNIndex* byQty = A.Environment.AddIndex(Docs, "UniqueQty", {"Qty"}, kIndexUnique);
         try {
           m->AddIndex(byQty, false);
           ADD_FAILURE() << "the build took the duplicate";
         } catch (const EBRNException& e) {
           EXPECT_EQ(e.ErrorCode, 1004);
           EXPECT_EQ(e.ErrorMessage, "Duplicate key 1 found");
         }
         removeIndex(byQty);
       }},
      {"added index whose catalog commit failed",
       [&] {
         TBRNIndex* byQty = A.Environment.AddIndex(Docs, "ByQty", {"Qty"});
         // AddIndex succeeds, then CancelIndexChange undoes it as after a failed catalog commit,
         // and the definition entry is removed last.
         ASSERT_TRUE(m->AddIndex(byQty, false));
         m->CancelIndexChange();
         removeIndex(byQty);
       }},
      {"dropped index whose catalog commit failed",
       [&] {
         // DropIndex leaves three indexes; RestoreIndexFile must bring back both the file and
         // ByName at number 1.
         ASSERT_TRUE(m->DropIndex(IndexNamed("ByName"), true));
         ASSERT_EQ(m->FileContext().GetIndexCount(), 3);
         m->IndexBuild().RestoreIndexFile();
       }},
  };
  // The cases run in order on the same manager, each starting from the file the one before put
  // back, so each also checks that the restore left nothing behind.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    c.Change();
    EXPECT_EQ(RawFile(Database.Files, indexFile), before);
    EXPECT_FALSE(Database.Exists("Docs.BRNIdx.Old"));
    everyKeyAnswers(4);
  }
  // The manager goes on: a new row takes its keys in every index.
  int32_t added = Insert({5, "n5", 7, "other"});
  // A key in NameQty, back at number 3, shows the restored navigators write to their own trees.
  RowBuffer row(*m);
  ASSERT_TRUE(m->RowAccess().ReadRowByNumber(added, row.Values));
  EXPECT_TRUE(m->Keys().HasRowKey(row.Values, added, kNameQty));
}

TEST_F(TableManagerKeysTest, AnAddIndexFailingAtAnyWriteLeavesTheIndexFileAsItWas) {
  // The manager is closed and reopened on the fault file manager, so its file writes pass through
  // faults.
  m->ForceClose();
  TBRNFaultFileManager faults(&Database.Environment);
  A.Environment.TableFiles = &faults;
  m = A.Open(Docs);
  for (int32_t id = 1; id <= 40; ++id) Insert({id, "n" + std::to_string(id), id, "word"});
  std::string indexFile = Database.PathOf("Docs.BRNIdx");
  std::vector<uint8_t> before = RawFile(faults, indexFile);
  TBRNIndex* byQty = A.Environment.AddIndex(Docs, "ByQty", {"Qty"});
  bool added = false;
  // Each pass fails the nth write, from 1 upward, and the loop ends once AddIndex returns true;
  // any pass that throws must leave the file as before, no .Old copy and four indexes.
  for (int32_t nth = 1; !added && nth < 200; ++nth) {
    SCOPED_TRACE(nth);
    faults.FailWrite(nth);
    try {
      added = m->AddIndex(byQty, false);
    } catch (const EBRNException&) {
      EXPECT_EQ(RawFile(faults, indexFile), before);
      EXPECT_FALSE(faults.FileExists(indexFile + ".Old"));
      EXPECT_EQ(m->FileContext().GetIndexCount(), 4);
    }
    // Disarm clears the fault so the next pass, and the checks after the loop, start without one.
    faults.Disarm();
  }
  ASSERT_TRUE(added);
  m->HasChanged(false);
  RowBuffer row(*m);
  ASSERT_TRUE(m->RowAccess().ReadRowByNumber(7, row.Values));
  // All five indexes, with ByQty at number 4, must hold row 7's keys.
  for (int32_t i = 0; i < 5; ++i) {
    EXPECT_TRUE(i == kWords ? m->Keys().HasRowTextKeys(row.Values, 7, i)
                            : m->Keys().HasRowKey(row.Values, 7, i))
        << i;
  }
  m->ForceClose();  // its files go before the fault manager
  // TableFiles is reset so the environment no longer points at faults, which goes out of scope
  // when the test ends.
  A.Environment.TableFiles = nullptr;
}

TEST_F(TableManagerKeysTest, DroppingAnIndexRenumbersTheNavigatorsAfterIt) {
  int32_t number = Insert({1, "first", 5, "alpha"});
  // Dropping ByName, number 1, shifts Words to 1 and NameQty to 2; each navigator and key buffer
  // must follow its layout to the new number.
  ASSERT_TRUE(m->DropIndex(IndexNamed("ByName"), true));
  ASSERT_EQ(m->FileContext().GetIndexCount(), 3);
  const std::vector<std::string> names = {"PK", "Words", "NameQty"};
  for (int32_t i = 0; i < 3; ++i) {
    EXPECT_EQ(m->GetIndexNavigator(i)->GetIndexNumber(), i);
    EXPECT_EQ(m->GetIndexNavigator(i)->GetLayout().GetIndexName(), names[size_t(i)]);
    EXPECT_EQ(&m->GetIndexKey(i)->GetLayout(), m->FileContext().GetIndexLayout(i));
  }
  RowBuffer row(*m);
  ASSERT_TRUE(m->RowAccess().ReadRowByNumber(number, row.Values));
  EXPECT_TRUE(m->Keys().HasRowTextKeys(row.Values, number, 1));
  EXPECT_TRUE(m->Keys().HasRowKey(row.Values, number, 2));
  // The renumbered indexes take new keys in their own trees.
  int32_t added = Insert({2, "second", 6, "beta"});
  RowBuffer probe(*m);
  RowBuffer found(*m);
  probe.Values.GetItem(cName)->SetAsString("second");
  probe.Values.GetItem(cQty)->SetAsInteger(6);
  // Index 2 is now NameQty, searched by Name and Qty; its navigator must stand on the new row, so
  // the insert reached the renumbered tree.
  ASSERT_TRUE(m->RowAccess().FindRowByKey(found.Values, probe.Values, 2, false));
  EXPECT_EQ(m->GetIndexNavigator(2)->GetRowNumber(), added);
}

// ---------------------------------------------------------------------------
// Column values

enum OrderColumn : int32_t { oID, oTicket, oGiven, oPrice, oTotal, oNote };

// Orders covers the four kinds of computed column: ALWAYS identity, BY DEFAULT identity, generated
// and DEFAULT.
struct TableManagerValuesTest : ::testing::Test {
  TestDatabaseFiles Database;
  TestSession A{Database};
  TBRNBaseTable* Orders = nullptr;
  TBRNTableManager* m = nullptr;

  // Ticket: identity ALWAYS from 100 by 10; Given: identity BY DEFAULT;
  // Total: generated Price * 2; Note: DEFAULT Total + 1.
  void SetUp() override {
    Orders = A.Environment.AddTable("Orders", {{"ID", dtInteger},
                                               {"Ticket", dtInteger},
                                               {"Given", dtInteger},
                                               {"Price", dtInteger},
                                               {"Total", dtInteger},
                                               {"Note", dtInteger}});
    // Ticket has seed 100 and step 10, yet the first value handed out is 110 in the tests below.
    TBRNColumn* ticket = Orders->Columns->GetItem(oTicket);
    ticket->SetIdentity(true);
    ticket->SetIdentitySeed(100);
    ticket->SetIdentityIncrement(10);
    TBRNColumn* given = Orders->Columns->GetItem(oGiven);
    // Given is identity BY DEFAULT with no seed or increment set here.
    given->SetIdentity(true);
    given->SetIdentityByDefault(true);
    TBRNColumn* total = Orders->Columns->GetItem(oTotal);
    total->SetGenerated(true);
    total->GeneratedExpr->SetText("Price * 2");
    TBRNColumn* note = Orders->Columns->GetItem(oNote);
    note->SetHasDefault(true);
    // Note's DEFAULT reads Total, so it can only be right once Total is computed.
    note->DefaultExpr->SetText("Total + 1");
    A.Environment.Finish(Orders);
    m = A.Open(Orders);
  }

  // Writes values as a new row, flushed as a row change is.
  void Write(TBRNRowValues& values) {
    {
      TBRNTableOperation operation(m->GetRowsetManager());
      // Write does not use the row number InsertRow returns.
      int32_t number = 0;
      int32_t counter = 0;
      m->GetRowNavigator()->InsertRow(m->GetRowsetManager()->NextVersion(), values, number,
                                      counter);
      operation.Commit();
    }
    m->FlushFiles(true);
  }

  // NULL becomes nullopt, so a NULL column is told apart from 0 in every comparison.
  static std::optional<int32_t> At(const TBRNRowValues& values, int32_t column) {
    const TBRNValue* value = values.GetItem(column);
    if (value->GetNull()) return std::nullopt;
    return value->GetAsInteger();
  }
};

TEST_F(TableManagerValuesTest, IdentityValuesContinueAfterAReopen) {
  std::vector<int32_t> tickets;
  for (int32_t id = 1; id <= 2; ++id) {
    RowBuffer row(*m);
    row.Values.GetItem(oID)->SetAsInteger(id);
    row.Values.GetItem(oTicket)->SetAsInteger(5);  // ALWAYS: a given value is replaced
    // The given 5 is replaced, and the two rows take 110 and 120.
    m->RowChanges().AssignIdentityValues(row.Values);
    tickets.push_back(*At(row.Values, oTicket));
    Write(row.Values);
  }
  // After the reopen the third ticket is 130, so the last value handed out was kept on file rather
  // than restarting from the seed.
  m->ForceClose();
  m = A.Open(Orders);
  RowBuffer row(*m);
  row.Values.GetItem(oGiven)->SetAsInteger(77);  // BY DEFAULT: a given value stays
  m->RowChanges().AssignIdentityValues(row.Values);
  tickets.push_back(*At(row.Values, oTicket));
  EXPECT_EQ(tickets, (std::vector<int32_t>{110, 120, 130}));
  EXPECT_EQ(At(row.Values, oGiven), 77);
}

TEST_F(TableManagerValuesTest, DefaultValuesSeeTheGeneratedValuesComputedBeforeThem) {
  RowBuffer row(*m);
  row.Values.GetItem(oPrice)->SetAsInteger(4);
  // The order of an insert: identity, generated, DEFAULT.
  m->RowChanges().AssignIdentityValues(row.Values);
  // true is passed as for an insert, so Total is computed from Price 4 as 4 * 2 = 8, and
  // ComputeColumns then fills Note as 8 + 1 = 9.
  m->RowChanges().ComputeGeneratedColumns(row.Values, true);
  m->ComputeColumns(row.Values);
  EXPECT_EQ(At(row.Values, oTotal), 8);
  EXPECT_EQ(At(row.Values, oNote), 9);

  RowBuffer given(*m);
  given.Values.GetItem(oPrice)->SetAsInteger(4);
  given.Values.GetItem(oNote)->SetAsInteger(1);
  m->ComputeColumns(given.Values);
  EXPECT_EQ(At(given.Values, oNote), 1) << "only NULL columns take their DEFAULT";
}

TEST_F(TableManagerValuesTest, AGeneratedValueIsRecomputedWhenASourceColumnChanges) {
  RowBuffer row(*m);
  row.Values.GetItem(oPrice)->SetAsInteger(4);
  row.Values.GetItem(oTotal)->SetAsInteger(99);  // as if stored so
  // ClearModified makes every column look unchanged, as in a freshly read row, so a call with
  // false leaves Total at 99.
  row.Values.ClearModified();
  m->RowChanges().ComputeGeneratedColumns(row.Values, false);
  EXPECT_EQ(At(row.Values, oTotal), 99) << "nothing it reads changed";
  // Setting Price to 5 marks it modified, so Total is recomputed as 5 * 2 = 10.
  row.Values.GetItem(oPrice)->SetAsInteger(5);
  m->RowChanges().ComputeGeneratedColumns(row.Values, false);
  EXPECT_EQ(At(row.Values, oTotal), 10);
}

TEST_F(TableManagerValuesTest, AlterationAndKeptValuesLimitWhatIsAssigned) {
  struct Case {
    std::string Name;
    bool Keep;
    bool Filling;
    bool NewColumnsOnly;
    std::optional<int32_t> Ticket, Total, Note;
  };
  // Ticket and Total are new columns of the alteration.
  Orders->Columns->GetItem(oTicket)->AlterSourcePosition = -1;
  Orders->Columns->GetItem(oTotal)->AlterSourcePosition = -1;
  // Insert gives 110, 8, 9; kept values computes only Total; a plain alteration fill assigns
  // nothing; with new columns only, Ticket and Total are filled, Ticket with 120 because the
  // insert case already took 110 on this manager.
  const std::vector<Case> cases = {
      {"insert", false, false, false, 110, 8, 9},
      {"kept values", true, false, false, std::nullopt, 8, std::nullopt},
      {"alteration", false, true, false, std::nullopt, std::nullopt, std::nullopt},
      {"new columns", false, true, true, 120, 8, std::nullopt},
  };
  for (const Case& c : cases) {
    // The three flags stay set on m from case to case, so each case sets all of them.
    m->KeepGivenValues = c.Keep;
    m->FillingByAlteration = c.Filling;
    m->AlterationFillsNewColumns = c.NewColumnsOnly;
    RowBuffer row(*m);
    row.Values.GetItem(oPrice)->SetAsInteger(4);
    m->RowChanges().AssignIdentityValues(row.Values);
    m->RowChanges().ComputeGeneratedColumns(row.Values, true);
    m->ComputeColumns(row.Values);
    EXPECT_EQ(At(row.Values, oTicket), c.Ticket) << c.Name;
    EXPECT_EQ(At(row.Values, oTotal), c.Total) << c.Name;
    EXPECT_EQ(At(row.Values, oNote), c.Note) << c.Name;
  }
}

}  // namespace
}  // namespace brn::testing
