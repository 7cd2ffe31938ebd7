#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "foundation/core/memory_stream.h"
#include "storage/files/buffer_cache.h"

namespace brn {

class TBRNFlushJournal;

// What a flush writes over, kept from its start to its end so that a
// failed flush can put the file back byte for byte: the file's length,
// the old bytes of the header record and of every block range written
// over (appended blocks need only the length), and the cache's own state
// before the flush. Old bytes are read from the file just before they
// are overwritten, inside the flush's Write bracket.
struct TBRNFlushUndo {
  bool Active = false;
  // The flush wrote (or tried to write) this file.
  bool Touched = false;
  // The header without the flag was written (or tried): the file must be
  // flagged again before any old block goes back.
  bool Cleared = false;
  // Every byte past the header area is kept already (an emptied file).
  bool Whole = false;
  // A truncation cut more bytes than are kept: no way back.
  bool Lost = false;
  // The old bytes of every block the flush writes were kept before it
  // wrote any (keepOldBlocks): the runs keep nothing more.
  bool Kept = false;
  int64_t Size = 0;
  std::vector<uint8_t> Header;
  // One per block run, allocated without filling: a big flush neither
  // copies its old bytes while they grow nor clears them first.
  struct Range {
    int64_t Offset = 0;
    size_t Length = 0;
    std::unique_ptr<uint8_t[]> Bytes;
  };
  std::vector<Range> Ranges;
  // The blocks the flush took as dirty, sorted, once it took them: in
  // Written, or, for a flush that walked the block table for them
  // (Walked), as runs of consecutive block numbers (first, last) in
  // WrittenRuns, a run per stretch of dirty blocks instead of a pointer
  // per block.
  bool Taken = false;
  bool Walked = false;
  TBRNTableFileBuffers Written;
  std::vector<std::pair<int32_t, int32_t>> WrittenRuns;
  int32_t ChangeCounter = 0;
  int32_t DirtyCount = 0;
  bool WriteInProgress = false;
  bool HeaderModified = false;
  bool TruncatePending = false;
};

// A table file's flush while it runs: what it writes over (Undo), the
// table's flush journal that takes that first (none outside a flush of the
// file's set), the header records it made ahead, and the buffers it writes
// its runs through. Owned by one TBRNTableFileManager and used by its
// thread only.
struct TBRNFileFlush {
  TBRNFlushUndo Undo;
  // What the flush writes over goes there before it is written over.
  TBRNFlushJournal* Journal = nullptr;
  // The size of the header record a flush step made.
  int32_t PreparedHeaderSize = 0;
  // The header without the flag that the flush's first step noted in the
  // journal (empty: none was noted).
  std::vector<uint8_t> JournaledEndHeader;
  // The bytes of the run being written, enciphered with the file's key.
  TBRNMemoryStream Stream;
  // The runs of a flush that walks the block table, one at a time.
  TBRNTableFileBuffers Run;
};

}  // namespace brn
