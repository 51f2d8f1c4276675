// The reader's connection pool at the configuration's maximum, counted in
// this process's descriptors: 1,000 Modbus TCP endpoints served by the
// simulator as a child process (so that every descriptor counted here is
// the reader's), read under a soft limit that leaves room for one
// descriptor per connection and little more.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <vector>

#include "collector/transport/modbus_frame.h"
#include "collector/transport/modbus_reader.h"
#include "testing/descriptors.h"
#include "testing/simulator_process.h"

namespace sc {
namespace {

using namespace std::chrono_literals;
using testing::OpenDescriptors;

constexpr int kEndpoints = 1000;  // the configuration's largest site, one endpoint per assignment
// Beside one descriptor per connection: a dial's pipe while it runs
// (reads here come one at a time) and what the test process may open on
// its own meanwhile.
constexpr int kHeadroom = kDialDescriptors + 8;

Settings EndpointAt(int port) {
  Settings s;
  s.Host = "127.0.0.1";
  s.Port = port;
  s.Transport = "modbus_tcp";
  s.UnitID = 1;
  return s;
}

std::string Controllers(int n) {
  std::string json = "[";
  for (int i = 0; i < n; ++i)
    json += std::string(i ? "," : "") + R"({"transport":"modbus_tcp","unit_id":1,"animate":false,"alarms":"none"})";
  return json + "]";
}

TEST(ModbusReaderPoolTest, AThousandEndpointsHoldOneDescriptorEachUntilTheyIdleOrAreClosed) {
#if defined(__SANITIZE_THREAD__)
  // One thread reads here, so ThreadSanitizer has nothing to look at, and
  // under it the simulator's thousand controllers take minutes. The plain
  // and AddressSanitizer builds run this test; the pool's concurrent paths
  // are the other reader tests'.
  GTEST_SKIP() << "single-threaded; run by the other builds";
#endif
  testing::SimulatorProcess sim({"--wait-stdin", "--json", Controllers(kEndpoints)});
  ASSERT_TRUE(sim.Started());
  const std::vector<int> ports = sim.Ports();
  ASSERT_EQ(ports.size(), static_cast<size_t>(kEndpoints)) << "the simulator did not serve every controller";

  ModbusReader reader;
  Time clock = Time::FromUnix(1'800'000'000);
  reader.Clock = [&] { return clock; };
  std::atomic<int> dials{0};
  reader.Dial = [&](const Context& ctx, std::string_view network, std::string_view address) {
    ++dials;
    return DialTCP(ctx, network, address);
  };

  const int baseline = OpenDescriptors();
  ASSERT_GT(baseline, 0);
  const int64_t before = testing::SoftDescriptorLimit(getpid());
  ASSERT_GT(before, 0);
  {
    testing::ScopedDescriptorLimit limit(testing::LimitLeavingFree(kEndpoints + kHeadroom));
    ASSERT_TRUE(limit.Set()) << "the hard limit leaves no room for " << kEndpoints + kHeadroom << " descriptors";

    for (int round = 0; round < 2; ++round) {
      for (int port : ports) {
        auto r = reader.Read(Context::Background(), EndpointAt(port), modbus::kReadInputRegisters, 500, 1);
        if (!r) {
          // With no descriptor left even closing and reporting may fail
          // (the sanitizers' own checks open pipes): the limit is lifted
          // and the reader's connections closed first.
          const Error err = r.error();
          const int read = dials;
          testing::ScopedDescriptorLimit room(before);
          reader.Close();
          FAIL() << "round " << round << ", endpoint " << port << " of the " << read
                 << " dialled: " << err.text();
        }
      }
      // One descriptor per pooled connection, and the second round reuses
      // the first round's connections.
      EXPECT_EQ(OpenDescriptors() - baseline, kEndpoints) << "round " << round;
      EXPECT_EQ(dials, kEndpoints) << "round " << round;
    }

    // Exactly the idle limit keeps every connection; past it the next sweep
    // (of a read, or of CloseIdle while nothing is read) closes them all.
    clock = clock.Add(ModbusReader::kIdleLimit);
    reader.CloseIdle();
    EXPECT_EQ(OpenDescriptors() - baseline, kEndpoints);
    clock = clock.Add(1s);
    reader.CloseIdle();
    EXPECT_EQ(OpenDescriptors() - baseline, 0) << "idle connections left open";

    // A read after that dials afresh; closing its endpoint closes it.
    ASSERT_TRUE(reader.Read(Context::Background(), EndpointAt(ports[0]), modbus::kReadInputRegisters, 500, 1));
    EXPECT_EQ(OpenDescriptors() - baseline, 1);
    EXPECT_EQ(dials, kEndpoints + 1);
    reader.CloseEndpoint(EndpointAt(ports[0]));
    EXPECT_EQ(OpenDescriptors() - baseline, 0) << "a closed endpoint's connection left open";
  }
  EXPECT_EQ(sim.Wait(), 0);
}

}  // namespace
}  // namespace sc
