// Keys that mostly come in order, as a bulk insert's rows bring them: a
// unique index on a counter and an item index on a value that climbs,
// repeats and sometimes falls back, both in one file, each written through
// two navigators at random (as a table's own navigator and a cursor's).
// Every row is checked and inserted as a row insert does it (ContainsKey on
// the unique index, then the keys inside the row's operation, nested in a
// statement's); rows and statements roll back at random, the last row is
// deleted now and then, and a key of the unique index that is already
// there must be refused. After each round both trees must answer what an
// ordered model holds: their walks, key counts, and ContainsKey for the
// keys around the end of each index, where the answers come from the last
// leaf alone.
#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/text/exception.h"
#include "metadata/catalog/indexes.h"
#include "storage/files/table_file_set.h"
#include "storage/indexes/index_file_test_support.h"

namespace brn::testing {
namespace {

struct AppendedRowKeys {
  int32_t Id = 0;
  int32_t Value = 0;
};
using AppendedRows = std::map<int32_t, AppendedRowKeys>;

constexpr int32_t kAppendIdIndex = 0;
constexpr int32_t kAppendValueIndex = 1;

class IndexAppendModel : public ::testing::Test {
 protected:
  void SetUp() override {
    host_.TransactionLock = true;
    // Small pages: a leaf fills after a few dozen keys.
    indexHost_.PageSize = 1024;
    indexHost_.Add("Id", kIndexPrimaryKey, {IntegerColumn()});
    indexHost_.Add("Value", kIndexOrdinary, {IntegerColumn()});
    file_ = std::make_unique<TestIndexFile>(&host_, &indexHost_, &files_);
    file_->OpenOrCreate();
    for (int32_t index = 0; index < 2; ++index) {
      for (int32_t copy = 0; copy < 2; ++copy)
        navigators_[index][copy] = std::make_unique<TBRNIndexNavigator>(file_.get(), index);
      keys_[index] =
          std::make_unique<TBRNContainedIndexKeyValues>(navigators_[index][0]->GetLayout());
    }
  }
  void TearDown() override {
    for (auto& index : navigators_)
      for (auto& navigator : index) navigator.reset();
    for (auto& key : keys_) key.reset();
    file_.reset();
  }

  TBRNIndexNavigator& Navigator(int32_t index) {
    return *navigators_[index][std::uniform_int_distribution<int32_t>(0, 1)(random_)];
  }
  TBRNContainedIndexKeyValues& Key(int32_t index, int32_t value, int32_t row) {
    keys_[index]->GetItem(0)->SetAsInteger(value);
    keys_[index]->SetRowID(row);
    return *keys_[index];
  }
  static bool HoldsId(const AppendedRows& rows, int32_t id) {
    for (const auto& [row, keys] : rows)
      if (keys.Id == id) return true;
    return false;
  }
  static bool HoldsValue(const AppendedRows& rows, int32_t value) {
    for (const auto& [row, keys] : rows)
      if (keys.Value == value) return true;
    return false;
  }

  // Both walks against the model, the key counts, and ContainsKey for the
  // keys at and around the end of each index and a few below it.
  void Check(const AppendedRows& rows, const std::string& when) {
    SCOPED_TRACE(when);
    for (int32_t index = 0; index < 2; ++index) {
      std::set<std::pair<int32_t, int32_t>> sorted;
      for (const auto& [row, keys] : rows)
        sorted.emplace(index == kAppendIdIndex ? keys.Id : keys.Value, row);
      std::vector<int32_t> expected;
      for (const auto& entry : sorted) expected.push_back(entry.second);
      std::vector<int32_t> seen;
      bool restart = false;
      TBRNIndexNavigator& navigator = Navigator(index);
      for (bool more = navigator.First(restart); more; more = navigator.Next(restart))
        seen.push_back(navigator.GetRowNumber());
      ASSERT_FALSE(restart);
      ASSERT_EQ(seen, expected) << "index " << index;
      file_->SelectIndex(index);
      EXPECT_EQ(file_->GetKeyCount(), int32_t(rows.size())) << "index " << index;
      const int32_t last = sorted.empty() ? 0 : sorted.rbegin()->first;
      for (int32_t probe = last - 3; probe <= last + 2; ++probe) {
        const bool held = index == kAppendIdIndex ? HoldsId(rows, probe) : HoldsValue(rows, probe);
        EXPECT_EQ(Navigator(index).ContainsKey(Key(index, probe, 0)), held)
            << "index " << index << " key " << probe;
      }
      for (int32_t i = 0; i < 10; ++i) {
        const int32_t probe = std::uniform_int_distribution<int32_t>(-5, last + 5)(random_);
        const bool held = index == kAppendIdIndex ? HoldsId(rows, probe) : HoldsValue(rows, probe);
        EXPECT_EQ(Navigator(index).ContainsKey(Key(index, probe, 0)), held)
            << "index " << index << " key " << probe;
      }
    }
    EXPECT_EQ(PinnedPages(*file_), 0);
  }

  std::mt19937 random_{20261213};
  TempFolder temp_;
  TBRNOSFileManager files_{nullptr};
  FakeHost host_{temp_.Path, "Append"};
  FakeIndexHost indexHost_;
  std::unique_ptr<TestIndexFile> file_;
  std::unique_ptr<TBRNIndexNavigator> navigators_[2][2];
  std::unique_ptr<TBRNContainedIndexKeyValues> keys_[2];
};

TEST_F(IndexAppendModel, KeysMostlyInOrderInTwoIndexesOfOneFileMatchAnOrderedModel) {
  std::uniform_int_distribution<int32_t> percent(0, 99);
  AppendedRows rows;
  int32_t nextRow = 1;
  int32_t nextId = 1;
  int32_t lastValue = 0;
  int32_t refused = 0;
  int32_t rollbacks = 0;
  file_->BeginTransaction();
  for (int32_t step = 1; step <= 1200; ++step) {
    AppendedRows statement = rows;
    {
      TBRNTableOperation outer(file_.get());
      const int32_t count = std::uniform_int_distribution<int32_t>(1, 4)(random_);
      for (int32_t change = 0; change < count; ++change) {
        AppendedRows inner = statement;
        TBRNTableOperation operation(file_.get());
        const int32_t kind = percent(random_);
        if (kind < 8 && !inner.empty()) {
          // The row with the last ID goes: its key ended the index.
          auto it = inner.begin();
          for (auto at = inner.begin(); at != inner.end(); ++at)
            if (at->second.Id > it->second.Id) it = at;
          Navigator(kAppendIdIndex).DeleteKey(Key(kAppendIdIndex, it->second.Id, it->first));
          Navigator(kAppendValueIndex).DeleteKey(Key(kAppendValueIndex, it->second.Value, it->first));
          inner.erase(it);
        } else {
          // Mostly the next ID; now and then the last one again (refused:
          // it ends the index), one used before (refused unless it was
          // deleted) or one further on.
          int32_t id = nextId;
          if (kind < 12 && !inner.empty()) {
            id = 0;
            for (const auto& [at, keys] : inner) id = std::max(id, keys.Id);
          } else if (kind < 18) {
            id = std::uniform_int_distribution<int32_t>(1, nextId)(random_);
          } else if (kind < 22) {
            id = nextId + std::uniform_int_distribution<int32_t>(1, 40)(random_);
          }
          nextId = std::max(nextId, id + 1);
          // Values climb, repeat the last one, or fall back.
          const int32_t shape = percent(random_);
          const int32_t value =
              shape < 50   ? ++lastValue
              : shape < 80 ? lastValue
                           : std::uniform_int_distribution<int32_t>(0, lastValue)(random_);
          const int32_t row = nextRow++;
          const bool duplicate = HoldsId(inner, id);
          ASSERT_EQ(Navigator(kAppendIdIndex).ContainsKey(Key(kAppendIdIndex, id, 0)), duplicate)
              << "step " << step << " id " << id;
          try {
            Navigator(kAppendIdIndex).InsertKeyInOperation(Key(kAppendIdIndex, id, row), row);
            ASSERT_FALSE(duplicate) << "step " << step << ": a duplicate went in";
          } catch (const EBRNException&) {
            ASSERT_TRUE(duplicate) << "step " << step << ": a new key was refused";
            ++refused;
            ++rollbacks;
            continue;  // The row's operation rolls back.
          }
          Navigator(kAppendValueIndex).InsertKeyInOperation(Key(kAppendValueIndex, value, row), row);
          inner[row] = AppendedRowKeys{id, value};
        }
        if (percent(random_) < 15) {
          ++rollbacks;
          continue;
        }
        operation.Commit();
        statement = std::move(inner);
      }
      if (percent(random_) < 5) {
        ++rollbacks;
      } else {
        outer.Commit();
        rows = std::move(statement);
      }
    }
    if (step % 100 == 0) {
      Check(rows, "step " + std::to_string(step));
      if (HasFatalFailure()) return;
    }
    if (step % 600 == 0) {
      CommitFlushAndVerify(*file_, host_);
    }
  }
  file_->CommitTransaction(false, false);
  Check(rows, "at the end");
  // The load took the paths it is meant to: many leaves, rollbacks of
  // appended keys, refused duplicates.
  EXPECT_GT(rows.size(), 1500u);
  EXPECT_GT(rollbacks, 300);
  EXPECT_GT(refused, 100);
}

}  // namespace
}  // namespace brn::testing
