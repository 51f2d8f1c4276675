#include "exchange.h"

#include <cctype>

namespace standin {

std::string_view ListenerName(Listener l) {
  switch (l) {
    case Listener::kHTTP:
      return "http";
    case Listener::kHTTPS:
      return "https";
    case Listener::kAdmin:
      return "admin";
  }
  return "?";
}

std::string Exchange::Header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (EqualFold(k, name)) return v;
  return {};
}

bool Exchange::HasHeader(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (EqualFold(k, name)) return true;
  return false;
}

Reply JSONReply(int status, const Json& value) {
  Reply r;
  r.status = status;
  r.body = value.dump();
  r.Header("Content-Type", "application/json");
  return r;
}

Reply ErrorReply(int status, std::string_view text) { return JSONReply(status, Json{{"error", std::string(text)}}); }

Reply EmptyReply(int status) {
  Reply r;
  r.status = status;
  return r;
}

namespace {

// An incomplete or non-hex escape is kept as it stands: "%41" becomes "A", while "%4" and "%zz"
// pass through unchanged.
std::string Unescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out.push_back(' ');
    } else if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
               std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      out.push_back(static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16)));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

}  // namespace

void SplitTarget(const std::string& target, std::string& path, std::map<std::string, std::string>& query) {
  const auto q = target.find('?');
  // Without a '?', q is npos and substr takes the whole target; query is then left untouched.
  path = target.substr(0, q);
  if (q == std::string::npos) return;
  std::string_view rest(target);
  rest.remove_prefix(q + 1);
  while (!rest.empty()) {
    const auto amp = rest.find('&');
    const std::string_view pair = rest.substr(0, amp);
    const auto eq = pair.find('=');
    // Decoding after the split keeps an escaped "%26" inside its value. emplace keeps the first of
    // duplicate keys, so "a=1&a=2" stores "1"; a key without '=' gets an empty value.
    if (!pair.empty())
      query.emplace(Unescape(pair.substr(0, eq)), eq == std::string_view::npos ? "" : Unescape(pair.substr(eq + 1)));
    if (amp == std::string_view::npos) break;
    rest.remove_prefix(amp + 1);
  }
}

}  // namespace standin
