// Windows command lines: what is joined splits back into the same words,
// and hand-written lines split as the system's parser splits them.
#include "platform/command_line.h"

#include <gtest/gtest.h>

#include "testing/command_line_cases.h"

namespace sc {
namespace {

TEST(CommandLineTest, JoinedWordsSplitBackUnchanged) {
  for (const auto& c : testing::kRoundTripCases) {
    SCOPED_TRACE(c.name);
    auto line = JoinWindowsCommandLine(c.program, c.args);
    // Stops the whole test on a failed join, since the lines below dereference the result.
    ASSERT_TRUE(line) << line.error().text();
    // The program comes back as the first word, ahead of the arguments.
    std::vector<std::string> expected{c.program};
    expected.insert(expected.end(), c.args.begin(), c.args.end());
    EXPECT_EQ(SplitWindowsCommandLine(*line), expected) << *line;
  }
}

TEST(CommandLineTest, QuotesOnlyWhatNeedsIt) {
  struct Case {
    std::string arg, quoted;
  };
  const Case cases[] = {
      {"-listen", "-listen"},
      {"127.0.0.1:8766", "127.0.0.1:8766"},
      {"10737418240", "10737418240"},
      {R"(C:\ProgramData\KorvalDev\SiteCollector)", R"(C:\ProgramData\KorvalDev\SiteCollector)"},
      {R"(C:\data\)", R"(C:\data\)"},
      {"", R"("")"},
      {"a b", R"("a b")"},
      {R"(C:\Program Data\)", R"("C:\Program Data\\")"},
      {R"(C:\a b\\)", R"("C:\a b\\\\")"},
      {R"(say "hi")", R"("say \"hi\"")"},
      {R"(a"b)", R"(a\"b)"},
      {R"(a\"b)", R"(a\\\"b)"},
      {"tab\there", "\"tab\there\""},
  };
  for (const auto& c : cases) EXPECT_EQ(QuoteWindowsArgument(c.arg), c.quoted) << c.arg;
}

TEST(CommandLineTest, ProgramPathIsQuotedWithoutEscapesAndRefusedWithAQuote) {
  EXPECT_EQ(*JoinWindowsCommandLine(R"(C:\Program Files\Korval\site-collector.exe)", {"-data-dir", R"(C:\d)"}),
            R"("C:\Program Files\Korval\site-collector.exe" -data-dir C:\d)");
  EXPECT_EQ(*JoinWindowsCommandLine(R"(C:\k\site-collector.exe)", {}), R"(C:\k\site-collector.exe)");
  EXPECT_EQ(JoinWindowsCommandLine("", {}).error().text(), "program path is empty");
  // The system's parser knows no escapes in the program word, so a quote there cannot be written.
  EXPECT_EQ(JoinWindowsCommandLine(R"(C:\a"b.exe)", {}).error().text(), "program path holds a quote");
}

// Fixed expected words catch a mistake that joining and splitting share, which the round trip
// would miss.
TEST(CommandLineTest, HandWrittenLinesSplitAsTheSystemSplitsThem) {
  for (const auto& c : testing::kSplitCases) {
    EXPECT_EQ(SplitWindowsCommandLine(c.line), c.words) << c.line;
  }
}

}  // namespace
}  // namespace sc
