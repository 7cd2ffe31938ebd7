// A session that read tables keeps their files for its next statements. When
// another process or another session of this process drops one table,
// alters another and optimizes a third, the files those changes deleted are
// let go by the session's next statement, on any table: no descriptor of the
// process still leads to a deleted file, so their space comes back.
#include <dirent.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "execution/queries/query_test_support.h"

namespace brn::testing {
namespace {

// The descriptors of this process that lead to deleted files, with their
// targets.
std::vector<std::string> DeletedFileDescriptors() {
  std::vector<std::string> found;
  DIR* folder = opendir("/proc/self/fd");
  if (folder == nullptr) return found;
  while (dirent* entry = readdir(folder)) {
    const std::string link = std::string("/proc/self/fd/") + entry->d_name;
    char target[4096];
    const ssize_t length = readlink(link.c_str(), target, sizeof target - 1);
    if (length <= 0) continue;
    const std::string text(target, size_t(length));
    const std::string deleted = " (deleted)";
    if (text.size() > deleted.size() &&
        text.compare(text.size() - deleted.size(), deleted.size(), deleted) == 0)
      found.push_back(text);
  }
  closedir(folder);
  return found;
}

struct ReplacedFilesTest : QueryTest {
  // Tables A, B and C (suffixed) of 4,096 rows with their primary key, and
  // D, the table of the next statement; then A, B and C read through Shop,
  // so that their managers keep their files.
  void CreateAndReadTables(const std::string& suffix) {
    for (const char* name : {"A", "B", "C", "D"}) {
      Query("CREATE TABLE " + std::string(name) + suffix +
            " (Id INTEGER PRIMARY KEY, Amount INTEGER, Note VARCHAR(40))");
    }
    Query("INSERT INTO A" + suffix + " VALUES (1, 3, 'some text to fill the rows')");
    for (int32_t rows = 1; rows < 4096; rows *= 2)
      Query("INSERT INTO A" + suffix + " SELECT Id + " + std::to_string(rows) +
            ", Amount, Note FROM A" + suffix);
    Query("INSERT INTO B" + suffix + " SELECT * FROM A" + suffix);
    Query("INSERT INTO C" + suffix + " SELECT * FROM A" + suffix);
    Query("INSERT INTO D" + suffix + " VALUES (1, 1, 'd')");
    for (const char* name : {"A", "B", "C"})
      EXPECT_EQ(Query("SELECT COUNT(*) FROM " + std::string(name) + suffix).at(0).at(0), "4096");
  }

  static void ReplaceFiles(TBRNLocalDatabaseManager& database, const std::string& suffix) {
    for (const std::string& sql : {"DROP TABLE A" + suffix,
                                   "ALTER TABLE B" + suffix + " ADD COLUMN Extra INTEGER",
                                   "OPTIMIZE TABLE C" + suffix}) {
      auto* statement = static_cast<TBRNLocalStatementManager*>(database.PrepareStatement(sql));
      try {
        statement->ExecuteStatement();
      } catch (...) {
        TBRNLocalStatementManager::FreeStatement(statement);
        throw;
      }
      TBRNLocalStatementManager::FreeStatement(statement);
    }
  }
};

TEST_F(ReplacedFilesTest, FilesReplacedByAnotherProcessOrSessionAreLetGoByTheNextStatement) {
  for (const bool otherProcess : {true, false}) {
    SCOPED_TRACE(otherProcess ? "another process" : "another session of this process");
    const std::string suffix = otherProcess ? "1" : "2";
    CreateAndReadTables(suffix);
    ASSERT_TRUE(DeletedFileDescriptors().empty());

    if (otherProcess) {
      const pid_t child = Fork([&] {
        std::unique_ptr<TBRNLocalSessionManager> other = Env.OpenSession("Child");
        other->Login("Administrator", "GlenHarbor");
        auto* shop =
            static_cast<TBRNLocalDatabaseManager*>(other->OpenDatabase("Shop", kBRNLockShared));
        ReplaceFiles(*shop, suffix);
        TBRNDatabaseManager* closing = shop;
        other->CloseDatabase(closing);
        return 0;
      });
      ASSERT_EQ(Wait(child), 0);
    } else {
      std::unique_ptr<TBRNLocalSessionManager> other = Env.OpenSession("Other");
      other->Login("Administrator", "GlenHarbor");
      TBRNDatabaseManager* shop = other->OpenDatabase("Shop", kBRNLockShared);
      ReplaceFiles(*static_cast<TBRNLocalDatabaseManager*>(shop), suffix);
      other->CloseDatabase(shop);
    }

    // The next statement, on another table.
    EXPECT_EQ(Query("SELECT COUNT(*) FROM D" + suffix).at(0).at(0), "1");
    const std::vector<std::string> held = DeletedFileDescriptors();
    EXPECT_TRUE(held.empty()) << held.size() << " descriptors of deleted files, the first "
                              << (held.empty() ? std::string() : held.front());
    // B and C read as changed.
    EXPECT_EQ(Query("SELECT COUNT(Extra) FROM B" + suffix).at(0).at(0), "0");
    EXPECT_EQ(Query("SELECT COUNT(*) FROM C" + suffix).at(0).at(0), "4096");
  }
}

}  // namespace
}  // namespace brn::testing
