// The Linux side of the service integration: the systemd unit's name. A
// plain start without "run" has no desktop to open a page on: it only
// explains how to run the collector.
#include "app/service.h"

namespace sc::app {

const std::string& collectorServiceName() {
  static const std::string name = "korval-site-collector";
  return name;
}

Outcome launchInstalledCollector() {
  return {true, Fail("no installed site collector service to open; use \"site-collector run\" to run it in this console")};
}

}  // namespace sc::app
