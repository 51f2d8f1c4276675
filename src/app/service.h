// The collector as the system's background service: the handler that runs
// it under the service manager, the `service` subcommand, the two routines
// through which other roles reach the installed service, the health wait
// on its loopback page, and the desktop start.
//
// The algorithms are written once against platform/service_manager.h and
// platform/desktop.h: on Windows they drive the service control manager,
// on Linux systemd (a unit of Type=notify, the collector reporting
// "READY=1" and "STOPPING=1"). The entry points that the command routine
// calls (`runAsService`, `serviceAction`, `launchInstalledCollector`,
// `prepareConsole`, `showLaunchError`) are declared in roles.h.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "app/options.h"
#include "app/roles.h"
#include "base/context.h"
#include "base/error.h"
#include "platform/desktop.h"
#include "platform/service_manager.h"

namespace sc::app {

// The service's name: "KorvalSiteCollector" on Windows, the systemd unit
// "korval-site-collector" on Linux.
const std::string& collectorServiceName();
inline constexpr std::string_view kServiceDisplayName = "Korval Site Collector";
inline constexpr std::string_view kServiceDescription = "Read-only generator collection with a durable local queue";
inline constexpr std::string_view kLaunchErrorCaption = "Korval Dev Site Collector";
// Restart after 10 s on the first failure, after 30 s on every later one;
// the count of failures starts again after a day without one. A collector
// that reports STOPPED with exit code 1 or 2 counts as failed too.
service::Recovery collectorRecovery();

// The texts of the desktop start.
inline constexpr std::string_view kNotInstalledText =
    "Site Collector is not installed. Extract the complete download and open Install or Update to install the "
    "background service";
inline constexpr std::string_view kNotReadyText =
    "the Site Collector background service is not ready. Open Install or Update to repair or start it; existing "
    "pairing and queued readings will be preserved";

// What the service handler waits on: control requests (from the manager's
// thread), the collector's ready signal and its result (from the collector
// task). Every method is safe from any thread and never blocks but `Next`.
class ServiceMailbox {
 public:
  void Control(uint32_t control);
  void Ready();
  // Keeps the first result; later ones are dropped.
  void Result(Status result);

  struct Event {
    enum class Kind { kNone, kControl, kReady, kResult };
    Kind kind = Kind::kNone;
    uint32_t control = 0;
    Status result;
  };
  // The next event: a result first (taken once), then the ready signal
  // (taken once), then, when `controls` is set, the oldest control request.
  // kNone when `ctx` ends first.
  Event Next(const Context& ctx, bool controls);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<uint32_t> controls_;       // guarded by mu_
  bool ready_ = false;                  // guarded by mu_
  std::optional<Status> result_;        // guarded by mu_
  bool resultTaken_ = false;            // guarded by mu_
  bool readyTaken_ = false;             // guarded by mu_
};

// The collector run that the handler starts (runCollectorReady).
using CollectorRun = std::function<Status(const Context&, const options&, const std::function<void()>& ready)>;

// The service handler record. `Execute` reports START_PENDING, starts the
// collector as a task of its own, reports RUNNING (accepting stop and
// shutdown) once the collector is ready, and on a stop or shutdown request
// reports STOP_PENDING, cancels the collector and waits at most `stopLimit`
// for it. Exit code: 0 when the collector ended without error, 1 when it
// returned one (also during start, RUNNING never reported), 2 when it did
// not end within the limit; the collector task is then left to the
// process's end. Interrogate reports the current status again; other
// requests are ignored. The limit is measured on the deadline clock.
struct windowsService {
  options opts;
  CollectorRun run;  // empty: runCollectorReady
  Duration stopLimit = std::chrono::seconds(20);

  uint32_t Execute(const std::shared_ptr<ServiceMailbox>& mailbox,
                   const std::function<void(const service::Report&)>& report) const;
};

// The `service` subcommand against `manager`'s connection (see roles.h).
Status serviceActionWith(service::Manager& manager, const std::string& action, const options& opts, std::FILE* out);

// Opens the installed collector service with `access` through a manager
// connection of connect right only, which is closed again at once.
Result<std::unique_ptr<service::Service>> openCollectorService(uint32_t access);

struct InstalledCollector {
  std::string executable;
  options opts;
  Status status;  // an option error leaves the path and options filled
};
// The installed executable and its options, read from the service's
// command line. "invalid installed collector command" when that line holds
// no words.
InstalledCollector installedOptions(service::Service& svc);

// Waits until the collector at `listen` answers "/healthz" with 200, ready
// and (when `expectedVersion` is not empty) that version, a leading "v"
// ignored on both sides. Each attempt has 1 s; a redirect fails the attempt
// ("health redirects are disabled"); attempts are 100 ms apart. Fails with
// the address error for an address that is not an explicit loopback IP,
// and with "collector did not become ready with the expected version" once
// `ctx` ends.
Status waitCollectorHealth(const Context& ctx, const std::string& listen, const std::string& expectedVersion);

// The desktop start with `desktop`'s shell: the installed service's setup
// page opened when it is healthy within 5 s, else the not-installed or
// not-ready text.
Status launchCollectorWith(const Desktop& desktop);

// prepareConsole and showLaunchError with the given facilities.
void prepareConsoleWith(const Args& args, const Desktop& desktop);
void showLaunchErrorWith(const Args& args, const Error& err, const Desktop& desktop);

}  // namespace sc::app
