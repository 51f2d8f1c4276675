// A small HTTP/1.1 server for the loopback setup interface.
//
// `HTTPListener` binds the TCP address; `HTTPServer` serves one handler on
// it with fixed limits: headers must arrive within `headerTimeout` and be at
// most `maxHeaderBytes`, the whole request within `requestTimeout`, a
// response must be written within `writeTimeout`, and an idle keep-alive
// connection is closed after `idleTimeout`. For the first request on a
// connection the header and request limits count from the connection's
// start; for a later one the idle limit covers the wait for its first byte,
// and its header and request limits count from that byte. Request bodies
// above `maxBodyBytes` are refused with 413 before the handler runs, and a
// request whose framing is ambiguous (see RFC 9112, section 6: a transfer
// coding other than one final "chunked", a coding together with a length,
// a coding on HTTP/1.0, a length that is not one decimal number) with 400;
// after either refusal the connection is closed, so that nothing behind the
// refused request is read as a request.
//
// The handler runs on one of the server's worker threads and may block; its
// request context ends when the server shuts down. Nothing a handler
// throws or answers can end the process: an exception it throws is caught,
// logged and answered 500 "500 Internal Server Error" with the connection
// closed, and a response it sets is checked before it is written (see
// `HTTPResponse`).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace sc {

// "http: Server closed": what `Serve` gives after an orderly shutdown.
extern const Error errServerClosed;

struct HTTPRequest {
  std::string method;
  std::string target;  // as sent, e.g. "/status?x=1"
  std::string path;    // target without the query
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string peer;  // "ip:port" of the client, IPv6 in brackets
  Context context = Context::Background();

  // First header with this name (case-insensitive); empty when absent.
  std::string Header(std::string_view name) const;
  // How many times a header with this name was sent (case-insensitive).
  size_t HeaderCount(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
};

// What a handler answers. `status` is a final status, 200 to 599; any
// other value (an interim 1xx, or no status at all) is a fault of the
// handler: it is logged and answered 500 "500 Internal Server Error" with
// the connection closed. A 204 or 304 never carries a body, so a body set
// with one is not sent.
struct HTTPResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // Replaces a header of that name or adds it.
  void SetHeader(std::string name, std::string value);
};

// Runs for each request; a response header "Connection: close" makes the
// server close the connection after the response.
using HTTPHandler = std::function<void(const HTTPRequest&, HTTPResponse&)>;

struct HTTPServerLimits {
  Duration headerTimeout = std::chrono::seconds(5);
  Duration requestTimeout = std::chrono::seconds(10);
  Duration writeTimeout = std::chrono::seconds(30);
  Duration idleTimeout = std::chrono::seconds(30);
  size_t maxHeaderBytes = 16384;
  size_t maxBodyBytes = 1 << 20;
  int workers = 4;
  // Headers on every response the server writes itself (its refusals of
  // requests that never reach the handler); the handler sets its own.
  std::vector<std::pair<std::string, std::string>> responseHeaders;
  // Connections open at once; one accepted beyond it is closed at once.
  size_t maxConnections = 256;
  // Where the server reports a condition (accepting fails, the connection
  // limit is reached): once when it begins, not per attempt; and every
  // handler fault (an exception, a status outside 200 to 599). Empty: the
  // process log. An exception from it is dropped.
  std::function<void(const std::string&)> log;
};

class HTTPListener {
 public:
  // Binds "ip:port" ("[::1]:port" for IPv6); port 0 picks a free one.
  static Result<std::unique_ptr<HTTPListener>> Listen(const std::string& address);
  ~HTTPListener();
  // The bound address, e.g. "127.0.0.1:8766".
  std::string Address() const;
  void Close();

  struct Impl;
  std::unique_ptr<Impl> impl;
};

class HTTPServer {
 public:
  HTTPServer(HTTPListener& listener, HTTPHandler handler, HTTPServerLimits limits = {});
  ~HTTPServer();

  // Serves until Shutdown; gives errServerClosed after an orderly shutdown,
  // another error when the listener was closed under it. Other accept
  // failures (no descriptors left, for instance) are retried after a pause
  // that grows from 5 ms to 500 ms, so that a full descriptor table does not
  // keep a core busy and the server is back within half a second once
  // descriptors are free.
  Error Serve();
  // Stops accepting, closes idle connections and waits up to `grace` for
  // requests in progress; then closes what is left. Safe from any thread.
  void Shutdown(Duration grace);

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace sc
