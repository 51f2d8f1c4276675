#include "bridge/decode.h"

#include <map>
#include <string>

namespace sc::bridge {

namespace internal {

namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Offset just after the JSON value that starts at or after `i` (leading
// white space skipped), found by bracket and string matching only; the
// parser validates the value itself. npos when the text ends first.
size_t ValueEnd(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && IsSpace(s[i])) ++i;
  if (i == s.size()) return std::string_view::npos;
  const char first = s[i];
  if (first == '{' || first == '[' || first == '"') {
    int depth = 0;
    bool inString = false;
    for (; i < s.size(); ++i) {
      const char c = s[i];
      if (inString) {
        if (c == '\\')
          ++i;
        else if (c == '"') {
          inString = false;
          if (depth == 0) return i + 1;
        }
        continue;
      }
      if (c == '"') {
        inString = true;
      } else if (c == '{' || c == '[') {
        ++depth;
      } else if (c == '}' || c == ']') {
        if (--depth <= 0) return i + 1;
      }
    }
    return std::string_view::npos;
  }
  // A literal or number ends at white space or a structural character.
  while (i < s.size() && !IsSpace(s[i]) && s[i] != ',' && s[i] != ':' && s[i] != '{' && s[i] != '}' &&
         s[i] != '[' && s[i] != ']' && s[i] != '"')
    ++i;
  return i;
}

}  // namespace

Result<json::Value> ReadFirstValue(std::string_view bytes, size_t& end) {
  end = ValueEnd(bytes);
  // An unfinished value: the parser's own error says what is missing.
  if (end == std::string_view::npos) return json::Parse(bytes);
  return json::Parse(bytes.substr(0, end));
}

sc::Status RequireEnd(std::string_view rest) {
  for (char c : rest)
    if (!IsSpace(c)) return Fail("trailing control input");
  return Ok();
}

}  // namespace internal

sc::Status requireFlag(const Result<std::string>& answer, std::string_view key) {
  if (!answer) return Fail(answer.error());
  std::map<std::string, bool> flags;
  if (!Decode(*answer, flags) || flags.size() != 1 || flags.begin()->first != key || !flags.begin()->second)
    return Fail("independent control acknowledgement is malformed or negative");
  return Ok();
}

}  // namespace sc::bridge
