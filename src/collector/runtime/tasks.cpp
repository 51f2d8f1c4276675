// The tasks of `Run`: the four periodic tasks with their back-off and the
// loops, each its own thread, all stopped by one context.
#include <algorithm>
#include <thread>
#include <vector>

#include "collector/runtime/runtime.h"
#include "collector/transport/modbus_reader.h"

namespace sc {

void Runtime::Run(const Context& ctx) {
  struct Periodic {
    std::string_view name;
    Duration interval;
    Status (Runtime::*op)(const Context&);
  };
  static constexpr Periodic kPeriodic[] = {
      {"configuration", kConfigurationInterval, &Runtime::Refresh},
      {"retained uploads", kRetainedUploadsInterval, &Runtime::RetryRejected},
      {"heartbeat", kHeartbeatInterval, &Runtime::Heartbeat},
      {"diagnostics", kDiagnosticsInterval, &Runtime::Diagnostics},
  };
  {
    std::vector<std::jthread> tasks;
    for (const Periodic& p : kPeriodic)
      tasks.emplace_back([this, ctx, p] {
        runPeriodic(ctx, p.name, p.interval, [this, op = p.op](const Context& c) { return (this->*op)(c); });
      });
    tasks.emplace_back([this, ctx] { runCollection(ctx); });
    tasks.emplace_back([this, ctx] { runUploads(ctx); });
    tasks.emplace_back([this, ctx] { runControls(ctx); });
    tasks.emplace_back([this, ctx] { runUpdates(ctx); });
    // Leaving the scope joins every task.
  }
  // Drops the pooled controller connections.
  closeReader();
}

void Runtime::runPeriodic(const Context& ctx, std::string_view name, Duration interval,
                          const PeriodicOperation& op) {
  Duration wait = interval;
  for (;;) {
    const Error err = ErrorOf(op(ctx));
    componentError(name, err);
    wait = err ? std::min(2 * wait, kMaxPeriodicWait) : interval;
    const bool elapsed = periodicWait ? periodicWait(ctx, wait) : SleepFor(ctx, wait);
    if (!elapsed) return;
  }
}

}  // namespace sc
