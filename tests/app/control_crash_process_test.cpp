// A command and a crash, with the real executable: the collector, paired
// with the central-server stand-in and holding a sealed command identity,
// is handed a signed command permit for a simulated controller and killed
// with SIGKILL in the middle of carrying it out: once after its ledger
// claim is durable and before the write frame is sent, once after the
// write frame has reached the controller and before the answer came back.
// Started again on the same data directory, with the bridge offering the
// same delivery again, it never writes a second time, and the claim
// settles as a receipt of unknown outcome that reaches the bridge.
//
// The moment of each kill is a condition, not a guess: the bridge holds
// its answer to the authorisation that follows the claim, and the
// controller holds its answer to the write frame, until the collector is
// gone.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <string>

#include "base/json.h"
#include "protocol/commands.h"
#include "testing/bridge_fixtures.h"
#include "testing/bridge_stand_in.h"
#include "testing/child_process.h"
#include "testing/collector_binary.h"
#include "testing/control_controller.h"
#include "testing/http_client.h"
#include "testing/scoped_env.h"
#include "testing/stand_in_process.h"
#include "testing/store_reader.h"
#include "testing/temp_dir.h"
#include "testing/wait.h"

namespace sc {
namespace {

using namespace std::chrono_literals;
using testing::ChildProcess;
using Json = nlohmann::json;

using testing::WriteFile;
const std::string kBinary = testing::CollectorBinary();

class ControlCrashProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(standIn.Started());
    auto started = sim.Start(sim::ControllerSpec{});
    ASSERT_TRUE(started) << started.error().text();
    controller = *started;

    fixture.profile = testing::MakeSimulatedControlProfile();
    fixture.settings = testing::SimulatedControllerSettings(controller->Port(), "");
    controller->LearnControlProfile(fixture.profile, testing::HealthyControllerState());
    for (const ControlOperation& op : fixture.profile.Operations)
      if (op.Action == "start") startWrite = sim::WriteRecord{op.ModbusFunction, op.ModbusAddress, op.ModbusValue};
    ASSERT_NE(startWrite.Function, 0) << "the test profile has no start operation";

    // The site assigns the controller under the identity's source id (the
    // stand-in adds the collector's id to the settings).
    Json assignment{{"collector_id", fixture.sourceID.String()},
                    {"name", "Genset 1"},
                    {"config_revision", 1},
                    {"poll_interval_seconds", 5},
                    {"settings", Json::parse(json::Encode(fixture.settings))}};
    standIn.SetSite(Json{{"assignments", Json::array({assignment})}});
    WriteFile(dir.Join("code"), standIn.IssueCode());
    auto enrolled = testing::RunProgram(
        kBinary, {"enroll", "-server", standIn.HTTPSOrigin(), "-code-file", dir.Join("code"), "-data-dir", data});
    ASSERT_EQ(enrolled.status, 0) << enrolled.err;
    Json pairing;
    {
      testing::StoreReader store(data);
      const auto rows = store.Rows("SELECT CAST(value AS TEXT) FROM state WHERE key='identity'");
      ASSERT_EQ(rows.size(), 1u);
      pairing = Json::parse(rows[0][0]);
    }

    // The bridge knows the identity with its binding, the signed profile
    // and the settings as commissioned for this pairing.
    fixture.installationID = *ParseUUID(pairing["installation_id"].get<std::string>());
    fixture.settings.SiteCollectorID = pairing["site_collector_id"];
    fixture.binding.InstallationID = fixture.installationID;
    fixture.binding.ProfileChecksum = fixture.profile.Checksum();
    fixture.binding.ProfileID = fixture.profile.ID;
    fixture.binding.Firmware = fixture.profile.Firmware;
    fixture.binding.SourceDeviceID = fixture.settings.DeviceID;
    const std::string publisher = testing::ProvisionBridgeIdentity(standIn, testing::BridgeIdentityBody(fixture));
    ASSERT_EQ(publisher.size(), 64u);

    WriteFile(dir.Join("credential"), Json{{"version", 1},
                                           {"source_id", fixture.sourceID.String()},
                                           {"installation_id", fixture.installationID.String()},
                                           {"secret", fixture.secret},
                                           {"publisher", publisher}}
                                          .dump());
    auto provisioned =
        testing::RunProgram(kBinary, {"control-identity", "-credential-file", dir.Join("credential"), "-data-dir", data});
    ASSERT_EQ(provisioned.status, 0) << provisioned.err;

    // One start command, handed out twice: once to the collector that
    // dies, once more to the one started after it.
    delivery = testing::ScriptBridgeDelivery(
        standIn, Json{{"source_id", fixture.sourceID.String()}, {"action", "start"}, {"times", 2}});
    ASSERT_TRUE(delivery.contains("intent_id"));
  }

  std::vector<std::string> Run() const { return {"run", "-data-dir", data, "-listen", listen}; }

  // The writes of the start operation that reached the controller.
  size_t StartWrites() const {
    size_t n = 0;
    for (const sim::WriteRecord& w : controller->Stats().Writes) n += w == startWrite;
    return n;
  }

  size_t Authorizations() { return standIn.Received("command_authorizations").size(); }

  // The receipt the ledger holds for the command. Opened for writing: after
  // a kill the write-ahead log is recovered first, as the next start of the
  // collector would.
  std::optional<CommandReceipt> Ledger() {
    sqlite3* db = nullptr;
    std::optional<std::string> text;
    if (sqlite3_open_v2((data + "/collector.sqlite").c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK) {
      sqlite3_busy_timeout(db, 10000);
      sqlite3_stmt* st = nullptr;
      if (sqlite3_prepare_v2(db, "SELECT CAST(receipt AS TEXT) FROM control_attempts WHERE id=?", -1, &st, nullptr) ==
          SQLITE_OK) {
        const std::string id = delivery["intent_id"];
        sqlite3_bind_text(st, 1, id.c_str(), -1, SQLITE_TRANSIENT);
        const int rc = sqlite3_step(st);
        if (rc == SQLITE_ROW)
          text = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
        else if (rc != SQLITE_DONE)
          ADD_FAILURE() << "ledger: " << sqlite3_errmsg(db);
      } else {
        ADD_FAILURE() << "ledger: " << sqlite3_errmsg(db);
      }
      sqlite3_finalize(st);
    } else {
      ADD_FAILURE() << "ledger: cannot open the store";
    }
    sqlite3_close(db);
    if (!text) return std::nullopt;
    CommandReceipt r;
    EXPECT_TRUE(json::DecodeStrict(*text, r)) << *text;
    return r;
  }

  // The receipts the bridge recorded for the command.
  std::vector<CommandReceipt> Recorded() {
    std::vector<CommandReceipt> out;
    for (const Json& r : standIn.Received("command_receipts")) {
      if (r["nonce"] != delivery["nonce"]) continue;
      CommandReceipt receipt;
      EXPECT_TRUE(json::DecodeStrict(r["receipt"].dump(), receipt)) << r.dump();
      out.push_back(receipt);
    }
    return out;
  }

  // How often the bridge still offers the delivery.
  int64_t Remaining() {
    const Json listed = standIn.Admin("GET", "/admin/bridge/deliveries");
    for (const Json& d : listed["items"])
      if (d["nonce"] == delivery["nonce"]) return d["remaining"];
    ADD_FAILURE() << "the bridge lost the delivery";
    return -1;
  }

  // The lease's expiry as the bridge issued it.
  Time LeaseExpiry() {
    const Json listed = standIn.Admin("GET", "/admin/bridge/deliveries");
    for (const Json& d : listed["items"]) {
      if (d["nonce"] != delivery["nonce"] || !d.contains("delivery")) continue;
      auto t = ParseRFC3339(d["delivery"]["lease"]["expires_at"].get<std::string>());
      EXPECT_TRUE(t);
      return t ? *t : Time();
    }
    ADD_FAILURE() << "the bridge has no lease for the delivery";
    return Time();
  }

  // After the kill: a collector started again on the same data directory
  // takes the delivery offered again without writing, and once the lease
  // has run out (and 5 seconds more) reports the claim as a receipt of
  // unknown outcome, which is what the ledger then holds.
  void RestartAndSettle(const CommandReceipt& claim, size_t writesBefore) {
    const Time leaseExpiry = LeaseExpiry();
    const size_t authorizations = Authorizations();
    ChildProcess collector(kBinary, Run());
    ASSERT_TRUE(testing::WaitUntil([&] { return Remaining() == 0; }, "the bridge offered the delivery again", 60s))
        << collector.Stderr();
    ASSERT_TRUE(testing::WaitUntil([&] { return !Recorded().empty(); }, "the settled receipt reached the bridge", 60s))
        << collector.Stderr();
    collector.Signal(SIGTERM);
    EXPECT_EQ(collector.Wait(20s), 0) << collector.Stderr();

    EXPECT_EQ(StartWrites(), writesBefore) << "the command was written again after the restart";
    const std::vector<CommandReceipt> recorded = Recorded();
    ASSERT_EQ(recorded.size(), 1u);
    const CommandReceipt& r = recorded[0];
    EXPECT_EQ(r.ID, claim.ID);
    EXPECT_EQ(r.Status, "unknown");
    EXPECT_EQ(r.Code, "local_dispatch_claimed");
    EXPECT_EQ(r.AttemptedAt, claim.AttemptedAt) << "the claim's own attempt time";
    EXPECT_FALSE(r.CompletedAt.Before(leaseExpiry.Add(5s))) << "settled before the lease ran out and 5 s more";
    EXPECT_EQ(Ledger(), r) << "the ledger holds the settled receipt";
    EXPECT_EQ(Authorizations(), authorizations) << "the delivery offered again was authorised again";
  }

  testing::StandInProcess standIn;
  testing::ScopedEnv roots{"SITE_COLLECTOR_EXTRA_ROOTS", standIn.CAFile()};
  testing::TempDir dir;
  testing::ScopedEnv sealKey{"SITE_COLLECTOR_SEAL_KEY", dir.Join("machine/seal.key")};
  const std::string data = dir.Join("data");
  const std::string listen = "127.0.0.1:" + std::to_string(testing::FreePort());
  sim::Simulator sim;
  sim::Controller* controller = nullptr;
  testing::BridgeFixture fixture = testing::MakeBridgeFixture();
  sim::WriteRecord startWrite;
  Json delivery;
};

TEST_F(ControlCrashProcessTest, KilledAfterTheClaimBeforeTheWriteNeverWrites) {
  // The bridge holds its first two answers to authorisations: the one
  // before the claim (let go once it has arrived) and the one right after
  // the claim, during which the collector is killed.
  standIn.AddRules(Json::array({{{"route", "command_authorize"}, {"times", 2}, {"hold", true}}}));
  CommandReceipt claim;
  {
    ChildProcess collector(kBinary, Run());
    ASSERT_TRUE(testing::WaitUntil([&] { return Authorizations() >= 1; }, "the authorisation before the claim", 60s))
        << collector.Stderr();
    EXPECT_FALSE(Ledger()) << "claimed before the first authorisation was answered";
    standIn.Admin("POST", "/admin/release");
    ASSERT_TRUE(testing::WaitUntil([&] { return Authorizations() >= 2; }, "the authorisation after the claim"))
        << collector.Stderr();
    collector.Signal(SIGKILL);
    ASSERT_EQ(collector.Wait(20s), 128 + SIGKILL);
    standIn.Admin("POST", "/admin/release");

    const std::optional<CommandReceipt> held = Ledger();
    ASSERT_TRUE(held) << "no claim in the ledger when the collector was killed";
    EXPECT_EQ(held->Status, "unknown");
    EXPECT_EQ(held->Code, "local_dispatch_claimed");
    EXPECT_TRUE(held->CompletedAt.IsZero());
    claim = *held;
  }
  ASSERT_EQ(StartWrites(), 0u) << "the kill came after the write";
  RestartAndSettle(claim, 0);
}

TEST_F(ControlCrashProcessTest, KilledAfterTheWriteFrameWasSentNeverWritesAgain) {
  // The controller carries out the write at once and holds its answer
  // until it stops.
  sim::Fault hold;
  hold.Kind = sim::FaultKind::kDelay;
  hold.Delay = std::chrono::hours(1);
  hold.Function = startWrite.Function;
  hold.Times = 1;
  controller->SetFault(hold);
  CommandReceipt claim;
  {
    ChildProcess collector(kBinary, Run());
    ASSERT_TRUE(testing::WaitUntil([&] { return StartWrites() >= 1; }, "the write frame at the controller", 60s))
        << collector.Stderr();
    collector.Signal(SIGKILL);
    ASSERT_EQ(collector.Wait(20s), 128 + SIGKILL);

    const std::optional<CommandReceipt> held = Ledger();
    ASSERT_TRUE(held) << "no claim in the ledger after the write";
    EXPECT_EQ(held->Code, "local_dispatch_claimed") << "the outcome was saved before the answer came";
    EXPECT_TRUE(held->CompletedAt.IsZero());
    claim = *held;
  }
  ASSERT_EQ(StartWrites(), 1u);
  RestartAndSettle(claim, 1);
}

}  // namespace
}  // namespace sc
