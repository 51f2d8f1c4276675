#include "app/collector_start.h"

#include <mutex>
#include <thread>

#include "app/build_info.h"
#include "app/roles.h"
#include "base/signal.h"
#include "collector/runtime/runtime.h"
#include "collector/store/outbox.h"
#include "collector/ui/local_ui.h"
#include "platform/http_server.h"
#include "platform/open_files.h"
#include "platform/tcp.h"

namespace sc::app {

namespace {

// Descriptors the collector may hold at once with the largest site the
// configuration allows: for every endpoint its pooled connection and,
// while it is dialled, the dial's own (`kDialDescriptors` in all), and room
// for the store's files, the setup server's clients, the central and
// bridge clients, diagnostic reads and the control tasks' connections.
constexpr uint64_t kOpenFilesNeeded = kDialDescriptors * Runtime::kMaxAssignments + 1024;

std::function<void()> gStopHook;

}  // namespace

void setStopHookForTests(std::function<void()> hook) { gStopHook = std::move(hook); }

Status runCollectorReady(const Context& ctx, const options& opts, const std::function<void()>& ready) {
  // Before anything is opened. Where the hard limit is lower, the collector
  // runs with what it allows.
  RaiseOpenFileLimit(kOpenFilesNeeded);
  SC_ASSIGN_OR_RETURN(std::unique_ptr<LocalUI> ui, NewLocalUI(opts.listen));
  SC_ASSIGN_OR_RETURN(std::unique_ptr<Outbox> outbox, OpenOutbox(opts.dataDir, opts.storageLimit));
  auto closeStore = [&] { (void)outbox->Close(); };

  auto runtime = NewRuntime(*outbox, kVersion);
  if (!runtime) {
    closeStore();
    return Fail(runtime.error());
  }
  configureUpdateApplier(**runtime, opts);
  ui->runtime = runtime->get();
  ui->outbox = outbox.get();
  ui->version = kVersion;

  auto listener = HTTPListener::Listen(opts.listen);
  if (!listener) {
    closeStore();
    return Fail(listener.error());
  }
  std::unique_ptr<HTTPServer> serverOwner = NewSetupServer(**listener, *ui);
  HTTPServer& server = *serverOwner;

  // The serving task's final error, and one wake-up for whichever comes
  // first: that error or the end of `ctx`.
  Signal wake;
  std::mutex serveMu;
  Error serveError;
  bool served = false;
  std::thread serving([&] {
    Error err = server.Serve();
    {
      std::lock_guard lock(serveMu);
      serveError = err;
      served = true;
    }
    wake.TrySend();
  });

  auto [runCtx, cancelRun] = WithCancel(ctx);
  std::thread running([&, runCtx = runCtx] { (*runtime)->Run(runCtx); });

  if (ready) ready();

  {
    auto reg = ctx.OnDone([&] { wake.TrySend(); });
    (void)wake.Receive(Context::Background());
  }
  Error result;
  {
    std::lock_guard lock(serveMu);
    if (served && !Is(serveError, errServerClosed)) result = serveError;
  }

  if (gStopHook) gStopHook();
  cancelRun();
  server.Shutdown(std::chrono::seconds(5));
  serving.join();
  running.join();
  (*listener)->Close();
  closeStore();
  return ToStatus(result);
}

}  // namespace sc::app
