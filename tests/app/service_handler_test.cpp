// The service handler against a collector run that the test drives: what
// it reports to the manager, in which order, and with which exit code.
#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "app/service.h"
#include "testing/manual_clock.h"
#include "testing/wait.h"

namespace sc::app {
namespace {

using namespace std::chrono_literals;
using service::Report;
using service::State;

// A collector run held by the test: it fails its start, or signals ready
// and runs until cancelled, then (when `holdStop` is set) waits for the
// test's release before it returns `result`.
struct FakeCollector {
  bool failStart = false;
  bool holdStop = false;
  Status result = Ok();
  testing::Latch cancelled, release, returned;
  std::atomic<int> readyCalls{0};

  CollectorRun Run() {
    return [this](const Context& ctx, const options&, const std::function<void()>& ready) -> Status {
      if (failStart) {
        returned.Open();
        return Fail("open store: permission denied");
      }
      ready();
      ++readyCalls;
      ctx.Wait();
      cancelled.Open();
      if (holdStop) (void)release.Wait("the test releases the collector's stop", 60s);
      Status r = result;  // the test may end once `returned` is open
      returned.Open();
      return r;
    };
  }
};

struct Reports {
  std::mutex mu;
  std::vector<Report> seen;
  testing::Latch running, stopPending;

  std::function<void(const Report&)> Sink() {
    return [this](const Report& r) {
      {
        std::lock_guard lock(mu);
        seen.push_back(r);
      }
      if (r.state == State::kRunning) running.Open();
      if (r.state == State::kStopPending) stopPending.Open();
    };
  }
  std::vector<Report> All() {
    std::lock_guard lock(mu);
    return seen;
  }
};

const Report kStarting{State::kStartPending, 0, 0};
const Report kRunning{State::kRunning, 0x5, 0};
const Report kStopping{State::kStopPending, 0, 0};

// Runs Execute on a thread of its own, as the dispatcher does.
struct Handler {
  FakeCollector collector;
  Reports reports;
  std::shared_ptr<ServiceMailbox> mailbox = std::make_shared<ServiceMailbox>();
  std::atomic<int> exitCode{-1};
  testing::Latch ended;
  std::thread thread;

  void Start() {
    thread = std::thread([this] {
      windowsService svc{options{}, collector.Run(), 20s};
      exitCode = static_cast<int>(svc.Execute(mailbox, reports.Sink()));
      ended.Open();
    });
  }
  ~Handler() { testing::JoinWithin(thread, "the service handler"); }
};

TEST(ServiceHandlerTest, StartFailureEndsWithOneAndNeverReportsRunning) {
  Handler h;
  h.collector.failStart = true;
  h.Start();
  ASSERT_TRUE(h.ended.Wait("the handler ends"));
  EXPECT_EQ(h.exitCode, 1);
  EXPECT_EQ(h.reports.All(), std::vector<Report>{kStarting});
}

TEST(ServiceHandlerTest, RunsAfterReadyAndStopsOnStopOrShutdown) {
  for (uint32_t control : {service::kControlStop, service::kControlShutdown}) {
    SCOPED_TRACE(control);
    Handler h;
    h.Start();
    ASSERT_TRUE(h.reports.running.Wait("RUNNING reported"));
    EXPECT_EQ(h.reports.All(), (std::vector<Report>{kStarting, kRunning}));
    EXPECT_FALSE(h.collector.cancelled.IsOpen());
    h.mailbox->Control(control);
    ASSERT_TRUE(h.ended.Wait("the handler ends"));
    EXPECT_TRUE(h.collector.cancelled.IsOpen());
    EXPECT_EQ(h.exitCode, 0);
    EXPECT_EQ(h.reports.All(), (std::vector<Report>{kStarting, kRunning, kStopping}));
  }
}

TEST(ServiceHandlerTest, InterrogateRepeatsTheStatusAndOtherControlsAreIgnored) {
  Handler h;
  h.Start();
  ASSERT_TRUE(h.reports.running.Wait("RUNNING reported"));
  h.mailbox->Control(service::kControlInterrogate);
  h.mailbox->Control(2);  // pause: not accepted
  h.mailbox->Control(service::kControlInterrogate);
  h.mailbox->Control(service::kControlStop);
  ASSERT_TRUE(h.ended.Wait("the handler ends"));
  EXPECT_EQ(h.reports.All(), (std::vector<Report>{kStarting, kRunning, kRunning, kRunning, kStopping}));
}

TEST(ServiceHandlerTest, ACollectorErrorEndsWithOneWithOrWithoutAStop) {
  {
    Handler h;
    h.collector.result = Fail("http: serve failed");
    h.Start();
    ASSERT_TRUE(h.reports.running.Wait("RUNNING reported"));
    h.mailbox->Control(service::kControlStop);
    ASSERT_TRUE(h.ended.Wait("the handler ends"));
    EXPECT_EQ(h.exitCode, 1);
  }
  {
    // The collector's own end (its HTTP server failed) without a stop.
    Handler h;
    h.collector.holdStop = false;
    h.collector.result = Fail("http: serve failed");
    CollectorRun ends = [](const Context&, const options&, const std::function<void()>& ready) -> Status {
      ready();
      return Fail("http: serve failed");
    };
    h.thread = std::thread([&] {
      windowsService svc{options{}, ends, 20s};
      h.exitCode = static_cast<int>(svc.Execute(h.mailbox, h.reports.Sink()));
      h.ended.Open();
    });
    ASSERT_TRUE(h.ended.Wait("the handler ends"));
    EXPECT_EQ(h.exitCode, 1);
    const auto all = h.reports.All();
    ASSERT_FALSE(all.empty());
    EXPECT_EQ(all.front(), kStarting);
    EXPECT_NE(all.back(), kStopping) << "no stop was asked for";
  }
}

TEST(ServiceHandlerTest, TheStopLimitIsTwentySecondsOnTheDeadlineClock) {
  testing::ManualDeadlineClock clock;
  {
    // An end just inside the limit counts as a clean stop.
    Handler h;
    h.collector.holdStop = true;
    h.Start();
    ASSERT_TRUE(h.reports.running.Wait("RUNNING reported"));
    const SteadyTime asked = clock.Now();
    h.mailbox->Control(service::kControlStop);
    ASSERT_TRUE(h.collector.cancelled.Wait("the collector is cancelled"));
    ASSERT_TRUE(clock.AwaitTimerWaitingFor(asked + 20s));
    clock.Advance(20s - 1ns);
    EXPECT_FALSE(h.ended.IsOpen());
    h.collector.release.Open();
    ASSERT_TRUE(h.ended.Wait("the handler ends"));
    EXPECT_EQ(h.exitCode, 0);
  }
  {
    // Past the limit the handler ends with 2 while the collector still runs;
    // its late result is dropped.
    Handler h;
    h.collector.holdStop = true;
    h.Start();
    ASSERT_TRUE(h.reports.running.Wait("RUNNING reported"));
    const SteadyTime asked = clock.Now();
    h.mailbox->Control(service::kControlStop);
    ASSERT_TRUE(h.collector.cancelled.Wait("the collector is cancelled"));
    ASSERT_TRUE(clock.AwaitTimerWaitingFor(asked + 20s));
    clock.Advance(20s);
    ASSERT_TRUE(h.ended.Wait("the handler ends at the limit"));
    EXPECT_EQ(h.exitCode, 2);
    EXPECT_FALSE(h.collector.returned.IsOpen()) << "the collector had not finished";
    h.collector.release.Open();
    ASSERT_TRUE(h.collector.returned.Wait("the abandoned collector ends"));
    EXPECT_EQ(h.reports.All(), (std::vector<Report>{kStarting, kRunning, kStopping}));
  }
}

}  // namespace
}  // namespace sc::app
