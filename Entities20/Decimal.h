// Exact base-10 number: a 96-bit magnitude, a sign and a scale (digits after the point).
// The scale is part of the value's form: 12.50 keeps two fractional digits.
#pragma once

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "Entities20/UInt128.h"

namespace Kel::Bidhaven::Entities {

enum class DecimalParseStatus {
  Ok,
  Invalid,     // not a number in the expected form
  OutOfRange,  // a number, but more than 28 significant digits or scale above 28
};

class Decimal {
 public:
  static constexpr int MaxDigits = 28;
  static constexpr int MaxScale = 28;

  constexpr Decimal() = default;
  Decimal(int64_t value);  // NOLINT(google-explicit-constructor): integers are exact decimals

  // A JSON number token ("-12.5e3"): exponent allowed, no white space, no separators. Read
  // exactly, never through a binary floating-point value.
  static DecimalParseStatus TryParseJsonNumber(std::string_view text, Decimal& out);
  // Culture-neutral text: surrounding white space, a leading sign, commas as thousands
  // separators in the integer part, a full stop as decimal point; no exponent.
  static DecimalParseStatus TryParseInvariant(std::string_view text, Decimal& out);
  // TryParseInvariant that throws std::invalid_argument / std::out_of_range.
  static Decimal Parse(std::string_view text);

  bool IsNegative() const { return negative_; }
  int Scale() const { return scale_; }
  bool IsZero() const { return lo_ == 0 && hi_ == 0; }
  // True when the value has no non-zero fractional digit.
  bool IsInteger() const;
  // The value as int64 when it is an integer in range.
  bool TryToInt64(int64_t& out) const;

  // Invariant form: "-1234.50", "5"; with alwaysFraction, an integer gets ".0" ("5.0").
  std::string ToString(bool alwaysFraction = false) const;
  void AppendTo(std::string& out, bool alwaysFraction) const;

  // Compares values: 12.5 == 12.50. Use Scale() to tell the forms apart.
  friend bool operator==(const Decimal& a, const Decimal& b) { return Compare(a, b) == 0; }
  friend std::strong_ordering operator<=>(const Decimal& a, const Decimal& b) {
    return Compare(a, b) <=> 0;
  }

 private:
  static int Compare(const Decimal& a, const Decimal& b);
  UInt128 Magnitude() const { return (static_cast<UInt128>(hi_) << 64) | lo_; }
  void SetMagnitude(UInt128 m) {
    lo_ = static_cast<uint64_t>(m);
    hi_ = static_cast<uint32_t>(static_cast<uint64_t>(m >> 64));
  }

  uint64_t lo_ = 0;
  uint32_t hi_ = 0;
  uint8_t scale_ = 0;
  bool negative_ = false;
};

}  // namespace Kel::Bidhaven::Entities
