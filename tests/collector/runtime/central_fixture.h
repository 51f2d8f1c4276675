// A runtime (on the runtime harness's fake time and reader) paired with the
// central-server stand-in over HTTPS. The stand-in's clock is set to the
// fake time, so that refreshes verify the acquisition clock.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "collector/runtime/runtime_fixture.h"
#include "testing/site_assignment.h"
#include "testing/stand_in_process.h"

namespace sc::testing {

using Json = nlohmann::json;

class PairedRuntimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    HTTPClientOptions o;
    o.extraRootsFile = standIn.CAFile();
    h.rt->Client->HTTP = std::make_shared<HTTPClient>(o);
    ServerTimeIsNow();
    auto enrolled = h.rt->Enroll(Context::Background(), standIn.HTTPSOrigin(), standIn.IssueCode(), "Test site");
    ASSERT_TRUE(enrolled) << enrolled.error().text();
    siteCollectorID = h.rt->Identity().SiteCollectorID;
  }

  // The stand-in's clock shows the harness's fake time.
  void ServerTimeIsNow() { standIn.Admin("PUT", "/admin/clock", Json{{"fixed", FormatRFC3339(h.time.Now())}}); }

  void Advance(Duration d) {
    h.time.Advance(d);
    ServerTimeIsNow();
  }

  Status Refresh() { return h.rt->Refresh(Context::Background()); }

  // The configuration saved in the store (none: no rows).
  std::optional<Configuration> Saved() {
    Configuration c;
    if (!h.outbox->Load(Context::Background(), "configuration", c)) return std::nullopt;
    return c;
  }

  ClockStatus ClockNow() { return h.rt->Clock->Status(); }

  RuntimeHarness h;
  StandInProcess standIn;
  std::string siteCollectorID;
};

}  // namespace sc::testing
