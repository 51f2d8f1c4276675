// Shared pieces of the fuzz harnesses.
//
// Every harness defines `LLVMFuzzerTestOneInput` (and may define
// `LLVMFuzzerInitialize`). Built with clang and `-fsanitize=fuzzer` it is a
// libFuzzer program; built with the project's own compiler it is linked
// with replay_main.cpp, which feeds it the files of its seed corpus and of
// its regression folder as an ordinary test.
//
// A harness checks properties of what it decodes, not only that nothing
// crashes. A broken property ends the process through `Violation`, which
// prints what was seen and aborts, so that libFuzzer keeps the input as a
// crash and the replay test fails.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"

namespace sc::fuzz {

[[noreturn]] inline void Violation(std::string_view what, std::string_view detail = {}) {
  std::fprintf(stderr, "property violated: %.*s\n", static_cast<int>(what.size()), what.data());
  if (!detail.empty()) std::fprintf(stderr, "  %.*s\n", static_cast<int>(detail.size()), detail.data());
  std::fflush(stderr);
  std::abort();
}

inline void Check(bool ok, std::string_view what, std::string_view detail = {}) {
  if (!ok) Violation(what, detail);
}

// Takes the input apart from the front: selector bytes first, the rest as
// the text under test. Reading past the end gives zeros and empty text.
class Input {
 public:
  Input(const uint8_t* data, size_t size) : data_(reinterpret_cast<const char*>(data), size) {}

  uint8_t Byte() {
    if (data_.empty()) return 0;
    const auto b = static_cast<uint8_t>(data_.front());
    data_.remove_prefix(1);
    return b;
  }
  uint16_t Uint16() {
    const uint16_t hi = Byte();
    return static_cast<uint16_t>(hi << 8 | Byte());
  }
  std::string_view Take(size_t n) {
    n = std::min(n, data_.size());
    auto out = data_.substr(0, n);
    data_.remove_prefix(n);
    return out;
  }
  // Up to the next byte `sep` (dropped) or the end.
  std::string_view Until(char sep) {
    const size_t at = data_.find(sep);
    auto out = data_.substr(0, at);
    data_.remove_prefix(at == std::string_view::npos ? data_.size() : at + 1);
    return out;
  }
  std::string_view Rest() {
    auto out = data_;
    data_ = {};
    return out;
  }
  bool empty() const { return data_.empty(); }
  size_t size() const { return data_.size(); }

 private:
  std::string_view data_;
};

// Decodes `text` into a `T` as the store and the central link do
// (`json::Decode`) and checks the decoder against itself:
//  - the direct reading and the tree reading (`Parse` then `Read`) agree:
//    both succeed with the same record, or both fail with the same text;
//  - a decoded record, encoded canonically, decodes again (also strictly:
//    the encoder writes only declared members) into a record with the
//    same canonical encoding.
// Gives the decoded record, or nullopt when the text does not decode.
template <class T>
std::optional<T> CheckDecode(std::string_view text, json::Mode mode) {
  T direct{};
  const Status viaDecode = json::Decode(text, direct, mode);

  T tree{};
  Status viaTree;
  if (auto v = json::Parse(text))
    viaTree = json::Read(*v, tree, mode);
  else
    viaTree = Fail(v.error());

  if (viaDecode.has_value() != viaTree.has_value())
    Violation("json::Decode and the tree reading disagree on success",
              viaDecode ? "tree: " + viaTree.error().text() : "decode: " + viaDecode.error().text());
  if (!viaDecode) {
    Check(viaDecode.error().text() == viaTree.error().text(), "json::Decode and the tree reading fail differently",
          viaDecode.error().text() + " | " + viaTree.error().text());
    return std::nullopt;
  }
  const std::string encoded = json::Encode(direct);
  Check(encoded == json::Encode(tree), "json::Decode and the tree reading give different records", encoded);

  for (json::Mode again : {json::Mode::kLenient, json::Mode::kStrict}) {
    T back{};
    const Status st = json::Decode(encoded, back, again);
    Check(st.has_value(), "a canonical encoding does not decode", st ? encoded : st.error().text() + ": " + encoded);
    const std::string reencoded = json::Encode(back);
    Check(reencoded == encoded, "decode and encode is not stable", encoded + " -> " + reencoded);
  }
  return direct;
}

}  // namespace sc::fuzz
