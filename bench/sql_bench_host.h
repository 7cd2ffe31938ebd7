// The setup the SQL benchmarks against SQLite share: the engine's database
// Bench opened by a logged-in local session, a SQLite file with the
// benchmarks' durability (no sync, as the engine commits without the
// operating-system flush), and statements run once on either side.
// Single-threaded, as the benchmarks are.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <stdexcept>
#include <string>

#include "execution/execution_test_support.h"
#include "sessions/databases/local_database_manager.h"
#include "sessions/local/local_session_manager.h"

namespace brn {

// Logs session in as the Administrator, creates the database Bench in the
// engine's folder and opens it; the session owns the handle.
inline TBRNLocalDatabaseManager* OpenBenchDatabase(TBRNLocalSessionManager& session) {
  session.Login("Administrator", "GlenHarbor");
  testing::Execute(session, "CREATE DATABASE Bench PATH 'bench'");
  return static_cast<TBRNLocalDatabaseManager*>(session.OpenDatabase("Bench", kBRNLockShared));
}

// Raises SQLite's last message of lite unless rc is expected.
inline void CheckLite(int rc, sqlite3* lite, int expected = SQLITE_OK) {
  if (rc != expected) throw std::runtime_error(sqlite3_errmsg(lite));
}

// Runs sql (statements without results) on lite; a failure raises.
inline void ExecLite(sqlite3* lite, const std::string& sql) {
  CheckLite(sqlite3_exec(lite, sql.c_str(), nullptr, nullptr, nullptr), lite);
}

// The SQLite file path opened with synchronous=OFF and a page cache of
// cacheKiB; the caller closes it.
inline sqlite3* OpenBenchLite(const std::string& path, int64_t cacheKiB) {
  sqlite3* lite = nullptr;
  const int rc = sqlite3_open(path.c_str(), &lite);
  if (rc != SQLITE_OK) {
    const std::string message = lite != nullptr ? sqlite3_errmsg(lite) : sqlite3_errstr(rc);
    sqlite3_close(lite);
    throw std::runtime_error(message);
  }
  try {
    ExecLite(lite, "PRAGMA synchronous=OFF");
    ExecLite(lite, "PRAGMA cache_size=-" + std::to_string(cacheKiB));
  } catch (...) {
    sqlite3_close(lite);
    throw;
  }
  return lite;
}

}  // namespace brn
