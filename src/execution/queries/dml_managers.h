#pragma once

#include <memory>
#include <vector>

#include "execution/queries/execution_manager.h"
#include "foundation/types/data_types.h"

namespace brn {

class TBRNContainedValue;

class TBRNCursorRow;
class TBRNCursorValue;
class TBRNDynamicParamReferenceValue;
class TBRNQueryManager;

// The common frame of INSERT, UPDATE and DELETE: the statement node's
// target query (argument 0), its target table reference (the first FROM
// item, whose run-time value is a TBRNCursorValue writing the rows), the
// dynamic parameters, progress through the session and the plan.
//
// Every statement is all or nothing at any size: its rows are written
// inside one table transaction of the target that is rolled back when a row
// fails (the rows of its earlier flushes included), or, inside a database
// transaction, inside one operation over the target's files; so the table
// reads as before and the caller gets the row's error. Stopping through
// the progress callback commits the rows changed so far. A statement that
// reads its own target (a subquery, INSERT ... SELECT) reads it as it stood
// at the start, never the rows it writes itself.
//
// Threads: the thread of the session that owns the evaluator, one call at
// a time.
class TBRNDmlManager : public TBRNExecutionManager {
 public:
  // node is the prepared SQL-statement node; both outlive the manager.
  TBRNDmlManager(TBRNLocalExprEvaluator& evaluator, TBRNExprToken* node, TBRNPlanVerb verb);

  // Evaluates the FROM items (opening the target cursor).
  void Prepare() override;
  // Evaluates each node of the parameter list.
  void BeforeExecute() override;
  // Runs the statement; false when the progress callback stopped it.
  // RowsAffected and ExecutionTime hold the counts also after a failure.
  bool Execute() override;

  TBRNExprToken* GetTarget() const { return target_; }
  TBRNExprToken* GetTargetTable() const { return table_; }

  // Copied from the statement handle before each execution.
  bool RequestPlan = false;

 protected:
  // The statement's own rows, between the plan's target line and footer;
  // answers false when stopped.
  virtual bool executeRows(TBRNCursorValue& target) = 0;
  // Whether executeRows starts from the target's first row; a statement
  // that only adds rows leaves the target where it stands.
  virtual bool positionsTarget() const { return true; }
  // Flushes the table transaction every flush interval of changed rows.
  void countRow(TBRNCursorValue& target, int32_t& count);
  bool reportProgress(int64_t done, int64_t total);

  // Whether root reads the target table anywhere but through the target
  // reference itself (a subquery, another FROM item, a view or derived
  // table over it at any depth): such a statement reads the table as it
  // stood at its start, never its own rows.
  bool readsTarget(TBRNExprToken* root) const;
  // Whether the view that item (a table reference) names reads the target
  // table, directly or through the views and derived tables of its query;
  // false for a table.
  bool viewReadsTarget(TBRNExprToken* item) const;

  const TBRNPlanVerb verb_;
  TBRNExprToken* target_ = nullptr;
  TBRNExprToken* table_ = nullptr;
  int32_t flushInterval_ = 0;
};

// INSERT ... VALUES and INSERT ... SELECT.
class TBRNInsertManager : public TBRNDmlManager {
 public:
  TBRNInsertManager(TBRNLocalExprEvaluator& evaluator, TBRNExprToken* node);
  ~TBRNInsertManager() override;

  void Prepare() override;

  // The manager of INSERT ... SELECT (nullptr for VALUES).
  std::unique_ptr<TBRNQueryManager> Query;

 protected:
  bool executeRows(TBRNCursorValue& target) override;
  // INSERT ... VALUES clears the target row before each row's values.
  bool positionsTarget() const override { return Query != nullptr; }

 private:
  void insertValues(TBRNCursorValue& target, int32_t& count);
  bool insertQuery(TBRNCursorValue& target, int32_t& count);
  // The k-th "?" among the VALUES as its reference value (nullptr when it
  // is none), found by a cast only when the node's value is another than
  // at the last execution: a prepared INSERT run once per row would else
  // cast each of its parameters at every row. A "?" node's value is always
  // made as a reference value, so another object at the same address is
  // one again.
  TBRNDynamicParamReferenceValue* parameterAt(size_t k, TBRNValue* value) {
    if (k < paramSlots_.size() && paramSlots_[k].Value == value) return paramSlots_[k].Reference;
    return findParameter(k, value);
  }
  // parameterAt's cast, its answer filed in slot k.
  TBRNDynamicParamReferenceValue* findParameter(size_t k, TBRNValue* value);
  struct TParamSlot {
    TBRNValue* Value = nullptr;
    TBRNDynamicParamReferenceValue* Reference = nullptr;
  };
  std::vector<TParamSlot> paramSlots_;
  // Whether this row's store keeps the values given to the columns of
  // given_.Types as they are (no trigger on the table, the definitions
  // saved), bringing given_ up to the definition generation first.
  bool storesAsGiven(TBRNLocalCursor& cursor, TBRNExprToken* columns, TBRNExprToken* rows);
  // Per "?" of the VALUES, in order, the data type its column stores
  // exactly as given, dtNull where the stored value may differ (identity,
  // default, generated, computed, a type with size, scale or padding).
  // Made for the table's column list of a definition generation: another
  // generation or list (an ALTER, a reload after another session's or
  // process's change) makes it again.
  struct TGivenTypes {
    uint64_t Generation = 0;
    const void* Columns = nullptr;
    std::vector<TBRNDataTypeCode> Types;
  };
  TGivenTypes given_;
};

// UPDATE and DELETE share the walk over the rows their WHERE selects.
class TBRNFilteredDmlManager : public TBRNDmlManager {
 public:
  using TBRNDmlManager::TBRNDmlManager;

 protected:
  bool executeRows(TBRNCursorValue& target) override;
  // The walk starts from the first row its filters let through: a first
  // row read unfiltered at the prepare or before the walk is never used.
  bool positionsTarget() const override { return false; }
  // The change of Row (the target's current row), before it is written:
  // UPDATE locks it under the pessimistic protocol and assigns the SET
  // values.
  virtual void computeRow(TBRNCursorValue&, TBRNCursorRow&) {}
  // Writes the change of row (the target's current row, or a copy of a row
  // the walk has left); answers whether it was written.
  virtual bool writeRow(TBRNCursorValue& target, TBRNCursorRow& row) = 0;
  // Gives up a computed change that is not written (its edit lock).
  virtual void cancelRow(TBRNCursorValue&, TBRNCursorRow&) {}
  // Whether a row is changed only after the walk has left it.
  virtual bool deferChange() const { return false; }

 private:
  // computeRow and writeRow; a failure cancels the row first.
  bool changeRow(TBRNCursorValue& target, TBRNCursorRow& row);
  void cancelRowQuietly(TBRNCursorValue& target, TBRNCursorRow& row) noexcept;
  // A statement whose SET or WHERE reads its own target computes every
  // change over the table as it stood, then writes them.
  bool executeFromSnapshot(TBRNCursorValue& target);
  // The filters of the target's own conditions, with their plan blocks.
  void prepareFilters();
  bool residualConditionsHold();
};

class TBRNUpdateManager : public TBRNFilteredDmlManager {
 public:
  TBRNUpdateManager(TBRNLocalExprEvaluator& evaluator, TBRNExprToken* node);

 protected:
  void computeRow(TBRNCursorValue& target, TBRNCursorRow& row) override;
  bool writeRow(TBRNCursorValue& target, TBRNCursorRow& row) override;
  void cancelRow(TBRNCursorValue& target, TBRNCursorRow& row) override;

 private:
  // Every SET value of a row is computed from the row as it was before the
  // UPDATE, so the values are held here until the last is computed (a
  // column reference reads the row being changed in place). The slots are
  // kept from row to row.
  struct PendingAssignment {
    TBRNExprToken* Column = nullptr;
    std::unique_ptr<TBRNContainedValue> Value;
  };
  std::vector<PendingAssignment> pending_;
  TBRNContainedValue& hold(size_t slot, TBRNExprToken* column, const TBRNValue& value);
};

class TBRNDeleteManager : public TBRNFilteredDmlManager {
 public:
  TBRNDeleteManager(TBRNLocalExprEvaluator& evaluator, TBRNExprToken* node);

 protected:
  bool writeRow(TBRNCursorValue& target, TBRNCursorRow& row) override;
  // A deleted row moves the cursor to its neighbour.
  bool deferChange() const override { return true; }
};

// The executor of a prepared INSERT, UPDATE or DELETE statement node,
// nullptr for any other node.
std::unique_ptr<TBRNDmlManager> CreateDmlManager(TBRNLocalExprEvaluator& evaluator,
                                                 TBRNExprToken* node);

}  // namespace brn
