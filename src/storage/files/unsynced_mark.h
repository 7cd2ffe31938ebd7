// The mark of a table whose files may hold writes that no sync has made
// durable: a flush without the operating-system flush orders its writes
// only against a kill, so after a power loss or a crash of the operating
// system any of them may be missing, torn or present, and the files can
// then open without any error and still be damaged. The mark tells such a
// table apart at its next open.
//
// The mark is a small file beside the rows file (rows file name +
// ".Unsynced") holding the identity of the machine's boot that wrote it
// (TBRNFileManager::GetBootId). It is made, and synced with its folder
// entry, before the first write of a flush without the operating-system
// flush when it is not there already; a flush with the operating-system
// flush, once every file of the table is synced, and REPAIR remove it; a
// failed flush that made it removes it once the files it put back are
// synced. Its absence thus promises that the table has no unsynced write.
// It moves with the files through a rename and stays through a file swap.
// An open that finds a mark of another boot reports the interrupted write
// (the table was being written without syncs when the machine stopped);
// one of this boot means only that a process may have died, which the
// write-in-progress flags cover. Every call runs under the table's Write
// lock (the flush's or REPAIR's exclusive one), so that no writer relies on
// a mark that another removes meanwhile.
#pragma once

#include <string>
#include <vector>

namespace brn {

class TBRNFileManager;

// The mark's name for a table whose flush journal (rows file name + ".Undo")
// or statement journal (+ ".Spill") is journalName.
std::string UnsyncedMarkName(const std::string& journalName);

// Makes the mark durable unless it exists already (one look when it does);
// true when it made it. The file error when it cannot be made: the flush
// must not write then.
bool EnsureUnsyncedMark(TBRNFileManager& files, const std::string& markName);

// Deletes the mark when it exists; the caller has synced every file of the
// table first. A failure leaves it (the table then only asks for a repair
// it does not need after a restart).
void RemoveUnsyncedMark(TBRNFileManager& files, const std::string& markName) noexcept;

// The close of the last user: syncs each of the table's files that exists
// (fileNames), and only then deletes the mark, so that a table left by a
// clean stop of the engine opens clean after a restart of the machine.
// The caller holds the table's Write lock (no writer can add unsynced
// writes between the syncs and the removal). The file error when a sync
// fails (the mark stays). The removal is not synced: when a power loss
// takes it back, the table only asks for a repair that finds nothing.
void SyncFilesAndRemoveUnsyncedMark(TBRNFileManager& files,
                                    const std::vector<std::string>& fileNames,
                                    const std::string& markName);

// Whether a mark exists that an earlier boot of the machine wrote (a mark
// that cannot be read counts as one). False when the boot cannot be told.
bool UnsyncedMarkOfEarlierBoot(TBRNFileManager& files, const std::string& markName);

}  // namespace brn
