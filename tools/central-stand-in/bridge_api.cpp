// The control bridge API under "/api/v1/site-command", and its admin API.
//
// Every request must carry, each exactly once, "X-Control-Nonce" (32
// lower-case hexadecimal digits), "X-Control-Time" (Unix seconds in
// decimal), "X-Control-Signature" (64 lower-case hexadecimal digits),
// "X-Control-Source" and "X-Control-Installation" (canonical UUIDs of a
// provisioned identity) and "Content-Type: application/json". The
// signature must be HMAC-SHA-256 under the identity's secret of
// "POST" LF path LF time LF nonce LF hex(SHA-256(body)); the time must lie
// within `maxClockSkewSeconds` of the server's time; a nonce is accepted
// once per identity. Bodies must be the canonical encoding the stand-in
// expects (agent requests and deliveries byte for byte; feedback by its
// members, in order, and their values). A request of an unknown identity
// is answered 401 without a signature; every other answer, refusals
// included, carries "X-Control-Response-Signature": the same HMAC over
// "RESPONSE <status> <request signature>" LF path LF time LF nonce LF
// hex(SHA-256(answer body)).
//
// Routes (the names rules, faults and the received log use):
//   POST configuration  command_configuration  the identity's configuration
//   POST feedback       command_feedback       {"accepted":true}
//   POST next           command_next           {"delivery":null} or the next scripted delivery
//   POST authorize      command_authorize      {"authorized":true|false} for a delivery as issued
//   POST receipt        command_receipt        {"recorded":true} for a lease issued
//   GET|POST moved      command_moved          404; only records that it was asked (a redirect target)
// The stand-in's generic rules apply to these routes first, as an
// intermediary would: their answers are not signed.
//
// Received log kinds: "command_requests" (every request: route, verified
// or the refusal, status, body), "command_feedback", "command_authorizations",
// "command_receipts", "command_redirect_target".
//
// Admin API (admin listener):
//   GET    /admin/bridge              publisher key, identities, deliveries, faults, clock skew
//   PUT    /admin/bridge              {"publisher_seed": 64 hex digits, "max_clock_skew_seconds": n}
//   PUT    /admin/bridge/identities   {"source_id", "installation_id", "secret", "binding": {...},
//                                     "profile_text": exact profile bytes, "profile_signature"?
//                                     (default: signed by the test publisher), "settings": {...},
//                                     "version"? (default 1)} -> {"profile_signature", "publisher_key"}
//   POST   /admin/bridge/deliveries   {"source_id", "intent_id"? (default: a new UUID), "action"?,
//                                     "mode"?, "actor_id"?, "target_id"?,
//                                     "intent_lifetime_seconds"? (30), "permit_lifetime_ms"? (5000),
//                                     "permit_issued_offset_ms"? (0), "times"? (1), "authorize"? (true),
//                                     "authorizations_granted"? (all: the later ones are refused),
//                                     "intent"|"lease"|"permit": {member: value or null},
//                                     "permit_signature"?} -> {"nonce", "intent_id"}
//   GET    /admin/bridge/deliveries   {"items": [{..., "delivery", "text": as issued}]}; DELETE clears
//   POST   /admin/bridge/faults       {"faults": [fault, ...]} appended; DELETE clears
//
// A delivery is built when first handed out: the intent, lease and permit
// come from the identity's binding, times from the server's clock, and the
// permit is signed with the identity's secret over its canonical bytes with
// "signature":"" (overrides are applied before signing).
//
// A fault applies to the next answers of its route to verified requests:
// {"route": name or "*", "times": n (default 1; 0: until cleared), and any
// of "status" (with "body" or an {"error"} body), "body", "location" (a
// signed redirect, 302 unless "status"), "acknowledge": false, "extra_member":
// name (a further member set to true), "second_value": true (the body
// twice), "pad_to": n (white space up to n bytes), "signature": "absent" |
// "wrong", "signed_status": n (the signature claims that status),
// "cut_body": n, "delay_ms": n, "hang": true}.
#include <chrono>

#include <fmt/format.h>

#include "stand_in.h"

namespace standin {

namespace {

using namespace std::string_literals;

std::string CommandPath(std::string_view tail) { return std::string(kSiteCommandBase) + std::string(tail); }

int64_t NowNanosLocked(const StandIn& s) {
  if (s.fixedServerTime)
    if (auto t = ParseTime(*s.fixedServerTime)) return *t;
  const auto now = std::chrono::system_clock::now() + std::chrono::milliseconds(s.serverTimeOffsetMS);
  return std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
}

int HeaderCount(const Exchange& ex, std::string_view name) {
  int n = 0;
  for (const auto& [k, v] : ex.headers)
    if (EqualFold(k, name)) ++n;
  return n;
}

bool IsDecimal(std::string_view s) {
  if (s.empty() || s.size() > 18 || (s.size() > 1 && s[0] == '0')) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

OJson Ordered(const Json& v) { return OJson::parse(v.dump()); }

// One answer before faults and signing.
struct Answer {
  int status = 200;
  std::string body;
  std::string flag;  // the acknowledgement's member, for "acknowledge": false
  std::vector<std::pair<std::string, std::string>> headers;
};

Answer Refuse(int status, const std::string& reason, Json& entry) {
  entry["refusal"] = reason;
  return Answer{status, Json{{"error", reason}}.dump()};
}

Answer Acknowledge(std::string_view flag, bool value = true) {
  return Answer{200, fmt::format("{{\"{}\":{}}}", flag, value ? "true" : "false"), std::string(flag)};
}

// A request as verified.
struct Verified {
  BridgeIdentity* identity = nullptr;  // set once the identity is known to be the requester's
  std::string time, nonce, signature;
};

// Empty when `ex` is a valid request of a provisioned identity, else why not.
std::string VerifyLocked(StandIn& s, const Exchange& ex, Verified& v) {
  for (const char* name : {"X-Control-Nonce", "X-Control-Time", "X-Control-Signature", "X-Control-Source",
                           "X-Control-Installation", "Content-Type"})
    if (HeaderCount(ex, name) != 1) return fmt::format("header {} must be sent exactly once", name);
  const std::string source = ex.Header("X-Control-Source");
  auto found = s.bridge.identities.find(source);
  if (!IsCanonicalUUID(source) || found == s.bridge.identities.end()) return "unknown command identity";
  if (ex.Header("X-Control-Installation") != found->second.installationID)
    return "command installation does not match the identity";
  v.identity = &found->second;
  v.time = ex.Header("X-Control-Time");
  v.nonce = ex.Header("X-Control-Nonce");
  v.signature = ex.Header("X-Control-Signature");
  if (ex.Header("Content-Type") != "application/json") return "content type must be application/json";
  if (!IsLowerHex(v.nonce, 32)) return "nonce must be 32 lower-case hexadecimal digits";
  if (!IsDecimal(v.time)) return "time must be Unix seconds in decimal";
  if (!IsLowerHex(v.signature, 64)) return "signature must be 64 lower-case hexadecimal digits";
  const std::string expected = BridgeSignature(v.identity->secret, "POST", ex.path, v.time, v.nonce, ex.body);
  if (!SameBytes(expected, v.signature)) return "request signature does not verify";
  const int64_t now = NowNanosLocked(s) / 1'000'000'000;
  const int64_t skew = std::stoll(v.time) - now;
  if (skew > s.bridge.maxClockSkewSeconds || -skew > s.bridge.maxClockSkewSeconds)
    return fmt::format("request time is {} s away from the server's", skew);
  if (!v.identity->nonces.insert(v.nonce).second) return "request nonce was used before";
  return {};
}

// Empty when `body` is the canonical agent request of `id`.
std::string CheckAgentRequest(const std::string& body, const BridgeIdentity& id) {
  const std::string expected =
      fmt::format(R"({{"version":1,"source_id":"{}","installation_id":"{}"}})", id.sourceID, id.installationID);
  if (body != expected) return "agent request must be exactly " + expected;
  return {};
}

// ---- deliveries ---------------------------------------------------------------

void ApplyOverrides(OJson& record, const Json& overrides) {
  if (!overrides.is_object()) return;
  for (const auto& [key, value] : overrides.items()) {
    if (value.is_null())
      record.erase(key);
    else
      record[key] = Ordered(value);
  }
}

void OmitEmpty(OJson& record, std::initializer_list<const char*> keys) {
  for (const char* key : keys) {
    if (!record.contains(key)) continue;
    const OJson& v = record[key];
    if ((v.is_string() && v.get_ref<const std::string&>().empty()) || (v.is_number() && v == 0) ||
        (v.is_boolean() && !v.get<bool>()) || v.is_null())
      record.erase(key);
  }
}

// Builds the lease and permit of `d` at the server's time now.
void BuildDeliveryLocked(StandIn& s, const BridgeIdentity& id, BridgeDelivery& d) {
  const Json& b = id.binding;
  const Json& spec = d.spec;
  const int64_t now = NowNanosLocked(s);
  const int64_t second = 1'000'000'000;
  const std::string action = spec.value("action", "start");
  const std::string mode = spec.value("mode", "");

  OJson intent = OJson::object();
  intent["write_identity_revision"] = b.value("credential_revision", int64_t{0});
  intent["id"] = d.intentID;
  intent["actor_id"] = spec.value("actor_id", NewUUID());
  intent["source_id"] = id.sourceID;
  intent["site_id"] = b.value("site_id", "");
  intent["target_id"] = spec.value("target_id", NewUUID());
  intent["plant_id"] = b.value("plant_id", "");
  intent["installation_id"] = id.installationID;
  intent["profile_id"] = b.value("profile_id", "");
  intent["profile_checksum"] = b.value("profile_checksum", "");
  intent["commissioning_revision"] = b.value("commissioning_revision", int64_t{0});
  intent["controller_id"] = b.value("controller_id", "");
  intent["firmware"] = b.value("firmware", "");
  intent["action"] = action;
  intent["mode"] = mode;
  intent["created_at"] = FormatTime(now);
  intent["expires_at"] = FormatTime(now + spec.value("intent_lifetime_seconds", int64_t{30}) * second);
  OmitEmpty(intent, {"mode"});
  ApplyOverrides(intent, spec.value("intent", Json::object()));

  const int64_t permitLifetime = spec.value("permit_lifetime_ms", int64_t{5000}) * 1'000'000;
  OJson lease = OJson::object();
  lease["intent"] = intent;
  lease["nonce"] = d.nonce;
  lease["issued_at"] = FormatTime(now);
  lease["expires_at"] = FormatTime(now + permitLifetime);
  ApplyOverrides(lease, spec.value("lease", Json::object()));

  const int64_t issued = now + spec.value("permit_issued_offset_ms", int64_t{0}) * 1'000'000;
  OJson permit = OJson::object();
  permit["dispatch_nonce"] = d.nonce;
  permit["write_identity_revision"] = intent["write_identity_revision"];
  permit["source_device_id"] = b.value("source_device_id", "");
  permit["communication_module_identity"] = b.value("communication_module_identity", "");
  permit["version"] = 1;
  for (const char* key : {"id", "actor_id", "installation_id", "source_id", "target_id", "plant_id", "site_id",
                          "profile_id", "profile_checksum", "commissioning_revision", "controller_id", "firmware",
                          "action"})
    permit[key] = intent.value(key, OJson());
  permit["mode"] = mode;
  permit["issued_at"] = FormatTime(issued);
  permit["expires_at"] = FormatTime(issued + permitLifetime);
  permit["signature"] = "";
  ApplyOverrides(permit, spec.value("permit", Json::object()));
  OmitEmpty(permit, {"dispatch_nonce", "write_identity_revision", "source_device_id",
                     "communication_module_identity", "mode"});
  permit["signature"] = "";
  const std::string signingBytes = Canonical(permit);
  permit["signature"] = spec.value("permit_signature", Hex(HMACSHA256(id.secret, signingBytes)));

  d.leaseText = Canonical(lease);
  d.permitText = Canonical(permit);
}

BridgeDelivery* FindIssuedLocked(StandIn& s, const BridgeIdentity& id, const std::string& nonce) {
  for (auto& d : s.bridge.deliveries)
    if (d.sourceID == id.sourceID && d.nonce == nonce && d.built()) return &d;
  return nullptr;
}

std::string NonceOf(const OJson& body) {
  if (!body.is_object() || !body.contains("lease") || !body["lease"].is_object()) return {};
  const OJson& nonce = body["lease"].value("nonce", OJson());
  return nonce.is_string() ? nonce.get<std::string>() : std::string();
}

// ---- the routes' answers ----------------------------------------------------------

Answer ConfigurationAnswer(StandIn& s, const Exchange& ex, Verified& v, Json& entry) {
  if (auto bad = CheckAgentRequest(ex.body, *v.identity); !bad.empty()) return Refuse(400, bad, entry);
  const BridgeIdentity& id = *v.identity;
  Answer a;
  a.body = fmt::format(R"({{"version":{},"server_time":"{}","binding":{},"profile":{{"profile":{},"signature":{}}},"settings":{}}})",
                       id.version, FormatTime(NowNanosLocked(s)), id.binding.dump(), id.profileText,
                       Json(id.profileSignature).dump(), id.settings.dump());
  return a;
}

Answer NextAnswer(StandIn& s, const Exchange& ex, Verified& v, Json& entry) {
  if (auto bad = CheckAgentRequest(ex.body, *v.identity); !bad.empty()) return Refuse(400, bad, entry);
  for (auto& d : s.bridge.deliveries) {
    if (d.sourceID != v.identity->sourceID || d.times <= 0) continue;
    if (!d.built()) BuildDeliveryLocked(s, *v.identity, d);
    --d.times;
    entry["delivery_nonce"] = d.nonce;
    return Answer{200, "{\"delivery\":" + d.DeliveryText() + "}"};
  }
  return Answer{200, R"({"delivery":null})"};
}

Answer AuthorizeAnswer(StandIn& s, const Exchange& ex, Verified& v, Json& entry) {
  const OJson body = OJson::parse(ex.body, nullptr, false);
  BridgeDelivery* d = FindIssuedLocked(s, *v.identity, NonceOf(body));
  Json record{{"source", v.identity->sourceID}, {"nonce", NonceOf(body)}, {"body", ex.body}};
  Answer a;
  bool granted = false;
  if (!d) {
    a = Refuse(409, "unknown delivery", entry);
  } else if (ex.body != d->DeliveryText()) {
    a = Refuse(409, "delivery differs from the one issued", entry);
    record["issued"] = d->DeliveryText();
  } else {
    ++d->authorizations;
    granted = d->authorize && (d->grantedAuthorizations < 0 || d->authorizations <= d->grantedAuthorizations);
    a = Acknowledge("authorized", granted);
  }
  record["status"] = a.status;
  record["authorized"] = a.status == 200 && granted;
  s.RecordLocked("command_authorizations", record);
  return a;
}

bool ValidOutcome(const std::string& status, const std::string& code) {
  static const std::pair<const char*, const char*> kOutcomes[] = {
      {"unknown", "local_dispatch_claimed"},         {"accepted", "controller_transport_acknowledged"},
      {"rejected", "controller_rejected"},           {"rejected", "authority_revoked_before_send"},
      {"unknown", "delivery_outcome_unknown"},       {"expired", "permit_expired_before_send"},
  };
  for (const auto& [st, c] : kOutcomes)
    if (status == st && code == c) return true;
  return false;
}

// Empty when `receipt` is a canonical receipt of the delivery `d`.
std::string CheckReceipt(const OJson& receipt, const BridgeDelivery& d) {
  const std::vector<std::string> keys = {"id", "status", "code", "attempted_at", "completed_at"};
  if (MemberNames(receipt) != keys) return "receipt members must be id, status, code, attempted_at, completed_at";
  for (const auto& key : keys)
    if (!receipt[key].is_string()) return "receipt member " + key + " must be text";
  if (receipt["id"] != d.intentID) return "receipt id is not the command's";
  if (!ValidOutcome(receipt["status"], receipt["code"])) return "receipt outcome is outside the vocabulary";
  if (!ParseTime(receipt["attempted_at"].get<std::string>()) || !ParseTime(receipt["completed_at"].get<std::string>()))
    return "receipt times must be RFC 3339";
  return {};
}

Answer ReceiptAnswer(StandIn& s, const Exchange& ex, Verified& v, Json& entry) {
  const OJson body = OJson::parse(ex.body, nullptr, false);
  BridgeDelivery* d = FindIssuedLocked(s, *v.identity, NonceOf(body));
  if (!d) return Refuse(409, "unknown dispatch lease", entry);
  if (MemberNames(body) != std::vector<std::string>{"lease", "receipt"}) return Refuse(400, "receipt report must hold lease and receipt", entry);
  if (auto bad = CheckReceipt(body["receipt"], *d); !bad.empty()) return Refuse(400, bad, entry);
  const std::string expected = "{\"lease\":" + d->leaseText + ",\"receipt\":" + Canonical(body["receipt"]) + "}";
  if (ex.body != expected) return Refuse(400, "receipt report is not the lease as issued in canonical form", entry);
  ++d->receipts;
  s.RecordLocked("command_receipts", Json{{"source", v.identity->sourceID},
                                         {"nonce", d->nonce},
                                         {"receipt", Json::parse(Canonical(body["receipt"]))}});
  return Acknowledge("recorded");
}

// Empty when `body` is a feedback publication of `id`'s binding.
std::string CheckFeedback(const OJson& body, const BridgeIdentity& id) {
  if (MemberNames(body) != std::vector<std::string>{"binding", "boot_id", "sequence", "acquired_at", "feedback"})
    return "publication members must be binding, boot_id, sequence, acquired_at, feedback";
  const OJson& binding = body["binding"];
  if (MemberNames(binding) != std::vector<std::string>{"source_id", "installation_id", "profile_checksum",
                                                       "commissioning_revision", "write_identity_revision"})
    return "feedback binding members must be source_id, installation_id, profile_checksum, "
           "commissioning_revision, write_identity_revision";
  const Json& b = id.binding;
  if (binding["source_id"] != id.sourceID || binding["installation_id"] != id.installationID)
    return "feedback binding names another identity";
  if (binding["profile_checksum"] != b.value("profile_checksum", "") ||
      binding["commissioning_revision"] != b.value("commissioning_revision", int64_t{0}) ||
      binding["write_identity_revision"] != b.value("credential_revision", int64_t{0}))
    return "feedback binding does not match the equipment binding";
  if (!body["boot_id"].is_string() || !IsCanonicalUUID(body["boot_id"].get<std::string>()))
    return "boot_id must be a canonical UUID";
  if (!body["sequence"].is_number_integer()) return "sequence must be an integer";
  if (!body["acquired_at"].is_string() || !ParseTime(body["acquired_at"].get<std::string>()))
    return "acquired_at must be RFC 3339";
  if (!body["feedback"].is_object()) return "feedback must be an object";
  return {};
}

Answer FeedbackAnswer(StandIn& s, const Exchange& ex, Verified& v, Json& entry) {
  const OJson body = OJson::parse(ex.body, nullptr, false);
  if (auto bad = CheckFeedback(body, *v.identity); !bad.empty()) return Refuse(400, bad, entry);
  s.RecordLocked("command_feedback", Json{{"source", v.identity->sourceID},
                                         {"canonical", Canonical(body) == ex.body},
                                         {"publication", Json::parse(ex.body)}});
  return Acknowledge("accepted");
}

// ---- faults and signing ------------------------------------------------------------

std::optional<Json> TakeFaultLocked(StandIn& s, const std::string& route) {
  auto& faults = s.bridge.faults;
  for (auto it = faults.begin(); it != faults.end(); ++it) {
    if (it->route != route && it->route != "*") continue;
    Json spec = it->spec;
    if (it->times > 0 && --it->times == 0) faults.erase(it);
    return spec;
  }
  return std::nullopt;
}

void ApplyFault(const Json& f, Answer& a) {
  if (f.contains("location")) {
    a.status = f.value("status", 302);
    a.body = f.value("body", "");
    a.headers.emplace_back("Location", f["location"].get<std::string>());
  } else if (f.contains("status")) {
    a.status = f["status"];
    a.body = f.contains("body") ? f["body"].get<std::string>() : Json{{"error", "scripted refusal"}}.dump();
  } else if (f.contains("body")) {
    a.body = f["body"];
  }
  if (f.contains("acknowledge") && !a.flag.empty())
    a.body = fmt::format("{{\"{}\":{}}}", a.flag, f["acknowledge"].get<bool>() ? "true" : "false");
  if (f.contains("extra_member") && a.body.ends_with('}')) {
    const std::string name = f["extra_member"].is_string() ? f["extra_member"].get<std::string>() : "note";
    a.body.pop_back();
    if (!a.body.ends_with('{')) a.body += ',';
    a.body += Json(name).dump();
    a.body += ":true}";
  }
  if (f.value("second_value", false)) a.body += a.body;
  if (f.contains("pad_to")) {
    const size_t want = f["pad_to"];
    if (a.body.size() < want) a.body.append(want - a.body.size(), ' ');
  }
}

// Applies a fault, signs for a known identity and adds the transport
// behaviour of the fault.
Reply FinishLocked(StandIn& s, const std::string& route, const Exchange& ex, const Verified& v, bool verified,
                   Answer a) {
  std::optional<Json> fault;
  if (verified) fault = TakeFaultLocked(s, route);
  if (fault) {
    ApplyFault(*fault, a);
    s.RecordLocked("scripted", Json{{"route", route}, {"fault", *fault}});
  }
  Reply r;
  r.status = a.status;
  r.body = a.body;
  r.headers = a.headers;
  r.Header("Content-Type", "application/json");
  const std::string how = fault ? fault->value("signature", "valid") : "valid";
  if (v.identity && how != "absent") {
    const int claimed = fault ? fault->value("signed_status", a.status) : a.status;
    const std::string secret = how == "wrong" ? v.identity->secret + "-wrong" : v.identity->secret;
    r.Header("X-Control-Response-Signature",
             BridgeSignature(secret, fmt::format("RESPONSE {} {}", claimed, v.signature), ex.path, v.time, v.nonce,
                             a.body));
  }
  if (fault) {
    if (fault->contains("cut_body")) r.cutBodyAt = (*fault)["cut_body"].get<size_t>();
    if (fault->contains("delay_ms")) r.delay = std::chrono::milliseconds((*fault)["delay_ms"].get<int64_t>());
    if (fault->value("hang", false)) r.hang = true;
  }
  return r;
}

using AnswerFn = Answer (*)(StandIn&, const Exchange&, Verified&, Json&);

Route CommandRoute(std::string name, std::string tail, AnswerFn answer) {
  return Route{name, "POST", CommandPath(tail), [name, answer](StandIn& s, const Exchange& ex) {
                 std::lock_guard lock(s.mu);
                 Json entry{{"route", name},
                            {"source", ex.Header("X-Control-Source")},
                            {"nonce", ex.Header("X-Control-Nonce")},
                            {"body", ex.body}};
                 Verified v;
                 const std::string refusal = VerifyLocked(s, ex, v);
                 entry["verified"] = refusal.empty();
                 Answer a = refusal.empty() ? answer(s, ex, v, entry) : Refuse(401, refusal, entry);
                 Reply r = FinishLocked(s, name, ex, v, refusal.empty(), std::move(a));
                 entry["status"] = r.status;
                 s.RecordLocked("command_requests", entry);
                 return r;
               }};
}

Reply Moved(StandIn& s, const Exchange& ex) {
  std::lock_guard lock(s.mu);
  s.RecordLocked("command_redirect_target", Json{{"method", ex.method}, {"target", ex.target}});
  return ErrorReply(404, "not found");
}

// ---- admin ------------------------------------------------------------------------

std::optional<Json> AdminBody(const Exchange& ex) {
  if (ex.body.empty()) return Json::object();
  Json v = Json::parse(ex.body, nullptr, false);
  if (v.is_discarded() || !v.is_object()) return std::nullopt;
  return v;
}

Reply BadRequest(std::string_view what) { return ErrorReply(400, what); }

Json DeliveryState(const BridgeDelivery& d) {
  Json out{{"source_id", d.sourceID},       {"nonce", d.nonce},       {"intent_id", d.intentID},
           {"remaining", d.times},          {"built", d.built()},     {"authorizations", d.authorizations},
           {"receipts", d.receipts}};
  if (d.built()) {
    out["delivery"] = Json::parse(d.DeliveryText());
    out["text"] = d.DeliveryText();
  }
  return out;
}

Reply State(StandIn& s, const Exchange&) {
  std::lock_guard lock(s.mu);
  Json identities = Json::array();
  for (const auto& [source, id] : s.bridge.identities) identities.push_back(source);
  return JSONReply(200, Json{{"publisher_key", Hex(Ed25519PublicKey(s.bridge.publisherSeed))},
                             {"identities", identities},
                             {"deliveries", s.bridge.deliveries.size()},
                             {"faults", s.bridge.faults.size()},
                             {"max_clock_skew_seconds", s.bridge.maxClockSkewSeconds}});
}

Reply PutState(StandIn& s, const Exchange& ex) {
  auto body = AdminBody(ex);
  if (!body) return BadRequest("expected a JSON object");
  std::lock_guard lock(s.mu);
  if (body->contains("publisher_seed")) {
    auto seed = UnhexLower((*body)["publisher_seed"].get<std::string>());
    if (!seed || seed->size() != 32) return BadRequest("publisher_seed must be 64 lower-case hexadecimal digits");
    s.bridge.publisherSeed = *seed;
  }
  if (body->contains("max_clock_skew_seconds")) s.bridge.maxClockSkewSeconds = (*body)["max_clock_skew_seconds"];
  return JSONReply(200, Json{{"publisher_key", Hex(Ed25519PublicKey(s.bridge.publisherSeed))}});
}

Reply PutIdentity(StandIn& s, const Exchange& ex) {
  auto body = AdminBody(ex);
  if (!body) return BadRequest("expected a JSON object");
  BridgeIdentity id;
  id.sourceID = body->value("source_id", "");
  id.installationID = body->value("installation_id", "");
  id.secret = body->value("secret", "");
  id.binding = body->value("binding", Json::object());
  id.profileText = body->value("profile_text", "");
  id.settings = body->value("settings", Json::object());
  id.version = body->value("version", int64_t{1});
  if (!IsCanonicalUUID(id.sourceID) || !IsCanonicalUUID(id.installationID))
    return BadRequest("source_id and installation_id must be canonical UUIDs");
  if (id.secret.empty()) return BadRequest("secret is required");
  const Json profile = Json::parse(id.profileText, nullptr, false);
  if (profile.is_discarded() || !profile.is_object()) return BadRequest("profile_text must be a JSON object");
  std::lock_guard lock(s.mu);
  id.profileSignature = body->contains("profile_signature")
                            ? (*body)["profile_signature"].get<std::string>()
                            : Hex(Ed25519Sign(s.bridge.publisherSeed, id.profileText));
  const std::string signature = id.profileSignature;
  s.bridge.identities[id.sourceID] = std::move(id);
  return JSONReply(200, Json{{"profile_signature", signature},
                             {"publisher_key", Hex(Ed25519PublicKey(s.bridge.publisherSeed))}});
}

Reply AddDelivery(StandIn& s, const Exchange& ex) {
  auto body = AdminBody(ex);
  if (!body) return BadRequest("expected a JSON object");
  std::lock_guard lock(s.mu);
  BridgeDelivery d;
  d.sourceID = body->value("source_id", "");
  if (!s.bridge.identities.contains(d.sourceID)) return BadRequest("source_id names no provisioned identity");
  d.nonce = NewUUID();
  d.intentID = body->value("intent_id", NewUUID());
  if (!IsCanonicalUUID(d.intentID)) return BadRequest("intent_id must be a canonical UUID");
  d.times = body->value("times", 1);
  d.authorize = body->value("authorize", true);
  d.grantedAuthorizations = body->value("authorizations_granted", -1);
  d.spec = *body;
  const Json out{{"nonce", d.nonce}, {"intent_id", d.intentID}};
  s.bridge.deliveries.push_back(std::move(d));
  return JSONReply(200, out);
}

Reply Deliveries(StandIn& s, const Exchange&) {
  std::lock_guard lock(s.mu);
  Json items = Json::array();
  for (const auto& d : s.bridge.deliveries) items.push_back(DeliveryState(d));
  return JSONReply(200, Json{{"items", items}});
}

Reply ClearDeliveries(StandIn& s, const Exchange&) {
  std::lock_guard lock(s.mu);
  s.bridge.deliveries.clear();
  return JSONReply(200, Json::object());
}

Reply AddFaults(StandIn& s, const Exchange& ex) {
  auto body = AdminBody(ex);
  if (!body || !body->contains("faults") || !(*body)["faults"].is_array())
    return BadRequest("expected {\"faults\": [...]}");
  std::lock_guard lock(s.mu);
  for (const Json& spec : (*body)["faults"]) {
    if (!spec.is_object() || !spec.contains("route")) return BadRequest("a fault needs a route");
    s.bridge.faults.push_back(BridgeFault{spec["route"], spec.value("times", 1), spec});
  }
  return JSONReply(200, Json{{"faults", s.bridge.faults.size()}});
}

Reply ClearFaults(StandIn& s, const Exchange&) {
  std::lock_guard lock(s.mu);
  s.bridge.faults.clear();
  return JSONReply(200, Json{{"faults", 0}});
}

Route Admin(std::string method, std::string path, std::function<Reply(StandIn&, const Exchange&)> fn) {
  return Route{path, std::move(method), path, std::move(fn), false};
}

}  // namespace

BridgeState::BridgeState() : publisherSeed(RandomBytes(32)) {}

std::vector<Route> BridgeRoutes() {
  return {
      CommandRoute("command_configuration", "/configuration", ConfigurationAnswer),
      CommandRoute("command_feedback", "/feedback", FeedbackAnswer),
      CommandRoute("command_next", "/next", NextAnswer),
      CommandRoute("command_authorize", "/authorize", AuthorizeAnswer),
      CommandRoute("command_receipt", "/receipt", ReceiptAnswer),
      Route{"command_moved", "GET", CommandPath("/moved"), Moved},
      Route{"command_moved", "POST", CommandPath("/moved"), Moved},
      Admin("GET", "/admin/bridge", State),
      Admin("PUT", "/admin/bridge", PutState),
      Admin("PUT", "/admin/bridge/identities", PutIdentity),
      Admin("POST", "/admin/bridge/deliveries", AddDelivery),
      Admin("GET", "/admin/bridge/deliveries", Deliveries),
      Admin("DELETE", "/admin/bridge/deliveries", ClearDeliveries),
      Admin("POST", "/admin/bridge/faults", AddFaults),
      Admin("DELETE", "/admin/bridge/faults", ClearFaults),
  };
}

}  // namespace standin
