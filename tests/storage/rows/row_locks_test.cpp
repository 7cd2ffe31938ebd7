#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <utility>
#include <vector>

#include "foundation/runtime/handle_objects.h"
#include "storage/rows/row_locks.h"

namespace brn {
namespace {

// Nodes of the tree below (and including) node.
int32_t CountNodes(const TBRNSparseBitmapNode* node) {
  if (node == nullptr) return 0;
  int32_t count = 1;
  for (int32_t c = 0; c < node->ChildCapacity; ++c) count += CountNodes(node->Children[c].get());
  return count;
}

TEST(RowLocks, FirstHolderWinsAndRecordsMoveAsAsked) {
  TBRNHandleObject cursor, manager;
  TBRNRowLocks locks;
  locks.AddLock(&cursor, 7, 1);
  locks.AddLock(&manager, 7, 2);
  ASSERT_NE(locks.FindLock(7), nullptr);
  EXPECT_EQ(locks.FindLock(7)->Holder, &cursor);
  EXPECT_EQ(locks.FindLock(7)->Value, 1);
  EXPECT_EQ(locks.Count(), 1);
  EXPECT_FALSE(locks.IsLocked(0));
  EXPECT_FALSE(locks.IsLocked(-3));
  EXPECT_EQ(locks.FindLock(8), nullptr);

  // Detach hands the record over; PutLock gives it (to another set).
  TBRNRowLock* record = locks.DetachLock(7);
  ASSERT_NE(record, nullptr);
  EXPECT_FALSE(locks.IsLocked(7));
  TBRNRowLocks other;
  other.PutLock(9, record);
  EXPECT_EQ(other.FindLock(9), record);
  // PutLock over a record frees the old one (the leak check sees it).
  other.PutLock(9, new TBRNRowLock(&manager, 5));
  EXPECT_EQ(other.FindLock(9)->Holder, &manager);
  other.RemoveLock(9);
  other.RemoveLock(9);
  EXPECT_EQ(other.Count(), 0);
  EXPECT_EQ(locks.DetachLock(7), nullptr);
  EXPECT_THROW(locks.AddLock(&cursor, 0, 0), std::out_of_range);
  // A record handed to a row that cannot be locked is freed, not lost (the
  // leak check sees it).
  EXPECT_THROW(other.PutLock(0, new TBRNRowLock(&manager, 6)), std::out_of_range);
  EXPECT_EQ(other.Count(), 0);
}

TEST(RowLocks, IterationIsAscendingAndMemoryFollowsTheLockedRows) {
  TBRNHandleObject holder;
  TBRNRowLocks locks;
  const std::vector<int32_t> rows = {2147483647, 65536, 257, 1, 256, 255, 65537, 16777217};
  for (int32_t row : rows) locks.AddLock(&holder, row, row % 1000);
  int32_t nodesWithAll = CountNodes(locks.GetBitmap().Root.get());

  std::vector<std::pair<int32_t, int32_t>> seen;
  int32_t row = 0;
  TBRNRowLock* lock = nullptr;
  while (locks.NextLock(row, lock)) seen.emplace_back(row, lock->Value);
  const std::vector<std::pair<int32_t, int32_t>> expected = {
      {1, 1},       {255, 255},   {256, 256},      {257, 257},
      {65536, 536}, {65537, 537}, {16777217, 217}, {2147483647, 647}};
  EXPECT_EQ(seen, expected);
  std::vector<int32_t> plain;
  row = 256;
  while (locks.NextLockedRow(row)) plain.push_back(row);
  EXPECT_EQ(plain, (std::vector<int32_t>{257, 65536, 65537, 16777217, 2147483647}));

  // Removing rows frees their nodes; an empty set is its root alone.
  locks.RemoveLock(2147483647);
  locks.RemoveLock(16777217);
  EXPECT_LT(CountNodes(locks.GetBitmap().Root.get()), nodesWithAll);
  for (int32_t r : rows) locks.RemoveLock(r);
  EXPECT_EQ(CountNodes(locks.GetBitmap().Root.get()), 1);

  for (int32_t r : rows) locks.AddLock(&holder, r, 0);
  locks.Clear();
  EXPECT_EQ(locks.Count(), 0);
  EXPECT_EQ(CountNodes(locks.GetBitmap().Root.get()), 1);
  row = 0;
  EXPECT_FALSE(locks.NextLockedRow(row));
}

// Rows added with the plain holder and value keep no record of their own
// (their leaf has no object slots): they read as the plain record, mix with
// rows that have records, and leave with a record of their own.
TEST(RowLocks, PlainRowsKeepNoRecordOfTheirOwn) {
  TBRNHandleObject manager, cursor;
  TBRNRowLocks locks;
  locks.SetPlainRecord(&manager, 1);
  locks.AddLock(&manager, 1, 1);  // the first row, kept apart, comes again below
  for (int32_t row = 1; row <= 300; ++row) locks.AddLock(&manager, row, 1);
  locks.AddLock(&cursor, 150, 9);  // present already: the first holder stays
  locks.AddLock(&manager, 400, 2);  // another value: a record of its own
  // Present already, added again as plain rows: each keeps what it had.
  for (int32_t again : {1, 150, 300, 400}) locks.AddLock(&manager, again, 1);
  EXPECT_EQ(locks.Count(), 301);
  ASSERT_NE(locks.FindLock(5), nullptr);
  EXPECT_EQ(locks.FindLock(5), locks.FindLock(299));
  EXPECT_EQ(locks.FindLock(150)->Holder, &manager);
  EXPECT_EQ(locks.FindLock(150)->Value, 1);
  EXPECT_NE(locks.FindLock(400), locks.FindLock(5));
  EXPECT_EQ(locks.FindLock(400)->Value, 2);
  const TBRNSparseBitmapNode* leaf = locks.GetBitmap().Root.get();
  while (leaf->ChildCapacity > 0 && leaf->Children[0]) leaf = leaf->Children[0].get();
  EXPECT_EQ(leaf->ObjectCapacity, 0);

  std::vector<std::pair<int32_t, int32_t>> seen;
  int32_t row = 297;
  TBRNRowLock* lock = nullptr;
  while (locks.NextLock(row, lock)) seen.emplace_back(row, lock->Value);
  EXPECT_EQ(seen, (std::vector<std::pair<int32_t, int32_t>>{{298, 1}, {299, 1}, {300, 1}, {400, 2}}));

  // Detached, a plain row's record is the caller's own; changing it leaves
  // the other plain rows as they were.
  std::unique_ptr<TBRNRowLock> detached(locks.DetachLock(7));
  ASSERT_NE(detached, nullptr);
  EXPECT_NE(detached.get(), locks.FindLock(8));
  detached->Holder = &cursor;
  detached->Value = 5;
  EXPECT_FALSE(locks.IsLocked(7));
  EXPECT_EQ(locks.FindLock(8)->Holder, &manager);
  EXPECT_EQ(locks.FindLock(8)->Value, 1);
  locks.PutLock(7, detached.release());
  EXPECT_EQ(locks.FindLock(7)->Holder, &cursor);
  locks.RemoveLock(8);
  EXPECT_FALSE(locks.IsLocked(8));
  locks.Clear();
  EXPECT_EQ(locks.Count(), 0);
  EXPECT_THROW(locks.AddLock(&manager, 0, 1), std::out_of_range);
}

}  // namespace
}  // namespace brn
