#include "storage/files/unsynced_mark.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/files/file_manager.h"
#include "foundation/files/path_helpers.h"
#include "foundation/core/stream.h"
#include "platform/guid.h"
#include "storage/files/flush_journal.h"

namespace brn {

// What a process knows of an epoch: the files it saw at their first
// flush in it, with their length then, and the blocks kept of each.
struct TBRNUnsyncedEpochs::TEpochFile {
  int64_t StartSize = 0;
  std::vector<bool> Kept;
  size_t KeptCount = 0;  // the blocks set in Kept
};

struct TBRNUnsyncedEpochs::TEpoch {
  std::string Identity;
  std::map<std::string, TEpochFile> Files;
};

TBRNUnsyncedEpochs::TBRNUnsyncedEpochs() = default;
TBRNUnsyncedEpochs::~TBRNUnsyncedEpochs() = default;

TBRNUnsyncedEpochs& TBRNUnsyncedEpochs::OfProcess() {
  static TBRNUnsyncedEpochs process;
  return process;
}

std::shared_ptr<TBRNUnsyncedEpochs::TEpoch> TBRNUnsyncedEpochs::Named(const std::string& journal,
                                                                     const std::string& identity) {
  std::lock_guard<std::mutex> guard(mutex_);
  std::shared_ptr<TEpoch>& epoch = epochs_[journal];
  if (epoch == nullptr || epoch->Identity != identity) {
    epoch = std::make_shared<TEpoch>();
    epoch->Identity = identity;
  }
  return epoch;
}

void TBRNUnsyncedEpochs::Forget(const std::string& journal) noexcept {
  std::lock_guard<std::mutex> guard(mutex_);
  epochs_.erase(journal);
}

void TBRNUnsyncedEpochs::NoteStanding(const std::string& markName, const std::string& identity,
                                      const TBRNChangeSequence& changes, uint64_t token) {
  if (!changes || token == 0) return;
  std::lock_guard<std::mutex> guard(mutex_);
  // Entries of tables no longer written go with the next note after their
  // counters' block is given up.
  for (auto it = standing_.begin(); it != standing_.end();)
    it = it->second.Counters.expired() ? standing_.erase(it) : std::next(it);
  standing_[markName] = {identity, changes.Counters, changes.Index, token};
}

std::string TBRNUnsyncedEpochs::Standing(const std::string& markName,
                                         const TBRNChangeSequence& changes, uint64_t token) {
  if (!changes || token < 2) return {};
  std::lock_guard<std::mutex> guard(mutex_);
  const auto found = standing_.find(markName);
  if (found == standing_.end()) return {};
  const TStanding& noted = found->second;
  if (noted.Counters.lock() != changes.Counters || noted.Index != changes.Index ||
      noted.Token + 1 != token)
    return {};
  return noted.Identity;
}

void TBRNUnsyncedEpochs::ForgetStanding(const std::string& markName) noexcept {
  std::lock_guard<std::mutex> guard(mutex_);
  standing_.erase(markName);
}

namespace {

constexpr char kJournalExtension[] = ".Undo";
constexpr char kMarkExtension[] = ".Unsynced";
// The mark is written under this suffix and renamed into place.
constexpr char kMarkBuildingSuffix[] = ".New";
constexpr char kUnsyncedJournalExtension[] = ".Before";
// The mark holds the boot id (a 36-character UUID), then this separator
// and the epoch's identity: 32 hexadecimal digits drawn from the kernel's
// random source when the epoch began. Anything longer is not a mark.
constexpr char kMarkIdentitySeparator = '\n';
constexpr size_t kEpochIdentityDigits = 32;
// Before the random part of the identity given for a mark that names no
// epoch (an older engine's): no identity read from a mark starts so.
constexpr std::string_view kUnnamedEpochPrefix = "unnamed ";
constexpr int64_t kMaxMarkSize = 128;

// The journal's records: tag, body length, body, checksum of the body.
// A body is a kind, the file's name (length and bytes, no folder), and
// for a file its length and header record (length and bytes), for an
// image its offset and bytes (length and bytes).
constexpr uint32_t kRecordTag = 0x42454652;  // "RFEB"
constexpr uint8_t kKindFile = 1;
constexpr uint8_t kKindImage = 2;
// Images are cut into records of at most this many bytes; a body longer
// than the limit below is not one of ours.
constexpr size_t kImageBytes = size_t(1) << 20;
constexpr uint32_t kMaxBody = uint32_t(kImageBytes) + 4096;
constexpr size_t kMaxName = 1024;
constexpr uint32_t kMaxHeader = 64 * 1024;
constexpr int64_t kMaxLength = int64_t(1) << 50;

void putBytes(std::vector<uint8_t>& out, const void* bytes, size_t length) {
  const auto* begin = static_cast<const uint8_t*>(bytes);
  out.insert(out.end(), begin, begin + length);
}
template <typename T>
void putValue(std::vector<uint8_t>& out, T value) {
  putBytes(out, &value, sizeof value);
}

void putRecord(std::vector<uint8_t>& out, uint32_t crcStart, uint8_t kind,
               const std::string& name, int64_t value, const uint8_t* bytes, size_t length) {
  std::vector<uint8_t> body;
  body.reserve(1 + 2 + name.size() + 8 + 4 + length);
  putValue(body, kind);
  putValue(body, uint16_t(name.size()));
  putBytes(body, name.data(), name.size());
  putValue(body, value);
  putValue(body, uint32_t(length));
  putBytes(body, bytes, length);
  putValue(out, kRecordTag);
  putValue(out, uint32_t(body.size()));
  putBytes(out, body.data(), body.size());
  putValue(out, UpdateCRC32Register(crcStart, body.data(), body.size()));
}

std::string folderOf(const std::string& markName) {
  return markName.substr(0, markName.size() - ExtractPathFileName(markName).size());
}

// The table's name as its files start with it: the mark's file name
// without the mark's extension and the rows file's own.
std::string tableStemOf(const std::string& markName) {
  std::string rows = ExtractPathFileName(markName);
  const std::string mark = kMarkExtension;
  if (rows.size() >= mark.size() &&
      rows.compare(rows.size() - mark.size(), mark.size(), mark) == 0) {
    rows.resize(rows.size() - mark.size());
  }
  const size_t dot = rows.rfind('.');
  return dot == std::string::npos ? rows : rows.substr(0, dot);
}

// Whether name is a file of the table stem: the stem, a dot and an
// extension without a dot.
bool isFileOfTable(const std::string& name, const std::string& stem) {
  return name.size() > stem.size() + 1 && name.compare(0, stem.size(), stem) == 0 &&
         name[stem.size()] == '.' && name.find('.', stem.size() + 1) == std::string::npos;
}

// A new epoch's identity: 128 random bits, which no other epoch of any
// table, process or boot shares but for chance.
std::string newEpochIdentity() {
  const TBRNGuid guid = CreateGUID();
  uint8_t bytes[16];
  std::memcpy(bytes, &guid.Data1, 4);
  std::memcpy(bytes + 4, &guid.Data2, 2);
  std::memcpy(bytes + 6, &guid.Data3, 2);
  std::memcpy(bytes + 8, guid.Data4, 8);
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string identity;
  identity.reserve(kEpochIdentityDigits);
  for (const uint8_t byte : bytes) {
    identity += kDigits[byte >> 4];
    identity += kDigits[byte & 15];
  }
  return identity;
}

// The mark's bytes; false when it is missing or cannot be read.
bool readMark(TBRNFileManager& files, const std::string& markName, std::string& written) {
  if (!files.FileExists(markName)) return false;
  std::unique_ptr<TBRNFileStream> mark = files.OpenFile(markName, false, true, false);
  const int64_t size = mark->GetSize();
  if (size > kMaxMarkSize) return false;
  written.assign(size_t(size), '\0');
  return size == 0 || mark->Read(written.data(), int32_t(size)) == int32_t(size);
}

// The epoch's identity as its mark holds it; empty for a mark of an
// older engine, which holds the boot id alone.
std::string epochIdentityOf(const std::string& written) {
  const size_t separator = written.find(kMarkIdentitySeparator);
  if (separator == std::string::npos) return std::string();
  const std::string_view identity = std::string_view(written).substr(separator + 1);
  if (identity.size() != kEpochIdentityDigits ||
      identity.find_first_not_of("0123456789abcdef") != std::string_view::npos)
    return std::string();
  return std::string(identity);
}

// The boot id that the mark holds.
std::string bootIdOf(const std::string& written) {
  return written.substr(0, written.find(kMarkIdentitySeparator));
}

// Where the checksum of each journal record starts: the register after the
// epoch's identity, so that a record of another epoch (a copy of an old
// journal among a table's bytes, say) never checks out in this one's
// journal; the plain start for an epoch without one (an older engine's).
uint32_t recordCrcStart(const std::string& identity) {
  if (identity.size() != kEpochIdentityDigits ||
      identity.find_first_not_of("0123456789abcdef") != std::string::npos)
    return kCRC32Start;
  return UpdateCRC32Register(kCRC32Start, reinterpret_cast<const uint8_t*>(identity.data()),
                             identity.size());
}

// A flush that must keep a block keeps, with it, the blocks not kept yet of
// the aligned region around it, read from the file: the whole file when it
// is at most kWidenBytes long, else a region of a power of two blocks, as
// large as the largest of kWidenFirstBytes, an eighth of the file and eight
// times the blocks the epoch has kept of it, up to kWidenBytes. Statements
// that each write over a block of a table already on disk then sync the
// journal once per epoch for a small table, a few times and then once per
// kWidenBytes of the file for a larger one, not once per statement. A
// flush keeps at most kWidenBytes this way in all, however many regions it
// writes in.
constexpr int64_t kWidenBytes = 1024 * 1024;
constexpr int64_t kWidenFirstBytes = 64 * 1024;

// The region's blocks for a file of fileBlocks blocks below the epoch's
// length of which the epoch kept keptCount.
int64_t widenedRegion(size_t keptCount, int64_t fileBlocks, int64_t blockSize) {
  const int64_t cap = std::max<int64_t>(1, kWidenBytes / blockSize);
  int64_t region = 1;
  if (fileBlocks <= cap) {
    while (region < fileBlocks) region *= 2;
    return region;
  }
  const int64_t wanted = std::max({kWidenFirstBytes / blockSize, fileBlocks / 8,
                                   int64_t(keptCount) * 8, int64_t(1)});
  while (region * 2 <= wanted && region * 2 <= cap) region *= 2;
  return region;
}
void forgetEpoch(const std::string& journal) noexcept {
  TBRNUnsyncedEpochs::OfProcess().Forget(journal);
}

// The ranges of a file already put back: a later image gives way to an
// earlier one wherever they overlap.
class CoveredRanges {
 public:
  // The parts of [begin, end) not covered yet, which are covered from now.
  std::vector<std::pair<int64_t, int64_t>> Take(int64_t begin, int64_t end) {
    std::vector<std::pair<int64_t, int64_t>> free;
    int64_t at = begin;
    auto it = ranges_.upper_bound(begin);
    if (it != ranges_.begin()) --it;
    for (; it != ranges_.end() && it->first < end; ++it) {
      if (it->second <= at) continue;
      if (it->first > at) free.emplace_back(at, it->first);
      at = std::max(at, it->second);
    }
    if (at < end) free.emplace_back(at, end);
    for (const auto& [from, to] : free) ranges_[from] = to;
    return free;
  }

 private:
  std::map<int64_t, int64_t> ranges_;  // start -> end, never overlapping
};

struct JournalFile {
  int64_t Size = -1;  // the first length; -1 when no record named it
  std::vector<uint8_t> Header;
  bool HeaderKnown = false;
  CoveredRanges Covered;
  std::unique_ptr<TBRNFileStream> Stream;
};

}  // namespace

std::string UnsyncedJournalName(const std::string& markName) {
  std::string rows = markName;
  const std::string mark = kMarkExtension;
  if (rows.size() >= mark.size() &&
      rows.compare(rows.size() - mark.size(), mark.size(), mark) == 0) {
    rows.resize(rows.size() - mark.size());
  }
  return rows + kUnsyncedJournalExtension;
}

std::string UnsyncedMarkName(const std::string& journalName) {
  std::string rows = journalName;
  // A long change's flushes journal to its statement journal instead.
  for (const std::string suffix : {kJournalExtension, kStatementJournalExtension}) {
    if (rows.size() >= suffix.size() &&
        rows.compare(rows.size() - suffix.size(), suffix.size(), suffix) == 0) {
      rows.resize(rows.size() - suffix.size());
      break;
    }
  }
  return rows + kMarkExtension;
}

std::vector<std::string> UnsyncedMarksAmong(const std::string& folder,
                                            const std::vector<std::string>& fileNames) {
  const std::string mark = kMarkExtension;
  std::vector<std::string> marks;
  for (const std::string& name : fileNames)
    if (name.size() > mark.size() && name.ends_with(mark)) marks.push_back(folder + name);
  return marks;
}

std::string UnsyncedMarksMask(const std::string& folder) {
  return folder + "*" + kMarkExtension;
}

std::string UnsyncedMarkTableName(const std::string& markName) {
  return tableStemOf(markName);
}

bool UnsyncedEpochLasts(const std::string& epoch) {
  return !epoch.empty() && !epoch.starts_with(kUnnamedEpochPrefix);
}

bool EnsureUnsyncedMark(TBRNFileManager& files, const std::string& markName, std::string* epoch) {
  std::string written;
  const bool read = readMark(files, markName, written);
  if (read || files.FileExists(markName)) {
    if (epoch != nullptr) {
      *epoch = read ? epochIdentityOf(written) : std::string();
      // A mark of an older engine (or one not to be read) names no epoch:
      // what this process knows it kept may belong to an epoch that ended
      // since under a mark just like it. Each flush then counts as the
      // first of a new epoch and keeps again what it writes over (the
      // put-back takes each block's first image, so a second one is
      // harmless).
      if (epoch->empty()) *epoch = std::string(kUnnamedEpochPrefix) + newEpochIdentity();
    }
    return false;
  }
  // A journal of an ended epoch goes before the mark is made: the mark's
  // folder sync below makes both durable, so no new mark ever stands
  // beside an old journal.
  const std::string journal = UnsyncedJournalName(markName);
  if (files.FileExists(journal)) files.DeleteFile(journal);
  forgetEpoch(journal);
  TBRNUnsyncedEpochs::OfProcess().ForgetStanding(markName);
  // Written whole under a building name and only then renamed into place:
  // a process killed between the making of the file and its write would
  // otherwise leave an empty mark, which reads as one of an earlier boot
  // and sends the table to REPAIR although nothing of it was written. A
  // kill leaves at most the building file, which the next mark overwrites.
  const std::string identity = newEpochIdentity();
  const std::string contents = files.GetBootId() + kMarkIdentitySeparator + identity;
  const std::string building = markName + kMarkBuildingSuffix;
  bool renaming = false;
  try {
    std::unique_ptr<TBRNFileStream> mark = files.CreateFile(building, false, false, false);
    mark->Write(contents.data(), int32_t(contents.size()));
    // The data now; the name with the rename, which syncs the folder (or
    // leaves that to the thread's folder sync batch): before any write of
    // the table that a power loss could tear.
    mark->LeaveNameToRename();
    mark->Flush();
    mark.reset();
    renaming = true;
    files.RenameFile(building, markName);
  } catch (...) {
    // Nothing of the table was written. What this call made goes: the
    // building file, or the mark when the rename went through but its
    // folder could not be synced (a later flush must not write under a
    // mark that a power loss may take away).
    try {
      if (files.FileExists(building))
        files.DeleteFile(building);
      else if (renaming && files.FileExists(markName))
        files.DeleteFile(markName);
    } catch (...) {
      // Unwinding the mark's error, which is the one reported; the next
      // mark overwrites a building file.
    }
    throw;
  }
  if (epoch != nullptr) *epoch = identity;
  return true;
}

void KeepUnsyncedImages(TBRNFileManager& files, const std::string& markName,
                        const std::string& epoch,
                        const std::vector<TBRNUnsyncedFileWrites>& writes,
                        TBRNUnsyncedEpochs& epochs) {
  const std::string journal = UnsyncedJournalName(markName);
  std::shared_ptr<TBRNUnsyncedEpochs::TEpoch> known = epochs.Named(journal, epoch);
  const uint32_t crcStart = recordCrcStart(epoch);
  // What this flush adds, and where, applied to the known epoch only once
  // the journal holds it durably.
  std::vector<uint8_t> records;
  struct Added {
    TBRNUnsyncedEpochs::TEpochFile* File;  // in fresh (first flush in the epoch) or in known
    bool New;
    int64_t StartSize;
    std::vector<size_t> Blocks;  // kept by this flush
  };
  std::map<std::string, TBRNUnsyncedEpochs::TEpochFile> fresh;
  std::vector<Added> added;
  std::vector<uint8_t> read;
  for (const TBRNUnsyncedFileWrites& file : writes) {
    if (file.BlockSize <= 0 || file.HeaderArea < 0) throw std::logic_error("a file without blocks");
    const std::string name = ExtractPathFileName(file.Name);
    auto found = known->Files.find(name);
    Added entry{nullptr, found == known->Files.end(), 0, {}};
    if (entry.New) {
      entry.File = &fresh[name];
      entry.File->StartSize = file.Size;
      const std::vector<uint8_t> none;
      const std::vector<uint8_t>& header = file.Header != nullptr ? *file.Header : none;
      putRecord(records, crcStart, kKindFile, name, file.Size, header.data(), header.size());
    } else {
      entry.File = &found->second;
    }
    entry.StartSize = entry.File->StartSize;
    const int64_t limit = entry.StartSize;
    // The blocks of [begin, end) below the epoch's length that it has not
    // kept, in runs of whole blocks as bytes supplies them from begin.
    auto keep = [&](const int64_t origin, int64_t end, const uint8_t* bytes) {
      end = std::min(end, limit);
      int64_t runStart = -1;
      auto flushRun = [&](int64_t runEnd) {
        for (int64_t at = runStart; at < runEnd; at += int64_t(kImageBytes)) {
          const int64_t to = std::min(runEnd, at + int64_t(kImageBytes));
          putRecord(records, crcStart, kKindImage, name, at, bytes + (at - origin), size_t(to - at));
        }
        runStart = -1;
      };
      for (int64_t at = std::max(origin, file.HeaderArea); at < end;) {
        const int64_t block = (at - file.HeaderArea) / file.BlockSize;
        const int64_t blockEnd = std::min(end, file.HeaderArea + (block + 1) * file.BlockSize);
        // The ranges of one flush do not overlap: a block is new to this
        // flush once.
        const bool kept =
            size_t(block) < entry.File->Kept.size() && entry.File->Kept[size_t(block)];
        if (kept) {
          if (runStart >= 0) flushRun(at);
        } else {
          if (runStart < 0) runStart = at;
          entry.Blocks.push_back(size_t(block));
        }
        at = blockEnd;
      }
      if (runStart >= 0) flushRun(end);
    };
    for (const TBRNUnsyncedFileWrites::Run& run : file.Runs)
      keep(run.Offset, run.Offset + int64_t(run.Length), run.Bytes);
    if (file.Read && !file.CutUnread && !entry.Blocks.empty()) {
      // The regions around the blocks kept above, as far as the file
      // reaches below the epoch's length: a block not kept yet there holds
      // what the epoch's start left (every earlier write over a block below
      // that length kept it first).
      const int64_t reach = std::min(file.Size, limit);
      const int64_t blocks =
          reach > file.HeaderArea ? (reach - file.HeaderArea + file.BlockSize - 1) / file.BlockSize
                                  : 0;
      const int64_t region = widenedRegion(entry.File->KeptCount, blocks, file.BlockSize);
      // At most a region's worth in all, however many regions the flush
      // writes in: what it keeps stays within what it writes plus that.
      const size_t most = size_t(std::max<int64_t>(1, kWidenBytes / file.BlockSize));
      std::vector<size_t> wanted;
      if (region > 1) {
        std::vector<size_t> taken = entry.Blocks;
        std::sort(taken.begin(), taken.end());
        int64_t last = -1;  // the last region widened
        for (size_t block : taken) {
          if (wanted.size() >= most) break;
          const int64_t first = int64_t(block) / region * region;
          if (first == last) continue;
          last = first;
          for (int64_t b = first; b < std::min(first + region, blocks) && wanted.size() < most;
               ++b) {
            const bool kept = size_t(b) < entry.File->Kept.size() && entry.File->Kept[size_t(b)];
            if (!kept && !std::binary_search(taken.begin(), taken.end(), size_t(b)))
              wanted.push_back(size_t(b));
          }
        }
      }
      // In runs of neighbouring blocks, read a record's worth at a time.
      for (size_t i = 0; i < wanted.size();) {
        size_t j = i + 1;
        while (j < wanted.size() && wanted[j] == wanted[j - 1] + 1 &&
               int64_t(j - i + 1) * file.BlockSize <= int64_t(kImageBytes))
          ++j;
        const int64_t from = file.HeaderArea + int64_t(wanted[i]) * file.BlockSize;
        const int64_t to =
            std::min(reach, file.HeaderArea + int64_t(wanted[j - 1] + 1) * file.BlockSize);
        read.resize(size_t(to - from));
        file.Read(from, read.data(), read.size());
        putRecord(records, crcStart, kKindImage, name, from, read.data(), read.size());
        entry.Blocks.insert(entry.Blocks.end(), wanted.begin() + std::ptrdiff_t(i),
                            wanted.begin() + std::ptrdiff_t(j));
        i = j;
      }
    }
    if (file.CutUnread && file.Read) {
      const int64_t end = std::min(file.Size, limit);
      for (int64_t at = file.HeaderArea; at < end; at += int64_t(kImageBytes)) {
        const int64_t to = std::min(end, at + int64_t(kImageBytes));
        read.resize(size_t(to - at));
        file.Read(at, read.data(), read.size());
        keep(at, to, read.data());
      }
    }
    added.push_back(std::move(entry));
  }
  if (!records.empty()) {
    std::unique_ptr<TBRNFileStream> stream = files.FileExists(journal)
                                                 ? files.OpenFile(journal, false, false, false)
                                                 : files.CreateFile(journal, false, false, false);
    const int64_t start = stream->GetSize();
    try {
      stream->Seek(0, start);
      for (size_t at = 0; at < records.size(); at += kImageBytes) {
        const size_t count = std::min(kImageBytes, records.size() - at);
        stream->Write(records.data() + at, int32_t(count));
      }
      // Durable, and for a new journal its name too, before any write it
      // covers.
      stream->Flush();
    } catch (...) {
      // A record cut short would end the journal before the records that
      // later flushes append: the bytes go again when they can.
      try {
        stream->SetSize(start);
      } catch (...) {
        // Unwinding the write's error, which is the one reported; the
        // put-back's reading steps over a torn record left behind to the
        // records that later flushes append.
      }
      throw;
    }
  }
  // Durable now: the epoch knows the new files and the kept blocks.
  for (auto& [name, file] : fresh) known->Files.emplace(name, std::move(file));
  size_t index = 0;
  for (const TBRNUnsyncedFileWrites& file : writes) {
    const Added& entry = added[index++];
    TBRNUnsyncedEpochs::TEpochFile& kept = known->Files[ExtractPathFileName(file.Name)];
    for (size_t block : entry.Blocks) {
      if (kept.Kept.size() <= block) kept.Kept.resize(block + 1, false);
      if (!kept.Kept[block]) ++kept.KeptCount;
      kept.Kept[block] = true;
    }
  }
}

bool EndUnsyncedEpochFolderOwed(TBRNFileManager& files, const std::string& markName) {
  TBRNUnsyncedEpochs::OfProcess().ForgetStanding(markName);
  const std::string journal = UnsyncedJournalName(markName);
  bool deleted = false;
  if (files.FileExists(markName)) {
    files.DeleteFile(markName);
    deleted = true;
  }
  forgetEpoch(journal);
  if (files.FileExists(journal)) {
    files.DeleteFile(journal);
    deleted = true;
  }
  return deleted;
}

void EndUnsyncedEpoch(TBRNFileManager& files, const std::string& markName, bool folderInBatch) {
  // Before the next write: a mark and journal that a power loss brought
  // back would undo it.
  if (EndUnsyncedEpochFolderOwed(files, markName) &&
      !(folderInBatch && TBRNFolderSyncBatch::Defer(&files, markName)))
    files.SyncFolderOf(markName);
}

void RemoveUnsyncedMark(TBRNFileManager& files, const std::string& markName) noexcept {
  try {
    EndUnsyncedEpoch(files, markName);
  } catch (...) {
    // Left behind: a restart then asks for a repair that finds the files
    // synced.
  }
}


void DropUnsyncedJournal(TBRNFileManager& files, const std::string& markName) noexcept {
  const std::string journal = UnsyncedJournalName(markName);
  forgetEpoch(journal);
  TBRNUnsyncedEpochs::OfProcess().ForgetStanding(markName);
  try {
    if (files.FileExists(journal)) files.DeleteFile(journal);
  } catch (...) {
    // The mark stays beside it; a put-back would then write images of the
    // replaced files, so the error is the caller's to see next time.
  }
}

bool PutBackUnsyncedEpoch(TBRNFileManager& files, const std::string& markName) {
  const std::string journal = UnsyncedJournalName(markName);
  // A journal without its mark is left over from an ended epoch.
  if (!files.FileExists(markName) || !files.FileExists(journal)) return false;
  const std::string folder = folderOf(markName);
  const std::string stem = tableStemOf(markName);
  std::string written;
  if (!readMark(files, markName, written)) written.clear();
  const uint32_t crcStart = recordCrcStart(epochIdentityOf(written));
  std::map<std::string, JournalFile> named;
  {
    std::unique_ptr<TBRNFileStream> stream = files.OpenFile(journal, false, true, false);
    const int64_t size = stream->GetSize();
    int64_t at = 0;
    std::vector<uint8_t> body;
    uint32_t length = 0;
    // Reads the record at from into body (its length into length): false
    // when its frame or checksum does not check out.
    auto framed = [&](int64_t from) {
      if (size - from < 12) return false;
      uint32_t tag = 0, checksum = 0;
      stream->Seek(0, from);
      if (stream->Read(&tag, 4) != 4 || stream->Read(&length, 4) != 4) return false;
      if (tag != kRecordTag || length > kMaxBody || int64_t(length) + 12 > size - from)
        return false;
      body.resize(length);
      if (stream->Read(body.data(), int32_t(length)) != int32_t(length) ||
          stream->Read(&checksum, 4) != 4)
        return false;
      return checksum == UpdateCRC32Register(crcStart, body.data(), body.size());
    };
    // The first place from from on where a record checks out; -1 for none.
    auto nextFramed = [&](int64_t from) -> int64_t {
      uint8_t tag[4];
      std::memcpy(tag, &kRecordTag, 4);
      std::vector<uint8_t> window(size_t(64) * 1024);
      while (size - from >= 12) {
        const size_t count = size_t(std::min<int64_t>(int64_t(window.size()), size - from));
        stream->Seek(0, from);
        if (stream->Read(window.data(), int32_t(count)) != int32_t(count)) return -1;
        for (size_t i = 0; i + 4 <= count; ++i) {
          if (std::memcmp(window.data() + i, tag, 4) == 0 && framed(from + int64_t(i)))
            return from + int64_t(i);
        }
        from += int64_t(count) - 3;
      }
      return -1;
    };
    while (size - at >= 12) {
      // A record that does not check out is torn: by a power loss (which
      // then also stopped the write it covered, and every later one), or
      // by an append that failed part way and whose cut failed too. The
      // records after it were appended and synced before the writes they
      // cover, as every record is: each holds what the epoch's start left,
      // so the reading goes on at the next one that checks out.
      if (!framed(at)) {
        at = nextFramed(at + 1);
        if (at < 0) break;
      }
      // The fields, each length checked against the body.
      size_t p = 0;
      auto take = [&](void* out, size_t n) {
        if (body.size() - p < n) return false;
        std::memcpy(out, body.data() + p, n);
        p += n;
        return true;
      };
      uint8_t kind = 0;
      uint16_t nameLength = 0;
      if (!take(&kind, 1) || !take(&nameLength, 2) || nameLength == 0 || nameLength > kMaxName ||
          body.size() - p < nameLength)
        break;
      std::string name(reinterpret_cast<const char*>(body.data() + p), nameLength);
      p += nameLength;
      int64_t value = 0;
      uint32_t bytes = 0;
      if (!take(&value, 8) || !take(&bytes, 4) || body.size() - p != bytes) break;
      // A name is one of the table's own files beside the mark, never a
      // path nor another table's file.
      if (name.find_first_of("/\\:") != std::string::npos || !isFileOfTable(name, stem)) break;
      if (value < 0 || value > kMaxLength || (kind != kKindFile && kind != kKindImage)) break;
      at += 12 + int64_t(length);
      JournalFile& file = named[name];
      if (kind == kKindFile) {
        if (bytes > kMaxHeader || int64_t(bytes) > value) break;
        if (file.Size < 0) {
          // A file grows back at most by what the journal keeps of it: a
          // longer length is not one the file had.
          const int64_t now =
              files.FileExists(folder + name) ? files.GetFileSize(folder + name) : 0;
          if (value > now + size) break;
          file.Size = value;
          file.Header.assign(body.begin() + std::ptrdiff_t(p), body.end());
          file.HeaderKnown = true;
        }
        continue;
      }
      // A file's length comes before its first image; nothing past that
      // length is put back (the file is cut there).
      if (!file.HeaderKnown) break;
      const int64_t end = std::min(value + int64_t(bytes), file.Size);
      if (value >= end || !files.FileExists(folder + name)) continue;
      if (file.Stream == nullptr) file.Stream = files.OpenFile(folder + name, false, false, false);
      for (const auto& [from, to] : file.Covered.Take(value, end)) {
        file.Stream->Seek(0, from);
        file.Stream->Write(body.data() + p + size_t(from - value), int32_t(to - from));
      }
    }
  }
  // Each file to its first length and header, and synced, before the
  // epoch ends.
  for (auto& [name, file] : named) {
    if (!file.HeaderKnown || !files.FileExists(folder + name)) continue;
    if (file.Stream == nullptr) file.Stream = files.OpenFile(folder + name, false, false, false);
    if (file.Stream->GetSize() != file.Size) file.Stream->SetSize(file.Size);
    if (!file.Header.empty()) {
      file.Stream->Seek(0, 0);
      file.Stream->Write(file.Header.data(), int32_t(file.Header.size()));
    }
  }
  for (auto& [name, file] : named)
    if (file.Stream != nullptr) file.Stream->Flush();
  named.clear();
  EndUnsyncedEpoch(files, markName);
  return true;
}

void SyncFilesAndRemoveUnsyncedMark(TBRNFileManager& files,
                                    const std::vector<std::string>& fileNames,
                                    const std::string& markName) {
  if (!files.FileExists(markName)) return;
  // A sync through any opening of a file writes back what every process
  // left of it in the operating system's cache.
  for (const std::string& name : fileNames) {
    if (!files.FileExists(name)) continue;
    files.OpenFile(name, false, true, false)->Flush();
  }
  EndUnsyncedEpoch(files, markName);
}

bool EndUnsyncedEpochWhenFree(TBRNFileManager& files, const std::vector<std::string>& fileNames,
                              const std::string& markName, const TBRNChangeSequence& changes,
                              const std::function<bool()>& lockBoth,
                              const std::function<void()>& release) {
  bool free = lockBoth();
  if (!free) {
    release();
    if (changes) changes.Advance();
    free = lockBoth();
  }
  if (!free) return false;
  if (changes) changes.Advance();
  SyncFilesAndRemoveUnsyncedMark(files, fileNames, markName);
  ForgetUnsyncedEpochLeft(markName);
  return true;
}

namespace {

struct TEpochsLeft {
  std::mutex Mutex;
  std::map<std::string, TBRNUnsyncedEpochLeft> ByMark;
  std::atomic<int32_t> Count{0};
};

TEpochsLeft& epochsLeft() {
  static TEpochsLeft left;
  return left;
}

}  // namespace

void NoteUnsyncedEpochLeft(TBRNUnsyncedEpochLeft left) noexcept {
  TEpochsLeft& epochs = epochsLeft();
  std::lock_guard<std::mutex> guard(epochs.Mutex);
  try {
    const std::string mark = left.Mark;
    epochs.ByMark[mark] = std::move(left);
    epochs.Count.store(int32_t(epochs.ByMark.size()));
  } catch (const std::bad_alloc&) {
    // The mark stays: a restart asks for a repair that finds nothing.
  }
}

bool AnyUnsyncedEpochLeft() noexcept {
  return epochsLeft().Count.load() != 0;
}

std::vector<TBRNUnsyncedEpochLeft> UnsyncedEpochsLeftIn(const std::string& folder) {
  std::vector<TBRNUnsyncedEpochLeft> found;
  TEpochsLeft& epochs = epochsLeft();
  if (epochs.Count.load() == 0) return found;
  std::lock_guard<std::mutex> guard(epochs.Mutex);
  for (const auto& [mark, left] : epochs.ByMark)
    if (left.Folder == folder) found.push_back(left);
  return found;
}

void ForgetUnsyncedEpochLeft(const std::string& markName) noexcept {
  TEpochsLeft& epochs = epochsLeft();
  if (epochs.Count.load() == 0) return;
  std::lock_guard<std::mutex> guard(epochs.Mutex);
  epochs.ByMark.erase(markName);
  epochs.Count.store(int32_t(epochs.ByMark.size()));
}

void DeleteUnsyncedMarkLeftover(TBRNFileManager& files, const std::string& markName) {
  const std::string building = markName + kMarkBuildingSuffix;
  if (files.FileExists(building)) files.DeleteFile(building);
}

TBRNUnsyncedMarkBoot UnsyncedMarkBoot(TBRNFileManager& files, const std::string& markName) {
  if (!files.FileExists(markName)) return TBRNUnsyncedMarkBoot::None;
  const std::string bootId = files.GetBootId();
  if (bootId.empty()) return TBRNUnsyncedMarkBoot::ThisBoot;
  std::string written;
  if (!readMark(files, markName, written))
    return files.FileExists(markName) ? TBRNUnsyncedMarkBoot::EarlierBoot
                                      : TBRNUnsyncedMarkBoot::None;
  return bootIdOf(written) != bootId ? TBRNUnsyncedMarkBoot::EarlierBoot
                                     : TBRNUnsyncedMarkBoot::ThisBoot;
}

bool UnsyncedMarkOfEarlierBoot(TBRNFileManager& files, const std::string& markName) {
  return UnsyncedMarkBoot(files, markName) == TBRNUnsyncedMarkBoot::EarlierBoot;
}

}  // namespace brn
