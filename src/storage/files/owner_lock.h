// Whether the owner of a file that outlives a stop (a statement journal, a
// commit record, the files of a temporary table) is still at work, told by
// a lock on the file and never by a process number: a number comes again
// in a restarted container (every one is process 1) and means nothing on
// another computer sharing the folder. The owner holds a byte-range lock of
// the system at kOwnerLockOffset of the file for as long as it may need the
// file; such locks belong to the opening (open-file-description locks), so
// they go with the process's last handle on it, whatever kills it, and
// they reach every process that shares the file system's locks.
#pragma once

#include <cstdint>
#include <string>

namespace brn {

class TBRNFileManager;
class TBRNFileStream;

// Far past any byte such a file holds: the owner's lock never meets a lock
// on the file's contents.
inline constexpr int64_t kOwnerLockOffset = int64_t(1) << 62;

// Takes the owner's lock on stream's file; false when another opening (of
// this process or another) holds it.
bool TakeOwnerLock(TBRNFileStream& stream);
// Gives the lock back; nothing when it was not held.
void ReleaseOwnerLock(TBRNFileStream& stream) noexcept;
// Whether an opening other than stream's own holds the owner's lock: the
// owner is alive. A test only: an owner may take or give it back right
// after.
bool OwnerLockHeld(TBRNFileStream& stream);
// Whether the file at path has no live owner: it is not there, or no
// opening holds its owner's lock. Opens it shared for the look; false when
// it is there but cannot be opened (it is held exclusively: its owner, or
// another look about to delete it, is at it).
bool FileOwnerGone(TBRNFileManager& files, const std::string& path);

}  // namespace brn
