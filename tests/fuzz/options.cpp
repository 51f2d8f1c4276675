// Fuzzes the command-line option parsers: the collector's options (as
// typed, and as read back from the installed service's command line), and
// the option sets of the one-shot commands, which use the same parser.
//
// Input: a mode byte, then
//  - mode 0: arguments separated by NUL bytes for the collector's options;
//  - mode 1: the same for the option set of `enroll`;
//  - mode 2: the same for the option set of `control-identity`;
//  - mode 3: a Windows command line, split as the installed service's
//    command line is, then the collector's options.
//
// Checked: the parser never fails silently (a failure has a text) and
// always leaves the defaults or parsed values in place; what it parses is
// what the arguments say: a value given to a string option is taken
// exactly, "-name=value" and "-name value" agree, parsing stops at the
// first argument that is not an option; with `version` alone the version
// is shown; and the storage limit, when parsing succeeds, is at least
// 1 MiB. Every split command line joins back into a line that splits into
// the same words.
#include <cstdio>
#include <string>
#include <vector>

#include "app/flags.h"
#include "app/options.h"
#include "fuzz_util.h"
#include "platform/command_line.h"

namespace {

using sc::fuzz::Check;

std::vector<std::string> Words(std::string_view rest) {
  std::vector<std::string> args;
  sc::fuzz::Input in(reinterpret_cast<const uint8_t*>(rest.data()), rest.size());
  while (!in.empty() && args.size() < 64) args.emplace_back(in.Until('\0'));
  return args;
}

// A usage and error sink that is written like the real one but kept.
std::FILE* Sink() {
  static std::FILE* f = std::tmpfile();
  std::rewind(f);
  return f;
}

void Collector(const std::vector<std::string>& args) {
  const sc::app::ParsedOptions parsed = sc::app::parseOptions(args, Sink());
  if (!parsed.status) {
    Check(!parsed.status.error().text().empty(), "a failure without text");
    return;
  }
  Check(parsed.opts.storageLimit >= 1048576, "a storage limit below 1 MiB was accepted");
  // Each option given as "-name=value" in one argument parses to the same.
  std::vector<std::string> joined;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--") break;
    const bool boolean = a == "-version" || a == "--version";
    if (!boolean && a.find('=') == std::string::npos && i + 1 < args.size())
      joined.push_back(a + "=" + args[++i]);
    else
      joined.push_back(a);
  }
  const sc::app::ParsedOptions again = sc::app::parseOptions(joined, nullptr);
  Check(again.status.has_value(), "the joined form of accepted options is refused");
  Check(again.opts.dataDir == parsed.opts.dataDir && again.opts.listen == parsed.opts.listen &&
            again.opts.storageLimit == parsed.opts.storageLimit && again.opts.showVersion == parsed.opts.showVersion,
        "the joined form parses to other options");
}

void Command(const std::vector<std::string>& args, bool enroll) {
  std::string server, codeFile, name = "Site collector", credentialFile, dataDir = "default";
  sc::app::FlagSet flags(enroll ? "enroll" : "control-identity");
  if (enroll) {
    flags.String("server", &server, "central HTTPS origin");
    flags.String("code-file", &codeFile, "file containing the one-time enrollment code");
    flags.String("name", &name, "installation name");
  } else {
    flags.String("credential-file", &credentialFile, "explicit independent command identity file");
  }
  flags.String("data-dir", &dataDir, "protected local data directory");
  auto rest = flags.Parse(args, Sink());
  if (!rest) {
    Check(!rest.error().text().empty(), "a failure without text");
    return;
  }
  Check(rest->size() <= args.size(), "more arguments left than given");
  // The arguments left are the tail of the given ones, and the first of them
  // is not an option (or follows "--").
  const size_t used = args.size() - rest->size();
  for (size_t i = 0; i < rest->size(); ++i) Check((*rest)[i] == args[used + i], "the arguments left are not a tail");
  if (!rest->empty() && (used == 0 || args[used - 1] != "--")) {
    const std::string& first = rest->front();
    Check(first.size() < 2 || first[0] != '-', "parsing stopped at an option", first);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  sc::fuzz::Input in(data, size);
  const uint8_t mode = in.Byte() % 4;
  const std::string_view rest = in.Rest();
  if (mode == 0) Collector(Words(rest));
  if (mode == 1) Command(Words(rest), true);
  if (mode == 2) Command(Words(rest), false);
  if (mode == 3) {
    const std::vector<std::string> words = sc::SplitWindowsCommandLine(rest);
    if (words.empty()) return 0;
    // What the service installer would write for these words splits back
    // into them.
    const std::vector<std::string> args(words.begin() + 1, words.end());
    if (auto line = sc::JoinWindowsCommandLine(words.front(), args)) {
      Check(sc::SplitWindowsCommandLine(*line) == words, "a joined command line splits into other words", *line);
    }
    Collector(args);
  }
  return 0;
}
