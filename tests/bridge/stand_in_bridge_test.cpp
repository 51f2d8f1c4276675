// The stand-in's control bridge is the peer the bridge client is tested
// against, so it must refuse what a bridge refuses. Requests here are
// signed by the test itself (HMAC over the documented text), not by the
// client under test.
#include <gtest/gtest.h>

#include "base/crypto.h"
#include "platform/http_client.h"
#include "testing/bridge_fixtures.h"
#include "testing/bridge_stand_in.h"
#include "testing/stand_in_process.h"

namespace sc {
namespace {

using Json = nlohmann::json;
using testing::StandInProcess;

// Sends hand-signed requests to a control bridge running in its own process and checks the status,
// whether the answer is signed, and the refusal the bridge recorded. A test takes a correct
// request from Request(), changes one aspect, passes it to Send(), and reads the outcome with
// LastRefusal(), which reflects the latest recorded request and so has to follow its Send()
// directly. Requests and answers share one signed text of five lines: a first field, path, time,
// nonce and the hex SHA-256 of the body. The fixture's identity has to be provisioned before
// anything is sent, and the nonce counter keeps requests within one test distinct.
std::string SignedText(std::string_view first, std::string_view path, std::string_view time, std::string_view nonce,
                       std::string_view body) {
  return std::string(first) + "\n" + std::string(path) + "\n" + std::string(time) + "\n" + std::string(nonce) +
         "\n" + HexEncode(SHA256Sum(body));
}

class StandInBridgeTest : public ::testing::Test {
 protected:
  // Both steps come before any request: the process has to be up to take the identity, and the
  // bridge has to know the identity to verify signatures made with its secret.
  void SetUp() override {
    ASSERT_TRUE(standIn.Started());
    testing::ProvisionBridgeIdentity(standIn, testing::BridgeIdentityBody(fixture));
  }

  struct Sent {
    std::string path = "/api/v1/site-command/next";
    std::string body;
    std::string time = std::to_string(Now().UnixSeconds());
    std::string nonce = HexEncode(std::string(16, '\x01'));
    std::string source;
    std::string secret;
    std::string signature;  // empty: the right one
  };

  // The body is written by hand because its text matters: version, source_id, installation_id, in
  // that order and without blanks. The counter is raised before use, so the first nonce is sixteen
  // 0x01 bytes, the second sixteen 0x02 bytes, and so on; it would repeat after 256 requests in
  // one test.
  Sent Request() {
    Sent s;
    s.body = R"({"version":1,"source_id":")" + fixture.sourceID.String() + R"(","installation_id":")" +
             fixture.installationID.String() + R"("})";
    s.source = fixture.sourceID.String();
    s.secret = fixture.secret;
    s.nonce = HexEncode(std::string(16, static_cast<char>(++nonces)));
    return s;
  }

  // Sends `s`; gives the status and whether the answer's signature is
  // the bridge's for this request.
  std::pair<int, bool> Send(const Sent& s) {
    // Signing happens here, after the test has made its changes, so a changed time, path or body
    // is still correctly signed and the refusal comes from the change itself.
    const std::string signature =
        s.signature.empty() ? HexEncode(HMACSHA256(s.secret, SignedText("POST", s.path, s.time, s.nonce, s.body)))
                            : s.signature;
    HTTPClientRequest r;
    r.method = "POST";
    r.url = standIn.HTTPOrigin() + s.path;
    r.hasBody = true;
    r.body = s.body;
    r.headers = {{"X-Control-Nonce", s.nonce},
                 {"Content-Type", "application/json"},
                 {"X-Control-Source", s.source},
                 {"X-Control-Installation", fixture.installationID.String()},
                 {"X-Control-Time", s.time},
                 {"X-Control-Signature", signature}};
    // A transport failure is reported as status 0, which no expectation uses, so the comparison in
    // the caller fails too.
    auto got = http.Do(Context::Background(), r);
    if (!got) {
      ADD_FAILURE() << got.error().text();
      return {0, false};
    }
    // The answer is keyed with the fixture's secret, not `s.secret`, so a request signed with
    // another secret can still get a properly signed 401. The first field, such as "RESPONSE 401
    // <request signature>", ties the answer to its status and to this one request.
    const std::string expected = HexEncode(HMACSHA256(
        fixture.secret, SignedText("RESPONSE " + std::to_string(got->status) + " " + signature, s.path, s.time,
                                   s.nonce, got->body)));
    return {got->status, got->Header("X-Control-Response-Signature") == expected};
  }

  std::string LastRefusal() {
    const Json requests = standIn.Received("command_requests");
    return requests.empty() ? "" : requests.back().value("refusal", "");
  }

  StandInProcess standIn;
  testing::BridgeFixture fixture = testing::MakeBridgeFixture();
  HTTPClient http;
  int nonces = 0;
};

TEST_F(StandInBridgeTest, RefusesWhatABridgeMustRefuse) {
  const Sent good = Request();
  EXPECT_EQ(Send(good), std::make_pair(200, true));
  EXPECT_EQ(LastRefusal(), "");

  // The identical request is sent again: signature, time and body are still right, so only the
  // reused nonce can cause the 401.
  EXPECT_EQ(Send(good).first, 401) << "a nonce is accepted once";
  EXPECT_EQ(LastRefusal(), "request nonce was used before");

  struct Case {
    const char* name;
    std::function<void(Sent&)> change;
    int status;
    bool signedAnswer;
    std::string refusal;  // its beginning
  };
  const Case cases[] = {
      {"another secret", [](Sent& s) { s.secret += "x"; }, 401, true, "request signature does not verify"},
      {"upper-case signature",
       [&](Sent& s) {
         // Send() uses a non-empty signature as it stands, so the right one is computed here first
         // and then only its letter case is changed.
         s.signature = HexEncode(HMACSHA256(s.secret, SignedText("POST", s.path, s.time, s.nonce, s.body)));
         for (char& c : s.signature) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
       },
       401, true, "signature must be 64 lower-case hexadecimal digits"},
      {"ten minutes late", [](Sent& s) { s.time = std::to_string(Now().UnixSeconds() - 600); }, 401, true,
       "request time is -6"},
      {"unknown source", [](Sent& s) { s.source = "00000000-0000-4000-8000-000000000001"; }, 401, false,
       "unknown command identity"},
      {"members out of order",
       [&](Sent& s) {
         s.body = R"({"source_id":")" + fixture.sourceID.String() + R"(","version":1,"installation_id":")" +
                  fixture.installationID.String() + R"("})";
       },
       400, true, "agent request must be exactly"},
      {"white space", [](Sent& s) { s.body.insert(1, " "); }, 400, true, "agent request must be exactly"},
  };
  for (const Case& c : cases) {
    // A new request per case brings an unused nonce; sharing one would let the nonce refusal hide
    // the one under test. The refusal is compared by its beginning because the time message holds
    // a number that varies, -600 or slightly beyond.
    Sent s = Request();
    c.change(s);
    EXPECT_EQ(Send(s), std::make_pair(c.status, c.signedAnswer)) << c.name;
    EXPECT_TRUE(LastRefusal().starts_with(c.refusal)) << c.name << ": " << LastRefusal();
  }
}

TEST_F(StandInBridgeTest, AuthorizesOnlyTheDeliveryAsIssued) {
  testing::ScriptBridgeDelivery(standIn, Json{{"source_id", fixture.sourceID.String()}});
  const Sent next = Request();
  ASSERT_EQ(Send(next).first, 200);
  const Json items = standIn.Admin("GET", "/admin/bridge/deliveries")["items"];
  ASSERT_EQ(items.size(), 1u);
  // The same values with their members in sorted order are not the
  // delivery as issued; its own text is.
  Sent reordered = Request();
  reordered.path = "/api/v1/site-command/authorize";
  // Json keeps object members sorted by key, so dump() gives the same values in a different text.
  // The check below makes sure the two texts really differ, since otherwise the 409 would prove
  // nothing.
  reordered.body = items[0]["delivery"].dump();
  ASSERT_NE(reordered.body, items[0]["text"]);
  EXPECT_EQ(Send(reordered), std::make_pair(409, true));
  EXPECT_EQ(LastRefusal(), "delivery differs from the one issued");

  // The refused attempt does not use up the delivery: its exact text is still authorized
  // afterwards, under a new nonce.
  Sent issued = Request();
  issued.path = "/api/v1/site-command/authorize";
  issued.body = items[0]["text"];
  EXPECT_EQ(Send(issued), std::make_pair(200, true));
  const Json authorizations = standIn.Received("command_authorizations");
  ASSERT_EQ(authorizations.size(), 2u);
  EXPECT_EQ(authorizations[0]["authorized"], false);
  EXPECT_EQ(authorizations[1]["authorized"], true);
}

}  // namespace
}  // namespace sc
