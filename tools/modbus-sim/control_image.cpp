/*
 * Renders a control state as register writes, and changes that state when a command takes effect.
 * MatchControlWrite finds the operation behind a write, ApplyControlOperation puts its effect into
 * the map, and the next RenderControlFeedback turns the map into registers. The state is keyed by
 * field name, so the names stored here must equal those in the plan to show up. Nothing is locked
 * here: callers that share a state between threads have to guard it.
 */
#include "modbus-sim/control_image.h"

#include <bit>
#include <cmath>
#include <string_view>

namespace sc::sim {

namespace {

// The raw register value whose table entry reads `text`; 0 when none does.
uint16_t TableKey(const ControlFeedbackField& f, std::string_view text) {
  for (const auto& [key, value] : f.Values)
    if (value == text) return static_cast<uint16_t>(std::stoul(key));
  return 0;
}

double Number(const FeedbackValue& v) {
  if (const auto* i = std::get_if<int64_t>(&v)) return static_cast<double>(*i);
  if (const auto* d = std::get_if<double>(&v)) return *d;
  if (const auto* b = std::get_if<bool>(&v)) return *b ? 1 : 0;
  return 0;
}

// Undoes raw * Scale + Offset, for measurements only: with scale 0.1 and offset 0, 230.5 becomes
// 2305. A scale of 0 skips the step and so avoids the division. Negative whole numbers end as
// two's complement: -5 gives 0xFFFFFFFB, of which a one-register field keeps 0xFFFB.
uint32_t RawNumber(const ControlFeedbackField& f, const FeedbackValue& v) {
  double n = Number(v);
  if (f.Name.starts_with(kMetricFieldPrefix) && f.Scale != 0) n = (n - f.Offset) / f.Scale;
  if (f.Encoding == "float32") return std::bit_cast<uint32_t>(static_cast<float>(n));
  const auto i = static_cast<int64_t>(std::llround(n));
  return static_cast<uint32_t>(i);
}

}  // namespace

std::vector<RegisterWrite> RenderControlFeedback(const ControlFeedbackPlan& plan, const ControlState& state) {
  std::vector<RegisterWrite> out;
  for (const ControlFeedbackField& f : plan.Fields) {
    const Table table = f.ModbusFunction == 4 ? Table::kInput : Table::kHolding;
    std::vector<uint16_t> words(f.Count, 0);
    auto it = state.find(f.Name);
    if (it == state.end()) {
      if (!f.InvalidValues.empty()) {
        const uint64_t raw = f.InvalidValues.front();
        if (f.Count == 2) {
          words[0] = static_cast<uint16_t>(raw >> 16);
          words[1] = static_cast<uint16_t>(raw);
          // The high word comes first unless the plan says otherwise: 0x12345678 is 0x1234,
          // 0x5678, and swapped for "low_first".
          if (f.WordOrder == "low_first") std::swap(words[0], words[1]);
        } else if (!words.empty()) {
          words[0] = static_cast<uint16_t>(raw);
        }
      }
    } else if (f.Encoding == "ascii") {
      const std::string* text = std::get_if<std::string>(&it->second);
      std::string bytes = text ? *text : std::string();
      // Pads with zero bytes, or cuts, to two bytes per register; "AB" becomes 0x4142. The uint8_t
      // casts below keep bytes from 0x80 up from sign-extending over their neighbour.
      bytes.resize(size_t{f.Count} * 2, '\0');
      for (size_t i = 0; i < words.size(); ++i)
        words[i] = static_cast<uint16_t>(static_cast<uint8_t>(bytes[2 * i]) << 8 | static_cast<uint8_t>(bytes[2 * i + 1]));
    } else if (f.Encoding == "bool16") {
      const bool* b = std::get_if<bool>(&it->second);
      // Goes through the table because the raw value for true need not be 1. A state value that is
      // not a bool is rendered as "false".
      words[0] = TableKey(f, b && *b ? "true" : "false");
    } else if (f.Encoding == "enum16") {
      const std::string* text = std::get_if<std::string>(&it->second);
      words[0] = TableKey(f, text ? *text : std::string());
    } else {
      const uint32_t raw = RawNumber(f, it->second);
      if (f.Count == 2) {
        words[0] = static_cast<uint16_t>(raw >> 16);
        words[1] = static_cast<uint16_t>(raw);
        if (f.WordOrder == "low_first") std::swap(words[0], words[1]);
      } else if (!words.empty()) {
        words[0] = static_cast<uint16_t>(raw);
      }
    }
    for (size_t i = 0; i < words.size(); ++i)
      out.push_back({table, static_cast<uint16_t>(f.Address + i), words[i]});
  }
  return out;
}

const ControlOperation* MatchControlWrite(const ControlProfile& profile, uint8_t function, uint16_t address,
                                          uint16_t value) {
  for (const ControlOperation& op : profile.Operations)
    if (op.ModbusFunction == function && op.ModbusAddress == address && op.ModbusValue == value) return &op;
  return nullptr;
}

void ApplyControlOperation(const ControlOperation& op, ControlState& state) {
  // A counter that is missing or holds another type starts from 0, so its first count stores 1.
  auto count = [&](const char* name) {
    auto it = state.find(name);
    const int64_t now = it != state.end() && std::holds_alternative<int64_t>(it->second)
                            ? std::get<int64_t>(it->second)
                            : 0;
    state[name] = now + 1;
  };
  // Counted before the outcome is looked at, so an operation without one still moves its counter.
  if (op.Action == "fault_reset") count("fault_reset_counter");
  if (op.Action == "alarm_acknowledge") count("alarm_ack_counter");
  if (!op.Outcome) return;
  const ControlOutcome& o = *op.Outcome;
  // The test asks whether the member is present, so a stated false is written too, and an absent
  // member leaves its entry alone.
  if (o.Running) state["running"] = *o.Running;
  if (o.GeneratorBreaker) state["generator_breaker_closed"] = *o.GeneratorBreaker;
  if (o.MainsBreaker) state["mains_breaker_closed"] = *o.MainsBreaker;
  if (o.SequenceIdle) state["controller_sequence_idle"] = *o.SequenceIdle;
  if (o.TransferComplete) state["transfer_complete"] = *o.TransferComplete;
  if (!o.Mode.empty()) state["mode"] = o.Mode;
}

}  // namespace sc::sim
