// The store and file commands of the local session.
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/text/exception.h"
#include "metadata/config/config.h"
#include "metadata/config/privileges.h"
#include "metadata/config/stores.h"
#include "metadata/config/users_roles.h"
#include "sessions/local/config_manager.h"
#include "sessions/stores/local_store_manager.h"
#include "sessions/stores/store_test_support.h"

namespace brn::testing {
namespace {

namespace fs = std::filesystem;

// A store whose writes take one byte less than given when ShortWrites is
// set: the target of a copy that runs out of room.
class ShortWritingStore : public TBRNLocalStoreManager {
 public:
  using TBRNLocalStoreManager::TBRNLocalStoreManager;
  // Passes on one byte fewer than asked (65536 becomes 65535), so the copy sees a short write.
  // Counts of 0 and 1 pass through unchanged.
  uint32_t WriteFile(TBRNMemoryStream& source, uint32_t count) override {
    return TBRNLocalStoreManager::WriteFile(source, count > 1 ? count - 1 : count);
  }
};

// A store handle of another kind than the local one: it knows no folder.
class ForeignStore : public TBRNStoreManager {
 public:
  // Every override does nothing or returns 0. The test expects DropStore on a store with this
  // handle to fail with the remote-store message.
  void ListFiles(const std::string&) override {}
  int64_t BeginReadFile(const std::string&) override { return 0; }
  uint32_t ReadFile(TBRNMemoryStream&, uint32_t) override { return 0; }
  void CancelReadFile() override {}
  void EndReadFile() override {}
  void BeginWriteFile(const std::string&) override {}
  uint32_t WriteFile(TBRNMemoryStream&, uint32_t) override { return 0; }
  void CancelWriteFile() override {}
  void EndWriteFile() override {}
  void CopyFile(const std::string&, const std::string&) override {}
  void RenameFile(const std::string&, const std::string&) override {}
  void DeleteFile(const std::string&) override {}
};

// A session that records which system tables it marked, whose store
// "Full" writes short and whose store "Foreign" has no local handle.
class RecordingSession : public TBRNLocalSessionManager {
 public:
  using TBRNLocalSessionManager::TBRNLocalSessionManager;
  // Chooses the handle by exact store name. Full gets the short-writing local store and Foreign
  // gets ForeignStore; every other store gets the base session's handle.
  std::unique_ptr<TBRNStoreManager> CreateStoreManager(TBRNStore* store) override {
    if (store->Name == "Full") return std::make_unique<ShortWritingStore>(store, FileManager, this);
    if (store->Name == "Foreign") return std::make_unique<ForeignStore>();
    return TBRNLocalSessionManager::CreateStoreManager(store);
  }
  // Records each marked table in order, without calling the base class, so the test can compare
  // the full sequence.
  void MarkSystemTableNotFilled(const std::string& tableName) override {
    Marked.push_back(tableName);
  }
  std::vector<std::string> Marked;
};

class StoreCommandTest : public StoreSessionTest {
 protected:
  std::unique_ptr<TBRNLocalSessionManager> NewSession() override {
    return std::make_unique<RecordingSession>(&engine, false, false);
  }
  // Source and Target are separate stores with separate folders, and Source holds a 300000-byte
  // Data.bin for the copy tests.
  void SetUp() override {
    StoreSessionTest::SetUp();
    CreateStore("Source", "Source");
    CreateStore("Target", "Target");
    fs::create_directories(folder / "Source");
    WriteWholeFile(StoreFile("Source", "Data.bin"), std::string(300000, 'd'));
    session->Events.OnStatusMessage = [this](const std::string& text) { texts.push_back(text); };
  }

  // A user Clerk who may see both stores and holds kind on the store named
  // storeName only.
  std::unique_ptr<TBRNLocalSessionManager> ClerkWith(const std::string& storeName, int32_t kind) {
    // Builds the user inside one BeginUpdate/CommitUpdate pair, so the user and both grants are
    // committed together.
    TBRNConfig& config = *session->Config;
    session->ConfigManager->BeginUpdate();
    auto user = std::make_unique<TBRNUser>(&config);
    user->SetName("Clerk");
    user->SetPassword("clerk");
    user->SetLockNumber(config.NextUserLockNumber());
    config.Users->AddObject(user.get());
    // The pointer is released only after AddObject, so the unique_ptr no longer deletes the user
    // once the list holds it.
    TBRNUser* clerk = user.release();
    for (const char* name : {"Source", "Target"})
      static_cast<TBRNStore*>(config.Stores->FindByName(name, true))
          ->Grant(config.SystemUser, clerk, pkSelect);
    auto* store = static_cast<TBRNStore*>(config.Stores->FindByName(storeName, true));
    // Clerk gets pkSelect on both stores and the given kind on storeName alone. The returned
    // session is a new login as Clerk, separate from session.
    store->Grant(config.SystemUser, clerk, kind);
    session->ConfigManager->CommitUpdate();
    return OpenLoggedIn("Clerk", "clerk");
  }

  RecordingSession& Recording() { return static_cast<RecordingSession&>(*session); }

  std::vector<std::string> texts;
};

TEST_F(StoreCommandTest, CopyWithinOneStoreNeedsOnlyCreateOnIt) {
  std::unique_ptr<TBRNLocalSessionManager> clerk = ClerkWith("Source", pkCreate);
  // An empty target store name and "source" in a different case both copy within Source, and need
  // only Create there.
  clerk->CopyStoreFile("Source", "Data.bin", "Copy.bin", "");
  clerk->CopyStoreFile("Source", "Data.bin", "Copy2.bin", "source");
  EXPECT_EQ(ReadWholeFile(StoreFile("Source", "Copy.bin")), std::string(300000, 'd'));
  EXPECT_TRUE(fs::exists(StoreFile("Source", "Copy2.bin")));

  // To another store the Create privilege on the target counts.
  EBRNException refused =
      CaughtError([&] { clerk->CopyStoreFile("Source", "Data.bin", "Copy.bin", "Target"); });
  // The target's own privilege is checked, giving 503; the message quotes the statement as COPY
  // FILE Data.bin TO Copy.bin.
  EXPECT_EQ(refused.ErrorCode, 503);
  EXPECT_NE(refused.ErrorMessage.find("(COPY FILE Data.bin TO Copy.bin)"), std::string::npos);
  EXPECT_FALSE(fs::exists(StoreFile("Target", "Copy.bin")));
  // Rename needs Alter and delete Drop, which the clerk does not hold.
  EXPECT_EQ(CaughtError([&] { clerk->RenameStoreFile("Source", "Copy.bin", "X.bin"); }).ErrorCode,
            503);
  EXPECT_EQ(CaughtError([&] { clerk->DeleteStoreFile("Source", "Copy.bin"); }).ErrorCode, 503);
  // Every store is closed again.
  for (const char* name : {"Source", "Target"}) {
    auto* store = static_cast<TBRNStore*>(clerk->Config->Stores->FindByName(name, true));
    EXPECT_EQ(store->GetHeldLocks(), 0) << name;
  }
}

TEST_F(StoreCommandTest, CopyBetweenStoresReportsItsStages) {
  session->CopyStoreFile("Source", "Data.bin", "Copy.bin", "Target");
  EXPECT_EQ(ReadWholeFile(StoreFile("Target", "Copy.bin")), std::string(300000, 'd'));
  EXPECT_EQ(texts, (std::vector<std::string>{
                       "Copying the file Data.bin in the store Source...",
                       "The file Data.bin in the store Source was copied successfully"}));
  session->RenameStoreFile("Target", "Copy.bin", "Renamed.bin");
  EXPECT_TRUE(fs::exists(StoreFile("Target", "Renamed.bin")));
  session->DeleteStoreFile("Target", "Renamed.bin");
  EXPECT_FALSE(fs::exists(StoreFile("Target", "Renamed.bin")));
}

TEST_F(StoreCommandTest, AStoppedOrFailedCopyBetweenStoresLeavesNoTarget) {
  session->SetProgressTimeInterval(0);
  // Stops at the first mid-copy progress report, so the target is left partly written and must
  // then be removed.
  session->Events.OnProgress = [](int32_t percent, bool& proceed) {
    if (percent > 0 && percent < 100) proceed = false;
  };
  session->CopyStoreFile("Source", "Data.bin", "Stopped.bin", "Target");
  EXPECT_FALSE(fs::exists(StoreFile("Target", "Stopped.bin")));
  EXPECT_EQ(texts.back(), "The copy of the file Data.bin in the store Source did not complete");

  // A source that ends early, and a target that takes fewer bytes than
  // given.
  session->Events.OnProgress = [&](int32_t percent, bool&) {
    // Cuts the source to 65536 bytes mid-copy. The error names the source store and file, and no
    // target file remains.
    if (percent > 0 && percent < 100) fs::resize_file(StoreFile("Source", "Data.bin"), 65536);
  };
  EBRNException read =
      CaughtError([&] { session->CopyStoreFile("Source", "Data.bin", "Short.bin", "Target"); });
  EXPECT_EQ(read.ErrorCode, 1306);
  EXPECT_EQ(read.ErrorMessage,
            "Error with the store Source (Error reading from the file Data.bin)");
  EXPECT_FALSE(fs::exists(StoreFile("Target", "Short.bin")));
  EXPECT_EQ(texts.back(), "The copy of the file Data.bin in the store Source did not complete");

  session->Events.OnProgress = nullptr;
  // Full is served by ShortWritingStore, so this copy fails on the write side. The error then
  // names the target store Full and the target file.
  CreateStore("Full", "Full");
  EBRNException write =
      CaughtError([&] { session->CopyStoreFile("Source", "Data.bin", "Short.bin", "Full"); });
  EXPECT_EQ(write.ErrorCode, 1306);
  EXPECT_EQ(write.ErrorMessage, "Error with the store Full (Error writing to the file Short.bin)");
  EXPECT_FALSE(fs::exists(StoreFile("Full", "Short.bin")));
}

TEST_F(StoreCommandTest, FileStatementsRefusePathsOutOfTheStore) {
  const std::string config = folder / "BRNConfig.BRNCfg";
  for (const std::string name : {"..\\BRNConfig.BRNCfg", "../BRNConfig.BRNCfg"}) {
    // Names that reach outside the store folder fail with 1306 for delete, and for copy and rename
    // on either side. The configuration file survives and nothing named Stolen appears.
    EBRNException error = CaughtError([&] { session->DeleteStoreFile("Source", name); });
    EXPECT_EQ(error.ErrorCode, 1306);
    EXPECT_EQ(error.ErrorMessage, "Error with the store Source (Invalid file name " + name + ")");
    EXPECT_EQ(
        CaughtError([&] { session->CopyStoreFile("Source", name, "Stolen", "Target"); }).ErrorCode,
        1306);
    EXPECT_EQ(CaughtError([&] { session->RenameStoreFile("Source", "Data.bin", name); }).ErrorCode,
              1306);
  }
  EXPECT_TRUE(fs::exists(config));
  EXPECT_FALSE(fs::exists(StoreFile("Target", "Stolen")));
}

TEST_F(StoreCommandTest, OpenStoreForLocalWorkRefusesARemoteStore) {
  // A remote store with an empty path. Opening it for local work is refused with the remote-store
  // message.
  CreateStore("Remote", "", kRemoteStore);
  EBRNException error = CaughtError([&] { session->OpenStore("Remote", kBRNLockShared, true); });
  EXPECT_EQ(error.ErrorCode, 1306);
  EXPECT_EQ(error.ErrorMessage,
            "Error with the store Remote (A remote store cannot be the target of a local "
            "operation)");
  // An unknown store raises the collection's not-found error.
  EBRNException missing =
      CaughtError([&] { session->OpenStore("Nowhere", kBRNLockShared, false); });
  // The expected error is taken from the store collection itself, so the test holds whatever code
  // and text that lookup raises.
  EBRNException expected =
      CaughtError([&] { session->Config->Stores->FindByName("Nowhere", true); });
  EXPECT_EQ(missing.ErrorCode, expected.ErrorCode);
  EXPECT_EQ(missing.ErrorMessage, expected.ErrorMessage);
}

TEST_F(StoreCommandTest, SetStoreSettingsCheckTheNameAndMarkTheirTables) {
  // The setting keeps the name as given ("source", lower case), and the empty string clears it.
  session->SetBackupsStore("source");
  EXPECT_EQ(session->BackupsStore, "source");
  session->SetBackupsStore("");
  EXPECT_EQ(session->BackupsStore, "");
  session->SetUpdatesStore("Target");
  session->SetFilesStore("Target");
  EXPECT_EQ(session->UpdatesStore, "Target");
  EXPECT_EQ(session->FilesStore, "Target");
  // Each successful set marks its table, even when clearing: two Backups sets give two Backups
  // marks, then one each for Updates and Files.
  EXPECT_EQ(Recording().Marked,
            (std::vector<std::string>{"Backups", "Backups", "Updates", "Files"}));
  EXPECT_EQ(texts.front(), "The backups store setting was set successfully");
  // An unknown store name throws and leaves the setting as it was, the empty string.
  EXPECT_THROW(session->SetBackupsStore("Nowhere"), EBRNException);
  EXPECT_EQ(session->BackupsStore, "");
}

TEST_F(StoreCommandTest, RenameStoreKeepsTheFolderAndRefusesAnExistingName) {
  // "target" matches the existing Target in a different case, so the rename fails with 400 and
  // Source keeps its name.
  EBRNException taken = CaughtError([&] { session->RenameStore("Source", "target"); });
  EXPECT_EQ(taken.ErrorCode, 400);
  EXPECT_NE(taken.ErrorMessage.find("already exists"), std::string::npos);
  EXPECT_NE(session->Config->Stores->FindByName("Source", false), nullptr);

  session->RenameStore("Source", "Origin");
  std::unique_ptr<TBRNLocalSessionManager> other = OpenLoggedIn();
  auto* renamed = static_cast<TBRNStore*>(other->Config->Stores->FindByName("Origin", false));
  ASSERT_NE(renamed, nullptr);
  // Only the name changes: the store's Path stays "Source", so files are still read and written in
  // the Source folder.
  EXPECT_EQ(renamed->Path, "Source");
  EXPECT_EQ(other->Config->Stores->FindByName("Source", false), nullptr);
  other->CopyStoreFile("Origin", "Data.bin", "Copy.bin", "");
  EXPECT_TRUE(fs::exists(StoreFile("Source", "Copy.bin")));
}

TEST_F(StoreCommandTest, DropStoreRemovesTheFolderUnlessFilesAreKept) {
  // Dropping with keep-files removes the store from the configuration but leaves its folder and
  // files.
  session->DropStore("Source", true);
  EXPECT_TRUE(fs::exists(StoreFile("Source", "Data.bin")));
  EXPECT_EQ(session->Config->Stores->FindByName("Source", false), nullptr);

  WriteWholeFile(StoreFile("Target", "a.txt"), "a");
  session->DropStore("Target", false);
  EXPECT_FALSE(fs::exists(folder / "Target"));
  // A fresh session no longer finds Target, so the drop was committed to the configuration and not
  // only to this session.
  std::unique_ptr<TBRNLocalSessionManager> other = OpenLoggedIn();
  EXPECT_EQ(other->Config->Stores->FindByName("Target", false), nullptr);
}

TEST_F(StoreCommandTest, DropStoreWithoutALocalHandleFailsAndKeepsTheStore) {
  CreateStore("Foreign", "Foreign");
  fs::create_directories(folder / "Foreign");
  // The drop needs the local handle; with ForeignStore it fails, and the store entry and its
  // folder both stay.
  const EBRNException refused = CaughtError([&] { session->DropStore("Foreign", false); });
  EXPECT_EQ(refused.ErrorCode, 1306);
  EXPECT_NE(refused.ErrorMessage.find("Foreign"), std::string::npos) << refused.ErrorMessage;
  EXPECT_NE(refused.ErrorMessage.find("A remote store cannot be the target of a local operation"),
            std::string::npos)
      << refused.ErrorMessage;
  EXPECT_NE(session->Config->Stores->FindByName("Foreign", false), nullptr);
  EXPECT_TRUE(fs::exists(folder / "Foreign"));
  // Even after the failure the configuration is no longer in an update, so a failed drop still
  // ends the update it began.
  EXPECT_FALSE(session->ConfigManager->InUpdate);
}

TEST_F(StoreCommandTest, AlterStoreFailsWhileAnotherSessionHasItOpen) {
  std::unique_ptr<TBRNLocalSessionManager> other = OpenLoggedIn();
  // While another session holds Source open with a shared lock, BeginAlterStore fails with 300.
  TBRNStoreManager* opened = other->OpenStore("Source", kBRNLockShared, false);
  EBRNException locked = CaughtError([&] { session->BeginAlterStore("Source"); });
  EXPECT_EQ(locked.ErrorCode, 300);
  other->CloseStore(opened);

  // After the other session closes, the alter succeeds. EndAlterStore releases the store's locks
  // and commits the new path, which a third session then reads back.
  TBRNStore* store = session->BeginAlterStore("Source");
  store->SetPath("Moved");
  session->EndAlterStore(store);
  EXPECT_EQ(store->GetHeldLocks(), 0);
  std::unique_ptr<TBRNLocalSessionManager> third = OpenLoggedIn();
  EXPECT_EQ(static_cast<TBRNStore*>(third->Config->Stores->FindByName("Source", true))->Path,
            "Moved");
}

}  // namespace
}  // namespace brn::testing
