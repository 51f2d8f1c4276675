// What the simulator child process does the same on every system: reading
// its output lines and its list of ports.
#include "base/json.h"
#include "testing/simulator_process.h"

namespace sc::testing {
namespace {
struct Listening {
  int port = 0;
};
}  // namespace
}  // namespace sc::testing

template <>
struct sc::json::Fields<sc::testing::Listening> {
  static constexpr auto list = std::make_tuple(Field("port", &sc::testing::Listening::port));
};

namespace sc::testing {

SimulatorProcess::~SimulatorProcess() { Wait(); }

std::string SimulatorProcess::Line() {
  char buf[1024];
  if (!stdout_ || !fgets(buf, sizeof buf, stdout_)) return {};
  std::string line(buf);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  return line;
}

std::vector<int> SimulatorProcess::Ports() {
  std::vector<int> ports;
  for (std::string line = Line(); !line.empty(); line = Line()) {
    if (line == "ready") return ports;
    Listening l;
    if (!json::Decode(line, l)) return {};
    ports.push_back(l.port);
  }
  return {};
}

}  // namespace sc::testing
