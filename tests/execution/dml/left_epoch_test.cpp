// A table written without the operating-system flush carries a mark of
// unsynced writes until its files are synced. A writer's close ends that
// epoch only when it can take the table's Transaction and Write locks at
// once; while another session's transaction holds the table the epoch is
// left, and the table's last holder ends it when it lets go: a COMMIT, a
// ROLLBACK, or the close of its database (as a stop of the engine closes
// every session). Without that, the mark stays until a restart of the
// machine, which then finds every confirmed commit since the last sync
// gone.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "execution/queries/query_test_support.h"
#include "foundation/text/string_list.h"

namespace brn::testing {
namespace {

struct LeftEpochTest : QueryTest {
  // A session of the test's engine with Shop open.
  struct ShopUser {
    std::unique_ptr<TBRNLocalSessionManager> Session;
    TBRNDatabaseManager* Shop = nullptr;
    void Close() {
      if (Shop != nullptr) Session->CloseDatabase(Shop);
      Shop = nullptr;
    }
  };
  ShopUser Open(const std::string& name) {
    ShopUser user{Env.OpenSession(name)};
    user.Session->Login("Administrator", "GlenHarbor");
    user.Shop = user.Session->OpenDatabase("Shop", kBRNLockShared);
    return user;
  }
  // The names of the marks of unsynced writes in the database's folder.
  std::string Marks() {
    std::string marks;
    for (const auto& entry : std::filesystem::directory_iterator(Env.Folder.Path + "/shop")) {
      const std::string name = entry.path().filename().string();
      if (name.size() > 9 && name.ends_with(".Unsynced")) marks += name + " ";
    }
    return marks;
  }
};

TEST_F(LeftEpochTest, TheLastHolderOfATableEndsTheEpochAWritersCloseLeft) {
  for (const char* release : {"commit", "rollback", "close"}) {
    SCOPED_TRACE(release);
    const std::string table = std::string("T_") + release;
    Execute(*Shop, "CREATE TABLE " + table + " (ID INTEGER NOT NULL PRIMARY KEY, V INTEGER)");
    ShopUser writer = Open("Writer");
    ShopUser holder = Open("Holder");
    Execute(*writer.Shop, "INSERT INTO " + table + " VALUES (1, 10), (2, 20)");
    ASSERT_NE(Marks().find(table), std::string::npos) << "the insert went without a sync";

    TBRNStringsList tables;
    tables.Add(table);
    holder.Shop->StartTransaction(tables, -1);
    writer.Close();
    EXPECT_NE(Marks().find(table), std::string::npos)
        << "the writer's close ended the epoch under another's transaction";

    if (std::string(release) == "commit") {
      holder.Shop->Commit(false, false);
    } else if (std::string(release) == "rollback") {
      holder.Shop->Rollback();
    } else {
      holder.Close();
    }
    EXPECT_EQ(Marks().find(table), std::string::npos)
        << "the holder let the table go and its epoch stayed";
    // What the writer confirmed is there.
    EXPECT_EQ(Query("SELECT SUM(V) FROM " + table), (std::vector<std::vector<std::string>>{{"30"}}));
    holder.Close();
  }
}

// A writer knows the mark stands from its own last flush while no other
// writer came; an epoch that another session's close ended must not be
// taken for standing by the writer's next flush, which makes the mark
// again before it writes.
TEST_F(LeftEpochTest, AWriterMarksTheTableAgainAfterAnotherSessionsCloseEndedTheEpoch) {
  Execute(*Shop, "CREATE TABLE Ended (ID INTEGER NOT NULL PRIMARY KEY, V INTEGER)");
  ShopUser writer = Open("Writer");
  ShopUser other = Open("Other");
  Execute(*other.Shop, "INSERT INTO Ended VALUES (1, 10)");
  Execute(*writer.Shop, "INSERT INTO Ended VALUES (2, 20)");
  ASSERT_NE(Marks().find("Ended"), std::string::npos) << "the inserts went without a sync";
  // The other session wrote the table too: its close ends the epoch.
  other.Close();
  ASSERT_EQ(Marks().find("Ended"), std::string::npos) << "the close left the epoch";
  Execute(*writer.Shop, "UPDATE Ended SET V = 21 WHERE ID = 2");
  EXPECT_NE(Marks().find("Ended"), std::string::npos)
      << "the writer flushed without a mark of unsynced writes";
  EXPECT_EQ(Query("SELECT SUM(V) FROM Ended"), (std::vector<std::vector<std::string>>{{"31"}}));
  writer.Close();
}

}  // namespace
}  // namespace brn::testing
