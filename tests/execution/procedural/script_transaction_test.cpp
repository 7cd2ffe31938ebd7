// Which transactions a script run takes back, in process: the table of
// script_transaction_table.h over a local session.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include "execution/execution_test_support.h"
#include "execution/handles/local_script_manager.h"
#include "execution/procedural/script_transaction_table.h"
#include "storage/cursors/cursor.h"

namespace brn::testing {
namespace {

using namespace std::chrono_literals;

// Runs the transaction table in process. The engine's session events bump counters under mutex_,
// and the debug helpers wait on changed_ until a counter passes the value read before the call, or
// until 20 seconds pass.
class LocalTransactionWorld : public TScriptTransactionWorld {
 public:
  LocalTransactionWorld() { NewSession(); }
  // Any exception from closing is swallowed so the destructor never throws.
  ~LocalTransactionWorld() override {
    try {
      CloseBoth();
    } catch (...) {
    }
  }

  TBRNSessionManager& Session() override { return *session_; }
  // Each new session gets fresh handlers, but the counters are not reset, so callers compare
  // against values read before acting.
  void NewSession() override {
    session_ = env_.OpenSession();
    session_->Login("Administrator", "GlenHarbor");
    // Only pauses at a statement are counted, but every pause callback wakes the waiters.
    session_->Events.OnScriptPause = [this](int32_t, const std::exception*, bool atStatement) {
      std::lock_guard<std::mutex> guard(mutex_);
      if (atStatement) ++pauses_;
      changed_.notify_all();
    };
    session_->Events.OnScriptEnd = [this](int32_t, int32_t) {
      std::lock_guard<std::mutex> guard(mutex_);
      ++ends_;
      changed_.notify_all();
    };
    // Only the "looping" message, which the StopRunning script logs, sets looping_ for
    // StopWhileRunning to wait on.
    session_->Events.OnLogMessage = [this](const std::string& text) {
      if (text != "looping") return;
      std::lock_guard<std::mutex> guard(mutex_);
      looping_ = true;
      changed_.notify_all();
    };
  }
  // Main and Other are cleared so that a later CloseBoth skips handles opened in the closed
  // session.
  void EndSession() override {
    Main = Other = nullptr;
    session_->CloseSession();
    session_.reset();
  }
  void FreeScript(TBRNScriptManager*& script) override {
    auto* local = static_cast<TBRNLocalScriptManager*>(script);
    TBRNLocalScriptManager::FreeScript(local);
    script = nullptr;
  }
  void Exec(TBRNDatabaseManager& database, const std::string& sql) override {
    Execute(database, sql);
  }
  // A null cursor counts as zero rows.
  int32_t Count(TBRNDatabaseManager& database, const std::string& sql) override {
    PreparedStatement statement(database, sql);
    TBRNCursor* cursor = statement->ExecuteStatement();
    return cursor != nullptr ? cursor->GetRowCount() : 0;
  }
  // The counts are read before DebugScript, so a pause or end reported while the call is still
  // running is caught by the wait.
  void DebugToPause(TBRNScriptManager& script) override {
    const size_t pauses = Pauses();
    const size_t ends = Ends();
    script.DebugScript();
    waitForPauseOrEnd(pauses, ends);
  }
  void ResumeToPause(TBRNScriptManager& script) override {
    const size_t pauses = Pauses();
    const size_t ends = Ends();
    script.Resume();
    waitForPauseOrEnd(pauses, ends);
  }
  bool CanStopWhileRunning() const override { return true; }
  // looping_ is cleared first so a flag left from an earlier case cannot trigger Stop early. If
  // "looping" does not arrive within 20 seconds, it returns false without stopping.
  bool StopWhileRunning(TBRNScriptManager& script, bool paused) override {
    {
      std::lock_guard<std::mutex> guard(mutex_);
      looping_ = false;
    }
    if (paused)
      script.Resume();
    else
      script.DebugScript();
    {
      std::unique_lock<std::mutex> lock(mutex_);
      if (!changed_.wait_for(lock, 20s, [&] { return looping_; })) return false;
    }
    script.Stop();
    return true;
  }
  size_t Pauses() override {
    std::lock_guard<std::mutex> guard(mutex_);
    return pauses_;
  }
  size_t Ends() override {
    std::lock_guard<std::mutex> guard(mutex_);
    return ends_;
  }

 private:
  // The timeout result is dropped; callers check Pauses or Ends themselves afterwards.
  void waitForPauseOrEnd(size_t pauses, size_t ends) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_for(lock, 20s, [&] { return pauses_ > pauses || ends_ > ends; });
  }

  // Members are destroyed in reverse order, so session_ goes before env_ and installer_.
  ExecutionInstaller installer_;
  TestEngine env_;
  std::unique_ptr<TBRNLocalSessionManager> session_;
  std::mutex mutex_;
  std::condition_variable changed_;
  size_t pauses_ = 0;
  size_t ends_ = 0;
  bool looping_ = false;
};

// Who began it x how the run ends x the script's database or the one of USE.
TEST(ScriptTransactionTest, ARunTakesBackExactlyTheTransactionsItBegan) {
  LocalTransactionWorld world;
  world.Build();
  RunScriptTransactionTable(world);
}

}  // namespace
}  // namespace brn::testing
