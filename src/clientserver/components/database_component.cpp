/*
 * Binds a database component to a session and opens and closes an engine database handle through
 * that session's manager. Binding picks a session, keeps the database name unique among the
 * session's databases case-insensitively, and rebinds when names change or the session goes away.
 * DoConnect binds, connects the session and opens the handle; DoDisconnect closes every client
 * dataset before giving the handle back. Transactions and Execute need a connected component and
 * run on the held handle.
 */
#include "clientserver/components/database_component.h"

#include <exception>
#include <memory>

#include "clientserver/components/component_error.h"
#include "clientserver/components/engine_component.h"
#include "clientserver/components/query_component.h"
#include "clientserver/components/session_component.h"
#include "foundation/text/collation.h"
#include "foundation/text/exception.h"
#include "foundation/text/string_helpers.h"
#include "foundation/text/string_list.h"
#include "sessions/manager_interfaces.h"
#include "sessions/session_manager.h"

namespace brn {

namespace {

bool sameText(const std::string& a, const std::string& b) { return TextEqualsIgnoreCase(a, b); }

// With mustExist a missing engine instance raises the invalid-session error and GetSession is
// asked; otherwise FindSession is asked and nullptr can come back.
TBRNSession* findSession(const std::string& name, bool mustExist) {
  TBRNEngineInstance* instance = TBRNEngineInstance::Get();
  if (instance == nullptr) {
    if (mustExist) DatabaseError(FormatText("Session name '%s' is not valid", {name}));
    return nullptr;
  }
  return mustExist ? instance->GetSession(name) : instance->FindSession(name);
}

}  // namespace

// The session is chosen in order: the owner's auto-session, the owner itself when it is a session,
// then the one found under the empty name.
TBRNDatabase::TBRNDatabase(TComponent* owner) : TCustomConnection(owner) {
  // An auto-session of the same owner takes the component.
  session_ = FindOwnerAutoSession(owner);
  if (session_ == nullptr) {
    if (auto* ownerSession = dynamic_cast<TBRNSession*>(owner))
      session_ = ownerSession;
    else
      session_ = findSession("", false);
  }
  if (session_ != nullptr) {
    sessionName_ = session_->GetSessionName();
    session_->FreeNotification(this);
    session_->AddDatabase(this);
  }
  keepConnection_ = true;
}

// destroying_ is set first so that bindSession, reached during teardown, does nothing.
TBRNDatabase::~TBRNDatabase() {
  destroying_ = true;
  try {
    DoDisconnect();
  } catch (...) {
    // A destructor cannot report; the handle is given back regardless.
  }
  if (session_ != nullptr) {
    session_->RemoveDatabase(this);
    session_->RemoveFreeNotification(this);
    session_ = nullptr;
  }
}

// While loading, the name is stored with no open or uniqueness check. A change only in letter case
// is ignored and keeps the old spelling.
void TBRNDatabase::SetDatabaseName(const std::string& value) {
  if (IsLoading()) {
    databaseName_ = value;
    return;
  }
  if (sameText(value, databaseName_)) return;
  if (GetConnected()) DatabaseError("Cannot perform this operation on an open database");
  checkUniqueName(value);
  databaseName_ = value;
}

void TBRNDatabase::SetDatabase(const std::string& value) {
  if (sameText(value, database_)) return;
  if (GetConnected()) DatabaseError("Cannot perform this operation on an open database");
  database_ = value;
}

// Turning KeepConnection off with no users (useCount_ 0) closes the connection at once.
void TBRNDatabase::SetKeepConnection(bool value) {
  if (keepConnection_ == value) return;
  keepConnection_ = value;
  if (!value && useCount_ == 0) Close();
}

// Unlike DatabaseName, the session name is compared case-sensitively. The new session need not
// exist yet.
void TBRNDatabase::SetSessionName(const std::string& value) {
  if (IsLoading()) {
    sessionName_ = value;
    return;
  }
  if (value == sessionName_) return;
  if (GetConnected()) DatabaseError("Cannot perform this operation on an open database");
  sessionName_ = value;
  bindSession(false);
}

// The component moves only when a different session is found; otherwise it stays where it was. If
// the name clashes in the resulting session, it is cleared before rethrowing, so the component
// stays listed without a name.
void TBRNDatabase::bindSession(bool mustExist) {
  if (destroying_) return;
  TBRNSession* found = findSession(sessionName_, mustExist);
  if (found != nullptr && found != session_) {
    if (session_ != nullptr) {
      session_->RemoveDatabase(this);
      session_->RemoveFreeNotification(this);
    }
    session_ = found;
    session_->FreeNotification(this);
    session_->AddDatabase(this);
  }
  try {
    checkUniqueName(databaseName_);
  } catch (...) {
    databaseName_.clear();
    throw;
  }
  if (mustExist && session_ != nullptr) session_->SetConnected(true);
}

// An empty name or no session skips the check. A clash with a temporary component that has no
// users deletes that component so this one takes the name; any other clash raises.
void TBRNDatabase::checkUniqueName(const std::string& name) {
  if (name.empty() || session_ == nullptr) return;
  TBRNDatabase* other = nullptr;
  for (int32_t i = 0; i < session_->GetDatabaseCount(); ++i) {
    TBRNDatabase* candidate = session_->GetDatabase(i);
    if (candidate != this && sameText(candidate->databaseName_, name)) {
      other = candidate;
      break;
    }
  }
  if (other == nullptr) return;
  if (!other->temporary_ || other->useCount_ > 0)
    DatabaseError(FormatText("Database name '%s' already exists", {name}));
  // An unused temporary component gives its name up.
  delete other;
}

// bindSession(true) runs first, so the named session must exist. database_, not the component
// name, is what gets opened, under a shared lock.
void TBRNDatabase::DoConnect() {
  if (GetConnected()) return;
  if (databaseName_.empty()) DatabaseError("Database name is missing");
  bindSession(true);
  try {
    session_->SetConnected(true);
    handle_ = session_->GetSessionManager().OpenDatabase(database_, kBRNLockShared);
  } catch (const std::exception&) {
    RaiseAsComponentError();
  }
}

// Handle, use count and transaction flag are reset on every path. After an abort, the reset
// happens and no error is raised. Database errors are rethrown as they are; other failures are
// wrapped in EBRNError.
void TBRNDatabase::DoDisconnect() {
  if (!GetConnected()) return;
  try {
    CloseDataSets();
    if (handle_ != nullptr && session_ != nullptr && session_->SessionManager() != nullptr)
      session_->SessionManager()->CloseDatabase(handle_);
  } catch (const EBRNAbortException&) {
    // The user already knows why the close stopped.
  } catch (const EDatabaseError&) {
    handle_ = nullptr;
    useCount_ = 0;
    inTransaction_ = false;
    throw;
  } catch (const std::exception& error) {
    handle_ = nullptr;
    useCount_ = 0;
    inTransaction_ = false;
    throw EBRNError(error);
  }
  handle_ = nullptr;
  useCount_ = 0;
  inTransaction_ = false;
}

// Clients close from the last one back, since closing usually removes a client from the list.
void TBRNDatabase::CloseDataSets() {
  while (GetClientCount() > 0) {
    TComponent* last = GetClient(GetClientCount() - 1);
    if (auto* client = dynamic_cast<TBRNDatabaseClient*>(last)) client->CancelAndClose();
    // A client that did not leave the list on closing is dropped, so that
    // the loop ends.
    if (GetClientCount() > 0 && GetClient(GetClientCount() - 1) == last) UnRegisterClient(last);
  }
}

// A component streamed as connected binds when it connects; otherwise it binds here.
void TBRNDatabase::Loaded() {
  TCustomConnection::Loaded();
  if (!GetStreamedConnected()) bindSession(false);
}

// Only the removal of this component's own session matters here.
void TBRNDatabase::Notification(TComponent* component, TOperation operation) {
  TCustomConnection::Notification(component, operation);
  if (operation != TOperation::opRemove || component != session_ || session_ == nullptr) return;
  // The session is past its own destructor here: it closed its databases
  // when it disconnected and no longer lists them, so none of its members
  // may be touched.
  if (session_ == findSession("", false)) return;
  // The handle is dropped without CloseDatabase, because the session's manager must not be
  // touched.
  if (GetConnected()) {
    CloseDataSets();
    handle_ = nullptr;
    useCount_ = 0;
    inTransaction_ = false;
  }
  session_ = nullptr;
  sessionName_.clear();
  // Rebinding with the cleared name looks up the session under the empty name.
  bindSession(false);
}

void TBRNDatabase::CheckOpen() const {
  if (!GetConnected()) DatabaseError("Cannot perform this operation on a closed database");
}

// Only one transaction at a time. The tables are recorded only after the engine has started the
// transaction.
void TBRNDatabase::StartTransaction(const std::vector<std::string>& tables, int32_t timeoutMs) {
  CheckOpen();
  if (inTransaction_)
    DatabaseError(FormatText("Database '%s' already has an active transaction", {databaseName_}));
  try {
    TBRNStringsList list;
    for (const std::string& table : tables) list.Add(table);
    handle_->StartTransaction(list, timeoutMs);
  } catch (const std::exception&) {
    RaiseAsComponentError();
  }
  transactionTables_ = tables;
  inTransaction_ = true;
}

// Positions are zero-based: a non-string second entry gives "position 1".
void TBRNDatabase::StartTransactionForTables(const std::vector<TBRNTableArgument>& tables,
                                             int32_t timeoutMs) {
  std::vector<std::string> names;
  names.reserve(tables.size());
  for (size_t i = 0; i < tables.size(); ++i) {
    const auto* name = std::get_if<std::string>(&tables[i]);
    if (name == nullptr)
      DatabaseError(FormatText("Invalid table name passed to StartTransaction in position %s",
                               {std::to_string(i)}));
    names.push_back(*name);
  }
  StartTransaction(names, timeoutMs);
}

void TBRNDatabase::Commit(bool forceFlush) {
  CheckOpen();
  endTransaction(true, forceFlush);
}

void TBRNDatabase::Rollback() {
  CheckOpen();
  endTransaction(false, false);
}

// On an abort, inTransaction_ is still cleared. On a rethrown failure, the transaction is still
// marked active.
void TBRNDatabase::endTransaction(bool commit, bool forceFlush) {
  if (handle_ == nullptr || !inTransaction_)
    DatabaseError(FormatText("Database '%s' has no active transaction", {databaseName_}));
  try {
    if (commit)
      handle_->Commit(forceFlush, false);
    else
      handle_->Rollback();
  } catch (const EBRNAbortException&) {
    // Swallowed: the transaction is over as far as the user is concerned.
  } catch (const EDatabaseError&) {
    throw;
  } catch (const std::exception& error) {
    throw EBRNError(error);
  }
  inTransaction_ = false;
}

// Open connects first if needed. A temporary query has no owner, takes this component's progress,
// status and log handlers, and is freed on return. A caller's query keeps its own handlers.
int32_t TBRNDatabase::Execute(const std::string& sql, TParams* params, TBRNQuery* query) {
  Open();
  std::unique_ptr<TBRNQuery> temporary;
  if (query == nullptr) {
    temporary = std::make_unique<TBRNQuery>(nullptr);
    query = temporary.get();
    query->OnProgress = OnProgress;
    query->OnStatusMessage = OnStatusMessage;
    query->OnLogMessage = OnLogMessage;
  }
  return ExecSQLThrough(*query, sessionName_, databaseName_, sql, params);
}

}  // namespace brn
