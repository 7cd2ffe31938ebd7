// The temporary folders of the benchmarks: "brn_bench_<name>_XXXXXX" in the
// system's temporary folder ($TMPDIR), removed with its contents when its
// owner ends and, for an owner that is never destroyed (a fixture built once
// and kept for the whole run), when the process exits. Single-threaded, as
// the benchmarks are.
#pragma once

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <set>
#include <stdexcept>
#include <string>
#include <system_error>

namespace brn {

namespace bench_folders {

// The folders not yet removed; never destroyed, so that the exit handler
// can still read it.
inline std::set<std::string>& Pending() {
  static auto* pending = new std::set<std::string>;
  return *pending;
}

inline void Remove(const std::string& path) {
  std::error_code ignored;
  std::filesystem::remove_all(path, ignored);
  Pending().erase(path);
}

inline void RemoveAtExit() {
  while (!Pending().empty()) Remove(*Pending().begin());
}

}  // namespace bench_folders

struct BenchFolder {
  explicit BenchFolder(const std::string& name) {
    static const bool registered = std::atexit(bench_folders::RemoveAtExit) == 0;
    (void)registered;
    std::string pattern =
        (std::filesystem::temp_directory_path() / ("brn_bench_" + name + "_XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    Path = pattern + "/";
    bench_folders::Pending().insert(Path);
  }
  ~BenchFolder() { bench_folders::Remove(Path); }
  BenchFolder(const BenchFolder&) = delete;
  BenchFolder& operator=(const BenchFolder&) = delete;

  // Ends with a separator.
  std::string Path;
};

// One folder for the whole process, for the benchmarks whose files need no
// folder of their own.
inline const std::string& ProcessBenchFolder(const std::string& name) {
  static BenchFolder folder(name);
  return folder.Path;
}

}  // namespace brn
