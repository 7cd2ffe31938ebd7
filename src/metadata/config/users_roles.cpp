/*
 * Holds the users, roles and granted roles of a configuration. Each user owns a TBRNUserRoles
 * list, and each TBRNUserRole in it names a role by RoleID and its grantor by name. Both are
 * resolved lazily through the authorization root into cached links. Granting or revoking a role
 * adds or removes a record and advances the config's change epoch, and any change to the users or
 * roles collection makes the root rebuild its authorizations. The users and roles duplicate checks
 * consult each other, and the save and load methods must keep the same field order.
 */
#include "metadata/config/users_roles.h"

#include <stdexcept>

#include "foundation/core/memory_stream.h"
#include "foundation/core/numeric_helpers.h"
#include "foundation/text/collation.h"
#include "foundation/text/exception.h"
#include "foundation/text/number_text.h"
#include "foundation/text/string_helpers.h"
#include "foundation/types/date_time.h"
#include "metadata/config/authorization_root.h"
#include "metadata/core/object_selections.h"

namespace brn {

namespace {

// Does nothing when the object has no authorization root.
void rebuildAuthorizationsOf(const TBRNConfigObject* object) {
  if (TBRNAuthorizationRoot* root = AuthorizationRootOf(object)) root->RebuildAuthorizations();
}

// true when a lock number gives a range inside the lock file.
bool isValidLockNumber(int32_t lockNumber) {
  // The offset is computed only to see whether it throws; the result is discarded. Lock number 0
  // throws, as the header notes.
  try {
    NumberedLockOffset(kUserLockBase, lockNumber);
    return true;
  } catch (const std::out_of_range&) {
    return false;
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// TBRNUser

TBRNUser::TBRNUser(TBRNConfigRoot* config)
    : TBRNAuthorization(config), Roles(std::make_unique<TBRNUserRoles>(config)) {
  // GetUser on a granted role reaches this user through Owner->Owner, so the list's Owner must be
  // set before any role is added.
  Roles->Owner = this;
}

TBRNUser::~TBRNUser() = default;

void TBRNUser::SetPassword(const std::string& text) {
  // The blank check runs before the equality check, so an empty text is refused even while
  // Password is empty.
  if (text.empty()) RaiseMetadataError("The user password cannot be blank");
  // Setting the same text leaves PasswordChanged and the modified flag untouched.
  if (text == Password) return;
  Password = text;
  PasswordChanged = CurrentTimestamp(false);
  SetModified(true);
}

void TBRNUser::SetLockNumber(int32_t lockNumber) {
  // Setting an unchanged value does not mark the object modified.
  if (lockNumber == LockNumber) return;
  LockNumber = lockNumber;
  SetModified(true);
}

bool TBRNUser::CheckPassword(const std::string& text) const {
  TBRNUser* system = SystemUserOf(this);
  // When the root's System user is found, identity decides. Otherwise the System flag plus a
  // case-insensitive name match with kSystemUserName decides.
  bool isSystem =
      system != nullptr ? system == this : System && TextEqualsIgnoreCase(Name, kSystemUserName);
  // The System user is refused whatever text is given.
  return !isSystem && !PasswordLoginRefused && TextEqualsExact(text, Password);
}

bool TBRNUser::HasRole(const TBRNRole* role) const {
  if (role == nullptr) return false;
  for (int32_t i = 0; i < Roles->Count(); ++i) {
    TBRNRole* held = Roles->GetUserRole(i)->FindRole();
    if (held == role) return true;
    // A different role object that has the same name as the held role also counts as held.
    if (held != nullptr && role->NameEquals(held->GetName())) return true;
  }
  return false;
}

bool TBRNUser::IsHeldBy(const TBRNUser* user) const {
  // Users match by ID, so a separate object with the same ID counts as holding this one.
  return user != nullptr && user->ID == ID;
}

void TBRNUser::GrantRole(TBRNUser* grantor, TBRNRole* role) {
  if (role == nullptr) throw std::invalid_argument("Grant of no role");
  // This early return keeps each role once per user, matching TBRNUserRoles' key of RoleID.
  if (HasRole(role)) return;
  auto* userRole = new TBRNUserRole(Config);
  try {
    userRole->SetRole(role);
    // A null grantor falls back to the System user.
    userRole->SetGrantor(grantor != nullptr ? grantor : SystemUserOf(this));
    // If no System user object exists, only its name is recorded.
    if (userRole->GrantorName.empty()) userRole->GrantorName = SystemUserNameOf(this);
    Roles->AddObject(userRole);
  } catch (...) {
    // The new record is freed only if a step before or during AddObject fails. A record already
    // added leaves the list only through RevokeRole, which disposes it.
    DisposeAndNil(userRole);
    throw;
  }
  // Privilege sets cached on objects counted the user's roles as they were.
  if (Config != nullptr) Config->AdvanceChangeEpoch();
}

void TBRNUser::RevokeRole(const TBRNRole* role) {
  if (role == nullptr) return;
  // Only the first match is removed. That is enough because GrantRole never adds a role twice.
  for (int32_t i = Roles->Count() - 1; i >= 0; --i) {
    TBRNUserRole* userRole = Roles->GetUserRole(i);
    // A record matches by stored RoleID or by its resolved link.
    if (userRole->RoleID == role->ID || userRole->FindRole() == role) {
      TBRNConfigObject* removed = Roles->RemoveObject(i);
      DisposeAndNil(removed);
      // The epoch moves only when a record was actually removed.
      if (Config != nullptr) Config->AdvanceChangeEpoch();
      return;
    }
  }
}

std::string TBRNUser::GetObjectTypeName() const {
  return "user";
}

void TBRNUser::SetSystem(bool value) {
  // The granted-role list follows the user's System flag, as it does in SetTransient and
  // SetTemporary.
  TBRNAuthorization::SetSystem(value);
  Roles->SetSystem(value);
}

void TBRNUser::SetTransient(bool value) {
  TBRNAuthorization::SetTransient(value);
  Roles->SetTransient(value);
}

void TBRNUser::SetTemporary(bool value) {
  TBRNAuthorization::SetTemporary(value);
  Roles->SetTemporary(value);
}

int32_t TBRNUser::GetLockOffset(uint8_t lockType) const {
  // Lock types other than shared or exclusive get offset 0, and GetLockLength gives them length 0.
  if (lockType != ltShared && lockType != ltExclusive) return 0;
  // Per the header, LockNumber x 4096 + 8194: lock number 1 gives 4096 + 8194 = 12290.
  return NumberedLockOffset(kUserLockBase, LockNumber);
}

int32_t TBRNUser::GetLockLength(uint8_t lockType) const {
  return lockType == ltShared || lockType == ltExclusive ? kLockRangeLength : 0;
}

void TBRNUser::ResetAllLinks() {
  TBRNAuthorization::ResetAllLinks();
  Roles->ResetAllLinks();
}

void TBRNUser::Assign(const TBRNConfigObject* source, bool copyState) {
  // The base part is copied first. The user fields are copied only from another TBRNUser, never
  // from this object itself.
  TBRNAuthorization::Assign(source, copyState);
  auto* user = dynamic_cast<const TBRNUser*>(source);
  if (user == nullptr || user == this) return;
  // LockNumber is not copied, so the target keeps its own lock range.
  Password = user->Password;
  PasswordChanged = user->PasswordChanged;
  PasswordLoginRefused = user->PasswordLoginRefused;
  ReservedNumber = user->ReservedNumber;
  Roles->Assign(user->Roles.get(), copyState);
}

void TBRNUser::Validate() {
  TBRNAuthorization::Validate();
  Roles->Validate();
}

void TBRNUser::SaveToStream(TBRNMemoryStream& stream, bool structureOnly) {
  TBRNAuthorization::SaveToStream(stream, structureOnly);
  stream.WriteString(Password);
  // PasswordChanged is written only from format 2.04. LoadFromStream applies the same test, and
  // the two must agree or every later field is read at the wrong position.
  if (StoredVersionAtLeast(this, kFormatVersion204)) stream.WriteInt64(PasswordChanged);
  stream.WriteBoolean(PasswordLoginRefused);
  stream.WriteInteger(LockNumber);
  stream.WriteInteger(ReservedNumber);
  Roles->SaveToStream(stream, structureOnly);
}

void TBRNUser::LoadFromStream(TBRNMemoryStream& stream) {
  TBRNAuthorization::LoadFromStream(stream);
  Password = readStoredString(stream);
  // Older formats have no stored timestamp, so it loads as 0.
  PasswordChanged = StoredVersionAtLeast(this, kFormatVersion204) ? readStoredInt64(stream) : 0;
  PasswordLoginRefused = readStoredBoolean(stream);
  // The value is read into a local so an invalid number never reaches LockNumber.
  int32_t lockNumber = readStoredInteger(stream);
  // The lock manager turns the number into a range of the lock file: a
  // number whose range cannot exist there is damage, not a lock.
  if (!isValidLockNumber(lockNumber)) {
    RaiseMetadataError(FormatText("Invalid lock number %s", {IntegerToString(lockNumber)}));
  }
  LockNumber = lockNumber;
  ReservedNumber = readStoredInteger(stream);
  // The granted roles are read last, matching the save order.
  Roles->LoadFromStream(stream);
}

void TBRNUser::RegisterReferenceTo(TBRNConfigObject* target) {
  Roles->RegisterReferenceTo(target);
}

void TBRNUser::ReplaceReferencedName(TBRNConfigObject* target, const std::string& newName) {
  Roles->ReplaceReferencedName(target, newName);
}

void TBRNUser::RemoveReferenceTo(TBRNConfigObject* target) {
  // A role that is being dropped leaves every user that holds it, as a
  // dropped grantee loses its grants; a membership left behind would keep
  // the role referenced and name a role that no longer exists.
  if (auto* role = dynamic_cast<TBRNRole*>(target)) RevokeRole(role);
  // The list also rewrites grantor names that refer to a dropped user.
  Roles->RemoveReferenceTo(target);
}

int64_t TBRNUser::GetMemorySize() const {
  // Adds the derived class's extra fixed size to the base size, then the password's heap size and
  // the granted-role list.
  return TBRNAuthorization::GetMemorySize() + int64_t(sizeof(TBRNUser)) -
         int64_t(sizeof(TBRNAuthorization)) + StringMemSize(Password) + Roles->GetMemorySize();
}

int32_t TBRNUser::GetObjectCount() const {
  return TBRNAuthorization::GetObjectCount() + Roles->GetObjectCount();
}

std::string TBRNUser::GetCreateSQL(bool, bool) {
  // The real password never appears in the script; a literal placeholder is quoted instead.
  return "CREATE USER " + QuoteString(Name, '"') + "\r\nPASSWORD " +
         QuoteString("<Password>", '\'') + descriptionAndAttributesSQL();
}

std::string TBRNUser::GetDropSQL(bool, bool) {
  return "DROP USER " + QuoteString(Name, '"');
}

// ---------------------------------------------------------------------------
// TBRNRole

bool TBRNRole::IsHeldBy(const TBRNUser* user) const {
  // A role is held by a user exactly when that user's HasRole says so.
  return user != nullptr && user->HasRole(this);
}

std::string TBRNRole::GetObjectTypeName() const {
  return "role";
}

std::string TBRNRole::GetCreateSQL(bool, bool) {
  return "CREATE ROLE " + QuoteString(Name, '"') + descriptionAndAttributesSQL();
}

std::string TBRNRole::GetDropSQL(bool, bool) {
  return "DROP ROLE " + QuoteString(Name, '"');
}

// ---------------------------------------------------------------------------
// TBRNUserRole

TBRNUserRole::TBRNUserRole(TBRNConfigRoot* config) : TBRNConfigObject(config) {}

TBRNRole* TBRNUserRole::FindRole() const {
  // A cached link is returned while it is still valid for Config. Per the header, it is looked up
  // again after the change epoch moves.
  if (auto* cached = roleLink_.Get(Config)) return static_cast<TBRNRole*>(cached);
  TBRNAuthorizationRoot* root = AuthorizationRootOf(this);
  if (root == nullptr || root->GetRoles() == nullptr) return nullptr;
  // A missing role is not cached, so every call repeats the lookup until the role exists.
  auto* role = static_cast<TBRNRole*>(root->GetRoles()->FindByID(RoleID, false));
  if (role != nullptr) roleLink_.Set(role, Config);
  return role;
}

TBRNRole* TBRNUserRole::GetRole() const {
  if (TBRNRole* role = FindRole()) return role;
  TBRNAuthorizationRoot* root = AuthorizationRootOf(this);
  // When the roles collection is reachable, its not-found error is raised. The throw below covers
  // the case with no root or no roles collection.
  if (root != nullptr && root->GetRoles() != nullptr) root->GetRoles()->RaiseNotFoundByID(RoleID);
  throw EBRNException(401, FormatText("The role %s does not exist", {IntegerToString(RoleID)}));
}

void TBRNUserRole::SetRole(TBRNRole* role) {
  // The link is set even for nullptr, but RoleID is kept in that case.
  roleLink_.Set(role, Config);
  if (role != nullptr && role->ID != RoleID) {
    RoleID = role->ID;
    SetModified(true);
  }
}

TBRNUser* TBRNUserRole::GetGrantor() {
  if (auto* cached = grantorLink_.Get(Config)) return static_cast<TBRNUser*>(cached);
  TBRNUser* grantor = FindUserByName(this, GrantorName);
  // An unknown grantor name resolves to the System user.
  if (grantor == nullptr) grantor = SystemUserOf(this);
  if (grantor != nullptr) grantorLink_.Set(grantor, Config);
  return grantor;
}

void TBRNUserRole::SetGrantor(TBRNUser* grantor) {
  grantorLink_.Set(grantor, Config);
  // Names compare case-insensitively, so a change of case alone does not rewrite GrantorName.
  if (grantor != nullptr && !TextEqualsIgnoreCase(grantor->GetName(), GrantorName)) {
    GrantorName = grantor->GetName();
    SetModified(true);
  }
}

TBRNUser* TBRNUserRole::GetUser() const {
  // Owner is the TBRNUserRoles list, and that list's Owner is the user.
  return Owner != nullptr ? dynamic_cast<TBRNUser*>(Owner->Owner) : nullptr;
}

bool TBRNUserRole::HasName() const {
  // A granted role has no name of its own; GetName borrows the role's name.
  return false;
}

std::string TBRNUserRole::GetName() const {
  // Throws 401 when the role no longer exists.
  return GetRole()->GetName();
}

std::string TBRNUserRole::GetObjectTypeName() const {
  return "granted role";
}

void TBRNUserRole::ResetLinks() {
  // Clearing both caches makes the next FindRole or GetGrantor look up again.
  roleLink_.Reset();
  grantorLink_.Reset();
  TBRNConfigObject::ResetLinks();
}

void TBRNUserRole::Assign(const TBRNConfigObject* source, bool copyState) {
  TBRNConfigObject::Assign(source, copyState);
  if (auto* userRole = dynamic_cast<const TBRNUserRole*>(source)) {
    RoleID = userRole->RoleID;
    GrantorName = userRole->GrantorName;
    // The keys have just changed, so links cached for the old keys are dropped.
    ResetLinks();
  }
}

bool TBRNUserRole::IsEqual(const TBRNConfigObject* other, bool compareIDs) const {
  // Compared by stored keys: the role's name is not needed, and a role that
  // no longer exists must not make a comparison raise.
  auto* userRole = dynamic_cast<const TBRNUserRole*>(other);
  if (userRole == nullptr) return false;
  if (compareIDs && ID != userRole->ID) return false;
  // Grantor names compare case-insensitively; the role is compared by ID.
  return RoleID == userRole->RoleID && TextEqualsIgnoreCase(GrantorName, userRole->GrantorName);
}

void TBRNUserRole::SaveToStream(TBRNMemoryStream& stream, bool structureOnly) {
  TBRNConfigObject::SaveToStream(stream, structureOnly);
  stream.WriteInteger(RoleID);
  stream.WriteString(GrantorName);
}

void TBRNUserRole::LoadFromStream(TBRNMemoryStream& stream) {
  TBRNConfigObject::LoadFromStream(stream);
  RoleID = readStoredInteger(stream);
  GrantorName = readStoredString(stream);
  // Links are reset so they resolve against the freshly loaded keys.
  ResetLinks();
}

void TBRNUserRole::RegisterReferenceTo(TBRNConfigObject* target) {
  bool refers = false;
  if (auto* role = dynamic_cast<TBRNRole*>(target)) {
    // A role is referred to by ID, a user only as the grantor named here.
    refers = role->ID == RoleID;
  } else if (dynamic_cast<TBRNUser*>(target) != nullptr) {
    refers = TextEqualsIgnoreCase(target->GetName(), GrantorName);
  }
  TBRNUser* user = GetUser();
  // The referrer registered is the owning user, not this granted-role record.
  if (refers && user != nullptr) target->GetReferrers()->AddObject(user);
}

void TBRNUserRole::ReplaceReferencedName(TBRNConfigObject* target, const std::string& newName) {
  if (dynamic_cast<TBRNUser*>(target) == nullptr) return;
  if (TextEqualsIgnoreCase(target->GetName(), GrantorName)) {
    GrantorName = newName;
    SetModified(true);
  }
}

void TBRNUserRole::RemoveReferenceTo(TBRNConfigObject* target) {
  if (dynamic_cast<TBRNUser*>(target) == nullptr) return;
  if (TextEqualsIgnoreCase(target->GetName(), GrantorName)) {
    // A removed grantor is replaced by the System user's name. The link is reset so GetGrantor
    // resolves afresh.
    GrantorName = SystemUserNameOf(this);
    grantorLink_.Reset();
    SetModified(true);
  }
}

int64_t TBRNUserRole::GetMemorySize() const {
  return TBRNConfigObject::GetMemorySize() + int64_t(sizeof(TBRNUserRole)) -
         int64_t(sizeof(TBRNConfigObject)) + StringMemSize(GrantorName);
}

std::string TBRNUserRole::GetCreateSQL(bool, bool) {
  TBRNUser* user = GetUser();
  return "GRANT " + QuoteString(GetName(), '"') + " TO " +
         QuoteString(user != nullptr ? user->GetName() : std::string(), '"');
}

std::string TBRNUserRole::GetDropSQL(bool, bool) {
  TBRNUser* user = GetUser();
  return "REVOKE " + QuoteString(GetName(), '"') + " FROM " +
         QuoteString(user != nullptr ? user->GetName() : std::string(), '"');
}

// ---------------------------------------------------------------------------
// Collections

TBRNUsers::TBRNUsers(TBRNConfigRoot* config) : TBRNCollection(config) {}

TBRNUser* TBRNUsers::GetUser(int32_t index) const {
  return static_cast<TBRNUser*>(GetItem(index));
}

void TBRNUsers::CheckDuplicate(TBRNConfigObject* object) {
  // The users check calls the roles check, which calls back here. The flag stops that loop: adding
  // user X checks users, then roles, then returns at once on the second users call.
  if (inDuplicateCheck_) return;
  inDuplicateCheck_ = true;
  try {
    TBRNConfigObjects::CheckDuplicate(object);
    TBRNAuthorizationRoot* root = AuthorizationRootOf(this);
    if (root != nullptr && root->GetRoles() != nullptr) root->GetRoles()->CheckDuplicate(object);
  } catch (...) {
    // The flag is cleared on failure too, or later checks would be skipped.
    inDuplicateCheck_ = false;
    throw;
  }
  inDuplicateCheck_ = false;
}

std::string TBRNUsers::GetObjectTypeName() const {
  return "user";
}

std::string TBRNUsers::GetSystemTableName() const {
  return "Users";
}

void TBRNUsers::Changed() {
  TBRNConfigObjects::Changed();
  // The root's authorizations list is rebuilt after the base change handling.
  rebuildAuthorizationsOf(this);
}

TBRNRoles::TBRNRoles(TBRNConfigRoot* config) : TBRNCollection(config) {}

TBRNRole* TBRNRoles::GetRole(int32_t index) const {
  return static_cast<TBRNRole*>(GetItem(index));
}

void TBRNRoles::CheckDuplicate(TBRNConfigObject* object) {
  if (inDuplicateCheck_) return;
  inDuplicateCheck_ = true;
  try {
    TBRNConfigObjects::CheckDuplicate(object);
    TBRNAuthorizationRoot* root = AuthorizationRootOf(this);
    if (root != nullptr && root->GetUsers() != nullptr) root->GetUsers()->CheckDuplicate(object);
  } catch (...) {
    inDuplicateCheck_ = false;
    throw;
  }
  inDuplicateCheck_ = false;
}

std::string TBRNRoles::GetObjectTypeName() const {
  return "role";
}

std::string TBRNRoles::GetSystemTableName() const {
  return "Roles";
}

void TBRNRoles::Changed() {
  TBRNConfigObjects::Changed();
  rebuildAuthorizationsOf(this);
}

TBRNUserRoles::TBRNUserRoles(TBRNConfigRoot* config) : TBRNCollection(config) {}

TBRNUserRole* TBRNUserRoles::GetUserRole(int32_t index) const {
  return static_cast<TBRNUserRole*>(GetItem(index));
}

bool TBRNUserRoles::SameKey(const TBRNConfigObject* a, const TBRNConfigObject* b) const {
  auto* ra = dynamic_cast<const TBRNUserRole*>(a);
  auto* rb = dynamic_cast<const TBRNUserRole*>(b);
  if (ra == nullptr || rb == nullptr) return false;
  // Only the role ID forms the key, so two grants of one role by different grantors count as
  // duplicates.
  return ra->RoleID == rb->RoleID;
}

std::string TBRNUserRoles::GetObjectTypeName() const {
  return "granted role";
}

std::string TBRNUserRoles::GetSystemTableName() const {
  return "UserRoles";
}

}  // namespace brn
