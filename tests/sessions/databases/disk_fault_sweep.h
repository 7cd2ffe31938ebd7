// An engine whose files live in fault-injecting memory, the faults a disk
// can answer a statement with, and the choice of calls a sweep fails in
// turn: every one when BRN_FAULT_SWEEP_ALL is set, a seeded sample
// otherwise.
#pragma once

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <ostream>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/files/fault_file_manager.h"
#include "sessions/engine_manager.h"

namespace brn::testing {

class FaultEngine : public TBRNEngineManager {
 public:
  FaultEngine() {
    CreateFileManagers();
    Settings->SetConfigPath("/config");
  }
  std::unique_ptr<TBRNFileManager> CreateFileManager() override {
    auto files = std::make_unique<TBRNFaultFileManager>(Environment.get());
    Faults = files.get();
    return files;
  }
  TBRNFaultFileManager* Faults = nullptr;
};

// The files of the databases under /config, copied into the memory files
// of another engine: what a process started after this one finds on the
// disk. The engine's own configuration files are the other engine's.
inline void CopyDatabaseFiles(FaultEngine& from, FaultEngine& to) {
  for (const auto& file : from.Faults->Files) {
    if (file->Name.rfind("/config/BRNConfig.", 0) == 0) continue;
    auto* memory = static_cast<TBRNMemoryFile*>(file.get());
    std::string bytes;
    bytes.reserve(size_t(memory->Size));
    for (int64_t at = 0; at < memory->Size; at += TBRNMemoryFile::BlockSize) {
      const int64_t count = std::min(TBRNMemoryFile::BlockSize, memory->Size - at);
      const auto* block = memory->Blocks[size_t(at / TBRNMemoryFile::BlockSize)].get();
      bytes.append(reinterpret_cast<const char*>(block), size_t(count));
    }
    auto copy = to.Faults->CreateFile(file->Name, true, false, false);
    ASSERT_EQ(copy->Write(bytes.data(), int32_t(bytes.size())), int32_t(bytes.size()));
  }
}

// One way a disk fails a statement's calls of a kind: once, or from the
// N-th call on until the statement returns (a full disk that frees up
// then; the test disarms it).
struct DiskFault {
  const char* Name;
  TBRNFaultAction Action;
  int32_t ErrorCode;
  bool Persistent;
};

inline void PrintTo(const DiskFault& fault, std::ostream* out) {
  *out << fault.Name;
}

// The faults of the contents: writes, size changes and syncs.
inline std::vector<DiskFault> ContentDiskFaults() {
  return {
      {"write EIO", TBRNFaultAction::FailWrite, EIO, false},
      {"write ENOSPC", TBRNFaultAction::FailWrite, ENOSPC, true},
      {"size EIO", TBRNFaultAction::FailSetSize, EIO, false},
      {"size ENOSPC", TBRNFaultAction::FailSetSize, ENOSPC, true},
      {"sync EIO", TBRNFaultAction::FailFlush, EIO, false},
      {"sync ENOSPC", TBRNFaultAction::FailFlush, ENOSPC, true},
  };
}

// Every fault of the contents and of the names: creations, openings,
// renames, deletes and folder syncs as well; and torn writes, which land
// their first half before they fail (once, or the disk stays full).
inline std::vector<DiskFault> AllDiskFaults() {
  std::vector<DiskFault> faults = ContentDiskFaults();
  const std::vector<DiskFault> names = {
      {"write torn EIO", TBRNFaultAction::TornWrite, EIO, false},
      {"write torn ENOSPC", TBRNFaultAction::TornWrite, ENOSPC, true},
      {"create EIO", TBRNFaultAction::FailCreate, EIO, false},
      {"create ENOSPC", TBRNFaultAction::FailCreate, ENOSPC, true},
      {"open EIO", TBRNFaultAction::FailOpen, EIO, false},
      {"rename EIO", TBRNFaultAction::FailRename, EIO, false},
      {"rename ENOSPC", TBRNFaultAction::FailRename, ENOSPC, true},
      {"delete EIO", TBRNFaultAction::FailDelete, EIO, false},
      {"folder sync EIO", TBRNFaultAction::FailFolderSync, EIO, false},
  };
  faults.insert(faults.end(), names.begin(), names.end());
  return faults;
}

// Whether a sweep fails every call (BRN_FAULT_SWEEP_ALL set to anything
// but "" or "0") rather than a sample.
inline bool SweepAllCalls() {
  const char* value = std::getenv("BRN_FAULT_SWEEP_ALL");
  return value != nullptr && std::string_view(value) != "" && std::string_view(value) != "0";
}

// The calls, 1-based and ascending, that a sweep over total calls fails in
// turn: all of them under SweepAllCalls or when there are at most all;
// otherwise the first and the last ends and middle more spread evenly
// between them from an offset that seed chooses, so that every run of the
// same test fails the same calls.
inline std::vector<int32_t> SweepCalls(int32_t total, std::string_view seed, int32_t all = 16,
                                       int32_t ends = 2, int32_t middle = 2) {
  std::vector<int32_t> calls;
  if (total <= 0) return calls;
  if (SweepAllCalls() || total <= std::max(all, 2 * ends + middle)) {
    for (int32_t n = 1; n <= total; ++n) calls.push_back(n);
    return calls;
  }
  for (int32_t n = 1; n <= ends; ++n) calls.push_back(n);
  const int32_t first = ends + 1, span = total - 2 * ends;
  const int32_t step = std::max(1, span / middle);
  std::seed_seq sequence(seed.begin(), seed.end());
  std::mt19937 random(sequence);
  const int32_t offset = int32_t(random() % uint32_t(step));
  for (int32_t i = 0; i < middle; ++i) calls.push_back(first + offset + i * step);
  for (int32_t n = total - ends + 1; n <= total; ++n) calls.push_back(n);
  std::sort(calls.begin(), calls.end());
  calls.erase(std::unique(calls.begin(), calls.end()), calls.end());
  return calls;
}

}  // namespace brn::testing
