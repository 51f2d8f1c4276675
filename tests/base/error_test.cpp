/*
 * Pins how Error values behave: which identity survives Context and Join, how their text is
 * composed, and how an HTTP status and token are found inside nested errors. Three small
 * functions, with Check calling Quarter and Quarter calling Half, then show the macros handing an
 * error up through Result and Status.
 */
#include "base/error.h"

#include <gtest/gtest.h>

namespace sc {
namespace {

TEST(ErrorTest, IdentitySurvivesWrapAndJoin) {
  const Error sentinel = Error::New("site collector storage limit reached; collection paused");
  const Error other = Error::New("site collector storage limit reached; collection paused");

  const Error wrapped = Error::Context("store observation", sentinel);
  const Error joined = Error::Join({Error::New("disk probe failed"), wrapped});

  EXPECT_TRUE(Is(sentinel, sentinel));
  EXPECT_TRUE(Is(wrapped, sentinel));
  EXPECT_TRUE(Is(joined, sentinel));
  EXPECT_FALSE(Is(other, sentinel)) << "same text is not the same error";
  EXPECT_FALSE(Is(joined, other));
  EXPECT_EQ(wrapped.text(), "store observation: site collector storage limit reached; collection paused");
}

TEST(ErrorTest, JoinListsCausesOnSeparateLinesAndSkipsEmpty) {
  const Error a = Error::New("first");
  const Error b = Error::New("second");
  EXPECT_EQ(Error::Join({a, Error(), b}).text(), "first\nsecond");
  // One cause left after the empty ones are skipped compares equal to the joined result.
  EXPECT_EQ(Error::Join({Error(), a}), a);
  EXPECT_FALSE(Error::Join({Error(), Error()}));
}

TEST(ErrorTest, HTTPStatusAndTokenAreFoundThroughWraps) {
  const Error http = Error::HTTP(401, "central server rejected the request", "secret-token");
  const Error outer = Error::Join({Error::Context("heartbeat", http), Error::New("save failed")});
  EXPECT_EQ(outer.HTTPStatus(), 401);
  EXPECT_EQ(outer.HTTPToken(), "secret-token");
  EXPECT_EQ(outer.text().find("secret-token"), std::string::npos) << "token never appears in the text";
  EXPECT_FALSE(Error::New("plain").HTTPStatus().has_value());
}

Result<int> Half(int v) {
  if (v % 2) return Failf("{} is odd", v);
  return v / 2;
}

Result<int> Quarter(int v) {
  SC_ASSIGN_OR_RETURN(int h, Half(v));
  return Half(h);
}

Status Check(int v) {
  SC_TRY(Quarter(v));
  return Ok();
}

TEST(ErrorTest, PlumbingMacrosReturnTheFirstError) {
  EXPECT_EQ(*Quarter(8), 2);
  // Half(6) gives 3 and the second Half refuses it, so this error is returned directly. Check(5)
  // below fails in the first Half, so its error passes through both macros with its text
  // unchanged.
  EXPECT_EQ(Quarter(6).error().text(), "3 is odd");
  EXPECT_TRUE(Check(4));
  EXPECT_EQ(Check(5).error().text(), "5 is odd");
}

}  // namespace
}  // namespace sc
