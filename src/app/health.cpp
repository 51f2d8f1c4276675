// The health wait on a collector's loopback page.
#include <nlohmann/json.hpp>

#include "app/service.h"
#include "collector/ui/local_ui.h"
#include "platform/http_client.h"

namespace sc::app {

namespace {

using namespace std::chrono_literals;

// Strips one leading v, so `v0.14.3` and `0.14.3` compare equal.
std::string_view WithoutV(std::string_view version) {
  if (version.starts_with('v')) version.remove_prefix(1);
  return version;
}

// One attempt: ready, and the expected version when one is given.
Status attempt(HTTPClient& client, const Context& ctx, const std::string& url, const std::string& expected) {
  HTTPClientRequest req;
  req.url = url;
  req.timeout = 1s;
  req.maxBodyBytes = 4096;
  SC_ASSIGN_OR_RETURN(HTTPClientResponse res, client.Do(ctx, req));
  if (res.status >= 300 && res.status < 400) return Fail("health redirects are disabled");
  if (res.status != 200) return Failf("health status {}", res.status);
  // With exceptions off, malformed JSON gives a discarded value, which is not an object and fails
  // the check below.
  const auto body = nlohmann::json::parse(res.body, nullptr, false);
  if (!body.is_object()) return Fail("health answer is not a JSON object");
  bool ready = false;
  std::string version;
  // A missing `ready` counts as false. The type is checked first because get would throw on
  // another type.
  if (auto it = body.find("ready"); it != body.end()) {
    if (!it->is_boolean()) return Fail("health answer: \"ready\" is not a boolean");
    ready = it->get<bool>();
  }
  if (auto it = body.find("version"); it != body.end()) {
    if (!it->is_string()) return Fail("health answer: \"version\" is not a text");
    version = it->get<std::string>();
  }
  if (!ready) return Fail("collector is not ready");
  // A missing version is still empty here and so fails against an expected `0.14.3`.
  if (!expected.empty() && WithoutV(version) != WithoutV(expected))
    return Failf("collector reports version {}", version);
  return Ok();
}

}  // namespace

Status waitCollectorHealth(const Context& ctx, const std::string& listen, const std::string& expectedVersion) {
  // Checked once before the loop, so a bad address fails at once instead of being retried until
  // ctx ends.
  SC_TRY(ValidateListenAddress(listen));
  HTTPClient client(HTTPClientOptions{1s, {}});
  const std::string url = "http://" + listen + "/healthz";
  for (;;) {
    // The reason for a failed attempt is dropped. The loop has no limit of its own; the caller
    // bounds the wait through ctx.
    if (attempt(client, ctx, url, expectedVersion)) return Ok();
    if (!SleepFor(ctx, 100ms)) return Fail("collector did not become ready with the expected version");
  }
}

}  // namespace sc::app
