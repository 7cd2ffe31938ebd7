// The table manager's row writes and reads against SQLite with the same
// schema: ID INTEGER primary key, Name VARCHAR(40) with a secondary index,
// Amount INTEGER. Brindle runs a real catalog, lock file and table files in
// a folder of its own; SQLite a database file in the same folder.
//
//   Insert/1M in one transaction: Brindle ForceBufferFlush off; SQLite one
//     transaction, synchronous=OFF.
//   Insert/10k one by one: each Brindle change flushed at once; SQLite in
//     autocommit (synchronous=OFF as well: neither syncs).
//   Lookup/1M random primary keys reading the row: Brindle FindRowByKey;
//     SQLite a prepared SELECT.
//   Scan: every row read in row order inside one Read bracket.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>

#include "foundation/core/digest.h"
#include "foundation/files/os_file_manager.h"
#include "foundation/locks/lock_manager.h"
#include "foundation/text/environment.h"
#include "foundation/text/exception.h"
#include "metadata/catalog/catalog.h"
#include "metadata/catalog/columns.h"
#include "metadata/catalog/constraints.h"
#include "metadata/catalog/indexes.h"
#include "metadata/catalog/schemas.h"
#include "metadata/catalog/tables.h"
#include "metadata/config/config.h"
#include "sql/parser/expr_parser.h"
#include "sql/validator/expr_validator.h"
#include "storage/files/fake_table_host.h"
#include "storage/rows/row_evaluator_support.h"
#include "storage/rows/row_file_navigator.h"
#include "storage/tables/table_environment.h"
#include "storage/tables/table_managers.h"

namespace brn {
namespace {

// The bulk insert fills IDs 1 to 1,000,000; the lookups draw their keys from that range, and the
// scans report that many items per pass.
constexpr int32_t kBulkRows = 1000000;
constexpr int32_t kFlushedRows = 10000;
constexpr int32_t kLookups = 1000000;

// Builds the name of row i from a prefix computed in wrapping 32-bit unsigned arithmetic modulo
// 1,000,003, followed by i itself, which keeps every name distinct; NameOf(1) is
// "customer-427799-1".
std::string NameOf(int32_t i) {
  return "customer-" + std::to_string(uint32_t(i) * 2654435761u % 1000003u) + "-" +
         std::to_string(i);
}

// mkdtemp replaces the XXXXXX in place inside the string's buffer to make a new, uniquely named
// folder; the trailing slash lets callers append file names directly.
std::string MakeFolder() {
  std::string pattern = (std::filesystem::temp_directory_path() / "brn_bench_tm_XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  return pattern + "/";
}

// Lock manager whose session slot is a plain field, starting at 1, read and written through the
// two overrides.
class BenchLocks : public TBRNLockManager {
 public:
  using TBRNLockManager::TBRNLockManager;
  int32_t Slot = 1;
  int32_t GetSessionSlot() override { return Slot; }
  void SetSessionSlot(int32_t slot) override { Slot = slot; }
};

// One session of a database of one table, as the tests' environment is,
// without a recording of what it was asked.
class BenchEnvironment : public TBRNTableEnvironment {
 public:
  // Config must point at the parser and validator before the catalog is built on it; the lock
  // manager is built on the catalog and Files, and then opens Bench.BRNLck in the folder.
  explicit BenchEnvironment(const std::string& folder) : Folder(folder) {
    Config.Parser = &Parser;
    Config.Validator = &Validator;
    Catalog = std::make_unique<TBRNCatalog>(&Config);
    Catalog->SetVersion(kNewestFormatVersion);
    Catalog->Name = "Bench";
    Locks = std::make_unique<BenchLocks>(Catalog.get(), &Files);
    Locks->SetLockFileName(Folder + "Bench.BRNLck");
    Locks->Open();
  }
  // Closes the lock file; afterwards the members are destroyed in reverse declaration order, so
  // Locks goes before the Catalog and Files it was built on.
  ~BenchEnvironment() override { Locks->Close(); }

  // Builds Customers with the row-ID column first and then ID, Name and Amount, so value items 1
  // to 3 are those three columns; each object stays in a unique_ptr until AddObject takes it over.
  TBRNBaseTable* AddTable() {
    auto table = std::make_unique<TBRNBaseTable>(Catalog.get());
    table->Name = "Customers";
    table->AddRowIDColumn();
    // Adds a column of the given type; a length of 0 leaves the length unset, as for the INTEGER
    // columns.
    auto column = [&](const char* name, TBRNDataTypeCode type, int32_t length) {
      auto made = std::make_unique<TBRNColumn>(Catalog.get());
      made->Name = name;
      made->SetDataType(type);
      if (length != 0) made->SetLength(length);
      TBRNColumn* result = made.get();
      table->Columns->AddObject(made.release());
      return result;
    };
    TBRNColumn* id = column("ID", dtInteger, 0);
    TBRNColumn* name = column("Name", dtChar, 40);
    column("Amount", dtInteger, 0);
    // Adds a one-column index of the given type and returns it so the caller can link it further.
    auto index = [&](const char* indexName, TBRNColumn* on, int32_t type) {
      std::unique_ptr<TBRNIndex> made(static_cast<TBRNIndex*>(table->Indexes->NewItem()));
      made->Name = indexName;
      made->SetIndexType(type);
      std::unique_ptr<TBRNIndexColumn> entry(
          static_cast<TBRNIndexColumn*>(made->Columns->NewItem()));
      entry->SetColumn(on);
      made->Columns->AddObject(entry.release());
      TBRNIndex* result = made.get();
      table->Indexes->AddObject(made.release());
      return result;
    };
    // Primary-key constraint on ID; below, it is linked both ways with index PK: the index names
    // the constraint as its owner, and the constraint names the index as its enforcer.
    std::unique_ptr<TBRNConstraint> key(
        static_cast<TBRNConstraint*>(table->Constraints->NewItem()));
    key->Name = "PK";
    key->SetConstraintType(kConstraintPrimaryKey);
    std::unique_ptr<TBRNConstraintColumn> entry(
        static_cast<TBRNConstraintColumn*>(key->Columns->NewItem()));
    entry->SetColumn(id);
    key->Columns->AddObject(entry.release());
    TBRNConstraint* constraint = key.get();
    table->Constraints->AddObject(key.release());
    TBRNIndex* keyIndex = index("PK", id, kIndexPrimaryKey);
    keyIndex->SetOwnerConstraint(constraint);
    constraint->SetEnforcingIndex(keyIndex);
    // ByName is the secondary index on Name, matching the SQLite index of the same name.
    index("ByName", name, kIndexOrdinary);
    // The table takes the catalog's next lock number; it is validated and checksummed only after
    // it sits in the default schema.
    table->SetLockNumber(Catalog->NextTableLockNumber());
    TBRNBaseTable* result = table.get();
    Catalog->DefaultSchema->BaseTables->AddObject(table.release());
    result->Validate();
    result->UpdateStructureChecksum();
    return result;
  }

  TBRNCatalog* GetCatalog() override { return Catalog.get(); }
  std::string GetDatabaseName() const override { return "Bench"; }
  // Every schema maps to the same folder and the same file manager.
  std::string GetSchemaFolder(const std::string&) override { return Folder; }
  TBRNFileManager* GetSchemaFileManager(const std::string&) override { return &Files; }
  // Returns null until BrindleTable sets Managers, which it does before opening the table.
  TBRNSchemaObjectManagers* GetTableManagers() override { return Managers; }
  bool LockObject(TBRNLockable* object, uint8_t lockType) override {
    return Locks->LockObject(object, lockType, 2000);
  }
  void UnlockObject(TBRNLockable* object, uint8_t lockType) override {
    Locks->UnlockObject(object, lockType);
  }
  const TBRNTableSettings& GetTableSettings() const override { return Settings; }
  TBRNExpressionEvaluator& GetEvaluator() override { return Evaluator; }
  std::unique_ptr<TBRNEvaluationContext> CreateEvaluationContext() override {
    return std::make_unique<TBRNEvaluationContext>();
  }
  // Privilege checks, user switching and logging do nothing; the current user and every object's
  // owner are the config's system user.
  void CheckPrivilege(TBRNPrivilegedConfigObject*, int32_t, const std::string&) override {}
  void PushUser(TBRNUser*) override {}
  void PopUser() override {}
  TBRNUser* GetCurrentUser() override { return Config.SystemUser; }
  TBRNUser* GetObjectOwner(TBRNPrivilegedConfigObject*) override { return Config.SystemUser; }
  void LogFailedOperation(int32_t, const EBRNException&) override {}
  void WriteWarningEvent(const std::string&) override {}
  void LogMessage(const std::string&) override {}
  bool UpdateProgress(int32_t) override { return true; }
  // Backup and restore errors are thrown, each with its own code.
  [[noreturn]] void RaiseBackupError(const std::string& text) override {
    throw EBRNException(1300, text);
  }
  [[noreturn]] void RaiseRestoreError(const std::string& text) override {
    throw EBRNException(1301, text);
  }
  // One digest serves as both the signature and the encryption digest; a signature is valid only
  // if it equals that digest.
  const TBRNDigest& GetSignatureDigest() const override { return Signature; }
  bool IsValidSignature(const TBRNDigest& digest) const override {
    return digest.Equals(Signature);
  }
  const TBRNDigest& GetEncryptionDigest() const override { return Signature; }
  // Rows, indexes and blobs each get their own extension; any other kind gets .BRNPbl.
  std::string GetFileExtension(TBRNTableFileKind kind) const override {
    switch (kind) {
      case TBRNTableFileKind::Rows:
        return ".BRNTbl";
      case TBRNTableFileKind::Indexes:
        return ".BRNIdx";
      case TBRNTableFileKind::Blobs:
        return ".BRNBlb";
      default:
        return ".BRNPbl";
    }
  }

  std::string Folder;
  TBRNEnvironment Environment;
  TBRNOSFileManager Files{&Environment};
  TBRNExprParser Parser;
  TBRNExprValidator Validator{false};
  TBRNConfig Config;
  std::unique_ptr<TBRNCatalog> Catalog;
  std::unique_ptr<BenchLocks> Locks;
  testing::RowEvaluator Evaluator;
  TBRNTableSettings Settings;
  TBRNSchemaObjectManagers* Managers = nullptr;
  TBRNDigest Signature = testing::DigestOf("brn_bench");
};

// A Brindle database with the table open, and a row buffer of it.
struct BrindleTable {
  // Folder is declared before Env, so it is already set when Env is built from it; Env.Managers is
  // set before the table is opened, and Values is bound to the row buffer that Insert fills.
  BrindleTable() : Folder(MakeFolder()), Env(Folder) {
    Env.Managers = &Managers;
    Table = Env.AddTable();
    Manager = static_cast<TBRNTableManager*>(Managers.OpenManager(Table, kBRNLockTypeShared));
    Buffer = Manager->NewRowBuffer();
    Values = std::make_unique<TBRNRowsetRowValues>(Manager->GetColumns(), Manager);
    Values->SetRow(Buffer.get());
  }
  // Values is dropped before the buffer it points at, and the managers are cleared before the
  // folder holding their files is removed.
  ~BrindleTable() {
    Values.reset();
    Buffer.reset();
    Managers.Clear();
    std::filesystem::remove_all(Folder);
  }
  // SetAllNull clears the previous row's values before the three columns are set; Amount is i
  // modulo 1000, so row 1234 gets 234. The row number, version and counter that InsertRow returns
  // are dropped.
  void Insert(int32_t i) {
    Values->SetAllNull();
    Values->GetItem(1)->SetAsInteger(i);
    Values->GetItem(2)->SetAsString(NameOf(i));
    Values->GetItem(3)->SetAsInteger(i % 1000);
    int32_t row = 0, version = 0, counter = 0;
    Manager->InsertRow(*Values, row, version, counter, false);
  }

  std::string Folder;
  BenchEnvironment Env;
  TBRNTableManagers Managers{Env};
  TBRNBaseTable* Table = nullptr;
  TBRNTableManager* Manager = nullptr;
  std::unique_ptr<TBRNRowsetRow> Buffer;
  std::unique_ptr<TBRNRowsetRowValues> Values;
};

// Throws with SQLite's message unless rc is the expected code: SQLITE_OK by default, or
// SQLITE_DONE or SQLITE_ROW after a step.
void Check(int rc, sqlite3* db, int expected = SQLITE_OK) {
  if (rc != expected) throw std::runtime_error(sqlite3_errmsg(db));
}

struct SQLiteTable {
  SQLiteTable() : Folder(MakeFolder()) {
    Check(sqlite3_open((Folder + "bench.db").c_str(), &Db), Db);
    // With synchronous=OFF, SQLite does not sync to disk on commit.
    Check(sqlite3_exec(Db, "PRAGMA synchronous=OFF", nullptr, nullptr, nullptr), Db);
    // Declaring ID INTEGER PRIMARY KEY makes ID the rowid, so key lookups go straight to the table
    // b-tree.
    Check(sqlite3_exec(Db,
                       "CREATE TABLE Customers (ID INTEGER PRIMARY KEY, Name VARCHAR(40), Amount "
                       "INTEGER); CREATE INDEX ByName ON Customers (Name)",
                       nullptr, nullptr, nullptr),
          Db);
    // The insert is prepared once and reused for every row.
    Check(sqlite3_prepare_v2(Db, "INSERT INTO Customers VALUES (?, ?, ?)", -1, &Insert_, nullptr),
          Db);
  }
  ~SQLiteTable() {
    sqlite3_finalize(Insert_);
    sqlite3_close(Db);
    std::filesystem::remove_all(Folder);
  }
  void Insert(int32_t i) {
    std::string name = NameOf(i);
    sqlite3_bind_int(Insert_, 1, i);
    // SQLITE_TRANSIENT makes SQLite copy the text, because name is destroyed when Insert returns.
    sqlite3_bind_text(Insert_, 2, name.c_str(), int(name.size()), SQLITE_TRANSIENT);
    sqlite3_bind_int(Insert_, 3, i % 1000);
    Check(sqlite3_step(Insert_), Db, SQLITE_DONE);
    // Resetting after the step lets the same statement run again with fresh bindings.
    sqlite3_reset(Insert_);
  }

  std::string Folder;
  sqlite3* Db = nullptr;
  sqlite3_stmt* Insert_ = nullptr;
};

// The tables filled by the bulk inserts, kept for the lookups and the scan.
std::unique_ptr<BrindleTable> gBrindle;
// Only the bulk-insert benchmarks set these; the lookups and scans skip with an error while they
// are null.
std::unique_ptr<SQLiteTable> gSQLite;

void Brindle_Insert1MInATransaction(benchmark::State& state) {
  for (auto _ : state) {
    // The previous table and its folder are removed, and an empty one is made, outside the timing,
    // here and in the SQLite version; only the million inserts and the commit are timed.
    state.PauseTiming();
    gBrindle.reset();
    gBrindle = std::make_unique<BrindleTable>();
    state.ResumeTiming();
    gBrindle->Manager->StartTransaction();
    for (int32_t i = 1; i <= kBulkRows; ++i) gBrindle->Insert(i);
    gBrindle->Manager->CommitTransaction();
  }
  state.SetItemsProcessed(state.iterations() * kBulkRows);
}

void SQLite_Insert1MInATransaction(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    gSQLite.reset();
    gSQLite = std::make_unique<SQLiteTable>();
    state.ResumeTiming();
    Check(sqlite3_exec(gSQLite->Db, "BEGIN", nullptr, nullptr, nullptr), gSQLite->Db);
    for (int32_t i = 1; i <= kBulkRows; ++i) gSQLite->Insert(i);
    Check(sqlite3_exec(gSQLite->Db, "COMMIT", nullptr, nullptr, nullptr), gSQLite->Db);
  }
  state.SetItemsProcessed(state.iterations() * kBulkRows);
}

// No transaction is started, so each insert stands alone; setup and teardown, including the folder
// removal, are untimed.
void Brindle_Insert10kFlushedOneByOne(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    auto table = std::make_unique<BrindleTable>();
    state.ResumeTiming();
    for (int32_t i = 1; i <= kFlushedRows; ++i) table->Insert(i);
    state.PauseTiming();
    table.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kFlushedRows);
}

void SQLite_Insert10kAutocommit(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    auto table = std::make_unique<SQLiteTable>();
    state.ResumeTiming();
    for (int32_t i = 1; i <= kFlushedRows; ++i) table->Insert(i);
    state.PauseTiming();
    table.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kFlushedRows);
}

void Brindle_Lookup1MRandomKeys(benchmark::State& state) {
  if (!gBrindle) {
    state.SkipWithError("run the bulk insert first");
    return;
  }
  TBRNTableManager* manager = gBrindle->Manager;
  // A separate row buffer holds the search key; all its values stay null except ID, which each
  // lookup overwrites.
  auto keyBuffer = manager->NewRowBuffer();
  TBRNRowsetRowValues key(manager->GetColumns(), manager);
  key.SetRow(keyBuffer.get());
  key.SetAllNull();
  // Seed 7 matches the SQLite lookup, so both search the same key sequence; random() % kBulkRows +
  // 1 gives IDs 1 to 1,000,000, all of which exist after the bulk insert.
  std::mt19937 random(7);
  int64_t sum = 0;
  for (auto _ : state) {
    for (int32_t n = 0; n < kLookups; ++n) {
      key.GetItem(1)->SetAsInteger(int32_t(random() % kBulkRows) + 1);
      // FindRowByKey reads the found row into the table's shared Values, from which Amount is
      // summed; a missing key throws and ends the run.
      if (!manager->RowAccess().FindRowByKey(*gBrindle->Values, key, 0, true)) {
        throw std::runtime_error("key not found");
      }
      sum += gBrindle->Values->GetItem(3)->GetAsInteger();
    }
  }
  benchmark::DoNotOptimize(sum);
  state.SetItemsProcessed(state.iterations() * kLookups);
}

void SQLite_Lookup1MRandomKeys(benchmark::State& state) {
  if (!gSQLite) {
    state.SkipWithError("run the bulk insert first");
    return;
  }
  sqlite3_stmt* select = nullptr;
  Check(sqlite3_prepare_v2(gSQLite->Db, "SELECT ID, Name, Amount FROM Customers WHERE ID = ?", -1,
                           &select, nullptr),
        gSQLite->Db);
  std::mt19937 random(7);
  int64_t sum = 0;
  for (auto _ : state) {
    for (int32_t n = 0; n < kLookups; ++n) {
      sqlite3_bind_int(select, 1, int32_t(random() % kBulkRows) + 1);
      Check(sqlite3_step(select), gSQLite->Db, SQLITE_ROW);
      // Adds the Amount and the byte length of Name, so both columns are actually fetched.
      sum += sqlite3_column_int(select, 2) + sqlite3_column_bytes(select, 1);
      sqlite3_reset(select);
    }
  }
  sqlite3_finalize(select);
  benchmark::DoNotOptimize(sum);
  state.SetItemsProcessed(state.iterations() * kLookups);
}

void Brindle_FullScan(benchmark::State& state) {
  if (!gBrindle) {
    state.SkipWithError("run the bulk insert first");
    return;
  }
  TBRNTableManager* manager = gBrindle->Manager;
  int64_t sum = 0;
  for (auto _ : state) {
    // One Read bracket around the scan, as a statement holds it (SQLite's
    // statement holds its shared lock the same way); without it each row
    // read takes and releases the lock byte and re-reads the header.
    manager->FileContext().BeginRead();
    // Rows are read by number, from 1 to the physical row count, each into the shared Values;
    // every pass reports kBulkRows items.
    const int32_t count = manager->GetPhysicalRowCount();
    for (int32_t row = 1; row <= count; ++row) {
      manager->RowAccess().ReadRowByNumber(row, *gBrindle->Values);
      sum += gBrindle->Values->GetItem(3)->GetAsInteger();
    }
    manager->FileContext().EndRead();
  }
  benchmark::DoNotOptimize(sum);
  state.SetItemsProcessed(state.iterations() * kBulkRows);
}

void SQLite_FullScan(benchmark::State& state) {
  if (!gSQLite) {
    state.SkipWithError("run the bulk insert first");
    return;
  }
  sqlite3_stmt* select = nullptr;
  Check(sqlite3_prepare_v2(gSQLite->Db, "SELECT ID, Name, Amount FROM Customers", -1, &select,
                           nullptr),
        gSQLite->Db);
  int64_t sum = 0;
  for (auto _ : state) {
    while (sqlite3_step(select) == SQLITE_ROW) {
      sum += sqlite3_column_int(select, 2) + sqlite3_column_bytes(select, 1);
    }
    // reset rewinds the statement so the next iteration scans again from the first row.
    sqlite3_reset(select);
  }
  sqlite3_finalize(select);
  benchmark::DoNotOptimize(sum);
  state.SetItemsProcessed(state.iterations() * kBulkRows);
}

// Benchmarks run in registration order, so the bulk inserts fill gBrindle and gSQLite before the
// lookups and scans use them; each benchmark runs one iteration.
BENCHMARK(Brindle_Insert1MInATransaction)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(SQLite_Insert1MInATransaction)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(Brindle_Insert10kFlushedOneByOne)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(SQLite_Insert10kAutocommit)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(Brindle_Lookup1MRandomKeys)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(SQLite_Lookup1MRandomKeys)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(Brindle_FullScan)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(SQLite_FullScan)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
}  // namespace brn
