#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "storage/files/commit_record.h"
#include "storage/files/table_file_set.h"
#include "storage/tables/schema_object_manager.h"
#include "storage/tables/table_manager.h"

namespace brn {

// The table managers of one database. CreateManager makes the manager of
// a query-result table through the registered table object factory, and a
// TBRNTableManager for every other base table. Used by the session's thread
// only.
class TBRNTableManagers : public TBRNSchemaObjectManagers {
 public:
  using TBRNSchemaObjectManagers::TBRNSchemaObjectManagers;
  ~TBRNTableManagers() override;

  std::unique_ptr<TBRNSchemaObjectManager> CreateManager(
      TBRNPrivilegedSchemaObject* CatalogObject) override;
  int32_t GetCapacity() const override { return 4096; }

  // Whether Table holds the result of a query: a Transient table, not a
  // System one, whose first column is the Internal row-ID column (what
  // DefineResultTable makes).
  static bool IsQueryResultTable(const TBRNBaseTable* Table);

  // The managers of query result tables, kept for the next results of this
  // list's session (see TBRNTableManager::TakeDefinition); no other
  // session's list ever holds them.
  // Releases Table's manager as ReleaseManager does, unless Table is a
  // query result table whose manager is closed without users: that one is
  // kept (bound to no table) among the last few so kept. Call it before
  // Table is freed. A failure to keep it frees it; never raises.
  void ReleaseResultManager(TBRNBaseTable* Table) noexcept;
  // Before GetManager or OpenManager of Table, a query result table without
  // a manager: registers a kept manager for it (preferring one whose kept
  // members fit its row size). A kept manager that cannot take Table is
  // freed and nothing is registered, so that a new one is made; never
  // raises.
  void ReuseResultManager(TBRNBaseTable* Table) noexcept;
  // Frees the kept managers (the database closes).
  void DropKeptResultManagers() noexcept;
  // TBRNTableManager::LetGoReplacedFiles on every registered manager.
  void LetGoReplacedFiles() noexcept;
  // How many managers are kept now.
  size_t KeptResultManagerCount() const { return keptResults_.size(); }

  // The database transaction over every registered table manager. Start
  // joins the open ones; a failure rolls back the ones that joined.
  // Commit writes the changes of every stored table as one flush, atomic
  // across the tables (see commit_record.h); when that fails every table
  // is as before and the transaction goes on. Then each manager ends its
  // part. Commit's end and rollback go on past a failing manager and raise
  // the first failure.
  void StartDatabaseTransaction();
  void CommitDatabaseTransaction();
  void RollbackDatabaseTransaction();

  // Commits the table-level transactions that tables own (each begun by
  // its StartTransaction; managers of this list's session, of any of its
  // databases) as one: the changes of every stored table that its own
  // commit would write in one flush go in one flush atomic across them
  // (see commit_record.h), through the commit record of the list of the
  // first of them; then each table's transaction ends. A table whose
  // change flushed before (its statement journal holds part of it)
  // commits first, on its own: it stands when the flush of the others
  // fails. On any failure before that flush stands every table is rolled
  // back and the error raised. When the flush stands with tables left
  // flagged for REPAIR (FlushTables answering false), every transaction
  // ends and the caches go, as for a database commit. A failure of a
  // table's end after the flush stood goes on to the others and raises
  // the first.
  static void CommitTableTransactions(const std::vector<TBRNTableManager*>& tables);

 private:
  // NextManager over the table managers alone: the others are skipped.
  bool nextTableManager(int32_t& handle, TBRNTableManager*& table);
  // The changes of writers (stored tables) in sets (their file sets, in
  // the same order) as one flush under every writer's Write bracket,
  // through this list's commit record: what TBRNTableFileSet::FlushTables
  // answers or raises. A record that flagged tables depend on is given
  // up (never written again); the next commit makes a new one.
  bool flushTogether(const std::vector<TBRNTableManager*>& writers,
                     const std::vector<TBRNTableFileSet*>& sets);

  // Made at the first commit over several tables, deleted with the
  // managers.
  std::unique_ptr<TBRNCommitRecord> commitRecord_;
  // The kept result managers, the latest last.
  std::vector<std::unique_ptr<TBRNTableManager>> keptResults_;
};

}  // namespace brn
