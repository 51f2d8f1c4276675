// Enrollment against the central-server stand-in over HTTPS.
#include "collector/runtime/central_fixture.h"

#include "base/uuid.h"

namespace sc {
namespace {

using testing::Json;

class EnrollmentTest : public testing::PairedRuntimeTest {
 protected:
  // Puts one queued record into the store.
  void Queue() {
    Observation o;
    o.ID = NewUUIDString();
    o.CollectorID = "a";
    o.ConfigRevision = 1;
    o.AcquiredAt = h.time.Now();
    // A failed ASSERT leaves only this helper, not the calling test, which then goes on with an
    // empty queue.
    ASSERT_TRUE(h.outbox->Put(Context::Background(), o));
  }

  // The server refuses the token; a refresh notices.
  void Revoke() {
    standIn.Admin("POST", "/admin/revoke", Json::object());
    ASSERT_FALSE(Refresh());
    // Without this mark Enroll refuses as already enrolled, so the renewal tests depend on it.
    ASSERT_TRUE(h.rt->Identity().Unauthorized);
  }

  Identity SavedIdentity() {
    Identity id;
    // EXPECT is used because gtest's ASSERT macros need a function returning void.
    EXPECT_TRUE(h.outbox->Load(Context::Background(), "identity", id));
    return id;
  }
};

TEST_F(EnrollmentTest, AFreshInstallationIsPairedAndSaved) {
  const Identity id = h.rt->Identity();
  EXPECT_EQ(id.Server, standIn.HTTPSOrigin());
  EXPECT_FALSE(id.Token.empty());
  EXPECT_FALSE(id.Unauthorized);
  EXPECT_EQ(SavedIdentity(), id);
  const Json body = Json::parse(standIn.Received("enrollments").at(0)["body"].get<std::string>());
  EXPECT_EQ(body["installation_id"], id.InstallationID);
  EXPECT_EQ(body["platform"], "windows");
  EXPECT_EQ(body["version"], "1.2.3");
}

TEST_F(EnrollmentTest, AValidPairingIsNotReplaced) {
  auto r = h.rt->Enroll(Context::Background(), standIn.HTTPSOrigin(), standIn.IssueCode(), "Again");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(),
            "this installation is already enrolled; revoke centrally before creating a new installation");
  // The one request is the fixture's own pairing; a second would mean the new code had been sent
  // before the refusal.
  EXPECT_EQ(standIn.Received("enrollments").size(), 1u);
}

TEST_F(EnrollmentTest, AnUnauthorizedPairingIsRenewedOnTheSameServerKeepingItsRecords) {
  Queue();
  Revoke();
  // Taken before Enroll, so that the refused token and its identifiers are still at hand for
  // comparison.
  const Identity old = h.rt->Identity();
  // A trailing slash and blanks name the same server.
  auto r = h.rt->Enroll(Context::Background(), "  " + standIn.HTTPSOrigin() + "/ ",
                        standIn.IssueCode(old.SiteCollectorID), "Renewed");
  ASSERT_TRUE(r) << r.error().text();
  const Identity now = h.rt->Identity();
  EXPECT_NE(now.Token, old.Token);
  EXPECT_EQ(now.SiteCollectorID, old.SiteCollectorID);
  EXPECT_EQ(now.InstallationID, old.InstallationID);
  EXPECT_FALSE(now.Unauthorized);
  EXPECT_EQ(SavedIdentity(), now);
  EXPECT_EQ(h.Stored(), 1) << "queued records stay";
  EXPECT_EQ(standIn.Received("enrollments").back()["authorization"], "") << "no credential goes with a code";
  EXPECT_TRUE(Refresh()) << "the new token works";
}

TEST_F(EnrollmentTest, RenewalOnAnotherServerOrForAnotherCollectorIsRefused) {
  Queue();
  Revoke();
  const Identity old = h.rt->Identity();
  const std::string otherServer = "https://localhost:" + standIn.HTTPSOrigin().substr(standIn.HTTPSOrigin().rfind(':') + 1);
  auto elsewhere = h.rt->Enroll(Context::Background(), otherServer, standIn.IssueCode(old.SiteCollectorID), "x");
  ASSERT_FALSE(elsewhere);
  EXPECT_EQ(elsewhere.error().text(), "renew pairing on the original central server to preserve queued history");
  EXPECT_EQ(standIn.Received("enrollments").size(), 1u) << "nothing was sent";

  // The server matches this time, so the refusal rests on the collector: this code names none,
  // while the one above was issued for old.SiteCollectorID.
  auto other = h.rt->Enroll(Context::Background(), standIn.HTTPSOrigin(), standIn.IssueCode(), "x");
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().text(),
            "replacement code belongs to a different site collector; queued history was preserved");
  EXPECT_EQ(h.rt->Identity(), old);
  EXPECT_EQ(SavedIdentity(), old);
  EXPECT_EQ(h.Stored(), 1) << "queued records stay";
}

TEST_F(EnrollmentTest, ATokenThatCannotBeSentIsNeverStoredAndAStoredOneCanBeRenewed) {
  Queue();
  Revoke();
  const Identity old = h.rt->Identity();
  // The scripted reply has a success status and the right collector, leaving the token as the
  // thing to refuse: an HTTP header value cannot hold its line break.
  standIn.AddRules(Json::array({Json{{"route", "enrollment"},
                                     {"status", 201},
                                     {"body", Json{{"site_collector_id", old.SiteCollectorID},
                                                   {"token", "renewed\r\nX-Other: 1"},
                                                   {"protocol_version", 2}}
                                                  .dump()}}}));
  auto r = h.rt->Enroll(Context::Background(), standIn.HTTPSOrigin(), standIn.IssueCode(old.SiteCollectorID), "x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "incompatible enrollment response");
  EXPECT_EQ(h.rt->Identity(), old);
  EXPECT_EQ(SavedIdentity(), old);

  // A pairing stored with such a token by an earlier version: every request
  // fails before it leaves, so no refusal could ever mark it. It starts as
  // refused, and renewing it on its server keeps its records.
  Identity stored = old;
  stored.Token = "stored\ntoken";
  // The copied identity was marked by Revoke; clearing the mark makes the saved record look like a
  // pairing in good standing.
  stored.Unauthorized = false;
  ASSERT_TRUE(h.outbox->Save(Context::Background(), "identity", stored));
  // A second runtime over the same outbox loads the record just saved, while h.rt keeps its own
  // identity in memory. The checks on the live identity use rt from here on.
  auto restarted = NewRuntime(*h.outbox, "1.2.3");
  ASSERT_TRUE(restarted) << restarted.error().text();
  auto& rt = **restarted;
  HTTPClientOptions o;
  o.extraRootsFile = standIn.CAFile();
  rt.Client->HTTP = std::make_shared<HTTPClient>(o);
  EXPECT_TRUE(rt.Identity().Unauthorized);
  EXPECT_EQ(SavedIdentity(), stored) << "the stored record is not rewritten at start";
  auto renewed = rt.Enroll(Context::Background(), standIn.HTTPSOrigin(), standIn.IssueCode(old.SiteCollectorID), "x");
  ASSERT_TRUE(renewed) << renewed.error().text();
  EXPECT_EQ(rt.Identity().SiteCollectorID, old.SiteCollectorID);
  EXPECT_FALSE(rt.Identity().Unauthorized);
  EXPECT_EQ(SavedIdentity(), rt.Identity());
  EXPECT_EQ(h.Stored(), 1) << "queued records stay";
}

TEST_F(EnrollmentTest, OriginsAreCheckedBeforeAnythingIsSent) {
  // The runtime is still validly paired here, yet the origin errors are expected, so the origin is
  // checked ahead of the already-enrolled refusal. The first pair spells out its type so that the
  // element type of the list can be deduced.
  for (const auto& [server, text] : {std::pair<std::string, std::string>{"https://x.example/path", "enter the central server origin"},
                                     {"http://central.example.com", "central server requires HTTPS"}}) {
    auto r = h.rt->Enroll(Context::Background(), server, "code", "x");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), text);
  }
}

}  // namespace
}  // namespace sc
