/*
 * Keeps a table of file objects, sorted by name, through which streams are created, opened,
 * renamed, deleted and released. The manager's Files vector owns each TBRNFile, and each file
 * lists its open streams so that the manager's destructor can detach them. A stream's destructor
 * unregisters the stream from its file and asks the manager to release the file, which closes one
 * opener and may drop or delete the file. Files also hold byte-range locks keyed by start offset,
 * and TBRNKeptHandle lets a closed file's handle be kept for a later opening under a process-wide
 * cap. A per-thread TBRNFolderSyncBatch gathers folder syncs so that each folder is synced once.
 */
#include "foundation/files/file_manager.h"

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <utility>

#include "foundation/core/numeric_helpers.h"
#include "foundation/files/path_helpers.h"
#include "foundation/files/shared_counters.h"
#include "foundation/text/environment.h"
#include "foundation/text/exception.h"
#include "foundation/text/string_helpers.h"
#include "foundation/text/string_list.h"
#include "platform/os_file.h"

namespace brn {

namespace {

// The raisers are virtual; one that an override let return would break
// every caller that counts on them not returning.
[[noreturn]] void raiserReturned() {
  throw std::logic_error("A file error raiser returned");
}

// The code of every EBRNException the manager raises.
constexpr int32_t kFileErrorCode = 600;
// Files starts at 512 entries and then grows in steps of 128 (see reserveOneMore).
constexpr int32_t kInitialFileCapacity = 512;
constexpr int32_t kFileCapacityStep = 128;

using FileGuard = std::lock_guard<TBRNCriticalSection>;

// Names compare as the file system compares them: byte for byte, with both
// separators the same.
//
// The names of one folder share a long prefix (the folder's path, and for
// temporary tables the computer, process and database names), and every
// open, create and release searches the sorted list: equal bytes are equal
// after the mapping too, so runs of them are skipped eight at a time and
// only a differing byte is mapped.
int compareNames(std::string_view a, std::string_view b) {
  const size_t count = a.size() < b.size() ? a.size() : b.size();
  size_t i = 0;
  while (i < count) {
    while (i + 8 <= count && std::memcmp(a.data() + i, b.data() + i, 8) == 0) i += 8;
    if (i == count) break;
    if (a[i] != b[i]) {
      // A backslash compares as a forward slash, so "a\b" and "a/b" are equal. Bytes compare
      // unsigned.
      auto ca = static_cast<unsigned char>(a[i] == '\\' ? '/' : a[i]);
      auto cb = static_cast<unsigned char>(b[i] == '\\' ? '/' : b[i]);
      if (ca != cb) return ca < cb ? -1 : 1;
    }
    ++i;
  }
  // When one name is a prefix of the other, the shorter sorts first.
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;
}

// Binary search over count sorted entries; compareAt(i) orders entry i
// against the key. true with the entry's index, else false with the
// insertion point.
template <typename Compare>
bool searchSorted(size_t count, Compare compareAt, int32_t& index) {
  int32_t low = 0, high = int32_t(count) - 1;
  while (low <= high) {
    // Taking half the span instead of (low + high) / 2 keeps the sum from overflowing.
    int32_t middle = low + (high - low) / 2;
    int comparison = compareAt(size_t(middle));
    if (comparison < 0) {
      low = middle + 1;
    } else if (comparison > 0) {
      high = middle - 1;
    } else {
      index = middle;
      return true;
    }
  }
  // On a miss low is the place where the key would go and keep the order; for an empty table it is
  // 0.
  index = low;
  return false;
}

// Capacities grow in fixed steps, from a first allocation of initial.
template <typename T>
void reserveOneMore(std::vector<T>& items, int32_t initial, int32_t step) {
  // Room is made only when the vector is full; the first allocation is initial (512 for Files).
  // Reserving ahead lets InsertFile's later insert find room.
  if (items.size() < items.capacity()) return;
  int32_t capacity = int32_t(items.capacity());
  items.reserve(size_t(capacity == 0 ? initial : RoundUpToMultiple(capacity + 1, step)));
}

}  // namespace

// ---- TBRNFile

namespace {
// fetch_add gives every file object a distinct serial, starting at 1, on whatever thread it is
// made; GetFileIdentity shows it after a '#'.
std::atomic<uint64_t> nextFileSerial{1};
}  // namespace

TBRNFile::TBRNFile(TBRNFileManager* manager)
    : Manager(manager), Serial(nextFileSerial.fetch_add(1, std::memory_order_relaxed)) {}

TBRNFile::~TBRNFile() = default;

std::unique_ptr<TBRNFileStream> TBRNFile::NewStream(bool readOnly) {
  FileGuard guard(CriticalSection);
  std::unique_ptr<TBRNFileStream> stream = Manager->CreateFileStream(this);
  // The stream is listed in streams_ and OpenCount raised under the file's section, so the
  // manager's destructor can detach it and Close can count it down.
  streams_.push_back(stream.get());
  ++OpenCount;
  stream->Exclusive = Exclusive;
  stream->ReadOnly = readOnly;
  return stream;
}

std::unique_ptr<TBRNFileStream> TBRNFile::CreateNew() {
  return NewStream(false);
}

std::unique_ptr<TBRNFileStream> TBRNFile::Open(bool readOnly) {
  FileGuard guard(CriticalSection);
  // A read-only file, whether by ReadOnly or FileReadOnly, forces a read-only stream whatever the
  // caller asks.
  return NewStream(ReadOnly || FileReadOnly || readOnly);
}

std::unique_ptr<TBRNFileStream> TBRNFile::OpenIfThere(bool readOnly) {
  return Open(readOnly);
}

void TBRNFile::Close() {
  FileGuard guard(CriticalSection);
  // OpenCount never drops below 0.
  if (OpenCount > 0) --OpenCount;
}

void TBRNFile::Rename(const std::string& newName) {
  FileGuard guard(CriticalSection);
  Name = newName;
}

void TBRNFile::Delete() {}

void TBRNFile::Flush() {}

void TBRNFile::LeaveNameToRename() {}

bool TBRNFile::SetAside(TBRNKeptHandle&) { return false; }

bool TBRNFile::TakeUp(TBRNKeptHandle&, bool) {
  return false;
}

// ---- TBRNKeptHandle

namespace {

// Handles kept by every TBRNKeptHandle of the process.
std::atomic<int32_t> gKeptHandles{0};

}  // namespace

// Computed once per process. It is 256 when the limit cannot be read or is unlimited, else a
// quarter of the soft limit capped at 4096: a limit of 1024 allows 256 kept handles, and one of
// 65536 allows 4096.
int32_t TBRNKeptHandle::MaxKept() {
  // A quarter of the handles the process may open, so that kept handles
  // never crowd out the openings that work needs.
  static const int32_t max = [] {
    struct rlimit limit = {};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 256;
    return int32_t(std::min<rlim_t>(limit.rlim_cur / 4, 4096));
  }();
  return max;
}

bool TBRNKeptHandle::Keep(const std::string& name, TOSFileHandle handle,
                          const TOSFileIdentity& identity, bool readOnly) noexcept {
  // A handle held before is closed first. The global count is raised before the cap check, so two
  // threads cannot both pass on the same last slot. It is undone when over the cap or when the
  // name copy fails; on false the handle is neither stored nor closed.
  Drop();
  if (gKeptHandles.fetch_add(1, std::memory_order_relaxed) >= MaxKept()) {
    gKeptHandles.fetch_sub(1, std::memory_order_relaxed);
    return false;
  }
  try {
    Name = name;
  } catch (...) {
    gKeptHandles.fetch_sub(1, std::memory_order_relaxed);
    return false;
  }
  Handle = handle;
  Identity = identity;
  ReadOnly = readOnly;
  WriteProtected = false;
  return true;
}

TOSFileHandle TBRNKeptHandle::Release() noexcept {
  // The handle comes back without being closed and leaves the global count; a second Release
  // answers InvalidOSFileHandle.
  if (Handle == InvalidOSFileHandle) return InvalidOSFileHandle;
  gKeptHandles.fetch_sub(1, std::memory_order_relaxed);
  return std::exchange(Handle, InvalidOSFileHandle);
}

void TBRNKeptHandle::Drop() noexcept {
  if (Handle != InvalidOSFileHandle) OSCloseFile(Release());
}

void TBRNKeptHandle::DropWhenReplaced() noexcept {
  if (Handle == InvalidOSFileHandle) return;
  try {
    // The handle is closed only when the name no longer leads to the kept identity.
    if (!OSPathLeadsTo(OSNativePath(Name).c_str(), Identity)) Drop();
  } catch (...) {
    // Only memory for the path: the handle stays for the next look.
  }
}

const TBRNFileLock* TBRNFile::FindLock(int64_t offset) const {
  auto found = Locks.find(offset);
  return found == Locks.end() ? nullptr : &found->second;
}

void TBRNFile::AddLock(TBRNFileLocks::const_iterator hint, const TBRNFileLock& lock) {
  // The node of the last dropped lock is reused when there is one, so taking and releasing a lock
  // around each statement costs no map allocation. hint is the position the caller found with
  // lower_bound.
  if (spareLock_.empty()) {
    Locks.emplace_hint(hint, lock.StartOffset, lock);
    return;
  }
  spareLock_.key() = lock.StartOffset;
  spareLock_.mapped() = lock;
  // No lock starts there (the caller has made sure), so the node goes in
  // and the handle is left empty.
  Locks.insert(hint, std::move(spareLock_));
}

void TBRNFile::DropLock(TBRNFileLocks::iterator found) {
  // The node is extracted rather than erased and becomes the spare for the next AddLock, replacing
  // any spare held before.
  spareLock_ = Locks.extract(found);
}

// The range locks of a file are taken and released around every statement
// by every session of the process, each holding the section for a few
// instructions: they enter it briefly.
bool TBRNFile::LockRange(int64_t offset, int64_t length) {
  // Negative offsets or lengths, and a range whose last byte would pass INT64_MAX, are refused.
  // With length 0, end is offset - 1: only a lock reaching offset from before, or one starting at
  // offset, refuses it.
  if (offset < 0 || length < 0 || (length > 0 && offset > INT64_MAX - (length - 1))) return false;
  TBRNBriefSectionGuard guard(CriticalSection);
  int64_t end = offset + length - 1;
  // The first lock starting at or after offset, and the one before it.
  auto next = Locks.lower_bound(offset);
  // A lock starting inside the range overlaps it: locking 100..109 fails when a lock starts at
  // 105.
  if (next != Locks.end() && next->second.StartOffset <= end) return false;
  // The lock before may reach into the range: one covering 90..100 blocks a range starting at 100.
  if (next != Locks.begin() && std::prev(next)->second.EndOffset >= offset) return false;
  // This matters for an empty range. The map is keyed by start, and the two checks above let an
  // empty range pass at an occupied start.
  if (next != Locks.end() && next->first == offset) return false;
  AddLock(next, TBRNFileLock{offset, end, length});
  return true;
}

// The lock is found by its start alone, so the one starting at offset is removed whatever its
// length.
bool TBRNFile::UnlockRange(int64_t offset, int64_t /*length*/) {
  TBRNBriefSectionGuard guard(CriticalSection);
  auto found = Locks.find(offset);
  if (found == Locks.end()) return false;
  DropLock(found);
  return true;
}

bool TBRNFile::LockGroupedByte(int64_t offset, int64_t groupOffset, int64_t groupLength,
                               int64_t owner) {
  // The byte must lie in the group and the owner outside it. For group offset 1000 and length 100,
  // offset 1050 with owner 5 is accepted, but owner 1020 is refused.
  if (groupOffset < 0 || groupLength <= 0 || offset < groupOffset ||
      offset - groupOffset >= groupLength || owner < 0 ||
      (owner >= groupOffset && owner - groupOffset < groupLength)) {
    return false;
  }
  TBRNBriefSectionGuard guard(CriticalSection);
  // The qualified call runs the base LockRange, not an override. The new one-byte lock is then
  // tagged with its group and owner.
  if (!TBRNFile::LockRange(offset, 1)) return false;
  TBRNFileLock& lock = Locks.at(offset);
  lock.Group = groupOffset;
  lock.Owner = owner;
  return true;
}

bool TBRNFile::IsRangeLocked(int64_t offset, int64_t length) {
  // The same overlap test as LockRange; an empty or negative range never counts as locked.
  if (offset < 0 || length <= 0 || offset > INT64_MAX - (length - 1)) return false;
  TBRNBriefSectionGuard guard(CriticalSection);
  const int64_t end = offset + length - 1;
  auto next = Locks.lower_bound(offset);
  if (next != Locks.end() && next->second.StartOffset <= end) return true;
  return next != Locks.begin() && std::prev(next)->second.EndOffset >= offset;
}

bool TBRNFile::CanNarrowTo(const TBRNFileLock& range, const std::vector<int64_t>& keep) {
  // Every kept byte must lie inside the range, and the list must be strictly ascending, which
  // rules out duplicates. An empty list passes, so narrowing to nothing just drops the lock.
  for (size_t i = 0; i < keep.size(); ++i) {
    if (keep[i] < range.StartOffset || keep[i] > range.EndOffset) return false;
    if (i > 0 && keep[i] <= keep[i - 1]) return false;
  }
  return true;
}

bool TBRNFile::NarrowRange(int64_t offset, const std::vector<int64_t>& keep) {
  FileGuard guard(CriticalSection);
  auto found = Locks.find(offset);
  if (found == Locks.end()) return false;
  // The checks come before DropLock, so a refused narrowing leaves the range lock whole. The
  // one-byte locks lie inside the dropped range, which no other lock overlapped.
  if (!CanNarrowTo(found->second, keep)) return false;
  DropLock(found);
  for (int64_t byte : keep) Locks.emplace(byte, TBRNFileLock{byte, byte, 1});
  return true;
}

std::string TBRNFile::LastOSErrorText() {
  return OSErrorMessage(errno);
}

void TBRNFile::CheckTransferCount(int32_t count) {
  // A count of zero is allowed; only a negative one raises.
  if (count < 0) throw std::out_of_range("File transfer with a negative count");
}

// After the count check: the transfer lies inside the array.
static void checkArrayRange(size_t arraySize, int32_t offset, int32_t count) {
  // count is compared with the room left after offset rather than added to it, so nothing
  // overflows: a 10-byte array takes offset 4 with count 6 but not count 7.
  if (offset < 0 || size_t(offset) > arraySize || size_t(count) > arraySize - size_t(offset)) {
    throw std::out_of_range("File transfer outside the byte array");
  }
}

// Origin 0 takes offset as the target, 1 adds it to position and 2 adds it to size, with the sum
// checked for overflow. A negative target is not refused here.
int64_t TBRNFile::SeekTarget(uint8_t origin, int64_t offset, int64_t position, int64_t size) {
  int64_t base;
  switch (origin) {
    case 0:
      return offset;
    case 1:
      base = position;
      break;
    case 2:
      base = size;
      break;
    default:
      throw std::invalid_argument("Seek with an unknown origin");
  }
  int64_t target;
  if (__builtin_add_overflow(base, offset, &target)) {
    throw std::out_of_range("Seek beyond the range of file positions");
  }
  return target;
}

int32_t TBRNFile::ReadIntoArray(TBRNBytes& bytes, int32_t offset, int32_t count) {
  CheckTransferCount(count);
  checkArrayRange(bytes.size(), offset, count);
  return Read(bytes.data() + offset, count);
}

int32_t TBRNFile::ReadAt(int64_t offset, void* buffer, int32_t count) {
  (void)offset;
  (void)buffer;
  // The count is checked before the refusal, so a negative count still raises rather than
  // returning -1 with ENOTSUP.
  CheckTransferCount(count);
  errno = ENOTSUP;
  return -1;
}

int32_t TBRNFile::WriteFromArray(const TBRNBytes& bytes, int32_t offset, int32_t count) {
  CheckTransferCount(count);
  checkArrayRange(bytes.size(), offset, count);
  return Write(bytes.data() + offset, count);
}

void TBRNFile::RaiseOSError() {
  // errno is read first, before any formatting can change it.
  std::string osText = OSErrorMessage(errno);
  Manager->RaiseError(FormatText("Error on the file %s (OS Error: %s)", {Name, osText}));
  raiserReturned();
}

void TBRNFile::RaiseCreateError(const std::string& osText) {
  Manager->RaiseCreateError(Name, osText);
  raiserReturned();
}

void TBRNFile::RaiseOpenError(const std::string& osText) {
  Manager->RaiseOpenError(Name, osText);
  raiserReturned();
}

void TBRNFile::RaiseRenameError(const std::string& newName, const std::string& osText) {
  Manager->RaiseRenameError(Name, newName, osText);
  raiserReturned();
}

void TBRNFile::RaiseDeleteError(const std::string& osText) {
  Manager->RaiseDeleteError(Name, osText);
  raiserReturned();
}

void TBRNFile::RaiseReadError(const std::string& osText) {
  Manager->RaiseReadError(Name, osText);
  raiserReturned();
}

void TBRNFile::RaiseWriteError(const std::string& osText) {
  Manager->RaiseWriteError(Name, osText);
  raiserReturned();
}

void TBRNFile::RaiseFlushError(const std::string& osText) {
  Manager->RaiseFlushError(Name, osText);
  raiserReturned();
}

// ---- TBRNFileManager

TBRNFileManager::TBRNFileManager(TBRNEnvironment* environment) : Environment(environment) {}

TBRNFileManager::~TBRNFileManager() {
  FileGuard guard(CriticalSection);
  // Streams still open lose their file instead of keeping a pointer to freed
  // memory.
  for (const std::unique_ptr<TBRNFile>& file : Files) {
    FileGuard fileGuard(file->CriticalSection);
    for (TBRNFileStream* stream : file->streams_) stream->File = nullptr;
    file->streams_.clear();
  }
  Files.clear();
}

// The base manager answers as an in-memory, case-matching manager without exclusive access. These
// answers steer the create, open, take-up and release paths below.
bool TBRNFileManager::GetExclusiveAccess() {
  return false;
}
bool TBRNFileManager::GetInMemory() {
  return true;
}
bool TBRNFileManager::GetMatchCase() {
  return true;
}
// Both limits are 2000000000 bytes.
int64_t TBRNFileManager::GetMaxRowsetFileSize() {
  return 2000000000;
}
int64_t TBRNFileManager::GetMaxTableFileSize() {
  return 2000000000;
}

std::unique_ptr<TBRNFileStream> TBRNFileManager::CreateFileStream(TBRNFile* file) {
  return std::make_unique<TBRNFileStream>(file);
}

void TBRNFileManager::RaiseError(const std::string& text) {
  // Every raiser ends here, throwing error 600 with the text wrapped in "File manager error
  // (...)".
  throw EBRNException(kFileErrorCode, FormatText("File manager error (%s)", {text}));
}

void TBRNFileManager::RaiseCreateError(const std::string& name, const std::string& osText) {
  RaiseError(FormatText("Cannot create file %s (OS Error: %s)", {name, osText}));
  raiserReturned();
}

void TBRNFileManager::RaiseOpenError(const std::string& name, const std::string& osText) {
  RaiseError(FormatText("Cannot open file %s (OS Error: %s)", {name, osText}));
  raiserReturned();
}

void TBRNFileManager::RaiseAccessDenied(const std::string& name) {
  RaiseError(FormatText("Access denied to the file %s", {name}));
  raiserReturned();
}

void TBRNFileManager::RaiseNotFound(const std::string& name) {
  RaiseError(FormatText("File %s not found", {name}));
  raiserReturned();
}

void TBRNFileManager::RaiseRenameError(const std::string& oldName, const std::string& newName,
                                       const std::string& osText) {
  RaiseError(
      FormatText("Cannot rename the file %s to %s (OS Error: %s)", {oldName, newName, osText}));
  raiserReturned();
}

void TBRNFileManager::RaiseDeleteError(const std::string& name, const std::string& osText) {
  RaiseError(FormatText("Cannot delete the file %s (OS Error: %s)", {name, osText}));
  raiserReturned();
}

void TBRNFileManager::RaiseReadError(const std::string& name, const std::string& osText) {
  RaiseError(FormatText("Cannot read from the file %s (OS Error: %s)", {name, osText}));
  raiserReturned();
}

void TBRNFileManager::RaiseWriteError(const std::string& name, const std::string& osText) {
  RaiseError(FormatText("Cannot write to the file %s (OS Error: %s)", {name, osText}));
  raiserReturned();
}

void TBRNFileManager::RaiseFlushError(const std::string& name, const std::string& osText) {
  RaiseError(FormatText("Cannot flush the file %s (OS Error: %s)", {name, osText}));
  raiserReturned();
}

void TBRNFileManager::ListFiles(const std::string& mask, bool withExtensions,
                                TBRNStringsList& list) {
  FileGuard guard(CriticalSection);
  bool matchCase = GetMatchCase();
  // Both separators name the same folder, as in the table's order.
  std::string slashedMask = OSNativePath(mask);
  for (const std::unique_ptr<TBRNFile>& file : Files) {
    // Each name goes through OSNativePath like the mask, so their separators agree. Only the
    // file-name part is listed, and it loses its extension when withExtensions is false.
    if (!MatchWildcard(OSNativePath(file->Name), slashedMask, matchCase)) continue;
    std::string name = ExtractPathFileName(file->Name);
    list.Add(withExtensions ? name : RemoveFileExtension(name, ""));
  }
}

bool TBRNFileManager::FileExists(const std::string& name) {
  FileGuard guard(CriticalSection);
  int32_t index;
  // The answer comes from the table only.
  return FindFile(name, index);
}

int64_t TBRNFileManager::GetFileCreated(const std::string& name) {
  FileGuard guard(CriticalSection);
  TBRNFile* file = RegisteredFile(name);
  // An unregistered name gives 0 here, as it does for the modified time and the size.
  return file ? file->GetCreated() : 0;
}

int64_t TBRNFileManager::GetFileModified(const std::string& name) {
  FileGuard guard(CriticalSection);
  TBRNFile* file = RegisteredFile(name);
  return file ? file->GetModified() : 0;
}

int64_t TBRNFileManager::GetFileSize(const std::string& name) {
  FileGuard guard(CriticalSection);
  TBRNFile* file = RegisteredFile(name);
  return file ? file->GetSize() : 0;
}

// The base manager has no folders: every folder check and change succeeds.
bool TBRNFileManager::DirectoryExists(const std::string&) {
  return true;
}
bool TBRNFileManager::ForceDirectory(const std::string&) {
  return true;
}
bool TBRNFileManager::RemoveDirectory(const std::string&) {
  return true;
}

bool TBRNFileManager::FindFile(std::string_view name, int32_t& index) const {
  // Binary search by compareNames. On a miss, index is the insertion point that the create and
  // open paths use to keep the table sorted.
  auto compareAt = [&](size_t i) { return compareNames(Files[i]->Name, name); };
  return searchSorted(Files.size(), compareAt, index);
}

TBRNFile* TBRNFileManager::RegisteredFile(const std::string& name) {
  int32_t index;
  return FindFile(name, index) ? Files[size_t(index)].get() : nullptr;
}

void TBRNFileManager::InsertFile(std::unique_ptr<TBRNFile> file, int32_t index) {
  // The room was made before the file was created or opened, so the insert
  // cannot fail and lose the file.
  Files.insert(Files.begin() + index, std::move(file));
}

std::unique_ptr<TBRNFile> TBRNFileManager::RemoveFileAt(int32_t index) {
  // Ownership passes to the caller: dropping the result frees the file object.
  std::unique_ptr<TBRNFile> file = std::move(Files[size_t(index)]);
  Files.erase(Files.begin() + index);
  return file;
}

std::unique_ptr<TBRNFileStream> TBRNFileManager::CreateFile(const std::string& name, bool exclusive,
                                                            bool temporary, bool hidden) {
  return createFile(name, exclusive, temporary, hidden, false);
}

std::unique_ptr<TBRNFileStream> TBRNFileManager::CreateScratchFile(const std::string& name) {
  return createFile(name, true, true, false, true);
}

std::unique_ptr<TBRNFileStream> TBRNFileManager::createFile(const std::string& name, bool exclusive,
                                                            bool temporary, bool hidden,
                                                            bool scratch) {
  FileGuard guard(CriticalSection);
  int32_t index;
  if (FindFile(name, index)) {
    TBRNFile* file = Files[size_t(index)].get();
    // An existing name is created again only while no stream holds it. Its flags are replaced
    // before CreateNew, so a temporary or scratch re-creation takes effect.
    if (file->OpenCount != 0) RaiseAccessDenied(name);
    file->Exclusive = exclusive;
    file->Temporary = temporary;
    file->Hidden = hidden;
    file->Scratch = scratch;
    return file->CreateNew();
  }
  // Room is reserved before the file object exists, and the file enters the table only after
  // CreateNew returned, so a failed creation leaves no entry.
  reserveOneMore(Files, kInitialFileCapacity, kFileCapacityStep);
  std::unique_ptr<TBRNFile> file(CreateFileObject());
  file->Name = name;
  file->Exclusive = exclusive;
  file->Temporary = temporary;
  file->Hidden = hidden;
  file->Scratch = scratch;
  std::unique_ptr<TBRNFileStream> stream = file->CreateNew();
  // index is still the insertion point: the manager's section has been held since FindFile.
  InsertFile(std::move(file), index);
  return stream;
}

std::unique_ptr<TBRNFileStream> TBRNFileManager::OpenFileIfThere(const std::string& name,
                                                                 bool exclusive, bool readOnly,
                                                                 bool hidden) {
  FileGuard guard(CriticalSection);
  int32_t index;
  if (FindFile(name, index)) return OpenFile(name, exclusive, readOnly, hidden);
  // An in-memory manager answers nullptr for an unknown name. Otherwise a new file object is tried
  // and registered only when OpenIfThere gave a stream.
  if (GetInMemory()) return nullptr;
  reserveOneMore(Files, kInitialFileCapacity, kFileCapacityStep);
  std::unique_ptr<TBRNFile> file(CreateFileObject());
  file->Name = name;
  file->Exclusive = exclusive;
  file->Hidden = hidden;
  std::unique_ptr<TBRNFileStream> stream = file->OpenIfThere(readOnly);
  if (stream == nullptr) return nullptr;
  InsertFile(std::move(file), index);
  return stream;
}

std::unique_ptr<TBRNFileStream> TBRNFileManager::OpenFile(const std::string& name, bool exclusive,
                                                          bool readOnly, bool hidden) {
  FileGuard guard(CriticalSection);
  int32_t index;
  if (FindFile(name, index)) {
    TBRNFile* file = Files[size_t(index)].get();
    // With no stream open, the caller's exclusive and hidden flags take over; with streams open,
    // exclusive access on either side is refused.
    if (file->OpenCount == 0) {
      file->Exclusive = exclusive;
      file->Hidden = hidden;
    } else if (file->Exclusive || exclusive) {
      RaiseAccessDenied(name);
    }
    return file->Open(readOnly);
  }
  // An in-memory manager has nothing beyond its table, so an unknown name raises not found.
  if (GetInMemory()) RaiseNotFound(name);
  reserveOneMore(Files, kInitialFileCapacity, kFileCapacityStep);
  std::unique_ptr<TBRNFile> file(CreateFileObject());
  file->Name = name;
  file->Exclusive = exclusive;
  file->Hidden = hidden;
  std::unique_ptr<TBRNFileStream> stream = file->Open(readOnly);
  InsertFile(std::move(file), index);
  return stream;
}

std::unique_ptr<TBRNFileStream> TBRNFileManager::OpenFile(const std::string& name, bool readOnly,
                                                          TBRNKeptHandle& kept) {
  // The kept handle is tried first. When it cannot serve, it is closed and the name is opened
  // afresh, non-exclusive and not hidden.
  if (std::unique_ptr<TBRNFileStream> stream = TakeUpFile(name, readOnly, kept)) return stream;
  kept.Drop();
  return OpenFile(name, false, readOnly, false);
}

std::unique_ptr<TBRNFileStream> TBRNFileManager::TakeUpFile(const std::string& name, bool readOnly,
                                                            TBRNKeptHandle& kept,
                                                            bool nameCurrent) {
  // takenUp_ is cleared first, so afterwards it tells whether this call used the handle.
  kept.takenUp_ = false;
  if (!kept.Held() || kept.Name != name) return nullptr;
  FileGuard guard(CriticalSection);
  int32_t index;
  // Another opening of the name in this process has the file open
  // already: its handle serves, this one goes.
  if (FindFile(name, index) || GetInMemory() || GetExclusiveAccess()) return nullptr;
  reserveOneMore(Files, kInitialFileCapacity, kFileCapacityStep);
  std::unique_ptr<TBRNFile> file(CreateFileObject());
  file->Name = name;
  // On false the new file object is freed unregistered; what remains in kept is up to the file's
  // TakeUp.
  if (!file->TakeUp(kept, nameCurrent)) return nullptr;
  kept.takenUp_ = true;
  std::unique_ptr<TBRNFileStream> stream = file->Open(readOnly);
  InsertFile(std::move(file), index);
  return stream;
}

void TBRNFileManager::CloseKeepingHandle(std::unique_ptr<TBRNFileStream> stream,
                                         TBRNKeptHandle& kept) {
  // A handle kept before is closed first. The file may set its handle aside only when this stream
  // is its sole, unpinned opener and the file is shared, neither temporary nor scratch, and
  // without range locks.
  kept.Drop();
  if (stream == nullptr) return;
  FileGuard guard(CriticalSection);
  if (TBRNFile* file = stream->File;
      file != nullptr && !GetInMemory() && !GetExclusiveAccess() && stream->AcquireCount == 0) {
    FileGuard fileGuard(file->CriticalSection);
    if (file->OpenCount == 1 && !file->Exclusive && !file->Temporary && !file->Scratch &&
        file->Locks.empty())
      file->SetAside(kept);
  }
  // The stream is freed while the manager's section is still held; its destructor's ReleaseFile
  // enters that section again.
  stream.reset();
}

void TBRNFileManager::SyncFolderOf(const std::string&) {}

std::string TBRNFileManager::GetFileIdentity(const std::string& name) {
  FileGuard guard(CriticalSection);
  TBRNFile* file = RegisteredFile(name);
  // A '#' and the file object's serial, or empty for an unregistered name. A file deleted and
  // created again gets a new object and a new identity.
  return file != nullptr ? "#" + std::to_string(file->Serial) : std::string();
}

std::string TBRNFileManager::GetBootId() {
  // Read once per process; trailing line ends are cut, and a missing or unreadable file leaves it
  // empty.
  static const std::string bootId = [] {
    std::string id;
    if (std::FILE* file = std::fopen("/proc/sys/kernel/random/boot_id", "r")) {
      char text[64] = {};
      if (std::fgets(text, sizeof text, file) != nullptr) id = text;
      std::fclose(file);
    }
    while (!id.empty() && (id.back() == '\n' || id.back() == '\r')) id.pop_back();
    return id;
  }();
  return bootId;
}

std::shared_ptr<TBRNSharedCounters> TBRNFileManager::OpenSharedCounters(const std::string& name) {
  return TBRNSharedCounters::InProcess(this, name);
}

// ---- TBRNFolderSyncBatch

namespace {

// The outermost open batch of the thread, which takes every note.
thread_local TBRNFolderSyncBatch* tOpenBatch = nullptr;

}  // namespace

TBRNFolderSyncBatch::TBRNFolderSyncBatch() : outer_(tOpenBatch) {
  // Only a thread's outermost batch becomes tOpenBatch; a nested one records it in outer_ and does
  // nothing on its own.
  if (outer_ == nullptr) tOpenBatch = this;
}

TBRNFolderSyncBatch::~TBRNFolderSyncBatch() {
  // A batch not yet ended syncs its notes here without raising, as a destructor cannot report the
  // failure. Nested and ended batches do nothing.
  if (ended_ || outer_ != nullptr) return;
  if (!detached_) tOpenBatch = nullptr;
  syncAll(false);
}

bool TBRNFolderSyncBatch::Detach() {
  // A nested batch cannot detach. Detaching takes the batch off the thread, so later Defers there
  // answer false and sync at once, while the batch keeps its notes for SyncDetached.
  if (outer_ != nullptr) return false;
  if (!ended_ && !detached_) tOpenBatch = nullptr;
  detached_ = true;
  return true;
}

void TBRNFolderSyncBatch::SyncDetached() {
  if (!detached_) throw std::logic_error("SyncDetached of a batch that was not detached");
  // A second SyncDetached, or one after End, does nothing.
  if (std::exchange(ended_, true)) return;
  syncAll(true);
}

bool TBRNFolderSyncBatch::NotedOnDisk() const {
  // True when no noted name belongs to an in-memory manager, including when there are no notes.
  return std::all_of(noted_.begin(), noted_.end(),
                     [](const TNoted& noted) { return !noted.Manager->GetInMemory(); });
}

void TBRNFolderSyncBatch::End() {
  // A nested batch's End only marks it ended. The outermost batch stops collecting and runs the
  // syncs once, raising the first failure after every folder has been tried.
  if (std::exchange(ended_, true) || outer_ != nullptr) return;
  if (!detached_) tOpenBatch = nullptr;
  syncAll(true);
}

bool TBRNFolderSyncBatch::Defer(TBRNFileManager* manager, const std::string& name) {
  TBRNFolderSyncBatch* batch = tOpenBatch;
  // false tells the caller to sync now. Otherwise one name is noted per manager and folder, so ten
  // files created in one folder cost one sync.
  if (batch == nullptr) return false;
  const std::string folder = ExtractPathDirectory(name);
  for (const TNoted& noted : batch->noted_) {
    if (noted.Manager == manager && ExtractPathDirectory(noted.Name) == folder) return true;
  }
  batch->noted_.push_back({manager, name});
  return true;
}

void TBRNFolderSyncBatch::syncAll(bool raise) {
  // The notes are taken out first, so the batch is left empty whatever the syncs do. A failing
  // sync does not stop the rest; only the first exception is kept.
  std::vector<TNoted> noted = std::move(noted_);
  noted_.clear();
  std::exception_ptr first;
  for (const TNoted& each : noted) {
    try {
      each.Manager->SyncFolderOf(each.Name);
    } catch (...) {
      if (first == nullptr) first = std::current_exception();
    }
  }
  if (raise && first != nullptr) std::rethrow_exception(first);
}

void TBRNFileManager::RenameFile(const std::string& oldName, const std::string& newName) {
  FileGuard guard(CriticalSection);
  int32_t index;
  // The new name must be free in the table, and an open file cannot be renamed.
  if (FindFile(newName, index)) RaiseAccessDenied(newName);
  if (FindFile(oldName, index)) {
    if (Files[size_t(index)]->OpenCount > 0) RaiseAccessDenied(oldName);
    // Out of the table while its name changes; back in at the place of the
    // name it ends up with, whether the rename succeeded or not.
    std::unique_ptr<TBRNFile> file = RemoveFileAt(index);
    try {
      file->Rename(newName);
    } catch (...) {
      FindFile(file->Name, index);
      InsertFile(std::move(file), index);
      throw;
    }
    FindFile(newName, index);
    InsertFile(std::move(file), index);
    return;
  }
  // On a disk-backed manager, an unregistered name is renamed through a throwaway file object that
  // never enters the table.
  if (GetInMemory()) RaiseNotFound(oldName);
  std::unique_ptr<TBRNFile> file(CreateFileObject());
  file->Name = oldName;
  file->Rename(newName);
}

void TBRNFileManager::DeleteFile(const std::string& name) {
  FileGuard guard(CriticalSection);
  int32_t index;
  if (FindFile(name, index)) {
    TBRNFile* file = Files[size_t(index)].get();
    // file->Delete runs before RemoveFileAt, so a failing delete raises with the file still
    // registered.
    if (file->OpenCount > 0) RaiseAccessDenied(name);
    file->Delete();
    RemoveFileAt(index);
    return;
  }
  // As with rename, a name unknown to a disk-backed manager is deleted through a file object that
  // is never registered.
  if (GetInMemory()) RaiseNotFound(name);
  std::unique_ptr<TBRNFile> file(CreateFileObject());
  file->Name = name;
  file->Delete();
}

void TBRNFileManager::ReleaseFile(TBRNFile* file) {
  FileGuard guard(CriticalSection);
  int32_t index;
  // A name that is not in the table, or is held by another object, is ignored.
  if (!FindFile(file->Name, index) || Files[size_t(index)].get() != file) return;
  if (file->OpenCount > 0) file->Close();
  if (file->OpenCount > 0) return;
  // Once the last opener is gone, a temporary file is taken out and deleted. On a disk-backed,
  // non-exclusive manager any other file leaves the table too, while an in-memory or exclusive
  // manager keeps it registered for later openings.
  if (file->Temporary) {
    RemoveFileAt(index)->Delete();
  } else if (!GetInMemory() && !GetExclusiveAccess()) {
    RemoveFileAt(index);
  }
}

// ---- TBRNFileStream

TBRNFileStream::TBRNFileStream(TBRNFile* file) : File(file) {}

TBRNFileStream::~TBRNFileStream() {
  // A stream freed while pinned would otherwise take the manager's lock
  // while holding the file's, against the order everyone else uses.
  while (AcquireCount > 0) Release();
  if (File == nullptr) return;  // detached: its manager and file are gone
  {
    FileGuard guard(File->CriticalSection);
    auto& streams = File->streams_;
    streams.erase(std::remove(streams.begin(), streams.end(), this), streams.end());
  }
  try {
    File->Manager->ReleaseFile(File);
  } catch (...) {
    // A destructor cannot report a failing close or a temporary file that
    // would not go away; the file object is gone either way.
  }
}

TBRNFile& TBRNFileStream::OpenFile() const {
  // Every accessor goes through here, raising a logic error rather than touching the freed file of
  // a detached stream.
  if (File == nullptr) {
    throw std::logic_error("File stream used after its file manager was destroyed");
  }
  return *File;
}

void TBRNFileStream::SyncFilePosition() {
  // The file has one position shared by its streams, and each stream seeks it to its own before a
  // transfer. While the stream is pinned (AcquireCount above 0) the seek is skipped.
  if (AcquireCount == 0) File->Seek(0, Position);
}

int32_t TBRNFileStream::CheckRead(int32_t done) {
  // A negative result raises the read error with errno's text; otherwise the position advances by
  // the bytes read, which may be fewer than asked.
  if (done < 0) File->RaiseReadError(OSErrorMessage(errno));
  Position += done;
  return done;
}

int32_t TBRNFileStream::CheckWrite(int32_t done, int32_t count) {
  if (done < 0) File->RaiseWriteError(OSErrorMessage(errno));
  // The position advances by the bytes written even when too few were written. For example, 40 of
  // 100 bytes moves it by 40 and then raises "Only 40 of 100 bytes were written".
  Position += done;
  if (done < count) {
    File->RaiseWriteError(FormatText("Only %s of %s bytes were written",
                                     {std::to_string(done), std::to_string(count)}));
  }
  return done;
}

void TBRNFileStream::SetPosition(int64_t position) {
  Seek(0, position);
}

int64_t TBRNFileStream::GetSize() const {
  return OpenFile().GetSize();
}

void TBRNFileStream::SetSize(int64_t size) {
  FileGuard guard(OpenFile().CriticalSection);
  File->SetSize(size);
  // A position beyond the new size is pulled back to it.
  if (Position > size) Position = size;
}

int64_t TBRNFileStream::Seek(uint8_t origin, int64_t offset) {
  FileGuard guard(OpenFile().CriticalSection);
  // Relative seeks start from this stream's position, not from wherever
  // another stream left the shared file position.
  if (origin == 1) SyncFilePosition();
  // The file's answer becomes this stream's position.
  Position = File->Seek(origin, offset);
  return Position;
}

// Each transfer reads errno right after the file's call, before anything
// else can change it.
int32_t TBRNFileStream::ReadIntoArray(TBRNBytes& bytes, int32_t offset, int32_t count) {
  FileGuard guard(OpenFile().CriticalSection);
  SyncFilePosition();
  return CheckRead(File->ReadIntoArray(bytes, offset, count));
}

int32_t TBRNFileStream::Read(void* buffer, int32_t count) {
  FileGuard guard(OpenFile().CriticalSection);
  SyncFilePosition();
  return CheckRead(File->Read(buffer, count));
}

int32_t TBRNFileStream::WriteFromArray(const TBRNBytes& bytes, int32_t offset, int32_t count) {
  FileGuard guard(OpenFile().CriticalSection);
  SyncFilePosition();
  return CheckWrite(File->WriteFromArray(bytes, offset, count), count);
}

int32_t TBRNFileStream::Write(const void* buffer, int32_t count) {
  FileGuard guard(OpenFile().CriticalSection);
  SyncFilePosition();
  return CheckWrite(File->Write(buffer, count), count);
}

int32_t TBRNFileStream::ReadAt(int64_t offset, void* buffer, int32_t count) {
  // A read at an offset bypasses the stream's position and the file's section.
  return OpenFile().ReadAt(offset, buffer, count);
}

std::string TBRNFileStream::GetFileName() const {
  return OpenFile().Name;
}

bool TBRNFileStream::IsFileReadOnly() const {
  return OpenFile().FileReadOnly;
}

int64_t TBRNFileStream::GetFileCreated() const {
  return OpenFile().GetCreated();
}

int64_t TBRNFileStream::GetFileModified() const {
  return OpenFile().GetModified();
}

bool TBRNFileStream::SetRangeLock(bool lock, int64_t offset, int64_t length) {
  TBRNFile& file = OpenFile();
  // Range locks go straight to the file, independent of the stream's position.
  return lock ? file.LockRange(offset, length) : file.UnlockRange(offset, length);
}

bool TBRNFileStream::LockGroupedByte(int64_t offset, int64_t groupOffset, int64_t groupLength,
                                     int64_t owner) {
  return OpenFile().LockGroupedByte(offset, groupOffset, groupLength, owner);
}

bool TBRNFileStream::IsRangeLocked(int64_t offset, int64_t length) {
  return OpenFile().IsRangeLocked(offset, length);
}

bool TBRNFileStream::NarrowRangeLock(int64_t offset, const std::vector<int64_t>& keep) {
  return OpenFile().NarrowRange(offset, keep);
}

void TBRNFileStream::Flush() {
  OpenFile().Flush();
}

void TBRNFileStream::LeaveNameToRename() {
  OpenFile().LeaveNameToRename();
}

void TBRNFileStream::Acquire() {
  // Pins the stream: the file stays locked until the matching Release, and transfers meanwhile use
  // the file's position as it stands.
  OpenFile().Lock();
  ++AcquireCount;
}

void TBRNFileStream::Release() {
  // An unmatched Release does nothing. With the file gone, only the count drops.
  if (AcquireCount <= 0) return;
  --AcquireCount;
  if (File != nullptr) File->Unlock();
}

}  // namespace brn
