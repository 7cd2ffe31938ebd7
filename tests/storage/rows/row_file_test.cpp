/*
 * Exercises the row file through the RowTable support fixture, which opens its files on a memory
 * or disk file manager. Rows go in through the InsertRow helper, which takes a new version from
 * the header and inserts through the table's navigator. The tests then read rows back, either
 * through the rowset's GetRow/ReleaseRow pair or through navigators. They cover the on-disk layout
 * of the header record and row headers, caching and pinning of row blocks, reuse of deleted
 * blocks, rollback of failed changes, navigation edge flags, verification with repair, and per-row
 * locks between sessions.
 */
#include <algorithm>
#include <climits>
#include <functional>
#include <memory>
#include <set>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/files/memory_file_manager.h"
#include "foundation/files/os_file_manager.h"
#include "foundation/text/exception.h"
#include "storage/rows/row_file_test_support.h"

namespace brn::testing {
namespace {

// A walk over live rows only, as the cursors built on the plain navigator
// walk.
class LiveRowNavigator : public TBRNRowsetNavigator {
 public:
  using TBRNRowsetNavigator::TBRNRowsetNavigator;
  // Accepts every row whose status is not kRowDeleted and never asks the walk to stop, so
  // First/Next/Last/Prior pass over deleted blocks but visit all others.
  bool AcceptRow(int32_t, TBRNDirection, bool& stop) override {
    stop = false;
    return GetCurrentRow()->Status != kRowDeleted;
  }
};

// What an insert reports back: the block number the row landed in and the row's update counter,
// which is 1 for a fresh row and higher when a deleted block is reused.
struct Inserted {
  int32_t RowNumber = 0;
  int32_t UpdateCounter = 0;
};

// Inserts (id, name, blob) as the table manager does: a new row ID and
// version from the header, then the row.
Inserted InsertRow(RowTable& table, int32_t id, const std::string& name, const TBRNBytes* blob) {
  NewRow row(table);
  // Item 0 holds the row ID column, item 1 the first user column and item 2 the BLOB column of the
  // tables built here, so the helper works only for tables with at least that layout when a blob
  // is given.
  row.Values.GetItem(0)->SetAsInteger(id);
  row.Values.GetItem(1)->SetAsString(name);
  if (blob != nullptr) row.Values.GetItem(2)->SetBytesData(*blob);
  Inserted done;
  // NextVersion advances the header's last version on each call, so the N-th insert into a fresh
  // table carries version N, as the reopen and walk tests check.
  table.Navigator->InsertRow(table.Rows->NextVersion(), row.Values, done.RowNumber,
                             done.UpdateCounter);
  return done;
}

// ---- Header record ----

TEST(RowFileHeader, RecordSizeIsFixedPlusFourBytesPerColumnRoundedToEight) {
  // extraColumns counts integer columns beyond the row ID column; size is the expected header
  // record size in bytes.
  struct Case {
    int32_t extraColumns;
    int32_t size;
  };
  // 54 + 21 + 4 x columns, the row ID column included.
  for (Case c : {Case{0, 80}, Case{1, 88}, Case{9, 120}, Case{10, 120}, Case{11, 128}}) {
    std::vector<std::pair<TBRNDataTypeCode, int32_t>> types(size_t(c.extraColumns), {dtInteger, 0});
    auto columns = MakeColumns(types);
    TBRNMemoryFileManager files(nullptr);
    RowTable table(&files, "/mem/db/", columns.get());
    EXPECT_EQ(table.Rows->GetHeaderRecordSize(), c.size) << c.extraColumns + 1 << " columns";
    table.Open();
    // A freshly opened table with no rows consists of the header record alone, so the file size
    // equals the record size.
    EXPECT_EQ(files.GetFileSize("/mem/db/Rows.BRNTbl"), c.size);
  }
}

// The header record and the row header at their offsets on disk.
TEST(RowFileHeader, HeaderRecordAndRowHeaderFieldsLieAtTheirOffsets) {
  auto columns = MakeColumns({{dtInteger, 0}});
  // Making column 1 an identity column gives it a counter slot the test can fill with a
  // recognisable value and find at offset 79.
  columns->GetItem(1)->SetIdentity(true);
  TBRNMemoryFileManager files(nullptr);
  RowTable table(&files, "/mem/db/", columns.get());
  table.Open();
  InsertRow(table, 5, "7", nullptr);
  // Distinct byte patterns in every field, so a field written at a shifted offset or in the wrong
  // byte order shows up as a mismatch.
  table.Rows->SetRowCount(0x0A0B0C0D);
  table.Rows->ReservedByte = 0x42;
  table.Rows->SetIdentityValue(1, 0x01020304);
  table.Flush();
  std::vector<uint8_t> raw = RawFile(files, "/mem/db/Rows.BRNTbl");
  // Reads a little-endian int32 from the raw file bytes, independent of the host's byte order.
  auto int32At = [&](size_t at) {
    return int32_t(uint32_t(raw[at]) | uint32_t(raw[at + 1]) << 8 | uint32_t(raw[at + 2]) << 16 |
                   uint32_t(raw[at + 3]) << 24);
  };
  EXPECT_EQ(int32At(54), 0x0A0B0C0D);
  EXPECT_EQ(int32At(58), 5);  // last row ID
  EXPECT_EQ(int32At(62), 1);  // last row version
  EXPECT_EQ(raw[66], 0x42);
  // The 64-bit timestamp is stored as a low int32 followed by a high int32; the low half is
  // widened as unsigned so its sign bit does not spill into the high half.
  int64_t stamp = int64_t(uint32_t(int32At(67))) | int64_t(int32At(71)) << 32;
  EXPECT_EQ(stamp, table.Rows->Timestamp);
  EXPECT_EQ(int32At(75), 0);  // the row ID column's counter
  EXPECT_EQ(int32At(79), 0x01020304);
  // Row 1: next link, status, version, update counter, reserved, then the
  // row ID column (indicator and int32).
  size_t row = 16384;
  // Row 1's block is expected to start at byte 16384 of the file; its next link is 0 because a
  // live row is on no free list.
  EXPECT_EQ(int32At(row), 0);
  EXPECT_EQ(raw[row + 4], kRowLive);
  EXPECT_EQ(int32At(row + 5), 1);
  EXPECT_EQ(int32At(row + 9), 1);
  EXPECT_EQ(int32At(row + 13), 0);
  // The indicator byte before the row ID value is 1 here, for a non-NULL value.
  EXPECT_EQ(raw[row + 17], 1);
  EXPECT_EQ(int32At(row + 18), 5);
}

// The version and update counter of a cached row live in its block bytes
// alone and the status sits among the buffer's flags: each header field at
// its widest values reads back from the bytes whatever the flags, hold and
// pin counts beside it hold, a copy and a counter step follow the bytes,
// and a block shorter than a header answers 0.
TEST(RowFileHeader, CachedRowHeaderFieldsAtTheirWidestLiveInTheBlockBytes) {
  // One set of header values per case; NextCounter is what IncrementUpdateCounter must answer when
  // started from Counter.
  struct Case {
    int32_t Version;
    int32_t Counter;
    uint8_t Status;
    int32_t Link;
    int32_t NextCounter;  // after IncrementUpdateCounter
  };
  // Worked steps of IncrementUpdateCounter: 0 gives 1 and 1 gives 2, while INT32_MAX, -1 and
  // INT32_MIN all give 1, and 0x7FFFFFFE gives INT32_MAX, so the counter never goes to zero or
  // negative.
  const Case cases[] = {
      {0, 0, kRowLive, 0, 1},
      {1, 1, kRowDeleted, 1, 2},
      {INT32_MAX, INT32_MAX, kRowReused, INT32_MAX, 1},
      {-1, -1, 0xFF, -1, 1},
      {INT32_MIN, INT32_MIN, kRowLive, INT32_MIN, 1},
      {0x01020304, 0x7FFFFFFE, kRowDeleted, 0x0A0B0C0D, INT32_MAX},
  };
  auto columns = MakeColumns({{dtInteger, 0}});
  TBRNMemoryFileManager files(nullptr);
  RowTable table(&files, "/mem/db/", columns.get());
  table.Open();
  const int32_t blockSize = table.Rows->GetBlockSize();
  // A buffer created in a slot of the rowset's buffer runs; the disposer hands the slot back to
  // those runs when the pointer goes.
  std::unique_ptr<TBRNRowsetRow, TBRNBufferDisposer> row(
      TBRNRowsetRow::NewCached(table.Rows.get(), blockSize),
      TBRNBufferDisposer{&table.Rows->GetBufferRuns()});
  row->SetBlockSize(blockSize);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Version);
    row->SetVersion(c.Version);
    row->SetUpdateCounter(c.Counter);
    row->SetStatus(c.Status);
    row->SetLink(c.Link);
    // Every flag, the hold count and the pin count are set all on, then all off, to show that none
    // of them shares storage with the header fields read just below.
    for (const bool flags : {true, false}) {
      row->Modified = row->Queued = row->SkipRefresh = flags;
      row->HeaderRead = row->Dead = row->Referenced = row->Cached = flags;
      row->HoldCount = flags ? INT16_MAX : 0;
      row->PinCount = flags ? TBRNTableFileBuffer::kMaxPins : 0;
      EXPECT_EQ(row->Status, c.Status);
      EXPECT_EQ(row->GetVersion(), c.Version);
      EXPECT_EQ(row->GetUpdateCounter(), c.Counter);
      EXPECT_EQ(row->GetNextLink(), c.Link);
      EXPECT_EQ(row->Modified && row->Queued && row->SkipRefresh && row->HeaderRead && row->Dead &&
                    row->Referenced && row->Cached,
                flags);
      EXPECT_EQ(row->Modified || row->Queued || row->SkipRefresh || row->HeaderRead || row->Dead ||
                    row->Referenced || row->Cached,
                flags);
    }
    // The same values must also sit in the block bytes: link at 0, status at 4, version at 5 and
    // update counter at 9, matching the on-disk row header.
    const uint8_t* bytes = row->Data();
    EXPECT_EQ(LoadLittleEndian<int32_t>(bytes), c.Link);
    EXPECT_EQ(bytes[4], c.Status);
    EXPECT_EQ(LoadLittleEndian<int32_t>(bytes + 5), c.Version);
    EXPECT_EQ(LoadLittleEndian<int32_t>(bytes + 9), c.Counter);

    // The field kept beside the bytes comes back from them.
    row->Status = kRowLive;
    // Status is overwritten first, so only a reload from the bytes can bring back the case's
    // value.
    row->ReadHeader();
    EXPECT_EQ(row->Status, c.Status);
    EXPECT_EQ(row->GetNextLink(), c.Link);

    // A detached buffer from NewRowBuffer, used to check that copying carries the header and that
    // IsSameRow tells the copies apart.
    std::unique_ptr<TBRNRowsetRow> copy = table.Rows->NewRowBuffer();
    copy->AssignRow(*row);
    EXPECT_TRUE(copy->IsSameRow(*row));
    EXPECT_EQ(copy->GetVersion(), c.Version);
    EXPECT_EQ(copy->GetUpdateCounter(), c.Counter);
    EXPECT_EQ(copy->Status, c.Status);
    // Flipping the lowest version bit makes the copy differ in version alone, and IsSameRow then
    // answers false.
    copy->SetVersion(c.Version ^ 1);
    EXPECT_FALSE(copy->IsSameRow(*row));
    copy->AssignRow(*row);
    // After a fresh copy, stepping only the counter also breaks IsSameRow, and the original keeps
    // its counter, so the copy owns its bytes.
    EXPECT_EQ(copy->IncrementUpdateCounter(), c.NextCounter);
    EXPECT_EQ(copy->GetUpdateCounter(), c.NextCounter);
    EXPECT_FALSE(copy->IsSameRow(*row));
    EXPECT_EQ(row->GetUpdateCounter(), c.Counter);
  }
  // With a block size below the header size, getters answer 0 and setters leave every byte
  // unchanged instead of writing past the block.
  row->SetBlockSize(kRowBlockHeaderSize - 1);
  std::vector<uint8_t> before(row->Data(), row->Data() + row->GetSize());
  EXPECT_EQ(row->GetVersion(), 0);
  EXPECT_EQ(row->GetUpdateCounter(), 0);
  row->SetVersion(7);
  row->SetUpdateCounter(7);
  EXPECT_EQ(row->GetVersion(), 0);
  EXPECT_EQ(std::vector<uint8_t>(row->Data(), row->Data() + row->GetSize()), before);
}

// A rolled back operation takes a cached row's version, counter and
// status back with its bytes.
TEST(RowFileHeader, ARolledBackOperationRestoresTheCachedRowHeader) {
  // A char column and a BLOB column, the same layout as the disk fixture.
  auto columns = MakeColumns({{dtChar, 40}, {dtLob, 0}});
  TBRNMemoryFileManager files(nullptr);
  RowTable table(&files, "/mem/db/", columns.get());
  table.Open();
  const Inserted done = InsertRow(table, 1, "one", nullptr);
  table.Flush();
  TBRNRowsetRow* row = table.Rows->GetRow(done.RowNumber, false, 0, 0);
  const int32_t version = row->GetVersion();
  const int32_t counter = row->GetUpdateCounter();
  table.Rows->ReleaseRow(row);
  // The first pass starts from a clean cached block and the second from a dirty one, since
  // rollback has to restore the header in both states.
  for (const bool flushedFirst : {true, false}) {
    SCOPED_TRACE(flushedFirst ? "clean row" : "dirty row");
    if (!flushedFirst) {
      row = table.Rows->GetRow(done.RowNumber, false, 0, 0);
      // Writing the link makes the block dirty before the operation starts.
      row->SetLink(0);
      table.Rows->ReleaseRow(row);
    }
    {
      // The operation is destroyed at the end of this scope without being committed, which rolls
      // back the version, counter and status changes made inside it.
      TBRNTableOperation operation(table.Rows.get());
      row = table.Rows->GetRow(done.RowNumber, false, 0, 0);
      row->SetVersion(INT32_MAX);
      row->IncrementUpdateCounter();
      row->SetStatus(kRowDeleted);
      table.Rows->ReleaseRow(row);
    }
    row = table.Rows->GetRow(done.RowNumber, false, 0, 0);
    EXPECT_EQ(row->GetVersion(), version);
    EXPECT_EQ(row->GetUpdateCounter(), counter);
    EXPECT_EQ(row->Status, kRowLive);
    table.Rows->ReleaseRow(row);
  }
}

// Column 2 is an identity column with seed 100 and increment 5, so its first value is 105.
TEST(RowFileHeader, FieldsSurviveReopenAndEmptyKeepsTheLastVersion) {
  auto columns = MakeColumns({{dtInteger, 0}, {dtInteger, 0}});
  columns->GetItem(2)->SetIdentity(true);
  columns->GetItem(2)->IdentitySeed = 100;
  columns->GetItem(2)->IdentityIncrement = 5;
  TBRNMemoryFileManager files(nullptr);
  {
    RowTable table(&files, "/mem/db/", columns.get());
    table.Open();
    // IdentityValues has one slot per column, the row ID column included; a non-identity column
    // keeps 0 and the identity column starts at its seed.
    EXPECT_EQ(table.Rows->IdentityValues, (std::vector<int32_t>{0, 0, 100}));
    EXPECT_EQ(table.Rows->NextIdentityValue(2), 105);
    EXPECT_EQ(table.Rows->NextRowID(), 1);
    EXPECT_EQ(table.Rows->NextVersion(), 1);
    // Row count and reserved byte are set by hand so their survival across the reopen can be seen.
    table.Rows->SetRowCount(7);
    table.Rows->ReservedByte = 9;
    table.Flush();
    EXPECT_GT(table.Rows->Timestamp, 0);
  }
  RowTable table(&files, "/mem/db/", columns.get());
  table.Open();
  EXPECT_EQ(table.Rows->RowCount, 7);
  EXPECT_EQ(table.Rows->LastRowID, 1);
  EXPECT_EQ(table.Rows->LastVersion, 1);
  EXPECT_EQ(table.Rows->ReservedByte, 9);
  EXPECT_EQ(table.Rows->IdentityValues[2], 105);

  // Empty resets row count, last row ID and identity counters (column 2 back to its seed 100) but
  // keeps the last version, so versions handed out after emptying stay above every earlier one.
  table.Rows->Empty();
  EXPECT_EQ(table.Rows->LastVersion, 1);
  EXPECT_EQ(table.Rows->LastRowID, 0);
  EXPECT_EQ(table.Rows->RowCount, 0);
  EXPECT_EQ(table.Rows->IdentityValues[2], 100);
}

TEST(RowFileHeader, CopyHeaderFromTakesCountersOfColumnsThatWereIdentityColumns) {
  // The old table has two identity columns with counters 40 and 50.
  auto oldColumns = MakeColumns({{dtInteger, 0}, {dtInteger, 0}});
  oldColumns->GetItem(1)->SetIdentity(true);
  oldColumns->GetItem(2)->SetIdentity(true);
  auto newColumns = MakeColumns({{dtInteger, 0}, {dtInteger, 0}});
  newColumns->GetItem(1)->SetIdentity(true);  // was an identity column
  // Giving column 2 a new ID makes it a different column from the old column 2, so it must not
  // take the old counter of 50.
  newColumns->GetItem(2)->ID = 77;          // a new column
  newColumns->GetItem(2)->SetIdentity(true);
  newColumns->GetItem(2)->IdentitySeed = 3;
  TBRNMemoryFileManager files(nullptr);
  RowTable oldTable(&files, "/mem/old/", oldColumns.get());
  oldTable.Open();
  oldTable.Rows->IdentityValues = {0, 40, 50};
  oldTable.Rows->LastRowID = 12;
  oldTable.Rows->LastVersion = 30;
  RowTable newTable(&files, "/mem/new/", newColumns.get());
  newTable.Open();
  newTable.Rows->CopyHeaderFrom(*oldTable.Rows);
  // Column 1 keeps 40 from the old table; column 2 starts at its own seed 3; the row ID column
  // slot stays 0.
  EXPECT_EQ(newTable.Rows->IdentityValues, (std::vector<int32_t>{0, 40, 3}));
  EXPECT_EQ(newTable.Rows->LastRowID, 12);
  EXPECT_EQ(newTable.Rows->LastVersion, 30);
  EXPECT_TRUE(newTable.Rows->GetHeaderModified());
}

// A row write raises the counter of an identity column to a given value
// above it, however the column became one after its list was built: the
// list's identity columns follow the flag, and a column that stopped being
// one raises nothing.
TEST(RowFileHeader, ARowWriteRaisesTheCountersOfColumnsMadeIdentityAfterTheListWasBuilt) {
  // Each case turns column 2 into an identity column, or not, after MakeColumns built the list;
  // counter is column 2's value after the insert.
  struct Case {
    const char* name;
    std::function<void(TBRNColumns&)> change;
    int32_t counter;  // of column 2 after a row that gives it 40
  };
  const std::vector<Case> cases = {
      {"SetIdentity", [](TBRNColumns& c) { c.GetItem(2)->SetIdentity(true); }, 40},
      {"Assign from an identity column",
       [](TBRNColumns& c) {
         // A standalone column with no owning list, used only as the source of Assign.
         TBRNColumn source(nullptr);
         source.Assign(c.GetItem(2), false);
         source.SetIdentity(true);
         c.GetItem(2)->Assign(&source, false);
       },
       40},
      {"flag set then cleared",
       [](TBRNColumns& c) {
         c.GetItem(2)->SetIdentity(true);
         c.GetItem(2)->SetIdentity(false);
       },
       0},
  };
  // A fresh memory file per case, so no counter carries over between cases.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto columns = MakeColumns({{dtChar, 20}, {dtInteger, 0}});
    c.change(*columns);
    TBRNMemoryFileManager files(nullptr);
    RowTable table(&files, "/mem/db/", columns.get());
    table.Open();
    NewRow row(table);
    row.Values.GetItem(0)->SetAsInteger(1);
    // The inserted row gives column 2 the value 40, above its starting counter, so an identity
    // column must raise its counter to 40.
    row.Values.GetItem(2)->SetAsInteger(40);
    Inserted done;
    table.Navigator->InsertRow(table.Rows->NextVersion(), row.Values, done.RowNumber,
                               done.UpdateCounter);
    EXPECT_EQ(table.Rows->IdentityValues[2], c.counter);
  }
}

// ---- Rows on disk ----

class RowFileOnDisk : public ::testing::Test {
 protected:
  // Every table in this fixture has a 40-character char column and a BLOB column beside the row ID
  // column.
  RowFileOnDisk() : columns_(MakeColumns({{dtChar, 40}, {dtLob, 0}})) {}
  TempFolder temp_;
  TBRNOSFileManager files_{nullptr};
  std::unique_ptr<TBRNColumns> columns_;
};

TEST_F(RowFileOnDisk, TenThousandRowsWithBlobsSurviveReopen) {
  constexpr int32_t kRows = 10000;
  // Blob sizes run from 0 to 20480 bytes; i * 7919 stays below INT32_MAX for every i up to 10000.
  auto blobSize = [](int32_t i) { return (i * 7919) % 20481; };  // 0 to 20 KB
  {
    RowTable table(&files_, temp_.Path, columns_.get());
    table.Open();
    for (int32_t i = 1; i <= kRows; ++i) {
      TBRNBytes blob = BlobBytes(blobSize(i), i);
      Inserted done = InsertRow(table, table.Rows->NextRowID(), "name " + std::to_string(i), &blob);
      // With no deletes, each insert appends a new block, so the row number equals the loop index
      // and the counter is 1.
      ASSERT_EQ(done.RowNumber, i);
      ASSERT_EQ(done.UpdateCounter, 1);
      // Flushing every 1000 rows makes the file hold a mix of rows written in several flushes, not
      // one final one.
      if (i % 1000 == 0) table.Flush();
    }
    table.Flush();
  }
  RowTable table(&files_, temp_.Path, columns_.get());
  table.Open();
  EXPECT_EQ(table.Rows->RowCount, kRows);
  EXPECT_EQ(table.Rows->LastRowID, kRows);
  EXPECT_EQ(table.Rows->LastVersion, kRows);
  // One block per row: the row file has no blocks beyond those the rows take.
  EXPECT_EQ(table.Rows->GetBlockCount(), kRows);
  LiveRowNavigator walk(table.Rows.get());
  bool restart = false;
  int32_t seen = 0;
  // The walk stops when First or Next answers false; restart stays false because no other writer
  // touches the file.
  for (bool more = walk.First(restart); more; more = walk.Next(restart)) {
    ++seen;
    TBRNRowsetRowValues& values = walk.GetCurrentValues();
    ASSERT_EQ(walk.GetRowNumber(), seen);
    ASSERT_EQ(walk.GetCurrentRow()->GetVersion(), seen);
    ASSERT_EQ(values.GetItem(0)->GetAsInteger(), seen);
    ASSERT_EQ(values.GetItem(1)->GetAsString(), "name " + std::to_string(seen));
    TBRNBytes blob;
    values.GetItem(2)->GetBytesData(blob);
    // Streaming back the blob compares its full bytes with a freshly built copy for that row's
    // size and seed.
    ASSERT_EQ(blob, BlobBytes(blobSize(seen), seen)) << "row " << seen;
  }
  EXPECT_FALSE(restart);
  EXPECT_EQ(seen, kRows);
  bool errors = false;
  EXPECT_TRUE(table.Rows->Verify(errors, false));
  // On failure, the first host log line is printed to show what Verify found.
  EXPECT_FALSE(errors) << (table.Host.Log.empty() ? "" : table.Host.Log.front());
}

// Cached rows live in slots of their file's buffer runs, detached rows
// apart: rows read at random through a cache of 256 rows (every miss
// evicting and reusing a slot) and after a dropped cache all read as
// written; the slots taken are the cache's buffers; once no row is kept
// every run but the first goes back; a detached row outlives its file.
TEST_F(RowFileOnDisk, RowsCachedInSlotsReadBackThroughEvictionsDropsAndReopen) {
  // 2000 rows against a cache of kMinCacheRows rows, which forces evictions on random reads.
  constexpr int32_t kRows = 2000;
  std::unique_ptr<TBRNRowsetRow> detached;
  {
    // The extra argument of 4096 sets a small cache budget, so the capacity falls to the minimum
    // checked below.
    RowTable table(&files_, temp_.Path, columns_.get(), 4096);
    table.Open();
    ASSERT_EQ(table.Rows->GetCapacity(), TBRNRowsetManager::kMinCacheRows);
    for (int32_t i = 1; i <= kRows; ++i) {
      ASSERT_EQ(InsertRow(table, table.Rows->NextRowID(), "row " + std::to_string(i), nullptr)
                    .RowNumber,
                i);
      if (i % 250 == 0) table.Flush();
    }
    detached = table.Rows->NewRowBuffer();
    TBRNRowsetRowValues values(table.Rows->GetColumns(), &table.Table);
    // A fixed seed makes the random row order the same on every run.
    std::mt19937 random(7);
    for (int32_t read = 0; read < 6000; ++read) {
      // Halfway through, the whole cache is dropped, so the second half of the reads starts from
      // an empty cache.
      if (read == 3000) table.Rows->DropCache(false);
      const int32_t n = int32_t(random() % kRows) + 1;
      TBRNRowsetRow* row = table.Rows->GetRow(n, false, 0, 0);
      ASSERT_NE(row, nullptr);
      values.SetRow(row);
      ASSERT_EQ(row->GetRowID(), n);
      ASSERT_EQ(row->GetVersion(), n);
      ASSERT_EQ(values.GetItem(1)->GetAsString(), "row " + std::to_string(n));
      // Copying into the detached buffer each time keeps a row that lives outside the buffer runs
      // for the later check that it outlives the file.
      detached->AssignRow(*row);
      // The values object stops referring to the row before it is released.
      values.SetRow(nullptr);
      table.Rows->ReleaseRow(row);
      // The slots taken are the cached rows and the spare ones a drop
      // kept, which never make more than the capacity together.
      const size_t cached = size_t(table.Rows->GetBufferCount());
      ASSERT_GE(table.Rows->GetBufferRuns().GetTakenCount(), cached);
      ASSERT_LE(table.Rows->GetBufferRuns().GetTakenCount(),
                std::max(cached, size_t(table.Rows->GetCapacity())));
    }
    // A close keeps spare rows for the next open, within the capacity;
    // once they go too, so do all runs but the first.
    table.Close();
    EXPECT_EQ(table.Rows->GetBufferCount(), 0);
    EXPECT_LE(table.Rows->GetBufferRuns().GetTakenCount(), size_t(table.Rows->GetCapacity()));
    // Trimming to zero spare buffers returns every slot, leaving at most the first run allocated.
    table.Rows->TrimSpareBuffers(0);
    EXPECT_EQ(table.Rows->GetBufferRuns().GetTakenCount(), 0u);
    EXPECT_LE(table.Rows->GetBufferRuns().GetRunCount(), 1u);
  }
  // The detached row still holds a real row ID after its table has gone out of scope.
  EXPECT_GT(detached->GetRowID(), 0);
  detached.reset();
  RowTable table(&files_, temp_.Path, columns_.get(), 4096);
  table.Open();
  LiveRowNavigator walk(table.Rows.get());
  bool restart = false;
  int32_t seen = 0;
  for (bool more = walk.First(restart); more; more = walk.Next(restart)) {
    ++seen;
    ASSERT_EQ(walk.GetCurrentValues().GetItem(1)->GetAsString(), "row " + std::to_string(seen));
  }
  EXPECT_EQ(seen, kRows);
}

// A cached row keeps its bytes in its slot, and one that leaves the cache
// while pinned (its cache dropped, its change discarded, the operation
// that appended it rolled back) stays whole under its pin: its last
// release frees it and gives its slot back, so that the runs then hold
// just the cached rows.
TEST(RowFileCache, ARowPinnedAsItLeavesTheCacheStaysWholeUntilReleased) {
  struct Case {
    const char* Name;
    // Appended cases take a new block with AllocateRow; the others pin row 7, which already
    // exists.
    bool Appended;  // the pinned row is appended inside an operation
    std::function<void(RowTable&, TBRNRowsetRow&)> Change;
    std::function<void(RowTable&)> Leave;
  };
  // Three ways a pinned row leaves the cache: a full drop, a drop that discards changes after the
  // version was altered, or rollback of the operation that appended it.
  const Case cases[] = {
      {"whole cache dropped", false, nullptr, [](RowTable& t) { t.Rows->DropCache(false); }},
      {"changes discarded", false, [](RowTable&, TBRNRowsetRow& row) { row.SetVersion(99); },
       [](RowTable& t) { t.Rows->DropCache(true); }},
      {"append rolled back", true, [](RowTable&, TBRNRowsetRow& row) { row.SetRowID(99); },
       nullptr},
  };
  auto columns = MakeColumns({{dtChar, 40}, {dtLob, 0}});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    TBRNMemoryFileManager files(nullptr);
    RowTable table(&files, "/mem/db/", columns.get());
    table.Open();
    // More rows than the first run's slots, so that rows lie in several.
    for (int32_t i = 1; i <= 40; ++i)
      InsertRow(table, table.Rows->NextRowID(), "row " + std::to_string(i), nullptr);
    table.Flush();
    auto operation = std::make_unique<TBRNTableOperation>(table.Rows.get());
    TBRNRowsetRow* row =
        c.Appended ? table.Rows->AllocateRow() : table.Rows->GetRow(7, false, 0, 0);
    ASSERT_NE(row, nullptr);
    // The row's bytes lie inside the same allocation as the buffer object, at RoomOffset past its
    // start.
    EXPECT_EQ(row->Data(), reinterpret_cast<uint8_t*>(row) + TBRNTableFileBuffer::RoomOffset());
    if (c.Change) c.Change(table, *row);
    // A snapshot of the bytes as they stand before the row leaves the cache, to compare after
    // rollback.
    const std::vector<uint8_t> bytes(row->Data(), row->Data() + row->GetSize());
    if (c.Leave) c.Leave(table);
    // Destroying the operation uncommitted rolls it back.
    operation.reset();  // rolled back
    // The row has left the cache but is still pinned, so it is counted as dead rather than freed.
    ASSERT_EQ(table.Rows->GetDeadCount(), 1);
    // An appended row lands on block 41, after the 40 inserted rows; the other cases keep block 7.
    EXPECT_EQ(row->BlockNumber, c.Appended ? 41 : 7);
    EXPECT_EQ(std::vector<uint8_t>(row->Data(), row->Data() + row->GetSize()), bytes);
    table.Rows->ReleaseRow(row);
    // The last release frees the dead row.
    EXPECT_EQ(table.Rows->GetDeadCount(), 0);
    table.Rows->TrimSpareBuffers(0);
    // With the spares trimmed, the slots taken are exactly the cached rows, so the dead row's slot
    // came back.
    EXPECT_EQ(table.Rows->GetBufferRuns().GetTakenCount(), size_t(table.Rows->GetBufferCount()));
    // The rows read back as they stand on disk.
    for (const int32_t n : {7, 40}) {
      TBRNRowsetRow* read = table.Rows->GetRow(n, false, 0, 0);
      ASSERT_NE(read, nullptr);
      EXPECT_EQ(read->GetRowID(), n);
      EXPECT_EQ(read->GetVersion(), n);
      table.Rows->ReleaseRow(read);
    }
    // Rolling back the append leaves the file at its 40 blocks.
    EXPECT_EQ(table.Rows->GetBlockCount(), 40);
  }
}

TEST_F(RowFileOnDisk, DeleteThenInsertReusesTheBlockItsCounterAndItsBlobChains) {
  RowTable table(&files_, temp_.Path, columns_.get());
  table.Open();
  TBRNBytes big = BlobBytes(5000, 1);
  InsertRow(table, table.Rows->NextRowID(), "first", &big);
  Inserted second = InsertRow(table, table.Rows->NextRowID(), "second", &big);
  table.Flush();
  int32_t chain = 0;
  {
    TBRNRowsetRow* row = table.Rows->GetRow(second.RowNumber, false, 0, 0);
    TBRNRowsetRowValues values(columns_.get(), &table.Table);
    values.SetRow(row);
    // The start block of the second row's BLOB chain, kept to check that a later insert into the
    // same block reuses it.
    chain = values.GetRowValue(2)->GetBlobBlock();
    values.SetRow(nullptr);
    table.Rows->ReleaseRow(row);
  }
  ASSERT_GT(chain, 0);
  int32_t blobBlocks = table.Blobs->GetBlockCount();

  int32_t counter = 0;
  // Deleting steps the row's update counter from 1 to 2 and puts its block at the head of the free
  // list.
  table.Navigator->DeleteRow(second.RowNumber, counter);
  EXPECT_EQ(counter, 2);
  EXPECT_EQ(table.Rows->RowCount, 1);
  EXPECT_EQ(table.Rows->FreeListHead, second.RowNumber);
  // The highest row ID has gone, the last row ID stays.
  EXPECT_EQ(table.Rows->LastRowID, 2);
  table.Flush();

  // AllocateRow takes the free list head: block 2 comes back with status kRowReused, its counter
  // of 2 and version 0, and the head becomes 0.
  TBRNRowsetRow* taken = table.Rows->AllocateRow();
  EXPECT_EQ(taken->BlockNumber, second.RowNumber);
  EXPECT_EQ(taken->Status, kRowReused);
  EXPECT_EQ(taken->GetUpdateCounter(), 2);
  EXPECT_EQ(taken->GetVersion(), 0);
  EXPECT_EQ(table.Rows->FreeListHead, 0);
  table.Rows->ReleaseRow(taken);
  // Discarding the uncommitted allocation puts block 2 back at the head of the free list.
  table.Rows->DiscardChanges();
  EXPECT_EQ(table.Rows->FreeListHead, second.RowNumber);

  TBRNBytes other = BlobBytes(4000, 2);
  Inserted third = InsertRow(table, table.Rows->NextRowID(), "third", &other);
  // The insert reuses block 2 and steps its counter from 2 to 3, so the counter keeps rising
  // across reuse of a block.
  EXPECT_EQ(third.RowNumber, second.RowNumber);
  EXPECT_EQ(third.UpdateCounter, 3);
  table.Flush();
  // No BLOB blocks were added: the 4000-byte value was written into the chain the deleted
  // 5000-byte value left behind.
  EXPECT_EQ(table.Blobs->GetBlockCount(), blobBlocks);

  TBRNRowsetRow* row = table.Rows->GetRow(third.RowNumber, false, 0, 0);
  EXPECT_EQ(row->Status, kRowLive);
  EXPECT_EQ(row->GetUpdateCounter(), 3);
  EXPECT_EQ(row->GetVersion(), table.Rows->LastVersion);
  TBRNRowsetRowValues values(columns_.get(), &table.Table);
  values.SetRow(row);
  EXPECT_EQ(values.GetRowValue(2)->GetBlobBlock(), chain);
  // The row ID is 3, from NextRowID, not the deleted row's 2.
  EXPECT_EQ(values.GetItem(0)->GetAsInteger(), 3);
  EXPECT_EQ(values.GetItem(1)->GetAsString(), "third");
  TBRNBytes back;
  values.GetItem(2)->GetBytesData(back);
  EXPECT_EQ(back, other);
  values.SetRow(nullptr);
  table.Rows->ReleaseRow(row);
  EXPECT_EQ(table.Rows->RowCount, 2);
}

TEST_F(RowFileOnDisk, AFreshInsertNeverWritesIntoChainsItsValuesReferTo) {
  RowTable table(&files_, temp_.Path, columns_.get());
  table.Open();
  TBRNBytes first = BlobBytes(3000, 1);
  InsertRow(table, 1, "first", &first);
  // Values copied from row 1 still carry its chain; the new row gets its own.
  TBRNRowsetRow* source = table.Rows->GetRow(1, false, 0, 0);
  // The copied buffer carries row 1's BLOB reference along with its values.
  NewRow copy(table);
  copy.Buffer->AssignRow(*source);
  table.Rows->ReleaseRow(source);
  copy.Values.SetRow(copy.Buffer.get());
  copy.Values.GetItem(0)->SetAsInteger(2);
  TBRNBytes second = BlobBytes(3000, 2);
  // Giving the copy a new blob value must start a fresh chain for row 2 rather than writing over
  // row 1's chain that the copy still refers to.
  copy.Values.GetItem(2)->SetBytesData(second);
  Inserted done;
  table.Navigator->InsertRow(table.Rows->NextVersion(), copy.Values, done.RowNumber,
                             done.UpdateCounter);
  bool restart = false;
  // Row 1's blob must read back unchanged after row 2's insert.
  ASSERT_TRUE(table.Navigator->GotoRowNumber(1, kDirectionForward, restart));
  TBRNBytes back;
  table.Navigator->GetCurrentValues().GetItem(2)->GetBytesData(back);
  EXPECT_EQ(back, first);
}

// ---- A change that fails halfway ----

TEST(RowFileFailures, AFailedInsertLeavesNoDirtyBlockInAnyFileOfTheTable) {
  auto columns = MakeColumns({{dtChar, 40}, {dtLob, 0}});
  struct Case {
    const char* name;
    // The second case makes the BLOB write fail on file size (error 407); the first throws error
    // 601 from a hook after the BLOB write.
    bool fullBlobFile;  // the BLOB file passes its size limit (407)
  };
  for (Case c :
       {Case{"injected failure after the BLOB write", false}, Case{"BLOB file full", true}}) {
    SCOPED_TRACE(c.name);
    LimitedFiles<TBRNMemoryFileManager> files(nullptr);
    RowTable table(&files, "/mem/db/", columns.get());
    table.Open();
    TBRNBytes small = BlobBytes(600, 1);
    InsertRow(table, table.Rows->NextRowID(), "kept", &small);
    table.Flush();
    int32_t blobBlocks = table.Blobs->GetBlockCount();
    // The row file bytes before the failed insert, to compare after the rollback and flush.
    std::vector<uint8_t> rowsBefore = RawFile(files, "/mem/db/Rows.BRNTbl");

    TBRNBytes big = BlobBytes(c.fullBlobFile ? 200000 : 2000, 2);
    if (c.fullBlobFile) {
      // The file manager's size limit is lowered so the 200000-byte value cannot be written.
      files.Limit = 4096 + 100 * 512;
    } else {
      table.Table.FailBlobWrite = [] { throw EBRNException(601, "injected"); };
    }
    try {
      InsertRow(table, table.Rows->NextRowID(), "lost", &big);
      // Reaching this line means no exception was thrown.
      ADD_FAILURE() << "the insert should fail";
    } catch (const EBRNException& e) {
      EXPECT_EQ(e.ErrorCode, c.fullBlobFile ? 407 : 601);
    }
    table.Table.FailBlobWrite = nullptr;
    // The limit is raised again before the table is used further, so the later insert and flush
    // can succeed.
    files.Limit = 2000000000;
    // Neither file keeps dirty blocks, no row is left dead, and the counts and block counts are as
    // before the insert.
    EXPECT_EQ(table.Rows->GetDirtyCount(), 0);
    EXPECT_EQ(table.Blobs->GetDirtyCount(), 0);
    EXPECT_EQ(table.Rows->GetDeadCount(), 0);
    EXPECT_EQ(table.Rows->RowCount, 1);
    EXPECT_EQ(table.Rows->GetBlockCount(), 1);
    EXPECT_EQ(table.Blobs->GetBlockCount(), blobBlocks);
    table.Flush();
    // After a flush, the row file is byte for byte as before the failed insert.
    EXPECT_EQ(RawFile(files, "/mem/db/Rows.BRNTbl"), rowsBefore);

    // The table goes on working.
    Inserted next = InsertRow(table, table.Rows->NextRowID(), "next", &small);
    // The next insert takes block 2, the one the failed insert would have used.
    EXPECT_EQ(next.RowNumber, 2);
    table.Flush();
    bool errors = false;
    EXPECT_TRUE(table.Rows->Verify(errors, false));
    EXPECT_FALSE(errors);
  }
}

TEST(RowFileFailures, ChangesOfRowsOutsideTheFileAreRefused) {
  auto columns = MakeColumns({{dtChar, 10}});
  TBRNMemoryFileManager files(nullptr);
  RowTable table(&files, "/mem/db/", columns.get());
  table.Open();
  InsertRow(table, 1, "one", nullptr);
  table.Flush();
  NewRow row(table);
  // With one row in the file, 0, 2 and -1 all lie outside it, so update and delete must throw for
  // each.
  for (int32_t n : {0, 2, -1}) {
    int32_t counter = 0;
    EXPECT_THROW(table.Navigator->UpdateRow(row.Values, n, counter), EBRNException) << n;
    EXPECT_THROW(table.Navigator->DeleteRow(n, counter), EBRNException) << n;
  }
  // None of the refused changes added a block.
  EXPECT_EQ(table.Rows->GetBlockCount(), 1);
  // Deleting a deleted row does not link it into the free list again.
  int32_t counter = 0;
  table.Navigator->DeleteRow(1, counter);
  table.Navigator->DeleteRow(1, counter);
  // The second delete does not step the counter again: it stays at 2.
  EXPECT_EQ(counter, 2);
  TBRNRowsetRow* deleted = table.Rows->GetRow(1, false, 0, 0);
  // Relinking a deleted row onto the free list would have pointed it at itself or at the old head;
  // its link stays 0.
  EXPECT_EQ(deleted->GetNextLink(), 0);
  table.Rows->ReleaseRow(deleted);
}

// ---- Navigation ----

class RowFileNavigation : public ::testing::Test {
 public:
  // Each test starts from an open empty table with one 10-character column on a memory file.
  RowFileNavigation()
      : columns_(MakeColumns({{dtChar, 10}})), table_(&files_, "/mem/db/", columns_.get()) {
    table_.Open();
  }
  void Fill(int32_t rows) {
    // Row i gets ID i and name "r" followed by i, which the navigation tests read back.
    for (int32_t i = 1; i <= rows; ++i) InsertRow(table_, i, "r" + std::to_string(i), nullptr);
  }
  void Delete(int32_t n) {
    int32_t counter = 0;
    // The counter the delete reports is not needed here.
    table_.Navigator->DeleteRow(n, counter);
  }

  TBRNMemoryFileManager files_{nullptr};
  std::unique_ptr<TBRNColumns> columns_;
  RowTable table_;
};

// Out-of-range targets clamp to the nearest row and set the edge flag on that side; only in-range
// targets answer true.
TEST_F(RowFileNavigation, GotoRowNumberClampsToTheFileWithTheEdgeFlag) {
  Fill(5);
  struct Case {
    int32_t target;
    int32_t row;
    bool bof, eof, positioned;
  };
  // Worked cases: 0 and -3 land on row 1 with Bof; 6 and INT32_MAX land on row 5 with Eof; 1, 3
  // and 5 land in place with both flags clear.
  for (Case c : {Case{0, 1, true, false, false}, Case{-3, 1, true, false, false},
                 Case{1, 1, false, false, true}, Case{5, 5, false, false, true},
                 Case{3, 3, false, false, true}, Case{6, 5, false, true, false},
                 Case{INT32_MAX, 5, false, true, false}}) {
    bool restart = false;
    EXPECT_EQ(table_.Navigator->GotoRowNumber(c.target, kDirectionForward, restart), c.positioned)
        << c.target;
    EXPECT_EQ(table_.Navigator->GetRowNumber(), c.row) << c.target;
    EXPECT_EQ(table_.Navigator->GetBof(), c.bof) << c.target;
    EXPECT_EQ(table_.Navigator->GetEof(), c.eof) << c.target;
    // The current values always follow the row landed on, even when the move answers false.
    EXPECT_EQ(table_.Navigator->GetCurrentValues().GetItem(0)->GetAsInteger(), c.row);
  }
}

// A row just written is read from its cached block; one whose block left
// the cache meanwhile (a flush and a dropped cache) is read from the file,
// and numbers outside the file clamp as GotoRowNumber's do.
TEST_F(RowFileNavigation, GotoWrittenRowReadsTheRowCachedOrNot) {
  Fill(5);
  struct Case {
    int32_t Target;
    bool Dropped;  // the cache emptied first
    int32_t Row;
    bool Bof, Eof, Positioned;
  };
  // Cases of target row, with or without a dropped cache, and the expected landing row and flags;
  // 0 and 6 clamp to rows 1 and 5.
  for (Case c : {Case{3, false, 3, false, false, true}, Case{3, true, 3, false, false, true},
                 Case{5, true, 5, false, false, true}, Case{1, true, 1, false, false, true},
                 Case{0, true, 1, true, false, false}, Case{6, false, 5, false, true, false}}) {
    SCOPED_TRACE(std::to_string(c.Target) + (c.Dropped ? ", dropped" : ", cached"));
    bool restart = false;
    // Standing on row 2 first gives the navigator a current row that is not the target in most
    // cases.
    ASSERT_TRUE(table_.Navigator->GotoRowNumber(2, kDirectionForward, restart));
    if (c.Dropped) {
      table_.Flush();
      // After a flush and drop the cache holds no rows, so the target must be read from the file.
      table_.Rows->DropCache(false);
      ASSERT_EQ(table_.Rows->GetBufferCount(), 0);
    } else {
      // In the cached cases the target's block must already be in the cache, so the cached path is
      // the one taken.
      ASSERT_NE(table_.Rows->FindBuffer(c.Row), nullptr);
    }
    EXPECT_EQ(table_.Navigator->GotoWrittenRow(c.Target, restart), c.Positioned);
    EXPECT_FALSE(restart);
    EXPECT_EQ(table_.Navigator->GetRowNumber(), c.Row);
    EXPECT_EQ(table_.Navigator->GetBof(), c.Bof);
    EXPECT_EQ(table_.Navigator->GetEof(), c.Eof);
    EXPECT_EQ(table_.Navigator->GetCurrentValues().GetItem(0)->GetAsInteger(), c.Row);
    EXPECT_EQ(table_.Navigator->GetCurrentValues().GetItem(1)->GetAsString(),
              "r" + std::to_string(c.Row));
    ASSERT_NE(table_.Rows->FindBuffer(c.Row), nullptr);
    // Whichever path was taken, the target's block ends cached and unpinned.
    EXPECT_EQ(table_.Rows->FindBuffer(c.Row)->PinCount, 0) << "the read left its block pinned";
  }
}

TEST_F(RowFileNavigation, EveryMoveOfAnEmptyFileLeavesNoRowWithBothFlags) {
  using Move = std::function<bool(TBRNRowsetNavigator&)>;
  // One flag shared by every move lambda, captured by reference.
  bool restart = false;
  std::vector<std::pair<const char*, Move>> moves = {
      {"First", [&](TBRNRowsetNavigator& n) { return n.First(restart); }},
      {"Last", [&](TBRNRowsetNavigator& n) { return n.Last(restart); }},
      {"Next", [&](TBRNRowsetNavigator& n) { return n.Next(restart); }},
      {"Prior", [&](TBRNRowsetNavigator& n) { return n.Prior(restart); }},
      {"GotoRowNumber", [&](TBRNRowsetNavigator& n) { return n.GotoRowNumber(1); }}};
  for (auto& [name, move] : moves) {
    // Both flags are cleared before each move, so finding them set afterwards shows the move
    // itself set them.
    table_.Navigator->SetBof(false);
    table_.Navigator->SetEof(false);
    EXPECT_FALSE(move(*table_.Navigator)) << name;
    EXPECT_EQ(table_.Navigator->GetRowNumber(), 0) << name;
    // On an empty file every move leaves no current row and sets both Bof and Eof.
    EXPECT_TRUE(table_.Navigator->GetBof() && table_.Navigator->GetEof()) << name;
  }
}

TEST_F(RowFileNavigation, WalksSkipRowsTheNavigatorDoesNotAccept) {
  // Rows 1, 4 and 6 are deleted, so the live rows are 2, 3 and 5 and both ends of the file are
  // deleted rows.
  Fill(6);
  Delete(1);
  Delete(4);
  Delete(6);
  LiveRowNavigator walk(table_.Rows.get());
  bool restart = false;
  std::vector<int32_t> forward, backward;
  for (bool more = walk.First(restart); more; more = walk.Next(restart)) {
    forward.push_back(walk.GetRowNumber());
  }
  EXPECT_TRUE(walk.GetEof());
  // A forward walk that runs off the end stays on the last accepted row with Eof set.
  EXPECT_EQ(walk.GetRowNumber(), 5);  // the last accepted row
  for (bool more = walk.Last(restart); more; more = walk.Prior(restart)) {
    backward.push_back(walk.GetRowNumber());
  }
  EXPECT_TRUE(walk.GetBof());
  EXPECT_EQ(forward, (std::vector<int32_t>{2, 3, 5}));
  EXPECT_EQ(backward, (std::vector<int32_t>{5, 3, 2}));
  // No other writer changed the file, so no restart was asked for.
  EXPECT_FALSE(restart);
}

TEST_F(RowFileNavigation, FindKeySkipsDeletedRowsAndEndsOnTheLastBlockWhenMissing) {
  Fill(4);
  // Row 2 is deleted, leaving rows 1, 3 and 4 live.
  Delete(2);
  auto key = [&](int32_t id, const std::string& name) {
    auto values = std::make_unique<NewRow>(table_);
    values->Values.GetItem(0)->SetAsInteger(id);
    values->Values.GetItem(1)->SetAsString(name);
    return values;
  };
  bool restart = false;
  auto three = key(3, "r3");
  // FindKey answers 0 for a match and moves onto the matching row with both flags clear.
  EXPECT_EQ(table_.Navigator->FindKey(three->Values, 0, restart, false), 0);
  EXPECT_EQ(table_.Navigator->GetRowNumber(), 3);
  EXPECT_FALSE(table_.Navigator->GetBof() || table_.Navigator->GetEof());
  auto upper = key(3, "R3");
  // With the last argument true, the key "R3" still matches the stored "r3".
  EXPECT_EQ(table_.Navigator->FindKey(upper->Values, 0, restart, true), 0);
  auto deleted = key(2, "r2");
  // A key held only by a deleted row is not found: FindKey answers 1 and ends on block 4, the last
  // one, with Eof set.
  EXPECT_EQ(table_.Navigator->FindKey(deleted->Values, 0, restart, false), 1);
  EXPECT_EQ(table_.Navigator->GetRowNumber(), 4);
  EXPECT_TRUE(table_.Navigator->GetEof());
}

// A cursor's AcceptRow may raise (a filter that fails): the search leaves no
// block pinned behind it, and the next search works.
TEST_F(RowFileNavigation, ASearchThatRaisesReleasesTheBlockItStoodOn) {
  // A navigator whose AcceptRow throws when it reaches row FailAt, and accepts every other row.
  class FailingNavigator : public TBRNRowsetNavigator {
   public:
    using TBRNRowsetNavigator::TBRNRowsetNavigator;
    int32_t FailAt = 0;
    bool AcceptRow(int32_t row, TBRNDirection, bool& stop) override {
      stop = false;
      if (row == FailAt) throw EBRNException(601, "injected");
      return true;
    }
  };
  Fill(3);
  NewRow key(table_);
  key.Values.GetItem(0)->SetAsInteger(3);
  key.Values.GetItem(1)->SetAsString("r3");
  FailingNavigator search(table_.Rows.get());
  // The search throws on row 2, before it reaches the key on row 3.
  search.FailAt = 2;
  bool restart = false;
  EXPECT_THROW(search.FindKey(key.Values, 0, restart, false), EBRNException);
  ASSERT_NE(table_.Rows->FindBuffer(2), nullptr);
  // Although the search threw while standing on block 2, that block is left unpinned.
  EXPECT_EQ(table_.Rows->FindBuffer(2)->PinCount, 0);
  search.FailAt = 0;
  EXPECT_EQ(search.FindKey(key.Values, 0, restart, false), 0);
  EXPECT_EQ(search.GetRowNumber(), 3);
  // After a successful search every block the search touched is unpinned.
  for (int32_t n = 1; n <= 3; ++n) EXPECT_EQ(table_.Rows->FindBuffer(n)->PinCount, 0) << n;
}

TEST_F(RowFileNavigation, AnotherWritersFlushStopsAWalkWithRestart) {
  // 600 rows, enough that a walk must read from disk before it can reach the end.
  Fill(600);
  table_.Flush();
  // A second session on the same files, with its own cache.
  RowTable other(&files_, "/mem/db/", columns_.get());
  other.Open();
  bool restart = false;
  ASSERT_TRUE(other.Navigator->First(restart));
  NewRow changed(table_);
  changed.Values.GetItem(0)->SetAsInteger(600);
  changed.Values.GetItem(1)->SetAsString("changed");
  int32_t counter = 0;
  // The first session changes row 600 and flushes it, which the second session only sees when it
  // reads from the file.
  table_.Navigator->UpdateRow(changed.Values, 600, counter);
  table_.Flush();

  int32_t walked = 1;
  while (other.Navigator->Next(restart)) ++walked;
  EXPECT_TRUE(restart);
  // The second walk stops with restart before reaching row 600, at its first read from disk after
  // the other flush.
  EXPECT_LT(walked, 600);  // stopped at the first read from disk
  // The change check ran at read depth 2, inside the read bracket of the move, and all brackets
  // were closed afterwards.
  EXPECT_EQ(other.Host.ReadDepthInChangeCheck, 2) << "inside the step's own Read bracket";
  EXPECT_EQ(other.Host.ReadDepth, 0);
  // Moving again after the restart reads the changed row.
  ASSERT_TRUE(other.Navigator->GotoRowNumber(600, kDirectionForward, restart));
  EXPECT_FALSE(restart);
  EXPECT_EQ(other.Navigator->GetCurrentValues().GetItem(1)->GetAsString(), "changed");
}

TEST_F(RowFileNavigation, TheCurrentRowIsACopyThatFollowsOnlyANewStateOfTheRow) {
  Fill(2);
  bool restart = false;
  ASSERT_TRUE(table_.Navigator->GotoRowNumber(2, kDirectionForward, restart));
  // A reference to the navigator's current values, which the test keeps across the update and the
  // later move.
  TBRNRowsetRowValues& current = table_.Navigator->GetCurrentValues();
  EXPECT_EQ(current.GetItem(1)->GetAsString(), "r2");
  NewRow changed(table_);
  changed.Values.GetItem(0)->SetAsInteger(2);
  changed.Values.GetItem(1)->SetAsString("changed");
  int32_t counter = 0;
  // Updating row 2 steps its counter from 1 to 2.
  table_.Navigator->UpdateRow(changed.Values, 2, counter);
  EXPECT_EQ(counter, 2);
  // The copy still holds the state it was made from.
  EXPECT_EQ(current.GetItem(1)->GetAsString(), "r2");
  ASSERT_TRUE(table_.Navigator->GotoRowNumber(2, kDirectionForward, restart));
  // The same values object shows the new state once the navigator moves onto the row again.
  EXPECT_EQ(current.GetItem(1)->GetAsString(), "changed");
  EXPECT_EQ(table_.Navigator->GetCurrentRow()->GetUpdateCounter(), 2);
}

// ---- Verification and repair ----

class RowFileVerification : public RowFileNavigation {
 public:
  // Verifies and answers the findings (log lines).
  std::vector<std::string> Verify(bool repair) {
    // The log is cleared first, so what is returned holds only this run's findings.
    table_.Host.Log.clear();
    bool errors = false;
    int32_t brackets = table_.Host.ProgressBrackets;
    // Verify answers true when it ran to the end; errors must be set exactly when something was
    // logged.
    EXPECT_TRUE(table_.Rows->Verify(errors, repair));
    EXPECT_EQ(errors, !table_.Host.Log.empty());
    // Each run opens one progress bracket and closes it again.
    EXPECT_EQ(table_.Host.ProgressBrackets, brackets + 1);
    EXPECT_EQ(table_.Host.ProgressDepth, 0);
    return table_.Host.Log;
  }
  // Changes a row block as damage would.
  void Damage(int32_t n, const std::function<void(TBRNRowsetRow&)>& change) {
    // The header fields are changed in the cached row; StoreHeader writes them into the block
    // bytes, MarkModified makes the block dirty, and Flush(true) puts the damage on disk.
    TBRNRowsetRow* row = table_.Rows->GetRow(n, false, 0, 0);
    change(*row);
    row->StoreHeader();
    row->MarkModified();
    table_.Rows->ReleaseRow(row);
    table_.Rows->Flush(true);
  }
  std::vector<int32_t> FreeList() {
    std::vector<int32_t> list;
    // Follows next links from the head; the cap of 100 ends the walk on a looped list, and the
    // sort makes the result independent of link order.
    for (int32_t n = table_.Rows->FreeListHead; n != 0 && list.size() < 100;) {
      list.push_back(n);
      TBRNRowsetRow* row = table_.Rows->GetRow(n, false, 0, 0);
      n = row->GetNextLink();
      table_.Rows->ReleaseRow(row);
    }
    std::sort(list.begin(), list.end());
    return list;
  }
};

bool AnyContains(const std::vector<std::string>& lines, const std::string& text) {
  // True when any line contains text as a substring.
  return std::any_of(lines.begin(), lines.end(),
                     [&](const std::string& line) { return line.find(text) != std::string::npos; });
}

TEST_F(RowFileVerification, AFreeListLoopIsReportedAndRebuiltFromTheDeletedRows) {
  Fill(8);
  // Deleting 2, 5 and 7 in that order puts 7 at the head, linked to 5, then 2.
  for (int32_t n : {2, 5, 7}) Delete(n);
  table_.Flush();
  ASSERT_EQ(FreeList(), (std::vector<int32_t>{2, 5, 7}));
  // An undamaged file verifies with no findings.
  EXPECT_TRUE(Verify(false).empty());
  // The list runs 7 -> 5 -> 2; the tail now points back to the head.
  Damage(2, [](TBRNRowsetRow& row) { row.PutNextLink(7); });

  std::vector<std::string> found = Verify(false);
  ASSERT_EQ(found.size(), 1u);
  // Without repair the loop is reported once, marked Not Fixed.
  EXPECT_TRUE(AnyContains(found, "(Recursive next row pointer (7)) - Not Fixed")) << found[0];

  found = Verify(true);
  // With repair the same finding is marked Fixed.
  EXPECT_TRUE(AnyContains(found, "(Recursive next row pointer (7)) - Fixed"));
  table_.Rows->Flush(true);
  EXPECT_TRUE(Verify(false).empty());
  // The repaired list holds the same three deleted rows, with no loop.
  EXPECT_EQ(FreeList(), (std::vector<int32_t>{2, 5, 7}));
  // The rebuilt list serves inserts.
  Inserted reused = InsertRow(table_, 9, "r9", nullptr);
  // Any of the three freed blocks may be taken, depending on the rebuilt list's order.
  EXPECT_TRUE(reused.RowNumber == 2 || reused.RowNumber == 5 || reused.RowNumber == 7);
}

// A free-list head the header check has to drop leaves the deleted rows off
// the list: the repair links them again, so that their blocks are reused.
TEST_F(RowFileVerification, DeletedRowsOffTheFreeListAreLinkedAgainByRepair) {
  // Verification holds the table exclusively (a shared reader would read
  // the damaged header again at its next cache miss).
  table_.Close();
  // The table is reopened under an exclusive lock before the header is damaged.
  table_.Host.ExclusiveLock = true;
  table_.Open();
  Fill(5);
  for (int32_t n : {2, 4}) Delete(n);
  // Block 99 does not exist in a file of 5 blocks, so the header check drops this head and rows 2
  // and 4 are left off any list until repair relinks them.
  table_.Rows->SetFreeListHead(99);
  table_.Rows->Flush(true);
  std::vector<std::string> found = Verify(true);
  EXPECT_TRUE(AnyContains(found, "(Invalid free row list pointer (99)) - Fixed"))
      << (found.empty() ? "nothing found" : found[0]);
  table_.Rows->Flush(true);
  found = Verify(false);
  EXPECT_TRUE(found.empty()) << found[0];
  // Repair relinked both deleted rows.
  EXPECT_EQ(FreeList(), (std::vector<int32_t>{2, 4}));
  Inserted reused = InsertRow(table_, 6, "r6", nullptr);
  EXPECT_TRUE(reused.RowNumber == 2 || reused.RowNumber == 4) << reused.RowNumber;
  // The insert reused a freed block, so the file kept its 5 blocks.
  EXPECT_EQ(table_.Rows->GetBlockCount(), 5);
}

TEST_F(RowFileVerification, EachKindOfDamageIsReportedAndRepaired) {
  struct Case {
    const char* finding;
    std::function<void(RowFileVerification&)> damage;
  };
  // Each case names the finding its damage must produce after Fill(4) and Delete(2): row 2 is then
  // the only deleted row and the free list head.
  std::vector<Case> cases = {
      {"Invalid next free row pointer (3)",
       [](RowFileVerification& t) { t.table_.Rows->SetFreeListHead(3); }},
      {"Invalid next free row pointer (99)",
       [](RowFileVerification& t) { t.Damage(2, [](TBRNRowsetRow& r) { r.PutNextLink(99); }); }},
      {"Invalid next row pointer (4)",
       [](RowFileVerification& t) { t.Damage(3, [](TBRNRowsetRow& r) { r.PutNextLink(4); }); }},
      {"Invalid row 3 version (-5)",
       [](RowFileVerification& t) { t.Damage(3, [](TBRNRowsetRow& r) { r.SetVersion(-5); }); }},
      {"Invalid row 3 update counter (-1)",
       [](RowFileVerification& t) {
         t.Damage(3, [](TBRNRowsetRow& r) { r.SetUpdateCounter(-1); });
       }},
      {"Invalid row 4 ID (3)",
       [](RowFileVerification& t) { t.Damage(4, [](TBRNRowsetRow& r) { r.SetRowID(3); }); }},
      {"Invalid row 4 ID (-8)",
       [](RowFileVerification& t) { t.Damage(4, [](TBRNRowsetRow& r) { r.SetRowID(-8); }); }},
      {"Invalid row count (9)", [](RowFileVerification& t) { t.table_.Rows->SetRowCount(9); }},
      {"Invalid last row ID (2)", [](RowFileVerification& t) { t.table_.Rows->SetLastRowID(2); }},
      {"Invalid last row version (1)",
       [](RowFileVerification& t) { t.table_.Rows->SetLastVersion(1); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.finding);
    // Each case starts from a deleted row file, so the damage of one case cannot affect the next.
    table_.Close();
    files_.DeleteFile("/mem/db/Rows.BRNTbl");
    table_.Open();
    Fill(4);
    Delete(2);
    table_.Flush();
    c.damage(*this);
    table_.Rows->Flush(true);
    // First run without repair: the finding must be reported as Not Fixed.
    std::vector<std::string> found = Verify(false);
    EXPECT_TRUE(AnyContains(found, std::string("(") + c.finding + ") - Not Fixed"))
        << (found.empty() ? "nothing found" : found[0]);
    // Second run with repair: the same finding, marked Fixed.
    found = Verify(true);
    EXPECT_TRUE(AnyContains(found, std::string("(") + c.finding + ") - Fixed"));
    table_.Rows->Flush(true);
    // After the repair is flushed, a third run finds nothing.
    found = Verify(false);
    EXPECT_TRUE(found.empty()) << found[0];
    // Whatever the damage, the header ends up counting the three live rows.
    EXPECT_EQ(table_.Rows->RowCount, 3);
  }
}

// A repaired row ID or version comes after every one seen, even when the
// header's counter is damaged too (below the rows' values, or below zero).
TEST_F(RowFileVerification, RepairsTakeNewIDsAndVersionsEvenWithDamagedCounters) {
  struct Case {
    const char* finding;
    std::function<void(RowFileVerification&)> damage;
  };
  // Gives row 3 the ID of row 1 and sets the header's last row ID to a value at or below the IDs
  // already in use.
  auto duplicateID = [](int32_t lastRowID) {
    return [lastRowID](RowFileVerification& t) {
      t.Damage(3, [](TBRNRowsetRow& r) { r.SetRowID(1); });
      t.table_.Rows->SetLastRowID(lastRowID);
    };
  };
  // The last row ID is set to 0, -5 and 1, all below the highest ID 4, so the repair cannot take
  // its new ID from the header alone.
  const std::vector<Case> cases = {
      {"Invalid row 3 ID (1)", duplicateID(0)},
      {"Invalid row 3 ID (1)", duplicateID(-5)},
      {"Invalid row 3 ID (1)", duplicateID(1)},
      {"Invalid row 3 version (-3)",
       [](RowFileVerification& t) {
         t.Damage(3, [](TBRNRowsetRow& r) { r.SetVersion(-3); });
         // The header's last version goes below zero as well as below the rows' versions.
         t.table_.Rows->SetLastVersion(-10);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.finding);
    table_.Close();
    files_.DeleteFile("/mem/db/Rows.BRNTbl");
    table_.Open();
    Fill(4);
    c.damage(*this);
    table_.Rows->Flush(true);
    // Only the repair run is checked for the finding; the following Verify must find nothing.
    EXPECT_TRUE(AnyContains(Verify(true), std::string("(") + c.finding + ") - Fixed"));
    table_.Rows->Flush(true);
    std::vector<std::string> found = Verify(false);
    EXPECT_TRUE(found.empty()) << found[0];
    std::set<int32_t> ids;
    for (int32_t n = 1; n <= 4; ++n) {
      TBRNRowsetRow* row = table_.Rows->GetRow(n, false, 0, 0);
      ids.insert(row->GetRowID());
      EXPECT_GE(row->GetVersion(), 0) << n;
      table_.Rows->ReleaseRow(row);
    }
    // After repair the four rows hold four distinct IDs, the smallest of them positive.
    EXPECT_EQ(ids.size(), 4u);
    EXPECT_GT(*ids.begin(), 0);
  }
}

TEST(RowFileRepair, ANewVersionForARowKeepsItsBlobValues) {
  // One char column and two BLOB columns, so that one BLOB can be set and the other left NULL.
  auto columns = MakeColumns({{dtChar, 10}, {dtLob, 0}, {dtLob, 0}});
  TBRNMemoryFileManager files(nullptr);
  RowTable table(&files, "/mem/db/", columns.get());
  table.Open();
  TBRNBytes blob = BlobBytes(1500, 4);
  InsertRow(table, 1, "good", &blob);  // third column stays NULL
  // A row written under a damaged version: its chain carries it too.
  NewRow bad(table);
  bad.Values.GetItem(0)->SetAsInteger(2);
  bad.Values.GetItem(2)->SetBytesData(blob);
  Inserted done;
  // Row 2 is inserted directly with version -5; its BLOB chain is written under that version too.
  table.Navigator->InsertRow(-5, bad.Values, done.RowNumber, done.UpdateCounter);
  // With the header's last version at 1, the repair gives row 2 the next version, 2.
  table.Rows->SetLastVersion(1);
  table.Flush();
  int32_t blobBlocks = table.Blobs->GetBlockCount();

  table.Host.Log.clear();
  bool errors = false;
  EXPECT_TRUE(table.Rows->Verify(errors, true));
  ASSERT_EQ(table.Host.Log.size(), 1u);
  // Exactly one finding: row 2's version was replaced.
  EXPECT_NE(table.Host.Log[0].find("(Invalid row 2 version (-5)) - Fixed"), std::string::npos);
  table.Flush();
  bool restart = false;
  ASSERT_TRUE(table.Navigator->GotoRowNumber(2, kDirectionForward, restart));
  EXPECT_EQ(table.Navigator->GetCurrentRow()->GetVersion(), 2);
  TBRNBytes back;
  table.Navigator->GetCurrentValues().GetItem(2)->GetBytesData(back);
  EXPECT_EQ(back, blob);
  // The second BLOB column was NULL and stays NULL after the repair.
  EXPECT_TRUE(table.Navigator->GetCurrentValues().GetItem(3)->GetNull());
  // The chain was written again in place; a NULL value got none.
  EXPECT_EQ(table.Blobs->GetBlockCount(), blobBlocks);
}

// A damaged row whose BLOB reference leads into another row's chain reads
// that value as empty; giving the row a new version leaves the chain alone.
TEST(RowFileRepair, ANewVersionNeverRewritesAnotherRowsChain) {
  // One char column and one BLOB column.
  auto columns = MakeColumns({{dtChar, 10}, {dtLob, 0}});
  TBRNMemoryFileManager files(nullptr);
  RowTable table(&files, "/mem/db/", columns.get());
  table.Open();
  TBRNBytes good = BlobBytes(1500, 4);
  InsertRow(table, 1, "good", &good);
  NewRow bad(table);
  bad.Values.GetItem(0)->SetAsInteger(2);
  bad.Values.GetItem(2)->SetBytesData(BlobBytes(700, 5));
  Inserted done;
  // Row 2 is written with the damaged version -5, so the repair will give it a new version.
  table.Navigator->InsertRow(-5, bad.Values, done.RowNumber, done.UpdateCounter);
  table.Rows->SetLastVersion(1);
  // Answers row n's BLOB start block and, when newBlock is positive, points row n's BLOB reference
  // at that block instead.
  auto blobBlockOf = [&](int32_t n, int32_t newBlock) {
    TBRNRowsetRow* row = table.Rows->GetRow(n, false, 0, 0);
    TBRNRowsetRowValues values(columns.get(), &table.Table);
    values.SetRow(row);
    int32_t block = values.GetRowValue(2)->GetBlobBlock();
    if (newBlock > 0) {
      values.GetRowValue(2)->SetBlobBlock(newBlock);
      row->MarkModified();
    }
    values.SetRow(nullptr);
    table.Rows->ReleaseRow(row);
    return block;
  };
  // Points row 2's BLOB reference at the start of row 1's chain.
  blobBlockOf(2, blobBlockOf(1, 0));
  table.Flush();

  bool errors = false;
  EXPECT_TRUE(table.Rows->Verify(errors, true));
  // The repair reports findings for row 2.
  EXPECT_TRUE(errors);
  table.Flush();
  bool restart = false;
  ASSERT_TRUE(table.Navigator->GotoRowNumber(1, kDirectionForward, restart));
  TBRNBytes back;
  table.Navigator->GetCurrentValues().GetItem(2)->GetBytesData(back);
  // Row 1's blob reads back unchanged, so row 2's new version did not rewrite the chain it pointed
  // into.
  EXPECT_EQ(back, good);
}

TEST_F(RowFileVerification, ACancelEndsTheWalkAndTheProgressBracket) {
  Fill(10);
  table_.Flush();
  // The host asks for a cancel after two progress calls.
  table_.Host.CancelAfter = 2;
  bool errors = false;
  // Verify answers false when cancelled, yet its progress bracket is closed and three progress
  // values, 10, 20 and 30, reach the host.
  EXPECT_FALSE(table_.Rows->Verify(errors, false));
  EXPECT_EQ(table_.Host.ProgressBrackets, 1);
  EXPECT_EQ(table_.Host.ProgressDepth, 0);
  EXPECT_EQ(table_.Host.Progress, (std::vector<int32_t>{10, 20, 30}));
}

// ---- Row locks within one process ----

TEST(RowFileLocks, SessionsOfOneProcessExcludeEachOtherPerRow) {
  // A table with no columns beyond the row ID column: only row locks are exercised.
  auto columns = MakeColumns({});
  for (bool onDisk : {false, true}) {
    SCOPED_TRACE(onDisk ? "disk" : "memory");
    TempFolder temp;
    std::unique_ptr<TBRNFileManager> files;
    if (onDisk) {
      files = std::make_unique<TBRNOSFileManager>(nullptr);
    } else {
      files = std::make_unique<TBRNMemoryFileManager>(nullptr);
    }
    std::string folder = onDisk ? temp.Path : "/mem/db/";
    // Two sessions on the same files in one process.
    RowTable a(files.get(), folder, columns.get());
    a.Open();
    RowTable b(files.get(), folder, columns.get());
    b.Open();
    EXPECT_TRUE(a.Rows->LockRow(7));
    // A row locked by one session cannot be locked by the other.
    EXPECT_FALSE(b.Rows->LockRow(7));
    // Nor can the holder lock it a second time.
    EXPECT_FALSE(a.Rows->LockRow(7));
    EXPECT_TRUE(b.Rows->LockRow(8));
    EXPECT_TRUE(a.Rows->UnlockRow(7));
    // Unlocking a row that is not locked answers false.
    EXPECT_FALSE(a.Rows->UnlockRow(7));
    EXPECT_TRUE(b.Rows->LockRow(7));
    EXPECT_TRUE(b.Rows->UnlockRow(7));
    EXPECT_TRUE(b.Rows->UnlockRow(8));
    // Row 0 cannot be locked.
    EXPECT_FALSE(a.Rows->LockRow(0));
  }
}

TEST(RowFileLocks, TheLockOffsetLiesBeyondEveryRowFileLimit) {
  // The lock byte of row n lies at kRowLockBase plus n.
  EXPECT_EQ(TBRNRowsetManager::RowLockOffset(1), kRowLockBase + 1);
  TBRNEngineLargeOSFileManager large(nullptr, nullptr);
  EXPECT_GE(kRowLockBase, large.GetMaxRowsetFileSize());
  // A file manager that would let data grow further is capped below the
  // locks: the last block may end at the first lock byte, not past it.
  auto columns = MakeColumns(std::vector<std::pair<TBRNDataTypeCode, int32_t>>(8, {dtChar, 1000}));
  LimitedFiles<TBRNMemoryFileManager> files(nullptr);
  // The file manager sets no size limit, leaving the check against the lock base as the only
  // bound.
  files.Limit = INT64_MAX;
  RowTable table(&files, "/mem/db/", columns.get());
  table.Open();
  int64_t blockSize = table.Rows->GetBlockSize();
  // The highest block count whose blocks, starting at byte 16384, still end at or before
  // kRowLockBase.
  int32_t lastFitting = int32_t((kRowLockBase - 16384) / blockSize);
  table.Rows->NextBlock = lastFitting;
  // At lastFitting the file counts as not full; one block more throws.
  EXPECT_NO_THROW(table.Rows->CheckFileFull());
  table.Rows->NextBlock = lastFitting + 1;
  EXPECT_THROW(table.Rows->CheckFileFull(), EBRNException);
  // NextBlock goes back to 1 before the table is destroyed.
  table.Rows->NextBlock = 1;
}

}  // namespace
}  // namespace brn::testing
