// The local offset on Windows comes from the zone Windows is set to. The test runs with the
// zone Asia/Jerusalem (under Wine: TZ for the process, set by the test's CMake).
#include <gtest/gtest.h>

#include "Entities20/Entities.h"

using namespace Kel::Bidhaven::Entities;

TEST(LocalZone, FollowsTheSystemZoneAndItsDaylightRules) {
  struct Case {
    DateTime local;
    int offsetSeconds;
  };
  const Case cases[] = {
      {DateTime(2024, 7, 1, 12, 0), 3 * 3600},
      {DateTime(2024, 1, 15, 12, 0), 2 * 3600},
      // 02:30 does not exist on that day (the clock jumps from 02:00 to 03:00): standard time.
      {DateTime(2024, 3, 29, 2, 30), 2 * 3600},
      {DateTime(2024, 3, 29, 4, 0), 3 * 3600},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.local.ToString());
    EXPECT_EQ(c.local.UtcOffsetSeconds(), c.offsetSeconds);
    EXPECT_EQ(c.local.ToUniversalTime().Ticks(), c.local.Ticks() - c.offsetSeconds * DateTime::TicksPerSecond);
  }
  const DateTime utc(2024, 7, 1, 9, 0, 0, 0, DateTimeKind::Utc);
  EXPECT_EQ(utc.ToLocalTime().ToString(), "2024-07-01T12:00:00.0000000+03:00");
  // The ends of the calendar clamp, outside the years Windows' time functions cover.
  EXPECT_EQ(DateTime().ToUniversalTime().Ticks(), 0);
  EXPECT_EQ(DateTime(DateTime::MaxTicks, DateTimeKind::Utc).ToLocalTime().Ticks(), DateTime::MaxTicks);
}
