/*
 * Pins the JSON form of observations, configurations and timing records, and the figures that
 * MeasureCollection derives from a timing history. The encoding tests compare whole strings, so
 * member order, omitted members, nulls and escapes are all part of what they fix. The measuring
 * cases build histories from millisecond offsets, newest first, and check duration, interval,
 * sample count and the slower flag together.
 */
#include "protocol/telemetry.h"

#include <gtest/gtest.h>

namespace sc {
namespace {

// Takes the parsed value directly, so the text must be a valid RFC 3339 time.
Time At(const char* text) { return ParseRFC3339(text).value(); }

TEST(ObservationJSONTest, FailedReadWithoutAlarms) {
  Observation o;
  o.ID = "0b7f5d4e-3c2a-4f1e-9d8c-7b6a5f4e3d2c";
  o.CollectorID = "c-1";
  o.ConfigRevision = 3;
  o.AcquisitionStartedAt = At("2026-12-15T11:00:00.25Z");
  o.AcquiredAt = At("2026-12-15T11:00:01.5Z");
  o.ClockSynchronized = true;
  o.ErrorCode = "read_failed";
  o.Data.DeviceID = "dev-1";
  o.Data.DeviceName = "Genset <1> & 2";
  // The names are given out of order and come out sorted. A metric without a value is written as
  // null, not left out, so a reader can tell that it was expected.
  o.Data.Metrics = {{"voltage_l1_n", std::nullopt}, {"frequency", 50.01}};
  EXPECT_EQ(json::Encode(o),
            R"({"id":"0b7f5d4e-3c2a-4f1e-9d8c-7b6a5f4e3d2c","collector_id":"c-1","config_revision":3,)"
            R"("acquisition_sequence":0,"acquisition_started_at":"2026-12-15T11:00:00.25Z",)"
            R"("acquired_at":"2026-12-15T11:00:01.5Z","clock_synchronized":true,"complete":false,)"
            R"("error_code":"read_failed","data":{"device_id":"dev-1","device_name":"Genset \u003c1\u003e \u0026 2",)"
            R"("online":false,"running":false,"status":"unknown","alarm_count":0,"alarms":[],)"
            R"("metrics":{"frequency":50.01,"voltage_l1_n":null}}})");
}

TEST(ObservationJSONTest, DecodedAlarmMembersAppearWhenSet) {
  GeneratorData d;
  d.ProfileID = "deif_agc150_1_37_site";
  d.ReportedApplicationVersion = 0;  // a present zero reference is still written
  // False is written here although the member was absent in the previous test, so unset and false
  // are different states.
  d.AlarmStateComplete = false;
  d.Alarms = {"DEIF alarm address 1000"};
  d.AlarmCount = 1;
  d.RawAlarmIDs = {1000};
  d.AlarmFlags = {"overspeed"};
  EXPECT_EQ(json::Encode(d),
            R"({"device_id":"","device_name":"","profile_id":"deif_agc150_1_37_site",)"
            R"("reported_application_version":0,"online":false,"running":false,"status":"unknown",)"
            R"("alarm_count":1,"alarms":["DEIF alarm address 1000"],"alarm_state_complete":false,)"
            R"("raw_alarm_ids":[1000],"alarm_flags":["overspeed"],"metrics":{}})");
}

TEST(ConfigurationJSONTest, RoundTripAndOmission) {
  const std::string text =
      R"({"poll_interval_seconds":10,"capabilities":["site-polling-v1"],"protocol_version":2,)"
      R"("site_collector_id":"sc-1","server_time":"2026-12-15T11:00:00+01:00","assignments":[{"collector_id":"a",)"
      R"("name":"G1","config_revision":1,"poll_interval_seconds":10,"archived":false,"settings":{)"
      R"("site_collector_id":"sc-1","gateway_id":"gw","channel":"ch","host":"10.0.0.5","port":502,)"
      R"("transport":"modbus_tcp","unit_id":1,"profile":"deif_agc150_1_38_y","firmware":"1.38",)"
      R"("variant":"GEN","engineering_units":"metric","commissioned":true,"device_id":"d"}}]})";
  Configuration c;
  ASSERT_TRUE(json::DecodeStrict(text, c));
  EXPECT_EQ(c.PollIntervalSeconds, 10);
  EXPECT_EQ(c.ServerTime.Offset(), 3600) << "a decoded time keeps its offset";
  ASSERT_EQ(c.Assignments.size(), 1u);
  EXPECT_EQ(c.Assignments[0].Settings.Port, 502);
  // Equality with the input needs the same member order and the +01:00 offset, so normalising the
  // time to UTC would fail here.
  EXPECT_EQ(json::Encode(c), text) << "site_revision and fast_polling_available omitted when empty";
}

// Unlike the optional members that are left out, a missing start keeps its key and is written as
// null.
TEST(AcquisitionTimingJSONTest, AbsentStartIsNull) {
  AcquisitionTiming t;
  t.AcquiredAt = At("2026-12-15T11:00:00Z");
  EXPECT_EQ(json::Encode(t),
            R"({"started_at":null,"acquired_at":"2026-12-15T11:00:00Z","complete":false,"clock_synchronized":false})");
}

// Timing entries newest first: {start offset ms, end offset ms, complete, synchronized}.
struct T {
  std::optional<int> startMS;
  int endMS;
  bool complete;
  bool synced;
};

// Turns offsets into times on a fixed base and keeps the given order, so the caller has to list
// the newest entry first.
std::vector<AcquisitionTiming> History(std::initializer_list<T> items) {
  const Time base = At("2026-12-15T11:00:00Z");
  std::vector<AcquisitionTiming> out;
  for (const T& i : items) {
    AcquisitionTiming t;
    // Without an offset StartedAt stays unset, which stands for a start that is not known.
    if (i.startMS) t.StartedAt = base.Add(std::chrono::milliseconds(*i.startMS));
    t.AcquiredAt = base.Add(std::chrono::milliseconds(i.endMS));
    t.Complete = i.complete;
    t.ClockSynchronized = i.synced;
    out.push_back(t);
  }
  return out;
}

TEST(MeasureCollectionTest, Cases) {
  struct Case {
    const char* name;
    int requested;
    std::vector<AcquisitionTiming> timings;
    // Duration comes from the newest entry alone and needs a synchronized clock and a start not
    // after the end. The interval is the mean gap between successful ends: 24002, 12000 and 0 give
    // 24002 / 2 = 12001.
    std::optional<double> duration, interval;
    // Counts entries that are both complete and synchronized, also those beyond a break in the
    // interval.
    int samples;
    // Set when the duration exceeds the requested interval R or the mean gap exceeds 1.2 R. For 10
    // seconds, 12000 ms is still allowed and 12001 is not.
    bool slower;
  };
  // An incomplete but synchronized entry is passed over, so ends at 30000 and 10000 give a gap of
  // 20000. An unsynchronized entry between them leaves no interval, yet both successes are
  // counted. When the unsynchronized entry is the newest, the interval is taken from the older
  // ones.
  const Case cases[] = {
      {"empty history", 10, {}, std::nullopt, std::nullopt, 0, false},
      {"newest unsynchronized has no duration", 10,
       History({{29000, 30000, true, false}, {19000, 20000, true, true}, {9000, 10000, true, true}}),
       std::nullopt, 10000, 2, false},
      {"incomplete synchronized entry bridged", 10,
       History({{29500, 30000, true, true}, {19500, 20000, false, true}, {9500, 10000, true, true}}), 500, 20000, 2,
       true},
      {"unsynchronized entry breaks the interval", 10,
       History({{29500, 30000, true, true}, {19500, 20000, true, false}, {9500, 10000, true, true}}), 500,
       std::nullopt, 2, false},
      {"mean interval exactly 1.2 R is not slower", 10, History({{23500, 24000, true, true}, {11500, 12000, true, true}, {0, 0, true, true}}),
       500, 12000, 3, false},
      {"mean interval above 1.2 R is slower", 10, History({{23500, 24002, true, true}, {11500, 12000, true, true}, {0, 0, true, true}}),
       502, 12001, 3, true},
      {"duration equal to R is not slower", 1, History({{0, 1000, true, true}}), 1000, std::nullopt, 1, false},
      {"duration above R is slower", 1, History({{0, 1001, true, true}}), 1001, std::nullopt, 1, true},
      {"start after end gives no duration", 1, History({{2000, 1000, true, true}}), std::nullopt, std::nullopt, 1,
       false},
      {"missing start gives no duration", 1, History({{std::nullopt, 1000, false, true}}), std::nullopt,
       std::nullopt, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CollectionPerformance p = MeasureCollection(c.requested, c.timings);
    EXPECT_EQ(p.RequestedIntervalSeconds, c.requested);
    EXPECT_EQ(p.AcquisitionDurationMS, c.duration);
    EXPECT_EQ(p.SuccessfulIntervalMS, c.interval);
    EXPECT_EQ(p.SuccessfulSamples, c.samples);
    EXPECT_EQ(p.SlowerThanRequested, c.slower);
    // MeasureCollection leaves this unset, which keeps it out of the JSON; the next test sets it
    // to zero to show that a present zero is written.
    EXPECT_FALSE(p.MissedDeadlines.has_value());
  }
}

TEST(CollectionPerformanceJSONTest, NullsAndMissedDeadlines) {
  CollectionPerformance p = MeasureCollection(10, {});
  EXPECT_EQ(json::Encode(p),
            R"({"requested_interval_seconds":10,"acquisition_duration_ms":null,"successful_interval_ms":null,)"
            R"("successful_samples":0,"slower_than_requested":false})");
  p.MissedDeadlines = 0;
  EXPECT_NE(json::Encode(p).find(R"("missed_deadlines":0)"), std::string::npos);
}

}  // namespace
}  // namespace sc
