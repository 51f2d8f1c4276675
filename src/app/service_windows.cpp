// The Windows side of the service integration: the service's name and the
// desktop start, which opens the installed service's setup page instead of
// running a second collector.
#include "app/service.h"

namespace sc::app {

const std::string& collectorServiceName() {
  static const std::string name = "KorvalSiteCollector";
  return name;
}

Outcome launchInstalledCollector() { return {true, launchCollectorWith(SystemDesktop())}; }

}  // namespace sc::app
