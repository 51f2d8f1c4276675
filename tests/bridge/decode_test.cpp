/*
 * Runs the strict decoder and the yes/no acknowledgement check on literal JSON and compares the
 * error text. Decode must take exactly one value, match member names without regard to case and
 * refuse undeclared members at the top level or nested deeper. requireFlag is stricter, since its
 * body must hold one exactly spelled member that is true. Both report through Text, where an empty
 * string stands for success.
 */
#include "bridge/decode.h"

#include <map>

#include <gtest/gtest.h>

#include "bridge/agent.h"
#include "bridge/dispatch.h"
#include "testing/control_fixtures.h"

namespace sc::bridge {
namespace {

std::string Text(const sc::Status& st) { return st ? std::string() : st.error().text(); }

TEST(DecodeTest, OneValueOnlyUnknownMembersRefusedKeysWithoutLetterCase) {
  AgentRequest r;
  // The blank in front and the CR, LF and tab behind are part of the input, because only
  // whitespace may surround the value.
  ASSERT_EQ(Text(Decode(R"( {"Version":1,"SOURCE_ID":"7d3e5f71-2a4b-4c6d-8e0f-1a2b3c4d5e6f"} )"
                        "\r\n\t",
                        r)),
            "");
  EXPECT_EQ(r.Version, 1);
  EXPECT_EQ(r.SourceID.String(), "7d3e5f71-2a4b-4c6d-8e0f-1a2b3c4d5e6f");
  EXPECT_TRUE(r.InstallationID.IsNil()) << "absent UUID";

  struct Case {
    const char* text;
    std::string want;  // empty: any JSON reader error
  };
  // The first four texts hold a complete object followed by something else. Even a lone extra
  // brace counts as trailing input, not as a syntax error.
  const Case cases[] = {
      {R"({"version":1}{"version":1})", "trailing control input"},
      {R"({"version":1} x)", "trailing control input"},
      {R"({"version":1} 7)", "trailing control input"},
      {R"({"version":1}})", "trailing control input"},
      {R"({"version":1,"extra":true})", "json: unknown field \"extra\""},
      {R"({"version":"1"})", ""},
      {R"({"version":1.5})", ""},
      {R"({"version":1)", ""},
      {"", ""},
      {"   ", ""},
      {R"([1])", ""},
  };
  for (const auto& c : cases) {
    AgentRequest out;
    const std::string got = Text(Decode(c.text, out));
    // Success gives an empty text, which lacks the prefix, so a wrongly accepted input fails here
    // too.
    if (c.want.empty()) {
      EXPECT_TRUE(got.starts_with("json: ")) << c.text << " gave " << got;
    } else {
      EXPECT_EQ(got, c.want) << c.text;
    }
  }
}

TEST(DecodeTest, UnknownMemberAnywhereInAConfigurationAnswer) {
  AgentConfiguration c;
  c.Version = 1;
  // The profile supplies the nested objects that the anchors below search for.
  c.Profile = testing::TestPublisher().SignProfile(testing::MakeControlProfile());
  const std::string good = json::Encode(c);
  AgentConfiguration back;
  ASSERT_EQ(Text(Decode(good, back)), "");
  EXPECT_EQ(back, c);

  // Each text inserts one member the record does not declare right after
  // the anchor, at the top or deep inside.
  const std::pair<std::string, std::string> cases[] = {
      {"{", "\"note\":1,"},
      {"\"binding\":{", "\"comment\":\"\","},
      {"\"settings\":{", "\"serial\":\"x\","},
      {"\"operations\":[{", "\"extra_guard\":true,"},
      {"\"fields\":[{", "\"bit\":3,"},
  };
  for (const auto& [anchor, insert] : cases) {
    std::string text = good;
    const size_t at = text.find(anchor);
    ASSERT_NE(at, std::string::npos) << anchor;
    // The inserted member ends in a comma and relies on a member following it, so the text stays
    // valid JSON and only the unknown name can be refused.
    text.insert(at + anchor.size(), insert);
    AgentConfiguration out;
    const std::string got = Text(Decode(text, out));
    EXPECT_TRUE(got.starts_with("json: unknown field")) << anchor << ": " << got;
  }
}

TEST(RequireFlagTest, ExactlyOneTrueMemberOfTheKey) {
  constexpr std::string_view kMalformed = "independent control acknowledgement is malformed or negative";
  struct Case {
    const char* body;
    std::string_view want;
  };
  // Unlike Decode, a key that differs only in case is refused, as are null, 1 and the string
  // "true".
  const Case cases[] = {
      {R"({"accepted":true})", ""},
      {" {\"accepted\" : true}\n", ""},
      {R"({"accepted":false})", kMalformed},
      {R"({"accepted":null})", kMalformed},
      {R"({"accepted":true,"authorized":true})", kMalformed},
      {R"({"accepted":true}{"accepted":true})", kMalformed},
      {R"({"accepted":true} true)", kMalformed},
      {R"({"authorized":true})", kMalformed},
      {R"({"Accepted":true})", kMalformed},
      {R"({"accepted":"true"})", kMalformed},
      {R"({"accepted":1})", kMalformed},
      {R"({})", kMalformed},
      {R"([true])", kMalformed},
      {R"(true)", kMalformed},
      {"", kMalformed},
  };
  for (const auto& c : cases) EXPECT_EQ(Text(requireFlag(std::string(c.body), "accepted")), c.want) << c.body;

  const Error transport = Error::New("command bridge rejected the request");
  auto st = requireFlag(Result<std::string>(std::unexpected(transport)), "recorded");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), transport) << "the request's error is returned unchanged";
}

}  // namespace
}  // namespace sc::bridge
