// The executable's other roles and the service and desktop hooks that the
// command routine calls (service.h). Roles that this build does not provide
// yet answer with a clear error.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "app/options.h"
#include "base/error.h"

namespace sc::app {

using Args = std::vector<std::string>;

// Attaches the parent console for console commands (Windows; nothing
// elsewhere), never for "update-helper" and "update-recover".
void prepareConsole(const Args& args);
// Shows a failed desktop launch (no arguments, not a service) in a message
// box (Windows; nothing elsewhere).
void showLaunchError(const Args& args, const Error& err);

Status runUpdateHelper(const Args& args);
Status runUpdateRecovery(const Args& args);
Status enroll(const Args& args, std::FILE* out);
Status provisionControlIdentity(const Args& args, std::FILE* out);
Status serviceAction(const std::string& action, const options& opts, std::FILE* out);

struct Outcome {
  bool handled = false;
  Status status;
};
// Runs the collector under the service manager when the process was
// started by it (service.h). A service that ends with a non-zero exit code
// ends the process with that code once the manager has its final status.
Outcome runAsService(const options& opts);
// Opens the installed service's setup page instead of running a second
// collector. Always reports the start as handled.
Outcome launchInstalledCollector();

}  // namespace sc::app

namespace sc {
class Runtime;
}

namespace sc::app {
// Installs the self-update applier into the runtime when the process runs
// as the installed service; does nothing otherwise.
void configureUpdateApplier(Runtime& runtime, const options& opts);
}  // namespace sc::app
