#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "storage/cursors/cursor.h"

namespace brn {

class TBRNLocalCursor;

// What a query manager keeps of its live (sensitive) result cursors between
// executions: the query filters the last execution made on them, and one
// cursor its caller gave back, kept out of its database's cursors so that
// a later execution re-keys it instead of opening a new one.
//
// The spare is owned here; closing it reports to the query manager, which
// forgets its filters here, so the filters outlive the spare. While kept it
// is in no handle table and its caller gave it up: nothing but the close of
// its environment (the database's close) reaches it, so what it held when
// it was kept is what it holds when it is taken, unless it was closed.
//
// Threads: used by the thread of the query manager's session.
class TBRNSensitiveCursorState {
 public:
  TBRNSensitiveCursorState() = default;
  TBRNSensitiveCursorState(const TBRNSensitiveCursorState&) = delete;
  TBRNSensitiveCursorState& operator=(const TBRNSensitiveCursorState&) = delete;
  // Frees the spare; never raises.
  ~TBRNSensitiveCursorState();

  // ---- Query filters
  void RecordFilter(TBRNLocalCursor* cursor, TBRNFilterHandle handle);
  // Forgets every recorded filter and answers the ones of cursor, which
  // the caller drops (those of other cursors are only forgotten: those
  // cursors may be closed).
  std::vector<TBRNFilterHandle> ForgetFilters(const TBRNLocalCursor* cursor);
  // Forgets the filters of a cursor that closes.
  void ForgetCursor(const TBRNCursor* cursor) noexcept;
  // Forgets the filters of every cursor but cursor (only forgotten, as by
  // ForgetFilters).
  void ForgetOtherCursors(const TBRNCursor* cursor) noexcept;
  int32_t FilterCount(const TBRNLocalCursor* cursor) const;
  // Builds cursor's recorded filters again for the parameter values of
  // now (valueListEpoch as for TBRNLocalCursor::RekeyQueryFilter); answers
  // how many there were.
  int32_t RekeyFilters(TBRNLocalCursor& cursor, uint64_t valueListEpoch = 0);

  // ---- The spare cursor
  TBRNLocalCursor* GetSpare() const { return spare_.get(); }
  // Takes cursor over as the spare, with the read-only flag and active
  // index it has now; a spare kept before is freed.
  void KeepSpare(std::unique_ptr<TBRNLocalCursor> cursor);
  // Whether the spare still has the read-only flag and active index it
  // was kept with, that flag is readOnly and its name is name.
  bool SpareOpenedAs(const std::string& name, bool readOnly) const;
  // Hands the spare over (nullptr when there is none).
  std::unique_ptr<TBRNLocalCursor> TakeSpare() noexcept;
  void FreeSpare() noexcept;

 private:
  // The filters made on live cursors by the last execution.
  std::vector<std::pair<TBRNLocalCursor*, TBRNFilterHandle>> filters_;
  // Declared after filters_: the spare's close forgets its filters there.
  std::unique_ptr<TBRNLocalCursor> spare_;
  // What the spare was kept with: the caller's read-only flag and the
  // active index.
  bool spareReadOnly_ = false;
  int32_t spareActiveIndex_ = -1;
};

}  // namespace brn
