// The keyed permutation of 32-bit numbers that object handles come from: distinct counter
// values give distinct handles, and without the key one handle says nothing about the next.
#pragma once

#include <cstdint>

namespace platform::com::detail {

// Four Feistel rounds over the two 16-bit halves: a bijection for any round function.
inline uint32_t permuteHandle(const uint32_t (&key)[4], uint32_t x) {
  uint32_t l = x >> 16;
  uint32_t r = x & 0xFFFFu;
  for (uint32_t k : key) {
    uint32_t f = (r ^ k) * 0x45D9F3Bu;
    f ^= f >> 16;
    f *= 0x45D9F3Bu;
    f ^= f >> 16;
    const uint32_t t = l ^ (f & 0xFFFFu);
    l = r;
    r = t;
  }
  return (l << 16) | r;
}

}  // namespace platform::com::detail
