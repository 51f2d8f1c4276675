// The campaign's fresh process: this test program run again, which opens
// the store after a cut and writes what it found on a pipe.
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "collector/store/power_cut_campaign.h"
#include "testing/piped_child.h"
#include "testing/wait.h"

namespace sc::testing {

namespace {

constexpr const char* kDirEnv = "SC_POWER_CUT_CHILD_DIR";
constexpr const char* kNowEnv = "SC_POWER_CUT_CHILD_NOW";
constexpr const char* kFdEnv = "SC_POWER_CUT_CHILD_FD";

// Runs only inside the child process that `FreshProcessDescriber` starts.
TEST(PowerCutCampaignChild, DescribesTheStore) {
  const char* dir = std::getenv(kDirEnv);
  const char* now = std::getenv(kNowEnv);
  const char* fd = std::getenv(kFdEnv);
  if (!dir || !now || !fd) GTEST_SKIP() << "runs only as the power-cut campaign's child process";
  const std::string text = DescribeStore(dir, Time::FromUnixNano(std::stoll(now)));
  const int out = std::atoi(fd);
  for (size_t written = 0; written < text.size();) {
    const ssize_t n = ::write(out, text.data() + written, text.size() - written);
    ASSERT_GT(n, 0) << "write to the campaign's pipe";
    written += static_cast<size_t>(n);
  }
}

}  // namespace

// Under ThreadSanitizer a fifth of the run: the campaign drives the store
// from one thread, so the race detector finds nothing there that the
// store's threaded tests leave, and every step costs several times more.
int DefaultPowerCuts() {
#if defined(__SANITIZE_THREAD__)
  return 60;
#else
  return 300;
#endif
}

StoreDescriber FreshProcessDescriber() {
  return [](const std::string& dir, const Time& now) -> std::string {
    PipedChild child = RerunSelf("PowerCutCampaignChild.*", {{kDirEnv, dir}, {kNowEnv, std::to_string(now.UnixNano())}},
                                 kFdEnv);
    if (child.pid <= 0) return "problem: the fresh process did not start\n";
    std::string text;
    const auto deadline = std::chrono::steady_clock::now() + kWaitBound;
    const int fd = fileno(child.out);
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd p{fd, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
        ::kill(child.pid, SIGKILL);
        text += "problem: the fresh process did not finish in time\n";
        break;
      }
      char buffer[65536];
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n <= 0) break;
      text.append(buffer, static_cast<size_t>(n));
    }
    if (const int status = EndPiped(child); status != 0)
      text += "problem: the fresh process ended with status " + std::to_string(status) + "\n";
    return text;
  };
}

}  // namespace sc::testing
