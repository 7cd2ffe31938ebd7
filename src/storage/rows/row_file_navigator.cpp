/*
 * Binds row blocks to column values (TBRNRowsetRowValues) and walks a row file by row number
 * (TBRNRowsetNavigator). Navigation pins a block through GetRowChecked, copies it into the
 * navigator's own detached row (current_), and releases the pin at once, so the current row never
 * holds a cache slot. Inserts, updates and deletes pin a block in writeRow_ inside a table
 * operation, write it through the write values bound to its bytes, and move the file's header
 * counters. Search and write values are made on first use; each is unbound before its block's pin
 * is released, as the destructor and abandonChange also do.
 */
#include "storage/rows/row_file_navigator.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string>

#include "metadata/catalog/columns.h"
#include "storage/files/table_file_guards.h"
#include "storage/files/table_file_set.h"
#include "storage/rows/execution_seam.h"

namespace brn {

// ---- TBRNRowsetRowValues ----

TBRNRowsetRowValues::TBRNRowsetRowValues(TBRNColumns* columns, TBRNRowsetHost* host,
                                         bool evaluateComputed)
    : TBRNRowValues(columns, evaluateComputed), host_(host) {}

// The values read and write the block bytes in place through view_, with no copy; a null row
// detaches them from any buffer.
void TBRNRowsetRowValues::SetRow(TBRNRowsetRow* row) {
  row_ = row;
  if (row == nullptr) {
    SetBuffer(nullptr);
    return;
  }
  view_.AttachMemory(row->Data(), row->GetSize());
  SetBuffer(&view_);
}

// Also 0 while the bound block is shorter than a row header, as GetVersion answers then.
int32_t TBRNRowsetRowValues::GetRowVersion() const {
  return row_ != nullptr ? row_->GetVersion() : 0;
}

// The bound row's version goes with each read, so the host answers an empty stream for a chain
// that another row version wrote.
void TBRNRowsetRowValues::ReadBlob(int32_t BlockRef, TBRNMemoryStream& Stream, bool Compressed) {
  if (host_ == nullptr) throw std::logic_error("BLOB read of a row file without its table");
  host_->ReadBlob(GetRowVersion(), BlockRef, Stream, Compressed);
}

void TBRNRowsetRowValues::WriteBlob(int32_t RowVersion, int32_t& BlockRef, TBRNMemoryStream& Stream,
                                    int32_t Compression, int32_t& StoredLength) {
  if (host_ == nullptr) throw std::logic_error("BLOB write of a row file without its table");
  host_->WriteBlob(RowVersion, BlockRef, Stream, Compression, StoredLength);
}

// Needs both Evaluator and Context set before any computed column is read; otherwise it throws
// std::logic_error.
void TBRNRowsetRowValues::ComputeColumn(TBRNExprToken* ExpressionRoot) {
  if (Evaluator == nullptr || Context == nullptr) {
    throw std::logic_error("computed column of a row file without an evaluator");
  }
  EvaluateWithRow(*Evaluator, *Context, ExpressionRoot, *this);
}

// ---- TBRNRowsetNavigator ----

TBRNRowsetNavigator::TBRNRowsetNavigator(TBRNRowsetManager* rowFile) : rowFile_(rowFile) {
  // current_ is a detached buffer owned by the navigator; currentValues_ stays bound to it for the
  // navigator's whole life and is rebound only when SetCurrentRow copies in another row.
  if (rowFile == nullptr) throw std::invalid_argument("row navigator without a row file");
  TBRNColumns* columns = rowFile->GetColumns();
  TBRNRowsetHost* host = rowFile->GetRowsetHost();
  current_ = rowFile->NewRowBuffer();
  currentValues_ = std::make_unique<TBRNRowsetRowValues>(columns, host);
  currentValues_->SetRow(current_.get());
}

// Search and write values are unbound first, so that no values still point into a block whose pin
// is given up.
TBRNRowsetNavigator::~TBRNRowsetNavigator() {
  if (searchValues_) searchValues_->SetRow(nullptr);
  if (writeValues_) writeValues_->SetRow(nullptr);
  rowFile_->ReleaseRow(walkRow_);
  rowFile_->ReleaseRow(writeRow_);
}

TBRNRowsetRowValues& TBRNRowsetNavigator::GetSearchValues() const {
  return madeValues(searchValues_);
}

TBRNRowsetRowValues& TBRNRowsetNavigator::GetWriteValues() const {
  return madeValues(writeValues_);
}

TBRNRowsetRowValues& TBRNRowsetNavigator::madeValues(
    std::unique_ptr<TBRNRowsetRowValues>& values) const {
  if (!values)
    values =
        std::make_unique<TBRNRowsetRowValues>(rowFile_->GetColumns(), rowFile_->GetRowsetHost());
  return *values;
}

int32_t TBRNRowsetNavigator::GetRowCount() {
  return rowFile_->RowCount;
}

// Block number 0 stands for no row: GetRowNumber answers 0 until a row is set again.
void TBRNRowsetNavigator::ClearCurrentRow() {
  hasCurrent_ = false;
  current_->BlockNumber = 0;
}

int32_t TBRNRowsetNavigator::GetRowNumber() {
  return hasCurrent_ ? current_->BlockNumber : 0;
}

// The row number and direction are ignored here; the file's default read-ahead count is used as it
// is.
int32_t TBRNRowsetNavigator::GetReadAheadCount(int32_t, TBRNDirection, int32_t Default) {
  return Default;
}

void TBRNRowsetNavigator::SetCurrentRow(TBRNRowsetRow* Row) {
  if (Row == nullptr) {
    ClearCurrentRow();
    return;
  }
  // The copy is skipped when block, version and update counter all match, so BLOB data loaded
  // through currentValues_ survives re-reading an unchanged row.
  if (hasCurrent_ && current_->BlockNumber == Row->BlockNumber &&
      current_->GetVersion() == Row->GetVersion() &&
      current_->GetUpdateCounter() == Row->GetUpdateCounter()) {
    return;
  }
  current_->AssignRow(*Row);
  current_->Modified = false;
  hasCurrent_ = true;
  // Rebinding drops the BLOB data loaded from the previous row.
  currentValues_->SetRow(current_.get());
}

// The field is cleared before the release, so the destructor never releases the same pin a second
// time.
void TBRNRowsetNavigator::releaseHeld(TBRNRowsetRow*& row) {
  TBRNRowsetRow* held = row;
  row = nullptr;
  rowFile_->ReleaseRow(held);
}

// A file with no blocks leaves no current row, with Bof and Eof both set.
bool TBRNRowsetNavigator::atEmptyFile() {
  if (rowFile_->GetBlockCount() != 0) return false;
  ClearCurrentRow();
  SetBof(true);
  SetEof(true);
  return true;
}

bool TBRNRowsetNavigator::readCurrent(int32_t n, TBRNDirection direction, bool& restart) {
  // The read-ahead shapes only a read from the file: a block the cache
  // holds is taken as it is, and the rows ahead of it (an index walk looks
  // at its keys for them) need not be counted.
  int32_t count = 1;
  // Read-ahead is counted only for a number beyond the blocks or a block not in the cache.
  if (n > rowFile_->GetBlockCount() || rowFile_->FindBuffer(n) == nullptr)
    count = GetReadAheadCount(n, direction, rowFile_->GetReadAheadCount());
  // A null answer (a restart, for example) leaves the current row as it was and answers false.
  walkRow_ = rowFile_->GetRowChecked(n, count > 1, uint8_t(direction), count, restart);
  if (walkRow_ == nullptr) return false;
  try {
    SetCurrentRow(walkRow_);
  } catch (...) {
    releaseHeld(walkRow_);
    throw;
  }
  releaseHeld(walkRow_);
  return true;
}

bool TBRNRowsetNavigator::GotoRowNumber(int32_t Row) {
  bool restart = false;
  return GotoRowNumber(Row, kDirectionForward, restart);
}

bool TBRNRowsetNavigator::GotoRowNumber(int32_t Row, TBRNDirection Direction, bool& Restart) {
  TableDeferredReadBracket operation(rowFile_->GetHost());
  Restart = false;
  if (atEmptyFile()) return false;
  int32_t last = rowFile_->GetBlockCount();
  // With 5 blocks, Row 0 reads row 1 with Bof set and answers false; Row 9 reads row 5 with Eof
  // set and answers false; Row 3 answers true.
  int32_t n = std::clamp(Row, 1, last);
  if (!readCurrent(n, Direction, Restart)) return false;
  SetBof(Row <= 0);
  SetEof(Row > last);
  return Row >= 1 && Row <= last;
}

// A cached block is read without a pin and copied at once; a block not in the cache goes through
// GotoRowNumber with no direction.
bool TBRNRowsetNavigator::GotoWrittenRow(int32_t Row, bool& Restart) {
  TBRNTableFileBuffer* cached =
      Row >= 1 && Row <= rowFile_->GetBlockCount() ? rowFile_->FindBuffer(Row) : nullptr;
  if (cached == nullptr) return GotoRowNumber(Row, kDirectionNone, Restart);
  Restart = false;
  // Counted and marked used as the pin would have.
  cached->Referenced = true;
  ++rowFile_->CacheHits;
  cached->EnsureHeaderRead();
  SetCurrentRow(static_cast<TBRNRowsetRow*>(cached));
  SetBof(false);
  SetEof(false);
  return true;
}

// Row files have no sequence numbers: this always answers false.
bool TBRNRowsetNavigator::GotoSequenceNumber(int32_t) {
  return false;
}

bool TBRNRowsetNavigator::seekEnd(TBRNDirection direction, bool& Restart) {
  TableDeferredReadBracket operation(rowFile_->GetHost());
  Restart = false;
  if (atEmptyFile()) return false;
  bool forward = direction == kDirectionForward;
  // Forward reads row 1 and flags Bof, backward reads the last block and flags Eof;
  // SeekAcceptedRow then moves on from there.
  if (!readCurrent(forward ? 1 : rowFile_->GetBlockCount(), direction, Restart)) return false;
  SetBof(forward);
  SetEof(!forward);
  SeekAcceptedRow(direction, Restart);
  return !Restart && GetRowNumber() != 0;
}

bool TBRNRowsetNavigator::First(bool& Restart) {
  return seekEnd(kDirectionForward, Restart);
}

bool TBRNRowsetNavigator::Last(bool& Restart) {
  return seekEnd(kDirectionBackward, Restart);
}

bool TBRNRowsetNavigator::Next(bool& Restart) {
  TableDeferredReadBracket operation(rowFile_->GetHost());
  Restart = false;
  if (atEmptyFile()) return false;
  int32_t last = rowFile_->GetBlockCount();
  int32_t current = GetRowNumber();
  // At or beyond the last block: Eof is set, SeekAcceptedRow moves backward from there, and the
  // answer is false.
  if (current >= last) {
    SetEof(true);
    SeekAcceptedRow(kDirectionBackward, Restart);
    return false;
  }
  if (!readCurrent(current + 1, kDirectionForward, Restart)) return false;
  SetBof(false);
  SetEof(false);
  SeekAcceptedRow(kDirectionForward, Restart);
  return !Restart && !GetEof();
}

bool TBRNRowsetNavigator::Prior(bool& Restart) {
  TableDeferredReadBracket operation(rowFile_->GetHost());
  Restart = false;
  if (atEmptyFile()) return false;
  int32_t last = rowFile_->GetBlockCount();
  int32_t current = GetRowNumber();
  if (current <= 1) {
    SetBof(true);
    SeekAcceptedRow(kDirectionForward, Restart);
    return false;
  }
  // A current number beyond the block count (say 12 with 10 blocks) reads block 10 instead of 11.
  if (!readCurrent(std::min(current - 1, last), kDirectionBackward, Restart)) return false;
  SetBof(false);
  SetEof(false);
  SeekAcceptedRow(kDirectionBackward, Restart);
  return !Restart && !GetBof();
}

// A linear scan from row 1: rows with status kRowDeleted are skipped, and a row must pass
// AcceptRow before the search values, bound to the pinned block, compare it with Values. Answers 0
// on a match, with that row current; otherwise 1.
int32_t TBRNRowsetNavigator::FindKey(const TBRNValues& Values, int32_t PartialLength, bool& Restart,
                                     bool CaseInsensitive) {
  TableDeferredReadBracket operation(rowFile_->GetHost());
  Restart = false;
  if (atEmptyFile()) return 1;
  int32_t last = rowFile_->GetBlockCount();
  int32_t count = GetReadAheadCount(1, kDirectionForward, rowFile_->GetReadAheadCount());
  for (int32_t n = 1; n <= last; ++n) {
    walkRow_ = rowFile_->GetRowChecked(n, count > 1, kDirectionForward, count, Restart);
    if (walkRow_ == nullptr) return 1;
    bool match = false;
    try {
      if (walkRow_->Status != kRowDeleted) {
        SetCurrentRow(walkRow_);
        bool stop = false;
        if (AcceptRow(n, kDirectionForward, stop)) {
          TBRNRowsetRowValues& search = GetSearchValues();
          search.SetRow(walkRow_);
          match = search.Compare(Values, PartialLength, CaseInsensitive) == 0;
          search.SetRow(nullptr);
        }
      }
      if (match) SetCurrentRow(walkRow_);
    } catch (...) {
      // AcceptRow (a cursor's filter) and the comparison (a BLOB read) may
      // raise: the block is not left pinned.
      if (searchValues_) searchValues_->SetRow(nullptr);
      releaseHeld(walkRow_);
      throw;
    }
    releaseHeld(walkRow_);
    if (match) {
      SetBof(false);
      SetEof(false);
      return 0;
    }
  }
  // No match: the last block becomes current with Eof set.
  if (!readCurrent(last, kDirectionForward, Restart)) return 1;
  SetBof(false);
  SetEof(true);
  return 1;
}

// Rows are pinned with no read-ahead; a number outside 1..block count, or a row GetRow does not
// find, goes to RaiseCorrupt.
TBRNRowsetRow* TBRNRowsetNavigator::pinForChange(int32_t n) {
  // Block NextBlock would be appended and a number beyond it is no row.
  if (n < 1 || n > rowFile_->GetBlockCount()) {
    rowFile_->RaiseCorrupt("Invalid row number specified for retrieval from cache");
  }
  TBRNRowsetRow* row = rowFile_->GetRow(n, false, 0, 0);
  if (row == nullptr) rowFile_->RaiseCorrupt("Cannot find row during retrieval from cache");
  return row;
}

// The write values are unbound before the pin is given up, the same order the destructor keeps.
void TBRNRowsetNavigator::abandonChange() {
  if (writeValues_) writeValues_->SetRow(nullptr);
  releaseHeld(writeRow_);
}

// insertRow runs inside its own operation, committed only after it returns; InsertRowInOperation
// instead requires an operation the caller already opened.
void TBRNRowsetNavigator::InsertRow(int32_t Version, TBRNRowValues& Values, int32_t& RowNumber,
                                    int32_t& UpdateCounter) {
  TableReadBracket bracket(rowFile_->GetHost());
  TBRNTableOperation operation(rowFile_);
  insertRow(Version, Values, RowNumber, UpdateCounter);
  operation.Commit();
}

void TBRNRowsetNavigator::InsertRowInOperation(int32_t Version, TBRNRowValues& Values,
                                               int32_t& RowNumber, int32_t& UpdateCounter) {
  if (rowFile_->GetOperationDepth() == 0) {
    throw std::logic_error("InsertRowInOperation outside an operation");
  }
  TableReadBracket bracket(rowFile_->GetHost());
  insertRow(Version, Values, RowNumber, UpdateCounter);
}

void TBRNRowsetNavigator::insertRow(int32_t Version, TBRNRowValues& Values, int32_t& RowNumber,
                                    int32_t& UpdateCounter) {
  try {
    writeRow_ = rowFile_->AllocateRow();
    TBRNRowsetRow* row = writeRow_;
    TBRNRowsetRowValues& written = GetWriteValues();
    written.SetRow(row);
    row->SetVersion(Version);
    // The counter is raised before anything else is written, so a reused block's number never
    // pairs with its deleted state's counter.
    int32_t counter = row->IncrementUpdateCounter();
    // On a reused block, Values take the deleted row's BLOB chain references, and SaveBlobs writes
    // into those chains; the written values are then nulled before Assign fills them.
    if (row->Status == kRowReused) {
      // The deleted row's BLOB chains are reused by the new row.
      Values.CopyBlobReferences(written);
      written.SetAllNull();
      row->SetStatus(kRowLive);
    } else {
      // Never write into chains that the values refer to from another row.
      Values.ClearBlobReferences();
    }
    Values.SaveBlobs(Version);
    written.Assign(Values);
    row->MarkModified();
    // LastRowID is never lowered: with LastRowID 10 and a new row ID of 7 it stays 10.
    rowFile_->SetLastRowID(std::max(rowFile_->LastRowID, row->GetRowID()));
    rowFile_->SetLastVersion(row->GetVersion());
    rowFile_->RaiseIdentityValues(Values);
    rowFile_->IncrementRowCount();
    RowNumber = row->BlockNumber;
    UpdateCounter = counter;
  } catch (...) {
    abandonChange();
    throw;
  }
  writeValues_->SetRow(nullptr);
  releaseHeld(writeRow_);
}

void TBRNRowsetNavigator::UpdateRow(TBRNRowValues& Values, int32_t RowNumber,
                                    int32_t& UpdateCounter) {
  TableReadBracket bracket(rowFile_->GetHost());
  TBRNTableOperation operation(rowFile_);
  // A row outside the file is refused before anything changes.
  writeRow_ = pinForChange(RowNumber);
  try {
    TBRNRowsetRow* row = writeRow_;
    int32_t counter = row->IncrementUpdateCounter();
    // The BLOBs are saved under the row's existing version, the owner of its chains, because an
    // update keeps the version.
    Values.SaveBlobs(row->GetVersion());
    TBRNRowsetRowValues& written = GetWriteValues();
    written.SetRow(row);
    written.Assign(Values);
    row->MarkModified();
    UpdateCounter = counter;
  } catch (...) {
    abandonChange();
    throw;
  }
  writeValues_->SetRow(nullptr);
  releaseHeld(writeRow_);
  operation.Commit();
}

void TBRNRowsetNavigator::DeleteRow(int32_t RowNumber, int32_t& UpdateCounter) {
  TableReadBracket bracket(rowFile_->GetHost());
  TBRNTableOperation operation(rowFile_);
  writeRow_ = pinForChange(RowNumber);
  try {
    TBRNRowsetRow* row = writeRow_;
    // Deleting a row twice changes nothing: the stored counter is answered and the operation still
    // commits.
    if (row->Status == kRowDeleted) {
      // Already on the free list: linking it again would make a loop.
      UpdateCounter = row->GetUpdateCounter();
      releaseHeld(writeRow_);
      operation.Commit();
      return;
    }
    // The status is set before FreeRow links the block in front of the free list, and the counter
    // goes up so the deleted state gets its own (row number, counter) pair.
    row->SetStatus(kRowDeleted);
    int32_t counter = row->IncrementUpdateCounter();
    rowFile_->FreeRow(row);
    rowFile_->DecrementRowCount();
    UpdateCounter = counter;
  } catch (...) {
    abandonChange();
    throw;
  }
  releaseHeld(writeRow_);
  operation.Commit();
}

}  // namespace brn
