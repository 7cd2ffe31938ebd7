/*
 * Client proxies of a server's databases, file stores, statements, procedures and scripts. Each
 * operation builds one TBRNRemoteCall on the session, writes the server handle and its own fields
 * in a fixed order, executes it and reads the reply in the order the operation defines. Prepared
 * statements, procedures and scripts register themselves in their database's lists and free their
 * server object when destroyed. A statement execution can carry a First Row request after it, so
 * the result's first block arrives with the execution reply; a server cursor that request moved
 * but no client cursor took is freed afterwards. Fields that only newer servers know are written
 * or read only when the session's server version reaches the matching constant.
 */
#include "clientserver/remote/remote_managers.h"

#include <cctype>
#include <memory>
#include <stdexcept>
#include <string_view>
#include <utility>

#include "clientserver/remote/remote_cursor.h"
#include "clientserver/remote/remote_session_manager.h"
#include "foundation/core/memory_stream.h"
#include "foundation/text/string_list.h"
#include "foundation/values/param_value.h"

namespace brn {

namespace {

// Operation codes, one per request; the server reads each request's fields in the order the
// matching method below writes them.
constexpr int32_t kStartTransactionCode = 40;
constexpr int32_t kCommitTransactionCode = 41;
constexpr int32_t kRollbackTransactionCode = 42;
constexpr int32_t kOpenTableCode = 123;
constexpr int32_t kPrepareStatementCode = 250;
constexpr int32_t kExecuteStatementCode = 251;
constexpr int32_t kFirstRowAheadCode = 210;
constexpr int32_t kFreeResultCursorCode = 184;
constexpr int32_t kFreeStatementCode = 252;
constexpr int32_t kPrepareProcedureCode = 260;
constexpr int32_t kExecuteProcedureCode = 261;
constexpr int32_t kFreeProcedureCode = 262;
constexpr int32_t kPrepareScriptCode = 360;
constexpr int32_t kExecuteScriptCode = 361;
constexpr int32_t kFreeScriptCode = 362;
constexpr int32_t kDebugScriptCode = 363;
constexpr int32_t kGetScriptCursorCode = 364;
constexpr int32_t kSetBreakpointCode = 365;
constexpr int32_t kHasBreakpointCode = 366;
constexpr int32_t kRemoveBreakpointCode = 367;
constexpr int32_t kPauseScriptCode = 368;
constexpr int32_t kStepOverScriptCode = 369;
constexpr int32_t kStepIntoScriptCode = 370;
constexpr int32_t kResumeScriptCode = 371;
constexpr int32_t kStopScriptCode = 372;
constexpr int32_t kGetVariableNamesCode = 373;
constexpr int32_t kGetVariableDataCode = 374;

constexpr int32_t kListStoreFilesCode = 401;
constexpr int32_t kBeginReadFileCode = 402;
constexpr int32_t kReadFileCode = 403;
constexpr int32_t kCancelReadFileCode = 404;
constexpr int32_t kEndReadFileCode = 405;
constexpr int32_t kBeginWriteFileCode = 406;
constexpr int32_t kWriteFileCode = 407;
constexpr int32_t kCancelWriteFileCode = 408;
constexpr int32_t kEndWriteFileCode = 409;
constexpr int32_t kCopyFileCode = 410;
constexpr int32_t kRenameFileCode = 411;
constexpr int32_t kDeleteFileCode = 412;

// Server versions from which a field travels.
constexpr int64_t kVersionProcedureFlags = 10200;
constexpr int64_t kVersionOutputParams = 10600;
constexpr int64_t kVersionDebuggerOption = 20200;
constexpr int64_t kVersionLockTimeout = 20300;
// Only servers at or above this version send the ExecutionResult flag; older replies leave it
// false.
constexpr int64_t kVersionExecutionResult = 20800;

// The session's progress bracket around an execution that reports
// progress, closed however the execution ends.
class ProgressBracket {
 public:
  // Progress begins only when active, so the destructor closes only a bracket that was opened,
  // including when the execution raises.
  ProgressBracket(TBRNSessionManager& session, bool active) : session_(session), active_(active) {
    if (active_) session_.BeginProgress();
  }
  ~ProgressBracket() {
    if (active_) session_.EndProgress();
  }
  ProgressBracket(const ProgressBracket&) = delete;
  ProgressBracket& operator=(const ProgressBracket&) = delete;

 private:
  TBRNSessionManager& session_;
  bool active_;
};

// Three booleans, always in this order and always right after the fields the caller wrote before
// them.
void WriteReportFlags(TBRNMemoryStream& out, const TBRNRemoteReportFlags& flags) {
  out.WriteBoolean(flags.ReportProgress);
  out.WriteBoolean(flags.ReportStatus);
  out.WriteBoolean(flags.ReportLog);
}

// Cleared first, so parameters of an earlier load do not remain when the reply lists fewer.
void LoadParams(TBRNParamValues& params, TBRNMemoryStream& reply) {
  params.ClearParams();
  params.LoadFromStream(reply);
}

// Whether sql starts with the word SELECT (after blanks).
bool StartsWithSelect(const std::string& sql) {
  constexpr std::string_view kSelect = "SELECT";
  size_t at = 0;
  while (at < sql.size() && std::isspace(static_cast<unsigned char>(sql[at])) != 0) ++at;
  // If only blanks remain, or fewer than six characters, there is no room for the word: an empty
  // or blank sql answers false.
  if (sql.size() - at < kSelect.size()) return false;
  for (size_t i = 0; i < kSelect.size(); ++i)
    if (std::toupper(static_cast<unsigned char>(sql[at + i])) != kSelect[i]) return false;
  // The word must end at the string's end or at a character that is neither alphanumeric nor '_':
  // "  select a" (at=2, end=8, a blank) and "SELECT*" answer true, but "SELECTED" and "select_x"
  // answer false.
  const size_t end = at + kSelect.size();
  return end == sql.size() ||
         (std::isalnum(static_cast<unsigned char>(sql[end])) == 0 && sql[end] != '_');
}

// A free request that never raises: the proxy goes whatever the server says.
void FreeOnServer(TBRNRemoteSessionManager* session, int32_t code, int32_t serverHandle) {
  // session is dereferenced unchecked, so it must not be null. Any error, from building the call
  // or from its execution, is swallowed, which lets destructors call this.
  try {
    TBRNRemoteCall call(*session, code);
    call.Request().WriteInteger(serverHandle);
    call.Execute();
  } catch (...) {
    // Frees never raise: the proxy goes whatever the server answers.
  }
}

}  // namespace

// --- database

TBRNRemoteDatabaseManager::TBRNRemoteDatabaseManager(TBRNRemoteSessionManager* session,
                                                     int32_t serverHandle)
    : Session(session), ServerHandle(serverHandle) {}

TBRNRemoteDatabaseManager::~TBRNRemoteDatabaseManager() {
  CloseDatabase(true);
}

// Request order is database handle, schema, table, then read-only before exclusive, the reverse of
// the parameters. ReadOpenTableCursor registers the cursor in this database's cursor table, which
// owns it, so the caller does not own the returned pointer.
TBRNCursor* TBRNRemoteDatabaseManager::OpenTable(const std::string& schemaName,
                                                 const std::string& tableName, bool exclusive,
                                                 bool readOnly) {
  TBRNRemoteCall call(*Session, kOpenTableCode);
  TBRNMemoryStream& out = call.Request();
  out.WriteInteger(ServerHandle);
  out.WriteString(schemaName);
  out.WriteString(tableName);
  out.WriteBoolean(readOnly);
  out.WriteBoolean(exclusive);
  return ReadOpenTableCursor(*this, call.Execute(tableName), tableName, exclusive);
}

// The call lives in the inner scope, so on a failing reply it is gone before statement is
// destroyed, and the destructor's free of the handle already received goes out with the call
// closed. Only success releases the raw pointer to the caller.
TBRNStatementManager* TBRNRemoteDatabaseManager::PrepareStatement(const std::string& sql) {
  std::unique_ptr<TBRNRemoteStatementManager> statement;
  {
    TBRNRemoteCall call(*Session, kPrepareStatementCode);
    call.Request().WriteInteger(ServerHandle);
    call.Request().WriteString(sql);
    TBRNMemoryStream& in = call.Execute(sql);
    const int32_t handle = in.ReadInteger();
    statement = std::make_unique<TBRNRemoteStatementManager>(this, handle);
    LoadParams(*statement->Params, in);
    // Lets ExecuteStatement send a First Row ahead for a SELECT even when there is no previous
    // result handle.
    statement->selects_ = StartsWithSelect(sql);
  }
  return statement.release();
}

// Same pattern as PrepareStatement: the procedure owns its server handle from construction, so a
// failed parameter load frees it.
TBRNProcedureManager* TBRNRemoteDatabaseManager::PrepareProcedure(
    const std::string& procedureName) {
  std::unique_ptr<TBRNRemoteProcedureManager> procedure;
  {
    TBRNRemoteCall call(*Session, kPrepareProcedureCode);
    call.Request().WriteInteger(ServerHandle);
    call.Request().WriteString(procedureName);
    TBRNMemoryStream& in = call.Execute(procedureName);
    const int32_t handle = in.ReadInteger();
    procedure = std::make_unique<TBRNRemoteProcedureManager>(this, handle);
    LoadParams(*procedure->Params, in);
  }
  return procedure.release();
}

// Same pattern again, for a script.
TBRNScriptManager* TBRNRemoteDatabaseManager::PrepareScript(const std::string& script) {
  std::unique_ptr<TBRNRemoteScriptManager> prepared;
  {
    TBRNRemoteCall call(*Session, kPrepareScriptCode);
    call.Request().WriteInteger(ServerHandle);
    call.Request().WriteString(script);
    TBRNMemoryStream& in = call.Execute(script);
    const int32_t handle = in.ReadInteger();
    prepared = std::make_unique<TBRNRemoteScriptManager>(this, handle);
    LoadParams(*prepared->Params, in);
  }
  return prepared.release();
}

// The table count is followed by the names, so an empty list sends only 0. The lock wait is
// written only for servers at or above kVersionLockTimeout.
void TBRNRemoteDatabaseManager::StartTransaction(const TBRNStringsList& tables,
                                                 int32_t lockWaitMs) {
  TBRNRemoteCall call(*Session, kStartTransactionCode);
  TBRNMemoryStream& out = call.Request();
  out.WriteInteger(ServerHandle);
  out.WriteInteger(tables.GetCount());
  for (int32_t i = 0; i < tables.GetCount(); ++i) out.WriteString(tables.GetItem(i));
  if (call.ServerVersion() >= kVersionLockTimeout) out.WriteInteger(lockWaitMs);
  call.Execute();
}

void TBRNRemoteDatabaseManager::Commit(bool forceFlush, bool flushOnly) {
  TBRNRemoteCall call(*Session, kCommitTransactionCode);
  TBRNMemoryStream& out = call.Request();
  out.WriteInteger(ServerHandle);
  out.WriteBoolean(forceFlush);
  out.WriteBoolean(flushOnly);
  call.Execute();
}

void TBRNRemoteDatabaseManager::Rollback() {
  TBRNRemoteCall call(*Session, kRollbackTransactionCode);
  call.Request().WriteInteger(ServerHandle);
  call.Execute();
}

// --- store

TBRNRemoteStoreManager::TBRNRemoteStoreManager(TBRNRemoteSessionManager* session,
                                               int32_t serverHandle)
    : Session(session), ServerHandle(serverHandle) {}

TBRNRemoteStoreManager::~TBRNRemoteStoreManager() {
  CloseStore(true);
}

// Files is emptied before the request and again if loading fails halfway, so after any error it is
// empty, never partial.
void TBRNRemoteStoreManager::ListFiles(const std::string& fileMask) {
  Files.Clear();
  TBRNRemoteCall call(*Session, kListStoreFilesCode);
  call.Request().WriteInteger(ServerHandle);
  call.Request().WriteString(fileMask);
  TBRNMemoryStream& in = call.Execute();
  try {
    Files.LoadFromStream(in);
  } catch (...) {
    Files.Clear();
    throw;
  }
}

int64_t TBRNRemoteStoreManager::BeginReadFile(const std::string& fileName) {
  TBRNRemoteCall call(*Session, kBeginReadFileCode);
  call.Request().WriteInteger(ServerHandle);
  call.Request().WriteString(fileName);
  return call.Execute().ReadInt64();
}

// The count in the reply is checked against the bytes left in the reply and against count: with
// count 100, a reply of 120, or of 50 with 30 bytes behind it, goes to RaiseConnectionLost. The
// bytes are copied straight from the reply buffer into target at its position.
uint32_t TBRNRemoteStoreManager::ReadFile(TBRNMemoryStream& target, uint32_t count) {
  TBRNRemoteCall call(*Session, kReadFileCode);
  call.Request().WriteInteger(ServerHandle);
  call.Request().WriteInteger(int32_t(count));
  TBRNMemoryStream& in = call.Execute();
  const int32_t got = in.ReadInteger();
  const int64_t left = in.GetSize() - in.GetPosition();
  if (got < 0 || int64_t(got) > left || uint32_t(got) > count)
    Session->RaiseConnectionLost(kBRNInvalidSizeMessage, false);
  // A count of 0 writes nothing to target.
  if (got > 0) target.Write(in.GetMemory() + in.GetPosition(), got);
  return uint32_t(got);
}

void TBRNRemoteStoreManager::CancelReadFile() {
  TBRNRemoteCall call(*Session, kCancelReadFileCode);
  call.Request().WriteInteger(ServerHandle);
  call.Execute();
}

void TBRNRemoteStoreManager::EndReadFile() {
  TBRNRemoteCall call(*Session, kEndReadFileCode);
  call.Request().WriteInteger(ServerHandle);
  call.Execute();
}

void TBRNRemoteStoreManager::BeginWriteFile(const std::string& fileName) {
  TBRNRemoteCall call(*Session, kBeginWriteFileCode);
  call.Request().WriteInteger(ServerHandle);
  call.Request().WriteString(fileName);
  call.Execute();
}

// count is checked against the bytes left in source before anything is sent. The data is written
// from source's position, and the position advances by count only after the reply arrives, so a
// failed call leaves it unchanged. The position moves by count even when the server answers a
// smaller written count, which is what the caller gets.
uint32_t TBRNRemoteStoreManager::WriteFile(TBRNMemoryStream& source, uint32_t count) {
  const int64_t left = source.GetSize() - source.GetPosition();
  if (int64_t(count) > left) throw std::out_of_range("WriteFile: count beyond the source");
  TBRNRemoteCall call(*Session, kWriteFileCode);
  TBRNMemoryStream& out = call.Request();
  out.WriteInteger(ServerHandle);
  out.WriteInteger(int32_t(count));
  if (count > 0) out.Write(source.GetMemory() + source.GetPosition(), int32_t(count));
  const int32_t written = call.Execute().ReadInteger();
  source.SetPosition(source.GetPosition() + count);
  return uint32_t(written);
}

void TBRNRemoteStoreManager::CancelWriteFile() {
  TBRNRemoteCall call(*Session, kCancelWriteFileCode);
  call.Request().WriteInteger(ServerHandle);
  call.Execute();
}

void TBRNRemoteStoreManager::EndWriteFile() {
  TBRNRemoteCall call(*Session, kEndWriteFileCode);
  call.Request().WriteInteger(ServerHandle);
  call.Execute();
}

void TBRNRemoteStoreManager::CopyFile(const std::string& sourceName,
                                      const std::string& targetName) {
  TBRNRemoteCall call(*Session, kCopyFileCode);
  call.Request().WriteInteger(ServerHandle);
  call.Request().WriteString(sourceName);
  call.Request().WriteString(targetName);
  call.Execute();
}

void TBRNRemoteStoreManager::RenameFile(const std::string& oldName, const std::string& newName) {
  TBRNRemoteCall call(*Session, kRenameFileCode);
  call.Request().WriteInteger(ServerHandle);
  call.Request().WriteString(oldName);
  call.Request().WriteString(newName);
  call.Execute();
}

void TBRNRemoteStoreManager::DeleteFile(const std::string& fileName) {
  TBRNRemoteCall call(*Session, kDeleteFileCode);
  call.Request().WriteInteger(ServerHandle);
  call.Request().WriteString(fileName);
  call.Execute();
}

// --- statement

TBRNRemoteStatementManager::TBRNRemoteStatementManager(TBRNRemoteDatabaseManager* database,
                                                       int32_t serverHandle)
    : Database(database), ServerHandle(serverHandle) {
  // From construction to destruction the statement is listed in the database's Statements.
  Database->Statements.AddObject(this, false);
}

TBRNRemoteStatementManager::~TBRNRemoteStatementManager() {
  Database->Statements.RemoveObject(this, false);
  // Nothing of the reply matters, so it is not waited for: it is read with
  // the session's next message. The free goes out at once (a result's free
  // held back goes in the same send), since the statement may hold tables
  // open that other sessions wait for.
  Database->Session->SendFree(kFreeStatementCode, ServerHandle);
}

namespace {

// A cursor of the server that a First Row sent ahead reached although no
// cursor of the client took it (the execution failed after making its
// result, or the free ahead of it was refused): freed once the call has
// unlocked the session, unless a cursor of the session holds the handle by
// then. Never raises.
class StrayCursorFree {
 public:
  explicit StrayCursorFree(TBRNRemoteSessionManager& session) : session_(session) {}
  ~StrayCursorFree() {
    // Handle is 0 unless ExecuteStatement found that its First Row was served to a cursor nobody
    // took. The HoldsServerCursor check keeps a handle that a cursor of the session now owns from
    // being freed under it.
    if (Handle == 0) return;
    try {
      if (!session_.HoldsServerCursor(Handle)) session_.SendFree(kFreeResultCursorCode, Handle, true);
    } catch (...) {
      // A destructor cannot report; frees never raise anyway.
    }
  }
  StrayCursorFree(const StrayCursorFree&) = delete;
  StrayCursorFree& operator=(const StrayCursorFree&) = delete;

  int32_t Handle = 0;

 private:
  TBRNRemoteSessionManager& session_;
};

}  // namespace

// Sends one execution, possibly followed by a First Row for the result handle the session freed
// ahead. On success it reads the execution fields and the result cursor, then hands the First
// Row's block to that cursor or marks the moved cursor as stray.
TBRNCursor* TBRNRemoteStatementManager::ExecuteStatement() {
  ProgressBracket bracket(*Database->Session, ReportProgress);
  // The previous result's handle is read and cleared at once, so a failed execution leaves no
  // stale handle for the next one.
  const int32_t lastHandle = std::exchange(lastResultHandle_, 0);
  // Declared before the call, so its destructor runs after the call's, with the session unlocked,
  // as StrayCursorFree needs.
  StrayCursorFree stray(*Database->Session);
  TBRNRemoteCall call(*Database->Session, kExecuteStatementCode);
  TBRNCommsMemoryStream& out = call.Request();
  out.WriteInteger(ServerHandle);
  out.WriteBoolean(RequestSensitive);
  out.WriteBoolean(Constrained);
  out.WriteBoolean(RequestPlan);
  out.WriteInteger(0);
  WriteReportFlags(out, *this);
  Params->SaveToStream(out);
  // A callback of the execution would make the server read the First Row
  // as a request nested in it: only an execution that reports nothing is
  // followed.
  int32_t aheadRows = 0;
  // The handle the First Row ahead names: the last result's, or, for a
  // SELECT without one, the result the session freed ahead.
  int32_t aheadHandle = lastHandle;
  if (!ReportProgress && !ReportStatus && !ReportLog) {
    if (lastHandle != 0) {
      // The rows the session answers for the last result's handle; 0 means no First Row goes
      // ahead.
      aheadRows = call.Session().FreedResultAhead(lastHandle);
    } else if (selects_) {
      // Without a last result, a SELECT may name any result freed ahead, asking for
      // FirstResultBlockRows rows: firstResultRows(1) gives 2.
      aheadHandle = call.Session().AnyFreedResultAhead();
      if (aheadHandle != 0) aheadRows = TBRNRemoteCursor::FirstResultBlockRows();
    }
  }
  if (aheadRows > 0) {
    // The First Row is attached to the call as its follower and names the handle and the rows
    // wanted.
    TBRNCommsMemoryStream& first = call.Follower(kFirstRowAheadCode);
    first.WriteInteger(aheadHandle);
    first.WriteInteger(aheadRows);
  }
  // The First Row ahead moved a server cursor: the new result's, or one
  // that no cursor of the client holds.
  auto firstRowServed = [&] {
    // Served only when a follower reply exists and its code is 0; otherwise no server cursor was
    // moved.
    return call.FollowerReply() != nullptr && call.FollowerReply()->Incoming.Code == 0;
  };
  // Taken before Execute, so it can be put back when the execution yields no cursor and no First
  // Row used the freed handle.
  const TBRNRemoteRequestPipeline::TFreedAhead freedAhead = call.Session().FreedAhead();
  TBRNCommsMemoryStream* reply = nullptr;
  try {
    reply = &call.Execute();
  } catch (...) {
    // Even when the execution fails, a served First Row moved the cursor named aheadHandle, so
    // that cursor is handed to stray to be freed.
    if (firstRowServed()) stray.Handle = aheadHandle;
    throw;
  }
  TBRNCommsMemoryStream& in = *reply;
  TBRNCursor* result = nullptr;
  try {
    // Reply order: output params (only at or above kVersionOutputParams), sensitive flag, plan,
    // rows affected, execution time, execution-result flag (only at or above
    // kVersionExecutionResult), then the result cursor's descriptor.
    if (call.ServerVersion() >= kVersionOutputParams) Params->LoadOutputParams(in);
    Sensitive = in.ReadBoolean();
    in.ReadString(Plan);
    RowsAffected = in.ReadInteger();
    ExecutionTime = in.ReadInteger();
    ExecutionResult = call.ServerVersion() >= kVersionExecutionResult ? in.ReadBoolean() : false;
    result = ReadResultCursor(*Database, in);
  } catch (...) {
    if (firstRowServed()) stray.Handle = aheadHandle;
    throw;
  }
  auto* remote = static_cast<TBRNRemoteCursor*>(result);
  // Remembered for the next execution, which may send its First Row ahead for this handle.
  if (remote != nullptr) lastResultHandle_ = remote->GetServerHandle();
  // No cursor given, and no First Row went ahead: the handle freed ahead is
  // still free on the server.
  if (remote == nullptr && aheadRows == 0) call.Session().KeepFreedAhead(freedAhead);
  // The block is taken only when the server gave the new result the handle the First Row named.
  // With last result 7 freed ahead, a new result 7 takes the block; a new result 9 leaves 7 to be
  // freed as stray.
  if (firstRowServed()) {
    if (remote != nullptr && remote->GetServerHandle() == aheadHandle)
      remote->TakeFirstBlock(aheadRows, call.FollowerReply()->Incoming);
    else
      stray.Handle = aheadHandle;
  }
  return result;
}

// --- procedure

TBRNRemoteProcedureManager::TBRNRemoteProcedureManager(TBRNRemoteDatabaseManager* database,
                                                       int32_t serverHandle)
    : Database(database), ServerHandle(serverHandle) {
  // Listed in the database's Procedures until destruction.
  Database->Procedures.AddObject(this, false);
}

TBRNRemoteProcedureManager::~TBRNRemoteProcedureManager() {
  Database->Procedures.RemoveObject(this, false);
  // The destructor's free waits for the server's answer but swallows any error.
  FreeOnServer(Database->Session, kFreeProcedureCode, ServerHandle);
}

// Below kVersionProcedureFlags the request is the handle alone: no report flags, no parameters,
// and no progress bracket even with ReportProgress set. Output params are read from every reply,
// the execution time only from kVersionOutputParams on.
TBRNCursor* TBRNRemoteProcedureManager::ExecuteProcedure() {
  const bool flags = Database->Session->GetServerVersion() >= kVersionProcedureFlags;
  ProgressBracket bracket(*Database->Session, ReportProgress && flags);
  TBRNRemoteCall call(*Database->Session, kExecuteProcedureCode);
  TBRNMemoryStream& out = call.Request();
  out.WriteInteger(ServerHandle);
  if (flags) {
    WriteReportFlags(out, *this);
    Params->SaveToStream(out);
  }
  TBRNMemoryStream& in = call.Execute();
  Params->LoadOutputParams(in);
  if (call.ServerVersion() >= kVersionOutputParams) ExecutionTime = in.ReadInteger();
  return ReadResultCursor(*Database, in);
}

// --- script

TBRNRemoteScriptManager::TBRNRemoteScriptManager(TBRNRemoteDatabaseManager* database,
                                                 int32_t serverHandle)
    : Database(database), ServerHandle(serverHandle) {
  Database->Scripts.AddObject(this, false);
}

TBRNRemoteScriptManager::~TBRNRemoteScriptManager() {
  Database->Scripts.RemoveObject(this, false);
  // Freed on the server before the debug progress bracket, if still open, is closed.
  FreeOnServer(Database->Session, kFreeScriptCode, ServerHandle);
  // A debug run whose cursor was never fetched leaves its bracket open.
  if (debugProgress_) Database->Session->EndProgress();
}

// With timeFromAnyServer the execution time is read whatever the server version (GetScriptCursor);
// ExecuteScript reads it only from kVersionOutputParams on.
TBRNCursor* TBRNRemoteScriptManager::ReadExecutionReply(TBRNMemoryStream& in,
                                                        bool timeFromAnyServer) {
  Params->LoadOutputParams(in);
  if (timeFromAnyServer || Database->Session->GetServerVersion() >= kVersionOutputParams)
    ExecutionTime = in.ReadInteger();
  return ReadResultCursor(*Database, in);
}

TBRNCursor* TBRNRemoteScriptManager::ExecuteScript() {
  ProgressBracket bracket(*Database->Session, ReportProgress);
  TBRNRemoteCall call(*Database->Session, kExecuteScriptCode);
  TBRNMemoryStream& out = call.Request();
  out.WriteInteger(ServerHandle);
  WriteReportFlags(out, *this);
  Params->SaveToStream(out);
  return ReadExecutionReply(call.Execute(), false);
}

// Only the script handle is sent, and the reply is not read.
void TBRNRemoteScriptManager::SimpleRequest(int32_t code) {
  TBRNRemoteCall call(*Database->Session, code);
  call.Request().WriteInteger(ServerHandle);
  call.Execute();
}

// The breakpoint requests send the handle and line and answer the reply's single boolean.
bool TBRNRemoteScriptManager::LineRequest(int32_t code, int32_t line) {
  TBRNRemoteCall call(*Database->Session, code);
  call.Request().WriteInteger(ServerHandle);
  call.Request().WriteInteger(line);
  return call.Execute().ReadBoolean();
}

bool TBRNRemoteScriptManager::SetBreakpoint(int32_t line) {
  return LineRequest(kSetBreakpointCode, line);
}

bool TBRNRemoteScriptManager::HasBreakpoint(int32_t line) {
  return LineRequest(kHasBreakpointCode, line);
}

bool TBRNRemoteScriptManager::RemoveBreakpoint(int32_t line) {
  return LineRequest(kRemoveBreakpointCode, line);
}

// debugProgress_ keeps a second DebugScript from opening another bracket; GetScriptCursor or the
// destructor closes the one that is open.
void TBRNRemoteScriptManager::DebugScript() {
  // The bracket spans the whole debug run: it closes in GetScriptCursor.
  if (ReportProgress && !debugProgress_) {
    Database->Session->BeginProgress();
    debugProgress_ = true;
  }
  runRequest([this] {
    TBRNRemoteCall call(*Database->Session, kDebugScriptCode);
    TBRNMemoryStream& out = call.Request();
    out.WriteInteger(ServerHandle);
    WriteReportFlags(out, *this);
    out.WriteBoolean(ReportDebugger);
    // The debugger option is sent only to servers at or above kVersionDebuggerOption.
    if (call.ServerVersion() >= kVersionDebuggerOption) out.WriteBoolean(DebuggerOption);
    Params->SaveToStream(out);
    call.Execute();
  });
}

// Whether the request succeeds or fails, the session then reports any pending script pause. After
// a failure an error of that report is swallowed so the request's own error passes on; after
// success it passes to the caller.
void TBRNRemoteScriptManager::runRequest(const std::function<void()>& request) {
  try {
    request();
  } catch (...) {
    try {
      Database->Session->ReportPendingScriptPause(true);
    } catch (...) {  // the request's error passes on
    }
    throw;
  }
  Database->Session->ReportPendingScriptPause(true);
}

// Step and resume go through runRequest; Pause and Stop use SimpleRequest alone, so no pending
// pause is reported after them.
void TBRNRemoteScriptManager::runningRequest(int32_t code) {
  runRequest([this, code] { SimpleRequest(code); });
}

TBRNCursor* TBRNRemoteScriptManager::GetScriptCursor() {
  struct EndBracket {
    TBRNRemoteScriptManager& Script;
    ~EndBracket() {
      if (!Script.debugProgress_) return;
      Script.debugProgress_ = false;
      Script.Database->Session->EndProgress();
    }
  };
  TBRNRemoteCall call(*Database->Session, kGetScriptCursorCode);
  call.Request().WriteInteger(ServerHandle);
  // Made after the call but before Execute, so the debug bracket closes whether the execution or
  // the cursor read fails or succeeds. Being declared later, it is destroyed before the call.
  EndBracket end{*this};
  return ReadExecutionReply(call.Execute(), true);
}

void TBRNRemoteScriptManager::Pause() {
  SimpleRequest(kPauseScriptCode);
}

void TBRNRemoteScriptManager::StepOver() {
  runningRequest(kStepOverScriptCode);
}

void TBRNRemoteScriptManager::StepInto() {
  runningRequest(kStepIntoScriptCode);
}

void TBRNRemoteScriptManager::Resume() {
  runningRequest(kResumeScriptCode);
}

void TBRNRemoteScriptManager::Stop() {
  SimpleRequest(kStopScriptCode);
}

void TBRNRemoteScriptManager::GetVariableNames(TBRNStringsList& names) {
  TBRNRemoteCall call(*Database->Session, kGetVariableNamesCode);
  call.Request().WriteInteger(ServerHandle);
  // Cleared before Execute, so a failed request leaves names empty rather than stale.
  names.Clear();
  names.LoadFromStream(call.Execute());
}

// The handle and variable name are sent; ReadVariableData decodes the whole reply into data.
void TBRNRemoteScriptManager::GetVariableData(const std::string& name, TBRNVariableData& data) {
  TBRNRemoteCall call(*Database->Session, kGetVariableDataCode);
  call.Request().WriteInteger(ServerHandle);
  call.Request().WriteString(name);
  ReadVariableData(call.Execute(), data);
}

}  // namespace brn
