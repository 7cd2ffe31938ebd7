#include "storage/files/flush_journal.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <stdexcept>
#include <utility>

#include "foundation/core/digest.h"
#include "foundation/core/memory_stream.h"
#include "foundation/core/stream.h"
#include "foundation/files/file_manager.h"
#include "foundation/files/path_helpers.h"
#include "foundation/runtime/interlocked.h"
#include "foundation/text/environment.h"
#include "foundation/text/exception.h"
#include "platform/system_info.h"
#include "storage/files/commit_record.h"
#include "storage/files/owner_lock.h"
#include "storage/files/unlocked_file_access.h"

namespace brn {

namespace {

// The journals that statements of this process left on disk when they
// ended without ending them (their rollback failed), until a look finds
// them gone; LeftStatementJournalCount counts them, so that a look costs
// one load while there are none.
struct LeftStatementJournals {
  std::mutex Mutex;
  std::set<std::string> Names;
};

LeftStatementJournals& leftStatementJournals() {
  static LeftStatementJournals journals;
  return journals;
}

enum : uint8_t {
  kRecordFile = 1,
  kRecordHeader = 2,
  kRecordOldBytes = 3,
  kRecordLost = 4,
  kRecordEnd = 5,
  kRecordCommit = 6,
  kRecordStatement = 7
};

// Every record: magic, writer, sequence number, place in its flush and the
// body's length; then the body (type, file name, fields); then a CRC over
// both. A record whose bytes do not check out was torn by the stop.
constexpr uint32_t kRecordMagic = 0x4A464E42;
constexpr size_t kRecordHead = 4 + 8 + 8 + 4 + 4;
constexpr size_t kRecordTail = 4;

// A file name in the journal is at most this long; a header record or a
// run at most this many bytes (runs are up to 1 MB, an emptied file's
// kept tail up to 64 MB); longer is damage.
constexpr uint32_t kMaxJournalName = 4096;
constexpr uint64_t kMaxJournalBytes = uint64_t(64) * 1048576 + 1048576;
constexpr uint64_t kMaxRecordBody = kMaxJournalBytes + kMaxJournalName + 64;

// A journal file at most this long is left as it is; a longer one is cut
// back to the flush that just ended when that flush used less than a
// quarter of it, so that one large flush does not hold its space for good
// and a run of large flushes does not cut and grow the file every time.
constexpr int64_t kKeptJournalBytes = int64_t(1) << 20;
// Records kept in memory beyond this many bytes are written at once.
constexpr size_t kPendingBytes = size_t(1) << 20;
// The room pending records take at first: a small flush's records (the
// headers and a few old blocks' bytes) fit without growing it.
constexpr size_t kFirstPendingRoom = 16384;

void putBytes(std::vector<uint8_t>& record, const void* bytes, size_t length) {
  const auto* begin = static_cast<const uint8_t*>(bytes);
  record.insert(record.end(), begin, begin + length);
}
template <typename T>
void putValue(std::vector<uint8_t>& record, T value) {
  putBytes(record, &value, sizeof value);
}

uint32_t checksumOf(const uint8_t* bytes, size_t length) {
  return UpdateCRC32Register(kCRC32Start, bytes, length);
}

// A reader over bytes that fails (false) at the first field the bytes do
// not hold whole.
class JournalReader {
 public:
  JournalReader(const uint8_t* bytes, size_t size) : bytes_(bytes), size_(size) {}
  bool AtEnd() const { return position_ == size_; }
  size_t GetPosition() const { return position_; }
  template <typename T>
  bool Value(T& value) {
    if (size_ - position_ < sizeof value) return false;
    std::memcpy(&value, bytes_ + position_, sizeof value);
    position_ += sizeof value;
    return true;
  }
  bool Bytes(uint64_t length, std::vector<uint8_t>& out) {
    if (length > kMaxJournalBytes || size_ - position_ < length) return false;
    out.assign(bytes_ + position_, bytes_ + position_ + length);
    position_ += size_t(length);
    return true;
  }
  bool Name(std::string& name) {
    uint32_t length = 0;
    if (!Value(length) || length == 0 || length > kMaxJournalName) return false;
    if (size_ - position_ < length) return false;
    name.assign(reinterpret_cast<const char*>(bytes_ + position_), length);
    position_ += length;
    return true;
  }

 private:
  const uint8_t* bytes_;
  size_t size_;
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

// One record's body into files; false when it is malformed (its checksum
// held, so this is damage, not a torn write).
bool readBody(JournalReader& reader, uint8_t type, std::map<std::string, JournaledFile>& files) {
  std::string name;
  if (!reader.Name(name)) return false;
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
        return false;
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
        return false;
      (flagged != 0 ? file.Flagged : file.Cleared).push_back(std::move(header));
      break;
    }
    case kRecordOldBytes: {
      JournaledRun run;
      uint64_t length = 0;
      if (!reader.Value(run.Offset) || !reader.Value(length) || !reader.Bytes(length, run.Bytes))
        return false;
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
  return file.Known && reader.AtEnd();
}

// The records of the journal's last flush: from the first record up to the
// first one that is torn, belongs to another flush or is out of place.
// ended tells whether the flush marked its end. False when a record is
// malformed.
// The commit over several tables that a flush belongs to (Path empty:
// none).
struct JournaledCommit {
  uint64_t Number = 0;
  std::string Path;
};

// The statement a journal's records belong to (Present false: they are
// one flush's).
struct JournaledStatement {
  bool Present = false;
  uint32_t Process = 0;
  std::string Computer;
};

bool readJournal(const std::vector<uint8_t>& bytes, std::map<std::string, JournaledFile>& files,
                 bool& ended, JournaledCommit& commit, JournaledStatement* statement = nullptr) {
  ended = false;
  commit = JournaledCommit();
  if (statement != nullptr) *statement = JournaledStatement();
  size_t position = 0;
  uint64_t writer = 0;
  uint64_t sequence = 0;
  for (uint32_t expected = 0;; ++expected) {
    if (bytes.size() - position < kRecordHead + kRecordTail) return true;
    JournalReader head(bytes.data() + position, kRecordHead);
    uint32_t magic = 0;
    uint64_t recordWriter = 0;
    uint64_t recordSequence = 0;
    uint32_t index = 0;
    uint32_t bodyLength = 0;
    head.Value(magic);
    head.Value(recordWriter);
    head.Value(recordSequence);
    head.Value(index);
    head.Value(bodyLength);
    if (magic != kRecordMagic || bodyLength == 0 || bodyLength > kMaxRecordBody ||
        bytes.size() - position - kRecordHead - kRecordTail < bodyLength)
      return true;
    const size_t checked = kRecordHead + bodyLength;
    uint32_t checksum = 0;
    std::memcpy(&checksum, bytes.data() + position + checked, sizeof checksum);
    if (checksum != checksumOf(bytes.data() + position, checked)) return true;
    if (expected == 0) {
      writer = recordWriter;
      sequence = recordSequence;
    }
    if (recordWriter != writer || recordSequence != sequence || index != expected) return true;
    JournalReader body(bytes.data() + position + kRecordHead, bodyLength);
    uint8_t type = 0;
    body.Value(type);
    if (type == kRecordEnd) {
      ended = true;
      return body.AtEnd();
    }
    if (type == kRecordCommit) {
      // Only as the flush's first record.
      uint32_t length = 0;
      std::vector<uint8_t> path;
      if (expected != 0 || !body.Value(commit.Number) || !body.Value(length) || length == 0 ||
          length > kMaxJournalName || !body.Bytes(length, path) || !body.AtEnd())
        return false;
      commit.Path.assign(path.begin(), path.end());
      if (commit.Path == "." || commit.Path == "..") return false;
      position += checked + kRecordTail;
      continue;
    }
    if (type == kRecordStatement) {
      // Only as the journal's first record.
      JournaledStatement owner;
      uint32_t length = 0;
      std::vector<uint8_t> computer;
      if (expected != 0 || !body.Value(owner.Process) || !body.Value(length) ||
          length > kMaxJournalName || !body.Bytes(length, computer) || !body.AtEnd())
        return false;
      owner.Present = true;
      owner.Computer.assign(computer.begin(), computer.end());
      if (statement != nullptr) *statement = std::move(owner);
      position += checked + kRecordTail;
      continue;
    }
    if (!readBody(body, type, files)) return false;
    position += checked + kRecordTail;
  }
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

// The random base of this process's writer numbers, 0 until drawn. A
// child made by fork forgets its parent's base (and draws its own), or
// parent and child would number their journals alike.
std::atomic<uint64_t> writerBase{0};
std::atomic<uint64_t> writerCount{0};

void forgetWriterBase() {
  writerBase.store(0, std::memory_order_relaxed);
  writerCount.store(0, std::memory_order_relaxed);
}

// A writer number no other journal of this process and, but for chance,
// of no other process takes: a random base drawn once per process plus a
// count. Drawing from the system's random device costs tens of
// microseconds (in a virtual machine more), and a table that closes
// after each statement opens its journal at each change. Safe from
// several threads.
uint64_t nextWriterNumber() {
  static const int forkHook = pthread_atfork(nullptr, nullptr, &forgetWriterBase);
  (void)forkHook;
  uint64_t base = writerBase.load(std::memory_order_acquire);
  if (base == 0) {
    std::random_device device;
    uint64_t drawn = 0;
    while (drawn == 0) drawn = (uint64_t(device()) << 32) | device();
    // Of two threads that draw at once, the first to store wins; the other
    // finds its draw in base.
    if (writerBase.compare_exchange_strong(base, drawn, std::memory_order_acq_rel)) base = drawn;
  }
  uint64_t writer = 0;
  while (writer == 0) writer = base + writerCount.fetch_add(1, std::memory_order_relaxed);
  return writer;
}

}  // namespace

TBRNFlushJournal::TBRNFlushJournal(TBRNFileManager& files, std::string name, bool temporary,
                                   TBRNKeptHandle* kept)
    : files_(files), name_(std::move(name)), temporary_(temporary) {
  if (temporary) {
    // A scratch table's statement: no one else can have the file, and
    // nothing of it outlives the process.
    stream_ = files_.CreateFile(name_, true, true, false);
    writer_ = nextWriterNumber();
    return;
  }
  // The journal is usually there already (a shared close leaves it for
  // the next statement). Another session or process that closes the table
  // deletes the journal when nothing in it can be needed, without the
  // table's locks, and holds it exclusively for the few calls its delete
  // takes: the opening waits that out, for a bounded time.
  if (kept != nullptr && kept->Held()) {
    try {
      stream_ = files_.OpenFile(name_, false, *kept);
    } catch (const EBRNException&) {
      // Deleted since, or held for a delete right now: opened as below.
      kept->Drop();
    }
  }
  if (stream_ == nullptr) stream_ = OpenOrCreateUnlockedFile(files_, name_);
  size_ = stream_->GetSize();
  writer_ = nextWriterNumber();
}

TBRNFlushJournal::~TBRNFlushJournal() {
  releaseOwner();
  forgetLive(statementBegun_);
}

void TBRNFlushJournal::releaseOwner() noexcept {
  if (!ownerLocked_) return;
  ownerLocked_ = false;
  if (stream_ != nullptr) ReleaseOwnerLock(*stream_);
}

void TBRNFlushJournal::forgetLive(bool left) noexcept {
  if (!std::exchange(live_, false) || !left) return;
  LeftStatementJournals& journals = leftStatementJournals();
  std::lock_guard<std::mutex> guard(journals.Mutex);
  try {
    if (journals.Names.insert(name_).second) ++LeftStatementJournalCount;
  } catch (const std::bad_alloc&) {
    // Without memory the journal is still found by the table's next open.
  }
}

bool StatementJournalLeft(const std::string& name) {
  LeftStatementJournals& journals = leftStatementJournals();
  if (LeftStatementJournalCount.load() == 0) return false;
  std::lock_guard<std::mutex> guard(journals.Mutex);
  return journals.Names.contains(name);
}

void ForgetStatementJournalLeft(const std::string& name) {
  LeftStatementJournals& journals = leftStatementJournals();
  if (LeftStatementJournalCount.load() == 0) return;
  std::lock_guard<std::mutex> guard(journals.Mutex);
  if (journals.Names.erase(name) != 0) --LeftStatementJournalCount;
}

void TBRNFlushJournal::Begin(bool sync) {
  if (stream_ == nullptr) throw std::logic_error("flush journal used after its close");
  sync_ = sync;
  if (statement_ && statementBegun_) {
    // The statement's records go on after those of its earlier flushes.
    open_ = true;
    return;
  }
  // Before a statement's first record: from here until the statement has
  // ended, the lock tells every open that its owner is at work (see
  // owner_lock.h). A scratch table's journal is nobody else's to judge.
  if (statement_ && !temporary_ && !ownerLocked_) {
    if (!TakeOwnerLock(*stream_)) files_.RaiseAccessDenied(name_);
    ownerLocked_ = true;
  }
  ++sequence_;
  records_ = 0;
  position_ = 0;
  pending_.clear();
  open_ = true;
  commit_ = false;
  if (!statement_) return;
  statementBegun_ = true;
  keptFiles_.clear();
  const std::string computer = SystemComputerName();
  std::vector<uint8_t> fields;
  putValue(fields, SystemProcessId());
  putValue(fields, uint32_t(computer.size()));
  addRecord(kRecordStatement, std::string(), fields,
            reinterpret_cast<const uint8_t*>(computer.data()), computer.size());
}

void TBRNFlushJournal::BeginStatement() {
  if (!temporary_ && !live_) {
    live_ = true;
    // A journal left under the name was recovered before this statement
    // began (under its Transaction lock), or it would not be made anew.
    ForgetStatementJournalLeft(name_);
  }
  statement_ = true;
  statementBegun_ = false;
  keptFiles_.clear();
}

void TBRNFlushJournal::EndStatement(bool sync) {
  if (!statement_) return;
  if (statementBegun_) {
    const bool wasOpen = open_;
    const size_t before = pending_.size();
    const uint32_t records = records_;
    open_ = true;
    sync_ = sync;
    try {
      addRecord(kRecordEnd, std::string(), {}, nullptr, 0);
      WriteRecords();
    } catch (...) {
      pending_.resize(before);
      records_ = records;
      open_ = wasOpen;
      throw;
    }
  }
  open_ = false;
  statement_ = statementBegun_ = false;
  keptFiles_.clear();
  // Ended: nothing of it applies any more.
  releaseOwner();
}

void TBRNFlushJournal::addRecord(uint8_t type, const std::string& fileName,
                                 const std::vector<uint8_t>& fields, const uint8_t* bytes,
                                 size_t length) {
  if (!open_) throw std::logic_error("flush journal record outside a flush");
  const std::string_view name = PathFileNamePart(fileName);
  const size_t body = 1 + (name.empty() ? 0 : 4 + name.size()) + fields.size() + length;
  if (body > kMaxRecordBody) throw std::length_error("flush journal record too long");
  const size_t start = pending_.size();
  // Doubled at a time, from a few records' room: an exact reserve per
  // record would move every record noted before it once more.
  const size_t needed = start + kRecordHead + body + kRecordTail;
  if (needed > pending_.capacity())
    pending_.reserve(std::max({needed, 2 * pending_.capacity(), kFirstPendingRoom}));
  putValue(pending_, kRecordMagic);
  putValue(pending_, writer_);
  putValue(pending_, sequence_);
  putValue(pending_, records_);
  putValue(pending_, uint32_t(body));
  putValue(pending_, type);
  if (!name.empty()) {
    putValue(pending_, uint32_t(name.size()));
    putBytes(pending_, name.data(), name.size());
  }
  putBytes(pending_, fields.data(), fields.size());
  if (length > 0) putBytes(pending_, bytes, length);
  putValue(pending_, checksumOf(pending_.data() + start, pending_.size() - start));
  ++records_;
  // Records may go out before the write they cover, never after: a large
  // flush's do not pile up in memory.
  if (pending_.size() >= kPendingBytes) WriteRecords();
}

void TBRNFlushJournal::WriteRecords() {
  if (pending_.empty()) return;
  if (pending_.size() > size_t(INT32_MAX)) throw std::length_error("flush journal write too long");
  stream_->Seek(0, position_);
  stream_->Write(pending_.data(), int32_t(pending_.size()));
  position_ += int64_t(pending_.size());
  size_ = std::max(size_, position_);
  pending_.clear();
  if (sync_) stream_->Flush();
}

void TBRNFlushJournal::NoteFile(const std::string& fileName, int64_t size,
                                const std::vector<uint8_t>& header) {
  if (statement_) {
    // How the file stood before the statement: noted at its first flush.
    if (keptFiles_.contains(fileName)) return;
    keptFiles_[fileName].Size = size;
  }
  std::vector<uint8_t> fields;
  putValue(fields, size);
  putValue(fields, uint32_t(header.size()));
  addRecord(kRecordFile, fileName, fields, header.data(), header.size());
}

void TBRNFlushJournal::NoteHeader(const std::string& fileName, bool flagged, const uint8_t* bytes,
                                  int32_t size) {
  std::vector<uint8_t> fields;
  putValue(fields, uint8_t(flagged ? 1 : 0));
  putValue(fields, uint32_t(size));
  addRecord(kRecordHeader, fileName, fields, bytes, size_t(size));
}

void TBRNFlushJournal::NoteOldBytes(const std::string& fileName, int64_t offset,
                                    const uint8_t* bytes, size_t length) {
  if (statement_) {
    // Only what stood before the statement and is not kept yet: the parts
    // of [offset, end) below the file's old length that no earlier flush
    // of the statement wrote over.
    auto found = keptFiles_.find(fileName);
    if (found == keptFiles_.end()) throw std::logic_error("old bytes of a file not noted");
    KeptFile& file = found->second;
    const int64_t end = std::min(offset + int64_t(length), file.Size);
    std::vector<std::pair<int64_t, int64_t>> missing;
    int64_t at = offset;
    auto range = file.Kept.upper_bound(at);
    if (range != file.Kept.begin()) --range;
    for (; at < end && range != file.Kept.end(); ++range) {
      if (range->second <= at) continue;
      if (range->first >= end) break;
      if (range->first > at) missing.emplace_back(at, range->first);
      at = std::max(at, range->second);
    }
    if (at < end) missing.emplace_back(at, end);
    for (const auto& [first, last] : missing) {
      std::vector<uint8_t> fields;
      putValue(fields, first);
      putValue(fields, uint64_t(last - first));
      addRecord(kRecordOldBytes, fileName, fields, bytes + (first - offset), size_t(last - first));
    }
    if (offset < end) {
      // Kept from here on: merged with the ranges it touches.
      int64_t first = offset, last = end;
      auto next = file.Kept.upper_bound(first);
      if (next != file.Kept.begin() && std::prev(next)->second >= first) --next;
      while (next != file.Kept.end() && next->first <= last) {
        first = std::min(first, next->first);
        last = std::max(last, next->second);
        next = file.Kept.erase(next);
      }
      file.Kept.emplace(first, last);
    }
    return;
  }
  std::vector<uint8_t> fields;
  putValue(fields, offset);
  putValue(fields, uint64_t(length));
  addRecord(kRecordOldBytes, fileName, fields, bytes, length);
}

void TBRNFlushJournal::NoteLost(const std::string& fileName) {
  addRecord(kRecordLost, fileName, {}, nullptr, 0);
}

void TBRNFlushJournal::NoteCommit(uint64_t commit, const std::string& recordPath) {
  if (records_ != 0) throw std::logic_error("commit noted after a flush's first record");
  // A record in the journal's own folder (the database's) is named by its
  // file name alone: the journal finds it wherever the folder is moved or
  // copied to.
  const std::string named = ExtractPathDirectory(recordPath) == ExtractPathDirectory(name_)
                                ? ExtractPathFileName(recordPath)
                                : recordPath;
  if (named.empty() || named.size() > kMaxJournalName)
    throw std::length_error("commit record path too long");
  std::vector<uint8_t> fields;
  putValue(fields, commit);
  putValue(fields, uint32_t(named.size()));
  addRecord(kRecordCommit, std::string(), fields,
            reinterpret_cast<const uint8_t*>(named.data()), named.size());
  commit_ = true;
}

uint64_t NextJournalWriterNumber() { return nextWriterNumber(); }

void TBRNFlushJournal::End() {
  if (!open_) return;
  if (statement_) {
    // A flush of the statement: its records stand; the statement's end
    // marks them all.
    WriteRecords();
    open_ = false;
    return;
  }
  if (records_ == 0) {
    open_ = false;
    return;
  }
  if (!commit_) {
    // The headers the flush left say that it ended: without a flagged one
    // that it wrote, its records never apply. A mark would cost each small
    // change a write. Records never written covered no write either.
    pending_.clear();
    open_ = false;
    cutBack();
    return;
  }
  // No write waits for the mark, so it needs no sync: when a power loss
  // takes it, the headers the flush wrote without the flag say as much.
  const bool sync = sync_;
  sync_ = false;
  const size_t before = pending_.size();
  const uint32_t records = records_;
  try {
    addRecord(kRecordEnd, std::string(), {}, nullptr, 0);
    WriteRecords();
  } catch (...) {
    // The flush is put back, and its records must go on past the mark
    // that did not get written.
    pending_.resize(before);
    records_ = records;
    sync_ = sync;
    throw;
  }
  sync_ = sync;
  open_ = false;
  cutBack();
}

void TBRNFlushJournal::cutBack() noexcept {
  if (size_ <= std::max(kKeptJournalBytes, 4 * position_)) return;
  try {
    stream_->SetSize(position_);
    size_ = position_;
  } catch (const EBRNException&) {
    // The flush stands: reporting this would fail a change that was made.
    // Only space: a later flush cuts back.
  }
}

void TBRNFlushJournal::Close(bool remove, TBRNKeptHandle* kept) {
  releaseOwner();
  // A statement's journal closed without its removal is left by it.
  forgetLive(!remove && statementBegun_);
  if (!remove && kept != nullptr && !temporary_ && stream_ != nullptr)
    files_.CloseKeepingHandle(std::move(stream_), *kept);
  stream_.reset();
  open_ = false;
  pending_.clear();
  // The file was open until now: no look for it first. Its delete fails
  // (and it stays) when it is gone already or another session or process
  // holds it.
  if (remove) files_.DeleteFile(name_);
}

namespace {

// The commit record a journal in folder names: a file name lies in folder;
// a path (a record of another folder, or a journal written with the full
// path) is taken while a file is there, and otherwise the same file name
// in folder (the folder was moved or copied since).
std::string commitRecordIn(TBRNFileManager& files, const std::string& folder,
                           const std::string& named) {
  const std::string name = ExtractPathFileName(named);
  if (name == named) return folder + name;
  if (files.FileExists(named)) return named;
  return folder + name;
}

}  // namespace

namespace {

// Where every table file's header record keeps its write flag.
constexpr size_t kHeaderWriteFlagAt = 53;

// Whether current is the first bytes of one of headers over the rest of
// another (or of the same), the write flag's byte aside: what a header
// write leaves that landed only in part.
bool tornFromHeaders(const std::vector<uint8_t>& current,
                     const std::vector<const std::vector<uint8_t>*>& headers) {
  const size_t n = current.size();
  if (n <= kHeaderWriteFlagAt) return false;
  auto same = [&current](const std::vector<uint8_t>& header, size_t at) {
    return at == kHeaderWriteFlagAt || header[at] == current[at];
  };
  for (const std::vector<uint8_t>* first : headers) {
    if (first->size() != n) continue;
    size_t prefix = 0;
    while (prefix < n && same(*first, prefix)) ++prefix;
    for (const std::vector<uint8_t>* rest : headers) {
      if (rest->size() != n) continue;
      size_t suffix = 0;
      while (suffix < n && same(*rest, n - 1 - suffix)) ++suffix;
      if (prefix + suffix >= n) return true;
    }
  }
  return false;
}

}  // namespace

bool RollBackInterruptedFlush(TBRNFileManager& files, const std::string& folder,
                              const std::string& journalName, bool* completed) {
  if (completed != nullptr) *completed = false;
  const std::string path = folder + journalName;
  std::map<std::string, JournaledFile> journaled;
  JournaledCommit commit;
  bool wellFormed = false;
  bool ended = false;
  {
    // A closing session may delete the journal, and the clean-up of commit
    // records reads it, neither under the table's locks: their moment with
    // the file is waited out rather than fail the open that recovers the
    // table.
    std::unique_ptr<TBRNFileStream> journal = OpenUnlockedFile(files, path, true);
    if (journal == nullptr) return false;
    wellFormed = readJournal(readAll(*journal), journaled, ended, commit);
  }
  auto drop = [&] {
    DeleteUnlockedFile(files, path);
    return false;
  };
  if (!wellFormed || ended || journaled.empty()) return drop();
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
    bool flagged = std::any_of(file.Flagged.begin(), file.Flagged.end(), starts);
    bool known = flagged || starts(file.Header) ||
                 std::any_of(file.Cleared.begin(), file.Cleared.end(), starts) ||
                 (file.Header.empty() && file.Flagged.empty());
    if (!known) {
      // A header write of the flush (or of its put-back) that landed in
      // part and failed: the flush is in doubt as a flagged one is.
      std::vector<const std::vector<uint8_t>*> headers{&file.Header};
      for (const auto& header : file.Flagged) headers.push_back(&header);
      for (const auto& header : file.Cleared) headers.push_back(&header);
      known = flagged = tornFromHeaders(current, headers);
    }
    if (!known) return drop();
    anyFlagged = anyFlagged || flagged;
    anyLost = anyLost || file.Lost;
    streams[name] = std::move(stream);
  }
  if (!anyFlagged) return drop();
  // A table's part of a commit over several tables that reached its
  // commit record: every block of every table was written before the
  // record, so the flush is completed, as the tables whose flags were
  // cleared already hold it.
  if (!commit.Path.empty() &&
      CommitRecordHolds(files, commitRecordIn(files, folder, commit.Path), commit.Number)) {
    for (auto& [name, file] : journaled) {
      if (file.Cleared.empty()) return false;
    }
    for (auto& [name, file] : journaled) {
      TBRNFileStream& stream = *streams[name];
      const std::vector<uint8_t>& header = file.Cleared.back();
      stream.Seek(0, 0);
      stream.Write(header.data(), int32_t(header.size()));
      stream.Flush();
    }
    streams.clear();
    DeleteUnlockedFile(files, path);
    if (completed != nullptr) *completed = true;
    return true;
  }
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
  DeleteUnlockedFile(files, path);
  return true;
}

}  // namespace brn

namespace brn {

bool TBRNFlushJournal::ReadStatement(std::vector<std::pair<std::string, StatementFile>>& files) {
  files.clear();
  if (!statementBegun_) return true;
  if (stream_ == nullptr) return false;
  WriteRecords();
  std::map<std::string, JournaledFile> journaled;
  bool ended = false;
  JournaledCommit commit;
  JournaledStatement statement;
  if (!readJournal(readAll(*stream_), journaled, ended, commit, &statement) || ended)
    return false;
  // Without its first record nothing of the statement was written.
  if (!statement.Present) return true;
  for (auto& [name, file] : journaled) {
    StatementFile kept;
    kept.Size = file.Size;
    kept.Header = std::move(file.Header);
    kept.Lost = file.Lost;
    for (JournaledRun& run : file.Runs) kept.Runs.emplace_back(run.Offset, std::move(run.Bytes));
    files.emplace_back(name, std::move(kept));
  }
  return true;
}

namespace {

// Where every table file's header record keeps the fields that recovery
// reads or sets: the encryption flag, the change counter and the write
// flag; the common header is this long.
constexpr size_t kEncryptedFlagAt = 24;
constexpr size_t kChangeCounterAt = 41;
constexpr size_t kWriteFlagAt = 53;
constexpr size_t kCommonHeader = 54;

// A header record as plain bytes; enciphered tells whether it was
// enciphered (with key), so that it is written back the same way. False
// when it is too short to be one.
bool decipherHeader(const std::vector<uint8_t>& raw, const TBRNDigest* key,
                    std::vector<uint8_t>& plain, bool& enciphered) {
  plain = raw;
  enciphered = false;
  if (raw.size() < kCommonHeader || raw.size() % 8 != 0) return false;
  if (key == nullptr) return true;
  TBRNMemoryStream stream;
  stream.SetEncryptionKey(*key);
  stream.SetSize(int64_t(raw.size()));
  std::memcpy(stream.GetMemory(), raw.data(), raw.size());
  stream.SetPosition(0);
  stream.Decrypt(int32_t(raw.size()));
  // An enciphered table's header carries its encryption flag, which reads
  // 1 only once deciphered; a header written before the table was
  // enciphered is plain with the flag clear.
  if (raw[kEncryptedFlagAt] != 0 || stream.GetMemory()[kEncryptedFlagAt] == 1) {
    plain.assign(stream.GetMemory(), stream.GetMemory() + raw.size());
    enciphered = true;
  }
  return true;
}

std::vector<uint8_t> encipherHeader(const std::vector<uint8_t>& plain, const TBRNDigest* key,
                                    bool enciphered) {
  if (!enciphered || key == nullptr) return plain;
  TBRNMemoryStream stream;
  stream.SetEncryptionKey(*key);
  stream.SetSize(int64_t(plain.size()));
  std::memcpy(stream.GetMemory(), plain.data(), plain.size());
  stream.SetPosition(0);
  stream.Encrypt(int32_t(plain.size()));
  return std::vector<uint8_t>(stream.GetMemory(), stream.GetMemory() + plain.size());
}

// A plain header without the two fields that recovery itself changes.
std::vector<uint8_t> withoutCounterAndFlag(std::vector<uint8_t> plain) {
  std::memset(plain.data() + kChangeCounterAt, 0, 4);
  plain[kWriteFlagAt] = 0;
  return plain;
}

}  // namespace

TBRNStatementUndo RollBackInterruptedStatement(TBRNFileManager& files, const std::string& folder,
                                               const std::string& journalName,
                                               const TBRNDigest* key, bool onlyGoneOwner) {
  const std::string path = folder + journalName;
  std::map<std::string, JournaledFile> journaled;
  JournaledCommit commit;
  JournaledStatement statement;
  bool wellFormed = false;
  bool ended = false;
  {
    // Other processes opening the table read the journal's first record
    // without the table's locks (StatementJournalOwnerGone): their moments
    // with the file are waited out rather than fail this recovery.
    std::unique_ptr<TBRNFileStream> journal = OpenUnlockedFile(files, path, true);
    if (journal == nullptr) return TBRNStatementUndo::Nothing;
    // A statement still at work holds the journal's owner lock until it
    // has ended: its journal is left alone.
    if (onlyGoneOwner && OwnerLockHeld(*journal)) return TBRNStatementUndo::Nothing;
    wellFormed = readJournal(readAll(*journal), journaled, ended, commit, &statement);
  }
  auto drop = [&] {
    DeleteUnlockedFile(files, path);
    return TBRNStatementUndo::Nothing;
  };
  // A journal whose statement's first record never got written held no
  // write yet: nothing to undo.
  if (!wellFormed || !statement.Present || ended || journaled.empty()) return drop();
  struct Target {
    JournaledFile* File = nullptr;
    std::unique_ptr<TBRNFileStream> Stream;
    std::vector<uint8_t> Current;  // plain
    bool Enciphered = false;
  };
  std::vector<Target> targets;
  bool anyLost = false;
  for (auto& [name, file] : journaled) {
    if (!files.FileExists(folder + name)) return drop();
    Target target;
    target.File = &file;
    // Shared: under the table's Transaction and Write locks nothing else
    // writes the files or reads them, while the managers of this process
    // and others may hold them open between their statements.
    target.Stream = files.OpenFile(folder + name, false, false, false);
    if (!file.Header.empty()) {
      // The file must carry a header of the statement's (or the one
      // before it), whatever its counter and flag: else it has moved on.
      std::vector<uint8_t> raw(file.Header.size());
      target.Stream->Seek(0, 0);
      if (target.Stream->GetSize() < int64_t(raw.size()) ||
          target.Stream->Read(raw.data(), int32_t(raw.size())) != int32_t(raw.size()) ||
          !decipherHeader(raw, key, target.Current, target.Enciphered))
        return drop();
      const std::vector<uint8_t> current = withoutCounterAndFlag(target.Current);
      // The statement's headers (and the one before it), plain, without
      // the counter and flag that its put-back writes anew.
      std::vector<std::vector<uint8_t>> plainHeaders;
      std::vector<const std::vector<uint8_t>*> rawHeaders;
      auto note = [&](const std::vector<uint8_t>& header) {
        rawHeaders.push_back(&header);
        std::vector<uint8_t> plain;
        bool enciphered = false;
        if (header.size() == raw.size() && decipherHeader(header, key, plain, enciphered))
          plainHeaders.push_back(withoutCounterAndFlag(std::move(plain)));
      };
      note(file.Header);
      for (const auto& header : file.Flagged) note(header);
      for (const auto& header : file.Cleared) note(header);
      std::vector<const std::vector<uint8_t>*> plainOnes;
      for (const auto& header : plainHeaders) plainOnes.push_back(&header);
      // Or a header write of the statement or of its put-back that landed
      // in part: the first bytes of one of them over the rest of another.
      const bool known =
          std::find(plainHeaders.begin(), plainHeaders.end(), current) != plainHeaders.end() ||
          (!target.Enciphered && tornFromHeaders(current, plainOnes)) ||
          tornFromHeaders(raw, rawHeaders);
      if (!known) return drop();
    }
    anyLost = anyLost || file.Lost;
    targets.push_back(std::move(target));
  }
  // Every file flagged before any old block goes back, every block back
  // before any header loses the flag: a stop half way leaves the table
  // asking for this recovery again, with the journal still there.
  for (Target& target : targets) {
    if (target.Current.empty()) continue;
    std::vector<uint8_t> flagged = target.Current;
    flagged[kWriteFlagAt] = 1;
    const std::vector<uint8_t> raw = encipherHeader(flagged, key, target.Enciphered);
    target.Stream->Seek(0, 0);
    target.Stream->Write(raw.data(), int32_t(raw.size()));
    target.Stream->Flush();
  }
  if (anyLost) return TBRNStatementUndo::NotKept;
  for (Target& target : targets) {
    TBRNFileStream& stream = *target.Stream;
    for (const JournaledRun& run : target.File->Runs) {
      stream.Seek(0, run.Offset);
      stream.Write(run.Bytes.data(), int32_t(run.Bytes.size()));
    }
    if (stream.GetSize() != target.File->Size) stream.SetSize(target.File->Size);
    stream.Flush();
  }
  for (Target& target : targets) {
    if (target.Current.empty()) continue;
    std::vector<uint8_t> old;
    bool enciphered = false;
    if (!decipherHeader(target.File->Header, key, old, enciphered)) continue;
    // The counter moves on from the one the file carries: a reader that
    // saw the statement's flushed rows holds one of its values.
    int32_t counter = 0;
    std::memcpy(&counter, target.Current.data() + kChangeCounterAt, sizeof counter);
    IncrementCounter(counter, 1);
    std::memcpy(old.data() + kChangeCounterAt, &counter, sizeof counter);
    old[kWriteFlagAt] = 0;
    const std::vector<uint8_t> raw = encipherHeader(old, key, enciphered);
    target.Stream->Seek(0, 0);
    target.Stream->Write(raw.data(), int32_t(raw.size()));
    target.Stream->Flush();
  }
  targets.clear();
  DeleteUnlockedFile(files, path);
  return TBRNStatementUndo::Undone;
}

std::string FlushJournalCommitRecord(TBRNFileManager& files, const std::string& path) {
  std::map<std::string, JournaledFile> journaled;
  bool ended = false;
  JournaledCommit commit;
  {
    std::unique_ptr<TBRNFileStream> journal = files.OpenFile(path, false, true, false);
    if (!readJournal(readAll(*journal), journaled, ended, commit)) return std::string();
  }
  return ended ? std::string() : commit.Path;
}

bool StatementJournalOwnerGone(TBRNFileManager& files, const std::string& path) {
  std::vector<uint8_t> bytes;
  std::unique_ptr<TBRNFileStream> journal;
  try {
    journal = files.OpenFile(path, false, true, false);
    // The owner's record comes first and is short.
    bytes.resize(size_t(std::min<int64_t>(journal->GetSize(), 4096)));
    journal->Seek(0, 0);
    if (!bytes.empty()) bytes.resize(size_t(std::max(0, journal->Read(bytes.data(), int32_t(bytes.size())))));
  } catch (const EBRNException&) {
    // Gone already (its statement ended) or not to be read: nothing to do.
    return false;
  }
  std::map<std::string, JournaledFile> journaled;
  bool ended = false;
  JournaledCommit commit;
  JournaledStatement statement;
  readJournal(bytes, journaled, ended, commit, &statement);
  // A journal without its first record held no write yet (it may be a live
  // statement's, made a moment ago): a writer's recovery, which has the
  // table to itself, drops it.
  if (!statement.Present) return false;
  // Its owner took the lock before it wrote that record and holds it until
  // the statement has ended.
  return !OwnerLockHeld(*journal);
}

}  // namespace brn
