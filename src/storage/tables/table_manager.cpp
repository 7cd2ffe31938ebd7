#include "storage/tables/table_manager.h"

#include <algorithm>
#include <exception>
#include <stdexcept>
#include <string>
#include <utility>

#include "foundation/files/file_manager.h"
#include "foundation/files/os_file_manager.h"
#include "foundation/files/path_helpers.h"
#include "foundation/locks/compression.h"
#include "foundation/text/exception.h"
#include "foundation/text/string_helpers.h"
#include "metadata/catalog/columns.h"
#include "metadata/catalog/indexes.h"
#include "metadata/catalog/schemas.h"
#include "metadata/catalog/table_differences.h"
#include "metadata/catalog/tables.h"
#include "storage/files/commit_record.h"
#include "storage/files/flush_journal.h"
#include "storage/files/table_file_guards.h"
#include "storage/files/unlocked_file_access.h"
#include "storage/files/unsynced_mark.h"
#include "storage/indexes/index_keys.h"
#include "storage/indexes/index_navigator.h"
#include "storage/maintenance/table_file_marks.h"
#include "storage/maintenance/table_verification.h"
#include "storage/rows/blob_file.h"
#include "storage/rows/published_updates_file.h"
#include "storage/rows/row_file_navigator.h"
#include "storage/rows/row_locks.h"
#include "storage/tables/table_environment.h"

namespace brn {

namespace {

constexpr int32_t kMetadataErrorCode = 100;
// Header checks that fail when a table's files and its catalog definition
// come from the two sides of an ALTER TABLE (an encrypted header read as a
// plain one fails on its character set).
constexpr const char* kDefinitionMismatchTexts[] = {
    "The internal structure does not match the structure in the catalog",
    "The encryption status does not match the encryption status in the configuration or catalog",
    "The character set does not match the character set in use by the engine"};

bool isDefinitionMismatch(const EBRNException& error) {
  if (error.ErrorCode != kMetadataErrorCode) return false;
  for (const char* text : kDefinitionMismatchTexts) {
    if (error.ErrorMessage.find(text) != std::string::npos) return true;
  }
  return false;
}
constexpr const char* kWriteIncompleteText =
    "A write operation did not complete and a repair is required";
constexpr const char* kInformationSchemaName = "Information";
// The flush journal lies beside the rows file, named after it.
constexpr const char* kFlushJournalExtension = ".Undo";
// The emptied buffers a closed file keeps for its next open, in bytes: a
// small statement's blocks, not a whole cache's worth.
constexpr int32_t kKeptSpareBytes = 65536;

// A file manager whose header steps, protected in the file layer, the
// table manager may call: the table's files are always made as these.
template <typename File>
class TBRNManagedFile final : public File {
 public:
  using File::CopyHeaderFrom;
  using File::File;
  using File::InitHeader;
  using File::ReadHeader;
};

template <typename File>
TBRNManagedFile<File>& managed(TBRNTableFileManager* file) {
  return static_cast<TBRNManagedFile<File>&>(*file);
}

// The header steps of a file of any kind.
void initHeaderOf(TBRNTableFileManager* file) {
  if (auto* rows = dynamic_cast<TBRNManagedFile<TBRNRowsetManager>*>(file)) {
    rows->InitHeader();
  } else if (auto* indexes = dynamic_cast<TBRNManagedFile<TBRNIndexManager>*>(file)) {
    indexes->InitHeader();
  } else if (auto* blobs = dynamic_cast<TBRNManagedFile<TBRNBlobManager>*>(file)) {
    blobs->InitHeader();
  } else {
    managed<TBRNPublishedUpdatesManager>(file).InitHeader();
  }
}

void readHeaderOf(TBRNTableFileManager* file) {
  if (auto* rows = dynamic_cast<TBRNManagedFile<TBRNRowsetManager>*>(file)) {
    rows->ReadHeader(true);
  } else if (auto* indexes = dynamic_cast<TBRNManagedFile<TBRNIndexManager>*>(file)) {
    indexes->ReadHeader(true);
  } else if (auto* blobs = dynamic_cast<TBRNManagedFile<TBRNBlobManager>*>(file)) {
    blobs->ReadHeader(true);
  } else {
    managed<TBRNPublishedUpdatesManager>(file).ReadHeader(true);
  }
}

void copyHeaderOf(TBRNTableFileManager* file, const TBRNTableFileManager& source) {
  if (auto* rows = dynamic_cast<TBRNManagedFile<TBRNRowsetManager>*>(file)) {
    rows->CopyHeaderFrom(source);
  } else if (auto* indexes = dynamic_cast<TBRNManagedFile<TBRNIndexManager>*>(file)) {
    indexes->CopyHeaderFrom(source);
  } else if (auto* blobs = dynamic_cast<TBRNManagedFile<TBRNBlobManager>*>(file)) {
    blobs->CopyHeaderFrom(source);
  } else {
    managed<TBRNPublishedUpdatesManager>(file).CopyHeaderFrom(source);
  }
  file->SetHeaderModified();
}

bool isWriteIncomplete(const EBRNException& error) {
  return error.ErrorCode == kMetadataErrorCode && error.ErrorMessage == kWriteIncompleteText;
}

// Runs Step on every file, going on past a failure; the first failure is
// raised at the end.
template <typename Step>
void forEachFile(const std::vector<TBRNTableFileManager*>& files, Step&& step) {
  std::exception_ptr first;
  for (TBRNTableFileManager* file : files) {
    try {
      step(file);
    } catch (...) {
      if (!first) first = std::current_exception();
    }
  }
  if (first) std::rethrow_exception(first);
}

// The same where another error is unwinding: failures are dropped.
template <typename Step>
void forEachFileQuietly(const std::vector<TBRNTableFileManager*>& files, Step&& step) noexcept {
  for (TBRNTableFileManager* file : files) {
    try {
      step(file);
    } catch (...) {
      // The error that is unwinding is the one reported.
    }
  }
}

// Takes back the file transactions of a failed start, where its error is
// unwinding. Only the files that began have anything of it to take back: a
// file whose begin failed in exclusive mode still holds blocks committed
// before (a Transient file keeps them in its cache alone), and discarding
// them would lose what earlier commits were told was done.
void rollBackBegunFiles(const std::vector<TBRNTableFileManager*>& files) noexcept {
  forEachFileQuietly(files, [](TBRNTableFileManager* file) {
    if (file->GetAccessMode() != TBRNTableFileAccess::Exclusive) file->RollbackTransaction();
  });
}

bool tableHoldsLock(const TBRNBaseTable* table, uint8_t lockType) {
  return (table->GetHeldLocks() & LockTypeBit(lockType)) != 0;
}

}  // namespace

// ---------------------------------------------------------------------------
// Construction

TBRNTableManager::TBRNTableManager(TBRNTableEnvironment& Environment, TBRNBaseTable* Table)
    : TBRNVirtualTableManager(Environment, Table) {}

TBRNTableManager::~TBRNTableManager() {
  // The base cannot close through these hooks once this part is gone.
  if (GetOpen()) {
    try {
      ForceClose();
    } catch (...) {
      // A destructor has no caller to tell; the files are closed and freed
      // whatever the close raised.
    }
  }
  freeMembers();
  dropKeptMembers();
  deleteLeftJournal();
  // A manager kept for a later working table is bound to none.
  if (GetTable() != nullptr && IsTemporary()) DeleteFiles();
}

TBRNBaseTable* TBRNTableManager::GetBaseTable() const {
  return static_cast<TBRNBaseTable*>(GetTable());
}

TBRNFileManager* TBRNTableManager::GetFileManager() const {
  return GetEnvironment().GetSchemaFileManager(schemaName());
}

bool TBRNTableManager::UsesBlobFile() const {
  TBRNColumns* columns = GetBaseTable()->Columns.get();
  for (int32_t i = 0; i < columns->Count(); ++i) {
    if (columns->GetItem(i)->DataType == dtLob) return true;
  }
  return false;
}

bool TBRNTableManager::UsesPublishedUpdatesFile() const {
  return GetBaseTable()->Published;
}

TBRNIndexNavigator* TBRNTableManager::GetIndexNavigator(int32_t Index) const {
  if (Index < 0 || size_t(Index) >= indexNavigators.size()) raiseNoSuchIndex(Index);
  return indexNavigators[size_t(Index)].get();
}

TBRNIndexLayoutKeyValues* TBRNTableManager::GetIndexKey(int32_t Index) const {
  if (Index < 0 || size_t(Index) >= indexKeys.size()) raiseNoSuchIndex(Index);
  return indexKeys[size_t(Index)].get();
}

TBRNIndexKeyLayout& TBRNTableManager::layoutAt(int32_t Index) const {
  if (Index < 0 || size_t(Index) >= layouts.size()) raiseNoSuchIndex(Index);
  return *layouts[size_t(Index)];
}

void TBRNTableManager::raiseNoSuchIndex(int32_t Index) const {
  throw EBRNException(
      kMetadataErrorCode,
      FormatText("There is an error in the metadata for the %s %s (%s)",
                 {GetTableKindName(), GetTableName(),
                  FormatText("%s (index %s of %s)",
                             {kDefinitionMismatchTexts[0], std::to_string(int64_t(Index) + 1),
                              std::to_string(layouts.size())})}));
}

std::string TBRNTableManager::schemaName() const {
  TBRNSchema* schema = GetBaseTable()->GetSchema();
  return schema != nullptr ? schema->Name : std::string();
}

std::string TBRNTableManager::GetFileName(TBRNTableFileKind Kind) const {
  return FolderPathOf(fileTableName(), GetFileExtension(Kind));
}

std::vector<TBRNTableFileKind> TBRNTableManager::GetFileKindsInUse() const {
  std::vector<TBRNTableFileKind> kinds{TBRNTableFileKind::Rows, TBRNTableFileKind::Indexes};
  if (UsesBlobFile()) kinds.push_back(TBRNTableFileKind::Blobs);
  if (UsesPublishedUpdatesFile()) kinds.push_back(TBRNTableFileKind::PublishedUpdates);
  return kinds;
}

void TBRNTableManager::buildLayouts() {
  if (!layouts.empty()) return;
  TBRNIndexes* indexes = GetBaseTable()->Indexes.get();
  for (int32_t i = 0; i < indexes->Count(); ++i) {
    layouts.push_back(std::make_unique<TBRNIndexKeyLayout>(*indexes->GetItem(i)));
  }
}

std::vector<TBRNTableFileManager*> TBRNTableManager::FileManagers::Selected(
    uint8_t Selection) const {
  std::vector<TBRNTableFileManager*> selected;
  if ((Selection & kTableFileRows) != 0 && Rows) selected.push_back(Rows.get());
  if ((Selection & kTableFileIndexes) != 0 && Indexes) selected.push_back(Indexes.get());
  if ((Selection & kTableFileBlobs) != 0 && Blobs) selected.push_back(Blobs.get());
  if ((Selection & kTableFilePublishedUpdates) != 0 && PublishedUpdates) {
    selected.push_back(PublishedUpdates.get());
  }
  return selected;
}

TBRNTableManager::FileManagers TBRNTableManager::makeFileManagers() {
  TBRNBaseTable* table = GetBaseTable();
  TBRNFileManager* files = GetFileManager();
  buildLayouts();
  FileManagers made;
  TBRNRowsetLayout layout;
  layout.Columns = table->Columns.get();
  layout.RowSize = table->RowSize;
  layout.MaxRowBufferSize = table->MaxRowBufferSize;
  layout.SystemTable = table->System;
  made.Rows = std::make_unique<TBRNManagedFile<TBRNRowsetManager>>(this, files, layout, this);
  made.Indexes = std::make_unique<TBRNManagedFile<TBRNIndexManager>>(this, this, files);
  made.All = {made.Rows.get(), made.Indexes.get()};
  if (UsesBlobFile()) {
    made.Blobs = std::make_unique<TBRNManagedFile<TBRNBlobManager>>(
        this, files, table->BlobBlockSize, table->MaxBlobBufferSize, table->System);
    made.All.push_back(made.Blobs.get());
  }
  if (UsesPublishedUpdatesFile()) {
    made.PublishedUpdates = std::make_unique<TBRNManagedFile<TBRNPublishedUpdatesManager>>(
        this, files, table->PublishBlockSize, table->MaxPublishBufferSize, table->System);
    made.All.push_back(made.PublishedUpdates.get());
  }
  return made;
}

void TBRNTableManager::createMembers() {
  TBRNBaseTable* table = GetBaseTable();
  membersGeneration_ = GetEnvironment().GetDefinitionGeneration();
  membersFacts_ = definitionFacts();
  FileManagers made = makeFileManagers();
  rowsetFile = std::move(made.Rows);
  indexFile = std::move(made.Indexes);
  blobFile = std::move(made.Blobs);
  publishedUpdatesFile = std::move(made.PublishedUpdates);
  files = made.All;
  for (TBRNTableFileManager* file : files) fileSet.Add(file);
  fileSet.SetJournalName(IsTransient() || IsTemporary() ? std::string() : GetFlushJournalName());
  fileSet.SetStatementJournalName(statementJournalName(), IsTransient() || IsTemporary());

  rowNavigator = std::make_unique<TBRNRowsetNavigator>(rowsetFile.get());
  for (size_t i = 0; i < layouts.size(); ++i) {
    indexNavigators.push_back(std::make_unique<TBRNIndexNavigator>(indexFile.get(), int32_t(i)));
    if (layouts[i]->IsTextIndex()) {
      indexKeys.push_back(std::make_unique<TBRNContainedIndexKeyValues>(*layouts[i]));
    } else {
      indexKeys.push_back(std::make_unique<TBRNIndexKeyValues>(*layouts[i]));
    }
  }
  rowLocks = std::make_unique<TBRNRowLocks>();
  transactionRowLocks = std::make_unique<TBRNRowLocks>();
  // The rows a transaction inserts are kept under the table's own name:
  // a bit each, not a record each.
  transactionRowLocks->SetPlainRecord(this, 1);
  referencedKeyLocks = std::make_unique<TBRNRowLocks>();
  blobBuffer = std::make_unique<TBRNMemoryStream>();
  blobBuffer->SetBlockSize(table->BlobBlockSize);
  updateBuffer = std::make_unique<TBRNMemoryStream>();
  updateBuffer->SetBlockSize(table->PublishBlockSize);
  compressedUpdateBuffer = std::make_unique<TBRNMemoryStream>();
  compressedUpdateBuffer->SetBlockSize(table->PublishBlockSize);
}

void TBRNTableManager::freeMembers() noexcept {
  compressor.reset();
  compressedUpdateBuffer.reset();
  updateBuffer.reset();
  blobBuffer.reset();
  referencedKeyLocks.reset();
  transactionRowLocks.reset();
  rowLocks.reset();
  indexKeys.clear();
  indexNavigators.clear();
  rowNavigator.reset();
  for (TBRNTableFileManager* file : files) fileSet.Remove(file);
  files.clear();
  publishedUpdatesFile.reset();
  blobFile.reset();
  indexFile.reset();
  rowsetFile.reset();
  rebuild_.ForgetBackup();
  layouts.clear();
}

struct TBRNTableManager::TKeptMembers {
  uint64_t Generation = 0;
  TDefinitionFacts Facts;
  // Declared in the order of making: they go in reverse, the navigators
  // before the files they read and the files before the layouts.
  std::vector<std::unique_ptr<TBRNIndexKeyLayout>> Layouts;
  std::unique_ptr<TBRNRowsetManager> Rows;
  std::unique_ptr<TBRNIndexManager> Indexes;
  std::unique_ptr<TBRNBlobManager> Blobs;
  std::unique_ptr<TBRNPublishedUpdatesManager> PublishedUpdates;
  std::vector<TBRNTableFileManager*> Files;
  std::unique_ptr<TBRNRowsetNavigator> RowNavigator;
  std::vector<std::unique_ptr<TBRNIndexNavigator>> IndexNavigators;
  std::vector<std::unique_ptr<TBRNIndexLayoutKeyValues>> IndexKeys;
  std::unique_ptr<TBRNRowLocks> RowLocks;
  std::unique_ptr<TBRNRowLocks> TransactionRowLocks;
  std::unique_ptr<TBRNRowLocks> ReferencedKeyLocks;
  std::unique_ptr<TBRNMemoryStream> BlobBuffer;
  std::unique_ptr<TBRNMemoryStream> UpdateBuffer;
  std::unique_ptr<TBRNMemoryStream> CompressedUpdateBuffer;
  // The table's change sequence at the close, with its block held so that
  // the value stays comparable: the files' cached blocks are taken for
  // current at the next open only while no writer announced a change since.
  TBRNChangeSequence Changes;
  uint64_t Sequence = 0;
  // The open before the close found no swap or rename mark; with an
  // unchanged sequence the next open need not look again.
  bool MarksAbsent = false;
  // Every file's header held at the close was the one on disk when the
  // sequence had HeadersSequence (nothing of this session left unflushed):
  // while it still has that value, under the next open's Read lock, no
  // writer reached the files since and the headers need no read.
  bool HeadersKnown = false;
  uint64_t HeadersSequence = 0;
  // No statement journal of a dead process lies beside the files while the
  // sequence still has this value: a look found none once the sequence had
  // it, and it had been noted under a Read lock. A long change advances
  // the sequence at its first flush (its Write bracket) and keeps the Write
  // lock until it ends, so a change that flushed before the noting had
  // ended or died by then (its journal was there for the look to find),
  // and one that flushed after moved the sequence.
  std::optional<uint64_t> JournalAbsentSequence;
  // The sequence's value when LetGoReplacedFiles last looked at the names.
  uint64_t LookedAt = 0;
};

TBRNTableManager::TDefinitionFacts TBRNTableManager::definitionFacts() const {
  const TBRNBaseTable* table = GetBaseTable();
  TDefinitionFacts facts;
  facts.Columns = table->Columns.get();
  facts.Indexes = table->Indexes.get();
  facts.Files = GetFileManager();
  facts.StructureChecksum = table->StructureChecksum;
  facts.ColumnCount = table->Columns->Count();
  facts.IndexCount = table->Indexes->Count();
  facts.RowSize = table->RowSize;
  facts.MaxRowBufferSize = table->MaxRowBufferSize;
  facts.IndexPageSize = table->IndexPageSize;
  facts.MaxIndexBufferSize = table->MaxIndexBufferSize;
  facts.BlobBlockSize = table->BlobBlockSize;
  facts.MaxBlobBufferSize = table->MaxBlobBufferSize;
  facts.PublishBlockSize = table->PublishBlockSize;
  facts.MaxPublishBufferSize = table->MaxPublishBufferSize;
  facts.System = table->System;
  facts.Encrypted = table->Encrypted;
  facts.Published = UsesPublishedUpdatesFile();
  facts.Blobs = UsesBlobFile();
  return facts;
}

bool TBRNTableManager::membersKeepable() const {
  const uint64_t generation = GetEnvironment().GetDefinitionGeneration();
  if (generation == 0 || generation != membersGeneration_) return false;
  // A user's Temporary table's files go with its one user; a Transient
  // table's with their last stream, but its members can serve the next
  // open (or the next working table, see TakeDefinition). The rows of
  // system tables are made by the engine at each fill.
  if (rowsetFile == nullptr || indexFile == nullptr || (IsTemporary() && !IsTransient()))
    return false;
  if (GetEnvironment().GetSystemTableKind(GetBaseTable()) != TBRNSystemTableKind::None)
    return false;
  // An index added, dropped or replaced while open leaves its traces here.
  if (rebuild_.HoldsBackup() || !retiredLayouts_.empty() || rowChanges_.Appending()) return false;
  const size_t indexCount = layouts.size();
  if (indexNavigators.size() != indexCount || indexKeys.size() != indexCount) return false;
  const TDefinitionFacts facts = definitionFacts();
  if (!(facts == membersFacts_) || size_t(facts.IndexCount) != indexCount) return false;
  const size_t fileCount = 2 + (facts.Blobs ? 1 : 0) + (facts.Published ? 1 : 0);
  return files.size() == fileCount && (blobFile != nullptr) == facts.Blobs &&
         (publishedUpdatesFile != nullptr) == facts.Published;
}

void TBRNTableManager::keepMembers() noexcept {
  dropKeptMembers();
  std::unique_ptr<TKeptMembers> kept;
  try {
    if (membersKeepable()) kept = std::make_unique<TKeptMembers>();
  } catch (...) {
    // Not kept, then: the next open makes them again.
  }
  if (kept == nullptr) {
    freeMembers();
    return;
  }
  try {
    kept->Changes = LookUpChangeSequence();
    if (kept->Changes) kept->Sequence = kept->Changes.Load();
    kept->LookedAt = kept->Sequence;
    kept->MarksAbsent = marksAbsent_ && kept->Changes;
    kept->HeadersKnown = kept->Changes && locking_.NothingWrittenSince() &&
                         std::all_of(files.begin(), files.end(), [](TBRNTableFileManager* file) {
                           return file->HeaderKept();
                         });
    kept->HeadersSequence = locking_.HeldSequence();
    if (kept->Changes) kept->JournalAbsentSequence = journalAbsentAt_;
  } catch (...) {
    // Without a sequence the next open takes no cached block for current.
    kept->Changes = {};
  }
  for (TBRNTableFileManager* file : files) {
    fileSet.Remove(file);
    file->TrimSpareBuffers(size_t(kKeptSpareBytes / std::max(file->GetBufferSize(), 1)));
  }
  swapMembers(*kept);
  // What freeMembers leaves behind besides.
  compressor.reset();
  rebuild_.ForgetBackup();
  keptMembers_ = std::move(kept);
}

bool TBRNTableManager::takeKeptMembers(const std::string& rowsFileName) {
  std::unique_ptr<TKeptMembers> kept = std::move(keptMembers_);
  if (kept == nullptr || rowsetFile != nullptr) return false;
  const uint64_t generation = GetEnvironment().GetDefinitionGeneration();
  if (generation == 0 || kept->Generation != generation || !(kept->Facts == definitionFacts()))
    return false;
  // The members in use are none (the manager is closed): the kept list
  // takes the empty ones and goes with them.
  swapMembers(*kept);
  for (TBRNTableFileManager* file : files) fileSet.Add(file);
  // A change announced since the close may have replaced the files (a swap
  // under the Exclusive lock) or written them: their cached blocks go.
  const bool unchanged = kept->Changes && kept->Changes.Load() == kept->Sequence;
  marksAbsent_ = unchanged && kept->MarksAbsent;
  if (unchanged && kept->HeadersKnown) {
    keptHeaders_.Changes = kept->Changes;
    keptHeaders_.Sequence = kept->HeadersSequence;
  }
  if (!unchanged)
    for (TBRNTableFileManager* file : files) file->DropKeptCache();
  // As createMembers names them: a Transient table keeps no flush journal.
  const bool working = IsTransient() || IsTemporary();
  fileSet.SetJournalName(working ? std::string() : rowsFileName + kFlushJournalExtension);
  fileSet.SetStatementJournalName(rowsFileName + kStatementJournalExtension, working);
  // Positions belong to the last open; the index navigators' copies are
  // stale already, as every header read of the open moves the tree count.
  rowNavigator->ClearCurrentRow();
  return true;
}

void TBRNTableManager::swapMembers(TKeptMembers& kept) noexcept {
  using std::swap;
  swap(kept.Generation, membersGeneration_);
  swap(kept.Facts, membersFacts_);
  swap(kept.Layouts, layouts);
  swap(kept.Rows, rowsetFile);
  swap(kept.Indexes, indexFile);
  swap(kept.Blobs, blobFile);
  swap(kept.PublishedUpdates, publishedUpdatesFile);
  swap(kept.Files, files);
  swap(kept.RowNavigator, rowNavigator);
  swap(kept.IndexNavigators, indexNavigators);
  swap(kept.IndexKeys, indexKeys);
  swap(kept.RowLocks, rowLocks);
  swap(kept.TransactionRowLocks, transactionRowLocks);
  swap(kept.ReferencedKeyLocks, referencedKeyLocks);
  swap(kept.BlobBuffer, blobBuffer);
  swap(kept.UpdateBuffer, updateBuffer);
  swap(kept.CompressedUpdateBuffer, compressedUpdateBuffer);
}

void TBRNTableManager::dropKeptMembers() noexcept {
  keptMembers_.reset();
}

void TBRNTableManager::ForgetDefinition() {
  if (GetOpen() || GetUserCount() > 0 || !IsTransient())
    throw std::logic_error("only a closed working table's manager is kept for another table");
  if (TKeptMembers* kept = keptMembers_.get()) {
    // The keys and navigators before the layouts they read.
    kept->IndexKeys.clear();
    kept->IndexNavigators.clear();
    kept->RowNavigator.reset();
    kept->Layouts.clear();
  }
  // Its work rows were made over the table's columns.
  publisher_.reset();
  RebindTable(nullptr);
}

bool TBRNTableManager::keptMembersFit(const TKeptMembers& kept) const {
  const uint64_t generation = GetEnvironment().GetDefinitionGeneration();
  if (generation == 0 || kept.Generation != generation) return false;
  // Forgotten (ForgetDefinition): the files, lock lists and buffers alone.
  if (kept.Rows == nullptr || kept.Indexes == nullptr || kept.RowNavigator != nullptr ||
      !kept.IndexNavigators.empty() || !kept.IndexKeys.empty() || !kept.Layouts.empty())
    return false;
  for (const auto* locks :
       {kept.RowLocks.get(), kept.TransactionRowLocks.get(), kept.ReferencedKeyLocks.get()})
    if (locks == nullptr || locks->Count() != 0) return false;
  const TDefinitionFacts now = definitionFacts();
  const TDefinitionFacts& was = kept.Facts;
  if (now.Published || now.System) return false;
  const size_t fileCount = 2 + (now.Blobs ? 1 : 0);
  return now.Files == was.Files && now.RowSize == was.RowSize &&
         now.MaxRowBufferSize == was.MaxRowBufferSize && now.IndexPageSize == was.IndexPageSize &&
         now.MaxIndexBufferSize == was.MaxIndexBufferSize &&
         now.BlobBlockSize == was.BlobBlockSize && now.MaxBlobBufferSize == was.MaxBlobBufferSize &&
         now.PublishBlockSize == was.PublishBlockSize &&
         now.MaxPublishBufferSize == was.MaxPublishBufferSize && now.System == was.System &&
         now.Encrypted == was.Encrypted && now.Published == was.Published &&
         now.Blobs == was.Blobs && kept.Files.size() == fileCount &&
         (kept.Blobs != nullptr) == now.Blobs && kept.PublishedUpdates == nullptr;
}

int32_t TBRNTableManager::KeptRowSize() const {
  return keptMembers_ != nullptr ? keptMembers_->Facts.RowSize : 0;
}

void TBRNTableManager::TakeDefinition(TBRNBaseTable* Table) {
  if (Table == nullptr || !Table->Transient)
    throw std::invalid_argument("a kept manager takes a working table's definition only");
  // Goes unless it fits the new definition.
  std::unique_ptr<TKeptMembers> kept = std::move(keptMembers_);
  if (rowsetFile != nullptr || !layouts.empty() || !retiredLayouts_.empty() ||
      !newRowRuns_.empty() || rowChanges_.Appending() || rebuild_.HoldsBackup())
    throw std::logic_error("a manager with members in use cannot take another table");
  RebindTable(Table);
  // What a new manager starts with; the earlier table's looks and flags
  // say nothing of this one.
  static_cast<TBRNTableManagerFlags&>(*this) = TBRNTableManagerFlags{};
  static_cast<TBRNTableManagerNotes&>(*this) = TBRNTableManagerNotes{};
  if (kept == nullptr || !keptMembersFit(*kept)) return;
  // In use for the making below (the manager is closed: nothing else is).
  swapMembers(*kept);
  try {
    rowsetFile->SetColumns(Table->Columns.get());
    buildLayouts();
    rowNavigator = std::make_unique<TBRNRowsetNavigator>(rowsetFile.get());
    for (size_t i = 0; i < layouts.size(); ++i) makeIndexMembers(int32_t(i));
    membersFacts_ = definitionFacts();
  } catch (...) {
    // The part made goes with the rest: the next open makes them all.
    swapMembers(*kept);
    kept.reset();
    layouts.clear();
    throw;
  }
  swapMembers(*kept);
  keptMembers_ = std::move(kept);
}

// ---------------------------------------------------------------------------
// Locks and errors

bool TBRNTableManager::LockTable(uint8_t LockType) {
  return GetEnvironment().LockObject(GetBaseTable(), LockType);
}

void TBRNTableManager::UnlockTable(uint8_t LockType) {
  GetEnvironment().UnlockObject(GetBaseTable(), LockType);
}

template <typename Work>
void TBRNTableManager::surfacingWriteIncomplete(Work&& Work_) {
  try {
    Work_();
  } catch (const EBRNException& error) {
    if (isWriteIncomplete(error)) RaiseWriteIncomplete();
    throw;
  }
}

void TBRNTableManager::RaiseMetadataError(const std::string& Detail) {
  throw EBRNException(kMetadataErrorCode,
                      FormatText("There is an error in the metadata for the %s %s (%s)",
                                 {GetTableKindName(), GetTableName(), Detail}));
}

void TBRNTableManager::RaiseWriteIncomplete() {
  RaiseMetadataError(kWriteIncompleteText);
  // An override that returned broke its contract.
  throw std::logic_error("RaiseMetadataError returned");
}

// ---------------------------------------------------------------------------
// Lifecycle

bool TBRNTableManager::GetKeepOpen() {
  return GetEnvironment().GetTableSettings().KeepTablesOpen && !IsTransient() &&
         !HoldsExclusiveLock();
}

std::string TBRNTableManager::GetFlushJournalName() const {
  return GetFileName(TBRNTableFileKind::Rows) + kFlushJournalExtension;
}

std::string TBRNTableManager::unsyncedMarkOf(const std::string& TableName) const {
  return UnsyncedMarkName(GetFolder() + TableName + GetFileExtension(TBRNTableFileKind::Rows));
}

std::string TBRNTableManager::statementJournalName() const {
  return GetFileName(TBRNTableFileKind::Rows) + kStatementJournalExtension;
}

bool TBRNTableManager::statementLeftByGoneProcess(const std::string& rowsFileName) {
  if (IsTransient() || IsTemporary()) return false;
  // The members kept at the last close, for this very definition, tell
  // what the sequence allows: the value loaded now is compared before the
  // look, so that a writer announced after it is never missed.
  const TKeptMembers* kept = keptMembers_.get();
  const bool current = kept != nullptr && kept->Changes &&
                       kept->Generation == GetEnvironment().GetDefinitionGeneration();
  const uint64_t now = current ? kept->Changes.Load() : 0;
  if (current && kept->JournalAbsentSequence == now) {
    journalAbsentAt_ = now;
    return false;
  }
  const std::string journal = rowsFileName + kStatementJournalExtension;
  TBRNFileManager* manager = GetFileManager();
  if (!manager->FileExists(journal)) {
    // Noted under a Read lock with no writer announced since: a journal
    // left by a change that flushed before then is there to be found.
    if (current && kept->HeadersKnown && kept->HeadersSequence == now) journalAbsentAt_ = now;
    return false;
  }
  return StatementJournalOwnerGone(*manager, journal);
}

bool TBRNTableManager::recoverStatementAroundRead(bool readHeld) {
  if (readHeld) locking_.Unlock(kBRNLockTypeRead);
  bool undone = false;
  try {
    underTransactionLocks([&] { undone = rollBackInterruptedStatement(true); });
  } catch (...) {
    if (readHeld) {
      try {
        locking_.Lock(kBRNLockTypeRead);
      } catch (...) {  // the recovery's error is the one reported
      }
    }
    throw;
  }
  if (readHeld) locking_.Lock(kBRNLockTypeRead);
  return undone;
}

bool TBRNTableManager::rollBackInterruptedStatement(bool onlyGoneOwner) {
  if (IsTransient() || IsTemporary()) return false;
  const std::string journal = statementJournalName();
  TBRNFileManager* manager = GetFileManager();
  if (!manager->FileExists(journal)) return false;
  const TBRNStatementUndo undone =
      RollBackInterruptedStatement(*manager, GetFolder(), ExtractPathFileName(journal),
                                   IsEncrypted() ? &GetEncryptionDigest() : nullptr, onlyGoneOwner);
  if (undone == TBRNStatementUndo::NotKept) {
    // The files stay flagged; REPAIR mends them as they are, and the
    // journal, which cannot put them back, goes then.
    if (!onlyGoneOwner) DeleteUnlockedFile(*manager, journal);
    return false;
  }
  if (undone != TBRNStatementUndo::Undone) return false;
  WriteWarningEvent(FormatText(
      "The interrupted statement on the %s %s was undone: the table is as before that statement",
      {GetTableKindName(), GetTableName()}));
  return true;
}

void TBRNTableManager::putBackUnsyncedEpoch() {
  unsyncedPutBack_ = false;
  if (IsTransient() || IsTemporary()) return;
  TBRNFileManager* manager = GetFileManager();
  const std::string mark = UnsyncedMarkName(GetFlushJournalName());
  // Only after a restart: in the boot that wrote them the unsynced writes
  // are all there, and the write flags tell what a dead process cut short.
  if (!UnsyncedMarkOfEarlierBoot(*manager, mark)) return;
  if (!PutBackUnsyncedEpoch(*manager, mark)) return;
  unsyncedPutBack_ = true;
  WriteWarningEvent(FormatText(
      "The %s %s was being written without the operating-system flush when the machine "
      "stopped: it was put back as its last synced write left it, and the changes since are lost",
      {GetTableKindName(), GetTableName()}));
}

void TBRNTableManager::rollBackInterruptedFlush() {
  if (IsTransient() || IsTemporary()) return;
  const std::string journal = GetFlushJournalName();
  TBRNFileManager* manager = GetFileManager();
  if (!manager->FileExists(journal)) return;
  bool completed = false;
  if (RollBackInterruptedFlush(*manager, GetFolder(), ExtractPathFileName(journal), &completed)) {
    WriteWarningEvent(FormatText(
        completed ? "The interrupted write of the %s %s was completed: its commit had reached "
                    "the other tables of its transaction"
                  : "The interrupted write of the %s %s was undone: the table is as before that "
                    "write",
        {GetTableKindName(), GetTableName()}));
  }
}

void TBRNTableManager::underTransactionLocks(const std::function<void()>& written,
                                             const std::function<void()>& afterWrite) {
  locking_.Lock(kBRNLockTypeTransaction);
  try {
    const bool writeTaken = locking_.Lock(kBRNLockTypeWrite);
    try {
      locking_.AnnounceWrite(false);
      written();
    } catch (...) {
      if (writeTaken) locking_.UnlockQuietly(kBRNLockTypeWrite);
      throw;
    }
    if (writeTaken) locking_.Unlock(kBRNLockTypeWrite);
    if (afterWrite) afterWrite();
  } catch (...) {
    locking_.UnlockQuietly(kBRNLockTypeTransaction);
    throw;
  }
  locking_.Unlock(kBRNLockTypeTransaction);
}

void TBRNTableManager::DoOpen() {
  // Asked for this open only, whichever way it goes.
  const bool keepRead = locking_.TakeOpenReadRequest();
  keptHeaders_ = TKeptHeaders{};
  // Every file name asks for the folder; it stays while the table is open
  // (a database's path cannot change while it is open).
  openFolder_.clear();
  openFolder_ = GetFolder();
  // The journals' names derive from it; made once for the open's looks.
  const std::string rowsFileName = GetFileName(TBRNTableFileKind::Rows);
  GetBaseTable()->Compile();
  // Known only from the kept members this open takes, or from its own look.
  marksAbsent_ = false;
  journalAbsentAt_.reset();
  // The open of REPAIR (the only one that skips the write check) first
  // undoes a flush cut short, whole, from its journal: every file then
  // holds the table as the last completed flush left it, and the repair
  // that follows finds a consistent table rather than part of a change.
  if (SkipWriteCheck()) {
    dropKeptMembers();
    // A statement cut short first: its journal puts back every flush of
    // it, the one that was cut short included, after which the flush
    // journal no longer applies.
    underTransactionLocks([this] {
      putBackUnsyncedEpoch();
      rollBackInterruptedStatement(false);
      rollBackInterruptedFlush();
    });
  } else if (statementLeftByGoneProcess(rowsFileName)) {
    // A statement whose process died between (or during) its flushes: the
    // table goes back to how it stood before it, before anyone reads the
    // part of it that was flushed. A live statement's journal is left
    // alone: the open waits only for the statement's Write lock (the Read
    // lock of its files), never for its Transaction lock.
    dropKeptMembers();
    const uint8_t held = GetBaseTable()->GetHeldLocks();
    const bool readHeld = (held & LockTypeBit(kBRNLockTypeRead)) != 0 &&
                          (held & LockTypeBit(kBRNLockTypeTransaction)) == 0;
    // A caller that holds the Read lock (VERIFY) gives it back for the
    // recovery's Write lock and takes it again after.
    recoverStatementAroundRead(readHeld);
  }
  const bool keptTaken = takeKeptMembers(rowsFileName);
  if (!keptTaken) createMembers();
  // A Transient table's files are made new below, each with its header set
  // up as it is made. Kept files know their names from the open that made
  // them (the definition is unchanged) and each sets its header up as it
  // opens.
  if (!IsTransient() && !keptTaken) InitFileHeaders();
  // The files of an interrupted swap are put back (under the Transaction
  // and Write locks, with the files closed) before they are opened.
  auto openRecovered = [this] {
    createMembers();
    InitFileHeaders();
    if (!FilesExist()) {
      RaiseMetadataError(
          "A table file is missing and its previous copy (.Old) exists; the copy must be "
          "restored");
    }
    OpenFiles();
  };
  auto recoverSwapAndOpen = [this, &openRecovered](bool mismatch) {
    forEachFileQuietly(files, [](TBRNTableFileManager* file) { file->Close(); });
    freeMembers();
    const uint8_t held = GetBaseTable()->GetHeldLocks();
    if ((held & LockTypeBit(kBRNLockTypeRead)) == 0 ||
        (held & LockTypeBit(kBRNLockTypeTransaction)) != 0) {
      underTransactionLocks([this, mismatch] { RecoverInterruptedSwap(mismatch); },
                            openRecovered);
      return;
    }
    // The caller holds the Read lock already (VERIFY takes it before the
    // open): the Write lock of the recovery would wait for it, that is for
    // itself. It is given back for the recovery and taken again before the
    // files open, so that it covers their headers as before.
    locking_.Unlock(kBRNLockTypeRead);
    try {
      underTransactionLocks([this, mismatch] { RecoverInterruptedSwap(mismatch); });
    } catch (...) {
      try {
        locking_.Lock(kBRNLockTypeRead);
      } catch (...) {  // the recovery's error is the one reported
      }
      throw;
    }
    locking_.Lock(kBRNLockTypeRead);
    openRecovered();
  };
  // The files of a table that has them are opened under the Read lock
  // straight away: a file found missing (the open fails and the file is
  // not there) sends the open to the creating path instead, with every
  // file closed and the lock given back. Otherwise taken tells whether the
  // lock was held; a mismatch leaves it released already. While the engine
  // makes the files on purpose they are usually not there yet: it looks
  // first rather than pay for a failed open.
  bool taken = false;
  bool mismatch = false;
  // An open whose caller does not read right away, of files kept with
  // their headers and marks while no writer announced a change since,
  // reads nothing of them: it takes their handles up without the Read
  // lock (the Shared lock, held, keeps swaps out).
  const bool unlockedKeptOpen = !keepRead && marksAbsent_ && !GetBaseTable()->IsInTransaction();
  auto openExisting = [&]() -> bool {
    try {
      if (unlockedKeptOpen && openKeptFilesUnlocked()) return true;
      taken = locking_.Lock(kBRNLockTypeRead);
      OpenFiles(true);
    } catch (const EBRNException& error) {
      if (taken) locking_.UnlockQuietly(kBRNLockTypeRead);
      if (!FilesExist()) {
        forEachFileQuietly(files, [](TBRNTableFileManager* file) { file->Close(); });
        return false;
      }
      // Files of a swap whose catalog commit never happened (see
      // RecoverInterruptedSwap): put back under the Transaction lock below.
      // A write cut short under the mark is the swap's own (a change that
      // builds in the table's files, CREATE INDEX): the catalog was not
      // committed yet, as the files are flushed whole before it is.
      mismatch = (isDefinitionMismatch(error) ||
                  (error.ErrorCode == kMetadataErrorCode &&
                   error.ErrorMessage.find(kWriteIncompleteText) != std::string::npos)) &&
                 FileSwapPending() && OldCopiesExist();
      if (!mismatch) throw;
    } catch (...) {
      if (taken) locking_.UnlockQuietly(kBRNLockTypeRead);
      throw;
    }
    return true;
  };
  if (IsTransient()) {
    // A Transient table's files die with their last stream and bear a name
    // no other process or session makes: there is nothing to find on disk,
    // no swap or rename of it to recover, and its files are always made new.
    underTransactionLocks([this] { OpenOrCreateFiles(); });
  } else if (creatingFiles ? FilesExist() && openExisting() : openExisting()) {
    // Whether a swap's mark lies beside the files, looked at once: only
    // this open's own recovery or its end of the swap removes it.
    bool swapPending = mismatch;
    // Whether the rename mark was looked at already, and what it showed.
    bool renameLooked = false;
    bool renamePending = false;
    if (!mismatch) {
      // A caller about to read keeps the lock when no mark asks for a
      // recovery (which takes the Transaction and Write locks, so the Read
      // lock goes first). The marks are static while the table is open
      // shared (a swap or rename needs it exclusively): looked at under
      // the lock, they show what they show after it.
      // Members kept while no mark stood, with no change announced since,
      // tell without a look (announceFileMarks).
      const bool known = marksAbsent_;
      if (keepRead && taken && !GetBaseTable()->IsInTransaction()) {
        swapPending = !known && FileSwapPending();
        renamePending = !known && FileRenamePending();
        renameLooked = true;
        if (!swapPending && !renamePending) {
          locking_.KeepOpenReadBracket();
          taken = false;
        }
      } else {
        swapPending = !known && FileSwapPending();
        renameLooked = known;
        // The same finding as a kept lock's, made under this lock: no
        // writer can have flushed between the header reads and now, and
        // no mark sends the open on to a recovery that writes.
        if (taken && known && !GetBaseTable()->IsInTransaction()) locking_.NoteOpenHeadersCurrent();
      }
      if (taken) locking_.Unlock(kBRNLockTypeRead);
      // Files that pass the header checks may still hold a definition the
      // catalog never committed when it keeps the checksum (an index key
      // made descending): the mark's definition digest tells.
      mismatch = swapPending && SwapDefinitionDiffers() && OldCopiesExist();
    }
    if (mismatch) {
      recoverSwapAndOpen(true);
    } else {
      // The files open with the catalog's definition: a mark left by a
      // swap that was complete when its process died has done its work.
      try {
        if (swapPending) EndFileSwap();
      } catch (const EBRNException&) {
        // It stays for the next open to try again.
      }
      // Likewise the marks of a rename that either never moved a file or
      // moved them all and committed.
      if (!renameLooked || swapPending) renamePending = FileRenamePending();
      try {
        if (renamePending) RecoverInterruptedRename();
      } catch (const EBRNException&) {
        // They stay for the next open to try again.
      }
      // Looked at under the Shared lock, which the open holds: none
      // appears while the table stays open.
      marksAbsent_ = !swapPending && !renamePending;
    }
  } else {
    // Creating: one session at a time, and it checks again under the lock
    // (another may have made the files meanwhile).
    locking_.Lock(kBRNLockTypeTransaction);
    try {
      // Files that an interrupted rename left under the other name come
      // back first: a file made empty here would hide them.
      if (FileRenamePending()) {
        bool written = locking_.Lock(kBRNLockTypeWrite);
        try {
          locking_.AnnounceWrite(false);
          RecoverInterruptedRename();
        } catch (...) {
          if (written) locking_.UnlockQuietly(kBRNLockTypeWrite);
          throw;
        }
        if (written) locking_.Unlock(kBRNLockTypeWrite);
      }
      if (FilesExist()) {
        OpenFiles();
      } else {
        // A missing file whose ".Old" copy is there is the half of an
        // interrupted swap: recreating it empty would lose the copy's rows.
        // Not so while the engine makes the files on purpose (CREATE TABLE
        // keeps the files it finds under the name as ".Old" copies) and no
        // swap is pending.
        if (OldCopiesExist() && (!creatingFiles || FileSwapPending())) {
          // Only the copies of a swap that was cut short are put back;
          // older ones may predate later changes of the table.
          if (!FileSwapPending()) {
            RaiseMetadataError(
                "A table file is missing and its previous copy (.Old) exists; the copy must be "
                "restored");
          }
          recoverSwapAndOpen(false);
        } else {
          bool written = locking_.Lock(kBRNLockTypeWrite);
          try {
            // A file made again under the name of one a closed manager
            // keeps the handle of: announced, as that manager takes its
            // handles up without a look at the names while nothing is.
            locking_.AnnounceWrite(false);
            OpenOrCreateFiles();
          } catch (...) {
            if (written) locking_.UnlockQuietly(kBRNLockTypeWrite);
            throw;
          }
          if (written) locking_.Unlock(kBRNLockTypeWrite);
        }
      }
    } catch (...) {
      locking_.UnlockQuietly(kBRNLockTypeTransaction);
      throw;
    }
    locking_.Unlock(kBRNLockTypeTransaction);
  }
  StartDatabaseTransaction(false);
}

void TBRNTableManager::EndOpenRead() {
  locking_.EndOpenRead();
}

void TBRNTableManager::DoRefresh() {
  if (files.empty() || GetBaseTable()->IsInTransaction()) return;
  bool taken = locking_.Lock(kBRNLockTypeRead);
  try {
    RefreshFiles();
  } catch (...) {
    if (taken) locking_.UnlockQuietly(kBRNLockTypeRead);
    throw;
  }
  if (taken) locking_.Unlock(kBRNLockTypeRead);
}

void TBRNTableManager::DoOpenReferences() {
  TBRNBaseTable* table = GetBaseTable();
  if (SuppressReferences || !table->HasReferencedTables()) return;
  TBRNSchemaObjectManagers* managers = GetEnvironment().GetTableManagers();
  if (managers == nullptr) throw std::logic_error("the database has no table managers");
  TBRNReferencedTables* linked = table->GetReferencedTables();
  std::vector<TBRNSchemaObjectManager*> opened;
  GetEnvironment().PushUser(nullptr);
  try {
    for (int32_t i = 0; i < linked->Count(); ++i) {
      auto* other = static_cast<TBRNBaseTable*>(linked->GetItem(i));
      // A foreign key to the table itself needs no second user of this
      // manager: its re-entered open would count one that the guarded
      // close never gives back, and the table would stay in use.
      if (other == table) continue;
      TBRNSchemaObjectManager* manager = managers->GetManager(other);
      bool exclusive = other == ExclusiveReference;
      uint8_t lockType = exclusive ? kBRNLockTypeExclusive : kBRNLockTypeShared;
      bool locking = !manager->GetOpening() && !(exclusive && manager->GetUserCount() > 0 &&
                                                 tableHoldsLock(other, ltExclusive));
      if (locking) manager->LockObject(lockType);
      try {
        manager->Open(false);
      } catch (...) {
        if (locking && manager->GetUserCount() == 0) {
          try {
            manager->UnlockObject(lockType);
          } catch (...) {
            // The open's error is the one reported.
          }
        }
        throw;
      }
      opened.push_back(manager);
    }
  } catch (...) {
    for (auto it = opened.rbegin(); it != opened.rend(); ++it) {
      try {
        (*it)->Close(false, false);
      } catch (...) {
        // The open's error is the one reported.
      }
    }
    GetEnvironment().PopUser();
    throw;
  }
  GetEnvironment().PopUser();
}

void TBRNTableManager::DoCloseReferences() {
  TBRNBaseTable* table = GetBaseTable();
  if (SuppressReferences || !table->HasReferencedTables()) return;
  TBRNSchemaObjectManagers* managers = GetEnvironment().GetTableManagers();
  if (managers == nullptr) return;
  TBRNReferencedTables* linked = table->GetReferencedTables();
  std::exception_ptr first;
  for (int32_t i = linked->Count() - 1; i >= 0; --i) {
    auto* other = static_cast<TBRNBaseTable*>(linked->GetItem(i));
    if (other == table) continue;  // not opened, see DoOpenReferences
    try {
      managers->GetManager(other)->Close(false, false);
    } catch (...) {
      if (!first) first = std::current_exception();
    }
  }
  if (first) std::rethrow_exception(first);
}

// The DEFAULT, generated-column and check expressions were compiled with
// the table (DoOpen); the evaluator prepares each tree at its first
// evaluation in this manager's context, so preparing them here is only the
// referenced-table list and the triggers.
void TBRNTableManager::DoPrepare() {
  if (!SuppressReferences) GetBaseTable()->RebuildReferencedTables();
  CompileTriggers();
}

void TBRNTableManager::DoUnprepare() {
  UncompileTriggers();
  GetBaseTable()->ResetReferencedTables();
}

void TBRNTableManager::DoClose() {
  TBRNBaseTable* table = GetBaseTable();
  std::exception_ptr first;
  auto step = [&first](auto&& work) {
    try {
      work();
    } catch (...) {
      if (!first) first = std::current_exception();
    }
  };
  step([&] {
    if (schemaName() == kInformationSchemaName &&
        GetEnvironment().GetSystemTableKind(table) == TBRNSystemTableKind::Information) {
      GetEnvironment().SetSystemTableFilled(table, false);
    }
  });
  step([&] { table->Uncompile(); });
  step([&] { UnlockRows(nullptr); });
  // A Read lock the open kept for a caller that never ended it (its work
  // failed first) is given back, never left held past the close.
  step([&] {
    locking_.ReleaseOpenRead();
  });
  // Likewise the Write lock of a flushed change that never ended.
  step([&] { locking_.EndChangeWrite(false); });
  // Only a journal this manager opened is closed here. Under the Exclusive
  // lock nothing in it can be needed and it goes with the close. Under the
  // shared lock it is left for the next statement (leaveJournal, which
  // notes the counters held now): whether another process's flush reached
  // the files since is asked only when the journal is to be deleted, as
  // the delete reads every file's counter and flag then anyway.
  const bool journalOpen = fileSet.JournalFileOpen();
  const bool exclusive = HoldsExclusiveLock();
  if (journalOpen && !exclusive) leaveJournal();
  // A flush of this open went without the operating-system flush: the
  // database's close is to sync the files and take their mark away.
  step([&] {
    if (fileSet.TakeUnsyncedWritten() && !IsTransient() && !IsTemporary())
      GetEnvironment().NoteUnsyncedWrites(table);
  });
  // A swap's flushes went without a mark of unsynced writes (its copies
  // cover them): the rest is flushed and every file synced here, before
  // the caller's catalog commit names the files. The syncs run together.
  step([&] {
    if (!fileSet.SwapCovered()) return;
    try {
      if (first == nullptr) {
        fileSet.Flush(false);
        // The removal of the epoch that the copy group ended syncs with
        // the files: both before the catalog names them.
        fileSet.SyncFiles(epochFolderOwed_);
        epochFolderOwed_.clear();
      }
    } catch (...) {
      fileSet.SetSwapCovered(false);
      throw;
    }
    fileSet.SetSwapCovered(false);
  });
  // Any other swap begun by this manager commits its catalog after this
  // close: the rest is flushed here, and when a flush of the swap went
  // without the operating-system flush (its mark stands) every file is
  // synced and that epoch ended, so that no mark can come back beside the
  // committed catalog with a journal of files it no longer describes. The
  // files' own close below would flush too late: its mark would outlive
  // the commit.
  step([&] {
    if (first != nullptr || !swapBegunHere_ || files.empty() || IsTransient() || IsTemporary())
      return;
    fileSet.Flush(GetEnvironment().GetTableSettings().ForceBufferFlush);
    SyncAndEndUnsyncedEpoch();
  });
  // Members kept for the next open keep their files' cached blocks too;
  // that open takes them only for files left as they were (see
  // TBRNTableFileManager::Open).
  step([&] {
    bool keepCaches = false;
    try {
      keepCaches = membersKeepable();
    } catch (const EBRNException&) {
      // Not kept, then: the members go too (see keepMembers).
    }
    forEachFile(files, [keepCaches](TBRNTableFileManager* file) { file->Close(keepCaches); });
  });
  // The flush journal stays open with the table until the close.
  // A shared close keeps its handle for the next statement's flush.
  step([&] { fileSet.CloseJournalFile(journalOpen && exclusive, true); });
  if (first == nullptr) {
    keepMembers();
  } else {
    freeMembers();
  }
  locking_.Reset();
  openFolder_.clear();
  if (first) std::rethrow_exception(first);
}

void TBRNTableManager::leaveJournal() noexcept {
  try {
    auto left = std::make_unique<TLeftJournal>();
    left->Name = GetFlushJournalName();
    for (TBRNTableFileManager* file : {static_cast<TBRNTableFileManager*>(rowsetFile.get()),
                                       static_cast<TBRNTableFileManager*>(indexFile.get()),
                                       static_cast<TBRNTableFileManager*>(blobFile.get())})
      if (file != nullptr) left->Counters.emplace_back(file->GetFileName(), file->ChangeCounter);
    leftJournal_ = std::move(left);
  } catch (...) {
    // Only memory: without the note the journal stays, which is safe.
    leftJournal_.reset();
  }
}

void TBRNTableManager::DropKeptFiles() noexcept {
  if (GetOpen()) return;
  deleteLeftJournal();
  dropKeptMembers();
}

void TBRNTableManager::LetGoReplacedFiles() noexcept {
  TKeptMembers* kept = keptMembers_.get();
  if (GetOpen() || kept == nullptr) return;
  // Every swap, rename or write of the table's files by anyone advances
  // the sequence first, so an unchanged one spares the look at the names.
  if (kept->Changes) {
    const uint64_t now = kept->Changes.Load();
    if (now == kept->LookedAt) return;
    kept->LookedAt = now;
  }
  for (TBRNTableFileManager* file : kept->Files) file->DropKeptHandleWhenReplaced();
  fileSet.DropKeptJournalWhenReplaced();
}

void TBRNTableManager::DropKeptCaches() noexcept {
  if (keptMembers_ == nullptr) return;
  try {
    for (TBRNTableFileManager* file : keptMembers_->Files) file->DropKeptCache();
  } catch (...) {
    // A cache that cannot be emptied goes with the members it belongs to.
    dropKeptMembers();
  }
}

void TBRNTableManager::ClearUnsyncedMark() noexcept {
  if (GetOpen() || IsTransient() || IsTemporary()) return;
  TBRNTableEnvironment& environment = GetEnvironment();
  TBRNBaseTable* table = GetBaseTable();
  // A Transaction lock is counted, and released, also when not taken.
  bool transactionCounted = false, transactionTaken = false, writeTaken = false;
  try {
    TBRNFileManager* manager = GetFileManager();
    const std::string mark = UnsyncedMarkName(GetFlushJournalName());
    if (manager != nullptr && manager->FileExists(mark)) {
      std::vector<std::string> names;
      for (TBRNTableFileKind kind : GetFileKindsInUse()) names.push_back(GetFileName(kind));
      transactionCounted =
          environment.TryLockObject(table, kBRNLockTypeTransaction, transactionTaken);
      if (transactionCounted && environment.TryLockObject(table, kBRNLockTypeWrite, writeTaken))
        SyncFilesAndRemoveUnsyncedMark(*manager, names, mark);
    }
  } catch (...) {
    // The mark stays: a restart asks for a repair that finds nothing.
  }
  if (writeTaken) locking_.UnlockQuietly(kBRNLockTypeWrite);
  if (transactionCounted) locking_.UnlockQuietly(kBRNLockTypeTransaction);
}

void TBRNTableManager::ForceClose() {
  try {
    TBRNVirtualTableManager::ForceClose();
  } catch (...) {
    dropKeptMembers();
    throw;
  }
  dropKeptMembers();
}

void TBRNTableManager::deleteLeftJournal() noexcept {
  std::unique_ptr<TLeftJournal> left = std::move(leftJournal_);
  if (left == nullptr) return;
  // The handle a close kept goes first: the file is not to outlive its
  // name in this process.
  fileSet.CloseJournalFile(false);
  try {
    TBRNFileManager& manager = *GetFileManager();
    if (!manager.FileExists(left->Name)) return;
    // As at a close: only while every file still carries the counter this
    // manager saw last and no write flag, so that no flush of another
    // session or process (finished, or cut short and in need of REPAIR)
    // has reached the files since; when unsure, the journal stays.
    for (const auto& [name, counter] : left->Counters)
      if (!TBRNTableFileManager::CounterOnDiskIs(manager, name, counter)) return;
    manager.DeleteFile(left->Name);
  } catch (...) {
    // A journal left behind holds a flush that ended: it never applies.
  }
}

// ---------------------------------------------------------------------------
// Accessors

int32_t TBRNTableManager::GetRowCount() {
  return rowsetFile ? rowsetFile->RowCount : 0;
}

int32_t TBRNTableManager::GetPhysicalRowCount() {
  return rowsetFile ? rowsetFile->GetBlockCount() : 0;
}

int32_t TBRNTableManager::GetRowSize() {
  return rowsetFile ? rowsetFile->GetBlockSize() : GetBaseTable()->RowSize;
}

int64_t TBRNTableManager::GetChangeCount() {
  int64_t sum = 0;
  if (rowsetFile) sum += int64_t(rowsetFile->ChangeCounter);
  if (indexFile) sum += int64_t(indexFile->ChangeCounter);
  if (blobFile) sum += int64_t(blobFile->ChangeCounter);
  return sum;
}

int32_t TBRNTableManager::GetRowCacheCapacity() {
  return rowsetFile ? rowsetFile->GetCapacity() : 0;
}

bool TBRNTableManager::GetEncrypted() {
  return GetBaseTable()->Encrypted;
}

TBRNColumns* TBRNTableManager::GetColumns() {
  return GetBaseTable()->Columns.get();
}

TBRNIndexes* TBRNTableManager::GetIndexes() {
  return GetBaseTable()->Indexes.get();
}

bool TBRNTableManager::GetLoadingUpdates() {
  return GetBaseTable()->PendingUpdatePosition != 0;
}

// ---------------------------------------------------------------------------
// Row buffers

std::unique_ptr<TBRNRowsetRow> TBRNTableManager::NewRowBuffer() {
  if (!rowsetFile) throw std::logic_error("NewRowBuffer on a closed table manager");
  return rowsetFile->NewRowBuffer();
}

TBRNRowsetRow* TBRNTableManager::GetRow(int32_t Row, bool ReadAhead) {
  if (!rowsetFile) throw std::logic_error("GetRow on a closed table manager");
  return rowsetFile->GetRow(Row, ReadAhead, 1, rowsetFile->GetReadAheadCount());
}

void TBRNTableManager::ReleaseRow(TBRNRowsetRow* Buffer) {
  if (rowsetFile) rowsetFile->ReleaseRow(Buffer);
}

// ---------------------------------------------------------------------------
// BLOBs and published updates

TBRNCompressionManager& TBRNTableManager::compression() {
  if (!compressor) compressor = std::make_unique<TBRNCompressionManager>();
  return *compressor;
}

void TBRNTableManager::ReadBlob(int32_t RowVersion, int32_t BlockRef, TBRNMemoryStream& Stream,
                                bool Compressed) {
  if (!blobFile) {
    Stream.SetSize(0);
    return;
  }
  if (!Compressed) {
    blobFile->ReadBlob(RowVersion, BlockRef, Stream);
    return;
  }
  blobBuffer->SetSize(0);
  blobFile->ReadBlob(RowVersion, BlockRef, *blobBuffer);
  Stream.SetSize(0);
  if (blobBuffer->GetSize() == 0) return;
  blobBuffer->SetPosition(0);
  compression().DecompressStream(*blobBuffer, Stream);
  Stream.SetPosition(0);
}

void TBRNTableManager::WriteBlob(int32_t RowVersion, int32_t& BlockRef, TBRNMemoryStream& Stream,
                                 int32_t Compression, int32_t& StoredLength) {
  if (!blobFile) return;
  if (Stream.GetSize() == 0 || Compression <= 0) {
    blobFile->WriteBlob(RowVersion, BlockRef, Stream);
    StoredLength = int32_t(Stream.GetSize());
    return;
  }
  compression().SetCompressionLevel(Compression);
  int64_t position = Stream.GetPosition();
  blobBuffer->SetSize(0);
  Stream.SetPosition(0);
  compression().CompressStream(Stream, *blobBuffer);
  Stream.SetPosition(position);
  blobFile->WriteBlob(RowVersion, BlockRef, *blobBuffer);
  StoredLength = int32_t(blobBuffer->GetSize());
}

void TBRNTableManager::ReadPublishedUpdate(int32_t& Block, TBRNMemoryStream& Stream,
                                           bool Compressed) {
  if (!publishedUpdatesFile) throw std::logic_error("the table is not published");
  if (!Compressed) {
    publishedUpdatesFile->ReadEntry(Block, Stream);
    return;
  }
  compressedUpdateBuffer->SetSize(0);
  publishedUpdatesFile->ReadEntry(Block, *compressedUpdateBuffer);
  Stream.SetSize(0);
  if (compressedUpdateBuffer->GetSize() == 0) return;
  compressedUpdateBuffer->SetPosition(0);
  compression().DecompressStream(*compressedUpdateBuffer, Stream);
  Stream.SetPosition(0);
}

void TBRNTableManager::AppendPublishedUpdate(TBRNMemoryStream& Stream, int32_t Compression) {
  if (!publishedUpdatesFile) throw std::logic_error("the table is not published");
  if (Stream.GetSize() == 0 || Compression <= 0) {
    publishedUpdatesFile->AppendEntry(Stream);
    return;
  }
  compression().SetCompressionLevel(Compression);
  int64_t position = Stream.GetPosition();
  compressedUpdateBuffer->SetSize(0);
  Stream.SetPosition(0);
  compression().CompressStream(Stream, *compressedUpdateBuffer);
  Stream.SetPosition(position);
  publishedUpdatesFile->AppendEntry(*compressedUpdateBuffer);
}

// ---------------------------------------------------------------------------
// Change detection

bool TBRNTableManager::HeldCountersCurrent() {
  return rowsetFile->HeldCounterCurrent() && indexFile->HeldCounterCurrent() &&
         (!blobFile || blobFile->HeldCounterCurrent());
}

TBRNChangeSequence TBRNTableManager::LookUpChangeSequence() {
  // A Transient table's files are this manager's alone.
  TBRNBaseTable* table = GetBaseTable();
  if (rowsetFile && !IsTransient() && table != nullptr)
    return GetEnvironment().GetChangeSequence(table, table->LockNumber);
  return {};
}

bool TBRNTableManager::refreshChanged() {
  // Under the exclusive lock no other writer reaches the files.
  if (!rowsetFile || !locking_.HasChangeSequence() || inFileTransaction() ||
      HoldsExclusiveLock())
    return false;
  BeginRead();
  bool changed = false;
  try {
    changed = HasChanged(true);
  } catch (...) {
    EndRead();
    throw;
  }
  EndRead();
  return changed;
}

bool TBRNTableManager::ReadChangedHeaders() {
  bool changed = false;
  surfacingWriteIncomplete([&] {
    changed = rowsetFile->HasChanged();
    changed = indexFile->HasChanged() || changed;
    if (blobFile) changed = blobFile->HasChanged() || changed;
  });
  return changed;
}

bool TBRNTableManager::HasChanged(bool Refresh) {
  TBRNTableEnvironment& environment = GetEnvironment();
  if (environment.GetSystemTableKind(GetBaseTable()) != TBRNSystemTableKind::None)
    return RefreshConfigurationTable(Refresh) || RefreshInformationTable(Refresh);
  if (!rowsetFile) return false;
  // In a transaction the table's Transaction lock keeps every other writer
  // out, and the change counters move without a write: a re-read would
  // take this session's own changes for another's and drop them.
  if (inFileTransaction()) return false;
  // A Transient table's files are held exclusively under a name no one
  // else makes: their headers are only ever this manager's.
  if (IsTransient()) return false;
  recoverLeftStatement();
  // Most looks find nothing changed: each file's counter and write flag,
  // read in one small positional read, say so without the Read lock and
  // without a header re-read; a moved counter or a flagged write re-reads
  // the headers under the Read lock, which sees the other writer's flush
  // whole.
  return locking_.ChangedUnderRead();
}

void TBRNTableManager::recoverLeftStatement() {
  if (!AnyStatementJournalLeft() || IsTransient() || IsTemporary() || files.empty()) return;
  const std::string journal = statementJournalName();
  if (!StatementJournalLeft(journal)) return;
  // Not inside a change of this session: the recovery takes the
  // Transaction and Write locks.
  const uint8_t held = GetBaseTable()->GetHeldLocks();
  if ((held & (LockTypeBit(kBRNLockTypeWrite) | LockTypeBit(kBRNLockTypeTransaction))) != 0) return;
  if (!GetFileManager()->FileExists(journal)) {
    ForgetStatementJournalLeft(journal);
    return;
  }
  // A live statement's journal under the name waits for its end: readers
  // never wait for a change's Transaction lock.
  if (!StatementJournalOwnerGone(*GetFileManager(), journal)) return;
  // A Read lock held (a read bracket of the caller) is given back for the
  // recovery's Write lock and taken again after, as an open does.
  const bool readHeld = (held & LockTypeBit(kBRNLockTypeRead)) != 0;
  const bool undone = recoverStatementAroundRead(readHeld);
  if (!GetFileManager()->FileExists(journal)) ForgetStatementJournalLeft(journal);
  // The counters moved on: the next look at each file empties its cache.
  if (undone) {
    for (TBRNTableFileManager* file : files) file->DropCache(false);
  }
}

bool TBRNTableManager::RefreshConfigurationTable(bool Force) {
  if (GetEnvironment().GetSystemTableKind(GetBaseTable()) != TBRNSystemTableKind::Configuration)
    return false;
  return refreshSystemTable(Force);
}

bool TBRNTableManager::RefreshInformationTable(bool Force) {
  if (GetEnvironment().GetSystemTableKind(GetBaseTable()) != TBRNSystemTableKind::Information)
    return false;
  return refreshSystemTable(Force);
}

bool TBRNTableManager::refreshSystemTable(bool Refresh) {
  TBRNTableEnvironment& environment = GetEnvironment();
  TBRNBaseTable* table = GetBaseTable();
  if (fillingSystemTable || reloadingSystemSource) return false;
  if (!environment.IsSystemTableFilled(table)) {
    fillSystemTable();
    return true;
  }
  if (!Refresh) return false;
  if (environment.IsSystemTableRefreshable(table)) {
    fillSystemTable();
    return true;
  }
  reloadingSystemSource = true;
  try {
    environment.ReloadSystemSource(table);
  } catch (...) {
    reloadingSystemSource = false;
    throw;
  }
  reloadingSystemSource = false;
  // The reload marks the table stale when its source moved (another
  // process changed the configuration or the catalog): this read already
  // sees the new rows.
  if (!environment.IsSystemTableFilled(table)) {
    fillSystemTable();
    return true;
  }
  return false;
}

void TBRNTableManager::fillSystemTable() {
  TBRNTableEnvironment& environment = GetEnvironment();
  fillingSystemTable = true;
  environment.PushUser(nullptr);
  try {
    StartTransaction();
    try {
      EmptyTable(true);
      environment.FillSystemTable(*this);
      CommitTransaction();
    } catch (...) {
      try {
        RollbackTransaction();
      } catch (...) {
        // The fill's error is the one reported.
      }
      throw;
    }
  } catch (...) {
    environment.PopUser();
    fillingSystemTable = false;
    throw;
  }
  environment.PopUser();
  fillingSystemTable = false;
  environment.SetSystemTableFilled(GetBaseTable(), true);
}

// ---------------------------------------------------------------------------
// Transactions

bool TBRNTableManager::inFileTransaction() const {
  return rowsetFile && rowsetFile->GetAccessMode() == TBRNTableFileAccess::InTransaction;
}

void TBRNTableManager::StartTransaction() {
  TBRNBaseTable* table = GetBaseTable();
  if (table->IsInTransaction()) return;
  SaveKeepOpen();
  locking_.Lock(kBRNLockTypeTransaction);
  try {
    recoverStatementOfOthers();
  } catch (...) {
    RestoreKeepOpen();
    locking_.UnlockQuietly(kBRNLockTypeTransaction);
    throw;
  }
  table->SetTransactionOwner();
  table->SetInTransaction();
  // Under the Transaction lock, with no write announced since this manager
  // last found the files current (its open's header reads, or its own last
  // flush), the header records it holds are still the files': the open's
  // reads are not made a second time. Looked at after the recovery above,
  // which announces its own write.
  const bool headersCurrent =
      locking_.NothingWrittenSince() &&
      std::all_of(files.begin(), files.end(),
                  [](const TBRNTableFileManager* file) { return file->HoldsDiskHeader(); });
  if (!headersCurrent)
    for (TBRNTableFileManager* file : files) file->ForgetDiskHeader();
  try {
    surfacingWriteIncomplete([&] {
      for (TBRNTableFileManager* file : files) file->BeginTransaction(headersCurrent);
    });
  } catch (...) {
    rollBackBegunFiles(files);
    RestoreKeepOpen();
    table->ClearTransactionOwner();
    table->ClearInTransaction();
    locking_.UnlockQuietly(kBRNLockTypeTransaction);
    throw;
  }
  // The headers just read stay the ones on disk while the Transaction lock
  // keeps every other writer out: the transaction's first flush keeps them
  // for its undo instead of reading them again.
  for (TBRNTableFileManager* file : files) file->TrustDiskHeader();
  // The transaction flushes every cache-full of its rows (FlushTransaction);
  // the journal keeps what those flushes write over, so that a rollback
  // takes back the flushed rows too and the transaction stays all or
  // nothing at any size, in bounded memory.
  fileSet.BeginJournal();
  SetKeepOpenFlag(true);
}

void TBRNTableManager::recoverStatementOfOthers() {
  // Under the Transaction lock a statement journal is no live statement's
  // (its owner holds that lock until its journal is gone): one left by a
  // statement whose process died after this manager's open (or whose
  // rollback failed) is undone before this change reads the table or its
  // own journal takes the name. One look for the file per change.
  if (IsTransient() || IsTemporary() || HoldsExclusiveLock() || files.empty()) return;
  if (!GetFileManager()->FileExists(statementJournalName())) return;
  bool undone = false;
  const bool writeTaken = locking_.Lock(kBRNLockTypeWrite);
  try {
    locking_.AnnounceWrite(false);
    undone = rollBackInterruptedStatement(false);
  } catch (...) {
    if (writeTaken) locking_.UnlockQuietly(kBRNLockTypeWrite);
    throw;
  }
  if (writeTaken) locking_.Unlock(kBRNLockTypeWrite);
  // The counters moved on: the next look at each file empties its cache.
  if (undone) {
    for (TBRNTableFileManager* file : files) file->DropCache(false);
  }
}

void TBRNTableManager::FlushTransaction() {
  if (!GetBaseTable()->IsTransactionOwner()) return;
  // The change's first flush takes the Write lock and keeps it until the
  // change has committed or rolled back: the rows flushed before its end
  // may still be taken back, so no other session or process may read them
  // meanwhile (readers that come wait behind it, as for any flush). When
  // it cannot be had, nothing of the change was written yet and the lock
  // error rolls it back whole.
  locking_.HoldChangeWrite();
  {
    TableWriteBracket bracket(this);
    fileSet.Flush(GetEnvironment().GetTableSettings().ForceBufferFlush);
    for (TBRNTableFileManager* file : files) file->TrimCache(false);
  }
  UnlockRows(nullptr);
}

void TBRNTableManager::CommitTransaction() {
  TBRNBaseTable* table = GetBaseTable();
  if (!table->IsTransactionOwner()) return;
  {
    TableWriteBracket bracket(this);
    bool osFlush = GetEnvironment().GetTableSettings().ForceBufferFlush;
    // A commit's flush with no flush of the change before it puts itself
    // back when it fails and needs no statement journal.
    fileSet.SealJournal();
    for (TBRNTableFileManager* file : files) file->CommitTransaction(osFlush, true);
    // The change stands once its journal is ended; when that fails, the
    // error leads to the rollback, which still has the journal.
    fileSet.EndJournal(osFlush);
  }
  locking_.EndChangeWrite(false);
  // The records stay held (the commit's own, or the ones read at the
  // start): the next transaction of a manager that stays open may take
  // them while the change sequence shows no other writer.
  for (TBRNTableFileManager* file : files) file->DistrustDiskHeader();
  locking_.Unlock(kBRNLockTypeTransaction);
  UnlockRows(nullptr);
  RestoreKeepOpen();
  table->ClearTransactionOwner();
  table->ClearInTransaction();
}

void TBRNTableManager::RollbackTransaction() {
  TBRNBaseTable* table = GetBaseTable();
  if (!table->IsTransactionOwner()) return;
  std::exception_ptr first;
  try {
    surfacingWriteIncomplete([&] {
      forEachFile(files, [](TBRNTableFileManager* file) { file->RollbackTransaction(); });
    });
  } catch (...) {
    first = std::current_exception();
  }
  // The rows flushed before the failure go back as well; the journal ends
  // in any case.
  try {
    surfacingWriteIncomplete(
        [&] { fileSet.RollbackJournal(GetEnvironment().GetTableSettings().ForceBufferFlush); });
  } catch (...) {
    if (!first) first = std::current_exception();
  }
  // Readers come in again only now that the flushed rows are back.
  try {
    locking_.EndChangeWrite(first != nullptr);
  } catch (...) {
    if (!first) first = std::current_exception();
  }
  for (TBRNTableFileManager* file : files) file->ForgetDiskHeader();
  UnlockRows(nullptr);
  RestoreKeepOpen();
  table->ClearTransactionOwner();
  table->ClearInTransaction();
  if (first) {
    locking_.UnlockQuietly(kBRNLockTypeTransaction);
    std::rethrow_exception(first);
  }
  locking_.Unlock(kBRNLockTypeTransaction);
}

void TBRNTableManager::StartDatabaseTransaction(bool OnlyIfOpen) {
  TBRNBaseTable* table = GetBaseTable();
  if (OnlyIfOpen && !GetOpen()) return;
  if (!table->IsInTransaction() || table->IsTransactionOwner()) return;
  // Joined already (a re-open of a kept-open manager, or the database's
  // start after this manager's own open).
  if (files.empty() || inFileTransaction()) return;
  SaveKeepOpen();
  for (TBRNTableFileManager* file : files) file->ForgetDiskHeader();
  try {
    surfacingWriteIncomplete([&] {
      for (TBRNTableFileManager* file : files) file->BeginTransaction();
    });
  } catch (...) {
    rollBackBegunFiles(files);
    RestoreKeepOpen();
    throw;
  }
  // The headers just read stay the ones on disk until the transaction ends:
  // its Transaction lock keeps every other writer out (which is also why
  // nothing re-reads them meanwhile). The commit's flush keeps them for its
  // undo instead of reading them again.
  if (HoldsTransactionLock()) {
    for (TBRNTableFileManager* file : files) file->TrustDiskHeader();
  }
  SetKeepOpenFlag(true);
}

void TBRNTableManager::CommitDatabaseTransaction() {
  TBRNBaseTable* table = GetBaseTable();
  if (!GetOpen() || !inFileTransaction() || table->IsTransactionOwner()) return;
  {
    struct ForgetHeaders {
      const std::vector<TBRNTableFileManager*>& Files;
      ~ForgetHeaders() {
        for (TBRNTableFileManager* file : Files) file->ForgetDiskHeader();
      }
    } forget{files};
    TableWriteBracket bracket(this);
    bool osFlush = GetEnvironment().GetTableSettings().ForceBufferFlush;
    for (TBRNTableFileManager* file : files) file->CommitTransaction(osFlush, false);
  }
  UnlockRows(nullptr);
  RestoreKeepOpen();
}

TBRNTableFileSet* TBRNTableManager::GetDatabaseCommitFiles() {
  TBRNBaseTable* table = GetBaseTable();
  if (!GetOpen() || !inFileTransaction() || table->IsTransactionOwner() || IsTransient() ||
      IsTemporary() || fileSet.GetJournalName().empty())
    return nullptr;
  for (const TBRNTableFileManager* file : files) {
    if (file->HasChangesToFlush()) return &fileSet;
  }
  return nullptr;
}

void TBRNTableManager::RollbackDatabaseTransaction() {
  TBRNBaseTable* table = GetBaseTable();
  if (!GetOpen() || !inFileTransaction() || table->IsTransactionOwner()) return;
  for (TBRNTableFileManager* file : files) file->ForgetDiskHeader();
  std::exception_ptr first;
  try {
    surfacingWriteIncomplete([&] {
      forEachFile(files, [](TBRNTableFileManager* file) { file->RollbackTransaction(); });
    });
  } catch (...) {
    first = std::current_exception();
  }
  UnlockRows(nullptr);
  RestoreKeepOpen();
  if (first) std::rethrow_exception(first);
}

void TBRNTableManager::FlushFiles(bool OSFlush) {
  if (files.empty()) return;
  if (inFileTransaction()) {
    for (TBRNTableFileManager* file : files) file->IncrementChangeCounter();
    return;
  }
  // A row change holds the Transaction lock already; a flush of its own
  // takes it, so that the Write lock of the flush can be had.
  bool locking = !HoldsTransactionLock();
  if (locking) locking_.Lock(kBRNLockTypeTransaction);
  try {
    fileSet.Flush(OSFlush);
  } catch (...) {
    // A flush that could not be put back leaves flags that only the files
    // show: look at them again.
    locking_.ForgetSequence();
    forEachFileQuietly(files, [](TBRNTableFileManager* file) { file->DiscardChanges(); });
    if (locking) locking_.UnlockQuietly(kBRNLockTypeTransaction);
    throw;
  }
  if (locking) locking_.Unlock(kBRNLockTypeTransaction);
}

void TBRNTableManager::Flush() {
  FlushFiles(true);
}

// ---------------------------------------------------------------------------
// Files

bool TBRNTableManager::FilesExist() {
  TBRNFileManager* manager = GetFileManager();
  for (TBRNTableFileKind kind : GetFileKindsInUse()) {
    if (!manager->FileExists(GetFileName(kind))) return false;
  }
  return true;
}

bool TBRNTableManager::OldCopiesExist() {
  TBRNFileManager* manager = GetFileManager();
  for (TBRNTableFileKind kind : GetFileKindsInUse()) {
    if (manager->FileExists(GetFileName(kind) + ".Old")) return true;
  }
  return false;
}

int64_t TBRNTableManager::GetFilesSize(bool WithPublished) {
  TBRNFileManager* manager = GetFileManager();
  int64_t size = 0;
  for (TBRNTableFileKind kind : GetFileKindsInUse()) {
    if (kind == TBRNTableFileKind::PublishedUpdates && !WithPublished) continue;
    std::string name = GetFileName(kind);
    if (manager->FileExists(name)) size += manager->GetFileSize(name);
  }
  return size;
}

int64_t TBRNTableManager::GetPublishedUpdatesSize() {
  if (!publishedUpdatesFile) return 0;
  return int64_t(publishedUpdatesFile->GetBlockSize()) * publishedUpdatesFile->GetBlockCount();
}

void TBRNTableManager::checkUnsyncedMark() {
  if (unsyncedMarkChecked_ || IsTransient() || IsTemporary() || SkipWriteCheck()) return;
  if (UnsyncedMarkOfEarlierBoot(*GetFileManager(), UnsyncedMarkName(GetFlushJournalName())))
    RaiseWriteIncomplete();
  unsyncedMarkChecked_ = true;
}

void TBRNTableManager::SyncAndClearUnsyncedMark() {
  fileSet.SyncAndClearUnsyncedMark();
  unsyncedMarkChecked_ = true;
}

void TBRNTableManager::OpenFiles(bool HeadersMayStand) {
  // Asked once: the kept headers serve this open only.
  const TKeptHeaders kept = std::exchange(keptHeaders_, TKeptHeaders{});
  checkUnsyncedMark();
  // Loaded under the Read lock the caller holds: no writer is between its
  // announcement and the end of its flush, so an unchanged value means the
  // files are as the kept headers say.
  const bool headersCurrent =
      HeadersMayStand && kept.Changes && kept.Changes.Load() == kept.Sequence;
  surfacingWriteIncomplete([&] {
    for (TBRNTableFileManager* file : files) file->Open(headersCurrent);
  });
}

bool TBRNTableManager::openKeptFilesUnlocked() {
  // Every file kept with its header at the close, and the mark of unsynced
  // writes read already (it is read once per manager, under the lock).
  if (!unsyncedMarkChecked_ || files.empty() ||
      !std::all_of(files.begin(), files.end(),
                   [](TBRNTableFileManager* file) { return file->HeaderKept(); }))
    return false;
  // Noted under a Read lock (or this manager's own Write lock): a writer
  // holding the Write lock now took it after that and moved the sequence,
  // so while it keeps the value the files are as the kept headers say.
  // Nothing is read below, so a writer that comes after this load is as
  // one that comes right after a locked open gave its lock back. The same
  // value vouches for the files' names: a swap, a rename or the recovery
  // of either announces itself there before it moves a file, and a drop
  // (and a create over the name) commits the catalog, which moves the
  // definition generation the kept members were taken under; so the
  // handles are taken up without a look at the names.
  const TKeptHeaders& kept = keptHeaders_;
  if (!kept.Changes || kept.Changes.Load() != kept.Sequence) return false;
  size_t opened = 0;
  try {
    while (opened < files.size() && files[opened]->OpenKept()) ++opened;
  } catch (...) {
    forEachFileQuietly(files, [](TBRNTableFileManager* file) { file->Close(true); });
    throw;
  }
  if (opened < files.size()) {
    // A file under the name that is not the one kept (or a handle that
    // could not be kept): the open goes the locked way. The files taken
    // up are kept again as they were, for it to take up under the lock.
    for (size_t i = 0; i < opened; ++i) files[i]->Close(true);
    return false;
  }
  locking_.NoteHeadersCurrent(kept.Sequence);
  keptHeaders_ = TKeptHeaders{};
  return true;
}

void TBRNTableManager::OpenOrCreateFiles() {
  surfacingWriteIncomplete([&] {
    // The new files of a table get their names in one folder sync, before
    // anything (the catalog) names them. Their contents sync at once.
    TBRNFolderSyncBatch names;
    std::vector<TBRNTableFileManager*> building;
    try {
      for (TBRNTableFileManager* file : files)
        if (file->StartOpenOrCreate()) building.push_back(file);
      std::vector<TBRNFileStream*> streams;
      auto finish = [&] {
        while (!building.empty()) {
          TBRNTableFileManager* file = building.front();
          building.erase(building.begin());
          file->FinishCreate();
          streams.push_back(file->GetBuildingStream());
        }
      };
      if (creatingFiles) {
        // CREATE TABLE, whose catalog names the files only after this
        // returns: they are renamed into place whole (a kill leaves no
        // part of a file under its name) and then the contents and the
        // folder sync at once. A power loss before both ended may leave
        // files under these names that no catalog lists, which the next
        // CREATE TABLE of the name keeps as copies.
        finish();
        FlushFilesTogether(streams, names);
        return;
      }
      // A file missing under a table the catalog lists: whole and durable
      // before its name is.
      for (TBRNTableFileManager* file : building) streams.push_back(file->GetBuildingStream());
      FlushFilesTogether(streams);
      streams.clear();
      finish();
    } catch (...) {
      for (TBRNTableFileManager* file : building) file->AbandonCreate();
      throw;
    }
    names.End();
  });
}

void TBRNTableManager::InitFileHeaders() {
  for (TBRNTableFileManager* file : files) initHeaderOf(file);
}

void TBRNTableManager::CloseFiles() {
  forEachFile(files, [](TBRNTableFileManager* file) { file->Close(); });
}

void TBRNTableManager::RefreshFiles() {
  surfacingWriteIncomplete([&] {
    for (TBRNTableFileManager* file : files) file->Refresh();
  });
}

void TBRNTableManager::RefreshFilesIfShared() {
  if (inFileTransaction()) return;
  surfacingWriteIncomplete([&] {
    for (TBRNTableFileManager* file : files) file->RefreshIfShared();
  });
}

void TBRNTableManager::ReloadFileHeaders() {
  surfacingWriteIncomplete([&] {
    for (TBRNTableFileManager* file : files) readHeaderOf(file);
  });
}

void TBRNTableManager::MarkFilesChanged() {
  for (TBRNTableFileManager* file : files) file->SetHeaderModified();
}

void TBRNTableManager::CopyFileHeaders(TBRNTableManager& Other) {
  auto copy = [](TBRNTableFileManager* target, TBRNTableFileManager* source) {
    if (target != nullptr && source != nullptr) copyHeaderOf(target, *source);
  };
  copy(rowsetFile.get(), Other.rowsetFile.get());
  copy(indexFile.get(), Other.indexFile.get());
  copy(blobFile.get(), Other.blobFile.get());
  copy(publishedUpdatesFile.get(), Other.publishedUpdatesFile.get());
}

// The maintenance of a closed manager's files below drops what the last
// close kept: those members describe the files as they were.
void TBRNTableManager::RenameFiles(const std::string& NewName, uint8_t Selection) {
  dropKeptMembers();
  if (!files.empty()) throw std::logic_error("RenameFiles on an open table manager");
  FileManagers made = makeFileManagers();
  std::vector<TBRNTableFileManager*> selected = made.Selected(Selection);
  std::string oldName = GetFileTableName();
  // The mark of unsynced writes goes with the table's files, ahead of
  // them: a stop between the moves leaves it under the name the files are
  // gathered to by the next open (RecoverInterruptedRename), or under both
  // the old and the new name never without it. A building file of the
  // mark that a killed process left goes first, before anything moves:
  // under the old name it would belong to no table.
  const std::string oldMark = unsyncedMarkOf(oldName), newMark = unsyncedMarkOf(NewName);
  const bool wholeTable = Selection == kTableFilesAll && !IsTransient() && !IsTemporary();
  if (wholeTable) DeleteUnsyncedMarkLeftover(*GetFileManager(), oldMark);
  const bool moveMark = wholeTable && GetFileManager()->FileExists(oldMark);
  if (moveMark) GetFileManager()->RenameFile(oldMark, newMark);
  size_t done = 0;
  try {
    for (; done < selected.size(); ++done) selected[done]->Rename(NewName);
  } catch (...) {
    // Back under the old name: the file managers now name the new one.
    for (size_t i = done; i-- > 0;) {
      try {
        selected[i]->Rename(oldName);
      } catch (...) {
        // The rename's error is the one reported.
      }
    }
    if (moveMark) {
      try {
        GetFileManager()->RenameFile(newMark, oldMark);
      } catch (...) {
        // Left under the new name, where no file of the table is.
      }
    }
    layouts.clear();
    throw;
  }
  layouts.clear();
}

void TBRNTableManager::MakeOldCopies(bool ByRename, uint8_t Selection) {
  dropKeptMembers();
  FileManagers made;
  std::vector<TBRNTableFileManager*> selected;
  if (ByRename) {
    if (!files.empty()) throw std::logic_error("MakeOldCopies by rename on an open table manager");
    made = makeFileManagers();
    selected = made.Selected(Selection);
  } else {
    if ((Selection & kTableFileRows) != 0 && rowsetFile) selected.push_back(rowsetFile.get());
    if ((Selection & kTableFileIndexes) != 0 && indexFile) selected.push_back(indexFile.get());
    if ((Selection & kTableFileBlobs) != 0 && blobFile) selected.push_back(blobFile.get());
    if ((Selection & kTableFilePublishedUpdates) != 0 && publishedUpdatesFile) {
      selected.push_back(publishedUpdatesFile.get());
    }
  }
  size_t done = 0;
  try {
    for (; done < selected.size(); ++done) {
      selected[done]->MakeOldCopy(ByRename, ByRename ? nullptr : copySyncs_);
      NoteOldCopy(selected[done]);
    }
  } catch (...) {
    size_t moved = done;
    if (ByRename) {
      // A rename whose folder sync failed has moved the file all the same:
      // the file is then under its copy's name, whole, and goes back as
      // the ones before it.
      try {
        TBRNFileManager& names = *GetFileManager();
        if (done < selected.size() && names.FileExists(selected[done]->GetOldFileName()) &&
            !names.FileExists(selected[done]->GetFileName())) {
          NoteOldCopy(selected[done]);
          moved = done + 1;
        }
      } catch (...) {
        // The rename's error is the one reported.
      }
    } else {
      // The copy the failure cut short goes too: it is never put back.
      try {
        selected[done]->DeleteOldCopy();
      } catch (...) {
        // The copy's error is the one reported; WholeOldCopies excludes it.
      }
    }
    for (size_t i = moved; i-- > 0;) {
      try {
        if (ByRename) {
          selected[i]->RestoreOldCopy(true);
        } else {
          selected[i]->DeleteOldCopy();
        }
        ForgetOldCopy(selected[i]);
      } catch (...) {
        // The copy's error is the one reported. A file moved to its copy's
        // name stays noted as a whole copy, which the swap's put-back
        // moves back; a written copy that stays is not noted (its file
        // never changed) and goes with the put-back.
        if (!ByRename) ForgetOldCopy(selected[i]);
      }
    }
    if (ByRename) layouts.clear();
    throw;
  }
  if (ByRename) layouts.clear();
}

TBRNTableManager::TCopySyncGroup::TCopySyncGroup(TBRNTableManager& manager) : manager_(manager) {
  if (manager_.copySyncs_ != nullptr) throw std::logic_error("A copy sync group inside another");
  manager_.copySyncs_ = &copies_;
  manager_.copyGroup_ = this;
}

TBRNTableManager::TCopySyncGroup::~TCopySyncGroup() {
  manager_.copySyncs_ = nullptr;
  manager_.copyGroup_ = nullptr;
}

void TBRNTableManager::TCopySyncGroup::End(TBRNFolderSyncBatch* names) {
  manager_.copySyncs_ = nullptr;
  manager_.copyGroup_ = nullptr;
  std::vector<TBRNFileStream*> streams;
  streams.reserve(copies_.size());
  for (const auto& copy : copies_) streams.push_back(copy.get());
  // The files of an epoch of unsynced writes sync with their copies: once
  // both are durable nothing the epoch's journal keeps is needed.
  const bool epoch = std::exchange(manager_.epochLeftToCopies_, false);
  if (epoch) {
    for (TBRNFileStream* file : manager_.fileSet.OpenStreams()) streams.push_back(file);
  }
  if (names != nullptr)
    FlushFilesTogether(streams, *names);
  else
    FlushFilesTogether(streams);
  copies_.clear();
  manager_.wholeCopies_ = uint8_t(manager_.wholeCopies_ | std::exchange(kinds_, uint8_t(0)));
  if (epoch) {
    // Its folder sync runs with the files' syncs at the swap's close (or
    // after a put-back's renames): until then the build's writes are
    // covered by the copies, and a mark that a power loss brought back
    // beside them stands for files the put-back replaces.
    const std::string mark = UnsyncedMarkName(manager_.GetFlushJournalName());
    if (EndUnsyncedEpochFolderOwed(*manager_.GetFileManager(), mark))
      manager_.epochFolderOwed_ = mark;
  }
  if (std::exchange(definition_, false)) manager_.coverSwapFlushes();
}

void TBRNTableManager::TCopySyncGroup::StageSwapDefinition() {
  if (manager_.copySyncs_ != &copies_) throw std::logic_error("A swap definition after its group");
  TBRNTableFileMarks(manager_).StageSwapDefinition(copies_);
  definition_ = true;
}

uint8_t TBRNTableManager::fileBitOf(const TBRNTableFileManager* file) const {
  if (file == nullptr) return 0;
  if (dynamic_cast<const TBRNRowsetManager*>(file) != nullptr) return kTableFileRows;
  if (dynamic_cast<const TBRNIndexManager*>(file) != nullptr) return kTableFileIndexes;
  if (dynamic_cast<const TBRNBlobManager*>(file) != nullptr) return kTableFileBlobs;
  if (dynamic_cast<const TBRNPublishedUpdatesManager*>(file) != nullptr)
    return kTableFilePublishedUpdates;
  return 0;
}

void TBRNTableManager::NoteOldCopy(const TBRNTableFileManager* file) {
  const uint8_t bit = fileBitOf(file);
  // A copy written into an open group is synced only by its End.
  if (copyGroup_ != nullptr && copySyncs_ != nullptr) {
    copyGroup_->kinds_ = uint8_t(copyGroup_->kinds_ | bit);
  } else {
    wholeCopies_ = uint8_t(wholeCopies_ | bit);
  }
}

void TBRNTableManager::ForgetOldCopy(const TBRNTableFileManager* file) {
  const uint8_t bit = fileBitOf(file);
  wholeCopies_ = uint8_t(wholeCopies_ & ~bit);
  if (copyGroup_ != nullptr) copyGroup_->kinds_ = uint8_t(copyGroup_->kinds_ & ~bit);
}

// A restore is itself the way back from a failed swap: it cannot undo a
// file put back, so it puts back every copy it can.
void TBRNTableManager::RestoreOldCopies(bool ByRename, uint8_t Selection) {
  dropKeptMembers();
  FileManagers made;
  std::vector<TBRNTableFileManager*> selected;
  if (ByRename) {
    if (!files.empty()) {
      throw std::logic_error("RestoreOldCopies by rename on an open table manager");
    }
    made = makeFileManagers();
    selected = made.Selected(Selection);
  } else {
    if ((Selection & kTableFileRows) != 0 && rowsetFile) selected.push_back(rowsetFile.get());
    if ((Selection & kTableFileIndexes) != 0 && indexFile) selected.push_back(indexFile.get());
    if ((Selection & kTableFileBlobs) != 0 && blobFile) selected.push_back(blobFile.get());
    if ((Selection & kTableFilePublishedUpdates) != 0 && publishedUpdatesFile) {
      selected.push_back(publishedUpdatesFile.get());
    }
  }
  try {
    forEachFile(selected,
                [ByRename](TBRNTableFileManager* file) { file->RestoreOldCopy(ByRename); });
  } catch (...) {
    if (ByRename) layouts.clear();
    throw;
  }
  if (ByRename) layouts.clear();
  // An epoch begun inside the swap has images of the files the copies
  // replaced: it ends here, synced, or its journal goes after a restart.
  fileSet.SetSwapCovered(false);
  swapBegunHere_ = false;
  epochLeftToCopies_ = false;
  wholeCopies_ = 0;
  settleUnsyncedEpochOfSwap(true);
  // The copy group ended the epoch of the files put back: its removal
  // becomes durable (with the renames) before the table's next write.
  syncEpochFolderOwed();
}

void TBRNTableManager::DeleteOldCopies() {
  dropKeptMembers();
  try {
    if (!files.empty()) {
      forEachFileQuietly(files, [](TBRNTableFileManager* file) { file->DeleteOldCopy(); });
      return;
    }
    FileManagers made = makeFileManagers();
    forEachFileQuietly(made.All, [](TBRNTableFileManager* file) { file->DeleteOldCopy(); });
    layouts.clear();
  } catch (const EBRNException&) {
    // A clean-up step after the change stands: what cannot be deleted stays
    // (a later clean-up or the next creation of the name removes it).
  }
}

void TBRNTableManager::DeleteFiles() {
  // A Transient table's files went with their last stream: the members
  // kept for its next open (or the next working table) hold none.
  if (IsTransient() && files.empty()) return;
  dropKeptMembers();
  try {
    if (!files.empty()) return;  // open files cannot be deleted
    // A Transient table's files went with their last stream.
    if (IsTransient()) return;
    FileManagers made = makeFileManagers();
    forEachFileQuietly(made.All, [](TBRNTableFileManager* file) { file->DeleteFile(); });
    layouts.clear();
    // Transient and temporary tables never keep a flush journal.
    if (IsTransient() || IsTemporary()) return;
    for (const std::string& journal : {GetFlushJournalName(), statementJournalName()}) {
      if (GetFileManager()->FileExists(journal)) GetFileManager()->DeleteFile(journal);
    }
    const std::string mark = UnsyncedMarkName(GetFlushJournalName());
    RemoveUnsyncedMark(*GetFileManager(), mark);
    DeleteUnsyncedMarkLeftover(*GetFileManager(), mark);
  } catch (const EBRNException&) {
    // A clean-up step after the change stands: what cannot be deleted stays
    // (a later clean-up or the next creation of the name removes it).
  }
}

// ---------------------------------------------------------------------------
// TBRNTableFileHost

std::string TBRNTableManager::GetTableName() const {
  return GetBaseTable()->Name;
}

std::string TBRNTableManager::GetFileTableName() const {
  return fileTableName();
}

const std::string& TBRNTableManager::fileTableName() const {
  const TBRNBaseTable* table = GetBaseTable();
  const bool stored = table->Transient || table->Temporary;
  return stored && !table->LoadedName.empty() ? table->LoadedName : table->Name;
}

std::string TBRNTableManager::GetTableKindName() const {
  return GetBaseTable()->GetObjectTypeName();
}

std::string TBRNTableManager::GetFolder() const {
  if (!openFolder_.empty()) return openFolder_;
  return GetEnvironment().GetSchemaFolder(schemaName());
}

std::string TBRNTableManager::FolderPathOf(std::string_view name,
                                           std::string_view extension) const {
  if (openFolder_.empty()) return TBRNTableFileHost::FolderPathOf(name, extension);
  return JoinFolderPath(openFolder_, name, extension);
}

uint32_t TBRNTableManager::GetStructureChecksum() const {
  return GetBaseTable()->StructureChecksum;
}

bool TBRNTableManager::IsEncrypted() const {
  return GetBaseTable()->Encrypted;
}

bool TBRNTableManager::IsTransient() const {
  return GetBaseTable()->Transient;
}

bool TBRNTableManager::IsTemporary() const {
  return GetBaseTable()->Temporary;
}

bool TBRNTableManager::IsReadOnly() const {
  return GetBaseTable()->ReadOnly;
}

void TBRNTableManager::SetReadOnly() {
  GetBaseTable()->ReadOnly = true;
}

bool TBRNTableManager::SkipWriteCheck() const {
  return GetBaseTable()->GetSkipWriteCheck();
}

bool TBRNTableManager::SkipStructureCheck() const {
  return GetBaseTable()->GetSkipStructureCheck();
}

bool TBRNTableManager::HoldsExclusiveLock() const {
  return tableHoldsLock(GetBaseTable(), ltExclusive);
}

bool TBRNTableManager::HoldsTransactionLock() const {
  return tableHoldsLock(GetBaseTable(), ltTransaction);
}

void TBRNTableManager::BeginRead() {
  recoverLeftStatement();
  locking_.BeginRead();
}

void TBRNTableManager::BeginDeferredRead() {
  recoverLeftStatement();
  locking_.BeginDeferredRead();
}

void TBRNTableManager::EndRead() {
  locking_.EndRead();
}

void TBRNTableManager::BeginWrite() {
  locking_.BeginWrite();
}

void TBRNTableManager::EndWrite() {
  locking_.EndWrite();
}

bool TBRNTableManager::TableHasChanged() {
  // Asked at every cache miss of a shared reader: the counters alone
  // answer the usual "nothing changed" without re-reading the headers.
  // No other writer ever reaches a Transient table's files.
  if (IsTransient()) return false;
  return locking_.ChangedInBracket();
}

const TBRNDigest& TBRNTableManager::GetSignatureDigest() const {
  return GetEnvironment().GetSignatureDigest();
}

bool TBRNTableManager::IsValidSignature(const TBRNDigest& digest) const {
  return GetEnvironment().IsValidSignature(digest);
}

const TBRNDigest& TBRNTableManager::GetEncryptionDigest() const {
  return GetEnvironment().GetEncryptionDigest();
}

std::string TBRNTableManager::GetFileExtension(TBRNTableFileKind kind) const {
  return GetEnvironment().GetFileExtension(kind);
}

void TBRNTableManager::LogMessage(const std::string& text) {
  GetEnvironment().LogMessage(text);
}

void TBRNTableManager::WriteWarningEvent(const std::string& text) {
  GetEnvironment().WriteWarningEvent(text);
}

bool TBRNTableManager::UpdateProgress(int32_t percent) {
  return GetEnvironment().UpdateProgress(percent);
}

void TBRNTableManager::RaiseBackupError(const std::string& text) {
  GetEnvironment().RaiseBackupError(text);
  throw std::logic_error("RaiseBackupError returned");
}

void TBRNTableManager::RaiseRestoreError(const std::string& text) {
  GetEnvironment().RaiseRestoreError(text);
  throw std::logic_error("RaiseRestoreError returned");
}

void TBRNTableManager::BeginProgress() {
  ++progressDepth;
  GetEnvironment().BeginProgress();
}

void TBRNTableManager::EndProgress() {
  if (progressDepth <= 0) throw std::logic_error("EndProgress without BeginProgress");
  --progressDepth;
  GetEnvironment().EndProgress();
}

void TBRNTableManager::AdvanceTimestamp(int64_t timestamp) {
  GetEnvironment().AdvanceTimestamp(timestamp);
}

// ---------------------------------------------------------------------------
// TBRNIndexFileHost

int32_t TBRNTableManager::GetIndexCount() {
  return int32_t(layouts.size());
}

const TBRNIndexKeyLayout* TBRNTableManager::GetIndexLayout(int32_t i) {
  return &layoutAt(i);
}

void TBRNTableManager::SetRebuildNeeded(int32_t i, bool value) {
  GetBaseTable()->Indexes->GetItem(i)->RebuildNeeded = value;
}

int32_t TBRNTableManager::GetIndexPageSize() const {
  return GetBaseTable()->IndexPageSize;
}

int32_t TBRNTableManager::GetMaxIndexBufferSize() const {
  return GetBaseTable()->MaxIndexBufferSize;
}

bool TBRNTableManager::IsSystemTable() const {
  return GetBaseTable()->System;
}

int32_t TBRNTableManager::GetRowFileLastBlock() {
  return rowsetFile ? rowsetFile->GetBlockCount() : 0;
}

// ---------------------------------------------------------------------------
// The index build, optimisation and alteration: the table's rebuild

bool TBRNTableManager::AddIndex(TBRNIndex* Index, bool LeaveEmpty) {
  return rebuild_.AddIndex(Index, LeaveEmpty);
}

void TBRNTableManager::ClearIndex(TBRNIndex* Index) {
  rebuild_.ClearIndex(Index);
}

void TBRNTableManager::RebuildIndex(TBRNIndex* Index, bool Repair) {
  rebuild_.RebuildIndex(Index, Repair);
}

void TBRNTableManager::CancelIndexChange() {
  rebuild_.CancelIndexChange();
}

bool TBRNTableManager::DropIndex(TBRNIndex* Index, bool WithBackup) {
  return rebuild_.DropIndex(Index, WithBackup);
}

bool TBRNTableManager::BuildIndex(int32_t Index, bool StopOnCancel, bool Repair) {
  return rebuild_.BuildIndex(Index, StopOnCancel, Repair);
}

void TBRNTableManager::BackupIndexFile() {
  rebuild_.BackupIndexFile();
}

void TBRNTableManager::BackupIndexFileForAdd() {
  rebuild_.BackupIndexFileForAdd();
}

void TBRNTableManager::RestoreIndexFile() {
  rebuild_.RestoreIndexFile();
}

bool TBRNTableManager::OptimizeTable(TBRNTableManager& Target, int32_t Index) {
  return rebuild_.OptimizeTable(Target, Index);
}

bool TBRNTableManager::CopyPublishedUpdates(TBRNTableManager& Target) {
  return rebuild_.CopyPublishedUpdates(Target);
}

bool TBRNTableManager::AlterRowsFull(TBRNTableManager& Target) {
  return rebuild_.AlterRowsFull(Target);
}

bool TBRNTableManager::AlterRowsInPlace(TBRNTableManager& Target) {
  return rebuild_.AlterRowsInPlace(Target);
}

bool TBRNTableManager::CheckAlteredConstraints(TBRNBaseTable* NewDefinition) {
  return rebuild_.CheckAlteredConstraints(NewDefinition);
}

bool TBRNTableManager::RebuildIndexes(TBRNTableManager& Target) {
  return rebuild_.RebuildIndexes(Target);
}

bool TBRNTableManager::CopyIndexFile(TBRNTableManager& Target) {
  return rebuild_.CopyIndexFile(Target);
}

bool TBRNTableManager::AlterConstraintIndexes(TBRNTableManager& Target,
                                              const std::vector<int32_t>& Kept) {
  return rebuild_.AlterConstraintIndexes(Target, Kept);
}

void TBRNTableManager::ApplyIdentityRestarts(TBRNBaseTable* NewDefinition) {
  rebuild_.ApplyIdentityRestarts(NewDefinition);
}

void TBRNTableManager::StampStructureChecksum(uint32_t Checksum, uint8_t Selection) {
  rebuild_.StampStructureChecksum(Checksum, Selection);
}

bool TBRNTableManager::BuildIndexFromRows(TBRNTableManager& Source, int32_t Index) {
  return rebuild_.BuildIndexFromRows(Source, Index);
}

void TBRNTableManager::BuildConstraintIndex(TBRNConstraint* Constraint, TBRNIndex* Index) {
  rebuild_.BuildConstraintIndex(Constraint, Index);
}

TBRNIndex* TBRNTableManager::NewConstraintIndex(TBRNConstraint* Constraint) {
  return rebuild_.NewConstraintIndex(Constraint);
}

bool TBRNTableManager::AddConstraintFromRows(TBRNTableManager& Source, TBRNConstraint* Constraint) {
  return rebuild_.AddConstraintFromRows(Source, Constraint);
}

void TBRNTableManager::CheckRequiredColumns(TBRNBaseTable* Definition, TBRNRowValues& Row) {
  rebuild_.CheckRequiredColumns(Definition, Row);
}

void TBRNTableManager::CheckChangedChecks(TBRNBaseTable* Definition, TBRNRowValues& Row) {
  rebuild_.CheckChangedChecks(Definition, Row);
}

// ---------------------------------------------------------------------------
// Verification and repair: the table's verification

bool TBRNTableManager::VerifyTable(bool& ErrorsFound, bool Repair, bool StructureOnly) {
  return TBRNTableVerification(*this).VerifyTable(ErrorsFound, Repair, StructureOnly);
}

bool TBRNTableManager::VerifyFiles(bool& ErrorsFound, bool Repair) {
  return TBRNTableVerification(*this).VerifyFiles(ErrorsFound, Repair);
}

void TBRNTableManager::LogVerificationError(const std::string& Message,
                                            const std::string& SubObjectKind,
                                            const std::string& SubObjectName, bool Repair) {
  TBRNTableVerification(*this).LogVerificationError(Message, SubObjectKind, SubObjectName, Repair);
}

void TBRNTableManager::ReportVerifyStatus(const std::string& Detail) {
  TBRNTableVerification(*this).ReportVerifyStatus(Detail);
}

// ---------------------------------------------------------------------------
// File swap and rename marks: the table's file marks

void TBRNTableManager::announceFileMarks() {
  marksAbsent_ = false;
  if (IsTransient() || IsTemporary()) return;
  TBRNBaseTable* table = GetBaseTable();
  if (const TBRNChangeSequence changes =
          GetEnvironment().GetChangeSequence(table, table->LockNumber)) {
    changes.Advance();
    locking_.ForgetSequence();
  }
}

void TBRNTableManager::SyncClosedFiles(uint8_t Selection) {
  if (!files.empty()) throw std::logic_error("SyncClosedFiles on an open table manager");
  TBRNFileManager& manager = *GetFileManager();
  std::vector<std::unique_ptr<TBRNFileStream>> opened;
  for (auto [kind, bit] :
       {std::pair{TBRNTableFileKind::Rows, kTableFileRows},
        std::pair{TBRNTableFileKind::Indexes, kTableFileIndexes},
        std::pair{TBRNTableFileKind::Blobs, kTableFileBlobs},
        std::pair{TBRNTableFileKind::PublishedUpdates, kTableFilePublishedUpdates}}) {
    if ((Selection & bit) == 0) continue;
    const std::string name = GetFileName(kind);
    if (manager.FileExists(name)) opened.push_back(manager.OpenFile(name, false, true, false));
  }
  std::vector<TBRNFileStream*> streams;
  streams.reserve(opened.size());
  for (const auto& stream : opened) streams.push_back(stream.get());
  FlushFilesTogether(streams);
}

void TBRNTableManager::BeginFileSwap(bool Durable) {
  announceFileMarks();
  epochLeftToCopies_ = false;
  wholeCopies_ = 0;
  TBRNTableFileMarks(*this).BeginFileSwap(Durable);
  swapBegunHere_ = true;
}

bool TBRNTableManager::LeaveUnsyncedEpochToCopies() {
  if (files.empty() || IsTransient() || IsTemporary()) return false;
  if (!GetFileManager()->FileExists(UnsyncedMarkName(GetFlushJournalName()))) return false;
  epochLeftToCopies_ = true;
  return true;
}

void TBRNTableManager::syncEpochFolderOwed() {
  if (epochFolderOwed_.empty()) return;
  GetFileManager()->SyncFolderOf(epochFolderOwed_);
  epochFolderOwed_.clear();
}

void TBRNTableManager::SyncAndEndUnsyncedEpoch(bool folderInBatch) {
  if (IsTransient() || IsTemporary()) return;
  if (!files.empty()) {
    fileSet.SyncAndClearUnsyncedMark(folderInBatch);
    return;
  }
  std::vector<std::string> names;
  for (TBRNTableFileKind kind : GetFileKindsInUse()) names.push_back(GetFileName(kind));
  SyncFilesAndRemoveUnsyncedMark(*GetFileManager(), names, UnsyncedMarkName(GetFlushJournalName()));
}

void TBRNTableManager::settleUnsyncedEpochOfSwap(bool live) {
  if (IsTransient() || IsTemporary()) return;
  TBRNFileManager* manager = GetFileManager();
  const std::string mark = UnsyncedMarkName(GetFlushJournalName());
  if (!manager->FileExists(mark)) return;
  // An epoch that a swap's own flushes began: its journal names the files
  // as they stood inside the swap, which no catalog describes. After a
  // restart it no longer applies (the mark stays: REPAIR mends the files
  // as they are); in this boot the swap that holds the exclusive lock
  // syncs the files and ends the epoch.
  if (UnsyncedMarkOfEarlierBoot(*manager, mark)) {
    DropUnsyncedJournal(*manager, mark);
    return;
  }
  if (live) SyncAndEndUnsyncedEpoch();
}

void TBRNTableManager::NoteSwapDefinition() {
  TBRNTableFileMarks(*this).NoteSwapDefinition();
  coverSwapFlushes();
}

void TBRNTableManager::coverSwapFlushes() {
  // From here a restart before the catalog commit puts the copies back
  // whatever the files hold: the swap's flushes need no mark of unsynced
  // writes, and the close syncs the files before the commit. Not while a
  // mark stands (a flush of the swap before this point made it): its
  // journal must keep what every later flush of its epoch writes over.
  if (!files.empty() && !IsTransient() && !IsTemporary() &&
      !GetFileManager()->FileExists(UnsyncedMarkName(GetFlushJournalName())))
    fileSet.SetSwapCovered(true);
}

bool TBRNTableManager::SwapDefinitionDiffers() {
  return TBRNTableFileMarks(*this).SwapDefinitionDiffers();
}

void TBRNTableManager::EndFileSwap() {
  epochLeftToCopies_ = false;
  wholeCopies_ = 0;
  syncEpochFolderOwed();
  fileSet.SetSwapCovered(false);
  if (FileSwapPending()) settleUnsyncedEpochOfSwap(std::exchange(swapBegunHere_, false));
  TBRNTableFileMarks(*this).EndFileSwap();
}

bool TBRNTableManager::FileSwapPending() {
  return TBRNTableFileMarks(*this).FileSwapPending();
}

bool TBRNTableManager::RecoverInterruptedSwap(bool Mismatch) {
  return TBRNTableFileMarks(*this).RecoverInterruptedSwap(Mismatch);
}

void TBRNTableManager::BeginFileRename(const std::string& NewName) {
  announceFileMarks();
  TBRNTableFileMarks(*this).BeginFileRename(NewName);
}

void TBRNTableManager::EndFileRename(const std::string& OtherName) {
  TBRNTableFileMarks(*this).EndFileRename(OtherName);
}

bool TBRNTableManager::FileRenamePending() {
  return TBRNTableFileMarks(*this).FileRenamePending();
}

std::string TBRNTableManager::RenameMarkPartner(const std::string& TableName) {
  return TBRNTableFileMarks(*this).RenameMarkPartner(TableName);
}

bool TBRNTableManager::RecoverInterruptedRename() {
  return TBRNTableFileMarks(*this).RecoverInterruptedRename();
}

// ---------------------------------------------------------------------------
// TBRNTableManagers

bool TBRNTableManagers::IsQueryResultTable(const TBRNBaseTable* Table) {
  // System information tables are Transient with a row-ID column too, but
  // their rows are produced by the engine, not by a query.
  if (!Table->Transient || Table->System || Table->Columns->Count() == 0) return false;
  const TBRNColumn* first = Table->Columns->GetItem(0);
  return first->Internal && first->Name == kRowIDColumnName;
}

std::unique_ptr<TBRNSchemaObjectManager> TBRNTableManagers::CreateManager(
    TBRNPrivilegedSchemaObject* CatalogObject) {
  auto* table = dynamic_cast<TBRNBaseTable*>(CatalogObject);
  if (table == nullptr) throw std::invalid_argument("a table manager needs a base table");
  if (IsQueryResultTable(table)) {
    return GetTableObjectFactory().CreateQueryResultTableManager(GetEnvironment(), table);
  }
  return std::make_unique<TBRNTableManager>(GetEnvironment(), table);
}

void TBRNTableManagers::StartDatabaseTransaction() {
  std::vector<TBRNTableManager*> joined;
  int32_t handle = 0;
  TBRNSchemaObjectManager* manager = nullptr;
  try {
    while (NextManager(handle, manager)) {
      auto* tableManager = dynamic_cast<TBRNTableManager*>(manager);
      if (tableManager == nullptr) continue;
      tableManager->StartDatabaseTransaction(true);
      joined.push_back(tableManager);
    }
  } catch (...) {
    for (auto it = joined.rbegin(); it != joined.rend(); ++it) {
      try {
        (*it)->RollbackDatabaseTransaction();
      } catch (...) {
        // The start's error is the one reported.
      }
    }
    throw;
  }
}

TBRNTableManagers::~TBRNTableManagers() {
  // The kept managers go first: the list's own managers never point at
  // them.
  DropKeptResultManagers();
}

namespace {

// Each holds the files, lock lists and buffers of one small result: enough
// for the results a statement keeps alive at once.
constexpr size_t kKeptResultManagers = 4;

}  // namespace

void TBRNTableManagers::ReleaseResultManager(TBRNBaseTable* Table) noexcept {
  if (Table == nullptr) return;
  try {
    if (IsQueryResultTable(Table)) {
      std::unique_ptr<TBRNSchemaObjectManager> idle = TakeIdleManager(Table);
      if (idle != nullptr) {
        auto* table = dynamic_cast<TBRNTableManager*>(idle.get());
        if (table == nullptr) return;
        table->ForgetDefinition();
        idle.release();
        std::unique_ptr<TBRNTableManager> kept(table);
        if (keptResults_.size() >= kKeptResultManagers) keptResults_.erase(keptResults_.begin());
        keptResults_.push_back(std::move(kept));
        return;
      }
    }
  } catch (...) {
    // Not kept: freed above, or released below.
  }
  try {
    ReleaseManager(Table);
  } catch (...) {
    // A forced close's failure has no caller to tell (the manager is gone).
  }
}

void TBRNTableManagers::ReuseResultManager(TBRNBaseTable* Table) noexcept {
  if (Table == nullptr || keptResults_.empty() || Table->ManagerHandle != 0) return;
  try {
    if (!IsQueryResultTable(Table)) return;
    // The latest whose members were made for this row size, else the
    // latest: its members go, the manager itself still serves.
    size_t chosen = keptResults_.size() - 1;
    for (size_t i = keptResults_.size(); i-- > 0;) {
      if (keptResults_[i]->KeptRowSize() == Table->RowSize) {
        chosen = i;
        break;
      }
    }
    std::unique_ptr<TBRNTableManager> manager = std::move(keptResults_[chosen]);
    keptResults_.erase(keptResults_.begin() + std::ptrdiff_t(chosen));
    manager->TakeDefinition(Table);
    AdoptManager(Table, std::move(manager));
  } catch (...) {
    // The kept manager that failed is freed; GetManager makes a new one.
  }
}

void TBRNTableManagers::LetGoReplacedFiles() noexcept {
  int32_t handle = 0;
  TBRNSchemaObjectManager* manager = nullptr;
  while (NextManager(handle, manager)) {
    if (auto* table = dynamic_cast<TBRNTableManager*>(manager)) table->LetGoReplacedFiles();
  }
}

void TBRNTableManagers::DropKeptResultManagers() noexcept {
  // Newest first, as they were kept.
  while (!keptResults_.empty()) keptResults_.pop_back();
}

void TBRNTableManagers::CommitDatabaseTransaction() {
  int32_t handle = 0;
  TBRNSchemaObjectManager* manager = nullptr;
  std::vector<TBRNTableManager*> writers;
  std::vector<TBRNTableFileSet*> sets;
  while (NextManager(handle, manager)) {
    auto* tableManager = dynamic_cast<TBRNTableManager*>(manager);
    if (tableManager == nullptr) continue;
    if (TBRNTableFileSet* set = tableManager->GetDatabaseCommitFiles()) {
      writers.push_back(tableManager);
      sets.push_back(set);
    }
  }
  if (writers.size() > 1) {
    // Every table's Write bracket around the one flush; the managers then
    // find nothing left to write.
    std::vector<std::unique_ptr<TableWriteBracket>> brackets;
    for (TBRNTableManager* writer : writers)
      brackets.push_back(std::make_unique<TableWriteBracket>(writer));
    if (commitRecord_ == nullptr || commitRecord_->GetFolder() != writers.front()->GetFolder()) {
      commitRecord_.reset();
      commitRecord_ = std::make_unique<TBRNCommitRecord>(*writers.front()->GetFileManager(),
                                                         writers.front()->GetFolder());
    }
    bool whole = false;
    try {
      whole = TBRNTableFileSet::FlushTables(
          sets, writers.front()->GetEnvironment().GetTableSettings().ForceBufferFlush,
          *commitRecord_);
    } catch (...) {
      // A record that flagged tables depend on is never written again.
      if (commitRecord_->IsKept()) commitRecord_.reset();
      throw;
    }
    if (!whole) {
      // The commit stands in its record, and the tables it left flagged
      // ask for the REPAIR that completes them: the caches, which hold the
      // commit's blocks unwritten, go, and each table is read from its
      // files again (answering 100 until repaired). The transaction ends
      // as committed; the record stays for those repairs.
      commitRecord_.reset();
      brackets.clear();
      handle = 0;
      manager = nullptr;
      while (NextManager(handle, manager)) {
        auto* tableManager = dynamic_cast<TBRNTableManager*>(manager);
        if (tableManager == nullptr) continue;
        try {
          tableManager->RollbackDatabaseTransaction();
        } catch (const EBRNException&) {
          // The flag of a file the commit left for REPAIR: the table
          // reports it when it is read.
        }
      }
      return;
    }
  }
  std::exception_ptr first;
  handle = 0;
  manager = nullptr;
  while (NextManager(handle, manager)) {
    auto* tableManager = dynamic_cast<TBRNTableManager*>(manager);
    if (tableManager == nullptr) continue;
    try {
      tableManager->CommitDatabaseTransaction();
    } catch (...) {
      if (!first) first = std::current_exception();
    }
  }
  if (first) std::rethrow_exception(first);
}

void TBRNTableManagers::RollbackDatabaseTransaction() {
  std::exception_ptr first;
  int32_t handle = 0;
  TBRNSchemaObjectManager* manager = nullptr;
  while (NextManager(handle, manager)) {
    auto* tableManager = dynamic_cast<TBRNTableManager*>(manager);
    if (tableManager == nullptr) continue;
    try {
      tableManager->RollbackDatabaseTransaction();
    } catch (...) {
      if (!first) first = std::current_exception();
    }
  }
  if (first) std::rethrow_exception(first);
}

}  // namespace brn
