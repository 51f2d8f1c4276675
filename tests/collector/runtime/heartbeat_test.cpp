// The heartbeat against the central-server stand-in over HTTPS.
#include "base/uuid.h"
#include "collector/runtime/central_fixture.h"

namespace sc {
namespace {

using namespace std::chrono_literals;
using testing::AssignmentJSON;
using testing::Json;
using testing::PairedRuntimeTest;

Context Background() { return Context::Background(); }

class HeartbeatTest : public PairedRuntimeTest {
 protected:
  // Sends one heartbeat and gives what the stand-in received.
  Json Beat() {
    auto sent = h.rt->Heartbeat(Background());
    EXPECT_TRUE(sent) << sent.error().text();
    const Json received = standIn.Received("heartbeats");
    // Calling back() on an empty array is undefined, so null is returned when nothing arrived. If
    // a later send fails, this gives the previous heartbeat, but the EXPECT above has already
    // failed the test.
    return received.empty() ? Json() : received.back()["heartbeat"];
  }

  Observation Store(const std::string& collectorID) {
    Observation o;
    o.ID = NewUUIDString();
    o.CollectorID = collectorID;
    o.ConfigRevision = 1;
    o.AcquisitionStartedAt = h.time.Now();
    o.AcquiredAt = h.time.Now();
    o.Data.DeviceID = "device-" + collectorID;
    o.Data.DeviceName = collectorID;
    // The error code makes each stored record count as a failed pull, which the statistics test
    // relies on for its totals.
    o.ErrorCode = "read_failed";
    EXPECT_TRUE(h.outbox->Put(Background(), o));
    return o;
  }
};

TEST_F(HeartbeatTest, RunningNeedsATrustedClockNoRetainedRecordAndNoFault) {
  ASSERT_TRUE(Refresh());  // checks the clock against the stand-in's
  ASSERT_TRUE(ClockNow().Synchronized);
  EXPECT_EQ(Beat()["status"], "running");

  h.rt->componentError("collection/a", Error::New("read failed"));
  EXPECT_EQ(Beat()["status"], "degraded");
  // An empty Error under the same key clears the fault reported before it.
  h.rt->componentError("collection/a", Error());
  EXPECT_EQ(Beat()["status"], "running");

  const Observation o = Store("a");
  EXPECT_EQ(Beat()["status"], "running") << "a queued record is no fault";
  ASSERT_TRUE(h.outbox->Quarantine(Background(), {o}, "central server returned HTTP 400"));
  EXPECT_EQ(Beat()["status"], "degraded") << "one retained record";
  // After the retry no record is retained, so a return to running shows that the retained record
  // alone had degraded the status.
  ASSERT_TRUE(h.outbox->RetryQuarantine(Background()));
  EXPECT_EQ(Beat()["status"], "running");

  Advance(901s);  // the clock's check has expired
  EXPECT_FALSE(ClockNow().Synchronized);
  EXPECT_EQ(Beat()["status"], "degraded");
}

TEST_F(HeartbeatTest, StatisticsAndTheSiteRevisionTravelOnlyWhenTheServerOffersThem) {
  // An archived assignment still counts as applied: b is expected in applied_revisions with
  // revision 1 and has a performance entry.
  Json archived = AssignmentJSON("b");
  archived["archived"] = true;
  standIn.SetSite(Json{{"assignments", Json::array({AssignmentJSON("a", 3), archived})},
                       {"site_revision", 7},
                       {"capabilities", {"site-polling-v1", "collector-statistics-v1"}}});
  ASSERT_TRUE(Refresh());
  Store("a");
  Store("gone");  // counted, but no longer an assignment
  // Read before the clock moves, so it is the acquisition time of the first two records. The third
  // is two seconds younger and must not become oldest_queued_at.
  const Time oldest = h.time.Now();
  Advance(2s);
  Store("a");

  Json hb = Beat();
  ASSERT_TRUE(hb.is_object());
  EXPECT_EQ(hb["applied_site_revision"], 7);
  EXPECT_EQ(hb["applied_revisions"], (Json{{"a", 3}, {"b", 1}}));
  EXPECT_EQ(hb["version"], "1.2.3");
  EXPECT_EQ(hb["platform"], "windows");
  EXPECT_EQ(hb["queue_depth"], 3);
  EXPECT_EQ(hb["oldest_queued_at"], FormatRFC3339(oldest.UTC()));
  ASSERT_TRUE(hb.contains("statistics"));
  const Json& statistics = hb["statistics"];
  EXPECT_EQ(statistics["lifetime"]["failed_pulls"], 3);
  // The record of "gone" adds to the site total of 3 but gets no entry of its own, which leaves a
  // with its 2.
  EXPECT_EQ(statistics["generators"].size(), 1u) << statistics["generators"];
  EXPECT_EQ(statistics["generators"]["a"]["lifetime"]["failed_pulls"], 2);
  EXPECT_EQ(statistics["queue"]["records"], 3);
  ASSERT_TRUE(statistics.contains("performance"));
  EXPECT_TRUE(statistics["performance"].contains("a"));
  EXPECT_TRUE(statistics["performance"].contains("b"));
  EXPECT_EQ(statistics["performance"]["a"]["requested_interval_seconds"], 10);
  EXPECT_FALSE(statistics["provisional"]) << "the clock is trusted";

  // Only the capabilities change; the assignments stay as served before, as the same
  // applied_revisions below confirm.
  standIn.SetSite(Json{{"capabilities", Json::array()}});
  ASSERT_TRUE(Refresh());
  hb = Beat();
  EXPECT_FALSE(hb.contains("statistics")) << hb;
  EXPECT_FALSE(hb.contains("applied_site_revision")) << hb;
  EXPECT_EQ(hb["applied_revisions"], (Json{{"a", 3}, {"b", 1}}));

  // Statistics are offered here without site-polling-v1. They travel while applied_site_revision
  // stays out, so the two depend on separate capabilities.
  standIn.SetSite(Json{{"assignments", Json::array()}, {"capabilities", {"collector-statistics-v1"}}});
  ASSERT_TRUE(Refresh());
  hb = Beat();
  EXPECT_EQ(hb["applied_revisions"], Json::object()) << "{} when nothing is assigned";
  EXPECT_EQ(hb["statistics"]["generators"], Json::object());
  EXPECT_FALSE(hb.contains("applied_site_revision"));
}

TEST_F(HeartbeatTest, TheServersRefusalIsReturnedAndA401MarksThePairing) {
  struct Case {
    int status;
    std::string error;
    std::string text;
    bool unauthorized;
  };
  // The 401 case comes last because its mark stays on the pairing; a case after it that expects
  // false would fail. Of the three, only the 400 passes the server's own text on.
  const Case cases[] = {
      {503, "overloaded", "central server returned HTTP 503", false},
      {400, "invalid site collector JSON body", "central server returned HTTP 400: invalid site collector JSON body",
       false},
      {401, "site collector token is not valid", "central server returned HTTP 401", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    standIn.AddRules(Json::array({{{"route", "heartbeat"}, {"status", c.status}, {"error", c.error}}}));
    // Called directly because Beat expects the send to succeed.
    auto sent = h.rt->Heartbeat(Background());
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().text(), c.text);
    EXPECT_EQ(h.rt->Identity().Unauthorized, c.unauthorized);
  }
}

}  // namespace
}  // namespace sc
