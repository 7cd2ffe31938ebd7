// Lookups and small steps shared by the catalog statements on tables,
// indexes and triggers. Used by the thread of the session that owns the
// database manager.
#pragma once

#include <cstdint>
#include <string>

namespace brn {

class TBRNBaseTable;
class TBRNConfigObject;
class TBRNLocalDatabaseManager;
class TBRNSchemaObjectManager;
class TBRNTableManager;

// A table by name: the session's temporary tables first, then the base
// tables visible to the current user (401 when missing).
TBRNBaseTable* FindDdlTable(TBRNLocalDatabaseManager& database, const std::string& name);
// A base table visible to the current user (401 when missing); temporary
// tables are not found.
TBRNBaseTable* FindStoredTable(TBRNLocalDatabaseManager& database, const std::string& name);
// The change lives in this session's catalog only (a Transient or
// Temporary object).
bool IsSessionOnly(const TBRNConfigObject* object);
// Before a change that opens the table Exclusive: the session's own idle
// prepared statements let the table go (they prepare again at their next
// execution), and a kept-open manager of the table with no users closes, so
// that the session's own Shared lock does not refuse the change. A result
// cursor the caller holds still keeps the table.
void CloseIdleTableManager(TBRNLocalDatabaseManager& database, TBRNBaseTable* table);
// The table's registered manager (made when none).
TBRNTableManager& TableManagerOf(TBRNLocalDatabaseManager& database, TBRNBaseTable* table);
// Deletes every ".Old" copy of the table's files by name, so that each one
// left while a swap's mark exists belongs to that swap. (The table
// manager's DeleteOldCopies must not run on an open manager: the file layer
// re-initialises each open file's header on the way.)
void DeleteOldTableCopies(TBRNLocalDatabaseManager& database, TBRNBaseTable* table);
// Undoes a failed swap of the table (its manager closed): puts back the
// ".Old" copies of the files in whole (the swap's WholeOldCopies, taken
// before its manager was released), deletes every other copy (cut short
// or never synced: its file had not changed yet) and ends the swap.
// Failures are dropped, as the error that undoes the swap is the one
// reported: the copies and the swap's mark then stay, and the next open
// puts the copies back. Answers whether the undo completed.
bool RestoreOldTableCopiesQuietly(TBRNLocalDatabaseManager& database, TBRNBaseTable* table,
                                  uint8_t whole) noexcept;
// The WholeOldCopies of the table's registered manager; 0 without one.
uint8_t WholeOldTableCopies(TBRNLocalDatabaseManager& database, TBRNBaseTable* table) noexcept;
// Rethrows the engine error unwinding a failed swap of the table with its
// text telling what the undo left: a file error, the table as before the
// statement (putBack), or, whatever the error, copies left for the next
// open; other errors pass as they are. Only inside a handler.
[[noreturn]] void RethrowSwapFailure(const std::string& tableName, bool putBack);
// The Exclusive lock of a table under a file swap from the close of its
// files to the end of the swap: the catalog commit and the removal of the
// swap's mark (or the undo of a failed swap) run under the same hold as the
// file work, so that no other session or process opens the table while
// its files and the catalog disagree (it would take the swap for one a
// crash cut short and put the previous copies back). Close closes the
// manager, holding the Exclusive lock, keeping that lock here; Release
// gives it back, and so does the destructor (errors dropped).
class TBRNSwapHold {
 public:
  TBRNSwapHold(TBRNLocalDatabaseManager& database, TBRNBaseTable* table)
      : database_(database), table_(table) {}
  ~TBRNSwapHold();
  TBRNSwapHold(const TBRNSwapHold&) = delete;
  TBRNSwapHold& operator=(const TBRNSwapHold&) = delete;

  // Force closes whatever the user count. Errors of the close pass on; the
  // lock is kept here all the same.
  void Close(TBRNSchemaObjectManager& manager, bool Force = false);
  // Close with errors dropped, for an undo (the error undone is reported).
  void CloseQuietly(TBRNSchemaObjectManager& manager) noexcept;
  void Release();
  bool Held() const { return held_; }

 private:
  TBRNLocalDatabaseManager& database_;
  TBRNBaseTable* table_;
  bool held_ = false;
};

// Marks the Information table of that name for a rebuild (nothing when it
// is not registered).
void InvalidateInformationTable(TBRNLocalDatabaseManager& database, const std::string& name);

}  // namespace brn
