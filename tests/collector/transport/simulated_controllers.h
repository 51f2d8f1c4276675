// Test fixture: simulated controllers on 127.0.0.1 and the settings that
// reach them.
#pragma once

#include <gtest/gtest.h>

#include "modbus-sim/simulator.h"
#include "protocol/telemetry.h"

namespace sc::testing {

class SimulatedControllers : public ::testing::Test {
 protected:
  // A controller whose registers stay as the scenario set them at start.
  sim::Controller& StartController(const std::string& transport, int unit = 1,
                                   const std::string& profile = sim::kProfileY) {
    sim::ControllerSpec spec;
    spec.Transport = transport;
    spec.UnitID = unit;
    spec.Profile = profile;
    spec.Animate = false;
    auto c = simulator.Start(spec);
    EXPECT_TRUE(c) << c.error().text();
    return **c;
  }

  static Settings SettingsFor(const sim::Controller& c) {
    Settings s;
    s.Host = "127.0.0.1";
    s.Port = c.Port();
    s.Transport = c.Spec().Transport;
    s.UnitID = c.Spec().UnitID;
    s.Profile = c.Spec().Profile;
    return s;
  }

  sim::Simulator simulator;
};

}  // namespace sc::testing
