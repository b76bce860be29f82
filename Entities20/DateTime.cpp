/*
 * Turns calendar dates, tick counts, Unix milliseconds and text into one tick count plus a kind,
 * and back again. Field values pass through TicksFromParts, which checks ranges before doing
 * arithmetic, while raw counts pass through TryFromTicks. Conversions between local time and UTC
 * shift the ticks by an offset looked up from the system zone rules, so their results depend on
 * the machine's zone. Parsing first settles the text's shape, then its ranges, then its zone.
 */
#include "Entities20/DateTime.h"
#include "Entities20/LocalZone.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <stdexcept>

namespace Kel::Bidhaven::Entities {
namespace {

constexpr int64_t kDaysTo1970 = 719'162;  // 0001-01-01 .. 1970-01-01
constexpr int64_t kMaxUnixSeconds = (DateTime::MaxTicks - DateTime::UnixEpochTicks) / DateTime::TicksPerSecond;
constexpr int64_t kMinUnixSeconds = -DateTime::UnixEpochTicks / DateTime::TicksPerSecond;

// Rounds toward negative infinity, where plain division rounds toward zero. One tick before 1970
// must belong to second -1, not to second 0.
int64_t FloorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's civil calendar algorithm).
int64_t DaysFromCivil(int64_t y, int m, int d) {
  // Years are counted from March, so the leap day falls at the end of a year and month lengths
  // follow one formula. 1970-01-01 becomes day 306 of year 1969: era 4, yoe 369, doe 135080, and 4
  // * 146097 + 135080 - 719468 = 0.
  y -= m <= 2;
  int64_t era = (y >= 0 ? y : y - 399) / 400;
  int64_t yoe = y - era * 400;
  int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

// Inverse of DaysFromCivil, using the same March-based years and 400-year eras of 146097 days.
void CivilFromDays(int64_t z, int& year, int& month, int& day) {
  z += 719468;
  int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  int64_t doe = z - era * 146097;
  // Takes out the leap days before dividing by 365. The last term keeps the final day of an era in
  // year 399 instead of starting year 400.
  int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t y = yoe + era * 400;
  int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  int64_t mp = (5 * doy + 2) / 153;
  day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  year = static_cast<int>(y + (month <= 2));
}

bool IsLeap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }
// The month must already be 1 to 12, since it indexes the table.
int DaysInMonth(int y, int m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && IsLeap(y) ? 29 : kDays[m - 1];
}

bool TicksFromParts(int year, int month, int day, int hour, int minute, int second, int64_t fraction,
                    int64_t& ticks) {
  // The month is tested before the day because DaysInMonth relies on it. Hour 24 and second 60 are
  // rejected, and ticks is left unset on failure.
  if (year < 1 || year > 9999 || month < 1 || month > 12 || day < 1 || day > DaysInMonth(year, month) ||
      hour < 0 || hour > 23 || minute < 0 || minute > 59 || second < 0 || second > 59 || fraction < 0 ||
      fraction >= DateTime::TicksPerSecond)
    return false;
  int64_t days = DaysFromCivil(year, month, day) + kDaysTo1970;
  ticks = days * DateTime::TicksPerDay + (hour * 3600LL + minute * 60LL + second) * DateTime::TicksPerSecond + fraction;
  return true;
}

// Keeps a zone shift near year 1 or year 9999 inside the range that ToParts and TryFromTicks
// expect.
int64_t Clamp(int64_t ticks) { return std::clamp<int64_t>(ticks, 0, DateTime::MaxTicks); }

// Offset of the local zone from UTC at a UTC instant, from the system's zone rules.
int32_t OffsetAtUtc(int64_t unixSeconds) {
  // The extra day at each end leaves room for OffsetForLocal, which probes one day either side of
  // a wall time.
  return LocalZoneOffsetAtUtc(std::clamp(unixSeconds, kMinUnixSeconds - 86400, kMaxUnixSeconds + 86400));
}

// Offset that applies to a local wall-clock time. Around a transition the wall time may
// occur twice or not at all; both cases take the smaller offset (standard time), as the
// platform the data comes from does.
int32_t OffsetForLocal(int64_t localSeconds) {
  // The wall time is read as if it were UTC. A day's margin exceeds the zone offset, so the two
  // probes fall on either side of a nearby transition.
  int32_t before = OffsetAtUtc(localSeconds - 86400);
  int32_t after = OffsetAtUtc(localSeconds + 86400);
  // An offset fits when the instant it produces really has that offset.
  auto fits = [&](int32_t off) { return OffsetAtUtc(localSeconds - off) == off; };
  if (before == after) return fits(before) ? before : OffsetAtUtc(localSeconds - before);
  bool fitsBefore = fits(before);
  bool fitsAfter = fits(after);
  if (fitsBefore != fitsAfter) return fitsBefore ? before : after;
  // Both fit in a repeated hour and neither fits in a skipped one. With offsets of 7200 and 10800
  // seconds, either case gives 7200.
  return std::min(before, after);
}

int64_t UnixSecondsOf(int64_t ticks) { return FloorDiv(ticks - DateTime::UnixEpochTicks, DateTime::TicksPerSecond); }

// A small cursor over date text.
class Scanner {
 public:
  explicit Scanner(std::string_view s) : s_(s) {}
  bool AtEnd() const { return i_ == s_.size(); }
  char Peek() const { return AtEnd() ? '\0' : s_[i_]; }
  bool Take(char c) {
    if (Peek() != c) return false;
    ++i_;
    return true;
  }
  bool TakeAnyCase(char c) {
    char p = Peek();
    if (p != c && p != c + ('a' - 'A')) return false;
    ++i_;
    return true;
  }
  // minDigits..maxDigits decimal digits.
  bool Number(int minDigits, int maxDigits, int& value) {
    // The digit limit also keeps value from overflowing. On failure the cursor stays past the
    // digits it read, so a caller that wants to go on must restore it.
    int n = 0;
    value = 0;
    while (n < maxDigits && !AtEnd() && s_[i_] >= '0' && s_[i_] <= '9') {
      value = value * 10 + (s_[i_++] - '0');
      ++n;
    }
    return n >= minDigits;
  }
  // Fraction digits after the point as ticks; digits beyond the seventh are dropped.
  bool Fraction(int64_t& ticks) {
    int n = 0;
    ticks = 0;
    while (!AtEnd() && s_[i_] >= '0' && s_[i_] <= '9') {
      // Excess digits are still consumed, so that the cursor ends at the zone designator.
      if (n < 7) ticks = ticks * 10 + (s_[i_] - '0');
      ++i_;
      ++n;
    }
    // Scales short fractions to seven digits: ".5" reads 5, then six multiplications give
    // 5,000,000 ticks.
    for (int k = n; k < 7; ++k) ticks *= 10;
    return n > 0;
  }
  void SkipWhite() {
    while (!AtEnd() && (s_[i_] == ' ' || (s_[i_] >= '\t' && s_[i_] <= '\r'))) ++i_;
  }
  size_t Pos() const { return i_; }
  void Reset(size_t pos) { i_ = pos; }

 private:
  std::string_view s_;
  size_t i_ = 0;
};

struct ParsedTime {
  int hour = 0, minute = 0, second = 0;
  int64_t fraction = 0;
};

// hh:mm[:ss[.fffffff]]
bool ParseClock(Scanner& sc, ParsedTime& t) {
  if (!sc.Number(1, 2, t.hour) || !sc.Take(':') || !sc.Number(2, 2, t.minute)) return false;
  if (sc.Take(':')) {
    if (!sc.Number(2, 2, t.second)) return false;
    if (sc.Take('.') && !sc.Fraction(t.fraction)) return false;
  }
  return true;
}

// Z, or +hh, +hhmm, +hh:mm; false when malformed. offsetSeconds stays unset without a zone.
bool ParseZone(Scanner& sc, bool& hasZone, int32_t& offsetSeconds) {
  hasZone = false;
  if (sc.TakeAnyCase('Z')) {
    hasZone = true;
    offsetSeconds = 0;
    return true;
  }
  char sign = sc.Peek();
  if (sign != '+' && sign != '-') return true;
  sc.Take(sign);
  int hh = 0, mm = 0;
  if (!sc.Number(2, 2, hh)) return false;
  if (sc.Take(':')) {
    if (!sc.Number(2, 2, mm)) return false;
  } else {
    // Minutes are optional without a colon. For "+023" the lone 3 is handed back, and ParseIso
    // then rejects the text because it is not at the end.
    size_t p = sc.Pos();
    if (!sc.Number(2, 2, mm)) {
      sc.Reset(p);
      mm = 0;
    }
  }
  if (hh > 23 || mm > 59) return false;
  hasZone = true;
  offsetSeconds = (hh * 3600 + mm * 60) * (sign == '-' ? -1 : 1);
  return true;
}

bool ParseIso(Scanner& sc, int& y, int& mo, int& d, ParsedTime& t, bool& hasZone, int32_t& offset) {
  if (!sc.Number(4, 4, y) || !sc.Take('-') || !sc.Number(1, 2, mo) || !sc.Take('-') || !sc.Number(1, 2, d))
    return false;
  hasZone = false;
  if (sc.AtEnd()) return true;
  if (!sc.TakeAnyCase('T') && !sc.Take(' ')) return false;
  if (!ParseClock(sc, t)) return false;
  return ParseZone(sc, hasZone, offset) && sc.AtEnd();
}

bool ParseMonthDayYear(Scanner& sc, int& y, int& mo, int& d, ParsedTime& t) {
  if (!sc.Number(1, 2, mo) || !sc.Take('/') || !sc.Number(1, 2, d) || !sc.Take('/') || !sc.Number(4, 4, y))
    return false;
  if (sc.AtEnd()) return true;
  sc.SkipWhite();
  if (!ParseClock(sc, t)) return false;
  sc.SkipWhite();
  if (sc.AtEnd()) return true;
  bool pm;
  if (sc.TakeAnyCase('A')) pm = false;
  else if (sc.TakeAnyCase('P')) pm = true;
  else return false;
  if (!sc.TakeAnyCase('M') || !sc.AtEnd()) return false;
  // Checked before the conversion, which would otherwise hide a bad hour such as 0 or 13. Without
  // an AM or PM marker the hour is taken as 24-hour time.
  if (t.hour < 1 || t.hour > 12) return false;
  // 12 AM becomes 0, 12 PM stays 12 and 2 PM becomes 14.
  t.hour = t.hour % 12 + (pm ? 12 : 0);
  return true;
}

}  // namespace

DateTime::DateTime(int64_t ticks, DateTimeKind kind) {
  if (!TryFromTicks(ticks, kind, *this)) throw std::out_of_range("date-time ticks out of range");
}

DateTime::DateTime(int year, int month, int day, int hour, int minute, int second, int millisecond,
                   DateTimeKind kind) {
  int64_t ticks;
  if (millisecond < 0 || millisecond > 999 ||
      !TicksFromParts(year, month, day, hour, minute, second, millisecond * TicksPerMillisecond, ticks))
    throw std::out_of_range("invalid date or time");
  ticks_ = ticks;
  kind_ = kind;
}

bool DateTime::TryFromTicks(int64_t ticks, DateTimeKind kind, DateTime& out) {
  // On failure out keeps its former value.
  if (ticks < 0 || ticks > MaxTicks) return false;
  out.ticks_ = ticks;
  out.kind_ = kind;
  return true;
}

bool DateTime::TryFromUnixMilliseconds(int64_t ms, DateTime& out) {
  constexpr int64_t kMinMs = -UnixEpochTicks / TicksPerMillisecond;
  constexpr int64_t kMaxMs = (MaxTicks - UnixEpochTicks) / TicksPerMillisecond;
  // Tested before multiplying, so the product cannot overflow.
  if (ms < kMinMs || ms > kMaxMs) return false;
  return TryFromTicks(ms * TicksPerMillisecond + UnixEpochTicks, DateTimeKind::Utc, out);
}

DateTime::Parts DateTime::ToParts() const {
  Parts p{};
  // Ticks are non-negative, so division and remainder split cleanly into a day and a time of day.
  int64_t days = ticks_ / TicksPerDay;
  int64_t rest = ticks_ % TicksPerDay;
  CivilFromDays(days - kDaysTo1970, p.year, p.month, p.day);
  int64_t secs = rest / TicksPerSecond;
  p.hour = static_cast<int>(secs / 3600);
  p.minute = static_cast<int>(secs / 60 % 60);
  p.second = static_cast<int>(secs % 60);
  p.fraction = static_cast<int>(rest % TicksPerSecond);
  return p;
}

int32_t DateTime::UtcOffsetSeconds() const {
  if (kind_ == DateTimeKind::Utc) return 0;
  return OffsetForLocal(UnixSecondsOf(ticks_));
}

DateTime DateTime::ToUniversalTime() const {
  DateTime r;
  r.kind_ = DateTimeKind::Utc;
  r.ticks_ = kind_ == DateTimeKind::Utc ? ticks_ : Clamp(ticks_ - UtcOffsetSeconds() * TicksPerSecond);
  return r;
}

// An unspecified value is taken as UTC here (and as local by ToUniversalTime), so that
// either conversion of it changes it.
DateTime DateTime::ToLocalTime() const {
  // Other kinds hold or are taken as a UTC instant, so the offset is looked up directly, without
  // the wall-time search of OffsetForLocal.
  if (kind_ == DateTimeKind::Local) return *this;
  DateTime r;
  r.kind_ = DateTimeKind::Local;
  r.ticks_ = Clamp(ticks_ + OffsetAtUtc(UnixSecondsOf(ticks_)) * TicksPerSecond);
  return r;
}

int64_t DateTime::ToUnixMilliseconds() const {
  // Division drops the sub-millisecond part toward zero: 15,000 ticks before the epoch gives -1.
  return (ToUniversalTime().ticks_ - UnixEpochTicks) / TicksPerMillisecond;
}

std::string DateTime::ToString() const {
  Parts p = ToParts();
  char buf[48];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%07d", p.year, p.month, p.day, p.hour,
                        p.minute, p.second, p.fraction);
  std::string s(buf, static_cast<size_t>(n));
  if (kind_ == DateTimeKind::Utc) {
    s += 'Z';
  } else if (kind_ == DateTimeKind::Local) {
    int32_t off = UtcOffsetSeconds();
    // The sign is printed separately, so hours and minutes come from the absolute value: 19800
    // gives +05:30.
    int32_t a = off < 0 ? -off : off;
    n = std::snprintf(buf, sizeof buf, "%c%02d:%02d", off < 0 ? '-' : '+', a / 3600, a / 60 % 60);
    s.append(buf, static_cast<size_t>(n));
  }
  return s;
}

bool DateTime::TryParseInvariant(std::string_view text, DateTime& out) {
  while (!text.empty() && (text.front() == ' ' || (text.front() >= '\t' && text.front() <= '\r')))
    text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || (text.back() >= '\t' && text.back() <= '\r')))
    text.remove_suffix(1);
  int y = 0, mo = 0, d = 0;
  ParsedTime t;
  bool hasZone = false;
  int32_t offset = 0;
  Scanner iso(text);
  if (!ParseIso(iso, y, mo, d, t, hasZone, offset)) {
    // A failed ISO attempt may have filled part of the time. The date fields need no reset,
    // because the second parser overwrites all three before it succeeds.
    t = ParsedTime{};
    hasZone = false;
    Scanner mdy(text);
    if (!ParseMonthDayYear(mdy, y, mo, d, t)) return false;
  }
  int64_t ticks;
  // The parsers check mainly the shape, so a date such as February 30 is refused here.
  if (!TicksFromParts(y, mo, d, t.hour, t.minute, t.second, t.fraction, ticks)) return false;
  if (!hasZone) return TryFromTicks(ticks, DateTimeKind::Unspecified, out);
  DateTime utc;
  // Subtracting the offset gives UTC: 14:30 at +02:00 becomes 12:30. The shift can leave the
  // range, as midnight on 0001-01-01 at +01:00 does, and the parse then fails instead of clamping.
  if (!TryFromTicks(ticks - offset * TicksPerSecond, DateTimeKind::Utc, utc)) return false;
  out = utc.ToLocalTime();
  return true;
}

}  // namespace Kel::Bidhaven::Entities
