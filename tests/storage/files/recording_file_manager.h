#pragma once

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "foundation/files/memory_file_manager.h"
#include "foundation/files/path_helpers.h"

namespace brn::testing {

// The power went off: every call after the cut raises this.
struct PowerCut : std::runtime_error {
  PowerCut() : std::runtime_error("power cut") {}
};

class RecordingFiles;

// A memory file that remembers what a disk would: the contents as of its
// last sync, and the writes and size changes made since, which a power loss
// may or may not have let through.
class RecordingFile final : public TBRNMemoryFile {
 public:
  struct Change {
    bool Resize = false;
    int64_t Offset = 0;  // the new size of a resize
    std::vector<uint8_t> Bytes;
  };

  explicit RecordingFile(RecordingFiles* files);
  // A deleted file leaves its manager's list (the manager's own end first
  // detaches every file: nothing is left to update then).
  ~RecordingFile() override;
  void Detach() { files_ = nullptr; }

  std::vector<uint8_t> Synced;
  std::vector<Change> Pending;

  int32_t Write(const void* buffer, int32_t count) override;
  void SetSize(int64_t size) override;
  void Flush() override;
  std::unique_ptr<TBRNFileStream> CreateNew() override;
  void Rename(const std::string& newName) override;
  void Delete() override;
  void LeaveNameToRename() override { folderSyncPending_ = false; }

  std::vector<uint8_t> Contents() {
    std::vector<uint8_t> bytes(static_cast<size_t>(Size));
    int64_t at = Position;
    Position = 0;
    if (!bytes.empty()) TBRNMemoryFile::Read(bytes.data(), int32_t(bytes.size()));
    Position = at;
    return bytes;
  }
  // The disk after a power loss: the synced contents with the pending
  // changes that keep() lets through, in their order.
  template <typename Keep>
  void LosePower(Keep keep) {
    std::vector<uint8_t> disk = Synced;
    for (const Change& change : Pending) {
      if (!keep()) continue;
      if (change.Resize) {
        disk.resize(size_t(change.Offset), 0);
      } else {
        size_t end = size_t(change.Offset) + change.Bytes.size();
        if (disk.size() < end) disk.resize(end, 0);
        std::memcpy(disk.data() + change.Offset, change.Bytes.data(), change.Bytes.size());
      }
    }
    TBRNMemoryFile::SetSize(0);
    Position = 0;
    if (!disk.empty()) TBRNMemoryFile::Write(disk.data(), int32_t(disk.size()));
    Synced = std::move(disk);
    Pending.clear();
  }

 private:
  RecordingFiles* files_;
  // The file's identity on the simulated disk: it keeps it across renames.
  uint32_t inode_ = 0;
  bool created_ = false;
  // As on disk, a new file's first sync also syncs its folder entry,
  // unless a rename is to give it its name.
  bool folderSyncPending_ = false;
};

// One call that changes what a disk holds, in the order the engine made
// them (RecordingFiles::Events): the input of PowerLossImage.
struct DiskEvent {
  enum Kind : uint8_t { Write, Resize, Create, Rename, Delete, Sync, SyncFolder };
  Kind What = Write;
  uint32_t Inode = 0;
  std::string Name;     // the file's name; the folder of a SyncFolder
  std::string NewName;  // a Rename's target
  int64_t Offset = 0;   // a Write's position, a Resize's new size
  std::vector<uint8_t> Bytes;

  static DiskEvent Make(Kind what, uint32_t inode, std::string name, std::string newName = {},
                        int64_t offset = 0, std::vector<uint8_t> bytes = {}) {
    DiskEvent event;
    event.What = what;
    event.Inode = inode;
    event.Name = std::move(name);
    event.NewName = std::move(newName);
    event.Offset = offset;
    event.Bytes = std::move(bytes);
    return event;
  }
};

// Memory files that record every write in order (Log) and simulate a power
// loss: Cut makes the call numbered CutAt and all later ones raise PowerCut,
// as if the machine stopped there; LosePower then keeps, of each file's
// changes since its last sync, the subset a random generator chooses (or
// all, or none). Single-threaded.
class RecordingFiles : public TBRNMemoryFileManager {
 public:
  struct Entry {
    std::string Name;
    bool Sync = false;
    int64_t Offset = 0;
    std::vector<uint8_t> Bytes;
  };

  RecordingFiles() : TBRNMemoryFileManager(nullptr) {}
  explicit RecordingFiles(TBRNEnvironment* environment) : TBRNMemoryFileManager(environment) {}
  ~RecordingFiles() override {
    for (RecordingFile* file : Files) file->Detach();
  }

  // Every write, size change, creation, rename, deletion, file sync and
  // folder sync, while Recording is set: what PowerLossImage rebuilds a
  // disk from.
  std::vector<DiskEvent> Events;
  bool Recording = true;
  uint32_t NextInode = 1;
  std::string BootId = "boot 1";
  std::string GetBootId() override { return BootId; }
  void SyncFolderOf(const std::string& name) override {
    Record(DiskEvent::Make(DiskEvent::SyncFolder, 0, ExtractPathDirectory(name)));
  }
  void Record(DiskEvent event) {
    if (Recording) Events.push_back(std::move(event));
  }
  // Makes the file name with the given contents (an image's file).
  void Load(const std::string& name, const std::vector<uint8_t>& bytes) {
    std::unique_ptr<TBRNFileStream> stream = CreateFile(name, false, false, false);
    if (!bytes.empty()) stream->Write(bytes.data(), int32_t(bytes.size()));
  }

  std::vector<Entry> Log;
  int32_t Calls = 0;
  int32_t CutAt = -1;  // the first call that fails (-1: none)
  // The write or sync numbered FailAt fails with the file error, as a full
  // or failing disk would, and the machine runs on (-1: none).
  int32_t FailAt = -1;
  // A second call that fails so (-1: none): one of the way back from the
  // first failure, say.
  int32_t FailAlsoAt = -1;
  // Calls that fail besides FailAt, uncounted: a write, size change, sync
  // or delete (by kind: Write, Resize, Sync, Delete) of the file named for
  // which FailsOn answers true, as a failing part of the disk would (empty:
  // none). A failed write, size change or delete changes nothing.
  std::function<bool(DiskEvent::Kind, const std::string&)> FailsOn;
  bool Fails(DiskEvent::Kind kind, const std::string& name) const {
    return FailsOn && FailsOn(kind, name);
  }
  // A cut that falls on a write to a file whose name ends in TornSuffix
  // lets the first half of its bytes through, as a kill inside a write
  // may (empty: no write is torn).
  std::string TornSuffix;
  std::vector<RecordingFile*> Files;

  TBRNFile* CreateFileObject() override {
    auto* file = new RecordingFile(this);
    Files.push_back(file);
    return file;
  }
  // Counts a call; true when it is the one that fails.
  bool Count() {
    ++Calls;
    if (CutAt >= 0 && Calls >= CutAt) throw PowerCut();
    return Calls == FailAt || Calls == FailAlsoAt;
  }
  // mode 0 keeps every pending change, 1 none, else a random subset.
  void LosePower(int32_t mode, uint32_t seed) {
    std::mt19937 random(seed);
    for (RecordingFile* file : Files) {
      file->LosePower([&] { return mode == 0 || (mode != 1 && (random() & 1) != 0); });
    }
    CutAt = -1;
  }
};

inline RecordingFile::RecordingFile(RecordingFiles* files)
    : TBRNMemoryFile(files), files_(files), inode_(files->NextInode++) {}

inline RecordingFile::~RecordingFile() {
  if (files_ != nullptr) std::erase(files_->Files, this);
}

inline std::unique_ptr<TBRNFileStream> RecordingFile::CreateNew() {
  if (!std::exchange(created_, true)) {
    folderSyncPending_ = true;
    files_->Record(DiskEvent::Make(DiskEvent::Create, inode_, Name));
  } else {
    files_->Record(DiskEvent::Make(DiskEvent::Resize, inode_, Name, "", 0));
  }
  return TBRNMemoryFile::CreateNew();
}

inline void RecordingFile::Rename(const std::string& newName) {
  // As the disk manager does: the rename, then a sync of the folders
  // (unless a batch of the thread syncs them later).
  const std::string oldName = Name;
  files_->Record(DiskEvent::Make(DiskEvent::Rename, inode_, oldName, newName));
  if (!TBRNFolderSyncBatch::Defer(Manager, newName))
    files_->Record(DiskEvent::Make(DiskEvent::SyncFolder, 0, ExtractPathDirectory(newName)));
  if (ExtractPathDirectory(oldName) != ExtractPathDirectory(newName) &&
      !TBRNFolderSyncBatch::Defer(Manager, oldName))
    files_->Record(DiskEvent::Make(DiskEvent::SyncFolder, 0, ExtractPathDirectory(oldName)));
  TBRNMemoryFile::Rename(newName);
}

inline void RecordingFile::Delete() {
  if (files_->Fails(DiskEvent::Delete, Name)) RaiseDeleteError("Input/output error");
  files_->Record(DiskEvent::Make(DiskEvent::Delete, inode_, Name));
  TBRNMemoryFile::Delete();
}

inline int32_t RecordingFile::Write(const void* buffer, int32_t count) {
  const std::string& torn = files_->TornSuffix;
  if (files_->Calls + 1 == files_->CutAt && !torn.empty() && Name.size() >= torn.size() &&
      Name.compare(Name.size() - torn.size(), torn.size(), torn) == 0 && count > 1) {
    int64_t at = Position;
    int32_t done = TBRNMemoryFile::Write(buffer, count / 2);
    const auto* bytes = static_cast<const uint8_t*>(buffer);
    Pending.push_back({false, at, std::vector<uint8_t>(bytes, bytes + done)});
  }
  if (files_->Count() || files_->Fails(DiskEvent::Write, Name)) {
    errno = ENOSPC;
    return -1;
  }
  int64_t at = Position;
  int32_t done = TBRNMemoryFile::Write(buffer, count);
  if (done > 0) {
    const auto* bytes = static_cast<const uint8_t*>(buffer);
    Pending.push_back({false, at, std::vector<uint8_t>(bytes, bytes + done)});
    files_->Log.push_back({Name, false, at, Pending.back().Bytes});
    files_->Record(DiskEvent::Make(DiskEvent::Write, inode_, Name, "", at, Pending.back().Bytes));
  }
  return done;
}

inline void RecordingFile::SetSize(int64_t size) {
  files_->Count();
  if (files_->Fails(DiskEvent::Resize, Name)) RaiseWriteError("Input/output error");
  TBRNMemoryFile::SetSize(size);
  Pending.push_back({true, size, {}});
  files_->Record(DiskEvent::Make(DiskEvent::Resize, inode_, Name, "", size));
}

inline void RecordingFile::Flush() {
  if (files_->Count() || files_->Fails(DiskEvent::Sync, Name))
    RaiseFlushError("Input/output error");
  TBRNMemoryFile::Flush();
  Synced = Contents();
  Pending.clear();
  files_->Log.push_back({Name, true, 0, {}});
  files_->Record(DiskEvent::Make(DiskEvent::Sync, inode_, Name));
  if (std::exchange(folderSyncPending_, false) && !TBRNFolderSyncBatch::Defer(Manager, Name))
    files_->Record(DiskEvent::Make(DiskEvent::SyncFolder, 0, ExtractPathDirectory(Name)));
}

// What a disk holds after a power loss that came after the first cut
// events: every file's contents as of its last sync, and of its writes and
// size changes since, each kept, dropped or (a write) torn at 512-byte
// sectors; of the names created, renamed or deleted since their folder's
// last sync, the first few in order (a journaling file system keeps them in
// order). The events before durableUpTo all reached the disk (the machine
// had written everything back by then). lossMode 0 keeps every change (as
// a kill does), 1 none, 2 a random choice. The files by name.
inline std::map<std::string, std::vector<uint8_t>> PowerLossImage(
    const std::vector<DiskEvent>& events, size_t cut, size_t durableUpTo, int lossMode,
    std::mt19937& random) {
  struct Inode {
    std::vector<uint8_t> Disk;
    std::vector<const DiskEvent*> Pending;
  };
  std::map<uint32_t, Inode> inodes;
  std::map<std::string, uint32_t> names;
  std::vector<const DiskEvent*> namesPending;
  constexpr int64_t kSector = 512;
  auto put = [](std::vector<uint8_t>& disk, int64_t at, const uint8_t* bytes, int64_t count) {
    if (count <= 0) return;
    if (int64_t(disk.size()) < at + count) disk.resize(size_t(at + count), 0);
    std::memcpy(disk.data() + at, bytes, size_t(count));
  };
  // keep: 0 drop, 1 keep, 2 tear.
  auto apply = [&](std::vector<uint8_t>& disk, const DiskEvent& event, int keep) {
    if (keep == 0) return;
    if (event.What == DiskEvent::Resize) {
      disk.resize(size_t(event.Offset), 0);
      return;
    }
    const int64_t end = event.Offset + int64_t(event.Bytes.size());
    if (keep == 1) {
      put(disk, event.Offset, event.Bytes.data(), end - event.Offset);
      return;
    }
    for (int64_t sector = event.Offset / kSector * kSector; sector < end; sector += kSector) {
      const int64_t from = std::max(sector, event.Offset), to = std::min(sector + kSector, end);
      if ((random() & 1) != 0) put(disk, from, event.Bytes.data() + (from - event.Offset), to - from);
    }
  };
  auto applyName = [&](const DiskEvent& event) {
    if (event.What == DiskEvent::Create) {
      names[event.Name] = event.Inode;
    } else if (event.What == DiskEvent::Rename) {
      names.erase(event.Name);
      names[event.NewName] = event.Inode;
    } else {
      auto found = names.find(event.Name);
      if (found != names.end() && found->second == event.Inode) names.erase(found);
    }
  };
  auto syncInode = [&](Inode& inode) {
    for (const DiskEvent* change : inode.Pending) apply(inode.Disk, *change, 1);
    inode.Pending.clear();
  };
  for (size_t i = 0; i < cut && i < events.size(); ++i) {
    const DiskEvent& event = events[i];
    switch (event.What) {
      case DiskEvent::Write:
      case DiskEvent::Resize:
        inodes[event.Inode].Pending.push_back(&event);
        break;
      case DiskEvent::Sync:
        syncInode(inodes[event.Inode]);
        break;
      case DiskEvent::Create:
      case DiskEvent::Rename:
      case DiskEvent::Delete:
        namesPending.push_back(&event);
        break;
      case DiskEvent::SyncFolder: {
        size_t last = 0;
        for (size_t k = 0; k < namesPending.size(); ++k) {
          const DiskEvent& name = *namesPending[k];
          if (ExtractPathDirectory(name.Name) == event.Name ||
              (name.What == DiskEvent::Rename && ExtractPathDirectory(name.NewName) == event.Name))
            last = k + 1;
        }
        for (size_t k = 0; k < last; ++k) applyName(*namesPending[k]);
        namesPending.erase(namesPending.begin(), namesPending.begin() + std::ptrdiff_t(last));
        break;
      }
    }
    if (i + 1 == durableUpTo) {
      for (auto& [number, inode] : inodes) syncInode(inode);
      for (const DiskEvent* name : namesPending) applyName(*name);
      namesPending.clear();
    }
  }
  for (auto& [number, inode] : inodes) {
    for (const DiskEvent* change : inode.Pending) {
      int keep = lossMode == 0 ? 1 : lossMode == 1 ? 0 : int(random() % 4);
      if (keep == 3) keep = 1;  // kept half of the time, dropped or torn a quarter each
      if (keep == 2 && change->What == DiskEvent::Resize) keep = 1;
      apply(inode.Disk, *change, keep);
    }
  }
  size_t namesKept = lossMode == 0   ? namesPending.size()
                     : lossMode == 1 ? 0
                                     : size_t(random() % (namesPending.size() + 1));
  for (size_t k = 0; k < namesKept; ++k) applyName(*namesPending[k]);
  std::map<std::string, std::vector<uint8_t>> image;
  for (const auto& [name, number] : names) image[name] = inodes[number].Disk;
  return image;
}

}  // namespace brn::testing
