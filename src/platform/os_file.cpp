#include "platform/os_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <utility>

namespace brn {

namespace {

// Takes the share-mode lock of a fresh opening; a conflict is a sharing
// violation (EBUSY), not a reason to wait.
bool takeShareLock(int fd, bool exclusive) {
  int result;
  do {
    result = flock(fd, (exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB);
  } while (result != 0 && errno == EINTR);
  if (result == 0) return true;
  if (errno == EWOULDBLOCK) errno = EBUSY;
  return false;
}

void closeKeepingError(int fd) {
  int saved = errno;
  close(fd);
  errno = saved;
}

// The descriptors through which the process holds share locks and
// byte-range locks. Both kinds belong to the open file description, which
// a child of fork shares: a child that lives on without exec (an embedding
// application's worker, say) would keep every lock of its parent after the
// parent died, until the child itself ends. The child handler below lets
// the child give up each such description: its descriptor is replaced by
// one that names no file (every transfer and lock on it fails with EBADF),
// so that the number stays taken for the engine's own close later, and the
// locks stay with the parent while it lives. Nothing is allocated: the
// descriptors are bits of a fixed table, set and cleared without a lock.
// An opening holds the fork lock (shared) from its open to the note of its
// descriptor, and a close from the note's removal to the close, so that a
// fork never falls between them.
class TLockDescriptors {
 public:
  // Static storage, trivially destroyed: usable by closes in the
  // destructors of other static objects, and never allocated.
  static TLockDescriptors& Get() {
    static TLockDescriptors descriptors;
    return descriptors;
  }

  void BeginChange() { pthread_rwlock_rdlock(&forking_); }
  void EndChange() { pthread_rwlock_unlock(&forking_); }
  // Under BeginChange. A descriptor past the table is not noted (a child
  // keeps it).
  void Note(int fd) {
    if (fd < 0 || fd >= kMaxDescriptors) return;
    bits_[fd / 64].fetch_or(uint64_t(1) << (fd % 64), std::memory_order_relaxed);
    int highest = highest_.load(std::memory_order_relaxed);
    while (fd > highest && !highest_.compare_exchange_weak(highest, fd)) {
    }
  }
  void Forget(int fd) {
    if (fd < 0 || fd >= kMaxDescriptors) return;
    bits_[fd / 64].fetch_and(~(uint64_t(1) << (fd % 64)), std::memory_order_relaxed);
  }

 private:
  static constexpr int kMaxDescriptors = 1 << 20;

  TLockDescriptors() {
    initLock();
    pthread_atfork(&prepareFork, &afterForkInParent, &afterForkInChild);
  }

  void initLock() {
    pthread_rwlockattr_t attributes;
    pthread_rwlockattr_init(&attributes);
    // A fork waits for the openings under way, and new ones wait for it.
    pthread_rwlockattr_setkind_np(&attributes, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
    pthread_rwlock_init(&forking_, &attributes);
    pthread_rwlockattr_destroy(&attributes);
  }

  static void prepareFork() { pthread_rwlock_wrlock(&Get().forking_); }
  static void afterForkInParent() { pthread_rwlock_unlock(&Get().forking_); }
  static void afterForkInChild() {
    TLockDescriptors& self = Get();
    const int saved = errno;
    const int none = open("/", O_PATH | O_CLOEXEC);
    const int highest = self.highest_.load(std::memory_order_relaxed);
    for (int word = 0; word <= highest / 64; ++word) {
      uint64_t bits = self.bits_[word].exchange(0, std::memory_order_relaxed);
      while (bits != 0) {
        const int fd = word * 64 + __builtin_ctzll(bits);
        bits &= bits - 1;
        // Without a descriptor to put in its place (none left to open),
        // the lock's descriptor is closed all the same.
        if (none < 0 || dup3(none, fd, O_CLOEXEC) < 0) close(fd);
      }
    }
    if (none >= 0) close(none);
    errno = saved;
    // Released by the thread that took it for the fork (which the child
    // continues), then made anew: the lock's state may also count threads
    // of the parent waiting to open, which the child does not have.
    pthread_rwlock_unlock(&self.forking_);
    self.initLock();
  }

  pthread_rwlock_t forking_;
  std::atomic<uint64_t> bits_[kMaxDescriptors / 64] = {};
  std::atomic<int> highest_{-1};
};

// The fork lock for a scope that opens or closes a lock descriptor.
struct TLockDescriptorChange {
  TLockDescriptorChange() { TLockDescriptors::Get().BeginChange(); }
  ~TLockDescriptorChange() { End(); }
  // Ends the scope early (before a pause that a fork need not wait for).
  void End() {
    if (std::exchange(held_, false)) TLockDescriptors::Get().EndChange();
  }
  void Begin() {
    if (!std::exchange(held_, true)) TLockDescriptors::Get().BeginChange();
  }
  bool held_ = true;
  TLockDescriptorChange(const TLockDescriptorChange&) = delete;
  TLockDescriptorChange& operator=(const TLockDescriptorChange&) = delete;
};

// Closes a lock descriptor; errno is kept.
void closeLockDescriptor(int fd) {
  TLockDescriptorChange change;
  TLockDescriptors::Get().Forget(fd);
  closeKeepingError(fd);
}

// The process's closing worker: one long-lived thread that closes the
// probes of deleted files. The last close of an unlinked file frees its
// blocks, which on a journaling file system (ext4) waits for the journal's
// commit, milliseconds while other files are being synced; the deletion
// returns once the name is gone instead. That is all a crash depends on:
// the removal of the name (made durable, where it must be, by the folder
// sync that follows) is what a crash keeps or loses, while blocks of a
// file unlinked but still open are the file system's to free, at its next
// mount when a crash comes first. A close error of such a probe loses
// nothing: it was opened read-only, nothing was ever written through it,
// and the file it held has no name left to read it by.
//
// Fork: a thread running at a fork leaves the child with whatever it held
// (the sanitizers' allocator lock among them, which hung the child), and
// queued descriptors would be shared with the child. The prepare hook
// therefore waits until the queue is empty and the worker idle (blocked on
// its condition variable, holding nothing) and keeps the lock through the
// fork; the parent's hook releases it. Deletions while a fork waits close
// on their own threads. The child has no worker (threads are not copied)
// and copies of the lock and condition variables that record threads it
// does not have: it makes them anew and closes on the deleting thread from
// then on (a child of a process with threads may not safely start one:
// the thread sanitizer refuses it, and such a child is short-lived).
//
// The queue is a fixed ring, so queueing allocates nothing: a full queue,
// a worker that cannot be started, a forked child or a process already
// exiting closes on the caller's thread. The worker is never destroyed: deletions may come
// from destructors of static objects after any destructor of its own.
class TClosingWorker {
 public:
  static TClosingWorker& Get() {
    static TClosingWorker* const worker = new TClosingWorker;
    return *worker;
  }

  // Closes fd, now or on the worker. errno is kept.
  void Close(int fd) {
    const int saved = errno;
    pthread_mutex_lock(&mutex_);
    if (closeHere_ || forksWaiting_ > 0 || count_ == kCapacity) {
      pthread_mutex_unlock(&mutex_);
      closeKeepingError(fd);
      return;
    }
    queue_[(head_ + count_) % kCapacity] = fd;
    ++count_;
    ++queued_;
    const bool start = !started_;
    started_ = true;
    if (!start) pthread_cond_signal(&work_);
    pthread_mutex_unlock(&mutex_);
    if (start) startWorker();
    errno = saved;
  }

  // Returns once every descriptor queued before the call is closed (not
  // those queued meanwhile, which would keep a steady stream waiting).
  void Finish() {
    pthread_mutex_lock(&mutex_);
    const uint64_t target = queued_;
    while (closed_ < target) pthread_cond_wait(&idle_, &mutex_);
    pthread_mutex_unlock(&mutex_);
  }

 private:
  static constexpr int kCapacity = 256;

  TClosingWorker() {
    pthread_mutex_init(&mutex_, nullptr);
    pthread_cond_init(&work_, nullptr);
    pthread_cond_init(&idle_, nullptr);
    pthread_atfork(&prepareFork, &afterForkInParent, &afterForkInChild);
    atexit(&finishAtExit);
  }

  // Under mutex_. Idle also means no worker half started: a thread in its
  // start at a fork would leave the same locks behind as a running one.
  void waitIdle() {
    while (count_ > 0 || busy_ || (started_ && !running_)) pthread_cond_wait(&idle_, &mutex_);
  }

  void startWorker() {
    if (OSStartDetachedWorker(&run, this)) return;
    // No worker: what was queued for it is closed here.
    int taken[kCapacity];
    pthread_mutex_lock(&mutex_);
    const int count = take(taken);
    started_ = false;
    pthread_mutex_unlock(&mutex_);
    for (int i = 0; i < count; ++i) closeKeepingError(taken[i]);
    pthread_mutex_lock(&mutex_);
    closed_ += uint64_t(count);
    pthread_cond_broadcast(&idle_);
    pthread_mutex_unlock(&mutex_);
  }

  // Under mutex_: empties the queue into taken, giving the count.
  int take(int* taken) {
    const int count = count_;
    for (int i = 0; i < count; ++i) taken[i] = queue_[(head_ + i) % kCapacity];
    head_ = 0;
    count_ = 0;
    return count;
  }

  static void* run(void* argument) {
    auto& self = *static_cast<TClosingWorker*>(argument);
    int taken[kCapacity];
    pthread_mutex_lock(&self.mutex_);
    for (;;) {
      if (self.count_ == 0) {
        if (!self.running_) {
          self.running_ = true;
          pthread_cond_broadcast(&self.idle_);
        }
        pthread_cond_wait(&self.work_, &self.mutex_);
        continue;
      }
      const int count = self.take(taken);
      self.busy_ = true;
      pthread_mutex_unlock(&self.mutex_);
      for (int i = 0; i < count; ++i) close(taken[i]);
      pthread_mutex_lock(&self.mutex_);
      self.busy_ = false;
      self.closed_ += uint64_t(count);
      pthread_cond_broadcast(&self.idle_);
    }
  }

  static void prepareFork() {
    TClosingWorker& self = Get();
    pthread_mutex_lock(&self.mutex_);
    // Deletions meanwhile close on their own threads: a steady stream of
    // them would otherwise keep the worker from ever being idle.
    ++self.forksWaiting_;
    self.waitIdle();
    --self.forksWaiting_;
  }
  static void afterForkInParent() { pthread_mutex_unlock(&Get().mutex_); }
  static void afterForkInChild() {
    TClosingWorker& self = Get();
    pthread_mutex_init(&self.mutex_, nullptr);
    pthread_cond_init(&self.work_, nullptr);
    pthread_cond_init(&self.idle_, nullptr);
    self.head_ = 0;
    self.count_ = 0;
    self.started_ = false;
    self.running_ = false;
    self.busy_ = false;
    self.closeHere_ = true;
    self.queued_ = self.closed_ = 0;
    self.forksWaiting_ = 0;  // another thread's fork, waiting in the parent
  }

  // Descriptors still queued when the process exits are closed before it
  // does; deletions after this close at once.
  static void finishAtExit() {
    TClosingWorker& self = Get();
    pthread_mutex_lock(&self.mutex_);
    self.closeHere_ = true;
    self.waitIdle();
    pthread_mutex_unlock(&self.mutex_);
  }

  pthread_mutex_t mutex_;
  pthread_cond_t work_;  // the worker waits for descriptors
  pthread_cond_t idle_;  // Finish, fork and exit wait for closes
  int queue_[kCapacity];
  int head_ = 0;
  int count_ = 0;
  bool started_ = false;  // a worker was or is being started
  bool running_ = false;  // the worker runs its loop
  bool busy_ = false;     // the worker closes descriptors taken from the queue
  bool closeHere_ = false;  // exiting, or a forked child: no queueing
  uint64_t queued_ = 0;   // descriptors ever queued
  uint64_t closed_ = 0;   // of those, closed
  int forksWaiting_ = 0;  // forks whose prepare waits for the worker
};

// Opens whose file was replaced under them are retried this often before
// the opening gives up as a sharing violation.
constexpr int kMaxOpenAttempts = 1000;

// 1 when the name leads to the open file (same device and inode, and the
// file still has a link), 0 when it leads elsewhere or nowhere, -1 with
// errno when the name cannot be examined for another reason. The open
// file's status is left in opened for the caller.
int namesOpenFile(const char* nativePath, int fd, struct stat& opened) {
  struct stat named;
  if (fstat(fd, &opened) != 0) return -1;
  if (opened.st_nlink == 0) return 0;
  if (stat(nativePath, &named) != 0) return errno == ENOENT ? 0 : -1;
  return opened.st_dev == named.st_dev && opened.st_ino == named.st_ino ? 1 : 0;
}

// Opens the file and takes an exclusive share lock, to learn that no other
// opening holds it. -1 with EBUSY when one does; -1 with the open's error when
// the file cannot be opened at all; -2 when it exists but cannot be probed
// (no read permission), in which case the caller goes on unprotected. The
// probe is always on the file the name leads to, so the name cannot be
// taken from under a holder while the probe lasts: another process would
// need this lock to delete or rename the file.
int probeUnused(const char* nativePath) {
  TLockDescriptorChange change;
  for (int attempt = 0;; ++attempt) {
    int fd = open(nativePath, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return errno == EACCES ? -2 : -1;
    if (!takeShareLock(fd, true)) {
      closeKeepingError(fd);
      return -1;
    }
    struct stat opened;
    int identity = namesOpenFile(nativePath, fd, opened);
    if (identity == 1) {
      TLockDescriptors::Get().Note(fd);
      return fd;
    }
    closeKeepingError(fd);
    if (identity < 0) return -1;
    if (attempt >= kMaxOpenAttempts) {
      errno = EBUSY;
      return -1;
    }
  }
}

bool validRange(int64_t offset, int64_t length) {
  if (offset < 0 || length < 0 || (length > 0 && offset > INT64_MAX - (length - 1))) {
    errno = EINVAL;
    return false;
  }
  return true;
}

bool setRangeLock(int fd, short type, int64_t offset, int64_t length) {
  struct flock range = {};
  range.l_type = type;
  range.l_whence = SEEK_SET;
  range.l_start = offset;
  range.l_len = length;
  range.l_pid = 0;
  int result;
  do {
    result = fcntl(fd, F_OFD_SETLK, &range);
  } while (result != 0 && errno == EINTR);
  if (result == 0) return true;
  if (errno == EACCES) errno = EAGAIN;
  return false;
}

TOSFileTime splitTime(const struct statx_timestamp& stamp) {
  TOSFileTime result;
  time_t seconds = static_cast<time_t>(stamp.tv_sec);
  struct tm local = {};
  if (localtime_r(&seconds, &local) == nullptr) return result;
  result.Year = local.tm_year + 1900;
  result.Month = local.tm_mon + 1;
  result.Day = local.tm_mday;
  result.Hour = local.tm_hour;
  result.Minute = local.tm_min;
  result.Second = local.tm_sec > 59 ? 59 : local.tm_sec;  // leap seconds
  result.MSecond = static_cast<int32_t>(stamp.tv_nsec / 1000000);
  result.Valid = true;
  return result;
}

bool infoFromStatx(int dirFd, const char* path, int flags, TOSFileInfo& info) {
  struct statx data = {};
  if (statx(dirFd, path, flags, STATX_BASIC_STATS | STATX_BTIME, &data) != 0) return false;
  info = TOSFileInfo();
  info.IsDirectory = S_ISDIR(data.stx_mode);
  info.ReadOnly = (data.stx_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0;
  info.Size = info.IsDirectory ? 0 : static_cast<int64_t>(data.stx_size);
  if (data.stx_mask & STATX_BTIME) info.Created = splitTime(data.stx_btime);
  if (data.stx_mask & STATX_MTIME) info.Modified = splitTime(data.stx_mtime);
  return true;
}

char foldCase(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// '*' and '?' matching with backtracking to the most recent '*'.
bool matchMask(std::string_view name, std::string_view mask) {
  size_t n = 0, m = 0;
  size_t starMask = std::string_view::npos, starName = 0;
  while (n < name.size()) {
    if (m < mask.size() && (mask[m] == '?' || foldCase(mask[m]) == foldCase(name[n]))) {
      ++n;
      ++m;
    } else if (m < mask.size() && mask[m] == '*') {
      starMask = m++;
      starName = n;
    } else if (starMask != std::string_view::npos) {
      m = starMask + 1;
      n = ++starName;
    } else {
      return false;
    }
  }
  while (m < mask.size() && mask[m] == '*') ++m;
  return m == mask.size();
}

}  // namespace

std::string OSNativePath(std::string_view path) {
  std::string result(path);
  for (char& c : result) {
    if (c == '\\') c = '/';
  }
  return result;
}

namespace {

// OSOpenFile, also giving the identity of the file opened when asked.
TOSFileHandle openFile(const char* nativePath, bool create, bool readOnly, bool exclusive,
                       bool& writeProtected, TOSFileIdentity* identity);

}  // namespace

TOSFileHandle OSOpenFile(const char* nativePath, bool create, bool readOnly, bool exclusive) {
  bool writeProtected = false;
  return OSOpenFile(nativePath, create, readOnly, exclusive, writeProtected);
}

TOSFileHandle OSOpenFile(const char* nativePath, bool create, bool readOnly, bool exclusive,
                         bool& writeProtected) {
  return openFile(nativePath, create, readOnly, exclusive, writeProtected, nullptr);
}

namespace {

TOSFileHandle openFile(const char* nativePath, bool create, bool readOnly, bool exclusive,
                       bool& writeProtected, TOSFileIdentity* identity) {
  TLockDescriptorChange change;
  int flags = (readOnly ? O_RDONLY : O_RDWR) | O_CLOEXEC | O_NOCTTY;
  if (create) flags |= O_CREAT;
  for (int attempt = 0;; ++attempt) {
    int fd;
    do {
      // The engine's files hold the data, the users and their passwords:
      // only the owner reads them, whatever the umask.
      fd = open(nativePath, flags, 0600);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return InvalidOSFileHandle;
    // The share lock comes before truncation, so that creating over a file
    // that another process holds leaves its contents alone. A folder takes
    // the lock as well and is refused just after it.
    if (!takeShareLock(fd, exclusive)) {
      closeKeepingError(fd);
      return InvalidOSFileHandle;
    }
    // Between open and the lock another process may have deleted the file
    // (a deleter holds the exclusive lock only while it unlinks) or put a new
    // one in its place: the lock would then guard a file nobody else can
    // reach. Only a handle on the file that the name still leads to counts.
    struct stat data;
    int named = namesOpenFile(nativePath, fd, data);
    if (named < 0) {
      closeKeepingError(fd);
      return InvalidOSFileHandle;
    }
    if (S_ISDIR(data.st_mode)) {
      close(fd);
      errno = EISDIR;
      return InvalidOSFileHandle;
    }
    if (named == 0) {
      close(fd);
      if (attempt < kMaxOpenAttempts) continue;
      errno = EBUSY;
      return InvalidOSFileHandle;
    }
    // A file that is empty already is not cut: on ext4 a cut to nothing
    // makes the next close wait for the file's data to be written out,
    // milliseconds for every working file of a query.
    if (create && data.st_size != 0 && ftruncate(fd, 0) != 0) {
      closeKeepingError(fd);
      return InvalidOSFileHandle;
    }
    writeProtected = (data.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0;
    if (identity != nullptr) *identity = {uint64_t(data.st_dev), uint64_t(data.st_ino)};
    TLockDescriptors::Get().Note(fd);
    return fd;
  }
}

}  // namespace

TOSFileHandle OSOpenFile(const char* nativePath, bool create, bool readOnly, bool exclusive,
                         bool& writeProtected, TOSFileIdentity& identity) {
  return openFile(nativePath, create, readOnly, exclusive, writeProtected, &identity);
}

bool OSSetFileAside(TOSFileHandle handle) {
  int result;
  do {
    result = flock(handle, LOCK_UN);
  } while (result != 0 && errno == EINTR);
  return result == 0;
}

bool OSTakeUpFile(const char* nativePath, TOSFileHandle handle, const TOSFileIdentity& identity,
                  bool& writeProtected) {
  if (!takeShareLock(handle, false)) return false;
  // The handle keeps its inode from being given to another file, so a name
  // that leads to that inode leads to this very file, still linked.
  struct stat named;
  bool same = false;
  if (stat(nativePath, &named) == 0) {
    same = uint64_t(named.st_dev) == identity.Device && uint64_t(named.st_ino) == identity.Inode;
    if (!same) errno = ESTALE;
  }
  if (!same) {
    int saved = errno;
    OSSetFileAside(handle);
    errno = saved;
    return false;
  }
  writeProtected = (named.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0;
  return true;
}

bool OSPathLeadsTo(const char* nativePath, const TOSFileIdentity& identity) {
  struct stat named;
  return stat(nativePath, &named) == 0 && uint64_t(named.st_dev) == identity.Device &&
         uint64_t(named.st_ino) == identity.Inode;
}

bool OSTakeUpKnownFile(TOSFileHandle handle) {
  return takeShareLock(handle, false);
}

bool OSCloseFile(TOSFileHandle handle) {
  TLockDescriptorChange change;
  TLockDescriptors::Get().Forget(handle);
  // The descriptor is gone even when close reports an error; never retry.
  return close(handle) == 0;
}

int64_t OSReadFileAt(TOSFileHandle handle, void* buffer, int64_t count, int64_t offset) {
  if (count < 0 || offset < 0) {
    errno = EINVAL;
    return -1;
  }
  auto* bytes = static_cast<char*>(buffer);
  int64_t done = 0;
  while (done < count) {
    ssize_t got = pread(handle, bytes + done, static_cast<size_t>(count - done), offset + done);
    if (got < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (got == 0) break;
    done += got;
  }
  return done;
}

int64_t OSWriteFileAt(TOSFileHandle handle, const void* buffer, int64_t count, int64_t offset) {
  if (count < 0 || offset < 0 || offset > INT64_MAX - count) {
    errno = EINVAL;
    return -1;
  }
  const auto* bytes = static_cast<const char*>(buffer);
  int64_t done = 0;
  while (done < count) {
    ssize_t put = pwrite(handle, bytes + done, static_cast<size_t>(count - done), offset + done);
    if (put < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (put == 0) {
      errno = EIO;
      return -1;
    }
    done += put;
  }
  return done;
}

int64_t OSGetFileSize(TOSFileHandle handle) {
  struct stat data;
  if (fstat(handle, &data) != 0) return -1;
  return static_cast<int64_t>(data.st_size);
}

bool OSSetFileSize(TOSFileHandle handle, int64_t size) {
  if (size < 0) {
    errno = EINVAL;
    return false;
  }
  int result;
  do {
    result = ftruncate(handle, size);
  } while (result != 0 && errno == EINTR);
  return result == 0;
}

bool OSFlushFile(TOSFileHandle handle) {
  return fdatasync(handle) == 0;
}

void* OSMapFileShared(const char* nativePath, int64_t length, TOSFileHandle& handle) {
  handle = InvalidOSFileHandle;
  if (length <= 0) {
    errno = EINVAL;
    return nullptr;
  }
  // A mapped file may be deleted by another process without a lock in
  // common with those that map it; the delete holds the file exclusively
  // for the few calls it takes to examine it. A mapping is what several
  // processes share for as long as they run, so such a holder is waited
  // out, after pauses that grow, for a bounded time, rather than leave the
  // caller without it.
  constexpr long kMaxHeldWaitMs = 2000;
  long pauseMs = 0, waitedMs = 0;
  TLockDescriptorChange change;
  for (int attempt = 0;; ++attempt) {
    change.Begin();
    int fd;
    do {
      fd = open(nativePath, O_RDWR | O_CREAT | O_CLOEXEC | O_NOCTTY, 0600);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return nullptr;
    if (!takeShareLock(fd, false)) {
      closeKeepingError(fd);
      if (errno != EBUSY || waitedMs >= kMaxHeldWaitMs) return nullptr;
      change.End();
      pauseMs = pauseMs * 2 + 1 < 64 ? pauseMs * 2 + 1 : 64;
      const timespec pause{pauseMs / 1000, (pauseMs % 1000) * 1000000L};
      nanosleep(&pause, nullptr);
      waitedMs += pauseMs;
      continue;
    }
    struct stat data;
    const int identity = namesOpenFile(nativePath, fd, data);
    if (identity < 0) {
      closeKeepingError(fd);
      return nullptr;
    }
    if (identity == 0) {
      // Deleted or replaced between the open and the lock.
      close(fd);
      if (attempt < kMaxOpenAttempts) continue;
      errno = EBUSY;
      return nullptr;
    }
    // Only ever grown: a shorter length would cut what another process
    // maps. Its blocks are allocated here rather than at the first write
    // through the mapping, where a full disk would end the process with
    // SIGBUS; the allocation keeps every byte the file holds. A file system
    // that cannot allocate ahead gets the plain length.
    if (fallocate(fd, 0, 0, off_t(length)) != 0 &&
        (errno != EOPNOTSUPP || (data.st_size < length && ftruncate(fd, off_t(length)) != 0))) {
      closeKeepingError(fd);
      return nullptr;
    }
    void* address = mmap(nullptr, size_t(length), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (address == MAP_FAILED) {
      closeKeepingError(fd);
      return nullptr;
    }
    TLockDescriptors::Get().Note(fd);
    handle = fd;
    return address;
  }
}

bool OSUnmapFile(void* address, int64_t length) {
  return address == nullptr || munmap(address, size_t(length)) == 0;
}

bool OSLockFileRange(TOSFileHandle handle, int64_t offset, int64_t length) {
  if (!validRange(offset, length)) return false;
  if (length == 0) return true;  // for fcntl a length of 0 would mean "to infinity"
  // A handle open for writing takes the exclusive lock; one open read-only
  // cannot (EBADF) and takes the shared lock instead. Trying first spares a
  // system call asking for the access mode on every lock, and table reads
  // lock at every step.
  if (setRangeLock(handle, F_WRLCK, offset, length)) return true;
  if (errno != EBADF) return false;
  return setRangeLock(handle, F_RDLCK, offset, length);
}

bool OSIsFileRangeLocked(TOSFileHandle handle, int64_t offset, int64_t length) {
  if (!validRange(offset, length) || length == 0) return false;
  struct flock range = {};
  range.l_type = F_WRLCK;
  range.l_whence = SEEK_SET;
  range.l_start = offset;
  range.l_len = length;
  int result;
  do {
    result = fcntl(handle, F_OFD_GETLK, &range);
  } while (result != 0 && errno == EINTR);
  return result == 0 && range.l_type != F_UNLCK;
}

bool OSUnlockFileRange(TOSFileHandle handle, int64_t offset, int64_t length) {
  if (!validRange(offset, length)) return false;
  if (length == 0) return true;
  return setRangeLock(handle, F_UNLCK, offset, length);
}

bool OSRenameFile(const char* oldNativePath, const char* newNativePath) {
  int probe = probeUnused(oldNativePath);
  if (probe == -1) return false;
  int result = renameat2(AT_FDCWD, oldNativePath, AT_FDCWD, newNativePath, RENAME_NOREPLACE);
  if (result != 0 && errno == EINVAL) {
    // A file system without the no-replace flag: link refuses an existing
    // target just as well (files only).
    result = link(oldNativePath, newNativePath);
    if (result == 0 && unlink(oldNativePath) != 0) {
      int saved = errno;
      unlink(newNativePath);
      errno = saved;
      result = -1;
    }
  }
  if (probe >= 0) closeLockDescriptor(probe);
  return result == 0;
}

bool OSDeleteFile(const char* nativePath) {
  int probe = probeUnused(nativePath);
  if (probe == -1) return false;
  int result = unlink(nativePath);
  if (probe >= 0) {
    if (result == 0) {
      // The file has no name left for another process to open by: a fork
      // before the worker closes the probe leaves the child a lock that
      // nobody can ask for.
      TLockDescriptors::Get().Forget(probe);
      TClosingWorker::Get().Close(probe);
    } else {
      closeLockDescriptor(probe);
    }
  }
  return result == 0;
}

void OSFinishDeletedFileCloses() {
  TClosingWorker::Get().Finish();
}

bool OSDeleteHeldFile(const char* nativePath, TOSFileHandle handle) {
  struct stat opened;
  int identity = namesOpenFile(nativePath, handle, opened);
  if (identity < 0) return false;
  if (identity == 0) {
    errno = ENOENT;
    return false;
  }
  return unlink(nativePath) == 0;
}

bool OSStartDetachedWorker(void* (*Body)(void*), void* Argument) {
  sigset_t all, previous;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &previous);
  pthread_attr_t attributes;
  int result = pthread_attr_init(&attributes);
  if (result == 0) {
    pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    pthread_t thread;
    result = pthread_create(&thread, &attributes, Body, Argument);
    pthread_attr_destroy(&attributes);
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  return result == 0;
}

bool OSSyncDirectoryOf(const char* nativePath) {
  // The folder part of the path, in a fixed buffer: nothing is allocated.
  char folder[PATH_MAX];
  const char* slash = strrchr(nativePath, '/');
  if (slash == nullptr) {
    folder[0] = '.';
    folder[1] = '\0';
  } else {
    size_t length = slash == nativePath ? 1 : size_t(slash - nativePath);
    if (length >= sizeof folder) {
      errno = ENAMETOOLONG;
      return false;
    }
    memcpy(folder, nativePath, length);
    folder[length] = '\0';
  }
  int fd;
  do {
    fd = open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return false;
  int result = fsync(fd);
  // Some file systems cannot sync a folder at all; there is nothing more to
  // make durable on them.
  if (result != 0 && (errno == EINVAL || errno == EROFS)) result = 0;
  closeKeepingError(fd);
  return result == 0;
}

bool OSCreateDirectory(const char* nativePath) {
  // Configuration, database and store folders: the owner's alone.
  return mkdir(nativePath, 0700) == 0;
}

bool OSRemoveDirectory(const char* nativePath) {
  return rmdir(nativePath) == 0;
}

bool OSGetFileInfo(const char* nativePath, TOSFileInfo& info) {
  return infoFromStatx(AT_FDCWD, nativePath, 0, info);
}

bool OSGetHandleInfo(TOSFileHandle handle, TOSFileInfo& info) {
  return infoFromStatx(handle, "", AT_EMPTY_PATH, info);
}

bool OSMatchFileMask(std::string_view name, std::string_view mask) {
  if (matchMask(name, mask)) return true;
  // "name.*" also finds "name", so "*.*" finds every file.
  if (mask.size() >= 2 && mask.substr(mask.size() - 2) == ".*" &&
      name.find('.') == std::string_view::npos) {
    return matchMask(name, mask.substr(0, mask.size() - 2));
  }
  return false;
}

bool OSListDirectory(std::string_view maskPath, std::vector<TOSDirectoryEntry>& entries) {
  std::string native = OSNativePath(maskPath);
  size_t slash = native.rfind('/');
  std::string directory, mask;
  if (slash == std::string::npos) {
    directory = ".";
    mask = native;
  } else {
    directory = slash == 0 ? "/" : native.substr(0, slash);
    mask = native.substr(slash + 1);
  }
  DIR* dir = opendir(directory.c_str());
  if (dir == nullptr) return false;
  while (struct dirent* entry = readdir(dir)) {
    std::string_view name(entry->d_name);
    if (name == "." || name == "..") continue;
    if (!OSMatchFileMask(name, mask)) continue;
    bool isDirectory = entry->d_type == DT_DIR;
    if (entry->d_type == DT_UNKNOWN || entry->d_type == DT_LNK) {
      struct stat data;
      std::string full = directory + "/" + std::string(name);
      isDirectory = stat(full.c_str(), &data) == 0 && S_ISDIR(data.st_mode);
    }
    entries.push_back({std::string(name), isDirectory});
  }
  closedir(dir);
  return true;
}

}  // namespace brn
