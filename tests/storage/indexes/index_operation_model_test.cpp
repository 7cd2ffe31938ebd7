// Index upkeep as row changes drive it: keys inserted inside open
// operations, nested in a statement's operation, inside a transaction, so
// that every page a change touches is dirty already. A third of the
// operations roll back, and a key that a unique index already holds fails
// half way and is rolled back too. After each step the tree must answer
// exactly what an ordered model holds: its walk, its key counts, and
// ContainsKey for keys present and absent. Keys come in several shapes
// (integers and texts, ascending and descending, NULLs, equal keys in item
// indexes, two columns), mostly at random and in runs past either end of
// the index (as a counter's arrive), on small pages, so that splits, new
// first keys and root changes come often, and a rollback must undo each of
// them: every page that was dirty before the rolled back change reads byte
// for byte as it did then.
#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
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

// One key column of a shape: an integer or a text, in either order.
struct ModelColumn {
  bool Text = false;
  bool Descending = false;
};

struct KeyShape {
  const char* Name;
  int32_t IndexType;
  std::vector<ModelColumn> Columns;
};

// A key value as the model orders it: NULL below every value, then the
// column's order; a descending column reverses the whole comparison.
struct ModelValue {
  bool Null = true;
  int64_t Number = 0;
  std::string Text;
};
using ModelKey = std::vector<ModelValue>;

class ModelKeyOrder {
 public:
  explicit ModelKeyOrder(const std::vector<ModelColumn>* columns) : columns_(columns) {}
  int Compare(const ModelKey& a, const ModelKey& b) const {
    for (size_t i = 0; i < a.size(); ++i) {
      int result = 0;
      if (a[i].Null || b[i].Null) {
        result = a[i].Null == b[i].Null ? 0 : (a[i].Null ? -1 : 1);
      } else if ((*columns_)[i].Text) {
        result = a[i].Text < b[i].Text ? -1 : (a[i].Text > b[i].Text ? 1 : 0);
      } else {
        result = a[i].Number < b[i].Number ? -1 : (a[i].Number > b[i].Number ? 1 : 0);
      }
      if (result != 0) return (*columns_)[i].Descending ? -result : result;
    }
    return 0;
  }
  // Keys in index order, equal keys by row.
  bool operator()(const std::pair<ModelKey, int32_t>& a,
                  const std::pair<ModelKey, int32_t>& b) const {
    int result = Compare(a.first, b.first);
    return result != 0 ? result < 0 : a.second < b.second;
  }

 private:
  const std::vector<ModelColumn>* columns_;
};

// Rows by number with their keys; a copy is the state a rollback returns
// to.
using ModelRows = std::map<int32_t, ModelKey>;

class IndexOperationModel : public ::testing::TestWithParam<KeyShape> {
 protected:
  void SetUp() override {
    host_.TransactionLock = true;
    // Small pages: a few keys fill a leaf.
    indexHost_.PageSize = 1024;
    std::vector<TBRNIndexKeyColumn> columns;
    for (const ModelColumn& column : GetParam().Columns) {
      columns.push_back(column.Text ? CharColumn(12, 0, column.Descending)
                                    : IntegerColumn(column.Descending));
    }
    indexHost_.Add("Shape", GetParam().IndexType, columns);
    file_ = std::make_unique<TestIndexFile>(&host_, &indexHost_, &files_);
    file_->OpenOrCreate();
    navigator_ = std::make_unique<TBRNIndexNavigator>(file_.get(), 0);
    key_ = std::make_unique<TBRNContainedIndexKeyValues>(navigator_->GetLayout());
  }
  void TearDown() override {
    key_.reset();
    navigator_.reset();
    file_.reset();
  }

  bool Unique() const { return navigator_->GetLayout().IsUnique(); }

  ModelKey RandomKey(std::mt19937& random) {
    std::uniform_int_distribution<int32_t> percent(0, 99);
    ModelKey key;
    for (const ModelColumn& column : GetParam().Columns) {
      ModelValue value;
      value.Null = percent(random) < 8;
      if (!value.Null && column.Text) {
        // Short texts of three letters repeat often.
        int32_t length = std::uniform_int_distribution<int32_t>(1, 5)(random);
        for (int32_t i = 0; i < length; ++i)
          value.Text += char('a' + std::uniform_int_distribution<int32_t>(0, 2)(random));
      } else if (!value.Null) {
        value.Number = std::uniform_int_distribution<int32_t>(-300, 300)(random);
      }
      key.push_back(value);
    }
    return key;
  }

  // A key past every other on one side: the first column gets a value
  // beyond the random ones (above them when high, else below), further out
  // at each call, the way a counter's values arrive. The other columns stay
  // random.
  ModelKey EdgeKey(std::mt19937& random, bool high) {
    ModelKey key = RandomKey(random);
    const int32_t step = ++edgeSteps_;
    ModelValue& first = key[0];
    first.Null = false;
    if (GetParam().Columns[0].Text) {
      // Random texts are of 'a' to 'c'; 'A' sorts below and 'd' above them.
      const std::string digits = std::to_string(high ? 10000 + step : 99999 - step);
      first.Text = (high ? "d" : "A") + digits;
    } else {
      first.Number = high ? 300 + step : -300 - step;
    }
    return key;
  }

  // The next key to insert: mostly random, sometimes a run of keys that
  // each go past one end of the index (so into its first or last leaf),
  // now and then the run's last key again (a duplicate there).
  ModelKey NextKey(std::mt19937& random) {
    std::uniform_int_distribution<int32_t> percent(0, 99);
    if (runLeft_ == 0 && percent(random) < 8) {
      runLeft_ = std::uniform_int_distribution<int32_t>(5, 40)(random);
      runHigh_ = percent(random) < 50;
      runKey_.reset();
    }
    if (runLeft_ == 0) return RandomKey(random);
    --runLeft_;
    if (!runKey_ || percent(random) >= 10) runKey_ = EdgeKey(random, runHigh_);
    return *runKey_;
  }

  TBRNContainedIndexKeyValues& Key(const ModelKey& key, int32_t row) {
    for (size_t i = 0; i < key.size(); ++i) {
      TBRNValue* value = key_->GetItem(int32_t(i));
      if (key[i].Null) {
        value->SetNull(true);
      } else if (GetParam().Columns[i].Text) {
        value->SetAsString(key[i].Text);
      } else {
        value->SetAsInteger(int32_t(key[i].Number));
      }
    }
    key_->SetRowID(row);
    return *key_;
  }

  bool ModelHolds(const ModelRows& rows, const ModelKey& key) const {
    ModelKeyOrder order(&GetParam().Columns);
    for (const auto& [row, held] : rows) {
      if (order.Compare(held, key) == 0) return true;
    }
    return false;
  }

  // The tree walked first to last against the model, the key count, and
  // ContainsKey for the model's keys and for random ones.
  void Check(const ModelRows& rows, std::mt19937& random, const std::string& when) {
    SCOPED_TRACE(when);
    ModelKeyOrder order(&GetParam().Columns);
    std::multiset<std::pair<ModelKey, int32_t>, ModelKeyOrder> sorted(order);
    for (const auto& [row, key] : rows) sorted.emplace(key, row);
    std::vector<int32_t> expected;
    for (const auto& entry : sorted) expected.push_back(entry.second);
    std::vector<int32_t> seen;
    bool restart = false;
    for (bool more = navigator_->First(restart); more; more = navigator_->Next(restart))
      seen.push_back(navigator_->GetRowNumber());
    ASSERT_FALSE(restart);
    ASSERT_EQ(seen, expected);
    file_->SelectIndex(0);
    EXPECT_EQ(file_->GetKeyCount(), int32_t(rows.size()));
    int32_t probes = 0;
    for (const auto& [row, key] : rows) {
      if (++probes > 40) break;
      EXPECT_TRUE(navigator_->ContainsKey(Key(key, 0))) << "row " << row;
    }
    for (int32_t i = 0; i < 40; ++i) {
      ModelKey key = RandomKey(random);
      EXPECT_EQ(navigator_->ContainsKey(Key(key, 0)), ModelHolds(rows, key)) << "probe " << i;
    }
    EXPECT_EQ(PinnedPages(*file_), 0);
  }

  // The bytes of every page the cache holds changed since it was read,
  // with its header fields written into them as a flush writes them.
  using PageBytes = std::map<int32_t, std::vector<uint8_t>>;
  PageBytes DirtyPages() const {
    PageBytes pages;
    for (int32_t block = 1; block <= file_->GetBlockCount(); ++block) {
      TBRNTableFileBuffer* buffer = file_->FindBuffer(block);
      if (buffer == nullptr || !buffer->Modified) continue;
      buffer->WriteHeader();
      pages[block].assign(buffer->Data(), buffer->Data() + buffer->GetSize());
    }
    return pages;
  }
  // A rollback puts every page it finds dirty back byte for byte, the
  // bytes past a page's used end included, whatever part of a page its
  // image kept.
  void ExpectRestored(const PageBytes& before, const std::string& when) {
    for (const auto& [block, bytes] : before) {
      TBRNTableFileBuffer* buffer = file_->FindBuffer(block);
      ASSERT_NE(buffer, nullptr) << when << ": page " << block << " left the cache";
      buffer->WriteHeader();
      ASSERT_TRUE(std::equal(bytes.begin(), bytes.end(), buffer->Data(),
                             buffer->Data() + buffer->GetSize()))
          << when << ": page " << block << " differs";
    }
  }

  TempFolder temp_;
  TBRNOSFileManager files_{nullptr};
  FakeHost host_{temp_.Path, "Model"};
  FakeIndexHost indexHost_;
  std::unique_ptr<TestIndexFile> file_;
  std::unique_ptr<TBRNIndexNavigator> navigator_;
  std::unique_ptr<TBRNContainedIndexKeyValues> key_;
  int32_t edgeSteps_ = 0;
  int32_t runLeft_ = 0;
  bool runHigh_ = false;
  std::optional<ModelKey> runKey_;
};

TEST_P(IndexOperationModel, RolledBackAndCommittedChangesMatchAnOrderedModel) {
  std::mt19937 random(20261212);
  std::uniform_int_distribution<int32_t> percent(0, 99);
  ModelRows rows;
  int32_t nextRow = 1;
  int32_t rollbacks = 0;
  int32_t refused = 0;
  file_->BeginTransaction();
  for (int32_t step = 1; step <= 1000; ++step) {
    ModelRows statement = rows;
    const PageBytes beforeStatement = DirtyPages();
    bool statementRolledBack = false;
    {
      TBRNTableOperation outer(file_.get());
      for (int32_t change = 0; change < 2; ++change) {
        ModelRows inner = statement;
        const PageBytes beforeChange = DirtyPages();
        std::optional<TBRNTableOperation> operation(std::in_place, file_.get());
        bool failed = false;
        const int32_t count = std::uniform_int_distribution<int32_t>(1, 3)(random);
        for (int32_t k = 0; k < count && !failed; ++k) {
          if (inner.size() < 30 || percent(random) < 65) {
            ModelKey key = NextKey(random);
            const int32_t row = nextRow++;
            const bool duplicate = Unique() && ModelHolds(inner, key);
            ASSERT_EQ(navigator_->ContainsKey(Key(key, 0)), ModelHolds(inner, key))
                << "step " << step;
            try {
              navigator_->InsertKeyInOperation(Key(key, row), row);
              ASSERT_FALSE(duplicate) << "step " << step << ": a duplicate went in";
              inner[row] = key;
            } catch (const EBRNException&) {
              ASSERT_TRUE(duplicate) << "step " << step << ": a new key was refused";
              failed = true;
              ++refused;
            }
          } else {
            auto it = inner.begin();
            std::advance(it, std::uniform_int_distribution<size_t>(0, inner.size() - 1)(random));
            navigator_->DeleteKey(Key(it->second, it->first));
            inner.erase(it);
          }
        }
        if (failed || percent(random) < 33) {
          ++rollbacks;
          operation.reset();
          ExpectRestored(beforeChange, "change of step " + std::to_string(step));
          if (HasFatalFailure()) return;
          continue;
        }
        operation->Commit();
        statement = std::move(inner);
      }
      if (percent(random) < 10) {
        ++rollbacks;
        statementRolledBack = true;
      } else {
        outer.Commit();
        rows = std::move(statement);
      }
    }
    if (statementRolledBack) {
      ExpectRestored(beforeStatement, "statement of step " + std::to_string(step));
      if (HasFatalFailure()) return;
    }
    if (step % 100 == 0) {
      Check(rows, random, "step " + std::to_string(step));
      if (HasFatalFailure()) return;
    }
    if (step % 500 == 0) {
      CommitFlushAndVerify(*file_, host_);
    }
  }
  file_->CommitTransaction(false, false);
  Check(rows, random, "at the end");
  // The load took the paths it is meant to: rollbacks, and refused
  // duplicates where the index is unique.
  EXPECT_GT(rollbacks, 200);
  if (Unique()) {
    EXPECT_GT(refused, 10);
  }
}

const KeyShape kShapes[] = {
    {"IntegerPrimary", kIndexPrimaryKey, {{false, false}}},
    {"DescendingIntegerPrimary", kIndexPrimaryKey, {{false, true}}},
    {"TextOrdinary", kIndexOrdinary, {{true, false}}},
    {"DescendingTextUnique", kIndexUnique, {{true, true}}},
    {"IntegerAndDescendingText", kIndexOrdinary, {{false, false}, {true, true}}},
    {"TextAndIntegerPrimary", kIndexPrimaryKey, {{true, false}, {false, true}}},
};

INSTANTIATE_TEST_SUITE_P(Shapes, IndexOperationModel, ::testing::ValuesIn(kShapes),
                         [](const ::testing::TestParamInfo<KeyShape>& info) {
                           return std::string(info.param.Name);
                         });

}  // namespace
}  // namespace brn::testing
