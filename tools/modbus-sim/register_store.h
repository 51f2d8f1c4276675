// The register image of one simulated controller: holding registers
// (functions 03 and 06), input registers (function 04) and coils
// (function 05), each over the whole 16-bit address space. Safe to use from
// any thread.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

namespace sc::sim {

enum class Table { kHolding, kInput };

class RegisterStore {
 public:
  RegisterStore();

  void Set(Table table, uint16_t address, uint16_t value);
  // Two registers, high word first.
  void Set32(Table table, uint16_t address, uint32_t value);
  uint16_t Get(Table table, uint16_t address) const;
  // `count` registers from `address`; nullopt when the span leaves the
  // address space.
  std::optional<std::vector<uint16_t>> Range(Table table, uint16_t address, uint16_t count) const;

  void SetCoil(uint16_t address, bool on);
  bool Coil(uint16_t address) const;

 private:
  using Registers = std::array<uint16_t, 65536>;
  Registers& table(Table t) { return t == Table::kHolding ? *holding_ : *input_; }
  const Registers& table(Table t) const { return t == Table::kHolding ? *holding_ : *input_; }

  mutable std::mutex mu_;
  std::unique_ptr<Registers> holding_;
  std::unique_ptr<Registers> input_;
  std::vector<bool> coils_;
};

}  // namespace sc::sim
