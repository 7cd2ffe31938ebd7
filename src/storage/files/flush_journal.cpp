#include "storage/files/flush_journal.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <stdexcept>

#include "foundation/files/file_manager.h"
#include "foundation/files/path_helpers.h"

namespace brn {

namespace {

enum : uint8_t { kRecordFile = 1, kRecordHeader = 2, kRecordOldBytes = 3, kRecordLost = 4 };

// A file name in the journal is at most this long; a header record or a
// run at most this many bytes (runs are up to 1 MB, an emptied file's
// kept tail up to 64 MB); longer is damage.
constexpr uint32_t kMaxJournalName = 4096;
constexpr uint64_t kMaxJournalBytes = uint64_t(64) * 1048576 + 1048576;

void putBytes(std::vector<uint8_t>& record, const void* bytes, size_t length) {
  const auto* begin = static_cast<const uint8_t*>(bytes);
  record.insert(record.end(), begin, begin + length);
}
template <typename T>
void putValue(std::vector<uint8_t>& record, T value) {
  putBytes(record, &value, sizeof value);
}
void putName(std::vector<uint8_t>& record, const std::string& name) {
  putValue(record, uint32_t(name.size()));
  putBytes(record, name.data(), name.size());
}

// A reader over the journal's bytes that fails (false) at the first field
// the bytes do not hold whole: a record cut short by the kill ends the
// journal.
class JournalReader {
 public:
  explicit JournalReader(const std::vector<uint8_t>& bytes) : bytes_(bytes) {}
  bool AtEnd() const { return position_ == bytes_.size(); }
  template <typename T>
  bool Value(T& value) {
    if (bytes_.size() - position_ < sizeof value) return false;
    std::memcpy(&value, bytes_.data() + position_, sizeof value);
    position_ += sizeof value;
    return true;
  }
  bool Bytes(uint64_t length, std::vector<uint8_t>& out) {
    if (length > kMaxJournalBytes || bytes_.size() - position_ < length) return false;
    out.assign(bytes_.begin() + std::ptrdiff_t(position_),
               bytes_.begin() + std::ptrdiff_t(position_ + length));
    position_ += size_t(length);
    return true;
  }
  bool Name(std::string& name) {
    uint32_t length = 0;
    if (!Value(length) || length == 0 || length > kMaxJournalName) return false;
    std::vector<uint8_t> bytes;
    if (!Bytes(length, bytes)) return false;
    name.assign(bytes.begin(), bytes.end());
    return true;
  }

 private:
  const std::vector<uint8_t>& bytes_;
  size_t position_ = 0;
};

struct JournaledRun {
  int64_t Offset = 0;
  std::vector<uint8_t> Bytes;
};

struct JournaledFile {
  bool Known = false;
  int64_t Size = 0;
  std::vector<uint8_t> Header;
  std::vector<std::vector<uint8_t>> Flagged;
  std::vector<std::vector<uint8_t>> Cleared;
  std::vector<JournaledRun> Runs;
  bool Lost = false;
};

// The records of a journal up to its first incomplete one; false when a
// record is malformed beyond being cut short.
bool readJournal(const std::vector<uint8_t>& bytes, std::map<std::string, JournaledFile>& files) {
  JournalReader reader(bytes);
  while (!reader.AtEnd()) {
    uint8_t type = 0;
    std::string name;
    if (!reader.Value(type) || !reader.Name(name)) return true;
    if (name.find('/') != std::string::npos || name.find('\\') != std::string::npos ||
        name == "." || name == "..")
      return false;
    JournaledFile& file = files[name];
    switch (type) {
      case kRecordFile: {
        int64_t size = 0;
        uint32_t length = 0;
        std::vector<uint8_t> header;
        if (!reader.Value(size) || !reader.Value(length) || !reader.Bytes(length, header))
          return true;
        if (size < 0 || int64_t(length) > size) return false;
        file.Known = true;
        file.Size = size;
        file.Header = std::move(header);
        break;
      }
      case kRecordHeader: {
        uint8_t flagged = 0;
        uint32_t length = 0;
        std::vector<uint8_t> header;
        if (!reader.Value(flagged) || !reader.Value(length) || !reader.Bytes(length, header))
          return true;
        (flagged != 0 ? file.Flagged : file.Cleared).push_back(std::move(header));
        break;
      }
      case kRecordOldBytes: {
        JournaledRun run;
        uint64_t length = 0;
        if (!reader.Value(run.Offset) || !reader.Value(length) || !reader.Bytes(length, run.Bytes))
          return true;
        if (run.Offset < 0) return false;
        file.Runs.push_back(std::move(run));
        break;
      }
      case kRecordLost:
        file.Lost = true;
        break;
      default:
        return false;
    }
    if (!file.Known) return false;
  }
  return true;
}

std::vector<uint8_t> readAll(TBRNFileStream& stream) {
  const int64_t size = stream.GetSize();
  if (size < 0 || uint64_t(size) > uint64_t(1) << 34)
    throw std::runtime_error("the flush journal is too large");
  std::vector<uint8_t> bytes(static_cast<size_t>(size));
  stream.Seek(0, 0);
  size_t done = 0;
  while (done < bytes.size()) {
    const int32_t part = int32_t(std::min<size_t>(bytes.size() - done, size_t(1) << 30));
    const int32_t got = stream.Read(bytes.data() + done, part);
    if (got <= 0) break;
    done += size_t(got);
  }
  bytes.resize(done);
  return bytes;
}

}  // namespace

TBRNFlushJournal::TBRNFlushJournal(TBRNFileManager& files, std::string name, bool sync)
    : files_(files), name_(std::move(name)), sync_(sync) {
  stream_ = files_.CreateFile(name_, false, false, false);
}

TBRNFlushJournal::~TBRNFlushJournal() = default;

void TBRNFlushJournal::append(const std::vector<uint8_t>& record) {
  if (stream_ == nullptr) throw std::logic_error("flush journal used after its close");
  stream_->Seek(2, 0);
  stream_->Write(record.data(), int32_t(record.size()));
  if (sync_) stream_->Flush();
}

void TBRNFlushJournal::NoteFile(const std::string& fileName, int64_t size,
                                const std::vector<uint8_t>& header) {
  std::vector<uint8_t> record;
  putValue(record, uint8_t(kRecordFile));
  putName(record, ExtractPathFileName(fileName));
  putValue(record, size);
  putValue(record, uint32_t(header.size()));
  putBytes(record, header.data(), header.size());
  append(record);
}

void TBRNFlushJournal::NoteHeader(const std::string& fileName, bool flagged, const uint8_t* bytes,
                                  int32_t size) {
  std::vector<uint8_t> record;
  putValue(record, uint8_t(kRecordHeader));
  putName(record, ExtractPathFileName(fileName));
  putValue(record, uint8_t(flagged ? 1 : 0));
  putValue(record, uint32_t(size));
  putBytes(record, bytes, size_t(size));
  append(record);
}

void TBRNFlushJournal::NoteOldBytes(const std::string& fileName, int64_t offset,
                                    const uint8_t* bytes, size_t length) {
  std::vector<uint8_t> record;
  record.reserve(length + 64);
  putValue(record, uint8_t(kRecordOldBytes));
  putName(record, ExtractPathFileName(fileName));
  putValue(record, offset);
  putValue(record, uint64_t(length));
  putBytes(record, bytes, length);
  append(record);
}

void TBRNFlushJournal::NoteLost(const std::string& fileName) {
  std::vector<uint8_t> record;
  putValue(record, uint8_t(kRecordLost));
  putName(record, ExtractPathFileName(fileName));
  append(record);
}

void TBRNFlushJournal::Close() {
  stream_.reset();
  if (files_.FileExists(name_)) files_.DeleteFile(name_);
}

bool RollBackInterruptedFlush(TBRNFileManager& files, const std::string& folder,
                              const std::string& journalName) {
  const std::string path = folder + journalName;
  if (!files.FileExists(path)) return false;
  std::map<std::string, JournaledFile> journaled;
  bool wellFormed = false;
  {
    std::unique_ptr<TBRNFileStream> journal = files.OpenFile(path, false, true, false);
    wellFormed = readJournal(readAll(*journal), journaled);
  }
  auto drop = [&] {
    files.DeleteFile(path);
    return false;
  };
  if (!wellFormed || journaled.empty()) return drop();
  // Every file must stand as the journal knows it, one of them flagged.
  bool anyFlagged = false;
  bool anyLost = false;
  std::map<std::string, std::unique_ptr<TBRNFileStream>> streams;
  for (auto& [name, file] : journaled) {
    if (!files.FileExists(folder + name)) return drop();
    std::unique_ptr<TBRNFileStream> stream = files.OpenFile(folder + name, true, false, false);
    std::vector<uint8_t> current(file.Header.size());
    size_t headerSize = file.Header.size();
    for (const auto& flagged : file.Flagged) headerSize = std::max(headerSize, flagged.size());
    current.resize(size_t(std::min<int64_t>(stream->GetSize(), int64_t(headerSize))));
    stream->Seek(0, 0);
    if (!current.empty() &&
        stream->Read(current.data(), int32_t(current.size())) != int32_t(current.size()))
      return drop();
    auto starts = [&current](const std::vector<uint8_t>& header) {
      return !header.empty() && current.size() >= header.size() &&
             std::equal(header.begin(), header.end(), current.begin());
    };
    const bool flagged = std::any_of(file.Flagged.begin(), file.Flagged.end(), starts);
    const bool known = flagged || starts(file.Header) ||
                       std::any_of(file.Cleared.begin(), file.Cleared.end(), starts) ||
                       (file.Header.empty() && file.Flagged.empty());
    if (!known) return drop();
    anyFlagged = anyFlagged || flagged;
    anyLost = anyLost || file.Lost;
    streams[name] = std::move(stream);
  }
  if (!anyFlagged) return drop();
  if (anyLost) return false;
  // Blocks and lengths of every file before any header, as a failed flush
  // is put back: a kill in between leaves a flag standing and the journal
  // for the next attempt.
  for (auto& [name, file] : journaled) {
    TBRNFileStream& stream = *streams[name];
    for (auto run = file.Runs.rbegin(); run != file.Runs.rend(); ++run) {
      stream.Seek(0, run->Offset);
      stream.Write(run->Bytes.data(), int32_t(run->Bytes.size()));
    }
    if (stream.GetSize() != file.Size) stream.SetSize(file.Size);
    stream.Flush();
  }
  for (auto& [name, file] : journaled) {
    TBRNFileStream& stream = *streams[name];
    if (!file.Header.empty()) {
      stream.Seek(0, 0);
      stream.Write(file.Header.data(), int32_t(file.Header.size()));
    }
    stream.Flush();
  }
  streams.clear();
  files.DeleteFile(path);
  return true;
}

}  // namespace brn
