#include "storage/files/unsynced_mark.h"

#include <memory>
#include <vector>

#include "foundation/files/file_manager.h"
#include "storage/files/flush_journal.h"

namespace brn {

namespace {

constexpr char kJournalExtension[] = ".Undo";
constexpr char kMarkExtension[] = ".Unsynced";
// A boot id is a 36-character UUID; anything longer is not a mark.
constexpr int64_t kMaxMarkSize = 64;

}  // namespace

std::string UnsyncedMarkName(const std::string& journalName) {
  std::string rows = journalName;
  // A long change's flushes journal to its statement journal instead.
  for (const std::string suffix : {kJournalExtension, kStatementJournalExtension}) {
    if (rows.size() >= suffix.size() &&
        rows.compare(rows.size() - suffix.size(), suffix.size(), suffix) == 0) {
      rows.resize(rows.size() - suffix.size());
      break;
    }
  }
  return rows + kMarkExtension;
}

bool EnsureUnsyncedMark(TBRNFileManager& files, const std::string& markName) {
  if (files.FileExists(markName)) return false;
  const std::string bootId = files.GetBootId();
  std::unique_ptr<TBRNFileStream> mark = files.CreateFile(markName, false, false, false);
  if (!bootId.empty()) mark->Write(bootId.data(), int32_t(bootId.size()));
  // The data and, for a new file, its folder entry: before any write of
  // the table that a power loss could tear.
  mark->Flush();
  return true;
}

void RemoveUnsyncedMark(TBRNFileManager& files, const std::string& markName) noexcept {
  try {
    if (files.FileExists(markName)) files.DeleteFile(markName);
  } catch (...) {
    // Left behind: a restart then asks for a repair that finds nothing.
  }
}

void SyncFilesAndRemoveUnsyncedMark(TBRNFileManager& files,
                                    const std::vector<std::string>& fileNames,
                                    const std::string& markName) {
  if (!files.FileExists(markName)) return;
  // A sync through any opening of a file writes back what every process
  // left of it in the operating system's cache.
  for (const std::string& name : fileNames) {
    if (!files.FileExists(name)) continue;
    files.OpenFile(name, false, true, false)->Flush();
  }
  RemoveUnsyncedMark(files, markName);
}

bool UnsyncedMarkOfEarlierBoot(TBRNFileManager& files, const std::string& markName) {
  if (!files.FileExists(markName)) return false;
  const std::string bootId = files.GetBootId();
  if (bootId.empty()) return false;
  std::unique_ptr<TBRNFileStream> mark = files.OpenFile(markName, false, true, false);
  const int64_t size = mark->GetSize();
  if (size != int64_t(bootId.size()) || size > kMaxMarkSize) return true;
  std::string written(size_t(size), '\0');
  if (mark->Read(written.data(), int32_t(size)) != int32_t(size)) return true;
  return written != bootId;
}

}  // namespace brn
