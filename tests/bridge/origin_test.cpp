/*
 * Checks which origins the command bridge may be reached at. CheckOrigin returns one of two
 * errors: one for an origin of the wrong shape, the other for a well-formed plain HTTP origin
 * whose host is neither loopback, private nor a listed service name. Check turns the result into a
 * string, empty on success, so one table covers all outcomes.
 */
#include "bridge/origin.h"

#include <gtest/gtest.h>

namespace sc::bridge {
namespace {

std::string Check(std::string_view origin) {
  auto r = CheckOrigin(origin, kDefaultServiceHostNames);
  return r ? std::string() : r.error().text();
}

TEST(OriginTest, Rules) {
  constexpr std::string_view kUnavailable = "independent command bridge unavailable";
  constexpr std::string_view kHTTPS = "command bridge requires HTTPS outside the private service network";
  struct Case {
    const char* origin;
    std::string_view want;
  };
  const Case cases[] = {
      {"https://bridge.example.com", ""},
      {"https://bridge.example.com/", ""},
      {"HTTPS://bridge.example.com:8443", ""},
      {"https://203.0.113.9", ""},
      {"http://127.0.0.1:8080", ""},
      {"http://127.8.9.10", ""},
      {"http://[::1]:8080", ""},
      {"http://[::1]", ""},
      {"http://10.1.2.3", ""},
      {"http://172.16.0.5:80/", ""},
      {"http://192.168.1.20", ""},
      {"http://[fd00::5]:9000", ""},
      {"http://localhost:8080", ""},
      {"http://control-bridge", ""},
      {"http://control-bridge.internal:8080", ""},
      {"http://site-command-bridge/", ""},
      // refused before any connection
      {"http://203.0.113.9", kHTTPS},
      {"http://172.32.0.1", kHTTPS},
      {"http://[2001:db8::1]:80", kHTTPS},
      {"http://bridge.example.com", kHTTPS},
      {"http://localhost.example", kHTTPS},
      {"http://LOCALHOST", kHTTPS},
      {"http://control-bridge.example", kHTTPS},
      {"https://bridge.example.com/api", kUnavailable},
      {"https://bridge.example.com//", kUnavailable},
      {"https://bridge.example.com/?", kUnavailable},
      {"https://bridge.example.com#x", kUnavailable},
      {"https://user@bridge.example.com", kUnavailable},
      {"ftp://bridge.example.com", kUnavailable},
      {"bridge.example.com", kUnavailable},
      {"https://", kUnavailable},
      {"https://:443", kUnavailable},
      {"https:bridge.example.com", kUnavailable},
      {"", kUnavailable},
      {"https://bridge example.com", kUnavailable},
  };
  for (const auto& c : cases) EXPECT_EQ(Check(c.origin), c.want) << c.origin;
}

TEST(OriginTest, ServiceHostNamesAreASetting) {
  const ServiceHostNames mine = {"a.svc", "b.svc", "c.svc"};
  EXPECT_TRUE(CheckOrigin("http://b.svc:8080", mine));
  // The given list replaces the default names, so a host accepted in the table above is refused
  // here.
  EXPECT_FALSE(CheckOrigin("http://control-bridge", mine));
}

}  // namespace
}  // namespace sc::bridge
