// Server-requested diagnostic reads against the central-server stand-in
// over HTTPS and simulated controllers over Modbus TCP.
#include "collector/runtime/central_fixture.h"
#include "collector/transport/modbus_reader.h"
#include "modbus-sim/simulator.h"
#include "protocol/deif_profiles.h"
#include "testing/wait.h"

namespace sc {
namespace {

using namespace std::chrono_literals;
using testing::AssignmentJSON;
using testing::Json;
using testing::PairedRuntimeTest;

Context Background() { return Context::Background(); }

// Tests queue jobs with List, run one pass by calling Diagnostics directly, and then compare three
// views of it: Results for what the server received, Stored for what the outbox holds, and Reads
// for the requests that reached the controller.
class DiagnosticsTest : public PairedRuntimeTest {
 protected:
  void SetUp() override {
    PairedRuntimeTest::SetUp();
    // The real Modbus reader goes in before any job runs, so the simulator's counters measure
    // actual requests and connections.
    h.rt->Reader = std::make_shared<ModbusReader>();
    sim::ControllerSpec spec;
    spec.Profile = sim::kProfileC;
    spec.Animate = false;
    auto started = simulator.Start(spec);
    ASSERT_TRUE(started) << started.error().text();
    controller = *started;
  }

  // A job for this collector's simulated 1.17.1 core controller.
  Json Job(const std::string& id, bool commissioned = true) {
    // The port and site collector ID tie the job to this fixture. Tests that need a refusal or
    // another endpoint overwrite single fields of the returned JSON.
    Json assignment = AssignmentJSON("gen-1");
    assignment["settings"]["port"] = controller->Port();
    assignment["settings"]["site_collector_id"] = siteCollectorID;
    assignment["settings"]["commissioned"] = commissioned;
    // The expiry is 60 seconds ahead on the harness clock, the same clock the expiry test reads.
    return Json{{"id", id},
                {"kind", "read_once"},
                {"assignment", assignment},
                {"expires_at", FormatRFC3339(h.time.Now().Add(60s).UTC())}};
  }

  void List(const Json& jobs) { standIn.Admin("PUT", "/admin/diagnostics", Json{{"items", jobs}}); }

  // Results accumulate over a test in the order received, so after a second pass the newest answer
  // is at the back.
  Json Results() {
    Json out = Json::array();
    for (const Json& r : standIn.Received("diagnostic_results")) out.push_back(r["result"]);
    return out;
  }

  std::optional<DiagnosticResult> Stored(const std::string& jobID) {
    DiagnosticResult r;
    if (!h.outbox->Load(Background(), "diagnostic/" + jobID, r)) return std::nullopt;
    return r;
  }

  int Reads() { return controller->Stats().Requests; }

  sim::Simulator simulator;
  sim::Controller* controller = nullptr;
};

TEST_F(DiagnosticsTest, AJobForAnotherCollectorExpiredOrOfAnotherKindIsAnsweredFailedWithoutARead) {
  Json foreign = Job("foreign");
  foreign["assignment"]["settings"]["site_collector_id"] = "another-collector";
  Json expired = Job("expired");
  // An expiry equal to the current time already counts as expired, which pins the boundary.
  expired["expires_at"] = FormatRFC3339(h.time.Now().UTC());
  Json other = Job("other-kind");
  other["kind"] = "write_once";
  List(Json::array({foreign, expired, other}));

  ASSERT_TRUE(h.rt->Diagnostics(Background()));
  // Whole objects are compared below, so a refused job must carry no observation or raw registers,
  // and the answers must follow the order of the list.
  const Json failed = {{"status", "failed"}, {"error_code", "configuration_invalid"}};
  Json want = Json::array();
  for (const char* id : {"foreign", "expired", "other-kind"}) {
    Json r = failed;
    r["job_id"] = id;
    want.push_back(r);
    EXPECT_TRUE(Stored(id)) << id << " is stored before it is sent";
  }
  EXPECT_EQ(Results(), want);
  EXPECT_EQ(Reads(), 0);
}

TEST_F(DiagnosticsTest, AStoredResultIsSentAgainAfterAFailedAnswerWithoutANewRead) {
  List(Json::array({Job("job-1")}));
  // The rule spoils one answer only; the two later passes get through without it being removed.
  standIn.AddRules(Json::array({{{"route", "diagnostic_result"}, {"status", 500}, {"error", "overloaded"}}}));

  auto first = h.rt->Diagnostics(Background());
  ASSERT_FALSE(first);
  // The failed answer fails the whole pass, although the read is done and its result is already in
  // the outbox.
  EXPECT_EQ(first.error().text(), "central server returned HTTP 500");
  // One job may take several requests, so the count is remembered here and compared later instead
  // of being fixed.
  const int reads = Reads();
  EXPECT_GT(reads, 0);
  const auto stored = Stored("job-1");
  ASSERT_TRUE(stored);
  EXPECT_TRUE(Results().empty());

  ASSERT_TRUE(h.rt->Diagnostics(Background()));
  ASSERT_TRUE(h.rt->Diagnostics(Background()));  // sent again while the server lists the job
  EXPECT_EQ(Reads(), reads) << "no second read";
  const Json results = Results();
  ASSERT_EQ(results.size(), 2u);
  // Comparing with the copy taken after the failed pass shows that the result is resent unchanged,
  // not rebuilt.
  EXPECT_EQ(results[0], Json::parse(json::Encode(*stored)));
  EXPECT_EQ(results[1], results[0]);
}

TEST_F(DiagnosticsTest, AnUncommissionedControllerGetsARawRead) {
  // Raw registers are keyed by function code and start address. Input register 500 is read for the
  // firmware check and is not a span of the plan, so it is added by hand.
  std::vector<std::string> planKeys = {"fc04:500"};
  for (const span& s : readPlanForProfile(Settings{.Profile = std::string(kProfileC)}))
    planKeys.push_back("fc04:" + std::to_string(s.address));
  // The JSON object yields its keys in string order, not numeric order: "fc04:28000" comes before
  // "fc04:500" because '2' sorts before '5'.
  std::sort(planKeys.begin(), planKeys.end());

  struct Case {
    uint16_t reported;
    std::string status, errorCode;
    std::vector<std::string> keys;
  };
  // Reporting 1370 stops the job after the firmware register, so that is the only key returned.
  // Reporting 1171 matches the job's 1.17.1 controller and lets the whole plan run.
  const Case cases[] = {
      {1370, "failed", "firmware_mismatch", {"fc04:500"}},
      {1171, "succeeded", "", planKeys},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reported);
    controller->Store().Set(sim::Table::kInput, 500, c.reported);
    // Each case needs its own job ID, since a stored result would be sent again without a new
    // read.
    const std::string id = "raw-" + std::to_string(c.reported);
    List(Json::array({Job(id, false)}));
    ASSERT_TRUE(h.rt->Diagnostics(Background()));
    const Json r = Results().back();
    EXPECT_EQ(r["job_id"], id);
    EXPECT_EQ(r["status"], c.status);
    // The default covers the succeeded case, where the answer may have no error code at all.
    EXPECT_EQ(r.value("error_code", ""), c.errorCode);
    EXPECT_FALSE(r.contains("observation"));
    std::vector<std::string> keys;
    for (const auto& [k, v] : r["raw_registers"].items()) keys.push_back(k);
    EXPECT_EQ(keys, c.keys);
    EXPECT_EQ(r["raw_registers"]["fc04:500"], Json::array({c.reported}));
    if (c.keys.size() > 1) {
      EXPECT_EQ(r["raw_registers"]["fc04:28000"].size(), 100u);
    }
  }
}

TEST_F(DiagnosticsTest, AReadingWithAnUntrustedClockIsReportedAsSucceeded) {
  // The rest depends on this precondition: the unsynchronized clock puts an error code in the
  // observation while the job itself still succeeds.
  ASSERT_FALSE(ClockNow().Synchronized);
  List(Json::array({Job("job-1")}));
  ASSERT_TRUE(h.rt->Diagnostics(Background()));
  const Json r = Results().at(0);
  EXPECT_EQ(r["status"], "succeeded");
  EXPECT_FALSE(r.contains("error_code"));
  ASSERT_TRUE(r.contains("observation"));
  EXPECT_EQ(r["observation"]["error_code"], "clock_unsynchronized");
  EXPECT_TRUE(r["observation"]["data"]["online"]);
  EXPECT_FALSE(r.contains("raw_registers"));

  // A read that fails otherwise is reported with the observation's code.
  controller->SetFault({.Kind = sim::FaultKind::kException, .Code = 2});
  // A new ID forces a real read; listing job-1 again would only resend its stored success.
  List(Json::array({Job("job-2")}));
  ASSERT_TRUE(h.rt->Diagnostics(Background()));
  const Json failed = Results().at(1);
  EXPECT_EQ(failed["status"], "failed");
  EXPECT_EQ(failed["error_code"], "read_failed");
  EXPECT_EQ(failed["observation"]["error_code"], "read_failed");
}

// An expiry centuries ahead leaves the read its usual limits.
TEST_F(DiagnosticsTest, AFarFutureExpiryReadsNormally) {
  Json job = Job("far");
  // A signed 64-bit count of nanoseconds since 1970 ends in the year 2262, so this date cannot be
  // held in that form.
  job["expires_at"] = "9999-12-31T23:59:59.999999999Z";
  List(Json::array({job}));
  ASSERT_TRUE(h.rt->Diagnostics(Background()));
  const Json r = Results().at(0);
  EXPECT_EQ(r["status"], "succeeded") << r.dump();
  EXPECT_TRUE(r["observation"]["data"]["online"]) << r.dump();
}

TEST_F(DiagnosticsTest, ABusyControllerIsLeftForTheNextPass) {
  const Json job = Job("job-1");
  List(Json::array({job}));
  Assignment a;
  ASSERT_TRUE(json::Decode(job["assignment"].dump(), a));
  // The settings are decoded from the job's own JSON so that this is the very signal the
  // diagnostic read has to take.
  Signal& busy = h.rt->channel(a.Settings);
  ASSERT_TRUE(busy.TrySend());  // a collection batch holds the endpoint

  // A busy endpoint is no error: the pass succeeds and leaves the job for later.
  ASSERT_TRUE(h.rt->Diagnostics(Background()));
  EXPECT_TRUE(Results().empty());
  EXPECT_FALSE(Stored("job-1")) << "neither stored nor answered";
  EXPECT_EQ(Reads(), 0);

  // Emptying the signal frees the endpoint, and the job still listed is now read.
  busy.TryReceive();
  ASSERT_TRUE(h.rt->Diagnostics(Background()));
  EXPECT_EQ(Results().size(), 1u);
  EXPECT_FALSE(busy.Full()) << "the diagnostic read gave the endpoint back";
}

// Diagnostic jobs may name any endpoint; the pool keeps the connections of
// assigned endpoints only.
TEST_F(DiagnosticsTest, AReadOfAnEndpointThatNoAssignmentReadsLeavesNoConnectionOpen) {
  sim::ControllerSpec spec;
  spec.Profile = sim::kProfileC;
  spec.Animate = false;
  auto started = simulator.Start(spec);
  ASSERT_TRUE(started) << started.error().text();
  sim::Controller& outside = **started;

  const Json assignedJob = Job("assigned");
  Json outsideJob = Job("outside");
  outsideJob["assignment"]["settings"]["port"] = outside.Port();
  Json archivedJob = Job("archived");
  Assignment assigned, archived;
  ASSERT_TRUE(json::Decode(assignedJob["assignment"].dump(), assigned));
  // Decoding the outside job gives the archived assignment the same port, so the configuration
  // knows that endpoint but does not read it.
  ASSERT_TRUE(json::Decode(outsideJob["assignment"].dump(), archived));
  // Jobs all carry the ID gen-1, so the second assignment needs one of its own.
  archived.CollectorID = "gen-archived";
  archived.Archived = true;  // an archived assignment reads nothing
  h.Configure({assigned, archived});

  List(Json::array({assignedJob, outsideJob}));
  ASSERT_TRUE(h.rt->Diagnostics(Background()));
  const Json results = Results();
  ASSERT_EQ(results.size(), 2u);
  for (const Json& r : results) EXPECT_EQ(r["status"], "succeeded") << r.dump();
  // The simulator may notice the close a little after the pass returns, hence the wait.
  EXPECT_TRUE(testing::WaitUntil([&] { return outside.Stats().Open == 0; },
                                 "the connection of the unassigned endpoint closed after its job"));
  EXPECT_EQ(controller->Stats().Open, 1) << "the assigned endpoint's connection is kept for collection";

  // The assigned endpoint's connection serves the next read; the other
  // endpoint is dialled afresh.
  Json again = Job("outside-again");
  again["assignment"]["settings"]["port"] = outside.Port();
  // Fresh IDs make both jobs read again instead of resending stored results.
  List(Json::array({Job("assigned-again"), again}));
  ASSERT_TRUE(h.rt->Diagnostics(Background()));
  // Connections counts every connection made, unlike Open: one here means reuse over two jobs,
  // while the outside endpoint's two mean one dial per job.
  EXPECT_EQ(controller->Stats().Connections, 1);
  EXPECT_EQ(outside.Stats().Connections, 2);
  EXPECT_TRUE(testing::WaitUntil([&] { return outside.Stats().Open == 0; },
                                 "the connection of the unassigned endpoint closed after its second job"));
}

TEST_F(DiagnosticsTest, MoreThanAHundredJobsAreIgnored) {
  Json jobs = Json::array();
  // With 101 jobs the list is one over the limit, and it is refused whole rather than cut to the
  // first hundred.
  for (int i = 0; i < 101; ++i) jobs.push_back(Job("job-" + std::to_string(i)));
  List(jobs);
  auto r = h.rt->Diagnostics(Background());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "too many diagnostic jobs");
  EXPECT_TRUE(Results().empty());
  EXPECT_EQ(Reads(), 0);

  // Only job-0 remains. It is answered normally, so the refused pass left nothing behind that
  // blocks it.
  jobs.erase(jobs.begin() + 1, jobs.end());
  List(jobs);
  ASSERT_TRUE(h.rt->Diagnostics(Background()));
  EXPECT_EQ(Results().size(), 1u);
}

}  // namespace
}  // namespace sc
