// The configuration commands on jobs, and the preparation and run of a job.
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/locks/log_manager.h"
#include "foundation/types/date_time.h"
#include "metadata/config/config.h"
#include "metadata/config/jobs.h"
#include "sessions/config/config_command_test_support.h"
#include "sessions/local/config_lock_manager.h"
#include "sessions/local/config_manager.h"
#include "sessions/local/evaluator_factory.h"
#include "sessions/local/local_log_manager.h"
#include "sessions/local/session_log_test_support.h"

namespace brn::testing {
namespace {

// Runs nothing: counts the bodies it is given, and raises when told to.
class RecordingEvaluator : public TBRNSessionStubEvaluator {
 public:
  // The token is ignored; the count is raised before the failure check, so a failing run still
  // counts as one run.
  void ExecuteRoutine(TBRNExprToken*) override {
    ++Runs;
    if (Fail) throw EBRNException(9001, "The body failed");
  }
  int Runs = 0;
  bool Fail = false;
};

struct JobCommandTest : ConfigCommandTest {
  void SetUp() override {
    // The base SetUp runs first so that Session exists before its evaluator is replaced.
    ConfigCommandTest::SetUp();
    auto evaluator = std::make_unique<RecordingEvaluator>();
    // The raw pointer is taken before the move; the session owns the evaluator from then on, and
    // the pointer stays usable while Session lives.
    Evaluator = evaluator.get();
    Session->Evaluator = std::move(evaluator);
  }
  // A job that runs once, any day and time, as the Administrator.
  void AddJob(const std::string& name) {
    TBRNJob* job = Session->BeginCreateJob(name);
    job->SetDescription("Cleans up");
    job->SetRunAsUser(Config().AdministratorUser);
    job->SetScheduleType(jsOnce);
    job->SetStartDate(0);
    job->SetEndDate(99999999);
    job->SetStartTime(0);
    job->SetEndTime(86399999);
    job->Body->SetText("JOB \"" + name + "\" BEGIN END");
    Session->EndCreateJob(job);
  }
  TBRNJob* Job(const std::string& name) {
    return static_cast<TBRNJob*>(Config().Jobs->FindByName(name, false));
  }
  // Events written since the log held skip of them.
  std::vector<TBRNLogEvent> EventsAfter(size_t skip) {
    std::vector<TBRNLogEvent> events = testing::ReadLog(*Session);
    // skip is a log size read earlier; it must not exceed the current size, or begin() + skip goes
    // past the end.
    return std::vector<TBRNLogEvent>(events.begin() + std::ptrdiff_t(skip), events.end());
  }

  RecordingEvaluator* Evaluator = nullptr;
};

TEST_F(JobCommandTest, NewJobsTakeTheLowestFreeLockNumbers) {
  AddJob("First");
  AddJob("Second");
  // Lock numbers are given out from 1 in the order jobs are created.
  EXPECT_EQ(Job("First")->LockNumber, 1);
  EXPECT_EQ(Job("Second")->LockNumber, 2);
  Session->RenameJob("First", "Renamed");
  Session->DropJob("Renamed");
  AddJob("Third");
  // Dropping the renamed First frees lock number 1, so Third gets 1 rather than 3.
  EXPECT_EQ(Job("Third")->LockNumber, 1);
}

TEST_F(JobCommandTest, EnableOnAnEngineThatIsNoServerChangesNothing) {
  AddJob("Nightly");
  Session->Engine->DisableJob("Nightly");
  Session->InvalidateJobsTable();
  // After the engine-level disable and the table invalidation, the session still reports the job
  // as enabled.
  EXPECT_TRUE(Session->IsJobEnabledByName("Nightly"));
  Session->Engine->EnableJob("Nightly");
  // Enabling on the engine leaves IsJobEnabled false on this engine.
  EXPECT_FALSE(Session->Engine->IsJobEnabled("Nightly"));

  // The session's own switches (what a server's scheduler session runs).
  Session->DisableJobByName("nightly");
  EXPECT_FALSE(Session->IsJobEnabledByName("Nightly"));
  Session->EnableAllJobsInSession();
  EXPECT_TRUE(Session->IsJobEnabledByName("Nightly"));
  EXPECT_FALSE(Session->IsJobEnabledByName("Nobody"));
  // An unknown job is reported as not enabled, but enabling it by name raises 401.
  EXPECT_EQ(ErrorCodeOf([&] { Session->EnableJobByName("Nobody"); }), 401);
}

TEST_F(JobCommandTest, ExecuteStampsTheLastRunAndResetMakesAOnceJobDueAgain) {
  AddJob("Nightly");
  // A once job that has never run is due.
  EXPECT_TRUE(IsJobDue(Job("Nightly")));
  const size_t logged = testing::ReadLog(*Session).size();
  TBRNJob* job = Session->PrepareJob("Nightly");
  ASSERT_NE(job, nullptr);
  const int64_t before = CurrentTimestamp(false);
  // A successful run sets LastRun to at least the time read just before, and the job is then no
  // longer due.
  Session->ExecuteJob(job);
  EXPECT_EQ(Evaluator->Runs, 1);
  EXPECT_GE(Job("Nightly")->LastRun, before);
  EXPECT_FALSE(IsJobDue(Job("Nightly")));
  std::vector<TBRNLogEvent> events = EventsAfter(logged);
  // The run writes exactly one information event, naming the job and its description.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].Category, lcInformation);
  EXPECT_EQ(events[0].Function, 94);
  EXPECT_EQ(events[0].Description, "Job: Nightly Description: Cleans up");

  // The stamp is in the file: another session sees it.
  auto other = OtherSession("Administrator", "GlenHarbor");
  // A second session reads the same LastRun, so the stamp was committed to the configuration.
  EXPECT_EQ(static_cast<TBRNJob*>(other->Config->Jobs->FindByName("Nightly", true))->LastRun,
            Job("Nightly")->LastRun);

  // Reset sets LastRun to 0, which makes the once job due again.
  Session->ResetJob("Nightly");
  EXPECT_EQ(Job("Nightly")->LastRun, 0);
  EXPECT_TRUE(IsJobDue(Job("Nightly")));
}

TEST_F(JobCommandTest, AFailingBodyIsLoggedAndKeepsTheLastRun) {
  AddJob("Nightly");
  Session->PrepareJob("Nightly");
  Session->ExecuteJob(Job("Nightly"));
  // The stamp of the first, successful run is the one that the failing run must keep.
  const int64_t lastRun = Job("Nightly")->LastRun;
  const size_t logged = testing::ReadLog(*Session).size();

  Evaluator->Fail = true;
  // The failing run leaves LastRun alone and logs two events: the usual information event, then an
  // error with the body's code 9001 and text.
  Session->ExecuteJob(Session->PrepareJob("Nightly"));
  EXPECT_EQ(Job("Nightly")->LastRun, lastRun);
  std::vector<TBRNLogEvent> events = EventsAfter(logged);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].Category, lcInformation);
  EXPECT_EQ(events[0].Function, 94);
  EXPECT_EQ(events[0].Description, "Job: Nightly Description: Cleans up");
  EXPECT_EQ(events[1].Category, lcError);
  EXPECT_EQ(events[1].Function, 94);
  EXPECT_EQ(events[1].ErrorCode, 9001);
  EXPECT_EQ(events[1].Description, "The body failed");
  // The job's lock went with the run: it can be altered.
  Session->EndAlterJob(Session->BeginAlterJob("Nightly"));
}

TEST_F(JobCommandTest, PrepareLogsAFailureAndAnswersNil) {
  const size_t logged = testing::ReadLog(*Session).size();
  // An unknown job makes PrepareJob answer nullptr and log one error with code 401 instead of
  // raising; no update is left open.
  EXPECT_EQ(Session->PrepareJob("Nobody"), nullptr);
  std::vector<TBRNLogEvent> events = EventsAfter(logged);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].Category, lcError);
  EXPECT_EQ(events[0].Function, 93);
  EXPECT_EQ(events[0].ErrorCode, 401);
  EXPECT_FALSE(Session->ConfigManager->InUpdate);
}

TEST_F(JobCommandTest, ARunningJobCannotBeAlteredDroppedRenamedOrReset) {
  AddJob("Nightly");
  // Another session runs it: it holds the job's Exclusive lock.
  auto runner = OtherSession("Administrator", "GlenHarbor");
  TBRNJob* running = static_cast<TBRNJob*>(runner->Config->Jobs->FindByName("Nightly", true));
  // The other session takes the job's Exclusive lock itself, standing in for a run of the job.
  runner->ConfigLockManager->LockObject(running, ltExclusive, -1);

  // Every change to a job under that lock is refused with 300, the job stays, and no update is
  // left open.
  EXPECT_EQ(ErrorCodeOf([&] { Session->BeginAlterJob("Nightly"); }), 300);
  EXPECT_EQ(ErrorCodeOf([&] { Session->DropJob("Nightly"); }), 300);
  EXPECT_EQ(ErrorCodeOf([&] { Session->RenameJob("Nightly", "Daily"); }), 300);
  EXPECT_EQ(ErrorCodeOf([&] { Session->ResetJob("Nightly"); }), 300);
  EXPECT_NE(Job("Nightly"), nullptr);
  EXPECT_FALSE(Session->ConfigManager->InUpdate);
  // Running it here too fails on the lock, logged and not raised.
  const size_t logged = testing::ReadLog(*Session).size();
  // The lock refusal is logged as one event with code 300, and the body never runs.
  Session->ExecuteJob(Session->PrepareJob("Nightly"));
  EXPECT_EQ(Evaluator->Runs, 0);
  std::vector<TBRNLogEvent> events = EventsAfter(logged);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].ErrorCode, 300);

  // Once the Exclusive lock is released, the drop succeeds.
  runner->ConfigLockManager->UnlockObject(running, ltExclusive);
  Session->DropJob("Nightly");
  EXPECT_EQ(Job("Nightly"), nullptr);
}

}  // namespace
}  // namespace brn::testing
