// Protected folders, the part every system shares: the link rule and the
// creation; the protection itself is the system's (file_system.h).
#include "platform/protected_folder.h"

#include <filesystem>

#include "platform/file_system.h"
#include "platform/files.h"
#include "platform/folder.h"
#include "platform/path_links.h"

namespace sc {

Status MakeProtectedFolder(const std::string& path) {
  const std::string absolute = AbsolutePath(path);
  const std::string parent = std::filesystem::path(absolute).parent_path().string();
  SC_TRY(RejectLinkedPath(parent.empty() ? absolute : parent));
  SC_TRY(MakeDirectories(absolute, 0700));
  SC_TRY(RejectLinkedPath(absolute));
  return fs::ProtectFolder(absolute);
}

}  // namespace sc
