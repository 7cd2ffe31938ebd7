// An engine whose files kill the process (SIGKILL) right after its n-th
// file operation (a creation on disk, a write, a sync, a size change, a
// rename or a delete).
// A test forks, makes this engine in the child, sets KillAfterFileOperations
// and runs one statement, for n = 1, 2, ... until the statement completes:
// every step of the statement is then the last one a kill lets through,
// deterministically, far cheaper than random kills.
#pragma once

#include <signal.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/files/os_file_manager.h"
#include "sessions/engine_manager.h"
#include "sessions/engine_settings.h"

namespace brn::testing {

// Set in the child only: the operations left before the kill (0: none).
inline int32_t KillAfterFileOperations = 0;
// False: only the operations that change what an open after the kill
// finds are counted, which takes far fewer kills. A sync is not counted
// (a killed process loses nothing that it would have kept), nor anything
// done to a table's flush journal (".Undo": only REPAIR reads it).
inline bool KillCountsEveryFileOperation = true;

inline void CountFileOperation(const std::string& fileName, bool sync) {
  if (KillAfterFileOperations <= 0) return;
  if (!KillCountsEveryFileOperation) {
    const bool journal = fileName.ends_with(".Undo");
    if (sync || journal) return;
  }
  if (--KillAfterFileOperations == 0) raise(SIGKILL);
}

class KillingFile : public TBRNOSFile {
 public:
  using TBRNOSFile::TBRNOSFile;
  // A file made on disk is there for the next open, empty, before its
  // first write: a kill can land in between.
  std::unique_ptr<TBRNFileStream> CreateNew() override {
    std::unique_ptr<TBRNFileStream> stream = TBRNOSFile::CreateNew();
    if (!InMemory()) CountFileOperation(Name, false);
    return stream;
  }
  void SetSize(int64_t size) override {
    TBRNOSFile::SetSize(size);
    CountFileOperation(Name, false);
  }
  void Rename(const std::string& newName) override {
    TBRNOSFile::Rename(newName);
    CountFileOperation(Name, false);
  }
  void Delete() override {
    TBRNOSFile::Delete();
    CountFileOperation(Name, false);
  }
  void Flush() override {
    TBRNOSFile::Flush();
    CountFileOperation(Name, true);
  }
  int32_t Write(const void* buffer, int32_t count) override {
    const int32_t written = TBRNOSFile::Write(buffer, count);
    CountFileOperation(Name, false);
    return written;
  }
};

template <typename Base>
class KillingFileManager : public Base {
 public:
  using Base::Base;
  TBRNFile* CreateFileObject() override { return new KillingFile(this); }
};

class KillingEngine : public TBRNEngineManager {
 public:
  explicit KillingEngine(const std::string& configPath) {
    CreateFileManagers();
    Settings->SetConfigPath(configPath);
  }
  std::unique_ptr<TBRNFileManager> CreateFileManager() override {
    return std::make_unique<KillingFileManager<TBRNEngineOSFileManager>>(Environment.get(), this);
  }
  std::unique_ptr<TBRNFileManager> CreateLargeFileManager() override {
    return std::make_unique<KillingFileManager<TBRNEngineLargeOSFileManager>>(Environment.get(),
                                                                              this);
  }
};

// The n of each kill of a walk over a statement's file operations. With
// BRN_KILL_WALK_ALL set (to anything but "" or "0") it is every n from 1
// until a run completes, as the header says. Otherwise a seeded sample
// that CI can afford: the first kEnds operations, then steps of 1 to
// 2 * kStride - 1 (a third of the operations on average) until a run
// completes at c, then every n of the kEnds before c not yet killed at
// (the statement's last steps, its commit among them). The same seed
// walks the same operations in every run.
class KillWalk {
 public:
  static constexpr int32_t kEnds = 4;
  static constexpr int32_t kStride = 3;

  explicit KillWalk(std::string_view seed, int32_t limit = 5000) : limit_(limit) {
    const char* value = std::getenv("BRN_KILL_WALK_ALL");
    every_ = value != nullptr && std::string_view(value) != "" && std::string_view(value) != "0";
    std::seed_seq sequence(seed.begin(), seed.end());
    random_.seed(sequence);
  }

  // The next operation to kill after, 0 once the walk is over. Ran tells
  // the walk how the last run ended.
  int32_t Next() {
    if (completedAt_ > 0) {
      while (!tail_.empty()) {
        const int32_t n = tail_.back();
        tail_.pop_back();
        if (n > 0 && !done_.contains(n)) return remember(n);
      }
      return 0;
    }
    int32_t n = last_ + 1;
    if (!every_ && last_ >= kEnds) n = last_ + 1 + int32_t(random_() % uint32_t(2 * kStride - 1));
    if (n >= limit_) return 0;
    return remember(n);
  }
  void Ran(bool completed) {
    if (!completed || completedAt_ > 0) return;
    completedAt_ = last_;
    for (int32_t n = completedAt_ - kEnds; n < completedAt_; ++n) tail_.push_back(n);
  }
  // A run completed: the walk passed the statement's last operation.
  bool Completed() const { return completedAt_ > 0; }

 private:
  int32_t remember(int32_t n) {
    done_.insert(n);
    if (completedAt_ == 0) last_ = n;
    return n;
  }

  int32_t limit_;
  bool every_ = false;
  std::mt19937 random_;
  int32_t last_ = 0;
  int32_t completedAt_ = 0;
  std::vector<int32_t> tail_;
  std::set<int32_t> done_;
};

}  // namespace brn::testing
