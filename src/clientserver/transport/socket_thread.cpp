/*
 * Runs a worker thread for one served connection of a listener and can reuse it for later
 * connections. attachConnection routes the connection's socket events and errors to the listener's
 * client handlers, registers the thread with the listener and wakes it. Execute then loops through
 * waitForWork, ServeConnection and releaseConnection until the thread is terminated or no longer
 * cached. The fields it shares with the listener are read and written under the listener's
 * ListLock. The threadEnded call in DoTerminate is the last use of the listener.
 */
#include "clientserver/transport/socket_thread.h"

#include <mutex>
#include <stdexcept>

#include "platform/system_info.h"

namespace brn {

TBRNServerClientThread::TBRNServerClientThread(
    std::unique_ptr<TBRNServerClientSocketWrapper> Connection) {
  if (!Connection) throw std::invalid_argument("A worker needs a connection");
  listener_ = Connection->GetListener();
  // attachConnection writes connection_ and waiting_ and calls addThread, all of which run under
  // ListLock.
  std::lock_guard<TBRNCriticalSection> guard(listener_->ListLock);
  attachConnection(std::move(Connection));
}

TBRNServerClientThread::~TBRNServerClientThread() {
  TerminateAndWait();
}

void TBRNServerClientThread::attachConnection(
    std::unique_ptr<TBRNServerClientSocketWrapper> connection) {
  if (!connection) return;
  TBRNServerClientSocketWrapper* wrapper = connection.get();
  // These lambdas capture this, so the thread has to outlive the connection; Execute frees the
  // connection through releaseConnection before it returns.
  wrapper->OnSocketEvent = [this](TBRNSocketWrapper* sender, TBRNSocketWrapper*,
                                  TBRNSocketEventKind kind) {
    DoConnectionEvent(static_cast<TBRNServerClientSocketWrapper*>(sender), kind);
  };
  wrapper->OnSocketError = [this](TBRNSocketWrapper* sender, TBRNSocketErrorKind kind,
                                  int32_t& errorCode) {
    DoConnectionError(static_cast<TBRNServerClientSocketWrapper*>(sender), kind, errorCode);
  };
  connection_ = std::move(connection);
  waiting_ = false;
  listener_->addThread(this);
  // On the first run waitForWork returns without waiting, so only a reused thread needs the
  // signal.
  if (!firstRun_) wakeEvent_.Signal();
}

void TBRNServerClientThread::Terminate() {
  TBRNThread::Terminate();
  wakeEvent_.Signal();
}

bool TBRNServerClientThread::GetCached() {
  std::lock_guard<TBRNCriticalSection> guard(listener_->ListLock);
  return cached_;
}

bool TBRNServerClientThread::GetWaiting() {
  std::lock_guard<TBRNCriticalSection> guard(listener_->ListLock);
  return waiting_;
}

bool TBRNServerClientThread::waitForWork() {
  for (;;) {
    {
      std::lock_guard<TBRNCriticalSection> guard(listener_->ListLock);
      if (Terminated) return false;
      // The first pass goes straight to work, because the constructor has already attached a
      // connection.
      if (firstRun_) {
        firstRun_ = false;
        return true;
      }
      if (connection_) return true;
    }
    // A stale signal only reruns the checks above.
    wakeEvent_.WaitFor(-1);
  }
}

void TBRNServerClientThread::releaseConnection() noexcept {
  std::unique_ptr<TBRNServerClientSocketWrapper> connection;
  {
    std::lock_guard<TBRNCriticalSection> guard(listener_->ListLock);
    connection = std::move(connection_);
  }
  // Freed outside ListLock: its destructor closes the socket and then leaves
  // the listener's Connections.
  connection.reset();
}

void TBRNServerClientThread::Execute() {
  {
    std::lock_guard<TBRNCriticalSection> guard(listener_->ListLock);
    runningThreadId_ = SystemThreadId();
  }
  try {
    listener_->DoThreadStart(this);
    while (waitForWork()) {
      ServeConnection();
      releaseConnection();
      // After each connection the thread either ends or, when cached, marks itself waiting so that
      // attachConnection can hand it another connection.
      std::lock_guard<TBRNCriticalSection> guard(listener_->ListLock);
      if (Terminated || !cached_) break;
      waiting_ = true;
    }
  } catch (...) {
    // Nothing leaves the thread: a worker that fails is not cached again.
    std::lock_guard<TBRNCriticalSection> guard(listener_->ListLock);
    cached_ = false;
    waiting_ = false;
  }
  // This frees a connection still held after an exception; otherwise it does nothing.
  releaseConnection();
  try {
    listener_->DoThreadStop(this);
  } catch (...) {
    // A worker ends quietly.
  }
}

void TBRNServerClientThread::DoTerminate() {
  try {
    TBRNThread::DoTerminate();
  } catch (...) {
    // Nothing leaves the thread, and the listener must hear of its end.
  }
  // Last touch of the listener: from here on the listener may join and free
  // this object.
  listener_->threadEnded(this);
}

// The base class serves nothing, so Execute releases the connection as soon as this returns.
void TBRNServerClientThread::ServeConnection() {}

void TBRNServerClientThread::DoConnectionEvent(TBRNServerClientSocketWrapper* Connection,
                                               TBRNSocketEventKind Kind) {
  if (Kind == TBRNSocketEventKind::Connected) {
    listener_->DoClientConnect(Connection);
  } else if (Kind == TBRNSocketEventKind::Disconnecting) {
    listener_->DoClientDisconnect(Connection);
  }
}

void TBRNServerClientThread::DoConnectionError(TBRNServerClientSocketWrapper* Connection,
                                               TBRNSocketErrorKind Kind, int32_t& ErrorCode) {
  listener_->DoClientError(Connection, Kind, ErrorCode);
}

}  // namespace brn
