/*
 * Fills the option record with defaults, parses over them and then checks the result, so a record
 * returned with an error still holds what was read.
 */
#include "app/options.h"

#include <cstdlib>

#include <fmt/format.h>

#include "app/flags.h"
#include "platform/paths.h"

namespace sc::app {

std::string defaultDataDir() {
  const char* base = std::getenv("ProgramData");
  const std::string tail = JoinPath("KorvalDev", "SiteCollector");
  // Only an unset variable takes this path; one set to empty goes on to JoinPath.
  if (!base) return tail;
  return JoinPath(base, tail);
}

ParsedOptions parseOptions(const std::vector<std::string>& args, std::FILE* out) {
  ParsedOptions r;
  r.opts.dataDir = defaultDataDir();
  FlagSet flags("site-collector");
  flags.String("data-dir", &r.opts.dataDir, "protected local data directory");
  flags.String("listen", &r.opts.listen, "loopback setup/status address");
  flags.Bool("version", &r.opts.showVersion, "print version");
  flags.Int64("storage-limit-bytes", &r.opts.storageLimit, "local storage ceiling in bytes");
  auto rest = flags.Parse(args, out);
  if (!rest) {
    r.status = Fail(rest.error());
    return r;
  }
  if (!rest->empty()) {
    r.status = Fail("unexpected arguments");
    return r;
  }
  // Applies to every command line parsed here, so 1048575 fails even beside `-version`.
  if (r.opts.storageLimit < 1048576) {
    r.status = Fail("storage limit must be at least 1 MiB");
    return r;
  }
  r.status = Ok();
  return r;
}

}  // namespace sc::app
