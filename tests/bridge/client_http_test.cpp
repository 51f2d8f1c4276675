// The bridge client as the control cycle builds it, over real HTTP and
// HTTPS on 127.0.0.1, against the control bridge of the central-server
// stand-in. The stand-in verifies every request with code of its own
// (signature, time, single-use nonce, canonical bodies) and signs its
// answers, so a mistake of the client in either direction fails here.
#include "bridge/transport.h"

#include <atomic>

#include <gtest/gtest.h>

#include "base/crypto.h"
#include "testing/bridge_fixtures.h"
#include "testing/bridge_stand_in.h"
#include "testing/http_client.h"
#include "testing/scoped_env.h"
#include "testing/stand_in_process.h"

namespace sc::bridge {
namespace {

using Json = nlohmann::json;
using testing::StandInProcess;

// Tests compare whole error texts, so these must match the client's wording exactly. The first
// means that no answer came; the second that one came but broke off or ran over the limit; the
// third that its signature did not hold, whatever its status; the fourth that an authenticated
// answer had a status the client does not accept.
constexpr std::string_view kUnavailable = "command bridge receipt unavailable";
constexpr std::string_view kIncomplete = "command bridge receipt incomplete";
constexpr std::string_view kUnauthenticated = "command bridge response authentication failed";
constexpr std::string_view kRejected = "command bridge rejected the request";
constexpr std::string_view kMalformedAck = "independent control acknowledgement is malformed or negative";

// An empty string stands for success, so comparing with "" asserts success and prints the error's
// text when that fails.
std::string Text(const sc::Status& st) { return st ? std::string() : st.error().text(); }
template <class T>
std::string Text(const Result<T>& r) {
  return r ? std::string() : r.error().text();
}

enum class Scheme { kHTTP, kHTTPS };

// Names the instances, so a failure reads as HTTP or HTTPS and not as an index. GoogleTest allows
// only letters, digits and underscores here.
std::string SchemeName(const ::testing::TestParamInfo<Scheme>& info) {
  return info.param == Scheme::kHTTPS ? "HTTPS" : "HTTP";
}

class BridgeOverHTTPTest : public ::testing::TestWithParam<Scheme> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(standIn.Started());
    // Provisioning returns the publisher's key as hex, 64 digits for the 32 bytes kept here to
    // check the profile signature.
    const auto key = HexDecode(testing::ProvisionBridgeIdentity(standIn, testing::BridgeIdentityBody(fixture)));
    ASSERT_TRUE(key && key->size() == 32);
    publisherKey = *key;
  }

  bool HTTPS() const { return GetParam() == Scheme::kHTTPS; }
  std::string Origin() const { return HTTPS() ? standIn.HTTPSOrigin() : standIn.HTTPOrigin(); }
  Json ListenerStats() { return standIn.Stats()[HTTPS() ? "https" : "http"]; }

  // The client exactly as the control cycle makes it; the test CA reaches
  // it through the environment, as it reaches the collector.
  Client MakeClient(std::string origin = "") {
    return NewClient(origin.empty() ? Origin() : std::move(origin), fixture.sourceID, fixture.installationID,
                     fixture.secret);
  }

  // The binding repeats the provisioned identity and its revisions. The boot ID is the same on
  // every call, so publications of one test are told apart by the sequence, which callers choose
  // afresh each time.
  FeedbackPublication Publication(int64_t sequence) const {
    FeedbackPublication p;
    p.Binding = FeedbackBinding{fixture.sourceID, fixture.installationID, fixture.binding.ProfileChecksum,
                                fixture.binding.CommissioningRevision, fixture.binding.CredentialRevision};
    p.BootID = *ParseUUID("3e9a1c5b-7d2f-4a6e-8b0c-1d2e3f4a5b6c");
    p.Sequence = sequence;
    p.AcquiredAt = Now();
    p.Feedback.ControllerID = fixture.binding.ControllerID;
    p.Feedback.Running = false;
    return p;
  }

  void Fault(const Json& fault) { testing::AddBridgeFaults(standIn, Json::array({fault})); }

  StandInProcess standIn;
  // Declared after standIn because its initialiser calls standIn.CAFile(), and members are built
  // in declaration order. It is also in place before a test body makes a client.
  testing::ScopedEnv roots{std::string(kExtraRootsEnv), standIn.CAFile()};
  testing::BridgeFixture fixture = testing::MakeBridgeFixture();
  std::string publisherKey;
  Context ctx = Context::Background();
};

INSTANTIATE_TEST_SUITE_P(Schemes, BridgeOverHTTPTest, ::testing::Values(Scheme::kHTTP, Scheme::kHTTPS), SchemeName);

TEST_P(BridgeOverHTTPTest, TheFiveOperationsAgainstAVerifyingBridge) {
  const Client client = MakeClient();

  auto configuration = client.AgentConfiguration(ctx);
  ASSERT_TRUE(configuration) << configuration.error().text();
  EXPECT_EQ(configuration->Version, 1);
  EXPECT_EQ(configuration->Binding, fixture.binding);
  EXPECT_EQ(configuration->Settings, fixture.settings);
  EXPECT_EQ(configuration->Profile.Profile, fixture.profile);
  EXPECT_EQ(Text(configuration->Profile.Verify(publisherKey)), "") << "signed by the stand-in's test publisher";
  EXPECT_EQ(configuration->Profile.Profile.Checksum(), configuration->Binding.ProfileChecksum);

  EXPECT_EQ(Text(client.PublishFeedback(ctx, Publication(7))), "");
  const Json feedback = standIn.Received("command_feedback");
  ASSERT_EQ(feedback.size(), 1u);
  EXPECT_EQ(feedback[0]["publication"]["sequence"], 7);
  EXPECT_EQ(feedback[0]["canonical"], true) << "sent in the canonical encoding";

  // The outer result tells whether the exchange worked, the inner optional whether a delivery was
  // waiting. Nothing is scripted yet, so this is a success without a delivery.
  auto none = client.AgentNext(ctx);
  ASSERT_TRUE(none) << none.error().text();
  EXPECT_FALSE(none->has_value());

  const Json scripted = testing::ScriptBridgeDelivery(
      standIn, Json{{"source_id", fixture.sourceID.String()}, {"action", "set_mode"}, {"mode", "auto"}});
  auto next = client.AgentNext(ctx);
  ASSERT_TRUE(next) << next.error().text();
  ASSERT_TRUE(next->has_value());
  const AgentDelivery delivery = **next;
  EXPECT_EQ(delivery.Lease.Nonce.String(), scripted["nonce"]);
  EXPECT_EQ(delivery.Lease.Intent.ID.String(), scripted["intent_id"]);
  EXPECT_EQ(delivery.Lease.Intent.Mode, "auto");
  EXPECT_EQ(Text(delivery.Lease.Intent.Validate(Now())), "");
  EXPECT_EQ(delivery.Permit.DispatchNonce, delivery.Lease.Nonce.String());
  EXPECT_EQ(Text(delivery.Permit.Verify(fixture.secret, fixture.installationID.String(), Now())), "")
      << "the stand-in signs permits with the identity's secret";

  EXPECT_EQ(Text(client.AgentAuthorize(ctx, delivery)), "");
  const Json authorizations = standIn.Received("command_authorizations");
  ASSERT_EQ(authorizations.size(), 1u);
  EXPECT_EQ(authorizations[0]["authorized"], true) << "the delivery came back byte for byte as issued";

  const DispatchReceipt receipt{delivery.Lease, CommandReceipt{delivery.Permit.ID, "accepted",
                                                               "controller_transport_acknowledged", Now(), Now()}};
  EXPECT_EQ(Text(client.AgentReceipt(ctx, receipt)), "");
  const Json receipts = standIn.Received("command_receipts");
  ASSERT_EQ(receipts.size(), 1u);
  EXPECT_EQ(receipts[0]["receipt"]["code"], "controller_transport_acknowledged");

  const Json requests = standIn.Received("command_requests");
  // Five operations make six requests because AgentNext is called twice.
  EXPECT_EQ(requests.size(), 6u);
  for (const Json& r : requests) EXPECT_EQ(r["verified"], true) << r;
}

TEST_P(BridgeOverHTTPTest, AResponseOfExactlyTheLimitPassesOneByteMoreDoesNot) {
  const Client client = MakeClient();
  ASSERT_EQ(client.ResponseLimit(), 327680u);
  // 327680 bytes is the limit asserted above. Padding the answer to one byte more must yield the
  // incomplete error, not an acknowledgement read from the part that fits.
  Fault({{"route", "command_feedback"}, {"pad_to", 327680}});
  EXPECT_EQ(Text(client.PublishFeedback(ctx, Publication(1))), "");
  Fault({{"route", "command_feedback"}, {"pad_to", 327681}});
  EXPECT_EQ(Text(client.PublishFeedback(ctx, Publication(2))), kIncomplete);
}

TEST_P(BridgeOverHTTPTest, AStatusCountsOnlyOnceTheAnswerIsAuthenticated) {
  const Client client = MakeClient();
  // Only the first case carries a signature that fits its 503, so only there does the status
  // decide. With the signature missing or wrong, or made for another status, the client must
  // report failed authentication, even where no error status was set.
  const std::pair<Json, std::string_view> cases[] = {
      {{{"status", 503}}, kRejected},
      {{{"status", 503}, {"signature", "absent"}}, kUnauthenticated},
      {{{"signature", "wrong"}}, kUnauthenticated},
      {{{"signature", "absent"}}, kUnauthenticated},
      {{{"signed_status", 503}}, kUnauthenticated},
  };
  for (const auto& [fault, want] : cases) {
    Json f = fault;
    f["route"] = "command_next";
    Fault(f);
    EXPECT_EQ(Text(client.AgentNext(ctx)), want) << fault;
  }
}

TEST_P(BridgeOverHTTPTest, ASignedRedirectIsTheFinalAnswerAndNeverFollowed) {
  const Client client = MakeClient();
  // Taken as a baseline, since the listener may already have counted requests; the difference
  // below must be exactly one.
  const uint64_t before = ListenerStats()["requests"].get<uint64_t>();
  Fault({{"route", "command_receipt"}, {"location", Origin() + "/api/v1/site-command/moved"}});
  EXPECT_EQ(Text(client.AgentReceipt(ctx, DispatchReceipt{})), kRejected);
  EXPECT_EQ(standIn.Received("command_redirect_target").size(), 0u) << "the redirect target was requested";
  EXPECT_EQ(ListenerStats()["requests"].get<uint64_t>() - before, 1u);
  const Json scripted = standIn.Received("scripted");
  ASSERT_EQ(scripted.size(), 1u) << "the redirect was the answer given";
}

TEST_P(BridgeOverHTTPTest, AnAnswerWhoseBodyBreaksOffIsIncomplete) {
  Fault({{"route", "command_next"}, {"cut_body", 5}});
  auto got = MakeClient().AgentNext(ctx);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), kIncomplete);
  // The same text is also given for an over-long answer, so the sentinel in the error chain is
  // checked as well.
  EXPECT_TRUE(Is(got.error(), errHTTPBodyIncomplete));
}

TEST_P(BridgeOverHTTPTest, AcknowledgementShapes) {
  const Client client = MakeClient();
  // The first row alters nothing and shows that a plain acknowledgement passes. The others add a
  // member, append a second value or turn the acknowledgement negative, and each must be refused
  // although the answer is authenticated.
  const std::pair<Json, std::string_view> cases[] = {
      {Json::object(), ""},
      {{{"extra_member", "note"}}, kMalformedAck},
      {{{"second_value", true}}, kMalformedAck},
      {{{"acknowledge", false}}, kMalformedAck},
  };
  int64_t sequence = 0;
  for (const auto& [fault, want] : cases) {
    Json f = fault;
    f["route"] = "command_feedback";
    Fault(f);
    EXPECT_EQ(Text(client.PublishFeedback(ctx, Publication(++sequence))), want) << fault;
  }
}

TEST_P(BridgeOverHTTPTest, AConfigurationAnswerWithAnUnknownMemberIsRefused) {
  Fault({{"route", "command_configuration"}, {"extra_member", "override"}});
  auto got = MakeClient().AgentConfiguration(ctx);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "json: unknown field \"override\"");
}

TEST_P(BridgeOverHTTPTest, IntentLifetimesOf29And31SecondsAreRefused) {
  const Client client = MakeClient();
  for (int lifetime : {29, 30, 31}) {
    testing::ScriptBridgeDelivery(
        standIn, Json{{"source_id", fixture.sourceID.String()}, {"intent_lifetime_seconds", lifetime}});
    auto next = client.AgentNext(ctx);
    ASSERT_TRUE(next && next->has_value()) << lifetime;
    // AgentNext still hands over an intent with a wrong lifetime; the refusal comes from Validate.
    // It is asked at CreatedAt, when none of the three has run out, so 29 and 31 fail for their
    // length alone.
    const Intent& intent = (*next)->Lease.Intent;
    EXPECT_EQ(intent.ExpiresAt.Sub(intent.CreatedAt), std::chrono::seconds(lifetime));
    EXPECT_EQ(Text(intent.Validate(intent.CreatedAt)),
              lifetime == 30 ? "" : "command intention is expired or incomplete")
        << lifetime;
  }
}

// Origins the rules refuse fail before the transport is asked for
// anything: the request is never built, so no connection is made.
TEST(BridgeOriginTest, RefusedOriginsNeverReachTheNetwork) {
  StandInProcess standIn;
  ASSERT_TRUE(standIn.Started());
  const testing::BridgeFixture fixture = testing::MakeBridgeFixture();
  testing::ProvisionBridgeIdentity(standIn, testing::BridgeIdentityBody(fixture));
  // Takes the digits after the last colon, so the refused plain-HTTP origins name the same port as
  // the accepted one.
  const std::string port = standIn.HTTPOrigin().substr(standIn.HTTPOrigin().rfind(':') + 1);

  const std::pair<std::string, std::string_view> cases[] = {
      {standIn.HTTPOrigin() + "/api", "independent command bridge unavailable"},
      {"http://203.0.113.9:" + port, "command bridge requires HTTPS outside the private service network"},
      {"http://bridge.example.com:" + port, "command bridge requires HTTPS outside the private service network"},
      {standIn.HTTPOrigin() + "/", ""},
  };
  for (const auto& [origin, want] : cases) {
    Client client = NewClient(origin, fixture.sourceID, fixture.installationID, fixture.secret);
    std::atomic<int> sent{0};
    // The capture copies the real transport before the assignment replaces it, so the wrapper
    // counts a call and then passes it on unchanged.
    client.HTTP = [&sent, inner = client.HTTP](const Context& ctx, const HTTPClientRequest& r) {
      ++sent;
      return inner(ctx, r);
    };
    EXPECT_EQ(Text(client.AgentNext(Context::Background())), want) << origin;
    EXPECT_EQ(sent, want.empty() ? 1 : 0) << origin;
  }
  EXPECT_EQ(standIn.Stats()["http"]["connections"], 1) << "only the accepted origin connected";
  EXPECT_EQ(testing::BridgeRequests(standIn, "command_next").size(), 1u) << "an origin ending in / adds no /";
}

TEST(BridgeTransportTest, NoAnswerAtAllIsUnavailable) {
  const testing::BridgeFixture fixture = testing::MakeBridgeFixture();
  const int port = testing::FreePort();  // nothing listens there
  auto got = NewClient("http://127.0.0.1:" + std::to_string(port), fixture.sourceID, fixture.installationID,
                       fixture.secret)
                 .AgentNext(Context::Background());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), kUnavailable);
  // Without a connection there is no head of an answer, so the error must not carry the mark of a
  // body that broke off.
  EXPECT_FALSE(Is(got.error(), errHTTPBodyIncomplete));
}

TEST(BridgeTransportTest, TheControlCyclesHTTPClient) {
  // Clears the variable first, so a value from the surrounding environment cannot reach the
  // default check; the second guard then shows that HTTPOptions reads it on each call.
  testing::ScopedEnv unset(std::string(kExtraRootsEnv), std::nullopt);
  EXPECT_EQ(HTTPOptions().timeout, std::chrono::seconds(5));
  EXPECT_EQ(HTTPOptions().extraRootsFile, "");
  testing::ScopedEnv set(std::string(kExtraRootsEnv), "/tmp/roots.pem");
  EXPECT_EQ(HTTPOptions().extraRootsFile, "/tmp/roots.pem");

  const Client c = NewClient("https://bridge.example.com", UUID::Nil(), UUID::Nil(), "s");
  EXPECT_EQ(c.MaxResponseBytes, 327680);
  EXPECT_FALSE(c.Now) << "the system clock";
  EXPECT_TRUE(c.HTTP);
}

}  // namespace
}  // namespace sc::bridge
