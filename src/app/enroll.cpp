// The `enroll` command: pairs the installation in a data directory with the
// central server through a one-time code read from a file.
//
//   site-collector enroll -server HTTPS_URL -code-file PATH [-name NAME] [-data-dir DIR]
#include <cstdio>

#include <fmt/format.h>

#include "app/build_info.h"
#include "app/flags.h"
#include "app/options.h"
#include "app/roles.h"
#include "collector/runtime/runtime.h"
#include "collector/store/outbox.h"

namespace sc::app {

namespace {

constexpr size_t kMaxCodeFileBytes = 4096;
constexpr Duration kEnrollLimit = std::chrono::seconds(20);

std::string_view TrimSpace(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// The code in `path`: at most 4,096 bytes, not blank, trimmed.
Result<std::string> ReadCodeFile(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return Fail("could not open enrollment code file");
  // One byte more than allowed tells an over-long file from a full one.
  std::string text(kMaxCodeFileBytes + 1, '\0');
  const size_t n = std::fread(text.data(), 1, text.size(), f);
  const bool failed = std::ferror(f) != 0;
  std::fclose(f);
  text.resize(n);
  const std::string_view code = TrimSpace(text);
  if (failed || n > kMaxCodeFileBytes || code.empty()) return Fail("invalid enrollment code file");
  return std::string(code);
}

}  // namespace

Status enroll(const Args& args, std::FILE* out) {
  static const char* const kUsage =
      "usage: site-collector enroll -server HTTPS_URL -code-file PATH [-name NAME] [-data-dir DIR]";
  std::string server, codeFile, name = "Site collector", dataDir = defaultDataDir();
  FlagSet flags("enroll");
  flags.String("server", &server, "central HTTPS origin");
  flags.String("code-file", &codeFile, "file containing the one-time enrollment code");
  flags.String("name", &name, "installation name");
  flags.String("data-dir", &dataDir, "protected local data directory");
  SC_ASSIGN_OR_RETURN(std::vector<std::string> rest, flags.Parse(args, out));
  if (!rest.empty() || server.empty() || codeFile.empty()) return Fail(kUsage);

  SC_ASSIGN_OR_RETURN(const std::string code, ReadCodeFile(codeFile));
  SC_ASSIGN_OR_RETURN(std::unique_ptr<Outbox> outbox, OpenOutbox(dataDir, 0));
  auto result = [&]() -> Status {
    SC_ASSIGN_OR_RETURN(std::unique_ptr<Runtime> runtime, NewRuntime(*outbox, kVersion));
    auto [ctx, cancel] = WithTimeout(Context::Background(), kEnrollLimit);
    const sc::Identity current = runtime->Identity();
    if (!current.Token.empty() && !current.Unauthorized) {
      // Test the credential first: only a refusal (401) lets a new code
      // replace a pairing that may still be valid.
      Status refreshed = runtime->Refresh(ctx);
      if (!runtime->Identity().Unauthorized) {
        if (!refreshed) return refreshed;
        return Fail("installation is already paired with a valid credential");
      }
    }
    SC_TRY(runtime->Enroll(ctx, server, code, name));
    if (std::fputs("Installation enrolled. Start the site collector to download its configuration.\n", out) < 0 ||
        std::fflush(out) != 0)
      return Fail("write: output error");
    return Ok();
  }();
  const Status closed = outbox->Close();
  SC_TRY(result);
  return closed;
}

}  // namespace sc::app
