// Protected folders: folders that only the system's own accounts can read
// or write, for files that decide what the machine runs (the staging of an
// executable that replaces the installed one).
//
//  - Windows: the access list of `kProtectedFolderSDDL` (full access for
//    the local system account and the built-in administrators, inherited by
//    files and subfolders, none inherited from above), replacing whatever
//    list the folder had; owner, group and audit list are left as they are.
//  - Elsewhere: a folder owned by the process's effective user (the
//    service's user) with mode 0700. An existing folder of that user with
//    wider modes is narrowed to 0700, as Windows replaces an existing access
//    list; a folder owned by anyone else is refused, since its owner could
//    widen it again at any time.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace sc {

// "D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)"
inline constexpr std::string_view kProtectedFolderSDDL = "D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";

// Makes `path` a protected folder, in this order: the folder above it must
// exist and pass `RejectLinkedPath` (path_links.h); the folder and any
// missing parents are created (mode 0700); the folder must pass
// `RejectLinkedPath`; then it gets the protection above. The first failure
// is returned (`errPathThroughLink` for a link). Safe to call again on a
// protected folder.
Status MakeProtectedFolder(const std::string& path);

}  // namespace sc
