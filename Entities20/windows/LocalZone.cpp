#include "Entities20/LocalZone.h"

#include <windows.h>

namespace Kel::Bidhaven::Entities {

namespace {
// FILETIME counts 100 ns from 1601-01-01 UTC.
constexpr int64_t kUnixEpochAsFileTimeSeconds = 11644473600;
constexpr int64_t kTicksPerSecond = 10000000;
// SYSTEMTIME holds years 1601..30827; outside that the zone rules of the nearest year apply.
constexpr int64_t kFirstSecond = -kUnixEpochAsFileTimeSeconds;

FILETIME FileTimeOf(int64_t unixSeconds) {
  const auto ticks = static_cast<uint64_t>((unixSeconds + kUnixEpochAsFileTimeSeconds) * kTicksPerSecond);
  return {static_cast<DWORD>(ticks & 0xFFFFFFFFu), static_cast<DWORD>(ticks >> 32)};
}

int64_t SecondsOf(const SYSTEMTIME& st) {
  FILETIME ft;
  if (!SystemTimeToFileTime(&st, &ft)) return 0;
  const uint64_t ticks = (static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
  return static_cast<int64_t>(ticks / kTicksPerSecond);
}
}  // namespace

// The zone Windows is set to, with the rules of the instant's own year (dynamic zones).
int32_t LocalZoneOffsetAtUtc(int64_t unixSeconds) {
  if (unixSeconds < kFirstSecond + 86400) unixSeconds = kFirstSecond + 86400;
  const FILETIME utc = FileTimeOf(unixSeconds);
  SYSTEMTIME utcParts, localParts;
  if (!FileTimeToSystemTime(&utc, &utcParts)) return 0;
  DYNAMIC_TIME_ZONE_INFORMATION zone;
  if (GetDynamicTimeZoneInformation(&zone) == TIME_ZONE_ID_INVALID) return 0;
  TIME_ZONE_INFORMATION rules;
  if (!GetTimeZoneInformationForYear(utcParts.wYear, &zone, &rules)) return 0;
  if (!SystemTimeToTzSpecificLocalTime(&rules, &utcParts, &localParts)) return 0;
  return static_cast<int32_t>(SecondsOf(localParts) - SecondsOf(utcParts));
}

}  // namespace Kel::Bidhaven::Entities
