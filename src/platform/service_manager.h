// The system's service manager: installing, starting, stopping, querying
// and removing the collector's background service, and running this
// process as that service.
//
// Windows (service_manager_windows.cpp): the service control manager
// (OpenSCManagerW, CreateServiceW, ChangeServiceConfig2W, StartServiceW,
// ControlService, QueryServiceStatusEx, QueryServiceConfigW, DeleteService)
// and the service dispatcher (StartServiceCtrlDispatcherW,
// RegisterServiceCtrlHandlerExW, SetServiceStatus).
//
// POSIX (service_manager_posix.cpp): systemd. A service is a unit file
// "NAME.service" in the unit folder (/etc/systemd/system), managed through
// `systemctl`; the process learns that it runs as the service from
// NOTIFY_SOCKET and reports to systemd through that socket ("READY=1" when
// running, "STOPPING=1" when stopping). systemd's states are mapped onto
// the Windows state numbers below. Two environment variables point the
// half elsewhere, for tests on machines without systemd:
// SITE_COLLECTOR_SYSTEMCTL names the program run as `systemctl`, and
// SITE_COLLECTOR_SYSTEMD_UNIT_DIR the unit folder.
//
// Native handles never leave this layer; the system's error codes become
// `Error` values whose text is the system's own ("the specified service
// already exists"). Every call that waits on another program or the
// manager has a time limit.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace sc::service {

// Service states, numbered as the Windows service control manager numbers
// them (and printed by the `service status` command).
enum class State : uint32_t {
  kStopped = 1,
  kStartPending = 2,
  kStopPending = 3,
  kRunning = 4,
  kContinuePending = 5,
  kPausePending = 6,
  kPaused = 7,
};

// Control requests and the bits that accept them.
inline constexpr uint32_t kControlStop = 1;
inline constexpr uint32_t kControlInterrogate = 4;
inline constexpr uint32_t kControlShutdown = 5;
inline constexpr uint32_t kAcceptStop = 0x1;
inline constexpr uint32_t kAcceptShutdown = 0x4;

// Access rights to a service (the Windows numbers; the POSIX half, where
// root alone manages units, takes and ignores them).
inline constexpr uint32_t kAccessQueryConfig = 0x1;
inline constexpr uint32_t kAccessQueryStatus = 0x4;
inline constexpr uint32_t kAccessStart = 0x10;
inline constexpr uint32_t kAccessStop = 0x20;
inline constexpr uint32_t kAccessAll = 0xF01FF;
// Access rights to the manager itself.
inline constexpr uint32_t kManagerConnect = 0x1;
inline constexpr uint32_t kManagerAll = 0xF003F;

// What installing a service asks for. The facility fixes the rest: a
// service of its own process, started automatically at boot (not
// delayed), errors at start ignored by the system, run as the system's
// own account (LocalSystem; root under systemd), no dependencies, no
// load-order group.
struct Settings {
  std::string name;
  std::string displayName;
  std::string description;
  std::string program;                 // full path of the executable
  std::vector<std::string> arguments;  // stored in the service's command line
};

// Restart after failures: the first failure is answered by the first
// delay, the second by the second, and every later one by the last;
// `resetPeriod` of running without failure sets the count back to zero.
// `onNonCrashFailures` also counts a service that reported STOPPED with a
// non-zero exit code as failed (otherwise only a process that ends
// without reporting STOPPED is).
struct Recovery {
  std::vector<Duration> restartDelays;
  Duration resetPeriod{0};
  bool onNonCrashFailures = false;
};

// The records handed to the manager, worked out from `Settings` and
// `Recovery` without calling it, so that tests check exactly what install
// passes on. The Win32 half copies them field by field into CreateServiceW's
// arguments, SERVICE_DESCRIPTIONW, SERVICE_FAILURE_ACTIONSW (with its
// SC_ACTION array) and SERVICE_FAILURE_ACTIONS_FLAG.
struct CreateRecord {
  std::string name;
  std::string displayName;
  uint32_t serviceType = 0x10;   // SERVICE_WIN32_OWN_PROCESS
  uint32_t startType = 2;        // SERVICE_AUTO_START
  uint32_t errorControl = 0;     // SERVICE_ERROR_IGNORE
  std::string commandLine;       // the binary path, quoted by the system's rules
  std::string description;
  // No load-order group, dependencies, account or password: all null.
};
struct FailureActionsRecord {
  uint32_t resetPeriodSeconds = 0;
  // No reboot message and no command: both null.
  struct Action {
    uint32_t type = 1;  // SC_ACTION_RESTART
    uint32_t delayMilliseconds = 0;
    bool operator==(const Action&) const = default;
  };
  std::vector<Action> actions;
  bool failureActionsOnNonCrashFailures = false;
};

// The service's command line in this system's form: the Windows rules of
// platform/command_line.h on Windows, an ExecStart line under systemd.
// Fails for a program path no command line can carry.
Result<CreateRecord> BuildCreateRecord(const Settings& settings);
FailureActionsRecord BuildFailureActions(const Recovery& recovery);
// The words of a command line in this system's form (the inverse of the
// above); an empty list when it holds none.
Result<std::vector<std::string>> SplitCommandLine(const std::string& commandLine);

// "the service manager does not support this setting": the manager refused
// a setting as unknown to it (Windows' ERROR_INVALID_LEVEL, which Wine
// gives for the non-crash failure flag). Recognised by identity through
// the wrap that names the setting.
extern const Error errSettingUnsupported;

struct StatusInfo {
  State state = State::kStopped;
  uint32_t win32ExitCode = 0;
  uint32_t processId = 0;  // 0 while no process runs
};

// One open service; closing the object closes its handle.
class Service {
 public:
  virtual ~Service() = default;
  virtual const std::string& Name() const = 0;
  // Starts it with no arguments; does not wait for it to run.
  virtual Status Start() = 0;
  // Sends a control request (kControlStop, ...); does not wait for its
  // effect.
  virtual Status Control(uint32_t control) = 0;
  virtual Result<StatusInfo> QueryStatus() = 0;
  // The command line the service runs (its binary path).
  virtual Result<std::string> QueryCommandLine() = 0;
  // The restart actions and the reset period.
  virtual Status SetFailureActions(const FailureActionsRecord& record) = 0;
  // The non-crash failure flag; a manager that does not know the setting
  // fails with `errSettingUnsupported`.
  virtual Status SetFailureActionsFlag(bool onNonCrashFailures) = 0;
  // The restart actions as the manager keeps them; a manager that cannot
  // report them fails with `errSettingUnsupported`.
  virtual Result<FailureActionsRecord> QueryFailureActions() = 0;
  // Marks the service for removal (removed once its last handle closes).
  virtual Status Delete() = 0;
};

// A connection to the service manager; closing the object closes it.
class Manager {
 public:
  // Connects to the local manager with `access` (kManagerConnect,
  // kManagerAll).
  static Result<std::unique_ptr<Manager>> Connect(uint32_t access);
  virtual ~Manager() = default;
  // Creates the service and sets its description; an existing service of
  // that name is the manager's error and is left unchanged. When the
  // description cannot be set, the service stays created and that error is
  // returned.
  virtual Result<std::unique_ptr<Service>> Create(const CreateRecord& record) = 0;
  // Opens an installed service; a missing one is the manager's error.
  virtual Result<std::unique_ptr<Service>> Open(const std::string& name, uint32_t access) = 0;
};

// The status a service reports about itself.
struct Report {
  State state = State::kStartPending;
  uint32_t acceptedControls = 0;
  uint32_t win32ExitCode = 0;
  bool operator==(const Report&) const = default;
};

// The service's side of the manager, for `RunService`.
struct Handler {
  // Called for every control request, on a thread of the manager's; must
  // not block (hand the request on and return).
  std::function<void(uint32_t control)> control;
  // Runs the service on the calling thread and gives its exit code, which
  // is reported with the final STOPPED. `report` sends a status to the
  // manager; it may be called from any thread.
  std::function<uint32_t(const std::function<void(const Report&)>& report)> run;
};

// Whether the process was started by the service manager as a service:
// on Windows its parent is the system's services.exe; under systemd
// NOTIFY_SOCKET is set.
Result<bool> IsServiceProcess();

// Runs `handler` as the service `name` and returns once it has reported
// STOPPED, with its exit code. Windows: the service dispatcher (which
// calls the handler on a thread of its own) reports the final status.
// POSIX: `run` runs on the calling thread, the interrupt and termination
// signals arrive as kControlStop, and RUNNING and STOP_PENDING reach
// systemd as "READY=1" and "STOPPING=1". Fails when the manager cannot be
// reached (the process is not a service after all).
Result<uint32_t> RunService(const std::string& name, const Handler& handler);

// Sends `message` ("READY=1", ...) as one datagram to the systemd notify
// socket named by NOTIFY_SOCKET (a path, or an abstract name starting with
// '@'); nothing when it is unset. Fails when the socket cannot be reached.
// (POSIX only in effect; the Windows half does nothing.)
Status NotifySystemd(const std::string& message);

}  // namespace sc::service
