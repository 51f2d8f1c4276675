#include "collector/control/modbus_writer.h"

#include <algorithm>

#include <fmt/format.h>

#include "collector/transport/modbus_frame.h"
#include "collector/transport/modbus_reader.h"
#include "protocol/control_preconditions.h"

namespace sc {

namespace {

constexpr std::string_view kModbusTCP = "modbus_tcp";
constexpr std::string_view kRTUOverTCP = "rtu_over_tcp";

uint16_t U16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

std::string dialAddress(const Settings& settings) {
  if (settings.Host.find(':') != std::string::npos) return fmt::format("[{}]:{}", settings.Host, settings.Port);
  return fmt::format("{}:{}", settings.Host, settings.Port);
}

// The MBAP answer to the write: header, then its PDU.
Result<std::vector<uint8_t>> receiveTCP(Conn& conn, uint16_t transaction, uint8_t unit) {
  std::array<uint8_t, modbus::kMBAPHeaderSize> header{};
  SC_TRY(ReadFull(conn, header));
  const uint16_t length = U16(&header[4]);
  // A write's answer is an exception (2 PDU bytes) or an echo (5).
  if (U16(&header[0]) != transaction || U16(&header[2]) != 0 || header[6] != unit || length < 3 || length > 6)
    return Fail("invalid command MBAP receipt");
  std::vector<uint8_t> pdu(length - 1u);
  SC_TRY(ReadFull(conn, pdu));
  return pdu;
}

// The RTU answer to the write: unit, PDU, CRC.
Result<std::vector<uint8_t>> receiveRTU(Conn& conn, uint8_t unit) {
  std::vector<uint8_t> frame(2);
  SC_TRY(ReadFull(conn, frame));
  if (frame[0] != unit) return Fail("command RTU identity mismatch");
  // An exception carries its code and the CRC; an echo the address, the
  // value and the CRC.
  frame.resize((frame[1] & modbus::kExceptionBit) ? 5 : 8);
  SC_TRY(ReadFull(conn, std::span(frame).subspan(2)));
  const size_t body = frame.size() - 2;
  const auto crc = static_cast<uint16_t>(frame[body] | frame[body + 1] << 8);
  if (modbus::CRC16(std::span(frame).first(body)) != crc) return Fail("invalid command RTU CRC");
  return std::vector<uint8_t>(frame.begin() + 1, frame.begin() + static_cast<ptrdiff_t>(body));
}

}  // namespace

Result<bool> judgeCommandResponse(std::span<const uint8_t> request, std::span<const uint8_t> response) {
  const uint8_t function = request.empty() ? 0 : request[0];
  if (response.size() == 2 && response[0] == (function | modbus::kExceptionBit)) {
    // Only these codes say that the controller did nothing: the function,
    // the address or the value was refused.
    if (response[1] >= 1 && response[1] <= 3) return false;
    return Fail("Modbus exception does not establish a rejected physical operation");
  }
  if (response.size() == 5) {
    if (std::equal(response.begin(), response.end(), request.begin(), request.end())) return true;
    return Fail("physical command echo mismatch");
  }
  return Fail("incomplete physical command receipt");
}

Result<bool> VerifiedModbusWriter::Send(const Context& ctx, const Settings& settings,
                                        const SignedControlProfile& signedProfile, const CommandPermit& permit,
                                        const ControlPreflight& preflight) const {
  auto now = [this] { return Now ? Now() : sc::Now(); };
  const ControlProfile& profile = signedProfile.Profile;

  // 1-4: the same equipment everywhere, and one verified mapping.
  SC_TRY(signedProfile.Verify(Publisher));
  if (profile.Provider != kProviderDEIFModbus || profile.ID != permit.ProfileID ||
      profile.Checksum() != permit.ProfileChecksum || permit.Firmware != profile.Firmware ||
      settings.Firmware != profile.Firmware || settings.DeviceID != permit.SourceDeviceID || !settings.Commissioned ||
      !preflight)
    return Fail("DEIF controller/profile identity mismatch");
  if (settings.UnitID < 1 || settings.UnitID > 247 || settings.Host.empty() || settings.Port < 1 ||
      settings.Port > 65535 || (settings.Transport != kModbusTCP && settings.Transport != kRTUOverTCP))
    return Fail("invalid commissioned Modbus endpoint");
  bool ambiguous = false;
  const ControlOperation* op = FindControlOperation(profile, permit.Action, permit.Mode, &ambiguous);
  if (ambiguous) return Fail("ambiguous physical command mapping");
  if (!op) return Fail("command has no verified mapping");

  // 5-6: the write lives no longer than the permit.
  const Time started = now();
  if (!started.Before(permit.ExpiresAt)) return Fail("dispatch permit expired");
  auto [writeCtx, cancel] = WithTimeout(ctx, permit.ExpiresAt.Sub(started));

  // 7-8: a connection of its own, closed on every way out and as soon as
  // the permit expires.
  auto dialed = Dial ? Dial(writeCtx, "tcp", dialAddress(settings)) : DialTCP(writeCtx, "tcp", dialAddress(settings));
  if (!dialed) return Fail(dialed.error());
  const std::shared_ptr<Conn> conn = std::move(*dialed);
  struct Closer {
    Conn& conn;
    ~Closer() { conn.Close(); }
  } closeOnReturn{*conn};
  auto closeAtEnd = writeCtx.OnDone([conn] { conn->Close(); });
  SC_TRY(conn->SetDeadline(writeCtx.Deadline()));

  // 9-11: fresh feedback over this very connection, then the last look at
  // the clock. The preflight's reads advance the transaction counter that
  // the write continues.
  ModbusReader transactions;
  connectedRegisterReader bound(transactions, conn);
  SC_TRY(preflight(writeCtx, bound));
  if (writeCtx.Done() || !now().Before(permit.ExpiresAt)) return Fail("dispatch permit expired during final preflight");
  SC_TRY(conn->SetDeadline(writeCtx.Deadline()));

  // 12-13: exactly one write frame.
  const auto unit = static_cast<uint8_t>(settings.UnitID);
  const auto request = modbus::WriteRequestPDU(op->ModbusFunction, op->ModbusAddress, op->ModbusValue);
  std::vector<uint8_t> response;
  if (settings.Transport == kModbusTCP) {
    const uint16_t transaction = transactions.nextTransactionID();
    SC_TRY(WriteAll(*conn, modbus::MBAPFrame(transaction, unit, request)));
    SC_ASSIGN_OR_RETURN(response, receiveTCP(*conn, transaction, unit));
  } else {
    SC_TRY(WriteAll(*conn, modbus::RTUFrame(unit, request)));
    SC_ASSIGN_OR_RETURN(response, receiveRTU(*conn, unit));
  }

  // 14: only an exact echo proves acceptance, only codes 1-3 refusal.
  return judgeCommandResponse(request, response);
}

}  // namespace sc
