#include "storage/files/unlocked_file_access.h"

#include <algorithm>
#include <cstdint>

#include "foundation/files/file_manager.h"
#include "foundation/text/environment.h"
#include "foundation/text/exception.h"

namespace brn {

namespace {

// How long a call waits out the other side's moment with the file: far
// beyond the few calls that moment takes, so that only a file held for
// good is reported.
constexpr int32_t kMaxWaitMs = 2000;

// Runs attempt until it succeeds, or gives up quietly with {} when an
// attempt failed and gone() says the file is not there; tries again at
// once, then after pauses that grow, and raises attempt's last error once
// kMaxWaitMs have been waited.
template <typename Attempt, typename Gone>
auto retryFor(Attempt attempt, Gone gone) -> decltype(attempt()) {
  int32_t pause = 0, waited = 0;
  for (int tries = 1;; ++tries) {
    try {
      return attempt();
    } catch (const EBRNException&) {
      if (gone()) return {};
      if (waited >= kMaxWaitMs) throw;
    }
    if (tries >= 2) {
      pause = std::min(2 * pause + 1, 64);
      SleepMilliseconds(pause);
      waited += pause;
    }
  }
}

template <typename Attempt>
auto retryWhileThere(TBRNFileManager& files, const std::string& name, Attempt attempt)
    -> decltype(attempt()) {
  return retryFor(attempt, [&] { return !files.FileExists(name); });
}

}  // namespace

std::unique_ptr<TBRNFileStream> OpenUnlockedFile(TBRNFileManager& files, const std::string& name,
                                                 bool readOnly) {
  if (!files.FileExists(name)) return nullptr;
  return retryWhileThere(files, name, [&] { return files.OpenFile(name, false, readOnly, false); });
}

std::unique_ptr<TBRNFileStream> OpenOrCreateUnlockedFile(TBRNFileManager& files,
                                                         const std::string& name) {
  // The first attempt opens the file without a look at its name, and
  // creates it when the opening finds no file (the usual case of a
  // journal's first use costs no exception either).
  bool looked = false;
  return retryFor(
      [&]() -> std::unique_ptr<TBRNFileStream> {
        if (!looked) {
          looked = true;
          std::unique_ptr<TBRNFileStream> stream =
              files.OpenFileIfThere(name, false, false, false);
          return stream != nullptr ? std::move(stream)
                                   : files.CreateFile(name, false, false, false);
        }
        return files.FileExists(name) ? files.OpenFile(name, false, false, false)
                                      : files.CreateFile(name, false, false, false);
      },
      [] { return false; });
}

void DeleteUnlockedFile(TBRNFileManager& files, const std::string& name) {
  retryWhileThere(files, name, [&] {
    files.DeleteFile(name);
    return true;
  });
}

}  // namespace brn
