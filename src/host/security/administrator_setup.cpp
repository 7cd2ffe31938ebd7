#include "host/security/administrator_setup.h"

#include <exception>
#include <optional>
#include <string_view>
#include <vector>

#include "clientserver/components/engine_component.h"
#include "execution/handles/local_statement_manager.h"
#include "foundation/text/collation.h"
#include "foundation/text/environment.h"
#include "foundation/text/exception.h"
#include "foundation/text/string_helpers.h"
#include "host/security/secure_wipe.h"
#include "metadata/config/config.h"
#include "metadata/config/users_roles.h"
#include "host/security/stored_password.h"
#include "platform/registry_file.h"
#include "sessions/databases/local_database_manager.h"
#include "sessions/engine_manager.h"
#include "sessions/local/config_manager.h"
#include "sessions/local/local_session_manager.h"

namespace brn {

namespace {

constexpr const char* kAdministrator = "Administrator";
// "Login failed (<detail>)": the password or user name was refused.
constexpr int32_t kLoginFailedCode = 501;

std::string messageOf(const std::exception& error) {
  if (const auto* engineError = dynamic_cast<const EBRNException*>(&error)) {
    if (!engineError->ErrorMessage.empty()) return engineError->ErrorMessage;
  }
  return error.what();
}

void execute(TBRNLocalDatabaseManager& database, const std::string& sql) {
  auto* statement = static_cast<TBRNLocalStatementManager*>(database.PrepareStatement(sql));
  try {
    statement->ExecuteStatement();
  } catch (...) {
    try {
      TBRNLocalStatementManager::FreeStatement(statement);
    } catch (...) {
      // The statement's own failure is the one to report.
    }
    throw;
  }
  TBRNLocalStatementManager::FreeStatement(statement);
}

// Makes the session act as the configuration's Administrator without a
// login, for as long as it lives; it leaves the session without a user.
class TActAsAdministrator {
 public:
  explicit TActAsAdministrator(TBRNLocalSessionManager& session) : session_(session) {
    session_.ConfigManager->BeginRead();
    TBRNUser* administrator = session_.Config->AdministratorUser;
    session_.ConfigManager->EndRead();
    if (administrator == nullptr) session_.RaiseLoginError("The configuration has no user Administrator");
    session_.SetCurrentUser(administrator);
  }
  ~TActAsAdministrator() { session_.SetCurrentUser(nullptr); }
  TActAsAdministrator(const TActAsAdministrator&) = delete;
  TActAsAdministrator& operator=(const TActAsAdministrator&) = delete;

 private:
  TBRNLocalSessionManager& session_;
};

// False when the password is refused (the login error); any other failure
// (the configuration cannot be read, the login cannot be logged) is the
// set-up's, not a reason to reset the administrator's password.
bool tryLogin(TBRNLocalSessionManager& session, const std::string& password) {
  try {
    session.Login(kAdministrator, password);
    return true;
  } catch (const EBRNException& error) {
    if (error.ErrorCode != kLoginFailedCode) throw;
    return false;
  }
}

// Wipes a password held in a local when the set-up ends, however it ends.
struct TWipeOnExit {
  std::string& Text;
  ~TWipeOnExit() { WipeString(Text); }
};

}  // namespace

void KeepAdministratorPasswordStored(TBRNEngine& engine, const std::string& registryFileName,
                                     const TBRNAdministratorSetupReport& report) {
  auto onError = report.Error;
  engine.GetEngineManager().SetPasswordChangeSink(
      [registryFileName, onError](const std::string& userName, const std::string& password) {
        if (!TextEqualsIgnoreCase(userName, kAdministrator)) return;
        try {
          TBRNRegistryFile registry(registryFileName);
          if (IsAdministratorPasswordStored(registry)) {
            std::string stored = ReadAdministratorPassword(registry);
            const bool same = stored == password;
            WipeString(stored);
            if (same) return;
          }
          StoreAdministratorPassword(registry, password);
        } catch (const std::exception& error) {
          if (onError) {
            onError("Error storing the administrator password in " + registryFileName + ": " +
                    messageOf(error));
          }
        }
      });
}

std::string AlterUserPasswordStatement(const std::string& user, const std::string& password) {
  return "ALTER USER " + QuoteString(user, '"') + " PASSWORD " + QuoteString(password, '\'');
}

std::string SetUpAdministratorSession(TBRNEngine& engine, TBRNRegistryFile& registry,
                                      const TBRNAdministratorSetupReport& report) {
  std::string password;
  TWipeOnExit wipePassword{password};
  try {
    if (IsAdministratorPasswordStored(registry)) {
      password = ReadAdministratorPassword(registry);
    } else {
      password = StoreNewAdministratorPassword(registry);
      if (report.Information) {
        report.Information("A new administrator password was stored in " + registry.FileName());
      }
      if (report.NewPassword) report.NewPassword(password);
    }

    TBRNEngineManager& manager = engine.GetEngineManager();
    TBRNLocalSessionManager session(&manager, false, false);
    // A wrong password fails the login instead of asking for another.
    session.Events.OnLogin = [](bool& handled, std::string&, std::string&, bool& proceed) {
      handled = true;
      proceed = false;
    };
    session.OpenSession(manager.Environment->GetComputerName(), "VORNServerSession", "");
    if (!tryLogin(session, password)) {
      std::string statement = AlterUserPasswordStatement(kAdministrator, password);
      TWipeOnExit wipeStatement{statement};
      // The host default first, then the password of a new configuration:
      // a configuration made before any password was stored has the one,
      // a new one the other.
      bool loggedIn = false;
      for (std::string_view candidate : {kBRNHostDefaultPassword, kBRNBuiltInDefaultPassword}) {
        if (candidate != password && tryLogin(session, std::string(candidate))) {
          loggedIn = true;
          break;
        }
      }
      if (loggedIn) {
        execute(*session.ConfigurationDatabase, statement);
      } else {
        // Nobody knows the administrator's password any more (changed by
        // another program, or the stored one removed by the operator): the
        // stored password wins, so that the server always starts and the
        // operator can always learn it.
        TActAsAdministrator actAs(session);
        execute(*session.ConfigurationDatabase, statement);
        if (report.Information) {
          report.Information("The password of the user Administrator was set to the one stored in " +
                             registry.FileName());
        }
      }
    }
    session.CloseSession();
  } catch (const std::exception& error) {
    std::string text = "Error Setup Database: " + messageOf(error);
    if (report.Error) report.Error(text);
    return text;
  }
  return std::string();
}

}  // namespace brn
