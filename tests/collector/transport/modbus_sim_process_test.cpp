// The modbus-sim executable as a child process, read through ModbusReader.
#include <gtest/gtest.h>

#include <cstdio>

#include "base/json.h"
#include "collector/transport/modbus_frame.h"
#include "collector/transport/modbus_reader.h"
#include "testing/simulator_process.h"

namespace sc {
namespace {

// One line of the simulator's output, describing a controller that is ready to be read. The JSON
// descriptions passed to it name no port, so the port is learned from here.
struct Listening {
  std::string Transport;
  std::string Profile;
  int UnitID = 0;
  int Port = 0;
};

}  // namespace
}  // namespace sc

// A specialization cannot be declared inside the unnamed namespace, so the namespaces close around
// it. It must come before the first Decode of a Listening.
template <>
struct sc::json::Fields<sc::Listening> {
  static constexpr auto list =
      std::make_tuple(Field("transport", &sc::Listening::Transport), Field("profile", &sc::Listening::Profile),
                      Field("unit_id", &sc::Listening::UnitID), Field("port", &sc::Listening::Port));
};

namespace sc {
namespace {

using testing::SimulatorProcess;

TEST(ModbusSimProcessTest, ServesEveryDescribedController) {
  SimulatorProcess p({"--wait-stdin", "--controller", "modbus_tcp:deif_agc150_1_38_y:1", "--json",
                      R"([{"transport":"rtu_over_tcp","profile":"deif_agc150_1_37_site","unit_id":7},)"
                      R"( {"transport":"modbus_tcp","profile":"deif_agc150_1_17_1_core","unit_id":3}])"});
  ASSERT_TRUE(p.Started());
  std::vector<Listening> controllers;
  // An empty line means the output has ended; without the check inside, a simulator that died
  // early would keep this loop going.
  for (std::string line = p.Line(); line != "ready"; line = p.Line()) {
    ASSERT_FALSE(line.empty()) << "simulator ended before it was ready";
    Listening l;
    ASSERT_TRUE(json::Decode(line, l)) << line;
    controllers.push_back(l);
  }
  ASSERT_EQ(controllers.size(), 3u);

  ModbusReader reader;
  // Matched by position, so the simulator must report its controllers in command-line order:
  // profile 1_38 serves 1380, 1_37 serves 1370 and 1_17_1 serves 1171.
  const std::vector<uint16_t> versions{1380, 1370, 1171};
  for (size_t i = 0; i < controllers.size(); ++i) {
    Settings s;
    s.Host = "127.0.0.1";
    s.Port = controllers[i].Port;
    s.Transport = controllers[i].Transport;
    s.UnitID = controllers[i].UnitID;
    auto r = reader.Read(Context::Background(), s, modbus::kReadInputRegisters, 500, 1);
    ASSERT_TRUE(r) << controllers[i].Profile << ": " << r.error().text();
    EXPECT_EQ(*r, std::vector<uint16_t>{versions[i]}) << controllers[i].Profile;
  }
  reader.Close();
  EXPECT_EQ(p.Wait(), 0);
}

TEST(ModbusSimProcessTest, RefusesAnUnknownProfile) {
  SimulatorProcess p({"--controller", "modbus_tcp:deif_agc150_2_0:1"});
  ASSERT_TRUE(p.Started());
  // The output ends without a controller line or "ready", and the refusal shows in the exit
  // status.
  EXPECT_EQ(p.Line(), "");
  EXPECT_EQ(p.Wait(), 1);
}

}  // namespace
}  // namespace sc
