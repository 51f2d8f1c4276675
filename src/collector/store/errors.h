// Errors of the local store that callers recognise by identity (`Is`),
// also when they are wrapped or joined with a cause.
#pragma once

#include "base/error.h"

namespace sc {

// "site collector storage limit reached; collection paused": the storage
// ceiling is reached or SQLite reported the database or disk full.
extern const Error errStorageLimit;

// "no rows in result set": the row asked for (e.g. a state key) is absent.
extern const Error errNoRows;

}  // namespace sc
