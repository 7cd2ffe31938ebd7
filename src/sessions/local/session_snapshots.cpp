/*
 * Builds a session's per-database snapshots of held locks and buffer-cache statistics, and keeps a
 * process-wide registry of session info guards. The lock, statistics and reset functions each walk
 * the table managers with NextManager and filter them through ListedTableManager, so closed,
 * transient and Information-schema tables are skipped the same way everywhere. Statistics and
 * reset both take their files from listedFiles, so a reset clears exactly the files a listing
 * would show. The registry maps session addresses to shared guards under one mutex; lookups hand
 * out a shared copy, so a found guard outlives a later withdrawal.
 */
#include "sessions/local/session_snapshots.h"

#include <cstdint>
#include <limits>
#include <unordered_map>
#include <utility>

#include "foundation/locks/lockable.h"
#include "foundation/text/collation.h"
#include "foundation/text/string_helpers.h"
#include "metadata/catalog/catalog.h"
#include "metadata/catalog/routines.h"
#include "metadata/catalog/schemas.h"
#include "metadata/catalog/tables.h"
#include "metadata/catalog/views.h"
#include "storage/files/table_file.h"
#include "storage/indexes/index_file.h"
#include "storage/rows/blob_file.h"
#include "storage/rows/published_updates_file.h"
#include "storage/rows/row_file.h"
#include "storage/rows/row_locks.h"
#include "storage/tables/schema_object_manager.h"
#include "storage/tables/table_manager.h"

namespace brn {

namespace {

// The registry of the published session infos (PublishSessionInfo).
struct SessionInfoTable {
  // Held by every registry function for the whole lookup or change of Guards.
  std::mutex Lock;
  // Keyed by session address only; the session object is never dereferenced here.
  std::unordered_map<const TBRNEngineSessionManager*, std::shared_ptr<TBRNSessionInfoGuard>> Guards;
};

// A function-local static is built on the first call, and C++11 makes that first initialisation
// thread-safe.
SessionInfoTable& sessionInfoTable() {
  static SessionInfoTable table;
  return table;
}

// Compared case-insensitively, so "INFORMATION" is excluded too.
constexpr const char* kInformationSchemaName = "Information";

// Held-lock bit and the lock entry type it gives, in listing order.
constexpr uint8_t kListedLockTypes[] = {ltShared, ltExclusive, ltRead, ltWrite, ltTransaction};

// A null collection adds nothing, and items that are not TBRNLockable are skipped by the
// dynamic_cast.
void addCollectionLocks(TBRNLockList& list, const std::string& databaseName,
                        const TBRNConfigObjects* objects) {
  if (objects == nullptr) return;
  for (int32_t i = 0; i < objects->Count(); ++i) {
    const auto* lockable = dynamic_cast<const TBRNLockable*>(objects->GetItem(i));
    if (lockable != nullptr) AddObjectLocks(list, databaseName, *lockable);
  }
}

// One row entry per locked row, all sharing the table's capitalised type name, which is computed
// once per call.
void addRowEntries(TBRNLockList& list, const std::string& databaseName, const TBRNBaseTable& table,
                   const TBRNRowLocks* rows) {
  if (rows == nullptr) return;
  std::string typeName = CapitalizeWords(table.GetObjectTypeName());
  int32_t row = 0;
  // NextLockedRow advances row in place to the next locked row and returns false when none is
  // left.
  while (rows->NextLockedRow(row)) {
    list.Add({databaseName, table.Name, typeName, kBRNLockEntryRow, row});
  }
}

// Block size times blocks, held at the int32 maximum (a cache that grew
// past its capacity in a long transaction may pass it).
int32_t bufferBytes(int32_t blockSize, int32_t blocks) {
  // Multiplying in 64 bits keeps, for example, 65536 × 65536 = 4294967296 exact before it is
  // clamped to 2147483647.
  int64_t bytes = int64_t(blockSize) * blocks;
  return bytes > std::numeric_limits<int32_t>::max() ? std::numeric_limits<int32_t>::max()
                                                     : int32_t(bytes);
}

void addFileStatistics(TBRNStatisticsList& list, const std::string& databaseName,
                       const std::string& tableName, const char* bufferManager,
                       const TBRNTableFileManager* file) {
  if (file == nullptr) return;
  TBRNStatistics entry;
  entry.DatabaseName = databaseName;
  entry.TableName = tableName;
  entry.BufferManager = bufferManager;
  // Capacity gives the maximum size and the current buffer count gives the size in use, both in
  // blocks.
  entry.MaxBufferSize = bufferBytes(file->GetBlockSize(), file->GetCapacity());
  entry.CurrentBufferSize = bufferBytes(file->GetBlockSize(), file->GetBufferCount());
  entry.Hits = file->CacheHits;
  entry.Misses = file->CacheMisses;
  entry.HitRatio = BufferHitRatio(file->CacheHits, file->CacheMisses);
  entry.Reads = file->DiskReads;
  entry.BytesRead = file->BytesRead;
  entry.Writes = file->DiskWrites;
  entry.BytesWritten = file->BytesWritten;
  list.Add(std::move(entry));
}

// The files of a listed table in listing order: rows, indexes, BLOBs,
// published updates (those not in use are nullptr).
struct ListedFiles {
  // Slot i pairs with kBufferManagerNames[i].
  TBRNTableFileManager* Files[4];
};
constexpr const char* kBufferManagerNames[4] = {"Rows", "Indexes", "BLOBs", "Published Updates"};

// Row and index files are always taken; the BLOB and published-updates slots stay nullptr unless
// the table uses those files.
ListedFiles listedFiles(TBRNTableManager& manager) {
  return {{manager.GetRowsetManager(), manager.GetIndexManager(),
           manager.UsesBlobFile() ? manager.GetBlobManager() : nullptr,
           manager.UsesPublishedUpdatesFile() ? manager.GetPublishedUpdatesManager() : nullptr}};
}

}  // namespace

int64_t BufferHitRatio(int64_t hits, int64_t misses) {
  // No positive counter gives 0, and a negative counter then counts as 0.
  if (hits <= 0 && misses <= 0) return 0;
  if (hits < 0) hits = 0;
  if (misses < 0) misses = 0;
  // Percent rounded half up, computed in integers: (200 h + t) / 2t. Huge
  // counters are halved together until the products fit.
  uint64_t h = uint64_t(hits);
  uint64_t t = uint64_t(hits) + uint64_t(misses);
  // While t ≤ max/256, 200h + t ≤ 201t and 2t both fit in 64 bits; halving both keeps the ratio
  // nearly unchanged.
  while (t > std::numeric_limits<uint64_t>::max() / 256) {
    h >>= 1;
    t >>= 1;
  }
  // Example: 1 hit and 7 misses give t = 8 and (200 + 8) / 16 = 13, so 12.5% rounds up to 13; 2
  // hits and 1 miss give 403 / 6 = 67.
  uint64_t percent = (200 * h + t) / (2 * t);
  // A whole percent times 100 lands on the 10000 scale, so 67% becomes 6700.
  return int64_t(percent) * 100;
}

void AddObjectLocks(TBRNLockList& list, const std::string& databaseName,
                    const TBRNLockable& object) {
  uint8_t held = object.GetHeldLocks();
  // With no held bits, the name and type text are not built at all.
  if (held == 0) return;
  std::string typeName = CapitalizeWords(object.GetObjectTypeName());
  std::string name = object.GetName();
  // Entries follow the order of kListedLockTypes; object entries carry row number 0.
  for (uint8_t lockType : kListedLockTypes) {
    if ((held & LockTypeBit(lockType)) != 0) list.Add({databaseName, name, typeName, lockType, 0});
  }
}

TBRNTableManager* ListedTableManager(TBRNSchemaObjectManager* manager) {
  auto* tableManager = dynamic_cast<TBRNTableManager*>(manager);
  // Rejects managers that are not table managers as well as closed ones.
  if (tableManager == nullptr || !tableManager->GetOpen()) return nullptr;
  TBRNBaseTable* table = tableManager->GetBaseTable();
  if (table == nullptr || table->Transient) return nullptr;
  TBRNSchema* schema = table->GetSchema();
  // A table without a schema is still listed.
  if (schema != nullptr && TextEqualsIgnoreCase(schema->Name, kInformationSchemaName)) {
    return nullptr;
  }
  return tableManager;
}

void AddDatabaseLocks(TBRNLockList& list, const std::string& databaseName,
                      const TBRNLockable* container, const TBRNCatalog& catalog,
                      const TBRNSchemaObjectManagers* tableManagers) {
  // The list comes out as catalog, configuration entry, Default-schema objects, then row locks.
  AddObjectLocks(list, databaseName, catalog);
  if (container != nullptr) AddObjectLocks(list, databaseName, *container);
  if (const TBRNSchema* schema = catalog.DefaultSchema; schema != nullptr) {
    addCollectionLocks(list, databaseName, schema->BaseTables.get());
    addCollectionLocks(list, databaseName, schema->Views.get());
    addCollectionLocks(list, databaseName, schema->TemporaryTables.get());
    addCollectionLocks(list, databaseName, schema->Functions.get());
    addCollectionLocks(list, databaseName, schema->Procedures.get());
  }
  if (tableManagers == nullptr) return;
  // handle carries the iteration position between NextManager calls, which fills in manager.
  int32_t handle = 0;
  TBRNSchemaObjectManager* manager = nullptr;
  while (tableManagers->NextManager(handle, manager)) {
    TBRNTableManager* tableManager = ListedTableManager(manager);
    if (tableManager == nullptr) continue;
    // ListedTableManager has already rejected managers without a base table.
    const TBRNBaseTable& table = *tableManager->GetBaseTable();
    addRowEntries(list, databaseName, table, tableManager->RowAccess().GetRowLocks());
    // Transaction row locks are listed only while the table's held-lock bits include Transaction.
    if ((table.GetHeldLocks() & LockTypeBit(ltTransaction)) != 0) {
      addRowEntries(list, databaseName, table, tableManager->RowAccess().GetTransactionRowLocks());
    }
  }
}

void AddDatabaseStatistics(TBRNStatisticsList& list, const std::string& databaseName,
                           const TBRNSchemaObjectManagers* tableManagers) {
  if (tableManagers == nullptr) return;
  int32_t handle = 0;
  TBRNSchemaObjectManager* manager = nullptr;
  while (tableManagers->NextManager(handle, manager)) {
    TBRNTableManager* tableManager = ListedTableManager(manager);
    if (tableManager == nullptr) continue;
    const std::string& tableName = tableManager->GetBaseTable()->Name;
    ListedFiles files = listedFiles(*tableManager);
    // Empty slots are dropped by addFileStatistics, so a table gives two to four entries.
    for (int32_t i = 0; i < 4; ++i) {
      addFileStatistics(list, databaseName, tableName, kBufferManagerNames[i], files.Files[i]);
    }
  }
}

void ResetDatabaseStatistics(const TBRNSchemaObjectManagers* tableManagers) {
  if (tableManagers == nullptr) return;
  int32_t handle = 0;
  TBRNSchemaObjectManager* manager = nullptr;
  while (tableManagers->NextManager(handle, manager)) {
    TBRNTableManager* tableManager = ListedTableManager(manager);
    if (tableManager == nullptr) continue;
    for (TBRNTableFileManager* file : listedFiles(*tableManager).Files) {
      if (file != nullptr) file->ClearStatistics();
    }
  }
}

// ---------------------------------------------------------------------------
// Session info

TBRNSessionInfo TBRNSessionInfoGuard::Get() const {
  // Returns a copy, so the caller reads it after the lock is released.
  std::lock_guard<std::mutex> guard(lock_);
  return info_;
}

void TBRNSessionInfoGuard::Update(const std::function<void(TBRNSessionInfo&)>& change) {
  std::lock_guard<std::mutex> guard(lock_);
  // change runs while the non-recursive mutex is held, so a Get or Update from inside it would
  // block forever.
  change(info_);
}

void PublishSessionInfo(const TBRNEngineSessionManager* session,
                        std::shared_ptr<TBRNSessionInfoGuard> guard) {
  SessionInfoTable& table = sessionInfoTable();
  std::lock_guard<std::mutex> lock(table.Lock);
  // Publishing again for the same address replaces the earlier guard; holders of the old one keep
  // it alive.
  table.Guards[session] = std::move(guard);
}

void WithdrawSessionInfo(const TBRNEngineSessionManager* session) {
  SessionInfoTable& table = sessionInfoTable();
  std::lock_guard<std::mutex> lock(table.Lock);
  // Erasing an address that was never published does nothing.
  table.Guards.erase(session);
}

std::shared_ptr<TBRNSessionInfoGuard> FindSessionInfo(const TBRNEngineSessionManager* session) {
  SessionInfoTable& table = sessionInfoTable();
  std::lock_guard<std::mutex> lock(table.Lock);
  auto found = table.Guards.find(session);
  // The shared_ptr is copied while the lock is held, so a concurrent withdrawal cannot free the
  // guard under the caller.
  return found == table.Guards.end() ? nullptr : found->second;
}

}  // namespace brn
