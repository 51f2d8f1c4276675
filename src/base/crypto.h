// Cryptographic primitives: SHA-256, HMAC-SHA-256, Ed25519 signature
// verification in the pure form of RFC 8032 (no pre-hash, no context),
// hexadecimal text, and a byte comparison whose duration does not depend on
// where two byte strings differ.
//
// Byte strings are carried in std::string / std::string_view. Everything
// here is a pure function of its arguments and safe to call from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace sc {

using Digest256 = std::array<uint8_t, 32>;

Digest256 SHA256Sum(std::string_view data);

// SHA-256 of data that arrives in pieces (a file read or a download as it
// comes): `Write` each piece in order, then `Sum` once. Used by one thread
// at a time; a hasher after `Sum` takes no more data.
class SHA256Hasher {
 public:
  SHA256Hasher();
  ~SHA256Hasher();
  SHA256Hasher(SHA256Hasher&&) noexcept;
  SHA256Hasher& operator=(SHA256Hasher&&) noexcept;
  SHA256Hasher(const SHA256Hasher&) = delete;
  SHA256Hasher& operator=(const SHA256Hasher&) = delete;

  void Write(std::string_view data);
  Digest256 Sum();

 private:
  struct State;
  std::unique_ptr<State> state_;
};
Digest256 HMACSHA256(std::string_view key, std::string_view data);

// True exactly when `signature` (64 bytes) is a valid pure Ed25519
// signature of `message` under `publicKey` (32 bytes). Keys or signatures of
// another length, and keys that are not a point of the curve, give false.
bool Ed25519Verify(std::string_view publicKey, std::string_view message, std::string_view signature);

// Lower-case hexadecimal text of `bytes`.
std::string HexEncode(std::string_view bytes);
std::string HexEncode(const Digest256& digest);
// The bytes of hexadecimal text in either letter case; nullopt for an odd
// length or a character that is not a hexadecimal digit.
std::optional<std::string> HexDecode(std::string_view text);
// True when `text` is hexadecimal (either case) of exactly `n` bytes.
bool IsHexOfSize(std::string_view text, size_t n);

// Equal length and equal bytes. Strings of equal length are compared over
// every byte without stopping at the first difference; the length itself is
// not secret.
bool ConstantTimeEqual(std::string_view a, std::string_view b);

}  // namespace sc
