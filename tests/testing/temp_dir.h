// A fresh directory for one test, removed with everything in it when the
// object goes away.
#pragma once

#include <string>

namespace sc::testing {

class TempDir {
 public:
  TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir();

  const std::string& path() const { return path_; }
  // `name` inside the directory, joined with the system's separator.
  std::string Join(const std::string& name) const;

 private:
  std::string path_;
};

}  // namespace sc::testing
