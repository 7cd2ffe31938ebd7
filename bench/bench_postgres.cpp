// The engine's server, reached through the remote session over loopback TCP,
// against PostgreSQL over loopback in the same run, on the same data and
// with prepared statements on both sides:
//
//   point select      --selects executions of SELECT * FROM T WHERE ID = ?
//                     (random keys) on one connection: latency per select
//   8 clients         8 threads, each with a connection of its own, running
//                     the same point select: selects per second together,
//                     and the processor time per select of each side (the
//                     clients' threads of this process, and the engine's
//                     server process or PostgreSQL's backends)
//   single INSERT     --inserts executions of INSERT INTO Added VALUES (?, ?)
//                     in autocommit: latency per INSERT
//   bulk insert       --rows executions of INSERT INTO Bulk VALUES (?, ?, ?)
//                     in one transaction, committed: time of the whole
//   range of 100      1,000 executions of SELECT ... WHERE ID BETWEEN ? AND ?
//                     (100 rows each, random start): time per query
//   join of 100       1,000 executions of a join of T with itself through
//                     its primary key (a.Amount = b.ID) over a range of 100
//                     rows of a: time per query
//   GROUP BY          10 executions of SELECT Amount, COUNT(*), SUM(ID) FROM
//                     T WHERE ID > ? GROUP BY Amount (1,000 groups)
//   ORDER BY          20 executions of the first 100 rows of T WHERE ID > ?
//                     ordered by Amount DESC, ID
//   CREATE TABLE,     --catalog rounds of: CREATE TABLE Ddl<n> (three columns,
//   CREATE INDEX,     a primary key), 100 rows of T copied in (not timed),
//   DROP TABLE        CREATE INDEX on its Name, DROP TABLE: time per
//                     statement of each kind; statements as text, not
//                     prepared, as an application or a console runs them
//   text SELECT,      --texts statements each sent as text (prepared,
//   text INSERT,      executed, read to its end and freed on the engine's
//   text UPDATE       side; one simple query on PostgreSQL's), their
//                     literals differing as a script's do, in autocommit:
//                     SELECT * FROM T WHERE ID = k (random keys), INSERT
//                     INTO Texts (ID, Name, Amount) VALUES (...) (keys
//                     counting on), UPDATE T SET Amount = Amount + 1 WHERE
//                     ID = k: time per statement
//   mix 90/10,        8 threads, each with a connection of its own, running
//   mix 90/10 text    --texts statements each: nine point selects in ten,
//                     the tenth the UPDATE above, in autocommit, on random
//                     keys of T; prepared once per client, or each sent as
//                     text: statements per second together, and the
//                     processor time per statement of each side
// The bound of the last two is random in the first fifth of the keys, so
// that no execution can reuse the result of the one before. The queries
// read every column of every row (as text on both sides, as PostgreSQL's
// client receives them); each side's rows are counted and a checksum of the
// values read (an order-free sum of row hashes) is taken, and both must be
// equal: a difference stops the program. The point select runs the same
// keys on both sides and reports the median and the 99th percentile of
// its latency beside the mean.
//
// The engine's server runs as a process of its own, forked at the start
// (before any thread) into a session of its own, on an ephemeral port of
// 127.0.0.1, as it is deployed and as PostgreSQL's backends run: the
// clients' threads of this process share nothing with it but the
// loopback. Its database lives in files of a temporary folder (not in
// memory). PostgreSQL runs as a temporary cluster of its own (initdb into a
// temporary folder, pg_ctl start on a free port of 127.0.0.1, through the
// postgres user when this program runs as root, since initdb refuses root),
// stopped and removed at the end, also when the run fails.
//
// Durability: a commit of the engine writes its changes to the files without
// an operating-system flush (ForceBufferFlush is off by default), so
// PostgreSQL runs with fsync=off and synchronous_commit=off. A catalog
// statement of the engine is durable when it returns (the catalog and the
// new files are synced), so for the catalog statements PostgreSQL runs with
// fsync=on and synchronous_commit=on (set for that workload alone and
// reloaded; turned off again after it).
//
// Caches: PostgreSQL's shared buffers are set to 128 MB (its default), and
// each engine table gets as much (row and index buffers of 64 MB each), so
// that neither side reads the selected rows from the operating system's
// cache while the other holds them.
//
// T (ID INTEGER primary key, Name VARCHAR(20), Amount INTEGER) holds --rows
// rows (default 100,000); Added (ID, Name) and Bulk (ID, Name, Amount) start
// empty and only grow (keys keep counting across repeats). Both sides read
// every column of the selected row. Each workload runs --repeat times per
// side (default 3), alternating the sides; the best run counts.
//
// The UPDATEs of T change only Amount, by one each time; both sides run the
// same keys, so the sides' sums of Amount (and the rows of Texts) are
// compared once every workload ran.
//
// Usage: bench_postgres [--rows=N] [--selects=N] [--inserts=N] [--repeat=N]
//   [--catalog=N] [--texts=N] [--side=engine|postgres] [--only=TEXT]
//   [--server-cpus=LIST] [--trace]
// --side and --only (workloads whose label holds TEXT; "catalog" for the
// three catalog statements, "text" for those sent as text) narrow a run for
// a profile or strace; --trace counts the requests of one engine point select
// by their codes. --server-cpus (as taskset's list, "5" or "4-7") pins the
// engine's server process and PostgreSQL's processes; the clients stay
// where this program runs (pin it with taskset). Other arguments (those
// scripts/bench hands to every program) are ignored.
#include <arpa/inet.h>
#include <libpq-fe.h>
#include <netinet/in.h>
#include <pthread.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <latch>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "clientserver/remote/remote_cursor.h"
#include "clientserver/remote/remote_managers.h"
#include "clientserver/remote/remote_session_manager.h"
#include "clientserver/server/server_engine_manager.h"
#include "clientserver_bench_host.h"
#include "execution/handles/local_statement_manager.h"
#include "foundation/text/exception.h"
#include "foundation/text/string_list.h"
#include "foundation/values/param_value.h"
#include "sessions/engine_manager.h"
#include "sessions/local/local_session_manager.h"
#include "storage/cursors/cursor.h"
#include "storage/cursors/cursor_columns.h"

namespace brn {
namespace {

constexpr const char* kUser = "Administrator";
constexpr const char* kPassword = "GlenHarbor";
constexpr int kClients = 8;
constexpr int32_t kQueryRowsPerBlock = 1000;
constexpr int64_t kCacheBytes = 128 * 1024 * 1024;
constexpr const char* kEngineBuffers =
    " MAX ROW BUFFER SIZE 67108864 MAX INDEX BUFFER SIZE 67108864";

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The hash of one row's values as text (FNV-1a, each value closed by a
// separator, a null told apart from an empty text); a result's checksum is
// the sum of its rows' hashes, whatever their order.
class TRowHash {
 public:
  void Add(const char* text, size_t length, bool null) {
    if (null) {
      mix(0xFF);
    } else {
      for (size_t i = 0; i < length; ++i) mix(uint8_t(text[i]));
    }
    mix(0x1F);
  }
  uint64_t Value() const { return hash_; }

 private:
  void mix(uint8_t byte) { hash_ = (hash_ ^ byte) * 1099511628211ull; }
  uint64_t hash_ = 14695981039346656037ull;
};

// The latency at fraction (0..1) of the sorted latencies.
double Percentile(std::vector<double> latencies, double fraction) {
  if (latencies.empty()) return 0;
  const size_t at = std::min(latencies.size() - 1, size_t(fraction * double(latencies.size())));
  std::nth_element(latencies.begin(), latencies.begin() + std::ptrdiff_t(at), latencies.end());
  return latencies[at];
}

std::string Shell(const std::string& command) {
  std::string quoted = "'";
  for (char c : command) {
    if (c == '\'') {
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  return quoted + "'";
}

void Run(const std::string& command) {
  if (std::system(command.c_str()) != 0) throw std::runtime_error("failed: " + command);
}

// The processors of a list in taskset's form ("5", "2,3", "4-7"); throws on
// anything else.
cpu_set_t ParseCpus(const std::string& list) {
  cpu_set_t set;
  CPU_ZERO(&set);
  size_t at = 0;
  while (at < list.size()) {
    size_t end = list.find(',', at);
    if (end == std::string::npos) end = list.size();
    const std::string item = list.substr(at, end - at);
    const size_t dash = item.find('-');
    char* stop = nullptr;
    const long first = std::strtol(item.c_str(), &stop, 10);
    long last = first;
    bool valid = stop != item.c_str();
    if (dash != std::string::npos) {
      valid = valid && stop == item.c_str() + dash;
      last = std::strtol(item.c_str() + dash + 1, &stop, 10);
    }
    valid = valid && *stop == '\0' && first >= 0 && last >= first && last < CPU_SETSIZE;
    if (!valid) throw std::runtime_error("not a processor list: " + list);
    for (long cpu = first; cpu <= last; ++cpu) CPU_SET(int(cpu), &set);
    at = end + 1;
  }
  if (CPU_COUNT(&set) == 0) throw std::runtime_error("not a processor list: " + list);
  return set;
}

uint16_t FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ::close(fd);
    throw std::runtime_error("no free port");
  }
  ::close(fd);
  return ntohs(address.sin_port);
}

// The folder of PostgreSQL's programs: the newest /usr/lib/postgresql/N/bin.
std::string PostgresBin() {
  std::string best;
  int bestVersion = -1;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/usr/lib/postgresql", error)) {
    const std::string bin = entry.path().string() + "/bin";
    int version = std::atoi(entry.path().filename().c_str());
    if (std::filesystem::exists(bin + "/pg_ctl") && version > bestVersion) {
      best = bin;
      bestVersion = version;
    }
  }
  if (best.empty())
    throw std::runtime_error("PostgreSQL is not installed (scripts/bench installs it)");
  return best;
}

// A temporary PostgreSQL cluster: created and started by the constructor,
// stopped and removed by the destructor.
class TPostgresCluster {
 public:
  // serverCpus (taskset's list form, empty: anywhere) pins the server and
  // every backend it starts.
  explicit TPostgresCluster(const std::string& serverCpus) {
    bin_ = PostgresBin();
    if (!serverCpus.empty()) {
      ParseCpus(serverCpus);
      pin_ = "taskset -c " + serverCpus + " ";
    }
    char pattern[] = "/tmp/brn-pg-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp failed");
    folder_ = pattern;
    if (::geteuid() == 0) {
      const char* user = ::getpwnam("postgres") != nullptr ? "postgres" : "nobody";
      const passwd* account = ::getpwnam(user);
      if (account == nullptr || ::chown(folder_.c_str(), account->pw_uid, account->pw_gid) != 0) {
        throw std::runtime_error("cannot hand " + folder_ + " to " + user);
      }
      as_ = std::string("runuser -u ") + user + " -- ";
    }
    Port = FreePort();
    Run(as_ + bin_ + "/initdb -D " + folder_ +
        "/data -U postgres --auth=trust -E UTF8 --no-locale >" + folder_ + "/initdb.log 2>&1");
    // fsync goes into the configuration file, not on the command line
    // (which no reload overrides), so that the catalog workload can turn it
    // on for itself.
    {
      std::FILE* conf = std::fopen((folder_ + "/data/postgresql.conf").c_str(), "a");
      if (conf == nullptr || std::fputs("\nfsync = off\n", conf) < 0 || std::fclose(conf) != 0)
        throw std::runtime_error("cannot write postgresql.conf");
    }
    const std::string options = "-p " + std::to_string(Port) + " -k " + folder_ +
                                " -h 127.0.0.1 -c synchronous_commit=off"
                                " -c shared_buffers=" +
                                std::to_string(kCacheBytes / (1024 * 1024)) + "MB";
    started_ = true;
    WatchSignals();
    Run(pin_ + as_ + bin_ + "/pg_ctl start -w -D " + folder_ + "/data -l " + folder_ + "/server.log -o " +
        Shell(options) + " >/dev/null");
  }

  ~TPostgresCluster() {
    Remove();
    if (watcher_.joinable()) {
      ::pthread_kill(watcher_.native_handle(), SIGTERM);
      watcher_.join();
    }
  }

  TPostgresCluster(const TPostgresCluster&) = delete;
  TPostgresCluster& operator=(const TPostgresCluster&) = delete;

  uint16_t Port = 0;

 private:
  void Remove() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (started_) {
      std::system(
          (as_ + bin_ + "/pg_ctl stop -m fast -w -D " + folder_ + "/data >/dev/null 2>&1").c_str());
      started_ = false;
    }
    std::error_code error;
    std::filesystem::remove_all(folder_, error);
  }

  // An interrupted run stops and removes the cluster too: SIGINT and SIGTERM
  // are blocked in every thread (the threads made later inherit the mask)
  // and taken by a thread of their own, which cleans up and ends the process
  // unless the destructor sent the signal.
  void WatchSignals() {
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    ::pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    watcher_ = std::thread([this, signals] {
      int signal = 0;
      if (::sigwait(&signals, &signal) != 0 || !started_) return;
      std::fprintf(stderr, "interrupted: removing the PostgreSQL cluster\n");
      Remove();
      std::_Exit(128 + signal);
    });
  }

  std::string bin_;
  std::string folder_;
  std::string as_;
  std::string pin_;
  std::mutex mutex_;
  std::atomic<bool> started_{false};
  std::thread watcher_;
};

// One PostgreSQL connection with its prepared statements.
class TPostgresClient {
 public:
  explicit TPostgresClient(uint16_t port) {
    const std::string info =
        "host=127.0.0.1 port=" + std::to_string(port) + " dbname=postgres user=postgres";
    connection_ = PQconnectdb(info.c_str());
    if (PQstatus(connection_) != CONNECTION_OK) {
      std::string message = PQerrorMessage(connection_);
      PQfinish(connection_);
      throw std::runtime_error("PostgreSQL: " + message);
    }
  }
  ~TPostgresClient() { PQfinish(connection_); }
  TPostgresClient(const TPostgresClient&) = delete;
  TPostgresClient& operator=(const TPostgresClient&) = delete;

  void Exec(const std::string& sql) { Check(PQexec(connection_, sql.c_str()), sql); }

  // The first value of a query's result ("" when it has no row).
  std::string Value(const std::string& sql) {
    PGresult* result = PQexec(connection_, sql.c_str());
    std::string value =
        PQresultStatus(result) == PGRES_TUPLES_OK && PQntuples(result) > 0 ? PQgetvalue(result, 0, 0)
                                                                           : "";
    PQclear(result);
    return value;
  }

  // Runs one statement given as text (one simple query); returns its rows
  // and adds their hashes to sum.
  int Text(const std::string& sql, uint64_t* sum = nullptr) {
    return Rows(PQexec(connection_, sql.c_str()), sql.c_str(), sum);
  }

  // The process ID of the server process serving this connection.
  int BackendPid() const { return PQbackendPID(connection_); }

  void Prepare(const char* name, const char* sql) {
    Check(PQprepare(connection_, name, sql, 0, nullptr), sql);
  }

  // Executes a prepared statement with text parameters; returns the rows
  // and adds their hashes to sum.
  int Execute(const char* name, const std::vector<std::string>& params, uint64_t* sum = nullptr) {
    const char* values[4];
    for (size_t i = 0; i < params.size(); ++i) values[i] = params[i].c_str();
    return Rows(PQexecPrepared(connection_, name, int(params.size()), values, nullptr, nullptr, 0),
                name, sum);
  }

 private:
  // The rows of a statement's result, their hashes added to sum; frees the
  // result (throws when the statement failed).
  int Rows(PGresult* result, const char* what, uint64_t* sum) {
    if (PQresultStatus(result) != PGRES_TUPLES_OK && PQresultStatus(result) != PGRES_COMMAND_OK) {
      Check(result, what);
    }
    const int rows = PQntuples(result);
    for (int r = 0; sum != nullptr && r < rows; ++r) {
      TRowHash hash;
      for (int c = 0; c < PQnfields(result); ++c)
        hash.Add(PQgetvalue(result, r, c), size_t(PQgetlength(result, r, c)),
                 PQgetisnull(result, r, c) != 0);
      *sum += hash.Value();
    }
    PQclear(result);
    return rows;
  }

  void Check(PGresult* result, const std::string& what) {
    const ExecStatusType status = PQresultStatus(result);
    if (status != PGRES_TUPLES_OK && status != PGRES_COMMAND_OK) {
      std::string message = PQresultErrorMessage(result);
      PQclear(result);
      throw std::runtime_error("PostgreSQL (" + what + "): " + message);
    }
    PQclear(result);
  }

  PGconn* connection_ = nullptr;
};

// The engine's server of 127.0.0.1 with the database Bench in files of a
// temporary folder.
class TEngineServer {
 public:
  explicit TEngineServer(int32_t rows) {
    folder_ = (std::filesystem::temp_directory_path() / ("brn-wire-" + std::to_string(getpid())))
                  .string();
    std::filesystem::remove_all(folder_);
    std::filesystem::create_directories(folder_ + "/config");
    std::filesystem::create_directories(folder_ + "/bench");
    Server.Settings->SetConfigPath(folder_ + "/config");
    Server.ServerAddress = "127.0.0.1";
    Server.ServerPort = 0;
    Server.ServerAuthorizedAddresses->Add("*");
    Server.JobTimerInterval = 0;
    Server.SweepTimerEnabled = false;
    Server.ServerThreadCacheSize = 16;
    Server.Start();
    Port = Server.GetListeningPort();

    TBRNLocalSessionManager setup(&Server, false, false);
    setup.OpenSession("bench:setup", "setup", "");
    setup.Login(kUser, kPassword);
    TBRNDatabaseManager* configuration = setup.OpenDatabase("Configuration", kBRNLockShared);
    bench::RunSetupStatement(configuration, "CREATE DATABASE Bench PATH '" + folder_ + "/bench'");
    setup.CloseDatabase(configuration);
    TBRNDatabaseManager* database = setup.OpenDatabase("Bench", kBRNLockShared);
    bench::MakeBenchTables(database, rows, kEngineBuffers);
    bench::RunSetupStatement(
        database,
        "CREATE TABLE Bulk (ID INTEGER, Name VARCHAR(20), Amount INTEGER, PRIMARY KEY (ID))" +
            std::string(kEngineBuffers));
    bench::RunSetupStatement(
        database,
        "CREATE TABLE Texts (ID INTEGER, Name VARCHAR(20), Amount INTEGER, PRIMARY KEY (ID))" +
            std::string(kEngineBuffers));
    setup.CloseDatabase(database);
    setup.Logout();
    setup.CloseSession();
  }

  ~TEngineServer() {
    Server.Stop();
    std::error_code error;
    std::filesystem::remove_all(folder_, error);
  }

  TBRNServerEngineManager Server;
  uint16_t Port = 0;

 private:
  std::string folder_;
};

// The engine's server in a process of its own, as it is deployed and as
// PostgreSQL's backends run: forked before this process starts any thread,
// in a session of its own (so that the scheduler treats it as another
// program, not as threads of the clients' process), reporting its port
// through a pipe. It stops, removing its folder, when the pipe from this
// process closes: at destruction, and also when this process dies.
class TEngineServerProcess {
 public:
  // serverCpus (taskset's list form, empty: anywhere) pins the process and
  // every thread it starts.
  TEngineServerProcess(int32_t rows, const std::string& serverCpus) {
    cpu_set_t cpus;
    if (!serverCpus.empty()) cpus = ParseCpus(serverCpus);
    int toParent[2];
    int toChild[2];
    if (::pipe(toParent) != 0) throw std::runtime_error("pipe failed");
    if (::pipe(toChild) != 0) {
      ::close(toParent[0]);
      ::close(toParent[1]);
      throw std::runtime_error("pipe failed");
    }
    std::fflush(nullptr);
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
      ::close(toParent[0]);
      ::close(toChild[1]);
      ::setsid();
      int status = 1;
      try {
        if (!serverCpus.empty() && ::sched_setaffinity(0, sizeof(cpus), &cpus) != 0)
          throw std::runtime_error("cannot pin the server to " + serverCpus);
        TEngineServer server(rows);
        const uint16_t port = server.Port;
        if (::write(toParent[1], &port, sizeof(port)) == ssize_t(sizeof(port))) {
          char ignored;
          while (::read(toChild[0], &ignored, 1) < 0 && errno == EINTR) {
          }
          status = 0;
        }
      } catch (const EBRNException& e) {
        std::fprintf(stderr, "engine server: engine error %d: %s\n", e.ErrorCode,
                     e.ErrorMessage.c_str());
      } catch (const std::exception& e) {
        std::fprintf(stderr, "engine server: %s\n", e.what());
      }
      std::fflush(nullptr);
      ::_exit(status);
    }
    ::close(toParent[1]);
    ::close(toChild[0]);
    toChild_ = toChild[1];
    uint16_t port = 0;
    ssize_t got;
    do {
      got = ::read(toParent[0], &port, sizeof(port));
    } while (got < 0 && errno == EINTR);
    ::close(toParent[0]);
    if (got != ssize_t(sizeof(port))) {
      stop();
      throw std::runtime_error("the engine's server process did not start");
    }
    Port = port;
  }

  ~TEngineServerProcess() { stop(); }

  TEngineServerProcess(const TEngineServerProcess&) = delete;
  TEngineServerProcess& operator=(const TEngineServerProcess&) = delete;

  // The processor seconds the server process has used so far (all its
  // threads); -1 when the system does not tell.
  double CpuSeconds() const {
    clockid_t clock;
    timespec now{};
    if (::clock_getcpuclockid(pid_, &clock) != 0 || ::clock_gettime(clock, &now) != 0) return -1;
    return double(now.tv_sec) + double(now.tv_nsec) * 1e-9;
  }

  uint16_t Port = 0;
  // The client side's engine in this process, and the numbers that name the
  // clients' sessions.
  TBRNEngineManager ClientEngine;
  std::atomic<int32_t> NextClient{1};

 private:
  void stop() {
    if (toChild_ >= 0) ::close(toChild_);
    toChild_ = -1;
    if (pid_ > 0) {
      int status = 0;
      while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
    }
    pid_ = -1;
  }

  pid_t pid_ = -1;
  int toChild_ = -1;
};

// One remote session of the engine with Bench open; opened on the thread
// that uses it.
class TEngineClient {
 public:
  explicit TEngineClient(TEngineServerProcess& server) {
    session_ = std::make_unique<TBRNRemoteSessionManager>(&server.ClientEngine);
    session_->RemotePort = server.Port;
    session_->SetRemotePing(false);
    session_->OpenSession("bench:" + std::to_string(getpid()),
                          "wire" + std::to_string(server.NextClient++), "");
    session_->Login(kUser, kPassword);
    Database = session_->OpenDatabase("Bench", kBRNLockShared);
  }
  ~TEngineClient() {
    for (TBRNStatementManager* statement : statements_) delete statement;
    session_->CloseDatabase(Database);
    session_->Logout();
    session_->CloseSession();
  }
  TEngineClient(const TEngineClient&) = delete;
  TEngineClient& operator=(const TEngineClient&) = delete;

  TBRNStatementManager* Prepare(const std::string& sql) {
    statements_.push_back(Database->PrepareStatement(sql));
    return statements_.back();
  }

  // One point select: true when the key was found; every column is read
  // and the result is read to its end (FirstRow, then NextRow until Eof),
  // as an application reads it without knowing it holds one row. With sum
  // the row's hash is added to it.
  static bool Select(TBRNStatementManager* select, int32_t id, uint64_t* sum = nullptr) {
    select->Params->GetItem(0)->SetAsInteger(id);
    std::unique_ptr<TBRNCursor> cursor(select->ExecuteStatement());
    if (cursor == nullptr) return false;
    std::unique_ptr<TBRNCursorRow> row = cursor->CreateRow();
    bool found = false;
    for (bool on = cursor->FirstRow(); on && !cursor->GetEof(); on = cursor->NextRow()) {
      cursor->ReadRow(*row);
      found = true;
      if (sum != nullptr) *sum += RowHash(*cursor, *row);
    }
    row.reset();
    return found;
  }

  static void Execute(TBRNStatementManager* statement) {
    std::unique_ptr<TBRNCursor> cursor(statement->ExecuteStatement());
  }

  // Runs one statement as text (prepared, executed and freed).
  void Run(const std::string& sql) {
    std::unique_ptr<TBRNStatementManager> statement(Database->PrepareStatement(sql));
    std::unique_ptr<TBRNCursor> cursor(statement->ExecuteStatement());
  }

  // Runs one statement given as text as an application does: prepared,
  // executed, its result (if any) read to its end with every column (the
  // rows' hashes added to sum), then the result and the statement freed.
  // The rows read.
  int Text(const std::string& sql, uint64_t* sum = nullptr) {
    std::unique_ptr<TBRNStatementManager> statement(Database->PrepareStatement(sql));
    std::unique_ptr<TBRNCursor> cursor(statement->ExecuteStatement());
    if (cursor == nullptr) return 0;
    std::unique_ptr<TBRNCursorRow> row = cursor->CreateRow();
    int rows = 0;
    for (bool on = cursor->FirstRow(); on && !cursor->GetEof(); on = cursor->NextRow()) {
      cursor->ReadRow(*row);
      ++rows;
      if (sum != nullptr) *sum += RowHash(*cursor, *row);
    }
    return rows;
  }

  // The hash of a row read, its columns as text in the result's order.
  static uint64_t RowHash(TBRNCursor& cursor, const TBRNCursorRow& row) {
    TBRNCursorColumns& columns = cursor.GetCursorColumns();
    TRowHash hash;
    for (int32_t i = 0; i < columns.Count(); ++i) {
      const TBRNValue& value = *row.Values.GetItem(columns.GetColumn(i)->GetTableColumn()->Index);
      const std::string text = value.GetNull() ? std::string() : value.GetAsString();
      hash.Add(text.data(), text.size(), value.GetNull());
    }
    return hash.Value();
  }

  // Runs a query and reads every column of every row as text; adds the
  // rows' hashes to sum and answers the rows. The cursor fetches blocks
  // of up to kQueryRowsPerBlock rows, as PostgreSQL's client receives a
  // whole result in one reply (a cursor asks for one row at a time unless
  // told otherwise; the next execution's first block is as large).
  static int Query(TBRNStatementManager* statement, uint64_t& sum) {
    std::unique_ptr<TBRNCursor> cursor(statement->ExecuteStatement());
    if (cursor == nullptr) return 0;
    if (auto* remote = dynamic_cast<TBRNRemoteCursor*>(cursor.get()))
      remote->RowsPerBlock = kQueryRowsPerBlock;
    TBRNCursorColumns& columns = cursor->GetCursorColumns();
    std::vector<int32_t> positions;
    for (int32_t i = 0; i < columns.Count(); ++i)
      positions.push_back(columns.GetColumn(i)->GetTableColumn()->Index);
    std::unique_ptr<TBRNCursorRow> row = cursor->CreateRow();
    int rows = 0;
    for (bool on = cursor->FirstRow(); on && !cursor->GetEof(); on = cursor->NextRow()) {
      cursor->ReadRow(*row);
      TRowHash hash;
      for (int32_t position : positions) {
        const TBRNValue& value = *row->Values.GetItem(position);
        const std::string text = value.GetNull() ? std::string() : value.GetAsString();
        hash.Add(text.data(), text.size(), value.GetNull());
      }
      sum += hash.Value();
      ++rows;
    }
    return rows;
  }

  TBRNRemoteSessionManager& Session() { return *session_; }
  TBRNDatabaseManager* Database = nullptr;

 private:
  std::unique_ptr<TBRNRemoteSessionManager> session_;
  std::vector<TBRNStatementManager*> statements_;
};

struct TOptions {
  int32_t Rows = 100000;
  int32_t Selects = 20000;
  int32_t Inserts = 5000;
  int32_t Catalog = 20;
  int32_t Texts = 2000;
  int Repeat = 3;
  std::string ServerCpus;
  bool Engine = true;
  bool Postgres = true;
  std::string Only;
  bool Trace = false;
};

// The best of the runs of one side of a workload, in seconds.
struct TResult {
  double Engine = 0;
  double Postgres = 0;
  // The processor seconds of the best run, where measured (8 clients):
  // clients and server together.
  double EngineCpu = 0;
  double PostgresCpu = 0;
  // Of which the clients' threads (the rest is the server's).
  double EngineClientCpu = 0;
  double PostgresClientCpu = 0;
  // The executions of a query workload; 0 for the others.
  int Executions = 0;
  // The statements of a catalog workload or of one sent as text; 0 for the
  // others.
  int Statements = 0;
  // The statements of a workload of several clients, all clients together
  // (reported as a rate); 0 for the others.
  int64_t Together = 0;
  // The point select's median and 99th percentile latency of the best
  // run, in seconds.
  double EngineMedian = 0;
  double EngineP99 = 0;
  double PostgresMedian = 0;
  double PostgresP99 = 0;
};

void Best(double& best, double seconds) {
  if (best == 0 || seconds < best) best = seconds;
}

void Best(double& best, double& bestCpu, double& bestClientCpu, double seconds, double cpu,
          double clientCpu) {
  if (best == 0 || seconds < best) {
    best = seconds;
    bestCpu = cpu;
    bestClientCpu = clientCpu;
  }
}

// The processor time of this process (every thread of it), in seconds.
double ProcessCpuSeconds() {
  timespec now{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return double(now.tv_sec) + double(now.tv_nsec) * 1e-9;
}

// The processor time of the calling thread, in seconds.
double ThreadCpuSeconds() {
  timespec now{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return double(now.tv_sec) + double(now.tv_nsec) * 1e-9;
}

// The processor time of another process of one thread (a PostgreSQL
// backend), in seconds: the first field of its scheduler statistics, in
// nanoseconds. -1 when the system does not give it.
double OtherProcessCpuSeconds(int pid) {
  std::FILE* file = std::fopen(("/proc/" + std::to_string(pid) + "/schedstat").c_str(), "r");
  if (file == nullptr) return -1;
  unsigned long long nanoseconds = 0;
  const bool read = std::fscanf(file, "%llu", &nanoseconds) == 1;
  std::fclose(file);
  return read ? double(nanoseconds) * 1e-9 : -1;
}

// This process's processor time and that of the PostgreSQL backends of
// its clients; NaN when a backend's is not to be had.
double PostgresCpuSeconds(const std::vector<int>& backends) {
  double cpu = ProcessCpuSeconds();
  for (int pid : backends) {
    const double backend = OtherProcessCpuSeconds(pid);
    if (backend < 0) return std::nan("");
    cpu += backend;
  }
  return cpu;
}

// The common start of the clients of one side: each sets up its connection,
// arrives, works from the common start and marks its end; the time is from
// the start to the last end (closing the connections afterwards is not
// timed, and each closes on its own thread). Cpu, when given, tells the
// processor seconds the side has used so far; it is read at the start and
// once every client has ended, before any closes its connection, and
// CpuSeconds() gives the difference; ClientCpuSeconds() is the part the
// clients' own threads used between their start and their end.
class TStart {
 public:
  explicit TStart(int clients, std::function<double()> cpu = nullptr)
      : clients_(clients),
        ready_(clients + 1),
        ended_(clients),
        ends_(size_t(clients)),
        clientCpu_(size_t(clients)),
        cpu_(std::move(cpu)) {}

  // body(client, arrive, finish): sets up, calls arrive() (which waits for
  // the common start), works, calls finish().
  template <typename Body>
  double Run(Body body) {
    std::atomic<bool> failed{false};
    std::vector<std::thread> threads;
    for (int c = 0; c < clients_; ++c) {
      threads.emplace_back([&, c] {
        bool arrived = false;
        bool finished = false;
        double cpuAtStart = 0;
        auto arrive = [&] {
          arrived = true;
          ready_.count_down();
          go_.wait();
          cpuAtStart = ThreadCpuSeconds();
        };
        auto finish = [&] {
          clientCpu_[size_t(c)] = ThreadCpuSeconds() - cpuAtStart;
          ends_[size_t(c)] = Clock::now();
          finished = true;
          ended_.count_down();
          measured_.wait();
        };
        try {
          body(c, arrive, finish);
        } catch (const std::exception& e) {
          std::fprintf(stderr, "client %d: %s\n", c, e.what());
          failed = true;
          if (!arrived) ready_.count_down();
          if (!finished) ended_.count_down();
        }
      });
    }
    ready_.arrive_and_wait();
    const double cpuStart = cpu_ ? cpu_() : 0;
    const Clock::time_point start = Clock::now();
    go_.count_down();
    ended_.wait();
    if (cpu_) cpuSeconds_ = cpu_() - cpuStart;
    measured_.count_down();
    for (std::thread& thread : threads) thread.join();
    if (failed) throw std::runtime_error("a client failed");
    Clock::time_point end = start;
    for (const Clock::time_point& e : ends_) end = std::max(end, e);
    return std::chrono::duration<double>(end - start).count();
  }

  double CpuSeconds() const { return cpuSeconds_; }
  double ClientCpuSeconds() const {
    double total = 0;
    for (double seconds : clientCpu_) total += seconds;
    return total;
  }

 private:
  int clients_;
  std::latch ready_;
  std::latch go_{1};
  std::latch ended_;
  std::latch measured_{1};
  std::vector<Clock::time_point> ends_;
  std::vector<double> clientCpu_;
  std::function<double()> cpu_;
  double cpuSeconds_ = 0;
};

int RunAll(const TOptions& options) {
  std::printf(
      "Rows %d, point selects %d per run (%d per client with %d clients), single INSERTs %d, "
      "bulk INSERTs %d, best of %d\n",
      options.Rows, options.Selects, options.Selects / 2, kClients, options.Inserts, options.Rows,
      options.Repeat);
  std::printf(
      "Durability: the engine commits to its files without an operating-system flush; "
      "PostgreSQL runs with fsync=off, synchronous_commit=off (catalog statements: both sides "
      "durable at their end, PostgreSQL with fsync=on, synchronous_commit=on)\n");

  // The engine's server process is forked first, while this process has no
  // other thread (the PostgreSQL cluster starts a signal watcher) and holds
  // no connection the child would inherit.
  std::unique_ptr<TEngineServerProcess> server;
  if (options.Engine)
    server = std::make_unique<TEngineServerProcess>(options.Rows, options.ServerCpus);
  std::unique_ptr<TPostgresCluster> cluster;
  std::unique_ptr<TPostgresClient> pg;
  if (options.Postgres) {
    cluster = std::make_unique<TPostgresCluster>(options.ServerCpus);
    pg = std::make_unique<TPostgresClient>(cluster->Port);
    pg->Exec("CREATE TABLE T (ID INTEGER PRIMARY KEY, Name VARCHAR(20), Amount INTEGER)");
    pg->Exec("CREATE TABLE Added (ID INTEGER PRIMARY KEY, Name VARCHAR(20))");
    pg->Exec("CREATE TABLE Bulk (ID INTEGER PRIMARY KEY, Name VARCHAR(20), Amount INTEGER)");
    pg->Exec("CREATE TABLE Texts (ID INTEGER PRIMARY KEY, Name VARCHAR(20), Amount INTEGER)");
    pg->Exec("INSERT INTO T SELECT i, 'name ' || (i % 977), i % 1000 FROM generate_series(1, " +
             std::to_string(options.Rows) + ") i");
    pg->Exec("VACUUM ANALYZE T");
    pg->Prepare("sel", "SELECT * FROM T WHERE ID = $1");
    pg->Prepare("add", "INSERT INTO Added (ID, Name) VALUES ($1, 'x')");
    pg->Prepare("bulk", "INSERT INTO Bulk (ID, Name, Amount) VALUES ($1, $2, $3)");
  }
  std::unique_ptr<TEngineClient> engine;
  TBRNStatementManager* engineSelect = nullptr;
  TBRNStatementManager* engineAdd = nullptr;
  TBRNStatementManager* engineBulk = nullptr;
  if (options.Engine) {
    engine = std::make_unique<TEngineClient>(*server);
    engineSelect = engine->Prepare("SELECT * FROM T WHERE ID = ?");
    engineAdd = engine->Prepare("INSERT INTO Added (ID, Name) VALUES (?, 'x')");
    engineBulk = engine->Prepare("INSERT INTO Bulk (ID, Name, Amount) VALUES (?, ?, ?)");
  }

  if (options.Trace && engine != nullptr) {
    std::map<int32_t, int> codes;
    int requests = 0;
    TBRNRemoteSessionManager& session = engine->Session();
    session.OnRemoteTrace = [&](TBRNRemoteSessionManager&, const TBRNRemoteSessionTrace& trace) {
      if (trace.ReplyCode == -1) {
        ++requests;
        ++codes[trace.RequestCode];
      }
    };
    constexpr int kTraced = 100;
    auto report = [&](const char* what) {
      std::printf("Engine requests per %s: %.2f (", what, double(requests) / kTraced);
      for (const auto& [code, count] : codes)
        std::printf(" code %d: %.2f", code, double(count) / kTraced);
      std::printf(" )\n");
      requests = 0;
      codes.clear();
    };
    session.RemoteTrace = true;
    for (int i = 1; i <= kTraced; ++i) TEngineClient::Select(engineSelect, i);
    report("point select");
    for (int i = 1; i <= kTraced; ++i) engine->Text("SELECT * FROM T WHERE ID = " + std::to_string(i));
    report("SELECT sent as text");
    session.RemoteTrace = false;
    session.OnRemoteTrace = nullptr;
  }

  auto wanted = [&](const char* label) {
    return options.Only.empty() || std::string(label).find(options.Only) != std::string::npos;
  };
  std::vector<std::pair<std::string, TResult>> results;
  std::mt19937 random(7);
  std::uniform_int_distribution<int32_t> keys(1, options.Rows);
  int32_t nextAddedEngine = 1;
  int32_t nextAddedPg = 1;
  int32_t nextBulkEngine = 1;
  int32_t nextBulkPg = 1;

  if (wanted("point select")) {
    TResult result;
    std::vector<double> latencies(size_t(options.Selects));
    // The latencies of a run: its median and 99th percentile kept when it
    // is the side's fastest.
    auto keepBest = [&](double seconds, double& best, double& median, double& p99) {
      if (best != 0 && seconds >= best) return;
      best = seconds;
      median = Percentile(latencies, 0.5);
      p99 = Percentile(latencies, 0.99);
    };
    for (int r = 0; r < options.Repeat; ++r) {
      // Both sides read the same keys in a run.
      std::vector<int32_t> runKeys(size_t(options.Selects));
      for (int32_t& key : runKeys) key = keys(random);
      uint64_t sums[2] = {0, 0};
      if (engine != nullptr) {
        const Clock::time_point start = Clock::now();
        int found = 0;
        for (size_t i = 0; i < runKeys.size(); ++i) {
          const Clock::time_point one = Clock::now();
          found += TEngineClient::Select(engineSelect, runKeys[i], &sums[0]);
          latencies[i] = Seconds(one);
        }
        keepBest(Seconds(start), result.Engine, result.EngineMedian, result.EngineP99);
        if (found != options.Selects) throw std::runtime_error("engine: a key was not found");
      }
      if (pg != nullptr) {
        const Clock::time_point start = Clock::now();
        int found = 0;
        for (size_t i = 0; i < runKeys.size(); ++i) {
          const Clock::time_point one = Clock::now();
          found += pg->Execute("sel", {std::to_string(runKeys[i])}, &sums[1]);
          latencies[i] = Seconds(one);
        }
        keepBest(Seconds(start), result.Postgres, result.PostgresMedian, result.PostgresP99);
        if (found != options.Selects) throw std::runtime_error("PostgreSQL: a key was not found");
      }
      if (engine != nullptr && pg != nullptr && sums[0] != sums[1])
        throw std::runtime_error("point select: the values read differ between the sides");
    }
    results.emplace_back("point select", result);
  }

  if (wanted("8 clients")) {
    const int perClient = std::max(options.Selects / 2, 1);
    TResult result;
    for (int r = 0; r < options.Repeat; ++r) {
      if (server != nullptr) {
        TStart start(kClients, [&] {
          const double serverCpu = server->CpuSeconds();
          return serverCpu < 0 ? std::nan("") : ProcessCpuSeconds() + serverCpu;
        });
        const double seconds = start.Run([&](int c, auto arrive, auto finish) {
          TEngineClient client(*server);
          TBRNStatementManager* select = client.Prepare("SELECT * FROM T WHERE ID = ?");
          std::mt19937 own(uint32_t(c + 1));
          std::uniform_int_distribution<int32_t> ownKeys(1, options.Rows);
          arrive();
          for (int i = 0; i < perClient; ++i) {
            if (!TEngineClient::Select(select, ownKeys(own)))
              throw std::runtime_error("key not found");
          }
          finish();
        });
        Best(result.Engine, result.EngineCpu, result.EngineClientCpu, seconds, start.CpuSeconds(),
             start.ClientCpuSeconds());
      }
      if (cluster != nullptr) {
        // PostgreSQL's side: this process's clients and the backends.
        std::vector<int> backends(size_t(kClients), 0);
        TStart start(kClients, [&] { return PostgresCpuSeconds(backends); });
        const double seconds = start.Run([&](int c, auto arrive, auto finish) {
          TPostgresClient client(cluster->Port);
          client.Prepare("sel", "SELECT * FROM T WHERE ID = $1");
          backends[size_t(c)] = client.BackendPid();
          std::mt19937 own(uint32_t(c + 1));
          std::uniform_int_distribution<int32_t> ownKeys(1, options.Rows);
          arrive();
          for (int i = 0; i < perClient; ++i) {
            if (client.Execute("sel", {std::to_string(ownKeys(own))}) != 1) {
              throw std::runtime_error("key not found");
            }
          }
          finish();
        });
        Best(result.Postgres, result.PostgresCpu, result.PostgresClientCpu, seconds,
             start.CpuSeconds(), start.ClientCpuSeconds());
      }
    }
    results.emplace_back("8 clients", result);
  }

  // The queries: the same work on each side, checked by the rows read.
  struct TQuery {
    const char* Label;
    const char* EngineSql;
    const char* PostgresSql;
    int Executions;
    // Two parameters, a random start and the start + 99; else one, a
    // random bound in the first fifth of the keys.
    bool Ranged;
  };
  const TQuery queries[] = {
      {"range of 100", "SELECT ID, Name, Amount FROM T WHERE ID BETWEEN ? AND ?",
       "SELECT ID, Name, Amount FROM T WHERE ID BETWEEN $1 AND $2", 1000, true},
      {"join of 100",
       "SELECT a.ID, b.ID, b.Name FROM T a INNER JOIN T b ON a.Amount = b.ID "
       "WHERE a.ID BETWEEN ? AND ?",
       "SELECT a.ID, b.ID, b.Name FROM T a INNER JOIN T b ON a.Amount = b.ID "
       "WHERE a.ID BETWEEN $1 AND $2",
       1000, true},
      {"GROUP BY", "SELECT Amount, COUNT(*), SUM(ID) FROM T WHERE ID > ? GROUP BY Amount",
       "SELECT Amount, COUNT(*), SUM(ID) FROM T WHERE ID > $1 GROUP BY Amount", 10, false},
      {"ORDER BY",
       "SELECT ID, Name, Amount FROM T WHERE ID > ? ORDER BY Amount DESC, ID RANGE 1 TO 100",
       "SELECT ID, Name, Amount FROM T WHERE ID > $1 ORDER BY Amount DESC, ID LIMIT 100", 20,
       false},
  };
  for (const TQuery& query : queries) {
    if (!wanted(query.Label)) continue;
    TBRNStatementManager* engineQuery =
        engine != nullptr ? engine->Prepare(query.EngineSql) : nullptr;
    if (pg != nullptr) pg->Prepare(query.Label, query.PostgresSql);
    std::uniform_int_distribution<int32_t> starts(
        1, query.Ranged ? std::max(options.Rows - 99, 1) : std::max(options.Rows / 5, 1));
    TResult result;
    int64_t rows[2] = {0, 0};
    for (int r = 0; r < options.Repeat; ++r) {
      uint64_t sums[2] = {0, 0};
      // Both sides run the same starts in a run.
      std::vector<int32_t> from(size_t(query.Executions));
      for (int32_t& start : from) start = starts(random);
      if (engineQuery != nullptr) {
        rows[0] = 0;
        const Clock::time_point start = Clock::now();
        for (int32_t first : from) {
          engineQuery->Params->GetItem(0)->SetAsInteger(first);
          if (query.Ranged) engineQuery->Params->GetItem(1)->SetAsInteger(first + 99);
          rows[0] += TEngineClient::Query(engineQuery, sums[0]);
        }
        Best(result.Engine, Seconds(start));
      }
      if (pg != nullptr) {
        rows[1] = 0;
        const Clock::time_point start = Clock::now();
        for (int32_t first : from) {
          std::vector<std::string> params{std::to_string(first)};
          if (query.Ranged) params.push_back(std::to_string(first + 99));
          rows[1] += pg->Execute(query.Label, params, &sums[1]);
        }
        Best(result.Postgres, Seconds(start));
      }
      if (engineQuery != nullptr && pg != nullptr && rows[0] != rows[1]) {
        throw std::runtime_error(std::string(query.Label) + ": the engine read " +
                                 std::to_string(rows[0]) + " rows, PostgreSQL " +
                                 std::to_string(rows[1]));
      }
      if (engineQuery != nullptr && pg != nullptr && sums[0] != sums[1])
        throw std::runtime_error(std::string(query.Label) +
                                 ": the values read differ between the sides");
    }
    result.Executions = query.Executions;
    results.emplace_back(query.Label, result);
  }

  if (wanted("single INSERT")) {
    TResult result;
    for (int r = 0; r < options.Repeat; ++r) {
      if (engine != nullptr) {
        const Clock::time_point start = Clock::now();
        for (int i = 0; i < options.Inserts; ++i) {
          engineAdd->Params->GetItem(0)->SetAsInteger(nextAddedEngine++);
          TEngineClient::Execute(engineAdd);
        }
        Best(result.Engine, Seconds(start));
      }
      if (pg != nullptr) {
        const Clock::time_point start = Clock::now();
        for (int i = 0; i < options.Inserts; ++i)
          pg->Execute("add", {std::to_string(nextAddedPg++)});
        Best(result.Postgres, Seconds(start));
      }
    }
    results.emplace_back("single INSERT", result);
  }

  if (wanted("bulk insert")) {
    TResult result;
    TBRNStringsList all;
    for (int r = 0; r < options.Repeat; ++r) {
      if (engine != nullptr) {
        const Clock::time_point start = Clock::now();
        engine->Database->StartTransaction(all, -1);
        for (int i = 0; i < options.Rows; ++i) {
          const int32_t id = nextBulkEngine++;
          engineBulk->Params->GetItem(0)->SetAsInteger(id);
          engineBulk->Params->GetItem(1)->SetAsString("name " + std::to_string(id % 977));
          engineBulk->Params->GetItem(2)->SetAsInteger(id % 1000);
          TEngineClient::Execute(engineBulk);
        }
        engine->Database->Commit(false, false);
        Best(result.Engine, Seconds(start));
      }
      if (pg != nullptr) {
        const Clock::time_point start = Clock::now();
        pg->Exec("BEGIN");
        for (int i = 0; i < options.Rows; ++i) {
          const int32_t id = nextBulkPg++;
          pg->Execute("bulk", {std::to_string(id), "name " + std::to_string(id % 977),
                               std::to_string(id % 1000)});
        }
        pg->Exec("COMMIT");
        Best(result.Postgres, Seconds(start));
      }
    }
    results.emplace_back("bulk insert", result);
  }

  const char* catalogLabels[] = {"CREATE TABLE", "CREATE INDEX", "DROP TABLE"};
  // --only=catalog picks the three.
  auto wantedCatalog = [&](const char* label) { return wanted(label) || wanted("catalog"); };
  if (std::any_of(std::begin(catalogLabels), std::end(catalogLabels), wantedCatalog)) {
    // Each round makes, fills, indexes and drops one table; the three
    // statements are timed each on its own. The names keep counting across
    // repeats so that no round meets a name a round before it dropped.
    TResult catalog[3];
    int32_t nextTable = 1;
    std::vector<std::string> statements[3];
    auto round = [&](const std::function<void(const std::string&)>& run, double* seconds) {
      const std::string table = "Ddl" + std::to_string(nextTable);
      const std::string sql[3] = {
          "CREATE TABLE " + table +
              " (ID INTEGER, Name VARCHAR(20), Amount INTEGER, PRIMARY KEY (ID))",
          "CREATE INDEX " + table + "Name ON " + table + " (Name)",
          "DROP TABLE " + table};
      for (int k = 0; k < 3; ++k) {
        if (k == 1) run("INSERT INTO " + table + " SELECT ID, Name, Amount FROM T WHERE ID <= 100");
        const Clock::time_point start = Clock::now();
        run(sql[k]);
        seconds[k] += Seconds(start);
      }
    };
    for (int r = 0; r < options.Repeat; ++r) {
      if (engine != nullptr) {
        double seconds[3] = {0, 0, 0};
        const int32_t first = nextTable;
        for (int i = 0; i < options.Catalog; ++i, ++nextTable)
          round([&](const std::string& sql) { engine->Run(sql); }, seconds);
        nextTable = first;
        for (int k = 0; k < 3; ++k) Best(catalog[k].Engine, seconds[k]);
      }
      if (pg != nullptr) {
        // PostgreSQL with its durability: every commit waits for its log
        // to reach the disk.
        pg->Exec("ALTER SYSTEM SET fsync = on");
        pg->Exec("SELECT pg_reload_conf()");
        pg->Exec("SET synchronous_commit = on");
        for (int attempt = 0; pg->Value("SHOW fsync") != "on"; ++attempt) {
          if (attempt == 100) throw std::runtime_error("PostgreSQL: fsync did not turn on");
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        double seconds[3] = {0, 0, 0};
        for (int i = 0; i < options.Catalog; ++i, ++nextTable)
          round([&](const std::string& sql) { pg->Exec(sql); }, seconds);
        pg->Exec("ALTER SYSTEM RESET fsync");
        pg->Exec("SELECT pg_reload_conf()");
        pg->Exec("SET synchronous_commit = off");
        for (int k = 0; k < 3; ++k) Best(catalog[k].Postgres, seconds[k]);
      } else {
        nextTable += options.Catalog;
      }
    }
    for (int k = 0; k < 3; ++k) {
      catalog[k].Statements = options.Catalog;
      if (wantedCatalog(catalogLabels[k])) results.emplace_back(catalogLabels[k], catalog[k]);
    }
  }

  // Statements sent as text, one connection: each side the same texts.
  int32_t nextTextEngine = 1;
  int32_t nextTextPg = 1;
  struct TTextWorkload {
    const char* Label;
    // The text of the i-th statement of a run; next counts the side's
    // inserted keys on.
    std::function<std::string(int32_t key, int32_t& next)> Text;
  };
  const TTextWorkload textWorkloads[] = {
      {"text SELECT",
       [](int32_t key, int32_t&) { return "SELECT * FROM T WHERE ID = " + std::to_string(key); }},
      {"text INSERT",
       [](int32_t, int32_t& next) {
         const int32_t id = next++;
         return "INSERT INTO Texts (ID, Name, Amount) VALUES (" + std::to_string(id) + ", 'text " +
                std::to_string(id % 977) + "', " + std::to_string(id % 1000) + ")";
       }},
      {"text UPDATE",
       [](int32_t key, int32_t&) {
         return "UPDATE T SET Amount = Amount + 1 WHERE ID = " + std::to_string(key);
       }},
  };
  // Every row of T read once on each side first (untimed), so that neither
  // side's text statements read rows the other holds cached already.
  if (std::any_of(std::begin(textWorkloads), std::end(textWorkloads),
                  [&](const TTextWorkload& w) { return wanted(w.Label); }) ||
      wanted("mix 90/10")) {
    if (engine != nullptr) engine->Text("SELECT SUM(Amount), MAX(Name) FROM T");
    if (pg != nullptr) pg->Text("SELECT SUM(Amount), MAX(Name) FROM T");
  }
  for (const TTextWorkload& workload : textWorkloads) {
    if (!wanted(workload.Label)) continue;
    TResult result;
    for (int r = 0; r < options.Repeat; ++r) {
      std::vector<int32_t> runKeys(size_t(options.Texts));
      for (int32_t& key : runKeys) key = keys(random);
      uint64_t sums[2] = {0, 0};
      int64_t rows[2] = {0, 0};
      // The processor time of a side: this thread (the client) and the
      // server process or the connection's backend.
      if (engine != nullptr) {
        std::vector<std::string> texts;
        for (int32_t key : runKeys) texts.push_back(workload.Text(key, nextTextEngine));
        const double client = ThreadCpuSeconds();
        const double serverStart = server->CpuSeconds();
        const Clock::time_point start = Clock::now();
        for (const std::string& text : texts) rows[0] += engine->Text(text, &sums[0]);
        const double seconds = Seconds(start);
        const double clientCpu = ThreadCpuSeconds() - client;
        Best(result.Engine, result.EngineCpu, result.EngineClientCpu, seconds,
             clientCpu + server->CpuSeconds() - serverStart, clientCpu);
      }
      if (pg != nullptr) {
        std::vector<std::string> texts;
        for (int32_t key : runKeys) texts.push_back(workload.Text(key, nextTextPg));
        const double client = ThreadCpuSeconds();
        const double backend = OtherProcessCpuSeconds(pg->BackendPid());
        const Clock::time_point start = Clock::now();
        for (const std::string& text : texts) rows[1] += pg->Text(text, &sums[1]);
        const double seconds = Seconds(start);
        const double clientCpu = ThreadCpuSeconds() - client;
        Best(result.Postgres, result.PostgresCpu, result.PostgresClientCpu, seconds,
             clientCpu + OtherProcessCpuSeconds(pg->BackendPid()) - backend, clientCpu);
      }
      if (engine != nullptr && pg != nullptr && (rows[0] != rows[1] || sums[0] != sums[1]))
        throw std::runtime_error(std::string(workload.Label) +
                                 ": the values read differ between the sides");
    }
    result.Statements = options.Texts;
    results.emplace_back(workload.Label, result);
  }

  // The 90/10 mix of point selects and UPDATEs of 8 clients, prepared or
  // sent as text. Both sides run the same keys (each client its own
  // sequence).
  for (const bool text : {false, true}) {
    const char* label = text ? "mix 90/10 text" : "mix 90/10";
    if (!wanted(label)) continue;
    const int perClient = options.Texts;
    auto selectText = [](int32_t key) {
      return "SELECT * FROM T WHERE ID = " + std::to_string(key);
    };
    auto updateText = [](int32_t key) {
      return "UPDATE T SET Amount = Amount + 1 WHERE ID = " + std::to_string(key);
    };
    TResult result;
    for (int r = 0; r < options.Repeat; ++r) {
      if (server != nullptr) {
        TStart start(kClients, [&] {
          const double serverCpu = server->CpuSeconds();
          return serverCpu < 0 ? std::nan("") : ProcessCpuSeconds() + serverCpu;
        });
        const double seconds = start.Run([&](int c, auto arrive, auto finish) {
          TEngineClient client(*server);
          TBRNStatementManager* select = client.Prepare("SELECT * FROM T WHERE ID = ?");
          TBRNStatementManager* update =
              client.Prepare("UPDATE T SET Amount = Amount + 1 WHERE ID = ?");
          std::mt19937 own(uint32_t(c + 1 + r * kClients));
          std::uniform_int_distribution<int32_t> ownKeys(1, options.Rows);
          arrive();
          for (int i = 0; i < perClient; ++i) {
            const int32_t key = ownKeys(own);
            if (i % 10 == 9) {
              if (text) {
                client.Text(updateText(key));
              } else {
                update->Params->GetItem(0)->SetAsInteger(key);
                TEngineClient::Execute(update);
              }
            } else if (text ? client.Text(selectText(key)) != 1
                            : !TEngineClient::Select(select, key)) {
              throw std::runtime_error("key not found");
            }
          }
          finish();
        });
        Best(result.Engine, result.EngineCpu, result.EngineClientCpu, seconds, start.CpuSeconds(),
             start.ClientCpuSeconds());
      }
      if (cluster != nullptr) {
        std::vector<int> backends(size_t(kClients), 0);
        TStart start(kClients, [&] { return PostgresCpuSeconds(backends); });
        const double seconds = start.Run([&](int c, auto arrive, auto finish) {
          TPostgresClient client(cluster->Port);
          client.Prepare("sel", "SELECT * FROM T WHERE ID = $1");
          client.Prepare("upd", "UPDATE T SET Amount = Amount + 1 WHERE ID = $1");
          backends[size_t(c)] = client.BackendPid();
          std::mt19937 own(uint32_t(c + 1 + r * kClients));
          std::uniform_int_distribution<int32_t> ownKeys(1, options.Rows);
          arrive();
          for (int i = 0; i < perClient; ++i) {
            const int32_t key = ownKeys(own);
            if (i % 10 == 9) {
              if (text) {
                client.Text(updateText(key));
              } else {
                client.Execute("upd", {std::to_string(key)});
              }
            } else if ((text ? client.Text(selectText(key))
                             : client.Execute("sel", {std::to_string(key)})) != 1) {
              throw std::runtime_error("key not found");
            }
          }
          finish();
        });
        Best(result.Postgres, result.PostgresCpu, result.PostgresClientCpu, seconds,
             start.CpuSeconds(), start.ClientCpuSeconds());
      }
    }
    result.Together = int64_t(perClient) * kClients;
    results.emplace_back(label, result);
  }

  // The UPDATEs and the INSERTs sent as text left the same rows on both
  // sides.
  if (engine != nullptr && pg != nullptr) {
    const char* check[] = {"SELECT COUNT(*), SUM(Amount) FROM T",
                           "SELECT COUNT(*), SUM(ID), SUM(Amount) FROM Texts"};
    for (const char* sql : check) {
      uint64_t sums[2] = {0, 0};
      engine->Text(sql, &sums[0]);
      pg->Text(sql, &sums[1]);
      if (sums[0] != sums[1])
        throw std::runtime_error(std::string(sql) + ": the sides differ after the writes");
    }
  }

  std::printf("\n%-15s %20s %20s %8s\n", "workload", "engine", "PostgreSQL", "ratio");
  for (const auto& [label, result] : results) {
    double engineValue = 0;
    double pgValue = 0;
    const char* unit = "";
    if (label == "point select") {
      engineValue = result.Engine / options.Selects * 1e6;
      pgValue = result.Postgres / options.Selects * 1e6;
      unit = "us/select";
    } else if (label == "8 clients") {
      const double total = double(std::max(options.Selects / 2, 1)) * kClients;
      engineValue = result.Engine > 0 ? total / result.Engine : 0;
      pgValue = result.Postgres > 0 ? total / result.Postgres : 0;
      unit = "selects/s";
    } else if (result.Together > 0) {
      engineValue = result.Engine > 0 ? double(result.Together) / result.Engine : 0;
      pgValue = result.Postgres > 0 ? double(result.Together) / result.Postgres : 0;
      unit = "stmts/s";
    } else if (result.Statements > 0) {
      engineValue = result.Engine / result.Statements * 1e6;
      pgValue = result.Postgres / result.Statements * 1e6;
      unit = "us/stmt";
    } else if (result.Executions > 0) {
      engineValue = result.Engine / result.Executions * 1e6;
      pgValue = result.Postgres / result.Executions * 1e6;
      unit = "us/query";
    } else if (label == "single INSERT") {
      engineValue = result.Engine / options.Inserts * 1e6;
      pgValue = result.Postgres / options.Inserts * 1e6;
      unit = "us/INSERT";
    } else {
      engineValue = result.Engine * 1e3;
      pgValue = result.Postgres * 1e3;
      unit = "ms";
    }
    // The ratio is the engine's time over PostgreSQL's (for throughput
    // PostgreSQL's rate over the engine's): above 1 the engine is slower.
    double ratio = 0;
    if (engineValue > 0 && pgValue > 0)
      ratio = label == "8 clients" || result.Together > 0 ? pgValue / engineValue
                                                          : engineValue / pgValue;
    if (ratio > 0) {
      std::printf("%-15s %10.1f %-9s %10.1f %-9s %7.2fx\n", label.c_str(), engineValue, unit,
                  pgValue, unit, ratio);
    } else {
      // One side only (--side): its value alone.
      std::printf("%-15s %10.1f %-9s\n", label.c_str(), engineValue > 0 ? engineValue : pgValue,
                  unit);
    }
  }
  for (const auto& [label, result] : results) {
    if (label != "point select") continue;
    std::printf("\npoint select latency, median / 99th percentile:\n");
    if (result.Engine > 0)
      std::printf("  engine     %7.1f us / %7.1f us\n", result.EngineMedian * 1e6,
                  result.EngineP99 * 1e6);
    if (result.Postgres > 0)
      std::printf("  PostgreSQL %7.1f us / %7.1f us\n", result.PostgresMedian * 1e6,
                  result.PostgresP99 * 1e6);
  }
  // Throughput under load depends on the processor share each side gets,
  // and the scheduler may share it out unevenly: with automatic scheduling
  // groups every PostgreSQL backend (a session leader of its own) is a
  // group, while the engine's server threads share its process's one. The
  // processor time per select is the cost that does not depend on that
  // share.
  bool textHeading = false;
  for (const auto& [label, result] : results) {
    if (label.rfind("text ", 0) != 0 || result.Statements == 0) continue;
    if (!textHeading)
      std::printf("\nprocessor time per statement sent as text (client and server together):\n");
    textHeading = true;
    const double n = result.Statements;
    if (result.Engine > 0)
      std::printf("  %-12s engine     %7.1f us (client %.1f, server %.1f)\n", label.c_str(),
                  result.EngineCpu / n * 1e6, result.EngineClientCpu / n * 1e6,
                  (result.EngineCpu - result.EngineClientCpu) / n * 1e6);
    if (result.Postgres > 0)
      std::printf("  %-12s PostgreSQL %7.1f us (client %.1f, server %.1f)\n", label.c_str(),
                  result.PostgresCpu / n * 1e6, result.PostgresClientCpu / n * 1e6,
                  (result.PostgresCpu - result.PostgresClientCpu) / n * 1e6);
  }
  for (const auto& [label, result] : results) {
    if (label != "8 clients" && result.Together == 0) continue;
    const double total = result.Together > 0 ? double(result.Together)
                                             : double(std::max(options.Selects / 2, 1)) * kClients;
    std::printf("\n%s, processor time per %s (clients and server together):\n", label.c_str(),
                result.Together > 0 ? "statement" : "select");
    if (result.Engine > 0) {
      std::printf("  engine     %7.1f us (clients %.1f, server %.1f), %4.1f processors busy\n",
                  result.EngineCpu / total * 1e6, result.EngineClientCpu / total * 1e6,
                  (result.EngineCpu - result.EngineClientCpu) / total * 1e6,
                  result.EngineCpu / result.Engine);
    }
    if (result.Postgres > 0 && result.PostgresCpu > 0) {
      std::printf("  PostgreSQL %7.1f us (clients %.1f, server %.1f), %4.1f processors busy\n",
                  result.PostgresCpu / total * 1e6, result.PostgresClientCpu / total * 1e6,
                  (result.PostgresCpu - result.PostgresClientCpu) / total * 1e6,
                  result.PostgresCpu / result.Postgres);
    }
  }
  return 0;
}

}  // namespace
}  // namespace brn

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  brn::TOptions options;
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--rows=", 7) == 0)
      options.Rows = std::max(std::atoi(argv[i] + 7), 1000);
    if (std::strncmp(argv[i], "--selects=", 10) == 0)
      options.Selects = std::max(std::atoi(argv[i] + 10), 2);
    if (std::strncmp(argv[i], "--inserts=", 10) == 0)
      options.Inserts = std::max(std::atoi(argv[i] + 10), 1);
    if (std::strncmp(argv[i], "--catalog=", 10) == 0)
      options.Catalog = std::max(std::atoi(argv[i] + 10), 1);
    if (std::strncmp(argv[i], "--texts=", 8) == 0)
      options.Texts = std::max(std::atoi(argv[i] + 8), 10);
    if (std::strncmp(argv[i], "--server-cpus=", 14) == 0) options.ServerCpus = argv[i] + 14;
    if (std::strncmp(argv[i], "--repeat=", 9) == 0)
      options.Repeat = std::max(std::atoi(argv[i] + 9), 1);
    if (std::strcmp(argv[i], "--side=engine") == 0) options.Postgres = false;
    if (std::strcmp(argv[i], "--side=postgres") == 0) options.Engine = false;
    if (std::strncmp(argv[i], "--only=", 7) == 0) options.Only = argv[i] + 7;
    if (std::strcmp(argv[i], "--trace") == 0) options.Trace = true;
  }
  try {
    return brn::RunAll(options);
  } catch (const brn::EBRNException& e) {
    std::fprintf(stderr, "engine error %d: %s\n", e.ErrorCode, e.ErrorMessage.c_str());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "error: %s\n", e.what());
  }
  return 2;
}
