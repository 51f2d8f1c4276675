/*
 * Checks how the collector's command line becomes options: parseOptions is run on word lists and
 * its status, values and usage text are compared with exact expectations. Values are filled in
 * even when the status is an error, so both are looked at. Usage text goes to the stream given as
 * second argument; the tests that don't look at it pass null. The default data folder is checked
 * separately, with the environment variable set and then unset.
 */
#include "app/options.h"

#include <cstdio>
#include <cstdlib>

#include <gtest/gtest.h>

#include "platform/paths.h"
#include "testing/scoped_env.h"

namespace sc::app {
namespace {

struct Case {
  std::vector<std::string> args;
  std::string error;  // empty: success
};

TEST(ParseOptionsTest, Syntax) {
  // 1048576 is 1024 * 1024, the smallest limit accepted; one byte less is refused. A switch such
  // as -version takes a value only after "=", so a separate "false" is left over as an argument,
  // as is anything after "--".
  const Case cases[] = {
      {{}, ""},
      {{"-data-dir", "D", "-listen=127.0.0.1:9"}, ""},
      {{"--data-dir=D", "--version"}, ""},
      {{"-storage-limit-bytes", "1048576"}, ""},
      {{"-storage-limit-bytes", "1048575"}, "storage limit must be at least 1 MiB"},
      {{"-storage-limit-bytes", "ten"}, "invalid value \"ten\" for flag -storage-limit-bytes: parse error"},
      {{"extra"}, "unexpected arguments"},
      {{"-version", "false"}, "unexpected arguments"},
      {{"-version=false"}, ""},
      {{"--", "-version"}, "unexpected arguments"},
      {{"-nope"}, "flag provided but not defined: -nope"},
      {{"-listen"}, "flag needs an argument: -listen"},
      {{"-h"}, "flag: help requested"},
      {{"-help"}, "flag: help requested"},
  };
  for (const auto& c : cases) {
    std::string joined;
    for (const auto& a : c.args) joined += a + " ";
    SCOPED_TRACE(joined);
    ParsedOptions p = parseOptions(c.args, nullptr);
    if (c.error.empty()) {
      EXPECT_TRUE(p.status) << p.status.error().text();
    } else {
      ASSERT_FALSE(p.status);
      EXPECT_EQ(p.status.error().text(), c.error);
    }
  }
}

TEST(ParseOptionsTest, ValuesAndDefaultsAreFilledEvenOnError) {
  // "left" causes the error, after the three flags before it were stored; -listen is not given and
  // shows its default.
  ParsedOptions p = parseOptions({"-data-dir", "D", "-storage-limit-bytes=2097152", "-version", "left"}, nullptr);
  EXPECT_FALSE(p.status);
  EXPECT_EQ(p.opts.dataDir, "D");
  EXPECT_EQ(p.opts.storageLimit, 2097152);
  EXPECT_TRUE(p.opts.showVersion);
  EXPECT_EQ(p.opts.listen, "127.0.0.1:8766");
}

TEST(ParseOptionsTest, UsageGoesToTheOutputOnErrorAndHelp) {
  std::FILE* out = std::tmpfile();
  ASSERT_NE(out, nullptr);
  parseOptions({"-help"}, out);
  // The position stands after the written text, so go back to the start before reading.
  std::rewind(out);
  std::string text;
  for (int c; (c = std::fgetc(out)) != EOF;) text.push_back(static_cast<char>(c));
  std::fclose(out);
  EXPECT_NE(text.find("Usage of site-collector:"), std::string::npos);
  EXPECT_NE(text.find("  -listen string\n    \tloopback setup/status address (default \"127.0.0.1:8766\")"),
            std::string::npos)
      << text;
  // 10737418240 is 10 * 1024^3, and unlike the text default above it is printed without quotes.
  EXPECT_NE(text.find("  -storage-limit-bytes int\n    \tlocal storage ceiling in bytes (default 10737418240)"),
            std::string::npos);
}

TEST(DefaultDataDirTest, FollowsProgramData) {
  ::sc::testing::ScopedEnv programData("ProgramData", "/pd");
  // With the variable unset the same two folders remain as a relative path, without a leading
  // separator.
  EXPECT_EQ(defaultDataDir(), fmt::format("/pd{0}KorvalDev{0}SiteCollector", PathSeparator()));
  programData.Set(std::nullopt);
  EXPECT_EQ(defaultDataDir(), fmt::format("KorvalDev{}SiteCollector", PathSeparator()));
}

}  // namespace
}  // namespace sc::app
