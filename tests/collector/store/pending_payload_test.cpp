// The records that `Pending` reads back are the stored ones: encoded again
// they give the stored payload byte for byte, apart from the sequence the
// read fills in.
#include <cmath>
#include <map>
#include <random>

#include <gtest/gtest.h>

#include "collector/store/outbox.h"
#include "collector/store/store_testing.h"
#include "testing/temp_dir.h"

namespace sc {
namespace {

using ::sc::testing::Inspect;
using ::sc::testing::MakeObservation;
using ::sc::testing::MustOpen;
using ::sc::testing::ObservationID;
using ::sc::testing::TempDir;

const Context kBg = Context::Background();

// Observations with every member in use and varied values: texts with
// escapes, non-ASCII and invalid UTF-8, metrics over many magnitudes,
// unavailable metrics, present zeros.
std::vector<Observation> VariedObservations(int count) {
  // The constant seed makes each run draw the same sequence, so a failing record can be
  // reproduced. Adding or removing a draw shifts the values of everything generated after it.
  std::mt19937_64 rng(1216);
  const std::string pieces[] = {"a", "é", "€", "😀", "\"", "\\", "\n", "\x01", "<", ">", "&", "\u2028", "\xff", " "};
  // `n` counts pieces, not bytes: `text(3)` can be 3 to 12 bytes long. Pieces are appended whole,
  // so a multi-byte character is never split and only the lone 0xff byte makes a text invalid
  // UTF-8.
  auto text = [&](size_t n) {
    std::string s;
    for (size_t i = 0; i < n; ++i) s += pieces[rng() % std::size(pieces)];
    return s;
  };
  auto number = [&]() -> std::optional<double> {
    switch (rng() % 6) {
      case 0: return std::nullopt;
      // The cast comes before the subtraction because the draw is unsigned and would wrap below
      // zero; the range is -1000000 to 999999.
      case 1: return static_cast<double>(static_cast<int64_t>(rng() % 2000000) - 1000000);
      // An integer below 2^53 is exact in a double and `ldexp` shifts only its exponent, here by
      // -150 to 49, so all 53 bits must survive the round trip.
      case 2: return std::ldexp(static_cast<double>(rng() % (uint64_t{1} << 53)), static_cast<int>(rng() % 200) - 150);
      case 3: return -std::ldexp(static_cast<double>(rng() % (uint64_t{1} << 53)), static_cast<int>(rng() % 40) - 20);
      case 4: return 230.0 + static_cast<double>(rng() % 1000) * 0.137;
      default: return 0.0;
    }
  };
  std::vector<Observation> out;
  for (int i = 1; i <= count; ++i) {
    Observation o = MakeObservation(ObservationID(i), "gen-" + std::to_string(i % 3), i % 2 == 0,
                                    i % 2 == 0 ? "" : "decode_error");
    o.ConfigRevision = static_cast<int64_t>(rng());
    o.AcquiredAt = ParseRFC3339(i % 4 == 0 ? "2026-12-15T11:00:00.000000001+05:30" : "2026-12-15T11:00:00Z").value();
    o.Data.DeviceName = text(1 + rng() % 12);
    o.Data.ProfileID = i % 3 == 0 ? "" : "deif_agc150_1_37_site";
    // Multiples of 3 leave the version unset, while other multiples of 5 set it to zero: 5 gives a
    // present 0, 15 gives none.
    if (i % 3 != 0) o.Data.ReportedApplicationVersion = static_cast<uint16_t>(i % 5 == 0 ? 0 : rng());
    o.Data.Running = i % 2 == 1;
    o.Data.Status = "running";
    o.Data.AlarmCount = static_cast<int>(i % 4);
    // Both lists grow to `AlarmCount` entries. With i = 3 the raw IDs are 65535, 1001 and 1002,
    // the first being the largest a uint16_t holds.
    for (int a = 0; a < o.Data.AlarmCount; ++a) {
      o.Data.Alarms.push_back(fmt::format("DEIF alarm address {}", 1000 + a));
      o.Data.RawAlarmIDs.push_back(static_cast<uint16_t>(a == 0 ? 65535 : 1000 + a));
    }
    if (i % 2 == 0) o.Data.AlarmStateComplete = i % 4 == 0;
    if (i % 5 == 0) o.Data.AlarmFlags = {text(3), "shutdown"};
    o.Data.Metrics.clear();
    // The two-digit index keeps the 60 keys distinct even when the random suffix repeats.
    for (int m = 0; m < 60; ++m) o.Data.Metrics[fmt::format("metric_{:02d}_{}", m, text(1))] = number();
    out.push_back(std::move(o));
  }
  return out;
}

TEST(OutboxPendingPayloadTest, RecordsReadBackEncodeToTheStoredPayload) {
  TempDir tmp;
  auto outbox = MustOpen(tmp.path());
  ASSERT_TRUE(outbox);
  const auto observations = VariedObservations(120);
  for (const auto& o : observations) ASSERT_TRUE(outbox->Put(kBg, o));

  std::map<int64_t, std::string> stored;
  {
    auto db = Inspect(outbox->path());
    auto st = db->Prepare("SELECT sequence,payload FROM outbox");
    ASSERT_TRUE(st);
    for (;;) {
      auto row = st->Step();
      ASSERT_TRUE(row) << row.error().text();
      if (!*row) break;
      stored[st->Int(0)] = st->Blob(1);
    }
  }
  // Also keeps the loops below from passing on an empty or partly read table.
  ASSERT_EQ(stored.size(), observations.size());
  for (const auto& [sequence, payload] : stored) {
    Observation direct;
    EXPECT_TRUE(json::internal::DecodeDirect(payload, direct, json::Mode::kStrict))
        << "a stored payload should not need the tree-based reading: " << payload;
  }

  // With 120 records stored, 100 is cut off by the limit and 500 returns all 120.
  for (int n : {100, 500}) {
    auto batch = outbox->Pending(kBg, n);
    ASSERT_TRUE(batch) << batch.error().text();
    EXPECT_EQ(batch->size(), std::min<size_t>(static_cast<size_t>(n), stored.size()));
    for (const Observation& read : *batch) {
      auto it = stored.find(read.AcquisitionSequence);
      ASSERT_NE(it, stored.end()) << read.AcquisitionSequence;
      Observation o = read;
      // The payload was encoded before a sequence was assigned, so the copy goes back to zero
      // before the comparison.
      o.AcquisitionSequence = 0;
      EXPECT_EQ(json::Encode(o), it->second) << "sequence " << read.AcquisitionSequence;
    }
  }
}

}  // namespace
}  // namespace sc
