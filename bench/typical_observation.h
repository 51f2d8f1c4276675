// The observation the benchmarks store and encode: a complete acquisition
// with 55 metrics (every eleventh unavailable) and two active alarms.
#pragma once

#include <optional>
#include <string>

#include <fmt/core.h>

#include "base/time.h"
#include "protocol/telemetry.h"

namespace sc::bench {

// Builds the record from fixed values only, so repeated calls give equal observations; a caller
// that needs distinct records overwrites the ID, device and times on its own copy, as
// `MakeObservations` does.
inline Observation TypicalObservation() {
  Observation o;
  o.ID = "0b7f5d4e-3c2a-4f1e-9d8c-7b6a5f4e3d2c";
  o.CollectorID = "assignment-0001";
  o.ConfigRevision = 12;
  o.AcquisitionStartedAt = ParseRFC3339("2026-12-15T11:00:00.123456789Z").value();
  o.AcquiredAt = ParseRFC3339("2026-12-15T11:00:00.356Z").value();
  o.ClockSynchronized = true;
  o.Complete = true;
  o.Data.DeviceID = "device-0001";
  o.Data.DeviceName = "Genset 1 <north>";
  o.Data.Online = true;
  o.Data.Running = true;
  o.Data.Status = "running";
  // Set by hand, not derived: keep it equal to the entries in `Alarms` and `RawAlarmIDs`, which
  // list the same two addresses.
  o.Data.AlarmCount = 2;
  o.Data.Alarms = {"DEIF alarm address 1010", "DEIF alarm address 2040"};
  o.Data.AlarmStateComplete = true;
  o.Data.RawAlarmIDs = {1010, 2040};
  for (int i = 0; i < 55; ++i) {
    const std::string name = fmt::format("metric_{:02d}_value", i);
    // True for i = 0, 11, 22, 33 and 44: five names stay in the map without a value, and 50 carry
    // numbers.
    if (i % 11 == 0)
      o.Data.Metrics[name] = std::nullopt;
    else
      o.Data.Metrics[name] = 230.0 + i * 0.137;
  }
  return o;
}

}  // namespace sc::bench
