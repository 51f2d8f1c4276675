/*
 * Tests the bridge client without a network. A Client gets its transport, secret and clock by
 * injection; the transport is FakeBridge, which records requests, checks their signatures, lets a
 * script choose the reply and signs that reply. Signatures are computed here from SignedText, so a
 * change of the signed text in the client alone makes tests fail. Tests set the script or the
 * failure before they call an operation, then compare the error text and the recorded requests.
 * Two tests call BuildRequest directly, one of them with JudgeResponse, to examine a request or
 * judge an answer without an exchange.
 */
#include "bridge/client.h"

#include <functional>
#include <set>

#include <gtest/gtest.h>

#include "base/crypto.h"
#include "testing/control_fixtures.h"

namespace sc::bridge {
namespace {

using std::chrono::seconds;

// 32 bytes long, which the client accepts; one byte fewer is refused, as
// UnusableClientSendsNothing shows.
const std::string kSecret = "0123456789abcdef0123456789ABCDEF";
const UUID kSource = *ParseUUID("7d3e5f71-2a4b-4c6d-8e0f-1a2b3c4d5e6f");
const UUID kInstallation = *ParseUUID("5c6f1a0e-9b7d-4e21-8f3a-2d4c6b8e0a17");
// The 0.9 s fraction shows whether the time header is cut or rounded: cutting gives 1780000000,
// rounding would give 1780000001.
const Time kNow = Time::FromUnix(1'780'000'000, 900'000'000);

std::string Text(const sc::Status& st) { return st ? std::string() : st.error().text(); }
template <class T>
std::string Text(const Result<T>& r) {
  return r ? std::string() : r.error().text();
}

// Returns the first header with exactly this name, letter case included, or an empty string. A
// wrongly cased request header therefore counts as missing.
std::string Header(const std::vector<HTTPHeader>& headers, std::string_view name) {
  for (const auto& h : headers)
    if (h.name == name) return h.value;
  return {};
}

// What the bridge signs, written out here rather than taken from the code
// under test.
std::string SignedText(std::string_view method, std::string_view path, std::string_view time, std::string_view nonce,
                       std::string_view body) {
  return std::string(method) + "\n" + std::string(path) + "\n" + std::string(time) + "\n" + std::string(nonce) +
         "\n" + HexEncode(SHA256Sum(body));
}

// The answer a scripted bridge gives to one request.
struct Reply {
  int status = 200;
  std::string body;
  bool sign = true;
  int signedStatus = 0;  // status the signature claims; 0: the real one
  std::vector<HTTPHeader> headers;
};

// Plays the control bridge in-process: checks each request's signature on
// its own, answers from a script and signs the answer as the bridge does.
// Bodies longer than the request allows are cut as the HTTP client cuts
// them.
struct FakeBridge {
  // Must be the start of the request URLs and end without a slash, since PathOf cuts off this many
  // characters to get the signed path.
  std::string origin = "https://bridge.example.com";
  std::function<Reply(const HTTPClientRequest&)> script = [](const HTTPClientRequest&) { return Reply{200, "{}"}; };
  std::vector<HTTPClientRequest> requests;
  // One entry per request that got past failure, in order. Tests that clear requests between cases
  // leave this list alone, so equal indexes hold only where neither happens.
  std::vector<bool> validRequests;
  std::vector<std::optional<Duration>> remaining;
  Error failure;  // when set, every exchange fails with it

  std::string PathOf(const HTTPClientRequest& r) const { return r.url.substr(origin.size()); }

  // Records first, then fails or answers. The response signature covers RESPONSE, the status and
  // the request's own signature, then the request's path, time and nonce and the reply body, which
  // ties the answer to this one request.
  Result<HTTPClientResponse> Handle(const Context& ctx, const HTTPClientRequest& r) {
    requests.push_back(r);
    remaining.push_back(ctx.Remaining());
    if (failure) return Fail(failure);
    const std::string path = PathOf(r), time = Header(r.headers, "X-Control-Time"),
                      nonce = Header(r.headers, "X-Control-Nonce"), sig = Header(r.headers, "X-Control-Signature");
    // A bad signature is only noted, not refused: the script still answers, so tests must look at
    // this list themselves.
    validRequests.push_back(sig == HexEncode(HMACSHA256(kSecret, SignedText("POST", path, time, nonce, r.body))));

    const Reply reply = script(r);
    HTTPClientResponse resp;
    resp.status = reply.status;
    resp.headers = reply.headers;
    resp.body = reply.body;
    if (reply.sign) {
      // With status 503 and signedStatus 200 the signature is right for a 200, so only the
      // mismatch with the real status can give the answer away.
      const int claimed = reply.signedStatus ? reply.signedStatus : reply.status;
      const std::string method = "RESPONSE " + std::to_string(claimed) + " " + sig;
      resp.headers.push_back({"X-Control-Response-Signature",
                              HexEncode(HMACSHA256(kSecret, SignedText(method, path, time, nonce, reply.body)))});
    }
    // Cutting comes after signing, so the signature still covers the whole body, and the truncated
    // flag tells the client that bytes are gone.
    if (resp.body.size() > r.maxBodyBytes) {
      resp.body.resize(r.maxBodyBytes);
      resp.truncated = true;
    }
    return resp;
  }

  Transport AsTransport() {
    // Holds a plain pointer to this bridge, so the bridge must outlive the client and stay where
    // it is. Changes to the script or failure after MakeClient still take effect.
    return [this](const Context& ctx, const HTTPClientRequest& r) { return Handle(ctx, r); };
  }
};

class ClientTest : public ::testing::Test {
 protected:
  // The default origin ends in a slash while bridge_.origin does not; the paths come out right
  // only if the client drops it before joining.
  Client MakeClient(std::string origin = "https://bridge.example.com/") {
    Client c;
    c.AgentSourceID = kSource;
    c.AgentInstallationID = kInstallation;
    c.MaxResponseBytes = kControlMaxResponseBytes;
    c.Origin = std::move(origin);
    c.Secret = kSecret;
    c.HTTP = bridge_.AsTransport();
    c.Now = [] { return kNow; };
    return c;
  }

  FakeBridge bridge_;
  Context ctx_ = Context::Background();
};

TEST_F(ClientTest, ConfigurationRequestIsSignedAndItsAnswerDecoded) {
  const testing::TestPublisher publisher;
  AgentConfiguration config;
  config.Version = 1;
  config.ServerTime = kNow;
  config.Binding.SourceID = kSource;
  config.Binding.Provider = "deif_modbus";
  config.Profile = publisher.SignProfile(testing::MakeControlProfile());
  config.Settings.Host = "10.0.0.7";
  config.Settings.Port = 502;
  // The configuration is encoded on the bridge's side and compared whole after decoding, so a
  // field set above and lost on the way shows up.
  bridge_.script = [&](const HTTPClientRequest&) { return Reply{200, json::Encode(config)}; };

  auto got = MakeClient().AgentConfiguration(ctx_);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(*got, config);
  EXPECT_EQ(Text(got->Profile.Verify(publisher.PublicKey())), "");

  ASSERT_EQ(bridge_.requests.size(), 1u);
  const HTTPClientRequest& r = bridge_.requests[0];
  EXPECT_TRUE(bridge_.validRequests[0]) << "request signature over the documented text";
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.url, "https://bridge.example.com/api/v1/site-command/configuration") << "no double slash";
  EXPECT_EQ(r.body, R"({"version":1,"source_id":"7d3e5f71-2a4b-4c6d-8e0f-1a2b3c4d5e6f",)"
                    R"("installation_id":"5c6f1a0e-9b7d-4e21-8f3a-2d4c6b8e0a17"})");
  std::vector<std::string> names;
  for (const auto& h : r.headers) names.push_back(h.name);
  EXPECT_EQ(names, (std::vector<std::string>{"X-Control-Nonce", "Content-Type", "X-Control-Source",
                                             "X-Control-Installation", "X-Control-Time", "X-Control-Signature"}));
  EXPECT_EQ(Header(r.headers, "Content-Type"), "application/json");
  EXPECT_EQ(Header(r.headers, "X-Control-Source"), kSource.String());
  EXPECT_EQ(Header(r.headers, "X-Control-Installation"), kInstallation.String());
  EXPECT_EQ(Header(r.headers, "X-Control-Time"), "1780000000") << "whole seconds of the injected clock";
  const std::string nonce = Header(r.headers, "X-Control-Nonce");
  EXPECT_EQ(nonce.size(), 32u);
  EXPECT_EQ(nonce.find_first_not_of("0123456789abcdef"), std::string::npos) << nonce;
  EXPECT_EQ(r.timeout, seconds(5));
  // One byte above the limit is asked for, so a body that just fits can be told from one that is
  // too long.
  EXPECT_EQ(r.maxBodyBytes, static_cast<size_t>(kControlMaxResponseBytes) + 1);
  ASSERT_TRUE(bridge_.remaining[0].has_value()) << "every request runs under a deadline";
  EXPECT_LE(*bridge_.remaining[0], seconds(5));
}

TEST_F(ClientTest, NoncesAreFreshAndIdentityHeadersOnlyWithASource) {
  Client c = MakeClient();
  // A nil source leaves out both identity headers, although the installation ID is still set. Four
  // remain: nonce, content type, time and signature.
  c.AgentSourceID = UUID::Nil();
  std::set<std::string> nonces;
  for (int i = 0; i < 8; ++i) {
    auto r = c.BuildRequest(kNextPath, "{}");
    ASSERT_TRUE(r) << r.error().text();
    nonces.insert(r->nonce);
    EXPECT_EQ(Header(r->headers, "X-Control-Source"), "");
    EXPECT_EQ(Header(r->headers, "X-Control-Installation"), "");
    EXPECT_EQ(r->headers.size(), 4u);
  }
  EXPECT_EQ(nonces.size(), 8u);
}

TEST_F(ClientTest, CallersShorterDeadlineIsKept) {
  // The client sets a limit of 5 s of its own; the transport must still see at most the caller's 1
  // s, so the nearer deadline wins.
  auto [ctx, cancel] = WithTimeout(Context::Background(), seconds(1));
  bridge_.script = [](const HTTPClientRequest&) { return Reply{200, R"({"recorded":true})"}; };
  ASSERT_EQ(Text(MakeClient().AgentReceipt(ctx, DispatchReceipt{})), "");
  ASSERT_TRUE(bridge_.remaining[0].has_value());
  EXPECT_LE(*bridge_.remaining[0], seconds(1));
}

TEST_F(ClientTest, TheFiveOperations) {
  std::string lastPath;
  Reply reply;
  // Captures reply by reference, so assigning reply below changes what the next call gets.
  bridge_.script = [&](const HTTPClientRequest& r) {
    lastPath = bridge_.PathOf(r);
    return reply;
  };
  const Client c = MakeClient();

  reply = {200, R"({"accepted":true})"};
  FeedbackPublication pub;
  pub.Sequence = 3;
  EXPECT_EQ(Text(c.PublishFeedback(ctx_, pub)), "");
  EXPECT_EQ(lastPath, "/api/v1/site-command/feedback");
  EXPECT_EQ(bridge_.requests.back().body, json::Encode(pub));

  // A null delivery is a success with nothing to do: the result holds an empty optional, not an
  // error.
  reply = {200, R"({"delivery":null})"};
  auto none = c.AgentNext(ctx_);
  ASSERT_TRUE(none) << none.error().text();
  EXPECT_FALSE(none->has_value());
  EXPECT_EQ(lastPath, "/api/v1/site-command/next");
  EXPECT_EQ(bridge_.requests.back().body, json::Encode(c.Identify()));

  AgentDelivery delivery;
  delivery.Lease.Nonce = kSource;
  delivery.Permit = testing::MakePermit(kNow);
  ASSERT_TRUE(delivery.Permit.Sign(kSecret));
  reply = {200, json::Encode(AgentNextResponse{delivery})};
  auto some = c.AgentNext(ctx_);
  ASSERT_TRUE(some) << some.error().text();
  ASSERT_TRUE(some->has_value());
  EXPECT_EQ(**some, delivery);

  reply = {200, R"({"authorized":true})"};
  EXPECT_EQ(Text(c.AgentAuthorize(ctx_, delivery)), "");
  EXPECT_EQ(lastPath, "/api/v1/site-command/authorize");
  EXPECT_EQ(bridge_.requests.back().body, json::Encode(delivery));

  reply = {200, R"({"recorded":true})"};
  DispatchReceipt receipt{delivery.Lease, CommandReceipt{delivery.Permit.ID, "unknown", "local_dispatch_claimed",
                                                         kNow, Time()}};
  EXPECT_EQ(Text(c.AgentReceipt(ctx_, receipt)), "");
  EXPECT_EQ(lastPath, "/api/v1/site-command/receipt");
  EXPECT_EQ(bridge_.requests.back().body, json::Encode(receipt));

  // Each acknowledgement is accepted only under its own key.
  reply = {200, R"({"accepted":true})"};
  EXPECT_EQ(Text(c.AgentAuthorize(ctx_, delivery)), "independent control acknowledgement is malformed or negative");
  for (bool valid : bridge_.validRequests) EXPECT_TRUE(valid);
}

TEST_F(ClientTest, AcknowledgementShapes) {
  constexpr std::string_view kMalformed = "independent control acknowledgement is malformed or negative";
  // Refused besides a negative answer are an extra member, even a true one, and a second JSON
  // value after the first.
  const std::pair<const char*, std::string_view> cases[] = {
      {R"({"accepted":true})", ""},
      {R"({"accepted":true,"note":true})", kMalformed},
      {R"({"accepted":true} {"accepted":true})", kMalformed},
      {R"({"accepted":false})", kMalformed},
  };
  for (const auto& [body, want] : cases) {
    bridge_.script = [body](const HTTPClientRequest&) { return Reply{200, body}; };
    EXPECT_EQ(Text(MakeClient().PublishFeedback(ctx_, FeedbackPublication{})), want) << body;
  }
}

TEST_F(ClientTest, ConfigurationAnswerWithAnUnknownMemberIsNotUsed) {
  // The unknown member sits inside binding, so the strict reading must reach nested objects and
  // not just the top level.
  bridge_.script = [](const HTTPClientRequest&) {
    return Reply{200, R"({"version":1,"binding":{"enabled":true,"override":true}})"};
  };
  auto got = MakeClient().AgentConfiguration(ctx_);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "json: unknown field \"override\"");

  // A second value after a complete document is refused as well, with an error text of its own.
  bridge_.script = [](const HTTPClientRequest&) { return Reply{200, R"({"version":1} {})"}; };
  EXPECT_EQ(Text(MakeClient().AgentConfiguration(ctx_)), "trailing control input");
}

// The ledger keeps every delivery for good, so a delivery whose intent or
// permit carries an overlong text is refused whole when it is read: 200
// bytes pass, 201 do not, whichever member carries them.
TEST_F(ClientTest, ADeliveryWithATextLongerThan200BytesIsRefused) {
  constexpr std::string_view kTooLong = "command delivery carries a text longer than 200 bytes";
  using Change = std::function<void(AgentDelivery&, size_t)>;
  // Each entry sets one member to exactly n bytes and leaves the rest of base alone, so a refusal
  // can be traced to that member.
  const std::pair<const char*, Change> members[] = {
      {"intent profile_id", [](AgentDelivery& d, size_t n) { d.Lease.Intent.ProfileID.resize(n, 'p'); }},
      {"intent profile_checksum", [](AgentDelivery& d, size_t n) { d.Lease.Intent.ProfileChecksum.resize(n, 'a'); }},
      {"intent controller_id", [](AgentDelivery& d, size_t n) { d.Lease.Intent.ControllerID.resize(n, 'c'); }},
      {"intent firmware", [](AgentDelivery& d, size_t n) { d.Lease.Intent.Firmware.resize(n, 'f'); }},
      {"intent action", [](AgentDelivery& d, size_t n) { d.Lease.Intent.Action.resize(n, 'a'); }},
      {"intent mode", [](AgentDelivery& d, size_t n) { d.Lease.Intent.Mode.resize(n, 'm'); }},
      {"permit actor_id", [](AgentDelivery& d, size_t n) { d.Permit.ActorID.resize(n, 'o'); }},
      {"permit mode", [](AgentDelivery& d, size_t n) { d.Permit.Mode.resize(n, 'm'); }},
      {"permit target_id", [](AgentDelivery& d, size_t n) { d.Permit.TargetID.resize(n, 't'); }},
      {"permit firmware", [](AgentDelivery& d, size_t n) { d.Permit.Firmware.resize(n, 'f'); }},
      {"permit signature", [](AgentDelivery& d, size_t n) { d.Permit.Signature.resize(n, '0'); }},
  };
  AgentDelivery base;
  base.Lease.Nonce = kSource;
  base.Lease.Intent.ProfileID = "deif-agc150-gen-remote";
  base.Lease.Intent.Action = "start";
  base.Permit = testing::MakePermit(kNow);
  // The changes below come after signing. With the signature itself resized to 200 bytes AgentNext
  // still succeeds, so it judges lengths here and leaves the permit's signature to Permit.Verify.
  ASSERT_TRUE(base.Permit.Sign(kSecret));
  Reply reply;
  bridge_.script = [&](const HTTPClientRequest&) { return reply; };
  for (const auto& [name, change] : members) {
    // 200 is the last length accepted and 201 the first refused. The 300000-byte text must fail
    // with the same error, so its answer has to stay within the response limit, or the incomplete
    // error would come instead.
    for (size_t size : {size_t{200}, size_t{201}, size_t{300'000}}) {
      AgentDelivery d = base;
      change(d, size);
      reply = {200, json::Encode(AgentNextResponse{d})};
      auto got = MakeClient().AgentNext(ctx_);
      if (size == 200) {
        ASSERT_TRUE(got) << name << ": " << got.error().text();
        ASSERT_TRUE(got->has_value()) << name;
        EXPECT_EQ(**got, d) << name;
      } else {
        EXPECT_EQ(Text(got), kTooLong) << name << ", " << size << " bytes";
      }
    }
  }
}

TEST_F(ClientTest, ResponseOfExactlyTheLimitPassesOneByteMoreFails) {
  Client c = MakeClient();
  c.MaxResponseBytes = 1000;
  const std::string ack = R"({"accepted":true})";
  for (size_t size : {size_t{1000}, size_t{1001}, size_t{5000}}) {
    // JSON allows trailing spaces, so the padding leaves the acknowledgement valid: 17 bytes plus
    // 983 spaces make 1000. With the limit at 1000 the client asks for up to 1001 bytes, so the
    // fake passes the 1001-byte body whole and cuts the 5000-byte one to 1001; both must be
    // refused.
    const std::string body = ack + std::string(size - ack.size(), ' ');
    bridge_.script = [body](const HTTPClientRequest&) { return Reply{200, body}; };
    EXPECT_EQ(Text(c.PublishFeedback(ctx_, FeedbackPublication{})),
              size == 1000 ? "" : "command bridge receipt incomplete")
        << size;
  }
}

TEST_F(ClientTest, ResponseLimitFallsBackOutsideItsRange) {
  Client c = MakeClient();
  // Values from 1 to 524288 are used as they are; zero, a negative value and 524289 give the
  // fallback of 32768.
  const std::pair<int64_t, size_t> cases[] = {
      {0, 32768}, {-1, 32768}, {524289, 32768}, {1, 1}, {524288, 524288}, {327680, 327680},
  };
  for (const auto& [configured, limit] : cases) {
    c.MaxResponseBytes = configured;
    EXPECT_EQ(c.ResponseLimit(), limit) << configured;
  }
}

TEST_F(ClientTest, StatusCountsOnlyAfterTheAnswerIsAuthenticated) {
  constexpr std::string_view kRejected = "command bridge rejected the request";
  constexpr std::string_view kUnauthenticated = "command bridge response authentication failed";
  struct Case {
    const char* name;
    Reply reply;
    std::string_view want;
  };
  // The replies are filled by position: status, body, sign, signedStatus, headers. A false third
  // value leaves the answer unsigned, and a row can then supply a signature header by hand, such
  // as 64 letters a: hexadecimal and of the right length, but the wrong value.
  const Case cases[] = {
      {"503 signed", {503, "busy"}, kRejected},
      {"503 unsigned", {503, "busy", false}, kUnauthenticated},
      {"200 unsigned", {200, R"({"accepted":true})", false}, kUnauthenticated},
      {"503 signed as 200", {503, R"({"accepted":true})", true, 200}, kUnauthenticated},
      {"200 signed as 503", {200, R"({"accepted":true})", true, 503}, kUnauthenticated},
      {"signature over another body",
       {200, R"({"accepted":true})", false, 0,
        {{"X-Control-Response-Signature", std::string(64, 'a')}}},
       kUnauthenticated},
      {"signature not hexadecimal",
       {200, R"({"accepted":true})", false, 0, {{"X-Control-Response-Signature", "zz"}}},
       kUnauthenticated},
      {"302 signed", {302, "", true, 0, {{"Location", "https://elsewhere.example/"}}}, kRejected},
  };
  for (const auto& c : cases) {
    bridge_.requests.clear();
    bridge_.script = [&](const HTTPClientRequest&) { return c.reply; };
    EXPECT_EQ(Text(MakeClient().PublishFeedback(ctx_, FeedbackPublication{})), c.want) << c.name;
    EXPECT_EQ(bridge_.requests.size(), 1u) << c.name << ": one request, no redirect followed";
  }
}

TEST_F(ClientTest, ResponseSignatureBelongsToItsOwnRequest) {
  const Client c = MakeClient();
  // Both requests have the same path and body, but a fresh nonce each, so their signatures differ.
  // An answer signed for the first must therefore fail against the second.
  auto first = c.BuildRequest(kFeedbackPath, "{}");
  auto second = c.BuildRequest(kFeedbackPath, "{}");
  ASSERT_TRUE(first && second);
  HTTPClientResponse resp;
  resp.status = 200;
  resp.body = R"({"accepted":true})";
  const std::string sig = HexEncode(HMACSHA256(
      kSecret, SignedText("RESPONSE 200 " + first->signature, kFeedbackPath, first->time, first->nonce, resp.body)));
  resp.headers = {{"x-control-response-signature", sig}};
  EXPECT_EQ(Text(c.JudgeResponse(*first, resp)), "") << "header names match without letter case";
  EXPECT_EQ(Text(c.JudgeResponse(*second, resp)), "command bridge response authentication failed")
      << "a replayed answer";

  std::string upper = sig;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  resp.headers = {{"X-Control-Response-Signature", upper}};
  EXPECT_EQ(Text(c.JudgeResponse(*first, resp)), "") << "either letter case";
}

TEST_F(ClientTest, RefusedOriginsSendNothing) {
  // Plain HTTP passes for loopback, a private address and localhost; a public address or another
  // host name needs HTTPS, and an origin with a path is refused even over HTTPS.
  const std::pair<const char*, std::string_view> cases[] = {
      {"https://bridge.example.com/api", "independent command bridge unavailable"},
      {"http://203.0.113.9:8080", "command bridge requires HTTPS outside the private service network"},
      {"http://bridge.example.com", "command bridge requires HTTPS outside the private service network"},
      {"http://[::1]:8080", ""},
      {"http://10.1.2.3", ""},
      {"http://localhost", ""},
  };
  bridge_.script = [](const HTTPClientRequest&) { return Reply{200, R"({"recorded":true})"}; };
  for (const auto& [origin, want] : cases) {
    bridge_.requests.clear();
    // PathOf cuts by the length of bridge_.origin, so it has to follow each case; the default
    // would cut a different number of characters and yield a wrong path.
    bridge_.origin = origin;
    if (bridge_.origin.ends_with('/')) bridge_.origin.pop_back();
    EXPECT_EQ(Text(MakeClient(origin).AgentReceipt(ctx_, DispatchReceipt{})), want) << origin;
    EXPECT_EQ(bridge_.requests.size(), want.empty() ? 1u : 0u) << origin;
  }
}

TEST_F(ClientTest, UnusableClientSendsNothing) {
  Client shortSecret = MakeClient();
  // 31 bytes remain, one below what the client takes. A short secret and an empty transport are
  // both caught before a request is sent, with the same error as an origin that has a path.
  shortSecret.Secret.pop_back();
  EXPECT_EQ(Text(shortSecret.AgentNext(ctx_)), "independent command bridge unavailable");
  Client noTransport = MakeClient();
  noTransport.HTTP = nullptr;
  EXPECT_EQ(Text(noTransport.AgentNext(ctx_)), "independent command bridge unavailable");
  EXPECT_TRUE(bridge_.requests.empty());
}

TEST_F(ClientTest, ExchangeFailureIsUnavailable) {
  bridge_.failure = Error::New("connection refused");
  auto got = MakeClient().AgentNext(ctx_);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "command bridge receipt unavailable");
  EXPECT_TRUE(got.error().Is(bridge_.failure)) << "the cause stays visible";

  // The answer's head arrived, its body broke off.
  bridge_.failure = Error::Wrap("POST url: response body incomplete: connection reset",
                                Error::Join({errHTTPBodyIncomplete, Error::New("connection reset")}));
  // The joined error carries two causes. Finding errHTTPBodyIncomplete among them makes the client
  // say incomplete instead of unavailable, and the original failure must still be found in the
  // chain.
  got = MakeClient().AgentNext(ctx_);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "command bridge receipt incomplete");
  EXPECT_TRUE(got.error().Is(bridge_.failure));
}

}  // namespace
}  // namespace sc::bridge
