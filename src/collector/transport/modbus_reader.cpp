#include "collector/transport/modbus_reader.h"

#include "collector/transport/channel_key.h"
#include "collector/transport/modbus_frame.h"

namespace sc {
namespace {

constexpr std::string_view kModbusTCP = "modbus_tcp";
constexpr std::string_view kRTUOverTCP = "rtu_over_tcp";

std::string dialAddress(const Settings& settings) {
  if (settings.Host.find(':') != std::string::npos) return fmt::format("[{}]:{}", settings.Host, settings.Port);
  return fmt::format("{}:{}", settings.Host, settings.Port);
}

Result<std::vector<uint16_t>> exchangeTCP(Conn& conn, uint16_t transaction, uint8_t function, uint16_t address,
                                          uint16_t count, uint8_t unit) {
  const auto pdu = modbus::ReadRequestPDU(function, address, count);
  SC_TRY(WriteAll(conn, modbus::MBAPFrame(transaction, unit, pdu)));
  std::array<uint8_t, modbus::kMBAPHeaderSize> header{};
  SC_TRY(ReadFull(conn, header));
  SC_ASSIGN_OR_RETURN(size_t pduSize, modbus::MBAPResponsePDUSize(header, transaction, unit));
  std::vector<uint8_t> response(pduSize);
  SC_TRY(ReadFull(conn, response));
  return modbus::DecodeReadResponse(response, function, count);
}

Result<std::vector<uint16_t>> exchangeRTU(Conn& conn, uint8_t function, uint16_t address, uint16_t count,
                                          uint8_t unit) {
  const auto pdu = modbus::ReadRequestPDU(function, address, count);
  SC_TRY(WriteAll(conn, modbus::RTUFrame(unit, pdu)));
  std::vector<uint8_t> frame(modbus::kRTUHeadSize);
  SC_TRY(ReadFull(conn, frame));
  SC_ASSIGN_OR_RETURN(size_t rest,
                      modbus::RTUResponseRestSize(std::span<const uint8_t, modbus::kRTUHeadSize>(frame.data(),
                                                                                                 frame.size()),
                                                  unit));
  frame.resize(modbus::kRTUHeadSize + rest);
  SC_TRY(ReadFull(conn, std::span(frame).subspan(modbus::kRTUHeadSize)));
  SC_ASSIGN_OR_RETURN(auto response, modbus::RTUResponsePDU(frame));
  return modbus::DecodeReadResponse(response, function, count);
}

}  // namespace

uint16_t ModbusReader::nextTransactionID() {
  return static_cast<uint16_t>(transaction.fetch_add(1, std::memory_order_relaxed) + 1);
}

std::shared_ptr<ModbusReader::modbusSession> ModbusReader::session(const Settings& settings) {
  std::lock_guard lock(mu);
  auto& s = sessions[channelKey(settings)];
  if (!s) s = std::make_shared<modbusSession>();
  return s;
}

Result<std::vector<uint16_t>> ModbusReader::Read(const Context& ctx, const Settings& settings, uint8_t function,
                                                 uint16_t address, uint16_t count) {
  if (function != modbus::kReadHoldingRegisters && function != modbus::kReadInputRegisters)
    return Fail("read function must be 03 or 04");
  if (!modbus::ValidReadRequest(function, address, count)) return Fail("invalid register span");
  if (settings.UnitID < 1 || settings.UnitID > 247 || settings.Port < 1 || settings.Port > 65535 ||
      settings.Host.empty())
    return Fail("invalid Modbus endpoint");
  if (settings.Transport != kModbusTCP && settings.Transport != kRTUOverTCP)
    return Fail("explicit Modbus framing required");

  // The limit starts before the wait for the session: queueing behind other
  // reads of the same endpoint counts against it.
  auto [limited, cancel] = WithTimeout(ctx, Timeout > Duration::zero() ? Timeout : kDefaultTimeout);
  if (settings.Transport == kModbusTCP) {
    auto s = session(settings);
    return readSession(limited, *s, settings, function, address, count);
  }
  modbusSession own;
  return readSession(limited, own, settings, function, address, count);
}

Result<std::vector<uint16_t>> ModbusReader::readSession(const Context& ctx, modbusSession& s,
                                                        const Settings& settings, uint8_t function,
                                                        uint16_t address, uint16_t count) {
  std::lock_guard lock(s.mu);
  if (ctx.Done()) return Fail(ctx.Err());
  if (s.conn && now().Sub(s.used) > kIdleLimit) {
    s.conn->Close();
    s.conn.reset();
  }
  if (!s.conn) {
    auto conn = Dial ? Dial(ctx, "tcp", dialAddress(settings)) : DialTCP(ctx, "tcp", dialAddress(settings));
    if (!conn) {
      s.used = now();
      return Fail(conn.error());
    }
    s.conn = std::move(*conn);
  }
  auto result = readConnection(ctx, s.conn, function, address, count, settings);
  if (!result || settings.Transport != kModbusTCP || ctx.Done()) {
    s.conn->Close();
    s.conn.reset();
  }
  s.used = now();
  return result;
}

Result<std::vector<uint16_t>> ModbusReader::readConnection(const Context& ctx, const std::shared_ptr<Conn>& conn,
                                                           uint8_t function, uint16_t address, uint16_t count,
                                                           const Settings& settings) {
  SC_TRY(conn->SetDeadline(ctx.Deadline()));
  // Closing the connection is what makes a blocked read or write give up
  // when the context ends; Stop waits for a close already under way.
  auto closer = ctx.OnDone([conn] { conn->Close(); });
  const auto unit = static_cast<uint8_t>(settings.UnitID);
  auto result = settings.Transport == kModbusTCP
                    ? exchangeTCP(*conn, nextTransactionID(), function, address, count, unit)
                    : exchangeRTU(*conn, function, address, count, unit);
  closer.Stop();
  return result;
}

void ModbusReader::Close() {
  std::lock_guard lock(mu);
  for (auto& [key, s] : sessions) {
    std::lock_guard sessionLock(s->mu);
    if (s->conn) s->conn->Close();
    s->conn.reset();
  }
}

Result<std::vector<uint16_t>> connectedRegisterReader::Read(const Context& ctx, const Settings& settings,
                                                            uint8_t function, uint16_t address, uint16_t count) {
  if (!modbus::ValidReadRequest(function, address, count)) return Fail("invalid control preflight read span");
  return modbus.readConnection(ctx, conn, function, address, count, settings);
}

}  // namespace sc
