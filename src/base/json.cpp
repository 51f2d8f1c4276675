/*
 * Writes compact JSON text, parses text into a value tree, and scans JSON in place without
 * building a tree. The writer appends to one output buffer, and the tree is written by recursing
 * over it with the same primitives. The scanner moves a single position through the input and
 * answers false both for bad syntax and for valid input that it leaves to the tree-based parser,
 * so false alone does not mean malformed. A failed read may already have moved the position, so a
 * caller cannot simply try another read from there. Writer and scanner share one UTF-8 check.
 */
#include "base/json.h"
#include "base/text.h"

#include <cstring>

#include <nlohmann/json.hpp>

namespace sc::json {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Length of the valid UTF-8 sequence starting at s[i], or 0 when the bytes
// there are not valid UTF-8 (overlong forms, surrogates and code points
// above U+10FFFF included).
size_t ValidUTF8(std::string_view s, size_t i) {
  // The index i must lie inside s. Each branch compares `left` with the length it needs before it
  // reads a continuation byte, so a sequence cut off by the end gives 0. Lead bytes C0 and C1 are
  // excluded by the ranges because they could only begin overlong forms.
  const auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  const size_t left = s.size() - i;
  auto cont = [&](size_t k) { return (b(k) & 0xC0) == 0x80; };
  if (c < 0x80) return 1;
  if (c >= 0xC2 && c <= 0xDF) return left >= 2 && cont(i + 1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (left < 3 || !cont(i + 1) || !cont(i + 2)) return 0;
    if (c == 0xE0 && b(i + 1) < 0xA0) return 0;   // overlong
    if (c == 0xED && b(i + 1) >= 0xA0) return 0;  // surrogate
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (left < 4 || !cont(i + 1) || !cont(i + 2) || !cont(i + 3)) return 0;
    if (c == 0xF0 && b(i + 1) < 0x90) return 0;  // overlong
    if (c == 0xF4 && b(i + 1) >= 0x90) return 0;  // above U+10FFFF
    return 4;
  }
  return 0;
}

}  // namespace

void Writer::Int(int64_t v) {
  // The longest 64-bit values take 20 characters, sign included, so the conversion cannot run out
  // of room.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
}

void Writer::Uint(uint64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
}

void Writer::Float(double v) {
  if (!std::isfinite(v)) {
    Null();  // JSON has no form for NaN or infinities
    return;
  }
  char buf[400];
  const double a = std::fabs(v);
  // Small and large magnitudes take an exponent, the rest plain digits: 1e-6 is written as
  // 0.000001, 1e-7 as 1e-7 and 1e21 as 1e+21. Zero is tested apart because it would otherwise
  // count as below the lower bound.
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    std::string_view t(buf, r.ptr - buf);
    // "1e-07" -> "1e-7": a one-digit exponent carries no leading zero.
    const size_t n = t.size();
    // to_chars writes at least two exponent digits, so for "1e-07" n is 5, t[1] is 'e' and t[3] is
    // '0': "1e-" is kept and the 7 added. "1e+21" has a 2 in that place and stays whole.
    if (n >= 4 && t[n - 4] == 'e' && t[n - 2] == '0') {
      out_.append(t.substr(0, n - 2));
      out_.push_back(t[n - 1]);
      return;
    }
    out_.append(t);
    return;
  }
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  out_.append(buf, r.ptr);
}

void Writer::String(std::string_view s) {
  out_.push_back('"');
  size_t start = 0;
  // Bytes from `start` up to i are pending: they need no change and are copied in one append.
  // Every branch that writes a replacement must flush first and then move `start` past the
  // replaced input, or bytes would be lost or written twice.
  auto flush = [&](size_t i) {
    if (i > start) out_.append(s.data() + start, i - start);
  };
  size_t i = 0;
  while (i < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c < 0x80 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&') {
      ++i;
      continue;
    }
    if (c < 0x80) {
      flush(i);
      switch (c) {
        case '"': out_.append("\\\""); break;
        case '\\': out_.append("\\\\"); break;
        case '\b': out_.append("\\b"); break;
        case '\f': out_.append("\\f"); break;
        case '\n': out_.append("\\n"); break;
        case '\r': out_.append("\\r"); break;
        case '\t': out_.append("\\t"); break;
        default:
          out_.append("\\u00");
          out_.push_back(kHex[c >> 4]);
          out_.push_back(kHex[c & 0xF]);
      }
      start = ++i;
      continue;
    }
    const size_t n = ValidUTF8(s, i);
    if (n == 0) {
      flush(i);
      out_.append("\xEF\xBF\xBD");  // U+FFFD for each invalid byte
      // Advances by one byte only, so a three-byte sequence cut after two bytes yields two
      // replacement characters, and a valid character right after a bad byte is still kept.
      start = ++i;
      continue;
    }
    // U+2028 and U+2029 (E2 80 A8 and E2 80 A9) are valid in JSON but ended a line in older
    // JavaScript string literals, hence the escapes. The test of n guarantees that both following
    // bytes exist.
    if (n == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) == 0xA8 || static_cast<unsigned char>(s[i + 2]) == 0xA9)) {
      flush(i);
      out_.append(static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029");
      i += 3;
      start = i;
      continue;
    }
    i += n;
  }
  flush(i);
  out_.push_back('"');
}

void Writer::WriteTime(const sc::Time& t) {
  out_.push_back('"');
  // The time goes in without escaping, which relies on its text holding no quote, backslash or
  // control character.
  AppendRFC3339(out_, t);
  out_.push_back('"');
}

void WriteJSON(Writer& w, const Value& v) {
  switch (v.type()) {
    case Value::value_t::null: w.Null(); break;
    case Value::value_t::boolean: w.Bool(v.get<bool>()); break;
    case Value::value_t::number_integer: w.Int(v.get<int64_t>()); break;
    // Unsigned numbers have their own case because values above the int64_t maximum would not
    // survive Int.
    case Value::value_t::number_unsigned: w.Uint(v.get<uint64_t>()); break;
    case Value::value_t::number_float: w.Float(v.get<double>()); break;
    case Value::value_t::string: w.String(v.get_ref<const std::string&>()); break;
    case Value::value_t::array: {
      w.Char('[');
      bool first = true;
      for (const auto& e : v) {
        if (!first) w.Char(',');
        first = false;
        WriteJSON(w, e);
      }
      w.Char(']');
      break;
    }
    case Value::value_t::object: {
      w.Char('{');
      bool first = true;
      for (const auto& [k, e] : v.items()) {
        if (!first) w.Char(',');
        first = false;
        // Keys go through the same escaping as string values.
        w.String(k);
        w.Char(':');
        WriteJSON(w, e);
      }
      w.Char('}');
      break;
    }
    // Binary and discarded values have no JSON form and are written as null.
    default: w.Null(); break;
  }
}

// Each call makes an error with its own identity, so decode errors cannot be recognised by
// comparing with a kept one.
Error DecodeError(std::string_view what) { return Error::New(fmt::format("json: {}", what)); }

// A NUL byte is refused wherever it stands: it is never JSON, and the
// parser underneath takes it for the end of the text, so whatever followed
// it would go unread.
Result<Value> Parse(std::string_view text) {
  // The reported position counts from 1: a NUL at index 0 is byte 1.
  if (auto nul = text.find('\0'); nul != std::string_view::npos)
    return Fail(DecodeError(fmt::format("syntax error at byte {}: a NUL byte is not JSON", nul + 1)));
  try {
    return Value::parse(text.begin(), text.end());
  } catch (const nlohmann::json::exception& e) {
    // nlohmann's texts start with "[json.exception.parse_error.101] ".
    std::string_view what = e.what();
    // Only the first "] " ends the prefix, so brackets later in the message stay. The view points
    // into the exception's text, which DecodeError copies before the handler ends.
    if (auto p = what.find("] "); p != std::string_view::npos) what.remove_prefix(p + 2);
    return Fail(DecodeError(what));
  }
}

bool KeyEqualFold(std::string_view a, std::string_view b) { return EqualFold(a, b); }

namespace internal {

Kind KindOf(const Value& v) {
  switch (v.type()) {
    case Value::value_t::null: return Kind::kNull;
    case Value::value_t::boolean: return Kind::kBool;
    case Value::value_t::number_integer: return Kind::kInt;
    case Value::value_t::number_unsigned: return Kind::kUint;
    case Value::value_t::number_float: return Kind::kFloat;
    case Value::value_t::string: return Kind::kString;
    case Value::value_t::array: return Kind::kArray;
    case Value::value_t::object: return Kind::kObject;
    default: return Kind::kOther;
  }
}

// Check KindOf before using these getters: the bool and string ones throw on another type, while
// the numeric ones convert between number kinds without a range check. GetString gives a reference
// into the value, so it lasts no longer than the value does.
bool GetBool(const Value& v) { return v.get<bool>(); }
int64_t GetInt(const Value& v) { return v.get<int64_t>(); }
uint64_t GetUint(const Value& v) { return v.get<uint64_t>(); }
double GetFloat(const Value& v) { return v.get<double>(); }
const std::string& GetString(const Value& v) { return v.get_ref<const std::string&>(); }
size_t Size(const Value& v) { return v.size(); }
// The index must be below the array's size; this access does no bounds check.
const Value& At(const Value& v, size_t i) { return v[i]; }

void ForEachMember(const Value& v, const std::function<Status(const std::string&, const Value&)>& fn,
                   Status& result) {
  // An object without members leaves success here. Otherwise `result` ends up as the outcome of
  // the last call, and the first failure stops the walk.
  result = Ok();
  for (const auto& [k, e] : v.items()) {
    result = fn(k, e);
    if (!result) return;
  }
}

std::string Describe(const Value& v) {
  switch (KindOf(v)) {
    case Kind::kNull: return "null";
    case Kind::kBool: return "boolean";
    case Kind::kInt:
    case Kind::kUint:
    // Numbers are quoted in the message, while strings, arrays and objects are named by type only,
    // so their contents stay out of error texts.
    case Kind::kFloat: return "number " + v.dump();
    case Kind::kString: return "string";
    case Kind::kArray: return "array";
    case Kind::kObject: return "object";
    default: return "value";
  }
}

// ---- Scanner ----------------------------------------------------------------

namespace {

// Nesting beyond this is left to the tree-based parser, which has no
// recursion to bound.
constexpr int kMaxSkipDepth = 64;

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool IsDigit(const char* p, const char* end) { return p != end && *p >= '0' && *p <= '9'; }

}  // namespace

bool Scanner::ReadBool(bool& out) {
  SkipSpace();
  // The byte after the word is not examined: "truex" reads as true and leaves the x for the next
  // read to refuse.
  if (end_ - p_ >= 4 && std::memcmp(p_, "true", 4) == 0) {
    p_ += 4;
    out = true;
    return true;
  }
  if (end_ - p_ >= 5 && std::memcmp(p_, "false", 5) == 0) {
    p_ += 5;
    out = false;
    return true;
  }
  return false;
}

bool Scanner::ReadNumber(Number& out) {
  SkipSpace();
  // The extent is first found by JSON's own grammar and only then converted, because from_chars
  // alone would accept forms such as "01" or "inf".
  const char* const start = p_;
  const char* q = p_;
  if (q != end_ && *q == '-') ++q;
  if (!IsDigit(q, end_)) return false;
  if (*q == '0') {
    ++q;  // no leading zeros: "01" ends after the 0
  } else {
    while (IsDigit(q, end_)) ++q;
  }
  bool integer = true;
  if (q != end_ && *q == '.') {
    ++q;
    if (!IsDigit(q, end_)) return false;
    while (IsDigit(q, end_)) ++q;
    integer = false;
  }
  if (q != end_ && (*q == 'e' || *q == 'E')) {
    ++q;
    if (q != end_ && (*q == '+' || *q == '-')) ++q;
    if (!IsDigit(q, end_)) return false;
    while (IsDigit(q, end_)) ++q;
    integer = false;
  }
  // From here on the position is past the number, even if the conversion below fails; a grammar
  // failure above leaves it at the number's start.
  p_ = q;
  if (integer) {
    // Negative integers are read as signed and the rest as unsigned, so the whole range up to
    // 18446744073709551615 stays exact. One more than that fails here and falls through to the
    // float conversion.
    if (*start == '-') {
      auto r = std::from_chars(start, q, out.i);
      if (r.ec == std::errc() && r.ptr == q) {
        out.kind = Number::Kind::kInt;
        return true;
      }
    } else {
      auto r = std::from_chars(start, q, out.u);
      if (r.ec == std::errc() && r.ptr == q) {
        out.kind = Number::Kind::kUint;
        return true;
      }
    }
    // Beyond 64 bits: a float, as the tree-based parser reads it.
  }
  auto r = std::from_chars(start, q, out.f);
  // Overflow is refused by the tree-based parser; underflow is left to it.
  if (r.ec != std::errc() || r.ptr != q || !std::isfinite(out.f)) return false;
  out.kind = Number::Kind::kFloat;
  return true;
}

bool Scanner::ReadStringView(std::string_view& out, std::string& scratch) {
  if (!Consume('"')) return false;
  // Without escapes the result is a view straight into the input and `scratch` is untouched; with
  // escapes it is a view of `scratch`. The caller must keep whichever one it is alive and
  // unchanged while using the view.
  const char* const start = p_;
  const char* run = p_;
  bool escaped = false;
  while (p_ != end_) {
    const unsigned char c = static_cast<unsigned char>(*p_);
    if (c == '"') {
      if (escaped) {
        scratch.append(run, p_);
        out = scratch;
      } else {
        out = std::string_view(start, static_cast<size_t>(p_ - start));
      }
      ++p_;
      return true;
    }
    if (c == '\\') {
      // Cleared at the first escape only, since later ones add to what is already decoded. For
      // a\nb the run "a" is copied, the newline added, and `run` restarts at b, which the closing
      // quote then flushes.
      if (!escaped) scratch.clear();
      escaped = true;
      scratch.append(run, p_);
      if (++p_ == end_) return false;
      switch (*p_++) {
        case '"': scratch.push_back('"'); break;
        case '\\': scratch.push_back('\\'); break;
        case '/': scratch.push_back('/'); break;
        case 'b': scratch.push_back('\b'); break;
        case 'f': scratch.push_back('\f'); break;
        case 'n': scratch.push_back('\n'); break;
        case 'r': scratch.push_back('\r'); break;
        case 't': scratch.push_back('\t'); break;
        case 'u': {
          if (end_ - p_ < 4) return false;
          unsigned cp = 0;
          for (int k = 0; k < 4; ++k) {
            const int h = HexDigit(p_[k]);
            if (h < 0) return false;
            cp = cp << 4 | static_cast<unsigned>(h);
          }
          p_ += 4;
          if (cp >= 0xD800 && cp <= 0xDFFF) return false;  // surrogates: left to the tree-based parser
          if (cp < 0x80) {
            scratch.push_back(static_cast<char>(cp));
          } else if (cp < 0x800) {
            scratch.push_back(static_cast<char>(0xC0 | cp >> 6));
            scratch.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
          } else {
            scratch.push_back(static_cast<char>(0xE0 | cp >> 12));
            scratch.push_back(static_cast<char>(0x80 | (cp >> 6 & 0x3F)));
            scratch.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
          }
          break;
        }
        default: return false;
      }
      run = p_;
      continue;
    }
    // Control characters must be escaped in JSON, so a raw one ends the read.
    if (c < 0x20) return false;
    if (c < 0x80) {
      ++p_;
      continue;
    }
    const size_t n = ValidUTF8(std::string_view(p_, static_cast<size_t>(end_ - p_)), 0);
    if (n == 0) return false;
    p_ += n;
  }
  return false;
}

bool Scanner::ReadString(std::string& out) {
  std::string_view text;
  if (!ReadStringView(text, out)) return false;
  // `out` doubles as the scratch buffer. After escapes the text is already in it and the pointers
  // match; otherwise the view points into the input and is copied. A failed read may leave partial
  // text in `out`.
  if (text.data() != out.data()) out.assign(text);
  return true;
}

bool Scanner::ReadPlainString(std::string_view& out) {
  if (!Consume('"')) return false;
  const char* const start = p_;
  while (p_ != end_) {
    const unsigned char c = static_cast<unsigned char>(*p_);
    if (c == '"') {
      out = std::string_view(start, static_cast<size_t>(p_ - start));
      ++p_;
      return true;
    }
    // An escape makes the read fail, since decoding it would need a buffer. ReadKey inherits this,
    // so a key spelled with escapes is refused too.
    if (c == '\\' || c < 0x20) return false;
    if (c < 0x80) {
      ++p_;
      continue;
    }
    const size_t n = ValidUTF8(std::string_view(p_, static_cast<size_t>(end_ - p_)), 0);
    if (n == 0) return false;
    p_ += n;
  }
  return false;
}

bool Scanner::ReadKey(std::string_view& out) { return ReadPlainString(out) && Consume(':'); }

bool Scanner::SkipString() {
  std::string_view text;
  std::string scratch;  // stays empty unless the string has escapes
  // Runs the full string reader, so escapes and UTF-8 are checked even though the text is thrown
  // away.
  return ReadStringView(text, scratch);
}

bool Scanner::SkipValue(std::string_view& span) {
  SkipSpace();
  // Taken after the leading space, so the span starts at the value's first byte. The span is raw,
  // undecoded input and is set only on success.
  const char* const start = p_;
  if (!SkipNested(0)) return false;
  span = std::string_view(start, static_cast<size_t>(p_ - start));
  return true;
}

bool Scanner::SkipNested(int depth) {
  // The outermost value has depth 0, so a number inside 64 arrays still passes and one inside 65
  // is refused.
  if (depth > kMaxSkipDepth) return false;
  SkipSpace();
  if (p_ == end_) return false;
  switch (*p_) {
    case '"': return SkipString();
    case '{':
      ++p_;
      // Empty containers are settled before the loop because its body demands an element. For the
      // same reason a trailing comma fails: in [1,] the value expected after the comma is a
      // bracket.
      if (Consume('}')) return true;
      do {
        if (!SkipString() || !Consume(':') || !SkipNested(depth + 1)) return false;
      } while (Consume(','));
      return Consume('}');
    case '[':
      ++p_;
      if (Consume(']')) return true;
      do {
        if (!SkipNested(depth + 1)) return false;
      } while (Consume(','));
      return Consume(']');
    case 't':
    case 'f': {
      bool b;
      return ReadBool(b);
    }
    case 'n': return ConsumeNull();
    default: {
      Number n;
      return ReadNumber(n);
    }
  }
}

Error TypeError(const Value& v, std::string_view want, std::string_view field) {
  // An empty field name means there is no field to report, so the message leaves that part out.
  if (field.empty()) return DecodeError(fmt::format("cannot decode {} into {}", Describe(v), want));
  return DecodeError(fmt::format("cannot decode {} into {} field \"{}\"", Describe(v), want, field));
}

Error UUIDError(std::string_view field) {
  if (field.empty()) return DecodeError("invalid UUID");
  return DecodeError(fmt::format("invalid UUID in field \"{}\"", field));
}

}  // namespace internal
}  // namespace sc::json
