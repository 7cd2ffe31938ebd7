#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "execution/queries/query_manager.h"
#include "execution/queries/subquery_cache.h"
#include "foundation/values/contained_value.h"
#include "foundation/values/value_list.h"

namespace brn {

class TBRNCursor;
class TBRNCursorRow;
class TBRNExprToken;
class TBRNLocalExprEvaluator;
class TBRNMappedCursorColumns;

// The run-time value of a query node that is the following member of a set
// operation: it owns the query manager that runs the member (asked for a
// sensitive result). The value itself is never read as a scalar: it reads
// as a NULL of the node's type. Used by the session's thread only.
class TBRNQueryManagerValue : public TBRNReferenceValue, public TBRNQueryManagerHolder {
 public:
  // Typed like node; neither is owned (the node owns the value).
  TBRNQueryManagerValue(TBRNLocalExprEvaluator& evaluator, TBRNExprToken* node);
  ~TBRNQueryManagerValue() override;
  TBRNQueryManagerValue(const TBRNQueryManagerValue&) = delete;
  TBRNQueryManagerValue& operator=(const TBRNQueryManagerValue&) = delete;

  TBRNValue* GetReferencedValue() const override;
  TBRNQueryManager* GetQueryManager() const override { return manager_.get(); }

  // Prepares the query manager on the first call only.
  void EnsurePrepared();
  // Runs the query without a cursor or progress; answers whether the
  // execution completed.
  virtual bool Execute();

  TBRNLocalExprEvaluator& Evaluator;
  TBRNExprToken* const Node;

 protected:
  // A NULL typed like the node, for reads where there is no row.
  TBRNValue& detachedNull() const;

  std::unique_ptr<TBRNQueryManager> manager_;
  bool prepared_ = false;

 private:
  mutable std::unique_ptr<TBRNContainedValue> null_;
};

// The run-time value of every other subquery node (scalar and row
// subqueries, IN, NOT IN and EXISTS operands): it keeps the result cursor
// between executions, so a subquery evaluated once per outer row reuses or
// rebuilds one result in place. Reads as the first select column of the
// cursor's current row (its first row after an execution); NULL while there
// is no cursor or no row.
//
// A subquery whose result depends on nothing but its inputs (see
// TBRNSubqueryCache; an uncorrelated one may have none, and keeps one
// result) keeps its results per combination of input values for
// one execution of the statement: an execution whose inputs equal an
// earlier one's reads that one's result (whether it had a row, the first
// row's items, the IN answers found with its rows) and runs nothing. The
// kept results go when the statement runs again and whenever a table the
// subquery reads changed (by this statement or another writer), so no read
// sees a result its tables no longer give.
class TBRNQueryValue : public TBRNQueryManagerValue {
 public:
  TBRNQueryValue(TBRNLocalExprEvaluator& evaluator, TBRNExprToken* node);
  // Frees the IN columns and values, the row and the cursor, then the
  // query manager.
  ~TBRNQueryValue() override;

  TBRNValue* GetReferencedValue() const override;
  // The number of visible select items: the members of a row subquery.
  int32_t GetMemberCount() const;
  // The current result row's value of the i-th visible select item; a
  // NULL when there is no such item or no current row (a subquery
  // without rows).
  TBRNValue* GetMemberValue(int32_t i) const;
  // The first time, executes with a new read-only cursor named after the
  // node; later, on the cursor it keeps. Then reads the cursor's first row.
  // A correlated subquery first looks for a kept result of its inputs.
  bool Execute() override;
  // Whether the last execution gave a row.
  bool HasRow() const;
  // Whether the last execution has a result to read (a cursor or a kept
  // result); false before the first.
  bool HasResult() const { return current_ != nullptr || cursor_ != nullptr; }

  // Whether this subquery keeps its results per input values.
  bool KeepsResults() const { return cache_ != nullptr; }

  // ---- IN answers of a kept result (each a no-op without one)
  // The kept answer for tested with the last execution's result: 1 found,
  // 0 not found, -1 none kept.
  int32_t FindInAnswer(const std::vector<const TBRNValue*>& tested) const;
  void KeepInAnswer(const std::vector<const TBRNValue*>& tested, bool found);
  // Makes the cursor hold the last execution's rows: runs the subquery
  // again when the last execution read a kept result of other rows. For
  // the readers of the rows themselves (an IN lookup).
  void LoadCursorRows();

  // The result cursor; nullptr before the first execution.
  TBRNCursor* GetCursor() const { return cursor_.get(); }
  // The cursor's current row; nullptr before the first execution.
  TBRNCursorRow* GetRow() const { return row_.get(); }
  // Once: the cursor columns of the visible select items in order, and a
  // key value list typed like them, for IN lookups. Needs the cursor.
  void PrepareInColumns();
  TBRNMappedCursorColumns* GetInColumns() const { return inColumns_.get(); }
  TBRNValues* GetInValues() const { return inValues_.get(); }

 private:
  void closeCursor() noexcept;
  // Executes on the cursor as an uncached subquery does.
  bool run();
  // The i-th visible select item's value in the cursor's current row, or
  // nullptr when there is no such item or no row.
  TBRNValue* cursorMember(int32_t i) const;

  std::unique_ptr<TBRNCursor> cursor_;
  std::unique_ptr<TBRNCursorRow> row_;
  std::unique_ptr<TBRNMappedCursorColumns> inColumns_;
  std::unique_ptr<TBRNValues> inValues_;
  // The kept results; nullptr for a subquery that keeps none.
  std::unique_ptr<TBRNSubqueryCache> cache_;
  bool cacheDecided_ = false;
  // The generation of the manager's record of its tables that the kept
  // results were computed at: a result kept at another is of the tables
  // as they were before a change.
  uint64_t cacheGeneration_ = 0;
  // The kept result the last execution read (nullptr: read the cursor),
  // and the one whose rows the cursor holds.
  const TBRNSubqueryCache::TEntry* current_ = nullptr;
  const TBRNSubqueryCache::TEntry* cursorEntry_ = nullptr;
};

}  // namespace brn
