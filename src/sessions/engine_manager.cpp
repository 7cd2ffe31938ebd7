/*
 * Implements the process's engine: it owns the environment, settings and file managers, keeps the
 * table of live sessions, issues timestamps and forwards password changes to a host sink. Sessions
 * register themselves in their constructor and leave the table in their destructor. Changes to the
 * table happen under the write bracket and lookups under the read bracket. A session's own lock is
 * tried once inside the read bracket, and any waiting happens after the bracket is left, so
 * writers are not blocked by a sleeper. Start and Stop wrap the DoStart and DoStop hooks and keep
 * Active in step with them.
 */
#include "sessions/engine_manager.h"

#include <exception>
#include <mutex>

#include "foundation/files/memory_file_manager.h"
#include "foundation/files/os_file_manager.h"
#include "foundation/text/collation.h"
#include "foundation/text/environment.h"
#include "foundation/text/exception.h"
#include "foundation/text/number_text.h"
#include "foundation/text/string_helpers.h"
#include "foundation/types/date_time.h"
#include "platform/os_file.h"

namespace brn {

namespace {

constexpr int32_t kReadWaitMs = 1;
constexpr int32_t kWriteWaitMs = 2;

// Leaves the session table's read bracket however the scope ends.
class ReadBracket {
 public:
  // Enters the read bracket on construction; leave lets a caller release it early, before
  // sleeping, and Held keeps the destructor from releasing it a second time.
  explicit ReadBracket(TBRNEngineManager& engine) : Engine(engine) { Engine.BeginReadSessions(); }
  ~ReadBracket() { leave(); }
  void leave() {
    if (Held) Engine.EndReadSessions();
    Held = false;
  }

 private:
  TBRNEngineManager& Engine;
  bool Held = true;
};

// Holds the write bracket for the whole scope, with no early release.
class WriteBracket {
 public:
  explicit WriteBracket(TBRNEngineManager& engine) : Engine(engine) { Engine.BeginWriteSessions(); }
  ~WriteBracket() { Engine.EndWriteSessions(); }

 private:
  TBRNEngineManager& Engine;
};

}  // namespace

// Members are built in header declaration order, so Environment exists before the managers and
// settings that are given its pointer.
TBRNEngineManager::TBRNEngineManager()
    : Environment(std::make_unique<TBRNEnvironment>()),
      MemoryDatabaseFileManager(std::make_unique<TBRNMemoryFileManager>(Environment.get())),
      InternalFileManager(std::make_unique<TBRNMemoryFileManager>(Environment.get())),
      Settings(std::make_unique<TBRNEngineManagerSettings>(this, Environment->GetTempPath())),
      LastTimestamp(CurrentTimestamp(false)) {
  // Virtual calls made during base construction resolve to this class's factories, which is why a
  // derived engine calls CreateFileManagers again.
  CreateFileManagers();
  // Every handle 0..capacity gets its lock counter now.
  Sessions.ExtendCount(Sessions.Capacity() + 1);
}

TBRNEngineManager::~TBRNEngineManager() {
  try {
    Stop();
  } catch (...) {
    // A destructor cannot report; the sessions are freed below regardless.
  }
  // Runs even when Stop returned at once on an inactive engine, so sessions of a never-started
  // engine are freed too.
  ClearSessions();
  // A closed engine leaves no descriptor on the files it deleted.
  OSFinishDeletedFileCloses();
}

void TBRNEngineManager::CreateFileManagers() {
  FileManager = CreateFileManager();
  LargeFileManager = CreateLargeFileManager();
}

std::unique_ptr<TBRNFileManager> TBRNEngineManager::CreateFileManager() {
  return std::make_unique<TBRNEngineOSFileManager>(Environment.get(), this);
}

std::unique_ptr<TBRNFileManager> TBRNEngineManager::CreateLargeFileManager() {
  return std::make_unique<TBRNEngineLargeOSFileManager>(Environment.get(), this);
}

void TBRNEngineManager::DoStop() {
  ClearSessions();
}

// Never returns; the session lock paths rely on this to leave their retry loops.
void TBRNEngineManager::RaiseSessionLockError(int32_t sessionId) {
  throw EBRNException(
      506, FormatText("Cannot lock the session manager (ID: %s)", {IntegerToString(sessionId)}));
}

// Active is set only once DoStart has succeeded. On failure DoStop cleans up and the original
// exception is rethrown.
void TBRNEngineManager::Start() {
  if (Active) return;
  try {
    DoStart();
  } catch (...) {
    try {
      DoStop();
    } catch (...) {
      // The start failure is the one to report.
    }
    throw;
  }
  Active = true;
}

void TBRNEngineManager::Stop() {
  if (!Active) return;
  // Clears Active when the scope ends, also when DoStop throws, but only after DoStop has run.
  struct Deactivate {
    std::atomic<bool>& Flag;
    ~Deactivate() { Flag = false; }
  } deactivate{Active};
  DoStop();
}

// Example with LastTimestamp 100: a clock reading of 150 yields 150, while 100 or a clock set back
// to 90 yields 101.
int64_t TBRNEngineManager::NextTimestamp() {
  std::lock_guard<TBRNCriticalSection> guard(TimestampSection);
  int64_t now = CurrentTimestamp(false);
  LastTimestamp = now > LastTimestamp ? now : LastTimestamp + 1;
  return LastTimestamp;
}

// Only ever moves forward; a lower value is ignored, so the next NextTimestamp exceeds both.
void TBRNEngineManager::AdvanceTimestamp(int64_t value) {
  std::lock_guard<TBRNCriticalSection> guard(TimestampSection);
  if (value > LastTimestamp) LastTimestamp = value;
}

bool TBRNEngineManager::GetExclusiveFileAccess() const {
  return Settings->GetExclusiveFileAccess();
}

void TBRNEngineManager::BeginReadSessions() {
  SessionsSection.BeginRead(kReadWaitMs);
}
void TBRNEngineManager::EndReadSessions() {
  SessionsSection.EndRead();
}
void TBRNEngineManager::BeginWriteSessions() {
  SessionsSection.BeginWrite(kWriteWaitMs);
}
void TBRNEngineManager::EndWriteSessions() {
  SessionsSection.EndWrite();
}

void TBRNEngineManager::RegisterSession(TBRNEngineSessionManager* session, bool locked) {
  WriteBracket bracket(*this);
  Sessions.AddObject(session, locked);
}

void TBRNEngineManager::UnregisterSession(TBRNEngineSessionManager* session, bool unlock) {
  WriteBracket bracket(*this);
  Sessions.RemoveObject(session, unlock);
}

// On failure the 506 error carries the session's handle as its ID.
void TBRNEngineManager::LockSessionEntry(TBRNEngineSessionManager* session, uint32_t tries,
                                         int32_t waitMs) {
  if (!Sessions.TryLockHandle(session, tries, waitMs)) RaiseSessionLockError(session->Handle);
}

bool TBRNEngineManager::TryLockSessionEntry(TBRNEngineSessionManager* session, uint32_t tries,
                                            int32_t waitMs) {
  return Sessions.TryLockHandle(session, tries, waitMs);
}

void TBRNEngineManager::UnlockSessionEntry(TBRNEngineSessionManager* session) {
  Sessions.UnlockHandle(session);
}

// Identity and session name compare case-insensitively; the client thread ID must match exactly.
bool TBRNEngineManager::matchesClient(TBRNEngineSessionManager* session,
                                      const std::string& sessionName, const std::string& identity,
                                      uint32_t clientThreadId) {
  return TextEqualsIgnoreCase(session->Identity, identity) &&
         TextEqualsIgnoreCase(session->SessionName, sessionName) &&
         session->GetClientThreadID() == clientThreadId;
}

bool TBRNEngineManager::FindSession(int32_t sessionId, TBRNEngineSessionManager*& session,
                                    bool lock, uint32_t tries, int32_t waitMs, bool dropBusy,
                                    const std::string& sessionName, const std::string& identity,
                                    uint32_t clientThreadId, uint32_t longRunTries) {
  session = nullptr;
  uint32_t tried = 0;
  for (;;) {
    // The bracket is entered again on every pass, so a session removed during a wait makes the
    // lookup return false.
    ReadBracket bracket(*this);
    auto* found = static_cast<TBRNEngineSessionManager*>(Sessions.FindObject(sessionId));
    if (found == nullptr) return false;
    if (!lock) {
      session = found;
      return true;
    }
    // A single try while the read bracket is held means the session cannot leave the table while
    // its lock is being taken.
    if (Sessions.TryLockHandle(found, 1, 0)) {
      // The lock is taken before the client check, so a mismatch must release it again.
      if (!identity.empty() && !matchesClient(found, sessionName, identity, clientThreadId)) {
        Sessions.UnlockHandle(found);
        return false;
      }
      session = found;
      return true;
    }
    // Without an identity, any busy session found here has its connection dropped.
    if (dropBusy &&
        (identity.empty() || matchesClient(found, sessionName, identity, clientThreadId)))
      found->DropConnection();
    // Evaluated before leaving the bracket, because found may be freed once the bracket is left.
    // With longRunTries 2, the third pass gives up at once if the holder is a long run.
    const bool givenUp = longRunTries > 0 && tried >= longRunTries && found->HeldByLongRun();
    bracket.leave();
    if (givenUp) RaiseSessionLockError(sessionId);
    SleepMilliseconds(waitMs);
    // With tries 3, the lock is attempted three times and three sleeps run before the error is
    // raised. Tries 0 and 1 both raise after one sleep.
    if (++tried >= tries) RaiseSessionLockError(sessionId);
  }
}

// visit runs while the read bracket is held, so the session stays in the table for the whole call.
bool TBRNEngineManager::VisitSession(
    int32_t sessionId, const std::function<void(TBRNEngineSessionManager&)>& visit) {
  ReadBracket bracket(*this);
  auto* found = static_cast<TBRNEngineSessionManager*>(Sessions.FindObject(sessionId));
  if (found == nullptr) return false;
  visit(*found);
  return true;
}

bool TBRNEngineManager::NextServerSession(int32_t& position, TBRNEngineSessionManager*& session,
                                          int32_t ownSessionId, bool lock, uint32_t tries,
                                          int32_t waitMs) {
  session = nullptr;
  uint32_t tried = 0;
  for (;;) {
    int32_t remembered = position;
    ReadBracket bracket(*this);
    TBRNHandleObject* next = nullptr;
    // NextObject advances position past the session it returns.
    if (!Sessions.NextObject(position, next)) return false;
    auto* found = static_cast<TBRNEngineSessionManager*>(next);
    bool locked = true;
    // Non-server sessions and the caller's own session are returned without locking.
    if (found->IsServerSession() && lock && found->Handle != ownSessionId)
      locked = Sessions.TryLockHandle(found, 1, 0);
    // Read while the bracket is still held, since found may be freed after it is left.
    int32_t busyId = found->Handle;
    bracket.leave();
    if (locked) {
      session = found;
      return true;
    }
    // The same session is tried again.
    position = remembered;
    SleepMilliseconds(waitMs);
    if (++tried >= tries) RaiseSessionLockError(busyId);
  }
}

void TBRNEngineManager::ClearSessions() {
  // One session at a time: it leaves the table under the write bracket and
  // is freed outside it, since its destructor unregisters (a no-op by then).
  for (;;) {
    std::unique_ptr<TBRNHandleObject> session;
    {
      WriteBracket bracket(*this);
      // Starts from 0 on every pass, because the previous pass took the first remaining session
      // out of the table.
      int32_t position = 0;
      TBRNHandleObject* next = nullptr;
      if (!Sessions.NextObject(position, next)) return;
      session = Sessions.TakeObject(next, true);
    }
    session.reset();
  }
}

// The count reflects the table only while the bracket is held, and may be stale once the method
// returns.
int32_t TBRNEngineManager::GetSessionCount() {
  ReadBracket bracket(*this);
  int32_t count = 0;
  int32_t position = 0;
  TBRNHandleObject* session = nullptr;
  while (Sessions.NextObject(position, session)) ++count;
  return count;
}

// Bits 20 to 23 each add one suffix, in bit order; the remaining bits are the locale. Example: 7 |
// 1<<20 | 1<<22 yields locale 7 with the suffix "_CI_KI".
void TBRNEngineManager::BuildCollationName(int32_t collationId, std::string& name) const {
  static const char* const kSuffixes[] = {"_CI", "_AI", "_KI", "_WI"};
  std::string suffix;
  for (int32_t bit = 20; bit <= 23; ++bit)
    if ((uint32_t(collationId) >> bit) & 1u) suffix += kSuffixes[bit - 20];
  int32_t locale = int32_t(uint32_t(collationId) & ~(uint32_t(0xF) << 20));
  name = Environment->GetLocaleAbbreviation(locale) + suffix;
}

// inMemory takes precedence over large.
TBRNFileManager* TBRNEngineManager::GetFileManager(bool inMemory, bool large) const {
  if (inMemory) return InternalFileManager.get();
  return large ? LargeFileManager.get() : FileManager.get();
}

// The in-memory flag is checked first, then the two named internal databases, matched
// case-insensitively, before the OS managers.
TBRNFileManager* TBRNEngineManager::GetDatabaseFileManager(const std::string& databaseName,
                                                           bool inMemoryDatabase,
                                                           bool large) const {
  if (inMemoryDatabase) return MemoryDatabaseFileManager.get();
  if (TextEqualsIgnoreCase(databaseName, "Configuration") ||
      TextEqualsIgnoreCase(databaseName, "__Cursor__Cache"))
    return InternalFileManager.get();
  return large ? LargeFileManager.get() : FileManager.get();
}

TBRNFileManager* TBRNEngineManager::GetStoreFileManager(bool large) const {
  return large ? LargeFileManager.get() : FileManager.get();
}

TBRNEngineSessionManager::TBRNEngineSessionManager(TBRNEngineManager* engine, bool locked,
                                                   bool serverSession)
    : Engine(engine), ServerSession(serverSession) {
  // Registration gives the session its handle, which is its session ID. From this point other
  // threads can reach the session.
  Engine->RegisterSession(this, locked);
}

TBRNEngineSessionManager::~TBRNEngineSessionManager() {
  try {
    UnregisterFromEngine();
  } catch (...) {
    // Unregistering a session of this engine does not fail.
  }
}

void TBRNEngineSessionManager::UnregisterFromEngine() {
  // A Handle of 0 means the session is no longer in the table, so a second call and the destructor
  // after it do nothing.
  if (Handle != 0) Engine->UnregisterSession(this, false);
}

// The three lock methods forward to the engine's table, which holds the per-handle lock counters.
void TBRNEngineSessionManager::LockSession(uint32_t tries, int32_t waitMs) {
  Engine->LockSessionEntry(this, tries, waitMs);
}

bool TBRNEngineSessionManager::TryLockSession(uint32_t tries, int32_t waitMs) {
  return Engine->TryLockSessionEntry(this, tries, waitMs);
}

void TBRNEngineSessionManager::UnlockSession() {
  Engine->UnlockSessionEntry(this);
}

void TBRNEngineManager::SetPasswordChangeSink(TPasswordChangeSink sink) {
  // Shares the section with ReportPasswordChange, so replacing the sink waits for any report that
  // is running.
  std::lock_guard<TBRNCriticalSection> guard(PasswordChangeSection);
  PasswordChangeSink = std::move(sink);
}

void TBRNEngineManager::ReportPasswordChange(const std::string& userName,
                                             const std::string& password) {
  std::lock_guard<TBRNCriticalSection> guard(PasswordChangeSection);
  // With no sink set, a report is dropped silently.
  if (!PasswordChangeSink) return;
  // Only std::exception is caught here; any other thrown type still reaches the caller.
  try {
    PasswordChangeSink(userName, password);
  } catch (const std::exception&) {
    // The ALTER USER is committed; a sink that raises anyway loses its
    // report rather than failing a statement that succeeded.
  }
}

}  // namespace brn
