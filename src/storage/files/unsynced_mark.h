// The mark of a table whose files may hold writes that no sync has made
// durable: a flush without the operating-system flush orders its writes
// only against a kill, so after a power loss or a crash of the operating
// system any of them may be missing, torn or present, and the files can
// then open without any error and still be damaged. The mark tells such a
// table apart at its next open.
//
// The mark is a small file beside the rows file (rows file name +
// ".Unsynced") holding the identity of the machine's boot that wrote it
// (TBRNFileManager::GetBootId) and, after a line break, the epoch's own
// identity: 128 bits drawn from the kernel's random source when the epoch
// began (below). It is made, and synced with its folder
// entry, before the first write of a flush without the operating-system
// flush when it is not there already: written whole under a building name
// (the mark's name + ".New") and renamed into place, so that a process
// killed at any instant leaves no mark or a whole one, never an empty one
// that would read as an earlier boot's. A flush with the operating-system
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
//
// An epoch runs from the making of the mark to its removal. Within it the
// table's before-image journal (rows file name + ".Before") keeps what the
// epoch's flushes wrote over: at a file's first flush in the epoch its
// length and header record, and the first time a block below that length
// is written over, its bytes. Each record is synced before the write it
// covers, so after a power loss the journal puts the table back exactly as
// the epoch's start left it, synced: a committed state
// (PutBackUnsyncedEpoch). Every session and process that writes the table
// shares the epoch and appends to the one journal; a block kept twice is
// harmless, as the put-back takes each block's first image. Ending an
// epoch deletes the mark first and then the journal, and syncs their
// folder before anything else is written: a journal without a mark is left
// over from an ended epoch (the next epoch deletes it before it makes its
// mark), and no stale mark and journal can come back after a power loss to
// undo a write made since.
//
// Epochs and file swaps (OPTIMIZE, ALTER TABLE, index changes). No journal
// may name files that a swap or rename replaced, and no mark may come back
// beside a committed catalog that its put-back does not match:
// - A swap ends the epoch (files synced) before its mark, except CREATE
//   INDEX, whose copy group syncs the files at once with their ".Old"
//   copies and ends the epoch after both are durable; the folder sync of
//   the mark and journal then runs with the built files' syncs at the
//   swap's close, before the catalog commit (a put-back of the copies runs
//   it after its renames).
// - A power loss before that group ended may leave torn files beside
//   copies that are not whole: the swap's mark then reads as holding no
//   definition, the open puts no copy back even though the files fail the
//   catalog's checks (a swap mark without a definition beside an earlier
//   boot's journal leaves the files to it), REPAIR puts the files back as
//   the epoch's start left them, and the next open ends the swap. With
//   every copy whole the open puts them back and REPAIR finds them as they
//   were (the journal no longer applies and goes).
// - Once the swap's mark names the new definition (copies durable), the
//   build's flushes make no mark (TBRNTableFileSet::SetSwapCovered) unless
//   one stands already: a restart before the catalog commit puts the
//   copies back whatever the files hold, and the table's close syncs every
//   file before the commit.
// - Other swaps' flushes may start an epoch whose first images are of
//   files inside the swap, which no catalog describes: the close that ends
//   the swap's work (before its catalog commit, or the renames that take a
//   working copy's files in) flushes the rest, syncs every file and ends
//   that epoch, its folder synced; a put-back of the copies does the same
//   under the Write lock. After a restart an open that ends or puts back a
//   swap of a dead process drops such a journal (DropUnsyncedJournal) and
//   keeps the mark, so REPAIR mends the files as they are.
// - A working copy of OPTIMIZE or ALTER TABLE is a temporary table whose
//   flushes never sync: its files are synced, at once, before they are
//   renamed to the table's names, so that the ".Old" copies go only once
//   the files that replace them are durable.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/files/shared_counters.h"

namespace brn {

class TBRNFileManager;

// The mark's name for a table whose flush journal (rows file name + ".Undo")
// or statement journal (+ ".Spill") is journalName.
std::string UnsyncedMarkName(const std::string& journalName);

// The before-image journal of the mark's epochs.
std::string UnsyncedJournalName(const std::string& markName);

// The marks among the file names ListFiles gave with their extensions
// (a mark being built is none): each as folder + name.
std::vector<std::string> UnsyncedMarksAmong(const std::string& folder,
                                            const std::vector<std::string>& fileNames);
// The mask that lists a folder's marks (UnsyncedMarksAmong keeps only them).
std::string UnsyncedMarksMask(const std::string& folder);
// The name of the table whose mark markName is (its files start with it).
std::string UnsyncedMarkTableName(const std::string& markName);

// Makes the mark durable unless it exists already (one look when it does);
// true when it made it, which starts an epoch (a journal left over from an
// ended one is deleted first). epoch, when given, receives the identity
// the mark holds, which names the epoch: no later epoch shares it, however
// soon it begins or whatever file the system reuses for its mark. A mark
// of an older engine holds none: each call then names a new epoch, so
// that nothing this process kept before is taken as kept. The file error
// when it cannot be made or read: the flush must not write then.
bool EnsureUnsyncedMark(TBRNFileManager& files, const std::string& markName,
                        std::string* epoch = nullptr);

// Whether the identity EnsureUnsyncedMark gave names an epoch that later
// flushes share, so that one that knows the mark still stands may take it
// without reading the mark again; false for an older engine's mark, which
// names a new epoch at every read.
bool UnsyncedEpochLasts(const std::string& epoch);

// What one file's flush is about to write over, as the flush read it
// before its first write.
struct TBRNUnsyncedFileWrites {
  struct Run {
    int64_t Offset = 0;
    const uint8_t* Bytes = nullptr;
    size_t Length = 0;
  };
  std::string Name;  // the file's full name
  int64_t Size = 0;  // its length before the flush
  const std::vector<uint8_t>* Header = nullptr;  // its header record before the flush
  int64_t HeaderArea = 0;  // where its blocks begin
  int64_t BlockSize = 0;
  std::vector<Run> Runs;  // the old bytes of every range the flush writes
  // The flush cuts the file to its header area without its old blocks in
  // Runs (too many to keep in memory): they are read here with Read.
  bool CutUnread = false;
  // Reads the file's bytes below Size as they are before the flush (the
  // file error when it cannot). Without it only the ranges of Runs are
  // kept; with it the blocks around them may be kept too.
  std::function<void(int64_t offset, uint8_t* bytes, size_t length)> Read;
};

// What a process knows of the epochs, per journal: the files each epoch
// saw at their first flush and the blocks it kept of them, so that a block
// kept once in an epoch is not kept again. An entry is renewed when the
// mark's identity differs (a new epoch). The engine uses the process's
// record (OfProcess); another instance stands for another process, which
// knows nothing of what this one kept. Every member may be called from any
// thread; an epoch's entry changes only under its table's Write lock.
class TBRNUnsyncedEpochs {
 public:
  struct TEpochFile;
  struct TEpoch;

  TBRNUnsyncedEpochs();
  ~TBRNUnsyncedEpochs();
  TBRNUnsyncedEpochs(const TBRNUnsyncedEpochs&) = delete;
  TBRNUnsyncedEpochs& operator=(const TBRNUnsyncedEpochs&) = delete;

  static TBRNUnsyncedEpochs& OfProcess();
  // The epoch of journal whose mark's identity is identity.
  std::shared_ptr<TEpoch> Named(const std::string& journal, const std::string& identity);
  void Forget(const std::string& journal) noexcept;

  // Which write of the process last found a mark standing, so that the
  // next writer of the table, of any session of the process, takes it
  // without reading it again when no write came between (see Standing).
  // Under the table's Write lock (or its exclusive lock), right after the
  // mark markName was found or made with identity (one that lasts,
  // UnsyncedEpochLasts) by the write that announced token on changes.
  void NoteStanding(const std::string& markName, const std::string& identity,
                    const TBRNChangeSequence& changes, uint64_t token);
  // Under the Write lock of the write that announced token on changes:
  // the identity of the mark markName when the write announced just before
  // on the same counters (token - 1, the block still in use, so that the
  // value cannot have started again) was one noted standing and nothing
  // of the process removed or moved the mark since. Every end of an epoch
  // and every move of a mark, in any process, happens under a write that
  // announces itself first, so no other writer came between and the mark
  // still stands with that identity. Empty otherwise.
  std::string Standing(const std::string& markName, const TBRNChangeSequence& changes,
                       uint64_t token);
  // The mark markName is about to go or move (nothing when none noted).
  void ForgetStanding(const std::string& markName) noexcept;

 private:
  struct TStanding {
    std::string Identity;
    std::weak_ptr<TBRNSharedCounters> Counters;
    int32_t Index = 0;
    uint64_t Token = 0;
  };

  std::mutex mutex_;
  std::map<std::string, std::shared_ptr<TEpoch>> epochs_;
  std::map<std::string, TStanding> standing_;
};

// Before a flush's first write within the epoch the mark's identity names:
// appends to the journal what the epoch has not kept yet of what the flush
// writes over, with the blocks not kept yet of a region around each
// (growing with what the epoch kept of the file, up to a limit: later
// flushes then find their blocks kept and sync nothing), and syncs it.
// Kept blocks are known per process (epochs): one that another process
// kept is kept again, which does no harm. The file error when the journal
// cannot be written: the flush must not write then.
void KeepUnsyncedImages(TBRNFileManager& files, const std::string& markName,
                        const std::string& epoch,
                        const std::vector<TBRNUnsyncedFileWrites>& writes,
                        TBRNUnsyncedEpochs& epochs = TBRNUnsyncedEpochs::OfProcess());

// Ends the epoch; the caller has synced every file of the table first.
// Deletes the mark, then the journal, then syncs their folder. The file
// error when one of these fails. folderInBatch leaves the folder sync to
// the folder sync batch open on the calling thread (when there is one),
// whose end the caller puts before the table's next write.
void EndUnsyncedEpoch(TBRNFileManager& files, const std::string& markName,
                      bool folderInBatch = false);

// EndUnsyncedEpoch without the folder sync, which the caller owes: it
// syncs the folder of markName before any later write of the table is
// made durable (a mark and journal that a power loss brought back would
// undo it). True when the mark or the journal was deleted (a sync is
// owed then).
bool EndUnsyncedEpochFolderOwed(TBRNFileManager& files, const std::string& markName);

// EndUnsyncedEpoch, a failure left as it is (the table then only asks for
// a repair it does not need after a restart, which finds the files synced).
void RemoveUnsyncedMark(TBRNFileManager& files, const std::string& markName) noexcept;

// After a restart, under the table's exclusive lock before its files open:
// puts back into each file named in the journal its first image of every
// block and its first header record, cuts it to its first length, syncs
// it, and ends the epoch. The table is then as the epoch's start synced
// it. A record that does not check out (torn by the power loss, which
// then also stopped the write it covered, or by an append that failed and
// could not be cut) is stepped over to the next record that does: every
// record holds what the epoch's start left. Records check out only under
// the identity of the mark's epoch. A record that checks out but names
// another table's file or an impossible length ends the journal. False,
// and nothing done, when there is no journal.
bool PutBackUnsyncedEpoch(TBRNFileManager& files, const std::string& markName);

// The journal without a put-back: files it described were replaced (their
// previous copies put back), so it no longer applies. The mark stays.
void DropUnsyncedJournal(TBRNFileManager& files, const std::string& markName) noexcept;

// The close of the last user, and the start of a swap or a rename: syncs
// each of the table's files that exists (fileNames), and only then ends
// the epoch, so that a table left by a clean stop of the engine opens clean
// after a restart of the machine. The caller holds the table's Write lock
// (no writer can add unsynced writes between the syncs and the removal).
// The file error when a sync or the removal fails (the mark may stay).
void SyncFilesAndRemoveUnsyncedMark(TBRNFileManager& files,
                                    const std::vector<std::string>& fileNames,
                                    const std::string& markName);

// Ends the epoch of markName (syncs fileNames, removes the mark, forgets
// its note) when no session or process holds the table: lockBoth tries the
// table's Transaction and Write locks without waiting, release gives back
// what it took (the caller releases once more after the call, also when it
// raises). While the table is held, changes (the table's change sequence,
// when it has one) moves before a second try, so that a holder in another
// process, which notes the sequence before it takes the table and looks
// again after letting it go, sees that an epoch may be left to it. Once the
// table is free the sequence moves again, announced as every writer's: a
// manager that knows the mark stands trusts it only while no other write
// came. Whether the epoch ended; the file error of a failed sync or
// removal (the mark may stay).
bool EndUnsyncedEpochWhenFree(TBRNFileManager& files, const std::vector<std::string>& fileNames,
                              const std::string& markName, const TBRNChangeSequence& changes,
                              const std::function<bool()>& lockBoth,
                              const std::function<void()>& release);

// Deletes the building file of the mark (see EnsureUnsyncedMark) that a
// process killed while making it left behind, when there is one, so that a
// dropped or renamed table leaves no file under its old name. The caller
// holds the table's exclusive lock: no flush is making the mark. The file
// error when it cannot be deleted.
void DeleteUnsyncedMarkLeftover(TBRNFileManager& files, const std::string& markName);

// An epoch that a close could not end because another session held the
// table (its Transaction or Write lock): noted for the process, so that the
// table's last holder ends it when it lets go, and a clean stop of the
// engine, which closes every session, leaves no mark behind. Mark: the
// mark's full name; Folder: the folder of the table's database (as its
// environment names it); Table: the table's name in its catalog; Files:
// the full names of its files.
struct TBRNUnsyncedEpochLeft {
  std::string Mark;
  std::string Folder;
  std::string Table;
  std::vector<std::string> Files;
};

// Notes an epoch left (a second note of a mark replaces the first);
// without memory the mark stays, which a restart only reports.
void NoteUnsyncedEpochLeft(TBRNUnsyncedEpochLeft left) noexcept;
// Whether any epoch is noted: one load.
bool AnyUnsyncedEpochLeft() noexcept;
// The epochs noted in the tables of the database in folder.
std::vector<TBRNUnsyncedEpochLeft> UnsyncedEpochsLeftIn(const std::string& folder);
// The epoch ended (or its mark gone): no longer noted.
void ForgetUnsyncedEpochLeft(const std::string& markName) noexcept;

// Whether a mark exists, and which boot of the machine wrote it: a mark
// that cannot be read counts as an earlier boot's; when the boot cannot be
// told every mark counts as this boot's.
enum class TBRNUnsyncedMarkBoot : uint8_t { None, ThisBoot, EarlierBoot };
TBRNUnsyncedMarkBoot UnsyncedMarkBoot(TBRNFileManager& files, const std::string& markName);

// Whether a mark exists that an earlier boot of the machine wrote (a mark
// that cannot be read counts as one). False when the boot cannot be told.
bool UnsyncedMarkOfEarlierBoot(TBRNFileManager& files, const std::string& markName);

}  // namespace brn
