#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "execution/cursors/query_cursor_link.h"
#include "execution/queries/execution_manager.h"
#include "execution/queries/query_range.h"
#include "execution/queries/referenced_table_tracker.h"
#include "execution/queries/sensitive_cursor_state.h"
#include "foundation/text/exception.h"
#include "storage/cursors/cursor.h"
#include "storage/tables/table_manager.h"

namespace brn {

class TBRNBaseTable;
class TBRNCursor;
class TBRNCursorRow;
class TBRNExprToken;
class TBRNLocalCursor;
class TBRNLocalDatabaseManager;
class TBRNQueryManager;
class TBRNRowsetRow;
class TBRNRowsetRowValues;
class TBRNSchemaObjectManager;
class TBRNVirtualTableManager;

// Implemented by the run-time values of query nodes that own a query manager
// (subqueries, derived tables, the following member of a set operation), so
// that an enclosing query finds the manager to collect its tables from and
// to execute.
class TBRNQueryManagerHolder {
 public:
  virtual ~TBRNQueryManagerHolder() = default;
  // The owned manager; nullptr before it is made.
  virtual TBRNQueryManager* GetQueryManager() const = 0;
};

// The answer of PrepareResultSet.
enum class TBRNResultAction : uint8_t { Build, Reuse };

// A subquery that must give one value gave several rows: a failure of the
// statement, which a live cursor passes on where other failures of its
// computed select items leave NULL.
class EBRNScalarResultError : public EBRNException {
 public:
  using EBRNException::EBRNException;
};

// Executes one query node (a SELECT, a subquery, a derived table, a member
// of a set operation, the query of INSERT ... SELECT or CREATE TABLE ... AS)
// and keeps its result between executions: either a live cursor on the one
// source table filtered by the WHERE condition (sensitive), or the rows
// materialised into a temporary result table (insensitive) that a later
// execution reuses while no referenced table changed.
//
// Life: constructed (the rebuild policy is fixed then), Prepare once,
// ExecuteQuery many times; the result table lives until the manager is
// freed. The result cursor and the manager point at each other: closing the
// cursor clears ResultCursor (CursorClosed), freeing the manager frees a
// cursor still registered in its database (ReleaseResultCursor).
//
// Threads: used by the thread of the session that owns the evaluator, one
// call at a time.
class TBRNQueryManager : public TBRNExecutionManager, public TBRNQueryCursorLink {
 public:
  // node is the query node (kind tkQuery); neither is owned.
  TBRNQueryManager(TBRNLocalExprEvaluator& evaluator, TBRNExprToken* node);
  // ReleaseAllCursors, then drops the result (see the class comment);
  // never raises.
  ~TBRNQueryManager() override;

  // ---- Execution steps
  // Prepares the run-time values of the tree, evaluates every FROM item
  // once (opening its cursor; with TreePrepared, for a query of one table
  // that can be a live result, holding its base table's manager instead),
  // prepares the following query of a set operation and collects the
  // referenced tables.
  void Prepare() override;
  // Evaluates the dynamic-parameter list.
  void BeforeExecute() override;
  // Writes the result-set section when PrepareSources asks for it.
  void WriteResultPlan() override;

  // Runs the query: decides between building and reusing the result,
  // builds it, and with createCursor answers the result cursor in cursor
  // (nullptr with INTO). Without createCursor a sensitive query re-applies
  // its filter to cursor when one is given. built is true when the result
  // was (re)built. Answers false when the progress callback stopped the
  // build (the rows built so far stay, built stays false). A failure frees
  // the cursor made by this call and passes on.
  bool ExecuteQuery(bool createCursor, const std::string& cursorName, bool reportProgress,
                    bool& built, TBRNCursor*& cursor, bool indexed, bool readOnly);
  // The result cursor (registered in Database's cursors, which own it), or
  // nullptr when nothing is prepared.
  virtual TBRNCursor* OpenResultCursor(const std::string& cursorName, bool readOnly,
                                       bool wantIndexed);
  // Frees ResultCursor while its handle is still registered in Database.
  void ReleaseResultCursor() noexcept;
  // The caller is done with Cursor, a result cursor this manager opened and
  // the caller owns: the manager takes it over in every case. A live
  // cursor on a table that holds nothing but the query's own state is
  // kept, out of Database's cursors, and the next execution that makes a
  // cursor with the same name and flags re-keys it (its filters built
  // again for the parameter values of then) instead of making a new one;
  // any other cursor is freed as the caller would. A cursor of an earlier
  // execution that the caller keeps is never touched: it stays the
  // caller's and shows what its own execution selected. Misuse (a cursor
  // this manager did not open, or one already given back):
  // std::invalid_argument, nothing taken.
  void ReturnResultCursor(TBRNCursor* cursor);
  // Whether a result cursor this manager opened is open (not kept as the
  // spare).
  bool HasOpenCursors() const { return ResultCursor != nullptr || !linkedCursors_.empty(); }
  // Whether a cursor given back is kept for the next execution.
  bool HasSpareCursor() const { return sensitiveCursors_.GetSpare() != nullptr; }
  // Every cursor this manager opened and that is still open: the ones
  // registered in Database are freed (a cursor on the result cannot outlive
  // the result table), the others forget the manager. The destructor calls
  // it.
  void ReleaseAllCursors() noexcept;
  // Closes ResultTable (the view manager calls it when it closes).
  void CloseResultTable();

  // What one result build may hold in memory (row images, values and keys,
  // estimated): the groups of a GROUP BY build, beyond which the build goes
  // on in the result table (which takes the groups found so far), and the
  // first rows of an ordered RANGE, beyond which every row is written.
  // Process-wide; may be called from any thread, a change applies to the
  // builds that start afterwards.
  static void SetBuildMemoryLimit(int64_t bytes);
  static int64_t GetBuildMemoryLimit();

  // ---- Source tracking
  // Adds a referenced table once; a manager collecting for another query
  // passes it on to its own receiver.
  void AddReferencedTable(TBRNVirtualTableManager* table);
  // Refreshes every referenced table (HasChanged(true)) and answers whether
  // any of them changed since the last build: another writer, or a change
  // count or identity that differs from the one recorded.
  bool SourcesChanged();
  // The same answer, the counts left as recorded: for a caller that only
  // decides whether to run the query, whose run must then see the change
  // and build again rather than reuse its result.
  bool SourcesChangedSinceBuild();
  // The sum of the referenced tables' change counts (what a cursor on the
  // result compares to see a change).
  int64_t ReferencedChangeCount();

  // ---- TBRNQueryCursorLink
  bool IsSensitiveResult() const override { return Sensitive; }
  uint64_t SourcesGeneration(bool refresh) override;
  void LoadQueryRow(TBRNCursorRow& row, const std::vector<bool>& read) override;
  void CursorClosed(TBRNCursor& cursor) noexcept override;
  // A result cursor this manager opened, freed by its owner: kept as
  // ReturnResultCursor would keep it (the owner's delete then ends there).
  bool TakeBackFreedCursor(TBRNLocalCursor& cursor) noexcept override;

  // ---- Fields (copied in by the caller before each execution)
  bool RequestSensitive = false;
  bool Constrained = false;
  // Set for a view's query: a live result's cursor is left where its open
  // left it, for the view's reader, which adds its own conditions before
  // its first move (the view's conditions that compute values are tested
  // only on the rows the reader's keep).
  bool ReaderPositions = false;
  bool RequestPlan = false;
  // Set by the statement that owns this manager as its top query, before
  // Prepare: the statement prepared Node's tree with the same evaluator
  // already, so Prepare leaves it as it is, and the FROM item of a query of
  // one table that can be live is held without a cursor (see Prepare).
  bool TreePrepared = false;

  // Evaluated at each execution of a query with RANGE.
  TBRNQueryRange Range;

  bool Sensitive = false;
  bool SensitiveOrdered = false;
  int32_t SensitiveIndex = -1;

  // Whether the rows may differ from one execution to the next while every
  // referenced table stays as it was: the query, a query nested in it, the
  // following member of its set operation or a view it reads calls a
  // stored routine or a function whose value its arguments do not fix (the
  // time, RAND, a cursor's or a statement's state). Such a query is built
  // again at each execution (see applyRebuildPerExecution). Known from the
  // construction for the query's own tree, from Prepare for the views.
  bool ReadsUnfixedValues() const { return readsUnfixed_; }

  // Rebuild policy, fixed by the constructor (and by Prepare for a query
  // that reads a view calling a routine).
  bool RebuildAlways = false;
  bool RebuildOncePerStatement = false;
  bool RebuildPerCursor = false;
  // Reset to 0 before each statement execution by the statement handle, or
  // by the INSERT whose source this query is.
  int32_t ExecutionCount = 0;

  // Query shape, fixed at the first execution.
  bool NoFrom = false;
  bool HasInto = false;
  bool HasGroupBy = false;
  bool HasOrderBy = false;
  bool IsDistinct = false;
  bool HasFollowingQuery = false;
  bool IsSetMember = false;
  bool AggregatesOnly = false;
  bool IndexedAggregate = false;
  bool HasRange = false;

  // The database of the source table (sensitive) or of the result table;
  // opened by this manager (nullptr while not).
  TBRNLocalDatabaseManager* Database = nullptr;
  // The manager of the sensitive source table or of the result table (one
  // user held by this manager); nullptr before the first execution.
  TBRNVirtualTableManager* ResultTable = nullptr;
  // The result table's definition: ownedResult_ (kept out of the catalog)
  // or the predefined one.
  TBRNBaseTable* ResultDefinition = nullptr;
  // Given by CREATE TABLE ... AS (not owned); FillPredefined: WITH DATA.
  TBRNBaseTable* PredefinedDefinition = nullptr;
  bool FillPredefined = false;
  // The last result cursor while it stays open (not owned).
  TBRNCursor* ResultCursor = nullptr;
  // The result table index that orders an insensitive result (-1 none).
  int32_t ResultIndex = -1;

  bool Building = false;
  bool Built = false;
  bool ExtendRange = false;

  bool WritePlan = false;
  bool PlanCached = false;

 public:
  using TReferencedTable = TBRNReferencedTableTracker::TReferencedTable;

 protected:
  TBRNResultAction PrepareResultSet(bool createCursor);
  // After the first PrepareResultSet of a live result, before anything is
  // read through its source: the source drops what other writers changed
  // (HasChanged). Under the source's Read lock, which the first read then
  // keeps, the change counters it reads serve that read as well.
  void RefreshOpenedSource();
  // The insensitive build (see the class comment); answers its completion
  // flag.
  bool BuildResultSet(bool reportProgress);
  // moveFirst false leaves the cursor where the filter left it, for a
  // caller that positions it itself right afterwards. With ownCursor (a
  // result cursor this execution made, in no order the caller chose) a
  // query without ORDER BY may move it by another index (see
  // takeFilterOrder).
  void OpenSensitiveResult(TBRNCursor& result, bool moveFirst = true, bool ownCursor = false);
  // A query without ORDER BY (nor RANGE, nor DISTINCT) promises no order.
  // When none of filters (the cursor's query filters just built) walked
  // the cursor's active index but one found its rows by walking another
  // index, the cursor moves by that index instead: its range then holds
  // just those keys, and a step goes to the next key where the other
  // order took an index descent per row.
  void takeFilterOrder(TBRNLocalCursor& cursor, const std::vector<TBRNQueryFilter*>& filters);
  // Raises 1011 when this query is a scalar subquery (neither a derived
  // table nor the operand of EXISTS or IN) and cursor, positioned on the
  // result of the run just made, holds more than one row.
  void CheckScalarResult(TBRNCursor& cursor);
  void AssignIntoTargets(TBRNCursor& cursor);

 public:
  // The tables whose changes make the result stale, with what was recorded
  // of each at the last build, and the receiver of the tables nested
  // queries report (this manager's AddReferencedTable unless an enclosing
  // query installed its own).
  TBRNReferencedTableTracker ReferencedTables;

 private:
  class TBuild;
  friend class TBuild;

  void fixRebuildPolicy();
  // The policy of a query whose rows depend on more than its tables: built
  // again at each execution of its statement (a correlated subquery for
  // each outer row).
  void applyRebuildPerExecution();
  // At the first run of a statement execution of a query that reads
  // unfixed values: the queries nested in it and the queries of the views
  // it reads that read such values start their count again, so that each
  // builds again at its next run.
  void restartUnfixedReads();
  bool readsUnfixed_ = false;
  // ResultTable is still one of Database's managers.
  bool resultTableAlive() const;
  void createResultTable(bool createCursor);
  // Opens PredefinedDefinition's manager as the result table.
  void openPredefinedResult();
  void emptyResultTable();
  void dropResult() noexcept;
  void closeDatabase() noexcept;
  TBRNQueryManager* followingManager();
  void buildSensitiveColumns(TBRNCursor& cursor);
  // Whether the cursor columns are, in order, exactly what
  // buildSensitiveColumns makes of list: one per visible item, each a plain
  // column reference to a stored column shown under its own ID, name,
  // description and read-only flag.
  static bool showsTableColumns(const TBRNExprToken& list, TBRNColumns& tableColumns,
                                TBRNCursorColumns& columns);
  void linkCursor(TBRNCursor& cursor);
  void linkLocalCursor(TBRNLocalCursor& cursor);
  // ResultTable's view's live query and whether it is a base table, asked
  // at every row load and cursor return of a re-executed query: found once
  // per manager (a manager never changes its kind).
  TBRNQueryManager* resultViewQuery();
  bool resultIsBaseTable();
  void findResultKind();
  int32_t findResultIndex(const char* name) const {
    return ResultTable != nullptr ? findResultIndexOf(*ResultTable, name) : -1;
  }
  static int32_t findResultIndexOf(TBRNVirtualTableManager& table, const char* name);
  // The manager whose kind findResultKind noted (nullptr: none yet); reset
  // wherever ResultTable is set, as a new manager may take a freed one's
  // address.
  const TBRNVirtualTableManager* resultKindOf_ = nullptr;
  bool resultIsView_ = false;
  bool resultIsBaseTable_ = false;
  // How many rows in "__OrderBy" order a plain build keeps: the RANGE end
  // when only the result cursor of this execution can show rows beyond it
  // (a top-level ordered query, no other cursor on the result open); -1
  // for every row.
  int32_t topRowsLimit() const;

  // The cursors opened by OpenResultCursor that are still open.
  std::vector<TBRNCursor*> linkedCursors_;
  // The filters made on live result cursors and the spare cursor given
  // back by a caller (see ReturnResultCursor).
  TBRNSensitiveCursorState sensitiveCursors_;
  // The source table's conditions.
  int32_t sourceConditionCount() const;
  // Whether a reused live result may keep the filters on cursor as they
  // stand: a later run within one execution of the statement (the first
  // builds them for this execution's values), the cursor holding exactly
  // the filters this query made on it and nothing else, and no condition
  // holding a query (whose tables the sources' change counts do not
  // cover) or anything that may give another value for the same inputs
  // (RAND, the time, a routine call), and the filters built at the
  // generation of the sources' record that stands now (no other cursor of
  // this query found a change since). The caller has found the sources
  // unchanged and the query uncorrelated, so the filters would be built
  // to the same rows.
  bool keepsSensitiveFilters(TBRNCursor& cursor);
  // The active index of a live result cursor made now, indexed or not
  // (-1: none).
  int32_t sensitiveOpeningIndex(bool indexed) const;
  // Whether cursor moves in an order this query gives its result cursors:
  // the opening index, or the index takeFilterOrder chose.
  bool holdsQueryOrder(const TBRNLocalCursor& cursor, bool indexed) const;
  // The index takeFilterOrder last moved a result cursor by; -1 for none.
  int32_t filterOrderIndex_ = -1;
  // Whether cursor, a linked result cursor given back, may be kept as the
  // spare: it holds nothing but what a new cursor of this query would.
  bool canKeepReturned(TBRNLocalCursor& cursor);
  // Takes cursor over as the spare; always answers true (the cursor is
  // this manager's afterwards, kept or freed).
  bool keepReturned(TBRNLocalCursor& cursor) noexcept;
  // Frees cursor when Database's cursors still hold it; answers whether
  // it did.
  bool freeRegisteredCursor(TBRNCursor* cursor) noexcept;
  // Frees cursor (taking it out of Database's cursors first when
  // registered) for good, never as a cursor given back.
  void freeCursor(TBRNCursor* cursor, bool registered) noexcept;
  // Set while this manager frees a cursor of its own.
  bool freeingOwn_ = false;
  // The spare re-keyed as this execution's result cursor, or nullptr when
  // there is none that fits (an unfit one is freed).
  TBRNCursor* reuseSpareCursor(const std::string& cursorName, bool wantReadOnly, bool wantIndexed);
  // The following member's manager when its node's value does not hold one.
  std::unique_ptr<TBRNQueryManager> ownedFollowing_;
  // Select items that are computed into a sensitive cursor's row: the
  // item node and the table column position it fills.
  std::vector<std::pair<TBRNExprToken*, int32_t>> sensitiveComputed_;
  // What LoadQueryRow computes for the masks it is given, made on its first
  // row that computes a value: a query computing nothing never makes it,
  // and the manager itself stays small enough to be made and freed cheaply.
  struct TReadMasks {
    // For each of sensitiveComputed_, the positions of the source row that
    // its expression reads, found for the source's row slot ReadsSlot (-1:
    // not found yet): what the live query of a view it reads through
    // computes for it.
    std::vector<std::vector<int32_t>> Reads;
    int32_t ReadsSlot = -1;
    // The mask passed to the live query of the view it reads through
    // (Inner), built from the reader's mask InnerFrom and Reads; rebuilt
    // when either changes (InnerBuilt false).
    std::vector<bool> InnerFrom;
    std::vector<bool> Inner;
    bool InnerBuilt = false;
  };
  std::unique_ptr<TReadMasks> readMasks_;
  TBRNExprToken* sensitiveSource_ = nullptr;
  // The live source that the first execution opened has not looked for
  // other writers' changes yet: RefreshOpenedSource does, once.
  bool sourceRefreshPending_ = false;
  bool prepared_ = false;
  // Set by Prepare when the query can be a live result and its source is
  // held: the live index position it found, taken (and cleared) by the
  // first execution instead of asking the catalog again.
  std::optional<int32_t> preparedLiveIndex_;
  bool resultOpened_ = false;
  // The result table's definition when no predefined one is given: this
  // query's own, never in the catalog (see createResultTable). Its manager
  // is released (dropResult) before it is freed.
  std::unique_ptr<TBRNBaseTable> ownedResult_;
};

// The manager of a query's temporary result table: a table manager whose
// change count, while its query is not building, is the sum of the query's
// referenced tables' counts, and whose HasChanged runs the query again.
class TBRNQueryResultTableManager : public TBRNTableManager {
 public:
  TBRNQueryResultTableManager(TBRNTableEnvironment& tableEnvironment, TBRNBaseTable* table);

  int64_t GetChangeCount() override;
  // With a query that is not building and Refresh (or a view's query):
  // executes the query again without a cursor and answers whether the
  // result was rebuilt; otherwise false.
  bool HasChanged(bool refresh) override;
  // Kept for another result: it belongs to no query until its query opens
  // it.
  void TakeDefinition(TBRNBaseTable* table) override;

  // The owning query manager (nullptr for a predefined definition); set
  // by the query manager when it opens the table.
  TBRNQueryManager* QueryManager = nullptr;
  // Set for the result tables of view queries.
  bool ViewQuery = false;
};

}  // namespace brn
