/*
 * Keeps a cursor's uncommitted edits in a temporary copy of its table and applies them later as
 * update records. One manager per local session is made lazily by Get; it opens a private
 * in-memory session, running as the System user, whose cursor-cache database holds the copies.
 * BeginCachedUpdates creates a temporary table from the cursor's columns and indexes and opens a
 * detached local cursor on it. CopyRowsToCache fills it unpublished, so only later edits become
 * published records. Apply saves those records to a stream, applies them to the base table in a
 * transaction, then clears them. EndCachedUpdates drops the table.
 */
#include "execution/cursors/cached_updates.h"

#include <stdexcept>
#include <utility>

#include "execution/cursors/local_cursor.h"
#include "foundation/core/memory_stream.h"
#include "foundation/runtime/clean_up_steps.h"
#include "foundation/text/environment.h"
#include "foundation/text/exception.h"
#include "foundation/text/string_helpers.h"
#include "metadata/catalog/columns.h"
#include "metadata/catalog/indexes.h"
#include "metadata/catalog/schemas.h"
#include "metadata/catalog/tables.h"
#include "metadata/config/config.h"
#include "metadata/config/databases.h"
#include "sessions/databases/local_database_manager.h"
#include "sessions/engine_manager.h"
#include "sessions/manager_interfaces.h"
#include "storage/cursors/cursor_columns.h"
#include "storage/tables/table_manager.h"

namespace brn {

namespace {

// The open strings of the private session.
constexpr const char* kCacheSessionName = "CacheManager";
constexpr const char* kCacheSessionDescription = "Cache Manager Session";

// Every caller needs the cache table's publisher or base table, so a cursor whose manager is not a
// TBRNTableManager is refused here.
TBRNTableManager& cacheTableOf(TBRNLocalCursor& cache) {
  auto* manager = dynamic_cast<TBRNTableManager*>(&cache.GetTableManager());
  if (manager == nullptr) throw std::logic_error("a cache cursor lies on a base table");
  return *manager;
}

// Switches the cache table's publishing off for the scope, so that
// copying rows in is not logged as edits; on again at its end.
class TUnpublishedScope {
 public:
  explicit TUnpublishedScope(TBRNBaseTable& table) : table_(table) { table_.Published = false; }
  // Sets Published back to true rather than to its earlier value; the cache table is published
  // from its creation in BeginCachedUpdates.
  ~TUnpublishedScope() { table_.Published = true; }
  TUnpublishedScope(const TUnpublishedScope&) = delete;
  TUnpublishedScope& operator=(const TUnpublishedScope&) = delete;

 private:
  TBRNBaseTable& table_;
};

}  // namespace

// ---------------------------------------------------------------------------
// The private session

TBRNCachedUpdatesSessionManager::TBRNCachedUpdatesSessionManager(TBRNEngineManager* engine,
                                                                 TBRNSessionManager& owner)
    : TBRNLocalSessionManager(engine, false, false), Owner(owner) {}

TBRNCachedUpdatesSessionManager::~TBRNCachedUpdatesSessionManager() {
  try {
    CloseSession();
  } catch (...) {
    // A destructor cannot report; every closing step ran regardless.
  }
}

// After the base configuration files, the cursor-cache database container gets a path inside the
// session folder, and its manager is opened with a shared lock.
void TBRNCachedUpdatesSessionManager::OpenConfigurationFiles() {
  TBRNLocalSessionManager::OpenConfigurationFiles();
  TBRNDatabaseContainer* container = Config->CursorCacheDatabase;
  container->Path = GetSessionFolder() + container->Name;
  CacheDatabase = GetDatabaseManager(container);
  CacheDatabase->OpenDatabase(kBRNLockShared);
}

void TBRNCachedUpdatesSessionManager::CloseConfigurationFiles() {
  TBRNCleanUpSteps steps;
  // std::exchange clears CacheDatabase before closing, so a later call, or EndCachedUpdates, sees
  // nullptr and does not touch the database again.
  if (TBRNLocalDatabaseManager* cache = std::exchange(CacheDatabase, nullptr)) {
    steps.Run([&] {
      TBRNDatabaseManager* handle = cache;
      TBRNSessionManager::CloseDatabase(handle);
      cache->CloseDatabase(true);
    });
    steps.Run([&] {
      // Dropping runs as the System user for this step only.
      TBRNSystemUserScope asSystem(*this);
      cache->DropDatabase(false);
    });
  }
  // The base files are closed after the cache database, and RaiseFirst reports a failure only
  // after every step has been run.
  steps.Run([&] { TBRNLocalSessionManager::CloseConfigurationFiles(); });
  steps.RaiseFirst();
}

// ---------------------------------------------------------------------------
// The manager

TBRNCachedUpdatesManager::TBRNCachedUpdatesManager(TBRNEngineManager* engine,
                                                   TBRNSessionManager& session)
    : engine_(engine),
      privateSession_(std::make_unique<TBRNCachedUpdatesSessionManager>(engine, session)) {}

TBRNCachedUpdatesManager::~TBRNCachedUpdatesManager() {
  try {
    StopSession();
  } catch (...) {
    // A destructor cannot report; the private session still closes below.
  }
}

// Throws for a session that keeps no cached updates. An object of another type in CachedUpdates is
// replaced by a new manager.
TBRNCachedUpdatesManager& TBRNCachedUpdatesManager::Get(TBRNLocalSessionManager& session) {
  if (!session.KeepsCachedUpdates())
    throw std::logic_error("this session keeps no cached updates of its own");
  if (auto* manager = dynamic_cast<TBRNCachedUpdatesManager*>(session.CachedUpdates.get()))
    return *manager;
  auto manager = std::make_unique<TBRNCachedUpdatesManager>(session.Engine, session);
  // Started before it is stored, so a failed open leaves the session's CachedUpdates as it was and
  // frees the new manager.
  manager->StartSession();
  TBRNCachedUpdatesManager& made = *manager;
  session.CachedUpdates = std::move(manager);
  return made;
}

void TBRNCachedUpdatesManager::StartSession() {
  if (started_) return;
  TBRNCachedUpdatesSessionManager& cache = *privateSession_;
  // These settings must precede OpenSession: a memory-only, private configuration with log
  // categories 0.
  cache.SessionSettings->SetConfigMemory(true);
  cache.SessionSettings->SetConfigPrivate(true);
  cache.SessionSettings->SetLogCategories(0);
  const TBRNEnvironment& environment = *engine_->Environment;
  // The user name is the computer name and the process id, for example "HOST:1234".
  cache.OpenSession(
      environment.GetComputerName() + ":" + std::to_string(environment.GetProcessId()),
      kCacheSessionName, kCacheSessionDescription);
  cache.SetCurrentUser(cache.Config->SystemUser);
  started_ = true;
}

void TBRNCachedUpdatesManager::StopSession() {
  if (!started_) return;
  // Cleared first, so a second StopSession does nothing and EndCachedUpdates after a failing close
  // drops no table.
  started_ = false;
  privateSession_->SetCurrentUser(nullptr);
  privateSession_->CloseSession();
}

void TBRNCachedUpdatesManager::RaiseCacheError(const TBRNCursor& cursor,
                                               const std::string& reason) {
  throw EBRNException(
      kCachedUpdatesErrorCode,
      FormatText("Error caching updates for the cursor %s (%s)", {cursor.Name, reason}));
}

void TBRNCachedUpdatesManager::CheckPrimaryKey(TBRNCursor& cursor) {
  static constexpr const char* kNoKey =
      "Cursor does not have access to a primary key for the underlying table, view, or query";
  TBRNCursorIndexes& indexes = cursor.GetIndexes();
  // IndexOfType gives a negative position when there is no primary key; RaiseCacheError always
  // throws, so GetItem never sees it.
  const int32_t position = indexes.IndexOfType(kIndexPrimaryKey);
  if (position < 0) RaiseCacheError(cursor, kNoKey);
  TBRNIndex* key = indexes.GetItem(position);
  // The internal key on the row identifier names a row only within its own
  // table's files: it cannot find the row again in the source table.
  if (key->Columns->Count() == 1) {
    TBRNColumn* column = key->Columns->GetItem(0)->GetColumn();
    // A single-column key on the column at index 0 is the row-identifier key described above.
    if (column != nullptr && column->Index == 0) RaiseCacheError(cursor, kNoKey);
  }
}

std::unique_ptr<TBRNLocalCursor> TBRNCachedUpdatesManager::BeginCachedUpdates(
    TBRNLocalCursor& cursor) {
  TBRNVirtualTableManager& source = cursor.GetTableManager();
  return BeginCachedUpdates(cursor, *source.GetColumns(), *source.GetIndexes());
}

std::unique_ptr<TBRNLocalCursor> TBRNCachedUpdatesManager::BeginCachedUpdates(
    TBRNCursor& cursor, TBRNColumns& columns, TBRNIndexes& indexes) {
  CheckPrimaryKey(cursor);
  TBRNLocalDatabaseManager& database = *privateSession_->CacheDatabase;
  // The temporary table is named after the cursor and stays uncommitted until
  // CommitCreateTemporaryTable.
  TBRNBaseTable* table = database.CreateTemporaryTable(cursor.Name, false);
  try {
    table->Columns->Assign(&columns, false);
    table->Indexes->Assign(&indexes, false);
    // Owned by the System user, who edits it through the cache cursor.
    table->ApplyDefaultGrants();
    table->SetPublished(true);
    database.CommitCreateTemporaryTable(table);
  } catch (...) {
    // Any failure while defining the table rolls back its creation and rethrows the original
    // exception.
    try {
      database.RollbackCreateTemporaryTable(table);
    } catch (...) {
      // The definition's own failure is the one reported.
    }
    throw;
  }
  try {
    // A schema name is passed only when the table lies outside the catalog's default schema;
    // otherwise the name stays empty.
    const std::string schema =
        table->GetSchema() != nullptr && table->GetSchema() != database.GetCatalog()->DefaultSchema
            ? table->GetSchema()->Name
            : std::string();
    std::unique_ptr<TBRNCursor> opened(database.OpenTable(schema, table->Name, false, false));
    // Taken out of the database's Cursors list, so that the returned unique_ptr is its only owner.
    database.Cursors.RemoveObject(opened.get(), false);
    auto* local = dynamic_cast<TBRNLocalCursor*>(opened.get());
    if (local == nullptr) throw std::logic_error("the cache table's cursor is not a local cursor");
    // cache takes ownership just before opened lets go, with no throwing call between, so the
    // cursor is freed exactly once.
    std::unique_ptr<TBRNLocalCursor> cache(local);
    opened.release();
    // The cache shows the source cursor's column settings and, when one is set, its active index.
    cache->GetCursorColumns().Assign(&cursor.GetCursorColumns(), false);
    if (cursor.GetActiveIndex() >= 0) cache->SetActiveIndex(cursor.GetActiveIndex());
    return cache;
  } catch (...) {
    try {
      // The table is already committed at this point, so a failed open drops it instead of rolling
      // back.
      database.DropTemporaryTable(table);
    } catch (...) {
      // The opening's own failure is the one reported.
    }
    throw;
  }
}

void TBRNCachedUpdatesManager::CopyRowsToCache(TBRNCursor& cursor, TBRNLocalCursor& cache) {
  // Rows enter while publishing is off, so neither emptying nor loading produces update records.
  // Emptying first means a repeated StartCachedUpdates reloads the current rows instead of
  // appending them.
  TUnpublishedScope unpublished(*cacheTableOf(cache).GetBaseTable());
  cache.EmptyCursor(false);
  TBRNMemoryStream stream;
  // The source cursor is serialized to memory and read back from position 0.
  cursor.SaveToStream(stream);
  stream.SetPosition(0);
  cache.LoadFromStream(stream, 0);
}

void TBRNCachedUpdatesManager::SaveCachedUpdates(TBRNLocalCursor& cache, TBRNMemoryStream& stream,
                                                 bool flag) {
  (void)flag;
  int64_t counter = 0;
  int64_t lastTimestamp = 0;
  // Each published record of the cache table is appended to stream; the writer reports false when
  // fewer bytes are written than the record holds. The flag is ignored.
  cacheTableOf(cache).Publisher().WriteUpdateRecords(
      [&](TBRNMemoryStream& record) {
        const auto size = int32_t(record.GetSize());
        return stream.Write(record.GetMemory(), size) == size;
      },
      counter, 0, lastTimestamp, 0);
}

void TBRNCachedUpdatesManager::ClearCachedUpdates(TBRNLocalCursor& cache) {
  // Only the published records are discarded.
  cacheTableOf(cache).Publisher().EmptyPublishedUpdates();
}

void TBRNCachedUpdatesManager::EndCachedUpdates(std::unique_ptr<TBRNLocalCursor> cache) {
  if (!cache) return;
  // Read while the cursor still exists; the cursor is then freed before its table is dropped. Once
  // the private session has stopped, only the cursor is freed.
  TBRNBaseTable* table = cacheTableOf(*cache).GetBaseTable();
  cache.reset();
  if (started_ && privateSession_->CacheDatabase != nullptr)
    privateSession_->CacheDatabase->DropTemporaryTable(table);
}

// ---------------------------------------------------------------------------
// The cached-update operations of a local cursor

namespace {

TBRNLocalSessionManager& sessionOf(TBRNLocalCursor& cursor) {
  // The session is reached through the database that serves the cursor's table manager; a cursor
  // of any other database, or of a database without a session, is refused.
  auto* database =
      dynamic_cast<TBRNLocalDatabaseManager*>(&cursor.GetTableManager().GetEnvironment());
  if (database == nullptr || database->Session == nullptr)
    throw std::logic_error("cached updates need a cursor of a local database");
  return *database->Session;
}

}  // namespace

TBRNTableManager& TBRNLocalCursor::baseTableManager() {
  TBRNTableManager* manager = baseTable_;
  // baseTable_ is null for a cursor that does not lie on a base table.
  if (manager == nullptr) throw std::logic_error("update records apply to a base table only");
  return *manager;
}

TBRNCursor* TBRNLocalCursor::StartCachedUpdates() {
  // The cache is created on the first call and kept in cachedUpdatesCursor_, and each call refills
  // it with this cursor's current rows. The returned pointer stays owned by this cursor.
  return runOperation(kOpStartCachedUpdates, [&]() -> TBRNCursor* {
    TBRNCachedUpdatesManager& manager = TBRNCachedUpdatesManager::Get(sessionOf(*this));
    if (!cachedUpdatesCursor_) cachedUpdatesCursor_ = manager.BeginCachedUpdates(*this);
    manager.CopyRowsToCache(*this, *cachedUpdatesCursor_);
    return cachedUpdatesCursor_.get();
  });
}

void TBRNLocalCursor::ApplyCachedUpdates(bool ignoreMissing) {
  if (!cachedUpdatesCursor_) throw std::logic_error("ApplyCachedUpdates without a cache");
  runOperation(kOpApplyCachedUpdates, [&] {
    TBRNCachedUpdatesManager& manager = TBRNCachedUpdatesManager::Get(sessionOf(*this));
    TBRNMemoryStream stream;
    // The records are applied from position 0 over the whole stream size.
    manager.SaveCachedUpdates(*cachedUpdatesCursor_, stream, false);
    stream.SetPosition(0);
    applyUpdateRecords(stream, stream.GetSize(), ignoreMissing);
    // Only once every edit is in the table: a failed apply keeps them.
    manager.ClearCachedUpdates(*cachedUpdatesCursor_);
  });
  // Reached only when the apply succeeded, since a failure propagates out of runOperation.
  afterMove(kDirectionNone);
}

void TBRNLocalCursor::CancelCachedUpdates() {
  if (!cachedUpdatesCursor_) throw std::logic_error("CancelCachedUpdates without a cache");
  runOperation(kOpCancelCachedUpdates, [&] {
    TBRNCachedUpdatesManager::Get(sessionOf(*this)).ClearCachedUpdates(*cachedUpdatesCursor_);
  });
}

// Applies records from an outside stream; no cache is needed.
void TBRNLocalCursor::ApplyUpdatesStream(TBRNMemoryStream& stream, int64_t length,
                                         bool ignoreMissing) {
  runOperation(kOpApplyCachedUpdates, [&] { applyUpdateRecords(stream, length, ignoreMissing); });
  afterMove(kDirectionNone);
}

void TBRNLocalCursor::applyUpdateRecords(TBRNMemoryStream& stream, int64_t length,
                                         bool ignoreMissing) {
  TBRNTableManager& table = baseTableManager();
  // Opened before the key check, so a failed check and a failed apply both roll back. Commit, the
  // change check and the position restore run only on success.
  StartTableTransaction();
  try {
    table.Publisher().CheckPrimaryKey();
    table.Publisher().ApplyUpdateRecords(stream, ignoreMissing, length);
  } catch (...) {
    try {
      RollbackTableTransaction();
    } catch (...) {
      // The apply's own failure is the one reported.
    }
    throw;
  }
  CommitTableTransaction();
  CheckTableChanged();
  RestorePosition();
}

void TBRNLocalCursor::endCachedUpdates() {
  if (!cachedUpdatesCursor_) return;
  // Moved out first, so this cursor holds no cache afterwards even when finding the manager or
  // dropping the table fails; without a manager the cache cursor is simply freed.
  std::unique_ptr<TBRNLocalCursor> cache = std::move(cachedUpdatesCursor_);
  auto* manager = dynamic_cast<TBRNCachedUpdatesManager*>(sessionOf(*this).CachedUpdates.get());
  if (manager != nullptr) manager->EndCachedUpdates(std::move(cache));
}

}  // namespace brn
