#pragma once

#include <cstdint>
#include <memory>

#include "storage/indexes/index_keys.h"

namespace brn {

class TBRNKeyValues;
class TBRNValues;

// The search window of a locate or find through an index: the index
// navigators of the cursor weigh only keys equal to the values searched
// (a prefix of the last text value with a partial length). Set only while
// the search runs.
class TBRNCursorSearchWindow {
 public:
  // The window on index indexNumber, of key layout layout, for values,
  // which it refers to: they outlive the window.
  TBRNCursorSearchWindow(int32_t indexNumber, const TBRNIndexKeyLayout& layout,
                         const TBRNValues& values, bool caseInsensitive, int32_t partialLength);

  int32_t GetIndexNumber() const { return indexNumber_; }
  // Where a stored key lies against the window: -1 before (also a key not
  // positioned, or not an index key), 0 inside, 1 after.
  int32_t Compare(const TBRNKeyValues& key) const;

 private:
  int32_t indexNumber_;
  // The values as a key of the layout when they are not a key already.
  std::unique_ptr<TBRNIndexKeyValues> keys_;
  TBRNIndexSearchKey search_;
};

}  // namespace brn
