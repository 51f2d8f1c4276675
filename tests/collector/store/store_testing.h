// Helpers shared by the store tests: observations of a chosen size, direct
// reads of the database file, and the store's invariants.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json.h"
#include "collector/store/outbox.h"
#include "collector/store/sqlite.h"
#include "protocol/batch.h"
#include "protocol/telemetry.h"
#include "testing/power_cut_vfs.h"
#include "testing/wait.h"

namespace sc::testing {

// Opens the store in `dir`; a failure fails the test and gives null.
inline std::unique_ptr<Outbox> MustOpen(const std::string& dir, int64_t limit = 0, TimeSource now = {}) {
  auto outbox = OpenOutbox(dir, limit, std::move(now));
  EXPECT_TRUE(outbox) << outbox.error().text();
  return outbox ? std::move(*outbox) : nullptr;
}

// Installs the power-cut disk for one test; a failure fails the test and
// gives null.
inline std::unique_ptr<PowerCutVfs> InstallPowerCutVfs() {
  auto vfs = PowerCutVfs::Install();
  EXPECT_TRUE(vfs) << vfs.error().text();
  return vfs ? std::move(*vfs) : nullptr;
}

// Restores the disk after a cut, the failure's text when it cannot.
inline ::testing::AssertionResult Restored(PowerCutVfs& vfs) {
  if (auto r = vfs.Restore(); !r) return ::testing::AssertionFailure() << r.error().text();
  return ::testing::AssertionSuccess();
}

inline const Time kAcquired = Time::FromUnix(1765800000, 250000000);  // 2025-12-15T12:00:00.25Z

// A time source that, once armed, stops its next caller until opened. The
// store reads the time while it holds the connection (for the statistics of
// an operation), so an armed gate holds the connection for the test: the
// operations that arrive meanwhile queue behind it.
class Gate {
 public:
  TimeSource Source() {
    return [this] {
      std::unique_lock lock(mu_);
      if (armed_) {
        armed_ = false;
        entered_ = true;
        cv_.notify_all();
        cv_.wait(lock, [&] { return open_; });
      }
      return kAcquired;
    };
  }
  void Arm() {
    std::lock_guard lock(mu_);
    armed_ = true;
  }
  ::testing::AssertionResult WaitEntered() {
    std::unique_lock lock(mu_);
    if (cv_.wait_for(lock, kWaitBound, [&] { return entered_; })) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "no operation reached the gate";
  }
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool armed_ = false, entered_ = false, open_ = false;
};

// A canonical-looking observation id made from a number.
inline std::string ObservationID(int n) { return fmt::format("00000000-0000-4000-8000-{:012d}", n); }

inline Observation MakeObservation(const std::string& id, const std::string& collector, bool complete = true,
                                   const std::string& errorCode = "") {
  Observation o;
  o.ID = id;
  o.CollectorID = collector;
  o.ConfigRevision = 3;
  o.AcquisitionStartedAt = kAcquired.Add(std::chrono::milliseconds(-120));
  o.AcquiredAt = kAcquired;
  o.ClockSynchronized = true;
  o.Complete = complete;
  o.ErrorCode = errorCode;
  o.Data.DeviceID = "device-" + collector;
  o.Data.DeviceName = "Generator " + collector;
  o.Data.Online = complete;
  o.Data.Metrics = {{"frequency_hz", 50.01}, {"active_power_kw", std::nullopt}};
  return o;
}

// An observation whose stored payload is exactly `bytes` long.
inline Observation ObservationOfSize(const std::string& id, const std::string& collector, size_t bytes) {
  Observation o = MakeObservation(id, collector);
  o.Data.DeviceName.clear();
  const size_t base = json::Encode(o).size();
  o.Data.DeviceName.assign(bytes - base, 'x');
  return o;
}

inline BatchResponse AcceptAll(const std::vector<Observation>& sent) {
  BatchResponse r;
  int64_t seq = 1000;
  for (const auto& o : sent) r.Items.push_back({o.ID, "accepted", ++seq});
  return r;
}

// A second connection to the database file for inspecting it.
inline std::unique_ptr<sqlite::Connection> Inspect(const std::string& path) {
  auto db = sqlite::Connection::Open(path);
  EXPECT_TRUE(db) << db.error().text();
  return std::move(*db);
}

inline int64_t QueryInt(sqlite::Connection& db, const std::string& sql) {
  auto st = db.Prepare(sql);
  EXPECT_TRUE(st) << st.error().text();
  if (!st) return -1;
  auto row = st->Row();
  EXPECT_TRUE(row) << sql << ": " << row.error().text();
  return row ? st->Int(0) : -1;
}

inline std::vector<std::string> QueryTexts(sqlite::Connection& db, const std::string& sql) {
  std::vector<std::string> out;
  auto st = db.Prepare(sql);
  EXPECT_TRUE(st) << st.error().text();
  if (!st) return out;
  for (;;) {
    auto row = st->Step();
    EXPECT_TRUE(row) << row.error().text();
    if (!row || !*row) return out;
    out.push_back(st->Text(0));
  }
}

// The usage row equals the sums over `outbox`, and `outbox_latest` names each
// collector's newest eligible row.
inline void ExpectConsistent(const std::string& path) {
  auto db = Inspect(path);
  EXPECT_EQ(QueryInt(*db, "SELECT COUNT(*) FROM outbox_usage"), 1);
  EXPECT_EQ(QueryInt(*db, "SELECT records FROM outbox_usage WHERE id=1"),
            QueryInt(*db, "SELECT COUNT(*) FROM outbox"));
  EXPECT_EQ(QueryInt(*db, "SELECT bytes FROM outbox_usage WHERE id=1"),
            QueryInt(*db, "SELECT COALESCE(SUM(length(payload)),0) FROM outbox"));
  EXPECT_EQ(QueryInt(*db, "SELECT quarantined FROM outbox_usage WHERE id=1"),
            QueryInt(*db, "SELECT COUNT(*) FROM outbox WHERE quarantined=1"));
  EXPECT_EQ(QueryTexts(*db, "SELECT collector_id||':'||sequence FROM outbox_latest ORDER BY collector_id"),
            QueryTexts(*db, "SELECT collector_id||':'||MAX(sequence) FROM outbox WHERE quarantined=0 GROUP BY "
                            "collector_id ORDER BY collector_id"));
}

inline std::vector<std::string> IDs(const std::vector<Observation>& observations) {
  std::vector<std::string> out;
  for (const auto& o : observations) out.push_back(o.ID);
  return out;
}

// Stores observations straight into the file in one transaction (the
// triggers keep the derived tables), for large backlogs.
inline void Fill(const std::string& path, const std::vector<Observation>& observations) {
  auto db = Inspect(path);
  ASSERT_TRUE(db->Exec("BEGIN"));
  for (const auto& o : observations) {
    auto st = db->Prepare("INSERT INTO outbox(id,collector_id,acquired_at,payload) VALUES(?,?,?,?)");
    ASSERT_TRUE(st);
    st->Bind(1, o.ID).Bind(2, o.CollectorID).Bind(3, FormatRFC3339(o.AcquiredAt.UTC())).BindBlob(4, json::Encode(o));
    ASSERT_TRUE(st->Run());
  }
  ASSERT_TRUE(db->Exec("COMMIT"));
}

}  // namespace sc::testing
