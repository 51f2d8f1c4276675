// Small file helpers of the stand-in.
#pragma once

#include <string>

#include "base/error.h"

namespace standin {

// The whole file, refused above `limit` bytes.
sc::Result<std::string> ReadSmallFile(const std::string& path, size_t limit = 16u << 20);

// Writes through a temporary file in the same folder (0600), flushed, then
// renamed over `path`.
sc::Status WriteFileAtomic(const std::string& path, const std::string& content);

}  // namespace standin
