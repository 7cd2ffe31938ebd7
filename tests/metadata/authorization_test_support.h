/*
 * Assembles an in-memory configuration root for authorization tests, with users, roles, an
 * authorizations list and one collection of privileged database objects. TestConfig acts at once
 * as lockable object, configuration root and authorization root, and answers each interface from
 * the same four owned lists. Its constructor creates the lists, makes itself their owner, then
 * adds the built-in users and roles through AddUser and AddRole before clearing Modified. Save and
 * Load move users, roles and databases through a memory stream in one fixed order. PrivilegeSet
 * turns a list of privilege kinds into the bit mask that grants take.
 */
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "foundation/core/memory_stream.h"
#include "metadata/config/authorization_root.h"
#include "metadata/config/privileges.h"
#include "metadata/config/users_roles.h"
#include "metadata/core/config_root.h"

namespace brn::testing {

// A privileged object with the database's privilege sets: everything is
// Select, Create, Alter, Drop, Maintain, Backup and Restore; the default is
// Select.
class TestDatabase : public TBRNPrivilegedConfigObject {
 public:
  using TBRNPrivilegedConfigObject::TBRNPrivilegedConfigObject;
  // The whole set is granted in one call by GrantAll; tests compare against it instead of
  // rebuilding it from kinds.
  static constexpr int32_t kFull = 0x3F1;
  std::string GetObjectTypeName() const override { return "database"; }
  void GrantAll(TBRNUser* grantor, TBRNAuthorization* grantee) override {
    grantSet(grantor, grantee, kFull);
  }
  void GrantDefault(TBRNUser* grantor, TBRNAuthorization* grantee) override {
    // The default set is a single bit, the same mask PrivilegeSet({pkSelect}) builds.
    grantSet(grantor, grantee, 1 << pkSelect);
  }
};

class TestDatabases : public TBRNPrivilegedConfigObjects {
 public:
  using TBRNPrivilegedConfigObjects::TBRNPrivilegedConfigObjects;
  // Both factories make TestDatabase objects, so items the list creates by itself carry the same
  // privilege sets as those added through AddDatabase.
  TBRNConfigObject* CreateItem() override { return new TestDatabase(Config); }
  TBRNConfigObject* CreateItemOwnedBy(TBRNUser* owner) override {
    return new TestDatabase(Config, owner);
  }
  std::string GetObjectTypeName() const override { return "database"; }
};

// The part of a configuration root that authorizations need: users, roles,
// the authorizations list, one collection of privileged objects, and the
// built-in System user, Administrators and Public roles and Administrator
// user, made as the configuration makes them.
class TestConfig : public TBRNLockableConfigObject,
                   public TBRNConfigRoot,
                   public TBRNAuthorizationRoot {
 public:
  explicit TestConfig(int64_t version = kNewestFormatVersion)
      : TBRNLockableConfigObject(nullptr), Version(version) {
    // The root takes ID 1 and NextID also starts at 1, so the first ID NextObjectID hands out is 2
    // and never equals the root's own.
    ID = 1;
    Authorizations = std::make_unique<TBRNAuthorizations>(this);
    Users = std::make_unique<TBRNUsers>(this);
    Roles = std::make_unique<TBRNRoles>(this);
    Databases = std::make_unique<TestDatabases>(this);
    // Each list is constructed with this root and then also has its Owner set to it.
    for (TBRNConfigObject* list : std::vector<TBRNConfigObject*>{Authorizations.get(), Users.get(),
                                                                 Roles.get(), Databases.get()}) {
      list->Owner = this;
    }
    SystemUser = AddUser(kSystemUserName, 0, true);
    SystemUser->Description = "System User";
    AdministratorsRole = AddRole(kAdministratorsRoleName, true);
    PublicRole = AddRole(kPublicRoleName, true);
    AdministratorUser = AddUser("Administrator", 0, false);
    AdministratorUser->SetPassword("GlenHarbor");
    AdministratorUser->GrantRole(SystemUser, AdministratorsRole);
    // Anything during construction that set Modified, such as a call to NextObjectID, is cleared
    // so each test starts from an unmodified root.
    Modified = false;
  }

  ~TestConfig() override {
    // Lists that point at users and roles go first.
    Authorizations->Clear();
    Databases.reset();
    Users.reset();
    Roles.reset();
    // The authorizations list is reset last, after it was emptied first and the lists it pointed
    // into are already gone.
    Authorizations.reset();
  }

  int64_t Version;
  bool Modified = false;
  int32_t NextID = 1;
  // Filled by OnObjectUnloaded in the order objects are reported, with repeats kept.
  std::vector<std::string> Unloaded;  // names reported by merge-loads

  std::unique_ptr<TBRNAuthorizations> Authorizations;
  std::unique_ptr<TBRNUsers> Users;
  std::unique_ptr<TBRNRoles> Roles;
  std::unique_ptr<TestDatabases> Databases;
  TBRNUser* SystemUser = nullptr;
  TBRNUser* AdministratorUser = nullptr;
  TBRNRole* AdministratorsRole = nullptr;
  TBRNRole* PublicRole = nullptr;

  // A user with the next free lock number (lockNumber 0) or the given one.
  TBRNUser* AddUser(const std::string& name, int32_t lockNumber = 0, bool system = false) {
    // Until AddObject succeeds the user belongs to no list, so a throwing add deletes it here and
    // rethrows; afterwards the Users list owns it and the returned pointer stays valid only while
    // the user remains listed.
    auto* user = new TBRNUser(this);
    user->Name = name;
    user->SetSystem(system);
    // A caller-given lock number is taken as is, even if another user already holds it; only 0
    // asks for a free one.
    user->LockNumber = lockNumber != 0 ? lockNumber : NextUserLockNumber();
    try {
      Users->AddObject(user);
    } catch (...) {
      delete user;
      throw;
    }
    return user;
  }

  TBRNRole* AddRole(const std::string& name, bool system = false) {
    auto* role = new TBRNRole(this);
    role->Name = name;
    role->SetSystem(system);
    try {
      Roles->AddObject(role);
    } catch (...) {
      delete role;
      throw;
    }
    return role;
  }

  // The owner is passed to the constructor, and default grants are applied only after the database
  // is in its list.
  TestDatabase* AddDatabase(const std::string& name, TBRNUser* owner, bool system = false) {
    auto* database = new TestDatabase(this, owner);
    database->Name = name;
    database->SetSystem(system);
    try {
      Databases->AddObject(database);
    } catch (...) {
      delete database;
      throw;
    }
    // Runs only after a successful add, so a database that failed to be listed never receives
    // grants.
    database->ApplyDefaultGrants();
    return database;
  }

  // Finds the smallest positive lock number no user holds by restarting the scan whenever the
  // candidate is taken. With users holding 1, 3, 2: index 0 matches 1 so the candidate becomes 2
  // and the scan restarts; index 2 matches 2, giving 3; index 1 matches 3, giving 4, and a full
  // pass without a match returns 4. With no users, or no Users list yet, it returns 1.
  int32_t NextUserLockNumber() const {
    int32_t candidate = 1;
    for (int32_t i = 0; Users && i < Users->Count(); ++i) {
      if (Users->GetUser(i)->LockNumber == candidate) {
        ++candidate;
        // Setting i to -1 makes the loop's ++i start again at index 0, since an earlier user may
        // hold the new candidate.
        i = -1;
      }
    }
    return candidate;
  }

  // The stored lists in the configuration's order.
  void Save(TBRNMemoryStream& stream) {
    // The authorizations list is not written; only users, roles and databases are stored, in the
    // order Load reads them back.
    Users->SaveToStream(stream, false);
    Roles->SaveToStream(stream, false);
    Databases->SaveToStream(stream, false);
  }
  void Load(TBRNMemoryStream& stream) {
    // Rewinds first, so a stream just written by Save can be passed in directly.
    stream.SetPosition(0);
    Users->LoadFromStream(stream);
    Roles->LoadFromStream(stream);
    Databases->LoadFromStream(stream);
    // The epoch advances only after all three lists are read.
    AdvanceChangeEpoch();
  }

  // The root.
  std::string GetObjectTypeName() const override { return "configuration"; }
  bool HasName() const override { return false; }
  int64_t GetFormatVersion() const override { return Version; }
  bool GetRootModified() const override { return Modified; }
  void SetRootModified(bool value) override { Modified = value; }
  // Every ID handed out marks the root modified; pre-increment means the value returned is always
  // larger than any returned before.
  int32_t NextObjectID() override {
    Modified = true;
    return ++NextID;
  }
  void OnObjectUnloaded(TBRNConfigObject* object) override { Unloaded.push_back(object->Name); }
  TBRNAuthorizationRoot* GetAuthorizationRoot() override { return this; }

  // The authorization root.
  TBRNUsers* GetUsers() override { return Users.get(); }
  TBRNRoles* GetRoles() override { return Roles.get(); }
  TBRNAuthorizations* GetAuthorizations() override { return Authorizations.get(); }
  TBRNUser* GetSystemUser() override { return SystemUser; }
  TBRNRole* GetAdministratorsRole() override { return AdministratorsRole; }
  TBRNRole* GetPublicRole() override { return PublicRole; }
  // Refills the list from scratch, users first and then roles, so users always precede roles; with
  // no Authorizations list it does nothing.
  void RebuildAuthorizations() override {
    if (!Authorizations) return;
    Authorizations->Clear();
    for (int32_t i = 0; Users && i < Users->Count(); ++i) {
      Authorizations->AddObject(Users->GetItem(i));
    }
    for (int32_t i = 0; Roles && i < Roles->Count(); ++i) {
      Authorizations->AddObject(Roles->GetItem(i));
    }
  }
  const TBRNConfigRoot* GetAuthorizationHolder() override { return this; }
  // Only lists that still exist are reported; after the destructor's resets none would be.
  void CollectAuthorizationHolders(std::vector<TBRNConfigObjects*>& holders) override {
    for (TBRNConfigObjects* list :
         std::vector<TBRNConfigObjects*>{Users.get(), Roles.get(), Databases.get()}) {
      if (list != nullptr) holders.push_back(list);
    }
  }
};

// The privilege set with the given kinds.
inline int32_t PrivilegeSet(std::initializer_list<int32_t> kinds) {
  // The kinds are ORed as bit positions, so {pkSelect, pkSelect} gives the same mask as {pkSelect}
  // and an empty list gives 0.
  int32_t set = 0;
  for (int32_t kind : kinds) set |= 1 << kind;
  return set;
}

}  // namespace brn::testing
