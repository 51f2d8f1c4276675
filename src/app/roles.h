// The executable's other roles and the Windows-service hooks that the
// command routine calls. Roles that this build does not provide yet answer
// with a clear error; the console hooks do nothing outside Windows.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "app/options.h"
#include "base/error.h"

namespace sc::app {

using Args = std::vector<std::string>;

// Attaches the parent console for console commands (Windows only).
void prepareConsole(const Args& args);
// Shows a failed desktop launch to the user (Windows only).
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
// Runs the collector under the service control manager when the process
// was started by it.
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
