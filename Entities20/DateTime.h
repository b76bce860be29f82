// Calendar date and time of day in 100-nanosecond ticks since 0001-01-01 00:00:00, with a
// kind telling whether the value is UTC, the machine's local time, or unspecified.
// Local and unspecified values convert to UTC with the machine's zone offset in effect on
// that date, taken from the system time-zone database (TZ is honoured; call tzset() after
// changing it).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace Kel::Bidhaven::Entities {

enum class DateTimeKind : int32_t { Unspecified = 0, Utc = 1, Local = 2 };

class DateTime {
 public:
  static constexpr int64_t TicksPerMillisecond = 10'000;
  static constexpr int64_t TicksPerSecond = 10'000'000;
  static constexpr int64_t TicksPerDay = 864'000'000'000;
  static constexpr int64_t MaxTicks = 3'155'378'975'999'999'999;  // 9999-12-31 23:59:59.9999999
  static constexpr int64_t UnixEpochTicks = 621'355'968'000'000'000;  // 1970-01-01

  // 0001-01-01 00:00:00, unspecified.
  constexpr DateTime() = default;
  // Throw std::out_of_range outside 0001-01-01 .. 9999-12-31 or for an invalid date or time.
  DateTime(int64_t ticks, DateTimeKind kind);
  DateTime(int year, int month, int day, int hour = 0, int minute = 0, int second = 0,
           int millisecond = 0, DateTimeKind kind = DateTimeKind::Unspecified);

  static bool TryFromTicks(int64_t ticks, DateTimeKind kind, DateTime& out);
  // A UTC value from milliseconds since 1970-01-01T00:00:00Z; false when out of range.
  static bool TryFromUnixMilliseconds(int64_t ms, DateTime& out);

  // Culture-neutral date text: ISO 8601 ("2024-03-05", "2024-03-05T14:30:00.5", with or
  // without a zone designator "Z" / "+02:00") and month/day/year ("3/5/2024 2:30:00 PM").
  // Text with a zone designator gives that instant in local time (kind Local); text without
  // one gives an unspecified value.
  static bool TryParseInvariant(std::string_view text, DateTime& out);

  int64_t Ticks() const { return ticks_; }
  DateTimeKind Kind() const { return kind_; }

  struct Parts {
    int year, month, day, hour, minute, second;
    int fraction;  // ticks within the second
  };
  Parts ToParts() const;

  // The local zone's offset from UTC in seconds in effect at this value: 0 for a UTC value,
  // for a local or unspecified value the offset of that wall-clock time.
  int32_t UtcOffsetSeconds() const;
  // Conversions keep the instant; a result beyond the range is clamped to its end.
  DateTime ToUniversalTime() const;
  DateTime ToLocalTime() const;
  // Milliseconds since 1970-01-01T00:00:00Z of the UTC instant (negative before 1970).
  int64_t ToUnixMilliseconds() const;

  // Round-trip text: "2024-03-05T14:30:00.0000000", with "Z" for UTC and the offset
  // ("+02:00") for local values.
  std::string ToString() const;

  friend bool operator==(const DateTime&, const DateTime&) = default;

 private:
  int64_t ticks_ = 0;
  DateTimeKind kind_ = DateTimeKind::Unspecified;
};

}  // namespace Kel::Bidhaven::Entities
