/*
 * Converts UUIDs between 16 bytes and hyphenated text and makes random ones from RandomBytes.
 */
#include "base/uuid.h"

#include <cstdio>
#include <cstdlib>

namespace sc {

bool UUID::IsNil() const {
  for (uint8_t b : bytes)
    if (b) return false;
  return true;
}

std::string UUID::String() const {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string s;
  s.reserve(36);
  for (size_t i = 0; i < 16; ++i) {
    // Two digits per byte put these hyphens at text positions 8, 13, 18 and 23, where ParseUUID
    // expects them.
    if (i == 4 || i == 6 || i == 8 || i == 10) s.push_back('-');
    s.push_back(kHex[bytes[i] >> 4]);
    s.push_back(kHex[bytes[i] & 0xF]);
  }
  return s;
}

Result<UUID> NewRandomUUID() {
  UUID u;
  SC_TRY(RandomBytes(u.bytes.data(), u.bytes.size()));
  // Sets the version in the high half of byte 6 (0xAB becomes 0x4B) and the variant in the top two
  // bits of byte 8 (0xFF becomes 0xBF).
  u.bytes[6] = static_cast<uint8_t>((u.bytes[6] & 0x0F) | 0x40);
  u.bytes[8] = static_cast<uint8_t>((u.bytes[8] & 0x3F) | 0x80);
  return u;
}

std::string NewUUIDString() {
  auto u = NewRandomUUID();
  if (!u) {
    std::fprintf(stderr, "%s\n", u.error().text().c_str());
    std::abort();
  }
  return u->String();
}

Result<UUID> ParseUUID(std::string_view text) {
  auto bad = [&] { return Failf("invalid UUID \"{}\"", text); };
  if (text.size() != 36) return bad();
  UUID u;
  size_t b = 0;
  for (size_t i = 0; i < 36;) {
    // The digit groups between hyphens have even lengths, so a pair never straddles one and the 32
    // digits fill exactly 16 bytes.
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (text[i] != '-') return bad();
      ++i;
      continue;
    }
    int v = 0;
    for (int k = 0; k < 2; ++k, ++i) {
      const char c = text[i];
      int d;
      if (c >= '0' && c <= '9') d = c - '0';
      else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
      else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
      else return bad();
      v = v * 16 + d;
    }
    u.bytes[b++] = static_cast<uint8_t>(v);
  }
  return u;
}

}  // namespace sc
