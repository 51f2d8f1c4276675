// The `control-identity` command: checks an independent command identity
// against the current pairing and configuration and stores it sealed in
// the protected folder of the data directory.
//
//   site-collector control-identity -credential-file PATH [-data-dir DIR]
//
// The credential file's secret is never printed or logged; a refusal
// leaves the folder unchanged.
#include <cstdio>

#include "app/build_info.h"
#include "app/flags.h"
#include "app/options.h"
#include "app/roles.h"
#include "base/wipe.h"
#include "bridge/decode.h"
#include "collector/control/identity.h"
#include "collector/runtime/runtime.h"
#include "collector/store/outbox.h"

namespace sc::app {

namespace {

constexpr Duration kProvisionLimit = std::chrono::seconds(20);
constexpr int64_t kDefaultStorageLimit = 10737418240;

// The identity in `path`: fewer than 8,193 bytes, one strict JSON object.
Result<LocalControlIdentity> ReadCredentialFile(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return Fail("could not open independent command identity file");
  // One byte more than allowed tells an over-long file from a full one.
  std::string text(kMaxControlIdentityBytes + 1, '\0');
  const size_t n = std::fread(text.data(), 1, text.size(), f);
  const bool failed = std::ferror(f) != 0;
  std::fclose(f);
  text.resize(n);
  LocalControlIdentity identity;
  const bool decoded = !failed && n <= kMaxControlIdentityBytes && bridge::Decode(text, identity).has_value();
  Wipe(text);
  if (!decoded) return Fail("invalid independent command identity file");
  return identity;
}

}  // namespace

Status provisionControlIdentity(const Args& args, std::FILE* out) {
  static const char* const kUsage =
      "usage: site-collector control-identity -credential-file PATH [-data-dir DIR]";
  std::string credentialFile, dataDir = defaultDataDir();
  FlagSet flags("control-identity");
  flags.String("credential-file", &credentialFile, "explicit independent command identity file; never a telemetry token");
  flags.String("data-dir", &dataDir, "protected local data directory");
  SC_ASSIGN_OR_RETURN(std::vector<std::string> rest, flags.Parse(args, out));
  if (!rest.empty() || credentialFile.empty()) return Fail(kUsage);

  SC_ASSIGN_OR_RETURN(LocalControlIdentity identity, ReadCredentialFile(credentialFile));
  SC_ASSIGN_OR_RETURN(std::unique_ptr<Outbox> outbox, OpenOutbox(dataDir, kDefaultStorageLimit));
  auto result = [&]() -> Status {
    SC_ASSIGN_OR_RETURN(std::unique_ptr<Runtime> runtime, NewRuntime(*outbox, kVersion));
    auto [ctx, cancel] = WithTimeout(Context::Background(), kProvisionLimit);
    SC_TRY(runtime->Refresh(ctx));
    SC_TRY(runtime->ProvisionLocalControlIdentity(ctx, identity));
    if (std::fputs("Independent command identity stored encrypted. Restart the collector to load it. Equipment "
                   "remains subject to commissioning, current permissions and operator confirmation.\n",
                   out) < 0 ||
        std::fflush(out) != 0)
      return Fail("write: output error");
    return Ok();
  }();
  Wipe(identity.Secret);
  const Status closed = outbox->Close();
  SC_TRY(result);
  return closed;
}

}  // namespace sc::app
