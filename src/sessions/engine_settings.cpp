/*
 * Implements the engine's settings record and a session's own copy of it. Each setter goes through
 * setFlag, setText or setSecret, or calls SetGuarded directly. These hand the field, the new value
 * and refuseWhileOpen to the guarded-setter functions. refuseWhileOpen calls the virtual
 * CheckNotOpen, so the base class gates changes on the owner's Active flag, while the local
 * session subclass gates them on its session's Opened flag. The signature and the encryption
 * password each keep a digest beside them: the constructor computes it from the defaults, and
 * setSecret computes it again whenever a new text is stored. Assign copies every field except
 * Owner at once, after the same open check.
 */
#include "sessions/engine_settings.h"

#include <algorithm>

#include "foundation/text/collation.h"
#include "foundation/text/exception.h"
#include "foundation/text/guarded_setter.h"
#include "foundation/text/string_helpers.h"
#include "sessions/engine_manager.h"
#include "sessions/session_manager.h"

namespace brn {

namespace {

// The operation name that every setter and Assign put into the 408 message.
const char* const kModifyEngine = "MODIFY ENGINE";

// Equality test for the signature and password: only trailing blanks are dropped before comparing,
// so "abc" and "abc  " count as the same, while leading blanks and case still make a difference.
bool sameSecret(const std::string& a, const std::string& b) {
  return TrimTrailingBlanks(a) == TrimTrailingBlanks(b);
}

}  // namespace

TBRNEngineManagerSettings::TBRNEngineManagerSettings(TBRNEngineManager* owner,
                                                     std::string tempTablesPath)
    : Owner(owner), TempTablesPath(std::move(tempTablesPath)) {
  // The member initializers have already set Signature and EncryptionPassword to their defaults,
  // so these digests match the stored texts from the start.
  SignatureDigest.DigestString(Signature);
  // Kept apart from SignatureDigest so the default signature still validates after SetSignature
  // changes the current one.
  DefaultSignatureDigest.DigestString(kBRNDefaultSignature);
  EncryptionDigest.DigestString(EncryptionPassword);
}

void TBRNEngineManagerSettings::RaiseOpenError(const std::string& operation) const {
  // Virtual and [[noreturn]], so overrides may reword the error, but callers rely on it never
  // returning.
  throw EBRNException(408,
                      FormatText("The %s %s cannot be open when performing this operation (%s)",
                                 {"Brindle", "engine", operation}));
}

void TBRNEngineManagerSettings::CheckNotOpen(const std::string& operation) const {
  // With no owner nothing is ever refused, so ownerless settings can always change.
  if (Owner != nullptr && Owner->Active) RaiseOpenError(operation);
}

void TBRNEngineManagerSettings::Assign(const TBRNEngineManagerSettings* other) {
  // A null source returns before the open check, so it never raises.
  if (other == nullptr) return;
  // The check comes before the self test, so assigning a record to itself while open still raises
  // 408.
  CheckNotOpen(kModifyEngine);
  if (other == this) return;
  StandardNullBehavior = other->StandardNullBehavior;
  LargeFileSupport = other->LargeFileSupport;
  ExclusiveFileAccess = other->ExclusiveFileAccess;
  Signature = other->Signature;
  // The digests are copied, not recomputed, so the copy keeps the source's digest state exactly.
  SignatureDigest.Assign(other->SignatureDigest);
  DefaultSignatureDigest.Assign(other->DefaultSignatureDigest);
  EncryptionPassword = other->EncryptionPassword;
  EncryptionDigest.Assign(other->EncryptionDigest);
  ConfigMemory = other->ConfigMemory;
  ConfigPrivate = other->ConfigPrivate;
  ConfigPath = other->ConfigPath;
  ConfigName = other->ConfigName;
  ConfigExtension = other->ConfigExtension;
  LockExtension = other->LockExtension;
  LogExtension = other->LogExtension;
  MaxLogFileSize = other->MaxLogFileSize;
  LogCategories = other->LogCategories;
  CatalogName = other->CatalogName;
  CatalogExtension = other->CatalogExtension;
  TableExtension = other->TableExtension;
  TableIndexExtension = other->TableIndexExtension;
  TableBlobExtension = other->TableBlobExtension;
  TablePublishExtension = other->TablePublishExtension;
  OldExtension = other->OldExtension;
  BackupExtension = other->BackupExtension;
  UpdateExtension = other->UpdateExtension;
  TempTablesPath = other->TempTablesPath;
  ShowUserPasswords = other->ShowUserPasswords;
  ShowDatabaseCatalogVersions = other->ShowDatabaseCatalogVersions;
}

bool TBRNEngineManagerSettings::IsValidSignature(const TBRNDigest& digest) const {
  // A digest made from the default signature passes even after the signature was changed, and so
  // does one made from the current signature.
  return digest.Equals(SignatureDigest) || digest.Equals(DefaultSignatureDigest);
}

void TBRNEngineManagerSettings::refuseWhileOpen() const {
  // Goes through the virtual CheckNotOpen, so the subclass's session test applies to every setter
  // too.
  CheckNotOpen(kModifyEngine);
}

void TBRNEngineManagerSettings::setFlag(bool& field, bool value) {
  SetGuarded(field, value, [this] { refuseWhileOpen(); });
}

void TBRNEngineManagerSettings::setText(std::string& field, const std::string& value) {
  SetGuardedText(field, value, [this] { refuseWhileOpen(); });
}

void TBRNEngineManagerSettings::setSecret(std::string& field, TBRNDigest& digest,
                                          const std::string& value) {
  // SetGuardedUnless uses sameSecret as its equality test, and the digest is recomputed only when
  // it reports that the field was stored, so a value differing only by trailing blanks leaves both
  // field and digest untouched.
  if (SetGuardedUnless(field, value, &sameSecret, [this] { refuseWhileOpen(); }))
    digest.DigestString(field);
}

void TBRNEngineManagerSettings::SetStandardNullBehavior(bool value) {
  setFlag(StandardNullBehavior, value);
}
void TBRNEngineManagerSettings::SetLargeFileSupport(bool value) {
  setFlag(LargeFileSupport, value);
}
void TBRNEngineManagerSettings::SetExclusiveFileAccess(bool value) {
  setFlag(ExclusiveFileAccess, value);
}

void TBRNEngineManagerSettings::SetSignature(const std::string& value) {
  setSecret(Signature, SignatureDigest, value);
}
void TBRNEngineManagerSettings::SetEncryptionPassword(const std::string& value) {
  setSecret(EncryptionPassword, EncryptionDigest, value);
}

void TBRNEngineManagerSettings::SetConfigMemory(bool value) {
  setFlag(ConfigMemory, value);
}
void TBRNEngineManagerSettings::SetConfigPrivate(bool value) {
  setFlag(ConfigPrivate, value);
}
void TBRNEngineManagerSettings::SetConfigPath(const std::string& value) {
  setText(ConfigPath, value);
}
void TBRNEngineManagerSettings::SetConfigName(const std::string& value) {
  setText(ConfigName, value);
}
void TBRNEngineManagerSettings::SetConfigExtension(const std::string& value) {
  setText(ConfigExtension, value);
}
void TBRNEngineManagerSettings::SetLockExtension(const std::string& value) {
  setText(LockExtension, value);
}
void TBRNEngineManagerSettings::SetLogExtension(const std::string& value) {
  setText(LogExtension, value);
}

// The size is raised to the least one before it is compared.
void TBRNEngineManagerSettings::SetMaxLogFileSize(int32_t value) {
  // The guard and comparison see the raised value: asking for 1000 stores 262144, and asking for
  // 1000 again when 262144 is already stored compares equal.
  SetGuarded(MaxLogFileSize, std::max(value, kBRNMinLogFileSize), [this] { refuseWhileOpen(); });
}
void TBRNEngineManagerSettings::SetLogCategories(uint32_t value) {
  // Any bit pattern is accepted; the bits are not checked against the three defined log
  // categories.
  SetGuarded(LogCategories, value, [this] { refuseWhileOpen(); });
}

void TBRNEngineManagerSettings::SetCatalogName(const std::string& value) {
  setText(CatalogName, value);
}
void TBRNEngineManagerSettings::SetCatalogExtension(const std::string& value) {
  setText(CatalogExtension, value);
}
void TBRNEngineManagerSettings::SetTableExtension(const std::string& value) {
  setText(TableExtension, value);
}
void TBRNEngineManagerSettings::SetTableIndexExtension(const std::string& value) {
  setText(TableIndexExtension, value);
}
void TBRNEngineManagerSettings::SetTableBlobExtension(const std::string& value) {
  setText(TableBlobExtension, value);
}
void TBRNEngineManagerSettings::SetTablePublishExtension(const std::string& value) {
  setText(TablePublishExtension, value);
}
void TBRNEngineManagerSettings::SetBackupExtension(const std::string& value) {
  setText(BackupExtension, value);
}
void TBRNEngineManagerSettings::SetUpdateExtension(const std::string& value) {
  setText(UpdateExtension, value);
}
void TBRNEngineManagerSettings::SetTempTablesPath(const std::string& value) {
  setText(TempTablesPath, value);
}
void TBRNEngineManagerSettings::SetShowUserPasswords(bool value) {
  setFlag(ShowUserPasswords, value);
}
void TBRNEngineManagerSettings::SetShowDatabaseCatalogVersions(bool value) {
  setFlag(ShowDatabaseCatalogVersions, value);
}

const std::string& TBRNEngineManagerSettings::GetTableFileExtension(TBRNTableFileKind kind) const {
  switch (kind) {
    case TBRNTableFileKind::Rows:
      return TableExtension;
    case TBRNTableFileKind::Indexes:
      return TableIndexExtension;
    case TBRNTableFileKind::Blobs:
      return TableBlobExtension;
    case TBRNTableFileKind::PublishedUpdates:
      return TablePublishExtension;
  }
  // Reached only for a value outside the four listed kinds, such as an integer cast to the enum,
  // since every listed case returns.
  throw std::invalid_argument("Unknown table file kind");
}

TBRNLocalSessionEngineManagerSettings::TBRNLocalSessionEngineManagerSettings(
    TBRNEngineManager* owner, TBRNSessionManager* session, std::string tempTablesPath)
    : TBRNEngineManagerSettings(owner, std::move(tempTablesPath)), Session(session) {}

// Looks only at the session, not the engine, so a session's copy may change while the engine is
// active, as long as that session is closed.
void TBRNLocalSessionEngineManagerSettings::CheckNotOpen(const std::string& operation) const {
  if (Session != nullptr && Session->Opened) RaiseOpenError(operation);
}

}  // namespace brn
