/*
 * Turns controller descriptions and fault commands into typed values, and a started controller
 * back into one line of JSON. JSON text is decoded strictly into plain structs through the
 * `Fields` specialisations, while the colon form is split by hand. A command line goes from
 * RunCommand through ParseFault and ends in SetFault on the chosen controller. Input that does not
 * fit comes back as an error with a text.
 */
#include "modbus-sim/config.h"

#include <algorithm>
#include <charconv>

#include "base/json.h"

namespace sc::sim {
namespace {

// Plain ints, wider than the uint8_t and uint16_t they end up in, so that ParseFault can see a
// code of 300 and refuse it instead of storing 44.
struct FaultSpec {
  std::string Kind = "none";
  int Code = 0;
  int DelayMS = 0;
  int Value = 0;
  int Times = 0;
  int Function = 0;
};

struct Listening {
  std::string Transport;
  std::string Profile;
  std::string Variant;
  int UnitID = 0;
  std::string Address;
  int Port = 0;
};

}  // namespace
}  // namespace sc::sim

// A specialisation of a template in sc::json cannot be written inside sc::sim, hence the closed
// and reopened namespace. It must also stand before the first decode or encode that uses it.
template <>
struct sc::json::Fields<sc::sim::ControllerSpec> {
  using S = sc::sim::ControllerSpec;
  static constexpr auto list =
      std::make_tuple(Field("transport", &S::Transport), Field("profile", &S::Profile),
                      Field("variant", &S::Variant), Field("unit_id", &S::UnitID), Field("port", &S::Port),
                      Field("animate", &S::Animate), Field("alarms", &S::Alarms),
                      Field("alarm_period_seconds", &S::AlarmPeriodSeconds));
};

template <>
struct sc::json::Fields<sc::sim::FaultSpec> {
  using F = sc::sim::FaultSpec;
  static constexpr auto list =
      std::make_tuple(Field("kind", &F::Kind), Field("code", &F::Code), Field("delay_ms", &F::DelayMS),
                      Field("value", &F::Value), Field("times", &F::Times), Field("function", &F::Function));
};

template <>
struct sc::json::Fields<sc::sim::Listening> {
  using L = sc::sim::Listening;
  static constexpr auto list =
      std::make_tuple(Field("transport", &L::Transport), Field("profile", &L::Profile),
                      Field("variant", &L::Variant), Field("unit_id", &L::UnitID), Field("address", &L::Address),
                      Field("port", &L::Port));
};

namespace sc::sim {

Result<std::vector<ControllerSpec>> ParseControllers(std::string_view text) {
  std::vector<ControllerSpec> specs;
  SC_TRY(json::DecodeStrict(text, specs));
  return specs;
}

Result<ControllerSpec> ParseControllerArg(std::string_view arg) {
  std::vector<std::string_view> parts;
  for (size_t start = 0;;) {
    size_t colon = arg.find(':', start);
    // For the last part `colon` is npos and the length comes out huge, which substr cuts to the
    // end of `arg`. Empty parts are kept, so "a::3" gives three parts just as "a:b:3" does.
    parts.push_back(arg.substr(start, colon - start));
    if (colon == std::string_view::npos) break;
    start = colon + 1;
  }
  if (parts.size() < 3 || parts.size() > 4)
    return Failf("controller {}: want transport:profile:unit[:variant]", arg);
  ControllerSpec spec;
  spec.Transport = parts[0];
  spec.Profile = parts[1];
  auto [end, ec] = std::from_chars(parts[2].data(), parts[2].data() + parts[2].size(), spec.UnitID);
  // The number must take up the entire part: "3x" stops early and an empty part fails to parse.
  if (ec != std::errc() || end != parts[2].data() + parts[2].size())
    return Failf("controller {}: unit identifier {} is not a number", arg, parts[2]);
  if (parts.size() == 4) spec.Variant = parts[3];
  return spec;
}

Result<Fault> ParseFault(std::string_view text) {
  static constexpr std::pair<std::string_view, FaultKind> kKinds[] = {
      {"none", FaultKind::kNone},
      {"exception", FaultKind::kException},
      {"delay", FaultKind::kDelay},
      {"wrong_transaction", FaultKind::kWrongTransaction},
      {"wrong_protocol", FaultKind::kWrongProtocol},
      {"wrong_unit", FaultKind::kWrongUnit},
      {"mbap_length", FaultKind::kMBAPLength},
      {"wrong_crc", FaultKind::kWrongCRC},
      {"rtu_byte_count", FaultKind::kRTUByteCount},
      {"byte_count", FaultKind::kByteCount},
      {"fewer_registers", FaultKind::kFewerRegisters},
      {"more_registers", FaultKind::kMoreRegisters},
      {"truncate", FaultKind::kTruncate},
      {"drop", FaultKind::kDrop},
      {"stale_transaction", FaultKind::kStaleTransaction},
      {"wrong_echo", FaultKind::kWrongEcho},
      {"trailing", FaultKind::kTrailing},
      {"split", FaultKind::kSplit},
      {"wrong_function", FaultKind::kWrongFunction},
      {"garbage", FaultKind::kGarbage},
      {"stall", FaultKind::kStall},
  };
  FaultSpec spec;
  SC_TRY(json::DecodeStrict(text, spec));
  // An omitted kind keeps the default "none", which is in the table, so {} is accepted as a fault
  // with all its numbers zero.
  const auto* kind = std::find_if(std::begin(kKinds), std::end(kKinds), [&](const auto& k) { return k.first == spec.Kind; });
  if (kind == std::end(kKinds)) return Failf("unknown fault kind {}", spec.Kind);
  // Has to come before the casts below, which would wrap a too large number without a sign of it.
  if (spec.Code < 0 || spec.Code > 255 || spec.Function < 0 || spec.Function > 255 || spec.Value < 0 ||
      spec.Value > 65535 || spec.DelayMS < 0 || spec.Times < 0)
    return Fail("fault member out of range");
  Fault f;
  f.Kind = kind->second;
  f.Code = static_cast<uint8_t>(spec.Code);
  f.Delay = std::chrono::milliseconds(spec.DelayMS);
  f.Value = static_cast<uint16_t>(spec.Value);
  f.Times = spec.Times;
  f.Function = static_cast<uint8_t>(spec.Function);
  return f;
}

Status RunCommand(std::string_view line, const std::vector<Controller*>& controllers) {
  if (!line.starts_with("fault ")) return Failf("unknown command {}", line);
  line.remove_prefix(6);
  // Only the first space separates, so the JSON may hold spaces itself: "0 {...}" gives index 0
  // and the rest. A second space after "fault" leaves the number empty and the command is refused.
  const size_t space = line.find(' ');
  if (space == std::string_view::npos) return Fail("want: fault N {...}");
  size_t index = 0;
  auto [end, ec] = std::from_chars(line.data(), line.data() + space, index);
  if (ec != std::errc() || end != line.data() + space || index >= controllers.size())
    return Failf("no controller {}", line.substr(0, space));
  // The fault is parsed in full before the controller is touched, so a refused one changes
  // nothing.
  SC_ASSIGN_OR_RETURN(Fault fault, ParseFault(line.substr(space + 1)));
  controllers[index]->SetFault(fault);
  return Ok();
}

std::string ListeningLine(const Controller& c) {
  const auto& s = c.Spec();
  // Members are filled by position, so this order must follow that of Listening. The port is asked
  // of the controller, since the one in its spec may be 0.
  return json::Encode(Listening{s.Transport, s.Profile, s.Variant, s.UnitID,
                                fmt::format("127.0.0.1:{}", c.Port()), c.Port()});
}

}  // namespace sc::sim
