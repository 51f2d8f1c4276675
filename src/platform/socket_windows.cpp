// Winsock behind socket.h. Connected sockets move bytes with overlapped
// WSARecv and WSASend, each direction with its own event object, so that a
// reader and a writer never share a wait; a wait that `Shutdown` (through
// the connection's stop event) or the deadline ends cancels its operation
// (CancelIoEx) and keeps whatever the operation had completed. Connecting
// and accepting wait for the socket's network events (WSAEventSelect),
// whose event object a connection drops once it is established. Wakers are
// manual-reset events.
#include "socket_api.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "platform/socket.h"
#include "platform/system_error.h"

namespace sc {

namespace sock {

namespace {

Error Sys(std::string_view op, int code) { return SystemError(op, code); }

HANDLE NewEvent() { return CreateEventW(nullptr, TRUE, FALSE, nullptr); }

}  // namespace

struct Socket::Native {
  SOCKET s = INVALID_SOCKET;
  WSAEVENT netEvent = nullptr;  // network events while connecting or listening
  HANDLE readEvent = nullptr;   // the overlapped receive in progress
  HANDLE writeEvent = nullptr;  // the overlapped send in progress
  HANDLE stopEvent = nullptr;   // set by Shutdown: ends the waits of transfers

  ~Native() {
    if (s != INVALID_SOCKET) closesocket(s);
    for (HANDLE h : {netEvent, readEvent, writeEvent, stopEvent})
      if (h) CloseHandle(h);
  }
};

void Socket::Free(Native* native) { delete native; }

namespace api {
SOCKET NativeOf(const Socket& s) { return s.native().s; }
}  // namespace api


Status Waker::Open() {
  HANDLE h = NewEvent();
  if (!h) return Fail(Sys("event", static_cast<int>(GetLastError())));
  wait_ = reinterpret_cast<intptr_t>(h);
  return Ok();
}

void Waker::Wake() {
  if (wait_ != -1) SetEvent(reinterpret_cast<HANDLE>(wait_));
}

void Waker::Release() {
  if (wait_ != -1) CloseHandle(reinterpret_cast<HANDLE>(wait_));
  wait_ = -1;
}

namespace {

// Waits for the socket's network event object, a waker or the deadline.
Status WaitNetEvent(const Socket::Native& n, Wakers wakers, std::optional<SteadyTime> deadline) {
  HANDLE handles[4] = {n.netEvent};
  DWORD count = 1;
  for (const Waker* w : wakers) handles[count++] = reinterpret_cast<HANDLE>(w->native());
  const int64_t ms = MillisUntil(deadline);
  const DWORD rc = WaitForMultipleObjects(count, handles, FALSE, ms < 0 ? INFINITE : static_cast<DWORD>(ms));
  if (rc == WAIT_OBJECT_0) return Ok();
  if (rc == WAIT_TIMEOUT) return Fail(errWaitDeadline);
  if (rc > WAIT_OBJECT_0 && rc < WAIT_OBJECT_0 + count) return Fail(errWoken);
  return Fail(Sys("wait", static_cast<int>(GetLastError())));
}

// Makes a socket an ordinary blocking one for overlapped transfers, with its
// transfer events, Nagle's algorithm off and no inheritance by children.
// The network event object of the dial is no longer needed and is closed.
Status PrepareForTransfers(Socket::Native& n) {
  WSAEventSelect(n.s, nullptr, 0);
  if (n.netEvent) {
    WSACloseEvent(n.netEvent);
    n.netEvent = nullptr;
  }
  u_long blocking = 0;
  ioctlsocket(n.s, FIONBIO, &blocking);
  SetHandleInformation(reinterpret_cast<HANDLE>(n.s), HANDLE_FLAG_INHERIT, 0);
  BOOL one = TRUE;
  setsockopt(n.s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
  n.readEvent = NewEvent();
  n.writeEvent = NewEvent();
  n.stopEvent = NewEvent();
  if (!n.readEvent || !n.writeEvent || !n.stopEvent) return Fail(Sys("event", static_cast<int>(GetLastError())));
  return Ok();
}

Result<Socket> NewSocket(const Address& address) {
  api::Start();
  const int family = reinterpret_cast<const sockaddr*>(address.bytes.data())->sa_family;
  Socket socket(new Socket::Native);
  Socket::Native* native = &socket.native();
  native->s = WSASocketW(family, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (native->s == INVALID_SOCKET) return Fail(Sys("socket", WSAGetLastError()));
  native->netEvent = WSACreateEvent();
  if (native->netEvent == WSA_INVALID_EVENT) {
    native->netEvent = nullptr;
    return Fail(Sys("event", WSAGetLastError()));
  }
  return socket;
}

// One overlapped receive or send, waited for until it completes, the socket
// is shut down or the deadline passes.
Result<size_t> Transfer(const Socket& s, bool receive, void* data, size_t size,
                        std::optional<SteadyTime> deadline) {
  const Socket::Native& n = s.native();
  const HANDLE event = receive ? n.readEvent : n.writeEvent;
  ResetEvent(event);
  OVERLAPPED ov{};
  ov.hEvent = event;
  WSABUF buf{static_cast<ULONG>(std::min<size_t>(size, INT_MAX)), static_cast<char*>(data)};
  DWORD flags = 0;
  const int rc = receive ? WSARecv(n.s, &buf, 1, nullptr, &flags, &ov, nullptr)
                         : WSASend(n.s, &buf, 1, nullptr, 0, &ov, nullptr);
  Error interrupted;
  if (rc != 0) {
    const int err = WSAGetLastError();
    if (err != WSA_IO_PENDING) return Fail(Sys("", err));
    HANDLE handles[2] = {event, n.stopEvent};
    const int64_t ms = MillisUntil(deadline);
    const DWORD w = WaitForMultipleObjects(2, handles, FALSE, ms < 0 ? INFINITE : static_cast<DWORD>(ms));
    if (w != WAIT_OBJECT_0) {
      interrupted = w == WAIT_TIMEOUT ? errWaitDeadline : errWoken;
      CancelIoEx(reinterpret_cast<HANDLE>(n.s), &ov);
    }
  }
  DWORD done = 0;
  if (!WSAGetOverlappedResult(n.s, &ov, &done, TRUE, &flags)) {
    const int err = WSAGetLastError();
    if (interrupted && err == WSA_OPERATION_ABORTED) return Fail(interrupted);
    return Fail(Sys("", err));
  }
  // Completed, possibly just before the cancel: the bytes moved count.
  return static_cast<size_t>(done);
}

}  // namespace

Result<Socket> Connect(const Address& address, Wakers wakers, std::optional<SteadyTime> deadline) {
  SC_ASSIGN_OR_RETURN(Socket s, NewSocket(address));
  Socket::Native& n = s.native();
  WSAEventSelect(n.s, n.netEvent, FD_CONNECT);  // also makes the socket non-blocking
  if (::connect(n.s, reinterpret_cast<const sockaddr*>(address.bytes.data()), static_cast<int>(address.size)) != 0) {
    if (WSAGetLastError() != WSAEWOULDBLOCK) return Fail(Sys("connect", WSAGetLastError()));
    SC_TRY(WaitNetEvent(n, wakers, deadline));
    WSANETWORKEVENTS happened{};
    WSAEnumNetworkEvents(n.s, n.netEvent, &happened);
    if ((happened.lNetworkEvents & FD_CONNECT) && happened.iErrorCode[FD_CONNECT_BIT] != 0)
      return Fail(Sys("connect", happened.iErrorCode[FD_CONNECT_BIT]));
  }
  SC_TRY(PrepareForTransfers(n));
  return s;
}

Result<Socket> Listen(const Address& address) {
  SC_ASSIGN_OR_RETURN(Socket s, NewSocket(address));
  Socket::Native& n = s.native();
  // Windows lets a second socket bind a port in use unless told otherwise.
  BOOL exclusive = TRUE;
  setsockopt(n.s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&exclusive), sizeof exclusive);
  if (::bind(n.s, reinterpret_cast<const sockaddr*>(address.bytes.data()), static_cast<int>(address.size)) != 0)
    return Fail(Sys("bind", WSAGetLastError()));
  if (::listen(n.s, SOMAXCONN) != 0) return Fail(Sys("listen", WSAGetLastError()));
  WSAEventSelect(n.s, n.netEvent, FD_ACCEPT);  // also makes the socket non-blocking
  return s;
}

Result<Socket> Accept(const Socket& listener, Wakers wakers, std::optional<SteadyTime> deadline) {
  const Socket::Native& l = listener.native();
  for (;;) {
    SOCKET c = ::accept(l.s, nullptr, nullptr);
    if (c != INVALID_SOCKET) {
      Socket accepted(new Socket::Native);
      accepted.native().s = c;
      SC_TRY(PrepareForTransfers(accepted.native()));  // it inherited the listener's event selection
      return accepted;
    }
    const int err = WSAGetLastError();
    if (err == WSAECONNRESET) continue;  // the peer gave up while queued
    if (err != WSAEWOULDBLOCK) return Fail(Sys("", err));
    SC_TRY(WaitNetEvent(l, wakers, deadline));
    WSANETWORKEVENTS happened{};
    WSAEnumNetworkEvents(l.s, l.netEvent, &happened);
  }
}

Result<size_t> Receive(const Socket& s, std::span<uint8_t> buf, std::optional<SteadyTime> deadline,
                       bool /*expectWait*/) {
  // An overlapped receive waits in the same call either way.
  return Transfer(s, true, buf.data(), buf.size(), deadline);
}

Result<size_t> Send(const Socket& s, std::span<const uint8_t> buf, std::optional<SteadyTime> deadline) {
  return Transfer(s, false, const_cast<uint8_t*>(buf.data()), buf.size(), deadline);
}

// A pending overlapped transfer does not end when its socket is shut down,
// so the stop event ends its wait as well; it stays set, so a transfer that
// starts later ends at once too.
void Shutdown(const Socket& s) {
  if (!s.Valid()) return;
  ::shutdown(s.native().s, SD_BOTH);
  if (s.native().stopEvent) SetEvent(s.native().stopEvent);
}

}  // namespace sock

}  // namespace sc
