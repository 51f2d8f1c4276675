#include "testing/wine.h"

namespace sc::testing {

bool UnderWine() { return false; }

}  // namespace sc::testing
