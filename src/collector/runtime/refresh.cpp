// Configuration refresh and the polling-speed feature: `Refresh`, the
// configuration checks, the swap with its per-assignment resets, the clock
// check, `SavePolling` and `pollingStatusLocked`.
#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "collector/runtime/runtime.h"
#include "collector/transport/modbus_reader.h"

namespace sc {

const Error errTooManyAssignments = Error::New("too many site assignments");
const Error errInvalidSiteConfiguration = Error::New("invalid site configuration");

namespace {

const Error errPollingUnsupported = Error::New("upgrade the paired central server to change polling speed here");
const Error errPollingInterval = Error::New("choose 1 to 86400 whole seconds");
const Error errPollingKey = Error::New("a polling save identifier is required");
const Error errPollingResponse = Error::New("invalid central polling response");

// The first rule that `c` breaks, checked in order; none when it passes.
Status checkConfiguration(const Configuration& c, const std::string& siteCollectorID) {
  if (c.Assignments.size() > Runtime::kMaxAssignments) return Fail(errTooManyAssignments);
  std::set<std::string_view> seen;
  for (const Assignment& a : c.Assignments) {
    if (a.CollectorID.empty() || !seen.insert(a.CollectorID).second || a.ConfigRevision < 1 ||
        a.Settings.SiteCollectorID != siteCollectorID)
      return Fail(errInvalidSiteConfiguration);
  }
  return Ok();
}

bool hasCapability(const Configuration& c, std::string_view capability) {
  return std::find(c.Capabilities.begin(), c.Capabilities.end(), capability) != c.Capabilities.end();
}

}  // namespace

void Runtime::closeReader() {
  if (auto* modbus = dynamic_cast<ModbusReader*>(Reader.get())) modbus->Close();
}

void Runtime::resetAssignmentLocked(const std::string& id, bool device) {
  nextDue.erase(id);
  scheduleChangedLocked();
  readBackoff.erase(id);
  timings.erase(id);
  missed.erase(id);
  encodedPerformance.erase(id);
  faults.erase("collection/" + id);
  if (device) devices.erase(id);
}

Status Runtime::Refresh(const Context& ctx) {
  SC_ASSIGN_OR_RETURN(const LockHold refresh, refreshMu.Lock(ctx));
  const sc::Identity id = Identity();
  if (id.Token.empty()) return Ok();  // not enrolled

  const Time sentAt = now();
  auto fetched = Client->FetchConfiguration(ctx, id);
  const Time receivedAt = now();
  if (!fetched) return Fail(authError(fetched.error()));
  if (fetched->notModified) {
    // The server confirms the configuration this runtime already agrees
    // with: nothing to check, save or swap; only the clock is checked. This
    // is the refresh of every 15 s, so it must cost little more than the
    // request itself.
    bool confirmed;
    {
      std::lock_guard lock(mu);
      confirmed = fetched->configuration == confirmedConfiguration;
    }
    if (confirmed) {
      Clock->Sync(fetched->serverTime, sentAt, receivedAt);
      return Ok();
    }
  }
  const std::shared_ptr<const sc::Configuration> received = fetched->configuration;
  sc::Configuration next = *received;  // a copy of its own: the cached one is shared
  next.ServerTime = fetched->serverTime;
  SC_TRY(checkConfiguration(next, id.SiteCollectorID));

  bool sameAssignments, sameSite;
  {
    std::lock_guard lock(mu);
    sameAssignments = next.Assignments == configuration.Assignments;
    sameSite = next.SiteRevision == configuration.SiteRevision && next.Capabilities == configuration.Capabilities &&
               next.FastPollingAvailable == configuration.FastPollingAvailable;
  }

  if (sameAssignments) {
    // Nothing to swap: acquisitions in progress are not waited for. A
    // change of the site's own members is kept; a new server time alone
    // only checks the clock.
    if (!sameSite) SC_TRY(Outbox.Save(ctx, kConfigurationKey, next));
    {
      std::lock_guard lock(mu);
      if (!sameSite) {
        configuration = next;
        scheduleChangedLocked();
      }
      confirmedConfiguration = received;
    }
    Clock->Sync(next.ServerTime, sentAt, receivedAt);
    return Ok();
  }

  // The assignment list changed: no acquisition runs while it is replaced.
  // The gate admits this writer once the holds in progress have ended, and
  // holds new readers back only for as long as the save and the swap take.
  SC_ASSIGN_OR_RETURN(const LockHold gate, acquisitionGate.Exclusive(ctx));
  {
    auto [limited, cancel] = WithTimeout(ctx, kStoreLimit);
    SC_TRY(Outbox.Save(limited, kConfigurationKey, next));
  }
  const Time serverTime = next.ServerTime;
  {
    std::lock_guard lock(mu);
    std::map<std::string_view, int64_t> revisions;
    for (const Assignment& a : next.Assignments) revisions.emplace(a.CollectorID, a.ConfigRevision);
    // Every assignment that has state of its own and is gone loses all of it.
    std::set<std::string> known;
    for (const auto& [k, v] : devices) known.insert(k);
    for (const auto& [k, v] : nextDue) known.insert(k);
    for (const auto& [k, v] : readBackoff) known.insert(k);
    for (const auto& [k, v] : missed) known.insert(k);
    for (const auto& [k, v] : timings) known.insert(k);
    for (const auto& [k, v] : encodedPerformance) known.insert(k);
    for (const auto& [k, v] : faults)
      if (k.starts_with("collection/")) known.insert(k.substr(std::string_view("collection/").size()));
    for (const std::string& k : known)
      if (!revisions.contains(k)) resetAssignmentLocked(k, true);
    // A new revision starts the assignment afresh: it is read at once and
    // then takes its grid again. Its latest observation stays visible until
    // the next one replaces it.
    for (const Assignment& a : configuration.Assignments) {
      auto it = revisions.find(a.CollectorID);
      if (it != revisions.end() && it->second != a.ConfigRevision) resetAssignmentLocked(a.CollectorID, false);
    }
    configuration = std::move(next);
    scheduleChangedLocked();
    confirmedConfiguration = received;
    rebuildLastErrorLocked();
  }
  // Changed endpoints are dialled afresh.
  closeReader();
  Clock->Sync(serverTime, sentAt, receivedAt);
  return Ok();
}

PollingStatus Runtime::pollingStatusLocked() {
  PollingStatus s;
  s.Supported = hasCapability(configuration, kSitePollingCapability);
  s.FastPollingAvailable = configuration.FastPollingAvailable;
  s.RequestedIntervalSeconds = configuration.PollIntervalSeconds;
  s.SiteRevision = configuration.SiteRevision;
  s.AppliedSiteRevision = configuration.SiteRevision;
  if (pendingPolling.ID == identity.SiteCollectorID && pendingPolling.Revision > configuration.SiteRevision) {
    s.RequestedIntervalSeconds = pendingPolling.Interval;
    s.SiteRevision = pendingPolling.Revision;
  }
  if (configuration.Assignments.empty()) {
    s.AppliedIntervalSeconds = configuration.PollIntervalSeconds;
  } else {
    std::optional<int> applied;
    bool agree = true;
    for (const Assignment& a : configuration.Assignments) {
      if (a.Archived) continue;
      if (applied && *applied != a.PollIntervalSeconds) agree = false;
      applied = a.PollIntervalSeconds;
    }
    s.AppliedIntervalSeconds = agree ? applied : std::nullopt;
  }
  return s;
}

Status Runtime::SavePolling(const Context& ctx, std::string_view key, int64_t revision, int interval) {
  SC_ASSIGN_OR_RETURN(const LockHold polling, pollingMu.Lock(ctx));
  sc::Identity id;
  bool supported;
  {
    std::lock_guard lock(mu);
    id = identity;
    supported = hasCapability(configuration, kSitePollingCapability);
  }
  if (!supported) return Fail(errPollingUnsupported);
  if (interval < 1 || interval > 86400) return Fail(errPollingInterval);
  if (key.empty() || key.size() > kMaxPollingKeyBytes) return Fail(errPollingKey);

  const PollingRequest body{interval};
  const std::vector<HTTPHeader> headers = {{"If-Match", fmt::format("\"{}\"", revision)},
                                           {"Idempotency-Key", std::string(key)}};
  SC_ASSIGN_OR_RETURN(HTTPClientResponse response, Client->request(ctx, "PUT", "/polling", &body, id, headers));
  if (response.status != 200) return Fail(authError(centralHTTPError(response.status, response.body, id.Token)));
  pollingReceipt receipt;
  SC_TRY(decodeResponse(response.body, receipt));
  if (receipt.ID != id.SiteCollectorID || receipt.Revision < 1 || receipt.Interval != interval)
    return Fail(errPollingResponse);
  SC_TRY(Outbox.Save(ctx, kPendingPollingKey, receipt));
  {
    std::lock_guard lock(mu);
    pendingPolling = receipt;
  }
  return Refresh(ctx);
}

}  // namespace sc
