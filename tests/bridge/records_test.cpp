/*
 * Checks the records exchanged with the bridge: their validation limits, their exact JSON and
 * their way back through Decode. The Make functions build records that pass validation, and each
 * table case then changes a copy, so a refusal can be traced to that change. Times are derived
 * from kCreated and handed in by the tests, so no result depends on the real clock. Expected
 * errors are compared as text, with an empty string for success.
 */
#include <functional>

#include <gtest/gtest.h>

#include "bridge/agent.h"
#include "bridge/decode.h"
#include "bridge/dispatch.h"

namespace sc::bridge {
namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;

std::string Text(const sc::Status& st) { return st ? std::string() : st.error().text(); }

// The parse result is dereferenced unchecked, so pass only well-formed UUID literals.
UUID U(const char* text) { return *ParseUUID(text); }

// This is 2026-05-28T20:26:40.123Z, the value spelled out in the expected JSON below. Changing it
// means changing those texts as well.
const Time kCreated = Time::FromUnix(1'780'000'000, 123'000'000);

// Builds an intention that is valid from its creation until just before its expiry 30 seconds
// later. The checksum is 64 hex digits, which is 32 bytes. Mode stays empty, which the encoding
// test relies on.
Intent MakeIntent() {
  Intent i;
  i.WriteIdentityRevision = 4;
  i.ID = U("2e4a6c8e-0b1d-4f3a-9c5e-7a9b1c3d5e7f");
  i.ActorID = U("11111111-2222-4333-8444-555555555555");
  i.SourceID = U("7d3e5f71-2a4b-4c6d-8e0f-1a2b3c4d5e6f");
  i.SiteID = U("21111111-2222-4333-8444-555555555555");
  i.TargetID = U("31111111-2222-4333-8444-555555555555");
  i.PlantID = U("41111111-2222-4333-8444-555555555555");
  i.InstallationID = U("5c6f1a0e-9b7d-4e21-8f3a-2d4c6b8e0a17");
  i.ProfileID = "deif-agc150-gen-remote";
  i.ProfileChecksum = std::string(64, 'a');
  i.CommissioningRevision = 2;
  i.ControllerID = "AGC-150-0001";
  i.Firmware = "1.38.0";
  i.Action = "start";
  i.CreatedAt = kCreated;
  i.ExpiresAt = kCreated.Add(seconds(30));
  return i;
}

// A clock the test moves by hand.
struct FakeClock {
  Time now;
  TimeSource Source() {
    // The function captures this and reads the time at each call, so later changes to the clock
    // are seen. The clock must stay in place and outlive the function.
    return [this] { return now; };
  }
};

TEST(IntentTest, LifetimeIsExactlyThirtySeconds) {
  FakeClock clock{kCreated.Add(seconds(10))};
  const TimeSource now = clock.Source();
  // The clock stands 10 seconds after creation, inside all three windows, so only the length
  // decides. Refusing 29 as well as 31 shows that thirty seconds is an exact value and not an
  // upper limit.
  for (int lifetime : {29, 30, 31}) {
    Intent i = MakeIntent();
    i.ExpiresAt = kCreated.Add(seconds(lifetime));
    EXPECT_EQ(Text(i.Validate(now())), lifetime == 30 ? "" : "command intention is expired or incomplete")
        << lifetime << " s";
  }
  Intent i = MakeIntent();
  // One nanosecond too many is refused, so the length must be compared at full precision and not
  // in whole seconds.
  i.ExpiresAt = i.ExpiresAt.Add(nanoseconds(1));
  EXPECT_FALSE(i.Validate(now())) << "30 s and 1 ns";

  // Time passing on the same clock.
  const Intent good = MakeIntent();
  // The expiry is exclusive: the last valid instant lies one nanosecond before it.
  clock.now = good.ExpiresAt.Add(-nanoseconds(1));
  EXPECT_TRUE(good.Validate(now()));
  clock.now = good.ExpiresAt;
  EXPECT_FALSE(good.Validate(now())) << "now equal to expiry";
  // A creation time up to and including one second ahead of the clock is tolerated. One nanosecond
  // more, tried next, is refused.
  clock.now = kCreated.Add(-seconds(1));
  EXPECT_TRUE(good.Validate(now())) << "created one second ahead of now";
  clock.now = kCreated.Add(-seconds(1) - nanoseconds(1));
  EXPECT_FALSE(good.Validate(now()));
}

TEST(IntentTest, CompletenessRules) {
  using Change = std::function<void(Intent&)>;
  // Every case breaks a single field and expects the same message, so the case name is what tells
  // failures apart. Cutting the checksum to 62 digits leaves valid hex of 31 bytes, which tests
  // the length apart from the alphabet.
  const std::pair<const char*, Change> cases[] = {
      {"checksum 31 bytes", [](Intent& i) { i.ProfileChecksum.resize(62); }},
      {"checksum not hex", [](Intent& i) { i.ProfileChecksum[0] = 'x'; }},
      {"nil id", [](Intent& i) { i.ID = UUID::Nil(); }},
      {"nil actor", [](Intent& i) { i.ActorID = UUID::Nil(); }},
      {"nil source", [](Intent& i) { i.SourceID = UUID::Nil(); }},
      {"nil site", [](Intent& i) { i.SiteID = UUID::Nil(); }},
      {"nil target", [](Intent& i) { i.TargetID = UUID::Nil(); }},
      {"nil plant", [](Intent& i) { i.PlantID = UUID::Nil(); }},
      {"nil installation", [](Intent& i) { i.InstallationID = UUID::Nil(); }},
      {"no profile", [](Intent& i) { i.ProfileID.clear(); }},
      {"no controller", [](Intent& i) { i.ControllerID.clear(); }},
      {"no firmware", [](Intent& i) { i.Firmware.clear(); }},
      {"no action", [](Intent& i) { i.Action.clear(); }},
      {"commissioning revision 0", [](Intent& i) { i.CommissioningRevision = 0; }},
      {"write identity revision 0", [](Intent& i) { i.WriteIdentityRevision = 0; }},
  };
  const Time now = kCreated.Add(seconds(1));
  // The unchanged record must pass at this time first, otherwise the refusals below would prove
  // nothing about the changes.
  ASSERT_EQ(Text(MakeIntent().Validate(now)), "");
  for (const auto& [name, change] : cases) {
    Intent i = MakeIntent();
    change(i);
    EXPECT_EQ(Text(i.Validate(now)), "command intention is expired or incomplete") << name;
  }
}

TEST(IntentTest, EncodingOmitsOnlyAnEmptyMode) {
  Intent i = MakeIntent();
  const std::string text = json::Encode(i);
  // The whole text is compared, so member order and spelling are fixed as well as the values. Mode
  // is empty here and has no member at all.
  EXPECT_EQ(text,
            R"({"write_identity_revision":4,"id":"2e4a6c8e-0b1d-4f3a-9c5e-7a9b1c3d5e7f",)"
            R"("actor_id":"11111111-2222-4333-8444-555555555555","source_id":"7d3e5f71-2a4b-4c6d-8e0f-1a2b3c4d5e6f",)"
            R"("site_id":"21111111-2222-4333-8444-555555555555","target_id":"31111111-2222-4333-8444-555555555555",)"
            R"("plant_id":"41111111-2222-4333-8444-555555555555",)"
            R"("installation_id":"5c6f1a0e-9b7d-4e21-8f3a-2d4c6b8e0a17","profile_id":"deif-agc150-gen-remote",)"
            R"("profile_checksum":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",)"
            R"("commissioning_revision":2,"controller_id":"AGC-150-0001","firmware":"1.38.0","action":"start",)"
            R"("created_at":"2026-05-28T20:26:40.123Z","expires_at":"2026-05-28T20:27:10.123Z"})");
  // Once set, the mode takes its place between the action and the creation time.
  i.Mode = "auto";
  EXPECT_NE(json::Encode(i).find(R"("action":"start","mode":"auto","created_at")"), std::string::npos);

  Intent zero;
  EXPECT_NE(json::Encode(zero).find(R"("id":"00000000-0000-0000-0000-000000000000")"), std::string::npos)
      << "a nil UUID is written, not left out";
}

TEST(AgentNextResponseTest, NoDeliveryIsNull) {
  EXPECT_EQ(json::Encode(AgentNextResponse{}), R"({"delivery":null})");
  AgentNextResponse r;
  ASSERT_TRUE(Decode(R"({"delivery":null})", r));
  EXPECT_FALSE(r.Delivery.has_value());
  // A missing member is no error and reads the same as an explicit null.
  ASSERT_TRUE(Decode(R"({})", r));
  EXPECT_FALSE(r.Delivery.has_value());
}

// A delivery whose lease and permit share one five-second window.
AgentDelivery MakeDelivery() {
  AgentDelivery d;
  d.Lease.Intent = MakeIntent();
  d.Lease.IssuedAt = kCreated;
  d.Lease.ExpiresAt = kCreated.Add(seconds(5));
  d.Permit.IssuedAt = kCreated;
  d.Permit.ExpiresAt = kCreated.Add(seconds(5));
  return d;
}

TEST(AgentDeliveryTest, TheLeaseMustMeetItsPermitsWindow) {
  constexpr std::string_view kIncoherent = "command dispatch lease is incoherent with its permit";
  // An end this far away shows that a lease cannot outlast its permit, however late its own expiry
  // is.
  const Time far = *ParseRFC3339("9999-12-31T23:59:59Z");
  struct Case {
    const char* name;
    std::function<void(DispatchLease&)> change;
    std::string_view want;
    // Compared only when the lease is accepted, so refused cases leave it at the default.
    Time end;  // the lease end believed
  };
  // The lease must be issued before it expires, and its window must overlap the permit's, which
  // runs from 0 to 5 seconds after kCreated. The end believed is the earlier of the two expiries:
  // a lease of 1 ns ends after 1 ns, while one lasting until 9999 ends after 5 s. An early issue
  // time does no harm as long as the windows overlap.
  const Case cases[] = {
      {"the permit's own window", [](DispatchLease&) {}, "", kCreated.Add(seconds(5))},
      {"a shorter lease", [](DispatchLease& l) { l.ExpiresAt = kCreated.Add(nanoseconds(1)); }, "",
       kCreated.Add(nanoseconds(1))},
      {"a lease ending in year 9999", [&](DispatchLease& l) { l.ExpiresAt = far; }, "", kCreated.Add(seconds(5))},
      {"a lease issued a minute before its permit", [](DispatchLease& l) { l.IssuedAt = kCreated.Add(-seconds(60)); },
       "", kCreated.Add(seconds(5))},
      {"issued after it expires", [](DispatchLease& l) { l.IssuedAt = kCreated.Add(seconds(6)); }, kIncoherent, {}},
      {"issued as it expires", [](DispatchLease& l) { l.IssuedAt = l.ExpiresAt; }, kIncoherent, {}},
      {"issued in year 9999", [&](DispatchLease& l) { l.IssuedAt = far; }, kIncoherent, {}},
      {"issued as the permit expires",
       [&](DispatchLease& l) {
         // The lease is in order by itself but starts at 5 s, exactly where the permit stops.
         // Touching windows share no instant, so this is refused.
         l.IssuedAt = kCreated.Add(seconds(5));
         l.ExpiresAt = far;
       },
       kIncoherent,
       {}},
      {"expired as the permit was issued",
       [](DispatchLease& l) {
         // The same boundary from the other side: the lease covers -5 s to 0 and ends at the
         // instant the permit begins.
         l.IssuedAt = kCreated.Add(-seconds(5));
         l.ExpiresAt = kCreated;
       },
       kIncoherent,
       {}},
      {"zero times", [](DispatchLease& l) { l.IssuedAt = l.ExpiresAt = Time(); }, kIncoherent, {}},
  };
  for (const Case& c : cases) {
    AgentDelivery d = MakeDelivery();
    c.change(d.Lease);
    EXPECT_EQ(Text(d.CheckLease()), c.want) << c.name;
    if (c.want.empty()) {
      EXPECT_EQ(d.LeaseEnd(), c.end) << c.name;
    }
  }
}

// Builds a binding that passes Validate, with both revisions above zero and every digest 64 hex
// digits long.
Binding MakeBinding() {
  Binding b;
  b.SourceDeviceID = "agc150-serial-2231";
  b.SourceConfigurationFingerprint = std::string(64, 'b');
  b.ModuleIdentity = "gw-01:unit-1";
  b.SourceID = U("7d3e5f71-2a4b-4c6d-8e0f-1a2b3c4d5e6f");
  b.SiteID = U("21111111-2222-4333-8444-555555555555");
  b.PlantID = U("41111111-2222-4333-8444-555555555555");
  b.InstallationID = U("5c6f1a0e-9b7d-4e21-8f3a-2d4c6b8e0a17");
  b.Provider = "deif_modbus";
  b.ControllerID = "AGC-150-0001";
  b.Firmware = "1.38.0";
  b.ProfileID = "deif-agc150-gen-remote";
  b.ProfileChecksum = std::string(64, 'c');
  // Upper-case digits are deliberate here, as the valid case then also shows that hex is accepted
  // in either case.
  b.ConfigurationFingerprint = std::string(64, 'D');
  b.CommissioningRevision = 2;
  b.CredentialRevision = 4;
  b.AllowedOperations = {"start", "stop"};
  return b;
}

TEST(BindingTest, ValidateRulesInOrder) {
  constexpr std::string_view kIdentities = "source and module identities are required";
  constexpr std::string_view kIncomplete = "incomplete independently provisioned control binding";
  using Change = std::function<void(Binding&)>;
  struct Case {
    const char* name;
    Change change;
    std::string_view want;
  };
  // Limits are tried from both sides where it matters: a device id of 200 bytes passes and 201
  // fails, 64 operations pass and 65 fail. The list of 64 repeats one name, so duplicates are not
  // refused, and an empty list passes too.
  const Case cases[] = {
      {"valid, disabled", [](Binding&) {}, ""},
      {"device id of 200 bytes", [](Binding& b) { b.SourceDeviceID = std::string(200, 'd'); }, ""},
      {"64 allowed operations", [](Binding& b) { b.AllowedOperations.assign(64, "start"); }, ""},
      {"no allowed operations", [](Binding& b) { b.AllowedOperations.clear(); }, ""},
      {"smartgen", [](Binding& b) { b.Provider = "smartgen"; }, ""},
      {"fingerprint not hex", [](Binding& b) { b.SourceConfigurationFingerprint[5] = 'z'; }, kIdentities},
      {"no device id", [](Binding& b) { b.SourceDeviceID.clear(); }, kIdentities},
      {"device id of 201 bytes", [](Binding& b) { b.SourceDeviceID = std::string(201, 'd'); }, kIdentities},
      {"module identity of 201 bytes", [](Binding& b) { b.ModuleIdentity = std::string(201, 'm'); }, kIdentities},
      {"identities before the rest",
       [](Binding& b) {
         // Both groups are broken at once. The identities message must win, which fixes the order
         // of the checks.
         b.ModuleIdentity.clear();
         b.Provider.clear();
       },
       kIdentities},
      {"nil source", [](Binding& b) { b.SourceID = UUID::Nil(); }, kIncomplete},
      {"nil site", [](Binding& b) { b.SiteID = UUID::Nil(); }, kIncomplete},
      {"nil plant", [](Binding& b) { b.PlantID = UUID::Nil(); }, kIncomplete},
      {"nil installation", [](Binding& b) { b.InstallationID = UUID::Nil(); }, kIncomplete},
      {"unknown provider", [](Binding& b) { b.Provider = "modbus"; }, kIncomplete},
      {"no controller", [](Binding& b) { b.ControllerID.clear(); }, kIncomplete},
      {"firmware of 201 bytes", [](Binding& b) { b.Firmware = std::string(201, 'f'); }, kIncomplete},
      {"profile id of 201 bytes", [](Binding& b) { b.ProfileID = std::string(201, 'p'); }, kIncomplete},
      {"commissioning revision 0", [](Binding& b) { b.CommissioningRevision = 0; }, kIncomplete},
      {"credential revision 0", [](Binding& b) { b.CredentialRevision = 0; }, kIncomplete},
      {"65 allowed operations", [](Binding& b) { b.AllowedOperations.assign(65, "start"); }, kIncomplete},
      {"profile checksum short", [](Binding& b) { b.ProfileChecksum.pop_back(); }, kIncomplete},
      {"configuration fingerprint not hex", [](Binding& b) { b.ConfigurationFingerprint[0] = '-'; }, kIncomplete},
  };
  for (const auto& c : cases) {
    Binding b = MakeBinding();
    c.change(b);
    EXPECT_EQ(Text(b.Validate()), c.want) << c.name;
  }
}

TEST(FeedbackPublicationTest, PresentFalseAndZeroArePublishedAbsentAreNot) {
  FeedbackPublication p;
  // Filled by position: source, installation, profile checksum, commissioning revision, write
  // identity revision. The last two are 2 and 4, and the expected JSON would reveal a swap.
  p.Binding = {U("7d3e5f71-2a4b-4c6d-8e0f-1a2b3c4d5e6f"), U("5c6f1a0e-9b7d-4e21-8f3a-2d4c6b8e0a17"),
               std::string(64, 'c'), 2, 4};
  p.BootID = U("81111111-2222-4333-8444-555555555555");
  p.Sequence = 7;
  p.AcquiredAt = kCreated;
  p.Feedback.Sequence = 7;
  p.Feedback.At = kCreated;
  p.Feedback.ClockSynchronized = true;
  // Zero and false are set explicitly here, because a value that was set must be written even when
  // it equals the type's default.
  p.Feedback.PendingOperations = 0;
  p.Feedback.ControllerSequenceIdle = false;
  // The metrics are given out of order and come out sorted by name, coolant first. A metric
  // without a value is kept as null instead of being dropped.
  p.Feedback.Metrics = {{"oil_pressure", std::nullopt}, {"coolant", 81.5}};
  const std::string text = json::Encode(p);
  // Comparing the full text also proves absence, since any extra member would break the match.
  // Some members never set above, such as remote_available and the nil command_id, are still
  // written with their defaults.
  EXPECT_EQ(text,
            R"({"binding":{"source_id":"7d3e5f71-2a4b-4c6d-8e0f-1a2b3c4d5e6f",)"
            R"("installation_id":"5c6f1a0e-9b7d-4e21-8f3a-2d4c6b8e0a17",)"
            R"("profile_checksum":"cccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccc",)"
            R"("commissioning_revision":2,"write_identity_revision":4},)"
            R"("boot_id":"81111111-2222-4333-8444-555555555555","sequence":7,)"
            R"("acquired_at":"2026-05-28T20:26:40.123Z","feedback":{"pending_operations":0,)"
            R"("controller_sequence_idle":false,"metrics":{"coolant":81.5,"oil_pressure":null},"sequence":7,)"
            R"("at":"2026-05-28T20:26:40.123Z","clock_synchronized":true,"remote_available":false,)"
            R"("interlocks_clear":false,"fault_reset_permitted":false,"fault_reset_counter":0,)"
            R"("alarm_ack_counter":0,"startup_fault":false,)"
            R"("command_id":"00000000-0000-0000-0000-000000000000"}})");
  FeedbackPublication back;
  // The way back must keep the difference between unset and zero, or the records would not compare
  // equal.
  ASSERT_EQ(Text(Decode(text, back)), "");
  EXPECT_EQ(back, p);
}

}  // namespace
}  // namespace sc::bridge
