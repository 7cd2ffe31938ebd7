// Which transactions a script run takes back, over the wire: the table of
// script_transaction_table.h through a remote session (a running run is
// stopped only in process: a remote Stop waits for a pause or the end).

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "clientserver/remote/remote_managers.h"
#include "clientserver/remote/remote_test_support.h"
#include "execution/procedural/script_transaction_table.h"
#include "storage/cursors/cursor.h"

namespace brn::test {
namespace {

class RemoteTransactionWorld : public testing::TScriptTransactionWorld {
 public:
  explicit RemoteTransactionWorld(RemoteTest& test) : test_(test) { NewSession(); }
  ~RemoteTransactionWorld() override {
    try {
      CloseBoth();
      EndSession();
    } catch (...) {
    }
  }

  TBRNSessionManager& Session() override { return *session_; }
  void NewSession() override {
    session_ = test_.NewSession();
    session_->Events.OnScriptPause = [this](int32_t, const std::exception*, bool atStatement) {
      if (atStatement) ++pauses_;
    };
    session_->Events.OnScriptEnd = [this](int32_t, int32_t) { ++ends_; };
  }
  void EndSession() override {
    Main = Other = nullptr;
    if (!session_) return;
    session_->Logout();
    session_.reset();
  }
  void FreeScript(TBRNScriptManager*& script) override {
    delete script;
    script = nullptr;
  }
  void Exec(TBRNDatabaseManager& database, const std::string& sql) override {
    test_.Exec(&database, sql);
  }
  int32_t Count(TBRNDatabaseManager& database, const std::string& sql) override {
    std::unique_ptr<TBRNStatementManager> statement(database.PrepareStatement(sql));
    TBRNCursor* cursor = statement->ExecuteStatement();
    return cursor != nullptr ? cursor->GetRowCount() : 0;
  }
  void DebugToPause(TBRNScriptManager& script) override {
    static_cast<TBRNRemoteScriptManager&>(script).ReportDebugger = true;
    script.DebugScript();
  }
  void ResumeToPause(TBRNScriptManager& script) override { script.Resume(); }
  bool CanStopWhileRunning() const override { return false; }
  bool StopWhileRunning(TBRNScriptManager&, bool) override { return false; }
  size_t Pauses() override { return pauses_; }
  size_t Ends() override { return ends_; }

 private:
  RemoteTest& test_;
  std::unique_ptr<TBRNRemoteSessionManager> session_;
  size_t pauses_ = 0;
  size_t ends_ = 0;
};

class RemoteScriptTransactionTest : public RemoteTest {};

// Who began it x how the run ends x the script's database or the one of USE.
TEST_F(RemoteScriptTransactionTest, ARunTakesBackExactlyTheTransactionsItBegan) {
  RemoteTransactionWorld world(*this);
  world.Build();
  testing::RunScriptTransactionTable(world);
}

}  // namespace
}  // namespace brn::test
