#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

namespace brn {

class TBRNQueryManager;
class TBRNVirtualTableManager;

// The tables whose changes make a query's result stale, each with what was
// recorded of it at the last build, and the receiver the tables found for
// the query go to (an enclosing query's when it installed one).
//
// Threads: used by the thread of the query manager's session.
class TBRNReferencedTableTracker {
 public:
  // One referenced table with what was recorded at the last build.
  struct TReferencedTable {
    TBRNVirtualTableManager* Manager = nullptr;
    // The catalog object the manager serves and its ID: a dropped and
    // re-created table is another table even when its counts sum as before.
    const void* Identity = nullptr;
    int32_t ObjectID = 0;
    int64_t ChangeCount = 0;
  };

  // Adds a referenced table once; a manager collecting for another query
  // passes it on to its own receiver.
  void Add(TBRNVirtualTableManager* table);
  // Finds the tables query reads: its FROM items' cursors (a live result's
  // to the query it shows, through views to their queries or base tables), the nested queries of its clauses and
  // ownedFollowing (the following member's manager when query owns it).
  // Each goes to this list and to OnTableReferenced; then every count is
  // recorded.
  void Collect(TBRNQueryManager& query, TBRNQueryManager* ownedFollowing);
  // Whether a query that Collect walked (nested, a view's, a live
  // result's) reads values its tables do not fix (see the query manager's
  // ReadsUnfixedValues).
  bool ReadsUnfixed() const { return readsUnfixed_; }
  // Records every table's change count and identity as they are now.
  void RecordChangeCounts();
  // Refreshes every referenced table (HasChanged(true)) and answers whether
  // any of them changed since the last build: another writer, or a change
  // count or identity that differs from the one recorded. With record the
  // counts and identities found are recorded (the caller builds again);
  // without, a later call still finds the same change.
  bool AnyChanged(bool record = true);
  // The sum of the referenced tables' change counts.
  int64_t ChangeCountSum() const;
  // Moves whenever what is recorded changes (a change found by AnyChanged
  // or recorded by RecordChangeCounts): a reader of the result that keeps
  // the generation it last caught up at knows whether it missed a change
  // that another reader's call recorded.
  uint64_t Generation() const { return generation_; }

  size_t size() const { return tables_.size(); }
  TReferencedTable& operator[](size_t index) { return tables_[index]; }
  const TReferencedTable& operator[](size_t index) const { return tables_[index]; }
  std::vector<TReferencedTable>::const_iterator begin() const { return tables_.begin(); }
  std::vector<TReferencedTable>::const_iterator end() const { return tables_.end(); }

  // Receives the tables that nested queries report; the owning manager's
  // own AddReferencedTable unless an enclosing query installed its receiver.
  std::function<void(TBRNVirtualTableManager*)> OnTableReferenced;

 private:
  std::vector<TReferencedTable> tables_;
  uint64_t generation_ = 0;
  bool readsUnfixed_ = false;
};

// The query manager of a view's query when manager is a view's manager.
TBRNQueryManager* ViewQueryOf(TBRNVirtualTableManager* manager);

}  // namespace brn
