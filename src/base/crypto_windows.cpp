// SHA-256 and HMAC-SHA-256 through Windows CNG; Ed25519 verification, which
// CNG lacks, through libgcrypt (linked statically).
#include <windows.h>

#include <bcrypt.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>

#include "base/crypto.h"
#include "base/gcrypt_windows.h"
#include "base/wipe.h"

namespace sc {

namespace {

PUCHAR Bytes(std::string_view s) { return reinterpret_cast<PUCHAR>(const_cast<char*>(s.data())); }

// The algorithm providers, opened once: CNG algorithm handles may be used
// from any number of threads at the same time. Failing to open one means the
// system itself is broken; there is nothing to fall back to.
BCRYPT_ALG_HANDLE Provider(bool hmac) {
  static BCRYPT_ALG_HANDLE plain = nullptr, keyed = nullptr;
  static std::once_flag once;
  std::call_once(once, [] {
    if (!BCRYPT_SUCCESS(BCryptOpenAlgorithmProvider(&plain, BCRYPT_SHA256_ALGORITHM, nullptr, 0)) ||
        !BCRYPT_SUCCESS(
            BCryptOpenAlgorithmProvider(&keyed, BCRYPT_SHA256_ALGORITHM, nullptr, BCRYPT_ALG_HANDLE_HMAC_FLAG)))
      std::abort();
  });
  return hmac ? keyed : plain;
}

Digest256 Hash(bool hmac, std::string_view key, std::string_view data) {
  Digest256 out{};
  if (!BCRYPT_SUCCESS(BCryptHash(Provider(hmac), Bytes(key), static_cast<ULONG>(key.size()), Bytes(data),
                                 static_cast<ULONG>(data.size()), out.data(), static_cast<ULONG>(out.size()))))
    std::abort();
  return out;
}

// RFC 8032 requires S < L (the group order); checked here rather than left
// to the library, so that both builds refuse the same signatures.
bool ScalarInRange(std::string_view s) {
  static constexpr unsigned char kL[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                                           0xa2, 0xde, 0xf9, 0xde, 0x14, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                                           0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10};
  for (int i = 31; i >= 0; --i) {  // little-endian: the last byte is the most significant
    const auto b = static_cast<unsigned char>(s[static_cast<size_t>(i)]);
    if (b != kL[i]) return b < kL[i];
  }
  return false;
}


}  // namespace

Digest256 SHA256Sum(std::string_view data) { return Hash(false, {}, data); }

Digest256 HMACSHA256(std::string_view key, std::string_view data) { return Hash(true, key, data); }

struct SHA256Hasher::State {
  BCRYPT_HASH_HANDLE hash = nullptr;
  ~State() {
    if (hash) BCryptDestroyHash(hash);
  }
};

// The object memory is the provider's own (the flag-free form since
// Windows 7); a hash that cannot be made or fed means the system itself is
// broken.
SHA256Hasher::SHA256Hasher() : state_(std::make_unique<State>()) {
  if (!BCRYPT_SUCCESS(BCryptCreateHash(Provider(false), &state_->hash, nullptr, 0, nullptr, 0, 0))) std::abort();
}
SHA256Hasher::~SHA256Hasher() = default;
SHA256Hasher::SHA256Hasher(SHA256Hasher&&) noexcept = default;
SHA256Hasher& SHA256Hasher::operator=(SHA256Hasher&&) noexcept = default;

void SHA256Hasher::Write(std::string_view data) {
  // BCryptHashData takes at most 4 GiB - 1 per call.
  while (!data.empty()) {
    const size_t n = std::min<size_t>(data.size(), 1u << 30);
    if (!BCRYPT_SUCCESS(BCryptHashData(state_->hash, Bytes(data.substr(0, n)), static_cast<ULONG>(n), 0)))
      std::abort();
    data.remove_prefix(n);
  }
}

Digest256 SHA256Hasher::Sum() {
  Digest256 out{};
  if (!BCRYPT_SUCCESS(BCryptFinishHash(state_->hash, out.data(), static_cast<ULONG>(out.size()), 0))) std::abort();
  return out;
}

bool Ed25519Verify(std::string_view publicKey, std::string_view message, std::string_view signature) {
  if (publicKey.size() != 32 || signature.size() != 64) return false;
  if (!ScalarInRange(signature.substr(32))) return false;
  gcrypt::InitOnce();
  gcrypt::Sexp key, sig, data;
  // The pure scheme: the message itself, hashed by the scheme with SHA-512.
  if (gcry_sexp_build(&key.s, nullptr, "(public-key(ecc(curve Ed25519)(flags eddsa)(q %b)))", 32,
                      publicKey.data()) != 0 ||
      gcry_sexp_build(&sig.s, nullptr, "(sig-val(eddsa(r %b)(s %b)))", 32, signature.data(), 32,
                      signature.data() + 32) != 0 ||
      gcry_sexp_build(&data.s, nullptr, "(data(flags eddsa)(hash-algo sha512)(value %b))",
                      static_cast<int>(message.size()), message.data()) != 0)
    return false;
  return gcry_pk_verify(sig.s, data.s, key.s) == 0;
}

void Wipe(std::string& secret) { SecureZeroMemory(secret.data(), secret.size()); }

namespace gcrypt {

void InitOnce() {
  static std::once_flag once;
  std::call_once(once, [] {
    gcry_check_version(nullptr);
    gcry_control(GCRYCTL_DISABLE_SECMEM, 0);
    gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
  });
}

}  // namespace gcrypt

}  // namespace sc
