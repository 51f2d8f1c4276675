/*
 * Answers register reads from maps that a test fills beforehand, or from the hook while a read is
 * running. The maps are keyed by function code and address together, and one mutex guards them,
 * the hook and the list of requests. Read logs the request first, then runs the hook and checks
 * the context, and only then looks up an injected failure, a short count and the values.
 */
#include "testing/fake_register_reader.h"

namespace sc::testing {

void FakeRegisterReader::Set(uint8_t function, uint16_t address, std::vector<uint16_t> values) {
  std::lock_guard lock(mu_);
  // The cast wraps at the end of the address range: two values set at 65535 land at 65535 and 0.
  for (size_t i = 0; i < values.size(); ++i) registers_[key(function, static_cast<uint16_t>(address + i))] = values[i];
}

void FakeRegisterReader::FailSpan(uint8_t function, uint16_t address, Error err) {
  std::lock_guard lock(mu_);
  failures_[key(function, address)] = std::move(err);
}

void FakeRegisterReader::ShortSpan(uint8_t function, uint16_t address, uint16_t answered) {
  std::lock_guard lock(mu_);
  answered_[key(function, address)] = answered;
}

void FakeRegisterReader::OnRead(std::function<void(const Request&)> hook) {
  std::lock_guard lock(mu_);
  hook_ = std::move(hook);
}

std::vector<FakeRegisterReader::Request> FakeRegisterReader::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

Result<std::vector<uint16_t>> FakeRegisterReader::Read(const Context& ctx, const Settings&, uint8_t function,
                                                       uint16_t address, uint16_t count) {
  const Request request{function, address, count};
  std::function<void(const Request&)> hook;
  {
    std::lock_guard lock(mu_);
    requests_.push_back(request);
    // Copied so that it can run without the lock: a hook that calls Set or Requests would
    // otherwise deadlock on `mu_`.
    hook = hook_;
  }
  if (hook) hook(request);
  // Checked after the hook, so a hook that cancels the context makes this very read fail.
  if (ctx.Done()) return Fail(ctx.Err());

  std::lock_guard lock(mu_);
  // Only the start address is matched: a failure set at 105 leaves a read of 100 to 109 untouched.
  if (auto it = failures_.find(key(function, address)); it != failures_.end()) return Fail(it->second);
  uint16_t n = count;
  if (auto it = answered_.find(key(function, address)); it != answered_.end()) n = it->second;
  std::vector<uint16_t> values(n);
  for (uint16_t i = 0; i < n; ++i) {
    const auto it = registers_.find(key(function, static_cast<uint16_t>(address + i)));
    if (it != registers_.end()) values[i] = it->second;
  }
  return values;
}

}  // namespace sc::testing
