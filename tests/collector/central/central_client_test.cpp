// The central client against the central-server stand-in over real HTTPS on
// 127.0.0.1.
#include "collector/central/central_client.h"

#include <thread>

#include <gtest/gtest.h>

#include "base/uuid.h"
#include "testing/site_assignment.h"
#include "testing/stand_in_process.h"

namespace sc {
namespace {

using namespace std::chrono_literals;
using testing::AssignmentJSON;
using testing::StandInProcess;
using Json = nlohmann::json;

// Runs the central client against a server process over HTTPS and checks both what the client
// returns and what the server recorded. SetUp makes the client trust the server's CA, pairs it and
// gives the site two assignments, so a test starts with a valid identity and an empty
// configuration cache. Tests then script replies with Rule(), call the client and look at the
// recorded requests. The client remembers the last configuration between calls, so the order of
// Configuration calls, and any cache reset between them, decides whether a request is conditional.
class CentralClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    HTTPClientOptions o;
    o.extraRootsFile = standIn.CAFile();
    client.HTTP = std::make_shared<HTTPClient>(o);
    // Pairing comes after the client has been given the CA file, since enrollment already goes
    // over HTTPS. The token check stops the test here, because Pair() on failure only records it
    // and returns an identity without a token.
    identity = Pair(standIn.HTTPSOrigin());
    ASSERT_FALSE(identity.Token.empty());
    standIn.SetSite(Json{{"assignments", Json::array({AssignmentJSON("a"), AssignmentJSON("b")})}});
  }

  // Uses a new installation ID on each call. With an existing collector's ID the code pairs that
  // same collector again, giving the same SiteCollectorID but a new token; the token change test
  // relies on this.
  Identity Pair(const std::string& server, const std::string& siteCollectorID = "") {
    Identity fresh;
    fresh.Server = server;
    fresh.InstallationID = NewUUIDString();
    EnrollmentRequest req{standIn.IssueCode(siteCollectorID), fresh.InstallationID, "Test site", "windows", "v0.14.3"};
    auto paired = client.Enroll(Context::Background(), fresh, req);
    EXPECT_TRUE(paired) << paired.error().text();
    return paired ? *paired : fresh;
  }

  // A rule answers one request on its route, and several rules for a route are used up in the
  // order they were added. After that the server gives its normal answers again.
  void Rule(const Json& rule) { standIn.AddRules(Json::array({rule})); }

  Json LastConfigurationRequest() {
    const Json all = standIn.Received("configuration_requests");
    return all.empty() ? Json() : all.back();
  }

  StandInProcess standIn;
  CentralClient client;
  Identity identity;
};

TEST_F(CentralClientTest, EnrollSendsTheRequestWithoutCredentialAndTakesThePairing) {
  // This is the enrollment that SetUp made. It carries no authorization because the token only
  // exists once the answer has arrived.
  const Json seen = standIn.Received("enrollments");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0]["authorization"], "");
  const Json body = Json::parse(seen[0]["body"].get<std::string>());
  EXPECT_EQ(body["platform"], "windows");
  EXPECT_EQ(body["name"], "Test site");
  EXPECT_EQ(body["installation_id"], identity.InstallationID);
  // Order can only be checked on the raw text, as a parsed Json sorts its members. The nine
  // characters compared are the opening brace, the key, the colon and the opening quote.
  EXPECT_EQ(seen[0]["body"].get<std::string>().substr(0, 9), "{\"code\":\"") << "members in the record's order";
  EXPECT_FALSE(identity.SiteCollectorID.empty());
  EXPECT_EQ(identity.Server, standIn.HTTPSOrigin());

  struct Case {
    std::string body;
    Error want;
  };
  // A pairing needs protocol version 2, a collector ID and a token. The token rows cover control
  // characters, a non-ASCII letter, and blanks at either end. A line feed, for instance, would end
  // the header line and turn the rest of the token into a header of its own.
  for (const Case& c : {Case{R"({"site_collector_id":"x","token":"t","protocol_version":3})", errIncompatibleEnrollment},
                        Case{R"({"site_collector_id":"","token":"t","protocol_version":2})", errIncompatibleEnrollment},
                        Case{R"({"site_collector_id":"x","protocol_version":2})", errIncompatibleEnrollment},
                        Case{R"({"site_collector_id":"x","token":"t","protocol_version":2} {})", errTrailingCentralData},
                        // Tokens that cannot travel in the "Authorization" header as they are.
                        Case{R"({"site_collector_id":"x","token":"t\nX-Other: 1","protocol_version":2})", errIncompatibleEnrollment},
                        Case{R"({"site_collector_id":"x","token":"t\r","protocol_version":2})", errIncompatibleEnrollment},
                        Case{R"({"site_collector_id":"x","token":"t\u0000u","protocol_version":2})", errIncompatibleEnrollment},
                        Case{R"({"site_collector_id":"x","token":"t\u0001","protocol_version":2})", errIncompatibleEnrollment},
                        Case{R"({"site_collector_id":"x","token":"t\u007f","protocol_version":2})", errIncompatibleEnrollment},
                        Case{R"({"site_collector_id":"x","token":"t\u00e9","protocol_version":2})", errIncompatibleEnrollment},
                        Case{R"({"site_collector_id":"x","token":" t","protocol_version":2})", errIncompatibleEnrollment},
                        Case{R"({"site_collector_id":"x","token":"t\t","protocol_version":2})", errIncompatibleEnrollment}}) {
    // The scripted answer replaces the server's own, so the made-up enrollment code sent below is
    // never judged.
    Rule({{"route", "enrollment"}, {"status", 201}, {"body", c.body}});
    Identity fresh;
    fresh.Server = standIn.HTTPSOrigin();
    auto r = client.Enroll(Context::Background(), fresh, EnrollmentRequest{"code", "id", "n", "windows", "v1"});
    ASSERT_FALSE(r) << c.body;
    EXPECT_TRUE(Is(r.error(), c.want)) << c.body << ": " << r.error().text();
  }
  // Inner blanks and every printable character travel as they are.
  Rule({{"route", "enrollment"}, {"status", 201},
        {"body", R"({"site_collector_id":"x","token":"a b\t~!\"#=","protocol_version":2})"}});
  Identity fresh;
  fresh.Server = standIn.HTTPSOrigin();
  auto r = client.Enroll(Context::Background(), fresh, EnrollmentRequest{"code", "id", "n", "windows", "v1"});
  ASSERT_TRUE(r) << r.error().text();
  // The scripted body is a raw literal, so its backslashes are JSON escapes and decode to a real
  // tab and quote. A tab is thus accepted inside a token although the table refuses one at its
  // end.
  EXPECT_EQ(r->Token, "a b\t~!\"#=");
}

TEST_F(CentralClientTest, ARedirectIsAConnectionFailure) {
  // The target is the real configuration address, so following the redirect would succeed and be
  // recorded. One scripted answer and no configuration request show that the client stopped at the
  // redirect.
  Rule({{"route", "configuration"}, {"location", standIn.HTTPSOrigin() + "/api/v1/site-agent/configuration"}});
  auto r = client.Configuration(Context::Background(), identity);
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), errCentralConnection));
  EXPECT_EQ(r.error().text(), "central server connection failed");
  EXPECT_EQ(standIn.Received("scripted").size(), 1u);
  EXPECT_EQ(standIn.Received("configuration_requests").size(), 0u) << "the redirect was followed";
}

TEST_F(CentralClientTest, AnUnknownCAAndASilentServerAreConnectionFailures) {
  // This client was never given the server's CA file, so the certificate cannot be verified. The
  // identity is valid, which leaves trust as the only reason to fail.
  CentralClient untrusting;  // the system's roots only
  auto r = untrusting.Configuration(Context::Background(), identity);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "central server connection failed");

  Rule({{"route", "configuration"}, {"hang", true}});
  HTTPClientOptions o;
  o.extraRootsFile = standIn.CAFile();
  // A short limit keeps the test quick. The three seconds allowed below leave room for a slow
  // machine while still proving that the client's own limit ended the wait.
  o.timeout = 500ms;
  CentralClient impatient;
  impatient.HTTP = std::make_shared<HTTPClient>(o);
  const auto start = std::chrono::steady_clock::now();
  r = impatient.Configuration(Context::Background(), identity);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "central server connection failed");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
}

TEST_F(CentralClientTest, RefusalsCarryOnlyVettedReasons) {
  Rule({{"route", "heartbeat"}, {"status", 400}, {"error", "invalid site collector request: invalid sample ID"}});
  // This text is not a known reason, so the message for the second heartbeat stops at the status
  // and the server's detail is left out.
  Rule({{"route", "heartbeat"}, {"status", 400}, {"error", "internal detail: disk /dev/sda1 failed"}});
  Heartbeat hb{.Version = "v0.14.3", .Platform = "windows", .Status = "running"};
  auto first = client.Heartbeat(Context::Background(), identity, hb);
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().text(), "central server returned HTTP 400: invalid sample ID");
  EXPECT_EQ(first.error().HTTPStatus(), 400);
  // The error remembers the token the request was sent with, so a caller can tell whether a
  // refusal concerns the credential it holds now.
  EXPECT_EQ(first.error().HTTPToken(), identity.Token);
  auto second = client.Heartbeat(Context::Background(), identity, hb);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().text(), "central server returned HTTP 400");
  EXPECT_TRUE(client.Heartbeat(Context::Background(), identity, hb)) << "the stand-in accepts the heartbeat";
}

TEST_F(CentralClientTest, ResponseBodiesAreBoundedAtFourMebibytes) {
  // The bound is inclusive: a body of 4 << 20 = 4,194,304 bytes still decodes, and one byte more
  // is an invalid response.
  Rule({{"route", "configuration"}, {"pad_to", 4 << 20}});
  auto fits = client.Configuration(Context::Background(), identity);
  ASSERT_TRUE(fits) << fits.error().text();
  EXPECT_EQ(fits->Assignments.size(), 2u);

  // Without the reset the next request would carry the ETag and could be answered with a 304,
  // which has no body to pad.
  client.ResetConfigurationCache();
  Rule({{"route", "configuration"}, {"pad_to", (4 << 20) + 1}});
  auto over = client.Configuration(Context::Background(), identity);
  ASSERT_FALSE(over);
  EXPECT_TRUE(Is(over.error(), errInvalidCentralResponse)) << over.error().text();
}

TEST_F(CentralClientTest, ASecondValueIsTrailingDataButWhiteSpaceIsNot) {
  // The white space follows the complete JSON value, and all four characters JSON allows there are
  // used.
  Rule({{"route", "configuration"}, {"trailing", " \r\n\t "}});
  auto spaced = client.Configuration(Context::Background(), identity);
  ASSERT_TRUE(spaced) << spaced.error().text();

  client.ResetConfigurationCache();
  Rule({{"route", "configuration"}, {"trailing", "{}"}});
  auto twice = client.Configuration(Context::Background(), identity);
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().text(), "trailing central response data");
}

TEST_F(CentralClientTest, A201IsAnErrorForTheConfigurationButSuccessForAnUpload) {
  // The body "{}" is never looked at: the status alone refuses the answer, since a configuration
  // is taken from a 200 or a 304 only.
  Rule({{"route", "configuration"}, {"status", 201}, {"body", "{}"}});
  auto config = client.Configuration(Context::Background(), identity);
  ASSERT_FALSE(config);
  EXPECT_EQ(config.error().text(), "central server returned HTTP 201");

  Rule({{"route", "batch"},
        {"status", 201},
        {"body", R"({"items":[{"id":"x","status":"accepted","ingestion_sequence":9}]})"}});
  // An empty list is still sent, and the acknowledgement is handed back although no observation
  // "x" was uploaded. Matching acknowledgements to observations is therefore left to the caller.
  auto acks = client.Upload(Context::Background(), identity, {});
  ASSERT_TRUE(acks) << acks.error().text();
  ASSERT_EQ(acks->size(), 1u);
  EXPECT_EQ((*acks)[0].IngestionSequence, 9);
}

TEST_F(CentralClientTest, TheConfigurationIsFetchedConditionallyWithItsETag) {
  auto first = client.Configuration(Context::Background(), identity);
  ASSERT_TRUE(first) << first.error().text();
  Json req = LastConfigurationRequest();
  EXPECT_FALSE(req["has_if_none_match"]) << "the first request after start is never conditional";
  EXPECT_EQ(req["features"], "fast-poll-v1");
  EXPECT_EQ(first->SiteCollectorID, identity.SiteCollectorID);
  ASSERT_EQ(first->Assignments.size(), 2u);

  // The fixed clock gives the second answer a time that differs from the first, so the check below
  // can tell the 304's header time from the cached one.
  const Json fixed = standIn.Admin("PUT", "/admin/clock", Json{{"fixed", "2031-05-06T07:08:09.123Z"}});
  auto second = client.Configuration(Context::Background(), identity);
  ASSERT_TRUE(second) << second.error().text();
  req = LastConfigurationRequest();
  EXPECT_TRUE(req["has_if_none_match"]);
  // At this point that is two configuration requests and one enrollment, three in all.
  EXPECT_EQ(standIn.Stats()["https"]["requests"], standIn.Received("configuration_requests").size() + 1)
      << "the enrollment and every configuration request went over HTTPS";
  EXPECT_EQ(FormatRFC3339(second->ServerTime), "2031-05-06T07:08:09.123Z") << "304: the header's time";
  // The server time is the one field a 304 renews, so it is made equal before the whole
  // configurations are compared.
  second->ServerTime = first->ServerTime;
  EXPECT_EQ(*second, *first) << "304: the cached configuration";

  // A changed configuration comes in full again.
  standIn.SetSite(Json{{"assignments", Json::array({AssignmentJSON("a", 2)})}});
  auto third = client.Configuration(Context::Background(), identity);
  ASSERT_TRUE(third) << third.error().text();
  EXPECT_TRUE(LastConfigurationRequest()["has_if_none_match"]);
  ASSERT_EQ(third->Assignments.size(), 1u);
  EXPECT_EQ(third->Assignments[0].ConfigRevision, 2);
}

TEST_F(CentralClientTest, ARefusedCredentialForgetsTheETag) {
  // In each pass the first call fills the cache, the second is refused, and the third shows by its
  // missing If-None-Match that the refusal emptied it. That third call fills the cache again for
  // what follows.
  for (int status : {401, 403}) {
    SCOPED_TRACE(status);
    ASSERT_TRUE(client.Configuration(Context::Background(), identity));  // cached
    Rule({{"route", "configuration"}, {"status", status}, {"error", "no"}});
    auto refused = client.Configuration(Context::Background(), identity);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().HTTPStatus(), status);
    ASSERT_TRUE(client.Configuration(Context::Background(), identity));
    EXPECT_FALSE(LastConfigurationRequest()["has_if_none_match"]);
  }
  // Other refusals keep it.
  Rule({{"route", "configuration"}, {"status", 500}, {"error", "busy"}});
  // A 500 says nothing about the credential, so the cached configuration stays usable and the next
  // request is conditional again.
  ASSERT_FALSE(client.Configuration(Context::Background(), identity));
  ASSERT_TRUE(client.Configuration(Context::Background(), identity));
  EXPECT_TRUE(LastConfigurationRequest()["has_if_none_match"]);
}

TEST_F(CentralClientTest, ATokenChangeMakesTheNextRequestUnconditional) {
  ASSERT_TRUE(client.Configuration(Context::Background(), identity));
  // Same collector, new token: the cached configuration was fetched under the old token, so the
  // client must not offer its ETag with the new one.
  const Identity renewed = Pair(standIn.HTTPSOrigin(), identity.SiteCollectorID);
  ASSERT_NE(renewed.Token, identity.Token);
  ASSERT_EQ(renewed.SiteCollectorID, identity.SiteCollectorID);

  // A 304 to a request that was not conditional is refused.
  Rule({{"route", "configuration"}, {"status", 304}, {"headers", {{"X-Site-Server-Time", "2030-01-01T00:00:00Z"}}}});
  // A 304 has no configuration of its own, and the client refuses to fill the gap from the cache
  // when it did not ask conditionally.
  auto r = client.Configuration(Context::Background(), renewed);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "unexpected conditional configuration response");
  EXPECT_FALSE(LastConfigurationRequest()["has_if_none_match"]);
}

TEST_F(CentralClientTest, ServerTimeRules) {
  struct Case {
    const char* name;
    // Whether the cache is filled before the scripted answer, which decides if the client sends
    // If-None-Match. A 304 is only acceptable when it did.
    bool conditional;
    Json rule;
    std::string wantError;  // empty: success
    std::string wantTime;   // when it succeeds
  };
  const std::string bodyTime = "2029-02-03T04:05:06Z";
  // A 304 has no body, so its header is the only source of the time, and a missing, unreadable or
  // zero time is an error. A 200 may omit the header, and the body's server_time is used; when
  // both are present the header wins, and an unreadable header is refused rather than skipped. The
  // +02:00 row shows that the offset is kept.
  const Case cases[] = {
      {"304 without the header", true, {{"omit_headers", {"X-Site-Server-Time"}}}, "conditional configuration omitted server time", ""},
      {"304 with an unreadable header", true, {{"headers", {{"X-Site-Server-Time", "yesterday"}}}}, "conditional configuration omitted server time", ""},
      {"304 with the zero time", true, {{"headers", {{"X-Site-Server-Time", "0001-01-01T00:00:00Z"}}}}, "conditional configuration omitted server time", ""},
      {"304 with the header", true, {{"headers", {{"X-Site-Server-Time", "2030-01-01T00:00:00+02:00"}}}}, "", "2030-01-01T00:00:00+02:00"},
      {"200 with an unreadable header", false, {{"headers", {{"X-Site-Server-Time", "soon"}}}}, "invalid configuration server time", ""},
      {"200 without the header", false, {{"omit_headers", {"X-Site-Server-Time"}}}, "", bodyTime},
      {"200 with the header", false, {{"headers", {{"X-Site-Server-Time", "2030-06-07T08:09:10Z"}}}}, "", "2030-06-07T08:09:10Z"},
  };
  // The fixed clock makes the body's server_time known, so the row without the header can be
  // compared with it exactly.
  standIn.Admin("PUT", "/admin/clock", Json{{"fixed", bodyTime}});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The reset undoes what the previous case left in the cache. Only the cases that need a
    // conditional request fill it again, and this has to happen before the rule is added, or the
    // filling call would use the rule up.
    client.ResetConfigurationCache();
    if (c.conditional) {
      ASSERT_TRUE(client.Configuration(Context::Background(), identity));
    }
    Json rule = c.rule;
    rule["route"] = "configuration";
    Rule(rule);
    auto r = client.Configuration(Context::Background(), identity);
    // Confirms that the request was of the kind the case is about, so a wrong set-up cannot pass
    // as a right result.
    EXPECT_EQ(LastConfigurationRequest()["has_if_none_match"], c.conditional);
    if (!c.wantError.empty()) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text(), c.wantError);
    } else {
      ASSERT_TRUE(r) << r.error().text();
      EXPECT_EQ(FormatRFC3339(r->ServerTime), c.wantTime);
    }
  }
}

TEST_F(CentralClientTest, AConfigurationForAnotherCollectorOrProtocolIsIncompatible) {
  for (const char* body : {R"({"protocol_version":3,"site_collector_id":"%s","server_time":"2030-01-01T00:00:00Z","assignments":[]})",
                           R"({"protocol_version":2,"site_collector_id":"someone-else","server_time":"2030-01-01T00:00:00Z","assignments":[]})"}) {
    std::string text = body;
    // The real collector ID goes into the first body so that only its protocol version is wrong.
    // The second body has no placeholder: its version is right and only the collector differs.
    if (auto p = text.find("%s"); p != std::string::npos) text.replace(p, 2, identity.SiteCollectorID);
    Rule({{"route", "configuration"}, {"body", text}});
    auto r = client.Configuration(Context::Background(), identity);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().text(), "incompatible configuration response");
  }
}

TEST_F(CentralClientTest, UploadHeartbeatAndDiagnosticsReachTheServerAsItExpectsThem) {
  Observation o;
  o.ID = NewUUIDString();
  o.CollectorID = "a";
  o.ConfigRevision = 1;
  o.AcquisitionSequence = 5;
  o.AcquisitionStartedAt = Time::FromUnix(1'900'000'000);
  o.AcquiredAt = Time::FromUnix(1'900'000'001);
  o.Data.DeviceID = "device-a";
  o.Data.DeviceName = "Generator a";
  // The observation holds no readings, so it names an acquisition error; the server refuses a
  // sample with an empty error code.
  o.ErrorCode = "read_failed";
  auto acks = client.Upload(Context::Background(), identity, {o});
  ASSERT_TRUE(acks) << acks.error().text();
  ASSERT_EQ(acks->size(), 1u);
  EXPECT_EQ((*acks)[0].ID, o.ID);
  EXPECT_EQ((*acks)[0].Status, "accepted");
  EXPECT_GT((*acks)[0].IngestionSequence, 0);
  const Json stored = standIn.Received("observations");
  ASSERT_EQ(stored.size(), 1u);
  // The acquisition time set above, 1,900,000,001 seconds after 1970, written out in UTC.
  EXPECT_EQ(stored[0]["observation"]["acquired_at"], "2030-03-17T17:46:41Z");

  Heartbeat hb{.Version = "v0.14.3", .Platform = "windows", .Status = "degraded", .QueueDepth = 3};
  ASSERT_TRUE(client.Heartbeat(Context::Background(), identity, hb));
  // No revisions were set, and the member is still sent as an empty object rather than null or
  // left out.
  EXPECT_EQ(standIn.Received("heartbeats").at(0)["heartbeat"]["applied_revisions"], Json::object());

  standIn.Admin("PUT", "/admin/diagnostics",
                Json{{"items", Json::array({{{"id", "job-1"},
                                             {"kind", "raw_read"},
                                             {"assignment", AssignmentJSON("a")},
                                             {"expires_at", "2030-01-01T00:00:00Z"}}})}});
  auto jobs = client.Diagnostics(Context::Background(), identity);
  ASSERT_TRUE(jobs) << jobs.error().text();
  ASSERT_EQ(jobs->size(), 1u);
  EXPECT_EQ((*jobs)[0].Assignment.Settings.DeviceID, "device-a");
  ASSERT_TRUE(client.DiagnosticResult(Context::Background(), identity, DiagnosticResult{.JobID = "job-1", .Status = "failed"}));
  // The comparison is exact, so members that were not set must be missing from the request, not
  // sent as empty values.
  EXPECT_EQ(standIn.Received("diagnostic_results").at(0)["result"], (Json{{"job_id", "job-1"}, {"status", "failed"}}));
}

TEST_F(CentralClientTest, TheStandInRefusesEncodingMistakes) {
  const std::string good =
      R"({"id":"0b7f5d4e-3c2a-4f1e-9d8c-7b6a5f4e3d2c","collector_id":"a","config_revision":1,"acquisition_sequence":1,)"
      R"("acquired_at":"2030-01-01T00:00:00Z","clock_synchronized":false,"complete":false,"error_code":"read_failed",)"
      R"("data":{"device_id":"d","device_name":"n","online":false,"running":false,"status":"unknown","alarm_count":0,)"
      R"("alarms":[],"metrics":{}}})";
  struct Case {
    std::string from, to;
    std::string reason;
  };
  // Each row replaces one fragment of the good observation. The first row changes nothing and must
  // be accepted, which shows that the later refusals come from the replaced fragment. Among them
  // are an empty error code, null in place of an empty list, and upper-case digits in the ID.
  const Case cases[] = {
      {"", "", ""},
      {R"("error_code":"read_failed",)", R"("error_code":"",)", "invalid sample encoding"},
      {R"("alarms":[])", R"("alarms":null)", "invalid sample encoding"},
      {R"("complete":false)", R"("complete":false,"observed_at":"2030-01-01T00:00:00Z")", "invalid sample encoding"},
      {R"("status":"unknown")", R"("status":"idle")", "invalid generator status"},
      {"0b7f5d4e-3c2a-4f1e", "0B7F5D4E-3C2A-4F1E", "invalid sample ID"},
      {R"("error_code":"read_failed")", R"("error_code":"broken")", "unknown acquisition error code"},
  };
  for (const Case& c : cases) {
    std::string o = good;
    // The fragment has to occur in `good` letter for letter: if find() misses it, replace()
    // throws. Keep the table in step when editing the observation above.
    if (!c.from.empty()) o.replace(o.find(c.from), c.from.size(), c.to);
    // The raw request sends the text as written, so mistakes reach the server that the client's
    // own encoding of an Observation would not make.
    auto r = client.requestRaw(Context::Background(), "POST", "/observations/batch", "{\"observations\":[" + o + "]}",
                               identity);
    // A refusal by the server still counts as an answer here; only a failed exchange is an error,
    // so the status is checked separately below.
    ASSERT_TRUE(r) << r.error().text();
    if (c.reason.empty()) {
      EXPECT_EQ(r->status, 200) << r->body;
    } else {
      EXPECT_EQ(r->status, 400) << c.to;
      // The reason is read with the client's own filter, so this also shows that the server's
      // wording is among the reasons the client knows.
      EXPECT_EQ(vettedReason(r->body), c.reason) << r->body;
    }
  }
}

}  // namespace
}  // namespace sc
