/*
 * Tests the server engine's session table through real wire clients on a loopback port and through
 * a hand-built connection thread, covering opening, cutting, reconnecting, taking over, sweeping,
 * removing and stopping sessions. The fixture starts one engine per test, reads its clock from the
 * atomic now, and records every session event with its session handle under eventsLock, so a test
 * can compare the exact order of events a session went through. A lookup made with the lock flag
 * set is always paired with UnlockSessionEntry before the test goes on to use that session's wire
 * client. The dead-session sweep runs only when a test calls SweepDeadSessions.
 */
#include "clientserver/server/server_engine_manager.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "clientserver/server/server_session.h"
#include "clientserver/server/wire_client.h"
#include "foundation/file_test_support.h"
#include "foundation/files/memory_file_manager.h"
#include "foundation/locks/log_manager.h"
#include "foundation/text/exception.h"
#include "foundation/text/string_list.h"
#include "foundation/wait_test_support.h"
#include "sessions/engine_settings.h"
#include "sessions/local/local_log_manager.h"
#include "sessions/local/local_session_manager.h"

namespace brn {
namespace {

using test::WireClient;

// Request codes for WireClient's Simple and Begin; the server-name reply is read back as a string
// in the reconnect test.
constexpr int32_t kGetServerNameRequest = 300;
constexpr int32_t kCloseDatabaseRequest = 34;

using testing::WaitUntil;

// A connection thread stand-in for the engine's session operations, with
// the client fields a reconnect is matched on.
class FakeThread : public TBRNServerSessionThread {
 public:
  // Holds the ID the engine gives on a successful reconnect; ReconnectRefusals checks that it is
  // still 0 after each refusal.
  int32_t GetSessionID() const override { return sessionId.load(); }
  void SetSessionID(int32_t value) override { sessionId.store(value); }
  void CloseConnection() override { closed.store(true); }
  const std::string& GetPeerAddress() const override { return address; }
  // Version and build stay the same in every refusal case, so no case differs from the dead
  // session in them.
  int64_t GetClientVersion() const override { return 21400; }
  int32_t GetClientBuild() const override { return 5; }
  uint32_t GetClientThreadID() const override { return threadId; }
  bool GetEncryptionRequested() const override { return false; }
  const std::string& GetClientIdentity() const override { return identity; }
  const std::string& GetClientSessionName() const override { return name; }
  // Returns the same string as the session name, so changing name changes both fields at once.
  const std::string& GetClientSessionDescription() const override { return name; }

  std::atomic<int32_t> sessionId{0};
  std::atomic<bool> closed{false};
  std::string address = "127.0.0.1";
  // WireConnectFields' defaults.
  std::string identity = "testhost:4242";
  std::string name = "wire";
  // The refusal case "another client thread" changes only this, from 7 to 8.
  uint32_t threadId = 7;
};

// A started server on an ephemeral port of 127.0.0.1 with its configuration
// in a fresh folder, its clock injected and its timers off (the tests call
// the sweep themselves).
class ServerEngineManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::ConfigureLoopbackServer(engine, folder.Path);
    // The sweep measures a dead session's age against this clock, so a test ages a session by
    // storing a later value into now.
    engine.Clock = [this] { return now.load(); };
    engine.OnServerSessionEvent = [this](TBRNServerSessionEventType type,
                                         TBRNServerSessionManager* session) {
      {
        std::lock_guard<std::mutex> guard(eventsLock);
        // The event is recorded before the handler may throw, so a refused event still appears in
        // EventsOf.
        events.push_back({type, session->Handle});
      }
      // Throwing here makes the host refuse that one event type, which is how the failure test
      // forces a failed open or a failed detach.
      if (int32_t(type) == failingEvent.load()) throw std::runtime_error("the host refuses");
    };
    engine.Start();
    port = engine.GetListeningPort();
    // A port of 0 means the engine is not listening, and the test stops before any client tries to
    // connect.
    ASSERT_NE(port, 0);
  }

  // Several tests stop the engine themselves, so this Stop may run on an engine that is already
  // stopped.
  void TearDown() override { engine.Stop(); }

  bool SessionExists(int32_t id) {
    TBRNEngineSessionManager* session = nullptr;
    // Looks the session up without taking its entry lock, so nothing needs unlocking afterwards.
    return engine.FindSession(id, session, false, 1, 0, false);
  }

  bool SessionIsDead(int32_t id) {
    TBRNEngineSessionManager* found = nullptr;
    // A session that is not found counts as not dead, so a test that waits for death fails if the
    // session was freed instead.
    if (!engine.FindSession(id, found, true, 100, 10, false)) return false;
    // Dead means the session is still in the table but has no connection.
    bool dead = !static_cast<TBRNServerSessionManager*>(found)->IsConnected();
    engine.UnlockSessionEntry(found);
    return dead;
  }

  // A logged-in session whose connection was cut: it stays dead.
  int32_t DeadSession(const test::WireConnectFields& fields = {}) {
    WireClient client;
    // Logging in is what lets the session outlive the cut; an anonymous session is freed instead,
    // as the first test shows.
    int32_t id = client.OpenAndLogin(port, fields);
    client.Close();
    // The server notices the cut on its own thread, so the helper polls until the session turns
    // dead.
    EXPECT_TRUE(WaitUntil([&] { return SessionIsDead(id); })) << id;
    return id;
  }

  // Filters on the handle alone; because IDs are reused, events of earlier sessions with the same
  // ID would be mixed in unless the test clears the list first.
  std::vector<TBRNServerSessionEventType> EventsOf(int32_t id) {
    std::lock_guard<std::mutex> guard(eventsLock);
    std::vector<TBRNServerSessionEventType> result;
    for (auto& [type, session] : events)
      if (session == id) result.push_back(type);
    return result;
  }

  brn::testing::TempDirectory folder;
  TBRNServerEngineManager engine;
  // The clock is in milliseconds: the sweep tests set an expiration of 300 seconds and age
  // sessions by 300'000 ms and more.
  std::atomic<int64_t> now{1'000'000'000};
  uint16_t port = 0;
  std::mutex eventsLock;
  std::vector<std::pair<TBRNServerSessionEventType, int32_t>> events;
  // The event whose handler raises after noting it; -1: none.
  std::atomic<int32_t> failingEvent{-1};
};

TEST_F(ServerEngineManagerTest, CutConnectionKeepsOnlyLoggedInSessions) {
  WireClient anonymous;
  anonymous.Open(port);
  auto reply = anonymous.ConnectSession();
  ASSERT_EQ(reply.Code, 0);
  anonymous.Close();
  EXPECT_TRUE(WaitUntil([&] { return !SessionExists(reply.SessionID); }));
  // An anonymous session is freed on disconnect, which adds seClose after seDisconnect.
  EXPECT_EQ(EventsOf(reply.SessionID),
            (std::vector<TBRNServerSessionEventType>{seOpen, seConnect, seDisconnect, seClose}));
  {
    // The freed session's ID is given out again.
    std::lock_guard<std::mutex> guard(eventsLock);
    events.clear();
  }

  int32_t id = DeadSession();
  EXPECT_TRUE(SessionExists(id));
  // The logged-in session gets seLogin and, once cut, stops at seDisconnect with no seClose.
  EXPECT_EQ(EventsOf(id), (std::vector<TBRNServerSessionEventType>{seOpen, seConnect, seLogin,
                                                                   seDisconnect}));
  // The dead session still exists but is not counted, so this count only covers sessions that have
  // a connection.
  EXPECT_EQ(engine.GetConnectedSessionCount(), 0);
}

// A session freed because its open or its detach failed (here the host's
// handler raises) is closed under the ID it was opened with, before that ID
// can go to the next session: the files it keeps in memory under its
// session folder go with it, no folder of another ID gets any, and the next
// session starts alone in a folder of its own.
TEST_F(ServerEngineManagerTest, ASessionFreedAfterAFailureTakesItsOwnFilesAlong) {
  auto filesUnder = [this](int32_t id) {
    TBRNStringsList names;
    // Counts the files kept under the folder named by the client identity and the session ID.
    engine.InternalFileManager->ListFiles("testhost:4242\\" + std::to_string(id) + "\\*", true,
                                          names);
    return names.GetCount();
  };
  // The ID comes from the last seOpen event, because a failed open gives the client no session ID
  // in its reply.
  auto lastOpened = [this] {
    std::lock_guard<std::mutex> guard(eventsLock);
    for (auto it = events.rbegin(); it != events.rend(); ++it)
      if (it->first == seOpen) return it->second;
    return 0;
  };
  // A dead session whose folder must keep its files through both cases, showing a failure
  // elsewhere takes nothing from it.
  const int32_t kept = DeadSession();
  ASSERT_GT(filesUnder(kept), 0) << "a live session's folder";
  struct Case {
    const char* what;
    TBRNServerSessionEventType failing;
    std::vector<TBRNServerSessionEventType> events;  // of the failed session, by its ID
  };
  const Case cases[] = {
      {"a failed open", seOpen, {seOpen, seClose}},
      {"a failed detach", seDisconnect, {seOpen, seConnect, seDisconnect, seClose}},
  };
  for (const Case& c : cases) {
    {
      std::lock_guard<std::mutex> guard(eventsLock);
      events.clear();
    }
    failingEvent.store(int32_t(c.failing));
    WireClient client;
    client.Open(port);
    const auto reply = client.ConnectSession();
    const int32_t id = lastOpened();
    ASSERT_NE(id, 0) << c.what;
    // A failed open makes the connect reply with an error, while a failed detach only happens once
    // the client closes its connection.
    if (c.failing == seOpen) {
      EXPECT_NE(reply.Code, 0) << c.what;
    } else {
      ASSERT_EQ(reply.Code, 0) << c.what;
      client.Close();
    }
    EXPECT_TRUE(WaitUntil([&] { return !SessionExists(id); })) << c.what;
    failingEvent.store(-1);
    // Closed while it still held its ID (the handler sees the ID it had).
    EXPECT_EQ(EventsOf(id), c.events) << c.what;
    EXPECT_EQ(filesUnder(id), 0) << c.what;
    // Folder 0 must stay empty, so no file is left under a session that has lost its ID.
    EXPECT_EQ(filesUnder(0), 0) << c.what;
    WireClient next;
    const int32_t nextId = next.OpenAndLogin(port);
    // The freed ID must be the lowest free one, so the next login reuses it and its folder must
    // start out empty.
    EXPECT_EQ(nextId, id) << c.what << ": the lowest free ID";
    EXPECT_EQ(next.Simple(kGetServerNameRequest), 0) << c.what;
    EXPECT_GT(filesUnder(nextId), 0) << c.what;
    EXPECT_GT(filesUnder(kept), 0) << c.what;
    next.Close();
    EXPECT_TRUE(WaitUntil([&] { return SessionIsDead(nextId); })) << c.what;
    // Removing the next session frees its ID again, so the second case reuses the same ID and
    // starts from the same state.
    ASSERT_TRUE(engine.RemoveServerSession(nextId)) << c.what;
  }
  // The stop frees the dead session after it has left the table.
  engine.Stop();
  // After Stop, the dead session is freed as well and its files go with it.
  EXPECT_EQ(filesUnder(kept), 0);
  EXPECT_EQ(filesUnder(0), 0);
}

TEST_F(ServerEngineManagerTest, ReconnectReattachesTheDeadSessionWithItsHandles) {
  int32_t id = 0;
  int32_t database = 0;
  {
    WireClient first;
    id = first.OpenAndLogin(port);
    // The database handle is opened over the first connection and later used over the second one.
    database = first.OpenDatabase("Configuration");
    first.Close();
  }
  ASSERT_TRUE(WaitUntil([&] { return SessionIsDead(id); }));

  WireClient second;
  second.Open(port);
  ASSERT_EQ(second.ReconnectSession(id), 0);
  EXPECT_EQ(engine.GetConnectedSessionCount(), 1);
  // Closing the database succeeds only if the reattached session still holds the handle from the
  // first connection.
  second.Begin(kCloseDatabaseRequest);
  second.Int32(database);
  EXPECT_EQ(second.Call(), 0);
  EXPECT_EQ(second.Simple(kGetServerNameRequest), 0);
  EXPECT_EQ(second.ReadStr(), "BRNSrvr");
  // The reconnect adds only seConnect, with no second seLogin.
  EXPECT_EQ(EventsOf(id), (std::vector<TBRNServerSessionEventType>{
                              seOpen, seConnect, seLogin, seDisconnect, seConnect}));
}

TEST_F(ServerEngineManagerTest, AttachingTheAttachedThreadAgainChangesNothing) {
  WireClient client;
  int32_t id = client.OpenAndLogin(port);
  TBRNEngineSessionManager* found = nullptr;
  ASSERT_TRUE(engine.FindSession(id, found, true, 300, 10, false));
  auto* session = static_cast<TBRNServerSessionManager*>(found);
  // Attaching the thread the session already has must add no event and must leave the connection
  // working.
  session->AttachThread(session->GetConnectionThread());
  engine.UnlockSessionEntry(session);
  EXPECT_EQ(EventsOf(id),
            (std::vector<TBRNServerSessionEventType>{seOpen, seConnect, seLogin}));
  EXPECT_EQ(client.Simple(kGetServerNameRequest), 0);
}

TEST_F(ServerEngineManagerTest, ADeadSessionParksItsCallbacksUntilReconnect) {
  auto hasLoginPrompt = [this](int32_t id) {
    TBRNEngineSessionManager* found = nullptr;
    EXPECT_TRUE(engine.FindSession(id, found, true, 300, 10, false));
    // Reads whether the session's OnLogin callback is set, under the session's entry lock.
    bool assigned = static_cast<bool>(found->Events.OnLogin);
    engine.UnlockSessionEntry(found);
    return assigned;
  };
  WireClient first;
  int32_t id = first.OpenAndLogin(port);
  ASSERT_TRUE(hasLoginPrompt(id));
  first.Close();
  ASSERT_TRUE(WaitUntil([&] { return SessionIsDead(id); }));
  // While the session is dead its callback is unset, and a reconnect sets it again.
  EXPECT_FALSE(hasLoginPrompt(id));
  WireClient second;
  second.Open(port);
  ASSERT_EQ(second.ReconnectSession(id), 0);
  EXPECT_TRUE(hasLoginPrompt(id));
}

TEST_F(ServerEngineManagerTest, ReconnectRefusals) {
  int32_t id = DeadSession();
  struct Case {
    const char* what;
    std::function<void(FakeThread&)> change;
  };
  // Each case changes one field that a reconnect is matched on, so each of them on its own must
  // cause a refusal.
  const Case cases[] = {
      {"another address", [](FakeThread& t) { t.address = "127.0.0.2"; }},
      {"another identity", [](FakeThread& t) { t.identity = "otherhost:1"; }},
      {"another session name", [](FakeThread& t) { t.name = "other"; }},
      {"another client thread", [](FakeThread& t) { t.threadId = 8; }},
  };
  for (const Case& c : cases) {
    FakeThread thread;
    c.change(thread);
    EXPECT_FALSE(engine.ReconnectServerSession(&thread, id)) << c.what;
    // A refusal must neither give the thread the session's ID nor attach the session to it.
    EXPECT_EQ(thread.GetSessionID(), 0) << c.what;
    EXPECT_TRUE(SessionIsDead(id)) << c.what;
  }
  FakeThread thread;
  // ID 0 and an ID that is not in the table are refused as well.
  EXPECT_FALSE(engine.ReconnectServerSession(&thread, 0));
  EXPECT_FALSE(engine.ReconnectServerSession(&thread, id + 100));

  WireClient client;
  client.Open(port);
  std::string message;
  // Over the wire an unknown ID gets 1107 with this message, and then the server closes the
  // connection.
  EXPECT_EQ(client.ReconnectSession(id + 100, {}, &message), 1107);
  EXPECT_EQ(message,
            "The session ID " + std::to_string(id + 100) + " is no longer present on the server");
  EXPECT_TRUE(client.ClosedWithin(2000));
}

TEST_F(ServerEngineManagerTest, TakeoverClosesTheOldConnectionAndSurvivesItsEnd) {
  WireClient first;
  int32_t id = first.OpenAndLogin(port);
  // The first client is still connected (a half-open connection as seen
  // from a client that lost it).
  WireClient second;
  second.Open(port);
  // The reconnect succeeds while the first client is still connected, and the server closes that
  // old connection.
  ASSERT_EQ(second.ReconnectSession(id), 0);
  EXPECT_TRUE(first.ClosedWithin(2000));
  // The old thread has ended by now or ends later; either way the session
  // stays with the new connection.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(second.Simple(kGetServerNameRequest), 0);
  // Only the new connection is counted, and the session is not dead, so the old thread's end did
  // not detach it.
  EXPECT_EQ(engine.GetConnectedSessionCount(), 1);
  EXPECT_FALSE(SessionIsDead(id));
}

TEST_F(ServerEngineManagerTest, SweepRemovesDeadSessionsBeyondTheMaximumInTableOrder) {
  // With at most one dead session allowed, the sweep keeps the first in table order (the lowest
  // ID) and removes the rest.
  engine.ServerMaxDeadSessions = 1;
  int32_t first = DeadSession();
  int32_t second = DeadSession();
  int32_t third = DeadSession();
  ASSERT_LT(first, second);
  ASSERT_LT(second, third);
  engine.SweepDeadSessions();
  EXPECT_TRUE(SessionExists(first));
  EXPECT_FALSE(SessionExists(second));
  EXPECT_FALSE(SessionExists(third));
  // A swept session is logged out and closed after its earlier disconnect.
  EXPECT_EQ(EventsOf(third), (std::vector<TBRNServerSessionEventType>{
                                 seOpen, seConnect, seLogin, seDisconnect, seLogout, seClose}));
}

// A live session kept busy (its lock held by another thread, as a long
// statement does) ahead of dead ones in table order neither stops nor
// stalls the sweep: the dead sessions behind it go all the same.
TEST_F(ServerEngineManagerTest, SweepPassesOverABusySessionToTheDeadOnesBehindIt) {
  // The live session comes first in the table but is not dead, so it does not count against the
  // maximum of one.
  engine.ServerMaxDeadSessions = 1;
  WireClient live;
  const int32_t busy = live.OpenAndLogin(port);
  const int32_t first = DeadSession();
  const int32_t second = DeadSession();
  const int32_t third = DeadSession();
  ASSERT_LT(busy, first);
  std::promise<void> locked, release;
  std::thread holder([&] {
    TBRNEngineSessionManager* found = nullptr;
    // The else branch still signals, so the main thread never waits forever if the lookup fails.
    if (engine.FindSession(busy, found, true, 100, 10, false)) {
      locked.set_value();
      release.get_future().wait();
      engine.UnlockSessionEntry(found);
    } else {
      locked.set_value();
    }
  });
  locked.get_future().wait();
  const auto start = std::chrono::steady_clock::now();
  // The sweep runs while the busy session's lock is still held; the bound checks that it did not
  // wait for that lock.
  engine.SweepDeadSessions();
  const auto elapsed = std::chrono::steady_clock::now() - start;
  // The lock is released only after the timing, so the sweep cannot have finished by waiting for
  // the release.
  release.set_value();
  holder.join();
  EXPECT_TRUE(SessionExists(busy));
  EXPECT_TRUE(SessionExists(first));
  EXPECT_FALSE(SessionExists(second));
  EXPECT_FALSE(SessionExists(third));
  EXPECT_LT(elapsed, testing::WaitBound(std::chrono::milliseconds(300)))
      << "the busy session was waited for";
}

TEST_F(ServerEngineManagerTest, SweepRemovesBySecondsSinceTheLastDisconnect) {
  engine.ServerDeadSessionExpiration = 300;
  struct Case {
    int64_t ageMs;
    bool kept;
  };
  // Ages are compared in whole seconds against the 300-second expiration: 300'999 ms is 300 s and
  // is kept, while 301'000 ms is 301 s and is removed.
  const Case cases[] = {{300'000, true}, {300'999, true}, {301'000, false}};
  for (const Case& c : cases) {
    // The clock does not move while DeadSession runs, so this is also the session's disconnect
    // time.
    int64_t disconnectedAt = now.load();
    int32_t id = DeadSession();
    now.store(disconnectedAt + c.ageMs);
    engine.SweepDeadSessions();
    EXPECT_EQ(SessionExists(id), c.kept) << c.ageMs;
    // Removes any session still left, so each case sweeps only its own new session.
    engine.RemoveServerSession(id);
  }
}

TEST_F(ServerEngineManagerTest, ZeroExpirationKeepsDeadSessionsWhateverTheirAge) {
  engine.ServerDeadSessionExpiration = 0;
  int32_t id = DeadSession();
  // Adds about ten years in milliseconds; with an expiration of 0, no age removes the session.
  now.store(now.load() + 10LL * 365 * 24 * 3600 * 1000);
  engine.SweepDeadSessions();
  EXPECT_TRUE(SessionExists(id));
}

TEST_F(ServerEngineManagerTest, DisconnectAndRemoveStatementsOfASession) {
  int32_t other = DeadSession();
  WireClient client;
  int32_t own = client.OpenAndLogin(port);

  TBRNEngineSessionManager* found = nullptr;
  ASSERT_TRUE(engine.FindSession(own, found, true, 300, 10, false));
  auto* session = static_cast<TBRNServerSessionManager*>(found);
  struct Case {
    int32_t id;
    int32_t code;
    std::string message;
  };
  const Case cases[] = {
      {own, 1108,
       "The current session ID " + std::to_string(own) + " cannot be disconnected or removed"},
      {own + 1000, 1107,
       "The session ID " + std::to_string(own + 1000) + " is no longer present on the server"},
  };
  for (const Case& c : cases) {
    for (bool remove : {false, true}) {
      try {
        if (remove) {
          session->RemoveSession(c.id);
        } else {
          session->DisconnectSession(c.id);
        }
        // Reached only if the call returned without raising.
        ADD_FAILURE() << c.id;
      } catch (const EBRNException& error) {
        EXPECT_EQ(error.ErrorCode, c.code);
        EXPECT_EQ(error.ErrorMessage, c.message);
      }
    }
  }
  // Disconnecting a dead logged-in session leaves it; removing frees it.
  EXPECT_NO_THROW(session->DisconnectSession(other));
  EXPECT_TRUE(SessionExists(other));
  EXPECT_NO_THROW(session->RemoveSession(other));
  EXPECT_FALSE(SessionExists(other));
  // The entry lock is released before the client sends again, so the server can serve the request.
  engine.UnlockSessionEntry(session);
  EXPECT_EQ(client.Simple(kGetServerNameRequest), 0);
}

TEST_F(ServerEngineManagerTest, RemoveDropsTheConnectionOfAnAttachedSession) {
  WireClient client;
  int32_t id = client.OpenAndLogin(port);
  EXPECT_TRUE(engine.RemoveServerSession(id));
  EXPECT_FALSE(SessionExists(id));
  EXPECT_TRUE(client.ClosedWithin(2000));
  // Removing an attached session logs it out before it drops the connection, then closes it.
  EXPECT_EQ(EventsOf(id), (std::vector<TBRNServerSessionEventType>{
                              seOpen, seConnect, seLogin, seLogout, seDisconnect, seClose}));
}

TEST_F(ServerEngineManagerTest, StopEndsConnectionsAndFreesEverySessionQuickly) {
  std::vector<std::unique_ptr<WireClient>> clients;
  for (int i = 0; i < 5; ++i) {
    clients.push_back(std::make_unique<WireClient>());
    clients.back()->OpenAndLogin(port);
  }
  DeadSession();
  // The clock has not moved since Start, so the uptime is 0; after Stop it is -1.
  EXPECT_EQ(engine.GetUpTime(), 0);
  auto started = std::chrono::steady_clock::now();
  engine.Stop();
  // Five live connections and one dead session must all be ended and freed within the bound.
  EXPECT_LT(std::chrono::steady_clock::now() - started,
            testing::WaitBound(std::chrono::seconds(1)));
  EXPECT_EQ(engine.GetSessionCount(), 0);
  EXPECT_EQ(engine.GetUpTime(), -1);
  for (auto& client : clients) EXPECT_TRUE(client->ClosedWithin(2000));
}

TEST_F(ServerEngineManagerTest, ConnectGets507WhenAnotherProcessHoldsEverySlot) {
  int ready[2];
  int done[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(done), 0);
  std::string lockFile = folder.Path + "/BRNConfig.BRNLck";
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Only async-signal-safe calls: the parent has threads.
    int fd = open(lockFile.c_str(), O_RDWR);
    // The child write-locks each of the bytes 0 through 4095 of the configuration lock file, so
    // the server finds no free byte for a new session.
    for (off_t byte = 0; fd >= 0 && byte < 4096; ++byte) {
      struct flock range {};
      range.l_type = F_WRLCK;
      range.l_whence = SEEK_SET;
      range.l_start = byte;
      range.l_len = 1;
      fcntl(fd, F_OFD_SETLK, &range);
    }
    // Sends 1 only if the file could be opened, so the parent can tell that the locks were really
    // taken.
    char byte = fd >= 0 ? 1 : 0;
    if (write(ready[1], &byte, 1) != 1) _exit(1);
    // The child holds its locks until the parent writes to done; its exit then releases them.
    if (read(done[0], &byte, 1) < 0) _exit(1);
    _exit(0);
  }
  char held = 0;
  ASSERT_EQ(read(ready[0], &held, 1), 1);
  EXPECT_EQ(held, 1);

  WireClient refused;
  refused.Open(port);
  auto reply = refused.ConnectSession();
  EXPECT_EQ(reply.Code, 507);
  // The refusal message must name the 4096 slots that were all taken.
  EXPECT_NE(reply.Message.find("4096"), std::string::npos) << reply.Message;
  EXPECT_TRUE(refused.ClosedWithin(2000));

  char byte = 1;
  EXPECT_EQ(write(done[1], &byte, 1), 1);
  int status = 0;
  waitpid(child, &status, 0);
  for (int fd : {ready[0], ready[1], done[0], done[1]}) close(fd);

  WireClient accepted;
  accepted.Open(port);
  // Once the child has exited and its locks are gone, a connect succeeds again.
  EXPECT_EQ(accepted.ConnectSession().Code, 0);
}

TEST_F(ServerEngineManagerTest, StartWithTheDefaultEncryptionPasswordLogsAWarning) {
  auto warnings = [this] {
    // Counts the warnings logged by the start of the server, reading the log through a local
    // session of the same engine.
    TBRNLocalSessionManager reader(&engine, false, false);
    reader.OpenSession("test:1", "reader", "log reader");
    int count = 0;
    reader.LogManager->BeginRead();
    TBRNLogEvent event;
    for (bool more = reader.LogManager->ReadFirstEvent(event); more;
         more = reader.LogManager->ReadNextEvent(event)) {
      if (event.Category == lcWarning && event.Function == kBRNOperationStartServer) ++count;
    }
    reader.LogManager->EndRead();
    reader.CloseSession();
    return count;
  };
  // The first start uses the default encryption password and logs exactly one warning.
  EXPECT_EQ(warnings(), 1);
  // A configuration of its own: the password encrypts the configuration.
  brn::testing::TempDirectory otherFolder;
  engine.Stop();
  engine.Settings->SetConfigPath(otherFolder.Path);
  engine.Settings->SetEncryptionPassword("a private secret");
  // Restarted on its own configuration folder with a password set, the server logs no such
  // warning.
  engine.Start();
  EXPECT_EQ(warnings(), 0);
  engine.Stop();
}

}  // namespace
}  // namespace brn
