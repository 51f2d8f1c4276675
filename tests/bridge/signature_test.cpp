#include "bridge/signature.h"

#include <gtest/gtest.h>

#include "base/crypto.h"

namespace sc::bridge {
namespace {

const std::string kSecret = "0123456789abcdef0123456789ABCDEF";

// The signed text written out by hand: four lines, then the body digest
// with no line end. The MAC primitive is checked against RFC 4231 and the
// digest against FIPS 180-2 elsewhere.
TEST(SignatureTest, SignedTextLayout) {
  const std::string text =
      "POST\n/api/v1/site-command/next\n1780000000\n00112233445566778899aabbccddeeff\n"
      "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";  // SHA-256("abc")
  const std::string want = HexEncode(HMACSHA256(kSecret, text));
  EXPECT_EQ(Signature(kSecret, "POST", "/api/v1/site-command/next", "1780000000", "00112233445566778899aabbccddeeff",
                      "abc"),
            want);
  EXPECT_EQ(want.size(), 64u);
  EXPECT_EQ(want.find_first_of("ABCDEF"), std::string::npos) << "lower case";
}

TEST(SignatureTest, ResponseMethodBindsStatusAndRequestSignature) {
  EXPECT_EQ(ResponseMethod(503, "abcd"), "RESPONSE 503 abcd");
  const std::string emptyBody = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
  EXPECT_EQ(Signature(kSecret, ResponseMethod(200, "ff"), "/p", "1", "n", ""),
            HexEncode(HMACSHA256(kSecret, "RESPONSE 200 ff\n/p\n1\nn\n" + emptyBody)));
}

TEST(SignatureTest, EveryPartCounts) {
  const std::string base = Signature(kSecret, "POST", "/p", "1", "n", "{}");
  EXPECT_NE(Signature(kSecret, "PUT", "/p", "1", "n", "{}"), base);
  EXPECT_NE(Signature(kSecret, "POST", "/q", "1", "n", "{}"), base);
  EXPECT_NE(Signature(kSecret, "POST", "/p", "2", "n", "{}"), base);
  EXPECT_NE(Signature(kSecret, "POST", "/p", "1", "m", "{}"), base);
  EXPECT_NE(Signature(kSecret, "POST", "/p", "1", "n", "{ }"), base);
  EXPECT_NE(Signature(kSecret + "x", "POST", "/p", "1", "n", "{}"), base);
  // Parts cannot slide into each other across a line end.
  EXPECT_NE(Signature(kSecret, "POST", "/p\n1", "n", "", "{}"), base);
}

}  // namespace
}  // namespace sc::bridge
