// The random source on Windows: the system-preferred generator of the
// Cryptography API: Next Generation.
#include <windows.h>

#include <bcrypt.h>

#include <algorithm>

#include "base/uuid.h"

namespace sc {

Status RandomBytes(uint8_t* out, size_t n) {
  while (n > 0) {
    const ULONG chunk = static_cast<ULONG>(std::min<size_t>(n, 1u << 30));
    const NTSTATUS rc = BCryptGenRandom(nullptr, out, chunk, BCRYPT_USE_SYSTEM_PREFERRED_RNG);
    if (rc < 0) return Failf("random source unavailable: status 0x{:08x}", static_cast<uint32_t>(rc));
    out += chunk;
    n -= chunk;
  }
  return Ok();
}

}  // namespace sc
