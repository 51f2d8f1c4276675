// What a simulated controller shows: the input registers of one of the
// three controller profiles, with measurements that drift over time the way
// a running generator set's do.
//
// Register addresses are protocol addresses (0-based) of the function 04
// input registers: 500 application version, 501.. electrical measurements,
// 554.. counters, 558 active alarm count, 1000.. alarm bits, 1018 status
// word (0x40 while the engine runs), 26000.. engine measurements with the
// validity words 26900 and 26901, 28000..28099 the active alarm list.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "modbus-sim/register_store.h"

namespace sc::sim {

inline constexpr char kProfileY[] = "deif_agc150_1_38_y";
inline constexpr char kProfileS[] = "deif_agc150_1_37_site";
inline constexpr char kProfileC[] = "deif_agc150_1_17_1_core";

// Input registers of the simulated controller.
inline constexpr uint16_t kRegApplicationVersion = 500;
inline constexpr uint16_t kRegActiveAlarmCount = 558;
inline constexpr uint16_t kRegStatusWord = 1018;
inline constexpr uint16_t kStatusRunning = 0x40;
inline constexpr uint16_t kRegAlarmList = 28000;
inline constexpr uint16_t kAlarmListSize = 100;

// Which alarms the controller shows: always the one "Service timer 1"
// alarm, none, or that alarm for the first half of every period (an alarm
// that comes and goes).
enum class AlarmPattern { kSteady, kNone, kCycling };

// "steady", "none" or "cycling"; "unknown alarm pattern" otherwise.
Result<AlarmPattern> ParseAlarmPattern(std::string_view text);

class Scenario {
 public:
  // "unsupported controller profile" for a profile other than the three.
  static Result<Scenario> ForProfile(const std::string& profile, const std::string& variant,
                                     AlarmPattern alarms = AlarmPattern::kSteady, double alarmPeriodSeconds = 60);

  // Writes every register of the scenario as it reads `seconds` after the
  // controller started.
  void Apply(RegisterStore& store, double seconds) const;

  const std::string& profile() const { return profile_; }

 private:
  Scenario(std::string profile, std::string variant, AlarmPattern alarms, double alarmPeriodSeconds)
      : profile_(std::move(profile)),
        variant_(std::move(variant)),
        alarms_(alarms),
        alarmPeriodSeconds_(alarmPeriodSeconds) {}

  // Whether the alarm is active `seconds` after the start.
  bool alarmActive(double seconds) const;

  std::string profile_;
  std::string variant_;
  AlarmPattern alarms_;
  double alarmPeriodSeconds_;
};

}  // namespace sc::sim
