// The service facility on Windows: the service control manager and the
// service dispatcher.
#include <windows.h>
#include <tlhelp32.h>

#include <atomic>
#include <mutex>
#include <vector>

#include "platform/command_line.h"
#include "platform/service_manager.h"
#include "platform/system_error.h"
#include "platform/windows/service_records.h"
#include "platform/windows/wide_text.h"

namespace sc::service {

namespace {

// The manager's errors in the system's words, unchanged but for the house
// form (first letter lower case, no closing period).
Error ManagerError(DWORD code) { return SystemError("", static_cast<int>(code)); }
// Call it straight after the failed call, since any later system call may overwrite the thread's
// last error.
Error LastManagerError() { return ManagerError(GetLastError()); }

class WinService final : public Service {
 public:
  // Takes ownership of the handle; the destructor closes it, which leaves the service itself as it
  // is.
  WinService(SC_HANDLE h, std::string name) : h_(h), name_(std::move(name)) {}
  ~WinService() override { CloseServiceHandle(h_); }

  const std::string& Name() const override { return name_; }

  Status Start() override {
    // Success means the start was accepted, not that the service is running; QueryStatus shows how
    // far it has come.
    if (!StartServiceW(h_, 0, nullptr)) return Fail(LastManagerError());
    return Ok();
  }

  Status Control(uint32_t control) override {
    SERVICE_STATUS st{};
    if (!ControlService(h_, control, &st)) return Fail(LastManagerError());
    return Ok();
  }

  Result<StatusInfo> QueryStatus() override {
    SERVICE_STATUS_PROCESS st{};
    DWORD needed = 0;
    if (!QueryServiceStatusEx(h_, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&st), sizeof st, &needed))
      return Fail(LastManagerError());
    // The cast relies on State having the same values as the Win32 state constants, as SendStatus
    // does in the other direction.
    return StatusInfo{static_cast<State>(st.dwCurrentState), st.dwWin32ExitCode, st.dwProcessId};
  }

  Result<std::string> QueryCommandLine() override {
    DWORD needed = 0;
    // With no buffer this call is expected to fail and only reports the size needed, so
    // ERROR_INSUFFICIENT_BUFFER is the normal path here.
    if (!QueryServiceConfigW(h_, nullptr, 0, &needed) && GetLastError() != ERROR_INSUFFICIENT_BUFFER)
      return Fail(LastManagerError());
    // The manager answers with at most 8 KiB; anything larger is refused.
    if (needed > 8192) return Fail(ManagerError(ERROR_INSUFFICIENT_BUFFER));
    std::vector<BYTE> buf(needed ? needed : sizeof(QUERY_SERVICE_CONFIGW));
    auto* config = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buf.data());
    if (!QueryServiceConfigW(h_, config, static_cast<DWORD>(buf.size()), &needed)) return Fail(LastManagerError());
    // The path pointer leads into buf, so its text is converted before buf goes away.
    return config->lpBinaryPathName ? win::Utf8(config->lpBinaryPathName) : std::string();
  }

  Status SetFailureActions(const FailureActionsRecord& record) override {
    Win32FailureActions w(record);
    if (!ChangeServiceConfig2W(h_, SERVICE_CONFIG_FAILURE_ACTIONS, w.actions())) return Fail(SettingError());
    return Ok();
  }

  Status SetFailureActionsFlag(bool onNonCrashFailures) override {
    // The record only carries the flag; the other fields keep their defaults and are not sent,
    // because this level changes nothing but the flag.
    FailureActionsRecord record;
    record.failureActionsOnNonCrashFailures = onNonCrashFailures;
    Win32FailureActions w(record);
    if (!ChangeServiceConfig2W(h_, SERVICE_CONFIG_FAILURE_ACTIONS_FLAG, w.flag())) return Fail(SettingError());
    return Ok();
  }

  Result<FailureActionsRecord> QueryFailureActions() override {
    DWORD needed = 0;
    if (!QueryServiceConfig2W(h_, SERVICE_CONFIG_FAILURE_ACTIONS, nullptr, 0, &needed) &&
        GetLastError() != ERROR_INSUFFICIENT_BUFFER)
      return Fail(SettingError());
    // Same sizing call and same limit as in QueryCommandLine.
    if (needed > 8192) return Fail(ManagerError(ERROR_INSUFFICIENT_BUFFER));
    std::vector<BYTE> buf(needed ? needed : sizeof(SERVICE_FAILURE_ACTIONSW));
    if (!QueryServiceConfig2W(h_, SERVICE_CONFIG_FAILURE_ACTIONS, buf.data(), static_cast<DWORD>(buf.size()), &needed))
      return Fail(SettingError());
    SERVICE_FAILURE_ACTIONS_FLAG flag{};
    // The flag is a separate setting of fixed size, so it needs no sizing call first.
    if (!QueryServiceConfig2W(h_, SERVICE_CONFIG_FAILURE_ACTIONS_FLAG, reinterpret_cast<BYTE*>(&flag), sizeof flag,
                              &needed))
      return Fail(SettingError());
    // The structure's pointers lead into buf, so the record is built while buf still lives.
    return FromWin32(*reinterpret_cast<SERVICE_FAILURE_ACTIONSW*>(buf.data()), &flag);
  }

  Status Delete() override {
    // This marks the service for deletion; the manager removes it once it has stopped and its open
    // handles are closed.
    if (!DeleteService(h_)) return Fail(LastManagerError());
    return Ok();
  }

 private:
  // ERROR_INVALID_LEVEL: a manager that does not know the setting.
  static Error SettingError() {
    // Read before ManagerError runs, which could change the last error.
    const DWORD code = GetLastError();
    Error err = ManagerError(code);
    if (code == ERROR_INVALID_LEVEL) return Error::Wrap(errSettingUnsupported.text() + ": " + err.text(), errSettingUnsupported);
    return err;
  }

  SC_HANDLE h_;
  std::string name_;
};

class WinManager final : public Manager {
 public:
  explicit WinManager(SC_HANDLE h) : h_(h) {}
  ~WinManager() override { CloseServiceHandle(h_); }

  Result<std::unique_ptr<Service>> Create(const CreateRecord& r) override {
    const std::wstring name = win::Wide(r.name), display = win::Wide(r.displayName),
                       path = win::Wide(r.commandLine);
    // The null arguments mean no load order group, tag, dependencies, account or password; without
    // an account the service runs as LocalSystem.
    SC_HANDLE h = CreateServiceW(h_, name.c_str(), display.c_str(), SERVICE_ALL_ACCESS, r.serviceType, r.startType,
                                 r.errorControl, path.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr);
    if (!h) return Fail(LastManagerError());
    // The wrapper owns the handle from here on, so the early return below closes it too.
    auto service = std::make_unique<WinService>(h, r.name);
    if (!r.description.empty()) {
      std::wstring text = win::Wide(r.description);
      // The structure wants a writable pointer, hence the local wide copy, which must outlive the
      // call.
      SERVICE_DESCRIPTIONW d{text.data()};
      if (!ChangeServiceConfig2W(h, SERVICE_CONFIG_DESCRIPTION, &d)) return Fail(LastManagerError());
    }
    return std::unique_ptr<Service>(std::move(service));
  }

  Result<std::unique_ptr<Service>> Open(const std::string& name, uint32_t access) override {
    // The rights in `access` stay with the handle: a method of the returned service that needs
    // others fails with access denied.
    SC_HANDLE h = OpenServiceW(h_, win::Wide(name).c_str(), access);
    if (!h) return Fail(LastManagerError());
    return std::unique_ptr<Service>(std::make_unique<WinService>(h, name));
  }

 private:
  SC_HANDLE h_;
};

// The dispatcher calls ServiceMain and the control handler with no room
// for a context: the one service of this process lives here while
// RunService runs.
struct Dispatch {
  std::wstring name;
  const Handler* handler = nullptr;
  SERVICE_STATUS_HANDLE status = nullptr;
  std::mutex mu;        // serialises status reports
  DWORD checkPoint = 0;  // guarded by mu
  DWORD exitCode = 0;
  DWORD registerError = 0;
};
// Set only while RunService is in the dispatcher. SendStatus, OnControl and ServiceMain use it
// without a null check, so none of them may run outside that time.
Dispatch* gDispatch = nullptr;

// The handler's run gets this function as its way to report. The lock is held across
// SetServiceStatus, so reports from several threads reach the manager in checkpoint order. Two
// start-pending reports and a running one carry checkpoints 1, 2 and 0; a stop-pending report
// after them starts at 1 again.
void SendStatus(const Report& r) {
  Dispatch& d = *gDispatch;
  std::lock_guard lock(d.mu);
  SERVICE_STATUS st{};
  st.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  st.dwCurrentState = static_cast<DWORD>(r.state);
  st.dwControlsAccepted = r.acceptedControls;
  st.dwWin32ExitCode = r.win32ExitCode;
  const bool pending = r.state == State::kStartPending || r.state == State::kStopPending ||
                       r.state == State::kContinuePending || r.state == State::kPausePending;
  // A pending state promises progress within the wait hint: the start and
  // the stop (at most 20 s) both fit in 30 s.
  st.dwCheckPoint = pending ? ++d.checkPoint : 0;
  st.dwWaitHint = pending ? 30000 : 0;
  if (!pending) d.checkPoint = 0;
  SetServiceStatus(d.status, &st);
}

// Runs on the thread that called RunService, which is inside the dispatcher, while run works on
// the ServiceMain thread. The handler's control must therefore return soon and cope with being
// called during run. Every control is answered with NO_ERROR, whatever the handler does with it.
DWORD WINAPI OnControl(DWORD control, DWORD, void*, void*) {
  gDispatch->handler->control(control);
  return NO_ERROR;
}

// The dispatcher starts this on a thread of its own. Registration comes first because SendStatus
// needs the status handle it yields.
void WINAPI ServiceMain(DWORD, wchar_t**) {
  Dispatch& d = *gDispatch;
  d.status = RegisterServiceCtrlHandlerExW(d.name.c_str(), OnControl, nullptr);
  if (!d.status) {
    // Without a status handle nothing can be reported to the manager, so the error is left for
    // RunService to return.
    d.registerError = GetLastError();
    return;
  }
  d.exitCode = d.handler->run(SendStatus);
  // Sent only after run has returned: a stopped report lets the dispatcher return, and the process
  // may end soon after.
  SendStatus({State::kStopped, 0, d.exitCode});
}

}  // namespace

// Joins program and arguments into the single command line the manager stores; a failure to join
// is returned. Fields not set here, such as the start type, keep the defaults of CreateRecord.
Result<CreateRecord> BuildCreateRecord(const Settings& s) {
  CreateRecord r;
  r.name = s.name;
  r.displayName = s.displayName;
  r.description = s.description;
  SC_ASSIGN_OR_RETURN(r.commandLine, JoinWindowsCommandLine(s.program, s.arguments));
  return r;
}

Result<std::vector<std::string>> SplitCommandLine(const std::string& commandLine) {
  return SplitWindowsCommandLine(commandLine);
}

Result<std::unique_ptr<Manager>> Manager::Connect(uint32_t access) {
  // The two nulls select the local machine and its active service database.
  SC_HANDLE h = OpenSCManagerW(nullptr, nullptr, access);
  if (!h) return Fail(LastManagerError());
  return std::unique_ptr<Manager>(std::make_unique<WinManager>(h));
}

// The parent process is the system's services.exe: only the service control
// manager runs it, from the system folder, which only administrators can
// write to.
Result<bool> IsServiceProcess() {
  const DWORD self = GetCurrentProcessId();
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return Fail(SystemError("list processes", LastSystemError()));
  DWORD parent = 0;
  PROCESSENTRY32W entry{};
  // Process32FirstW fails unless the size is filled in beforehand.
  entry.dwSize = sizeof entry;
  for (BOOL more = Process32FirstW(snapshot, &entry); more; more = Process32NextW(snapshot, &entry)) {
    if (entry.th32ProcessID == self) {
      parent = entry.th32ParentProcessID;
      break;
    }
  }
  CloseHandle(snapshot);
  // Zero also covers the case that this process was not found in the list.
  if (parent == 0) return false;
  HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, parent);
  if (!process) return false;  // gone, or not ours to look at: not the manager
  wchar_t image[MAX_PATH * 2];
  // Goes in as the capacity in characters and comes back as the length without the terminator,
  // which the comparison below uses.
  DWORD size = MAX_PATH * 2;
  const BOOL named = QueryFullProcessImageNameW(process, 0, image, &size);
  CloseHandle(process);
  if (!named) return false;
  wchar_t system[MAX_PATH];
  const UINT n = GetSystemDirectoryW(system, MAX_PATH);
  // A result of MAX_PATH or more is the size that would have been needed, not a length written.
  if (n == 0 || n >= MAX_PATH) return Fail(SystemError("system folder", LastSystemError()));
  const std::wstring expected = std::wstring(system, n) + L"\\services.exe";
  // Ordinal and without regard to case, so neither the locale nor the spelling of the path's
  // letters matters.
  return CompareStringOrdinal(image, static_cast<int>(size), expected.c_str(), static_cast<int>(expected.size()),
                              TRUE) == CSTR_EQUAL;
}

// Blocks until the service has stopped. The dispatch record lives on this stack frame and is
// published before the dispatcher can start ServiceMain.
Result<uint32_t> RunService(const std::string& name, const Handler& handler) {
  Dispatch d;
  d.name = win::Wide(name);
  d.handler = &handler;
  gDispatch = &d;
  // The null entry ends the table.
  SERVICE_TABLE_ENTRYW table[] = {{d.name.data(), ServiceMain}, {nullptr, nullptr}};
  const BOOL dispatched = StartServiceCtrlDispatcherW(table);
  // Saved at once, before other calls can replace it; it means something only if the dispatcher
  // failed.
  const DWORD code = GetLastError();
  gDispatch = nullptr;
  if (!dispatched) return Fail(ManagerError(code));
  // The dispatcher can succeed although ServiceMain gave up at registration, so that error is
  // checked separately.
  if (d.registerError) return Fail(ManagerError(d.registerError));
  return static_cast<uint32_t>(d.exitCode);
}

// There is no systemd on Windows, so shared callers simply get success.
Status NotifySystemd(const std::string&) { return Ok(); }

}  // namespace sc::service
