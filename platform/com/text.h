// UTF-8 <-> UTF-16 for the COM layer's own use (BSTRs are UTF-16, our files and logs UTF-8).
// Ill-formed input never fails: each bad sequence becomes U+FFFD.
#pragma once

#include <string>
#include <string_view>

#include "platform/win/wintypes.h"
#include "platform/win/widestring.h"

namespace platform::com {

platform::WideString toUtf16(std::string_view utf8);
std::string toUtf8(platform::WideStringView utf16);
// A NUL-terminated OLECHAR string (null reads as empty).
std::string toUtf8(const OLECHAR* utf16);

}  // namespace platform::com
