// The loopback HTTP server when the process runs out of descriptors: a
// POSIX resource limit, watched through a child process.
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "platform/http_server.h"
#include "testing/child_process.h"
#include "testing/http_client.h"
#include "testing/wait.h"

namespace sc {
namespace {

using namespace std::chrono_literals;

// Runs only as the child process of the test below: serves "/healthz" on
// 127.0.0.1 with few descriptors, and writes "port N" on standard output.
constexpr const char* kChildEnv = "SC_HTTP_DESCRIPTOR_CHILD";

TEST(HTTPServerChild, ServeWithFewDescriptors) {
  if (!std::getenv(kChildEnv)) GTEST_SKIP() << "runs only as the descriptor test's child process";
  int open = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++open;
  rlimit lim{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &lim), 0);
  lim.rlim_cur = static_cast<rlim_t>(open + 16);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lim), 0);
  auto listener = HTTPListener::Listen("127.0.0.1:0");
  ASSERT_TRUE(listener) << listener.error().text();
  HTTPServerLimits limits;
  limits.headerTimeout = limits.requestTimeout = limits.idleTimeout = 600s;  // held connections stay
  limits.workers = 1;
  HTTPServer server(**listener, [](const HTTPRequest&, HTTPResponse& res) { res.body = "ready"; }, limits);
  const std::string address = (*listener)->Address();
  std::printf("port %s\n", address.substr(address.rfind(':') + 1).c_str());
  std::fflush(stdout);
  (void)server.Serve();
}

// CPU time (user and system) the process `pid` has used so far.
std::chrono::milliseconds CPUTime(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), {});
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string f;
  long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && fields >> f; ++i) {
    if (i == 14) utime = std::stol(f);
    if (i == 15) stime = std::stol(f);
  }
  return std::chrono::milliseconds((utime + stime) * 1000 / ::sysconf(_SC_CLK_TCK));
}

// A listener whose process has no descriptor left for the next connection
// waits instead of spinning, says so once, and serves again as soon as
// descriptors are free.
TEST(HTTPServerDescriptorTest, ExhaustedDescriptorsNeitherSpinNorStopTheServer) {
#if defined(__SANITIZE_ADDRESS__)
  // The undefined-behaviour checks probe memory through a pipe of their
  // own; with the descriptor table full they cannot, and report a false
  // error. The plain and ThreadSanitizer builds run this test.
  GTEST_SKIP() << "needs descriptors of the sanitizer runtime's own";
#endif
  ::setenv(kChildEnv, "1", 1);
  testing::ChildProcess child("/proc/self/exe", {"--gtest_filter=HTTPServerChild.*"});
  ::unsetenv(kChildEnv);
  int port = 0;
  ASSERT_TRUE(testing::WaitUntil(
      [&] {
        child.Collect();
        const auto at = child.Stdout().find("port ");
        if (at == std::string::npos || child.Stdout().find('\n', at) == std::string::npos) return false;
        port = std::stoi(child.Stdout().substr(at + 5));
        return true;
      },
      "the child to listen"))
      << child.Stderr();

  // Each held connection takes one of the child's descriptors; the rest
  // wait in the backlog while accepting fails.
  std::vector<std::unique_ptr<testing::RawConnection>> held;
  for (int i = 0; i < 40; ++i) held.push_back(std::make_unique<testing::RawConnection>(port));
  ASSERT_TRUE(testing::WaitUntil(
      [&] {
        child.Collect();
        return child.Stderr().find("http: accept: Too many open files; retrying") != std::string::npos;
      },
      "the child to run out of descriptors"))
      << child.Stderr();
  {
    testing::RawConnection probe(port);
    probe.Send("GET /healthz HTTP/1.1\r\nHost: h\r\n\r\n");
    EXPECT_FALSE(probe.ReadResponse(300ms).ok) << "no descriptor left to serve it";
  }

  const auto cpuBefore = CPUTime(child.pid());
  const auto wallBefore = SteadyClock::now();
  std::this_thread::sleep_for(1s);  // the span over which CPU time is measured
  const auto cpu = CPUTime(child.pid()) - cpuBefore;
  const auto wall = std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - wallBefore);
  std::printf("child CPU while out of descriptors: %lld ms in %lld ms\n", static_cast<long long>(cpu.count()),
              static_cast<long long>(wall.count()));
  EXPECT_LT(cpu * 10, wall) << "the accept loop keeps a core busy";

  child.Collect();
  size_t lines = 0;
  for (size_t at = child.Stderr().find("http: accept:"); at != std::string::npos;
       at = child.Stderr().find("http: accept:", at + 1))
    ++lines;
  EXPECT_EQ(lines, 1u) << "logged once, not per attempt:\n" << child.Stderr();

  held.clear();  // the child's descriptors are free again
  const auto freed = SteadyClock::now();
  testing::RawResponse r;
  ASSERT_TRUE(testing::WaitUntil([&] { return (r = testing::Get(port, "/healthz")).status == 200; },
                                 "the child to serve again"))
      << (child.Running() ? "running" : "ended") << "\n"
      << (child.Collect(), child.Stderr());
  const auto back = std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - freed);
  std::printf("/healthz answered again %lld ms after descriptors were freed\n", static_cast<long long>(back.count()));
  EXPECT_LT(back, 1s);
  EXPECT_EQ(r.body, "ready");
}

}  // namespace
}  // namespace sc
