// Wiping secrets from memory.
#pragma once

#include <string>

namespace sc {

// Overwrites the bytes of `secret` with zeros in a way the compiler does not
// leave out, before the memory is given back (crypto_posix.cpp,
// crypto_windows.cpp).
void Wipe(std::string& secret);

}  // namespace sc
