// The collector's register reader over Modbus TCP and RTU over TCP.
//
// `ModbusReader` validates each request, keeps one pooled connection per
// Modbus TCP endpoint (`channelKey`), performs the reads of one endpoint
// strictly one at a time on that connection, limits every read (connection
// set-up and the wait for the endpoint included) to `Timeout`, and checks
// every byte of the response it can check. Any failure discards the
// connection, so a late or misaligned answer can never be taken for the
// answer to a later request. RTU-over-TCP reads use a connection of their
// own that is closed after the read. Nothing is retried.
//
// The pool's bound and eviction: it holds one session per Modbus TCP
// endpoint read within the last `kIdleLimit`, each with at most one
// connection (one descriptor on POSIX systems). A connection idle for
// longer than `kIdleLimit` is closed by the next sweep, and a session left
// without a connection is forgotten by it; every read sweeps, and so does
// `CloseIdle`, at most once per `kSweepInterval` of `Clock` each (a sweep
// visits every session once and passes over those in use). `CloseEndpoint`
// closes one endpoint's connection at once, `Close` all of them. So with
// the configuration's 1,000 assignments the pool holds at most 1,000
// connections, plus those of diagnostic reads of other endpoints until they
// are closed.
//
// `connectedRegisterReader` performs the same exchange over a connection
// that its caller already holds (the command writer's preflight reads).
//
// Both are safe to use from any number of threads.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "collector/transport/register_reader.h"
#include "collector/transport/stream_buffer.h"
#include "platform/tcp.h"
#include "protocol/telemetry.h"

namespace sc {

class ModbusReader final : public RegisterReader {
 public:
  // The time limit of one read when `Timeout` is not positive.
  static constexpr Duration kDefaultTimeout = std::chrono::milliseconds(1500);
  // A pooled connection idle for longer than this is never used again
  // (controllers and gateways drop idle clients without telling them): a
  // read replaces it, and the next sweep closes it.
  static constexpr Duration kIdleLimit = std::chrono::seconds(30);
  // The least time between two sweeps of the pool.
  static constexpr Duration kSweepInterval = std::chrono::seconds(1);

  // Time limit of one read; zero or negative means `kDefaultTimeout`.
  Duration Timeout{};
  // How connections are opened; empty means `DialTCP`.
  DialFunc Dial;
  // The clock of the idle rule; empty means `Now`.
  TimeSource Clock;

  ModbusReader() = default;
  ModbusReader(const ModbusReader&) = delete;
  ModbusReader& operator=(const ModbusReader&) = delete;

  // Refusals before any network traffic, in this order:
  // "read function must be 03 or 04", "invalid register span",
  // "invalid Modbus endpoint", "explicit Modbus framing required".
  // Then dial and exchange errors as they are (time-outs are recognised by
  // `IsTimeout`), and the response checks of modbus_frame.h.
  Result<std::vector<uint16_t>> Read(const Context& ctx, const Settings& settings, uint8_t function,
                                     uint16_t address, uint16_t count) override;

  // Closes every pooled connection; the sessions stay and reconnect on next
  // use. Waits for a read in progress on each session to finish.
  void Close();

  // Sweeps the pool (see the header comment) unless it was swept less than
  // `kSweepInterval` ago: closes the connections idle for longer than
  // `kIdleLimit` and forgets the sessions without a connection. Never waits
  // for a read; cheap when no sweep is due, so it may be called often.
  void CloseIdle();

  // Closes the pooled connection of the settings' endpoint, if there is
  // one, and forgets its session; waits for a read in progress on it to
  // finish. A later read of the endpoint dials afresh. For connections that
  // no longer serve a configured assignment (a diagnostic read of another
  // endpoint).
  void CloseEndpoint(const Settings& settings);

  // The next MBAP transaction identifier: the counter shared by all
  // endpoints of this reader, incremented atomically, truncated to 16 bits
  // (the first is 1; after 65535 comes 0).
  uint16_t nextTransactionID();

  // One request/response exchange on an open connection, under `ctx`: the
  // connection's deadline is the context's, and the connection is closed at
  // once if the context ends during the exchange. The framing is chosen by
  // `settings.Transport` ("modbus_tcp" or else RTU over TCP).
  Result<std::vector<uint16_t>> readConnection(const Context& ctx, const std::shared_ptr<Conn>& conn,
                                               uint8_t function, uint16_t address, uint16_t count,
                                               const Settings& settings);

 private:
  struct modbusSession {
    std::mutex mu;  // held for the whole of one read
    std::shared_ptr<Conn> conn;
    StreamBuffer received;  // of `conn`
    Time used;               // end of the last read on this session
    // Forgotten by the pool; a read that finds it so looks its endpoint up
    // again. Set under `mu` and the reader's `mu` together.
    bool retired = false;
    // Its channel key and its entries in `endpoints`; under the reader's `mu`.
    std::string key;
    std::vector<std::pair<std::string, int>> aliases;
  };

  // The pooled session of the settings' endpoint, made on first use; sweeps
  // the pool first when a sweep is due.
  std::shared_ptr<modbusSession> session(const Settings& settings);
  // One read on `s`, whose `mu` the caller holds.
  Result<std::vector<uint16_t>> readSession(const Context& ctx, SteadyTime deadline, modbusSession& s,
                                            const Settings& settings, uint8_t function, uint16_t address,
                                            uint16_t count);
  // `mu` held: whether a sweep is due at `at`, and the sweep.
  bool sweepDueLocked(const Time& at) const;
  void sweepLocked(const Time& at);
  // Marks `s` retired and removes it from `sessions` and `endpoints`; `mu`
  // and `s.mu` held.
  void forgetLocked(modbusSession& s);
  static void dropConnection(modbusSession& s);  // s.mu held
  Result<std::vector<uint16_t>> exchange(const Context& ctx, SteadyTime deadline, const std::shared_ptr<Conn>& conn,
                                         StreamBuffer& received, uint8_t function, uint16_t address,
                                         uint16_t count, const Settings& settings);
  Time now() const { return Clock ? Clock() : Now(); }

  // Lock order: a session's `mu` before the reader's `mu`; with the reader's
  // `mu` held a session's lock is only tried (the sweep), never waited for.
  std::atomic<uint32_t> transaction{0};
  std::mutex mu;  // guards `sessions`, `endpoints` and `lastSweep`
  Time lastSweep;
  std::map<std::string, std::shared_ptr<modbusSession>> sessions;  // by channel key
  // The session of each host and port as configured, so that a read finds
  // its session without working out the channel key again.
  struct endpointLess {
    using is_transparent = void;
    template <class A, class B>
    bool operator()(const A& a, const B& b) const {
      return std::pair<std::string_view, int>(a.first, a.second) < std::pair<std::string_view, int>(b.first, b.second);
    }
  };
  std::map<std::pair<std::string, int>, std::shared_ptr<modbusSession>, endpointLess> endpoints;
};

// Reads over a connection held by the caller; no pooling, no time limit of
// its own (the caller's context limits it), and the connection is never
// closed by it except when the context ends during an exchange.
class connectedRegisterReader final : public RegisterReader {
 public:
  connectedRegisterReader(ModbusReader& modbus, std::shared_ptr<Conn> conn)
      : modbus(modbus), conn(std::move(conn)) {}

  // "invalid control preflight read span" for a function other than 3 or 4
  // or a span outside 1 to 125 registers of the 16-bit address space.
  Result<std::vector<uint16_t>> Read(const Context& ctx, const Settings& settings, uint8_t function,
                                     uint16_t address, uint16_t count) override;

 private:
  ModbusReader& modbus;  // only its transaction counter is used
  std::shared_ptr<Conn> conn;
};

}  // namespace sc
