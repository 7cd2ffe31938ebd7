#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "execution/evaluator/evaluator_context.h"
#include "execution/queries/join_seek.h"
#include "foundation/text/string_builder.h"

namespace brn {

class TBRNCatalog;
class TBRNCursorValue;
class TBRNExprToken;
class TBRNLocalCursor;
class TBRNLocalExprEvaluator;
class TBRNQueryFilter;
class TBRNTableFileManager;

// The verb a plan header and footer name.
enum class TBRNPlanVerb : uint8_t { Query, Insert, Update, Delete };

// The common base of the statement executors (the query manager and the
// INSERT, UPDATE and DELETE managers): the session's evaluator, an
// evaluation context of its own, the statement node, the rows affected and
// the execution time, the plan text a client asks for, and the FROM sources
// of the statement with their query filters and nested-loop joins.
//
// The plan is a list of CR LF separated lines; every writer below adds
// whole lines. The sources are the FROM items of the query node (the query
// node of a SELECT, the target query node of a DML statement): each one's
// run-time value is a TBRNCursorValue whose row entry in Context's
// CurrentRows is the table reference's row source, so column references of
// the prepared tree read the current joined rows.
//
// Threads: used by the thread of the session that owns the evaluator, one
// call at a time.
class TBRNExecutionManager {
 public:
  // node is the query node for a query, the SQL-statement node for INSERT,
  // UPDATE and DELETE; neither it nor evaluator is owned, both outlive the
  // manager. Context's default and current database are the current
  // database of the evaluator's current evaluator context (else of its
  // session context) at construction; its events report to the session.
  TBRNExecutionManager(TBRNLocalExprEvaluator& evaluator, TBRNExprToken* node);
  virtual ~TBRNExecutionManager();
  TBRNExecutionManager(const TBRNExecutionManager&) = delete;
  TBRNExecutionManager& operator=(const TBRNExecutionManager&) = delete;

  // ---- Execution steps (overridden by the executors)
  // Appends one line (CR LF before it unless the plan is empty); with wrap
  // the text is first wrapped at 80 columns after a blank or a comma.
  virtual void AddPlanLine(std::string_view text, bool wrap = true);
  virtual void ClearPlan();
  // Empty here.
  virtual void Prepare();
  // Empty here: the executors bring their dynamic parameters up to date.
  virtual void BeforeExecute();
  // RowsAffected and ExecutionTime become 0, BeforeExecute runs; false.
  virtual bool Execute();

  // The catalog of Context's current database; std::logic_error without one.
  TBRNCatalog& GetCatalog() const;
  std::string GetPlanText() const { return Plan->GetText(); }
  void SetPlanText(std::string_view text);

  // ---- Plan writers (execution_manager.cpp)
  void AddDoubleRule();
  void AddSingleRule();
  // The title, a line of "-" as long as it, an empty line.
  void AddSectionTitle(std::string_view title);
  // Lines 1 to 5 of a query or DML header (double rule, the verb's "SQL ...
  // (Executed by ...)" line, the note, double rule, the SQL text of the
  // statement node in multi-line plan form, an empty line). With
  // setMember (a set-operation member other than the first) only the SQL
  // text and its empty line. A query with a FROM list then gets the
  // "Source Tables" title.
  void WritePlanHeader(TBRNPlanVerb verb, bool setMember = false);
  // DML: "Target Table", the target's name, ": ", rowCount, " rows", an
  // empty line.
  void WriteTargetTablePlan(std::string_view tableName, int64_t rowCount);
  // One source-table line: name, " (correlation)" when there is one,
  // ": ", the row count of its cursor before filtering, " rows".
  void WriteSourceTablePlan(TBRNExprToken* table);
  // The result-set section. Sensitive: indexName is the cursor's active
  // index name ("" none: natural order, as are the four internal ones).
  // Insensitive: oneRow for an aggregate-only select list without GROUP BY.
  void WriteSensitiveResultPlan(std::string_view indexName);
  void WriteInsensitiveResultPlan(bool oneRow);
  // "The following filter condition was applied to the <title> table:",
  // the filter's plan text between empty lines. tableTitle is the name with
  // " (correlation)" for a query, the target name alone for DML.
  void WriteFilterPlan(std::string_view tableTitle, TBRNQueryFilter& filter);
  // The filter's condition with its index-use notes (cost notes when the
  // filter estimated costs), in multi-line form.
  static std::string FilterPlanText(TBRNQueryFilter& filter);
  // A condition evaluated on generated rows, as SQL between empty lines.
  void WriteResidualConditionPlan(TBRNExprToken* condition);
  // The plan's lines of a condition: title, then its SQL between blank lines.
  void WriteConditionPlan(const std::string& title, TBRNExprToken* condition);
  // "Result set I/O statistics": rows visited, then one block per buffer
  // manager given (rows file, index file, BLOB file when there is one).
  void WriteIOStatisticsPlan(int64_t rowsVisited,
                             const std::vector<TBRNTableFileManager*>& resultFiles);
  // The following query's whole plan appended between single rules under
  // "Merged Query Plan" (no wrapping).
  void WriteMergedPlan(std::string_view followingPlan);
  // Double rule, "<n> row(s) <verb> in <secs> secs" (with the "The
  // execution was aborted, " prefix when aborted), double rule, empty line,
  // from RowsAffected and ExecutionTime.
  void WritePlanFooter(TBRNPlanVerb verb, bool aborted);
  // Puts the "Cached Execution Plan" header before the current plan text.
  void WriteCachedPlanHeader();
  // The text a table is named by in the plan: name, " (correlation)".
  static std::string TablePlanTitle(const TBRNExprToken* table);

  // ---- FROM sources (query_sources.cpp)
  // The FROM list of queryNode (the manager's Node for a query; the DML
  // managers pass their target query node); nullptr without FROM.
  static TBRNExprToken* FromList(TBRNExprToken* queryNode);
  // The FROM item's value, created on first use; OpenSource also opens or
  // refreshes its cursor, reads its first row (unless not position) and
  // enters the row in Context's CurrentRows at the item's row source. The
  // tree must have been prepared (row sources numbered). The statement's
  // column references are all that reads the row of a FROM item (a data
  // change statement writes back only its target's stored columns), so a
  // live view or derived table computes no other value of its rows.
  TBRNCursorValue& SourceValue(TBRNExprToken* table);
  TBRNCursorValue& OpenSource(TBRNExprToken* table, bool position = true);
  // The FROM item's value holding its base table's manager without a
  // cursor (TBRNCursorValue::HoldTableReference); its row entry stays empty
  // until OpenSource opens the cursor.
  TBRNCursorValue& HoldSource(TBRNExprToken* table);
  // The local cursor of an opened FROM item; std::logic_error when the
  // item has no local cursor.
  TBRNLocalCursor& SourceCursor(TBRNExprToken* table);

  // The full source step of an insensitive build over queryNode's FROM
  // list: opens every item, writes the source lines (writePlan), calls
  // WriteResultPlan, makes the table filters and their plan blocks, the
  // residual condition blocks, and with several items orders the joins
  // (unless NOJOINOPTIMIZE) and makes the join filters; finally every
  // table filter is active. Sets EncryptResult. A FROM item that no join
  // reaches (its join conditions all concerned it alone) is joined to the
  // driver in the comma form first. The query filters made here are
  // dropped by the next build and by the destructor.
  virtual void PrepareSources(TBRNExprToken* queryNode, bool writePlan);
  // Called by PrepareSources where the result-set section belongs (after
  // the source lines, only with writePlan). Base: nothing.
  virtual void WriteResultPlan() {}
  // Reorders the INNER joins of queryNode's FROM list so that the smallest
  // (filtered) table drives; true when the order changed.
  bool OptimizeJoinOrder(TBRNExprToken* queryNode);
  // The nested-loop iteration from table (a FROM item; the first one is the
  // driver): positions table and every table joined below it on the first,
  // then the next combination. proceed is cleared when the session's
  // progress callback asks to stop (checked per driver row only with
  // reportProgress); every loop stops when it is false.
  bool FirstJoinedRow(TBRNExprToken* table, bool reportProgress, bool& proceed);
  bool NextJoinedRow(TBRNExprToken* table, bool reportProgress, bool& proceed);
  // For a walk that runs to its end (a result build): from BeginJoinSeeks
  // on, a joined table whose join filter is one equality answered by an
  // index reads the rows of each key through the index and its row file
  // (TBRNJoinSeek) instead of re-keying and stepping its cursor; the rows
  // and their order stay the cursor walk's. The joined tables' cursors
  // are then not moved while they are read that way: nothing but this walk
  // may look at them until EndJoinSeeks, which gives every table back to
  // its cursor (its row reads what it read; never raises). Dropping the
  // source filters ends the seeks too.
  void BeginJoinSeeks();
  void EndJoinSeeks() noexcept;
  // Process-wide, on by default: whether BeginJoinSeeks enables the seeks
  // (tests compare both walks). May be called from any thread; applies to
  // the walks that begin afterwards.
  static void SetJoinSeeksEnabled(bool enabled);

  // Query filters remembered per condition or join node, so that a filter
  // is made once per build and activated many times.
  // Makes an inactive query filter for condition on table's cursor (column
  // references of other tables become outer references) and remembers it
  // for owner (the condition node, or the join node for an ON condition).
  // A filter built again for every outer row (rekeyed) goes after the
  // table's own filters, which are then built once and not again with it.
  TBRNQueryFilter& AddSourceFilter(TBRNExprToken* owner, TBRNExprToken* table,
                                   TBRNExprToken* condition, bool estimateCosts,
                                   bool rekeyed = false);
  // The filter remembered for owner, nullptr when none (or its cursor is gone).
  TBRNQueryFilter* FindSourceFilter(const TBRNExprToken* owner) const;
  // Activates it again (a join filter: rebuilds it for the current rows of
  // the tables to its left).
  void ActivateSourceFilter(const TBRNExprToken* owner);
  // A join filter built for the current rows of the tables to its left,
  // its cursor left on no row: the caller's next move is FirstRow.
  // valueListEpoch as for TBRNLocalCursor::RekeyQueryFilter.
  void RekeySourceFilter(const TBRNExprToken* owner, uint64_t valueListEpoch = 0);
  // Drops the filter remembered for owner from its cursor (nothing when
  // there is none).
  void DropSourceFilter(const TBRNExprToken* owner);
  // Drops every remembered filter from its cursor and forgets them all.
  void DropSourceFilters();

  // ---- Fields
  TBRNLocalExprEvaluator& Evaluator;
  std::unique_ptr<TBRNEvaluatorContext> Context;
  TBRNExprToken* const Node;
  std::unique_ptr<TBRNStringBuilder> Plan;
  int32_t RowsAffected = 0;
  // Milliseconds.
  int32_t ExecutionTime = 0;
  // Some FROM table is encrypted (set by PrepareSources).
  bool EncryptResult = false;
  // Given to the filters a run again of a one-table query re-keys
  // (TBRNExprFilter::SetValueListEpoch): new for every execution of the
  // statement, 0 while none was given.
  uint64_t ValueListEpoch = 0;
  // Joined source rows visited by FirstJoinedRow and NextJoinedRow since
  // the caller last reset it (the plan's "Total rows visited").
  int64_t RowsVisited = 0;

 private:
  struct TSourceFilter {
    TBRNLocalCursor* Cursor = nullptr;
    // Expired once the cursor is gone (and its filters with it).
    std::weak_ptr<const void> CursorToken;
    int32_t Handle = 0;
    TBRNQueryFilter* Filter = nullptr;
  };

  // A FROM item no join reaches joins the driver in the comma form.
  void attachLooseSources(TBRNExprToken* queryNode);
  // PrepareSources for a query of one base table prepared before, whose
  // remembered filters are exactly those of its conditions on its cursor
  // now: the table is opened again and those filters are built again for
  // the current outer rows. False (nothing done) otherwise.
  bool rekeyAloneSource(TBRNExprToken* from);
  // Comma joins become INNER joins on the WHERE equalities that relate the
  // joined table to a table positioned before it (copies: the WHERE keeps
  // them, so the answers stay those of the filtered product).
  void joinOnWhereEqualities(TBRNExprToken* queryNode);
  // The first (or next) row of table whose status is live; false at the
  // end (the row then reads NULL).
  bool readableRow(TBRNExprToken* table, bool first);
  // The same through the table's cursor; rows up to after (a row number)
  // are passed over.
  bool cursorRow(TBRNExprToken* table, bool first, int32_t after);
  // Whether table stands past its last row.
  bool atEnd(TBRNExprToken* table);
  // The seek of join's table while seeks are on, made at its first use in
  // the walk; nullptr when the join is read through its cursor.
  TBRNJoinSeek* seekFor(TBRNExprToken* join);
  // Gives every table back to its cursor and forgets the seeks (they are
  // made again at their next use while seeks stay on).
  void releaseJoinSeeks() noexcept;
  // The seek of table (nullptr: none).
  TBRNJoinSeek* seekOf(const TBRNExprToken* table) const;
  // Step 4 of the first joined row: from table's current row on, the first
  // one for which every join finds its rows.
  bool scanForJoinedRow(TBRNExprToken* table, bool reportProgress, bool& proceed);
  bool checkProgress();
  bool joinTable(TBRNExprToken* join, bool reportProgress, bool& proceed);
  // The joins of a table turn like an odometer, the last one fastest.
  // joinsFrom starts the joins of table from joinIndex on afresh, the
  // earlier ones standing on a combination, and finds the first combination
  // in which every join has its rows: when a join finds none and reads a
  // table an earlier join of the list brings in, the earlier joins turn on
  // to their next combination first. False when none is left (every joined
  // table is positioned all the same).
  bool joinsFrom(TBRNExprToken* table, int32_t joinIndex, bool reportProgress, bool& proceed);
  bool joinAll(TBRNExprToken* table, bool reportProgress, bool& proceed);
  // Turns the joins of table up to joinIndex on to their next combination;
  // answers the index of the earliest join that moved, -1 when none is left
  // (the joins after it are still to start again).
  int32_t advanceJoins(TBRNExprToken* table, int32_t joinIndex, bool reportProgress, bool& proceed);
  bool advanceJoin(TBRNExprToken* table, int32_t joinIndex, bool reportProgress, bool& proceed);
  // The first (first: the join starts again) or next combination of join's
  // table and the tables below it that its walk condition accepts, if it
  // has one; like FirstJoinedRow and NextJoinedRow otherwise. The answer
  // of a first one is also true for a LEFT join that found none.
  bool joinedBranchRow(TBRNExprToken* join, bool first, bool reportProgress, bool& proceed);
  // Whether join's walk condition holds for the current rows.
  bool walkConditionHolds(const TBRNExprToken* join);
  void writeJoinDescription(TBRNExprToken* queryNode);
  // The level and cost of the joins below table in the current order. Each
  // temporary join filter made for it takes one from budget.
  void estimateJoinCost(TBRNExprToken* table, bool useCosts, int32_t& level, double& cost,
                        int32_t& budget);
  void makeJoinFilters(TBRNExprToken* queryNode, bool writePlan, bool estimateCosts);
  // The join order is chosen by rewriting the FROM list in place. The
  // first build records the order as declared (loose sources attached);
  // every later build puts it back first, so that it neither starts from
  // nor reports the order an earlier build chose for other table sizes.
  void restoreDeclaredJoins(TBRNExprToken* from);

  // The FROM list From as declared: its items with their numbers and join
  // lists, and every join with the table it joins (a join whose table
  // differs now was turned around, its comparisons mirrored).
  struct TDeclaredJoins {
    const TBRNExprToken* From = nullptr;
    std::vector<TBRNExprToken*> Items;
    std::vector<int32_t> Indexes;
    std::vector<std::vector<TBRNExprToken*>> JoinLists;
    std::vector<TBRNExprToken*> Joins;
    std::vector<TBRNExprToken*> JoinTables;
    std::vector<int32_t> Operations;
  };
  TDeclaredJoins declaredJoins_;

  std::unordered_map<const TBRNExprToken*, TSourceFilter> sourceFilters_;

  // The join conditions the walk evaluates itself once the joined table and
  // the tables below it stand on a combination, instead of a join filter
  // on the joined table's cursor: those that read a table below the joined
  // one (a RIGHT join of a result of several joins, turned into a LEFT join
  // of that result's first table) and those holding a correlated subquery
  // (a filter tests its rows without making them the current ones).
  // A LEFT join whose condition reads a table below the joined one, or
  // below which joins written before it hang, joins the joined table and
  // every table below it as one operand (WholeBranch): when no combination
  // of theirs meets the condition, all of them read NULL (Nulled) until the
  // join starts again. Condition is nullptr when the join filter tests it.
  struct TWalkCondition {
    TBRNExprToken* Condition = nullptr;
    bool WholeBranch = false;
    bool Nulled = false;
  };
  std::unordered_map<const TBRNExprToken*, TWalkCondition> walkConditions_;
  // The joins whose conditions (or those of the joins below them) read a
  // table that an earlier join of the same list brings in: the rows they
  // find depend on the combination of those earlier joins.
  std::unordered_set<const TBRNExprToken*> readsEarlierJoins_;
  // A join condition that reads one table below its joined table (and
  // tables outside the join's branch) filters that table's rows instead
  // of being tested on every combination of the branch, when only inner
  // joins lead from the joined table to it: the filter, owned by the join
  // whose condition it is, is keyed with the filter of the join that
  // brings that table in (the key of this map), whenever that one is.
  std::unordered_map<const TBRNExprToken*, std::vector<const TBRNExprToken*>> branchFilters_;
  // The joins whose conditions are such filters (they key none of their
  // own).
  std::unordered_set<const TBRNExprToken*> filteringBelow_;

  // The seeks of the joined tables by row source, and whether one was
  // looked for (see BeginJoinSeeks).
  bool joinSeeksOn_ = false;
  std::vector<std::unique_ptr<TBRNJoinSeek>> joinSeeks_;
  std::vector<bool> joinSeeksTried_;
};

}  // namespace brn
