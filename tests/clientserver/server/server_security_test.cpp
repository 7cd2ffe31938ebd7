// What a client that is not (yet) entitled to something gets from the
// server: other clients' sessions, requests before login, files of stores
// it has no privilege on, writes from inside a callback, crowds of idle
// connections. Every case talks to a real server on 127.0.0.1.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "clientserver/server/connection_thread.h"
#include "clientserver/server/server_engine_manager.h"
#include "clientserver/server/server_session.h"
#include "clientserver/server/session_requests.h"
#include "clientserver/server/wire_client.h"
#include "foundation/file_test_support.h"
#include "foundation/text/string_list.h"
#include "foundation/values/param_value.h"
#include "foundation/wait_test_support.h"
#include "metadata/config/config.h"
#include "metadata/config/privileges.h"
#include "metadata/config/stores.h"
#include "metadata/config/users_roles.h"
#include "sessions/engine_settings.h"
#include "sessions/local/config_manager.h"
#include "sessions/local/local_session_manager.h"
#include "tools/sanitizers.h"

namespace brn {
namespace {

using test::WireClient;

// A TCP connection to 127.0.0.1:port that never sends anything; -1 when it
// could not be made.
int SecOpenSilentSocket(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Resident memory of this process in KB (VmRSS), 0 when unknown.
int64_t SecResidentKilobytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stoll(line.substr(6));
  }
  return 0;
}

// Threads of this process.
int32_t SecProcessThreadCount() {
  int32_t count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    (void)entry;
    ++count;
  }
  return count;
}
using test::WireConnectFields;
using test::WireError;

// A server on an ephemeral port of 127.0.0.1, configuration in a fresh
// folder, timers off.
class ServerSecurityTest : public ::testing::Test {
 protected:
  void SetUp() override { test::ConfigureLoopbackServer(engine, folder.Path); }

  void StartServer() {
    engine.Start();
    port = engine.GetListeningPort();
    ASSERT_NE(port, 0);
  }

  void TearDown() override { engine.Stop(); }

  // Runs work as the Administrator in a local session of the engine.
  template <typename Work>
  void AsAdministrator(Work work) {
    TBRNLocalSessionManager local(&engine, false, false);
    local.OpenSession("host", "Setup", "");
    local.Login(test::kWireAdministrator, test::kWireAdministratorPassword);
    work(local);
    local.Logout();
    local.CloseSession();
  }

  // Waits until no session of the engine has a connection.
  bool WaitUntilNoneConnected() {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (engine.GetConnectedSessionCount() > 0) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }

  // Adds a user with password "clerk"; grant (may be null) gives him
  // privileges in the configuration.
  void AddUser(const std::string& name,
               const std::function<void(TBRNConfig&, TBRNUser*)>& grant = nullptr) {
    AsAdministrator([&](TBRNLocalSessionManager& local) {
      TBRNConfig& config = *local.Config;
      local.ConfigManager->BeginUpdate();
      auto user = std::make_unique<TBRNUser>(&config);
      user->SetName(name);
      user->SetPassword("clerk");
      user->SetLockNumber(config.NextUserLockNumber());
      config.Users->AddObject(user.get());
      TBRNUser* added = user.release();
      if (grant) grant(config, added);
      local.ConfigManager->CommitUpdate();
    });
  }

  // What a statement run over the wire gave: the result code, the error
  // message, and the rows it affected or selected.
  struct StatementResult {
    int32_t Code = -1;
    std::string Message;
    int32_t Rows = -1;
  };

  // Prepares, executes (as a 2.14 client, no parameters) and frees sql.
  static StatementResult RunStatement(WireClient& c, int32_t database, const std::string& sql) {
    StatementResult result;
    c.Begin(250);
    c.Int32(database);
    c.Str(sql);
    result.Code = c.Call();
    if (result.Code != 0) {
      result.Message = c.ReadError().Message;
      return result;
    }
    const int32_t statement = c.ReadInt32();
    c.Begin(251);
    c.Int32(statement);
    c.Bool(true);   // sensitive
    c.Bool(false);  // constrained
    c.Bool(false);  // plan
    c.Int32(0);
    c.Bool(false);
    c.Bool(false);
    c.Bool(false);
    TBRNParamValues none;
    none.SaveToStream(c.RequestStream());
    result.Code = c.Call();
    if (result.Code != 0) {
      result.Message = c.ReadError().Message;
    } else {
      TBRNParamValues output;
      output.LoadOutputParams(c.ReplyStream());
      c.ReadBool();
      c.ReadStr();
      result.Rows = c.ReadInt32();
    }
    c.Begin(252);
    c.Int32(statement);
    EXPECT_EQ(c.Call(), 0);
    return result;
  }

  // A new connection that asks for a session as client thread threadId
  // and does not log in; code is the reply's result code.
  std::unique_ptr<WireClient> ConnectWithoutLogin(int32_t threadId, int32_t& code) {
    auto client = std::make_unique<WireClient>();
    client->Open(port);
    WireConnectFields fields;
    fields.ThreadID = threadId;
    code = client->ConnectSession(fields).Code;
    return client;
  }

  // The same, expecting the connect to be accepted.
  std::unique_ptr<WireClient> ConnectAccepted(int32_t threadId) {
    int32_t code = -1;
    auto client = ConnectWithoutLogin(threadId, code);
    EXPECT_EQ(code, 0) << threadId;
    return client;
  }

  // The quickest of three logins to the server under test; each login
  // must be served.
  std::chrono::steady_clock::duration QuickestLogin() {
    std::chrono::steady_clock::duration fastest = std::chrono::steady_clock::duration::max();
    for (int round = 0; round < 3; ++round) {
      const auto start = std::chrono::steady_clock::now();
      WireClient good;
      good.OpenAndLogin(port);
      fastest = std::min(fastest, std::chrono::steady_clock::now() - start);
      EXPECT_EQ(good.Simple(kBRNGetServerNameCode), 0);
    }
    return fastest;
  }

  // A prompt login is served within the bound of a wait. A client refused
  // fails, and so does one kept waiting for other peers' time-outs: the
  // shortest of them, the connect time, lies past the bound.
  void ExpectPrompt(std::chrono::steady_clock::duration quickest) {
    const auto bound = brn::testing::WaitBound(std::chrono::milliseconds(500));
    ASSERT_GT(std::chrono::seconds(engine.ServerConnectTimeout), bound);
    std::printf("quickest login: %lld ms\n",
                static_cast<long long>(
                    std::chrono::duration_cast<std::chrono::milliseconds>(quickest).count()));
    EXPECT_LT(quickest, bound);
  }

  brn::testing::TempDirectory folder;
  TBRNServerEngineManager engine;
  uint16_t port = 0;
};

// The Administrator's dead session is taken over only by a connection that
// gives the identity, session name and thread ID of its client; an empty
// identity is no wildcard.
TEST_F(ServerSecurityTest, ReconnectNeedsTheSessionsOwnIdentity) {
  StartServer();
  WireConnectFields owner;
  owner.Identity = "adminhost:1001";
  owner.SessionName = "admin";
  int32_t sessionId = 0;
  {
    WireClient first;
    sessionId = first.OpenAndLogin(port, owner);
    ASSERT_GT(sessionId, 0);
  }
  ASSERT_TRUE(WaitUntilNoneConnected());

  struct Case {
    const char* what;
    std::string identity;
    int32_t expected;
  };
  const Case cases[] = {
      {"empty identity", "", 1107},
      {"other identity", "intruder:2002", 1107},
      {"identity in other case", "ADMINHOST:1001", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WireClient second;
    second.Open(port);
    WireConnectFields fields = owner;
    fields.Identity = c.identity;
    std::string message;
    ASSERT_EQ(second.ReconnectSession(sessionId, fields, &message), c.expected) << message;
    if (c.expected != 0) {
      EXPECT_EQ(message, "The session ID " + std::to_string(sessionId) +
                             " is no longer present on the server");
      EXPECT_TRUE(second.ClosedWithin(5000));
      continue;
    }
    // The owner's session, still logged in.
    EXPECT_GT(second.OpenDatabase("Configuration"), 0);
  }
}

// Before a login, a session answers only logging in and out, its server's
// name, description and clocks; Open Database and Open Store are refused
// by the engine itself. Every other request is refused with 500 before its
// handler reads a field, and codes without a request stay invalid.
TEST_F(ServerSecurityTest, BeforeLoginOnlyTheSessionRequestsAreServed) {
  int32_t procedureCalls = 0;
  engine.OnServerProcedure = [&procedureCalls](TBRNServerEngineManagerProcedure&) {
    ++procedureCalls;
  };
  StartServer();
  WireClient client;
  client.Open(port);
  ASSERT_EQ(client.ConnectSession().Code, 0);

  std::vector<int32_t> refused = {34, 39, 40, 41, 42, 123, 180, 181, 183, 184, 190, 200};
  for (int32_t code = 210; code <= 227; ++code) refused.push_back(code);
  for (int32_t code = 230; code <= 238; ++code) refused.push_back(code);
  for (int32_t code : {240, 241, 243, 250, 251, 252, 260, 261, 262}) refused.push_back(code);
  for (int32_t code = 360; code <= 374; ++code) refused.push_back(code);
  for (int32_t code = 401; code <= 412; ++code) refused.push_back(code);
  refused.push_back(kBRNUserDefinedRequestCode);
  for (int32_t code : refused) {
    SCOPED_TRACE(code);
    ASSERT_EQ(client.Simple(code), 500);
    EXPECT_EQ(client.ReadError().Message.rfind("A user must be logged in", 0), 0u);
  }
  // A well-formed user-defined request is refused the same way and never
  // reaches the host.
  TBRNParamValues values;
  client.Begin(kBRNUserDefinedRequestCode);
  client.Str("Anything");
  values.SaveToStream(client.RequestStream());
  EXPECT_EQ(client.Call(), 500);
  EXPECT_EQ(procedureCalls, 0);

  for (int32_t code : {1, 6, 7, 305, 9998, 9999}) {
    SCOPED_TRACE(code);
    EXPECT_EQ(client.Simple(code), 1103);
  }
  for (int32_t code : {kBRNGetServerNameCode, kBRNGetServerDescriptionCode,
                       kBRNGetServerDateTimeCode, kBRNGetServerUTCDateTimeCode}) {
    SCOPED_TRACE(code);
    EXPECT_EQ(client.Simple(code), 0);
  }
  for (int32_t code : {kBRNOpenDatabaseCode, kBRNOpenStoreCode}) {
    SCOPED_TRACE(code);
    client.Begin(code);
    client.Str("Configuration");
    client.Byte(0);
    ASSERT_EQ(client.Call(), 500);
    EXPECT_NE(client.ReadError().Message.find("OPEN "), std::string::npos);
  }
  // A ping gets no reply; the session is still there for the login.
  client.Begin(kBRNPingServerCode);
  client.Send();
  EXPECT_FALSE(client.MessageWithin(200));
  ASSERT_EQ(client.Login(test::kWireAdministrator, test::kWireAdministratorPassword), 0);
  EXPECT_EQ(client.Simple(34), 1103);
}

// The host's procedure handler learns who sent the request.
TEST_F(ServerSecurityTest, UserDefinedRequestNamesTheSessionsUser) {
  TBRNServerEngineManagerProcedure seen;
  std::mutex seenLock;
  engine.OnServerProcedure = [&](TBRNServerEngineManagerProcedure& procedure) {
    std::lock_guard<std::mutex> guard(seenLock);
    seen.Name = procedure.Name;
    seen.UserName = procedure.UserName;
    seen.SessionID = procedure.SessionID;
  };
  StartServer();
  WireClient client;
  const int32_t sessionId = client.OpenAndLogin(port);
  TBRNParamValues values;
  client.Begin(kBRNUserDefinedRequestCode);
  client.Str("Who");
  values.SaveToStream(client.RequestStream());
  ASSERT_EQ(client.Call(), 0);
  std::lock_guard<std::mutex> guard(seenLock);
  EXPECT_EQ(seen.Name, "Who");
  EXPECT_EQ(seen.UserName, test::kWireAdministrator);
  EXPECT_EQ(seen.SessionID, sessionId);
}

// The store file requests answer as the statements do: the file must be
// visible to open the store at all, writing and copying need Create,
// renaming Alter and deleting Drop; listing and reading need no more than
// seeing the store.
TEST_F(ServerSecurityTest, StoreFileRequestsNeedTheirStatementsPrivileges) {
  StartServer();
  const std::filesystem::path files = std::filesystem::path(folder.Path) / "files";
  constexpr int32_t kNoPrivilege = -1;
  const int32_t kinds[] = {kNoPrivilege, pkSelect, pkCreate, pkAlter, pkDrop};
  AsAdministrator([&](TBRNLocalSessionManager& local) {
    TBRNStore* store = local.BeginCreateStore("Files");
    store->SetStoreType(kLocalStore);
    store->SetPath("files");
    local.EndCreateStore(store);
    TBRNConfig& config = *local.Config;
    local.ConfigManager->BeginUpdate();
    auto* files = static_cast<TBRNStore*>(config.Stores->FindByName("Files", true));
    for (int32_t kind : kinds) {
      auto user = std::make_unique<TBRNUser>(&config);
      user->SetName("Clerk" + std::to_string(kind + 1));
      user->SetPassword("clerk");
      user->SetLockNumber(config.NextUserLockNumber());
      config.Users->AddObject(user.get());
      TBRNUser* clerk = user.release();
      // Select makes the store visible; the other kinds come on top.
      if (kind != kNoPrivilege) files->Grant(config.SystemUser, clerk, pkSelect);
      if (kind != kNoPrivilege && kind != pkSelect) files->Grant(config.SystemUser, clerk, kind);
    }
    local.ConfigManager->CommitUpdate();
  });
  std::filesystem::create_directories(files);
  auto resetFiles = [&] {
    std::filesystem::remove(files / "Copy.bin");
    std::filesystem::remove(files / "Renamed.bin");
    std::filesystem::remove(files / "New.bin");
    std::ofstream(files / "Data.bin", std::ios::binary) << "data";
  };
  auto exists = [&](const char* name) { return std::filesystem::exists(files / name); };

  // A request on the open store: its fields, the privilege it needs (-1:
  // seeing the store is enough), and the statement of the same effect.
  struct Request {
    const char* what;
    int32_t code;
    std::function<void(WireClient&)> fields;
    int32_t needs;
    std::function<void(TBRNLocalSessionManager&)> statement;
    std::function<bool()> done;
  };
  const std::vector<Request> requests = {
      {"list", 401, [](WireClient& c) { c.Str("*.*"); }, kNoPrivilege, nullptr, nullptr},
      {"read", 402, [](WireClient& c) { c.Str("Data.bin"); }, kNoPrivilege, nullptr, nullptr},
      {"write", 406, [](WireClient& c) { c.Str("New.bin"); }, pkCreate, nullptr,
       [&] { return exists("New.bin"); }},
      {"copy", 410,
       [](WireClient& c) {
         c.Str("Data.bin");
         c.Str("Copy.bin");
       },
       pkCreate,
       [](TBRNLocalSessionManager& s) { s.CopyStoreFile("Files", "Data.bin", "Copy.bin", ""); },
       [&] { return exists("Copy.bin"); }},
      {"rename", 411,
       [](WireClient& c) {
         c.Str("Data.bin");
         c.Str("Renamed.bin");
       },
       pkAlter,
       [](TBRNLocalSessionManager& s) { s.RenameStoreFile("Files", "Data.bin", "Renamed.bin"); },
       [&] { return exists("Renamed.bin") && !exists("Data.bin"); }},
      {"delete", 412, [](WireClient& c) { c.Str("Data.bin"); }, pkDrop,
       [](TBRNLocalSessionManager& s) { s.DeleteStoreFile("Files", "Data.bin"); },
       [&] { return !exists("Data.bin"); }},
  };

  for (int32_t kind : kinds) {
    const std::string userName = "Clerk" + std::to_string(kind + 1);
    SCOPED_TRACE(userName);
    WireClient client;
    client.Open(port);
    ASSERT_EQ(client.ConnectSession().Code, 0);
    ASSERT_EQ(client.Login(userName, "clerk"), 0);
    client.Begin(kBRNOpenStoreCode);
    client.Str("Files");
    client.Byte(0);
    const int32_t openCode = client.Call();
    TBRNLocalSessionManager local(&engine, false, false);
    local.OpenSession("host", "Statements", "");
    local.Login(userName, "clerk");
    if (kind == kNoPrivilege) {
      // A store the user has no privilege on is not there for him.
      EXPECT_NE(openCode, 0);
      EXPECT_THROW(local.CopyStoreFile("Files", "Data.bin", "Copy.bin", ""), EBRNException);
      local.Logout();
      local.CloseSession();
      continue;
    }
    ASSERT_EQ(openCode, 0) << client.ReadError().Message;
    const int32_t store = client.ReadInt32();
    for (const Request& request : requests) {
      SCOPED_TRACE(request.what);
      resetFiles();
      client.Begin(request.code);
      client.Int32(store);
      request.fields(client);
      const int32_t code = client.Call();
      const bool allowed = request.needs == kNoPrivilege || request.needs == kind;
      EXPECT_EQ(code, allowed ? 0 : 503) << (code != 0 ? client.ReadError().Message : "");
      if (request.code == 402 && code == 0) {
        EXPECT_EQ(client.ReadInt64(), 4);
        client.Begin(405);
        client.Int32(store);
        EXPECT_EQ(client.Call(), 0);
      }
      if (request.code == 406 && code == 0) {
        client.Begin(408);
        client.Int32(store);
        EXPECT_EQ(client.Call(), 0);
        EXPECT_FALSE(exists("New.bin"));
      } else if (request.done) {
        EXPECT_EQ(request.done(), allowed);
      }
      if (!request.statement) continue;
      // The statement answers the same.
      resetFiles();
      int32_t statementCode = 0;
      try {
        request.statement(local);
      } catch (const EBRNException& error) {
        statementCode = error.ErrorCode;
      }
      EXPECT_EQ(statementCode, code);
    }
    local.Logout();
    local.CloseSession();
  }
}

// Ending another client's session is an administrator's statement, and a
// plain user's session list holds only his own sessions.
TEST_F(ServerSecurityTest, OnlyAnAdministratorEndsOtherSessionsAndSeesThemAll) {
  StartServer();
  WireClient admin;
  const int32_t adminId = admin.OpenAndLogin(port);
  const int32_t adminDb = admin.OpenDatabase("Configuration");
  const StatementResult created =
      RunStatement(admin, adminDb, "CREATE USER \"Clerk\" PASSWORD 'clerk'");
  ASSERT_EQ(created.Code, 0) << created.Message;
  WireClient clerks[2];
  int32_t clerkIds[2] = {0, 0};
  int32_t clerkDbs[2] = {0, 0};
  for (int i = 0; i < 2; ++i) {
    clerks[i].Open(port);
    clerkIds[i] = clerks[i].ConnectSession().SessionID;
    ASSERT_EQ(clerks[i].Login("Clerk", "clerk"), 0);
    clerkDbs[i] = clerks[i].OpenDatabase("Configuration");
  }

  StatementResult listed = RunStatement(clerks[0], clerkDbs[0], "SELECT ID FROM ServerSessions");
  ASSERT_EQ(listed.Code, 0) << listed.Message;
  EXPECT_EQ(listed.Rows, 2);
  listed = RunStatement(clerks[0], clerkDbs[0],
                        "SELECT ID FROM ServerSessions WHERE ID = " + std::to_string(adminId));
  EXPECT_EQ(listed.Rows, 0);
  listed = RunStatement(admin, adminDb, "SELECT ID FROM ServerSessions");
  ASSERT_EQ(listed.Code, 0) << listed.Message;
  EXPECT_EQ(listed.Rows, 3);

  struct Case {
    WireClient* client;
    int32_t database;
    std::string statement;
    int32_t expected;
  };
  const std::string admins = std::to_string(adminId);
  const std::string own = std::to_string(clerkIds[0]);
  const std::string other = std::to_string(clerkIds[1]);
  const Case cases[] = {
      {&clerks[0], clerkDbs[0], "DISCONNECT SERVER SESSION " + admins, 502},
      {&clerks[0], clerkDbs[0], "REMOVE SERVER SESSION " + admins, 502},
      {&clerks[0], clerkDbs[0], "REMOVE SERVER SESSION " + other, 502},
      {&clerks[0], clerkDbs[0], "DISCONNECT SERVER SESSION " + own, 1108},
      {&admin, adminDb, "DISCONNECT SERVER SESSION " + other, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.statement);
    const StatementResult result = RunStatement(*c.client, c.database, c.statement);
    EXPECT_EQ(result.Code, c.expected) << result.Message;
  }
  // The refused statements left the Administrator connected; the admitted
  // one ended the other clerk session's connection.
  EXPECT_EQ(admin.Simple(kBRNGetServerNameCode), 0);
  EXPECT_TRUE(clerks[1].ClosedWithin(5000));
}

// While an UPDATE calls back for progress, the client may still read, but a
// row it inserts would join the UPDATE's transaction: it is refused, and
// the UPDATE ends as it would have without it.
TEST_F(ServerSecurityTest, NestedWritesAreRefusedWhileAStatementCallsBack) {
  StartServer();
  WireConnectFields fields;
  fields.ProgressTimeInterval = 0;
  WireClient client;
  client.OpenAndLogin(port, fields);
  const int32_t configuration = client.OpenDatabase("Configuration");
  ASSERT_EQ(RunStatement(client, configuration, "CREATE DATABASE Wire IN MEMORY").Code, 0);
  const int32_t database = client.OpenDatabase("Wire");
  ASSERT_EQ(RunStatement(client, database, "CREATE TABLE T (ID INTEGER)").Code, 0);
  constexpr int32_t kRows = 40;
  for (int32_t id = 1; id <= kRows; ++id)
    ASSERT_EQ(
        RunStatement(client, database, "INSERT INTO T VALUES (" + std::to_string(id) + ")").Code,
        0);
  client.Begin(123);  // Open Table
  client.Int32(database);
  client.Str("");
  client.Str("T");
  client.Bool(false);
  client.Bool(false);
  ASSERT_EQ(client.Call(), 0) << client.ReadError().Message;
  const int32_t cursor = client.ReadInt32();

  client.Begin(250);
  client.Int32(database);
  client.Str("UPDATE T SET ID = ID + 1000");
  ASSERT_EQ(client.Call(), 0);
  const int32_t update = client.ReadInt32();
  client.AnswerCallbacks = false;
  client.Begin(251);
  client.Int32(update);
  client.Bool(true);
  client.Bool(false);
  client.Bool(false);
  client.Int32(0);
  client.Bool(true);  // progress reports
  client.Bool(false);
  client.Bool(false);
  TBRNParamValues none;
  none.SaveToStream(client.RequestStream());
  int32_t code = client.Call();
  int32_t callbacks = 0;
  const std::string busy = "Cannot lock the session manager (ID: ";
  while (code == 9001) {
    client.ReadInt32();
    if (callbacks++ == 0) {
      // Writes from inside the callback: each refused with 506.
      for (int32_t nested : {235, 236, 237, 230, 220, 222}) {
        SCOPED_TRACE(nested);
        client.Begin(nested);
        client.Int32(cursor);
        ASSERT_EQ(client.Call(), 506);
        EXPECT_EQ(client.ReadError().Message.rfind(busy, 0), 0u);
      }
      // A read is still served.
      ASSERT_EQ(client.Simple(kBRNGetServerNameCode), 0);
    }
    client.Begin(9999);
    client.Bool(true);
    code = client.Call();
  }
  ASSERT_EQ(code, 0) << client.ReadError().Message;
  EXPECT_GT(callbacks, 0);
  client.AnswerCallbacks = true;

  EXPECT_EQ(RunStatement(client, database, "SELECT ID FROM T").Rows, kRows);
  EXPECT_EQ(RunStatement(client, database, "SELECT ID FROM T WHERE ID > 1000").Rows, kRows);
}

// Hundreds of connections that never say a word cost the server neither a
// thread nor a session, and do not keep a real client from logging in.
TEST_F(ServerSecurityTest, SilentConnectionsCostLittleAndGoAway) {
  engine.ServerMaxHeldConnections = 128;
  StartServer();
  const int32_t threadsBefore = SecProcessThreadCount();
  const int64_t memoryBefore = SecResidentKilobytes();
  std::vector<int> silent;
  for (int i = 0; i < 500; ++i) {
    int fd = SecOpenSilentSocket(port);
    if (fd >= 0) silent.push_back(fd);
  }
  EXPECT_EQ(silent.size(), 500u);
  EXPECT_LT(SecProcessThreadCount() - threadsBefore, 8);
  // A thread's stack and a session each would be some hundred KB apiece.
  EXPECT_LT(SecResidentKilobytes() - memoryBefore, 32 * 1024);
  std::chrono::steady_clock::duration quickest{};
  ASSERT_NO_THROW(quickest = QuickestLogin());
  ExpectPrompt(quickest);
  EXPECT_LE(engine.GetHeldConnectionCount(), engine.ServerMaxHeldConnections);
  EXPECT_LE(engine.GetConnectionThreadCount(), 2);
  EXPECT_EQ(engine.GetPendingLoginCount(), 0);
  for (int fd : silent) ::close(fd);
}

// Connections that connect but never log in: none is refused, and the
// admitted ones lose their connection (and session) when the login time is
// over, pings or not.
TEST_F(ServerSecurityTest, ConnectionsThatNeverLogInAreCappedAndTimedOut) {
  engine.ServerMaxPendingLogins = 4;
  engine.ServerLoginTimeout = 2;
  StartServer();
  std::vector<std::unique_ptr<WireClient>> admitted;
  int32_t refused = 0;
  for (int i = 0; i < 7; ++i) {
    try {
      int32_t code = -1;
      auto client = ConnectWithoutLogin(100 + i, code);
      if (code == 0) {
        admitted.push_back(std::move(client));
        continue;
      }
    } catch (const test::WireClientError&) {
    }
    ++refused;
  }
  EXPECT_EQ(admitted.size(), 7u);
  EXPECT_EQ(refused, 0);
  // The server's name may be asked before the login, and pings keep
  // coming; neither extends the login time.
  const auto start = std::chrono::steady_clock::now();
  bool allClosed = false;
  // The login time runs out 2 s after each accept and a pass over the
  // clients takes up to 0.7 s; a login time that the pings extended would
  // not end at all.
  const auto bound = testing::WaitBound(std::chrono::milliseconds(2700));
  while (!allClosed && std::chrono::steady_clock::now() - start < bound) {
    allClosed = true;
    for (auto& client : admitted) {
      if (!client->IsOpen()) continue;
      try {
        client->Begin(kBRNPingServerCode);
        client->Send();
        if (client->ClosedWithin(100)) {
          client->Close();
          continue;
        }
      } catch (const test::WireClientError&) {
        client->Close();
        continue;
      }
      allClosed = false;
    }
  }
  EXPECT_TRUE(allClosed);
  const auto took = std::chrono::steady_clock::now() - start;
  std::printf("every connection closed after %lld ms\n",
              static_cast<long long>(
                  std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
  EXPECT_LT(took, bound);
  // Their sessions went with them (nobody had logged in); the cap is free.
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (engine.GetPendingLoginCount() > 0 && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(engine.GetPendingLoginCount(), 0);
  EXPECT_TRUE(WaitUntilNoneConnected());
  WireClient good;
  good.OpenAndLogin(port);
  // A logged-in session no longer has a login time.
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  EXPECT_EQ(good.Simple(kBRNGetServerNameCode), 0);
}

// Beyond the hard cap of connections without a login the oldest are closed
// to make room for the newest, which are all served. A machine so slow that
// the connections take longer than the grace time also closes, by the soft
// cap, some that have waited that long: still the oldest ones, and still
// every newer one is served.
TEST_F(ServerSecurityTest, PendingLoginsBeyondTheHardCapCloseTheOldest) {
  engine.ServerMaxPendingLogins = 2;
  StartServer();
  const size_t hard = 2 * TBRNServerEngineManager::kPendingLoginHardFactor;
  std::vector<std::unique_ptr<WireClient>> clients;
  const auto began = std::chrono::steady_clock::now();
  for (size_t i = 0; i < hard + 3; ++i) {
    int32_t code = -1;
    clients.push_back(ConnectWithoutLogin(int32_t(100 + i), code));
    ASSERT_EQ(code, 0) << i;
  }
  const bool withinGrace =
      std::chrono::steady_clock::now() - began <
      std::chrono::milliseconds(TBRNServerEngineManager::kPendingLoginGraceMs);
  const size_t pending = size_t(engine.GetPendingLoginCount());
  if (withinGrace) {
    EXPECT_EQ(pending, hard);
  } else {
    EXPECT_LE(pending, hard);
    EXPECT_GE(pending, size_t(2));
  }
  const size_t closed = clients.size() - std::min(pending, clients.size());
  for (size_t i = 0; i < closed; ++i) EXPECT_TRUE(clients[i]->ClosedWithin(2000)) << i;
  for (size_t i = closed; i < clients.size(); ++i) {
    EXPECT_EQ(clients[i]->Login(test::kWireAdministrator, test::kWireAdministratorPassword), 0)
        << i;
  }
  EXPECT_EQ(engine.GetPendingLoginCount(), 0);
}

// At the soft cap a newcomer closes the oldest of the connections that have
// waited the grace time for their login, but no more than two of them: the
// count falls towards the cap as newcomers come, and one client's login
// does not set off the ends of every stale connection at once.
TEST_F(ServerSecurityTest, ANewcomerClosesAtMostTwoStaleLoginsAtTheSoftCap) {
  engine.ServerMaxPendingLogins = 2;
  StartServer();
  std::vector<std::unique_ptr<WireClient>> stale;
  for (int32_t i = 0; i < 6; ++i) stale.push_back(ConnectAccepted(100 + i));
  ASSERT_EQ(engine.GetPendingLoginCount(), 6);
  std::this_thread::sleep_for(
      std::chrono::milliseconds(TBRNServerEngineManager::kPendingLoginGraceMs + 200));
  std::vector<std::unique_ptr<WireClient>> newcomers;
  newcomers.push_back(ConnectAccepted(200));
  EXPECT_EQ(engine.GetPendingLoginCount(), 5);
  newcomers.push_back(ConnectAccepted(201));
  EXPECT_EQ(engine.GetPendingLoginCount(), 4);
  for (size_t i = 0; i < 4; ++i) EXPECT_TRUE(stale[i]->ClosedWithin(2000)) << i;
  for (size_t i = 4; i < stale.size(); ++i) {
    EXPECT_EQ(stale[i]->Login(test::kWireAdministrator, test::kWireAdministratorPassword), 0)
        << i;
  }
  for (auto& newcomer : newcomers) {
    EXPECT_EQ(newcomer->Login(test::kWireAdministrator, test::kWireAdministratorPassword), 0);
  }
  EXPECT_EQ(engine.GetPendingLoginCount(), 0);
}

// Only the peer's time counts towards the grace time: a connection whose
// connect a loaded server serves for longer than that is not closed to make
// room while it is served, and once answered its wait for its peer starts
// afresh, while the connections whose peers have kept silent as long are
// closed. The client then logs in.
TEST_F(ServerSecurityTest, AConnectTheServerIsSlowToServeIsNotClosedToMakeRoom) {
  engine.ServerMaxPendingLogins = 2;
  // The open of the next session waits in its event until released: the
  // server is still serving that connect. Shared with the handler, which
  // the engine keeps until its stop.
  struct Hold {
    std::mutex Mutex;
    std::condition_variable Changed;
    bool HoldNextOpen = false;
    bool Held = false;
    bool Released = false;
  };
  auto hold = std::make_shared<Hold>();
  engine.OnServerSessionEvent = [hold](TBRNServerSessionEventType type,
                                       TBRNServerSessionManager*) {
    if (type != seOpen) return;
    std::unique_lock<std::mutex> lock(hold->Mutex);
    if (!hold->HoldNextOpen) return;
    hold->HoldNextOpen = false;
    hold->Held = true;
    hold->Changed.notify_all();
    // Bounded, so that a failure elsewhere still lets the test end.
    hold->Changed.wait_for(lock, std::chrono::seconds(120), [&] { return hold->Released; });
  };
  auto release = [hold] {
    std::lock_guard<std::mutex> guard(hold->Mutex);
    hold->Released = true;
    hold->Changed.notify_all();
  };
  StartServer();
  std::vector<std::unique_ptr<WireClient>> stale;
  for (int32_t i = 0; i < 2; ++i) stale.push_back(ConnectAccepted(100 + i));
  {
    std::lock_guard<std::mutex> guard(hold->Mutex);
    hold->HoldNextOpen = true;
  }
  WireClient slow;
  slow.Transport().ReceiveTimeout = 120;
  slow.Open(port);
  std::future<std::string> slowConnect = std::async(std::launch::async, [&slow] {
    try {
      WireConnectFields fields;
      fields.ThreadID = 300;
      const int32_t code = slow.ConnectSession(fields).Code;
      return code == 0 ? std::string() : "refused with " + std::to_string(code);
    } catch (const std::exception& error) {
      return std::string(error.what());
    }
  });
  // Released on every way out, before the connect's future is waited for.
  struct Release {
    std::function<void()> Run;
    ~Release() { Run(); }
  } releaseOnExit{release};
  {
    std::unique_lock<std::mutex> lock(hold->Mutex);
    ASSERT_TRUE(hold->Changed.wait_for(lock, std::chrono::seconds(60), [&] { return hold->Held; }));
  }
  std::this_thread::sleep_for(
      std::chrono::milliseconds(TBRNServerEngineManager::kPendingLoginGraceMs + 200));
  // The first newcomer closes the two silent ones; the slow connect, the
  // oldest left, is being served when the second comes.
  std::vector<std::unique_ptr<WireClient>> newcomers;
  newcomers.push_back(ConnectAccepted(200));
  newcomers.push_back(ConnectAccepted(201));
  EXPECT_EQ(engine.GetPendingLoginCount(), 3);
  release();
  EXPECT_EQ(slowConnect.get(), "");
  // Its peer has only just been answered.
  newcomers.push_back(ConnectAccepted(202));
  EXPECT_EQ(engine.GetPendingLoginCount(), 4);
  for (auto& client : stale) EXPECT_TRUE(client->ClosedWithin(2000));
  EXPECT_EQ(slow.Login(test::kWireAdministrator, test::kWireAdministratorPassword), 0);
  for (auto& newcomer : newcomers) {
    EXPECT_EQ(newcomer->Login(test::kWireAdministrator, test::kWireAdministratorPassword), 0);
  }
  EXPECT_EQ(engine.GetPendingLoginCount(), 0);
}

// A message of its peer that is whole before its thread reads it is the
// server's: the connection's thread marks it served before taking its bytes
// from the socket, so that a newcomer making room, which sees only the
// socket, never finds it read but counted as waiting. Here a client that
// kept the server waiting past the grace time sends its login, or its
// answer to the login prompt, while a newcomer holds the count, looking at
// a peer that waited longer still.
TEST_F(ServerSecurityTest, AMessageWholeInTheSocketIsNotClosedToMakeRoomWhileItIsRead) {
  // A pending connection no socket backs, whose peer sent nothing: the
  // newcomer's look at it can be held, and the newcomer holds the count's
  // lock meanwhile. Its members are shared with that newcomer's thread.
  class HeldPendingConnection : public TBRNServerSessionThread {
   public:
    int32_t GetSessionID() const override { return 0; }
    void SetSessionID(int32_t) override {}
    void CloseConnection() override { Closed = true; }
    bool HasWholeRequestWaiting() override {
      std::unique_lock<std::mutex> lock(mutex_);
      looked_ = true;
      changed_.notify_all();
      // Bounded, so that a failure elsewhere still lets the test end.
      changed_.wait_for(lock, std::chrono::seconds(120), [this] { return released_; });
      return false;
    }
    const std::string& GetPeerAddress() const override { return none_; }
    int64_t GetClientVersion() const override { return 0; }
    int32_t GetClientBuild() const override { return 0; }
    uint32_t GetClientThreadID() const override { return 0; }
    bool GetEncryptionRequested() const override { return false; }
    const std::string& GetClientIdentity() const override { return none_; }
    const std::string& GetClientSessionName() const override { return none_; }
    const std::string& GetClientSessionDescription() const override { return none_; }

    bool WaitUntilLooked() {
      std::unique_lock<std::mutex> lock(mutex_);
      return changed_.wait_for(lock, std::chrono::seconds(60), [this] { return looked_; });
    }
    void Release() {
      std::lock_guard<std::mutex> guard(mutex_);
      released_ = true;
      changed_.notify_all();
    }

    std::atomic<bool> Closed{false};

   private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool looked_ = false;
    bool released_ = false;
    std::string none_;
  };
  // What the client does before it keeps the server waiting, and the call
  // it makes while the newcomer holds the count (its reply's code).
  struct Case {
    const char* what;
    std::function<void(WireClient&)> before;
    std::function<int32_t(WireClient&)> held;
  };
  const Case cases[] = {
      {"the login", [](WireClient&) {},
       [](WireClient& c) {
         return c.Login(test::kWireAdministrator, test::kWireAdministratorPassword);
       }},
      {"the answer to the login prompt",
       [](WireClient& c) {
         c.Begin(3);
         c.Str(test::kWireAdministrator);
         c.Str("not the password");
         ASSERT_EQ(c.Call(), kBRNCommsLoginPromptCode);
       },
       [](WireClient& c) {
         c.Begin(kBRNCommsLoginAnswerCode);
         c.Bool(true);  // handled
         c.Str(test::kWireAdministrator);
         c.Str(test::kWireAdministratorPassword);
         c.Bool(true);  // proceed
         return c.Call();
       }},
  };
  engine.ServerMaxPendingLogins = 1;
  StartServer();
  int32_t threadId = 300;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    HeldPendingConnection silent;
    HeldPendingConnection newcomer;
    std::thread makingRoom;
    // Released and joined on every way out, and neither left in the count.
    struct Cleanup {
      TBRNServerEngineManager& engine;
      HeldPendingConnection& silent;
      HeldPendingConnection& newcomer;
      std::thread& makingRoom;
      ~Cleanup() {
        silent.Release();
        if (makingRoom.joinable()) makingRoom.join();
        engine.EndPendingLogin(&silent);
        engine.EndPendingLogin(&newcomer);
      }
    } cleanup{engine, silent, newcomer, makingRoom};
    engine.BeginPendingLogin(&silent);
    WireClient late;
    late.Transport().ReceiveTimeout = 120;
    late.Open(port);
    WireConnectFields fields;
    fields.ThreadID = threadId++;
    ASSERT_EQ(late.ConnectSession(fields).Code, 0);
    c.before(late);
    if (::testing::Test::HasFatalFailure()) return;
    std::this_thread::sleep_for(
        std::chrono::milliseconds(TBRNServerEngineManager::kPendingLoginGraceMs + 200));
    makingRoom = std::thread([this, &newcomer] { engine.BeginPendingLogin(&newcomer); });
    ASSERT_TRUE(silent.WaitUntilLooked());
    std::future<int32_t> reply = std::async(std::launch::async, [&late, &c] {
      try {
        return c.held(late);
      } catch (const std::exception&) {
        return -1;
      }
    });
    // Time for the connection's thread to wake to the message and come to
    // the count; it waits there for the newcomer (a thread slower than this
    // only lets the test pass where it should fail).
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    silent.Release();
    makingRoom.join();
    EXPECT_TRUE(silent.Closed.load()) << "the silent peer made room";
    EXPECT_EQ(reply.get(), 0);
    EXPECT_FALSE(newcomer.Closed.load());
  }
}

// The connect and login times count the peer's time only: a client whose
// connect a loaded server takes longer than the login time to serve still
// logs in when it answers at once.
TEST_F(ServerSecurityTest, TheTimeTheServerTakesToServeAConnectIsNotCountedAgainstItsPeer) {
  engine.ServerLoginTimeout = 1;
  engine.OnServerSessionEvent = [](TBRNServerSessionEventType type, TBRNServerSessionManager*) {
    if (type == seOpen) std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  };
  StartServer();
  WireClient client;
  client.Transport().ReceiveTimeout = 60;
  EXPECT_NO_THROW(client.OpenAndLogin(port));
  EXPECT_EQ(engine.GetPendingLoginCount(), 0);
}

// Peers that connect and never log in, or send most of a first message and
// stall, cannot keep a real client out: a client that logs in promptly is
// served within the bound of a wait, and a crowd of clients logging in at
// once all get in.
TEST_F(ServerSecurityTest, PeersThatNeverLogInCannotLockOutClientsThatDo) {
  rlimit files{};
  ::getrlimit(RLIMIT_NOFILE, &files);
  if (files.rlim_cur < 2048 && files.rlim_max > files.rlim_cur) {
    files.rlim_cur = std::min<rlim_t>(files.rlim_max, 4096);
    ::setrlimit(RLIMIT_NOFILE, &files);
  }
  if (files.rlim_cur < 2048) GTEST_SKIP() << "needs 2048 open files";
  StartServer();
  const auto began = std::chrono::steady_clock::now();
  auto phase = [&began](const char* name) {
    std::printf("%s after %lld ms\n", name,
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                           std::chrono::steady_clock::now() - began)
                                           .count()));
  };
  // 200 that connect and never log in, 100 that send most of a 62 KiB
  // first message and stall; opened by 10 threads at once.
  std::vector<std::unique_ptr<WireClient>> hostile(300);
  std::atomic<int32_t> hostileFailures{0};
  std::vector<std::thread> openers;
  for (int t = 0; t < 10; ++t) {
    openers.emplace_back([&, t] {
      for (int i = t; i < 300; i += 10) {
        try {
          auto client = std::make_unique<WireClient>();
          client->Open(port);
          if (i < 200) {
            WireConnectFields fields;
            fields.ThreadID = 1000 + i;
            if (client->ConnectSession(fields).Code != 0) hostileFailures.fetch_add(1);
          } else {
            client->Begin(2);
            client->Str(std::string(62 * 1024, 'h'));
            const std::string bytes = client->Packed();
            client->SendBytes(bytes.substr(0, bytes.size() - 512));
          }
          hostile[size_t(i)] = std::move(client);
        } catch (const std::exception&) {
          hostileFailures.fetch_add(1);
        }
      }
    });
  }
  for (std::thread& opener : openers) opener.join();
  EXPECT_EQ(hostileFailures.load(), 0) << "every peer was served";
  phase("hostile peers connected");
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // Each good client is served; under a loaded machine one may take
  // longer, but not the quickest of three (refused outright before, or
  // kept waiting for the peers' time-out).
  std::chrono::steady_clock::duration quickest{};
  ASSERT_NO_THROW(quickest = QuickestLogin());
  ExpectPrompt(quickest);
  phase("good clients served");
  std::atomic<int32_t> failures{0};
  std::mutex firstFailureMutex;
  std::string firstFailure;
  std::vector<std::thread> crowd;
  // A login still pending after the grace time is closed once the pending
  // logins reach the soft limit. Under ThreadSanitizer on two cores 256
  // logins at once take longer than that to be served (the last ones
  // arrive after the first have waited 5 s): a crowd of the soft limit's
  // size is served within it there.
  constexpr int kCrowd = test::kThreadSanitizer ? 64 : 256;
  for (int i = 0; i < kCrowd; ++i) {
    crowd.emplace_back([&, i] {
      try {
        WireClient client;
        // All must get in, however slowly a starved machine serves them: a
        // refusal or a closed connection fails the test, a slow reply not.
        client.Transport().ReceiveTimeout = 60;
        WireConnectFields fields;
        fields.ThreadID = 5000 + i;
        client.OpenAndLogin(port, fields);
        if (client.Simple(kBRNGetServerNameCode) != 0) failures.fetch_add(1);
      } catch (const std::exception& error) {
        failures.fetch_add(1);
        std::lock_guard<std::mutex> guard(firstFailureMutex);
        if (firstFailure.empty()) firstFailure = error.what();
      }
    });
  }
  for (std::thread& thread : crowd) thread.join();
  phase("crowd logged in");
  EXPECT_EQ(failures.load(), 0) << firstFailure;
  // What the peers that never log in hold stays bounded.
  EXPECT_LE(engine.GetPendingLoginCount(),
            engine.ServerMaxPendingLogins * TBRNServerEngineManager::kPendingLoginHardFactor);
}

// The configuration (users and their passwords) and the tables are the
// owner's alone, whatever the umask: folders 0700, files 0600.
TEST_F(ServerSecurityTest, FilesThatHoldSecretsAreTheOwnersOnly) {
  // The configuration's own folder is the installer's to make.
  const std::string root = folder.Path + "/config";
  ASSERT_EQ(::mkdir(root.c_str(), 0700), 0);
  engine.Settings->SetConfigPath(root);
  // No umask helps: the modes are the engine's own.
  struct UmaskZero {
    mode_t old = ::umask(0);
    ~UmaskZero() { ::umask(old); }
  } umaskZero;
  StartServer();
  WireClient client;
  client.OpenAndLogin(port);
  const int32_t configuration = client.OpenDatabase("Configuration");
  StatementResult result =
      RunStatement(client, configuration, "CREATE DATABASE Shop PATH '" + root + "/shop'");
  ASSERT_EQ(result.Code, 0) << result.Message;
  const int32_t shop = client.OpenDatabase("Shop");
  result = RunStatement(client, shop, "CREATE TABLE Secrets (Word VARCHAR(20))");
  ASSERT_EQ(result.Code, 0) << result.Message;
  ASSERT_EQ(RunStatement(client, shop, "INSERT INTO Secrets VALUES ('swordfish')").Code, 0);
  client.Close();
  engine.Stop();

  int32_t files = 0;
  int32_t folders = 0;
  auto check = [&](const std::filesystem::path& path) {
    struct stat data {};
    ASSERT_EQ(::stat(path.c_str(), &data), 0) << path;
    const mode_t mode = data.st_mode & 0777;
    if (S_ISDIR(data.st_mode)) {
      ++folders;
      EXPECT_EQ(mode, 0700u) << path;
    } else {
      ++files;
      EXPECT_EQ(mode, 0600u) << path;
    }
  };
  check(root);
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) check(entry.path());
  EXPECT_GE(folders, 2);  // the configuration's and the database's, made by the engine
  EXPECT_GE(files, 3);    // at least the configuration, the catalog and the table
}

}  // namespace
}  // namespace brn
