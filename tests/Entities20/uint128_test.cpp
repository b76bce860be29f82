// The 128-bit emulation 32-bit targets use for the decimal's magnitude, checked here against
// the compiler's own 128-bit type: this file is built with the compiler's type hidden from
// Entities20/UInt128.h (see CMakeLists.txt).
#include <gtest/gtest.h>

#include <random>

#include "Entities20/UInt128.h"

using Emulated = Kel::Bidhaven::Entities::UInt128;
using Native = unsigned __int128;

static_assert(!std::is_same_v<Emulated, Native>, "this test must build the emulation");

namespace {

Emulated FromNative(Native v) {
  return (Emulated(static_cast<uint64_t>(v >> 64)) << 64) | Emulated(static_cast<uint64_t>(v));
}

void ExpectSameResults(Native a, Native b, int shift) {
  SCOPED_TRACE(testing::Message() << std::hex << static_cast<uint64_t>(a >> 64) << ":" << static_cast<uint64_t>(a)
                                  << " " << static_cast<uint64_t>(b >> 64) << ":" << static_cast<uint64_t>(b));
  const Emulated x = FromNative(a), y = FromNative(b);
  EXPECT_EQ(x * y, FromNative(a * b));
  EXPECT_EQ(x + y, FromNative(a + b));
  EXPECT_EQ(x - y, FromNative(a - b));
  EXPECT_EQ(x / y, FromNative(a / b));
  EXPECT_EQ(x % y, FromNative(a % b));
  EXPECT_EQ(x << shift, FromNative(a << shift));
  EXPECT_EQ(x >> shift, FromNative(a >> shift));
  EXPECT_EQ(~x, FromNative(~a));
  EXPECT_EQ(x < y, a < b);
  EXPECT_EQ(x == y, a == b);
}

}  // namespace

TEST(UInt128Emulation, AgreesWithTheNativeType) {
  const Native max = ~Native{0};
  const Native tenTo38 = Native{10000000000000000000u} * Native{10000000000000000000u};  // 10^38
  // Carries across the halves, the largest values and the powers of ten Decimal divides by.
  const Native edges[][2] = {{max, 1}, {max, max}, {tenTo38, 10}, {tenTo38 - 1, tenTo38},
                             {Native{1} << 64, (Native{1} << 64) - 1}, {~uint64_t{0}, ~uint64_t{0}},
                             {0, 7}, {(Native{1} << 96) - 1, 1000000}};
  for (const auto& e : edges) ExpectSameResults(e[0], e[1], 64);
  std::mt19937_64 random(20240305);
  for (int i = 0; i < 20000; ++i) {
    Native a = (Native{random()} << 64) | random(), b = (Native{random()} << 64) | random();
    a >>= random() % 128;
    b >>= random() % 128;
    ExpectSameResults(a, b == 0 ? 1 : b, static_cast<int>(random() % 128));
  }
}
