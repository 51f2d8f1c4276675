// What the stand-in helper does the same on every system: reading the ready
// line and the admin API.
#include <gtest/gtest.h>

#include "testing/http_client.h"
#include "testing/stand_in_process.h"

namespace sc::testing {

namespace {

// The value of "name=VALUE" in the ready line.
std::string Field(const std::string& line, const std::string& name) {
  // The leading space anchors the name at the start of a field. The 2 added below skips that space
  // and the equals sign.
  const auto at = line.find(" " + name + "=");
  if (at == std::string::npos) return {};
  const auto start = at + name.size() + 2;
  // For the last field find gives npos, and the resulting huge count makes substr run to the end
  // of the line.
  return line.substr(start, line.find(' ', start) - start);
}

}  // namespace

bool StandInProcess::TakeReadyLine(std::string line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  if (!line.starts_with("ready")) {
    ADD_FAILURE() << "central-stand-in: " << line;
    return false;
  }
  http_ = Field(line, "http");
  https_ = Field(line, "https");
  admin_ = Field(line, "admin");
  ca_ = Field(line, "ca");
  // The port is what follows the last colon; Admin connects by this number and uses the whole of
  // admin_ only as the Host header.
  adminPort_ = std::stoi(admin_.substr(admin_.rfind(':') + 1));
  return true;
}

StandInProcess::~StandInProcess() {
  // A stand-in that crashed or reported a sanitizer error must not pass
  // unnoticed.
  if (pid_ > 0) {
    EXPECT_EQ(Stop(), 0) << "central-stand-in did not end cleanly";
  }
}

// Builds the HTTP request by hand. A null body sends no Content-Type and a length of 0, while an
// empty object is sent as "{}".
StandInProcess::Json StandInProcess::Admin(const std::string& method, const std::string& path, const Json& body) {
  const std::string text = body.is_null() ? std::string() : body.dump();
  std::string request = method + " " + path + " HTTP/1.1\r\nHost: " + admin_ + "\r\nConnection: close\r\n";
  if (!body.is_null()) request += "Content-Type: application/json\r\n";
  request += "Content-Length: " + std::to_string(text.size()) + "\r\n\r\n" + text;
  const RawResponse r = SendRaw(adminPort_, request, 10000);
  if (!r.ok || r.status != 200) {
    ADD_FAILURE() << "stand-in admin " << method << " " << path << ": " << r.status << " " << r.body;
    return nullptr;
  }
  // With exceptions turned off, a parse error gives a discarded value, which becomes a test
  // failure and null instead of a throw.
  Json v = Json::parse(r.body, nullptr, false);
  if (v.is_discarded()) {
    ADD_FAILURE() << "stand-in admin " << path << ": not JSON";
    return nullptr;
  }
  return v;
}

std::string StandInProcess::IssueCode(const std::string& siteCollectorID) {
  Json body = Json::object();
  if (!siteCollectorID.empty()) body["site_collector_id"] = siteCollectorID;
  Json r = Admin("POST", "/admin/codes", body);
  // A failed call has already been reported by Admin, so the null only needs turning into an empty
  // code.
  return r.is_object() ? r.value("code", "") : "";
}

StandInProcess::Json StandInProcess::SetSite(const Json& site) { return Admin("PUT", "/admin/site", site); }

void StandInProcess::AddRules(const Json& rules) { Admin("POST", "/admin/rules", Json{{"rules", rules}}); }

void StandInProcess::ClearRules() { Admin("DELETE", "/admin/rules"); }

StandInProcess::Json StandInProcess::Received(const std::string& kind) {
  Json r = Admin("GET", "/admin/received?kind=" + kind);
  // A failed call gives an empty array, so callers can still iterate over the result or take its
  // size.
  return r.is_object() ? r["items"] : Json::array();
}

StandInProcess::Json StandInProcess::Stats() { return Admin("GET", "/admin/stats"); }

}  // namespace sc::testing
