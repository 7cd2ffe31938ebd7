#include "execution/queries/sensitive_cursor_state.h"

#include <algorithm>

#include "execution/cursors/local_cursor.h"

namespace brn {

TBRNSensitiveCursorState::~TBRNSensitiveCursorState() {
  FreeSpare();
}

void TBRNSensitiveCursorState::RecordFilter(TBRNLocalCursor* cursor, TBRNFilterHandle handle) {
  filters_.emplace_back(cursor, handle);
}

std::vector<TBRNFilterHandle> TBRNSensitiveCursorState::ForgetFilters(
    const TBRNLocalCursor* cursor) {
  std::vector<std::pair<TBRNLocalCursor*, TBRNFilterHandle>> previous = std::move(filters_);
  filters_.clear();
  std::vector<TBRNFilterHandle> handles;
  for (const auto& [filtered, handle] : previous)
    if (filtered == cursor) handles.push_back(handle);
  return handles;
}

void TBRNSensitiveCursorState::ForgetCursor(const TBRNCursor* cursor) noexcept {
  std::erase_if(filters_, [&](const auto& entry) { return entry.first == cursor; });
}

void TBRNSensitiveCursorState::ForgetOtherCursors(const TBRNCursor* cursor) noexcept {
  std::erase_if(filters_, [&](const auto& entry) { return entry.first != cursor; });
}

int32_t TBRNSensitiveCursorState::FilterCount(const TBRNLocalCursor* cursor) const {
  int32_t count = 0;
  for (const auto& entry : filters_)
    if (entry.first == cursor) ++count;
  return count;
}

int32_t TBRNSensitiveCursorState::RekeyFilters(TBRNLocalCursor& cursor, uint64_t valueListEpoch) {
  int32_t rekeyed = 0;
  for (const auto& [filtered, handle] : filters_) {
    if (filtered != &cursor) continue;
    cursor.RekeyQueryFilter(handle, valueListEpoch);
    ++rekeyed;
  }
  return rekeyed;
}

void TBRNSensitiveCursorState::KeepSpare(std::unique_ptr<TBRNLocalCursor> cursor) {
  FreeSpare();
  if (cursor == nullptr) return;
  // Owned first: a failure below leaves a spare that SpareOpenedAs refuses.
  spare_ = std::move(cursor);
  spareReadOnly_ = spare_->ReadOnly;
  spareActiveIndex_ = spare_->GetActiveIndex();
}

bool TBRNSensitiveCursorState::SpareOpenedAs(const std::string& name, bool readOnly) const {
  // The spare's own name is read, not a copy taken at KeepSpare: nobody
  // renames a cursor kept here (see the class comment), so both would be
  // the same, and copying it at every hand-back costs an execution more
  // than the comparison.
  return spare_ != nullptr && spareReadOnly_ == readOnly && spare_->ReadOnly == readOnly &&
         spare_->GetActiveIndex() == spareActiveIndex_ && spare_->Name == name;
}

std::unique_ptr<TBRNLocalCursor> TBRNSensitiveCursorState::TakeSpare() noexcept {
  std::unique_ptr<TBRNLocalCursor> cursor = std::move(spare_);
  spareReadOnly_ = false;
  spareActiveIndex_ = -1;
  return cursor;
}

void TBRNSensitiveCursorState::FreeSpare() noexcept {
  // Without a spare the recorded fields stand reset (TakeSpare left them so).
  if (spare_ == nullptr) return;
  // Its close forgets its filters here (through the query manager).
  std::unique_ptr<TBRNLocalCursor> cursor = TakeSpare();
  cursor.reset();
}

}  // namespace brn
