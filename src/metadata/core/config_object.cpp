/*
 * Implements the base metadata object: error messages that name the object and its parent, flag
 * setters that forget a kept stored record, identifier validation, the stored record writer with
 * its strict readers, and referrer bookkeeping. Referrer lists are filled lazily by BuildReferrers
 * through the CollectReferrers hook and emptied whenever the root's change epoch has moved, so
 * callers go through GetReferrers, HasReferrers or BuildReferrers rather than reading Referrers
 * directly. While a walk is under way, the InReferenceWalk flag set by WalkGuard stops it from
 * re-entering BuildReferrers or IsReferencedBy on the same object. SaveToStream and LoadFromStream
 * must keep one field order, and every change of a stored field calls ForgetStoredRecord so that
 * records kept up the Owner chain are dropped.
 */
#include "metadata/core/config_object.h"

#include <stdexcept>
#include <typeinfo>
#include <vector>

#include "foundation/core/memory_stream.h"
#include "foundation/core/numeric_helpers.h"
#include "foundation/text/collation.h"
#include "foundation/text/exception.h"
#include "foundation/text/identifiers.h"
#include "foundation/text/number_text.h"
#include "foundation/text/string_helpers.h"
#include "metadata/core/config_objects.h"
#include "metadata/core/object_selections.h"

namespace brn {

namespace {

// Error codes carried by EBRNException: 100 for the metadata errors raised here and by the strict
// readers, 200 for system objects, 201 for objects still referenced, 406 for invalid identifiers.
constexpr int32_t kMetadataError = 100;
constexpr int32_t kSystemObjectError = 200;
constexpr int32_t kStillReferencedError = 201;
constexpr int32_t kInvalidIdentifierError = 406;

// Sets a flag for the duration of a scope and puts its previous value back,
// also when the scope is left by an exception.
class WalkGuard {
 public:
  // The previous value is saved before the flag is set, so when guards nest on one flag, the inner
  // guard's destructor puts back true and only the outermost restores false.
  explicit WalkGuard(bool& flag) : flag_(flag), previous_(flag) { flag_ = true; }
  ~WalkGuard() { flag_ = previous_; }
  WalkGuard(const WalkGuard&) = delete;
  WalkGuard& operator=(const WalkGuard&) = delete;

 private:
  bool& flag_;
  bool previous_;
};

}  // namespace

TBRNConfigObject::TBRNConfigObject(TBRNConfigRoot* config) : Config(config) {}

// Advancing the epoch makes each other object's referrer list fail the epoch check in
// dropStaleReferrers, so a list that may point at this object is emptied before it is read again.
TBRNConfigObject::~TBRNConfigObject() {
  DisposeAndNil(Referrers);
  if (Config != nullptr) Config->AdvanceChangeEpoch();
}

void TBRNConfigObject::RaiseMetadataError(const std::string& message, int32_t line,
                                          int32_t column) const {
  std::string parentType = GetParentTypeName();
  std::string parentName = GetParentName();
  // The parent part is added only when both the parent kind and name are non-empty; an object with
  // no owner, or whose owner chain ends without a name, gets the short form.
  std::string text =
      !parentType.empty() && !parentName.empty()
          ? FormatText("There is an error in the metadata for the %s %s in the %s %s (%s)",
                       {GetObjectTypeName(), GetName(), parentType, parentName, message})
          : FormatText("There is an error in the metadata for the %s %s (%s)",
                       {GetObjectTypeName(), GetName(), message});
  throw EBRNException(kMetadataError, text, line, column);
}

void TBRNConfigObject::RaiseMetadataError(const std::string& message) const {
  RaiseMetadataError(message, 0, 0);
  throw std::logic_error("RaiseMetadataError returned");
}

int64_t TBRNConfigObject::GetVersion() const {
  return Config != nullptr ? Config->GetFormatVersion() : 0;
}

bool TBRNConfigObject::GetMemberRecordVersion(int64_t&) const {
  return false;
}

bool TBRNConfigObject::GetModified() const {
  return Config != nullptr && Config->GetRootModified();
}

void TBRNConfigObject::SetModified(bool value) {
  // The stored record is forgotten even for System, Transient or Temporary objects and for objects
  // without a root, because the early return below only skips the root's modified flag.
  if (value) ForgetStoredRecord();
  if (Config == nullptr || Owner == nullptr || System || Transient || Temporary) return;
  Config->SetRootModified(value);
}

void TBRNConfigObject::SetInternal(bool value) {
  // Each flag setter forgets the kept record only on an actual change, so setting a flag to the
  // value it already has leaves a kept record valid.
  if (Internal != value) ForgetStoredRecord();
  Internal = value;
}

void TBRNConfigObject::SetReadOnly(bool value) {
  if (ReadOnly != value) ForgetStoredRecord();
  ReadOnly = value;
}

void TBRNConfigObject::SetSystem(bool value) {
  if (System != value) ForgetStoredRecord();
  System = value;
}

void TBRNConfigObject::SetTransient(bool value) {
  if (Transient != value) ForgetStoredRecord();
  Transient = value;
}

void TBRNConfigObject::SetTemporary(bool value) {
  if (Temporary != value) ForgetStoredRecord();
  Temporary = value;
}

void TBRNConfigObject::RaiseInvalidIdentifier(const std::string& name) const {
  std::string parentType = GetParentTypeName();
  std::string parentName = GetParentName();
  std::string text = !parentType.empty() && !parentName.empty()
                         ? FormatText("Invalid %s identifier '%s' in the %s %s",
                                      {GetObjectTypeName(), name, parentType, parentName})
                         : FormatText("Invalid %s identifier '%s'", {GetObjectTypeName(), name});
  throw EBRNException(kInvalidIdentifierError, text);
}

std::string TBRNConfigObject::GetName() const {
  return Name;
}

bool TBRNConfigObject::NameEquals(std::string_view name) const {
  return TextEqualsIgnoreCase(GetName(), name);
}

bool TBRNConfigObject::HasName() const {
  return true;
}

bool TBRNConfigObject::ValidatesName() const {
  return true;
}

std::string TBRNConfigObject::GetObjectTypeName() const {
  return "object";
}

std::string TBRNConfigObject::GetParentName() const {
  if (Owner == nullptr) return "";
  // A collection is skipped as a parent: for a member of a list owned by table T, the list answers
  // with its own owner's name, so messages say "in the table T" rather than naming the list.
  if (dynamic_cast<const TBRNConfigObjects*>(Owner) != nullptr) return Owner->GetParentName();
  return Owner->GetName();
}

std::string TBRNConfigObject::GetParentTypeName() const {
  if (Owner == nullptr) return "";
  if (dynamic_cast<const TBRNConfigObjects*>(Owner) != nullptr) return Owner->GetParentTypeName();
  return Owner->GetObjectTypeName();
}

void TBRNConfigObject::RaiseSystemObject() const {
  std::string parentType = GetParentTypeName();
  std::string parentName = GetParentName();
  std::string text =
      !parentType.empty() && !parentName.empty()
          ? FormatText(
                "This operation cannot be performed on the system %s %s in the %s %s or "
                "any privileges granted to it",
                {GetObjectTypeName(), GetName(), parentType, parentName})
          : FormatText(
                "This operation cannot be performed on the system %s %s or any "
                "privileges granted to it",
                {GetObjectTypeName(), GetName()});
  throw EBRNException(kSystemObjectError, text);
}

void TBRNConfigObject::ResetLinks() {
  if (Referrers != nullptr) Referrers->Clear();
  ReferrersBuilt = false;
}

void TBRNConfigObject::dropStaleReferrers() {
  // The list is trusted only while the epoch it was filled at still matches the root's; without a
  // root no epoch is checked and the list is kept as it is.
  if (Config == nullptr || referrersEpoch_ == Config->GetChangeEpoch()) return;
  // Objects may have been freed since the list was filled: it may hold
  // pointers to them, so it is emptied and built again on demand.
  if (Referrers != nullptr) Referrers->Clear();
  ReferrersBuilt = false;
  // Recording the current epoch here means the next check passes until some object is destroyed,
  // added or removed again.
  referrersEpoch_ = Config->GetChangeEpoch();
}

bool TBRNConfigObject::HasReferrers() {
  dropStaleReferrers();
  // HasReferrers does not build the list: it answers from whatever BuildReferrers last collected,
  // and false when the list was never created or was just emptied as stale.
  return Referrers != nullptr && Referrers->Count() > 0;
}

bool TBRNConfigObject::IsInReferenceCycle() {
  BuildReferrers();
  if (Referrers == nullptr) return false;
  // A copy: the walk below builds the referrer lists of other objects.
  std::vector<TBRNConfigObject*> referrers;
  for (int32_t i = 0; i < Referrers->Count(); ++i) referrers.push_back(Referrers->GetItem(i));
  for (TBRNConfigObject* referrer : referrers) {
    // Each referrer's root is asked whether this object references it; a true answer means
    // references run both ways between the two, which is reported as a cycle.
    if (referrer->GetRootObject()->IsReferencedBy(this)) return true;
  }
  return false;
}

TBRNSelectedConfigObjects* TBRNConfigObject::GetReferrers() {
  dropStaleReferrers();
  // The list is created with this object's root, so a root-less object gets a list with a null
  // root.
  if (Referrers == nullptr) Referrers = new TBRNSelectedConfigObjects(Config);
  return Referrers;
}

void TBRNConfigObject::CollectReferrers() {}

void TBRNConfigObject::PropagateRename(const std::string& newName) {
  (void)newName;
}

void TBRNConfigObject::PropagateNewID(int32_t newID) {
  (void)newID;
}

void TBRNConfigObject::PropagateDrop() {}

TBRNConfigObject* TBRNConfigObject::GetRootObject() {
  return this;
}

void TBRNConfigObject::RegisterReferenceTo(TBRNConfigObject* target) {
  (void)target;
}

void TBRNConfigObject::ReplaceReferencedID(TBRNConfigObject* target, int32_t newID) {
  (void)target;
  (void)newID;
}

void TBRNConfigObject::ReplaceReferencedName(TBRNConfigObject* target, const std::string& newName) {
  (void)target;
  (void)newName;
}

void TBRNConfigObject::RemoveReferenceTo(TBRNConfigObject* target) {
  (void)target;
}

void TBRNConfigObject::RaiseStillReferenced(TBRNConfigObject* referrer,
                                            const std::string& action) const {
  std::string parentType = GetParentTypeName();
  std::string parentName = GetParentName();
  bool hasParent = !parentType.empty() && !parentName.empty();
  std::string referrerType = referrer->GetParentTypeName();
  std::string referrerParent = referrer->GetParentName();
  bool referrerHasParent = !referrerType.empty() && !referrerParent.empty();
  std::vector<std::string> args{GetObjectTypeName(), GetName()};
  std::string pattern = "The %s %s";
  if (hasParent) {
    pattern += " in the %s %s";
    args.push_back(parentType);
    args.push_back(parentName);
  }
  pattern += " cannot be %s because it is still referenced by the %s %s";
  args.push_back(action);
  args.push_back(referrer->GetObjectTypeName());
  args.push_back(referrer->GetName());
  if (referrerHasParent) {
    pattern += " in the %s %s";
    args.push_back(referrerType);
    args.push_back(referrerParent);
  }
  throw EBRNException(kStillReferencedError, FormatText(pattern, args));
}

bool TBRNConfigObject::IsPartOf(TBRNConfigObject* x) {
  if (x == this) return true;
  TBRNConfigObject* root = GetRootObject();
  // An object whose root is itself is part of x only when it is x; otherwise it also counts as
  // part of its root, such as a member standing for its owning object.
  return root != this && root == x;
}

void TBRNConfigObject::AddToSelection(TBRNSelectedConfigObjects* selection) {
  if (Internal) return;
  // The rank is cleared before adding so that the selection starts from no creation order for this
  // object.
  CreationOrder = 0;
  selection->AddObject(this);
}

void TBRNConfigObject::ComputeDifference(int32_t kind, TBRNConfigObject* other, char terminator) {
  (void)kind;
  (void)other;
  (void)terminator;
}

void TBRNConfigObject::AssignID() {
  // An ID once assigned is kept; ReassignID clears it first to force a fresh one, and an object
  // without a root never receives one.
  if (Config != nullptr && ID == 0) {
    ForgetStoredRecord();
    ID = Config->NextObjectID();
  }
}

int64_t TBRNConfigObject::GetMemorySize() const {
  // Counts the object's fixed size, its three strings and the referrer list when one exists;
  // members are added by the collection override.
  int64_t size = int64_t(sizeof(TBRNConfigObject)) + StringMemSize(Name) +
                 StringMemSize(LoadedName) + StringMemSize(Description);
  if (Referrers != nullptr) size += Referrers->GetMemorySize();
  return size;
}

int32_t TBRNConfigObject::GetObjectCount() const {
  return 1;
}

void TBRNConfigObject::ValidateIdentifier(const std::string& name) const {
  // An empty name is an error only for objects that store names; for others it passes, since the
  // next line returns before any further check.
  if (HasName() && name.empty()) RaiseInvalidIdentifier(name);
  if (name.empty() || !ValidatesName()) return;
  if (!IsValidIdentifier(name)) RaiseInvalidIdentifier(name);
  // Transient objects are exempt from the length limit: with a limit of 40, a 41-character name
  // raises 406 on a stored object but passes on a Transient one.
  if (!Transient && TextLength(name) > kMaxIdentifierLength) RaiseInvalidIdentifier(name);
}

void TBRNConfigObject::ResetAllLinks() {
  ResetLinks();
}

void TBRNConfigObject::ResetLinksAfterCommit() {
  ResetAllLinks();
}

void TBRNConfigObject::ReassignID() {
  ForgetStoredRecord();
  int32_t oldID = ID;
  // ID is cleared so that AssignID takes the root's next ID, then the old ID is put back so that
  // PropagateNewID runs while the object still bears it.
  ID = 0;
  AssignID();
  int32_t newID = ID;
  ID = oldID;
  // Nothing to renumber for an object that takes no IDs.
  if (newID == 0) return;
  try {
    PropagateNewID(newID);
  } catch (...) {
    // When propagation throws, the new ID is still kept on the object before the exception is
    // passed on.
    ID = newID;
    throw;
  }
  ID = newID;
}

void TBRNConfigObject::Assign(const TBRNConfigObject* source, bool copyState) {
  (void)copyState;
  if (source == nullptr || source == this) return;
  Index = source->Index;
  ID = source->ID;
  Name = source->Name;
  Description = source->Description;
  Internal = source->Internal;
  ReadOnly = source->ReadOnly;
  // SetModified(true) also forgets any kept record, and ResetLinks drops links cached from the
  // previous contents, which may no longer match the copied IDs and names.
  SetModified(true);
  ResetLinks();
}

bool TBRNConfigObject::IsEqual(const TBRNConfigObject* other, bool compareIDs) const {
  if (other == nullptr) return false;
  if (compareIDs && ID != other->ID) return false;
  // Names compare ignoring case, while Description must match exactly; IDs count only when
  // compareIDs is set.
  if (!TextEqualsIgnoreCase(GetName(), other->GetName())) return false;
  return Description == other->Description;
}

bool TBRNConfigObject::IsSameObject(const TBRNConfigObject* other) const {
  // typeid compares dynamic types, so two objects of different derived classes with the same name
  // are never the same object.
  return other != nullptr && typeid(*this) == typeid(*other) &&
         TextEqualsIgnoreCase(GetName(), other->GetName());
}

void TBRNConfigObject::SaveToStream(TBRNMemoryStream& stream, bool structureOnly) {
  // Structure-only mode leaves out ID, Description and ReadOnly, so records of two objects
  // differing only in those fields are byte-identical; GetStructureChecksum relies on this.
  if (!structureOnly) stream.WriteInteger(ID);
  if (HasName()) {
    stream.WriteString(Name);
    if (!structureOnly) stream.WriteString(Description);
  }
  stream.WriteBoolean(Internal);
  if (!structureOnly) stream.WriteBoolean(ReadOnly);
}

void TBRNConfigObject::LoadFromStream(TBRNMemoryStream& stream) {
  // LoadFromStream reads the full-mode layout only: a structure-only record would be read with the
  // wrong fields.
  ForgetStoredRecord();
  ID = readStoredInteger(stream);
  if (HasName()) {
    Name = readStoredString(stream);
    Description = readStoredString(stream);
  }
  Internal = readStoredBoolean(stream);
  ReadOnly = readStoredBoolean(stream);
  // LoadedName keeps the name as read, so later renames still let the collection find the member
  // by its stored name through FindByLoadedName.
  LoadedName = Name;
  ResetLinks();
  Loaded = true;
}

void TBRNConfigObject::Validate() {
  ValidateIdentifier(Name);
}

void TBRNConfigObject::Compile() {}

void TBRNConfigObject::Uncompile() {}

void TBRNConfigObject::CheckNotSystem() const {
  if (System) RaiseSystemObject();
}

void TBRNConfigObject::BuildReferrers() {
  dropStaleReferrers();
  // Returning while a walk is running keeps CollectReferrers from recursing into this object when
  // the objects it visits ask for its referrers again.
  if (ReferrersBuilt || InReferenceWalk) return;
  WalkGuard guard(InReferenceWalk);
  CollectReferrers();
  if (Referrers != nullptr) {
    // Sorting by ID then removing duplicate IDs leaves each referrer once, in ascending ID order,
    // even when several of its parts registered the same root.
    Referrers->SortByID();
    Referrers->RemoveDuplicateIDs();
  }
  ReferrersBuilt = true;
}

void TBRNConfigObject::CheckNotReferenced(const std::string& action) {
  BuildReferrers();
  if (Referrers != nullptr && Referrers->Count() > 0) {
    // Because the list is sorted by ID, the referrer named in the error is the one with the lowest
    // ID.
    RaiseStillReferenced(Referrers->GetItem(0), action);
  }
}

void TBRNConfigObject::NotifyRenamed(const std::string& newName) {
  WalkGuard guard(InReferenceWalk);
  PropagateRename(newName);
}

void TBRNConfigObject::NotifyDropped() {
  {
    WalkGuard guard(InReferenceWalk);
    PropagateDrop();
  }
  // Cleared after the guard's scope closes, so the next BuildReferrers collects afresh rather than
  // returning the list from before the drop.
  ReferrersBuilt = false;
}

bool TBRNConfigObject::IsReferencedBy(TBRNConfigObject* x) {
  BuildReferrers();
  // The list is built before the walk flag is tested, so an object reached again during its own
  // walk still answers false instead of looping.
  if (InReferenceWalk || Referrers == nullptr) return false;
  WalkGuard guard(InReferenceWalk);
  for (int32_t i = 0; i < Referrers->Count(); ++i) {
    if (Referrers->GetItem(i)->IsPartOf(x)) return true;
  }
  return false;
}

std::string TBRNConfigObject::GetCreateSQL(bool option1, bool option2) {
  (void)option1;
  (void)option2;
  return "";
}

std::string TBRNConfigObject::GetPostCreateSQL() {
  return "";
}

std::string TBRNConfigObject::GetAlterSQL() {
  return "";
}

std::string TBRNConfigObject::GetPreDropSQL() {
  return "";
}

std::string TBRNConfigObject::GetDropSQL(bool option1, bool option2) {
  (void)option1;
  (void)option2;
  return "";
}

void TBRNConfigObject::SetID(int32_t value) {
  if (ID == value) return;
  ForgetStoredRecord();
  ID = value;
  SetModified(true);
}

void TBRNConfigObject::SetName(const std::string& value) {
  if (Name == value) return;
  ForgetStoredRecord();
  Name = value;
  SetModified(true);
}

void TBRNConfigObject::SetDescription(const std::string& value) {
  if (Description == value) return;
  ForgetStoredRecord();
  Description = value;
  SetModified(true);
}

void TBRNConfigObject::ForgetStoredRecord() {
  for (TBRNConfigObject* object = this; object != nullptr; object = object->Owner) {
    // The walk climbs Owner links until some object reports it dropped a kept record; in the base
    // every step returns false, so it climbs to the top.
    if (object->dropStoredRecord()) return;
  }
}

bool TBRNConfigObject::dropStoredRecord() {
  return false;
}

void TBRNConfigObject::SaveStoredRecord(TBRNMemoryStream& stream, bool structureOnly) {
  SaveToStream(stream, structureOnly);
}

void TBRNConfigObject::CheckVersion(int64_t version) const {
  // The version is compared against the newest format this engine reads: a record at 20600 raises,
  // one at 20500 or below passes.
  if (version > kNewestFormatVersion) {
    RaiseMetadataError("The object has been updated by a newer version of the engine");
  }
}

int32_t TBRNConfigObject::PeekStoredID(TBRNMemoryStream& stream) {
  int64_t position = stream.GetPosition();
  // The ID is read and the position restored, so the following LoadFromStream reads the same
  // record from its start.
  int32_t id = stream.ReadInteger();
  stream.SetPosition(position);
  return id;
}

uint32_t TBRNConfigObject::GetStructureChecksum() {
  TBRNMemoryStream stream;
  stream.SetBlockSize(16384);
  // The checksum covers only structure fields, so two objects differing only in ID, Description or
  // ReadOnly have equal checksums.
  SaveToStream(stream, true);
  return stream.CalculateCRC32(0);
}

namespace {

[[noreturn]] void raiseTruncated(const TBRNConfigObject& object) {
  // Declared noreturn because RaiseMetadataError always throws.
  object.RaiseMetadataError("The stored record ends before all of its fields");
}

}  // namespace

int32_t TBRNConfigObject::readStoredInteger(TBRNMemoryStream& stream) const {
  if (stream.GetRemaining() < 4) raiseTruncated(*this);
  return stream.ReadInteger();
}

int64_t TBRNConfigObject::readStoredInt64(TBRNMemoryStream& stream) const {
  if (stream.GetRemaining() < 8) raiseTruncated(*this);
  return stream.ReadInt64();
}

bool TBRNConfigObject::readStoredBoolean(TBRNMemoryStream& stream) const {
  // Any non-zero byte reads as true.
  return readStoredByte(stream) != 0;
}

uint8_t TBRNConfigObject::readStoredByte(TBRNMemoryStream& stream) const {
  if (stream.GetRemaining() < 1) raiseTruncated(*this);
  return stream.ReadByte();
}

std::string TBRNConfigObject::readStoredString(TBRNMemoryStream& stream) const {
  int32_t length = readStoredInteger(stream);
  // The length is checked against the bytes that remain before the string is allocated: a stored
  // length of 10 with 6 bytes left raises error 100 instead of allocating.
  if (length < 0 || length > stream.GetRemaining()) {
    RaiseMetadataError(
        FormatText("The stored record holds an invalid length (%s)", {IntegerToString(length)}));
  }
  std::string text(size_t(length), '\0');
  if (length > 0) stream.Read(text.data(), length);
  return text;
}

int32_t TBRNConfigObject::readStoredCount(TBRNMemoryStream& stream, int32_t maxCount,
                                          int32_t minRecordSize) const {
  int32_t count = readStoredInteger(stream);
  if (count < 0 || count > maxCount ||
      int64_t(count) * MaxInteger(minRecordSize, 0) > stream.GetRemaining()) {
    RaiseMetadataError(
        FormatText("The stored record holds an invalid count (%s)", {IntegerToString(count)}));
  }
  return count;
}

}  // namespace brn
