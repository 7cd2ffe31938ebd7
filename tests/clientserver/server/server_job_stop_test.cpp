// A job's statement that the server's stop cuts short is undone whole.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "clientserver/server/job_test_support.h"
#include "clientserver/server/server_engine_manager.h"
#include "clientserver/server/server_session.h"
#include "clientserver/server/wire_client.h"
#include "foundation/file_test_support.h"
#include "foundation/values/value.h"
#include "foundation/wait_test_support.h"
#include "metadata/config/config.h"
#include "metadata/config/jobs.h"
#include "sessions/local/evaluator_factory.h"
#include "sessions/local/local_session_manager.h"
#include "sessions/manager_interfaces.h"
#include "storage/cursors/cursor.h"

namespace brn {
namespace {

using testing::WaitUntil;

constexpr int32_t kStoppedJobRows = 16384;

// Where the job's UPDATE is when the stop comes: past its first percent of
// rows, its thread held in the progress report until the stop is asked.
struct StoppedJobProbe {
  std::atomic<bool> inRowLoop{false};
};

class JobStopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::ConfigureLoopbackServer(engine, folder.Path);
    engine.Start();
    admin = std::make_unique<TBRNLocalSessionManager>(&engine, false, false);
    admin->OpenSession("test:1", "admin", "job stop test");
    admin->Login("Administrator", "GlenHarbor");
    TBRNDatabaseManager* configuration = admin->OpenDatabase("Configuration", kBRNLockShared);
    Run(*configuration, "CREATE DATABASE Bulk PATH '" + folder.Path + "/bulk'");
    admin->CloseDatabase(configuration);
    TBRNDatabaseManager* bulk = admin->OpenDatabase("Bulk", kBRNLockShared);
    Run(*bulk, "CREATE TABLE Big (ID INTEGER, N INTEGER)");
    Run(*bulk, "INSERT INTO Big (ID, N) VALUES (0, 0)");
    for (int32_t rows = 1; rows < kStoppedJobRows; rows *= 2)
      Run(*bulk, "INSERT INTO Big (ID, N) SELECT ID + " + std::to_string(rows) + ", 0 FROM Big");
    admin->CloseDatabase(bulk);
    // The job's session (a system session, the only one opened from now on)
    // reports progress often, and its first report past 1 % of the rows
    // waits for the engine to ask the job to stop.
    previousFactory_ = SetSessionEvaluatorFactory([this](TBRNLocalSessionManager& session) {
      std::unique_ptr<TBRNExpressionEvaluator> evaluator = previousFactory_(session);
      auto* job = dynamic_cast<TBRNServerSystemSessionManager*>(&session);
      if (job != nullptr) {
        job->SetProgressTimeInterval(5);
        job->Events.OnProgress = [this, job](int32_t percentDone, bool&) {
          if (percentDone < 1 || percentDone > 90 || probe.inRowLoop.exchange(true)) return;
          WaitUntil([job] { return job->StopRequested(); }, testing::LongWaitMs);
        };
      }
      return evaluator;
    });
    factoryInstalled_ = true;
  }

  void TearDown() override {
    if (factoryInstalled_) SetSessionEvaluatorFactory(previousFactory_);
    admin.reset();
    engine.Stop();
  }

  static void Run(TBRNDatabaseManager& database, const std::string& sql) {
    std::unique_ptr<TBRNStatementManager> statement(database.PrepareStatement(sql));
    statement->ExecuteStatement();
  }

  // The value of a one-row, one-column query on Bulk, read by a fresh
  // local session of the (stopped) engine: the table opens as the next
  // start of the server finds it.
  int64_t ReadBack(const std::string& sql) {
    TBRNLocalSessionManager reader(&engine, false, false);
    reader.OpenSession("test:2", "reader", "reads the job's table back");
    reader.Login("Administrator", "GlenHarbor");
    TBRNDatabaseManager* bulk = reader.OpenDatabase("Bulk", kBRNLockShared);
    int64_t value = -1;
    {
      std::unique_ptr<TBRNStatementManager> statement(bulk->PrepareStatement(sql));
      TBRNCursor* cursor = statement->ExecuteStatement();  // freed with the statement
      std::unique_ptr<TBRNCursorRow> row = cursor->CreateRow();
      cursor->FirstRow();
      cursor->GetCurrentRow(*row, false);
      value = row->Values.GetItem(row->Values.GetCount() - 1)->GetAsBigInt();
    }
    reader.CloseDatabase(bulk);
    reader.CloseSession();
    return value;
  }

  brn::testing::TempDirectory folder;
  TBRNServerEngineManager engine;
  std::unique_ptr<TBRNLocalSessionManager> admin;
  StoppedJobProbe probe;

 private:
  TBRNSessionEvaluatorFactory previousFactory_;
  bool factoryInstalled_ = false;
};

// The stop of the engine is no cancel of the job's user: the UPDATE it cuts
// leaves none of its rows, as a kill of the process would, where a cancel
// would have committed the rows done so far.
TEST_F(JobStopTest, AStopDuringAJobsUpdateLeavesNoneOfItsRows) {
  test::AddMinutelyJob(*admin, "Bulk", "USE Bulk; EXECUTE IMMEDIATE 'UPDATE Big SET N = N + 1';");
  engine.ScheduleJobs();
  ASSERT_TRUE(WaitUntil([&] { return probe.inRowLoop.load(); }, testing::LongWaitMs))
      << "the job's UPDATE reached its row loop";
  admin.reset();
  engine.Stop();
  EXPECT_EQ(ReadBack("SELECT COUNT(*) FROM Big WHERE N <> 0"), 0);
  EXPECT_EQ(ReadBack("SELECT COUNT(*) FROM Big"), kStoppedJobRows);
}

}  // namespace
}  // namespace brn
