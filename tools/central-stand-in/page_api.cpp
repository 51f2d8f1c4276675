// The stand-in's own page on the admin listener (loopback), for the
// simulated site: what the central side has received, and a few controls
// to change the site and provoke faults. The page is plain HTML, CSS and
// JavaScript served from here (no outside resource, no inline script or
// style); it reads one summary and posts one kind of control request,
// which scripts/demo-control.sh posts as well.
//
//   GET  /                   the page; /page.js and /page.css its files
//                            (/favicon.ico: 204, the page has no icon)
//   GET  /admin/overview     the summary the page shows (see Overview below)
//   POST /admin/control      {"action": name, ...}, Content-Type
//                            "application/json" and a loopback Host only:
//     add_controller  {"collector_id", "port", "profile", "transport"?, "unit_id"?, "name"?}
//     set_interval    {"seconds"}: every assignment and the site-wide interval
//     archive         {"collector_id"}
//     revoke          every collector's token answers 401 from now on
//     issue_code      a one-time code that pairs the (first) collector again
//     refuse_batches  {"count"?, "status"? (400), "error"?}: the next batches refused
//     fail_batches    {"count"?}: the next batches answered 500
//     down            {"seconds"}: the site-agent API answers nothing for a while
//     clear_rules     every scripted answer forgotten
//
// The control route insists on a JSON content type (a form of another web
// page cannot send one without the browser asking first, which this server
// never allows) and on a loopback Host, so a page elsewhere cannot drive it.
#include <algorithm>
#include <chrono>

#include "stand_in.h"

namespace standin {

// The page's files (page_assets.cpp).
extern const char kPageHTML[];
extern const char kPageJS[];
extern const char kPageCSS[];

namespace {

// How many points of each device the plot shows.
constexpr size_t kSeriesPoints = 180;
constexpr const char* kPlotted[] = {"total_power_kw", "frequency_hz", "engine_rpm", "water_temp_c"};

Reply Asset(std::string_view type, std::string_view body) {
  Reply r;
  r.body = std::string(body);
  r.Header("Content-Type", std::string(type));
  r.Header("Content-Security-Policy",
           "default-src 'none'; script-src 'self'; style-src 'self'; connect-src 'self'; img-src 'self'; "
           "frame-ancestors 'none'; form-action 'none'; base-uri 'none'");
  r.Header("X-Content-Type-Options", "nosniff");
  r.Header("Cache-Control", "no-store");
  return r;
}

Reply Page(StandIn&, const Exchange&) { return Asset("text/html; charset=utf-8", kPageHTML); }
Reply PageJS(StandIn&, const Exchange&) { return Asset("text/javascript; charset=utf-8", kPageJS); }
Reply PageCSS(StandIn&, const Exchange&) { return Asset("text/css; charset=utf-8", kPageCSS); }

// The summary: pairing, site, rules in force, the last heartbeat, counts,
// the latest observation of each assignment, refused and failed batches,
// and a few metrics of each assignment over time.
Reply Overview(StandIn& s, const Exchange&) {
  std::lock_guard lock(s.mu);
  Json collectors = Json::array();
  for (const auto& [id, c] : s.collectors) collectors.push_back(Json{{"id", id}, {"revoked", c.revoked}});
  const auto now = std::chrono::steady_clock::now();
  int64_t downMS = 0;
  size_t rulesInForce = 0;
  for (const Rule& r : s.rules) {
    if (r.until && *r.until <= now) continue;
    ++rulesInForce;
    if (r.until && r.spec.value("down", false))
      downMS = std::max<int64_t>(downMS, std::chrono::duration_cast<std::chrono::milliseconds>(*r.until - now).count());
  }
  const Json empty = Json::array();
  const Json& heartbeats = s.received.contains("heartbeats") ? s.received["heartbeats"] : empty;
  const Json& observations = s.received.contains("observations") ? s.received["observations"] : empty;
  const Json& batches = s.received.contains("batches") ? s.received["batches"] : empty;

  Json latest = Json::object();
  Json series = Json::object();
  for (const Json& entry : observations) {
    if (!entry.contains("observation")) continue;
    const Json& o = entry["observation"];
    const std::string id = o.value("collector_id", "");
    latest[id] = Json{{"received_at", entry["received_at"]}, {"observation", o}};
    const Json data = o.value("data", Json::object());
    const Json metrics = data.value("metrics", Json::object());
    if (metrics.empty() || !metrics.contains("frequency_hz") || metrics["frequency_hz"].is_null()) continue;
    Json& points = series[id];
    if (points.is_null()) points = Json::array();
    Json point{{"t", o.value("acquired_at", "")}, {"alarms", data.value("alarm_count", 0)}};
    for (const char* name : kPlotted) point[name] = metrics.value(name, Json());
    points.push_back(std::move(point));
  }
  for (auto it = series.begin(); it != series.end(); ++it) {
    Json& points = it.value();
    if (points.size() > kSeriesPoints) points.erase(points.begin(), points.end() - kSeriesPoints);
  }

  // Batches refused by a standing refusal (the route ran and logged them)
  // and batches answered by a scripted rule instead of the route.
  Json refused = Json::array();
  for (const Json& b : batches)
    if (b.value("status", 200) != 200)
      refused.push_back(Json{{"received_at", b["received_at"]},
                             {"status", b["status"]},
                             {"error", b.value("error", "")},
                             {"refused_id", b.value("refused_id", "")}});
  const Json& scripted = s.received.contains("scripted") ? s.received["scripted"] : empty;
  for (const Json& e : scripted) {
    const Json rule = e.value("rule", Json::object());
    if (e.value("route", "") != "batch" || !(rule.contains("status") || rule.contains("error") || rule.contains("down")))
      continue;
    refused.push_back(Json{{"received_at", e["received_at"]},
                           {"status", rule.value("down", false) ? Json("no answer") : Json(rule.value("status", 500))},
                           {"error", rule.value("error", rule.value("down", false) ? "server down" : "")},
                           {"refused_id", ""}});
  }
  std::sort(refused.begin(), refused.end(), [](const Json& a, const Json& b) {
    return a["received_at"].get<std::string>() > b["received_at"].get<std::string>();
  });
  if (refused.size() > 20) refused.erase(refused.begin() + 20, refused.end());

  Json assignments = Json::array();
  for (const Json& a : s.site.assignments) {
    const Json& st = a.value("settings", Json::object());
    assignments.push_back(Json{{"collector_id", a.value("collector_id", "")},
                               {"name", a.value("name", "")},
                               {"config_revision", a.value("config_revision", 1)},
                               {"poll_interval_seconds", a.value("poll_interval_seconds", 0)},
                               {"archived", a.value("archived", false)},
                               {"commissioned", st.value("commissioned", false)},
                               {"transport", st.value("transport", "")},
                               {"profile", st.value("profile", "")},
                               {"port", st.value("port", 0)}});
  }
  return JSONReply(
      200, Json{{"server_time", s.ServerTimeLocked()},
                {"collectors", collectors},
                {"site", Json{{"site_revision", s.site.revision},
                              {"poll_interval_seconds", s.site.pollInterval ? Json(*s.site.pollInterval) : Json()},
                              {"assignments", assignments}}},
                {"rules_in_force", rulesInForce},
                {"down_for_ms", downMS},
                {"heartbeat_count", heartbeats.size()},
                {"heartbeat", heartbeats.empty() ? Json() : heartbeats.back()},
                {"batch_count", batches.size()},
                {"ingested", s.ingested.size()},
                {"latest", latest},
                {"refused", refused},
                {"series", series}});
}

std::string FirmwareOf(const std::string& profile) {
  if (profile == "deif_agc150_1_37_site") return "1.37.0";
  if (profile == "deif_agc150_1_17_1_core") return "1.17.1";
  return "1.38.0";
}

// A change of the site configuration: a new revision, served from now on.
void SiteChangedLocked(StandIn& s) {
  ++s.site.revision;
  ++s.site.generation;
  s.SaveLocked();
}

Json* AssignmentLocked(StandIn& s, const std::string& id) {
  for (Json& a : s.site.assignments)
    if (a.value("collector_id", "") == id) return &a;
  return nullptr;
}

void AddRuleLocked(StandIn& s, Json spec) {
  Rule r;
  r.route = spec["route"];
  r.times = spec.value("times", 1);
  r.after = spec.value("after", 0);
  if (spec.contains("for_ms"))
    r.until = std::chrono::steady_clock::now() + std::chrono::milliseconds(spec["for_ms"].get<int64_t>());
  r.spec = std::move(spec);
  s.rules.push_back(std::move(r));
}

bool LoopbackHost(const std::string& host) { return host.starts_with("127.0.0.1:") || host.starts_with("[::1]:"); }

Reply Control(StandIn& s, const Exchange& ex) {
  if (!LoopbackHost(ex.Header("Host"))) return ErrorReply(403, "loopback Host required");
  if (ex.Header("Content-Type") != "application/json") return ErrorReply(415, "application/json required");
  Json req = Json::parse(ex.body, nullptr, false);
  if (req.is_discarded() || !req.is_object() || !req.value("action", Json()).is_string())
    return ErrorReply(400, "expected {\"action\": name, ...}");
  const std::string action = req["action"];
  std::lock_guard lock(s.mu);
  if (action == "add_controller") {
    const std::string id = req.value("collector_id", "");
    const int port = req.value("port", 0);
    if (id.empty() || port < 1 || port > 65535) return ErrorReply(400, "a collector_id and a port are required");
    if (AssignmentLocked(s, id)) return ErrorReply(409, "that collector_id is in the site already");
    const std::string profile = req.value("profile", "deif_agc150_1_38_y");
    s.site.assignments.push_back(Json{
        {"collector_id", id},
        {"name", req.value("name", "Genset " + id)},
        {"config_revision", 1},
        {"poll_interval_seconds", s.site.pollInterval.value_or(5)},
        {"archived", false},
        {"settings",
         {{"gateway_id", "gw-1"},
          {"channel", "ch-" + id},
          {"host", "127.0.0.1"},
          {"port", port},
          {"transport", req.value("transport", "modbus_tcp")},
          {"unit_id", req.value("unit_id", 1)},
          {"profile", profile},
          {"firmware", FirmwareOf(profile)},
          {"variant", "GEN"},
          {"engineering_units", "metric"},
          {"commissioned", true},
          {"device_id", "device-" + id}}}});
    SiteChangedLocked(s);
  } else if (action == "set_interval") {
    const int seconds = req.value("seconds", 0);
    if (seconds < 1 || seconds > 86400) return ErrorReply(400, "seconds must be 1 to 86400");
    s.site.pollInterval = seconds;
    for (Json& a : s.site.assignments) {
      a["poll_interval_seconds"] = seconds;
      a["config_revision"] = a.value("config_revision", int64_t{1}) + 1;
    }
    SiteChangedLocked(s);
  } else if (action == "archive") {
    Json* a = AssignmentLocked(s, req.value("collector_id", ""));
    if (!a) return ErrorReply(404, "no such collector_id in the site");
    (*a)["archived"] = true;
    (*a)["config_revision"] = a->value("config_revision", int64_t{1}) + 1;
    SiteChangedLocked(s);
  } else if (action == "revoke") {
    for (auto& [id, c] : s.collectors) c.revoked = true;
    s.SaveLocked();
  } else if (action == "issue_code") {
    const std::string id = s.collectors.empty() ? "sc-" + StandIn::RandomText(12, "0123456789abcdef")
                                                : s.collectors.begin()->first;
    constexpr std::string_view kAlphabet = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";
    const std::string code = StandIn::RandomText(4, kAlphabet) + "-" + StandIn::RandomText(4, kAlphabet) + "-" +
                             StandIn::RandomText(4, kAlphabet);
    s.codes[code] = id;
    s.SaveLocked();
    return JSONReply(200, Json{{"code", code}, {"site_collector_id", id}});
  } else if (action == "refuse_batches") {
    AddRuleLocked(s, Json{{"route", "batch"},
                          {"times", std::max(1, req.value("count", 3))},
                          {"status", req.value("status", 400)},
                          {"error", req.value("error", "invalid site collector request: refused by the operator")}});
  } else if (action == "fail_batches") {
    AddRuleLocked(s, Json{{"route", "batch"},
                          {"times", std::max(1, req.value("count", 3))},
                          {"status", 500},
                          {"error", "internal server error"}});
  } else if (action == "down") {
    const int seconds = req.value("seconds", 0);
    if (seconds < 1 || seconds > 3600) return ErrorReply(400, "seconds must be 1 to 3600");
    AddRuleLocked(s, Json{{"route", "*"}, {"for_ms", seconds * 1000}, {"down", true}});
  } else if (action == "clear_rules") {
    s.rules.clear();
  } else {
    return ErrorReply(400, "unknown action");
  }
  return JSONReply(200, Json{{"site_revision", s.site.revision}, {"rules", s.rules.size()}});
}

Route Local(std::string method, std::string path, std::function<Reply(StandIn&, const Exchange&)> fn) {
  return Route{path, std::move(method), path, std::move(fn), false};
}

}  // namespace

std::vector<Route> PageRoutes() {
  return {
      Local("GET", "/", Page),
      Local("GET", "/page.js", PageJS),
      Local("GET", "/page.css", PageCSS),
      Local("GET", "/favicon.ico", [](StandIn&, const Exchange&) { return EmptyReply(204); }),
      Local("GET", "/admin/overview", Overview),
      Local("POST", "/admin/control", Control),
  };
}

}  // namespace standin
