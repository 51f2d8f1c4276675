#include "base/text.h"

#include <gtest/gtest.h>

namespace sc {
namespace {

TEST(EqualFoldTest, ASCIILettersFoldOtherBytesDoNot) {
  struct Case {
    std::string_view a, b;
    bool equal;
  };
  const Case cases[] = {
      {"Content-Type", "content-type", true},
      {"ETAG", "etag", true},
      {"", "", true},
      {"close", "closed", false},
      {"a-b", "a_b", false},  // '-' and '_' are not letters
      {"[", "{", false},      // 0x5b and 0x7b differ by the case bit only
      {"\xc3\x89", "\xc3\xa9", false},  // É and é: UTF-8 bytes are not folded
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EqualFold(c.a, c.b), c.equal) << c.a << " / " << c.b;
    EXPECT_EQ(EqualFold(c.b, c.a), c.equal) << c.b << " / " << c.a;
  }
}

}  // namespace
}  // namespace sc
