#include "testing/ed25519_signer.h"

#include "base/gcrypt_windows.h"

namespace sc::testing {

namespace {

using gcrypt::Sexp;

Sexp PrivateKey(std::string_view seed) {
  gcrypt::InitOnce();
  Sexp key;
  gcry_sexp_build(&key.s, nullptr, "(private-key(ecc(curve Ed25519)(flags eddsa)(d %b)))",
                  static_cast<int>(seed.size()), seed.data());
  return key;
}

// The 32 bytes of the value of `name` in `sig`, left-padded with zeros
// where the library dropped leading zero bytes.
std::string Part(gcry_sexp_t sig, const char* name) {
  Sexp token;
  token.s = gcry_sexp_find_token(sig, name, 0);
  size_t n = 0;
  const char* data = token.s ? gcry_sexp_nth_data(token.s, 1, &n) : nullptr;
  if (!data || n > 32) return std::string(32, '\0');
  return std::string(32 - n, '\0') + std::string(data, n);
}

}  // namespace

std::string Ed25519PublicKey(std::string_view seed) {
  Sexp key = PrivateKey(seed);
  gcry_ctx_t ctx = nullptr;
  if (gcry_mpi_ec_new(&ctx, key.s, nullptr) != 0) return {};
  std::string out;
  // The point in the encoding of RFC 8032, computed from the private key.
  if (gcry_mpi_t q = gcry_mpi_ec_get_mpi("q@eddsa", ctx, 1)) {
    unsigned int bits = 0;
    if (const void* p = gcry_mpi_get_opaque(q, &bits)) out.assign(static_cast<const char*>(p), (bits + 7) / 8);
    gcry_mpi_release(q);
  }
  gcry_ctx_release(ctx);
  return out;
}

std::string Ed25519Sign(std::string_view seed, std::string_view message) {
  Sexp key = PrivateKey(seed), data, sig;
  gcry_sexp_build(&data.s, nullptr, "(data(flags eddsa)(hash-algo sha512)(value %b))",
                  static_cast<int>(message.size()), message.data());
  if (gcry_pk_sign(&sig.s, data.s, key.s) != 0) return std::string(64, '\0');
  return Part(sig.s, "r") + Part(sig.s, "s");
}

}  // namespace sc::testing
