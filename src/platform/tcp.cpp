// The TCP layer both systems share; socket_posix.cpp and socket_windows.cpp
// carry out its blocking steps (see socket.h).
#include "platform/tcp.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/socket.h"

namespace sc {

const Error errIOTimeout = Error::New("i/o timeout");
const Error errClosedConn = Error::New("use of closed network connection");
const Error errEOF = Error::New("EOF");
const Error errUnexpectedEOF = Error::New("unexpected EOF");
const Error errShortWrite = Error::New("short write");

bool IsTimeout(const Error& err) { return err.Is(errIOTimeout) || err.Is(errDeadlineExceeded); }

Result<HostPort> SplitHostPort(std::string_view address) {
  auto missing = [&] { return Failf("address {}: missing port in address", address); };
  if (!address.empty() && address.front() == '[') {
    auto close = address.find(']');
    if (close == std::string_view::npos) return Failf("address {}: missing ']' in address", address);
    if (close + 1 >= address.size() || address[close + 1] != ':') return missing();
    return HostPort{std::string(address.substr(1, close - 1)), std::string(address.substr(close + 2))};
  }
  auto colon = address.rfind(':');
  if (colon == std::string_view::npos) return missing();
  if (address.substr(0, colon).find(':') != std::string_view::npos)
    return Failf("address {}: too many colons in address", address);
  return HostPort{std::string(address.substr(0, colon)), std::string(address.substr(colon + 1))};
}

Status ReadFull(Conn& conn, std::span<uint8_t> buf) {
  size_t done = 0;
  while (done < buf.size()) {
    auto n = conn.Read(buf.subspan(done));
    if (!n) {
      if (n.error().Is(errEOF) && done > 0) return Fail(errUnexpectedEOF);
      return Fail(n.error());
    }
    done += *n;
  }
  return Ok();
}

Status WriteAll(Conn& conn, std::span<const uint8_t> buf) {
  size_t done = 0;
  while (done < buf.size()) {
    auto n = conn.Write(buf.subspan(done));
    if (!n) return Fail(n.error());
    if (*n == 0) return Fail(errShortWrite);
    done += *n;
  }
  return Ok();
}

namespace sock {

const Error errWoken = Error::New("wait woken");
const Error errWaitDeadline = Error::New("wait deadline passed");

int64_t MillisUntil(std::optional<SteadyTime> deadline) {
  if (!deadline) return -1;
  const auto left = *deadline - SteadyClock::now();
  if (left <= Duration::zero()) return 0;
  return std::min<int64_t>(std::chrono::ceil<std::chrono::milliseconds>(left).count(), INT32_MAX);
}

}  // namespace sock

namespace {

// "127.0.0.1:502", "[::1]:502"; "?" for an address without IP and port.
std::string FormatAddress(const std::optional<sock::Address>& address) {
  const auto ipPort = address ? sock::Describe(*address) : std::nullopt;
  if (!ipPort) return "?";
  if (ipPort->ip.find(':') != std::string::npos) return fmt::format("[{}]:{}", ipPort->ip, ipPort->port);
  return fmt::format("{}:{}", ipPort->ip, ipPort->port);
}

// A connection over a socket of the system, and nothing else: a close from
// another thread ends a read or write in progress by shutting the socket
// down, so no waker is kept beside it (on POSIX systems one descriptor per
// connection). The socket lives until the connection is closed and no read
// or write is in progress.
class SocketConn final : public Conn {
 public:
  explicit SocketConn(sock::Socket s)
      : s_(std::move(s)),
        local_(FormatAddress(sock::LocalAddress(s_))),
        remote_(FormatAddress(sock::PeerAddress(s_))) {}
  ~SocketConn() override {
    std::lock_guard lock(mu_);
    ReleaseLocked();
  }

  Result<size_t> Read(std::span<uint8_t> buf) override {
    // A read that follows a write is nearly always the wait for the peer's
    // answer, which cannot have come yet.
    const bool answer = wrote_.exchange(false, std::memory_order_relaxed);
    return Io("read", [&](std::optional<SteadyTime> deadline) {
      return sock::Receive(s_, buf, deadline, answer);
    });
  }

  Result<size_t> Write(std::span<const uint8_t> buf) override {
    auto n = Io("write", [&](std::optional<SteadyTime> deadline) { return sock::Send(s_, buf, deadline); });
    if (n && *n > 0) wrote_.store(true, std::memory_order_relaxed);
    return n;
  }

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
    sock::Shutdown(s_);
    if (active_ == 0) ReleaseLocked();
  }

  std::string LocalAddress() const override { return local_; }
  std::string RemoteAddress() const override { return remote_; }

 private:
  std::string OpName(std::string_view op) const { return fmt::format("{} tcp {}->{}", op, local_, remote_); }

  // Why the connection can no longer be used, if it cannot: the deadline
  // takes precedence, so that a Context ending at its deadline and closing
  // the connection still reads as a time-out.
  Error EndedLocked(std::string_view op) const {
    if (deadline_ && SteadyClock::now() >= *deadline_) return Error::Context(OpName(op), errIOTimeout);
    if (closed_) return Error::Context(OpName(op), errClosedConn);
    return Error();
  }

  template <class Transfer>
  Result<size_t> Io(std::string_view op, Transfer transfer) {
    std::optional<SteadyTime> deadline;
    {
      std::lock_guard lock(mu_);
      if (Error e = EndedLocked(op)) return Fail(e);
      ++active_;
      deadline = deadline_;
    }
    auto n = transfer(deadline);
    std::lock_guard lock(mu_);
    if (--active_ == 0 && closed_) ReleaseLocked();
    if (n && (*n > 0 || op != "read")) return n;
    // The end of the stream, or a failed or interrupted wait: a Close from
    // another thread shuts the socket down, which ends the wait, and reports
    // as the close (or the deadline).
    if (Error e = EndedLocked(op)) return Fail(e);
    if (n) return Fail(errEOF);
    // A wait that timed out a hair before the deadline by the clock's
    // reading: the deadline has passed for every practical purpose.
    if (n.error().Is(sock::errWaitDeadline) || n.error().Is(sock::errWoken))
      return Fail(Error::Context(OpName(op), errIOTimeout));
    return Fail(Error::Context(OpName(op), n.error()));
  }

  void ReleaseLocked() { s_.Close(); }

  sock::Socket s_;
  const std::string local_;
  const std::string remote_;

  mutable std::mutex mu_;
  bool closed_ = false;
  int active_ = 0;  // reads and writes in progress
  std::optional<SteadyTime> deadline_;
  std::atomic<bool> wrote_{false};  // the last completed operation was a write
};

std::shared_ptr<Conn> NewConn(sock::Socket s) { return std::make_shared<SocketConn>(std::move(s)); }

sock::Family FamilyOf(std::string_view network) {
  if (network == "tcp4") return sock::Family::kIPv4;
  if (network == "tcp6") return sock::Family::kIPv6;
  return sock::Family::kAny;
}

// The system's resolver cannot be interrupted, so a lookup of a name runs
// on its own thread and is abandoned (left to finish in the background)
// when `ctx` ends first. IP texts need no lookup and are converted at once.
Result<std::vector<sock::Address>> Resolve(const Context& ctx, const HostPort& hp, sock::Family family) {
  if (CanonicalIP(hp.host)) return sock::Lookup(hp.host, hp.port, family);
  struct Lookup {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<Result<std::vector<sock::Address>>> result;
  };
  auto lookup = std::make_shared<Lookup>();
  std::thread([lookup, hp, family] {
    auto r = sock::Lookup(hp.host, hp.port, family);
    std::lock_guard lock(lookup->mu);
    lookup->result = std::move(r);
    lookup->cv.notify_all();
  }).detach();
  auto reg = ctx.OnDone([lookup] {
    std::lock_guard lock(lookup->mu);
    lookup->cv.notify_all();
  });
  std::unique_lock lock(lookup->mu);
  lookup->cv.wait(lock, [&] { return lookup->result.has_value() || ctx.Done(); });
  if (lookup->result) return std::move(*lookup->result);
  return Fail(ctx.Err());
}

// One connection attempt under `ctx`: the connected socket, or an error
// (the context's error when `ctx` ended first). The waker that lets `ctx`
// end the wait lives only as long as the attempt.
Result<sock::Socket> ConnectOne(const Context& ctx, const sock::Address& address) {
  sock::Waker waker;
  SC_TRY(waker.Open());
  auto reg = ctx.OnDone([&waker] { waker.Wake(); });
  auto s = sock::Connect(address, {&waker}, ctx.Deadline());
  reg.Stop();
  if (!s) {
    if (ctx.Done()) return Fail(ctx.Err());
    if (s.error().Is(sock::errWoken) || s.error().Is(sock::errWaitDeadline)) return Fail(errDeadlineExceeded);
    return s;
  }
  if (ctx.Done()) return Fail(ctx.Err());
  return s;
}

}  // namespace

Result<std::shared_ptr<Conn>> DialTCP(const Context& ctx, std::string_view network, std::string_view address) {
  auto wrap = [&](const Error& e) { return Fail(Error::Context(fmt::format("dial tcp {}", address), e)); };
  if (network != "tcp" && network != "tcp4" && network != "tcp6")
    return Failf("dial {} {}: unknown network {}", network, address, network);
  if (ctx.Done()) return wrap(ctx.Err());
  auto hp = SplitHostPort(address);
  if (!hp) return Fail(hp.error());
  auto resolved = Resolve(ctx, *hp, FamilyOf(network));
  if (!resolved) return wrap(resolved.error());
  Error last = Error::New("no suitable address found");
  for (const auto& addr : *resolved) {
    auto s = ConnectOne(ctx, addr);
    if (s) return NewConn(std::move(*s));
    last = s.error();
    if (ctx.Done()) break;
  }
  return wrap(last);
}

struct TcpListener::Impl {
  sock::Socket s;
  sock::Waker waker;  // fired by Close
  std::string address;
  uint16_t port = 0;
  std::mutex mu;
  bool closed = false;
  int active = 0;  // accepts in progress

  void ReleaseLocked() {
    s.Close();
    waker.Release();
  }
};

TcpListener::TcpListener(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

TcpListener::~TcpListener() {
  Close();
  std::lock_guard lock(impl_->mu);
  impl_->ReleaseLocked();
}

Result<std::unique_ptr<TcpListener>> TcpListener::Listen(std::string_view address) {
  auto wrap = [&](const Error& e) { return Fail(Error::Context(fmt::format("listen tcp {}", address), e)); };
  auto hp = SplitHostPort(address);
  if (!hp) return Fail(hp.error());
  auto resolved = sock::Lookup(hp->host, hp->port, sock::Family::kAny);
  if (!resolved) return wrap(resolved.error());
  if (resolved->empty()) return wrap(Error::New("no suitable address found"));
  auto impl = std::make_unique<Impl>();
  if (Status st = impl->waker.Open(); !st) return wrap(st.error());
  auto s = sock::Listen(resolved->front());
  if (!s) return wrap(s.error());
  impl->s = std::move(*s);
  const auto local = sock::LocalAddress(impl->s);
  impl->address = FormatAddress(local);
  const auto ipPort = local ? sock::Describe(*local) : std::nullopt;
  impl->port = ipPort ? ipPort->port : 0;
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
  Result<std::shared_ptr<Conn>> result = Fail(Error::Context(op, errClosedConn));
  sock::Waker ctxWaker;
  if (Status st = ctxWaker.Open(); !st) {
    result = Fail(Error::Context(op, st.error()));
  } else {
    auto reg = ctx.OnDone([&ctxWaker] { ctxWaker.Wake(); });
    auto s = sock::Accept(l.s, {&l.waker, &ctxWaker}, ctx.Deadline());
    reg.Stop();
    if (s) {
      result = NewConn(std::move(*s));
    } else if (s.error().Is(sock::errWoken) || s.error().Is(sock::errWaitDeadline)) {
      std::lock_guard lock(l.mu);
      if (!l.closed) result = Fail(Error::Context(op, ctx.Done() ? ctx.Err() : errDeadlineExceeded));
    } else {
      result = Fail(Error::Context(op, s.error()));
    }
  }
  std::lock_guard lock(l.mu);
  if (--l.active == 0 && l.closed) l.ReleaseLocked();
  return result;
}

void TcpListener::Close() {
  std::lock_guard lock(impl_->mu);
  if (impl_->closed) return;
  impl_->closed = true;
  impl_->waker.Wake();
  if (impl_->active == 0) impl_->ReleaseLocked();
}

std::string TcpListener::Address() const { return impl_->address; }
uint16_t TcpListener::Port() const { return impl_->port; }

}  // namespace sc
