// The control cycle end to end over real sockets: a runtime with a sealed
// command identity, the stand-in's control bridge (signed configuration,
// scripted deliveries, receipts) and a simulated controller that serves the
// profile's feedback registers and carries out writes.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "base/json.h"
#include "collector/runtime/runtime.h"
#include "collector/store/outbox.h"
#include "collector/store/sqlite.h"
#include "testing/bridge_fixtures.h"
#include "testing/bridge_stand_in.h"
#include "testing/control_controller.h"
#include "testing/scoped_env.h"
#include "testing/stand_in_process.h"
#include "testing/temp_dir.h"
#include "testing/wait.h"

namespace sc {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

constexpr std::string_view kSiteCollectorID = "site-1";
constexpr std::string_view kToken = "telemetry-token";

class ControlCycleTest : public ::testing::Test {
 public:
  void SetUp() override {
    ASSERT_TRUE(standIn.Started());
    auto started = sim.Start(sim::ControllerSpec{});
    ASSERT_TRUE(started) << started.error().text();
    controller = *started;

    fixture.profile = testing::MakeSimulatedControlProfile();
    fixture.settings = testing::SimulatedControllerSettings(controller->Port(), std::string(kSiteCollectorID));
    fixture.binding.ProfileChecksum = fixture.profile.Checksum();
    fixture.binding.ProfileID = fixture.profile.ID;
    fixture.binding.Firmware = fixture.profile.Firmware;
    fixture.binding.SourceDeviceID = fixture.settings.DeviceID;
    controller->LearnControlProfile(fixture.profile, testing::HealthyControllerState());

    auto opened = OpenOutbox(dir.Join("data"), 0, [this] { return sc::Now().Add(storeAhead.load()); });
    ASSERT_TRUE(opened) << opened.error().text();
    outbox = std::move(*opened);
    MakeRuntime();
    ProvisionIdentity();
  }

  void TearDown() override {
    if (rt) rt.reset();
    if (outbox) (void)outbox->Close();
  }

  // A runtime on the outbox, paired with the stand-in and assigned the
  // simulated controller under the identity's source id.
  void MakeRuntime() {
    auto made = NewRuntime(*outbox, "1.2.3");
    ASSERT_TRUE(made) << made.error().text();
    rt = std::move(*made);
    rt->identity = Identity{standIn.HTTPOrigin(), std::string(testing::kTestInstallationID),
                            std::string(kSiteCollectorID), std::string(kToken), false};
    Assign(fixture.settings);
  }

  void Assign(const Settings& settings) {
    Assignment a;
    a.CollectorID = fixture.sourceID.String();
    a.Name = "Generator 1";
    a.ConfigRevision = 1;
    a.PollIntervalSeconds = 5;
    a.Settings = settings;
    Configuration c;
    c.SiteRevision = 1;
    c.SiteCollectorID = std::string(kSiteCollectorID);
    c.Assignments = {a};
    rt->setConfiguration(std::move(c));
  }

  void ProvisionBridge() { publisherKey = testing::ProvisionBridgeIdentity(standIn, testing::BridgeIdentityBody(fixture)); }

  void ProvisionIdentity() {
    ProvisionBridge();
    LocalControlIdentity id;
    id.Version = 1;
    id.SourceID = fixture.sourceID;
    id.InstallationID = fixture.installationID;
    id.Secret = fixture.secret;
    id.Publisher = publisherKey;
    auto provisioned = rt->ProvisionLocalControlIdentity(Context::Background(), id);
    ASSERT_TRUE(provisioned) << provisioned.error().text();
    NewTask();
  }

  // A fresh control task from the identities on disk, as `runControls`
  // builds it.
  void NewTask() {
    auto loaded = rt->localControlIdentities();
    ASSERT_TRUE(loaded) << loaded.error().text();
    ASSERT_EQ(loaded->size(), 1u);
    auto made = rt->newControlState((*loaded)[0]);
    ASSERT_TRUE(made) << made.error().text();
    state = std::move(*made);
  }

  std::string Cycle() {
    const Status done = rt->controlCycle(Context::Background(), *state);
    return done ? "ok" : done.error().text();
  }

  Json Deliver(Json spec = Json::object()) {
    spec["source_id"] = fixture.sourceID.String();
    return testing::ScriptBridgeDelivery(standIn, spec);
  }

  // The receipt the ledger holds for the delivery with `intentID`.
  std::optional<CommandReceipt> Ledger(const std::string& intentID) {
    auto r = outbox->CommandReceipt(Context::Background(), intentID);
    EXPECT_TRUE(r) << r.error().text();
    return r ? *r : std::nullopt;
  }

  // The receipts the bridge recorded for `nonce`.
  std::vector<Json> Recorded(const std::string& nonce) {
    std::vector<Json> out;
    for (const Json& r : standIn.Received("command_receipts"))
      if (r["nonce"] == nonce) out.push_back(r["receipt"]);
    return out;
  }

  size_t Writes() { return controller->Stats().Writes.size(); }

  // The deliveries the ledger keeps, read from the store's file.
  int64_t StoredDeliveries() {
    auto db = sqlite::Connection::Open(dir.Join("data/collector.sqlite"));
    EXPECT_TRUE(db) << db.error().text();
    if (!db) return -1;
    auto st = (*db)->Prepare("SELECT count(*) FROM control_deliveries");
    EXPECT_TRUE(st && st->Row());
    return st ? std::stoll(st->Text(0)) : -1;
  }

  testing::TempDir dir;
  testing::ScopedEnv sealKey{"SITE_COLLECTOR_SEAL_KEY", dir.Join("machine/seal.key")};
  testing::StandInProcess standIn;
  sim::Simulator sim;
  sim::Controller* controller = nullptr;
  testing::BridgeFixture fixture = testing::MakeBridgeFixture();
  std::string publisherKey;
  std::atomic<Duration> storeAhead{Duration::zero()};
  std::unique_ptr<Outbox> outbox;
  std::unique_ptr<Runtime> rt;
  std::unique_ptr<controlRuntimeState> state;
};

TEST_F(ControlCycleTest, APermitBecomesExactlyOneWriteAndAReceiptRecordedBeforeAndAfter) {
  const Json delivery = Deliver({{"action", "start"}});
  // The write is held by the controller for a moment so that the ledger
  // can be looked at while it is under way.
  controller->SetFault({sim::FaultKind::kDelay, 0, 1500ms, 0, 1, 5});
  std::string outcome;
  std::thread cycle([&] { outcome = Cycle(); });
  const auto written = testing::WaitUntil([&] { return Writes() == 1; }, "the write reaches the controller");
  std::optional<CommandReceipt> during = Ledger(delivery["intent_id"]);
  testing::JoinWithin(cycle, "the control cycle");
  ASSERT_TRUE(written);
  ASSERT_TRUE(during) << "no claim in the ledger while the write was under way";
  EXPECT_EQ(during->Status, "unknown");
  EXPECT_EQ(during->Code, "local_dispatch_claimed");
  EXPECT_TRUE(during->CompletedAt.IsZero());

  ASSERT_EQ(outcome, "ok");
  const sim::ControllerStats stats = controller->Stats();
  ASSERT_EQ(stats.Writes.size(), 1u);
  EXPECT_EQ(stats.Writes[0], (sim::WriteRecord{5, 16, 0xFF00}));
  EXPECT_TRUE(std::get<bool>(controller->ControlStateNow().at("running")));

  const std::optional<CommandReceipt> after = Ledger(delivery["intent_id"]);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->Status, "accepted");
  EXPECT_EQ(after->Code, "controller_transport_acknowledged");
  EXPECT_FALSE(after->CompletedAt.IsZero());
  const std::vector<Json> recorded = Recorded(delivery["nonce"]);
  ASSERT_EQ(recorded.size(), 1u) << "reported at the end of the cycle";
  EXPECT_EQ(recorded[0], Json::parse(json::Encode(*after)));

  // Feedback was published twice: the cycle's own reading (no interval
  // yet) and the preflight's (with one).
  const Json feedback = standIn.Received("command_feedback");
  ASSERT_EQ(feedback.size(), 2u);
  EXPECT_FALSE(feedback[0]["publication"]["feedback"].contains("observed_interval_seconds"));
  // Present false and 0 of optional members are published, not omitted.
  EXPECT_EQ(feedback[0]["publication"]["feedback"].value("running", Json()), false);
  EXPECT_EQ(feedback[0]["publication"]["feedback"].value("generator_breaker_closed", Json()), false);
  EXPECT_EQ(feedback[0]["publication"]["feedback"].value("pending_operations", Json()), 0);
  EXPECT_GT(feedback[1]["publication"]["feedback"]["observed_interval_seconds"].get<double>(), 0.0);
  EXPECT_EQ(feedback[1]["publication"]["sequence"], 2);

  // Recorded by the bridge: the next cycle reports nothing again and
  // writes nothing.
  ASSERT_EQ(Cycle(), "ok");
  EXPECT_EQ(Recorded(delivery["nonce"]).size(), 1u);
  EXPECT_EQ(Writes(), 1u);
}

TEST_F(ControlCycleTest, OutcomesOtherThanAcceptance) {
  struct Case {
    std::string name;
    Json delivery;
    std::function<void(ControlCycleTest&)> arrange;
    std::string status, code;
    size_t writes;
  };
  const std::vector<Case> cases = {
      {"exception 2 from the controller",
       {{"action", "start"}},
       [](ControlCycleTest& t) { t.controller->SetFault({sim::FaultKind::kException, 2, {}, 0, 1, 5}); },
       "rejected",
       "controller_rejected",
       1},
      {"authority withdrawn after the claim",
       {{"action", "start"}, {"authorizations_granted", 1}},
       [](ControlCycleTest&) {},
       "rejected",
       "authority_revoked_before_send",
       0},
      {"authority withdrawn in the final preflight",
       {{"action", "start"}, {"authorizations_granted", 2}},
       [](ControlCycleTest&) {},
       "unknown",
       "delivery_outcome_unknown",
       0},
      {"permit expiring before the write",
       {{"action", "start"}, {"permit_lifetime_ms", 3000}},
       [](ControlCycleTest& t) {
         const Json slow = {{"route", "command_authorize"}, {"times", 2}, {"delay_ms", 2000}};
         testing::AddBridgeFaults(t.standIn, Json::array({slow}));
       },
       "expired",
       "permit_expired_before_send",
       0},
      {"connection dropped after the write",
       {{"action", "start"}},
       [](ControlCycleTest& t) { t.controller->SetFault({sim::FaultKind::kDrop, 0, {}, 0, 1, 5}); },
       "unknown",
       "delivery_outcome_unknown",
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    controller->LearnControlProfile(fixture.profile, testing::HealthyControllerState());
    controller->SetFault({});
    testing::ClearBridgeFaults(standIn);
    const size_t before = Writes();
    const Json delivery = Deliver(c.delivery);
    c.arrange(*this);
    const std::string outcome = Cycle();
    EXPECT_EQ(Writes() - before, c.writes);
    const std::optional<CommandReceipt> saved = Ledger(delivery["intent_id"]);
    ASSERT_TRUE(saved) << outcome;
    EXPECT_EQ(saved->Status, c.status) << outcome;
    EXPECT_EQ(saved->Code, c.code) << outcome;
    const std::vector<Json> recorded = Recorded(delivery["nonce"]);
    ASSERT_EQ(recorded.size(), 1u);
    EXPECT_EQ(recorded[0], Json::parse(json::Encode(*saved)));
  }
}

TEST_F(ControlCycleTest, PermitsThatDoNotMatchTheCommissionedEquipmentAreNeverExecuted) {
  struct Case {
    std::string name;
    Json delivery;
  };
  const std::vector<Case> cases = {
      {"an action the binding does not allow", {{"action", "fault_reset"}}},
      {"another site", {{"permit", {{"site_id", "0b3f6a2e-8c1d-4e5f-9a7b-000000000000"}}}}},
      {"another plant", {{"permit", {{"plant_id", "1c4e7b3f-9d2e-4f60-8b8c-000000000000"}}}}},
      {"a target other than the intent's", {{"permit", {{"target_id", "2d5f8c40-ae3f-4071-9c9d-000000000000"}}}}},
      {"another controller", {{"permit", {{"controller_id", "AGC-150-0002"}}}}},
      {"a nonce other than the lease's", {{"permit", {{"dispatch_nonce", "3e6f9d51-bf40-4182-8d0e-000000000000"}}}}},
      {"a tampered permit", {{"permit", {{"action", "stop"}}}, {"permit_signature", std::string(64, '0')}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Json delivery = Deliver(c.delivery);
    EXPECT_EQ(Cycle(), "single-use command permit does not match the exact commissioned equipment");
    EXPECT_FALSE(Ledger(delivery["intent_id"])) << "nothing recorded";
  }
  EXPECT_EQ(Writes(), 0u);
  EXPECT_EQ(testing::BridgeRequests(standIn, "command_authorize").size(), 0u);
}

TEST_F(ControlCycleTest, LocalPreconditionsStopTheWrite) {
  // Interlocks not clear: the preflight's validation refuses after the
  // claim, so the outcome is unknown (a settled receipt, not a cycle
  // failure) and nothing is written.
  controller->SetControlValue("interlocks_clear", false);
  const Json delivery = Deliver({{"action", "start"}});
  EXPECT_EQ(Cycle(), "ok");
  EXPECT_EQ(Writes(), 0u);
  const Json feedback = standIn.Received("command_feedback");
  ASSERT_EQ(feedback.size(), 2u) << "the cycle's reading and the preflight's";
  EXPECT_EQ(feedback[1]["publication"]["feedback"]["interlocks_clear"], false);
  const std::optional<CommandReceipt> saved = Ledger(delivery["intent_id"]);
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->Code, "delivery_outcome_unknown");
}

TEST_F(ControlCycleTest, ConfigurationAndEndpointChecks) {
  // Another port in the telemetry assignment: no feedback is read or
  // published.
  Settings moved = fixture.settings;
  moved.Port = fixture.settings.Port + 1;
  Assign(moved);
  EXPECT_EQ(Cycle(), "command endpoint does not match the current paired telemetry assignment");
  EXPECT_EQ(standIn.Received("command_feedback").size(), 0u);
  EXPECT_EQ(controller->Stats().Requests, 0);
  Assign(fixture.settings);

  // Disabled: feedback is read and published, no delivery is requested.
  fixture.binding.Enabled = false;
  ProvisionBridge();
  NewTask();
  EXPECT_EQ(Cycle(), "ok");
  EXPECT_EQ(standIn.Received("command_feedback").size(), 1u);
  EXPECT_EQ(testing::BridgeRequests(standIn, "command_next").size(), 0u);

  // A "smartgen" binding is never accepted.
  fixture.binding.Enabled = true;
  fixture.binding.Provider = "smartgen";
  ProvisionBridge();
  NewTask();
  EXPECT_EQ(Cycle(), "independent command configuration is not verified for this installation");

  // A profile signed by another publisher.
  fixture.binding.Provider = "deif_modbus";
  ProvisionBridge();
  state.reset();
  auto loaded = rt->localControlIdentities();
  ASSERT_TRUE(loaded);
  LocalControlIdentity other = (*loaded)[0];
  other.Publisher = std::string(64, 'a');
  auto made = rt->newControlState(other);
  ASSERT_TRUE(made);
  state = std::move(*made);
  EXPECT_EQ(Cycle(), "independent command configuration is not verified for this installation");
}

// Passes every read to the reader it wraps; the reads that begin before
// `release` opens wait for it.
class HeldReader final : public RegisterReader {
 public:
  explicit HeldReader(std::shared_ptr<RegisterReader> inner) : inner_(std::move(inner)) {}

  Result<std::vector<uint16_t>> Read(const Context& ctx, const Settings& settings, uint8_t function,
                                     uint16_t address, uint16_t count) override {
    reading.Open();
    EXPECT_TRUE(release.Wait("the test to release the reads"));
    return inner_->Read(ctx, settings, function, address, count);
  }

  testing::Latch reading;  // a read has begun
  testing::Latch release;

 private:
  std::shared_ptr<RegisterReader> inner_;
};

// One endpoint, three users: a telemetry batch that holds the endpoint's
// busy marker across its two acquisitions and takes the gate for each, a
// control cycle that waits for that marker, and a change of the assignment
// list that waits for the gate. Had the cycle taken the gate before it
// waited for the marker, the change would wait for the cycle, the cycle for
// the batch, and the batch's second acquisition for the change. All three
// finish, the change as soon as the first acquisition has.
TEST_F(ControlCycleTest, ABatchAControlCycleAndAListChangeOnOneEndpointDoNotWaitForEachOther) {
  Configuration c = rt->Configuration();
  Assignment second = c.Assignments.at(0);
  second.CollectorID = "telemetry-2";
  c.Assignments.push_back(second);
  rt->setConfiguration(c);
  auto reader = std::make_shared<HeldReader>(rt->Reader);
  rt->Reader = reader;

  WaitGroup batches;
  ASSERT_TRUE(rt->dispatch(Context::Background(), batches));
  ASSERT_TRUE(reader->reading.Wait("the batch's first read"));
  Signal& busy = rt->channel(fixture.settings);
  ASSERT_TRUE(busy.Full()) << "the batch holds the endpoint";

  std::string outcome;
  std::thread cycle([&] { outcome = Cycle(); });
  ASSERT_TRUE(testing::WaitUntil([&] { return busy.Waiting() == 1; }, "the control cycle waits for the endpoint"));
  Error changeFailed = Error::New("not run");
  std::thread change([&] {
    auto [ctx, cancel] = WithTimeout(Context::Background(), testing::kWaitBound);
    auto gate = rt->acquisitionGate.Exclusive(ctx);
    changeFailed = ErrorOf(gate);
  });
  ASSERT_TRUE(testing::WaitUntil([&] { return rt->acquisitionGate.WaitingWriters() == 1; },
                                 "the list change waits for the gate"));

  reader->release.Open();
  testing::JoinWithin(change, "the list change", testing::kWaitBound + 5s);
  EXPECT_FALSE(changeFailed) << "the list change never got the gate: " << changeFailed.text();
  testing::JoinWithin(cycle, "the control cycle");
  EXPECT_EQ(outcome, "ok");
  std::thread batch([&] { batches.Wait(); });
  testing::JoinWithin(batch, "the telemetry batch");
  auto queue = outbox->Stats(Context::Background());
  ASSERT_TRUE(queue) << queue.error().text();
  EXPECT_EQ(queue->Depth, 2) << "both acquisitions of the batch were stored";
}

// A repeated delivery meets two guards: the saved delivery (the cycle does
// not execute it again) and the ledger's receipt (the executor answers
// from it). The next test takes the second away.
TEST_F(ControlCycleTest, ARepeatedDeliveryIsNotExecutedAgain) {
  const Json delivery = Deliver({{"action", "start"}, {"times", 2}});
  ASSERT_EQ(Cycle(), "ok");
  ASSERT_EQ(Writes(), 1u);
  controller->LearnControlProfile(fixture.profile, testing::HealthyControllerState());
  ASSERT_EQ(Cycle(), "ok");
  EXPECT_EQ(Writes(), 1u) << "the second delivery of the same permit wrote again";
  EXPECT_EQ(Recorded(delivery["nonce"]).size(), 1u);
}

TEST_F(ControlCycleTest, OneTaskPerIdentityAtTheProfilesCadence) {
  int64_t shortest = 5;
  for (const ControlOperation& op : fixture.profile.Operations) shortest = std::min(shortest, op.PollIntervalSeconds);
  ASSERT_LT(shortest, 5) << "the test profile must poll faster than the failure pause";

  auto [ctx, cancel] = WithCancel(Context::Background());
  std::mutex mu;
  std::vector<std::string> outcomes;
  std::vector<Duration> waits;
  rt->controlCycleEnded = [&](const std::string& source, const Error& err) {
    std::lock_guard lock(mu);
    EXPECT_EQ(source, fixture.sourceID.String());
    outcomes.push_back(err ? err.text() : "ok");
    if (outcomes.size() == 1) {
      // The next cycle finds another endpoint in the telemetry assignment.
      Settings moved = fixture.settings;
      moved.Port += 1;
      Assign(moved);
    }
  };
  rt->periodicWait = [&](const Context& c, Duration d) {
    std::lock_guard lock(mu);
    waits.push_back(d);
    if (waits.size() == 2) cancel();
    return !c.Done();
  };
  std::thread controls([&, c = ctx] { rt->runControls(c); });
  testing::JoinWithin(controls, "the control tasks");
  ASSERT_EQ(outcomes.size(), 2u);
  EXPECT_EQ(outcomes[0], "ok");
  EXPECT_EQ(outcomes[1], "command endpoint does not match the current paired telemetry assignment");
  // After a success: the shortest poll interval less the cycle's time;
  // after a failure: 5 s less the cycle's time.
  EXPECT_LE(waits[0], std::chrono::seconds(shortest));
  EXPECT_GT(waits[0], std::chrono::seconds(shortest) - 1s);
  EXPECT_LE(waits[1], 5s);
  EXPECT_GT(waits[1], 4s);
  std::lock_guard lock(rt->mu);
  EXPECT_EQ(rt->faults["control:" + fixture.sourceID.String()], outcomes[1]);
  EXPECT_FALSE(rt->faults.contains("controls"));
}

TEST_F(ControlCycleTest, WithoutIdentitiesNoTaskRunsAndABadOneStopsThemAll) {
  const std::string folder = ControlIdentityFolder(dir.Join("data"));
  std::filesystem::remove_all(folder);
  auto [ctx, cancel] = WithCancel(Context::Background());
  rt->runControls(ctx);  // returns at once: nothing to run
  {
    std::lock_guard lock(rt->mu);
    EXPECT_TRUE(rt->faults.empty());
  }
  EXPECT_EQ(standIn.Received("command_requests").size(), 0u);

  ProvisionIdentity();
  std::ofstream(folder + "/00000000-0000-4000-8000-000000000000.sealed") << "not sealed";
  rt->runControls(ctx);
  std::lock_guard lock(rt->mu);
  EXPECT_EQ(rt->faults["controls"], "command identity unavailable; telemetry continues");
  EXPECT_EQ(standIn.Received("command_requests").size(), 0u) << "no control task ran";
}

// A collector that stopped after the claim and before the write: the
// delivery and the claim are in the ledger, the outcome is not. Offered the
// same delivery again after a restart, it never writes; once the lease has
// run out (and 5 seconds more) the claim settles as unknown and is reported.
TEST_F(ControlCycleTest, AClaimLeftByACrashIsNeverWrittenAndSettlesAsUnknown) {
  const Json again = Deliver({{"action", "start"}, {"times", 2}});
  // What the collector had done when it stopped: the delivery fetched,
  // saved and claimed, nothing sent.
  auto fetched = state->client.AgentNext(Context::Background());
  ASSERT_TRUE(fetched && *fetched) << (fetched ? "no delivery" : fetched.error().text());
  const bridge::AgentDelivery delivery = **fetched;
  ASSERT_TRUE(*outbox->SaveIssuedDelivery(Context::Background(), delivery));
  CommandReceipt claim{delivery.Permit.ID, "unknown", "local_dispatch_claimed", sc::Now(), Time{}};
  ASSERT_TRUE(*outbox->ClaimCommand(Context::Background(), delivery.Permit, claim));

  // Restart: a new runtime and task on the same store; the bridge offers
  // the same delivery again.
  state.reset();
  rt.reset();
  MakeRuntime();
  NewTask();
  ASSERT_EQ(Cycle(), "ok");
  EXPECT_EQ(Writes(), 0u) << "a claimed command was written after the restart";
  std::optional<CommandReceipt> held = Ledger(again["intent_id"]);
  ASSERT_TRUE(held);
  EXPECT_EQ(held->Code, "local_dispatch_claimed");
  EXPECT_TRUE(held->CompletedAt.IsZero()) << "not settled while the lease may still run";
  EXPECT_TRUE(Recorded(again["nonce"]).empty());

  // Five seconds after the lease expired (the store's clock moved on).
  storeAhead = delivery.Lease.ExpiresAt.Sub(sc::Now()) + 5s + 1ms;
  ASSERT_EQ(Cycle(), "ok");
  EXPECT_EQ(Writes(), 0u);
  const std::optional<CommandReceipt> settled = Ledger(again["intent_id"]);
  ASSERT_TRUE(settled);
  EXPECT_EQ(settled->Status, "unknown");
  EXPECT_EQ(settled->Code, "local_dispatch_claimed");
  EXPECT_FALSE(settled->CompletedAt.IsZero());
  const std::vector<Json> recorded = Recorded(again["nonce"]);
  ASSERT_EQ(recorded.size(), 1u);
  EXPECT_EQ(recorded[0], Json::parse(json::Encode(*settled)));
}

// A collector that stopped after saving a delivery and before claiming its
// command: the ledger holds no receipt the executor could answer from, so
// only the saved delivery keeps the delivery offered again from being
// executed. Once the lease has run out (and 5 seconds more) it is settled
// as claimed with unknown outcome, attempted at the lease's issue.
TEST_F(ControlCycleTest, ADeliverySavedButNeverClaimedIsNotExecutedWhenOfferedAgain) {
  const Json again = Deliver({{"action", "start"}, {"times", 2}});
  auto fetched = state->client.AgentNext(Context::Background());
  ASSERT_TRUE(fetched && *fetched) << (fetched ? "no delivery" : fetched.error().text());
  const bridge::AgentDelivery delivery = **fetched;
  ASSERT_TRUE(*outbox->SaveIssuedDelivery(Context::Background(), delivery));

  state.reset();
  rt.reset();
  MakeRuntime();
  NewTask();
  ASSERT_EQ(Cycle(), "ok");
  ASSERT_EQ(testing::BridgeRequests(standIn, "command_next").size(), 2u) << "the delivery was not offered again";
  EXPECT_EQ(Writes(), 0u) << "a saved delivery was executed when offered again";
  EXPECT_TRUE(testing::BridgeRequests(standIn, "command_authorize").empty()) << "its execution began";
  EXPECT_EQ(Ledger(again["intent_id"]), std::nullopt) << "claimed while the lease may still run";

  storeAhead = delivery.Lease.ExpiresAt.Sub(sc::Now()) + 5s + 1ms;
  ASSERT_EQ(Cycle(), "ok");
  EXPECT_EQ(Writes(), 0u);
  const std::optional<CommandReceipt> settled = Ledger(again["intent_id"]);
  ASSERT_TRUE(settled);
  EXPECT_EQ(settled->Status, "unknown");
  EXPECT_EQ(settled->Code, "local_dispatch_claimed");
  EXPECT_EQ(settled->AttemptedAt, delivery.Lease.IssuedAt);
  const std::vector<Json> recorded = Recorded(again["nonce"]);
  ASSERT_EQ(recorded.size(), 1u);
  EXPECT_EQ(recorded[0], Json::parse(json::Encode(*settled)));
}

// The ledger keeps every delivery for good, in the store that holds the
// telemetry; a delivery that carries a text longer than 200 bytes (here in
// members that no check compares with the binding) is refused when it is
// read and never kept or executed.
TEST_F(ControlCycleTest, ADeliveryCarryingAnOverlongTextIsNeitherKeptNorExecuted) {
  const std::pair<const char*, Json> cases[] = {
      {"the intent's mode", {{"intent", {{"mode", std::string(100'000, 'm')}}}}},
      {"the permit's actor", {{"permit", {{"actor_id", std::string(201, 'a')}}}}},
  };
  for (const auto& [name, spec] : cases) {
    SCOPED_TRACE(name);
    Json delivery = spec;
    delivery["action"] = "start";
    const Json scripted = Deliver(delivery);
    EXPECT_EQ(Cycle(), "command delivery carries a text longer than 200 bytes");
    EXPECT_EQ(StoredDeliveries(), 0);
    EXPECT_EQ(Ledger(scripted["intent_id"]), std::nullopt);
  }
  EXPECT_EQ(Writes(), 0u);
  EXPECT_TRUE(testing::BridgeRequests(standIn, "command_authorize").empty());
}

// A lease that says it was issued after it expires (here: issued in the
// year 2999, expiring five seconds after the bridge issued it) is refused
// before the ledger keeps it, and the bridge is told with the receipt of a
// permit that was not valid when its write was due. Had it been kept, its
// settlement, attempted in 2999, could never be saved, and every later
// cycle would stop at reporting receipts.
TEST_F(ControlCycleTest, AnIncoherentLeaseIsRefusedBeforeItIsKeptAndControlGoesOn) {
  const Json refused =
      Deliver({{"action", "start"}, {"authorize", false}, {"lease", {{"issued_at", "2999-01-01T00:00:00Z"}}}});
  EXPECT_EQ(Cycle(), "command dispatch lease is incoherent with its permit");
  EXPECT_EQ(Writes(), 0u);
  EXPECT_TRUE(testing::BridgeRequests(standIn, "command_authorize").empty()) << "its execution began";
  EXPECT_EQ(Ledger(refused["intent_id"]), std::nullopt) << "claimed";
  EXPECT_EQ(StoredDeliveries(), 0) << "kept in the ledger";
  const std::vector<Json> told = Recorded(refused["nonce"]);
  EXPECT_EQ(told.size(), 1u) << "the bridge was not told";
  if (!told.empty()) {
    EXPECT_EQ(told[0]["status"], "expired");
    EXPECT_EQ(told[0]["code"], "permit_expired_before_send");
    EXPECT_EQ(told[0]["attempted_at"], told[0]["completed_at"]);
  }

  // A minute on, long past anything the refused delivery could still be
  // waited for: the next cycles publish feedback, execute and report.
  storeAhead = 1min;
  for (int cycle = 0; cycle < 2; ++cycle) {
    SCOPED_TRACE(cycle);
    controller->LearnControlProfile(fixture.profile, testing::HealthyControllerState());
    const size_t published = standIn.Received("command_feedback").size();
    const Json next = Deliver({{"action", "start"}});
    ASSERT_EQ(Cycle(), "ok");
    EXPECT_GT(standIn.Received("command_feedback").size(), published) << "no feedback published";
    EXPECT_EQ(Writes(), static_cast<size_t>(cycle + 1));
    const std::optional<CommandReceipt> saved = Ledger(next["intent_id"]);
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->Code, "controller_transport_acknowledged");
    const std::vector<Json> recorded = Recorded(next["nonce"]);
    ASSERT_EQ(recorded.size(), 1u) << "its receipt was not reported";
    EXPECT_EQ(recorded[0], Json::parse(json::Encode(*saved)));
  }
  EXPECT_EQ(Recorded(refused["nonce"]).size(), 1u);
}

// The bridge offers a command the ledger already holds once more, now
// with an incoherent lease. The delivery is refused and no refusal is
// reported for it: the receipt the ledger reports is the command's
// outcome, and the bridge must never be told otherwise. The ledger may
// hold it executed (a completed receipt) or only saved, its authority
// refused before any claim (no receipt yet: the ledger settles it as
// unknown once its permit has run out).
TEST_F(ControlCycleTest, AnIncoherentLeaseNeverContradictsTheLedger) {
  struct Case {
    const char* name;
    const char* intentID;
    bool authorize;
    const char* firstOutcome;
    const char* ledgerCode;  // what the ledger finally reports
  };
  const Case cases[] = {
      {"executed", "2f9b1c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d", true, "ok", "controller_transport_acknowledged"},
      {"saved, never claimed", "3c0a2d4e-5f6a-4b7c-9d8e-0f1a2b3c4d5e", false,
       "independent control acknowledgement is malformed or negative", "local_dispatch_claimed"},
  };
  std::vector<Json> first;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    first.push_back(Deliver({{"action", "start"}, {"intent_id", c.intentID}, {"authorize", c.authorize}}));
    ASSERT_EQ(Cycle(), c.firstOutcome);
    const size_t reports = testing::BridgeRequests(standIn, "command_receipt").size();

    const Json again =
        Deliver({{"action", "start"}, {"intent_id", c.intentID}, {"lease", {{"issued_at", "2999-01-01T00:00:00Z"}}}});
    EXPECT_EQ(Cycle(), "command dispatch lease is incoherent with its permit");
    EXPECT_EQ(testing::BridgeRequests(standIn, "command_receipt").size(), reports) << "a refusal was reported";
    EXPECT_TRUE(Recorded(again["nonce"]).empty());
  }
  EXPECT_EQ(Writes(), 1u);

  storeAhead = 1min;  // the saved delivery's permit has long run out
  ASSERT_EQ(Cycle(), "ok");
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    const std::vector<Json> recorded = Recorded(first[i]["nonce"]);
    ASSERT_EQ(recorded.size(), 1u);
    EXPECT_EQ(recorded[0]["code"], cases[i].ledgerCode);
    const std::optional<CommandReceipt> held = Ledger(cases[i].intentID);
    ASSERT_TRUE(held);
    EXPECT_EQ(recorded[0], Json::parse(json::Encode(*held)));
  }
}

// Deliveries whose leases end in the year 9999, never authorised and so
// never claimed, sort before an accepted one (their identifiers are
// chosen so). They are not due while their permits may still run, yet the
// accepted receipt behind them is reported at the end of its cycle; once
// their permits have expired (and five seconds more) they are settled as
// unknown and reported too.
TEST_F(ControlCycleTest, DeliveriesWithFarFutureLeasesHoldBackNoReceipt) {
  constexpr int kHeld = 33;
  std::vector<Json> held;
  for (int i = 1; i <= kHeld; ++i) {
    held.push_back(Deliver({{"action", "start"},
                            {"authorize", false},
                            {"intent_id", fmt::format("00000000-0000-4000-8000-{:012d}", i)},
                            {"lease", {{"expires_at", "9999-12-31T23:59:59Z"}}}}));
    ASSERT_EQ(Cycle(), "independent control acknowledgement is malformed or negative") << i;
  }
  ASSERT_EQ(StoredDeliveries(), kHeld);
  EXPECT_EQ(Writes(), 0u);

  const Json accepted = Deliver({{"action", "start"}, {"intent_id", "ffffffff-ffff-4fff-bfff-ffffffffffff"}});
  ASSERT_EQ(Cycle(), "ok");
  EXPECT_EQ(Writes(), 1u);
  const std::vector<Json> recorded = Recorded(accepted["nonce"]);
  ASSERT_EQ(recorded.size(), 1u) << "the accepted receipt is held back behind " << kHeld << " deliveries";
  EXPECT_EQ(recorded[0]["status"], "accepted");

  storeAhead = 1min;
  ASSERT_EQ(Cycle(), "ok");  // each cycle reports up to 32 receipts when it starts
  ASSERT_EQ(Cycle(), "ok");
  for (const Json& h : held) {
    const std::vector<Json> settled = Recorded(h["nonce"]);
    ASSERT_EQ(settled.size(), 1u) << h["intent_id"];
    EXPECT_EQ(settled[0]["code"], "local_dispatch_claimed");
  }
}

}  // namespace
}  // namespace sc
