#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "execution/cursors/local_cursor_stream.h"

#include "execution/cursors/local_cursor.h"
#include "foundation/core/digest.h"
#include "foundation/core/memory_stream.h"
#include "foundation/text/exception.h"
#include "foundation/text/string_helpers.h"
#include "metadata/catalog/columns.h"
#include "storage/cursors/cursor.h"
#include "storage/tables/table_environment.h"
#include "storage/tables/virtual_table_manager.h"

namespace brn {

namespace {

constexpr int32_t kStreamErrorCode = 1003;
// A writer closes a row block after the row that takes it past this size.
constexpr int32_t kRowBlockTarget = 65536;
// The largest signature or column block a reader takes.
constexpr int32_t kHeaderBlockLimit = 262144;
// Format version 2.14, scaled by 10000.
constexpr int64_t kStreamVersion = 21400;
constexpr int32_t kSignatureBlockSize = 24;

constexpr const char* kWriteFailed = "The stream data could not be written";
constexpr const char* kTruncated = "The stream data is truncated or invalid";

}  // namespace

void TBRNLocalCursor::RaiseStreamError(const std::string& reason) {
  throw EBRNException(kStreamErrorCode,
                      FormatText("An error occurred in the cursor stream (%s)", {reason}));
}

void TBRNLocalCursor::SaveToStream(TBRNMemoryStream& stream) {
  SaveToStream(stream, false);
}

void TBRNLocalCursor::LoadFromStream(TBRNMemoryStream& stream) {
  LoadFromStream(stream, 0);
}

void TBRNCursorStream::Save(TBRNStream& target, bool withLength) {
  TBRNMemoryStream block;
  // Values are appended a few bytes at a time: grow a block in steps of
  // its target size rather than by each value.
  block.SetBlockSize(kRowBlockTarget);
  int64_t total = 0;
  auto writeBlock = [&] {
    const int32_t size = int32_t(block.GetSize());
    if (target.WriteLongInt(size) != 4) cursor_.RaiseStreamError(kWriteFailed);
    if (size > 0 && target.Write(block.GetMemory(), size) != size)
      cursor_.RaiseStreamError(kWriteFailed);
    block.Clear();
    total += int64_t(size) + 4;
  };
  const int64_t start = target.GetPosition();
  if (withLength && target.WriteLongInt(0) != 4) cursor_.RaiseStreamError(kWriteFailed);

  block.Write(cursor_.GetTableManager().GetEnvironment().GetSignatureDigest().Digest.data(), 16);
  block.WriteCurrency(kStreamVersion);
  writeBlock();

  TBRNColumns& columns = *cursor_.GetTableManager().GetColumns();
  block.WriteInteger(columns.Count() - 1);
  for (int32_t i = 1; i < columns.Count(); ++i) block.WriteString(columns.GetItem(i)->Name);
  writeBlock();

  std::unique_ptr<TBRNCursorRow> row = cursor_.CreateRow();
  cursor_.FirstRow();
  while (!cursor_.GetEof()) {
    while (block.GetSize() <= kRowBlockTarget && !cursor_.GetEof()) {
      cursor_.ReadRow(*row);
      for (int32_t i = 1; i < columns.Count(); ++i)
        row->Values.GetItem(columns.GetItem(i)->Index)->SaveToStream(block);
      cursor_.NextRow();
    }
    writeBlock();
  }

  if (withLength) {
    const int64_t end = target.GetPosition();
    target.SetPosition(start);
    if (target.WriteLongInt(int32_t(total)) != 4) cursor_.RaiseStreamError(kWriteFailed);
    target.SetPosition(end);
  }
}

void TBRNCursorStream::Load(TBRNStream& source, int64_t length) {
  const int64_t available = std::max<int64_t>(source.GetSize() - source.GetPosition(), 0);
  if (length <= 0) length = available;
  int64_t consumed = 0;
  TBRNMemoryStream block;
  // The next block into block; false at the end of the data. Every length
  // is checked against the bytes that remain (as stated and as present)
  // before the block is sized for it.
  auto readBlock = [&](bool header) -> bool {
    if (consumed >= length) {
      if (header) cursor_.RaiseStreamError(kTruncated);
      return false;
    }
    int32_t size = 0;
    if (length - consumed < 4 || source.ReadLongInt(size) != 4)
      cursor_.RaiseStreamError(kTruncated);
    consumed += 4;
    const int64_t remaining =
        std::min(length - consumed, std::max<int64_t>(source.GetSize() - source.GetPosition(), 0));
    if (size < 0 || size > remaining || (header && size > kHeaderBlockLimit))
      cursor_.RaiseStreamError(kTruncated);
    block.Clear();
    block.SetSize(size);
    block.SetPosition(0);
    if (size > 0 && source.Read(block.GetMemory(), size) != size)
      cursor_.RaiseStreamError(kTruncated);
    consumed += size;
    return true;
  };

  bool started = false;
  try {
    cursor_.StartTableTransaction();
    started = true;

    readBlock(true);
    if (block.GetSize() < kSignatureBlockSize) cursor_.RaiseStreamError(kTruncated);
    TBRNDigest digest;
    digest.LoadFromStream(block);
    if (!cursor_.GetTableManager().GetEnvironment().IsValidSignature(digest))
      cursor_.RaiseStreamError("The stream signature is invalid");
    block.ReadCurrency();  // the version is not checked

    readBlock(true);
    const int32_t count = block.ReadInteger();
    if (count < 1) cursor_.RaiseStreamError("The stream column count is invalid");
    // Each name takes at least its 4-byte length.
    if (count > (block.GetSize() - block.GetPosition()) / 4) cursor_.RaiseStreamError(kTruncated);
    TBRNColumns& columns = *cursor_.GetTableManager().GetColumns();
    std::vector<int32_t> positions;
    positions.reserve(size_t(count));
    for (int32_t i = 0; i < count; ++i) {
      std::string name;
      block.ReadString(name);
      auto* column = static_cast<TBRNColumn*>(columns.FindByName(name, true));
      positions.push_back(column->Index);
    }

    std::unique_ptr<TBRNCursorRow> row = cursor_.CreateRow();
    while (readBlock(false)) {
      while (block.GetPosition() < block.GetSize()) {
        row->Clear();
        for (int32_t position : positions) {
          // A row cut off by the end of its block: a value without its
          // NULL flag, or a non-NULL one whose data is missing (the short
          // reads of the stream leave the position behind the flag).
          const int64_t before = block.GetPosition();
          if (before >= block.GetSize()) cursor_.RaiseStreamError(kTruncated);
          TBRNValue* value = row->Values.GetItem(position);
          value->LoadFromStream(block);
          if (!value->GetNull() && block.GetPosition() <= before + 1)
            cursor_.RaiseStreamError(kTruncated);
        }
        cursor_.InsertRow(*row);
      }
    }
    cursor_.RestorePosition();
    started = false;
    cursor_.CommitTableTransaction();
  } catch (...) {
    if (started) {
      try {
        cursor_.RollbackTableTransaction();
      } catch (...) {
        // The load's own error is the one reported.
      }
    }
    throw;
  }
}

// ---------------------------------------------------------------------------
// The cursor's stream operations

void TBRNLocalCursor::SaveToStream(TBRNStream& target, bool withLength) {
  if (closed_ || closing_) throw std::logic_error("operation on a closed cursor");
  try {
    TBRNCursorStream(*this).Save(target, withLength);
  } catch (const EBRNException& error) {
    logFailure(kOpSaveCursorToStream, error);
    throw;
  }
  afterMove(kDirectionNone);
}

void TBRNLocalCursor::LoadFromStream(TBRNStream& source, int64_t length) {
  if (closed_ || closing_) throw std::logic_error("operation on a closed cursor");
  try {
    TBRNCursorStream(*this).Load(source, length);
  } catch (const EBRNException& error) {
    logFailure(kOpLoadCursorFromStream, error);
    throw;
  }
  afterMove(kDirectionNone);
}

}  // namespace brn
