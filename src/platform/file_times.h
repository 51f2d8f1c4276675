// The modification time of a file or folder, read and set without
// following a link: what the clean-up of old update downloads measures
// their age by.
#pragma once

#include <string>

#include "base/error.h"
#include "base/time.h"

namespace sc {

// When `path` itself (a link is described, not followed) was last
// modified, in UTC. A missing path is recognised by `errNotExist`.
Result<Time> LinkModificationTime(const std::string& path);

// Sets the modification time of the file or folder `path` (a link is
// followed): for tools and tests that age a file.
Status SetModificationTime(const std::string& path, const Time& when);

}  // namespace sc
