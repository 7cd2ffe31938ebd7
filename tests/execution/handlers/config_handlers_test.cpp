// The configuration statements run through statement handles: definitions
// with their clauses and defaults, rights, roll-back of a failed definition,
// grants, jobs and server sessions.
#include <dlfcn.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "execution/execution_test_support.h"
#include "metadata/catalog/catalog.h"
#include "metadata/catalog/columns.h"
#include "metadata/catalog/schemas.h"
#include "metadata/catalog/tables.h"
#include "metadata/config/config.h"
#include "metadata/config/databases.h"
#include "metadata/config/jobs.h"
#include "metadata/config/privileges.h"
#include "metadata/config/stores.h"
#include "metadata/config/users_roles.h"
#include "metadata/modules/module.h"
#include "sessions/local/config_manager.h"
#include "storage/files/table_file.h"
#include "storage/tables/child_process.h"
#include "storage/tables/table_manager.h"

namespace brn::testing {
namespace {

struct ConfigWorkspace : StatementWorkspace {
  template <typename T>
  T* Find(TBRNConfigObjects& collection, const std::string& name) {
    // static_cast does no checking, so the caller must name the type that matches the collection
    // it passes. A name that isn't found comes back as nullptr.
    return static_cast<T*>(collection.FindByName(name, false));
  }
  TBRNUser* User(const std::string& name) { return Find<TBRNUser>(*Config().Users, name); }
  TBRNRole* Role(const std::string& name) { return Find<TBRNRole>(*Config().Roles, name); }
  TBRNDatabaseContainer* Database(const std::string& name) {
    return Find<TBRNDatabaseContainer>(*Config().Databases, name);
  }
  TBRNStore* Store(const std::string& name) { return Find<TBRNStore>(*Config().Stores, name); }
  TBRNJob* Job(const std::string& name) { return Find<TBRNJob>(*Config().Jobs, name); }
  // Runs the statements in order on the workspace's Session. ASSERT_EQ returns from RunAll at the
  // first nonzero code, so later statements are skipped and the caller must check HasFatalFailure
  // before relying on their effects.
  void RunAll(const std::vector<std::string>& statements) {
    for (const std::string& sql : statements) {
      // Failures inside this iteration are labelled with the statement text.
      SCOPED_TRACE(sql);
      // Outcome yields a code and a message. A code of 0 is success, which is what the assertion
      // demands.
      auto outcome = Outcome([&] { Execute(*Session, sql); });
      ASSERT_EQ(outcome.first, 0) << outcome.second;
    }
  }
};

// gtest gives each test a fresh ConfigWorkspace. ClauseDefaults also builds extra workspaces of
// its own.
struct ConfigStatementTest : ::testing::Test, ConfigWorkspace {};

// The shared tail of every job statement. The %s is not a printf format: JobStatement replaces it
// by a string search.
constexpr const char* kJobTimes =
    " FROM DATE '2026-01-01' TO DATE '2026-12-31' %s BETWEEN TIME '01:00:00' AND "
    "TIME '02:00:00' BEGIN END";

std::string JobStatement(const std::string& head, const std::string& schedule) {
  std::string times(kJobTimes);
  // The 2 is the length of "%s". Only the first occurrence is replaced.
  times.replace(times.find("%s"), 2, schedule);
  // For example, JobStatement("CREATE JOB J", "DAILY") gives "CREATE JOB J RUN AS Administrator
  // FROM ... TO ... DAILY BETWEEN ... BEGIN END".
  return head + " RUN AS Administrator" + times;
}

// Every definition and change is made by the administrator session. A forked process that reads
// the same folder must then see only the final names and values: renamed and dropped names are
// gone, and altered descriptions are in place.
TEST_F(ConfigStatementTest, AdministratorDefinesEveryObjectAndANewProcessSeesExactlyThem) {
  RunAll({
      "CREATE USER Ann PASSWORD 'a1' DESCRIPTION 'First'",
      "CREATE USER Bob PASSWORD 'b1'",
      "CREATE USER Gone PASSWORD 'g1'",
      "ALTER USER Ann PASSWORD 'a2' DESCRIPTION 'Changed'",
      "RENAME USER Bob TO Bert",
      "DROP USER Gone",
      "CREATE ROLE Clerks",
      "CREATE ROLE Temp",
      "CREATE ROLE Old",
      "ALTER ROLE Clerks DESCRIPTION 'Office'",
      "RENAME ROLE Temp TO Staff",
      "DROP ROLE Old",
      "CREATE DATABASE Sales PATH 'sales' DESCRIPTION 'S'",
      "CREATE DATABASE Tmp IN MEMORY",
      "CREATE DATABASE Old IN MEMORY",
      "ALTER DATABASE Sales PATH 'sales' DESCRIPTION 'Sales data'",
      "RENAME DATABASE Tmp TO Scratch",
      "DROP DATABASE Old",
      "CREATE STORE Backups AS LOCAL PATH 'backups'",
      "CREATE STORE Spare AS LOCAL PATH 'spare'",
      "CREATE STORE Gone AS LOCAL PATH 'gone'",
      "ALTER STORE Backups AS LOCAL PATH 'backups' DESCRIPTION 'Nightly'",
      "RENAME STORE Spare TO Extra",
      "DROP STORE Gone",
      JobStatement("CREATE JOB Nightly", "DAILY"),
      JobStatement("CREATE JOB Weekly", "WEEKLY ON Mon"),
      JobStatement("CREATE JOB Gone", "ONCE"),
      JobStatement("ALTER JOB Nightly", "HOURLY ON Tue"),
      "RENAME JOB Weekly TO Sundays",
      "DROP JOB Gone",
      "GRANT Clerks TO Ann",
      "GRANT Staff TO Ann, Bert",
      "REVOKE Staff FROM Bert",
      "GRANT CREATE, DROP ON DATABASE Sales TO Ann",
      "REVOKE DROP ON DATABASE Sales FROM Ann",
  });
  // If RunAll's assertion fired, the forked checks would only report follow-on failures.
  if (HasFatalFailure()) return;

  // The path is copied into a string captured by value, so the child's lambda doesn't depend on
  // the parent's Env object.
  const std::string folder = Env.Folder.Path;
  // Each check that fails sets its bit in the child's exit code.
  pid_t child = Fork([folder]() -> int {
    // The child builds its own engine pointed at the folder, so everything it sees comes from what
    // the parent persisted there.
    TBRNEngineManager engine;
    engine.Settings->SetConfigPath(folder);
    auto session = std::make_unique<TBRNLocalSessionManager>(&engine, false, false);
    session->OpenSession("host", "Child", "");
    // Logging in as Ann uses the password set by ALTER USER, not the one given at creation.
    session->Login("Ann", "a2");
    TBRNConfig& config = *session->Config;
    const auto has = [](TBRNConfigObjects& list, const char* name) {
      return list.FindByName(name, false) != nullptr;
    };
    // Each bit marks one group of checks: 1 users, 2 roles, 4 databases, 8 stores, 16 jobs, 32
    // role membership and 64 database grants. For example, a lingering Bob plus a missing CREATE
    // grant would give 1|64 = 65.
    int failures = 0;
    auto* ann = static_cast<TBRNUser*>(config.Users->FindByName("Ann", false));
    if (ann == nullptr || ann->Description != "Changed" || !has(*config.Users, "Bert") ||
        has(*config.Users, "Bob") || has(*config.Users, "Gone"))
      failures |= 1;
    auto* clerks = static_cast<TBRNRole*>(config.Roles->FindByName("Clerks", false));
    if (clerks == nullptr || clerks->Description != "Office" || !has(*config.Roles, "Staff") ||
        has(*config.Roles, "Temp") || has(*config.Roles, "Old"))
      failures |= 2;
    auto* sales = static_cast<TBRNDatabaseContainer*>(config.Databases->FindByName("Sales", false));
    if (sales == nullptr || sales->Description != "Sales data" ||
        !has(*config.Databases, "Scratch") || has(*config.Databases, "Tmp") ||
        has(*config.Databases, "Old"))
      failures |= 4;
    auto* backups = static_cast<TBRNStore*>(config.Stores->FindByName("Backups", false));
    if (backups == nullptr || backups->Description != "Nightly" || !has(*config.Stores, "Extra") ||
        has(*config.Stores, "Spare") || has(*config.Stores, "Gone"))
      failures |= 8;
    auto* nightly = static_cast<TBRNJob*>(config.Jobs->FindByName("Nightly", false));
    // ALTER JOB replaced the DAILY definition. Tue must be set while day 1 must not be, so the
    // seven days DAILY had set were cleared rather than kept.
    if (nightly == nullptr || nightly->ScheduleType != jsHourly || !nightly->GetDay(2) ||
        nightly->GetDay(1) || !has(*config.Jobs, "Sundays") || has(*config.Jobs, "Weekly") ||
        has(*config.Jobs, "Gone"))
      failures |= 16;
    auto* bert = static_cast<TBRNUser*>(config.Users->FindByName("Bert", false));
    auto* staff = static_cast<TBRNRole*>(config.Roles->FindByName("Staff", false));
    // GRANT gave Staff to both Ann and Bert. Only Bert lost it through REVOKE, and Ann's Clerks
    // grant is untouched.
    if (ann == nullptr || bert == nullptr || !ann->HasRole(clerks) || !ann->HasRole(staff) ||
        bert->HasRole(staff))
      failures |= 32;
    // FindGrant returns a negative index when there is no such grant. CREATE must remain, while
    // DROP was revoked.
    if (sales == nullptr || ann == nullptr || sales->FindGrant(ann, pkCreate) < 0 ||
        sales->FindGrant(ann, pkDrop) >= 0)
      failures |= 64;
    return failures;
  });
  // The child's exit code is its failure mask, so 0 means every check passed.
  EXPECT_EQ(Wait(child), 0);
}

TEST_F(ConfigStatementTest, NonAdministratorCreateUserChangesNothingAndLogsItsOperation) {
  RunAll({"CREATE USER Clerk PASSWORD 'pw'"});
  // Clerk was created by the administrator, and this second session runs as that non-administrator
  // user.
  std::unique_ptr<TBRNLocalSessionManager> clerk = OtherSession("Clerk", "pw");
  // The configuration file is compared byte for byte afterwards to show that nothing was written.
  const std::string before = ConfigFileBytes();
  const size_t logged = ReadLog(*clerk).size();
  auto outcome = Outcome([&] { Execute(*clerk, "CREATE USER Eve PASSWORD 'x'"); });
  EXPECT_EQ(outcome.first, 502);
  EXPECT_EQ(outcome.second,
            "Administrator privileges are required to perform this operation (CREATE USER Eve)");
  EXPECT_EQ(ConfigFileBytes(), before);
  // CREATE USER's event, then the statement handle's.
  std::vector<TBRNLogEvent> errors = ErrorsAfter(*clerk, logged);
  // Only the events logged after the earlier count are taken, so exactly two new error events are
  // expected.
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_EQ(errors[0].Function, 60);
  EXPECT_EQ(errors[0].ErrorCode, 502);
  EXPECT_EQ(errors[1].Function, kBRNOperationExecuteStatement);
  EXPECT_EQ(errors[1].ErrorCode, 502);
}

TEST_F(ConfigStatementTest, AFailingClauseRollsTheWorkingObjectBack) {
  RunAll({"CREATE USER Ann PASSWORD 'a1' DESCRIPTION 'First'"});
  const std::string before = ConfigFileBytes();
  // Both a CREATE and an ALTER are tried. The blank password fails before the DESCRIPTION clause
  // is reached, so any partial change to the working object must be undone.
  for (const char* sql : {"CREATE USER Eve PASSWORD '' DESCRIPTION 'Never'",
                          "ALTER USER Ann PASSWORD '' DESCRIPTION 'Changed'"}) {
    SCOPED_TRACE(sql);
    auto outcome = Outcome([&] { Execute(*Session, sql); });
    EXPECT_NE(outcome.first, 0);
    EXPECT_NE(outcome.second.find("The user password cannot be blank"), std::string::npos)
        << outcome.second;
    // InUpdate being false shows that the failed statement ended the configuration update instead
    // of leaving it open.
    EXPECT_FALSE(Session->ConfigManager->InUpdate);
    EXPECT_EQ(ConfigFileBytes(), before);
  }
  EXPECT_EQ(User("Eve"), nullptr);
  ASSERT_NE(User("Ann"), nullptr);
  // Ann keeps her original description and password, so the ALTER changed nothing on the stored
  // user.
  EXPECT_EQ(User("Ann")->Description, "First");
  EXPECT_TRUE(User("Ann")->CheckPassword("a1"));
}

// The clauses a statement leaves out, and what a definition resets.
struct DefaultsCase {
  // Labels the case in SCOPED_TRACE output.
  const char* Name;
  // Run in order by RunAll on a fresh workspace.
  std::vector<std::string> Statements;
  // Inspects that workspace once every statement has succeeded.
  std::function<void(ConfigWorkspace&)> Check;
};

TEST_F(ConfigStatementTest, ClauseDefaults) {
  // A remote store with only its required clauses, so every other field shows its default.
  const std::string remote =
      "CREATE STORE R AS REMOTE ADDRESS '10.0.0.9' PORT 12010 USER Administrator PASSWORD 'pw' "
      "STORE Far";
  const std::vector<DefaultsCase> cases = {
      {"bare remote store",
       {remote},
       [](ConfigWorkspace& t) {
         TBRNStore* store = t.Store("R");
         ASSERT_NE(store, nullptr);
         EXPECT_EQ(store->StoreType, kRemoteStore);
         // Each omitted clause takes a default: the signature and encryption password strings,
         // compression 6, timeout 180, and ping off with an interval of 60.
         EXPECT_EQ(store->Signature, "brn_watermark");
         EXPECT_FALSE(store->Encrypted);
         EXPECT_EQ(store->EncryptionPassword, "quillharbor");
         EXPECT_EQ(store->Compression, 6);
         EXPECT_EQ(store->Timeout, 180);
         EXPECT_FALSE(store->Ping);
         EXPECT_EQ(store->PingInterval, 60);
         EXPECT_EQ(store->Port, 12010);
         EXPECT_EQ(store->Address, "10.0.0.9");
         EXPECT_EQ(store->UserName, "Administrator");
         EXPECT_EQ(store->Password, "pw");
         EXPECT_EQ(store->RemoteStore, "Far");
       }},
      {"ping below the minimum",
       {remote + " PING 10"},
       [](ConfigWorkspace& t) {
         ASSERT_NE(t.Store("R"), nullptr);
         EXPECT_TRUE(t.Store("R")->Ping);
         // PING 10 switches Ping on but is stored as 30.
         EXPECT_EQ(t.Store("R")->PingInterval, 30);
       }},
      {"service instead of port",
       {"CREATE STORE R AS REMOTE HOST 'far.example' SERVICE 'brindle' USER U PASSWORD 'p' "
        "STORE Far ENCRYPTED WITH PASSWORD 'secret' COMPRESSION 2 TIMEOUT 20 PING 45"},
       [](ConfigWorkspace& t) {
         TBRNStore* store = t.Store("R");
         ASSERT_NE(store, nullptr);
         EXPECT_EQ(store->Host, "far.example");
         EXPECT_EQ(store->Service, "brindle");
         // Giving HOST and SERVICE instead of ADDRESS and PORT leaves Port at 0.
         EXPECT_EQ(store->Port, 0);
         EXPECT_TRUE(store->Encrypted);
         EXPECT_EQ(store->EncryptionPassword, "secret");
         EXPECT_EQ(store->Compression, 2);
         EXPECT_EQ(store->Timeout, 20);
         EXPECT_EQ(store->PingInterval, 45);
       }},
      {"daily without days",
       {JobStatement("CREATE JOB J", "DAILY")},
       [](ConfigWorkspace& t) {
         ASSERT_NE(t.Job("J"), nullptr);
         // DAILY with no ON list sets all seven days, numbered 1 to 7.
         for (int32_t day = 1; day <= 7; ++day) EXPECT_TRUE(t.Job("J")->GetDay(day)) << day;
         // The times are in milliseconds: 01:00:00 is 3600 s, which is 3600000, and 02:00:00 is
         // 7200000.
         EXPECT_EQ(t.Job("J")->StartTime, 3600000);
         EXPECT_EQ(t.Job("J")->EndTime, 7200000);
       }},
      {"hourly without days",
       {JobStatement("CREATE JOB J", "HOURLY")},
       [](ConfigWorkspace& t) {
         ASSERT_NE(t.Job("J"), nullptr);
         EXPECT_EQ(t.Job("J")->ScheduleType, jsHourly);
         for (int32_t day = 1; day <= 7; ++day) EXPECT_TRUE(t.Job("J")->GetDay(day)) << day;
       }},
      {"monthly on a day",
       {JobStatement("CREATE JOB J", "MONTHLY ON DAY 31 OF Jan, Jul")},
       [](ConfigWorkspace& t) {
         TBRNJob* job = t.Job("J");
         ASSERT_NE(job, nullptr);
         // A numbered day sets only DayNumber. Ordinal and Weekday stay 0, and only the listed
         // months (1 and 7) are set.
         EXPECT_EQ(job->DayNumber, 31);
         EXPECT_EQ(job->Ordinal, 0);
         EXPECT_EQ(job->Weekday, 0);
         EXPECT_TRUE(job->GetMonth(1));
         EXPECT_FALSE(job->GetMonth(2));
         EXPECT_TRUE(job->GetMonth(7));
       }},
      {"monthly on the last Friday, then every 3 days",
       {JobStatement("CREATE JOB J", "MONTHLY ON LAST Fri OF Mar"),
        JobStatement("CREATE JOB K", "MONTHLY ON LAST Fri OF Mar"),
        JobStatement("ALTER JOB K", "EVERY 3 DAYS")},
       [](ConfigWorkspace& t) {
         ASSERT_NE(t.Job("J"), nullptr);
         // LAST is stored as ordinal 5 and Fri as weekday 5, with DayNumber left at 0.
         EXPECT_EQ(t.Job("J")->Ordinal, 5);
         EXPECT_EQ(t.Job("J")->Weekday, 5);
         EXPECT_EQ(t.Job("J")->DayNumber, 0);
         TBRNJob* altered = t.Job("K");
         ASSERT_NE(altered, nullptr);
         // Switching K to EVERY 3 DAYS clears the ordinal, weekday, month and day settings left by
         // its monthly definition.
         EXPECT_EQ(altered->ScheduleType, jsEveryXDays);
         EXPECT_EQ(altered->Interval, 3);
         EXPECT_EQ(altered->Ordinal, 0);
         EXPECT_EQ(altered->Weekday, 0);
         EXPECT_FALSE(altered->GetMonth(3));
         EXPECT_FALSE(altered->GetDay(1));
       }},
      {"in memory, then a path",
       {"CREATE DATABASE D IN MEMORY", "ALTER DATABASE D PATH 'd' ENCRYPTED CATALOG"},
       [](ConfigWorkspace& t) {
         ASSERT_NE(t.Database("D"), nullptr);
         // Giving a PATH turns InMemory off.
         EXPECT_FALSE(t.Database("D")->InMemory);
         EXPECT_EQ(t.Database("D")->Path, "d");
         EXPECT_TRUE(t.Database("D")->EncryptedCatalog);
       }},
      {"two privileges to two users",
       {"CREATE USER U1 PASSWORD 'p'", "CREATE USER U2 PASSWORD 'p'", "CREATE DATABASE D IN MEMORY",
        "GRANT CREATE, DROP ON DATABASE D TO U1, U2"},
       [](ConfigWorkspace& t) {
         ASSERT_NE(t.Database("D"), nullptr);
         TBRNPrivileges& grants = *t.Database("D")->Privileges;
         std::vector<std::pair<int32_t, std::string>> made;
         // Only the U1 and U2 rows are collected, so other entries in the list can't affect the
         // comparison.
         for (int32_t i = 0; i < grants.Count(); ++i) {
           TBRNPrivilege* grant = grants.GetPrivilege(i);
           if (grant->GranteeName == "U1" || grant->GranteeName == "U2")
             made.emplace_back(grant->Kind, grant->GranteeName);
         }
         // The order runs privilege by privilege, with every grantee listed in turn under each
         // privilege.
         const std::vector<std::pair<int32_t, std::string>> expected = {
             {pkCreate, "U1"}, {pkCreate, "U2"}, {pkDrop, "U1"}, {pkDrop, "U2"}};
         EXPECT_EQ(made, expected);
       }},
  };
  // Each case gets its own workspace, so the reused names R, J, K and D never meet objects left by
  // an earlier case.
  for (const DefaultsCase& c : cases) {
    SCOPED_TRACE(c.Name);
    ConfigWorkspace fresh;
    fresh.RunAll(c.Statements);
    c.Check(fresh);
  }
}

TEST_F(ConfigStatementTest, TablePrivilegesAreGrantedInTheStatementsDatabaseInOrder) {
  RunAll({"CREATE USER U1 PASSWORD 'p'", "CREATE USER U2 PASSWORD 'p'",
          "CREATE DATABASE Shop PATH 'shop'"});
  auto* shop =
      static_cast<TBRNLocalDatabaseManager*>(Session->OpenDatabase("Shop", kBRNLockShared));
  // The table is built through the catalog interface rather than by a statement, so the GRANT
  // below has a table to resolve.
  TBRNBaseTable* table = shop->CreateTable("T");
  auto column = std::make_unique<TBRNColumn>(shop->Catalog.get());
  column->Name = "ID";
  column->SetDataType(dtInteger);
  table->Columns->AddObject(column.get());
  // release() is called only after AddObject, so the unique_ptr stops deleting the column once
  // Columns holds it.
  column.release();
  shop->CommitCreateTable(table);

  // The statement is prepared on the Shop database handle, so the name T resolves in Shop's
  // catalog.
  auto* statement = static_cast<TBRNLocalStatementManager*>(
      shop->PrepareStatement("GRANT SELECT, INSERT ON TABLE T TO U1, U2"));
  statement->ExecuteStatement();
  TBRNLocalStatementManager::FreeStatement(statement);

  auto* granted = static_cast<TBRNBaseTable*>(
      shop->Catalog->DefaultSchema->BaseTables->FindByName("T", true));
  std::vector<std::pair<int32_t, std::string>> made;
  for (int32_t i = 0; i < granted->Privileges->Count(); ++i) {
    TBRNPrivilege* grant = granted->Privileges->GetPrivilege(i);
    if (grant->GranteeName == "U1" || grant->GranteeName == "U2")
      made.emplace_back(grant->Kind, grant->GranteeName);
  }
  // The same order as the database grants: SELECT for both users, then INSERT for both.
  const std::vector<std::pair<int32_t, std::string>> expected = {
      {pkSelect, "U1"}, {pkSelect, "U2"}, {pkInsert, "U1"}, {pkInsert, "U2"}};
  EXPECT_EQ(made, expected);
  TBRNDatabaseManager* opened = shop;
  Session->CloseDatabase(opened);
}

TEST_F(ConfigStatementTest, ALibraryThatIsNoModuleIsRefusedWithItsPath) {
  Dl_info info{};
  // dladdr on strlen gives the file of the loaded C library. That is a real shared object which is
  // not a module.
  ASSERT_NE(dladdr(reinterpret_cast<void*>(&strlen), &info), 0);
  const std::string path = info.dli_fname;
  const std::string before = ConfigFileBytes();
  auto outcome = Outcome([&] { Execute(*Session, "CREATE MODULE Plain PATH '" + path + "'"); });
  // The refusal names the path, adds no module, and leaves the configuration file untouched.
  EXPECT_EQ(outcome.first, 202);
  EXPECT_NE(outcome.second.find("The module " + path + " is not a valid Brindle module"),
            std::string::npos)
      << outcome.second;
  EXPECT_EQ(Config().Modules->FindByName("Plain", false), nullptr);
  EXPECT_EQ(ConfigFileBytes(), before);
}

TEST_F(ConfigStatementTest, LocalJobSwitchesAndServerSessionsChangeAndLogNothing) {
  RunAll({JobStatement("CREATE JOB J", "DAILY")});
  const std::string before = ConfigFileBytes();
  const size_t logged = ReadLog(*Session).size();
  // All four statements succeed, yet the file and the log stay unchanged, and J is still Enabled
  // after DISABLE JOB J.
  RunAll(
      {"ENABLE JOBS", "DISABLE JOB J", "DISCONNECT SERVER SESSION 7", "REMOVE SERVER SESSION 7"});
  EXPECT_EQ(ConfigFileBytes(), before);
  EXPECT_EQ(ReadLog(*Session).size(), logged);
  EXPECT_TRUE(Job("J")->Enabled);
}

// The I/O counters of the session's open tables, summed.
int64_t CounterSum(TBRNLocalSessionManager& session) {
  // The statistics list is rebuilt on each call. The refused reset below expects the same sum
  // before and after, so calling this doesn't zero the file counters.
  session.BuildStatistics();
  int64_t sum = 0;
  for (const TBRNStatistics& entry : session.StatisticsList)
    sum += entry.Hits + entry.Misses + entry.Reads + entry.BytesRead + entry.Writes +
           entry.BytesWritten;
  session.ClearStatistics();
  return sum;
}

TEST_F(ConfigStatementTest, ResetStatisticsAcceptsOnlyTheSessionsOwnId) {
  // The database Shop open with the table Items, whose files have counts.
  TBRNLocalDatabaseManager* shop =
      Session->GetDatabaseManager(AddDatabase(*Session, "Shop", "shop"));
  // The database must be open before a table can be added and its manager opened.
  shop->OpenDatabase(kBRNLockShared);
  TBRNBaseTable* items = AddTable(*shop->Catalog, "Items", false);
  auto* manager = static_cast<TBRNTableManager*>(shop->TableManagers->GetManager(items));
  // SetCreatingFiles is on only while OpenManager runs and is switched off right after.
  manager->SetCreatingFiles(true);
  shop->TableManagers->OpenManager(items, kBRNLockTypeShared);
  manager->SetCreatingFiles(false);
  // Every file gets 3 hits and 1 read, so the sum is at least 4 for each file and the assertion
  // below can't see 0.
  for (TBRNTableFileManager* file : manager->GetFiles()) {
    file->CacheHits = 3;
    file->DiskReads = 1;
  }
  const int64_t counted = CounterSum(*Session);
  ASSERT_GT(counted, 0);

  const size_t logged = ReadLog(*Session).size();
  // One past the session's own handle is used as an ID that isn't this session.
  const std::string other = std::to_string(Session->Handle + 1);
  auto outcome = Outcome([&] { Execute(*Session, "RESET SERVER SESSION STATISTICS " + other); });
  EXPECT_EQ(outcome.first, 1107);
  EXPECT_EQ(outcome.second, "The session ID " + other + " is no longer present on the server");
  // The refused reset leaves the counters exactly as they were.
  EXPECT_EQ(CounterSum(*Session), counted);
  // The refusal is logged once, as the statement's execution.
  const std::vector<TBRNLogEvent> errors = ErrorsAfter(*Session, logged);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].Function, kBRNOperationExecuteStatement);
  EXPECT_EQ(errors[0].ErrorCode, 1107);
  // The session's own ID is accepted: the counters drop to 0 and exactly one new log entry
  // appears.
  RunAll({"RESET SERVER SESSION STATISTICS " + std::to_string(Session->Handle)});
  EXPECT_EQ(CounterSum(*Session), 0);
  EXPECT_EQ(ReadLog(*Session).size(), logged + 1);
  shop->CloseDatabase(true);
}

// Executing twice shows that each run clears what the previous run, or the caller, left behind.
TEST_F(ConfigStatementTest, AConfigurationStatementAnswersNoResultAndAFreshExecutionResult) {
  RunAll({"CREATE ROLE Clerks"});
  PreparedStatement statement(*Session, "ALTER ROLE Clerks DESCRIPTION 'Office'");
  for (int run = 0; run < 2; ++run) {
    // StatementResult is set to true before each run, so a false GetExecutionResult proves the
    // execution reset it.
    statement->Context->StatementResult = true;
    EXPECT_EQ(statement->ExecuteStatement(), nullptr);
    EXPECT_FALSE(statement->GetExecutionResult());
    EXPECT_FALSE(statement->GetSensitive());
    std::string plan = "old";
    // The plan is seeded with "old" to show that GetPlan overwrites it with an empty string.
    statement->GetPlan(plan);
    EXPECT_EQ(plan, "");
    EXPECT_EQ(statement->GetRowsAffected(), 0);
    // The execution time must equal the session's elapsed time.
    EXPECT_EQ(statement->GetExecutionTime(), Session->GetElapsedTime());
  }
  // The description applied by the two runs is stored in the configuration.
  EXPECT_EQ(Role("Clerks")->Description, "Office");
}

}  // namespace
}  // namespace brn::testing
