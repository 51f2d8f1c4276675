// The simulated site end to end, with real processes: the controller
// simulator (each profile, both transports, one controller with a standing
// alarm, one whose alarm comes and goes), the central-server stand-in over
// HTTPS, and the collector paired through a one-time code with `enroll`,
// polling every second. The site also has a controller that is not
// commissioned and one that nothing answers for.
//
// Over about a minute the site lives through a configuration change, a
// collector restart with records still queued, and a server outage of 20 s.
// What is checked is what the central side received: every controller's
// observations with the right metrics, alarms and error codes; heartbeats
// with statistics; the change applied by the running collector; and no
// stored observation lost.
#include <fmt/core.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "protocol/deif_profiles.h"
#include "testing/child_process.h"
#include "testing/collector_binary.h"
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
// The alarm number the simulator shows for "Service timer 1" (bit 1015.0).
const std::string kAlarm = "DEIF alarm address 16240";

using testing::SiteAssignment;

// The accepted observations, by assignment.
std::map<std::string, std::vector<Json>> ObservationsByAssignment(testing::StandInProcess& standIn) {
  std::map<std::string, std::vector<Json>> out;
  for (const Json& o : standIn.Received("observations"))
    out[o["observation"]["collector_id"].get<std::string>()].push_back(o["observation"]);
  return out;
}

std::set<std::string> Keys(const Json& object) {
  std::set<std::string> out;
  for (const auto& [k, v] : object.items()) out.insert(k);
  return out;
}

std::set<std::string> ProfileKeys(std::string_view profile) {
  std::set<std::string> out;
  for (std::string_view k : findDEIFProfile(profile)->keys) out.emplace(k);
  return out;
}

TEST(SiteProcessTest, ASimulatedSiteDeliversEveryControllersDataThroughAChangeARestartAndAnOutage) {
  testing::StandInProcess standIn;
  testing::ScopedEnv roots("SITE_COLLECTOR_EXTRA_ROOTS", standIn.CAFile());
  testing::TempDir dir;
  const std::string data = dir.Join("data");

  testing::SimulatorProcess sim({"--json",
                                 R"([{"transport":"modbus_tcp","profile":"deif_agc150_1_38_y","unit_id":1,
                                      "alarms":"cycling","alarm_period_seconds":6},
                                     {"transport":"rtu_over_tcp","profile":"deif_agc150_1_37_site","unit_id":2,
                                      "alarms":"steady"},
                                     {"transport":"modbus_tcp","profile":"deif_agc150_1_17_1_core","unit_id":3,
                                      "alarms":"none"}])",
                                 "--wait-stdin"});
  const std::vector<int> ports = sim.Ports();
  ASSERT_EQ(ports.size(), 3u);
  const int nobody = testing::FreePort();  // nothing listens here
  Json assignments = Json::array({
      SiteAssignment("gen-y", ports[0], "modbus_tcp", 1, "deif_agc150_1_38_y", "1.38.0"),
      SiteAssignment("gen-s", ports[1], "rtu_over_tcp", 2, "deif_agc150_1_37_site", "1.37.0"),
      SiteAssignment("gen-c", ports[2], "modbus_tcp", 3, "deif_agc150_1_17_1_core", "1.17.1"),
      SiteAssignment("gen-new", ports[2], "modbus_tcp", 4, "deif_agc150_1_17_1_core", "1.17.1", false),
      SiteAssignment("gen-down", nobody, "modbus_tcp", 5, "deif_agc150_1_38_y", "1.38.0"),
  });
  standIn.SetSite(Json{{"assignments", assignments}});

  {
    const std::string codeFile = dir.Join("code");
    std::FILE* f = std::fopen(codeFile.c_str(), "wb");
    ASSERT_TRUE(f);
    std::fputs(standIn.IssueCode().c_str(), f);
    std::fclose(f);
    auto enrolled = testing::RunProgram(kBinary, {"enroll", "-server", standIn.HTTPSOrigin(), "-code-file", codeFile,
                                                  "-data-dir", data, "-name", "Simulated site"});
    ASSERT_EQ(enrolled.status, 0) << enrolled.err;
  }
  const std::vector<std::string> run = {"run", "-data-dir", data, "-listen",
                                        "127.0.0.1:" + std::to_string(testing::FreePort())};
  auto seen = [&](const std::string& id) {
    auto by = ObservationsByAssignment(standIn);
    return by.contains(id) ? by[id].size() : size_t{0};
  };

  auto collector = std::make_unique<ChildProcess>(kBinary, run);
  ASSERT_TRUE(testing::WaitUntil(
      [&] {
        for (const char* id : {"gen-y", "gen-s", "gen-c", "gen-new", "gen-down"})
          if (seen(id) < 2) return false;
        return true;
      },
      "observations of every assignment", 30s))
      << collector->Stderr();

  // A configuration change, picked up by the running collector: the
  // uncommissioned controller is commissioned under a new revision, the
  // unreachable one archived.
  assignments[3]["settings"]["commissioned"] = true;
  assignments[3]["settings"]["unit_id"] = 3;
  assignments[3]["config_revision"] = 2;
  assignments[4]["archived"] = true;
  assignments[4]["config_revision"] = 2;
  standIn.SetSite(Json{{"assignments", assignments}});
  auto revisionTwoComplete = [&] {
    auto by = ObservationsByAssignment(standIn);
    for (const Json& o : by["gen-new"])
      if (o["config_revision"] == 2 && o["complete"] == true) return true;
    return false;
  };
  ASSERT_TRUE(testing::WaitUntil(revisionTwoComplete, "the changed configuration applied", 40s))
      << collector->Stderr();
  ASSERT_TRUE(collector->Running());

  // A restart with records still queued: the server refuses batches for a
  // while, the collector is stopped and started again on its store.
  standIn.AddRules(Json::array({{{"route", "batch"}, {"for_ms", 4000}, {"status", 503}, {"error", "maintenance"}}}));
  std::set<std::string> queuedAtRestart;
  int64_t lastSequenceBeforeRestart = 0;
  {
    testing::StoreReader store(data);
    ASSERT_TRUE(testing::WaitUntil([&] { return store.Number("SELECT COUNT(*) FROM outbox") >= 5; },
                                   "records queued while batches are refused", 20s));
  }
  collector->Signal(SIGTERM);
  ASSERT_EQ(collector->Wait(20s), 0) << collector->Stderr();
  {
    testing::StoreReader store(data);
    for (const auto& row : store.Rows("SELECT id FROM outbox")) queuedAtRestart.insert(row[0]);
    lastSequenceBeforeRestart = store.Number("SELECT seq FROM sqlite_sequence WHERE name='outbox'");
  }
  ASSERT_FALSE(queuedAtRestart.empty());
  const size_t heartbeatsBeforeRestart = standIn.Received("heartbeats").size();
  collector = std::make_unique<ChildProcess>(kBinary, run);

  // The restarted collector reports at once, with the statistics it kept.
  ASSERT_TRUE(testing::WaitUntil(
      [&] { return standIn.Received("heartbeats").size() > heartbeatsBeforeRestart; }, "a heartbeat after the restart",
      20s))
      << collector->Stderr();

  // A server outage of 20 s: every request of the site-agent API ends
  // without an answer.
  standIn.AddRules(Json::array({{{"route", "*"}, {"for_ms", 20000}, {"down", true}}}));
  const auto outageEnds = std::chrono::steady_clock::now() + 20s;
  std::set<std::string> storedDuringOutage;
  {
    testing::StoreReader store(data);
    while (std::chrono::steady_clock::now() < outageEnds) {
      for (const auto& row : store.Rows("SELECT id FROM outbox")) storedDuringOutage.insert(row[0]);
      std::this_thread::sleep_for(500ms);  // sampling the queue, not waiting for a condition
    }
  }
  ASSERT_GE(storedDuringOutage.size(), 10u) << "records stored while the server was down";

  // After the outage every record queued at the restart and stored during
  // the outage arrives.
  auto accepted = [&] {
    std::set<std::string> ids;
    for (const Json& o : standIn.Received("observations")) ids.insert(o["id"].get<std::string>());
    return ids;
  };
  ASSERT_TRUE(testing::WaitUntil(
      [&] {
        const auto ids = accepted();
        for (const auto* set : {&queuedAtRestart, &storedDuringOutage})
          for (const std::string& id : *set)
            if (!ids.contains(id)) return false;
        return true;
      },
      "the records of the restart and of the outage delivered", 60s))
      << collector->Stderr();

  collector->Signal(SIGTERM);
  ASSERT_EQ(collector->Wait(20s), 0) << collector->Stderr();
  EXPECT_EQ(collector->Stderr(), "");

  // Paired once; the restart resumed from the store.
  EXPECT_EQ(standIn.Received("enrollments").size(), 1u);

  // Nothing lost, nothing twice in the outbox: every stored sequence was
  // accepted by the server or is still in the outbox, each id once and
  // under one sequence; the restart went on numbering after the records it
  // found. A record may be both: a batch the server ingested while the
  // collector was being stopped is sent again later.
  testing::StoreReader store(data);
  const int64_t stored = store.Number("SELECT seq FROM sqlite_sequence WHERE name='outbox'");
  EXPECT_GT(stored, lastSequenceBeforeRestart);
  std::map<int64_t, std::string> bySequence;
  for (const Json& o : standIn.Received("observations"))
    EXPECT_TRUE(bySequence.emplace(o["acquisition_sequence"].get<int64_t>(), o["id"]).second) << o["id"];
  EXPECT_EQ(store.Number("SELECT COUNT(*) FROM (SELECT id FROM outbox GROUP BY id HAVING COUNT(*)>1)"), 0);
  EXPECT_EQ(store.Number("SELECT COUNT(*) FROM outbox WHERE quarantined=1"), 0);
  for (const auto& row : store.Rows("SELECT sequence,id FROM outbox")) {
    const auto [it, fresh] = bySequence.emplace(std::stoll(row[0]), row[1]);
    EXPECT_EQ(it->second, row[1]) << "sequence " << row[0] << " names two records";
  }
  EXPECT_EQ(static_cast<int64_t>(bySequence.size()), stored);
  if (!bySequence.empty()) {
    EXPECT_EQ(bySequence.begin()->first, 1);
    EXPECT_EQ(bySequence.rbegin()->first, stored);
  }

  // What the server received from each controller. Right after a start,
  // until the first check against the server's time, a complete read is
  // stored as not clock-synchronized.
  auto by = ObservationsByAssignment(standIn);
  int unverified = 0, total = 0;
  auto complete = [&](const Json& o) {
    ++total;
    if (o.value("error_code", "") == "clock_unsynchronized" && o["clock_synchronized"] == false) {
      ++unverified;
      EXPECT_FALSE(o["complete"].get<bool>()) << o;
      return;
    }
    EXPECT_TRUE(o["complete"].get<bool>()) << o;
    EXPECT_TRUE(o["clock_synchronized"].get<bool>()) << o;
    EXPECT_FALSE(o.contains("error_code")) << o;
  };
  auto metricsInRange = [](const Json& o) {
    const Json& m = o["data"]["metrics"];
    return m["frequency_hz"].is_number() && m["frequency_hz"].get<double>() > 49.9 &&
           m["frequency_hz"].get<double>() < 50.1;
  };
  // The 1.38 controller: every metric of its profile, the alarm both
  // present and absent over time, with its named flag. A read that
  // straddles the alarm's change may find the count and the list apart.
  int withAlarm = 0, withoutAlarm = 0;
  for (const Json& o : by["gen-y"]) {
    EXPECT_EQ(Keys(o["data"]["metrics"]), ProfileKeys(kProfileY));
    if (o.value("error_code", "") == "decode_error") continue;
    complete(o);
    EXPECT_TRUE(metricsInRange(o)) << o;
    if (o["data"]["alarms"] == Json::array({kAlarm})) {
      ++withAlarm;
      EXPECT_EQ(o["data"]["alarm_flags"], Json::array({"Service timer 1"})) << o;
      EXPECT_EQ(o["data"]["alarm_count"], 1) << o;
    } else {
      ++withoutAlarm;
      EXPECT_EQ(o["data"]["alarms"], Json::array()) << o;
      EXPECT_FALSE(o["data"].contains("alarm_flags")) << o;
    }
  }
  EXPECT_GT(withAlarm, 2);
  EXPECT_GT(withoutAlarm, 2);
  // The 1.37 controller over RTU: its standing alarm in every observation.
  for (const Json& o : by["gen-s"]) {
    EXPECT_EQ(Keys(o["data"]["metrics"]), ProfileKeys(kProfileS));
    complete(o);
    EXPECT_EQ(o["data"]["profile_id"], "deif_agc150_1_37_site");
    EXPECT_EQ(o["data"]["alarms"], Json::array({kAlarm})) << o;
    EXPECT_EQ(o["data"]["alarm_count"], 1) << o;
    EXPECT_TRUE(metricsInRange(o)) << o;
  }
  // The 1.17.1 controller: no alarm.
  for (const Json& o : by["gen-c"]) {
    EXPECT_EQ(Keys(o["data"]["metrics"]), ProfileKeys(kProfileC));
    complete(o);
    EXPECT_EQ(o["data"]["alarms"], Json::array()) << o;
    EXPECT_EQ(o["data"]["alarm_count"], 0) << o;
    EXPECT_TRUE(metricsInRange(o)) << o;
  }
  // Not commissioned under revision 1, read under revision 2; the
  // unreachable controller's reads failed until it was archived. The
  // change took effect at one point of the store's sequence.
  int64_t lastOld = 0, firstNew = INT64_MAX;
  for (const Json& o : by["gen-new"]) {
    if (o["config_revision"] == 1) {
      EXPECT_EQ(o["error_code"], "not_commissioned") << o;
      EXPECT_FALSE(o["complete"].get<bool>());
      EXPECT_FALSE(o["data"]["online"].get<bool>());
      lastOld = std::max(lastOld, o["acquisition_sequence"].get<int64_t>());
    } else {
      EXPECT_EQ(o["config_revision"], 2) << o;
      complete(o);
      firstNew = std::min(firstNew, o["acquisition_sequence"].get<int64_t>());
    }
  }
  EXPECT_LT(lastOld, firstNew);
  int64_t lastUnreachable = 0;
  for (const Json& o : by["gen-down"]) {
    EXPECT_EQ(o["error_code"], "read_failed") << o;
    EXPECT_FALSE(o["data"]["online"].get<bool>()) << o;
    lastUnreachable = std::max(lastUnreachable, o["acquisition_sequence"].get<int64_t>());
  }
  EXPECT_LT(lastUnreachable, firstNew) << "the archived controller was read after the change";
  // How many reads wait for the clock check depends on the machine's load.
  EXPECT_GT(total, 30);
  EXPECT_LT(unverified, total);
  RecordProperty("unverified_reads", unverified);

  // Heartbeats with statistics: the one after the restart carries what the
  // first run counted.
  const Json heartbeats = standIn.Received("heartbeats");
  ASSERT_GT(heartbeats.size(), heartbeatsBeforeRestart);
  const Json& afterRestart = heartbeats[heartbeatsBeforeRestart]["heartbeat"];
  ASSERT_TRUE(afterRestart.contains("statistics")) << afterRestart;
  const Json& lifetime = afterRestart["statistics"]["lifetime"];
  EXPECT_GT(lifetime["successful_pulls"].get<int64_t>(), 10) << afterRestart;
  EXPECT_GT(lifetime["failed_pulls"].get<int64_t>(), 2) << afterRestart;
  EXPECT_GT(lifetime["delivered_records"].get<int64_t>(), 10) << afterRestart;
  EXPECT_TRUE(afterRestart["statistics"]["generators"].contains("gen-s")) << afterRestart;
  EXPECT_EQ(afterRestart["applied_site_revision"], standIn.Admin("GET", "/admin/state")["site"]["site_revision"]);
  RecordProperty("stored", static_cast<int>(stored));
  RecordProperty("heartbeats", static_cast<int>(heartbeats.size()));
}

}  // namespace
}  // namespace sc
