// Lookups and small steps shared by the catalog statements on tables,
// indexes and triggers. Used by the thread of the session that owns the
// database manager.
#pragma once

#include <string>

namespace brn {

class TBRNBaseTable;
class TBRNConfigObject;
class TBRNLocalDatabaseManager;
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
// The table's registered manager (made when none).
TBRNTableManager& TableManagerOf(TBRNLocalDatabaseManager& database, TBRNBaseTable* table);
// Deletes every ".Old" copy of the table's files by name, so that each one
// left while a swap's mark exists belongs to that swap. (The table
// manager's DeleteOldCopies must not run on an open manager: the file layer
// re-initialises each open file's header on the way.)
void DeleteOldTableCopies(TBRNLocalDatabaseManager& database, TBRNBaseTable* table);
// Puts back every ".Old" copy of the table (the previous files of a swap
// that is being undone) and ends the swap; failures are dropped, as the
// error that undoes the swap is the one reported: the copies and the swap's
// mark then stay, and the next open puts the copies back.
void RestoreOldTableCopiesQuietly(TBRNLocalDatabaseManager& database,
                                  TBRNBaseTable* table) noexcept;
// Marks the Information table of that name for a rebuild (nothing when it
// is not registered).
void InvalidateInformationTable(TBRNLocalDatabaseManager& database, const std::string& name);

}  // namespace brn
