#include "storage/tables/table_members.h"

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>

#include "foundation/files/file_manager.h"
#include "foundation/locks/compression.h"
#include "foundation/text/exception.h"
#include "foundation/text/string_helpers.h"
#include "metadata/catalog/columns.h"
#include "metadata/catalog/indexes.h"
#include "metadata/catalog/tables.h"
#include "storage/files/flush_journal.h"
#include "storage/indexes/index_keys.h"
#include "storage/indexes/index_navigator.h"
#include "storage/rows/blob_file.h"
#include "storage/rows/published_updates_file.h"
#include "storage/rows/row_file_navigator.h"
#include "storage/rows/row_locks.h"
#include "storage/tables/table_environment.h"
#include "storage/tables/table_locking.h"
#include "storage/tables/table_manager.h"

namespace brn {

namespace {

// A number outside the indexes is the metadata error (100).
constexpr int32_t kNoSuchIndexCode = 100;
constexpr const char* kStructureMismatchText =
    "The internal structure does not match the structure in the catalog";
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

}  // namespace

struct TBRNTableMembers::TKeptMembers {
  uint64_t Generation = 0;
  std::string Record;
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

// Its name and the change counter of every file as this manager saw them
// last.
struct TBRNTableMembers::TLeftJournal {
  std::string Name;
  std::vector<std::pair<std::string, int32_t>> Counters;
};

TBRNTableMembers::TBRNTableMembers(TBRNTableManager& Table, TBRNTableLockingHost& Locks,
                                   TBRNTableLocking& Locking)
    : table_(Table), locks_(Locks), locking_(Locking) {}

TBRNTableMembers::~TBRNTableMembers() = default;

// ---------------------------------------------------------------------------
// The file managers

void TBRNTableMembers::InitHeaderOf(TBRNTableFileManager* File) {
  if (auto* rows = dynamic_cast<TBRNManagedFile<TBRNRowsetManager>*>(File)) {
    rows->InitHeader();
  } else if (auto* indexes = dynamic_cast<TBRNManagedFile<TBRNIndexManager>*>(File)) {
    indexes->InitHeader();
  } else if (auto* blobs = dynamic_cast<TBRNManagedFile<TBRNBlobManager>*>(File)) {
    blobs->InitHeader();
  } else {
    managed<TBRNPublishedUpdatesManager>(File).InitHeader();
  }
}

void TBRNTableMembers::ReadHeaderOf(TBRNTableFileManager* File) {
  if (auto* rows = dynamic_cast<TBRNManagedFile<TBRNRowsetManager>*>(File)) {
    rows->ReadHeader(true);
  } else if (auto* indexes = dynamic_cast<TBRNManagedFile<TBRNIndexManager>*>(File)) {
    indexes->ReadHeader(true);
  } else if (auto* blobs = dynamic_cast<TBRNManagedFile<TBRNBlobManager>*>(File)) {
    blobs->ReadHeader(true);
  } else {
    managed<TBRNPublishedUpdatesManager>(File).ReadHeader(true);
  }
}

void TBRNTableMembers::CopyHeaderOf(TBRNTableFileManager* File,
                                    const TBRNTableFileManager& Source) {
  if (auto* rows = dynamic_cast<TBRNManagedFile<TBRNRowsetManager>*>(File)) {
    rows->CopyHeaderFrom(Source);
  } else if (auto* indexes = dynamic_cast<TBRNManagedFile<TBRNIndexManager>*>(File)) {
    indexes->CopyHeaderFrom(Source);
  } else if (auto* blobs = dynamic_cast<TBRNManagedFile<TBRNBlobManager>*>(File)) {
    blobs->CopyHeaderFrom(Source);
  } else {
    managed<TBRNPublishedUpdatesManager>(File).CopyHeaderFrom(Source);
  }
  File->SetHeaderModified();
}

namespace {

std::vector<TBRNTableFileManager*> selectFiles(uint8_t Selection, TBRNTableFileManager* Rows,
                                               TBRNTableFileManager* Indexes,
                                               TBRNTableFileManager* Blobs,
                                               TBRNTableFileManager* PublishedUpdates) {
  std::vector<TBRNTableFileManager*> selected;
  if ((Selection & kTableFileRows) != 0 && Rows) selected.push_back(Rows);
  if ((Selection & kTableFileIndexes) != 0 && Indexes) selected.push_back(Indexes);
  if ((Selection & kTableFileBlobs) != 0 && Blobs) selected.push_back(Blobs);
  if ((Selection & kTableFilePublishedUpdates) != 0 && PublishedUpdates)
    selected.push_back(PublishedUpdates);
  return selected;
}

}  // namespace

std::vector<TBRNTableFileManager*> TBRNTableMembers::FileManagers::Selected(
    uint8_t Selection) const {
  return selectFiles(Selection, Rows.get(), Indexes.get(), Blobs.get(), PublishedUpdates.get());
}

std::vector<TBRNTableFileManager*> TBRNTableMembers::SelectedInUse(uint8_t Selection) const {
  return selectFiles(Selection, rowsetFile_.get(), indexFile_.get(), blobFile_.get(),
                     publishedUpdatesFile_.get());
}

TBRNTableMembers::FileManagers TBRNTableMembers::MakeFileManagers() {
  TBRNBaseTable* table = table_.GetBaseTable();
  TBRNFileManager* files = table_.GetFileManager();
  buildLayouts();
  FileManagers made;
  TBRNRowsetLayout layout;
  layout.Columns = table->Columns.get();
  layout.RowSize = table->RowSize;
  layout.MaxRowBufferSize = table->MaxRowBufferSize;
  layout.SystemTable = table->System;
  // The files' host is the manager's file context; the rows' host of their
  // row objects is the manager itself.
  TBRNTableFileContext* host = &table_.FileContext();
  made.Rows = std::make_unique<TBRNManagedFile<TBRNRowsetManager>>(host, files, layout, &table_);
  made.Indexes = std::make_unique<TBRNManagedFile<TBRNIndexManager>>(host, host, files);
  made.All = {made.Rows.get(), made.Indexes.get()};
  if (table_.UsesBlobFile()) {
    made.Blobs = std::make_unique<TBRNManagedFile<TBRNBlobManager>>(
        host, files, table->BlobBlockSize, table->MaxBlobBufferSize, table->System);
    made.All.push_back(made.Blobs.get());
  }
  if (table_.UsesPublishedUpdatesFile()) {
    made.PublishedUpdates = std::make_unique<TBRNManagedFile<TBRNPublishedUpdatesManager>>(
        host, files, table->PublishBlockSize, table->MaxPublishBufferSize, table->System);
    made.All.push_back(made.PublishedUpdates.get());
  }
  return made;
}

// ---------------------------------------------------------------------------
// The members in use


void TBRNTableMembers::RaiseNoSuchIndex(int32_t Index) const {
  throw EBRNException(
      kNoSuchIndexCode,
      FormatText("There is an error in the metadata for the %s %s (%s)",
                 {table_.FileContext().GetTableKindName(), table_.FileContext().GetTableName(),
                  FormatText("%s (index %s of %s)",
                             {kStructureMismatchText, std::to_string(int64_t(Index) + 1),
                              std::to_string(layouts_.size())})}));
}

TBRNCompressionManager& TBRNTableMembers::Compression() {
  if (!compressor_) compressor_ = std::make_unique<TBRNCompressionManager>();
  return *compressor_;
}

void TBRNTableMembers::ClearCurrentRows() {
  rowNavigator_->ClearCurrentRow();
  for (auto& navigator : indexNavigators_) navigator->ClearCurrentRow();
}

void TBRNTableMembers::LeaveOut(TBRNTableFileManager* File) {
  fileSet_.Remove(File);
  files_.erase(std::find(files_.begin(), files_.end(), File));
}

// ---------------------------------------------------------------------------
// Making and freeing

void TBRNTableMembers::buildLayouts() {
  if (!layouts_.empty()) return;
  TBRNIndexes* indexes = table_.GetBaseTable()->Indexes.get();
  for (int32_t i = 0; i < indexes->Count(); ++i) {
    layouts_.push_back(std::make_unique<TBRNIndexKeyLayout>(*indexes->GetItem(i)));
  }
}

void TBRNTableMembers::Make() {
  TBRNBaseTable* table = table_.GetBaseTable();
  membersGeneration_ = table_.GetEnvironment().GetDefinitionGeneration();
  membersRecord_ = definitionRecord();
  membersFacts_ = definitionFacts();
  FileManagers made = MakeFileManagers();
  rowsetFile_ = std::move(made.Rows);
  indexFile_ = std::move(made.Indexes);
  blobFile_ = std::move(made.Blobs);
  publishedUpdatesFile_ = std::move(made.PublishedUpdates);
  files_ = made.All;
  for (TBRNTableFileManager* file : files_) fileSet_.Add(file);
  const bool working = table_.FileContext().IsTransient() || table_.FileContext().IsTemporary();
  const std::string rowsFileName = table_.GetFileName(TBRNTableFileKind::Rows);
  fileSet_.SetJournalName(working ? std::string() : rowsFileName + kFlushJournalExtension);
  fileSet_.SetStatementJournalName(rowsFileName + kStatementJournalExtension, working);

  rowNavigator_ = std::make_unique<TBRNRowsetNavigator>(rowsetFile_.get());
  for (size_t i = 0; i < layouts_.size(); ++i) {
    indexNavigators_.push_back(std::make_unique<TBRNIndexNavigator>(indexFile_.get(), int32_t(i)));
    if (layouts_[i]->IsTextIndex()) {
      indexKeys_.push_back(std::make_unique<TBRNContainedIndexKeyValues>(*layouts_[i]));
    } else {
      indexKeys_.push_back(std::make_unique<TBRNIndexKeyValues>(*layouts_[i]));
    }
  }
  rowLocks_ = std::make_unique<TBRNRowLocks>();
  transactionRowLocks_ = std::make_unique<TBRNRowLocks>();
  // The rows a transaction inserts are kept under the table's own name:
  // a bit each, not a record each.
  transactionRowLocks_->SetPlainRecord(&table_, 1);
  referencedKeyLocks_ = std::make_unique<TBRNRowLocks>();
  blobBuffer_ = std::make_unique<TBRNMemoryStream>();
  blobBuffer_->SetBlockSize(table->BlobBlockSize);
  compressedUpdateBuffer_ = std::make_unique<TBRNMemoryStream>();
  compressedUpdateBuffer_->SetBlockSize(table->PublishBlockSize);
}

void TBRNTableMembers::Free() noexcept {
  compressor_.reset();
  compressedUpdateBuffer_.reset();
  blobBuffer_.reset();
  referencedKeyLocks_.reset();
  transactionRowLocks_.reset();
  rowLocks_.reset();
  indexKeys_.clear();
  indexNavigators_.clear();
  rowNavigator_.reset();
  for (TBRNTableFileManager* file : files_) fileSet_.Remove(file);
  files_.clear();
  publishedUpdatesFile_.reset();
  blobFile_.reset();
  indexFile_.reset();
  rowsetFile_.reset();
  layouts_.clear();
}

TBRNTableMembers::TDefinitionFacts TBRNTableMembers::definitionFacts() const {
  const TBRNBaseTable* table = table_.GetBaseTable();
  TDefinitionFacts facts;
  facts.Columns = table->Columns.get();
  facts.Indexes = table->Indexes.get();
  facts.Files = table_.GetFileManager();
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
  facts.Published = table_.UsesPublishedUpdatesFile();
  facts.Blobs = table_.UsesBlobFile();
  return facts;
}

std::string TBRNTableMembers::definitionRecord() const {
  // A working table's definition is never stored, and a Temporary table's
  // members are never kept.
  if (table_.FileContext().IsTransient() || table_.FileContext().IsTemporary()) return {};
  TBRNBaseTable* table = table_.GetBaseTable();
  if (table == nullptr) return {};
  TBRNMemoryStream stream;
  table->SaveToStream(stream, false);
  // The objects the members point at (each layout its index): a column or
  // an index made again with the same record (a reload after an edit was
  // cancelled) is another object.
  for (TBRNConfigObjects* list :
       {static_cast<TBRNConfigObjects*>(table->Columns.get()),
        static_cast<TBRNConfigObjects*>(table->Indexes.get())})
    for (int32_t i = 0; i < list->Count(); ++i)
      stream.WriteInt64(int64_t(reinterpret_cast<uintptr_t>(list->GetItem(i))));
  return std::string(reinterpret_cast<const char*>(stream.GetMemory()), size_t(stream.GetSize()));
}

bool TBRNTableMembers::definitionUnchanged(uint64_t& Generation, const std::string& Record) const {
  const uint64_t now = table_.GetEnvironment().GetDefinitionGeneration();
  if (now == 0) return false;
  if (Generation == now) return true;
  // The catalog was loaded or saved since: the table's own record tells
  // whether it changed (a catalog statement on another table, another
  // session's change of the catalog, leaves it as it was).
  try {
    if (Record.empty() || Record != definitionRecord()) return false;
  } catch (...) {
    // A record that cannot be made is taken for a changed one.
    return false;
  }
  Generation = now;
  return true;
}

bool TBRNTableMembers::Keepable(bool Settled) const {
  TBRNTableEnvironment& environment = table_.GetEnvironment();
  uint64_t generation = membersGeneration_;
  if (!definitionUnchanged(generation, membersRecord_)) return false;
  // A user's Temporary table's files go with its one user; a Transient
  // table's with their last stream, but its members can serve the next
  // open (or the next working table, see TakeDefinition). The rows of
  // system tables are made by the engine at each fill.
  if (rowsetFile_ == nullptr || indexFile_ == nullptr ||
      (table_.FileContext().IsTemporary() && !table_.FileContext().IsTransient()))
    return false;
  if (environment.GetSystemTableKind(table_.GetBaseTable()) != TBRNSystemTableKind::None)
    return false;
  // An index added, dropped or replaced while open leaves its traces here.
  if (!Settled || !retiredLayouts_.empty()) return false;
  const size_t indexCount = layouts_.size();
  if (indexNavigators_.size() != indexCount || indexKeys_.size() != indexCount) return false;
  const TDefinitionFacts facts = definitionFacts();
  if (!(facts == membersFacts_) || size_t(facts.IndexCount) != indexCount) return false;
  const size_t fileCount = 2 + (facts.Blobs ? 1 : 0) + (facts.Published ? 1 : 0);
  return files_.size() == fileCount && (blobFile_ != nullptr) == facts.Blobs &&
         (publishedUpdatesFile_ != nullptr) == facts.Published;
}

void TBRNTableMembers::Keep(bool Settled) noexcept {
  DropKept();
  std::unique_ptr<TKeptMembers> kept;
  try {
    if (Keepable(Settled)) kept = std::make_unique<TKeptMembers>();
  } catch (...) {
    // Not kept, then: the next open makes them again.
  }
  if (kept == nullptr) {
    Free();
    return;
  }
  // Keepable found the definition as the members were made for it: they
  // belong to the present generation.
  membersGeneration_ = table_.GetEnvironment().GetDefinitionGeneration();
  try {
    kept->Changes = locks_.LookUpChangeSequence();
    if (kept->Changes) kept->Sequence = kept->Changes.Load();
    kept->LookedAt = kept->Sequence;
    kept->MarksAbsent = marksAbsent_ && kept->Changes;
    kept->HeadersKnown = kept->Changes && locking_.NothingWrittenSince() &&
                         std::all_of(files_.begin(), files_.end(),
                                     [](TBRNTableFileManager* file) { return file->HeaderKept(); });
    kept->HeadersSequence = locking_.HeldSequence();
    if (kept->Changes) kept->JournalAbsentSequence = journalAbsentAt_;
  } catch (...) {
    // Without a sequence the next open takes no cached block for current.
    kept->Changes = {};
  }
  for (TBRNTableFileManager* file : files_) {
    fileSet_.Remove(file);
    file->TrimSpareBuffers(size_t(kKeptSpareBytes / std::max(file->GetBufferSize(), 1)));
  }
  swapMembers(*kept);
  // What Free leaves behind besides.
  compressor_.reset();
  keptMembers_ = std::move(kept);
}

bool TBRNTableMembers::Take(const std::string& RowsFileName) {
  std::unique_ptr<TKeptMembers> kept = std::move(keptMembers_);
  if (kept == nullptr || rowsetFile_ != nullptr) return false;
  if (!definitionUnchanged(kept->Generation, kept->Record) || !(kept->Facts == definitionFacts()))
    return false;
  // The members in use are none (the manager is closed): the kept list
  // takes the empty ones and goes with them.
  swapMembers(*kept);
  for (TBRNTableFileManager* file : files_) fileSet_.Add(file);
  // A change announced since the close may have replaced the files (a swap
  // under the Exclusive lock) or written them: their cached blocks go.
  const bool unchanged = kept->Changes && kept->Changes.Load() == kept->Sequence;
  marksAbsent_ = unchanged && kept->MarksAbsent;
  if (unchanged && kept->HeadersKnown) {
    keptHeaders_.Changes = kept->Changes;
    keptHeaders_.Sequence = kept->HeadersSequence;
  }
  if (!unchanged)
    for (TBRNTableFileManager* file : files_) file->DropKeptCache();
  // As Make names them: a Transient table keeps no flush journal.
  const bool working = table_.FileContext().IsTransient() || table_.FileContext().IsTemporary();
  fileSet_.SetJournalName(working ? std::string() : RowsFileName + kFlushJournalExtension);
  fileSet_.SetStatementJournalName(RowsFileName + kStatementJournalExtension, working);
  // Positions belong to the last open; the index navigators' copies are
  // stale already, as every header read of the open moves the tree count.
  rowNavigator_->ClearCurrentRow();
  return true;
}

void TBRNTableMembers::swapMembers(TKeptMembers& kept) noexcept {
  using std::swap;
  swap(kept.Generation, membersGeneration_);
  swap(kept.Record, membersRecord_);
  swap(kept.Facts, membersFacts_);
  swap(kept.Layouts, layouts_);
  swap(kept.Rows, rowsetFile_);
  swap(kept.Indexes, indexFile_);
  swap(kept.Blobs, blobFile_);
  swap(kept.PublishedUpdates, publishedUpdatesFile_);
  swap(kept.Files, files_);
  swap(kept.RowNavigator, rowNavigator_);
  swap(kept.IndexNavigators, indexNavigators_);
  swap(kept.IndexKeys, indexKeys_);
  swap(kept.RowLocks, rowLocks_);
  swap(kept.TransactionRowLocks, transactionRowLocks_);
  swap(kept.ReferencedKeyLocks, referencedKeyLocks_);
  swap(kept.BlobBuffer, blobBuffer_);
  swap(kept.CompressedUpdateBuffer, compressedUpdateBuffer_);
}

void TBRNTableMembers::DropKept() noexcept {
  keptMembers_.reset();
}

int32_t TBRNTableMembers::KeptRowSize() const {
  return keptMembers_ != nullptr ? keptMembers_->Facts.RowSize : 0;
}

void TBRNTableMembers::ForgetKeptDefinition() noexcept {
  if (TKeptMembers* kept = keptMembers_.get()) {
    // The keys and navigators before the layouts they read.
    kept->IndexKeys.clear();
    kept->IndexNavigators.clear();
    kept->RowNavigator.reset();
    kept->Layouts.clear();
  }
}

bool TBRNTableMembers::keptMembersFit(const TKeptMembers& kept) const {
  const uint64_t generation = table_.GetEnvironment().GetDefinitionGeneration();
  if (generation == 0 || kept.Generation != generation) return false;
  // Forgotten (ForgetKeptDefinition): the files, lock lists and buffers
  // alone.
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

void TBRNTableMembers::TakeKeptForDefinition() {
  // Goes unless it fits the new definition.
  std::unique_ptr<TKeptMembers> kept = std::move(keptMembers_);
  marksAbsent_ = false;
  journalAbsentAt_.reset();
  if (kept == nullptr || !keptMembersFit(*kept)) return;
  // In use for the making below (the manager is closed: nothing else is).
  swapMembers(*kept);
  try {
    rowsetFile_->SetColumns(table_.GetBaseTable()->Columns.get());
    buildLayouts();
    rowNavigator_ = std::make_unique<TBRNRowsetNavigator>(rowsetFile_.get());
    for (size_t i = 0; i < layouts_.size(); ++i) MakeIndexMembers(int32_t(i));
    membersFacts_ = definitionFacts();
  } catch (...) {
    // The part made goes with the rest: the next open makes them all.
    swapMembers(*kept);
    kept.reset();
    layouts_.clear();
    throw;
  }
  swapMembers(*kept);
  keptMembers_ = std::move(kept);
}

// ---------------------------------------------------------------------------
// What an open may trust of the kept members

void TBRNTableMembers::ForgetOpenFindings() {
  keptHeaders_ = TKeptHeaders{};
  marksAbsent_ = false;
  journalAbsentAt_.reset();
}

bool TBRNTableMembers::OpenKeptFilesUnlocked(bool UnsyncedMarkChecked) {
  // Every file kept with its header at the close, and the mark of unsynced
  // writes read already (it is read once per manager, under the lock).
  if (!UnsyncedMarkChecked || files_.empty() ||
      !std::all_of(files_.begin(), files_.end(),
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
    while (opened < files_.size() && files_[opened]->OpenKept()) ++opened;
  } catch (...) {
    for (TBRNTableFileManager* file : files_) {
      try {
        file->Close(true);
      } catch (...) {
        // The error that is unwinding is the one reported.
      }
    }
    throw;
  }
  if (opened < files_.size()) {
    // A file under the name that is not the one kept (or a handle that
    // could not be kept): the open goes the locked way. The files taken
    // up are kept again as they were, for it to take up under the lock.
    for (size_t i = 0; i < opened; ++i) files_[i]->Close(true);
    return false;
  }
  locking_.NoteHeadersCurrent(kept.Sequence);
  keptHeaders_ = TKeptHeaders{};
  return true;
}

bool TBRNTableMembers::StatementLeftByGoneProcess(const std::string& RowsFileName) {
  if (table_.FileContext().IsTransient() || table_.FileContext().IsTemporary()) return false;
  // The members kept at the last close, for this very definition, tell
  // what the sequence allows: the value loaded now is compared before the
  // look, so that a writer announced after it is never missed.
  TKeptMembers* kept = keptMembers_.get();
  const bool current = kept != nullptr && kept->Changes &&
                       definitionUnchanged(kept->Generation, kept->Record);
  const uint64_t now = current ? kept->Changes.Load() : 0;
  if (current && kept->JournalAbsentSequence == now) {
    journalAbsentAt_ = now;
    return false;
  }
  const std::string journal = RowsFileName + kStatementJournalExtension;
  TBRNFileManager* manager = table_.GetFileManager();
  if (!manager->FileExists(journal)) {
    // Noted under a Read lock with no writer announced since: a journal
    // left by a change that flushed before then is there to be found.
    if (current && kept->HeadersKnown && kept->HeadersSequence == now) journalAbsentAt_ = now;
    return false;
  }
  return StatementJournalOwnerGone(*manager, journal);
}

bool TBRNTableMembers::StatementJournalStillAbsent() const {
  return journalAbsentAt_.has_value() && locking_.SequenceAt(*journalAbsentAt_);
}

// ---------------------------------------------------------------------------
// A shared close's flush journal

void TBRNTableMembers::LeaveJournal() noexcept {
  try {
    auto left = std::make_unique<TLeftJournal>();
    left->Name = table_.GetFlushJournalName();
    for (TBRNTableFileManager* file : {static_cast<TBRNTableFileManager*>(rowsetFile_.get()),
                                       static_cast<TBRNTableFileManager*>(indexFile_.get()),
                                       static_cast<TBRNTableFileManager*>(blobFile_.get())})
      if (file != nullptr) left->Counters.emplace_back(file->GetFileName(), file->ChangeCounter);
    leftJournal_ = std::move(left);
  } catch (...) {
    // Only memory: without the note the journal stays, which is safe.
    leftJournal_.reset();
  }
}

void TBRNTableMembers::DeleteLeftJournal() noexcept {
  std::unique_ptr<TLeftJournal> left = std::move(leftJournal_);
  if (left == nullptr) return;
  // The handle a close kept goes first: the file is not to outlive its
  // name in this process.
  fileSet_.CloseJournalFile(false);
  try {
    TBRNFileManager& manager = *table_.GetFileManager();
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
// The kept files

void TBRNTableMembers::LetGoReplacedFiles() noexcept {
  TKeptMembers* kept = keptMembers_.get();
  if (kept == nullptr) return;
  // Every swap, rename or write of the table's files by anyone advances
  // the sequence first, so an unchanged one spares the look at the names.
  if (kept->Changes) {
    const uint64_t now = kept->Changes.Load();
    if (now == kept->LookedAt) return;
    kept->LookedAt = now;
  }
  for (TBRNTableFileManager* file : kept->Files) file->DropKeptHandleWhenReplaced();
  fileSet_.DropKeptJournalWhenReplaced();
}

void TBRNTableMembers::DropKeptCaches() noexcept {
  if (keptMembers_ == nullptr) return;
  try {
    for (TBRNTableFileManager* file : keptMembers_->Files) file->DropKeptCache();
  } catch (...) {
    // A cache that cannot be emptied goes with the members it belongs to.
    DropKept();
  }
}

// ---------------------------------------------------------------------------
// The index members as the index build changes them

void TBRNTableMembers::MakeIndexMembers(int32_t i) {
  const TBRNIndexKeyLayout& layout = LayoutAt(i);
  auto navigator = std::make_unique<TBRNIndexNavigator>(indexFile_.get(), i);
  std::unique_ptr<TBRNIndexLayoutKeyValues> key;
  if (layout.IsTextIndex()) {
    key = std::make_unique<TBRNContainedIndexKeyValues>(layout);
  } else {
    key = std::make_unique<TBRNIndexKeyValues>(layout);
  }
  if (size_t(i) == indexNavigators_.size()) {
    indexNavigators_.reserve(indexNavigators_.size() + 1);
    indexKeys_.reserve(indexKeys_.size() + 1);
    indexNavigators_.push_back(std::move(navigator));
    indexKeys_.push_back(std::move(key));
  } else {
    indexNavigators_.at(size_t(i)) = std::move(navigator);
    indexKeys_.at(size_t(i)) = std::move(key);
  }
}

void TBRNTableMembers::retireLayout(std::unique_ptr<TBRNIndexKeyLayout> Layout) {
  retiredLayouts_.push_back(std::move(Layout));
}

std::vector<const TBRNIndexKeyLayout*> TBRNTableMembers::LayoutsInForce() const {
  std::vector<const TBRNIndexKeyLayout*> inForce;
  inForce.reserve(layouts_.size());
  for (const auto& layout : layouts_) inForce.push_back(layout.get());
  return inForce;
}

void TBRNTableMembers::PutBackLayouts(const std::vector<const TBRNIndexKeyLayout*>& InForce) {
  const std::vector<const TBRNIndexKeyLayout*>& inForce = InForce;
  bool same = inForce.size() == layouts_.size();
  for (size_t i = 0; same && i < layouts_.size(); ++i) same = layouts_[i].get() == inForce[i];
  if (same) return;
  // The lookups and reservations come first, so that only the allocation
  // of the new navigators can fail after the swap. The reserve comes before
  // any pointer into the retired layouts is taken.
  retiredLayouts_.reserve(retiredLayouts_.size() + layouts_.size());
  std::vector<std::unique_ptr<TBRNIndexKeyLayout>*> sources;
  sources.reserve(inForce.size());
  for (const TBRNIndexKeyLayout* wanted : inForce) {
    auto holds = [wanted](const std::unique_ptr<TBRNIndexKeyLayout>& layout) {
      return layout.get() == wanted;
    };
    auto found = std::find_if(layouts_.begin(), layouts_.end(), holds);
    if (found == layouts_.end()) {
      found = std::find_if(retiredLayouts_.begin(), retiredLayouts_.end(), holds);
      if (found == retiredLayouts_.end()) {
        throw std::logic_error("a layout of the index file's copy is no longer kept");
      }
    }
    sources.push_back(&*found);
  }
  std::vector<std::unique_ptr<TBRNIndexKeyLayout>> restored;
  restored.reserve(sources.size());
  indexNavigators_.reserve(sources.size());
  indexKeys_.reserve(sources.size());
  for (std::unique_ptr<TBRNIndexKeyLayout>* source : sources) {
    restored.push_back(std::move(*source));
  }
  // Layouts in force now that the copy does not list stay alive: pages
  // still cached may name them.
  for (auto& layout : layouts_) {
    if (layout != nullptr) retiredLayouts_.push_back(std::move(layout));
  }
  std::erase(retiredLayouts_, nullptr);
  layouts_ = std::move(restored);
  // Navigators read their layout from the manager: they follow the swap.
  indexNavigators_.clear();
  indexKeys_.clear();
  for (size_t i = 0; i < layouts_.size(); ++i) MakeIndexMembers(int32_t(i));
}

void TBRNTableMembers::AddIndexMembers(TBRNIndex* Index, int32_t i, bool Known) {
  retiredLayouts_.reserve(retiredLayouts_.size() + 1);
  if (!Known) layouts_.push_back(std::make_unique<TBRNIndexKeyLayout>(*Index));
  MakeIndexMembers(i);
}

void TBRNTableMembers::ForgetIndexMembers(int32_t i) noexcept {
  if (indexNavigators_.size() > size_t(i)) indexNavigators_.resize(size_t(i));
  if (indexKeys_.size() > size_t(i)) indexKeys_.resize(size_t(i));
  if (layouts_.size() > size_t(i)) {
    std::unique_ptr<TBRNIndexKeyLayout> layout = std::move(layouts_.back());
    layouts_.pop_back();
    // The room AddIndexMembers reserved.
    retireLayout(std::move(layout));
  }
}

void TBRNTableMembers::RenewLayout(int32_t i, TBRNIndex* Index) {
  retiredLayouts_.reserve(retiredLayouts_.size() + 1);
  auto layout = std::make_unique<TBRNIndexKeyLayout>(*Index);
  if (size_t(i) >= layouts_.size()) RaiseNoSuchIndex(i);
  std::swap(layouts_[size_t(i)], layout);
  retireLayout(std::move(layout));
}

void TBRNTableMembers::ReserveRetiredLayout() {
  retiredLayouts_.reserve(retiredLayouts_.size() + 1);
}

void TBRNTableMembers::RemoveIndexMembers(int32_t i) {
  // The indexes after it move up one place: their navigators are made anew
  // for their new numbers.
  std::unique_ptr<TBRNIndexKeyLayout> layout = std::move(layouts_[size_t(i)]);
  layouts_.erase(layouts_.begin() + i);
  std::vector<std::unique_ptr<TBRNIndexNavigator>> renumbered;
  try {
    renumbered.reserve(layouts_.size() - size_t(i));
    for (size_t j = size_t(i); j < layouts_.size(); ++j) {
      renumbered.push_back(std::make_unique<TBRNIndexNavigator>(indexFile_.get(), int32_t(j)));
    }
  } catch (...) {
    layouts_.insert(layouts_.begin() + i, std::move(layout));
    throw;
  }
  retireLayout(std::move(layout));
  indexNavigators_.resize(size_t(i));
  for (auto& navigator : renumbered) indexNavigators_.push_back(std::move(navigator));
  indexKeys_.erase(indexKeys_.begin() + i);
}

}  // namespace brn
