/*
 * Turns a profile identifier and variant into what an acquisition needs: accepted settings,
 * registers to read and metrics to decode. `ValidateDEIFProfile` judges the settings,
 * `findDEIFProfile` returns a row of a fixed table, and `readPlanForProfile` picks the register
 * blocks. The table and the computed 1.38 plan both draw on `deif::metricTables()`, so they follow
 * a catalogue change, while the two constant plans have to be kept in step by hand.
 */
#include "protocol/deif_profiles.h"

#include <algorithm>
#include <set>

#include "protocol/deif_metrics.h"

namespace sc {
namespace {

constexpr size_t kMaxFieldBytes = 100;
// A computed span stops growing once it holds this many registers.
constexpr uint16_t kMaxSpan = 120;

// Fixed plans of the 1.37 and 1.17.1 profiles.
constexpr span kPlanS[] = {{501, 38}, {554, 14}, {760, 1},    {796, 8},    {822, 2},
                           {1018, 1}, {26000, 26}, {26900, 2}, {28000, 100}};
// One register each at 26000 and 26900 is enough, since `engine_rpm` is the only metric of this
// profile in those blocks.
constexpr span kPlanC[] = {{501, 38},  {554, 14},  {796, 8},   {822, 2},
                           {1018, 1},  {26000, 1}, {26900, 1}, {28000, 100}};

// Registers the 1.38 plan reads beside metrics and alarm bits: the alarm
// count (558) and its neighbours, and the status word with the next one.
constexpr uint16_t kPlanYFixed[] = {558, 559, 560, 1018, 1019};

bool blank(std::string_view s) {
  return s.find_first_not_of(" \t\n\v\f\r") == std::string_view::npos;
}

std::span<const DEIFProfile> profiles() {
  static const DEIFProfile table[] = {
      {kProfileY, 1380, deif::metricTables().y, deif::metricTables().yKeys, true, false},
      {kProfileS, 1370, deif::metricTables().s, deif::metricTables().scKeys, false, true},
      {kProfileC, 1171, deif::metricTables().c, deif::metricTables().scKeys, false, true},
  };
  return table;
}

}  // namespace

const DEIFProfile* findDEIFProfile(std::string_view id) {
  for (const DEIFProfile& p : profiles())
    if (p.id == id) return &p;
  return nullptr;
}

Status ValidateDEIFProfile(const Settings& settings) {
  const std::string& p = settings.Profile;
  if (p != kProfileY && p != kProfileS && p != kProfileC) return Fail("unsupported controller profile");
  if (settings.EngineeringUnits != "metric" && settings.EngineeringUnits != "imperial")
    return Fail("select metric or imperial engineering units");
  if (settings.Firmware.size() > kMaxFieldBytes || settings.Variant.size() > kMaxFieldBytes)
    return Fail("firmware or variant is too long");
  // Settings that are not commissioned may leave firmware and variant blank; only the identifier,
  // units and length rules above bind them.
  if (!settings.Commissioned) return Ok();
  if (blank(settings.Firmware) || blank(settings.Variant))
    return Fail("commissioning requires verified firmware and variant");
  // Units are not tested again here, so this is the one profile that can be commissioned with
  // imperial units.
  if (p == kProfileY) {
    if (settings.Firmware != "1.38.0" || (settings.Variant != "GEN" && settings.Variant != "GEN-H"))
      return Fail("commissioned profile supports verified firmware 1.38.0 and GEN or GEN-H variant only");
  } else if (p == kProfileS) {
    if (settings.Firmware != "1.37.0" || settings.Variant != "GEN" || settings.EngineeringUnits != "metric")
      return Fail(
          "site-verified profile supports firmware 1.37.0, GEN variant and metric engineering units only");
  } else if (settings.Firmware != "1.17.1" || settings.Variant != "GEN" ||
             settings.EngineeringUnits != "metric") {
    return Fail(
        "legacy core profile supports firmware 1.17.1, GEN variant and metric engineering units only");
  }
  return Ok();
}

namespace {

std::vector<span> computeReadPlan(std::string_view variant) {
  // A set, because metrics share validity registers such as 26900, and because the merge below
  // relies on ascending order without duplicates.
  std::set<uint16_t> addresses(std::begin(kPlanYFixed), std::end(kPlanYFixed));
  for (const metric& m : deif::metricTables().y) {
    for (int i = 0; i < m.width; ++i) addresses.insert(static_cast<uint16_t>(m.address + i));
    if (m.validity != 0) addresses.insert(m.validity);
  }
  for (const AlarmBit& a : alarmBits())
    if (a.AppliesTo(variant)) addresses.insert(a.address);

  std::vector<span> plan;
  for (uint16_t a : addresses) {
    // Only a directly following address extends the last span: 558, 559, 560 and 566 give {558, 3}
    // and {566, 1}. A run of 121 registers gives spans of 120 and 1.
    if (!plan.empty() && plan.back().address + plan.back().count == a && plan.back().count < kMaxSpan)
      ++plan.back().count;
    else
      plan.push_back({a, 1});
  }
  plan.push_back({kAlarmListRegister, kAlarmListLength});
  return plan;
}

}  // namespace

std::vector<span> readPlan(std::string_view variant) {
  // Every acquisition asks for its plan: those of the two variants a
  // commissioned controller can have are worked out once.
  static const std::vector<span> gen = computeReadPlan("GEN");
  static const std::vector<span> genH = computeReadPlan("GEN-H");
  if (variant == "GEN") return gen;
  if (variant == "GEN-H") return genH;
  // Any other variant is worked out on each call, with the same metrics but only the alarm bits
  // that apply to it.
  return computeReadPlan(variant);
}

std::vector<span> readPlanForProfile(const Settings& settings) {
  if (settings.Profile == kProfileY) return readPlan(settings.Variant);
  if (settings.Profile == kProfileS) return {std::begin(kPlanS), std::end(kPlanS)};
  if (settings.Profile == kProfileC) return {std::begin(kPlanC), std::end(kPlanC)};
  return {};
}

}  // namespace sc
