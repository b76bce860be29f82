#include "platform/com/text.h"

#ifdef _WIN32
#include <climits>
#include <stdexcept>
#else
#include "platform/win/text.h"
#endif

namespace platform::com {

#ifdef _WIN32
// Windows' own conversions replace each ill-formed sequence with U+FFFD, as ours do.
platform::WideString toUtf16(std::string_view utf8) {
  if (utf8.empty()) return {};
  if (utf8.size() > INT_MAX) throw std::length_error("text too long to convert");
  const int n = static_cast<int>(utf8.size());
  const int size = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), n, nullptr, 0);
  platform::WideString out(static_cast<size_t>(size), L'\0');
  if (size > 0) MultiByteToWideChar(CP_UTF8, 0, utf8.data(), n, out.data(), size);
  return out;
}

std::string toUtf8(platform::WideStringView utf16) {
  if (utf16.empty()) return {};
  if (utf16.size() > INT_MAX) throw std::length_error("text too long to convert");
  const int n = static_cast<int>(utf16.size());
  const int size = WideCharToMultiByte(CP_UTF8, 0, utf16.data(), n, nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(size), '\0');
  if (size > 0) WideCharToMultiByte(CP_UTF8, 0, utf16.data(), n, out.data(), size, nullptr, nullptr);
  return out;
}

std::string toUtf8(const OLECHAR* utf16) { return utf16 ? toUtf8(platform::WideStringView(utf16)) : std::string(); }
#else

platform::WideString toUtf16(std::string_view utf8) { return platform::utf8ToUtf16(utf8); }

std::string toUtf8(platform::WideStringView utf16) { return platform::utf16ToUtf8(utf16); }

std::string toUtf8(const OLECHAR* utf16) { return platform::utf16ToUtf8(platform::wideView(utf16)); }

#endif

}  // namespace platform::com
