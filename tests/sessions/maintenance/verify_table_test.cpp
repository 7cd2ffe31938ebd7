// REPAIR TABLE and VERIFY TABLE of a local database: their checks, status
// texts and log lines, a damaged index found and rebuilt, and a table whose
// last flush did not complete.
#include <cstdint>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/core/byte_order.h"
#include "metadata/catalog/indexes.h"
#include "metadata/catalog/tables.h"
#include "metadata/config/privileges.h"
#include "metadata/config/users_roles.h"
#include "sessions/config/config_command_test_support.h"
#include "sessions/databases/database_test_support.h"
#include "storage/indexes/index_file.h"
#include "storage/indexes/index_navigator.h"
#include "storage/indexes/index_pages.h"
#include "storage/rows/row_file_navigator.h"
#include "storage/tables/table_manager.h"
#include "storage/tables/table_manager_test_support.h"

namespace brn {
namespace {

using testing::ErrorCodeOf;
using testing::TestEngine;

std::string ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string Joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  return text;
}

// Each test starts from the database Shop holding Items (ID, Name) with the rows 1 to 3 and the
// index ByID, with every status text and log line of the session collected. Both lists are emptied
// at the end of SetUp, so a test sees only the messages of its own calls.
struct VerifyTableTest : ::testing::Test {
  void SetUp() override {
    Session->Login("Administrator", "GlenHarbor");
    // The hooks are set before any database work, so nothing that SetUp or the test reports is
    // missed.
    Session->Events.OnStatusMessage = [this](const std::string& text) { Texts.push_back(text); };
    Session->Events.OnLogMessage = [this](const std::string& text) { Logs.push_back(text); };
    // The database folder is shop under the engine's folder; Path() builds the file names of Items
    // from the same folder.
    TBRNDatabaseContainer* entry = testing::AddDatabase(*Session, "Shop", Env.Folder.Path + "shop");
    entry->ApplyDefaultGrants();
    Db = Session->GetDatabaseManager(entry);
    Db->OpenDatabase(kBRNLockShared);
    // Items (ID, Name) with three rows, then the index ByID over them.
    TBRNBaseTable* table = Db->CreateTable("Items");
    // A length of 0 means the column keeps the length its type gives it; only Name gets 20.
    for (auto [name, type, length] :
         {std::tuple{"ID", dtInteger, 0}, std::tuple{"Name", dtChar, 20}}) {
      // The column is released only after AddObject returns, so a throw from AddObject still frees
      // it through the unique_ptr.
      auto column = std::make_unique<TBRNColumn>(Db->Catalog.get());
      column->Name = name;
      column->SetDataType(type);
      if (length != 0) column->SetLength(length);
      table->Columns->AddObject(column.get());
      column.release();
    }
    // The table is committed before its rows are inserted, because Open() needs a committed table.
    Db->CommitCreateTable(table);
    Items = table;
    {
      // The block ends the manager reference at the Close, before the index is created over the
      // rows.
      TBRNTableManager& manager = Open();
      for (int32_t id : {1, 2, 3}) testing::InsertRawRow(manager, id, false);
      manager.Close(false, true);
    }
    // CreateIndex fills found with the table it adds ByID to.
    TBRNBaseTable* found = nullptr;
    TBRNIndex* index = Db->CreateIndex("Items", found, "ByID");
    index->SetIndexType(kIndexOrdinary);
    std::unique_ptr<TBRNIndexColumn> entryColumn(
        static_cast<TBRNIndexColumn*>(index->Columns->NewItem()));
    entryColumn->SetColumn(static_cast<TBRNColumn*>(found->Columns->FindByName("ID", true)));
    index->Columns->AddObject(entryColumn.get());
    entryColumn.release();
    // A failed commit stops SetUp here, and the test body is skipped.
    ASSERT_TRUE(Db->CommitCreateIndex(found, index));
    // Items becomes the table CreateIndex handed back, so every later Open() uses that object.
    Items = found;
    Texts.clear();
    Logs.clear();
  }

  // Every caller pairs this with Close(false, true) on the same manager.
  TBRNTableManager& Open() {
    return dynamic_cast<TBRNTableManager&>(
        *Db->TableManagers->OpenManager(Items, kBRNLockTypeShared));
  }
  std::string Path(const std::string& extension) {
    return Env.Folder.Path + "shop/Items" + extension;
  }
  // The "|" keeps the two files apart in one string, so a change to either one shows in a
  // before-and-after comparison.
  std::string FileBytes() { return ReadBytes(Path(".BRNTbl")) + "|" + ReadBytes(Path(".BRNIdx")); }
  // Takes row n's key out of ByID, as damage would.
  void DropKey(int32_t n) {
    // The row is read from the rows file and only its key is deleted from the index. Row n stays
    // stored, so VERIFY finds a row without a key.
    TBRNTableManager& manager = Open();
    auto buffer = manager.NewRowBuffer();
    TBRNRowsetRowValues values(manager.GetColumns(), &manager);
    values.SetRow(buffer.get());
    ASSERT_TRUE(manager.RowAccess().ReadRowByNumber(n, values));
    manager.Keys().DeleteKey(values, n, 0);
    // FlushFiles(true) writes the deleted key to the index file before the manager closes.
    manager.FlushFiles(true);
    manager.Close(false, true);
  }
  // The log lines between the opening and closing lines of the last run.
  std::vector<std::string> Findings() {
    // The first line and the last line must be the start and end markers of a run. With fewer than
    // two lines, the function returns empty, because begin() + 1 would then pass end() - 1.
    EXPECT_GE(Logs.size(), 2u);
    if (Logs.size() < 2) return {};
    // rfind(prefix, 0) == 0 is a starts-with test. For example, three log lines give one finding.
    EXPECT_EQ(Logs.front().rfind("Verification of the table Items started at ", 0), 0u)
        << Logs.front();
    EXPECT_EQ(Logs.back().rfind("Verification of the table Items ended at ", 0), 0u) << Logs.back();
    return {Logs.begin() + 1, Logs.end() - 1};
  }

  // Env is declared before Session, so it is built before Session's initializer calls
  // Env.OpenSession(), and it is destroyed after Session.
  TestEngine Env;
  std::unique_ptr<TBRNLocalSessionManager> Session = Env.OpenSession();
  TBRNLocalDatabaseManager* Db = nullptr;
  TBRNBaseTable* Items = nullptr;
  std::vector<std::string> Texts;
  std::vector<std::string> Logs;
};

TEST_F(VerifyTableTest, AMissingKeyIsReportedByVerifyRebuiltByRepairAndThenClean) {
  // Row 2 loses its key, so the index holds 1 and 3 while the rows file holds 1 to 3.
  DropKey(2);
  const std::string damaged = FileBytes();

  // VerifyTable returns true when it finds something. A finding it does not fix is logged as "Not
  // Fixed".
  EXPECT_TRUE(Db->VerifyTable("Items", false));
  EXPECT_EQ(Findings(), std::vector<std::string>{"Verification error for the index ByID in the "
                                                 "Items table (Missing key for the row 2) - Not "
                                                 "Fixed"});
  // A byte-for-byte comparison of both files shows that VERIFY wrote nothing.
  EXPECT_EQ(FileBytes(), damaged) << "VERIFY changed a file";
  ASSERT_GE(Texts.size(), 2u);
  EXPECT_EQ(Texts.front(), "Verifying the table Items...");
  EXPECT_EQ(Texts.back(), "The table Items was verified successfully");

  Texts.clear();
  Logs.clear();
  // The same finding reappears with "Fixed", because REPAIR runs the same checks and rebuilds the
  // index.
  EXPECT_TRUE(Db->RepairTable("Items", false));
  EXPECT_EQ(Findings(), std::vector<std::string>{"Verification error for the index ByID in the "
                                                 "Items table (Missing key for the row 2) - "
                                                 "Fixed"});
  ASSERT_GE(Texts.size(), 2u);
  EXPECT_EQ(Texts.back(), "The table Items was verified successfully");
  EXPECT_FALSE(Items->GetSkipWriteCheck());

  Logs.clear();
  // A false return and no lines between the markers show that the rebuilt index holds every key.
  EXPECT_FALSE(Db->VerifyTable("Items", false));
  EXPECT_TRUE(Findings().empty()) << Joined(Logs);
}

// Damage planted in the index file that a walk of the index refuses: a
// leaf's next link naming a page that is no leaf or the wrong leaf, an
// entry's item count beyond its page, a leaf holding its neighbour's bytes
// (a flush that wrote a page one place off). VERIFY reports each and
// changes nothing; REPAIR rebuilds the index whatever its pages hold, and
// the walk then sees every row.
TEST_F(VerifyTableTest, DamagedIndexPagesThatAWalkRefusesAreReportedAndRebuilt) {
  // 1200 rows make ByID grow a root internal page over at least three leaves, which the ASSERT
  // after the block checks.
  constexpr int32_t kRows = 1200;
  int32_t root = 0;
  std::vector<int32_t> leaves;
  int32_t countOffset = 0;
  {
    TBRNTableManager& manager = Open();
    // The ids 4 to 1200, with the three rows from SetUp, give kRows rows in all.
    for (int32_t id = 4; id <= kRows; ++id) testing::InsertRawRow(manager, id, true);
    TBRNIndexManager& file = *manager.GetIndexManager();
    // ByID is the only index on Items, so it is number 0.
    file.SelectIndex(0);
    root = file.GetRootPage();
    TBRNIndexPage* page = file.GetPage(root);
    ASSERT_EQ(page->PageType, kIndexPageRootInternal);
    for (int32_t item = 0; item < page->ItemTotal; ++item) {
      // Each root item takes 8 bytes, and the child page number sits 4 bytes into it. For item 2
      // that is ItemsOffset + 16 + 4 = ItemsOffset + 20.
      leaves.push_back(
          LoadLittleEndian<int32_t>(page->Data() + page->GetItemsOffset() + 8 * item + 4));
    }
    // This offset within a leaf page is the spot that the "item count" case overwrites.
    countOffset = page->Layout->GetKeyWidth() + kIndexLeafHeaderSize;
    file.ReleasePage(page);
    manager.Close(false, true);
  }
  ASSERT_GE(leaves.size(), 3u);
  const int64_t pageSize = kDefaultIndexPageSize;
  // Page 1 starts at byte 8192 and page n follows n - 1 whole pages. For example, page 3 starts at
  // 8192 + 2 * pageSize.
  auto pageAt = [&](int32_t n) { return 8192 + int64_t(n - 1) * pageSize; };
  // walk counts every entry of ByID in order. On a throw it closes the manager before rethrowing,
  // so ErrorCodeOf gets the error and no manager is left open.
  auto walk = [&]() {
    TBRNTableManager& manager = Open();
    TBRNIndexNavigator& navigator = *manager.GetIndexNavigator(0);
    int32_t count = 0;
    bool restart = false;
    try {
      for (bool more = navigator.First(restart); more; more = navigator.Next(restart)) ++count;
    } catch (...) {
      manager.Close(false, true);
      throw;
    }
    manager.Close(false, true);
    return count;
  };
  ASSERT_EQ(walk(), kRows);
  // sound is the undamaged index file. The last case copies a whole leaf out of it onto the next
  // leaf.
  const std::string sound = ReadBytes(Path(".BRNIdx"));

  struct Case {
    const char* Name;
    int32_t Page;
    int64_t Offset;
    std::string Bytes;  // written there
  };
  // Builds the 4 little-endian bytes of value, as they are stored in a page.
  auto int32Bytes = [](int32_t value) {
    std::string bytes(4, '\0');
    StoreLittleEndian<int32_t>(reinterpret_cast<uint8_t*>(bytes.data()), value);
    return bytes;
  };
  // Offset 0 of a leaf is where the test writes the next-leaf link.
  const std::vector<Case> cases{
      {"next leaf is the root", leaves[0], 0, int32Bytes(root)},
      {"next leaf skips one", leaves[0], 0, int32Bytes(leaves[2])},
      {"item count", leaves[0], countOffset, std::string("\x00\x63", 2)},
      {"a leaf holding its prior leaf's bytes", leaves[1], 0,
       sound.substr(size_t(pageAt(leaves[0])), size_t(pageSize))},
  };
  // Each case runs on the index that the previous case's REPAIR rebuilt.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    {
      // Opening with in | out writes into the existing file without truncating it. The inner block
      // closes the stream, so the bytes are on disk before the engine reads.
      std::fstream file(Path(".BRNIdx"), std::ios::in | std::ios::out | std::ios::binary);
      file.seekp(pageAt(c.Page) + c.Offset);
      file.write(c.Bytes.data(), std::streamsize(c.Bytes.size()));
    }
    // Damage written behind the engine's back moves no counter: the blocks
    // this session read before would still be taken for the file's. A
    // reader without them meets the damage; VERIFY and REPAIR drop them.
    dynamic_cast<TBRNTableManager&>(*Db->TableManagers->GetManager(Items)).DropKeptCaches();
    // A fresh reader meets the damage, so the walk must fail with 601 before VERIFY runs.
    EXPECT_EQ(ErrorCodeOf([&] { walk(); }), 601);
    const std::string damaged = FileBytes();
    Logs.clear();
    EXPECT_TRUE(Db->VerifyTable("Items", false));
    std::vector<std::string> findings = Findings();
    ASSERT_FALSE(findings.empty());
    EXPECT_NE(findings[0].find("Verification error for the index ByID in the Items table"),
              std::string::npos)
        << Joined(findings);
    // VERIFY leaves even a damaged file exactly as it found it.
    EXPECT_EQ(FileBytes(), damaged) << "VERIFY changed a file";
    Logs.clear();
    EXPECT_TRUE(Db->RepairTable("Items", false));
    findings = Findings();
    ASSERT_FALSE(findings.empty());
    // Only the first finding must report that it was fixed.
    EXPECT_NE(findings[0].find(") - Fixed"), std::string::npos) << Joined(findings);
    Logs.clear();
    EXPECT_FALSE(Db->VerifyTable("Items", false));
    EXPECT_TRUE(Findings().empty()) << Joined(Logs);
    // After the rebuild the walk again sees all 1200 rows.
    EXPECT_EQ(walk(), kRows);
  }
}

// A table not opened since its creation has no files yet: VERIFY (which
// holds the Read lock its own open must not wait for) and REPAIR make them
// and find nothing.
TEST_F(VerifyTableTest, ATableNotOpenedSinceItsCreationVerifiesAndRepairsClean) {
  // Both tables are only committed and never opened, so neither has a rows file yet.
  for (const char* name : {"Fresh", "Mended"}) {
    TBRNBaseTable* table = Db->CreateTable(name);
    auto column = std::make_unique<TBRNColumn>(Db->Catalog.get());
    column->Name = "ID";
    column->SetDataType(dtInteger);
    table->Columns->AddObject(column.get());
    column.release();
    Db->CommitCreateTable(table);
  }
  // false means VERIFY found nothing on the fresh table.
  EXPECT_FALSE(Db->VerifyTable("Fresh", false));
  EXPECT_FALSE(Db->RepairTable("Mended", false));
  for (const char* name : {"Fresh", "Mended"})
    EXPECT_FALSE(ReadBytes(Env.Folder.Path + "shop/" + name + ".BRNTbl").empty()) << name;
}

TEST_F(VerifyTableTest, RefusedWithoutMaintainOrInsideATransactionBeforeAnything) {
  // The missing key leaves work for VERIFY and REPAIR to do. Unchanged files and no messages then
  // show that each call was refused before it started.
  DropKey(2);
  const std::string before = FileBytes();
  TBRNUser* entry = Session->BeginCreateUser("Ann");
  entry->SetPassword("pw");
  Session->EndCreateUser(entry);
  // Ann works in a second session, so the refusal comes from her rights and not from the
  // administrator's.
  std::unique_ptr<TBRNLocalSessionManager> ann = Env.OpenSession("Other");
  ann->Login("Ann", "pw");
  TBRNLocalDatabaseManager* annDb = ann->GetDatabaseManager(
      static_cast<TBRNDatabaseContainer*>(ann->Config->Databases->FindByName("Shop", true)));
  annDb->OpenDatabase(kBRNLockShared);
  std::vector<std::string> annTexts;
  // Ann's status texts are collected apart from Texts, so a stage reported in either session fails
  // the check.
  ann->Events.OnStatusMessage = [&](const std::string& text) { annTexts.push_back(text); };

  struct Case {
    const char* Name;
    std::function<void()> Call;
    int32_t Code;
    const char* Statement;  // named at the end of the message
  };
  const std::vector<Case> cases{
      {"VERIFY without Maintain", [&] { annDb->VerifyTable("Items", false); }, 503,
       "(VERIFY TABLE Items)"},
      {"REPAIR without Maintain", [&] { annDb->RepairTable("Items", false); }, 503,
       "(REPAIR TABLE Items)"},
      {"VERIFY in a transaction",
       [&] {
         // The transaction bit is set on the administrator's database, which holds Maintain, so
         // only the transaction can cause the refusal.
         Db->Database->StateBits |= TBRNPrivilegedConfigObject::kInTransaction;
         Db->VerifyTable("Items", false);
       },
       404, "(VERIFY TABLE Items)"},
      {"REPAIR in a transaction",
       [&] {
         Db->Database->StateBits |= TBRNPrivilegedConfigObject::kInTransaction;
         Db->RepairTable("Items", true);
       },
       404, "(REPAIR TABLE Items)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    Texts.clear();
    Logs.clear();
    annTexts.clear();
    // A call that returns normally is recorded as a failure, and the loop goes on to the next
    // case.
    try {
      c.Call();
      ADD_FAILURE() << "not refused";
    } catch (const EBRNException& error) {
      EXPECT_EQ(error.ErrorCode, c.Code);
      const std::string message = error.ErrorMessage;
      const std::string statement = c.Statement;
      // This is an ends-with test. The size check comes first because compare throws when its
      // position is past the end of the message.
      EXPECT_TRUE(message.size() >= statement.size() &&
                  message.compare(message.size() - statement.size(), statement.size(), statement) ==
                      0)
          << message;
    }
    // The bit is cleared after every case, so later cases and teardown run outside a transaction.
    // ~ yields an int, so the mask is cast back to uint8_t.
    Db->Database->StateBits &= uint8_t(~TBRNPrivilegedConfigObject::kInTransaction);
    EXPECT_TRUE(Texts.empty() && annTexts.empty()) << "a stage was reported";
    EXPECT_TRUE(Logs.empty()) << Joined(Logs);
    // The rows file and the index file are both unchanged, down to the key that DropKey removed.
    EXPECT_EQ(FileBytes(), before);
  }
}

TEST_F(VerifyTableTest, RepairOpensATableLeftWithAnInterruptedFlush) {
  {
    // The flag of the rows file's header, as a flush cut short leaves it.
    std::fstream file(Path(".BRNTbl"), std::ios::in | std::ios::out | std::ios::binary);
    // The file is opened in in | out mode, so only this one byte of the header changes.
    file.seekp(53);
    file.put(char(1));
  }
  // VERIFY refuses to open the table at all, with error 100, and so logs nothing.
  EXPECT_EQ(ErrorCodeOf([&] { Db->VerifyTable("Items", false); }), 100);
  Logs.clear();
  EXPECT_TRUE(Db->RepairTable("Items", false));
  std::vector<std::string> findings = Findings();
  ASSERT_FALSE(findings.empty());
  EXPECT_NE(findings[0].find("(Write interrupted) - Fixed"), std::string::npos) << Joined(findings);
  // After REPAIR the table's skip-write-check flag is off again.
  EXPECT_FALSE(Items->GetSkipWriteCheck());
  Logs.clear();
  // The repaired table then opens and verifies with no findings.
  EXPECT_FALSE(Db->VerifyTable("Items", false));
  EXPECT_TRUE(Findings().empty()) << Joined(Logs);
}

}  // namespace
}  // namespace brn
