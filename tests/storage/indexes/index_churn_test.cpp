// Index trees under a mixed load: inserts, deletes and key changes of rows
// in two indexes over variable-length text and one over integers, in one
// file, with and without transactions. After every hundred operations each
// tree is walked, read over a range and verified, and compared with a plain
// ordered model of what it must hold.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "storage/indexes/index_file_test_support.h"

namespace brn::testing {
namespace {

// A row's key in each index: two texts and an integer.
struct ChurnRow {
  // Each field keys exactly one tree: First feeds ByFirst, Second feeds BySecond and Number feeds
  // ByNumber, as Key picks them by index 0, 1 or 2.
  std::string First;
  std::string Second;
  int32_t Number = 0;
};

using ChurnModel = std::multimap<std::string, int32_t>;
using ChurnIntModel = std::multimap<int32_t, int32_t>;

// The operation count, raisable through BRN_INDEX_CHURN_OPERATIONS.
int32_t churnOperations() {
  const char* text = std::getenv("BRN_INDEX_CHURN_OPERATIONS");
  // atoi answers 0 for text that is no number, so an unset, non-numeric, zero or negative value
  // all fall back to 4000; for example "-5" gives 4000.
  int32_t count = text != nullptr ? std::atoi(text) : 0;
  return count > 0 ? count : 4000;
}

// The parameter picks the mode: false opens the file under an exclusive lock, true under a
// transaction lock with transactions begun, committed and rolled back at random.
class IndexChurn : public ::testing::TestWithParam<bool> {
 protected:
  // Text draws key lengths from 1 up to these, and the text columns get the same widths, so every
  // drawn key fits its column.
  static constexpr int32_t kFirstLength = 80;
  static constexpr int32_t kSecondLength = 30;

  void SetUp() override {
    transactions_ = GetParam();
    host_.ExclusiveLock = !transactions_;
    host_.TransactionLock = transactions_;
    // Small pages: a few keys fill a leaf, so that splits, merges and pages
    // freed and taken again come often.
    indexHost_.PageSize = 1024;
    indexHost_.Add("ByFirst", 0, {CharColumn(kFirstLength)});
    indexHost_.Add("BySecond", 0, {CharColumn(kSecondLength)});
    indexHost_.Add("ByNumber", 0, {IntegerColumn()});
    // The navigators made below take indexes 0 to 2 in the order of the Add calls, so navigator i
    // serves ByFirst, BySecond and ByNumber in turn.
    file_ = std::make_unique<TestIndexFile>(&host_, &indexHost_, &files_);
    file_->OpenOrCreate();
    for (int32_t i = 0; i < 3; ++i)
      navigators_.push_back(std::make_unique<TBRNIndexNavigator>(file_.get(), i));
  }
  void TearDown() override {
    // The navigators were built on file_.get(), so they go before the file they point at.
    navigators_.clear();
    file_.reset();
  }

  std::string Text(std::mt19937& random, int32_t maxLength) {
    // A small alphabet and short keys now and then give equal keys, whose
    // items then spread over several rows.
    std::uniform_int_distribution<int32_t> length(1, maxLength);
    std::uniform_int_distribution<int32_t> letter(0, 3);
    int32_t n = length(random);
    std::string text;
    for (int32_t i = 0; i < n; ++i) text += char('a' + letter(random));
    return text;
  }

  // keys_ must already hold a key for each index, as the test body fills it before the first
  // operation.
  TBRNContainedIndexKeyValues& Key(int32_t index, const ChurnRow& row, int32_t rowNumber) {
    TestKey& key = *keys_[size_t(index)];
    if (index == 0) return key.Text(row.First, rowNumber).Get();
    if (index == 1) return key.Text(row.Second, rowNumber).Get();
    return key.Int(row.Number, rowNumber).Get();
  }

  // Every tree walked first to last, and a range from a middle key read
  // forward and backward, against the models; then, outside a transaction,
  // the file flushed and verified.
  void Check(const std::vector<ChurnModel>& texts, const ChurnIntModel& numbers,
             const std::string& when, bool verify) {
    SCOPED_TRACE(when);
    for (int32_t i = 0; i < 3; ++i) {
      std::vector<std::pair<std::string, int32_t>> expected;
      if (i < 2) {
        for (const auto& [key, row] : texts[size_t(i)]) expected.emplace_back(key, row);
      } else {
        // Integer keys become text so that they compare with what GetAsString reports for the
        // tree's items.
        for (const auto& [key, row] : numbers) expected.emplace_back(std::to_string(key), row);
      }
      std::vector<std::pair<std::string, int32_t>> seen;
      TBRNIndexNavigator& navigator = *navigators_[size_t(i)];
      bool restart = false;
      for (bool more = navigator.First(restart); more; more = navigator.Next(restart)) {
        const TBRNIndexKey& key = navigator.GetCurrentKey();
        seen.emplace_back(key.GetItem(0)->GetAsString(), navigator.GetRowNumber());
      }
      // A walk that had to restart would not be a plain first-to-last read, so it counts as a
      // failure.
      ASSERT_FALSE(restart);
      if (i == 2) {
        // Integers order as numbers, the model's keys as text.
        std::sort(expected.begin(), expected.end(), [](const auto& a, const auto& b) {
          // Sorting by number keeps the tree's order where text would not: 9 comes before 10,
          // though "10" sorts before "9".
          return std::make_pair(std::stoi(a.first), a.second) <
                 std::make_pair(std::stoi(b.first), b.second);
        });
      } else {
        // The multimaps keep equal keys in insertion order, and key changes re-insert rows, so
        // sorting by key and row number gives the order the trees hold them in.
        std::sort(expected.begin(), expected.end());
      }
      ASSERT_EQ(seen, expected) << "index " << i;
      if (expected.empty()) continue;
      // From the middle key to the end, then back to the start.
      size_t middle = expected.size() / 2;
      // The search key carries no row number, and FindKey is expected to land on the first item
      // with that key.
      TestKey from(navigator.GetLayout());
      if (i < 2) {
        from.Text(expected[middle].first);
      } else {
        from.Int(std::stoi(expected[middle].first));
      }
      EXPECT_EQ(navigator.FindKey(from.Get(), 0, restart, false), 0) << "index " << i;
      size_t first = middle;
      while (first > 0 && expected[first - 1].first == expected[middle].first) --first;
      size_t at = first;
      // FindKey has already placed the navigator on an item, so the loop begins with more set to
      // true.
      for (bool more = true; more; more = navigator.Next(restart)) {
        ASSERT_LT(at, expected.size()) << "index " << i;
        EXPECT_EQ(navigator.GetRowNumber(), expected[at].second) << "index " << i;
        ++at;
      }
      EXPECT_EQ(at, expected.size()) << "index " << i;
      EXPECT_EQ(navigator.FindKey(from.Get(), 0, restart, false), 0) << "index " << i;
      at = first;
      for (bool more = true; more; more = navigator.Prior(restart)) {
        EXPECT_EQ(navigator.GetRowNumber(), expected[at].second) << "index " << i;
        // Stopping at 0 keeps the unsigned position from wrapping below zero.
        if (at == 0) break;
        --at;
      }
      EXPECT_EQ(at, 0u) << "index " << i;
      file_->SelectIndex(i);
      // The header's key count must agree with the walk as well as the items.
      EXPECT_EQ(file_->GetKeyCount(), int32_t(expected.size())) << "index " << i;
    }
    // Every walk and search must have released the pages it pinned.
    EXPECT_EQ(PinnedPages(*file_), 0);
    if (!verify) return;
    // The file verifies as it stands on disk.
    file_->Flush(false);
    host_.Log.clear();
    bool errors = false;
    EXPECT_TRUE(file_->Verify(errors, false));
    EXPECT_FALSE(errors);
    EXPECT_EQ(host_.Log, std::vector<std::string>{});
  }

  bool transactions_ = false;
  TempFolder temp_;
  TBRNOSFileManager files_{nullptr};
  FakeHost host_{temp_.Path, "Churn"};
  FakeIndexHost indexHost_;
  std::unique_ptr<TestIndexFile> file_;
  std::vector<std::unique_ptr<TBRNIndexNavigator>> navigators_;
  std::vector<std::unique_ptr<TestKey>> keys_;
};

TEST_P(IndexChurn, InsertsDeletesAndKeyChangesMatchAnOrderedModel) {
  for (int32_t i = 0; i < 3; ++i)
    keys_.push_back(std::make_unique<TestKey>(navigators_[size_t(i)]->GetLayout()));
  const int32_t operations = churnOperations();
  // A fixed seed makes every run take the same operations, so a failure repeats.
  std::mt19937 random(20261211);
  std::vector<ChurnModel> texts(2);
  ChurnIntModel numbers;
  std::map<int32_t, ChurnRow> rows;
  // The state a rollback returns to.
  std::vector<ChurnModel> savedTexts;
  ChurnIntModel savedNumbers;
  std::map<int32_t, ChurnRow> savedRows;
  int32_t nextRow = 1;
  bool inTransaction = false;
  std::chrono::steady_clock::duration modelTime{};
  std::chrono::steady_clock::duration indexTime{};
  using Clock = std::chrono::steady_clock;

  // Only the item with this row number goes, among any items with an equal key; a missing item
  // records a failure and returns from the lambda.
  auto eraseItem = [](auto& model, const auto& key, int32_t row) {
    auto [begin, end] = model.equal_range(key);
    for (auto it = begin; it != end; ++it) {
      if (it->second == row) {
        model.erase(it);
        return;
      }
    }
    FAIL() << "model lacks row " << row;
  };
  std::uniform_int_distribution<int32_t> percent(0, 99);
  for (int32_t n = 1; n <= operations; ++n) {
    try {
      // Outside a transaction, one operation in five begins one and copies the models, so a
      // rollback can restore them.
      if (transactions_ && !inTransaction && percent(random) < 20) {
        file_->BeginTransaction();
        inTransaction = true;
        savedTexts = texts;
        savedNumbers = numbers;
        savedRows = rows;
      }
      int32_t choice = percent(random);
      // While fewer than 20 rows exist every operation inserts; after that choice 0 to 44 inserts,
      // 45 to 69 deletes and 70 to 99 changes a key.
      if (rows.size() < 20 || choice < 45) {
        ChurnRow row{Text(random, kFirstLength), Text(random, kSecondLength),
                     std::uniform_int_distribution<int32_t>(0, 300)(random)};
        int32_t number = nextRow++;
        Clock::time_point start = Clock::now();
        // Only the index calls fall inside the first timed span; the model updates are timed
        // apart.
        for (int32_t i = 0; i < 3; ++i)
          navigators_[size_t(i)]->InsertKey(Key(i, row, number), number);
        Clock::time_point middle = Clock::now();
        texts[0].emplace(row.First, number);
        texts[1].emplace(row.Second, number);
        numbers.emplace(row.Number, number);
        rows[number] = row;
        modelTime += Clock::now() - middle;
        indexTime += middle - start;
      } else {
        auto it = rows.begin();
        // The row is picked uniformly from the map, which holds at least 20 rows here.
        std::advance(it, std::uniform_int_distribution<size_t>(0, rows.size() - 1)(random));
        int32_t number = it->first;
        ChurnRow& row = it->second;
        if (choice < 70) {
          Clock::time_point start = Clock::now();
          for (int32_t i = 0; i < 3; ++i) navigators_[size_t(i)]->DeleteKey(Key(i, row, number));
          Clock::time_point middle = Clock::now();
          eraseItem(texts[0], row.First, number);
          eraseItem(texts[1], row.Second, number);
          eraseItem(numbers, row.Number, number);
          rows.erase(it);
          modelTime += Clock::now() - middle;
          indexTime += middle - start;
        } else {
          // A key change: the old key out, the new one in, as an update does.
          int32_t index = choice % 3;
          ChurnRow changed = row;
          if (index == 0) changed.First = Text(random, kFirstLength);
          if (index == 1) changed.Second = Text(random, kSecondLength);
          if (index == 2) changed.Number = std::uniform_int_distribution<int32_t>(0, 300)(random);
          Clock::time_point start = Clock::now();
          // The old key must go out while row still holds it; row takes the changed values only
          // after both calls.
          navigators_[size_t(index)]->DeleteKey(Key(index, row, number));
          navigators_[size_t(index)]->InsertKey(Key(index, changed, number), number);
          Clock::time_point middle = Clock::now();
          if (index == 2) {
            eraseItem(numbers, row.Number, number);
            numbers.emplace(changed.Number, number);
          } else {
            ChurnModel& model = texts[size_t(index)];
            eraseItem(model, index == 0 ? row.First : row.Second, number);
            model.emplace(index == 0 ? changed.First : changed.Second, number);
          }
          // row refers into the rows map, so this updates the kept row in place.
          row = changed;
          modelTime += Clock::now() - middle;
          indexTime += middle - start;
        }
      }
      // A shared writer flushes each change made outside a transaction.
      if (transactions_ && !inTransaction) file_->Flush(false);
      // An open transaction ends with a one-in-ten chance per operation, and three in ten of those
      // endings roll back.
      if (inTransaction && percent(random) < 10) {
        if (percent(random) < 30) {
          file_->RollbackTransaction();
          texts = savedTexts;
          numbers = savedNumbers;
          rows = savedRows;
        } else {
          file_->CommitTransaction(false, false);
        }
        inTransaction = false;
      }
      // Verification is left out inside a transaction, when changes not yet committed sit in the
      // file.
      if (n % 100 == 0) {
        Check(texts, numbers, "after operation " + std::to_string(n), !inTransaction);
        // A failed ASSERT in Check returns only from Check, so the test stops here.
        if (HasFatalFailure()) return;
      }
    } catch (const std::exception& e) {
      // The message names the operation, and whether a transaction was open, so the failing step
      // can be found.
      FAIL() << "operation " << n << (inTransaction ? " in a transaction: " : ": ") << e.what();
    }
  }
  // Committing an open transaction lets the final check verify the file.
  if (inTransaction) file_->CommitTransaction(false, false);
  Check(texts, numbers, "at the end", true);
  // The floor of 1 keeps the ratio finite when the model time is zero.
  double ratio = double(indexTime.count()) / double(std::max<int64_t>(modelTime.count(), 1));
  RecordProperty("IndexToModelTimeRatio", std::to_string(ratio));
  std::printf("index/model time ratio: %.1f\n", ratio);
}

// The instances are named Exclusive and InTransactions after the parameter.
INSTANTIATE_TEST_SUITE_P(Modes, IndexChurn, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? std::string("InTransactions")
                                             : std::string("Exclusive");
                         });

}  // namespace
}  // namespace brn::testing
