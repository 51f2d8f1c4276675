/*
 * Checks ParseURL and ParseIP against literal inputs, the accepted ones part by part and the
 * malformed ones by the absence of a result. The URL cases fix which parts are normalised and how
 * an empty part differs from one that is missing. The address cases run one table through parsing
 * and then through IsLoopback and IsPrivate, which are asked only when the text parsed.
 */
#include "base/url.h"

#include <gtest/gtest.h>

namespace sc {
namespace {

TEST(URLTest, SplitsTheParts) {
  auto u = ParseURL("HTTPS://user:pw@Bridge.example:8443/a/b?x=1#frag");
  ASSERT_TRUE(u) << u.error().text();
  // The scheme is folded to lower case while the host keeps its case.
  EXPECT_EQ(u->scheme, "https");
  EXPECT_TRUE(u->hasUserInfo);
  EXPECT_EQ(u->host, "Bridge.example:8443");
  EXPECT_EQ(u->Hostname(), "Bridge.example");
  EXPECT_EQ(u->Port(), "8443");
  EXPECT_EQ(u->path, "/a/b");
  EXPECT_TRUE(u->hasQuery);
  EXPECT_EQ(u->query, "x=1");
  EXPECT_TRUE(u->hasFragment);
  EXPECT_EQ(u->fragment, "frag");

  auto v6 = ParseURL("http://[::1]:8080/");
  ASSERT_TRUE(v6);
  EXPECT_EQ(v6->Hostname(), "::1");
  EXPECT_EQ(v6->Port(), "8080");
  EXPECT_EQ(v6->path, "/");
  EXPECT_FALSE(v6->hasUserInfo);

  auto bare = ParseURL("https://h?");
  ASSERT_TRUE(bare);
  EXPECT_TRUE(bare->hasQuery) << "an empty query is still a query";
  EXPECT_EQ(bare->path, "");

  // Without // after the scheme there is no host: the rest goes to opaque.
  auto opaque = ParseURL("https:h");
  ASSERT_TRUE(opaque);
  EXPECT_EQ(opaque->host, "");
  EXPECT_EQ(opaque->opaque, "h");
}

TEST(URLTest, RefusesMalformedText) {
  for (const char* text : {"http://a b/", "http://h:80x/", "http://[::1/", "://h", "http://h\n/", "http://h/%zz",
                           "http://h^/"})
    EXPECT_FALSE(ParseURL(text)) << text;
}

TEST(IPTest, ParsesAndClassifies) {
  struct Case {
    const char* text;
    bool ok, loopback, isPrivate;
  };
  // The 172 rows sit on both edges of the private 172.16/12 range: 172.16 and 172.31 are inside,
  // 172.15 and 172.32 are not. IPv4 addresses mapped into IPv6 are classed like the IPv4 address
  // they carry, and link-local fe80::1 is neither loopback nor private.
  const Case cases[] = {
      {"127.0.0.1", true, true, false},    {"127.255.0.9", true, true, false},
      {"::1", true, true, false},          {"::ffff:127.0.0.1", true, true, false},
      {"10.1.2.3", true, false, true},     {"172.16.0.1", true, false, true},
      {"172.31.255.255", true, false, true}, {"172.32.0.1", true, false, false},
      {"172.15.0.1", true, false, false},  {"192.168.4.4", true, false, true},
      {"192.169.0.1", true, false, false}, {"fc00::1", true, false, true},
      {"fdab:1::5", true, false, true},    {"fe80::1", true, false, false},
      {"8.8.8.8", true, false, false},     {"2001:db8::1", true, false, false},
      {"1:2:3:4:5:6:7:8", true, false, false}, {"::ffff:10.0.0.1", true, false, true},
      {"010.0.0.1", false, false, false},  {"256.0.0.1", false, false, false},
      {"1.2.3", false, false, false},      {"1:2:3:4:5:6:7:8:9", false, false, false},
      {"1:2:3:4::5:6:7:8", false, false, false}, {"1:::2", false, false, false},
      {"fe80::1%eth0", false, false, false}, {"localhost", false, false, false},
      {"", false, false, false},
  };
  for (const auto& c : cases) {
    auto ip = ParseIP(c.text);
    ASSERT_EQ(ip.has_value(), c.ok) << c.text;
    if (!ip) continue;
    EXPECT_EQ(ip->IsLoopback(), c.loopback) << c.text;
    EXPECT_EQ(ip->IsPrivate(), c.isPrivate) << c.text;
  }
  auto v6 = ParseIP("2001:db8::ff00:42:8329");
  ASSERT_TRUE(v6);
  // Five groups are written, so :: stands for three zero groups, the six zero bytes after 0xb8.
  const std::array<uint8_t, 16> want{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0xff, 0x00, 0x00, 0x42, 0x83, 0x29};
  EXPECT_EQ(v6->bytes, want);
}

}  // namespace
}  // namespace sc
