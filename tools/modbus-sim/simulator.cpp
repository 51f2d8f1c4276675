/*
 * Serves Modbus requests over TCP from an in-memory register store, with one accept thread per
 * controller and one thread per connection. Each connection thread loops through reading a frame,
 * taking the pending fault, building the answer, bending it as the fault asks and writing it back.
 * Faults, counters, control state and the connection lists are shared between these threads under
 * one mutex, which is not held while a request waits on the network. Stopping cancels the context
 * first, then closes sockets, then joins threads.
 */
#include "modbus-sim/simulator.h"

#include <algorithm>

#include "collector/transport/modbus_frame.h"

namespace sc::sim {
namespace {

constexpr uint8_t kIllegalFunction = 1;
constexpr uint8_t kIllegalDataAddress = 2;
constexpr uint8_t kIllegalDataValue = 3;
constexpr uint8_t kGatewayTargetFailed = 11;

uint16_t U16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

// An exception answer is the function code with its top bit set, then the code: a refused read
// 0x03 with code 2 goes out as 83 02.
std::vector<uint8_t> ExceptionPDU(uint8_t function, uint8_t code) {
  return {static_cast<uint8_t>(function | modbus::kExceptionBit), code};
}

// The byte count is a single byte, so callers must bound the number of values; `answer` does so
// with its read limit. Three registers give a count of 6 and a PDU of 8 bytes.
std::vector<uint8_t> ReadAnswerPDU(uint8_t function, const std::vector<uint16_t>& values) {
  std::vector<uint8_t> pdu{function, static_cast<uint8_t>(values.size() * 2)};
  for (uint16_t v : values) {
    pdu.push_back(static_cast<uint8_t>(v >> 8));
    pdu.push_back(static_cast<uint8_t>(v));
  }
  return pdu;
}

bool IsRead(uint8_t function) {
  return function == modbus::kReadHoldingRegisters || function == modbus::kReadInputRegisters;
}

bool IsWrite(uint8_t function) {
  return function == modbus::kWriteSingleCoil || function == modbus::kWriteSingleRegister;
}

}  // namespace

Controller::Controller(ControllerSpec spec, Scenario scenario, std::unique_ptr<TcpListener> listener,
                       const Context& parent)
    : spec_(std::move(spec)),
      scenario_(std::move(scenario)),
      listener_(std::move(listener)),
      life_(WithCancel(parent)) {
  // The registers are filled before the accept thread starts, so the first client already finds
  // measurements. The thread comes last because it uses the other members at once.
  started_ = SteadyClock::now();
  scenario_.Apply(store_, 0);
  acceptThread_ = std::thread([this] { acceptLoop(); });
}

Controller::~Controller() { close(); }

void Controller::close() {
  // The order matters: once the accept thread is joined no worker can be added, so the list taken
  // below is complete. A second call finds nothing left to join.
  life_.second();
  listener_->Close();
  if (acceptThread_.joinable()) acceptThread_.join();
  std::vector<Worker> workers;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    for (auto& c : conns_) c->Close();
    // Workers are moved out and joined without the mutex, because each one needs it to remove its
    // connection before it ends; joining under the lock would deadlock.
    workers.swap(workers_);
  }
  for (auto& w : workers) w.thread.join();
}

void Controller::acceptLoop() {
  for (;;) {
    auto conn = listener_->Accept(life_.first);
    if (!conn) return;
    std::lock_guard lock(mu_);
    if (closed_) {
      (*conn)->Close();
      return;
    }
    // Joining under the mutex is fine here: a worker sets `finished` only after its last use of
    // the lock, so the join waits for no one who needs it.
    std::erase_if(workers_, [](Worker& w) {
      if (!w.finished->load()) return false;
      w.thread.join();
      return true;
    });
    ++stats_.Connections;
    // A list keeps this iterator valid while other connections come and go, so the worker can
    // erase its own entry. It cannot do so before this block ends, since the erase needs the mutex
    // held here.
    auto it = conns_.insert(conns_.end(), *conn);
    auto finished = std::make_shared<std::atomic<bool>>(false);
    workers_.push_back({std::thread([this, c = *conn, it, finished] {
                          serve(c);
                          {
                            std::lock_guard lock(mu_);
                            conns_.erase(it);
                          }
                          finished->store(true);
                        }),
                        finished});
  }
}

void Controller::serve(std::shared_ptr<Conn> conn) {
  StreamBuffer received;
  while (serveOne(*conn, received)) {
  }
  conn->Close();
}

void Controller::SetFault(Fault fault) {
  std::lock_guard lock(mu_);
  fault_ = fault;
}

// Hands out the fault for one request and uses up one of its `Times`. With `Times` 2, two matching
// requests get it and the third gets none; with 0 the count is never touched and the fault stays.
Fault Controller::takeFault(uint8_t function) {
  std::lock_guard lock(mu_);
  if (fault_.Function != 0 && fault_.Function != function) return Fault{};
  Fault f = fault_;
  if (fault_.Times > 0 && --fault_.Times == 0) fault_ = Fault{};
  return f;
}

void Controller::LearnControlProfile(const ControlProfile& profile, ControlState state) {
  std::lock_guard lock(mu_);
  control_ = profile;
  controlState_ = std::move(state);
  // Rendering at once makes the feedback readable before any write arrives.
  renderControlLocked();
}

void Controller::SetControlValue(const std::string& name, FeedbackValue value) {
  std::lock_guard lock(mu_);
  controlState_[name] = std::move(value);
  renderControlLocked();
}

void Controller::ClearControlValue(const std::string& name) {
  std::lock_guard lock(mu_);
  controlState_.erase(name);
  renderControlLocked();
}

ControlState Controller::ControlStateNow() const {
  std::lock_guard lock(mu_);
  return controlState_;
}

// Does nothing until a profile with a feedback plan is learnt, so control values may be set
// earlier; they stay in the state until a profile replaces it.
void Controller::renderControlLocked() {
  if (!control_ || !control_->Feedback) return;
  for (const RegisterWrite& w : RenderControlFeedback(*control_->Feedback, controlState_))
    store_.Set(w.table, w.address, w.value);
}

ControllerStats Controller::Stats() const {
  std::lock_guard lock(mu_);
  ControllerStats stats = stats_;
  stats.Open = static_cast<int>(conns_.size());
  return stats;
}

void Controller::DropConnections() {
  std::lock_guard lock(mu_);
  // Entries stay in the list here; each worker removes its own once its read or write fails, so
  // `Open` falls shortly afterwards.
  for (auto& c : conns_) c->Close();
}

// Takes the mutex itself, so it must be called without it. A write that matches no operation
// leaves the control state alone.
void Controller::carryOut(uint8_t function, uint16_t address, uint16_t value) {
  std::lock_guard lock(mu_);
  if (!control_) return;
  if (const ControlOperation* op = MatchControlWrite(*control_, function, address, value)) {
    ApplyControlOperation(*op, controlState_);
    renderControlLocked();
  }
}

std::vector<uint8_t> Controller::answer(uint8_t unit, std::span<const uint8_t> pdu) {
  const uint8_t function = pdu.empty() ? 0 : pdu[0];
  // Reached only over Modbus TCP, since `serveOne` passes over RTU frames for other units in
  // silence.
  if (unit != spec_.UnitID) return ExceptionPDU(function, kGatewayTargetFailed);
  // Every served request is function, 16-bit address and 16-bit value or count, hence 5 bytes.
  if (pdu.size() != 5) return ExceptionPDU(function, kIllegalFunction);
  const uint16_t address = U16(&pdu[1]);
  const uint16_t value = U16(&pdu[3]);
  switch (function) {
    case modbus::kReadHoldingRegisters:
    case modbus::kReadInputRegisters: {
      if (value < 1 || value > modbus::kMaxReadCount) return ExceptionPDU(function, kIllegalDataValue);
      if (spec_.Animate) {
        // The measurements move over tens of seconds: working them out once
        // per 10 ms is enough for any number of reads (the reads of one
        // acquisition come within a few milliseconds of each other).
        const Duration elapsed = SteadyClock::now() - started_;
        const int64_t step = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count() / 10;
        // The exchange lets one thread per step do the update: at 1234 ms the step is 123, and
        // further reads until 1240 ms find 123 stored and skip it. The initial -1 makes the first
        // read update.
        if (animatedAt_.exchange(step, std::memory_order_relaxed) != step)
          scenario_.Apply(store_, std::chrono::duration<double>(elapsed).count());
      }
      auto values = store_.Range(function == modbus::kReadHoldingRegisters ? Table::kHolding : Table::kInput,
                                 address, value);
      if (!values) return ExceptionPDU(function, kIllegalDataAddress);
      return ReadAnswerPDU(function, *values);
    }
    case modbus::kWriteSingleCoil:
      // A coil write carries only FF00 for on or 0000 for off.
      if (value != 0xFF00 && value != 0x0000) return ExceptionPDU(function, kIllegalDataValue);
      store_.SetCoil(address, value == 0xFF00);
      carryOut(function, address, value);
      return {pdu.begin(), pdu.end()};
    case modbus::kWriteSingleRegister:
      store_.Set(Table::kHolding, address, value);
      carryOut(function, address, value);
      return {pdu.begin(), pdu.end()};
    default:
      return ExceptionPDU(function, kIllegalFunction);
  }
}

bool Controller::serveOne(Conn& conn, StreamBuffer& received) {
  const bool tcp = spec_.Transport == "modbus_tcp";
  uint16_t transaction = 0;
  uint8_t unit = 0;
  std::vector<uint8_t> pdu;
  if (tcp) {
    std::array<uint8_t, modbus::kMBAPHeaderSize> header{};
    if (!received.ReadFull(conn, header)) return false;
    // The length field counts the unit byte plus the PDU, so a 5-byte request says 6. The bounds
    // keep the PDU between 1 and 253 bytes.
    const uint16_t length = U16(&header[4]);
    if (U16(&header[2]) != 0 || length < 2 || length > 254) return false;
    transaction = U16(&header[0]);
    unit = header[6];
    pdu.resize(length - 1);
    if (!received.ReadFull(conn, pdu)) return false;
  } else {
    // Every function served has a fixed 8-byte request frame; anything else
    // cannot be delimited on a byte stream, so the connection is dropped.
    std::vector<uint8_t> frame(8);
    // The function code is checked before the other six bytes are awaited, as a request of another
    // shape might never send that many.
    if (!received.ReadFull(conn, std::span(frame).first(2))) return false;
    if (frame[1] < modbus::kReadHoldingRegisters || frame[1] > modbus::kWriteSingleRegister) return false;
    if (!received.ReadFull(conn, std::span(frame).subspan(2))) return false;
    auto body = modbus::RTUResponsePDU(frame);
    if (!body) return false;
    unit = frame[0];
    pdu.assign(body->begin(), body->end());
    // On a serial line only the addressed unit answers.
    if (unit != spec_.UnitID) return true;
  }

  const uint8_t function = pdu.empty() ? 0 : pdu[0];
  {
    std::lock_guard lock(mu_);
    ++stats_.Requests;
    if (tcp) {
      stats_.LastTransaction = transaction;
      if (stats_.Transactions.size() < ControllerStats::kKeptTransactions) stats_.Transactions.push_back(transaction);
    }
    if (IsWrite(function) && pdu.size() == 5) stats_.Writes.push_back({function, U16(&pdu[1]), U16(&pdu[3])});
    stats_.MaxConcurrent = std::max(stats_.MaxConcurrent, ++concurrent_);
  }
  // Lowers the count on every way out, early returns included. A request held by a delay or stall
  // therefore still counts as concurrent. The destructor locks the mutex, so no return below may
  // hold it.
  struct Leave {
    Controller* c;
    ~Leave() {
      std::lock_guard lock(c->mu_);
      --c->concurrent_;
    }
  } leave{this};

  const Fault fault = takeFault(function);
  // A refused request changes nothing: a refused write does not take effect.
  std::vector<uint8_t> out =
      fault.Kind == FaultKind::kException ? ExceptionPDU(function, fault.Code) : answer(unit, pdu);
  // False for exception answers, whose first byte differs from the function, so the read faults
  // leave those unchanged.
  const bool normalRead = IsRead(function) && out[0] == function;
  switch (fault.Kind) {
    case FaultKind::kWrongEcho:
      if (IsWrite(function) && out.size() == 5 && out[0] == function) out[4] ^= 0xFF;
      break;
    case FaultKind::kDelay:
      if (!SleepFor(life_.first, fault.Delay)) return false;
      break;
    case FaultKind::kByteCount:
      if (normalRead) out[1] = static_cast<uint8_t>(out[1] + 2);
      break;
    case FaultKind::kFewerRegisters:
      // One register makes a 4-byte PDU, which is left whole; two registers shrink from 6 bytes to
      // 4 and the count from 4 to 2.
      if (normalRead && out.size() > 4) {
        out.resize(out.size() - 2);
        out[1] = static_cast<uint8_t>(out[1] - 2);
      }
      break;
    case FaultKind::kMoreRegisters:
      if (normalRead) {
        out.insert(out.end(), {0, 0});
        out[1] = static_cast<uint8_t>(out[1] + 2);
      }
      break;
    case FaultKind::kWrongFunction:
      // 3 xor 4 is 7, and xor with 7 turns 3 into 4 and 4 into 3.
      if (normalRead) out[0] ^= modbus::kReadHoldingRegisters ^ modbus::kReadInputRegisters;
      break;
    case FaultKind::kGarbage: {
      std::vector<uint8_t> garbage(fault.Value);
      for (size_t i = 0; i < garbage.size(); ++i) garbage[i] = i % 2 ? 0x5A : 0xA5;
      return WriteAll(conn, garbage).has_value();
    }
    case FaultKind::kDrop:
      return false;
    default:
      break;
  }

  const uint8_t answerUnit = fault.Kind == FaultKind::kWrongUnit ? static_cast<uint8_t>(unit + 1) : unit;
  std::vector<uint8_t> frame;
  if (tcp) {
    uint16_t answered = transaction;
    if (fault.Kind == FaultKind::kWrongTransaction) answered = static_cast<uint16_t>(transaction + 1);
    // The cast wraps, so transaction 0 is answered as 65535.
    if (fault.Kind == FaultKind::kStaleTransaction) answered = static_cast<uint16_t>(transaction - 1);
    frame = modbus::MBAPFrame(answered, answerUnit, out);
    if (fault.Kind == FaultKind::kWrongProtocol) frame[3] = 1;
    if (fault.Kind == FaultKind::kMBAPLength) {
      frame[4] = static_cast<uint8_t>(fault.Value >> 8);
      frame[5] = static_cast<uint8_t>(fault.Value);
    }
  } else {
    // Changed before framing so that the CRC covers the altered count and the client meets only
    // the count error. The CRC fault must come after framing for the opposite reason.
    if (fault.Kind == FaultKind::kRTUByteCount && out.size() > 1) out[1] = static_cast<uint8_t>(fault.Value);
    frame = modbus::RTUFrame(answerUnit, out);
    if (fault.Kind == FaultKind::kWrongCRC) frame[frame.size() - 2] ^= 0xFF;
  }
  if (fault.Kind == FaultKind::kTruncate) {
    (void)WriteAll(conn, std::span(frame).first(frame.size() - 1));
    return false;
  }
  if (fault.Kind == FaultKind::kStall) {
    // Half an answer, then nothing: the client must give up on its own
    // time limit. The connection ends when the client closes it (a read
    // sees the end) or the controller stops.
    if (!WriteAll(conn, std::span(frame).first(frame.size() / 2))) return false;
    std::array<uint8_t, 1> more{};
    while (!life_.first.Done() && received.ReadFull(conn, more)) {
    }
    return false;
  }
  if (fault.Kind == FaultKind::kTrailing) frame.resize(frame.size() + fault.Value, 0);
  // Over TCP, 9 bytes are the 7-byte header, function and byte count, so a read splits right
  // before its data. An exception answer is exactly 9 bytes and goes out whole.
  if (fault.Kind == FaultKind::kSplit && frame.size() > 9) {
    if (!WriteAll(conn, std::span(frame).first(9))) return false;
    if (!SleepFor(life_.first, fault.Delay)) return false;
    return WriteAll(conn, std::span(frame).subspan(9)).has_value();
  }
  return WriteAll(conn, frame).has_value();
}

Simulator::Simulator() : life_(WithCancel(Context::Background())) {}

Simulator::~Simulator() { Stop(); }

// Checks the whole spec before opening the port, so a bad one leaves nothing behind. The simulator
// owns the returned controller; the pointer survives later starts but not `Stop`.
Result<Controller*> Simulator::Start(const ControllerSpec& spec) {
  if (spec.Transport != "modbus_tcp" && spec.Transport != "rtu_over_tcp")
    return Failf("unknown transport {}", spec.Transport);
  if (spec.UnitID < 1 || spec.UnitID > 247) return Failf("unit identifier {} outside 1 to 247", spec.UnitID);
  SC_ASSIGN_OR_RETURN(auto alarms, ParseAlarmPattern(spec.Alarms));
  SC_ASSIGN_OR_RETURN(auto scenario, Scenario::ForProfile(spec.Profile, spec.Variant, alarms, spec.AlarmPeriodSeconds));
  SC_ASSIGN_OR_RETURN(auto listener, TcpListener::Listen(fmt::format("127.0.0.1:{}", spec.Port)));
  controllers_.push_back(
      std::unique_ptr<Controller>(new Controller(spec, std::move(scenario), std::move(listener), life_.first)));
  return controllers_.back().get();
}

void Simulator::Stop() {
  // Cancelling the shared parent first tells all controllers to stop together, rather than each
  // waiting for the one before it to be destroyed.
  life_.second();
  controllers_.clear();
}

}  // namespace sc::sim
