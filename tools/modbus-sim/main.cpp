// modbus-sim: serves simulated generator controllers on 127.0.0.1 until it
// is interrupted or its standard input ends.
//
//   modbus-sim --controller modbus_tcp:deif_agc150_1_38_y:1
//              --controller rtu_over_tcp:deif_agc150_1_37_site:2
//   modbus-sim --json '[{"transport":"modbus_tcp","unit_id":1}]'
//
// Prints one JSON line per controller (with the port it listens on), then
// "ready". With --wait-stdin it ends when its standard input ends and
// takes each input line as a command (see `RunCommand`), answered with one
// line: a test switches a controller's faults while a client reads it.
#include <atomic>
#include <csignal>
#include <cstdio>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "modbus-sim/config.h"
#include "platform/open_files.h"

namespace {

std::atomic<bool> interrupted{false};

void OnSignal(int) { interrupted = true; }

int Usage() {
  std::fputs(
      "usage: modbus-sim [--controller transport:profile:unit[:variant]]... [--json '[{...}]']\n"
      "                  [--wait-stdin]\n",
      stderr);
  return 2;
}

int Die(const sc::Error& err) {
  std::fprintf(stderr, "modbus-sim: %s\n", err.text().c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<sc::sim::ControllerSpec> specs;
  bool waitStdin = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--wait-stdin") {
      waitStdin = true;
    } else if ((arg == "--controller" || arg == "--json") && i + 1 < argc) {
      std::string value = argv[++i];
      if (arg == "--controller") {
        auto spec = sc::sim::ParseControllerArg(value);
        if (!spec) return Die(spec.error());
        specs.push_back(*spec);
      } else {
        auto list = sc::sim::ParseControllers(value);
        if (!list) return Die(list.error());
        specs.insert(specs.end(), list->begin(), list->end());
      }
    } else {
      return Usage();
    }
  }
  if (specs.empty()) return Usage();

  // Each controller holds its listener with a pipe, a pipe for the accept
  // that waits, and its clients' connections: a whole site's worth of
  // controllers outgrows the usual limit of 1,024 descriptors.
  sc::RaiseOpenFileLimit(8 * specs.size() + 64);

  std::signal(SIGINT, OnSignal);
  std::signal(SIGTERM, OnSignal);
  sc::sim::Simulator sim;
  std::vector<sc::sim::Controller*> controllers;
  for (const auto& spec : specs) {
    auto controller = sim.Start(spec);
    if (!controller) return Die(controller.error());
    controllers.push_back(*controller);
    std::cout << sc::sim::ListeningLine(**controller) << '\n';
  }
  std::cout << "ready" << std::endl;

  if (waitStdin) {
    // The parent ends the simulator by closing our standard input.
    std::thread([controllers] {
      std::string line;
      while (std::getline(std::cin, line)) {
        if (line.empty()) continue;
        auto done = sc::sim::RunCommand(line, controllers);
        std::cout << (done ? std::string("ok") : "error: " + done.error().text()) << std::endl;
      }
      interrupted = true;
    }).detach();
  }
  while (!interrupted) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  sim.Stop();
  return 0;
}
