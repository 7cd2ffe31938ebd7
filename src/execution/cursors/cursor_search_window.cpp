/*
 * Prepares a search key once from the values of a locate or find on one index, then places stored
 * index keys against it by their bytes. Values that are not a key already are first copied into a
 * key the window owns.
 */
#include "execution/cursors/cursor_search_window.h"

#include <algorithm>

#include "storage/cursors/key_values.h"
#include "storage/indexes/index_pages.h"

namespace brn {

TBRNCursorSearchWindow::TBRNCursorSearchWindow(int32_t indexNumber,
                                               const TBRNIndexKeyLayout& layout,
                                               const TBRNValues& values, bool caseInsensitive,
                                               int32_t partialLength)
    : indexNumber_(indexNumber) {
  const auto* keys = dynamic_cast<const TBRNKeyValues*>(&values);
  if (keys == nullptr) {
    keys_ = std::make_unique<TBRNIndexKeyValues>(layout);
    // Values beyond the layout's column count are dropped: five values on a three-column layout
    // give a three-value key.
    const int32_t count = std::min(values.GetCount(), layout.GetColumnCount());
    for (int32_t i = 0; i < count; ++i) keys_->Add(values.GetItem(i));
    keys = keys_.get();
  }
  search_.Prepare(layout, *keys, partialLength, caseInsensitive);
}

int32_t TBRNCursorSearchWindow::Compare(const TBRNKeyValues& key) const {
  const auto* stored = dynamic_cast<const TBRNIndexKey*>(&key);
  if (stored == nullptr || !stored->IsPositioned()) return -1;
  return search_.CompareStored(stored->GetKeyBytes());
}

}  // namespace brn
