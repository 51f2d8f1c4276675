// The machine's time zone from the C library (the TZ variable or the
// system's zone file).
#include <ctime>

#include "base/time.h"

namespace sc {

Zone LocalZone(const Time& t) {
  const time_t secs = static_cast<time_t>(t.UnixSeconds());
  tm local{};
  if (localtime_r(&secs, &local) == nullptr) return {"UTC", 0};
  return {local.tm_zone ? local.tm_zone : "", static_cast<int32_t>(local.tm_gmtoff)};
}

}  // namespace sc
