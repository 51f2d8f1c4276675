// Fault campaigns against the real executable, the central-server stand-in
// and the controller simulator, each a series of faults of one place:
//  - the central server: a connection cut in the middle of the answer's
//    body, an answer that trickles slower than the collector's request
//    limit, an answer larger than the collector reads, one that never ends,
//    and redirects;
//  - the controllers: every malformed answer both framings allow (Modbus
//    TCP and RTU frames over TCP), exception answers, garbage and answers
//    that stop half-way;
//  - the store: a storage ceiling that fills up while the server refuses
//    batches;
//  - the process: SIGKILL at points drawn from a seed while the collector
//    stores, uploads and acknowledges.
// After each fault the collector is alive and its status names the
// component that failed; after each campaign the books balance: every
// stored record was accepted by the server once or is still held, no
// accepted record is still held, and the statistics count the rows.
#include <fmt/core.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <random>
#include <regex>
#include <set>
#include <string>
#include <vector>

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

// One site: the stand-in, the simulator with its controllers, a collector
// paired through `enroll`, and the setup page's status.
class Site {
 public:
  explicit Site(std::vector<std::string> simulatorArgs)
      : roots_("SITE_COLLECTOR_EXTRA_ROOTS", standIn.CAFile()), data(dir.Join("data")) {
    // The books need each accepted record's id and sequence only; the
    // bodies of some hundred records would make every read of the log
    // slow on a loaded machine.
    standIn.Admin("PUT", "/admin/recording", Json{{"observation_bodies", false}});
    simulatorArgs.push_back("--wait-stdin");
    sim = std::make_unique<testing::SimulatorProcess>(std::move(simulatorArgs));
    ports = sim->Ports();
  }

  // Serves `assignments` and pairs a collector on `data`.
  ::testing::AssertionResult Pair(const Json& assignments) {
    standIn.SetSite(Json{{"assignments", assignments}});
    const std::string codeFile = dir.Join("code");
    std::FILE* f = std::fopen(codeFile.c_str(), "wb");
    if (!f) return ::testing::AssertionFailure() << codeFile;
    std::fputs(standIn.IssueCode().c_str(), f);
    std::fclose(f);
    auto enrolled = testing::RunProgram(
        kBinary, {"enroll", "-server", standIn.HTTPSOrigin(), "-code-file", codeFile, "-data-dir", data, "-name", "Site"});
    if (enrolled.status != 0) return ::testing::AssertionFailure() << enrolled.err;
    return ::testing::AssertionSuccess();
  }

  // Starts the collector and waits until it serves its page.
  std::unique_ptr<ChildProcess> Start(std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"run", "-data-dir", data, "-listen", "127.0.0.1:" + std::to_string(listenPort)};
    args.insert(args.end(), extra.begin(), extra.end());
    auto collector = std::make_unique<ChildProcess>(kBinary, args);
    cookie_.clear();
    EXPECT_TRUE(testing::WaitUntil([&] { return testing::Get(listenPort, "/healthz").status == 200; },
                                   "the collector to serve"))
        << collector->Stderr();
    return collector;
  }

  bool Alive() { return testing::Get(listenPort, "/healthz").status == 200; }

  // The setup page's status, through a session of its own.
  Json Status() {
    const std::string host = "127.0.0.1:" + std::to_string(listenPort);
    if (cookie_.empty()) {
      auto page = testing::SendRaw(listenPort, "GET / HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n");
      static const std::regex setCookie(R"(Set-Cookie: site_session=([0-9a-f]{64});)");
      std::smatch m;
      if (!std::regex_search(page.head, m, setCookie)) return Json();
      cookie_ = m[1];
    }
    auto r = testing::SendRaw(listenPort, "GET /status HTTP/1.1\r\nHost: " + host +
                                              "\r\nCookie: site_session=" + cookie_ + "\r\nConnection: close\r\n\r\n");
    if (r.status != 200) return Json();
    Json v = Json::parse(r.body, nullptr, false);
    return v.is_discarded() ? Json() : v;
  }

  // The collector's fault summary ("component: text; ..."), empty when
  // none.
  std::string LastError() {
    const Json s = Status();
    return s.is_object() ? s.value("last_error", std::string()) : std::string("(no status)");
  }

  // The error code of the latest stored observation of `id` ("" for a
  // complete one, "(none)" before the first).
  std::string DeviceCode(const std::string& id) {
    const Json s = Status();
    if (!s.is_object() || !s["devices"].is_object() || !s["devices"].contains(id)) return "(none)";
    return s["devices"][id].value("error_code", std::string());
  }

  int64_t Ingested() { return standIn.Admin("GET", "/admin/ingested")["count"].get<int64_t>(); }

  // Stops collection (the site loses its assignments), waits until every
  // record that is not retained has been delivered, and stops the
  // collector with SIGTERM.
  void DrainAndStop(ChildProcess& collector) {
    standIn.ClearRules();
    standIn.SetSite(Json{{"assignments", Json::array()}});
    testing::StoreReader store(data);
    ASSERT_TRUE(testing::WaitUntil(
        [&] {
          return store.Number("SELECT json_array_length(CAST(value AS TEXT),'$.assignments') FROM state WHERE "
                              "key='configuration'") == 0;
        },
        "the collector applied the empty configuration", 40s))
        << collector.Stderr();
    ASSERT_TRUE(testing::WaitUntil([&] { return store.Number("SELECT COUNT(*) FROM outbox WHERE quarantined=0") == 0; },
                                   "every record delivered", 60s))
        << collector.Stderr();
    collector.Signal(SIGTERM);
    ASSERT_EQ(collector.Wait(20s), 0) << collector.Stderr();
    EXPECT_EQ(collector.Stderr(), "");
  }

  // The books of a stopped collector: every stored record (numbered
  // without gaps by the outbox's sequence, and counted by the lifetime
  // statistics in its own transaction) was accepted once or is retained,
  // none accepted is still held, and the delivered counts are what the
  // server accepted.
  void ExpectBooksBalance(int64_t atLeastStored) {
    testing::StoreReader store(data);
    const int64_t stored = store.Number(
        "SELECT json_extract(CAST(data AS TEXT),'$.successful_pulls')+json_extract(CAST(data AS TEXT),"
        "'$.failed_pulls') FROM collector_statistics WHERE day='' AND source=''");
    EXPECT_EQ(store.Number("SELECT seq FROM sqlite_sequence WHERE name='outbox'"), stored);
    EXPECT_EQ(store.Number("SELECT COUNT(*) FROM state WHERE key='statistics_incomplete'"), 0);
    EXPECT_GE(stored, atLeastStored);

    std::map<std::string, int64_t> accepted;  // id -> acquisition sequence
    for (const Json& o : standIn.Received("observations"))
      EXPECT_TRUE(accepted.emplace(o["id"], o["acquisition_sequence"].get<int64_t>()).second) << o;
    std::map<int64_t, std::string> owner;  // sequence -> id
    for (const auto& [id, sequence] : accepted)
      EXPECT_TRUE(owner.emplace(sequence, id).second) << "sequence " << sequence << " accepted twice";
    for (const auto& row : store.Rows("SELECT sequence,id,quarantined FROM outbox")) {
      EXPECT_EQ(row[2], "1") << row[1] << " is left in the outbox without being retained";
      EXPECT_FALSE(accepted.contains(row[1])) << row[1] << " was accepted and is still held";
      EXPECT_TRUE(owner.emplace(std::stoll(row[0]), row[1]).second) << "sequence " << row[0] << " twice";
    }
    EXPECT_EQ(static_cast<int64_t>(owner.size()), stored) << "records lost";
    if (!owner.empty()) {
      EXPECT_EQ(owner.begin()->first, 1);
      EXPECT_EQ(owner.rbegin()->first, stored);
    }
    EXPECT_EQ(store.Number("SELECT json_extract(CAST(data AS TEXT),'$.delivered_records') FROM collector_statistics "
                           "WHERE day='' AND source=''"),
              static_cast<int64_t>(accepted.size()));
    const Json byCollector = standIn.Admin("GET", "/admin/ingested")["by_collector_id"];
    for (const auto& row : store.Rows("SELECT source,json_extract(CAST(data AS TEXT),'$.delivered_records') FROM "
                                      "collector_statistics WHERE day='' AND source<>''"))
      EXPECT_EQ(std::stoll(row[1]), byCollector.value(row[0], int64_t{0})) << row[0];
  }

  testing::StandInProcess standIn;
  testing::TempDir dir;

 private:
  testing::ScopedEnv roots_;

 public:
  const std::string data;
  std::unique_ptr<testing::SimulatorProcess> sim;
  std::vector<int> ports;
  const int listenPort = testing::FreePort();

 private:
  std::string cookie_;
};

Json CoreAssignment(const std::string& id, int port) {
  return testing::SiteAssignment(id, port, "modbus_tcp", 1, "deif_agc150_1_17_1_core", "1.17.1");
}
Json SiteAssignment(const std::string& id, int port) {
  return testing::SiteAssignment(id, port, "rtu_over_tcp", 2, "deif_agc150_1_37_site", "1.37.0");
}

// ---- the central server ------------------------------------------------------

struct ServerFault {
  std::string name;
  Json rule;             // members of a rule on the batch route, taken by every batch until cleared
  std::string expected;  // the upload's fault text meanwhile
};

// The texts the collector makes of them: an answer it could not read in
// full within its limit, or a redirect, is a failed connection; a body
// past its 4 MiB bound is an invalid response (without the bound, the
// endless body would run into the time limit instead).
constexpr std::string_view kConnectionFailed = "central server connection failed";
constexpr std::string_view kInvalidResponse = "invalid central response";

// Each fault is held until the collector's status names the upload with
// it, then lifted; the next upload cycle delivers and the fault clears.
// Nothing is lost or counted twice although the server ingested batches
// whose answers the collector never read in full.
TEST(FaultCampaignProcessTest, CentralServerFaultsFailUploadsAndLoseNothing) {
  Site site({"--controller", "modbus_tcp:deif_agc150_1_17_1_core:1", "--controller",
             "rtu_over_tcp:deif_agc150_1_37_site:2"});
  ASSERT_EQ(site.ports.size(), 2u);
  ASSERT_TRUE(site.Pair(Json::array({CoreAssignment("gen-tcp", site.ports[0]), SiteAssignment("gen-rtu", site.ports[1])})));

  const std::vector<ServerFault> faults = {
      {"cut in the body", {{"cut_body", 3}}, std::string(kConnectionFailed)},
      {"larger than the collector reads", {{"pad_to", (4 << 20) + 1}}, std::string(kInvalidResponse)},
      {"a body without end", {{"endless", true}}, std::string(kInvalidResponse)},
      {"a redirect to the same server",
       {{"location", site.standIn.HTTPSOrigin() + "/api/v1/site-agent/observations"}},
       std::string(kConnectionFailed)},
      {"a permanent redirect elsewhere",
       {{"status", 308}, {"location", "https://127.0.0.1:1/"}},
       std::string(kConnectionFailed)},
      {"a body slower than the request limit",
       {{"endless", true}, {"endless_pause_ms", 250}},
       std::string(kConnectionFailed)},
  };
  auto collector = site.Start();
  ASSERT_TRUE(testing::WaitUntil([&] { return site.Ingested() >= 4; }, "first deliveries", 30s)) << collector->Stderr();
  for (const ServerFault& fault : faults) {
    SCOPED_TRACE(fault.name);
    Json rule = fault.rule;
    rule["route"] = "batch";
    rule["times"] = 0;
    site.standIn.AddRules(Json::array({rule}));
    std::string seen;
    EXPECT_TRUE(testing::WaitUntil(
        [&] {
          seen = site.LastError();
          return seen.find("upload: ") != std::string::npos;
        },
        "the status names the failed upload", 40s))
        << seen;
    EXPECT_NE(seen.find("upload: " + fault.expected), std::string::npos) << seen;
    EXPECT_TRUE(site.Alive());
    RecordProperty(fault.name, seen);
    site.standIn.ClearRules();
    const int64_t before = site.Ingested();
    EXPECT_TRUE(testing::WaitUntil(
        [&] {
          seen = site.LastError();
          return seen.find("upload: ") == std::string::npos && site.Ingested() > before;
        },
        "deliveries again and the upload fault cleared", 40s))
        << seen;
  }
  site.DrainAndStop(*collector);
  site.ExpectBooksBalance(10);
}

// ---- the controllers ---------------------------------------------------------

struct ControllerFault {
  std::string fault;     // the simulator's fault, JSON
  std::string expected;  // the observation's error code while it lasts
};
// (A read gives exactly the registers asked for or an error, so an answer
// with too few or too many registers is a failed read, not a
// "protocol_error".)

// Per framing, every fault the framing allows. Each round gives one fault to
// every controller of its framing at once; the fault holds until the
// latest observation carries the expected code, then it is lifted and the
// controller's next observation is complete again (the reader recovers from
// whatever the fault left on the connection). The collector stores failed
// reads as data: its fault table names no component meanwhile.
TEST(FaultCampaignProcessTest, MalformedControllerAnswersAreStoredAsFailedReadsAndTheReaderRecovers) {
  const std::vector<ControllerFault> tcp = {
      {R"({"kind":"wrong_transaction"})", "read_failed"},
      {R"({"kind":"stale_transaction"})", "read_failed"},
      {R"({"kind":"wrong_protocol"})", "read_failed"},
      {R"({"kind":"wrong_unit"})", "read_failed"},
      {R"({"kind":"wrong_function"})", "read_failed"},
      {R"({"kind":"mbap_length","value":2})", "read_failed"},
      {R"({"kind":"mbap_length","value":250})", "read_failed"},
      {R"({"kind":"byte_count"})", "read_failed"},
      {R"({"kind":"fewer_registers"})", "read_failed"},
      {R"({"kind":"more_registers"})", "read_failed"},
      {R"({"kind":"exception","code":2})", "read_failed"},
      {R"({"kind":"exception","code":4})", "read_failed"},
      {R"({"kind":"exception","code":11})", "read_failed"},
      {R"({"kind":"garbage","value":40})", "read_failed"},
      {R"({"kind":"truncate"})", "read_failed"},
      {R"({"kind":"stall"})", "read_failed"},
      {R"({"kind":"trailing","value":3})", "read_failed"},
      {R"({"kind":"drop"})", "read_failed"},
  };
  const std::vector<ControllerFault> rtu = {
      {R"({"kind":"wrong_crc"})", "read_failed"},
      {R"({"kind":"wrong_unit"})", "read_failed"},
      {R"({"kind":"wrong_function"})", "read_failed"},
      {R"({"kind":"rtu_byte_count","value":2})", "read_failed"},
      {R"({"kind":"rtu_byte_count","value":250})", "read_failed"},
      {R"({"kind":"fewer_registers"})", "read_failed"},
      {R"({"kind":"more_registers"})", "read_failed"},
      {R"({"kind":"exception","code":2})", "read_failed"},
      {R"({"kind":"exception","code":11})", "read_failed"},
      {R"({"kind":"garbage","value":40})", "read_failed"},
      {R"({"kind":"truncate"})", "read_failed"},
      {R"({"kind":"stall"})", "read_failed"},
      // Each RTU read opens its own connection: what follows a good frame
      // is never read.
      {R"({"kind":"trailing","value":3})", ""},
  };
  // Controllers per framing: the rounds are the faults divided among them.
  constexpr size_t kPerFraming = 5;
  std::vector<std::string> args;
  for (size_t i = 0; i < kPerFraming; ++i)
    args.insert(args.end(), {"--controller", "modbus_tcp:deif_agc150_1_17_1_core:1", "--controller",
                             "rtu_over_tcp:deif_agc150_1_37_site:2"});
  Site site(args);
  ASSERT_EQ(site.ports.size(), 2 * kPerFraming);
  Json assignments = Json::array();
  std::vector<std::string> ids;
  for (size_t i = 0; i < site.ports.size(); ++i) {
    const bool isTCP = i % 2 == 0;
    ids.push_back(fmt::format("gen-{}-{}", isTCP ? "tcp" : "rtu", i / 2));
    assignments.push_back(isTCP ? CoreAssignment(ids.back(), site.ports[i]) : SiteAssignment(ids.back(), site.ports[i]));
  }
  ASSERT_TRUE(site.Pair(assignments));
  auto collector = site.Start();
  auto allComplete = [&](const std::vector<size_t>& which) {
    const Json s = site.Status();
    if (!s.is_object() || !s["devices"].is_object()) return false;
    for (size_t i : which)
      if (!s["devices"].contains(ids[i]) || s["devices"][ids[i]].contains("error_code")) return false;
    return true;
  };
  std::vector<size_t> everyController(ids.size());
  for (size_t i = 0; i < ids.size(); ++i) everyController[i] = i;
  ASSERT_TRUE(testing::WaitUntil([&] { return allComplete(everyController); }, "complete observations", 30s))
      << site.Status().dump() << collector->Stderr();

  const size_t rounds = (std::max(tcp.size(), rtu.size()) + kPerFraming - 1) / kPerFraming;
  for (size_t round = 0; round < rounds; ++round) {
    std::map<size_t, const ControllerFault*> given;  // controller -> fault
    for (size_t k = 0; k < kPerFraming; ++k) {
      if (const size_t n = round * kPerFraming + k; n < tcp.size()) given[2 * k] = &tcp[n];
      if (const size_t n = round * kPerFraming + k; n < rtu.size()) given[2 * k + 1] = &rtu[n];
    }
    for (const auto& [controller, fault] : given)
      ASSERT_EQ(site.sim->Command(fmt::format("fault {} {}", controller, fault->fault)), "ok") << fault->fault;
    std::string codes;
    EXPECT_TRUE(testing::WaitUntil(
        [&] {
          const Json s = site.Status();
          codes.clear();
          bool all = true;
          for (const auto& [controller, fault] : given) {
            const std::string code =
                s.is_object() && s["devices"].contains(ids[controller])
                    ? s["devices"][ids[controller]].value("error_code", std::string())
                    : "(none)";
            codes += fmt::format("\n{} {}: {}", ids[controller], fault->fault, code);
            all = all && code == fault->expected;
          }
          return all;
        },
        "every faulty controller's observation carries its error code", 30s))
        << codes;
    EXPECT_TRUE(site.Alive());
    const std::string faults = site.LastError();
    EXPECT_EQ(faults.find("collection"), std::string::npos) << faults;
    std::vector<size_t> faulty;
    for (const auto& [controller, fault] : given) {
      ASSERT_EQ(site.sim->Command(fmt::format(R"(fault {} {{"kind":"none"}})", controller)), "ok");
      faulty.push_back(controller);
    }
    EXPECT_TRUE(testing::WaitUntil([&] { return allComplete(faulty); }, "complete observations once the faults end",
                                   40s))
        << site.Status().dump();
  }
  site.DrainAndStop(*collector);
  site.ExpectBooksBalance(20);
}

// ---- the store ---------------------------------------------------------------

// With the server refusing every batch, the outbox grows to its ceiling:
// collection pauses with the storage-limit error under each assignment's
// collection component, the collector stays alive and serves, and once the
// server accepts again the records drain, collection resumes and the fault
// clears; nothing was lost.
TEST(FaultCampaignProcessTest, AFullStoragePausesCollectionUntilDeliveriesMakeRoom) {
  // Enough controllers to fill the smallest ceiling (some 360 records) in
  // seconds: the upload back-off, doubling while the server refuses,
  // stays as short as the filling.
  constexpr size_t kControllers = 32;
  std::vector<std::string> args;
  for (size_t i = 0; i < kControllers; ++i) args.insert(args.end(), {"--controller", "modbus_tcp:deif_agc150_1_38_y:1"});
  Site site(args);
  ASSERT_EQ(site.ports.size(), kControllers);
  Json assignments = Json::array();
  for (size_t i = 0; i < site.ports.size(); ++i)
    assignments.push_back(
        testing::SiteAssignment(fmt::format("gen-{}", i), site.ports[i], "modbus_tcp", 1, "deif_agc150_1_38_y", "1.38.0"));
  ASSERT_TRUE(site.Pair(assignments));
  site.standIn.AddRules(
      Json::array({{{"route", "batch"}, {"times", 0}, {"status", 503}, {"error", "maintenance"}}}));
  auto collector = site.Start({"-storage-limit-bytes", "1048576"});
  std::string seen;
  ASSERT_TRUE(testing::WaitUntil(
      [&] {
        seen = site.LastError();
        return seen.find(": site collector storage limit reached; collection paused") != std::string::npos;
      },
      "collection paused at the storage limit", 90s))
      << seen << collector->Stderr();
  EXPECT_TRUE(seen.find("collection/gen-") != std::string::npos) << seen;
  EXPECT_TRUE(site.Alive());
  RecordProperty("paused", seen);
  {
    testing::StoreReader store(site.data);
    RecordProperty("held_when_full", std::to_string(store.Number("SELECT COUNT(*) FROM outbox")));
  }

  site.standIn.ClearRules();
  const int64_t before = site.Ingested();
  ASSERT_TRUE(testing::WaitUntil(
      [&] {
        seen = site.LastError();
        return seen.find("storage limit") == std::string::npos && site.Ingested() > before;
      },
      "collection resumed", 60s))
      << seen;
  site.DrainAndStop(*collector);
  site.ExpectBooksBalance(50);
}

// ---- the process -------------------------------------------------------------

// The collector killed with SIGKILL several times, at points drawn from a
// seed: while the server holds a batch's answer (the batch is ingested, the
// collector has not heard), just after an acknowledgement, or a random
// moment after a number of batches. After each restart it serves again,
// and at the end the books balance.
TEST(FaultCampaignProcessTest, KillsWhileStoringUploadingAndAcknowledgingLoseNothing) {
  const uint64_t seed =
      std::getenv("SC_TEST_SEED") ? std::stoull(std::getenv("SC_TEST_SEED")) : std::random_device{}();
  SCOPED_TRACE(fmt::format("SC_TEST_SEED={}", seed));
  RecordProperty("seed", std::to_string(seed));
  std::mt19937_64 random(seed);

  Site site({"--controller", "modbus_tcp:deif_agc150_1_17_1_core:1", "--controller",
             "rtu_over_tcp:deif_agc150_1_37_site:2", "--controller", "modbus_tcp:deif_agc150_1_17_1_core:1"});
  ASSERT_EQ(site.ports.size(), 3u);
  ASSERT_TRUE(site.Pair(Json::array({CoreAssignment("gen-a", site.ports[0]), SiteAssignment("gen-b", site.ports[1]),
                                     CoreAssignment("gen-c", site.ports[2])})));
  auto batches = [&] { return site.standIn.Received("batches").size(); };
  constexpr int kKills = 5;
  for (int kill = 0; kill < kKills; ++kill) {
    const int point = static_cast<int>(random() % 3);
    SCOPED_TRACE(fmt::format("kill {} at point {}", kill, point));
    auto collector = site.Start();
    if (point == 0) {
      // The server ingests the next batch and holds its answer.
      site.standIn.AddRules(Json::array({{{"route", "batch"}, {"hold", true}}}));
      ASSERT_TRUE(testing::WaitUntil([&] { return site.standIn.Admin("GET", "/admin/state")["rules"] == 0; },
                                     "a batch held", 30s));
    } else if (point == 1) {
      // Just after the next batch is answered.
      const size_t before = batches();
      ASSERT_TRUE(testing::WaitUntil([&] { return batches() > before; }, "a batch answered", 30s));
    } else {
      // A moment after a few more batches.
      const size_t target = batches() + 1 + random() % 4;
      ASSERT_TRUE(testing::WaitUntil([&] { return batches() >= target; }, "batches", 30s));
      std::this_thread::sleep_for(std::chrono::milliseconds(random() % 400));  // a random point, not a condition
    }
    ASSERT_TRUE(site.Alive());
    collector->Signal(SIGKILL);
    EXPECT_EQ(collector->Wait(20s), 128 + SIGKILL);
    site.standIn.Admin("POST", "/admin/release");
  }
  auto collector = site.Start();
  site.DrainAndStop(*collector);
  site.ExpectBooksBalance(10);
}

}  // namespace
}  // namespace sc
