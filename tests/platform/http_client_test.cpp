// The platform HTTP client against the central-server stand-in over real
// HTTPS on 127.0.0.1.
#include "platform/http_client.h"

#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "testing/stand_in_process.h"
#include "testing/wine.h"

namespace sc {
namespace {

using namespace std::chrono_literals;
using testing::StandInProcess;
using Json = nlohmann::json;

const std::string kConfigurationPath = "/api/v1/site-agent/configuration";

// Waits until `check` holds, at most `limit`; false when it never did.
template <class F>
bool Eventually(F check, std::chrono::milliseconds limit = 5000ms) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (check()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return check();
}

class HTTPClientTest : public ::testing::Test {
 protected:
  HTTPClientOptions Trusting(Duration timeout = 15s) {
    HTTPClientOptions o;
    o.timeout = timeout;
    o.extraRootsFile = standIn.CAFile();
    return o;
  }
  HTTPClientRequest Get(const std::string& path = kConfigurationPath) {
    HTTPClientRequest r;
    r.url = standIn.HTTPSOrigin() + path;
    return r;
  }
  Json HTTPSStats() { return standIn.Stats()["https"]; }

  StandInProcess standIn;
};

TEST_F(HTTPClientTest, TrustsTheExtraRootsAndReadsTheAnswer) {
  standIn.AddRules(Json::array({{{"route", "configuration"}, {"status", 418}, {"body", "{\"tea\":true}"},
                                 {"headers", {{"X-Site-Test", "one"}}}}}));
  HTTPClient client(Trusting());
  auto r = client.Do(Context::Background(), Get());
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->status, 418);
  EXPECT_EQ(r->body, "{\"tea\":true}");
  EXPECT_FALSE(r->truncated);
  EXPECT_EQ(r->Header("x-site-test"), "one");
  EXPECT_EQ(r->Header("Content-Type"), "application/json");
}

TEST_F(HTTPClientTest, RefusesAServerCertificateFromAnUnknownCA) {
  // No extra roots: the stand-in's test CA is in no system store.
  HTTPClient plain(HTTPClientOptions{});
  auto r = plain.Do(Context::Background(), Get());
  ASSERT_FALSE(r);
  // Wine's WinHTTP reports a refused certificate as a failed secure
  // channel, without saying why.
  if (!testing::UnderWine()) {
    EXPECT_NE(r.error().text().find("certificate"), std::string::npos) << r.error().text();
  }

  // Another stand-in's CA does not vouch for this one either.
  StandInProcess other;
  HTTPClientOptions o;
  o.extraRootsFile = other.CAFile();
  HTTPClient wrong(o);
  EXPECT_FALSE(wrong.Do(Context::Background(), Get()));
  // With extra roots the WinHTTP client checks the server as the request is
  // about to be written, and closes the request there; Wine's WinHTTP
  // writes it all the same (the exchange still fails).
  if (!testing::UnderWine()) {
    EXPECT_EQ(HTTPSStats()["requests"], 0) << "no request may cross an unverified connection";
  }
}

TEST_F(HTTPClientTest, UnreadableExtraRootsFailEveryRequest) {
  HTTPClientOptions o;
  o.extraRootsFile = standIn.StateDir() + "/missing.pem";
  HTTPClient client(o);
  auto r = client.Do(Context::Background(), Get());
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text().find("missing.pem"), std::string::npos) << r.error().text();
  EXPECT_EQ(HTTPSStats()["connections"], 0);
}

TEST_F(HTTPClientTest, AServerThatNeverAnswersIsCutAtTheLimit) {
  standIn.AddRules(Json::array({{{"route", "configuration"}, {"hang", true}}}));
  HTTPClient client(Trusting(1s));
  const auto start = std::chrono::steady_clock::now();
  auto r = client.Do(Context::Background(), Get());
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), errHTTPTimeout)) << r.error().text();
  EXPECT_GE(took, 1s);
  // The stand-in would hold the exchange for ever: any end well short of
  // the test's own time-out is the limit at work. The bound is generous so
  // that a loaded machine does not make it fail.
  EXPECT_LT(took, 15s);
  // The client itself hung up: the stand-in saw the connection closed
  // while it was holding the answer back.
  EXPECT_TRUE(Eventually([&] { return HTTPSStats()["abandoned"] == 1; })) << HTTPSStats();
}

TEST_F(HTTPClientTest, ABodyThatBreaksOffIsIncompleteAnAnswerNeverGivenIsNot) {
  // The head announces the whole body; five bytes of it arrive, then the
  // connection closes.
  standIn.AddRules(Json::array({{{"route", "configuration"}, {"cut_body", 5}}}));
  HTTPClient client(Trusting());
  auto r = client.Do(Context::Background(), Get());
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), errHTTPBodyIncomplete)) << r.error().text();

  standIn.AddRules(Json::array({{{"route", "configuration"}, {"hang", true}}}));
  HTTPClient impatient(Trusting(300ms));
  r = impatient.Do(Context::Background(), Get());
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), errHTTPTimeout)) << r.error().text();
  EXPECT_FALSE(Is(r.error(), errHTTPBodyIncomplete)) << "no head arrived";
}

TEST_F(HTTPClientTest, TheRequestsOwnLimitWinsOverTheClients) {
  standIn.AddRules(Json::array({{{"route", "configuration"}, {"hang", true}}}));
  HTTPClient client(Trusting(30s));
  HTTPClientRequest req = Get();
  req.timeout = 300ms;
  const auto start = std::chrono::steady_clock::now();
  auto r = client.Do(Context::Background(), req);
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), errHTTPTimeout)) << r.error().text();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
}

TEST_F(HTTPClientTest, CancellingTheContextEndsAWaitingRequestAtOnce) {
  HTTPClient client(Trusting(30s));
  // Several rounds, so that an end that merely coincides with a periodic
  // wake-up of the transfer cannot pass for an interrupted wait.
  for (int round = 1; round <= 3; ++round) {
    SCOPED_TRACE(round);
    standIn.AddRules(Json::array({{{"route", "configuration"}, {"hang", true}}}));
    auto [ctx, cancel] = WithCancel(Context::Background());
    Result<HTTPClientResponse> r;
    std::atomic<bool> returned{false};
    std::thread caller([&, ctx = ctx] {
      r = client.Do(ctx, Get());
      returned = true;
    });
    ASSERT_TRUE(Eventually([&] { return HTTPSStats()["hung"] == round; })) << "the request never reached the stand-in";
    EXPECT_FALSE(returned);
    const auto cancelled = std::chrono::steady_clock::now();
    cancel();
    caller.join();
    EXPECT_LT(std::chrono::steady_clock::now() - cancelled, 100ms) << "the wait for the answer must be interrupted";
    ASSERT_FALSE(r);
    EXPECT_TRUE(Is(r.error(), errCanceled)) << r.error().text();
    // Closing a WinHTTP request ends its connection at once on Windows; Wine
    // lets a pending receive run to its own time limit first.
    if (!testing::UnderWine()) {
      EXPECT_TRUE(Eventually([&] { return HTTPSStats()["abandoned"] == round; })) << HTTPSStats();
    }
  }
}

TEST_F(HTTPClientTest, AContextDeadlineNearerThanTheLimitIsTheContexts) {
  standIn.AddRules(Json::array({{{"route", "configuration"}, {"hang", true}}}));
  HTTPClient client(Trusting(30s));
  auto [ctx, cancel] = WithTimeout(Context::Background(), 300ms);
  auto r = client.Do(ctx, Get());
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), errDeadlineExceeded)) << r.error().text();
}

TEST_F(HTTPClientTest, BodiesAreReadToTheBoundAndCutOneBytePast) {
  constexpr size_t kBound = 100000;
  struct Case {
    size_t size;
    bool truncated;
  };
  for (const Case c : {Case{kBound - 1, false}, Case{kBound, false}, Case{kBound + 1, true}, Case{3 * kBound, true}}) {
    SCOPED_TRACE(c.size);
    standIn.AddRules(Json::array({{{"route", "configuration"}, {"body", std::string(c.size, 'a')}}}));
    HTTPClient client(Trusting());
    HTTPClientRequest req = Get();
    req.maxBodyBytes = kBound;
    auto r = client.Do(Context::Background(), req);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->truncated, c.truncated);
    EXPECT_EQ(r->body.size(), std::min(c.size, kBound));
    EXPECT_EQ(r->bodyBytesRead, std::min(c.size, kBound));
  }
}

TEST_F(HTTPClientTest, ASinkReceivesTheBodyUpToTheBoundAndItsErrorStopsTheTransfer) {
  standIn.AddRules(Json::array({{{"route", "configuration"}, {"body", std::string(50000, 'b')}},
                                {{"route", "configuration"}, {"body", std::string(50000, 'c')}}}));
  HTTPClient client(Trusting());
  std::string streamed;
  HTTPClientRequest req = Get();
  req.maxBodyBytes = 40000;
  req.sink = [&](std::string_view chunk) -> Status {
    streamed.append(chunk);
    return Ok();
  };
  auto r = client.Do(Context::Background(), req);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_TRUE(r->truncated);
  EXPECT_TRUE(r->body.empty());
  EXPECT_EQ(streamed, std::string(40000, 'b'));

  const Error stop = Error::New("disk full");
  req.sink = [&](std::string_view) -> Status { return Fail(stop); };
  auto failed = client.Do(Context::Background(), req);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(Is(failed.error(), stop));
}

TEST_F(HTTPClientTest, TheHeadCheckSeesTheHeadBeforeAnyBodyAndItsErrorStopsTheTransfer) {
  standIn.AddRules(Json::array({{{"route", "configuration"}, {"status", 203}, {"body", std::string(50000, 'b')},
                                 {"headers", {{"X-Site-Test", "head"}}}},
                                {{"route", "configuration"}, {"body", std::string(50000, 'c')}}}));
  HTTPClient client(Trusting());
  std::vector<std::string> events;
  HTTPClientRequest req = Get();
  req.onHead = [&](const HTTPClientResponse& head) -> Status {
    events.push_back(fmt::format("head {} {} {}", head.status, head.Header("X-Site-Test").value_or("-"),
                                 head.Header("Content-Length").value_or("-")));
    return Ok();
  };
  req.sink = [&](std::string_view chunk) -> Status {
    if (events.empty() || events.back() != "body") events.push_back("body");
    return Ok();
  };
  auto r = client.Do(Context::Background(), req);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->status, 203);
  EXPECT_EQ(events, (std::vector<std::string>{"head 203 head 50000", "body"}));

  // Refused on its head: nothing of the body reaches the sink, and the
  // error comes back as it was given.
  const Error refused = Error::New("announced length differs");
  events.clear();
  req.onHead = [&](const HTTPClientResponse&) -> Status { return Fail(refused); };
  auto failed = client.Do(Context::Background(), req);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), refused);
  EXPECT_TRUE(events.empty()) << events.front();
}

TEST_F(HTTPClientTest, ARedirectIsReturnedNotFollowed) {
  standIn.AddRules(Json::array({{{"route", "configuration"}, {"location", "/api/v1/site-agent/diagnostics"}}}));
  HTTPClient client(Trusting());
  auto r = client.Do(Context::Background(), Get());
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->status, 302);
  EXPECT_EQ(r->Header("Location"), "/api/v1/site-agent/diagnostics");
  EXPECT_EQ(HTTPSStats()["requests"], 1) << "the redirect target was requested";
}

TEST_F(HTTPClientTest, SequentialRequestsReuseOneKeptAliveConnection) {
  HTTPClient client(Trusting());
  for (int i = 0; i < 5; ++i) {
    auto r = client.Do(Context::Background(), Get());
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->status, 401);
  }
  const Json stats = HTTPSStats();
  EXPECT_EQ(stats["requests"], 5);
  EXPECT_EQ(stats["connections"], 1) << stats;
}

TEST_F(HTTPClientTest, SendsMethodHeadersAndBodyAsGiven) {
  HTTPClient client(Trusting());
  HTTPClientRequest put = Get("/api/v1/site-agent/polling");
  put.method = "PUT";
  put.hasBody = true;
  put.body = R"({"poll_interval_seconds":7})";
  put.headers = {{"If-Match", "\"12345\""}, {"Idempotency-Key", "k-1"}, {"Content-Type", "application/json"}};
  auto r = client.Do(Context::Background(), put);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->status, 401);
  const Json seen = standIn.Received("polling_requests");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0]["body"], put.body);
  EXPECT_EQ(seen[0]["if_match"], "\"12345\"");
  EXPECT_EQ(seen[0]["idempotency_key"], "k-1");
}

TEST_F(HTTPClientTest, RefusesHeadersThatWouldSplitTheRequest) {
  HTTPClient client(Trusting());
  for (const HTTPHeader& h : {HTTPHeader{"X-Site-A", "a\r\nX-Injected: 1"}, HTTPHeader{"Bad Name", "v"},
                              HTTPHeader{"X-Site-B", std::string("a\0b", 3)}}) {
    HTTPClientRequest req = Get();
    req.headers = {h};
    EXPECT_FALSE(client.Do(Context::Background(), req)) << h.name;
  }
  EXPECT_EQ(HTTPSStats()["connections"], 0);
}

TEST_F(HTTPClientTest, ManyThreadsShareOneClient) {
  HTTPClient client(Trusting());
  std::atomic<int> answered{0};
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < 6; ++t)
      threads.emplace_back([&] {
        for (int i = 0; i < 10; ++i) {
          auto r = client.Do(Context::Background(), Get());
          if (r && r->status == 401) ++answered;
        }
      });
  }
  EXPECT_EQ(answered, 60);
  EXPECT_LE(HTTPSStats()["connections"], 8) << "idle connections are reused";
}

}  // namespace
}  // namespace sc
