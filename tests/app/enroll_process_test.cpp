// `site-collector enroll` and the collector after it, as real child
// processes against the central-server stand-in (HTTPS) and the controller
// simulator.
#include <signal.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <set>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "platform/http_client.h"
#include "testing/child_process.h"
#include "testing/collector_binary.h"
#include "testing/http_client.h"
#include "testing/simulator_process.h"
#include "testing/site_assignment.h"
#include "testing/stand_in_process.h"
#include "testing/temp_dir.h"

namespace sc {
namespace {

using namespace std::chrono_literals;
using testing::ChildProcess;
using testing::RunProgram;
using Json = nlohmann::json;

using testing::WriteFile;
const std::string kBinary = testing::CollectorBinary();
// Cases below compare this with the whole log message, so a missing flag or a stray argument must
// produce exactly this text.
const std::string kUsage =
    "usage: site-collector enroll -server HTTPS_URL -code-file PATH [-name NAME] [-data-dir DIR]";

// The last line of standard error without its date and time.
std::string LoggedError(const std::string& err) {
  // The dot does not match a newline, so the capture stays within one line, and a message lacking
  // its closing newline does not match.
  static const std::regex line(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} (.*)\n$)");
  std::smatch m;
  // The marker keeps the whole output in the failure message of the comparison when no log line is
  // found.
  return std::regex_search(err, m, line) ? m[1].str() : "(no log line) " + err;
}

// The stored observations, read beside the running collector.
std::vector<Json> StoredObservations(const std::string& dataDir) {
  std::vector<Json> out;
  sqlite3* db = nullptr;
  const std::string path = dataDir + "/collector.sqlite";
  // Before the collector has made its store, the read-only open fails and the result is empty,
  // which the polling caller takes as "not yet". The handle is closed even then, since SQLite may
  // allocate one for a failed open.
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    sqlite3_close(db);
    return out;
  }
  // The collector writes to the same file, so a lock is waited out for up to 5 s instead of
  // failing the read at once.
  sqlite3_busy_timeout(db, 5000);
  sqlite3_stmt* stmt = nullptr;
  // If the statement cannot be prepared, stmt stays null, the result stays empty, and finalizing
  // null below does nothing.
  if (sqlite3_prepare_v2(db, "SELECT payload FROM outbox ORDER BY sequence", -1, &stmt, nullptr) == SQLITE_OK) {
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      const auto* text = static_cast<const char*>(sqlite3_column_blob(stmt, 0));
      // The bytes are copied out before the next step invalidates SQLite's pointer. Text that is
      // not JSON becomes a discarded value instead of an exception, so a caller must test
      // is_object before using a doubtful row.
      out.push_back(Json::parse(std::string(text, static_cast<size_t>(sqlite3_column_bytes(stmt, 0))), nullptr, false));
    }
  }
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  return out;
}

class EnrollProcessTest : public ::testing::Test {
 protected:
  void SetUp() override { ::setenv("SITE_COLLECTOR_EXTRA_ROOTS", standIn.CAFile().c_str(), 1); }
  void TearDown() override { ::unsetenv("SITE_COLLECTOR_EXTRA_ROOTS"); }

  testing::RunResult Enroll(const std::string& codeFile, const std::string& data) {
    return RunProgram(kBinary, {"enroll", "-server", standIn.HTTPSOrigin(), "-code-file", codeFile, "-data-dir", data,
                                "-name", "Process test"});
  }

  // Locals of a test body, such as the running collector and the simulator, are destroyed before
  // these members, so the server and the data directory outlast the processes using them.
  testing::StandInProcess standIn;
  testing::TempDir dir;
};

TEST_F(EnrollProcessTest, CommandLineAndCodeFileLimits) {
  const std::string data = dir.Join("data");
  const std::string code = standIn.IssueCode();
  // Spaces fill the file to 4,097 bytes, one past the largest size accepted: a code of 20
  // characters would get 4,077. The code itself is valid, so the size alone causes the refusal.
  WriteFile(dir.Join("over"), code + std::string(4097 - code.size(), ' '));
  WriteFile(dir.Join("blank"), " \n\t\r\n ");
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  // The usage cases that name the oversized file show that arguments are checked before the file
  // is read; otherwise they would report an invalid code file.
  const Case cases[] = {
      {{"enroll"}, kUsage},
      {{"enroll", "-code-file", dir.Join("over")}, kUsage},
      {{"enroll", "-server", standIn.HTTPSOrigin()}, kUsage},
      {{"enroll", "-server", standIn.HTTPSOrigin(), "-code-file", dir.Join("over"), "extra"}, kUsage},
      {{"enroll", "-nope"}, "flag provided but not defined: -nope"},
      {{"enroll", "-server", standIn.HTTPSOrigin(), "-code-file", dir.Join("missing"), "-data-dir", data},
       "could not open enrollment code file"},
      {{"enroll", "-server", standIn.HTTPSOrigin(), "-code-file", dir.Join("over"), "-data-dir", data},
       "invalid enrollment code file"},
      {{"enroll", "-server", standIn.HTTPSOrigin(), "-code-file", dir.Join("blank"), "-data-dir", data},
       "invalid enrollment code file"},
  };
  for (const Case& c : cases) {
    auto r = RunProgram(kBinary, c.args);
    EXPECT_EQ(r.status, 1) << c.error;
    EXPECT_EQ(LoggedError(r.err), c.error);
  }
  // Checked after the loop, so it covers every case above: no refused command line got as far as
  // an enrollment request.
  EXPECT_TRUE(standIn.Received("enrollments").empty());

  auto help = RunProgram(kBinary, {"enroll", "-h"});
  EXPECT_EQ(help.status, 1);
  EXPECT_NE(help.out.find("Usage of enroll:"), std::string::npos) << help.out;
  EXPECT_NE(help.out.find("-code-file string"), std::string::npos) << help.out;
  EXPECT_NE(help.out.find("installation name (default \"Site collector\")"), std::string::npos) << help.out;
}

TEST_F(EnrollProcessTest, PairsAndTheNextStartCollectsCompleteClockSynchronizedObservations) {
  testing::SimulatorProcess sim({"--controller", "modbus_tcp:deif_agc150_1_17_1_core:1", "--controller",
                                 "rtu_over_tcp:deif_agc150_1_37_site:2", "--wait-stdin"});
  // Ports come in the order of the --controller arguments, so index 0 is the Modbus TCP controller
  // with unit 1 and index 1 the RTU one with unit 2; the assignments below must match.
  const std::vector<int> ports = sim.Ports();
  ASSERT_EQ(ports.size(), 2u);

  standIn.SetSite(Json{
      {"assignments",
       Json::array({testing::SiteAssignment("core", ports[0], "modbus_tcp", 1, "deif_agc150_1_17_1_core", "1.17.1"),
                    testing::SiteAssignment("site", ports[1], "rtu_over_tcp", 2, "deif_agc150_1_37_site",
                                            "1.37.0")})}});

  // A code file of exactly 4,096 bytes, the code among white space.
  const std::string code = standIn.IssueCode();
  const std::string codeFile = dir.Join("code");
  // The prefix takes 3 bytes, so a code of 20 characters is followed by 4,073 spaces: 3 + 20 +
  // 4,073 = 4,096.
  WriteFile(codeFile, "\n  " + code + std::string(4096 - code.size() - 3, ' '));
  const std::string data = dir.Join("data");
  auto enrolled = Enroll(codeFile, data);
  ASSERT_EQ(enrolled.status, 0) << enrolled.err;
  EXPECT_EQ(enrolled.out, "Installation enrolled. Start the site collector to download its configuration.\n");
  EXPECT_EQ(enrolled.err, "");
  const Json enrollment = Json::parse(standIn.Received("enrollments").at(0)["body"].get<std::string>());
  // Equality with the bare code shows that the surrounding white space was removed before sending.
  EXPECT_EQ(enrollment["code"], code);
  EXPECT_EQ(enrollment["name"], "Process test");
  EXPECT_EQ(enrollment["version"], "v0.14.3");

  const int port = testing::FreePort();
  // No server address is passed: the pairing reaches this process through the data directory
  // alone.
  ChildProcess collector(kBinary, {"run", "-data-dir", data, "-listen", "127.0.0.1:" + std::to_string(port)});
  std::map<std::string, Json> complete;  // by collector id
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  // A collector that exits early ends the wait at once, and the assertion below then prints its
  // standard error.
  while (complete.size() < 2 && std::chrono::steady_clock::now() < deadline && collector.Running()) {
    for (const Json& o : StoredObservations(data))
      if (o.is_object() && o.value("complete", false) && o.value("clock_synchronized", false))
        complete[o["collector_id"]] = o;
    if (complete.size() < 2) std::this_thread::sleep_for(100ms);
  }
  // This must end the test on failure, because indexing the map below would insert null entries
  // for missing controllers.
  ASSERT_EQ(complete.size(), 2u) << "no complete, clock-synchronized observation of every controller\n"
                                 << collector.Stderr();
  EXPECT_EQ(complete["core"]["data"]["device_id"], "device-core");
  EXPECT_EQ(complete["site"]["data"]["profile_id"], "deif_agc150_1_37_site");
  EXPECT_FALSE(complete["core"]["data"]["metrics"].empty());
  const Json requests = standIn.Received("configuration_requests");
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests[0]["collector"], standIn.Admin("GET", "/admin/state")["collectors"][0]["id"])
      << "the collector used the pairing the command made";

  // The collector has to be stopped before the leftovers are read, or it could upload the same
  // rows while the batch is built.
  collector.Signal(SIGTERM);
  EXPECT_EQ(collector.Wait(20s), 0) << collector.Stderr();

  // What the collector stored is what the server accepts. The collector
  // uploads its records itself; what it had not sent yet when it stopped
  // is posted here as an upload batch would carry it.
  Json batch = Json{{"observations", Json::array()}};
  for (Json o : StoredObservations(data)) {
    // The row is a copy, so the added member does not touch the store. The size is taken before
    // the push, so the leftovers are numbered 1, 2, 3 and so on.
    o["acquisition_sequence"] = batch["observations"].size() + 1;
    batch["observations"].push_back(o);
  }
  // The collector may have delivered everything before it stopped; then there is nothing to post
  // and the checks on received ids below still apply.
  if (!batch["observations"].empty()) {
    HTTPClientOptions trusting;
    trusting.extraRootsFile = standIn.CAFile();
    HTTPClient http(trusting);
    HTTPClientRequest post;
    post.method = "POST";
    post.url = standIn.HTTPSOrigin() + "/api/v1/site-agent/observations/batch";
    post.headers = {
        {"Authorization",
         "Bearer " + standIn.Admin("GET", "/admin/state")["collectors"][0]["token"].get<std::string>()},
        {"Content-Type", "application/json"}};
    post.hasBody = true;
    post.body = batch.dump();
    auto accepted = http.Do(Context::Background(), post);
    ASSERT_TRUE(accepted) << accepted.error().text();
    EXPECT_EQ(accepted->status, 200) << accepted->body;
  }
  std::set<std::string> received;
  for (const Json& o : standIn.Received("observations")) received.insert(o["id"].get<std::string>());
  for (const Json& o : batch["observations"]) EXPECT_TRUE(received.contains(o["id"].get<std::string>())) << o["id"];
  // These records may have arrived by either route, the collector's upload or the post above.
  for (const auto& [id, o] : complete)
    EXPECT_TRUE(received.contains(o["id"].get<std::string>())) << id << " " << o["id"];

  // The pairing is valid: a second enrollment is refused after testing it.
  const std::string second = dir.Join("second");
  // A fresh code rules out a spent one as the cause of the refusal.
  WriteFile(second, standIn.IssueCode());
  auto again = Enroll(second, data);
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(LoggedError(again.err), "installation is already paired with a valid credential");
  // The count is still that of the first pairing, so the refused command sent no second
  // enrollment.
  EXPECT_EQ(standIn.Received("enrollments").size(), 1u);
}

TEST_F(EnrollProcessTest, ARevokedPairingIsRenewedByTheCommand) {
  const std::string data = dir.Join("data");
  WriteFile(dir.Join("first"), standIn.IssueCode());
  ASSERT_EQ(Enroll(dir.Join("first"), data).status, 0);
  const std::string id = standIn.Admin("GET", "/admin/state")["collectors"][0]["id"];
  standIn.Admin("POST", "/admin/revoke", Json::object());

  // The code is issued for the existing collector's id, so the renewal keeps that entry; the
  // single collector checked below confirms it.
  WriteFile(dir.Join("renewal"), standIn.IssueCode(id));
  auto renewed = Enroll(dir.Join("renewal"), data);
  EXPECT_EQ(renewed.status, 0) << renewed.err;
  const Json state = standIn.Admin("GET", "/admin/state");
  EXPECT_EQ(state["collectors"].size(), 1u);
  EXPECT_FALSE(state["collectors"][0]["revoked"]);
  // No collector process runs in this test, so the latest configuration request comes from the
  // enroll command itself.
  EXPECT_EQ(standIn.Received("configuration_requests").back()["collector"], "") << "the test refresh was refused";
}

}  // namespace
}  // namespace sc
