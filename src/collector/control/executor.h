// Command execution: one verified permit becomes at most one physical write
// and exactly one settled receipt.
//
// `ControlExecutor::Execute` verifies the permit, refuses an identifier
// that the ledger already holds for another intention (and answers a
// repeat of the same intention with the receipt already stored), asks the
// bridge to confirm the authority, claims the identifier in the ledger
// before anything is sent, asks the bridge once more, verifies the permit
// once more, and only then calls the send function, under a deadline that
// is the permit's expiry. The outcome is saved after the write even when
// the caller is stopping. The claim's uniqueness in the ledger makes sure
// that of two executions of one identifier only one can send; a crash
// between the claim and the saved outcome leaves a provisional receipt that
// the ledger later settles as unknown.
#pragma once

#include <functional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "collector/store/outbox.h"
#include "protocol/commands.h"

namespace sc {

// The one physical act: true for an accepted write, false for a refusal
// that establishes that nothing was done, an error when the outcome is not
// known (as `VerifiedModbusWriter::Send`).
using ControlSend = std::function<Result<bool>(const Context& ctx)>;

// What one execution gives: the receipt (empty when none was made) and an
// error. A receipt may come with an error: the outcome was decided but its
// save failed, so the ledger still holds the claim.
struct ControlExecution {
  CommandReceipt Receipt;
  Error Err;
};

struct ControlExecutor {
  // The time limit of saving the outcome, which the caller's cancellation
  // does not cut short.
  static constexpr Duration kSaveLimit = std::chrono::seconds(5);

  sc::Outbox* Outbox = nullptr;  // the ledger
  std::string InstallationID;    // command installation identifier, canonical UUID text
  std::string Secret;            // HMAC secret of the command identity
  TimeSource Now;                // the system clock when empty
  // Asks the bridge to (re)confirm the authority for this delivery.
  std::function<Status(const Context& ctx, const CommandPermit& permit)> Authorize;
  // Supplies the send function of this permit.
  std::function<Result<ControlSend>(const Context& ctx, const CommandPermit& permit)> Prepare;

  // Errors without a receipt: the permit's verification error, "command
  // executor is not commissioned", store errors, "command identifier
  // already belongs to another intention", the first authorisation's and
  // the preparation's errors, "physical operation unavailable". After the
  // claim every way ends in a completed receipt: ("rejected",
  // "authority_revoked_before_send"), ("expired",
  // "permit_expired_before_send"), ("unknown", "delivery_outcome_unknown"),
  // ("rejected", "controller_rejected") or ("accepted",
  // "controller_transport_acknowledged"), with the save's error if any.
  ControlExecution Execute(const Context& ctx, const CommandPermit& permit) const;
};

}  // namespace sc
