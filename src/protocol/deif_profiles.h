// The three DEIF AGC 150 controller profiles: the firmware, variant and units
// a commissioned controller must have, the application version it must
// report, the register blocks one acquisition reads, the metrics decoded
// from those registers, and (for the 1.38 profile) the named alarm bits.
//
// Pure tables and checks: nothing here does input or output. Register
// addresses are protocol addresses as they go on the wire; every read of a
// profile uses function 04 (read input registers).
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "protocol/telemetry.h"

namespace sc {

// Profile identifiers (values of `Settings::Profile`).
inline constexpr std::string_view kProfileY = "deif_agc150_1_38_y";
inline constexpr std::string_view kProfileS = "deif_agc150_1_37_site";
inline constexpr std::string_view kProfileC = "deif_agc150_1_17_1_core";

// Function code of every profile read: read input registers.
inline constexpr uint8_t kReadInputRegisters = 4;
// Input register holding the controller's application version; read on its
// own before the read plan.
inline constexpr uint16_t kApplicationVersionRegister = 500;
// The controller's own count of active alarms.
inline constexpr uint16_t kAlarmCountRegister = 558;
// Status word; bit 6 (0x40) is set while the engine runs.
inline constexpr uint16_t kStatusRegister = 1018;
inline constexpr uint16_t kRunningBit = 0x40;
// Active alarm list: one alarm identifier per register, 0 for an empty slot.
inline constexpr uint16_t kAlarmListRegister = 28000;
inline constexpr uint16_t kAlarmListLength = 100;

// One register block to read.
struct span {
  uint16_t address = 0;
  uint16_t count = 0;
  friend bool operator==(const span&, const span&) = default;
};

// One decodable measurement. The raw register value (one word, or two words
// with the first as the high half) is multiplied by 10^-scale. A metric with
// a validity register is available only while `bit` of that register is set.
struct metric {
  std::string_view name;
  uint16_t address = 0;
  int width = 1;           // registers: 1 or 2
  bool isSigned = false;   // two's complement of `width` words
  int scale = 0;           // decimal places
  uint16_t validity = 0;   // status register, 0 for none
  unsigned bit = 0;        // bit within `validity`, 0 = least significant
  std::string_view conversion;  // "", "temperature" or "pressure"
};

inline constexpr std::string_view kConversionTemperature = "temperature";
inline constexpr std::string_view kConversionPressure = "pressure";

// One named alarm bit of the 1.38 profile; `variant` restricts the entry to
// one `Settings::Variant` (exact match), empty for every variant.
struct AlarmBit {
  uint16_t address = 0;
  uint8_t bit = 0;
  std::string_view name;
  std::string_view variant;

  bool AppliesTo(std::string_view v) const { return variant.empty() || variant == v; }
};

// Everything a profile fixes for an acquisition.
struct DEIFProfile {
  std::string_view id;
  uint16_t applicationVersion = 0;      // value register 500 must read
  std::span<const metric> metrics;      // the metric set that is decoded
  std::span<const std::string_view> keys;  // every key of the observation's metrics map
  bool namedAlarmBits = false;          // alarm bits reported in AlarmFlags
  bool reportsProfile = false;          // ProfileID and ReportedApplicationVersion set
};

// The profile with this identifier, or nullptr.
const DEIFProfile* findDEIFProfile(std::string_view id);

// The alarm-bit table, 403 entries in checking order.
std::span<const AlarmBit> alarmBits();

// The profile check of a commissioned assignment's settings; the first rule
// that fails gives its error.
Status ValidateDEIFProfile(const Settings& settings);

// The read plan of the settings' profile: fixed for the 1.37 and 1.17.1
// profiles, `readPlan(settings.Variant)` for the 1.38 profile, empty for any
// other profile.
std::vector<span> readPlanForProfile(const Settings& settings);

// The computed 1.38 plan for one variant: every register the variant's
// metrics, validity bits and alarm bits need, plus 558..560 and 1018..1019,
// merged into ascending spans of at most 120 registers, then the alarm list
// (28000, 100).
std::vector<span> readPlan(std::string_view variant);

}  // namespace sc
