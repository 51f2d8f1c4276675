// ModbusReader and the simulator checked against libmodbus, an independent
// Modbus implementation.
#include <gtest/gtest.h>

#include "collector/transport/libmodbus_peer.h"
#include "collector/transport/modbus_frame.h"
#include "collector/transport/modbus_reader.h"
#include "collector/transport/simulated_controllers.h"

namespace sc {
namespace {

using testing::LibmodbusClient;
using testing::LibmodbusServer;

// Adds nothing to the base fixture; it gives these tests a suite name of their own along with
// StartController and SettingsFor.
class LibmodbusCrossCheckTest : public testing::SimulatedControllers {};

TEST_F(LibmodbusCrossCheckTest, SameRegistersThroughBothClients) {
  for (const std::string profile : {sim::kProfileY, sim::kProfileS, sim::kProfileC}) {
    auto& c = StartController("modbus_tcp", 3, profile);
    // The values differ for every address and stay within 16 bits (124 * 523 + 11 = 64863), so a
    // shifted or swapped register shows up in the comparison.
    for (uint16_t i = 0; i < 125; ++i) c.Store().Set(sim::Table::kHolding, i, static_cast<uint16_t>(i * 523 + 11));
    LibmodbusClient peer(c.Port(), 3);
    ASSERT_TRUE(peer.Connected()) << LibmodbusClient::LastError();
    ModbusReader reader;
    const Settings s = SettingsFor(c);
    struct Span {
      uint8_t function;
      uint16_t address, count;
    };
    // The spans run from a single register to 125, the most one Modbus read may ask for. The one
    // at 65411 ends exactly on the last address, 65411 + 125 - 1 = 65535, and the function 3 span
    // reads back the holding registers set above.
    for (const auto& span : std::vector<Span>{{4, 500, 1},
                                              {4, 501, 38},
                                              {4, 554, 14},
                                              {4, 796, 8},
                                              {4, 1000, 8},
                                              {4, 1018, 7},
                                              {4, 26000, 26},
                                              {4, 26900, 2},
                                              {4, 28000, 100},
                                              {4, 65411, 125},
                                              {3, 0, 125}}) {
      auto ours = reader.Read(Context::Background(), s, span.function, span.address, span.count);
      ASSERT_TRUE(ours) << profile << " " << span.address << ": " << ours.error().text();
      auto theirs = peer.Read(span.function, span.address, span.count);
      // Each span asks for at least one register, so an empty result can only mean that the peer's
      // read failed.
      ASSERT_FALSE(theirs.empty()) << profile << " " << span.address << ": " << LibmodbusClient::LastError();
      EXPECT_EQ(*ours, theirs) << profile << " " << span.address;
    }
  }
}

TEST_F(LibmodbusCrossCheckTest, SimulatorAcceptsSingleWrites) {
  auto& c = StartController("modbus_tcp", 1);
  LibmodbusClient peer(c.Port(), 1);
  ASSERT_TRUE(peer.Connected()) << LibmodbusClient::LastError();
  // The two bytes of 0xA55A differ, so a write that swapped them would not pass.
  ASSERT_TRUE(peer.WriteRegister(7, 0xA55A)) << LibmodbusClient::LastError();
  EXPECT_EQ(c.Store().Get(sim::Table::kHolding, 7), 0xA55A);
  ASSERT_TRUE(peer.WriteCoil(16, true)) << LibmodbusClient::LastError();
  EXPECT_TRUE(c.Store().Coil(16));
  // Clearing the coil after setting it proves that both values of a write take effect, not just
  // the first.
  ASSERT_TRUE(peer.WriteCoil(16, false)) << LibmodbusClient::LastError();
  EXPECT_FALSE(c.Store().Coil(16));
}

// The roles are reversed here: ModbusReader is the client and libmodbus answers.
TEST(LibmodbusServerTest, ModbusReaderReadsFromLibmodbusServer) {
  LibmodbusServer server;
  ModbusReader reader;
  Settings s;
  s.Host = "127.0.0.1";
  s.Port = server.Port();
  s.Transport = "modbus_tcp";
  s.UnitID = 1;

  // Covers the server's whole input block, 500..599.
  auto input = reader.Read(Context::Background(), s, modbus::kReadInputRegisters, 500, 100);
  ASSERT_TRUE(input) << input.error().text();
  for (int i = 0; i < 100; ++i) EXPECT_EQ((*input)[i], server.Input(500 + i)) << i;

  // 75 + 125 = 200, so the largest allowed read ends on the last holding register.
  auto holding = reader.Read(Context::Background(), s, modbus::kReadHoldingRegisters, 75, 125);
  ASSERT_TRUE(holding) << holding.error().text();
  for (int i = 0; i < 125; ++i) EXPECT_EQ((*holding)[i], server.Holding(75 + i)) << i;

  // Outside its map libmodbus answers "illegal data address".
  auto outside = reader.Read(Context::Background(), s, modbus::kReadInputRegisters, 590, 20);
  // 590..609 starts inside the map but runs past 599, and the whole read is refused, not
  // shortened.
  ASSERT_FALSE(outside);
  EXPECT_EQ(outside.error().text(), "Modbus exception 2");
  // An exception is an answer, not a broken exchange: the same reader must still be able to read
  // afterwards.
  auto again = reader.Read(Context::Background(), s, modbus::kReadInputRegisters, 500, 1);
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(*again, std::vector<uint16_t>{server.Input(500)});
}

}  // namespace
}  // namespace sc
