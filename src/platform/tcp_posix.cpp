// POSIX sockets behind tcp.h: non-blocking sockets, poll() for waiting, and
// a pipe per socket whose read end is polled beside it so that another
// thread (Close, or a Context ending) can wake a blocked wait.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/tcp.h"

namespace sc {
namespace {

#ifdef MSG_NOSIGNAL
// Sending to a connection the peer has closed then fails with EPIPE instead of raising SIGPIPE,
// which would end the process by default.
constexpr int kSendFlags = MSG_NOSIGNAL;
#else
constexpr int kSendFlags = 0;
#endif

// "op: connection refused" (the system's text, first letter lower-cased as
// every internal error text is).
Error SysError(std::string_view op, int err) {
  std::string text = std::strerror(err);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return Error::New(fmt::format("{}: {}", op, text));
}

// The current status flags are read first so that adding O_NONBLOCK keeps the others. FD_CLOEXEC
// stops a program started with exec from inheriting the descriptor and holding the socket or pipe
// open.
void SetNonBlocking(int fd) {
  int flags = fcntl(fd, F_GETFL, 0);
  fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  fcntl(fd, F_SETFD, FD_CLOEXEC);
}

// The read end becomes readable once Wake has been called; it stays so.
class Waker {
 public:
  Waker() {
    if (pipe(fds_) != 0) {
      // With both ends at -1, Valid gives false and Wake and Release do nothing, so a Waker whose
      // pipe failed can still be destroyed normally.
      fds_[0] = fds_[1] = -1;
      return;
    }
    SetNonBlocking(fds_[0]);
    // A non-blocking write end means Wake cannot stall its caller, which may be holding a mutex,
    // even if the pipe is full.
    SetNonBlocking(fds_[1]);
  }
  ~Waker() { Release(); }
  Waker(const Waker&) = delete;
  Waker& operator=(const Waker&) = delete;

  bool Valid() const { return fds_[0] >= 0; }
  int Fd() const { return fds_[0]; }
  void Wake() {
    // After Release there is nothing left to wake, so a late call is ignored.
    if (fds_[1] < 0) return;
    const char b = 1;
    // The result does not matter: if the write fails because the pipe is full, the read end is
    // readable already, which is what the waiter polls for.
    [[maybe_unused]] ssize_t n = ::write(fds_[1], &b, 1);
  }
  // Setting each descriptor to -1 makes a second call harmless. That matters because the owner may
  // release early and the destructor runs this again.
  void Release() {
    for (int& fd : fds_) {
      if (fd >= 0) ::close(fd);
      fd = -1;
    }
  }

 private:
  int fds_[2] = {-1, -1};
};

std::string FormatSockaddr(const sockaddr_storage& ss) {
  char host[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET) {
    const auto* sin = reinterpret_cast<const sockaddr_in*>(&ss);
    inet_ntop(AF_INET, &sin->sin_addr, host, sizeof host);
    return fmt::format("{}:{}", host, ntohs(sin->sin_port));
  }
  if (ss.ss_family == AF_INET6) {
    const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(&ss);
    inet_ntop(AF_INET6, &sin6->sin6_addr, host, sizeof host);
    return fmt::format("[{}]:{}", host, ntohs(sin6->sin6_port));
  }
  return "?";
}

std::string LocalName(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "?";
  return FormatSockaddr(ss);
}

// Needs a connected socket; otherwise getpeername fails and the name is "?".
std::string PeerName(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "?";
  return FormatSockaddr(ss);
}

// Milliseconds for poll() until `deadline` (-1: none), rounded up so that a
// wake-up never comes before the deadline.
int PollTimeout(std::optional<SteadyTime> deadline) {
  if (!deadline) return -1;
  auto left = *deadline - SteadyClock::now();
  // A deadline already passed gives 0, so poll() checks once without blocking. A negative value
  // must not get through, as poll() would take it for no limit.
  if (left <= Duration::zero()) return 0;
  // With 1.2 ms left this gives 2; rounding down to 1 would end the wait 0.2 ms early.
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return static_cast<int>(std::min<int64_t>(ms, INT_MAX));
}

// Waits until `fd` reports `events`, the waker fires or `deadline` passes.
// Gives true when `fd` is ready.
bool WaitReady(int fd, short events, int wakeFd, std::optional<SteadyTime> deadline) {
  pollfd p[2] = {{fd, events, 0}, {wakeFd, POLLIN, 0}};
  for (;;) {
    // The timeout is worked out anew on each pass, so a wait interrupted by signals still ends at
    // the same deadline rather than starting its full length again.
    int rc = ::poll(p, 2, PollTimeout(deadline));
    if (rc < 0 && errno == EINTR) continue;
    if (rc <= 0) return false;
    // The waker wins even when the socket is ready too, so a closed connection does not go on
    // serving data.
    if (p[1].revents) return false;
    return true;
  }
}

// A connection that may be closed while other threads are inside Read or Write. Io counts the
// operations in progress, Close marks the state and wakes them, and whichever comes last, Close or
// the final operation, releases the descriptor.
class PosixConn final : public Conn {
 public:
  // Takes ownership of fd. Both addresses are read now and kept, since the error texts need them
  // after the descriptor has been released.
  explicit PosixConn(int fd) : fd_(fd), local_(LocalName(fd)), remote_(PeerName(fd)) {}
  ~PosixConn() override { ReleaseFd(); }

  // Meant for use right after construction: it tells whether the waker's pipe could be created. It
  // also turns false once the connection has been released.
  bool Valid() const { return waker_.Valid(); }

  Result<size_t> Read(std::span<uint8_t> buf) override {
    // A read that follows a write is nearly always the wait for the peer's
    // answer, which cannot have come yet: waiting first spares the attempt
    // that would only find the socket empty.
    const bool answer = wrote_.exchange(false, std::memory_order_relaxed);
    return Io("read", POLLIN, [&] { return ::recv(fd_, buf.data(), buf.size(), 0); }, answer);
  }

  Result<size_t> Write(std::span<const uint8_t> buf) override {
    auto n = Io("write", POLLOUT, [&] { return ::send(fd_, buf.data(), buf.size(), kSendFlags); });
    // Set only when bytes were accepted. After a Write of 10 bytes the next Read polls first and
    // clears the flag, and the Read after that goes straight to recv.
    if (n && *n > 0) wrote_.store(true, std::memory_order_relaxed);
    return n;
  }

  // Each operation copies the deadline when it starts, so a wait already running keeps its old
  // timeout; the new value applies to later calls. An empty deadline removes the limit.
  Status SetDeadline(std::optional<SteadyTime> deadline) override {
    std::lock_guard lock(mu_);
    if (closed_) return Fail(Error::Context(OpName("set deadline"), errClosedConn));
    deadline_ = deadline;
    return Ok();
  }

  void Close() override {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    // The waker ends waits in progress. The descriptor itself must stay open while active_ is
    // above zero, or its number could be reused and a running recv or send would reach a different
    // socket.
    waker_.Wake();
    if (active_ == 0) ReleaseFdLocked();
  }

  std::string LocalAddress() const override { return local_; }
  std::string RemoteAddress() const override { return remote_; }

 private:
  std::string OpName(std::string_view op) const {
    return fmt::format("{} tcp {}->{}", op, local_, remote_);
  }

  // The error of a wait that ended without the socket being ready: the
  // deadline takes precedence, so that a Context ending at its deadline and
  // closing the connection still reads as a time-out.
  Error EndedLocked(std::string_view op) const {
    // Call with mu_ held, since deadline_ and closed_ are read here.
    if (deadline_ && SteadyClock::now() >= *deadline_) return Error::Context(OpName(op), errIOTimeout);
    if (closed_) return Error::Context(OpName(op), errClosedConn);
    // An empty Error tests as false, which callers take to mean that neither a deadline nor a
    // close explains the outcome.
    return Error();
  }

  // Frames one read or write: it refuses to start on an ended connection, counts itself in
  // active_, and runs IoLoop without the lock so that Close and the other direction are not held
  // up.
  template <class Syscall>
  Result<size_t> Io(std::string_view op, short events, Syscall call, bool waitFirst = false) {
    std::optional<SteadyTime> deadline;
    {
      std::lock_guard lock(mu_);
      // This check comes before the count is raised, so the early return leaves active_ balanced.
      if (Error e = EndedLocked(op)) return Fail(e);
      ++active_;
      deadline = deadline_;
    }
    auto result = IoLoop(op, events, call, deadline, waitFirst);
    std::lock_guard lock(mu_);
    // If Close came while this operation ran, it left the release to the last one out. With a Read
    // and a Write active, the first to finish brings the count to 1 and the second releases.
    if (--active_ == 0 && closed_) ReleaseFdLocked();
    return result;
  }

  // Tries the system call first and polls only when it would block, unless waitFirst asks for one
  // poll up front. Readiness is just a hint, so after each wait the call is tried again and may go
  // back to waiting.
  template <class Syscall>
  Result<size_t> IoLoop(std::string_view op, short events, Syscall call, std::optional<SteadyTime> deadline,
                        bool waitFirst) {
    for (;;) {
      if (waitFirst) {
        waitFirst = false;
        if (!WaitReady(fd_, events, waker_.Fd(), deadline)) return waitEnded(op);
      }
      ssize_t n = call();
      if (n > 0) return static_cast<size_t>(n);
      // Zero from send, as for an empty buffer, is a plain result; only for a read does zero mean
      // the end of the stream.
      if (n == 0 && events != POLLIN) return size_t{0};
      if (n == 0) {
        // A Close from another thread shuts the socket down, which reads
        // as the end of the stream; report the close (or the deadline).
        std::lock_guard lock(mu_);
        if (Error e = EndedLocked(op)) return Fail(e);
        return Fail(errEOF);
      }
      // errno is saved at once because the calls that follow may overwrite it.
      int err = errno;
      if (err == EINTR) continue;
      if (err != EAGAIN && err != EWOULDBLOCK) {
        std::lock_guard lock(mu_);
        // After a Close the system call fails with an error caused by the shutdown; the close or
        // the deadline is reported in its place.
        if (Error e = EndedLocked(op)) return Fail(e);
        return Fail(SysError(OpName(op), err));
      }
      if (!WaitReady(fd_, events, waker_.Fd(), deadline)) return waitEnded(op);
    }
  }

  // The error of a wait that ended without the socket being ready.
  Result<size_t> waitEnded(std::string_view op) {
    std::lock_guard lock(mu_);
    if (Error e = EndedLocked(op)) return Fail(e);
    // poll() timed out a hair before the deadline by the clock's reading;
    // the deadline has passed for every practical purpose.
    return Fail(Error::Context(OpName(op), errIOTimeout));
  }

  void ReleaseFd() {
    std::lock_guard lock(mu_);
    ReleaseFdLocked();
  }
  // Call with mu_ held and no operation in progress. It may run twice, from Close and then from
  // the destructor; the -1 makes the second run do nothing.
  void ReleaseFdLocked() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    waker_.Release();
  }

  // IoLoop reads this without the lock, which works because a non-zero active_ keeps it from being
  // closed or changed.
  int fd_;
  Waker waker_;
  const std::string local_;
  const std::string remote_;

  // Guards closed_, active_ and deadline_, and the release of fd_ and waker_.
  mutable std::mutex mu_;
  bool closed_ = false;
  int active_ = 0;  // reads and writes in progress
  std::optional<SteadyTime> deadline_;
  // Relaxed order is enough: the flag only picks whether to poll or recv first, so a stale value
  // costs one extra system call and does not change the result.
  std::atomic<bool> wrote_{false};  // the last completed operation was a write
};

// DialTCP has already refused names other than the three it knows, so the fallback stands for
// plain "tcp": either family.
int FamilyOf(std::string_view network) {
  if (network == "tcp4") return AF_INET;
  if (network == "tcp6") return AF_INET6;
  return AF_UNSPEC;
}

// Parallel lists: lens[i] is the length of addrs[i], so both must grow together.
struct Resolved {
  std::vector<sockaddr_storage> addrs;
  std::vector<socklen_t> lens;
};

// Blocks until the lookup ends. Asking for SOCK_STREAM keeps an address from being listed once per
// socket type, and AI_NUMERICSERV refuses service names such as "http" as the port.
Result<Resolved> ResolveNow(const HostPort& hp, int family) {
  addrinfo hints{};
  hints.ai_family = family;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* res = nullptr;
  int rc = getaddrinfo(hp.host.c_str(), hp.port.c_str(), &hints, &res);
  if (rc != 0) return Failf("lookup {}: {}", hp.host, gai_strerror(rc));
  Resolved out;
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    // Each address is copied out because freeaddrinfo frees the list. sockaddr_storage is large
    // enough for either IP family.
    sockaddr_storage ss{};
    std::memcpy(&ss, ai->ai_addr, ai->ai_addrlen);
    out.addrs.push_back(ss);
    out.lens.push_back(ai->ai_addrlen);
  }
  freeaddrinfo(res);
  return out;
}

// getaddrinfo cannot be interrupted, so a name lookup runs on its own thread
// and is abandoned (left to finish in the background) when `ctx` ends first.
Result<Resolved> Resolve(const Context& ctx, const HostPort& hp, int family) {
  addrinfo hints{};
  hints.ai_flags = AI_NUMERICHOST;
  hints.ai_family = AF_UNSPEC;
  addrinfo* numeric = nullptr;
  // A literal address needs no name server, so it is resolved on the calling thread and saves
  // starting one.
  if (getaddrinfo(hp.host.c_str(), nullptr, &hints, &numeric) == 0) {
    freeaddrinfo(numeric);
    return ResolveNow(hp, family);
  }
  // Shared by the lookup thread, the context callback and the waiter. Each holds a shared_ptr, so
  // an abandoned thread still has somewhere valid to store its result.
  struct Lookup {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<Result<Resolved>> result;
  };
  auto lookup = std::make_shared<Lookup>();
  // hp is captured by copy because the caller's object may be gone before an abandoned lookup
  // finishes.
  std::thread([lookup, hp, family] {
    auto r = ResolveNow(hp, family);
    std::lock_guard lock(lookup->mu);
    lookup->result = std::move(r);
    lookup->cv.notify_all();
  }).detach();
  // The callback takes the mutex so that its notification cannot fall between the waiter's check
  // of ctx.Done() and its going to sleep. It is registered before the waiter locks, as a callback
  // run at once would otherwise deadlock.
  auto reg = ctx.OnDone([lookup] {
    std::lock_guard lock(lookup->mu);
    lookup->cv.notify_all();
  });
  std::unique_lock lock(lookup->mu);
  lookup->cv.wait(lock, [&] { return lookup->result.has_value() || ctx.Done(); });
  // A finished lookup wins even if the context has ended as well.
  if (lookup->result) return std::move(*lookup->result);
  return Fail(ctx.Err());
}

// One connection attempt; gives the connected socket or an error (the
// context's error when `ctx` ended first).
Result<int> ConnectOne(const Context& ctx, const sockaddr_storage& addr, socklen_t len) {
  int fd = ::socket(addr.ss_family, SOCK_STREAM, 0);
  if (fd < 0) return Fail(SysError("socket", errno));
  SetNonBlocking(fd);
  auto fail = [&](Error e) {
    ::close(fd);
    return Result<int>(Fail(std::move(e)));
  };
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), len) != 0) {
    // Building the error before fail closes the socket keeps errno intact. EINPROGRESS is the
    // normal answer of a non-blocking connect that has to wait.
    if (errno != EINPROGRESS) return fail(SysError("connect", errno));
    Waker waker;
    if (!waker.Valid()) return fail(SysError("pipe", errno));
    auto reg = ctx.OnDone([&waker] { waker.Wake(); });
    bool ready = WaitReady(fd, POLLOUT, waker.Fd(), ctx.Deadline());
    // The callback refers to the local waker, so the registration is ended while the waker still
    // exists.
    reg.Stop();
    if (!ready) {
      if (ctx.Done()) return fail(ctx.Err());
      return fail(errDeadlineExceeded);
    }
    // Writable only means that the attempt has finished. SO_ERROR tells how: 0 for connected,
    // otherwise the error, such as ECONNREFUSED.
    int soerr = 0;
    socklen_t slen = sizeof soerr;
    getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &slen);
    if (soerr != 0) return fail(SysError("connect", soerr));
  }
  // The context may have ended just as the connection came up; the socket is then closed rather
  // than handed to a caller that has given up.
  if (ctx.Done()) return fail(ctx.Err());
  int one = 1;
  // Turns off Nagle's algorithm, so small writes go out without waiting for earlier data to be
  // acknowledged.
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

}  // namespace

// Parses and prints the address again, so that different spellings compare equal:
// "0:0:0:0:0:0:0:1" becomes "::1". A host name parses as neither family and gives nullopt.
std::optional<std::string> CanonicalIP(const std::string& host) {
  unsigned char bin[16] = {};
  char text[INET6_ADDRSTRLEN] = {};
  for (int family : {AF_INET, AF_INET6}) {
    if (inet_pton(family, host.c_str(), bin) == 1 && inet_ntop(family, bin, text, sizeof text) != nullptr)
      return std::string(text);
  }
  return std::nullopt;
}

// Tries the resolved addresses one after another and returns the first that connects. If none
// does, the error of the last attempt is reported.
Result<std::shared_ptr<Conn>> DialTCP(const Context& ctx, std::string_view network,
                                      std::string_view address) {
  auto wrap = [&](const Error& e) { return Fail(Error::Context(fmt::format("dial tcp {}", address), e)); };
  if (network != "tcp" && network != "tcp4" && network != "tcp6")
    return Failf("dial {} {}: unknown network {}", network, address, network);
  if (ctx.Done()) return wrap(ctx.Err());
  auto hp = SplitHostPort(address);
  if (!hp) return Fail(hp.error());
  auto resolved = Resolve(ctx, *hp, FamilyOf(network));
  if (!resolved) return wrap(resolved.error());
  // Survives only when the lookup gave no addresses, since each failed attempt replaces it.
  Error last = Error::New("no suitable address found");
  for (size_t i = 0; i < resolved->addrs.size(); ++i) {
    auto fd = ConnectOne(ctx, resolved->addrs[i], resolved->lens[i]);
    if (fd) {
      // The connection owns the descriptor from here on, so the error return below closes it
      // through the destructor.
      auto conn = std::make_shared<PosixConn>(*fd);
      if (!conn->Valid()) return wrap(SysError("pipe", errno));
      return std::shared_ptr<Conn>(std::move(conn));
    }
    last = fd.error();
    // ConnectOne turns down an ended context, so trying the remaining addresses would be
    // pointless.
    if (ctx.Done()) break;
  }
  return wrap(last);
}

// The listener's state, with the same release rule as PosixConn: the descriptor is closed by
// Close, or by the last Accept to leave after it.
struct TcpListener::Impl {
  int fd = -1;
  Waker waker;
  std::string address;
  uint16_t port = 0;
  std::mutex mu;
  bool closed = false;
  int active = 0;

  void ReleaseLocked() {
    if (fd >= 0) ::close(fd);
    fd = -1;
    waker.Release();
  }
};

TcpListener::TcpListener(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Releases whatever active says, so no Accept may still be running when the listener is destroyed.
TcpListener::~TcpListener() {
  Close();
  std::lock_guard lock(impl_->mu);
  impl_->ReleaseLocked();
}

Result<std::unique_ptr<TcpListener>> TcpListener::Listen(std::string_view address) {
  auto hp = SplitHostPort(address);
  if (!hp) return Fail(hp.error());
  // There is no context here, so looking up a host name blocks the caller until it is done.
  auto resolved = ResolveNow(*hp, AF_UNSPEC);
  if (!resolved || resolved->addrs.empty())
    return Fail(Error::Context(fmt::format("listen tcp {}", address), ErrorOf(resolved)));
  // Only the first resolved address is bound, even if the host has several.
  const auto& addr = resolved->addrs.front();
  auto fail = [&](int fd, std::string_view op) {
    // Saved before close, which may change errno.
    int err = errno;
    if (fd >= 0) ::close(fd);
    return Fail(SysError(fmt::format("listen tcp {}: {}", address, op), err));
  };
  int fd = ::socket(addr.ss_family, SOCK_STREAM, 0);
  if (fd < 0) return fail(fd, "socket");
  SetNonBlocking(fd);
  int one = 1;
  // Lets a restarted server bind its port again while old connections are still in TIME_WAIT.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), resolved->lens.front()) != 0) return fail(fd, "bind");
  if (::listen(fd, SOMAXCONN) != 0) return fail(fd, "listen");
  auto impl = std::make_unique<Impl>();
  if (!impl->waker.Valid()) return fail(fd, "pipe");
  // Ownership passes to impl here; the failures above still had to close fd themselves.
  impl->fd = fd;
  impl->address = LocalName(fd);
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  impl->port = ss.ss_family == AF_INET ? ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port)
                                       : ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
  return std::unique_ptr<TcpListener>(new TcpListener(std::move(impl)));
}

Result<std::shared_ptr<Conn>> TcpListener::Accept(const Context& ctx) {
  Impl& l = *impl_;
  const std::string op = fmt::format("accept tcp {}", l.address);
  {
    std::lock_guard lock(l.mu);
    if (l.closed) return Fail(Error::Context(op, errClosedConn));
    ++l.active;
  }
  // The context gets a waker of its own. The listener's waker stays readable once fired and is
  // shared, so using it here would end the other Accept calls too.
  Waker ctxWaker;
  auto reg = ctx.OnDone([&ctxWaker] { ctxWaker.Wake(); });
  // Preset for the case where Close ends the wait, which leaves the loop without setting a result.
  Result<std::shared_ptr<Conn>> result = Fail(Error::Context(op, errClosedConn));
  for (;;) {
    int fd = ::accept(l.fd, nullptr, nullptr);
    if (fd >= 0) {
      // On Linux an accepted socket does not inherit the listener's non-blocking mode, so it is
      // set here.
      SetNonBlocking(fd);
      int one = 1;
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      auto conn = std::make_shared<PosixConn>(fd);
      if (conn->Valid()) result = std::shared_ptr<Conn>(std::move(conn));
      else result = Fail(SysError(op, errno));
      break;
    }
    int err = errno;
    // ECONNABORTED means that a client gave up before it was accepted. That concerns one
    // connection, not the listener, so the next is tried.
    if (err == EINTR || err == ECONNABORTED) continue;
    if (err != EAGAIN && err != EWOULDBLOCK) {
      result = Fail(SysError(op, err));
      break;
    }
    pollfd p[3] = {{l.fd, POLLIN, 0}, {l.waker.Fd(), POLLIN, 0}, {ctxWaker.Fd(), POLLIN, 0}};
    int rc = ::poll(p, 3, PollTimeout(ctx.Deadline()));
    if (rc < 0 && errno == EINTR) continue;
    if (p[1].revents) break;  // closed
    if (rc == 0 || p[2].revents || ctx.Done()) {
      // The poll can time out at the deadline before the context reports itself done;
      // errDeadlineExceeded covers that gap.
      result = Fail(Error::Context(op, ctx.Done() ? ctx.Err() : errDeadlineExceeded));
      break;
    }
  }
  // Ends the registration before ctxWaker, which the callback refers to, is destroyed.
  reg.Stop();
  std::lock_guard lock(l.mu);
  if (--l.active == 0 && l.closed) l.ReleaseLocked();
  return result;
}

void TcpListener::Close() {
  std::lock_guard lock(impl_->mu);
  if (impl_->closed) return;
  impl_->closed = true;
  // The pipe is never drained, so one call wakes each Accept that is waiting.
  impl_->waker.Wake();
  if (impl_->active == 0) impl_->ReleaseLocked();
}

// The address and port are set once in Listen and stay available after Close.
std::string TcpListener::Address() const { return impl_->address; }
uint16_t TcpListener::Port() const { return impl_->port; }

}  // namespace sc
