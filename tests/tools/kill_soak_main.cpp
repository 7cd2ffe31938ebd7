// brn_kill_soak --port P --password W --database-path F [--clients N] [--sessions S]
//               [--turns T] [--kill 0|1] [--server-pid PID] [--settle-ms M]
// Client processes one after the other against a running server, each with
// S remote sessions that run T turns of queries and transactions on a
// database of the server's data folder, keep a cursor and a prepared
// statement open, and then either log out or are killed (SIGKILL) before
// the next one starts. After each client (and the settle time, in which the
// server's sweep runs) the server's resident memory is printed, read from
// /proc of --server-pid. The same load with and without --kill shows what a
// killed client leaves in the server. Exit code 0, or 2 for bad arguments.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "clientserver/remote/remote_session_manager.h"
#include "foundation/text/exception.h"
#include "foundation/text/string_list.h"
#include "sessions/engine_manager.h"
#include "sessions/manager_interfaces.h"
#include "storage/cursors/cursor.h"

namespace {

using namespace brn;

// Filled by main from argv pairs; a client process is started with the same argv, so it sees the
// same values. With no flags: 6 clients, 8 sessions, 40 turns, 3000 ms settle, no kill.
struct Options {
  uint16_t Port = 0;
  std::string User = "Administrator";
  std::string Password;
  int Clients = 6;
  int Sessions = 8;
  int Turns = 40;
  bool Kill = false;
  pid_t ServerPid = 0;
  int SettleMs = 3000;
  // The folder of the database's files (created by the server).
  std::string DatabasePath;
};

std::unique_ptr<TBRNRemoteSessionManager> openSession(TBRNEngineManager& engine,
                                                      const Options& options,
                                                      const std::string& name) {
  auto session = std::make_unique<TBRNRemoteSessionManager>(&engine);
  session->RemoteAddress = "127.0.0.1";
  session->RemotePort = options.Port;
  session->SetRemotePing(false);
  session->SetRemoteTimeout(30);
  session->OpenSession("soak:" + std::to_string(getpid()), name, "soak client");
  session->Login(options.User, options.Password);
  return session;
}

// Prepares and executes sql, then walks the cursor to its end so a SELECT's rows are fully read.
// When ExecuteStatement returns null, nothing is read. Exceptions reach the caller, and the
// statement is released when the function returns.
void exec(TBRNDatabaseManager* database, const std::string& sql) {
  std::unique_ptr<TBRNStatementManager> statement(database->PrepareStatement(sql));
  TBRNCursor* cursor = statement->ExecuteStatement();
  if (cursor != nullptr)
    for (cursor->FirstRow(); !cursor->GetEof(); cursor->NextRow()) {
    }
}

// Reads /proc/<pid>/status token by token. When the token is "VmRSS:", the next number is taken,
// so a line "VmRSS:   51234 kB" gives 51234. Returns -1 if the file can't be read or has no such
// line.
int64_t residentKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string key;
  int64_t value = -1;
  while (status >> key) {
    if (key == "VmRSS:") status >> value;
    // Skips the unit and the rest of the line, so the next token read is the next line's key.
    status.ignore(1 << 16, '\n');
  }
  return value;
}

// One client process: its sessions work, then it logs out or writes a byte
// to fd and waits to be killed.
int runChild(const Options& options, int fd, int number) {
  // Declared before the vectors, so it is destroyed after them; every session built on it is gone
  // before the engine goes.
  TBRNEngineManager engine;
  std::vector<std::unique_ptr<TBRNRemoteSessionManager>> sessions;
  std::vector<std::unique_ptr<TBRNStatementManager>> statements;
  std::vector<std::unique_ptr<TBRNCursor>> cursors;
  std::vector<TBRNDatabaseManager*> databases;
  // All sessions and databases are opened before any worker starts, so the threads only index
  // these vectors and never grow them.
  for (int i = 0; i < options.Sessions; ++i) {
    sessions.push_back(openSession(engine, options, "soak" + std::to_string(i)));
    databases.push_back(sessions.back()->OpenDatabase("Soak", kBRNLockShared));
  }
  std::vector<std::thread> workers;
  for (int i = 0; i < options.Sessions; ++i) {
    workers.emplace_back([&, i] {
      TBRNDatabaseManager* database = databases[size_t(i)];
      TBRNStringsList tables;
      tables.Add("Appended");
      tables.Add("Accounts");
      // Unique per session across clients because Sessions is at most 64, so i stays below 100.
      // Client 2, session 5 gives 205, which is written to the Session column and counted later.
      const int id = number * 100 + i;
      for (int turn = 0; turn < options.Turns; ++turn) {
        try {
          // The transaction holds both tables with a wait of 5000. Any EBRNException in these
          // steps rolls back, a failing rollback is ignored, and the turn goes on to the reads.
          database->StartTransaction(tables, 5000);
          exec(database, "INSERT INTO Appended VALUES (" + std::to_string(id) + ", " +
                             std::to_string(turn) + ", 'a line of text to append')");
          // Cycles through IDs 1 to 16, the rows setUp inserts; turn 17 updates ID 2.
          exec(database, "UPDATE Accounts SET Balance = Balance + 1 WHERE ID = " +
                             std::to_string(1 + turn % 16));
          database->Commit(false, false);
        } catch (const EBRNException&) {
          try {
            database->Rollback();
          } catch (const EBRNException&) {
          }
        }
        exec(database, "SELECT a.ID, b.Balance FROM Accounts a, Accounts b WHERE a.ID = b.ID "
                       "ORDER BY 2, 1");
        exec(database, "SELECT COUNT(*), MAX(Turn) FROM Appended WHERE Session = " +
                           std::to_string(id));
      }
    });
  }
  // Workers finish before the held-open objects below are made, so those sit on idle sessions.
  for (std::thread& worker : workers) worker.join();
  // Each session keeps one executed statement and one table cursor on its first row. This is the
  // open state that a killed client leaves in the server.
  for (int i = 0; i < options.Sessions; ++i) {
    statements.emplace_back(
        databases[size_t(i)]->PrepareStatement("SELECT * FROM Accounts WHERE Balance > 0"));
    statements.back()->ExecuteStatement();
    cursors.emplace_back(databases[size_t(i)]->OpenTable("", "Accounts", false, false));
    cursors.back()->FirstRow();
  }
  // Without kill, cursors and statements are released before the sessions log out. Then "d" tells
  // the parent the client is done.
  if (!options.Kill) {
    cursors.clear();
    statements.clear();
    for (auto& session : sessions) session->Logout();
    sessions.clear();
    if (write(fd, "d", 1) != 1) return 1;
    return 0;
  }
  // With kill, "k" tells the parent everything is open. The long sleep keeps it open until SIGKILL
  // arrives; 3 is returned only if no kill comes in 120 s.
  if (write(fd, "k", 1) != 1) return 1;
  std::this_thread::sleep_for(std::chrono::seconds(120));
  return 3;
}

// Runs once in the parent before any client. It drops Soak if it exists, creates it at
// DatabasePath, and seeds 16 accounts with a balance of 100.
void setUp(const Options& options) {
  TBRNEngineManager engine;
  auto admin = openSession(engine, options, "soak admin");
  TBRNDatabaseManager* configuration = admin->OpenDatabase("Configuration", kBRNLockShared);
  try {
    exec(configuration, "DROP DATABASE Soak");
  } catch (const EBRNException&) {
    // No such database yet.
  }
  exec(configuration, "CREATE DATABASE Soak PATH '" + options.DatabasePath + "'");
  admin->CloseDatabase(configuration);
  TBRNDatabaseManager* database = admin->OpenDatabase("Soak", kBRNLockShared);
  exec(database, "CREATE TABLE Accounts (ID INTEGER PRIMARY KEY, Balance INTEGER)");
  exec(database, "CREATE TABLE Appended (Session INTEGER, Turn INTEGER, Line VARCHAR(40))");
  for (int id = 1; id <= 16; ++id)
    exec(database, "INSERT INTO Accounts VALUES (" + std::to_string(id) + ", 100)");
  admin->CloseDatabase(database);
  admin->Logout();
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  int childFd = -1, childNumber = -1;
  // Arguments are read in name/value pairs; a trailing name without a value is ignored, and atoi
  // turns a non-number into 0.
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string name = argv[i], value = argv[i + 1];
    if (name == "--port") options.Port = uint16_t(std::atoi(value.c_str()));
    else if (name == "--user") options.User = value;
    else if (name == "--password") options.Password = value;
    else if (name == "--clients") options.Clients = std::atoi(value.c_str());
    else if (name == "--sessions") options.Sessions = std::atoi(value.c_str());
    else if (name == "--turns") options.Turns = std::atoi(value.c_str());
    else if (name == "--kill") options.Kill = std::atoi(value.c_str()) != 0;
    else if (name == "--server-pid") options.ServerPid = pid_t(std::atoi(value.c_str()));
    else if (name == "--settle-ms") options.SettleMs = std::atoi(value.c_str());
    else if (name == "--database-path") options.DatabasePath = value;
    else if (name == "--child-fd") childFd = std::atoi(value.c_str());
    else if (name == "--child-number") childNumber = std::atoi(value.c_str());
    else {
      std::cerr << "unknown option " << name << "\n";
      return 2;
    }
  }
  // Also checked in each client process, since it receives the same argv.
  if (options.Port == 0 || options.DatabasePath.empty() || options.Clients < 1 || options.Clients > 200 || options.Sessions < 1 ||
      options.Sessions > 64) {
    std::cerr << "--port, --database-path, clients 1-200 and sessions 1-64 please\n";
    return 2;
  }
  // Only the parent adds --child-fd, so a non-negative value means this process is a client.
  if (childFd >= 0) return runChild(options, childFd, childNumber);

  setUp(options);
  // Prints only when a server pid was given; -1 shows that /proc could not be read.
  auto report = [&](const std::string& when) {
    if (options.ServerPid > 0)
      std::printf("%s: server resident %lld KiB\n", when.c_str(),
                  static_cast<long long>(residentKiB(options.ServerPid)));
    std::fflush(stdout);
  };
  report("before");
  for (int number = 0; number < options.Clients; ++number) {
    // One pipe per client. Its write end has no close-on-exec flag, so it stays open across execv
    // under the number passed in --child-fd.
    int ends[2];
    if (pipe(ends) != 0) return 1;
    // The child arguments are appended after the user's pairs, so the pair parser reads them like
    // any other option.
    std::vector<std::string> args(argv, argv + argc);
    args.push_back("--child-fd");
    args.push_back(std::to_string(ends[1]));
    args.push_back("--child-number");
    args.push_back(std::to_string(number));
    const pid_t pid = fork();
    if (pid == 0) {
      close(ends[0]);
      std::vector<char*> pointers;
      for (std::string& arg : args) pointers.push_back(arg.data());
      pointers.push_back(nullptr);
      // Starts this same binary afresh rather than running on in the forked copy; 127 marks a
      // failed exec.
      execv("/proc/self/exe", pointers.data());
      _exit(127);
    }
    // With the parent's write end closed, read returns end-of-file if the child exits without
    // writing, instead of blocking.
    close(ends[1]);
    char byte = 0;
    const bool ready = read(ends[0], &byte, 1) == 1;
    close(ends[0]);
    // The kill comes only after the child has signalled, so its sessions are surely open.
    if (options.Kill) kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    // The raw waitpid status is printed.
    if (!ready) std::printf("client %d failed (status %d)\n", number, status);
    // Gives the server's sweep time to run before resident memory is read.
    std::this_thread::sleep_for(std::chrono::milliseconds(options.SettleMs));
    report("after client " + std::to_string(number + 1));
  }
  return 0;
}
