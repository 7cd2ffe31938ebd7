// OPTIMIZE TABLE on the table manager: the live rows copied in the order of
// one index into a working copy's fresh files, with the published updates
// and the header counters carried over.
#include <stdexcept>
#include <string>

#include "foundation/core/memory_stream.h"
#include "foundation/text/string_helpers.h"
#include "foundation/types/date_time.h"
#include "foundation/types/literal_text.h"
#include "metadata/catalog/tables.h"
#include "storage/files/table_file_guards.h"
#include "storage/indexes/index_navigator.h"
#include "storage/maintenance/maintenance_rows.h"
#include "storage/maintenance/table_rebuild.h"
#include "storage/rows/published_updates_file.h"
#include "storage/rows/row_file_navigator.h"
#include "storage/tables/table_environment.h"
#include "storage/tables/table_manager.h"

namespace brn {

namespace {

// Throws logic_error naming the operation when the manager has no open files; OptimizeTable checks
// both the stored table and the target before reading any row.
void requireOpenFiles(const TBRNTableManager& manager, const char* operation) {
  if (manager.GetFiles().empty()) {
    throw std::logic_error(std::string(operation) + " on a closed table manager");
  }
}

std::string nowText() {
  return FormatTimestampLiteral(true, CurrentTimestamp(false));
}

}  // namespace

// Returns false when the user cancels through the progress callback, the constraint pass fails or
// the published-update copy stops; any thrown error still logs the end line, then passes on.
bool TBRNTableRebuild::OptimizeTable(TBRNTableManager& Target, int32_t Index) {
  TBRNRowsetManager* rowsetFile = table_.GetRowsetManager();
  TBRNRowsetNavigator* rowNavigator = table_.GetRowNavigator();
  requireOpenFiles(table_, "OptimizeTable");
  requireOpenFiles(Target, "OptimizeTable");
  // -1 selects row-number order; with three indexes the accepted values are -1, 0, 1 and 2.
  if (Index < -1 || Index >= table_.FileContext().GetIndexCount())
    throw std::out_of_range("OptimizeTable index");
  const std::string kind = table_.FileContext().GetTableKindName();
  const std::string name = table_.FileContext().GetTableName();
  table_.FileContext().LogMessage(
      FormatText("Optimization of the %s %s started at %s", {kind, name, nowText()}));
  bool ok = true;
  try {
    // One buffer serves every insert: values points at it and is set all NULL before each row, so
    // each row starts with no value left from the row before.
    std::unique_ptr<TBRNRowsetRow> buffer = Target.NewRowBuffer();
    TBRNRowsetRowValues values(Target.GetColumns(), &Target);
    values.SetRow(buffer.get());
    TBRNCopyFill fill(Target, false);
    {
      TableProgressBracket progress(&table_.FileContext());
      TBRNIndexNavigator* navigator = Index >= 0 ? table_.GetIndexNavigator(Index) : nullptr;
      const int32_t total = rowsetFile->GetBlockCount();
      int32_t done = 0;
      bool restart = false;
      // The next row: by the index's keys, or by row number without one.
      int32_t row = 0;
      // Without an index, row counts up from 0 and wraps to 0 past total: with total 3 it yields
      // 1, 2, 3, then 0, which ends the loop, and with total 0 the loop never runs. With an index,
      // First or Next is repeated while it asks for a restart, and a Next that does not move gives
      // 0.
      auto advance = [&](bool first) {
        if (navigator == nullptr) {
          row = row < total ? row + 1 : 0;
          return;
        }
        bool moved = true;
        do {
          if (first) {
            navigator->First(restart);
          } else {
            moved = navigator->Next(restart);
          }
        } while (restart);
        row = moved ? navigator->GetRowNumber() : 0;
      };
      advance(true);
      while (row != 0) {
        table_.RowAccess().GotoRowNumber(row);
        TBRNRowsetRowValues& source = rowNavigator->GetCurrentValues();
        // The row is copied only when the navigator landed on the requested number and that row is
        // not deleted; other positions are passed over without counting toward progress.
        if (rowNavigator->GetRowNumber() == row &&
            rowNavigator->GetCurrentRow()->Status != kRowDeleted) {
          values.SetAllNull();
          try {
            CopyAlteredColumns(table_, source, Target, values);
            int32_t newRow = 0;
            int32_t version = 0;
            int32_t counter = 0;
            Target.InsertRow(values, newRow, version, counter, true);
          } catch (...) {
            // The failing row is logged with its name, and the navigator's current row is cleared,
            // before the error passes on.
            LogRowError(table_, source,
                        "The optimization could not complete due to an error with the row %s (%s)");
            rowNavigator->ClearCurrentRow();
            throw;
          }
          ++done;
          // Percent is rows copied over the stored block count, so 50 of 200 gives 25; the 64-bit
          // product keeps done * 100 from overflowing, and a false answer cancels the copy.
          if (!table_.FileContext().UpdateProgress(total > 0 ? int32_t(int64_t(done) * 100 / total)
                                                             : 100)) {
            ok = false;
            break;
          }
        }
        advance(false);
      }
      rowNavigator->ClearCurrentRow();
    }
    // The constraint pass runs only when the target reports unchecked foreign keys, after every
    // row is in.
    if (ok && Target.UncheckedForeignKeys) {
      ok = Target.ConstraintChecks().CheckConstraintsPass(
          0, "Checking constraints",
          "The optimization could not complete due to an error with the row %s (%s)");
    }
    if (ok) ok = CopyPublishedUpdates(Target);
    if (ok) {
      // Runs only when every step succeeded, after the rows and the published updates are in
      // place.
      Target.CopyFileHeaders(table_);
      Target.MarkFilesChanged();
    }
  } catch (...) {
    // The end line is still logged on failure, and a failure of that log is swallowed so that the
    // original error is rethrown.
    try {
      table_.FileContext().LogMessage(
          FormatText("Optimization of the %s %s ended at %s", {kind, name, nowText()}));
    } catch (...) {
      // The optimisation's error is the one reported.
    }
    throw;
  }
  table_.FileContext().LogMessage(
      FormatText("Optimization of the %s %s ended at %s", {kind, name, nowText()}));
  return ok;
}

bool TBRNTableRebuild::CopyPublishedUpdates(TBRNTableManager& Target) {
  TBRNPublishedUpdatesManager* publishedUpdatesFile = table_.GetPublishedUpdatesManager();
  requireOpenFiles(table_, "CopyPublishedUpdates");
  // With no published-updates file on either side there is nothing to copy, and true lets the
  // optimisation go on.
  if (!publishedUpdatesFile || !Target.GetPublishedUpdatesManager()) return true;
  table_.GetEnvironment().ReportStatus("Altering published updates");
  TableProgressBracket progress(&table_.FileContext());
  const int32_t total = publishedUpdatesFile->GetBlockCount();
  const bool compressed = table_.GetBaseTable()->PublishCompression > 0;
  const int32_t targetCompression = Target.GetBaseTable()->PublishCompression;
  TBRNMemoryStream record;
  // ReadPublishedUpdate advances block to the next record, and the loop ends once block leaves
  // 1..total.
  int32_t block = 1;
  while (block >= 1 && block <= total) {
    const int32_t at = block;
    record.SetSize(0);
    table_.ReadPublishedUpdate(block, record, compressed);
    record.SetPosition(0);
    Target.AppendPublishedUpdate(record, targetCompression);
    // A chain that does not move on is damage, not a record.
    if (block <= at) break;
    // Because the loop runs only while block is at most total, total is at least 1 here; with
    // total 40 and block 21 the percent is 50.
    if (!table_.FileContext().UpdateProgress(int32_t(int64_t(block - 1) * 100 / total)))
      return false;
  }
  // Only counters travel: the files not swapped in keep their own.
  Target.CopyFileHeaders(table_);
  return true;
}

}  // namespace brn
