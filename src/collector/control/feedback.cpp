/*
 * Reads a controller's registers under a signed profile and turns them into one feedback record or
 * an error. ReadControlFeedback sends the merged requests from planControlReads and keeps the
 * returned words in a map keyed by function and address. Merging loses the field boundaries, so
 * each field's words are then collected again from that map and passed to decodeControlWords. The
 * decoded values gather in a JSON record, which is converted to the result type only after the
 * clock has been checked a second time.
 */
#include "collector/control/feedback.h"

#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>
#include <map>

#include "base/json.h"

namespace sc {

namespace {

constexpr std::string_view kOutsideEncoding = "controller feedback is outside its reviewed encoding";
constexpr uint32_t kMaxSpan = 125;  // registers of one read request (functions 03 and 04)

bool IsMetric(std::string_view name) { return name.starts_with(kMetricFieldPrefix); }

// Trailing NUL bytes cut, then white space at both ends.
std::string_view TrimText(std::string_view s) {
  while (!s.empty() && s.back() == '\0') s.remove_suffix(1);
  // An explicit list keeps the result independent of the C locale.
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// Works out each code point instead of checking only the byte pattern, because the range tests
// below need its value. An empty string passes; decodeControlWords refuses empty text itself.
bool ValidUTF8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    size_t n;
    uint32_t cp;
    if (c < 0x80) {
      n = 1;
      cp = c;
    } else if ((c & 0xE0) == 0xC0) {
      n = 2;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      n = 3;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      n = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    // A sequence cut off by the end of the text fails here, before its missing bytes would be
    // read.
    if (i + n > s.size()) return false;
    for (size_t k = 1; k < n; ++k) {
      const auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      // Each continuation byte adds six bits: C3 A9 starts as 0x03 and becomes 0x03 << 6 | 0x29 =
      // 0xE9.
      cp = cp << 6 | (cc & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
    if ((n == 2 && cp < 0x80) || (n == 3 && cp < 0x800) || (n == 4 && cp < 0x10000) || cp > 0x10FFFF ||
        (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += n;
  }
  return true;
}

Result<ControlValue> Outside() { return Fail(std::string(kOutsideEncoding)); }

}  // namespace

std::vector<controlReadSpan> planControlReads(const ControlFeedbackPlan& plan) {
  std::vector<controlReadSpan> spans;
  spans.reserve(plan.Fields.size());
  for (const ControlFeedbackField& f : plan.Fields) spans.push_back({f.ModbusFunction, f.Address, f.Count});
  // Sorting puts spans that can merge next to each other, so the loop below has to compare only
  // with the last merged one.
  std::sort(spans.begin(), spans.end(), [](const controlReadSpan& a, const controlReadSpan& b) {
    return a.function != b.function ? a.function < b.function : a.address < b.address;
  });
  std::vector<controlReadSpan> merged;
  for (const controlReadSpan& s : spans) {
    if (!merged.empty()) {
      controlReadSpan& last = merged.back();
      // Ends are exclusive and held in 32 bits, since address 65535 with count 1 ends at 65536,
      // which 16 bits cannot hold.
      const uint32_t lastEnd = uint32_t{last.address} + last.count;
      // The larger end wins because a span may lie wholly inside the previous one: address 100
      // count 10 followed by address 102 count 2 still ends at 110.
      const uint32_t end = std::max(lastEnd, uint32_t{s.address} + s.count);
      // Address 100 count 4 and address 104 count 2 touch and become address 100 count 6; a gap of
      // one register starts a new request. So does a merge that would exceed kMaxSpan, in which
      // case overlapping registers are read twice.
      if (s.function == last.function && s.address <= lastEnd && end - last.address <= kMaxSpan) {
        last.count = static_cast<uint16_t>(end - last.address);
        continue;
      }
    }
    merged.push_back(s);
  }
  return merged;
}

Result<ControlValue> decodeControlWords(const std::vector<uint16_t>& w, const ControlFeedbackField& f) {
  // The empty case must be refused here because w[0] is read below without another test.
  if (w.empty() || w.size() != f.Count) return Outside();

  if (f.Encoding == "ascii") {
    std::string bytes;
    bytes.reserve(w.size() * 2);
    for (uint16_t word : w) {
      // The high byte of a register is the earlier character: 0x4142 gives "AB".
      bytes.push_back(static_cast<char>(word >> 8));
      bytes.push_back(static_cast<char>(word & 0xFF));
    }
    const std::string_view text = TrimText(bytes);
    // Trimming removes NULs first and white space second, so "AB" followed by a NUL and a space
    // still holds a NUL and is refused.
    if (text.empty() || text.find('\0') != std::string_view::npos || !ValidUTF8(text)) return Outside();
    return ControlValue(std::string(text));
  }

  if (w.size() > 2) return Outside();
  uint64_t raw = w[0];
  // Words 0x0001 and 0x0002 give 65538, or 131073 with "low_first". Any other WordOrder text
  // counts as high word first.
  if (w.size() == 2) raw = f.WordOrder == "low_first" ? (uint64_t{w[1]} << 16 | w[0]) : (uint64_t{w[0]} << 16 | w[1]);

  const bool metric = IsMetric(f.Name);
  // Invalid markers are compared with the raw unsigned bits, before mask, sign or scale. A
  // one-register marker of all ones therefore matches as 65535, even for int16.
  if (std::find(f.InvalidValues.begin(), f.InvalidValues.end(), raw) != f.InvalidValues.end()) {
    // A measurement may be absent and becomes null in the record; for other fields the same marker
    // fails the whole reading.
    if (metric) return ControlValue(std::monostate{});
    return Outside();
  }

  if (f.Encoding == "bool16" || f.Encoding == "enum16") {
    // Masked bits are not shifted down: raw 0x0015 with mask 0x0004 looks up "4", not "1". A zero
    // mask uses the whole value.
    const uint64_t key = f.Mask == 0 ? raw : (raw & f.Mask);
    auto it = f.Values.find(std::to_string(key));
    if (it == f.Values.end()) return Outside();
    if (f.Encoding == "bool16") {
      if (it->second == "true") return ControlValue(true);
      if (it->second == "false") return ControlValue(false);
      return Outside();
    }
    if (it->second.empty()) return Outside();
    return ControlValue(it->second);
  }

  double number;
  if (f.Encoding == "int16") {
    // The narrowing cast restores the sign: 0xFFF6 becomes -10.
    number = static_cast<int16_t>(static_cast<uint16_t>(raw & 0xFFFF));
  } else if (f.Encoding == "int32") {
    number = static_cast<int32_t>(static_cast<uint32_t>(raw));
  } else if (f.Encoding == "uint16" || f.Encoding == "uint32") {
    number = static_cast<double>(raw);
  } else if (f.Encoding == "float32") {
    // The bits are reinterpreted, not converted: 0x42C80000 is 100.0. NaN and infinity can arise
    // only on this path and are refused below.
    number = std::bit_cast<float>(static_cast<uint32_t>(raw));
  } else {
    return Outside();
  }
  if (!std::isfinite(number)) return Outside();
  if (metric) {
    // Raw 235 with scale 0.1 and offset -5 gives about 18.5. The result is tested again because
    // scaling can overflow a finite number.
    const double value = number * f.Scale + f.Offset;
    if (!std::isfinite(value)) return Outside();
    return ControlValue(value);
  }
  // Scale and offset are not applied to fields that are not measurements. A float 3.0 passes as 3,
  // while 3.5, -1 and anything above the 32-bit signed maximum fail.
  if (number < 0 || std::trunc(number) != number || number > 2147483647.0) return Outside();
  return ControlValue(static_cast<int64_t>(number));
}

Result<ControlFeedback> ReadControlFeedback(const Context& ctx, RegisterReader* reader, std::string_view publisherKey,
                                            Clock* clock, int64_t sequence, const Settings& settings,
                                            const SignedControlProfile& signedProfile) {
  const ControlProfile& profile = signedProfile.Profile;
  // The tests run left to right, so the pointers are checked before use and the signature before
  // the profile's contents are relied on.
  if (!reader || !clock || sequence <= 0 || !signedProfile.Verify(publisherKey) ||
      profile.Provider != kProviderDEIFModbus || !profile.VerifyOperationalOutcomes() ||
      settings.Firmware != profile.Firmware)
    return Fail("independent control feedback profile is unavailable");
  const ControlFeedbackPlan& plan = *profile.Feedback;  // present: the outcomes verified

  const ClockReading started = clock->Now();
  if (!started.Trusted) return Fail("independent acquisition clock is not synchronized");
  // Duration comes from the steady clock, so a step of the wall clock during the reads cannot
  // distort it.
  const SteadyTime steadyStart = SteadyClock::now();

  std::map<controlReadAddress, uint16_t> registers;
  for (const controlReadSpan& span : planControlReads(plan)) {
    auto values = reader->Read(ctx, settings, span.function, span.address, span.count);
    if (!values) return Fail(Error::Wrap("independent control register acquisition is incomplete", values.error()));
    // The loop below indexes span.count values, so an answer of any other length has to stop here.
    if (values->size() != span.count) return Fail("independent control register acquisition is incomplete");
    for (uint16_t i = 0; i < span.count; ++i)
      registers[{span.function, static_cast<uint16_t>(span.address + i)}] = (*values)[i];
  }

  json::Value record = json::Value::object();
  record["at"] = FormatRFC3339(started.At);
  record["sequence"] = sequence;
  record["clock_synchronized"] = true;
  json::Value metrics = json::Value::object();
  json::Value units = json::Value::object();
  json::Value reported = json::Value::array();
  for (const ControlFeedbackField& f : plan.Fields) {
    std::vector<uint16_t> words;
    words.reserve(f.Count);
    for (uint32_t i = 0; i < f.Count; ++i) {
      // Uses find because the index operator would insert 0 for a missing register, and that 0
      // could decode as a real value.
      auto it = registers.find({f.ModbusFunction, static_cast<uint16_t>(f.Address + i)});
      if (it == registers.end()) return Fail("control feedback field is missing");
      words.push_back(it->second);
    }
    SC_ASSIGN_OR_RETURN(ControlValue value, decodeControlWords(words, f));
    const bool decoded = !std::holds_alternative<std::monostate>(value);
    if (IsMetric(f.Name)) {
      const std::string name = f.Name.substr(kMetricFieldPrefix.size());
      // The unit is stored before the value is judged, so an invalid measurement still appears
      // with its unit and a null, but stays out of reported_fields.
      units[name] = f.NativeUnit;
      if (!decoded) {
        metrics[name] = nullptr;
      } else if (const double* number = std::get_if<double>(&value)) {
        metrics[name] = *number;
      } else {
        return Fail("control measurement is not numeric");
      }
    } else if (decoded) {
      std::visit(
          [&](const auto& v) {
            // The compile-time test keeps the empty alternative from being instantiated as a JSON
            // assignment. The field's own name becomes a top-level key.
            if constexpr (!std::is_same_v<std::decay_t<decltype(v)>, std::monostate>) record[f.Name] = v;
          },
          value);
    }
    if (decoded) reported.push_back(f.Name);
  }

  // The record already says clock_synchronized, so trust lost during the reads must discard it.
  if (!clock->Now().Trusted) return Fail("acquisition clock changed during control reads");

  const std::chrono::duration<double> elapsed = SteadyClock::now() - steadyStart;
  record["metrics"] = std::move(metrics);
  record["metric_units"] = std::move(units);
  record["reported_fields"] = std::move(reported);
  record["acquisition_duration_seconds"] = elapsed.count();

  ControlFeedback feedback;
  if (!json::Read(record, feedback, json::Mode::kStrict)) return Fail("independent control feedback shape is invalid");

  // Conversion alone does not show that a field was read. ReportedFields does, since a name enters
  // it only after its value was decoded.
  for (std::string_view name : kRequiredFeedbackFields)
    if (std::find(feedback.ReportedFields.begin(), feedback.ReportedFields.end(), name) ==
        feedback.ReportedFields.end())
      return Fail("actual identity or controller-state feedback is unavailable");
  return feedback;
}

}  // namespace sc
