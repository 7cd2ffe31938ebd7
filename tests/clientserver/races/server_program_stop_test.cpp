// The server program stopped cleanly (SIGTERM, SIGINT) while client
// processes work with it, its folder then opened as after a restart of the
// machine (another boot identity): every table opens clean and holds every
// commit a client was told of, and a statement the stop cut short is there
// whole or not at all. A client's calls to the script debugger leave the
// program serving.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "clientserver/child_process_support.h"
#include "clientserver/remote/remote_managers.h"
#include "clientserver/remote/remote_session_manager.h"
#include "clientserver/scripts/wire_script_driver.h"
#include "execution/execution_test_support.h"
#include "foundation/file_test_support.h"
#include "foundation/files/os_file_manager.h"
#include "foundation/text/exception.h"
#include "foundation/text/string_list.h"
#include "host/server_program_support.h"
#include "sessions/databases/local_database_manager.h"
#include "storage/cursors/cursor.h"
#include "storage/tables/child_process.h"

namespace brn::testing {
namespace {

constexpr int kProgramWaitMs = 60000;

void RunOnProgram(TBRNDatabaseManager& database, const std::string& sql) {
  std::unique_ptr<TBRNStatementManager> statement(database.PrepareStatement(sql));
  std::unique_ptr<TBRNCursor> cursor(statement->ExecuteStatement());
}

// The first value of the first row of a query, as text.
std::string ProgramScalar(TBRNDatabaseManager& database, const std::string& sql) {
  std::unique_ptr<TBRNStatementManager> statement(database.PrepareStatement(sql));
  TBRNCursor* cursor = statement->ExecuteStatement();
  if (cursor == nullptr) return "no cursor";
  std::unique_ptr<TBRNCursorRow> row = cursor->CreateRow();
  cursor->FirstRow();
  if (cursor->GetEof()) return "no row";
  cursor->ReadRow(*row);
  const TBRNValue& value = *row->Values.GetItem(cursor->GetCursorColumns().GetColumn(0)
                                                      ->GetTableColumn()
                                                      ->Index);
  return value.GetNull() ? "NULL" : value.GetAsString();
}

// The engine's files as a process sees them after the machine restarted:
// another boot identity, so that a mark of unsynced writes left by the run
// reads as an earlier boot's.
template <typename Files>
class NextBootFiles : public Files {
 public:
  using Files::Files;
  std::string GetBootId() override { return "the boot after the stop"; }
};

class NextBootEngine : public TBRNEngineManager {
 public:
  NextBootEngine() { CreateFileManagers(); }
  std::unique_ptr<TBRNFileManager> CreateFileManager() override {
    return std::make_unique<NextBootFiles<TBRNEngineOSFileManager>>(Environment.get(), this);
  }
  std::unique_ptr<TBRNFileManager> CreateLargeFileManager() override {
    return std::make_unique<NextBootFiles<TBRNEngineLargeOSFileManager>>(Environment.get(), this);
  }
};

// The server program on folders of a test: started, asked for its
// administrator password, and stopped with a signal.
class ProgramRun {
 public:
  explicit ProgramRun(const std::string& root)
      : root_(root), program_(test::PlaceServerProgram(root, BRN_SERVER_PROGRAM)) {}

  // Starts the program; false (with the reason in failure) when it does
  // not listen in time.
  bool Start(std::string& failure) {
    server_ = std::make_unique<test::ServerProgramProcess>(
        std::vector<std::string>{program_}, root_, test::OperatorEnvironment(root_),
        test::ProgramUser{}, root_ + "/server.out", root_ + "/server.err");
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kProgramWaitMs);
    uint16_t port = 0;
    while ((port = test::ListeningPortOf(server_->Pid())) == 0 &&
           std::chrono::steady_clock::now() < until &&
           server_->Wait(0) == test::ServerProgramProcess::kNotEnded)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (port == 0) {
      failure = "the server does not listen: " + ReadWholeFile(root_ + "/server.err");
      return false;
    }
    Address.Port = port;
    if (!passwordRead_) {
      test::ServerProgramProcess show({program_, "-SHOWPASSWORD"}, root_,
                                      test::OperatorEnvironment(root_), test::ProgramUser{},
                                      root_ + "/show.out", root_ + "/show.err");
      if (show.Wait(kProgramWaitMs) != 0) {
        failure = "no password: " + ReadWholeFile(root_ + "/show.err");
        return false;
      }
      std::string password = ReadWholeFile(root_ + "/show.out");
      while (!password.empty() && password.back() == '\n') password.pop_back();
      Address.Password = password;
      passwordRead_ = true;
    }
    return true;
  }

  // Sends the signal; the program's exit code (kNotEnded when it runs on).
  int Stop(int signal) {
    ::kill(server_->Pid(), signal);
    return server_->Wait(kProgramWaitMs);
  }

  std::string Errors() const { return ReadWholeFile(root_ + "/server.err"); }
  std::string DataFolder() const { return root_ + "/data"; }

  ScriptServerAddress Address;

 private:
  std::string root_;
  std::string program_;
  std::unique_ptr<test::ServerProgramProcess> server_;
  bool passwordRead_ = false;
};

// A session of an in-process engine on the stopped program's folder, as the
// next boot of the machine opens it.
struct NextBootChecker {
  NextBootChecker(const std::string& dataFolder, const std::string& password) {
    Engine.Settings->SetConfigPath(dataFolder);
    Session = std::make_unique<TBRNLocalSessionManager>(&Engine, false, false);
    Session->OpenSession("host", "Checker", "");
    Session->Login("Administrator", password);
    Shop = Session->OpenDatabase("Shop", kBRNLockShared);
  }
  ~NextBootChecker() {
    try {
      if (Shop != nullptr) Session->CloseDatabase(Shop);
    } catch (...) {
    }
  }
  // The value, or "error <code>" when the query fails.
  std::string Answer(const std::string& sql) {
    try {
      return ProgramScalar(*Shop, sql);
    } catch (const EBRNException& error) {
      return "error " + std::to_string(error.ErrorCode);
    }
  }

  NextBootEngine Engine;
  std::unique_ptr<TBRNLocalSessionManager> Session;
  TBRNDatabaseManager* Shop = nullptr;
};

// The names of the marks of unsynced writes in a folder.
std::string MarksIn(const std::string& folder) {
  std::string marks;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    if (name.ends_with(".Unsynced")) marks += name + " ";
  }
  return marks;
}

bool FileWithSuffixIn(const std::string& folder, const std::string& suffix) {
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(folder, error))
    if (entry.path().filename().string().ends_with(suffix)) return true;
  return false;
}

struct ServerProgramStopTest : ::testing::Test {
  ServerProgramStopTest() { InstallExecution(); }
};

constexpr int kAccounts = 10;
constexpr int kOpening = 1000;
const char* const kBooks[] = {"A1", "A2", "A3", "A4"};

// Transfers between the books with COMMIT NO FLUSH by writer processes that
// log out while another client's transaction holds A1 and A2; then the
// program is stopped by each signal in turn. After each stop every table
// opens clean on the next boot and holds each confirmed transfer.
TEST_F(ServerProgramStopTest, ACleanStopKeepsEveryConfirmedCommitForTheNextBoot) {
  for (const int signal : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(signal == SIGTERM ? "SIGTERM" : "SIGINT");
    TempDirectory temp;
    const std::string root = temp.Path;
    ProgramRun program(root);
    std::string failure;
    ASSERT_TRUE(program.Start(failure)) << failure;
    const ScriptServerAddress address = program.Address;
    TBRNEngineManager clientEngine;
    {
      auto owner = ConnectScriptClient(clientEngine, address, "books:owner", "Owner");
      TBRNDatabaseManager* configuration = owner->OpenDatabase("Configuration", kBRNLockShared);
      RunOnProgram(*configuration, "CREATE DATABASE Shop PATH 'shop'");
      owner->CloseDatabase(configuration);
      TBRNDatabaseManager* shop = owner->OpenDatabase("Shop", kBRNLockShared);
      for (const char* book : kBooks) {
        RunOnProgram(*shop, std::string("CREATE TABLE ") + book +
                          " (ID INTEGER NOT NULL PRIMARY KEY, Balance INTEGER NOT NULL)");
        for (int id = 1; id <= kAccounts; ++id)
          RunOnProgram(*shop, std::string("INSERT INTO ") + book + " VALUES (" + std::to_string(id) +
                            ", " + std::to_string(kOpening) + ")");
      }
      owner->CloseDatabase(shop);
    }

    // Writers: transfers between two books each, in a transaction over
    // both, committed without the operating-system flush. Each publishes
    // what its confirmed transfers moved per book, then waits to log out.
    constexpr int kWriters = 4;
    std::vector<pid_t> writers;
    for (int w = 0; w < kWriters; ++w) {
      writers.push_back(Fork([&, w] {
        TBRNEngineManager engine;
        auto session = ConnectScriptClient(engine, address, "books:w" + std::to_string(w),
                                           "Writer" + std::to_string(w));
        TBRNDatabaseManager* shop = session->OpenDatabase("Shop", kBRNLockShared);
        std::mt19937 random(uint32_t(w) * 7919u + 1u);
        int64_t moved[4] = {};
        for (int t = 0; t < 30; ++t) {
          const int from = int(random() % 4);
          const int to = (from + 1 + int(random() % 3)) % 4;
          const int amount = 1 + int(random() % 9);
          TBRNStringsList tables;
          tables.Add(kBooks[from]);
          tables.Add(kBooks[to]);
          try {
            shop->StartTransaction(tables, -1);
            RunOnProgram(*shop, std::string("UPDATE ") + kBooks[from] + " SET Balance = Balance - " +
                              std::to_string(amount) +
                              " WHERE ID = " + std::to_string(1 + random() % kAccounts));
            RunOnProgram(*shop, std::string("UPDATE ") + kBooks[to] + " SET Balance = Balance + " +
                              std::to_string(amount) +
                              " WHERE ID = " + std::to_string(1 + random() % kAccounts));
            shop->Commit(false, false);
          } catch (const EBRNException&) {
            try {
              shop->Rollback();
            } catch (...) {
            }
            continue;
          }
          moved[from] -= amount;
          moved[to] += amount;
        }
        std::ostringstream text;
        for (int64_t m : moved) text << m << ' ';
        test::PublishText(root + "/writer" + std::to_string(w), text.str());
        if (test::AwaitText(root + "/logout", kProgramWaitMs).empty()) return 3;
        session->CloseDatabase(shop);
        session->Logout();
        return 0;
      }));
    }
    int64_t expected[4] = {kOpening * kAccounts, kOpening * kAccounts, kOpening * kAccounts,
                           kOpening * kAccounts};
    for (int w = 0; w < kWriters; ++w) {
      std::istringstream moved(test::AwaitText(root + "/writer" + std::to_string(w), 120000));
      for (int64_t& sum : expected) {
        int64_t m = 0;
        ASSERT_TRUE(moved >> m) << "writer " << w << " did not report";
        sum += m;
      }
    }

    // A client holds A1 and A2 in its transaction while the writers log
    // out, and until the stop.
    const pid_t parent = ::getpid();
    const pid_t holder = Fork([&] {
      TBRNEngineManager engine;
      auto session = ConnectScriptClient(engine, address, "books:holder", "Holder");
      TBRNDatabaseManager* shop = session->OpenDatabase("Shop", kBRNLockShared);
      TBRNStringsList tables;
      tables.Add("A1");
      tables.Add("A2");
      shop->StartTransaction(tables, -1);
      test::PublishText(root + "/holding", "1");
      // Killed by the test after the stop; gone with it at the latest.
      for (int i = 0; i < 1200 && ::getppid() == parent; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      return 0;
    });
    ASSERT_FALSE(test::AwaitText(root + "/holding", kProgramWaitMs).empty());
    test::PublishText(root + "/logout", "1");
    for (pid_t writer : writers) EXPECT_EQ(Wait(writer), 0);
    // The writers' closes could not end the epochs of the held tables.
    EXPECT_NE(MarksIn(program.DataFolder() + "/shop").find("A1."), std::string::npos);

    EXPECT_EQ(program.Stop(signal), 0) << program.Errors();
    ::kill(holder, SIGKILL);
    Wait(holder);
    EXPECT_EQ(MarksIn(program.DataFolder() + "/shop"), "");

    NextBootChecker next(program.DataFolder(), address.Password);
    int64_t total = 0;
    for (int b = 0; b < 4; ++b) {
      const std::string sum = next.Answer(std::string("SELECT SUM(Balance) FROM ") + kBooks[b]);
      EXPECT_EQ(sum, std::to_string(expected[b])) << kBooks[b];
      total += std::atoll(sum.c_str());
    }
    EXPECT_EQ(total, 4 * kOpening * kAccounts) << "the money does not add up";
  }
}

// Shop with the four books, each of kAccounts accounts at kOpening, made
// through a client of the running program.
void CreateBooks(const ScriptServerAddress& address) {
  TBRNEngineManager clientEngine;
  auto owner = ConnectScriptClient(clientEngine, address, "books:owner", "Owner");
  TBRNDatabaseManager* configuration = owner->OpenDatabase("Configuration", kBRNLockShared);
  RunOnProgram(*configuration, "CREATE DATABASE Shop PATH 'shop'");
  owner->CloseDatabase(configuration);
  TBRNDatabaseManager* shop = owner->OpenDatabase("Shop", kBRNLockShared);
  for (const char* book : kBooks) {
    RunOnProgram(*shop, std::string("CREATE TABLE ") + book +
                            " (ID INTEGER NOT NULL PRIMARY KEY, Balance INTEGER NOT NULL)");
    for (int id = 1; id <= kAccounts; ++id)
      RunOnProgram(*shop, std::string("INSERT INTO ") + book + " VALUES (" + std::to_string(id) +
                              ", " + std::to_string(kOpening) + ")");
  }
  owner->CloseDatabase(shop);
}

// Transfers between two of the first `books` books, each in a transaction
// over both committed without the operating-system flush; answers what
// the confirmed ones moved per book, as text for PublishText.
std::string TransferBetweenBooks(TBRNDatabaseManager& shop, uint32_t seed, int count,
                                 int books = 4) {
  std::mt19937 random(seed);
  int64_t moved[4] = {};
  for (int t = 0; t < count; ++t) {
    const int from = int(random() % uint32_t(books));
    const int to = (from + 1 + int(random() % uint32_t(books - 1))) % books;
    const int amount = 1 + int(random() % 9);
    TBRNStringsList tables;
    tables.Add(kBooks[from]);
    tables.Add(kBooks[to]);
    try {
      shop.StartTransaction(tables, -1);
      RunOnProgram(shop, std::string("UPDATE ") + kBooks[from] + " SET Balance = Balance - " +
                             std::to_string(amount) +
                             " WHERE ID = " + std::to_string(1 + random() % kAccounts));
      RunOnProgram(shop, std::string("UPDATE ") + kBooks[to] + " SET Balance = Balance + " +
                             std::to_string(amount) +
                             " WHERE ID = " + std::to_string(1 + random() % kAccounts));
      shop.Commit(false, false);
    } catch (const EBRNException&) {
      try {
        shop.Rollback();
      } catch (...) {  // the transfer failed either way: it is not counted
      }
      continue;
    }
    moved[from] -= amount;
    moved[to] += amount;
  }
  std::ostringstream text;
  for (int64_t m : moved) text << m << ' ';
  return text.str();
}

// A session of an engine in this process on the program's data folder: the
// application that shares the folder with the program (or runs after it).
struct LocalShop {
  LocalShop(const std::string& dataFolder, const std::string& password,
            uint8_t lockType = kBRNLockShared) {
    Engine.Settings->SetConfigPath(dataFolder);
    Session = std::make_unique<TBRNLocalSessionManager>(&Engine, false, false);
    Session->OpenSession("host", "Local", "");
    Session->Login("Administrator", password);
    Shop = Session->OpenDatabase("Shop", lockType);
  }
  // The clean end of the application: the database closed, the session gone.
  void Close() {
    if (Shop != nullptr) Session->CloseDatabase(Shop);
    Shop = nullptr;
    Session.reset();
  }

  TBRNEngineManager Engine;
  std::unique_ptr<TBRNLocalSessionManager> Session;
  TBRNDatabaseManager* Shop = nullptr;
};

// Each book's expected sum from the opening and what the writers published.
bool ExpectedSums(const std::string& root, const std::vector<std::string>& writers,
                  int64_t (&expected)[4]) {
  for (int64_t& sum : expected) sum = int64_t(kOpening) * kAccounts;
  for (const std::string& writer : writers) {
    std::istringstream moved(test::AwaitText(root + "/" + writer, kProgramWaitMs));
    for (int64_t& sum : expected) {
      int64_t m = 0;
      if (!(moved >> m)) return false;
      sum += m;
    }
  }
  return true;
}

// On the next boot every book opens clean and holds each confirmed transfer.
void ExpectEveryTransferOnTheNextBoot(const std::string& dataFolder, const std::string& password,
                                      const int64_t (&expected)[4]) {
  NextBootChecker next(dataFolder, password);
  for (int b = 0; b < 4; ++b)
    EXPECT_EQ(next.Answer(std::string("SELECT SUM(Balance) FROM ") + kBooks[b]),
              std::to_string(expected[b]))
        << kBooks[b];
}

// The program, or an application, is killed while its sessions' transfers
// stand unsynced (each book keeps its mark of unsynced writes); a later
// life on the same boot only reads every book, or the program restarted
// serves nobody, and stops cleanly, also while an application holds the
// database exclusively without touching a book (the program's stop cannot
// open it then; the application's clean close comes after). The killed
// life's epochs end with those clean ends: on the next boot every book
// opens clean and holds each transfer confirmed before the kill.
TEST_F(ServerProgramStopTest, ACleanStopAfterAKillEndsTheEpochsTheKilledLifeLeft) {
  struct KillCase {
    const char* Name;
    bool Application;  // else the program is killed and restarted
    bool Reads;        // the next life reads every book
    int Signal;        // the program's clean stop
    bool HeldExclusively;  // an application holds the database over the program's stop
  };
  const KillCase cases[] = {
      {"the program killed, a client reads, SIGTERM", false, true, SIGTERM, false},
      {"the program killed, nothing runs, SIGTERM", false, false, SIGTERM, false},
      {"the program killed, nothing runs, SIGINT", false, false, SIGINT, false},
      {"an application killed, another reads", true, true, 0, false},
      {"the program killed, an application holds the database exclusively, SIGTERM", false,
       false, SIGTERM, true},
  };
  for (const KillCase& c : cases) {
    SCOPED_TRACE(c.Name);
    const bool application = c.Application;
    TempDirectory temp;
    const std::string root = temp.Path;
    ProgramRun program(root);
    std::string failure;
    ASSERT_TRUE(program.Start(failure)) << failure;
    const ScriptServerAddress address = program.Address;
    CreateBooks(address);
    const std::string password = address.Password;
    const std::string data = program.DataFolder();
    if (application) {
      ASSERT_EQ(program.Stop(SIGTERM), 0) << program.Errors();
    }

    constexpr int kWriters = 2;
    std::vector<pid_t> writers;
    std::vector<std::string> published;
    for (int w = 0; w < kWriters; ++w) {
      const std::string name = "writer" + std::to_string(w);
      published.push_back(name);
      writers.push_back(Fork([&, w, name] {
        std::unique_ptr<LocalShop> local;
        TBRNEngineManager engine;
        std::unique_ptr<TBRNRemoteSessionManager> remote;
        TBRNDatabaseManager* shop = nullptr;
        if (application) {
          local = std::make_unique<LocalShop>(data, password);
          shop = local->Shop;
        } else {
          remote = ConnectScriptClient(engine, address, "kill:" + name, name);
          shop = remote->OpenDatabase("Shop", kBRNLockShared);
        }
        test::PublishText(root + "/" + name, TransferBetweenBooks(*shop, 31u * uint32_t(w) + 5u, 20));
        // Killed by the test (with the program, or as the application).
        for (int i = 0; i < 1200; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        return 3;
      }));
    }
    int64_t expected[4];
    ASSERT_TRUE(ExpectedSums(root, published, expected));
    if (application) {
      for (pid_t writer : writers) ::kill(writer, SIGKILL);
    } else {
      program.Stop(SIGKILL);
      for (pid_t writer : writers) ::kill(writer, SIGKILL);
    }
    for (pid_t writer : writers) Wait(writer);
    for (const char* book : kBooks)
      ASSERT_NE(MarksIn(data + "/shop").find(std::string(book) + "."), std::string::npos)
          << book << " holds no unsynced write";

    // The next life on this boot reads every book, then stops cleanly.
    if (application) {
      const pid_t reader = Fork([&] {
        LocalShop local(data, password);
        for (const char* book : kBooks)
          ProgramScalar(*local.Shop, std::string("SELECT SUM(Balance) FROM ") + book);
        local.Close();
        return 0;
      });
      EXPECT_EQ(Wait(reader), 0);
    } else {
      ASSERT_TRUE(program.Start(failure)) << failure;
      if (c.Reads) {
        TBRNEngineManager engine;
        auto reader = ConnectScriptClient(engine, program.Address, "kill:reader", "Reader");
        TBRNDatabaseManager* shop = reader->OpenDatabase("Shop", kBRNLockShared);
        for (const char* book : kBooks)
          ProgramScalar(*shop, std::string("SELECT SUM(Balance) FROM ") + book);
      }
      pid_t holder = 0;
      if (c.HeldExclusively) {
        holder = Fork([&] {
          LocalShop local(data, password, kBRNLockExclusive);
          test::PublishText(root + "/holding", "1");
          if (test::AwaitText(root + "/close", kProgramWaitMs).empty()) return 3;
          local.Close();
          return 0;
        });
        ASSERT_FALSE(test::AwaitText(root + "/holding", kProgramWaitMs).empty());
      }
      const auto stopping = std::chrono::steady_clock::now();
      EXPECT_EQ(program.Stop(c.Signal), 0) << program.Errors();
      std::printf("%s: the program stopped in %lld ms\n", c.Name,
                  static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                             std::chrono::steady_clock::now() - stopping)
                                             .count()));
      if (c.HeldExclusively) {
        EXPECT_NE(MarksIn(data + "/shop"), "") << "the program's stop reached a held database";
        test::PublishText(root + "/close", "1");
        EXPECT_EQ(Wait(holder), 0);
      }
    }
    EXPECT_EQ(MarksIn(data + "/shop"), "");
    ExpectEveryTransferOnTheNextBoot(data, password, expected);
  }
}

// Two processes on one folder: the program and an application. One of
// them writes the books, a session of the other holds A1 and A2 in its
// transaction while the writers end cleanly (their marks stay then: the
// tables are held); the holder then lets them go (a ROLLBACK, or the
// program's stop closing the holding session), which ends the epochs it
// never wrote. After the program's clean stop every book opens clean on
// the next boot with each confirmed transfer.
TEST_F(ServerProgramStopTest, TheLastHolderOnAFolderOfTwoProcessesEndsTheEpoch) {
  struct HolderCase {
    const char* Name;
    bool ApplicationWrites;  // else clients of the program write and the application holds
    bool RollsBack;          // else the holder holds until the program stops
  };
  const HolderCase cases[] = {
      {"the application writes, a client rolls back", true, true},
      {"the application writes, a client holds until the stop", true, false},
      {"clients write, the application rolls back", false, true},
  };
  for (const HolderCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TempDirectory temp;
    const std::string root = temp.Path;
    ProgramRun program(root);
    std::string failure;
    ASSERT_TRUE(program.Start(failure)) << failure;
    const ScriptServerAddress address = program.Address;
    CreateBooks(address);
    const std::string data = program.DataFolder();
    const std::string password = address.Password;

    // The holder takes A1 and A2 once the writers confirmed their
    // transfers, then waits for the word to let them go.
    const pid_t parent = ::getpid();
    const pid_t holder = Fork([&] {
      std::unique_ptr<LocalShop> local;
      TBRNEngineManager engine;
      std::unique_ptr<TBRNRemoteSessionManager> remote;
      TBRNDatabaseManager* shop = nullptr;
      if (c.ApplicationWrites) {
        remote = ConnectScriptClient(engine, address, "hold:holder", "Holder");
        shop = remote->OpenDatabase("Shop", kBRNLockShared);
      } else {
        local = std::make_unique<LocalShop>(data, password);
        shop = local->Shop;
      }
      if (test::AwaitText(root + "/hold", kProgramWaitMs).empty()) return 3;
      TBRNStringsList tables;
      tables.Add("A1");
      tables.Add("A2");
      shop->StartTransaction(tables, -1);
      test::PublishText(root + "/holding", "1");
      if (!c.RollsBack) {
        // Killed by the test after the stop; gone with it at the latest.
        for (int i = 0; i < 1200 && ::getppid() == parent; ++i)
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
        return 0;
      }
      if (test::AwaitText(root + "/release", kProgramWaitMs).empty()) return 4;
      shop->Rollback();
      test::PublishText(root + "/released", "1");
      if (local != nullptr) local->Close();
      return 0;
    });

    constexpr int kWriters = 2;
    std::vector<pid_t> writers;
    std::vector<std::string> published;
    for (int w = 0; w < kWriters; ++w) {
      const std::string name = "writer" + std::to_string(w);
      published.push_back(name);
      writers.push_back(Fork([&, w, name] {
        std::unique_ptr<LocalShop> local;
        TBRNEngineManager engine;
        std::unique_ptr<TBRNRemoteSessionManager> remote;
        TBRNDatabaseManager* shop = nullptr;
        if (c.ApplicationWrites) {
          local = std::make_unique<LocalShop>(data, password);
          shop = local->Shop;
        } else {
          remote = ConnectScriptClient(engine, address, "hold:" + name, name);
          shop = remote->OpenDatabase("Shop", kBRNLockShared);
        }
        test::PublishText(root + "/" + name, TransferBetweenBooks(*shop, 17u * uint32_t(w) + 3u, 20));
        if (test::AwaitText(root + "/logout", kProgramWaitMs).empty()) return 3;
        if (local != nullptr) {
          local->Close();
        } else {
          remote->CloseDatabase(shop);
          remote->Logout();
        }
        return 0;
      }));
    }
    int64_t expected[4];
    ASSERT_TRUE(ExpectedSums(root, published, expected));
    test::PublishText(root + "/hold", "1");
    ASSERT_FALSE(test::AwaitText(root + "/holding", kProgramWaitMs).empty());
    test::PublishText(root + "/logout", "1");
    for (pid_t writer : writers) EXPECT_EQ(Wait(writer), 0);
    // The writers' closes could not end the epochs of the held tables.
    EXPECT_NE(MarksIn(data + "/shop").find("A1."), std::string::npos);

    if (c.RollsBack) {
      test::PublishText(root + "/release", "1");
      ASSERT_FALSE(test::AwaitText(root + "/released", kProgramWaitMs).empty());
      EXPECT_EQ(MarksIn(data + "/shop"), "") << "the holder let the tables go";
      EXPECT_EQ(Wait(holder), 0);
    }
    EXPECT_EQ(program.Stop(SIGTERM), 0) << program.Errors();
    if (!c.RollsBack) {
      ::kill(holder, SIGKILL);
      Wait(holder);
    }
    EXPECT_EQ(MarksIn(data + "/shop"), "");
    ExpectEveryTransferOnTheNextBoot(data, password, expected);
  }
}

// A long UPDATE, INSERT ... SELECT and DELETE of a client process, each met
// by a stop of the program once it has written part of its rows: the table
// then holds all of the statement or none of it, never a part, and the
// client is told which: answered when it was kept, 1100 when it was cut.
TEST_F(ServerProgramStopTest, AStopDuringALongStatementCommitsNoPartOfIt) {
  TempDirectory temp;
  const std::string root = temp.Path;
  ProgramRun program(root);
  std::string failure;
  ASSERT_TRUE(program.Start(failure)) << failure;
  constexpr int64_t kRows = 200000;
  {
    TBRNEngineManager clientEngine;
    auto owner = ConnectScriptClient(clientEngine, program.Address, "long:owner", "Owner");
    TBRNDatabaseManager* configuration = owner->OpenDatabase("Configuration", kBRNLockShared);
    RunOnProgram(*configuration, "CREATE DATABASE Shop PATH 'shop'");
    owner->CloseDatabase(configuration);
    TBRNDatabaseManager* shop = owner->OpenDatabase("Shop", kBRNLockShared);
    RunOnProgram(*shop, "CREATE TABLE D (n INTEGER NOT NULL PRIMARY KEY)");
    RunOnProgram(*shop, "INSERT INTO D VALUES (0), (1), (2), (3), (4), (5), (6), (7), (8), (9)");
    RunOnProgram(*shop, "CREATE TABLE Big (ID INTEGER NOT NULL PRIMARY KEY, V INTEGER NOT NULL)");
    RunOnProgram(*shop,
           "INSERT INTO Big SELECT p.n * 100000 + a.n * 10000 + b.n * 1000 + c.n * 100 + "
           "d.n * 10 + e.n, 1 FROM D p, D a, D b, D c, D d, D e WHERE p.n < 2");
    RunOnProgram(*shop, "CREATE TABLE Copy (ID INTEGER NOT NULL, V INTEGER NOT NULL)");
    ASSERT_EQ(ProgramScalar(*shop, "SELECT COUNT(*) FROM Big"), std::to_string(kRows));
    owner->CloseDatabase(shop);
  }

  struct Case {
    const char* Statement;
    const char* Target;  // the table it writes
    const char* Check;   // what tells all from none
    std::string None;
    std::string All;
  };
  const Case cases[] = {
      {"UPDATE Big SET V = V + 1", "Big", "SELECT SUM(V) FROM Big", std::to_string(kRows),
       std::to_string(2 * kRows)},
      {"INSERT INTO Copy SELECT ID, V FROM Big", "Copy", "SELECT COUNT(*) FROM Copy", "0",
       std::to_string(kRows)},
      {"DELETE FROM Big", "Big", "SELECT COUNT(*) FROM Big", std::to_string(kRows), "0"},
  };
  const std::string shopFolder = program.DataFolder() + "/shop";
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.Statement);
    if (i > 0) {
      ASSERT_TRUE(program.Start(failure)) << failure;
    }
    const ScriptServerAddress address = program.Address;
    const std::string outcome = root + "/outcome" + std::to_string(i);
    const pid_t client = Fork([&] {
      TBRNEngineManager engine;
      auto session = ConnectScriptClient(engine, address, "long:client", "Client");
      TBRNDatabaseManager* shop = session->OpenDatabase("Shop", kBRNLockShared);
      std::string code = "0";
      try {
        RunOnProgram(*shop, c.Statement);
      } catch (const EBRNException& error) {
        code = std::to_string(error.ErrorCode);
      }
      test::PublishText(outcome, code);
      return 0;
    });
    // The statement has flushed part of its rows once its journal is there.
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kProgramWaitMs);
    while (!FileWithSuffixIn(shopFolder, ".Spill") && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_TRUE(FileWithSuffixIn(shopFolder, ".Spill")) << "the statement wrote no part";
    EXPECT_EQ(program.Stop(SIGTERM), 0) << program.Errors();
    EXPECT_EQ(Wait(client), 0);
    const std::string told = test::AwaitText(outcome, kProgramWaitMs);
    std::printf("%s: the client was told %s\n", c.Statement, told.c_str());

    NextBootChecker next(program.DataFolder(), address.Password);
    const std::string found = next.Answer(c.Check);
    EXPECT_TRUE(found == c.None || found == c.All) << found << " of " << c.Target;
    // The client was told what became of its statement: kept and answered,
    // or cut, undone and not answered (1100).
    EXPECT_EQ(told, found == c.All ? "0" : "1100") << found << " of " << c.Target;
    EXPECT_EQ(next.Answer("SELECT COUNT(*) FROM D"), "10");
  }
}

// A client stops its debug run paused at a breakpoint, runs a statement,
// frees the script and queries the table: the program serves each call and
// lives on to a clean stop (it died when the stopped run left the session's
// evaluator on the freed script's context).
TEST_F(ServerProgramStopTest, ADebugRunItsClientStopsLeavesTheProgramServing) {
  TempDirectory temp;
  ProgramRun program(temp.Path);
  std::string failure;
  ASSERT_TRUE(program.Start(failure)) << failure;
  TBRNEngineManager clientEngine;
  auto client = ConnectScriptClient(clientEngine, program.Address, "debug:1", "Debugger");
  TBRNDatabaseManager* configuration = client->OpenDatabase("Configuration", kBRNLockShared);
  RunOnProgram(*configuration, "CREATE DATABASE Shop PATH 'shop'");
  client->CloseDatabase(configuration);
  TBRNDatabaseManager* shop = client->OpenDatabase("Shop", kBRNLockShared);
  RunOnProgram(*shop, "CREATE TABLE Items (ID INTEGER)");
  std::vector<int32_t> pauses;
  client->Events.OnScriptPause = [&](int32_t line, const std::exception*, bool) {
    pauses.push_back(line);
  };
  std::unique_ptr<TBRNScriptManager> script(shop->PrepareScript(
      "SCRIPT ()\n"
      "BEGIN\n"
      "  EXECUTE IMMEDIATE 'INSERT INTO Items (ID) VALUES (1)';\n"
      "  EXECUTE IMMEDIATE 'INSERT INTO Items (ID) VALUES (2)';\n"
      "END"));
  static_cast<TBRNRemoteScriptManager&>(*script).ReportDebugger = true;
  ASSERT_TRUE(script->SetBreakpoint(4));
  script->DebugScript();
  ASSERT_EQ(pauses, std::vector<int32_t>{4});
  script->Stop();
  RunOnProgram(*shop, "INSERT INTO Items (ID) VALUES (10)");
  script.reset();
  EXPECT_EQ(ProgramScalar(*shop, "SELECT COUNT(*) FROM Items"), "2");
  client->CloseDatabase(shop);
  client->Logout();
  EXPECT_EQ(program.Stop(SIGTERM), 0) << program.Errors();
}

}  // namespace
}  // namespace brn::testing
