#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/text/exception.h"
#include "metadata/catalog/columns.h"
#include "metadata/catalog/constraints.h"
#include "metadata/catalog/indexes.h"
#include "sessions/config/config_command_test_support.h"
#include "sessions/maintenance/maintenance_fixture.h"

namespace brn {
namespace {

using testing::MaintenanceTest;
using testing::ReadFileBytes;
using testing::StoredRow;

// The header area of a row file: what lies behind it is the rows.
constexpr size_t kRowHeaderArea = 16384;

struct AlterTest : MaintenanceTest {
  // ALTER TABLE name through its three calls: change edits the working copy,
  // whose flags are then set.
  bool Alter(const std::string& name, const std::function<void(TBRNBaseTable*)>& change,
             int32_t flags) {
    TBRNBaseTable* table = Db->BeginAlterTable(name);
    TBRNBaseTable* copy = nullptr;
    try {
      copy = Db->CreateWorkingCopy(table);
      change(copy);
      copy->AlterationFlags = flags;
      return Db->AlterTable(table, copy);
    } catch (...) {
      Db->RollbackAlterTable(table, copy);
      throw;
    }
  }
  static TBRNColumn* AddColumn(TBRNBaseTable* copy, const std::string& name) {
    auto column = std::make_unique<TBRNColumn>(copy->Catalog);
    column->Name = name;
    column->SetDataType(dtInteger);
    copy->Columns->AddObject(column.get());
    column->AlterSourcePosition = -1;
    return column.release();
  }
  static void AddUniqueNameIndex(TBRNBaseTable* copy) {
    std::unique_ptr<TBRNIndex> index(static_cast<TBRNIndex*>(copy->Indexes->NewItem()));
    index->Name = "NameUnique";
    index->SetIndexType(kIndexUnique);
    std::unique_ptr<TBRNIndexColumn> entry(
        static_cast<TBRNIndexColumn*>(index->Columns->NewItem()));
    entry->SetColumn(static_cast<TBRNColumn*>(copy->Columns->FindByName("Name", true)));
    index->Columns->AddObject(entry.get());
    entry.release();
    copy->Indexes->AddObject(index.get());
    index.release();
  }
  std::string Rows() { return ReadFileBytes(TablePath("T", ".BRNTbl")); }
  std::string Keys() { return ReadFileBytes(TablePath("T", ".BRNIdx")); }
};

TEST_F(AlterTest, ADescriptionChangeRewritesOnlyTheCatalog) {
  TBRNBaseTable* table = CreateTable("T");
  testing::InsertNames(*Db, table, {"a", "b"});
  const auto before = FolderFiles();
  ASSERT_TRUE(Alter(
      "T", [](TBRNBaseTable* copy) { copy->Description = "Stock"; }, 0));
  // The flush journal the inserts left for the table's next statement goes
  // with the table's manager: it held flushes that ended.
  std::vector<std::string> changed = Changed(before, FolderFiles());
  std::erase(changed, "T.BRNTbl.Undo (gone)");
  // The catalog, its backup copy and the commit image the commit wrote.
  EXPECT_EQ(changed, (std::vector<std::string>{"BRNDatabase.BRNCat", "BRNDatabase.BRNCat.Commit2",
                                               "BRNDatabase.BRNCat.Old"}));
  EXPECT_EQ(table->Description, "Stock");
  EXPECT_EQ(testing::ReadRows(*Db, table).size(), 2u);
}

// The working copy stands among the temporary tables; the altered table
// keeps its own place among the base tables, so that a later DROP removes
// that table and not the one at the copy's place.
TEST_F(AlterTest, TheAlteredTableKeepsItsPlaceAndDropsAlone) {
  CreateTable("First");
  TBRNBaseTable* table = CreateTable("T");
  ASSERT_TRUE(Alter(
      "T", [](TBRNBaseTable* copy) { copy->Description = "Stock"; }, 0));
  TBRNBaseTables& tables = *Db->Catalog->DefaultSchema->BaseTables;
  ASSERT_EQ(tables.GetItem(table->Index), table);
  Db->DropTable("T");
  EXPECT_EQ(tables.FindByName("T", false), nullptr);
  EXPECT_NE(tables.FindByName("First", false), nullptr);
}

TEST_F(AlterTest, AnIndexPageSizeChangeRebuildsTheIndexFileAndKeepsTheRows) {
  TBRNBaseTable* table = CreateTable("T");
  testing::InsertNames(*Db, table, {"c", "a", "b"});
  testing::DeleteRows(*Db, table, {2});
  const std::string rows = Rows();
  const std::string keys = Keys();
  const int32_t pageSize = table->IndexPageSize * 2;
  ASSERT_TRUE(Alter(
      "T", [&](TBRNBaseTable* copy) { copy->SetIndexPageSize(pageSize); }, 0x19));
  EXPECT_EQ(table->IndexPageSize, pageSize);
  EXPECT_TRUE(Rows().substr(kRowHeaderArea) == rows.substr(kRowHeaderArea));
  EXPECT_TRUE(Keys() != keys);
  // The previous index file goes once the swap has ended.
  EXPECT_FALSE(testing::PathExists(TablePath("T", ".BRNIdx.Old")));
  EXPECT_EQ(testing::NamesByIndex(*Db, table, 1), (std::vector<std::string>{"b", "c"}));
  EXPECT_EQ(testing::NamesByIndex(*Db, table, 0).size(), 2u);
}

TEST_F(AlterTest, RowsRewrittenInPlaceKeepTheirNumbersAndFillNewColumns) {
  TBRNBaseTable* table = CreateTable("T");
  testing::InsertNames(*Db, table, {"a", "b", "c", "d"});
  testing::DeleteRows(*Db, table, {2});
  ASSERT_TRUE(Alter(
      "T",
      [](TBRNBaseTable* copy) {
        TBRNColumn* column = AddColumn(copy, "Seq");
        column->SetIdentity(true);
        column->SetIdentitySeed(100);
      },
      0x5));
  ASSERT_EQ(table->Columns->Count(), 3);
  EXPECT_EQ(testing::ReadRows(*Db, table),
            (std::vector<StoredRow>{
                {1, false, 1, "a"}, {2, true, 2, "b"}, {3, false, 3, "c"}, {4, false, 4, "d"}}));
  // The index file was kept: its keys still lead to the same rows.
  EXPECT_EQ(testing::NamesByIndex(*Db, table, 1), (std::vector<std::string>{"a", "c", "d"}));
  TBRNTableManager& manager = testing::OpenShared(*Db, table);
  std::vector<int32_t> seq;
  for (int32_t row : {1, 3, 4}) {
    manager.RowAccess().GotoRowNumber(row);
    const TBRNValue* value = manager.GetRowNavigator()->GetCurrentValues().GetItem(2);
    seq.push_back(value->GetNull() ? -1 : value->GetAsInteger());
  }
  manager.Close(false, true);
  // One identity value per live row, in row order, from the new seed on.
  EXPECT_GE(seq[0], 100);
  EXPECT_EQ(seq, (std::vector<int32_t>{seq[0], seq[0] + 1, seq[0] + 2}));
}

TEST_F(AlterTest, AUniqueKeyOverDuplicatesFailsAndLeavesTheTableAsItWas) {
  TBRNBaseTable* table = CreateTable("T");
  testing::InsertNames(*Db, table, {"a", "b", "a"});
  const auto before = FolderFiles();
  const int32_t indexes = table->Indexes->Count();
  EXPECT_EQ(testing::ErrorCodeOf([&] { Alter("T", AddUniqueNameIndex, 0x19); }), 1004);
  EXPECT_TRUE(Logged("The alteration could not complete due to an error with the row 3 ("))
      << ::testing::PrintToString(Log);
  std::vector<std::string> changed;
  for (const std::string& name : Changed(before, FolderFiles())) {
    if (name.size() < 4 || name.substr(name.size() - 4) != ".Old") changed.push_back(name);
  }
  // The swap deletes the flush journal the inserts left: it held flushes
  // that ended.
  std::erase(changed, "T.BRNTbl.Undo (gone)");
  EXPECT_EQ(changed, std::vector<std::string>{});
  table =
      static_cast<TBRNBaseTable*>(Db->Catalog->DefaultSchema->BaseTables->FindByName("T", true));
  EXPECT_EQ(table->Indexes->Count(), indexes);
  EXPECT_EQ(testing::ReadRows(*Db, table).size(), 3u);
}

TEST_F(AlterTest, AnUnconvertibleValueBecomesNullAndIsLogged) {
  TBRNBaseTable* table = CreateTable("T", false);
  testing::InsertNames(*Db, table, {"12", "abc"});
  ASSERT_TRUE(Alter(
      "T",
      [](TBRNBaseTable* copy) {
        TBRNColumn* name = static_cast<TBRNColumn*>(copy->Columns->FindByName("Name", true));
        name->SetDataType(dtInteger);
      },
      0x3));
  EXPECT_EQ(testing::ReadRows(*Db, table),
            (std::vector<StoredRow>{{1, false, 1, "12"}, {2, false, 2, "<NULL>"}}));
  EXPECT_TRUE(
      Logged("The value for the Name column has been set to NULL for the row 2 due to an error ("))
      << ::testing::PrintToString(Log);
}

// An index change without a full index rebuild copies the index file and
// builds only the indexes that changed: the others keep their trees, the
// trees of dropped indexes are freed, and the table verifies clean.
TEST_F(AlterTest, AnIndexChangeRebuildsOnlyTheChangedIndexes) {
  struct Case {
    std::string What;
    bool Filled;
    std::function<void(TBRNBaseTable*)> Change;
    std::vector<std::string> Rebuilt;
    // Names in the order of each index of the altered table.
    std::vector<std::vector<std::string>> ByIndex;
  };
  auto addIdIndex = [](TBRNBaseTable* copy) {
    std::unique_ptr<TBRNIndex> index(static_cast<TBRNIndex*>(copy->Indexes->NewItem()));
    index->Name = "IdIdx";
    index->SetIndexType(kIndexOrdinary);
    std::unique_ptr<TBRNIndexColumn> entry(
        static_cast<TBRNIndexColumn*>(index->Columns->NewItem()));
    entry->SetColumn(static_cast<TBRNColumn*>(copy->Columns->FindByName("ID", true)));
    entry->SetDescending(true);
    index->Columns->AddObject(entry.get());
    entry.release();
    copy->Indexes->AddObject(index.get());
    index.release();
  };
  auto nameIndex = [](TBRNBaseTable* copy) {
    return static_cast<TBRNIndex*>(copy->Indexes->FindByName("NameIdx", true));
  };
  const std::vector<std::string> byId = {"c", "b", "d"};
  const std::vector<std::string> byName = {"b", "c", "d"};
  const std::vector<Case> cases = {
      {"added", true, addIdIndex, {"IdIdx"}, {byId, byName, {"d", "b", "c"}}},
      // The index file of an empty table ends after its header.
      {"added to an empty table", false, addIdIndex, {"IdIdx"}, {{}, {}, {}}},
      {"marked changed",
       true,
       [&](TBRNBaseTable* copy) { nameIndex(copy)->RebuildNeeded = true; },
       {"NameIdx"},
       {byId, byName}},
      {"dropped",
       true,
       [&](TBRNBaseTable* copy) { delete copy->Indexes->RemoveObject(nameIndex(copy)->Index); },
       {},
       {byId}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    if (Db->Catalog->DefaultSchema->BaseTables->FindByName("T", false) != nullptr)
      Db->DropTable("T");
    TBRNBaseTable* table = CreateTable("T");
    if (c.Filled) {
      testing::InsertNames(*Db, table, {"c", "a", "b", "d"});
      testing::DeleteRows(*Db, table, {2});
    }
    Texts.clear();
    ASSERT_TRUE(Alter("T", c.Change, 0x809));
    std::vector<std::string> rebuilt;
    for (const std::string& text : Texts) {
      const size_t at = text.find("Altering index ");
      if (at != std::string::npos) rebuilt.push_back(text.substr(at + 15));
    }
    EXPECT_EQ(rebuilt, c.Rebuilt) << ::testing::PrintToString(Texts);
    ASSERT_EQ(table->Indexes->Count(), int32_t(c.ByIndex.size()));
    for (int32_t i = 0; i < table->Indexes->Count(); ++i)
      EXPECT_EQ(testing::NamesByIndex(*Db, table, i), c.ByIndex[size_t(i)]) << "index " << i;
    EXPECT_FALSE(Db->VerifyTable("T", false)) << ::testing::PrintToString(Log);
    // The pages freed and the kept trees take new keys alike.
    testing::InsertNames(*Db, table, {"e", "f"});
    EXPECT_EQ(testing::NamesByIndex(*Db, table, 0).size(), c.ByIndex[0].size() + 2);
    EXPECT_FALSE(Db->VerifyTable("T", false)) << ::testing::PrintToString(Log);
  }
}

// A unique index added over duplicates fails on the copied index file as
// on a fresh one, and the table keeps its files.
TEST_F(AlterTest, AUniqueIndexOverDuplicatesFailsWithoutAFullIndexRebuild) {
  TBRNBaseTable* table = CreateTable("T");
  testing::InsertNames(*Db, table, {"a", "b", "a"});
  const std::string keys = Keys();
  EXPECT_EQ(testing::ErrorCodeOf([&] { Alter("T", AddUniqueNameIndex, 0x809); }), 1004);
  EXPECT_TRUE(Keys() == keys);
  table =
      static_cast<TBRNBaseTable*>(Db->Catalog->DefaultSchema->BaseTables->FindByName("T", true));
  EXPECT_EQ(testing::NamesByIndex(*Db, table, 1), (std::vector<std::string>{"a", "a", "b"}));
}

// A key that the alteration adds gets its enforcing index there, whichever
// way rows and indexes are rebuilt: named after the key (with a number when
// another index bears the name), of the key's type, owned by it, Internal
// with it, and filled from the rows, each row checked as an inserted one.
TEST_F(AlterTest, AnAddedKeyGetsItsEnforcingIndexFromTheAlteration) {
  auto nameKey = [](const std::string& name) {
    return [name](TBRNBaseTable* copy) {
      std::unique_ptr<TBRNConstraint> key(
          static_cast<TBRNConstraint*>(copy->Constraints->NewItem()));
      key->Name = name;
      key->SetConstraintType(kConstraintUnique);
      std::unique_ptr<TBRNConstraintColumn> entry(
          static_cast<TBRNConstraintColumn*>(key->Columns->NewItem()));
      entry->SetColumn(static_cast<TBRNColumn*>(copy->Columns->FindByName("Name", true)));
      key->Columns->AddObject(entry.get());
      entry.release();
      copy->Constraints->AddObject(key.get());
      key.release();
    };
  };
  // The table's own key made anew, without its index.
  auto ownKey = [](TBRNBaseTable* copy) {
    copy->RemoveInternalPrimaryKey(false);
    copy->AddPrimaryKey(true);
  };
  struct Case {
    std::string What;
    std::function<void(TBRNBaseTable*)> Change;
    int32_t Flags;
    std::string Key;
    std::string Index;
    int32_t Type;
    // The index's rows by name; a key over the duplicates "a" fails.
    std::vector<std::string> ByIndex;
  };
  const std::vector<std::string> byName = {"a", "b", "c"};
  const std::vector<Case> cases = {
      {"over the copied index file", nameKey("NameKey"), 0x6009, "NameKey", "NameKey",
       kIndexUnique, byName},
      {"over a fresh index file", nameKey("NameKey"), 0x6019, "NameKey", "NameKey", kIndexUnique,
       byName},
      {"with the rows rewritten in place", nameKey("NameKey"), 0x600D, "NameKey", "NameKey",
       kIndexUnique, byName},
      {"with every row inserted anew", nameKey("NameKey"), 0x6003, "NameKey", "NameKey",
       kIndexUnique, byName},
      {"named as another index", nameKey("NameIdx"), 0x6009, "NameIdx", "NameIdx1", kIndexUnique,
       byName},
      {"the table's own key", ownKey, 0x16009, "__PrimaryKey", "__PrimaryKey", kIndexPrimaryKey,
       {"c", "a", "b"}},
      {"over duplicates", nameKey("NameKey"), 0x6009, "NameKey", "", kIndexUnique, {}},
      {"over duplicates, every row inserted anew", nameKey("NameKey"), 0x6003, "NameKey", "",
       kIndexUnique, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    if (Db->Catalog->DefaultSchema->BaseTables->FindByName("T", false) != nullptr)
      Db->DropTable("T");
    TBRNBaseTable* table = CreateTable("T");
    const bool fails = c.ByIndex.empty();
    testing::InsertNames(*Db, table, fails ? std::vector<std::string>{"a", "b", "a"}
                                           : std::vector<std::string>{"c", "a", "b"});
    const int32_t indexes = table->Indexes->Count();
    Texts.clear();
    Log.clear();
    if (fails) {
      EXPECT_EQ(testing::ErrorCodeOf([&] { Alter("T", c.Change, c.Flags); }), 1004);
      EXPECT_TRUE(Logged("The alteration could not complete due to an error with the row 3 ("))
          << ::testing::PrintToString(Log);
      table = static_cast<TBRNBaseTable*>(
          Db->Catalog->DefaultSchema->BaseTables->FindByName("T", true));
      EXPECT_EQ(table->Constraints->FindByName(c.Key, false), nullptr);
      EXPECT_EQ(table->Indexes->Count(), indexes);
      continue;
    }
    ASSERT_TRUE(Alter("T", c.Change, c.Flags));
    auto* key = static_cast<TBRNConstraint*>(table->Constraints->FindByName(c.Key, true));
    TBRNIndex* index = key->GetEnforcingIndex();
    ASSERT_NE(index, nullptr);
    EXPECT_EQ(index->Name, c.Index);
    EXPECT_EQ(index->IndexType, c.Type);
    EXPECT_EQ(index->Internal, key->Internal);
    EXPECT_EQ(index->GetOwnerConstraint(), key);
    EXPECT_EQ(table->Indexes->Count(), indexes + (key->Internal ? 0 : 1));
    EXPECT_EQ(testing::NamesByIndex(*Db, table, index->Index), c.ByIndex);
    // The step reports the key; a full rebuild inserts the rows with it.
    const bool reported = std::any_of(Texts.begin(), Texts.end(), [&](const std::string& text) {
      return text.find("Adding ") != std::string::npos &&
             text.find(" " + c.Key) != std::string::npos;
    });
    EXPECT_EQ(reported, (c.Flags & 0x2) == 0) << ::testing::PrintToString(Texts);
    EXPECT_FALSE(Db->VerifyTable("T", false)) << ::testing::PrintToString(Log);
    if (c.Type == kIndexUnique) {
      // The key holds for new rows.
      TBRNTableManager& manager = testing::OpenShared(*Db, table);
      auto buffer = manager.NewRowBuffer();
      TBRNRowsetRowValues values(manager.GetColumns(), &manager);
      values.SetRow(buffer.get());
      values.SetAllNull();
      values.GetItem(1)->SetAsString("b");
      EXPECT_EQ(testing::ErrorCodeOf([&] {
                  int32_t row = 0, version = 0, counter = 0;
                  manager.InsertRow(values, row, version, counter, false);
                }),
                1004);
      manager.Close(false, true);
    }
  }
}

// A key the alteration drops goes with its index, whose tree is freed; the
// step names it, and the table takes duplicates again.
TEST_F(AlterTest, ADroppedKeyGoesWithItsIndex) {
  TBRNBaseTable* table = CreateTable("T");
  testing::InsertNames(*Db, table, {"c", "a", "b"});
  const int32_t indexes = table->Indexes->Count();
  ASSERT_TRUE(Alter(
      "T",
      [](TBRNBaseTable* copy) {
        std::unique_ptr<TBRNConstraint> key(
            static_cast<TBRNConstraint*>(copy->Constraints->NewItem()));
        key->Name = "NameKey";
        key->SetConstraintType(kConstraintUnique);
        std::unique_ptr<TBRNConstraintColumn> entry(
            static_cast<TBRNConstraintColumn*>(key->Columns->NewItem()));
        entry->SetColumn(static_cast<TBRNColumn*>(copy->Columns->FindByName("Name", true)));
        key->Columns->AddObject(entry.get());
        entry.release();
        copy->Constraints->AddObject(key.get());
        key.release();
      },
      0x6009));
  ASSERT_EQ(table->Indexes->Count(), indexes + 1);
  Texts.clear();
  ASSERT_TRUE(Alter(
      "T",
      [](TBRNBaseTable* copy) {
        auto* key = static_cast<TBRNConstraint*>(copy->Constraints->FindByName("NameKey", true));
        delete copy->Indexes->RemoveObject(key->GetEnforcingIndex()->Index);
        delete copy->Constraints->RemoveObject(key->Index);
      },
      0x12009 | 0x2000));
  EXPECT_TRUE(std::any_of(Texts.begin(), Texts.end(), [](const std::string& text) {
    return text.find("Dropping unique constraint NameKey") != std::string::npos;
  })) << ::testing::PrintToString(Texts);
  EXPECT_EQ(table->Constraints->FindByName("NameKey", false), nullptr);
  EXPECT_EQ(table->Indexes->Count(), indexes);
  EXPECT_FALSE(Db->VerifyTable("T", false)) << ::testing::PrintToString(Log);
  testing::InsertNames(*Db, table, {"b"});
  EXPECT_EQ(testing::NamesByIndex(*Db, table, 1), (std::vector<std::string>{"a", "b", "b", "c"}));
}

TEST_F(AlterTest, EncryptionOnReplacesEveryFile) {
  TBRNBaseTable* table = CreateTable("T");
  testing::InsertNames(*Db, table, {"plainname1", "plainname2"});
  const std::string rows = Rows();
  const std::string keys = Keys();
  ASSERT_TRUE(Alter(
      "T", [](TBRNBaseTable* copy) { copy->SetEncrypted(true); }, 0x3));
  EXPECT_TRUE(table->Encrypted);
  // No plain copy of the rows or keys stays beside the encrypted files.
  EXPECT_FALSE(testing::PathExists(TablePath("T", ".BRNTbl.Old")));
  EXPECT_FALSE(testing::PathExists(TablePath("T", ".BRNIdx.Old")));
  EXPECT_TRUE(Rows() != rows && Keys() != keys);
  EXPECT_EQ(Rows().find("plainname1"), std::string::npos);
  EXPECT_EQ(testing::NamesByIndex(*Db, table, 1),
            (std::vector<std::string>{"plainname1", "plainname2"}));
  // The encrypted index file is taken over as it is when an index is added.
  ASSERT_TRUE(Alter("T", AddUniqueNameIndex, 0x809));
  EXPECT_EQ(Keys().find("plainname1"), std::string::npos);
  EXPECT_EQ(testing::NamesByIndex(*Db, table, 2),
            (std::vector<std::string>{"plainname1", "plainname2"}));
  EXPECT_FALSE(Db->VerifyTable("T", false)) << ::testing::PrintToString(Log);
}

}  // namespace
}  // namespace brn
