// Code-page conversion: UTF-8, UTF-16 and the machine's ANSI code page.
//
// MultiByteToWideChar and WideCharToMultiByte keep Windows' contracts: a length of -1 means
// "NUL-terminated, terminator included"; an output size of 0 asks for the size needed; a
// too-small buffer fails with ERROR_INSUFFICIENT_BUFFER; failures return 0 and set the
// last-error value.
//
// Supported code pages: CP_UTF8 and the Windows single-byte code pages a system locale can
// select: 874 (Thai), 1250 (Central European), 1251 (Cyrillic), 1252 (Western), 1253 (Greek),
// 1254 (Turkish), 1255 (Hebrew), 1256 (Arabic), 1257 (Baltic) and 1258 (Vietnamese), their
// mappings taken from the C library's converters when first used. CP_ACP is the machine's
// ANSI code page (GetACP): the one the environment variable BIDHAVEN_ACP names when it names
// one of those (e.g. BIDHAVEN_ACP=1251); otherwise the one Windows gives its system locale,
// here the locale of LC_ALL, LC_CTYPE or LANG (the first set): by language (ru 1251, el 1253,
// vi 1258, ...), by script where a language has two (sr@latin 1250, uz@cyrillic 1251), 1252
// for C/POSIX and for a language whose Windows locale has no single-byte code page (ja, hi).
//
// Conversions are one byte per character both ways, as Windows converts these code pages:
// a character is never written as a letter and a combining mark.
//
// Substitutions: a character a code page cannot hold becomes its best fit, a similar
// character the code page holds (é becomes "e" in 1255), as Windows converts by default;
// WC_NO_BEST_FIT_CHARS turns that off. A character with no best fit becomes "?" (or the
// caller's default character) and sets *lpUsedDefaultChar; invalid UTF-8 and bytes that a
// code page leaves undefined become U+FFFD; an unpaired surrogate becomes U+FFFD on the way to
// UTF-8. MB_ERR_INVALID_CHARS (WC_ERR_INVALID_CHARS for UTF-8 output) turns those cases into
// a failure with ERROR_NO_UNICODE_TRANSLATION instead. The best fits are derived from
// Unicode's decomposition data (tools/gen_bestfit.py): a character whose decomposition is one
// base character and combining marks falls back to that base character.
#pragma once

#ifdef _WIN32
// Windows has these calls itself; only our helpers over them are declared there.
#include "platform/win/windows/text.h"
#else

#include <string>
#include <string_view>

#include "platform/win/wintypes.h"

// The machine's ANSI code page (see above).
UINT GetACP();

int MultiByteToWideChar(UINT CodePage, DWORD dwFlags, const char* lpMultiByteStr, int cbMultiByte,
                        WCHAR* lpWideCharStr, int cchWideChar);

// For CP_UTF8, lpDefaultChar and lpUsedDefaultChar must be null (ERROR_INVALID_PARAMETER
// otherwise), as on Windows.
int WideCharToMultiByte(UINT CodePage, DWORD dwFlags, const WCHAR* lpWideCharStr, int cchWideChar,
                        char* lpMultiByteStr, int cbMultiByte, const char* lpDefaultChar,
                        BOOL* lpUsedDefaultChar);

// The calling thread's locale (LOCALE_USER_DEFAULT until set). Nothing here formats by it;
// callers that switch it for a while (registration) restore it after.
LCID GetThreadLocale();
BOOL SetThreadLocale(LCID Locale);

// Compares two NUL-terminated strings without regard to letter case (ASCII letters fold;
// other characters compare by code unit): <0, 0 or >0. A null string sorts first.
int lstrcmpiW(LPCWSTR lpString1, LPCWSTR lpString2);

namespace platform {

// Whole-string conversions with the substitutions above; they never fail on content.
std::u16string utf8ToUtf16(std::string_view utf8);
std::string utf16ToUtf8(std::u16string_view utf16);
// The same without substitution: false (and `out` unspecified) when `utf16` holds an
// unpaired surrogate, for callers that must refuse text they could not store faithfully.
bool utf16ToUtf8Strict(std::u16string_view utf16, std::string& out);
// A NUL-terminated UTF-16 string as a view (null gives an empty view).
std::u16string_view wideView(const char16_t* s);

// Addresses as browsers write them: `percentEncodeUnsafe` encodes the bytes an address may not
// hold as they are (spaces and other controls, '"', '<', '>', '`', '{', '}', and every byte of
// a non-ASCII letter's UTF-8) and leaves '%' alone, so an encoded address stays unchanged;
// `extraBytes` names more to encode (a path's '%', '?' and '#'). `percentDecode` turns every
// "%XX" back into its byte and leaves any other '%' as it is.
std::string percentEncodeUnsafe(std::string_view text, std::string_view extraBytes = {});
std::string percentDecode(std::string_view text);

// The system locale's name (LC_ALL, LC_CTYPE, LANG: the first set; "C" when none is) and the
// ANSI code page Windows gives a system locale of that language (0 when none is supported).
std::string systemLocaleName();
UINT ansiCodePageOfLocale(std::string_view locale);

// To and from a single-byte code page, the ANSI code page by default, with best fit.
// *usedDefault (when given) tells whether some character became "?". Throws std::invalid_argument for a code
// page that is not supported.
std::string toAnsi(std::u16string_view text, UINT codePage = CP_ACP, bool* usedDefault = nullptr);
std::u16string fromAnsi(std::string_view bytes, UINT codePage = CP_ACP);

}  // namespace platform

#endif  // _WIN32
