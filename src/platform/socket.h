// The operating system's TCP sockets, as thin as the TCP layer needs them.
//
// tcp.cpp holds everything both systems share: connections with their
// deadlines and close rules, dialing and name lookup under a Context, the
// listener, address texts. socket_posix.cpp (non-blocking sockets, poll and
// a pipe to wake a wait) and socket_windows.cpp (overlapped Winsock I/O and
// event objects) only carry out the blocking steps below. Nothing outside
// the platform layer includes this header.
//
// Every blocking step waits until it is done, one of the given wakers fires
// (`errWoken`) or the deadline passes (`errWaitDeadline`); other failures
// are the system's own, with texts such as "connect: connection refused".
// A transfer on a connection (`Receive`, `Send`) is ended early by
// `Shutdown` instead, so that an established connection needs no waker: on
// POSIX systems a connection holds exactly one descriptor, and a waker's
// pipe exists only while a dial or an accept waits.
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace sc::sock {

// A wait ended because a waker fired.
extern const Error errWoken;
// A wait ended because its deadline passed.
extern const Error errWaitDeadline;

// Milliseconds to wait for `deadline`: -1 without one, 0 once it has
// passed, otherwise rounded up so that a wait never ends before it.
int64_t MillisUntil(std::optional<SteadyTime> deadline);

// A socket address as the system's functions take it.
struct Address {
  alignas(8) std::array<uint8_t, 128> bytes{};
  uint32_t size = 0;
};

enum class Family { kAny, kIPv4, kIPv6 };

// Resolves a host name or IP text and a numeric port; blocks (the system's
// resolver cannot be interrupted).
Result<std::vector<Address>> Lookup(const std::string& host, const std::string& port, Family family);

// The IP text (no brackets) and port of an IPv4 or IPv6 address.
struct IPPort {
  std::string ip;
  uint16_t port = 0;
};
std::optional<IPPort> Describe(const Address& address);

// Lets another thread end the waits it is given to (connecting and
// accepting). Once woken it stays so. `Wake` and `Release` must not race
// with each other (callers hold the lock of the object that owns the
// waker). On POSIX systems it holds two descriptors (a pipe) while open.
class Waker {
 public:
  Waker() = default;
  ~Waker() { Release(); }
  Waker(const Waker&) = delete;
  Waker& operator=(const Waker&) = delete;

  // Creates the system objects; an error names what could not be made.
  Status Open();
  void Wake();
  // Frees the system objects; later wakes do nothing.
  void Release();
  intptr_t native() const { return wait_; }

 private:
  intptr_t wait_ = -1;    // the pipe's read end, or the event handle
  intptr_t signal_ = -1;  // the pipe's write end (POSIX only)
};

using Wakers = std::initializer_list<const Waker*>;

// A connected or listening socket. Safe for one receiver, one sender and
// `Shutdown` at the same time; `Close` only once no operation is running.
// A connection holds one descriptor on POSIX systems; on Windows its socket
// and the three events of its transfers (one per direction, and the one
// `Shutdown` sets).
class Socket {
 public:
  struct Native;  // the system's socket and what waiting on it needs
  Socket() = default;
  // Takes ownership of `native`.
  explicit Socket(Native* native) : native_(native, &Free) {}

  bool Valid() const { return native_ != nullptr; }
  Native& native() const { return *native_; }
  // Frees the socket (idempotent).
  void Close() { native_.reset(); }

 private:
  static void Free(Native* native);
  std::unique_ptr<Native, void (*)(Native*)> native_{nullptr, &Free};
};

// Opens a TCP connection with Nagle's algorithm off.
Result<Socket> Connect(const Address& address, Wakers wakers, std::optional<SteadyTime> deadline);
// A listening socket bound to `address`; errors name the failed step
// ("bind: address already in use").
Result<Socket> Listen(const Address& address);
// The next connection on `listener`, with Nagle's algorithm off.
Result<Socket> Accept(const Socket& listener, Wakers wakers, std::optional<SteadyTime> deadline);
// Receives at least one byte; 0 means the peer ended the stream.
// `expectWait`: nothing can have arrived yet (the read follows the caller's
// own request), so the receive waits first (on POSIX it sleeps in the
// receive itself) rather than trying at once.
// A receive or send waiting on the socket ends early once the socket is shut
// down (`Shutdown`, from any thread): a receive then sees the end of the
// stream or fails, a send fails.
Result<size_t> Receive(const Socket& s, std::span<uint8_t> buf, std::optional<SteadyTime> deadline,
                       bool expectWait = false);
// Sends some of `buf` (at least one byte unless it fails).
Result<size_t> Send(const Socket& s, std::span<const uint8_t> buf, std::optional<SteadyTime> deadline);
// Ends both directions of a connection; transfers in progress or later fail
// or see the end of the stream. Safe while another thread receives or
// sends.
void Shutdown(const Socket& s);

std::optional<Address> LocalAddress(const Socket& s);
std::optional<Address> PeerAddress(const Socket& s);

}  // namespace sc::sock
