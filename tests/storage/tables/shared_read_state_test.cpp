// The record of change counters shared by the Read lock holders of one
// table in one process: trusted only while the holds overlap without a gap.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "storage/tables/shared_read_state.h"

namespace brn::testing {
namespace {

using TCounters = TBRNSharedReadState::TCounters;

TCounters SharedCounters(int32_t rows, int32_t indexes) {
  TCounters counters;
  counters.Rows = rows;
  counters.Indexes = indexes;
  return counters;
}

TEST(SharedReadStateTest, ARecordHoldsOnlyWhileSomeHolderStaysWithoutAGap) {
  TBRNSharedReadState state;
  const TCounters seen = SharedCounters(7, 9);

  state.Join();  // first session
  EXPECT_FALSE(state.Confirms(seen)) << "nothing recorded yet";
  state.Record(seen);
  EXPECT_TRUE(state.Confirms(seen));

  state.Join();  // second session joins while the first holds
  EXPECT_TRUE(state.Confirms(seen));
  state.Leave();  // first leaves; the second still holds
  EXPECT_TRUE(state.Confirms(seen));
  state.Leave();  // nobody holds: a writer may have got in

  state.Join();
  EXPECT_FALSE(state.Confirms(seen)) << "a record from before a gap is not trusted";
  state.Record(seen);
  EXPECT_TRUE(state.Confirms(seen));
  state.Leave();
}

TEST(SharedReadStateTest, OnlyTheRecordedCountersOfEveryFileAreConfirmed) {
  TBRNSharedReadState state;
  TCounters recorded = SharedCounters(3, 4);
  recorded.Blobs = 5;
  recorded.HasBlobs = true;
  state.Join();
  state.Record(recorded);

  struct Case {
    const char* Name;
    TCounters Held;
    bool Confirmed;
  };
  TCounters noBlobFile = recorded;
  noBlobFile.HasBlobs = false;
  noBlobFile.Blobs = 0;
  TCounters otherBlobs = recorded;
  otherBlobs.Blobs = 6;
  const Case cases[] = {
      {"the same", recorded, true},
      {"rows moved", [&] { TCounters c = recorded; c.Rows = 2; return c; }(), false},
      {"indexes moved", [&] { TCounters c = recorded; c.Indexes = 5; return c; }(), false},
      {"BLOBs moved", otherBlobs, false},
      {"no BLOB file", noBlobFile, false},
  };
  for (const Case& c : cases) EXPECT_EQ(state.Confirms(c.Held), c.Confirmed) << c.Name;
  state.Leave();
}

TEST(SharedReadStateTest, LeavingWithoutJoiningIsRefusedAndKeepsTheCount) {
  TBRNSharedReadState state;
  EXPECT_THROW(state.Leave(), std::logic_error);
  state.Join();
  state.Record(SharedCounters(1, 1));
  state.Leave();
  EXPECT_THROW(state.Leave(), std::logic_error);
  state.Join();
  EXPECT_FALSE(state.Confirms(SharedCounters(1, 1)));
  state.Leave();
}

TEST(SharedReadStateTest, OneStatePerRangeOfOneOpeningWhileItIsHeld) {
  int firstOpening = 0;
  int secondOpening = 0;
  std::shared_ptr<TBRNSharedReadState> a =
      TBRNSharedReadState::ForRange(&firstOpening, 4096, "/db/T.dat");
  EXPECT_EQ(TBRNSharedReadState::ForRange(&firstOpening, 4096, "/db/T.dat"), a);
  EXPECT_NE(TBRNSharedReadState::ForRange(&firstOpening, 8192, "/db/T.dat"), a);
  EXPECT_NE(TBRNSharedReadState::ForRange(&secondOpening, 4096, "/db/T.dat"), a);
  EXPECT_NE(TBRNSharedReadState::ForRange(&firstOpening, 4096, "/db/U.dat"), a);

  // A state nobody holds any longer is not handed out again with its old
  // record.
  a->Join();
  a->Record(SharedCounters(2, 2));
  a->Leave();
  std::weak_ptr<TBRNSharedReadState> gone = a;
  a.reset();
  EXPECT_TRUE(gone.expired());
  std::shared_ptr<TBRNSharedReadState> again =
      TBRNSharedReadState::ForRange(&firstOpening, 4096, "/db/T.dat");
  again->Join();
  EXPECT_FALSE(again->Confirms(SharedCounters(2, 2)));
  again->Leave();
}

// Readers on several threads hold a shared lock as their Read byte and a
// writer takes it exclusively to move the "disk" counter, as a flush under
// the Write lock does. A counter a reader trusts from the shared record must
// be the one on disk, however the holds interleave.
TEST(SharedReadStateTest, ATrustedRecordIsAlwaysTheDiskCounterUnderConcurrentHolds) {
  TBRNSharedReadState state;
  std::shared_mutex readRange;
  std::atomic<int32_t> disk{0};
  std::atomic<bool> stop{false};
  std::atomic<int32_t> wrong{0};
  std::atomic<int64_t> trusted{0};
  constexpr int kReaders = 4;
  constexpr int kRounds = 20000;

  std::vector<std::thread> readers;
  for (int r = 0; r < kReaders; ++r) {
    readers.emplace_back([&] {
      int32_t held = -1;
      for (int i = 0; i < kRounds; ++i) {
        std::shared_lock<std::shared_mutex> hold(readRange);
        state.Join();
        if (state.Confirms(SharedCounters(held, 0))) {
          ++trusted;
          if (held != disk.load()) ++wrong;
        } else {
          held = disk.load();
          state.Record(SharedCounters(held, 0));
        }
        state.Leave();
      }
    });
  }
  std::thread writer([&] {
    while (!stop.load()) {
      std::unique_lock<std::shared_mutex> flush(readRange);
      disk.store(disk.load() + 1);
    }
  });
  for (std::thread& reader : readers) reader.join();
  stop = true;
  writer.join();
  EXPECT_EQ(wrong.load(), 0);
  // How often the writer got in and the record was trusted depends on the
  // scheduler; both are kept for a look at a run.
  ::testing::Test::RecordProperty("flushes", int(disk.load()));
  ::testing::Test::RecordProperty("trusted", int(trusted.load()));
}

}  // namespace
}  // namespace brn::testing
