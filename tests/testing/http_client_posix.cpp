/*
 * Sends raw request bytes over IPv4 loopback sockets and cuts Content-Length framed responses out
 * of what comes back. Get builds its request text and hands it to SendRaw, which opens a socket,
 * reads one response and closes the socket again. RawConnection keeps its socket between calls:
 * ReadSome alone reads from it, adding to `data_` or setting `closed_`, and AwaitClose and
 * ReadResponse repeat it until they have their result or the deadline passes.
 */
#include "testing/http_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

namespace sc::testing {

namespace {

// Gives a connected descriptor that the caller must close, or -1 when the connection is refused.
// SOCK_CLOEXEC keeps it out of programs the test starts, which would otherwise hold the connection
// open after close.
int Connect(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

RawResponse SendRaw(int port, const std::string& request, int timeoutMs) {
  RawResponse r;
  int fd = Connect(port);
  if (fd < 0) return r;
  size_t sent = 0;
  while (sent < request.size()) {
    // May take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a write to a closed
    // connection into an error instead of a SIGPIPE that would end the test program.
    ssize_t n = send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  std::string data;
  // Counted from the end of sending, and fixed once, so that a server trickling out bytes cannot
  // extend the wait.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    // Must come before poll, which takes a negative timeout as waiting without end.
    if (left <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left)) <= 0) break;
    char buf[4096];
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    data.append(buf, static_cast<size_t>(n));
    const auto end = data.find("\r\n\r\n");
    // The headers can arrive split over several reads, so the search runs again over all the data
    // after each one.
    if (end == std::string::npos) continue;
    size_t length = 0;
    const auto cl = data.find("Content-Length: ");
    if (cl != std::string::npos && cl < end) length = std::stoul(data.substr(cl + 16));
    // `end` is where the blank line's four bytes begin: with `end` = 40 and a length of 5, the
    // response is complete at 49 bytes.
    if (data.size() >= end + 4 + length) {
      r.head = data.substr(0, end);
      r.body = data.substr(end + 4, length);
      r.status = std::stoi(data.substr(9, 3));
      r.ok = true;
      break;
    }
  }
  close(fd);
  return r;
}

RawConnection::RawConnection(int port) : fd_(Connect(port)), start_(Clock::now()) {}

RawConnection::~RawConnection() {
  if (fd_ >= 0) close(fd_);
}

bool RawConnection::Send(std::string_view bytes) {
  size_t sent = 0;
  // Without a connection the loop is skipped and the last line gives false, even for empty
  // `bytes`.
  while (fd_ >= 0 && sent < bytes.size()) {
    ssize_t n = send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return fd_ >= 0;
}

bool RawConnection::ReadSome(Clock::time_point deadline) {
  if (fd_ < 0 || closed_) return false;
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  if (left <= 0) return false;
  pollfd p{fd_, POLLIN, 0};
  // A time-out leaves `closed_` false; that is how AwaitClose tells a connection still open from
  // one the server closed.
  if (poll(&p, 1, static_cast<int>(left)) <= 0) return false;
  char buf[4096];
  ssize_t n = recv(fd_, buf, sizeof buf, 0);
  if (n <= 0) {
    // End of stream, or a reset: either way the server has hung up.
    closed_ = true;
    return false;
  }
  data_.append(buf, static_cast<size_t>(n));
  return true;
}

std::optional<std::chrono::milliseconds> RawConnection::AwaitClose(std::chrono::milliseconds bound) {
  const auto deadline = Clock::now() + bound;
  while (ReadSome(deadline)) {
  }
  if (!closed_) return std::nullopt;
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start_);
}

RawResponse RawConnection::ReadResponse(std::chrono::milliseconds bound) {
  RawResponse r;
  const auto deadline = Clock::now() + bound;
  for (;;) {
    const auto end = data_.find("\r\n\r\n");
    if (end != std::string::npos) {
      size_t length = 0;
      const auto cl = data_.find("Content-Length: ");
      if (cl != std::string::npos && cl < end) length = std::stoul(data_.substr(cl + 16));
      if (data_.size() >= end + 4 + length) {
        r.head = data_.substr(0, end);
        r.body = data_.substr(end + 4, length);
        r.status = std::stoi(data_.substr(9, 3));
        r.ok = true;
        // Takes off just this response, so that a pipelined one behind it is found by the next
        // call before anything more is read.
        data_.erase(0, end + 4 + length);
        return r;
      }
    }
    // Reached while the response is incomplete; what has arrived stays in `data_`, and a later
    // call can go on from there.
    if (!ReadSome(deadline)) return r;
  }
}

int CountResponses(std::string_view bytes) {
  int n = 0;
  for (size_t at = bytes.find("HTTP/1.1 "); at != std::string_view::npos; at = bytes.find("HTTP/1.1 ", at + 1)) ++n;
  return n;
}

RawResponse Get(int port, const std::string& path, const std::string& host) {
  const std::string h = host.empty() ? "127.0.0.1:" + std::to_string(port) : host;
  return SendRaw(port, "GET " + path + " HTTP/1.1\r\nHost: " + h + "\r\nConnection: close\r\n\r\n");
}

int FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port in `a` is still 0, which has the system choose a free one; getsockname then writes
  // the chosen number into `a`.
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  // Closed before returning so that the caller can bind the port; until then another process could
  // take it.
  close(fd);
  return ntohs(a.sin_port);
}

}  // namespace sc::testing
