// The central-server stand-in (tools/central-stand-in) as a child process,
// with helpers that script it through its admin API.
//
// The stand-in is a POSIX program. The Windows test executables, which run
// under Wine, reach one through the relay that the Windows test script runs
// on the POSIX side (tests/testing/stand_in_relay.py, its address in
// SC_STAND_IN_RELAY): it starts a stand-in per connection and ends it when
// the connection ends.
//
// Admin calls that fail (no answer, or a status other than 200) are
// reported as test failures and give null.
#pragma once

#include <sys/types.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "testing/temp_dir.h"

namespace sc::testing {

class StandInProcess {
 public:
  using Json = nlohmann::json;

  // Starts the stand-in on `stateDir` (a folder of its own when empty),
  // with further command-line arguments, and waits for its "ready" line.
  explicit StandInProcess(std::string stateDir = "", std::vector<std::string> args = {});
  ~StandInProcess();
  StandInProcess(const StandInProcess&) = delete;
  StandInProcess& operator=(const StandInProcess&) = delete;

  bool Started() const { return !https_.empty() || !http_.empty(); }
  pid_t pid() const { return pid_; }

  // "https://127.0.0.1:PORT", "http://127.0.0.1:PORT".
  std::string HTTPSOrigin() const { return "https://" + https_; }
  std::string HTTPOrigin() const { return "http://" + http_; }
  // The test CA the collector must trust (PEM).
  const std::string& CAFile() const { return ca_; }
  const std::string& StateDir() const { return stateDir_; }

  // One admin call: `method` `path` with `body` (none when null).
  Json Admin(const std::string& method, const std::string& path, const Json& body = nullptr);

  // A one-time enrollment code: for a new site collector, or one that
  // re-pairs `siteCollectorID`.
  std::string IssueCode(const std::string& siteCollectorID = "");
  // PUT /admin/site.
  Json SetSite(const Json& site);
  // Appends scripted rules.
  void AddRules(const Json& rules);
  void ClearRules();
  // What arrived of one kind ("observations", "batches", ...).
  Json Received(const std::string& kind);
  // Connections and requests per listener.
  Json Stats();

  // Ends the stand-in and gives its exit status.
  int Stop();

 private:
  // Takes the stand-in's "ready" line; false (and a test failure) when it
  // is something else.
  bool TakeReadyLine(std::string line);

  struct Relay;  // Windows: the connection to the relay
  std::shared_ptr<Relay> relay_;
  std::unique_ptr<TempDir> ownDir_;
  std::string stateDir_;
  pid_t pid_ = -1;
  int stdin_ = -1;
  std::FILE* stdout_ = nullptr;
  std::string http_, https_, admin_, ca_;
  int adminPort_ = 0;
};

}  // namespace sc::testing
