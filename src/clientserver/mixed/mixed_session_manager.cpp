/*
 * Lets a local session reach stores held on another server. CreateStoreManager gives stores of the
 * remote kind a mixed store manager: it extends the local store manager and owns an embedded
 * remote session. The first OpenStore runs connectRemote, which copies the local session's
 * settings and the store's connection settings into that session, opens it, logs in and opens the
 * named remote store. A close that leaves the store no longer open runs disconnectRemote. File
 * operations go through remoteStore to the remote store, and write, copy, rename and delete first
 * check the local privilege.
 */
#include "clientserver/mixed/mixed_session_manager.h"

#include <algorithm>

#include "clientserver/remote/remote_session_manager.h"
#include "foundation/text/environment.h"
#include "foundation/text/number_text.h"
#include "metadata/config/stores.h"
#include "sessions/engine_manager.h"
#include "sessions/local/local_session_manager.h"

namespace brn {

// ---- Session

std::unique_ptr<TBRNStoreManager> TBRNMixedSessionManager::CreateStoreManager(TBRNStore* store) {
  // Only kRemoteStore stores get the mixed manager; the session's large file support setting picks
  // its file manager from the engine.
  if (store->StoreType == kRemoteStore)
    return std::make_unique<TBRNMixedStoreManager>(
        store, this, Engine->GetStoreFileManager(SessionSettings->GetLargeFileSupport()));
  return TBRNLocalSessionManager::CreateStoreManager(store);
}

// ---- Store

TBRNMixedStoreManager::TBRNMixedStoreManager(TBRNStore* store, TBRNLocalSessionManager* session,
                                             TBRNFileManager* fileManager)
    : TBRNLocalStoreManager(store, fileManager, session),
      RemoteSession(std::make_unique<TBRNRemoteSessionManager>(session->Engine)) {}

TBRNMixedStoreManager::~TBRNMixedStoreManager() {
  // Runs before the reset because it needs RemoteSession; it returns at once if RemoteSession is
  // already empty.
  disconnectRemote();
  RemoteSession.reset();
}

void TBRNMixedStoreManager::connectRemote() {
  TBRNRemoteSessionManager& remote = *RemoteSession;
  remote.KeepTablesOpen = Session->KeepTablesOpen;
  remote.RecordLockProtocol = Session->RecordLockProtocol;
  remote.RecordLockRetryCount = Session->RecordLockRetryCount;
  remote.RecordLockWaitTime = Session->RecordLockWaitTime;
  remote.RecordChangeDetection = Session->RecordChangeDetection;
  remote.ForceBufferFlush = Session->ForceBufferFlush;
  remote.SetProgressTimeInterval(Session->GetProgressTimeInterval());

  // Compression and encryption follow the store. The signature falls back to the session's when
  // the store's is empty, and the password is the session's unless the store is encrypted.
  remote.SetRemoteCompression(Store->Compression);
  remote.SessionSettings->SetSignature(
      Store->Signature.empty() ? Session->SessionSettings->GetSignature() : Store->Signature);
  remote.SetRemoteEncryption(Store->Encrypted);
  remote.SessionSettings->SetEncryptionPassword(
      Store->Encrypted ? Store->EncryptionPassword
                       : Session->SessionSettings->GetEncryptionPassword());
  remote.RemoteHost = Store->Host;
  remote.RemoteAddress = Store->Address;
  remote.RemotePort = Store->Port;
  remote.RemoteService = Store->Service;
  remote.SetRemoteTimeout(Store->Timeout);
  remote.SetRemotePing(Store->Ping);
  // A store written before new stores carried their defaults may hold 0,
  // which no remote session accepts; 30 s is the least a store may ask.
  remote.SetRemotePingInterval(std::max(Store->PingInterval, kMinStorePingInterval));

  TBRNEnvironment& environment = *Session->Engine->Environment;
  // For example, computer name HOST and process id 412 give the identity "HOST:412".
  const std::string identity =
      environment.GetComputerName() + ":" + IntegerToString(int32_t(environment.GetProcessId()));
  try {
    remote.OpenSession(identity, Session->SessionName, Session->SessionDescription);
    remote.Login(Store->UserName, Store->Password);
  } catch (...) {
    // Closing before the rethrow means a failed open or login leaves no remote session open.
    remote.CloseSession();
    throw;
  }
  try {
    // The remote store is always opened shared. On failure the steps are undone in reverse order:
    // log out, then close the session.
    RemoteStore = remote.OpenStore(Store->RemoteStore, ltShared, false);
  } catch (...) {
    RemoteStore = nullptr;
    remote.Logout();
    remote.CloseSession();
    throw;
  }
}

void TBRNMixedStoreManager::disconnectRemote() {
  if (!RemoteSession) return;
  try {
    if (RemoteStore != nullptr) RemoteSession->CloseStore(RemoteStore);
    RemoteStore = nullptr;
    // Logout and CloseSession run only while the session reports itself opened.
    if (RemoteSession->Opened) {
      RemoteSession->Logout();
      RemoteSession->CloseSession();
    }
  } catch (const std::exception&) {
    // These steps never raise; a failure here would only be a lost
    // connection, which leaves nothing open on this side.
  }
}

void TBRNMixedStoreManager::OpenStore(uint8_t lockType) {
  // The first open connects; the store lock and the count are the base's.
  if (Opened) {
    // Opened already set means a nested open: the base only counts it, and the remote side stays
    // as it is.
    TBRNLocalStoreManager::OpenStore(lockType);
    return;
  }
  connectRemote();
  try {
    TBRNLocalStoreManager::OpenStore(lockType);
  } catch (...) {
    // Undoes the connection if the local open fails, so the remote side is never left connected
    // while this store is closed.
    disconnectRemote();
    throw;
  }
}

void TBRNMixedStoreManager::CloseStore(bool force) {
  const bool wasOpen = Opened;
  try {
    TBRNLocalStoreManager::CloseStore(force);
  } catch (...) {
    // Disconnects only on the close that turns Opened from true to false. After two opens, the
    // first close leaves Opened set and the remote connection stays. This check also runs when the
    // base close raises.
    if (wasOpen && !Opened) disconnectRemote();
    throw;
  }
  if (wasOpen && !Opened) disconnectRemote();
}

TBRNStoreManager& TBRNMixedStoreManager::remoteStore() {
  // RemoteStore is null outside an open, so every forwarded operation then raises the not-open
  // error for "access".
  if (RemoteStore == nullptr) RaiseNotOpenError("access");
  return *RemoteStore;
}

void TBRNMixedStoreManager::ListFiles(const std::string& fileMask) {
  TBRNStoreManager& remote = remoteStore();
  remote.ListFiles(fileMask);
  // Replaces this store's file list with the list fetched from the remote store.
  Files.Assign(remote.Files);
}

int64_t TBRNMixedStoreManager::BeginReadFile(const std::string& fileName) {
  return remoteStore().BeginReadFile(fileName);
}

uint32_t TBRNMixedStoreManager::ReadFile(TBRNMemoryStream& target, uint32_t count) {
  return remoteStore().ReadFile(target, count);
}

void TBRNMixedStoreManager::CancelReadFile() {
  remoteStore().CancelReadFile();
}

void TBRNMixedStoreManager::EndReadFile() {
  remoteStore().EndReadFile();
}

void TBRNMixedStoreManager::BeginWriteFile(const std::string& fileName) {
  // Checked here before the server is reached, so a refused write never starts remotely; the later
  // WriteFile calls are not checked again.
  CheckFilePrivilege(TBRNStoreFileOperation::Write, fileName);
  remoteStore().BeginWriteFile(fileName);
}

uint32_t TBRNMixedStoreManager::WriteFile(TBRNMemoryStream& source, uint32_t count) {
  return remoteStore().WriteFile(source, count);
}

void TBRNMixedStoreManager::CancelWriteFile() {
  remoteStore().CancelWriteFile();
}

void TBRNMixedStoreManager::EndWriteFile() {
  remoteStore().EndWriteFile();
}

void TBRNMixedStoreManager::CopyFile(const std::string& sourceName,
                                     const std::string& targetName) {
  CheckFilePrivilege(TBRNStoreFileOperation::Copy, sourceName, targetName);
  remoteStore().CopyFile(sourceName, targetName);
}

void TBRNMixedStoreManager::RenameFile(const std::string& oldName, const std::string& newName) {
  CheckFilePrivilege(TBRNStoreFileOperation::Rename, oldName, newName);
  remoteStore().RenameFile(oldName, newName);
}

void TBRNMixedStoreManager::DeleteFile(const std::string& fileName) {
  CheckFilePrivilege(TBRNStoreFileOperation::Delete, fileName);
  remoteStore().DeleteFile(fileName);
}

TBRNStream* TBRNMixedStoreManager::GetTransferStream() {
  return nullptr;
}

}  // namespace brn
