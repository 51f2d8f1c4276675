// The table of Windows command lines shared by the native tests and the
// comparison with the system's own parser under Windows (and Wine).
#pragma once

#include <string>
#include <vector>

namespace sc::testing {

struct RoundTripCase {
  const char* name;
  std::string program;
  std::vector<std::string> args;
};

// Paths and arguments with blanks, quotes and backslashes in every place
// the rules treat differently.
inline const std::vector<RoundTripCase> kRoundTripCases = {
    {"the installed collector", R"(C:\Program Files\Korval\site-collector.exe)",
     {"-data-dir", R"(C:\ProgramData\KorvalDev\SiteCollector)", "-listen", "127.0.0.1:8766", "-storage-limit-bytes",
      "10737418240"}},
    {"data folder with blanks", R"(C:\k\sc.exe)", {"-data-dir", R"(C:\Program Data\Site Collector)"}},
    {"trailing backslash, no blank", R"(C:\k\sc.exe)", {R"(C:\data\)", R"(C:\data\\)"}},
    {"trailing backslashes with blanks", R"(C:\k\sc.exe)", {R"(C:\a b\)", R"(C:\a b\\)", R"(C:\a b\\\)"}},
    {"quotes", R"(C:\k\sc.exe)", {R"("quoted")", R"(a"b)", R"(say "hi" now)", R"(")", R"("")"}},
    {"backslashes before quotes", R"(C:\k\sc.exe)", {R"(a\"b)", R"(a\\"b)", R"(\"x y\")", R"(\\\"\\)"}},
    {"empty and blank arguments", R"(C:\k\sc.exe)", {"", " ", "\t", "a  b", ""}},
    {"program path with blanks", R"(C:\Program Files (x86)\My Tools\sc.exe)", {"run"}},
    {"unicode", R"(C:\Données\sc.exe)", {"-data-dir", R"(C:\Données\Sité Collector\)", "ü \"ö\""}},
    {"no arguments", R"(C:\k\sc.exe)", {}},
};

struct SplitCase {
  std::string line;
  std::vector<std::string> words;
};

// Lines as a person or another program may write them.
inline const std::vector<SplitCase> kSplitCases = {
    {R"(C:\k\sc.exe a b)", {R"(C:\k\sc.exe)", "a", "b"}},
    {"C:\\k\\sc.exe   a \t b  ", {R"(C:\k\sc.exe)", "a", "b"}},
    {R"("C:\Program Files\sc.exe" -x)", {R"(C:\Program Files\sc.exe)", "-x"}},
    {R"("C:\a\"b" c)", {R"(C:\a\)", "b c"}},
    {R"(C:\a\b\ c)", {R"(C:\a\b\)", "c"}},
    {R"(p "a b" c)", {"p", "a b", "c"}},
    {R"(p a\\b a\\\b)", {"p", R"(a\\b)", R"(a\\\b)"}},
    {R"(p a\"b a\\"b c" d)", {"p", R"(a"b)", R"(a\b c)", "d"}},
    {R"(p "a\\" b)", {"p", R"(a\)", "b"}},
    {R"(p "" x)", {"p", "", "x"}},
    {R"(p """" x)", {"p", R"(" x)"}},
    {R"(p "a""b" c)", {"p", R"(a"b c)"}},
    {R"(p a"b"c d)", {"p", "abc", "d"}},
    {R"(p "unclosed x)", {"p", "unclosed x"}},
    {R"(p a\)", {"p", R"(a\)"}},
    {"p", {"p"}},
    {R"("p)", {"p"}},
};

}  // namespace sc::testing
