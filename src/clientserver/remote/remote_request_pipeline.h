#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "clientserver/transport/comms_request.h"

namespace brn {

class TBRNMemoryStream;
class TBRNRemoteSessionManager;

// The request pipelining of one remote session: what the session has in
// flight on its connection besides the request it waits for, how each
// request is numbered, and the steps that send requests and receive their
// replies. The session owns the connection (connect, reconnect, the socket
// and the transport), answers the server's callbacks and traces; the
// pipeline decides what goes out when and which reply belongs to what.
//
// Threads: the session's thread, or the ping's under the session lock;
// every step below runs under the session lock.
//
// In flight on a connection, in the order sent (the server serves and
// answers in that order):
//  - at most two frees (Free Cursor, Free Statement and the other frees of
//    server objects) whose replies are not read yet: the pending frees, in
//    the order sent. They are the last requests the session sent, or held:
//    while the transport holds them back (sent, with held messages) they go
//    out in one send with the next request. A second free joins only a
//    first that the transport still holds, so the two are either both held
//    or both on the wire. Every other exchange first reads their replies
//    (ReceivePendingReply), or, when they went in the same send as the
//    request or are on the wire ahead of it (FreesAheadOf), sends the
//    request, reads them and then the request's.
//  - the request being waited for, and behind it at most one follower (the
//    First Row of an execution's result), whose reply comes after the
//    request's. FollowerServedLast: the follower's reply came, so the
//    server's last served request is that follower (or a free after it).
//  - the freed-ahead result: the result cursor freed by a request sent or
//    held on this connection after which only frees of other objects and
//    Prepare Statements went (FreedResultAhead): none of those puts a
//    cursor at a handle, and neither does an execution whose reply gives
//    no result (its caller keeps the freed-ahead result, KeepFreedAhead).
//    Replaced by the free of another cursor; forgotten by any other request
//    and by every connect and disconnect.
//
// What each reply matches: replies come in the order of the requests; a
// callback (9000-9005) may come before any reply and is answered at once.
// A free's reply is read and dropped unlooked-at.
//
// Numbering: every request the server counts (all but a ping, a logout, a
// connect or reconnect and a callback answer) gets the next number when it
// is first handed to the transport; a request sent again keeps its number.
// The last number given is 0 on a new server session.
//
// A reconnect names the request it sends first (ResendNumber): the request
// sent again after a broken exchange, the free sent again whose reply was
// lost, a free the transport still held when the connection closed, or the
// next new number. The server answers a named request it served from its
// kept reply (or refuses it), runs one it never served, and continues its
// count from that number; so the pipeline forgets every number given after
// it (a follower is not sent again). What a reconnect does with each:
//  - the request waited for goes again alone, under its number;
//  - its follower does not go again (its reply, when the request's came,
//    stands; otherwise the caller asks again later);
//  - the frees held back in the same send go again later, as new requests,
//    unless an object of the session holds their handles by then (the
//    unsure frees, SendUnsureFree);
//  - the pending frees sent on the broken connection: the first whose reply
//    did not come is sent again first, named by its number, and the one
//    after it follows; those the transport still held go first on the new
//    connection, in order.
//
// Not here: the spares a freed result leaves for the next one (its column
// lists with the descriptor bytes they were built from, its row buffers)
// stay with the database proxy (TBRNRemoteDatabaseManager). Nothing of them
// is in flight and a reconnect leaves them valid; and a result reuses only
// lists built for a result of its own database.
class TBRNRemoteRequestPipeline {
 public:
  explicit TBRNRemoteRequestPipeline(TBRNRemoteSessionManager& session) : session_(session) {}
  TBRNRemoteRequestPipeline(const TBRNRemoteRequestPipeline&) = delete;
  TBRNRemoteRequestPipeline& operator=(const TBRNRemoteRequestPipeline&) = delete;

  // ---- Transitions the session's connection steps make

  // A new server session: nothing of an earlier one is in flight (the
  // pending frees go back to the transport's pool), and the numbers start
  // again.
  void NewSession();
  // The connection closed; freeHeld: the transport still held messages
  // back (the pending frees', when there are any).
  void ConnectionClosed(bool freeHeld);
  // Before a reconnect: the number of the request sent first (0: a new
  // one, or the first of the held frees that go first), which the
  // reconnect names.
  void BeforeReconnect(int64_t firstNumber);
  // Any exchange that is not a free: no result was freed ahead of it.
  void ForgetFreedAhead() { freedAheadHandle_ = 0; }
  // The transport goes: the kept requests are dropped with it.
  void DropRequests();

  // ---- Sending and receiving

  // Sends request, waits for the reply while answering callbacks; one
  // reconnect and resend when the connection broke. The reply is received
  // into reply (acquired when null), so that request stays intact for the
  // resend: the transport drops a request whose receive failed.
  //
  // follower: a second request that goes right behind request in the same
  // send, on the first try only; its reply is received into followerReply
  // after request's. A follower whose reply does not come (the connection
  // broke, or the wait was given up) leaves followerReply null and the
  // connection closed, while request's reply stands; after a resend the
  // follower is not sent again and followerReply stays null.
  //
  // number: the request's number when it was numbered already (a free
  // whose send broke), else 0 and it takes the next.
  void SendRequestAndWait(TBRNCommsRequest& request, std::unique_ptr<TBRNCommsRequest>& reply,
                          const std::string& text, TBRNCommsRequest* follower = nullptr,
                          std::unique_ptr<TBRNCommsRequest>* followerReply = nullptr,
                          int64_t number = 0);
  // Hands request to the transport, numbering nothing (the connect, the
  // logout). hold: the transport may keep the request back for the next
  // send. Raises the lost connection when there is none.
  void SendRequest(TBRNCommsRequest& request, const std::string& text, bool hold = false);
  // Sends a message of code whose payload write fills, and waits for no
  // reply (ping, callback answers); the pending free's reply is read first.
  void SendWithoutReply(int32_t code, const std::function<void(TBRNMemoryStream&)>& write);
  // False: the wait was given up. ignored: nobody reads the reply (a
  // free's), so it may be dropped unread, and request stay null. Callbacks
  // that come first are answered.
  bool ReceiveReply(std::unique_ptr<TBRNCommsRequest>& request, bool ignored = false);
  // Reads the replies of the pending frees (ignoring them), with one
  // reconnect and resend when the connection broke first. Before anything
  // else is sent or received. Never raises. True when a reply was read just
  // now: the connection is alive and was not idle.
  bool ReceivePendingReply();
  // After a request sent again on a new connection, the frees that went
  // ahead of it on the broken one have an unknown fate: they go again with
  // the session's next request (or free), unless an object of the session
  // (a cursor for a Free Cursor, a statement for a Free Statement) holds
  // that handle by then. Not at once: the request sent again may have
  // given out that handle, and only its caller, reading the reply, makes
  // the object that holds it.
  void SendUnsureFree();
  // The free of the server object handle by request code (see the
  // session's SendFree). A free with hold joins a pending free that the
  // transport still holds (up to two), else the pending replies are read
  // first. Never raises.
  void SendFree(int32_t code, int32_t handle, bool hold, int32_t firstRows);

  // ---- What the state answers

  // Whether serverHandle is the freed-ahead result, and no cursor of the
  // session holds that handle now: the rows per block of its first First
  // Row, else 0.
  int32_t FreedResultAhead(int32_t serverHandle);
  // The handle of the freed-ahead result when no cursor of the session
  // holds it now, else 0.
  int32_t AnyFreedResultAhead();
  // The freed-ahead result as it stands, taken just before an execution is
  // sent, to be put back (KeepFreedAhead) when its reply gave no cursor:
  // such an execution puts no cursor at any handle.
  struct TFreedAhead {
    int32_t Handle = 0;
    int32_t Rows = 0;
    uint64_t Connection = 0;
    uint64_t Requests = 0;
  };
  TFreedAhead FreedAhead() const {
    return {freedAheadHandle_, freedAheadRows_, connections_, requestCount_};
  }
  // Puts kept back unless a connection closed since it was taken, or a
  // request besides the execution was waited for (a callback handler's).
  void KeepFreedAhead(const TFreedAhead& kept) {
    if (kept.Connection != connections_ || requestCount_ != kept.Requests + 1) return;
    freedAheadHandle_ = kept.Handle;
    freedAheadRows_ = kept.Rows;
  }
  // Whether a request of code (not 0) may go with the pending frees on the
  // wire ahead of it, unread: SendRequestAndWait reads their replies before
  // its own. Their replies stand in for the look for a connection closed
  // while idle: the server's kept request is the last free, which a request
  // of another code cannot be taken for the repeat of, and a close is found
  // by the receive of the frees' replies, which sends the request again
  // under its own number.
  bool FreesAheadOf(int32_t code) const;
  // The requests the session waited for; equal counts mean that no request
  // went between.
  uint64_t RequestCount() const { return requestCount_; }
  // The number the reconnect names (see BeforeReconnect).
  int64_t ResendNumber() const { return resendNumber_; }
  // The code of the follower whose reply came, when it was the last request
  // on the wire; 0 otherwise.
  int32_t FollowerServedLast() const { return followerServedLast_; }

 private:
  bool receiveIgnoredReply();
  // Receives the reply of a follower; when it does not come, reply is
  // returned to the pool (null) and the connection closed. Never raises.
  void receiveFollowerReply(std::unique_ptr<TBRNCommsRequest>& reply);
  // The request of a free done with: kept as the spare free (when there is
  // none), else back to the pool; request is null after the call.
  void releaseFree(std::unique_ptr<TBRNCommsRequest>& request);

  // A free whose reply is not read yet: its request, the code and handle
  // it frees, and its request number.
  struct TPendingFree {
    std::unique_ptr<TBRNCommsRequest> Request;
    int32_t Code = 0;
    int32_t Handle = 0;
    int64_t Number = 0;
  };
  static constexpr int32_t kMaxPendingFrees = 2;

  // Takes the pending frees out into frees (in the order sent); answers
  // their count.
  int32_t takePending(TPendingFree (&frees)[kMaxPendingFrees]);
  void releaseFrees(TPendingFree (&frees)[kMaxPendingFrees], int32_t count);

  TBRNRemoteSessionManager& session_;
  // The pending frees, in the order sent; while the transport holds them
  // back, they have not gone out yet.
  TPendingFree pending_[kMaxPendingFrees];
  int32_t pendingCount_ = 0;
  // The pending frees went out on the connection there is now (cleared
  // when it closes, so that they are sent again rather than waited for).
  bool pendingFreeSent_ = false;
  // The pending frees were still held back by the transport when their
  // connection closed: they go out on the next one.
  bool pendingFreeUnsent_ = false;
  // The request of a free whose reply was read, kept as it was packed: the
  // next free of that code only writes its handle into it.
  std::unique_ptr<TBRNCommsRequest> spareFree_;
  // The frees (code and handle) whose fate a broken connection left
  // unknown.
  struct TUnsureFree {
    int32_t Code = 0;
    int32_t Handle = 0;
  };
  TUnsureFree unsureFrees_[kMaxPendingFrees];
  int32_t unsureCount_ = 0;
  int32_t followerServedLast_ = 0;
  // The freed-ahead result (0: none), with the rows per block of its first
  // First Row.
  int32_t freedAheadHandle_ = 0;
  int32_t freedAheadRows_ = 0;
  uint64_t requestCount_ = 0;
  // Counts the connections closed (see KeepFreedAhead).
  uint64_t connections_ = 0;
  // The last number given (see Numbering above).
  int64_t requestNumber_ = 0;
  int64_t resendNumber_ = 0;
};

}  // namespace brn
