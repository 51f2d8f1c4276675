// central-stand-in: a stand-in for the central server's site-agent API and
// the control bridge at the same origin, for tests and the simulated site.
// Serves both over HTTP and HTTPS (with a test CA of its own) and an admin
// API on a third loopback port.
//
//   central-stand-in --state-dir DIR [--http ADDR] [--https ADDR] [--admin ADDR]
//                    [--wait-stdin]
//
// Addresses default to 127.0.0.1 with a free port; "off" leaves a listener
// out. The state folder keeps the test CA ("ca.pem", what a collector must
// trust), the server certificate and "state.json" (pairings and site
// configuration), so a restart on the same folder keeps both. Prints
//   ready http=ADDR https=ADDR admin=ADDR ca=PATH
// once it serves, then runs until interrupted or, with --wait-stdin, until
// its standard input ends.
#include <sys/stat.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <iostream>
#include <string>
#include <thread>

#include "certificates.h"
#include "server.h"
#include "stand_in.h"

namespace {

std::atomic<bool> interrupted{false};

void OnSignal(int) { interrupted = true; }

int Usage() {
  std::fputs(
      "usage: central-stand-in --state-dir DIR [--http ADDR|off] [--https ADDR|off] [--admin ADDR]\n"
      "                        [--wait-stdin]\n",
      stderr);
  return 2;
}

int Die(const sc::Error& err) {
  std::fprintf(stderr, "central-stand-in: %s\n", err.text().c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::string stateDir, http = "127.0.0.1:0", https = "127.0.0.1:0", admin = "127.0.0.1:0";
  bool waitStdin = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--wait-stdin") {
      waitStdin = true;
    } else if (i + 1 < argc && (arg == "--state-dir" || arg == "--http" || arg == "--https" || arg == "--admin")) {
      const std::string value = argv[++i];
      if (arg == "--state-dir") stateDir = value;
      if (arg == "--http") http = value;
      if (arg == "--https") https = value;
      if (arg == "--admin") admin = value;
    } else {
      return Usage();
    }
  }
  if (stateDir.empty() || admin == "off") return Usage();
  ::mkdir(stateDir.c_str(), 0700);

  auto certificates = standin::LoadOrMakeCertificates(stateDir);
  if (!certificates) return Die(certificates.error());
  standin::StandIn standIn(stateDir);
  if (auto loaded = standIn.Load(); !loaded) return Die(loaded.error());

  std::signal(SIGINT, OnSignal);
  std::signal(SIGTERM, OnSignal);
  std::signal(SIGPIPE, SIG_IGN);
  standin::Server server([&standIn](const standin::Exchange& ex) { return standIn.Handle(ex); });
  standIn.AttachServer(&server);
  const standin::TLSIdentity tls{certificates->serverPEM, certificates->serverKeyPEM};
  std::string line = "ready";
  for (auto [name, kind, address] : {std::tuple{"http", standin::Listener::kHTTP, http},
                                     std::tuple{"https", standin::Listener::kHTTPS, https},
                                     std::tuple{"admin", standin::Listener::kAdmin, admin}}) {
    if (address == "off") continue;
    auto bound = server.Listen(kind, address, kind == standin::Listener::kHTTPS ? &tls : nullptr);
    if (!bound) return Die(bound.error());
    line += std::string(" ") + name + "=" + *bound;
  }
  std::cout << line << " ca=" << stateDir << "/ca.pem" << std::endl;

  if (waitStdin) {
    // The parent ends the stand-in by closing our standard input.
    std::thread([] {
      std::string ignored;
      while (std::getline(std::cin, ignored)) {
      }
      interrupted = true;
    }).detach();
  }
  while (!interrupted) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  server.Stop();
  return 0;
}
