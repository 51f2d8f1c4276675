/*
 * Exercises TCP connections over real loopback sockets: transfer, deadlines, closing from another
 * thread, dialling and accepting, plus the canonical form of IP addresses. Cases on an open
 * connection start from a helper that listens, dials and accepts on one thread and returns both
 * ends with their listener. Cases about ending a blocked call run it on a second thread, check
 * that it is still blocked, close the connection and join the thread before reading its result.
 * Errors are compared by kind, and by text where the wording matters.
 */
#include "platform/tcp.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

#include <fmt/core.h>

#include "testing/wait.h"

namespace sc {
namespace {

using namespace std::chrono_literals;

struct Pair {
  std::unique_ptr<TcpListener> listener;
  std::shared_ptr<Conn> client;
  std::shared_ptr<Conn> server;
};

// Port 0 lets the system pick a free port, and Address() then gives the real one to dial. Dialling
// before accepting works on one thread because the system completes the connection while it waits
// in the listener's queue.
Pair Connect() {
  Pair p;
  auto l = TcpListener::Listen("127.0.0.1:0");
  EXPECT_TRUE(l) << l.error().text();
  p.listener = std::move(*l);
  auto c = DialTCP(Context::Background(), "tcp", p.listener->Address());
  EXPECT_TRUE(c) << c.error().text();
  p.client = *c;
  auto s = p.listener->Accept(Context::Background());
  EXPECT_TRUE(s) << s.error().text();
  p.server = *s;
  return p;
}

std::vector<uint8_t> Bytes(std::string_view s) { return {s.begin(), s.end()}; }

// A port on 127.0.0.1 with nothing listening.
uint16_t ClosedPort() {
  // The system hands out a free port, which is noted before the listener is closed. Dialling it
  // afterwards is refused.
  auto l = TcpListener::Listen("127.0.0.1:0");
  uint16_t port = (*l)->Port();
  (*l)->Close();
  return port;
}

TEST(TcpTest, BytesFlowBothWays) {
  auto p = Connect();
  EXPECT_EQ(p.client->RemoteAddress(), p.listener->Address());
  // Each end must name the other as that one names itself, so the addresses are compared
  // crosswise.
  EXPECT_EQ(p.server->RemoteAddress(), p.client->LocalAddress());
  ASSERT_TRUE(WriteAll(*p.client, Bytes("request")));
  std::vector<uint8_t> got(7);
  ASSERT_TRUE(ReadFull(*p.server, got));
  EXPECT_EQ(got, Bytes("request"));
  ASSERT_TRUE(WriteAll(*p.server, Bytes("answer")));
  got.resize(6);
  ASSERT_TRUE(ReadFull(*p.client, got));
  EXPECT_EQ(got, Bytes("answer"));
}

TEST(TcpTest, ReadFullDistinguishesCleanAndPartialEnd) {
  auto p = Connect();
  ASSERT_TRUE(WriteAll(*p.server, Bytes("abc")));
  p.server->Close();
  std::vector<uint8_t> buf(5);
  // Three of the five bytes arrive before the stream ends, so the read was cut off in the middle:
  // errUnexpectedEOF. The next call gets no byte at all, which is the clean end, errEOF.
  auto partial = ReadFull(*p.client, buf);
  ASSERT_FALSE(partial);
  EXPECT_EQ(partial.error(), errUnexpectedEOF);
  auto clean = ReadFull(*p.client, buf);
  ASSERT_FALSE(clean);
  EXPECT_EQ(clean.error(), errEOF);
}

TEST(TcpTest, ReadPastDeadlineTimesOut) {
  auto p = Connect();
  ASSERT_TRUE(p.client->SetDeadline(SteadyClock::now() + 30ms));
  uint8_t b;
  auto r = p.client->Read({&b, 1});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(errIOTimeout)) << r.error().text();
  EXPECT_TRUE(IsTimeout(r.error()));
  // The text must name the operation and the cause, while callers can test the kind with Is or
  // IsTimeout.
  EXPECT_NE(r.error().text().find("read tcp "), std::string::npos) << r.error().text();
  EXPECT_NE(r.error().text().find(": i/o timeout"), std::string::npos) << r.error().text();

  // A past deadline fails at once, also for writes; clearing it restores
  // normal operation.
  ASSERT_TRUE(p.client->SetDeadline(SteadyClock::now() - 1s));
  auto w = p.client->Write(Bytes("x"));
  ASSERT_FALSE(w);
  EXPECT_TRUE(w.error().Is(errIOTimeout));
  ASSERT_TRUE(p.client->SetDeadline(std::nullopt));
  ASSERT_TRUE(WriteAll(*p.client, Bytes("x")));
  // The byte that arrives is the one written after the deadline was cleared.
  ASSERT_TRUE(ReadFull(*p.server, {&b, 1}));
}

// Runs `op` on another thread and, once it has stayed blocked for a while
// (not merely not yet started), closes `conn` from this one: `op` must end
// with the close.
void ExpectCloseEnds(Conn& conn, std::string_view what, const std::function<Status()>& op) {
  Status r;
  std::atomic<bool> returned{false};
  std::thread t([&] {
    // The result is stored before the flag is set, and the caller reads it only after the join, so
    // the two threads never touch it at once.
    r = op();
    returned = true;
  });
  // The wait is expected to fail: if op had returned within 50 ms, it would have ended for some
  // reason other than the close.
  EXPECT_FALSE(testing::WaitUntil([&] { return returned.load(); }, fmt::format("the {} to return", what), 50ms));
  conn.Close();
  testing::JoinWithin(t, fmt::format("the blocked {} to end on Close", what));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(errClosedConn)) << r.error().text();
}

TEST(TcpTest, CloseFromAnotherThreadEndsBlockedRead) {
  auto p = Connect();
  uint8_t b;
  // No deadline: only Close can end it.
  ExpectCloseEnds(*p.client, "read", [&]() -> Status {
    SC_TRY(p.client->Read({&b, 1}));
    return Ok();
  });
  // Later calls fail the same way, and Close stays harmless.
  EXPECT_TRUE(p.client->Read({&b, 1}).error().Is(errClosedConn));
  // Setting a deadline on a closed connection is an error too, so it cannot seem to bring the
  // connection back.
  EXPECT_TRUE(p.client->SetDeadline(std::nullopt).error().Is(errClosedConn));
  p.client->Close();
  // The peer sees the stream end.
  EXPECT_EQ(p.server->Read({&b, 1}).error(), errEOF);
}

TEST(TcpTest, CloseFromAnotherThreadEndsBlockedWrite) {
  auto p = Connect();
  // The server never reads: once both sides' buffers are full the write
  // waits for room that never comes.
  const std::vector<uint8_t> big(64 << 20, 'x');
  ExpectCloseEnds(*p.client, "write", [&] { return WriteAll(*p.client, big); });
}

// A read right after a write is the wait for the peer's answer; it takes
// the answer however late within the deadline, ends at the deadline, and
// ends on a close.
TEST(TcpTest, WaitForAnAnswerEndsWithTheAnswerTheDeadlineOrAClose) {
  {
    auto p = Connect();
    ASSERT_TRUE(p.client->SetDeadline(SteadyClock::now() + 5s));
    ASSERT_TRUE(WriteAll(*p.client, Bytes("ask")));
    // The answer comes after 250 ms, well within the 5 s deadline, so a read that gave up early
    // would fail here.
    std::thread late([&] {
      std::this_thread::sleep_for(250ms);
      (void)WriteAll(*p.server, Bytes("late"));
    });
    std::vector<uint8_t> got(4);
    auto r = ReadFull(*p.client, got);
    // The thread is joined before any assertion can leave the block, since destroying a thread
    // that is still joinable ends the program.
    late.join();
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(got, Bytes("late"));
  }
  {
    auto p = Connect();
    // The deadline is kept in a variable so that the end of the wait can be compared with it:
    // waking even slightly early is a failure.
    const SteadyTime deadline = SteadyClock::now() + 250ms;
    ASSERT_TRUE(p.client->SetDeadline(deadline));
    ASSERT_TRUE(WriteAll(*p.client, Bytes("ask")));
    uint8_t b;
    auto r = p.client->Read({&b, 1});
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(errIOTimeout)) << r.error().text();
    EXPECT_GE(SteadyClock::now(), deadline) << "the wait ended before its deadline";
  }
  {
    auto p = Connect();
    ASSERT_TRUE(WriteAll(*p.client, Bytes("ask")));
    uint8_t b;
    // No deadline is set in this block, so the close alone can end the read.
    ExpectCloseEnds(*p.client, "wait for an answer", [&]() -> Status {
      SC_TRY(p.client->Read({&b, 1}));
      return Ok();
    });
  }
}

TEST(TcpTest, CloseAfterDeadlineReadsAsTimeout) {
  // A Context that ends at its deadline closes the connection from its
  // timer thread; the blocked read reports the time-out, not the close.
  auto p = Connect();
  auto [ctx, cancel] = WithTimeout(Context::Background(), 30ms);
  // Connection and context share one deadline, so the socket's time-out and the close from the
  // timer race. Whichever comes first, the error must be the time-out.
  ASSERT_TRUE(p.client->SetDeadline(ctx.Deadline()));
  // The handler holds its own shared pointer, so the connection is still there when the timer runs
  // it.
  auto reg = ctx.OnDone([c = p.client] { c->Close(); });
  uint8_t b;
  auto r = p.client->Read({&b, 1});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(errIOTimeout)) << r.error().text();
}

TEST(TcpTest, WriteAllReportsShortWrite) {
  struct Stuck final : Conn {
    Result<size_t> Read(std::span<uint8_t>) override { return Fail(errEOF); }
    // A write that succeeds with 0 bytes makes no progress. WriteAll must give up with an error
    // here, as trying again would loop for ever.
    Result<size_t> Write(std::span<const uint8_t>) override { return 0; }
    Status SetDeadline(std::optional<SteadyTime>) override { return Ok(); }
    void Close() override {}
    std::string LocalAddress() const override { return ""; }
    std::string RemoteAddress() const override { return ""; }
  } stuck;
  auto s = WriteAll(stuck, Bytes("x"));
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error(), errShortWrite);
  EXPECT_EQ(s.error().text(), "short write");
}

TEST(TcpTest, DialRefusedNamesAddressAndCause) {
  const std::string address = fmt::format("127.0.0.1:{}", ClosedPort());
  auto c = DialTCP(Context::Background(), "tcp", address);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().text(), fmt::format("dial tcp {}: connect: connection refused", address));
}

TEST(TcpTest, DialUnderEndedContextFailsWithItsError) {
  auto l = TcpListener::Listen("127.0.0.1:0");
  ASSERT_TRUE(l);
  // The listener is up and would take the connection, so the ended context is the only reason for
  // the dial to fail.
  auto [canceled, cancel] = WithCancel(Context::Background());
  cancel();
  auto c = DialTCP(canceled, "tcp", (*l)->Address());
  ASSERT_FALSE(c);
  EXPECT_TRUE(c.error().Is(errCanceled)) << c.error().text();

  // A deadline that has already passed gives a different error from a cancel, so callers can tell
  // the two apart.
  auto [expired, cancel2] = WithDeadline(Context::Background(), SteadyClock::now() - 1ms);
  c = DialTCP(expired, "tcp", (*l)->Address());
  ASSERT_FALSE(c);
  EXPECT_TRUE(c.error().Is(errDeadlineExceeded)) << c.error().text();
}

TEST(TcpTest, DialBracketedIPv6Loopback) {
  auto l = TcpListener::Listen("[::1]:0");
  if (!l) GTEST_SKIP() << "no IPv6 loopback: " << l.error().text();
  auto c = DialTCP(Context::Background(), "tcp", (*l)->Address());
  ASSERT_TRUE(c) << c.error().text();
  EXPECT_EQ((*c)->RemoteAddress(), (*l)->Address());
}

TEST(TcpTest, DialRefusesMalformedAddresses) {
  struct Case {
    std::string address;
    std::string error;
  };
  // In "::1:502" the last colon could belong to the address or the port, so an IPv6 address needs
  // brackets. The expected texts are complete and lack the "dial tcp" prefix that a refused
  // connection has.
  for (const auto& c : std::vector<Case>{
           {"127.0.0.1", "address 127.0.0.1: missing port in address"},
           {"::1:502", "address ::1:502: too many colons in address"},
           {"[::1:502", "address [::1:502: missing ']' in address"},
       }) {
    auto r = DialTCP(Context::Background(), "tcp", c.address);
    ASSERT_FALSE(r) << c.address;
    EXPECT_EQ(r.error().text(), c.error);
  }
}

TEST(TcpTest, AcceptEndsWithContextOrClose) {
  auto l = TcpListener::Listen("127.0.0.1:0");
  ASSERT_TRUE(l);
  auto [ctx, cancel] = WithTimeout(Context::Background(), 20ms);
  // An Accept that ends with its context leaves the listener usable: the second Accept below waits
  // on the same one.
  auto r = (*l)->Accept(ctx);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(errDeadlineExceeded)) << r.error().text();

  std::atomic<bool> returned{false};
  std::thread acceptor([&] {
    r = (*l)->Accept(Context::Background());
    returned = true;
  });
  EXPECT_FALSE(testing::WaitUntil([&] { return returned.load(); }, "Accept to return", 20ms));
  (*l)->Close();
  testing::JoinWithin(acceptor, "the blocked Accept to end on Close");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(errClosedConn)) << r.error().text();
}

TEST(TcpTest, CanonicalIP) {
  struct Case {
    std::string in;
    std::optional<std::string> out;
  };
  // The longest run of zero groups is shortened: 2001:db8:0:1:0:0:0:1 has runs of one and three,
  // and the run of three becomes "::". Host names and incomplete addresses such as 1.2.3 give
  // nullopt.
  for (const auto& c : std::vector<Case>{
           {"192.168.1.10", "192.168.1.10"},
           {"2001:DB8:0:0:0:0:0:1", "2001:db8::1"},
           {"2001:db8:0:1:0:0:0:1", "2001:db8:0:1::1"},
           {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},  // one zero group is not compressed
           {"0:0:0:0:0:0:0:1", "::1"},
           {"::ffff:10.0.0.1", "::ffff:10.0.0.1"},
           {"controller-7.site", std::nullopt},
           {"1.2.3", std::nullopt},
           {"", std::nullopt},
       }) {
    EXPECT_EQ(CanonicalIP(c.in), c.out) << c.in;
  }
}

}  // namespace
}  // namespace sc
