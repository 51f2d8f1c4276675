// The command ledger: claims, completed receipts that never change,
// deliveries saved once, and the reporting of every delivery's receipt
// until the bridge has recorded it.
#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "collector/store/outbox.h"
#include "collector/store/sqlite.h"
#include "collector/store/store_testing.h"
#include "testing/control_fixtures.h"
#include "testing/temp_dir.h"

namespace sc {
namespace {

using namespace std::chrono_literals;

// Takes commands through the ledger: a delivery is saved, its command claimed, the outcome saved,
// and the receipt handed to a reporter until that succeeds. Helpers build permits, deliveries and
// receipts from a small integer, so equal numbers give matching identifiers. The fixture's clock
// decides when a delivery without a final outcome is settled as unknown, five seconds after the
// earlier end of its lease and permit. One report call hands over up to 32 receipts in order of
// identifier. Some tests use a second connection to inspect or damage rows behind the store.
const Time kStart = Time::FromUnix(1'780'000'000);
// `Report` asks for this source, so it has to equal the one in the permits of
// `testing::MakePermit`. Deliveries of another source are passed over, as OtherSourcesAreLeftAlone
// shows.
constexpr std::string_view kSource = "7d3e5f71-2a4b-4c6d-8e0f-1a2b3c4d5e6f";

// The number is padded to 12 digits so that text order equals numeric order: 9 ends in
// 000000000009 and sorts before 000000000010. The tests of the reporting order depend on this.
std::string CommandID(int i) { return fmt::format("2e4a6c8e-0b1d-4f3a-9c5e-{:012d}", i); }

// Only the identifier is replaced. The rest comes from the fixture, whose permit ends five seconds
// after `issued`, as the settlement times below show.
CommandPermit Permit(int i, const Time& issued = kStart) {
  CommandPermit p = testing::MakePermit(issued);
  p.ID = CommandID(i);
  return p;
}

// The lease repeats the nonce, identifier and action of its permit and ends five seconds after it
// was issued. The permit ends at the same instant, so a delivery without an outcome falls due at
// `issued` + 10 s.
bridge::AgentDelivery Delivery(int i, const Time& issued = kStart) {
  bridge::AgentDelivery d;
  d.Permit = Permit(i, issued);
  d.Lease.Nonce = *ParseUUID(d.Permit.DispatchNonce);
  d.Lease.IssuedAt = issued;
  d.Lease.ExpiresAt = issued.Add(5s);
  d.Lease.Intent.ID = *ParseUUID(d.Permit.ID);
  d.Lease.Intent.Action = d.Permit.Action;
  return d;
}

// The zero completion time leaves the outcome open. Such a receipt may still be replaced, by a
// saved outcome or by settlement.
CommandReceipt Claim(int i, const Time& at = kStart) {
  return CommandReceipt{CommandID(i), "unknown", "local_dispatch_claimed", at, Time()};
}

// Status and code have to form a known pair and `done` must not lie before `at`, otherwise
// `SaveCommandReceipt` refuses the receipt.
CommandReceipt Accepted(int i, const Time& at = kStart, const Time& done = kStart.Add(1s)) {
  return CommandReceipt{CommandID(i), "accepted", "controller_transport_acknowledged", at, done};
}

class LedgerTest : public ::testing::Test {
 protected:
  // The store's clock calls `Now`, which uses `mu` and `now`. Those two and `dir` are declared
  // before `outbox`, so they exist when it opens and outlive it on destruction; keep that order.
  LedgerTest() : outbox(testing::MustOpen(dir.path(), 0, [this] { return Now(); })) {}

  Time Now() {
    std::lock_guard lock(mu);
    return now;
  }
  void SetNow(const Time& t) {
    std::lock_guard lock(mu);
    now = t;
  }

  // An empty string means that the receipt was saved, so one comparison covers both success and
  // the exact error text.
  std::string SaveError(const CommandReceipt& r) {
    auto st = outbox->SaveCommandReceipt(bg, r);
    return st ? std::string() : st.error().text();
  }

  // Reports through a reporter that records what it was given.
  Status Report(std::vector<bridge::DispatchReceipt>& got, Status answer = Ok()) {
    // `got` is appended to and not cleared, so callers clear it between calls. A receipt is
    // recorded even when `answer` is a failure, which lets a test count the attempts.
    return outbox->ReportControlReceipts(bg, kSource, [&](const Context&, const bridge::DispatchReceipt& r) {
      got.push_back(r);
      return answer;
    });
  }

  // Guards `now`, since the store may read its clock from several threads at once.
  std::mutex mu;
  Time now = kStart;
  testing::TempDir dir;
  std::unique_ptr<Outbox> outbox;
  const Context bg = Context::Background();
};

TEST_F(LedgerTest, ClaimOnceWithThePermitsSigningBytes) {
  const CommandPermit p = Permit(1);
  ASSERT_EQ(outbox->ClaimCommand(bg, p, Claim(1)).value(), true);
  // The value tells whether this call inserted the claim. A second claim is no error, and its
  // differing receipt must not replace the first.
  EXPECT_EQ(outbox->ClaimCommand(bg, p, Accepted(1)).value(), false) << "claimed once";
  EXPECT_EQ(outbox->CommandReceipt(bg, p.ID).value(), Claim(1)) << "the first claim stands";
  EXPECT_EQ(outbox->CommandPermitText(bg, p.ID).value(), p.SigningBytes());
  // For an unknown command the receipt lookup succeeds with an empty optional, while the permit
  // text lookup fails with errNoRows.
  EXPECT_EQ(outbox->CommandReceipt(bg, CommandID(2)).value(), std::nullopt);
  EXPECT_TRUE(Is(outbox->CommandPermitText(bg, CommandID(2)).error(), errNoRows));

  // The store is closed first, so the second connection reads what was committed to the file.
  outbox.reset();
  auto db = sqlite::Connection::Open(dir.Join("collector.sqlite"));
  ASSERT_TRUE(db);
  auto st = (*db)->Prepare("SELECT source_id,plant_id,permit,receipt FROM control_attempts");
  ASSERT_TRUE(st);
  ASSERT_TRUE(st->Row());
  EXPECT_EQ(st->Text(0), p.SourceID);
  EXPECT_EQ(st->Text(1), p.PlantID);
  EXPECT_EQ(st->Text(2), p.SigningBytes());
  // Pins the stored text itself, including the field order and the open completion time written as
  // year 1.
  EXPECT_EQ(st->Blob(3),
            R"({"id":"2e4a6c8e-0b1d-4f3a-9c5e-000000000001","status":"unknown","code":"local_dispatch_claimed",)"
            R"("attempted_at":"2026-05-28T20:26:40Z","completed_at":"0001-01-01T00:00:00Z"})");
}

TEST_F(LedgerTest, CompletedReceiptIsImmutable) {
  ASSERT_TRUE(outbox->ClaimCommand(bg, Permit(1), Claim(1)));
  const std::string kRequired = "completed command receipt required";
  // One nanosecond before the attempt is refused, while completion at the very instant of the
  // attempt is accepted further down.
  CommandReceipt early = Accepted(1, kStart, kStart.Add(-1ns));
  EXPECT_EQ(SaveError(early), kRequired) << "completed before it was attempted";
  CommandReceipt open = Accepted(1, kStart, Time());
  EXPECT_EQ(SaveError(open), kRequired) << "no completion time";
  CommandReceipt wrong = Accepted(1);
  // The code is valid together with the status "rejected", as used below, so only the pairing is
  // wrong here.
  wrong.Code = "controller_rejected";
  EXPECT_EQ(SaveError(wrong), kRequired) << "(accepted, controller_rejected) is not an outcome";
  EXPECT_EQ(outbox->CommandReceipt(bg, CommandID(1)).value(), Claim(1)) << "nothing refused was written";

  EXPECT_EQ(SaveError(Accepted(1, kStart, kStart)), "") << "completed at the instant of the attempt";
  // Repeating an identical receipt succeeds, so a caller that does not know whether its save went
  // through may simply save again.
  EXPECT_EQ(SaveError(Accepted(1, kStart, kStart)), "") << "the same receipt again";
  CommandReceipt rejected = Accepted(1, kStart, kStart);
  rejected.Status = "rejected";
  rejected.Code = "controller_rejected";
  // This pair is a valid outcome, so the error comes from the comparison with the stored receipt
  // and not from the check of the outcome.
  EXPECT_EQ(SaveError(rejected), "completed command receipt is immutable");
  // The comparison is exact to the nanosecond: the same outcome with a completion 1 ns later
  // counts as a different receipt.
  EXPECT_EQ(SaveError(Accepted(1, kStart, kStart.Add(1ns))), "completed command receipt is immutable");
  EXPECT_EQ(outbox->CommandReceipt(bg, CommandID(1)).value(), Accepted(1, kStart, kStart));

  EXPECT_TRUE(Is(outbox->SaveCommandReceipt(bg, Accepted(2)).error(), errNoRows)) << "never claimed";
}

TEST_F(LedgerTest, StoredReceiptThatDoesNotDecode) {
  ASSERT_TRUE(outbox->ClaimCommand(bg, Permit(1), Claim(1)));
  {
    auto db = sqlite::Connection::Open(dir.Join("collector.sqlite"));
    ASSERT_TRUE(db);
    // The text is still valid JSON but has a number where the identifier belongs, so parsing
    // succeeds and decoding fails.
    ASSERT_TRUE((*db)->Exec("UPDATE control_attempts SET receipt='{\"id\":7}'"));
  }
  // This expects an error. A missing receipt would be a success holding an empty optional, and
  // would not pass here.
  EXPECT_FALSE(outbox->CommandReceipt(bg, CommandID(1)));
  // Saving depends on whether the stored receipt is open or completed. When that cannot be read,
  // the save is refused rather than overwriting the row.
  EXPECT_EQ(SaveError(Accepted(1)), "invalid saved command receipt");
}

TEST_F(LedgerTest, DeliverySavedOnce) {
  EXPECT_EQ(outbox->SaveIssuedDelivery(bg, Delivery(1)).value(), true);
  EXPECT_EQ(outbox->SaveIssuedDelivery(bg, Delivery(1)).value(), false) << "a repeated delivery";
}

// The ledger holds a command once a delivery of it was saved or it was
// claimed, and only that command.
TEST_F(LedgerTest, HoldsACommandSavedOrClaimed) {
  ASSERT_TRUE(outbox->SaveIssuedDelivery(bg, Delivery(1)));
  // Command 2 is claimed without a delivery and command 1 has a delivery without a claim, so each
  // way into the ledger is tried alone.
  ASSERT_TRUE(outbox->ClaimCommand(bg, Permit(2), Claim(2)));
  EXPECT_EQ(outbox->HoldsCommand(bg, CommandID(1)).value(), true) << "saved";
  EXPECT_EQ(outbox->HoldsCommand(bg, CommandID(2)).value(), true) << "claimed";
  EXPECT_EQ(outbox->HoldsCommand(bg, CommandID(3)).value(), false);
}

TEST_F(LedgerTest, FortyDeliveriesReportedOverTwoCallsInIdentifierOrder) {
  // Saved in descending order; reported in ascending order of identifier.
  for (int i = 40; i >= 1; --i) {
    // The clock stays at `kStart` throughout, so these receipts show that a completed outcome is
    // reported without waiting for the lease to end.
    ASSERT_TRUE(outbox->SaveIssuedDelivery(bg, Delivery(i)));
    ASSERT_TRUE(outbox->ClaimCommand(bg, Permit(i), Claim(i)));
    ASSERT_TRUE(outbox->SaveCommandReceipt(bg, Accepted(i)));
  }
  std::vector<bridge::DispatchReceipt> got;
  ASSERT_TRUE(Report(got));
  // One call reports at most 32 receipts, which leaves 40 - 32 = 8 for the next.
  ASSERT_EQ(got.size(), 32u);
  for (int i = 0; i < 32; ++i) {
    EXPECT_EQ(got[i].Receipt, Accepted(i + 1));
    EXPECT_EQ(got[i].Lease, Delivery(i + 1).Lease);
  }
  got.clear();
  ASSERT_TRUE(Report(got));
  ASSERT_EQ(got.size(), 8u);
  EXPECT_EQ(got.front().Receipt.ID, CommandID(33));
  EXPECT_EQ(got.back().Receipt.ID, CommandID(40));
  got.clear();
  ASSERT_TRUE(Report(got));
  EXPECT_TRUE(got.empty()) << "every receipt recorded";
}

TEST_F(LedgerTest, FailedReportIsRepeatedUntilRecorded) {
  ASSERT_TRUE(outbox->SaveIssuedDelivery(bg, Delivery(1)));
  ASSERT_TRUE(outbox->SaveIssuedDelivery(bg, Delivery(2)));
  for (int i : {1, 2}) {
    ASSERT_TRUE(outbox->ClaimCommand(bg, Permit(i), Claim(i)));
    ASSERT_TRUE(outbox->SaveCommandReceipt(bg, Accepted(i)));
  }
  std::vector<bridge::DispatchReceipt> got;
  // The reporter sees receipt 1 and fails, so the call ends before receipt 2 and neither is marked
  // as reported.
  auto failed = Report(got, Fail("command bridge receipt unavailable"));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "command bridge receipt unavailable");
  EXPECT_EQ(got.size(), 1u) << "the first failure ends the call";
  got.clear();
  ASSERT_TRUE(Report(got));
  EXPECT_EQ(got.size(), 2u) << "reported again, at least once each";
  EXPECT_EQ(got[0].Receipt, Accepted(1));

  // A missing reporter is an error even though both receipts are recorded by now and nothing is
  // left to report.
  EXPECT_EQ(outbox->ReportControlReceipts(bg, kSource, nullptr).error().text(),
            "command receipt reporter unavailable");
}

TEST_F(LedgerTest, DeliveryNeverExecutedIsSettledFiveSecondsAfterItsLease) {
  ASSERT_TRUE(outbox->SaveIssuedDelivery(bg, Delivery(1)));  // lease until kStart + 5 s
  std::vector<bridge::DispatchReceipt> got;
  // The lease ends at 5 s and the margin is 5 s, so the row falls due at 10 s. One nanosecond less
  // must do nothing; the boundary itself already settles.
  SetNow(kStart.Add(10s - 1ns));
  ASSERT_TRUE(Report(got));
  EXPECT_TRUE(got.empty()) << "it may still be executing";
  EXPECT_EQ(outbox->CommandReceipt(bg, CommandID(1)).value(), std::nullopt) << "nothing claimed yet";

  SetNow(kStart.Add(10s));
  ASSERT_TRUE(Report(got));
  ASSERT_EQ(got.size(), 1u);
  // With no claim to give an attempt time, the time of issue is used. Completion is the clock's
  // reading at settlement.
  const CommandReceipt want{CommandID(1), "unknown", "local_dispatch_claimed", kStart, kStart.Add(10s)};
  EXPECT_EQ(got[0].Receipt, want);
  EXPECT_EQ(outbox->CommandReceipt(bg, CommandID(1)).value(), want) << "settled in the ledger";
  // Settling also creates the missing ledger entry, with the permit taken from the saved delivery.
  EXPECT_EQ(outbox->CommandPermitText(bg, CommandID(1)).value(), Permit(1).SigningBytes());
}

TEST_F(LedgerTest, ProvisionalClaimIsSettledAsUnknown) {
  // A crash between the claim and the saved outcome.
  ASSERT_TRUE(outbox->SaveIssuedDelivery(bg, Delivery(1)));
  ASSERT_TRUE(outbox->ClaimCommand(bg, Permit(1), Claim(1, kStart.Add(1s))));
  std::vector<bridge::DispatchReceipt> got;
  // 9 s is still short of the due time of 10 s.
  SetNow(kStart.Add(9s));
  ASSERT_TRUE(Report(got));
  EXPECT_TRUE(got.empty());
  SetNow(kStart.Add(12s));
  ASSERT_TRUE(Report(got));
  ASSERT_EQ(got.size(), 1u);
  // The attempt time of the claim, 1 s, is kept. Completion is the time of the settling call, 12
  // s, and not the due time.
  EXPECT_EQ(got[0].Receipt,
            (CommandReceipt{CommandID(1), "unknown", "local_dispatch_claimed", kStart.Add(1s), kStart.Add(12s)}));
}

// Rows that are not yet due are passed over, a page at a time, so however
// many of them sort first they never hold back a receipt behind them.
TEST_F(LedgerTest, RowsNotYetDueArePagedPast) {
  // 33 rows are one more than a call reports, so the receipt of command 34 cannot be found among
  // the first 32 rows.
  for (int i = 1; i <= 33; ++i) ASSERT_TRUE(outbox->SaveIssuedDelivery(bg, Delivery(i)));
  ASSERT_TRUE(outbox->SaveIssuedDelivery(bg, Delivery(34)));
  ASSERT_TRUE(outbox->ClaimCommand(bg, Permit(34), Claim(34)));
  ASSERT_TRUE(outbox->SaveCommandReceipt(bg, Accepted(34)));

  SetNow(kStart.Add(1s));  // the 33 may still be executing
  std::vector<bridge::DispatchReceipt> got;
  ASSERT_TRUE(Report(got));
  ASSERT_EQ(got.size(), 1u) << "the accepted receipt is held back by the 33 rows before it";
  EXPECT_EQ(got[0].Receipt, Accepted(34));

  // Once due, the 33 are settled and reported, 32 per call.
  SetNow(kStart.Add(10s));
  got.clear();
  ASSERT_TRUE(Report(got));
  ASSERT_EQ(got.size(), 32u);
  EXPECT_EQ(got.front().Receipt.ID, CommandID(1));
  got.clear();
  ASSERT_TRUE(Report(got));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Receipt,
            (CommandReceipt{CommandID(33), "unknown", "local_dispatch_claimed", kStart, kStart.Add(10s)}));
}

// A lease that claims to run longer than its permit is not believed: the
// delivery is settled five seconds after the permit expired.
TEST_F(LedgerTest, SettlementWaitsForNoLeaseLongerThanItsPermit) {
  bridge::AgentDelivery forever = Delivery(1);
  // For command 1 the permit's end at 5 s is the earlier one, so it falls due at 5 + 5 = 10 s.
  forever.Lease.ExpiresAt = *ParseRFC3339("9999-12-31T23:59:59Z");
  ASSERT_TRUE(outbox->SaveIssuedDelivery(bg, forever));
  bridge::AgentDelivery shorter = Delivery(2);
  shorter.Lease.ExpiresAt = kStart.Add(1s);  // the earlier of the two ends counts
  ASSERT_TRUE(outbox->SaveIssuedDelivery(bg, shorter));
  std::vector<bridge::DispatchReceipt> got;
  // Command 2 has a lease that ends at 1 s and a permit that ends at 5 s, so it falls due at 1 + 5
  // = 6 s.
  SetNow(kStart.Add(6s - 1ns));
  ASSERT_TRUE(Report(got));
  EXPECT_TRUE(got.empty());
  SetNow(kStart.Add(6s));
  ASSERT_TRUE(Report(got));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Receipt.ID, CommandID(2));
  got.clear();
  SetNow(kStart.Add(10s - 1ns));
  ASSERT_TRUE(Report(got));
  EXPECT_TRUE(got.empty()) << "the permit may still be under way";
  SetNow(kStart.Add(10s));
  ASSERT_TRUE(Report(got));
  ASSERT_EQ(got.size(), 1u) << "a lease ending in year 9999 is still waited for";
  EXPECT_EQ(got[0].Receipt,
            (CommandReceipt{CommandID(1), "unknown", "local_dispatch_claimed", kStart, kStart.Add(10s)}));
  // The earlier end is used only for the due time. The saved lease is not rewritten.
  EXPECT_EQ(got[0].Lease, forever.Lease) << "reported with the lease as received";
}

// Each row is settled and reported on its own: a row whose times no
// receipt can carry is settled as attempted now, and a row that cannot be
// read is passed over; neither holds back the accepted receipt after it.
// The stores below are what an earlier collector could leave behind.
TEST_F(LedgerTest, OneBadRowBlocksNoOther) {
  const Time later = kStart.Add(1h);
  // Uses a connection of its own, closed when the lambda returns, to change rows behind the open
  // store.
  auto execSQL = [&](const std::string& sql) {
    auto db = sqlite::Connection::Open(dir.Join("collector.sqlite"));
    ASSERT_TRUE(db);
    ASSERT_TRUE((*db)->Exec(sql)) << sql;
  };
  // A delivery whose lease was issued an hour after it expired.
  auto backwards = [&](int i) {
    bridge::AgentDelivery d = Delivery(i);
    // The expiry stays at 5 s, so the row still falls due at 10 s; only the time of issue is
    // impossible.
    d.Lease.IssuedAt = later;
    return d;
  };
  struct Case {
    const char* name;
    std::function<void(int)> store;  // stores the bad row under command `i`
    bool reported;                   // the bad row is reported too
  };
  const Case cases[] = {
      {"a provisional claim attempted after now",
       [&](int i) {
         // The claim lies at 1 h while the clock will read 10 s. Completing it now would put
         // completion before the attempt, which a completed receipt may not have, so the attempt
         // is moved to now.
         ASSERT_TRUE(outbox->SaveIssuedDelivery(bg, backwards(i)));
         ASSERT_TRUE(outbox->ClaimCommand(bg, Permit(i), Claim(i, later)));
       },
       true},
      {"a lease issued after it expires, never claimed",
       [&](int i) { ASSERT_TRUE(outbox->SaveIssuedDelivery(bg, backwards(i))); }, true},
      {"a delivery that does not decode",
       [&](int i) {
         ASSERT_TRUE(outbox->SaveIssuedDelivery(bg, Delivery(i)));
         // The doubled braces are fmt's escape, so the stored text is {"lease":7}.
         execSQL(fmt::format("UPDATE control_deliveries SET delivery='{{\"lease\":7}}' WHERE id='{}'", CommandID(i)));
       },
       false},
      {"a stored receipt that does not decode",
       [&](int i) {
         ASSERT_TRUE(outbox->SaveIssuedDelivery(bg, Delivery(i)));
         ASSERT_TRUE(outbox->ClaimCommand(bg, Permit(i), Claim(i)));
         execSQL(fmt::format("UPDATE control_attempts SET receipt='{{\"id\":7}}' WHERE id='{}'", CommandID(i)));
       },
       false},
  };
  int next = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The pairs are (1,2), (3,4), (5,6) and (7,8). The bad row sorts directly before the good one,
    // so a call that stopped at it would miss the good receipt. Unreadable rows of earlier cases
    // stay in the way of later ones.
    const int bad = next++, good = next++;
    c.store(bad);
    ASSERT_TRUE(outbox->SaveIssuedDelivery(bg, Delivery(good)));
    ASSERT_TRUE(outbox->ClaimCommand(bg, Permit(good), Claim(good)));
    ASSERT_TRUE(outbox->SaveCommandReceipt(bg, Accepted(good)));

    SetNow(kStart.Add(10s));
    std::vector<bridge::DispatchReceipt> got;
    const Status done = Report(got);
    ASSERT_TRUE(done) << done.error().text();
    std::vector<CommandReceipt> receipts;
    for (const auto& r : got) receipts.push_back(r.Receipt);
    // Attempt and completion are both the clock's 10 s, the one choice that keeps completion from
    // preceding the attempt when the recorded time lies in the future.
    const CommandReceipt settled{CommandID(bad), "unknown", "local_dispatch_claimed", kStart.Add(10s), kStart.Add(10s)};
    const std::vector<CommandReceipt> want =
        c.reported ? std::vector<CommandReceipt>{settled, Accepted(good)} : std::vector<CommandReceipt>{Accepted(good)};
    EXPECT_EQ(receipts, want);
    if (c.reported) {
      EXPECT_EQ(outbox->CommandReceipt(bg, CommandID(bad)).value(), settled) << "settled in the ledger";
    }
  }
  // The rows that cannot be read stay as they are, unreported.
  std::vector<bridge::DispatchReceipt> got;
  ASSERT_TRUE(Report(got));
  EXPECT_TRUE(got.empty());
  outbox.reset();
  auto db = sqlite::Connection::Open(dir.Join("collector.sqlite"));
  ASSERT_TRUE(db);
  auto st = (*db)->Prepare("SELECT count(*) FROM control_deliveries WHERE reported=0");
  ASSERT_TRUE(st);
  ASSERT_TRUE(st->Row());
  // Commands 5 and 7 remain, the delivery and the stored receipt that do not decode.
  EXPECT_EQ(st->Text(0), "2");
}

TEST_F(LedgerTest, OtherSourcesAreLeftAlone) {
  bridge::AgentDelivery other = Delivery(1);
  other.Permit.SourceID = "00000000-0000-4000-8000-000000000001";
  ASSERT_TRUE(outbox->SaveIssuedDelivery(bg, other));
  // One hour is far beyond the due time of 10 s, so the source alone keeps this delivery from
  // being settled or reported.
  SetNow(kStart.Add(1h));
  std::vector<bridge::DispatchReceipt> got;
  ASSERT_TRUE(Report(got));
  EXPECT_TRUE(got.empty());
  EXPECT_EQ(outbox->CommandReceipt(bg, CommandID(1)).value(), std::nullopt);
}

TEST_F(LedgerTest, ConcurrentClaimsOfOneIdentifierInsertOnce) {
  constexpr int kThreads = 8;
  std::atomic<int> inserted{0};
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&, t] {
        // The attempt times differ between threads, so the claims are not identical; the
        // identifier alone decides. Losing the race is a successful call with the value false.
        auto r = outbox->ClaimCommand(bg, Permit(1), Claim(1, kStart.Add(std::chrono::seconds(t))));
        ASSERT_TRUE(r) << r.error().text();
        if (*r) ++inserted;
      });
  }
  // The jthreads are joined at the end of the block above, so the count is final here.
  EXPECT_EQ(inserted, 1);
}

}  // namespace
}  // namespace sc
