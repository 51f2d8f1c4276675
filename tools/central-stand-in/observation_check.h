// The stand-in's own check of one received observation, written from the
// wire format alone (not from the collector's records): every member with
// its type, the members that must be left out when empty, and the
// server's refusal texts.
#pragma once

#include <optional>
#include <string>

#include "exchange.h"

namespace standin {

// The refusal text for `observation`, or nullopt when it is acceptable.
std::optional<std::string> CheckObservation(const Json& observation);

// Parses RFC 3339 text ("2026-01-02T03:04:05.5Z", "...+01:00") into
// nanoseconds since 1970; nullopt when it is not that form.
std::optional<long double> ParseTime(const std::string& text);

}  // namespace standin
