// The defaults of a table's environment: timestamps and the errors of the
// update files.
#include "storage/tables/table_environment.h"

#include <atomic>
#include <string>

#include "foundation/text/exception.h"
#include "foundation/text/string_helpers.h"
#include "foundation/types/date_time.h"

namespace brn {

namespace {

constexpr int32_t kLoadUpdatesErrorCode = 1305;
constexpr int32_t kSaveUpdatesErrorCode = 1304;

}  // namespace

// Takes the current time and, in a compare-exchange loop, hands out that time if it is later than
// the last one given, else the last plus one. With last 100 and now 100 the answer is 101; with
// now 150 it is 150. A failed exchange reloads seen, so the choice is made again against the newer
// value.
int64_t TBRNTableEnvironment::NextTimestamp() {
  static std::atomic<int64_t> last{0};
  int64_t now = CurrentTimestamp(false);
  int64_t seen = last.load();
  int64_t next = 0;
  do {
    next = now > seen ? now : seen + 1;
  } while (!last.compare_exchange_weak(seen, next));
  return next;
}

void TBRNTableEnvironment::RaiseSaveUpdatesError(const std::string& detail) {
  // The first %s is always the word "database", followed by this environment's database name and
  // the caller's detail.
  throw EBRNException(kSaveUpdatesErrorCode, FormatText("Error saving updates for the %s %s (%s)",
                                                        {"database", GetDatabaseName(), detail}));
}

void TBRNTableEnvironment::RaiseLoadUpdatesError(const std::string& detail) {
  throw EBRNException(kLoadUpdatesErrorCode,
                      FormatText("Error loading the updates for the %s %s (%s)",
                                 {"database", GetDatabaseName(), detail}));
}

}  // namespace brn
