// The collector's command-line options, shared by every caller that starts
// or inspects a collector.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "base/error.h"

namespace sc::app {

struct options {
  std::string dataDir;                 // "data-dir"
  std::string listen = "127.0.0.1:8766";  // "listen"
  bool showVersion = false;            // "version"
  int64_t storageLimit = 10737418240;  // "storage-limit-bytes"
};

// "%ProgramData%\KorvalDev\SiteCollector" with the platform's separator, or
// the relative "KorvalDev\SiteCollector" when ProgramData is unset.
std::string defaultDataDir();

// Parses single-word options ("-name value", "-name=value", one or two
// dashes; booleans without a value) until the first non-option argument or
// "--". Usage and error text go to `out` (may be null). The record is
// filled with defaults plus what was parsed also when an error is given.
struct ParsedOptions {
  options opts;
  Status status;
};
ParsedOptions parseOptions(const std::vector<std::string>& args, std::FILE* out);

}  // namespace sc::app
