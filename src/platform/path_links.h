// The rule that keeps the update machinery's paths clear of junctions and
// symbolic links: files it replaces or runs are reached only through real
// folders, so that nobody who can plant a link can redirect where the
// program writes or what it starts.
//
// The check examines each name as it is (a link is never followed): on
// Windows the reparse-point attribute (0x400, which junctions, symbolic
// links and mount points carry), elsewhere a symbolic link.
#pragma once

#include <string>

#include "base/error.h"

namespace sc {

// "update paths cannot contain junctions or symbolic links"
extern const Error errPathThroughLink;

// Succeeds when `path`, made absolute (`AbsolutePath`, folder.h), and each
// folder above it up to and including the root of its volume exist and none
// is a link. They are examined from `path` upwards; the first that is a
// link fails with `errPathThroughLink`, the first that cannot be examined
// with the system's error (a missing one recognised by `errNotExist`).
Status RejectLinkedPath(const std::string& path);

}  // namespace sc
