/*
 * Lets a view act as a table manager: it runs the view's query and hands every storage call to the
 * table manager at the bottom of the chain of views that query reads. DoOpen compiles the view and
 * gets a query manager. DoPrepare prepares that query and finds the base table manager.
 * DoUnprepare and DoClose undo these steps in reverse. Forwarded calls go through base(), so they
 * work only while the manager is prepared. The list class builds one such manager for each view
 * catalog object.
 */
#include "sessions/ddl/view_manager.h"

#include <stdexcept>

#include "metadata/catalog/views.h"
#include "sessions/databases/local_database_manager.h"
#include "storage/cursors/cursor.h"
#include "storage/rows/row_file.h"
#include "storage/tables/table_manager.h"

namespace brn {

TBRNViewManager::TBRNViewManager(TBRNLocalDatabaseManager& database, TBRNView* view)
    : TBRNVirtualTableManager(database, view), database_(database), view_(view) {}

TBRNViewManager::~TBRNViewManager() = default;

void TBRNViewManager::DoOpen() {
  view_->Compile();
  // The query manager stays in queryManager_ until DoClose; CreateCursor and DoUnprepare test it
  // for null, so a failure before this assignment leaves the manager seen as not open.
  queryManager_ = GetSchemaObjectExecution().CreateViewQueryManager(*this, true, view_->Updateable);
}

void TBRNViewManager::DoPrepare() {
  queryManager_->Prepare();
  // The query reads a view: follow the views' queries down to a table.
  TBRNVirtualTableManager* manager = queryManager_->GetResultManager();
  // Example: view A reads view B, and B reads table T. The first manager is B's view manager, and
  // its query's result manager is T's, so the loop stops and the cast below yields T. A view
  // manager with no query manager turns manager into null, so the cast fails and the throw
  // follows. A result that is neither a view nor a table manager throws the same way.
  while (auto* viewManager = dynamic_cast<TBRNViewManager*>(manager)) {
    TBRNViewQueryManager* query = viewManager->GetQueryManager();
    manager = query != nullptr ? query->GetResultManager() : nullptr;
  }
  baseManager_ = dynamic_cast<TBRNTableManager*>(manager);
  if (baseManager_ == nullptr)
    throw std::logic_error("The query of the view " + view_->Name + " reads no table");
}

void TBRNViewManager::DoUnprepare() {
  // Clearing the base first makes every forwarded call throw from base() from this point on.
  baseManager_ = nullptr;
  // The null test lets unprepare run after a failed open; the argument is true for a non-transient
  // view and false for a transient one.
  if (queryManager_) queryManager_->Unprepare(!view_->Transient);
}

void TBRNViewManager::DoClose() {
  // The query is freed before the view is uncompiled, the reverse of the order in DoOpen.
  queryManager_.reset();
  view_->Uncompile();
}

TBRNTableManager& TBRNViewManager::base() const {
  // Every forwarded method passes through this check, so calling one before DoPrepare or after
  // DoUnprepare throws logic_error naming the view.
  if (baseManager_ == nullptr)
    throw std::logic_error("The view manager of " + view_->Name + " is not prepared");
  return *baseManager_;
}

std::unique_ptr<TBRNCursor> TBRNViewManager::CreateCursor(const std::string& Name, bool ReadOnly,
                                                          bool /*Exclusive*/, bool Indexed) {
  // Only openness is checked here; the Exclusive flag is ignored.
  if (!queryManager_) throw std::logic_error("The view manager of " + view_->Name + " is not open");
  // A query that fails once its cursor is made frees the cursor, whose
  // close gives back the user the caller opened for it: were that the last
  // one, the close of this manager would free the query while it still
  // runs. The manager holds a user of its own until the query returned.
  Open(false);
  // The guard's destructor runs on a normal return and during unwinding alike, so the extra user
  // is given back on every path. Swallowing Close's exception keeps a second exception from
  // escaping a destructor while another one is unwinding.
  struct TOwnUser {
    TBRNViewManager& Manager;
    ~TOwnUser() {
      try {
        Manager.Close(false, false);
      } catch (...) {  // the query's outcome is the one reported
      }
    }
  } ownUser{*this};
  std::unique_ptr<TBRNCursor> cursor = queryManager_->ExecuteQuery(Name, Indexed, ReadOnly);
  // The filter level is opened on the cursor before the caller receives it.
  queryManager_->OpenFilterLevel(*cursor);
  return cursor;
}

// ---- Forwarded to the base table manager

TBRNRowsetManager* TBRNViewManager::GetRowsetManager() {
  // From here to AppendPublishedUpdate, each call passes its arguments unchanged to the base table
  // manager, and the base's result comes straight back.
  return base().GetRowsetManager();
}
TBRNIndexManager* TBRNViewManager::GetIndexManager() {
  return base().GetIndexManager();
}
TBRNBlobManager* TBRNViewManager::GetBlobManager() {
  return base().GetBlobManager();
}
TBRNPublishedUpdatesManager* TBRNViewManager::GetPublishedUpdatesManager() {
  return base().GetPublishedUpdatesManager();
}
int32_t TBRNViewManager::GetRowCount() {
  return base().GetRowCount();
}
int32_t TBRNViewManager::GetPhysicalRowCount() {
  return base().GetPhysicalRowCount();
}
int32_t TBRNViewManager::GetRowSize() {
  return base().GetRowSize();
}
int64_t TBRNViewManager::GetChangeCount() {
  return base().GetChangeCount();
}
int32_t TBRNViewManager::GetRowCacheCapacity() {
  return base().GetRowCacheCapacity();
}
bool TBRNViewManager::GetEncrypted() {
  return base().GetEncrypted();
}
TBRNColumns* TBRNViewManager::GetColumns() {
  return base().GetColumns();
}
TBRNIndexes* TBRNViewManager::GetIndexes() {
  return base().GetIndexes();
}

void TBRNViewManager::InsertRow(TBRNRowValues& Values, int32_t& RowNumber, int32_t& RowVersion,
                                int32_t& UpdateCounter, bool Copying) {
  // The row number, version and counter are references handed straight to the base, so whatever
  // the table writes to them reaches the caller.
  base().InsertRow(Values, RowNumber, RowVersion, UpdateCounter, Copying);
}
void TBRNViewManager::UpdateRow(TBRNRowValues& Values, int32_t RowNumber, int32_t& UpdateCounter) {
  base().UpdateRow(Values, RowNumber, UpdateCounter);
}
void TBRNViewManager::DeleteRow(TBRNRowValues& Values, int32_t RowNumber, int32_t& UpdateCounter) {
  base().DeleteRow(Values, RowNumber, UpdateCounter);
}
bool TBRNViewManager::HasChanged(bool Refresh) {
  return base().HasChanged(Refresh);
}
void TBRNViewManager::StartTransaction() {
  // Transaction calls on a view therefore start, flush, commit or roll back the base table's
  // transaction.
  base().StartTransaction();
}
void TBRNViewManager::FlushTransaction() {
  base().FlushTransaction();
}
void TBRNViewManager::CommitTransaction() {
  base().CommitTransaction();
}
void TBRNViewManager::RollbackTransaction() {
  base().RollbackTransaction();
}
void TBRNViewManager::Flush() {
  base().Flush();
}
void TBRNViewManager::CheckRowCurrent(int32_t Row, int32_t RowVersion, int32_t UpdateCounter,
                                      bool SkipDetection, bool ForceDetection) {
  base().CheckRowCurrent(Row, RowVersion, UpdateCounter, SkipDetection, ForceDetection);
}
bool TBRNViewManager::LockRowForUpdate(TBRNHandleObject* Holder, int32_t Row, int32_t RowVersion,
                                       int32_t UpdateCounter, bool SkipDetection,
                                       bool ForceDetection, int32_t Keep) {
  return base().LockRowForUpdate(Holder, Row, RowVersion, UpdateCounter, SkipDetection,
                                 ForceDetection, Keep);
}
void TBRNViewManager::CheckRowVisible(int32_t Row, int32_t VisibleRow) {
  base().CheckRowVisible(Row, VisibleRow);
}
void TBRNViewManager::UnlockRow(int32_t Row) {
  base().UnlockRow(Row);
}
void TBRNViewManager::UnlockRows(TBRNHandleObject* Holder) {
  base().UnlockRows(Holder);
}
std::unique_ptr<TBRNRowsetRow> TBRNViewManager::NewRowBuffer() {
  return base().NewRowBuffer();
}
TBRNRowsetRow* TBRNViewManager::GetRow(int32_t Row, bool ReadAhead) {
  return base().GetRow(Row, ReadAhead);
}
void TBRNViewManager::ReleaseRow(TBRNRowsetRow* Buffer) {
  base().ReleaseRow(Buffer);
}
bool TBRNViewManager::AddIndex(TBRNIndex* Index, bool LeaveEmpty) {
  return base().AddIndex(Index, LeaveEmpty);
}
void TBRNViewManager::ClearIndex(TBRNIndex* Index) {
  base().ClearIndex(Index);
}
void TBRNViewManager::RebuildIndex(TBRNIndex* Index, bool Repair) {
  base().RebuildIndex(Index, Repair);
}
void TBRNViewManager::CancelIndexChange() {
  base().CancelIndexChange();
}
bool TBRNViewManager::DropIndex(TBRNIndex* Index, bool WithBackup) {
  return base().DropIndex(Index, WithBackup);
}
bool TBRNViewManager::EmptyTable(bool SkipScan) {
  // The virtual table's own EmptyTable runs first; when it returns false, the base table is not
  // touched and false is returned.
  if (!TBRNVirtualTableManager::EmptyTable(SkipScan)) return false;
  return base().EmptyTable(SkipScan);
}
void TBRNViewManager::ReadBlob(int32_t RowVersion, int32_t BlockRef, TBRNMemoryStream& Stream,
                               bool Compressed) {
  base().ReadBlob(RowVersion, BlockRef, Stream, Compressed);
}
void TBRNViewManager::WriteBlob(int32_t RowVersion, int32_t& BlockRef, TBRNMemoryStream& Stream,
                                int32_t Compression, int32_t& StoredLength) {
  base().WriteBlob(RowVersion, BlockRef, Stream, Compression, StoredLength);
}
void TBRNViewManager::ReadPublishedUpdate(int32_t& Block, TBRNMemoryStream& Stream,
                                          bool Compressed) {
  base().ReadPublishedUpdate(Block, Stream, Compressed);
}
void TBRNViewManager::AppendPublishedUpdate(TBRNMemoryStream& Stream, int32_t Compression) {
  base().AppendPublishedUpdate(Stream, Compression);
}

// ---- The list

TBRNViewManagers::TBRNViewManagers(TBRNLocalDatabaseManager& database)
    : TBRNSchemaObjectManagers(database), database_(database) {}

std::unique_ptr<TBRNSchemaObjectManager> TBRNViewManagers::CreateManager(
    TBRNPrivilegedSchemaObject* catalogObject) {
  auto* view = dynamic_cast<TBRNView*>(catalogObject);
  // Any catalog object that is not a view throws invalid_argument instead of producing a manager.
  if (view == nullptr) throw std::invalid_argument("A view manager needs a view");
  return std::make_unique<TBRNViewManager>(database_, view);
}

}  // namespace brn
