#pragma once

#include <cstdint>

namespace brn {

// The reply kept for a reconnecting client (TBRNServerThread's
// captureRequest, replayKeptReply and keepReply; forgetKeptReply, which
// looks the session up for a Ping, is part of the dispatch). A client
// whose connection broke before the reply came sends its request again as
// the first one of the reconnected session; when it is byte for byte the
// request the session served last, the kept reply is sent instead of
// running it a second time. The session keeps one request and its reply
// (TBRNServerRequestState); a Ping makes it forget them, so that a request
// the client repeats on purpose runs again.
//
// Threads: only the connection thread attached to the session uses them,
// while it holds the session's lock; the request is captured into the
// thread before its handler runs, because a callback answer is received
// into the same message.

// Replies above this size are not kept; the request repeated after a
// reconnect is refused instead of being run a second time.
inline constexpr int64_t kBRNMaxKeptReplySize = 1024 * 1024;
inline constexpr int32_t kBRNKeptReplyTooLargeCode = 1101;
inline constexpr const char* kBRNKeptReplyTooLargeMessage =
    "The reply to the repeated request is too large to be sent again";

}  // namespace brn
