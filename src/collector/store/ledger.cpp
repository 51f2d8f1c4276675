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
// Deliveries reported per call.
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

Status Outbox::ReportControlReceipts(const Context& ctx, std::string_view sourceID, const ReceiptReporter& report) {
  if (!report) return Fail("command receipt reporter unavailable");

  std::vector<bridge::AgentDelivery> deliveries;
  {
    SC_ASSIGN_OR_RETURN(Session s, session(ctx));
    SC_ASSIGN_OR_RETURN(sqlite::Statement st,
                        s.db().Prepare("SELECT delivery FROM control_deliveries WHERE source_id=? AND reported=0 "
                                       "ORDER BY id LIMIT 32"));
    st.Bind(1, sourceID);
    for (int64_t n = 0; n < kReportBatch; ++n) {
      SC_ASSIGN_OR_RETURN(bool row, st.Step());
      if (!row) break;
      bridge::AgentDelivery d;
      SC_TRY(bridge::Decode(st.Blob(0), d));
      deliveries.push_back(std::move(d));
    }
  }

  for (const bridge::AgentDelivery& d : deliveries) {
    SC_ASSIGN_OR_RETURN(std::optional<sc::CommandReceipt> receipt, CommandReceipt(ctx, d.Permit.ID));
    if (!receipt || !Completed(*receipt)) {
      // It may still be executing until its lease has run out.
      const Time now = now_();
      if (now.Before(d.Lease.ExpiresAt.Add(kSettlementGrace))) continue;
      if (!receipt) {
        sc::CommandReceipt claim{d.Permit.ID, std::string(kLocalDispatchClaimed.status),
                                 std::string(kLocalDispatchClaimed.code), d.Lease.IssuedAt, Time()};
        SC_ASSIGN_OR_RETURN(bool inserted, ClaimCommand(ctx, d.Permit, claim));
        if (inserted) {
          receipt = claim;
        } else {
          SC_ASSIGN_OR_RETURN(receipt, CommandReceipt(ctx, d.Permit.ID));
          if (!receipt) return Fail(errNoRows);
        }
      }
      if (!Completed(*receipt)) {
        // Settled as claimed with an unknown outcome: the bridge never takes
        // a lost outcome for a success or a refusal.
        receipt->CompletedAt = now;
        SC_TRY(SaveCommandReceipt(ctx, *receipt));
      }
    }
    SC_TRY(report(ctx, bridge::DispatchReceipt{d.Lease, *receipt}));
    SC_ASSIGN_OR_RETURN(Session s, session(ctx));
    SC_ASSIGN_OR_RETURN(sqlite::Statement st, s.db().Prepare("UPDATE control_deliveries SET reported=1 WHERE id=?"));
    st.Bind(1, d.Permit.ID);
    if (Status r = st.Run(); !r) return Fail(storageError(r.error()));
  }
  return Ok();
}

}  // namespace sc
