// One database opened by sessions of several processes: the forked child is
// a session of its own engine on the same configuration folder, so the two
// meet only in the lock files.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "foundation/files/os_file_manager.h"
#include "foundation/text/exception.h"
#include "foundation/wait_test_support.h"
#include "sessions/databases/database_test_support.h"
#include "sessions/holding_child_test_support.h"

namespace brn::testing {
namespace {

// Starts a child that opens the database D with lockType in its own
// engine and session, and waits until it has the database open; with
// lockOnly it takes the database lock and stops there, as a first open is
// before it opens (or makes) the catalog. The child then waits to be
// killed.
pid_t StartHolder(const std::string& configPath, uint8_t lockType, bool lockOnly = false) {
  return StartHoldingChild(configPath, [&](TBRNLocalSessionManager& session) {
    TBRNLocalDatabaseManager* database =
        session.GetDatabaseManager(AddDatabase(session, "D", configPath + "D"));
    if (lockOnly) {
      database->LockManager->Open();
      database->LockDatabase(lockType);
    } else {
      database->OpenDatabase(lockType);
    }
  });
}

struct DatabaseProcessTest : ::testing::Test {
  TestEngine Env;
  std::unique_ptr<TBRNLocalSessionManager> Session = Env.OpenSession();
  TBRNLocalDatabaseManager* Database =
      Session->GetDatabaseManager(AddDatabase(*Session, "D", Env.Folder.Path + "D"));
};

TEST_F(DatabaseProcessTest, AnExclusiveHolderKeepsOthersOutUntilItIsKilled) {
  pid_t holder = StartHolder(Env.Folder.Path, kBRNLockExclusive);
  ASSERT_GT(holder, 0);
  EXPECT_EQ(Outcome([&] { Database->OpenDatabase(kBRNLockShared); }),
            std::make_pair(300, std::string("Cannot lock the database D for shared access")));
  EXPECT_FALSE(Database->Opened);
  EXPECT_FALSE(Database->LockManager->Opened);

  KillHoldingChild(holder);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Outcome([&] { Database->OpenDatabase(kBRNLockExclusive); }).first, 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, WaitBound(std::chrono::milliseconds(500)))
      << "the killed holder's locks went with it";
  EXPECT_TRUE(Database->Opened);
  Database->CloseDatabase(false);
}

TEST_F(DatabaseProcessTest, RenameAndDropFailWhileAnotherProcessHasTheDatabaseOpen) {
  pid_t holder = StartHolder(Env.Folder.Path, kBRNLockShared);
  ASSERT_GT(holder, 0);
  const auto refused =
      std::make_pair(300, std::string("Cannot lock the database D for exclusive access"));
  EXPECT_EQ(Outcome([&] { Database->RenameDatabase("E"); }), refused);
  EXPECT_EQ(Database->Database->Name, "D");
  EXPECT_EQ(Outcome([&] { Database->DropDatabase(false); }), refused);
  EXPECT_TRUE(PathExists(Env.Folder.Path + "D/BRNDatabase.BRNCat"));
  // Sharing is allowed.
  EXPECT_EQ(Outcome([&] { Database->OpenDatabase(kBRNLockShared); }).first, 0);
  Database->CloseDatabase(false);

  KillHoldingChild(holder);
  Database->RenameDatabase("E");
  EXPECT_EQ(Database->Database->Name, "E");
  EXPECT_TRUE(PathExists(Env.Folder.Path + "D/BRNDatabase.BRNCat"));
}

// A rename that meets a first open between its lock and its catalog (the
// folder there, the catalog not made yet), in another session or another
// process, is refused before it touches the catalog: it makes none, which
// would race the opener's own. Once alone it renames without making one
// either (the catalog does not hold the name).
TEST_F(DatabaseProcessTest, ARenameMeetingAFirstOpenMakesNoCatalog) {
  const std::string folder = Env.Folder.Path + "D";
  const std::string catalog = folder + "/BRNDatabase.BRNCat";
  ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
  const auto refused =
      std::make_pair(300, std::string("Cannot lock the database D for exclusive access"));
  for (const bool inProcess : {true, false}) {
    SCOPED_TRACE(inProcess ? "another session" : "another process");
    std::unique_ptr<TBRNLocalSessionManager> other;
    TBRNLocalDatabaseManager* theirs = nullptr;
    pid_t holder = -1;
    if (inProcess) {
      other = Env.OpenSession("Opener");
      theirs = other->GetDatabaseManager(AddDatabase(*other, "D", folder));
      theirs->LockManager->Open();
      theirs->LockDatabase(kBRNLockShared);
    } else {
      holder = StartHolder(Env.Folder.Path, kBRNLockShared, true);
      ASSERT_GT(holder, 0);
    }
    EXPECT_EQ(Outcome([&] { Database->RenameDatabase("E"); }), refused);
    EXPECT_EQ(Database->Database->Name, "D");
    EXPECT_FALSE(Database->LockManager->Opened);
    EXPECT_FALSE(PathExists(catalog)) << "the refused rename made the catalog";
    if (holder > 0) KillHoldingChild(holder);
    if (theirs != nullptr) {
      theirs->UnlockDatabase(kBRNLockShared);
      theirs->LockManager->Close();
    }
  }
  Database->RenameDatabase("E");
  EXPECT_EQ(Database->Database->Name, "E");
  EXPECT_EQ(Database->Catalog->Name, "E");
  EXPECT_FALSE(Database->LockManager->Opened);
  EXPECT_FALSE(PathExists(catalog));
}

// Answers whether a folder exists as it was when asked, then runs Then
// once: what another session or process does right after the look.
class TLookThenFileManager : public TBRNOSFileManager {
 public:
  explicit TLookThenFileManager(std::function<void()> then)
      : TBRNOSFileManager(nullptr), then_(std::move(then)) {}
  bool DirectoryExists(const std::string& path) override {
    const bool exists = TBRNOSFileManager::DirectoryExists(path);
    if (then_) std::exchange(then_, nullptr)();
    return exists;
  }

 private:
  std::function<void()> then_;
};

// A rename that finds no folder just before a first open makes it, in
// another session or another process, meets the opener's Shared lock all
// the same and is refused: the opener would have the database open under
// the old name. Alone, it renames a database that has no folder yet.
TEST_F(DatabaseProcessTest, ARenameThatFindsNoFolderMeetsAFirstOpenMakingIt) {
  const std::string folder = Env.Folder.Path + "D";
  const auto refused =
      std::make_pair(300, std::string("Cannot lock the database D for exclusive access"));
  TBRNFileManager* const ownFiles = Database->FileManager;
  for (const bool inProcess : {true, false}) {
    SCOPED_TRACE(inProcess ? "another session" : "another process");
    std::unique_ptr<TBRNLocalSessionManager> other;
    TBRNLocalDatabaseManager* theirs = nullptr;
    pid_t holder = -1;
    TLookThenFileManager files([&] {
      if (inProcess) {
        other = Env.OpenSession("Opener");
        theirs = other->GetDatabaseManager(AddDatabase(*other, "D", folder));
        theirs->OpenDatabase(kBRNLockShared);
      } else {
        holder = StartHolder(Env.Folder.Path, kBRNLockShared);
      }
    });
    Database->FileManager = &files;
    const auto outcome = Outcome([&] { Database->RenameDatabase("E"); });
    Database->FileManager = ownFiles;
    EXPECT_TRUE(theirs != nullptr || holder > 0) << "the opener did not open";
    EXPECT_EQ(outcome, refused);
    EXPECT_EQ(Database->Database->Name, "D");
    EXPECT_FALSE(Database->LockManager->Opened);
    if (holder > 0) KillHoldingChild(holder);
    if (theirs != nullptr) theirs->CloseDatabase(false);
    other.reset();
    std::filesystem::remove_all(folder);
  }
  Database->RenameDatabase("E");
  EXPECT_EQ(Database->Database->Name, "E");
  EXPECT_FALSE(Database->LockManager->Opened);
  EXPECT_FALSE(PathExists(folder + "/BRNDatabase.BRNCat"));
}

}  // namespace
}  // namespace brn::testing
