// The stop budget, measured: start/stop cycles of the installed service
// under the real service control manager while it collects from the
// controller simulator and uploads to the central-server stand-in.
//
// Each cycle starts the service, waits until it has stored a new
// observation since its start, lets it run a little longer (a different
// share of a second each time, so that stops land on different work in
// flight) and asks it to stop; the time from the request to STOPPED is
// measured. Every stop must reach STOPPED with exit code 0, leave no
// process of the collector behind, and keep the store whole: after a last
// run that drains the queue, every observation ever stored has reached the
// stand-in and the store passes SQLite's integrity check.
//
// SC_SERVICE_CYCLES sets the number of cycles (the test is skipped
// without it); it prints the slowest stop and the 99th percentile.
#include <windows.h>

#include <algorithm>
#include <cstdlib>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app/service.h"
#include "testing/child_process.h"
#include "testing/http_client.h"
#include "testing/collector_binary.h"
#include "testing/service_fixture.h"
#include "testing/simulator_process.h"
#include "testing/site_assignment.h"
#include "testing/stand_in_process.h"
#include "testing/store_reader.h"
#include "testing/temp_dir.h"
#include "testing/wait.h"

namespace sc::app {
namespace {

using namespace std::chrono_literals;
using service::State;
using Json = nlohmann::json;

int64_t StoredSoFar(const std::string& data) {
  testing::StoreReader store(data);
  auto rows = store.Rows("SELECT COALESCE(MAX(seq), 0) FROM sqlite_sequence WHERE name='outbox'");
  return rows.empty() ? 0 : std::stoll(rows[0][0]);
}

TEST(ServiceCyclesTest, EveryStopEndsWellInsideTheLimitAndKeepsTheStoreWhole) {
  const char* cyclesText = std::getenv("SC_SERVICE_CYCLES");
  if (!cyclesText || !*cyclesText) GTEST_SKIP() << "SC_SERVICE_CYCLES sets the number of cycles";
  const int cycles = std::atoi(cyclesText);
  ASSERT_GT(cycles, 0);
  testing::RemoveCollectorService();

  testing::StandInProcess standIn;
  ASSERT_TRUE(standIn.Started());
  testing::SimulatorProcess sim({"--json",
                                 R"([{"transport":"modbus_tcp","profile":"deif_agc150_1_38_y","unit_id":1},
                                     {"transport":"rtu_over_tcp","profile":"deif_agc150_1_37_site","unit_id":2},
                                     {"transport":"modbus_tcp","profile":"deif_agc150_1_17_1_core","unit_id":3}])",
                                 "--wait-stdin"});
  const std::vector<int> ports = sim.Ports();
  ASSERT_EQ(ports.size(), 3u);
  standIn.SetSite(Json{{"assignments", Json::array({
                                           testing::SiteAssignment("gen-y", ports[0], "modbus_tcp", 1,
                                                                   "deif_agc150_1_38_y", "1.38.0"),
                                           testing::SiteAssignment("gen-s", ports[1], "rtu_over_tcp", 2,
                                                                   "deif_agc150_1_37_site", "1.37.0"),
                                           testing::SiteAssignment("gen-c", ports[2], "modbus_tcp", 3,
                                                                   "deif_agc150_1_17_1_core", "1.17.1"),
                                       })}});

  testing::TempDir dir;
  const std::string program = testing::InstallCopy(dir, testing::BuildProgram("site-collector.exe"));
  const std::string data = dir.Join("data");
  testing::WriteFile(dir.Join("code"), standIn.IssueCode());
  // Plain HTTP to the stand-in on loopback: the service needs no extra
  // trusted roots, which its environment could not carry under Wine.
  auto enrolled = testing::RunProgram(program, {"enroll", "-server", standIn.HTTPOrigin(), "-code-file",
                                                dir.Join("code"), "-data-dir", data, "-name", "Service cycles"});
  ASSERT_EQ(enrolled.status, 0) << enrolled.err;
  const std::string listen = "127.0.0.1:" + std::to_string(testing::FreePort());
  auto installed = testing::RunProgram(program, {"service", "install", "-data-dir", data, "-listen", listen});
  ASSERT_EQ(installed.status, 0) << installed.err;
  auto svc = openCollectorService(service::kAccessAll);
  ASSERT_TRUE(svc) << svc.error().text();

  std::vector<std::chrono::microseconds> stops;
  for (int i = 0; i < cycles; ++i) {
    SCOPED_TRACE(fmt::format("cycle {}", i + 1));
    const int64_t before = StoredSoFar(data);
    ASSERT_TRUE((*svc)->Start());
    auto running = testing::AwaitState(**svc, State::kRunning, {State::kStopped, State::kStartPending});
    ASSERT_TRUE(running.reached) << running.Describe();
    const uint32_t pid = running.last.processId;
    ASSERT_TRUE(testing::WaitUntil([&] { return StoredSoFar(data) > before; }, "a new observation stored", 30s));
    // 0 to 950 ms more: stops land on acquisitions, commits and uploads.
    std::this_thread::sleep_for(std::chrono::milliseconds((i * 370) % 1000));

    const auto asked = std::chrono::steady_clock::now();
    ASSERT_TRUE((*svc)->Control(service::kControlStop));
    service::StatusInfo last;
    for (;;) {
      auto st = (*svc)->QueryStatus();
      ASSERT_TRUE(st) << st.error().text();
      last = *st;
      if (last.state == State::kStopped) break;
      ASSERT_LT(std::chrono::steady_clock::now() - asked, 60s) << "no STOPPED within 60 s";
      std::this_thread::sleep_for(5ms);
    }
    stops.push_back(std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - asked));
    EXPECT_EQ(last.win32ExitCode, 0u);
    EXPECT_TRUE(testing::ProcessEnds(pid, 10s)) << "no process of the collector left";
  }

  // A last run drains the queue; then everything stored has arrived.
  ASSERT_TRUE((*svc)->Start());
  ASSERT_TRUE(testing::AwaitState(**svc, State::kRunning).reached);
  const int64_t stored = StoredSoFar(data);
  auto ingested = [&] {
    std::set<std::string> ids;
    for (const Json& o : standIn.Received("observations")) ids.insert(o["id"].get<std::string>());
    return ids;
  };
  ASSERT_TRUE(testing::WaitUntil([&] { return static_cast<int64_t>(ingested().size()) >= stored; },
                                 "every stored observation uploaded", 60s));
  ASSERT_TRUE((*svc)->Control(service::kControlStop));
  ASSERT_TRUE(testing::AwaitState(**svc, State::kStopped).reached);

  {
    testing::StoreReader store(data);
    EXPECT_EQ(store.Rows("PRAGMA integrity_check"), (std::vector<std::vector<std::string>>{{"ok"}}));
    const int64_t total = std::stoll(store.Rows("SELECT MAX(seq) FROM sqlite_sequence WHERE name='outbox'")[0][0]);
    // Every record ever stored is either still queued or was received.
    std::set<std::string> all = ingested();
    for (const auto& row : store.Rows("SELECT id FROM outbox")) all.insert(row[0]);
    EXPECT_EQ(static_cast<int64_t>(all.size()), total) << "no stored observation lost";
    // A record is sent again only when a stop cut its batch's exchange
    // before the answer was read.
    size_t resent = 0;
    std::set<std::string> seen;
    for (const Json& batch : standIn.Received("batches"))
      for (const Json& id : batch.value("ids", Json::array())) resent += !seen.insert(id.get<std::string>()).second;
    fmt::print("observations stored {}, received {}, sent again after a cut exchange {}\n", total, ingested().size(),
               resent);
  }

  std::vector<std::chrono::microseconds> sorted = stops;
  std::sort(sorted.begin(), sorted.end());
  const size_t p99 = std::min(sorted.size() - 1, (sorted.size() * 99 + 99) / 100 - 1);
  const auto ms = [](std::chrono::microseconds d) { return d.count() / 1000.0; };
  double sum = 0;
  for (auto d : stops) sum += ms(d);
  fmt::print("service stops: {} cycles, slowest {:.1f} ms, 99th percentile {:.1f} ms, median {:.1f} ms, mean {:.1f} ms\n",
             stops.size(), ms(sorted.back()), ms(sorted[p99]), ms(sorted[sorted.size() / 2]), sum / stops.size());
  EXPECT_LT(sorted.back(), 20s) << "every stop inside the limit";

  svc->reset();
  testing::RemoveCollectorService();
}

}  // namespace
}  // namespace sc::app
