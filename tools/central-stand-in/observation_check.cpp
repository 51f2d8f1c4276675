/*
 * Decides whether one received observation is acceptable and, if not, which refusal text to
 * answer. CheckObservation first runs Shape over the outer object and its "data" object, driven by
 * tables of Member entries. Only when both pass does it check values, and those checks rely on it:
 * they index members and dereference parsed times without testing again. The first failed check
 * decides the text, so the order of the checks is part of the behaviour. ParseTime serves both
 * stages, as a form test in Shape and for comparing times afterwards.
 */
#include "observation_check.h"

#include <cmath>
#include <ctime>
#include <regex>
#include <set>

namespace standin {

namespace {

const std::set<std::string> kErrorCodes = {"configuration_invalid", "not_commissioned", "read_failed",
                                           "protocol_error",        "firmware_mismatch", "decode_error",
                                           "clock_unsynchronized"};

enum class Need { kRequired, kOptional, kForbidden };

// kTime is a string on the wire like kString, but Shape also requires that ParseTime accepts it.
enum class Type { kString, kInt, kBool, kObject, kArray, kTime };

struct Member {
  const char* key;
  Type type;
  Need need;
  bool nonEmptyWhenPresent;  // omitted when empty: present means not empty
};

bool HasType(const Json& v, Type t) {
  switch (t) {
    case Type::kString:
    case Type::kTime:
      return v.is_string();
    case Type::kInt:
      // True for signed and unsigned integers alike, but not for a float such as 1.0.
      return v.is_number_integer();
    case Type::kBool:
      return v.is_boolean();
    case Type::kObject:
      return v.is_object();
    case Type::kArray:
      return v.is_array();
  }
  return false;
}

// Empty means the zero value of the type: "", [], {}, 0, false or null. A float is never empty.
bool Empty(const Json& v) {
  if (v.is_string()) return v.get_ref<const std::string&>().empty();
  if (v.is_array() || v.is_object()) return v.empty();
  if (v.is_number_integer()) return v.get<int64_t>() == 0;
  if (v.is_boolean()) return !v.get<bool>();
  return v.is_null();
}

// Every member known, of its type, and present as the encoding rules say.
bool Shape(const Json& obj, std::initializer_list<Member> members) {
  // Two passes: the first refuses keys that the table does not list, the second walks the table
  // for missing, forbidden, mistyped or empty members. A new member on the wire therefore needs a
  // table entry before it is accepted.
  if (!obj.is_object()) return false;
  for (const auto& [key, value] : obj.items()) {
    bool known = false;
    for (const Member& m : members)
      if (key == m.key) known = true;
    if (!known) return false;
  }
  for (const Member& m : members) {
    const auto it = obj.find(m.key);
    if (it == obj.end()) {
      if (m.need == Need::kRequired) return false;
      // Absent and not required, so there is no value for the checks below to look at.
      continue;
    }
    if (m.need == Need::kForbidden) return false;
    if (!HasType(*it, m.type)) return false;
    if (m.nonEmptyWhenPresent && Empty(*it)) return false;
    // The type check above has already proved this a string, so get cannot throw here.
    if (m.type == Type::kTime && !ParseTime(it->get<std::string>())) return false;
  }
  return true;
}

}  // namespace

std::optional<long double> ParseTime(const std::string& text) {
  // Static, so the expression is compiled once. It fixes the digit counts, which keeps the stoi
  // calls below from failing, and it demands a capital T and either Z or a numeric offset.
  static const std::regex form(R"(^(\d{4})-(\d{2})-(\d{2})T(\d{2}):(\d{2}):(\d{2})(\.\d{1,9})?(Z|[+-]\d{2}:\d{2})$)");
  std::smatch m;
  if (!std::regex_match(text, m, form)) return std::nullopt;
  std::tm tm{};
  // std::tm counts years from 1900 and months from 0, so 2026-01 becomes 126 and 0.
  tm.tm_year = std::stoi(m[1]) - 1900;
  tm.tm_mon = std::stoi(m[2]) - 1;
  tm.tm_mday = std::stoi(m[3]);
  tm.tm_hour = std::stoi(m[4]);
  tm.tm_min = std::stoi(m[5]);
  tm.tm_sec = std::stoi(m[6]);
  // The pattern only guarantees digits, so the ranges are checked here. Second 60 is let through
  // for leap seconds; timegm carries it into the next minute.
  if (tm.tm_mon > 11 || tm.tm_mday < 1 || tm.tm_mday > 31 || tm.tm_hour > 23 || tm.tm_min > 59 || tm.tm_sec > 60)
    return std::nullopt;
  long double ns = static_cast<long double>(timegm(&tm)) * 1e9L;
  // The group includes its dot: ".5" becomes "0.5" and adds 500,000,000 ns.
  if (m[7].matched) ns += std::stold("0" + m[7].str()) * 1e9L;
  const std::string zone = m[8];
  if (zone != "Z") {
    const int offset = (std::stoi(zone.substr(1, 2)) * 60 + std::stoi(zone.substr(4, 2))) * 60;
    // Local time is ahead of UTC for a '+' offset, so the offset is subtracted:
    // "1970-01-01T01:00:00+01:00" gives 3600 s minus 3600 s, which is 0.
    ns -= (zone[0] == '+' ? 1 : -1) * static_cast<long double>(offset) * 1e9L;
  }
  return ns;
}

std::optional<std::string> CheckObservation(const Json& o) {
  // The && matters: the first Shape proves that "data" exists and is an object before o["data"] is
  // read, since indexing a const Json with a missing key is undefined.
  const bool shaped =
      Shape(o, {{"id", Type::kString, Need::kRequired, false},
                {"collector_id", Type::kString, Need::kRequired, false},
                {"config_revision", Type::kInt, Need::kRequired, false},
                {"acquisition_sequence", Type::kInt, Need::kRequired, false},
                {"acquisition_started_at", Type::kTime, Need::kOptional, false},
                {"acquired_at", Type::kTime, Need::kRequired, false},
                {"observed_at", Type::kTime, Need::kForbidden, false},
                {"clock_synchronized", Type::kBool, Need::kRequired, false},
                {"complete", Type::kBool, Need::kRequired, false},
                {"error_code", Type::kString, Need::kOptional, true},
                {"data", Type::kObject, Need::kRequired, false}}) &&
      Shape(o["data"], {{"device_id", Type::kString, Need::kRequired, false},
                        {"device_name", Type::kString, Need::kRequired, false},
                        {"profile_id", Type::kString, Need::kOptional, true},
                        {"reported_application_version", Type::kInt, Need::kOptional, false},
                        {"online", Type::kBool, Need::kRequired, false},
                        {"running", Type::kBool, Need::kRequired, false},
                        {"status", Type::kString, Need::kRequired, false},
                        {"alarm_count", Type::kInt, Need::kRequired, false},
                        {"alarms", Type::kArray, Need::kRequired, false},
                        {"alarm_state_complete", Type::kBool, Need::kOptional, false},
                        {"raw_alarm_ids", Type::kArray, Need::kOptional, true},
                        {"alarm_flags", Type::kArray, Need::kOptional, true},
                        {"metrics", Type::kObject, Need::kRequired, false}});
  if (!shaped) return "invalid sample encoding";

  // Lowercase only, with version digit 4 and variant digit 8, 9, a or b, as in a random UUID.
  static const std::regex uuid(R"(^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$)");
  if (!std::regex_match(o["id"].get<std::string>(), uuid)) return "invalid sample ID";
  if (o["collector_id"].get<std::string>().empty()) return "invalid collector ID";
  if (o["config_revision"].get<int64_t>() < 1) return "invalid acquisition time or revision";
  if (o["acquisition_sequence"].get<int64_t>() < 1) return "batch requires unique positive acquisition_sequence values";
  const auto acquired = ParseTime(o["acquired_at"]);
  // Both times passed ParseTime in Shape, so the dereferences hold. Equal times are accepted; only
  // a start after the end is refused.
  if (o.contains("acquisition_started_at") && *ParseTime(o["acquisition_started_at"]) > *acquired)
    return "invalid acquisition window";
  if (o.contains("error_code") && !kErrorCodes.contains(o["error_code"].get<std::string>()))
    return "unknown acquisition error code";

  const Json& d = o["data"];
  const std::string status = d["status"];
  if (status != "unknown" && status != "running" && status != "stopped") return "invalid generator status";
  if (d["alarm_count"].get<int64_t>() < 0) return "invalid generator sample";
  // Shape checks only that these are arrays, so the element types are checked here.
  for (const auto& a : d["alarms"])
    if (!a.is_string()) return "invalid sample encoding";
  // The JSON parser stores a number as unsigned only when it is a non-negative integer, so -1 and
  // 1.5 are refused along with anything above 16 bits.
  if (d.contains("raw_alarm_ids"))
    for (const auto& a : d["raw_alarm_ids"])
      if (!a.is_number_unsigned() || a.get<uint64_t>() > 65535) return "invalid sample encoding";
  if (d.contains("alarm_flags"))
    for (const auto& a : d["alarm_flags"])
      if (!a.is_string()) return "invalid alarm flag";
  if (d.contains("reported_application_version") && (!d["reported_application_version"].is_number_unsigned() ||
                                                      d["reported_application_version"].get<uint64_t>() > 65535))
    return "invalid sample encoding";
  for (const auto& [name, value] : d["metrics"].items()) {
    // A null metric is accepted as a member without a value; the names themselves are not checked.
    if (value.is_null()) continue;
    if (!value.is_number()) return "invalid sample encoding";
    if (!std::isfinite(value.get<double>())) return "generator metrics must be finite";
  }
  // Only a reading that claims to be complete is held to these conditions; an incomplete one may
  // be offline, unsynchronized or carry an error code.
  if (o["complete"].get<bool>()) {
    if (!o["clock_synchronized"].get<bool>() || !d["online"].get<bool>() || o.contains("error_code") ||
        d.value("alarm_state_complete", false) != true)
      return "complete readings require online, synchronized acquisition and complete alarm state";
  }
  return std::nullopt;
}

}  // namespace standin
