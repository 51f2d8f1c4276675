/*
 * Checks that generated UUIDs are distinct, lower-case version 4 text, and that parsing takes
 * either letter case but refuses text outside the hyphenated form.
 */
#include "base/uuid.h"

#include <set>

#include <gtest/gtest.h>

namespace sc {
namespace {

TEST(UUIDTest, RandomVersion4CanonicalText) {
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    const std::string s = NewUUIDString();
    ASSERT_EQ(s.size(), 36u);
    EXPECT_EQ(s[14], '4') << s;
    // The variant bits 10 head this digit, leaving 8 (1000) to b (1011).
    EXPECT_NE(std::string("89ab").find(s[19]), std::string::npos) << s;
    EXPECT_EQ(s.find_first_not_of("0123456789abcdef-"), std::string::npos) << s;
    seen.insert(s);
  }
  EXPECT_EQ(seen.size(), 100u);
}

TEST(UUIDTest, ParseAndFormat) {
  auto u = ParseUUID("0B7F5D4E-3C2A-4F1E-9D8C-7B6A5F4E3D2C");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->String(), "0b7f5d4e-3c2a-4f1e-9d8c-7b6a5f4e3d2c");
  EXPECT_EQ(ParseUUID("00000000-0000-0000-0000-000000000000")->IsNil(), true);
  EXPECT_EQ(UUID::Nil().String(), "00000000-0000-0000-0000-000000000000");
  // Refused are, in order, empty text, missing hyphens, a non-hex g, braces and an underscore for
  // the last hyphen.
  for (const char* bad : {"", "0b7f5d4e3c2a4f1e9d8c7b6a5f4e3d2c", "0b7f5d4e-3c2a-4f1e-9d8c-7b6a5f4e3d2g",
                          "{0b7f5d4e-3c2a-4f1e-9d8c-7b6a5f4e3d2c}", "0b7f5d4e-3c2a-4f1e-9d8c_7b6a5f4e3d2c"})
    EXPECT_FALSE(ParseUUID(bad)) << bad;
}

}  // namespace
}  // namespace sc
