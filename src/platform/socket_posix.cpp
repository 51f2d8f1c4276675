// POSIX sockets behind socket.h: non-blocking connecting and listening
// sockets, poll() for waiting, and a pipe per waker whose read end is polled
// beside them. A connection is left blocking so that the wait for an answer
// can sleep in its receive; every other call on it asks not to block.
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/socket.h"
#include "platform/system_error.h"
#include "socket_api.h"

namespace sc {

namespace sock {

struct Socket::Native {
  int fd = -1;
  int receiveTimeoutMs = 0;  // the socket's receive time-out; 0: none
  ~Native() {
    if (fd >= 0) ::close(fd);
  }
};

void Socket::Free(Native* native) { delete native; }

namespace api {
int NativeOf(const Socket& s) { return s.native().fd; }
}  // namespace api

namespace {

// Sends and the receives that only take what is there never block, also on
// a connection, which is a blocking socket.
#ifdef MSG_NOSIGNAL
constexpr int kSendFlags = MSG_NOSIGNAL | MSG_DONTWAIT;
#else
constexpr int kSendFlags = MSG_DONTWAIT;
#endif
constexpr int kReceiveFlags = MSG_DONTWAIT;

Error Sys(std::string_view op, int err) { return SystemError(op, err); }

void SetNonBlocking(int fd) {
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL, 0) | O_NONBLOCK);
  fcntl(fd, F_SETFD, FD_CLOEXEC);
}

// A connection, dialled or accepted: blocking (see ReceiveBlocking),
// closed on exec, requests sent at once.
void SetUpConnection(int fd) {
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL, 0) & ~O_NONBLOCK);
  fcntl(fd, F_SETFD, FD_CLOEXEC);
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

int Fd(const Socket& s) { return s.native().fd; }

// Waits until `fd` reports `events`, a waker fires or `deadline` passes.
Status WaitReady(int fd, short events, Wakers wakers, std::optional<SteadyTime> deadline) {
  pollfd p[4] = {{fd, events, 0}};
  nfds_t n = 1;
  for (const Waker* w : wakers) p[n++] = {static_cast<int>(w->native()), POLLIN, 0};
  for (;;) {
    const int rc = ::poll(p, n, static_cast<int>(MillisUntil(deadline)));
    if (rc < 0 && errno == EINTR) continue;
    if (rc < 0) return Fail(Sys("poll", errno));
    if (rc == 0) return Fail(errWaitDeadline);
    for (nfds_t i = 1; i < n; ++i)
      if (p[i].revents) return Fail(errWoken);
    return Ok();
  }
}

// A receive that expects to wait for its data (an answer to a request just
// sent) sleeps in the receive itself, on the connection's blocking socket
// with a receive time-out: one system call per answer instead of a poll and
// a receive. The time-out is kept at 100 ms while the deadline is further
// away, so that it is set again only near a deadline: a wait longer than
// that wakes once per 100 ms to look at the deadline and goes on.
constexpr int kReceiveTimeoutStepMs = 100;

Result<size_t> ReceiveBlocking(Socket::Native& native, std::span<uint8_t> buf,
                               std::optional<SteadyTime> deadline) {
  for (;;) {
    int timeoutMs = 0;
    if (deadline) {
      const int64_t left = MillisUntil(deadline);
      if (left <= 0) return Fail(errWaitDeadline);
      timeoutMs = static_cast<int>(std::min<int64_t>(left, kReceiveTimeoutStepMs));
    }
    if (timeoutMs != native.receiveTimeoutMs) {
      const timeval tv{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
      if (setsockopt(native.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0)
        return Fail(Sys("setsockopt", errno));
      native.receiveTimeoutMs = timeoutMs;
    }
    const ssize_t n = ::recv(native.fd, buf.data(), buf.size(), 0);
    if (n >= 0) return static_cast<size_t>(n);
    const int err = errno;
    if (err != EINTR && err != EAGAIN && err != EWOULDBLOCK) return Fail(Sys("", err));
  }
}

// Runs `call` (a recv, send or accept) until it makes progress, waiting for
// `events` whenever it would block.
template <class Call>
auto Retry(const Socket& s, short events, Wakers wakers, std::optional<SteadyTime> deadline, std::string_view op,
           Call call) -> Result<decltype(call())> {
  for (;;) {
    const auto n = call();
    if (n >= 0) return n;
    const int err = errno;
    if (err == EINTR || err == ECONNABORTED) continue;
    if (err != EAGAIN && err != EWOULDBLOCK) return Fail(Sys(op, err));
    SC_TRY(WaitReady(Fd(s), events, wakers, deadline));
  }
}

}  // namespace


Status Waker::Open() {
  int fds[2];
  if (pipe(fds) != 0) return Fail(Sys("pipe", errno));
  SetNonBlocking(fds[0]);
  SetNonBlocking(fds[1]);
  wait_ = fds[0];
  signal_ = fds[1];
  return Ok();
}

void Waker::Wake() {
  if (signal_ < 0) return;
  const char b = 1;
  [[maybe_unused]] ssize_t n = ::write(static_cast<int>(signal_), &b, 1);
}

void Waker::Release() {
  for (intptr_t* fd : {&wait_, &signal_}) {
    if (*fd >= 0) ::close(static_cast<int>(*fd));
    *fd = -1;
  }
}

namespace {

Result<Socket> NewSocket(const Address& address) {
  const int family = reinterpret_cast<const sockaddr*>(address.bytes.data())->sa_family;
  const int fd = ::socket(family, SOCK_STREAM, 0);
  if (fd < 0) return Fail(Sys("socket", errno));
  SetNonBlocking(fd);
  auto* native = new Socket::Native;
  native->fd = fd;
  return Socket(native);
}

}  // namespace

Result<Socket> Connect(const Address& address, Wakers wakers, std::optional<SteadyTime> deadline) {
  SC_ASSIGN_OR_RETURN(Socket s, NewSocket(address));
  if (::connect(Fd(s), reinterpret_cast<const sockaddr*>(address.bytes.data()), address.size) != 0) {
    if (errno != EINPROGRESS) return Fail(Sys("connect", errno));
    SC_TRY(WaitReady(Fd(s), POLLOUT, wakers, deadline));
    int soerr = 0;
    socklen_t len = sizeof soerr;
    getsockopt(Fd(s), SOL_SOCKET, SO_ERROR, &soerr, &len);
    if (soerr != 0) return Fail(Sys("connect", soerr));
  }
  SetUpConnection(Fd(s));
  return s;
}

Result<Socket> Listen(const Address& address) {
  SC_ASSIGN_OR_RETURN(Socket s, NewSocket(address));
  int one = 1;
  setsockopt(Fd(s), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(Fd(s), reinterpret_cast<const sockaddr*>(address.bytes.data()), address.size) != 0)
    return Fail(Sys("bind", errno));
  if (::listen(Fd(s), SOMAXCONN) != 0) return Fail(Sys("listen", errno));
  return s;
}

Result<Socket> Accept(const Socket& listener, Wakers wakers, std::optional<SteadyTime> deadline) {
  SC_ASSIGN_OR_RETURN(int fd, Retry(listener, POLLIN, wakers, deadline, "",
                                    [&] { return ::accept(Fd(listener), nullptr, nullptr); }));
  SetUpConnection(fd);
  auto* native = new Socket::Native;
  native->fd = fd;
  return Socket(native);
}

// A transfer waits on its socket alone: what ends it early is a close of the
// connection, which shuts the socket down, and a shut-down socket ends a
// wait already in progress (end of stream for a receive, an error for a
// send). So a connection needs no pipe beside its socket.
Result<size_t> Receive(const Socket& s, std::span<uint8_t> buf, std::optional<SteadyTime> deadline,
                       bool expectWait) {
  if (expectWait) return ReceiveBlocking(s.native(), buf, deadline);
  SC_ASSIGN_OR_RETURN(ssize_t n, Retry(s, POLLIN, {}, deadline, "",
                                       [&] { return ::recv(Fd(s), buf.data(), buf.size(), kReceiveFlags); }));
  return static_cast<size_t>(n);
}

Result<size_t> Send(const Socket& s, std::span<const uint8_t> buf, std::optional<SteadyTime> deadline) {
  SC_ASSIGN_OR_RETURN(ssize_t n, Retry(s, POLLOUT, {}, deadline, "",
                                       [&] { return ::send(Fd(s), buf.data(), buf.size(), kSendFlags); }));
  return static_cast<size_t>(n);
}

void Shutdown(const Socket& s) {
  if (s.Valid()) ::shutdown(Fd(s), SHUT_RDWR);
}

}  // namespace sock

}  // namespace sc
