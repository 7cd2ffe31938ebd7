/*
 * Wraps a blocking IPv4 TCP socket for use as a client or a listener. OpenSocket resolves the
 * address, creates the descriptor and then either binds and listens or connects, firing events
 * through DoSocketEvent at each stage. Every kind of transfer funnels into transferLocked under
 * the recursive Lock; it moves bytes with one send or recv and, on an OS failure, reports through
 * DoSocketError, closes the socket and raises. The leaf handleMutex_ keeps a descriptor number
 * from being closed and reused while Shutdown or PeekBeside is using it. CloseSocket uses a
 * shutdown to wake a thread blocked under Lock before it takes Lock and closes.
 */
#include "clientserver/transport/socket.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "foundation/core/memory_stream.h"
#include "platform/system_info.h"

namespace brn {

namespace {

// Port and Addr are copied unchanged because TBRNSocketAddress already keeps both in network byte
// order, so no htons or htonl is applied here.
sockaddr_in toSockAddr(const TBRNSocketAddress& address) {
  sockaddr_in result{};
  result.sin_family = AF_INET;
  result.sin_port = address.Port;
  result.sin_addr.s_addr = address.Addr;
  return result;
}

// A blocking connect interrupted by a signal goes on in the background: wait
// for it to finish and read its outcome.
int finishInterruptedConnect(int fd) {
  // Writability means the connect has completed, whether it succeeded or failed. SO_ERROR then
  // holds 0 or the connect's error number, and that becomes the return value. A poll failure other
  // than EINTR returns its own errno instead.
  pollfd entry{fd, POLLOUT, 0};
  int rc;
  do {
    rc = ::poll(&entry, 1, -1);
  } while (rc < 0 && errno == EINTR);
  if (rc < 0) return errno;
  int error = 0;
  socklen_t length = sizeof(error);
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) return errno;
  return error;
}

}  // namespace

void RaiseSocketError(int32_t errorCode, const std::string& api) {
  throw EBRNSocketException("Socket error: " + SystemErrorText(errorCode) + " (" +
                            std::to_string(errorCode) + "), on API '" + api + "'");
}

TBRNSocketAddress ResolveSocketAddress(const std::string& Host, const std::string& Address,
                                       bool RaiseIfNone, uint16_t Port, const std::string& Service) {
  TBRNSocketAddress result;
  // Host wins over Address. A host name that fails getaddrinfo, or has no usable IPv4 entry,
  // leaves Addr at 0 rather than raising.
  if (!Host.empty()) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* answer = nullptr;
    if (::getaddrinfo(Host.c_str(), nullptr, &hints, &answer) == 0) {
      for (addrinfo* entry = answer; entry != nullptr; entry = entry->ai_next) {
        // Takes the first AF_INET entry that is long enough to be a sockaddr_in. It is copied into
        // a local struct so that sin_addr can be read as a typed field.
        if (entry->ai_family == AF_INET && entry->ai_addrlen >= sizeof(sockaddr_in)) {
          sockaddr_in found{};
          std::memcpy(&found, entry->ai_addr, sizeof(found));
          result.Addr = found.sin_addr.s_addr;
          break;
        }
      }
      ::freeaddrinfo(answer);
    }
  } else if (!Address.empty()) {
    // inet_addr already returns the address in network byte order.
    result.Addr = ::inet_addr(Address.c_str());
  } else if (RaiseIfNone) {
    throw EBRNSocketException("No socket address specified");
  }
  // A Service name overrides Port entirely, and an unknown service yields port 0 rather than an
  // error. The reentrant getservbyname_r with a local buffer keeps concurrent resolutions from
  // sharing a static result.
  if (!Service.empty()) {
    servent entry{};
    servent* found = nullptr;
    char buffer[1024];
    if (::getservbyname_r(Service.c_str(), "tcp", &entry, buffer, sizeof(buffer), &found) == 0 &&
        found != nullptr) {
      // s_port is already in network byte order.
      result.Port = uint16_t(found->s_port);
    } else {
      result.Port = 0;
    }
  } else {
    // Port arrives in host order and is converted; for example, 8080 is stored as the bytes 0x1F
    // 0x90.
    result.Port = htons(Port);
  }
  return result;
}

// Any handle other than -1 counts as an already open socket.
TBRNSocketWrapper::TBRNSocketWrapper(int32_t Handle) : handle_(Handle), open_(Handle != -1) {}

TBRNSocketWrapper::~TBRNSocketWrapper() {
  // In a destructor the virtual DoSocketEvent resolves to this class's version, which checks
  // OnSocketEvent. Clearing it first means the close below fires no Disconnecting callback.
  OnSocketEvent = nullptr;
  try {
    CloseSocket();
  } catch (...) {
    // A destructor cannot report the failed close; the handle is gone anyway.
  }
}

void TBRNSocketWrapper::Connect(const std::string& Host, const std::string& Address, bool NoDelay,
                                uint16_t Port, const std::string& Service) {
  OpenSocket(Host, Address, NoDelay, Port, Service, false);
}

void TBRNSocketWrapper::Listen(const std::string& Host, const std::string& Address, bool NoDelay,
                               uint16_t Port, const std::string& Service) {
  OpenSocket(Host, Address, NoDelay, Port, Service, true);
}

void TBRNSocketWrapper::OpenSocket(const std::string& Host, const std::string& Address,
                                   bool NoDelay, uint16_t Port, const std::string& Service,
                                   bool Listening) {
  // Both are checked because a wrapper whose open is half done has a handle even while open_ is
  // still false.
  if (GetOpen() || GetHandle() != -1) {
    throw EBRNSocketException(Listening ? "Cannot listen on an open socket" : "Socket already open");
  }
  // A listener does not block in accept: it waits in poll beside its wake-up
  // descriptor, and a connection that vanishes before accept must not hang it.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | (Listening ? SOCK_NONBLOCK : 0), 0);
  if (fd < 0) throw EBRNSocketException("Cannot create new socket");
  {
    // The handle is published under handleMutex_, so a concurrent Shutdown sees either -1 or this
    // descriptor. open_ stays false until the listen or the connect succeeds.
    std::lock_guard<std::mutex> guard(handleMutex_);
    handle_.store(fd, std::memory_order_release);
  }
  try {
    // A listener passes RaiseIfNone as false, so an empty Host and Address bind to address 0,
    // which is every interface. A connect with both empty raises instead.
    TBRNSocketAddress address = ResolveSocketAddress(Host, Address, !Listening, Port, Service);
    {
      std::lock_guard<std::recursive_mutex> guard(Lock);
      address_ = address;
    }
    sockaddr_in target = toSockAddr(address);
    if (Listening) {
      // SO_REUSEADDR lets the port be bound again while older connections on it are still in
      // TIME_WAIT.
      int one = 1;
      ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
      if (::bind(fd, reinterpret_cast<const sockaddr*>(&target), sizeof(target)) != 0) {
        RaiseSocketError(errno, "bind");
      }
    }
    if (NoDelay) {
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    }
    if (Listening) {
      // Listening fires before listen() is called, and Connecting fires before connect(), so a
      // handler sees the socket before it is live.
      DoSocketEvent(this, TBRNSocketEventKind::Listening);
      // The queue as deep as the system allows: the five of old Winsock
      // stacks (their maximum) would turn a burst of clients into seconds of
      // SYN retries.
      if (::listen(fd, SOMAXCONN) != 0) RaiseSocketError(errno, "listen");
      open_.store(true, std::memory_order_release);
    } else {
      DoSocketEvent(this, TBRNSocketEventKind::Connecting);
      // Linux takes the any-address as this host; a host name that did not
      // resolve must fail here, not reach a local server.
      if (address.Addr == 0) RaiseSocketError(EADDRNOTAVAIL, "connect");
      if (::connect(fd, reinterpret_cast<const sockaddr*>(&target), sizeof(target)) != 0) {
        int error = errno;
        // EINTR does not abort a blocking connect. Its real outcome is read from
        // finishInterruptedConnect, where 0 means the connect succeeded.
        if (error == EINTR) error = finishInterruptedConnect(fd);
        if (error != 0) RaiseSocketError(error, "connect");
      }
      // open_ is set before Connected fires, so a handler of that event can already transfer data.
      open_.store(true, std::memory_order_release);
      DoSocketEvent(this, TBRNSocketEventKind::Connected);
    }
  } catch (...) {
    try {
      // Any failure, including a throwing event handler, ends here. CloseSocket closes the
      // descriptor and fires Disconnecting for it as well.
      CloseSocket();
    } catch (...) {
      // The first failure is the one to report.
    }
    throw;
  }
}

int32_t TBRNSocketWrapper::Accept() {
  // Passing -1 as WakeFd means only the listening socket is polled, with no time-out.
  return AcceptOne(-1);
}

int32_t TBRNSocketWrapper::AcceptOne(int32_t WakeFd) {
  int fd = GetHandle();
  if (fd == -1) return -1;
  pollfd entries[2] = {{fd, POLLIN, 0}, {WakeFd, POLLIN, 0}};
  // With count 1 the second entry is never handed to poll, so a negative WakeFd is left out.
  nfds_t count = WakeFd >= 0 ? 2 : 1;
  int rc = ::poll(entries, count, -1);
  // A poll error, EINTR included, returns -1 and leaves any retry to the caller.
  if (rc <= 0) return -1;
  // A readable wake-up descriptor wins even when a connection is also waiting; that connection
  // stays queued for a later call.
  if (count == 2 && entries[1].revents != 0) return -1;
  return AcceptWaiting(WakeFd);
}

int32_t TBRNSocketWrapper::AcceptWaiting(int32_t WakeFd) {
  int fd = GetHandle();
  if (fd == -1) return -1;
  // The listener is non-blocking, so accept4 returns EAGAIN rather than hanging when a connection
  // that poll reported has since vanished. The flags carry no SOCK_NONBLOCK, so the accepted
  // socket is blocking.
  int accepted = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
  if (accepted >= 0) return accepted;
  int error = errno;
  switch (error) {
    // These are transient outcomes: no connection after all, a signal, or a connection aborted
    // before it was accepted. Each returns -1 at once, with no back-off.
    case EAGAIN:
    case EINTR:
    case ECONNABORTED:
    case EPROTO:
      break;
    default: {
      // Out of descriptors or memory: back off instead of spinning, but stay
      // responsive to the wake-up.
      pollfd wait{WakeFd, POLLIN, 0};
      ::poll(&wait, WakeFd >= 0 ? 1 : 0, 100);
      break;
    }
  }
  return -1;
}

void TBRNSocketWrapper::Close() {
  CloseSocket();
}

void TBRNSocketWrapper::CloseSocket() {
  // A closed wrapper returns without firing Disconnecting, so a second Close does nothing.
  if (GetHandle() == -1) return;
  // try_to_lock is used because another thread may hold Lock inside a blocking recv, send or poll.
  // A plain lock would then wait until that call ended on its own.
  std::unique_lock<std::recursive_mutex> guard(Lock, std::try_to_lock);
  if (!guard.owns_lock()) {
    // Another thread is in a receive, send or wait: wake it, then wait for it.
    Shutdown();
    guard.lock();
  }
  // This is rechecked once Lock is held, because the thread that held it may have closed the
  // socket already, for example after a failed transfer.
  if (GetHandle() == -1) return;
  int closeError = 0;
  try {
    // If the Disconnecting handler throws, the descriptor is still closed before the exception
    // propagates.
    DoSocketEvent(this, TBRNSocketEventKind::Disconnecting);
  } catch (...) {
    closeHandle();
    throw;
  }
  closeError = closeHandle();
  if (closeError != 0) RaiseSocketError(closeError, "closesocket");
}

int TBRNSocketWrapper::closeHandle() {
  int fd;
  {
    std::lock_guard<std::mutex> guard(handleMutex_);
    // Once the handle reads -1 under handleMutex_, Shutdown and PeekBeside can no longer reach
    // this descriptor number, which close may hand to a new socket straight away.
    fd = handle_.exchange(-1, std::memory_order_acq_rel);
  }
  open_.store(false, std::memory_order_release);
  // Both callers, in CloseSocket, hold Lock, which guards address_ and receiveTimeout_.
  address_ = TBRNSocketAddress();
  // The value -2 forces the next ReceiveWithin to set SO_RCVTIMEO on whatever descriptor the
  // wrapper gets next.
  receiveTimeout_ = -2;
  if (fd == -1) return 0;
  // The descriptor is gone even when close reports EINTR; never retry.
  if (::close(fd) != 0 && errno != EINTR) return errno;
  return 0;
}

// Only handleMutex_ is taken, never Lock, so this can run while another thread blocks under Lock.
// Using shutdown rather than close keeps the descriptor number allocated, so the blocked call
// cannot end up on a reused one.
void TBRNSocketWrapper::Shutdown() {
  std::lock_guard<std::mutex> guard(handleMutex_);
  int fd = handle_.load(std::memory_order_acquire);
  if (fd != -1) ::shutdown(fd, SHUT_RDWR);
}

void TBRNSocketWrapper::ShutdownReceive() {
  std::lock_guard<std::mutex> guard(handleMutex_);
  int fd = handle_.load(std::memory_order_acquire);
  if (fd != -1) ::shutdown(fd, SHUT_RD);
}

int32_t TBRNSocketWrapper::SendBuffer(TBRNMemoryStream& Stream, int32_t Count) {
  return Transfer(Stream, Count, true);
}

int32_t TBRNSocketWrapper::ReceiveBuffer(TBRNMemoryStream& Stream, int32_t Count) {
  return Transfer(Stream, Count, false);
}

int32_t TBRNSocketWrapper::ReceiveWaiting(TBRNMemoryStream& Stream, int32_t Count) {
  return Transfer(Stream, Count, false, false);
}

int32_t TBRNSocketWrapper::SendWaiting(TBRNMemoryStream& Stream, int32_t Count) {
  return Transfer(Stream, Count, true, false);
}

int32_t TBRNSocketWrapper::ReceiveWaitingInto(void* Buffer, int32_t Count) {
  // The count is checked here because TransferBytes does no range checking of its own.
  if (Count < 0) throw std::out_of_range("Socket transfer of a negative count");
  return TransferBytes(static_cast<uint8_t*>(Buffer), Count, false, false);
}

int32_t TBRNSocketWrapper::ReceiveWithin(void* Buffer, int32_t Count, int32_t Milliseconds) {
  if (Count < 0) throw std::out_of_range("Socket transfer of a negative count");
  std::lock_guard<std::recursive_mutex> guard(Lock);
  if (!GetOpen()) return 0;
  auto* at = static_cast<uint8_t*>(Buffer);
  // A 0 ms wait becomes a non-blocking read with MSG_DONTWAIT, so SO_RCVTIMEO is left as it
  // stands.
  if (Milliseconds == 0) return transferLocked(at, Count, false, false);
  const int32_t timeout = Milliseconds < 0 ? -1 : Milliseconds;
  // setsockopt runs only when the wanted time-out differs from the cached one. A zero timeval
  // means no time-out to SO_RCVTIMEO, so a negative Milliseconds, stored as -1, waits without
  // limit.
  if (timeout != receiveTimeout_) {
    // A blocking read that gives up after the time-out replaces a poll
    // before every read.
    timeval limit{};
    if (timeout > 0) {
      // For example, 2500 ms gives tv_sec 2 and tv_usec 500000.
      limit.tv_sec = timeout / 1000;
      limit.tv_usec = (timeout % 1000) * 1000;
    }
    if (::setsockopt(GetHandle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit)) != 0) {
      RaiseSocketError(errno, "setsockopt");
    }
    receiveTimeout_ = timeout;
  }
  // Here recv blocks, and an expired SO_RCVTIMEO surfaces as EAGAIN, which transferLocked turns
  // into -1.
  return transferLocked(at, Count, false, true);
}

int32_t TBRNSocketWrapper::Transfer(TBRNMemoryStream& Stream, int32_t Count, bool Sending,
                                    bool Wait) {
  std::lock_guard<std::recursive_mutex> guard(Lock);
  if (!GetOpen()) return 0;
  int64_t position = Stream.GetPosition();
  // For example, position 100 with Count 50 on a stream of size 120 is rejected, since 150 exceeds
  // 120. The sum is taken in 64 bits, so a large Count cannot wrap.
  if (Count < 0 || position < 0 || position + Count > Stream.GetSize()) {
    throw std::out_of_range("Socket transfer outside the stream");
  }
  int32_t moved = transferLocked(Stream.GetMemory() + position, Count, Sending, Wait);
  // The position advances only by the bytes actually moved; a result of 0 or -1 leaves it
  // unchanged.
  if (moved > 0) Stream.SetPosition(position + moved);
  return moved;
}

int32_t TBRNSocketWrapper::TransferBytes(uint8_t* Buffer, int32_t Count, bool Sending,
                                         bool Wait) {
  std::lock_guard<std::recursive_mutex> guard(Lock);
  return transferLocked(Buffer, Count, Sending, Wait);
}

int32_t TBRNSocketWrapper::transferLocked(uint8_t* Buffer, int32_t Count, bool Sending,
                                          bool Wait) {
  // This is checked under Lock because a Close from another thread may have finished before Lock
  // was taken.
  if (!GetOpen()) return 0;
  int fd = GetHandle();
  ssize_t moved;
  // EINTR restarts the same call. A partial send returns the number of bytes sent and leaves the
  // rest to the caller.
  do {
    moved = Sending ? ::send(fd, Buffer, size_t(Count), MSG_NOSIGNAL | (Wait ? 0 : MSG_DONTWAIT))
                    : ::recv(fd, Buffer, size_t(Count), Wait ? 0 : MSG_DONTWAIT);
  } while (moved < 0 && errno == EINTR);
  // Nothing yet, (a waiting receive) nothing within the time-out, or no
  // room for a send that does not wait.
  if (moved < 0 && (!Sending || !Wait) && (errno == EAGAIN || errno == EWOULDBLOCK)) return -1;
  // Any other failure ends the connection: the error is recorded, offered to the handler, and the
  // socket is closed before the exception is raised.
  if (moved < 0) {
    int32_t errorCode = errno;
    LastError.store(errorCode, std::memory_order_relaxed);
    TBRNSocketErrorKind kind =
        Sending ? TBRNSocketErrorKind::SendFailed : TBRNSocketErrorKind::ReceiveFailed;
    try {
      // ErrorCode is passed by reference. A handler that sets it to 0 turns the raise below into a
      // return of -1, but the socket is still closed.
      DoSocketError(kind, errorCode);
    } catch (...) {
      // This thread already holds the recursive Lock, so CloseSocket's try_to_lock succeeds and it
      // never calls Shutdown here.
      CloseSocket();
      throw;
    }
    CloseSocket();
    if (errorCode != 0) RaiseSocketError(errorCode, Sending ? "send" : "recv");
    return -1;
  }
  return int32_t(moved);
}

bool TBRNSocketWrapper::WaitForReadable(int32_t Milliseconds) {
  std::lock_guard<std::recursive_mutex> guard(Lock);
  if (!GetOpen()) return false;
  pollfd entry{GetHandle(), POLLIN, 0};
  // A negative time-out waits without limit, retrying poll on EINTR.
  if (Milliseconds < 0) {
    int rc;
    do {
      rc = ::poll(&entry, 1, -1);
    } while (rc < 0 && errno == EINTR);
    return rc > 0;
  }
  using Clock = std::chrono::steady_clock;
  // On EINTR the remaining time is recomputed against a steady deadline, so signals do not stretch
  // the wait. For example, a 1000 ms wait interrupted after 300 ms resumes with about 700 ms. A
  // remainder at or below zero polls once more with 0.
  Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(Milliseconds);
  int timeout = Milliseconds;
  for (;;) {
    int rc = ::poll(&entry, 1, timeout);
    // An rc of 0 is a time-out and gives false. A readable, hung-up or failed socket gives true.
    if (rc >= 0) return rc > 0;
    if (errno != EINTR) return false;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    timeout = left.count() > 0 ? int(left.count()) : 0;
  }
}

bool TBRNSocketWrapper::WaitForWritable() {
  std::lock_guard<std::recursive_mutex> guard(Lock);
  if (!GetOpen()) return false;
  pollfd entry{GetHandle(), POLLOUT, 0};
  int rc;
  do {
    rc = ::poll(&entry, 1, -1);
  } while (rc < 0 && errno == EINTR);
  return rc > 0;
}

int32_t TBRNSocketWrapper::PeekBuffer(void* Buffer, int32_t Count) {
  std::lock_guard<std::recursive_mutex> guard(Lock);
  // Count is checked because recv takes a size_t, where a negative value would become a huge
  // length.
  if (!GetOpen() || Count < 0) return -1;
  ssize_t got;
  do {
    got = ::recv(GetHandle(), Buffer, size_t(Count), MSG_PEEK | MSG_DONTWAIT);
  } while (got < 0 && errno == EINTR);
  // A result of 0 stays distinct from -1, because recv returns 0 only at the peer's close or when
  // Count is 0.
  return got < 0 ? -1 : int32_t(got);
}

int32_t TBRNSocketWrapper::GetQueuedCount() {
  std::lock_guard<std::recursive_mutex> guard(Lock);
  if (!GetOpen()) return 0;
  int queued = 0;
  // If the ioctl fails, the queue reads as empty.
  if (::ioctl(GetHandle(), FIONREAD, &queued) != 0) return 0;
  return queued;
}

int32_t TBRNSocketWrapper::PeekBeside(void* Buffer, int32_t Count, int32_t& Queued) {
  Queued = 0;
  // The handle cannot be closed, and its number reused, meanwhile.
  std::lock_guard<std::mutex> guard(handleMutex_);
  const int fd = handle_.load(std::memory_order_acquire);
  // open_ is read without Lock. A socket that is still connecting has a handle but open_ false, so
  // it gives -1.
  if (fd == -1 || !GetOpen() || Count < 0) return -1;
  ssize_t got;
  do {
    got = ::recv(fd, Buffer, size_t(Count), MSG_PEEK | MSG_DONTWAIT);
  } while (got < 0 && errno == EINTR);
  int queued = 0;
  // FIONREAD is asked only after a peek that found bytes, so Queued stays 0 when nothing, or only
  // the peer's close, is waiting.
  if (got > 0 && ::ioctl(fd, FIONREAD, &queued) == 0) Queued = queued;
  return got < 0 ? -1 : int32_t(got);
}

std::string TBRNSocketWrapper::GetPeerAddress() {
  std::lock_guard<std::recursive_mutex> guard(Lock);
  if (!GetOpen()) return std::string();
  sockaddr_in peer{};
  socklen_t length = sizeof(peer);
  // A listening socket has no peer, so getpeername fails there and raises.
  if (::getpeername(GetHandle(), reinterpret_cast<sockaddr*>(&peer), &length) != 0) {
    RaiseSocketError(errno, "getpeername");
  }
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &peer.sin_addr, text, sizeof(text));
  return text;
}

TBRNSocketAddress TBRNSocketWrapper::GetLocalAddress() {
  std::lock_guard<std::recursive_mutex> guard(Lock);
  TBRNSocketAddress result;
  // This checks the handle rather than open_, so a socket whose open is still in progress reports
  // its local address too.
  if (GetHandle() == -1) return result;
  sockaddr_in local{};
  socklen_t length = sizeof(local);
  if (::getsockname(GetHandle(), reinterpret_cast<sockaddr*>(&local), &length) != 0) {
    RaiseSocketError(errno, "getsockname");
  }
  // The port and address are kept in network byte order, and Family keeps its default.
  result.Port = local.sin_port;
  result.Addr = local.sin_addr.s_addr;
  return result;
}

TBRNSocketAddress TBRNSocketWrapper::GetAddress() {
  std::lock_guard<std::recursive_mutex> guard(Lock);
  return address_;
}

void TBRNSocketWrapper::DoSocketEvent(TBRNSocketWrapper* Argument, TBRNSocketEventKind Kind) {
  // Sender is always this wrapper, and Argument is passed through unchanged.
  if (OnSocketEvent) OnSocketEvent(this, Argument, Kind);
}

void TBRNSocketWrapper::DoSocketError(TBRNSocketErrorKind Kind, int32_t& ErrorCode) {
  if (OnSocketError) OnSocketError(this, Kind, ErrorCode);
}

}  // namespace brn
