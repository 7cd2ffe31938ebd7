// Every SQL script of the execution tests run again through a remote
// session of a server on an ephemeral port of 127.0.0.1: one case per
// script file, each with a fresh server, configuration and database, so
// that the answers over the wire are checked against the same records as
// the answers of a local session.
#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "clientserver/scripts/wire_script_driver.h"
#include "foundation/file_test_support.h"
#include "sessions/engine_manager.h"

namespace brn::testing {
namespace {

TEST(WireScriptDriver, ServerAddressesAreHostColonPort) {
  struct Case {
    std::string Text;
    bool Valid;
    std::string Host;
    uint16_t Port;
  };
  const std::vector<Case> cases = {
      {"127.0.0.1:12010", true, "127.0.0.1", 12010},
      {"db.example:1", true, "db.example", 1},
      {"host:65535", true, "host", 65535},
      {"host:65536", false, "", 0},
      {"host:0", false, "", 0},
      {"host:", false, "", 0},
      {":80", false, "", 0},
      {"host", false, "", 0},
      {"host:8a", false, "", 0},
  };
  for (const Case& c : cases) {
    ScriptServerAddress address;
    ASSERT_EQ(ParseServerAddress(c.Text, address), c.Valid) << c.Text;
    if (!c.Valid) continue;
    EXPECT_EQ(address.Host, c.Host) << c.Text;
    EXPECT_EQ(address.Port, c.Port) << c.Text;
  }
}

// A remote run reports a failed record the way a local one does: the
// engine's error travels over the wire with its code and message.
TEST(WireScriptDriver, EngineErrorsComeBackOverTheWire) {
  TempDirectory folder;
  ScriptServer server(folder.Path);
  TBRNEngineManager client;
  ScriptOutcome outcome;
  {
    RemoteScriptExecutor executor(client, server.Address(), "Script", "script", false);
    outcome = RunScript("wire.test",
                        "statement ok\nCREATE TABLE t (a INTEGER)\n\n"
                        "statement ok\nINSERT INTO t VALUES (1), (2)\n\n"
                        "query I rowsort\nSELECT a FROM t\n----\n1\n2\n\n"
                        "statement ok\nSELECT nothing FROM t\n\n"
                        "query I nosort\nSELECT a FROM t WHERE a > 1\n----\n3\n",
                        executor);
  }
  EXPECT_EQ(outcome.Executed, 5);
  ASSERT_EQ(outcome.Failures.size(), 2u) << DescribeFailures(outcome);
  EXPECT_EQ(outcome.Failures[0].Line, 13);
  EXPECT_NE(outcome.Failures[0].Message.find("engine error"), std::string::npos)
      << outcome.Failures[0].Message;
  EXPECT_EQ(outcome.Failures[1].Line, 16);
  EXPECT_NE(outcome.Failures[1].Message.find("but got 1 values (2)"), std::string::npos)
      << outcome.Failures[1].Message;
  const ScriptFileCounts counts = CountOutcome("wire.test", outcome);
  EXPECT_EQ(counts.Run, 5);
  EXPECT_EQ(counts.Passed, 3);
  EXPECT_EQ(counts.Failed, 2);
}

// Against a running server each file gets a database of its own, dropped
// after it: the same name serves the next file again, with nothing left.
TEST(WireScriptDriver, ADatabaseMadeForAFileIsDroppedAfterIt) {
  TempDirectory folder;
  ScriptServer server(folder.Path);
  TBRNEngineManager client;
  for (int32_t round = 0; round < 2; ++round) {
    RemoteScriptExecutor executor(client, server.Address(), "Scratch", "scratch", true);
    const ScriptOutcome outcome = RunScript("scratch.test",
                                            "statement ok\nCREATE TABLE t (a INTEGER)\n\n"
                                            "query I nosort\nSELECT COUNT(*) FROM t\n----\n0\n",
                                            executor);
    EXPECT_TRUE(outcome.Failures.empty()) << "round " << round << ": " << DescribeFailures(outcome);
  }
}

class WireScriptFileTest : public ::testing::Test {
 public:
  explicit WireScriptFileTest(std::string path) : path_(std::move(path)) {}
  void TestBody() override {
    TempDirectory folder;
    ScriptOutcome outcome;
    {
      ScriptServer server(folder.Path);
      TBRNEngineManager client;
      RemoteScriptExecutor executor(client, server.Address(), "Script", "script", false);
      outcome = RunScriptFile(path_, executor);
    }
    EXPECT_TRUE(outcome.Failures.empty()) << DescribeFailures(outcome);
    EXPECT_GT(outcome.Executed, 0) << path_ << " ran no record";
  }

 private:
  std::string path_;
};

void RegisterWireScripts(const std::string& folder) {
  for (const std::string& path : ListScriptFiles(folder)) {
    const std::filesystem::path file(path);
    const std::string suite = "Wire_" + file.parent_path().filename().string();
    const std::string name = file.stem().string();
    ::testing::RegisterTest(suite.c_str(), name.c_str(), nullptr, nullptr, path.c_str(), 1,
                            [path]() -> ::testing::Test* { return new WireScriptFileTest(path); });
  }
}

}  // namespace
}  // namespace brn::testing

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  brn::testing::RegisterWireScripts(BRN_SCRIPT_FOLDER);
  return RUN_ALL_TESTS();
}
