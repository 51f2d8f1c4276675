// The site-agent API under "/api/v1/site-agent": enrollment, configuration,
// polling speed, observation batches, heartbeat, diagnostics and the
// update manifest and download.
#include <filesystem>
#include <fstream>
#include <set>
#include <vector>

#include <fmt/format.h>

#include "files.h"
#include "observation_check.h"
#include "stand_in.h"

namespace standin {

namespace {

// Sixteen characters divide 256 evenly, so RandomText gives each hex digit the same chance.
constexpr std::string_view kHex = "0123456789abcdef";
constexpr std::string_view kBadBody = "invalid site collector JSON body";

std::string Path(std::string_view tail) { return std::string(kSiteAgentBase) + std::string(tail); }

Reply Unauthorized() { return ErrorReply(401, "site collector token is not valid"); }

// The body as a JSON object with exactly the members `keys`, each present.
std::optional<Json> StrictObject(const std::string& body, std::initializer_list<const char*> keys) {
  Json v = Json::parse(body, nullptr, false);
  // An equal member count plus the presence of each key rules out extra members: with keys code
  // and name, a body that also has x has size 3 and fails here.
  if (v.is_discarded() || !v.is_object() || v.size() != keys.size()) return std::nullopt;
  for (const char* k : keys)
    if (!v.contains(k)) return std::nullopt;
  return v;
}

std::string Who(const Collector* c) { return c ? c->id : std::string(); }

// Trades a one-time code for a collector token. The attempt is recorded before it is checked, and
// the code is looked up only after the body has passed, so a malformed request does not use it up.
Reply Enrollment(StandIn& s, const Exchange& ex) {
  auto req = StrictObject(ex.body, {"code", "installation_id", "name", "platform", "version"});
  std::lock_guard lock(s.mu);
  s.RecordLocked("enrollments", Json{{"body", ex.body}, {"authorization", ex.Header("Authorization")}});
  if (!req) return ErrorReply(400, kBadBody);
  for (const auto& [k, v] : req->items())
    if (!v.is_string()) return ErrorReply(400, kBadBody);
  if ((*req)["platform"] != "windows") return ErrorReply(400, "unsupported site collector platform");
  if ((*req)["installation_id"].get<std::string>().empty()) return ErrorReply(400, kBadBody);
  auto code = s.codes.find((*req)["code"].get<std::string>());
  if (code == s.codes.end()) return ErrorReply(403, "enrollment code is not valid");
  // Copied before the erase, which destroys the map entry that code points to.
  const std::string id = code->second;
  s.codes.erase(code);
  // Makes the collector or reuses the one with this id. Enrolling an id again replaces its token,
  // so AuthenticateLocked no longer accepts the old one, and lifts a revocation.
  Collector& c = s.collectors[id];
  c.id = id;
  c.token = StandIn::RandomText(64, kHex);
  c.revoked = false;
  s.SaveLocked();
  return JSONReply(201, Json{{"site_collector_id", id}, {"token", c.token}, {"protocol_version", 2}});
}

// The configuration served to `collectorID`, from the cache while the site
// has not changed.
const StandIn::ServedConfiguration& ServedLocked(StandIn& s, const std::string& collectorID) {
  // A first request creates a blank entry, which its empty text marks as not yet built. The
  // reference returned points into the cache, so the caller must hold mu while using it.
  auto& served = s.configurationCache[collectorID];
  // Only a new generation makes a built entry stale, so code that changes the site has to raise it
  // as ApplyPollingLocked does; otherwise the old text stays in use.
  if (!served.text.empty() && served.generation == s.site.generation) return served;
  Json body = Json::object();
  if (s.site.revision != 0) body["site_revision"] = s.site.revision;
  if (s.site.pollInterval) body["poll_interval_seconds"] = *s.site.pollInterval;
  if (!s.site.capabilities.empty()) body["capabilities"] = s.site.capabilities;
  if (s.site.fastPolling) body["fast_polling_available"] = true;
  body["protocol_version"] = 2;
  body["site_collector_id"] = collectorID;
  // Works on a copy, because the ids filled in below belong to one collector while the site's
  // assignments are shared.
  Json assignments = s.site.assignments;
  for (auto& a : assignments) {
    Json& settings = a["settings"];
    if (!settings.contains("site_collector_id") || settings["site_collector_id"] == "")
      settings["site_collector_id"] = collectorID;
  }
  body["assignments"] = std::move(assignments);
  served.generation = s.site.generation;
  served.text = body.dump();
  // The tag is a hash of the text in 16 hex digits, a dash and the revision, all in quotes. The
  // server time is added later, in Configuration, so a passing clock does not change the tag.
  served.etag = fmt::format("\"{:016x}-{}\"", std::hash<std::string>{}(served.text), s.site.revision);
  return served;
}

Reply Configuration(StandIn& s, const Exchange& ex) {
  std::lock_guard lock(s.mu);
  Collector* c = s.AuthenticateLocked(ex);
  s.RecordLocked("configuration_requests", Json{{"collector", Who(c)},
                                                {"if_none_match", ex.Header("If-None-Match")},
                                                {"has_if_none_match", ex.HasHeader("If-None-Match")},
                                                {"features", ex.Header("X-Site-Collector-Features")}});
  if (!c) return Unauthorized();
  const auto& served = ServedLocked(s, c->id);
  const std::string now = s.ServerTimeLocked();
  Reply r;
  if (ex.HasHeader("If-None-Match") && ex.Header("If-None-Match") == served.etag) {
    r = EmptyReply(304);
  } else {
    // Splices the time in front of the cached members: {"protocol_version":2} loses its opening
    // brace and becomes {"server_time":"...","protocol_version":2}. A text longer than the two
    // characters of {} has members and needs the comma.
    r.body = "{\"server_time\":" + Json(now).dump() + (served.text.size() > 2 ? "," : "") + served.text.substr(1);
    r.Header("Content-Type", "application/json");
  }
  r.Header("ETag", served.etag);
  r.Header("X-Site-Server-Time", now);
  return r;
}

// Makes accepted polling change `change` the site's configuration: the
// site-wide interval, every assignment's interval and a new revision of
// each assignment.
void ApplyPollingLocked(StandIn& s, const Json& change) {
  const int interval = change["poll_interval_seconds"];
  s.site.revision = change["revision"];
  s.site.pollInterval = interval;
  for (auto& a : s.site.assignments) {
    a["poll_interval_seconds"] = interval;
    a["config_revision"] = a.value("config_revision", int64_t{1}) + 1;
  }
  ++s.site.generation;
}

// Changes the polling interval under two guards: If-Match must name the current site revision, and
// the idempotency key makes a repeated request return the first receipt without a second change.
Reply Polling(StandIn& s, const Exchange& ex) {
  std::lock_guard lock(s.mu);
  Collector* c = s.AuthenticateLocked(ex);
  Json entry{{"collector", Who(c)},
             {"if_match", ex.Header("If-Match")},
             {"idempotency_key", ex.Header("Idempotency-Key")},
             {"body", ex.body}};
  // Each return goes through this, so the entry is recorded once and with the status the client
  // gets.
  auto answer = [&](Reply r) {
    entry["status"] = r.status;
    s.RecordLocked("polling_requests", entry);
    return r;
  };
  if (!c) return answer(Unauthorized());
  const std::string key = ex.Header("Idempotency-Key");
  if (key.empty()) return answer(ErrorReply(400, "an idempotency key is required"));
  auto req = StrictObject(ex.body, {"poll_interval_seconds"});
  if (!req || !(*req)["poll_interval_seconds"].is_number_integer()) return answer(ErrorReply(400, kBadBody));
  const int64_t interval = (*req)["poll_interval_seconds"];
  if (interval < 1 || interval > 86400)
    return answer(ErrorReply(400, "polling interval must be 1 to 86400 whole seconds"));
  // Looked up before If-Match is compared, because a retry still carries the old revision. With
  // the site at 7, a change sent with "7" makes it 8; the same request sent again would fail the
  // comparison, but finds its key and gets the stored receipt.
  if (auto seen = s.pollingKeys.find(key); seen != s.pollingKeys.end()) {
    if (seen->second["interval"] != interval) return answer(ErrorReply(409, "idempotency key was used for another change"));
    return answer(JSONReply(200, seen->second["receipt"]));
  }
  if (ex.Header("If-Match") != fmt::format("\"{}\"", s.site.revision))
    return answer(ErrorReply(412, "site configuration has changed"));
  if (interval < 5 && !s.site.fastPolling)
    return answer(ErrorReply(
        409, "upgrade the site collector and wait for its connection check before selecting an interval below five seconds"));
  // Held changes already own their revisions, so numbering goes on from the last one. With the
  // site at 7 and changes 8 and 9 held, this one gets 10; If-Match is still compared with 7, since
  // holding does not move the site.
  const int64_t revision = (s.site.heldPolling.empty() ? s.site.revision : s.site.heldPolling.back()["revision"].get<int64_t>()) + 1;
  const Json change{{"revision", revision}, {"poll_interval_seconds", interval}};
  if (s.site.holdPolling)
    s.site.heldPolling.push_back(change);
  else
    ApplyPollingLocked(s, change);
  const Json receipt{{"id", c->id}, {"revision", revision}, {"poll_interval_seconds", interval}};
  s.pollingKeys[key] = Json{{"interval", interval}, {"receipt", receipt}};
  s.SaveLocked();
  return answer(JSONReply(200, receipt));
}

// The standing refusal that names observation `id`, if any; `mu` held.
std::optional<Json> RefusalFor(const StandIn& s, const std::string& id) {
  // The first match in list order wins. An entry may name ids by prefix, by list or both, and an
  // empty prefix matches any id.
  for (const Json& r : s.refusals) {
    if (r.contains("id_prefix") && id.starts_with(r["id_prefix"].get<std::string>())) return r;
    if (r.contains("ids"))
      for (const Json& named : r["ids"])
        if (named == id) return r;
  }
  return std::nullopt;
}

// Takes a batch as a whole or not at all: shape, uniqueness and standing refusals are checked for
// all observations before the first is ingested, so a refusal in the last place ingests nothing.
Reply Batch(StandIn& s, const Exchange& ex) {
  Json req = Json::parse(ex.body, nullptr, false);
  std::lock_guard lock(s.mu);
  Collector* c = s.AuthenticateLocked(ex);
  Json entry{{"collector", Who(c)}, {"bytes", ex.body.size()}};
  auto answer = [&](Reply r) {
    entry["status"] = r.status;
    if (r.status != 200) entry["error"] = Json::parse(r.body, nullptr, false).value("error", "");
    s.RecordLocked("batches", entry);
    return r;
  };
  if (!c) return answer(Unauthorized());
  if (req.is_discarded() || !req.is_object() || req.size() != 1 || !req.contains("observations") ||
      !req["observations"].is_array())
    return answer(ErrorReply(400, kBadBody));
  const Json& observations = req["observations"];
  if (observations.empty() || observations.size() > 500)
    return answer(ErrorReply(400, "batch must contain 1 to 500 observations"));
  std::set<std::string> ids;
  std::set<int64_t> sequences;
  for (const Json& o : observations) {
    // Has to come first: the lines below read id and acquisition_sequence without looking whether
    // they are there.
    if (auto refusal = CheckObservation(o)) {
      entry["refused_id"] = o.is_object() ? o.value("id", "") : "";
      return answer(ErrorReply(400, "invalid site collector request: " + *refusal));
    }
    if (!ids.insert(o["id"].get<std::string>()).second)
      return answer(ErrorReply(400, "invalid site collector request: sample IDs must be unique within a batch"));
    if (!sequences.insert(o["acquisition_sequence"].get<int64_t>()).second)
      return answer(ErrorReply(
          400, "invalid site collector request: batch requires unique positive acquisition_sequence values"));
  }
  entry["ids"] = Json::array();
  for (const Json& o : observations) entry["ids"].push_back(o["id"]);
  for (const Json& o : observations) {
    if (auto refusal = RefusalFor(s, o["id"].get<std::string>())) {
      entry["refused_id"] = o["id"];
      return answer(ErrorReply(refusal->value("status", 400), refusal->value("error", "")));
    }
  }
  Json items = Json::array();
  for (const Json& o : observations) {
    const std::string id = o["id"];
    // Inserts only an unknown id, so a resent observation keeps its first sequence number. With
    // nextIngestion at 41, a new id gets 41 and moves the counter to 42; sent again, it is
    // answered as a duplicate with 41 and the counter stays.
    auto [it, fresh] = s.ingested.try_emplace(id, s.nextIngestion);
    if (fresh) {
      ++s.nextIngestion;
      ++s.ingestedByCollectorID[o["collector_id"].get<std::string>()];
      Json logged{{"collector", c->id},
                  {"ingestion_sequence", it->second},
                  {"id", id},
                  {"acquisition_sequence", o["acquisition_sequence"]}};
      if (s.keepObservationBodies) logged["observation"] = o;
      s.RecordLocked("observations", std::move(logged));
    }
    items.push_back(
        Json{{"id", id}, {"status", fresh ? "accepted" : "duplicate"}, {"ingestion_sequence", it->second}});
  }
  return answer(JSONReply(200, Json{{"items", std::move(items)}}));
}

// Only records the heartbeat; status, queue depth and revisions are tested for presence, not for
// type or value. Refused heartbeats are not recorded.
Reply Heartbeat(StandIn& s, const Exchange& ex) {
  Json req = Json::parse(ex.body, nullptr, false);
  std::lock_guard lock(s.mu);
  Collector* c = s.AuthenticateLocked(ex);
  if (!c) return Unauthorized();
  if (req.is_discarded() || !req.is_object() || !req.contains("version") || req.value("platform", "") != "windows" ||
      !req.contains("status") || !req.contains("queue_depth") || !req.contains("applied_revisions"))
    return ErrorReply(400, kBadBody);
  s.RecordLocked("heartbeats", Json{{"collector", c->id}, {"heartbeat", req}});
  return EmptyReply(204);
}

// Hands the same list to whichever collector asks and takes nothing off it, so a job is offered
// again at the next request.
Reply DiagnosticJobs(StandIn& s, const Exchange& ex) {
  std::lock_guard lock(s.mu);
  Collector* c = s.AuthenticateLocked(ex);
  if (!c) return Unauthorized();
  return JSONReply(200, Json{{"items", s.diagnosticJobs}});
}

Reply DiagnosticResult(StandIn& s, const Exchange& ex) {
  Json req = Json::parse(ex.body, nullptr, false);
  std::lock_guard lock(s.mu);
  Collector* c = s.AuthenticateLocked(ex);
  if (!c) return Unauthorized();
  if (req.is_discarded() || !req.is_object() || !req.contains("job_id") || !req.contains("status"))
    return ErrorReply(400, kBadBody);
  s.RecordLocked("diagnostic_results", Json{{"collector", c->id}, {"result", req}});
  return EmptyReply(204);
}

Reply UpdateManifest(StandIn& s, const Exchange& ex) {
  std::lock_guard lock(s.mu);
  Collector* c = s.AuthenticateLocked(ex);
  const auto platform = ex.query.find("platform");
  s.RecordLocked("update_requests", Json{{"collector", Who(c)},
                                         {"platform", platform == ex.query.end() ? "" : platform->second}});
  if (!c) return Unauthorized();
  if (platform == ex.query.end()) return ErrorReply(400, "platform is required");
  if (s.updateManifest.is_null() ||
      (!s.updateAnyPlatform && s.updateManifest.value("platform", "") != platform->second))
    return ErrorReply(404, "no release for this platform");
  return JSONReply(200, s.updateManifest);
}

// The release file sent as the admin's "download" settings say: whole,
// with a wrong length, longer, endless, cut, stalled or paced. Read from
// the disk piece by piece, never held whole.
Reply UpdateDownload(StandIn& s, const Exchange& ex) {
  // Copies taken under mu and used after it is released. The download keeps the file and settings
  // it started with, even when they are changed while it is under way.
  std::string file;
  Json how;
  {
    std::lock_guard lock(s.mu);
    Collector* c = s.AuthenticateLocked(ex);
    s.RecordLocked("downloads", Json{{"collector", Who(c)}, {"target", ex.target}});
    if (!c) return Unauthorized();
    if (s.updateManifest.is_null() || s.updateManifest.value("download_path", "") != ex.target || s.updateFile.empty())
      return ErrorReply(404, "no such release");
    file = s.updateFile;
    how = s.updateDownload;
  }
  std::error_code ec;
  const uint64_t size = std::filesystem::file_size(file, ec);
  if (ec) return ErrorReply(500, "release file unreadable");
  const uint64_t extra = how.value("extra_bytes", uint64_t{0});
  const bool endless = how.value("endless", false);
  const std::optional<uint64_t> cutAfter =
      how.contains("cut_after") ? std::optional<uint64_t>(how["cut_after"].get<uint64_t>()) : std::nullopt;
  const std::optional<uint64_t> stallAfter =
      how.contains("stall_after") ? std::optional<uint64_t>(how["stall_after"].get<uint64_t>()) : std::nullopt;
  const uint64_t paceBytes = how.value("pace_bytes", uint64_t{0});
  const auto paceDelay = std::chrono::milliseconds(how.value("pace_ms", int64_t{0}));

  Reply r;
  r.Header("Content-Type", "application/octet-stream");
  // Picks the length to announce, apart from what is sent: an unsigned number is announced as it
  // is, "none" leaves the length out, anything else gives the file's size. With a 1000-byte file
  // and extra_bytes 50, the reply announces 1000 and offers 1050 bytes.
  const Json announce = how.value("announce", Json());
  if (announce.is_number_unsigned())
    r.streamLength = announce.get<uint64_t>();
  else if (!(announce.is_string() && announce == "none"))
    r.streamLength = size;
  // Captures by copy, since the writer is called after this function has returned and its locals
  // are gone.
  r.stream = [=](const BodyWriter& w) {
    uint64_t sent = 0;
    // Sends `piece`, keeping to the cut, the stall and the pace; false once
    // nothing more is to be sent.
    auto send = [&](std::string_view piece) {
      // Each turn writes the largest part that no limit forbids. With pace_bytes 1000 and
      // cut_after 2500, a full 65536-byte piece goes out as 1000, 1000 and 500 bytes, with a pause
      // after the first two, and then sending ends.
      while (!piece.empty()) {
        uint64_t room = piece.size();
        if (cutAfter) room = std::min(room, *cutAfter - std::min(*cutAfter, sent));
        if (stallAfter) room = std::min(room, *stallAfter - std::min(*stallAfter, sent));
        // Leaves at least 1, so a room of 0 below can only come from the cut or the stall.
        if (paceBytes > 0) room = std::min(room, paceBytes - sent % paceBytes);
        if (room == 0) {
          if (cutAfter && sent >= *cutAfter) return false;  // the connection closes
          // Stalled: nothing more until the client gives up.
          while (w.pause(std::chrono::milliseconds(100))) {
          }
          return false;
        }
        if (!w.write(piece.substr(0, room))) return false;
        sent += room;
        piece.remove_prefix(room);
        if (paceBytes > 0 && sent % paceBytes == 0 && !w.pause(paceDelay)) return false;
      }
      return true;
    };
    std::ifstream in(file, std::ios::binary);
    std::vector<char> buf(64 * 1024);
    while (in) {
      in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
      // A short last read sets the stream's fail state, but gcount still tells how many bytes
      // arrived; they are sent before the loop looks at the stream again.
      const auto n = static_cast<size_t>(in.gcount());
      if (n == 0) break;
      if (!send(std::string_view(buf.data(), n))) return;
    }
    const std::string filler(64 * 1024, 'x');
    for (uint64_t left = extra; left > 0;) {
      const uint64_t n = std::min<uint64_t>(left, filler.size());
      if (!send(std::string_view(filler).substr(0, n))) return;
      left -= n;
    }
    while (endless && send(filler)) {
    }
  };
  return r;
}

}  // namespace

// Applies the held changes in the order they were accepted. Each one gives the assignments a new
// revision, and the last one's interval stands. The caller holds mu.
void ApplyHeldPollingLocked(StandIn& s) {
  for (const Json& change : s.site.heldPolling) ApplyPollingLocked(s, change);
  s.site.heldPolling.clear();
}

// TakeRuleLocked compares a rule's route with these names, so renaming one stops its rules from
// matching. The two diagnostics routes share a path and are told apart by method.
std::vector<Route> SiteAgentRoutes() {
  return {
      {"enrollment", "POST", Path("/enrollment"), Enrollment},
      {"configuration", "GET", Path("/configuration"), Configuration},
      {"polling", "PUT", Path("/polling"), Polling},
      {"batch", "POST", Path("/observations/batch"), Batch},
      {"heartbeat", "POST", Path("/heartbeat"), Heartbeat},
      {"diagnostics", "GET", Path("/diagnostics"), DiagnosticJobs},
      {"diagnostic_result", "POST", Path("/diagnostics"), DiagnosticResult},
      {"update", "GET", Path("/update"), UpdateManifest},
      {"download", "GET", Path("/update/download"), UpdateDownload},
  };
}

}  // namespace standin
