#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// The engine's window on the operating system's files. Handles are file
// descriptors; every failing call returns its failure value and leaves the
// reason in errno, the calling thread's last OS error.
//
// Share modes are whole-file flock locks held for the life of a handle: a
// shared opening takes a shared lock, an exclusive opening an exclusive one,
// both without waiting, so an exclusive opening in one process makes every
// other opening fail with EBUSY, as a sharing violation does on the platform
// the engine was designed for. Byte-range locks are open-file-description
// locks, so they belong to an opening and never to the process.
// A child of fork shares its parent's open file descriptions, and with them
// every such lock: a fork handler gives up, in the child, every descriptor
// of these calls that holds a lock (replaced by one that names no file, on
// which every transfer and lock fails with EBADF), which releases nothing
// that the parent holds while the parent lives. A child that lives on
// without exec so keeps none of a dead parent's locks, and uses only the
// files it opens itself.
//
// The calls taking a native path (const char*) allocate nothing and use only
// plain system calls, so a forked child may use them; only the first
// OSDeleteFile of a process starts its closing worker (a thread).

namespace brn {

using TOSFileHandle = int;
inline constexpr TOSFileHandle InvalidOSFileHandle = -1;

// A path as the engine writes it ('\' or '/' as separators) in the form the
// operating system takes ('/' only).
std::string OSNativePath(std::string_view path);

// Opens (Create false) or creates and truncates (Create true) a file; read-only
// openings cannot write. Exclusive refuses every other opening of the file for
// the life of the handle. The handle returned is always on the file that the
// path names once the share lock is held: an opening that a concurrent delete
// or replacement overtook is retried. A created file is readable and writable
// by its owner only (0600). InvalidOSFileHandle on failure.
TOSFileHandle OSOpenFile(const char* nativePath, bool create, bool readOnly, bool exclusive);
// The same, also telling whether the file opened carries no write permission
// for anyone (the read-only attribute), as the opening saw it: callers that
// need the attribute then need no look at the name of their own.
TOSFileHandle OSOpenFile(const char* nativePath, bool create, bool readOnly, bool exclusive,
                         bool& writeProtected);
bool OSCloseFile(TOSFileHandle handle);

// What tells one file on disk from every other while a handle on it is
// open: the system cannot give a file's inode to another file while any
// handle still holds it.
struct TOSFileIdentity {
  uint64_t Device = 0;
  uint64_t Inode = 0;
  bool operator==(const TOSFileIdentity&) const = default;
};
// OSOpenFile that also gives the identity of the file opened, which its
// opening examined anyway.
TOSFileHandle OSOpenFile(const char* nativePath, bool create, bool readOnly, bool exclusive,
                         bool& writeProtected, TOSFileIdentity& identity);
// A shared opening laid aside between two uses by one owner: its share lock
// goes (so that a delete, rename or exclusive opening in any process finds
// the file unused, as after a close) while the handle stays open. False with
// errno when the lock cannot be given back (the caller then closes it).
bool OSSetFileAside(TOSFileHandle handle);
// Takes up a handle laid aside: its shared lock is taken again (EBUSY when
// an exclusive opening holds the file) and the path must still lead to the
// file the handle holds (identity): a file deleted, renamed away or replaced
// under the name meanwhile is refused (ESTALE). writeProtected as OSOpenFile
// tells it. On failure the handle stays open, without its lock, for the
// caller to close.
bool OSTakeUpFile(const char* nativePath, TOSFileHandle handle, const TOSFileIdentity& identity,
                  bool& writeProtected);
// Takes up a handle laid aside whose caller knows, by what every deletion,
// rename or replacement of the name announces first, that nothing has
// touched the name since: only the shared lock is taken again (EBUSY when an
// exclusive opening holds the file), without a look at the name. On failure
// the handle stays open, without its lock, for the caller to close.
bool OSTakeUpKnownFile(TOSFileHandle handle);
// Whether the path still leads to the file of identity (one a handle holds
// open, so that its inode is no other file's): false once the file was
// deleted, renamed away or replaced under the name, or when the name
// cannot be looked at.
bool OSPathLeadsTo(const char* nativePath, const TOSFileIdentity& identity);

// Transfers at an absolute offset, resuming after interrupted or partial
// transfers; the bytes moved (fewer only at the end of the file for reads), or
// -1 on failure.
int64_t OSReadFileAt(TOSFileHandle handle, void* buffer, int64_t count, int64_t offset);
int64_t OSWriteFileAt(TOSFileHandle handle, const void* buffer, int64_t count, int64_t offset);

int64_t OSGetFileSize(TOSFileHandle handle);  // -1 on failure
// Opens the file at the path (made when missing, never cut) with a shared
// opening and maps its first length bytes into memory, shared with every
// other mapping of the file in any process, after growing the file to
// length when it is shorter (the new bytes read as zeros). nullptr on
// failure; otherwise handle holds the opening, which the caller closes
// after OSUnmapFile.
void* OSMapFileShared(const char* nativePath, int64_t length, TOSFileHandle& handle);
bool OSUnmapFile(void* address, int64_t length);
bool OSSetFileSize(TOSFileHandle handle, int64_t size);
bool OSFlushFile(TOSFileHandle handle);

// Byte-range locks that never wait: a range that another opening holds (in
// this process or another) is refused at once with EAGAIN. Offset and Length
// must be non-negative with Offset + Length - 1 representable; Length 0 locks
// nothing and succeeds. Openings made read-only can take only shared range
// locks, which conflict with the ranges of writable openings but not with each
// other. Within one opening ranges must not overlap: the caller keeps its own
// list, as the system would merge them.
bool OSLockFileRange(TOSFileHandle handle, int64_t offset, int64_t length);
bool OSUnlockFileRange(TOSFileHandle handle, int64_t offset, int64_t length);
// Whether another opening (in this process or another) holds a lock over a
// byte of the range; this opening's own locks do not count. False when the
// system cannot tell.
bool OSIsFileRangeLocked(TOSFileHandle handle, int64_t offset, int64_t length);

// Rename never replaces an existing target (EEXIST). Rename and delete refuse
// (EBUSY) a file that any opening holds, in this process or another, and they
// act only on the file that the name leads to while they hold it unused: a
// name replaced meanwhile is examined again, never taken from a holder.
bool OSRenameFile(const char* oldNativePath, const char* newNativePath);
// The name is gone when OSDeleteFile returns; the last close of the file,
// which frees its blocks and may wait for the file system's journal, may
// come later on the process's closing worker (see OSFinishDeletedFileCloses).
bool OSDeleteFile(const char* nativePath);
// Returns once every file that OSDeleteFile deleted before the call is
// closed, its blocks freed and no descriptor left on it. Engine close and
// process exit wait so.
void OSFinishDeletedFileCloses();
// Deletes the file that the handle holds with an exclusive share lock,
// when the name still leads to it; the handle stays open. Spares the probe
// of OSDeleteFile: no other opening can hold a file held so.
bool OSDeleteHeldFile(const char* nativePath, TOSFileHandle handle);

// Makes the folder entries of the path's folder durable (fsync of the
// folder), so that a created or renamed file survives a crash under its name.
bool OSSyncDirectoryOf(const char* nativePath);

// Starts a detached thread that runs Body(Argument) with every signal
// blocked, so that a worker of the engine takes no signal meant for the
// process's own threads. True: started (false: no thread to be had; the
// caller does the work itself).
bool OSStartDetachedWorker(void* (*Body)(void*), void* Argument);

// The folder is the owner's only (0700).
bool OSCreateDirectory(const char* nativePath);
bool OSRemoveDirectory(const char* nativePath);  // empty directories only

// A file time in local time, split into the fields of a timestamp.
struct TOSFileTime {
  int32_t Year = 0, Month = 0, Day = 0, Hour = 0, Minute = 0, Second = 0, MSecond = 0;
  bool Valid = false;  // false when the system does not record that time
};

struct TOSFileInfo {
  bool IsDirectory = false;
  bool ReadOnly = false;  // no write bit is set: the file's read-only attribute
  int64_t Size = 0;
  TOSFileTime Created;   // the birth time, where the file system keeps one
  TOSFileTime Modified;  // the last write
};

bool OSGetFileInfo(const char* nativePath, TOSFileInfo& info);
bool OSGetHandleInfo(TOSFileHandle handle, TOSFileInfo& info);

// File masks as the platform matches them: '*' any run of characters, '?' one
// character, a final ".*" also matches a name without a dot (so "*.*" matches
// every name); letters compare ignoring case.
bool OSMatchFileMask(std::string_view name, std::string_view mask);

// The names of the entries of a directory whose names match Mask (the text
// after the last separator of a mask path), without "." and "..".
struct TOSDirectoryEntry {
  std::string Name;
  bool IsDirectory = false;
};
bool OSListDirectory(std::string_view maskPath, std::vector<TOSDirectoryEntry>& entries);

}  // namespace brn
