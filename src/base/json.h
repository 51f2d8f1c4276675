// The canonical JSON encoder and the matching decoder.
//
// Every record that is stored, sent, signed, hashed or compared is written
// by `json::Encode`, byte for byte the same on every call:
//  - members in the order of the record's field table, no whitespace;
//  - members marked `kOmitEmpty` left out when empty (empty text, zero,
//    false, absent optional, empty list or map); nested records and times
//    are never empty;
//  - strings escaped with \" \\ \b \f \n \r \t, \u00xx for other control
//    characters, \u003c \u003e \u0026 for < > &, \u2028 \u2029, and
//    invalid UTF-8 replaced by U+FFFD;
//  - integers in decimal; floats in the shortest form that reads back,
//    in exponent form only below 1e-6 or from 1e21 on (1e-7, 1e+21);
//  - times in RFC 3339 (see base/time.h); UUIDs as strings in the canonical
//    lower-case form (base/uuid.h), never empty (the nil UUID is written);
//  - map keys in ascending byte order; an absent optional is null.
//
// Optional members (`std::optional`) tell "absent" from a present zero,
// false or empty text: an absent optional is omitted under `kOmitEmpty`
// (null otherwise), a present one is always written, even when it holds
// false or 0.
//
// A record type describes itself once by specialising `json::Fields`:
//
//   template <> struct json::Fields<Point> {
//     static constexpr auto list = std::make_tuple(
//         json::Field("x", &Point::X),
//         json::Field("label", &Point::Label, json::kOmitEmpty));
//   };
//
// and that table drives encoding and decoding alike. Decoding matches each
// member to the field with the exact key, otherwise to one whose key equals
// it without regard to letter case. Lenient decoding ignores unknown
// members and leaves missing ones untouched; strict decoding refuses
// unknown members. Both take exactly one JSON value with nothing after it,
// refuse fractions and out-of-range values for integer fields, and refuse
// a type mismatch.
//
// Types with a form of their own provide, in their namespace,
//   void WriteJSON(json::Writer&, const T&);
//   Status ReadJSON(const json::Value&, T&, json::Mode);
#pragma once

#include <bitset>
#include <charconv>
#include <cmath>
#include <concepts>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/time.h"
#include "base/uuid.h"

namespace sc::json {

enum class Mode { kLenient, kStrict };
inline constexpr bool kOmitEmpty = true;

using Value = nlohmann::json;

template <class R, class M>
struct FieldSpec {
  std::string_view key;
  M R::*member;
  bool omitEmpty;
};

template <class R, class M>
constexpr FieldSpec<R, M> Field(std::string_view key, M R::*member, bool omitEmpty = false) {
  return {key, member, omitEmpty};
}

// Specialise with `static constexpr auto list = std::make_tuple(Field(...), ...);`
template <class T>
struct Fields;

template <class T>
concept Record = requires { Fields<T>::list; };

// Raw JSON text kept and written verbatim (it must already be canonical).
struct Raw {
  std::string text;
  friend bool operator==(const Raw&, const Raw&) = default;
};

class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}
  void Null() { out_.append("null"); }
  void Bool(bool v) { out_.append(v ? "true" : "false"); }
  void Int(int64_t v);
  void Uint(uint64_t v);
  void Float(double v);
  void String(std::string_view s);
  void WriteTime(const sc::Time& t);
  void RawText(std::string_view s) { out_.append(s); }
  void Char(char c) { out_.push_back(c); }
  std::string& out() { return out_; }

 private:
  std::string& out_;
};

// Decoding errors, e.g. "json: cannot decode string into integer field \"port\"".
Error DecodeError(std::string_view what);
Result<Value> Parse(std::string_view text);
// Case-insensitive (ASCII) equality used for member keys.
bool KeyEqualFold(std::string_view a, std::string_view b);

// ---- encoding -------------------------------------------------------------

template <class T>
void Write(Writer& w, const T& v);

// Writes a parsed value (used for Raw members): strings and numbers follow
// the canonical rules, object members come in key order.
void WriteJSON(Writer& w, const Value& v);

namespace internal {

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};
template <class T>
struct IsMap : std::false_type {};
template <class V, class C, class A>
struct IsMap<std::map<std::string, V, C, A>> : std::true_type {};

template <class T>
bool IsEmpty(const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    return !v;
  } else if constexpr (std::is_arithmetic_v<T>) {
    return v == T{};
  } else if constexpr (std::is_same_v<T, std::string>) {
    return v.empty();
  } else if constexpr (IsOptional<T>::value) {
    return !v.has_value();
  } else if constexpr (IsVector<T>::value || IsMap<T>::value) {
    return v.empty();
  } else {
    return false;  // records, times and custom types are never empty
  }
}

template <class R>
void WriteRecord(Writer& w, const R& r) {
  w.Char('{');
  bool first = true;
  std::apply(
      [&](const auto&... f) {
        (
            [&] {
              const auto& v = r.*(f.member);
              if (f.omitEmpty && IsEmpty(v)) return;
              if (!first) w.Char(',');
              first = false;
              w.Char('"');
              w.RawText(f.key);  // keys are plain ASCII identifiers
              w.RawText("\":");
              Write(w, v);
            }(),
            ...);
      },
      Fields<R>::list);
  w.Char('}');
}

}  // namespace internal

template <class T>
void Write(Writer& w, const T& v) {
  using internal::IsMap, internal::IsOptional, internal::IsVector;
  if constexpr (std::is_same_v<T, bool>) {
    w.Bool(v);
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    w.Int(v);
  } else if constexpr (std::is_integral_v<T>) {
    w.Uint(v);
  } else if constexpr (std::is_floating_point_v<T>) {
    w.Float(v);
  } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view>) {
    w.String(v);
  } else if constexpr (std::is_same_v<T, sc::Time>) {
    w.WriteTime(v);
  } else if constexpr (std::is_same_v<T, sc::UUID>) {
    w.String(v.String());
  } else if constexpr (std::is_same_v<T, Raw>) {
    if (v.text.empty())
      w.Null();
    else
      w.RawText(v.text);
  } else if constexpr (IsOptional<T>::value) {
    if (v)
      Write(w, *v);
    else
      w.Null();
  } else if constexpr (IsVector<T>::value) {
    w.Char('[');
    bool first = true;
    for (const auto& e : v) {
      if (!first) w.Char(',');
      first = false;
      Write(w, e);
    }
    w.Char(']');
  } else if constexpr (IsMap<T>::value) {
    w.Char('{');  // std::map with std::string keys is already in byte order
    bool first = true;
    for (const auto& [k, e] : v) {
      if (!first) w.Char(',');
      first = false;
      w.String(k);
      w.Char(':');
      Write(w, e);
    }
    w.Char('}');
  } else if constexpr (Record<T>) {
    internal::WriteRecord(w, v);
  } else {
    WriteJSON(w, v);
  }
}

template <class T>
void EncodeTo(std::string& out, const T& v) {
  Writer w(out);
  Write(w, v);
}

template <class T>
std::string Encode(const T& v) {
  std::string out;
  EncodeTo(out, v);
  return out;
}

// Appends one member of an object, `"key":value`, as Encode writes it
// inside the object: for encodings of members kept and joined later.
template <class T>
void EncodeMemberTo(std::string& out, std::string_view key, const T& v) {
  Writer w(out);
  w.String(key);
  w.Char(':');
  Write(w, v);
}

// ---- decoding -------------------------------------------------------------

// Low-level accessors, so that this header need not include nlohmann/json.hpp.
namespace internal {
enum class Kind { kNull, kBool, kInt, kUint, kFloat, kString, kArray, kObject, kOther };
Kind KindOf(const Value& v);
bool GetBool(const Value& v);
int64_t GetInt(const Value& v);
uint64_t GetUint(const Value& v);
double GetFloat(const Value& v);
const std::string& GetString(const Value& v);
size_t Size(const Value& v);
const Value& At(const Value& v, size_t i);
// Calls fn(key, value) for each member of an object, in key order, and stops
// at the first failure, which it leaves in `result`.
void ForEachMember(const Value& v, const std::function<Status(const std::string&, const Value&)>& fn,
                   Status& result);
std::string Describe(const Value& v);  // "number 1.5", "string", ...
}  // namespace internal

template <class T>
Status Read(const Value& v, T& out, Mode mode, std::string_view field = {});

namespace internal {

Error TypeError(const Value& v, std::string_view want, std::string_view field);
Error UUIDError(std::string_view field);

template <class I>
Status ReadInteger(const Value& v, I& out, std::string_view field) {
  const Kind k = KindOf(v);
  if (k == Kind::kInt) {
    const int64_t x = GetInt(v);
    if constexpr (std::is_signed_v<I>) {
      if (x < std::numeric_limits<I>::min() || x > std::numeric_limits<I>::max())
        return Fail(TypeError(v, "integer in range", field));
    } else {
      if (x < 0 || static_cast<uint64_t>(x) > std::numeric_limits<I>::max())
        return Fail(TypeError(v, "integer in range", field));
    }
    out = static_cast<I>(x);
    return Ok();
  }
  if (k == Kind::kUint) {
    const uint64_t x = GetUint(v);
    if (x > static_cast<uint64_t>(std::numeric_limits<I>::max()))
      return Fail(TypeError(v, "integer in range", field));
    out = static_cast<I>(x);
    return Ok();
  }
  return Fail(TypeError(v, "integer", field));
}

template <class R>
Status ReadRecord(const Value& v, R& out, Mode mode, std::string_view field) {
  if (KindOf(v) != Kind::kObject) return Fail(TypeError(v, "object", field));
  Status result;
  ForEachMember(
      v,
      [&](const std::string& key, const Value& member) -> Status {
        bool matched = false;
        Status st;
        // Exact key first, then the first key equal without regard to case.
        auto tryMatch = [&](bool fold) {
          std::apply(
              [&](const auto&... f) {
                (
                    [&] {
                      if (matched) return;
                      if (fold ? KeyEqualFold(f.key, key) : f.key == key) {
                        matched = true;
                        st = Read(member, out.*(f.member), mode, f.key);
                      }
                    }(),
                    ...);
              },
              Fields<R>::list);
        };
        tryMatch(false);
        if (!matched) tryMatch(true);
        if (!matched && mode == Mode::kStrict)
          return Fail(DecodeError("unknown field \"" + key + "\""));
        return st;
      },
      result);
  return result;
}

}  // namespace internal

template <class T>
Status Read(const Value& v, T& out, Mode mode, std::string_view field) {
  using internal::Kind, internal::KindOf, internal::TypeError;
  if constexpr (internal::IsOptional<T>::value) {
    if (KindOf(v) == Kind::kNull) {
      out.reset();
      return Ok();
    }
    typename T::value_type inner{};
    SC_TRY(Read(v, inner, mode, field));
    out = std::move(inner);
    return Ok();
  } else if constexpr (std::is_same_v<T, Raw>) {
    out.text = KindOf(v) == Kind::kNull ? std::string() : Encode(v);
    return Ok();
  } else {
    if (KindOf(v) == Kind::kNull) return Ok();  // null leaves the value unchanged
    if constexpr (std::is_same_v<T, bool>) {
      if (KindOf(v) != Kind::kBool) return Fail(TypeError(v, "boolean", field));
      out = internal::GetBool(v);
      return Ok();
    } else if constexpr (std::is_integral_v<T>) {
      return internal::ReadInteger(v, out, field);
    } else if constexpr (std::is_floating_point_v<T>) {
      const Kind k = KindOf(v);
      if (k == Kind::kInt)
        out = static_cast<T>(internal::GetInt(v));
      else if (k == Kind::kUint)
        out = static_cast<T>(internal::GetUint(v));
      else if (k == Kind::kFloat)
        out = static_cast<T>(internal::GetFloat(v));
      else
        return Fail(TypeError(v, "number", field));
      return Ok();
    } else if constexpr (std::is_same_v<T, std::string>) {
      if (KindOf(v) != Kind::kString) return Fail(TypeError(v, "string", field));
      out = internal::GetString(v);
      return Ok();
    } else if constexpr (std::is_same_v<T, sc::Time>) {
      if (KindOf(v) != Kind::kString) return Fail(TypeError(v, "time string", field));
      SC_ASSIGN_OR_RETURN(out, ParseRFC3339(internal::GetString(v)));
      return Ok();
    } else if constexpr (std::is_same_v<T, sc::UUID>) {
      if (KindOf(v) != Kind::kString) return Fail(TypeError(v, "UUID string", field));
      auto id = ParseUUID(internal::GetString(v));
      if (!id) return Fail(internal::UUIDError(field));
      out = *id;
      return Ok();
    } else if constexpr (internal::IsVector<T>::value) {
      if (KindOf(v) != Kind::kArray) return Fail(TypeError(v, "array", field));
      T items;
      items.resize(internal::Size(v));
      for (size_t i = 0; i < items.size(); ++i) SC_TRY(Read(internal::At(v, i), items[i], mode, field));
      out = std::move(items);
      return Ok();
    } else if constexpr (internal::IsMap<T>::value) {
      if (KindOf(v) != Kind::kObject) return Fail(TypeError(v, "object", field));
      T items;
      Status result;
      internal::ForEachMember(
          v,
          [&](const std::string& key, const Value& member) -> Status {
            return Read(member, items[key], mode, field);
          },
          result);
      SC_TRY(result);
      out = std::move(items);
      return Ok();
    } else if constexpr (Record<T>) {
      return internal::ReadRecord(v, out, mode, field);
    } else {
      return ReadJSON(v, out, mode);
    }
  }
}

// ---- direct decoding ------------------------------------------------------
//
// `Decode` first reads the text in one pass straight into the record, with
// no parsed tree in between, and takes that result only when it is certain
// to be what the tree-based reading (`Parse` then `Read`) gives. Anything
// else makes the direct reader give up: malformed or unusual text (a byte
// order mark, surrogate escapes, escaped member keys, deep nesting), a type
// or range mismatch, a duplicate member, a key that matches a field only
// without regard to case, an unknown member under strict decoding, a time
// or UUID that does not parse. The record is then put back as it was and
// the tree-based reading decides, so every result and every error text is
// that reading's own; the direct reader only has to be right when it
// succeeds.

namespace internal {

// A JSON number as the tree-based parser classifies it: an integer without
// a minus sign is unsigned, one with a minus sign is signed, and either
// becomes a float when it does not fit 64 bits; fractions and exponents
// make floats.
struct Number {
  enum class Kind { kInt, kUint, kFloat } kind = Kind::kInt;
  int64_t i = 0;
  uint64_t u = 0;
  double f = 0;
};

// A forward-only reader over JSON text. Every operation skips white space
// first and returns false, consuming an unspecified amount, when the text
// there is not what it reads.
class Scanner {
 public:
  explicit Scanner(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

  bool Consume(char c) {
    SkipSpace();
    if (p_ == end_ || *p_ != c) return false;
    ++p_;
    return true;
  }
  bool ConsumeNull() {
    SkipSpace();
    if (end_ - p_ < 4 || p_[0] != 'n' || p_[1] != 'u' || p_[2] != 'l' || p_[3] != 'l') return false;
    p_ += 4;
    return true;
  }
  bool ReadBool(bool& out);
  bool ReadNumber(Number& out);
  // A string with its escapes decoded.
  bool ReadString(std::string& out);
  // The same, seen in place when it has no escapes and decoded into
  // `scratch` otherwise.
  bool ReadStringView(std::string_view& out, std::string& scratch);
  // A string without escapes, seen in place.
  bool ReadPlainString(std::string_view& out);
  // A member key without escapes and the colon after it.
  bool ReadKey(std::string_view& out);
  // Skips one well-formed value, returning its text.
  bool SkipValue(std::string_view& span);
  bool AtEnd() {
    SkipSpace();
    return p_ == end_;
  }

 private:
  void SkipSpace() {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }
  bool SkipString();
  bool SkipNested(int depth);

  const char* p_;
  const char* end_;
};

template <class T>
bool ReadDirect(Scanner& s, T& out, Mode mode);

template <class R>
bool ReadRecordDirect(Scanner& s, R& out, Mode mode) {
  constexpr size_t kCount = std::tuple_size_v<std::remove_cvref_t<decltype(Fields<R>::list)>>;
  if (!s.Consume('{')) return false;
  if (s.Consume('}')) return true;
  std::bitset<kCount> seen;
  for (;;) {
    std::string_view key;
    if (!s.ReadKey(key)) return false;
    int matched = -1;  // 1 read, 0 failed
    bool folded = false;
    size_t index = 0;
    std::apply(
        [&](const auto&... f) {
          (
              [&] {
                const size_t i = index++;
                if (matched >= 0) return;
                if (f.key == key) {
                  // A member named twice: the tree keeps only the last one.
                  matched = !seen.test(i) && ReadDirect(s, out.*(f.member), mode) ? 1 : 0;
                  seen.set(i);
                } else if (!folded && KeyEqualFold(f.key, key)) {
                  folded = true;
                }
              }(),
              ...);
        },
        Fields<R>::list);
    if (matched == 0) return false;
    if (matched < 0) {
      if (folded || mode == Mode::kStrict) return false;
      std::string_view ignored;
      if (!s.SkipValue(ignored)) return false;
    }
    if (s.Consume(',')) continue;
    return s.Consume('}');
  }
}

template <class T>
bool ReadDirect(Scanner& s, T& out, Mode mode) {
  if constexpr (IsOptional<T>::value) {
    if (s.ConsumeNull()) {
      out.reset();
      return true;
    }
    typename T::value_type inner{};
    if (!ReadDirect(s, inner, mode)) return false;
    out = std::move(inner);
    return true;
  } else if constexpr (std::is_same_v<T, bool> || std::is_arithmetic_v<T> || std::is_same_v<T, std::string> ||
                       std::is_same_v<T, sc::Time> || std::is_same_v<T, sc::UUID> || IsVector<T>::value ||
                       IsMap<T>::value || Record<T>) {
    if (s.ConsumeNull()) return true;  // null leaves the value unchanged
    if constexpr (std::is_same_v<T, bool>) {
      return s.ReadBool(out);
    } else if constexpr (std::is_arithmetic_v<T>) {
      Number n;
      if (!s.ReadNumber(n)) return false;
      if constexpr (std::is_floating_point_v<T>) {
        out = n.kind == Number::Kind::kInt    ? static_cast<T>(n.i)
              : n.kind == Number::Kind::kUint ? static_cast<T>(n.u)
                                              : static_cast<T>(n.f);
        return true;
      } else {
        if (n.kind == Number::Kind::kInt) {
          if constexpr (std::is_signed_v<T>) {
            if (n.i < std::numeric_limits<T>::min() || n.i > std::numeric_limits<T>::max()) return false;
          } else {
            if (n.i < 0 || static_cast<uint64_t>(n.i) > std::numeric_limits<T>::max()) return false;
          }
          out = static_cast<T>(n.i);
          return true;
        }
        if (n.kind == Number::Kind::kUint) {
          if (n.u > static_cast<uint64_t>(std::numeric_limits<T>::max())) return false;
          out = static_cast<T>(n.u);
          return true;
        }
        return false;
      }
    } else if constexpr (std::is_same_v<T, std::string>) {
      return s.ReadString(out);
    } else if constexpr (std::is_same_v<T, sc::Time>) {
      std::string_view text;
      if (!s.ReadPlainString(text)) return false;
      auto t = ParseRFC3339(text);
      if (!t) return false;
      out = *t;
      return true;
    } else if constexpr (std::is_same_v<T, sc::UUID>) {
      std::string_view text;
      if (!s.ReadPlainString(text)) return false;
      auto id = ParseUUID(text);
      if (!id) return false;
      out = *id;
      return true;
    } else if constexpr (IsVector<T>::value) {
      if (!s.Consume('[')) return false;
      T items;
      if (!s.Consume(']')) {
        do {
          items.emplace_back();
          if (!ReadDirect(s, items.back(), mode)) return false;
        } while (s.Consume(','));
        if (!s.Consume(']')) return false;
      }
      out = std::move(items);
      return true;
    } else if constexpr (IsMap<T>::value) {
      if (!s.Consume('{')) return false;
      T items;
      if (!s.Consume('}')) {
        std::string_view key;
        std::string scratch;
        do {
          if (!s.ReadStringView(key, scratch) || !s.Consume(':')) return false;
          typename T::mapped_type item{};
          if (!ReadDirect(s, item, mode)) return false;
          // Keys usually come in order (the encoder writes them so), which
          // the hint at the end serves; a repeated key replaces the earlier
          // value, as in the tree.
          const size_t before = items.size();
          auto at = items.try_emplace(items.end(), std::string(key), std::move(item));
          if (items.size() == before) at->second = std::move(item);  // untouched by try_emplace
        } while (s.Consume(','));
        if (!s.Consume('}')) return false;
      }
      out = std::move(items);
      return true;
    } else {
      return ReadRecordDirect(s, out, mode);
    }
  } else {
    // Raw text and types with a form of their own read the parsed value.
    std::string_view span;
    if (!s.SkipValue(span)) return false;
    auto v = Parse(span);
    return v && static_cast<bool>(Read(*v, out, mode));
  }
}

// The direct reading alone: true when it decoded the whole text (`out` is
// then what `Parse` and `Read` give); false when it gave up, leaving `out`
// in an unspecified state.
template <class T>
bool DecodeDirect(std::string_view text, T& out, Mode mode) {
  Scanner s(text);
  return ReadDirect(s, out, mode) && s.AtEnd();
}

}  // namespace internal

// Decodes exactly one JSON value into `out`. On failure `out` may be
// partly filled; callers decode into a fresh record and keep it only on
// success.
template <class T>
Status Decode(std::string_view text, T& out, Mode mode = Mode::kLenient) {
  T before = out;  // cheap for the fresh records decoded on hot paths
  if (internal::DecodeDirect(text, out, mode)) return Ok();
  out = std::move(before);
  SC_ASSIGN_OR_RETURN(Value v, Parse(text));
  return Read(v, out, mode);
}

template <class T>
Status DecodeStrict(std::string_view text, T& out) {
  return Decode(text, out, Mode::kStrict);
}

}  // namespace sc::json
