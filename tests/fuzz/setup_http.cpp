// Fuzzes the setup server's request handling with raw bytes on its
// listener: the real HTTP server and the real setup handler, with a
// runtime on a real store in a temporary folder, serving on a free
// loopback port inside this process.
//
// One browser session is opened at start the way the page opens it. So
// that inputs can reach the routes behind it, three short markers in an
// input are replaced before it is sent: "@H" by the listen address (the
// only accepted Host and, behind "http://", Origin), "@S" by the session
// cookie's value and "@N" by the session's nonce.
//
// The central server is never reached: every HTTP request of the process
// goes to a proxy address on loopback where nothing listens, so a route
// that would talk to a server (pairing, refresh) fails at once.
//
// Each input is written on a fresh connection, whose sending side is then
// closed; the answer is read to its end.
//
// Checked: the server ends the connection (no input keeps it waiting);
// what it sends is a sequence of complete HTTP/1.1 responses, each with a
// final status and the security headers; none is a 500 (a handler fault);
// none is a success unless the input named the listen address.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "collector/runtime/runtime.h"
#include "collector/store/outbox.h"
#include "collector/ui/local_ui.h"
#include "fuzz_util.h"
#include "platform/http_server.h"

namespace {

using sc::fuzz::Check;
using sc::fuzz::Violation;

struct Server {
  std::unique_ptr<sc::Outbox> outbox;
  std::unique_ptr<sc::Runtime> runtime;
  std::unique_ptr<sc::HTTPListener> listener;
  std::unique_ptr<sc::LocalUI> ui;
  std::unique_ptr<sc::HTTPServer> server;
  std::string host;
  uint16_t port = 0;
  std::string cookie;
  std::string nonce;
};

Server* g = nullptr;  // lives until the process ends

// Sends `request` on a new connection, closes the sending side and gives
// everything the server sent until it closed the connection. `reset` tells
// that the connection ended in a reset, which may have cut off the end.
std::string Exchange(std::string_view request, bool* reset = nullptr) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) Violation("socket failed");
  timeval limit{20, 0};  // far beyond any answer; a server that keeps the connection is a hang
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(g->port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Hundreds of connections a second can use up the local ports for a
  // moment, and the fuzzer's timer signal can interrupt the connect: both
  // are this program's doing, not the server's, so it waits and asks again
  // (a connect already under way answers "already" and then "connected").
  for (int tries = 0; ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0; ++tries) {
    if (errno == EISCONN) break;
    const bool transient =
        errno == EADDRNOTAVAIL || errno == EAGAIN || errno == EINTR || errno == EALREADY || errno == EINPROGRESS;
    if (!transient || tries == 500) Violation("connect failed", std::strerror(errno));
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // The server may close early (a refused request), after which writing
  // fails; what it answered is still read below.
  for (size_t sent = 0; sent < request.size();) {
    const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  ::shutdown(fd, SHUT_WR);
  std::string answer;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n == 0) break;
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) Violation("the server kept the connection open");
      if (reset) *reset = true;  // closed with bytes unread: what came before counts
      break;
    }
    answer.append(buf, static_cast<size_t>(n));
  }
  // Closed with a reset, so that the port is not held in TIME_WAIT: the
  // exchange is over either way.
  linger drop{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &drop, sizeof drop);
  ::close(fd);
  return answer;
}

std::string Between(const std::string& text, std::string_view before, std::string_view after) {
  const size_t a = text.find(before);
  if (a == std::string::npos) return {};
  const size_t b = text.find(after, a + before.size());
  if (b == std::string::npos) return {};
  return text.substr(a + before.size(), b - a - before.size());
}

// The session opened at start, put back when the inputs' page loads have
// pushed it out of the full table, so that every input finds it.
void KeepSession() {
  std::lock_guard lock(g->ui->mu);
  auto& s = g->ui->sessions[g->cookie];
  if (s.nonce.empty()) s = {g->nonce, sc::Time::FromUnix(1'800'000'000).Add(std::chrono::hours(8)), ++g->ui->sessionUses};
}

std::string Substitute(std::string_view input) {
  std::string out;
  out.reserve(input.size() + 128);
  for (size_t i = 0; i < input.size(); ++i) {
    if (input[i] == '@' && i + 1 < input.size()) {
      const char c = input[i + 1];
      const std::string* with = c == 'H' ? &g->host : c == 'S' ? &g->cookie : c == 'N' ? &g->nonce : nullptr;
      if (with) {
        out += *with;
        ++i;
        continue;
      }
    }
    out.push_back(input[i]);
  }
  return out;
}

// Checks that `answer` is a sequence of complete responses.
// After a reset the last one may be cut off.
void CheckAnswer(const std::string& answer, const std::string& request, bool reset) {
  size_t at = 0;
  while (at < answer.size()) {
    const size_t headEnd = answer.find("\r\n\r\n", at);
    if (reset && headEnd == std::string::npos) return;
    Check(headEnd != std::string::npos, "a response without the end of its header", answer.substr(at, 200));
    const std::string head = answer.substr(at, headEnd + 2 - at);
    Check(head.starts_with("HTTP/1.1 ") && head.size() > 12, "a response without a status line", head);
    const int status = std::atoi(head.substr(9, 3).c_str());
    Check(status >= 200 && status <= 599, "a response without a final status", head);
    Check(status != 500, "a handler fault (500)", head);
    Check(head.find("\r\nContent-Security-Policy: default-src 'none';") != std::string::npos &&
              head.find("\r\nX-Frame-Options: DENY\r\n") != std::string::npos &&
              head.find("\r\nX-Content-Type-Options: nosniff\r\n") != std::string::npos,
          "a response without the security headers", head);
    if (status < 300)
      Check(request.find(g->host) != std::string::npos, "a success for a request that named another host", head);
    size_t length = 0;
    const std::string lengthText = Between(head, "\r\nContent-Length: ", "\r\n");
    if (!lengthText.empty()) length = std::strtoul(lengthText.c_str(), nullptr, 10);
    Check(!lengthText.empty() || status == 204 || status == 304, "a response without a length", head);
    at = headEnd + 4 + length;
    Check(at <= answer.size() || reset, "a response cut short", head);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  namespace fs = std::filesystem;
  // Every outgoing HTTP request goes to a loopback port where nothing
  // listens: no input can make this process reach another machine.
  for (const char* name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
    setenv(name, "http://127.0.0.1:9", 1);
  unsetenv("no_proxy");
  unsetenv("NO_PROXY");

  std::string dir = (fs::temp_directory_path() / "sc-fuzz-setup-XXXXXX").string();
  if (!mkdtemp(dir.data())) std::abort();
  g = new Server;
  auto outbox = sc::OpenOutbox(dir, 1 << 30);
  if (!outbox) Violation("store", outbox.error().text());
  g->outbox = std::move(*outbox);
  auto runtime = sc::NewRuntime(*g->outbox, "v0.0.0");
  if (!runtime) Violation("runtime", runtime.error().text());
  g->runtime = std::move(*runtime);
  auto listener = sc::HTTPListener::Listen("127.0.0.1:0");
  if (!listener) Violation("listen", listener.error().text());
  g->listener = std::move(*listener);
  g->host = g->listener->Address();
  g->port = static_cast<uint16_t>(std::stoi(g->host.substr(g->host.rfind(':') + 1)));
  g->ui = sc::NewLocalUI(g->host).value();
  g->ui->runtime = g->runtime.get();
  g->ui->outbox = g->outbox.get();
  g->ui->version = "v0.0.0";
  g->ui->now = [] { return sc::Time::FromUnix(1'800'000'000); };
  g->server = sc::NewSetupServer(*g->listener, *g->ui);
  std::thread([] { (void)g->server->Serve(); }).detach();

  const std::string page = Exchange("GET / HTTP/1.1\r\nHost: " + g->host + "\r\n\r\n");
  g->cookie = Between(page, "Set-Cookie: site_session=", ";");
  g->nonce = Between(page, "<meta name=\"csrf-token\" content=\"", "\"");
  if (g->cookie.size() != 64 || g->nonce.size() != 64) Violation("no browser session", page.substr(0, 400));
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  KeepSession();
  const std::string request = Substitute(std::string_view(reinterpret_cast<const char*>(data), size));
  bool reset = false;
  const std::string answer = Exchange(request, &reset);
  CheckAnswer(answer, request, reset);
  return 0;
}
