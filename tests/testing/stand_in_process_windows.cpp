// The stand-in through the relay on the POSIX side of Wine: one connection
// per stand-in. The relay answers "started PID", then passes on the
// stand-in's output lines; "stop" closes the stand-in's input and the relay
// answers "exit STATUS" once it has ended. Paths cross between the two
// sides through Wine's own path conversions.
#include <windows.h>

#include <cstdlib>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/tcp.h"
#include "testing/stand_in_process.h"
#include "testing/wine.h"

namespace sc::testing {

namespace {

using namespace std::chrono_literals;

}  // namespace

struct StandInProcess::Relay {
  std::shared_ptr<Conn> conn;
  std::string input;

  // The next line without its end; empty when none came within `bound`.
  std::string Line(std::chrono::milliseconds bound) {
    const auto deadline = SteadyClock::now() + bound;
    (void)conn->SetDeadline(deadline);
    for (;;) {
      if (const auto end = input.find('\n'); end != std::string::npos) {
        std::string line = input.substr(0, end);
        input.erase(0, end + 1);
        return line;
      }
      uint8_t buf[1024];
      auto n = conn->Read(buf);
      if (!n) return {};
      input.append(reinterpret_cast<const char*>(buf), *n);
    }
  }

  bool Send(const std::string& text) {
    (void)conn->SetDeadline(SteadyClock::now() + 10s);
    return WriteAll(*conn, std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size())).has_value();
  }
};

StandInProcess::StandInProcess(std::string stateDir, std::vector<std::string> args) {
  if (stateDir.empty()) {
    ownDir_ = std::make_unique<TempDir>();
    stateDir = ownDir_->path();
  }
  stateDir_ = stateDir;
  const char* relayAddress = std::getenv("SC_STAND_IN_RELAY");
  if (!relayAddress || !*relayAddress) {
    ADD_FAILURE() << "central-stand-in: SC_STAND_IN_RELAY names no relay to a POSIX stand-in";
    return;
  }
  const std::string unixStateDir = UnixPath(stateDir);
  if (unixStateDir.empty()) {
    ADD_FAILURE() << "central-stand-in: no host path for " << stateDir << " (not under Wine?)";
    return;
  }
  auto [ctx, cancel] = WithTimeout(Context::Background(), 10s);
  auto conn = DialTCP(ctx, "tcp", relayAddress);
  if (!conn) {
    ADD_FAILURE() << "central-stand-in relay: " << conn.error().text();
    return;
  }
  relay_ = std::make_shared<Relay>();
  relay_->conn = *conn;
  args.insert(args.begin(), {"--state-dir", unixStateDir, "--wait-stdin"});
  std::string started;
  if (relay_->Send(nlohmann::json(args).dump() + "\n")) started = relay_->Line(30s);
  if (!started.starts_with("started ")) {
    ADD_FAILURE() << "central-stand-in did not start: " << started;
    return;
  }
  pid_ = static_cast<pid_t>(std::stol(started.substr(8)));
  if (TakeReadyLine(relay_->Line(30s))) ca_ = DosPath(ca_);
}

int StandInProcess::Stop() {
  if (!relay_) return -1;
  int status = -1;
  if (relay_->Send("stop\n")) {
    for (std::string line = relay_->Line(30s); !line.empty(); line = relay_->Line(30s)) {
      if (line.starts_with("exit ")) {
        status = std::stoi(line.substr(5));
        break;
      }
    }
  }
  relay_->conn->Close();
  relay_.reset();
  pid_ = -1;
  return status;
}

}  // namespace sc::testing
