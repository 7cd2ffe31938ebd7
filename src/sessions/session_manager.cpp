/*
 * Maps session-wide handles to objects held by databases, forwards progress and messages to the
 * session's callbacks, and copies store files to and from streams. A handle index gives out
 * numbers from 1 to its capacity, keeping a bit per number and the database and handle each one
 * leads to, and looks the object up again in that database on each Find. The session's progress
 * object passes its calls back to the session, which hands them to whichever callbacks are set.
 * The store copies run through copyStoreFile, which owns the store, the progress bracket and the
 * stage messages around a loop of chunks.
 */
#include "sessions/session_manager.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "foundation/core/memory_stream.h"
#include "foundation/text/exception.h"
#include "foundation/text/number_text.h"
#include "foundation/text/string_helpers.h"

namespace brn {

namespace {

// Each pass of a copy moves at most this many bytes, and the work stream is sized to it once, so a
// copy needs memory for one chunk whatever the file's size.
constexpr int32_t kCopyChunkSize = 65536;

int32_t percentOf(int64_t done, int64_t total) {
  // An empty or negative total counts as complete. Otherwise the result is rounded to nearest,
  // e.g. 1 of 3 gives 33 and 2 of 3 gives 67.
  if (total <= 0) return 100;
  return int32_t(std::llround(double(done) / double(total) * 100.0));
}

// Ends the progress bracket however the work between leaves it.
class ProgressBracket {
 public:
  explicit ProgressBracket(TBRNSessionManager& session) : Session(session) {
    Session.BeginProgress();
  }
  ~ProgressBracket() { end(); }
  // Ends the bracket at most once. Calling it inside the try lets an EndProgress failure reach the
  // copy's handler as an ordinary exception; the destructor covers the path where copyChunks
  // throws.
  void end() {
    if (Open) Session.EndProgress();
    Open = false;
  }

 private:
  TBRNSessionManager& Session;
  bool Open = true;
};

// Runs one store file copy: opens the store, reports the stages and runs
// copyChunks inside a progress bracket with a chunk-sized work stream, then
// closes the store. copyChunks returns false when the user stopped the
// progress, which ends the copy without error. A store that fails to close
// after a good copy fails the copy; after a failed copy the copy's error is
// the one that reaches the caller.
template <typename CopyChunks>
void copyStoreFile(TBRNSessionManager& session, const std::string& storeName,
                   const std::string& fileName, CopyChunks copyChunks) {
  TBRNStoreManager* store = session.OpenStore(storeName, kBRNLockShared, false);
  bool proceed = true;
  try {
    // Stage 0 announces the copy before any byte moves; stage 1 or 2 follows on every path out.
    session.ReportStoreFileCopy(0, storeName, fileName);
    {
      ProgressBracket bracket(session);
      TBRNMemoryStream work;
      work.SetSize(kCopyChunkSize);
      proceed = copyChunks(store, work);
      bracket.end();
    }
  } catch (...) {
    try {
      session.CloseStore(store);
    } catch (...) {
      // Unwinding the copy's error, which is the one to report.
    }
    // The store is closed before the incomplete stage is reported, and then the copy's own
    // exception is rethrown.
    session.ReportStoreFileCopy(1, storeName, fileName);
    throw;
  }
  try {
    session.CloseStore(store);
  } catch (...) {
    session.ReportStoreFileCopy(1, storeName, fileName);
    throw;
  }
  // A stop by the user is reported as incomplete but raises nothing.
  session.ReportStoreFileCopy(proceed ? 2 : 1, storeName, fileName);
}

}  // namespace

TBRNSessionHandleIndex::TBRNSessionHandleIndex(int32_t capacity, TTable table) : table_(table) {
  // Handles are 1-based, so the bit set holds capacity bits, and a capacity below 1 would leave no
  // handle to give out.
  if (capacity < 1) throw std::invalid_argument("Session handle index capacity below 1");
  used_.SetSize(capacity);
}

bool TBRNSessionHandleIndex::IsUsed(int32_t sessionHandle) const {
  // Zero, negative numbers and numbers above the capacity are never in use, so every lookup below
  // can index targets_ at sessionHandle - 1 once this passes.
  return sessionHandle >= 1 && sessionHandle <= used_.Size && used_.IsBitSet(sessionHandle);
}

int32_t TBRNSessionHandleIndex::Add(TBRNDatabaseManager* database, int32_t handle) {
  // table_ is a member pointer chosen at construction, so one index class serves each kind of
  // database object; the object must already exist under handle.
  if (database == nullptr || (database->*table_).FindObject(handle) == nullptr) {
    throw std::logic_error("No database object under handle " + IntegerToString(handle));
  }
  // A linear scan: the same database and handle may hold only one session handle at a time.
  for (int32_t h = 1; h <= int32_t(targets_.size()); ++h) {
    const TBRNSessionHandleTarget& target = targets_[size_t(h - 1)];
    if (IsUsed(h) && target.Database == database && target.Handle == handle) {
      throw std::logic_error("Database object " + IntegerToString(handle) +
                             " already has the session handle " + IntegerToString(h));
    }
  }
  int32_t sessionHandle = 0;
  if (!used_.FindNextClear(sessionHandle)) {
    throw std::runtime_error(FormatText("Session handle capacity (%s) exceeded",
                                        {IntegerToString(used_.Size)}));
  }
  // targets_ grows only as far as the highest handle given, e.g. handle 5 with 3 targets resizes
  // to 5 and leaves slot 4 empty.
  if (sessionHandle > int32_t(targets_.size())) targets_.resize(size_t(sessionHandle));
  targets_[size_t(sessionHandle - 1)] = {database, handle};
  used_.SetBit(sessionHandle);
  ++count_;
  return sessionHandle;
}

TBRNSessionHandleTarget TBRNSessionHandleIndex::GetTarget(int32_t sessionHandle) const {
  return IsUsed(sessionHandle) ? targets_[size_t(sessionHandle - 1)] : TBRNSessionHandleTarget{};
}

// The object is looked up again in its database each time, so an object the database no longer
// holds yields nullptr rather than a stale pointer.
TBRNHandleObject* TBRNSessionHandleIndex::Find(int32_t sessionHandle) const {
  TBRNSessionHandleTarget target = GetTarget(sessionHandle);
  return target.Database == nullptr ? nullptr : (target.Database->*table_).FindObject(target.Handle);
}

TBRNSessionHandleTarget TBRNSessionHandleIndex::Remove(int32_t sessionHandle) {
  TBRNSessionHandleTarget target = GetTarget(sessionHandle);
  // A handle that is unused or retired has no database in its target, so nothing is cleared and
  // count_ is unchanged.
  if (target.Database != nullptr) {
    used_.ClearBit(sessionHandle);
    targets_[size_t(sessionHandle - 1)] = {};
    --count_;
  }
  return target;
}

void TBRNSessionHandleIndex::RemoveDatabase(const TBRNDatabaseManager* database) {
  for (int32_t h = 1; h <= int32_t(targets_.size()); ++h) {
    if (IsUsed(h) && targets_[size_t(h - 1)].Database == database) Remove(h);
  }
}

void TBRNSessionHandleIndex::Retire(int32_t sessionHandle) {
  // The bit stays set, so the number is not handed out again, while GetTarget, Find and NextLive
  // see no target; Remove cannot free it afterwards and count_ still counts it.
  if (IsUsed(sessionHandle)) targets_[size_t(sessionHandle - 1)] = {};
}

bool TBRNSessionHandleIndex::NextLive(int32_t& sessionHandle) const {
  // Starts after sessionHandle, with any negative start taken as 0, so starting at 0 yields the
  // first live handle; retired handles are skipped.
  for (int32_t h = std::max(sessionHandle, 0) + 1; h <= int32_t(targets_.size()); ++h) {
    if (IsUsed(h) && targets_[size_t(h - 1)].Database != nullptr) {
      sessionHandle = h;
      return true;
    }
  }
  return false;
}

TBRNSessionProgress::TBRNSessionProgress(TBRNSessionManager* session) : Session(session) {}

int32_t TBRNSessionProgress::GetTicks() {
  return Session->GetTicks();
}
int32_t TBRNSessionProgress::GetElapsedTicks(int32_t startTicks, int32_t stopTicks) {
  return Session->GetElapsedTicks(startTicks, stopTicks);
}
bool TBRNSessionProgress::DoProgress() {
  // The percent comes from the shared Info, set by the session's UpdateProgress or ForceProgress
  // before the call.
  return Session->DoProgress(Info->PercentDone);
}
void TBRNSessionProgress::DoBracketProgress() {
  Session->DoBracketProgress(Info->PercentDone);
}
void TBRNSessionProgress::DoStatusMessage(const std::string& text) {
  Session->DoStatusMessage(text);
}
void TBRNSessionProgress::DoLogMessage(const std::string& text) {
  Session->DoLogMessage(text);
}

TBRNSessionManager::TBRNSessionManager() : Progress(std::make_unique<TBRNSessionProgress>(this)) {}

TBRNSessionManager::~TBRNSessionManager() = default;

bool TBRNSessionManager::PromptLogin(std::string& userName, std::string& password, bool& proceed) {
  // False when no login callback is set or the callback leaves handled false.
  bool handled = false;
  if (Events.OnLogin) Events.OnLogin(handled, userName, password, proceed);
  return handled;
}

bool TBRNSessionManager::DoProgress(int32_t percentDone) {
  bool proceed = true;
  if (Events.OnProgress) Events.OnProgress(percentDone, proceed);
  // Either callback may stop the work; the check callback runs only while the first still lets it
  // proceed.
  if (proceed && Events.OnProgressCheck) Events.OnProgressCheck(percentDone, proceed);
  return proceed;
}

void TBRNSessionManager::DoBracketProgress(int32_t percentDone) {
  bool proceed = true;
  // A bracket step cannot be stopped: the callback's answer is dropped.
  if (Events.OnProgress) Events.OnProgress(percentDone, proceed);
}

void TBRNSessionManager::DoStatusMessage(const std::string& text) {
  if (Events.OnStatusMessage) Events.OnStatusMessage(text);
}

void TBRNSessionManager::DoLogMessage(const std::string& text) {
  if (Events.OnLogMessage) Events.OnLogMessage(text);
}

void TBRNSessionManager::RaiseStoreError(const std::string& storeName, const std::string& message) {
  // Every store error carries code 1306, with the store's name and the particular message.
  throw EBRNException(1306, FormatText("Error with the %s %s (%s)", {"store", storeName, message}));
}

void TBRNSessionManager::RaiseFileReadError(const std::string& storeName,
                                            const std::string& fileName) {
  RaiseStoreError(storeName, FormatText("Error reading from the file %s", {fileName}));
  // Keeps the method from returning normally should RaiseStoreError ever return.
  throw std::logic_error("RaiseStoreError returned");
}

void TBRNSessionManager::RaiseFileWriteError(const std::string& storeName,
                                             const std::string& fileName) {
  RaiseStoreError(storeName, FormatText("Error writing to the file %s", {fileName}));
  throw std::logic_error("RaiseStoreError returned");
}

void TBRNSessionManager::RaiseStreamReadError(const std::string& storeName,
                                              const std::string& fileName) {
  RaiseStoreError(storeName,
                  FormatText("Error reading the file %s from the input stream", {fileName}));
  throw std::logic_error("RaiseStoreError returned");
}

void TBRNSessionManager::RaiseStreamWriteError(const std::string& storeName,
                                               const std::string& fileName) {
  RaiseStoreError(storeName,
                  FormatText("Error writing the file %s to the output stream", {fileName}));
  throw std::logic_error("RaiseStoreError returned");
}

void TBRNSessionManager::OpenSession(const std::string& identity, const std::string& sessionName,
                                     const std::string& description) {
  Opened = true;
  Identity = identity;
  SessionName = sessionName;
  SessionDescription = description;
}

void TBRNSessionManager::CloseSession() {
  Opened = false;
}

void TBRNSessionManager::CloseDatabase(TBRNDatabaseManager*& database) {
  // A null database is a no-op.
  if (database == nullptr) return;
  // The handles go first: should the close fail part-way, no session-wide
  // handle is left leading to an object it may have freed.
  for (TBRNSessionHandleIndex* index : {&Scripts, &Procedures, &Statements, &Cursors})
    index->RemoveDatabase(database);
  database->CloseDatabase(false);
}

void TBRNSessionManager::CloseStore(TBRNStoreManager*& store) {
  if (store != nullptr) store->CloseStore(false);
}

void TBRNSessionManager::BeginProgress() {
  Progress->BeginProgress();
}

bool TBRNSessionManager::UpdateProgress(int32_t percentDone) {
  // The percent is stored before updating; CheckProgress updates with the percent already stored.
  Progress->Info->PercentDone = percentDone;
  return Progress->UpdateProgress();
}

bool TBRNSessionManager::CheckProgress() {
  return Progress->UpdateProgress();
}

bool TBRNSessionManager::ForceProgress(int32_t percentDone) {
  Progress->Info->PercentDone = percentDone;
  return Progress->ForceProgress();
}

void TBRNSessionManager::EndProgress() {
  Progress->EndProgress();
}

void TBRNSessionManager::StatusMessage(const std::string& text, bool insideOutermost) {
  Progress->StatusMessage(text, insideOutermost);
}

void TBRNSessionManager::LogMessage(const std::string& text) {
  Progress->LogMessage(text);
}

void TBRNSessionManager::DoScriptPause(int32_t line, const std::exception* error,
                                       bool atStatement) {
  // A pause raised while the application handles one reaches nobody.
  if (SuspendDepth != 0) return;
  // While the pause runs, Events is empty, so progress or messages raised by the application reach
  // no callback.
  SuspendEvents();
  struct Resume {
    TBRNSessionManager& Session;
    // Restores the callbacks even when the pause callback throws.
    ~Resume() { Session.ResumeEvents(); }
  } resume{*this};
  // A copy: the callback stays alive whatever the application does meanwhile.
  TBRNScriptPauseEvent pause = SavedEvents.OnScriptPause;
  if (pause) pause(line, error, atStatement);
}

void TBRNSessionManager::DoScriptEnd(int32_t first, int32_t second) {
  if (Events.OnScriptEnd) Events.OnScriptEnd(first, second);
}

// Suspensions nest: only the outermost saves and restores the callbacks, so
// that a pause inside a pause cannot overwrite the saved ones with nothing.
void TBRNSessionManager::SuspendEvents() {
  // The post-increment makes only the call at depth 0 save the callbacks.
  if (SuspendDepth++ != 0) return;
  SavedEvents = std::move(Events);
  Events = TBRNSessionEvents();
}

void TBRNSessionManager::ResumeEvents() {
  // An unmatched resume at depth 0 is ignored; the restore copies, so SavedEvents keeps the
  // callbacks.
  if (SuspendDepth == 0 || --SuspendDepth != 0) return;
  Events = SavedEvents;
}

void TBRNSessionManager::ReportStoreFileCopy(int32_t stage, const std::string& storeName,
                                             const std::string& fileName) {
  // Stage 0 is the start, 1 an incomplete copy, and any other value success.
  switch (stage) {
    case 0:
      StatusMessage(
          FormatText("%s the file %s in the %s %s...", {"Copying", fileName, "store", storeName}),
          false);
      break;
    case 1:
      StatusMessage(FormatText("The %s of the file %s in the %s %s did not complete",
                               {"copy", fileName, "store", storeName}),
                    false);
      break;
    default:
      StatusMessage(FormatText("The file %s in the %s %s was %s successfully",
                               {fileName, "store", storeName, "copied"}),
                    false);
      break;
  }
}

void TBRNSessionManager::SaveStoreFileToStream(const std::string& storeName,
                                               const std::string& fileName, TBRNStream& target) {
  copyStoreFile(*this, storeName, fileName, [&](TBRNStoreManager* store, TBRNMemoryStream& work) {
    bool proceed = true;
    // total is the file's size as the store reports it; the loop ends when that many bytes have
    // been read or the user stops.
    int64_t total = store->BeginReadFile(fileName);
    try {
      int64_t done = 0;
      while (proceed && done < total) {
        work.SetPosition(0);
        uint32_t n = store->ReadFile(work, kCopyChunkSize);
        // A read of nothing before the total is reached, or more than the buffer holds, cannot be
        // copied and ends the copy as a read error.
        if (n == 0 || n > uint32_t(kCopyChunkSize)) RaiseStreamReadError(storeName, fileName);
        done += n;
        // Progress is asked before the chunk is written, so a stop still writes the chunk just
        // read.
        proceed = UpdateProgress(percentOf(done, total));
        work.SetPosition(0);
        if (target.CopyFrom(work, n) != int64_t(n)) RaiseStreamWriteError(storeName, fileName);
      }
      store->EndReadFile();
    } catch (...) {
      try {
        store->CancelReadFile();
      } catch (...) {  // the copy's error is the one reported
      }
      throw;
    }
    return proceed;
  });
}

void TBRNSessionManager::SaveStreamToStoreFile(const std::string& storeName,
                                               const std::string& fileName, TBRNStream& source) {
  copyStoreFile(*this, storeName, fileName, [&](TBRNStoreManager* store, TBRNMemoryStream& work) {
    bool proceed = true;
    // Only the bytes from the source's position to its end are copied.
    int64_t total = source.GetSize() - source.GetPosition();
    store->BeginWriteFile(fileName);
    try {
      int64_t done = 0;
      while (proceed && done < total) {
        work.SetPosition(0);
        // The last chunk takes only what remains, e.g. 150000 bytes go as 65536, 65536 and 18928.
        int64_t want = std::min<int64_t>(kCopyChunkSize, total - done);
        int64_t n = work.CopyFrom(source, want);
        if (n <= 0) RaiseStreamReadError(storeName, fileName);
        done += n;
        proceed = UpdateProgress(percentOf(done, total));
        work.SetPosition(0);
        // A store that takes fewer bytes than given fails the copy, and the write is cancelled.
        if (store->WriteFile(work, uint32_t(n)) != uint32_t(n))
          RaiseStreamWriteError(storeName, fileName);
      }
      // Reached after the last chunk or after a stop by the user, and in both cases it ends the
      // write with the bytes copied so far.
      store->EndWriteFile();
    } catch (...) {
      try {
        store->CancelWriteFile();
      } catch (...) {  // the copy's error is the one reported
      }
      throw;
    }
    return proceed;
  });
}

}  // namespace brn
