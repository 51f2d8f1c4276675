// demo-seed: stores a site configuration in a collector's data directory,
// standing in for the central server until the collector fetches its
// configuration itself.
//
//   demo-seed DATA_DIR CONFIGURATION.json
#include <cstdio>
#include <fstream>
#include <sstream>

#include "collector/store/outbox.h"
#include "protocol/telemetry.h"

namespace {

int Die(const std::string& text) {
  std::fprintf(stderr, "demo-seed: %s\n", text.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return Die("usage: demo-seed DATA_DIR CONFIGURATION.json");
  std::ifstream in(argv[2]);
  if (!in) return Die(std::string("cannot read ") + argv[2]);
  std::ostringstream text;
  text << in.rdbuf();

  sc::Configuration configuration;
  if (auto st = sc::json::DecodeStrict(text.str(), configuration); !st) return Die(st.error().text());
  auto outbox = sc::OpenOutbox(argv[1], 0);
  if (!outbox) return Die(outbox.error().text());
  auto saved = (*outbox)->Save(sc::Context::Background(), "configuration", configuration);
  (void)(*outbox)->Close();
  if (!saved) return Die(saved.error().text());
  std::printf("stored a configuration with %zu assignments in %s\n", configuration.Assignments.size(), argv[1]);
  return 0;
}
