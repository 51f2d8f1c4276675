/*
 * Keeps both register tables and the coils at 65536 entries, so that any 16-bit address is a valid
 * index, and holds one mutex per call, so that Range cannot see half of a Set32.
 */
#include "modbus-sim/register_store.h"

namespace sc::sim {

RegisterStore::RegisterStore()
    : holding_(std::make_unique<Registers>()), input_(std::make_unique<Registers>()), coils_(65536) {}

void RegisterStore::Set(Table t, uint16_t address, uint16_t value) {
  std::lock_guard lock(mu_);
  table(t)[address] = value;
}

void RegisterStore::Set32(Table t, uint16_t address, uint32_t value) {
  std::lock_guard lock(mu_);
  table(t)[address] = static_cast<uint16_t>(value >> 16);
  // The cast wraps 65535 + 1 to address 0 instead of indexing past the table.
  table(t)[static_cast<uint16_t>(address + 1)] = static_cast<uint16_t>(value);
}

uint16_t RegisterStore::Get(Table t, uint16_t address) const {
  std::lock_guard lock(mu_);
  return table(t)[address];
}

std::optional<std::vector<uint16_t>> RegisterStore::Range(Table t, uint16_t address, uint16_t count) const {
  // Added in 32 bits so the sum cannot wrap: address 65535 passes with count 1 and is refused with
  // 2.
  if (uint32_t{address} + count > 65536) return std::nullopt;
  std::lock_guard lock(mu_);
  const auto& regs = table(t);
  return std::vector<uint16_t>(regs.begin() + address, regs.begin() + address + count);
}

void RegisterStore::SetCoil(uint16_t address, bool on) {
  std::lock_guard lock(mu_);
  coils_[address] = on;
}

bool RegisterStore::Coil(uint16_t address) const {
  std::lock_guard lock(mu_);
  return coils_[address];
}

}  // namespace sc::sim
