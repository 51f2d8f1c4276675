#include "collector/ui/local_ui.h"

#include <algorithm>
#include <cstdlib>
#include <sstream>

#include "base/crypto.h"
#include "base/json.h"
#include "base/text.h"
#include "base/uuid.h"
#include "collector/runtime/runtime.h"
#include "collector/store/outbox.h"
#include "collector/ui/embedded_files.h"
#include "platform/tcp.h"

namespace sc {

namespace {

struct Health {
  bool ready = false;
  std::string version;
};

struct ErrorBody {
  std::string error;
};

struct EnrollBody {
  std::string server;
  std::string code;
  std::string name;
};

struct PollingBody {
  int poll_interval_seconds = 0;
  int64_t revision = 0;
  std::string key;
};

struct PolicyBody {
  std::optional<bool> enabled;
};

struct EmptyBody {};

}  // namespace

}  // namespace sc

namespace sc::json {
template <>
struct Fields<Health> {
  static constexpr auto list = std::make_tuple(Field("ready", &Health::ready), Field("version", &Health::version));
};
template <>
struct Fields<ErrorBody> {
  static constexpr auto list = std::make_tuple(Field("error", &ErrorBody::error));
};
template <>
struct Fields<EnrollBody> {
  static constexpr auto list = std::make_tuple(Field("server", &EnrollBody::server), Field("code", &EnrollBody::code),
                                               Field("name", &EnrollBody::name));
};
template <>
struct Fields<PollingBody> {
  static constexpr auto list = std::make_tuple(Field("poll_interval_seconds", &PollingBody::poll_interval_seconds),
                                               Field("revision", &PollingBody::revision),
                                               Field("key", &PollingBody::key));
};
template <>
struct Fields<PolicyBody> {
  static constexpr auto list = std::make_tuple(Field("enabled", &PolicyBody::enabled));
};
template <>
struct Fields<EmptyBody> {
  static constexpr auto list = std::make_tuple();
};
}  // namespace sc::json

namespace sc {

namespace {

constexpr std::string_view kSessionCookie = "site_session";
constexpr size_t kMaxEnrollNameBytes = 200;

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

// Whether the browser marks a request as a load by another site that is
// not the opening of the page itself: "Sec-Fetch-Site" names another site
// ("cross-site", or "same-site": on a loopback address every other port is
// the same site), and the request is not a top-level navigation
// ("Sec-Fetch-Mode" "navigate" with "Sec-Fetch-Dest" "document") but an
// image, a frame, a script or a fetch. The page never loads itself that
// way, and a cross-site load never carries the session cookie (same-site
// "Strict"), so each one would otherwise make a session. A browser that
// sends no "Sec-Fetch-Site" marks nothing.
bool ForeignLoad(const HTTPRequest& req) {
  const std::string site = req.Header("Sec-Fetch-Site");
  if (!EqualFold(site, "cross-site") && !EqualFold(site, "same-site")) return false;
  return !(EqualFold(req.Header("Sec-Fetch-Mode"), "navigate") && EqualFold(req.Header("Sec-Fetch-Dest"), "document"));
}

// The platform's standard error reply.
void PlainError(HTTPResponse& r, int status, std::string_view text) {
  r.status = status;
  r.SetHeader("Content-Type", "text/plain; charset=utf-8");
  r.body = std::string(text) + "\n";
}

void NotFound(HTTPResponse& r) { PlainError(r, 404, "404 page not found"); }

// A JSON answer: one object and a line break.
void JSONAnswer(HTTPResponse& r, int status, std::string body) {
  r.status = status;
  r.SetHeader("Content-Type", "application/json");
  r.body = std::move(body) + "\n";
}

void JSONError(HTTPResponse& r, int status, const Error& err) {
  JSONAnswer(r, status, json::Encode(ErrorBody{err.text()}));
}

// The status the page hears for a change that failed at the central
// server. Only the server's refusal (4xx or 5xx) keeps its status, so that
// the page can tell a conflict (409) or a stale revision (412) from the
// rest. Any other status the server gave (an interim 1xx, a 2xx other than
// the one expected, a 3xx) and a failure without one are the collector's
// own failed step, 502: the server's status says nothing the page could
// act on, and some (1xx, 204, 304) cannot carry the error text at all.
int RelayedStatus(const Error& err) {
  const std::optional<int> status = err.HTTPStatus();
  return status && *status >= 400 && *status <= 599 ? *status : 502;
}

// The embedded file behind an asset path, with its content type; nullopt
// for any other path.
std::optional<std::pair<std::string_view, std::string_view>> Asset(std::string_view path) {
  static constexpr std::pair<std::string_view, std::string_view> kAssets[] = {
      {"/assets/setup.css", "text/css; charset=utf-8"},
      {"/assets/setup.js", "text/javascript; charset=utf-8"},
      {"/assets/icon.png", "image/png"},
      {"/favicon.png", "image/png"},
  };
  for (const auto& [p, type] : kAssets)
    if (p == path) return std::pair{p, type};
  return std::nullopt;
}

// "ui/" + the path without "/assets/" and without a leading "/".
std::string AssetFile(std::string_view path) {
  if (path.starts_with("/assets/")) path.remove_prefix(8);
  if (path.starts_with("/")) path.remove_prefix(1);
  return "ui/" + std::string(path);
}

// The value of the first cookie named `name` among the request's Cookie
// headers; nullopt when there is none.
std::optional<std::string> Cookie(const HTTPRequest& req, std::string_view name) {
  for (const auto& [k, v] : req.headers) {
    if (!json::KeyEqualFold(k, "Cookie")) continue;
    std::string_view rest = v;
    while (!rest.empty()) {
      const size_t semi = rest.find(';');
      std::string_view part = rest.substr(0, semi);
      rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
      const size_t first = part.find_first_not_of(' ');
      if (first == std::string_view::npos) continue;
      part = part.substr(first, part.find_last_not_of(' ') - first + 1);
      const size_t eq = part.find('=');
      if (eq == std::string_view::npos || part.substr(0, eq) != name) continue;
      std::string_view value = part.substr(eq + 1);
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
      return std::string(value);
    }
  }
  return std::nullopt;
}

std::string_view TrimSpace(std::string_view s) {
  constexpr std::string_view ws = " \t\r\n\v\f";
  const size_t b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

// Decodes the first JSON value of `body` strictly into `out` (members the
// record does not declare are refused); what follows that value is not
// read. For the routes whose body may carry more after its object.
template <class T>
Status DecodeFirstStrict(std::string_view body, T& out) {
  json::Value v;
  try {
    std::istringstream in{std::string(body)};
    in >> v;
  } catch (const json::Value::exception&) {
    return Fail("invalid JSON");
  }
  return json::Read(v, out, json::Mode::kStrict);
}

int LocalYear(const Time& t) { return std::stoi(ToLocal(t).date.substr(0, 4)); }

}  // namespace

std::string randomSecret() {
  uint8_t bytes[32];
  if (!RandomBytes(bytes, sizeof bytes)) std::abort();
  return HexEncode(std::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes));
}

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

std::unique_ptr<HTTPServer> NewSetupServer(HTTPListener& listener, LocalUI& ui) {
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

Time LocalUI::clock() const { return now ? now() : Now(); }

bool LocalUI::trusted(const HTTPRequest& req) const {
  // Exactly one Host and at most one Origin: with two, which one a check
  // reads decides whether it can be walked around.
  return LoopbackHostPort(req.peer) && req.HeaderCount("Host") == 1 && req.Header("Host") == Host &&
         req.HeaderCount("Origin") <= 1 && (!req.HasHeader("Origin") || SameOrigin(req.Header("Origin"), Host));
}

std::optional<std::string> LocalUI::session(const HTTPRequest& req) {
  auto id = Cookie(req, kSessionCookie);
  if (!id) return std::nullopt;
  const Time t = clock();
  std::lock_guard lock(mu);
  auto it = sessions.find(*id);
  if (it == sessions.end() || !t.Before(it->second.expires)) return std::nullopt;
  it->second.lastUse = ++sessionUses;
  return it->second.nonce;
}

void LocalUI::ServeHTTP(const HTTPRequest& req, HTTPResponse& res) {
  for (const auto& [name, value] : SecurityHeaders()) res.SetHeader(name, value);

  if (!trusted(req)) {
    res.SetHeader("Connection", "close");
    return PlainError(res, 403, "loopback origin required");
  }
  if (req.method == "GET") {
    if (auto asset = Asset(req.path)) {
      auto file = EmbeddedFile(AssetFile(req.path));
      if (!file) return NotFound(res);
      res.status = 200;
      res.SetHeader("Content-Type", std::string(asset->second));
      res.body = std::string(*file);
      return;
    }
    if (req.path == "/healthz") return serveHealth(req, res);
    if (req.path == "/") return servePage(req, res);
  }
  serveInterface(req, res);
}

void LocalUI::serveHealth(const HTTPRequest& req, HTTPResponse& res) {
  Health h;
  h.version = version;
  if (outbox) {
    auto [ctx, cancel] = WithTimeout(req.context, kHealthLimit);
    h.ready = static_cast<bool>(outbox->Stats(ctx));
  }
  JSONAnswer(res, h.ready ? 200 : 503, json::Encode(h));
}

void LocalUI::servePage(const HTTPRequest& req, HTTPResponse& res) {
  std::string nonce;
  if (auto current = session(req)) {
    nonce = std::move(*current);
  } else {
    if (ForeignLoad(req)) {
      res.SetHeader("Connection", "close");
      return PlainError(res, 403, "loopback origin required");
    }
    const std::string id = randomSecret();
    nonce = randomSecret();
    const Time t = clock();
    {
      std::lock_guard lock(mu);
      std::erase_if(sessions, [&](const auto& entry) { return !t.Before(entry.second.expires); });
      // A full table makes room rather than refuse: the operator opening
      // the page must never be shut out by sessions nobody uses any more.
      if (sessions.size() >= kMaxSessions)
        sessions.erase(std::min_element(sessions.begin(), sessions.end(), [](const auto& a, const auto& b) {
          return a.second.lastUse < b.second.lastUse;
        }));
      sessions[id] = browserSession{nonce, t.Add(kSessionLifetime), ++sessionUses};
    }
    // No "Secure": the page is plain HTTP on loopback.
    res.SetHeader("Set-Cookie", std::string(kSessionCookie) + "=" + id + "; Path=/; Max-Age=" +
                                    std::to_string(std::chrono::duration_cast<std::chrono::seconds>(kSessionLifetime).count()) +
                                    "; HttpOnly; SameSite=Strict");
  }
  res.status = 200;
  res.SetHeader("Content-Type", "text/html; charset=utf-8");
  // A rendering failure is not an error of the request: the page is
  // whatever could be rendered.
  res.body = RenderSetupPage(nonce, version, LocalYear(clock()));
}

void LocalUI::serveInterface(const HTTPRequest& req, HTTPResponse& res) {
  auto nonce = session(req);
  if (!nonce) return PlainError(res, 401, "open the setup page first");
  if (req.method == "POST") {
    if (!req.HasHeader("Origin") || req.Header("Origin") != "http://" + Host ||
        !ConstantTimeEqual(req.Header("X-CSRF-Token"), *nonce))
      return PlainError(res, 403, "browser nonce and origin required");
    if (req.Header("Content-Type") != "application/json") return PlainError(res, 415, "JSON required");
  }
  // The runtime is attached before the listener opens; a handler without
  // one has nothing to serve.
  if (!runtime) return PlainError(res, 503, "storage unavailable");
  res.SetHeader("Content-Type", "application/json");
  const Context& ctx = req.context;
  const std::string& path = req.path;

  if (req.method == "GET" && path == "/status") {
    auto status = runtime->StatusSnapshot(ctx);
    if (!status) return PlainError(res, 503, "storage unavailable");
    // The answer runs to megabytes with a thousand assignments: it is
    // written once into room for the previous answer and a little more,
    // not grown step by step.
    std::string body;
    body.reserve(statusSizeHint.load(std::memory_order_relaxed) * 9 / 8 + 4096);
    json::EncodeTo(body, *status);
    statusSizeHint.store(body.size(), std::memory_order_relaxed);
    return JSONAnswer(res, 200, std::move(body));
  }
  if (req.method != "POST") return NotFound(res);

  if (path == "/enroll") {
    EnrollBody body;
    if (req.body.size() > kChangeBodyLimit || !DecodeFirstStrict(req.body, body) || TrimSpace(body.code).empty() ||
        body.name.size() > kMaxEnrollNameBytes)
      return PlainError(res, 400, "invalid enrollment details");
    if (auto st = runtime->Enroll(ctx, body.server, body.code, body.name); !st) return JSONError(res, 400, st.error());
    return JSONAnswer(res, 200, R"({"enrolled":true})");
  }
  if (path == "/polling") {
    PollingBody body;
    if (req.body.size() > kChangeBodyLimit || !json::DecodeStrict(req.body, body))
      return PlainError(res, 400, "invalid polling settings");
    auto [limited, cancel] = WithTimeout(ctx, kChangeLimit);
    if (auto st = runtime->SavePolling(limited, body.key, body.revision, body.poll_interval_seconds); !st) {
      return JSONError(res, RelayedStatus(st.error()), st.error());
    }
    return JSONAnswer(res, 200, R"({"saved":true})");
  }
  if (path == "/refresh") {
    auto [limited, cancel] = WithTimeout(ctx, kChangeLimit);
    if (!runtime->Refresh(limited)) return PlainError(res, 502, "configuration refresh failed");
    return JSONAnswer(res, 200, R"({"refreshed":true})");
  }
  if (path == "/updates/policy") {
    PolicyBody body;
    if (req.body.size() > kUpdateBodyLimit || !json::DecodeStrict(req.body, body) || !body.enabled)
      return PlainError(res, 400, "invalid software update preference");
    if (auto st = runtime->SetAutoUpdate(ctx, *body.enabled); !st) return JSONError(res, 400, st.error());
    return JSONAnswer(res, 200, json::Encode(runtime->UpdateStatus()));
  }
  if (path == "/updates/check") {
    EmptyBody body;
    if (req.body.size() > kUpdateBodyLimit || !json::DecodeStrict(req.body, body))
      return PlainError(res, 400, "invalid software update request");
    if (auto st = runtime->RequestUpdateCheck(); !st) return JSONError(res, 409, st.error());
    return JSONAnswer(res, 202, R"({"checking":true})");
  }
  if (path == "/retry-quarantine") {
    auto [limited, cancel] = WithTimeout(ctx, kChangeLimit);
    if (!runtime->RetryQuarantine(limited))
      return PlainError(res, 503, "could not retry retained records");
    return JSONAnswer(res, 200, R"({"retried":true})");
  }
  NotFound(res);
}

}  // namespace sc
