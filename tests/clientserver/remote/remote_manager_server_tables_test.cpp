// The server's table of its sessions, read over the wire by a remote client
// and in the server's process by a local session.

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <unistd.h>

#include "clientserver/remote/remote_managers.h"
#include "clientserver/remote/remote_test_support.h"
#include "clientserver/server/server_engine_manager.h"
#include "foundation/text/exception.h"
#include "foundation/types/date_time.h"
#include "foundation/values/value.h"
#include "sessions/local/local_session_manager.h"
#include "storage/cursors/cursor.h"

namespace brn::test {
namespace {

struct ListedSessionRow {
  std::string Name;
  std::string Description;
  // Created and LastConnected both set and within a day of the engine's
  // clock (a timestamp of the wrong epoch reads as a date centuries off).
  bool Created = false;
  bool Connected = false;
  bool Encrypted = true;
  std::string Address;
  std::string User;
  std::string Process;
};

// The row of session id in ServerSessions, every column read, as the
// session that opened configuration sees it; Name stays empty without one.
ListedSessionRow ReadListedSession(TBRNDatabaseManager& configuration, int32_t id) {
  ListedSessionRow listed;
  std::unique_ptr<TBRNStatementManager> statement(configuration.PrepareStatement(
      "SELECT * FROM ServerSessions WHERE ID = " + std::to_string(id)));
  TBRNCursor* cursor = statement->ExecuteStatement();  // freed with the statement
  if (cursor == nullptr || cursor->GetRowCount() != 1) return listed;
  std::unique_ptr<TBRNCursorRow> row = cursor->CreateRow();
  cursor->FirstRow();
  cursor->GetCurrentRow(*row, false);
  auto column = [&](const std::string& name) -> TBRNValue& {
    return *row->Values.GetItem(ColumnOf(*cursor, name));
  };
  listed.Name = column("Name").GetAsString();
  listed.Description = column("Description").GetAsString();
  const int64_t now = CurrentTimestamp(false);
  auto recent = [&](const std::string& name) {
    return !column(name).GetNull() &&
           std::llabs(column(name).GetAsTimestamp() - now) < MSecsPerDay;
  };
  listed.Created = recent("Created") && recent("LastConnected");
  listed.Connected = column("Connected").GetAsBoolean();
  listed.Encrypted = column("Encrypted").GetAsBoolean();
  listed.Address = column("IPAddress").GetAsString();
  listed.User = column("User").GetAsString();
  listed.Process = column("Process").GetAsString();
  return listed;
}

class ServerSessionsTableTest : public RemoteTest {};

// Every column of a remote client's row reads the same over the wire and in
// the server's process; a client identity (the Process column) longer than
// the column is cut to its 40 characters.
TEST_F(ServerSessionsTableTest, EveryColumnReadsOverTheWireAndInProcess) {
  const std::string shortIdentity = "testhost:" + std::to_string(::getpid());
  const std::string longIdentity =
      "build-agent-0042.eu-central-1.compute.internal:" + std::to_string(::getpid());
  std::unique_ptr<TBRNRemoteSessionManager> longNamed = NewSession(false, false);
  longNamed->OpenSession(longIdentity, "long", "a long identity");
  longNamed->Login(kRemoteAdministrator, kRemoteAdministratorPassword);
  struct Listed {
    int32_t ID;
    std::string Name;
    std::string Description;
    std::string Process;
  };
  const Listed listedCases[] = {
      {Session->GetSessionID(), "remote", "remote test session", shortIdentity},
      {longNamed->GetSessionID(), "long", "a long identity", longIdentity.substr(0, 40)},
  };

  TBRNLocalSessionManager local(Server.get(), false, true);
  local.OpenSession("localhost:1", "local", "");
  local.Login(kRemoteAdministrator, kRemoteAdministratorPassword);
  struct Reader {
    const char* Name;
    TBRNSessionManager* Session;
  };
  for (const Reader& reader : {Reader{"over the wire", Session.get()},
                               Reader{"in process", static_cast<TBRNSessionManager*>(&local)}}) {
    SCOPED_TRACE(reader.Name);
    TBRNDatabaseManager* configuration =
        reader.Session->OpenDatabase("Configuration", kBRNLockShared);
    for (const Listed& expected : listedCases) {
      SCOPED_TRACE(expected.Name);
      ListedSessionRow listed;
      try {
        listed = ReadListedSession(*configuration, expected.ID);
      } catch (const EBRNException& error) {
        ADD_FAILURE() << error.ErrorCode << " " << error.ErrorMessage;
      }
      EXPECT_EQ(listed.Name, expected.Name);
      EXPECT_EQ(listed.Description, expected.Description);
      EXPECT_TRUE(listed.Created);
      EXPECT_TRUE(listed.Connected);
      EXPECT_FALSE(listed.Encrypted);
      EXPECT_EQ(listed.Address, "127.0.0.1");
      EXPECT_EQ(listed.User, kRemoteAdministrator);
      EXPECT_EQ(listed.Process, expected.Process);
    }
    reader.Session->CloseDatabase(configuration);
  }
  local.Logout();
  local.CloseSession();
  longNamed->Logout();
}

}  // namespace
}  // namespace brn::test
