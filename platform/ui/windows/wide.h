// Text for the Win32 calls: the facade's UTF-8 and the system's UTF-16.
#pragma once

#include <windows.h>

#include <string>
#include <string_view>

#include "platform/win/text.h"

namespace platform::ui::detail {

inline std::wstring wide(std::string_view utf8) { return platform::utf8ToUtf16(utf8); }
inline std::string narrow(std::wstring_view utf16) { return platform::utf16ToUtf8(utf16); }
// The system's text for an error code ("Access is denied"), without the final full stop.
std::string systemMessage(DWORD code);

}  // namespace platform::ui::detail
