// The direct decoder against the tree-based reading (`Parse` then `Read`):
// whatever text it is given, `Decode` must end exactly as that reading
// does, with the same record or the same error text.
#include <gtest/gtest.h>

#include <random>

#include "base/json.h"

namespace sc {
namespace {

struct Part {
  int64_t N = 0;
  std::string Label;
};

// Mixes plain and optional fields, two integer widths, lists, a map, a time, a UUID, nested
// records and raw JSON, so that one text can reach the different conversions and their range
// checks.
struct Probe {
  std::string Name;
  int Port = 0;
  uint16_t Unit = 0;
  std::optional<double> Ratio;
  double Scale = 0;
  std::optional<bool> Running;
  std::vector<std::string> Tags;
  std::vector<uint16_t> IDs;
  std::map<std::string, std::optional<double>> Values;
  std::optional<Time> At;
  Time Since;
  UUID Key;
  Part Inner;
  std::vector<Part> Parts;
  json::Raw Extra;
};

}  // namespace
}  // namespace sc

namespace sc::json {
// The specialisation has to stand in sc::json and be declared before the first Decode or Encode of
// the record, which is why the unnamed namespace is closed and opened again around it.
template <>
struct Fields<Part> {
  static constexpr auto list = std::make_tuple(Field("n", &Part::N), Field("label", &Part::Label, kOmitEmpty));
};
template <>
struct Fields<Probe> {
  // ExpectAsTree compares records by their encoded text, so a field missing from this table would
  // drop out of the comparison unnoticed.
  static constexpr auto list = std::make_tuple(
      Field("name", &Probe::Name), Field("port", &Probe::Port), Field("unit", &Probe::Unit),
      Field("ratio", &Probe::Ratio), Field("scale", &Probe::Scale), Field("running", &Probe::Running, kOmitEmpty),
      Field("tags", &Probe::Tags), Field("ids", &Probe::IDs), Field("values", &Probe::Values),
      Field("at", &Probe::At, kOmitEmpty), Field("since", &Probe::Since), Field("key", &Probe::Key),
      Field("inner", &Probe::Inner), Field("parts", &Probe::Parts), Field("extra", &Probe::Extra));
};
}  // namespace sc::json

namespace sc {
namespace {

// A record already holding values, so that "left unchanged" and "replaced"
// can be told apart.
Probe Filled() {
  Probe p;
  p.Name = "before";
  p.Port = 9;
  p.Ratio = 0.25;
  p.Tags = {"old"};
  p.Values = {{"old", 1.0}};
  p.Inner.N = 3;
  p.Inner.Label = "kept";
  p.Extra.text = R"({"old":true})";
  return p;
}

// Decodes `text` both ways from the same starting record and expects the
// same outcome: both fail with the same text, or both succeed with records
// that encode to the same bytes.
template <class T>
void ExpectAsTree(std::string_view text, json::Mode mode, const T& start, const std::string& label) {
  // Both readings start from copies of the same record, so a field that one of them wrongly resets
  // or leaves alone shows up as a difference.
  T tree = start;
  Status treeStatus = Ok();
  // A syntax error ends the tree reading here, and its text becomes the outcome that Decode has to
  // match.
  if (auto v = json::Parse(text); !v)
    treeStatus = Fail(v.error());
  else
    treeStatus = json::Read(*v, tree, mode);

  T decoded = start;
  const Status status = json::Decode(text, decoded, mode);
  // This must be an ASSERT: the code below takes the error of both results, or of neither. It
  // leaves this helper alone, so the caller's loop goes on to its next text.
  ASSERT_EQ(static_cast<bool>(status), static_cast<bool>(treeStatus))
      << label << (status ? "" : " direct error: " + status.error().text())
      << (treeStatus ? "" : " tree error: " + treeStatus.error().text());
  // After a failure only the error texts are compared; what the two records hold by then is not
  // checked.
  if (!status)
    EXPECT_EQ(status.error().text(), treeStatus.error().text()) << label;
  else
    EXPECT_EQ(json::Encode(decoded), json::Encode(tree)) << label;
}

void ExpectAsTreeBothModes(std::string_view text, const Probe& start = {}) {
  ExpectAsTree(text, json::Mode::kLenient, start, "lenient " + std::string(text));
  ExpectAsTree(text, json::Mode::kStrict, start, "strict " + std::string(text));
}

// Sits on several edges at once: 65535 is the top of uint16_t, the nested n is the lowest int64_t,
// the map keys and raw members are out of order, and the key is in upper case. The pieces join
// into a single line of JSON.
const char* const kFull =
    R"({"name":"g\u00e9n \"1\"\n\/<x>","port":-502,"unit":65535,"ratio":-1.5e-7,"scale":12,"running":false,)"
    R"("tags":["a","",  "é€😀"],"ids":[0,1,65535],"values":{"b":null,"a":2.5,"c":1E+2,"a2":-0.0},)"
    R"("at":"2026-01-02T03:04:05.120+01:00","since":"2026-12-15T11:00:00.356Z",)"
    R"("key":"0B7F5D4E-3C2A-4F1E-9D8C-7B6A5F4E3D2C","inner":{"n":-9223372036854775808,"label":"l"},)"
    R"("parts":[{"n":1},{"n":2,"label":"two"},{}],"extra":{"z":[1,2.50,"\u003c"],"a":null}})";

TEST(JSONDirectDecodeTest, WellFormedTextIsDecodedDirectlyAsTheTreeDoes) {
  const std::string cases[] = {
      kFull,
      " \t\r\n{ \"name\" : \"spaced\" , \"port\" : 7 } \n",
      "{}",
      "null",
      R"({"name":null,"port":null,"ratio":null,"tags":null,"values":null,"at":null,"inner":null,"extra":null})",
      R"({"ratio":-0,"scale":-0})",                        // an integer -0 is a plain zero
      R"({"scale":100000000000000000000})",                 // beyond 64 bits: a float
      R"({"scale":-9223372036854775809})",
      R"({"scale":18446744073709551615,"ratio":0.1})",
      R"({"port":-2147483648,"unit":0})",
      R"({"values":{"k":1,"k":null,"j":2}})",               // a repeated map key: the last counts
      R"({"values":{"z":1,"a":2,"m":3}})",
      R"({"tags":[],"ids":[],"values":{},"parts":[]})",
      R"({"unknown":{"deep":[1,{"x":[true,false,null,"s\"\\"]}],"n":-1.5e300},"name":"after"})",
      R"({"inner":{"n":1,"other":[]},"extra":[3, 1]})",
      R"({"extra":"text","name":"\u0000\u001f\u007f\u07ff\uffff"})",
  };
  for (const auto& text : cases) {
    for (json::Mode mode : {json::Mode::kLenient, json::Mode::kStrict}) {
      ExpectAsTree(text, mode, Filled(), text);
      // Strict mode refuses these texts for their unknown members, so no direct success can be
      // expected. The choice is made by searching the whole text, so a new case with either word
      // anywhere in it, even inside a value, also skips the check below.
      if (mode == json::Mode::kStrict && text.find("unknown") != std::string::npos) continue;
      if (mode == json::Mode::kStrict && text.find("other") != std::string::npos) continue;
      Probe p = Filled();
      // The comparison above would still hold if Decode handed the text to the tree, so the direct
      // reader is called by itself to show that it managed alone.
      EXPECT_TRUE(json::internal::DecodeDirect(text, p, mode)) << "not decoded directly: " << text;
    }
  }

  Probe p;
  // Starts from an empty record, so the values checked below can only come from the text.
  ASSERT_TRUE(json::internal::DecodeDirect(std::string_view(kFull), p, json::Mode::kStrict));
  EXPECT_EQ(p.Name, "gén \"1\"\n/<x>");
  EXPECT_EQ(p.Unit, 65535);
  EXPECT_EQ(p.Values.size(), 4u);
  // A null map value keeps its key, with an empty optional; it is one of the four entries counted
  // above.
  EXPECT_FALSE(p.Values["b"].has_value());
  EXPECT_EQ(p.Key.String(), "0b7f5d4e-3c2a-4f1e-9d8c-7b6a5f4e3d2c");
  EXPECT_EQ(p.Inner.N, std::numeric_limits<int64_t>::min());
  // The empty object at the end of the list still counts as an element.
  EXPECT_EQ(p.Parts.size(), 3u);
  EXPECT_EQ(p.Extra.text, R"({"a":null,"z":[1,2.5,"\u003c"]})") << "raw members are rewritten canonically";
}

// Texts the direct reader gives up on: malformed JSON, values the record
// refuses, and the rare forms it leaves to the tree (some of which the tree
// accepts). Each ends exactly as the tree-based reading does.
TEST(JSONDirectDecodeTest, EverythingElseEndsAsTheTreeDoes) {
  // Two hundred nested arrays, placed under an unknown member below: lenient reading has to get
  // past them to reach the name, while strict reading refuses the member itself.
  const std::string deep = std::string(200, '[') + std::string(200, ']');
  // The entry built with an explicit length of 13 keeps its trailing NUL: {"name":"a"} takes 12
  // bytes, and without the length the string would end there.
  const std::string cases[] = {
      // malformed
      "", "   ", "{", "}", R"({"name":"a")", R"({"name":"a",})", R"({"name" "a"})", R"({name:"a"})",
      R"({'name':"a"})", R"({"port":01})", R"({"port":1.})", R"({"port":-})", R"({"port":.5})", R"({"port":+1})",
      R"({"ratio":1e})", R"({"ratio":1e+})", R"({"ratio":1e400})", R"({"unknown":-1e400})", R"({"ratio":nul})",
      R"({"running":tru})", R"({"running":truex})", R"({"tags":["a",]})", R"({"tags":["a" "b"]})",
      "{\"name\":\"a\nb\"}", "{\"name\":\"\x01\"}", "{\"name\":\"\xff\"}", "{\"name\":\"\xc0\xaf\"}",
      "{\"name\":\"\xed\xa0\x80\"}", R"({"name":"\x"})", R"({"name":"\u12"})", R"({"name":"\ud800"})",
      R"({"name":"\udc00x"})", R"({"name":"a"} {"name":"b"})", R"({"name":"a"}x)", R"({"name":"a"},)",
      std::string("{\"name\":\"a\"}\0", 13), "nul", "[]x",
      // valid JSON the record refuses
      R"({"port":"502"})", R"({"port":1.5})", R"({"port":1e2})", R"({"port":2147483648})", R"({"port":-2147483649})",
      R"({"unit":65536})", R"({"unit":-1})", R"({"ratio":"x"})", R"({"running":1})", R"({"tags":"a"})",
      R"({"tags":["a",1]})", R"({"ids":[1,-1]})", R"({"values":[]})", R"({"values":{"a":"1"}})",
      R"({"at":"not a time"})", R"({"at":5})", R"({"key":"0b7f5d4e3c2a4f1e9d8c7b6a5f4e3d2c"})", R"({"key":7})",
      R"({"inner":[]})", R"({"inner":{"n":1.0}})", R"({"parts":[{"n":"x"}]})", "[]", "5", R"("text")",
      R"({"name":"a","name":1})", R"({"port":"x","port":1})", R"({"port":1,"port":"x"})",
      R"({"inner":{"n":5},"inner":null})", R"({"inner":{"n":5},"inner":{}})", R"({"tags":["x"],"tags":null})",
      R"({"NAME":"upper","Port":7})", R"({"name":"exact","Name":"folded"})", R"({"Name":"folded","name":"exact"})",
      R"({"other":1})", R"({"inner":{"n":1,"other":[]}})",
      // left to the tree, which accepts them
      "\xEF\xBB\xBF{\"name\":\"bom\"}", R"({"name":"\ud83d\ude00"})", R"({"n\u0061me":"escaped key"})",
      R"({"at":"2026-01-02T03:04:05\u005a"})", "{\"unknown\":" + deep + ",\"name\":\"deep\"}",
  };
  for (const auto& text : cases) {
    ExpectAsTreeBothModes(text, Filled());
    // Asked in strict mode alone, because a text such as {"other":1} is refused there but is
    // acceptable to a lenient reader.
    Probe p = Filled();
    EXPECT_FALSE(json::internal::DecodeDirect(text, p, json::Mode::kStrict)) << "decoded directly: " << text;
  }

  // A few of the texts the callers see, unchanged.
  Probe p;
  EXPECT_EQ(json::Decode(R"({"port":1.5})", p).error().text(),
            R"(json: cannot decode number 1.5 into integer field "port")");
  EXPECT_EQ(json::DecodeStrict(R"({"name":"a","other":1})", p).error().text(), R"(json: unknown field "other")");
  EXPECT_EQ(json::Decode(R"({"unit":65536})", p).error().text(),
            R"(json: cannot decode number 65536 into integer in range field "unit")");
  Probe kept = Filled();
  // Applying the two members in turn would leave N at 5 from the first, since an empty object
  // changes nothing. The expected 3 is the value Filled() put there.
  ASSERT_TRUE(json::Decode(R"({"inner":{"n":5},"inner":{}})", kept));
  EXPECT_EQ(kept.Inner.N, 3) << "a member named twice counts once, its last time; the record is put back first";
  // The first port has the wrong type, yet the text is accepted because the later one replaces it.
  ASSERT_TRUE(json::Decode(R"({"port":"x","port":1})", kept));
  EXPECT_EQ(kept.Port, 1);
}

// Random damage to a valid text: whatever comes of it, the direct decoder
// and the tree-based reading agree.
TEST(JSONDirectDecodeTest, DamagedTextsEndAsTheTreeDoes) {
  const std::string base = kFull;
  static constexpr char kBytes[] = "{}[]\",:0123456789-+.eEtrufalsn \\/u\x80\xbf\xc3\xff\x01";
  const std::string alphabet = std::string(kBytes, sizeof kBytes);  // the closing NUL too
  // The fixed seed repeats the same damage on each run with a given standard library. The
  // distribution's algorithm is left to the implementation, so another library may produce other
  // texts.
  std::mt19937 rng(20261216);
  // Gives an index from 0 to n - 1. n must not be 0, because n - 1 would wrap round to the largest
  // size_t.
  auto pick = [&](size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng); };
  int accepted = 0;
  for (int round = 0; round < 3000; ++round) {
    std::string text = base;
    const int edits = 1 + static_cast<int>(pick(3));
    // An erase or a cut at position 0 can empty the text, and pick(text.size()) would then be
    // called with 0.
    for (int e = 0; e < edits && !text.empty(); ++e) {
      const size_t at = pick(text.size());
      switch (pick(5)) {
        case 0: text.erase(at, 1); break;
        case 1: text.insert(at, 1, alphabet[pick(alphabet.size())]); break;
        case 2: text[at] = alphabet[pick(alphabet.size())]; break;
        // Copies a piece of 1 to 12 bytes to another place, which can repeat members or brackets;
        // substr shortens the piece at the end of the text.
        case 3: text.insert(at, text.substr(pick(text.size()), 1 + pick(12))); break;
        default: text.resize(at); break;
      }
    }
    for (json::Mode mode : {json::Mode::kLenient, json::Mode::kStrict}) {
      ExpectAsTree(text, mode, Filled(), "round " + std::to_string(round) + ": " + text);
      // A fresh record is enough here, since this decode just counts acceptances. A text valid in
      // both modes counts twice, out of at most 6000.
      Probe p;
      if (json::Decode(text, p, mode)) ++accepted;
    }
    // Stops at the first round that fails, so the log shows one damaged text instead of thousands.
    if (HasFailure()) break;
  }
  // If nearly all texts were refused, the rounds would compare little but error messages.
  EXPECT_GT(accepted, 100) << "the damage should leave some texts valid";
}

}  // namespace
}  // namespace sc
