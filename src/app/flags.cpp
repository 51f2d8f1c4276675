/*
 * Parses dashed options against a table of name, kind and untyped target pointer. The defining
 * methods fill the table, Parse finds the entry for each option, and Set converts the text and
 * writes it through the pointer, the kind telling which type to cast to. Targets belong to the
 * caller and must outlive parsing. Parse writes as it goes, so after an error the options before
 * the bad one keep their new values.
 */
#include "app/flags.h"

#include <algorithm>
#include <charconv>
#include <optional>

#include <fmt/format.h>

namespace sc::app {

namespace {

std::string Quote(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out + "\"";
}

}  // namespace

void FlagSet::String(std::string name, std::string* target, std::string help) {
  // The default is turned into text now, so Usage still shows it after Parse has overwritten the
  // target.
  flags_.push_back({std::move(name), Kind::kString, target, std::move(help), target->empty() ? "" : Quote(*target)});
}

void FlagSet::Bool(std::string name, bool* target, std::string help) {
  flags_.push_back({std::move(name), Kind::kBool, target, std::move(help), *target ? "true" : ""});
}

void FlagSet::Int64(std::string name, int64_t* target, std::string help) {
  flags_.push_back({std::move(name), Kind::kInt64, target, std::move(help), *target ? std::to_string(*target) : ""});
}

std::string FlagSet::Usage() const {
  // Sorts pointers, which leaves flags_ itself in definition order.
  std::vector<const Flag*> sorted;
  for (const Flag& f : flags_) sorted.push_back(&f);
  std::sort(sorted.begin(), sorted.end(), [](const Flag* a, const Flag* b) { return a->name < b->name; });
  std::string u = fmt::format("Usage of {}:\n", name_);
  for (const Flag* f : sorted) {
    u += fmt::format("  -{}", f->name);
    if (f->kind == Kind::kString) u += " string";
    if (f->kind == Kind::kInt64) u += " int";
    u += fmt::format("\n    \t{}", f->help);
    if (!f->defaultText.empty()) u += fmt::format(" (default {})", f->defaultText);
    u += "\n";
  }
  return u;
}

Status FlagSet::Set(const Flag& f, const std::string& value) const {
  switch (f.kind) {
    case Kind::kString:
      *static_cast<std::string*>(f.target) = value;
      return Ok();
    case Kind::kBool: {
      bool v;
      if (value == "1" || value == "t" || value == "T" || value == "true" || value == "TRUE" || value == "True")
        v = true;
      else if (value == "0" || value == "f" || value == "F" || value == "false" || value == "FALSE" ||
               value == "False")
        v = false;
      else
        return Failf("invalid boolean value {} for -{}: parse error", Quote(value), f.name);
      *static_cast<bool*>(f.target) = v;
      return Ok();
    }
    case Kind::kInt64: {
      int64_t v = 0;
      // from_chars skips no blanks and takes no leading plus sign; for `12x` it stops at the x,
      // and the end check below refuses the value.
      auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), v);
      if (ec == std::errc::result_out_of_range)
        return Failf("invalid value {} for flag -{}: value out of range", Quote(value), f.name);
      if (ec != std::errc() || end != value.data() + value.size())
        return Failf("invalid value {} for flag -{}: parse error", Quote(value), f.name);
      *static_cast<int64_t*>(f.target) = v;
      return Ok();
    }
  }
  return Ok();
}

Result<std::vector<std::string>> FlagSet::Parse(const std::vector<std::string>& args, std::FILE* out) const {
  auto fail = [&](Error err, bool showError = true) -> Result<std::vector<std::string>> {
    if (out) {
      if (showError) fmt::print(out, "{}\n", err.text());
      fmt::print(out, "{}", Usage());
    }
    return Fail(std::move(err));
  };
  size_t i = 0;
  for (; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a.size() < 2 || a[0] != '-') break;  // "-" alone is an argument
    const size_t dashes = a[1] == '-' ? 2 : 1;
    if (dashes == 2 && a.size() == 2) {  // "--" ends the options
      ++i;
      break;
    }
    std::string name = a.substr(dashes);
    // `---x` leaves `-x` and `-=5` leaves `=5`, so neither reaches the lookup.
    if (name.empty() || name[0] == '-' || name[0] == '=') return fail(Failf("bad flag syntax: {}", a).error());
    std::optional<std::string> value;
    // Only the first equals sign splits: `-a=b=c` gives a the value `b=c`, and `-a=` gives an
    // empty value, which is not a missing one.
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    // Checked before the table, so an option defined as h or help could not be reached.
    if (name == "h" || name == "help") return fail(Error::New("flag: help requested"), false);
    const Flag* flag = nullptr;
    for (const Flag& f : flags_)
      if (f.name == name) flag = &f;
    if (!flag) return fail(Failf("flag provided but not defined: -{}", name).error());
    if (flag->kind == Kind::kBool) {
      // A boolean never takes the next argument: in `-version false` it becomes true and `false`
      // ends the options.
      if (auto st = Set(*flag, value.value_or("true")); !st) return fail(st.error());
      continue;
    }
    if (!value) {
      if (i + 1 >= args.size()) return fail(Failf("flag needs an argument: -{}", name).error());
      // The next argument is taken whatever it looks like, even with a leading dash.
      value = args[++i];
    }
    if (auto st = Set(*flag, *value); !st) return fail(st.error());
  }
  return std::vector<std::string>(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
}

}  // namespace sc::app
