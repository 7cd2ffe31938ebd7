#include "sessions/databases/local_database_manager.h"

#include <algorithm>
#include <exception>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <unordered_set>
#include <utility>

#include "foundation/files/file_manager.h"
#include "foundation/files/path_helpers.h"
#include "foundation/locks/lockable.h"
#include "foundation/runtime/clean_up_steps.h"
#include "foundation/text/collation.h"
#include "foundation/text/exception.h"
#include "foundation/text/string_helpers.h"
#include "foundation/text/string_list.h"
#include "metadata/catalog/catalog.h"
#include "metadata/catalog/routines.h"
#include "metadata/catalog/schemas.h"
#include "metadata/catalog/tables.h"
#include "metadata/catalog/views.h"
#include "metadata/config/config.h"
#include "metadata/config/databases.h"
#include "sessions/databases/temporary_files.h"
#include "sessions/local/config_lock_manager.h"
#include "sessions/local/config_manager.h"
#include "sessions/local/local_session_manager.h"
#include "storage/files/commit_record.h"
#include "storage/files/owner_lock.h"
#include "storage/files/unsynced_mark.h"
#include "storage/rows/execution_seam.h"

namespace brn {

namespace {

constexpr int32_t kOperationCloseDatabase = 34;
constexpr int32_t kOperationOpenTable = 123;
constexpr int32_t kCannotLockErrorCode = 300;

// Frees a catalog object taken out of its collection when the scope ends.
template <typename Collection>
std::unique_ptr<TBRNConfigObject> takeOut(Collection& collection, int32_t index) {
  return std::unique_ptr<TBRNConfigObject>(collection.RemoveObject(index));
}

}  // namespace

// ---------------------------------------------------------------------------
// Construction

TBRNLocalDatabaseManager::TBRNLocalDatabaseManager(TBRNDatabaseContainer* database,
                                                   TBRNFileManager* fileManager,
                                                   TBRNLocalSessionManager* session,
                                                   bool notCursorCache)
    : Session(session),
      Database(database),
      NotCursorCache(notCursorCache),
      FileManager(fileManager) {
  if (database == nullptr || fileManager == nullptr || session == nullptr)
    throw std::invalid_argument("A database manager needs its database, file manager and session");
  Catalog = std::make_unique<TBRNCatalog>(database->Config);
  Catalog->Owner = database;
  Catalog->Name = database->Name;
  Catalog->SetSystem(database->System);
  Catalog->SetTransient(database->Transient);
  database->Catalog = Catalog.get();

  LockManager = std::make_unique<TBRNDatabaseLockManager>(database, fileManager, this);
  LockManager->SetLockFileName(GetLockFileName());
  if (!configInSharedMemory() && Session->ConfigLockManager != nullptr)
    LockManager->SetSessionSlot(Session->ConfigLockManager->GetSessionSlot());

  CatalogManager =
      std::make_unique<TBRNCatalogManager>(Catalog.get(), LockManager.get(), fileManager, this);
  CatalogManager->FileName = GetCatalogFileName();
  CatalogManager->BackupFileName = GetCatalogBackupFileName();
  CatalogManager->InitializeHeader();
  // A load may fail half way: the generation moves before it as well.
  CatalogManager->OnBeforeLoad = [this](TBRNLockableConfigObject*) { ++definitionGeneration_; };
  CatalogManager->OnLoadedOrSaved = [this](TBRNLockableConfigObject*) {
    ++definitionGeneration_;
    InvalidateInformationTables();
  };
  CatalogManager->OnBeforeSave = [this](TBRNLockableConfigObject*) { StampCatalogVersion(); };

  TableManagers = std::make_unique<TBRNTableManagers>(*this);
  ViewManagers = std::make_unique<TBRNViewManagers>(*this);
  RoutineManagers = std::make_unique<TBRNRoutineManagers>(*this);
  Catalog->OnObjectDropped = [this](TBRNConfigObject* object) { releaseDroppedObject(object); };
}

void TBRNLocalDatabaseManager::releaseDroppedObject(TBRNConfigObject* object) noexcept {
  if (auto* table = dynamic_cast<TBRNBaseTable*>(object)) leaveDroppedTransactionTable(*table);
  auto* schemaObject = dynamic_cast<TBRNPrivilegedSchemaObject*>(object);
  if (schemaObject == nullptr || schemaObject->ManagerHandle == 0) return;
  try {
    for (TBRNSchemaObjectManagers* managers :
         {static_cast<TBRNSchemaObjectManagers*>(TableManagers.get()),
          static_cast<TBRNSchemaObjectManagers*>(ViewManagers.get()),
          static_cast<TBRNSchemaObjectManagers*>(RoutineManagers.get())}) {
      if (managers != nullptr && managers->ReleaseIdleManager(schemaObject)) return;
    }
  } catch (...) {
    // Called inside a catalog load, which must go on: the idle manager of an
    // object another process dropped is freed all the same, and what its
    // close could not release (files the drop removed) is gone with it.
  }
}

TBRNLocalDatabaseManager::~TBRNLocalDatabaseManager() {
  *alive_ = false;
  try {
    CloseDatabase(true);
  } catch (...) {
    // Logged by the close; a destructor has nobody to tell. What the close
    // could not release goes with the objects below.
  }
  // The managers refer to catalog objects, the catalog manager to the lock
  // manager and the catalog: free them before what they refer to.
  RoutineManagers.reset();
  ViewManagers.reset();
  TableManagers.reset();
  // Handles of objects that survived a failed close.
  Scripts.Clear();
  Procedures.Clear();
  Statements.Clear();
  Cursors.Clear();
  CatalogManager.reset();
  LockManager.reset();
  if (Database->Catalog == Catalog.get()) Database->Catalog = nullptr;
  Catalog.reset();
}

// ---------------------------------------------------------------------------
// File names

std::string TBRNLocalDatabaseManager::GetDatabasePath() const {
  std::string path = Database->Path;
  if (IsRelativePath(path))
    path = AddTrailingBackslash(Session->SessionSettings->GetConfigPath()) + path;
  return RemoveTrailingBackslash(path);
}

bool TBRNLocalDatabaseManager::isSessionPrivateInMemory() const {
  return FileManager->GetInMemory() &&
         (Database->SessionPrivate || TextEqualsIgnoreCase(Database->Name, "Configuration") ||
          TextEqualsIgnoreCase(Database->Name, "__Cursor__Cache"));
}

std::string TBRNLocalDatabaseManager::fileFolder() const {
  if (!FileManager->GetInMemory()) {
    // Every table open asks for its folder: the answer is kept with the two
    // settings it is made from and made again whenever either differs.
    const std::string& configPath = Session->SessionSettings->GetConfigPath();
    if (folderMemo_.Folder.empty() || folderMemo_.DatabasePath != Database->Path ||
        folderMemo_.ConfigPath != configPath) {
      folderMemo_.Folder = AddTrailingBackslash(GetDatabasePath());
      folderMemo_.DatabasePath = Database->Path;
      folderMemo_.ConfigPath = configPath;
    }
    return folderMemo_.Folder;
  }
  if (isSessionPrivateInMemory()) return Session->GetSessionFolder() + Database->Name + "\\";
  return Database->Name + "\\";
}

bool TBRNLocalDatabaseManager::configInSharedMemory() const {
  const TBRNLocalSessionEngineManagerSettings& settings = *Session->SessionSettings;
  return settings.GetConfigMemory() && !settings.GetConfigPrivate();
}

std::string TBRNLocalDatabaseManager::GetLockFileName() const {
  const TBRNLocalSessionEngineManagerSettings& settings = *Session->SessionSettings;
  return fileFolder() + settings.GetCatalogName() + settings.GetLockExtension();
}

std::string TBRNLocalDatabaseManager::GetCatalogFileName() const {
  const TBRNLocalSessionEngineManagerSettings& settings = *Session->SessionSettings;
  return fileFolder() + settings.GetCatalogName() + settings.GetCatalogExtension();
}

std::string TBRNLocalDatabaseManager::GetCatalogBackupFileName() const {
  const TBRNLocalSessionEngineManagerSettings& settings = *Session->SessionSettings;
  return AddTrailingBackslash(GetDatabasePath()) + settings.GetCatalogName() +
         settings.GetCatalogExtension() + settings.GetOldExtension();
}

// ---------------------------------------------------------------------------
// Open and close

void TBRNLocalDatabaseManager::RegisterInformationTables() {
  if (NotCursorCache) brn::RegisterInformationTables(*this);
}

namespace {

// The files of temporary tables and working copies that a killed process
// left in the database folder go, so that they neither fill the folder nor
// stand in the way of a later table; a live process's files stay.
// Clean-up only: a failure leaves them for the next open.
void removeDeadProcessFiles(TBRNLocalDatabaseManager& database) noexcept {
  try {
    TBRNBaseTables& tables = *database.Catalog->DefaultSchema->BaseTables;
    RemoveDeadProcessTemporaryFiles(*database.FileManager, database.GetSchemaFolder(""),
                                    database.Database->Name, [&tables](const std::string& stem) {
                                      return tables.FindByName(stem, false) != nullptr ||
                                             tables.FindByLoadedName(stem, false) != nullptr;
                                    });
  } catch (...) {  // clean-up only: what stays is tried again at the next open
  }
  // And the commit records of sessions whose process is gone, once no
  // interrupted flush names them.
  try {
    RemoveGoneCommitRecords(*database.FileManager, database.GetSchemaFolder(""));
  } catch (...) {  // clean-up only: what stays is tried again at the next open
  }
}

}  // namespace

TBRNConfigManager* TBRNLocalDatabaseManager::beginEntryRead() {
  TBRNConfigManager* config = Session->ConfigManager.get();
  // Within the session's own read or update the configuration is as fresh
  // as that began, and no other session or process can change it before
  // it ends.
  if (config == nullptr || !config->Opened || config->InUpdate || config->ReadCount > 0)
    return nullptr;
  const std::string name = Database->Name;
  const TBRNConfigObjects& databases = *Session->Config->Databases;
  const std::shared_ptr<bool> alive = alive_;
  config->BeginRead();
  if (*alive) return config;
  // The entry is gone and this manager with it: only locals from here on.
  config->EndRead();
  databases.RaiseNotFoundByName(name);
  throw std::logic_error("RaiseNotFoundByName returned");
}

void TBRNLocalDatabaseManager::OpenDatabase(uint8_t lockType) {
  // A nested open (every statement opens its database once more, and each
  // table it reads once again) finds the folder that the first open made
  // or found: the lock file and the catalog file stay open in it, and no
  // session removes the folder of a database another one holds open (drop
  // and rename need the Exclusive lock that every opener's Shared one
  // keeps out). Only the first open looks for it, and for the entry.
  const bool first = !Opened || OpenCount == 0;
  TBRNConfigManager* entryRead = first ? beginEntryRead() : nullptr;
  // The read ends once the database lock is held (from then on no drop
  // can remove the entry before this session closes), or when the open
  // fails before that.
  struct TEndReadOnUnwind {
    TBRNConfigManager*& Config;
    ~TEndReadOnUnwind() {
      if (Config == nullptr) return;
      try {
        Config->EndRead();
      } catch (...) {  // reached only while the open's own error unwinds
      }
    }
  } endReadOnUnwind{entryRead};
  if (first) {
    const std::string path = GetDatabasePath();
    if (!FileManager->DirectoryExists(path) && !FileManager->ForceDirectory(path))
      RaisePathNotFoundError(path);
  }

  // What a failed first open took is given back: the files are open only
  // while the database is.
  auto closeFilesOfFailedOpen = [this] {
    if (OpenCount != 0) return;
    try {
      CatalogManager->Close();
    } catch (...) {  // the open's error is the one reported
    }
    try {
      LockManager->Close();
    } catch (...) {  // the open's error is the one reported
    }
  };
  LockManager->Open();
  try {
    // The lock before the catalog: a drop holding the Exclusive lock may
    // have deleted the catalog, which an open would otherwise make anew.
    LockDatabase(lockType);
    if (entryRead != nullptr) std::exchange(entryRead, nullptr)->EndRead();
    CatalogManager->Open();
  } catch (...) {
    closeFilesOfFailedOpen();
    throw;
  }
  if (!Opened) {
    try {
      if (!Database->ReadOnly && Catalog->ReadOnly) Database->ReadOnly = true;
      if (!Database->ReadOnly) {
        removeDeadProcessFiles(*this);
        // The owner file of this manager's temporary names, made with the
        // open rather than by a statement, which leaves no file behind.
        GetTemporaryNamePrefix();
      }
      if (!InformationRegistered) {
        RegisterInformationTables();
        InformationRegistered = true;
      }
      TBRNDatabaseManager::OpenDatabase(lockType);
    } catch (...) {
      try {
        UnlockDatabase(lockType);
      } catch (...) {  // the open's error is the one reported
      }
      closeFilesOfFailedOpen();
      throw;
    }
  }
  ++OpenCount;
}

void TBRNLocalDatabaseManager::CloseDatabase(bool force) {
  if (Closing) return;
  Closing = true;
  struct TReset {
    bool& Flag;
    ~TReset() { Flag = false; }
  } reset{Closing};

  if (Opened && OpenCount > 0) --OpenCount;
  if ((!force && OpenCount > 0) || UnpreparingHandles) return;

  TBRNCleanUpSteps steps;
  steps.Run([this] { releaseContents(); });
  steps.Run([this] { closeFiles(); });
  if (steps.Failed()) {
    try {
      steps.RaiseFirst();
    } catch (const std::exception& error) {
      Session->LogOperationError(error, kOperationCloseDatabase);
      throw;
    }
  }
}

const std::string& TBRNLocalDatabaseManager::GetTemporaryNamePrefix() {
  if (temporaryNamePrefix_.empty())
    temporaryNamePrefix_ = TemporaryStoredNamePrefix(Database->Name);
  if (temporaryOwner_ == nullptr) {
    try {
      const std::string path = GetSchemaFolder("") + TemporaryOwnerFileName(temporaryNamePrefix_);
      std::unique_ptr<TBRNFileStream> owner = FileManager->CreateFile(path, false, false, false);
      if (TakeOwnerLock(*owner)) {
        temporaryOwner_ = std::move(owner);
        temporaryOwnerPath_ = path;
      } else {
        owner.reset();
        FileManager->DeleteFile(path);
      }
    } catch (const EBRNException&) {
      // A folder that takes no file takes no temporary table's file either
      // (a query's result stays in memory): asked again at the next name.
    }
  }
  return temporaryNamePrefix_;
}

void TBRNLocalDatabaseManager::dropTemporaryOwner() noexcept {
  if (temporaryOwner_ == nullptr) return;
  ReleaseOwnerLock(*temporaryOwner_);
  temporaryOwner_.reset();
  try {
    FileManager->DeleteFile(temporaryOwnerPath_);
  } catch (...) {
    // Left behind, it holds no lock: the next clean-up of the folder
    // removes it.
  }
}

void TBRNLocalDatabaseManager::releaseContents() {
  // The session's handles go first: it must never index an object freed
  // here, whoever called the close.
  for (TBRNSessionHandleIndex* index :
       {&Session->Scripts, &Session->Procedures, &Session->Statements, &Session->Cursors})
    index->RemoveDatabase(this);

  TBRNCleanUpSteps steps;
  if (InTransaction()) steps.Run([this] { Rollback(); });
  steps.Run([this] { UnprepareAllHandles(); });
  // The handles go before the managers they read through: a statement's
  // cursors and run-time values release their tables as they are freed.
  steps.Run([this] { TBRNDatabaseManager::CloseDatabase(true); });
  // What their creators still keep, last registered first. One at a time:
  // closing one may free another, which then leaves the list itself.
  steps.Run([this] {
    while (!dependents_.empty()) {
      TBRNEnvironmentDependent* dependent = dependents_.back();
      dependents_.pop_back();
      dependent->EnvironmentClosing();
    }
  });
  for (TBRNSchemaObjectManagers* managers :
       {static_cast<TBRNSchemaObjectManagers*>(RoutineManagers.get()),
        static_cast<TBRNSchemaObjectManagers*>(ViewManagers.get()),
        static_cast<TBRNSchemaObjectManagers*>(TableManagers.get())})
    steps.Run([&] { closeAllManagers(*managers); });
  noteEpochsOfThisBootWhenExclusive();
  clearUnsyncedMarks();
  EndLeftUnsyncedEpochs();
  steps.Run([this] { dropTemporaryObjects(); });
  dropTemporaryOwner();
  steps.RaiseFirst();
}

void TBRNLocalDatabaseManager::AddDependent(TBRNEnvironmentDependent& dependent) {
  dependents_.push_back(&dependent);
}

void TBRNLocalDatabaseManager::RemoveDependent(TBRNEnvironmentDependent& dependent) noexcept {
  auto found = std::find(dependents_.begin(), dependents_.end(), &dependent);
  if (found != dependents_.end()) dependents_.erase(found);
}

void TBRNLocalDatabaseManager::closeAllManagers(TBRNSchemaObjectManagers& managers) {
  TBRNCleanUpSteps steps;
  steps.Run([&] { managers.CloseAllManagers(); });
  // A manager that still has users is closed all the same: the lock file
  // its locks live in closes with the database.
  int32_t handle = 0;
  TBRNSchemaObjectManager* manager = nullptr;
  while (managers.NextManager(handle, manager)) {
    if (manager->GetOpen()) steps.Run([&] { manager->ForceClose(); });
  }
  // What the closed managers kept on disk for their next statement (a
  // table's flush journal) goes with the database.
  handle = 0;
  while (managers.NextManager(handle, manager)) manager->DropKeptFiles();
  // So do the managers kept for the next query results.
  if (auto* tables = dynamic_cast<TBRNTableManagers*>(&managers)) tables->DropKeptResultManagers();
  steps.RaiseFirst();
}

void TBRNLocalDatabaseManager::NoteUnsyncedWrites(TBRNBaseTable* table) {
  unsyncedTables_.insert(table);
}

void TBRNLocalDatabaseManager::noteEpochsOfThisBootWhenExclusive() noexcept {
  // The lock file stays open until the database lock goes, after this.
  if (Database->ReadOnly || Database->InMemory || LockManager == nullptr ||
      !LockManager->Opened || (Database->GetHeldLocks() & LockTypeBit(ltExclusive)) == 0)
    return;
  try {
    TBRNSchema* schema = Catalog->DefaultSchema;
    TBRNFileManager* files = GetSchemaFileManager("");
    if (schema == nullptr || files == nullptr) return;
    const std::string folder = GetSchemaFolder("");
    TBRNStringsList listed;
    files->ListFiles(UnsyncedMarksMask(folder), true, listed);
    TBRNBaseTables& tables = *schema->BaseTables;
    for (const std::string& mark : UnsyncedMarksAmong(folder, listed.GetItems())) {
      if (UnsyncedMarkBoot(*files, mark) != TBRNUnsyncedMarkBoot::ThisBoot) continue;
      const std::string name = UnsyncedMarkTableName(mark);
      TBRNConfigObject* table = tables.FindByName(name, false);
      if (table == nullptr) table = tables.FindByLoadedName(name, false);
      // A mark beside no table of the catalog is left as it is.
      if (auto* found = dynamic_cast<TBRNBaseTable*>(table)) unsyncedTables_.insert(found);
    }
  } catch (...) {
    // The marks not noted stay: a restart of the machine asks for a repair.
  }
}

void TBRNLocalDatabaseManager::clearUnsyncedMarks() noexcept {
  const std::unordered_set<const TBRNBaseTable*> noted = std::exchange(unsyncedTables_, {});
  TBRNSchema* schema = Catalog->DefaultSchema;
  if (noted.empty() || schema == nullptr) return;
  try {
    // The catalog's tables, so that a table dropped since is never reached.
    TBRNBaseTables& tables = *schema->BaseTables;
    for (int32_t i = 0; i < tables.Count(); ++i) {
      TBRNBaseTable* table = tables.GetTable(i);
      if (noted.count(table) == 0) continue;
      if (auto* manager = dynamic_cast<TBRNTableManager*>(TableManagers->GetManager(table)))
        manager->Recovery().ClearUnsyncedMark();
    }
  } catch (...) {
    // The marks left ask for a repair after a restart, which finds nothing.
  }
}

void TBRNLocalDatabaseManager::EndLeftUnsyncedEpochs() noexcept {
  if (!AnyUnsyncedEpochLeft()) return;
  try {
    TBRNSchema* schema = Catalog->DefaultSchema;
    TBRNFileManager* files = GetSchemaFileManager("");
    // A closed lock file excludes nothing: a close of a database closed
    // already (its session's end) must not end an epoch someone holds.
    if (!Opened || schema == nullptr || files == nullptr || LockManager == nullptr ||
        !LockManager->Opened)
      return;
    for (const TBRNUnsyncedEpochLeft& left : UnsyncedEpochsLeftIn(GetSchemaFolder(""))) {
      auto* table =
          dynamic_cast<TBRNBaseTable*>(schema->BaseTables->FindByName(left.Table, true));
      if (table == nullptr) {
        // Dropped or renamed, which ended the epoch.
        ForgetUnsyncedEpochLeft(left.Mark);
        continue;
      }
      const TBRNChangeSequence changes = GetChangeSequence(table, table->LockNumber);
      // A Transaction lock is counted, and released, also when not taken.
      bool transactionCounted = false, transactionTaken = false, writeTaken = false;
      auto release = [&] {
        for (const auto& [type, held] : {std::pair{kBRNLockTypeWrite, writeTaken},
                                         std::pair{kBRNLockTypeTransaction, transactionCounted}}) {
          if (!held) continue;
          try {
            UnlockObject(table, type);
          } catch (...) {
            // The lock goes with the lock file's close at the latest.
          }
        }
        transactionCounted = transactionTaken = writeTaken = false;
      };
      auto lockBoth = [&] {
        transactionCounted = TryLockObject(table, kBRNLockTypeTransaction, transactionTaken);
        return transactionCounted && TryLockObject(table, kBRNLockTypeWrite, writeTaken);
      };
      try {
        // Still held: the holder ends it when it lets the table go
        // (TBRNTableRecovery::EndUnsyncedEpochLetGo).
        EndUnsyncedEpochWhenFree(*files, left.Files, left.Mark, changes, lockBoth, release);
      } catch (...) {
        // A failed sync leaves the mark, which a restart only reports.
      }
      release();
    }
  } catch (...) {
    // The marks left ask for a repair after a restart, which finds nothing.
  }
}

void TBRNLocalDatabaseManager::endEpochsLetGo() noexcept {
  const std::vector<THeldSequence> held = std::exchange(heldSequences_, {});
  try {
    TBRNSchema* schema = Catalog->DefaultSchema;
    if (!Opened || schema == nullptr || LockManager == nullptr || !LockManager->Opened) return;
    for (const THeldSequence& entry : held) {
      // Unmoved: no close found the table held (nearly always; one load).
      if (entry.Changes.Load() == entry.Value) continue;
      auto* table = dynamic_cast<TBRNBaseTable*>(schema->BaseTables->FindByName(entry.Table, true));
      if (table == nullptr || unsyncedTables_.count(table) != 0) continue;
      if (auto* manager = dynamic_cast<TBRNTableManager*>(TableManagers->GetManager(table)))
        manager->Recovery().EndUnsyncedEpochLetGo();
    }
  } catch (...) {
    // The mark stays: a restart asks for a repair that finds nothing.
  }
}

void TBRNLocalDatabaseManager::dropTemporaryObjects() {
  TBRNSchema* schema = Catalog->DefaultSchema;
  if (schema == nullptr) return;
  TBRNCleanUpSteps steps;
  TBRNTemporaryViews& views = *schema->TemporaryViews;
  for (int32_t i = views.Count() - 1; i >= 0; --i) {
    steps.Run([&] {
      TBRNView* view = views.GetView(i);
      LockObject(view, kBRNLockTypeExclusive);
      ViewManagers->ReleaseManager(view);
      std::unique_ptr<TBRNConfigObject> owned = takeOut(views, i);
      UnlockObject(view, kBRNLockTypeExclusive);
    });
  }
  TBRNTemporaryTables& tables = *schema->TemporaryTables;
  for (int32_t i = tables.Count() - 1; i >= 0; --i) {
    steps.Run([&] {
      TBRNBaseTable* table = tables.GetTable(i);
      LockObject(table, kBRNLockTypeExclusive);
      auto* manager = dynamic_cast<TBRNTableManager*>(TableManagers->GetManager(table));
      if (manager != nullptr) {
        manager->ForceClose();
        manager->DeleteFiles();
        manager->DeleteOldCopies();
      }
      std::unique_ptr<TBRNConfigObject> owned = takeOut(tables, i);
      UnlockObject(table, kBRNLockTypeExclusive);
      TableManagers->ReleaseManager(table);
    });
  }
  steps.RaiseFirst();
}

void TBRNLocalDatabaseManager::closeFiles() {
  TBRNCleanUpSteps steps;
  if (LockManager->Opened) {
    bool exclusive = (Database->GetHeldLocks() & LockTypeBit(ltExclusive)) != 0;
    steps.Run([&] { UnlockDatabase(exclusive ? kBRNLockExclusive : kBRNLockShared); });
  }
  steps.Run([this] { CatalogManager->Close(); });
  steps.Run([this] {
    if (isSessionPrivateInMemory())
      LockManager->CloseAndDelete();
    else
      LockManager->Close();
  });
  OpenCount = 0;
  Opened = false;
  if (configInSharedMemory()) LockManager->SetSessionSlot(0);
  steps.RaiseFirst();
}

void TBRNLocalDatabaseManager::UnprepareAllHandles() {
  if (UnpreparingHandles) return;
  UnpreparingHandles = true;
  // The handle managers of this engine keep nothing prepared between
  // executions yet: every handle stays as it is until the close frees it.
  UnpreparingHandles = false;
}

void TBRNLocalDatabaseManager::LockDatabase(uint8_t lockType) {
  if (lockType == kBRNLockNone) return;
  uint8_t held = Database->GetHeldLocks();
  // An Exclusive lock implies the Shared one, and a held lock is held.
  if ((held & LockTypeBit(ltExclusive)) != 0) return;
  if (lockType == kBRNLockShared && (held & LockTypeBit(ltShared)) != 0) return;
  LockManager->LockObject(Database, lockType, -1);
}

void TBRNLocalDatabaseManager::UnlockDatabase(uint8_t lockType) {
  if (lockType == kBRNLockNone) return;
  LockManager->UnlockObject(Database, lockType);
}

bool TBRNLocalDatabaseManager::InTransaction() const {
  return Database->IsInTransaction();
}

// ---------------------------------------------------------------------------
// Catalog version, drop and rename

int64_t TBRNLocalDatabaseManager::GetCatalogVersion() {
  try {
    if (Opened) {
      CatalogManager->BeginRead();
      int64_t version = Catalog->FormatVersion;
      CatalogManager->EndRead();
      return version;
    }
    // A closed database is only read: a missing catalog is not created.
    if (!FileManager->DirectoryExists(GetDatabasePath()) ||
        !FileManager->FileExists(GetCatalogFileName()))
      return 0;
  } catch (const EBRNException&) {  // an engine failure reads as version 0
    return 0;
  }
  // As a first open: the entry read fresh, and the Shared lock taken
  // before the catalog is looked at again, so that a drop, which deletes
  // the catalog under its Exclusive lock, is never met half way (its
  // catalog would otherwise be made anew in its folder).
  TBRNConfigManager* entryRead = nullptr;
  bool locked = false;
  int64_t version = 0;
  try {
    entryRead = beginEntryRead();
    LockManager->Open();
    // Tried, not waited for: a listing of databases must not stall on one
    // that another session or process holds Exclusive (its version then
    // reads as 0, as for any catalog that cannot be read).
    locked = LockManager->LockObject(Database, kBRNLockShared, 0);
    if (entryRead != nullptr) std::exchange(entryRead, nullptr)->EndRead();
    if (FileManager->FileExists(GetCatalogFileName())) {
      CatalogManager->Open();
      version = Catalog->FormatVersion;
    }
  } catch (const EBRNException&) {  // an engine failure reads as version 0
    version = 0;
  }
  // Given back whatever happened: any failure reads as version 0.
  TBRNCleanUpSteps steps;
  if (entryRead != nullptr) steps.Run([entryRead] { entryRead->EndRead(); });
  steps.Run([this] { CatalogManager->Close(); });
  if (locked) steps.Run([this] { UnlockDatabase(kBRNLockShared); });
  steps.Run([this] { LockManager->Close(); });
  return steps.Failed() ? 0 : version;
}

void TBRNLocalDatabaseManager::DropDatabase(bool keepContents,
                                            const std::function<void()>& removeEntry) {
  // Open in this session, the database cannot be had exclusively: the
  // same refusal as when another session has it open.
  if (Opened) Database->RaiseCannotLock(ltExclusive);
  std::string path = GetDatabasePath();
  if (keepContents || !FileManager->DirectoryExists(path)) {
    if (removeEntry) removeEntry();
    return;
  }

  TBRNCleanUpSteps steps;
  bool locked = false;
  steps.Run([&] {
    LockManager->Open();
    // The lock before the catalog: a drop refused leaves no catalog made.
    LockDatabase(kBRNLockExclusive);
    locked = true;
    CatalogManager->Open();
    TBRNSchema* schema = Catalog->DefaultSchema;
    TBRNBaseTables& tables = *schema->BaseTables;
    for (int32_t i = tables.Count() - 1; i >= 0; --i) {
      auto* table = static_cast<TBRNBaseTable*>(tables.GetItem(i));
      auto* manager = dynamic_cast<TBRNTableManager*>(TableManagers->GetManager(table));
      if (manager != nullptr) {
        manager->ForceClose();
        manager->DeleteFiles();
        manager->DeleteOldCopies();
      }
      std::unique_ptr<TBRNConfigObject> owned = takeOut(tables, i);
      TableManagers->ReleaseManager(table);
    }
    for (TBRNConfigObjects* list : {static_cast<TBRNConfigObjects*>(schema->Views.get()),
                                    static_cast<TBRNConfigObjects*>(schema->Procedures.get()),
                                    static_cast<TBRNConfigObjects*>(schema->Functions.get())}) {
      for (int32_t i = list->Count() - 1; i >= 0; --i) takeOut(*list, i);
    }
  });
  if (!locked) {
    // Another session has the database open (or the lock file cannot be
    // opened): nothing may be deleted under it.
    steps.Run([this] { CatalogManager->Close(); });
    steps.Run([this] { LockManager->Close(); });
    steps.RaiseFirst();
    return;
  }
  // A catalog that cannot be deleted leaves the database in place: the drop
  // reports it rather than succeed over a folder that still opens.
  steps.Run([this] {
    if (CatalogManager->Opened) CatalogManager->DeleteFile();
  });
  steps.Run([this] {
    CatalogManager->Close();
    CatalogManager->DeleteBackup();
    CatalogManager->DeleteCommitImages();
  });
  // The entry goes while the Exclusive lock still keeps every opener out:
  // one that gets the lock after it finds no entry, and makes no catalog.
  if (removeEntry && !steps.Failed()) steps.Run(removeEntry);
  const bool dropped = !steps.Failed();
  steps.Run([this] { UnlockDatabase(kBRNLockExclusive); });
  if (!dropped) {
    // The entry stays, and with it the lock file its next opener takes.
    steps.Run([this] { LockManager->Close(); });
    steps.RaiseFirst();
    return;
  }
  // No opener has the lock file open any more: one whose configuration
  // read found the entry kept the removal's commit waiting until it had
  // given up on the lock, and a later one finds no entry before it touches
  // a file. Still best effort: a handle opened outside that protocol (a
  // configuration that cannot be locked) could hold it.
  LockManager->CloseAndDelete();
  // Never recursive: a folder that still holds anything this database does
  // not know of stays, with those files.
  FileManager->RemoveDirectory(path);
  steps.RaiseFirst();
}

void TBRNLocalDatabaseManager::RenameDatabase(const std::string& newName) {
  // A folder not made yet is made here, as a first open would, so that the
  // rename takes the Exclusive lock all the same: an opener may be making
  // the folder right now, and one that got its Shared lock first must keep
  // the rename out (it would have the database open under the old name).
  // The folder and lock file stay: deleting a lock file that an opener may
  // have opened meanwhile would part its locks from the next opener's. A
  // folder that cannot be made cannot be opened either: the rename then
  // has no opener to meet.
  const std::string path = GetDatabasePath();
  if (!FileManager->DirectoryExists(path) && !FileManager->ForceDirectory(path)) return;
  // The entry is as fresh as the caller's configuration update made it. The
  // catalog file does not hold the name, so a closed database's catalog is
  // never opened here: before the Exclusive lock it could be one an opener
  // holding its Shared lock is making right now, and a rename must not make
  // a catalog it has no lock for. Only the lock file is opened.
  const bool wasOpen = Opened;
  TBRNCleanUpSteps steps;
  bool locked = false;
  steps.Run([&] {
    if (!wasOpen) LockManager->Open();
    const bool held = (Database->GetHeldLocks() & LockTypeBit(ltExclusive)) != 0;
    LockDatabase(kBRNLockExclusive);
    locked = !held;
    Database->SetName(newName);
    Catalog->Name = newName;
  });
  if (locked) steps.Run([this] { UnlockDatabase(kBRNLockExclusive); });
  if (!wasOpen && LockManager->Opened) steps.Run([this] { LockManager->Close(); });
  steps.RaiseFirst();
}

// ---------------------------------------------------------------------------
// Errors and guards

void TBRNLocalDatabaseManager::RaiseNotOpenError(const std::string& operation) {
  throw EBRNException(402,
                      FormatText("The %s %s must be open in order to perform this operation (%s)",
                                 {Database->GetObjectTypeName(), Database->Name, operation}));
}

void TBRNLocalDatabaseManager::RaiseReadOnlyError(const std::string& operation) {
  throw EBRNException(
      403, FormatText("The %s %s is read-only and this operation cannot be performed (%s)",
                      {Database->GetObjectTypeName(), Database->Name, operation}));
}

void TBRNLocalDatabaseManager::RaisePathNotFoundError(const std::string& path) {
  throw EBRNException(401, FormatText("The path specified for the %s %s does not exist (%s)",
                                      {Database->GetObjectTypeName(), Database->Name, path}));
}

void TBRNLocalDatabaseManager::RaiseTransactionError(const std::string& detail) {
  throw EBRNException(404, FormatText("Transaction error: %s", {detail}));
}

void TBRNLocalDatabaseManager::RaiseTransactionActiveError(const std::string& operation) {
  RaiseTransactionError(FormatText(
      "This operation cannot be performed while the %s %s has an active transaction (%s)",
      {Database->GetObjectTypeName(), Database->Name, operation}));
  throw std::logic_error("RaiseTransactionError returned");
}

void TBRNLocalDatabaseManager::RaiseNoTransactionError(const std::string& operation) {
  RaiseTransactionError(FormatText(
      "This operation cannot be performed without an active transaction on the %s %s (%s)",
      {Database->GetObjectTypeName(), Database->Name, operation}));
  throw std::logic_error("RaiseTransactionError returned");
}

void TBRNLocalDatabaseManager::RaiseBackupError(const std::string& operation) {
  throw EBRNException(1300, FormatText("Error backing up the %s %s (%s)",
                                       {Database->GetObjectTypeName(), Database->Name, operation}));
}

void TBRNLocalDatabaseManager::RaiseRestoreError(const std::string& operation) {
  throw EBRNException(1301, FormatText("Error restoring the %s %s (%s)",
                                       {Database->GetObjectTypeName(), Database->Name, operation}));
}

void TBRNLocalDatabaseManager::RequireOpen(const std::string& operation) {
  if (!Opened) RaiseNotOpenError(operation);
}

void TBRNLocalDatabaseManager::RequireWritable(const std::string& operation) {
  if (Database->ReadOnly) RaiseReadOnlyError(operation);
}

void TBRNLocalDatabaseManager::RequireNoTransaction(const std::string& operation) {
  if (InTransaction()) RaiseTransactionActiveError(operation);
}

void TBRNLocalDatabaseManager::RequireTransaction(const std::string& operation) {
  if (!InTransaction()) RaiseNoTransactionError(operation);
}

// ---------------------------------------------------------------------------
// Catalog callbacks

void TBRNLocalDatabaseManager::InvalidateInformationTables() {
  TBRNSchema* schema = Catalog->InformationSchema;
  if (schema == nullptr) return;
  for (int32_t i = 0; i < schema->BaseTables->Count(); ++i)
    SetSystemTableFilled(schema->BaseTables->GetItem(i), false);
}

void TBRNLocalDatabaseManager::StampCatalogVersion() {
  Catalog->SetVersion(Session->Engine->MetadataVersion);
}

// ---------------------------------------------------------------------------
// TBRNTableEnvironment

std::string TBRNLocalDatabaseManager::GetDatabaseName() const {
  return Database->Name;
}

std::string TBRNLocalDatabaseManager::GetSchemaFolder(const std::string& schemaName) {
  if (TextEqualsIgnoreCase(schemaName, "Information"))
    return Session->GetSessionFolder() + AddTrailingBackslash(Database->Name) + "Information\\";
  return fileFolder();
}

TBRNFileManager* TBRNLocalDatabaseManager::GetSchemaFileManager(const std::string& schemaName) {
  if (schemaName.empty() || TextEqualsIgnoreCase(schemaName, "Default")) return FileManager;
  if (TextEqualsIgnoreCase(schemaName, "Information"))
    return Session->ConfigurationDatabase != nullptr ? Session->ConfigurationDatabase->FileManager
                                                     : nullptr;
  return nullptr;
}

bool TBRNLocalDatabaseManager::HoldsCatalogRead() const {
  return CatalogManager != nullptr && CatalogManager->Root != nullptr &&
         (CatalogManager->Root->GetHeldLocks() & LockTypeBit(ltRead)) != 0;
}

bool TBRNLocalDatabaseManager::LockObject(TBRNLockable* object, uint8_t lockType) {
  if (lockType != ltShared && lockType != ltExclusive && lockType != ltRead)
    return LockManager->LockObject(object, lockType, -1);
  return lockBesideCatalogRead(object, lockType, -1);
}

bool TBRNLocalDatabaseManager::lockBesideCatalogRead(TBRNLockable* object, uint8_t lockType,
                                                     int32_t waitMs) {
  if (!HoldsCatalogRead() || object == CatalogManager->Root)
    return LockManager->LockObject(object, lockType, waitMs);
  try {
    return LockManager->LockObject(object, lockType, 0);
  } catch (const EBRNException& error) {
    if (error.ErrorCode != kCannotLockErrorCode || waitMs == 0) throw;
  }
  TBRNLockable* catalog = CatalogManager->Root;
  LockManager->UnlockObject(catalog, ltRead);
  bool taken = false;
  try {
    taken = LockManager->LockObject(object, lockType, waitMs);
  } catch (...) {
    try {
      LockManager->LockObject(catalog, ltRead, -1);
    } catch (...) {
      // The table's lock error is the one reported; the read brackets'
      // ends give back nothing they do not hold.
    }
    throw;
  }
  try {
    LockManager->LockObject(catalog, ltRead, -1);
  } catch (...) {
    if (taken) {
      try {
        LockManager->UnlockObject(object, lockType);
      } catch (...) {
        // The catalog's lock error is the one reported.
      }
    }
    throw;
  }
  // Under the Read lock again: no writer came while it was given up when
  // the catalog's change sequence is where this session last read it.
  if (CatalogManager->KnownCurrent()) return taken;
  if (taken) LockManager->UnlockObject(object, lockType);
  // The table's own lock error, as the caller would get it from the wait.
  int32_t code = kCannotLockErrorCode;
  std::string message;
  try {
    object->RaiseCannotLock(lockType);
  } catch (const EBRNException& error) {
    code = error.ErrorCode;
    message = error.ErrorMessage;
  }
  throw EBRNCatalogChanged(code, message);
}

bool TBRNLocalDatabaseManager::TryLockObject(TBRNLockable* object, uint8_t lockType,
                                             bool& taken) {
  taken = false;
  try {
    taken = LockManager->LockObject(object, lockType, 0);
  } catch (const EBRNException&) {
    // Held by another (the lock error), or the lock file failed: either
    // way the lock is not had.
    return false;
  }
  return true;
}

void TBRNLocalDatabaseManager::UnlockObject(TBRNLockable* object, uint8_t lockType) {
  LockManager->UnlockObject(object, lockType);
}

const void* TBRNLocalDatabaseManager::GetLockDomain(const TBRNLockable* object) const {
  return LockManager ? LockManager->GetLockDomain(object) : nullptr;
}

TBRNChangeSequence TBRNLocalDatabaseManager::GetChangeSequence(const TBRNLockable* object,
                                                              int32_t number) {
  return LockManager ? LockManager->GetChangeSequence(object, number) : TBRNChangeSequence{};
}

uint64_t TBRNLocalDatabaseManager::GetDefinitionGeneration() const {
  return Catalog->GetTransient() ? 0 : definitionGeneration_;
}

const TBRNTableSettings& TBRNLocalDatabaseManager::GetTableSettings() const {
  tableSettings_.KeepTablesOpen = Session->KeepTablesOpen;
  tableSettings_.RecordLockProtocol = Session->RecordLockProtocol;
  tableSettings_.RecordLockRetryCount = Session->RecordLockRetryCount;
  tableSettings_.RecordLockWaitTime = Session->RecordLockWaitTime;
  tableSettings_.RecordChangeDetection = Session->RecordChangeDetection;
  tableSettings_.ForceBufferFlush = Session->ForceBufferFlush;
  return tableSettings_;
}

TBRNExpressionEvaluator& TBRNLocalDatabaseManager::GetEvaluator() {
  if (Session->Evaluator == nullptr) throw std::logic_error("The session has no evaluator");
  return *Session->Evaluator;
}

std::unique_ptr<TBRNEvaluationContext> TBRNLocalDatabaseManager::CreateEvaluationContext() {
  auto context = std::make_unique<TBRNEvaluationContext>();
  context->Environment = this;
  return context;
}

void TBRNLocalDatabaseManager::ReleaseIdleStatements() noexcept {
  for (TBRNHandleObjects* handles : {&Statements, &Procedures}) {
    int32_t handle = 0;
    TBRNHandleObject* object = nullptr;
    while (handles->NextObject(handle, object))
      if (auto* statement = dynamic_cast<TBRNReleasableStatement*>(object))
        statement->ReleaseTables();
  }
}

void TBRNLocalDatabaseManager::CheckPrivilege(TBRNPrivilegedConfigObject* object, int32_t kind,
                                              const std::string& statementName) {
  Session->CheckPrivilege(object, kind, statementName);
}

void TBRNLocalDatabaseManager::PushUser(TBRNUser* user) {
  Session->PushCurrentUser();
  try {
    Session->SetCurrentUser(user != nullptr ? user : Session->Config->SystemUser);
  } catch (...) {
    Session->PopCurrentUser();
    throw;
  }
}

void TBRNLocalDatabaseManager::PopUser() {
  Session->PopCurrentUser();
}

TBRNUser* TBRNLocalDatabaseManager::GetCurrentUser() {
  return Session->CurrentUser;
}

TBRNUser* TBRNLocalDatabaseManager::GetObjectOwner(TBRNPrivilegedConfigObject* object) {
  return object->GetOwner();
}

void TBRNLocalDatabaseManager::LogFailedOperation(int32_t operationCode,
                                                  const EBRNException& error) {
  Session->LogOperationError(error, operationCode);
}

void TBRNLocalDatabaseManager::WriteWarningEvent(const std::string& text) {
  // The table managers warn only while opening a table's files.
  Session->WriteLogEvent(lcWarning, kOperationOpenTable, 0, text);
}

void TBRNLocalDatabaseManager::LogMessage(const std::string& text) {
  Session->LogMessage(text);
}

bool TBRNLocalDatabaseManager::UpdateProgress(int32_t percent) {
  return Session->UpdateProgress(percent);
}

void TBRNLocalDatabaseManager::BeginProgress() {
  Session->BeginProgress();
}

void TBRNLocalDatabaseManager::EndProgress() {
  Session->EndProgress();
}

void TBRNLocalDatabaseManager::ReportStatus(const std::string& text) {
  Session->StatusMessage(text, true);
}

const TBRNDigest& TBRNLocalDatabaseManager::GetSignatureDigest() const {
  return Session->SessionSettings->GetSignatureDigest();
}

bool TBRNLocalDatabaseManager::IsValidSignature(const TBRNDigest& digest) const {
  return Session->SessionSettings->IsValidSignature(digest);
}

const TBRNDigest& TBRNLocalDatabaseManager::GetEncryptionDigest() const {
  return Session->SessionSettings->GetEncryptionDigest();
}

std::string TBRNLocalDatabaseManager::GetFileExtension(TBRNTableFileKind kind) const {
  return Session->SessionSettings->GetTableFileExtension(kind);
}

void TBRNLocalDatabaseManager::AdvanceTimestamp(int64_t value) {
  Session->Engine->AdvanceTimestamp(value);
}

}  // namespace brn
