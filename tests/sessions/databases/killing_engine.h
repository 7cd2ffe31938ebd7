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
#include <memory>
#include <string>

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

}  // namespace brn::testing
