#pragma once

#include <optional>

#include "storage/files/table_file_set.h"

namespace brn {

class TBRNLocalCursor;
class TBRNStatementFrames;
class TBRNTableManager;

// The target's table transaction for the rows of one statement (a data
// change, or one row written through a routine's cursor): committed by
// Commit, rolled back when the statement leaves without it (the row's error
// is the one that reaches the caller). fixRows keeps the row set fixed while
// the rows are walked, so that rows the statement writes are not visited.
//
// A table already in a transaction (a database transaction, or one that an
// enclosing statement holds: a trigger's statement writing a table its
// outer statement wrote) is not the statement's to end: the statement's
// rows then stand in one operation over the table's files, which a failure
// rolls back, so that the statement leaves nothing and the transaction
// goes on. (Nothing is flushed before that transaction commits.) A table
// transaction begun by a statement inside another one is handed to the
// enclosing statement's frame, which commits it with the outermost
// statement or rolls it back with the first one that fails.
//
// Lives on the session's thread for the statement's run; the cursor and the
// frames outlive it.
class TBRNStatementTableTransaction {
 public:
  // rowsOnly: every change the statement makes goes through a row change
  // of the table manager, each in an operation of its own; the statement's
  // level then begins with the first of them (a one-row statement takes
  // the header images once).
  TBRNStatementTableTransaction(TBRNLocalCursor& cursor, TBRNStatementFrames& frames, bool fixRows,
                                bool rowsOnly = false);
  ~TBRNStatementTableTransaction();
  TBRNStatementTableTransaction(const TBRNStatementTableTransaction&) = delete;
  TBRNStatementTableTransaction& operator=(const TBRNStatementTableTransaction&) = delete;

  // Whether the statement may flush its rows before it ends: only a table
  // transaction of its own can take flushed rows back.
  bool Flushes() const { return !joined_; }

  // The statement completed: its rows stand in the enclosing transaction,
  // or are handed to the enclosing frame, or commit.
  void Commit();

 private:
  TBRNLocalCursor& cursor_;
  TBRNStatementFrames& frames_;
  bool fixed_;
  // The table was in a transaction before the statement.
  bool joined_ = false;
  bool done_ = false;
  // The stored table the frames know of (nullptr: none).
  TBRNTableManager* table_ = nullptr;
  // In place rather than on the heap: one-row statements begin one per row.
  std::optional<TBRNTableOperation> statement_;
};

}  // namespace brn
