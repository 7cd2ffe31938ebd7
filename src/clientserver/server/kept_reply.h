#pragma once

#include <cstdint>

namespace brn {

// The replies kept for a reconnecting client (TBRNServerThread's
// captureRequest, replayKeptReply and keepReply; forgetKeptReply, which
// looks the session up for a Ping, is part of the dispatch). A client
// whose connection broke before the reply came sends its request again as
// the first one of the reconnected session, and gets the kept reply
// instead of running it a second time. The session keeps its last two
// requests with their replies (TBRNServerRequestState::Kept); a Ping makes
// it forget them, so that a request the client repeats on purpose runs
// again.
//
// Equal bytes alone cannot tell a repeat from a new request that happens to
// be the same (the same UPDATE run twice, the second lost on the way): a
// client that numbers its requests gives, in its reconnect request, the
// number of the request it sends first, and the server compares it with
// the number of requests it served for the session. Above: never served,
// it runs. Otherwise it was served: answered from the kept reply of that
// number when its bytes are those kept, else (not kept any more, or other
// bytes) refused, never run twice. Either way the session's count takes
// the client's number over: the client forgets what it sent after that
// request on the broken connection and numbers on from it, so that the two
// counts agree again whatever was lost. A client that sends no number is
// judged by its bytes against the last request served, as before.
//
// Threads: only the connection thread attached to the session uses them,
// while it holds the session's lock; the request is captured into the
// thread before its handler runs, because a callback answer is received
// into the same message.

struct TBRNServerRequestState;

// Counts a request of the session (counted: not a logout) and answers its
// number. named: the number the client gave it as the first request after
// its reconnect (0: none), which the session's count takes over.
int64_t CountRequest(TBRNServerRequestState& state, int64_t named, bool counted);

// Replies above this size are not kept; the request repeated after a
// reconnect is refused instead of being run a second time.
inline constexpr int64_t kBRNMaxKeptReplySize = 1024 * 1024;
inline constexpr int32_t kBRNKeptReplyTooLargeCode = 1101;
inline constexpr const char* kBRNKeptReplyTooLargeMessage =
    "The reply to the repeated request is too large to be sent again";
inline constexpr const char* kBRNReplyNotKeptMessage =
    "The repeated request was served before and its reply is no longer kept";

}  // namespace brn
