// A raw HTTP client over the platform's own TCP connections.
#include "testing/http_client.h"

#include <chrono>

#include "platform/tcp.h"

namespace sc::testing {

namespace {

// Null when the connection is not made within `bound`.
std::shared_ptr<Conn> Connect(int port, std::chrono::milliseconds bound) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), bound);
  auto conn = DialTCP(ctx, "tcp", fmt::format("127.0.0.1:{}", port));
  return conn ? *conn : nullptr;
}

// The response at the front of `data` (framed by Content-Length), which is
// taken off `data`; not ok while it is incomplete.
RawResponse TakeResponse(std::string& data) {
  RawResponse r;
  const auto end = data.find("\r\n\r\n");
  if (end == std::string::npos) return r;
  // Without the header the body counts as empty, and the response ends at the blank line.
  size_t length = 0;
  const auto cl = data.find("Content-Length: ");
  // The test against `end` keeps a body that contains the header's text from being taken for a
  // header; 16 is the length of "Content-Length: ".
  if (cl != std::string::npos && cl < end) length = std::stoul(data.substr(cl + 16));
  if (data.size() < end + 4 + length) return r;
  r.head = data.substr(0, end);
  r.body = data.substr(end + 4, length);
  // The status code follows the nine characters of "HTTP/1.1 ".
  r.status = std::stoi(data.substr(9, 3));
  r.ok = true;
  // Bytes of a following response move to the front, ready for the next call.
  data.erase(0, end + 4 + length);
  return r;
}

}  // namespace

// One deadline covers connecting, writing and reading together. The result stays not ok when one
// of these steps fails or the stream ends before the response is complete.
RawResponse SendRaw(int port, const std::string& request, int timeoutMs) {
  RawResponse r;
  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::milliseconds(timeoutMs));
  auto conn = DialTCP(ctx, "tcp", fmt::format("127.0.0.1:{}", port));
  if (!conn) return r;
  (void)(*conn)->SetDeadline(ctx.Deadline());
  if (!WriteAll(**conn, std::span(reinterpret_cast<const uint8_t*>(request.data()), request.size()))) return r;
  std::string data;
  for (;;) {
    uint8_t buf[4096];
    auto n = (*conn)->Read(buf);
    if (!n) break;
    data.append(reinterpret_cast<const char*>(buf), *n);
    r = TakeResponse(data);
    if (r.ok) break;
  }
  (*conn)->Close();
  return r;
}

RawResponse Get(int port, const std::string& path, const std::string& host) {
  const std::string h = host.empty() ? "127.0.0.1:" + std::to_string(port) : host;
  // The server is asked to hang up after its answer, since SendRaw uses a connection for one
  // exchange only.
  return SendRaw(port, "GET " + path + " HTTP/1.1\r\nHost: " + h + "\r\nConnection: close\r\n\r\n");
}

RawConnection::RawConnection(int port) : start_(Clock::now()), conn_(Connect(port, std::chrono::seconds(10))) {}

RawConnection::~RawConnection() {
  if (conn_) conn_->Close();
}

// Clears the deadline that an earlier ReadSome set, so that a wait which has run out does not make
// the write fail.
bool RawConnection::Send(std::string_view bytes) {
  if (!conn_) return false;
  (void)conn_->SetDeadline(std::nullopt);
  return WriteAll(*conn_, std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size())).has_value();
}

bool RawConnection::ReadSome(Clock::time_point deadline) {
  if (!conn_ || closed_ || Clock::now() >= deadline) return false;
  (void)conn_->SetDeadline(deadline);
  uint8_t buf[4096];
  auto n = conn_->Read(buf);
  if (!n) {
    // End of stream, or a reset: either way the server has hung up.
    if (!IsTimeout(n.error())) {
      closed_ = true;
      // Noted here and not when somebody asks: a close that ReadUntil comes upon is later reported
      // by AwaitClose with the moment it was seen.
      closedAt_ = Clock::now();
    }
    return false;
  }
  data_.append(reinterpret_cast<const char*>(buf), *n);
  return true;
}

std::optional<std::chrono::milliseconds> RawConnection::AwaitClose(std::chrono::milliseconds bound) {
  const auto deadline = Clock::now() + bound;
  while (ReadSome(deadline)) {
  }
  if (!closed_) return std::nullopt;
  return std::chrono::duration_cast<std::chrono::milliseconds>(closedAt_ - start_);
}

bool RawConnection::ReadUntil(Clock::time_point until) {
  // ReadSome does all the work: it stores what arrives and returns false at the deadline or at a
  // close, and `closed_` tells the two apart.
  while (ReadSome(until)) {
  }
  return !closed_;
}

RawResponse RawConnection::ReadResponse(std::chrono::milliseconds bound) {
  const auto deadline = Clock::now() + bound;
  for (;;) {
    // Tried before reading, so a response that arrived together with the previous one is returned
    // without waiting.
    RawResponse r = TakeResponse(data_);
    if (r.ok || !ReadSome(deadline)) return r;
  }
}

int CountResponses(std::string_view bytes) {
  int n = 0;
  for (size_t at = bytes.find("HTTP/1.1 "); at != std::string_view::npos; at = bytes.find("HTTP/1.1 ", at + 1)) ++n;
  return n;
}

int FreePort() {
  // Port 0 has the system pick the port; the function itself gives 0 when listening fails.
  auto l = TcpListener::Listen("127.0.0.1:0");
  if (!l) return 0;
  return (*l)->Port();
}

}  // namespace sc::testing
