// The machine's time zone from Windows: the dynamic zone's rules for the
// year of the instant, applied by the system itself.
#include <windows.h>

#include <mutex>
#include <optional>

#include "base/local_zone_windows.h"

namespace sc {

namespace {

// 100-nanosecond ticks between 1601-01-01 (FILETIME's epoch) and 1970-01-01.
constexpr int64_t kEpochTicks = 116444736000000000;
constexpr int64_t kTicksPerSecond = 10000000;

std::mutex gRulesMu;
// Empty means that LocalZone asks Windows for the machine's own rules.
std::optional<TIME_ZONE_INFORMATION> gRules;  // guarded by gRulesMu

// The first call only measures. With a length of -1 the count includes the terminating zero, so 1
// means an empty text and 0 a failed conversion; both give an empty string.
std::string Utf8(const wchar_t* text) {
  const int n = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  if (n <= 1) return {};
  std::string out(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), n, nullptr, nullptr);
  out.pop_back();  // the terminating zero
  return out;
}

// Shifts the instant to FILETIME's epoch: Unix second 0 becomes 116444736000000000 ticks. Instants
// before 1601, or ones the system refuses, give nullopt, and the callers then fall back.
std::optional<SYSTEMTIME> ToSystemTime(const Time& t) {
  const int64_t ticks = t.UnixSeconds() * kTicksPerSecond + t.Nanosecond() / 100 + kEpochTicks;
  if (t.UnixSeconds() < -kEpochTicks / kTicksPerSecond || ticks < 0) return std::nullopt;
  FILETIME ft{static_cast<DWORD>(ticks), static_cast<DWORD>(static_cast<uint64_t>(ticks) >> 32)};
  SYSTEMTIME st;
  if (!FileTimeToSystemTime(&ft, &st)) return std::nullopt;
  return st;
}

// The way back from ToSystemTime, so that two calendar times can be subtracted as plain numbers.
std::optional<int64_t> Ticks(const SYSTEMTIME& st) {
  FILETIME ft;
  if (!SystemTimeToFileTime(&st, &ft)) return std::nullopt;
  return static_cast<int64_t>((static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime);
}

}  // namespace

// Lets Windows convert the instant, then takes the offset as local minus UTC. The biases are
// minutes to add to local time to reach UTC, hence the minus sign: a Bias of -60 with a
// StandardBias of 0 gives 3600 seconds. Whenever a conversion fails, the standard name and offset
// are returned.
Zone ZoneFromRules(const TIME_ZONE_INFORMATION& rules, const Time& t) {
  Zone standard{Utf8(rules.StandardName), static_cast<int32_t>(-(rules.Bias + rules.StandardBias) * 60)};
  const auto utc = ToSystemTime(t);
  SYSTEMTIME local;
  if (!utc || !SystemTimeToTzSpecificLocalTime(&rules, &*utc, &local)) return standard;
  const auto utcTicks = Ticks(*utc);
  const auto localTicks = Ticks(local);
  if (!utcTicks || !localTicks) return standard;
  const auto offset = static_cast<int32_t>((*localTicks - *utcTicks) / kTicksPerSecond);
  // The conversion does not say which half of the year it applied, so the offset decides the name.
  // A month of 0 marks rules without daylight time, and with equal biases the offset could not
  // tell the two apart; both cases keep the standard name.
  const bool daylight = rules.DaylightDate.wMonth != 0 && rules.DaylightBias != rules.StandardBias &&
                        offset == -(rules.Bias + rules.DaylightBias) * 60;
  return {daylight ? Utf8(rules.DaylightName) : std::move(standard.name), offset};
}

void SetLocalZoneRulesForTesting(const TIME_ZONE_INFORMATION* rules) {
  std::lock_guard lock(gRulesMu);
  if (rules) gRules = *rules;
  else gRules.reset();
}

Zone LocalZone(const Time& t) {
  {
    std::lock_guard lock(gRulesMu);
    if (gRules) return ZoneFromRules(*gRules, t);
  }
  DYNAMIC_TIME_ZONE_INFORMATION dynamic{};
  if (GetDynamicTimeZoneInformation(&dynamic) == TIME_ZONE_ID_INVALID) return {"UTC", 0};
  TIME_ZONE_INFORMATION rules{};
  const auto utc = ToSystemTime(t);
  // Rules are looked up by the instant's UTC year, since a zone's rules can differ from year to
  // year. When that fails, the zone's general rules are copied field by field.
  if (!utc || !GetTimeZoneInformationForYear(utc->wYear, &dynamic, &rules)) {
    rules.Bias = dynamic.Bias;
    rules.StandardBias = dynamic.StandardBias;
    rules.DaylightBias = dynamic.DaylightBias;
    rules.StandardDate = dynamic.StandardDate;
    rules.DaylightDate = dynamic.DaylightDate;
    std::copy(std::begin(dynamic.StandardName), std::end(dynamic.StandardName), rules.StandardName);
    std::copy(std::begin(dynamic.DaylightName), std::end(dynamic.DaylightName), rules.DaylightName);
  }
  // "Automatically adjust clock for daylight saving time" switched off.
  if (dynamic.DynamicDaylightTimeDisabled) rules.DaylightDate.wMonth = 0;
  return ZoneFromRules(rules, t);
}

}  // namespace sc
