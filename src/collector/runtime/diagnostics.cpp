// Server-requested diagnostic reads: one-off reads of a controller while an
// installer commissions it, answered with a decoded observation or, for an
// assignment that is not ready to be collected, raw register values.
#include <fmt/format.h>

#include <algorithm>

#include "collector/profile/collect.h"
#include "collector/runtime/runtime.h"
#include "collector/store/errors.h"
#include "collector/transport/modbus_reader.h"
#include "protocol/deif_profiles.h"

namespace sc {

const Error errTooManyDiagnosticJobs = Error::New("too many diagnostic jobs");

namespace {

constexpr std::string_view kReadOnce = "read_once";
constexpr std::string_view kSucceeded = "succeeded";
constexpr std::string_view kFailed = "failed";

std::string rawKey(uint16_t address) { return fmt::format("fc04:{}", address); }

}  // namespace

std::pair<RawRegisters, std::string> readRawDiagnostic(const Context& ctx, RegisterReader& reader,
                                                       const Settings& settings) {
  RawRegisters raw;
  auto version = reader.Read(ctx, settings, kReadInputRegisters, kApplicationVersionRegister, 1);
  if (!version || version->size() != 1) return {std::move(raw), std::string(kCodeReadFailed)};
  const uint16_t reported = (*version)[0];
  raw.emplace(rawKey(kApplicationVersionRegister), std::move(*version));
  // Only the 1.17.1 core layout is known well enough to read further on a
  // controller that is not commissioned; for the others the version tells
  // the installer what is there.
  if (settings.Profile != kProfileC) return {std::move(raw), ""};
  if (reported != findDEIFProfile(kProfileC)->applicationVersion)
    return {std::move(raw), std::string(kCodeFirmwareMismatch)};
  for (const span& s : readPlanForProfile(settings)) {
    auto values = reader.Read(ctx, settings, kReadInputRegisters, s.address, s.count);
    if (!values) return {std::move(raw), std::string(kCodeReadFailed)};
    if (values->size() != s.count) return {std::move(raw), std::string(kCodeProtocolError)};
    raw.emplace(rawKey(s.address), std::move(*values));
  }
  return {std::move(raw), ""};
}

bool Runtime::runDiagnostic(const Context& ctx, const DiagnosticJob& job, sc::DiagnosticResult& result) {
  // Shared with collection and control: one user per endpoint, and no read
  // while the assignment list is being replaced. The gate comes first and
  // the marker is only tried: a holder of the gate never waits for a busy
  // marker.
  auto gate = acquisitionGate.Shared(ctx);
  if (!gate) return false;  // stopping: the job waits for a later pass
  Signal& busy = channel(job.Assignment.Settings);
  if (!busy.TrySend()) return false;
  {
    auto [limited, cancel] = WithTimeout(ctx, job.ExpiresAt.Sub(now()));
    if (!ValidateAssignment(job.Assignment)) {
      auto [raw, code] = readRawDiagnostic(limited, *Reader, job.Assignment.Settings);
      result.RawRegisters = std::move(raw);
      if (code.empty()) {
        result.Status = kSucceeded;
        result.ErrorCode.clear();
      } else {
        result.ErrorCode = std::move(code);
      }
    } else {
      Observation observation = Collect(limited, *Reader, *Clock, job.Assignment);
      // An untrusted clock does not make the reading itself wrong.
      if (observation.ErrorCode.empty() || observation.ErrorCode == kCodeClockUnsynchronized) {
        result.Status = kSucceeded;
        result.ErrorCode.clear();
      } else {
        result.ErrorCode = observation.ErrorCode;
      }
      result.Observation = std::move(observation);
    }
  }
  // A pooled connection to an endpoint that no assignment reads would stay
  // open until it idles out; diagnostic jobs may name any number of them.
  bool assigned;
  {
    std::lock_guard lock(mu);
    assigned = std::any_of(configuration.Assignments.begin(), configuration.Assignments.end(), [&](const Assignment& a) {
      return !a.Archived && &endpointChannelLocked(a.Settings) == &busy;
    });
  }
  if (auto* modbus = dynamic_cast<ModbusReader*>(Reader.get()); modbus && !assigned)
    modbus->CloseEndpoint(job.Assignment.Settings);
  busy.TryReceive();
  return true;
}

Status Runtime::Diagnostics(const Context& ctx) {
  const sc::Identity id = Identity();
  if (id.Token.empty()) return Ok();  // not enrolled
  auto jobs = Client->Diagnostics(ctx, id);
  if (!jobs) return Fail(authError(jobs.error()));
  if (jobs->size() > kMaxDiagnosticJobs) return Fail(errTooManyDiagnosticJobs);

  for (const DiagnosticJob& job : *jobs) {
    const std::string key = std::string(kDiagnosticKeyPrefix) + job.ID;
    sc::DiagnosticResult result;
    Status stored = Outbox.Load(ctx, key, result);
    if (!stored && !Is(stored.error(), errNoRows)) return stored;
    if (!stored) {
      // A job is carried out once; its result is kept before it is sent,
      // so a failed answer is repeated without reading again.
      SC_TRY(Outbox.CanAcquire(ctx));
      result = sc::DiagnosticResult{job.ID, std::string(kFailed), std::string(kCodeConfigurationInvalid), {}, {}};
      const bool ours = job.Kind == kReadOnce && job.Assignment.Settings.SiteCollectorID == id.SiteCollectorID &&
                        now().Before(job.ExpiresAt);
      if (ours && !runDiagnostic(ctx, job, result)) continue;  // endpoint busy: next pass
      SC_TRY(Outbox.Save(ctx, key, result));
    }
    if (Status sent = Client->DiagnosticResult(ctx, id, result); !sent) return Fail(authError(sent.error()));
  }
  return Ok();
}

}  // namespace sc
