#include "collector/ui/local_ui.h"

#include "base/json.h"
#include "collector/store/outbox.h"
#include "platform/tcp.h"

namespace sc {

namespace {

struct Health {
  bool ready = false;
  std::string version;
};

bool ValidPort(const std::string& port) {
  return !port.empty() && port.size() <= 5 && port.find_first_not_of("0123456789") == std::string::npos &&
         std::stoi(port) <= 65535;
}

// An IP literal in 127.0.0.0/8 or ::1; names never count.
bool IsLoopbackIP(const std::string& host) {
  const auto ip = CanonicalIP(host);
  if (!ip) return false;
  return *ip == "::1" || (ip->rfind("127.", 0) == 0 && ip->find(':') == std::string::npos);
}

bool LoopbackHostPort(const std::string& address) {
  auto hp = SplitHostPort(address);
  return hp && ValidPort(hp->port) && IsLoopbackIP(hp->host);
}

// An Origin is same-origin when it is "http://" + the listen address with
// no user information, path, query or fragment.
bool SameOrigin(const std::string& origin, const std::string& host) { return origin == "http://" + host; }

void PlainError(HTTPResponse& r, int status, std::string_view text) {
  r.status = status;
  r.SetHeader("Content-Type", "text/plain; charset=utf-8");
  r.body = std::string(text) + "\n";
}

}  // namespace

}  // namespace sc

namespace sc::json {
template <>
struct Fields<Health> {
  static constexpr auto list = std::make_tuple(Field("ready", &Health::ready), Field("version", &Health::version));
};
}  // namespace sc::json

namespace sc {

Status ValidateListenAddress(const std::string& listen) {
  if (!LoopbackHostPort(listen))
    return Failf("address {}: setup UI must bind an explicit loopback IP", listen);
  return Ok();
}

Result<std::unique_ptr<LocalUI>> NewLocalUI(const std::string& listen) {
  SC_TRY(ValidateListenAddress(listen));
  auto ui = std::make_unique<LocalUI>();
  ui->Host = listen;
  return ui;
}

const std::vector<std::pair<std::string, std::string>>& SecurityHeaders() {
  static const std::vector<std::pair<std::string, std::string>> headers = {
      {"Cache-Control", "no-store"},
      {"X-Content-Type-Options", "nosniff"},
      {"X-Frame-Options", "DENY"},
      {"Referrer-Policy", "no-referrer"},
      {"Content-Security-Policy",
       "default-src 'none'; img-src 'self'; style-src 'self'; script-src 'self'; connect-src 'self'; "
       "frame-ancestors 'none'; base-uri 'none'; form-action 'self'"},
  };
  return headers;
}

std::unique_ptr<HTTPServer> NewSetupServer(HTTPListener& listener, const LocalUI& ui) {
  HTTPServerLimits limits;
  limits.headerTimeout = std::chrono::seconds(5);
  limits.requestTimeout = std::chrono::seconds(10);
  limits.writeTimeout = std::chrono::seconds(30);
  limits.idleTimeout = std::chrono::seconds(30);
  limits.maxHeaderBytes = 16384;
  limits.responseHeaders = SecurityHeaders();
  return std::make_unique<HTTPServer>(
      listener, [&ui](const HTTPRequest& req, HTTPResponse& res) { ui.ServeHTTP(req, res); }, std::move(limits));
}

void LocalUI::ServeHTTP(const HTTPRequest& req, HTTPResponse& res) const {
  for (const auto& [name, value] : SecurityHeaders()) res.SetHeader(name, value);

  // Exactly one Host and at most one Origin: with two, which one a check
  // reads decides whether it can be walked around.
  const bool trusted = LoopbackHostPort(req.peer) && req.HeaderCount("Host") == 1 && req.Header("Host") == Host &&
                       req.HeaderCount("Origin") <= 1 &&
                       (!req.HasHeader("Origin") || SameOrigin(req.Header("Origin"), Host));
  if (!trusted) {
    res.SetHeader("Connection", "close");
    return PlainError(res, 403, "loopback origin required");
  }

  if (req.method == "GET" && req.path == "/healthz") {
    Health h;
    h.version = version;
    if (outbox) {
      auto [ctx, cancel] = WithTimeout(req.context, std::chrono::seconds(1));
      h.ready = static_cast<bool>(outbox->Stats(ctx));
    }
    res.status = h.ready ? 200 : 503;
    res.SetHeader("Content-Type", "application/json");
    res.body = json::Encode(h) + "\n";
    return;
  }
  PlainError(res, 404, "404 page not found");
}

}  // namespace sc
