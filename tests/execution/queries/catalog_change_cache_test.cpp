// What a catalog statement on one table leaves of another table's cache:
// the read calls of range reads on a table whose rows are all cached,
// after CREATE INDEX, DROP INDEX, CREATE TABLE and DROP TABLE of other
// tables, made by the same session or by another one, for a statement
// kept prepared and for statements given as text; and that a table made
// anew under the same name is read from its own files.
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "execution/queries/query_test_support.h"
#include "foundation/files/os_file_manager.h"
#include "foundation/text/string_list.h"
#include "foundation/values/param_value.h"

namespace brn::testing {
namespace {

// OS files that count the read calls made on the files of one table
// (named "Warm": its rows, index and BLOB files).
template <typename Base>
class WarmReadCountingFiles : public Base {
 public:
  using Base::Base;
  TBRNFile* CreateFileObject() override { return new CountingFile(this); }

  static std::atomic<int64_t> Reads;

 private:
  class CountingFile : public TBRNOSFile {
   public:
    explicit CountingFile(TBRNFileManager* owner) : TBRNOSFile(owner) {}
    int32_t Read(void* buffer, int32_t count) override {
      note();
      return TBRNOSFile::Read(buffer, count);
    }
    int32_t ReadAt(int64_t offset, void* buffer, int32_t count) override {
      note();
      return TBRNOSFile::ReadAt(offset, buffer, count);
    }

   private:
    void note() {
      if (Name.find("/Warm.BRN") != std::string::npos) ++Reads;
    }
  };
};

template <typename Base>
std::atomic<int64_t> WarmReadCountingFiles<Base>::Reads{0};

int64_t WarmReads() {
  return WarmReadCountingFiles<TBRNEngineOSFileManager>::Reads +
         WarmReadCountingFiles<TBRNEngineLargeOSFileManager>::Reads;
}

class WarmReadCountingEngine : public TBRNEngineManager {
 public:
  explicit WarmReadCountingEngine(const std::string& configPath) {
    CreateFileManagers();
    Settings->SetConfigPath(configPath);
  }
  std::unique_ptr<TBRNFileManager> CreateFileManager() override {
    return std::make_unique<WarmReadCountingFiles<TBRNEngineOSFileManager>>(Environment.get(),
                                                                            this);
  }
  std::unique_ptr<TBRNFileManager> CreateLargeFileManager() override {
    return std::make_unique<WarmReadCountingFiles<TBRNEngineLargeOSFileManager>>(
        Environment.get(), this);
  }
};

constexpr int32_t kWarmRows = 3000;
constexpr int32_t kWarmRange = 100;

struct CatalogChangeCacheTest : ::testing::Test {
  CatalogChangeCacheTest() {
    Session = OpenShopSession("Tester", Shop);
    // Buffers that hold every row and index page of the table.
    Run("CREATE TABLE Warm (ID INTEGER PRIMARY KEY, K INTEGER, Pad CHAR(40)) "
        "MAX ROW BUFFER SIZE 8388608 MAX INDEX BUFFER SIZE 8388608");
    Run("CREATE INDEX ByK ON Warm (K)");
    Run("CREATE TABLE Other (ID INTEGER PRIMARY KEY, X INTEGER)");
    Run("INSERT INTO Other VALUES (1, 1), (2, 2)");
    PreparedStatement insert(*Shop, "INSERT INTO Warm VALUES (?, ?, 'pad')");
    Shop->StartTransaction(TBRNStringsList(), -1);
    // K scatters the rows: a range of K reads rows all over the file.
    for (int32_t id = 1; id <= kWarmRows; ++id) {
      insert->Params->GetItem(0)->SetAsInteger(id);
      insert->Params->GetItem(1)->SetAsInteger(int32_t(int64_t(id) * 7919 % kWarmRows));
      insert->ExecuteStatement();
    }
    Shop->Commit(false, false);
  }
  ~CatalogChangeCacheTest() override {
    for (auto [session, shop] :
         {std::pair{Other.get(), OtherShop}, std::pair{Session.get(), Shop}}) {
      if (session == nullptr || shop == nullptr) continue;
      try {
        TBRNDatabaseManager* database = shop;
        session->CloseDatabase(database);
      } catch (...) {
      }
    }
  }

  std::unique_ptr<TBRNLocalSessionManager> OpenShopSession(const std::string& name,
                                                           TBRNLocalDatabaseManager*& shop) {
    auto session = std::make_unique<TBRNLocalSessionManager>(&Engine, false, false);
    session->OpenSession("host", name, "");
    session->Login("Administrator", "GlenHarbor");
    if (name == "Tester") Execute(*session, "CREATE DATABASE Shop PATH 'shop'");
    shop = static_cast<TBRNLocalDatabaseManager*>(session->OpenDatabase("Shop", kBRNLockShared));
    return session;
  }
  void Run(const std::string& sql) { Execute(*Shop, sql); }
  void RunByOther(const std::string& sql) {
    if (Other == nullptr) Other = OpenShopSession("Other", OtherShop);
    Execute(*OtherShop, sql);
  }
  // The rows of a statement's execution, its result cursor freed as an
  // application frees it (the statement can then let its tables go).
  int64_t ReadRows(TBRNLocalStatementManager& statement) {
    TBRNCursor* cursor = statement.ExecuteStatement();
    if (cursor == nullptr) return 0;
    const int64_t rows = int64_t(QueryWorkspace::CursorRows(*cursor).size());
    Shop->Cursors.TakeObject(cursor).reset();
    return rows;
  }

  // Every row of Warm read once through ranges of K, by the statement kept
  // prepared or by statements given as text; the rows read.
  int64_t ReadAllRanges(TBRNLocalStatementManager* kept) {
    int64_t rows = 0;
    for (int32_t low = 0; low < kWarmRows; low += kWarmRange) {
      const int32_t high = low + kWarmRange - 1;
      if (kept != nullptr) {
        kept->Params->GetItem(0)->SetAsInteger(low);
        kept->Params->GetItem(1)->SetAsInteger(high);
        rows += ReadRows(*kept);
      } else {
        PreparedStatement text(*Shop, "SELECT ID, K, Pad FROM Warm WHERE K BETWEEN " +
                                          std::to_string(low) + " AND " + std::to_string(high));
        rows += ReadRows(*text.Get());
      }
    }
    return rows;
  }

  TempFolder Folder;
  ExecutionInstaller Installer;
  WarmReadCountingEngine Engine{Folder.Path};
  std::unique_ptr<TBRNLocalSessionManager> Session;
  std::unique_ptr<TBRNLocalSessionManager> Other;
  TBRNLocalDatabaseManager* Shop = nullptr;
  TBRNLocalDatabaseManager* OtherShop = nullptr;
};

TEST_F(CatalogChangeCacheTest, CatalogStatementsOnOtherTablesLeaveAWarmTableUnread) {
  struct Step {
    const char* Sql;
    bool ByOther;  // made by another session of the same engine
  };
  const std::vector<Step> steps = {
      {"CREATE TABLE Another (ID INTEGER PRIMARY KEY)", false},
      {"CREATE INDEX ByX ON Other (X)", false},
      {"DROP INDEX ByX FROM Other", false},
      {"CREATE INDEX ByX ON Other (X)", true},
      {"DROP TABLE Another", true},
      {"DROP INDEX ByX FROM Other", true},
      {"DROP TABLE Other", false},
  };
  for (bool asText : {false, true}) {
    SCOPED_TRACE(asText ? "statements given as text" : "a statement kept prepared");
    PreparedStatement range(*Shop, "SELECT ID, K, Pad FROM Warm WHERE K BETWEEN ? AND ?");
    TBRNLocalStatementManager* kept = asText ? nullptr : range.Get();
    // Warm: every row and index page in the caches.
    ASSERT_EQ(ReadAllRanges(kept), kWarmRows);
    int64_t before = WarmReads();
    ASSERT_EQ(ReadAllRanges(kept), kWarmRows);
    // What a warm pass costs: the look at the headers of each open at most.
    const int64_t warmPass = WarmReads() - before;
    EXPECT_LE(warmPass, 2 * kWarmRows / kWarmRange);
    for (const Step& step : steps) {
      SCOPED_TRACE(std::string(step.Sql) + (step.ByOther ? " by another session" : ""));
      if (step.ByOther)
        RunByOther(step.Sql);
      else
        Run(step.Sql);
      before = WarmReads();
      ASSERT_EQ(ReadAllRanges(kept), kWarmRows);
      // The rows come from the cache, not one read each from the file.
      EXPECT_LE(WarmReads() - before, warmPass + 4);
    }
    // For the next round: the tables back as they were.
    Run("CREATE TABLE Other (ID INTEGER PRIMARY KEY, X INTEGER)");
  }
}

TEST_F(CatalogChangeCacheTest, ATableMadeAnewUnderTheSameNameIsReadFromItsOwnFiles) {
  // Warm's rows cached by this session's statements, each freed after it.
  auto total = [this] {
    PreparedStatement sum(*Shop, "SELECT COUNT(*), SUM(K) FROM Warm");
    return QueryWorkspace::RunPrepared(*sum.Get());
  };
  const int64_t sumK = int64_t(kWarmRows) * (kWarmRows - 1) / 2;
  EXPECT_EQ(total(), (std::vector<std::vector<std::string>>{
                         {std::to_string(kWarmRows), std::to_string(sumK)}}));
  ASSERT_EQ(ReadAllRanges(nullptr), kWarmRows);
  // Another session drops it and makes it again with other rows, with a
  // catalog statement on another table between.
  RunByOther("DROP TABLE Warm");
  RunByOther("CREATE TABLE Warm (ID INTEGER PRIMARY KEY, K INTEGER, Pad CHAR(40))");
  RunByOther("INSERT INTO Warm VALUES (1, 5, 'a'), (2, 6, 'b')");
  RunByOther("CREATE INDEX ByX ON Other (X)");
  EXPECT_EQ(total(), (std::vector<std::vector<std::string>>{{"2", "11"}}));
  EXPECT_EQ(ReadAllRanges(nullptr), 2);
  // And with an index of its own on a column the old table had not.
  RunByOther("DROP TABLE Warm");
  RunByOther("CREATE TABLE Warm (ID INTEGER PRIMARY KEY, K INTEGER, J INTEGER)");
  RunByOther("CREATE INDEX ByJ ON Warm (J)");
  RunByOther("INSERT INTO Warm VALUES (7, 1, 9)");
  EXPECT_EQ(total(), (std::vector<std::vector<std::string>>{{"1", "1"}}));
  PreparedStatement byJ(*Shop, "SELECT ID FROM Warm WHERE J = 9");
  EXPECT_EQ(QueryWorkspace::RunPrepared(*byJ.Get()),
            (std::vector<std::vector<std::string>>{{"7"}}));
}

}  // namespace
}  // namespace brn::testing
