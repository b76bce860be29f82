// The local zone's offset from UTC, in seconds, at an instant given in seconds since
// 1970-01-01 UTC, by the system's own zone rules (DST included); 0 where the system has no
// answer for that instant. One implementation per platform (LocalZone.cpp, windows/).
#pragma once

#include <cstdint>

namespace Kel::Bidhaven::Entities {

int32_t LocalZoneOffsetAtUtc(int64_t unixSeconds);

}  // namespace Kel::Bidhaven::Entities
