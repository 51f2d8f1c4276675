// The split of platform/command_line.h against the system's own parser,
// CommandLineToArgvW, on the shared table.
#include <windows.h>
#include <shellapi.h>

#include <gtest/gtest.h>

#include "platform/command_line.h"
#include "platform/windows/wide_text.h"
#include "testing/command_line_cases.h"

namespace sc {
namespace {

// Returns the words as UTF-8, the program name first. The system hands back one allocated block
// holding the array and its strings, so each word is copied out before the single LocalFree.
std::vector<std::string> SystemSplit(const std::string& line) {
  int n = 0;
  wchar_t** words = CommandLineToArgvW(win::Wide(line).c_str(), &n);
  // A null result is recorded as a failure here, because the empty list returned next could
  // otherwise equal an expected empty split.
  if (!words) {
    ADD_FAILURE() << "CommandLineToArgvW refused " << line;
    return {};
  }
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) out.push_back(win::Utf8(words[i]));
  LocalFree(words);
  return out;
}

TEST(CommandLineSystemTest, JoinedLinesSplitBackByTheSystem) {
  for (const auto& c : testing::kRoundTripCases) {
    SCOPED_TRACE(c.name);
    auto line = JoinWindowsCommandLine(c.program, c.args);
    ASSERT_TRUE(line) << line.error().text();
    // The program is word zero of the line, so a case with two arguments must split into three
    // words.
    std::vector<std::string> expected{c.program};
    expected.insert(expected.end(), c.args.begin(), c.args.end());
    EXPECT_EQ(SystemSplit(*line), expected) << *line;
  }
}

TEST(CommandLineSystemTest, HandWrittenLinesSplitAsTheSystemDoes) {
  for (const auto& c : testing::kSplitCases) {
    // The system's answer is the only reference, so a disagreement on either side fails the case.
    EXPECT_EQ(SystemSplit(c.line), SplitWindowsCommandLine(c.line)) << c.line;
  }
}

}  // namespace
}  // namespace sc
