// UUIDs: random (version 4) generation, parsing and the canonical
// 36-character lower-case text. Identifiers are compared as exact bytes of
// that text.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace sc {

struct UUID {
  std::array<uint8_t, 16> bytes{};

  static UUID Nil() { return {}; }
  bool IsNil() const;
  // Canonical form, e.g. "0b7f5d4e-3c2a-4f1e-9d8c-7b6a5f4e3d2c".
  std::string String() const;
  friend bool operator==(const UUID&, const UUID&) = default;
};

// A random version 4, variant 1 UUID from the cryptographic random source.
Result<UUID> NewRandomUUID();
// The canonical text of a new random UUID; aborts the process only if the
// system's random source is unusable.
std::string NewUUIDString();
// Accepts the 36-character hyphenated form in either letter case.
Result<UUID> ParseUUID(std::string_view text);

// Fills `out` with cryptographically strong random bytes from the system's
// source (random_posix.cpp, random_windows.cpp). Safe from any thread.
Status RandomBytes(uint8_t* out, size_t n);

}  // namespace sc
