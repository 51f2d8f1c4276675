// The exact structures the service facility hands to the service control
// manager for the restart actions (Wine's manager accepts them but cannot
// report them back, so they are checked here, where they are built).
#include <windows.h>

#include <chrono>

#include <gtest/gtest.h>

#include "platform/service_manager.h"
#include "platform/windows/service_records.h"

namespace sc::service {
namespace {

using namespace std::chrono_literals;

TEST(ServiceRecordsTest, RestartActionsAndTheNonCrashFlagAsTheManagerGetsThem) {
  const FailureActionsRecord record = BuildFailureActions({{10s, 30s}, 24h, true});
  // 24 h is 24 x 3600 = 86400 seconds, while the delays below are in milliseconds: 10 s gives
  // 10000 and 30 s gives 30000.
  EXPECT_EQ(record.resetPeriodSeconds, 86400u);
  EXPECT_EQ(record.actions, (std::vector<FailureActionsRecord::Action>{{1, 10000}, {1, 30000}}));
  EXPECT_TRUE(record.failureActionsOnNonCrashFailures);

  Win32FailureActions w(record);
  // fa refers to the structure behind w.actions(), so w has to stay alive for as long as fa is
  // read.
  const SERVICE_FAILURE_ACTIONSW& fa = *w.actions();
  EXPECT_EQ(fa.dwResetPeriod, 86400u);
  // For Windows a null message or command means that the stored one is left unchanged.
  EXPECT_EQ(fa.lpRebootMsg, nullptr);
  EXPECT_EQ(fa.lpCommand, nullptr);
  // Count and pointer are asserted first, since the lines below index the array.
  ASSERT_EQ(fa.cActions, 2u);
  ASSERT_NE(fa.lpsaActions, nullptr);
  EXPECT_EQ(fa.lpsaActions[0].Type, SC_ACTION_RESTART);
  EXPECT_EQ(fa.lpsaActions[0].Delay, 10000u);
  EXPECT_EQ(fa.lpsaActions[1].Type, SC_ACTION_RESTART);
  EXPECT_EQ(fa.lpsaActions[1].Delay, 30000u);
  EXPECT_EQ(w.flag()->fFailureActionsOnNonCrashFailures, TRUE);
  // And back, as QueryServiceConfig2W would report them.
  const FailureActionsRecord back = FromWin32(fa, w.flag());
  EXPECT_EQ(back.resetPeriodSeconds, record.resetPeriodSeconds);
  EXPECT_EQ(back.actions, record.actions);
  EXPECT_TRUE(back.failureActionsOnNonCrashFailures);
}

TEST(ServiceRecordsTest, CreationRecordOfTheCollector) {
  auto r = BuildCreateRecord({"KorvalSiteCollector", "Korval Site Collector",
                              "Read-only generator collection with a durable local queue",
                              R"(C:\Program Files\Korval\site-collector.exe)",
                              {"-data-dir", R"(C:\ProgramData\KorvalDev\SiteCollector)", "-listen", "127.0.0.1:8766",
                               "-storage-limit-bytes", "10737418240"}});
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->serviceType, static_cast<uint32_t>(SERVICE_WIN32_OWN_PROCESS));
  EXPECT_EQ(r->startType, static_cast<uint32_t>(SERVICE_AUTO_START));
  // With this setting a failed start does not hold up the start of Windows.
  EXPECT_EQ(r->errorControl, static_cast<uint32_t>(SERVICE_ERROR_IGNORE));
  // The program path has a space and gets quotes. The data folder has none, so it stays bare and
  // its backslashes are not doubled.
  EXPECT_EQ(r->commandLine,
            R"("C:\Program Files\Korval\site-collector.exe" -data-dir C:\ProgramData\KorvalDev\SiteCollector )"
            "-listen 127.0.0.1:8766 -storage-limit-bytes 10737418240");
}

}  // namespace
}  // namespace sc::service
