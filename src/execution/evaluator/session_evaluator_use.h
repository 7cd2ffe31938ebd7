#pragma once

#include <atomic>
#include <cstdint>
#include <utility>

namespace brn {

class TBRNLocalSessionManager;

// Who may use a session's evaluator while a debug run of one of its scripts
// exists. From the moment DebugScript returns, and again from each
// StepOver, StepInto or Resume, until the run pauses or ends, the run owns
// the evaluator (its thread also holds the session lock while it runs).
// Anyone else about to use that evaluator (a statement, procedure or script
// handle, and every evaluation the session's evaluator makes on another
// thread: a cursor's row, a filter, a trigger of a cursor write) asks
// AwaitSessionEvaluator first and keeps the answer while it uses it; the
// run, before it goes on, waits until no such use is under way.
//
// The table is the process's: every function here may be called from any
// thread.

// A use of a session's evaluator by other than its debug run, from
// AwaitSessionEvaluator until the object goes: a debug run of the session
// that is to go on meanwhile waits for it to end. Moved, never copied.
class [[nodiscard]] TBRNSessionEvaluatorUse {
 public:
  explicit TBRNSessionEvaluatorUse(const TBRNLocalSessionManager* session) : session_(session) {}
  TBRNSessionEvaluatorUse(TBRNSessionEvaluatorUse&& other) noexcept
      : session_(std::exchange(other.session_, nullptr)) {}
  TBRNSessionEvaluatorUse(const TBRNSessionEvaluatorUse&) = delete;
  TBRNSessionEvaluatorUse& operator=(const TBRNSessionEvaluatorUse&) = delete;
  TBRNSessionEvaluatorUse& operator=(TBRNSessionEvaluatorUse&&) = delete;
  ~TBRNSessionEvaluatorUse();

  // Whether the use is counted (a debug run of the session exists and the
  // caller is not its thread).
  bool Counted() const { return session_ != nullptr; }

 private:
  // The session whose use is counted; nullptr when none is.
  const TBRNLocalSessionManager* session_;
};

// Waits while a debug run of session owns its evaluator (10 ms apart, 100
// tries) and raises 506 "Cannot lock the session manager (ID: <id>)" when
// the run keeps it. Answers at once, counting nothing, when no debug run of
// the session exists or when called on the run's own thread.
TBRNSessionEvaluatorUse AwaitSessionEvaluator(const TBRNLocalSessionManager& session);

// Whether the calling thread is a debug run counted in runs (an evaluator's
// DebugRuns), from the Take of its claim to the end it disowns: such a
// thread's own evaluations pass without the table's lock, as
// AwaitSessionEvaluator would let them pass.
bool IsDebugRunThreadOf(const std::atomic<int32_t>& runs) noexcept;

// One debug run's entry in the table, held by the run's thread object.
// runs is the number of the session's debug runs in the table, which its
// evaluator reads without the table's lock to let every evaluation pass
// at once while there is none; it outlives the claim.
class TBRNEvaluatorClaim {
 public:
  TBRNEvaluatorClaim(const TBRNLocalSessionManager& session, std::atomic<int32_t>& runs);
  // Disown(true).
  ~TBRNEvaluatorClaim();
  TBRNEvaluatorClaim(const TBRNEvaluatorClaim&) = delete;
  TBRNEvaluatorClaim& operator=(const TBRNEvaluatorClaim&) = delete;

  // On the controller's thread, before the run starts or goes on from a
  // pause: the evaluator is the run's from here. Nothing once it ended.
  void Claim();
  // On the run's thread: the run owns the evaluator and is known by this
  // thread, unless another use is under way (false, nothing changed) or the
  // run ended.
  bool Take();
  // The run no longer owns the evaluator: it paused, or (ended) it ended
  // and claims no more.
  void Disown(bool ended) noexcept;

 private:
  // Puts the run's entry in the table when absent. Under the table's lock.
  void enter();

  const TBRNLocalSessionManager& session_;
  std::atomic<int32_t>& runs_;
  // Guarded by the table's lock.
  bool ended_ = false;
};

}  // namespace brn
