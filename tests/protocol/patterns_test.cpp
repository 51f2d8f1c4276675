/*
 * Checks the text patterns for names, release versions, revisions and SHA-256 digests at their
 * length limits and against near misses.
 */
#include "protocol/patterns.h"

#include <string>

#include <gtest/gtest.h>

namespace sc {
namespace {

TEST(PatternsTest, WholeTextMustMatch) {
  EXPECT_TRUE(MatchesNamePattern("feedback_A-1"));
  EXPECT_TRUE(MatchesNamePattern(std::string(48, 'a')));
  EXPECT_FALSE(MatchesNamePattern(std::string(49, 'a')));
  EXPECT_FALSE(MatchesNamePattern(""));
  EXPECT_FALSE(MatchesNamePattern("a b"));
  // A trailing newline must count as part of the text, which a search or a loose end anchor could
  // overlook.
  EXPECT_FALSE(MatchesNamePattern("a\n"));

  EXPECT_TRUE(MatchesReleaseVersion("v0.14.3"));
  EXPECT_TRUE(MatchesReleaseVersion("v123456789.0.0"));
  // Each number has at most nine digits, so ten fail.
  EXPECT_FALSE(MatchesReleaseVersion("v1234567890.0.0"));
  EXPECT_FALSE(MatchesReleaseVersion("v01.2.3"));
  EXPECT_FALSE(MatchesReleaseVersion("0.14.3"));
  EXPECT_FALSE(MatchesReleaseVersion("v0.14.3\n"));

  EXPECT_TRUE(MatchesRevision(std::string(40, 'a')));
  // Hex digits must be lower case.
  EXPECT_FALSE(MatchesRevision(std::string(40, 'A')));
  EXPECT_FALSE(MatchesRevision(std::string(39, 'a')));
  EXPECT_TRUE(MatchesSHA256(std::string(64, '0')));
  EXPECT_FALSE(MatchesSHA256(std::string(64, 'g')));
}

}  // namespace
}  // namespace sc
