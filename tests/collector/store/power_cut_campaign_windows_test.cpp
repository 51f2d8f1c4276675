// The test helpers start test processes of their own on POSIX systems
// only: here the campaign reopens every store in its own process.
#include "collector/store/power_cut_campaign.h"

namespace sc::testing {

// A fifth of the run: under the emulator that runs the Windows tests each
// step costs several times more, and the store's code is the same as on
// POSIX systems, where the full run takes place.
int DefaultPowerCuts() { return 60; }

StoreDescriber FreshProcessDescriber() { return nullptr; }

}  // namespace sc::testing
