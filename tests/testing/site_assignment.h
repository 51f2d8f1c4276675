// A site configuration's assignment as the central-server stand-in serves
// it, for tests that run a collector against the stand-in.
#pragma once

#include <nlohmann/json.hpp>

#include <string>

namespace sc::testing {

// Assignment `id` at 127.0.0.1:`port`, polled every second, its device id
// "device-" + id and its channel "ch-" + id on gateway "gw-1".
inline nlohmann::json SiteAssignment(const std::string& id, int port, const std::string& transport, int unit,
                                     const std::string& profile, const std::string& firmware,
                                     bool commissioned = true) {
  return nlohmann::json{{"collector_id", id},
                        {"name", "Genset " + id},
                        {"config_revision", 1},
                        {"poll_interval_seconds", 1},
                        {"settings",
                         {{"gateway_id", "gw-1"},
                          {"channel", "ch-" + id},
                          {"host", "127.0.0.1"},
                          {"port", port},
                          {"transport", transport},
                          {"unit_id", unit},
                          {"profile", profile},
                          {"firmware", firmware},
                          {"variant", "GEN"},
                          {"engineering_units", "metric"},
                          {"commissioned", commissioned},
                          {"device_id", "device-" + id}}}};
}

}  // namespace sc::testing
