/*
 * Checks the Modbus framing functions on plain byte strings, with no connection involved. Requests
 * are compared byte for byte with whole expected frames, both with the MBAP header of TCP and with
 * the CRC of RTU. For responses the tests cover the size still to come after the first bytes, the
 * CRC, and the decoding into registers. Refusals are compared by their error text, so changing a
 * message breaks these tests.
 */
#include "collector/transport/modbus_frame.h"

#include <gtest/gtest.h>

namespace sc::modbus {
namespace {

using Bytes = std::vector<uint8_t>;

TEST(ModbusFrameTest, CRC16KnownVectors) {
  const std::string check = "123456789";
  // 0x4B37 is the well-known check value of the Modbus CRC-16 for these nine digits.
  EXPECT_EQ(CRC16(Bytes(check.begin(), check.end())), 0x4B37);
  // Read 10 holding registers from unit 1: the CRC goes on the wire as C5 CD.
  EXPECT_EQ(RTUFrame(1, ReadRequestPDU(3, 0, 10)), (Bytes{0x01, 0x03, 0x00, 0x00, 0x00, 0x0A, 0xC5, 0xCD}));
}

TEST(ModbusFrameTest, MBAPRequestLayout) {
  // After the transaction and a zero protocol id comes the length 6: one unit byte and the five
  // bytes of the PDU. Address 500 goes out high byte first, as 01 F4.
  EXPECT_EQ(MBAPFrame(0x1234, 7, ReadRequestPDU(4, 500, 1)),
            (Bytes{0x12, 0x34, 0x00, 0x00, 0x00, 0x06, 0x07, 0x04, 0x01, 0xF4, 0x00, 0x01}));
}

TEST(ModbusFrameTest, ValidReadRequest) {
  struct Case {
    uint8_t function;
    uint16_t address, count;
    bool valid;
  };
  // A read may end on the last address but not pass it: 65436 + 100 = 65536 is allowed, 65500 + 40
  // = 65540 is not. The count must be 1..125, and only functions 3 and 4 are reads.
  for (const auto& c : std::vector<Case>{{3, 0, 1, true},
                                         {4, 0, 125, true},
                                         {4, 65436, 100, true},
                                         {4, 65535, 1, true},
                                         {4, 0, 0, false},
                                         {4, 0, 126, false},
                                         {4, 65500, 40, false},
                                         {6, 0, 1, false},
                                         {0x84, 0, 1, false}}) {
    EXPECT_EQ(ValidReadRequest(c.function, c.address, c.count), c.valid)
        << int(c.function) << " " << c.address << " " << c.count;
  }
}

TEST(ModbusFrameTest, MBAPResponseHeaderChecks) {
  struct Case {
    std::string name;
    Bytes header;
    // No value means that the header must be refused.
    std::optional<size_t> pduSize;
  };
  // The length field also counts the unit byte, so the PDU is one shorter: 5 gives 4. Lengths
  // 3..254 pass. Each refused row departs from the good header in one field only.
  for (const auto& c : std::vector<Case>{
           {"ok", {0x00, 0x05, 0, 0, 0, 5, 9}, 4},
           {"shortest", {0x00, 0x05, 0, 0, 0, 3, 9}, 2},
           {"longest", {0x00, 0x05, 0, 0, 0, 254, 9}, 253},
           {"transaction", {0x00, 0x06, 0, 0, 0, 5, 9}, std::nullopt},
           {"protocol high byte", {0x00, 0x05, 1, 0, 0, 5, 9}, std::nullopt},
           {"protocol low byte", {0x00, 0x05, 0, 1, 0, 5, 9}, std::nullopt},
           {"unit", {0x00, 0x05, 0, 0, 0, 5, 8}, std::nullopt},
           {"length 2", {0x00, 0x05, 0, 0, 0, 2, 9}, std::nullopt},
           {"length 255", {0x00, 0x05, 0, 0, 0, 255, 9}, std::nullopt},
           {"length 256", {0x00, 0x05, 0, 0, 1, 0, 9}, std::nullopt},
       }) {
    auto r = MBAPResponsePDUSize(std::span<const uint8_t, kMBAPHeaderSize>(c.header.data(), kMBAPHeaderSize), 5, 9);
    if (c.pduSize) {
      ASSERT_TRUE(r) << c.name;
      EXPECT_EQ(*r, *c.pduSize) << c.name;
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().text(), "invalid MBAP response") << c.name;
    }
  }
}

TEST(ModbusFrameTest, RTUResponseRestSize) {
  struct Case {
    Bytes head;
    Result<size_t> want;
  };
  // What remains is the byte count plus two CRC bytes: 250 bytes, or 125 registers, leave 252. An
  // exception has only its CRC left, whatever its code.
  for (const auto& c : std::vector<Case>{
           {{1, 4, 2}, 4},
           {{1, 4, 250}, 252},
           {{1, 0x84, 2}, 2},  // exception: the third byte was the code
           {{1, 0x84, 251}, 2},
           {{1, 4, 251}, Fail("invalid RTU byte count")},
           {{1, 4, 255}, Fail("invalid RTU byte count")},
           {{2, 4, 2}, Fail("RTU unit mismatch")},
       }) {
    auto r = RTUResponseRestSize(std::span<const uint8_t, kRTUHeadSize>(c.head.data(), kRTUHeadSize), 1);
    // Comparing success first keeps the lines below from reading a value or an error that is not
    // there.
    ASSERT_EQ(r.has_value(), c.want.has_value()) << int(c.head[1]) << " " << int(c.head[2]);
    if (r) EXPECT_EQ(*r, *c.want);
    else EXPECT_EQ(r.error().text(), c.want.error().text());
  }
}

TEST(ModbusFrameTest, RTUResponsePDUChecksCRC) {
  Bytes frame = RTUFrame(1, Bytes{4, 2, 0x05, 0x64});
  auto pdu = RTUResponsePDU(frame);
  ASSERT_TRUE(pdu);
  EXPECT_EQ(Bytes(pdu->begin(), pdu->end()), (Bytes{4, 2, 0x05, 0x64}));
  // Flips one bit in each byte in turn, the unit and the CRC itself included. A CRC catches every
  // single-bit error, so no position may pass.
  for (size_t i = 0; i < frame.size(); ++i) {
    Bytes bad = frame;
    bad[i] ^= 0x01;
    auto r = RTUResponsePDU(bad);
    ASSERT_FALSE(r) << "byte " << i;
    EXPECT_EQ(r.error().text(), "invalid RTU CRC");
  }
}

TEST(ModbusFrameTest, DecodeReadResponse) {
  struct Case {
    std::string name;
    Bytes pdu;
    Result<std::vector<uint16_t>> want;
  };
  const std::string invalid = "invalid Modbus read response";
  // The request is for two registers with function 4, so a good answer holds exactly four data
  // bytes; 05 64 is 5 * 256 + 100 = 1380. An exception counts only as 0x84, the requested function
  // with its high bit set, which is why 0x83 is invalid.
  for (const auto& c : std::vector<Case>{
           {"two registers", {4, 4, 0x05, 0x64, 0xFF, 0xFE}, std::vector<uint16_t>{1380, 0xFFFE}},
           {"exception 2", {0x84, 2}, Fail("Modbus exception 2")},
           {"exception of another function", {0x83, 2}, Fail(invalid)},
           {"byte count", {4, 6, 0x05, 0x64, 0xFF, 0xFE}, Fail(invalid)},
           {"fewer registers", {4, 2, 0x05, 0x64}, Fail(invalid)},
           {"more registers", {4, 6, 0x05, 0x64, 0xFF, 0xFE, 0, 0}, Fail(invalid)},
           {"function", {3, 4, 0x05, 0x64, 0xFF, 0xFE}, Fail(invalid)},
           {"empty", {}, Fail(invalid)},
       }) {
    auto r = DecodeReadResponse(c.pdu, 4, 2);
    ASSERT_EQ(r.has_value(), c.want.has_value()) << c.name;
    if (r) EXPECT_EQ(*r, *c.want) << c.name;
    else EXPECT_EQ(r.error().text(), c.want.error().text()) << c.name;
  }
  // Exception errors keep their identity per code.
  auto e = DecodeReadResponse(Bytes{0x84, 2}, 4, 2);
  // Equality must tell the codes apart, so a caller can compare an error with ExceptionError
  // instead of parsing its text.
  EXPECT_EQ(e.error(), ExceptionError(2));
  EXPECT_NE(e.error(), ExceptionError(3));
}

}  // namespace
}  // namespace sc::modbus
