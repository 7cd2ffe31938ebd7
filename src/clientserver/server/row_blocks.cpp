#include "clientserver/server/row_blocks.h"

#include <algorithm>
#include <memory>
#include <utility>
#include <vector>

#include "clientserver/server/request_state.h"
#include "execution/cursors/indexed_local_cursor.h"
#include "execution/cursors/local_cursor.h"
#include "foundation/core/likely_cast.h"
#include "foundation/core/memory_stream.h"
#include "storage/cursors/cursor.h"

namespace brn {

int32_t ClampRowsPerBlock(int32_t rowsPerBlock) {
  return std::clamp(rowsPerBlock, kBRNMinRowsPerBlock, kBRNMaxRowsPerBlock);
}

void WriteCursorState(TBRNMemoryStream& out, TBRNCursor& cursor) {
  out.WriteInteger(cursor.GetActiveIndex());
  out.WriteBoolean(cursor.GetFiltered());
  out.WriteDouble(cursor.GetFilterTime());
  out.WriteBoolean(cursor.GetRanged());
  out.WriteInteger(cursor.GetRowCount());
  out.WriteInteger(cursor.GetTotalRowCount());
}

namespace {

// Appends row's number and BLOB references to rows and refs, unsorted.
void recordRow(std::vector<int32_t>& rows, std::vector<std::pair<int32_t, int32_t>>& refs,
               TBRNCursorRow& row) {
  if (row.RowNumber == 0) return;
  rows.push_back(row.RowNumber);
  // A reference of 0 reads an empty BLOB, so allowing it costs nothing; it
  // is what every value but a BLOB or CLOB answers, and is entered once per
  // row rather than tried per column.
  refs.emplace_back(row.RowVersion, 0);
  for (int32_t i = 0; i < row.Values.GetCount(); ++i) {
    if (TBRNRowValue* value = row.Values.GetRowValue(i)) {
      const int32_t block = value->GetBlobBlock();
      if (block != 0) refs.emplace_back(row.RowVersion, block);
    }
  }
}

template <typename T>
void sortUnique(std::vector<T>& list) {
  std::sort(list.begin(), list.end());
  list.erase(std::unique(list.begin(), list.end()), list.end());
}

}  // namespace

void WriteRowBlock(TBRNMemoryStream& out, TBRNCursor& cursor, TBRNServerCursorState& state,
                   const TBRNRowBlockRequest& block) {
  const int32_t rowsPerBlock = ClampRowsPerBlock(block.RowsPerBlock);
  const bool bof = cursor.GetBof();
  const bool eof = cursor.GetEof();
  // The rows of a block that fails half-way never leave: the failure
  // replaces the whole reply with the error. The rows shown are recorded
  // aside until the block is whole, so the client keeps (and may edit) the
  // rows of its previous block.
  state.PendingRows.clear();
  state.PendingBlobRefs.clear();

  out.WriteBoolean(bof);
  out.WriteBoolean(eof);
  // The entries go straight into the reply behind their size, which is
  // filled in once they are all written.
  const int64_t sizeAt = out.GetPosition();
  out.WriteInteger(0);
  const int64_t entriesAt = out.GetPosition();
  int32_t entryLength = 0;
  int32_t count = 0;
  if (cursor.GetRowNumber() != 0) {
    int32_t wanted = rowsPerBlock;
    if (block.Backward) {
      wanted = 1;
      while (!cursor.GetBof() && wanted < rowsPerBlock) {
        cursor.PriorRow();
        if (!cursor.GetBof()) ++wanted;
      }
    }
    // The entries are read into the cursor's read row, which the cursor
    // keeps from block to block.
    TBRNCursorRow* own = nullptr;
    while (count < wanted) {
      TBRNCursorRow* row = nullptr;
      if (count == 0 && block.ForUpdateRow != nullptr) {
        row = block.ForUpdateRow;
        out.WriteInteger(cursor.GetRowNumber());
        cursor.GetCurrentRow(*row, true);
      } else {
        if (own == nullptr) own = &cursor.GetReadRow();
        row = own;
        out.WriteInteger(cursor.GetRowNumber());
        cursor.GetCurrentRow(*row, false);
      }
      const int64_t start = out.GetPosition();
      row->SaveToStream(out);
      entryLength = 4 + int32_t(out.GetPosition() - start);
      recordRow(state.PendingRows, state.PendingBlobRefs, *row);
      ++count;
      cursor.NextRow();
      if (cursor.GetEof()) break;
    }
  }
  // The client's position is the current entry now, not the row the
  // read-ahead left the cursor on: the next request's bookmark finds it.
  if (auto* local = LikelyCast<TBRNLocalCursor, TBRNIndexedLocalCursor>(&cursor))
    local->SetPositionSynced(false);
  // Sorted before they replace the shown rows: a failure leaves those whole.
  sortUnique(state.PendingRows);
  sortUnique(state.PendingBlobRefs);
  state.ShownRows.swap(state.PendingRows);
  state.BlobRefs.swap(state.PendingBlobRefs);

  const int64_t end = out.GetPosition();
  const int32_t size = int32_t(end - entriesAt);
  out.SetPosition(sizeAt);
  out.WriteInteger(size);
  out.SetPosition(end);
  out.WriteInteger(block.Backward && count > 0 ? size - entryLength : 0);
}

}  // namespace brn
