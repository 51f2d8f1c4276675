// A tiny blocking HTTP/1.1 client for tests: sends raw request text to a
// loopback address and reads one response.
#pragma once

#include <string>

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

// A free TCP port on 127.0.0.1 at the time of the call.
int FreePort();

}  // namespace sc::testing
