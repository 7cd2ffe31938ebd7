// Stores of a configuration kept in memory: a store whose folder is a disk
// path has its files on the disk, not among the configuration's memory
// files.
#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "foundation/file_test_support.h"
#include "metadata/config/stores.h"
#include "sessions/backup/backup_test_support.h"
#include "sessions/databases/database_test_support.h"

namespace brn::testing {
namespace {

namespace fs = std::filesystem;

TEST(MemoryConfigurationStore, BackupAndRestoreGoThroughTheDiskFolder) {
  TempDirectory folder;
  TBRNEngineManager engine;
  // Turning on the in-memory configuration is the condition under test; everything after checks
  // that the disk store's files still go to the disk folder.
  engine.Settings->SetConfigMemory(true);
  auto session = std::make_unique<TBRNLocalSessionManager>(&engine, false, false);
  session->OpenSession("host", "Tester", "");
  session->Login("Administrator", "GlenHarbor");
  session->SetProgressTimeInterval(0);
  const std::string storePath = folder / "Backups";
  TBRNStore* store = session->BeginCreateStore("Disk");
  store->SetStoreType(kLocalStore);
  store->SetPath(storePath);
  session->EndCreateStore(store);

  TBRNDatabaseContainer* entry = AddDatabase(*session, "Sales", folder / "Sales");
  entry->ApplyDefaultGrants();
  Db& database = *session->GetDatabaseManager(entry);
  database.OpenDatabase(kBRNLockShared);
  BackupTest::CreateTable(database, "T1");
  BackupTest::Insert(database, "T1", {1, 2, 3});

  // ASSERT rather than EXPECT, because every later check reads the backup file and would only add
  // noise if the backup had failed.
  ASSERT_TRUE(database.BackupDatabase("Nightly", "Disk", {}, "", 6, true, false, true));
  const std::string backup = storePath + "/Nightly.BRNBkp";
  EXPECT_TRUE(fs::exists(backup));
  // file_size throws on a missing path, so it is called only when the file exists; a missing
  // backup then shows as the failed comparison 0 > 0 instead of an exception ending the test.
  EXPECT_GT(fs::exists(backup) ? fs::file_size(backup) : 0, 0u);
  // Only the finished backup file remains in the folder once BackupDatabase has returned.
  EXPECT_FALSE(fs::exists(storePath + "/Nightly.Tmp"));
  // Both names are also checked against the file manager the test calls memory; neither may appear
  // there, because the store's folder is a disk path.
  TBRNFileManager* memory = engine.GetFileManager(true, false);
  for (const std::string& name : {backup, storePath + "/Nightly.Tmp"})
    EXPECT_FALSE(memory->FileExists(name)) << name;

  // The listing and a restore read the file from the disk as well.
  TBRNStoreManager* opened = session->OpenStore("Disk", kBRNLockShared, true);
  opened->ListFiles("*");
  // Exactly one entry, the backup just written, is listed from the disk folder.
  ASSERT_EQ(opened->Files.GetCount(), 1);
  EXPECT_EQ(opened->Files.GetItem(0).Kind, 1);
  session->CloseStore(opened);

  // Row 4 is added after the backup, so the restore must drop it; getting back exactly {1, 2, 3}
  // shows the rows came from the backup file.
  BackupTest::Insert(database, "T1", {4});
  database.CloseDatabase(false);
  ASSERT_TRUE(database.RestoreDatabase("Nightly", "Disk", {}, false, false, false));
  EXPECT_EQ(BackupTest::Rows(database, "T1"), (std::vector<int32_t>{1, 2, 3}));
}

}  // namespace
}  // namespace brn::testing
