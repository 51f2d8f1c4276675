// Winsock behind tcp.h: non-blocking sockets whose network events are
// signalled on an event object (WSAEventSelect), and a second, manual-reset
// event per socket that Close or a Context ending sets to wake a blocked
// wait.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/tcp.h"

#pragma comment(lib, "ws2_32.lib")

namespace sc {
namespace {

// Winsock must be started before any socket call. The static initializer runs once even with
// several threads, and CanonicalIP, DialTCP and Listen call this first.
void EnsureWinsock() {
  static const bool started = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  (void)started;
}

Error SysError(std::string_view op, int err) {
  char* text = nullptr;
  // FormatMessageA allocates the text itself, hence the LocalFree below. IGNORE_INSERTS is needed
  // because no arguments are passed for placeholders in a message.
  FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                 static_cast<DWORD>(err), MAKELANGID(LANG_ENGLISH, SUBLANG_DEFAULT), reinterpret_cast<char*>(&text),
                 0, nullptr);
  // A code without a system text still gives a usable message, such as "error 12345".
  std::string message = text ? text : fmt::format("error {}", err);
  if (text) LocalFree(text);
  // System messages end in a full stop and a line break, which would spoil a longer error line:
  // "Access is denied.\r\n" ends up as "access is denied".
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r' || message.back() == '.'))
    message.pop_back();
  if (!message.empty() && message[0] >= 'A' && message[0] <= 'Z') message[0] = static_cast<char>(message[0] - 'A' + 'a');
  return Error::New(fmt::format("{}: {}", op, message));
}

// Ports are in network byte order, hence ntohs. IPv6 hosts are bracketed to set the port's colon
// apart, as in "[::1]:443"; an unknown family gives "?".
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

std::string LocalName(SOCKET s) {
  sockaddr_storage ss{};
  int len = sizeof ss;
  if (getsockname(s, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "?";
  return FormatSockaddr(ss);
}

// The socket must be connected, or getpeername fails and the name is "?".
std::string PeerName(SOCKET s) {
  sockaddr_storage ss{};
  int len = sizeof ss;
  if (getpeername(s, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "?";
  return FormatSockaddr(ss);
}

// Rounds up so that a wait does not end before its deadline: 1.2 ms left gives 2. A passed
// deadline gives 0, a check without blocking, and the INT_MAX cap keeps a long wait below
// WSA_INFINITE.
DWORD WaitTimeout(std::optional<SteadyTime> deadline) {
  if (!deadline) return WSA_INFINITE;
  auto left = *deadline - SteadyClock::now();
  if (left <= Duration::zero()) return 0;
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return static_cast<DWORD>(std::min<int64_t>(ms, INT_MAX));
}

// Waits for one of `events` on socket `s` (registered on `netEvent`) or for
// `wake`; true when the socket is ready.
bool WaitReady(SOCKET s, WSAEVENT netEvent, long events, HANDLE wake, std::optional<SteadyTime> deadline) {
  // Registering signals the event at once if the condition already holds, so data arriving between
  // the failed call and this line is not missed. FD_CLOSE is added so that the peer closing ends
  // the wait too.
  WSAEventSelect(s, netEvent, events | FD_CLOSE);
  WSAEVENT handles[2] = {netEvent, wake};
  // FALSE waits for either handle. If both are signalled the lower index is returned, so a ready
  // socket takes precedence over the wake event.
  DWORD rc = WSAWaitForMultipleEvents(2, handles, FALSE, WaitTimeout(deadline), FALSE);
  WSANETWORKEVENTS happened{};
  // Clears the recorded events and resets netEvent. It is a manual-reset event, so without this
  // the next wait would return immediately.
  WSAEnumNetworkEvents(s, netEvent, &happened);
  // A time-out and a wake both give false; the caller tells them apart from its own state.
  return rc == WSA_WAIT_EVENT_0;
}

// A connection that can be closed while Read or Write is blocked in another thread. Io counts
// operations in active_; Close shuts the socket down and sets wake_, and the handles are released
// by Close or by the last operation to finish.
class WinConn final : public Conn {
 public:
  // Takes ownership of s. The wake event is manual-reset and starts unsignalled. The addresses are
  // stored now because error texts still use them once the socket is closed.
  explicit WinConn(SOCKET s)
      : s_(s), netEvent_(WSACreateEvent()), wake_(CreateEventW(nullptr, TRUE, FALSE, nullptr)),
        local_(LocalName(s)), remote_(PeerName(s)) {}
  ~WinConn() override {
    std::lock_guard lock(mu_);
    ReleaseLocked();
  }

  Result<size_t> Read(std::span<uint8_t> buf) override {
    return Io("read", FD_READ, [&] {
      // recv takes an int length, so a larger buffer is cut to INT_MAX and the call simply reads
      // less than was asked for.
      return ::recv(s_, reinterpret_cast<char*>(buf.data()), static_cast<int>(std::min<size_t>(buf.size(), INT_MAX)), 0);
    });
  }

  Result<size_t> Write(std::span<const uint8_t> buf) override {
    return Io("write", FD_WRITE, [&] {
      // May accept only part of the buffer; the count returned tells the caller how much is left
      // to send.
      return ::send(s_, reinterpret_cast<const char*>(buf.data()),
                    static_cast<int>(std::min<size_t>(buf.size(), INT_MAX)), 0);
    });
  }

  // A wait in progress keeps the deadline it copied at its start; the new one applies to later
  // operations. An empty value removes the limit.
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
    ::shutdown(s_, SD_BOTH);
    // Being manual-reset, the event stays set, so a blocked Read and a blocked Write both see it.
    SetEvent(wake_);
    // With operations still running the handles must stay open, as they are using them; the last
    // one then releases them in Io.
    if (active_ == 0) ReleaseLocked();
  }

  std::string LocalAddress() const override { return local_; }
  std::string RemoteAddress() const override { return remote_; }

 private:
  std::string OpName(std::string_view op) const { return fmt::format("{} tcp {}->{}", op, local_, remote_); }

  // Call with mu_ held. The deadline is tested first, so a connection closed because its time ran
  // out reports a time-out rather than a close. An empty Error means that neither applies.
  Error EndedLocked(std::string_view op) const {
    if (deadline_ && SteadyClock::now() >= *deadline_) return Error::Context(OpName(op), errIOTimeout);
    if (closed_) return Error::Context(OpName(op), errClosedConn);
    return Error();
  }

  // Runs one operation: checks that the connection has not ended, counts itself in and copies the
  // deadline under the lock, then works without the lock so that Close can get in.
  template <class Call>
  Result<size_t> Io(std::string_view op, long events, Call call) {
    std::optional<SteadyTime> deadline;
    {
      std::lock_guard lock(mu_);
      // Returning here, before active_ is raised, keeps the count balanced.
      if (Error e = EndedLocked(op)) return Fail(e);
      ++active_;
      deadline = deadline_;
    }
    auto result = IoLoop(op, events, call, deadline);
    std::lock_guard lock(mu_);
    // Completes a Close that found operations running: the one that brings the count from 1 to 0
    // releases the handles.
    if (--active_ == 0 && closed_) ReleaseLocked();
    return result;
  }

  // Tries the call first and waits only on WSAEWOULDBLOCK. After a successful wait it tries again,
  // since the socket may turn out not to be ready after all.
  template <class Call>
  Result<size_t> IoLoop(std::string_view op, long events, Call call, std::optional<SteadyTime> deadline) {
    for (;;) {
      int n = call();
      if (n > 0) return static_cast<size_t>(n);
      // Sending an empty buffer gives 0, which is a normal result and not the end of a stream.
      if (n == 0 && events != FD_READ) return size_t{0};
      // A zero count carries no error code, so err becomes 0. That differs from WSAEWOULDBLOCK and
      // leads into the branch below, which reports errEOF unless the connection was closed or
      // timed out.
      int err = n == 0 ? 0 : WSAGetLastError();
      if (err != WSAEWOULDBLOCK) {
        std::lock_guard lock(mu_);
        // A local Close makes recv return 0 or fail; this reports the close instead of an end of
        // stream or a socket error.
        if (Error e = EndedLocked(op)) return Fail(e);
        if (n == 0) return Fail(errEOF);
        return Fail(SysError(OpName(op), err));
      }
      if (!WaitReady(s_, netEvent_, events, wake_, deadline)) {
        std::lock_guard lock(mu_);
        if (Error e = EndedLocked(op)) return Fail(e);
        // Reached when the wait ended although neither the deadline nor a close shows in the
        // state, for example when the timer ran out marginally early; it counts as a time-out.
        return Fail(Error::Context(OpName(op), errIOTimeout));
      }
    }
  }

  // Call with mu_ held and no operation running. Each handle is set back to its empty value, so
  // the destructor may run this again after Close has done so.
  void ReleaseLocked() {
    if (s_ != INVALID_SOCKET) closesocket(s_);
    s_ = INVALID_SOCKET;
    if (netEvent_ != WSA_INVALID_EVENT) WSACloseEvent(netEvent_);
    netEvent_ = WSA_INVALID_EVENT;
    if (wake_) CloseHandle(wake_);
    wake_ = nullptr;
  }

  // IoLoop uses the socket and both events without the lock; a non-zero active_ is what keeps them
  // open meanwhile.
  SOCKET s_;
  WSAEVENT netEvent_;
  HANDLE wake_;
  const std::string local_;
  const std::string remote_;

  // Guards closed_, active_ and deadline_, and the release of the handles.
  mutable std::mutex mu_;
  bool closed_ = false;
  int active_ = 0;
  std::optional<SteadyTime> deadline_;
};

// lens[i] belongs to addrs[i]; the two lists are filled in step. The lengths are int because
// connect and bind take int here.
struct Resolved {
  std::vector<sockaddr_storage> addrs;
  std::vector<int> lens;
};

// Blocks for as long as the lookup takes. SOCK_STREAM avoids repeats of an address for other
// socket types, and AI_NUMERICSERV accepts only a numeric port.
Result<Resolved> ResolveNow(const HostPort& hp, int family) {
  addrinfo hints{};
  hints.ai_family = family;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* res = nullptr;
  int rc = getaddrinfo(hp.host.c_str(), hp.port.c_str(), &hints, &res);
  // On Windows getaddrinfo returns a Winsock error code, so SysError can turn it into text.
  if (rc != 0) return Fail(SysError(fmt::format("lookup {}", hp.host), rc));
  Resolved out;
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    sockaddr_storage ss{};
    // Copied because the list is freed below; sockaddr_storage has room for both IP families.
    std::memcpy(&ss, ai->ai_addr, ai->ai_addrlen);
    out.addrs.push_back(ss);
    out.lens.push_back(static_cast<int>(ai->ai_addrlen));
  }
  freeaddrinfo(res);
  return out;
}

// getaddrinfo cannot be interrupted: a lookup runs on its own thread and is
// abandoned when `ctx` ends first.
Result<Resolved> Resolve(const Context& ctx, const HostPort& hp, int family) {
  // Held through a shared_ptr by the thread, the callback and the waiter, so it outlives this call
  // if the lookup is abandoned.
  struct Lookup {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<Result<Resolved>> result;
  };
  auto lookup = std::make_shared<Lookup>();
  // Copies hp, as the caller's object may be destroyed while a detached lookup is still running.
  std::thread([lookup, hp, family] {
    auto r = ResolveNow(hp, family);
    std::lock_guard lock(lookup->mu);
    lookup->result = std::move(r);
    lookup->cv.notify_all();
  }).detach();
  // Locking before notifying keeps the signal from being lost between the waiter's check and its
  // sleep. The registration is made before the waiter takes the lock, because the callback needs
  // the same mutex.
  auto reg = ctx.OnDone([lookup] {
    std::lock_guard lock(lookup->mu);
    lookup->cv.notify_all();
  });
  std::unique_lock lock(lookup->mu);
  lookup->cv.wait(lock, [&] { return lookup->result.has_value() || ctx.Done(); });
  // A result that has arrived is used even if the context has ended too.
  if (lookup->result) return std::move(*lookup->result);
  return Fail(ctx.Err());
}

void SetNonBlocking(SOCKET s) {
  u_long on = 1;
  ioctlsocket(s, FIONBIO, &on);
}

// Makes one connection attempt and gives a non-blocking socket that the caller owns. On failure
// the socket is closed; when the context ended first, its error is returned.
Result<SOCKET> ConnectOne(const Context& ctx, const sockaddr_storage& addr, int len) {
  SOCKET s = ::socket(addr.ss_family, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) return Fail(SysError("socket", WSAGetLastError()));
  SetNonBlocking(s);
  auto fail = [&](Error e) {
    closesocket(s);
    return Result<SOCKET>(Fail(std::move(e)));
  };
  if (::connect(s, reinterpret_cast<const sockaddr*>(&addr), len) != 0) {
    // WSAEWOULDBLOCK is the usual answer of a non-blocking connect and means that the attempt is
    // under way.
    if (WSAGetLastError() != WSAEWOULDBLOCK) return fail(SysError("connect", WSAGetLastError()));
    WSAEVENT netEvent = WSACreateEvent();
    HANDLE wake = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    auto reg = ctx.OnDone([wake] { SetEvent(wake); });
    WSAEventSelect(s, netEvent, FD_CONNECT);
    WSAEVENT handles[2] = {netEvent, wake};
    DWORD rc = WSAWaitForMultipleEvents(2, handles, FALSE, WaitTimeout(ctx.Deadline()), FALSE);
    WSANETWORKEVENTS happened{};
    WSAEnumNetworkEvents(s, netEvent, &happened);
    // The callback holds the raw wake handle, so its registration must end before that handle is
    // closed below.
    reg.Stop();
    // Removes the link to netEvent before that event is closed. The socket stays non-blocking, and
    // WinConn later registers its own event.
    WSAEventSelect(s, nullptr, 0);
    WSACloseEvent(netEvent);
    CloseHandle(wake);
    if (rc != WSA_WAIT_EVENT_0) return fail(ctx.Done() ? ctx.Err() : errDeadlineExceeded);
    // FD_CONNECT is signalled for failure as well as success; the code stored with it is 0 only if
    // the connection was made.
    if (happened.iErrorCode[FD_CONNECT_BIT] != 0) return fail(SysError("connect", happened.iErrorCode[FD_CONNECT_BIT]));
  }
  // Covers a context that ended just as the connection succeeded: the socket is closed instead of
  // returned.
  if (ctx.Done()) return fail(ctx.Err());
  BOOL one = TRUE;
  // Disables Nagle's algorithm so that small writes are not held back until earlier data is
  // acknowledged.
  setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
  return s;
}

}  // namespace

// Brings different spellings of an address to one form, so "0:0:0:0:0:0:0:1" gives "::1"; a host
// name gives nullopt. Winsock has to be started first because inet_pton depends on it.
std::optional<std::string> CanonicalIP(const std::string& host) {
  unsigned char bin[16] = {};
  char text[INET6_ADDRSTRLEN] = {};
  EnsureWinsock();
  for (int family : {AF_INET, AF_INET6}) {
    if (inet_pton(family, host.c_str(), bin) == 1 && inet_ntop(family, bin, text, sizeof text) != nullptr)
      return std::string(text);
  }
  return std::nullopt;
}

// Checks the network name and the context, resolves the host, then tries the addresses in order
// until one connects. The last attempt's error is returned if none does.
Result<std::shared_ptr<Conn>> DialTCP(const Context& ctx, std::string_view network, std::string_view address) {
  EnsureWinsock();
  auto wrap = [&](const Error& e) { return Fail(Error::Context(fmt::format("dial tcp {}", address), e)); };
  if (network != "tcp" && network != "tcp4" && network != "tcp6")
    return Failf("dial {} {}: unknown network {}", network, address, network);
  if (ctx.Done()) return wrap(ctx.Err());
  auto hp = SplitHostPort(address);
  if (!hp) return Fail(hp.error());
  const int family = network == "tcp4" ? AF_INET : network == "tcp6" ? AF_INET6 : AF_UNSPEC;
  auto resolved = Resolve(ctx, *hp, family);
  if (!resolved) return wrap(resolved.error());
  // Kept only if the lookup returned an empty list; any failed attempt overwrites it.
  Error last = Error::New("no suitable address found");
  for (size_t i = 0; i < resolved->addrs.size(); ++i) {
    auto s = ConnectOne(ctx, resolved->addrs[i], resolved->lens[i]);
    if (s) return std::shared_ptr<Conn>(std::make_shared<WinConn>(*s));
    last = s.error();
    // Further attempts would be refused by ConnectOne once the context has ended.
    if (ctx.Done()) break;
  }
  return wrap(last);
}

// Follows the same rule as WinConn: closed and active decide, under mu, whether Close or the last
// Accept to leave releases the handles.
struct TcpListener::Impl {
  SOCKET s = INVALID_SOCKET;
  WSAEVENT netEvent = WSA_INVALID_EVENT;
  HANDLE wake = nullptr;
  std::string address;
  uint16_t port = 0;
  std::mutex mu;
  bool closed = false;
  int active = 0;

  void ReleaseLocked() {
    if (s != INVALID_SOCKET) closesocket(s);
    s = INVALID_SOCKET;
    if (netEvent != WSA_INVALID_EVENT) WSACloseEvent(netEvent);
    netEvent = WSA_INVALID_EVENT;
    if (wake) CloseHandle(wake);
    wake = nullptr;
  }
};

TcpListener::TcpListener(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// The release here does not look at active, so Accept must have returned in all threads before the
// listener is destroyed.
TcpListener::~TcpListener() {
  Close();
  std::lock_guard lock(impl_->mu);
  impl_->ReleaseLocked();
}

Result<std::unique_ptr<TcpListener>> TcpListener::Listen(std::string_view address) {
  EnsureWinsock();
  auto hp = SplitHostPort(address);
  if (!hp) return Fail(hp.error());
  // No context is taken, so a host name lookup blocks until it finishes.
  auto resolved = ResolveNow(*hp, AF_UNSPEC);
  if (!resolved || resolved->addrs.empty())
    return Fail(Error::Context(fmt::format("listen tcp {}", address), ErrorOf(resolved)));
  const auto& addr = resolved->addrs.front();
  SOCKET s = ::socket(addr.ss_family, SOCK_STREAM, IPPROTO_TCP);
  auto fail = [&](std::string_view op) {
    // Read before closesocket, which may replace the last error.
    int err = WSAGetLastError();
    if (s != INVALID_SOCKET) closesocket(s);
    return Fail(SysError(fmt::format("listen tcp {}: {}", address, op), err));
  };
  if (s == INVALID_SOCKET) return fail("socket");
  BOOL exclusive = TRUE;
  // Keeps another socket from binding the same address and port while this one is open; it has to
  // be set before bind.
  setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&exclusive), sizeof exclusive);
  SetNonBlocking(s);
  if (::bind(s, reinterpret_cast<const sockaddr*>(&addr), resolved->lens.front()) != 0) return fail("bind");
  if (::listen(s, SOMAXCONN) != 0) return fail("listen");
  auto impl = std::make_unique<Impl>();
  // From here impl owns the socket, and the fail helper is no longer used.
  impl->s = s;
  impl->netEvent = WSACreateEvent();
  impl->wake = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  // Asked of the socket rather than taken from the argument, so that with port 0 the port chosen
  // by the system is shown.
  impl->address = LocalName(s);
  sockaddr_storage ss{};
  int len = sizeof ss;
  getsockname(s, reinterpret_cast<sockaddr*>(&ss), &len);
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
  // Each call has its own context event. The listener's wake event is shared and stays set, so
  // using it for one context would stop the other Accept calls as well.
  HANDLE ctxWake = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  auto reg = ctx.OnDone([ctxWake] { SetEvent(ctxWake); });
  // The result if Close wakes the wait, since that path leaves the loop without assigning one.
  Result<std::shared_ptr<Conn>> result = Fail(Error::Context(op, errClosedConn));
  for (;;) {
    SOCKET c = ::accept(l.s, nullptr, nullptr);
    if (c != INVALID_SOCKET) {
      // An accepted socket inherits the listener's event selection; clear it
      // before making it an ordinary non-blocking connection.
      WSAEventSelect(c, nullptr, 0);
      SetNonBlocking(c);
      BOOL one = TRUE;
      setsockopt(c, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
      result = std::shared_ptr<Conn>(std::make_shared<WinConn>(c));
      break;
    }
    int err = WSAGetLastError();
    if (err != WSAEWOULDBLOCK) {
      result = Fail(SysError(op, err));
      break;
    }
    // A client that is already queued signals the event at once, so one that arrived after the
    // failed accept is still noticed.
    WSAEventSelect(l.s, l.netEvent, FD_ACCEPT);
    WSAEVENT handles[3] = {l.netEvent, l.wake, ctxWake};
    DWORD rc = WSAWaitForMultipleEvents(3, handles, FALSE, WaitTimeout(ctx.Deadline()), FALSE);
    WSANETWORKEVENTS happened{};
    WSAEnumNetworkEvents(l.s, l.netEvent, &happened);
    if (rc == WSA_WAIT_EVENT_0 + 1) break;  // closed
    // Covers the context's event and a time-out. The timer may expire before the context counts as
    // done, in which case errDeadlineExceeded is given.
    if (rc != WSA_WAIT_EVENT_0) {
      result = Fail(Error::Context(op, ctx.Done() ? ctx.Err() : errDeadlineExceeded));
      break;
    }
  }
  // The callback sets ctxWake, so it is unregistered before the handle is closed.
  reg.Stop();
  CloseHandle(ctxWake);
  std::lock_guard lock(l.mu);
  if (--l.active == 0 && l.closed) l.ReleaseLocked();
  return result;
}

void TcpListener::Close() {
  std::lock_guard lock(impl_->mu);
  if (impl_->closed) return;
  impl_->closed = true;
  // The event is manual-reset and is not cleared, so it wakes each waiting Accept and not just
  // one.
  SetEvent(impl_->wake);
  if (impl_->active == 0) impl_->ReleaseLocked();
}

// Fixed by Listen and not touched by ReleaseLocked, so the address and port can still be read
// after Close.
std::string TcpListener::Address() const { return impl_->address; }
uint16_t TcpListener::Port() const { return impl_->port; }

}  // namespace sc
