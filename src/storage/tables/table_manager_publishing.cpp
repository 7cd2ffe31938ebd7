// Publishing of a table: PUBLISH and UNPUBLISH, the errors of the update
// files, and the published-update records, which the table's publisher
// (table_publisher.h) keeps.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <string>

#include "foundation/locks/compression.h"
#include "foundation/text/collation.h"
#include "foundation/text/exception.h"
#include "foundation/text/string_helpers.h"
#include "foundation/types/date_time.h"
#include "metadata/catalog/columns.h"
#include "metadata/catalog/indexes.h"
#include "metadata/catalog/tables.h"
#include "metadata/catalog/triggers.h"
#include "storage/indexes/index_navigator.h"
#include "storage/rows/published_updates_file.h"
#include "storage/rows/row_file_navigator.h"
#include "storage/tables/table_environment.h"
#include "storage/tables/table_manager.h"

namespace brn {

namespace {

// Error codes for loading (1305) and saving (1304) updates, used by the environment's default
// raise methods below.
constexpr int32_t kLoadUpdatesErrorCode = 1305;
constexpr int32_t kSaveUpdatesErrorCode = 1304;

// The environment's save and load errors; an override that returned broke
// its contract.
[[noreturn]] void raiseSave(TBRNTableEnvironment& environment, const std::string& detail) {
  // The environment's raise is expected to throw. If an override returns, the logic_error keeps
  // the [[noreturn]] promise.
  environment.RaiseSaveUpdatesError(detail);
  throw std::logic_error("RaiseSaveUpdatesError returned");
}

[[noreturn]] void raiseLoad(TBRNTableEnvironment& environment, const std::string& detail) {
  environment.RaiseLoadUpdatesError(detail);
  throw std::logic_error("RaiseLoadUpdatesError returned");
}

}  // namespace

// ---------------------------------------------------------------------------
// The environment's defaults

int64_t TBRNTableEnvironment::NextTimestamp() {
  // One counter shared by every environment in the process. It holds the last timestamp handed
  // out.
  static std::atomic<int64_t> last{0};
  int64_t now = CurrentTimestamp(false);
  int64_t seen = last.load();
  int64_t next = 0;
  do {
    // The result is strictly greater than any earlier one, even if the clock stalls or goes back.
    // For example, with last 100: now 150 gives 150, and now 100 or 90 gives 101.
    next = now > seen ? now : seen + 1;
  } while (!last.compare_exchange_weak(seen, next));
  return next;
}

void TBRNTableEnvironment::RaiseSaveUpdatesError(const std::string& detail) {
  // The default save error, code 1304, names the database and carries the detail text.
  throw EBRNException(kSaveUpdatesErrorCode, FormatText("Error saving updates for the %s %s (%s)",
                                                        {"database", GetDatabaseName(), detail}));
}

void TBRNTableEnvironment::RaiseLoadUpdatesError(const std::string& detail) {
  throw EBRNException(kLoadUpdatesErrorCode,
                      FormatText("Error loading the updates for the %s %s (%s)",
                                 {"database", GetDatabaseName(), detail}));
}

// ---------------------------------------------------------------------------
// Errors

void TBRNTableManager::RaiseNotPublished() {
  raiseSave(GetEnvironment(), 
      FormatText("The %s %s is not published", {GetTableKindName(), GetTableName()}));
}

void TBRNTableManager::RaiseUpdateFileWriteError() {
  raiseSave(GetEnvironment(), FormatText("Error writing the %s %s to the update file",
                                                    {GetTableKindName(), GetTableName()}));
}

void TBRNTableManager::RaiseSaveUpdatesUnknownError(const std::string& Message) {
  raiseSave(GetEnvironment(), FormatText(
      "Unknown error occurred with the %s %s (%s)", {GetTableKindName(), GetTableName(), Message}));
}

void TBRNTableManager::RaiseNoPrimaryKey() {
  raiseLoad(GetEnvironment(), FormatText(
      "No primary key constraint present in the %s %s", {GetTableKindName(), GetTableName()}));
}

void TBRNTableManager::RaiseUpdatesBufferExceeded() {
  raiseLoad(GetEnvironment(), 
      FormatText("Updates buffer size of %s exceeded in the %s %s",
                 {"2147483647", GetTableKindName(), GetTableName()}));
}

void TBRNTableManager::RaiseUpdateFileReadError() {
  raiseLoad(GetEnvironment(), FormatText("Error reading the %s %s from the update file",
                                                    {GetTableKindName(), GetTableName()}));
}

void TBRNTableManager::RaiseUpdateMetadataMismatch(TBRNColumn* Column) {
  raiseLoad(GetEnvironment(), FormatText(
      "Invalid or mismatched metadata for the %s %s in the %s %s in the update file",
      {Column->GetObjectTypeName(), Column->Name, GetTableKindName(), GetTableName()}));
}

void TBRNTableManager::RaiseUpdateRowNotFound(const std::string& KeyText) {
  raiseLoad(GetEnvironment(), 
      FormatText("No row found in the %s %s with the primary key values of %s",
                 {GetTableKindName(), GetTableName(), KeyText}));
}

void TBRNTableManager::RaiseLoadUpdatesUnknownError(const std::string& Message) {
  raiseLoad(GetEnvironment(), FormatText(
      "Unknown error occurred with the %s %s (%s)", {GetTableKindName(), GetTableName(), Message}));
}

// ---------------------------------------------------------------------------
// PUBLISH and UNPUBLISH of one table

void TBRNTableManager::PublishTable(int32_t ColumnMode) {
  // Publishing works on a closed manager only. It opens the files, rewrites them and closes them
  // again.
  if (!files.empty()) throw std::logic_error("PublishTable on an open table manager");
  TBRNBaseTable* table = GetBaseTable();
  // The table is flagged published before the members are created and the files opened or created.
  table->SetPublished(true);
  createMembers();
  try {
    InitFileHeaders();
    OpenOrCreateFiles();
    table->SetPublishColumnMode(ColumnMode);
    table->UpdateStructureChecksum();
    MarkFilesChanged();
    // A forced flush, whatever the buffer setting, so the new headers and checksum reach the files
    // before they close.
    FlushFiles(true);
    CloseFiles();
  } catch (...) {
    // On failure the files are closed quietly and the members freed, so the manager is closed
    // again, as it was on entry.
    try {
      CloseFiles();
    } catch (...) {
      // The publishing error is the one reported.
    }
    freeMembers();
    throw;
  }
  freeMembers();
}

void TBRNTableManager::UnpublishTable() {
  if (!files.empty()) throw std::logic_error("UnpublishTable on an open table manager");
  TBRNBaseTable* table = GetBaseTable();
  createMembers();
  try {
    InitFileHeaders();
    OpenFiles();
    // The log leaves the file set: the other files are rewritten below
    // with the unpublished structure.
    publishedUpdatesFile->Close();
    fileSet.Remove(publishedUpdatesFile.get());
    // std::find assumes the update file is in the files list.
    files.erase(std::find(files.begin(), files.end(), publishedUpdatesFile.get()));
    // The detached update file is handed to MakeOldCopy rather than flushed with the rest.
    publishedUpdatesFile->MakeOldCopy(true);
    table->SetPublished(false);
    table->UpdateStructureChecksum();
    MarkFilesChanged();
    FlushFiles(true);
    CloseFiles();
  } catch (...) {
    try {
      CloseFiles();
    } catch (...) {
      // The error of unpublishing is the one reported.
    }
    freeMembers();
    throw;
  }
  freeMembers();
}

void TBRNTableManager::EmptyPublishedUpdates() {
  // A table without an update file raises the save error saying it is not published, before any
  // lock is taken.
  if (!publishedUpdatesFile) RaiseNotPublished();
  locking_.Lock(kBRNLockTypeTransaction);
  try {
    RefreshFilesIfShared();
    publishedUpdatesFile->Empty();
    // The emptied update file is flushed at once, forced, while the Transaction lock still keeps
    // other writers out.
    FlushFiles(true);
  } catch (...) {
    // The quiet unlock on failure keeps the emptying error as the one reported.
    locking_.UnlockQuietly(kBRNLockTypeTransaction);
    throw;
  }
  locking_.Unlock(kBRNLockTypeTransaction);
}


// ---------------------------------------------------------------------------
// Update records: the table's publisher

TBRNTablePublisher& TBRNTableManager::publisher() {
  // The publisher is made on first use and kept for the manager's life. Every record method below
  // forwards to this one instance.
  if (!publisher_) publisher_ = std::make_unique<TBRNTablePublisher>(*this);
  return *publisher_;
}

void TBRNTableManager::WritePublishedUpdate(int32_t Operation, TBRNRowValues& Values) {
  // Operation is one of the insert, update or delete codes the row changes pass. The loading flag
  // and the update buffer go with it.
  publisher().WriteChangeRecord(Operation, Values, GetLoadingUpdates(), *updateBuffer);
}

bool TBRNTableManager::WriteUpdateRecords(const TBRNUpdateWriter& Write, int64_t& Counter,
                                          int64_t Total, int64_t& LastTimestamp,
                                          int32_t Compression) {
  return publisher().WriteUpdateRecords(Write, Counter, Total, LastTimestamp, Compression);
}

int64_t TBRNTableManager::ReadUpdateRecord(TBRNMemoryStream& Source, int64_t& Counter,
                                           int32_t Compression, int32_t MaxInflated) {
  return publisher().ReadUpdateRecord(Source, Counter, Compression, MaxInflated);
}

TBRNMemoryStream& TBRNTableManager::GetUpdateRecord() {
  return publisher().GetUpdateRecord();
}

int64_t TBRNTableManager::ReadRecordTimestamp() {
  return publisher().ReadRecordTimestamp();
}

void TBRNTableManager::CheckPrimaryKey() {
  publisher().CheckPrimaryKey();
}

bool TBRNTableManager::ApplyUpdateRecord(bool IgnoreMissing) {
  return publisher().ApplyUpdateRecord(IgnoreMissing);
}

bool TBRNTableManager::ApplyUpdateRecordSafe(bool IgnoreMissing) {
  return publisher().ApplyUpdateRecordSafe(IgnoreMissing);
}

void TBRNTableManager::ApplyUpdateRecords(TBRNMemoryStream& Stream, bool IgnoreMissing,
                                          int64_t ByteCount) {
  publisher().ApplyUpdateRecords(Stream, IgnoreMissing, ByteCount);
}

void TBRNTableManager::RecordToRow(TBRNVirtualTableManager& UpdatesTable) {
  publisher().RecordToRow(UpdatesTable);
}

void TBRNTableManager::FormatColumnValues(TBRNMemoryStream& Record, std::string& Text) {
  publisher().FormatColumnValues(Record, Text);
}

}  // namespace brn
