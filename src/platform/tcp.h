// TCP connections and listeners.
//
// `Conn` is the byte stream the Modbus reader and the command writer talk
// over; `DialTCP` opens one under a Context and `TcpListener` accepts them on
// a loopback address (for the simulators and tests). Native handles never
// leave the platform layer; failures are `Error` values whose texts name the
// operation, the addresses and the cause.
//
// Deadlines: a read or write that has not finished by the connection's
// deadline fails with an error recognised by `Is(err, errIOTimeout)`. A
// deadline already in the past makes every further read and write fail at
// once, until a new deadline is set.
//
// `Close` may be called from any thread at any time, also while another
// thread is blocked in `Read` or `Write`: the blocked call returns at once
// with an error recognised by `Is(err, errClosedConn)` (or `errIOTimeout`
// when the deadline had passed by then), and every later call fails the same
// way. This is what a Context `OnDone` callback uses to abort an exchange.
//
// Descriptors (POSIX systems): a connection holds one, its socket, until it
// is closed and no read or write is in progress. A dial holds up to
// `kDialDescriptors` while it runs (the socket and a pipe that lets the
// Context end the wait). A listener holds its socket and a pipe, and an
// `Accept` waiting on it a pipe of its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace sc {

// "i/o timeout": a read, write or accept ran past its deadline.
extern const Error errIOTimeout;
// "use of closed network connection": the connection or listener was closed.
extern const Error errClosedConn;
// "EOF": the peer closed the stream before any byte of the read arrived.
extern const Error errEOF;
// "unexpected EOF": the peer closed the stream in the middle of `ReadFull`.
extern const Error errUnexpectedEOF;
// "short write": a write made no progress without reporting an error.
extern const Error errShortWrite;

// True for the deadline errors of the platform and of contexts.
bool IsTimeout(const Error& err);

// A bidirectional byte stream. Implementations are safe for one reader, one
// writer and any number of `Close` callers at the same time.
class Conn {
 public:
  virtual ~Conn() = default;

  // Reads at least one byte into `buf` (which must not be empty) and gives
  // the number read.
  virtual Result<size_t> Read(std::span<uint8_t> buf) = 0;
  // Writes some of `buf` and gives the number written (possibly fewer than
  // asked; see `WriteAll`).
  virtual Result<size_t> Write(std::span<const uint8_t> buf) = 0;
  // Sets the deadline of reads and writes; nullopt removes it.
  virtual Status SetDeadline(std::optional<SteadyTime> deadline) = 0;
  // Idempotent; see the header comment.
  virtual void Close() = 0;

  virtual std::string LocalAddress() const = 0;
  virtual std::string RemoteAddress() const = 0;
};

// Reads exactly `buf.size()` bytes: `errEOF` when the stream ended before the
// first byte, `errUnexpectedEOF` when it ended later.
Status ReadFull(Conn& conn, std::span<uint8_t> buf);
// Writes all of `buf`; a write error is returned as it is, a write that
// reports neither progress nor an error gives `errShortWrite`.
Status WriteAll(Conn& conn, std::span<const uint8_t> buf);

// "host:port" split into its parts; an IPv6 host comes in square brackets
// ("[::1]:502") and is given without them.
struct HostPort {
  std::string host;
  std::string port;
};
Result<HostPort> SplitHostPort(std::string_view address);

// How a component opens connections: network ("tcp") and "host:port" (an
// IPv6 host in square brackets). Tests inject their own.
using DialFunc = std::function<Result<std::shared_ptr<Conn>>(
    const Context& ctx, std::string_view network, std::string_view address)>;

// Descriptors a dial holds at most while it runs (see the header comment).
inline constexpr int kDialDescriptors = 3;

// Opens a TCP connection to `address` ("host:port", host a name, an IPv4
// address or a bracketed IPv6 address). Name resolution and each connection
// attempt run under `ctx`: its deadline and cancellation end the dial, which
// then fails wrapping the context's error. `network` is "tcp", "tcp4" or
// "tcp6".
Result<std::shared_ptr<Conn>> DialTCP(const Context& ctx, std::string_view network,
                                      std::string_view address);

// The canonical text of an IP address (IPv4 dotted decimal, IPv6 in the
// shortest RFC 5952 form), or nullopt when `host` is not an IP address.
std::optional<std::string> CanonicalIP(const std::string& host);

// A listening TCP socket. `Accept` may be cut short by `Close` from another
// thread (it then fails with `errClosedConn`).
class TcpListener {
 public:
  // Listens on `address` ("127.0.0.1:0" picks a free port).
  static Result<std::unique_ptr<TcpListener>> Listen(std::string_view address);

  ~TcpListener();
  TcpListener(const TcpListener&) = delete;
  TcpListener& operator=(const TcpListener&) = delete;

  // Waits for the next connection or until `ctx` ends.
  Result<std::shared_ptr<Conn>> Accept(const Context& ctx);
  void Close();

  // "127.0.0.1:40123".
  std::string Address() const;
  uint16_t Port() const;

  struct Impl;

 private:
  explicit TcpListener(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace sc
