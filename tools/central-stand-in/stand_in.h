// The central-server stand-in: what a real central server keeps for one
// site, as far as the collector can see it, and the routes that serve it.
//
// Parts:
//  - pairing: one-time enrollment codes, site collectors with their bearer
//    tokens (a revoked token answers 401);
//  - the site configuration, served to each paired collector with its own
//    identifier filled in, with an ETag, 304 answers and the server's time
//    in "X-Site-Server-Time"; polling-speed changes with revisions;
//  - what arrived: enrollments, configuration requests, polling changes,
//    observation batches (each observation with its ingestion sequence),
//    heartbeats, diagnostic results, update requests;
//  - scripted behaviour (`Rule`): per route, refusals with a status and an
//    "error" text, replaced bodies, redirects, delays, answers never given,
//    held or dropped, trailing or padded bodies, missing or changed
//    headers, each rule taken always or by chance;
//  - standing refusals of chosen observation ids (`refusals`): a batch
//    holding one is refused whole with the refusal's status and text, as a
//    server refuses a batch for its content;
//  - the admin API through which tests and the demo drive all of this.
//
// Requests are routed through one table (`Route`): the site-agent API under
// "/api/v1/site-agent" and the control bridge under "/api/v1/site-command"
// on the HTTP and HTTPS listeners, the admin API under "/admin" on the
// admin listener only. Further APIs are further entries of
// the table.
//
// Decoding is nlohmann-json on purpose, never the collector's record code,
// so that an encoding mistake of the collector shows as a refusal here.
//
// All state is guarded by `mu`; handlers run on the server's connection
// threads. The pairing and the site configuration are saved to
// "state.json" in the state folder after each change, so a stand-in
// restarted on the same folder keeps its collectors paired.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "base/error.h"
#include "bridge_state.h"
#include "exchange.h"

namespace standin {

class Server;

inline constexpr std::string_view kSiteAgentBase = "/api/v1/site-agent";

// One scripted behaviour, taken by the next requests of its route.
struct Rule {
  std::string route;  // a route name ("configuration", "batch", ...) or "*" for every route of the HTTP(S) listeners
  int times = 1;      // how many requests take it; 0: until the rules are cleared
  std::optional<std::chrono::steady_clock::time_point> until;  // or: every request until then
  // Requests of the route still to pass by before the rule applies; every
  // request of the route counts, whichever rule (if any) it takes.
  int after = 0;
  Json spec;  // the members of the rule as given (see the admin API)
};

// A site collector known to the server.
struct Collector {
  std::string id;
  std::string token;  // the current token; earlier ones are no longer valid
  bool revoked = false;
};

struct Site {
  int64_t revision = 1;
  std::optional<int> pollInterval;
  Json capabilities = Json::array({"site-polling-v1", "collector-statistics-v1"});
  bool fastPolling = false;
  Json assignments = Json::array();  // as the admin gave them
  bool holdPolling = false;           // accepted changes wait for "/admin/polling/apply"
  std::vector<Json> heldPolling;      // accepted, not yet applied: {"revision", "poll_interval_seconds"}
  uint64_t generation = 0;            // changes whenever anything served changes
};

class StandIn;

struct Route {
  std::string name;    // what rules and the received log call it
  std::string method;  // "GET", "POST", ...
  std::string path;    // exact path
  std::function<Reply(StandIn&, const Exchange&)> handle;
  bool siteAgent = true;  // served on HTTP/HTTPS; false: admin listener only
};

class StandIn {
 public:
  // `stateDir` holds "state.json" (and the certificates, kept by main).
  explicit StandIn(std::string stateDir);

  // Restores "state.json" when present.
  sc::Status Load();

  // The server's handler.
  Reply Handle(const Exchange& ex);

  void AttachServer(Server* server) { server_ = server; }
  // The folder of "state.json" (empty: none is kept).
  const std::string& StateDir() const { return stateDir_; }
  Server* server() { return server_; }

  // ---- used by the route handlers, with `mu` held ---------------------------
  std::mutex mu;
  std::map<std::string, Collector> collectors;  // by id
  std::map<std::string, std::string> codes;     // unused code -> collector id
  Site site;
  std::vector<Rule> rules;
  std::optional<std::string> fixedServerTime;  // RFC 3339, instead of the clock
  int64_t serverTimeOffsetMS = 0;
  int64_t nextIngestion = 1;
  Json diagnosticJobs = Json::array();
  Json updateManifest;  // null: no release
  std::string updateFile;
  // How the release file is sent (see "PUT /admin/update" in admin_api.cpp).
  Json updateDownload = Json::object();
  // Whether the manifest is served whatever platform the request names.
  bool updateAnyPlatform = false;
  std::map<std::string, Json> pollingKeys;  // idempotency key -> {"interval", "receipt"}
  std::map<std::string, int64_t> ingested;  // observation id -> ingestion sequence
  std::map<std::string, int64_t> ingestedByCollectorID;  // assignment collector_id -> records ingested
  Json received = Json::object();          // kind -> array of entries
  // Standing refusals: [{"ids": [...]} or {"id_prefix": text}, with
  // "status" (default 400) and "error"]; the first that names an
  // observation of a batch answers it.
  Json refusals = Json::array();
  // Whether the "observations" log keeps each observation's JSON (a drain
  // of many thousands of records keeps only ids and sequences).
  bool keepObservationBodies = true;
  std::mt19937_64 random{std::random_device{}()};  // rules taken by chance
  BridgeState bridge;                       // the control bridge (bridge_api.cpp)

  // The configuration as last served to each collector, without its server
  // time, kept while `site.generation` stays the same.
  struct ServedConfiguration {
    uint64_t generation = 0;
    std::string text;  // the JSON object without "server_time"
    std::string etag;
  };
  std::map<std::string, ServedConfiguration> configurationCache;  // by collector id

  // The collector whose current token the request carries, or null.
  Collector* AuthenticateLocked(const Exchange& ex);
  // The server's time now, as RFC 3339 text.
  std::string ServerTimeLocked() const;
  // Appends `entry` to the received log `kind`.
  void RecordLocked(const std::string& kind, Json entry);
  // Writes "state.json"; failures are reported on standard error only.
  void SaveLocked();
  // A fresh random text of `n` characters from `alphabet`.
  static std::string RandomText(size_t n, std::string_view alphabet);

 private:
  Reply Dispatch(const Exchange& ex);
  // The first rule for `route` still in force, consumed by one use.
  std::optional<Json> TakeRuleLocked(const std::string& route);

  std::string stateDir_;
  std::vector<Route> routes_;
  Server* server_ = nullptr;
};

// The route tables.
std::vector<Route> SiteAgentRoutes();
std::vector<Route> AdminRoutes();
// The control bridge under "/api/v1/site-command" and its admin routes.
std::vector<Route> BridgeRoutes();
// The stand-in's page with its summary and controls (admin listener).
std::vector<Route> PageRoutes();

// Applies the polling changes held back by "hold_polling"; `mu` held.
void ApplyHeldPollingLocked(StandIn& s);

// Applies the modifying members of a rule (trailing, pad_to, headers,
// delay_ms, close, ...) to a normal answer.
void ApplyRuleModifiers(const Json& rule, Reply& reply);
// The answer a replacing rule gives instead of the route (status, error,
// body, location, hang), or nullopt when the rule only modifies.
std::optional<Reply> RuleReplacement(const Json& rule);

}  // namespace standin
