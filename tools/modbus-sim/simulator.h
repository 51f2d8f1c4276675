// A simulator of many generator controllers in one process, each listening
// on its own 127.0.0.1 port and speaking Modbus TCP or Modbus RTU frames over
// TCP (as behind a serial gateway).
//
// Each controller answers reads of holding registers (03) and input
// registers (04) from its register store, accepts single writes of a coil
// (05) or a register (06) and echoes them, and answers every other function
// with exception 1. Its scenario moves the profile's measurements over time.
//
// A controller that has learnt a control profile (`LearnControlProfile`)
// also serves that profile's feedback registers from its control state and
// carries out a write that matches one of the profile's operations: the
// feedback read after the write shows the operation's outcome (see
// control_image.h). Every write frame received is counted in its stats.
//
// Tests switch faults per controller (`SetFault`) to provoke each failure a
// client must detect: exception responses, answers later than the client's
// time limit, wrong header fields, wrong CRC, answers with too few or too
// many registers, truncated answers and dropped connections. A fault may be
// limited to one function code, so that a test can let the reads of a
// command's preflight through and refuse, mis-echo or drop its write.
//
// Use: `Simulator sim; auto& c = *sim.Start(spec); ... c.Port() ...`.
// Controllers stop when the simulator is destroyed or `Stop` is called.
#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "collector/transport/stream_buffer.h"
#include "modbus-sim/control_image.h"
#include "modbus-sim/register_store.h"
#include "modbus-sim/scenario.h"
#include "platform/tcp.h"

namespace sc::sim {

struct ControllerSpec {
  std::string Transport = "modbus_tcp";  // or "rtu_over_tcp"
  std::string Profile = kProfileY;
  std::string Variant = "GEN";
  int UnitID = 1;
  int Port = 0;  // 0: any free port
  // False keeps the registers as the scenario set them at start, so that
  // two reads at different times see the same values.
  bool Animate = true;
  // "steady" (the one alarm always active), "none", or "cycling" (active
  // for the first half of every `AlarmPeriodSeconds`).
  std::string Alarms = "steady";
  int AlarmPeriodSeconds = 60;
};

enum class FaultKind {
  kNone,
  kException,         // exception response with `code`
  kDelay,             // answer correctly after `delay`
  kWrongTransaction,  // MBAP transaction identifier + 1
  kWrongProtocol,     // MBAP protocol identifier 1
  kWrongUnit,         // unit identifier + 1 (MBAP or RTU)
  kMBAPLength,        // MBAP length field set to `value`, the PDU unchanged
  kWrongCRC,          // RTU CRC with its low byte flipped
  kRTUByteCount,      // RTU byte count field set to `value`, the data unchanged
  kByteCount,         // PDU byte count field 2 more than the data it carries
  kFewerRegisters,    // one register fewer than asked
  kMoreRegisters,     // one register more than asked
  kTruncate,          // the answer without its last byte, then the connection is closed
  kDrop,              // no answer, the connection is closed (a write has taken effect)
  kStaleTransaction,  // MBAP transaction identifier - 1 (that of the request before)
  kWrongEcho,         // a write's echo with the low byte of its value flipped (the write takes effect)
  kTrailing,          // the correct answer followed by `value` zero bytes in the same write
  kSplit,             // the correct answer in two writes `delay` apart, split after its 9th byte
  kWrongFunction,     // a read's answer under the other read function (03 for 04, 04 for 03)
  kGarbage,           // `value` bytes that frame nothing (0xA5, 0x5A, ...) instead of the answer
  kStall,             // the first half of the answer, then silence until the client closes
};

struct Fault {
  FaultKind Kind = FaultKind::kNone;
  uint8_t Code = 0;  // exception code
  Duration Delay{};
  uint16_t Value = 0;
  // Number of requests the fault applies to before it clears itself; 0 for
  // every request until replaced.
  int Times = 0;
  // Only requests with this function code meet the fault (0: every
  // request); the others pass and do not count against `Times`.
  uint8_t Function = 0;
};

// One write frame received: function, address, value.
struct WriteRecord {
  uint8_t Function = 0;
  uint16_t Address = 0;
  uint16_t Value = 0;
  friend bool operator==(const WriteRecord&, const WriteRecord&) = default;
};

// Counters of one controller.
struct ControllerStats {
  int Connections = 0;      // accepted connections
  int Open = 0;             // connections open now: accepted and not yet ended by either side
  int Requests = 0;         // complete requests received
  int MaxConcurrent = 0;    // most requests being answered at one time
  uint16_t LastTransaction = 0;
  // Of the Modbus TCP requests in order, the first `kKeptTransactions`: a
  // simulator serving a whole site for hours would otherwise grow by two
  // bytes a request.
  static constexpr size_t kKeptTransactions = 65'536;
  std::vector<uint16_t> Transactions;
  std::vector<WriteRecord> Writes;     // every write request (05, 06), in order, refused ones included
};

class Controller {
 public:
  ~Controller();

  uint16_t Port() const { return listener_->Port(); }
  const ControllerSpec& Spec() const { return spec_; }
  RegisterStore& Store() { return store_; }

  void SetFault(Fault fault);
  ControllerStats Stats() const;

  // Serves the feedback registers of `profile`'s plan from `state` from now
  // on, and carries out the writes of its operations.
  void LearnControlProfile(const ControlProfile& profile, ControlState state);
  // Changes one value of the control state (a test's change at the
  // controller, e.g. an interlock).
  void SetControlValue(const std::string& name, FeedbackValue value);
  // Removes one value: its field reads as unreported.
  void ClearControlValue(const std::string& name);
  ControlState ControlStateNow() const;
  // Closes every open connection of this controller (the listener stays).
  void DropConnections();

 private:
  friend class Simulator;
  Controller(ControllerSpec spec, Scenario scenario, std::unique_ptr<TcpListener> listener,
             const Context& parent);

  void acceptLoop();
  void serve(std::shared_ptr<Conn> conn);
  // One request; false ends the connection.
  bool serveOne(Conn& conn, StreamBuffer& received);
  Fault takeFault(uint8_t function);
  // Writes the feedback registers of the learnt profile; mu_ held.
  void renderControlLocked();
  std::vector<uint8_t> answer(uint8_t unit, std::span<const uint8_t> pdu);
  // A write of the learnt profile's operation takes effect on the control
  // state.
  void carryOut(uint8_t function, uint16_t address, uint16_t value);
  void close();

  const ControllerSpec spec_;
  const Scenario scenario_;
  RegisterStore store_;
  std::unique_ptr<TcpListener> listener_;
  std::pair<Context, CancelFunc> life_;  // ends when the controller stops; cuts delays short
  SteadyTime started_;
  std::atomic<int64_t> animatedAt_{-1};  // 10 ms steps after the start at the last scenario update

  mutable std::mutex mu_;
  Fault fault_;
  ControllerStats stats_;
  std::optional<ControlProfile> control_;  // the learnt control profile
  ControlState controlState_;
  int concurrent_ = 0;
  bool closed_ = false;
  std::list<std::shared_ptr<Conn>> conns_;
  struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> finished;
  };
  std::vector<Worker> workers_;  // one per connection; finished ones are joined on the next accept
  std::thread acceptThread_;
};

class Simulator {
 public:
  Simulator();
  ~Simulator();
  Simulator(const Simulator&) = delete;
  Simulator& operator=(const Simulator&) = delete;

  // Starts one controller listening on 127.0.0.1.
  Result<Controller*> Start(const ControllerSpec& spec);
  void Stop();

 private:
  std::pair<Context, CancelFunc> life_;
  std::vector<std::unique_ptr<Controller>> controllers_;
};

}  // namespace sc::sim
