// The metric catalogue of the DEIF profiles and the metric and key sets
// derived from it.
#include "protocol/deif_metrics.h"

#include <algorithm>
#include <iterator>

namespace sc::deif {
namespace {

// One bit per profile, so a row can name several by or-ing them and `select` can test membership
// with a single mask. For example, `kY | kS` is 3, and 3 & 4 is 0, so such a row stays out of the
// `kC` set.
constexpr unsigned kY = 1, kS = 2, kC = 4;

// Pairs a decoding rule with the profiles that use it. A changed register or scale therefore
// reaches all profiles in the row's mask, and a difference between them needs its own row or an
// adjustment in `select`.
struct catalogueEntry {
  metric def;
  unsigned profiles;
};

// Short names that keep the conversion column narrow; a row with `{}` in that column leaves
// `conversion` empty.
constexpr std::string_view T = kConversionTemperature;
constexpr std::string_view P = kConversionPressure;

// Every metric any profile decodes. The first 34 rows are the 1.38 set;
// the last 18 are decoded only by the 1.37 and 1.17.1 profiles.
// clang-format off
constexpr catalogueEntry kCatalogue[] = {
    //  name                                 reg    w  signed scale valid  bit conv
    {{"line_ab_volts",                      501,   1, true,  0, 0,     0,  {}}, kY | kS | kC},
    {{"line_bc_volts",                      502,   1, true,  0, 0,     0,  {}}, kY | kS | kC},
    {{"line_ca_volts",                      503,   1, true,  0, 0,     0,  {}}, kY | kS | kC},
    {{"phase_a_volts",                      504,   1, true,  0, 0,     0,  {}}, kY | kS | kC},
    {{"phase_b_volts",                      505,   1, true,  0, 0,     0,  {}}, kY | kS | kC},
    {{"phase_c_volts",                      506,   1, true,  0, 0,     0,  {}}, kY | kS | kC},
    {{"frequency_hz",                       507,   1, true,  2, 0,     0,  {}}, kY | kS | kC},
    {{"phase_a_amps",                       513,   1, true,  0, 0,     0,  {}}, kY | kS | kC},
    {{"phase_b_amps",                       514,   1, true,  0, 0,     0,  {}}, kY | kS | kC},
    {{"phase_c_amps",                       515,   1, true,  0, 0,     0,  {}}, kY | kS | kC},
    {{"phase_a_power_kw",                   516,   1, true,  0, 0,     0,  {}}, kY | kS | kC},
    {{"phase_b_power_kw",                   517,   1, true,  0, 0,     0,  {}}, kY | kS | kC},
    {{"phase_c_power_kw",                   518,   1, true,  0, 0,     0,  {}}, kY | kS | kC},
    {{"total_power_kw",                     519,   1, true,  0, 0,     0,  {}}, kY | kS | kC},
    {{"reactive_power_kvar",                523,   1, true,  0, 0,     0,  {}}, kY | kS | kC},
    {{"apparent_power_kva",                 527,   1, true,  0, 0,     0,  {}}, kY | kS | kC},
    {{"accumulated_energy_kwh",             536,   2, true,  0, 0,     0,  {}}, kY | kS | kC},
    {{"average_power_factor",               538,   1, true,  2, 0,     0,  {}}, kY | kS | kC},
    {{"engine_hours",                       554,   2, true,  0, 0,     0,  {}}, kY | kS | kC},
    {{"start_count",                        566,   1, true,  0, 0,     0,  {}}, kY | kS | kC},
    {{"battery_volts",                      567,   1, true,  1, 0,     0,  {}}, kY | kS | kC},
    {{"engine_rpm",                         26000, 1, false, 0, 26900, 15, {}}, kY | kS | kC},
    {{"water_temp_c",                       26001, 1, false, 0, 26900, 14, T},  kY | kS},
    {{"oil_pressure_kpa",                   26002, 1, false, 2, 26900, 13, P},  kY | kS},
    {{"oil_temp_c",                         26004, 1, false, 1, 26900, 11, T},  kY},
    {{"fuel_temp_c",                        26005, 1, false, 0, 26900, 10, T},  kY | kS},
    {{"turbo_pressure_kpa",                 26006, 1, false, 2, 26900, 9,  P},  kY | kS},
    {{"inlet_temp_c",                       26007, 1, false, 0, 26900, 8,  T},  kY | kS},
    {{"coolant_level_percent",              26008, 1, false, 1, 26900, 7,  {}}, kY},
    {{"fuel_consumption_liters_per_hour",   26009, 1, false, 1, 26900, 6,  {}}, kY},
    {{"load_percent",                       26015, 1, false, 0, 26900, 0,  {}}, kY},
    {{"outlet_temp_c",                      26017, 1, false, 1, 26901, 14, T},  kY | kS},
    {{"fuel_pressure_kpa",                  26022, 1, false, 2, 26901, 9,  P},  kY},
    {{"coolant_pressure_kpa",               26025, 1, false, 2, 26901, 6,  P},  kY},
    {{"start_attempts",                     566,   1, true,  0, 0,     0,  {}}, kS | kC},
    {{"start_attempts_standard",            822,   1, true,  0, 0,     0,  {}}, kS | kC},
    {{"start_attempts_double",              823,   1, true,  0, 0,     0,  {}}, kS | kC},
    {{"running_minutes_component",          760,   1, true,  0, 0,     0,  {}}, kS},
    {{"engine_trip_hours",                  556,   2, true,  0, 0,     0,  {}}, kS | kC},
    {{"engine_override_minutes",            561,   1, true,  0, 0,     0,  {}}, kS | kC},
    {{"engine_override_hours",              562,   1, true,  0, 0,     0,  {}}, kS | kC},
    {{"generator_breaker_operations",       563,   1, true,  0, 0,     0,  {}}, kS | kC},
    {{"mains_breaker_operations",           564,   1, true,  0, 0,     0,  {}}, kS | kC},
    {{"export_energy_day_kwh",              530,   2, true,  0, 0,     0,  {}}, kS | kC},
    {{"export_energy_week_kwh",             532,   2, true,  0, 0,     0,  {}}, kS | kC},
    {{"export_energy_month_kwh",            534,   2, true,  0, 0,     0,  {}}, kS | kC},
    {{"import_energy_total_kwh",            796,   2, true,  0, 0,     0,  {}}, kS | kC},
    {{"import_energy_month_kwh",            798,   2, true,  0, 0,     0,  {}}, kS | kC},
    {{"import_energy_week_kwh",             800,   2, true,  0, 0,     0,  {}}, kS | kC},
    {{"import_energy_day_kwh",              802,   2, true,  0, 0,     0,  {}}, kS | kC},
    {{"ecu_battery_volts",                  26021, 1, false, 1, 26901, 10, {}}, kS},
    {{"intake_air_pressure_kpa",            26016, 1, false, 2, 26901, 15, P},  kS},
};
// clang-format on
constexpr size_t kYRows = 34;
// Checks the total, 34 + 18 = 52, but not the order. `metricTables` takes the 1.38 keys from the
// first `kYRows` rows, so a new row with `kY` belongs among them and raises `kYRows`, while a row
// without it goes after them and raises the 18.
static_assert(std::size(kCatalogue) == kYRows + 18);

// Metric names that are always null in an observation: the fuel level for
// every profile, and two counters the older profiles name but do not decode.
constexpr std::string_view kFuelLevel = "fuel_level_percent";
// These names go into the key list only: no catalogue row carries them, so neither `s` nor `c` has
// a metric for them.
constexpr std::string_view kNullOnlySC[] = {kFuelLevel, "successful_start_count", "engine_run_minutes"};

// Keeps the catalogue order. `profile` must be exactly one flag: a combination would still pass
// the mask test, but the comparison with `kS` would fail and the scale change would be lost.
std::vector<metric> select(unsigned profile) {
  std::vector<metric> out;
  for (const auto& e : kCatalogue) {
    if (!(e.profiles & profile)) continue;
    // A copy, because the same row also serves the 1.38 profile at the catalogue's scale: for
    // `water_temp_c`, 85 degrees is a raw 85 under `kY` but a raw 850 under `kS`.
    metric m = e.def;
    // The 1.37 firmware reports these two temperatures with one decimal.
    if (profile == kS && (m.name == "water_temp_c" || m.name == "fuel_temp_c")) m.scale = 1;
    out.push_back(m);
  }
  return out;
}

}  // namespace

// Fills all five lists inside a function-local static, which the language initialises once even
// when first calls overlap. The object lives until the program ends and is handed out as const, so
// the spans that the profile table keeps into its vectors stay valid.
const MetricTables& metricTables() {
  static const MetricTables tables = [] {
    MetricTables t;
    t.y = select(kY);
    // `start_count` and `start_attempts` both use register 566, so this set and the next one
    // report one raw value under two names.
    t.s = select(kS);
    t.c = select(kC);
    for (size_t i = 0; i < kYRows; ++i) t.yKeys.push_back(kCatalogue[i].def.name);
    t.yKeys.push_back(kFuelLevel);
    // Takes every row, not just those marked `kS` or `kC`, so the shared list also has names that
    // neither profile decodes, such as `oil_temp_c`. The 52 rows and 3 null-only names make 55
    // keys, of which 46 have a metric in `s` and 37 in `c`.
    for (const auto& e : kCatalogue) t.scKeys.push_back(e.def.name);
    t.scKeys.insert(t.scKeys.end(), std::begin(kNullOnlySC), std::end(kNullOnlySC));
    return t;
  }();
  return tables;
}

}  // namespace sc::deif
