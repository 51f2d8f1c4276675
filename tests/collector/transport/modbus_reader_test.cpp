/*
 * Runs ModbusReader over real loopback TCP connections to simulated controllers and checks its
 * answers, refusals, connection pool, time limits and transaction counter. A test starts a
 * controller, turns it into Settings, may set a fault on it, reads, and then compares the result
 * with the controller's registers and with counters such as Connections, Requests and
 * Transactions. Those counters show what a returned value cannot: whether a connection was reused,
 * replaced or never opened. Idle time follows a clock that the tests move by hand, while read
 * limits and controller delays pass in real time. The last tests drive connectedRegisterReader,
 * which borrows the reader's counter but reads over a connection the test dialled itself.
 */
#include "collector/transport/modbus_reader.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "collector/transport/modbus_frame.h"
#include "collector/transport/simulated_controllers.h"
#include "testing/wait.h"

namespace sc {
namespace {

using namespace std::chrono_literals;
using sim::Fault;
using sim::FaultKind;

// These two functions are the ones a read accepts; the table of bad requests below shows others
// being refused.
constexpr uint8_t kInput = modbus::kReadInputRegisters;
constexpr uint8_t kHolding = modbus::kReadHoldingRegisters;

// The reader is a member here and the simulator one of the base class, so the reader is destroyed
// first, while its controllers still exist.
class ModbusReaderTest : public testing::SimulatedControllers {
 protected:
  ModbusReaderTest() {
    // Real connections are still opened. The count goes up before the dial is tried, so a failed
    // attempt counts as well.
    reader.Dial = [this](const Context& ctx, std::string_view network, std::string_view address) {
      ++dials;
      return DialTCP(ctx, network, address);
    };
    // Captures the fixture rather than a time, so the next read sees whatever Advance has set.
    reader.Clock = [this] { return clock; };
  }

  // Only between reads: the clock is read by the reading threads.
  void Advance(Duration d) { clock = clock.Add(d); }

  // Waits until the controller has received `n` requests in all.
  static void AwaitRequests(const sim::Controller& c, int n) {
    // The count runs from the controller's start, so earlier reads must be included in `n`. A
    // failed ASSERT leaves only this helper; the calling test carries on.
    ASSERT_TRUE(testing::WaitUntil([&] { return c.Stats().Requests >= n; },
                                   fmt::format("the controller to receive {} requests", n)));
  }

  ModbusReader reader;
  // Atomic because several threads may read, and so dial, at once.
  std::atomic<int> dials{0};
  Time clock = Time::FromUnix(1'800'000'000);
};

TEST_F(ModbusReaderTest, ReadsRegistersInBothFramings) {
  for (const std::string transport : {"modbus_tcp", "rtu_over_tcp"}) {
    auto& c = StartController(transport, 17);
    // The two bytes differ, so an answer decoded in the wrong byte order would show as 0xEFBE.
    c.Store().Set(sim::Table::kHolding, 40, 0xBEEF);
    c.Store().Set(sim::Table::kHolding, 41, 7);
    auto s = SettingsFor(c);

    auto version = reader.Read(Context::Background(), s, kInput, sim::kRegApplicationVersion, 1);
    ASSERT_TRUE(version) << transport << ": " << version.error().text();
    EXPECT_EQ(*version, std::vector<uint16_t>{1380}) << transport;

    auto holding = reader.Read(Context::Background(), s, kHolding, 40, 2);
    ASSERT_TRUE(holding) << transport << ": " << holding.error().text();
    EXPECT_EQ(*holding, (std::vector<uint16_t>{0xBEEF, 7})) << transport;

    // 125 registers, 250 bytes of data, is the largest read allowed; a count of 126 is refused in
    // the next test.
    auto alarms = reader.Read(Context::Background(), s, kInput, sim::kRegAlarmList, 125);
    ASSERT_TRUE(alarms) << transport << ": " << alarms.error().text();
    EXPECT_EQ(*alarms, *c.Store().Range(sim::Table::kInput, sim::kRegAlarmList, 125)) << transport;
  }
}

// Each case breaks at least one rule, and the last three break two to pin the order of the checks:
// function, span, endpoint, framing. Callers see these texts, so changing the order changes which
// one is reported.
TEST_F(ModbusReaderTest, RefusesBadRequestsWithoutTraffic) {
  auto& c = StartController("modbus_tcp");
  const Settings good = SettingsFor(c);
  struct Case {
    std::string name;
    Settings settings;
    uint8_t function;
    uint16_t address, count;
    std::string error;
  };
  // Works on a copy of settings that are known to reach the controller, so a case differs from a
  // working read only in the fields it names.
  auto with = [&](auto change) {
    Settings s = good;
    change(s);
    return s;
  };
  const std::string span = "invalid register span";
  const std::string endpoint = "invalid Modbus endpoint";
  for (const auto& k : std::vector<Case>{
           {"function 06", good, 6, 0, 1, "read function must be 03 or 04"},
           {"function 0x84", good, 0x84, 0, 1, "read function must be 03 or 04"},
           {"count 0", good, kInput, 0, 0, span},
           {"count 126", good, kInput, 0, 126, span},
           {"past 65535", good, kInput, 65500, 40, span},
           {"unit 0", with([](Settings& s) { s.UnitID = 0; }), kInput, 0, 1, endpoint},
           {"unit 248", with([](Settings& s) { s.UnitID = 248; }), kInput, 0, 1, endpoint},
           {"port 0", with([](Settings& s) { s.Port = 0; }), kInput, 0, 1, endpoint},
           {"port 65536", with([](Settings& s) { s.Port = 65536; }), kInput, 0, 1, endpoint},
           {"no host", with([](Settings& s) { s.Host.clear(); }), kInput, 0, 1, endpoint},
           {"no framing", with([](Settings& s) { s.Transport.clear(); }), kInput, 0, 1,
            "explicit Modbus framing required"},
           {"rtu", with([](Settings& s) { s.Transport = "rtu"; }), kInput, 0, 1, "explicit Modbus framing required"},
           // The first rule that fails is the one reported.
           {"function before span", good, 6, 0, 0, "read function must be 03 or 04"},
           {"span before endpoint", with([](Settings& s) { s.UnitID = 0; }), kInput, 0, 0, span},
           {"endpoint before framing", with([](Settings& s) { s.Transport.clear(); s.Port = 0; }), kInput, 0, 1,
            endpoint},
       }) {
    auto r = reader.Read(Context::Background(), k.settings, k.function, k.address, k.count);
    ASSERT_FALSE(r) << k.name;
    EXPECT_EQ(r.error().text(), k.error) << k.name;
  }
  // Must come before the valid read below, which does dial. Zero on both sides shows that the
  // refusals happen before any connection is tried.
  EXPECT_EQ(dials, 0);
  EXPECT_EQ(c.Stats().Connections, 0);

  // The upper edge of the span rule: 65436 + 100 = 65536, so the last register read is 65535. The
  // refused 65500 + 40 = 65540 runs past it.
  auto last = reader.Read(Context::Background(), good, kInput, 65436, 100);
  ASSERT_TRUE(last) << last.error().text();
  EXPECT_EQ(last->size(), 100u);
}

TEST_F(ModbusReaderTest, RefusesBadMBAPHeadersAndDropsTheConnection) {
  auto& c = StartController("modbus_tcp");
  const auto s = SettingsFor(c);
  struct Case {
    std::string name;
    Fault fault;
  };
  // The MBAP length counts the unit identifier and the PDU. A length of 2 leaves one byte of PDU,
  // less than the two of an exception answer, and 255 is one more than the largest PDU of 253
  // bytes allows.
  for (const auto& k : std::vector<Case>{
           {"transaction", {.Kind = FaultKind::kWrongTransaction}},
           {"protocol", {.Kind = FaultKind::kWrongProtocol}},
           {"unit", {.Kind = FaultKind::kWrongUnit}},
           {"length 2", {.Kind = FaultKind::kMBAPLength, .Value = 2}},
           {"length 255", {.Kind = FaultKind::kMBAPLength, .Value = 255}},
       }) {
    // Makes sure a pooled connection exists before the fault. In the first case this read opens
    // it; later cases reuse the one opened by the previous case's last read, so `before` is 1,
    // then 2, and so on.
    ASSERT_TRUE(reader.Read(Context::Background(), s, kInput, 500, 1)) << k.name;
    const int before = c.Stats().Connections;
    auto fault = k.fault;
    // The fault hits one answer only, so the read that follows can succeed on its new connection.
    fault.Times = 1;
    c.SetFault(fault);
    auto r = reader.Read(Context::Background(), s, kInput, 500, 1);
    ASSERT_FALSE(r) << k.name;
    EXPECT_EQ(r.error().text(), "invalid MBAP response") << k.name;
    // The refused connection is not reused: the next read opens another.
    auto next = reader.Read(Context::Background(), s, kInput, 500, 1);
    ASSERT_TRUE(next) << k.name << ": " << next.error().text();
    EXPECT_EQ(c.Stats().Connections, before + 1) << k.name;
  }
}

TEST_F(ModbusReaderTest, RefusesMalformedAnswersInBothFramings) {
  struct Case {
    std::string name;
    std::string transport;
    Fault fault;
    std::string error;
  };
  const std::string invalid = "invalid Modbus read response";
  std::vector<Case> cases;
  // These six faults make sense in either framing and must give the same text in both, which makes
  // twelve cases; the four added below belong to one framing each.
  for (const std::string t : {"modbus_tcp", "rtu_over_tcp"}) {
    cases.push_back({"exception 2", t, {.Kind = FaultKind::kException, .Code = 2}, "Modbus exception 2"});
    cases.push_back({"exception 4", t, {.Kind = FaultKind::kException, .Code = 4}, "Modbus exception 4"});
    cases.push_back({"fewer registers", t, {.Kind = FaultKind::kFewerRegisters}, invalid});
    cases.push_back({"more registers", t, {.Kind = FaultKind::kMoreRegisters}, invalid});
    // The two endings are told apart: an answer cut off part-way is an "unexpected EOF", a
    // connection that ends without one is a plain "EOF".
    cases.push_back({"truncated", t, {.Kind = FaultKind::kTruncate}, "unexpected EOF"});
    cases.push_back({"dropped", t, {.Kind = FaultKind::kDrop}, "EOF"});
  }
  // In RTU the byte count delimits the frame, so only Modbus TCP can carry
  // a byte count that disagrees with the data.
  cases.push_back({"byte count", "modbus_tcp", {.Kind = FaultKind::kByteCount}, invalid});
  cases.push_back({"wrong CRC", "rtu_over_tcp", {.Kind = FaultKind::kWrongCRC}, "invalid RTU CRC"});
  // 251 is odd and above 250, the data size of the largest read, so it cannot be the byte count of
  // a register answer.
  cases.push_back({"byte count 251", "rtu_over_tcp", {.Kind = FaultKind::kRTUByteCount, .Value = 251},
                   "invalid RTU byte count"});
  // Over Modbus TCP the same fault is reported as an invalid MBAP response, because there the unit
  // travels in the header.
  cases.push_back({"unit", "rtu_over_tcp", {.Kind = FaultKind::kWrongUnit}, "RTU unit mismatch"});

  for (const auto& k : cases) {
    // A controller for each case: these faults have no Times limit and would otherwise spoil the
    // cases after them.
    auto& c = StartController(k.transport);
    c.SetFault(k.fault);
    auto r = reader.Read(Context::Background(), SettingsFor(c), kInput, 501, 3);
    ASSERT_FALSE(r) << k.transport << " " << k.name;
    EXPECT_EQ(r.error().text(), k.error) << k.transport << " " << k.name;
  }
}

// An answer that arrives in pieces is waited for; bytes a controller sends
// beyond its answer are read as the start of the next answer on the same
// connection, which then fails its header check and costs the connection,
// never a wrong value.
TEST_F(ModbusReaderTest, AnswersInPiecesAndBytesBeyondAnAnswer) {
  for (const std::string transport : {"modbus_tcp", "rtu_over_tcp"}) {
    auto& c = StartController(transport);
    const auto s = SettingsFor(c);
    // The 50 ms pause is far below the reader's default limit of 1.5 s, so a failure here would
    // mean that a partial answer was taken for a whole one.
    c.SetFault({.Kind = FaultKind::kSplit, .Delay = 50ms, .Times = 1});
    auto split = reader.Read(Context::Background(), s, kInput, sim::kRegAlarmList, 125);
    ASSERT_TRUE(split) << transport << ": " << split.error().text();
    EXPECT_EQ(*split, *c.Store().Range(sim::Table::kInput, sim::kRegAlarmList, 125)) << transport;
  }

  auto& tcp = StartController("modbus_tcp");
  const auto s = SettingsFor(tcp);
  tcp.SetFault({.Kind = FaultKind::kTrailing, .Value = 7, .Times = 1});
  auto first = reader.Read(Context::Background(), s, kInput, sim::kRegApplicationVersion, 1);
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(*first, std::vector<uint16_t>{1380});
  // Taken after the first read, so its connection is already counted. The second read reuses that
  // connection and fails on it; only the third dials, hence one more.
  const int before = tcp.Stats().Connections;
  auto second = reader.Read(Context::Background(), s, kInput, sim::kRegApplicationVersion, 1);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().text(), "invalid MBAP response");
  auto third = reader.Read(Context::Background(), s, kInput, sim::kRegApplicationVersion, 1);
  ASSERT_TRUE(third) << third.error().text();
  EXPECT_EQ(tcp.Stats().Connections, before + 1);

  // RTU over TCP gives every read a connection of its own: the surplus
  // goes with it.
  auto& rtu = StartController("rtu_over_tcp");
  rtu.SetFault({.Kind = FaultKind::kTrailing, .Value = 7, .Times = 1});
  // The first read gets the surplus bytes, the second shows that none of them reached it.
  for (int i = 0; i < 2; ++i) {
    auto r = reader.Read(Context::Background(), SettingsFor(rtu), kInput, sim::kRegApplicationVersion, 1);
    ASSERT_TRUE(r) << i << ": " << r.error().text();
    EXPECT_EQ(*r, std::vector<uint16_t>{1380});
  }
}

TEST_F(ModbusReaderTest, ExceptionErrorKeepsItsCode) {
  auto& c = StartController("modbus_tcp");
  // Without a Times limit the fault lasts until an empty one replaces it, as happens below.
  c.SetFault({.Kind = FaultKind::kException, .Code = 2});
  auto r = reader.Read(Context::Background(), SettingsFor(c), kInput, 500, 1);
  ASSERT_FALSE(r);
  // The code can be matched as a value, so a caller need not parse the error text.
  EXPECT_TRUE(r.error().Is(modbus::ExceptionError(2)));
  // A well-framed refusal drops the connection like every other failure.
  c.SetFault({});
  ASSERT_TRUE(reader.Read(Context::Background(), SettingsFor(c), kInput, 500, 1));
  EXPECT_EQ(c.Stats().Connections, 2);
}

TEST_F(ModbusReaderTest, PoolsOneConnectionPerEndpoint) {
  auto& c = StartController("modbus_tcp");
  auto s = SettingsFor(c);
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(reader.Read(Context::Background(), s, kInput, 500, 1));
  // The same endpoint written differently shares the connection.
  s.Host = " 127.0.0.1. ";
  ASSERT_TRUE(reader.Read(Context::Background(), SettingsFor(c), kInput, 500, 1));
  // The controller's count and the reader's own must agree: six reads, one connection.
  EXPECT_EQ(c.Stats().Connections, 1);
  EXPECT_EQ(dials, 1);
}

// An RTU frame carries no transaction identifier by which a late answer could be told from the
// current one; here three reads must open three connections.
TEST_F(ModbusReaderTest, RTUConnectionsAreNeverPooled) {
  auto& c = StartController("rtu_over_tcp");
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(reader.Read(Context::Background(), SettingsFor(c), kInput, 500, 1));
  EXPECT_EQ(c.Stats().Connections, 3);
}

TEST_F(ModbusReaderTest, ConcurrentReadsOfOneEndpointRunOneAtATime) {
  auto& c = StartController("modbus_tcp");
  // Delays every answer so that the threads really overlap. One after another the six reads need
  // about 120 ms, which leaves the last in the queue well within its 1.5 s limit, since waiting
  // counts against it.
  c.SetFault({.Kind = FaultKind::kDelay, .Delay = 20ms});
  const auto s = SettingsFor(c);
  constexpr int kReaders = 6;
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < kReaders; ++i)
    threads.emplace_back([&, i] {
      // Each thread reads a register of its own, 501 to 506, and compares with that register, so
      // an answer handed to the wrong caller can be noticed.
      auto r = reader.Read(Context::Background(), s, kInput, static_cast<uint16_t>(501 + i), 1);
      if (r && *r == *c.Store().Range(sim::Table::kInput, static_cast<uint16_t>(501 + i), 1)) ++ok;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok, kReaders);
  const auto stats = c.Stats();
  EXPECT_EQ(stats.Requests, kReaders);
  // Measured by the controller: no two requests were ever in progress together, although six
  // threads asked at once.
  EXPECT_EQ(stats.MaxConcurrent, 1);
  EXPECT_EQ(stats.Connections, 1);
}

TEST_F(ModbusReaderTest, DifferentEndpointsProceedInParallel) {
  auto& slow = StartController("modbus_tcp");
  auto& fast = StartController("modbus_tcp");
  slow.SetFault({.Kind = FaultKind::kDelay, .Delay = 10s});
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread blocked([&, ctx = ctx] { (void)reader.Read(ctx, SettingsFor(slow), kInput, 500, 1); });
  // The slow endpoint must be occupied before the other is read; otherwise the fast read could
  // finish first and prove nothing.
  AwaitRequests(slow, 1);
  // Would fail with a time-out if it queued behind the slow endpoint.
  auto r = reader.Read(Context::Background(), SettingsFor(fast), kInput, 500, 1);
  EXPECT_TRUE(r) << r.error().text();
  // Ends the blocked read at once, so the join does not have to wait for its time limit.
  cancel();
  blocked.join();
}

TEST_F(ModbusReaderTest, IdleConnectionIsReplacedAfter30Seconds) {
  auto& c = StartController("modbus_tcp");
  const auto s = SettingsFor(c);
  ASSERT_TRUE(reader.Read(Context::Background(), s, kInput, 500, 1));
  // The limit is exclusive: 30 s idle still reuses the connection, 31 s does not. The read in
  // between renews the last use, so the later 31 s count from that read and not from the first
  // one.
  Advance(30s);
  ASSERT_TRUE(reader.Read(Context::Background(), s, kInput, 500, 1));
  EXPECT_EQ(c.Stats().Connections, 1) << "exactly 30 s idle keeps the connection";
  Advance(31s);
  ASSERT_TRUE(reader.Read(Context::Background(), s, kInput, 500, 1));
  EXPECT_EQ(c.Stats().Connections, 2);
  EXPECT_EQ(dials, 2);
}

// The pool's eviction, seen from the controllers: a connection that is no
// longer used is closed (the controller sees its client go), not merely
// replaced when its endpoint is read again.
TEST_F(ModbusReaderTest, IdleConnectionsAreClosedByTheNextSweepNotOnTheirNextUse) {
  auto& idle = StartController("modbus_tcp");
  auto& busy = StartController("modbus_tcp");
  // Open counts the connections that exist now, Connections those ever accepted. The controller
  // learns of a close only after the reader has made it, hence the wait.
  auto awaitClosed = [](const sim::Controller& c, std::string_view what) {
    return testing::WaitUntil([&] { return c.Stats().Open == 0; }, what);
  };
  ASSERT_TRUE(reader.Read(Context::Background(), SettingsFor(idle), kInput, 500, 1));
  ASSERT_TRUE(reader.Read(Context::Background(), SettingsFor(busy), kInput, 500, 1));
  // With the 11 s added below, `idle` reaches 31 s without use, while `busy`, read again at 20 s,
  // reaches only 11 s.
  Advance(20s);
  ASSERT_TRUE(reader.Read(Context::Background(), SettingsFor(busy), kInput, 500, 1));

  // Another endpoint's read sweeps: what has idled past the limit goes,
  // what has idled for 11 s stays.
  Advance(11s);
  ASSERT_TRUE(reader.Read(Context::Background(), SettingsFor(busy), kInput, 500, 1));
  EXPECT_TRUE(awaitClosed(idle, "the idle connection closed by the sweep of another endpoint's read"));
  EXPECT_EQ(busy.Stats().Open, 1);
  EXPECT_EQ(busy.Stats().Connections, 1);

  // With nothing read at all, CloseIdle sweeps.
  Advance(31s);
  // `busy` was last used at 31 s and the clock now stands at 62 s, so it is past the limit as
  // well.
  reader.CloseIdle();
  EXPECT_TRUE(awaitClosed(busy, "the idle connection closed by CloseIdle"));

  // Each endpoint dials afresh and is pooled again.
  for (auto* c : {&idle, &busy}) {
    // The first read must dial, because the sweep closed the old connection, and the second must
    // find the new one in the pool. That makes two connections for each endpoint and four dials in
    // all.
    ASSERT_TRUE(reader.Read(Context::Background(), SettingsFor(*c), kInput, 500, 1));
    ASSERT_TRUE(reader.Read(Context::Background(), SettingsFor(*c), kInput, 500, 1));
    EXPECT_EQ(c->Stats().Connections, 2);
    EXPECT_EQ(c->Stats().Open, 1);
  }
  EXPECT_EQ(dials, 4);
}

TEST_F(ModbusReaderTest, ASweepPassesOverAConnectionInUse) {
  // A clock that may move while a read is under way.
  std::atomic<int64_t> seconds{1'800'000'000};
  // Replaces the fixture's clock, which may move only between reads.
  reader.Clock = [&] { return Time::FromUnix(seconds.load()); };
  // Gives the delayed read ample room, so that only a wrongly closed connection could make it
  // fail.
  reader.Timeout = 10s;
  auto& slow = StartController("modbus_tcp");
  auto& other = StartController("modbus_tcp");
  ASSERT_TRUE(reader.Read(Context::Background(), SettingsFor(slow), kInput, 500, 1));
  // The next read of `slow` holds its session while the controller delays
  // its answer; meanwhile its connection's last use lies 31 s back, and
  // another endpoint's read sweeps the pool.
  slow.SetFault({.Kind = FaultKind::kDelay, .Delay = 1s, .Times = 1});
  std::thread reading([&] {
    auto r = reader.Read(Context::Background(), SettingsFor(slow), kInput, 500, 1);
    EXPECT_TRUE(r) << "the read in progress lost its connection: " << r.error().text();
  });
  // Two requests: the first read's and the delayed one's. Moving the clock before the second has
  // arrived would let that read find its own connection 31 s old and replace it, and the sweep
  // would no longer meet a connection in use.
  AwaitRequests(slow, 2);
  seconds += 31;
  auto swept = reader.Read(Context::Background(), SettingsFor(other), kInput, 500, 1);
  EXPECT_TRUE(swept) << swept.error().text();
  testing::JoinWithin(reading, "the delayed read");
  // One open and one ever accepted: the connection was neither closed nor replaced under the read.
  EXPECT_EQ(slow.Stats().Open, 1);
  EXPECT_EQ(slow.Stats().Connections, 1);
}

TEST_F(ModbusReaderTest, CloseEndpointClosesThatEndpointAlone) {
  auto& gone = StartController("modbus_tcp");
  auto& kept = StartController("modbus_tcp");
  ASSERT_TRUE(reader.Read(Context::Background(), SettingsFor(gone), kInput, 500, 1));
  ASSERT_TRUE(reader.Read(Context::Background(), SettingsFor(kept), kInput, 500, 1));
  // Named as the assignment wrote it: the endpoint is the same.
  Settings spelled = SettingsFor(gone);
  spelled.Host = " 127.0.0.1. ";
  reader.CloseEndpoint(spelled);
  // Only `gone` is expected to dial again below; `kept` must still have its first connection
  // afterwards.
  EXPECT_TRUE(testing::WaitUntil([&] { return gone.Stats().Open == 0; }, "the closed endpoint's connection to end"));
  EXPECT_EQ(kept.Stats().Open, 1);
  reader.CloseEndpoint(spelled);  // nothing left to close

  ASSERT_TRUE(reader.Read(Context::Background(), SettingsFor(gone), kInput, 500, 1));
  ASSERT_TRUE(reader.Read(Context::Background(), SettingsFor(kept), kInput, 500, 1));
  EXPECT_EQ(gone.Stats().Connections, 2);
  EXPECT_EQ(kept.Stats().Connections, 1);
}

TEST_F(ModbusReaderTest, TimeLimitedReadFailsAndNextReadReconnects) {
  auto& c = StartController("modbus_tcp");
  const auto s = SettingsFor(c);
  // Far shorter than the controller's delay of 2 s, so the read gives up while its answer is still
  // to come.
  reader.Timeout = 100ms;
  c.SetFault({.Kind = FaultKind::kDelay, .Delay = 2s, .Times = 1});
  auto r = reader.Read(Context::Background(), s, kInput, 500, 1);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(errIOTimeout)) << r.error().text();
  auto next = reader.Read(Context::Background(), s, kInput, 500, 1);
  ASSERT_TRUE(next) << next.error().text();
  EXPECT_EQ(*next, std::vector<uint16_t>{1380});
  // A second connection is essential here: on the old one the late answer to the first request
  // could arrive in place of the second's.
  EXPECT_EQ(c.Stats().Connections, 2);
}

TEST_F(ModbusReaderTest, TimeLimitCoversTheDialAndDefaultsToOneAndAHalfSeconds) {
  auto& c = StartController("modbus_tcp");
  std::optional<SteadyTime> dialDeadline;
  // Takes the place of the counting dialer and records the deadline of the context it is given,
  // which shows that connecting is part of the limited time.
  reader.Dial = [&](const Context& ctx, std::string_view network, std::string_view address) {
    dialDeadline = ctx.Deadline();
    return DialTCP(ctx, network, address);
  };
  // Zero and negative limits both mean the default of 1.5 s; 250 ms is taken as it is.
  for (Duration timeout : {Duration::zero(), Duration(-1s), Duration(250ms)}) {
    reader.Timeout = timeout;
    const Duration want = timeout > Duration::zero() ? timeout : Duration(1500ms);
    // Empties the pool so that every pass dials. With a pooled connection the recorded deadline
    // would still be that of the pass before.
    reader.Close();
    const auto before = SteadyClock::now();
    ASSERT_TRUE(reader.Read(Context::Background(), SettingsFor(c), kInput, 500, 1));
    const auto after = SteadyClock::now();
    ASSERT_TRUE(dialDeadline);
    // The moment the limit starts is unknown but lies between `before` and `after`, so the
    // deadline must lie between those two times plus the limit.
    EXPECT_GE(*dialDeadline, before + want);
    EXPECT_LE(*dialDeadline, after + want);
  }
}

TEST_F(ModbusReaderTest, WaitForTheEndpointCountsAgainstTheLimit) {
  auto& c = StartController("modbus_tcp");
  const auto s = SettingsFor(c);
  // The first read occupies the endpoint for 300 ms, so the second, allowed 50 ms, runs out of
  // time while it waits its turn.
  c.SetFault({.Kind = FaultKind::kDelay, .Delay = 300ms, .Times = 1});
  std::thread first([&] { EXPECT_TRUE(reader.Read(Context::Background(), s, kInput, 500, 1)); });
  AwaitRequests(c, 1);
  auto [ctx, cancel] = WithTimeout(Context::Background(), 50ms);
  auto r = reader.Read(ctx, s, kInput, 500, 1);
  // Joined before the assertions: a failed ASSERT returns from the test, and destroying a thread
  // that is still joinable ends the process.
  first.join();
  ASSERT_FALSE(r);
  // The context's own error and not a socket time-out, since this read never got as far as the
  // connection.
  EXPECT_EQ(r.error(), errDeadlineExceeded);
  EXPECT_EQ(c.Stats().Requests, 1) << "the late read must not reach the controller";
}

TEST_F(ModbusReaderTest, CancellationClosesTheConnectionAtOnce) {
  auto& c = StartController("modbus_tcp");
  const auto s = SettingsFor(c);
  // Longer than the reader's limit of 1.5 s, so no answer can end the read before the cancellation
  // does.
  c.SetFault({.Kind = FaultKind::kDelay, .Delay = 10s, .Times = 1});
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread canceller([&, &cancel = cancel] {
    AwaitRequests(c, 1);
    cancel();
  });
  auto r = reader.Read(ctx, s, kInput, 500, 1);
  canceller.join();
  ASSERT_FALSE(r);
  // Closed by the context, not timed out by the 1.5 s limit.
  EXPECT_TRUE(r.error().Is(errClosedConn)) << r.error().text();
  ASSERT_TRUE(reader.Read(Context::Background(), s, kInput, 500, 1));
  EXPECT_EQ(c.Stats().Connections, 2);
}

TEST_F(ModbusReaderTest, DialErrorIsReturned) {
  auto& c = StartController("modbus_tcp");
  // Taken before the simulator stops, because the port is still needed for the read and for the
  // expected text.
  auto s = SettingsFor(c);
  simulator.Stop();
  auto r = reader.Read(Context::Background(), s, kInput, 500, 1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), fmt::format("dial tcp 127.0.0.1:{}: connect: connection refused", s.Port));
}

TEST_F(ModbusReaderTest, CloseDropsPooledConnections) {
  auto& a = StartController("modbus_tcp");
  auto& b = StartController("modbus_tcp");
  ASSERT_TRUE(reader.Read(Context::Background(), SettingsFor(a), kInput, 500, 1));
  ASSERT_TRUE(reader.Read(Context::Background(), SettingsFor(b), kInput, 500, 1));
  // Close empties the pool but leaves the reader usable: the next read of each endpoint simply
  // dials again.
  reader.Close();
  ASSERT_TRUE(reader.Read(Context::Background(), SettingsFor(a), kInput, 500, 1));
  ASSERT_TRUE(reader.Read(Context::Background(), SettingsFor(b), kInput, 500, 1));
  EXPECT_EQ(a.Stats().Connections, 2);
  EXPECT_EQ(b.Stats().Connections, 2);
}

TEST_F(ModbusReaderTest, ControllerDroppingIdleClientIsNoticedOnce) {
  auto& c = StartController("modbus_tcp");
  const auto s = SettingsFor(c);
  ASSERT_TRUE(reader.Read(Context::Background(), s, kInput, 500, 1));
  c.DropConnections();
  // The reader learns that its pooled connection is dead by using it. This read pays with a
  // failure, the connection is discarded, and the read after it dials afresh.
  auto r = reader.Read(Context::Background(), s, kInput, 500, 1);
  ASSERT_FALSE(r);  // nothing is retried here
  ASSERT_TRUE(reader.Read(Context::Background(), s, kInput, 500, 1));
}

TEST_F(ModbusReaderTest, TransactionIdentifiersCountFromOneAndWrap) {
  auto& a = StartController("modbus_tcp");
  auto& b = StartController("modbus_tcp");
  ASSERT_TRUE(reader.Read(Context::Background(), SettingsFor(a), kInput, 500, 1));
  ASSERT_TRUE(reader.Read(Context::Background(), SettingsFor(b), kInput, 500, 1));
  ASSERT_TRUE(reader.Read(Context::Background(), SettingsFor(a), kInput, 500, 1));
  // One counter for all endpoints of the reader.
  EXPECT_EQ(a.Stats().Transactions, (std::vector<uint16_t>{1, 3}));
  EXPECT_EQ(b.Stats().Transactions, (std::vector<uint16_t>{2}));

  // Requests 4 to 65534 advance the same counter without traffic.
  for (int i = 4; i <= 65534; ++i) reader.nextTransactionID();
  ASSERT_TRUE(reader.Read(Context::Background(), SettingsFor(a), kInput, 500, 1));
  ASSERT_TRUE(reader.Read(Context::Background(), SettingsFor(a), kInput, 500, 1));
  ASSERT_TRUE(reader.Read(Context::Background(), SettingsFor(a), kInput, 500, 1));
  EXPECT_EQ(a.Stats().Transactions, (std::vector<uint16_t>{1, 3, 65535, 0, 1}));
}

TEST_F(ModbusReaderTest, ConnectedReaderUsesTheHeldConnection) {
  auto& c = StartController("modbus_tcp");
  const auto s = SettingsFor(c);
  ASSERT_TRUE(reader.Read(Context::Background(), s, kInput, 500, 1));  // transaction 1
  // Dialled by the test, outside the reader and its pool, so the controller sees two connections:
  // the pooled one and this one.
  auto conn = DialTCP(Context::Background(), "tcp", fmt::format("127.0.0.1:{}", s.Port));
  ASSERT_TRUE(conn);
  connectedRegisterReader held(reader, *conn);

  // The same limits on function and span as in ModbusReader::Read, but with one text for all of
  // them. The identifiers checked below go on from 1 to 2, so these four refusals used none.
  for (const auto& [function, address, count] : std::vector<std::tuple<uint8_t, uint16_t, uint16_t>>{
           {6, 0, 1}, {kInput, 0, 0}, {kInput, 0, 126}, {kInput, 65500, 40}}) {
    auto r = held.Read(Context::Background(), s, function, address, count);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "invalid control preflight read span");
  }
  for (int i = 0; i < 2; ++i) {
    auto r = held.Read(Context::Background(), s, kInput, 500, 1);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(*r, std::vector<uint16_t>{1380});
  }
  // Both reads on the caller's connection, continuing the reader's counter.
  EXPECT_EQ(c.Stats().Connections, 2);
  EXPECT_EQ(c.Stats().Transactions, (std::vector<uint16_t>{1, 2, 3}));
  // A failed read does not close the caller's connection by itself...
  c.SetFault({.Kind = FaultKind::kException, .Code = 2, .Times = 1});
  EXPECT_EQ(held.Read(Context::Background(), s, kInput, 500, 1).error(), modbus::ExceptionError(2));
  EXPECT_TRUE(held.Read(Context::Background(), s, kInput, 500, 1));
  // ...but a context that ends during the exchange does.
  // (A cancellation without a deadline, so that no socket deadline can
  // end the read first.)
  c.SetFault({.Kind = FaultKind::kDelay, .Delay = 10s, .Times = 1});
  auto [ctx, cancel] = WithCancel(Context::Background());
  // Cancelled once the controller holds the request, so that the exchange
  // is under way.
  const int before = c.Stats().Requests;
  std::thread canceller([&] {
    AwaitRequests(c, before + 1);
    cancel();
  });
  auto r = held.Read(ctx, s, kInput, 500, 1);
  testing::JoinWithin(canceller, "the canceller");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(errClosedConn)) << r.error().text();
  // The connection is gone for good: unlike ModbusReader, the held reader does not dial a new one.
  EXPECT_TRUE(held.Read(Context::Background(), s, kInput, 500, 1).error().Is(errClosedConn));
}

TEST_F(ModbusReaderTest, ConnectedReaderSpeaksRTU) {
  auto& c = StartController("rtu_over_tcp", 9);
  const auto s = SettingsFor(c);
  auto conn = DialTCP(Context::Background(), "tcp", fmt::format("127.0.0.1:{}", s.Port));
  ASSERT_TRUE(conn);
  connectedRegisterReader held(reader, *conn);
  for (int i = 0; i < 2; ++i) {
    auto r = held.Read(Context::Background(), s, kInput, 1018, 1);
    ASSERT_TRUE(r) << r.error().text();
    // The fixture starts controllers with animation off, so the status is the same in both reads.
    EXPECT_EQ(*r, std::vector<uint16_t>{sim::kStatusRunning});
  }
  // Two RTU reads share one connection here, whereas ModbusReader opens one for each; the caller
  // decides how long a held connection lives.
  EXPECT_EQ(c.Stats().Connections, 1);
}

}  // namespace
}  // namespace sc
