// What the tests of the collector under the Windows service control
// manager share: the programs of this build copied to where a service may
// run them, the manager's view of the service awaited, a leftover service
// removed, and the shell's handler for web pages replaced by a recorder.
// (Windows only: service_fixture_windows.cpp.)
#pragma once

#include <chrono>
#include <cstdint>
#include <set>
#include <string>

#include "platform/service_manager.h"
#include "testing/temp_dir.h"

namespace sc::testing {

// A program of this build: in the folder of the test programs when
// `testsFolder`, else in the folder of the collector (src).
std::string BuildProgram(const std::string& name, bool testsFolder = false);

// Copies `program` into `dir` and gives the copy's path.
std::string InstallCopy(const TempDir& dir, const std::string& program);

// Stops (within 30 s) and deletes a KorvalSiteCollector service left by an
// earlier test, if any.
void RemoveCollectorService();

struct StateWatch {
  bool reached = false;
  service::StatusInfo last;
  std::set<service::State> seen;  // every state observed on the way
  std::string Describe() const;
};
// Polls the service every 10 ms until it is in `want` (reached), a state
// outside `want` and `allowed` is seen (when `allowed` is not empty), or
// `bound` has passed.
StateWatch AwaitState(service::Service& svc, service::State want, std::set<service::State> allowed = {},
                      std::chrono::milliseconds bound = std::chrono::seconds(30));

// Whether the process `pid` has ended (or ends within `bound`).
bool ProcessEnds(uint32_t pid, std::chrono::milliseconds bound = std::chrono::seconds(20));

// While it lives, the shell opens "http" pages by writing their address to
// `file` (the handler in the registry, put back afterwards).
class UrlRecorder {
 public:
  explicit UrlRecorder(std::string file);
  ~UrlRecorder();
  UrlRecorder(const UrlRecorder&) = delete;
  UrlRecorder& operator=(const UrlRecorder&) = delete;
  // The address recorded, within 20 s (empty when none).
  std::string Await();

 private:
  std::string file_;
  std::wstring savedCommand_;
  bool hadCommand_ = false;
  bool savedDde_ = false;
};

}  // namespace sc::testing
