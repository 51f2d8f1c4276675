// Shared by the power-cut campaign (power_cut_campaign_test.cpp) and the
// child process that opens a store after a cut (the *_posix_test.cpp and
// *_windows_test.cpp beside it): the store described as the campaign
// compares it, the opening of a store in a fresh process, and the size of
// a run on each platform.
#pragma once

#include <functional>
#include <string>

#include "base/time.h"

namespace sc::testing {

// Opens the store in `dir` with its clock standing at `now`, describes what
// it holds (one line per fact: records, queue figures, statistics, state
// records, ledger rows, and every disagreement of the store with itself),
// and closes it. A store that does not open is described by its error.
std::string DescribeStore(const std::string& dir, const Time& now);

// `DescribeStore` run by another process, which has never seen the store.
using StoreDescriber = std::function<std::string(const std::string& dir, const Time& now)>;

// The number of cuts a run takes unless SC_POWER_CUTS says otherwise.
int DefaultPowerCuts();

// The describer that starts a fresh process; null where the tests cannot
// start one of their own (the campaign then reopens every store in its own
// process).
StoreDescriber FreshProcessDescriber();

}  // namespace sc::testing
