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
  frames_.emplace_back();
}

void TBRNStatementFrames::complete() {
  TFrame& frame = frames_.back();
  try {
    while (!frame.Levels.empty()) {
      frame.Levels.back().Operation->Commit();
      frame.Levels.pop_back();
    }
  } catch (...) {
    fail();
    throw;
  }
  if (frames_.size() > 1) {
    TFrame& parent = frames_[frames_.size() - 2];
    parent.Held.insert(parent.Held.end(), frame.Held.begin(), frame.Held.end());
    parent.Started.insert(parent.Started.end(), frame.Started.begin(), frame.Started.end());
    frames_.pop_back();
    return;
  }
  // The outermost statement completed: its tables commit, each all or
  // nothing. A table that fails to commit goes back, and so does every
  // table after it; the ones before it stand.
  std::vector<TBRNTableManager*> held = std::move(frame.Held);
  frames_.pop_back();
  for (size_t i = 0; i < held.size(); ++i) {
    try {
      held[i]->CommitTransaction();
    } catch (...) {
      for (size_t j = i; j < held.size(); ++j) rollBackQuietly(held[j]);
      throw;
    }
  }
}

void TBRNStatementFrames::fail() noexcept {
  TFrame frame = std::move(frames_.back());
  frames_.pop_back();
  // Innermost first: each level's rollback restores what it covers.
  while (!frame.Levels.empty()) frame.Levels.pop_back();
  for (auto table = frame.Held.rbegin(); table != frame.Held.rend(); ++table)
    rollBackQuietly(*table);
  for (TBRNLocalDatabaseManager* database : frame.Started) {
    try {
      if (database->InTransaction()) database->Rollback();
    } catch (...) {
      // The statement's own error is the one reported.
    }
  }
}

int32_t TBRNStatementFrames::holderOf(const TBRNTableManager* table) const {
  for (size_t i = 0; i < frames_.size(); ++i)
    if (contains(frames_[i].Held, const_cast<TBRNTableManager*>(table))) return int32_t(i);
  return -1;
}

bool TBRNStatementFrames::running(const TBRNTableManager* table) const {
  return std::any_of(frames_.begin(), frames_.end(), [table](const TFrame& frame) {
    return contains(frame.Running, const_cast<TBRNTableManager*>(table));
  });
}

void TBRNStatementFrames::EnterTable(TBRNTableManager& table) {
  if (frames_.empty()) return;
  const TBRNBaseTable* base = table.GetBaseTable();
  const bool inDatabase = !base->IsTransactionOwner();
  // A table-level transaction held by no frame belongs to a change outside
  // every statement: no frame can take part in it.
  const int32_t holder = inDatabase ? -1 : holderOf(&table);
  if (inDatabase || holder >= 0) {
    for (size_t i = size_t(holder + 1); i + 1 < frames_.size(); ++i) {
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
  frames_.back().Running.push_back(&table);
}

void TBRNStatementFrames::HoldTable(TBRNTableManager& table) {
  if (frames_.empty()) return;
  frames_.back().Held.push_back(&table);
  frames_.back().Running.push_back(&table);
}

void TBRNStatementFrames::Leave(TBRNTableManager& table, bool keepHeld) {
  if (frames_.empty()) return;
  TFrame& frame = frames_.back();
  eraseLast(frame.Running, &table);
  if (!keepHeld) eraseLast(frame.Held, &table);
}

void TBRNStatementFrames::BeforeTransactionStart(TBRNLocalDatabaseManager& database) {
  // A start inside a transaction fails on its own, leaving all as it is.
  if (!database.InTransaction()) CommitHeldTables();
}

void TBRNStatementFrames::CommitHeldTables() {
  if (frames_.empty()) return;
  // The levels first (innermost first), then the transactions they lie in.
  for (auto frame = frames_.rbegin(); frame != frames_.rend(); ++frame) {
    for (size_t i = frame->Levels.size(); i-- > 0;) {
      TLevel& level = frame->Levels[i];
      if (level.InDatabase || running(level.Table)) continue;
      TLevel taken = std::move(level);
      frame->Levels.erase(frame->Levels.begin() + std::ptrdiff_t(i));
      taken.Operation->Commit();
    }
  }
  for (auto frame = frames_.rbegin(); frame != frames_.rend(); ++frame) {
    for (size_t i = frame->Held.size(); i-- > 0;) {
      TBRNTableManager* table = frame->Held[i];
      if (running(table)) continue;
      frame->Held.erase(frame->Held.begin() + std::ptrdiff_t(i));
      try {
        table->CommitTransaction();
      } catch (...) {
        rollBackQuietly(table);
        throw;
      }
    }
  }
}

void TBRNStatementFrames::TransactionStarted(TBRNLocalDatabaseManager& database) {
  if (frames_.empty()) return;
  frames_.back().Started.push_back(&database);
  for (TFrame& frame : frames_) frame.InDatabaseTransaction = false;
}

void TBRNStatementFrames::BeforeTransactionEnd(TBRNLocalDatabaseManager& database) {
  if (frames_.empty()) return;
  const TBRNTableEnvironment* environment = &database;
  for (auto frame = frames_.rbegin(); frame != frames_.rend(); ++frame) {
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
