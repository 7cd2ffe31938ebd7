#pragma once

#include <cstdint>

namespace brn {

// Reading a request and routing it (TBRNServerThread::ProcessRequest,
// DispatchRequest and what they call): the first message of a connection
// must be a Connect or Reconnect; a Ping only makes the session forget its
// kept reply; everything else goes to the handler of its code under the
// session's lock, which an outer request already holds for a nested one
// (a request the client sends while it owes the answer to a callback).
// Every failure of a handler becomes the error reply of its request.
// DispatchRequest leaves the reply packed in the request; ProcessRequest
// sends it for a request of the connection loop, WaitForClientReply for a
// nested one.
//
// Threads: all of it runs on the connection thread itself, the nested
// requests too (inside the callback that waits for its answer). The
// session's lock is what keeps another connection that takes the session
// over from running a request of it at the same time.

// How long a request waits for its session's lock: tries, and
// milliseconds between them.
inline constexpr int32_t kBRNSessionLockTries = 3000;
inline constexpr int32_t kBRNSessionLockWaitMs = 10;

}  // namespace brn
