// A long change killed between its flushes leaves their rows in the files
// beside its statement journal. Whether its owner is gone is told by the
// journal's owner lock, never by the process number or computer name the
// journal records: a next process that bears the dead one's number (a
// restarted server in a container is process 1 each time), or that runs
// under another computer name (another machine sharing the folder), puts
// the table back before it reads. A live change's journal is judged live
// from there too. A table manager that was open when the change died puts
// the table back at its next change.
//
// The namespaces need root: without it the tests skip.
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "execution/queries/query_test_support.h"
#include "foundation/text/exception.h"
#include "platform/os_file.h"
#include "storage/files/flush_journal.h"

namespace brn::testing {
namespace {

constexpr int64_t kOwnerRows = 3000;
// The exit code of a child that could not enter its namespaces.
constexpr int kNoPrivilege = 77;

// Runs work in a grandchild that enters the namespaces flags names (a new
// PID namespace makes it process 1 there, whatever number it had) and, with
// a new UTS namespace, takes host as its computer name. The child answers
// the grandchild's exit code (-1 as 100 when a signal ended it, and
// kNoPrivilege when the namespaces cannot be had). beforeWait runs in the
// child between the fork and the wait, with the grandchild's pid.
pid_t ForkInNamespaces(int flags, const std::string& host, const std::function<int()>& work,
                       const std::function<void(pid_t)>& beforeWait = nullptr) {
  return Fork([&] {
    if (flags != 0 && unshare(flags) != 0) return kNoPrivilege;
    if ((flags & CLONE_NEWUTS) != 0 && sethostname(host.data(), host.size()) != 0)
      return kNoPrivilege;
    const pid_t inner = Fork(work);
    if (inner < 0) return 98;
    if (beforeWait) beforeWait(inner);
    const int code = Wait(inner);
    return code < 0 ? 100 : code;
  });
}

// Whether a byte came on fd within milliseconds.
bool ByteCame(int fd, int milliseconds) {
  pollfd polled{fd, POLLIN, 0};
  if (poll(&polled, 1, milliseconds) != 1) return false;
  char byte = 0;
  return read(fd, &byte, 1) == 1;
}

struct Pipe {
  int Ends[2] = {-1, -1};
  Pipe() {
    if (pipe(Ends) != 0) throw std::runtime_error("pipe");
  }
  ~Pipe() {
    close(Ends[0]);
    close(Ends[1]);
  }
};

// T (ID, V): V = 1 everywhere, SUM 3,000. A trigger on row 2,000 reports
// progress, after the first cache-full of an UPDATE of every row was
// flushed.
struct StatementOwnerTest : QueryTest {
  StatementOwnerTest() {
    Run(*Shop, "CREATE TABLE T (ID INTEGER NOT NULL, V INTEGER)");
    std::vector<CellRow> rows;
    for (int64_t id = 1; id <= kOwnerRows; ++id) rows.push_back({id, int64_t(1)});
    Insert("T", rows);
    Run(*Shop,
        "CREATE TRIGGER Midway AFTER UPDATE ON T WHEN (NEWROW.ID = 2000) "
        "BEGIN SET PROGRESS TO 50; END");
    TBRNTableManager& manager = OpenTable("T");
    journal = manager.GetRowsetManager()->GetFileName() + kStatementJournalExtension;
    Release(manager);
  }

  static void Run(TBRNLocalDatabaseManager& database, const std::string& sql) {
    auto* statement = static_cast<TBRNLocalStatementManager*>(database.PrepareStatement(sql));
    try {
      statement->ExecuteStatement();
    } catch (...) {
      TBRNLocalStatementManager::FreeStatement(statement);
      throw;
    }
    TBRNLocalStatementManager::FreeStatement(statement);
  }
  std::string Sum() { return Query("SELECT SUM(V) FROM T").at(0).at(0); }
  bool VerifyFindsErrors() {
    TBRNLocalStatementManager* statement = Prepare("VERIFY TABLE T");
    bool found = false;
    try {
      statement->ExecuteStatement();
      found = statement->ExecutionResult;
    } catch (...) {
      Free(statement);
      throw;
    }
    Free(statement);
    return found;
  }
  bool JournalThere() const { return std::ifstream(OSNativePath(journal)).good(); }

  // A session of a fresh engine in this (forked) process.
  struct Engine {
    TBRNEngineManager Manager;
    std::unique_ptr<TBRNLocalSessionManager> Session;
    TBRNLocalDatabaseManager* Shop = nullptr;
    explicit Engine(const std::string& configPath) {
      Manager.Settings->SetConfigPath(configPath);
      Session = std::make_unique<TBRNLocalSessionManager>(&Manager, false, false);
      Session->OpenSession("host", "Other", "");
      Session->Login("Administrator", "GlenHarbor");
      Shop = static_cast<TBRNLocalDatabaseManager*>(Session->OpenDatabase("Shop", kBRNLockShared));
    }
  };

  // Runs "UPDATE T SET V = V + 1" in a process of its own inside the
  // namespaces flags names and kills it (kill -9) after its first flush,
  // once check, run while the change waits there, has looked. Answers
  // kNoPrivilege when the namespaces cannot be had, 0 when the change was
  // killed where it was to be.
  int KillLongChange(int flags, const std::string& host, const std::function<void()>& check) {
    Pipe midway, go;
    const std::string configPath = Env.Folder.Path;
    const pid_t child = ForkInNamespaces(
        flags, host,
        [&] {
          Engine engine(configPath);
          engine.Session->Events.OnProgress = [&](int32_t percent, bool& proceed) {
            proceed = true;
            if (percent != 50) return;
            if (write(midway.Ends[1], "m", 1) != 1) _exit(97);
            // Killed here by its parent, from outside its namespace.
            for (;;) pause();
          };
          Run(*engine.Shop, "UPDATE T SET V = V + 1");
          return 96;
        },
        [&](pid_t inner) {
          if (ByteCame(go.Ends[0], 60000)) kill(inner, SIGKILL);
        });
    const bool came = ByteCame(midway.Ends[0], 60000);
    if (came && check) check();
    if (write(go.Ends[1], "g", 1) != 1) return 95;
    const int code = Wait(child);
    if (code == kNoPrivilege) return kNoPrivilege;
    return came && code == 100 ? 0 : code;
  }

  // SUM(V) of T read by a fresh engine in a process inside the namespaces
  // flags names; kNoPrivilege's text when they cannot be had.
  std::string SumFrom(int flags, const std::string& host) {
    Pipe answer;
    const std::string configPath = Env.Folder.Path;
    const pid_t child = ForkInNamespaces(flags, host, [&] {
      Engine engine(configPath);
      auto* statement = static_cast<TBRNLocalStatementManager*>(
          engine.Shop->PrepareStatement("SELECT SUM(V) FROM T"));
      const std::string sum = CursorRows(*statement->ExecuteStatement()).at(0).at(0);
      TBRNLocalStatementManager::FreeStatement(statement);
      return write(answer.Ends[1], sum.data(), sum.size()) == ssize_t(sum.size()) ? 0 : 94;
    });
    const int code = Wait(child);
    if (code == kNoPrivilege) return "no privilege";
    if (code != 0) return "reader failed with " + std::to_string(code);
    char text[64] = {};
    pollfd polled{answer.Ends[0], POLLIN, 0};
    if (poll(&polled, 1, 0) != 1) return "no answer";
    const ssize_t got = read(answer.Ends[0], text, sizeof text - 1);
    return std::string(text, size_t(std::max<ssize_t>(got, 0)));
  }

  std::string journal;
};

// The killed change and the next reader as a restarted server in a
// container and as another computer would have them: the reader bears the
// dead one's number, or another computer name.
TEST_F(StatementOwnerTest, AReaderWithTheDeadOnesNumberOrAnotherNamePutsTheTableBack) {
  if (geteuid() != 0) GTEST_SKIP() << "namespaces need root";
  struct Case {
    const char* Name;
    int WriterFlags;
    const char* WriterHost;
    int ReaderFlags;
    const char* ReaderHost;
  };
  const Case cases[] = {
      // Both process 1 of a PID namespace of their own.
      {"the dead one's number", CLONE_NEWPID, "", CLONE_NEWPID, ""},
      // The writer ran on a computer of another name.
      {"another computer's change", CLONE_NEWUTS, "FarAwayHost", 0, ""},
      // The reader runs on a computer of another name.
      {"another computer's reader", 0, "", CLONE_NEWUTS, "FarAwayHost"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    ASSERT_EQ(Sum(), "3000");
    TBRNFileManager& files = *Shop->FileManager;
    bool liveJudgedGone = true;
    const int killed = KillLongChange(c.WriterFlags, c.WriterHost, [&] {
      liveJudgedGone = StatementJournalOwnerGone(files, journal);
    });
    if (killed == kNoPrivilege) GTEST_SKIP() << "namespaces cannot be had here";
    ASSERT_EQ(killed, 0) << "the change was to be killed after its first flush";
    EXPECT_FALSE(liveJudgedGone) << "the live change's journal was judged its dead owner's";
    ASSERT_TRUE(JournalThere()) << "the change left no journal";
    EXPECT_EQ(SumFrom(c.ReaderFlags, c.ReaderHost), "3000")
        << "the reader read rows of a change that never ended";
    EXPECT_FALSE(JournalThere()) << "the reader left the dead change's journal";
    EXPECT_EQ(Sum(), "3000");
    EXPECT_FALSE(VerifyFindsErrors());
  }
}

// A manager that was open when the change died finds the journal at its
// next change, under its Transaction lock, while it holds the table's files
// itself: the change puts the table back and goes on.
TEST_F(StatementOwnerTest, AManagerOpenWhenTheChangeDiedPutsTheTableBackAtItsNextChange) {
  TBRNTableManager& manager = OpenTable("T");
  const int killed = KillLongChange(0, "", nullptr);
  ASSERT_EQ(killed, 0) << "the change was to be killed after its first flush";
  ASSERT_TRUE(JournalThere());
  try {
    manager.StartTransaction();
    manager.CommitTransaction();
  } catch (const EBRNException& error) {
    Release(manager);
    FAIL() << "the next change failed: " << error.ErrorCode << " " << error.ErrorMessage;
  }
  EXPECT_FALSE(JournalThere()) << "the change left the dead change's journal";
  Release(manager);
  EXPECT_EQ(Sum(), "3000");
  EXPECT_FALSE(VerifyFindsErrors());
  Run(*Shop, "UPDATE T SET V = V + 1 WHERE ID <= 10");
  EXPECT_EQ(Sum(), "3010");
}

}  // namespace
}  // namespace brn::testing
