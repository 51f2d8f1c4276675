// The control tasks of `Run`: one per local command identity, each running
// `controlCycle` every few seconds.
//
// A cycle reports settled receipts, keeps the bridge's command
// configuration fresh and verified, takes the endpoint's busy marker and
// the acquisition gate shared, reads and publishes independent feedback
// and, when the binding is enabled, fetches the next delivery, checks its
// permit against the exact commissioned equipment, records it in the
// ledger and hands it to the executor, whose send path re-reads feedback
// over the write's own connection. The marker and the gate, taken in this
// order, are held to the end of the cycle, across bridge requests and the
// write; telemetry reads of the endpoint wait meanwhile. A task's state is
// touched only by its own thread (the preflight runs inside its cycle).
#include <algorithm>
#include <filesystem>
#include <thread>

#include "base/crypto.h"
#include "bridge/transport.h"
#include "collector/control/executor.h"
#include "collector/control/feedback.h"
#include "collector/control/identity.h"
#include "collector/control/modbus_writer.h"
#include "collector/runtime/runtime.h"
#include "protocol/control_preconditions.h"

namespace sc {

const Error errControlIdentityUnavailable = Error::New("command identity unavailable; telemetry continues");
const Error errControlConfigurationUnverified =
    Error::New("independent command configuration is not verified for this installation");
const Error errControlEndpointMismatch =
    Error::New("command endpoint does not match the current paired telemetry assignment");
const Error errPermitEquipmentMismatch =
    Error::New("single-use command permit does not match the exact commissioned equipment");

namespace {

Time SystemNow() { return Now(); }

// The cycle's end releases what it took, in reverse order.
struct ChannelHold {
  Signal* ch = nullptr;
  ~ChannelHold() {
    if (ch) ch->TryReceive();
  }
};

// A delivery whose lease is incoherent with its permit is refused before
// the ledger keeps it: the ledger settles a delivery by its lease, and a
// lease issued after it expires (or away from its permit's window) gives
// times that no receipt can carry. Nothing is stored or claimed and
// nothing is sent to the controller; the bridge is told at once with the
// receipt of a permit that was not valid when its write was due, attempted
// and completed now. The report is made once: a delivery the bridge offers
// again is refused and reported again. When the ledger already holds the
// command (an earlier delivery of it was saved, and perhaps executed),
// nothing is reported here: the receipt the ledger reports for it is the
// command's outcome, and a refusal must never contradict it. Gives
// `refusal`, joined with the error of the ledger's look-up or of the report
// when one failed.
Status RefuseDelivery(const Context& ctx, Outbox& ledger, const bridge::Client& client,
                      const bridge::AgentDelivery& delivery, const Error& refusal) {
  auto held = ledger.HoldsCommand(ctx, delivery.Permit.ID);
  if (!held) return Fail(Error::Join({refusal, held.error()}));
  if (*held) return Fail(refusal);
  const Time now = SystemNow();
  const CommandReceipt refused{delivery.Permit.ID, std::string(kPermitExpiredBeforeSend.status),
                               std::string(kPermitExpiredBeforeSend.code), now, now};
  if (Status reported = client.AgentReceipt(ctx, bridge::DispatchReceipt{delivery.Lease, refused}); !reported)
    return Fail(Error::Join({refusal, reported.error()}));
  return Fail(refusal);
}

}  // namespace

std::string Runtime::controlDataDir() const {
  return std::filesystem::path(Outbox.path()).parent_path().string();
}

Result<std::vector<LocalControlIdentity>> Runtime::localControlIdentities() {
  return LoadLocalControlIdentities(ControlIdentityFolder(controlDataDir()), Identity());
}

Status Runtime::ProvisionLocalControlIdentity(const Context&, const LocalControlIdentity& identity) {
  SC_TRY(identity.validate(Identity()));
  const std::string source = identity.SourceID.String();
  const std::vector<Assignment> current = Assignments();
  const bool named = std::any_of(current.begin(), current.end(), [&](const Assignment& a) {
    return a.CollectorID == source && !a.Archived;
  });
  if (!named) return Fail("command identity must name a current telemetry assignment; refresh configuration first");
  return StoreLocalControlIdentity(ControlIdentityFolder(controlDataDir()), identity);
}

Result<std::unique_ptr<controlRuntimeState>> Runtime::newControlState(const LocalControlIdentity& identity) {
  auto state = std::make_unique<controlRuntimeState>();
  state->identity = identity;
  const auto publisher = HexDecode(identity.Publisher);
  if (!publisher) return Fail(errControlIdentityRequired);
  state->publisher = *publisher;
  SC_ASSIGN_OR_RETURN(state->boot, NewRandomUUID());
  state->client = bridge::NewClient(Identity().Server, identity.SourceID, identity.InstallationID, identity.Secret,
                                    controlHTTP);
  state->clock = std::make_unique<sc::Clock>();
  return state;
}

void Runtime::runControls(const Context& ctx) {
  auto identities = localControlIdentities();
  if (!identities) {
    componentError("controls", errControlIdentityUnavailable);
    return;
  }
  std::vector<std::unique_ptr<controlRuntimeState>> states;
  for (const LocalControlIdentity& identity : *identities) {
    auto state = newControlState(identity);
    if (!state) {
      componentError("controls", errControlIdentityUnavailable);
      return;
    }
    states.push_back(std::move(*state));
  }
  std::vector<std::jthread> tasks;
  for (auto& state : states) tasks.emplace_back([this, ctx, s = state.get()] { runControlTask(ctx, *s); });
  // Leaving the scope joins every task.
}

void Runtime::runControlTask(const Context& ctx, controlRuntimeState& state) {
  const std::string component = "control:" + state.identity.SourceID.String();
  while (!ctx.Done()) {
    const auto began = std::chrono::steady_clock::now();
    const Error err = ErrorOf(controlCycle(ctx, state));
    componentError(component, err);
    Duration delay = kControlFailureDelay;
    if (!err) {
      for (const ControlOperation& op : state.configuration.Profile.Profile.Operations)
        if (op.PollIntervalSeconds > 0) delay = std::min<Duration>(delay, std::chrono::seconds(op.PollIntervalSeconds));
    }
    const Duration took = std::chrono::duration_cast<Duration>(std::chrono::steady_clock::now() - began);
    const Duration wait = std::max<Duration>(delay - took, kControlMinimumDelay);
    if (controlCycleEnded) controlCycleEnded(state.identity.SourceID.String(), err);
    const bool elapsed = periodicWait ? periodicWait(ctx, wait) : SleepFor(ctx, wait);
    if (!elapsed) return;
  }
}

Status Runtime::publishControlFeedback(const Context& ctx, controlRuntimeState& state, ControlFeedback& feedback) {
  if (!state.previousAcquisition.IsZero())
    feedback.ObservedIntervalSeconds = std::chrono::duration<double>(feedback.At.Sub(state.previousAcquisition)).count();
  state.previousAcquisition = feedback.At;
  const bridge::Binding& b = state.configuration.Binding;
  bridge::FeedbackPublication p;
  p.Binding = {state.identity.SourceID, state.identity.InstallationID, b.ProfileChecksum, b.CommissioningRevision,
               b.CredentialRevision};
  p.BootID = state.boot;
  p.Sequence = feedback.Sequence;
  p.AcquiredAt = feedback.At;
  p.Feedback = feedback;
  return state.client.PublishFeedback(ctx, p);
}

Result<ControlFeedback> Runtime::acquireControlFeedback(const Context& ctx, controlRuntimeState& state,
                                                        RegisterReader* reader) {
  ++state.sequence;
  SC_ASSIGN_OR_RETURN(ControlFeedback feedback,
                      ReadControlFeedback(ctx, reader, state.publisher, state.clock.get(), state.sequence,
                                          state.configuration.Settings, state.configuration.Profile));
  SC_TRY(publishControlFeedback(ctx, state, feedback));
  return feedback;
}

Status Runtime::refreshControlConfiguration(const Context& ctx, controlRuntimeState& state) {
  const Time t0 = SystemNow();
  SC_ASSIGN_OR_RETURN(bridge::AgentConfiguration c, state.client.AgentConfiguration(ctx));
  const Time t1 = SystemNow();
  const LocalControlIdentity& id = state.identity;
  const bool verified = c.Version == 1 && c.Binding.Provider == "deif_modbus" && c.Binding.SourceID == id.SourceID &&
                        c.Binding.InstallationID == id.InstallationID && c.Profile.Verify(state.publisher) &&
                        c.Profile.Profile.VerifyOperationalOutcomes() &&
                        c.Profile.Profile.Checksum() == c.Binding.ProfileChecksum &&
                        c.Profile.Profile.ID == c.Binding.ProfileID &&
                        c.Settings.DeviceID == c.Binding.SourceDeviceID &&
                        c.Settings.SiteCollectorID == Identity().SiteCollectorID;
  if (!verified) return Fail(errControlConfigurationUnverified);
  state.configuration = std::move(c);
  state.configuredAt = t1;
  state.clock->Sync(state.configuration.ServerTime, t0, t1);
  return Ok();
}

// Step 10: the permit names exactly the commissioned equipment, and the
// rights the binding and the delivery carry agree with it: the action is
// one of the binding's allowed operations, the site and plant are the
// binding's, and the target is the delivery intent's.
Status Runtime::checkDeliveredPermit(const controlRuntimeState& state, const bridge::AgentDelivery& d) {
  const CommandPermit& p = d.Permit;
  const bridge::Binding& b = state.configuration.Binding;
  const std::string installation = state.identity.InstallationID.String();
  const auto& allowed = b.AllowedOperations;
  const bool ok =
      p.Verify(state.identity.Secret, installation, SystemNow()) && p.SourceID == state.identity.SourceID.String() &&
      p.ControllerID == b.ControllerID && p.ModuleIdentity == b.ModuleIdentity &&
      p.SourceDeviceID == b.SourceDeviceID && p.ProfileChecksum == b.ProfileChecksum && p.ProfileID == b.ProfileID &&
      p.Firmware == b.Firmware && p.CommissioningRevision == b.CommissioningRevision &&
      p.WriteIdentityRevision == b.CredentialRevision && p.DispatchNonce == d.Lease.Nonce.String() &&
      p.ID == d.Lease.Intent.ID.String() &&
      std::find(allowed.begin(), allowed.end(), p.Action) != allowed.end() && p.SiteID == b.SiteID.String() &&
      p.PlantID == b.PlantID.String() && p.TargetID == d.Lease.Intent.TargetID.String();
  if (!ok) return Fail(errPermitEquipmentMismatch);
  return Ok();
}

Status Runtime::reportControlReceipts(const Context& ctx, controlRuntimeState& state) {
  return Outbox.ReportControlReceipts(ctx, state.identity.SourceID.String(),
                                      [&state](const Context& c, const bridge::DispatchReceipt& r) {
                                        return state.client.AgentReceipt(c, r);
                                      });
}

Status Runtime::controlCycle(const Context& ctx, controlRuntimeState& state) {
  const std::string source = state.identity.SourceID.String();
  const std::string installation = state.identity.InstallationID.String();
  SC_TRY(state.identity.validate(Identity()));
  SC_TRY(reportControlReceipts(ctx, state));

  if (state.configuredAt.IsZero() || SystemNow().Sub(state.configuredAt) > kControlConfigurationAge)
    SC_TRY(refreshControlConfiguration(ctx, state));

  const bridge::AgentConfiguration& config = state.configuration;
  const auto endpointMatches = [&] {
    const Assignment* decisive = nullptr;
    const std::vector<Assignment> current = Assignments();
    for (const Assignment& a : current)
      if (a.CollectorID == source && !a.Archived) decisive = &a;
    return decisive && json::Encode(decisive->Settings) == json::Encode(config.Settings);
  };
  // Checked before anything is waited for, and again under the gate, where
  // the assignment list cannot change until the cycle ends.
  if (!endpointMatches()) return Fail(errControlEndpointMismatch);

  // The endpoint's busy marker first, waiting while a telemetry batch holds
  // it, then the gate: a batch that holds the marker takes the gate again
  // for each of its acquisitions, and would wait behind a list change that
  // waits for this cycle if the cycle held the gate while it waited here.
  Signal& busy = channel(config.Settings);
  SC_TRY(busy.Send(ctx));
  ChannelHold hold{&busy};
  // So a change of the telemetry assignments never overlaps a command.
  SC_ASSIGN_OR_RETURN(const LockHold gate, acquisitionGate.Shared(ctx));
  if (!endpointMatches()) return Fail(errControlEndpointMismatch);

  {
    auto [fctx, cancel] = WithTimeout(ctx, kControlFeedbackLimit);
    SC_TRY(acquireControlFeedback(fctx, state, Reader.get()));
  }

  if (!config.Binding.Enabled) return Ok();

  SC_ASSIGN_OR_RETURN(std::optional<bridge::AgentDelivery> next, state.client.AgentNext(ctx));
  if (!next) return Ok();
  const bridge::AgentDelivery delivery = std::move(*next);
  SC_TRY(checkDeliveredPermit(state, delivery));
  if (Status lease = delivery.CheckLease(); !lease)
    return RefuseDelivery(ctx, Outbox, state.client, delivery, lease.error());
  SC_ASSIGN_OR_RETURN(const bool fresh, Outbox.SaveIssuedDelivery(ctx, delivery));
  if (!fresh) return Ok();

  ControlExecutor executor;
  executor.Outbox = &Outbox;
  executor.InstallationID = installation;
  executor.Secret = state.identity.Secret;
  executor.Authorize = [&state, &delivery](const Context& c, const CommandPermit&) {
    return state.client.AgentAuthorize(c, delivery);
  };
  executor.Prepare = [this, &state, &delivery](const Context&, const CommandPermit& permit) -> Result<ControlSend> {
    return ControlSend([this, &state, &delivery, permit](const Context& c) -> Result<bool> {
      VerifiedModbusWriter writer;
      if (ControlWriter) {
        writer = *ControlWriter;
      } else {
        writer.Publisher = state.publisher;
      }
      const ControlPreflight preflight = [this, &state, &delivery, &permit](const Context& pc,
                                                                           RegisterReader& reader) -> Status {
        SC_ASSIGN_OR_RETURN(const ControlFeedback feedback, acquireControlFeedback(pc, state, &reader));
        SC_TRY(ValidateLocalControlFeedback(SystemNow(), state.configuration.Profile.Profile, permit, feedback));
        return state.client.AgentAuthorize(pc, delivery);
      };
      return writer.Send(c, state.configuration.Settings, state.configuration.Profile, permit, preflight);
    });
  };
  const ControlExecution executed = executor.Execute(ctx, delivery.Permit);
  const Error reported = ErrorOf(reportControlReceipts(ctx, state));
  if (executed.Err && reported) return Fail(Error::Join({executed.Err, reported}));
  if (executed.Err) return Fail(executed.Err);
  if (reported) return Fail(reported);
  return Ok();
}

}  // namespace sc
