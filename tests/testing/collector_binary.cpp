/*
 * Locates the collector under the build folder `SC_BINARY_DIR` and writes test input files.
 */
#include "testing/collector_binary.h"

#include <cstdio>

#include <gtest/gtest.h>

namespace sc::testing {

std::string CollectorBinary() { return std::string(SC_BINARY_DIR) + "/src/site-collector"; }

void WriteFile(const std::string& path, const std::string& content) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  ASSERT_TRUE(f) << path;
  const size_t written = std::fwrite(content.data(), 1, content.size(), f);
  // Closing flushes buffered bytes, so a write error may show only here.
  const bool closed = std::fclose(f) == 0;
  ASSERT_TRUE(written == content.size() && closed) << path;
}

}  // namespace sc::testing
