// The Windows service integration and the desktop launch are not part of
// this build yet: the collector runs only as "site-collector run" in a
// console, as on other systems.
#include "app/roles.h"

namespace sc::app {

void prepareConsole(const Args&) {}
void showLaunchError(const Args&, const Error&) {}

Outcome runAsService(const options&) { return {false, Ok()}; }

Outcome launchInstalledCollector() {
  return {true, Fail("the Windows service is not available in this build; use \"site-collector run\" to run the "
                     "collector in this console")};
}

}  // namespace sc::app
