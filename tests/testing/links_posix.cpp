/*
 * Makes a symbolic link for the scope of a test and removes it when the object is destroyed.
 */
#include <filesystem>

#include "testing/links.h"

namespace sc::testing {

namespace {

::testing::AssertionResult MakeLink(const std::string& target, const std::string& link) {
  std::error_code ec;
  std::filesystem::create_symlink(target, link, ec);
  if (ec) return ::testing::AssertionFailure() << "symlink " << link << ": " << ec.message();
  return ::testing::AssertionSuccess();
}

}  // namespace

ScopedLink::ScopedLink(std::string target, std::string link)
    : link_(std::move(link)), made_(MakeLink(target, link_)) {}

ScopedLink::~ScopedLink() {
  std::error_code ec;
  // Only a link made here is removed; remove takes the link itself, not its target.
  if (made_) std::filesystem::remove(link_, ec);
}

}  // namespace sc::testing
