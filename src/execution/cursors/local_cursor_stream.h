#pragma once

#include <cstdint>

namespace brn {

class TBRNLocalCursor;
class TBRNStream;

// The cursor stream: a cursor's visible rows with their column names in
// signed blocks, read back by a cursor of any table that has those
// columns. An optional int32 total length, then blocks (int32 N, N bytes):
// the engine signature digest and format version, the column names (the
// table's columns without the row identifier), and row blocks of about
// 64 KiB, each row the named columns' values in stream form.
//
// The cursor's SaveToStream and LoadFromStream run these inside their
// frame (a closed cursor refused, a failure logged, the row filter after).
class TBRNCursorStream {
 public:
  // The cursor outlives the stream operation.
  explicit TBRNCursorStream(TBRNLocalCursor& cursor) : cursor_(cursor) {}

  // Every row from the first in the cursor's order; 1003 "The stream data
  // could not be written" when target takes fewer bytes than given. With
  // withLength the total length goes first, written when the rows are.
  void Save(TBRNStream& target, bool withLength);
  // Inserts every row of length bytes of source (0: up to its end) in one
  // table transaction; on any error nothing of the stream stays. The bytes
  // are untrusted: every length is checked against the bytes that remain
  // before anything is allocated, and a block whose rows do not fill it
  // exactly, or that claims more bytes than remain, is refused (1003 "The
  // stream data is truncated or invalid").
  void Load(TBRNStream& source, int64_t length);

 private:
  TBRNLocalCursor& cursor_;
};

}  // namespace brn
