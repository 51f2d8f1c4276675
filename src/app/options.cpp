#include "app/options.h"

#include <charconv>
#include <cstdlib>

#include <fmt/format.h>

#include "platform/paths.h"

namespace sc::app {

namespace {

enum class Kind { kText, kBool, kInt64 };

struct OptionSpec {
  const char* name;
  Kind kind;
  const char* help;
};

// In the order the usage text lists them (by name).
constexpr OptionSpec kOptions[] = {
    {"data-dir", Kind::kText, "protected local data directory"},
    {"listen", Kind::kText, "loopback setup/status address"},
    {"storage-limit-bytes", Kind::kInt64, "local storage ceiling in bytes"},
    {"version", Kind::kBool, "print version"},
};

std::string QuoteGo(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out + "\"";
}

std::string Usage(const options& defaults) {
  std::string u = "Usage of site-collector:\n";
  for (const auto& o : kOptions) {
    u += fmt::format("  -{}", o.name);
    if (o.kind == Kind::kText) u += " string";
    if (o.kind == Kind::kInt64) u += " int";
    u += fmt::format("\n    \t{}", o.help);
    const std::string name = o.name;
    if (name == "data-dir" && !defaults.dataDir.empty()) u += fmt::format(" (default {})", QuoteGo(defaults.dataDir));
    if (name == "listen") u += fmt::format(" (default {})", QuoteGo(defaults.listen));
    if (name == "storage-limit-bytes") u += fmt::format(" (default {})", defaults.storageLimit);
    u += "\n";
  }
  return u;
}

Status SetValue(options& opts, const OptionSpec& o, const std::string& value) {
  const std::string name = o.name;
  if (o.kind == Kind::kBool) {
    bool v;
    if (value == "1" || value == "t" || value == "T" || value == "true" || value == "TRUE" || value == "True")
      v = true;
    else if (value == "0" || value == "f" || value == "F" || value == "false" || value == "FALSE" || value == "False")
      v = false;
    else
      return Failf("invalid boolean value {} for -{}: parse error", QuoteGo(value), name);
    opts.showVersion = v;
    return Ok();
  }
  if (o.kind == Kind::kInt64) {
    int64_t v = 0;
    auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), v);
    if (ec == std::errc::result_out_of_range)
      return Failf("invalid value {} for flag -{}: value out of range", QuoteGo(value), name);
    if (ec != std::errc() || end != value.data() + value.size())
      return Failf("invalid value {} for flag -{}: parse error", QuoteGo(value), name);
    opts.storageLimit = v;
    return Ok();
  }
  if (name == "data-dir") opts.dataDir = value;
  if (name == "listen") opts.listen = value;
  return Ok();
}

}  // namespace

std::string defaultDataDir() {
  const char* base = std::getenv("ProgramData");
  const std::string tail = JoinPath("KorvalDev", "SiteCollector");
  if (!base) return tail;
  return JoinPath(base, tail);
}

ParsedOptions parseOptions(const std::vector<std::string>& args, std::FILE* out) {
  ParsedOptions r;
  r.opts.dataDir = defaultDataDir();
  const options defaults = r.opts;
  auto fail = [&](Error err, bool showError = true) {
    if (out) {
      if (showError) fmt::print(out, "{}\n", err.text());
      fmt::print(out, "{}", Usage(defaults));
    }
    r.status = Fail(std::move(err));
    return r;
  };

  size_t i = 0;
  for (; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a.size() < 2 || a[0] != '-') break;  // "-" alone is an argument
    size_t dashes = a[1] == '-' ? 2 : 1;
    if (dashes == 2 && a.size() == 2) {  // "--" ends the options
      ++i;
      break;
    }
    std::string name = a.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') return fail(Failf("bad flag syntax: {}", a).error());
    std::optional<std::string> value;
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    if (name == "h" || name == "help") return fail(Error::New("flag: help requested"), false);
    const OptionSpec* spec = nullptr;
    for (const auto& o : kOptions)
      if (name == o.name) spec = &o;
    if (!spec) return fail(Failf("flag provided but not defined: -{}", name).error());
    if (spec->kind == Kind::kBool) {
      if (auto st = SetValue(r.opts, *spec, value.value_or("true")); !st) return fail(st.error());
      continue;
    }
    if (!value) {
      if (i + 1 >= args.size()) return fail(Failf("flag needs an argument: -{}", name).error());
      value = args[++i];
    }
    if (auto st = SetValue(r.opts, *spec, *value); !st) return fail(st.error());
  }
  if (i < args.size()) {
    r.status = Fail("unexpected arguments");
    return r;
  }
  if (r.opts.storageLimit < 1048576) {
    r.status = Fail("storage limit must be at least 1 MiB");
    return r;
  }
  r.status = Ok();
  return r;
}

}  // namespace sc::app
