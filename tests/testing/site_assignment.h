// A site configuration's assignment as the central-server stand-in serves
// it, for tests that run a collector against the stand-in.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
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

// Assignment `id` of the given revision and interval for tests of the
// central link and the runtime: a legacy-core controller at
// 127.0.0.1:15020 + the length of `id` on gateway "gateway-1".
inline nlohmann::json AssignmentJSON(const std::string& id, int64_t revision = 1, int interval = 10) {
  return nlohmann::json{{"collector_id", id},
                        {"name", "Generator " + id},
                        {"config_revision", revision},
                        {"poll_interval_seconds", interval},
                        {"archived", false},
                        {"settings",
                         {{"gateway_id", "gateway-1"},
                          {"channel", "lan"},
                          {"host", "127.0.0.1"},
                          {"port", 15020 + static_cast<int>(id.size())},
                          {"transport", "modbus_tcp"},
                          {"unit_id", 1},
                          {"profile", "deif_agc150_1_17_1_core"},
                          {"firmware", "1.17.1"},
                          {"variant", "GEN"},
                          {"engineering_units", "metric"},
                          {"commissioned", true},
                          {"device_id", "device-" + id}}}};
}

}  // namespace sc::testing
