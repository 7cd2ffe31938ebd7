#include "execution/evaluator/statement_frames.h"

#include <algorithm>
#include <exception>
#include <utility>

#include "metadata/catalog/tables.h"
#include "sessions/databases/local_database_manager.h"
#include "storage/files/table_file_set.h"
#include "storage/tables/table_manager.h"

namespace brn {

namespace {

template <typename Item>
bool contains(const std::vector<Item>& items, const Item& item) {
  return std::find(items.begin(), items.end(), item) != items.end();
}

// Removes the last occurrence of item (a table may be entered again by a
// change nested in one that entered it).
template <typename Item>
void eraseLast(std::vector<Item>& items, const Item& item) {
  auto found = std::find(items.rbegin(), items.rend(), item);
  if (found != items.rend()) items.erase(std::next(found).base());
}

void rollBackQuietly(TBRNTableManager* table) noexcept {
  try {
    table->RollbackTransaction();
  } catch (...) {
    // The statement's own error is the one reported.
  }
}

// A table kept open by the transaction its frame held, which has ended:
// closed when nothing else uses it, as the end of a database transaction
// closes its idle tables, so that the session holds no lock on it.
void closeIdle(const std::vector<TBRNTableManager*>& tables) noexcept {
  for (TBRNTableManager* table : tables) {
    if (!table->GetOpen() || table->GetUserCount() != 0) continue;
    try {
      table->Close(false, true);
    } catch (...) {
      // The table stays open until the session closes it; the statement
      // stands or failed as reported.
    }
  }
}

}  // namespace

TBRNStatementFrames::TBRNStatementFrames() = default;
TBRNStatementFrames::~TBRNStatementFrames() = default;

TBRNStatementFrames::TScope::TScope(TBRNStatementFrames& frames) : frames_(frames) {
  frames_.begin();
}

TBRNStatementFrames::TScope::~TScope() {
  if (open_) frames_.fail();
}

void TBRNStatementFrames::TScope::Complete() {
  if (!open_) return;
  open_ = false;
  frames_.complete();
}

void TBRNStatementFrames::begin() {
  // A frame's lists keep their room for the next statement at that depth:
  // a statement run over and over allocates nothing here.
  if (depth_ == frames_.size()) frames_.emplace_back();
  ++depth_;
}

void TBRNStatementFrames::end() noexcept {
  TFrame& frame = frames_[depth_ - 1];
  frame.Held.clear();
  frame.Levels.clear();
  frame.Running.clear();
  frame.Started.clear();
  frame.InDatabaseTransaction = true;
  --depth_;
}

void TBRNStatementFrames::complete() {
  TFrame& frame = frames_[depth_ - 1];
  try {
    while (!frame.Levels.empty()) {
      frame.Levels.back().Operation->Commit();
      frame.Levels.pop_back();
    }
  } catch (...) {
    fail();
    throw;
  }
  if (depth_ > 1) {
    TFrame& parent = frames_[depth_ - 2];
    parent.Held.insert(parent.Held.end(), frame.Held.begin(), frame.Held.end());
    parent.Started.insert(parent.Started.end(), frame.Started.begin(), frame.Started.end());
    end();
    return;
  }
  // The outermost statement completed: its tables commit as one, all or
  // nothing; a failure takes every one of them back.
  std::vector<TBRNTableManager*> held;
  held.swap(frame.Held);
  end();
  try {
    TBRNTableManagers::CommitTableTransactions(held);
  } catch (...) {
    closeIdle(held);
    throw;
  }
  closeIdle(held);
}

bool TBRNStatementFrames::HoldsOthers(const TBRNTableManager& table) const {
  if (depth_ == 0) return false;
  const std::vector<TBRNTableManager*>& held = frames_[depth_ - 1].Held;
  return std::any_of(held.begin(), held.end(),
                     [&table](const TBRNTableManager* other) { return other != &table; });
}

void TBRNStatementFrames::fail() noexcept {
  TFrame& frame = frames_[depth_ - 1];
  // Innermost first: each level's rollback restores what it covers.
  while (!frame.Levels.empty()) frame.Levels.pop_back();
  for (auto table = frame.Held.rbegin(); table != frame.Held.rend(); ++table)
    rollBackQuietly(*table);
  closeIdle(frame.Held);
  for (TBRNLocalDatabaseManager* database : frame.Started) {
    try {
      if (database->InTransaction()) database->Rollback();
    } catch (...) {
      // The statement's own error is the one reported.
    }
  }
  end();
}

int32_t TBRNStatementFrames::holderOf(const TBRNTableManager* table) const {
  for (size_t i = 0; i < depth_; ++i)
    if (contains(frames_[i].Held, const_cast<TBRNTableManager*>(table))) return int32_t(i);
  return -1;
}

bool TBRNStatementFrames::running(const TBRNTableManager* table) const {
  for (size_t i = 0; i < depth_; ++i)
    if (contains(frames_[i].Running, const_cast<TBRNTableManager*>(table))) return true;
  return false;
}

void TBRNStatementFrames::EnterTable(TBRNTableManager& table) {
  if (depth_ == 0) return;
  const TBRNBaseTable* base = table.GetBaseTable();
  const bool inDatabase = !base->IsTransactionOwner();
  // A table-level transaction held by no frame belongs to a change outside
  // every statement: no frame can take part in it.
  const int32_t holder = inDatabase ? -1 : holderOf(&table);
  if (inDatabase || holder >= 0) {
    for (size_t i = size_t(holder + 1); i + 1 < depth_; ++i) {
      TFrame& frame = frames_[i];
      if (inDatabase && !frame.InDatabaseTransaction) continue;
      // A running change of the frame's own statement covers the table
      // with its own level, which this change nests in.
      if (contains(frame.Running, &table)) continue;
      if (std::any_of(frame.Levels.begin(), frame.Levels.end(),
                      [&table](const TLevel& level) { return level.Table == &table; }))
        continue;
      frame.Levels.push_back(
          TLevel{&table, std::make_unique<TBRNTableOperation>(table.GetRowsetManager(), true),
                 inDatabase});
    }
  }
  frames_[depth_ - 1].Running.push_back(&table);
}

void TBRNStatementFrames::HoldTable(TBRNTableManager& table) {
  if (depth_ == 0) return;
  frames_[depth_ - 1].Held.push_back(&table);
  frames_[depth_ - 1].Running.push_back(&table);
}

void TBRNStatementFrames::Leave(TBRNTableManager& table, bool keepHeld) {
  if (depth_ == 0) return;
  TFrame& frame = frames_[depth_ - 1];
  eraseLast(frame.Running, &table);
  if (!keepHeld) eraseLast(frame.Held, &table);
}

void TBRNStatementFrames::BeforeTransactionStart(TBRNLocalDatabaseManager& database) {
  // A start inside a transaction fails on its own, leaving all as it is.
  if (!database.InTransaction()) CommitHeldTables();
}

void TBRNStatementFrames::CommitHeldTables() {
  // The levels first (innermost first), then the transactions they lie in.
  for (auto frame = active().rbegin(); frame != active().rend(); ++frame) {
    for (size_t i = frame->Levels.size(); i-- > 0;) {
      TLevel& level = frame->Levels[i];
      if (level.InDatabase || running(level.Table)) continue;
      TLevel taken = std::move(level);
      frame->Levels.erase(frame->Levels.begin() + std::ptrdiff_t(i));
      taken.Operation->Commit();
    }
  }
  // Then the tables, as one commit: a failure takes every one of them back.
  std::vector<TBRNTableManager*> tables;
  for (auto frame = active().rbegin(); frame != active().rend(); ++frame) {
    for (size_t i = frame->Held.size(); i-- > 0;) {
      TBRNTableManager* table = frame->Held[i];
      if (running(table)) continue;
      frame->Held.erase(frame->Held.begin() + std::ptrdiff_t(i));
      tables.push_back(table);
    }
  }
  if (tables.empty()) return;
  try {
    TBRNTableManagers::CommitTableTransactions(tables);
  } catch (...) {
    closeIdle(tables);
    throw;
  }
  closeIdle(tables);
}

void TBRNStatementFrames::TransactionStarted(TBRNLocalDatabaseManager& database) {
  if (depth_ == 0) return;
  frames_[depth_ - 1].Started.push_back(&database);
  for (TFrame& frame : active()) frame.InDatabaseTransaction = false;
}

void TBRNStatementFrames::BeforeTransactionEnd(TBRNLocalDatabaseManager& database) {
  const TBRNTableEnvironment* environment = &database;
  for (auto frame = active().rbegin(); frame != active().rend(); ++frame) {
    for (size_t i = frame->Levels.size(); i-- > 0;) {
      TLevel& level = frame->Levels[i];
      if (!level.InDatabase || &level.Table->GetEnvironment() != environment) continue;
      TLevel taken = std::move(level);
      frame->Levels.erase(frame->Levels.begin() + std::ptrdiff_t(i));
      taken.Operation->Commit();
    }
    std::erase(frame->Started, &database);
    frame->InDatabaseTransaction = false;
  }
}

}  // namespace brn
