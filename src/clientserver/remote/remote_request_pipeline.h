#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>

#include "clientserver/transport/comms_request.h"

namespace brn {

// What a remote session has in flight on its connection besides the
// request it waits for, and how each request is numbered: the state of the
// session's request pipelining. The remote session manager does the sending
// and receiving; this object holds what those steps leave behind, and its
// transitions are the ones below. Session's thread (or the ping's, under
// the session lock) only.
//
// In flight on a connection, in the order sent (the server serves and
// answers in that order):
//  - at most one free (Free Cursor and the other frees of server objects)
//    whose reply is not read yet: PendingFree. It is the last request the
//    session sent, or held: while the transport holds it back
//    (PendingFreeSent with a held message) it goes out in one send with
//    the next request. Every other exchange first reads its reply
//    (ReceivePendingReply), or, when it went in the same send as the
//    request, reads it first and then the request's.
//  - the request being waited for, and behind it at most one follower
//    (the First Row of an execution's result), whose reply comes after the
//    request's. FollowerServedLast: the follower's reply came, so the
//    server's last served request is that follower (or a free after it).
//  - FreedAheadHandle/Rows: the result cursor whose free is the last
//    request sent or held; cleared by any other request and by every
//    connect and disconnect.
//
// What each reply matches: replies come in the order of the requests; a
// callback (9000-9005) may come before any reply and is answered at once.
// A free's reply is read and dropped unlooked-at.
//
// Numbering: every request the server counts (all but a ping, a logout, a
// connect or reconnect and a callback answer) gets the next number when it
// is first handed to the transport; a request sent again keeps its number.
// RequestNumber is the last number given, 0 on a new server session.
//
// A reconnect names the request it sends first (ResendNumber): the request
// sent again after a broken exchange, the free sent again whose reply was
// lost, a free the transport still held when the connection closed, or the
// next new number. The server answers a named request it served from its
// kept reply (or refuses it), runs one it never served, and continues its
// count from that number; so the session forgets every number given after
// it (a follower is not sent again). What a reconnect does with each:
//  - the request waited for goes again alone, under its number;
//  - its follower does not go again (its reply, when the request's came,
//    stands; otherwise the caller asks again later);
//  - a free held back in the same send goes again later, as a new request,
//    unless a cursor of the session holds its handle by then
//    (UnsureFreeHandle);
//  - PendingFree sent on the broken connection: sent again first, named
//    by its number (PendingFreeNumber); one the transport still held
//    (PendingFreeUnsent) goes first on the new connection.
struct TBRNRemoteRequestPipeline {
  // The free whose reply has not been read yet; while the transport holds
  // it back, it has not gone out yet.
  std::unique_ptr<TBRNCommsRequest> PendingFree;
  // PendingFree went out on the connection there is now (cleared when it
  // closes, so that the free is sent again rather than waited for).
  bool PendingFreeSent = false;
  // PendingFree was still held back by the transport when its connection
  // closed: it goes out on the next one.
  bool PendingFreeUnsent = false;
  // The handle PendingFree frees, and its request number.
  int32_t PendingFreeHandle = 0;
  int64_t PendingFreeNumber = 0;
  // The request of a free whose reply was read, kept as it was packed: the
  // next free of that code only writes its handle into it.
  std::unique_ptr<TBRNCommsRequest> SpareFree;
  // The cursor handle of a free whose fate a broken connection left
  // unknown; 0: none.
  int32_t UnsureFreeHandle = 0;
  // The last request that went out on the wire was a follower whose reply
  // came (its code; 0 otherwise).
  int32_t FollowerServedLast = 0;
  // The result cursor whose free was the last request sent or held on this
  // connection (0: none), with the rows per block of its first First Row.
  int32_t FreedAheadHandle = 0;
  int32_t FreedAheadRows = 0;
  // The requests the session waited for; equal counts mean that no request
  // went between.
  uint64_t RequestCount = 0;
  // See Numbering above.
  int64_t RequestNumber = 0;
  int64_t ResendNumber = 0;

  // A new server session: nothing of an earlier one is in flight, and the
  // numbers start again. The caller gives PendingFree back first.
  void NewSession() {
    PendingFreeUnsent = false;
    UnsureFreeHandle = 0;
    RequestNumber = 0;
    FreedAheadHandle = 0;
  }

  // The connection closed; freeHeld: the transport still held a message
  // back (PendingFree's, when there is one).
  void ConnectionClosed(bool freeHeld) {
    PendingFreeUnsent = PendingFree != nullptr && freeHeld;
    PendingFreeSent = false;
    FreedAheadHandle = 0;
  }

  // Before a reconnect: the number of the request sent first (0: a new
  // one, or the held free that goes first), which the reconnect names.
  void BeforeReconnect(int64_t firstNumber) {
    if (firstNumber <= 0)
      firstNumber = PendingFree && PendingFreeUnsent ? PendingFreeNumber : RequestNumber + 1;
    ResendNumber = firstNumber;
    RequestNumber = std::min(RequestNumber, firstNumber);
  }
};

}  // namespace brn
