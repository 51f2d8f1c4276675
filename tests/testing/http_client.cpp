// A raw HTTP client over the platform's own TCP connections.
#include "testing/http_client.h"

#include <chrono>

#include "platform/tcp.h"

namespace sc::testing {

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
    const auto end = data.find("\r\n\r\n");
    if (end == std::string::npos) continue;
    size_t length = 0;
    const auto cl = data.find("Content-Length: ");
    if (cl != std::string::npos && cl < end) length = std::stoul(data.substr(cl + 16));
    if (data.size() >= end + 4 + length) {
      r.head = data.substr(0, end);
      r.body = data.substr(end + 4, length);
      r.status = std::stoi(data.substr(9, 3));
      r.ok = true;
      break;
    }
  }
  (*conn)->Close();
  return r;
}

RawResponse Get(int port, const std::string& path, const std::string& host) {
  const std::string h = host.empty() ? "127.0.0.1:" + std::to_string(port) : host;
  return SendRaw(port, "GET " + path + " HTTP/1.1\r\nHost: " + h + "\r\nConnection: close\r\n\r\n");
}

int FreePort() {
  auto l = TcpListener::Listen("127.0.0.1:0");
  if (!l) return 0;
  return (*l)->Port();
}

}  // namespace sc::testing
