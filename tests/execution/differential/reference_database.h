#pragma once

#include <sqlite3.h>

#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace brn::testing {

// The rows of a query, each value as text ("NULL" for a NULL).
using ReferenceRows = std::vector<std::vector<std::string>>;

// SQLite in memory, holding the same tables as the engine: the reference
// of the randomised differential tests.
class ReferenceDatabase {
 public:
  ReferenceDatabase() {
    if (sqlite3_open(":memory:", &db_) != SQLITE_OK) throw std::runtime_error("sqlite3_open");
  }
  ~ReferenceDatabase() { sqlite3_close(db_); }
  ReferenceDatabase(const ReferenceDatabase&) = delete;
  ReferenceDatabase& operator=(const ReferenceDatabase&) = delete;

  // For functions of the dialect a test gives SQLite as its own.
  sqlite3* Handle() { return db_; }

  void Execute(const std::string& sql) {
    char* message = nullptr;
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
      std::string text = message != nullptr ? message : "?";
      sqlite3_free(message);
      throw std::runtime_error("sqlite: " + text + " in " + sql);
    }
  }

  // The rows of sql; false when SQLite refuses it.
  bool Query(const std::string& sql, ReferenceRows& rows) {
    rows.clear();
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK) {
      sqlite3_finalize(statement);
      return false;
    }
    int code = SQLITE_ROW;
    while ((code = sqlite3_step(statement)) == SQLITE_ROW) {
      std::vector<std::string> row;
      for (int i = 0; i < sqlite3_column_count(statement); ++i) {
        const unsigned char* text = sqlite3_column_text(statement, i);
        row.push_back(text == nullptr ? "NULL" : reinterpret_cast<const char*>(text));
      }
      rows.push_back(std::move(row));
    }
    sqlite3_finalize(statement);
    return code == SQLITE_DONE;
  }

 private:
  sqlite3* db_ = nullptr;
};

}  // namespace brn::testing
