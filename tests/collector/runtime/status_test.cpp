// The status snapshot of the setup page: its members, their order and the
// forms of empty members.
#include <sqlite3.h>

#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "collector/runtime/runtime_fixture.h"
#include "testing/zone_guard.h"

namespace sc::testing {
namespace {

using Ordered = nlohmann::ordered_json;
using testing::ZoneGuard;

Context Background() { return Context::Background(); }

// Iterates an ordered_json, whose items come back in document order. A plain nlohmann::json sorts
// its keys, so the order checks built on this list would pass whatever order the encoder wrote.
std::vector<std::string> Keys(const Ordered& object) {
  std::vector<std::string> out;
  for (const auto& [k, v] : object.items()) out.push_back(k);
  return out;
}

// The snapshot as the setup server sends it.
std::string StatusText(Runtime& rt) {
  // A failed snapshot is recorded as a test failure and yields an empty string. The error text is
  // only evaluated when the expectation fails, so error() is not read from a good result. An empty
  // string makes the callers' parse throw, which ends the test there.
  auto status = rt.StatusSnapshot(Background());
  EXPECT_TRUE(status) << status.error().text();
  return status ? json::Encode(*status) : std::string();
}

TEST(StatusTest, AFreshCollectorShowsEveryMemberInOrderWithEmptyListsAndMaps) {
  // The zone is pinned because the timezone label checked at the end depends on the local zone.
  ZoneGuard zone("UTC0");
  RuntimeHarness h;
  // Both forms are kept: the parsed one for names, order and values, the raw text for the exact
  // spelling of empty members.
  const std::string text = StatusText(*h.rt);
  const Ordered status = Ordered::parse(text);
  EXPECT_EQ(Keys(status), (std::vector<std::string>{"statistics", "polling", "enrolled", "unauthorized", "server",
                                                    "site_collector_id", "version", "clock_synchronized", "queue",
                                                    "assignments", "devices", "update", "performance", "clock"}));
  // Searched in the raw text, so a null in place of [] or {}, or a member left out, fails here.
  for (const char* empty : {R"("assignments":[])", R"("devices":{})", R"("performance":{})", R"("generators":{})",
                            R"("server":"")", R"("site_collector_id":"")"})
    EXPECT_NE(text.find(empty), std::string::npos) << empty << " in " << text;
  EXPECT_EQ(status["enrolled"], false);
  EXPECT_EQ(status["unauthorized"], false);
  EXPECT_EQ(status["version"], "1.2.3");
  EXPECT_EQ(status["clock_synchronized"], false);
  EXPECT_EQ(status["clock"]["reason"], "not_checked");
  // Equality of two ordered_json objects also compares the order of their members, so this pins
  // the layout of "queue" as well as its values. The limit is 10 x 1024 x 1024 x 1024 bytes, or 10
  // GiB.
  EXPECT_EQ(status["queue"], Ordered::parse(R"({"depth":0,"bytes":0,"limit":10737418240,"quarantined":0})"));
  EXPECT_EQ(status["update"], Ordered::parse(R"({"supported":false,"enabled":false,"state":"external_update_required",)"
                                             R"("current_version":"1.2.3"})"));
  EXPECT_EQ(Keys(status["polling"]),
            (std::vector<std::string>{"requested_interval_seconds", "applied_interval_seconds", "site_revision",
                                      "applied_site_revision", "supported", "fast_polling_available"}));
  EXPECT_EQ(status["statistics"]["provisional"], true) << "the clock is not verified";
  EXPECT_EQ(status["statistics"]["timezone"], "UTC (UTC+00:00)");
}

TEST(StatusTest, AWorkingCollectorShowsItsStateAndStatisticsOfCurrentAssignmentsOnly) {
  ZoneGuard zone("UTC0");
  RuntimeHarness h;
  h.TrustClock();
  {
    // The pairing is written straight into the runtime under its lock, so no server is needed.
    std::lock_guard lock(h.rt->mu);
    h.rt->identity.Server = "https://central.example";
    h.rt->identity.SiteCollectorID = "site-1";
    h.rt->identity.Token = "token";
  }
  // Both collectors are read once, then "gone" is dropped from the assignments. Totals and last
  // observations must keep it: 2 lifetime pulls, 2 queued, 2 devices. The per-generator
  // statistics, "performance" and "assignments" must show "a" alone.
  h.Configure({ControllerAssignment("a", 1502, 10), ControllerAssignment("gone", 1503, 10)});
  h.Pass();
  h.Configure({ControllerAssignment("a", 1502, 10)});
  h.rt->componentError("heartbeat", Error::New("central server returned HTTP 503"));
  // Set by hand to get the incomplete case, where "statistics" and "statistics_error" appear
  // together. With unreadable statistics only the error appears.
  h.outbox->statisticsLost = true;

  const Ordered status = Ordered::parse(StatusText(*h.rt));
  EXPECT_EQ(Keys(status),
            (std::vector<std::string>{"statistics", "statistics_error", "polling", "enrolled", "unauthorized", "server",
                                      "site_collector_id", "version", "clock_synchronized", "queue", "assignments",
                                      "devices", "last_error", "update", "performance", "clock"}));
  EXPECT_EQ(status["statistics_error"], "Statistics may be incomplete after a local storage error.");
  EXPECT_EQ(status["statistics"]["incomplete"], true);
  EXPECT_EQ(status["statistics"]["lifetime"]["successful_pulls"], 2);
  EXPECT_EQ(Keys(status["statistics"]["generators"]), (std::vector<std::string>{"a"}));
  EXPECT_EQ(status["enrolled"], true);
  EXPECT_EQ(status["server"], "https://central.example");
  EXPECT_EQ(status["site_collector_id"], "site-1");
  EXPECT_EQ(status["clock_synchronized"], true);
  EXPECT_EQ(status["queue"]["depth"], 2);
  ASSERT_EQ(status["assignments"].size(), 1u);
  EXPECT_EQ(status["assignments"][0]["collector_id"], "a");
  EXPECT_EQ(Keys(status["devices"]), (std::vector<std::string>{"a", "gone"}))
      << "the last observation of each collector since start";
  EXPECT_EQ(status["devices"]["a"]["complete"], true);
  EXPECT_EQ(status["last_error"], "heartbeat: central server returned HTTP 503");
  EXPECT_EQ(Keys(status["performance"]), (std::vector<std::string>{"a"}));
  EXPECT_EQ(status["performance"]["a"]["requested_interval_seconds"], 10);
  EXPECT_EQ(status["polling"]["applied_interval_seconds"], 10);
}

// The status is written from the encodings made when each observation was
// stored; the answer must be, byte for byte, what the encoder gives for
// the same observations encoded afresh.
TEST(StatusTest, TheAnswerIsTheEncodingOfTheSameStatusWithItsObservationsEncodedAfresh) {
  ZoneGuard zone("UTC0");
  RuntimeHarness h;
  h.TrustClock();
  h.Configure({ControllerAssignment("a", 1502, 10), ControllerAssignment("b", 1503, 10)});
  h.Pass();
  {
    // Text that the encoder escapes, a float of many digits, an absent
    // metric and a missing optional time.
    Observation odd;
    odd.ID = "00000000-0000-4000-8000-000000000001";
    // The id is also the key in the devices map, so its quote, angle brackets and line separator
    // test the escaping of a member name as well as of a value.
    odd.CollectorID = "c\"<&>\u2028";
    odd.AcquiredAt = h.time.Now();
    odd.ErrorCode = "read_failed";
    // The space after each hex escape matters: an escape takes in all hex digits that follow it,
    // so "\x01and" would read the "a" as part of the number.
    odd.Data.DeviceName = std::string("bad \xff utf-8 \x01 and \n");
    odd.Data.Metrics = {{"voltage", 230.10000000000002}, {"current", std::nullopt}, {"tiny", 1e-7}};
    std::lock_guard lock(h.rt->mu);
    // Stored through EncodeObservation, like a real reading, so that the map holds the observation
    // together with its encoding.
    h.rt->devices[odd.CollectorID] = EncodeObservation(odd);
  }

  auto status = h.rt->StatusSnapshot(Background());
  ASSERT_TRUE(status) << status.error().text();
  ASSERT_EQ(status->Devices.size(), 3u);
  std::map<std::string, Observation> afresh;
  // Takes only the observation out of each entry and leaves its kept encoding behind, so that the
  // comparison below really encodes again.
  for (const auto& [id, latest] : status->Devices) afresh[id] = latest->observation;

  // The expected text is built in two parts: the status encoded with no devices, then the fresh
  // devices object put in place of the empty one. Everything outside "devices" therefore comes
  // from the same encoder run on the same values.
  RuntimeStatus without = *status;
  without.Devices.clear();
  std::string expected = json::Encode(without);
  const std::string empty = R"("devices":{})";
  const size_t at = expected.find(empty);
  ASSERT_NE(at, std::string::npos) << expected;
  expected.replace(at, empty.size(), R"("devices":)" + json::Encode(afresh));
  EXPECT_EQ(json::Encode(*status), expected);
}

// "statistics" and "performance" are written from encodings kept between
// reads; after every kind of change each must be, byte for byte, what the
// encoder gives for the same figures worked out afresh.
TEST(StatusTest, KeptEncodingsOfStatisticsAndPerformanceMatchAFreshEncodingAfterEachChange) {
  ZoneGuard zone("UTC0");
  RuntimeHarness h;
  h.TrustClock();
  // The section of `text` between `"key":` and the next member `next`.
  auto section = [](const std::string& text, std::string_view key, std::string_view next) {
    // The end marker includes the comma, so the section stops before the separator: from
    // {"performance":{"a":1},"clock":2} it returns {"a":1}. `next` must name the member that
    // directly follows, or the members between are returned too.
    const std::string open = fmt::format(R"("{}":)", key), close = fmt::format(R"(,"{}":)", next);
    const size_t from = text.find(open);
    const size_t to = text.find(close, from);
    EXPECT_TRUE(from != std::string::npos && to != std::string::npos) << key << " in " << text;
    // EXPECT does not stop the lambda, and substr would throw if `from` were npos.
    if (from == std::string::npos || to == std::string::npos) return std::string();
    return text.substr(from + open.size(), to - from - open.size());
  };
  // Compares both kept sections with fresh encodings, then reads again to show that a read changes
  // nothing. It must return void, because the ASSERT inside leaves only this lambda; the test goes
  // on to its next change.
  auto check = [&](std::string_view change) {
    SCOPED_TRACE(change);
    const std::string text = StatusText(*h.rt);
    // Afresh: the whole report with the generators of the current
    // assignments, and the figures worked out from the histories.
    auto report = h.outbox->Statistics(Background(), h.rt->Clock->Status().Synchronized);
    ASSERT_TRUE(report) << report.error().text();
    std::set<std::string> current;
    // A set, so an id that is assigned twice counts once.
    for (const Assignment& a : h.rt->Assignments()) current.insert(a.CollectorID);
    std::erase_if(report->Generators, [&](const auto& g) { return !current.contains(g.first); });
    EXPECT_EQ(section(text, "statistics", "polling"), json::Encode(*report));
    EXPECT_EQ(section(text, "performance", "clock"), json::Encode(h.rt->collectionPerformance()));
    EXPECT_EQ(StatusText(*h.rt), text) << "a second read without a change";
  };
  auto a = ControllerAssignment("a", 1502, 10), b = ControllerAssignment("b", 1503, 10),
       c = ControllerAssignment("c", 1504, 10);
  // Given out of id order on purpose: the encodings must not depend on the order of the
  // assignments.
  h.Configure({b, a, c});
  check("assignments never read");
  h.Pass();
  check("first reads");
  for (int round = 0; round < 3; ++round) {
    // One full poll interval, so all three assignments are due again.
    h.time.Advance(10s);
    h.Pass();
    check("further reads");
  }
  h.time.Advance(10s);
  h.reader->onRead = [&](const Context&, const Settings& settings, uint16_t address) -> Status {
    // The clock jumps during a's read: 25 s covers two whole 10 s intervals, so slots pass while
    // the collector is still busy. Testing for one register keeps the other reads of the same
    // device from moving the clock too.
    if (address == kVersionRegister && settings.Port == 1502) h.time.Advance(25s);
    return Ok();
  };
  h.Pass();
  h.reader->onRead = nullptr;
  check("skipped slots");
  h.time.Advance(60s);
  h.reader->onRead = [&](const Context&, const Settings& settings, uint16_t) -> Status {
    // Port 1503 belongs to "b"; "a" and "c" are still read normally in the same pass.
    if (settings.Port == 1503) return Fail("connection refused");
    return Ok();
  };
  h.Pass();
  h.reader->onRead = nullptr;
  check("a failed read");
  a.PollIntervalSeconds = 30;
  h.Configure({b, a, c});
  check("a changed interval");
  // "b" is dropped and "a" is listed twice, with intervals of 30 and 20 seconds.
  h.Configure({a, c, ControllerAssignment("a", 1502, 20)});
  check("an assignment removed, an id twice");
  h.Configure({a, b, c});
  check("an assignment back");
  {
    // A second connection changes the counters behind the runtime's back, so a kept encoding that
    // only follows the runtime's own writes would be stale. The timeout waits up to 5 seconds for
    // a lock instead of failing at once.
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((h.dir.path() + "/collector.sqlite").c_str(), &db), SQLITE_OK);
    sqlite3_busy_timeout(db, 5000);
    EXPECT_EQ(sqlite3_exec(db, R"(UPDATE collector_statistics SET data='{"successful_pulls":70}' WHERE source='a')",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);
  }
  check("counters changed by another connection");
  // No read happens here. Only the date moves, so figures that depend on the day must be renewed
  // by the clock alone.
  h.time.Advance(24h);
  check("a new day");
  h.Pass();
  check("reads of the new day");
}

TEST(StatusTest, UnreadableStatisticsLeaveTheRestOfTheStatus) {
  RuntimeHarness h;
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((h.dir.path() + "/collector.sqlite").c_str(), &db), SQLITE_OK);
  sqlite3_busy_timeout(db, 5000);
  // The row is written before the first snapshot, and its text cannot be parsed as counters.
  EXPECT_EQ(
      sqlite3_exec(db, "INSERT INTO collector_statistics VALUES('','','not counters')", nullptr, nullptr, nullptr),
      SQLITE_OK);
  sqlite3_close(db);

  const Ordered status = Ordered::parse(StatusText(*h.rt));
  // Absence is tested with contains, because operator[] on a const json is undefined for a missing
  // key.
  EXPECT_FALSE(status.contains("statistics"));
  EXPECT_EQ(status["statistics_error"], "Statistics unavailable; collection continues.");
  // With "statistics" left out, the error moves up to first place and the other members follow.
  EXPECT_EQ(Keys(status).front(), "statistics_error");
  EXPECT_EQ(status["queue"]["depth"], 0);
}

}  // namespace
}  // namespace sc::testing
