// Addresses as browsers write them (platform/win/text.h): plain bytes, the same on both
// platforms.
#include <string>
#include <string_view>

#include "platform/win/text.h"

namespace platform {

std::string percentEncodeUnsafe(std::string_view text, std::string_view extraBytes) {
  static const char hex[] = "0123456789ABCDEF";
  static const std::string_view unsafe = "\"<>`{}";
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c <= 0x20 || c >= 0x7F || unsafe.find(ch) != std::string_view::npos ||
        extraBytes.find(ch) != std::string_view::npos) {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 0x0F];
    } else {
      out += ch;
    }
  }
  return out;
}

std::string percentDecode(std::string_view text) {
  const auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && digit(text[i + 1]) >= 0 && digit(text[i + 2]) >= 0) {
      out += static_cast<char>(digit(text[i + 1]) * 16 + digit(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

}  // namespace platform
