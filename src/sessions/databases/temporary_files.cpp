#include "sessions/databases/temporary_files.h"

#include <atomic>
#include <cstdint>
#include <map>
#include <set>
#include <vector>
#include <string>
#include <string_view>

#include "foundation/files/file_manager.h"
#include "foundation/text/exception.h"
#include "foundation/text/identifiers.h"
#include "foundation/text/string_list.h"
#include "platform/system_info.h"
#include "storage/files/owner_lock.h"

namespace brn {

namespace {

// Reads a run of decimal digits at position; false without one or when it
// does not fit 32 bits.
bool readDigits(std::string_view text, size_t& position, uint32_t& value) {
  const size_t start = position;
  uint64_t number = 0;
  while (position < text.size() && text[position] >= '0' && text[position] <= '9') {
    number = number * 10 + uint64_t(text[position] - '0');
    if (number > 0xFFFFFFFFu) return false;
    ++position;
  }
  value = uint32_t(number);
  return position > start;
}

bool readSeparator(std::string_view text, size_t& position) {
  if (position >= text.size() || text[position] != '_') return false;
  ++position;
  return true;
}

}  // namespace

std::string TemporaryStoredNamePrefix(const std::string& databaseName) {
  // The tick part never repeats within the process, so that two prefixes
  // made on one thread within one millisecond differ too (callers keep a
  // prefix for a session's life).
  static std::atomic<uint32_t> lastTick{0};
  uint32_t tick = SystemTickCount();
  uint32_t last = lastTick.load(std::memory_order_relaxed);
  do {
    if (tick <= last) tick = last + 1;
  } while (!lastTick.compare_exchange_weak(last, tick, std::memory_order_relaxed));
  return MakeIdentifier(SystemComputerName() + "_" + std::to_string(SystemProcessId()) + "_" +
                        std::to_string(SystemThreadId()) + "_" + std::to_string(tick) + "_" +
                        databaseName + "_");
}

uint32_t TemporaryStoredNameProcess(const std::string& storedName,
                                    const std::string& databaseName) {
  const std::string computer = MakeIdentifier(SystemComputerName() + "_");
  const std::string database = MakeIdentifier("_" + databaseName).substr(1);
  std::string_view name(storedName);
  if (name.substr(0, computer.size()) != computer) return 0;
  size_t position = computer.size();
  uint32_t process = 0, thread = 0, tick = 0, counter = 0;
  if (!readDigits(name, position, process) || !readSeparator(name, position) ||
      !readDigits(name, position, thread) || !readSeparator(name, position) ||
      !readDigits(name, position, tick) || !readSeparator(name, position))
    return 0;
  if (name.substr(position, database.size()) != database) return 0;
  position += database.size();
  if (!readSeparator(name, position) || !readDigits(name, position, counter) ||
      position != name.size())
    return 0;
  return process;
}

std::string TemporaryOwnerFileName(const std::string& prefix) { return prefix + "Owner"; }

int32_t RemoveDeadProcessTemporaryFiles(TBRNFileManager& files, const std::string& folder,
                                        const std::string& databaseName,
                                        const std::function<bool(const std::string&)>& inUse) {
  TBRNStringsList found;
  files.ListFiles(folder + MakeIdentifier(SystemComputerName() + "_") + "*", true, found);
  // Per prefix, whether its owner is gone: one look at its owner file.
  std::map<std::string, bool> gone;
  auto ownerGone = [&](const std::string& prefix) {
    auto known = gone.find(prefix);
    if (known != gone.end()) return known->second;
    const bool answer = FileOwnerGone(files, folder + TemporaryOwnerFileName(prefix));
    gone.emplace(prefix, answer);
    return answer;
  };
  auto remove = [&](const std::string& fileName) {
    try {
      if (files.FileExists(folder + fileName)) {
        files.DeleteFile(folder + fileName);
        return true;
      }
    } catch (const EBRNException&) {
      // Another process cleaning up at the same time, or a file that
      // cannot go now (held open: its owner is at work after all): the
      // next open tries again.
    }
    return false;
  };
  const std::string ownerSuffix = TemporaryOwnerFileName("");
  std::vector<std::string> ownerFiles;
  int32_t deleted = 0;
  for (const std::string& fileName : found.GetItems()) {
    const std::string stem = fileName.substr(0, fileName.find('.'));
    if (stem == fileName && stem.size() > ownerSuffix.size() &&
        stem.compare(stem.size() - ownerSuffix.size(), ownerSuffix.size(), ownerSuffix) == 0) {
      // An owner file: it goes after the files it answers for.
      const std::string prefix = stem.substr(0, stem.size() - ownerSuffix.size());
      if (TemporaryStoredNameProcess(prefix + "0", databaseName) != 0) ownerFiles.push_back(prefix);
      continue;
    }
    if (TemporaryStoredNameProcess(stem, databaseName) == 0 || inUse(stem)) continue;
    const std::string prefix = stem.substr(0, stem.find_last_not_of("0123456789") + 1);
    if (ownerGone(prefix) && remove(fileName)) ++deleted;
  }
  for (const std::string& prefix : ownerFiles) {
    if (ownerGone(prefix) && remove(TemporaryOwnerFileName(prefix))) ++deleted;
  }
  return deleted;
}

}  // namespace brn
