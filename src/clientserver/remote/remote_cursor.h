#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "foundation/core/memory_stream.h"
#include "foundation/runtime/handle_objects.h"
#include "storage/cursors/cursor.h"
#include "storage/rows/navigator.h"

namespace brn {

class TBRNLocalCursor;
class TBRNRemoteDatabaseManager;
class TBRNRemoteSessionManager;

// A filter of a remote cursor: the number of the filter on the server.
class TBRNRemoteFilter : public TBRNFilter {
 public:
  explicit TBRNRemoteFilter(int32_t serverHandle) : ServerHandle(serverHandle) {}

  const int32_t ServerHandle;
};

// The client proxy of a cursor that lives on the server. Every operation
// that moves, edits, locks, filters or ranges the cursor is one request
// through the database's remote session; every reply that moves the cursor
// brings the cursor's state and a block of rows. The proxy keeps that one
// block and the position of the current entry in it, so reading the current
// row and stepping inside the block send nothing.
//
// Row block: entries of one int32 row number followed by one row in the
// cursor row's stream form (GetTableColumns().RowSize bytes), so an entry
// takes RowSize + 4 bytes; the block's position stands just behind the
// current entry's int32. Every length and offset of a block is checked
// against the bytes received before the block is taken; a reply that does
// not fit raises the cursor error and keeps the previous block.
//
// The position sent with a request that moves relative to the current row
// is the bookmark of the current entry with the flags Bof and Eof. Unlike a
// cursor that refreshes its bookmark only when a row is read, this one
// refreshes it at every move inside the block too, so a caller that steps
// without reading still continues from the row it stands on.
//
// After a failed request the kept state and block are those of the last
// reply that succeeded.
//
// Computed columns are computed on the client: the table columns of the
// descriptor compile their expressions with the session's parser and
// validator (an expression that does not compile there fails the
// descriptor), and ComputeColumn evaluates them with the session's remote
// evaluator, without a request.
//
// Cached updates live on the client: StartCachedUpdates copies the rows
// (through the cursor stream) into a cache table of the session's private
// local session and answers its local cursor, which the caller edits
// without requests. ApplyCachedUpdates sends the logged edits in one
// request, which the server applies all or nothing; only a successful
// apply empties the log, so a failed one can be retried. Cancel empties
// the log and the block (the next move asks the server). The three raise
// std::logic_error without a cache (apply and cancel before a start).
//
// Lifetime: created by the database proxy (Open Table or an execution
// reply), registered in the database's cursor table, which owns it. The
// destructor removes it from that table and frees the server cursor (errors
// of that request are ignored). The database and its session outlive it.
//
// Threads: used by the thread of the session that owns it, like every
// cursor; the requests take the session lock.
class TBRNRemoteCursor : public TBRNCursor {
 public:
  // The table columns, cursor columns, indexes and the first state are read
  // by ReadDescriptor.
  TBRNRemoteCursor(TBRNRemoteDatabaseManager& database, int32_t serverHandle,
                   const std::string& name, bool readOnly, bool exclusive);
  // Over lists taken from a result freed before, with their active index.
  TBRNRemoteCursor(TBRNRemoteDatabaseManager& database, int32_t serverHandle,
                   const std::string& name, bool readOnly, bool exclusive, TBRNCursorLists&& lists,
                   int32_t activeIndex);
  ~TBRNRemoteCursor() override;

  // A result cursor is made and freed at every execution: the memory of
  // freed cursors is kept by each thread for its next ones.
  static void* operator new(size_t size);
  static void operator delete(void* block, size_t size) noexcept;

  TBRNRemoteDatabaseManager& GetDatabase() const { return database_; }
  TBRNRemoteSessionManager& GetSession() const;
  int32_t GetServerHandle() const { return serverHandle_; }
  // Adds the cursor to its database's cursor table. From then on, however
  // it is freed (the table cleared, or taken out of it first), its free
  // goes to the server.
  void Register();

  // How many rows each block holds that the cursor asks for (at least 1).
  int32_t RowsPerBlock = 1;
  // The rows the first First Row of an execution's result asks for while
  // RowsPerBlock is as a new cursor has it.
  static int32_t FirstResultBlockRows() { return firstResultRows(1); }

  // The rest of a cursor descriptor: table columns, then cursor columns
  // when withCursorColumns (else they are built from the table columns),
  // indexes and the cursor state. No block comes with it: the cursor stands
  // on no row until its first move.
  void ReadDescriptor(TBRNMemoryStream& reply, bool withCursorColumns);
  // An execution result (not registered) with its descriptor read from
  // reply (with cursor columns); such a cursor's free may wait for the
  // session's next request when it holds no row lock. Lists without
  // computed columns depend on their bytes alone: the result is built over
  // the database's spare lists when the reply starts with the bytes they
  // were built from, and its lists become the spare when it is freed.
  static std::unique_ptr<TBRNRemoteCursor> ReadResult(TBRNRemoteDatabaseManager& database,
                                                      int32_t serverHandle,
                                                      const std::string& name, bool readOnly,
                                                      bool exclusive, TBRNMemoryStream& reply);
  // The cursor state, then the row block, as every moving reply carries them.
  void ReadStateAndBlock(TBRNMemoryStream& reply);
  // The reply (from its position) of a First Row of rowsPerBlock rows that
  // the server served for this cursor right after making it: the cursor's
  // first move takes it instead of asking, when that move is a First Row
  // of as many rows and the session sent no request since. Any other
  // request of the cursor drops it.
  void TakeFirstBlock(int32_t rowsPerBlock, TBRNMemoryStream& reply);

  // --- TBRNCursor ---
  int32_t GetActiveIndex() const override { return activeIndex_; }
  void SetActiveIndex(int32_t Index) override;
  bool GetRanged() override { return ranged_; }
  // The bounds of the range last set (all null without one); nullptr before
  // the cursor's first state.
  TBRNContainedCursorKeyValues* GetRangeStartValues() override;
  TBRNContainedCursorKeyValues* GetRangeEndValues() override;
  bool GetFiltered() override { return filtered_; }
  double GetFilterTime() override { return filterTime_; }
  int32_t GetRowNumber() override { return rowNumber_; }
  bool SetToRowNumber(int32_t RowNumber) override;
  int32_t GetRowCount() override { return rowCount_; }
  int32_t GetTotalRowCount() override { return totalRowCount_; }
  void ReadRow(TBRNCursorRow& Row) override;
  void StepNext() override;
  void StepPrior() override;
  void ReadBlob(int32_t RowVersion, int32_t BlockRef, TBRNMemoryStream& Stream,
                bool Compressed) override;
  // BLOB data travels with InsertRow and UpdateRow: nothing to do.
  void WriteBlob(int32_t RowVersion, int32_t& BlockRef, TBRNMemoryStream& Stream,
                 int32_t Compression, int32_t& StoredLength) override;
  void ComputeColumn(TBRNExprToken* ExpressionRoot, TBRNRowValues& RowValues) override;
  bool FirstRow() override;
  bool NextRow() override;
  bool PriorRow() override;
  bool LastRow() override;
  bool RefreshCursor() override;
  void LockRow(TBRNCursorRow& Row, int32_t Option1 = -1, int32_t Option2 = -1) override;
  void UnlockRow(TBRNCursorRow& Row) override;
  void UnlockAllRows() override;
  void InitializeRow(TBRNCursorRow& Row) override;
  void GetCurrentRow(TBRNCursorRow& Row, bool ForUpdate) override;
  bool InsertRow(TBRNCursorRow& Row) override;
  bool UpdateRow(TBRNCursorRow& Row) override;
  bool DeleteRow(TBRNCursorRow& Row) override;
  void CancelRow(TBRNCursorRow& Row) override;
  void FlushCursor() override;
  bool SetToBookmark(TBRNContainedBookmarkValues& Bookmark) override;
  bool SetToSequenceNumber(int32_t Sequence) override;
  bool SetToRowValues(TBRNCursorRow& Row) override;
  bool LocateRow(TBRNMappedCursorColumns& Columns, TBRNValues& KeyValues, int32_t PartialLength,
                 bool CaseInsensitive) override;
  bool FindRowByKey(TBRNContainedCursorKeyValues& KeyValues, bool Partial,
                    bool CaseInsensitive) override;
  bool SetRange(TBRNContainedCursorKeyValues& StartValues,
                TBRNContainedCursorKeyValues& EndValues) override;
  bool CancelRange() override;
  bool SetSequenceRange(int32_t Start, int32_t End) override;
  bool CancelSequenceRange() override;
  TBRNFilterHandle CreateFilter(const std::string& Text, bool CaseInsensitive,
                                bool NoPartialCompare, bool EstimateCosts) override;
  bool DropFilter(TBRNFilterHandle Filter) override;
  bool ActivateFilter(TBRNFilterHandle Filter) override;
  bool DeactivateFilter(TBRNFilterHandle Filter) override;
  // Source from its position to its end goes to the server's cursor.
  void LoadFromStream(TBRNMemoryStream& Stream) override;
  // The server's cursor stream is appended to Target at its position.
  void SaveToStream(TBRNMemoryStream& Stream) override;
  bool RefilterCurrentRow() override;
  void EmptyCursor(bool SkipScan) override;
  TBRNCursor* StartCachedUpdates() override;
  void ApplyCachedUpdates(bool IgnoreMissing) override;
  void CancelCachedUpdates() override;

 private:
  // Request fields: the position (bookmark, Bof, Eof) and the rows per
  // block.
  void writePosition(TBRNMemoryStream& out);
  // Also notes the rows asked for, which the block of the reply is
  // measured against.
  void writeRowsPerBlock(TBRNMemoryStream& out);
  // Cuts a forward block that does not end the result to its first count
  // entries (count >= 1), the cursor standing on the first.
  void keepEntries(int32_t count);
  // Rows as requests carry them: without modified flags, or with them; both
  // with the modified BLOB data.
  void writePlainRow(TBRNMemoryStream& out, TBRNCursorRow& row) const;
  void writeFlaggedRow(TBRNMemoryStream& out, TBRNCursorRow& row) const;

  // Compiles the computed columns of the table columns just loaded; true
  // when there are any.
  bool compileComputedColumns();
  // The table columns, the cursor columns (or those built) and the indexes.
  // True when they hold computed columns.
  bool readLists(TBRNMemoryStream& reply, bool withCursorColumns);
  // The state that ends a descriptor; no block comes with it.
  void readDescriptorState(TBRNMemoryStream& reply);
  // Hands the lists, with the bytes they were built from, to the database's
  // spare (their rows dropped first); the cursor keeps no lists then, so
  // only its destruction may follow. Never raises.
  void donateLists() noexcept;
  void readState(TBRNMemoryStream& reply);
  void readBlock(TBRNMemoryStream& reply);
  // No block: the cursor stands on no entry of one.
  void clearBlock() { detachView(block_); }
  // The view no longer shows any bytes (one that shows none is left).
  static void detachView(TBRNMemoryStream& view) {
    if (view.GetMemory() != nullptr || view.GetSize() != 0) view.AttachMemory(nullptr, 0);
  }
  // Takes the database's spare block buffers, and gives them back.
  void takeSpareBuffers();
  void donateBuffers() noexcept;
  // Decodes the entry at the block's position into row (the position is
  // kept); withBookmark: and builds the row's bookmark.
  void decodeCurrent(TBRNCursorRow& row, bool withBookmark);
  // The row the cursor stands on and its bookmark, decoded from the block
  // when first asked for after a move (most results are read once through
  // the caller's row and never need them).
  TBRNCursorRow& currentRow();
  TBRNContainedBookmarkValues& currentBookmark();
  // Decodes the entry a move left pending into the current row and
  // bookmark.
  void resolveCurrent();
  // bound, made for the active index when it is first needed; nullptr
  // before the first state.
  TBRNContainedCursorKeyValues* rangeBound(std::unique_ptr<TBRNContainedCursorKeyValues>& bound);
  // The filter registered under handle, or the filter error.
  TBRNRemoteFilter& findFilter(TBRNFilterHandle handle) const;
  int32_t entrySize() const { return GetTableColumns().RowSize + 4; }

  // The session, for a request of this cursor: counts the request and
  // drops a first block taken ahead.
  TBRNRemoteSessionManager& beginCall();

  // A request that carries the position and the rows per block and answers
  // a state and a block; extra writes the operation's own fields first.
  template <typename TWrite>
  void moveRequest(int32_t code, bool withPosition, TWrite extra);

  TBRNRemoteDatabaseManager& database_;
  const int32_t serverHandle_;
  bool executionResult_ = false;
  // Added to the database's cursor table once (see Register).
  bool registered_ = false;
  // The descriptor bytes the lists were built from, when they depend on
  // nothing else (empty otherwise).
  std::string descriptor_;
  int32_t activeIndex_ = -1;
  bool filtered_ = false;
  double filterTime_ = 0;
  bool ranged_ = false;
  int32_t rowCount_ = 0;
  int32_t totalRowCount_ = 0;
  int32_t rowNumber_ = 0;
  // The row stood on and its bookmark (the position requests send): made
  // when first needed after each change of the active index. While
  // currentPending_ the block's current entry is newer than both. Without
  // a row to stand on they keep the bookmark of the row last stood on.
  std::unique_ptr<TBRNCursorRow> currentRow_;
  std::unique_ptr<TBRNContainedBookmarkValues> bookmark_;
  bool currentPending_ = false;
  // A state was read (the key objects can be typed).
  bool stateRead_ = false;
  std::unique_ptr<TBRNContainedCursorKeyValues> rangeStart_;
  std::unique_ptr<TBRNContainedCursorKeyValues> rangeEnd_;
  // The block: block_ reads blockBytes_ (a view that never grows itself;
  // every change of blockBytes_ attaches it again). The bytes of both
  // blocks come from the database's spare buffers and go back there, so
  // a cursor made per execution allocates none.
  std::vector<uint8_t> blockBytes_;
  TBRNMemoryStream block_;
  // The rows per block the request being answered asked for, 0 for a
  // backward block (or none asked); and whether the block, of an
  // execution's result, holds fewer forward rows than that, so that its
  // last entry is the result's last.
  int32_t blockRowsAsked_ = 0;
  bool blockEndsTable_ = false;
  // The rows a First Row of an execution's result asks for when wanted
  // rows per block are asked for.
  static int32_t firstResultRows(int32_t wanted) { return wanted == 1 ? 2 : wanted; }
  // Requests this cursor made (moves served ahead count too).
  int32_t calls_ = 0;
  // LockRow was called: the row locks may hold rows (only it adds any).
  bool rowsLocked_ = false;
  // The rows per block of the First Row that was the first move (0: the
  // first move was another, or none yet); the free passes it on.
  int32_t firstRows_ = 0;
  // A First Row reply taken ahead (TakeFirstBlock): its bytes (read through
  // the view firstBlock_), its rows per block (0: none) and the session's
  // request count when it came.
  std::vector<uint8_t> firstBytes_;
  TBRNMemoryStream firstBlock_;
  int32_t firstBlockRows_ = 0;
  uint64_t firstBlockRequests_ = 0;
  // Made with the first filter.
  std::unique_ptr<TBRNHandleObjects> filters_;
  // The cache of StartCachedUpdates, in the session's private local
  // session; dropped with the cursor.
  std::unique_ptr<TBRNLocalCursor> cacheCursor_;
};

// Cursor descriptors of replies (called by the database and handle proxies
// while the reply is read). The cursor is registered in the database's
// cursor table, which owns it.
//
// Open Table: handle, read-only flag (servers from 1.06), table columns,
// cursor columns (servers from 2.03), indexes and state.
TBRNCursor* ReadOpenTableCursor(TBRNRemoteDatabaseManager& database, TBRNMemoryStream& reply,
                                const std::string& tableName, bool exclusive);
// Execution results: handle (0: no cursor, nothing more follows), name,
// read-only flag, second flag, the three lists and state.
TBRNCursor* ReadResultCursor(TBRNRemoteDatabaseManager& database, TBRNMemoryStream& reply);

}  // namespace brn
