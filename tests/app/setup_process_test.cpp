// The setup page's changes against the real executable, paired with the
// central-server stand-in: what reaches the browser when the central
// server answers in a way the collector does not expect, and that the
// collector keeps running through it.
#include <signal.h>

#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "testing/child_process.h"
#include "testing/collector_binary.h"
#include "testing/http_client.h"
#include "testing/scoped_env.h"
#include "testing/setup_browser.h"
#include "testing/stand_in_process.h"
#include "testing/temp_dir.h"
#include "testing/wait.h"

namespace sc {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

const std::string kBinary = testing::CollectorBinary();

// A polling save whose central answer may carry no body (204, 304, an
// interim 1xx), or whose refresh after an accepted change meets one, is
// answered 502 with the collector's JSON error, and the collector goes on
// serving and stops cleanly afterwards, with nothing on its standard error.
TEST(SetupProcessTest, CentralAnswersWithoutABodyLeaveTheCollectorRunning) {
  testing::StandInProcess standIn;
  testing::ScopedEnv roots("SITE_COLLECTOR_EXTRA_ROOTS", standIn.CAFile());
  testing::TempDir dir;
  standIn.SetSite(Json{{"capabilities", Json::array({"site-polling-v1"})}, {"poll_interval_seconds", 10}});

  const int port = testing::FreePort();
  testing::ChildProcess collector(kBinary,
                                  {"run", "-data-dir", dir.Join("data"), "-listen", "127.0.0.1:" + std::to_string(port)});
  ASSERT_TRUE(testing::WaitUntil([&] { return testing::Get(port, "/healthz").status == 200; }, "the collector to serve"))
      << collector.Stderr();
  testing::SetupBrowser b{port};
  ASSERT_TRUE(b.Open());
  const Json enroll{{"server", standIn.HTTPSOrigin()}, {"code", standIn.IssueCode()}, {"name", "Process test"}};
  auto enrolled = b.Post("/enroll", enroll.dump());
  ASSERT_EQ(enrolled.status, 200) << enrolled.body;
  ASSERT_EQ(b.Post("/refresh", "{}").status, 200);

  struct Case {
    std::string name;
    Json rule;
    std::string error;
  };
  const Case cases[] = {
      {"204", {{"route", "polling"}, {"status", 204}}, "central server returned HTTP 204"},
      {"304", {{"route", "polling"}, {"status", 304}}, "central server returned HTTP 304"},
      {"an interim 101, then the connection ends",
       {{"route", "polling"}, {"status", 101}, {"close", true}},
       "central server connection failed"},
      // Last: the change is accepted. Every refresh meets the 204 while
      // the rule stands, the collector's own periodic one too.
      {"the change accepted, then 204 for the configuration",
       {{"route", "configuration"}, {"status", 204}, {"times", 0}},
       "central server returned HTTP 204"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Json status = b.Status();
    ASSERT_TRUE(status.is_object()) << "no status";
    standIn.AddRules(Json::array({c.rule}));
    const Json save{{"poll_interval_seconds", 30},
                    {"revision", status["polling"]["site_revision"]},
                    {"key", "key-" + c.name}};
    auto r = b.Post("/polling", save.dump());
    if (!r.ok) {
      // Give an ending collector the time to end, and say how it ended.
      const int status = collector.Wait(5s);
      FAIL() << "no answer; the collector's exit status " << status << " (-1: still running)\n" << collector.Stderr();
    }
    EXPECT_EQ(r.status, 502);
    EXPECT_NE(r.head.find("Content-Type: application/json"), std::string::npos) << r.head;
    EXPECT_EQ(r.body, (Json{{"error", c.error}}.dump() + "\n"));
    standIn.ClearRules();
    ASSERT_TRUE(collector.Running()) << collector.Stderr();
    EXPECT_EQ(testing::Get(port, "/healthz").status, 200);
  }
  EXPECT_EQ(b.Post("/refresh", "{}").status, 200);
  EXPECT_EQ(b.Status()["polling"]["requested_interval_seconds"], 30) << "the accepted change applies";

  collector.Signal(SIGTERM);
  EXPECT_EQ(collector.Wait(15s), 0) << collector.Stderr();
  EXPECT_EQ(collector.Stderr(), "");
}

}  // namespace
}  // namespace sc
