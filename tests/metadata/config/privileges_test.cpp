/*
 * Tests the privilege model of configuration objects. They cover kind names, default grants,
 * effective privileges from direct and role grants, and duplicate-grant checks. They also cover
 * per-user lookups, dropping and renaming users and roles, stream round trips in the current and
 * pre-200 formats, malformed records, cached links across reloads, and state bits. Each test
 * builds its own TestConfig, so nothing is shared between tests except the fixture's setup.
 * GrantedSet reduces a grantee's grants to a bitmask that is compared with PrivilegeSet results.
 */
#include "metadata/config/privileges.h"

#include <gtest/gtest.h>

#include <string>

#include "foundation/core/memory_stream.h"
#include "foundation/test_support.h"
#include "metadata/authorization_test_support.h"
#include "metadata/config/users_roles.h"
#include "metadata/core/object_selections.h"

namespace brn {
namespace {

using testing::CaughtError;
using testing::PrivilegeSet;
using testing::TestConfig;
using testing::TestDatabase;

// The kinds granted to grantee on object, as a set, with the grantor's name
// of each grant checked against grantorName.
int32_t GrantedSet(TBRNPrivilegedConfigObject* object, const std::string& grantee,
                   const std::string& grantorName = "System") {
  // The set starts empty, so a grantee with no grants yields 0. The drop tests rely on this to
  // show that grants were removed.
  int32_t set = 0;
  for (int32_t i = 0; i < object->Privileges->Count(); ++i) {
    TBRNPrivilege* privilege = object->Privileges->GetPrivilege(i);
    if (privilege->GranteeName != grantee) continue;
    // Each grant is checked on its own, so a wrong grantor is reported with the grantee and the
    // grant's name and the fold goes on.
    EXPECT_EQ(privilege->GrantorName, grantorName) << grantee << " " << privilege->GetName();
    // Example: Select and Insert grants give (1 << pkSelect) | (1 << pkInsert). Two grants of one
    // kind OR into the same bit, so tests that care about duplicates count list entries instead.
    set |= 1 << privilege->Kind;
  }
  return set;
}

TEST(PrivilegeNamesTest, NamesAndKindsMapBothWays) {
  // The loop runs to pkAll inclusive, so pkAll round-trips through a name as well.
  for (int32_t kind = pkSelect; kind <= pkAll; ++kind) {
    EXPECT_EQ(PrivilegeFromName(PrivilegeName(kind)), kind);
  }
  // Lookup by name ignores case, so "maintain" and "EXECUTE" resolve. An unknown or empty name
  // gives -1, and out-of-range kinds such as 12 and -1 get no name.
  EXPECT_EQ(PrivilegeFromName("maintain"), pkMaintain);
  EXPECT_EQ(PrivilegeFromName("EXECUTE"), pkExecute);
  EXPECT_EQ(PrivilegeFromName("Usage"), -1);
  EXPECT_EQ(PrivilegeFromName(""), -1);
  EXPECT_EQ(PrivilegeName(12), "");
  EXPECT_EQ(PrivilegeName(-1), "");
  EXPECT_EQ(PrivilegeName(pkAll), "All");
}

TEST(DefaultGrantsTest, NewObjectsGetTheGrantsOfTheirKindAndOwner) {
  TestConfig config;
  // kBaseFull is the owner's set for the plain base kind and is checked separately from
  // TestDatabase::kFull.
  const int32_t kBaseFull = 0x7FF;
  const int32_t kBaseDefault = PrivilegeSet({pkSelect, pkInsert, pkUpdate, pkDelete});
  const int32_t kSelect = PrivilegeSet({pkSelect});

  // A database owned by System: the database sets.
  TestDatabase* database = config.AddDatabase("Sales", config.SystemUser);
  EXPECT_EQ(GrantedSet(database, "System"), TestDatabase::kFull);
  EXPECT_EQ(GrantedSet(database, "Administrators"), TestDatabase::kFull);
  EXPECT_EQ(GrantedSet(database, "Public"), kSelect);
  // The count shows that System and Administrators hold seven grants each and Public one. Because
  // GrantedSet ORs bits, the sets alone could not show that there are no extra entries.
  EXPECT_EQ(database->Privileges->Count(), 7 + 7 + 1);

  // A System object: everything to System, the default set to
  // Administrators and Public.
  TestDatabase* builtIn = config.AddDatabase("Configuration", config.SystemUser, true);
  EXPECT_EQ(GrantedSet(builtIn, "System"), TestDatabase::kFull);
  EXPECT_EQ(GrantedSet(builtIn, "Administrators"), kSelect);
  EXPECT_EQ(GrantedSet(builtIn, "Public"), kSelect);
  EXPECT_TRUE(builtIn->Privileges->System);

  // The base kind, owned by another user: the owner gets everything too.
  TBRNUser* bob = config.AddUser("Bob");
  // A bare base object gets its defaults here through an explicit ApplyDefaultGrants call. The
  // owner Bob then receives the full base set alongside System and Administrators.
  TBRNPrivilegedConfigObject object(&config, bob);
  object.ApplyDefaultGrants();
  EXPECT_EQ(object.OwnerName, "Bob");
  EXPECT_EQ(GrantedSet(&object, "System"), kBaseFull);
  EXPECT_EQ(GrantedSet(&object, "Administrators"), kBaseFull);
  EXPECT_EQ(GrantedSet(&object, "Bob"), kBaseFull);
  EXPECT_EQ(GrantedSet(&object, "Public"), kBaseDefault);
}

class EffectivePrivilegesTest : public ::testing::Test {
 protected:
  // Bob is put in Clerks and Ann in no role. The table's grants are cleared so effective sets
  // reflect only what each test grants.
  void SetUp() override {
    bob = config.AddUser("Bob");
    ann = config.AddUser("Ann");
    clerks = config.AddRole("Clerks");
    table = config.AddDatabase("Orders", config.SystemUser);
    table->Privileges->Clear();
    bob->GrantRole(config.SystemUser, clerks);
  }

  TestConfig config;
  TBRNUser* bob = nullptr;
  TBRNUser* ann = nullptr;
  TBRNRole* clerks = nullptr;
  TestDatabase* table = nullptr;
};

TEST_F(EffectivePrivilegesTest, DirectAndRoleGrantsCombineAndRevokesAreSeen) {
  table->Grant(config.SystemUser, clerks, pkInsert);
  table->Grant(config.SystemUser, bob, pkSelect);
  // The effective set is the union of Bob's direct Select and the Insert that Clerks passes on to
  // its member.
  EXPECT_EQ(table->GetEffectivePrivileges(bob), PrivilegeSet({pkSelect, pkInsert}));
  EXPECT_TRUE(table->IsVisibleTo(bob));
  // Ann has no grant and no role yet, so the table is not visible to her.
  EXPECT_FALSE(table->IsVisibleTo(ann));

  // Revoke is keyed by grantee and kind, so only the role's Insert goes and Bob's direct Select
  // stays.
  table->Revoke(clerks, pkInsert);
  EXPECT_EQ(table->GetEffectivePrivileges(bob), PrivilegeSet({pkSelect}));

  // Role membership changes count at once.
  table->Grant(config.SystemUser, clerks, pkUpdate);
  EXPECT_TRUE(table->HasPrivilege(bob, pkUpdate));
  // Privilege checks follow current membership. Leaving Clerks costs Bob Update, and joining gives
  // Ann Update with no change to the table.
  bob->RevokeRole(clerks);
  EXPECT_FALSE(table->HasPrivilege(bob, pkUpdate));
  ann->GrantRole(config.SystemUser, clerks);
  EXPECT_TRUE(table->HasPrivilege(ann, pkUpdate));

  // RevokeAll drops every grant to Bob, and he is no longer in Clerks, so nothing is left.
  table->RevokeAll(bob);
  EXPECT_EQ(table->GetEffectivePrivileges(bob), 0);
}

TEST_F(EffectivePrivilegesTest, TheCacheHoldsOneUserAtATime) {
  table->Grant(config.SystemUser, bob, pkSelect);
  table->Grant(config.SystemUser, ann, pkDelete);
  // Alternating Bob and Ann over two rounds checks that each query answers for the user asked, not
  // for whichever user was queried before.
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(table->GetEffectivePrivileges(bob), PrivilegeSet({pkSelect}));
    EXPECT_EQ(table->GetEffectivePrivileges(ann), PrivilegeSet({pkDelete}));
  }
}

TEST_F(EffectivePrivilegesTest, GrantingTwiceKeepsOneGrantAndKindAllIsNeverStored) {
  table->Grant(config.SystemUser, bob, pkSelect);
  // A second Select to Bob, even from a different grantor, keeps a single entry, and the first
  // grantor stays.
  table->Grant(ann, bob, pkSelect);
  EXPECT_EQ(table->Privileges->Count(), 1);
  EXPECT_EQ(table->Privileges->GetPrivilege(0)->GrantorName, "System");
  // pkAll cannot be granted as a kind. The call throws std::out_of_range and the list is
  // unchanged.
  EXPECT_THROW(table->Grant(config.SystemUser, bob, pkAll), std::out_of_range);
  EXPECT_EQ(table->Privileges->Count(), 1);

  // The same grant arriving by a copy is refused on validation.
  TestDatabase copy(&config);
  // The copy takes table's grants through Assign. A separately built grant with the same key is
  // then refused with 400, and the test frees it itself.
  copy.Assign(table, false);
  auto* duplicate = new TBRNPrivilege(&config);
  duplicate->Assign(table->Privileges->GetPrivilege(0), false);
  EXPECT_EQ(CaughtError([&] { copy.Privileges->AddObject(duplicate); }).ErrorCode, 400);
  delete duplicate;
}

// A grant's key is its kind and its grantee's name, ignoring case: a list
// refuses a second grant of the same key, whether added or loaded, and
// takes grants that differ in either.
TEST_F(EffectivePrivilegesTest, AGrantsKeyIsItsKindAndGranteeIgnoringCase) {
  // Duplicate marks whether the case's kind and grantee collide with the Select-to-"bob" grant
  // that every list starts with.
  struct Case {
    int32_t Kind;
    const char* Grantee;
    bool Duplicate;
  };
  const Case cases[] = {
      {pkSelect, "Bob", true},
      {pkSelect, "BOB", true},
      {pkSelect, "Ann", false},
      {pkInsert, "Bob", false},
  };
  // Each built grant has only a kind and a grantee set, which is all the duplicate key uses.
  auto grant = [&](int32_t kind, const std::string& grantee) {
    auto* privilege = new TBRNPrivilege(&config);
    privilege->Kind = kind;
    privilege->GranteeName = grantee;
    return privilege;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Grantee);
    // A fresh list per case keeps earlier cases from leaving grants behind.
    TestDatabase list(&config);
    list.Privileges->AddObject(grant(pkSelect, "bob"));
    TBRNPrivilege* next = grant(c.Kind, c.Grantee);
    if (c.Duplicate) {
      EXPECT_EQ(CaughtError([&] { list.Privileges->AddObject(next); }).ErrorCode, 400);
      delete next;
      // Loaded side by side, the list's validation finds the pair.
      list.Privileges->SetCount(2);
      list.Privileges->GetPrivilege(1)->Kind = c.Kind;
      list.Privileges->GetPrivilege(1)->GranteeName = c.Grantee;
      EXPECT_EQ(CaughtError([&] { list.Privileges->CheckDuplicates(); }).ErrorCode, 400);
    } else {
      list.Privileges->AddObject(next);
      EXPECT_EQ(list.Privileges->Count(), 2);
      EXPECT_NO_THROW(list.Privileges->CheckDuplicates());
    }
  }
}

TEST_F(EffectivePrivilegesTest, LookupsForAUserHideInvisibleObjects) {
  table->Grant(config.SystemUser, bob, pkSelect);
  // With DefinedOnDemand set, a successful lookup for a user who can see the object completes its
  // definition.
  table->DefinedOnDemand = true;
  TBRNPrivilegedConfigObjects* databases = config.Databases.get();
  // Name lookup ignores case, so "orders" finds the table.
  EXPECT_EQ(databases->FindByNameForUser("orders", bob, true), table);
  EXPECT_TRUE(table->DefinitionComplete);
  EXPECT_EQ(databases->FindByIDForUser(table->ID, bob, true), table);

  // A hidden object and a missing name both raise 401 with a "does not exist" message, so the
  // error does not tell them apart.
  EBRNException hidden = CaughtError([&] { databases->FindByNameForUser("Orders", ann, true); });
  EBRNException missing = CaughtError([&] { databases->FindByNameForUser("Nothing", ann, true); });
  EXPECT_EQ(hidden.ErrorCode, 401);
  EXPECT_EQ(missing.ErrorCode, 401);
  EXPECT_EQ(hidden.ErrorMessage, "The database Orders does not exist");
  // The ID lookup reports the numeric ID in place of the name.
  EXPECT_EQ(CaughtError([&] { databases->FindByIDForUser(table->ID, ann, true); }).ErrorMessage,
            "The database " + std::to_string(table->ID) + " does not exist");

  // Without raising, or without a user, the object is answered.
  EXPECT_EQ(databases->FindByNameForUser("Orders", ann, false), table);
  table->LoadedName = "Orders";
  EXPECT_EQ(databases->FindByLoadedNameForUser("Orders", nullptr, true), table);
  EXPECT_EQ(databases->FindByNameForUser("Nothing", ann, false), nullptr);
}

TEST(AuthorizationReferencesTest, DroppingAUserRemovesItsGrantsOwnershipsAndGrantorships) {
  TestConfig config;
  TBRNUser* bob = config.AddUser("Bob");
  TBRNUser* ann = config.AddUser("Ann");
  TBRNRole* clerks = config.AddRole("Clerks");
  TestDatabase* owned = config.AddDatabase("BobsData", bob);
  TestDatabase* other = config.AddDatabase("Other", config.SystemUser);
  // Bob is the grantor on a database that System owns, so he is referenced without owning it.
  other->Grant(bob, ann, pkAlter);  // Bob is the grantor
  other->Grant(config.SystemUser, bob, pkDrop);
  ann->GrantRole(bob, clerks);

  // While these three referrers remain, CheckNotReferenced raises 201.
  bob->BuildReferrers();
  EXPECT_EQ(bob->GetReferrers()->Count(), 3);  // Ann, BobsData, Other
  EXPECT_EQ(CaughtError([&] { bob->CheckNotReferenced("dropped"); }).ErrorCode, 201);

  // Dropping Bob hands ownership of BobsData to System and removes his grants. The grants and
  // memberships he gave stay, now with System as grantor.
  bob->NotifyDropped();
  EXPECT_NO_THROW(bob->CheckNotReferenced("dropped"));
  EXPECT_EQ(owned->OwnerName, "System");
  EXPECT_EQ(owned->GetOwner(), config.SystemUser);
  EXPECT_EQ(GrantedSet(owned, "Bob"), 0);
  EXPECT_EQ(GrantedSet(other, "Bob"), 0);
  EXPECT_EQ(GrantedSet(other, "Ann"), PrivilegeSet({pkAlter}));  // now granted by System
  EXPECT_EQ(ann->Roles->GetUserRole(0)->GrantorName, "System");
  EXPECT_EQ(ann->Roles->GetUserRole(0)->GetGrantor(), config.SystemUser);
}

TEST(AuthorizationReferencesTest, DroppingARoleRemovesItsGrantsAndMemberships) {
  TestConfig config;
  TBRNUser* bob = config.AddUser("Bob");
  TBRNRole* clerks = config.AddRole("Clerks");
  TestDatabase* database = config.AddDatabase("Orders", config.SystemUser);
  database->Grant(config.SystemUser, clerks, pkInsert);
  bob->GrantRole(config.SystemUser, clerks);
  EXPECT_TRUE(database->HasPrivilege(bob, pkInsert));

  // Dropping the role removes its grants and every membership in it. Bob held Insert only through
  // Clerks, so he loses it.
  clerks->NotifyDropped();
  EXPECT_NO_THROW(clerks->CheckNotReferenced("dropped"));
  EXPECT_FALSE(bob->HasRole(clerks));
  EXPECT_EQ(bob->Roles->Count(), 0);
  EXPECT_FALSE(database->HasPrivilege(bob, pkInsert));
  EXPECT_EQ(GrantedSet(database, "Clerks"), 0);
}

TEST(AuthorizationReferencesTest, RenamingAUserRewritesEveryNameThatRefersToIt) {
  TestConfig config;
  TBRNUser* bob = config.AddUser("Bob");
  TBRNUser* ann = config.AddUser("Ann");
  TestDatabase* database = config.AddDatabase("Orders", bob);
  database->Grant(bob, ann, pkSelect);
  ann->GrantRole(bob, config.PublicRole);

  // NotifyRenamed receives the new name while Bob still carries the old one, and SetName applies
  // it afterwards.
  bob->NotifyRenamed("Robert");
  bob->SetName("Robert");
  EXPECT_EQ(database->OwnerName, "Robert");
  // The owner's own grants, the grantor of Ann's grant, and Ann's membership grantor all switch to
  // "Robert", and the owner still resolves to the same object.
  EXPECT_EQ(GrantedSet(database, "Robert"), TestDatabase::kFull);
  EXPECT_EQ(GrantedSet(database, "Ann", "Robert"), PrivilegeSet({pkSelect}));
  EXPECT_EQ(ann->Roles->GetUserRole(0)->GrantorName, "Robert");
  EXPECT_EQ(database->GetOwner(), bob);
}

TEST(PrivilegeRecordTest, GrantsAndOwnerRoundTripAndDanglingGranteesCountForNobody) {
  TestConfig config;
  TBRNUser* bob = config.AddUser("Bob");
  TestDatabase* database = config.AddDatabase("Orders", bob);
  // A grant by Bob plus an Attributes value make the round trip cover the owner, the grantor and
  // the attributes.
  database->Grant(bob, config.PublicRole, pkBackup);
  database->Attributes = "color=blue";

  TBRNMemoryStream stream;
  database->SaveToStream(stream, false);
  TestDatabase copy(&config);
  stream.SetPosition(0);
  copy.LoadFromStream(stream);
  // Load must consume exactly what Save wrote.
  EXPECT_EQ(stream.GetRemaining(), 0);
  EXPECT_EQ(copy.OwnerName, "Bob");
  EXPECT_EQ(copy.Attributes, "color=blue");
  ASSERT_EQ(copy.Privileges->Count(), database->Privileges->Count());
  for (int32_t i = 0; i < copy.Privileges->Count(); ++i) {
    EXPECT_TRUE(copy.Privileges->GetItem(i)->IsEqual(database->Privileges->GetItem(i), true));
  }
  // FindGrant gives the list index of the grant for that grantee and kind.
  TBRNPrivilege* grant = copy.Privileges->GetPrivilege(copy.FindGrant(config.PublicRole, pkBackup));
  EXPECT_EQ(grant->GrantorName, "Bob");

  // A grantee that no longer exists resolves to nothing.
  TBRNUser* dana = config.AddUser("Dana");
  // Dana gets Backup only through membership in Public.
  dana->GrantRole(bob, config.PublicRole);
  EXPECT_TRUE(copy.HasPrivilege(dana, pkBackup));
  // After the grantee name changes to one with no user and links are reset, the grantee resolves
  // to nothing. The grantor Bob still resolves, and Dana loses Backup.
  grant->GranteeName = "Ghost";
  copy.ResetAllLinks();
  EXPECT_EQ(grant->GetGrantee(), nullptr);
  EXPECT_EQ(grant->GetGrantor(), bob);
  EXPECT_FALSE(copy.HasPrivilege(dana, pkBackup));

  // The structure-only record is the lockable part alone.
  TBRNMemoryStream structure;
  // A true flag writes only the structure record, which is much shorter than the full one.
  database->SaveToStream(structure, true);
  EXPECT_EQ(structure.GetSize(), 4 + 6 + 1);
}

TEST(PrivilegeRecordTest, RecordsBeforeFormat200NameTheOwnerByID) {
  // At this older format the owner is written as an integer ID, not a name. The grant record is an
  // integer, two booleans, the kind, the grantee name and the grantor name.
  TestConfig config(kFormatVersion107);
  TBRNUser* bob = config.AddUser("Bob");
  TBRNMemoryStream stream;
  stream.WriteInteger(77);       // ID
  stream.WriteString("Legacy");  // Name
  stream.WriteString("");        // Description
  stream.WriteBoolean(false);    // Internal
  stream.WriteBoolean(false);    // ReadOnly (no Attributes before 2.04)
  stream.WriteInteger(bob->ID);  // OwnerID
  stream.WriteInteger(1);        // one grant
  stream.WriteInteger(78);
  stream.WriteBoolean(false);
  stream.WriteBoolean(false);
  stream.WriteInteger(pkSelect);
  stream.WriteString("Public");
  stream.WriteString("System");

  TestDatabase database(&config);
  stream.SetPosition(0);
  database.LoadFromStream(stream);
  EXPECT_EQ(stream.GetRemaining(), 0);
  // The stored OwnerID is resolved through the user list to fill OwnerName.
  EXPECT_EQ(database.OwnerID, bob->ID);
  EXPECT_EQ(database.OwnerName, "Bob");
  EXPECT_EQ(database.GetOwner(), bob);
  EXPECT_EQ(GrantedSet(&database, "Public"), PrivilegeSet({pkSelect}));

  // Written back at that version, the owner is an ID again.
  TBRNMemoryStream again;
  database.SaveToStream(again, false);
  // Saving at the same version reproduces the input byte for byte.
  EXPECT_EQ(testing::StreamHex(again), testing::StreamHex(stream));
}

TEST(PrivilegeRecordTest, HostileGrantRecordsRaiseTheMetadataError) {
  TestConfig config;
  struct Case {
    const char* what;
    int32_t kind;
    int32_t count;
  };
  // Each case corrupts one field. It is either a kind that cannot be stored (40, -1 or pkAll) or a
  // grant count that is negative or larger than the one record that follows. Loading must raise
  // 100.
  for (const Case& c :
       {Case{"kind 40", 40, 1}, Case{"kind All", pkAll, 1}, Case{"kind -1", -1, 1},
        Case{"count beyond the bytes", pkSelect, 100000}, Case{"negative count", pkSelect, -3}}) {
    SCOPED_TRACE(c.what);
    TBRNMemoryStream stream;
    stream.WriteInteger(5);
    stream.WriteString("Orders");
    stream.WriteString("");
    stream.WriteBoolean(false);
    stream.WriteBoolean(false);
    stream.WriteString("");        // Attributes
    stream.WriteString("System");  // OwnerName
    stream.WriteInteger(c.count);
    stream.WriteInteger(6);
    stream.WriteBoolean(false);
    stream.WriteBoolean(false);
    stream.WriteInteger(c.kind);
    stream.WriteString("Public");
    stream.WriteString("System");
    TestDatabase database(&config);
    stream.SetPosition(0);
    EXPECT_EQ(CaughtError([&] { database.LoadFromStream(stream); }).ErrorCode, 100);
  }
}

TEST(CachedLinkTest, LinksHeldAcrossAMergeLoadThatFreesTheirTargetsResolveAgain) {
  TestConfig config;
  TBRNUser* bob = config.AddUser("Bob");
  TBRNUser* carl = config.AddUser("Carl");
  TBRNRole* clerks = config.AddRole("Clerks");
  TestDatabase* database = config.AddDatabase("Orders", bob);
  database->Grant(bob, clerks, pkInsert);
  carl->GrantRole(bob, clerks);
  TBRNMemoryStream before;
  // The snapshot still holds Bob and Clerks, to be restored at the end.
  config.Save(before);

  // The stored users and roles without Bob and Clerks.
  TBRNMemoryStream without;
  // Two users, Administrator and Carl, then a roles list with no entries. Loading these frees Bob
  // and Clerks.
  without.WriteInteger(2);
  config.AdministratorUser->SaveToStream(without, false);
  carl->SaveToStream(without, false);
  without.WriteInteger(0);

  // Cache every link to Bob and Clerks.
  TBRNUserRole* membership = carl->Roles->GetUserRole(0);
  TBRNPrivilege* grant = database->Privileges->GetPrivilege(database->FindGrant(clerks, pkInsert));
  // These asserts resolve and cache every link to Bob and Clerks before their targets are freed.
  ASSERT_EQ(database->GetOwner(), bob);
  ASSERT_EQ(grant->GetGrantee(), clerks);
  ASSERT_EQ(grant->GetGrantor(), bob);
  ASSERT_EQ(membership->GetRole(), clerks);
  ASSERT_EQ(membership->GetGrantor(), bob);
  ASSERT_TRUE(database->HasPrivilege(carl, pkInsert));

  // Bob and Clerks are freed while the database, its grants and Carl with
  // his membership stay.
  without.SetPosition(0);
  // Users are loaded before roles, in the order they were written.
  config.Users->LoadFromStream(without);
  config.Roles->LoadFromStream(without);
  EXPECT_EQ(config.Unloaded, (std::vector<std::string>{"Bob", "Clerks"}));
  EXPECT_EQ(config.Users->FindByName("Carl", false), carl);
  EXPECT_EQ(carl->Roles->GetUserRole(0), membership);
  // Cached links do not dangle. The grantee and the role resolve to nothing, and the grantors fall
  // back to SystemUser. The membership's name raises 401, and the owner raises "does not exist".
  EXPECT_EQ(grant->GetGrantee(), nullptr);
  EXPECT_EQ(grant->GetGrantor(), config.SystemUser);
  EXPECT_EQ(membership->FindRole(), nullptr);
  EXPECT_EQ(membership->GetGrantor(), config.SystemUser);
  EXPECT_EQ(CaughtError([&] { membership->GetName(); }).ErrorCode, 401);
  EXPECT_EQ(CaughtError([&] { database->GetOwner(); }).ErrorMessage, "The user Bob does not exist");
  EXPECT_FALSE(database->HasPrivilege(carl, pkInsert));

  // Loading the earlier state brings new objects under the same IDs.
  config.Load(before);
  // The grant and membership pointers held since before the merge now resolve to the newly loaded
  // objects, which restores Carl's Insert.
  auto* newBob = static_cast<TBRNUser*>(config.Users->FindByName("Bob", true));
  auto* newClerks = static_cast<TBRNRole*>(config.Roles->FindByName("Clerks", true));
  EXPECT_EQ(database->GetOwner(), newBob);
  EXPECT_EQ(grant->GetGrantee(), newClerks);
  EXPECT_EQ(membership->GetRole(), newClerks);
  EXPECT_TRUE(database->HasPrivilege(carl, pkInsert));
}

TEST(PrivilegedStateTest, StateBitsAreIndependent) {
  TestConfig config;
  TBRNPrivilegedConfigObject object(&config);
  object.SetInTransaction();
  object.SetSkipStructureCheck();
  // InTransaction and SkipStructureCheck are bits 1 and 8. After InTransaction is cleared, the
  // owner and write-check flags fill 2 and 4.
  EXPECT_EQ(object.StateBits, 1 | 8);
  object.SetTransactionOwner();
  object.SetSkipWriteCheck();
  // Clearing one flag leaves the others set, which the 2 | 4 | 8 check shows.
  object.ClearInTransaction();
  EXPECT_EQ(object.StateBits, 2 | 4 | 8);
  EXPECT_TRUE(object.IsTransactionOwner() && object.GetSkipWriteCheck());
  object.ClearTransactionOwner();
  object.ClearSkipWriteCheck();
  object.ClearSkipStructureCheck();
  EXPECT_EQ(object.StateBits, 0);
}

}  // namespace
}  // namespace brn
