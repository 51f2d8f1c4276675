// The records the runtime restores from the state table at start: the
// pairing (`Identity`, key "identity") and the last accepted polling-speed
// change (`pollingReceipt`, key "pending_polling").
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/json.h"

namespace sc {

inline constexpr std::string_view kIdentityKey = "identity";
inline constexpr std::string_view kConfigurationKey = "configuration";
inline constexpr std::string_view kPendingPollingKey = "pending_polling";

// The pairing with the central server. An empty `Token` means not enrolled;
// `Unauthorized` means the server has rejected the token, and only a new
// enrollment clears it.
struct Identity {
  std::string Server;           // base address of the paired central server
  std::string InstallationID;   // random UUID made at the first start, kept across enrollments
  std::string SiteCollectorID;  // the server's identifier of this collector
  std::string Token;            // bearer token of the pairing
  bool Unauthorized = false;

  friend bool operator==(const Identity&, const Identity&) = default;
};

// The server's answer to a polling-speed change.
struct pollingReceipt {
  std::string ID;        // the site collector the change applies to
  int64_t Revision = 0;  // the site revision that will carry the new interval
  int Interval = 0;      // the accepted interval in seconds

  friend bool operator==(const pollingReceipt&, const pollingReceipt&) = default;
};

}  // namespace sc

namespace sc::json {

template <>
struct Fields<Identity> {
  static constexpr auto list = std::make_tuple(
      Field("server", &Identity::Server), Field("installation_id", &Identity::InstallationID),
      Field("site_collector_id", &Identity::SiteCollectorID), Field("token", &Identity::Token),
      Field("unauthorized", &Identity::Unauthorized, kOmitEmpty));
};

template <>
struct Fields<pollingReceipt> {
  static constexpr auto list =
      std::make_tuple(Field("id", &pollingReceipt::ID), Field("revision", &pollingReceipt::Revision),
                      Field("poll_interval_seconds", &pollingReceipt::Interval));
};

}  // namespace sc::json
