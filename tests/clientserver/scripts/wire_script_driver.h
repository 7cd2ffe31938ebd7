// The SQL script driver over the wire: the records of a script run through
// a remote session of a server, either one this process starts on an
// ephemeral port of 127.0.0.1 or one already running elsewhere.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "execution/script_driver.h"

namespace brn {
class TBRNDatabaseManager;
class TBRNEngineManager;
class TBRNRemoteSessionManager;
class TBRNServerEngineManager;
}  // namespace brn

namespace brn::testing {

// Where a remote executor connects and who it logs in as.
struct ScriptServerAddress {
  std::string Host = "127.0.0.1";
  uint16_t Port = 0;
  std::string User = "Administrator";
  std::string Password = "GlenHarbor";
};

// "host:port" into address (false when it is not of that form).
bool ParseServerAddress(const std::string& text, ScriptServerAddress& address);

// A server engine of this process listening on an ephemeral port of
// 127.0.0.1 with its configuration in folder (which must exist), timers off.
class ScriptServer {
 public:
  explicit ScriptServer(const std::string& folder);
  ~ScriptServer();
  ScriptServer(const ScriptServer&) = delete;
  ScriptServer& operator=(const ScriptServer&) = delete;

  ScriptServerAddress Address() const;

 private:
  std::unique_ptr<TBRNServerEngineManager> server_;
  uint16_t port_ = 0;
};

// A remote session of the server at address, opened with identity and
// sessionName and logged in as user (address's user and password when user
// is empty), with pings off and a 60-second time-out, as the tests'
// clients are.
std::unique_ptr<TBRNRemoteSessionManager> ConnectScriptClient(
    TBRNEngineManager& clientEngine, const ScriptServerAddress& address,
    const std::string& identity, const std::string& sessionName, const std::string& user = "",
    const std::string& password = "");

// The executor over a remote session of the server at address: connected
// and logged in, it creates the database databaseName at databasePath (a
// path the server resolves) through the Configuration database and opens
// it; the destructor closes it, drops it when dropAtEnd, and logs out.
// Statements are prepared and run on the database through statement
// handles; a statement's cursor is read to its end.
class RemoteScriptExecutor : public ScriptExecutor {
 public:
  RemoteScriptExecutor(TBRNEngineManager& clientEngine, const ScriptServerAddress& address,
                       const std::string& databaseName, const std::string& databasePath,
                       bool dropAtEnd);
  ~RemoteScriptExecutor() override;

  void ExecuteStatement(const std::string& sql) override;
  std::vector<ScriptRow> ExecuteQuery(const std::string& sql) override;
  std::vector<std::string> ConditionNames() const override {
    return {kScriptEngineName, "brindle-wire"};
  }

 private:
  static std::vector<ScriptRow> executeOn(TBRNDatabaseManager& database, const std::string& sql);

  std::unique_ptr<TBRNRemoteSessionManager> session_;
  TBRNDatabaseManager* database_ = nullptr;
  std::string databaseName_;
  bool dropAtEnd_ = false;
};

}  // namespace brn::testing
