// The catalog statements when a write, a size change or a sync fails: each
// such call of the statement fails in turn, once with EIO, and with ENOSPC
// from that call until the statement returns (a full disk that frees up
// then). A statement that reports its failure has left the catalog and the
// tables as they were; one that reports success has its change standing.
// Either way the failing session, another session and a new engine on the
// same files agree, and a failed statement succeeds once the disk works.
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "execution/tables/database_workspace.h"
#include "foundation/files/fault_file_manager.h"
#include "foundation/text/exception.h"
#include "metadata/catalog/views.h"
#include "sessions/databases/disk_fault_sweep.h"

namespace brn::testing {
namespace {

using Db = TBRNLocalDatabaseManager;

// What the catalog and the tables of database D hold for these statements:
// each base table with its columns, rows and verification, each view.
std::vector<std::string> State(DatabaseWorkspace& workspace, Db& database) {
  std::vector<std::string> lines;
  TBRNBaseTables& tables = *database.Catalog->DefaultSchema->BaseTables;
  std::vector<std::string> names;
  for (int32_t i = 0; i < tables.Count(); ++i) names.push_back(tables.GetItem(i)->Name);
  for (const std::string& name : names) {
    auto* table = static_cast<TBRNBaseTable*>(tables.FindByName(name, true));
    std::string line = "table " + name + " (";
    for (int32_t c = 0; c < table->Columns->Count(); ++c)
      line += (c > 0 ? " " : "") + table->Columns->GetItem(c)->Name;
    lines.push_back(line + ")");
    for (const std::vector<std::string>& row : workspace.Rows(name, &database)) {
      std::string text = "  row";
      for (const std::string& value : row) text += " " + value;
      lines.push_back(text);
    }
    if (workspace.Exec("VERIFY TABLE " + name, &database)) lines.push_back("  damaged");
  }
  TBRNViews& views = *database.Catalog->DefaultSchema->Views;
  for (int32_t i = 0; i < views.Count(); ++i) lines.push_back("view " + views.GetItem(i)->Name);
  return lines;
}

// Another session of engine (logged in as Administrator) with D open.
struct OtherSession {
  explicit OtherSession(TBRNEngineManager& engine)
      : Session(std::make_unique<TBRNLocalSessionManager>(&engine, false, false)) {
    Session->OpenSession("host", "Tester", "");
    Session->Login("Administrator", "GlenHarbor");
    Database = DatabaseWorkspace::DatabaseOf(*Session, "D");
    Database->OpenDatabase(kBRNLockShared);
  }
  ~OtherSession() {
    try {
      Database->CloseDatabase(false);
    } catch (...) {  // a test's own failure is the one reported
    }
  }
  OtherSession(const OtherSession&) = delete;
  OtherSession& operator=(const OtherSession&) = delete;
  std::unique_ptr<TBRNLocalSessionManager> Session;
  Db* Database;
};

// An engine started on a copy of another engine's files: what a process
// started after that one finds on the disk.
struct NextProcess {
  explicit NextProcess(TBRNFaultFileManager& from) {
    for (const auto& file : from.Files) {
      const std::string bytes = FileBytes(from, file->Name);
      auto copy = Engine.Faults->CreateFile(file->Name, true, false, false);
      if (!bytes.empty()) copy->Write(bytes.data(), int32_t(bytes.size()));
    }
  }
  FaultEngine Engine;
};

// D with table X (A, B) of three rows and its index XB, and table P of
// one row with view V over it.
struct Shop : DatabaseWorkspace {
  Shop() {
    Exec("CREATE TABLE X (A INTEGER, B CHAR(10))");
    Exec("CREATE INDEX XB ON X (B)");
    Exec("INSERT INTO X VALUES (1, 'one'), (2, 'two'), (3, 'three')");
    Exec("CREATE TABLE P (Q INTEGER)");
    Exec("INSERT INTO P VALUES (7)");
    Exec("CREATE VIEW V AS SELECT * FROM P");
  }
  // The statement's error code; 0 when it succeeded.
  int32_t Run(const std::string& sql) {
    try {
      Exec(sql);
    } catch (const EBRNException& error) {
      return error.ErrorCode;
    }
    return 0;
  }
};

const std::vector<DiskFault> kFaults = ContentDiskFaults();

class DdlDiskFaultTest : public ::testing::TestWithParam<const char*> {};

TEST_P(DdlDiskFaultTest, AFailureReportedLeavesNoChangeAndASuccessReportedStands) {
  const std::string sql = GetParam();
  std::vector<std::string> before, after;
  {
    Shop shop;
    before = State(shop, *shop.Database);
    ASSERT_EQ(shop.Run(sql), 0);
    after = State(shop, *shop.Database);
    ASSERT_NE(before, after);
  }
  for (const DiskFault& fault : kFaults) {
    bool completed = false;
    for (int32_t n = 1; n < 2000 && !completed; ++n) {
      const std::string trace = std::string(fault.Name) + ", call " + std::to_string(n);
      SCOPED_TRACE(trace);
      Shop shop;
      const int32_t injected = shop.Engine.Faults->InjectedCount();
      shop.Engine.Faults->Arm({fault.Action, n, fault.Persistent, fault.ErrorCode, 0, ""});
      const int32_t code = shop.Run(sql);
      shop.Engine.Faults->Disarm();
      completed = shop.Engine.Faults->InjectedCount() == injected;
      if (completed) {
        EXPECT_EQ(code, 0);
        break;
      }
      const bool failed = code != 0;
      if (failed) EXPECT_EQ(code, 600);
      const std::vector<std::string>& expected = failed ? before : after;
      EXPECT_EQ(State(shop, *shop.Database), expected) << "the failing session";
      {
        OtherSession other(shop.Engine);
        EXPECT_EQ(State(shop, *other.Database), expected) << "another session";
      }
      {
        NextProcess next(*shop.Engine.Faults);
        OtherSession other(next.Engine);
        EXPECT_EQ(State(shop, *other.Database), expected) << "a new engine";
      }
      if (failed) {
        ASSERT_EQ(shop.Run(sql), 0) << "the retry";
        EXPECT_EQ(State(shop, *shop.Database), after) << "after the retry";
        NextProcess next(*shop.Engine.Faults);
        OtherSession other(next.Engine);
        EXPECT_EQ(State(shop, *other.Database), after) << "a new engine after the retry";
      }
      if (::testing::Test::HasFailure()) return;
    }
    EXPECT_TRUE(completed) << fault.Name;
  }
}

std::string CaseName(const ::testing::TestParamInfo<const char*>& info) {
  static const char* const kNames[] = {"CreateTable", "DropTable",  "AlterAddColumn",
                                       "RenameTable", "CreateView", "DropView"};
  return kNames[info.index];
}

INSTANTIATE_TEST_SUITE_P(Statements, DdlDiskFaultTest,
                         ::testing::Values("CREATE TABLE Y (C INTEGER, D CHAR(5))", "DROP TABLE X",
                                           "ALTER TABLE X ADD COLUMN C INTEGER",
                                           "RENAME TABLE X TO Z",
                                           "CREATE VIEW W AS SELECT A FROM X", "DROP VIEW V"),
                         CaseName);

}  // namespace
}  // namespace brn::testing
