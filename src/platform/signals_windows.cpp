// Console control events behind signals.h: Ctrl+C and Ctrl+Break end the
// context like an interrupt; closing the console window, logging off and
// shutting down end it like a termination. For those three Windows ends the
// process as soon as the handler returns, so the handler waits until the
// program has released its SignalContext (it has then shut down in order),
// within the time the system allows.
#include <windows.h>

#include <mutex>

#include "platform/signals.h"

namespace sc {

namespace {

class WindowsSignalContext;

std::mutex gMu;
WindowsSignalContext* gActive = nullptr;  // guarded by gMu

BOOL WINAPI OnConsoleEvent(DWORD type);

class WindowsSignalContext final : public SignalContext {
 public:
  explicit WindowsSignalContext(const Context& parent) : WindowsSignalContext(WithCancel(parent)) {}

  explicit WindowsSignalContext(std::pair<Context, CancelFunc> scope)
      : ctx_(std::move(scope.first)),
        cancel_(std::move(scope.second)),
        released_(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {
    {
      std::lock_guard lock(gMu);
      gActive = this;
    }
    SetConsoleCtrlHandler(OnConsoleEvent, TRUE);
  }

  ~WindowsSignalContext() override {
    SetConsoleCtrlHandler(OnConsoleEvent, FALSE);
    {
      std::lock_guard lock(gMu);
      if (gActive == this) gActive = nullptr;
    }
    cancel_();
    if (released_) {
      SetEvent(released_);
      // A handler still waiting holds no reference: it took a duplicate.
      CloseHandle(released_);
    }
  }

  const Context& context() const override { return ctx_; }

  // Cancels the context; gives a handle that is signalled once the context
  // is released (the caller closes it), or nullptr.
  HANDLE Cancel() {
    cancel_();
    HANDLE copy = nullptr;
    if (released_)
      DuplicateHandle(GetCurrentProcess(), released_, GetCurrentProcess(), &copy, SYNCHRONIZE, FALSE, 0);
    return copy;
  }

 private:
  const Context ctx_;
  CancelFunc cancel_;
  HANDLE released_;
};

BOOL WINAPI OnConsoleEvent(DWORD type) {
  HANDLE released = nullptr;
  {
    std::lock_guard lock(gMu);
    if (!gActive) return FALSE;
    released = gActive->Cancel();
  }
  const bool ending = type == CTRL_CLOSE_EVENT || type == CTRL_LOGOFF_EVENT || type == CTRL_SHUTDOWN_EVENT;
  if (released) {
    // The system gives a closing console about 5 seconds and a shutdown
    // about 20; it ends the process when they are over in any case.
    if (ending) WaitForSingleObject(released, 30000);
    CloseHandle(released);
  }
  return TRUE;
}

}  // namespace

std::unique_ptr<SignalContext> SignalContext::Notify(const Context& parent) {
  return std::make_unique<WindowsSignalContext>(parent);
}

}  // namespace sc
