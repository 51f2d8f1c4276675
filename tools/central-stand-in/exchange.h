// One HTTP exchange as the stand-in's routes see it, without any transport
// type: the request that arrived (`Exchange`) and the answer to give
// (`Reply`), including the transport behaviours a test can script (a delay
// before answering, never answering, closing after the answer).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/text.h"

namespace standin {

using Json = nlohmann::json;
using sc::EqualFold;

// Which listener a request came in on.
enum class Listener { kHTTP, kHTTPS, kAdmin };

std::string_view ListenerName(Listener l);

struct Exchange {
  Listener listener = Listener::kHTTP;
  std::string method;
  std::string target;  // as sent, e.g. "/api/v1/site-agent/update?platform=x"
  std::string path;    // target without the query
  std::map<std::string, std::string> query;  // decoded query parameters
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string peer;  // "ip:port"

  // The first header with this name (case-insensitive); empty when absent.
  std::string Header(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
};

// What a streamed body is written through (see `Reply::stream`).
struct BodyWriter {
  // Sends `bytes`; false once the connection failed or the server stops.
  std::function<bool(std::string_view bytes)> write;
  // Waits `d`; false when the server stops or the client closed the
  // connection meanwhile.
  std::function<bool(std::chrono::milliseconds d)> pause;
};

struct Reply {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // Transport behaviour.
  std::chrono::milliseconds delay{0};  // wait before answering
  bool hang = false;                   // never answer; wait until the client gives up
  bool close = false;                  // close the connection after answering
  bool drop = false;                   // close the connection instead of answering (the route has run)
  bool hold = false;                   // answer only once held requests are released
  // Send the head as prepared (its Content-Length counts the whole body)
  // but only this many bytes of the body, then close the connection.
  std::optional<size_t> cutBodyAt;
  // A body produced while it is sent, instead of `body`: called once the
  // head is out, it writes the body in pieces and may pause between them.
  // The head announces `streamLength` as its Content-Length when set;
  // without it the body is sent chunked. The connection closes after a
  // streamed body.
  std::function<void(const BodyWriter&)> stream;
  std::optional<uint64_t> streamLength;
  // Send the head without a length and then body bytes without end, a
  // kilobyte every `endlessPause`, until the client closes the connection
  // or the server stops.
  bool endless = false;
  std::chrono::milliseconds endlessPause{0};

  Reply& Header(std::string name, std::string value) {
    headers.emplace_back(std::move(name), std::move(value));
    return *this;
  }
};

// A JSON answer: `value` dumped, "Content-Type: application/json".
Reply JSONReply(int status, const Json& value);
// {"error": text} with `status`.
Reply ErrorReply(int status, std::string_view text);
// A body-less answer (204, 304, ...).
Reply EmptyReply(int status);

// Splits "path?a=1&b=2" and decodes percent escapes and '+'.
void SplitTarget(const std::string& target, std::string& path, std::map<std::string, std::string>& query);

}  // namespace standin
