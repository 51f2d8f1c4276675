#include "modbus-sim/config.h"

#include <charconv>

#include "base/json.h"

namespace sc::sim {
namespace {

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
  if (ec != std::errc() || end != parts[2].data() + parts[2].size())
    return Failf("controller {}: unit identifier {} is not a number", arg, parts[2]);
  if (parts.size() == 4) spec.Variant = parts[3];
  return spec;
}

std::string ListeningLine(const Controller& c) {
  const auto& s = c.Spec();
  return json::Encode(Listening{s.Transport, s.Profile, s.Variant, s.UnitID,
                                fmt::format("127.0.0.1:{}", c.Port()), c.Port()});
}

}  // namespace sc::sim
