#pragma once

#include <cstdint>
#include <utility>

#include "foundation/files/file_manager.h"

namespace brn {

// What a Close(true) of a table file keeps for the next Open of the same
// file manager: the file's handle without its share lock (TBRNKeptHandle),
// the note that the header the manager holds is the one on disk, and the
// note that the cached blocks describe the file as it was closed (its change
// counter and creation time then). Owned by one TBRNTableFileManager and
// used by its thread only.
//
// What holds:
// - The header is kept only with the handle, and only when nothing was left
//   to flush and no write was flagged at the close.
// - The cache is kept only for a file whose creation time is known: a file
//   system that keeps none cannot tell a new file under the name from the
//   one closed. The next open keeps the blocks only while the file it finds
//   carries the counter and creation time noted (CacheFits).
// - Each note is taken (Take...) by the next open or dropped by the next
//   close: none outlives the open it was kept for.
class TBRNKeptFileHandles {
 public:
  TBRNKeptHandle& GetHandle() { return handle_; }
  bool HandleHeld() const { return handle_.Held(); }
  // The creation time of the file the handle holds, as the close knew it
  // (0: unknown).
  int64_t GetHandleCreated() const { return handleCreated_; }
  // Closes the handle when the file's name no longer leads to it (see
  // TBRNKeptHandle::DropWhenReplaced).
  void DropWhenReplaced() noexcept { handle_.DropWhenReplaced(); }

  // The last close kept the header held as the one on disk.
  bool HeaderKept() const { return headerKept_; }
  bool TakeHeaderKept() { return std::exchange(headerKept_, false); }
  // With the header: the record the file manager last read or wrote whole
  // was, at the close, still the one on disk as far as this manager wrote
  // (see TBRNDiskHeaderImage::Fresh).
  bool TakeRecordKept() { return std::exchange(recordKept_, false); }
  // A close that keeps the handle of the file created at created; current:
  // nothing was left to flush and no write flagged, so the header held is
  // the file's; record: the last record read or written whole is too.
  void KeepHeader(bool current, int64_t created, bool record = false) {
    headerKept_ = current;
    recordKept_ = current && record;
    handleCreated_ = created;
  }

  bool CacheKept() const { return cacheKept_; }
  bool TakeCacheKept() { return std::exchange(cacheKept_, false); }
  // The cache describes the file at change counter counter, created at
  // created (0: unknown, nothing is kept).
  void KeepCache(int32_t counter, int64_t created) {
    counter_ = counter;
    created_ = created;
    cacheKept_ = created != 0;
  }
  // The kept blocks still describe a file found at counter, created at
  // created.
  bool CacheFits(int32_t counter, int64_t created) const {
    return counter == counter_ && created == created_;
  }
  // Neither header nor cache kept (the handle stays).
  void Forget() {
    cacheKept_ = false;
    headerKept_ = false;
    recordKept_ = false;
  }

 private:
  TBRNKeptHandle handle_;
  int64_t handleCreated_ = 0;
  bool headerKept_ = false;
  bool recordKept_ = false;
  bool cacheKept_ = false;
  int32_t counter_ = 0;
  int64_t created_ = 0;
};

}  // namespace brn
