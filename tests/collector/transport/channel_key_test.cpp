/*
 * Pins how channelKey turns the host and port of a Settings into one text key, so that different
 * spellings of one endpoint share a key and different ports do not.
 */
#include "collector/transport/channel_key.h"

#include <gtest/gtest.h>

namespace sc {
namespace {

TEST(ChannelKeyTest, NormalisesHost) {
  struct Case {
    std::string host;
    int port;
    std::string key;
  };
  // An IPv6 host goes into brackets, which keeps its colons apart from the one before the port.
  // Names are trimmed and lowercased, and an empty host still gives a key.
  for (const auto& c : std::vector<Case>{
           {"192.168.1.10", 502, "192.168.1.10:502"},
           {"  \tController-7.Site.  \n", 502, "controller-7.site:502"},
           {"gen.example..", 502, "gen.example.:502"},  // only one trailing dot goes
           {"2001:DB8:0:0::1", 502, "[2001:db8::1]:502"},
           {" 0:0:0:0:0:0:0:1 ", 1502, "[::1]:1502"},
           {"fe80::1%eth0", 502, "[fe80::1%eth0]:502"},  // not an address text inet_pton accepts
           {"10.0.0.1.", 502, "10.0.0.1:502"},
           {"", 502, ":502"},
       }) {
    Settings s;
    s.Host = c.host;
    s.Port = c.port;
    EXPECT_EQ(channelKey(s), c.key) << "host '" << c.host << "'";
  }
}

TEST(ChannelKeyTest, SameEndpointSameKey) {
  Settings a, b;
  a.Host = "2001:db8::1";
  b.Host = " 2001:0DB8:0000::0001 ";
  a.Port = b.Port = 502;
  EXPECT_EQ(channelKey(a), channelKey(b));
  b.Port = 503;
  EXPECT_NE(channelKey(a), channelKey(b));
}

}  // namespace
}  // namespace sc
