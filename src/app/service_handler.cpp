// The service handler and the process's run as a service.
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "app/collector_start.h"
#include "app/service.h"
#include "base/log.h"

namespace sc::app {

void ServiceMailbox::Control(uint32_t control) {
  {
    std::lock_guard lock(mu_);
    controls_.push_back(control);
  }
  cv_.notify_all();
}

void ServiceMailbox::Ready() {
  {
    std::lock_guard lock(mu_);
    ready_ = true;
  }
  cv_.notify_all();
}

void ServiceMailbox::Result(Status result) {
  {
    std::lock_guard lock(mu_);
    if (result_) return;
    result_ = std::move(result);
  }
  cv_.notify_all();
}

ServiceMailbox::Event ServiceMailbox::Next(const Context& ctx, bool controls) {
  auto wake = ctx.OnDone([this] {
    // Taking the lock orders the wake-up after a waiter's check.
    { std::lock_guard lock(mu_); }
    cv_.notify_all();
  });
  std::unique_lock lock(mu_);
  for (;;) {
    if (result_ && !resultTaken_) {
      resultTaken_ = true;
      return {Event::Kind::kResult, 0, *result_};
    }
    if (ready_ && !readyTaken_) {
      readyTaken_ = true;
      return {Event::Kind::kReady, 0, Ok()};
    }
    if (controls && !controls_.empty()) {
      const uint32_t c = controls_.front();
      controls_.pop_front();
      return {Event::Kind::kControl, c, Ok()};
    }
    if (ctx.Done()) return {};
    cv_.wait(lock);
  }
}

namespace {

uint32_t ExitCodeOf(const Status& result) {
  if (result) return 0;
  // Under the service manager the log goes to the system journal (systemd)
  // or nowhere (Windows); the exit code tells the manager either way.
  LogLine(result.error().text());
  return 1;
}

}  // namespace

uint32_t windowsService::Execute(const std::shared_ptr<ServiceMailbox>& mailbox,
                                 const std::function<void(const service::Report&)>& report) const {
  using service::State;
  report({State::kStartPending, 0, 0});
  auto [ctx, cancel] = WithCancel(Context::Background());

  // The collector task owns copies of what it uses: after a missed stop
  // limit it outlives this call.
  CollectorRun collector = run ? run : CollectorRun(runCollectorReady);
  std::thread task([mailbox, collector, opts = opts, ctx = ctx] {
    Status result = collector(ctx, opts, [mailbox] { mailbox->Ready(); });
    mailbox->Result(std::move(result));
  });
  const auto finish = [&](uint32_t code) {
    task.join();
    return code;
  };

  ServiceMailbox::Event first = mailbox->Next(Context::Background(), false);
  if (first.kind == ServiceMailbox::Event::Kind::kResult) return finish(ExitCodeOf(first.result));

  service::Report current{State::kRunning, service::kAcceptStop | service::kAcceptShutdown, 0};
  report(current);
  for (;;) {
    ServiceMailbox::Event e = mailbox->Next(Context::Background(), true);
    if (e.kind == ServiceMailbox::Event::Kind::kResult) return finish(ExitCodeOf(e.result));
    if (e.kind != ServiceMailbox::Event::Kind::kControl) continue;
    if (e.control == service::kControlInterrogate) {
      report(current);
      continue;
    }
    if (e.control != service::kControlStop && e.control != service::kControlShutdown) continue;
    report({State::kStopPending, 0, 0});
    cancel();
    auto [limit, release] = WithTimeout(Context::Background(), stopLimit);
    ServiceMailbox::Event end = mailbox->Next(limit, false);
    if (end.kind == ServiceMailbox::Event::Kind::kResult) return finish(ExitCodeOf(end.result));
    // The collector is still finishing: its result will land in the
    // mailbox, which it shares, and be dropped.
    task.detach();
    return 2;
  }
}

Outcome runAsService(const options& opts) {
  auto isService = service::IsServiceProcess();
  if (!isService) return {false, Fail(isService.error())};
  if (!*isService) return {false, Ok()};
  auto mailbox = std::make_shared<ServiceMailbox>();
  const windowsService handler{opts, {}, std::chrono::seconds(20)};
  service::Handler h;
  h.control = [mailbox](uint32_t control) { mailbox->Control(control); };
  h.run = [&](const std::function<void(const service::Report&)>& report) { return handler.Execute(mailbox, report); };
  auto code = service::RunService(collectorServiceName(), h);
  if (!code) return {true, Fail(code.error())};
  if (*code != 0) {
    // The manager has its STOPPED report. The process ends here, with the
    // same code for a manager that reads only that (systemd), and at once:
    // after a missed stop limit the collector task still runs, and no
    // static object may be torn down under it.
    std::fflush(nullptr);
    std::_Exit(static_cast<int>(*code));
  }
  return {true, Ok()};
}

}  // namespace sc::app
