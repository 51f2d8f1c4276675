// Whether the test runs under Wine, whose WinHTTP differs from Windows in a
// few observable ways; tests name each difference where they allow for it.
#pragma once

namespace sc::testing {

bool UnderWine();

}  // namespace sc::testing
