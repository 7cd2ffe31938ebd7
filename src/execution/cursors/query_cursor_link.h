#pragma once

#include <cstdint>
#include <vector>

namespace brn {

class TBRNCursor;
class TBRNCursorRow;

// What a local cursor asks of the query whose result it shows (the query
// manager implements it). The cursor and the query point at each other: the
// query sets the cursor's link when it opens the cursor, the cursor calls
// CursorClosed once when it closes, and the query clears the link when it
// goes first. Used by the session's thread only.
class TBRNLocalCursor;

class TBRNQueryCursorLink {
 public:
  virtual ~TBRNQueryCursorLink() = default;

  // The cursor is a live view of the query's single source table.
  virtual bool IsSensitiveResult() const = 0;
  // Sensitive results only: the generation of the query's record of its
  // source tables, which moves whenever the query finds one of them
  // changed. The record is the query's and every cursor of the query reads
  // it: each cursor keeps the generation its own filters were built at and
  // is stale while the two differ, whichever cursor saw the change first.
  // With refresh the query first looks at its sources (not while it
  // builds).
  virtual uint64_t SourcesGeneration(bool refresh) = 0;
  // Sensitive results only: Row was read from the source table; the query's
  // select expressions that are not plain columns are computed into it,
  // those at the positions of row that read marks (a position beyond read
  // counts as marked). The reader of row reads no other position: a value
  // that is not computed is left NULL, and an error computing it never
  // reaches the reader.
  virtual void LoadQueryRow(TBRNCursorRow& row, const std::vector<bool>& read) = 0;
  // The cursor closes; the query forgets it. Never raises.
  virtual void CursorClosed(TBRNCursor& cursor) noexcept = 0;
  // The cursor's owner frees it (delete, however reached) after taking it
  // out of its database's cursors: the query may take it over for its next
  // execution instead, and answers whether it did (the cursor then is not
  // destroyed). Never raises.
  virtual bool TakeBackFreedCursor(TBRNLocalCursor& /*cursor*/) noexcept { return false; }
};

}  // namespace brn
