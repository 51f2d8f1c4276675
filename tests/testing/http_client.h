// A tiny blocking HTTP/1.1 client for tests: sends raw request text to a
// loopback address and reads one response.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace sc {
class Conn;
}  // namespace sc

namespace sc::testing {

struct RawResponse {
  int status = 0;
  std::string head;  // status line and headers
  std::string body;
  bool ok = false;   // a complete response was read
};

// Sends `request` verbatim to "127.0.0.1:port" and reads one response
// (Content-Length framed) within `timeoutMs`.
RawResponse SendRaw(int port, const std::string& request, int timeoutMs = 5000);

// GET `path` with the given Host header (defaults to 127.0.0.1:port).
RawResponse Get(int port, const std::string& path, const std::string& host = "");

// One client connection whose every step the test controls: what is sent
// and when, and whether and when the server answers or hangs up.
class RawConnection {
 public:
  using Clock = std::chrono::steady_clock;
  explicit RawConnection(int port);
  ~RawConnection();
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  bool connected() const { return conn_ != nullptr; }
  // When the connection was begun: no later than the server can have taken
  // it (a connect that returns late must not make the server look early).
  Clock::time_point start() const { return start_; }
  // Sends all of `bytes`; false when the connection refused them.
  bool Send(std::string_view bytes);
  // Reads until `until` unless the server closes the connection first;
  // false once it has closed. A client that waits through this between its
  // steps sees a close the moment it happens.
  bool ReadUntil(Clock::time_point until);
  // Reads until the server closes the connection and gives the time from
  // `start()` to the moment the close was read; nullopt when it is still
  // open after `bound`. Whatever arrived meanwhile is in `received()`.
  std::optional<std::chrono::milliseconds> AwaitClose(std::chrono::milliseconds bound);
  // Reads one response (framed by Content-Length) within `bound`.
  RawResponse ReadResponse(std::chrono::milliseconds bound);
  // Every byte read so far and not yet taken as a response.
  const std::string& received() const { return data_; }

 private:
  // Reads once, waiting at most until `deadline`; false on time-out, end
  // of stream or error (`closed_` then says which).
  bool ReadSome(Clock::time_point deadline);
  Clock::time_point start_;  // before conn_: taken before the connect
  std::shared_ptr<Conn> conn_;
  std::string data_;
  bool closed_ = false;
  Clock::time_point closedAt_;  // when `closed_` was found
};

// The number of responses (status lines) in `bytes`.
int CountResponses(std::string_view bytes);

// A free TCP port on 127.0.0.1 at the time of the call.
int FreePort();

}  // namespace sc::testing
