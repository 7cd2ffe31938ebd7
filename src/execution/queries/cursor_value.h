#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "foundation/values/contained_value.h"

namespace brn {

class TBRNCursor;
class TBRNCursorRow;
class TBRNEvaluatorContext;
class TBRNExprToken;
class TBRNLocalDatabaseManager;
class TBRNLocalExprEvaluator;
class TBRNQueryManager;
class TBRNValues;
class TBRNVirtualTableManager;

// The run-time value of a table reference: a FROM table of a query or the
// target of INSERT, UPDATE or DELETE. It owns the cursor on the table (taken
// out of the database's handle table, so that only this value frees it),
// the cursor's current row and, when the node names another database than
// the context's, the database opened for it. Used by the session's thread.
class TBRNCursorValue : public TBRNReferenceValue {
 public:
  // Neither is owned; the node owns the value.
  TBRNCursorValue(TBRNLocalExprEvaluator* evaluator, TBRNExprToken* node);
  ~TBRNCursorValue() override;
  TBRNCursorValue(const TBRNCursorValue&) = delete;
  TBRNCursorValue& operator=(const TBRNCursorValue&) = delete;

  // Refreshes the cursor when the value has one (the cursor of a derived
  // table also takes the filters and RANGE its query's "?" parameters give
  // now, where its query must run again for them); otherwise opens the
  // database (the one the node names, else the evaluator context's current
  // database, each once more with a shared lock) and a cursor on the table
  // or view, and creates its row; a failure closes that database again and
  // passes on. Then, when position, the cursor moves to its first row and
  // reads it into Row (a target that only receives rows is not positioned),
  // except the row of a live view or derived table, whose values are
  // computed only when a walk reads it: Row then holds NULLs.
  // The current context must be an evaluator context. After
  // HoldTableReference the cursor is made on the held manager.
  void OpenTableReference(bool position = true);
  // Opens the database and the manager of the named base table as
  // OpenTableReference would, and holds one user of the manager (and so its
  // table's locks) without making a cursor: for a statement whose query
  // makes its own result cursor at every execution, where this value's
  // cursor would only be read for the table's manager. A view (or a derived
  // table) gets its cursor as OpenTableReference(true) makes it. A failure
  // holds nothing. Once per value, before any cursor is opened.
  void HoldTableReference();
  // Declares that the column references of Node's statement (that bind to
  // Node's row source) are all that reads Row: the cursor of a live view or
  // derived table then computes the values they read and no other. Before
  // the open; holds for every cursor the value takes.
  void ReadReferencedColumnsOnly() { referencedOnly_ = true; }
  // Reads the cursor's current row into Row (a cursor at its end gives a
  // row of NULLs, so the columns of an unmatched outer join read as NULL).
  void ReadCurrentRow();
  // Sets Row to what a cursor at its end gives (a row of NULLs) without
  // moving the cursor: for a walk that reads the table's rows itself.
  void ReadEndRow();
  // The first column of the current row; 1000 "An attempt was made to
  // access a closed cursor" without a cursor.
  TBRNValue* GetReferencedValue() const override;

  TBRNCursor* GetCursor() const { return Cursor.get(); }
  // The manager of the table or view the value reads: its local cursor's,
  // else the one HoldTableReference holds; nullptr when neither is open.
  // What the privilege checks and the change tracking read.
  TBRNVirtualTableManager* GetTableManager() const;
  TBRNCursorRow* GetRow() const { return Row.get(); }
  // The row's values (what column references of the table read); nullptr
  // before the cursor was opened.
  const TBRNValues* GetRowValues() const;
  // Takes the cursor and its row over from another owner (the query
  // manager's sensitive result, the DML executors' targets).
  void SetCursor(std::unique_ptr<TBRNCursor> newCursor);
  // Expires when the current cursor goes (the value is freed or takes
  // another cursor): whoever left filters on the cursor learns from it,
  // without touching the value, whether they still exist.
  std::weak_ptr<const void> GetCursorToken() const { return cursorToken_; }

  TBRNLocalExprEvaluator* const Evaluator;
  TBRNExprToken* const Node;

 private:
  void closeCursor();
  // With ReadReferencedColumnsOnly, tells a live result cursor the
  // positions of Row that the statement's column references read, found
  // once in the tree above Node (Node's row source must be numbered).
  void noteReadPositions();
  // Moves the cursor to its first row and reads it as OpenTableReference
  // says.
  void readFirstRow();
  // Opens (shared) the database the node names, else the context's
  // current one, and keeps it in database_ for closeDatabase.
  TBRNLocalDatabaseManager* openDatabase(TBRNEvaluatorContext& context);
  void closeDatabase();

  // The database opened for this value (nullptr when none is open); it is
  // the context's current database or the one the node names.
  TBRNLocalDatabaseManager* database_ = nullptr;
  std::unique_ptr<TBRNCursor> Cursor;
  // The manager HoldTableReference opened, while no cursor has taken its
  // user over (nullptr otherwise); closed with the value.
  TBRNVirtualTableManager* held_ = nullptr;
  std::unique_ptr<TBRNCursorRow> Row;
  std::shared_ptr<const void> cursorToken_;
  bool referencedOnly_ = false;
  bool readPositionsFound_ = false;
  std::vector<int32_t> readPositions_;
};

// The query manager of the derived table that node (a table reference)
// reads; nullptr for any other source. The cursor stays linked to the query
// that made it, live or not.
TBRNQueryManager* DerivedTableQueryOf(const TBRNExprToken* node);

// Starts a new execution for every query in root's tree (root included):
// their execution counts go to 0, so that a query built once per execution
// runs again at its next use. Nested blocks and procedural statements are
// left alone: each starts its own execution when it runs. Called on the
// session's thread.
void RestartQueryExecutions(TBRNExprToken* root);

}  // namespace brn
