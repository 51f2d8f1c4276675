// Ed25519 signing for tests, straight on the system's cryptographic library
// (OpenSSL; libgcrypt on Windows), so that a signature in a test never comes
// from the code under test.
#pragma once

#include <string>
#include <string_view>

namespace sc::testing {

// The 32-byte public key of the 32-byte private key `seed` (RFC 8032).
std::string Ed25519PublicKey(std::string_view seed);

// The raw 64-byte signature of `message` under the private key `seed`.
std::string Ed25519Sign(std::string_view seed, std::string_view message);

}  // namespace sc::testing
