#pragma once

// What the race tests share about the party that meets the DDL: its
// statements, local or remote, run to their end and freed, and a thread of
// this process that runs the party's commands one at a time.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "execution/handles/local_statement_manager.h"
#include "execution/script_driver.h"
#include "sessions/databases/local_database_manager.h"
#include "storage/cursors/cursor.h"

namespace brn::testing {

// Frees statement, a local or a remote one, and forgets it; nothing when
// it is already gone.
inline void FreeRaceStatement(TBRNStatementManager*& statement) {
  TBRNStatementManager* freed = std::exchange(statement, nullptr);
  if (freed == nullptr) return;
  if (auto* local = dynamic_cast<TBRNLocalStatementManager*>(freed))
    TBRNLocalStatementManager::FreeStatement(local);
  else
    delete freed;
}

// Executes statement and reads its rows to their end; rowsAffected gets
// what it reports. The cursor goes back to a local statement, as a client
// gives it up between two executions: it does not hold the table.
inline std::vector<ScriptRow> ExecuteRaceStatement(TBRNStatementManager& statement,
                                                   int32_t* rowsAffected = nullptr) {
  std::vector<ScriptRow> rows;
  TBRNCursor* cursor = statement.ExecuteStatement();
  if (cursor != nullptr) {
    std::unique_ptr<TBRNCursor> owned(cursor);
    rows = ReadScriptRows(*owned);
    if (auto* local = dynamic_cast<TBRNLocalStatementManager*>(&statement))
      local->ReturnCursor(owned.release());
  }
  if (rowsAffected != nullptr) *rowsAffected = statement.GetRowsAffected();
  return rows;
}

// A statement of database, run once and freed.
inline std::vector<ScriptRow> RunRaceSql(TBRNDatabaseManager& database, const std::string& sql,
                                         int32_t* rowsAffected = nullptr) {
  TBRNStatementManager* statement = database.PrepareStatement(sql);
  try {
    std::vector<ScriptRow> rows = ExecuteRaceStatement(*statement, rowsAffected);
    FreeRaceStatement(statement);
    return rows;
  } catch (...) {
    FreeRaceStatement(statement);
    throw;
  }
}

// Runs a party's action in a thread of its own, one command at a time:
// Start hands it a command (with its DelayMs), which the thread runs after
// that delay; Finish waits for its outcome and message. One thread calls
// Start and Finish in turn; whatever the action uses must outlive this.
template <typename Command, typename Outcome>
class RaceThreadParty {
 public:
  using Action = std::function<Outcome(const Command&, std::string&)>;

  explicit RaceThreadParty(Action action) : action_(std::move(action)) {
    worker_ = std::thread([this] { loop(); });
  }
  ~RaceThreadParty() {
    {
      std::lock_guard<std::mutex> guard(mutex_);
      stop_ = true;
    }
    wake_.notify_all();
    worker_.join();
  }
  RaceThreadParty(const RaceThreadParty&) = delete;
  RaceThreadParty& operator=(const RaceThreadParty&) = delete;

  void Start(const Command& command) {
    std::lock_guard<std::mutex> guard(mutex_);
    command_ = command;
    pending_ = true;
    done_ = false;
    wake_.notify_all();
  }
  Outcome Finish(std::string& message) {
    std::unique_lock<std::mutex> lock(mutex_);
    wake_.wait(lock, [this] { return done_; });
    message = message_;
    return outcome_;
  }

 private:
  void loop() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      wake_.wait(lock, [this] { return stop_ || pending_; });
      if (stop_) return;
      pending_ = false;
      const Command command = command_;
      lock.unlock();
      std::this_thread::sleep_for(std::chrono::milliseconds(command.DelayMs));
      std::string message;
      const Outcome outcome = action_(command, message);
      lock.lock();
      outcome_ = outcome;
      message_ = message;
      done_ = true;
      wake_.notify_all();
    }
  }

  Action action_;
  std::thread worker_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stop_ = false, pending_ = false, done_ = false;
  Command command_{};
  Outcome outcome_{};
  std::string message_;
};

}  // namespace brn::testing
