// The file calls of a statement given as text again and again, as a
// console or a script sends them (autocommit, the table closed after each):
// what the session already knows it does not look up again. The mark of
// unsynced writes is read once, not at every flush; the header records
// the last statement's flush wrote are not read back by the next change;
// the look for a statement journal left by a dead process is made once
// per statement, not again under the Transaction lock.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "execution/queries/query_test_support.h"
#include "foundation/files/os_file_manager.h"
#include "foundation/text/string_list.h"

namespace brn::testing {
namespace {

// What the calls of the counting files below were made on.
struct TextCallCounts {
  std::atomic<int64_t> MarkReads{0};    // reads of a mark of unsynced writes
  std::atomic<int64_t> HeaderReads{0};  // reads at offset 0 of a table file
  std::atomic<int64_t> JournalLooks{0};  // looks for a statement journal
};

TextCallCounts& Counts() {
  static TextCallCounts counts;
  return counts;
}

bool EndsWith(const std::string& name, const char* suffix) {
  return name.ends_with(suffix);
}

// OS files that count the calls above, on every file of the engine.
template <typename Base>
class TextCallCountingFiles : public Base {
 public:
  using Base::Base;
  TBRNFile* CreateFileObject() override { return new CountingFile(this); }
  bool FileExists(const std::string& name) override {
    if (EndsWith(name, ".Spill")) ++Counts().JournalLooks;
    return Base::FileExists(name);
  }

 private:
  class CountingFile : public TBRNOSFile {
   public:
    explicit CountingFile(TBRNFileManager* owner) : TBRNOSFile(owner) {}
    int64_t Seek(uint8_t origin, int64_t offset) override {
      position_ = TBRNOSFile::Seek(origin, offset);
      return position_;
    }
    int32_t Read(void* buffer, int32_t count) override {
      note(position_);
      const int32_t got = TBRNOSFile::Read(buffer, count);
      if (got > 0) position_ += got;
      return got;
    }
    int32_t ReadAt(int64_t offset, void* buffer, int32_t count) override {
      note(offset);
      return TBRNOSFile::ReadAt(offset, buffer, count);
    }

   private:
    void note(int64_t offset) {
      if (EndsWith(Name, ".Unsynced")) ++Counts().MarkReads;
      if (offset == 0 && (EndsWith(Name, ".BRNTbl") || EndsWith(Name, ".BRNIdx")))
        ++Counts().HeaderReads;
    }
    int64_t position_ = 0;
  };
};

class TextCallCountingEngine : public TBRNEngineManager {
 public:
  explicit TextCallCountingEngine(const std::string& configPath) {
    CreateFileManagers();
    Settings->SetConfigPath(configPath);
  }
  std::unique_ptr<TBRNFileManager> CreateFileManager() override {
    return std::make_unique<TextCallCountingFiles<TBRNEngineOSFileManager>>(Environment.get(),
                                                                            this);
  }
  std::unique_ptr<TBRNFileManager> CreateLargeFileManager() override {
    return std::make_unique<TextCallCountingFiles<TBRNEngineLargeOSFileManager>>(
        Environment.get(), this);
  }
};

struct TextStatementCallsTest : ::testing::Test {
  TextStatementCallsTest() {
    Session = std::make_unique<TBRNLocalSessionManager>(&Engine, false, false);
    Session->OpenSession("host", "Tester", "");
    Session->Login("Administrator", "GlenHarbor");
    Execute(*Session, "CREATE DATABASE Shop PATH 'shop'");
    Shop = static_cast<TBRNLocalDatabaseManager*>(Session->OpenDatabase("Shop", kBRNLockShared));
    Execute(*Shop, "CREATE TABLE Items (ID INTEGER PRIMARY KEY, Qty INTEGER, Name VARCHAR(20))");
    Execute(*Shop, "CREATE INDEX ByQty ON Items (Qty)");
    Execute(*Shop, "INSERT INTO Items VALUES (1, 10, 'one'), (2, 20, 'two'), (3, 30, 'three')");
  }
  ~TextStatementCallsTest() override {
    try {
      TBRNDatabaseManager* database = Shop;
      if (database != nullptr) Session->CloseDatabase(database);
    } catch (...) {
    }
  }

  std::vector<std::vector<std::string>> Rows(const std::string& sql) {
    PreparedStatement statement(*Shop, sql);
    return QueryWorkspace::RunPrepared(*statement.Get());
  }

  TempFolder Folder;
  ExecutionInstaller Installer;
  TextCallCountingEngine Engine{Folder.Path};
  std::unique_ptr<TBRNLocalSessionManager> Session;
  TBRNLocalDatabaseManager* Shop = nullptr;
};

TEST_F(TextStatementCallsTest, RepeatedChangesReadNeitherTheMarkNorTheHeadersAgain) {
  struct Kind {
    const char* Name;
    std::string (*Text)(int32_t);
  };
  const std::vector<Kind> kinds = {
      {"UPDATE", [](int32_t i) {
         return "UPDATE Items SET Qty = Qty + " + std::to_string(i) + " WHERE ID = 2";
       }},
      {"INSERT", [](int32_t i) {
         return "INSERT INTO Items VALUES (" + std::to_string(100 + i) + ", " + std::to_string(i) +
                ", 'new')";
       }},
      {"DELETE", [](int32_t i) {
         return "DELETE FROM Items WHERE ID = " + std::to_string(100 + i);
       }},
  };
  constexpr int32_t kRepeats = 8;
  for (const Kind& kind : kinds) {
    SCOPED_TRACE(kind.Name);
    // The first one may read what the session does not know yet.
    Execute(*Shop, kind.Text(0));
    const int64_t marks = Counts().MarkReads, headers = Counts().HeaderReads,
                  looks = Counts().JournalLooks;
    for (int32_t i = 1; i <= kRepeats; ++i) Execute(*Shop, kind.Text(i));
    EXPECT_EQ(Counts().MarkReads - marks, 0) << "the mark read again by a later flush";
    EXPECT_EQ(Counts().HeaderReads - headers, 0)
        << "headers read back that the last flush wrote";
    EXPECT_LE(Counts().JournalLooks - looks, kRepeats)
        << "more than one look for a statement journal per statement";
  }
  // What the statements did stands.
  EXPECT_EQ(Rows("SELECT Qty FROM Items WHERE ID = 2"),
            (std::vector<std::vector<std::string>>{{std::to_string(20 + 36)}}));
  EXPECT_EQ(Rows("SELECT COUNT(*) FROM Items"), (std::vector<std::vector<std::string>>{{"3"}}));
}

// Sessions of one process taking turns at a table: a flush takes the mark
// for standing when the write announced just before it was another
// session's flush that found it, so the sessions read it once between
// them, not at every turn. Once a commit with the operating-system flush
// ended the epoch, the next flush of the other session makes the mark
// again before it writes.
TEST_F(TextStatementCallsTest, SessionsTakingTurnsReadTheMarkOnceAndMakeItAgainAfterItsEnd) {
  auto other = std::make_unique<TBRNLocalSessionManager>(&Engine, false, false);
  other->OpenSession("host", "Other", "");
  other->Login("Administrator", "GlenHarbor");
  TBRNDatabaseManager* otherShop = other->OpenDatabase("Shop", kBRNLockShared);
  const std::string update = "UPDATE Items SET Qty = Qty + 1 WHERE ID = 2";
  auto markStands = [&] {
    for (const auto& entry : std::filesystem::directory_iterator(Folder.Path + "/shop"))
      if (entry.path().filename().string() == "Items.BRNTbl.Unsynced") return true;
    return false;
  };
  // Each session's first flush may read what it does not know yet.
  Execute(*Shop, update);
  Execute(*otherShop, update);
  const int64_t marks = Counts().MarkReads;
  for (int32_t i = 0; i < 8; ++i) {
    Execute(*Shop, update);
    Execute(*otherShop, update);
  }
  EXPECT_EQ(Counts().MarkReads - marks, 0) << "the mark read again at a session's turn";
  ASSERT_TRUE(markStands());

  TBRNStringsList tables;
  tables.Add("Items");
  otherShop->StartTransaction(tables, -1);
  Execute(*otherShop, update);
  otherShop->Commit(true, false);
  EXPECT_FALSE(markStands()) << "a commit with the operating-system flush left the epoch";
  Execute(*Shop, update);
  EXPECT_TRUE(markStands()) << "a flush after the epoch's end wrote without the mark";
  other->CloseDatabase(otherShop);
  EXPECT_EQ(Rows("SELECT Qty FROM Items WHERE ID = 2"),
            (std::vector<std::vector<std::string>>{{std::to_string(20 + 20)}}));
}

}  // namespace
}  // namespace brn::testing
