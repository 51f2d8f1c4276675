/*
 * Claims a randomly named directory under the system's temporary path and removes it on
 * destruction.
 */
#include "testing/temp_dir.h"

#include <filesystem>
#include <random>
#include <stdexcept>

#include <fmt/core.h>

#include "platform/paths.h"

namespace sc::testing {

TempDir::TempDir() {
  std::random_device rd;
  const auto base = std::filesystem::temp_directory_path();
  for (int attempt = 0; attempt < 100; ++attempt) {
    auto candidate = base / fmt::format("sc-test-{:08x}{:08x}", rd(), rd());
    // create_directory returns false for a name that already exists, so a directory is never
    // shared; another random name is tried, up to 100 times.
    if (std::filesystem::create_directory(candidate)) {
      path_ = candidate.string();
      return;
    }
  }
  throw std::runtime_error("cannot create a temporary directory");
}

std::string TempDir::Join(const std::string& name) const { return JoinPath(path_, name); }

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload reports failure without throwing, which a destructor must not do.
  std::filesystem::remove_all(path_, ec);
}

}  // namespace sc::testing
