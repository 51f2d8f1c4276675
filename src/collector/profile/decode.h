// Internal to acquisition: the registers read by one acquisition and their
// decoding into an observation's generator data.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "protocol/deif_profiles.h"
#include "protocol/telemetry.h"

namespace sc::profile {

// Register values by protocol address. Registers outside the read plan read
// as 0.
class registerMap {
 public:
  void Put(uint16_t address, std::vector<uint16_t> values);
  uint16_t operator[](uint16_t address) const;

 private:
  // The spans as read, each at most 125 registers; an acquisition reads a
  // handful of them, so a look-up scans a few spans rather than hashing
  // hundreds of registers on the way in.
  struct block {
    uint16_t address;
    std::vector<uint16_t> values;
  };
  std::vector<block> blocks_;
};

// Decodes a complete read into `data`: the metrics map with every key of
// the profile, the running status, the named alarm bits (1.38 profile) and
// the active alarm list with its count and completeness.
void decodeRegisters(const DEIFProfile& profile, const Settings& settings, const registerMap& registers,
                     GeneratorData& data);

}  // namespace sc::profile
