#include "clientserver/remote/remote_cursor.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

#include "clientserver/remote/remote_expr_evaluator.h"
#include "clientserver/remote/remote_managers.h"
#include "clientserver/remote/remote_session_manager.h"
#include "clientserver/server/row_blocks.h"
#include "execution/cursors/cached_updates.h"
#include "execution/cursors/local_cursor.h"
#include "foundation/core/freed_blocks.h"
#include "foundation/text/exception.h"
#include "foundation/text/string_helpers.h"
#include "metadata/catalog/catalog_expr.h"
#include "metadata/catalog/columns.h"
#include "metadata/catalog/indexes.h"
#include "storage/cursors/cursor_columns.h"

namespace brn {

namespace {

// The memory of freed remote cursors: a thread has a few open at a time.
using TCursorBlocks = TBRNFreedBlocks<sizeof(TBRNRemoteCursor), 8>;

// Server versions, scaled by 10000, from which a field travels.
constexpr int64_t kVersionInitializeRow = 10300;
constexpr int64_t kVersionCancelRow = 10400;
constexpr int64_t kVersionReadOnlyFlag = 10600;
constexpr int64_t kVersionRefreshChanged = 20100;
constexpr int64_t kVersionCursorColumns = 20300;
constexpr int64_t kVersionLockOptions = 20400;
constexpr int64_t kVersionInitializedFlags = 20500;
constexpr int64_t kVersionInitializedBlobs = 20700;

// Free Cursor: no cursor operation carries it, so it has no operation code.
constexpr int32_t kFreeCursorCode = 184;

constexpr const char* kBadBlock = "The row block from the server is invalid";
constexpr const char* kBadReply = "The reply from the server is invalid";

// A column list over the table columns of Columns, for comparing the current
// row with the values a locate searched for.
void fillKeyColumns(TBRNBookmarkColumns& target, TBRNMappedCursorColumns& columns) {
  for (int32_t k = 0; k < columns.Count(); ++k) {
    TBRNColumn* column = columns.GetColumn(k)->GetTableColumn();
    std::unique_ptr<TBRNConfigObject> item(target.NewItem());
    auto* keyColumn = static_cast<TBRNBookmarkColumn*>(item.get());
    keyColumn->SetColumn(column);
    if (column != nullptr) keyColumn->SetCollation(column->Collation);
    target.AddObject(item.get());
    item.release();
  }
}

}  // namespace

TBRNRemoteCursor::TBRNRemoteCursor(TBRNRemoteDatabaseManager& database, int32_t serverHandle,
                                   const std::string& name, bool readOnly, bool exclusive)
    : TBRNCursor(name, readOnly, exclusive), database_(database), serverHandle_(serverHandle) {
  takeSpareBuffers();
  ++GetSession().LiveCursors;
}

TBRNRemoteCursor::TBRNRemoteCursor(TBRNRemoteDatabaseManager& database, int32_t serverHandle,
                                   const std::string& name, bool readOnly, bool exclusive,
                                   TBRNCursorLists&& lists, int32_t activeIndex)
    : TBRNCursor(name, readOnly, exclusive, std::move(lists)),
      database_(database),
      serverHandle_(serverHandle),
      activeIndex_(activeIndex) {
  takeSpareBuffers();
  ++GetSession().LiveCursors;
}

TBRNRemoteCursor::~TBRNRemoteCursor() {
  --GetSession().LiveCursors;
  if (cacheCursor_) {
    try {
      GetSession().GetCachedUpdatesManager().EndCachedUpdates(std::move(cacheCursor_));
    } catch (...) {
      // The cache table goes with the private session at the latest.
    }
  }
  donateBuffers();
  // A table cursor may hold a table lock, and any cursor its row locks,
  // until the server frees it: their free goes out at once. The free of a
  // result cursor without row locks holds nothing another session waits
  // for, so it travels with the session's next request.
  const bool locked = rowsLocked_ && GetRowLocks().Count() != 0;
  const bool foldFree = executionResult_ && !locked;
  // The row locks are the server cursor's; forgetting them here is enough.
  if (locked) TBRNCursor::UnlockAllRows();
  // A cursor that never reached the database's table (its reply could not
  // be read) is freed with the session on the server; the caller's request
  // still holds the session then. One taken out of the table (TakeObject,
  // RemoveObject: its Handle is 0 by now) is freed like any other.
  if (!registered_) return;
  if (!descriptor_.empty()) donateLists();
  // The database's cursor table frees its cursors itself when it is cleared
  // (the entry is gone by then).
  if (database_.Cursors.FindObject(Handle) == this) database_.Cursors.RemoveObject(this, false);
  // Nothing of the free's reply matters here (a failure is ignored), so it
  // is read with the session's next message instead of being waited for.
  GetSession().SendFree(kFreeCursorCode, serverHandle_, foldFree,
                        executionResult_ ? firstRows_ : 0);
}

void* TBRNRemoteCursor::operator new(size_t size) {
  return TCursorBlocks::AllocateBytes(size);
}

void TBRNRemoteCursor::operator delete(void* block, size_t size) noexcept {
  TCursorBlocks::FreeBytes(block, size);
}

TBRNRemoteSessionManager& TBRNRemoteCursor::GetSession() const { return *database_.Session; }

void TBRNRemoteCursor::Register() {
  database_.Cursors.AddObject(this, false);
  registered_ = true;
}

void TBRNRemoteCursor::takeSpareBuffers() {
  blockBytes_.swap(database_.SpareBlockBytes);
  firstBytes_.swap(database_.SpareFirstBytes);
  blockBytes_.clear();
  firstBytes_.clear();
}

void TBRNRemoteCursor::donateBuffers() noexcept {
  // Large blocks are not kept: the next cursor may never need the room.
  constexpr size_t kKeptBytes = 65536;
  clearBlock();
  detachView(firstBlock_);
  auto donate = [&](std::vector<uint8_t>& bytes, std::vector<uint8_t>& spare) {
    if (bytes.capacity() > kKeptBytes || bytes.capacity() <= spare.capacity()) return;
    bytes.clear();
    spare.swap(bytes);
  };
  donate(blockBytes_, database_.SpareBlockBytes);
  donate(firstBytes_, database_.SpareFirstBytes);
}

// ---------------------------------------------------------------------------
// Descriptor, state and block

void TBRNRemoteCursor::ReadDescriptor(TBRNMemoryStream& reply, bool withCursorColumns) {
  readLists(reply, withCursorColumns);
  readDescriptorState(reply);
}

std::unique_ptr<TBRNRemoteCursor> TBRNRemoteCursor::ReadResult(
    TBRNRemoteDatabaseManager& database, int32_t serverHandle, const std::string& name,
    bool readOnly, bool exclusive, TBRNMemoryStream& reply) {
  std::string& known = database.SpareDescriptor;
  const int64_t start = reply.GetPosition();
  const auto* bytes = reinterpret_cast<const char*>(reply.GetMemory()) + start;
  std::unique_ptr<TBRNRemoteCursor> cursor;
  // Reading the same bytes again would build the same lists: the parse is
  // sequential and depends on nothing but them (computed columns, which
  // compile with the session, never become spare).
  if (!database.SpareLists.Empty() && !known.empty() &&
      size_t(reply.GetRemaining()) >= known.size() &&
      std::memcmp(bytes, known.data(), known.size()) == 0) {
    cursor = std::make_unique<TBRNRemoteCursor>(database, serverHandle, name, readOnly, exclusive,
                                                std::move(database.SpareLists),
                                                database.SpareActiveIndex);
    cursor->descriptor_.swap(known);
    known.clear();
    reply.SetPosition(start + int64_t(cursor->descriptor_.size()));
  } else {
    cursor = std::make_unique<TBRNRemoteCursor>(database, serverHandle, name, readOnly, exclusive);
    if (!cursor->readLists(reply, true))
      cursor->descriptor_.assign(bytes, size_t(reply.GetPosition() - start));
  }
  cursor->executionResult_ = true;
  cursor->readDescriptorState(reply);
  return cursor;
}

bool TBRNRemoteCursor::readLists(TBRNMemoryStream& reply, bool withCursorColumns) {
  TBRNColumns& columns = GetTableColumns();
  columns.LoadFromStream(reply);
  const bool computed = compileComputedColumns();
  if (withCursorColumns)
    GetCursorColumns().LoadFromStream(reply);
  else
    BuildColumns();
  GetIndexes().LoadFromStream(reply);
  return computed;
}

void TBRNRemoteCursor::readDescriptorState(TBRNMemoryStream& reply) {
  // The descriptor ends with the state; the first move brings the first
  // block, so until then the cursor stands on no row.
  readState(reply);
  clearBlock();
  rowNumber_ = 0;
  currentPending_ = false;
  if (currentRow_) currentRow_->Clear();
}

void TBRNRemoteCursor::donateLists() noexcept {
  try {
    // The rows over the lists go before the lists move.
    currentRow_.reset();
    bookmark_.reset();
    currentPending_ = false;
    rangeStart_.reset();
    rangeEnd_.reset();
    // Until the lists have moved the spare's bytes describe its old lists.
    database_.SpareDescriptor.clear();
    if (TakeLists(database_.SpareLists)) {
      database_.SpareActiveIndex = activeIndex_;
      database_.SpareDescriptor.swap(descriptor_);
    }
  } catch (...) {
    // Without a spare the next result builds its lists itself.
  }
}

void TBRNRemoteCursor::ReadStateAndBlock(TBRNMemoryStream& reply) {
  readState(reply);
  readBlock(reply);
}

void TBRNRemoteCursor::TakeFirstBlock(int32_t rowsPerBlock, TBRNMemoryStream& reply) {
  firstBlockRows_ = 0;
  const int64_t start = reply.GetPosition();
  const int64_t size = reply.GetSize() - start;
  if (rowsPerBlock < 1 || size < 0) return;
  const uint8_t* bytes = reply.GetMemory() + start;
  firstBytes_.assign(bytes, bytes + size);
  firstBlockRows_ = rowsPerBlock;
  firstBlockRequests_ = GetSession().GetRequestCount();
}

TBRNRemoteSessionManager& TBRNRemoteCursor::beginCall() {
  ++calls_;
  if (firstBlockRows_ != 0) {
    firstBlockRows_ = 0;
    firstBytes_.clear();
  }
  return GetSession();
}

TBRNContainedCursorKeyValues* TBRNRemoteCursor::rangeBound(
    std::unique_ptr<TBRNContainedCursorKeyValues>& bound) {
  // None before the first state: the cursor has no index to type them by.
  if (!bound && stateRead_) bound = std::make_unique<TBRNContainedCursorKeyValues>(this);
  return bound.get();
}

TBRNContainedCursorKeyValues* TBRNRemoteCursor::GetRangeStartValues() {
  return rangeBound(rangeStart_);
}

TBRNContainedCursorKeyValues* TBRNRemoteCursor::GetRangeEndValues() {
  return rangeBound(rangeEnd_);
}

void TBRNRemoteCursor::readState(TBRNMemoryStream& reply) {
  // Active index (4), filtered (1), filter time (8), ranged (1), two counts.
  if (reply.GetRemaining() < 22) RaiseCursorError(kBadReply);
  const int32_t index = reply.ReadInteger();
  if (index < -1 || index >= GetIndexes().Count()) RaiseCursorError(kBadReply);
  if (index != activeIndex_ || !stateRead_) {
    if (index != activeIndex_) {
      TBRNCursor::SetActiveIndex(index);
      activeIndex_ = index;
    }
    // The key objects are typed for the active index: made anew with it
    // when they are first needed.
    currentRow_.reset();
    bookmark_.reset();
    currentPending_ = false;
    rangeStart_.reset();
    rangeEnd_.reset();
    stateRead_ = true;
  }
  filtered_ = reply.ReadBoolean();
  filterTime_ = reply.ReadDouble();
  ranged_ = reply.ReadBoolean();
  rowCount_ = reply.ReadInteger();
  totalRowCount_ = reply.ReadInteger();
}

void TBRNRemoteCursor::readBlock(TBRNMemoryStream& reply) {
  // Bof (1), Eof (1), size (4), the entries, then the offset (4) of the
  // current one: read where they lie, every bound checked first.
  const int32_t remaining = reply.GetRemaining();
  if (remaining < 6) RaiseCursorError(kBadBlock);
  const uint8_t* fields = reply.GetMemory() + reply.GetPosition();
  const bool bof = fields[0] != 0;
  const bool eof = fields[1] != 0;
  const int32_t size = LoadLittleEndian<int32_t>(fields + 2);
  const int32_t entry = entrySize();
  if (size < 0 || size % entry != 0 || remaining - 10 < size) RaiseCursorError(kBadBlock);
  const uint8_t* bytes = fields + 6;
  const int32_t offset = LoadLittleEndian<int32_t>(bytes + size);
  if (size > 0 && (offset < 0 || offset % entry != 0 || offset >= size))
    RaiseCursorError(kBadBlock);
  // Without a row to stand on the position stays that of the entry last
  // stood on, which the new block is about to overwrite.
  if (size == 0) resolveCurrent();
  blockBytes_.assign(bytes, bytes + size);
  block_.AttachMemory(size > 0 ? blockBytes_.data() : nullptr, size);
  reply.SetPosition(reply.GetPosition() + 10 + size);
  Bof = bof;
  Eof = eof;
  // The server fills a forward block up to the rows asked for and stops
  // early only where the cursor reached its end after a row: a shorter one
  // ends the result (see StepNext). A table cursor asks at its end all the
  // same, so that it finds the rows others added since.
  const int32_t asked = std::exchange(blockRowsAsked_, 0);
  blockEndsTable_ = executionResult_ && asked > 0 && offset == 0 && size > 0 &&
                    size / entry < std::clamp(asked, kBRNMinRowsPerBlock, kBRNMaxRowsPerBlock);
  if (size == 0) {
    // No row to stand on (an empty cursor).
    rowNumber_ = 0;
    if (currentRow_) currentRow_->Clear();
    return;
  }
  // The entry's row number; the block stands just behind it.
  rowNumber_ = LoadLittleEndian<int32_t>(blockBytes_.data() + offset);
  block_.SetPosition(offset + 4);
  currentPending_ = true;
}

void TBRNRemoteCursor::decodeCurrent(TBRNCursorRow& row, bool withBookmark) {
  const int64_t position = block_.GetPosition();
  if (block_.GetSize() == 0) {
    row.Clear();
    return;
  }
  row.LoadFromStream(block_);
  block_.SetPosition(position);
  if (withBookmark) row.BuildBookmark();
}

TBRNCursorRow& TBRNRemoteCursor::currentRow() {
  if (!currentRow_) {
    // As a descriptor's state leaves it: no row read yet.
    currentRow_ = CreateRow();
    currentRow_->Clear();
  }
  resolveCurrent();
  return *currentRow_;
}

TBRNContainedBookmarkValues& TBRNRemoteCursor::currentBookmark() {
  resolveCurrent();
  if (!bookmark_) bookmark_ = std::make_unique<TBRNContainedBookmarkValues>(this);
  return *bookmark_;
}

void TBRNRemoteCursor::resolveCurrent() {
  if (!currentPending_) return;
  if (!currentRow_) {
    currentRow_ = CreateRow();
    currentRow_->Clear();
  }
  if (!bookmark_) bookmark_ = std::make_unique<TBRNContainedBookmarkValues>(this);
  decodeCurrent(*currentRow_, true);
  bookmark_->Assign(currentRow_->Bookmark);
  currentPending_ = false;
}

void TBRNRemoteCursor::writePosition(TBRNMemoryStream& out) {
  currentBookmark().SaveToStream(out);
  out.WriteBoolean(Bof);
  out.WriteBoolean(Eof);
}

void TBRNRemoteCursor::keepEntries(int32_t count) {
  const int32_t entry = entrySize();
  if (blockEndsTable_ || block_.GetSize() <= int64_t(count) * entry) return;
  // A forward block's current entry is its first: the cut keeps it.
  const int64_t position = block_.GetPosition();
  blockBytes_.resize(size_t(count) * size_t(entry));
  block_.AttachMemory(blockBytes_.data(), int32_t(blockBytes_.size()));
  block_.SetPosition(position);
}

void TBRNRemoteCursor::writeRowsPerBlock(TBRNMemoryStream& out) {
  const int32_t rows = RowsPerBlock < 1 ? 1 : RowsPerBlock;
  out.WriteInteger(rows);
  blockRowsAsked_ = rows;
}

void TBRNRemoteCursor::writePlainRow(TBRNMemoryStream& out, TBRNCursorRow& row) const {
  row.SaveToStreamWithBlobs(out, false, true);
}

void TBRNRemoteCursor::writeFlaggedRow(TBRNMemoryStream& out, TBRNCursorRow& row) const {
  row.SaveToStreamWithBlobs(out, true, true);
}

template <typename TWrite>
void TBRNRemoteCursor::moveRequest(int32_t code, bool withPosition, TWrite extra) {
  TBRNRemoteCall call(beginCall(), code);
  TBRNMemoryStream& out = call.Request();
  out.WriteInteger(serverHandle_);
  extra(out);
  if (withPosition) writePosition(out);
  writeRowsPerBlock(out);
  // A backward block ends with the current row, not where the table does.
  if (code == kOpLastRow || code == kOpStepPrior) blockRowsAsked_ = 0;
  ReadStateAndBlock(call.Execute());
}

// ---------------------------------------------------------------------------
// Moves

void TBRNRemoteCursor::SetActiveIndex(int32_t Index) {
  moveRequest(kOpSetActiveIndex, true, [&](TBRNMemoryStream& out) { out.WriteInteger(Index); });
  ApplyRowFilter(kDirectionNone);
}

bool TBRNRemoteCursor::SetToRowNumber(int32_t RowNumber) {
  moveRequest(kOpSetToRowNumber, false,
              [&](TBRNMemoryStream& out) { out.WriteInteger(RowNumber); });
  return ApplyRowFilter(kDirectionNone);
}

bool TBRNRemoteCursor::SetToSequenceNumber(int32_t Sequence) {
  moveRequest(kOpSetToSequenceNumber, false,
              [&](TBRNMemoryStream& out) { out.WriteInteger(Sequence); });
  return ApplyRowFilter(kDirectionNone);
}

bool TBRNRemoteCursor::SetToRowValues(TBRNCursorRow& Row) {
  moveRequest(kOpSetToRowValues, false,
              [&](TBRNMemoryStream& out) { Row.Values.SaveRowImage(out, false); });
  return ApplyRowFilter(kDirectionNone);
}

bool TBRNRemoteCursor::SetToBookmark(TBRNContainedBookmarkValues& Bookmark) {
  bool found = false;
  {
    TBRNRemoteCall call(beginCall(), kOpSetToBookmark);
    TBRNMemoryStream& out = call.Request();
    out.WriteInteger(serverHandle_);
    Bookmark.SaveToStream(out);
    writeRowsPerBlock(out);
    TBRNMemoryStream& reply = call.Execute();
    ReadStateAndBlock(reply);
    if (reply.GetRemaining() < 1) RaiseCursorError(kBadReply);
    found = reply.ReadBoolean();
  }
  ApplyRowFilter(kDirectionNone);
  return found;
}

bool TBRNRemoteCursor::LocateRow(TBRNMappedCursorColumns& Columns, TBRNValues& KeyValues,
                                 int32_t PartialLength, bool CaseInsensitive) {
  bool found = false;
  {
    TBRNRemoteCall call(beginCall(), kOpLocateRow);
    TBRNMemoryStream& out = call.Request();
    out.WriteInteger(serverHandle_);
    Columns.SaveToStream(out, false);
    KeyValues.SaveToStream(out);
    out.WriteInteger(PartialLength);
    out.WriteBoolean(CaseInsensitive);
    writePosition(out);
    writeRowsPerBlock(out);
    TBRNMemoryStream& reply = call.Execute();
    ReadStateAndBlock(reply);
    if (reply.GetRemaining() < 1) RaiseCursorError(kBadReply);
    found = reply.ReadBoolean();
  }
  if (ApplyRowFilter(kDirectionNone)) return found;
  TBRNBookmarkColumns keyColumns(this);
  fillKeyColumns(keyColumns, Columns);
  return CurrentRowMatchesKey(keyColumns, KeyValues, PartialLength, CaseInsensitive);
}

bool TBRNRemoteCursor::FindRowByKey(TBRNContainedCursorKeyValues& KeyValues, bool Partial,
                                    bool CaseInsensitive) {
  bool found = false;
  {
    TBRNRemoteCall call(beginCall(), kOpFindRowByKey);
    TBRNMemoryStream& out = call.Request();
    out.WriteInteger(serverHandle_);
    KeyValues.SaveToStream(out);
    out.WriteBoolean(Partial);
    out.WriteBoolean(CaseInsensitive);
    writePosition(out);
    writeRowsPerBlock(out);
    TBRNMemoryStream& reply = call.Execute();
    ReadStateAndBlock(reply);
    if (reply.GetRemaining() < 1) RaiseCursorError(kBadReply);
    found = reply.ReadBoolean();
  }
  if (ApplyRowFilter(kDirectionNone)) return found;
  TBRNIndex* index = GetCursorActiveIndex();
  const int32_t partialLength = Partial ? GetPartialKeyLength(KeyValues) : 0;
  return index != nullptr &&
         CurrentRowMatchesKey(*index->Columns, KeyValues, partialLength, CaseInsensitive);
}

bool TBRNRemoteCursor::FirstRow() {
  const bool firstMove = calls_ == 0;
  const int32_t wanted = RowsPerBlock < 1 ? 1 : RowsPerBlock;
  // A block of one row cannot tell whether it holds a result's last row,
  // so a one-row result read to its end would cost a second request. The
  // first block of an execution's result asks for one row more; a block
  // that comes back full keeps only the row wanted (see keepEntries), so
  // that the next step still reads that row from the server.
  const int32_t rows = executionResult_ ? firstResultRows(wanted) : wanted;
  if (firstBlockRows_ == rows && firstBlockRequests_ == GetSession().GetRequestCount()) {
    // Served ahead: the same reply the request would get now.
    ++calls_;
    firstBlockRows_ = 0;
    struct Emptier {
      TBRNMemoryStream& View;
      std::vector<uint8_t>& Bytes;
      ~Emptier() {
        View.AttachMemory(nullptr, 0);
        Bytes.clear();
      }
    } emptier{firstBlock_, firstBytes_};
    firstBlock_.AttachMemory(firstBytes_.empty() ? nullptr : firstBytes_.data(),
                             int32_t(firstBytes_.size()));
    blockRowsAsked_ = rows;
    ReadStateAndBlock(firstBlock_);
  } else {
    TBRNRemoteCall call(beginCall(), kOpFirstRow);
    TBRNMemoryStream& out = call.Request();
    out.WriteInteger(serverHandle_);
    out.WriteInteger(rows);
    blockRowsAsked_ = rows;
    ReadStateAndBlock(call.Execute());
  }
  keepEntries(wanted);
  if (firstMove) firstRows_ = rows;
  return ApplyRowFilter(kDirectionForward);
}

bool TBRNRemoteCursor::LastRow() {
  moveRequest(kOpLastRow, false, [](TBRNMemoryStream&) {});
  return ApplyRowFilter(kDirectionBackward);
}

void TBRNRemoteCursor::StepNext() {
  const int32_t rowSize = GetTableColumns().RowSize;
  if (block_.GetSize() > 0 && block_.GetPosition() + rowSize < block_.GetSize()) {
    Bof = false;
    Eof = false;
    block_.SetPosition(block_.GetPosition() + rowSize);
    rowNumber_ = block_.ReadInteger();
    currentPending_ = true;
    return;
  }
  // On the last entry of a block that ends an execution's result, a step
  // answers what the server would: the end, standing on the same row. So a
  // result read to its end costs no request past its last block.
  if (blockEndsTable_ && block_.GetSize() > 0 &&
      block_.GetPosition() + rowSize == block_.GetSize()) {
    Bof = false;
    Eof = true;
    return;
  }
  Bof = false;
  Eof = false;
  moveRequest(kOpStepNext, true, [](TBRNMemoryStream&) {});
}

void TBRNRemoteCursor::StepPrior() {
  Bof = false;
  Eof = false;
  const int32_t rowSize = GetTableColumns().RowSize;
  if (block_.GetSize() > 0 && block_.GetPosition() - (rowSize + 8) >= 0) {
    block_.SetPosition(block_.GetPosition() - (rowSize + 8));
    rowNumber_ = block_.ReadInteger();
    currentPending_ = true;
    return;
  }
  moveRequest(kOpStepPrior, true, [](TBRNMemoryStream&) {});
}

bool TBRNRemoteCursor::NextRow() {
  StepNext();
  return ApplyRowFilter(kDirectionForward);
}

bool TBRNRemoteCursor::PriorRow() {
  StepPrior();
  return ApplyRowFilter(kDirectionBackward);
}

bool TBRNRemoteCursor::RefreshCursor() {
  bool changed = false;
  {
    TBRNRemoteCall call(beginCall(), kOpRefreshCursor);
    TBRNMemoryStream& out = call.Request();
    out.WriteInteger(serverHandle_);
    writePosition(out);
    writeRowsPerBlock(out);
    TBRNMemoryStream& reply = call.Execute();
    if (call.ServerVersion() >= kVersionRefreshChanged) {
      if (reply.GetRemaining() < 1) RaiseCursorError(kBadReply);
      changed = reply.ReadBoolean();
    }
    ReadStateAndBlock(reply);
  }
  ApplyRowFilter(kDirectionNone);
  return changed;
}

bool TBRNRemoteCursor::RefilterCurrentRow() { return ApplyRowFilter(kDirectionNone); }

// ---------------------------------------------------------------------------
// Reading rows and BLOBs

// As with every cursor, the caller's row gets the values and the header
// fields; its bookmark is built by whoever needs it (BuildBookmark), which
// most readers of a result never do.
void TBRNRemoteCursor::ReadRow(TBRNCursorRow& Row) { decodeCurrent(Row, false); }

void TBRNRemoteCursor::GetCurrentRow(TBRNCursorRow& Row, bool ForUpdate) {
  if (ForUpdate) {
    // The server takes the row it locks by the identity sent: that of the
    // row the cursor stands on, whatever Row held before (a fresh row has
    // none).
    moveRequest(kOpGetCurrentRow, true,
                [&](TBRNMemoryStream& out) { writePlainRow(out, currentRow()); });
  }
  ReadRow(Row);
  if (ForUpdate)
    UpdateBofEof();
  else
    ApplyRowFilter(kDirectionNone);
}

void TBRNRemoteCursor::ReadBlob(int32_t RowVersion, int32_t BlockRef, TBRNMemoryStream& Stream,
                                bool Compressed) {
  TBRNRemoteCall call(beginCall(), kOpReadBlob);
  TBRNMemoryStream& out = call.Request();
  out.WriteInteger(serverHandle_);
  out.WriteInteger(RowVersion);
  out.WriteInteger(BlockRef);
  out.WriteBoolean(Compressed);
  TBRNMemoryStream& reply = call.Execute();
  if (reply.GetRemaining() < 4) RaiseCursorError(kBadReply);
  const int32_t length = reply.ReadInteger();
  if (length < 0 || length > reply.GetRemaining()) RaiseCursorError(kBadReply);
  Stream.SetSize(length);
  Stream.SetPosition(0);
  if (length > 0) reply.Read(Stream.GetMemory(), length);
}

void TBRNRemoteCursor::WriteBlob(int32_t, int32_t&, TBRNMemoryStream&, int32_t, int32_t&) {}

void TBRNRemoteCursor::ComputeColumn(TBRNExprToken* ExpressionRoot, TBRNRowValues& RowValues) {
  GetSession().GetExprEvaluator().EvaluateWithRow(ExpressionRoot, RowValues);
}

bool TBRNRemoteCursor::compileComputedColumns() {
  TBRNColumns& columns = GetTableColumns();
  TBRNRemoteSessionManager& session = GetSession();
  // A list without catalog compiles its expressions with these tools, its
  // column references resolved by name within the list itself.
  columns.Parser = &session.GetExprParser();
  columns.Validator = &session.GetExprValidator();
  columns.Builder = &session.GetExprBuilder();
  bool any = false;
  for (int32_t i = 0; i < columns.Count(); ++i) {
    TBRNColumn* column = columns.GetItem(i);
    if (!column->Computed || !column->ComputedExpr) continue;
    column->ComputedExpr->Compile();
    any = true;
  }
  // A change of a column a computed value reads forgets that value.
  if (any) columns.BuildDependentColumns();
  return any;
}

// ---------------------------------------------------------------------------
// Ranges and filters

bool TBRNRemoteCursor::SetRange(TBRNContainedCursorKeyValues& StartValues,
                                TBRNContainedCursorKeyValues& EndValues) {
  moveRequest(kOpSetRange, true, [&](TBRNMemoryStream& out) {
    StartValues.SaveToStream(out);
    EndValues.SaveToStream(out);
  });
  rangeBound(rangeStart_)->Assign(StartValues);
  rangeBound(rangeEnd_)->Assign(EndValues);
  return ApplyRowFilter(kDirectionNone);
}

bool TBRNRemoteCursor::CancelRange() {
  moveRequest(kOpCancelRange, true, [](TBRNMemoryStream&) {});
  rangeBound(rangeStart_)->SetAllNull();
  rangeBound(rangeEnd_)->SetAllNull();
  return ApplyRowFilter(kDirectionNone);
}

bool TBRNRemoteCursor::SetSequenceRange(int32_t Start, int32_t End) {
  moveRequest(kOpSetSequenceRange, true, [&](TBRNMemoryStream& out) {
    out.WriteInteger(Start);
    out.WriteInteger(End);
  });
  return ApplyRowFilter(kDirectionNone);
}

bool TBRNRemoteCursor::CancelSequenceRange() {
  moveRequest(kOpCancelSequenceRange, true, [](TBRNMemoryStream&) {});
  return ApplyRowFilter(kDirectionNone);
}

TBRNRemoteFilter& TBRNRemoteCursor::findFilter(TBRNFilterHandle handle) const {
  auto* filter =
      filters_ ? dynamic_cast<TBRNRemoteFilter*>(filters_->FindObject(handle)) : nullptr;
  if (filter == nullptr) RaiseFilterError("Filter not found");
  return *filter;
}

TBRNFilterHandle TBRNRemoteCursor::CreateFilter(const std::string& Text, bool CaseInsensitive,
                                                bool NoPartialCompare, bool EstimateCosts) {
  int32_t serverFilter = 0;
  {
    TBRNRemoteCall call(beginCall(), kOpCreateFilter);
    TBRNMemoryStream& out = call.Request();
    out.WriteInteger(serverHandle_);
    out.WriteString(Text);
    out.WriteBoolean(CaseInsensitive);
    out.WriteBoolean(EstimateCosts);
    out.WriteBoolean(NoPartialCompare);
    TBRNMemoryStream& reply = call.Execute();
    if (reply.GetRemaining() < 4) RaiseCursorError(kBadReply);
    serverFilter = reply.ReadInteger();
  }
  auto filter = std::make_unique<TBRNRemoteFilter>(serverFilter);
  if (!filters_) filters_ = std::make_unique<TBRNHandleObjects>(256, false);
  filters_->AddObject(filter.get(), false);
  return filter.release()->Handle;
}

bool TBRNRemoteCursor::DropFilter(TBRNFilterHandle Filter) {
  TBRNRemoteFilter& filter = findFilter(Filter);
  moveRequest(kOpDropFilter, true,
              [&](TBRNMemoryStream& out) { out.WriteInteger(filter.ServerHandle); });
  filters_->TakeObject(&filter).reset();
  return ApplyRowFilter(kDirectionNone);
}

bool TBRNRemoteCursor::ActivateFilter(TBRNFilterHandle Filter) {
  TBRNRemoteFilter& filter = findFilter(Filter);
  moveRequest(kOpActivateFilter, true,
              [&](TBRNMemoryStream& out) { out.WriteInteger(filter.ServerHandle); });
  return ApplyRowFilter(kDirectionNone);
}

bool TBRNRemoteCursor::DeactivateFilter(TBRNFilterHandle Filter) {
  TBRNRemoteFilter& filter = findFilter(Filter);
  moveRequest(kOpDeactivateFilter, true,
              [&](TBRNMemoryStream& out) { out.WriteInteger(filter.ServerHandle); });
  return ApplyRowFilter(kDirectionNone);
}

// ---------------------------------------------------------------------------
// Row locks and editing

void TBRNRemoteCursor::LockRow(TBRNCursorRow& Row, int32_t Option1, int32_t Option2) {
  {
    TBRNRemoteCall call(beginCall(), kOpLockRow);
    TBRNMemoryStream& out = call.Request();
    out.WriteInteger(serverHandle_);
    writePlainRow(out, Row);
    if (call.ServerVersion() >= kVersionLockOptions) {
      out.WriteInteger(Option1);
      out.WriteInteger(Option2);
    }
    call.Execute();
  }
  rowsLocked_ = true;
  TBRNCursor::LockRow(Row, Option1, Option2);
}

void TBRNRemoteCursor::UnlockRow(TBRNCursorRow& Row) {
  {
    TBRNRemoteCall call(beginCall(), kOpUnlockRow);
    TBRNMemoryStream& out = call.Request();
    out.WriteInteger(serverHandle_);
    writePlainRow(out, Row);
    call.Execute();
  }
  TBRNCursor::UnlockRow(Row);
}

void TBRNRemoteCursor::UnlockAllRows() {
  {
    TBRNRemoteCall call(beginCall(), kOpUnlockAllRows);
    call.Request().WriteInteger(serverHandle_);
    call.Execute();
  }
  TBRNCursor::UnlockAllRows();
}

void TBRNRemoteCursor::InitializeRow(TBRNCursorRow& Row) {
  TBRNCursor::InitializeRow(Row);
  const int64_t version = GetSession().GetServerVersion();
  if (version < kVersionInitializeRow) return;
  TBRNRemoteCall call(beginCall(), kOpInitializeRow);
  call.Request().WriteInteger(serverHandle_);
  TBRNMemoryStream& reply = call.Execute();
  if (version < kVersionInitializedFlags)
    Row.LoadFromStream(reply);
  else
    Row.LoadFromStreamWithBlobs(reply, true, version >= kVersionInitializedBlobs);
}

bool TBRNRemoteCursor::InsertRow(TBRNCursorRow& Row) {
  moveRequest(kOpInsertRow, false, [&](TBRNMemoryStream& out) { writeFlaggedRow(out, Row); });
  ReadRow(Row);
  ApplyRowFilter(kDirectionNone);
  return true;
}

bool TBRNRemoteCursor::UpdateRow(TBRNCursorRow& Row) {
  moveRequest(kOpUpdateRow, true, [&](TBRNMemoryStream& out) { writeFlaggedRow(out, Row); });
  ReadRow(Row);
  ApplyRowFilter(kDirectionNone);
  return true;
}

bool TBRNRemoteCursor::DeleteRow(TBRNCursorRow& Row) {
  moveRequest(kOpDeleteRow, true, [&](TBRNMemoryStream& out) { writePlainRow(out, Row); });
  ReadRow(Row);
  ApplyRowFilter(kDirectionNone);
  return true;
}

void TBRNRemoteCursor::CancelRow(TBRNCursorRow& Row) {
  if (GetSession().GetServerVersion() < kVersionCancelRow) {
    // Servers before Cancel Row only know how to give the lock back.
    UnlockRow(Row);
    return;
  }
  TBRNRemoteCall call(beginCall(), kOpCancelRow);
  TBRNMemoryStream& out = call.Request();
  out.WriteInteger(serverHandle_);
  writePlainRow(out, Row);
  call.Execute();
}

void TBRNRemoteCursor::FlushCursor() {
  TBRNRemoteCall call(beginCall(), kOpFlushCursor);
  call.Request().WriteInteger(serverHandle_);
  call.Execute();
}

void TBRNRemoteCursor::EmptyCursor(bool SkipScan) {
  moveRequest(kOpEmptyCursor, false, [&](TBRNMemoryStream& out) { out.WriteBoolean(SkipScan); });
  ApplyRowFilter(kDirectionNone);
}

// ---------------------------------------------------------------------------
// Streams and cached updates

void TBRNRemoteCursor::LoadFromStream(TBRNMemoryStream& Stream) {
  const int64_t position = Stream.GetPosition();
  const int64_t length = Stream.GetSize() > position ? Stream.GetSize() - position : 0;
  moveRequest(kOpLoadCursorFromStream, true, [&](TBRNMemoryStream& out) {
    out.WriteInteger(int32_t(length));
    if (length > 0) out.Write(Stream.GetMemory() + position, int32_t(length));
  });
  Stream.SetPosition(position + length);
  ApplyRowFilter(kDirectionNone);
}

void TBRNRemoteCursor::SaveToStream(TBRNMemoryStream& Stream) {
  {
    TBRNRemoteCall call(beginCall(), kOpSaveCursorToStream);
    TBRNMemoryStream& out = call.Request();
    out.WriteInteger(serverHandle_);
    writePosition(out);
    writeRowsPerBlock(out);
    TBRNMemoryStream& reply = call.Execute();
    if (reply.GetRemaining() < 4) RaiseCursorError(kBadReply);
    const int32_t length = reply.ReadInteger();
    if (length < 0 || length > reply.GetRemaining()) RaiseCursorError(kBadReply);
    const int64_t data = reply.GetPosition();
    // The state and block behind the stream are checked before Target
    // takes anything.
    reply.SetPosition(data + length);
    ReadStateAndBlock(reply);
    if (length > 0) Stream.Write(reply.GetMemory() + data, length);
  }
  ApplyRowFilter(kDirectionNone);
}

TBRNCursor* TBRNRemoteCursor::StartCachedUpdates() {
  TBRNCachedUpdatesManager& manager = GetSession().GetCachedUpdatesManager();
  if (!cacheCursor_)
    cacheCursor_ = manager.BeginCachedUpdates(*this, GetTableColumns(), GetIndexes());
  manager.CopyRowsToCache(*this, *cacheCursor_);
  return cacheCursor_.get();
}

void TBRNRemoteCursor::ApplyCachedUpdates(bool IgnoreMissing) {
  if (!cacheCursor_) throw std::logic_error("ApplyCachedUpdates without a cache");
  TBRNCachedUpdatesManager& manager = GetSession().GetCachedUpdatesManager();
  TBRNMemoryStream updates;
  manager.SaveCachedUpdates(*cacheCursor_, updates, false);
  const int64_t length = updates.GetSize();
  if (length > INT32_MAX) RaiseCursorError("The cached updates are too large to be sent");
  moveRequest(kOpApplyCachedUpdates, true, [&](TBRNMemoryStream& out) {
    out.WriteBoolean(IgnoreMissing);
    out.WriteInteger(int32_t(length));
    if (length > 0) out.Write(updates.GetMemory(), int32_t(length));
  });
  // Only now that the server has every edit: a failed apply keeps them.
  manager.ClearCachedUpdates(*cacheCursor_);
  ApplyRowFilter(kDirectionNone);
}

void TBRNRemoteCursor::CancelCachedUpdates() {
  if (!cacheCursor_) throw std::logic_error("CancelCachedUpdates without a cache");
  GetSession().GetCachedUpdatesManager().ClearCachedUpdates(*cacheCursor_);
  // The next move asks the server, from the row last read.
  resolveCurrent();
  clearBlock();
}

// ---------------------------------------------------------------------------
// Descriptors of replies

namespace {

// Registers the new cursor with its database, reads its lists, state and
// block; a failure frees it again.
TBRNCursor* readCursor(std::unique_ptr<TBRNRemoteCursor> cursor, TBRNMemoryStream& reply,
                       bool withCursorColumns) {
  cursor->ReadDescriptor(reply, withCursorColumns);
  cursor->Register();
  return cursor.release();
}

[[noreturn]] void raiseBadDescriptor() {
  throw EBRNException(kCursorErrorCode,
                      FormatText("An error occurred with the cursor %s (%s)", {"", kBadReply}));
}

}  // namespace

TBRNCursor* ReadOpenTableCursor(TBRNRemoteDatabaseManager& database, TBRNMemoryStream& reply,
                                const std::string& tableName, bool exclusive) {
  const int64_t version = database.Session->GetServerVersion();
  if (reply.GetRemaining() < 4) raiseBadDescriptor();
  const int32_t handle = reply.ReadInteger();
  bool readOnly = false;
  if (version >= kVersionReadOnlyFlag) readOnly = reply.ReadBoolean();
  auto cursor = std::make_unique<TBRNRemoteCursor>(database, handle, tableName, readOnly, exclusive);
  return readCursor(std::move(cursor), reply, version >= kVersionCursorColumns);
}

TBRNCursor* ReadResultCursor(TBRNRemoteDatabaseManager& database, TBRNMemoryStream& reply) {
  if (reply.GetRemaining() < 4) raiseBadDescriptor();
  const int32_t handle = reply.ReadInteger();
  if (handle == 0) return nullptr;
  std::string name;
  reply.ReadString(name);
  const bool readOnly = reply.ReadBoolean();
  const bool secondFlag = reply.ReadBoolean();
  std::unique_ptr<TBRNRemoteCursor> cursor =
      TBRNRemoteCursor::ReadResult(database, handle, name, readOnly, secondFlag, reply);
  cursor->Register();
  return cursor.release();
}

}  // namespace brn
