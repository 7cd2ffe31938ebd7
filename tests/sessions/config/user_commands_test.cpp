// The configuration commands on users, roles and grants.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "foundation/test_support.h"
#include "foundation/text/exception.h"
#include "metadata/catalog/catalog.h"
#include "metadata/catalog/schemas.h"
#include "metadata/config/config.h"
#include "metadata/config/databases.h"
#include "metadata/config/privileges.h"
#include "metadata/config/stores.h"
#include "metadata/config/users_roles.h"
#include "metadata/modules/text_filters.h"
#include "sessions/config/config_command_test_support.h"
#include "sessions/databases/database_test_support.h"
#include "sessions/databases/local_database_manager.h"
#include "sessions/holding_child_test_support.h"
#include "sessions/local/config_manager.h"

namespace brn::testing {
namespace {

void CreateUser(TBRNLocalSessionManager& session, const std::string& name,
                const std::string& password) {
  TBRNUser* user = session.BeginCreateUser(name);
  user->SetPassword(password);
  session.EndCreateUser(user);
}

struct UserCommandTest : ConfigCommandTest {
  TBRNUser* User(const std::string& name) {
    return static_cast<TBRNUser*>(Config().Users->FindByName(name, false));
  }
};

// The lock numbers are relative to whatever NextUserLockNumber gives first. If that is 5, Ann gets
// 5 and Bob 6. Dropping Ann frees 5, so Cid gets 5 again rather than 7.
TEST_F(UserCommandTest, NewUsersAreInPublicWithTheLowestFreeLockNumbers) {
  const int32_t first = Config().NextUserLockNumber();
  CreateUser(*Session, "Ann", "ann");
  CreateUser(*Session, "Bob", "bob");
  EXPECT_EQ(User("Ann")->LockNumber, first);
  EXPECT_EQ(User("Bob")->LockNumber, first + 1);
  EXPECT_TRUE(User("Ann")->HasRole(Config().PublicRole));
  EXPECT_FALSE(User("Ann")->HasRole(Config().AdministratorsRole));

  // A freed number is the next one taken; the users are in the file.
  Session->DropUser("Ann");
  CreateUser(*Session, "Cid", "cid");
  EXPECT_EQ(User("Cid")->LockNumber, first);
  // Cid logs in through a separate session, which only succeeds if the new user and its password
  // are in the configuration that session reads.
  std::unique_ptr<TBRNLocalSessionManager> other = OtherSession("Cid", "cid");
  EXPECT_TRUE(other->CurrentUser->HasRole(other->Config->PublicRole));
}

// A user made by BeginCreateUser is not findable by name until EndCreateUser. CancelCreateUser
// discards it.
TEST_F(UserCommandTest, CancelledCreateLeavesNoUser) {
  TBRNUser* user = Session->BeginCreateUser("Ann");
  Session->CancelCreateUser(user);
  EXPECT_EQ(User("Ann"), nullptr);
  // A name taken by a role fails at End; Cancel leaves no trace.
  const int32_t users = Config().Users->Count();
  // "Public" is already a role's name, so EndCreateUser refuses it with code 400. The test still
  // calls CancelCreateUser on the refused object, then checks that the user count is unchanged and
  // that no configuration update is left open.
  user = Session->BeginCreateUser("Public");
  EXPECT_EQ(ErrorCodeOf([&] { Session->EndCreateUser(user); }), 400);
  Session->CancelCreateUser(user);
  EXPECT_EQ(Config().Users->Count(), users);
  EXPECT_FALSE(Session->ConfigManager->InUpdate);
}

TEST_F(UserCommandTest, RefusalsOfAdministratorAndSystemChecks) {
  CreateUser(*Session, "Clerk", "clerk");
  CreateUser(*Session, "Other", "other");
  std::unique_ptr<TBRNLocalSessionManager> clerk = OtherSession("Clerk", "clerk");

  // A user alters himself without being an administrator, nobody else.
  TBRNUser* self = clerk->BeginAlterUser("clerk");
  self->SetPassword("new");
  clerk->EndAlterUser(self);
  // Acting on any other user, or granting a role, is refused with 502 for a non-administrator.
  EXPECT_EQ(ErrorCodeOf([&] { clerk->BeginAlterUser("Other"); }), 502);
  EXPECT_EQ(ErrorCodeOf([&] { clerk->DropUser("Other"); }), 502);
  EXPECT_EQ(ErrorCodeOf([&] { clerk->GrantRole("Administrators", "Clerk"); }), 502);

  struct Case {
    const char* Name;
    std::function<void()> Call;
  };
  // Every case here is refused with 200, even when run as the System user. This covers the System
  // user, the Administrators and Public roles, grants on Configuration and the Default word
  // generator.
  const Case cases[] = {
      {"ALTER USER System", [&] { Session->BeginAlterUser("System"); }},
      {"DROP USER System", [&] { Session->DropUser("System"); }},
      {"RENAME USER System", [&] { Session->RenameUser("System", "Root"); }},
      {"ALTER ROLE Administrators", [&] { Session->BeginAlterRole("Administrators"); }},
      {"DROP ROLE Administrators", [&] { Session->DropRole("Administrators"); }},
      {"DROP ROLE Public", [&] { Session->DropRole("Public"); }},
      {"RENAME ROLE Public", [&] { Session->RenameRole("Public", "Everybody"); }},
      {"GRANT Administrators TO System",
       [&] { Session->GrantRole("Administrators", "System"); }},
      {"GRANT ON Configuration",
       [&] { Session->GrantPrivilege("Other", "Configuration", 0, pkSelect); }},
      {"DROP WORD GENERATOR Default", [&] { Session->DropWordGenerator("Default"); }},
      {"DROP WORD GENERATOR Default as System",
       [&] {
         TBRNSystemUserScope system(*Session);
         Session->DropWordGenerator("Default");
       }},
      {"RENAME WORD GENERATOR Default as System",
       [&] {
         TBRNSystemUserScope system(*Session);
         Session->RenameWordGenerator("Default", "Plain");
       }},
  };
  // InUpdate is checked after each case, so a refusal that left the update open would show on that
  // very case.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(ErrorCodeOf(c.Call), 200);
    // The refused update was cancelled: the next one can begin.
    EXPECT_EQ(Session->ConfigManager->InUpdate, false);
  }
  // The refused drops and renames left Default and Public in place under their old names.
  EXPECT_NE(Config().WordGenerators->FindByName("Default", false), nullptr);
  EXPECT_NE(Config().Roles->FindByName("Public", false), nullptr);
}

// Role and user names are matched regardless of case. So granting "sales" to "ann" is a duplicate
// of the first grant and adds no role.
TEST_F(UserCommandTest, GrantRoleTwiceChangesNothingAndRevokeTakesItAway) {
  CreateUser(*Session, "Ann", "ann");
  TBRNRole* sales = Session->BeginCreateRole("Sales");
  Session->EndCreateRole(sales);
  Session->GrantRole("Sales", "Ann");
  const int32_t held = User("Ann")->Roles->Count();
  Session->GrantRole("sales", "ann");
  EXPECT_EQ(User("Ann")->Roles->Count(), held);
  EXPECT_TRUE(User("Ann")->HasRole(static_cast<TBRNRole*>(Config().Roles->FindByName("Sales", true))));
  Session->RevokeRole("Sales", "Ann");
  EXPECT_EQ(User("Ann")->Roles->Count(), held - 1);

  // Dropping the role takes it from its members.
  Session->GrantRole("Sales", "Ann");
  // Sales is granted again before the drop. The count falling back to held - 1 shows that DropRole
  // removed it from Ann.
  Session->DropRole("Sales");
  EXPECT_EQ(User("Ann")->Roles->Count(), held - 1);
  EXPECT_EQ(Config().Roles->FindByName("Sales", false), nullptr);
}

// The store is added to the configuration directly, inside one BeginUpdate/CommitUpdate pair.
TEST_F(UserCommandTest, GrantAllOnAStoreGivesOneGrantPerPrivilege) {
  CreateUser(*Session, "Ann", "ann");
  Session->ConfigManager->BeginUpdate();
  // The unique_ptr keeps ownership until AddObject has run, so a throw before that point frees the
  // store.
  std::unique_ptr<TBRNStore> owned(TBRNStore::CreateOwned(&Config(), Config().SystemUser));
  owned->SetName("Files");
  Config().Stores->AddObject(owned.get());
  TBRNStore* store = owned.release();
  Session->ConfigManager->CommitUpdate();

  const int32_t before = store->Privileges->Count();
  Session->GrantPrivilege("Ann", "Files", 1, pkAll);
  store = static_cast<TBRNStore*>(Config().Stores->FindByName("Files", true));
  TBRNUser* ann = User("Ann");
  // pkAll becomes one grant for each of the four kinds Select, Create, Alter and Drop. Each must
  // be found, and Privileges must grow by exactly four.
  for (int32_t kind : {pkSelect, pkCreate, pkAlter, pkDrop}) {
    SCOPED_TRACE(PrivilegeName(kind));
    EXPECT_GE(store->FindGrant(ann, kind), 0);
  }
  EXPECT_EQ(store->Privileges->Count(), before + 4);

  // Revoking one kind takes away only that grant. Revoking pkAll afterwards takes the remaining
  // three, bringing the count back to before.
  Session->RevokePrivilege("Ann", "Files", 1, pkAlter);
  EXPECT_LT(store->FindGrant(ann, pkAlter), 0);
  Session->RevokePrivilege("Ann", "Files", 1, pkAll);
  EXPECT_EQ(store->Privileges->Count(), before);
}

// ---- Grants held in database catalogs

// The grants on the default schema of database D's catalog to grantee.
int32_t CatalogGrantsTo(TBRNLocalSessionManager& session, const std::string& grantee) {
  // The count opens D with the Shared lock and reads its catalog between BeginRead and EndRead,
  // then closes it again. Grantees are compared with ==, so the match is exact.
  auto* container =
      static_cast<TBRNDatabaseContainer*>(session.Config->Databases->FindByName("D", true));
  TBRNLocalDatabaseManager* database = session.GetDatabaseManager(container);
  database->OpenDatabase(kBRNLockShared);
  database->CatalogManager->BeginRead();
  TBRNSchema* schema = database->Catalog->DefaultSchema;
  int32_t count = 0;
  for (int32_t i = 0; i < schema->Privileges->Count(); ++i) {
    auto* grant = static_cast<TBRNPrivilege*>(schema->Privileges->GetItem(i));
    if (grant->GranteeName == grantee) ++count;
  }
  database->CatalogManager->EndRead();
  database->CloseDatabase(false);
  return count;
}

TEST_F(UserCommandTest, DropAndRenameChangeEveryCatalogOrNothing) {
  CreateUser(*Session, "Ann", "ann");
  Session->ConfigManager->BeginUpdate();
  TBRNDatabaseContainer* container = AddDatabase(*Session, "D", Env.Folder.Path + "D");
  Session->ConfigManager->CommitUpdate();
  TBRNLocalDatabaseManager* database = Session->GetDatabaseManager(container);
  database->OpenDatabase(kBRNLockShared);
  database->CatalogManager->BeginUpdate();
  // The grant lives only in D's catalog, not in the configuration. This is why a drop or rename of
  // Ann must also update that catalog.
  database->Catalog->DefaultSchema->Grant(Config().AdministratorUser, User("Ann"), pkSelect);
  database->CatalogManager->CommitUpdate();
  database->CloseDatabase(false);
  ASSERT_EQ(CatalogGrantsTo(*Session, "Ann"), 1);

  // D's catalog cannot be updated (its update lock is held elsewhere).
  auto update = Config().Hooks.OnCatalogUpdateBegin;
  Config().Hooks.OnCatalogUpdateBegin = [&](TBRNDatabaseContainer* target) {
    if (!target->SessionPrivate) throw EBRNException(300, "Cannot lock the catalog");
    update(target);
  };
  // A drop or rename that cannot update D's catalog fails as a whole. The configuration update is
  // cancelled, Ann keeps her name, and the catalog grant stays under Ann.
  EXPECT_EQ(ErrorCodeOf([&] { Session->DropUser("Ann"); }), 300);
  EXPECT_EQ(ErrorCodeOf([&] { Session->RenameUser("Ann", "Anna"); }), 300);
  // The hook is restored before the state is checked. Otherwise CatalogGrantsTo and the later
  // rename would also pass through the throwing hook.
  Config().Hooks.OnCatalogUpdateBegin = update;
  EXPECT_FALSE(Session->ConfigManager->InUpdate);
  ASSERT_NE(User("Ann"), nullptr);
  EXPECT_EQ(User("Anna"), nullptr);
  EXPECT_EQ(CatalogGrantsTo(*Session, "Ann"), 1);

  // Once the catalog can be updated, its grant follows the user.
  Session->RenameUser("Ann", "Anna");
  EXPECT_EQ(CatalogGrantsTo(*Session, "Ann"), 0);
  EXPECT_EQ(CatalogGrantsTo(*Session, "Anna"), 1);
  Session->DropUser("Anna");
  EXPECT_EQ(User("Anna"), nullptr);
  EXPECT_EQ(CatalogGrantsTo(*Session, "Anna"), 0);
}

// ---- A user logged in in another process

// A child that logs in as user on the configuration at configPath and
// waits to be killed.
pid_t StartLoggedInChild(const std::string& configPath, const std::string& user,
                         const std::string& password) {
  // The lambda only logs in as user with password. StartHoldingChild then keeps that login alive
  // in the child until KillHoldingChild.
  return StartHoldingChild(
      configPath, [&](TBRNLocalSessionManager& session) { session.Login(user, password); });
}

// While a child process is logged in as Ann, DropUser, RenameUser and BeginAlterUser each fail
// with 300. No configuration update is left open afterwards.
TEST_F(UserCommandTest, AUserLoggedInElsewhereCannotBeDroppedRenamedOrAltered) {
  CreateUser(*Session, "Ann", "ann");
  const pid_t child = StartLoggedInChild(Env.Folder.Path, "Ann", "ann");
  ASSERT_GT(child, 0);
  EXPECT_EQ(ErrorCodeOf([&] { Session->DropUser("Ann"); }), 300);
  EXPECT_EQ(ErrorCodeOf([&] { Session->RenameUser("Ann", "Anna"); }), 300);
  EXPECT_EQ(ErrorCodeOf([&] { Session->BeginAlterUser("Ann"); }), 300);
  EXPECT_EQ(Session->ConfigManager->InUpdate, false);
  KillHoldingChild(child);

  // Nothing changed, in memory or in the file; once he is gone it works.
  std::unique_ptr<TBRNLocalSessionManager> other = OtherSession("Ann", "ann");
  other.reset();
  ASSERT_NE(User("Ann"), nullptr);
  // With the child killed and the extra session closed, the rename and drop that were refused now
  // succeed.
  Session->RenameUser("Ann", "Anna");
  EXPECT_EQ(User("Ann"), nullptr);
  ASSERT_NE(User("Anna"), nullptr);
  Session->DropUser("Anna");
  EXPECT_EQ(User("Anna"), nullptr);
}

}  // namespace
}  // namespace brn::testing
