// The stand-in's own account of the control bridge's wire rules: the
// canonical JSON form of a value whose members are already in the record's
// order, hexadecimal text, SHA-256, HMAC-SHA-256 and Ed25519 signing
// straight from OpenSSL, the signed text of requests and answers, RFC 3339
// times and UUID text.
//
// None of this reuses the collector's code: the stand-in checks the
// collector against an independent reading of the same rules, so that an
// encoding or signing mistake shows as a refusal instead of agreeing with
// itself.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace standin {

// A JSON value whose objects keep their members in the order given.
using OJson = nlohmann::ordered_json;

// The canonical text of `value`: members in their stored order, no white
// space, strings escaped as the collector's records are (\" \\ \b \f \n \r
// \t, \u00xx below U+0020, \u003c \u003e \u0026, \u2028 \u2029), integers
// in decimal. Floating-point numbers are written as nlohmann writes them;
// the records checked byte for byte here hold none.
std::string Canonical(const OJson& value);

// The member names of `object` in order, or nullopt when it is no object.
std::optional<std::vector<std::string>> MemberNames(const OJson& object);

std::string Hex(std::string_view bytes);
// Lower-case hexadecimal only; nullopt otherwise.
std::optional<std::string> UnhexLower(std::string_view text);
bool IsLowerHex(std::string_view text, size_t digits);

std::string SHA256(std::string_view data);
std::string HMACSHA256(std::string_view key, std::string_view data);
// Pure Ed25519 (RFC 8032) with the 32-byte private key `seed`.
std::string Ed25519Sign(std::string_view seed, std::string_view message);
std::string Ed25519PublicKey(std::string_view seed);
std::string RandomBytes(size_t n);
// Equal length and bytes, every byte looked at.
bool SameBytes(std::string_view a, std::string_view b);

// Lower-case hexadecimal HMAC-SHA-256 under `secret` of
//   first LF path LF time LF nonce LF hex(SHA-256(body))
// where `first` is "POST" for a request and "RESPONSE <status> <request
// signature>" for its answer.
std::string BridgeSignature(std::string_view secret, std::string_view first, std::string_view path,
                            std::string_view time, std::string_view nonce, std::string_view body);

// A random version 4 UUID in canonical lower-case text.
std::string NewUUID();
// Canonical lower-case 8-4-4-4-12 text.
bool IsCanonicalUUID(std::string_view text);

// RFC 3339 in UTC with at most nine fractional digits, trailing zeros
// removed (none when the fraction is zero), then "Z".
std::string FormatTime(int64_t unixNanos);
// "YYYY-MM-DDTHH:MM:SS[.fraction](Z|+hh:mm|-hh:mm)"; nullopt otherwise.
std::optional<int64_t> ParseTime(std::string_view text);

}  // namespace standin
