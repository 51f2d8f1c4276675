// Single-word command-line options, shared by the collector's options and
// the one-shot commands (`enroll`, ...).
//
// Syntax: the option name after one or two dashes, its value as the next
// argument or behind "="; a boolean option without a value means true.
// Parsing stops at the first argument that is not an option, or after a
// bare "--". An undefined option, a missing or malformed value, and a
// request for help (-h, -help) are errors; each writes the usage text
// (after the error, except for help) to the output.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "base/error.h"

namespace sc::app {

class FlagSet {
 public:
  explicit FlagSet(std::string name) : name_(std::move(name)) {}

  // Each option writes into `target`, whose value when defined is the
  // default shown in the usage text.
  void String(std::string name, std::string* target, std::string help);
  void Bool(std::string name, bool* target, std::string help);
  void Int64(std::string name, int64_t* target, std::string help);

  // Parses `args`; gives the arguments left after the options. `out` may be
  // null.
  Result<std::vector<std::string>> Parse(const std::vector<std::string>& args, std::FILE* out) const;

  // "Usage of NAME:" and one entry per option, by name.
  std::string Usage() const;

 private:
  enum class Kind { kString, kBool, kInt64 };
  struct Flag {
    std::string name;
    Kind kind;
    void* target;
    std::string help;
    std::string defaultText;  // as shown; empty: not shown
  };
  Status Set(const Flag& f, const std::string& value) const;

  std::string name_;
  std::vector<Flag> flags_;
};

}  // namespace sc::app
