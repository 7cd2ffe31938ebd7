#pragma once

#include <array>
#include <atomic>
#include <algorithm>
#include <cstdint>
#include <map>
#include <utility>
#include <vector>

namespace brn {

class TBRNCursor;
class TBRNHandleObject;

// What the server remembers of one cursor it handed to its client: which
// rows the client was shown and which BLOB references those rows hold. The
// client names rows and BLOBs by numbers it got from the server; only those
// numbers are served, so a forged number reaches no row or BLOB the cursor
// does not show.
struct TBRNServerCursorState {
  // The cursor given this handle; compared, never dereferenced, to see
  // whether the handle still leads to the same cursor.
  const TBRNCursor* Cursor = nullptr;
  // The cursor's registration stamp when the handle was given: a cursor
  // freed and a new one built at its address (and table handle) differ in
  // it, so the handle never leads to a cursor the client was not given.
  uint64_t CursorStamp = 0;
  // The statement whose execution made the cursor, by session-wide handle,
  // address and registration stamp (compared, never dereferenced); 0 and
  // nullptr for a cursor of Open Table or of a procedure or script. A Free Cursor gives such a
  // cursor back to its statement, which re-keys it for the next execution
  // instead of building a new one.
  int32_t StatementHandle = 0;
  const TBRNHandleObject* Statement = nullptr;
  uint64_t StatementStamp = 0;
  // Row numbers of the last row block and of the server row, ascending
  // without repeats.
  std::vector<int32_t> ShownRows;
  // (row version, first BLOB block) of every BLOB value of those rows,
  // ascending without repeats.
  std::vector<std::pair<int32_t, int32_t>> BlobRefs;
  // The rows of a block being written, kept apart until the block is whole
  // (in the order they were read, repeats allowed). Every list here keeps
  // its capacity from block to block and, through the spare entry of
  // TBRNServerRequestState, from cursor to cursor: a point select's block
  // costs no allocation.
  std::vector<int32_t> PendingRows;
  std::vector<std::pair<int32_t, int32_t>> PendingBlobRefs;

  bool WasShown(int32_t row) const {
    return std::binary_search(ShownRows.begin(), ShownRows.end(), row);
  }
  bool HasBlobRef(int32_t rowVersion, int32_t block) const {
    return std::binary_search(BlobRefs.begin(), BlobRefs.end(), std::pair{rowVersion, block});
  }
  // Back to the state of a cursor just handed out, the lists' capacity kept.
  void Reset() {
    Cursor = nullptr;
    CursorStamp = 0;
    StatementHandle = 0;
    Statement = nullptr;
    StatementStamp = 0;
    ShownRows.clear();
    BlobRefs.clear();
    PendingRows.clear();
    PendingBlobRefs.clear();
  }
};

// The metadata lists of a cursor description (table columns, cursor
// columns when the form has them, indexes) as they were written for a
// client version, keyed by the edit stamps the three lists had then. Stamps
// are unique across lists and move with every edit of a list, so equal
// stamps, version and form mean the lists would write these bytes again:
// a prepared statement's cursor, executed again, sends its description
// without writing it anew.
struct TBRNDescriptorImage {
  uint64_t TableColumnsStamp = 0;
  uint64_t CursorColumnsStamp = 0;
  uint64_t IndexesStamp = 0;
  int64_t Version = 0;
  bool WithCursorColumns = false;
  // Empty: the slot holds nothing yet.
  std::vector<uint8_t> Bytes;
};

// The state the request handlers keep in a server session between
// requests; it outlives reconnects with the session. Plain data: it owns no
// engine object, so it may be destroyed in any order with them. Used under
// the session lock.
struct TBRNServerRequestState {
  // By session-wide cursor handle. Entries come and go through AddCursor
  // and EraseCursor (a lookup may use the map directly).
  using TCursorStates = std::map<int32_t, TBRNServerCursorState>;
  TCursorStates Cursors;

  // A fresh state under handle (an entry there already is reset), made
  // from the spare entry when one is kept.
  TBRNServerCursorState& AddCursor(int32_t handle) {
    auto found = Cursors.find(handle);
    if (found != Cursors.end()) {
      found->second.Reset();
      return found->second;
    }
    if (!spareCursor_.empty()) {
      spareCursor_.key() = handle;
      auto inserted = Cursors.insert(std::move(spareCursor_));
      spareCursor_ = TCursorStates::node_type();
      return inserted.position->second;
    }
    return Cursors.try_emplace(handle).first->second;
  }
  // Removes the entry at where (answers the one after it); its node is kept
  // emptied as the spare entry when none is kept yet. A client that runs
  // one statement after another frees and gets a cursor per execution.
  TCursorStates::iterator EraseCursor(TCursorStates::iterator where) {
    auto next = std::next(where);
    if (!spareCursor_.empty()) {
      Cursors.erase(where);
      return next;
    }
    spareCursor_ = Cursors.extract(where);
    spareCursor_.mapped().Reset();
    return next;
  }
  void EraseCursor(int32_t handle) {
    auto found = Cursors.find(handle);
    if (found != Cursors.end()) EraseCursor(found);
  }

  // The descriptions written last, for a few statements a client runs in
  // turn; a new one replaces the slots round robin. Their buffers keep their
  // capacity.
  static constexpr int32_t kDescriptorImageSlots = 4;
  std::array<TBRNDescriptorImage, kDescriptorImageSlots> DescriptorImages;
  int32_t NextDescriptorImage = 0;

  // The last requests served (code and payload bytes) and their reply
  // payloads, kept so that a client that lost a reply gets it again
  // instead of running the request twice: Kept[0] the last one, Kept[1]
  // the one before (a client sends two requests at once when a First Row
  // follows an execution, and may lose both replies). Request empty:
  // nothing kept. ReplyTooLarge: the reply was above the cap and is not
  // kept; the repeated request is refused instead. Number: the request's
  // number (see ServedRequests). The buffers keep their capacity, so
  // keeping costs two small copies per request and no allocation.
  struct TKeptExchange {
    std::vector<uint8_t> Request;
    std::vector<uint8_t> Reply;
    int32_t ReplyCode = 0;
    bool ReplyTooLarge = false;
    int64_t Number = 0;
    void Clear() {
      Request.clear();
      Reply.clear();
      ReplyCode = 0;
      ReplyTooLarge = false;
      Number = 0;
    }
  };
  std::array<TKeptExchange, 2> Kept;
  // The number of the session's requests served (each request but a ping,
  // a logout, a connect or reconnect and a callback answer counts, nested
  // ones too, whatever its outcome). A client that numbers its requests the
  // same way names, when it reconnects, the request it sends first: that
  // is a repeat only when its number is not above this one. Never reset:
  // the numbers run on across reconnects.
  int64_t ServedRequests = 0;

  // A debugged script of the session has started and not ended yet; it
  // runs (not paused). Written by the script's thread through the
  // debugger callbacks, read by whoever holds the session.
  std::atomic<bool> ScriptActive{false};
  std::atomic<bool> ScriptRunning{false};

  void ForgetLastRequest() {
    Kept[0].Clear();
    Kept[1].Clear();
  }

 private:
  TCursorStates::node_type spareCursor_;
};

}  // namespace brn
