/*
 * Turns the command line into one action and its Status into an exit code. The one-shot commands
 * leave early and get the rest of the arguments unparsed. The other forms share one parse of the
 * collector options, then pass version, service action, service manager and desktop start on the
 * way to a foreground run. The first step that claims the start or fails ends the chain.
 */
#include "app/entry.h"

#include <fmt/format.h>

#include "app/build_info.h"
#include "app/collector_start.h"
#include "app/options.h"
#include "app/roles.h"
#include "base/log.h"
#include "platform/signals.h"

namespace sc::app {

Status run(const std::vector<std::string>& argsIn, std::FILE* out) {
  Args args = argsIn;
  if (!args.empty()) {
    const std::string& first = args.front();
    const Args rest(args.begin() + 1, args.end());
    if (first == "update-helper") return runUpdateHelper(rest);
    if (first == "update-recover") return runUpdateRecovery(rest);
    if (first == "enroll") return enroll(rest, out);
    if (first == "control-identity") return provisionControlIdentity(rest, out);
  }
  bool console = false;
  if (!args.empty() && args.front() == "run") {
    console = true;
    args.erase(args.begin());
  }
  std::string action;
  if (!args.empty() && args.front() == "service") {
    if (args.size() < 2) return Fail("usage: site-collector service install|start|stop|status|uninstall [-data-dir DIR]");
    action = args[1];
    // Drops the action word too, because option parsing stops at the first word without a dash:
    // `service start -data-dir X` leaves `-data-dir X`.
    args.erase(args.begin(), args.begin() + 2);
  }
  ParsedOptions parsed = parseOptions(args, out);
  SC_TRY(parsed.status);
  const options& opts = parsed.opts;

  // Comes before the service action, so `service stop -version` prints the version and stops
  // nothing.
  if (opts.showVersion) {
    const std::string line = fmt::format("{} ({}, {})\n", kVersion, kRevision, kBuildTime);
    if (std::fputs(line.c_str(), out) < 0 || std::fflush(out) != 0) return Fail("write version: output error");
    return Ok();
  }
  if (!action.empty()) return serviceAction(action, opts, out);

  if (Outcome svc = runAsService(opts); svc.handled || !svc.status) return svc.status;
  if (!console) {
    if (Outcome launch = launchInstalledCollector(); launch.handled || !launch.status) return launch.status;
  }
  auto signals = SignalContext::Notify(Context::Background());
  return runCollectorReady(signals->context(), opts, nullptr);
}

int Main(int argc, char** argv) {
  const Args args(argv + 1, argv + argc);
  prepareConsole(args);
  Status st = run(args, stdout);
  if (st) return 0;
  LogLine(st.error().text());
  showLaunchError(args, st.error());
  return 1;
}

}  // namespace sc::app
