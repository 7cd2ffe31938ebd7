#include "storage/tables/table_managers.h"

#include <algorithm>
#include <cstddef>
#include <exception>
#include <memory>
#include <stdexcept>
#include <utility>
#include <vector>

#include "foundation/text/exception.h"
#include "metadata/catalog/columns.h"
#include "metadata/catalog/tables.h"
#include "storage/files/commit_record.h"
#include "storage/files/table_file_guards.h"
#include "storage/tables/table_environment.h"

namespace brn {

bool TBRNTableManagers::IsQueryResultTable(const TBRNBaseTable* Table) {
  // System information tables are Transient with a row-ID column too, but
  // their rows are produced by the engine, not by a query.
  if (!Table->Transient || Table->System || Table->Columns->Count() == 0) return false;
  const TBRNColumn* first = Table->Columns->GetItem(0);
  return first->Internal && first->Name == kRowIDColumnName;
}

std::unique_ptr<TBRNSchemaObjectManager> TBRNTableManagers::CreateManager(
    TBRNPrivilegedSchemaObject* CatalogObject) {
  auto* table = dynamic_cast<TBRNBaseTable*>(CatalogObject);
  if (table == nullptr) throw std::invalid_argument("a table manager needs a base table");
  if (IsQueryResultTable(table)) {
    return GetTableObjectFactory().CreateQueryResultTableManager(GetEnvironment(), table);
  }
  return std::make_unique<TBRNTableManager>(GetEnvironment(), table);
}

bool TBRNTableManagers::nextTableManager(int32_t& handle, TBRNTableManager*& table) {
  TBRNSchemaObjectManager* manager = nullptr;
  while (NextManager(handle, manager)) {
    table = dynamic_cast<TBRNTableManager*>(manager);
    if (table != nullptr) return true;
  }
  return false;
}

void TBRNTableManagers::StartDatabaseTransaction() {
  std::vector<TBRNTableManager*> joined;
  int32_t handle = 0;
  TBRNTableManager* tableManager = nullptr;
  try {
    while (nextTableManager(handle, tableManager)) {
      tableManager->StartDatabaseTransaction(true);
      joined.push_back(tableManager);
    }
  } catch (...) {
    for (auto it = joined.rbegin(); it != joined.rend(); ++it) {
      try {
        (*it)->RollbackDatabaseTransaction();
      } catch (...) {
        // The start's error is the one reported.
      }
    }
    throw;
  }
}

TBRNTableManagers::~TBRNTableManagers() {
  // The kept managers go first: the list's own managers never point at
  // them.
  DropKeptResultManagers();
}

namespace {

// Each holds the files, lock lists and buffers of one small result: enough
// for the results a statement keeps alive at once.
constexpr size_t kKeptResultManagers = 4;

}  // namespace

void TBRNTableManagers::ReleaseResultManager(TBRNBaseTable* Table) noexcept {
  if (Table == nullptr) return;
  try {
    if (IsQueryResultTable(Table)) {
      std::unique_ptr<TBRNSchemaObjectManager> idle = TakeIdleManager(Table);
      if (idle != nullptr) {
        auto* table = dynamic_cast<TBRNTableManager*>(idle.get());
        if (table == nullptr) return;
        table->ForgetDefinition();
        idle.release();
        std::unique_ptr<TBRNTableManager> kept(table);
        if (keptResults_.size() >= kKeptResultManagers) keptResults_.erase(keptResults_.begin());
        keptResults_.push_back(std::move(kept));
        return;
      }
    }
  } catch (...) {
    // Not kept: freed above, or released below.
  }
  try {
    ReleaseManager(Table);
  } catch (...) {
    // A forced close's failure has no caller to tell (the manager is gone).
  }
}

void TBRNTableManagers::ReuseResultManager(TBRNBaseTable* Table) noexcept {
  if (Table == nullptr || keptResults_.empty() || Table->ManagerHandle != 0) return;
  try {
    if (!IsQueryResultTable(Table)) return;
    // The latest whose members were made for this row size, else the
    // latest: its members go, the manager itself still serves.
    size_t chosen = keptResults_.size() - 1;
    for (size_t i = keptResults_.size(); i-- > 0;) {
      if (keptResults_[i]->KeptRowSize() == Table->RowSize) {
        chosen = i;
        break;
      }
    }
    std::unique_ptr<TBRNTableManager> manager = std::move(keptResults_[chosen]);
    keptResults_.erase(keptResults_.begin() + std::ptrdiff_t(chosen));
    manager->TakeDefinition(Table);
    AdoptManager(Table, std::move(manager));
  } catch (...) {
    // The kept manager that failed is freed; GetManager makes a new one.
  }
}

void TBRNTableManagers::LetGoReplacedFiles() noexcept {
  int32_t handle = 0;
  TBRNSchemaObjectManager* manager = nullptr;
  while (NextManager(handle, manager)) manager->LetGoReplacedFiles();
}

void TBRNTableManagers::DropKeptResultManagers() noexcept {
  // Newest first, as they were kept.
  while (!keptResults_.empty()) keptResults_.pop_back();
}

bool TBRNTableManagers::flushTogether(const std::vector<TBRNTableManager*>& writers,
                                      const std::vector<TBRNTableFileSet*>& sets) {
  // Every table's Write bracket around the one flush; the managers then
  // find nothing left to write.
  std::vector<std::unique_ptr<TableWriteBracket>> brackets;
  brackets.reserve(writers.size());
  for (TBRNTableManager* writer : writers)
    brackets.push_back(std::make_unique<TableWriteBracket>(&writer->FileContext()));
  if (commitRecord_ == nullptr ||
      commitRecord_->GetFolder() != writers.front()->FileContext().GetFolder()) {
    commitRecord_.reset();
    commitRecord_ = std::make_unique<TBRNCommitRecord>(*writers.front()->GetFileManager(),
                                                       writers.front()->FileContext().GetFolder());
  }
  bool whole = false;
  try {
    whole = TBRNTableFileSet::FlushTables(
        sets, writers.front()->GetEnvironment().GetTableSettings().ForceBufferFlush,
        *commitRecord_);
  } catch (...) {
    // A record that flagged tables depend on is never written again.
    if (commitRecord_->IsKept()) commitRecord_.reset();
    throw;
  }
  // The commit stands in its record, which stays for the repairs of the
  // tables it left flagged.
  if (!whole) commitRecord_.reset();
  return whole;
}

void TBRNTableManagers::CommitDatabaseTransaction() {
  int32_t handle = 0;
  TBRNTableManager* tableManager = nullptr;
  std::vector<TBRNTableManager*> writers;
  std::vector<TBRNTableFileSet*> sets;
  while (nextTableManager(handle, tableManager)) {
    if (TBRNTableFileSet* set = tableManager->GetDatabaseCommitFiles()) {
      writers.push_back(tableManager);
      sets.push_back(set);
    }
  }
  if (writers.size() > 1 && !flushTogether(writers, sets)) {
    // The commit stands in its record, and the tables it left flagged
    // ask for the REPAIR that completes them: the caches, which hold the
    // commit's blocks unwritten, go, and each table is read from its
    // files again (answering 100 until repaired). The transaction ends
    // as committed.
    handle = 0;
    while (nextTableManager(handle, tableManager)) {
      try {
        tableManager->RollbackDatabaseTransaction();
      } catch (const EBRNException&) {
        // The flag of a file the commit left for REPAIR: the table
        // reports it when it is read.
      }
    }
    return;
  }
  std::exception_ptr first;
  handle = 0;
  while (nextTableManager(handle, tableManager)) {
    try {
      tableManager->CommitDatabaseTransaction();
    } catch (...) {
      if (!first) first = std::current_exception();
    }
  }
  if (first) std::rethrow_exception(first);
}

namespace {

void rollBackTableQuietly(TBRNTableManager* table) noexcept {
  try {
    table->RollbackTransaction();
  } catch (...) {
    // The commit's own error is the one reported.
  }
}

}  // namespace

void TBRNTableManagers::CommitTableTransactions(const std::vector<TBRNTableManager*>& tables) {
  std::vector<TBRNTableManager*> writers;
  std::vector<TBRNTableFileSet*> sets;
  for (TBRNTableManager* table : tables) {
    if (TBRNTableFileSet* set = table->GetTransactionCommitFiles()) {
      writers.push_back(table);
      sets.push_back(set);
    }
  }
  TBRNTableManagers* list =
      writers.size() > 1
          ? dynamic_cast<TBRNTableManagers*>(writers.front()->GetEnvironment().GetTableManagers())
          : nullptr;
  if (list == nullptr) {
    // One table's commit is all or nothing by itself.
    writers.clear();
    sets.clear();
  }
  const auto inFlush = [&writers](const TBRNTableManager* table) {
    return std::find(writers.begin(), writers.end(), table) != writers.end();
  };
  // The others first: while one of them fails, every table not committed
  // yet goes back.
  for (TBRNTableManager* table : tables) {
    if (inFlush(table)) continue;
    try {
      table->CommitTransaction();
    } catch (...) {
      // The committed ones own no transaction any more: nothing of them.
      for (TBRNTableManager* table : tables) rollBackTableQuietly(table);
      throw;
    }
  }
  if (writers.empty()) return;
  bool whole = false;
  try {
    whole = list->flushTogether(writers, sets);
  } catch (...) {
    // Every table is as before the flush (or flagged for a recovery that
    // undoes them all): their changes go.
    for (TBRNTableManager* writer : writers) rollBackTableQuietly(writer);
    throw;
  }
  if (!whole) {
    // The commit stands in its record; the caches, which hold its blocks
    // unwritten, go, and the flagged tables answer 100 until repaired.
    for (TBRNTableManager* writer : writers) {
      try {
        writer->RollbackTransaction();
      } catch (const EBRNException&) {
        // The flag of a file the commit left for REPAIR: the table
        // reports it when it is read.
      }
    }
    return;
  }
  // The flush stood: each transaction ends with nothing left to write.
  std::exception_ptr first;
  for (TBRNTableManager* writer : writers) {
    try {
      writer->CommitTransaction();
    } catch (...) {
      if (!first) first = std::current_exception();
      rollBackTableQuietly(writer);
    }
  }
  if (first) std::rethrow_exception(first);
}

void TBRNTableManagers::RollbackDatabaseTransaction() {
  std::exception_ptr first;
  int32_t handle = 0;
  TBRNTableManager* tableManager = nullptr;
  while (nextTableManager(handle, tableManager)) {
    try {
      tableManager->RollbackDatabaseTransaction();
    } catch (...) {
      if (!first) first = std::current_exception();
    }
  }
  if (first) std::rethrow_exception(first);
}

}  // namespace brn
