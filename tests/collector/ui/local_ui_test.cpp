#include "collector/ui/local_ui.h"

#include <gtest/gtest.h>

namespace sc {
namespace {

TEST(LocalUITest, ListenAddressMustBeAnExplicitLoopbackIP) {
  for (const char* ok : {"127.0.0.1:8766", "127.1.2.3:1", "[::1]:8766"}) EXPECT_TRUE(NewLocalUI(ok)) << ok;
  for (const char* bad : {"0.0.0.0:8766", "localhost:8766", "10.0.0.1:8766", "127.0.0.1", "127.0.0.1:",
                          "127.0.0.1:port", "[::]:8766", "::1:8766", ":8766", "127.0.0.1:65536"}) {
    auto ui = NewLocalUI(bad);
    ASSERT_FALSE(ui) << bad;
    EXPECT_EQ(ui.error().text(), std::string("address ") + bad + ": setup UI must bind an explicit loopback IP");
  }
}

HTTPRequest Request(const std::string& path, const std::string& host, const std::string& peer = "127.0.0.1:5000") {
  HTTPRequest r;
  r.method = "GET";
  r.path = r.target = path;
  r.peer = peer;
  r.headers = {{"Host", host}};
  return r;
}

TEST(LocalUITest, TrustCheckAndSecurityHeaders) {
  auto ui = NewLocalUI("127.0.0.1:8766").value();
  ui->version = "v0.14.3";
  struct Case {
    HTTPRequest req;
    int status;
  };
  HTTPRequest foreignOrigin = Request("/healthz", "127.0.0.1:8766");
  foreignOrigin.headers.emplace_back("Origin", "http://evil.example");
  HTTPRequest sameOrigin = Request("/healthz", "127.0.0.1:8766");
  sameOrigin.headers.emplace_back("Origin", "http://127.0.0.1:8766");
  HTTPRequest originWithPath = Request("/healthz", "127.0.0.1:8766");
  originWithPath.headers.emplace_back("Origin", "http://127.0.0.1:8766/x");
  const Case cases[] = {
      {Request("/healthz", "localhost:8766"), 403},
      {Request("/healthz", "127.0.0.1:8766", "192.168.1.5:4000"), 403},
      {foreignOrigin, 403},
      {originWithPath, 403},
      {sameOrigin, 503},  // trusted; no store attached yet
      {Request("/healthz", "127.0.0.1:8766"), 503},
  };
  for (const auto& c : cases) {
    HTTPResponse res;
    ui->ServeHTTP(c.req, res);
    EXPECT_EQ(res.status, c.status) << c.req.Header("Host") << " " << c.req.peer;
    if (c.status == 403) EXPECT_EQ(res.body, "loopback origin required\n");
    bool csp = false;
    for (const auto& [k, v] : res.headers) csp |= k == "Content-Security-Policy";
    EXPECT_TRUE(csp) << "security headers on every answer";
  }
  HTTPResponse res;
  ui->ServeHTTP(Request("/healthz", "127.0.0.1:8766"), res);
  EXPECT_EQ(res.body, "{\"ready\":false,\"version\":\"v0.14.3\"}\n");
}

}  // namespace
}  // namespace sc
