/*
 * Sets up the fake systemctl as a script and talks to it through files in the stub's directory:
 * the script writes "calls" and reads "show" and the "fail-" files.
 */
#include "testing/systemd_stub.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "testing/collector_binary.h"

namespace sc::testing {

std::string ReadWholeFile(const std::string& path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

SystemdStub::SystemdStub() {
  std::filesystem::create_directory(units);
  // The script finds its files beside itself through $0. It logs the call before looking for a
  // failure, so failed verbs are recorded too: "start x" adds that line, then exits 1 if
  // "fail-start" exists.
  WriteFile(dir.Join("systemctl"),
            "#!/bin/sh\n"
            "d=$(dirname \"$0\")\n"
            "printf '%s\\n' \"$*\" >> \"$d/calls\"\n"
            "if [ -f \"$d/fail-$1\" ]; then cat \"$d/fail-$1\"; exit 1; fi\n"
            "if [ \"$1\" = show ]; then cat \"$d/show\"; fi\n");
  chmod(dir.Join("systemctl").c_str(), 0755);
}

std::string SystemdStub::Calls() const { return ReadWholeFile(dir.Join("calls")); }

void SystemdStub::Show(const std::string& text) const { WriteFile(dir.Join("show"), text); }

std::string SystemdStub::Unit() const { return ReadWholeFile(units + "/korval-site-collector.service"); }

}  // namespace sc::testing
