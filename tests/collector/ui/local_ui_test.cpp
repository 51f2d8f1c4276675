#include "collector/ui/local_ui.h"

#include <condition_variable>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "collector/runtime/central_fixture.h"
#include "collector/store/outbox.h"
#include "collector/ui/embedded_files.h"
#include "collector/update/update_files.h"
#include "testing/http_client.h"
#include "testing/manual_clock.h"
#include "testing/release_file.h"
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
    if (c.status == 403) {
      EXPECT_EQ(res.body, "loopback origin required\n");
    }
    bool csp = false;
    for (const auto& [k, v] : res.headers) csp |= k == "Content-Security-Policy";
    EXPECT_TRUE(csp) << "security headers on every answer";
  }
  HTTPResponse res;
  ui->ServeHTTP(Request("/healthz", "127.0.0.1:8766"), res);
  EXPECT_EQ(res.body, "{\"ready\":false,\"version\":\"v0.14.3\"}\n");
}

// The setup server as the collector runs it, on a free loopback port, with
// a runtime on a real store attached. The sessions' clock is the test's.
class SetupServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto l = HTTPListener::Listen("127.0.0.1:0");
    ASSERT_TRUE(l) << l.error().text();
    listener_ = std::move(*l);
    host_ = listener_->Address();
    port_ = std::stoi(host_.substr(host_.rfind(':') + 1));
    ui_ = NewLocalUI(host_).value();
    ui_->runtime = h_.rt.get();
    ui_->outbox = h_.outbox.get();
    ui_->version = "v0.14.3";
    ui_->now = sessionTime_.Source();
    server_ = NewSetupServer(*listener_, *ui_);
    serving_ = std::thread([this] { (void)server_->Serve(); });
  }
  void TearDown() override {
    if (server_) server_->Shutdown(std::chrono::seconds(5));
    if (serving_.joinable()) ::sc::testing::JoinWithin(serving_, "the server to stop");
  }

  // A browser session: the cookie value and the page's nonce.
  struct Browser {
    std::string cookie;
    std::string nonce;
  };

  // Loads the page as a browser does, sending `cookie` when given; fails
  // the test unless it is served. `issued` tells whether a new cookie came.
  Browser OpenPage(const std::string& cookie = "", bool* issued = nullptr) {
    std::string req = "GET / HTTP/1.1\r\nHost: " + host_ + "\r\nConnection: close\r\n";
    if (!cookie.empty()) req += "Cookie: site_session=" + cookie + "\r\n";
    auto r = ::sc::testing::SendRaw(port_, req + "\r\n");
    EXPECT_EQ(r.status, 200) << r.head << r.body;
    Browser b{cookie, ""};
    static const std::regex setCookie(
        R"(Set-Cookie: site_session=([0-9a-f]{64}); Path=/; Max-Age=28800; HttpOnly; SameSite=Strict(\r\n|$))");
    std::smatch m;
    if (std::regex_search(r.head, m, setCookie)) b.cookie = m[1];
    if (issued) *issued = !m.empty();
    static const std::regex meta(R"re(<meta name="csrf-token" content="([0-9a-f]{64})">)re");
    if (std::regex_search(r.body, m, meta)) b.nonce = m[1];
    EXPECT_FALSE(b.nonce.empty()) << r.body;
    return b;
  }

  // One request as the page sends it; `extra` replaces nothing, it adds.
  ::sc::testing::RawResponse Send(const std::string& method, const std::string& path, const Browser& b,
                                  const std::string& body = "", const std::string& extra = "",
                                  bool origin = true, const std::string& type = "application/json") {
    std::string req = method + " " + path + " HTTP/1.1\r\nHost: " + host_ + "\r\nConnection: close\r\n";
    if (!b.cookie.empty()) req += "Cookie: site_session=" + b.cookie + "\r\n";
    if (method == "POST") {
      if (origin) req += "Origin: http://" + host_ + "\r\n";
      if (!b.nonce.empty()) req += "X-CSRF-Token: " + b.nonce + "\r\n";
      if (!type.empty()) req += "Content-Type: " + type + "\r\n";
      req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    }
    return ::sc::testing::SendRaw(port_, req + extra + "\r\n" + body);
  }

  ::sc::testing::RuntimeHarness h_;
  ::sc::testing::FakeTime sessionTime_{Time::FromUnix(1'800'000'000)};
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
    {"GET", "/healthz"},          {"GET", "/"},
    {"GET", "/assets/setup.css"}, {"GET", "/assets/setup.js"},
    {"GET", "/assets/icon.png"},  {"GET", "/favicon.png"},
    {"GET", "/status"},           {"POST", "/enroll"},
    {"POST", "/polling"},         {"POST", "/refresh"},
    {"POST", "/updates/policy"},  {"POST", "/updates/check"},
    {"POST", "/retry-quarantine"},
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


using ::sc::testing::Json;

TEST_F(SetupServerTest, HostNamedLocalhostIsRefusedEvenForTheHealthProbe) {
  const std::string port = std::to_string(port_);
  auto refused = ::sc::testing::Get(port_, "/healthz", "localhost:" + port);
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.body, "loopback origin required\n");
  auto served = ::sc::testing::Get(port_, "/healthz");
  EXPECT_EQ(served.status, 200);
  EXPECT_EQ(served.body, "{\"ready\":true,\"version\":\"v0.14.3\"}\n");
  for (const char* path : {"/", "/assets/setup.js"}) {
    auto page = ::sc::testing::Get(port_, path, "localhost:" + port);
    EXPECT_EQ(page.status, 403) << path;
  }
}

TEST_F(SetupServerTest, AssetsAndPageComeFromTheEmbeddedFiles) {
  struct Asset {
    std::string path, file, type;
  };
  const Asset assets[] = {
      {"/assets/setup.css", "ui/setup.css", "text/css; charset=utf-8"},
      {"/assets/setup.js", "ui/setup.js", "text/javascript; charset=utf-8"},
      {"/assets/icon.png", "ui/icon.png", "image/png"},
      {"/favicon.png", "ui/favicon.png", "image/png"},
  };
  for (const auto& a : assets) {
    auto r = ::sc::testing::Get(port_, a.path);
    EXPECT_EQ(r.status, 200) << a.path;
    EXPECT_EQ(r.body, std::string(EmbeddedFile(a.file).value())) << a.path;
    EXPECT_NE(r.head.find("Content-Type: " + a.type), std::string::npos) << r.head;
    EXPECT_NE(r.head.find("Cache-Control: no-store"), std::string::npos) << r.head;
  }
  // A path that only starts like an asset is an interface path: without a
  // session 401, with one 404.
  for (const char* path : {"/assets/", "/assets/setup.css/", "/assets/../setup.js", "/assets/setup.html",
                           "/assets/favicon.png", "/icon.png"}) {
    EXPECT_EQ(::sc::testing::Get(port_, path).status, 401) << path;
    auto b = OpenPage();
    auto r = Send("GET", path, b);
    EXPECT_EQ(r.status, 404) << path;
    EXPECT_EQ(r.body, "404 page not found\n");
  }
  // The page: HTML, the nonce in its head, the version in the template.
  auto page = ::sc::testing::Get(port_, "/");
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.head.find("Content-Type: text/html; charset=utf-8"), std::string::npos) << page.head;
  EXPECT_NE(page.body.find("v0.14.3"), std::string::npos);
}

TEST(SetupPageTest, TemplateEscapesItsValuesAndNamesAMissingVersion) {
  const std::string page = RenderSetupPage(std::string(64, 'a'), "<b>\"v1\"&", 2031);
  EXPECT_EQ(page.find("<b>\"v1\""), std::string::npos) << "values are escaped";
  EXPECT_NE(page.find("&lt;b&gt;&quot;v1&quot;&amp;"), std::string::npos) << page;
  EXPECT_NE(page.find("2031"), std::string::npos);
  EXPECT_NE(RenderSetupPage(std::string(64, 'a'), "", 2031).find("Version unavailable"), std::string::npos);
}

// The checks of a change, in their order: session, Origin, nonce, type.
TEST_F(SetupServerTest, ChangesNeedSessionOriginNonceAndExactlyJSON) {
  const Browser b = OpenPage();
  struct Case {
    std::string name;
    Browser browser;
    bool origin;
    std::string type;
    std::string extra;
    int status;
    std::string body;
  };
  const Case cases[] = {
      {"no session", Browser{"", b.nonce}, true, "application/json", "", 401, "open the setup page first\n"},
      {"unknown session", Browser{std::string(64, 'f'), b.nonce}, true, "application/json", "", 401,
       "open the setup page first\n"},
      {"no Origin", b, false, "application/json", "", 403, "browser nonce and origin required\n"},
      {"no nonce", Browser{b.cookie, ""}, true, "application/json", "", 403, "browser nonce and origin required\n"},
      {"another session's nonce", Browser{b.cookie, std::string(64, '0')}, true, "application/json", "", 403,
       "browser nonce and origin required\n"},
      {"the nonce cut short", Browser{b.cookie, b.nonce.substr(0, 63)}, true, "application/json", "", 403,
       "browser nonce and origin required\n"},
      {"a charset parameter", b, true, "application/json; charset=utf-8", "", 415, "JSON required\n"},
      {"no type", b, true, "", "", 415, "JSON required\n"},
      {"text/plain", b, true, "text/plain", "", 415, "JSON required\n"},
      {"all right", b, true, "application/json", "", 409, ""},
  };
  for (const auto& c : cases) {
    auto r = Send("POST", "/updates/check", c.browser, "{}", c.extra, c.origin, c.type);
    EXPECT_EQ(r.status, c.status) << c.name;
    if (!c.body.empty()) {
      EXPECT_EQ(r.body, c.body) << c.name;
    }
  }
}

TEST_F(SetupServerTest, ExpiredSessionGets401AndThePageIssuesANewOne) {
  const Browser b = OpenPage();
  EXPECT_EQ(Send("GET", "/status", b).status, 200);
  bool issued = true;
  EXPECT_EQ(OpenPage(b.cookie, &issued).nonce, b.nonce) << "a valid session keeps its nonce";
  EXPECT_FALSE(issued);

  sessionTime_.Advance(std::chrono::hours(8) - std::chrono::nanoseconds(1));
  EXPECT_EQ(Send("GET", "/status", b).status, 200) << "valid until its expiry";
  sessionTime_.Advance(std::chrono::nanoseconds(1));
  auto expired = Send("GET", "/status", b);
  EXPECT_EQ(expired.status, 401);
  EXPECT_EQ(expired.body, "open the setup page first\n");

  const Browser renewed = OpenPage(b.cookie, &issued);
  EXPECT_TRUE(issued) << "a new cookie";
  EXPECT_NE(renewed.cookie, b.cookie);
  EXPECT_NE(renewed.nonce, b.nonce);
  EXPECT_EQ(Send("GET", "/status", renewed).status, 200);
  std::lock_guard lock(ui_->mu);
  EXPECT_EQ(ui_->sessions.count(b.cookie), 0u) << "the page request pruned the expired session";
}

// A full table never shuts the operator out: a new browser takes the place
// of the session least recently made or used, and every other session
// stays valid.
TEST_F(SetupServerTest, AFullSessionTableDropsTheLeastRecentlyUsedSession) {
  const Browser operatorBrowser = OpenPage();
  std::vector<Browser> others;
  for (size_t i = 1; i < LocalUI::kMaxSessions; ++i) others.push_back(OpenPage());
  // The operator's page reads its status; another browser loads the page
  // again with its cookie. Both count as use.
  ASSERT_EQ(Send("GET", "/status", operatorBrowser).status, 200);
  bool issued = true;
  OpenPage(others[1].cookie, &issued);
  ASSERT_FALSE(issued);

  // The least recently used: others[0], then others[2].
  for (size_t dropped : {0u, 2u}) {
    SCOPED_TRACE(dropped);
    auto page = ::sc::testing::Get(port_, "/");
    EXPECT_EQ(page.status, 200) << page.body;
    EXPECT_NE(page.head.find("Set-Cookie: site_session="), std::string::npos) << page.head;
    EXPECT_EQ(Send("GET", "/status", others[dropped]).status, 401) << "the least recently used session is dropped";
    std::lock_guard lock(ui_->mu);
    EXPECT_EQ(ui_->sessions.size(), LocalUI::kMaxSessions);
  }
  EXPECT_EQ(Send("GET", "/status", operatorBrowser).status, 200) << "a recently used session stays";
  EXPECT_EQ(Send("GET", "/status", others[1]).status, 200) << "a recently reloaded session stays";
  for (size_t i = 3; i < others.size(); ++i) EXPECT_EQ(Send("GET", "/status", others[i]).status, 200) << i;

  // Expired sessions still go first.
  sessionTime_.Advance(std::chrono::hours(8));
  EXPECT_EQ(::sc::testing::Get(port_, "/").status, 200);
  std::lock_guard lock(ui_->mu);
  EXPECT_EQ(ui_->sessions.size(), 1u);
}

// A page of another site can make the browser request the setup page (an
// image, a frame, a script, a fetch), with the right Host, no Origin and,
// cross-site, no cookie. The browser marks such loads; none makes a
// session, however many there are, so none can push the operator's
// session out. A top-level navigation (the operator opening the page,
// from anywhere) and a request without the marks still get one.
TEST_F(SetupServerTest, LoadsOfThePageByOtherSitesMakeNoSession) {
  const Browser operatorBrowser = OpenPage();
  struct Case {
    std::string name;
    std::string marks;  // Sec-Fetch-* header lines
    bool session;
  };
  const auto marks = [](const std::string& site, const std::string& mode, const std::string& dest) {
    std::string out = "Sec-Fetch-Site: " + site + "\r\n";
    if (!mode.empty()) out += "Sec-Fetch-Mode: " + mode + "\r\n";
    if (!dest.empty()) out += "Sec-Fetch-Dest: " + dest + "\r\n";
    return out;
  };
  const std::vector<Case> cases = {
      {"a cross-site image", marks("cross-site", "no-cors", "image"), false},
      {"a cross-site frame", marks("cross-site", "navigate", "iframe"), false},
      {"a cross-site frameset frame", marks("cross-site", "navigate", "frame"), false},
      {"a cross-site script", marks("cross-site", "no-cors", "script"), false},
      {"a cross-site fetch", marks("cross-site", "cors", "empty"), false},
      {"a cross-site load that names no mode", marks("cross-site", "", ""), false},
      {"a cross-site navigation into an embed", marks("cross-site", "navigate", "embed"), false},
      {"an image of another port of the address", marks("same-site", "no-cors", "image"), false},
      {"a frame of another port of the address", marks("same-site", "navigate", "iframe"), false},
      {"marks in another case", "sec-fetch-site: Cross-Site\r\nsec-fetch-mode: No-Cors\r\nsec-fetch-dest: Image\r\n",
       false},
      {"the operator's address bar or launcher", marks("none", "navigate", "document"), true},
      {"a link followed from another site", marks("cross-site", "navigate", "document"), true},
      {"a link followed from another port", marks("same-site", "navigate", "document"), true},
      {"a reload", marks("same-origin", "navigate", "document"), true},
      {"a browser without the marks", "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    size_t before = 0;
    {
      std::lock_guard lock(ui_->mu);
      before = ui_->sessions.size();
    }
    auto r = ::sc::testing::SendRaw(port_, "GET / HTTP/1.1\r\nHost: " + host_ + "\r\n" + c.marks + "\r\n");
    std::lock_guard lock(ui_->mu);
    if (c.session) {
      EXPECT_EQ(r.status, 200);
      EXPECT_NE(r.head.find("Set-Cookie: site_session="), std::string::npos) << r.head;
      EXPECT_EQ(ui_->sessions.size(), before + 1);
    } else {
      EXPECT_EQ(r.status, 403);
      EXPECT_TRUE(r.body == "loopback origin required\n") << r.body.substr(0, 80);
      EXPECT_EQ(r.head.find("Set-Cookie"), std::string::npos) << r.head;
      EXPECT_NE(r.head.find("X-Frame-Options: DENY"), std::string::npos) << r.head;
      EXPECT_EQ(ui_->sessions.size(), before);
    }
  }
  // A same-site load carries the cookie; a valid session serves it as ever.
  auto withCookie = ::sc::testing::SendRaw(port_, "GET / HTTP/1.1\r\nHost: " + host_ + "\r\nCookie: site_session=" +
                                                      operatorBrowser.cookie + "\r\n" +
                                                      marks("same-site", "navigate", "iframe") + "\r\n");
  EXPECT_EQ(withCookie.status, 200);
  EXPECT_EQ(withCookie.head.find("Set-Cookie"), std::string::npos) << withCookie.head;

  // Twice the table's size in images of another site: no session made,
  // the operator's stays and a new page still opens.
  for (size_t i = 0; i < 2 * LocalUI::kMaxSessions; ++i) {
    auto r = ::sc::testing::SendRaw(port_, "GET / HTTP/1.1\r\nHost: " + host_ + "\r\n" +
                                               marks("cross-site", "no-cors", "image") + "\r\n");
    ASSERT_EQ(r.status, 403) << i;
  }
  EXPECT_EQ(Send("GET", "/status", operatorBrowser).status, 200);
  OpenPage();
  std::lock_guard lock(ui_->mu);
  EXPECT_LT(ui_->sessions.size(), LocalUI::kMaxSessions);
}

TEST_F(SetupServerTest, StatusIsTheRuntimeSnapshot) {
  const Browser b = OpenPage();
  auto r = Send("GET", "/status", b);
  ASSERT_EQ(r.status, 200);
  EXPECT_NE(r.head.find("Content-Type: application/json"), std::string::npos);
  auto expected = h_.rt->StatusSnapshot(Context::Background());
  ASSERT_TRUE(expected);
  EXPECT_EQ(r.body, json::Encode(*expected) + "\n");
  EXPECT_EQ(Send("POST", "/status", b, "{}").status, 404) << "GET only";
  EXPECT_EQ(Send("GET", "/enroll", b).status, 404) << "POST only";
}

// Each route is as strict as its contract and no stricter.
TEST_F(SetupServerTest, BodiesAreBoundedAndStrictWhereTheRouteSaysSo) {
  const Browser b = OpenPage();
  const std::string pad(8192, ' ');
  struct Case {
    std::string path, body;
    int status;
    std::string answer;  // the whole body, or empty
  };
  const Case cases[] = {
      {"/enroll", R"({"server":"https://127.0.0.1:1","code":"C","name":"n","token":"x"})", 400,
       "invalid enrollment details\n"},
      {"/enroll", R"({"server":"https://127.0.0.1:1","code":"  ","name":"n"})", 400, "invalid enrollment details\n"},
      {"/enroll", R"({"server":"https://127.0.0.1:1","code":"C","name":")" + std::string(201, 'n') + "\"}", 400,
       "invalid enrollment details\n"},
      {"/enroll", R"({"server":"https://127.0.0.1:1","code":"C","name":"n"})" + pad, 400,
       "invalid enrollment details\n"},
      {"/enroll", "[1]", 400, "invalid enrollment details\n"},
      // A value behind the object is not this route's concern: the
      // enrollment itself runs (and fails for the unreachable server).
      {"/enroll", R"({"server":"","code":"C","name":"n"} {"x":1})", 400,
       "{\"error\":\"enter the central server origin\"}\n"},
      {"/polling", R"({"poll_interval_seconds":10,"revision":1,"key":"k"} {})", 400, "invalid polling settings\n"},
      {"/polling", R"({"poll_interval_seconds":10,"revision":1,"key":"k","extra":1})", 400,
       "invalid polling settings\n"},
      {"/polling", R"({"poll_interval_seconds":1.5,"revision":1,"key":"k"})", 400, "invalid polling settings\n"},
      {"/polling", R"({"poll_interval_seconds":10,"revision":1,"key":"k"})" + pad, 400, "invalid polling settings\n"},
      // Local refusal of the change itself: 502 with its text.
      {"/polling", R"({"poll_interval_seconds":10,"revision":1,"key":"k"})", 502,
       "{\"error\":\"upgrade the paired central server to change polling speed here\"}\n"},
      {"/updates/check", R"({"force":true})", 400, "invalid software update request\n"},
      {"/updates/check", "{} {}", 400, "invalid software update request\n"},
      {"/updates/check", "{}" + std::string(1023, ' '), 400, "invalid software update request\n"},
      {"/updates/check", "{}" + std::string(1022, ' '), 409,
       "{\"error\":\"use the platform installer or container image to update this installation\"}\n"},
      {"/updates/policy", R"({})", 400, "invalid software update preference\n"},
      {"/updates/policy", R"({"enabled":null})", 400, "invalid software update preference\n"},
      {"/updates/policy", R"({"enabled":true,"x":1})", 400, "invalid software update preference\n"},
      {"/updates/policy", R"({"enabled":true} true)", 400, "invalid software update preference\n"},
      {"/updates/policy", R"({"enabled":false})", 400,
       "{\"error\":\"automatic updates require the installed Windows service; use the platform installer or "
       "container image\"}\n"},
      // Not read at all.
      {"/refresh", "not JSON", 200, "{\"refreshed\":true}\n"},
      {"/retry-quarantine", "not JSON", 200, "{\"retried\":true}\n"},
      {"/unknown", "{}", 404, "404 page not found\n"},
  };
  for (const auto& c : cases) {
    auto r = Send("POST", c.path, b, c.body);
    EXPECT_EQ(r.status, c.status) << c.path << " " << c.body.substr(0, 80);
    EXPECT_EQ(r.body, c.answer) << c.path << " " << c.body.substr(0, 80);
  }
  EXPECT_TRUE(h_.rt->Identity().Token.empty()) << "nothing was enrolled";
}

// A page from another origin (or one reached through a rebound name) has
// the right peer but the wrong Host: nothing it sends changes anything,
// even with a stolen cookie and nonce.
TEST_F(SetupServerTest, RebindingStyleRequestsChangeNothing) {
  const Browser b = OpenPage();
  const std::string body = R"({"server":"https://127.0.0.1:1","code":"C","name":"n"})";
  for (const std::string& host : {std::string("evil.example:") + std::to_string(port_), std::string("evil.example"),
                                 "localhost:" + std::to_string(port_), "127.0.0.2:" + std::to_string(port_)}) {
    std::string req = "POST /enroll HTTP/1.1\r\nHost: " + host + "\r\nOrigin: http://" + host +
                      "\r\nCookie: site_session=" + b.cookie + "\r\nX-CSRF-Token: " + b.nonce +
                      "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                      "\r\n\r\n" + body;
    auto r = ::sc::testing::SendRaw(port_, req);
    EXPECT_EQ(r.status, 403) << host;
    EXPECT_EQ(r.body, "loopback origin required\n");
  }
  auto stolen = ::sc::testing::SendRaw(port_, "GET /status HTTP/1.1\r\nHost: evil.example\r\nCookie: site_session=" +
                                                  b.cookie + "\r\n\r\n");
  EXPECT_EQ(stolen.status, 403);
  EXPECT_EQ(stolen.body.find("queue"), std::string::npos) << "no status leaks";
  EXPECT_TRUE(h_.rt->Identity().Token.empty()) << "nothing was enrolled";
  std::lock_guard lock(ui_->mu);
  EXPECT_EQ(ui_->sessions.size(), 1u) << "no session was made";
}

// A runtime paired with the central-server stand-in.
class PairedSetupServerTest : public SetupServerTest {
 protected:
  void SetUp() override {
    SetupServerTest::SetUp();
    HTTPClientOptions o;
    o.extraRootsFile = standIn_.CAFile();
    h_.rt->Client->HTTP = std::make_shared<HTTPClient>(o);
    standIn_.SetSite(Json{{"capabilities", Json::array({"site-polling-v1"})}, {"poll_interval_seconds", 10}});
  }
  ::sc::testing::StandInProcess standIn_;
};

TEST_F(PairedSetupServerTest, EnrollRefreshAndPollingChangesThroughTheCentralServer) {
  const Browser b = OpenPage();
  const Json enroll{{"server", standIn_.HTTPSOrigin()}, {"code", standIn_.IssueCode()}, {"name", "Site"}};
  auto enrolled = Send("POST", "/enroll", b, enroll.dump());
  ASSERT_EQ(enrolled.status, 200) << enrolled.body;
  EXPECT_EQ(enrolled.body, "{\"enrolled\":true}\n");
  EXPECT_FALSE(h_.rt->Identity().Token.empty());
  auto again = Send("POST", "/enroll", b, enroll.dump());
  EXPECT_EQ(again.status, 400);
  EXPECT_EQ(again.body,
            "{\"error\":\"this installation is already enrolled; revoke centrally before creating a new "
            "installation\"}\n");

  ASSERT_EQ(Send("POST", "/refresh", b).status, 200);
  const int64_t revision = h_.rt->Configuration().SiteRevision;

  // Fast polling is not offered: the central server refuses with 409, and
  // the page hears 409 with the server's text.
  auto fast = Send("POST", "/polling", b,
                   Json{{"poll_interval_seconds", 2}, {"revision", revision}, {"key", "k-fast"}}.dump());
  EXPECT_EQ(fast.status, 409);
  auto text = Json::parse(fast.body);
  EXPECT_EQ(text.size(), 1u);
  EXPECT_FALSE(text.value("error", "").empty()) << fast.body;
  // A stale revision: 412.
  auto stale = Send("POST", "/polling", b,
                    Json{{"poll_interval_seconds", 30}, {"revision", revision - 1}, {"key", "k-stale"}}.dump());
  EXPECT_EQ(stale.status, 412) << stale.body;

  auto saved = Send("POST", "/polling", b,
                    Json{{"poll_interval_seconds", 30}, {"revision", revision}, {"key", "k-30"}}.dump());
  EXPECT_EQ(saved.status, 200) << saved.body;
  EXPECT_EQ(saved.body, "{\"saved\":true}\n");
  std::lock_guard lock(h_.rt->mu);
  EXPECT_EQ(h_.rt->pollingStatusLocked().RequestedIntervalSeconds, 30);
}

// What the central server answers a polling save with reaches the page as
// a status that can carry the answer's JSON body: a refusal (4xx, 5xx)
// keeps its status, every other answer the collector did not expect is
// its own failed step, 502. Among them are the answers that may carry no
// body at all (1xx, 204, 304), also when they come from the refresh that
// follows an accepted change; the server lives through each.
TEST_F(PairedSetupServerTest, PollingAnswersOtherThanARefusalReachThePageAs502) {
  const Browser b = OpenPage();
  const Json enroll{{"server", standIn_.HTTPSOrigin()}, {"code", standIn_.IssueCode()}, {"name", "Site"}};
  ASSERT_EQ(Send("POST", "/enroll", b, enroll.dump()).status, 200);
  ASSERT_EQ(Send("POST", "/refresh", b).status, 200);
  const std::string id = h_.rt->Identity().SiteCollectorID;
  struct Case {
    std::string name;
    Json rules;
    int status;
    std::string error;  // the "error" text of the answer's body
    // Another text that may stand for it: an interim answer is one the
    // platform's HTTP client waits past (libcurl: the connection then
    // fails) or takes as the answer (WinHTTP under Wine).
    std::string otherError = "";
  };
  const auto polling = [](Json rule) {
    rule["route"] = "polling";
    return Json::array({rule});
  };
  const Case cases[] = {
      {"204", polling({{"status", 204}}), 502, "central server returned HTTP 204"},
      {"304", polling({{"status", 304}}), 502, "central server returned HTTP 304"},
      {"205", polling({{"status", 205}}), 502, "central server returned HTTP 205"},
      {"201 with a receipt",
       polling({{"status", 201},
                 {"body", Json{{"id", id}, {"revision", 99}, {"poll_interval_seconds", 30}}.dump()}}),
       502, "central server returned HTTP 201"},
      {"302 without a place to go", polling({{"status", 302}}), 502, "central server returned HTTP 302"},
      {"an interim 100, then the connection ends", polling({{"status", 100}, {"close", true}}), 502,
       "central server connection failed", "central server returned HTTP 100"},
      {"an interim 199, then the connection ends", polling({{"status", 199}, {"close", true}}), 502,
       "central server connection failed", "central server returned HTTP 199"},
      {"409, a refusal", polling({{"status", 409}, {"error", "conflict"}}), 409, "central server returned HTTP 409"},
      {"503, a refusal", polling({{"status", 503}, {"error", "busy"}}), 503, "central server returned HTTP 503"},
      // Last: the change is accepted and the site's revision moves on.
      {"the change accepted, then 204 for the configuration",
       Json::array({Json{{"route", "configuration"}, {"status", 204}}}), 502, "central server returned HTTP 204"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    standIn_.AddRules(c.rules);
    const Json save{{"poll_interval_seconds", 30},
                    {"revision", h_.rt->Configuration().SiteRevision},
                    {"key", "k-" + c.name}};
    auto r = Send("POST", "/polling", b, save.dump());
    ASSERT_TRUE(r.ok) << "no answer";
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_NE(r.head.find("Content-Type: application/json"), std::string::npos) << r.head;
    if (c.otherError.empty() || r.body != Json{{"error", c.otherError}}.dump() + "\n") {
      EXPECT_EQ(r.body, (Json{{"error", c.error}}.dump() + "\n"));
    }
    standIn_.ClearRules();
    EXPECT_EQ(::sc::testing::Get(port_, "/healthz").status, 200) << "the server goes on";
  }
  std::lock_guard lock(h_.rt->mu);
  EXPECT_EQ(h_.rt->pollingStatusLocked().RequestedIntervalSeconds, 30) << "the accepted change was recorded";
}

TEST_F(PairedSetupServerTest, FailedRefreshIs502) {
  const Browser b = OpenPage();
  const Json enroll{{"server", standIn_.HTTPSOrigin()}, {"code", standIn_.IssueCode()}, {"name", "Site"}};
  ASSERT_EQ(Send("POST", "/enroll", b, enroll.dump()).status, 200);
  standIn_.AddRules(Json::array({Json{{"route", "configuration"}, {"times", 0}, {"status", 500}, {"error", "x"}}}));
  auto r = Send("POST", "/refresh", b);
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(r.body, "configuration refresh failed\n");
}

// A POST as the page sends it, answered within `timeoutMs`.
::sc::testing::RawResponse PostWithin(int port, const std::string& host, const std::string& cookie,
                                      const std::string& nonce, const std::string& path, const std::string& body,
                                      int timeoutMs) {
  const std::string req = "POST " + path + " HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\nCookie: site_session=" +
                          cookie + "\r\nOrigin: http://" + host + "\r\nX-CSRF-Token: " + nonce +
                          "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                          "\r\n\r\n" + body;
  return ::sc::testing::SendRaw(port, req, timeoutMs);
}

// A change that cannot have the runtime's locks in time answers its
// failure once its time limit has passed, instead of tying up a worker of
// the server: a refresh that waits for the acquisition gate behind an
// acquisition that does not end, a polling save whose refresh waits the
// same way, and a release of retained records that waits for an upload in
// progress. Nothing is changed; once the locks are free the same routes
// succeed.
TEST_F(PairedSetupServerTest, ChangesThatCannotHaveTheRuntimesLocksInTimeAnswerTheirFailure) {
  const Browser b = OpenPage();
  const Json enroll{{"server", standIn_.HTTPSOrigin()}, {"code", standIn_.IssueCode()}, {"name", "Site"}};
  ASSERT_EQ(Send("POST", "/enroll", b, enroll.dump()).status, 200);
  ASSERT_EQ(Send("POST", "/refresh", b).status, 200);

  // Deadlines from here on pass only when the test moves this clock.
  ::sc::testing::ManualDeadlineClock clock;
  auto acquiring = h_.rt->acquisitionGate.Shared(Context::Background());
  ASSERT_TRUE(acquiring);
  auto uploading = h_.rt->uploadMu.Lock(Context::Background());
  ASSERT_TRUE(uploading);
  const Json site = standIn_.SetSite(Json{{"assignments", Json::array({::sc::testing::AssignmentJSON("a")})}});
  const int64_t revision = site.value("site_revision", int64_t{0});

  struct Case {
    std::string path;
    std::string body;
    std::function<bool()> waiting;
    int status;
    std::string answer;
  };
  auto gateWaited = [&] { return h_.rt->acquisitionGate.WaitingWriters() == 1; };
  const Case cases[] = {
      {"/refresh", "{}", gateWaited, 502, "configuration refresh failed\n"},
      {"/polling", Json{{"poll_interval_seconds", 30}, {"revision", revision}, {"key", "k-30"}}.dump(), gateWaited,
       502, "{\"error\":\"context deadline exceeded\"}\n"},
      {"/retry-quarantine", "{}", [&] { return h_.rt->uploadMu.Waiting() == 1; }, 503,
       "could not retry retained records\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // The client waits longer than the route may.
    auto answer = std::async(std::launch::async,
                             [&] { return PostWithin(port_, host_, b.cookie, b.nonce, c.path, c.body, 60'000); });
    ASSERT_TRUE(::sc::testing::WaitUntil(c.waiting, "the route waits for the runtime"));
    clock.Advance(LocalUI::kChangeLimit - std::chrono::nanoseconds(1));
    EXPECT_TRUE(c.waiting()) << "given up early";
    clock.Advance(std::chrono::nanoseconds(1));
    ASSERT_EQ(answer.wait_for(::sc::testing::kWaitBound), std::future_status::ready) << "no answer at the limit";
    const ::sc::testing::RawResponse r = answer.get();
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.answer);
  }
  EXPECT_TRUE(h_.rt->Assignments().empty()) << "nothing was applied";

  acquiring->Release();
  uploading->Release();
  EXPECT_EQ(Send("POST", "/refresh", b).status, 200);
  EXPECT_EQ(h_.rt->Assignments().size(), 1u);
  EXPECT_EQ(Send("POST", "/retry-quarantine", b).status, 200);
}

// Reads that keep the site busy: a read is answered once another read has
// begun after it, so at every moment some acquisition is reading and holds
// the acquisition gate; a read that no other follows within the reader's
// own limit of 1.5 s fails, as one to a controller that does not answer.
class RelayedReads {
 public:
  Status Read(const Context& ctx) {
    auto [limited, cancel] = WithTimeout(ctx, std::chrono::milliseconds(1500));
    DoneRegistration woken = limited.OnDone([this] {
      std::lock_guard lock(mu_);
      cv_.notify_all();
    });
    std::unique_lock lock(mu_);
    const uint64_t mine = ++begun_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return begun_ > mine || limited.Done(); });
    if (begun_ > mine) return Ok();
    return Fail(limited.Err());
  }
  uint64_t Begun() {
    std::lock_guard lock(mu_);
    return begun_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  uint64_t begun_ = 0;
};

// Assignment `id` polled every second at `port` of 127.0.0.1.
Json BusyAssignment(const std::string& id, int port) {
  Json a = ::sc::testing::AssignmentJSON(id, 1, 1);
  a["settings"]["port"] = port;
  return a;
}

// The worst case of a busy site, with the real runtime and the setup
// server: every endpoint always has a read in flight, so the acquisition
// gate is never free of readers. A change of the assignment list still
// applies within seconds of the operator's refresh, while collection goes
// on; refreshes from the page, more of them than the server has workers,
// all answer, and so does the health probe; the clock stays trusted.
TEST_F(PairedSetupServerTest, AListChangeAppliesWithinSecondsWhileEveryEndpointIsAlwaysBusy) {
  constexpr int kEndpoints = 4;
  constexpr int kPerEndpoint = 5;
  RelayedReads reads;
  h_.reader->onRead = [&](const Context& ctx, const Settings&, uint16_t) { return reads.Read(ctx); };
  // Real time: the scheduler and the acquisition clock read the system's.
  h_.rt->timeNow = nullptr;
  h_.rt->Clock = std::make_unique<Clock>();
  auto enrolled = h_.rt->Enroll(Context::Background(), standIn_.HTTPSOrigin(), standIn_.IssueCode(), "Site");
  ASSERT_TRUE(enrolled) << enrolled.error().text();
  Json list = Json::array();
  for (int e = 0; e < kEndpoints; ++e)
    for (int i = 0; i < kPerEndpoint; ++i)
      list.push_back(BusyAssignment("g" + std::to_string(e) + "-" + std::to_string(i), 15100 + e));
  standIn_.SetSite(Json{{"assignments", list}});
  auto refreshed = h_.rt->Refresh(Context::Background());
  ASSERT_TRUE(refreshed) << refreshed.error().text();
  ASSERT_TRUE(h_.rt->Clock->Status().Synchronized) << h_.rt->Clock->Status().Reason;

  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread run([&, ctx = ctx] { h_.rt->Run(ctx); });
  auto observed = [&](const std::string& id) {
    std::lock_guard lock(h_.rt->mu);
    return h_.rt->devices.contains(id);
  };
  EXPECT_TRUE(::sc::testing::WaitUntil(
      [&] { return reads.Begun() >= 200 && observed("g0-0") && observed("g3-4"); }, "collection under way"));

  // One new assignment on each endpoint.
  for (int e = 0; e < kEndpoints; ++e) list.push_back(BusyAssignment("new-" + std::to_string(e), 15100 + e));
  standIn_.SetSite(Json{{"assignments", list}});
  const Browser b = OpenPage();
  std::vector<std::future<::sc::testing::RawResponse>> refreshes;
  for (int i = 0; i < 5; ++i)
    refreshes.push_back(std::async(std::launch::async,
                                   [&] { return PostWithin(port_, host_, b.cookie, b.nonce, "/refresh", "{}", 30'000); }));
  // The probe goes out once the refreshes are done or hold every worker of
  // the server: one of them inside the refresh, the others waiting for it.
  ASSERT_TRUE(::sc::testing::WaitUntil(
      [&] {
        if (h_.rt->refreshMu.Waiting() >= 3) return true;
        for (auto& r : refreshes)
          if (r.wait_for(std::chrono::seconds(0)) != std::future_status::ready) return false;
        return true;
      },
      "the refreshes answered or all waiting"));
  const ::sc::testing::RawResponse health =
      ::sc::testing::SendRaw(port_, "GET /healthz HTTP/1.1\r\nHost: " + host_ + "\r\nConnection: close\r\n\r\n",
                             20'000);
  EXPECT_EQ(health.status, 200) << "the health probe did not answer while the refreshes were under way";
  for (auto& r : refreshes) {
    const ::sc::testing::RawResponse answer = r.get();
    EXPECT_EQ(answer.status, 200) << answer.head << answer.body;
  }
  EXPECT_EQ(h_.rt->Assignments().size(), list.size()) << "the list change was not applied";

  // Collection goes on: the new assignments are read, and so are the others
  // again.
  const uint64_t readsAtChange = reads.Begun();
  EXPECT_TRUE(::sc::testing::WaitUntil(
      [&] {
        for (int e = 0; e < kEndpoints; ++e)
          if (!observed("new-" + std::to_string(e))) return false;
        return reads.Begun() >= readsAtChange + 200;
      },
      "collection of the new list"));
  EXPECT_TRUE(h_.rt->Clock->Status().Synchronized) << h_.rt->Clock->Status().Reason;

  cancel();
  ::sc::testing::JoinWithin(run, "the runtime to stop");
}

// The update routes against a runtime of release v0.14.3 that can update
// itself (a fake applier stands in for the helper's start), paired with the
// stand-in, its update task waiting for manual requests only.
TEST_F(PairedSetupServerTest, TheUpdateRoutesDriveTheChecksOfARuntimeThatCanUpdateItself) {
  {
    std::lock_guard lock(h_.rt->mu);
    h_.rt->Version = "v0.14.3";
  }
  ASSERT_TRUE(h_.rt->Enroll(Context::Background(), standIn_.HTTPSOrigin(), standIn_.IssueCode(), "Site"));
  ::sc::testing::TempDir install;
  std::error_code ec;
  ASSERT_TRUE(std::filesystem::create_directory(std::filesystem::u8path(install.Join(".updates")), ec));
  std::mutex appliedMu;
  std::vector<UpdateCandidate> applied;
  h_.rt->installUpdateApplier(
      [&](const Context&, const UpdateCandidate& c) -> Status {
        std::lock_guard lock(appliedMu);
        applied.push_back(c);
        return Ok();
      },
      install.Join("site-collector"));
  const auto offered = ::sc::testing::OfferRelease(standIn_, "v0.15.0", std::string(UpdatePlatform()), 4096, 7);

  // The task: every wait ends only with a request; each wait asked for
  // means the check before it has ended.
  std::mutex waitsMu;
  std::condition_variable waitsCv;
  int waits = 0;
  h_.rt->updateWait = [&](const Context& ctx, Duration, Signal& requests) {
    {
      std::lock_guard lock(waitsMu);
      ++waits;
    }
    waitsCv.notify_all();
    return requests.Receive(ctx) ? UpdateWake::kRequest : UpdateWake::kStopped;
  };
  auto waited = [&](int n) {
    std::unique_lock lock(waitsMu);
    return waitsCv.wait_for(lock, ::sc::testing::kWaitBound, [&] { return waits >= n; });
  };
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread task([this, ctx = ctx] { h_.rt->runUpdates(ctx); });
  ASSERT_TRUE(waited(1));

  const Browser b = OpenPage();
  auto update = [&] {
    auto r = Send("GET", "/status", b);
    EXPECT_EQ(r.status, 200);
    return Json::parse(r.body)["update"];
  };
  Json u = update();
  EXPECT_EQ(u["state"], "idle");
  EXPECT_EQ(u["supported"], true);
  EXPECT_EQ(u["enabled"], true);
  EXPECT_EQ(u["current_version"], "v0.14.3");
  EXPECT_TRUE(u.contains("next_check_at"));

  auto off = Send("POST", "/updates/policy", b, R"({"enabled":false})");
  EXPECT_EQ(off.status, 200);
  EXPECT_EQ(off.body, R"({"supported":true,"enabled":false,"state":"disabled","current_version":"v0.14.3"})" "\n");

  auto check = Send("POST", "/updates/check", b, "{}");
  EXPECT_EQ(check.status, 202);
  EXPECT_EQ(check.body, "{\"checking\":true}\n");
  ASSERT_TRUE(waited(2));
  u = update();
  EXPECT_EQ(u["state"], "available") << u.dump();
  EXPECT_EQ(u["target_version"], "v0.15.0");
  EXPECT_TRUE(u.contains("last_checked_at"));
  EXPECT_FALSE(u.contains("next_check_at")) << "not scheduled while automatic updates are off";

  auto on = Send("POST", "/updates/policy", b, R"({"enabled":true})");
  EXPECT_EQ(on.status, 200);
  EXPECT_EQ(Json::parse(on.body)["state"], "available");
  // Held at the server, the next check is running: a second request is
  // refused with the runtime's text.
  standIn_.AddRules(Json::array({{{"route", "download"}, {"hold", true}}}));
  ASSERT_EQ(Send("POST", "/updates/check", b, "{}").status, 202);
  ASSERT_TRUE(::sc::testing::WaitUntil([&] { return standIn_.Received("downloads").size() == 1; }, "the download"));
  EXPECT_EQ(update()["state"], "downloading");
  auto busy = Send("POST", "/updates/check", b, "{}");
  EXPECT_EQ(busy.status, 409);
  EXPECT_EQ(busy.body, "{\"error\":\"a software update check is already running\"}\n");
  standIn_.Admin("POST", "/admin/release");
  ASSERT_TRUE(waited(3));
  u = update();
  EXPECT_EQ(u["state"], "applying");
  {
    std::lock_guard lock(appliedMu);
    ASSERT_EQ(applied.size(), 1u);
    EXPECT_EQ(applied[0].SHA256, offered.manifest.SHA256);
  }

  cancel();
  ::sc::testing::JoinWithin(task, "the update task to end");
  auto stopping = Send("POST", "/updates/check", b, "{}");
  EXPECT_EQ(stopping.status, 409);
  EXPECT_EQ(stopping.body, "{\"error\":\"the collector is stopping; reopen setup after it restarts\"}\n");
}

}  // namespace
}  // namespace sc
