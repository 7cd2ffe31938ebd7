/*
 * Tests the runtime's synchronization and thread pieces: the interlocked counter helpers, the
 * read-write and reentrant critical sections, the self-resetting event, the TBRNThread lifecycle
 * and priorities, and the platform thread calls beneath them. A replacement sched_yield counts
 * every yield the process makes, so a test can prove that an uncontended atomic increment never
 * yields. The thread tests derive RecordingThread. Its Execute can bump a shared counter, poll
 * Terminated or throw, and otherwise sets ReturnValue to 42, so WaitFor's result shows whether
 * Execute ran to its end. Short sleeps check that a thread is still blocked, and Eventually or
 * LongWaitMs wait for work that must finish.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <thread>
#include <vector>

#include "foundation/runtime/event.h"
#include "foundation/runtime/interlocked.h"
#include "foundation/runtime/sections.h"
#include "foundation/runtime/thread.h"
#include "platform/system_info.h"
#include "platform/threads.h"
#include "foundation/wait_test_support.h"

// Counts the yields of this test program: a definition in the executable
// takes the place of the C library's for every caller.
static std::atomic<int64_t> gYieldCalls{0};
// Calls the kernel directly through syscall, so counting never recurses into this same function.
// Relaxed order is enough because the count is only compared on the thread that made the
// increments, or after joins.
extern "C" int sched_yield() noexcept {
  gYieldCalls.fetch_add(1, std::memory_order_relaxed);
  return int(syscall(SYS_sched_yield));
}

namespace brn {
namespace {

using testing::Eventually;
using testing::LongWaitMs;

using Clock = std::chrono::steady_clock;

// CompareExchangeInteger returns the old value every time and stores only on a match. Its
// arguments are the new value, then the comparand. In the second case the comparand 6 differs from
// 5, so 5 stays. The last case shows INT32_MAX compares like any other value.
TEST(InterlockedTest, CompareExchangeStoresOnlyOnMatch) {
  struct Case {
    int32_t start, newValue, comparand, expectedAfter;
  } cases[] = {{5, 7, 5, 7}, {5, 7, 6, 5}, {-1, 0, -1, 0}, {INT32_MAX, 1, INT32_MAX, 1}};
  for (const Case& c : cases) {
    std::atomic<int32_t> target{c.start};
    EXPECT_EQ(CompareExchangeInteger(target, c.newValue, c.comparand), c.start);
    EXPECT_EQ(target.load(), c.expectedAfter) << c.start << " " << c.comparand;
  }
}

// The counter is passed by reference and set to the value returned. A sum past INT32_MAX restarts
// at the step itself: INT32_MAX + 5 gives 5, and INT32_MAX - 1 + 5 gives 5 as well. INT32_MAX - 1
// + 1 lands exactly on INT32_MAX without restarting.
TEST(InterlockedTest, IncrementCounterRestartsInsteadOfOverflowing) {
  struct Case {
    int32_t counter, step, expected;
  } cases[] = {
      {0, 1, 1},
      {10, 3, 13},
      {INT32_MAX, 1, 1},
      {INT32_MAX - 1, 1, INT32_MAX},
      {INT32_MAX, 5, 5},
      // Passing the top never turns the counter negative.
      {INT32_MAX - 1, 5, 5},
  };
  for (const Case& c : cases) {
    int32_t counter = c.counter;
    EXPECT_EQ(IncrementCounter(counter, c.step), c.expected) << c.counter << " + " << c.step;
    EXPECT_EQ(counter, c.expected);
  }
}

// The atomic form keeps the restart rule: INT32_MAX + 7 restarts at 7, and 100 single steps then
// reach 107.
TEST(InterlockedTest, AtomicIncrementCounterRestartsAndLosesNoIncrement) {
  std::atomic<int32_t> top{INT32_MAX};
  EXPECT_EQ(AtomicIncrementCounter(top, 7), 7);
  EXPECT_EQ(top.load(), 7);

  // An increment nobody races gives the processor away not once.
  int64_t yieldsBefore = gYieldCalls.load();
  for (int i = 0; i < 100; ++i) AtomicIncrementCounter(top, 1);
  EXPECT_EQ(top.load(), 107);
  // The yield count stays put only if every increment succeeded at its first compare-and-swap. A
  // retry that yielded would raise it.
  EXPECT_EQ(gYieldCalls.load(), yieldsBefore);

  // Eight threads of 500 increments must total exactly 4000, so one lost update shows as a smaller
  // count.
  std::atomic<int32_t> counter{0};
  constexpr int threads = 8, perThread = 500;
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&] {
      for (int i = 0; i < perThread; ++i) AtomicIncrementCounter(counter, 1);
    });
  }
  for (auto& w : workers) w.join();
  EXPECT_EQ(counter.load(), threads * perThread);
}

// The counter's value is the lock state. -1 means a writer holds it, a positive value counts
// readers, and 0 means free.
TEST(InterlockedTest, ReadAndWriteCountersFollowTheirStates) {
  std::atomic<int32_t> counter{-1};  // a writer holds it
  // One try never sleeps, however long the wait would be: a wait of ten
  // minutes, far past the bound.
  auto start = Clock::now();
  EXPECT_FALSE(TryBeginReadCounter(counter, 1, 600000));
  EXPECT_LT(Clock::now() - start, testing::WaitBound(std::chrono::milliseconds(100)));
  // More tries with a short wait, or zero tries and zero wait, still fail while a writer holds the
  // counter. EndReadCounter refuses to act on the writer's -1.
  EXPECT_FALSE(TryBeginReadCounter(counter, 3, 1));
  EXPECT_FALSE(TryBeginReadCounter(counter, 0, 0));
  EXPECT_FALSE(EndReadCounter(counter));
  EXPECT_EQ(counter.load(), -1);

  // From free, two reads stack to 2. A writer cannot enter while readers remain, and
  // EndWriteCounter refuses a counter that holds readers instead of a writer.
  counter = 0;
  EXPECT_TRUE(TryBeginReadCounter(counter, 1, 0));
  EXPECT_TRUE(TryBeginReadCounter(counter, 1, 0));
  EXPECT_EQ(counter.load(), 2);
  EXPECT_FALSE(TryBeginWriteCounter(counter, 2, 1));
  EXPECT_FALSE(EndWriteCounter(counter));
  EXPECT_TRUE(EndReadCounter(counter));
  EXPECT_TRUE(EndReadCounter(counter));
  // A third EndReadCounter on 0 fails and leaves 0. Going below zero would look like a writer.
  EXPECT_FALSE(EndReadCounter(counter));
  EXPECT_EQ(counter.load(), 0);
  // A write takes the counter from 0 to -1 and shuts out a second writer. Ending it twice fails
  // the second time.
  EXPECT_TRUE(TryBeginWriteCounter(counter, 1, 0));
  EXPECT_EQ(counter.load(), -1);
  EXPECT_FALSE(TryBeginWriteCounter(counter, 1, 0));
  EXPECT_TRUE(EndWriteCounter(counter));
  EXPECT_EQ(counter.load(), 0);
  EXPECT_FALSE(EndWriteCounter(counter));
}

// Writers change two plain fields that readers must always see equal; a lock
// that lets a reader or a second writer in shows up here (and under TSan).
TEST(ReadWriteSectionTest, ExcludesWritersFromReadersAndEachOther) {
  TBRNReadWriteSection section;
  int64_t first = 0, second = 0;
  std::atomic<bool> torn{false};
  std::vector<std::thread> workers;
  for (int t = 0; t < 4; ++t) {
    workers.emplace_back([&] {
      for (int i = 0; i < 300; ++i) {
        ASSERT_TRUE(section.BeginWrite(0));
        ++first;
        // The yield between the two increments widens the window in which a reader, or a second
        // writer let in wrongly, would see the fields differ.
        std::this_thread::yield();
        ++second;
        ASSERT_TRUE(section.EndWrite());
      }
    });
    workers.emplace_back([&] {
      for (int i = 0; i < 300; ++i) {
        ASSERT_TRUE(section.BeginRead(0));
        // Reads the plain fields without atomics; only the section keeps this from being a data
        // race.
        if (first != second) torn = true;
        ASSERT_TRUE(section.EndRead());
      }
    });
  }
  for (auto& w : workers) w.join();
  EXPECT_FALSE(torn);
  EXPECT_EQ(first, 4 * 300);
  // Every Begin was matched by an End, so the counter must be back at free.
  EXPECT_EQ(section.Counter.load(), 0);
}

// One reader holds the section, so the writer thread's BeginWrite must block until EndRead brings
// the count back to zero.
TEST(ReadWriteSectionTest, WriterWaitsForTheLastReader) {
  TBRNReadWriteSection section;
  ASSERT_TRUE(section.BeginRead(1));
  std::atomic<bool> written{false};
  std::thread writer([&] {
    section.BeginWrite(1);
    written = true;
    section.EndWrite();
  });
  // 30 ms gives the writer time to reach BeginWrite; had it got past, written would already be
  // true.
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_FALSE(written);  // never true while the reader holds it
  EXPECT_TRUE(section.EndRead());
  writer.join();
  EXPECT_TRUE(written);
}

// Enter twice and Leave once leaves this thread holding the section one level deep. Another
// thread's Enter must block until the second Leave.
TEST(CriticalSectionTest, IsReentrantAndExcludesOtherThreads) {
  TBRNCriticalSection section;
  section.Enter();
  section.Enter();
  section.Leave();
  std::atomic<bool> entered{false};
  std::thread other([&] {
    section.Enter();
    entered = true;
    section.Leave();
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_FALSE(entered);  // still held once by this thread
  section.Leave();
  other.join();
  EXPECT_TRUE(entered);

  int64_t shared = 0;
  std::vector<std::thread> workers;
  for (int t = 0; t < 4; ++t) {
    workers.emplace_back([&] {
      for (int i = 0; i < 1000; ++i) {
        // std::lock_guard compiles because the section offers lock and unlock. The nested guard
        // tests re-entry under contention. 4 threads times 1000 reach 4000 only if no increment
        // overlapped.
        std::lock_guard guard(section);
        std::lock_guard again(section);
        ++shared;
      }
    });
  }
  for (auto& w : workers) w.join();
  EXPECT_EQ(shared, 4000);
}

// A brief entrant spins, then yields, then sleeps: whichever way it waits,
// it enters only once the holder has left, and brief entries from more
// threads than processors lose no update.
TEST(CriticalSectionTest, BriefEntryWaitsOutALongHolderAndExcludesOthers) {
  TBRNCriticalSection section;
  section.Enter();
  std::atomic<bool> entered{false};
  std::thread brief([&] {
    TBRNBriefSectionGuard guard(section);
    entered = true;
  });
  // Long past the spin and the yields: the entrant is asleep by now.
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_FALSE(entered);
  section.Leave();
  brief.join();
  EXPECT_TRUE(entered);

  // Twice the processors plus two gives more runnable threads than processors, so some entrants
  // must move past spinning into yielding or sleeping. If hardware_concurrency reports 0, this
  // still makes two threads.
  const int threads = int(std::thread::hardware_concurrency()) * 2 + 2;
  int64_t shared = 0;
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        TBRNBriefSectionGuard guard(section);
        // The inner guard must see that this thread already holds the section and not wait on
        // itself.
        TBRNBriefSectionGuard again(section);  // re-entered by its holder
        ++shared;
      }
    });
  }
  for (auto& w : workers) w.join();
  EXPECT_EQ(shared, int64_t(threads) * 2000);
}

// WaitFor returns false on timeout and true when it takes a signal. The wait that takes the signal
// clears it, so the next WaitFor(0) fails.
TEST(EventTest, ResetsItselfAfterReleasingOneWait) {
  TBRNEvent event;
  EXPECT_FALSE(event.WaitFor(0));
  EXPECT_FALSE(event.WaitFor(5));
  event.Signal();
  event.Signal();  // signals do not accumulate
  EXPECT_TRUE(event.WaitFor(0));
  EXPECT_FALSE(event.WaitFor(0));

  // The signal arrives after the wait has begun, so this checks that a blocked waiter is woken,
  // not only that a pending signal is seen.
  std::thread signaller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    event.Signal();
  });
  EXPECT_TRUE(event.WaitFor(LongWaitMs));
  signaller.join();
  EXPECT_FALSE(event.WaitFor(0));
}

// A thread whose work and end are recorded for the test.
class RecordingThread : public TBRNThread {
 public:
  // executed, when given, counts the calls to Execute. raise makes Execute throw before setting
  // ReturnValue. loopUntilTerminated keeps Execute running until Terminate is requested.
  explicit RecordingThread(std::atomic<int>* executed = nullptr, bool raise = false,
                           bool loopUntilTerminated = false)
      : executed(executed), raise(raise), loopUntilTerminated(loopUntilTerminated) {}
  // TerminateAndWait runs first, so Execute is done with the members before they go. destroyed is
  // signalled last, which lets a test see that a FreeOnTerminate thread deleted itself.
  ~RecordingThread() override {
    TerminateAndWait();
    if (destroyed != nullptr) destroyed->Signal();
  }

  std::atomic<int>* executed;
  bool raise;
  bool loopUntilTerminated;
  TBRNEvent* destroyed = nullptr;

 protected:
  void Execute() override {
    if (executed != nullptr) ++*executed;
    while (loopUntilTerminated && !Terminated)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (raise) throw std::runtime_error("failed");
    // 42 marks a normal end. The throwing path skips it, and the tests then expect WaitFor to give
    // 0.
    ReturnValue = 42;
  }
};

// A new thread is suspended once, at the default priority value 3, with no system thread or handle
// yet. Leaving scope without Resume must not run Execute.
TEST(ThreadTest, SuspendedThreadDestroyedWithoutResumeNeverStarts) {
  std::atomic<int> executed{0};
  {
    RecordingThread thread(&executed);
    EXPECT_TRUE(thread.Suspended);
    EXPECT_EQ(thread.SuspendCount, 1);
    EXPECT_EQ(thread.Priority, 3);
    EXPECT_FALSE(thread.Created);
    EXPECT_EQ(thread.Handle, nullptr);
  }
  EXPECT_EQ(executed.load(), 0);
}

// Resume creates and starts the system thread. WaitFor joins it and returns ReturnValue, and a
// second WaitFor gives the stored result again. OnTerminate records the system thread id it runs
// on, to compare with ThreadID and with the test thread's id.
TEST(ThreadTest, ResumeRunsExecuteAndWaitForGivesTheExitCode) {
  std::atomic<int> executed{0};
  std::atomic<uint32_t> terminateThreadId{0};
  RecordingThread thread(&executed);
  thread.OnTerminate = [&](TBRNThread* sender) {
    EXPECT_EQ(sender, &thread);
    terminateThreadId = SystemThreadId();
  };
  thread.Resume();
  EXPECT_FALSE(thread.Suspended);
  EXPECT_TRUE(thread.Created);
  EXPECT_NE(thread.ThreadID, 0u);
  EXPECT_EQ(thread.WaitFor(), 42);
  EXPECT_EQ(thread.WaitFor(), 42);  // a second wait reads the same result
  EXPECT_EQ(executed.load(), 1);
  EXPECT_TRUE(thread.Finished);
  // OnTerminate ran on the thread itself.
  EXPECT_EQ(terminateThreadId.load(), thread.ThreadID);
  EXPECT_NE(terminateThreadId.load(), SystemThreadId());
  // Resume after the thread has finished must not run Execute again, so the count stays 1.
  thread.Resume();  // nothing more to resume
  EXPECT_EQ(executed.load(), 1);
}

// The exception escapes Execute, yet the process survives. OnTerminate still runs, and the exit
// code is 0 because ReturnValue was never set.
TEST(ThreadTest, ExceptionInExecuteEndsTheThreadSilently) {
  std::atomic<int> executed{0};
  std::atomic<bool> terminated{false};
  RecordingThread thread(&executed, true);
  thread.OnTerminate = [&](TBRNThread*) { terminated = true; };
  thread.Resume();
  EXPECT_EQ(thread.WaitFor(), 0);
  EXPECT_TRUE(terminated);
  EXPECT_TRUE(thread.Finished);
}

// Terminate before the first Resume sets Terminated, so the started thread skips Execute but still
// calls OnTerminate.
TEST(ThreadTest, TerminatedBeforeStartSkipsExecute) {
  std::atomic<int> executed{0};
  std::atomic<bool> terminated{false};
  RecordingThread thread(&executed);
  thread.OnTerminate = [&](TBRNThread*) { terminated = true; };
  thread.Terminate();
  thread.Resume();
  thread.WaitFor();
  EXPECT_EQ(executed.load(), 0);
  EXPECT_TRUE(terminated);
}

TEST(ThreadTest, DestroyingARunningThreadTerminatesAndWaitsForIt) {
  std::atomic<int> executed{0};
  auto* thread = new RecordingThread(&executed, false, true);
  thread->Resume();
  // Waiting until Execute has begun makes delete meet a running thread, not a suspended one.
  ASSERT_TRUE(Eventually([&] { return executed.load() == 1; }));
  delete thread;  // returns only once the polling loop has seen Terminated
  EXPECT_EQ(executed.load(), 1);
}

TEST(ThreadTest, FreeOnTerminateThreadFreesItself) {
  TBRNEvent destroyed;
  std::atomic<int> executed{0};
  auto* thread = new RecordingThread(&executed);
  // With FreeOnTerminate the thread deletes itself after Execute. The destructor's signal on
  // destroyed is the only way to see it, and thread must not be touched afterwards.
  thread->FreeOnTerminate = true;
  thread->destroyed = &destroyed;
  thread->Resume();
  EXPECT_TRUE(destroyed.WaitFor(LongWaitMs));
  EXPECT_EQ(executed.load(), 1);
}

// Priority 7 is rejected with invalid_argument. Priority 1 is stored while the thread is suspended
// and shows as a higher nice value once it runs. The comparison is skipped when the process is
// already at 19, the highest nice.
TEST(ThreadTest, BelowNormalPriorityRaisesTheNiceValue) {
  std::atomic<int> executed{0};
  RecordingThread thread(&executed, false, true);
  EXPECT_THROW(thread.SetPriority(7), std::invalid_argument);
  thread.SetPriority(1);  // stored, applied when the thread starts
  thread.Resume();
  errno = 0;
  // On Linux, getpriority with PRIO_PROCESS accepts a thread id and reads that one thread's nice.
  // errno is cleared first because -1 is a valid nice value.
  int nice = getpriority(PRIO_PROCESS, thread.ThreadID);
  ASSERT_EQ(errno, 0);
  errno = 0;
  int ownNice = getpriority(PRIO_PROCESS, 0);
  if (ownNice < 19) {
    EXPECT_GT(nice, ownNice);
  }
  thread.SetPriority(5);  // above normal is not granted; no error either
  // Terminate ends the polling loop, so WaitFor can return.
  thread.Terminate();
  thread.WaitFor();
}

// Priorities are relative to the process, not to the thread that creates the
// thread: a below-normal thread started by a below-normal timer thread is
// just below normal, not twice as low.
TEST(ThreadTest, PriorityIsRelativeToTheProcessNotToTheCreator) {
  class NiceReadingThread : public TBRNThread {
   public:
    explicit NiceReadingThread(uint8_t priority) { SetPriority(priority); }
    ~NiceReadingThread() override { TerminateAndWait(); }
    std::atomic<int> nice{0};
    std::atomic<int> childNice{0};
    bool spawnChild = false;

   protected:
    void Execute() override {
      // On Linux, getpriority with 0 reads the calling thread's own nice value.
      nice = getpriority(PRIO_PROCESS, 0);
      if (!spawnChild) return;
      // The child is created from inside the thread that is already lowered, and asks for the same
      // priority 2.
      NiceReadingThread child(2);
      child.Resume();
      child.WaitFor();
      childNice = child.nice.load();
    }
  };
  int processNice = getpriority(PRIO_PROCESS, static_cast<id_t>(getpid()));
  // The test needs room above the process's nice value for a lowered thread to show a difference.
  if (processNice > 9) GTEST_SKIP() << "no room below this process's priority";
  NiceReadingThread parent(2);
  parent.spawnChild = true;
  parent.Resume();
  parent.WaitFor();
  EXPECT_GT(parent.nice.load(), processNice);
  // Equal values show the child's offset was taken from the process and not added on top of the
  // parent's.
  EXPECT_EQ(parent.childNice.load(), parent.nice.load());
}

TEST(ThreadTest, ThreadErrorsRaiseWithTheSystemTextAndCode) {
  // Code 0 passes silently. A nonzero code raises runtime_error, whose text starts with the fixed
  // prefix and holds the code in parentheses.
  EXPECT_NO_THROW(TBRNThread::CheckThreadError(0));
  try {
    TBRNThread::CheckThreadError(EDEADLK);
    FAIL() << "no exception";
  } catch (const std::runtime_error& e) {
    std::string message = e.what();
    EXPECT_EQ(message.rfind("Thread error: ", 0), 0u) << message;
    EXPECT_NE(message.find("(" + std::to_string(EDEADLK) + ")"), std::string::npos) << message;
  }

  // A thread that waits for itself gets the error instead of hanging.
  class SelfWaitingThread : public TBRNThread {
   public:
    std::atomic<bool> raised{false};

   protected:
    void Execute() override {
      try {
        // Waiting on its own thread could never end, so the test expects WaitFor to raise. It is
        // caught here so Execute returns and the outer WaitFor can finish.
        WaitFor();
      } catch (const std::runtime_error&) {
        raised = true;
      }
    }
  } thread;
  thread.Resume();
  thread.WaitFor();
  EXPECT_TRUE(thread.raised);
}

// A platform thread created suspended gets an id at once but runs its routine only after
// PlatformResumeThread. PlatformWaitForThread gives the routine's return value, and
// PlatformCloseThread releases the handle.
TEST(PlatformThreadsTest, SuspendedPlatformThreadStartsAtFirstResume) {
  // static because the routine is a captureless lambda turned into a function pointer, which
  // cannot reach locals.
  static std::atomic<int> runs{0};
  // Reset because the static survives repeated runs of the test.
  runs = 0;
  TPlatformThread* thread = nullptr;
  uint32_t threadId = 0;
  auto routine = [](void*) -> int32_t {
    ++runs;
    return 7;
  };
  ASSERT_EQ(PlatformCreateThread(routine, nullptr, true, thread, threadId), 0);
  EXPECT_NE(threadId, 0u);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(runs.load(), 0);  // never before the resume
  ASSERT_EQ(PlatformResumeThread(thread), 0);
  int32_t exitCode = 0;
  ASSERT_EQ(PlatformWaitForThread(thread, exitCode), 0);
  EXPECT_EQ(exitCode, 7);
  EXPECT_EQ(runs.load(), 1);
  PlatformCloseThread(thread);
}

}  // namespace
}  // namespace brn
