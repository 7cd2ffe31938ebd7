#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include "execution/cursors/cursor_filter_levels.h"
#include "execution/cursors/cursor_lock_keeper.h"
#include "execution/cursors/cursor_navigators.h"
#include "execution/cursors/cursor_read_scope.h"
#include "execution/cursors/cursor_search_window.h"
#include "execution/cursors/query_cursor_link.h"
#include "execution/evaluator/evaluator_context.h"
#include "execution/filters/local_filter.h"
#include "execution/filters/range_filters.h"
#include "foundation/core/sparse_bitmap.h"
#include "foundation/text/exception.h"
#include "storage/cursors/cursor.h"
#include "storage/tables/table_environment.h"
#include "storage/tables/virtual_table_manager.h"

namespace brn {

class EBRNException;
class TBRNQueryFilter;
class TBRNSchemaObjectManager;

// A position in the per-level arrays of a local cursor: 0 is the cursor's
// own table level, the last one the top level.
using TBRNFilterLevel = int32_t;

// Views stacked on one cursor, at most.
inline constexpr int32_t kMaxReferencedViews = 6;
// "An error occurred with the view %s (%s)".
inline constexpr int32_t kViewErrorCode = 902;

// The in-process cursor over one open table manager: physical row order,
// the visible rows of its filters kept as one bitmap (the filter set), and
// catching up with other sessions' and processes' changes before it moves.
//
// Every operation that reads the table runs inside one frame
// (runOperation): a failure is written to the log with the operation's
// code before it passes on. The reads inside take the table's counted Read
// bracket themselves; a TBRNCursorReadScope (or any other bracket of the
// table) held around many operations makes theirs nest, so that they cost
// no lock call. Moves repeat themselves
// after a navigator's restart request (another writer changed the files
// under it) once the filter set has been rebuilt; a restart is never
// reported.
//
// The cursor holds one user of its table manager (handed over by whoever
// opened the manager for it) and gives it back in CloseCursor.
//
// Threads: a cursor, its navigators and filters are used by the thread of
// the session that owns it, one call at a time.
//
// A cursor is a dependent of its table manager's environment (the
// database) while open: a database that closes first closes the cursor, so
// that freeing it afterwards (its session gone) touches nothing freed.
//
// Its parts: the filter levels (TBRNCursorFilterLevels) combined into the
// filter set, with the user and query filters (local_cursor_filters.cpp);
// the row navigator and the index navigators (TBRNCursorIndexNavigators)
// that the moves go through (local_cursor.cpp); the row locks
// (TBRNCursorLockKeeper) and the search window of locate and find
// (TBRNCursorSearchWindow) of row editing (local_cursor_editing.cpp); the
// cursor stream (TBRNCursorStream) and the cached updates
// (cached_updates.cpp).
class TBRNLocalCursor : public TBRNCursor,
                        public TBRNFilterCursor,
                        private TBRNEnvironmentDependent {
 public:
  // The table manager is open and outlives the cursor, or its environment
  // closes the cursor before the manager goes. readOnly is the caller's
  // wish or-ed with the table's own flag.
  TBRNLocalCursor(TBRNVirtualTableManager& tableManager, bool flag, bool readOnly,
                  const std::string& name);
  ~TBRNLocalCursor() override;
  // Every free of a cursor (delete, a unique_ptr's reset, a handle table's
  // TakeObject(...).reset()) comes here: a result cursor that its query
  // takes back (see TBRNQueryCursorLink::TakeBackFreedCursor) stays alive
  // for the query's next execution; any other cursor is destroyed and its
  // memory freed.
  static void operator delete(TBRNLocalCursor* cursor, std::destroying_delete_t);

  TBRNVirtualTableManager& GetTableManager() const { return tableManager_; }
  TBRNCursorRowsetNavigator& GetRowNavigator() const { return *rowNavigator_; }
  // The index navigator of cursor index index; std::logic_error for an
  // index the table does not have.
  TBRNCursorIndexNavigator& GetIndexNavigator(int32_t index) const {
    return indexNavigators_.Get(index);
  }
  const TBRNSparseBitmap& GetFilterSet() const { return *filterSetView_; }
  int32_t GetFilterLevelCount() const { return levels_.Count(); }
  int32_t GetFilteredRowCount() const { return filteredRowCount_; }
  // Moves on whenever the filter set may have changed (each time it is
  // combined or frozen): what was derived from the set is stale then.
  uint64_t GetFilterSetGeneration() const { return filterSetGeneration_; }
  bool GetFixedRowSet() const { return fixedRowSet_; }
  bool GetClosed() const { return closed_; }
  // The key range of the top level (kind 0, in its user filter list).
  TBRNRangeFilter& GetKeyRange() const;
  TBRNRangeFilter& GetCombinedRange() const;

  // ---- TBRNCursor
  int32_t GetActiveIndex() const override { return -1; }
  bool GetRanged() override { return false; }
  TBRNContainedCursorKeyValues* GetRangeStartValues() override { return nullptr; }
  TBRNContainedCursorKeyValues* GetRangeEndValues() override { return nullptr; }
  bool GetBof() override;
  bool GetEof() override;
  bool GetFiltered() override { return fixedRowSet_ || filtered_; }
  double GetFilterTime() override { return filterTime_; }
  int32_t GetRowNumber() override;
  bool SetToRowNumber(int32_t rowNumber) override;  // 215
  // FilteredRowCount when filtered, else the table's live rows.
  int32_t GetRowCount() override;
  int32_t GetTotalRowCount() override;
  void ReadRow(TBRNCursorRow& row) override;
  // Both run as one runMove, in this class and its descendant: NextRow and
  // PriorRow rely on their frame's UpdateBofEof being the last thing done.
  void StepNext() override;   // 212
  void StepPrior() override;  // 213
  void ReadBlob(int32_t rowVersion, int32_t blockRef, TBRNMemoryStream& stream,
                bool compressed) override;  // 190
  void WriteBlob(int32_t rowVersion, int32_t& blockRef, TBRNMemoryStream& stream,
                 int32_t compression, int32_t& storedLength) override;  // 191
  // Evaluates in the table manager's context, rowValues the current row.
  void ComputeColumn(TBRNExprToken* expressionRoot, TBRNRowValues& rowValues) override;
  bool FirstRow() override;  // 210
  // Called right after a FirstRow by a statement's execution, whose caller
  // starts its walk with FirstRow again: that one stays put when no
  // operation came between and the table and filters are unchanged. Only
  // the execution may promise this: for a cursor that a subquery walks
  // again per outer row, the first row depends on values outside it.
  void KeepFirstRowPosition() {
    onFirstRow_ = true;
    firstRowGeneration_ = filterSetGeneration_;
    firstRowNumber_ = GetRowNumber();
  }
  bool NextRow() override;
  bool PriorRow() override;
  bool LastRow() override;        // 211
  bool RefreshCursor() override;  // 180
  // 217: without an active index a bookmark is the row ID alone (no key
  // values). True on the row the cursor shows with that ID; a row deleted,
  // outside the filters, or a bookmark with key values (taken under an
  // index) answers false and leaves the cursor on the row it stood on.
  bool SetToBookmark(TBRNContainedBookmarkValues& bookmark) override;
  bool SetToSequenceNumber(int32_t sequence) override;  // 214
  bool SetToRowValues(TBRNCursorRow& row) override;     // 216
  // No key order: nothing changes; the row filter's answer.
  bool SetRange(TBRNContainedCursorKeyValues& startValues,
                TBRNContainedCursorKeyValues& endValues) override;
  bool CancelRange() override;
  bool SetSequenceRange(int32_t start, int32_t end) override;
  bool CancelSequenceRange() override;
  // The sequence range of filter level `level` (0 <= level <
  // GetFilterLevelCount()): SetSequenceRange sets the top level's. A query
  // result read through a view manager holds its RANGE on the level below
  // the reader's, whose filters then apply to the range's rows. No key
  // order: nothing changes.
  virtual bool SetLevelSequenceRange(int32_t level, int32_t start, int32_t end);
  // 222: an inactive expression filter over the cursor's columns in the top
  // level's user list; answers its handle. A compile failure frees it.
  TBRNFilterHandle CreateFilter(const std::string& text, bool caseInsensitive,
                                bool noPartialCompare, bool estimateCosts) override;
  bool DropFilter(TBRNFilterHandle handle) override;        // 223
  bool ActivateFilter(TBRNFilterHandle handle) override;    // 224
  bool DeactivateFilter(TBRNFilterHandle handle) override;  // 225
  bool RefilterCurrentRow() override;

  // ---- Row editing, row locks, locate and find
  // Each runs in the operation frame (its code below logged with a
  // failure, the Read lock released on every path). GetCurrentRow without
  // forUpdate, InsertRow, UpdateRow, DeleteRow, EmptyCursor, LocateRow and
  // FindRowByKey end with the row filter (direction 0); the lock
  // operations, InitializeRow, CancelRow and FlushCursor do not.
  //
  // Row locks are the table manager's, held with this cursor as holder. A
  // lock taken through LockRow is explicit: it stays until UnlockRow,
  // UnlockAllRows, DeleteRow of that row or CloseCursor. An edit lock
  // (GetCurrentRow with forUpdate under the pessimistic protocol) lasts
  // until UpdateRow, CancelRow or DeleteRow ends the edit; an edit never
  // releases an explicit lock of the same row.
  // 230: one explicit lock per row however often it is asked for; the two
  // options are carried by the remote cursor only.
  void LockRow(TBRNCursorRow& row, int32_t option1 = -1, int32_t option2 = -1) override;
  void UnlockRow(TBRNCursorRow& row) override;  // 231: an explicit lock only
  // 232: every lock of the cursor. A failure to release one passes on once
  // that row has left the cursor's list.
  void UnlockAllRows() override;
  // 233: every value NULL, then the table's DEFAULT values.
  void InitializeRow(TBRNCursorRow& row) override;
  // 234: with forUpdate the row is locked (pessimistic) or checked to be
  // current (optimistic) with the number, version and update counter
  // cursorRow carries, then read again; a row that left the cursor's view raises the
  // table manager's visibility error and is unlocked.
  void GetCurrentRow(TBRNCursorRow& cursorRow, bool forUpdate) override;
  // 235 to 237: through the table manager's trigger-aware row operations;
  // each answers whether the row was written. Afterwards the cursor stands
  // on the row written (a deleted row: the nearest row it shows) and row
  // carries the stored header fields. A constrained cursor refuses
  // (1009) a row its filters do not accept, before anything is written.
  bool InsertRow(TBRNCursorRow& row) override;
  bool UpdateRow(TBRNCursorRow& row) override;
  bool DeleteRow(TBRNCursorRow& row) override;
  // 238: ends an edit lock; every value of row unmodified.
  void CancelRow(TBRNCursorRow& row) override;
  void FlushCursor() override;               // 181
  void EmptyCursor(bool skipScan) override;  // 183
  // 218: the first row, in the order of an index on columns (with the
  // matching case rule) or else in the cursor's own order, whose columns
  // equal keyValues (partialLength: a prefix of the last text value).
  bool LocateRow(TBRNMappedCursorColumns& columns, TBRNValues& keyValues, int32_t partialLength,
                 bool caseInsensitive) override;
  // 219: only an indexed cursor searches; this one answers false without
  // moving.
  bool FindRowByKey(TBRNContainedCursorKeyValues& keyValues, bool partial,
                    bool caseInsensitive) override;

  // The table-level transaction of streams, imports and cached updates:
  // Start refuses a read-only cursor (1000), then catches up with the
  // table; Rollback catches up afterwards.
  void StartTableTransaction();
  void FlushTableTransaction();
  void CommitTableTransaction();
  void RollbackTableTransaction();

  // Set by the query manager: inserts and updates must keep passing the
  // filters of the levels the cursor has when it is set (a view's own
  // conditions, and those of the views below it; not the conditions its
  // reader adds on a level above, which a query puts on a level of their
  // own).
  bool GetConstrained() const { return constrainedLevels_ > 0; }
  void SetConstrained(bool value) {
    constrainedLevels_ = value ? std::max(constrainedLevels_, levels_.Count()) : 0;
  }
  // After a row change: each active filter of every level takes the row
  // in or out (status 1: deleted, out of all), then the set is combined
  // again. Nothing while the row set is fixed.
  void UpdateFiltersForRow(int32_t row, uint8_t status, const TBRNRowValues& values);
  // 1009 "The cursor is constrained and this row violates the current
  // cursor constraint condition(s)".
  [[noreturn]] virtual void RaiseConstraintError();
  // 1002 "A locate error occurred (<reason>)".
  [[noreturn]] virtual void RaiseLocateError(const std::string& reason);

  // The server's position of a remote client: unless the position is in
  // sync already, the cursor goes to bookmark's key in the active index
  // (the nearest key when it is gone; before a range its first key, after
  // it its last) and takes the client's BOF and EOF where they still hold.
  // A cursor without an active index goes to the row with the bookmark's
  // row ID (when it is gone, the nearest row it shows after that row's
  // place). A bookmark that no row can have (every key value NULL and no
  // row ID: a client that has not stood on a row yet) leaves the cursor on
  // no row with the client's BOF and EOF, as a fresh cursor stands, so that
  // the client's next move is the one a fresh cursor makes. The position is
  // in sync afterwards, also after a failure.
  void SyncToBookmark(TBRNContainedBookmarkValues& bookmark, bool clientBof, bool clientEof);
  bool GetPositionSynced() const { return positionSynced_; }
  void SetPositionSynced(bool value) { positionSynced_ = value; }

  // The search window of locate and find, asked by the index navigators:
  // whether it is set on index indexNumber, and where a stored key lies
  // against it (-1 before, 0 inside, 1 after).
  bool SearchKeyActiveFor(int32_t indexNumber) const;
  int32_t CompareWithSearchKey(const TBRNKeyValues& key) const;

  // Cursor streams (the format: TBRNCursorStream). The one-argument forms
  // write without the length field and read from the position to the end.
  // 241: every row from the first in the cursor's order.
  void SaveToStream(TBRNStream& target, bool withLength);
  // 240: inserts every row of length bytes of source (0: up to its end) in
  // one table transaction, all or nothing; the bytes are untrusted.
  void LoadFromStream(TBRNStream& source, int64_t length);
  // 1003 "An error occurred in the cursor stream (<reason>)".
  [[noreturn]] virtual void RaiseStreamError(const std::string& reason);

  void LoadFromStream(TBRNMemoryStream& stream) override;
  void SaveToStream(TBRNMemoryStream& stream) override;

  // Cached updates (see execution/cursors/cached_updates.h): the cache
  // cursor is made through the session's cached-updates manager on the
  // first StartCachedUpdates and lives until CloseCursor, which drops it
  // and its table. A failure is logged with the operation's code and
  // passes on.
  // 242: needs a primary key other than the internal one (1307); copies
  // the visible rows into the cache again (edits not applied are dropped)
  // and answers the cache cursor, which the client edits.
  TBRNCursor* StartCachedUpdates() override;
  // 243: every edit logged by the cache since the last apply or cancel,
  // replayed on this cursor's table by primary key in one table
  // transaction; any failure rolls all of them back and the cache keeps
  // them for a retry. ignoreMissing: an update or delete of a row the
  // table no longer has is skipped instead of failing. std::logic_error
  // without a cache.
  void ApplyCachedUpdates(bool ignoreMissing) override;
  // 244: drops the edits logged so far; the cache cursor and its rows stay.
  // std::logic_error without a cache.
  void CancelCachedUpdates() override;
  // Applies length bytes of update records from stream's position (the
  // stream form of cached_updates.h, untrusted) to the table in one table
  // transaction, all or nothing; logged as 243. A table without a primary
  // key raises the table manager's no-primary-key error.
  void ApplyUpdatesStream(TBRNMemoryStream& stream, int64_t length, bool ignoreMissing);
  // The cache cursor; nullptr before StartCachedUpdates.
  TBRNLocalCursor* GetCachedUpdatesCursor() const { return cachedUpdatesCursor_.get(); }

  // ---- TBRNFilterCursor
  // std::logic_error when the cursor's table is not a base table's manager
  // or the session's evaluator is not the local one.
  TBRNTableManager& GetFilterTable() override;
  TBRNLocalExprEvaluator& GetFilterEvaluator() override;
  TBRNEvaluatorContext& GetFilterSourceContext() override;
  bool GetStandardNulls() override;
  [[noreturn]] void RaiseFilterError(const std::string& detail) override;
  // The cursor columns; a live query result makes rows that its query
  // completes.
  TBRNCursorColumns* GetFilterColumns() override;
  std::unique_ptr<TBRNCursorRow> CreateFilterRow() override;
  void CompleteFilterRow(TBRNCursorRow& row, const std::vector<int32_t>& positions) override;
  // The top level's user filter handle (1001 "Filter not found" when there
  // is none); for plans and tests.
  TBRNLocalFilter& GetUserFilter(TBRNFilterHandle handle);
  // The cursor's own (const) raiser stays callable beside the filter's.
  using TBRNCursor::RaiseFilterError;

  // ---- Local cursor operations
  // True when not filtered; otherwise every active filter of every level
  // accepts values (TBRNCursorFilterLevels::RowPassesAll).
  virtual bool RowPassesFilters(const TBRNRowValues& values);
  // True when not filtered; otherwise whether the filter set holds row.
  virtual bool RowInFilterSet(int32_t row) const;
  // The table changed since the cursor last caught up.
  virtual bool IsStale();
  // Finds the current row again after the filter set or files changed.
  virtual void RestorePosition();
  // RestorePosition after the cursor's own insert: the row navigator
  // stands on the row just written and read, and the filter set already
  // follows it. That row is kept without reading it again when the cursor
  // shows it; otherwise, or when the cursor's order is not the row
  // navigator's, RestorePosition decides.
  virtual void RestorePositionOnWrittenRow();
  // Places the row navigator on row (none for 0 or less); on a restart the
  // filter set is rebuilt and restart stays set for the caller's loop.
  virtual void PositionOnRow(int32_t row, TBRNDirection direction, bool& restart);
  // The read-ahead in the cursor's own order when no filter is active.
  virtual int32_t GetOrderReadAhead(int32_t row, TBRNDirection direction, int32_t defaultCount);
  // Combines every level's filters into the filter set; answers the new
  // FilteredRowCount. The filters computing values (see
  // TBRNCursorFilterLevels) are built on the way when their rows may have
  // changed, except while query filters are being set up (a reader's
  // conditions are still to come): the cursor then builds them before the
  // next operation that reads its rows (see runOperation).
  virtual int32_t BuildFilterSet();
  // After the table changed: rebuilds every filter, then the set.
  virtual void RebuildFilterSet();
  [[noreturn]] virtual void RaiseViewNestingError(const std::string& viewName);
  // Idempotent; the destructor calls it. std::logic_error while a read
  // scope of the cursor is open.
  virtual void CloseCursor();
  // Hands the cursor's lists to its base table's manager for the next
  // cursor (TBRNVirtualTableManager::KeepSpareCursorLists); the cursor is
  // left without lists, so only its destruction may follow.
  void donateLists() noexcept;
  // The Origins are put back (putBackOrigins) before the lists go to the
  // next cursor.
  void NoteColumnOriginsEdited() override { originsEdited_ = true; }

  // Whether the cursor caught up: with force, or when the table's change
  // count moved, the set is rebuilt and the answer is true. Always false
  // while the row set is fixed.
  bool CheckTableChanged(bool force = false);
  // Freezes (true) or frees the visible rows around a DML statement: while
  // fixed, rows other sessions add are not visited and nothing is rebuilt.
  void SetFixedRowSet(bool value);
  // One more filter level (views stacked on the cursor).
  void AddFilterLevel();
  // Records a view whose query this cursor shows; the 7th raises 902. The
  // views come from the innermost out (each one's query wraps the cursor
  // the one before made). The cursor closes the view managers it records
  // (each holds one user for the cursor), after its own table and in the
  // order recorded, so that no view's close frees what a later close reads.
  void AddReferencedView(TBRNSchemaObjectManager* viewManager);

  // Query filters (the conditions of a query or DML statement)
  // An inactive filter for condition, a node of a prepared query tree that
  // stays the query's (the filter neither frees nor unprepares it), in the
  // top level's query filter list (orderFlag as for the list's Add). With
  // table (the FROM item of this cursor) column references of other tables
  // become outer references that read context's current rows, and the
  // tested row takes table's row source. The condition is readied as a
  // filter (which rewrites the tree in place) and analysed. A failure frees
  // the filter and passes on. context outlives the filter.
  TBRNQueryFilter* AddQueryFilter(TBRNEvaluatorContext& context, TBRNExprToken* condition,
                                  bool orderFlag, const TBRNExprToken* table, bool estimateCosts,
                                  bool noPartialCompare, bool caseInsensitive);
  // As DropFilter and ActivateFilter on the top level's query filter list,
  // without filter timing. Activating an active filter builds it again (for
  // the current rows its outer references read).
  bool DropQueryFilter(TBRNFilterHandle handle);
  bool ActivateQueryFilter(TBRNFilterHandle handle);
  // Right after the active index was changed to the one an active query
  // filter's walk read at its activation (the set combined again for that
  // order, nothing moved since): on no row, the first move may take over
  // the leaf of that walk, as after the activation itself.
  void NoteQueryFilterWalkCurrent();
  // For a filter built again and again for new outer rows (a join filter,
  // once per row of the tables before it): activates query filter handle
  // when it is not active, builds it (and the filters after it that
  // depend on it) for the current rows its outer references read, and
  // combines the filter set. Unlike ActivateQueryFilter the cursor does
  // not look for its old row again: it is left on no row, and the caller's
  // next move must be FirstRow or LastRow. Catches up with the table first.
  // valueListEpoch: given to the filter (TBRNExprFilter::SetValueListEpoch)
  // before the build; 0 lets it test its equalities row by row.
  void RekeyQueryFilter(TBRNFilterHandle handle, uint64_t valueListEpoch = 0);
  // For a join walk that reads the rows of query filter handle itself
  // (an index seek or a lookup per outer row) instead of re-keying it:
  // whether RekeyQueryFilter would leave the cursor showing exactly the
  // filter's rows that every other active query filter holds, in row
  // order, with none above the table's physical row count. Then others
  // gets those filters' sets and rowLimit that count; both stay valid
  // while the table's change count and the cursor's filters stay as they
  // are.
  // False when the table changed since the cursor last caught up, or
  // when anything else shapes the cursor's rows.
  bool QueryFilterRowsAlone(TBRNFilterHandle handle,
                            std::vector<const TBRNSparseBitmap*>& others, int32_t& rowLimit);
  // Whether the cursor holds nothing but what its query set up: one filter
  // level, no user filter, key range or sequence range (unless
  // sequenceRangeAllowed), no locked row, no edit, no cached updates and
  // no fixed row set. Only such a cursor may be re-keyed for another
  // execution of its query without a user's state leaking into it.
  bool HoldsOnlyQueryState(bool sequenceRangeAllowed) const;

  // Defers the build of the filters that compute values (see
  // BuildFilterSet) for its life: the operations inside leave them
  // pending. A statement refreshing a cursor it holds before it adds its
  // own conditions does so inside one.
  class TDeferComputing {
   public:
    explicit TDeferComputing(TBRNLocalCursor& cursor) : cursor_(cursor) {
      ++cursor_.deferComputing_;
    }
    ~TDeferComputing() { --cursor_.deferComputing_; }
    TDeferComputing(const TDeferComputing&) = delete;
    TDeferComputing& operator=(const TDeferComputing&) = delete;

   private:
    TBRNLocalCursor& cursor_;
  };

  // The query whose result the cursor shows
  // Set by the query manager that opened the cursor; not owned (the query
  // clears it when it is freed first). IsStale asks a sensitive query
  // whether its sources changed since this cursor's filters were built,
  // ReadRow lets it complete the row, and CloseCursor tells it that the
  // cursor is gone.
  TBRNQueryCursorLink* QueryLink = nullptr;
  // The query built this cursor's filters for its sources as they stand
  // now (QueryLink's SourcesGeneration without refresh).
  void NoteQuerySourcesSeen();
  uint64_t GetQuerySourcesSeen() const { return querySourcesSeen_; }
  // The positions of the rows ReadRow reads that their reader reads, for a
  // live query result, which computes nothing else: a table reference of a
  // query names the positions its statement's column references read. Left
  // unset (or reset with ReadShownColumns), the positions of the cursor's
  // own columns, what a client of the cursor can read.
  void SetReadPositions(const std::vector<int32_t>& positions);
  void ReadShownColumns();

 protected:
  // Whether bookmark, over the cursor's index number index, is the position
  // of a client that stands on no row.
  bool namesNoRow(const TBRNContainedBookmarkValues& bookmark, int32_t index);
  // Places the row navigator on the row the cursor shows whose row ID is
  // id; false when it shows none (the navigator then stands wherever the
  // search ended). A table that only appends holds row ID n in row n: that
  // row is read first, then, when it holds another, the rows in physical
  // order. Runs inside an operation frame, as one pass of untilSettled.
  bool gotoRowID(int32_t id, bool& restart);
  // SyncToBookmark without an active index.
  void syncToRowID(int32_t id, bool clientBof, bool clientEof);
  // The filters and ranges of one filter level.
  using TFilterLevel = TBRNCursorFilterLevel;

  // The frame of every operation that reads the table: body runs with the
  // table's Read lock released at the end on every path; an engine failure
  // is logged with code and passes on. Answers body's answer.
  template <typename Work>
  auto runOperation(TBRNOperationCode code, Work&& body) -> decltype(body());
  // runOperation for a move: one deferred Read bracket of the table spans
  // the whole move, so that the brackets of its index and row reads nest
  // inside it: no lock call while every block is in the cache, and one for
  // the whole move once a read must go to the files. The bracket ends with
  // the move, before control returns to the caller.
  template <typename Work>
  void runMove(TBRNOperationCode code, Work&& body);
  // Repeats body (which takes the restart flag) until it ends without a
  // restart request, catching up with the table before each repeat.
  template <typename Move>
  void untilSettled(Move&& body);
  // Logs error with code through the table's environment.
  void logFailure(TBRNOperationCode code, const EBRNException& error);
  // The answer of a positioning move: the row filter's in direction.
  bool afterMove(TBRNDirection direction) { return ApplyRowFilter(direction); }
  // afterMove right after a runMove that returned (or a StepNext or
  // StepPrior, which are runMoves): its frame has just taken Bof and Eof,
  // and taking them again would read the same navigator state.
  bool afterOwnMove(TBRNDirection direction) { return applyRowFilterOnTakenBofEof(direction); }
  // Whether the cursor still stands where it stood at KeepFirstRowPosition,
  // with no operation since (onFirst: onFirstRow_ as the current operation
  // found it).
  bool stillOnFirstRow(bool onFirst) {
    return onFirst && firstRowGeneration_ == filterSetGeneration_ &&
           firstRowNumber_ == GetRowNumber();
  }

  // The table's columns and indexes as they stand now, with the edit
  // stamps the cursor's copies have now. Unknown (Generation 0) where a
  // copy may not be taken for another: not a stored base table of the
  // catalog (Transient, Temporary, a system table), the environment cannot
  // tell when definitions change, the catalog holds unsaved edits, or a
  // column has an expression (a copy carries its compiled state).
  TBRNDefinitionCopy currentDefinition() const;
  // The table's columns and indexes copied into the cursor's lists,
  // unless the lists are an unedited copy of them as they still are.
  void copyDefinition();
  // At the close of a destroyed cursor whose Origins were set: the copied
  // columns take the table's Origins again while the copy is still of the
  // definition as it stands; otherwise the lists are no longer taken for
  // a copy of it.
  void putBackOrigins() noexcept;

  // After the table's index list changed: the cursor's indexes and
  // navigators are made again, each level follows its index to its new
  // position (-1 when it went) and every key and sequence range is
  // cancelled (they were taken on the old list).
  void reloadIndexes();
  // Called by reloadIndexes with the new position of each previous index
  // (-1: dropped). Base: nothing.
  virtual void indexesReloaded(const std::vector<int32_t>& moved);

  // ---- The filter set
  TFilterLevel& topLevel() const { return levels_.Top(); }
  // Once after RekeyQueryFilter (or ActivateQueryFilter that left the
  // cursor on no row), when nothing changed the filter set since:
  // a navigator of a query filter that walked index for the keys of its
  // rows (its copied leaf then holds the first of them), else nullptr.
  TBRNIndexNavigator* takeRekeyedNavigator(int32_t index);
  // The navigator takeRekeyedNavigator would answer now, left to it.
  TBRNIndexNavigator* rekeyedNavigator(int32_t index);
  // The row of the key near (the re-keyed navigator) stands on when that
  // key is the only one the cursor shows, inside every range and window:
  // a first move may take it without weighing it. 0 otherwise.
  int32_t soleRekeyedRow(TBRNIndexNavigator& near);
  // The set sized for the table's rows as they are now.
  void sizeFilterSet();
  // filterSet_ takes the rows the cursor reads when they are a filter's.
  void ownFilterSet();
  void updateFilteredFlag();
  // Activates query filter handle after catching up with the table, builds
  // it (with the filters after it that depend on it) and combines the
  // filter set; the position is the caller's to settle.
  void buildActivatedFilter(TBRNFilterHandle handle);
  // Whether the filter set is the AND of the top level's active query
  // filters alone: one level, no key or sequence range, no active user
  // filter and no index order for an expression range to follow.
  bool filterSetIsQueryFiltersAlone();
  // RekeyQueryFilter for filter of the top level's query list when the
  // cursor follows an index and filter is the one active filter of any
  // list, with no key or sequence range and no fixed row set: filter is
  // activated and built, and the set becomes its rows as they are, with
  // the ranges BuildFilterSet would set up over them (or is combined by
  // BuildFilterSet where it would change them). False, with nothing done,
  // for any other cursor. The caller caught up with the table and checked
  // that no filter after filter is built on its rows.
  bool rekeyAloneInIndexOrder(TBRNLocalFilter& filter, TBRNLocalFilters& list);
  // The filter set made again as filter's rows kept by every other active
  // query filter of list, after only filter was built again.
  void intersectFilterSet(TBRNLocalFilter& filter, TBRNLocalFilters& list);
  // The bodies of ActivateFilter and DeactivateFilter on the top level's
  // user list, inside the caller's frame.
  void activateUserFilter(TBRNFilterHandle handle);
  void deactivateUserFilter(TBRNFilterHandle handle);
  // DropFilter and DropQueryFilter: the same drop on the top level's list
  // named by which (looked up inside the operation's frame).
  bool dropFilter(std::unique_ptr<TBRNLocalFilters> TFilterLevel::*which, TBRNFilterHandle handle);

  // ---- Row editing, locate and find
  // Raises the constraint error when constrained and a filter of the
  // constrained levels refuses values.
  void checkConstraint(const TBRNRowValues& values);
  // The row navigator reads the stored row numbered row (just written by
  // the cursor).
  void loadWrittenRow(int32_t row);
  // The navigator search of LocateRow and FindRowByKey on index
  // indexNumber, inside the caller's frame; window restricts it to keys
  // equal to values. Answers whether a key matched; the cursor then stands
  // on the navigator's row (none when it has none).
  bool findThroughIndex(int32_t indexNumber, const TBRNValues& values, int32_t partialLength,
                        bool caseInsensitive, bool window);
  // The match test over columns of the row the cursor stands on.
  bool currentRowMatches(TBRNMappedCursorColumns& columns, const TBRNValues& values,
                         int32_t partialLength, bool caseInsensitive);

  // ---- Cached updates
  // The table of this cursor as a base table's manager (std::logic_error
  // for any other kind of table).
  TBRNTableManager& baseTableManager();
  // Replays length bytes of records of stream in one table transaction.
  void applyUpdateRecords(TBRNMemoryStream& stream, int64_t length, bool ignoreMissing);
  // Frees the cache cursor and drops its table (CloseCursor).
  void endCachedUpdates();

  // Closes the cursor while the environment is still whole.
  void EnvironmentClosing() noexcept override;

  // ---- Life
  TBRNVirtualTableManager& tableManager_;
  // tableManager_ as a base table's manager, nullptr for any other kind:
  // read scopes and filter builds ask at every move, and the manager of a
  // cursor never changes.
  TBRNTableManager* const baseTable_;
  // The environment the cursor is registered with while open; nullptr once
  // closed.
  TBRNTableEnvironment* environment_ = nullptr;
  bool closed_ = false;
  bool closing_ = false;
  // Set by the destructor: its close hands the lists to the table manager.
  bool destroying_ = false;
  // The Origins of the copied table columns were set in place.
  bool originsEdited_ = false;
  // Open TBRNCursorReadScope objects over this cursor (the cursor is not
  // closed while one is open).
  friend class TBRNCursorReadScope;
  int32_t readScopes_ = 0;
  std::vector<TBRNSchemaObjectManager*> referencedViews_;

  // ---- The filter set: the visible rows as one bitmap, combined from the
  // filters of every level
  TBRNCursorFilterLevels levels_;
  std::unique_ptr<TBRNSparseBitmap> filterSet_;
  // The set the cursor reads: filterSet_, or the rows of a re-keyed filter
  // that is the only active filter (a copy of them per outer row or per
  // execution would cost more than the walk over them). Anything that
  // changes or keeps the set first takes the rows into filterSet_
  // (ownFilterSet).
  const TBRNSparseBitmap* filterSetView_ = nullptr;
  int32_t filteredRowCount_ = 0;
  uint64_t filterSetGeneration_ = 0;
  // The set's generation that RekeyQueryFilter (or ActivateQueryFilter on
  // no row) left, until takeRekeyedNavigator takes it (none: the largest
  // value).
  uint64_t rekeyedGeneration_ = UINT64_MAX;
  // The set's generation whose one row is the one key a re-keyed lookup
  // stands on, with no range but that key's: set by rekeyAloneInIndexOrder
  // (none: the largest value).
  uint64_t rekeyedSoleGeneration_ = UINT64_MAX;
  // Some filter or range of the top level is active.
  bool filtered_ = false;
  // Seconds the last user filter activation took.
  double filterTime_ = 0;
  bool fixedRowSet_ = false;
  // The levels whose filters inserts and updates must pass (0: none).
  int32_t constrainedLevels_ = 0;
  // Set while a query filter is added, activated, re-keyed or dropped, and
  // while a pending set follows a row the cursor wrote: the set is combined
  // without building the filters that compute values.
  int32_t deferComputing_ = 0;
  // The set was combined so: those filters are built, and the set combined
  // again, before the next operation that reads rows.
  bool computingPending_ = false;
  // Builds the pending filters computing values, combines the set and
  // finds the cursor's row again.
  void buildPendingComputing();
  // The operations that leave pending filters so: those that set filters
  // up, and those that read no row of the set (an insert through a view
  // does not compute the view's rows).
  static bool keepsComputingPending(TBRNOperationCode code) {
    switch (code) {
      case kOpCreateFilter:
      case kOpDropFilter:
      case kOpActivateFilter:
      case kOpDeactivateFilter:
      case kOpInitializeRow:
      case kOpInsertRow:
      case kOpCancelRow:
      case kOpFlushCursor:
      case kOpLockRow:
      case kOpUnlockRow:
      case kOpUnlockAllRows:
      case kOpReadBlob:
      case kOpWriteBlob:
        return true;
      default:
        return false;
    }
  }

  // The filters' source context when the manager's own is not an evaluator
  // context (made on first use).
  std::unique_ptr<TBRNEvaluatorContext> filterContext_;

  // ---- Navigation
  std::unique_ptr<TBRNCursorRowsetNavigator> rowNavigator_;
  TBRNCursorIndexNavigators indexNavigators_;
  // The table's change count when the cursor last caught up.
  int64_t lastChangeCount_ = 0;
  // What a cursor of a live query result reads of its rows: the positions
  // set by SetReadPositions (PositionsSet), and the mask of row positions
  // that ReadRow passes on, built from them or from the cursor's columns
  // once and kept while the row's size, the positions and the stamps of the
  // column lists it was built from stay (MaskBuilt). Held apart and made on
  // first use: a cursor over a table computes nothing and never makes it,
  // and the cursor itself stays small enough to be made and freed cheaply.
  struct TReadState {
    std::vector<int32_t> Positions;
    bool PositionsSet = false;
    std::vector<bool> Mask;
    bool MaskBuilt = false;
    size_t MaskSize = 0;
    uint64_t MaskShownStamp = 0;
    uint64_t MaskTableStamp = 0;
    // The mask of the positions CompleteFilterRow computes.
    std::vector<bool> FilterMask;
  };
  std::unique_ptr<TReadState> readState_;
  TReadState& readState();
  // The read mask for a row of count values, built again only when what it
  // was built from changed.
  const std::vector<bool>& readMask(int32_t count);
  // The generation of a sensitive query's source record (QueryLink's
  // SourcesGeneration) that this cursor's filters were built at: this
  // cursor's own, as other cursors of the same query see a change at other
  // times.
  uint64_t querySourcesSeen_ = 0;
  // A move found the table changed and took the change in itself: the
  // next RefreshCursor still answers that the table changed since the
  // caller's last refresh.
  bool changeTakenByMove_ = false;
  bool positionSynced_ = true;
  // Set by KeepFirstRowPosition and cleared by every operation: with the
  // filter set and row as they were then, the FirstRow that follows stays
  // put.
  bool onFirstRow_ = false;
  uint64_t firstRowGeneration_ = 0;
  int32_t firstRowNumber_ = 0;

  // ---- Row editing, row locks, locate and find
  TBRNCursorLockKeeper locks_;
  // Set only while a locate or find searches through an index.
  std::unique_ptr<TBRNCursorSearchWindow> searchWindow_;

  // ---- Cached updates
  std::unique_ptr<TBRNLocalCursor> cachedUpdatesCursor_;
};

template <typename Work>
auto TBRNLocalCursor::runOperation(TBRNOperationCode code, Work&& body) -> decltype(body()) {
  if (closed_ || closing_) throw std::logic_error("operation on a closed cursor");
  onFirstRow_ = false;
  try {
    if (computingPending_ && deferComputing_ == 0 && !keepsComputingPending(code))
      buildPendingComputing();
    if constexpr (std::is_void_v<decltype(body())>) {
      body();
      UpdateBofEof();
    } else {
      auto result = body();
      UpdateBofEof();
      return result;
    }
  } catch (const EBRNException& error) {
    logFailure(code, error);
    throw;
  }
}

template <typename Work>
void TBRNLocalCursor::runMove(TBRNOperationCode code, Work&& body) {
  runOperation(code, [&] {
    TBRNCursorReadScope scope(*this, true);
    body();
    scope.End();
  });
}

template <typename Move>
void TBRNLocalCursor::untilSettled(Move&& body) {
  for (;;) {
    bool restart = false;
    body(restart);
    if (!restart) return;
    CheckTableChanged();
  }
}

}  // namespace brn
