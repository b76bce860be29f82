// Text conversion on Windows: our whole-string helpers over MultiByteToWideChar and
// WideCharToMultiByte, with the same contracts as on Linux (platform/win/text.h). WCHAR is
// wchar_t here (16 bits), so the wide strings are std::wstring; code that must build on both
// platforms writes std::basic_string<WCHAR> (or auto) and never names the character type.
//
// Substitutions are Windows' own: invalid UTF-8 becomes U+FFFD, an unpaired surrogate becomes
// U+FFFD on the way to UTF-8, a character an ANSI code page cannot hold becomes its best fit
// or "?". The ANSI code page is the system's (GetACP).
#pragma once

#include <windows.h>

#include <string>
#include <string_view>

namespace platform {

std::wstring utf8ToUtf16(std::string_view utf8);
std::string utf16ToUtf8(std::wstring_view utf16);
// Without substitution: false (and `out` unspecified) when `utf16` holds an unpaired surrogate.
bool utf16ToUtf8Strict(std::wstring_view utf16, std::string& out);
// A NUL-terminated wide string as a view (null gives an empty view).
std::wstring_view wideView(const wchar_t* s);

// Addresses as browsers write them: the same contract as on Linux (platform/win/text.h).
std::string percentEncodeUnsafe(std::string_view text, std::string_view extraBytes = {});
std::string percentDecode(std::string_view text);

// To and from a code page, the ANSI code page by default, with best fit. *usedDefault (when
// given) tells whether some character became "?". Throws std::invalid_argument for a code page
// the system does not have.
std::string toAnsi(std::wstring_view text, UINT codePage = CP_ACP, bool* usedDefault = nullptr);
std::wstring fromAnsi(std::string_view bytes, UINT codePage = CP_ACP);

}  // namespace platform
