#include <windows.h>

#include "testing/wine.h"

namespace sc::testing {

// Wine's ntdll exports its version; Windows' does not.
bool UnderWine() { return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr; }

}  // namespace sc::testing
