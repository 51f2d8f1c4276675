/*
 * Builds Modbus request frames and checks responses on plain byte spans, keeping no state but a
 * table of exception errors. A request goes from a PDU builder into one of the two frame writers.
 * A response is taken in steps: the size functions check its first bytes and say how many more to
 * read, RTU frames then pass the CRC check, and DecodeReadResponse turns the PDU into registers.
 */
#include "collector/transport/modbus_frame.h"

#include <algorithm>
#include <iterator>

namespace sc::modbus {
namespace {

uint16_t GetU16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

// MBAP length counts the unit identifier and the PDU: at least function and
// one more byte, at most the 253-byte PDU limit plus the unit identifier.
constexpr size_t kMinMBAPLength = 3;
constexpr size_t kMaxMBAPLength = 254;
// Byte count (or exception code) plus PDU data plus CRC of the largest frame.
constexpr size_t kMaxRTURest = 252;

}  // namespace

const Error& ExceptionError(uint8_t code) {
  // The table has an entry for each value of a byte, so the index needs no range check.
  static const std::array<Error, 256> errors = [] {
    std::array<Error, 256> all;
    for (size_t i = 0; i < all.size(); ++i) all[i] = Error::New(fmt::format("Modbus exception {}", i));
    return all;
  }();
  return errors[code];
}

// Works bit by bit, lowest bit first. The bytes 01 03 00 00 00 0A give 0xCDC5, which WriteRTUFrame
// sends as C5 CD; empty input gives 0xFFFF.
uint16_t CRC16(std::span<const uint8_t> data) {
  uint16_t crc = 0xFFFF;
  for (uint8_t b : data) {
    crc ^= b;
    for (int i = 0; i < 8; ++i) crc = (crc & 1) ? static_cast<uint16_t>((crc >> 1) ^ 0xA001) : crc >> 1;
  }
  return crc;
}

bool ValidReadRequest(uint8_t function, uint16_t address, uint16_t count) {
  if (function != kReadHoldingRegisters && function != kReadInputRegisters) return false;
  // The sum is 32 bits wide and cannot wrap: address 65535 with count 1 gives 65536 and passes,
  // with count 2 it is refused.
  return count >= 1 && count <= kMaxReadCount && uint32_t{address} + count <= 65536;
}

std::array<uint8_t, 5> ReadRequestPDU(uint8_t function, uint16_t address, uint16_t count) {
  return {function, static_cast<uint8_t>(address >> 8), static_cast<uint8_t>(address),
          static_cast<uint8_t>(count >> 8), static_cast<uint8_t>(count)};
}

std::array<uint8_t, 5> WriteRequestPDU(uint8_t function, uint16_t address, uint16_t value) {
  return {function, static_cast<uint8_t>(address >> 8), static_cast<uint8_t>(address),
          static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value)};
}

std::span<uint8_t> WriteMBAPFrame(std::span<uint8_t> out, uint16_t transaction, uint8_t unit,
                                  std::span<const uint8_t> pdu) {
  // The unit identifier counts towards the length: a 5-byte PDU gives length 6 in a 12-byte frame.
  const auto length = static_cast<uint16_t>(pdu.size() + 1);
  const uint8_t header[kMBAPHeaderSize] = {static_cast<uint8_t>(transaction >> 8), static_cast<uint8_t>(transaction),
                                           0, 0, static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length),
                                           unit};
  std::copy(std::begin(header), std::end(header), out.begin());
  std::copy(pdu.begin(), pdu.end(), out.begin() + kMBAPHeaderSize);
  return out.first(kMBAPHeaderSize + pdu.size());
}

std::span<uint8_t> WriteRTUFrame(std::span<uint8_t> out, uint8_t unit, std::span<const uint8_t> pdu) {
  out[0] = unit;
  std::copy(pdu.begin(), pdu.end(), out.begin() + 1);
  const uint16_t crc = CRC16(out.first(pdu.size() + 1));
  out[pdu.size() + 1] = static_cast<uint8_t>(crc);
  out[pdu.size() + 2] = static_cast<uint8_t>(crc >> 8);
  return out.first(pdu.size() + 3);
}

std::vector<uint8_t> MBAPFrame(uint16_t transaction, uint8_t unit, std::span<const uint8_t> pdu) {
  std::vector<uint8_t> out(kMBAPHeaderSize + pdu.size());
  WriteMBAPFrame(out, transaction, unit, pdu);
  return out;
}

std::vector<uint8_t> RTUFrame(uint8_t unit, std::span<const uint8_t> pdu) {
  std::vector<uint8_t> out(pdu.size() + 3);
  WriteRTUFrame(out, unit, pdu);
  return out;
}

Result<size_t> MBAPResponsePDUSize(std::span<const uint8_t, kMBAPHeaderSize> header,
                                   uint16_t transaction, uint8_t unit) {
  size_t length = GetU16(&header[4]);
  if (GetU16(&header[0]) != transaction || header[2] != 0 || header[3] != 0 || header[6] != unit ||
      length < kMinMBAPLength || length > kMaxMBAPLength)
    return Fail("invalid MBAP response");
  // The unit identifier was already read with the header. The result is 2 to 253, from an
  // exception PDU to the largest PDU.
  return length - 1;
}

Result<size_t> RTUResponseRestSize(std::span<const uint8_t, kRTUHeadSize> head, uint8_t unit) {
  if (head[0] != unit) return Fail("RTU unit mismatch");
  // After an exception the third byte is the code, so only the CRC remains. Otherwise it is the
  // byte count: 4 leaves 6 bytes, and 250, for 125 registers, reaches the limit of 252. The
  // function itself is checked later, by DecodeReadResponse.
  size_t rest = (head[1] & kExceptionBit) ? 2 : size_t{head[2]} + 2;
  if (rest > kMaxRTURest) return Fail("invalid RTU byte count");
  return rest;
}

Result<std::span<const uint8_t>> RTUResponsePDU(std::span<const uint8_t> frame) {
  // Also keeps the subtraction below from wrapping on a very short frame.
  if (frame.size() < 4) return Fail("invalid RTU CRC");
  const size_t body = frame.size() - 2;
  uint16_t want = static_cast<uint16_t>(frame[body] | frame[body + 1] << 8);
  if (CRC16(frame.first(body)) != want) return Fail("invalid RTU CRC");
  // The span points into the caller's frame and lasts only as long as it does. A 7-byte frame has
  // body 5, so the PDU is bytes 1 to 4.
  return frame.subspan(1, body - 1);
}

Result<std::vector<uint16_t>> DecodeReadResponse(std::span<const uint8_t> pdu, uint8_t function,
                                                 uint16_t count) {
  if (pdu.size() == 2 && pdu[0] == (function | kExceptionBit)) return Fail(ExceptionError(pdu[1]));
  const size_t bytes = size_t{count} * 2;
  // The size is compared first, so an empty PDU is refused before its bytes are read. For two
  // registers the PDU has 6 bytes, with values at offsets 2 and 4. A count above 127 can never
  // match the one-byte count.
  if (pdu.size() != bytes + 2 || pdu[0] != function || pdu[1] != bytes)
    return Fail("invalid Modbus read response");
  std::vector<uint16_t> values(count);
  for (size_t i = 0; i < count; ++i) values[i] = GetU16(&pdu[2 + 2 * i]);
  return values;
}

}  // namespace sc::modbus
