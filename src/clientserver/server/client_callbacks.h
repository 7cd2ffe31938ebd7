#pragma once

#include <cstdint>

namespace brn {

class TBRNServerThread;

// The server-to-client callback exchange (TBRNServerThread's Send...
// callbacks, WaitForClientReply, the Install... methods and the debugger's
// hand-over of the connection). A callback sends its message and then serves
// the client's requests, nested in the one that runs, until the client's
// answer comes.
//
// Threads: a callback reaches a client only when it fires on the connection
// thread that serves the session's request (the one in a
// TBRNServingThreadScope, attached to the session), or on a debugged
// script's own thread while the connection's thread waits for that script
// (the connection is lent to it meanwhile). Fired anywhere else (the sweep,
// a statement of another session) it reaches no client.

// Callback codes of the server and the codes of the client's answers.
inline constexpr int32_t kBRNLoginPromptCallback = 9000;
inline constexpr int32_t kBRNProgressCallback = 9001;
inline constexpr int32_t kBRNStatusMessageCallback = 9002;
inline constexpr int32_t kBRNLogMessageCallback = 9003;
inline constexpr int32_t kBRNScriptPauseCallback = 9004;
inline constexpr int32_t kBRNScriptStateCallback = 9005;
inline constexpr int32_t kBRNLoginPromptAnswer = 9998;
inline constexpr int32_t kBRNCallbackAnswer = 9999;

// Marks the OS thread it is made on as serving thread's connection for its
// lifetime: the session callbacks installed by thread fire to its client
// only from within. Made by the connection loop on its own thread.
class TBRNServingThreadScope {
 public:
  explicit TBRNServingThreadScope(TBRNServerThread* thread);
  ~TBRNServingThreadScope();
  TBRNServingThreadScope(const TBRNServingThreadScope&) = delete;
  TBRNServingThreadScope& operator=(const TBRNServingThreadScope&) = delete;
};

}  // namespace brn
