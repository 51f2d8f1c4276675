/*
 * Defines the store's shared sentinel errors.
 */
#include "collector/store/errors.h"

namespace sc {

const Error errStorageLimit = Error::New("site collector storage limit reached; collection paused");
// On this, `loadUpdatePolicy` keeps updates enabled.
const Error errNoRows = Error::New("no rows in result set");

}  // namespace sc
