#include "Entities20/Decimal.h"

#include <algorithm>
#include <stdexcept>

namespace Kel::Bidhaven::Entities {
namespace {

using u128 = UInt128;

constexpr u128 Pow10(int n) {
  u128 r = 1;
  for (int i = 0; i < n; ++i) r *= 10;
  return r;
}

// 10^0 .. 10^38: every power that fits in 128 bits.
struct Pow10Table {
  u128 v[39];
  constexpr Pow10Table() : v() {
    for (int i = 0; i < 39; ++i) v[i] = Pow10(i);
  }
};
constexpr Pow10Table kPow10;

constexpr bool IsDigit(char c) { return c >= '0' && c <= '9'; }
// The white space that culture-neutral number parsing skips: space and \t \n \v \f \r.
constexpr bool IsWhite(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Collects the digits of a number as they are scanned. Leading zeros are not significant,
// and zeros after the last non-zero digit are only counted, so that fraction zeros beyond
// what fits can be dropped without changing the value.
class DigitAccumulator {
 public:
  void Add(char c, bool inFraction) {
    if (inFraction) ++fractionDigits_;
    if (c == '0') {
      if (digits_ > 0) ++pendingZeros_;
      return;
    }
    int grow = pendingZeros_ + 1;
    if (digits_ + grow > Decimal::MaxDigits) {
      overflow_ = true;
      return;
    }
    magnitude_ = magnitude_ * kPow10.v[grow] + static_cast<unsigned>(c - '0');
    digits_ += grow;
    pendingZeros_ = 0;
  }

  // Builds the value times 10^exponent.
  DecimalParseStatus Finish(int64_t exponent, u128& magnitude, int& scale) const {
    if (overflow_) return DecimalParseStatus::OutOfRange;
    int64_t s = static_cast<int64_t>(fractionDigits_) - exponent;
    if (digits_ == 0) {  // zero: keep the written scale as far as it goes
      magnitude = 0;
      scale = static_cast<int>(s < 0 ? 0 : (s > Decimal::MaxScale ? Decimal::MaxScale : s));
      return DecimalParseStatus::Ok;
    }
    int64_t zeros = pendingZeros_;
    if (s < 0) {  // a positive exponent moves digits into the integer part
      zeros -= s;
      s = 0;
    }
    int64_t total = digits_ + zeros;
    // Trailing fraction zeros may go when more would not fit; nothing else is dropped.
    int64_t need = std::max<int64_t>({total - Decimal::MaxDigits, s - Decimal::MaxScale, 0});
    int64_t trim = std::min({need, zeros, s});
    zeros -= trim;
    s -= trim;
    total -= trim;
    if (total > Decimal::MaxDigits || s > Decimal::MaxScale) return DecimalParseStatus::OutOfRange;
    magnitude = magnitude_ * kPow10.v[zeros];
    scale = static_cast<int>(s);
    return DecimalParseStatus::Ok;
  }

 private:
  u128 magnitude_ = 0;
  int digits_ = 0;        // significant digits taken into magnitude_
  int pendingZeros_ = 0;  // zeros after the last non-zero digit
  size_t fractionDigits_ = 0;
  bool overflow_ = false;
};

}  // namespace

Decimal::Decimal(int64_t value) {
  negative_ = value < 0;
  uint64_t m = negative_ ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
  lo_ = m;
}

DecimalParseStatus Decimal::TryParseJsonNumber(std::string_view text, Decimal& out) {
  const char* p = text.data();
  const char* end = p + text.size();
  bool negative = false;
  if (p != end && *p == '-') {
    negative = true;
    ++p;
  }
  DigitAccumulator acc;
  if (p == end || !IsDigit(*p)) return DecimalParseStatus::Invalid;
  if (*p == '0') {
    acc.Add(*p++, false);
  } else {
    while (p != end && IsDigit(*p)) acc.Add(*p++, false);
  }
  if (p != end && *p == '.') {
    ++p;
    if (p == end || !IsDigit(*p)) return DecimalParseStatus::Invalid;
    while (p != end && IsDigit(*p)) acc.Add(*p++, true);
  }
  int64_t exponent = 0;
  if (p != end && (*p == 'e' || *p == 'E')) {
    ++p;
    bool expNegative = false;
    if (p != end && (*p == '+' || *p == '-')) expNegative = *p++ == '-';
    if (p == end || !IsDigit(*p)) return DecimalParseStatus::Invalid;
    while (p != end && IsDigit(*p)) {
      // Saturate: any exponent this large is out of range unless the digits are all zero.
      if (exponent < 1000000) exponent = exponent * 10 + (*p - '0');
      ++p;
    }
    if (expNegative) exponent = -exponent;
  }
  if (p != end) return DecimalParseStatus::Invalid;
  u128 magnitude;
  int scale;
  DecimalParseStatus st = acc.Finish(exponent, magnitude, scale);
  if (st != DecimalParseStatus::Ok) return st;
  out.SetMagnitude(magnitude);
  out.scale_ = static_cast<uint8_t>(scale);
  out.negative_ = negative && magnitude != 0;
  return DecimalParseStatus::Ok;
}

DecimalParseStatus Decimal::TryParseInvariant(std::string_view text, Decimal& out) {
  const char* p = text.data();
  const char* end = p + text.size();
  while (p != end && IsWhite(*p)) ++p;
  bool negative = false;
  if (p != end && (*p == '+' || *p == '-')) negative = *p++ == '-';
  DigitAccumulator acc;
  bool anyDigit = false;
  // Integer part: a comma is a group separator once a digit has been seen.
  while (p != end && (IsDigit(*p) || (*p == ',' && anyDigit))) {
    if (*p != ',') {
      acc.Add(*p, false);
      anyDigit = true;
    }
    ++p;
  }
  if (p != end && *p == '.') {
    ++p;
    while (p != end && IsDigit(*p)) {
      acc.Add(*p++, true);
      anyDigit = true;
    }
  }
  while (p != end && IsWhite(*p)) ++p;
  if (!anyDigit || p != end) return DecimalParseStatus::Invalid;
  u128 magnitude;
  int scale;
  DecimalParseStatus st = acc.Finish(0, magnitude, scale);
  if (st != DecimalParseStatus::Ok) return st;
  out.SetMagnitude(magnitude);
  out.scale_ = static_cast<uint8_t>(scale);
  out.negative_ = negative && magnitude != 0;
  return DecimalParseStatus::Ok;
}

Decimal Decimal::Parse(std::string_view text) {
  Decimal d;
  switch (TryParseInvariant(text, d)) {
    case DecimalParseStatus::Ok:
      return d;
    case DecimalParseStatus::OutOfRange:
      throw std::out_of_range("decimal out of range: " + std::string(text));
    case DecimalParseStatus::Invalid:
      break;
  }
  throw std::invalid_argument("not a decimal number: " + std::string(text));
}

bool Decimal::IsInteger() const { return Magnitude() % kPow10.v[scale_] == 0; }

bool Decimal::TryToInt64(int64_t& out) const {
  u128 m = Magnitude();
  if (m % kPow10.v[scale_] != 0) return false;
  m /= kPow10.v[scale_];
  if (negative_) {
    if (m > static_cast<u128>(INT64_MAX) + 1) return false;
    out = static_cast<int64_t>(0 - static_cast<uint64_t>(m));
  } else {
    if (m > static_cast<u128>(INT64_MAX)) return false;
    out = static_cast<int64_t>(m);
  }
  return true;
}

void Decimal::AppendTo(std::string& out, bool alwaysFraction) const {
  char digits[40];
  char* dEnd = digits + sizeof digits;
  char* d = dEnd;
  if (hi_ == 0) {
    uint64_t m = lo_;
    do {
      *--d = static_cast<char>('0' + m % 10);
      m /= 10;
    } while (m != 0);
  } else {
    u128 m = Magnitude();
    do {
      *--d = static_cast<char>('0' + static_cast<unsigned>(m % 10));
      m /= 10;
    } while (m != 0);
  }
  int n = static_cast<int>(dEnd - d);
  if (negative_ && !IsZero()) out.push_back('-');
  if (scale_ == 0) {
    out.append(d, static_cast<size_t>(n));
    if (alwaysFraction) out.append(".0", 2);
    return;
  }
  if (n <= scale_) {
    out.append("0.", 2);
    out.append(static_cast<size_t>(scale_ - n), '0');
    out.append(d, static_cast<size_t>(n));
    return;
  }
  out.append(d, static_cast<size_t>(n - scale_));
  out.push_back('.');
  out.append(d + (n - scale_), static_cast<size_t>(scale_));
}

std::string Decimal::ToString(bool alwaysFraction) const {
  std::string s;
  AppendTo(s, alwaysFraction);
  return s;
}

int Decimal::Compare(const Decimal& a, const Decimal& b) {
  bool an = a.negative_ && !a.IsZero();
  bool bn = b.negative_ && !b.IsZero();
  if (an != bn) return an ? -1 : 1;
  u128 ma = a.Magnitude();
  u128 mb = b.Magnitude();
  // Bring both to the larger scale; a product that would not fit in 128 bits exceeds any
  // 96-bit magnitude, so that side is the larger.
  int cmp;
  if (a.scale_ == b.scale_) {
    cmp = ma < mb ? -1 : (ma > mb ? 1 : 0);
  } else if (a.scale_ < b.scale_) {
    u128 f = kPow10.v[b.scale_ - a.scale_];
    if (ma > ~static_cast<u128>(0) / f) cmp = 1;
    else { ma *= f; cmp = ma < mb ? -1 : (ma > mb ? 1 : 0); }
  } else {
    u128 f = kPow10.v[a.scale_ - b.scale_];
    if (mb > ~static_cast<u128>(0) / f) cmp = -1;
    else { mb *= f; cmp = ma < mb ? -1 : (ma > mb ? 1 : 0); }
  }
  return an ? -cmp : cmp;
}

}  // namespace Kel::Bidhaven::Entities
