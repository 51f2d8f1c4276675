#include "modbus-sim/scenario.h"

#include <cmath>
#include <numbers>

namespace sc::sim {
namespace {

// A slow swing of `amplitude` around `base` with the given period.
uint16_t Swing(double base, double amplitude, double periodSeconds, double t) {
  return static_cast<uint16_t>(static_cast<int32_t>(std::lround(base + amplitude * std::sin(2 * std::numbers::pi * t / periodSeconds))));
}

void Put(RegisterStore& s, uint16_t address, uint16_t value) { s.Set(Table::kInput, address, value); }
void Put32(RegisterStore& s, uint16_t address, uint32_t value) { s.Set32(Table::kInput, address, value); }

// Validity bits of the engine measurements actually present (26900: rpm 15,
// water temperature 14, oil pressure 13, oil temperature 11, fuel
// temperature 10, turbo pressure 9, inlet temperature 8, coolant level 7,
// fuel consumption 6, load 0; 26901: intake air pressure 15, outlet
// temperature 14, ECU battery 10, fuel pressure 9, coolant pressure 6).
constexpr uint16_t kValidity0 = 1u << 15 | 1u << 14 | 1u << 13 | 1u << 11 | 1u << 10 | 1u << 9 | 1u << 8 | 1u << 7 |
                                1u << 6 | 1u << 0;
constexpr uint16_t kValidity1 = 1u << 15 | 1u << 14 | 1u << 10 | 1u << 9 | 1u << 6;

}  // namespace

Result<AlarmPattern> ParseAlarmPattern(std::string_view text) {
  if (text == "steady") return AlarmPattern::kSteady;
  if (text == "none") return AlarmPattern::kNone;
  if (text == "cycling") return AlarmPattern::kCycling;
  return Fail("unknown alarm pattern");
}

Result<Scenario> Scenario::ForProfile(const std::string& profile, const std::string& variant, AlarmPattern alarms,
                                      double alarmPeriodSeconds) {
  if (profile != kProfileY && profile != kProfileS && profile != kProfileC)
    return Fail("unsupported controller profile");
  if (!(alarmPeriodSeconds > 0)) return Fail("alarm period must be positive");
  return Scenario(profile, variant.empty() ? "GEN" : variant, alarms, alarmPeriodSeconds);
}

bool Scenario::alarmActive(double t) const {
  switch (alarms_) {
    case AlarmPattern::kSteady:
      return true;
    case AlarmPattern::kNone:
      return false;
    case AlarmPattern::kCycling:
      return std::fmod(t, alarmPeriodSeconds_) < alarmPeriodSeconds_ / 2;
  }
  return true;
}

void Scenario::Apply(RegisterStore& s, double t) const {
  const bool y = profile_ == kProfileY;
  const bool site = profile_ == kProfileS;
  Put(s, kRegApplicationVersion, y ? 1380 : site ? 1370 : 1171);

  // Generator electrical measurements (volts, 0.01 Hz, amps, kW, kvar, kVA).
  for (uint16_t i = 0; i < 3; ++i) {
    Put(s, 501 + i, Swing(400, 3, 90 + 7 * i, t));
    Put(s, 504 + i, Swing(231, 2, 80 + 5 * i, t));
    Put(s, 513 + i, Swing(180, 15, 120 + 11 * i, t));
  }
  Put(s, 507, Swing(5000, 6, 45, t));
  uint16_t total = 0;
  for (uint16_t i = 0; i < 3; ++i) {
    uint16_t kw = Swing(40, 4, 120 + 11 * i, t);
    Put(s, 516 + i, kw);
    total = static_cast<uint16_t>(total + kw);
  }
  Put(s, 519, total);
  Put(s, 523, Swing(30, 3, 150, t));
  Put(s, 527, Swing(125, 8, 120, t));
  Put(s, 538, Swing(95, 1, 200, t));

  // Energy and running counters grow with time.
  const auto kwh = static_cast<uint32_t>(1234567 + t * 120.0 / 3600.0);
  Put32(s, 530, 2880 + static_cast<uint32_t>(t / 30));
  Put32(s, 532, 20160 + static_cast<uint32_t>(t / 30));
  Put32(s, 534, 86400 + static_cast<uint32_t>(t / 30));
  Put32(s, 536, kwh);
  Put32(s, 554, 4321 + static_cast<uint32_t>(t / 3600));
  Put32(s, 556, 118 + static_cast<uint32_t>(t / 3600));
  Put(s, 561, static_cast<uint16_t>(static_cast<uint32_t>(t / 60) % 60));
  Put(s, 562, 3);
  Put(s, 563, 911);
  Put(s, 564, 455);
  Put(s, 566, 812);
  Put(s, 567, Swing(245, 2, 300, t));
  Put(s, 760, static_cast<uint16_t>(static_cast<uint32_t>(t / 60) % 60));
  Put32(s, 796, 55000 + static_cast<uint32_t>(t / 60));
  Put32(s, 798, 1500);
  Put32(s, 800, 350);
  Put32(s, 802, 50);
  Put(s, 822, 809);
  Put(s, 823, 3);

  // Status: running, with one active alarm ("Service timer 1", alarm bit
  // 1015.0) while the alarm pattern has it on. A read that straddles the
  // moment the alarm comes or goes may see the count and the list
  // disagree, as with a real controller.
  const bool alarm = alarmActive(t);
  Put(s, kRegStatusWord, kStatusRunning);
  Put(s, kRegActiveAlarmCount, alarm ? 1 : 0);
  Put(s, kRegAlarmList, alarm ? 1015 * 16 : 0);
  if (y) {
    Put(s, 559, 0);
    Put(s, 560, 0);
    Put(s, 1019, 0);
    Put(s, 1015, alarm ? 1u << 0 : 0);
    if (variant_ == "GEN-H") Put(s, 1326, alarm ? 1u << 0 : 0);
  }

  // Engine measurements from the engine controller.
  const bool siteScale = site;  // water and fuel temperature in 0.1 °C
  Put(s, 26000, Swing(1500, 3, 20, t));
  Put(s, 26001, siteScale ? Swing(820, 10, 600, t) : Swing(82, 1, 600, t));
  Put(s, 26002, Swing(45000, 300, 60, t));
  Put(s, 26004, Swing(950, 10, 600, t));
  Put(s, 26005, siteScale ? Swing(350, 5, 900, t) : Swing(35, 1, 900, t));
  Put(s, 26006, Swing(18000, 400, 40, t));
  Put(s, 26007, Swing(40, 1, 700, t));
  Put(s, 26008, 985);
  Put(s, 26009, Swing(420, 20, 120, t));
  Put(s, 26015, Swing(64, 3, 120, t));
  Put(s, 26016, Swing(15000, 300, 50, t));
  Put(s, 26017, Swing(655, 8, 500, t));
  Put(s, 26021, Swing(245, 2, 300, t));
  Put(s, 26022, Swing(30000, 500, 70, t));
  Put(s, 26025, Swing(12000, 200, 80, t));
  Put(s, 26900, kValidity0);
  Put(s, 26901, kValidity1);
}

}  // namespace sc::sim
