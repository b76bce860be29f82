#include "Entities20/LocalZone.h"

#include <ctime>

namespace Kel::Bidhaven::Entities {

// The C library's zone database (TZ, /etc/localtime).
int32_t LocalZoneOffsetAtUtc(int64_t unixSeconds) {
  const time_t t = static_cast<time_t>(unixSeconds);
  struct tm tm;
  if (localtime_r(&t, &tm) == nullptr) return 0;
  return static_cast<int32_t>(tm.tm_gmtoff);
}

}  // namespace Kel::Bidhaven::Entities
