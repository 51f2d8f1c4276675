// The collector's promise under stress, with real processes: the collector
// reads several simulated controllers while the central-server stand-in
// refuses chosen records and fails, delays and drops batches at requests
// drawn from a seed (the server ingests a dropped batch, the collector
// never hears of it), and the collector is killed with SIGKILL once and
// started again. Once the server recovers, every stored observation has
// reached it or is retained with the server's text, and nothing is lost.
#include <fmt/core.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <map>
#include <numeric>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>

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

using Store = testing::StoreReader;

Json Assignment(const std::string& id, int port, bool core) {
  return core ? testing::SiteAssignment(id, port, "modbus_tcp", 1, "deif_agc150_1_17_1_core", "1.17.1")
              : testing::SiteAssignment(id, port, "rtu_over_tcp", 2, "deif_agc150_1_37_site", "1.37.0");
}

// The refusals, one record in 32: ids beginning with "0" and then one of
// "abcd" are refused with 400 and a vetted reason, those beginning with "f"
// and then one of "abcd" with 409 and an explanation the collector does not
// show. Both are retained with the text the collector makes of the answer.
// (More refusals make each batch a longer bisection, which the random
// failures then keep breaking off.)
constexpr std::string_view kRefused400First = "0";
constexpr std::string_view kRefused409First = "f";
constexpr std::string_view kRefusedSecond = "abcd";

std::optional<std::string> RetainedText(const std::string& id) {
  if (id.size() < 2 || kRefusedSecond.find(id[1]) == std::string_view::npos) return std::nullopt;
  if (kRefused400First.find(id[0]) != std::string_view::npos)
    return "central server returned HTTP 400: invalid generator sample";
  if (kRefused409First.find(id[0]) != std::string_view::npos) return "central server returned HTTP 409";
  return std::nullopt;
}

Json Refusals() {
  Json out = Json::array();
  for (char second : kRefusedSecond) {
    for (char first : kRefused400First)
      out.push_back({{"id_prefix", std::string{first, second}},
                     {"status", 400},
                     {"error", "invalid site collector request: invalid generator sample"}});
    for (char first : kRefused409First)
      out.push_back({{"id_prefix", std::string{first, second}},
                     {"status", 409},
                     {"error", "sample conflicts with stored history"}});
  }
  return out;
}

// The first three batches of the first run: ingested but never answered,
// refused with 500, answered late, so that every kind of failure happens in
// every run.
const Json kAssuredFailures = Json::array({
    {{"route", "batch"}, {"times", 1}, {"drop", true}},
    {{"route", "batch"}, {"times", 1}, {"status", 500}, {"error", "overloaded"}},
    {{"route", "batch"}, {"times", 1}, {"delay_ms", 800}},
});

// Further failures at batch requests drawn from `seed` among the next
// kChaosSpan: one refused with 500, one ingested but never answered, three
// answered late. Their number is fixed, so the collector's back-off before
// the kill stays bounded (each failed upload cycle doubles it: four
// failures cost at most 1+2+4+8 s), however the failures fall on a slow
// machine; chance, with no bound on the failures, once outlasted the wait.
constexpr int kChaosSpan = 30;

Json Chaos(uint64_t seed) {
  std::mt19937_64 random(seed);
  std::vector<int> positions(kChaosSpan);
  std::iota(positions.begin(), positions.end(), static_cast<int>(kAssuredFailures.size()));
  std::shuffle(positions.begin(), positions.end(), random);
  Json rules = Json::array({
      {{"route", "batch"}, {"after", positions[0]}, {"status", 500}, {"error", "overloaded"}},
      {{"route", "batch"}, {"after", positions[1]}, {"drop", true}},
  });
  for (int i = 2; i < 5; ++i) rules.push_back({{"route", "batch"}, {"after", positions[i]}, {"delay_ms", 800}});
  return rules;
}

// For a failure message: what the server saw, batch by batch, and the
// failures it made.
std::string ServerLog(testing::StandInProcess& standIn) {
  std::string out = "\nbatches (time, status, records):\n";
  for (const Json& b : standIn.Received("batches"))
    out += fmt::format("{} {} {}\n", b["received_at"].get<std::string>(), b["status"].get<int>(),
                       b.value("ids", Json::array()).size());
  out += "scripted failures:\n";
  for (const Json& s : standIn.Received("scripted"))
    out += fmt::format("{} {}\n", s["received_at"].get<std::string>(), s["rule"].dump());
  return out;
}

TEST(DeliveryProcessTest, EveryStoredObservationReachesTheServerOrIsRetainedThroughFailuresAndAKill) {
  // SC_TEST_SEED repeats a run's placement of the failures.
  const uint64_t seed =
      std::getenv("SC_TEST_SEED") ? std::stoull(std::getenv("SC_TEST_SEED")) : std::random_device{}();
  SCOPED_TRACE(fmt::format("SC_TEST_SEED={}", seed));
  RecordProperty("seed", std::to_string(seed));
  testing::StandInProcess standIn;
  testing::ScopedEnv roots("SITE_COLLECTOR_EXTRA_ROOTS", standIn.CAFile());
  testing::TempDir dir;
  const std::string data = dir.Join("data");

  testing::SimulatorProcess sim(
      {"--controller", "modbus_tcp:deif_agc150_1_17_1_core:1", "--controller", "modbus_tcp:deif_agc150_1_17_1_core:1",
       "--controller", "modbus_tcp:deif_agc150_1_17_1_core:1", "--controller", "modbus_tcp:deif_agc150_1_17_1_core:1",
       "--controller", "rtu_over_tcp:deif_agc150_1_37_site:2", "--controller", "rtu_over_tcp:deif_agc150_1_37_site:2",
       "--wait-stdin"});
  const std::vector<int> ports = sim.Ports();
  ASSERT_EQ(ports.size(), 6u);
  Json assignments = Json::array();
  for (size_t i = 0; i < ports.size(); ++i)
    assignments.push_back(Assignment("gen-" + std::to_string(i), ports[i], i < 4));
  standIn.SetSite(Json{{"assignments", assignments}});
  standIn.Admin("PUT", "/admin/refusals", Json{{"refusals", Refusals()}});
  standIn.AddRules(kAssuredFailures);
  standIn.AddRules(Chaos(seed));

  {
    const std::string codeFile = dir.Join("code");
    std::FILE* f = std::fopen(codeFile.c_str(), "wb");
    ASSERT_TRUE(f);
    std::fputs(standIn.IssueCode().c_str(), f);
    std::fclose(f);
    auto enrolled = testing::RunProgram(kBinary, {"enroll", "-server", standIn.HTTPSOrigin(), "-code-file", codeFile,
                                                  "-data-dir", data, "-name", "Stress site"});
    ASSERT_EQ(enrolled.status, 0) << enrolled.err;
  }
  auto ingested = [&] { return standIn.Admin("GET", "/admin/ingested")["count"].get<int64_t>(); };
  auto refusedBatches = [&] {
    int n = 0;
    for (const Json& b : standIn.Received("batches")) n += b.contains("refused_id");
    return n;
  };
  const std::vector<std::string> run = {"run", "-data-dir", data, "-listen",
                                        "127.0.0.1:" + std::to_string(testing::FreePort())};

  auto rulesLeft = [&] { return standIn.Admin("GET", "/admin/state")["rules"].get<size_t>(); };

  // Uploads through the scripted failures until every failure has been
  // taken and records of both kinds have been delivered and refused; then
  // the collector is killed wherever it is.
  {
    ChildProcess collector(kBinary, run);
    ASSERT_TRUE(testing::WaitUntil([&] { return ingested() >= 60 && refusedBatches() >= 2 && rulesLeft() == 0; },
                                   "deliveries, refusals and every scripted failure before the kill", 60s))
        << collector.Stderr() << ServerLog(standIn);
    collector.Signal(SIGKILL);
    EXPECT_EQ(collector.Wait(20s), 128 + SIGKILL);
  }

  // Started again on the same store; for a while every batch fails. (The
  // scattered failures stay with the first run: a backlog whose batches
  // each hold a refused record needs a dozen requests in a row per batch,
  // and failures scattered among them would fail cycle after cycle and
  // double the back-off each time.)
  const int64_t beforeRestart = ingested();
  standIn.ClearRules();
  standIn.AddRules(
      Json::array({{{"route", "batch"}, {"for_ms", 2500}, {"status", 503}, {"error", "maintenance"}}}));
  ChildProcess collector(kBinary, run);
  ASSERT_TRUE(testing::WaitUntil([&] { return ingested() >= beforeRestart + 30; }, "deliveries after the restart", 60s))
      << collector.Stderr() << ServerLog(standIn);

  // The server recovers (the chosen records stay refused), and collection
  // stops: the site has no assignments any more. The collector saves the
  // new configuration holding the acquisition gate exclusively, after
  // every acquisition in progress has stored its record.
  standIn.ClearRules();
  standIn.SetSite(Json{{"assignments", Json::array()}});
  {
    Store store(data);
    ASSERT_TRUE(testing::WaitUntil(
        [&] {
          return store.Number(
                     "SELECT json_array_length(CAST(value AS TEXT),'$.assignments') FROM state WHERE "
                     "key='configuration'") == 0;
        },
        "the collector applied the empty configuration", 40s));
    ASSERT_TRUE(testing::WaitUntil([&] { return store.Number("SELECT COUNT(*) FROM outbox WHERE quarantined=0") == 0; },
                                   "every eligible record delivered", 60s));
  }
  collector.Signal(SIGTERM);
  ASSERT_EQ(collector.Wait(20s), 0) << collector.Stderr();
  EXPECT_EQ(collector.Stderr(), "");

  // What the collector stored: its own count of stored observations (kept
  // in each record's own transaction), and the outbox's sequence, which
  // numbers the stored records without gaps.
  Store store(data);
  const int64_t stored = store.Number(
      "SELECT json_extract(CAST(data AS TEXT),'$.successful_pulls')+json_extract(CAST(data AS TEXT),'$.failed_pulls') "
      "FROM collector_statistics "
      "WHERE day='' AND source=''");
  EXPECT_EQ(store.Number("SELECT seq FROM sqlite_sequence WHERE name='outbox'"), stored);
  EXPECT_EQ(store.Number("SELECT COUNT(*) FROM state WHERE key='statistics_incomplete'"), 0);
  ASSERT_GT(stored, 150);

  // What the server accepted, each id once with the sequence it was stored
  // under; and every id any batch carried.
  std::map<std::string, int64_t> accepted;  // id -> acquisition_sequence
  for (const Json& o : standIn.Received("observations"))
    EXPECT_TRUE(accepted.emplace(o["id"], o["acquisition_sequence"].get<int64_t>()).second) << o;
  std::set<std::string> carried;
  for (const Json& b : standIn.Received("batches"))
    for (const Json& id : b.value("ids", Json::array())) carried.insert(id.get<std::string>());

  // What the collector still holds: only retained records, each refused for
  // its id, with the text of its refusal, and none the server accepted.
  std::map<int64_t, std::string> ownerOfSequence;
  for (const auto& [id, sequence] : accepted) {
    EXPECT_FALSE(RetainedText(id)) << id << " was accepted although it is refused";
    EXPECT_TRUE(ownerOfSequence.emplace(sequence, id).second) << "sequence " << sequence << " delivered twice";
  }
  std::map<char, int> retainedByKind;
  for (const auto& row : store.Rows("SELECT sequence,id,quarantined,quarantine_error FROM outbox")) {
    const int64_t sequence = std::stoll(row[0]);
    const std::string& id = row[1];
    EXPECT_EQ(row[2], "1") << id << " is left in the outbox without being retained";
    const auto text = RetainedText(id);
    ASSERT_TRUE(text) << id << " is retained although the server never refused it";
    EXPECT_EQ(row[3], *text) << id;
    EXPECT_FALSE(accepted.contains(id)) << id << " was acknowledged and is still in the outbox";
    EXPECT_TRUE(carried.contains(id)) << id << " never reached the server";
    EXPECT_TRUE(ownerOfSequence.emplace(sequence, id).second) << "sequence " << sequence << " twice";
    ++retainedByKind[id[0]];
  }
  // None lost: every stored record is accepted or retained.
  EXPECT_EQ(static_cast<int64_t>(ownerOfSequence.size()), stored);
  if (!ownerOfSequence.empty()) {
    EXPECT_EQ(ownerOfSequence.begin()->first, 1);
    EXPECT_EQ(ownerOfSequence.rbegin()->first, stored);
  }
  // Ids are random: with some hundred records a refusal of some kind is
  // all but certain (one of each kind is likely, not certain: asking for
  // both failed about one run in ten).
  int retained = 0;
  for (const auto& [kind, n] : retainedByKind) retained += n;
  EXPECT_GT(retained, 0) << "no record was refused: the refusals were not exercised";

  // The collector's delivered counts are what the server accepted, in total
  // and per generator.
  EXPECT_EQ(store.Number(
                "SELECT json_extract(CAST(data AS TEXT),'$.delivered_records') FROM collector_statistics WHERE day='' "
                "AND source=''"),
            static_cast<int64_t>(accepted.size()));
  const Json byCollector = standIn.Admin("GET", "/admin/ingested")["by_collector_id"];
  for (const auto& row : store.Rows("SELECT source,json_extract(CAST(data AS TEXT),'$.delivered_records') FROM "
                                    "collector_statistics WHERE day='' AND source<>''"))
    EXPECT_EQ(std::stoll(row[1]), byCollector.value(row[0], int64_t{0})) << row[0];

  // The stress was real: every scripted failure happened before the kill
  // (and the outage after the restart refused with a status too).
  std::map<std::string, int> scripted;
  for (const Json& s : standIn.Received("scripted")) {
    const Json& rule = s["rule"];
    scripted[rule.contains("drop") ? "drop" : rule.contains("delay_ms") ? "delay" : "status"]++;
  }
  EXPECT_EQ(scripted["drop"], 2);
  EXPECT_EQ(scripted["delay"], 4);
  EXPECT_GE(scripted["status"], 2);
  RecordProperty("stored", static_cast<int>(stored));
  RecordProperty("accepted", static_cast<int>(accepted.size()));
  RecordProperty("scripted_failures", static_cast<int>(standIn.Received("scripted").size()));
}

}  // namespace
}  // namespace sc
