#include "collector/profile/decode.h"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <optional>
#include <string>

#include <fmt/format.h>

namespace sc::profile {
namespace {

constexpr double kKPaPerPsi = 6.894757293168;
constexpr double kKPaPerBar = 100;

// 10^-places, correctly rounded. Not std::pow: the C libraries differ in
// how exactly they round it (MinGW's gives 0.010000000000000002 for 10^-2),
// and the decoded values must be the same on every system.
double decimalMultiplier(int places) {
  static constexpr double kMultipliers[] = {1, 1e-1, 1e-2, 1e-3, 1e-4, 1e-5, 1e-6, 1e-7, 1e-8, 1e-9};
  if (places >= 0 && places < static_cast<int>(std::size(kMultipliers))) return kMultipliers[places];
  return std::pow(10.0, -places);
}

std::optional<double> decodeMetric(const metric& m, const registerMap& r, bool imperial) {
  if (m.validity != 0 && ((r[m.validity] >> m.bit) & 1) == 0) return std::nullopt;
  double raw;
  if (m.width == 2) {
    // The first register holds the high half.
    const uint32_t v = static_cast<uint32_t>(r[m.address]) << 16 | r[static_cast<uint16_t>(m.address + 1)];
    raw = m.isSigned ? static_cast<double>(static_cast<int32_t>(v)) : static_cast<double>(v);
  } else {
    const uint16_t v = r[m.address];
    raw = m.isSigned ? static_cast<double>(static_cast<int16_t>(v)) : static_cast<double>(v);
  }
  double value = raw * decimalMultiplier(m.scale);
  if (m.conversion == kConversionTemperature) {
    if (imperial) value = (value - 32) * 5 / 9;  // Fahrenheit to Celsius
  } else if (m.conversion == kConversionPressure) {
    value *= imperial ? kKPaPerPsi : kKPaPerBar;
  }
  return value;
}

// The active alarm list, in register order without repeats; gives whether
// the alarm state is complete so far (a repeated identifier means it is not).
bool decodeAlarmList(const registerMap& r, GeneratorData& data) {
  bool complete = true;
  for (uint16_t i = 0; i < kAlarmListLength; ++i) {
    const uint16_t id = r[static_cast<uint16_t>(kAlarmListRegister + i)];
    if (id == 0) continue;  // empty slot
    if (std::ranges::find(data.RawAlarmIDs, id) != data.RawAlarmIDs.end()) {
      complete = false;
      continue;
    }
    data.RawAlarmIDs.push_back(id);
    data.Alarms.push_back(fmt::format("DEIF alarm address {}", id));
  }
  return complete;
}

}  // namespace

void registerMap::Put(uint16_t address, std::vector<uint16_t> values) {
  blocks_.push_back({address, std::move(values)});
}

uint16_t registerMap::operator[](uint16_t address) const {
  // The latest span holding the address wins, as if each span had been
  // written over the ones before it.
  for (auto it = blocks_.rbegin(); it != blocks_.rend(); ++it) {
    const size_t offset = static_cast<uint16_t>(address - it->address);
    if (offset < it->values.size()) return it->values[offset];
  }
  return 0;
}

void decodeRegisters(const DEIFProfile& profile, const Settings& settings, const registerMap& r,
                     GeneratorData& data) {
  for (std::string_view key : profile.keys) data.Metrics.emplace(std::string(key), std::nullopt);
  const bool imperial = settings.EngineeringUnits == "imperial";
  for (const metric& m : profile.metrics) data.Metrics[std::string(m.name)] = decodeMetric(m, r, imperial);

  data.Running = (r[kStatusRegister] & kRunningBit) != 0;
  data.Status = data.Running ? "running" : "stopped";

  if (profile.namedAlarmBits) {
    for (const AlarmBit& a : alarmBits())
      if (a.AppliesTo(settings.Variant) && ((r[a.address] >> a.bit) & 1)) data.AlarmFlags.emplace_back(a.name);
  }

  bool complete = decodeAlarmList(r, data);
  const uint16_t reportedCount = r[kAlarmCountRegister];
  data.AlarmCount = profile.namedAlarmBits ? static_cast<int>(data.Alarms.size()) : reportedCount;
  // A full list may have more alarms behind it; a count that disagrees with
  // the controller's own means the list changed while it was read.
  if (data.RawAlarmIDs.size() == kAlarmListLength || data.RawAlarmIDs.size() != reportedCount) complete = false;
  data.AlarmStateComplete = complete;
}

}  // namespace sc::profile
