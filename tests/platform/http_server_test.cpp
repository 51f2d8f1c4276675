/*
 * Runs a real HTTPServer on loopback and checks what a raw client sees: status, head, body, and
 * when the connection closes. The fixture listens on a port the system picks, runs Serve on its
 * own thread and leaves the port for the clients. Handlers therefore run off the test's thread, so
 * what they share with it is atomic, locked, latched, or read only after the answer has arrived.
 * Shutdown has to come before the serving thread is joined, and TearDown does both for a test that
 * has not. The listener's own test needs no server.
 */
#include "platform/http_server.h"

#include <atomic>
#include <functional>
#include <stdexcept>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "testing/http_client.h"
#include "testing/wait.h"

namespace sc {
namespace {

using namespace std::chrono_literals;

// The server is built on *listener_, so listener_ is declared first and destroyed last. The
// serving thread must be joined before the fixture goes, since destroying a joinable std::thread
// ends the process.
class HTTPServerTest : public ::testing::Test {
 protected:
  // The socket listens before the thread starts, so a client may connect as soon as this returns.
  // A failed ASSERT leaves only this function, not the test that called it.
  void Start(HTTPHandler handler, HTTPServerLimits limits = {}) {
    auto l = HTTPListener::Listen("127.0.0.1:0");
    ASSERT_TRUE(l) << l.error().text();
    listener_ = std::move(*l);
    const std::string addr = listener_->Address();
    port_ = std::stoi(addr.substr(addr.rfind(':') + 1));
    server_ = std::make_unique<HTTPServer>(*listener_, std::move(handler), limits);
    // serveResult_ is written on this thread; read it only after serving_ has been joined.
    serving_ = std::thread([this] { serveResult_ = server_->Serve(); });
  }

  // May be called again, or after a Start that failed: without a joinable thread it returns before
  // touching server_, which may be null. Shutdown comes first because the join waits for Serve to
  // return.
  void Stop(Duration grace = 5s) {
    if (!serving_.joinable()) return;
    server_->Shutdown(grace);
    serving_.join();
  }

  void TearDown() override { Stop(); }

  std::unique_ptr<HTTPListener> listener_;
  std::unique_ptr<HTTPServer> server_;
  std::thread serving_;
  Error serveResult_;
  int port_ = 0;
};

TEST_F(HTTPServerTest, ServesRequestWithHeadersBodyAndPeer) {
  HTTPRequest seen;
  Start([&](const HTTPRequest& req, HTTPResponse& res) {
    // Copied whole, because the test looks at the request after the handler has returned.
    seen = req;
    res.status = 201;
    res.SetHeader("Content-Type", "application/json");
    res.body = "{\"ok\":true}\n";
  });
  auto r = testing::SendRaw(port_,
                            "POST /things?x=1 HTTP/1.1\r\nHost: a:1\r\nX-Mixed: Value\r\nContent-Length: 5\r\n"
                            "Connection: close\r\n\r\nhello");
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.status, 201);
  EXPECT_EQ(r.body, "{\"ok\":true}\n");
  EXPECT_EQ(seen.method, "POST");
  EXPECT_EQ(seen.path, "/things");
  EXPECT_EQ(seen.target, "/things?x=1");
  // Sent as "X-Mixed" and looked up in lower case, so names match whatever their case.
  EXPECT_EQ(seen.Header("x-mixed"), "Value");
  EXPECT_EQ(seen.body, "hello");
  // rfind with position 0 is a "starts with" test; the client's own port, which varies, follows
  // the colon.
  EXPECT_EQ(seen.peer.rfind("127.0.0.1:", 0), 0u) << seen.peer;
}

TEST_F(HTTPServerTest, RefusesOversizedHeadersAndBodies) {
  HTTPServerLimits limits;
  limits.maxBodyBytes = 16;
  std::atomic<int> handled{0};
  Start([&](const HTTPRequest&, HTTPResponse&) { ++handled; }, limits);
  // 17000 bytes in one value put the head over the 16384 allowed; below, a body of 17 bytes is one
  // over the limit of 16.
  const std::string big(17000, 'a');
  auto r = testing::SendRaw(port_, "GET / HTTP/1.1\r\nHost: h\r\nX-Big: " + big + "\r\n\r\n");
  EXPECT_EQ(r.status, 431);
  auto b = testing::SendRaw(port_, "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 17\r\n\r\n" + std::string(17, 'b'));
  EXPECT_EQ(b.status, 413);
  // Checked before the next request, which does reach the handler and would raise the count.
  EXPECT_EQ(handled, 0);
  // The whole head comes to 16055 bytes: 16000 of value and 55 for the request line, names and
  // line ends.
  auto ok = testing::SendRaw(port_, "GET / HTTP/1.1\r\nHost: h\r\nX-Fit: " + std::string(16000, 'a') +
                                        "\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(ok.status, 200) << "headers within 16384 bytes are accepted";
}

// Each time limit counts from where it should, and the server itself hangs
// up when it passes: the close is observed, and when. The limits are the
// production ones scaled down (5 s header, 10 s request, 30 s idle become
// 1 s, 2 s and 3 s) so that the cases run in a few seconds; every case runs
// on its own connection at the same time.
TEST_F(HTTPServerTest, TimeLimitsCountFromTheConnectionOrTheRequestsFirstByte) {
  using std::chrono::milliseconds;
  HTTPServerLimits limits;
  limits.headerTimeout = 1s;
  limits.requestTimeout = 2s;
  limits.idleTimeout = 3s;
  Start([](const HTTPRequest&, HTTPResponse& res) { res.body = "ok"; }, limits);
  const std::string request = "GET / HTTP/1.1\r\nHost: h\r\n\r\n";
  // The client's own schedule: until its next step it reads, so that a close
  // is seen when it happens, and it takes no further step once closed.
  auto at = [](testing::RawConnection& c, milliseconds t) { return c.ReadUntil(c.start() + t); };
  // One client's script and what it should see. Responses are counted as well as the close, so a
  // connection that ends on time but was served wrongly still fails.
  struct Case {
    const char* name;
    std::function<void(testing::RawConnection&)> drive;  // what the client does, then it waits
    milliseconds closedAt;  // from the connection's start
    int served;             // responses before the close
  };
  // Each closing time is the moment a limit started plus that limit. The body that stops halfway
  // has a complete head but 5 of its 10 bytes, so the 2 s request limit ends it, not the header
  // limit.
  const std::vector<Case> cases = {
      {"nothing sent", [](auto&) {}, 1000ms, 0},
      {"one byte just before the header limit, then silence",
       [&](auto& c) {
         // The byte does not restart the limit: the close is due at 1000 ms, not at 1900 ms.
         if (at(c, 900ms)) c.Send("G");
       },
       1000ms, 0},
      {"a header dripped a byte every 150 ms",
       [&](auto& c) {
         // Byte i goes out at 150 * i ms, so the seventh, at 900 ms, is the last before the limit.
         // The request has 27 bytes, so even all 12 would not complete it. At the step for 1050 ms
         // the client finds the connection closed and stops.
         for (int i = 0; i < 12; ++i) {
           if (!at(c, milliseconds(150 * i)) || !c.Send(request.substr(static_cast<size_t>(i), 1))) return;
         }
       },
       1000ms, 0},
      {"a body that stops halfway",
       [&](auto& c) { c.Send("POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 10\r\n\r\nhalf."); }, 2000ms, 0},
      {"a kept-alive connection idle past the header limit, then a second request",
       [&](auto& c) {
         // The second request goes out at 2000 ms, past the 1000 ms header limit, and is still
         // answered. The 3000 ms idle limit then starts anew, which gives 5000 ms and two
         // responses.
         c.Send(request);
         if (at(c, 2000ms)) c.Send(request);
       },
       2000ms + 3000ms, 2},
      {"a later request's header limit counts from its first byte",
       [&](auto& c) {
         // The "G" at 2000 ms starts a header limit of 1000 ms, so the close is due at 3000 ms,
         // with only the first request answered.
         c.Send(request);
         if (at(c, 2000ms)) c.Send("G");
       },
       3000ms, 1},
  };
  std::vector<std::thread> clients;
  for (const Case& c : cases) {
    // Captures c by reference, which holds because cases outlives the joins below. A failed ASSERT
    // in here ends this client alone.
    clients.emplace_back([this, &c] {
      testing::RawConnection conn(port_);
      ASSERT_TRUE(conn.connected()) << c.name;
      c.drive(conn);
      // Waits 5 s longer than expected, so that a late close is reported as late and not as
      // missing.
      const auto closed = conn.AwaitClose(c.closedAt + 5s);
      ASSERT_TRUE(closed.has_value()) << c.name << ": the server never hung up";
      // A close due at 1000 ms passes from 995 ms to 1500 ms.
      EXPECT_GE(*closed, c.closedAt - 5ms) << c.name << ": closed before its limit";
      EXPECT_LE(*closed, c.closedAt + 500ms) << c.name << ": closed late";
      EXPECT_EQ(testing::CountResponses(conn.received()), c.served) << c.name;
    });
  }
  for (auto& t : clients) testing::JoinWithin(t, "a client");
}

TEST_F(HTTPServerTest, ShutdownWaitsForRequestsInProgress) {
  // inHandler tells the test that the request is in progress; release keeps it there until the
  // test has seen Shutdown wait.
  testing::Latch inHandler, release;
  Start([&](const HTTPRequest&, HTTPResponse& res) {
    inHandler.Open();
    EXPECT_TRUE(release.Wait("the test to release the handler"));
    res.body = "done";
  });
  testing::RawResponse r;
  std::thread client([&] { r = testing::Get(port_, "/slow"); });
  ASSERT_TRUE(inHandler.Wait("the request to reach the handler"));
  std::atomic<bool> stopped{false};
  // Shutdown blocks, so it runs on its own thread while the test watches the flag. Its 5 s grace
  // is far longer than the 100 ms watched below, so the grace cannot end the wait first.
  std::thread stopper([&] {
    server_->Shutdown(5s);
    stopped = true;
  });
  // Here running out of time is the pass: the flag must still be unset after 100 ms.
  EXPECT_FALSE(testing::WaitUntil([&] { return stopped.load(); }, "Shutdown to return", 100ms))
      << "Shutdown returned while a request was in progress";
  // Has to come before the joins, since Shutdown, Serve and the client all wait for this handler.
  release.Open();
  testing::JoinWithin(stopper, "Shutdown");
  // Joined here and not through Stop, so that serveResult_ can be read below; TearDown then finds
  // nothing left to join.
  testing::JoinWithin(serving_, "Serve to return");
  testing::JoinWithin(client, "the client");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "done");
  EXPECT_TRUE(Is(serveResult_, errServerClosed));
  // The listening socket is still open (the test has not closed it), so a
  // connection is made, but the stopped server never answers it.
  testing::RawConnection late(port_);
  ASSERT_TRUE(late.connected());
  late.Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_FALSE(late.ReadResponse(300ms).ok) << "a stopped server still serves";
}

TEST_F(HTTPServerTest, ShutdownGraceEndsRequestContexts) {
  testing::Latch inHandler;
  std::atomic<bool> sawCancel{false};
  Start([&](const HTTPRequest& req, HTTPResponse&) {
    inHandler.Open();
    // Blocks until the request's context ends. A true result means it was cancelled, not that the
    // bound ran out.
    sawCancel = req.context.WaitFor(testing::kWaitBound);
  });
  std::thread client([&] { testing::Get(port_, "/stuck"); });
  ASSERT_TRUE(inHandler.Wait("the request to reach the handler"));
  const auto start = SteadyClock::now();
  // The handler does not return by itself, so the 100 ms grace has to pass and end its context
  // before Serve can finish.
  Stop(100ms);
  EXPECT_LT(SteadyClock::now() - start, 5s);
  testing::JoinWithin(client, "the client");
  EXPECT_TRUE(sawCancel);
}

TEST_F(HTTPServerTest, ConnectionsBeyondTheLimitAreClosedAndLoggedOnce) {
  HTTPServerLimits limits;
  limits.maxConnections = 3;
  std::mutex logMu;
  std::vector<std::string> logged;
  limits.log = [&](const std::string& line) {
    std::lock_guard lock(logMu);
    logged.push_back(line);
  };
  Start([](const HTTPRequest&, HTTPResponse& res) { res.body = "ok"; }, limits);
  std::vector<std::unique_ptr<testing::RawConnection>> held;
  for (int i = 0; i < 3; ++i) {
    held.push_back(std::make_unique<testing::RawConnection>(port_));
    // Served, and kept open.
    ASSERT_TRUE(held.back()->Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n"));
    // Reading the answer proves that the server has taken this connection, so all three count as
    // open before the extra ones arrive.
    ASSERT_EQ(held.back()->ReadResponse(5s).status, 200);
  }
  // Two extra connections, because the second one shows that the log line is not repeated.
  for (int i = 0; i < 2; ++i) {
    testing::RawConnection extra(port_);
    extra.Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
    ASSERT_TRUE(extra.AwaitClose(5s).has_value()) << "a connection beyond the limit is closed";
    EXPECT_EQ(testing::CountResponses(extra.received()), 0);
  }
  {
    // The lock is held for this block only: the server's threads take the same mutex to log, and
    // the test goes on to use the server.
    std::lock_guard lock(logMu);
    ASSERT_EQ(logged.size(), 1u) << "logged once, not per connection";
    EXPECT_EQ(logged[0], "http: 3 connections open; closing new ones until some end");
  }
  held.pop_back();  // one ends: room for the next
  // Tried repeatedly, because the server may notice the closed connection a little after the
  // client has dropped it.
  ASSERT_TRUE(testing::WaitUntil([&] { return testing::Get(port_, "/").status == 200; },
                                 "a new connection to be served once one has ended"));
}

// A handler that fails in any way (it throws, or sets a status that is no
// final status, or a header the library cannot write) costs its own
// request and connection, nothing more: the answer is 500 with the
// server's own headers, the connection closes without reading what was
// sent behind the request, the fault is logged, and the one worker goes on
// serving.
TEST_F(HTTPServerTest, AHandlersFaultIsAnswered500AndClosesOnlyItsConnection) {
  // The path picks the fault in the handler, act commits it, and logged is the exact line expected
  // for it.
  struct Fault {
    const char* path;
    std::function<void(HTTPResponse&)> act;
    const char* logged;
  };
  // The statuses all lie outside 200 to 599. "/throws-late" fills in a whole answer before it
  // throws, so the test can see that none of it is sent.
  const std::vector<Fault> faults = {
      {"/throws", [](HTTPResponse&) { throw std::runtime_error("boom"); },
       "http: handler failed on GET /throws: boom"},
      {"/throws-other", [](HTTPResponse&) { throw 42; }, "http: handler failed on GET /throws-other: unknown exception"},
      {"/throws-late",
       [](HTTPResponse& res) {
         res.status = 200;
         res.SetHeader("X-Half", "done");
         res.body = "half";
         throw std::logic_error("late");
       },
       "http: handler failed on GET /throws-late: late"},
      {"/continue", [](HTTPResponse& res) { res.status = 100; }, "http: handler answered status 100 on GET /continue"},
      {"/switching",
       [](HTTPResponse& res) {
         res.status = 101;
         res.body = "{}";
       },
       "http: handler answered status 101 on GET /switching"},
      {"/zero", [](HTTPResponse& res) { res.status = 0; }, "http: handler answered status 0 on GET /zero"},
      {"/negative", [](HTTPResponse& res) { res.status = -204; }, "http: handler answered status -204 on GET /negative"},
      {"/600", [](HTTPResponse& res) { res.status = 600; }, "http: handler answered status 600 on GET /600"},
      {"/1204", [](HTTPResponse& res) { res.status = 1204; }, "http: handler answered status 1204 on GET /1204"},
      {"/huge-header", [](HTTPResponse& res) { res.SetHeader("X-Huge", std::string(70000, 'h')); },
       "http: response 200 could not be formed: field value too large"},
  };
  HTTPServerLimits limits;
  limits.workers = 1;  // a worker lost to a fault would leave none
  limits.responseHeaders = {{"X-Server-Own", "yes"}};
  std::mutex logMu;
  std::vector<std::string> logged;
  limits.log = [&](const std::string& line) {
    std::lock_guard lock(logMu);
    logged.push_back(line);
  };
  Start(
      [&](const HTTPRequest& req, HTTPResponse& res) {
        // A path that names no fault, such as "/", falls through to "fine".
        for (const Fault& f : faults)
          if (req.path == f.path) return f.act(res);
        res.body = "fine";
      },
      limits);
  for (const Fault& f : faults) {
    SCOPED_TRACE(f.path);
    testing::RawConnection conn(port_);
    ASSERT_TRUE(conn.connected());
    // Both requests go out in one write, so the second is already on its way when the first one
    // fails.
    ASSERT_TRUE(conn.Send(std::string("GET ") + f.path + " HTTP/1.1\r\nHost: h\r\n\r\nGET / HTTP/1.1\r\nHost: h\r\n\r\n"));
    auto r = conn.ReadResponse(5s);
    ASSERT_TRUE(r.ok) << "no answer";
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body, "500 Internal Server Error\n");
    EXPECT_NE(r.head.find("X-Server-Own: yes"), std::string::npos) << r.head;
    EXPECT_EQ(r.head.find("X-Half"), std::string::npos) << "nothing of the failed answer is sent: " << r.head;
    ASSERT_TRUE(conn.AwaitClose(5s).has_value()) << "the connection stays open";
    // ReadResponse has taken the 500 out of the received bytes, so any response counted here would
    // answer the second request.
    EXPECT_EQ(testing::CountResponses(conn.received()), 0) << "the request behind it was answered";
    std::lock_guard lock(logMu);
    ASSERT_FALSE(logged.empty());
    EXPECT_EQ(logged.back(), f.logged);
  }
  // With a single worker, this answer proves that it survived every fault.
  auto after = testing::Get(port_, "/");
  EXPECT_EQ(after.status, 200);
  EXPECT_EQ(after.body, "fine");
  std::lock_guard lock(logMu);
  EXPECT_EQ(logged.size(), faults.size()) << "one line per fault";
}

// A 204 or 304 has no body, whatever the handler put there: the answer
// goes out without one and without a length, and the connection is kept
// for the next request.
TEST_F(HTTPServerTest, NoContentAndNotModifiedGoWithoutTheHandlersBody) {
  Start([](const HTTPRequest& req, HTTPResponse& res) {
    // The path names the status to answer: "/204" gives 204.
    res.status = std::stoi(req.path.substr(1));
    res.SetHeader("Content-Type", "application/json");
    res.body = "{\"error\":\"a body that may not be sent\"}\n";
  });
  testing::RawConnection conn(port_);
  ASSERT_TRUE(conn.connected());
  // All three use one connection, so a body byte wrongly sent after a 204 or 304 would upset the
  // next answer. 200 comes last and shows that the same handler's body does go out where one is
  // allowed.
  for (const char* status : {"204", "304", "200"}) {
    SCOPED_TRACE(status);
    ASSERT_TRUE(conn.Send(std::string("GET /") + status + " HTTP/1.1\r\nHost: h\r\n\r\n"));
    auto r = conn.ReadResponse(5s);
    ASSERT_TRUE(r.ok) << "no answer; so far: " << conn.received();
    EXPECT_EQ(r.status, std::stoi(status));
    if (r.status == 200) {
      EXPECT_EQ(r.body, "{\"error\":\"a body that may not be sent\"}\n");
    } else {
      EXPECT_EQ(r.head.find("Content-Length"), std::string::npos) << r.head;
      EXPECT_EQ(r.head.find("Transfer-Encoding"), std::string::npos) << r.head;
      EXPECT_EQ(conn.received(), "") << "bytes after the head";
    }
  }
}

TEST(HTTPListenerTest, SecondListenerOnBusyPortFails) {
  auto a = HTTPListener::Listen("127.0.0.1:0");
  ASSERT_TRUE(a);
  // Address() holds the port the system chose for the first listener, which is still open, so this
  // asks for exactly the one in use.
  auto b = HTTPListener::Listen((*a)->Address());
  ASSERT_FALSE(b);
  EXPECT_NE(b.error().text().find("listen tcp"), std::string::npos) << b.error().text();
}

}  // namespace
}  // namespace sc
