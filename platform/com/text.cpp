/*
 * Forwards the COM layer's text conversions to the platform's UTF-8 and UTF-16 routines, which do
 * the work.
 */
#include "platform/com/text.h"

#include "platform/win/text.h"

namespace platform::com {

platform::WideString toUtf16(std::string_view utf8) { return platform::utf8ToUtf16(utf8); }

std::string toUtf8(platform::WideStringView utf16) { return platform::utf16ToUtf8(utf16); }

// wideView turns the bare pointer into a view first, since the converter takes a view.
std::string toUtf8(const OLECHAR* utf16) { return platform::utf16ToUtf8(platform::wideView(utf16)); }

}  // namespace platform::com
