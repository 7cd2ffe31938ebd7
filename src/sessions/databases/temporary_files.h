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

// The file (in the database folder) whose owner lock (see
// storage/files/owner_lock.h) the manager that made prefix holds while it
// may have temporary tables named with it: prefix + "Owner". Made before
// the first such name is handed out, deleted after the manager's
// temporary tables.
std::string TemporaryOwnerFileName(const std::string& prefix);

// Deletes in folder (with its trailing separator) every file of a
// temporary table named on this computer whose owner is gone: no opening
// holds the lock of its prefix's owner file (or that file is not there),
// whatever process number the name bears; and then the owner files of
// gone owners. Names that inUse answers true for (the tables of the
// catalog) are kept whatever their form. Files another process deletes at
// the same time, or that cannot be deleted, are left; the count of deleted
// files is answered.
int32_t RemoveDeadProcessTemporaryFiles(TBRNFileManager& files, const std::string& folder,
                                        const std::string& databaseName,
                                        const std::function<bool(const std::string&)>& inUse);

}  // namespace brn
