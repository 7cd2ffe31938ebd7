/*
 * Takes, gives back and tests the owner's one-byte lock, and judges a file ownerless when it is
 * gone or unlocked.
 */
#include "storage/files/owner_lock.h"

#include <memory>

#include "foundation/files/file_manager.h"
#include "foundation/text/exception.h"

namespace brn {

bool TakeOwnerLock(TBRNFileStream& stream) {
  return stream.SetRangeLock(true, kOwnerLockOffset, 1);
}

void ReleaseOwnerLock(TBRNFileStream& stream) noexcept {
  try {
    stream.SetRangeLock(false, kOwnerLockOffset, 1);
  } catch (...) {
    // A stream already detached holds no lock: its handle went with it.
  }
}

bool OwnerLockHeld(TBRNFileStream& stream) {
  return stream.IsRangeLocked(kOwnerLockOffset, 1);
}

bool FileOwnerGone(TBRNFileManager& files, const std::string& path) {
  if (!files.FileExists(path)) return true;
  std::unique_ptr<TBRNFileStream> stream;
  try {
    stream = files.OpenFile(path, false, true, false);
  } catch (const EBRNException&) {
    // A failed open still counts as gone when the file vanished meanwhile; otherwise something
    // holds it.
    return !files.FileExists(path);
  }
  return !OwnerLockHeld(*stream);
}

}  // namespace brn
