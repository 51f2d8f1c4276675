// A stand-in for `systemctl` (POSIX only): a shell script, named to the
// collector through SITE_COLLECTOR_SYSTEMCTL, that appends each call's
// arguments as one line to "calls", prints the file "show" for `show`, and
// fails a verb with the text of "fail-VERB" when that file exists. Units go
// to a folder of its own (SITE_COLLECTOR_SYSTEMD_UNIT_DIR).
#pragma once

#include <string>

#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

namespace sc::testing {

// The whole content of the file at `path` ("" when it cannot be read).
std::string ReadWholeFile(const std::string& path);

struct SystemdStub {
  TempDir dir;
  std::string units = dir.Join("units");
  ScopedEnv program{"SITE_COLLECTOR_SYSTEMCTL", dir.Join("systemctl")};
  ScopedEnv unitDir{"SITE_COLLECTOR_SYSTEMD_UNIT_DIR", units};

  SystemdStub();
  // Every call so far, one line each.
  std::string Calls() const;
  // What `show` prints from now on.
  void Show(const std::string& text) const;
  // The collector's unit as install wrote it.
  std::string Unit() const;
};

}  // namespace sc::testing
