/*
 * Fixes the visible rules of the JSON layer from both ends: the exact bytes Encode writes, and
 * what Decode and DecodeStrict accept, refuse or leave untouched. Small records are tied to their
 * JSON names by Fields tables, which have to be declared before a record is first encoded or
 * decoded. Some tests send a record out and read it back strictly, to show that the two directions
 * agree.
 */
#include "base/json.h"

#include <gtest/gtest.h>

namespace sc {
namespace {

struct Inner {
  int64_t N = 0;
  friend bool operator==(const Inner&, const Inner&) = default;
};

struct Sample {
  std::string Name;
  int Port = 0;
  std::optional<double> Ratio;
  std::vector<std::string> Tags;
  std::map<std::string, std::optional<double>> Values;
  std::string Note;
  std::optional<Time> At;
  // The type is qualified because the member has the same name, which would otherwise change the
  // meaning of Inner within the struct.
  sc::Inner Inner;
};

}  // namespace
}  // namespace sc

namespace sc::json {
template <>
struct Fields<Inner> {
  static constexpr auto list = std::make_tuple(Field("n", &Inner::N, kOmitEmpty));
};
template <>
struct Fields<Sample> {
  // The order of this table is the order in which members are written.
  static constexpr auto list = std::make_tuple(
      Field("name", &Sample::Name), Field("port", &Sample::Port), Field("ratio", &Sample::Ratio),
      Field("tags", &Sample::Tags), Field("values", &Sample::Values), Field("note", &Sample::Note, kOmitEmpty),
      Field("at", &Sample::At, kOmitEmpty), Field("inner", &Sample::Inner, kOmitEmpty));
};
}  // namespace sc::json

namespace sc {
namespace {

TEST(JSONEncodeTest, Floats) {
  struct Case {
    double v;
    const char* want;
  };
  // The pairs around the limits show where the notation changes: 1e-6 is written out but 1e-7
  // keeps its exponent, and 1e20 is written out but 1e21 is not. The last value needs all 17
  // digits to read back as the same double.
  const Case cases[] = {
      {1e-7, "1e-7"},          {1e21, "1e+21"},         {100, "100"},       {0.1, "0.1"},
      {123456789, "123456789"}, {-0.5, "-0.5"},         {1e-6, "0.000001"}, {1e20, "100000000000000000000"},
      {0, "0"},                {1.5e-300, "1.5e-300"}, {-2.5e22, "-2.5e+22"}, {0.30000000000000004, "0.30000000000000004"},
  };
  for (const auto& c : cases) EXPECT_EQ(json::Encode(c.v), c.want) << c.v;
}

TEST(JSONEncodeTest, StringEscapes) {
  EXPECT_EQ(json::Encode(std::string("a\"b\\c\b\f\n\r\t")), R"("a\"b\\c\b\f\n\r\t")");
  // DEL, 0x7f, passes through unescaped, unlike the control characters below 0x20.
  EXPECT_EQ(json::Encode(std::string("\x01\x1f\x7f")), "\"\\u0001\\u001f\x7f\"");
  EXPECT_EQ(json::Encode(std::string("<a>&")), R"("\u003ca\u003e\u0026")");
  // The input holds the two separator characters themselves, while the raw string on the right
  // holds a backslash and the letters of the escape.
  EXPECT_EQ(json::Encode(std::string("x\u2028y\u2029z")), R"("x\u2028y\u2029z")");
  EXPECT_EQ(json::Encode(std::string("é€😀")), "\"é€😀\"") << "other characters as themselves";
}

TEST(JSONEncodeTest, InvalidUTF8BecomesReplacementCharacter) {
  const std::string fffd = "\xEF\xBF\xBD";
  struct Case {
    std::string in, want;
  };
  // One replacement character stands for each bad byte, not for each bad sequence: the three bytes
  // of a surrogate give three.
  const Case cases[] = {
      {"a\xFFz", "a" + fffd + "z"},
      {"\xC3", fffd},                      // truncated sequence
      {"\xC0\xAF", fffd + fffd},           // overlong
      {"\xED\xA0\x80", fffd + fffd + fffd},  // surrogate
      {"\xF4\x90\x80\x80", fffd + fffd + fffd + fffd},  // above U+10FFFF
  };
  for (const auto& c : cases) EXPECT_EQ(json::Encode(c.in), "\"" + c.want + "\"");
}

TEST(JSONEncodeTest, MembersInTableOrderWithOmissionAndNulls) {
  Sample s;
  // Note and At are left out because they are empty and marked kOmitEmpty; port and ratio lack the
  // mark, so 0 and null are written.
  EXPECT_EQ(json::Encode(s), R"({"name":"","port":0,"ratio":null,"tags":[],"values":{},"inner":{}})")
      << "nested records are never omitted; empty lists/maps written when not omitted";

  s.Name = "g1";
  s.Port = 502;
  s.Ratio = 0.5;
  s.Tags = {"b", "a"};
  // Keys come out in byte order whatever the order here: "Alpha" precedes "alpha" because A is 65
  // and a is 97.
  s.Values = {{"zeta", 1.0}, {"Alpha", std::nullopt}, {"alpha", 2.5}};
  s.Note = "n";
  // The offset is kept rather than converted to UTC, and the fraction loses its trailing zero:
  // .120 is written as .12.
  s.At = ParseRFC3339("2026-01-02T03:04:05.120+01:00").value();
  s.Inner.N = 7;
  EXPECT_EQ(json::Encode(s),
            R"({"name":"g1","port":502,"ratio":0.5,"tags":["b","a"],"values":{"Alpha":null,"alpha":2.5,"zeta":1},)"
            R"("note":"n","at":"2026-01-02T03:04:05.12+01:00","inner":{"n":7}})");
}

TEST(JSONDecodeTest, LenientIgnoresUnknownStrictRefuses) {
  // The unknown member stands before port, so reading port shows that the decoder resumes
  // correctly after skipping a nested value.
  const std::string text = R"({"name":"g1","extra":{"deep":[1,2]},"port":502})";
  Sample lenient;
  ASSERT_TRUE(json::Decode(text, lenient));
  EXPECT_EQ(lenient.Name, "g1");
  EXPECT_EQ(lenient.Port, 502);

  Sample strict;
  auto r = json::DecodeStrict(text, strict);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), R"(json: unknown field "extra")");
}

TEST(JSONDecodeTest, ExactlyOneValue) {
  Sample s;
  EXPECT_FALSE(json::Decode(R"({"name":"a"} {"name":"b"})", s));
  EXPECT_FALSE(json::DecodeStrict(R"({"name":"a"}x)", s));
  EXPECT_FALSE(json::Decode("", s));
  // A NUL byte is not JSON wherever it stands, after the value included:
  // a decoder that stopped reading at it would accept whatever follows.
  using namespace std::string_literals;
  // The s suffix keeps the embedded NULs; a string made from a plain literal would end at the
  // first one.
  for (const std::string& text : {"{\"name\":\"a\"}\0{\"name\":\"b\"}"s, "{\"name\":\"a\"}\0"s,
                                  "\0{\"name\":\"a\"}"s, "{\"name\":\"a\",\0\"port\":1}"s}) {
    EXPECT_FALSE(json::Decode(text, s)) << testing::PrintToString(text);
    EXPECT_FALSE(json::Parse(text)) << testing::PrintToString(text);
  }
  // Only JSON's own whitespace may follow the value.
  EXPECT_TRUE(json::Decode("{\"name\":\"a\"} \t\r\n", s));
  // C's isspace accepts vertical tab and form feed, but JSON does not, so a check built on isspace
  // would fail here.
  EXPECT_FALSE(json::Decode("{\"name\":\"a\"}\v", s));
  EXPECT_FALSE(json::Decode("{\"name\":\"a\"}\f", s));
}

TEST(JSONDecodeTest, KeysMatchExactlyFirstThenWithoutCase) {
  Sample s;
  ASSERT_TRUE(json::DecodeStrict(R"({"NAME":"upper","Port":7})", s));
  EXPECT_EQ(s.Name, "upper");
  EXPECT_EQ(s.Port, 7);
  // The exact key wins although the folded one comes later in the text.
  ASSERT_TRUE(json::Decode(R"({"name":"exact","Name":"folded"})", s));
  EXPECT_EQ(s.Name, "exact");
}

TEST(JSONDecodeTest, IntegersRefuseFractionsOverflowAndWrongTypes) {
  struct Case {
    const char* text;
    bool ok;
  };
  // Integers go by how the number is written, so 1e2 is refused although its value is 100. The two
  // large refusals are one past the int and int64_t maximum.
  const Case cases[] = {
      {R"({"port":502})", true},          {R"({"port":1.5})", false},
      {R"({"port":1e2})", false},         {R"({"port":2147483648})", false},
      {R"({"port":-2147483648})", true},  {R"({"port":"502"})", false},
      {R"({"inner":{"n":9223372036854775807}})", true},
      {R"({"inner":{"n":9223372036854775808}})", false},
      {R"({"ratio":1})", true},           {R"({"ratio":"x"})", false},
      {R"({"at":"not a time"})", false},  {R"({"tags":["a",1]})", false},
  };
  for (const auto& c : cases) {
    Sample s;
    EXPECT_EQ(static_cast<bool>(json::Decode(c.text, s)), c.ok) << c.text;
  }
  Sample s;
  auto r = json::Decode(R"({"port":1.5})", s);
  EXPECT_EQ(r.error().text(), R"(json: cannot decode number 1.5 into integer field "port")");
}

TEST(JSONDecodeTest, NullsAndRoundTrip) {
  Sample s;
  s.Port = 9;
  ASSERT_TRUE(json::Decode(R"({"port":null,"ratio":null,"at":"2026-01-02T03:04:05Z","values":{"a":null,"b":1}})", s));
  EXPECT_EQ(s.Port, 9) << "null leaves a plain value unchanged";
  EXPECT_FALSE(s.Ratio.has_value());
  // The size is checked first because operator[] below would insert a missing key and so hide its
  // absence.
  ASSERT_EQ(s.Values.size(), 2u);
  EXPECT_FALSE(s.Values["a"].has_value());

  Sample back;
  const std::string text = json::Encode(s);
  // Strict reading also proves that the encoder writes no name the decoder does not know.
  ASSERT_TRUE(json::DecodeStrict(text, back));
  EXPECT_EQ(json::Encode(back), text);
}

}  // namespace
}  // namespace sc

namespace sc {
namespace {

// Running and Pending can tell absent from false or 0; Enabled cannot, as its false is omitted
// like an empty value.
struct Flags {
  std::optional<bool> Running;
  std::optional<int64_t> Pending;
  bool Enabled = false;
  UUID ID;
  friend bool operator==(const Flags&, const Flags&) = default;
};

}  // namespace
}  // namespace sc

namespace sc::json {
template <>
struct Fields<Flags> {
  static constexpr auto list =
      std::make_tuple(Field("running", &Flags::Running, kOmitEmpty), Field("pending", &Flags::Pending, kOmitEmpty),
                      Field("enabled", &Flags::Enabled, kOmitEmpty), Field("id", &Flags::ID));
};
}  // namespace sc::json

namespace sc {
namespace {

TEST(JSONOptionalTest, PresentFalseAndZeroAreWrittenAbsentIsOmitted) {
  Flags absent;
  EXPECT_EQ(json::Encode(absent), R"({"id":"00000000-0000-0000-0000-000000000000"})");
  Flags present;
  present.Running = false;
  present.Pending = 0;
  // Enabled is false here too but does not appear, while the optional Running does: presence
  // decides for an optional, the value for a plain bool.
  EXPECT_EQ(json::Encode(present), R"({"running":false,"pending":0,"id":"00000000-0000-0000-0000-000000000000"})");

  Flags back;
  ASSERT_TRUE(json::DecodeStrict(json::Encode(present), back));
  EXPECT_EQ(back, present);
  Flags fromNull;
  ASSERT_TRUE(json::DecodeStrict(R"({"running":null,"pending":null})", fromNull));
  EXPECT_FALSE(fromNull.Running.has_value());
  EXPECT_FALSE(fromNull.Pending.has_value());
}

TEST(JSONUUIDTest, CanonicalTextBothWaysAndBadTextRefused) {
  Flags f;
  ASSERT_TRUE(json::DecodeStrict(R"({"id":"0B7F5D4E-3C2A-4F1E-9D8C-7B6A5F4E3D2C"})", f));
  EXPECT_EQ(json::Encode(f), R"({"id":"0b7f5d4e-3c2a-4f1e-9d8c-7b6a5f4e3d2c"})");
  Flags absent;
  ASSERT_TRUE(json::DecodeStrict(R"({})", absent));
  EXPECT_TRUE(absent.ID.IsNil()) << "an absent UUID is the nil UUID";

  // In turn: no hyphens, empty text, a number instead of a string, and a last digit that is not
  // hexadecimal.
  for (const char* text : {R"({"id":"0b7f5d4e3c2a4f1e9d8c7b6a5f4e3d2c"})", R"({"id":""})", R"({"id":7})",
                           R"({"id":"0b7f5d4e-3c2a-4f1e-9d8c-7b6a5f4e3d2g"})"}) {
    Flags bad;
    auto st = json::DecodeStrict(text, bad);
    ASSERT_FALSE(st) << text;
    // The message has to name the field, so that a bad value can be found in a larger text.
    EXPECT_NE(st.error().text().find("\"id\""), std::string::npos) << st.error().text();
  }
}

}  // namespace
}  // namespace sc
