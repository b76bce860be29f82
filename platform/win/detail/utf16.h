// UTF-8 <-> UTF-16 for the platform's own use (paths, module names, message texts).
// Invalid input becomes U+FFFD; nothing throws except std::bad_alloc.
// Internal to platform/win: product code uses the code-page conversions of text.h.
#pragma once

#include <string>
#include <string_view>

namespace platform::detail {

std::string utf16ToUtf8Lossy(std::u16string_view s);
std::u16string utf8ToUtf16Lossy(std::string_view s);

// A NUL-terminated UTF-16 string as a view (null gives an empty view).
std::u16string_view wideView(const char16_t* s);

}  // namespace platform::detail
