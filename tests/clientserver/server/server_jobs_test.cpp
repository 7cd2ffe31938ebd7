// The server's job scheduler and job threads.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "clientserver/server/job_test_support.h"
#include "clientserver/server/server_engine_manager.h"
#include "clientserver/server/server_session.h"
#include "clientserver/server/wire_client.h"
#include "foundation/file_test_support.h"
#include "foundation/locks/log_manager.h"
#include "foundation/text/exception.h"
#include "foundation/text/string_list.h"
#include "foundation/wait_test_support.h"
#include "metadata/config/config.h"
#include "metadata/config/jobs.h"
#include "metadata/config/users_roles.h"
#include "sessions/engine_settings.h"
#include "sessions/local/evaluator_factory.h"
#include "sessions/local/local_log_manager.h"
#include "sessions/local/local_session_manager.h"
#include "sessions/local/session_log_test_support.h"

namespace brn {
namespace {

using testing::WaitUntil;

// What the job bodies did, by job name (the job thread's session name).
struct JobProbe {
  std::mutex lock;
  // Counted per session name when a body starts; the job threads write it under lock and the test
  // thread reads it through Runs and Ended.
  std::map<std::string, int> runs;
  // Counted by End's destructor, so a run that returns, throws or is stopped is each counted here
  // once.
  std::map<std::string, int> ended;
  // Only "Slow" reads this; TearDown sets it first so a still-held Slow job can finish before the
  // engine stops.
  std::atomic<bool> release{false};
  // Set in SetUp so the "Switch" body can call EnableJob from its job thread.
  TBRNServerEngineManager* engine = nullptr;

  // The map's operator[] inserts zero for a name not seen yet, so a job that never ran reads 0
  // rather than failing.
  int Runs(const std::string& name) {
    std::lock_guard<std::mutex> guard(lock);
    return runs[name];
  }
  int Ended(const std::string& name) {
    std::lock_guard<std::mutex> guard(lock);
    return ended[name];
  }
};

// Runs a job's body by its name: "Fails" raises, "Slow" waits for the
// probe's release, "Endless" and "Switch" (which keeps switching jobs) run
// until the session's progress check ends them (the stop raises there);
// anything else returns.
class JobEvaluator : public TBRNSessionStubEvaluator {
 public:
  JobEvaluator(TBRNLocalSessionManager& session, JobProbe& probe)
      : session_(session), probe_(probe) {}

  void ExecuteRoutine(TBRNExprToken*) override {
    const std::string name = session_.SessionName;
    {
      std::lock_guard<std::mutex> guard(probe_.lock);
      // The run is counted before anything can throw, so even "Fails" shows one run.
      ++probe_.runs[name];
    }
    session_.BeginProgress();
    // Its destructor runs on every way out of the body, pairing EndProgress with BeginProgress and
    // counting the end even when the body throws.
    struct End {
      TBRNLocalSessionManager& Session;
      JobProbe& Probe;
      std::string Name;
      ~End() {
        Session.EndProgress();
        std::lock_guard<std::mutex> guard(Probe.lock);
        ++Probe.ended[Name];
      }
    } end{session_, probe_, name};
    if (name == "Fails") throw EBRNException(9001, "The body failed");
    bool endless = name == "Endless" || name == "Switch";
    if (name != "Slow" && !endless) return;
    // "Endless" and "Switch" ignore release and leave only when ForceProgress returns false or
    // raises; "Slow" also leaves once release is set.
    while (endless || !probe_.release.load()) {
      // Each pass re-enables "Slow" from inside a running job, so the stop test also covers a job
      // that calls into the engine while the stop is under way.
      if (name == "Switch") probe_.engine->EnableJob("Slow");
      if (!session_.ForceProgress(0)) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

 private:
  TBRNLocalSessionManager& session_;
  JobProbe& probe_;
};

class ServerJobsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    probe.engine = &engine;
    // Installed before Start so that every session the engine opens, job sessions included, gets a
    // JobEvaluator bound to this fixture's probe.
    previousFactory = SetSessionEvaluatorFactory([this](TBRNLocalSessionManager& session) {
      return std::unique_ptr<TBRNExpressionEvaluator>(new JobEvaluator(session, probe));
    });
    test::ConfigureLoopbackServer(engine, folder.Path);
    engine.Start();
    admin = std::make_unique<TBRNLocalSessionManager>(&engine, false, false);
    admin->OpenSession("test:1", "admin", "jobs test");
    admin->Login("Administrator", "GlenHarbor");
  }

  void TearDown() override {
    // Release, drop the admin session, then stop, and only then restore the factory, since job
    // threads may open sessions until Stop returns.
    probe.release = true;
    admin.reset();
    engine.Stop();
    SetSessionEvaluatorFactory(previousFactory);
  }

  void AddJob(const std::string& name, const std::string& category = std::string(),
              TBRNUser* runAs = nullptr) {
    // The job's text is left empty: JobEvaluator ignores the routine token and acts on the session
    // name alone.
    test::AddMinutelyJob(*admin, name, std::string(), category, runAs);
  }

  int CountEvents(int32_t category, int32_t operation) {
    int count = 0;
    // The whole log is read on each call, so tests compare against a count taken beforehand rather
    // than an absolute number.
    for (const TBRNLogEvent& event : testing::ReadLog(*admin))
      if (event.Category == category && event.Function == operation) ++count;
    return count;
  }

  brn::testing::TempDirectory folder;
  JobProbe probe;
  TBRNSessionEvaluatorFactory previousFactory;
  TBRNServerEngineManager engine;
  std::unique_ptr<TBRNLocalSessionManager> admin;
};

TEST_F(ServerJobsTest, ADueJobStartsOnceAndNotAgainWhileItRuns) {
  AddJob("Slow");
  engine.ScheduleJobs();
  ASSERT_TRUE(WaitUntil([&] { return probe.Runs("Slow") == 1; }, testing::LongWaitMs));
  // Two more rounds while Slow is still held must not start a second run of it.
  engine.ScheduleJobs();
  engine.ScheduleJobs();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(probe.Runs("Slow"), 1);
  probe.release = true;
  // Once it has ended it is due again. The released body returns at once, so
  // a later round of the loop may already have started a third run.
  EXPECT_TRUE(WaitUntil(
      [&] {
        // Scheduling inside the predicate makes each poll a fresh round, so the ended job can be
        // picked up again.
        engine.ScheduleJobs();
        return probe.Runs("Slow") >= 2;
      },
      testing::LongWaitMs));
}

TEST_F(ServerJobsTest, OnlyJobsOfTheServerCategoryRun) {
  engine.ServerJobCategory = "Nightly";
  AddJob("Other", "Weekly");
  // The category differs from the server's in case and has trailing blanks, yet the test expects
  // it to run.
  AddJob("Mine", "nightly  ");
  engine.ScheduleJobs();
  // Waiting for Mine's end shows a round has really run, so Other's zero below is not just early.
  ASSERT_TRUE(WaitUntil([&] { return probe.Ended("Mine") == 1; }));
  engine.ScheduleJobs();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(probe.Runs("Other"), 0);
}

TEST_F(ServerJobsTest, NothingRunsWhenServerRunJobsIsOff) {
  engine.ServerRunJobs = false;
  AddJob("Mine");
  engine.ScheduleJobs();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(probe.Runs("Mine"), 0);
}

TEST_F(ServerJobsTest, AJobThatCannotBePreparedIsNeverStartedAgain) {
  TBRNUser* clerk = admin->BeginCreateUser("Clerk");
  clerk->SetPassword("secret");
  admin->EndCreateUser(clerk);
  // Preparing needs an administrator: the run as Clerk prepares to nothing.
  AddJob("Clerical", std::string(),
         static_cast<TBRNUser*>(admin->Config->Users->FindByName("Clerk", true)));
  constexpr int32_t kPrepareJob = 93;
  // Errors logged before this point are not counted against this job.
  int before = CountEvents(lcError, kPrepareJob);
  engine.ScheduleJobs();
  ASSERT_TRUE(WaitUntil([&] { return CountEvents(lcError, kPrepareJob) == before + 1; }));
  // The thread clears its running mark after logging; give it that time.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // Three more rounds must leave the error count unchanged: a job that failed to prepare is
  // dropped, not retried.
  for (int i = 0; i < 3; ++i) engine.ScheduleJobs();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(CountEvents(lcError, kPrepareJob), before + 1);
  EXPECT_EQ(probe.Runs("Clerical"), 0);
}

TEST_F(ServerJobsTest, AFailingJobIsLoggedWithOperation94) {
  AddJob("Fails");
  engine.ScheduleJobs();
  ASSERT_TRUE(WaitUntil([&] { return probe.Ended("Fails") == 1; }));
  ASSERT_TRUE(WaitUntil([&] {
    for (const TBRNLogEvent& event : testing::ReadLog(*admin))
      if (event.Category == lcError && event.Function == kBRNOperationExecuteJob &&
          event.ErrorCode == 9001)
        return true;
    return false;
  }));
}

TEST_F(ServerJobsTest, StopEndsRunningJobsWithinSeconds) {
  AddJob("Endless");
  AddJob("Switch");
  engine.ScheduleJobs();
  ASSERT_TRUE(
      WaitUntil([&] { return probe.Runs("Endless") == 1 && probe.Runs("Switch") == 1; }));
  // The admin session is dropped first so the stop is timed on the job sessions alone.
  admin.reset();
  auto started = std::chrono::steady_clock::now();
  engine.Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - started,
            testing::WaitBound(std::chrono::seconds(1)));
  // One end each means both End destructors ran before Stop returned.
  EXPECT_EQ(probe.Ended("Endless"), 1);
  EXPECT_EQ(probe.Ended("Switch"), 1);
}

TEST_F(ServerJobsTest, JobSwitchesWorkOnTheSchedulerSession) {
  AddJob("Mine");
  // The scheduler session reads the new job at its next configuration read.
  engine.ScheduleJobs();
  ASSERT_TRUE(WaitUntil([&] { return probe.Ended("Mine") == 1; }));
  EXPECT_TRUE(engine.IsJobEnabled("Mine"));
  // Disabled after its first run; the sleep and the extra round below must leave the run count at
  // one.
  engine.DisableJob("Mine");
  EXPECT_FALSE(engine.IsJobEnabled("Mine"));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  engine.ScheduleJobs();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(probe.Runs("Mine"), 1);
  // Re-enabling all jobs brings the disabled one back.
  engine.EnableAllJobs();
  EXPECT_TRUE(engine.IsJobEnabled("Mine"));
}

}  // namespace
}  // namespace brn
