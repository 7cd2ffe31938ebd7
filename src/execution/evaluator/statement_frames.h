#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace brn {

class TBRNLocalDatabaseManager;
class TBRNTableManager;
class TBRNTableOperation;

// The undo scopes of the statements a session runs inside one another: a
// statement run by a routine (EXECUTE IMMEDIATE, a prepared statement, a
// CALL) that a trigger, function or procedure of an outer statement runs.
// A statement that fails leaves nothing, in any table, and no transaction
// it started; one that completes inside an outer statement stands or goes
// with that outer one. Each activation of a procedure or function called
// by a routine or an expression, and each row a routine writes through a
// cursor, is such a scope as well: a call that fails takes back what the
// routine wrote even when its caller catches the failure.
//
// Each running statement has a frame. What it covers:
//  - the table-level transactions its data changes and those of the
//    statements inside it began (a table that was in no transaction): held
//    until the outermost frame completes, which commits them as one (all
//    or nothing across the tables, see
//    TBRNTableManagers::CommitTableTransactions), or rolled back by the
//    first frame that fails;
//  - an operation level over the files of each table that was already in
//    a transaction when the frame began (a database transaction, or one
//    held by an outer frame) and that a statement inside it wrote: the
//    level is committed into the enclosing one when the frame completes
//    and rolled back when it fails. The frame's own data change undoes its
//    own rows with a level of its own;
//  - the database transactions begun inside it: rolled back when it fails
//    while they are still active.
//
// START TRANSACTION, and a catalog or maintenance statement, inside a
// statement first commit the tables the statement holds that no running
// data change is writing (each is a boundary, as a COMMIT is): a failure
// after it no longer takes them back. COMMIT and ROLLBACK inside a statement end the levels of the
// database's transaction first (they belong to the transaction that ends).
//
// Used by the session's thread only; frames nest strictly.
class TBRNStatementFrames {
 public:
  TBRNStatementFrames();
  ~TBRNStatementFrames();
  TBRNStatementFrames(const TBRNStatementFrames&) = delete;
  TBRNStatementFrames& operator=(const TBRNStatementFrames&) = delete;

  // The frame of one statement: begun on construction; Complete ends it as
  // a success; a scope left without Complete rolls back what it covers
  // (the statement's error is the one that passes on).
  class TScope {
   public:
    explicit TScope(TBRNStatementFrames& frames);
    ~TScope();
    TScope(const TScope&) = delete;
    TScope& operator=(const TScope&) = delete;
    // Commits or hands up what the frame covers; on a failure everything
    // is rolled back and the error raised (the statement then failed).
    void Complete();

   private:
    TBRNStatementFrames& frames_;
    bool open_ = true;
  };

  // The number of running frames.
  int32_t Depth() const { return int32_t(depth_); }

  // A data change of the innermost frame's statement writes table, which
  // is in a transaction already (the change neither commits nor rolls it
  // back): every enclosing frame that must be able to take the change
  // back gets its operation level over the table's files, outer ones
  // first. Until Leave, the table counts as written by a running change.
  void EnterTable(TBRNTableManager& table);
  // A data change of the innermost frame's statement has begun table's
  // table-level transaction: the frame holds it from now on. Until Leave,
  // the table counts as written by a running change.
  void HoldTable(TBRNTableManager& table);
  // The change that entered or holds table ends. keepHeld: a table the
  // frame holds stays held (false when the change itself committed or
  // rolled it back: the frame forgets it).
  void Leave(TBRNTableManager& table, bool keepHeld);
  // Whether the innermost frame has an enclosing one (its statement runs
  // inside another statement).
  bool Nested() const { return depth_ > 1; }
  // Whether the innermost frame holds a table other than table (one that
  // a statement inside it wrote): a change of its own statement that
  // began table's transaction then leaves it held, so that the frame
  // commits every table as one.
  bool HoldsOthers(const TBRNTableManager& table) const;

  // A catalog or maintenance statement inside a statement (it may close,
  // alter or drop the managers of the tables it names): commits the held
  // tables that no running change writes, with the levels over them.
  void CommitHeldTables();
  // START TRANSACTION on database inside a statement: commits the held
  // tables that no running change writes (with the levels over them),
  // before the start. Nothing without frames, or when database is in a
  // transaction (the start fails then).
  void BeforeTransactionStart(TBRNLocalDatabaseManager& database);
  // The start succeeded: the innermost frame rolls the transaction back
  // when it fails; no frame begun before it takes levels in it.
  void TransactionStarted(TBRNLocalDatabaseManager& database);
  // COMMIT or ROLLBACK of database inside a statement: ends the levels over
  // its tables (committed: the transaction's own end decides), before the
  // end.
  void BeforeTransactionEnd(TBRNLocalDatabaseManager& database);

 private:
  struct TLevel {
    TBRNTableManager* Table;
    std::unique_ptr<TBRNTableOperation> Operation;
    // A level in a database transaction (not a table-level one).
    bool InDatabase;
  };
  struct TFrame {
    std::vector<TBRNTableManager*> Held;
    std::vector<TLevel> Levels;
    // Tables a running data change of this frame writes.
    std::vector<TBRNTableManager*> Running;
    std::vector<TBRNLocalDatabaseManager*> Started;
    // Begun inside the database transaction that runs now, if any: its
    // tables may take levels.
    bool InDatabaseTransaction = true;
  };

  void begin();
  // Empties the innermost frame (its lists keep their room) and leaves it.
  void end() noexcept;
  void complete();
  void fail() noexcept;
  std::span<TFrame> active() { return {frames_.data(), depth_}; }
  // The frame that holds table; -1 when none does.
  int32_t holderOf(const TBRNTableManager* table) const;
  bool running(const TBRNTableManager* table) const;

  // The running frames are the first depth_ ones.
  std::vector<TFrame> frames_;
  size_t depth_ = 0;
};

}  // namespace brn
