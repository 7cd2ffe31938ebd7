// The stored names of a process's temporary tables (query results, cursor
// caches, user temporary tables, the working copies of OPTIMIZE and ALTER
// TABLE), and the removal of the files that a dead process left behind.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace brn {

class TBRNFileManager;

// The start of a temporary table's stored name: the computer name, the
// process ID, the thread ID, the tick count and the database name, run
// together with "_" between them and after them (the counter follows). Two processes, or two
// sessions of one process, never form the same start, so that their files never meet in the
// database folder.
std::string TemporaryStoredNamePrefix(const std::string& databaseName);

// The process ID within a stored name made from TemporaryStoredNamePrefix
// on this computer for databaseName (followed by a decimal counter); 0
// when the name is not of that form.
uint32_t TemporaryStoredNameProcess(const std::string& storedName, const std::string& databaseName);

// Deletes in folder (with its trailing separator) every file of a
// temporary table whose process no longer runs on this computer. Names
// that inUse answers true for (the tables of the catalog) are kept
// whatever their form. Files another process deletes at the same time, or
// that cannot be deleted, are left; the count of deleted files is
// answered.
int32_t RemoveDeadProcessTemporaryFiles(TBRNFileManager& files, const std::string& folder,
                                        const std::string& databaseName,
                                        const std::function<bool(const std::string&)>& inUse);

}  // namespace brn
