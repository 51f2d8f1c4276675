// The admin API, on the admin listener only (loopback). JSON in, JSON out.
//
//   GET    /admin/state               collectors, site, unused codes, clock, rule count
//   POST   /admin/codes               {"site_collector_id"?} -> {"code", "site_collector_id"}
//                                     (no id: a new site collector; an id: a code that re-pairs it)
//   PUT    /admin/site                any of {"assignments", "capabilities", "fast_polling_available",
//                                     "poll_interval_seconds" (null clears), "site_revision",
//                                     "hold_polling"}; without "site_revision" the revision goes up
//                                     by one -> {"site_revision"}
//   POST   /admin/polling/apply       applies held polling changes -> {"site_revision"}
//   POST   /admin/revoke              {"site_collector_id"?} (none: every collector): tokens answer 401
//   PUT    /admin/clock               {"fixed": RFC 3339 | null, "offset_ms": n}
//   POST   /admin/rules               {"rules": [rule, ...]} appended; DELETE /admin/rules clears
//   PUT    /admin/diagnostics         {"items": [job, ...]}
//   PUT    /admin/refusals            {"refusals": [refusal, ...]} replaces the standing refusals
//   PUT    /admin/recording           {"observation_bodies": bool}: keep each accepted observation's JSON
//   GET    /admin/ingested            {"count", "by_collector_id": {collector_id: n}}: records accepted
//   PUT    /admin/update              {"manifest": {...} | null, "file": path, "download": {...},
//                                     "any_platform": bool}: the release offered; or
//                                     {"release": {"file" or "generate": {"size", "seed"},
//                                     "version", "platform"?, "commit"?}, "download"?,
//                                     "any_platform"?}: a manifest made for the file (its size and
//                                     SHA-256; a generated file holds ReleaseByte(seed, i), files.h)
//                                     -> {"manifest", "file"}
//                                     "download": how the file is sent: "announce" (absent: the
//                                     file's size; "none": no length, chunked; n: that length),
//                                     "extra_bytes" n (sent after the file), "endless" (bytes
//                                     after the file until the client gives up), "cut_after" n
//                                     (the connection closes after n bytes), "stall_after" n
//                                     (nothing more after n bytes until the client gives up),
//                                     "pace_bytes" n with "pace_ms" m (pieces of n bytes, m ms
//                                     apart)
//   GET    /admin/received?kind=K     {"items": [...]}; DELETE /admin/received forgets everything
//   GET    /admin/stats               connections and requests per listener
//   POST   /admin/release             ends every request left hanging, sends every held answer
//
// A rule: {"route": name or "*", "times": n (default 1; 0: until cleared) or
// "for_ms": n, and what it does}. Replacing members (the route does not
// run): "status", "error" (an {"error": text} body), "body" (with
// "content_type"), "location" (a redirect, 302 unless "status"), "hang"
// (never answer), "down" (close the connection without an answer, as a
// server that is down; with {"route": "*", "for_ms": n} an outage).
// Modifying members (the route runs): "delay_ms", "close",
// "drop" (close the connection instead of answering: what the route did
// stands, the client never hears of it), "hold" (answer after
// "/admin/release"), "cut_body" (n: the head announces the whole body, n
// bytes of it are sent, then the connection closes), "endless" (the head
// without a length, then spaces without end, a kilobyte every
// "endless_pause_ms" (default 0), until the client hangs up), "headers" ({name:
// value or null}), "omit_headers" ([names]), "trailing" (text appended to
// the body), "pad_to" (a JSON object body padded to exactly n bytes).
// "probability" (0 to 1) makes a rule apply to each request by chance
// only; a request it passes by may take a later rule. "after" (n) lets the
// next n requests of the route pass by first, whichever rule they take, so
// that a test can place a failure at a chosen request.
//
// A refusal: {"ids": [observation ids]} or {"id_prefix": text}, with
// "status" (default 400) and "error" (the text of the {"error": text}
// body). A well-formed batch holding such an observation is refused whole
// and nothing of it is accepted.
#include "files.h"
#include "server.h"
#include "stand_in.h"

namespace standin {

namespace {

constexpr std::string_view kCodeAlphabet = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";

std::optional<Json> Body(const Exchange& ex) {
  if (ex.body.empty()) return Json::object();
  Json v = Json::parse(ex.body, nullptr, false);
  if (v.is_discarded() || !v.is_object()) return std::nullopt;
  return v;
}

Reply BadRequest(std::string_view what) { return ErrorReply(400, what); }

Reply State(StandIn& s, const Exchange&) {
  std::lock_guard lock(s.mu);
  Json collectors = Json::array();
  for (const auto& [id, c] : s.collectors)
    collectors.push_back(Json{{"id", id}, {"token", c.token}, {"revoked", c.revoked}});
  Json site{{"site_revision", s.site.revision},
            {"poll_interval_seconds", s.site.pollInterval ? Json(*s.site.pollInterval) : Json(nullptr)},
            {"capabilities", s.site.capabilities},
            {"fast_polling_available", s.site.fastPolling},
            {"hold_polling", s.site.holdPolling},
            {"held_polling", s.site.heldPolling},
            {"assignments", s.site.assignments}};
  return JSONReply(200, Json{{"collectors", collectors},
                             {"codes", s.codes},
                             {"site", site},
                             {"server_time", s.ServerTimeLocked()},
                             {"rules", s.rules.size()}});
}

Reply Codes(StandIn& s, const Exchange& ex) {
  auto body = Body(ex);
  if (!body) return BadRequest("expected a JSON object");
  std::lock_guard lock(s.mu);
  std::string id = body->value("site_collector_id", "");
  if (id.empty()) id = "sc-" + StandIn::RandomText(12, "0123456789abcdef");
  const std::string code = StandIn::RandomText(4, kCodeAlphabet) + "-" + StandIn::RandomText(4, kCodeAlphabet) + "-" +
                           StandIn::RandomText(4, kCodeAlphabet);
  s.codes[code] = id;
  s.SaveLocked();
  return JSONReply(200, Json{{"code", code}, {"site_collector_id", id}});
}

Reply PutSite(StandIn& s, const Exchange& ex) {
  auto body = Body(ex);
  if (!body) return BadRequest("expected a JSON object");
  std::lock_guard lock(s.mu);
  Site& site = s.site;
  try {
    if (body->contains("assignments")) {
      if (!(*body)["assignments"].is_array()) return BadRequest("assignments must be an array");
      site.assignments = (*body)["assignments"];
      for (auto& a : site.assignments) {
        if (!a.is_object()) return BadRequest("an assignment must be an object");
        if (!a.contains("config_revision")) a["config_revision"] = 1;
        if (!a.contains("archived")) a["archived"] = false;
        if (!a.contains("settings")) a["settings"] = Json::object();
      }
    }
    if (body->contains("capabilities")) site.capabilities = (*body)["capabilities"];
    if (body->contains("fast_polling_available")) site.fastPolling = (*body)["fast_polling_available"];
    if (body->contains("poll_interval_seconds")) {
      const Json& v = (*body)["poll_interval_seconds"];
      site.pollInterval = v.is_null() ? std::nullopt : std::optional<int>(v.get<int>());
    }
    if (body->contains("hold_polling")) site.holdPolling = (*body)["hold_polling"];
    if (body->contains("site_revision"))
      site.revision = (*body)["site_revision"];
    else
      ++site.revision;
  } catch (const Json::exception& e) {
    return BadRequest(e.what());
  }
  ++site.generation;
  s.SaveLocked();
  return JSONReply(200, Json{{"site_revision", site.revision}});
}

Reply ApplyPolling(StandIn& s, const Exchange&) {
  std::lock_guard lock(s.mu);
  ApplyHeldPollingLocked(s);
  s.SaveLocked();
  return JSONReply(200, Json{{"site_revision", s.site.revision}});
}

Reply Revoke(StandIn& s, const Exchange& ex) {
  auto body = Body(ex);
  if (!body) return BadRequest("expected a JSON object");
  std::lock_guard lock(s.mu);
  const std::string id = body->value("site_collector_id", "");
  int revoked = 0;
  for (auto& [cid, c] : s.collectors)
    if (id.empty() || cid == id) {
      c.revoked = true;
      ++revoked;
    }
  s.SaveLocked();
  return JSONReply(200, Json{{"revoked", revoked}});
}

Reply Clock(StandIn& s, const Exchange& ex) {
  auto body = Body(ex);
  if (!body) return BadRequest("expected a JSON object");
  std::lock_guard lock(s.mu);
  if (body->contains("fixed"))
    s.fixedServerTime = (*body)["fixed"].is_null() ? std::nullopt
                                                   : std::optional<std::string>((*body)["fixed"].get<std::string>());
  if (body->contains("offset_ms")) s.serverTimeOffsetMS = (*body)["offset_ms"];
  return JSONReply(200, Json{{"server_time", s.ServerTimeLocked()}});
}

Reply AddRules(StandIn& s, const Exchange& ex) {
  auto body = Body(ex);
  if (!body || !body->contains("rules") || !(*body)["rules"].is_array()) return BadRequest("expected {\"rules\": [...]}");
  std::lock_guard lock(s.mu);
  for (const Json& spec : (*body)["rules"]) {
    if (!spec.is_object() || !spec.contains("route")) return BadRequest("a rule needs a route");
    Rule r;
    r.route = spec["route"];
    r.times = spec.value("times", 1);
    r.after = spec.value("after", 0);
    if (spec.contains("for_ms"))
      r.until = std::chrono::steady_clock::now() + std::chrono::milliseconds(spec["for_ms"].get<int64_t>());
    r.spec = spec;
    s.rules.push_back(std::move(r));
  }
  return JSONReply(200, Json{{"rules", s.rules.size()}});
}

Reply ClearRules(StandIn& s, const Exchange&) {
  std::lock_guard lock(s.mu);
  s.rules.clear();
  return JSONReply(200, Json{{"rules", 0}});
}

Reply Diagnostics(StandIn& s, const Exchange& ex) {
  auto body = Body(ex);
  if (!body || !body->contains("items") || !(*body)["items"].is_array()) return BadRequest("expected {\"items\": [...]}");
  std::lock_guard lock(s.mu);
  s.diagnosticJobs = (*body)["items"];
  return JSONReply(200, Json::object());
}

Reply Refusals(StandIn& s, const Exchange& ex) {
  auto body = Body(ex);
  if (!body || !body->contains("refusals") || !(*body)["refusals"].is_array())
    return BadRequest("expected {\"refusals\": [...]}");
  for (const Json& r : (*body)["refusals"]) {
    const bool named = r.is_object() && ((r.contains("ids") && r["ids"].is_array()) ||
                                         (r.contains("id_prefix") && r["id_prefix"].is_string()));
    if (!named || !r.value("error", Json()).is_string() || !r.value("status", Json(400)).is_number_integer())
      return BadRequest("a refusal needs \"ids\" or \"id_prefix\", a \"status\" and an \"error\" text");
  }
  std::lock_guard lock(s.mu);
  s.refusals = (*body)["refusals"];
  return JSONReply(200, Json{{"refusals", s.refusals.size()}});
}

Reply Recording(StandIn& s, const Exchange& ex) {
  auto body = Body(ex);
  if (!body || !body->value("observation_bodies", Json()).is_boolean())
    return BadRequest("expected {\"observation_bodies\": boolean}");
  std::lock_guard lock(s.mu);
  s.keepObservationBodies = (*body)["observation_bodies"];
  return JSONReply(200, Json::object());
}

Reply Ingested(StandIn& s, const Exchange&) {
  std::lock_guard lock(s.mu);
  return JSONReply(200, Json{{"count", s.ingested.size()}, {"by_collector_id", s.ingestedByCollectorID}});
}

Reply Update(StandIn& s, const Exchange& ex) {
  auto body = Body(ex);
  if (!body) return BadRequest("expected a JSON object");
  Json manifest = body->value("manifest", Json());
  std::string file = body->value("file", "");
  if (body->contains("release")) {
    const Json& release = (*body)["release"];
    if (!release.is_object() || !(release.contains("file") || release.contains("generate")) ||
        !release.contains("version"))
      return BadRequest("a release needs \"file\" or \"generate\", and \"version\"");
    if (release.contains("generate")) {
      const Json& g = release["generate"];
      if (!g.is_object() || !g.value("size", Json()).is_number_unsigned())
        return BadRequest("generate needs a size");
      const std::string dir = s.StateDir().empty() ? std::string("/tmp") : s.StateDir();
      file = dir + "/release-" + StandIn::RandomText(12, "0123456789abcdef") + ".bin";
      if (auto st = WriteReleaseFile(file, g["size"].get<uint64_t>(), g.value("seed", uint64_t{0})); !st)
        return ErrorReply(500, st.error().text());
    } else {
      file = release.value("file", "");
    }
    auto digest = DigestFile(file);
    if (!digest) return BadRequest(digest.error().text());
    const std::string version = release.value("version", "");
    const std::string platform = release.value("platform", "windows-amd64");
    manifest = Json{{"schema_version", 1},
                    {"version", version},
                    {"commit", release.value("commit", StandIn::RandomText(40, "0123456789abcdef"))},
                    {"platform", platform},
                    {"size", digest->size},
                    {"sha256", digest->sha256},
                    {"download_path", std::string(kSiteAgentBase) + "/update/download?platform=" + platform +
                                          "&version=" + version}};
  }
  const Json download = body->value("download", Json::object());
  if (!download.is_object()) return BadRequest("download must be an object");
  std::lock_guard lock(s.mu);
  s.updateManifest = manifest;
  s.updateFile = file;
  s.updateDownload = download;
  s.updateAnyPlatform = body->value("any_platform", false);
  return JSONReply(200, Json{{"manifest", manifest}, {"file", file}});
}

Reply Received(StandIn& s, const Exchange& ex) {
  std::lock_guard lock(s.mu);
  const auto kind = ex.query.find("kind");
  if (kind == ex.query.end()) return JSONReply(200, s.received);
  return JSONReply(200, Json{{"items", s.received.value(kind->second, Json::array())}});
}

Reply ForgetReceived(StandIn& s, const Exchange&) {
  std::lock_guard lock(s.mu);
  s.received = Json::object();
  return JSONReply(200, Json::object());
}

Reply Stats(StandIn& s, const Exchange&) {
  Json out = Json::object();
  for (Listener l : {Listener::kHTTP, Listener::kHTTPS, Listener::kAdmin}) {
    const ListenerStats st = s.server()->Stats(l);
    out[std::string(ListenerName(l))] = Json{
        {"connections", st.connections}, {"requests", st.requests}, {"hung", st.hung}, {"abandoned", st.abandoned}};
  }
  return JSONReply(200, out);
}

Reply Release(StandIn& s, const Exchange&) {
  s.server()->ReleaseHung();
  return JSONReply(200, Json::object());
}

Route Admin(std::string method, std::string path, std::function<Reply(StandIn&, const Exchange&)> fn) {
  return Route{std::string(path), std::move(method), std::move(path), std::move(fn), false};
}

}  // namespace

std::vector<Route> AdminRoutes() {
  return {
      Admin("GET", "/admin/state", State),
      Admin("POST", "/admin/codes", Codes),
      Admin("PUT", "/admin/site", PutSite),
      Admin("POST", "/admin/polling/apply", ApplyPolling),
      Admin("POST", "/admin/revoke", Revoke),
      Admin("PUT", "/admin/clock", Clock),
      Admin("POST", "/admin/rules", AddRules),
      Admin("DELETE", "/admin/rules", ClearRules),
      Admin("PUT", "/admin/diagnostics", Diagnostics),
      Admin("PUT", "/admin/refusals", Refusals),
      Admin("PUT", "/admin/recording", Recording),
      Admin("GET", "/admin/ingested", Ingested),
      Admin("PUT", "/admin/update", Update),
      Admin("GET", "/admin/received", Received),
      Admin("DELETE", "/admin/received", ForgetReceived),
      Admin("GET", "/admin/stats", Stats),
      Admin("POST", "/admin/release", Release),
  };
}

}  // namespace standin
