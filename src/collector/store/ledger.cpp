// The command ledger of the store: claims, receipts and deliveries of
// equipment commands (tables `control_attempts` and `control_deliveries`).
#include <chrono>

#include "bridge/decode.h"
#include "collector/store/outbox.h"
#include "collector/store/session.h"
#include "collector/store/sqlite.h"

namespace sc {

namespace {

// How long after its lease has run out a delivery without a completed
// receipt may still be executing.
constexpr Duration kSettlementGrace = std::chrono::seconds(5);
// Deliveries reported per call, and rows read per page while looking for
// them.
constexpr int64_t kReportBatch = 32;

bool Completed(const sc::CommandReceipt& r) { return !r.CompletedAt.IsZero(); }

Result<sc::CommandReceipt> DecodeReceipt(std::string_view stored) {
  sc::CommandReceipt r;
  SC_TRY(json::DecodeStrict(stored, r));
  return r;
}

}  // namespace

Result<bool> Outbox::ClaimCommand(const Context& ctx, const CommandPermit& permit, const sc::CommandReceipt& receipt) {
  const std::string encoded = json::Encode(receipt);
  const std::string permitText = permit.SigningBytes();
  SC_ASSIGN_OR_RETURN(Session s, session(ctx));
  SC_ASSIGN_OR_RETURN(sqlite::Statement st,
                      s.db().Prepare("INSERT INTO control_attempts(id,source_id,plant_id,permit,receipt) "
                                     "VALUES(?,?,?,?,?) ON CONFLICT(id) DO NOTHING"));
  st.Bind(1, permit.ID).Bind(2, permit.SourceID).Bind(3, permit.PlantID).Bind(4, permitText).BindBlob(5, encoded);
  if (Status r = st.Run(); !r) return Fail(storageError(r.error()));
  return s.db().Changes() == 1;
}

Result<std::optional<sc::CommandReceipt>> Outbox::CommandReceipt(const Context& ctx, std::string_view id) {
  SC_ASSIGN_OR_RETURN(Session s, session(ctx));
  SC_ASSIGN_OR_RETURN(sqlite::Statement st, s.db().Prepare("SELECT receipt FROM control_attempts WHERE id=?"));
  st.Bind(1, id);
  SC_ASSIGN_OR_RETURN(bool row, st.Step());
  if (!row) return std::optional<sc::CommandReceipt>();
  SC_ASSIGN_OR_RETURN(sc::CommandReceipt r, DecodeReceipt(st.Blob(0)));
  return std::optional<sc::CommandReceipt>(std::move(r));
}

Result<std::string> Outbox::CommandPermitText(const Context& ctx, std::string_view id) {
  SC_ASSIGN_OR_RETURN(Session s, session(ctx));
  SC_ASSIGN_OR_RETURN(sqlite::Statement st, s.db().Prepare("SELECT permit FROM control_attempts WHERE id=?"));
  st.Bind(1, id);
  SC_TRY(st.Row());
  return st.Text(0);
}

Status Outbox::SaveCommandReceipt(const Context& ctx, const sc::CommandReceipt& receipt) {
  if (!receipt.ValidOutcome() || !Completed(receipt) || receipt.CompletedAt.Before(receipt.AttemptedAt))
    return Fail("completed command receipt required");
  const std::string encoded = json::Encode(receipt);
  SC_ASSIGN_OR_RETURN(Session s, session(ctx));
  sqlite::Connection& db = s.db();
  // The session rolls back whatever is left open on every early return.
  SC_TRY(db.Exec("BEGIN"));
  {
    SC_ASSIGN_OR_RETURN(sqlite::Statement st, db.Prepare("SELECT receipt FROM control_attempts WHERE id=?"));
    st.Bind(1, receipt.ID);
    SC_TRY(st.Row());
    auto stored = DecodeReceipt(st.Blob(0));
    if (!stored) return Fail("invalid saved command receipt");
    if (Completed(*stored)) {
      if (json::Encode(*stored) == encoded) return Ok();
      return Fail("completed command receipt is immutable");
    }
  }
  {
    SC_ASSIGN_OR_RETURN(sqlite::Statement st, db.Prepare("UPDATE control_attempts SET receipt=? WHERE id=?"));
    st.BindBlob(1, encoded).Bind(2, receipt.ID);
    if (Status r = st.Run(); !r) return Fail(storageError(r.error()));
  }
  if (Status r = db.Exec("COMMIT"); !r) return Fail(storageError(r.error()));
  return Ok();
}

Result<bool> Outbox::SaveIssuedDelivery(const Context& ctx, const bridge::AgentDelivery& delivery) {
  const std::string encoded = json::Encode(delivery);
  SC_ASSIGN_OR_RETURN(Session s, session(ctx));
  SC_ASSIGN_OR_RETURN(sqlite::Statement st,
                      s.db().Prepare("INSERT INTO control_deliveries(id,source_id,delivery)VALUES(?,?,?)ON "
                                     "CONFLICT(id)DO NOTHING"));
  st.Bind(1, delivery.Permit.ID).Bind(2, delivery.Permit.SourceID).BindBlob(3, encoded);
  if (Status r = st.Run(); !r) return Fail(storageError(r.error()));
  return s.db().Changes() == 1;
}

Result<bool> Outbox::HoldsCommand(const Context& ctx, std::string_view id) {
  SC_ASSIGN_OR_RETURN(Session s, session(ctx));
  SC_ASSIGN_OR_RETURN(sqlite::Statement st,
                      s.db().Prepare("SELECT EXISTS(SELECT 1 FROM control_deliveries WHERE id=?1) OR "
                                     "EXISTS(SELECT 1 FROM control_attempts WHERE id=?1)"));
  st.Bind(1, id);
  SC_TRY(st.Row());
  return st.Int(0) != 0;
}

Status Outbox::ReportControlReceipts(const Context& ctx, std::string_view sourceID, const ReceiptReporter& report) {
  if (!report) return Fail("command receipt reporter unavailable");

  // The stored receipt text of command `id`, nullopt when it was never
  // claimed. Read here rather than through `CommandReceipt` so that a
  // receipt that does not decode (a fault of that row) is told apart from
  // a failure of the store (which ends the call).
  auto storedReceipt = [&](std::string_view id) -> Result<std::optional<std::string>> {
    SC_ASSIGN_OR_RETURN(Session s, session(ctx));
    SC_ASSIGN_OR_RETURN(sqlite::Statement st, s.db().Prepare("SELECT receipt FROM control_attempts WHERE id=?"));
    st.Bind(1, id);
    SC_ASSIGN_OR_RETURN(bool row, st.Step());
    if (!row) return std::optional<std::string>();
    return std::optional<std::string>(st.Blob(0));
  };

  // Settles and reports one stored delivery. True when it was reported;
  // false when it is left unreported: not yet due, or a row that can never
  // be reported (the delivery or its stored receipt does not decode). An
  // error (of the store or of `report`) ends the call.
  auto reportOne = [&](std::string_view stored) -> Result<bool> {
    bridge::AgentDelivery d;
    if (!bridge::Decode(stored, d)) return false;
    std::optional<sc::CommandReceipt> receipt;
    {
      SC_ASSIGN_OR_RETURN(std::optional<std::string> text, storedReceipt(d.Permit.ID));
      if (text) {
        auto decoded = DecodeReceipt(*text);
        if (!decoded) return false;
        receipt = std::move(*decoded);
      }
    }
    if (!receipt || !Completed(*receipt)) {
      // It may still be executing until its lease has run out; a lease
      // that claims to run longer than its permit is not believed.
      const Time now = now_();
      if (now.Before(d.LeaseEnd().Add(kSettlementGrace))) return false;
      if (!receipt) {
        // Attempted when the lease was issued, and never later than now.
        const Time attempted = d.Lease.IssuedAt.After(now) ? now : d.Lease.IssuedAt;
        sc::CommandReceipt claim{d.Permit.ID, std::string(kLocalDispatchClaimed.status),
                                 std::string(kLocalDispatchClaimed.code), attempted, Time()};
        SC_ASSIGN_OR_RETURN(bool inserted, ClaimCommand(ctx, d.Permit, claim));
        if (inserted) {
          receipt = claim;
        } else {
          SC_ASSIGN_OR_RETURN(std::optional<std::string> text, storedReceipt(d.Permit.ID));
          if (!text) return Fail(errNoRows);
          auto decoded = DecodeReceipt(*text);
          if (!decoded) return false;
          receipt = std::move(*decoded);
        }
      }
      if (!Completed(*receipt)) {
        // Settled as claimed with an unknown outcome: the bridge never takes
        // a lost outcome for a success or a refusal. A claim that says it
        // was attempted after now (a clock set back since, or a lease issued
        // in what is still the future) is settled as attempted now, so that
        // the settled receipt is always one the ledger accepts.
        receipt->Status = kLocalDispatchClaimed.status;
        receipt->Code = kLocalDispatchClaimed.code;
        if (receipt->AttemptedAt.After(now)) receipt->AttemptedAt = now;
        receipt->CompletedAt = now;
        SC_TRY(SaveCommandReceipt(ctx, *receipt));
      }
    }
    SC_TRY(report(ctx, bridge::DispatchReceipt{d.Lease, *receipt}));
    SC_ASSIGN_OR_RETURN(Session s, session(ctx));
    SC_ASSIGN_OR_RETURN(sqlite::Statement st, s.db().Prepare("UPDATE control_deliveries SET reported=1 WHERE id=?"));
    st.Bind(1, d.Permit.ID);
    if (Status r = st.Run(); !r) return Fail(storageError(r.error()));
    return true;
  };

  // Unreported deliveries are read a page at a time, in ascending order of
  // identifier, and each is settled and reported on its own; a page of rows
  // that are not yet due (or can never be reported) is passed over for the
  // next one, so such rows never hold back a receipt behind them.
  int64_t reported = 0;
  std::string after;  // every command identifier sorts after the empty text
  for (;;) {
    std::vector<std::pair<std::string, std::string>> page;  // id, delivery
    {
      SC_ASSIGN_OR_RETURN(Session s, session(ctx));
      SC_ASSIGN_OR_RETURN(sqlite::Statement st,
                          s.db().Prepare("SELECT id,delivery FROM control_deliveries WHERE source_id=? AND "
                                         "reported=0 AND id>? ORDER BY id LIMIT 32"));
      st.Bind(1, sourceID).Bind(2, after);
      for (;;) {
        SC_ASSIGN_OR_RETURN(bool row, st.Step());
        if (!row) break;
        page.emplace_back(st.Text(0), st.Blob(1));
      }
    }
    for (const auto& [id, delivery] : page) {
      after = id;
      SC_ASSIGN_OR_RETURN(const bool done, reportOne(delivery));
      if (done && ++reported == kReportBatch) return Ok();
    }
    if (static_cast<int64_t>(page.size()) < kReportBatch) return Ok();
  }
}

}  // namespace sc
