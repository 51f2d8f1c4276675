// The one operation through which every part of the collector reads
// controller registers.
#pragma once

#include <cstdint>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "protocol/telemetry.h"

namespace sc {

class RegisterReader {
 public:
  virtual ~RegisterReader() = default;

  // Reads `count` registers starting at protocol address `address` (0-based,
  // as on the wire) with Modbus function `function` (3: holding registers,
  // 4: input registers) from the controller named by `settings` (host, port,
  // transport and unit identifier are used). Gives exactly `count` values in
  // register order, or an error.
  virtual Result<std::vector<uint16_t>> Read(const Context& ctx, const Settings& settings,
                                             uint8_t function, uint16_t address,
                                             uint16_t count) = 0;
};

}  // namespace sc
