#include "collector/ui/local_ui.h"

#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "collector/store/outbox.h"
#include "testing/http_client.h"
#include "testing/temp_dir.h"
#include "testing/wait.h"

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

// The setup server as the collector runs it, on a free loopback port, with
// a store attached.
class SetupServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto l = HTTPListener::Listen("127.0.0.1:0");
    ASSERT_TRUE(l) << l.error().text();
    listener_ = std::move(*l);
    host_ = listener_->Address();
    port_ = std::stoi(host_.substr(host_.rfind(':') + 1));
    ui_ = NewLocalUI(host_).value();
    auto outbox = OpenOutbox(tmp_.path(), 0);
    ASSERT_TRUE(outbox) << outbox.error().text();
    outbox_ = std::move(*outbox);
    ui_->outbox = outbox_.get();
    ui_->version = "v0.14.3";
    server_ = NewSetupServer(*listener_, *ui_);
    serving_ = std::thread([this] { (void)server_->Serve(); });
  }
  void TearDown() override {
    if (server_) server_->Shutdown(std::chrono::seconds(5));
    if (serving_.joinable()) ::sc::testing::JoinWithin(serving_, "the server to stop");
  }

  ::sc::testing::TempDir tmp_;
  std::unique_ptr<Outbox> outbox_;
  std::unique_ptr<HTTPListener> listener_;
  std::unique_ptr<LocalUI> ui_;
  std::unique_ptr<HTTPServer> server_;
  std::thread serving_;
  std::string host_;
  int port_ = 0;
};

// Every route of the setup interface. A route added to the interface is
// added here, so that the table below runs against it too.
const std::vector<std::pair<std::string, std::string>> kRoutes = {
    {"GET", "/healthz"},
};

// No route is reachable with an ambiguous request: the framing refusals
// (400) and the trust refusals (403) come before any route, carry the
// security headers, and end the connection, so that a second request
// written behind the first on the same connection gets no answer.
// Well-formed controls pass and keep the connection.
TEST_F(SetupServerTest, AmbiguousRequestsReachNoRoute) {
  struct Shape {
    const char* name;
    // The request line and headers for a method, path and the right Host;
    // ends with the blank line and any body.
    std::function<std::string(const std::string& method, const std::string& path, const std::string& host)> text;
    int status;  // 0: a control, answered by the route as usual
  };
  auto head = [](const std::string& method, const std::string& path, const std::string& version) {
    return method + " " + path + " " + version + "\r\n";
  };
  const std::vector<Shape> shapes = {
      {"control: one Host", [&](auto& m, auto& p, auto& h) { return head(m, p, "HTTP/1.1") + "Host: " + h + "\r\n\r\n"; }, 0},
      {"control: the same Origin once",
       [&](auto& m, auto& p, auto& h) {
         return head(m, p, "HTTP/1.1") + "Host: " + h + "\r\nOrigin: http://" + h + "\r\n\r\n";
       },
       0},
      {"control: a chunked body",
       [&](auto& m, auto& p, auto& h) {
         return head(m, p, "HTTP/1.1") + "Host: " + h + "\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n";
       },
       0},
      {"control: a body framed by Content-Length",
       [&](auto& m, auto& p, auto& h) {
         return head(m, p, "HTTP/1.1") + "Host: " + h + "\r\nContent-Length: 5\r\n\r\nhello";
       },
       0},
      {"control: Content-Length repeated with the same value",
       [&](auto& m, auto& p, auto& h) {
         return head(m, p, "HTTP/1.1") + "Host: " + h + "\r\nContent-Length: 5, 5\r\n\r\nhello";
       },
       0},
      {"two Host headers, the right one first",
       [&](auto& m, auto& p, auto& h) {
         return head(m, p, "HTTP/1.1") + "Host: " + h + "\r\nHost: evil.example\r\n\r\n";
       },
       403},
      {"two Host headers, the right one second",
       [&](auto& m, auto& p, auto& h) {
         return head(m, p, "HTTP/1.1") + "Host: evil.example\r\nHost: " + h + "\r\n\r\n";
       },
       403},
      {"the right Host twice",
       [&](auto& m, auto& p, auto& h) {
         return head(m, p, "HTTP/1.1") + "Host: " + h + "\r\nHost: " + h + "\r\n\r\n";
       },
       403},
      {"a Host that is not one authority",
       [&](auto& m, auto& p, auto& h) { return head(m, p, "HTTP/1.1") + "Host: " + h + ", evil.example\r\n\r\n"; },
       403},
      {"two Origin headers, the same one first",
       [&](auto& m, auto& p, auto& h) {
         return head(m, p, "HTTP/1.1") + "Host: " + h + "\r\nOrigin: http://" + h +
                "\r\nOrigin: http://evil.example\r\n\r\n";
       },
       403},
      {"the same Origin twice",
       [&](auto& m, auto& p, auto& h) {
         return head(m, p, "HTTP/1.1") + "Host: " + h + "\r\nOrigin: http://" + h + "\r\nOrigin: http://" + h +
                "\r\n\r\n";
       },
       403},
      {"Transfer-Encoding: identity",
       [&](auto& m, auto& p, auto& h) {
         return head(m, p, "HTTP/1.1") + "Host: " + h + "\r\nTransfer-Encoding: identity\r\nContent-Length: 5\r\n\r\nhello";
       },
       400},
      {"Transfer-Encoding: identity without a length",
       [&](auto& m, auto& p, auto& h) {
         return head(m, p, "HTTP/1.1") + "Host: " + h + "\r\nTransfer-Encoding: identity\r\n\r\n";
       },
       400},
      {"Transfer-Encoding: xchunked",
       [&](auto& m, auto& p, auto& h) {
         return head(m, p, "HTTP/1.1") + "Host: " + h + "\r\nTransfer-Encoding: xchunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n";
       },
       400},
      {"Transfer-Encoding: chunked, identity",
       [&](auto& m, auto& p, auto& h) {
         return head(m, p, "HTTP/1.1") + "Host: " + h + "\r\nTransfer-Encoding: chunked, identity\r\n\r\n";
       },
       400},
      {"Transfer-Encoding: gzip, chunked (a coding that is not understood)",
       [&](auto& m, auto& p, auto& h) {
         return head(m, p, "HTTP/1.1") + "Host: " + h + "\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n";
       },
       400},
      {"chunked twice, in two headers",
       [&](auto& m, auto& p, auto& h) {
         return head(m, p, "HTTP/1.1") + "Host: " + h +
                "\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n";
       },
       400},
      {"Transfer-Encoding with Content-Length",
       [&](auto& m, auto& p, auto& h) {
         return head(m, p, "HTTP/1.1") + "Host: " + h +
                "\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n";
       },
       400},
      {"Transfer-Encoding before Content-Length",
       [&](auto& m, auto& p, auto& h) {
         return head(m, p, "HTTP/1.1") + "Host: " + h +
                "\r\nTransfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n0\r\n\r\n";
       },
       400},
      {"Transfer-Encoding on HTTP/1.0",
       [&](auto& m, auto& p, auto& h) {
         return head(m, p, "HTTP/1.0") + "Host: " + h +
                "\r\nConnection: keep-alive\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n";
       },
       400},
      {"Content-Length: abc",
       [&](auto& m, auto& p, auto& h) { return head(m, p, "HTTP/1.1") + "Host: " + h + "\r\nContent-Length: abc\r\n\r\n"; },
       400},
      {"Content-Length: -1",
       [&](auto& m, auto& p, auto& h) { return head(m, p, "HTTP/1.1") + "Host: " + h + "\r\nContent-Length: -1\r\n\r\n"; },
       400},
      {"Content-Length: +5",
       [&](auto& m, auto& p, auto& h) {
         return head(m, p, "HTTP/1.1") + "Host: " + h + "\r\nContent-Length: +5\r\n\r\nhello";
       },
       400},
      {"Content-Length: 5, 6",
       [&](auto& m, auto& p, auto& h) {
         return head(m, p, "HTTP/1.1") + "Host: " + h + "\r\nContent-Length: 5, 6\r\n\r\nhello!";
       },
       400},
      {"two Content-Length headers with different values",
       [&](auto& m, auto& p, auto& h) {
         return head(m, p, "HTTP/1.1") + "Host: " + h + "\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\nhello!";
       },
       400},
  };
  for (const auto& [method, path] : kRoutes) {
    for (const Shape& shape : shapes) {
      SCOPED_TRACE(method + " " + path + ": " + shape.name);
      // Each shape on its own: an assertion ends only its own case.
      [&] {
        ::sc::testing::RawConnection conn(port_);
        ASSERT_TRUE(conn.connected());
        const std::string second = "GET /healthz HTTP/1.1\r\nHost: " + host_ + "\r\n\r\n";
        ASSERT_TRUE(conn.Send(shape.text(method, path, host_) + second));
        auto first = conn.ReadResponse(std::chrono::seconds(5));
        ASSERT_TRUE(first.ok) << "no answer";
        EXPECT_NE(first.head.find("Content-Security-Policy: default-src 'none'"), std::string::npos) << first.head;
        EXPECT_NE(first.head.find("X-Frame-Options: DENY"), std::string::npos) << first.head;
        if (shape.status == 0) {
          EXPECT_NE(first.status, 400);
          EXPECT_NE(first.status, 403);
          EXPECT_EQ(conn.ReadResponse(std::chrono::seconds(5)).status, 200) << "the request behind a control is served";
          return;
        }
        EXPECT_EQ(first.status, shape.status);
        EXPECT_EQ(first.body, shape.status == 403 ? "loopback origin required\n" : "400 Bad Request\n");
        ASSERT_TRUE(conn.AwaitClose(std::chrono::seconds(5)).has_value()) << "the connection stays open";
        EXPECT_EQ(::sc::testing::CountResponses(conn.received()), 0) << "the request behind it was answered";
      }();
    }
  }
}

}  // namespace
}  // namespace sc
