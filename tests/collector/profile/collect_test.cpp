/*
 * Checks acquisition from a controller's registers, and the assignment check before it, against a
 * scripted register reader and a clock moved by hand. A typical case synchronizes the clock, fills
 * in healthy registers, overrides those under test, runs Collect and inspects the Observation and
 * the list of reads. Overrides must follow the healthy values, because a later Set on a register
 * replaces the earlier one. Reads make time pass, so the timestamps also show how many reads took
 * place. Parameterized suites vary one aspect at a time, and golden cases compare whole encoded
 * observations with stored JSON.
 */
#include "collector/profile/collect.h"

#include <chrono>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "protocol/deif_profiles.h"
#include "testing/fake_register_reader.h"

namespace sc {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using Request = testing::FakeRegisterReader::Request;

// Modbus function 04, read input registers. Registers are scripted and requests expected under
// this function, so a read with another one would not match.
constexpr uint8_t kInput = 4;
const Time kStart = Time::FromUnix(1'790'000'000, 500'000'000);  // 2026-09-21T14:13:20.5Z

// Wall and monotonic time under the test's control. Each register read
// advances both by 1 ms unless a test says otherwise.
struct FakeTime {
  Time wall = kStart;
  Duration mono = 0s;
  // Monotonic reading at the last Synchronize. The clock is given the difference from it as the
  // time elapsed since the check.
  Duration monoAtSync = 0s;

  // Moves both clocks by the same amount, so the wall clock shows no jump against the monotonic
  // one. A test that wants a jump changes `wall` alone.
  void Advance(Duration d) {
    wall = wall.Add(d);
    mono += d;
  }
};

// Builds a commissioned assignment that ValidateAssignment accepts for the known profiles. Tests
// break one member at a time, so a rejection can be traced to that member.
Assignment assignmentFor(std::string_view profile) {
  Assignment a;
  a.CollectorID = "collector-1";
  a.Name = "Genset 1";
  a.ConfigRevision = 7;
  a.PollIntervalSeconds = 10;
  Settings& s = a.Settings;
  s.SiteCollectorID = "site-collector-1";
  s.GatewayID = "gateway-1";
  s.Channel = "channel-1";
  s.Host = "192.0.2.10";
  s.Port = 502;
  s.Transport = "modbus_tcp";
  s.UnitID = 1;
  s.Profile = profile;
  // The firmware has to agree with the profile, or a commissioned assignment is rejected as
  // configuration_invalid. A profile other than Y or S gets the core firmware.
  s.Firmware = profile == kProfileY ? "1.38.0" : profile == kProfileS ? "1.37.0" : "1.17.1";
  s.Variant = "GEN";
  s.EngineeringUnits = "metric";
  s.Commissioned = true;
  s.DeviceID = "device-1";
  return a;
}

// The version word a controller of this profile reports, such as 1171 for firmware 1.17.1. The
// lookup result is dereferenced unchecked, so the profile must be a known one.
uint16_t versionOf(std::string_view profile) { return findDEIFProfile(profile)->applicationVersion; }

// Fixture that joins the fake time, the clock and the reader. The clock starts unsynchronized, and
// a test that expects a complete observation must call Synchronize before Run.
class CollectTest : public ::testing::Test {
 protected:
  CollectTest() {
    // Default cost of a read. A test that installs its own callback replaces this one and must
    // advance the time itself if it needs time to pass.
    reader.OnRead([this](const Request&) { time.Advance(1ms); });
  }

  // A check against the server that passes now.
  void Synchronize() {
    // Set before Sync so that the elapsed time counts from this check. Passing the same wall time
    // three times describes a check with no delay and no offset.
    time.monoAtSync = time.mono;
    clock.Sync(time.wall, time.wall, time.wall);
    // A failing ASSERT leaves only this helper, and the calling test goes on with an untrusted
    // clock.
    ASSERT_TRUE(clock.Now().Trusted);
  }

  // A healthy controller: the expected version, positive currents and
  // frequency, no alarms, the engine running.
  void Healthy(std::string_view profile) {
    reader.Set(kInput, 500, {versionOf(profile)});
    // Hundredths of a hertz: 5000 is decoded as 50.0 Hz.
    reader.Set(kInput, 507, {5000});
    reader.Set(kInput, 513, {10, 11, 12});
    // Bit 6 of register 1018 is the running status.
    reader.Set(kInput, 1018, {0x40});
  }

  Observation Run(const Assignment& a) { return Collect(Context::Background(), reader, clock, a); }

  // Declared ahead of the clock and the reader because their callbacks read and change it through
  // `this`.
  FakeTime time;
  // The second callback ignores the time it is given and answers from the monotonic counter, so
  // moving the wall clock back does not change the elapsed time.
  Clock clock{[this] { return time.wall; }, [this](const Time&) { return time.mono - time.monoAtSync; }};
  testing::FakeRegisterReader reader;
};

TEST_F(CollectTest, HealthyControllerGivesCompleteObservation) {
  Synchronize();
  Healthy(kProfileY);
  const Observation obs = Run(assignmentFor(kProfileY));
  EXPECT_TRUE(obs.Complete);
  EXPECT_EQ(obs.ErrorCode, "");
  EXPECT_TRUE(obs.ClockSynchronized);
  EXPECT_TRUE(obs.Data.Online);
  // The pattern is that of a random (version 4) UUID: the third group starts with 4 and the fourth
  // with 8, 9, a or b.
  EXPECT_TRUE(std::regex_match(obs.ID, std::regex("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$")))
      << obs.ID;
  // This second run proves that IDs differ. It also doubles the request list, hence the factor 2
  // below.
  EXPECT_NE(Run(assignmentFor(kProfileY)).ID, obs.ID);
  // One read for the version and one per span of the plan, all function 04.
  const auto requests = reader.Requests();
  const std::vector<span> plan = readPlan("GEN");
  // ASSERT, because the indexing below relies on the list being this long.
  ASSERT_EQ(requests.size(), 2 * (1 + plan.size()));
  EXPECT_EQ(requests[0], (Request{kInput, 500, 1}));
  for (size_t i = 0; i < plan.size(); ++i)
    EXPECT_EQ(requests[1 + i], (Request{kInput, plan[i].address, plan[i].count}));
  EXPECT_EQ(*obs.AcquisitionStartedAt, kStart);
  // Each read costs 1 ms, the version read included, so the end time is the start plus 1 ms for
  // each span and one more.
  EXPECT_EQ(obs.AcquiredAt, kStart.Add(1ms * (1 + plan.size())));
}

// ---- assignment check --------------------------------------------------

struct AssignmentCase {
  std::string name;
  // Applied to a valid assignment for profile Y, so the case states only its difference from a
  // valid one.
  std::function<void(Assignment&)> change;
  std::string code;  // empty: valid
};

class ValidateAssignmentTest : public ::testing::TestWithParam<AssignmentCase> {};

TEST_P(ValidateAssignmentTest, Check) {
  Assignment a = assignmentFor(kProfileY);
  GetParam().change(a);
  const Status st = ValidateAssignment(a);
  if (GetParam().code.empty()) {
    EXPECT_TRUE(st.has_value()) << st.error().text();
  } else {
    // ASSERT, because a status that holds a value has no error to read on the next line.
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().text(), GetParam().code);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ValidateAssignmentTest,
    ::testing::Values(
        AssignmentCase{"Valid", [](Assignment&) {}, ""},
        AssignmentCase{"RtuOverTcp", [](Assignment& a) { a.Settings.Transport = "rtu_over_tcp"; }, ""},
        AssignmentCase{"Limits",
                       [](Assignment& a) {
                         // Revision 1 is the lowest accepted value; the other three are the
                         // highest. The cases with 86401, 65536 and 248 go one past them and are
                         // rejected.
                         a.ConfigRevision = 1;
                         a.PollIntervalSeconds = 86400;
                         a.Settings.Port = 65535;
                         a.Settings.UnitID = 247;
                       },
                       ""},
        AssignmentCase{"NoCollectorID", [](Assignment& a) { a.CollectorID = ""; }, "configuration_invalid"},
        AssignmentCase{"RevisionZero", [](Assignment& a) { a.ConfigRevision = 0; }, "configuration_invalid"},
        AssignmentCase{"IntervalZero", [](Assignment& a) { a.PollIntervalSeconds = 0; }, "configuration_invalid"},
        AssignmentCase{"IntervalOverADay", [](Assignment& a) { a.PollIntervalSeconds = 86401; },
                       "configuration_invalid"},
        AssignmentCase{"Archived", [](Assignment& a) { a.Archived = true; }, "configuration_invalid"},
        AssignmentCase{"NoHost", [](Assignment& a) { a.Settings.Host = ""; }, "configuration_invalid"},
        AssignmentCase{"PortZero", [](Assignment& a) { a.Settings.Port = 0; }, "configuration_invalid"},
        AssignmentCase{"PortTooHigh", [](Assignment& a) { a.Settings.Port = 65536; }, "configuration_invalid"},
        AssignmentCase{"UnitZero", [](Assignment& a) { a.Settings.UnitID = 0; }, "configuration_invalid"},
        AssignmentCase{"Unit248", [](Assignment& a) { a.Settings.UnitID = 248; }, "configuration_invalid"},
        AssignmentCase{"NoGateway", [](Assignment& a) { a.Settings.GatewayID = ""; }, "configuration_invalid"},
        AssignmentCase{"NoChannel", [](Assignment& a) { a.Settings.Channel = ""; }, "configuration_invalid"},
        AssignmentCase{"NoDevice", [](Assignment& a) { a.Settings.DeviceID = ""; }, "configuration_invalid"},
        AssignmentCase{"ImplicitFraming", [](Assignment& a) { a.Settings.Transport = "tcp"; },
                       "configuration_invalid"},
        AssignmentCase{"ArchivedAndUncommissioned",
                       [](Assignment& a) {
                         // Both faults are present, and the archived one decides:
                         // configuration_invalid is reported rather than not_commissioned.
                         a.Archived = true;
                         a.Settings.Commissioned = false;
                       },
                       "configuration_invalid"},
        AssignmentCase{"Uncommissioned", [](Assignment& a) { a.Settings.Commissioned = false; }, "not_commissioned"},
        AssignmentCase{"UncommissionedUnknownProfile",
                       [](Assignment& a) {
                         // Commissioning is judged before the profile, so an unfinished setup is
                         // reported as not_commissioned even when its profile is unknown. The same
                         // profile on a commissioned assignment gives configuration_invalid.
                         a.Settings.Commissioned = false;
                         a.Settings.Profile = "other";
                       },
                       "not_commissioned"},
        AssignmentCase{"CommissionedWrongFirmware", [](Assignment& a) { a.Settings.Firmware = "1.38.1"; },
                       "configuration_invalid"},
        AssignmentCase{"CommissionedUnknownProfile", [](Assignment& a) { a.Settings.Profile = "other"; },
                       "configuration_invalid"}),
    [](const auto& info) { return info.param.name; });

TEST_F(CollectTest, RejectedAssignmentIsNotReadAndNotFinished) {
  Synchronize();
  Assignment archived = assignmentFor(kProfileS);
  archived.Archived = true;
  Assignment uncommissioned = assignmentFor(kProfileS);
  uncommissioned.Settings.Commissioned = false;
  // A full second for each read makes even a single unwanted read visible as a gap between start
  // and end time.
  reader.OnRead([this](const Request&) { time.Advance(1s); });

  for (const auto& [a, code] : {std::pair{archived, "configuration_invalid"},
                                std::pair{uncommissioned, "not_commissioned"}}) {
    const Observation obs = Run(a);
    EXPECT_EQ(obs.ErrorCode, code);
    EXPECT_FALSE(obs.Complete);
    EXPECT_EQ(obs.AcquiredAt, *obs.AcquisitionStartedAt);
    EXPECT_TRUE(obs.ClockSynchronized);
    // A rejected assignment still yields an observation that names its profile, collector and
    // device, so the failure can be attributed.
    EXPECT_EQ(obs.Data.ProfileID, "deif_agc150_1_37_site");
    EXPECT_EQ(obs.Data.Status, "unknown");
    EXPECT_EQ(obs.CollectorID, "collector-1");
    EXPECT_EQ(obs.ConfigRevision, 7);
    EXPECT_EQ(obs.Data.DeviceID, "device-1");
    EXPECT_EQ(obs.Data.DeviceName, "Genset 1");
    // Empty alarms and metrics are encoded as [] and {}, not as null. Matching the end of the text
    // also shows that no optional member follows the metrics.
    EXPECT_THAT(json::Encode(obs.Data),
                ::testing::EndsWith(R"("online":false,"running":false,"status":"unknown","alarm_count":0,)"
                                    R"("alarms":[],"metrics":{}})"));
  }
  EXPECT_TRUE(reader.Requests().empty());
}

// ---- application version -------------------------------------------------

struct VersionCase {
  std::string name;
  std::string_view profile;
  uint16_t reported;
  std::string code;
  // Empty when the reported version must not appear in the observation, as in the profile Y cases.
  std::optional<uint16_t> reportedField;
  // Profile expected in the observation. S and C keep theirs on a mismatch, while Y is reported
  // with an empty one.
  std::string profileID;
};

class VersionTest : public CollectTest, public ::testing::WithParamInterface<VersionCase> {};

TEST_P(VersionTest, MismatchEndsAcquisition) {
  const VersionCase& c = GetParam();
  Synchronize();
  Healthy(c.profile);
  // Replaces the matching version that Healthy has just set; the other registers stay healthy, so
  // the version alone ends the acquisition.
  reader.Set(kInput, 500, {c.reported});
  const Observation obs = Run(assignmentFor(c.profile));
  EXPECT_EQ(obs.ErrorCode, c.code);
  EXPECT_EQ(obs.Data.ReportedApplicationVersion, c.reportedField);
  EXPECT_EQ(obs.Data.ProfileID, c.profileID);
  EXPECT_FALSE(obs.Data.Online);
  EXPECT_FALSE(obs.Complete);
  EXPECT_TRUE(obs.Data.Metrics.empty());
  EXPECT_EQ(reader.Requests().size(), 1u);
  EXPECT_EQ(obs.AcquiredAt, kStart.Add(1ms));  // finished after the one read
}

INSTANTIATE_TEST_SUITE_P(
    Profiles, VersionTest,
    ::testing::Values(VersionCase{"SiteReports1380", kProfileS, 1380, "firmware_mismatch", 1380, std::string(kProfileS)},
                      VersionCase{"CoreReports1370", kProfileC, 1370, "firmware_mismatch", 1370, std::string(kProfileC)},
                      VersionCase{"YReports1370", kProfileY, 1370, "configuration_invalid", std::nullopt, ""},
                      VersionCase{"YReportsZero", kProfileY, 0, "configuration_invalid", std::nullopt, ""}),
    [](const auto& info) { return info.param.name; });

TEST_F(CollectTest, ReportedVersionIsKeptOnSuccess) {
  Synchronize();
  Healthy(kProfileC);
  const Observation obs = Run(assignmentFor(kProfileC));
  EXPECT_EQ(obs.Data.ReportedApplicationVersion, 1171);
  EXPECT_EQ(obs.ErrorCode, "");
}

// ---- read failures -------------------------------------------------------

TEST_F(CollectTest, VersionReadFailures) {
  Synchronize();
  Healthy(kProfileS);
  reader.FailSpan(kInput, 500, Error::New("Modbus exception 2"));
  EXPECT_EQ(Run(assignmentFor(kProfileS)).ErrorCode, "read_failed");

  // A separate reader keeps the failure set on register 500 above out of this case. An answer with
  // 0 registers is a protocol_error, whereas a read that returns an error is read_failed.
  testing::FakeRegisterReader shortReader;
  shortReader.Set(kInput, 500, {1370});
  shortReader.ShortSpan(kInput, 500, 0);
  const Observation obs = Collect(Context::Background(), shortReader, clock, assignmentFor(kProfileS));
  EXPECT_EQ(obs.ErrorCode, "protocol_error");
  EXPECT_FALSE(obs.Data.ReportedApplicationVersion.has_value());
}

// The span at 501 is read successfully before the one at 513 fails, yet no metrics are reported: a
// partial acquisition is dropped as a whole, and the spans behind the failure are not requested.
TEST_F(CollectTest, SecondSpanFailingEndsAcquisition) {
  Synchronize();
  Healthy(kProfileY);
  reader.FailSpan(kInput, 513, Error::New("read tcp: connection reset by peer"));
  const Observation obs = Run(assignmentFor(kProfileY));
  EXPECT_EQ(obs.ErrorCode, "read_failed");
  EXPECT_FALSE(obs.Data.Online);
  EXPECT_FALSE(obs.Complete);
  EXPECT_TRUE(obs.ClockSynchronized);
  EXPECT_THAT(json::Encode(obs.Data), ::testing::EndsWith(R"("metrics":{}})"));
  // No value, rather than false: the alarm registers were not decoded, so nothing is claimed about
  // them.
  EXPECT_FALSE(obs.Data.AlarmStateComplete.has_value());
  EXPECT_THAT(reader.Requests(),
              ElementsAre(Request{kInput, 500, 1}, Request{kInput, 501, 7}, Request{kInput, 513, 7}));
  // Version, 501 and the failing read at 513 take 1 ms each; a failed read costs time too.
  EXPECT_EQ(obs.AcquiredAt, kStart.Add(3ms));
}

TEST_F(CollectTest, ShortSpanIsAProtocolError) {
  Synchronize();
  Healthy(kProfileC);
  // The reader answers the span at 796 with 7 registers, fewer than were asked for.
  reader.ShortSpan(kInput, 796, 7);
  const Observation obs = Run(assignmentFor(kProfileC));
  EXPECT_EQ(obs.ErrorCode, "protocol_error");
  EXPECT_FALSE(obs.Data.Online);
  EXPECT_EQ(reader.Requests().size(), 4u);  // version, 501, 554, 796
}

TEST_F(CollectTest, EndedContextFailsTheReadItInterrupts) {
  Synchronize();
  Healthy(kProfileY);
  auto [ctx, cancel] = WithCancel(Context::Background());
  // Cancels while the read at 1000 is under way. That read counts as failed, and its being the
  // last request shows that the loop stops there.
  reader.OnRead([&](const Request& r) {
    if (r.address == 1000) cancel();
  });
  const Observation obs = Collect(ctx, reader, clock, assignmentFor(kProfileY));
  EXPECT_EQ(obs.ErrorCode, "read_failed");
  EXPECT_EQ(reader.Requests().back().address, 1000);
}

// ---- decoding ------------------------------------------------------------

TEST_F(CollectTest, ValidityBitGatesMetric) {
  Synchronize();
  Healthy(kProfileY);
  reader.Set(kInput, 26000, {1500, 90});
  reader.Set(kInput, 26900, {0x4000});  // bit 14 (water temperature) only
  const Observation obs = Run(assignmentFor(kProfileY));
  EXPECT_EQ(obs.Data.Metrics.at("engine_rpm"), std::nullopt);
  EXPECT_EQ(obs.Data.Metrics.at("water_temp_c"), 90.0);
  EXPECT_EQ(obs.Data.Metrics.at("oil_pressure_kpa"), std::nullopt);
  EXPECT_EQ(obs.Data.Metrics.at("frequency_hz"), 50.0);
  EXPECT_TRUE(obs.Complete);
}

// Pairs are joined high word first: 0xFFFF, 0xFFFE is -2 as a signed value, and 0x0001, 0x0000 is
// 65536. A single 0xFFF6 is -10 where the register is signed, while the engine speed takes 0xFFFF
// as 65535.
TEST_F(CollectTest, SignedAndUnsignedWords) {
  Synchronize();
  Healthy(kProfileY);
  reader.Set(kInput, 536, {0xFFFF, 0xFFFE});  // signed 32-bit, high word first
  reader.Set(kInput, 554, {0x0001, 0x0000});
  reader.Set(kInput, 523, {0xFFF6});
  reader.Set(kInput, 26000, {0xFFFF});  // unsigned
  // Bit 15 marks the engine speed valid; without it the metric would have no value.
  reader.Set(kInput, 26900, {0x8000});
  const Observation obs = Run(assignmentFor(kProfileY));
  EXPECT_EQ(obs.Data.Metrics.at("accumulated_energy_kwh"), -2.0);
  EXPECT_EQ(obs.Data.Metrics.at("engine_hours"), 65536.0);
  EXPECT_EQ(obs.Data.Metrics.at("reactive_power_kvar"), -10.0);
  EXPECT_EQ(obs.Data.Metrics.at("engine_rpm"), 65535.0);
}

struct UnitsCase {
  std::string name;
  std::string units;
  std::string metricName;
  uint16_t address;
  uint16_t raw;
  // Word for register 26900 with just the bit of `address` set, which is 0x8000 shifted right by
  // address - 26000: 26004 gives 0x0800 and 26008 gives 0x0080.
  uint16_t validity;
  double want;
};

class UnitsTest : public CollectTest, public ::testing::WithParamInterface<UnitsCase> {};

TEST_P(UnitsTest, Conversion) {
  const UnitsCase& c = GetParam();
  Synchronize();
  Healthy(kProfileY);
  reader.Set(kInput, c.address, {c.raw});
  reader.Set(kInput, 26900, {c.validity});
  Assignment a = assignmentFor(kProfileY);
  a.Settings.EngineeringUnits = c.units;
  // Compared exactly, without a tolerance, so reordering the arithmetic of a conversion can break
  // a case through rounding alone.
  EXPECT_EQ(Run(a).Data.Metrics.at(c.metricName), c.want);
}

// Imperial temperatures become Celsius: 212 F is (212 - 32) * 5 / 9 = 100, and 1940 is first
// scaled to 194.0 F, which is 90. Raw imperial oil pressure is in hundredths of a psi, so 100 is 1
// psi or about 6.89 kPa. Raw metric pressure is in hundredths of a bar, so 350 is 3.5 bar or 350
// kPa. A percentage is scaled but has no unit to convert.
INSTANTIATE_TEST_SUITE_P(
    Units, UnitsTest,
    ::testing::Values(
        UnitsCase{"ImperialWaterTemp212F", "imperial", "water_temp_c", 26001, 212, 0x4000, 100.0},
        UnitsCase{"MetricWaterTempUnchanged", "metric", "water_temp_c", 26001, 212, 0x4000, 212.0},
        UnitsCase{"MetricOilPressureBar", "metric", "oil_pressure_kpa", 26002, 350, 0x2000, 350.0},
        UnitsCase{"ImperialOilPressurePsi", "imperial", "oil_pressure_kpa", 26002, 100, 0x2000, 6.894757293168},
        UnitsCase{"ImperialOilTempScaled", "imperial", "oil_temp_c", 26004, 1940, 0x0800, 90.0},
        UnitsCase{"ImperialCoolantLevelUnconverted", "imperial", "coolant_level_percent", 26008, 875, 0x0080,
                  87.5}),
    [](const auto& info) { return info.param.name; });

TEST_F(CollectTest, RunningStatusBit) {
  Synchronize();
  Healthy(kProfileS);
  reader.Set(kInput, 1018, {0xFFBF});  // every bit but 6
  Observation obs = Run(assignmentFor(kProfileS));
  EXPECT_FALSE(obs.Data.Running);
  EXPECT_EQ(obs.Data.Status, "stopped");
  reader.Set(kInput, 1018, {0x0040});
  obs = Run(assignmentFor(kProfileS));
  EXPECT_TRUE(obs.Data.Running);
  EXPECT_EQ(obs.Data.Status, "running");
}

// The registers are the same in both runs on profile Y, and the variant alone decides which bits
// become flags. The two bits of 0x8001 give the two flags common to both lists.
TEST_F(CollectTest, AlarmFlagsFollowTheVariant) {
  Synchronize();
  Healthy(kProfileY);
  reader.Set(kInput, 1002, {0x3000});      // bits 12, 13: GEN only
  reader.Set(kInput, 1057, {0x0200});      // bit 9: GEN-H only
  reader.Set(kInput, 1326, {0x0001});      // GEN-H only
  reader.Set(kInput, 1000, {0x8001});      // both variants
  Assignment a = assignmentFor(kProfileY);
  EXPECT_THAT(Run(a).Data.AlarmFlags,
              ElementsAre("G -P> 1", "G U< 3", "Unbalance curr. 1", "Unbalance volt."));
  a.Settings.Variant = "GEN-H";
  EXPECT_THAT(Run(a).Data.AlarmFlags, ElementsAre("G -P> 1", "G U< 3", "Fail class: PV shutdown (Hybrid only)",
                                                  "Hybrid only: PV running status"));
  // The older profiles report no alarm flags.
  reader.Set(kInput, 500, {1370});
  // Register 500 was changed to 1370 to suit this profile. Otherwise the run would end at the
  // version check and the list would be empty for the wrong reason.
  EXPECT_TRUE(Run(assignmentFor(kProfileS)).Data.AlarmFlags.empty());
}

struct AlarmCase {
  std::string name;
  std::string_view profile;
  std::vector<uint16_t> list;  // from register 28000
  uint16_t count;              // register 558
  // Expected IDs in list order, with zero entries and repeats left out.
  std::vector<uint16_t> raw;
  // For the core profile this is the controller's own count, 3 in the case with two IDs. For Y it
  // is the number of IDs found, 0 in the case where the controller counts 2.
  int alarmCount;
  // False when the count and the list disagree, when an ID is repeated, or when all 100 entries
  // are used.
  bool complete;
};

class AlarmListTest : public CollectTest, public ::testing::WithParamInterface<AlarmCase> {};

TEST_P(AlarmListTest, Decode) {
  const AlarmCase& c = GetParam();
  Synchronize();
  Healthy(c.profile);
  reader.Set(kInput, 28000, c.list);
  reader.Set(kInput, 558, {c.count});
  const Observation obs = Run(assignmentFor(c.profile));
  EXPECT_EQ(obs.Data.RawAlarmIDs, c.raw);
  // ASSERT, because the loop indexes Alarms by the positions of the expected IDs.
  ASSERT_EQ(obs.Data.Alarms.size(), c.raw.size());
  for (size_t i = 0; i < c.raw.size(); ++i)
    EXPECT_EQ(obs.Data.Alarms[i], "DEIF alarm address " + std::to_string(c.raw[i]));
  EXPECT_EQ(obs.Data.AlarmCount, c.alarmCount);
  EXPECT_EQ(obs.Data.AlarmStateComplete, c.complete);
  EXPECT_EQ(obs.Complete, c.complete);
  EXPECT_EQ(obs.ErrorCode, c.complete ? "" : "decode_error");
}

// Gives 1001 to 1000 + n. The IDs must be distinct and not zero, since a repeat makes the list
// incomplete and a zero is skipped.
std::vector<uint16_t> distinctIDs(int n) {
  std::vector<uint16_t> ids;
  for (int i = 1; i <= n; ++i) ids.push_back(static_cast<uint16_t>(1000 + i));
  return ids;
}

// The last two cases mark the boundary: 100 IDs fill the list, so more alarms could exist beyond
// it, while 99 leave a free entry that shows the end. In the repeated case the count of 1 agrees
// with the one distinct ID, and the repeat alone makes the state incomplete.
INSTANTIATE_TEST_SUITE_P(
    Cases, AlarmListTest,
    ::testing::Values(
        AlarmCase{"NoAlarms", kProfileY, {}, 0, {}, 0, true},
        AlarmCase{"RepeatedID", kProfileY, {7, 0, 7}, 1, {7}, 1, false},
        AlarmCase{"CountWithoutIDs", kProfileY, {}, 2, {}, 0, false},
        AlarmCase{"GapsSkipped", kProfileY, {0, 0, 65535, 0, 12}, 2, {65535, 12}, 2, true},
        AlarmCase{"CoreProfileReportsControllerCount", kProfileC, {5, 6}, 3, {5, 6}, 3, false},
        AlarmCase{"SiteProfileCountAgrees", kProfileS, {5, 6}, 2, {5, 6}, 2, true},
        AlarmCase{"FullListMayHideMore", kProfileY, distinctIDs(100), 100, distinctIDs(100), 100, false},
        AlarmCase{"NinetyNineIsComplete", kProfileY, distinctIDs(99), 99, distinctIDs(99), 99, true}),
    [](const auto& info) { return info.param.name; });

struct CoreValueCase {
  std::string name;
  uint16_t address;
  uint16_t raw;
};

class CoreValueTest : public CollectTest, public ::testing::WithParamInterface<CoreValueCase> {};

TEST_P(CoreValueTest, NegativeValueIsADecodeError) {
  Healthy(kProfileY);  // clock not synchronized: decode_error still wins
  reader.Set(kInput, GetParam().address, {GetParam().raw});
  const Observation obs = Run(assignmentFor(kProfileY));
  EXPECT_FALSE(obs.Complete);
  EXPECT_EQ(obs.ErrorCode, "decode_error");
  // The alarm list is in order, so the error comes from the negative current or frequency.
  EXPECT_EQ(obs.Data.AlarmStateComplete, true);
}

// Raw words read as signed: 0xFFFF is -1, 0xFFFE is -2 and 0x8000 is -32768, the lowest value a
// word can hold.
INSTANTIATE_TEST_SUITE_P(Values, CoreValueTest,
                         ::testing::Values(CoreValueCase{"PhaseA", 513, 0xFFFF}, CoreValueCase{"PhaseB", 514, 0x8000},
                                           CoreValueCase{"PhaseC", 515, 0xFFFE},
                                           CoreValueCase{"Frequency", 507, 0xFFFF}),
                         [](const auto& info) { return info.param.name; });

TEST_F(CollectTest, NegativePhaseCurrentWithTrustedClock) {
  Synchronize();
  Healthy(kProfileS);
  reader.Set(kInput, 514, {0xFFFF});
  const Observation obs = Run(assignmentFor(kProfileS));
  // The negative value is still reported as a metric; it makes the observation incomplete but is
  // not removed.
  EXPECT_EQ(obs.Data.Metrics.at("phase_b_amps"), -1.0);
  EXPECT_FALSE(obs.Complete);
  EXPECT_TRUE(obs.ClockSynchronized);
  EXPECT_EQ(obs.ErrorCode, "decode_error");
}

// Zero is the boundary of the negative check: a generator without load gives a complete
// observation.
TEST_F(CollectTest, ZeroCurrentIsComplete) {
  Synchronize();
  Healthy(kProfileC);
  reader.Set(kInput, 513, {0, 0, 0});
  EXPECT_TRUE(Run(assignmentFor(kProfileC)).Complete);
}

// Without Synchronize the clock is not trusted. The registers are still read and decoded, and only
// completeness and the error code suffer.
TEST_F(CollectTest, UntrustedClockIsClockUnsynchronized) {
  Healthy(kProfileY);
  const Observation obs = Run(assignmentFor(kProfileY));
  EXPECT_FALSE(obs.ClockSynchronized);
  EXPECT_FALSE(obs.Complete);
  EXPECT_EQ(obs.ErrorCode, "clock_unsynchronized");
  EXPECT_EQ(obs.Data.AlarmStateComplete, true);
}

TEST_F(CollectTest, ClockSetBackDuringAcquisition) {
  Synchronize();
  Healthy(kProfileC);
  // At the last read the wall clock is set back by 1.5 s while the monotonic
  // clock runs on: within the tolerated jump, but the acquisition would end
  // before it began.
  reader.OnRead([this](const Request& r) {
    // Repeats the default step, which this callback replaces.
    time.Advance(1ms);
    if (r.address == 28000) time.wall = time.wall.Add(-1500ms);
  });
  const Observation obs = Run(assignmentFor(kProfileC));
  EXPECT_TRUE(obs.AcquiredAt.Before(*obs.AcquisitionStartedAt));
  EXPECT_FALSE(obs.ClockSynchronized);
  EXPECT_FALSE(obs.Complete);
  EXPECT_EQ(obs.ErrorCode, "clock_unsynchronized");
  // The clock itself loses its synchronization, not just this observation, so the effect outlasts
  // the acquisition.
  const ClockStatus status = clock.Status();
  EXPECT_FALSE(status.Synchronized);
  EXPECT_EQ(status.Reason, "clock_changed");
}

// ---- golden observations -------------------------------------------------

std::string readGolden(const std::string& name) {
  // A file that cannot be opened gives an empty text, so the comparison fails instead of the
  // helper.
  std::ifstream in(std::string(SC_SOURCE_DIR) + "/tests/collector/profile/golden/" + name);
  std::stringstream ss;
  ss << in.rdbuf();
  std::string text = ss.str();
  // Drops one final newline, which the file may have but the encoded observation does not.
  if (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

// Stands in for the random ID, which would otherwise make each encoded observation differ from its
// file.
constexpr std::string_view kGoldenID = "5f0c2a9e-3b7d-4c1a-8e6f-0a1b2c3d4e5f";

struct GoldenCase {
  std::string name;
  std::string_view profile;
  std::string variant;
  std::string units;
  bool synchronized;
  // Fills the reader from nothing. Healthy is not called for golden cases, so the function must
  // also set the version in register 500.
  std::function<void(testing::FakeRegisterReader&)> registers;
  std::string file;
};

class GoldenTest : public CollectTest, public ::testing::WithParamInterface<GoldenCase> {};

TEST_P(GoldenTest, ObservationJSON) {
  const GoldenCase& c = GetParam();
  if (c.synchronized) Synchronize();
  c.registers(reader);
  Assignment a = assignmentFor(c.profile);
  // The case name goes into the collector ID, the name and the device ID, so renaming a case
  // changes the JSON it must match.
  a.CollectorID = "collector-" + c.name;
  a.Name = "Genset " + c.name;
  a.Settings.DeviceID = "device-" + c.name;
  a.Settings.Variant = c.variant;
  a.Settings.EngineeringUnits = c.units;
  Observation obs = Run(a);
  // Checked before the ID is overwritten, since afterwards a missing one would go unnoticed.
  ASSERT_EQ(obs.ID.size(), 36u);
  obs.ID = kGoldenID;
  EXPECT_EQ(json::Encode(obs), readGolden(c.file));
}

void goldenY(testing::FakeRegisterReader& r) {
  r.Set(kInput, 500, {1380});
  r.Set(kInput, 501, {400, 401, 399, 231, 232, 230, 4998});   // volts, 49.98 Hz
  r.Set(kInput, 513, {120, 118, 121, 25, 26, 24, 75});       // amps, kW
  r.Set(kInput, 523, {0xFFF6});                              // -10 kvar
  r.Set(kInput, 527, {78});
  r.Set(kInput, 536, {0x0001, 0x86A0, 96});                  // 100000 kWh, PF 0.96
  r.Set(kInput, 554, {0, 1234});
  r.Set(kInput, 558, {2, 0, 0});
  r.Set(kInput, 566, {57, 245});                             // starts, 24.5 V
  r.Set(kInput, 1000, {0x0008});                             // "G I> 1"
  // Set although the case runs as GEN-H, so these bits must not show up among its alarm flags.
  r.Set(kInput, 1002, {0x3000});                             // GEN-only bits
  r.Set(kInput, 1018, {0x0040});                             // running
  r.Set(kInput, 1024, {0x0001});                             // "ECU alarm bit  1"
  r.Set(kInput, 1057, {0x0200});                             // PV shutdown, GEN-H only
  r.Set(kInput, 1326, {0x0001});                             // PV running, GEN-H only
  r.Set(kInput, 26000, {1500, 185, 5000});                   // rpm, 185 F, 50 psi
  r.Set(kInput, 26004, {1940, 104, 150, 77, 875, 123});      // 194.0 F, 104 F, turbo, 77 F, 87.5 %, 12.3 l/h
  r.Set(kInput, 26015, {64});
  r.Set(kInput, 26017, {2120});                              // 212.0 F
  r.Set(kInput, 26022, {300});                               // 3.00 psi
  r.Set(kInput, 26025, {200});                               // validity clear
  // The first word covers 26000 to 26015 and the second starts at 26016. 0xFDFF clears bit 9, the
  // turbo value at 26006; 0x4200 sets bits 14 and 9, for 26017 and 26022, which leaves 26025
  // invalid.
  r.Set(kInput, 26900, {0xFDFF, 0x4200});                    // turbo and coolant pressure invalid
  // Two IDs around a gap, in agreement with the count of 2 in register 558.
  r.Set(kInput, 28000, {1031, 0, 2045});
}

void goldenS(testing::FakeRegisterReader& r) {
  r.Set(kInput, 500, {1370});
  r.Set(kInput, 501, {400, 401, 399, 231, 232, 230, 5002});
  r.Set(kInput, 513, {100, 101, 102, 20, 21, 22, 63});
  r.Set(kInput, 523, {5});
  r.Set(kInput, 527, {65});
  // The words for 536 and 537 are 0x0000 and 0x3039, together 12345. The last word, for 538, is
  // 0xFFA0 or -96 as a signed value, against 96 in goldenY.
  r.Set(kInput, 530, {0, 500, 0x0001, 0x0000, 0xFFFF, 0xFFFF, 0x0000, 0x3039, 0xFFA0});
  // The first two words form 131072. The fifth lands on register 558 and counts one alarm,
  // matching the single ID 3005 at the end.
  r.Set(kInput, 554, {0x0002, 0x0000, 0, 42, 1, 0, 0, 15, 3, 250, 12, 0, 77, 240});
  r.Set(kInput, 760, {33});
  r.Set(kInput, 796, {0, 1000, 0, 200, 0, 50, 0, 7});
  r.Set(kInput, 822, {70, 7});
  r.Set(kInput, 1018, {0x0000});
  r.Set(kInput, 26000, {0, 853, 412, 0, 0, 402, 150, 25});
  r.Set(kInput, 26016, {120, 905, 0, 0, 0, 241});
  // In the same bit order, 0xE600 marks 26000 to 26002, 26005 and 26006 valid, and 0xC400 marks
  // 26016, 26017 and 26021. The 25 in 26007 therefore has no validity bit.
  r.Set(kInput, 26900, {0xE600, 0xC400});
  r.Set(kInput, 28000, {0, 3005});
}

void goldenC(testing::FakeRegisterReader& r) {
  r.Set(kInput, 500, {1171});
  r.Set(kInput, 501, {415, 416, 414, 240, 239, 241, 6000});
  // Phase B carries no current, which is allowed: zero is not negative.
  r.Set(kInput, 513, {50, 0, 49, 10, 0, 9, 19});
  r.Set(kInput, 527, {20});
  // The words for 536 and 537 form 0x7FFFFFFF, or 2147483647, the largest signed 32-bit value.
  r.Set(kInput, 530, {0, 0, 0, 1, 0, 0, 0x7FFF, 0xFFFF, 100});
  r.Set(kInput, 554, {0, 99, 0, 9, 0, 0, 0, 0, 0, 5, 0, 0, 3, 131});
  r.Set(kInput, 760, {44});  // not in the core plan
  r.Set(kInput, 796, {0, 1, 0, 0, 0, 0, 0, 0});
  r.Set(kInput, 822, {3, 0});
  // Bit 0 is set beside the running bit 6; the running state depends on bit 6 alone.
  r.Set(kInput, 1018, {0x0041});
  r.Set(kInput, 26000, {1800, 185});  // only 26000 is read
  r.Set(kInput, 26900, {0x8000, 0xFFFF});
}

// Profile C runs with an unsynchronized clock, so its file holds an incomplete observation. Y is
// the one case with the GEN-H variant and imperial units.
INSTANTIATE_TEST_SUITE_P(
    Profiles, GoldenTest,
    ::testing::Values(GoldenCase{"y", kProfileY, "GEN-H", "imperial", true, goldenY, "y_gen_h_imperial.json"},
                      GoldenCase{"s", kProfileS, "GEN", "metric", true, goldenS, "s_metric.json"},
                      GoldenCase{"c", kProfileC, "GEN", "metric", false, goldenC, "c_unsynchronized.json"}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace sc
