// An in-memory `RegisterReader`: a register map per function code, with
// failures and short answers injectable per span, and a record of every
// read. Registers never set read as 0.
//
// Safe to call from any thread; the hook runs outside the reader's lock.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "collector/transport/register_reader.h"

namespace sc::testing {

class FakeRegisterReader : public RegisterReader {
 public:
  struct Request {
    uint8_t function;
    uint16_t address;
    uint16_t count;
    friend bool operator==(const Request&, const Request&) = default;
  };

  // Sets consecutive registers starting at `address`.
  void Set(uint8_t function, uint16_t address, std::vector<uint16_t> values);
  // The read of the span starting at `address` fails with `err`.
  void FailSpan(uint8_t function, uint16_t address, Error err);
  // The read of the span starting at `address` answers `answered` registers
  // whatever count was asked for.
  void ShortSpan(uint8_t function, uint16_t address, uint16_t answered);
  // Called at the start of every read, e.g. to move a fake clock.
  void OnRead(std::function<void(const Request&)> hook);

  std::vector<Request> Requests() const;

  // Fails with the context's error once it has ended.
  Result<std::vector<uint16_t>> Read(const Context& ctx, const Settings& settings, uint8_t function,
                                     uint16_t address, uint16_t count) override;

 private:
  static uint32_t key(uint8_t function, uint16_t address) { return uint32_t{function} << 16 | address; }

  mutable std::mutex mu_;
  std::unordered_map<uint32_t, uint16_t> registers_;
  std::map<uint32_t, Error> failures_;
  std::map<uint32_t, uint16_t> answered_;
  std::function<void(const Request&)> hook_;
  std::vector<Request> requests_;
};

}  // namespace sc::testing
