#include "platform/com/guid.h"

#include <string>

namespace platform::com {

std::string guidToString(REFGUID g) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string s;
  s.reserve(kGuidStringLength);
  auto put = [&](uint64_t v, int digits) {
    for (int i = digits - 1; i >= 0; --i) s += kHex[(v >> (4 * i)) & 0xF];
  };
  s += '{';
  put(g.Data1, 8);
  s += '-';
  put(g.Data2, 4);
  s += '-';
  put(g.Data3, 4);
  s += '-';
  put(g.Data4[0], 2);
  put(g.Data4[1], 2);
  s += '-';
  for (int i = 2; i < 8; ++i) put(g.Data4[i], 2);
  s += '}';
  return s;
}

platform::WideString guidToString16(REFGUID g) {
  const std::string s = guidToString(g);
  return platform::WideString(s.begin(), s.end());  // ASCII only
}

}  // namespace platform::com
