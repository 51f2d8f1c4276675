// Fuzzes the control bridge client's handling of answers: the
// authentication of the answer, its status and size, then the strict
// decoding of the configuration, of the next delivery and of the three
// acknowledgements, and the checks the control cycle makes on what they
// carry (the binding, the signed profile, the intention and the permit).
//
// The client is the real one; its transport is a function that plays the
// bridge and answers with the input. The answer is signed with the shared
// secret over the request the client really built, unless the input asks
// for a signature header of its own.
//
// Input: a selector byte (the operation), a flags byte (own signature
// header, status, cut-off body), an own signature header up to a line
// break when asked for, then the body.
//
// Checked: an answer with a wrong signature, or cut off, never decodes; a
// non-200 answer never decodes; what decodes satisfies the record checks of
// fuzz_util.h and profile_checks.h; an acknowledgement passes only as
// exactly {"<flag>":true} (white space aside).
#include <string>

#include "bridge/client.h"
#include "bridge/signature.h"
#include "fuzz_util.h"
#include "platform/http_client.h"
#include "profile_checks.h"
#include "testing/control_fixtures.h"

namespace {

using sc::fuzz::Check;

const std::string kSecret = sc::testing::TestCommandSecret();
const sc::Time kNow = sc::Time::FromUnix(1'800'000'000);

std::string HeaderOf(const sc::HTTPClientRequest& r, std::string_view name) {
  for (const auto& h : r.headers)
    if (h.name == name) return h.value;
  return {};
}

// The flag an acknowledgement must carry, as the strict text it passes as.
bool IsExactFlag(std::string_view body, std::string_view key) {
  auto v = sc::json::Parse(body);
  if (!v || !v->is_object() || v->size() != 1) return false;
  auto it = v->find(std::string(key));
  return it != v->end() && it->is_boolean() && it->get<bool>();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  sc::fuzz::Input in(data, size);
  const uint8_t op = in.Byte() % 5;
  const uint8_t flags = in.Byte();
  const bool ownSignature = (flags & 3) == 0;
  const int status = (flags & 4) ? 200 + (flags >> 3) * 7 : 200;
  const bool truncated = (flags & 0xF8) == 0xF8 && !(flags & 4);
  const std::string ownHeader = ownSignature ? std::string(in.Until('\n')) : std::string();
  const std::string body(in.Rest());

  sc::bridge::Client client;
  client.AgentSourceID = *sc::ParseUUID("7d3e5f71-2a4b-4c6d-8e0f-1a2b3c4d5e6f");
  client.AgentInstallationID = *sc::ParseUUID(sc::testing::kTestInstallationID);
  client.MaxResponseBytes = sc::bridge::kControlMaxResponseBytes;
  client.Origin = "https://bridge.example";
  client.Secret = kSecret;
  client.Now = [] { return kNow; };
  bool sent = false;
  client.HTTP = [&](const sc::Context&, const sc::HTTPClientRequest& req) -> sc::Result<sc::HTTPClientResponse> {
    sent = true;
    Check(req.url.starts_with("https://bridge.example/api/v1/site-command/"), "request URL", req.url);
    sc::HTTPClientResponse r;
    r.status = status;
    r.body = body;
    r.truncated = truncated;
    r.bodyBytesRead = body.size();
    const std::string path = req.url.substr(std::string_view("https://bridge.example").size());
    const std::string signature =
        ownSignature ? ownHeader
                     : sc::bridge::Signature(kSecret, sc::bridge::ResponseMethod(status, HeaderOf(req, "X-Control-Signature")),
                                             path, HeaderOf(req, "X-Control-Time"), HeaderOf(req, "X-Control-Nonce"),
                                             body);
    r.headers.push_back({std::string(sc::bridge::kResponseSignatureHeader), signature});
    return r;
  };

  // Only a complete, authenticated 200 answer may be decoded at all.
  const bool admissible = !ownSignature && status == 200 && !truncated;
  const sc::Context ctx = sc::Context::Background();
  const std::string installation = client.AgentInstallationID.String();
  switch (op) {
    case 0: {
      auto cfg = client.AgentConfiguration(ctx);
      if (!cfg) break;
      Check(admissible, "a configuration answer that is not authentic, complete and 200 was used");
      auto strict = sc::fuzz::CheckDecode<sc::bridge::AgentConfiguration>(body, sc::json::Mode::kStrict);
      if (strict) Check(*strict == *cfg, "the client decoded another configuration than strict decoding");
      (void)cfg->Binding.Validate();
      sc::fuzz::CheckProfile(cfg->Profile);
      break;
    }
    case 1: {
      auto next = client.AgentNext(ctx);
      if (!next) break;
      Check(admissible, "a delivery answer that is not authentic, complete and 200 was used");
      (void)sc::fuzz::CheckDecode<sc::bridge::AgentNextResponse>(body, sc::json::Mode::kStrict);
      if (!*next) break;
      (void)(*next)->Lease.Intent.Validate(kNow);
      sc::fuzz::CheckPermit((*next)->Permit, kSecret, installation, kNow);
      sc::fuzz::CheckPermit((*next)->Permit, kSecret, (*next)->Permit.InstallationID, (*next)->Permit.IssuedAt);
      break;
    }
    default: {
      static constexpr std::string_view kFlags[] = {"accepted", "authorized", "recorded"};
      const std::string_view flag = kFlags[op - 2];
      sc::Status st;
      if (op == 2) st = client.PublishFeedback(ctx, sc::bridge::FeedbackPublication{});
      if (op == 3) st = client.AgentAuthorize(ctx, sc::bridge::AgentDelivery{});
      if (op == 4) st = client.AgentReceipt(ctx, sc::bridge::DispatchReceipt{});
      if (st) {
        Check(admissible, "an acknowledgement that is not authentic, complete and 200 was taken");
        Check(IsExactFlag(body, flag), "an acknowledgement other than the single true flag was taken", body);
      }
      break;
    }
  }
  Check(sent, "the client sent nothing");
  return 0;
}
