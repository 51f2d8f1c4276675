// Outside Windows there is no service control manager and no desktop
// launch: the collector runs only as "site-collector run".
#include "app/roles.h"

namespace sc::app {

void prepareConsole(const Args&) {}
void showLaunchError(const Args&, const Error&) {}

Outcome runAsService(const options&) { return {false, Ok()}; }

Outcome launchInstalledCollector() {
  return {true, Fail("no installed site collector service to open; use \"site-collector run\" to run it in this console")};
}

}  // namespace sc::app
