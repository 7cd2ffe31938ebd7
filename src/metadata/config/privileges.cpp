/*
 * Maps privilege kinds to names and back, keeps single grants, the grant lists of privileged
 * objects, and the users and roles that grants name. Grants, owners and grantors are stored by
 * name and resolved through the authorization root into cached links. Those links are checked
 * against the change epoch of the root that holds the users and roles. A privileged object folds
 * its grants into one cached privilege set per user. It drops that cache whenever a grant is
 * added, removed, renamed, reloaded or copied. When a user or role is renamed or dropped,
 * TBRNAuthorization walks the root's holders, and each holder renames or removes the grants and
 * owners that named it.
 */
#include "metadata/config/privileges.h"

#include <stdexcept>
#include <typeinfo>
#include <vector>

#include "foundation/core/memory_stream.h"
#include "foundation/core/numeric_helpers.h"
#include "foundation/text/collation.h"
#include "foundation/text/number_text.h"
#include "foundation/text/string_helpers.h"
#include "metadata/config/authorization_root.h"
#include "metadata/config/users_roles.h"
#include "metadata/core/object_selections.h"

namespace brn {

namespace {

// Indexed by kind, so the order must match pkSelect (0) through pkAll (11).
const char* const kPrivilegeNames[] = {"Select", "Insert",  "Update",  "Delete",
                                       "Create", "Alter",   "Drop",    "Maintain",
                                       "Backup", "Restore", "Execute", "All"};

bool isSameName(const TBRNConfigObject* object, const std::string& name) {
  return TextEqualsIgnoreCase(object->GetName(), name);
}

// A grant with no privileged object has nothing to register, so a null referrer is skipped.
void addReferrer(TBRNConfigObject* target, TBRNConfigObject* referrer) {
  if (referrer != nullptr) target->GetReferrers()->AddObject(referrer);
}

// The root whose epoch guards links to the users and roles of root.
const TBRNConfigRoot* authorizationHolderOf(TBRNAuthorizationRoot* root) {
  // Links are guarded by this holder's epoch, not by the object's own root. With no root the
  // holder is nullptr.
  return root != nullptr ? root->GetAuthorizationHolder() : nullptr;
}

}  // namespace

std::string PrivilegeName(int32_t kind) {
  // Kinds outside 0..11 give the empty string rather than indexing past the table, e.g. 3 gives
  // "Delete" and 12 gives "".
  return kind >= pkSelect && kind <= pkAll ? kPrivilegeNames[kind] : "";
}

// A linear search over all twelve names, ignoring case, so "ALL" gives pkAll (11), a kind that
// IsGrantableKind still refuses.
TBRNPrivilegeKind PrivilegeFromName(std::string_view name) {
  for (int32_t kind = pkSelect; kind <= pkAll; ++kind) {
    if (TextEqualsIgnoreCase(name, kPrivilegeNames[kind])) return kind;
  }
  return -1;
}

TBRNAuthorizationRoot* AuthorizationRootOf(const TBRNConfigObject* object) {
  return object != nullptr && object->Config != nullptr ? object->Config->GetAuthorizationRoot()
                                                         : nullptr;
}

TBRNUser* SystemUserOf(const TBRNConfigObject* object) {
  TBRNAuthorizationRoot* root = AuthorizationRootOf(object);
  return root != nullptr ? root->GetSystemUser() : nullptr;
}

std::string SystemUserNameOf(const TBRNConfigObject* object) {
  TBRNUser* system = SystemUserOf(object);
  // Without an authorization root or System user the constant name is used, so callers always get
  // a non-empty owner or grantor name.
  return system != nullptr ? system->GetName() : std::string(kSystemUserName);
}

TBRNUser* FindUserByName(const TBRNConfigObject* object, const std::string& name) {
  TBRNAuthorizationRoot* root = AuthorizationRootOf(object);
  if (root == nullptr || root->GetUsers() == nullptr) return nullptr;
  // The false argument asks for nullptr instead of an error when no user has that name.
  return static_cast<TBRNUser*>(root->GetUsers()->FindByName(name, false));
}

bool StoredVersionAtLeast(const TBRNConfigObject* object, int64_t version) {
  int64_t stored = object->GetVersion();
  // Zero means the record was written without a root and counts as the newest format. Otherwise it
  // is a plain comparison, e.g. stored 150 against 200 gives false.
  return stored == 0 || stored >= version;
}

// ---------------------------------------------------------------------------
// TBRNPrivilege

TBRNPrivilege::TBRNPrivilege(TBRNConfigRoot* config) : TBRNConfigObject(config) {}

TBRNAuthorization* TBRNPrivilege::GetGrantee() {
  TBRNAuthorizationRoot* root = AuthorizationRootOf(this);
  const TBRNConfigRoot* holder = authorizationHolderOf(root);
  // A cached grantee is returned only while the holder's epoch is unchanged; otherwise the name is
  // looked up again.
  if (auto* cached = granteeLink_.Get(holder)) return static_cast<TBRNAuthorization*>(cached);
  if (root == nullptr || root->GetAuthorizations() == nullptr) return nullptr;
  auto* grantee =
      static_cast<TBRNAuthorization*>(root->GetAuthorizations()->FindByName(GranteeName, false));
  // A failed lookup is not cached, so each later call searches again until an authorization of
  // that name exists.
  if (grantee != nullptr) granteeLink_.Set(grantee, holder);
  return grantee;
}

// The link is set before the name check so that GetGrantee returns this object even when only the
// case of the names differs.
void TBRNPrivilege::SetGrantee(TBRNAuthorization* grantee) {
  granteeLink_.Set(grantee, authorizationHolderOf(AuthorizationRootOf(this)));
  // The stored name changes only when it differs ignoring case, so a case-only difference keeps
  // the old spelling and does not mark the grant modified.
  if (grantee != nullptr && !TextEqualsIgnoreCase(grantee->GetName(), GranteeName)) {
    GranteeName = grantee->GetName();
    SetModified(true);
  }
  // Called even for an unchanged name, since the grantee object itself may differ and the owner's
  // cached set must be dropped.
  grantChanged();
}

TBRNUser* TBRNPrivilege::GetGrantor() {
  const TBRNConfigRoot* holder = authorizationHolderOf(AuthorizationRootOf(this));
  if (auto* cached = grantorLink_.Get(holder)) return static_cast<TBRNUser*>(cached);
  TBRNUser* grantor = FindUserByName(this, GrantorName);
  // An unknown or empty GrantorName falls back to the System user, and that fallback is cached as
  // well.
  if (grantor == nullptr) grantor = SystemUserOf(this);
  if (grantor != nullptr) grantorLink_.Set(grantor, holder);
  return grantor;
}

// Unlike SetGrantee, this does not reset the owner's cache: effective privileges depend only on
// kind and grantee.
void TBRNPrivilege::SetGrantor(TBRNUser* grantor) {
  grantorLink_.Set(grantor, authorizationHolderOf(AuthorizationRootOf(this)));
  if (grantor != nullptr && !TextEqualsIgnoreCase(grantor->GetName(), GrantorName)) {
    GrantorName = grantor->GetName();
    SetModified(true);
  }
}

void TBRNPrivilege::SetKind(int32_t kind) {
  // A repeated kind does nothing, leaving the modified flag and the owner's cache untouched.
  if (kind == Kind) return;
  Kind = kind;
  SetModified(true);
  grantChanged();
}

TBRNConfigObject* TBRNPrivilege::GetPrivilegedObject() const {
  // Owner is the TBRNPrivileges list, and that list's Owner is the privileged object, so a grant
  // outside a list gives nullptr.
  return Owner != nullptr ? Owner->Owner : nullptr;
}

// Does nothing for a grant not yet in a list, such as the new grant inside Grant before AddObject.
void TBRNPrivilege::grantChanged() {
  TBRNConfigObject* owner = GetPrivilegedObject();
  if (TBRNPrivilegedConfigObject* object = owner != nullptr ? owner->AsPrivilegedObject() : nullptr)
    object->ResetPrivilegeCache();
}

bool TBRNPrivilege::HasName() const {
  // A grant has no name of its own; GetName returns the kind's name instead.
  return false;
}

std::string TBRNPrivilege::GetName() const {
  return PrivilegeName(Kind);
}

std::string TBRNPrivilege::GetObjectTypeName() const {
  return "privilege";
}

// The links are dropped first so later lookups re-resolve the names. The owner's cache is then
// reset because the grant may now count differently.
void TBRNPrivilege::ResetLinks() {
  granteeLink_.Reset();
  grantorLink_.Reset();
  TBRNConfigObject::ResetLinks();
  grantChanged();
}

// Only a TBRNPrivilege source copies kind and names; any other source gets only the base copy.
void TBRNPrivilege::Assign(const TBRNConfigObject* source, bool copyState) {
  TBRNConfigObject::Assign(source, copyState);
  if (auto* privilege = dynamic_cast<const TBRNPrivilege*>(source)) {
    Kind = privilege->Kind;
    GranteeName = privilege->GranteeName;
    GrantorName = privilege->GrantorName;
    ResetLinks();
  }
}

// The names are compared ignoring case, matching how lookups and SameKey treat them.
bool TBRNPrivilege::IsEqual(const TBRNConfigObject* other, bool compareIDs) const {
  if (!TBRNConfigObject::IsEqual(other, compareIDs)) return false;
  auto* privilege = dynamic_cast<const TBRNPrivilege*>(other);
  return privilege != nullptr && privilege->Kind == Kind &&
         TextEqualsIgnoreCase(privilege->GranteeName, GranteeName) &&
         TextEqualsIgnoreCase(privilege->GrantorName, GrantorName);
}

// Written after the base part in the order Kind, grantee, grantor; LoadFromStream reads them back
// in the same order.
void TBRNPrivilege::SaveToStream(TBRNMemoryStream& stream, bool structureOnly) {
  TBRNConfigObject::SaveToStream(stream, structureOnly);
  stream.WriteInteger(Kind);
  stream.WriteString(GranteeName);
  stream.WriteString(GrantorName);
}

void TBRNPrivilege::LoadFromStream(TBRNMemoryStream& stream) {
  TBRNConfigObject::LoadFromStream(stream);
  // Checked before assigning, so a refused kind (for example 11, pkAll) leaves Kind unchanged even
  // though the base part has already been read.
  int32_t kind = readStoredInteger(stream);
  // The kind indexes the bits of a privilege set: anything else would
  // shift out of it.
  if (!IsGrantableKind(kind)) {
    RaiseMetadataError(FormatText("Invalid privilege kind %s", {IntegerToString(kind)}));
  }
  Kind = kind;
  GranteeName = readStoredString(stream);
  GrantorName = readStoredString(stream);
  ResetLinks();
}

// Only authorizations matter. The privileged object, not the grant, is registered as the referrer,
// since it is what must be updated.
void TBRNPrivilege::RegisterReferenceTo(TBRNConfigObject* target) {
  if (dynamic_cast<TBRNAuthorization*>(target) == nullptr) return;
  if (isSameName(target, GranteeName) || isSameName(target, GrantorName)) {
    addReferrer(target, GetPrivilegedObject());
  }
}

// A renamed grantee also drops the owner's cache; a renamed grantor does not, because the grantor
// does not affect effective privileges.
void TBRNPrivilege::ReplaceReferencedName(TBRNConfigObject* target, const std::string& newName) {
  if (dynamic_cast<TBRNAuthorization*>(target) == nullptr) return;
  if (isSameName(target, GranteeName)) {
    GranteeName = newName;
    granteeLink_.Reset();
    SetModified(true);
    grantChanged();
  }
  if (isSameName(target, GrantorName)) {
    GrantorName = newName;
    grantorLink_.Reset();
    SetModified(true);
  }
}

void TBRNPrivilege::RemoveReferenceTo(TBRNConfigObject* target) {
  // Only users can be grantors, so roles are ignored here. A dropped grantor is replaced by the
  // System user's name instead of removing the grant.
  if (dynamic_cast<TBRNUser*>(target) == nullptr) return;
  if (isSameName(target, GrantorName)) {
    GrantorName = SystemUserNameOf(this);
    grantorLink_.Reset();
    SetModified(true);
  }
}

int64_t TBRNPrivilege::GetMemorySize() const {
  // The base size plus the bytes this class adds beyond its base, plus the heap use of the two
  // names.
  return TBRNConfigObject::GetMemorySize() + int64_t(sizeof(TBRNPrivilege)) -
         int64_t(sizeof(TBRNConfigObject)) + StringMemSize(GranteeName) +
         StringMemSize(GrantorName);
}

// ---------------------------------------------------------------------------
// TBRNPrivileges

TBRNPrivileges::TBRNPrivileges(TBRNConfigRoot* config) : TBRNCollection(config) {}

TBRNPrivilege* TBRNPrivileges::GetPrivilege(int32_t index) const {
  return static_cast<TBRNPrivilege*>(GetItem(index));
}

// Two privileges share a key when their kinds match and their grantees match ignoring case, so one
// grantee cannot hold the same kind twice even if the grantors differ.
bool TBRNPrivileges::SameKey(const TBRNConfigObject* a, const TBRNConfigObject* b) const {
  // Every grant added and every validation of a grant list asks this of
  // each pair it compares: the class is final, so a type test stands for
  // the cast's walk of the class graph.
  if (a == nullptr || b == nullptr || typeid(*a) != typeid(TBRNPrivilege) ||
      typeid(*b) != typeid(TBRNPrivilege))
    return TBRNConfigObjects::SameKey(a, b);
  const auto* pa = static_cast<const TBRNPrivilege*>(a);
  const auto* pb = static_cast<const TBRNPrivilege*>(b);
  // Example: (Select, "Bob") and (Select, "BOB") are the same key, while (Select, "Bob") and
  // (Insert, "Bob") are different keys.
  return pa->Kind == pb->Kind && TextEqualsIgnoreCase(pa->GranteeName, pb->GranteeName);
}

std::string TBRNPrivileges::GetObjectTypeName() const {
  return "privilege";
}

bool TBRNPrivileges::GetModified() const {
  // The list has no modified state of its own while it belongs to an object.
  return Owner != nullptr ? Owner->GetModified() : TBRNConfigObjects::GetModified();
}

void TBRNPrivileges::SetModified(bool value) {
  if (Owner != nullptr) {
    // With an owner, true is passed whatever value is, so clearing the flag through the list never
    // clears the owner's flag.
    Owner->SetModified(true);
  } else {
    TBRNConfigObjects::SetModified(value);
  }
}

// ---------------------------------------------------------------------------
// TBRNPrivilegedConfigObject

TBRNPrivilegedConfigObject::TBRNPrivilegedConfigObject(TBRNConfigRoot* config)
    : TBRNPrivilegedConfigObject(config, nullptr) {}

TBRNPrivilegedConfigObject::TBRNPrivilegedConfigObject(TBRNConfigRoot* config, TBRNUser* owner)
    : TBRNLockableConfigObject(config), Privileges(std::make_unique<TBRNPrivileges>(config)) {
  // This back-pointer lets grants find their privileged object through GetPrivilegedObject, and
  // lets the list forward its modified flag.
  Privileges->Owner = this;
  if (owner != nullptr) OwnerName = owner->GetName();
  // An owner with no name also falls back to the System user's name, so OwnerName is not left
  // empty here.
  if (OwnerName.empty()) OwnerName = SystemUserNameOf(this);
}

TBRNPrivilegedConfigObject::~TBRNPrivilegedConfigObject() = default;

TBRNUser* TBRNPrivilegedConfigObject::GetOwner() {
  TBRNAuthorizationRoot* root = AuthorizationRootOf(this);
  const TBRNConfigRoot* holder = authorizationHolderOf(root);
  if (auto* cached = ownerLink_.Get(holder)) return static_cast<TBRNUser*>(cached);
  if (root == nullptr || root->GetUsers() == nullptr) return nullptr;
  TBRNUsers* users = root->GetUsers();
  TBRNUser* owner;
  // The name is preferred; the ID is used only when loading an older record left no name. The
  // found name is then kept, so later calls skip the ID.
  if (!OwnerName.empty()) {
    owner = static_cast<TBRNUser*>(users->FindByName(OwnerName, true));
  } else {
    owner = static_cast<TBRNUser*>(users->FindByID(OwnerID, true));
    OwnerName = owner->GetName();
  }
  // Both lookups pass true, so a missing owner raises there instead of reaching this line.
  ownerLink_.Set(owner, holder);
  return owner;
}

void TBRNPrivilegedConfigObject::CompleteDefinition() {
  DefinitionComplete = true;
}

void TBRNPrivilegedConfigObject::EnsureDefinition() {
  // The definition is built at most once, and only for objects defined on demand.
  if (DefinedOnDemand && !DefinitionComplete) CompleteDefinition();
}

// A linear search matching the kind exactly and the grantee name ignoring case; a null grantee
// gives -1.
int32_t TBRNPrivilegedConfigObject::FindGrant(const TBRNAuthorization* grantee,
                                              int32_t kind) const {
  if (grantee == nullptr) return -1;
  std::string name = grantee->GetName();
  for (int32_t i = 0; i < Privileges->Count(); ++i) {
    TBRNPrivilege* privilege = Privileges->GetPrivilege(i);
    if (privilege->Kind == kind && TextEqualsIgnoreCase(privilege->GranteeName, name)) return i;
  }
  return -1;
}

void TBRNPrivilegedConfigObject::Grant(TBRNUser* grantor, TBRNAuthorization* grantee,
                                       int32_t kind) {
  // pkAll (11) is refused as well, since grants store single kinds only.
  if (!IsGrantableKind(kind)) throw std::out_of_range("Grant of a privilege kind outside 0..10");
  if (grantee == nullptr) throw std::invalid_argument("Grant without a grantee");
  // Granting an existing kind to the same grantee does nothing and keeps the existing grant and
  // its grantor.
  if (FindGrant(grantee, kind) >= 0) return;
  auto* privilege = new TBRNPrivilege(Config);
  try {
    privilege->Kind = kind;
    privilege->SetGrantee(grantee);
    // SetGrantor(nullptr) leaves GrantorName empty, so the next line fills in the name when there
    // is no System user object.
    privilege->SetGrantor(grantor != nullptr ? grantor : SystemUserOf(this));
    if (privilege->GrantorName.empty()) privilege->GrantorName = SystemUserNameOf(this);
    Privileges->AddObject(privilege);
  } catch (...) {
    DisposeAndNil(privilege);
    throw;
  }
  // Reached only on success, so a failed grant leaves the cached set valid.
  ResetPrivilegeCache();
}

void TBRNPrivilegedConfigObject::Revoke(const TBRNAuthorization* grantee, int32_t kind) {
  int32_t index = FindGrant(grantee, kind);
  // Nothing to revoke means the cache is kept.
  if (index < 0) return;
  TBRNConfigObject* privilege = Privileges->RemoveObject(index);
  DisposeAndNil(privilege);
  ResetPrivilegeCache();
}

void TBRNPrivilegedConfigObject::RevokeAll(const TBRNAuthorization* grantee) {
  // Kinds 0..10; pkAll has no stored grant of its own.
  for (int32_t kind = pkSelect; kind <= pkExecute; ++kind) Revoke(grantee, kind);
}

void TBRNPrivilegedConfigObject::grantSet(TBRNUser* grantor, TBRNAuthorization* grantee,
                                          int32_t privilegeSet) {
  // Bits above 10 are ignored, e.g. 0x00F grants kinds 0 to 3 and 0x7FF grants all kinds 0 to 10.
  for (int32_t kind = pkSelect; kind <= pkExecute; ++kind) {
    if (IsBitSet(privilegeSet, kind)) Grant(grantor, grantee, kind);
  }
}

void TBRNPrivilegedConfigObject::GrantAll(TBRNUser* grantor, TBRNAuthorization* grantee) {
  grantSet(grantor, grantee, kFullPrivileges);
}

void TBRNPrivilegedConfigObject::GrantDefault(TBRNUser* grantor, TBRNAuthorization* grantee) {
  grantSet(grantor, grantee, kDefaultPrivileges);
}

void TBRNPrivilegedConfigObject::ApplyDefaultGrants() {
  TBRNAuthorizationRoot* root = AuthorizationRootOf(this);
  if (root == nullptr) return;
  TBRNUser* system = root->GetSystemUser();
  TBRNRole* administrators = root->GetAdministratorsRole();
  TBRNRole* publicRole = root->GetPublicRole();
  // Grant skips existing grants, so running this twice adds nothing.
  if (System) {
    if (system != nullptr) GrantAll(system, system);
    if (administrators != nullptr) GrantDefault(system, administrators);
  } else {
    TBRNUser* owner = GetOwner();
    // When System owns the object, the owner's GrantAll below already covers System.
    if (system != nullptr && owner != system) GrantAll(system, system);
    if (administrators != nullptr) GrantAll(system, administrators);
    if (owner != nullptr) GrantAll(system, owner);
  }
  // Applies to system and non-system objects alike, with grantor system (possibly nullptr, which
  // Grant turns into the System user's name).
  if (publicRole != nullptr) GrantDefault(system, publicRole);
}

void TBRNPrivilegedConfigObject::GrantOwnerAll() {
  GrantAll(SystemUserOf(this), GetOwner());
}

void TBRNPrivilegedConfigObject::ResetPrivilegeCache() {
  // Clearing cacheValid_ alone would already force a recompute; the other fields are zeroed as
  // well.
  cachedUserID_ = 0;
  cacheValid_ = false;
  cachedPrivileges_ = 0;
  cacheEpoch_ = 0;
  cacheGrantStamp_ = 0;
}

int32_t TBRNPrivilegedConfigObject::GetEffectivePrivileges(TBRNUser* user) {
  if (user == nullptr) return 0;
  // The set depends on the grant list (its edit stamp, and the resets of
  // in-place edits of its grants) and on the users and roles (the holder's
  // epoch), nothing else of this object's root.
  const TBRNConfigRoot* holder = authorizationHolderOf(AuthorizationRootOf(this));
  // Without a holder the epoch is 0, so only the user and the grant stamp decide whether the cache
  // is reused.
  uint64_t epoch = holder != nullptr ? holder->GetChangeEpoch() : 0;
  uint64_t grantStamp = Privileges->GetEditStamp();
  // The cache is reused only for the same user, holder epoch and grant list edit stamp.
  if (cacheValid_ && cachedUserID_ == user->ID && cacheEpoch_ == epoch &&
      cacheGrantStamp_ == grantStamp)
    return cachedPrivileges_;
  int32_t privileges = 0;
  for (int32_t i = 0; i < Privileges->Count(); ++i) {
    TBRNPrivilege* privilege = Privileges->GetPrivilege(i);
    // Skips invalid stored kinds, and kinds already proven, to avoid resolving the grantee again.
    // For example, Select granted both to Public and to the user only checks the first grant.
    if (!IsGrantableKind(privilege->Kind) || IsBitSet(privileges, privilege->Kind)) continue;
    TBRNAuthorization* grantee = privilege->GetGrantee();
    // A grant whose grantee cannot be resolved counts for nobody.
    if (grantee != nullptr && grantee->IsHeldBy(user)) IncludeBit(privileges, privilege->Kind);
  }
  cacheEpoch_ = epoch;
  cacheGrantStamp_ = grantStamp;
  cachedUserID_ = user->ID;
  cachedPrivileges_ = privileges;
  cacheValid_ = true;
  return privileges;
}

bool TBRNPrivilegedConfigObject::IsVisibleTo(TBRNUser* user) {
  int32_t privileges = GetEffectivePrivileges(user);
  // Select or Execute (bit 0 or bit 10) is enough to see the object.
  return IsBitSet(privileges, pkSelect) || IsBitSet(privileges, pkExecute);
}

bool TBRNPrivilegedConfigObject::HasPrivilege(TBRNUser* user, int32_t kind) {
  // Kinds outside 0..10 answer false without computing the set, and so keep IsBitSet within the
  // grantable bits.
  return IsGrantableKind(kind) && IsBitSet(GetEffectivePrivileges(user), kind);
}

void TBRNPrivilegedConfigObject::SetInTransaction() {
  StateBits |= kInTransaction;
}
void TBRNPrivilegedConfigObject::ClearInTransaction() {
  // The cast keeps the inverted mask in one byte, leaving the other state bits untouched.
  StateBits &= uint8_t(~kInTransaction);
}
void TBRNPrivilegedConfigObject::SetTransactionOwner() {
  StateBits |= kTransactionOwner;
}
void TBRNPrivilegedConfigObject::ClearTransactionOwner() {
  StateBits &= uint8_t(~kTransactionOwner);
}
void TBRNPrivilegedConfigObject::SetSkipWriteCheck() {
  StateBits |= kSkipWriteCheck;
}
void TBRNPrivilegedConfigObject::ClearSkipWriteCheck() {
  StateBits &= uint8_t(~kSkipWriteCheck);
}
void TBRNPrivilegedConfigObject::SetSkipStructureCheck() {
  StateBits |= kSkipStructureCheck;
}
void TBRNPrivilegedConfigObject::ClearSkipStructureCheck() {
  StateBits &= uint8_t(~kSkipStructureCheck);
}

bool TBRNPrivilegedConfigObject::HasAttributes() const {
  return true;
}

std::string TBRNPrivilegedConfigObject::GetObjectTypeName() const {
  return "privileged object";
}

void TBRNPrivilegedConfigObject::SetSystem(bool value) {
  // The list inherits the flag so that its grants are marked like the object.
  TBRNLockableConfigObject::SetSystem(value);
  Privileges->SetSystem(value);
}

void TBRNPrivilegedConfigObject::SetTransient(bool value) {
  TBRNLockableConfigObject::SetTransient(value);
  Privileges->SetTransient(value);
}

void TBRNPrivilegedConfigObject::SetTemporary(bool value) {
  TBRNLockableConfigObject::SetTemporary(value);
  Privileges->SetTemporary(value);
}

void TBRNPrivilegedConfigObject::ResetLinks() {
  // The cache is tied to the owner and grant links being reset, so it is dropped with them.
  ResetPrivilegeCache();
  ownerLink_.Reset();
  TBRNLockableConfigObject::ResetLinks();
}

void TBRNPrivilegedConfigObject::ResetAllLinks() {
  TBRNLockableConfigObject::ResetAllLinks();
  Privileges->ResetAllLinks();
}

void TBRNPrivilegedConfigObject::Assign(const TBRNConfigObject* source, bool copyState) {
  TBRNLockableConfigObject::Assign(source, copyState);
  if (auto* privileged = dynamic_cast<const TBRNPrivilegedConfigObject*>(source)) {
    OwnerName = privileged->OwnerName;
    OwnerID = privileged->OwnerID;
    // The grant list is copied before ResetLinks so the reset covers the copied grants' owner
    // cache.
    Privileges->Assign(privileged->Privileges.get(), copyState);
    ResetLinks();
  }
}

void TBRNPrivilegedConfigObject::Validate() {
  TBRNLockableConfigObject::Validate();
  Privileges->Validate();
}

void TBRNPrivilegedConfigObject::SaveToStream(TBRNMemoryStream& stream, bool structureOnly) {
  TBRNLockableConfigObject::SaveToStream(stream, structureOnly);
  // A structure-only record stops after the lockable part, with no owner and no grants.
  if (structureOnly) return;
  if (StoredVersionAtLeast(this, kFormatVersion200)) {
    if (OwnerName.empty()) {
      // An empty name is filled from GetOwner so that a record loaded from an older format is
      // saved with a name.
      if (TBRNUser* owner = GetOwner()) OwnerName = owner->GetName();
    }
    stream.WriteString(OwnerName);
  } else {
    // Saving never fails for want of an owner: the stored ID stays when the
    // name finds no user.
    TBRNUser* owner = FindUserByName(this, OwnerName);
    // An older-format record stores the owner by ID, preferring the current ID of the named user.
    stream.WriteInteger(owner != nullptr ? owner->ID : OwnerID);
  }
  Privileges->SaveToStream(stream, false);
}

void TBRNPrivilegedConfigObject::LoadFromStream(TBRNMemoryStream& stream) {
  TBRNLockableConfigObject::LoadFromStream(stream);
  if (StoredVersionAtLeast(this, kFormatVersion200)) {
    OwnerName = readStoredString(stream);
    // The ID is cleared so GetOwner cannot fall back to an ID from another record.
    OwnerID = 0;
  } else {
    // The owner of an older record is known by ID; its name is taken as soon
    // as the user can be found (GetOwner finds it later otherwise).
    OwnerID = readStoredInteger(stream);
    OwnerName.clear();
    TBRNAuthorizationRoot* root = AuthorizationRootOf(this);
    if (root != nullptr && root->GetUsers() != nullptr) {
      // The false argument means a missing user leaves OwnerName empty instead of raising.
      if (auto* owner = root->GetUsers()->FindByID(OwnerID, false)) OwnerName = owner->GetName();
    }
  }
  Privileges->LoadFromStream(stream);
  // The loaded names may refer to different users than before, so cached links and the privilege
  // set are dropped.
  ResetLinks();
}

void TBRNPrivilegedConfigObject::RegisterReferenceTo(TBRNConfigObject* target) {
  if (dynamic_cast<TBRNAuthorization*>(target) == nullptr) return;
  // The object refers to its owner itself; the grants then register it for grantee and grantor
  // matches.
  if (isSameName(target, OwnerName)) addReferrer(target, this);
  Privileges->RegisterReferenceTo(target);
}

void TBRNPrivilegedConfigObject::ReplaceReferencedName(TBRNConfigObject* target,
                                                       const std::string& newName) {
  if (dynamic_cast<TBRNAuthorization*>(target) == nullptr) return;
  if (isSameName(target, OwnerName)) {
    OwnerName = newName;
    SetModified(true);
  }
  Privileges->ReplaceReferencedName(target, newName);
}

void TBRNPrivilegedConfigObject::RemoveReferenceTo(TBRNConfigObject* target) {
  // Users and roles both get here. Any grant to the dropped name is removed, and only users can
  // also be replaced as grantor.
  if (dynamic_cast<TBRNAuthorization*>(target) == nullptr) return;
  if (isSameName(target, OwnerName)) {
    // A dropped owner hands the object to the System user.
    OwnerName = SystemUserNameOf(this);
    OwnerID = 0;
    ownerLink_.Reset();
    SetModified(true);
  }
  std::string name = target->GetName();
  // The list is walked backwards so removing index i does not shift entries still to be visited.
  for (int32_t i = Privileges->Count() - 1; i >= 0; --i) {
    TBRNPrivilege* privilege = Privileges->GetPrivilege(i);
    if (TextEqualsIgnoreCase(privilege->GranteeName, name)) {
      TBRNConfigObject* removed = Privileges->RemoveObject(i);
      DisposeAndNil(removed);
    } else {
      privilege->RemoveReferenceTo(target);
    }
  }
  ResetPrivilegeCache();
}

int64_t TBRNPrivilegedConfigObject::GetMemorySize() const {
  return TBRNLockableConfigObject::GetMemorySize() + int64_t(sizeof(TBRNPrivilegedConfigObject)) -
         int64_t(sizeof(TBRNLockableConfigObject)) + StringMemSize(OwnerName) +
         Privileges->GetMemorySize();
}

int32_t TBRNPrivilegedConfigObject::GetObjectCount() const {
  return TBRNLockableConfigObject::GetObjectCount() + Privileges->GetObjectCount();
}

// ---------------------------------------------------------------------------
// TBRNPrivilegedConfigObjects

TBRNConfigObject* TBRNPrivilegedConfigObjects::CreateItemOwnedBy(TBRNUser* owner) {
  TBRNConfigObject* item = CreateItem();
  auto* privileged = dynamic_cast<TBRNPrivilegedConfigObject*>(item);
  // A nameless or null owner keeps the default owner set by the item's constructor.
  if (privileged != nullptr && owner != nullptr && !owner->GetName().empty()) {
    privileged->OwnerName = owner->GetName();
  }
  return item;
}

TBRNConfigObject* TBRNPrivilegedConfigObjects::NewItemOwnedBy(TBRNUser* owner) {
  TBRNConfigObject* item = CreateItemOwnedBy(owner);
  if (item == nullptr) return nullptr;
  // Owner is set but the item is not added, so the caller must add or free it.
  item->Owner = this;
  item->SetSystem(System);
  item->SetTransient(Transient);
  item->SetTemporary(Temporary);
  return item;
}

TBRNPrivilegedConfigObject* TBRNPrivilegedConfigObjects::prepareFound(TBRNConfigObject* found) {
  // Members that are not privileged objects give nullptr.
  TBRNPrivilegedConfigObject* object = found != nullptr ? found->AsPrivilegedObject() : nullptr;
  if (object != nullptr) object->EnsureDefinition();
  return object;
}

bool TBRNPrivilegedConfigObjects::isHiddenFrom(TBRNPrivilegedConfigObject* object, TBRNUser* user,
                                               bool raiseIfMissing) {
  // Hides only when raising was asked for; with raiseIfMissing false an invisible object is still
  // returned.
  return object != nullptr && user != nullptr && raiseIfMissing && !object->IsVisibleTo(user);
}

TBRNPrivilegedConfigObject* TBRNPrivilegedConfigObjects::FindByIDForUser(int32_t id, TBRNUser* user,
                                                                         bool raiseIfMissing) {
  TBRNPrivilegedConfigObject* object = prepareFound(FindByID(id, raiseIfMissing));
  // The same error as for a missing ID, so the caller cannot tell the two cases apart.
  if (isHiddenFrom(object, user, raiseIfMissing)) RaiseNotFoundByID(id);
  return object;
}

TBRNPrivilegedConfigObject* TBRNPrivilegedConfigObjects::FindByNameForUser(const std::string& name,
                                                                           TBRNUser* user,
                                                                           bool raiseIfMissing) {
  TBRNPrivilegedConfigObject* object = prepareFound(FindByName(name, raiseIfMissing));
  if (isHiddenFrom(object, user, raiseIfMissing)) RaiseNotFoundByName(name);
  return object;
}

TBRNPrivilegedConfigObject* TBRNPrivilegedConfigObjects::FindByLoadedNameForUser(
    const std::string& name, TBRNUser* user, bool raiseIfMissing) {
  TBRNPrivilegedConfigObject* object = prepareFound(FindByLoadedName(name, raiseIfMissing));
  if (isHiddenFrom(object, user, raiseIfMissing)) RaiseNotFoundByName(name);
  return object;
}

// ---------------------------------------------------------------------------
// TBRNAuthorization

bool TBRNAuthorization::HasAttributes() const {
  return true;
}

std::string TBRNAuthorization::GetObjectTypeName() const {
  return "authorization";
}

bool TBRNAuthorization::IsHeldBy(const TBRNUser* user) const {
  (void)user;
  // Grants to a plain authorization count for no user; users and roles supply the real test.
  return false;
}

namespace {

std::vector<TBRNConfigObjects*> authorizationHolders(const TBRNConfigObject* object) {
  std::vector<TBRNConfigObjects*> holders;
  // Without a root the list stays empty and the three propagation methods do nothing.
  if (TBRNAuthorizationRoot* root = AuthorizationRootOf(object)) {
    root->CollectAuthorizationHolders(holders);
  }
  return holders;
}

}  // namespace

void TBRNAuthorization::CollectReferrers() {
  // Each holder collection registers the objects that name this user or role as its referrers.
  for (TBRNConfigObjects* holder : authorizationHolders(this)) holder->RegisterReferenceTo(this);
}

void TBRNAuthorization::PropagateRename(const std::string& newName) {
  for (TBRNConfigObjects* holder : authorizationHolders(this)) {
    // Called with the old name still in place, since holders match the current name before
    // replacing it.
    holder->ReplaceReferencedName(this, newName);
  }
}

void TBRNAuthorization::PropagateDrop() {
  for (TBRNConfigObjects* holder : authorizationHolders(this)) holder->RemoveReferenceTo(this);
}

std::string TBRNAuthorization::descriptionAndAttributesSQL() const {
  std::string text;
  std::string description = TrimTrailingBlanks(Description);
  // Trailing blanks are trimmed before the empty test, so a description of only blanks adds no
  // line, and "Sales  " is quoted as Sales.
  if (!description.empty()) text += "\r\nDESCRIPTION " + QuoteString(description, '\'');
  std::string attributes = TrimTrailingBlanks(Attributes);
  if (!attributes.empty()) text += "\r\nATTRIBUTES " + QuoteString(attributes, '\'');
  return text;
}

// ---------------------------------------------------------------------------
// TBRNAuthorizations

TBRNAuthorizations::TBRNAuthorizations(TBRNConfigRoot* config) : TBRNReferenceList(config) {}

std::string TBRNAuthorizations::GetObjectTypeName() const {
  return "authorization";
}

std::string TBRNAuthorizations::GetSystemTableName() const {
  return "Authorizations";
}

}  // namespace brn
