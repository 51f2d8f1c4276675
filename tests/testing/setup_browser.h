// A browser on the setup page of a running collector, as raw requests: it
// loads the page (its session cookie and nonce), sends changes as the page
// sends them and reads the status view.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "testing/http_client.h"

namespace sc::testing {

struct SetupBrowser {
  int port = 0;
  std::string cookie, nonce;

  // Loads the page; false unless it came with a session.
  bool Open();
  // One change (POST `path` with the JSON `body`) as the page sends it.
  RawResponse Post(const std::string& path, const std::string& body) const;
  // GET /status: the status view, null unless answered 200 with JSON.
  nlohmann::json Status() const;
};

}  // namespace sc::testing
