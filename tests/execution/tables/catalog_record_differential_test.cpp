// The catalog file a commit writes against the catalog serialised afresh:
// a seeded random run of catalog statements (tables, columns, constraints,
// indexes, views, triggers, functions, procedures, grants, renames and
// drops), after each of which the body of the catalog file must hold, byte
// for byte, what every object of the catalog writes when none of them
// reuses the record it kept from an earlier commit. A change that reaches
// an object without telling it keeps its old record and fails here.
#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "execution/execution_test_support.h"
#include "foundation/core/memory_stream.h"
#include "metadata/catalog/catalog.h"
#include "metadata/config/config_file.h"

namespace brn::testing {
namespace {

struct RecordTable {
  std::string Name;
  std::vector<std::string> Added;  // columns added by ALTER TABLE
  std::vector<std::string> Indexes;
  std::vector<std::string> Triggers;
  bool Keyed = false;
};

// The state the generator draws its statements from. Statements may still
// fail (a view or routine that uses what is dropped): a failure leaves the
// catalog as it was, and the model follows only the statements that ran.
class RecordWorld {
 public:
  explicit RecordWorld(uint32_t seed) : random_(seed) {}

  // The next statement, and what the model becomes when it runs.
  std::string Next(std::function<void()>& onSuccess) {
    onSuccess = [] {};
    const int32_t kind = draw(tables_.empty() ? 1 : 20);
    if (kind == 0 || tables_.empty()) {
      const std::string name = "T" + std::to_string(counter_++);
      onSuccess = [this, name] { tables_.push_back({name, {}, {}, {}, false}); };
      return "CREATE TABLE " + name + " (ID INTEGER, Name VARCHAR(20), Qty INTEGER)";
    }
    const size_t at = size_t(draw(int32_t(tables_.size())));
    RecordTable& table = tables_[at];
    const std::string& t = table.Name;
    const std::string tag = std::to_string(counter_++);
    switch (kind) {
      case 1:
        onSuccess = [this, at] { tables_.erase(tables_.begin() + std::ptrdiff_t(at)); };
        return "DROP TABLE " + t;
      case 2: {
        const std::string index = "I" + tag;
        onSuccess = [&table, index] { table.Indexes.push_back(index); };
        return "CREATE INDEX " + index + " ON " + t + (draw(2) ? " (Qty)" : " (Name, ID)");
      }
      case 3:
        if (table.Indexes.empty()) break;
        {
          const size_t i = size_t(draw(int32_t(table.Indexes.size())));
          const std::string index = table.Indexes[i];
          if (draw(2) == 0) {
            onSuccess = [&table, i] {
              table.Indexes.erase(table.Indexes.begin() + std::ptrdiff_t(i));
            };
            return "DROP INDEX " + index + " FROM " + t;
          }
          const std::string renamed = "J" + tag;
          onSuccess = [&table, i, renamed] { table.Indexes[i] = renamed; };
          return "RENAME INDEX " + index + " ON " + t + " TO " + renamed;
        }
      case 4: {
        const std::string column = "C" + tag;
        onSuccess = [&table, column] { table.Added.push_back(column); };
        return "ALTER TABLE " + t + " ADD COLUMN " + column + " INTEGER";
      }
      case 5:
        if (table.Added.empty()) break;
        {
          const std::string column = table.Added.back();
          onSuccess = [&table] { table.Added.pop_back(); };
          return "ALTER TABLE " + t + " DROP COLUMN " + column;
        }
      case 6:
        return "ALTER TABLE " + t + " DESCRIPTION 'd" + tag + "'";
      case 7: {
        const std::string renamed = "R" + tag;
        onSuccess = [&table, renamed] { table.Name = renamed; };
        return "RENAME TABLE " + t + " TO " + renamed;
      }
      case 8: {
        const std::string view = "V" + tag;
        onSuccess = [this, view] { views_.push_back(view); };
        return "CREATE VIEW " + view + " AS SELECT ID, Name FROM " + t +
               (draw(2) ? " WHERE Qty > " + tag : "");
      }
      case 9:
        if (views_.empty()) break;
        {
          const size_t v = size_t(draw(int32_t(views_.size())));
          const std::string view = views_[v];
          if (draw(2) == 0) {
            onSuccess = [this, v] { views_.erase(views_.begin() + std::ptrdiff_t(v)); };
            return "DROP VIEW " + view;
          }
          return "ALTER VIEW " + view + " AS SELECT ID FROM " + t + " DESCRIPTION 'w" + tag + "'";
        }
      case 10: {
        const std::string trigger = "G" + tag;
        onSuccess = [&table, trigger] { table.Triggers.push_back(trigger); };
        return "CREATE TRIGGER " + trigger + " BEFORE INSERT ON " + t +
               " BEGIN SET NEWROW.Qty = " + tag + "; END";
      }
      case 11:
        if (table.Triggers.empty()) break;
        {
          const std::string trigger = table.Triggers.back();
          onSuccess = [&table] { table.Triggers.pop_back(); };
          return "DROP TRIGGER " + trigger + " FROM " + t;
        }
      case 12: {
        const std::string function = "F" + tag;
        onSuccess = [this, function] { functions_.push_back(function); };
        return "CREATE FUNCTION " + function + "(IN n INTEGER) RETURNS INTEGER BEGIN RETURN n + " +
               tag + "; END";
      }
      case 13:
        if (functions_.empty()) break;
        {
          const size_t f = size_t(draw(int32_t(functions_.size())));
          const std::string function = functions_[f];
          if (draw(2) == 0) {
            onSuccess = [this, f] { functions_.erase(functions_.begin() + std::ptrdiff_t(f)); };
            return "DROP FUNCTION " + function;
          }
          const std::string renamed = "H" + tag;
          onSuccess = [this, f, renamed] { functions_[f] = renamed; };
          return "RENAME FUNCTION " + function + " TO " + renamed;
        }
      case 14: {
        const std::string procedure = "P" + tag;
        onSuccess = [this, procedure] { procedures_.push_back(procedure); };
        return "CREATE PROCEDURE " + procedure + " () BEGIN INSERT INTO " + t + " (ID) VALUES (" +
               tag + "); END";
      }
      case 15:
        if (procedures_.empty()) break;
        {
          const size_t p = size_t(draw(int32_t(procedures_.size())));
          const std::string procedure = procedures_[p];
          if (draw(2) == 0) {
            onSuccess = [this, p] { procedures_.erase(procedures_.begin() + std::ptrdiff_t(p)); };
            return "DROP PROCEDURE " + procedure;
          }
          const std::string renamed = "Q" + tag;
          onSuccess = [this, p, renamed] { procedures_[p] = renamed; };
          return "RENAME PROCEDURE " + procedure + " TO " + renamed;
        }
      case 16:
        if (table.Keyed) break;
        onSuccess = [&table] { table.Keyed = true; };
        return "ALTER TABLE " + t + " ADD CONSTRAINT K" + tag + " PRIMARY KEY (ID)";
      case 17:
        if (table.Indexes.empty()) break;
        return "ALTER INDEX " + table.Indexes.front() + " ON " + t + " (Qty DESC, ID)";
      case 18:
        return std::string(draw(2) ? "GRANT SELECT, INSERT ON TABLE " : "REVOKE INSERT ON TABLE ") +
               t + (draw(2) ? " TO Public" : " FROM Public");
      case 19:
        return "ALTER TABLE " + t + " ALTER COLUMN Name DESCRIPTION 'n" + tag + "'";
      default:
        break;
    }
    // Nothing to work on for that kind: a table more.
    const std::string name = "T" + tag;
    onSuccess = [this, name] { tables_.push_back({name, {}, {}, {}, false}); };
    return "CREATE TABLE " + name + " (ID INTEGER, Name VARCHAR(20), Qty INTEGER)";
  }

 private:
  int32_t draw(int32_t below) {
    return int32_t(std::uniform_int_distribution<int32_t>(0, below - 1)(random_));
  }

  std::mt19937 random_;
  int32_t counter_ = 0;
  std::vector<RecordTable> tables_;
  std::vector<std::string> views_;
  std::vector<std::string> functions_;
  std::vector<std::string> procedures_;
};

struct CatalogRecordDifferentialTest : StatementTest {
  void SetUp() override {
    Execute(*Session, "CREATE DATABASE Shop PATH 'shop'");
    Db = static_cast<TBRNLocalDatabaseManager*>(Session->OpenDatabase("Shop", kBRNLockShared));
  }

  // The body of the catalog file as the last commit left it.
  std::string StoredBody() {
    const std::string bytes = FileBytes(Db->CatalogManager->GetFileName());
    EXPECT_GE(bytes.size(), size_t(kConfigFileHeaderSize));
    return bytes.size() < size_t(kConfigFileHeaderSize) ? std::string()
                                                        : bytes.substr(kConfigFileHeaderSize);
  }

  // The catalog serialised with every kept record dropped first, padded as
  // the file stores it.
  std::string FreshBody() {
    TBRNCatalog& catalog = *Db->Catalog;
    const bool modified = catalog.Modified;
    catalog.ForgetStoredRecords();
    TBRNMemoryStream stream;
    catalog.SaveToStream(stream, false);
    catalog.Modified = modified;
    std::string body(reinterpret_cast<const char*>(stream.GetMemory()), size_t(stream.GetSize()));
    body.resize((body.size() + 7) / 8 * 8, '\0');
    return body;
  }

  TBRNLocalDatabaseManager* Db = nullptr;
};

TEST_F(CatalogRecordDifferentialTest, EveryCommitWritesWhatAFreshSerialisationWrites) {
  constexpr int32_t kStatements = 200;
  RecordWorld world(20261217);
  int32_t ran = 0;
  for (int32_t step = 0; step < kStatements; ++step) {
    std::function<void()> onSuccess;
    const std::string sql = world.Next(onSuccess);
    const auto [code, message] = Outcome([&] { Execute(*Db, sql); });
    if (code == 0) {
      onSuccess();
      ++ran;
    }
    // After a failed statement too: its cancel reloads the catalog.
    ASSERT_EQ(StoredBody(), FreshBody())
        << "after statement " << step << ": " << sql << " (" << code << " " << message << ")";
  }
  // Most statements change the catalog, or the run proves little.
  EXPECT_GE(ran, kStatements * 3 / 4);
}

}  // namespace
}  // namespace brn::testing
