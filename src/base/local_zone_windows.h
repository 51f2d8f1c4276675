// Windows only: the rules behind LocalZone, replaceable by tests.
//
// A test that needs a given zone installs fixed rules for the whole process
// (what setting TZ does on POSIX systems) and restores the machine's zone
// with nullptr afterwards. Not for use outside tests.
#pragma once

#include <windows.h>

#include "base/time.h"

namespace sc {

void SetLocalZoneRulesForTesting(const TIME_ZONE_INFORMATION* rules);

// The zone that `rules` give at instant `t`.
Zone ZoneFromRules(const TIME_ZONE_INFORMATION& rules, const Time& t);

}  // namespace sc
