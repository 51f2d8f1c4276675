/*
 * Checks hashing, HMAC, Ed25519 verification, hex conversion and constant-time comparison, mostly
 * against published vectors. Vectors are kept as hex, so Unhex and HexEncode carry nearly every
 * comparison, and a fault in the hex code would show up across the other tests. The Ed25519 tests
 * share one table, from which they also derive altered signatures, keys and messages that must be
 * refused. The separate test signer is held to the same table.
 */
#include "base/crypto.h"

#include <algorithm>
#include <string>

#include <gtest/gtest.h>

#include "testing/ed25519_signer.h"

namespace sc {
namespace {

// Malformed hex records a failure and yields an empty string, so the calling test carries on
// without reading an empty optional.
std::string Unhex(std::string_view hex) {
  auto b = HexDecode(hex);
  EXPECT_TRUE(b.has_value()) << hex;
  return b.value_or("");
}

TEST(CryptoTest, SHA256PublishedVectors) {
  EXPECT_EQ(HexEncode(SHA256Sum("")), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(HexEncode(SHA256Sum("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(CryptoTest, SHA256InPiecesEqualsTheWhole) {
  // The published vector of a million "a", fed in pieces of every size
  // from 1 to 999 bytes in turn, and again in one piece.
  const std::string million(1'000'000, 'a');
  SHA256Hasher pieces;
  size_t at = 0;
  // The size climbs from 1 to 999 and then 999 % 999 + 1 brings it back to 1. Two full rounds
  // cover 999,000 bytes; the third takes sizes 1 to 44 (990 bytes), and min() cuts the last piece
  // to 10. The changing sizes make pieces start and end at many offsets within SHA-256's 64-byte
  // blocks.
  for (size_t n = 1; at < million.size(); n = n % 999 + 1) {
    const size_t take = std::min(n, million.size() - at);
    pieces.Write(std::string_view(million).substr(at, take));
    at += take;
  }
  EXPECT_EQ(HexEncode(pieces.Sum()), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
  EXPECT_EQ(HexEncode(SHA256Sum(million)), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");

  SHA256Hasher empty;
  // Writing nothing must leave the state untouched, so the digest equals that of the empty
  // message.
  empty.Write("");
  EXPECT_EQ(HexEncode(empty.Sum()), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // The byte written before the move must travel with the state: "a" here and "bc" after it have
  // to give the digest of "abc".
  SHA256Hasher moved;
  moved.Write("a");
  SHA256Hasher taken = std::move(moved);
  taken.Write("bc");
  EXPECT_EQ(HexEncode(taken.Sum()), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

// RFC 4231, HMAC-SHA-256 results of test cases 1, 2, 3, 4, 6 and 7 (case 5
// checks a truncated output).
TEST(CryptoTest, HMACSHA256RFC4231) {
  struct Case {
    std::string key, data;
    const char* want;
  };
  std::string key4;
  // Builds the 25 bytes 0x01 to 0x19.
  for (int i = 1; i <= 25; ++i) key4.push_back(static_cast<char>(i));
  // Keys of 4, 20 and 25 bytes fit in SHA-256's 64-byte block and are zero-padded; those of 131
  // bytes exceed it and are hashed first, so both paths of HMAC are covered.
  const Case cases[] = {
      {std::string(20, '\x0b'), "Hi There", "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"Jefe", "what do ya want for nothing?", "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {std::string(20, '\xaa'), std::string(50, '\xdd'),
       "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
      {key4, std::string(50, '\xcd'), "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
      {std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {std::string(131, '\xaa'),
       "This is a test using a larger than block-size key and a larger than block-size data. The key needs "
       "to be hashed before being used by the HMAC algorithm.",
       "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
  };
  for (const auto& c : cases) EXPECT_EQ(HexEncode(HMACSHA256(c.key, c.data)), c.want) << c.data;
}

// RFC 8032 section 7.1, tests 1 to 3 and SHA(abc).
struct Ed25519Vector {
  // All three fields are hex and go through Unhex before use: 64 digits for the 32-byte key, 128
  // for the 64-byte signature. The message may be empty.
  const char* publicKey;
  const char* message;
  const char* signature;
};
// Order matters: later tests pick entries 0 and 1 by index, and the signer test pairs them with
// its seeds.
const Ed25519Vector kRFC8032[] = {
    {"d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f059"
     "5bbe24655141438e7a100b"},
    {"3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4"
     "302aeeb00d291612bb0c00"},
    {"fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
     "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc6594a7c15e971"
     "6ed28dc027beceea1ec40a"},
    {"ec172b93ad5e563bf4932c70e1245034c35467ef2efd4d64ebf819683467e2bf",
     "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd454d4423"
     "643ce80e2a9ac94fa54ca49f",
     "dc2a4459e7369633a52b1bf277839a00201009a3efbf3ecb69bea2186c26b58909351fc9ac90b3ecfdfbc7c66431e0303dca179c13"
     "8ac17ad9bef1177331a704"},
};

TEST(CryptoTest, Ed25519RFC8032Vectors) {
  for (const auto& v : kRFC8032) {
    const std::string key = Unhex(v.publicKey), msg = Unhex(v.message), sig = Unhex(v.signature);
    EXPECT_TRUE(Ed25519Verify(key, msg, sig)) << v.publicKey;

    std::string flipped = sig;
    // Byte 10 lies in the first half of the signature, which holds the encoded point R; the scalar
    // S fills bytes 32 to 63. A single changed bit must be enough for refusal.
    flipped[10] = static_cast<char>(flipped[10] ^ 1);
    EXPECT_FALSE(Ed25519Verify(key, msg, flipped)) << "changed signature";
    EXPECT_FALSE(Ed25519Verify(key, msg + "x", sig)) << "changed message";
    // Inputs of the wrong length must be refused with a plain false, even when they are only one
    // byte short.
    EXPECT_FALSE(Ed25519Verify(key.substr(1), msg, sig)) << "31-byte key";
    EXPECT_FALSE(Ed25519Verify(key, msg, sig.substr(0, 63))) << "63-byte signature";
  }
  // A signature of one vector does not verify under another's key.
  EXPECT_FALSE(Ed25519Verify(Unhex(kRFC8032[1].publicKey), "", Unhex(kRFC8032[0].signature)));
}

// The tests' own signer (on the system's library, not the code under test)
// gives the keys and signatures of RFC 8032 tests 1 and 2.
TEST(CryptoTest, TestSignerFollowsRFC8032) {
  // Each seed must stay at the index of its vector in kRFC8032, since the loop uses i for both.
  const char* seeds[] = {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
                         "4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb"};
  for (int i = 0; i < 2; ++i) {
    const std::string seed = Unhex(seeds[i]);
    EXPECT_EQ(HexEncode(testing::Ed25519PublicKey(seed)), kRFC8032[i].publicKey);
    EXPECT_EQ(HexEncode(testing::Ed25519Sign(seed, Unhex(kRFC8032[i].message))), kRFC8032[i].signature);
  }
}

// S + L satisfies the verification equation as S does (L times the base
// point is the neutral element), but RFC 8032 requires S < L.
TEST(CryptoTest, Ed25519RefusesAScalarNotBelowTheGroupOrder) {
  const unsigned char kL[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                                0xa2, 0xde, 0xf9, 0xde, 0x14, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                                0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10};
  for (const auto& v : kRFC8032) {
    const std::string key = Unhex(v.publicKey), msg = Unhex(v.message), sig = Unhex(v.signature);
    // Starts as a full copy, so R in bytes 0 to 31 stays valid and S is the only part that
    // changes.
    std::string shifted = sig;
    unsigned carry = 0;
    for (size_t i = 0; i < 32; ++i) {  // little-endian S + L
      // The cast to unsigned char matters where char is signed: bytes from 0x80 up would otherwise
      // be negative and spoil the sum. In the first vector, 0x5f + 0xed = 0x14c stores 0x4c and
      // carries 1, then 0xb8 + 0xd3 + 1 = 0x18c stores 0x8c and carries 1 again.
      const unsigned sum = static_cast<unsigned char>(sig[32 + i]) + kL[i] + carry;
      shifted[32 + i] = static_cast<char>(sum & 0xFF);
      carry = sum >> 8;
    }
    // S is below L and L is just over 2^252, so the sum fits in 32 bytes. A leftover carry would
    // mean a truncated scalar, and its refusal would prove nothing about the range check.
    ASSERT_EQ(carry, 0u);
    EXPECT_FALSE(Ed25519Verify(key, msg, shifted)) << v.publicKey;
  }
}

TEST(CryptoTest, HexEitherCaseInOddLengthOrBadDigitsOut) {
  // The explicit length 3 is needed because the leading zero byte would otherwise end the literal
  // and give an empty string.
  EXPECT_EQ(HexDecode("00fFaB"), std::string("\x00\xff\xab", 3));
  EXPECT_EQ(HexDecode(""), std::string());
  EXPECT_FALSE(HexDecode("abc").has_value());
  EXPECT_FALSE(HexDecode("zz").has_value());
  // The length is even, so the refusal must come from "x" not being a digit; no prefix is skipped.
  EXPECT_FALSE(HexDecode("0x").has_value());
  EXPECT_EQ(HexEncode(std::string("\x00\xff\xab", 3)), "00ffab");
  // 32 bytes need exactly 64 digits. The odd character sits in the last place, so a check that
  // stops early would wrongly accept the "g" below.
  EXPECT_TRUE(IsHexOfSize(std::string(63, 'a') + "F", 32));
  EXPECT_FALSE(IsHexOfSize(std::string(62, 'a'), 32));
  EXPECT_FALSE(IsHexOfSize(std::string(63, 'a') + "g", 32));
}

TEST(CryptoTest, ConstantTimeEqualNeedsEqualLengthAndBytes) {
  EXPECT_TRUE(ConstantTimeEqual("", ""));
  EXPECT_TRUE(ConstantTimeEqual("abc", "abc"));
  EXPECT_FALSE(ConstantTimeEqual("abc", "abd"));
  EXPECT_FALSE(ConstantTimeEqual("abc", "ab"));
  // The length of 4 keeps the trailing zero byte. A comparison that stopped at the terminator
  // would call these two equal.
  EXPECT_FALSE(ConstantTimeEqual("abc", std::string("abc\0", 4)));
}

}  // namespace
}  // namespace sc
