// Wide text as the platform's calls take it. WCHAR and OLECHAR are 16-bit code units on every
// platform we build for, but the C++ type differs (wchar_t on Windows), so code names these
// and writes its literals with OLESTR("...") to compile on both.
#pragma once

#include <string>
#include <string_view>

#ifdef _WIN32
#include <windows.h>
#include <objbase.h>
#else
#include "platform/win/wintypes.h"
#endif

namespace platform {

using WideString = std::basic_string<WCHAR>;
using WideStringView = std::basic_string_view<WCHAR>;

}  // namespace platform
