// Configuration refresh against the central-server stand-in over HTTPS.
#include <future>

#include "collector/runtime/central_fixture.h"

namespace sc {
namespace {

using namespace std::chrono_literals;
using testing::AssignmentJSON;
using testing::Json;
using testing::PairedRuntimeTest;

Json Assignments(int n) {
  Json list = Json::array();
  for (int i = 0; i < n; ++i) list.push_back(AssignmentJSON("a" + std::to_string(i)));
  return list;
}

using RefreshTest = PairedRuntimeTest;

TEST_F(RefreshTest, AThousandAssignmentsAreAcceptedAndOneMoreIsRefused) {
  // The identifiers run from a0 to a1000 and are distinct, so the count alone is at fault.
  standIn.SetSite(Json{{"assignments", Assignments(1001)}});
  auto refused = Refresh();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "too many site assignments");
  EXPECT_TRUE(h.rt->Assignments().empty());
  EXPECT_FALSE(Saved()) << "a refused configuration is not saved";
  EXPECT_EQ(ClockNow().Reason, "not_checked") << "a refused configuration checks no clock";

  // The same runtime then takes exactly 1000, so the earlier refusal leaves nothing behind that
  // blocks a good configuration.
  standIn.SetSite(Json{{"assignments", Assignments(1000)}});
  ASSERT_TRUE(Refresh());
  EXPECT_EQ(h.rt->Assignments().size(), 1000u);
  ASSERT_TRUE(Saved());
  EXPECT_EQ(Saved()->Assignments.size(), 1000u);
  EXPECT_TRUE(ClockNow().Synchronized) << ClockNow().Reason;
}

TEST_F(RefreshTest, DuplicateIdentifiersOrAForeignCollectorChangeNothing) {
  standIn.SetSite(Json{{"assignments", Json::array({AssignmentJSON("a"), AssignmentJSON("b")})}});
  ASSERT_TRUE(Refresh());
  const Configuration before = h.rt->Configuration();
  // Kept from the accepted refresh, as the value that every refused one below must leave alone.
  const auto checkedAt = ClockNow().CheckedAt;

  Json foreign = AssignmentJSON("c");
  foreign["settings"]["site_collector_id"] = "another-collector";
  // Revision 0 and an empty identifier each get a list of their own below, so no other entry can
  // cause the refusal. The foreign collector is paired with a good entry instead, which shows that
  // one bad entry refuses the whole list.
  Json unrevised = AssignmentJSON("d", 0);
  Json unnamed = AssignmentJSON("");
  for (const Json& list : {Json::array({AssignmentJSON("a"), AssignmentJSON("a")}),
                           Json::array({AssignmentJSON("a"), foreign}), Json::array({unrevised}),
                           Json::array({unnamed})}) {
    // Time moves in each round so that a clock check made by a refused refresh would show as a new
    // CheckedAt.
    Advance(1s);
    standIn.SetSite(Json{{"assignments", list}});
    auto r = Refresh();
    ASSERT_FALSE(r) << list;
    EXPECT_EQ(r.error().text(), "invalid site configuration");
    EXPECT_EQ(h.rt->Configuration(), before);
    EXPECT_EQ(*Saved(), before);
    EXPECT_EQ(ClockNow().CheckedAt, checkedAt) << "no clock check";
  }
}

TEST_F(RefreshTest, AServerTimeOnlyChangeNeitherSavesNorSwapsButChecksTheClock) {
  standIn.SetSite(Json{{"assignments", Json::array({AssignmentJSON("a")})}});
  ASSERT_TRUE(Refresh());
  const Configuration first = h.rt->Configuration();

  // Separates the two refreshes: afterwards CheckedAt must be the new time, while the saved
  // ServerTime must still be the first one.
  Advance(7s);
  // An acquisition in progress holds the gate shared; a refresh that only
  // confirms the configuration must not wait for it.
  auto acquisition = h.rt->acquisitionGate.Shared(Context::Background());
  ASSERT_TRUE(acquisition);
  // The shared hold stays in force while Refresh runs on the other thread, so a refresh that
  // finishes did not need the gate exclusively.
  auto refreshed = std::async(std::launch::async, [&] { return Refresh(); });
  ASSERT_EQ(refreshed.wait_for(20s), std::future_status::ready) << "the refresh waited for the acquisition gate";
  ASSERT_TRUE(refreshed.get());
  EXPECT_TRUE(standIn.Received("configuration_requests").back()["has_if_none_match"]);
  EXPECT_EQ(h.rt->Configuration(), first) << "not replaced";
  EXPECT_EQ(Saved()->ServerTime, first.ServerTime) << "not saved";
  EXPECT_EQ(ClockNow().CheckedAt, h.time.Now()) << "the clock was checked";
  EXPECT_TRUE(ClockNow().Synchronized);
}

TEST_F(RefreshTest, ANotModifiedAnswerIsCheckedAgainUntilTheRuntimeAgreesWithIt) {
  // A configuration the checks refuse is refused again when the server
  // answers 304 for it.
  standIn.SetSite(Json{{"assignments", Json::array({AssignmentJSON("a"), AssignmentJSON("a")})}});
  ASSERT_FALSE(Refresh());
  // The tag of the refused answer is sent, so the client has kept that answer. A 304 must lead to
  // the kept answer being checked again; taken as plain success, it would let this refresh pass.
  auto again = Refresh();
  EXPECT_TRUE(standIn.Received("configuration_requests").back()["has_if_none_match"]);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), "invalid site configuration");

  // A configuration the runtime no longer holds is applied again from a 304.
  standIn.SetSite(Json{{"assignments", Json::array({AssignmentJSON("a")})}});
  ASSERT_TRUE(Refresh());
  const Configuration served = h.rt->Configuration();
  // Empties the runtime's configuration while the client still holds the tag of the last answer.
  // If a 304 meant there was nothing to do, the runtime would stay without assignments.
  h.Configure({});
  ASSERT_TRUE(Refresh());
  EXPECT_TRUE(standIn.Received("configuration_requests").back()["has_if_none_match"]);
  EXPECT_EQ(h.rt->Assignments(), served.Assignments);
}

TEST_F(RefreshTest, ASiteRevisionChangeIsSavedWithoutTheGateAndKeepsSchedules) {
  standIn.SetSite(Json{{"assignments", Json::array({AssignmentJSON("a")})}, {"site_revision", 4}});
  ASSERT_TRUE(Refresh());
  h.TrustClock();
  // The pass gives a its next due time; without one there would be no schedule to compare after
  // the refresh.
  h.Pass();
  const auto due = h.NextDue("a");
  ASSERT_TRUE(due);

  // The assignments are not mentioned and stay the same, so only site-wide fields differ. Such a
  // change has to be saved, but it must not wait for running acquisitions or restart their
  // schedules.
  standIn.SetSite(Json{{"site_revision", 5}, {"fast_polling_available", true}});
  auto acquisition = h.rt->acquisitionGate.Shared(Context::Background());
  ASSERT_TRUE(acquisition);
  auto refreshed = std::async(std::launch::async, [&] { return Refresh(); });
  ASSERT_EQ(refreshed.wait_for(20s), std::future_status::ready) << "the refresh waited for the acquisition gate";
  ASSERT_TRUE(refreshed.get());
  EXPECT_EQ(h.rt->Configuration().SiteRevision, 5);
  EXPECT_TRUE(h.rt->Configuration().FastPollingAvailable);
  EXPECT_EQ(Saved()->SiteRevision, 5);
  EXPECT_EQ(h.NextDue("a"), due) << "the schedule is kept";
}

TEST_F(RefreshTest, ARevisionChangeResetsOnlyThatAssignmentWhichIsReadAtOnceAgain) {
  standIn.SetSite(Json{{"assignments", Json::array({AssignmentJSON("a"), AssignmentJSON("b")})}});
  ASSERT_TRUE(Refresh());
  h.TrustClock();
  h.Pass();
  ASSERT_EQ(h.Stored(), 2);
  h.Pass();  // finds both ahead of their slots
  ASSERT_EQ(h.Stored(), 2);
  // Both assignments get a fault, b's being the later, so that the reset can be seen to drop one
  // and keep the other.
  h.rt->componentError("collection/a", Error::New("stored nothing"));
  h.rt->componentError("collection/b", Error::New("stored nothing either"));
  {
    std::lock_guard lock(h.rt->mu);
    // Planted by hand, because the passes above need not leave a missed count or a backoff, and
    // the checks for their removal would then hold without any reset.
    h.rt->missed["a"] = 3;
    h.rt->readBackoff["a"] = 4s;
  }
  const auto dueB = h.NextDue("b");

  // Only a's revision moves, from the default 1 to 2. b is served as before and must keep its due
  // time, timings and fault.
  standIn.SetSite(Json{{"assignments", Json::array({AssignmentJSON("a", 2), AssignmentJSON("b")})}});
  ASSERT_TRUE(Refresh());
  {
    std::lock_guard lock(h.rt->mu);
    EXPECT_FALSE(h.rt->nextDue.contains("a"));
    EXPECT_FALSE(h.rt->readBackoff.contains("a"));
    EXPECT_FALSE(h.rt->missed.contains("a"));
    EXPECT_FALSE(h.rt->timings.contains("a"));
    EXPECT_TRUE(h.rt->devices.contains("a")) << "its latest observation stays until replaced";
    // With a's fault gone, the last error is b's, prefixed with its component key.
    EXPECT_EQ(h.rt->lastError, "collection/b: stored nothing either");
    EXPECT_TRUE(h.rt->timings.contains("b"));
  }
  EXPECT_EQ(h.NextDue("b"), dueB);

  // Well before either grid slot, only the changed assignment is due.
  h.time.Advance(100ms);
  h.Pass();
  const auto stored = h.StoredObservations();
  // Two records come from the first pass and one from this one; had b been read as well there
  // would be four.
  ASSERT_EQ(stored.size(), 3u);
  EXPECT_EQ(stored.back().CollectorID, "a");
  EXPECT_EQ(stored.back().ConfigRevision, 2);
}

TEST_F(RefreshTest, RemovingAnAssignmentRemovesAllItsState) {
  standIn.SetSite(Json{{"assignments", Json::array({AssignmentJSON("a"), AssignmentJSON("b")})}});
  ASSERT_TRUE(Refresh());
  h.TrustClock();
  h.Pass();
  // Gives a a fault, so that its removal from faults and lastError can be seen.
  h.rt->componentError("collection/a", Error::New("stored nothing"));

  standIn.SetSite(Json{{"assignments", Json::array({AssignmentJSON("b")})}});
  ASSERT_TRUE(Refresh());
  // Held to the end of the test, which makes no further call into the runtime.
  std::lock_guard lock(h.rt->mu);
  for (const auto* map : {&h.rt->nextDue}) EXPECT_FALSE(map->contains("a"));
  // Unlike a revision change, removal drops the latest observation too, since no later reading of
  // a would replace it.
  EXPECT_FALSE(h.rt->devices.contains("a"));
  EXPECT_FALSE(h.rt->timings.contains("a"));
  EXPECT_FALSE(h.rt->missed.contains("a"));
  EXPECT_FALSE(h.rt->faults.contains("collection/a"));
  // The only fault reported by the test was a's, so nothing is left to show.
  EXPECT_EQ(h.rt->lastError, "");
  EXPECT_TRUE(h.rt->devices.contains("b"));
}

TEST_F(RefreshTest, ARevokedTokenMarksThePairingUnauthorized) {
  standIn.Admin("POST", "/admin/revoke", Json::object());
  auto r = Refresh();
  ASSERT_FALSE(r);
  // The status stays readable on the error, so a caller can tell a refused token from other
  // failures without parsing the text.
  EXPECT_EQ(r.error().HTTPStatus(), 401);
  EXPECT_TRUE(h.rt->Identity().Unauthorized);
  // The mark must reach the saved copy as well, or a restart would load the pairing as still
  // valid.
  Identity saved;
  ASSERT_TRUE(h.outbox->Load(Context::Background(), "identity", saved));
  EXPECT_TRUE(saved.Unauthorized);
}

TEST_F(RefreshTest, WithoutAPairingNothingIsAsked) {
  {
    std::lock_guard lock(h.rt->mu);
    // Cleared in memory only, under the lock; the test needs a runtime without a token, not a
    // refused one.
    h.rt->identity.Token.clear();
  }
  // Having no pairing is no error: Refresh succeeds without a request. The empty list also shows
  // that the fixture itself had asked for no configuration.
  ASSERT_TRUE(Refresh());
  EXPECT_TRUE(standIn.Received("configuration_requests").empty());
}

using PollingTest = PairedRuntimeTest;

TEST_F(PollingTest, LocalRefusalsSendNothing) {
  standIn.SetSite(Json{{"assignments", Json::array({AssignmentJSON("a")})}});
  ASSERT_TRUE(Refresh());
  const int64_t revision = h.rt->Configuration().SiteRevision;
  struct Case {
    std::string key;
    int interval;
    std::string error;
  };
  // The intervals lie one step outside each end of 1 to 86400, and the long key is one byte over
  // the limit of 200. The key cases use a valid interval, and the interval cases a valid key.
  const Case cases[] = {
      {"key-1", 0, "choose 1 to 86400 whole seconds"},
      {"key-1", 86401, "choose 1 to 86400 whole seconds"},
      {std::string(201, 'k'), 30, "a polling save identifier is required"},
      {"", 30, "a polling save identifier is required"},
  };
  for (const Case& c : cases) {
    // The revision is the one currently applied, so a stale version cannot be what is refused.
    auto r = h.rt->SavePolling(Context::Background(), c.key, revision, c.interval);
    ASSERT_FALSE(r) << c.interval;
    EXPECT_EQ(r.error().text(), c.error);
  }
  // Leaves out site-polling-v1. The request is valid in itself, and the missing capability is
  // enough to refuse it locally.
  standIn.SetSite(Json{{"capabilities", Json::array({"collector-statistics-v1"})}});
  ASSERT_TRUE(Refresh());
  auto r = h.rt->SavePolling(Context::Background(), "key-1", h.rt->Configuration().SiteRevision, 30);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "upgrade the paired central server to change polling speed here");
  EXPECT_TRUE(standIn.Received("polling_requests").empty());
  // The limits themselves pass: 1, 86400 and a 200-byte key reach the server.
  standIn.SetSite(Json{{"capabilities", Json::array({"site-polling-v1"})}, {"fast_polling_available", true}});
  ASSERT_TRUE(Refresh());
  // One second is below the five-second limit that the server applies without fast polling, hence
  // the flag set above.
  EXPECT_TRUE(h.rt->SavePolling(Context::Background(), std::string(200, 'k'), h.rt->Configuration().SiteRevision, 1));
  EXPECT_TRUE(h.rt->SavePolling(Context::Background(), "key-2", h.rt->Configuration().SiteRevision, 86400));
  // Exactly the two accepted saves; none of the five refusals before them was sent.
  EXPECT_EQ(standIn.Received("polling_requests").size(), 2u);
}

TEST_F(PollingTest, AReceiptThatDoesNotMatchIsRefusedAndNotSaved) {
  standIn.SetSite(Json{{"assignments", Json::array({AssignmentJSON("a")})}});
  ASSERT_TRUE(Refresh());
  const int64_t revision = h.rt->Configuration().SiteRevision;
  // Each receipt has one wrong field for a request of 30 seconds: another collector, revision 0,
  // or an interval of 31. A receipt must agree with the request in full before it is kept.
  for (const Json& receipt : {Json{{"id", "another-collector"}, {"revision", revision + 1}, {"poll_interval_seconds", 30}},
                              Json{{"id", siteCollectorID}, {"revision", 0}, {"poll_interval_seconds", 30}},
                              Json{{"id", siteCollectorID}, {"revision", revision + 1}, {"poll_interval_seconds", 31}}}) {
    standIn.AddRules(Json::array({{{"route", "polling"}, {"body", receipt.dump()}}}));
    auto r = h.rt->SavePolling(Context::Background(), "key-1", revision, 30);
    ASSERT_FALSE(r) << receipt;
    EXPECT_EQ(r.error().text(), "invalid central polling response");
  }
  pollingReceipt saved;
  // errNoRows means that nothing is stored under the key, which a saved but empty receipt would
  // not give.
  EXPECT_TRUE(Is(h.outbox->Load(Context::Background(), "pending_polling", saved).error(), errNoRows));
  std::lock_guard lock(h.rt->mu);
  // The copy in memory must stay empty too, or the polling status would show a request the runtime
  // had refused to believe.
  EXPECT_EQ(h.rt->pendingPolling, pollingReceipt{});
}

TEST_F(PollingTest, RefusalsPassTheStatusThroughWithTheVersionAsEntityTag) {
  standIn.SetSite(Json{{"assignments", Json::array({AssignmentJSON("a")})}});
  ASSERT_TRUE(Refresh());
  // 12345 is not the site's revision, so the server answers 412, the HTTP status for a failed
  // precondition.
  auto r = h.rt->SavePolling(Context::Background(), "key-1", 12345, 30);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().HTTPStatus(), 412);
  const Json sent = standIn.Received("polling_requests").back();
  EXPECT_EQ(sent["if_match"], "\"12345\"");
  // Five digits and two quote marks make seven bytes: the quotes are part of the entity tag and
  // must be sent.
  EXPECT_EQ(sent["if_match"].get<std::string>().size(), 7u);
  EXPECT_EQ(sent["idempotency_key"], "key-1");
  EXPECT_EQ(sent["body"], R"({"poll_interval_seconds":30})");

  // Three seconds passes the local range check, so this refusal comes from the server, and its
  // text is passed on after the status.
  auto fast = h.rt->SavePolling(Context::Background(), "key-2", h.rt->Configuration().SiteRevision, 3);
  ASSERT_FALSE(fast);
  EXPECT_EQ(fast.error().HTTPStatus(), 409);
  EXPECT_EQ(fast.error().text(),
            "central server returned HTTP 409: upgrade the site collector and wait for its connection check before "
            "selecting an interval below five seconds");
}

TEST_F(PollingTest, TheStatusShowsTheRequestUntilTheConfigurationWithItsRevisionArrives) {
  standIn.SetSite(Json{{"assignments", Json::array({AssignmentJSON("a"), AssignmentJSON("b")})},
                       {"poll_interval_seconds", 10},
                       {"hold_polling", true}});
  ASSERT_TRUE(Refresh());
  const int64_t applied = h.rt->Configuration().SiteRevision;

  ASSERT_TRUE(h.rt->SavePolling(Context::Background(), "key-1", applied, 30));
  pollingReceipt saved;
  ASSERT_TRUE(h.outbox->Load(Context::Background(), "pending_polling", saved));
  EXPECT_EQ(saved, (pollingReceipt{siteCollectorID, applied + 1, 30}));
  {
    // The lock covers only this block, so that it is free again before the Refresh below.
    std::lock_guard lock(h.rt->mu);
    const PollingStatus s = h.rt->pollingStatusLocked();
    EXPECT_EQ(s.RequestedIntervalSeconds, 30);
    // The requested side comes from the receipt and the applied side from the configuration. If
    // applied were 4, the status would show revision 5 with 30 seconds requested, and revision 4
    // with 10 seconds applied.
    EXPECT_EQ(s.SiteRevision, applied + 1);
    EXPECT_EQ(s.AppliedSiteRevision, applied);
    EXPECT_EQ(s.AppliedIntervalSeconds, 10);
    EXPECT_TRUE(s.Supported);
  }

  standIn.Admin("POST", "/admin/polling/apply", Json::object());
  // Brings the configuration with the receipt's revision, after which both sides of the status
  // must agree.
  ASSERT_TRUE(Refresh());
  std::lock_guard lock(h.rt->mu);
  const PollingStatus s = h.rt->pollingStatusLocked();
  EXPECT_EQ(s.RequestedIntervalSeconds, 30);
  EXPECT_EQ(s.SiteRevision, applied + 1);
  EXPECT_EQ(s.AppliedSiteRevision, applied + 1);
  EXPECT_EQ(s.AppliedIntervalSeconds, 30);
  // Compared as text, which also fixes the field names and their order. Doubled braces are literal
  // ones to fmt, and {0} puts the same revision in both places.
  EXPECT_EQ(json::Encode(s),
            fmt::format(R"({{"requested_interval_seconds":30,"applied_interval_seconds":30,"site_revision":{0},)"
                        R"("applied_site_revision":{0},"supported":true,"fast_polling_available":false}})",
                        applied + 1));
}

TEST(PollingStatusTest, TheAppliedIntervalIsTheOneTheActiveAssignmentsShare) {
  testing::RuntimeHarness h;
  auto assignment = [](const std::string& id, int interval, bool archived) {
    Assignment a = testing::ControllerAssignment(id, 502, interval);
    a.Archived = archived;
    return a;
  };
  struct Case {
    std::vector<Assignment> list;
    std::optional<int> siteWide;
    std::optional<int> want;
  };
  // Active assignments come before the site-wide value: 10 and 20 disagree and give none, and an
  // archived 20 is ignored, leaving 10. A list holding only an archived entry gives none despite
  // the site-wide 15; only an empty list falls back to it.
  const Case cases[] = {
      {{assignment("a", 10, false), assignment("b", 20, false)}, 15, std::nullopt},
      {{assignment("a", 10, false), assignment("b", 20, true)}, 15, 10},
      {{assignment("a", 10, true)}, 15, std::nullopt},
      {{}, 15, 15},
      {{}, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    h.Configure(c.list);
    std::lock_guard lock(h.rt->mu);
    // Written straight into the configuration under the lock, because Configure is given only the
    // assignments.
    h.rt->configuration.PollIntervalSeconds = c.siteWide;
    EXPECT_EQ(h.rt->pollingStatusLocked().AppliedIntervalSeconds, c.want) << c.list.size();
  }
}

}  // namespace
}  // namespace sc
