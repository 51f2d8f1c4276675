/*
 * Produces the exact bytes the bridge's wire rules call for, and reads such text back. Canonical
 * recurses through Write and WriteString to turn a JSON value into text, while BridgeSignature
 * chains SHA256, Hex and HMACSHA256 into one signature. The Ed25519 functions rebuild their key
 * from the seed on each call, so no state is shared and calls may come in any order. Malformed
 * text is answered with nullopt or false and a failed Ed25519 operation with an empty string, but
 * a failing random source ends the process.
 */
#include "bridge_wire.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <cstdio>
#include <ctime>
#include <memory>

#include <fmt/format.h>

namespace standin {

namespace {

// Works on bytes, not characters: UTF-8 sequences pass through unchanged, except the two line
// separators handled below. Each `continue` moves on to the next byte, so only bytes without a
// short escape reach the code after the switch.
void WriteString(std::string& out, std::string_view s) {
  out.push_back('"');
  for (size_t i = 0; i < s.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '<': out += "\\u003c"; continue;
      case '>': out += "\\u003e"; continue;
      case '&': out += "\\u0026"; continue;
      default: break;
    }
    if (c < 0x20) {
      out += fmt::format("\\u{:04x}", c);
    } else if (c == 0xE2 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
               (static_cast<unsigned char>(s[i + 2]) == 0xA8 || static_cast<unsigned char>(s[i + 2]) == 0xA9)) {
      out += static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
      // U+2028 is the three bytes E2 80 A8; this skips two of them and the loop's own step the
      // third. A sequence cut short by the end of the string is copied byte by byte instead.
      i += 2;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  out.push_back('"');
}

void Write(std::string& out, const OJson& v) {
  switch (v.type()) {
    case OJson::value_t::object: {
      out.push_back('{');
      bool first = true;
      for (const auto& [key, member] : v.items()) {
        if (!first) out.push_back(',');
        first = false;
        WriteString(out, key);
        out.push_back(':');
        Write(out, member);
      }
      out.push_back('}');
      return;
    }
    case OJson::value_t::array: {
      out.push_back('[');
      for (size_t i = 0; i < v.size(); ++i) {
        if (i) out.push_back(',');
        Write(out, v[i]);
      }
      out.push_back(']');
      return;
    }
    case OJson::value_t::string:
      WriteString(out, v.get_ref<const std::string&>());
      return;
    // Signed and unsigned integers are kept apart because a value above the int64_t maximum would
    // come out negative if read as signed.
    case OJson::value_t::number_integer:
      out += std::to_string(v.get<int64_t>());
      return;
    case OJson::value_t::number_unsigned:
      out += std::to_string(v.get<uint64_t>());
      return;
    default:
      out += v.dump();  // null, booleans, floating-point numbers
      return;
  }
}

// Reads exactly `n` decimal digits, or gives -1 when one is missing or is another character, so
// signs and spaces are refused too. Callers ask for at most four digits, which cannot overflow an
// int.
int Digits(std::string_view s, size_t at, size_t n) {
  int v = 0;
  for (size_t i = at; i < at + n; ++i) {
    if (i >= s.size() || s[i] < '0' || s[i] > '9') return -1;
    v = v * 10 + (s[i] - '0');
  }
  return v;
}

}  // namespace

std::string Canonical(const OJson& value) {
  std::string out;
  Write(out, value);
  return out;
}

std::optional<std::vector<std::string>> MemberNames(const OJson& object) {
  // Without this check an array would pass, since items() yields its indices as keys.
  if (!object.is_object()) return std::nullopt;
  std::vector<std::string> names;
  for (const auto& [key, member] : object.items()) names.push_back(key);
  return names;
}

std::string Hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // The bytes are taken as unsigned so that the shift cannot give a negative index: 0xAF becomes
  // "af".
  for (unsigned char c : bytes) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

std::optional<std::string> UnhexLower(std::string_view text) {
  // Refusing odd lengths first keeps text[i + 1] in range below. Empty text decodes to an empty
  // string, not to nullopt.
  if (text.size() % 2) return std::nullopt;
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  std::string out;
  for (size_t i = 0; i < text.size(); i += 2) {
    const int hi = nibble(text[i]), lo = nibble(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
  }
  return out;
}

bool IsLowerHex(std::string_view text, size_t digits) { return text.size() == digits && UnhexLower(text); }

std::string SHA256(std::string_view data) {
  // The result is the 32 raw bytes, not hexadecimal text.
  std::string out(SHA256_DIGEST_LENGTH, '\0');
  ::SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(),
           reinterpret_cast<unsigned char*>(out.data()));
  return out;
}

std::string HMACSHA256(std::string_view key, std::string_view data) {
  std::string out(EVP_MAX_MD_SIZE, '\0');
  unsigned int n = 0;
  ::HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
         data.size(), reinterpret_cast<unsigned char*>(out.data()), &n);
  // The buffer starts at OpenSSL's largest digest size and is cut to the 32 bytes SHA-256 yields.
  out.resize(n);
  return out;
}

namespace {
struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
// Null when OpenSSL refuses the seed, for instance because it is not 32 bytes long; callers must
// check before use.
std::unique_ptr<EVP_PKEY, KeyFree> Ed25519Key(std::string_view seed) {
  return std::unique_ptr<EVP_PKEY, KeyFree>(EVP_PKEY_new_raw_private_key(
      EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(seed.data()), seed.size()));
}
}  // namespace

std::string Ed25519Sign(std::string_view seed, std::string_view message) {
  auto key = Ed25519Key(seed);
  if (!key) return {};
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  std::string sig(64, '\0');
  size_t n = sig.size();
  // No digest is named because Ed25519 does its own hashing, and the whole message must go in with
  // one call.
  if (EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
      EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &n,
                     reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1)
    return {};
  sig.resize(n);
  return sig;
}

std::string Ed25519PublicKey(std::string_view seed) {
  auto key = Ed25519Key(seed);
  if (!key) return {};
  std::string pub(32, '\0');
  size_t n = pub.size();
  if (EVP_PKEY_get_raw_public_key(key.get(), reinterpret_cast<unsigned char*>(pub.data()), &n) != 1) return {};
  pub.resize(n);
  return pub;
}

std::string RandomBytes(size_t n) {
  std::string out(n, '\0');
  // Going on after a failure would hand out a string of zeros as if it were random.
  if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) std::abort();
  return out;
}

bool SameBytes(std::string_view a, std::string_view b) {
  // The sizes must be compared first, or the comparison would read past the shorter text.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string BridgeSignature(std::string_view secret, std::string_view first, std::string_view path,
                            std::string_view time, std::string_view nonce, std::string_view body) {
  // The body enters as a digest of 64 digits, so line breaks inside it cannot disturb the
  // five-line layout. An empty body still contributes the digest of zero bytes, and no line feed
  // follows the last line.
  const std::string text = fmt::format("{}\n{}\n{}\n{}\n{}", first, path, time, nonce, Hex(SHA256(body)));
  return Hex(HMACSHA256(secret, text));
}

std::string NewUUID() {
  std::string b = RandomBytes(16);
  // Sets the version in the high half of byte 6 and the variant in the top two bits of byte 8:
  // 0xAB becomes 0x4B in the first, 0xFF becomes 0xBF in the second.
  b[6] = static_cast<char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<char>((b[8] & 0x3F) | 0x80);
  const std::string h = Hex(b);
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) + "-" + h.substr(20);
}

// Checks the form only; version and variant bits are not looked at.
bool IsCanonicalUUID(std::string_view text) {
  if (text.size() != 36) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    const char c = text[i];
    if (dash ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

std::string FormatTime(int64_t unixNanos) {
  int64_t secs = unixNanos / 1'000'000'000;
  int64_t frac = unixNanos % 1'000'000'000;
  // Division truncates toward zero, so times before 1970 leave a negative remainder. For -1 ns
  // this turns 0 s and -1 ns into -1 s and 999999999 ns, printed as
  // 1969-12-31T23:59:59.999999999Z.
  if (frac < 0) {
    frac += 1'000'000'000;
    --secs;
  }
  const std::time_t t = static_cast<std::time_t>(secs);
  std::tm tm{};
  gmtime_r(&t, &tm);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                                tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (frac != 0) {
    // Padding to nine digits keeps the leading zeros: 50000000 ns gives "050000000", then "05".
    // The trimming stops in time because a nonzero fraction has a nonzero digit.
    std::string digits = fmt::format("{:09}", frac);
    while (digits.back() == '0') digits.pop_back();
    out += "." + digits;
  }
  return out + "Z";
}

std::optional<int64_t> ParseTime(std::string_view s) {
  // Twenty characters are the shortest valid form, 19 for date and time plus "Z", so the fixed
  // positions read here exist.
  if (s.size() < 20 || s[4] != '-' || s[7] != '-' || (s[10] != 'T' && s[10] != 't') || s[13] != ':' || s[16] != ':')
    return std::nullopt;
  std::tm tm{};
  const int year = Digits(s, 0, 4), month = Digits(s, 5, 2), day = Digits(s, 8, 2), hour = Digits(s, 11, 2),
            minute = Digits(s, 14, 2), second = Digits(s, 17, 2);
  // The lower bounds also catch the -1 that Digits returns. A leap second written as 60 is
  // refused.
  if (year < 0 || month < 1 || month > 12 || day < 1 || day > 31 || hour < 0 || hour > 23 || minute < 0 ||
      minute > 59 || second < 0 || second > 59)
    return std::nullopt;
  size_t at = 19;
  int64_t nanos = 0;
  if (at < s.size() && s[at] == '.') {
    size_t n = 0;
    ++at;
    while (at < s.size() && s[at] >= '0' && s[at] <= '9') {
      // Digits after the ninth are counted but not added, so a long fraction cannot overflow
      // before it is refused below.
      if (n < 9) nanos = nanos * 10 + (s[at] - '0');
      ++n;
      ++at;
    }
    if (n == 0 || n > 9) return std::nullopt;
    // Scales to nanoseconds: ".25" has n = 2 and is multiplied by ten seven times, giving
    // 250000000.
    for (; n < 9; ++n) nanos *= 10;
  }
  int64_t offset = 0;
  if (at < s.size() && (s[at] == 'Z' || s[at] == 'z')) {
    ++at;
  } else if (at + 6 == s.size() && (s[at] == '+' || s[at] == '-') && s[at + 3] == ':') {
    const int oh = Digits(s, at + 1, 2), om = Digits(s, at + 4, 2);
    if (oh < 0 || om < 0) return std::nullopt;
    // "+02:00" gives 7200, which is subtracted below, so 12:00+02:00 becomes 10:00 UTC.
    offset = (s[at] == '-' ? -1 : 1) * (oh * 3600 + om * 60);
    at += 6;
  } else {
    return std::nullopt;
  }
  // Refuses anything that follows a "Z".
  if (at != s.size()) return std::nullopt;
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  // timegm reads the fields as UTC, whatever the machine's time zone; mktime would apply the local
  // one.
  const int64_t secs = static_cast<int64_t>(timegm(&tm)) - offset;
  return secs * 1'000'000'000 + nanos;
}

}  // namespace standin
