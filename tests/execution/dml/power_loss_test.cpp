// A power loss at any point of a run of SQL changes, simulated on the disk
// the engine wrote: every write, size change, creation, rename, deletion
// and sync of its files is recorded, and from the record disks are rebuilt
// as a power loss after any call would leave them (what was synced kept,
// each later write kept, dropped or torn at 512-byte sectors, the names
// changed since their folder's last sync kept in order up to a random
// point). Each image is opened by a new engine on a new boot, as a user
// would after the restart: a table that answers error 100 is repaired, and
// every table is checked against the states the run committed.
//
// With the operating-system flush (ForceBufferFlush, COMMIT with flush)
// nothing confirmed is lost, every table opens in a committed state or
// asks for REPAIR, REPAIR brings back a committed state, and the tables of
// a transaction hold it together. With the defaults, confirmed changes may
// be lost, but a table that opens clean is in a committed state and
// verifies, and REPAIR brings back a committed state too: never a row that
// no committed state held. BRN_POWER_IMAGES sets the images per setting
// (default 100, a few seconds each in CI).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "execution/queries/query_test_support.h"
#include "foundation/text/exception.h"
#include "foundation/text/string_list.h"
#include "storage/files/recording_file_manager.h"

namespace brn::testing {
namespace {

using Rows = std::vector<std::vector<std::string>>;
using Image = std::map<std::string, std::vector<uint8_t>>;

const char* const kTables[] = {"T", "U"};

// An engine whose files are recording memory files, loaded with image.
class PowerEngine : public TBRNEngineManager {
 public:
  PowerEngine(const Image* image, std::string bootId) : image_(image), bootId_(std::move(bootId)) {
    CreateFileManagers();
    Settings->SetConfigPath("/config");
  }
  std::unique_ptr<TBRNFileManager> CreateFileManager() override {
    auto files = std::make_unique<RecordingFiles>(Environment.get());
    files->BootId = bootId_;
    if (image_ != nullptr) {
      for (const auto& [name, bytes] : *image_) files->Load(name, bytes);
    }
    Files = files.get();
    return files;
  }
  RecordingFiles* Files = nullptr;

 private:
  const Image* image_;
  std::string bootId_;
};

// A session on the database Shop of an engine.
struct ShopSession {
  explicit ShopSession(PowerEngine& engine, bool create) {
    Session = std::make_unique<TBRNLocalSessionManager>(&engine, false, false);
    Session->OpenSession("host", "Tester", "");
    Session->Login("Administrator", "GlenHarbor");
    if (create) Execute(*Session, "CREATE DATABASE Shop PATH '/config/shop'");
    Shop = static_cast<TBRNLocalDatabaseManager*>(Session->OpenDatabase("Shop", kBRNLockShared));
  }
  ~ShopSession() {
    try {
      TBRNDatabaseManager* shop = Shop;
      if (shop != nullptr) Session->CloseDatabase(shop);
    } catch (...) {
    }
  }
  void Run(const std::string& sql) {
    PreparedStatement statement(*Shop, sql);
    statement->ExecuteStatement();
  }
  Rows Query(const std::string& sql) {
    PreparedStatement statement(*Shop, sql);
    TBRNCursor* cursor = statement->ExecuteStatement();
    return cursor != nullptr ? QueryWorkspace::CursorRows(*cursor) : Rows();
  }
  Rows Contents(const std::string& table) {
    return Query("SELECT * FROM " + table + " ORDER BY ID");
  }

  std::unique_ptr<TBRNLocalSessionManager> Session;
  TBRNLocalDatabaseManager* Shop = nullptr;
};

// What the run wrote: the disk's record, and the contents of each table
// after each step (step 0: the set-up) with the number of disk events by
// the time the step was confirmed.
struct Run {
  std::vector<DiskEvent> Events;
  size_t SetUpEnd = 0;
  std::vector<std::map<std::string, Rows>> States;
  std::vector<size_t> ConfirmedAt;
};

Run RecordRun(bool osFlush, uint32_t seed) {
  Run run;
  ExecutionInstaller installer;
  PowerEngine engine(nullptr, "boot 1");
  {
    ShopSession shop(engine, true);
    shop.Run(
        "CREATE TABLE T (ID INTEGER NOT NULL PRIMARY KEY, Qty INTEGER, Note VARCHAR(60))");
    shop.Run("CREATE INDEX TQty ON T (Qty)");
    shop.Run("CREATE TABLE U (ID INTEGER NOT NULL PRIMARY KEY, Qty INTEGER)");
    // The set-up is synced: the images keep it whole.
    shop.Session->ForceBufferFlush = true;
    std::string values;
    for (int32_t id = 1; id <= 60; ++id)
      values += (id > 1 ? ", (" : "(") + std::to_string(id) + ", " + std::to_string(id * 10) +
                ", 'row " + std::to_string(id) + " as set up, padded to be wide')";
    shop.Run("INSERT INTO T VALUES " + values);
    shop.Run("INSERT INTO U VALUES (1, 1000), (2, 1000), (3, 1000), (4, 1000)");
    shop.Session->ForceBufferFlush = osFlush;
    auto note = [&] {
      std::map<std::string, Rows> state;
      for (const char* table : kTables) state[table] = shop.Contents(table);
      run.States.push_back(std::move(state));
      run.ConfirmedAt.push_back(engine.Files->Events.size());
    };
    note();
    run.SetUpEnd = engine.Files->Events.size();
    std::mt19937 random(seed);
    int32_t nextId = 61;
    for (int32_t step = 1; step <= 40; ++step) {
      const std::string tag = "'step " + std::to_string(step) + "'";
      const int32_t id = 1 + int32_t(random() % uint32_t(nextId - 1));
      switch (random() % 6) {
        case 0:
          shop.Run("INSERT INTO T VALUES (" + std::to_string(nextId++) + ", " +
                   std::to_string(random() % 1000) + ", " + tag + ")");
          break;
        case 1:
          shop.Run("UPDATE T SET Qty = Qty + 7, Note = " + tag +
                   " WHERE ID = " + std::to_string(id));
          break;
        case 2:
          shop.Run("DELETE FROM T WHERE ID = " + std::to_string(id));
          break;
        case 3:
          shop.Run("UPDATE T SET Qty = Qty + 1, Note = " + tag);
          break;
        default: {
          // A transfer between the two tables in one transaction.
          TBRNStringsList names;
          names.Add("T");
          names.Add("U");
          shop.Shop->StartTransaction(names, -1);
          shop.Run("UPDATE T SET Qty = Qty - 5, Note = " + tag + " WHERE ID = " +
                   std::to_string(id));
          shop.Run("UPDATE U SET Qty = Qty + 5 WHERE ID = " + std::to_string(1 + random() % 4));
          shop.Shop->Commit(osFlush, false);
          break;
        }
      }
      note();
    }
  }
  run.Events = std::move(engine.Files->Events);
  return run;
}

int32_t ImagesPerSetting() {
  const char* text = std::getenv("BRN_POWER_IMAGES");
  const int32_t count = text != nullptr ? std::atoi(text) : 0;
  return count > 0 ? count : 100;
}

int32_t ErrorCodeOf(const std::function<void()>& call) {
  try {
    call();
  } catch (const EBRNException& error) {
    return error.ErrorCode;
  }
  return 0;
}

struct Tally {
  int32_t Images = 0, Repaired = 0, OpenedClean = 0, InventedRows = 0, ImagesWithInventedRows = 0;
};

// Checks one image; the steps first..last are those whose state a table
// may hold (first: the last one confirmed with the flush; last: the one in
// flight at the cut).
void CheckImage(const Run& run, const Image& image, size_t first, size_t last, bool osFlush,
                Tally& tally) {
  ExecutionInstaller installer;
  PowerEngine engine(&image, "boot 2");
  std::unique_ptr<ShopSession> shop;
  ASSERT_EQ(ErrorCodeOf([&] { shop = std::make_unique<ShopSession>(engine, false); }), 0)
      << "the database opens";
  ++tally.Images;
  std::map<std::string, std::set<size_t>> matching;
  bool invented = false;
  for (const char* table : kTables) {
    SCOPED_TRACE(table);
    Rows rows;
    const int32_t code = ErrorCodeOf([&] { rows = shop->Contents(table); });
    const bool clean = code == 0;
    if (!clean) {
      ASSERT_EQ(code, 100) << "an unclean table reports the interrupted write";
      ++tally.Repaired;
      ASSERT_EQ(ErrorCodeOf([&] { shop->Shop->RepairTable(table, false); }), 0);
      ASSERT_EQ(ErrorCodeOf([&] { rows = shop->Contents(table); }), 0) << "opens after REPAIR";
    } else {
      ++tally.OpenedClean;
    }
    bool errors = true;
    ASSERT_EQ(ErrorCodeOf([&] { errors = shop->Shop->VerifyTable(table, false); }), 0);
    EXPECT_FALSE(errors) << (clean ? "a table that opened clean fails VERIFY"
                                   : "a repaired table fails VERIFY");
    for (size_t step = first; step <= last; ++step)
      if (run.States[step].at(table) == rows) matching[table].insert(step);
    // Every row as some committed state (or the one in flight) had it.
    std::set<std::vector<std::string>> known;
    for (size_t step = 0; step <= last; ++step)
      for (const auto& row : run.States[step].at(table)) known.insert(row);
    int32_t foreign = 0;
    for (const auto& row : rows) foreign += known.count(row) == 0 ? 1 : 0;
    tally.InventedRows += foreign;
    EXPECT_EQ(foreign, 0) << (clean ? "a table that opened clean" : "a repaired table")
                          << " holds rows of no committed state";
    invented = invented || foreign > 0;
    {
      EXPECT_FALSE(matching[table].empty())
          << (clean ? "a table that opened clean" : "a repaired table") << " holds "
          << rows.size() << " rows of no committed state from step " << first << " to " << last
          << " (" << foreign << " rows never committed)";
    }
  }
  if (invented) ++tally.ImagesWithInventedRows;
  if (osFlush && !matching["T"].empty() && !matching["U"].empty()) {
    // The tables of a transaction hold it together: one step whose state
    // both tables show.
    bool together = std::any_of(matching["T"].begin(), matching["T"].end(),
                                [&](size_t step) { return matching["U"].count(step) != 0; });
    EXPECT_TRUE(together) << "the two tables hold different commits";
  }
}

void RunImages(bool osFlush) {
  const Run run = RecordRun(osFlush, osFlush ? 84 : 48);
  ASSERT_GT(run.Events.size(), run.SetUpEnd);
  const int32_t images = ImagesPerSetting();
  std::mt19937 random(osFlush ? 2026 : 1213);
  {
    // The run ended with the database's close: after a restart every table
    // opens clean, in the last state.
    SCOPED_TRACE("the disk after a clean stop");
    const size_t end = run.Events.size(), last = run.States.size() - 1;
    const Image image = PowerLossImage(run.Events, end, end, 0, random);
    Tally clean;
    CheckImage(run, image, last, last, true, clean);
    EXPECT_EQ(clean.OpenedClean, int32_t(std::size(kTables)));
    if (::testing::Test::HasFailure()) return;
  }
  Tally tally;
  for (int32_t n = 0; n < images; ++n) {
    // A cut anywhere after the set-up, the run's end included.
    const size_t cut =
        run.SetUpEnd + size_t(random() % uint32_t(run.Events.size() - run.SetUpEnd + 1));
    const int lossMode = n % 10 == 0 ? int(n / 10 % 2) : 2;
    size_t confirmed = 0;
    while (confirmed + 1 < run.ConfirmedAt.size() && run.ConfirmedAt[confirmed + 1] <= cut)
      ++confirmed;
    const size_t inFlight = std::min(confirmed + 1, run.ConfirmedAt.size() - 1);
    SCOPED_TRACE("image " + std::to_string(n) + ": power lost after event " +
                 std::to_string(cut) + " of " + std::to_string(run.Events.size()) +
                 ", loss mode " + std::to_string(lossMode) + ", step " +
                 std::to_string(confirmed) + " confirmed");
    const Image image = PowerLossImage(run.Events, cut, run.SetUpEnd, lossMode, random);
    CheckImage(run, image, osFlush ? confirmed : 0, inFlight, osFlush, tally);
    if (::testing::Test::HasFailure()) break;
  }
  std::printf("%s: %d images, %d tables opened clean, %d repaired, %d images with %d rows of no "
              "committed state after REPAIR\n",
              osFlush ? "with the flush" : "defaults", tally.Images, tally.OpenedClean,
              tally.Repaired, tally.ImagesWithInventedRows, tally.InventedRows);
  ::testing::Test::RecordProperty("Repaired", tally.Repaired);
  ::testing::Test::RecordProperty("InventedRows", tally.InventedRows);
  EXPECT_EQ(tally.InventedRows, 0);
  // The images must reach the put-back: most cuts fall where a table was
  // being written without the flush.
  if (!osFlush) {
    EXPECT_GT(tally.Repaired, 0);
  }
}

// Every file of an engine as it stands (nothing lost).
Image Disk(PowerEngine& engine) {
  std::mt19937 random(1);
  const auto& events = engine.Files->Events;
  return PowerLossImage(events, events.size(), events.size(), 0, random);
}

int32_t OpenCode(PowerEngine& engine, const std::string& table) {
  ShopSession shop(engine, false);
  return ErrorCodeOf([&] { shop.Contents(table); });
}

// The first boot of a recorded run: an engine whose disk starts empty, a
// session on the new database Shop, and table T (ID key, Qty) made with
// the operating-system flush, which the session keeps until told otherwise.
struct FirstBoot {
  FirstBoot() {
    Shop.Session->ForceBufferFlush = true;
    Shop.Run("CREATE TABLE T (ID INTEGER NOT NULL PRIMARY KEY, Qty INTEGER)");
  }
  ExecutionInstaller Installer;
  PowerEngine Engine{nullptr, "boot 1"};
  ShopSession Shop{Engine, true};
};

// The indexes the session's catalog lists for table T.
int32_t IndexCountOfT(ShopSession& shop) {
  return static_cast<TBRNBaseTable*>(
             shop.Shop->Catalog->DefaultSchema->BaseTables->FindByName("T", false))
      ->Indexes->Count();
}

// VERIFY TABLE runs and finds nothing wrong with the table.
void ExpectVerifiesClean(ShopSession& shop, const std::string& table) {
  bool errors = true;
  ASSERT_EQ(ErrorCodeOf([&] { errors = shop.Shop->VerifyTable(table, false); }), 0) << table;
  EXPECT_FALSE(errors) << table << " fails VERIFY";
}

// A table written without the flush asks for REPAIR after a restart of the
// machine that stopped it while the engine ran, not after a process died
// nor after the engine closed the database cleanly (which synced the files
// first), and no longer once REPAIR has run, a flushed change has synced it,
// or a rename or a file swap (which sync the files before they move them)
// has. REPAIR of such a table puts it back as its last synced write left
// it, and reports that the changes since are lost.
// T's rows as a restarted engine's session reads them: a table that asks
// for REPAIR (100) is repaired and read again. code is the first read's.
// ReadOrRepair reads with read instead.
void ReadOrRepair(ShopSession& shop, const std::function<Rows()>& read, Rows& found,
                  int32_t& code) {
  code = ErrorCodeOf([&] { found = read(); });
  if (code == 100) {
    ASSERT_EQ(ErrorCodeOf([&] { shop.Shop->RepairTable("T", false); }), 0);
    ASSERT_EQ(ErrorCodeOf([&] { found = read(); }), 0) << "opens after REPAIR";
  } else {
    ASSERT_EQ(code, 0);
  }
}
void ReadTOrRepair(ShopSession& shop, Rows& found, int32_t& code) {
  ReadOrRepair(
      shop, [&] { return shop.Contents("T"); }, found, code);
}

// Power-loss images of a run's events: a cut right after the set-up, then
// one every stride events, the last holding every event; every fifth image
// keeps or loses all unsynced writes (alternately), the others a random
// part of them (seeded). Each image boots a fresh engine whose session
// check reads (last: the image holds every event). Stops after the first
// image with a failure; answers how many images were looked at.
int32_t CheckPowerLossImages(const std::vector<DiskEvent>& events, size_t setUpEnd, size_t stride,
                             uint32_t seed,
                             const std::function<void(ShopSession& shop, bool last)>& check) {
  std::mt19937 random(seed);
  int32_t images = 0;
  for (size_t cut = setUpEnd;; cut = std::min(cut + stride, events.size())) {
    const int lossMode = images % 5 == 0 ? images / 5 % 2 : 2;
    SCOPED_TRACE("power lost after event " + std::to_string(cut) + " of " +
                 std::to_string(events.size()) + ", loss mode " + std::to_string(lossMode));
    const Image image = PowerLossImage(events, cut, setUpEnd, lossMode, random);
    ++images;
    ExecutionInstaller installer;
    PowerEngine engine(&image, "boot 2");
    std::unique_ptr<ShopSession> shop;
    EXPECT_EQ(ErrorCodeOf([&] { shop = std::make_unique<ShopSession>(engine, false); }), 0);
    if (shop != nullptr) check(*shop, cut == events.size());
    if (cut == events.size() || ::testing::Test::HasFailure()) break;
  }
  return images;
}

TEST(PowerLoss, ATableWrittenWithoutTheFlushAsksForRepairAfterARestartOnly) {
  ExecutionInstaller installer;
  struct Case {
    const char* What;
    const char* Then;   // run after the changes without the flush
    bool Flushed;       // ... with the flush
    const char* Table;  // the table's name at the end
    bool CleanStop;     // the disk as the database's close left it
    int32_t AfterRestart;
  };
  for (const Case& test :
       {Case{"written without the flush", nullptr, false, "T", false, 100},
        Case{"written without the flush, closed cleanly", nullptr, false, "T", true, 0},
        Case{"written over without the flush", "UPDATE T SET ID = ID + 10", false, "T", false,
             100},
        Case{"emptied without the flush", "DELETE FROM T", false, "T", false, 100},
        Case{"synced by a flushed change since", "INSERT INTO T VALUES (3)", true, "T", false, 0},
        Case{"renamed since", "RENAME TABLE T TO Moved", false, "Moved", false, 0},
        Case{"renamed since, closed cleanly", "RENAME TABLE T TO Moved", false, "Moved", true, 0},
        Case{"swapped since", "OPTIMIZE TABLE T", false, "T", false, 0},
        Case{"swapped since, closed cleanly", "OPTIMIZE TABLE T", false, "T", true, 0}}) {
    SCOPED_TRACE(test.What);
    Image written;
    Rows synced, expected;
    {
      PowerEngine engine(nullptr, "boot 1");
      {
        ShopSession shop(engine, true);
        shop.Run("CREATE TABLE T (ID INTEGER NOT NULL PRIMARY KEY)");
        shop.Session->ForceBufferFlush = true;
        shop.Run("INSERT INTO T VALUES (1)");
        synced = shop.Contents("T");
        shop.Session->ForceBufferFlush = false;
        shop.Run("INSERT INTO T VALUES (2)");
        if (test.Then != nullptr) {
          shop.Session->ForceBufferFlush = test.Flushed;
          shop.Run(test.Then);
        }
        expected = shop.Contents(test.Table);
        if (!test.CleanStop) written = Disk(engine);
      }
      if (test.CleanStop) written = Disk(engine);
    }
    PowerEngine sameBoot(&written, "boot 1");
    EXPECT_EQ(OpenCode(sameBoot, test.Table), 0) << "a process that died leaves nothing to report";
    PowerEngine restarted(&written, "boot 2");
    EXPECT_EQ(OpenCode(restarted, test.Table), test.AfterRestart);
    if (test.AfterRestart == 0) {
      ShopSession shop(restarted, false);
      EXPECT_EQ(shop.Contents(test.Table), expected);
      continue;
    }
    {
      ShopSession shop(restarted, false);
      EXPECT_TRUE(shop.Shop->RepairTable(test.Table, false))
          << "REPAIR reports that the unsynced changes are lost";
      EXPECT_EQ(shop.Contents(test.Table), synced) << "the table as its last synced write left it";
      bool errors = true;
      EXPECT_NO_THROW(errors = shop.Shop->VerifyTable(test.Table, false));
      EXPECT_FALSE(errors);
    }
    const Image repaired = Disk(restarted);
    PowerEngine again(&repaired, "boot 3");
    EXPECT_EQ(OpenCode(again, test.Table), 0) << "REPAIR took the mark away";
  }
}

// Catalog statements after a power loss at any point: CREATE TABLE makes
// its files and the catalog's backup copy durable together, CREATE INDEX
// syncs its copies together and builds without a mark of unsynced writes
// (its swap's copies cover it), syncing the files before its catalog
// commit. The whole database must then always hold the state after some
// statement from the last one confirmed to the one in flight: the same
// tables listed, each with the indexes and rows of that state, opening
// without REPAIR and verifying clean. Every change is made with the
// operating-system flush, so nothing confirmed may be lost.
TEST(PowerLoss, ACatalogStatementIsWholeAndDurableOnceConfirmed) {
  struct TableState {
    bool Listed = false;
    int32_t Indexes = 0;
    Rows Contents;
    bool operator==(const TableState&) const = default;
  };
  using State = std::map<std::string, TableState>;
  const char* const names[] = {"T", "N"};
  // repairable: a table answering the interrupted write is repaired (a
  // cut inside a flush of its rows), else the error passes.
  auto stateOf = [&](ShopSession& shop, bool repairable) {
    State state;
    for (const char* name : names) {
      auto* table = static_cast<TBRNBaseTable*>(
          shop.Shop->Catalog->DefaultSchema->BaseTables->FindByName(name, false));
      TableState& each = state[name];
      each.Listed = table != nullptr;
      if (table == nullptr) continue;
      each.Indexes = table->Indexes->Count();
      if (repairable && ErrorCodeOf([&] { shop.Contents(name); }) == 100)
        shop.Shop->RepairTable(name, false);
      each.Contents = shop.Contents(name);
    }
    return state;
  };
  const char* const steps[] = {
      "CREATE TABLE N (ID INTEGER NOT NULL PRIMARY KEY, Name VARCHAR(20))",
      "INSERT INTO N VALUES (1, 'b'), (2, 'a'), (3, 'c')",
      "CREATE INDEX NName ON N (Name)",
      "CREATE INDEX TQty ON T (Qty)",
      "DROP TABLE N",
      "CREATE TABLE N (ID INTEGER NOT NULL PRIMARY KEY, Name VARCHAR(20))",
  };
  std::vector<DiskEvent> events;
  std::vector<State> states;
  std::vector<size_t> confirmedAt;
  size_t setUpEnd = 0;
  {
    FirstBoot boot;
    PowerEngine& engine = boot.Engine;
    ShopSession& shop = boot.Shop;
    std::string values;
    for (int32_t id = 1; id <= 40; ++id)
      values += (id > 1 ? ", (" : "(") + std::to_string(id) + ", " + std::to_string(id % 7) + ")";
    shop.Run("INSERT INTO T VALUES " + values);
    states.push_back(stateOf(shop, false));
    setUpEnd = engine.Files->Events.size();
    confirmedAt.push_back(setUpEnd);
    for (const char* sql : steps) {
      shop.Run(sql);
      states.push_back(stateOf(shop, false));
      confirmedAt.push_back(engine.Files->Events.size());
    }
    events = engine.Files->Events;
  }
  ASSERT_GT(events.size(), setUpEnd);
  std::mt19937 random(86);
  const size_t span = events.size() - setUpEnd;
  const size_t stride = std::max<size_t>(1, span / size_t(ImagesPerSetting()));
  int32_t images = 0;
  for (size_t cut = setUpEnd; cut <= events.size(); cut += stride) {
    const int lossMode = images % 5 == 0 ? images / 5 % 2 : 2;
    size_t confirmed = 0;
    while (confirmed + 1 < confirmedAt.size() && confirmedAt[confirmed + 1] <= cut) ++confirmed;
    const size_t inFlight = std::min(confirmed + 1, confirmedAt.size() - 1);
    SCOPED_TRACE("power lost after event " + std::to_string(cut) + " of " +
                 std::to_string(events.size()) + ", loss mode " + std::to_string(lossMode) +
                 ", step " + std::to_string(confirmed) + " confirmed");
    const Image image = PowerLossImage(events, cut, setUpEnd, lossMode, random);
    ++images;
    ExecutionInstaller installer;
    PowerEngine engine(&image, "boot 2");
    std::unique_ptr<ShopSession> shop;
    ASSERT_EQ(ErrorCodeOf([&] { shop = std::make_unique<ShopSession>(engine, false); }), 0);
    State found;
    // Only a cut inside the flush of the INSERT may leave a table to
    // repair: a catalog statement leaves none.
    const bool insertInFlight = std::strncmp(steps[inFlight - 1], "INSERT", 6) == 0 &&
                                confirmed < inFlight;
    ASSERT_EQ(ErrorCodeOf([&] { found = stateOf(*shop, insertInFlight); }), 0)
        << "every listed table opens without REPAIR";
    bool matches = false;
    for (size_t step = confirmed; step <= inFlight; ++step) matches = matches || found == states[step];
    ASSERT_TRUE(matches) << "the database holds no state of a statement from the one confirmed "
                            "to the one in flight";
    for (const char* name : names) {
      if (!found[name].Listed) continue;
      ExpectVerifiesClean(*shop, name);
    }
    if (!found["N"].Listed) {
      // Whatever files a cut CREATE TABLE left, the name can be made again.
      EXPECT_EQ(ErrorCodeOf([&] { shop->Run(steps[0]); }), 0) << "CREATE TABLE N again";
    }
    if (::testing::Test::HasFailure()) break;
  }
  EXPECT_GT(images, 10);
}

// DROP TABLE deletes the table's files after its catalog commit, without
// a sync of their folder: the deletes become durable only with the next
// folder sync. A CREATE TABLE of the same name must make them durable
// before its catalog names the table, or a power loss could bring the
// dropped table's files back under the new table. Cut at every event of
// the CREATE (all writes since the last sync dropped, or chosen at
// random): T is either not listed (and can be made again) or listed with
// its new definition, empty, verifying clean, never with a dropped row.
TEST(PowerLoss, ATableMadeAfterADropOfItsNameNeverOpensTheDroppedFiles) {
  const std::string create = "CREATE TABLE T (ID INTEGER NOT NULL PRIMARY KEY, Name VARCHAR(20))";
  std::vector<DiskEvent> events;
  size_t durableEnd = 0, createStart = 0;
  {
    FirstBoot boot;
    boot.Shop.Run("INSERT INTO T VALUES (1, 5), (2, 7)");
    durableEnd = boot.Engine.Files->Events.size();
    boot.Shop.Run("DROP TABLE T");
    createStart = boot.Engine.Files->Events.size();
    boot.Shop.Run(create);
    events = boot.Engine.Files->Events;
  }
  std::mt19937 random(23);
  for (size_t cut = createStart; cut <= events.size(); ++cut) {
    for (const int lossMode : {1, 2, 2}) {
      SCOPED_TRACE("power lost after event " + std::to_string(cut) + " of " +
                   std::to_string(events.size()) + ", loss mode " + std::to_string(lossMode));
      const Image image = PowerLossImage(events, cut, durableEnd, lossMode, random);
      ExecutionInstaller installer;
      PowerEngine engine(&image, "boot 2");
      std::unique_ptr<ShopSession> shop;
      ASSERT_EQ(ErrorCodeOf([&] { shop = std::make_unique<ShopSession>(engine, false); }), 0);
      auto* table = static_cast<TBRNBaseTable*>(
          shop->Shop->Catalog->DefaultSchema->BaseTables->FindByName("T", false));
      if (table == nullptr) {
        EXPECT_EQ(ErrorCodeOf([&] { shop->Run(create); }), 0) << "CREATE TABLE T again";
      } else {
        Rows rows{{"x"}};
        ASSERT_EQ(ErrorCodeOf([&] { rows = shop->Contents("T"); }), 0) << "T opens";
        EXPECT_TRUE(rows.empty()) << "the dropped table's rows came back";
        ExpectVerifiesClean(*shop, "T");
      }
      if (::testing::Test::HasFailure()) return;
    }
  }
}

// CREATE INDEX on a table that holds writes made without the flush: the
// swap syncs the files at once with their copies and ends their epoch
// after them; the removal of the mark and its journal becomes durable with
// the files' syncs at the swap's close, before the catalog names the
// index. A power loss at any point then leaves the table opening clean, or
// asking for REPAIR (a mark of the earlier boot), in a state it held: with
// its synced rows or all of them, verifying clean with the indexes its
// catalog lists. Once the statement was confirmed, the table opens clean
// with every row.
TEST(PowerLoss, AnIndexBuiltOverWritesWithoutTheFlushLeavesAStateTheTableHeld) {
  std::vector<DiskEvent> events;
  size_t setUpEnd = 0;
  Rows synced, all;
  int32_t indexes = 0;
  {
    FirstBoot boot;
    PowerEngine& engine = boot.Engine;
    ShopSession& shop = boot.Shop;
    shop.Run("INSERT INTO T VALUES (1, 5), (2, 3)");
    synced = shop.Contents("T");
    setUpEnd = engine.Files->Events.size();
    shop.Session->ForceBufferFlush = false;
    shop.Run("INSERT INTO T VALUES (3, 4), (4, 1)");
    all = shop.Contents("T");
    shop.Run("CREATE INDEX TQty ON T (Qty)");
    indexes = IndexCountOfT(shop);
    events = engine.Files->Events;
  }
  ASSERT_GT(events.size(), setUpEnd);
  const size_t stride =
      std::max<size_t>(1, (events.size() - setUpEnd) / size_t(ImagesPerSetting()));
  const int32_t images =
      CheckPowerLossImages(events, setUpEnd, stride, 88, [&](ShopSession& shop, bool last) {
        Rows found;
        int32_t code = 0;
        ASSERT_NO_FATAL_FAILURE(ReadTOrRepair(shop, found, code));
        EXPECT_TRUE(found == synced || found == all);
        ExpectVerifiesClean(shop, "T");
        if (last) {
          EXPECT_EQ(code, 0);
          EXPECT_EQ(found, all);
          EXPECT_EQ(IndexCountOfT(shop), indexes);
        }
      });
  EXPECT_GT(images, 10);
}

// The same CREATE INDEX, the power lost right after the catalog holding
// the index was synced, before the statement returned: whatever a power
// loss keeps of the names changed since the last folder sync, the mark of
// unsynced writes the swap removed stays removed (its folder was synced
// with the built files), so the table opens clean with every row and the
// new index, never asking for a REPAIR that would put back the images of
// files the swap replaced.
// Whether a file name ends with end.
bool NameEndsWith(const std::string& name, const std::string& end) {
  return name.size() >= end.size() && name.compare(name.size() - end.size(), end.size(), end) == 0;
}

// The cut just after the first write of T's swap mark at or after from (the
// write that gives it the definition); past events.size() when there is none.
size_t JustAfterSwapMarkWrite(const std::vector<DiskEvent>& events, size_t from) {
  size_t at = from;
  while (at < events.size() &&
         !(events[at].What == DiskEvent::Write && NameEndsWith(events[at].Name, "T.BRNTbl.Swap")))
    ++at;
  return at + 1;
}

TEST(PowerLoss, AnIndexOverWritesWithoutTheFlushOpensCleanOnceTheCatalogNamesIt) {
  std::vector<DiskEvent> events;
  size_t setUpEnd = 0;
  Rows all;
  int32_t indexes = 0;
  {
    ExecutionInstaller installer;
    PowerEngine engine(nullptr, "boot 1");
    ShopSession shop(engine, true);
    shop.Session->ForceBufferFlush = true;
    shop.Run("CREATE TABLE T (ID INTEGER NOT NULL PRIMARY KEY, Qty INTEGER)");
    shop.Run("INSERT INTO T VALUES (1, 5), (2, 3)");
    setUpEnd = engine.Files->Events.size();
    shop.Session->ForceBufferFlush = false;
    shop.Run("INSERT INTO T VALUES (3, 4), (4, 1)");
    all = shop.Contents("T");
    shop.Run("CREATE INDEX TQty ON T (Qty)");
    indexes = IndexCountOfT(shop);
    events = engine.Files->Events;
  }
  // The catalog's last sync: the commit of the index, which syncs the
  // catalog's commit image (and then its folder, when the image is new).
  auto catalogCommit = [](const DiskEvent& event) {
    return event.What == DiskEvent::Sync && (NameEndsWith(event.Name, ".BRNCat.Commit1") ||
                                             NameEndsWith(event.Name, ".BRNCat.Commit2"));
  };
  size_t cut = events.size();
  while (cut > setUpEnd && !catalogCommit(events[cut - 1])) --cut;
  ASSERT_GT(cut, setUpEnd) << "the catalog was never synced";
  while (cut < events.size() && events[cut].What == DiskEvent::SyncFolder) ++cut;
  const char* const modes[] = {"every change kept", "no change since its sync kept",
                               "a random choice kept"};
  for (int lossMode = 0; lossMode < 3; ++lossMode) {
    for (uint32_t seed = 0; seed < (lossMode == 2 ? 8u : 1u); ++seed) {
      SCOPED_TRACE(std::string(modes[lossMode]) + ", seed " + std::to_string(seed));
      std::mt19937 random(90 + seed);
      const Image image = PowerLossImage(events, cut, setUpEnd, lossMode, random);
      ExecutionInstaller installer;
      PowerEngine engine(&image, "boot 2");
      std::unique_ptr<ShopSession> shop;
      ASSERT_EQ(ErrorCodeOf([&] { shop = std::make_unique<ShopSession>(engine, false); }), 0);
      Rows found;
      ASSERT_EQ(ErrorCodeOf([&] { found = shop->Contents("T"); }), 0) << "T opens clean";
      EXPECT_EQ(found, all);
      EXPECT_EQ(IndexCountOfT(*shop), indexes);
      ExpectVerifiesClean(*shop, "T");
      EXPECT_EQ(shop->Query("SELECT ID FROM T ORDER BY Qty"), (Rows{{"4"}, {"2"}, {"3"}, {"1"}}));
    }
  }
}

// CREATE INDEX writes the new definition into its swap's mark before its
// copies are durable and syncs them all at once. A power loss before that
// group ended may keep the mark whole and lose any part of a copy, while
// no file of the table has changed yet: the open must keep the files and
// never put such a copy back. The table then holds its rows and its old
// indexes, verifies clean, and the index can be made again.
TEST(PowerLoss, ACopyCutShortBeforeTheIndexBuildIsNeverPutBack) {
  std::vector<DiskEvent> events;
  size_t setUpEnd = 0;
  Rows all;
  int32_t indexes = 0;
  {
    FirstBoot boot;
    PowerEngine& engine = boot.Engine;
    ShopSession& shop = boot.Shop;
    shop.Run("INSERT INTO T VALUES (1, 5), (2, 3), (3, 4), (4, 1)");
    all = shop.Contents("T");
    indexes = IndexCountOfT(shop);
    setUpEnd = engine.Files->Events.size();
    shop.Run("CREATE INDEX TQty ON T (Qty)");
    events = engine.Files->Events;
  }
  // The power goes right after the mark took the definition, before any
  // sync of the statement since: every write up to there is kept (the
  // mark's among them), and then part of one copy is taken away.
  const size_t cut = JustAfterSwapMarkWrite(events, setUpEnd);
  ASSERT_LE(cut, events.size()) << "the mark never took the definition";
  std::mt19937 random(89);
  const Image whole = PowerLossImage(events, cut, setUpEnd, 0, random);
  struct Case {
    const char* Name;
    const char* Copy;
    // The bytes of the copy the power loss leaves.
    std::function<void(std::vector<uint8_t>&)> Lose;
  };
  const Case cases[] = {
      {"the rows copy cut to half its length", "T.BRNTbl.Old",
       [](std::vector<uint8_t>& bytes) { bytes.resize(bytes.size() / 2); }},
      {"the index copy's blocks lost, its first sector kept", "T.BRNIdx.Old",
       [](std::vector<uint8_t>& bytes) {
         std::fill(bytes.begin() + std::min<std::ptrdiff_t>(512, std::ptrdiff_t(bytes.size())),
                   bytes.end(), uint8_t(0));
       }},
      {"the index copy empty", "T.BRNIdx.Old", [](std::vector<uint8_t>& bytes) { bytes.clear(); }},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.Name);
    Image image = whole;
    bool damaged = false;
    for (auto& [name, bytes] : image) {
      if (!NameEndsWith(name, test.Copy)) continue;
      test.Lose(bytes);
      damaged = true;
    }
    ASSERT_TRUE(damaged) << "no copy " << test.Copy << " when the mark took the definition";
    ExecutionInstaller installer;
    PowerEngine engine(&image, "boot 2");
    std::unique_ptr<ShopSession> shop;
    ASSERT_EQ(ErrorCodeOf([&] { shop = std::make_unique<ShopSession>(engine, false); }), 0);
    Rows found;
    ASSERT_EQ(ErrorCodeOf([&] { found = shop->Contents("T"); }), 0);
    EXPECT_EQ(found, all);
    EXPECT_EQ(IndexCountOfT(*shop), indexes);
    ExpectVerifiesClean(*shop, "T");
    EXPECT_EQ(ErrorCodeOf([&] { shop->Run("CREATE INDEX TQty ON T (Qty)"); }), 0);
    EXPECT_EQ(shop->Query("SELECT ID FROM T ORDER BY Qty"), (Rows{{"4"}, {"2"}, {"3"}, {"1"}}));
  }
}

// CREATE INDEX over writes made without the flush syncs the table's files
// in the same group as their copies and the swap's mark. A power loss
// before that group ended may keep the names (the mark's and the copies')
// and lose what the group was making durable: the mark's definition, part
// of a copy, and the unsynced writes of the files themselves, so that the
// files no longer match the catalog. Such copies must never be put back:
// the table comes back as its last synced write left it (or with every
// row), verifying clean, without the index, which can then be made again.
TEST(PowerLoss, AnIndexGroupCutOverUnsyncedWritesPutsBackNoTornCopy) {
  std::vector<DiskEvent> events;
  size_t setUpEnd = 0;
  Rows synced, all;
  int32_t indexes = 0;
  {
    FirstBoot boot;
    PowerEngine& engine = boot.Engine;
    ShopSession& shop = boot.Shop;
    shop.Run("INSERT INTO T VALUES (1, 5), (2, 3)");
    synced = shop.Contents("T");
    indexes = IndexCountOfT(shop);
    setUpEnd = engine.Files->Events.size();
    shop.Session->ForceBufferFlush = false;
    shop.Run("INSERT INTO T VALUES (3, 4), (4, 1)");
    all = shop.Contents("T");
    shop.Run("CREATE INDEX TQty ON T (Qty)");
    events = engine.Files->Events;
  }
  // Right after the mark took the definition: the group's syncs follow.
  const size_t cut = JustAfterSwapMarkWrite(events, setUpEnd);
  ASSERT_LE(cut, events.size()) << "the mark never took the definition";
  std::mt19937 random(91);
  // Every write kept, and every write since its last sync lost.
  const Image kept = PowerLossImage(events, cut, setUpEnd, 0, random);
  const Image lost = PowerLossImage(events, cut, setUpEnd, 1, random);
  struct Case {
    const char* Name;
    bool FilesLost;  // the files' unsynced writes lost
    std::function<void(std::vector<uint8_t>&)> Mark, RowsCopy, IndexCopy;
  };
  auto keep = [](std::vector<uint8_t>&) {};
  auto empty = [](std::vector<uint8_t>& bytes) { bytes.clear(); };
  auto half = [](std::vector<uint8_t>& bytes) { bytes.resize(bytes.size() / 2); };
  const Case cases[] = {
      {"mark empty, copies empty, files lost", true, empty, empty, empty},
      {"mark cut, rows copy cut, files lost", true, half, half, keep},
      {"mark empty, copies whole, files lost", true, empty, keep, keep},
      {"mark cut, index copy empty, files kept", false, half, keep, empty},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.Name);
    Image image = kept;
    bool sawMark = false;
    for (auto& [name, bytes] : image) {
      if (NameEndsWith(name, "T.BRNTbl.Swap")) {
        test.Mark(bytes);
        sawMark = true;
      } else if (NameEndsWith(name, "T.BRNTbl.Old")) {
        test.RowsCopy(bytes);
      } else if (NameEndsWith(name, "T.BRNIdx.Old")) {
        test.IndexCopy(bytes);
      } else if (test.FilesLost &&
                 (NameEndsWith(name, "T.BRNTbl") || NameEndsWith(name, "T.BRNIdx"))) {
        const auto before = lost.find(name);
        ASSERT_NE(before, lost.end()) << name;
        bytes = before->second;
      }
    }
    ASSERT_TRUE(sawMark) << "no swap mark when the group began";
    ExecutionInstaller installer;
    PowerEngine engine(&image, "boot 2");
    std::unique_ptr<ShopSession> shop;
    ASSERT_EQ(ErrorCodeOf([&] { shop = std::make_unique<ShopSession>(engine, false); }), 0);
    Rows found;
    int32_t code = 0;
    ASSERT_NO_FATAL_FAILURE(ReadTOrRepair(*shop, found, code));
    EXPECT_TRUE(found == synced || found == all);
    EXPECT_EQ(IndexCountOfT(*shop), indexes);
    ExpectVerifiesClean(*shop, "T");
    EXPECT_EQ(ErrorCodeOf([&] { shop->Run("CREATE INDEX TQty ON T (Qty)"); }), 0);
    EXPECT_EQ(IndexCountOfT(*shop), indexes + 1);
    ExpectVerifiesClean(*shop, "T");
  }
}

// The other swaps over writes made without the flush sync the files and
// end that epoch before their copies are made; their own flushes may then
// start an epoch inside the swap, whose mark names no definition. After a
// power loss at any point the table opens clean or asks for REPAIR, and
// then holds a state it held (its synced rows or all of them), verifying
// clean with the indexes its catalog lists.
TEST(PowerLoss, ASwapOverWritesWithoutTheFlushLeavesAStateTheTableHeld) {
  const char* const statements[] = {"OPTIMIZE TABLE T", "DROP INDEX TQty FROM T",
                                    "ALTER TABLE T ADD COLUMN Note VARCHAR(10)"};
  const std::string rows = "SELECT ID, Qty FROM T ORDER BY ID";
  for (const char* statement : statements) {
    SCOPED_TRACE(statement);
    std::vector<DiskEvent> events;
    size_t setUpEnd = 0;
    Rows synced, all;
    {
      FirstBoot boot;
      PowerEngine& engine = boot.Engine;
      ShopSession& shop = boot.Shop;
      shop.Run("CREATE INDEX TQty ON T (Qty)");
      shop.Run("INSERT INTO T VALUES (1, 5), (2, 3)");
      synced = shop.Query(rows);
      setUpEnd = engine.Files->Events.size();
      shop.Session->ForceBufferFlush = false;
      shop.Run("INSERT INTO T VALUES (3, 4), (4, 1)");
      all = shop.Query(rows);
      shop.Run(statement);
      events = engine.Files->Events;
    }
    ASSERT_GT(events.size(), setUpEnd);
    const size_t stride =
        std::max<size_t>(1, (events.size() - setUpEnd) / size_t(ImagesPerSetting() / 2 + 1));
    const int32_t images =
        CheckPowerLossImages(events, setUpEnd, stride, 92, [&](ShopSession& shop, bool) {
          Rows found;
          int32_t code = 0;
          ASSERT_NO_FATAL_FAILURE(ReadOrRepair(
              shop, [&] { return shop.Query(rows); }, found, code));
          EXPECT_TRUE(found == synced || found == all);
          ExpectVerifiesClean(shop, "T");
        });
    if (::testing::Test::HasFailure()) return;
    EXPECT_GT(images, 10);
  }
}

// Single-row UPDATEs without the flush after a swap (every block of the
// table then lies in files synced before the changes) keep the blocks'
// first images so that a power loss anywhere puts back the swapped state,
// and keep them in a few synced records for the whole run, not in one per
// statement.
TEST(PowerLoss, UpdatesAfterASwapSyncAFewImagesAndPutBackTheSwappedState) {
  constexpr int kRows = 3000;
  constexpr int kUpdates = 40;
  const std::string rows = "SELECT ID, Qty FROM T ORDER BY ID";
  std::vector<DiskEvent> events;
  size_t setUpEnd = 0;
  Rows synced;
  {
    FirstBoot boot;
    ShopSession& shop = boot.Shop;
    for (int first = 1; first <= kRows; first += 100) {
      std::string insert = "INSERT INTO T VALUES ";
      for (int id = first; id < first + 100; ++id)
        insert += (id == first ? "(" : ", (") + std::to_string(id) + ", " +
                  std::to_string(id % 7) + ")";
      shop.Run(insert);
    }
    shop.Run("OPTIMIZE TABLE T");
    synced = shop.Query(rows);
    setUpEnd = boot.Engine.Files->Events.size();
    shop.Session->ForceBufferFlush = false;
    for (int u = 0; u < kUpdates; ++u)
      shop.Run("UPDATE T SET Qty = Qty + 10 WHERE ID = " + std::to_string(1 + u * 73 % kRows));
    events = boot.Engine.Files->Events;
  }
  int32_t journalSyncs = 0;
  for (size_t e = setUpEnd; e < events.size(); ++e) {
    const std::string& name = events[e].Name;
    if (events[e].What == DiskEvent::Sync && name.size() > 7 &&
        name.compare(name.size() - 7, 7, ".Before") == 0)
      ++journalSyncs;
  }
  EXPECT_GT(journalSyncs, 0);
  EXPECT_LE(journalSyncs, 6) << kUpdates << " UPDATEs";
  const size_t stride =
      std::max<size_t>(1, (events.size() - setUpEnd) / size_t(ImagesPerSetting() / 4 + 1));
  const int32_t images =
      CheckPowerLossImages(events, setUpEnd, stride, 93, [&](ShopSession& shop, bool) {
        Rows found;
        int32_t code = 0;
        ASSERT_NO_FATAL_FAILURE(ReadOrRepair(
            shop, [&] { return shop.Query(rows); }, found, code));
        EXPECT_TRUE(found == synced) << "the swapped state, the last one synced";
        ExpectVerifiesClean(shop, "T");
      });
  if (::testing::Test::HasFailure()) return;
  EXPECT_GT(images, 5);
}

TEST(PowerLoss, WithTheFlushNothingConfirmedIsLostAndEveryTransactionIsWhole) {
  RunImages(true);
}

TEST(PowerLoss, WithTheDefaultsNoTableOpensCleanWithDamage) {
  RunImages(false);
}

}  // namespace
}  // namespace brn::testing
