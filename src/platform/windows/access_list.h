// Access lists given as SDDL text (Windows only).
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace sc::win {

// Replaces the access list of file or folder `path` by the access list
// (DACL) of the security descriptor written in `sddl`, marked protected so
// that nothing is inherited from above (`SetNamedSecurityInfoW`, security
// information DACL | PROTECTED_DACL = 0x80000004); owner, group and audit
// list stay as they are. A descriptor without an access list fails with
// "Windows error 4312" (ERROR_OBJECT_NOT_FOUND) and changes nothing.
Status SetProtectedAccessList(const std::string& path, std::wstring_view sddl);

}  // namespace sc::win
