// The collector as a real process under the common soft limit of 1,024
// descriptors: it raises the limit at start.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "testing/child_process.h"
#include "testing/collector_binary.h"
#include "testing/descriptors.h"
#include "testing/http_client.h"
#include "testing/temp_dir.h"
#include "testing/wait.h"

namespace sc {
namespace {

using namespace std::chrono_literals;
using testing::ChildProcess;

const std::string kBinary = testing::CollectorBinary();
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

}  // namespace
}  // namespace sc
