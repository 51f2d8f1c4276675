// Brings the collector up, keeps it running until told to stop, and takes
// it down in a fixed order.
#pragma once

#include <functional>

#include "app/options.h"
#include "base/context.h"

namespace sc::app {

// Start order: listen-address check, store, runtime, update applier,
// listener, HTTP server, runtime tasks, ready callback. Returns when `ctx`
// ends (no error) or when the HTTP server fails (that failure). Shutdown:
// cancel the runtime, give HTTP requests 5 s, wait for every runtime task,
// close the listener, close the store. A failed start leaves nothing open.
Status runCollectorReady(const Context& ctx, const options& opts, const std::function<void()>& ready);

// For test programs only: called once when a running collector has been
// told to stop, before it takes anything down (a test program makes the
// stop take longer with it). The collector itself never sets it; set it
// before any collector starts.
void setStopHookForTests(std::function<void()> hook);

}  // namespace sc::app
