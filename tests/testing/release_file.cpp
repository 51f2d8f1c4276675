#include "testing/release_file.h"

#include <gtest/gtest.h>

#include "base/json.h"

namespace sc::testing {

OfferedRelease OfferRelease(StandInProcess& standIn, const std::string& version, const std::string& platform,
                            uint64_t size, uint64_t seed, const nlohmann::json& download, bool anyPlatform) {
  using Json = nlohmann::json;
  const Json answer = standIn.Admin(
      "PUT", "/admin/update",
      Json{{"release", {{"generate", {{"size", size}, {"seed", seed}}}, {"version", version}, {"platform", platform}}},
           {"download", download},
           {"any_platform", anyPlatform}});
  OfferedRelease out;
  // `value` throws on anything but an object, so another kind of answer becomes null here and
  // fails the check below.
  out.json = answer.is_object() ? answer.value("manifest", Json()) : Json();
  EXPECT_TRUE(out.json.is_object()) << "the stand-in made no manifest";
  if (out.json.is_object()) {
    auto decoded = json::DecodeStrict(out.json.dump(), out.manifest);
    EXPECT_TRUE(decoded) << decoded.error().text();
  }
  return out;
}

void OfferManifest(StandInProcess& standIn, const nlohmann::json& manifest, bool anyPlatform) {
  standIn.Admin("PUT", "/admin/update", nlohmann::json{{"manifest", manifest}, {"any_platform", anyPlatform}});
}

}  // namespace sc::testing
