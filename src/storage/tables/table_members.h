#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "foundation/core/memory_stream.h"
#include "foundation/files/shared_counters.h"
#include "storage/files/table_file_set.h"
#include "storage/indexes/index_file.h"
#include "storage/rows/row_file.h"
#include "storage/tables/table_index_build.h"

namespace brn {

class TBRNBlobManager;
class TBRNCompressionManager;
class TBRNFileManager;
class TBRNIndexKeyLayout;
class TBRNIndexLayoutKeyValues;
class TBRNIndexNavigator;
class TBRNPublishedUpdatesManager;
class TBRNRowLocks;
class TBRNRowsetNavigator;
class TBRNTableFileManager;
class TBRNTableLocking;
class TBRNTableLockingHost;
class TBRNTableManager;
class TBRNIndex;

// The flush journal lies beside the rows file, named after it.
inline constexpr const char* kFlushJournalExtension = ".Undo";

// What a table manager makes of its table's definition to work on its
// files (the members): the four file managers (rows and indexes always,
// BLOBs with BLOB or CLOB columns, published updates while published) in
// their file set, the row navigator, one navigator and key buffer per index
// over the index's key layout, the layouts retired while open, the row-lock
// lists and the work buffers. And what of them a closed manager keeps for
// its next open, with what that open may trust of them.
//
// The members in use exist from Make (or Take) to Free (or Keep); while
// the manager is closed none are in use. Index i's navigator, key buffer
// and layout stand at position i of the table's indexes; a number outside
// them raises the structure mismatch (100), never a standard exception.
// A layout replaced or dropped while open stays alive (retired) until the
// members go: pages cached may still name it.
//
// What a closed table may keep: a manager closed without its members
// changed in place (no index added, dropped or replaced, no index build
// holding a backup, no appender alive) keeps them (Keep), the file managers
// with their files closed, their handles and emptied caches, instead of
// making them all again at the next open, which costs more than the rest of
// a small statement's open. A Temporary table's (its files go with its one
// user) and a system table's (its rows are made at each fill) are never
// kept. Kept members are taken again (Take) only while they still fit the
// table: the table's definition is the one they were made from and the
// definition's storage facts (TDefinitionFacts) are the ones they were made
// from; otherwise they go and the open makes new ones. The definition is
// unchanged while the environment's definition generation has not moved
// since they were made (no catalog load, reload or save in between) or,
// when it has, while the table's stored record is byte for byte the one
// it was when they were made, over the same column and index objects: a
// catalog statement on another table, or another session's, leaves a
// table's members and cached blocks alone. A forced close, maintenance of
// the closed table and the database's close drop them.
//
// What a closed table may trust of them, all through the table's change
// sequence, which TBRNTableLocking owns and every writer, swap and rename
// advances before it touches the table's files or marks:
// - Cached blocks of a kept file are current only while the sequence has
//   the value noted at the close; a moved sequence drops every kept cache
//   at Take (each file checks its own counter and creation time besides).
// - The kept headers stand without a read (TakeKeptHeaders) only while the
//   sequence has the value under which they were the ones on disk, noted
//   under a Read lock with nothing of this session left unflushed.
// - No swap or rename mark lies beside the files (MarksAbsent) while the
//   sequence has the value noted by an open that looked under its Shared
//   lock; a swap and a rename advance the sequence before making a mark.
// - No statement journal of a dead process lies beside the files while the
//   sequence has the value under which a look found none, noted under a
//   Read lock (a long change advances it at its first flush and keeps the
//   Write lock until it ends).
// - A kept handle is taken up without a look at its name while the
//   sequence is unchanged; a drop and a create over the name make another
//   table (another object, with a manager of its own), and a rename
//   changes the table's record, which the kept members depend on.
// A table without a change sequence (Transient, Temporary, locks skipped)
// trusts none of these and looks every time.
//
// Used by the manager's (the session's) thread only; it lives as long as
// its manager, which it reaches through its public interface.
class TBRNTableMembers : public TBRNTableIndexMembers {
 public:
  // Locks: the manager as the host of its locks (its change sequence);
  // Locking: its lock brackets. Neither is used before the first call.
  TBRNTableMembers(TBRNTableManager& Table, TBRNTableLockingHost& Locks, TBRNTableLocking& Locking);
  ~TBRNTableMembers();
  TBRNTableMembers(const TBRNTableMembers&) = delete;
  TBRNTableMembers& operator=(const TBRNTableMembers&) = delete;

  // The file managers of one table, in use or made for one call.
  struct FileManagers {
    std::unique_ptr<TBRNRowsetManager> Rows;
    std::unique_ptr<TBRNIndexManager> Indexes;
    std::unique_ptr<TBRNBlobManager> Blobs;
    std::unique_ptr<TBRNPublishedUpdatesManager> PublishedUpdates;
    // Rows, indexes, BLOBs, published updates: those made.
    std::vector<TBRNTableFileManager*> All;
    std::vector<TBRNTableFileManager*> Selected(uint8_t Selection) const;
  };
  // New file managers of the table's files in use (not opened), with the
  // manager as their host; builds the layouts when none are in use.
  FileManagers MakeFileManagers();
  // The header steps of a file made by MakeFileManagers.
  static void InitHeaderOf(TBRNTableFileManager* File);
  static void ReadHeaderOf(TBRNTableFileManager* File);
  // The header taken over from Source's, marked modified.
  static void CopyHeaderOf(TBRNTableFileManager* File, const TBRNTableFileManager& Source);

  // ---- The members in use (null or empty while none are)
  // The files in use of the selection (kTableFile bits), rows first.
  std::vector<TBRNTableFileManager*> SelectedInUse(uint8_t Selection) const;
  TBRNRowsetManager* Rows() const { return rowsetFile_.get(); }
  TBRNIndexManager* Indexes() const { return indexFile_.get(); }
  TBRNBlobManager* Blobs() const { return blobFile_.get(); }
  TBRNPublishedUpdatesManager* PublishedUpdates() const { return publishedUpdatesFile_.get(); }
  // The files in use, rows first.
  const std::vector<TBRNTableFileManager*>& Files() const { return files_; }
  TBRNTableFileSet& FileSet() { return fileSet_; }
  TBRNRowsetNavigator* RowNavigator() const { return rowNavigator_.get(); }
  // The members of index Index, or the structure mismatch (100).
  TBRNIndexNavigator* IndexNavigator(int32_t Index) const {
    if (Index < 0 || size_t(Index) >= indexNavigators_.size()) RaiseNoSuchIndex(Index);
    return indexNavigators_[size_t(Index)].get();
  }
  TBRNIndexLayoutKeyValues* IndexKey(int32_t Index) const {
    if (Index < 0 || size_t(Index) >= indexKeys_.size()) RaiseNoSuchIndex(Index);
    return indexKeys_[size_t(Index)].get();
  }
  TBRNIndexKeyLayout& LayoutAt(int32_t Index) const {
    if (Index < 0 || size_t(Index) >= layouts_.size()) RaiseNoSuchIndex(Index);
    return *layouts_[size_t(Index)];
  }
  size_t LayoutCount() const { return layouts_.size(); }
  TBRNRowLocks* RowLocks() const { return rowLocks_.get(); }
  TBRNRowLocks* TransactionRowLocks() const { return transactionRowLocks_.get(); }
  TBRNRowLocks* ReferencedKeyLocks() const { return referencedKeyLocks_.get(); }
  // Work buffers: the compressed form of BLOB data, and a published-update
  // record with its compressed form.
  TBRNMemoryStream* BlobBuffer() const { return blobBuffer_.get(); }
  TBRNMemoryStream* CompressedUpdateBuffer() const { return compressedUpdateBuffer_.get(); }
  // Made at the first need; goes with the members.
  TBRNCompressionManager& Compression();
  // The layouts made for the file managers of one call (the manager
  // closed) go once those file managers are gone.
  void ForgetLayouts() noexcept { layouts_.clear(); }
  // Clears the current row of the row navigator and of every index
  // navigator.
  void ClearCurrentRows();
  // Takes File (a file in use) out of the file set and the files in use;
  // its file manager stays.
  void LeaveOut(TBRNTableFileManager* File);
  // [[noreturn]]: the structure mismatch (100) for an index number outside
  // the layouts in use.
  [[noreturn]] void RaiseNoSuchIndex(int32_t Index) const;

  // ---- Making and freeing
  // Makes every member for the table's definition, and notes what they
  // were made from. Precondition: none in use.
  void Make();
  // Frees the members in use (none kept is touched).
  void Free() noexcept;
  // Whether the members in use may be kept at this close: made for the
  // present definition (see above) from the present facts, and none of
  // them changed in place since. Settled: no index build holds a backup and no
  // appender is alive.
  bool Keepable(bool Settled) const;
  // Moves the members in use into the kept ones (the files are closed),
  // noting what the next open may trust of them; frees them when they
  // cannot be kept. The members kept before go.
  void Keep(bool Settled) noexcept;
  // Moves the kept members back into use when they still fit; false (and
  // nothing kept any more) otherwise. RowsFileName: the rows file's name
  // (folder included), of which the journals' names derive.
  bool Take(const std::string& RowsFileName);
  void DropKept() noexcept;
  // The row size the kept members were made for; 0 when none are kept.
  int32_t KeptRowSize() const;
  // Frees what the kept members made of the definition (the navigators,
  // key buffers and layouts; the files, lock lists and buffers stay).
  void ForgetKeptDefinition() noexcept;
  // Binds the kept members, freed of the definition, to the definition
  // now bound to the manager (a Transient table's) when they can serve it
  // (the same file manager and row size, the same buffer and block sizes,
  // encryption and BLOB use, neither published nor system, no row lock
  // left); else they go. A failure leaves none kept.
  void TakeKeptForDefinition();
  // Whether members are in use, or layouts retired, that bar binding the
  // manager to another definition.
  bool InUse() const {
    return rowsetFile_ != nullptr || !layouts_.empty() || !retiredLayouts_.empty();
  }

  // ---- What an open may trust of the kept members
  // No swap or rename mark lies beside the table's files: looked at by
  // this open under its Shared lock (the marks are static while it is
  // held), or known from the members kept at the last close when no change
  // was announced since. Cleared when the manager makes marks.
  bool MarksAbsent() const { return marksAbsent_; }
  void SetMarksAbsent(bool Value) { marksAbsent_ = Value; }
  // Given by Take to the open's header reads, then cleared: the sequence
  // value the kept files' headers belong to (Changes empty: none).
  struct TKeptHeaders {
    TBRNChangeSequence Changes;
    uint64_t Sequence = 0;
  };
  TKeptHeaders TakeKeptHeaders() { return std::exchange(keptHeaders_, TKeptHeaders{}); }
  // An open starts from nothing known: no kept headers, no mark or journal
  // known absent.
  void ForgetOpenFindings();
  // Opens every file through its kept handle with its kept header, without
  // the Read lock, when the change sequence still has the value the kept
  // headers belong to; false (every file closed again, kept as before)
  // when it cannot, and the caller opens them under the lock.
  // UnsyncedMarkChecked: the mark of unsynced writes was read already.
  bool OpenKeptFilesUnlocked(bool UnsyncedMarkChecked);
  // Whether a statement journal whose owner is gone (no opening holds its
  // owner lock, see owner_lock.h) lies beside the files (one look for the
  // file; read only when it is there). The look is spared while the kept
  // members know that none lies there, and its finding is noted for the
  // next close.
  bool StatementLeftByGoneProcess(const std::string& RowsFileName);
  // This open found no statement journal beside the files, and no writer
  // announced since (one load): none can lie there now, as a statement
  // makes its journal only under a Write bracket it announced.
  bool StatementJournalStillAbsent() const;

  // ---- A shared close's flush journal
  // A shared close leaves a journal that nothing can need on disk instead
  // of deleting it (each delete and the next flush's making of it again
  // cost more than the rest of a small statement): its name and the
  // change counter of every file as this manager saw them last. The
  // manager deletes it when it goes or its database closes, unless another
  // flush reached the files since (DeleteLeftJournal).
  void LeaveJournal() noexcept;
  void DeleteLeftJournal() noexcept;

  // ---- The kept files (the manager closed)
  // Closes each kept file's handle whose name no longer leads to it; looks
  // only when the change sequence moved since the last look.
  void LetGoReplacedFiles() noexcept;
  // Empties the blocks the kept members hold.
  void DropKeptCaches() noexcept;

  // ---- TBRNTableIndexMembers: the index members as the manager's index
  // build changes them.
  // Whether the row file is inside a table transaction of the manager.
  bool InFileTransaction() const override {
    return rowsetFile_ != nullptr &&
           rowsetFile_->GetAccessMode() == TBRNTableFileAccess::InTransaction;
  }
  std::vector<const TBRNIndexKeyLayout*> LayoutsInForce() const override;
  void PutBackLayouts(const std::vector<const TBRNIndexKeyLayout*>& InForce) override;
  void AddIndexMembers(TBRNIndex* Index, int32_t i, bool Known) override;
  void ForgetIndexMembers(int32_t i) noexcept override;
  // A new navigator and key buffer for index i over its layout.
  void MakeIndexMembers(int32_t i) override;
  void RenewLayout(int32_t i, TBRNIndex* Index) override;
  void ReserveRetiredLayout() override;
  void RemoveIndexMembers(int32_t i) override;

 private:
  // The storage facts of the definition that the members depend on.
  struct TDefinitionFacts {
    const void* Columns = nullptr;
    const void* Indexes = nullptr;
    const TBRNFileManager* Files = nullptr;
    uint32_t StructureChecksum = 0;
    int32_t ColumnCount = 0;
    int32_t IndexCount = 0;
    int32_t RowSize = 0;
    int32_t MaxRowBufferSize = 0;
    int32_t IndexPageSize = 0;
    int32_t MaxIndexBufferSize = 0;
    int32_t BlobBlockSize = 0;
    int32_t MaxBlobBufferSize = 0;
    int32_t PublishBlockSize = 0;
    int32_t MaxPublishBufferSize = 0;
    bool System = false;
    bool Encrypted = false;
    bool Published = false;
    bool Blobs = false;
    bool operator==(const TDefinitionFacts&) const = default;
  };
  struct TKeptMembers;
  struct TLeftJournal;
  TDefinitionFacts definitionFacts() const;
  // The table's stored record as the catalog holds it now and the places
  // of its column and index objects; empty for a Transient or Temporary table.
  std::string definitionRecord() const;
  // Whether members made in Generation, from a definition whose record was
  // Record (empty: not known), fit the definition now; when the generation
  // moved but the record is unchanged, Generation becomes the present one.
  bool definitionUnchanged(uint64_t& Generation, const std::string& Record) const;
  void buildLayouts();
  // Exchanges the members in use (and what they were made from) with
  // kept's: one list of the members for keeping and taking.
  void swapMembers(TKeptMembers& kept) noexcept;
  // Whether the kept members, freed of the definition, can serve the
  // definition now bound.
  bool keptMembersFit(const TKeptMembers& kept) const;
  // Keeps a layout that pages may still name alive until the members go.
  void retireLayout(std::unique_ptr<TBRNIndexKeyLayout> Layout);

  TBRNTableManager& table_;
  TBRNTableLockingHost& locks_;
  TBRNTableLocking& locking_;
  // What the members in use were made from.
  uint64_t membersGeneration_ = 0;
  std::string membersRecord_;
  TDefinitionFacts membersFacts_;
  TKeptHeaders keptHeaders_;
  std::unique_ptr<TKeptMembers> keptMembers_;
  std::unique_ptr<TLeftJournal> leftJournal_;
  bool marksAbsent_ = false;
  // Set by this open when no statement journal of a dead process can lie
  // beside the files while the change sequence keeps this value: a look
  // found none after the sequence, with this value, was noted under a Read
  // lock. Handed to the kept members at the close.
  std::optional<uint64_t> journalAbsentAt_;
  // Declared in the order of making: they go in reverse, the navigators
  // before the files they read and the files before the layouts.
  // Layouts replaced or dropped while open; they go last.
  std::vector<std::unique_ptr<TBRNIndexKeyLayout>> retiredLayouts_;
  std::vector<std::unique_ptr<TBRNIndexKeyLayout>> layouts_;
  std::unique_ptr<TBRNRowsetManager> rowsetFile_;
  std::unique_ptr<TBRNIndexManager> indexFile_;
  std::unique_ptr<TBRNBlobManager> blobFile_;
  std::unique_ptr<TBRNPublishedUpdatesManager> publishedUpdatesFile_;
  std::vector<TBRNTableFileManager*> files_;
  TBRNTableFileSet fileSet_;
  std::unique_ptr<TBRNRowsetNavigator> rowNavigator_;
  std::vector<std::unique_ptr<TBRNIndexNavigator>> indexNavigators_;
  std::vector<std::unique_ptr<TBRNIndexLayoutKeyValues>> indexKeys_;
  std::unique_ptr<TBRNRowLocks> rowLocks_;
  std::unique_ptr<TBRNRowLocks> transactionRowLocks_;
  std::unique_ptr<TBRNRowLocks> referencedKeyLocks_;
  std::unique_ptr<TBRNMemoryStream> blobBuffer_;
  std::unique_ptr<TBRNMemoryStream> compressedUpdateBuffer_;
  std::unique_ptr<TBRNCompressionManager> compressor_;
};

}  // namespace brn
