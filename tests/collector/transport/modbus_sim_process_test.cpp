// The modbus-sim executable as a child process, read through ModbusReader.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>

#include "base/json.h"
#include "collector/transport/modbus_frame.h"
#include "collector/transport/modbus_reader.h"

extern char** environ;

namespace sc {
namespace {

struct Listening {
  std::string Transport;
  std::string Profile;
  int UnitID = 0;
  int Port = 0;
};

}  // namespace
}  // namespace sc

template <>
struct sc::json::Fields<sc::Listening> {
  static constexpr auto list =
      std::make_tuple(Field("transport", &sc::Listening::Transport), Field("profile", &sc::Listening::Profile),
                      Field("unit_id", &sc::Listening::UnitID), Field("port", &sc::Listening::Port));
};

namespace sc {
namespace {

// The simulator with its standard input and output on pipes; closing its
// input ends it.
class SimulatorProcess {
 public:
  explicit SimulatorProcess(std::vector<std::string> args) {
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, in[1]);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    args.insert(args.begin(), SC_BINARY_DIR "/tools/modbus-sim");
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    close(out[1]);
    stdin_ = in[1];
    stdout_ = fdopen(out[0], "r");
  }
  ~SimulatorProcess() { Wait(); }

  bool Started() const { return pid_ > 0; }

  // The next line of output without its newline; empty at the end.
  std::string Line() {
    char buf[1024];
    if (!stdout_ || !fgets(buf, sizeof buf, stdout_)) return {};
    std::string line(buf);
    if (!line.empty() && line.back() == '\n') line.pop_back();
    return line;
  }

  // Closes the simulator's input and gives its exit status.
  int Wait() {
    if (stdin_ >= 0) close(stdin_);
    stdin_ = -1;
    if (stdout_) fclose(stdout_);
    stdout_ = nullptr;
    if (pid_ <= 0) return -1;
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  FILE* stdout_ = nullptr;
};

TEST(ModbusSimProcessTest, ServesEveryDescribedController) {
  SimulatorProcess p({"--wait-stdin", "--controller", "modbus_tcp:deif_agc150_1_38_y:1", "--json",
                      R"([{"transport":"rtu_over_tcp","profile":"deif_agc150_1_37_site","unit_id":7},)"
                      R"( {"transport":"modbus_tcp","profile":"deif_agc150_1_17_1_core","unit_id":3}])"});
  ASSERT_TRUE(p.Started());
  std::vector<Listening> controllers;
  for (std::string line = p.Line(); line != "ready"; line = p.Line()) {
    ASSERT_FALSE(line.empty()) << "simulator ended before it was ready";
    Listening l;
    ASSERT_TRUE(json::Decode(line, l)) << line;
    controllers.push_back(l);
  }
  ASSERT_EQ(controllers.size(), 3u);

  ModbusReader reader;
  const std::vector<uint16_t> versions{1380, 1370, 1171};
  for (size_t i = 0; i < controllers.size(); ++i) {
    Settings s;
    s.Host = "127.0.0.1";
    s.Port = controllers[i].Port;
    s.Transport = controllers[i].Transport;
    s.UnitID = controllers[i].UnitID;
    auto r = reader.Read(Context::Background(), s, modbus::kReadInputRegisters, 500, 1);
    ASSERT_TRUE(r) << controllers[i].Profile << ": " << r.error().text();
    EXPECT_EQ(*r, std::vector<uint16_t>{versions[i]}) << controllers[i].Profile;
  }
  reader.Close();
  EXPECT_EQ(p.Wait(), 0);
}

TEST(ModbusSimProcessTest, RefusesAnUnknownProfile) {
  SimulatorProcess p({"--controller", "modbus_tcp:deif_agc150_2_0:1"});
  ASSERT_TRUE(p.Started());
  EXPECT_EQ(p.Line(), "");
  EXPECT_EQ(p.Wait(), 1);
}

}  // namespace
}  // namespace sc
