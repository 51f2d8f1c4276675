/*
 * Turns a permit into at most one send by placing a ledger claim between two rounds of checks.
 * Failures before the claim return an error without a receipt; once this call has won the claim,
 * each path derives its receipt from it and tries to save that. The ledger is what competing
 * executions share: the one that inserts the claim goes on, and the others answer with what is
 * stored.
 */
#include "collector/control/executor.h"

namespace sc {

namespace {

ControlExecution Failed(Error err) { return ControlExecution{{}, std::move(err)}; }

// Takes the claim by value and changes only status and code, so the receipt keeps the identifier
// and the time under which it was claimed.
CommandReceipt Outcome(CommandReceipt claim, const ReceiptOutcome& outcome) {
  claim.Status = outcome.status;
  claim.Code = outcome.code;
  return claim;
}

}  // namespace

ControlExecution ControlExecutor::Execute(const Context& ctx, const CommandPermit& permit) const {
  auto now = [this] { return Now ? Now() : sc::Now(); };

  // 1-2.
  if (auto st = permit.Verify(Secret, InstallationID, now()); !st) return Failed(st.error());
  if (!Outbox || !Authorize || !Prepare) return Failed(Error::New("command executor is not commissioned"));

  // 3. A command already handled is answered from the ledger and never sent
  // again.
  auto stored = Outbox->CommandReceipt(ctx, permit.ID);
  if (!stored) return Failed(stored.error());
  if (*stored) {
    auto text = Outbox->CommandPermitText(ctx, permit.ID);
    if (!text) return Failed(text.error());
    // An equal identifier does not prove a repeat: the stored permit text must match these signing
    // bytes exactly before the old receipt is given out.
    if (*text != permit.SigningBytes())
      return Failed(Error::New("command identifier already belongs to another intention"));
    return ControlExecution{**stored, {}};
  }

  // 4-6.
  if (auto st = Authorize(ctx, permit); !st) return Failed(st.error());
  auto send = Prepare(ctx, permit);
  if (!send) return Failed(send.error());
  if (!*send) return Failed(Error::New("physical operation unavailable"));
  // Authorize and Prepare may have taken a while, so expiry is tested against a fresh time before
  // the identifier is used up by a claim.
  if (auto st = permit.Verify(Secret, InstallationID, now()); !st) return Failed(st.error());

  // 7. The claim is durable before anything is sent.
  const CommandReceipt claim{permit.ID, std::string(kLocalDispatchClaimed.status),
                             std::string(kLocalDispatchClaimed.code), now(), Time()};
  auto inserted = Outbox->ClaimCommand(ctx, permit, claim);
  if (!inserted) return Failed(inserted.error());
  if (!*inserted) {
    // Another execution won the claim; its receipt is the answer.
    auto theirs = Outbox->CommandReceipt(ctx, permit.ID);
    if (!theirs) return Failed(theirs.error());
    return ControlExecution{theirs->value_or(CommandReceipt{}), {}};
  }

  // 8. The outcome.
  CommandReceipt receipt;
  // From here a refusal no longer returns early. The claim is already stored, so the refusal is
  // recorded as its outcome and the error's own text is dropped.
  if (!Authorize(ctx, permit)) {
    receipt = Outcome(claim, kAuthorityRevokedBeforeSend);
  } else if (!permit.Verify(Secret, InstallationID, now())) {
    receipt = Outcome(claim, kPermitExpiredBeforeSend);
  } else {
    Result<bool> accepted = Fail("physical operation unavailable");
    {
      // The write gets only what is left of the permit's life: with 3 s until ExpiresAt, writeCtx
      // ends after 3 s.
      auto [writeCtx, cancel] = WithTimeout(ctx, permit.ExpiresAt.Sub(now()));
      accepted = (*send)(writeCtx);
    }
    // An error means the write may or may not have taken effect, so it must not be recorded as a
    // rejection; only an explicit false is.
    if (!accepted)
      receipt = Outcome(claim, kDeliveryOutcomeUnknown);
    else if (!*accepted)
      receipt = Outcome(claim, kControllerRejected);
    else
      receipt = Outcome(claim, kControllerTransportAcknowledged);
  }

  // 9. Recorded even when the caller is stopping.
  receipt.CompletedAt = now();
  // Cut off from the caller's cancellation, the save needs a limit of its own, or a stalled store
  // could hold the caller.
  auto [saveCtx, cancel] = WithTimeout(WithoutCancel(ctx), kSaveLimit);
  return ControlExecution{receipt, ErrorOf(Outbox->SaveCommandReceipt(saveCtx, receipt))};
}

}  // namespace sc
