#pragma once

#include <algorithm>
#include <cstdint>

#include "foundation/core/sparse_bitmap.h"

namespace brn {

// The read-ahead counts of a walk that visits a set's rows in ascending
// order: CountNextRun of each row visited, but counted once per run of set
// rows instead of once per row (a recount per row makes a walk over long
// runs quadratic in the read-ahead limit). A row inside the run counted last
// takes the rest of that run; a row at or past its end, or before the row
// it was counted from, counts again. When the count stopped at the limit,
// the rows near its end answer less than a recount would: they were read
// ahead already.
//
// The caller calls Forget when bits above the rows walked may have changed.
// Not thread-safe (one walk, one thread).
class TBRNForwardRunCounter {
 public:
  int32_t Count(const TBRNSparseBitmap& set, int32_t n, int32_t limit) {
    if (n >= from_ && n < end_) return int32_t(std::min<int64_t>(limit, end_ - n));
    const int32_t run = set.CountNextRun(n, limit);
    from_ = n;
    end_ = int64_t{n} + run;
    return run;
  }
  // Whether row n lies in the run counted last. A run counted from a row of
  // the set holds only rows of the set (while its bits are unchanged): the
  // walk's next row, when the run holds it, needs no search.
  bool Holds(int32_t n) const { return n >= from_ && n < end_; }
  void Forget() {
    from_ = 0;
    end_ = 0;
  }

 private:
  int64_t from_ = 0;
  int64_t end_ = 0;
};

}  // namespace brn
