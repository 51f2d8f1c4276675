// The random source on POSIX systems: OpenSSL's generator, seeded and
// reseeded by the kernel.
#include <algorithm>
#include <climits>

#include <openssl/rand.h>

#include "base/uuid.h"

namespace sc {

Status RandomBytes(uint8_t* out, size_t n) {
  while (n > 0) {
    const int chunk = static_cast<int>(std::min<size_t>(n, INT_MAX));
    if (RAND_bytes(out, chunk) != 1) return Fail("random source unavailable");
    out += chunk;
    n -= static_cast<size_t>(chunk);
  }
  return Ok();
}

}  // namespace sc
