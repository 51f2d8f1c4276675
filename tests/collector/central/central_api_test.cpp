// The pure half of the central link: origins, response decoding and server
// errors.
#include "collector/central/central_api.h"

#include <gtest/gtest.h>

namespace sc {
namespace {

// Checks the central link's functions that need no server: serverURL, decodeResponse,
// centralHTTPError and centralErrorReason. The tests are tables of inputs with the expected value,
// error or message, run in a loop that names the failing input. Decoded is a small destination
// record for the decoder, tied to its JSON keys by the Fields specialisation that follows it. No
// state is shared between the tests.
struct Decoded {
  int A = 0;
  std::string B;
};

}  // namespace
}  // namespace sc

// The specialisation has to stand outside the unnamed namespace, because a template can only be
// specialised in a namespace that encloses it, and it has to come before the first decode into
// Decoded.
template <>
struct sc::json::Fields<sc::Decoded> {
  static constexpr auto list = std::make_tuple(Field("a", &sc::Decoded::A), Field("b", &sc::Decoded::B));
};

namespace sc {
namespace {

TEST(ServerURLTest, NormalisesBareOrigins) {
  // White space around the origin and one closing slash are dropped and the scheme is lower-cased,
  // while the host keeps its letter case. Plain HTTP is accepted for loopback hosts only:
  // localhost, 127.x.x.x and [::1].
  const std::pair<std::string, std::string> cases[] = {
      {"  https://central.example.com/  ", "https://central.example.com"},
      {"https://central.example.com:8443", "https://central.example.com:8443"},
      {"HTTPS://Central.Example.com/", "https://Central.Example.com"},
      {"http://localhost", "http://localhost"},
      {"http://localhost:9000/", "http://localhost:9000"},
      {"http://127.0.0.1:1", "http://127.0.0.1:1"},
      {"http://127.200.3.4:8080", "http://127.200.3.4:8080"},
      {"http://[::1]:8080/", "http://[::1]:8080"},
      {"https://[2001:db8::1]", "https://[2001:db8::1]"},
      {"\thttps://10.0.0.5\n", "https://10.0.0.5"},
  };
  for (const auto& [in, want] : cases) {
    auto got = serverURL(in);
    ASSERT_TRUE(got) << in << ": " << got.error().text();
    EXPECT_EQ(*got, want) << in;
  }
}

TEST(ServerURLTest, RefusesWhatIsNotAnOrigin) {
  const std::pair<std::string, Error> cases[] = {
      {"", errCentralOrigin},
      {"central.example.com", errCentralOrigin},
      {"https://", errCentralOrigin},
      {"https://central.example.com/api", errCentralOrigin},
      {"https://central.example.com//", errCentralOrigin},
      {"https://central.example.com?x=1", errCentralOrigin},
      {"https://central.example.com/?", errCentralOrigin},
      {"https://central.example.com#top", errCentralOrigin},
      {"https://user:pw@central.example.com", errCentralOrigin},
      {"https://user@central.example.com", errCentralOrigin},
      {"https://central example.com", errCentralOrigin},
      {"https://central.example.com:http", errCentralOrigin},
      {"http://central.example.com", errCentralRequiresHTTPS},
      {"http://localhost.example.com", errCentralRequiresHTTPS},
      {"http://LOCALHOST", errCentralRequiresHTTPS},
      {"http://10.0.0.5:8080", errCentralRequiresHTTPS},
      {"http://128.0.0.1", errCentralRequiresHTTPS},
      {"http://[::2]", errCentralRequiresHTTPS},
      {"ftp://central.example.com", errCentralRequiresHTTPS},
  };
  for (const auto& [in, want] : cases) {
    auto got = serverURL(in);
    ASSERT_FALSE(got) << in << " gave " << *got;
    EXPECT_TRUE(Is(got.error(), want)) << in << ": " << got.error().text();
  }
  EXPECT_EQ(serverURL("https://a/b").error().text(), "enter the central server origin");
  EXPECT_EQ(serverURL("http://example.com").error().text(), "central server requires HTTPS");
}

TEST(DecodeResponseTest, OneValueWithOnlyWhiteSpaceAfterIt) {
  struct Case {
    std::string body;
    Error want;  // none: decodes
  };
  // A complete first value followed by more than white space is trailing data; a missing, cut-off
  // or wrongly typed value is an invalid response. Keys match without regard to case and unknown
  // keys are skipped, as the third row shows. The NUL row passes its length, 8, because the seven
  // characters of JSON would otherwise end the string before the NUL.
  const Case cases[] = {
      {R"({"a":1,"b":"x"})", Error()},
      {"{\"a\":1} \n\t\r ", Error()},
      {R"({"A":1,"unknown":[1,2]})", Error()},
      {R"({"a":1}{"a":2})", errTrailingCentralData},
      {"{\"a\":1} x", errTrailingCentralData},
      {"{\"a\":1} {}", errTrailingCentralData},
      // JSON's whitespace is blank, tab, line feed and carriage return only.
      {"{\"a\":1}\v", errTrailingCentralData},
      {"{\"a\":1} \f", errTrailingCentralData},
      {std::string("{\"a\":1}\0", 8), errTrailingCentralData},
      {"", errInvalidCentralResponse},
      {"   ", errInvalidCentralResponse},
      {R"({"a":1)", errInvalidCentralResponse},
      {R"({"a":"one"})", errInvalidCentralResponse},
      {"[1,2]", errInvalidCentralResponse},
  };
  for (const auto& c : cases) {
    Decoded d;
    // This marker would be lost if a failing decode cleared or replaced the destination before
    // noticing the error.
    d.B = "kept";
    Status st = decodeResponse(c.body, d);
    if (!c.want) {
      ASSERT_TRUE(st) << c.body << ": " << st.error().text();
      EXPECT_EQ(d.A, 1) << c.body;
    } else {
      ASSERT_FALSE(st) << c.body;
      EXPECT_TRUE(Is(st.error(), c.want)) << c.body << ": " << st.error().text();
      EXPECT_EQ(d.B, "kept") << "a failed decode leaves the destination alone";
    }
  }
}

TEST(CentralHTTPErrorTest, OnlyVettedReasonsReachTheText) {
  struct Case {
    std::string body;
    std::string text;
  };
  // One leading "invalid site collector request: " is removed, and what is left has to equal a
  // known reason exactly. A doubled prefix, a missing blank after the colon or "id" for "ID"
  // therefore leaves only the status. Unlike decodeResponse, text after the first value does not
  // matter here.
  const Case cases[] = {
      {R"({"error":"invalid site collector request: invalid sample ID"})",
       "central server returned HTTP 400: invalid sample ID"},
      {R"({"error":"invalid sample ID"})", "central server returned HTTP 400: invalid sample ID"},
      {R"({"Error":"invalid collector ID"})", "central server returned HTTP 400: invalid collector ID"},
      {R"({"error":"invalid site collector request: invalid site collector request: invalid sample ID"})",
       "central server returned HTTP 400"},
      {R"({"error":"database exploded at row 7"})", "central server returned HTTP 400"},
      {R"({"error":"invalid sample id"})", "central server returned HTTP 400"},
      {R"({"error":"invalid site collector request:invalid sample ID"})", "central server returned HTTP 400"},
      {"not json", "central server returned HTTP 400"},
      {"", "central server returned HTTP 400"},
      {R"({"error":"invalid sample ID"} trailing)", "central server returned HTTP 400: invalid sample ID"},
      {R"({"error":"choose a shared polling speed on the destination site collector before adding generators"})",
       "central server returned HTTP 400: choose a shared polling speed on the destination site collector before "
       "adding generators"},
  };
  for (const auto& c : cases) {
    // The token is kept in the error for callers to compare but does not appear in the message,
    // which the exact text comparison confirms.
    const Error err = centralHTTPError(400, c.body, "token-1");
    EXPECT_EQ(err.text(), c.text) << c.body;
    EXPECT_EQ(err.HTTPStatus(), 400);
    EXPECT_EQ(err.HTTPToken(), "token-1");
  }
  // The reason can be read back without the status in front of it, and is empty when the answer
  // gave no known one.
  EXPECT_EQ(centralErrorReason(centralHTTPError(409, R"({"error":"invalid alarm flag"})", "")), "invalid alarm flag");
  EXPECT_EQ(centralErrorReason(centralHTTPError(409, "{}", "")), "");
}

TEST(CentralHTTPErrorTest, TheExplanationIsReadFromTheFirst4096BytesOnly) {
  const std::string text = R"({"error":"invalid sample ID"})";
  // Leading white space pushes the value's end to exactly the bound, then
  // one byte past it.
  const std::string fits = std::string(4096 - text.size(), ' ') + text;
  const std::string over = " " + fits;
  EXPECT_EQ(centralHTTPError(400, fits, "").text(), "central server returned HTTP 400: invalid sample ID");
  EXPECT_EQ(centralHTTPError(400, over, "").text(), "central server returned HTTP 400");
}

}  // namespace
}  // namespace sc
