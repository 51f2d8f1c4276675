// What the process tests share: the path of this build's collector
// executable, and writing a small input file for it.
#pragma once

#include <string>

namespace sc::testing {

// The `site-collector` executable of this build.
std::string CollectorBinary();

// Writes `content` to `path`, replacing it; a file that cannot be written
// fails the calling test.
void WriteFile(const std::string& path, const std::string& content);

}  // namespace sc::testing
