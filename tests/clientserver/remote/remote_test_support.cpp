#include "clientserver/remote/remote_test_support.h"

#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <thread>

#include "foundation/text/string_list.h"
#include "metadata/catalog/columns.h"
#include "storage/cursors/cursor.h"
#include "storage/cursors/cursor_columns.h"

namespace brn::test {

void RemoteTest::SetUp() {
  StartServer();
  Session = NewSession();
  RecordTraces(*Session);
}

void RemoteTest::TearDown() {
  // Tests may already have reset Session, for example to stop the server under it.
  if (Session) {
    Session->Logout();
    Session.reset();
  }
  StopServer();
}

void RemoteTest::StartServer() {
  Server = std::make_unique<TBRNServerEngineManager>();
  Server->Settings->SetConfigPath(Folder.Path);
  Server->ServerAddress = "127.0.0.1";
  Server->ServerPort = Port;
  Server->ServerAuthorizedAddresses->Add("*");
  Server->JobTimerInterval = 0;
  Server->SweepTimerEnabled = false;
  Server->Start();
  // Takes the port actually listened on, so sessions created afterwards, and a restart, use it.
  Port = Server->GetListeningPort();
  ASSERT_NE(Port, 0);
}

void RemoteTest::StopServer() {
  // Returns at once when already stopped, so a test that called StopServer leaves TearDown nothing
  // to do.
  if (!Server) return;
  Server->Stop();
  Server.reset();
}

void RemoteTest::OpenLocalTwin() {
  Local = std::make_unique<TBRNLocalSessionManager>(Server.get(), false, false);
  Local->OpenSession("localhost:1", "local", "");
  Local->Login(kRemoteAdministrator, kRemoteAdministratorPassword);
  LocalDatabase = Local->OpenDatabase("RemoteTest", kBRNLockShared);
}

void RemoteTest::CloseLocalTwin() {
  if (!Local) return;
  if (LocalDatabase != nullptr) Local->CloseDatabase(LocalDatabase);
  LocalDatabase = nullptr;
  Local->Logout();
  Local->CloseSession();
  Local.reset();
}

std::unique_ptr<TBRNRemoteSessionManager> RemoteTest::NewSession(bool login, bool open) {
  auto session = std::make_unique<TBRNRemoteSessionManager>(&ClientEngine);
  session->RemoteAddress = "127.0.0.1";
  session->RemotePort = Port;
  session->SetRemotePing(false);
  // Generous for a sanitized server among many tests on a busy machine;
  // the tests that wait a timeout out set one of their own.
  session->SetRemoteTimeout(30);
  // Returns an unconnected session when open is false, so callers can change settings before
  // OpenSession.
  if (!open) return session;
  session->OpenSession("testhost:" + std::to_string(getpid()), "remote", "remote test session");
  if (login) session->Login(kRemoteAdministrator, kRemoteAdministratorPassword);
  return session;
}

std::unique_ptr<TBRNRemoteSessionManager> RemoteTest::NewSessionThrough(
    int32_t port, const char* name, const char* description, TBRNDatabaseManager*& database) {
  std::unique_ptr<TBRNRemoteSessionManager> session = NewSession(false, false);
  // Overrides the fixture's Port after NewSession set it, which sends this session through another
  // listener.
  session->RemotePort = port;
  session->OpenSession(name, "proxied", description);
  session->Login(kRemoteAdministrator, kRemoteAdministratorPassword);
  database = session->OpenDatabase("RemoteTest", kBRNLockShared);
  return session;
}

TBRNDatabaseManager* RemoteTest::OpenTestDatabase() {
  TBRNDatabaseManager* configuration = Session->OpenDatabase("Configuration", kBRNLockShared);
  try {
    // Every EBRNException here is taken to mean the database already exists, so the call can be
    // repeated.
    Exec(configuration, "CREATE DATABASE RemoteTest IN MEMORY");
  } catch (const EBRNException&) {
    // Created by an earlier call of this test.
  }
  Session->CloseDatabase(configuration);
  return Session->OpenDatabase("RemoteTest", kBRNLockShared);
}

int32_t RemoteTest::Exec(TBRNDatabaseManager* database, const std::string& sql) {
  std::unique_ptr<TBRNStatementManager> statement(database->PrepareStatement(sql));
  // Any result cursor is ignored; only the rows affected are returned.
  statement->ExecuteStatement();
  return statement->GetRowsAffected();
}

void RemoteTest::RecordTraces(TBRNRemoteSessionManager& session) {
  session.RemoteTrace = true;
  // The callback runs on whatever thread the session traces from, so each copy is appended under
  // the lock.
  session.OnRemoteTrace = [this](TBRNRemoteSessionManager&, const TBRNRemoteSessionTrace& trace) {
    TBRNRemoteSessionTrace copy;
    copy.Assign(trace);
    std::lock_guard<std::mutex> guard(tracesLock_);
    traces_.push_back(copy);
  };
}

std::vector<TBRNRemoteSessionTrace> RemoteTest::Traces() {
  // Copies under the lock so callers can scan the result while client threads keep adding traces.
  std::lock_guard<std::mutex> guard(tracesLock_);
  std::vector<TBRNRemoteSessionTrace> copy;
  for (const TBRNRemoteSessionTrace& trace : traces_) {
    copy.emplace_back();
    copy.back().Assign(trace);
  }
  return copy;
}

void RemoteTest::ClearTraces() {
  std::lock_guard<std::mutex> guard(tracesLock_);
  traces_.clear();
}

int32_t RemoteTest::CountRequests(int32_t code) {
  int32_t count = 0;
  for (const TBRNRemoteSessionTrace& trace : Traces())
    if (trace.ReplyCode == -1 && trace.RequestCode == code) ++count;
  return count;
}

int32_t RemoteTest::ServerCursorCount(TBRNRemoteSessionManager& session) {
  TBRNEngineSessionManager* found = nullptr;
  if (!Server->FindSession(session.GetSessionID(), found, true, 300, 10, false)) return -1;
  const int32_t count = found->Cursors.GetCount();
  // The entry FindSession returned is released once the count is read; the statement-count helper
  // in the text test pairs the same two calls.
  Server->UnlockSessionEntry(found);
  return count;
}

int32_t RemoteTest::ServerCursorCountReaching(TBRNRemoteSessionManager& session, int32_t count) {
  int32_t found = ServerCursorCount(session);
  // Polls every 5 ms up to 2000 times, about 10 s, and returns the last count seen, which differs
  // from count when time runs out.
  for (int i = 0; i < 2000 && found != count; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    found = ServerCursorCount(session);
  }
  return found;
}

int32_t ColumnOf(TBRNCursor& cursor, const std::string& name) {
  TBRNColumns& columns = cursor.GetTableColumns();
  for (int32_t i = 0; i < columns.Count(); ++i)
    if (columns.GetItem(i)->Name == name) return i;
  throw std::invalid_argument("no column " + name);
}

}  // namespace brn::test
