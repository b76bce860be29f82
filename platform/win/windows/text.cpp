/*
 * Converts whole strings between UTF-16 and a code page by calling the Windows converter twice,
 * once to measure and once to fill a buffer of that size. The public conversions choose the code
 * page and flags, and toWide and fromWide do the work. API failures become exceptions, except text
 * refused as untranslatable, which fromWide reports as false.
 */
#include "platform/win/text.h"

#include <climits>
#include <stdexcept>

namespace platform {

namespace {

int checkedLength(std::size_t n) {
  // The API takes int lengths, and an unchecked cast could yield -1, which means NUL-terminated:
  // 4294967295 would.
  if (n > static_cast<std::size_t>(INT_MAX)) throw std::length_error("text too long to convert");
  return static_cast<int>(n);
}

[[noreturn]] void failed(UINT codePage) {
  if (GetLastError() == ERROR_INVALID_PARAMETER) {
    throw std::invalid_argument("code page " + std::to_string(codePage) + " is not supported");
  }
  throw std::runtime_error("text conversion failed (error " + std::to_string(GetLastError()) + ")");
}

std::wstring toWide(UINT codePage, DWORD flags, std::string_view bytes) {
  // MultiByteToWideChar fails on a length of 0, so empty input must not reach it.
  if (bytes.empty()) return {};
  const int n = checkedLength(bytes.size());
  // An explicit length adds no terminator: the UTF-8 bytes C3 A9 give a size of 1.
  const int size = MultiByteToWideChar(codePage, flags, bytes.data(), n, nullptr, 0);
  if (size == 0) failed(codePage);
  std::wstring out(static_cast<std::size_t>(size), L'\0');
  if (MultiByteToWideChar(codePage, flags, bytes.data(), n, out.data(), size) != size) failed(codePage);
  return out;
}

// Returns false when the conversion fails on content (the flags ask to refuse).
bool fromWide(UINT codePage, DWORD flags, std::wstring_view text, std::string& out, bool* usedDefault) {
  out.clear();
  BOOL used = FALSE;
  // CP_UTF8 takes neither a default character nor the flag that reports its use.
  const bool utf8 = codePage == CP_UTF8 || (codePage == CP_ACP && GetACP() == CP_UTF8);
  BOOL* usedArg = utf8 ? nullptr : &used;
  if (!text.empty()) {
    const int n = checkedLength(text.size());
    const int size = WideCharToMultiByte(codePage, flags, text.data(), n, nullptr, 0, nullptr, usedArg);
    if (size == 0) {
      // An unpaired surrogate ends here under WC_ERR_INVALID_CHARS, with *usedDefault left
      // unwritten.
      if (GetLastError() == ERROR_NO_UNICODE_TRANSLATION) return false;
      failed(codePage);
    }
    out.resize(static_cast<std::size_t>(size));
    if (WideCharToMultiByte(codePage, flags, text.data(), n, out.data(), size, nullptr, usedArg) != size) {
      failed(codePage);
    }
  }
  // Reports false for UTF-8 and for empty text, where nothing sets used.
  if (usedDefault != nullptr) *usedDefault = used != FALSE;
  return true;
}

}  // namespace

std::wstring utf8ToUtf16(std::string_view utf8) { return toWide(CP_UTF8, 0, utf8); }

std::string utf16ToUtf8(std::wstring_view utf16) {
  std::string out;
  fromWide(CP_UTF8, 0, utf16, out, nullptr);
  return out;
}

bool utf16ToUtf8Strict(std::wstring_view utf16, std::string& out) {
  return fromWide(CP_UTF8, WC_ERR_INVALID_CHARS, utf16, out, nullptr);
}

// A view built from a null pointer would read through it to find the terminator.
std::wstring_view wideView(const wchar_t* s) { return s == nullptr ? std::wstring_view() : std::wstring_view(s); }

std::string toAnsi(std::wstring_view text, UINT codePage, bool* usedDefault) {
  std::string out;
  fromWide(codePage, 0, text, out, usedDefault);
  return out;
}

std::wstring fromAnsi(std::string_view bytes, UINT codePage) { return toWide(codePage, 0, bytes); }

}  // namespace platform
