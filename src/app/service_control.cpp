// The `service` subcommand, the routines that reach the installed service,
// the desktop start and the console and message-box handling.
#include <filesystem>

#include <fmt/format.h>

#include "app/service.h"
#include "base/log.h"
#include "platform/paths.h"

namespace sc::app {

using namespace std::chrono_literals;

// Carries out the service actions, opens the collector's page from a desktop start, and sets up
// the console and error box for a process started without them. The functions ending in "With"
// hold the logic and take the service manager or desktop as a parameter; most have a plain-named
// wrapper that supplies the real one. The option words that install writes into the service record
// are read back by installedOptions, which tells the desktop start where the collector listens, so
// the two must stay in step.
service::Recovery collectorRecovery() { return {{10s, 30s}, 24h, true}; }

namespace {

Status install(service::Manager& manager, const options& opts) {
  SC_ASSIGN_OR_RETURN(std::string program, ExecutablePath());
  // The service starts in the manager's working folder (System32, or "/"
  // under systemd), not the installer's: a relative data folder is made
  // absolute here, against the folder the installer was run in.
  std::error_code ec;
  std::string dataDir = opts.dataDir;
  // If the path can't be made absolute, it is stored as given. Run in /srv, "data" becomes
  // "/srv/data".
  if (auto absolute = std::filesystem::absolute(dataDir, ec); !ec) dataDir = absolute.string();
  service::Settings settings{collectorServiceName(),
                             std::string(kServiceDisplayName),
                             std::string(kServiceDescription),
                             program,
                             {"-data-dir", dataDir, "-listen", opts.listen, "-storage-limit-bytes",
                              std::to_string(opts.storageLimit)}};
  SC_ASSIGN_OR_RETURN(service::CreateRecord record, service::BuildCreateRecord(settings));
  SC_ASSIGN_OR_RETURN(std::unique_ptr<service::Service> svc, manager.Create(record));
  const service::Recovery recovery = collectorRecovery();
  SC_TRY(svc->SetFailureActions(service::BuildFailureActions(recovery)));
  // Set apart from the restart actions because this setting may be unsupported: that one error is
  // logged and the install still succeeds, while others are returned.
  if (Status flag = svc->SetFailureActionsFlag(recovery.onNonCrashFailures); !flag) {
    if (!Is(flag.error(), service::errSettingUnsupported)) return flag;
    // Restarts still follow a crash; a collector that stops with an error
    // code stays down until it is started again.
    LogLine("service installed; restart after a failure reported by the collector itself is not available: " +
            flag.error().text());
  }
  return Ok();
}

}  // namespace

Status serviceActionWith(service::Manager& manager, const std::string& action, const options& opts, std::FILE* out) {
  // Handled before the open below, which needs a service that already exists.
  if (action == "install") return install(manager, opts);
  SC_ASSIGN_OR_RETURN(std::unique_ptr<service::Service> svc, manager.Open(collectorServiceName(), service::kAccessAll));
  if (action == "start") return svc->Start();
  // Returns the result of the request without querying the state afterwards, so an uninstall right
  // after it can still be refused as not stopped.
  if (action == "stop") return svc->Control(service::kControlStop);
  if (action == "status") {
    SC_ASSIGN_OR_RETURN(service::StatusInfo st, svc->QueryStatus());
    const std::string line = fmt::format("{}: {}\n", collectorServiceName(), static_cast<uint32_t>(st.state));
    // The text may sit in the stream's buffer, so a full disk or closed pipe may show up only at
    // the flush.
    if (std::fputs(line.c_str(), out) < 0 || std::fflush(out) != 0) return Fail("write status: output error");
    return Ok();
  }
  if (action == "uninstall") {
    SC_ASSIGN_OR_RETURN(service::StatusInfo st, svc->QueryStatus());
    if (st.state != service::State::kStopped) return Fail("stop the service before uninstalling it");
    return svc->Delete();
  }
  return Fail("unknown service action");
}

Status serviceAction(const std::string& action, const options& opts, std::FILE* out) {
  SC_ASSIGN_OR_RETURN(std::unique_ptr<service::Manager> manager, service::Manager::Connect(service::kManagerAll));
  return serviceActionWith(*manager, action, opts, out);
}

// The manager object is destroyed on return, so the service handed back must work without it.
Result<std::unique_ptr<service::Service>> openCollectorService(uint32_t access) {
  SC_ASSIGN_OR_RETURN(std::unique_ptr<service::Manager> manager, service::Manager::Connect(service::kManagerConnect));
  return manager->Open(collectorServiceName(), access);
}

// Failures are reported in the status field, which callers must check before using the options.
// The executable is already filled in when only the option parsing fails.
InstalledCollector installedOptions(service::Service& svc) {
  InstalledCollector r;
  auto line = svc.QueryCommandLine();
  if (!line) {
    r.status = Fail(line.error());
    return r;
  }
  auto words = service::SplitCommandLine(*line);
  // An empty list is refused here because front() and begin() + 1 below need at least one word.
  if (!words || words->empty()) {
    r.status = Fail("invalid installed collector command");
    return r;
  }
  r.executable = words->front();
  ParsedOptions parsed = parseOptions(std::vector<std::string>(words->begin() + 1, words->end()), nullptr);
  r.opts = parsed.opts;
  r.status = parsed.status;
  return r;
}

Status launchCollectorWith(const Desktop& desktop) {
  auto svc = openCollectorService(service::kAccessQueryConfig | service::kAccessQueryStatus);
  // Whatever made the open fail, the user gets this one text.
  if (!svc) return Fail(std::string(kNotInstalledText));
  InstalledCollector installed = installedOptions(**svc);
  SC_TRY(installed.status);
  auto [ctx, cancel] = WithTimeout(Context::Background(), 5s);
  // Waits up to five seconds for the collector to answer, so that the page isn't opened before it
  // can load.
  if (!waitCollectorHealth(ctx, installed.opts.listen, "")) return Fail(std::string(kNotReadyText));
  return desktop.open("http://" + installed.opts.listen + "/");
}

void prepareConsoleWith(const Args& args, const Desktop& desktop) {
  if (args.empty() || args.front() == "update-helper" || args.front() == "update-recover") return;
  const bool out = desktop.usable(StdStream::kOutput);
  const bool err = desktop.usable(StdStream::kError);
  if (out && err) return;
  // Streams that already work are left alone: with output redirected to a file and no usable error
  // stream, only the error stream moves to the console.
  if (!desktop.attachParentConsole()) return;
  if (!out) desktop.reopenOnConsole(StdStream::kOutput);
  if (!err) desktop.reopenOnConsole(StdStream::kError);
}

void showLaunchErrorWith(const Args& args, const Error& err, const Desktop& desktop) {
  if (!args.empty() || !err) return;
  auto isService = service::IsServiceProcess();
  // When the check itself fails, the process is treated as a service and no box is shown, since a
  // box there could wait for a click nobody can give.
  if (!isService || *isService) return;
  std::string_view text = err.text();
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  desktop.errorBox(std::string(kLaunchErrorCaption), std::string(text));
}

void prepareConsole(const Args& args) { prepareConsoleWith(args, SystemDesktop()); }

void showLaunchError(const Args& args, const Error& err) { showLaunchErrorWith(args, err, SystemDesktop()); }

}  // namespace sc::app
