// The link rule on every system; folder.h's `LinkInfo` reads what a name is
// without following it.
#include "platform/path_links.h"

#include "platform/folder.h"

namespace sc {

const Error errPathThroughLink = Error::New("update paths cannot contain junctions or symbolic links");

Status RejectLinkedPath(const std::string& path) {
  const std::string absolute = AbsolutePath(path);
  std::vector<std::string> names{absolute};
  for (std::string& up : PathAncestors(absolute)) names.push_back(std::move(up));
  for (const std::string& name : names) {
    SC_ASSIGN_OR_RETURN(const PathInfo info, LinkInfo(name));
    if (info.kind == EntryKind::kLink) return Fail(errPathThroughLink);
  }
  return Ok();
}

}  // namespace sc
