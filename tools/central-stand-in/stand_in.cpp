/*
 * Answers requests from state kept in memory and, when a state folder is given, saved to disk.
 * Handle passes a request to Dispatch, which finds the route by path, listener and method, lets a
 * scripted rule replace or alter a site-agent reply, and otherwise runs the route's handler.
 * Connection threads share the collectors, the site, the rules and the log of received requests
 * under one mutex, mu: methods ending in Locked expect the caller to hold it, while Load and
 * Dispatch take it themselves.
 */
#include "stand_in.h"

#include <openssl/rand.h>

#include <cstdio>
#include <ctime>

#include <fmt/format.h>

#include "files.h"

namespace standin {

StandIn::StandIn(std::string stateDir) : stateDir_(std::move(stateDir)) {
  for (auto& r : SiteAgentRoutes()) routes_.push_back(std::move(r));
  for (auto& r : AdminRoutes()) routes_.push_back(std::move(r));
  for (auto& r : BridgeRoutes()) routes_.push_back(std::move(r));
  for (auto& r : PageRoutes()) routes_.push_back(std::move(r));
}

// Maps each of n random bytes to a character by remainder, so alphabet must not be empty.
std::string StandIn::RandomText(size_t n, std::string_view alphabet) {
  std::string out;
  std::vector<unsigned char> bytes(n);
  RAND_bytes(bytes.data(), static_cast<int>(n));
  for (unsigned char b : bytes) out.push_back(alphabet[b % alphabet.size()]);
  return out;
}

std::string StandIn::ServerTimeLocked() const {
  if (fixedServerTime) return *fixedServerTime;
  const auto now = std::chrono::system_clock::now() + std::chrono::milliseconds(serverTimeOffsetMS);
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(ns / 1'000'000'000);
  long frac = static_cast<long>(ns % 1'000'000'000);
  // Division rounds toward zero, so a time before 1970 can leave a negative remainder. For -1 ns,
  // secs is 0 and frac is -1, which becomes second -1 with 999999999 ns.
  if (frac < 0) {
    frac += 1'000'000'000;
    --secs;
  }
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char base[32];
  std::strftime(base, sizeof base, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out = base;
  // A whole second gets no fraction, and 500000000 ns gives .5. Without this test the loop below
  // would strip an all-zero string to nothing.
  if (frac != 0) {
    std::string digits = fmt::format("{:09d}", frac);
    while (digits.back() == '0') digits.pop_back();
    out += "." + digits;
  }
  return out + "Z";
}

void StandIn::RecordLocked(const std::string& kind, Json entry) {
  if (!entry.is_object()) entry = Json{{"value", std::move(entry)}};
  entry["received_at"] = ServerTimeLocked();
  received[kind].push_back(std::move(entry));
}

// Finds the collector whose token the request bears; a revoked one counts as unknown. The pointer
// leads into collectors, so use it only while mu is held.
Collector* StandIn::AuthenticateLocked(const Exchange& ex) {
  const std::string auth = ex.Header("Authorization");
  if (!auth.starts_with("Bearer ")) return nullptr;
  const std::string token = auth.substr(7);
  if (token.empty()) return nullptr;
  for (auto& [id, c] : collectors)
    if (c.token == token && !c.revoked) return &c;
  return nullptr;
}

// Picks the first rule that applies to this request, but walks the whole list even then, because
// later rules of the route still have to count down after and expired ones have to go.
std::optional<Json> StandIn::TakeRuleLocked(const std::string& route) {
  const auto now = std::chrono::steady_clock::now();
  std::optional<Json> taken;
  for (auto it = rules.begin(); it != rules.end();) {
    if (it->until && now >= *it->until) {
      it = rules.erase(it);
      continue;
    }
    if (it->route != route && it->route != "*") {
      ++it;
      continue;
    }
    // With after at 2, two matching requests pass and the rule can act on the third.
    if (it->after > 0) {
      --it->after;  // this request counts against every waiting rule of the route
      ++it;
      continue;
    }
    if (taken) {
      ++it;
      continue;
    }
    // The draw runs from 0 up to but not including 1, so probability 0 never applies and 1 always
    // does. A lost draw does not use up times.
    if (it->spec.contains("probability") &&
        std::uniform_real_distribution<double>(0, 1)(random) >= it->spec["probability"].get<double>()) {
      ++it;  // not this time; a later rule may still apply
      continue;
    }
    taken = it->spec;
    // A count matters only for rules without until: at 3 the rule acts on three requests and is
    // erased with the third. A count that starts at 0 sets no limit.
    if (!it->until && it->times > 0 && --it->times == 0) {
      it = rules.erase(it);
      continue;
    }
    ++it;
  }
  return taken;
}

Reply StandIn::Handle(const Exchange& ex) {
  // A malformed admin or rule value must not take the stand-in down.
  try {
    return Dispatch(ex);
  } catch (const std::exception& e) {
    return ErrorReply(500, std::string("stand-in: ") + e.what());
  }
}

Reply StandIn::Dispatch(const Exchange& ex) {
  bool otherMethod = false;
  for (const Route& route : routes_) {
    if (route.path != ex.path) continue;
    // Skips routes of the other side: the admin listener reaches only routes not marked siteAgent,
    // the other listeners only those that are.
    if ((ex.listener == Listener::kAdmin) == route.siteAgent) continue;
    if (route.method != ex.method) {
      otherMethod = true;
      continue;
    }
    if (!route.siteAgent) return route.handle(*this, ex);
    std::optional<Json> rule;
    {
      // Released before the handler runs, since the site-agent handlers take mu themselves.
      std::lock_guard lock(mu);
      rule = TakeRuleLocked(route.name);
      if (rule) RecordLocked("scripted", Json{{"route", route.name}, {"rule", *rule}});
    }
    if (rule) {
      // With a replacement the handler does not run, so the request changes none of its state. A
      // rule that only modifies, such as drop, lets the handler do its work first.
      if (auto replaced = RuleReplacement(*rule)) {
        ApplyRuleModifiers(*rule, *replaced);
        return *replaced;
      }
    }
    Reply reply = route.handle(*this, ex);
    if (rule) ApplyRuleModifiers(*rule, reply);
    return reply;
  }
  if (otherMethod) return ErrorReply(405, "method not allowed");
  return ErrorReply(404, "not found");
}

// Builds the reply a rule gives in place of the handler's. When several members are present, down
// wins over hang, then location, error, body and a bare status. Without a status, location gives
// 302, error 500 and body 200.
std::optional<Reply> RuleReplacement(const Json& rule) {
  if (rule.value("down", false)) {  // as a server that is down: no answer, nothing done
    Reply r;
    r.drop = true;
    return r;
  }
  if (rule.value("hang", false)) {
    Reply r;
    r.hang = true;
    return r;
  }
  const bool replaces = rule.contains("status") || rule.contains("error") || rule.contains("body") ||
                        rule.contains("location");
  if (!replaces) return std::nullopt;
  Reply r;
  if (rule.contains("location")) {
    r.status = rule.value("status", 302);
    r.Header("Location", rule["location"].get<std::string>());
    return r;
  }
  if (rule.contains("error")) {
    r = ErrorReply(rule.value("status", 500), rule["error"].get<std::string>());
  } else if (rule.contains("body")) {
    r.status = rule.value("status", 200);
    r.body = rule["body"].get<std::string>();
    r.Header("Content-Type", rule.value("content_type", std::string("application/json")));
  } else {
    r.status = rule["status"].get<int>();
  }
  return r;
}

void ApplyRuleModifiers(const Json& rule, Reply& reply) {
  if (rule.contains("delay_ms")) reply.delay = std::chrono::milliseconds(rule["delay_ms"].get<int64_t>());
  if (rule.value("close", false)) reply.close = true;
  if (rule.value("drop", false)) reply.drop = true;
  if (rule.value("hold", false)) reply.hold = true;
  if (rule.contains("cut_body")) reply.cutBodyAt = rule["cut_body"].get<size_t>();
  if (rule.value("endless", false)) {
    reply.endless = true;
    reply.endlessPause = std::chrono::milliseconds(rule.value("endless_pause_ms", int64_t{0}));
  }
  if (rule.contains("omit_headers"))
    for (const auto& name : rule["omit_headers"])
      std::erase_if(reply.headers, [&](const auto& h) { return EqualFold(h.first, name.get<std::string>()); });
  if (rule.contains("headers"))
    for (const auto& [name, value] : rule["headers"].items()) {
      std::erase_if(reply.headers, [&](const auto& h) { return EqualFold(h.first, name); });
      if (!value.is_null()) reply.headers.emplace_back(name, value.get<std::string>());
    }
  if (rule.contains("pad_to") && reply.body.size() >= 2 && reply.body.back() == '}') {
    // Pads a JSON object to exactly N bytes with a member the collector
    // does not know (and so ignores).
    const size_t want = rule["pad_to"].get<size_t>();
    std::string base = reply.body.substr(0, reply.body.size() - 1);
    const std::string prefix = std::string(reply.body == "{}" ? "" : ",") + "\"x_padding\":\"";
    // The 2 stands for the closing quote and brace. {"a":1} gives 6 + 14 + 2 = 22, so pad_to 30
    // adds 8 fill characters; a target below 22 leaves the body as it is.
    const size_t fixed = base.size() + prefix.size() + 2;
    if (want >= fixed) reply.body = base + prefix + std::string(want - fixed, 'x') + "\"}";
  }
  if (rule.contains("trailing")) reply.body += rule["trailing"].get<std::string>();
}

void StandIn::SaveLocked() {
  if (stateDir_.empty()) return;
  Json state;
  state["collectors"] = Json::array();
  for (const auto& [id, c] : collectors)
    state["collectors"].push_back({{"id", c.id}, {"token", c.token}, {"revoked", c.revoked}});
  state["codes"] = codes;
  Json s;
  s["revision"] = site.revision;
  // Null stands for no interval; Load accepts only an integer here and so leaves the interval
  // unset.
  s["poll_interval_seconds"] = site.pollInterval ? Json(*site.pollInterval) : Json(nullptr);
  s["capabilities"] = site.capabilities;
  s["fast_polling_available"] = site.fastPolling;
  s["assignments"] = site.assignments;
  state["site"] = s;
  state["next_ingestion"] = nextIngestion;
  if (auto st = WriteFileAtomic(stateDir_ + "/state.json", state.dump(1)); !st)
    std::fprintf(stderr, "central-stand-in: %s\n", st.error().text().c_str());
}

sc::Status StandIn::Load() {
  if (stateDir_.empty()) return sc::Ok();
  auto text = ReadSmallFile(stateDir_ + "/state.json");
  if (!text) return sc::Ok();  // a new state folder
  Json state = Json::parse(*text, nullptr, false);
  if (state.is_discarded() || !state.is_object()) return sc::Fail("state.json: not a JSON object");
  std::lock_guard lock(mu);
  try {
  // A missing id or token makes at throw, which the catch below turns into a failed status, while
  // a missing revoked counts as false.
  for (const auto& c : state.value("collectors", Json::array()))
    collectors[c.at("id").get<std::string>()] = Collector{c.at("id"), c.at("token"), c.value("revoked", false)};
  for (const auto& [code, id] : state.value("codes", Json::object()).items()) codes[code] = id.get<std::string>();
  const Json s = state.value("site", Json::object());
  site.revision = s.value("revision", int64_t{1});
  if (s.contains("poll_interval_seconds") && s["poll_interval_seconds"].is_number_integer())
    site.pollInterval = s["poll_interval_seconds"].get<int>();
  site.capabilities = s.value("capabilities", site.capabilities);
  site.fastPolling = s.value("fast_polling_available", false);
  site.assignments = s.value("assignments", Json::array());
  nextIngestion = state.value("next_ingestion", int64_t{1});
  } catch (const Json::exception& e) {
    return sc::Failf("state.json: {}", e.what());
  }
  return sc::Ok();
}

}  // namespace standin
