/*
 * Exercises a runtime's start from saved state, its periodic tasks, error summary, handling of
 * refused requests and a whole Run. State is checked twice where it matters: in the runtime's
 * memory and in the outbox, which is all that a restart has to go on. The start-up tests open the
 * outbox themselves so that they can save records before NewRuntime reads them, while tests of a
 * running runtime use RuntimeHarness. Tests that reach into the identity hold the runtime's mutex
 * while they write it.
 */
#include "collector/runtime/runtime.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "base/uuid.h"
#include "collector/runtime/runtime_fixture.h"
#include "collector/store/errors.h"
#include "collector/transport/modbus_reader.h"
#include "modbus-sim/simulator.h"

namespace sc::testing {
namespace {

Context Background() { return Context::Background(); }

TEST(NewRuntimeTest, FirstStartMakesAndSavesAnInstallationID) {
  TempDir dir;
  auto outbox = OpenOutbox(dir.path(), 0);
  ASSERT_TRUE(outbox) << outbox.error().text();
  auto rt = NewRuntime(**outbox, "1.2.3");
  ASSERT_TRUE(rt) << rt.error().text();

  const Identity id = (*rt)->Identity();
  auto parsed = ParseUUID(id.InstallationID);
  ASSERT_TRUE(parsed) << id.InstallationID;
  EXPECT_EQ(parsed->String(), id.InstallationID);  // canonical lower case
  // The fields not named here keep their defaults, so a first start may fill in nothing but the
  // identifier.
  EXPECT_EQ(id, (Identity{.InstallationID = id.InstallationID}));
  EXPECT_EQ((*rt)->Configuration(), Configuration{});
  EXPECT_EQ((*rt)->pendingPolling, pollingReceipt{});
  EXPECT_EQ((*rt)->Platform, "windows");
  EXPECT_EQ((*rt)->Version, "1.2.3");

  Identity saved;
  // Reading the record back shows that the identifier is already stored when NewRuntime returns,
  // not at some later save.
  ASSERT_TRUE((*outbox)->Load(Background(), "identity", saved));
  EXPECT_EQ(saved, id);

  // The identifier is kept across restarts.
  auto again = NewRuntime(**outbox, "1.2.3");
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)->Identity().InstallationID, id.InstallationID);
}

TEST(NewRuntimeTest, IdentityWithoutInstallationIDGetsOneAndIsSavedAgain) {
  TempDir dir;
  auto outbox = OpenOutbox(dir.path(), 0);
  ASSERT_TRUE(outbox);
  const Identity enrolled{.Server = "https://central.example", .SiteCollectorID = "site-1", .Token = "tok"};
  ASSERT_TRUE((*outbox)->Save(Background(), "identity", enrolled));

  auto rt = NewRuntime(**outbox, "1.2.3");
  ASSERT_TRUE(rt) << rt.error().text();
  Identity id = (*rt)->Identity();
  EXPECT_TRUE(ParseUUID(id.InstallationID));
  Identity saved;
  ASSERT_TRUE((*outbox)->Load(Background(), "identity", saved));
  EXPECT_EQ(saved, id);
  // With the generated identifier taken out again, the rest must equal the record saved before the
  // start: server, site and token survive. This has to follow the comparison with the saved copy,
  // which needs the identifier.
  id.InstallationID.clear();
  EXPECT_EQ(id, enrolled);
}

TEST(NewRuntimeTest, RestoresConfigurationAndPendingPolling) {
  TempDir dir;
  auto outbox = OpenOutbox(dir.path(), 0);
  ASSERT_TRUE(outbox);
  Configuration config;
  config.SiteRevision = 7;
  config.SiteCollectorID = "site-1";
  config.ServerTime = Time::FromUnix(1'800'000'000);
  config.Assignments = {ControllerAssignment("a", 502, 10)};
  // The revision is one ahead of the configuration's 7, so a start that derived one record from
  // the other would fail the comparisons below.
  const pollingReceipt receipt{.ID = "site-1", .Revision = 8, .Interval = 5};
  ASSERT_TRUE((*outbox)->Save(Background(), "configuration", config));
  ASSERT_TRUE((*outbox)->Save(Background(), "pending_polling", receipt));
  // Compares the whole text, which fixes the key names and their order.
  EXPECT_EQ(json::Encode(receipt), R"({"id":"site-1","revision":8,"poll_interval_seconds":5})");

  auto rt = NewRuntime(**outbox, "1.2.3");
  ASSERT_TRUE(rt) << rt.error().text();
  EXPECT_EQ((*rt)->Configuration(), config);
  EXPECT_EQ((*rt)->pendingPolling, receipt);
}

TEST(NewRuntimeTest, UndecodableStateFailsTheStart) {
  TempDir dir;
  auto outbox = OpenOutbox(dir.path(), 0);
  ASSERT_TRUE(outbox);
  // A JSON string saves without trouble but cannot be decoded as a configuration. The start must
  // fail rather than go on with an empty one.
  ASSERT_TRUE((*outbox)->Save(Background(), "configuration", std::string("not a configuration")));
  auto rt = NewRuntime(**outbox, "1.2.3");
  ASSERT_FALSE(rt);
  // A record that exists but cannot be decoded must not look like an absent one, which is normal
  // on a first start.
  EXPECT_FALSE(Is(rt.error(), errNoRows));
}

// Empty strings are still written out, while the unauthorized key appears only when it is true.
TEST(IdentityTest, JSONForm) {
  EXPECT_EQ(json::Encode(Identity{.Server = "https://c", .InstallationID = "i", .SiteCollectorID = "s"}),
            R"({"server":"https://c","installation_id":"i","site_collector_id":"s","token":""})");
  EXPECT_EQ(json::Encode(Identity{.Token = "t", .Unauthorized = true}),
            R"({"server":"","installation_id":"","site_collector_id":"","token":"t","unauthorized":true})");
}

// Periodic tasks: the waits requested after each run, with a waiter that
// returns at once and ends the task when the scripted runs are used up.
struct PeriodicCase {
  // Also the component name that prefixes the error in the runtime's summary.
  std::string name;
  Duration interval;
  std::vector<bool> failures;  // one per run
  // The wait expected after each run, so it has as many entries as failures.
  std::vector<Duration> waits;
};

class PeriodicBackoffTest : public ::testing::TestWithParam<PeriodicCase> {};

TEST_P(PeriodicBackoffTest, WaitsDoubleAfterFailuresUpToAMinute) {
  const PeriodicCase& c = GetParam();
  RuntimeHarness h;
  std::vector<std::string> events;
  std::vector<Duration> waits;
  size_t run = 0;
  // The task has already advanced the run counter when this is called. After the last scripted run
  // the counter equals the number of outcomes, so the waiter returns false and the task ends
  // before it could index past the end.
  h.rt->periodicWait = [&](const Context&, Duration d) {
    events.push_back("wait");
    waits.push_back(d);
    return run < c.failures.size();
  };
  h.rt->runPeriodic(Background(), c.name, c.interval, [&](const Context&) -> Status {
    events.push_back("run");
    return c.failures[run++] ? Fail("unreachable") : Ok();
  });
  EXPECT_EQ(waits, c.waits);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.front(), "run");  // the first run is not delayed
  // Only the last run counts: a success clears the error that earlier failures left.
  EXPECT_EQ(h.rt->lastError, c.failures.back() ? c.name + ": unreachable" : "");
}

// Each failure in a row doubles the wait, starting from the interval, and a success returns to the
// interval. At 5 s, five failures give 10, 20, 40, then 60 instead of 80, and 60 again. At 30 s
// the first failure already reaches the limit, and at 60 s a failure waits no longer than a
// success.
INSTANTIATE_TEST_SUITE_P(
    Tasks, PeriodicBackoffTest,
    ::testing::Values(PeriodicCase{"heartbeat", 30s, {true, true, true}, {60s, 60s, 60s}},
                      PeriodicCase{"diagnostics",
                                   5s,
                                   {true, true, true, true, true, false, false},
                                   {10s, 20s, 40s, 60s, 60s, 5s, 5s}},
                      PeriodicCase{"retained uploads", 60s, {true, false}, {60s, 60s}},
                      PeriodicCase{"configuration", 15s, {false, true, true, false}, {15s, 30s, 60s, 15s}}),
    [](const auto& info) {
      // GoogleTest accepts only letters, digits and underscores in these names, so "retained
      // uploads" becomes "retained_uploads".
      std::string name = info.param.name;
      std::replace(name.begin(), name.end(), ' ', '_');
      return name;
    });

TEST(ComponentErrorTest, SummaryIsSortedByComponentName) {
  RuntimeHarness h;
  // Reported in reverse name order, so a summary in order of arrival would fail.
  h.rt->componentError("heartbeat", Error::New("server unreachable"));
  h.rt->componentError("collection/b", Error::New("site collector storage limit reached; collection paused"));
  EXPECT_EQ(
      h.rt->lastError,
      "collection/b: site collector storage limit reached; collection paused; heartbeat: server unreachable");
  // An empty error clears this component's entry and leaves the other's in place.
  h.rt->componentError("heartbeat", Error());
  EXPECT_EQ(h.rt->lastError, "collection/b: site collector storage limit reached; collection paused");
  h.rt->componentError("collection/b", Error());
  EXPECT_EQ(h.rt->lastError, "");
}

struct AuthCase {
  std::string label;
  int status;
  // The token the refused request carried. A late answer to a request made with an older token
  // says nothing about the current pairing.
  std::string sentToken;
  // Puts the HTTP error beneath a context message, so the status and token must be found through
  // the wrapping.
  bool wrapped;
  bool marksUnauthorized;
};

class AuthErrorTest : public ::testing::TestWithParam<AuthCase> {};

TEST_P(AuthErrorTest, OnlyA401WithTheCurrentTokenMarksThePairing) {
  const AuthCase& c = GetParam();
  RuntimeHarness h;
  {
    // Changes the identity in memory only; the test itself does not save it.
    std::lock_guard lock(h.rt->mu);
    h.rt->identity.Token = "current-token";
    h.rt->identity.SiteCollectorID = "site-1";
  }
  Error http = Error::HTTP(c.status, "central server refused the request", c.sentToken);
  Error err = c.wrapped ? Error::Context("fetch configuration", http) : http;

  const Error got = h.rt->authError(err);
  EXPECT_EQ(got, err);  // the same error, with no save failure joined
  EXPECT_EQ(h.rt->Identity().Unauthorized, c.marksUnauthorized);
  Identity saved;
  ASSERT_TRUE(h.outbox->Load(Background(), "identity", saved));
  EXPECT_EQ(saved.Unauthorized, c.marksUnauthorized);
  if (c.marksUnauthorized) {
    // Marking saves the whole identity, so the token and site set in memory above reach the outbox
    // too. The other cases cannot be compared this way, because nothing there saves those fields.
    EXPECT_EQ(saved, h.rt->Identity());
  }
}

INSTANTIATE_TEST_SUITE_P(Statuses, AuthErrorTest,
                         ::testing::Values(AuthCase{"current_token", 401, "current-token", false, true},
                                           AuthCase{"current_token_wrapped", 401, "current-token", true,
                                                    true},
                                           AuthCase{"older_token", 401, "old-token", false, false},
                                           AuthCase{"no_token", 401, "", false, false},
                                           AuthCase{"forbidden", 403, "current-token", false, false},
                                           AuthCase{"server_error", 500, "current-token", false, false}),
                         [](const auto& info) { return info.param.label; });

TEST(AuthErrorTest, PlainErrorsPassThrough) {
  RuntimeHarness h;
  const Error err = Error::New("dial tcp: connection refused");
  EXPECT_EQ(h.rt->authError(err), err);
  EXPECT_FALSE(h.rt->Identity().Unauthorized);
}

TEST(AuthErrorTest, FailedSaveIsJoinedAndThePairingStaysMarked) {
  RuntimeHarness h;
  {
    std::lock_guard lock(h.rt->mu);
    h.rt->identity.Token = "current-token";
  }
  // A closed outbox makes the save of the mark fail.
  ASSERT_TRUE(h.outbox->Close());
  const Error err = Error::HTTP(401, "central server rejected the pairing", "current-token");
  const Error got = h.rt->authError(err);
  EXPECT_TRUE(got.Is(err));
  EXPECT_THAT(got.text(), ::testing::StartsWith("central server rejected the pairing\n"));
  // Something must follow the newline, namely the save's own error, whose wording is left open.
  EXPECT_GT(got.text().size(), err.text().size() + 1);
  // The mark in memory does not depend on the save.
  EXPECT_TRUE(h.rt->Identity().Unauthorized);
}

TEST(RunTest, ReturnsOnlyAfterTheSlowestTaskAndStoresItsObservation) {
  RuntimeHarness h;
  h.Configure({ControllerAssignment("a", 502, 10)});
  Signal reading;
  std::atomic<bool> readReturned{false};
  h.reader->onRead = [&](const Context& ctx, const Settings&, uint16_t) -> Status {
    reading.TrySend();
    // Holds the read until the test cancels, so the run is certain to end with an acquisition in
    // progress.
    ctx.Wait();
    // Still busy for a moment after the cancellation.
    std::this_thread::sleep_for(50ms);
    readReturned = true;
    return Fail(ctx.Err());
  };
  auto [ctx, cancel] = WithCancel(Background());
  std::thread run([&, ctx = ctx] { h.rt->Run(ctx); });
  // Cancelling before a read has begun could end the run with nothing to wait for. The 10 s limit
  // turns a missing read into a failure instead of a hang.
  ASSERT_TRUE(reading.Receive(WithTimeout(Background(), 10s).first));
  cancel();
  run.join();
  // The flag is set after the 50 ms pause, so a Run that returned on cancellation without waiting
  // for the read would most likely leave it false here.
  EXPECT_TRUE(readReturned);
  const auto stored = h.StoredObservations();
  ASSERT_EQ(stored.size(), 1u);
  // The clock was never synchronized in this test either, yet the failed read is what the
  // observation reports. Storing it must also work after the context has been cancelled.
  EXPECT_EQ(stored[0].ErrorCode, "read_failed");
}

TEST(RunTest, ClosesTheReadersPooledConnectionsWhenItEnds) {
  sim::Simulator simulator;
  sim::ControllerSpec spec;
  spec.Profile = sim::kProfileC;
  auto controller = simulator.Start(spec);
  ASSERT_TRUE(controller) << controller.error().text();
  RuntimeHarness h;
  h.rt->Reader = std::make_shared<ModbusReader>();
  const Settings settings = ControllerAssignment("a", (*controller)->Port(), 10).Settings;
  ASSERT_TRUE(h.rt->Reader->Read(Background(), settings, 4, 500, 1));
  ASSERT_TRUE(h.rt->Reader->Read(Background(), settings, 4, 500, 1));
  // Two reads over one connection show that it was kept open between them; without that, the count
  // at the end would prove nothing.
  ASSERT_EQ((*controller)->Stats().Connections, 1);  // pooled

  auto [ctx, cancel] = WithCancel(Background());
  // Cancelled before the start, so Run returns by itself and needs no thread. The connections must
  // be closed on this path too.
  cancel();
  h.rt->Run(ctx);

  ASSERT_TRUE(h.rt->Reader->Read(Background(), settings, 4, 500, 1));
  // The count covers every connection opened so far. A second one means that Run closed the pooled
  // one, and the successful read shows that the reader can still be used afterwards.
  EXPECT_EQ((*controller)->Stats().Connections, 2);
}

}  // namespace
}  // namespace sc::testing
