/*
 * Derives Ed25519 public keys and signatures with OpenSSL's EVP interface; both functions rebuild
 * the key object from the seed on each call, so no key is kept between calls.
 */
#include <openssl/evp.h>

#include <memory>

#include "testing/ed25519_signer.h"

namespace sc::testing {

namespace {

struct Free {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};

std::unique_ptr<EVP_PKEY, Free> Key(std::string_view seed) {
  return std::unique_ptr<EVP_PKEY, Free>(EVP_PKEY_new_raw_private_key(
      EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(seed.data()), seed.size()));
}

}  // namespace

std::string Ed25519PublicKey(std::string_view seed) {
  auto key = Key(seed);
  std::string out(32, '\0');
  size_t n = out.size();
  EVP_PKEY_get_raw_public_key(key.get(), reinterpret_cast<unsigned char*>(out.data()), &n);
  out.resize(n);
  return out;
}

std::string Ed25519Sign(std::string_view seed, std::string_view message) {
  auto key = Key(seed);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  // Ed25519 does its own hashing, so the digest argument must be null.
  EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get());
  std::string sig(64, '\0');
  size_t n = sig.size();
  // The message goes in whole, through the one-shot call that Ed25519 needs; `n` holds the
  // buffer's size on entry and the signature's length afterwards.
  EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &n,
                 reinterpret_cast<const unsigned char*>(message.data()), message.size());
  sig.resize(n);
  return sig;
}

}  // namespace sc::testing
