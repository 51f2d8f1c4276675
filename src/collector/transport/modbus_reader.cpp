#include "collector/transport/modbus_reader.h"

#include <array>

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

// `readFull(span)` fills a span from the connection's stream.
template <class ReadFullFunc>
Result<std::vector<uint16_t>> exchangeTCP(Conn& conn, ReadFullFunc&& readFull, uint16_t transaction,
                                          uint8_t function, uint16_t address, uint16_t count, uint8_t unit) {
  const auto pdu = modbus::ReadRequestPDU(function, address, count);
  std::array<uint8_t, modbus::kMBAPHeaderSize + pdu.size()> request;
  SC_TRY(WriteAll(conn, modbus::WriteMBAPFrame(request, transaction, unit, pdu)));
  std::array<uint8_t, modbus::kMBAPHeaderSize + 256> frame{};
  const std::span<uint8_t, modbus::kMBAPHeaderSize> header(frame.data(), modbus::kMBAPHeaderSize);
  SC_TRY(readFull(header));
  SC_ASSIGN_OR_RETURN(size_t pduSize, modbus::MBAPResponsePDUSize(header, transaction, unit));
  const auto response = std::span(frame).subspan(modbus::kMBAPHeaderSize, pduSize);
  SC_TRY(readFull(response));
  return modbus::DecodeReadResponse(response, function, count);
}

template <class ReadFullFunc>
Result<std::vector<uint16_t>> exchangeRTU(Conn& conn, ReadFullFunc&& readFull, uint8_t function,
                                          uint16_t address, uint16_t count, uint8_t unit) {
  const auto pdu = modbus::ReadRequestPDU(function, address, count);
  std::array<uint8_t, pdu.size() + 3> request;
  SC_TRY(WriteAll(conn, modbus::WriteRTUFrame(request, unit, pdu)));
  std::array<uint8_t, modbus::kRTUHeadSize + 256> frame{};
  const std::span<uint8_t, modbus::kRTUHeadSize> head(frame.data(), modbus::kRTUHeadSize);
  SC_TRY(readFull(head));
  SC_ASSIGN_OR_RETURN(size_t rest, modbus::RTUResponseRestSize(head, unit));
  SC_TRY(readFull(std::span(frame).subspan(modbus::kRTUHeadSize, rest)));
  SC_ASSIGN_OR_RETURN(auto response, modbus::RTUResponsePDU(std::span(frame).first(modbus::kRTUHeadSize + rest)));
  return modbus::DecodeReadResponse(response, function, count);
}

}  // namespace

uint16_t ModbusReader::nextTransactionID() {
  return static_cast<uint16_t>(transaction.fetch_add(1, std::memory_order_relaxed) + 1);
}

std::shared_ptr<ModbusReader::modbusSession> ModbusReader::session(const Settings& settings) {
  std::lock_guard lock(mu);
  if (const Time at = now(); sweepDueLocked(at)) sweepLocked(at);
  const std::pair<std::string_view, int> endpoint(settings.Host, settings.Port);
  if (auto it = endpoints.find(endpoint); it != endpoints.end()) return it->second;
  std::string key = channelKey(settings);
  auto& s = sessions[key];
  if (!s) {
    s = std::make_shared<modbusSession>();
    s->key = std::move(key);
  }
  s->aliases.emplace_back(settings.Host, settings.Port);
  endpoints.emplace(s->aliases.back(), s);
  return s;
}

bool ModbusReader::sweepDueLocked(const Time& at) const {
  // A wall clock set back sweeps at once rather than after the lost time.
  return at.Sub(lastSweep) >= kSweepInterval || at.Before(lastSweep);
}

void ModbusReader::sweepLocked(const Time& at) {
  lastSweep = at;
  for (auto it = sessions.begin(); it != sessions.end();) {
    // Keeps the iterator valid: `forgetLocked` erases the session's entry.
    const std::shared_ptr<modbusSession> s = it->second;
    ++it;
    // A session in use is passed over: its read keeps or drops the
    // connection, and the next sweep looks again.
    std::unique_lock inUse(s->mu, std::try_to_lock);
    if (!inUse) continue;
    if (s->conn && at.Sub(s->used) > kIdleLimit) dropConnection(*s);
    if (!s->conn) forgetLocked(*s);
  }
}

void ModbusReader::forgetLocked(modbusSession& s) {
  s.retired = true;
  for (const auto& alias : s.aliases) endpoints.erase(alias);
  s.aliases.clear();
  if (auto it = sessions.find(s.key); it != sessions.end() && it->second.get() == &s) sessions.erase(it);
}

void ModbusReader::dropConnection(modbusSession& s) {
  if (s.conn) s.conn->Close();
  s.conn.reset();
  s.received.Clear();
}

void ModbusReader::CloseIdle() {
  std::lock_guard lock(mu);
  if (const Time at = now(); sweepDueLocked(at)) sweepLocked(at);
}

void ModbusReader::CloseEndpoint(const Settings& settings) {
  std::shared_ptr<modbusSession> s;
  {
    std::lock_guard lock(mu);
    const std::pair<std::string_view, int> endpoint(settings.Host, settings.Port);
    if (auto it = endpoints.find(endpoint); it != endpoints.end()) {
      s = it->second;
    } else if (auto found = sessions.find(channelKey(settings)); found != sessions.end()) {
      s = found->second;
    } else {
      return;
    }
  }
  // Waits for a read in progress; until the session is forgotten, a read
  // that finds it waits here too and then looks its endpoint up again.
  std::lock_guard sessionLock(s->mu);
  if (s->retired) return;
  dropConnection(*s);
  std::lock_guard lock(mu);
  forgetLocked(*s);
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
  // reads of the same endpoint counts against it. It is kept as a deadline
  // of its own rather than a derived context, so that a read that finishes
  // in time (nearly all of them) costs no timer: the socket's deadline
  // enforces it during the exchange, the checks below before it.
  SteadyTime deadline = DeadlineAfter(Timeout > Duration::zero() ? Timeout : kDefaultTimeout);
  if (auto parent = ctx.Deadline(); parent && *parent < deadline) deadline = *parent;
  if (settings.Transport == kModbusTCP) {
    for (;;) {
      auto s = session(settings);
      std::lock_guard lock(s->mu);
      // Forgotten while this read waited for it: the endpoint's session is
      // another one now (or is made afresh).
      if (s->retired) continue;
      return readSession(ctx, deadline, *s, settings, function, address, count);
    }
  }
  modbusSession own;
  return readSession(ctx, deadline, own, settings, function, address, count);
}

Result<std::vector<uint16_t>> ModbusReader::readSession(const Context& ctx, SteadyTime deadline, modbusSession& s,
                                                        const Settings& settings, uint8_t function,
                                                        uint16_t address, uint16_t count) {
  if (ctx.Done()) return Fail(ctx.Err());
  if (DeadlineNow() >= deadline) return Fail(errDeadlineExceeded);
  if (s.conn && now().Sub(s.used) > kIdleLimit) dropConnection(s);
  if (!s.conn) {
    s.received.Clear();
    auto [dialCtx, cancel] = WithDeadline(ctx, deadline);
    auto conn = Dial ? Dial(dialCtx, "tcp", dialAddress(settings)) : DialTCP(dialCtx, "tcp", dialAddress(settings));
    if (!conn) {
      s.used = now();
      return Fail(conn.error());
    }
    s.conn = std::move(*conn);
  }
  auto result = exchange(ctx, deadline, s.conn, s.received, function, address, count, settings);
  if (!result || settings.Transport != kModbusTCP || ctx.Done() || DeadlineNow() >= deadline) dropConnection(s);
  s.used = now();
  return result;
}

Result<std::vector<uint16_t>> ModbusReader::exchange(const Context& ctx, SteadyTime deadline,
                                                     const std::shared_ptr<Conn>& conn, StreamBuffer& received,
                                                     uint8_t function, uint16_t address, uint16_t count,
                                                     const Settings& settings) {
  SC_TRY(conn->SetDeadline(deadline));
  // Closing the connection is what makes a blocked read or write give up
  // when the context ends; Stop waits for a close already under way.
  auto closer = ctx.OnDone([conn] { conn->Close(); });
  const auto unit = static_cast<uint8_t>(settings.UnitID);
  auto readFull = [&](std::span<uint8_t> out) { return received.ReadFull(*conn, out); };
  auto result = settings.Transport == kModbusTCP
                    ? exchangeTCP(*conn, readFull, nextTransactionID(), function, address, count, unit)
                    : exchangeRTU(*conn, readFull, function, address, count, unit);
  closer.Stop();
  return result;
}

Result<std::vector<uint16_t>> ModbusReader::readConnection(const Context& ctx, const std::shared_ptr<Conn>& conn,
                                                           uint8_t function, uint16_t address, uint16_t count,
                                                           const Settings& settings) {
  SC_TRY(conn->SetDeadline(ctx.Deadline()));
  auto closer = ctx.OnDone([conn] { conn->Close(); });
  const auto unit = static_cast<uint8_t>(settings.UnitID);
  // A connection lent for one exchange is read exactly to the end of the
  // response: what follows belongs to whoever uses the connection next.
  auto readFull = [&](std::span<uint8_t> out) { return ReadFull(*conn, out); };
  auto result = settings.Transport == kModbusTCP
                    ? exchangeTCP(*conn, readFull, nextTransactionID(), function, address, count, unit)
                    : exchangeRTU(*conn, readFull, function, address, count, unit);
  closer.Stop();
  return result;
}

void ModbusReader::Close() {
  std::vector<std::shared_ptr<modbusSession>> pooled;
  {
    std::lock_guard lock(mu);
    for (const auto& [key, s] : sessions) pooled.push_back(s);
  }
  // Without `mu`: waiting for a read here must not hold up the others.
  for (const auto& s : pooled) {
    std::lock_guard sessionLock(s->mu);
    dropConnection(*s);
  }
}

Result<std::vector<uint16_t>> connectedRegisterReader::Read(const Context& ctx, const Settings& settings,
                                                            uint8_t function, uint16_t address, uint16_t count) {
  if (!modbus::ValidReadRequest(function, address, count)) return Fail("invalid control preflight read span");
  return modbus.readConnection(ctx, conn, function, address, count, settings);
}

}  // namespace sc
