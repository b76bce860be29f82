// An unsigned 128-bit integer for the decimal's magnitude and its intermediate products: the
// compiler's own where it has one (64-bit targets), otherwise a small exact emulation with
// the operators Decimal uses (32-bit targets, such as 32-bit Windows).
#pragma once

#include <compare>
#include <cstdint>

namespace Kel::Bidhaven::Entities {

#ifdef __SIZEOF_INT128__
using UInt128 = unsigned __int128;
#else
// The value is hi_ * 2^64 + lo_. Sums, differences and products keep only the low 128 bits, so
// they wrap modulo 2^128 like the built-in type.
class UInt128 {
 public:
  constexpr UInt128() = default;
  constexpr UInt128(uint64_t v) : lo_(v) {}  // NOLINT: converts like the built-in type
  // A negative value fills the high word with ones, so -1 becomes 2^128 - 1, as the built-in
  // conversion would give.
  constexpr UInt128(int v) : lo_(static_cast<uint64_t>(static_cast<int64_t>(v))),
                             hi_(v < 0 ? ~uint64_t{0} : 0) {}
  constexpr UInt128(unsigned v) : lo_(v) {}
  constexpr UInt128(int64_t v) : lo_(static_cast<uint64_t>(v)), hi_(v < 0 ? ~uint64_t{0} : 0) {}

  explicit constexpr operator uint64_t() const { return lo_; }
  explicit constexpr operator uint32_t() const { return static_cast<uint32_t>(lo_); }
  explicit constexpr operator int64_t() const { return static_cast<int64_t>(lo_); }

  friend constexpr bool operator==(const UInt128&, const UInt128&) = default;
  friend constexpr std::strong_ordering operator<=>(const UInt128& a, const UInt128& b) {
    // The low words count only when the high words are equal.
    if (a.hi_ != b.hi_) return a.hi_ <=> b.hi_;
    return a.lo_ <=> b.lo_;
  }

  friend constexpr UInt128 operator~(const UInt128& a) { return Make(~a.hi_, ~a.lo_); }
  friend constexpr UInt128 operator|(const UInt128& a, const UInt128& b) { return Make(a.hi_ | b.hi_, a.lo_ | b.lo_); }
  friend constexpr UInt128 operator+(const UInt128& a, const UInt128& b) {
    const uint64_t lo = a.lo_ + b.lo_;
    // A wrapped unsigned sum is smaller than its operands, which reveals the carry: 2^64 - 1 plus
    // 1 gives lo 0 and a high word of 1.
    return Make(a.hi_ + b.hi_ + (lo < a.lo_ ? 1 : 0), lo);
  }
  friend constexpr UInt128 operator-(const UInt128& a, const UInt128& b) {
    // The borrow is taken when the low word would go below zero: 2^64 minus 1 leaves high word 0
    // and a low word of all ones.
    return Make(a.hi_ - b.hi_ - (a.lo_ < b.lo_ ? 1 : 0), a.lo_ - b.lo_);
  }
  friend constexpr UInt128 operator*(const UInt128& a, const UInt128& b) {
    // The low 128 bits of the product: lo*lo in full, the cross terms' low halves.
    const uint64_t a0 = a.lo_ & 0xFFFFFFFFu, a1 = a.lo_ >> 32, b0 = b.lo_ & 0xFFFFFFFFu, b1 = b.lo_ >> 32;
    const uint64_t p00 = a0 * b0, p01 = a0 * b1, p10 = a1 * b0, p11 = a1 * b1;
    // Adds up what lands at bit 32. Three values below 2^32 cannot overflow 64 bits, and the
    // excess over 32 bits reaches hi through middle >> 32.
    const uint64_t middle = (p00 >> 32) + (p01 & 0xFFFFFFFFu) + (p10 & 0xFFFFFFFFu);
    const uint64_t lo = (middle << 32) | (p00 & 0xFFFFFFFFu);
    // The product of the two high words is left out because it would start at bit 128. For 2^32 *
    // 2^32 only p11 is 1, so hi is 1 and lo is 0.
    const uint64_t hi = p11 + (p01 >> 32) + (p10 >> 32) + (middle >> 32) + a.hi_ * b.lo_ + a.lo_ * b.hi_;
    return Make(hi, lo);
  }
  friend constexpr UInt128 operator<<(const UInt128& a, int n) {
    // The count must be 0 to 127. Zero returns early because the last line would then shift a
    // 64-bit word by 64, which is undefined.
    if (n == 0) return a;
    if (n >= 64) return Make(a.lo_ << (n - 64), 0);
    return Make((a.hi_ << n) | (a.lo_ >> (64 - n)), a.lo_ << n);
  }
  friend constexpr UInt128 operator>>(const UInt128& a, int n) {
    if (n == 0) return a;
    if (n >= 64) return Make(0, a.hi_ >> (n - 64));
    return Make(a.hi_ >> n, (a.lo_ >> n) | (a.hi_ << (64 - n)));
  }
  friend constexpr UInt128 operator/(const UInt128& a, const UInt128& b) { return DivMod(a, b, nullptr); }
  friend constexpr UInt128 operator%(const UInt128& a, const UInt128& b) {
    UInt128 rest;
    DivMod(a, b, &rest);
    return rest;
  }
  constexpr UInt128& operator*=(const UInt128& b) { return *this = *this * b; }
  constexpr UInt128& operator/=(const UInt128& b) { return *this = *this / b; }

 private:
  static constexpr UInt128 Make(uint64_t hi, uint64_t lo) {
    UInt128 r;
    r.hi_ = hi;
    r.lo_ = lo;
    return r;
  }
  // Long division one bit at a time (the divisor is never zero here).
  static constexpr UInt128 DivMod(const UInt128& a, const UInt128& b, UInt128* rest) {
    // When both values fit in 64 bits, one native division replaces the 128 steps below.
    if (a.hi_ == 0 && b.hi_ == 0) {
      if (rest != nullptr) *rest = a.lo_ % b.lo_;
      return a.lo_ / b.lo_;
    }
    UInt128 quotient, remainder;
    for (int bit = 127; bit >= 0; --bit) {
      remainder = remainder << 1;
      if (((bit >= 64 ? a.hi_ >> (bit - 64) : a.lo_ >> bit) & 1) != 0) remainder.lo_ |= 1;
      // For 2^64 / 3 the remainder is 1 at bit 64, 2 at bit 63 and 4 at bit 62, where 3 comes off
      // and quotient bit 62 is set.
      if (remainder >= b) {
        remainder = remainder - b;
        if (bit >= 64) quotient.hi_ |= uint64_t{1} << (bit - 64);
        else quotient.lo_ |= uint64_t{1} << bit;
      }
    }
    if (rest != nullptr) *rest = remainder;
    return quotient;
  }

  uint64_t lo_ = 0;
  uint64_t hi_ = 0;
};
#endif

}  // namespace Kel::Bidhaven::Entities
