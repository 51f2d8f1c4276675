// Strict decoding of control bridge messages.
//
// `Decode` reads exactly one JSON value into a record: object members
// that match no field of the record are refused (members match keys
// without regard to letter case, the exact key first), and anything but
// white space after the value is "trailing control input". An error of the
// JSON reader itself (a syntax error, a value of the wrong type) is
// returned unchanged. On failure the destination may be partly filled;
// callers decode into a fresh record and use it only on success.
//
// The same rule decodes local command identities.
#pragma once

#include <string_view>

#include "base/error.h"
#include "base/json.h"

namespace sc::bridge {

namespace internal {
// Parses the first JSON value of `bytes` and gives it with the offset just
// after it.
Result<json::Value> ReadFirstValue(std::string_view bytes, size_t& end);
// Nothing when `rest` is only JSON white space, else "trailing control input".
sc::Status RequireEnd(std::string_view rest);
}  // namespace internal

template <class T>
sc::Status Decode(std::string_view bytes, T& out) {
  size_t end = 0;
  SC_ASSIGN_OR_RETURN(json::Value value, internal::ReadFirstValue(bytes, end));
  SC_TRY(json::Read(value, out, json::Mode::kStrict));
  return internal::RequireEnd(bytes.substr(end));
}

// The acknowledgement check of the bridge's answers. An error of the
// request (`answer`) is returned unchanged. Otherwise the body must decode
// into a map of text to boolean with exactly one member, named `key` and
// true; anything else is "independent control acknowledgement is malformed
// or negative".
sc::Status requireFlag(const Result<std::string>& answer, std::string_view key);

}  // namespace sc::bridge
