// The collector as a real process under the common soft limit of 1,024
// descriptors: it raises the limit at start, and a site of the
// configuration's largest size (1,000 assignments, each on an endpoint of
// its own, served by the simulator) is read and stored in full.
#include <fmt/core.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "protocol/deif_profiles.h"
#include "testing/child_process.h"
#include "testing/collector_binary.h"
#include "testing/descriptors.h"
#include "testing/http_client.h"
#include "testing/scoped_env.h"
#include "testing/simulator_process.h"
#include "testing/site_assignment.h"
#include "testing/stand_in_process.h"
#include "testing/store_reader.h"
#include "testing/temp_dir.h"
#include "testing/wait.h"

namespace sc {
namespace {

using namespace std::chrono_literals;
using testing::ChildProcess;
using Json = nlohmann::json;

const std::string kBinary = testing::CollectorBinary();
constexpr uint64_t kCommonSoftLimit = 1024;
constexpr int kEndpoints = 1000;  // the configuration's largest site
// What the collector raises its soft limit to: three descriptors per
// endpoint (a connection, and a pipe while it is dialled) and 1,024 for
// everything else.
constexpr int64_t kRaisedLimit = 3 * kEndpoints + 1024;

uint64_t HardLimit() {
  rlimit l{};
  getrlimit(RLIMIT_NOFILE, &l);
  return l.rlim_max;
}

// Starts the collector with the soft limit `soft`, which it inherits.
std::unique_ptr<ChildProcess> StartCollector(uint64_t soft, const std::vector<std::string>& args) {
  testing::ScopedDescriptorLimit limit(soft);
  EXPECT_TRUE(limit.Set());
  return std::make_unique<ChildProcess>(kBinary, args);
}

bool WaitHealthy(int port) {
  return testing::WaitUntil([&] { return testing::Get(port, "/healthz").status == 200; }, "the setup page's health");
}

TEST(DescriptorLimitProcessTest, TheCollectorRaisesItsSoftLimitAtStart) {
  testing::TempDir dir;
  const int port = testing::FreePort();
  auto collector = StartCollector(256, {"run", "-data-dir", dir.Join("data"), "-listen",
                                        "127.0.0.1:" + std::to_string(port)});
  ASSERT_TRUE(WaitHealthy(port)) << collector->Stderr();
  EXPECT_EQ(testing::SoftDescriptorLimit(collector->pid()),
            static_cast<int64_t>(std::min<uint64_t>(kRaisedLimit, HardLimit())));
  collector->Signal(SIGTERM);
  EXPECT_EQ(collector->Wait(20s), 0) << collector->Stderr();
}

TEST(DescriptorLimitProcessTest, AThousandEndpointsAreReadAndStoredUnderTheCommonSoftLimit) {
  if (HardLimit() < static_cast<uint64_t>(kRaisedLimit)) GTEST_SKIP() << "hard limit " << HardLimit();
  testing::StandInProcess standIn;
  testing::ScopedEnv roots("SITE_COLLECTOR_EXTRA_ROOTS", standIn.CAFile());
  testing::TempDir dir;
  const std::string data = dir.Join("data");

  std::string controllers = "[";
  for (int i = 0; i < kEndpoints; ++i)
    controllers += std::string(i ? "," : "") +
                   R"({"transport":"modbus_tcp","profile":"deif_agc150_1_17_1_core","unit_id":1,)"
                   R"("animate":false,"alarms":"none"})";
  controllers += "]";
  testing::SimulatorProcess sim({"--wait-stdin", "--json", controllers});
  const std::vector<int> ports = sim.Ports();
  ASSERT_EQ(ports.size(), static_cast<size_t>(kEndpoints)) << "the simulator did not serve every controller";

  Json assignments = Json::array();
  for (int i = 0; i < kEndpoints; ++i) {
    Json a = testing::SiteAssignment(fmt::format("gen-{:04}", i), ports[i], "modbus_tcp", 1,
                                     std::string(kProfileC), "1.17.1");
    // Every connection is in use again before it idles out, so all 1,000
    // stay pooled; and a reading that failed in the start-up burst (every
    // assignment is due at once) is tried again within 20 s.
    a["poll_interval_seconds"] = 20;
    assignments.push_back(a);
  }
  standIn.SetSite(Json{{"assignments", assignments}});
  {
    const std::string codeFile = dir.Join("code");
    testing::WriteFile(codeFile, standIn.IssueCode());
    auto enrolled = testing::RunProgram(kBinary, {"enroll", "-server", standIn.HTTPSOrigin(), "-code-file", codeFile,
                                                  "-data-dir", data, "-name", "Largest site"});
    ASSERT_EQ(enrolled.status, 0) << enrolled.err;
  }

  const int port = testing::FreePort();
  auto collector = StartCollector(kCommonSoftLimit, {"run", "-data-dir", data, "-listen",
                                                     "127.0.0.1:" + std::to_string(port)});
  // Every controller answers, so every assignment gets a complete reading
  // stored: a reading that failed for want of a descriptor (a dial, or the
  // store's journal) would not complete here, since the connections that
  // took the descriptors stay pooled. The collector's own statistics count
  // each stored reading by assignment and failure reason.
  std::set<std::string> complete;
  std::map<std::string, int64_t> failures;  // by reason
  auto lastLook = std::chrono::steady_clock::now() - 1h;
  auto allComplete = [&] {
    // Looked at once a second rather than at every turn of the wait: each
    // look reads the collector's store beside it.
    if (std::chrono::steady_clock::now() - lastLook < 1s) return false;
    lastLook = std::chrono::steady_clock::now();
    testing::StoreReader store(data);
    failures.clear();
    for (const auto& row : store.Rows("SELECT source,data FROM collector_statistics WHERE day<>'' AND source<>''")) {
      const Json counters = Json::parse(row[1], nullptr, false);
      if (counters.is_discarded()) continue;
      if (counters.value("successful_pulls", 0) > 0) complete.insert(row[0]);
      const Json reasons = counters.value("failure_reasons", Json::object());
      for (const auto& [reason, n] : reasons.items()) failures[reason] += n.get<int64_t>();
    }
    return complete.size() == static_cast<size_t>(kEndpoints);
  };
  EXPECT_TRUE(testing::WaitUntil(allComplete, "a complete reading of every assignment stored", 180s))
      << complete.size() << " assignments with a complete reading; failed readings by reason: "
      << Json(failures).dump() << "; " << collector->Stderr();
  // Each connection takes one descriptor, so the collector needs little
  // more than one per endpoint.
  const int open = testing::OpenDescriptors(collector->pid());
  EXPECT_LE(open, kEndpoints + 100);

  collector->Signal(SIGTERM);
  EXPECT_EQ(collector->Wait(30s), 0) << collector->Stderr();
  EXPECT_EQ(collector->Stderr(), "");
}

}  // namespace
}  // namespace sc
