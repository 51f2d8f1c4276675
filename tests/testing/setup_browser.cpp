/*
 * Plays the browser's part over raw HTTP requests to the local collector. Open must succeed first:
 * it takes the session cookie from the response head and the nonce from the page, and the later
 * requests send these back.
 */
#include "testing/setup_browser.h"

#include <regex>

namespace sc::testing {

namespace {

std::string Host(int port) { return "127.0.0.1:" + std::to_string(port); }

}  // namespace

bool SetupBrowser::Open() {
  auto page = SendRaw(port, "GET / HTTP/1.1\r\nHost: " + Host(port) + "\r\nConnection: close\r\n\r\n");
  static const std::regex setCookie(R"(Set-Cookie: site_session=([0-9a-f]{64});)");
  // The delimiter "re" is needed because the pattern itself contains a parenthesis followed by a
  // quote, which would end a plain raw string.
  static const std::regex meta(R"re(<meta name="csrf-token" content="([0-9a-f]{64})">)re");
  std::smatch m;
  if (!std::regex_search(page.head, m, setCookie)) return false;
  cookie = m[1];
  // On failure here the new cookie is already stored while the nonce is still the old one.
  if (!std::regex_search(page.body, m, meta)) return false;
  nonce = m[1];
  return true;
}

// Sends cookie and nonce together with an Origin equal to the Host, as a page of the same site
// would. Content-Length counts the bytes of `body`.
RawResponse SetupBrowser::Post(const std::string& path, const std::string& body) const {
  const std::string host = Host(port);
  return SendRaw(port,
                 "POST " + path + " HTTP/1.1\r\nHost: " + host + "\r\nOrigin: http://" + host +
                     "\r\nCookie: site_session=" + cookie + "\r\nX-CSRF-Token: " + nonce +
                     "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                     "\r\nConnection: close\r\n\r\n" + body,
                 30000);
}

nlohmann::json SetupBrowser::Status() const {
  auto r = SendRaw(port, "GET /status HTTP/1.1\r\nHost: " + Host(port) + "\r\nCookie: site_session=" + cookie +
                             "\r\nConnection: close\r\n\r\n");
  // The last argument keeps a body that is not JSON from throwing.
  return r.status == 200 ? nlohmann::json::parse(r.body, nullptr, false) : nlohmann::json();
}

}  // namespace sc::testing
