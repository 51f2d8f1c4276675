// Modbus framing, free of any I/O: request frames for register reads in the
// two framings the collector speaks, and the checks applied to every byte of
// a response that can be checked.
//
//  - Modbus TCP: a 7-byte MBAP header (transaction identifier, protocol
//    identifier 0, length of what follows, unit identifier), then the PDU.
//  - RTU over TCP: unit identifier, PDU, CRC-16/MODBUS (low byte first),
//    carried unchanged over a TCP stream as a serial gateway does.
//
// All multi-byte fields are big-endian except the RTU CRC.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "base/error.h"

namespace sc::modbus {

inline constexpr uint8_t kReadHoldingRegisters = 3;
inline constexpr uint8_t kReadInputRegisters = 4;
inline constexpr uint8_t kWriteSingleCoil = 5;
inline constexpr uint8_t kWriteSingleRegister = 6;
// Bit 7 of the function byte marks an exception response.
inline constexpr uint8_t kExceptionBit = 0x80;
// The protocol's limit of registers per read request (functions 03 and 04).
inline constexpr uint16_t kMaxReadCount = 125;

inline constexpr size_t kMBAPHeaderSize = 7;
inline constexpr size_t kRTUHeadSize = 3;  // unit, function, byte count or exception code

// "Modbus exception N": the error of an exception response with code N.
// One error per code, made once, so `Is(err, ExceptionError(2))` recognises
// an illegal-data-address refusal.
const Error& ExceptionError(uint8_t code);

// CRC-16/MODBUS: initial value 0xFFFF, reflected polynomial 0xA001.
uint16_t CRC16(std::span<const uint8_t> data);

// True when `function` is 3 or 4, `count` is 1 to 125 and the span ends
// inside the 16-bit address space.
bool ValidReadRequest(uint8_t function, uint16_t address, uint16_t count);

// Function, starting address, quantity.
std::array<uint8_t, 5> ReadRequestPDU(uint8_t function, uint16_t address, uint16_t count);

// A single write (05: one coil, 0xFF00 on and 0x0000 off; 06: one
// register): function, coil or register address, value. A controller
// that accepts it answers with the same five bytes.
std::array<uint8_t, 5> WriteRequestPDU(uint8_t function, uint16_t address, uint16_t value);

// MBAP header with length 1 + pdu size, then the PDU.
std::vector<uint8_t> MBAPFrame(uint16_t transaction, uint8_t unit, std::span<const uint8_t> pdu);
// Unit identifier, PDU, CRC low byte, CRC high byte.
std::vector<uint8_t> RTUFrame(uint8_t unit, std::span<const uint8_t> pdu);

// The same frames written into `out`, which holds at least the frame
// (7 + pdu size and pdu size + 3 bytes): the part of `out` written. For a
// request sent on every exchange, without a heap allocation.
std::span<uint8_t> WriteMBAPFrame(std::span<uint8_t> out, uint16_t transaction, uint8_t unit,
                                  std::span<const uint8_t> pdu);
std::span<uint8_t> WriteRTUFrame(std::span<uint8_t> out, uint8_t unit, std::span<const uint8_t> pdu);

// Checks the MBAP header of a read response and gives the number of PDU
// bytes that follow it (length − 1). Refuses with "invalid MBAP response" a
// header whose transaction or unit identifier differs from the request's,
// whose protocol identifier is not 0 or whose length is outside 3 to 254.
Result<size_t> MBAPResponsePDUSize(std::span<const uint8_t, kMBAPHeaderSize> header,
                                   uint16_t transaction, uint8_t unit);

// From the first 3 bytes of an RTU response, the number of bytes still to
// read: 2 (the CRC) after an exception, byte count + 2 otherwise. Refuses
// "RTU unit mismatch" and "invalid RTU byte count" (more than 252).
Result<size_t> RTUResponseRestSize(std::span<const uint8_t, kRTUHeadSize> head, uint8_t unit);

// Checks the CRC of a whole RTU frame ("invalid RTU CRC") and gives its PDU
// (the frame without unit identifier and CRC).
Result<std::span<const uint8_t>> RTUResponsePDU(std::span<const uint8_t> frame);

// Decodes the PDU of a response to a read of `count` registers with
// `function`: the exception error for an exception response, the registers
// for a well-formed answer, "invalid Modbus read response" otherwise.
Result<std::vector<uint16_t>> DecodeReadResponse(std::span<const uint8_t> pdu, uint8_t function,
                                                 uint16_t count);

}  // namespace sc::modbus
