// libgcrypt as the Windows build uses it for Ed25519 (the system's
// cryptography has no Ed25519): its one-time start-up and an owning
// handle for its S-expressions.
#pragma once

#include <gcrypt.h>

#include <utility>

namespace sc::gcrypt {

// Starts the library once per process, without secure memory: the program
// handles only public keys (the tests' signer, which shares this start-up,
// signs with throw-away keys).
void InitOnce();

class Sexp {
 public:
  Sexp() = default;
  Sexp(Sexp&& other) noexcept : s(std::exchange(other.s, nullptr)) {}
  Sexp(const Sexp&) = delete;
  Sexp& operator=(const Sexp&) = delete;
  ~Sexp() { gcry_sexp_release(s); }

  gcry_sexp_t s = nullptr;
};

}  // namespace sc::gcrypt
