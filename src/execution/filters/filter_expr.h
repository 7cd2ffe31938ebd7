#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "execution/filters/local_filter.h"
#include "metadata/catalog/catalog_expr.h"

namespace brn {

class TBRNEvaluatorContext;
class TBRNExprFilter;
class TBRNExprProgram;
class TBRNLocalExprEvaluator;

// A search condition on a cursor's table, compiled against the cursor's
// columns (the table's columns for a cursor that has none of its own): an
// alias or a computed column of a live query result is named as the cursor
// shows it, and a table column the cursor does not show cannot be named.
// Only a column stored in the table and named by its own name may be
// answered through an index. OptimizeConditions annotates its nodes with the index that can
// answer them (level, estimated rows and cost, index number, variant and
// partial length of LIKE and text search); BuildConditionSet of its filter
// reads those annotations. With Estimates off the analysis still chooses
// indexes but counts no keys (LIKE and text search then scan keys).
class TBRNFilterExpr : public TBRNCatalogExpr {
 public:
  explicit TBRNFilterExpr(TBRNExprFilter& filter);
  ~TBRNFilterExpr() override;

  TBRNExprFilter& Filter;
  // Counts keys for the estimates of the analysis (the optimisation flag of
  // the filter's creator).
  bool Estimates = true;
  // The options PrepareFilter applies when the condition is compiled: text
  // comparisons without case, and no prefix comparison for a text ending
  // in "*".
  bool CaseInsensitive = false;
  bool NoPartialCompare = false;
  // Set while compiling when a column reference reads a value the cursor
  // computes (not stored in the table's row): rows are then completed by
  // the cursor before they are tested.
  bool ReadsComputedValues = false;
  // The positions of those values in the cursor's row: the only computed
  // values a completed row gets.
  std::vector<int32_t> ComputedReads;

  // Whether the column operand of a condition (a column reference or a
  // row value of them) may be answered through an index of the table:
  // every reference must read a stored column under that column's own
  // name, since indexes are matched by column name.
  virtual bool MayUseIndex(const TBRNExprToken* columnOperand);
  // Whether every reference of the column operand reads a stored column
  // whose name is the reference's own.
  bool ReadsStoredColumnsByName(const TBRNExprToken* columnOperand);

  std::string GetKindName() const override;
  TBRNConfigObject* GetOwnerTable() const override;
  TBRNParseFlags GetParseFlags() const override;
  void GetContextTableName(const TBRNExprToken* node, std::string& name) override;
  void ResolveToken(TBRNExprToken* node, TBRNExprTokenKind kind) override;
  bool BindsColumnsInCatalog() const override;
  int32_t GetRowSize() override;
  int32_t GetRowCount() override;
  void GetScanTableName(std::string& text) override;
  void AnalyzeIndexCondition(TBRNExprToken* node, bool includeCosts) override;
  void TextChanged() override;
};

// The filter expression of a query's WHERE condition; a tree the query owns
// (OwnsTree false) is neither unprepared nor freed by the filter.
class TBRNQueryFilterExpr : public TBRNFilterExpr {
 public:
  using TBRNFilterExpr::TBRNFilterExpr;
  ~TBRNQueryFilterExpr() override;
  bool OwnsRoot() const override { return OwnsTree; }
  // The query binds its condition to its tables' columns, whatever the
  // cursor shows of them.
  void ResolveToken(TBRNExprToken* node, TBRNExprTokenKind kind) override {
    TBRNCatalogExpr::ResolveToken(node, kind);
  }
  bool BindsColumnsInCatalog() const override { return true; }
  // A reference bound through a view keeps the view's column name, which
  // may be another stored column's (a view naming its columns crosswise):
  // an index matched by that name would test the wrong column.
  bool MayUseIndex(const TBRNExprToken* columnOperand) override {
    return ReadsStoredColumnsByName(columnOperand);
  }
  bool OwnsTree = true;
};

// A filter defined by a search condition (Kind 1; Level: that of the
// optimised condition's root). The set is built by BuildConditionSet:
// index-answerable nodes by index walks and key scans, the rest row by row,
// combined along AND and OR.
//
// Typical use: SetCondition(text) (compiles; parse and validation errors
// pass on), Optimize() (annotates, sets Level), then the list builds it.
class TBRNExprFilter : public TBRNLocalFilter {
 public:
  TBRNExprFilter(TBRNFilterCursor& cursor, TBRNEvaluatorContext& sourceContext);
  ~TBRNExprFilter() override;

  virtual std::unique_ptr<TBRNFilterExpr> CreateFilterExpr();

  // Sets the condition text and compiles it.
  void SetCondition(const std::string& text);

  void Prepare(int32_t indexNo) override;
  void Unprepare() override;
  void Optimize() override;
  void Build(int32_t mode, int32_t indexNo) override;
  bool RowPasses(const TBRNRowValues& rowValues) override;
  bool ComputesValues() const override { return Expr && Expr->ReadsComputedValues; }
  bool BuildPartsComputingNothing(TBRNSparseBitmap& rows) override;
  void AddRow(int32_t rowNo, const TBRNRowValues& rowValues) override;

  // Builds the rows satisfying node into rows (mode 2: only removes rows
  // from the candidates rows holds). Nothing when rows.Size is 0. An AND
  // whose operands compute values the cursor computes (see
  // TBRNFilterExpr::ReadsComputedValues) tests them only on the rows its
  // operands computing none keep, the operands computing values one after
  // the other, each computing only the values it reads.
  void BuildConditionSet(TBRNSparseBitmap& rows, TBRNExprToken* node, int32_t mode);

  // For a filter kept across builds (KeepProgramsAcrossBuilds) whose whole
  // condition is one equality of an indexed column with a value, of level
  // 2: the rows a build of its set would hold, found with one seek of the
  // index for the value its other operand gives now, without a set. rows
  // gets them in ascending order, none above rowLimit. False (rows
  // untouched) for any other condition: the caller builds the set instead.
  bool SeekEqualRows(std::vector<int32_t>& rows, int32_t rowLimit);

  // For a filter kept across builds whose whole condition is one equality
  // of a stored integer column of its table with an integer operand that
  // reads no column of the table and no subquery: the column's number (in
  // the table's stored columns). A row passes exactly when its cell is not
  // NULL and equals the operand's value; false for any other condition, and
  // where a NULL may equal a NULL.
  bool IntegerEqualityColumn(int32_t& column);
  // With IntegerEqualityColumn true: the operand's value as the outer rows
  // give it now; false when it is NULL (no row passes) or not an integer
  // after all (the caller builds the set instead).
  bool IntegerEqualityValue(int64_t& value, bool& null);

  // Index lookup: the index serving a column operand (-1 none), the text
  // index of one, and the navigator of the primary key (else the first
  // index; nullptr without indexes).
  int32_t FindIndexFor(const TBRNExprToken* node);
  int32_t FindTextIndexFor(const TBRNExprToken* node);
  TBRNFilterIndexNavigator* GetDefaultKeyNavigator();

  // Key counts of the analysis (restarts retried; the read lock released on
  // every path). node: a candidate node with its index set.
  int32_t CountConditionKeys(TBRNExprToken* node);

  std::unique_ptr<TBRNFilterExpr> Expr;
  TBRNLocalExprEvaluator* Evaluator = nullptr;
  std::unique_ptr<TBRNEvaluatorContext> Context;
  // The entry of Context's CurrentRows that holds the row being tested:
  // the row source of the filtered table's column references (0 for a
  // condition over the table alone).
  int32_t RowSlot = 0;
  // A query's context whose current rows the condition's other column
  // references (outer references to the tables joined before) read;
  // nullptr when the condition concerns the table alone. It outlives the
  // filter.
  TBRNEvaluatorContext* OuterContext = nullptr;
  // Sizes Context's rows to hold RowSlot and copies every other entry from
  // OuterContext, so that outer references see the query's current rows.
  void SyncOuterRows();

  // For a filter built again and again over a tree that stays prepared and
  // unchanged while the filter lives (a join filter within one result
  // build, a live cursor's filter re-keyed for each execution of its
  // statement): Build no longer prepares the tree again, so that the compiled
  // programs of its row-by-row conditions serve every build instead of
  // being compiled anew each time. Prepare and Unprepare still drop them.
  void KeepProgramsAcrossBuilds() { keepPrograms_ = true; }

  // For a filter built again and again for new outer rows (a subquery's
  // filter re-keyed at each run): an equality of an integer column of the
  // table that no index serves, with an operand that reads no column of
  // the table and no subquery, on its own or as an operand of an AND, is
  // answered from the table's rows sorted by the column's value instead of
  // being tested on every row. The sorted rows are read at the second
  // build of an epoch (a first one may be the only one) and kept while the
  // table's change count stays and epoch is the one given last; a new
  // epoch (0: none, no lookups) forgets them. The owner gives a new epoch
  // per execution of its statement: a rollback puts a change count back,
  // so a count alone could match a later state of other rows, and no list
  // outlives the locks of the execution that read it.
  void SetValueListEpoch(uint64_t epoch);

  // Set by Build/BuildConditionSet: how many keys the last build visited
  // and how many rows it read (for plans and tests).
  int64_t KeysVisited = 0;
  int64_t RowsRead = 0;

 private:
  // CountConditionKeys inside the table's Read lock.
  int32_t countConditionKeys(TBRNExprToken* node);
  // The compiled program of a condition node that is evaluated row by row,
  // compiled on first use; nullptr where the program would gain nothing.
  // Programs live until the condition is prepared again or unprepared.
  TBRNExprProgram* programFor(TBRNExprToken* node);

  // BuildConditionSet by a sorted list (SetValueListEpoch) for node, an
  // equality or an AND with one as an operand; false (rows untouched)
  // when node is no such shape or its list cannot be had.
  bool buildByValue(TBRNSparseBitmap& rows, TBRNExprToken* node, int32_t mode);
  // The column of an equality `column = operand` that a lookup by value
  // answers (buildByValue, IntegerEqualityColumn); -1 for other nodes.
  int32_t byValueColumn(const TBRNExprToken* node) const;

  // The operands of the AND chain at node: those reading no computed value
  // into plain, the others into computing, each in their order.
  void splitConjuncts(TBRNExprToken* node, std::vector<TBRNExprToken*>& plain,
                      std::vector<TBRNExprToken*>& computing) const;
  // The positions of the computed values (among Expr->ComputedReads) that
  // node reads; empty when it reads none.
  void computedReadsOf(const TBRNExprToken* node, std::vector<int32_t>& positions) const;
  // Whether node, evaluated on values (the row being tested, whose
  // computed values are not filled in), holds: the operands of an AND that
  // read no computed value first, then each other one on the values
  // completed with what it reads.
  bool conjunctsHold(TBRNExprToken* node, const TBRNValues& values);

  std::vector<std::pair<const TBRNExprToken*, std::unique_ptr<TBRNExprProgram>>> Programs;
  bool keepPrograms_ = false;
  // The rows of one column sorted by (value, row), as the table stood at
  // change count Changes.
  struct TValueList {
    int32_t Column = -1;
    int64_t Changes = 0;
    std::vector<std::pair<int64_t, int32_t>> Entries;
  };
  uint64_t valueListEpoch_ = 0;
  // Whether the filter was built again within the epoch: the first build
  // of an epoch reads no list.
  bool rebuiltInEpoch_ = false;
  std::vector<TValueList> valueLists_;
};

// The filter of a query's WHERE condition.
class TBRNQueryFilter : public TBRNExprFilter {
 public:
  using TBRNExprFilter::TBRNExprFilter;
  std::unique_ptr<TBRNFilterExpr> CreateFilterExpr() override;
};

}  // namespace brn
