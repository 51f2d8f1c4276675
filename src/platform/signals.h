// Process signals that end the collector: interrupt (Ctrl+C) and
// termination (signal 15).
#pragma once

#include <memory>

#include "base/context.h"

namespace sc {

// A context that ends on the first interrupt or termination signal the
// process receives (or when `parent` ends). While the returned handle
// lives, those signals no longer kill the process; destroying it restores
// their previous handling.
class SignalContext {
 public:
  static std::unique_ptr<SignalContext> Notify(const Context& parent);
  virtual ~SignalContext() = default;
  virtual const Context& context() const = 0;
};

}  // namespace sc
