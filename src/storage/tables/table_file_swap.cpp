// The file swap (OPTIMIZE, ALTER TABLE) and rename of a table, and the
// open-time repair of either when a crash cut it short.
//
// A swap first makes its mark durable, deletes every ".Old" copy of the
// table, then renames the selected files to their ".Old" copies (or copies
// the files it stamps with a new checksum), then renames the working
// copy's files to the table's names; an ALTER commits the catalog after
// that, and the mark goes last. So while the mark exists any ".Old" copy
// present belongs to this swap, and:
//   - a file in use missing: the swap stopped halfway; the ".Old" copies
//     are the table's files as the catalog knows them;
//   - every file present, but their structure checksum not the catalog's:
//     the swap ended and the catalog commit did not happen.
// In both cases putting every ".Old" copy back gives the table as it was.
// The swapping session holds the table's Exclusive lock until the mark is
// gone, and every open holds the Shared or Exclusive lock: so the mark an
// open finds is always that of a swap whose process died, never of one
// still under way. A swap ends by deleting its copies, then its mark.
// A change whose new definition may keep the structure checksum (an index
// key made descending) writes a digest of that definition into the mark
// once its copies are complete; a digest that is not the catalog's then
// tells the same: the files may hold the new definition and the catalog
// commit did not happen. CREATE INDEX writes the digest before its copies
// are durable, with each copy's length and CRC-32, and syncs them all at
// once: its digest counts only while every copy checks out.
//
// RENAME TABLE moves the files from one name to the other without copies:
// a mark beside each name holds the other, so that the open under either
// name (the one the catalog holds) can gather the files that a crash left
// under the other name.
#include "storage/tables/table_file_swap.h"

#include <algorithm>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "foundation/core/stream.h"
#include "foundation/files/file_manager.h"
#include "foundation/files/os_file_manager.h"
#include "foundation/files/shared_counters.h"
#include "foundation/text/collation.h"
#include "foundation/text/string_helpers.h"
#include "metadata/catalog/indexes.h"
#include "metadata/catalog/schemas.h"
#include "metadata/catalog/tables.h"
#include "storage/files/table_file_set.h"
#include "storage/files/unsynced_mark.h"
#include "storage/indexes/index_file.h"
#include "storage/rows/blob_file.h"
#include "storage/rows/published_updates_file.h"
#include "storage/rows/row_file.h"
#include "storage/tables/table_environment.h"
#include "storage/tables/table_manager.h"

namespace brn {

namespace {

constexpr const char* kSwapMarkExtension = ".Swap";
constexpr const char* kRenameMarkExtension = ".Rename";
// A rename mark holds a length and that many name bytes; longer is damage.
constexpr int32_t kMaxRenameMarkName = 1024;

// The name a rename mark holds; empty when the mark is missing or
// incomplete (a crash while it was written, before any file moved).
std::string readRenameMark(TBRNFileManager& files, const std::string& markName) {
  if (!files.FileExists(markName)) return {};
  std::unique_ptr<TBRNFileStream> mark = files.OpenFile(markName, false, true, false);
  const int64_t size = mark->GetSize();
  if (size < 4 || size > 4 + kMaxRenameMarkName) return {};
  int32_t length = 0;
  mark->ReadLongInt(length);
  if (length <= 0 || int64_t(length) != size - 4) return {};
  std::string name(size_t(length), '\0');
  mark->Read(name.data(), length);
  return name;
}

void writeRenameMark(TBRNFileManager& files, const std::string& markName,
                     const std::string& otherName) {
  if (otherName.empty() || otherName.size() > size_t(kMaxRenameMarkName)) {
    throw std::invalid_argument("A rename mark needs a table name");
  }
  std::unique_ptr<TBRNFileStream> mark = files.CreateFile(markName, false, false, false);
  mark->WriteLongInt(int32_t(otherName.size()));
  mark->Write(otherName.data(), int32_t(otherName.size()));
  mark->Flush();
}

// A swap mark holding a definition digest: the tag and the digest.
constexpr uint32_t kSwapDefinitionTag = 0x46454453;  // "SDEF"
constexpr int64_t kSwapDefinitionSize = 8;

// The digest of a table's definition for the swap mark: its structure
// checksum together with the direction of every index key column, which
// the checksum leaves out.
uint32_t swapDefinitionDigest(TBRNBaseTable& table) {
  const uint32_t checksum = table.GetStructureChecksum();
  std::vector<uint8_t> bytes;
  for (int32_t shift = 0; shift < 32; shift += 8) bytes.push_back(uint8_t(checksum >> shift));
  for (int32_t i = 0; i < table.Indexes->Count(); ++i) {
    const auto* index = static_cast<const TBRNIndex*>(table.Indexes->GetItem(i));
    for (int32_t c = 0; c < index->Columns->Count(); ++c)
      bytes.push_back(index->Columns->GetItem(c)->Descending ? 1 : 0);
    bytes.push_back(0xFF);
  }
  return UpdateCRC32Register(kCRC32Start, bytes.data(), bytes.size());
}

// A swap mark holding a digest and the checks of the copies it stands
// for, written before those copies are durable and synced with them: the
// tag, the digest, the count of copies, per copy its file kind, length and
// CRC-32, and last the CRC-32 of everything before it.
constexpr uint32_t kSwapCheckedDefinitionTag = 0x43454453;  // "SDEC"
constexpr int64_t kSwapCheckedCopySize = 1 + 8 + 4;
constexpr TBRNTableFileKind kSwapFileKinds[] = {TBRNTableFileKind::Rows, TBRNTableFileKind::Indexes,
                                                TBRNTableFileKind::Blobs,
                                                TBRNTableFileKind::PublishedUpdates};

void putWord(std::vector<uint8_t>& bytes, uint32_t value) {
  for (int32_t shift = 0; shift < 32; shift += 8) bytes.push_back(uint8_t(value >> shift));
}

uint32_t wordAt(const std::vector<uint8_t>& bytes, size_t at) {
  uint32_t value = 0;
  for (int32_t i = 3; i >= 0; --i) value = (value << 8) | bytes[at + size_t(i)];
  return value;
}

// The length and CRC-32 of the bytes of an open file; false when they
// cannot all be read.
bool streamCheck(TBRNFileStream& file, int64_t& length, uint32_t& crc) {
  length = file.GetSize();
  crc = kCRC32Start;
  std::vector<uint8_t> chunk(size_t(1) << 16);
  file.Seek(0, 0);
  for (int64_t left = length; left > 0;) {
    const int32_t count = int32_t(std::min<int64_t>(left, int64_t(chunk.size())));
    if (file.Read(chunk.data(), count) != count) return false;
    crc = UpdateCRC32Register(crc, chunk.data(), size_t(count));
    left -= count;
  }
  return true;
}

// The same for a file by name; false when it does not exist.
bool fileCheck(TBRNFileManager& files, const std::string& name, int64_t& length, uint32_t& crc) {
  if (!files.FileExists(name)) return false;
  std::unique_ptr<TBRNFileStream> file = files.OpenFile(name, false, true, false);
  return streamCheck(*file, length, crc);
}

// The digest a swap mark holds; false for a mark without one (empty, or
// written no further than part of it). A mark that checks its copies holds
// it only while every copy it names is whole: before they were all durable
// a power loss may have kept the mark and lost part of a copy, and no file
// of the table had changed then.
bool readSwapDefinition(TBRNTableManager& table, const std::string& markName, uint32_t& digest) {
  TBRNFileManager& files = *table.GetFileManager();
  if (!files.FileExists(markName)) return false;
  std::unique_ptr<TBRNFileStream> mark = files.OpenFile(markName, false, true, false);
  const int64_t size = mark->GetSize();
  if (size == kSwapDefinitionSize) {
    uint32_t tag = 0;
    mark->ReadLongWord(tag);
    mark->ReadLongWord(digest);
    return tag == kSwapDefinitionTag;
  }
  const int64_t copies = (size - 16) / kSwapCheckedCopySize;
  if (size < 16 || copies > int64_t(std::size(kSwapFileKinds)) ||
      16 + copies * kSwapCheckedCopySize != size)
    return false;
  std::vector<uint8_t> bytes(size_t(size), 0);
  if (mark->Read(bytes.data(), int32_t(size)) != int32_t(size)) return false;
  if (wordAt(bytes, 0) != kSwapCheckedDefinitionTag || wordAt(bytes, 8) != uint32_t(copies) ||
      wordAt(bytes, size_t(size) - 4) !=
          UpdateCRC32Register(kCRC32Start, bytes.data(), size_t(size) - 4))
    return false;
  for (int64_t i = 0; i < copies; ++i) {
    const size_t at = size_t(12 + i * kSwapCheckedCopySize);
    const uint8_t kind = bytes[at];
    if (kind >= std::size(kSwapFileKinds)) return false;
    const int64_t length = int64_t(wordAt(bytes, at + 1)) | (int64_t(wordAt(bytes, at + 5)) << 32);
    int64_t found = 0;
    uint32_t crc = 0;
    if (!fileCheck(files, table.GetFileName(kSwapFileKinds[kind]) + ".Old", found, crc) ||
        found != length || crc != wordAt(bytes, at + 9))
      return false;
  }
  digest = wordAt(bytes, 4);
  return true;
}

// Syncs the table's files and ends its epoch of unsynced writes
// (storage/files/unsynced_mark.h), under the exclusive lock of a swap or
// a rename: the journal of that epoch names the files as they are now,
// which the swap or the rename is about to replace or move.
void endUnsyncedEpoch(TBRNTableManager& table, bool folderInBatch = false) {
  table.Recovery().SyncAndEndUnsyncedEpoch(folderInBatch);
}

}  // namespace

// ---------------------------------------------------------------------------
// The swap's steps and state

void TBRNTableFileSwap::announceFileMarks() {
  table_.ForgetMarksAbsent();
  if (table_.FileContext().IsTransient() || table_.FileContext().IsTemporary()) return;
  TBRNBaseTable* table = table_.GetBaseTable();
  if (const TBRNChangeSequence changes =
          table_.GetEnvironment().GetChangeSequence(table, table->LockNumber)) {
    changes.Advance();
    table_.ForgetChangeSequence();
  }
}

void TBRNTableFileSwap::BeginFileSwap(bool Durable) {
  announceFileMarks();
  notes_.EpochLeftToCopies = false;
  wholeCopies_ = 0;
  makeSwapMark(Durable);
  notes_.BegunHere = true;
}

bool TBRNTableFileSwap::LeaveUnsyncedEpochToCopies() {
  if (table_.GetFiles().empty() || table_.FileContext().IsTransient() ||
      table_.FileContext().IsTemporary())
    return false;
  if (!table_.GetFileManager()->FileExists(UnsyncedMarkName(table_.GetFlushJournalName())))
    return false;
  notes_.EpochLeftToCopies = true;
  return true;
}

void TBRNTableFileSwap::syncEpochFolderOwed() {
  if (notes_.EpochFolderOwed.empty()) return;
  table_.GetFileManager()->SyncFolderOf(notes_.EpochFolderOwed);
  notes_.EpochFolderOwed.clear();
}

void TBRNTableFileSwap::settleUnsyncedEpochOfSwap(bool live) {
  if (table_.FileContext().IsTransient() || table_.FileContext().IsTemporary()) return;
  TBRNFileManager* manager = table_.GetFileManager();
  const std::string mark = UnsyncedMarkName(table_.GetFlushJournalName());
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
  if (live) table_.Recovery().SyncAndEndUnsyncedEpoch();
}

void TBRNTableFileSwap::NoteSwapDefinition() {
  writeSwapDefinition();
  coverSwapFlushes();
}

void TBRNTableFileSwap::coverSwapFlushes() {
  // From here a restart before the catalog commit puts the copies back
  // whatever the files hold: the swap's flushes need no mark of unsynced
  // writes, and the close syncs the files before the commit. Not while a
  // mark stands (a flush of the swap before this point made it): its
  // journal must keep what every later flush of its epoch writes over.
  if (!table_.GetFiles().empty() && !table_.FileContext().IsTransient() &&
      !table_.FileContext().IsTemporary() &&
      !table_.GetFileManager()->FileExists(UnsyncedMarkName(table_.GetFlushJournalName())))
    table_.GetFileSet().SetSwapCovered(true);
}

void TBRNTableFileSwap::EndFileSwap() {
  notes_.EpochLeftToCopies = false;
  wholeCopies_ = 0;
  syncEpochFolderOwed();
  table_.GetFileSet().SetSwapCovered(false);
  if (FileSwapPending()) settleUnsyncedEpochOfSwap(std::exchange(notes_.BegunHere, false));
  removeSwapMark();
}

void TBRNTableFileSwap::SettleRestoredCopies() {
  table_.GetFileSet().SetSwapCovered(false);
  notes_.BegunHere = false;
  notes_.EpochLeftToCopies = false;
  wholeCopies_ = 0;
  settleUnsyncedEpochOfSwap(true);
  // The copy group ended the epoch of the files put back: its removal
  // becomes durable (with the renames) before the table's next write.
  syncEpochFolderOwed();
}

void TBRNTableFileSwap::BeginFileRename(const std::string& NewName) {
  announceFileMarks();
  makeRenameMarks(NewName);
}

// ---------------------------------------------------------------------------
// The ".Old" copies of a swap

TBRNTableFileSwap::TCopySyncGroup::TCopySyncGroup(TBRNTableManager& manager)
    : manager_(manager), swap_(manager.FileSwap()) {
  if (swap_.copySyncs_ != nullptr) throw std::logic_error("A copy sync group inside another");
  swap_.copySyncs_ = &copies_;
  swap_.copyGroup_ = this;
}

TBRNTableFileSwap::TCopySyncGroup::~TCopySyncGroup() {
  swap_.copySyncs_ = nullptr;
  swap_.copyGroup_ = nullptr;
}

void TBRNTableFileSwap::TCopySyncGroup::End(TBRNFolderSyncBatch* names) {
  swap_.copySyncs_ = nullptr;
  swap_.copyGroup_ = nullptr;
  std::vector<TBRNFileStream*> streams;
  streams.reserve(copies_.size());
  for (const auto& copy : copies_) streams.push_back(copy.get());
  // The files of an epoch of unsynced writes sync with their copies: once
  // both are durable nothing the epoch's journal keeps is needed.
  const bool epoch = std::exchange(swap_.notes_.EpochLeftToCopies, false);
  if (epoch) {
    for (TBRNFileStream* file : manager_.GetFileSet().OpenStreams()) streams.push_back(file);
  }
  if (names != nullptr)
    FlushFilesTogether(streams, *names);
  else
    FlushFilesTogether(streams);
  copies_.clear();
  swap_.wholeCopies_ = uint8_t(swap_.wholeCopies_ | std::exchange(kinds_, uint8_t(0)));
  if (epoch) {
    // Its folder sync runs with the files' syncs at the swap's close (or
    // after a put-back's renames): until then the build's writes are
    // covered by the copies, and a mark that a power loss brought back
    // beside them stands for files the put-back replaces.
    const std::string mark = UnsyncedMarkName(manager_.GetFlushJournalName());
    if (EndUnsyncedEpochFolderOwed(*manager_.GetFileManager(), mark))
      swap_.notes_.EpochFolderOwed = mark;
  }
  if (std::exchange(definition_, false)) swap_.coverSwapFlushes();
}

void TBRNTableFileSwap::TCopySyncGroup::StageSwapDefinition() {
  if (swap_.copySyncs_ != &copies_) throw std::logic_error("A swap definition after its group");
  swap_.stageSwapDefinition(copies_);
  definition_ = true;
}

uint8_t TBRNTableFileSwap::fileBitOf(const TBRNTableFileManager* file) const {
  if (file == nullptr) return 0;
  if (dynamic_cast<const TBRNRowsetManager*>(file) != nullptr) return kTableFileRows;
  if (dynamic_cast<const TBRNIndexManager*>(file) != nullptr) return kTableFileIndexes;
  if (dynamic_cast<const TBRNBlobManager*>(file) != nullptr) return kTableFileBlobs;
  if (dynamic_cast<const TBRNPublishedUpdatesManager*>(file) != nullptr)
    return kTableFilePublishedUpdates;
  return 0;
}

void TBRNTableFileSwap::NoteOldCopy(const TBRNTableFileManager* file) {
  const uint8_t bit = fileBitOf(file);
  // A copy written into an open group is synced only by its End.
  if (copyGroup_ != nullptr && copySyncs_ != nullptr) {
    copyGroup_->kinds_ = uint8_t(copyGroup_->kinds_ | bit);
  } else {
    wholeCopies_ = uint8_t(wholeCopies_ | bit);
  }
}

void TBRNTableFileSwap::ForgetOldCopy(const TBRNTableFileManager* file) {
  const uint8_t bit = fileBitOf(file);
  wholeCopies_ = uint8_t(wholeCopies_ & ~bit);
  if (copyGroup_ != nullptr) copyGroup_->kinds_ = uint8_t(copyGroup_->kinds_ & ~bit);
}

// ---------------------------------------------------------------------------
// The marks

void TBRNTableFileSwap::makeSwapMark(bool Durable) {
  // The journal describes the files the swap replaces; the swap holds the
  // exclusive lock, so no one else has it open.
  table_.GetFileSet().CloseJournalFile(false);
  const std::string journal = table_.GetFlushJournalName();
  if (table_.GetFileManager()->FileExists(journal)) table_.GetFileManager()->DeleteFile(journal);
  // The epoch of unsynced writes ends first: its files become the ".Old"
  // copies, synced, which a failed or interrupted swap puts back; a mark
  // made by the swap's own flushes stays after such a put-back, without
  // its journal (RestoreOldCopies), and REPAIR then mends the files as
  // they are. A swap whose mark is not made durable here copies the open
  // files in a copy group: the files sync at once with their copies, and
  // the epoch ends after that (TCopySyncGroup::End). Until then the mark
  // and journal stand, so that a power loss that kept neither the copies
  // whole nor the files synced still asks for the put-back of the epoch.
  if (Durable || !LeaveUnsyncedEpochToCopies()) endUnsyncedEpoch(table_, !Durable);
  std::unique_ptr<TBRNFileStream> mark =
      table_.GetFileManager()->CreateFile(swapMark(), false, false, false);
  if (Durable) mark->Flush();
}

void TBRNTableFileSwap::stageSwapDefinition(std::vector<std::unique_ptr<TBRNFileStream>>& group) {
  TBRNFileManager& files = *table_.GetFileManager();
  std::vector<uint8_t> bytes;
  putWord(bytes, kSwapCheckedDefinitionTag);
  putWord(bytes, swapDefinitionDigest(*table_.GetBaseTable()));
  std::vector<uint8_t> entries;
  uint32_t copies = 0;
  // The copies are open in the group (exclusively): each is read there.
  for (size_t kind = 0; kind < std::size(kSwapFileKinds); ++kind) {
    // The group holds this table's copies only: the extension tells the kind.
    const std::string end = table_.FileContext().GetFileExtension(kSwapFileKinds[kind]) + ".Old";
    auto copy = std::find_if(group.begin(), group.end(), [&](const auto& stream) {
      if (stream->File == nullptr) return false;
      const std::string_view name = stream->File->Name;
      return name.size() >= end.size() &&
             TextEqualsIgnoreCase(name.substr(name.size() - end.size()), end);
    });
    if (copy == group.end()) continue;
    int64_t length = 0;
    uint32_t crc = 0;
    if (!streamCheck(**copy, length, crc))
      throw std::logic_error("A swap copy that cannot be read back: " + (*copy)->File->Name);
    entries.push_back(uint8_t(kind));
    putWord(entries, uint32_t(uint64_t(length)));
    putWord(entries, uint32_t(uint64_t(length) >> 32));
    putWord(entries, crc);
    ++copies;
  }
  putWord(bytes, copies);
  bytes.insert(bytes.end(), entries.begin(), entries.end());
  putWord(bytes, UpdateCRC32Register(kCRC32Start, bytes.data(), bytes.size()));
  std::unique_ptr<TBRNFileStream> mark = files.OpenFile(swapMark(), true, false, false);
  mark->Seek(0, 0);
  mark->Write(bytes.data(), int32_t(bytes.size()));
  group.push_back(std::move(mark));
}

void TBRNTableFileSwap::writeSwapDefinition() {
  const uint32_t digest = swapDefinitionDigest(*table_.GetBaseTable());
  std::unique_ptr<TBRNFileStream> mark =
      table_.GetFileManager()->OpenFile(swapMark(), true, false, false);
  mark->Seek(0, 0);
  mark->WriteLongWord(kSwapDefinitionTag);
  mark->WriteLongWord(digest);
  mark->Flush();
}

bool TBRNTableFileSwap::SwapDefinitionDiffers() {
  uint32_t digest = 0;
  if (!readSwapDefinition(table_, swapMark(), digest)) return false;
  return digest != swapDefinitionDigest(*table_.GetBaseTable());
}

void TBRNTableFileSwap::removeSwapMark() {
  const std::string name = swapMark();
  TBRNFileManager* manager = table_.GetFileManager();
  if (!manager->FileExists(name)) return;
  // The previous copies go before the mark: while it stands every copy is
  // this swap's and is put back only for files that do not match the
  // catalog, which an ended swap's files do. A stop in between leaves the
  // mark beside the files of the ended swap and what is left of the
  // copies, and the next open ends it again. Every kind is looked at: an
  // ALTER may have left a copy of a file the table no longer uses.
  for (TBRNTableFileKind kind : {TBRNTableFileKind::Rows, TBRNTableFileKind::Indexes,
                                 TBRNTableFileKind::Blobs, TBRNTableFileKind::PublishedUpdates}) {
    const std::string copy = table_.GetFileName(kind) + ".Old";
    if (manager->FileExists(copy)) manager->DeleteFile(copy);
  }
  manager->DeleteFile(name);
}

bool TBRNTableFileSwap::FileSwapPending() {
  return table_.GetFileManager()->FileExists(swapMark());
}

bool TBRNTableFileSwap::RecoverInterruptedSwap(bool Mismatch) {
  if (!table_.GetFiles().empty())
    throw std::logic_error("RecoverInterruptedSwap on an open table manager");
  if (!FileSwapPending()) return false;
  TBRNFileManager* manager = table_.GetFileManager();
  uint8_t withCopy = 0;
  bool missing = false;
  for (auto [kind, bit] :
       {std::pair{TBRNTableFileKind::Rows, kTableFileRows},
        std::pair{TBRNTableFileKind::Indexes, kTableFileIndexes},
        std::pair{TBRNTableFileKind::Blobs, kTableFileBlobs},
        std::pair{TBRNTableFileKind::PublishedUpdates, kTableFilePublishedUpdates}}) {
    if (kind == TBRNTableFileKind::Blobs && !table_.UsesBlobFile()) continue;
    if (kind == TBRNTableFileKind::PublishedUpdates && !table_.UsesPublishedUpdatesFile()) continue;
    const std::string name = table_.GetFileName(kind);
    if (manager->FileExists(name + ".Old")) withCopy = uint8_t(withCopy | bit);
    if (!manager->FileExists(name)) missing = true;
  }
  if (withCopy == 0 || (!missing && !Mismatch)) return false;
  // CREATE INDEX syncs a table's files of an epoch of unsynced writes at
  // once with their copies: a power loss before both were durable leaves
  // files that may be torn (so they do not match the catalog) beside
  // copies that may be too. Unless the mark's definition says the copies
  // are whole, nothing is put back: the epoch's mark and journal stand,
  // and REPAIR puts the files back as the epoch's start left them; the
  // next open then finds them matching the catalog and ends the swap.
  if (!missing) {
    uint32_t digest = 0;
    const std::string epoch = UnsyncedMarkName(table_.GetFlushJournalName());
    if (!readSwapDefinition(table_, swapMark(), digest) &&
        manager->FileExists(UnsyncedJournalName(epoch)) &&
        UnsyncedMarkOfEarlierBoot(*manager, epoch))
      return false;
  }
  // Only files with a copy are put back: RestoreOldCopies deletes a file
  // whose copy is missing.
  table_.RestoreOldCopies(true, withCopy);
  // A journal of a flush cut short under the swap describes files that
  // are gone now.
  const std::string journal = table_.GetFlushJournalName();
  if (manager->FileExists(journal)) manager->DeleteFile(journal);
  removeSwapMark();
  table_.FileContext().WriteWarningEvent(
      FormatText("The files of the %s %s were put back from their previous copies (.Old) after an "
                 "interrupted file swap",
                 {table_.FileContext().GetTableKindName(), table_.FileContext().GetTableName()}));
  return true;
}

std::string TBRNTableFileSwap::swapMark() const {
  return table_.GetFileName(TBRNTableFileKind::Rows) + kSwapMarkExtension;
}

std::string TBRNTableFileSwap::renameMarkOf(const std::string& TableName) const {
  return table_.FileContext().GetFolder() + TableName +
         table_.FileContext().GetFileExtension(TBRNTableFileKind::Rows) + kRenameMarkExtension;
}

void TBRNTableFileSwap::makeRenameMarks(const std::string& NewName) {
  TBRNFileManager& manager = *table_.GetFileManager();
  // The journal would stay behind under the old name.
  table_.GetFileSet().CloseJournalFile(false);
  if (manager.FileExists(table_.GetFlushJournalName()))
    manager.DeleteFile(table_.GetFlushJournalName());
  // So would the epoch's journal of unsynced writes: the files are synced
  // and the epoch ends instead, and the rename moves no mark.
  endUnsyncedEpoch(table_);
  writeRenameMark(manager, renameMarkOf(table_.FileContext().GetTableName()), NewName);
  writeRenameMark(manager, renameMarkOf(NewName), table_.FileContext().GetTableName());
}

void TBRNTableFileSwap::EndFileRename(const std::string& OtherName) {
  TBRNFileManager& manager = *table_.GetFileManager();
  const std::string other = renameMarkOf(OtherName);
  // The other name's mark may belong to a later rename to or from it.
  if (manager.FileExists(other)) {
    const std::string named = readRenameMark(manager, other);
    if (named.empty() || TextEqualsIgnoreCase(named, table_.FileContext().GetTableName()))
      manager.DeleteFile(other);
  }
  const std::string own = renameMarkOf(table_.FileContext().GetTableName());
  if (manager.FileExists(own)) manager.DeleteFile(own);
}

bool TBRNTableFileSwap::FileRenamePending() {
  return table_.GetFileManager()->FileExists(renameMarkOf(table_.FileContext().GetTableName()));
}

std::string TBRNTableFileSwap::RenameMarkPartner(const std::string& TableName) {
  return readRenameMark(*table_.GetFileManager(), renameMarkOf(TableName));
}

bool TBRNTableFileSwap::RecoverInterruptedRename() {
  TBRNFileManager& manager = *table_.GetFileManager();
  const std::string own = renameMarkOf(table_.FileContext().GetTableName());
  if (!manager.FileExists(own)) return false;
  const std::string other = readRenameMark(manager, own);
  if (other.empty()) {
    // Written no further than its mark: no file moved.
    manager.DeleteFile(own);
    return false;
  }
  TBRNSchema* schema = table_.GetBaseTable()->GetSchema();
  if (schema != nullptr) {
    TBRNConfigObject* holder = schema->BaseTables->FindByName(other, false);
    if (holder != nullptr && holder != table_.GetBaseTable()) return false;
  }
  bool moved = false;
  // The mark of unsynced writes moved ahead of the files (RenameFiles).
  auto unsyncedMarkOf = [this](const std::string& tableName) {
    return UnsyncedMarkName(table_.FileContext().GetFolder() + tableName +
                            table_.FileContext().GetFileExtension(TBRNTableFileKind::Rows));
  };
  const std::string mark = unsyncedMarkOf(table_.FileContext().GetTableName()),
                    otherMark = unsyncedMarkOf(other);
  if (!manager.FileExists(mark) && manager.FileExists(otherMark)) {
    TBRNUnsyncedEpochs::OfProcess().ForgetStanding(otherMark);
    TBRNUnsyncedEpochs::OfProcess().ForgetStanding(mark);
    manager.RenameFile(otherMark, mark);
  }
  for (TBRNTableFileKind kind : table_.GetFileKindsInUse()) {
    const std::string name = table_.GetFileName(kind);
    const std::string from =
        table_.FileContext().GetFolder() + other + table_.FileContext().GetFileExtension(kind);
    if (!manager.FileExists(name) && manager.FileExists(from)) {
      manager.RenameFile(from, name);
      moved = true;
    }
  }
  EndFileRename(other);
  if (moved) {
    table_.FileContext().WriteWarningEvent(FormatText(
        "The files of the %s %s left under the name %s by an interrupted rename were moved "
        "back under its name",
        {table_.FileContext().GetTableKindName(), table_.FileContext().GetTableName(), other}));
  }
  return moved;
}

}  // namespace brn
