/*
 * Pins the register read plans, the metric and alarm tables and the settings check of the DEIF
 * controller profiles. A plan is a list of spans, each a first address and a register count. The
 * tests compare plans with expected lists, then walk the decoded metrics and alarm bits to see
 * that their registers fall inside a span. The last part runs settings through ValidateDEIFProfile
 * and compares the exact error text, with some cases that break two rules at once to fix the order
 * of the checks.
 */
#include "protocol/deif_profiles.h"

#include <algorithm>
#include <set>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace sc {
namespace {

using testing::ElementsAreArray;

// Expected GEN plan, in ascending address order without overlaps: {1018, 7} reads 1018 to 1024 and
// the next span starts at 1026. The GEN-H test inserts into a copy by position, so adding or
// removing a span before 1360 also moves that index.
const std::vector<span> kGenPlan = {
    {501, 7},    {513, 7},    {523, 1},    {527, 1},    {536, 3},    {554, 2},     {558, 3},   {566, 2},
    {1000, 8},   {1010, 2},   {1013, 3},   {1018, 7},   {1026, 3},   {1033, 1},    {1036, 3},  {1053, 2},
    {1056, 2},   {1063, 1},   {1074, 1},   {1130, 4},   {1360, 1},   {26000, 3},   {26004, 6}, {26015, 1},
    {26017, 1},  {26022, 1},  {26025, 1},  {26900, 2},  {28000, 100}};

// Sums the span counts, leaving out the gaps between spans. For GEN this gives 179, of which 100
// belong to the span at 28000.
int registers(const std::vector<span>& plan) {
  int n = 0;
  for (const span& s : plan) n += s.count;
  return n;
}

TEST(ReadPlanTest, GenVariant) {
  const std::vector<span> plan = readPlan("GEN");
  EXPECT_THAT(plan, ElementsAreArray(kGenPlan));
  EXPECT_EQ(plan.size(), 29u);
  EXPECT_EQ(registers(plan), 179);
}

TEST(ReadPlanTest, GenHAddsThePVStatusRegister) {
  std::vector<span> want = kGenPlan;
  // Index 20 is the place of {1360, 1} in the GEN plan, so the new span lands between 1130 and
  // 1360 and the addresses stay ascending.
  want.insert(want.begin() + 20, span{1326, 1});
  // Confirms the insert position, so a change to the GEN list stops the test here instead of
  // comparing against a wrongly built list.
  ASSERT_EQ(want[21], (span{1360, 1}));
  EXPECT_THAT(readPlan("GEN-H"), ElementsAreArray(want));
}

TEST(ReadPlanTest, OtherVariantsGetTheGenPlan) {
  // The variant is matched with its case, so this text falls back to the GEN plan and does not get
  // register 1326.
  EXPECT_THAT(readPlan("gen-h"), ElementsAreArray(kGenPlan));
  EXPECT_THAT(readPlan(""), ElementsAreArray(kGenPlan));
}

TEST(ReadPlanTest, SpansAreBoundedAndEndWithTheAlarmList) {
  for (std::string_view variant : {"GEN", "GEN-H", "X"}) {
    const std::vector<span> plan = readPlan(variant);
    for (const span& s : plan) EXPECT_LE(s.count, 120) << variant << " span at " << s.address;
    // Calling back() on an empty vector is undefined, so this has to stop the test first.
    ASSERT_FALSE(plan.empty());
    EXPECT_EQ(plan.back(), (span{28000, 100})) << variant;
  }
}

// Sets just the profile and variant; the other settings keep their defaults, since choosing a plan
// does not need commissioned settings.
Settings settingsFor(std::string_view profile, std::string_view variant = "GEN") {
  Settings s;
  s.Profile = profile;
  s.Variant = variant;
  return s;
}

TEST(ReadPlanForProfileTest, FixedAndComputedPlans) {
  EXPECT_THAT(readPlanForProfile(settingsFor(kProfileS)),
              ElementsAreArray(std::vector<span>{{501, 38},
                                                 {554, 14},
                                                 {760, 1},
                                                 {796, 8},
                                                 {822, 2},
                                                 {1018, 1},
                                                 {26000, 26},
                                                 {26900, 2},
                                                 {28000, 100}}));
  // Compared with the plan of S, this one drops the span at 760, reads one register at 26000
  // instead of 26, and one at 26900 instead of two.
  EXPECT_THAT(readPlanForProfile(settingsFor(kProfileC)),
              ElementsAreArray(std::vector<span>{
                  {501, 38}, {554, 14}, {796, 8}, {822, 2}, {1018, 1}, {26000, 1}, {26900, 1}, {28000, 100}}));
  // Y takes its plan from readPlan, so here the variant decides whether register 1326 is read.
  EXPECT_THAT(readPlanForProfile(settingsFor(kProfileY, "GEN-H")), ElementsAreArray(readPlan("GEN-H")));
  // An unknown profile id yields an empty plan, so a caller has to expect a plan without spans.
  EXPECT_TRUE(readPlanForProfile(settingsFor("deif_agc150_1_39_y")).empty());
}

// A span is half open: {26900, 2} covers 26900 and 26901 but not 26902.
bool covered(const std::vector<span>& plan, uint16_t address) {
  return std::any_of(plan.begin(), plan.end(),
                     [&](const span& s) { return address >= s.address && address < s.address + s.count; });
}

// Every register a profile decodes must be read by its plan, or the decoder
// would see zeros.
TEST(DEIFProfileTest, PlansCoverEveryDecodedRegister) {
  // settingsFor defaults to GEN, so Y is checked against its smaller plan. GEN-H adds a span and
  // removes none, so the result holds for it too.
  for (std::string_view id : {kProfileY, kProfileS, kProfileC}) {
    const DEIFProfile* p = findDEIFProfile(id);
    ASSERT_NE(p, nullptr);
    const std::vector<span> plan = readPlanForProfile(settingsFor(id));
    for (const metric& m : p->metrics) {
      // A metric of width 2 takes two neighbouring registers, and a span that ends after the first
      // one fails here.
      for (int i = 0; i < m.width; ++i) EXPECT_TRUE(covered(plan, m.address + i)) << id << " " << m.name;
      // Zero means that the metric has no validity register, so there is nothing to cover.
      if (m.validity) {
        EXPECT_TRUE(covered(plan, m.validity)) << id << " " << m.name;
      }
    }
    for (uint16_t r : {kAlarmCountRegister, kStatusRegister}) EXPECT_TRUE(covered(plan, r)) << id << " " << r;
    for (int r = 28000; r < 28100; ++r) EXPECT_TRUE(covered(plan, r)) << id << " " << r;
  }
  // The alarm table also holds entries limited to one variant, so it is checked against GEN-H,
  // whose plan contains the whole GEN plan plus 1326.
  const std::vector<span> plan = readPlan("GEN-H");
  for (const AlarmBit& a : alarmBits()) EXPECT_TRUE(covered(plan, a.address)) << a.name;
}

// Collects distinct names, so the size checks count a repeated name once and do not depend on
// table order.
std::set<std::string_view> names(std::span<const metric> ms) {
  std::set<std::string_view> out;
  for (const metric& m : ms) out.insert(m.name);
  return out;
}

TEST(DEIFProfileTest, MetricAndKeySets) {
  const DEIFProfile& y = *findDEIFProfile(kProfileY);
  const DEIFProfile& s = *findDEIFProfile(kProfileS);
  const DEIFProfile& c = *findDEIFProfile(kProfileC);
  EXPECT_EQ(findDEIFProfile("deif_agc150_1_38"), nullptr);

  // The number is the accepted firmware without its dots: 1.38.0 gives 1380 and 1.17.1 gives 1171.
  EXPECT_EQ(y.applicationVersion, 1380);
  EXPECT_EQ(s.applicationVersion, 1370);
  EXPECT_EQ(c.applicationVersion, 1171);
  EXPECT_TRUE(y.namedAlarmBits && !s.namedAlarmBits && !c.namedAlarmBits);
  EXPECT_TRUE(!y.reportsProfile && s.reportsProfile && c.reportsProfile);

  EXPECT_EQ(names(y.metrics).size(), 34u);
  EXPECT_EQ(names(s.metrics).size(), 46u);
  EXPECT_EQ(names(c.metrics).size(), 37u);
  EXPECT_EQ(std::set(y.keys.begin(), y.keys.end()).size(), 35u);
  EXPECT_EQ(std::set(s.keys.begin(), s.keys.end()).size(), 55u);
  // C shares the key list of S, order included. With 55 keys against 46 and 37 metric names, 9
  // keys in S and 18 in C have no metric to fill them.
  EXPECT_THAT(c.keys, ElementsAreArray(s.keys));

  // Every decoded metric has a key, and the always-null keys are there.
  for (const DEIFProfile* p : {&y, &s, &c}) {
    const std::set<std::string_view> keys(p->keys.begin(), p->keys.end());
    for (std::string_view n : names(p->metrics)) EXPECT_TRUE(keys.contains(n)) << p->id << " " << n;
    EXPECT_TRUE(keys.contains("fuel_level_percent")) << p->id;
  }
  for (std::string_view n : {"successful_start_count", "engine_run_minutes", "oil_temp_c", "load_percent"})
    EXPECT_TRUE(std::ranges::find(s.keys, n) != s.keys.end()) << n;
  // This key was just found in the list of S, so it is one of those reported without a decoded
  // value.
  EXPECT_FALSE(names(s.metrics).contains("oil_temp_c"));
  EXPECT_FALSE(names(c.metrics).contains("water_temp_c"));
  EXPECT_TRUE(names(c.metrics).contains("engine_rpm"));
}

// The result refers into the given span and is dereferenced directly, so the name must exist in
// those metrics.
const metric& find(std::span<const metric> ms, std::string_view name) {
  return *std::ranges::find(ms, name, &metric::name);
}

TEST(DEIFProfileTest, SiteProfileReadsTwoTemperaturesWithOneDecimal) {
  const DEIFProfile& y = *findDEIFProfile(kProfileY);
  const DEIFProfile& s = *findDEIFProfile(kProfileS);
  // The same name is scaled differently in the two profiles, so a metric must be taken from the
  // profile whose registers are being decoded.
  for (std::string_view n : {"water_temp_c", "fuel_temp_c"}) {
    EXPECT_EQ(find(y.metrics, n).scale, 0) << n;
    EXPECT_EQ(find(s.metrics, n).scale, 1) << n;
    EXPECT_EQ(find(s.metrics, n).conversion, "temperature") << n;
  }
  const metric& rpm = find(y.metrics, "engine_rpm");
  // The metric depends on bit 15 of register 26900, which is why the coverage test also checks
  // validity registers.
  EXPECT_EQ(rpm.validity, 26900);
  EXPECT_EQ(rpm.bit, 15u);
  EXPECT_FALSE(rpm.isSigned);
  const metric& energy = find(y.metrics, "accumulated_energy_kwh");
  EXPECT_EQ(energy.width, 2);
  EXPECT_TRUE(energy.isSigned);
}

TEST(AlarmBitsTest, Table) {
  const auto bits = alarmBits();
  ASSERT_EQ(bits.size(), 403u);
  std::set<uint16_t> regs;
  std::vector<std::string_view> restricted;
  for (size_t i = 0; i < bits.size(); ++i) {
    regs.insert(bits[i].address);
    EXPECT_LT(bits[i].bit, 16);
    if (i > 0) {  // register by register, bit by bit
      // The comparison is strict, so it also rules out two entries for the same register and bit.
      EXPECT_TRUE(bits[i - 1].address < bits[i].address ||
                  (bits[i - 1].address == bits[i].address && bits[i - 1].bit < bits[i].bit))
          << bits[i].name;
    }
    // An empty variant means that the entry applies to each variant, as the AppliesTo check on the
    // first entry shows.
    if (!bits[i].variant.empty()) restricted.push_back(bits[i].name);
  }
  EXPECT_EQ(regs.size(), 37u);
  EXPECT_THAT(restricted, ElementsAreArray({"Unbalance curr. 1", "Unbalance volt.",
                                            "Fail class: PV shutdown (Hybrid only)", "Hybrid only: PV running status"}));
  EXPECT_EQ(bits.front().name, "G -P> 1");
  EXPECT_EQ(bits.back().name, "M-Logic alarm 14");
  EXPECT_EQ(bits.back().address, 1360);
  // The search returns the first entry of the register, which is its lowest listed bit because of
  // the order checked above.
  const auto ecu1 = std::ranges::find(bits, 1024, &AlarmBit::address);
  EXPECT_EQ(ecu1->name, "ECU alarm bit  1");  // two spaces, as the controller names it
  // This lookup goes by position, so an entry added earlier in the table shifts the index.
  const AlarmBit& unbalance = bits[44];  // register 1002 bit 12
  EXPECT_EQ(unbalance.name, "Unbalance curr. 1");
  EXPECT_TRUE(unbalance.AppliesTo("GEN"));
  EXPECT_FALSE(unbalance.AppliesTo("GEN-H"));
  EXPECT_TRUE(bits[0].AppliesTo("GEN-H"));
}

// Builds settings that claim to be commissioned, which switches on the firmware and variant rules;
// metric units are the default because S and C demand them.
Settings commissioned(std::string_view profile, std::string_view firmware, std::string_view variant,
                      std::string_view units = "metric") {
  Settings s;
  s.Profile = profile;
  s.Firmware = firmware;
  s.Variant = variant;
  s.EngineeringUnits = units;
  s.Commissioned = true;
  return s;
}

struct ValidateCase {
  // Becomes part of the test name, so GoogleTest needs it unique and made of letters, digits or
  // underscores.
  std::string name;
  Settings settings;
  std::string error;  // empty: passes
};

class ValidateDEIFProfileTest : public testing::TestWithParam<ValidateCase> {};

TEST_P(ValidateDEIFProfileTest, Check) {
  const Status st = ValidateDEIFProfile(GetParam().settings);
  if (GetParam().error.empty()) {
    EXPECT_TRUE(st.has_value()) << st.error().text();
  } else {
    // error() may be read only when there is no value, so a wrongly accepted case must stop here.
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().text(), GetParam().error);
  }
}

// Y limits firmware and variant but not units, so imperial passes for it, while S and C demand
// metric and GEN.
const std::string kYError = "commissioned profile supports verified firmware 1.38.0 and GEN or GEN-H variant only";
const std::string kSError =
    "site-verified profile supports firmware 1.37.0, GEN variant and metric engineering units only";
const std::string kCError =
    "legacy core profile supports firmware 1.17.1, GEN variant and metric engineering units only";

// Works on its own copy, so a case can reuse commissioned() and drop just the flag.
Settings uncommissioned(Settings s) {
  s.Commissioned = false;
  return s;
}

// The cases fix this order: units before length, length even when uncommissioned, then, for
// commissioned settings, blank fields before the profile's own limits. A firmware of blanks with Y
// breaks both of the last two rules and must report the blank one. The length limit is 100 bytes,
// so 100 passes and 101 fails.
INSTANTIATE_TEST_SUITE_P(
    Cases, ValidateDEIFProfileTest,
    testing::Values(
        ValidateCase{"YGen", commissioned(kProfileY, "1.38.0", "GEN"), ""},
        ValidateCase{"YGenHImperial", commissioned(kProfileY, "1.38.0", "GEN-H", "imperial"), ""},
        ValidateCase{"S", commissioned(kProfileS, "1.37.0", "GEN"), ""},
        ValidateCase{"C", commissioned(kProfileC, "1.17.1", "GEN"), ""},
        ValidateCase{"UnknownProfile", commissioned("deif_agc150_1_38", "1.38.0", "GEN"),
                     "unsupported controller profile"},
        ValidateCase{"ProfileCase", commissioned("DEIF_AGC150_1_38_Y", "1.38.0", "GEN"),
                     "unsupported controller profile"},
        ValidateCase{"UnitsCase", commissioned(kProfileY, "1.38.0", "GEN", "Metric"),
                     "select metric or imperial engineering units"},
        ValidateCase{"UnitsBeforeLength", commissioned(kProfileY, std::string(101, 'x'), "GEN", ""),
                     "select metric or imperial engineering units"},
        ValidateCase{"FirmwareTooLongUncommissioned",
                     uncommissioned(commissioned(kProfileY, std::string(101, '1'), "GEN")),
                     "firmware or variant is too long"},
        ValidateCase{"VariantTooLong", commissioned(kProfileY, "1.38.0", std::string(101, 'G')),
                     "firmware or variant is too long"},
        ValidateCase{"HundredBytesIsNotTooLong",
                     uncommissioned(commissioned(kProfileY, std::string(100, '1'), std::string(100, 'G'))), ""},
        ValidateCase{"UncommissionedAnything", uncommissioned(commissioned(kProfileS, "9", "X", "metric")), ""},
        ValidateCase{"BlankFirmware", commissioned(kProfileY, " \t ", "GEN"),
                     "commissioning requires verified firmware and variant"},
        ValidateCase{"EmptyVariant", commissioned(kProfileS, "1.37.0", ""),
                     "commissioning requires verified firmware and variant"},
        ValidateCase{"YFirmware1381", commissioned(kProfileY, "1.38.1", "GEN"), kYError},
        ValidateCase{"YVariantLowerCase", commissioned(kProfileY, "1.38.0", "gen"), kYError},
        ValidateCase{"YFirmwarePadded", commissioned(kProfileY, " 1.38.0", "GEN"), kYError},
        ValidateCase{"SImperial", commissioned(kProfileS, "1.37.0", "GEN", "imperial"), kSError},
        ValidateCase{"SGenH", commissioned(kProfileS, "1.37.0", "GEN-H"), kSError},
        ValidateCase{"SFirmware", commissioned(kProfileS, "1.38.0", "GEN"), kSError},
        ValidateCase{"CImperial", commissioned(kProfileC, "1.17.1", "GEN", "imperial"), kCError},
        ValidateCase{"CFirmware", commissioned(kProfileC, "1.17.0", "GEN"), kCError}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace sc
