// Shared pieces of the runtime tests: a runtime on a real outbox in a
// temporary directory, a settable wall clock, and a register reader that
// answers like a commissioned 1.17.1 controller with every measurement at
// zero and lets a test block, fail or time each read.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/time.h"
#include "collector/runtime/runtime.h"
#include "collector/store/outbox.h"
#include "collector/transport/register_reader.h"
#include "testing/temp_dir.h"

namespace sc::testing {

using namespace std::chrono_literals;

// A wall clock that moves only when the test moves it.
class FakeTime {
 public:
  explicit FakeTime(Time start) : now_(start) {}
  Time Now() {
    std::lock_guard lock(mu_);
    return now_;
  }
  void Set(Time t) {
    std::lock_guard lock(mu_);
    now_ = t;
  }
  void Advance(Duration d) {
    std::lock_guard lock(mu_);
    now_ = now_.Add(d);
  }
  TimeSource Source() {
    return [this] { return Now(); };
  }

 private:
  std::mutex mu_;
  Time now_;
};

// Answers every read with zeros, except the application version register
// (input register 500), which reads 1171. `onRead`, when set, runs first
// and may block, move the fake clock or fail the read.
class FakeReader final : public RegisterReader {
 public:
  using Hook = std::function<Status(const Context& ctx, const Settings& settings, uint16_t address)>;
  Hook onRead;

  Result<std::vector<uint16_t>> Read(const Context& ctx, const Settings& settings, uint8_t, uint16_t address,
                                     uint16_t count) override {
    if (onRead) SC_TRY(onRead(ctx, settings, address));
    std::vector<uint16_t> values(count, 0);
    if (address <= 500 && 500 < address + count) values[500 - address] = 1171;
    return values;
  }
};

inline constexpr uint16_t kVersionRegister = 500;

inline Assignment ControllerAssignment(const std::string& id, int port, int intervalSeconds) {
  Assignment a;
  a.CollectorID = id;
  a.Name = "Generator " + id;
  a.ConfigRevision = 1;
  a.PollIntervalSeconds = intervalSeconds;
  a.Settings.SiteCollectorID = "site-1";
  a.Settings.GatewayID = "gateway-1";
  a.Settings.Channel = "lan";
  a.Settings.Host = "127.0.0.1";
  a.Settings.Port = port;
  a.Settings.Transport = "modbus_tcp";
  a.Settings.UnitID = 1;
  a.Settings.Profile = "deif_agc150_1_17_1_core";
  a.Settings.Firmware = "1.17.1";
  a.Settings.Variant = "GEN";
  a.Settings.EngineeringUnits = "metric";
  a.Settings.Commissioned = true;
  a.Settings.DeviceID = "device-" + id;
  return a;
}

// A runtime on a fresh outbox whose scheduler and acquisition clock run on
// `time`, with `reader` as its register reader. Its version is a
// development build's unless `version` names a release.
struct RuntimeHarness {
  explicit RuntimeHarness(int64_t storageLimit = 0, const std::string& version = "1.2.3")
      : time(Time::FromUnix(1'800'000'000)), reader(std::make_shared<FakeReader>()) {
    auto opened = OpenOutbox(dir.path(), storageLimit, time.Source());
    EXPECT_TRUE(opened) << opened.error().text();
    outbox = std::move(*opened);
    auto made = NewRuntime(*outbox, version);
    EXPECT_TRUE(made) << made.error().text();
    rt = std::move(*made);
    rt->Reader = reader;
    rt->timeNow = time.Source();
    rt->Clock =
        std::make_unique<Clock>(time.Source(), [this](const Time& since) { return time.Now().Sub(since); });
  }

  // Makes the acquisition clock trusted at the current fake time.
  void TrustClock() {
    const Time t = time.Now();
    rt->Clock->Sync(t, t, t);
  }

  void Configure(std::vector<Assignment> assignments) {
    Configuration c;
    c.SiteRevision = 1;
    c.SiteCollectorID = "site-1";
    c.Assignments = std::move(assignments);
    rt->setConfiguration(std::move(c));
  }

  // One scheduling pass, waiting for every batch it started.
  void Pass() {
    WaitGroup group;
    ASSERT_TRUE(rt->dispatch(Context::Background(), group));
    group.Wait();
  }

  int64_t Stored() {
    auto stats = outbox->Stats(Context::Background());
    EXPECT_TRUE(stats) << stats.error().text();
    return stats ? stats->Depth : -1;
  }

  std::vector<Observation> StoredObservations() {
    auto pending = outbox->Pending(Context::Background(), 500);
    EXPECT_TRUE(pending) << pending.error().text();
    return pending ? *pending : std::vector<Observation>{};
  }

  std::optional<Time> NextDue(const std::string& id) {
    std::lock_guard lock(rt->mu);
    auto it = rt->nextDue.find(id);
    if (it == rt->nextDue.end()) return std::nullopt;
    return it->second;
  }

  std::optional<Duration> Backoff(const std::string& id) {
    std::lock_guard lock(rt->mu);
    auto it = rt->readBackoff.find(id);
    if (it == rt->readBackoff.end()) return std::nullopt;
    return it->second;
  }

  TempDir dir;
  FakeTime time;
  std::shared_ptr<FakeReader> reader;
  std::unique_ptr<Outbox> outbox;
  std::unique_ptr<Runtime> rt;
};

}  // namespace sc::testing
