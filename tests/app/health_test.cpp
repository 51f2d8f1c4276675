// The health wait against a loopback server that answers as the test
// scripts it.
#include <atomic>
#include <map>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "app/service.h"
#include "platform/http_server.h"
#include "testing/manual_clock.h"
#include "testing/wait.h"

namespace sc::app {
namespace {

using namespace std::chrono_literals;

// Answers "/healthz" with `answer(n)` for the n-th request (from 0) and
// counts requests by path.
class HealthServer {
 public:
  // Port 0 lets the system pick a free port, so servers made one after another in a loop need no
  // fixed number; tests ask Address() for where to connect.
  explicit HealthServer(std::function<HTTPResponse(int)> answer) : answer_(std::move(answer)) {
    auto l = HTTPListener::Listen("127.0.0.1:0");
    EXPECT_TRUE(l) << l.error().text();
    listener_ = std::move(*l);
    server_ = std::make_unique<HTTPServer>(*listener_, [this](const HTTPRequest& req, HTTPResponse& res) {
      int n;
      {
        // The lock covers only the count, which starts at 0 for a new path and goes up before the
        // answer is made. A client that holds a reply is therefore already counted.
        std::lock_guard lock(mu_);
        n = paths_[req.path]++;
      }
      if (req.path == "/healthz") res = answer_(n);
      else res = Json(200, R"({"ready":true,"version":"v0.14.3"})");
    });
    serving_ = std::thread([this] { (void)server_->Serve(); });
  }
  // Shutdown comes first because join waits for Serve to return. Both run before the members are
  // destroyed, as the handler uses them through `this`.
  ~HealthServer() {
    server_->Shutdown(1s);
    serving_.join();
  }
  std::string Address() const { return listener_->Address(); }
  // Not const: asking for a path that was never requested adds an entry of 0 and returns it.
  int Requests(const std::string& path) {
    std::lock_guard lock(mu_);
    return paths_[path];
  }

  static HTTPResponse Json(int status, std::string body) {
    HTTPResponse r;
    r.status = status;
    r.headers = {{"Content-Type", "application/json"}};
    r.body = std::move(body) + "\n";
    return r;
  }

 private:
  std::function<HTTPResponse(int)> answer_;
  std::unique_ptr<HTTPListener> listener_;
  std::unique_ptr<HTTPServer> server_;
  std::thread serving_;
  std::mutex mu_;
  std::map<std::string, int> paths_;
};

TEST(WaitCollectorHealthTest, AcceptsTheVersionWithOrWithoutItsLeadingV) {
  struct Case {
    std::string reported, expected;
  };
  // The leading v may be missing on either side, and an empty expected version accepts the
  // reported one.
  const Case cases[] = {{"0.14.3", "v0.14.3"}, {"v0.14.3", "0.14.3"}, {"v0.14.3", "v0.14.3"}, {"v0.14.3", ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reported + " for " + c.expected);
    // Not ready at first, then ready: the wait goes on through the first.
    HealthServer server([&](int n) {
      if (n == 0) return HealthServer::Json(503, R"({"ready":false,"version":")" + c.reported + "\"}");
      return HealthServer::Json(200, R"({"ready":true,"version":")" + c.reported + "\"}");
    });
    // Only an upper limit for a failing run: the wait returns as soon as the second answer fits.
    auto [ctx, cancel] = WithTimeout(Context::Background(), 20s);
    EXPECT_TRUE(waitCollectorHealth(ctx, server.Address(), c.expected));
    EXPECT_EQ(server.Requests("/healthz"), 2);
  }
}

TEST(WaitCollectorHealthTest, GivesUpAtTheDeadlineOnAnythingButTheExpectedAnswer) {
  struct Case {
    const char* name;
    std::function<HTTPResponse(int)> answer;
  };
  // Each answer misses in one point. The long body has 33 characters, 5000 spaces and then its
  // closing brace at offset 5033, so it is complete JSON only for a reader that goes past 4096
  // bytes.
  const Case cases[] = {
      {"another version", [](int) { return HealthServer::Json(200, R"({"ready":true,"version":"v0.14.2"})"); }},
      {"not ready", [](int) { return HealthServer::Json(200, R"({"ready":false,"version":"v0.14.3"})"); }},
      {"not JSON", [](int) { return HealthServer::Json(200, "ready"); }},
      {"ready as a text", [](int) { return HealthServer::Json(200, R"({"ready":"true","version":"v0.14.3"})"); }},
      {"a body past 4096 bytes",
       [](int) { return HealthServer::Json(200, R"({"ready":true,"version":"v0.14.3")" + std::string(5000, ' ') + "}"); }},
      {"a redirect to a ready page",
       [](int) {
         // The server answers "/ready" with the right version, so a client that followed the
         // redirect would succeed and fail this case.
         HTTPResponse r = HealthServer::Json(302, "{}");
         r.headers.push_back({"Location", "/ready"});
         return r;
       }},
  };
  testing::ManualDeadlineClock clock;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HealthServer server(c.answer);
    auto [ctx, cancel] = WithTimeout(Context::Background(), 5s);
    Status result;
    testing::Latch ended;
    // The wait blocks, so it gets its own thread. `result` is written there and read here only
    // after the join, which is why it needs no lock.
    std::thread waiter([&] {
      result = waitCollectorHealth(ctx, server.Address(), "v0.14.3");
      ended.Open();
    });
    // Two refused attempts, then the deadline passes.
    EXPECT_TRUE(testing::WaitUntil([&] { return server.Requests("/healthz") >= 2; }, "two attempts"));
    EXPECT_FALSE(ended.IsOpen());
    // Uses up exactly the 5s given to the context above, without the test sleeping that long.
    clock.Advance(5s);
    testing::JoinWithin(waiter, "the health wait");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text(), "collector did not become ready with the expected version");
    EXPECT_EQ(server.Requests("/ready"), 0) << "a redirect is never followed";
  }
}

TEST(WaitCollectorHealthTest, RefusesAnAddressThatIsNoExplicitLoopbackIP) {
  // A name, the wildcard address and a non-loopback IP. The background context has no deadline, so
  // the refusal has to come before any waiting.
  for (const std::string address : {"localhost:8766", "0.0.0.0:8766", "10.0.0.1:8766"}) {
    auto result = waitCollectorHealth(Context::Background(), address, "");
    ASSERT_FALSE(result) << address;
    EXPECT_EQ(result.error().text(), "address " + address + ": setup UI must bind an explicit loopback IP");
  }
}

}  // namespace
}  // namespace sc::app
