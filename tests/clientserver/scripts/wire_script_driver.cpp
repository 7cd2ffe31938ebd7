/*
 * Provides the remote script driver's pieces: parsing a host:port argument, running a server
 * engine in this process on an ephemeral loopback port, opening a logged-in remote client session,
 * and an executor that runs script records through that session. RemoteScriptExecutor connects
 * through ConnectScriptClient, creates its database through the Configuration database and then
 * opens it. ExecuteStatement and ExecuteQuery both go through executeOn. The destructor undoes
 * those steps in reverse order (close, optional drop, logout) and swallows any error.
 */
#include "clientserver/scripts/wire_script_driver.h"

#include <unistd.h>

#include <exception>
#include <stdexcept>

#include "clientserver/remote/remote_session_manager.h"
#include "clientserver/server/server_engine_manager.h"
#include "foundation/text/string_list.h"
#include "sessions/engine_manager.h"
#include "sessions/engine_settings.h"
#include "sessions/manager_interfaces.h"

namespace brn::testing {

bool ParseServerAddress(const std::string& text, ScriptServerAddress& address) {
  // The last colon splits host from port, so "a:b:80" gives host "a:b" and port 80; colon 0 means
  // an empty host, and colon + 1 at the end means an empty port.
  const size_t colon = text.rfind(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 >= text.size()) return false;
  const std::string port = text.substr(colon + 1);
  // Digits only and at most five of them, so stoul can neither throw nor overflow; "65536" gets
  // past here and is refused by the range check below.
  if (port.find_first_not_of("0123456789") != std::string::npos || port.size() > 5) return false;
  const unsigned long number = std::stoul(port);
  if (number == 0 || number > 65535) return false;
  address.Host = text.substr(0, colon);
  address.Port = uint16_t(number);
  return true;
}

ScriptServer::ScriptServer(const std::string& folder)
    : server_(std::make_unique<TBRNServerEngineManager>()) {
  server_->Settings->SetConfigPath(folder);
  server_->ServerAddress = "127.0.0.1";
  // Port 0 asks the system for a free port, read back after Start.
  server_->ServerPort = 0;
  server_->ServerAuthorizedAddresses->Add("*");
  server_->JobTimerInterval = 0;
  server_->SweepTimerEnabled = false;
  server_->Start();
  // A zero here means Start left nothing listening, so construction fails rather than hand out an
  // unusable address.
  port_ = server_->GetListeningPort();
  if (port_ == 0) throw std::runtime_error("the script server has no listening port");
}

ScriptServer::~ScriptServer() {
  try {
    server_->Stop();
  } catch (...) {
    // The server's engine goes with it regardless.
  }
}

ScriptServerAddress ScriptServer::Address() const {
  // Only Port is set: Host, User and Password keep the struct's defaults, which match the server
  // started above.
  ScriptServerAddress address;
  address.Port = port_;
  return address;
}

std::unique_ptr<TBRNRemoteSessionManager> ConnectScriptClient(
    TBRNEngineManager& clientEngine, const ScriptServerAddress& address,
    const std::string& identity, const std::string& sessionName, const std::string& user,
    const std::string& password) {
  auto session = std::make_unique<TBRNRemoteSessionManager>(&clientEngine);
  session->RemoteAddress = address.Host;
  session->RemotePort = address.Port;
  session->SetRemotePing(false);
  session->SetRemoteTimeout(60);
  session->OpenSession(identity, sessionName, "");
  // An empty user means the address's own credentials, so callers can pass only identity and name.
  if (user.empty()) {
    session->Login(address.User, address.Password);
  } else {
    session->Login(user, password);
  }
  return session;
}

RemoteScriptExecutor::RemoteScriptExecutor(TBRNEngineManager& clientEngine,
                                           const ScriptServerAddress& address,
                                           const std::string& databaseName,
                                           const std::string& databasePath, bool dropAtEnd)
    : session_(ConnectScriptClient(clientEngine, address, "scripts:" + std::to_string(getpid()),
                                   "Script")),
      databaseName_(databaseName),
      dropAtEnd_(dropAtEnd) {
  TBRNDatabaseManager* configuration = session_->OpenDatabase("Configuration", kBRNLockShared);
  // The Configuration handle is closed on both paths, and a failed CREATE is rethrown so the
  // executor is never built without its database.
  try {
    executeOn(*configuration, "CREATE DATABASE " + databaseName + " PATH '" + databasePath + "'");
  } catch (...) {
    session_->CloseDatabase(configuration);
    throw;
  }
  session_->CloseDatabase(configuration);
  database_ = session_->OpenDatabase(databaseName, kBRNLockShared);
}

RemoteScriptExecutor::~RemoteScriptExecutor() {
  try {
    if (database_ != nullptr) session_->CloseDatabase(database_);
    if (dropAtEnd_) {
      TBRNDatabaseManager* configuration = session_->OpenDatabase("Configuration", kBRNLockShared);
      // A failed DROP is swallowed so that the Configuration handle is still closed and the logout
      // still runs.
      try {
        executeOn(*configuration, "DROP DATABASE " + databaseName_);
      } catch (...) {
        // A database left behind is the server's to keep.
      }
      session_->CloseDatabase(configuration);
    }
    session_->Logout();
  } catch (...) {
    // The session closes with its manager regardless.
  }
}

std::vector<ScriptRow> RemoteScriptExecutor::executeOn(TBRNDatabaseManager& database,
                                                       const std::string& sql) {
  // The statement frees its cursor with it.
  std::unique_ptr<TBRNStatementManager> statement(database.PrepareStatement(sql));
  TBRNCursor* cursor = statement->ExecuteStatement();
  // A statement that gives no cursor, such as CREATE or INSERT, yields no rows; a cursor is read
  // to its end before the statement, and with it the cursor, is freed.
  if (cursor == nullptr) return {};
  return ReadScriptRows(*cursor);
}

void RemoteScriptExecutor::ExecuteStatement(const std::string& sql) {
  executeOn(*database_, sql);
}

std::vector<ScriptRow> RemoteScriptExecutor::ExecuteQuery(const std::string& sql) {
  return executeOn(*database_, sql);
}

}  // namespace brn::testing
