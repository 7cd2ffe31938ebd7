#include "execution/evaluator/session_evaluator_use.h"

#include <mutex>
#include <thread>
#include <unordered_map>

#include "foundation/text/exception.h"
#include "foundation/text/number_text.h"
#include "foundation/text/string_helpers.h"
#include "foundation/text/environment.h"
#include "sessions/local/local_session_manager.h"

namespace brn {
namespace {

// How long a use waits for a running debug run to pause: tries, 10 ms apart.
constexpr uint32_t kEvaluatorLockTries = 100;
constexpr int32_t kEvaluatorLockWaitMs = 10;

// The debug runs of the process, each with its session: whether the run
// owns the session's evaluator now (claimed by the controller or held by
// the run's thread; not while paused) and the run's thread once it took
// the session (a default ID before); and, per session, how many uses of it
// by others are under way (statements while its runs are paused, or begun
// before a run took it). Count: how many entries Runs holds, written under
// Mutex and read without it, so that every statement of every session does
// not queue on the one mutex of the process while no debug run exists.
struct TEvaluatorRun {
  const TBRNLocalSessionManager* Session = nullptr;
  std::thread::id Thread;
  bool Owning = false;
};

struct TEvaluatorOwners {
  std::mutex Mutex;
  std::unordered_map<const TBRNEvaluatorClaim*, TEvaluatorRun> Runs;
  std::unordered_map<const TBRNLocalSessionManager*, int32_t> Users;
  std::atomic<size_t> Count{0};
};

TEvaluatorOwners& evaluatorOwners() {
  static TEvaluatorOwners owners;
  return owners;
}

// The runs counter of the debug run the calling thread is, from its Take to
// its ended Disown; nullptr on every other thread.
thread_local const std::atomic<int32_t>* runThreadOf = nullptr;

}  // namespace

bool IsDebugRunThreadOf(const std::atomic<int32_t>& runs) noexcept {
  return runThreadOf == &runs;
}

TBRNSessionEvaluatorUse AwaitSessionEvaluator(const TBRNLocalSessionManager& session) {
  TEvaluatorOwners& owners = evaluatorOwners();
  for (uint32_t tried = 0;;) {
    if (owners.Count.load(std::memory_order_acquire) == 0) return TBRNSessionEvaluatorUse(nullptr);
    {
      std::lock_guard<std::mutex> guard(owners.Mutex);
      bool owned = false;
      bool hasRun = false;
      for (const auto& [claim, run] : owners.Runs) {
        if (run.Session != &session) continue;
        // A run's own statements, and its pause callback's.
        if (run.Thread == std::this_thread::get_id()) return TBRNSessionEvaluatorUse(nullptr);
        hasRun = true;
        owned = owned || run.Owning;
      }
      if (!hasRun) return TBRNSessionEvaluatorUse(nullptr);
      if (!owned) {
        ++owners.Users[&session];
        return TBRNSessionEvaluatorUse(&session);
      }
    }
    if (++tried >= kEvaluatorLockTries)
      throw EBRNException(506, FormatText("Cannot lock the session manager (ID: %s)",
                                          {IntegerToString(session.Handle)}));
    SleepMilliseconds(kEvaluatorLockWaitMs);
  }
}

TBRNSessionEvaluatorUse::~TBRNSessionEvaluatorUse() {
  if (session_ == nullptr) return;
  TEvaluatorOwners& owners = evaluatorOwners();
  std::lock_guard<std::mutex> guard(owners.Mutex);
  auto found = owners.Users.find(session_);
  if (found != owners.Users.end() && --found->second <= 0) owners.Users.erase(found);
}

TBRNEvaluatorClaim::TBRNEvaluatorClaim(const TBRNLocalSessionManager& session,
                                       std::atomic<int32_t>& runs)
    : session_(session), runs_(runs) {}

TBRNEvaluatorClaim::~TBRNEvaluatorClaim() {
  Disown(true);
}

void TBRNEvaluatorClaim::enter() {
  TEvaluatorOwners& owners = evaluatorOwners();
  const auto [entry, added] = owners.Runs.try_emplace(this);
  entry->second.Session = &session_;
  if (!added) return;
  runs_.fetch_add(1, std::memory_order_acq_rel);
  owners.Count.store(owners.Runs.size(), std::memory_order_release);
}

void TBRNEvaluatorClaim::Claim() {
  TEvaluatorOwners& owners = evaluatorOwners();
  std::lock_guard<std::mutex> guard(owners.Mutex);
  if (ended_) return;
  enter();
  owners.Runs[this].Owning = true;
}

bool TBRNEvaluatorClaim::Take() {
  TEvaluatorOwners& owners = evaluatorOwners();
  std::lock_guard<std::mutex> guard(owners.Mutex);
  if (ended_) return false;
  // A use begun while the run was paused (or before it) ends first: a local
  // statement holds no session lock.
  if (owners.Users.find(&session_) != owners.Users.end()) return false;
  enter();
  TEvaluatorRun& run = owners.Runs[this];
  run.Thread = std::this_thread::get_id();
  run.Owning = true;
  runThreadOf = &runs_;
  return true;
}

void TBRNEvaluatorClaim::Disown(bool ended) noexcept {
  TEvaluatorOwners& owners = evaluatorOwners();
  std::lock_guard<std::mutex> guard(owners.Mutex);
  if (ended) ended_ = true;
  if (ended && runThreadOf == &runs_) runThreadOf = nullptr;
  auto found = owners.Runs.find(this);
  if (found == owners.Runs.end()) return;
  if (!ended) {
    found->second.Owning = false;
    return;
  }
  owners.Runs.erase(found);
  runs_.fetch_sub(1, std::memory_order_acq_rel);
  owners.Count.store(owners.Runs.size(), std::memory_order_release);
}

}  // namespace brn
