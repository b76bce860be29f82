#include "platform/win/text.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cctype>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <utility>

namespace {

constexpr char16_t kReplacement = 0xFFFD;
// Marks a byte that the code page leaves undefined (U+FFFF is a noncharacter, never mapped).
constexpr char16_t kUndefined = 0xFFFF;
constexpr UINT kDefaultAcp = 1252;

using HighHalf = std::array<char16_t, 128>;

// Bytes 0x80-0xFF; 0x00-0x7F are ASCII in both code pages. Undefined bytes are those that
// glibc's CP1252 and CP1255 converters reject, so the two implementations agree byte for byte.
constexpr HighHalf kCp1252 = {
    0x20AC, kUndefined, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,  // 80
    0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, kUndefined, 0x017D, kUndefined,  // 88
    kUndefined, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,  // 90
    0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, kUndefined, 0x017E, 0x0178,  // 98
    0x00A0, 0x00A1, 0x00A2, 0x00A3, 0x00A4, 0x00A5, 0x00A6, 0x00A7,  // A0
    0x00A8, 0x00A9, 0x00AA, 0x00AB, 0x00AC, 0x00AD, 0x00AE, 0x00AF,  // A8
    0x00B0, 0x00B1, 0x00B2, 0x00B3, 0x00B4, 0x00B5, 0x00B6, 0x00B7,  // B0
    0x00B8, 0x00B9, 0x00BA, 0x00BB, 0x00BC, 0x00BD, 0x00BE, 0x00BF,  // B8
    0x00C0, 0x00C1, 0x00C2, 0x00C3, 0x00C4, 0x00C5, 0x00C6, 0x00C7,  // C0
    0x00C8, 0x00C9, 0x00CA, 0x00CB, 0x00CC, 0x00CD, 0x00CE, 0x00CF,  // C8
    0x00D0, 0x00D1, 0x00D2, 0x00D3, 0x00D4, 0x00D5, 0x00D6, 0x00D7,  // D0
    0x00D8, 0x00D9, 0x00DA, 0x00DB, 0x00DC, 0x00DD, 0x00DE, 0x00DF,  // D8
    0x00E0, 0x00E1, 0x00E2, 0x00E3, 0x00E4, 0x00E5, 0x00E6, 0x00E7,  // E0
    0x00E8, 0x00E9, 0x00EA, 0x00EB, 0x00EC, 0x00ED, 0x00EE, 0x00EF,  // E8
    0x00F0, 0x00F1, 0x00F2, 0x00F3, 0x00F4, 0x00F5, 0x00F6, 0x00F7,  // F0
    0x00F8, 0x00F9, 0x00FA, 0x00FB, 0x00FC, 0x00FD, 0x00FE, 0x00FF,  // F8
};

constexpr HighHalf kCp1255 = {
    0x20AC, kUndefined, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,  // 80
    0x02C6, 0x2030, kUndefined, 0x2039, kUndefined, kUndefined, kUndefined, kUndefined,  // 88
    kUndefined, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,  // 90
    0x02DC, 0x2122, kUndefined, 0x203A, kUndefined, kUndefined, kUndefined, kUndefined,  // 98
    0x00A0, 0x00A1, 0x00A2, 0x00A3, 0x20AA, 0x00A5, 0x00A6, 0x00A7,  // A0
    0x00A8, 0x00A9, 0x00D7, 0x00AB, 0x00AC, 0x00AD, 0x00AE, 0x00AF,  // A8
    0x00B0, 0x00B1, 0x00B2, 0x00B3, 0x00B4, 0x00B5, 0x00B6, 0x00B7,  // B0
    0x00B8, 0x00B9, 0x00F7, 0x00BB, 0x00BC, 0x00BD, 0x00BE, 0x00BF,  // B8
    0x05B0, 0x05B1, 0x05B2, 0x05B3, 0x05B4, 0x05B5, 0x05B6, 0x05B7,  // C0
    0x05B8, 0x05B9, kUndefined, 0x05BB, 0x05BC, 0x05BD, 0x05BE, 0x05BF,  // C8
    0x05C0, 0x05C1, 0x05C2, 0x05C3, 0x05F0, 0x05F1, 0x05F2, 0x05F3,  // D0
    0x05F4, kUndefined, kUndefined, kUndefined, kUndefined, kUndefined, kUndefined, kUndefined,  // D8
    0x05D0, 0x05D1, 0x05D2, 0x05D3, 0x05D4, 0x05D5, 0x05D6, 0x05D7,  // E0
    0x05D8, 0x05D9, 0x05DA, 0x05DB, 0x05DC, 0x05DD, 0x05DE, 0x05DF,  // E8
    0x05E0, 0x05E1, 0x05E2, 0x05E3, 0x05E4, 0x05E5, 0x05E6, 0x05E7,  // F0
    0x05E8, 0x05E9, 0x05EA, kUndefined, kUndefined, 0x200E, 0x200F, kUndefined,  // F8
};

// The high half inverted: (character, byte) pairs sorted by character, undefined ones last.
struct Inverse {
  std::array<std::pair<char16_t, unsigned char>, 128> pairs{};
  size_t count = 0;
};

constexpr Inverse invert(const HighHalf& high) {
  Inverse inv;
  for (size_t i = 0; i < high.size(); ++i) {
    inv.pairs[i] = {high[i], static_cast<unsigned char>(0x80 + i)};
    if (high[i] != kUndefined) ++inv.count;
  }
  std::sort(inv.pairs.begin(), inv.pairs.end());
  return inv;
}

struct SingleByteCodePage {
  const HighHalf& high;
  Inverse inverse;

  char16_t toUnicode(unsigned char b) const { return b < 0x80 ? char16_t(b) : high[b - 0x80]; }

  // The byte for c, or -1 when the code page cannot hold it.
  int fromUnicode(char16_t c) const {
    if (c < 0x80) return c;
    auto end = inverse.pairs.begin() + static_cast<std::ptrdiff_t>(inverse.count);
    auto it = std::lower_bound(inverse.pairs.begin(), end, std::pair<char16_t, unsigned char>{c, 0});
    return (it != end && it->first == c) ? it->second : -1;
  }
};

// Best-fit fallbacks: (character, similar character) pairs sorted by character, the closest
// fallback of a character first. Generated from Unicode's decomposition data by
// tools/gen_bestfit.py (é -> e, fullwidth Ａ -> A, Å -> Å -> A).
struct BestFit {
  char16_t from;
  char16_t to;
};
constexpr BestFit kBestFit[] = {
#include "platform/win/bestfit.inc"
};

constexpr SingleByteCodePage kWestern{kCp1252, invert(kCp1252)};
constexpr SingleByteCodePage kHebrew{kCp1255, invert(kCp1255)};

const SingleByteCodePage* singleByte(UINT codePage) {
  switch (codePage) {
    case 1252: return &kWestern;
    case 1255: return &kHebrew;
    default: return nullptr;
  }
}

bool isHighSurrogate(char32_t c) { return c >= 0xD800 && c <= 0xDBFF; }
bool isLowSurrogate(char32_t c) { return c >= 0xDC00 && c <= 0xDFFF; }

// UTF-8 to UTF-16. An ill-formed sequence becomes one U+FFFD per maximal subpart (the
// Unicode recommendation, which Windows follows too), or stops the conversion when strict.
template <class Put>
bool decodeUtf8(const unsigned char* s, size_t n, bool strict, Put&& put) {
  size_t i = 0;
  while (i < n) {
    unsigned c = s[i];
    if (c < 0x80) {
      put(char16_t(c));
      ++i;
      continue;
    }
    size_t trail;
    unsigned lo = 0x80, hi = 0xBF;
    char32_t cp;
    if (c >= 0xC2 && c <= 0xDF) {
      trail = 1;
      cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      trail = 2;
      cp = c & 0x0F;
      if (c == 0xE0) lo = 0xA0;       // no overlong forms
      else if (c == 0xED) hi = 0x9F;  // no encoded surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
      trail = 3;
      cp = c & 0x07;
      if (c == 0xF0) lo = 0x90;       // no overlong forms
      else if (c == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
    } else {
      if (strict) return false;
      put(kReplacement);
      ++i;
      continue;
    }
    size_t j = 1;
    for (; j <= trail && i + j < n; ++j) {
      unsigned b = s[i + j];
      if (b < lo || b > hi) break;
      lo = 0x80;
      hi = 0xBF;
      cp = (cp << 6) | (b & 0x3F);
    }
    if (j <= trail) {
      if (strict) return false;
      put(kReplacement);
      i += j;
      continue;
    }
    i += trail + 1;
    if (cp >= 0x10000) {
      cp -= 0x10000;
      put(char16_t(0xD800 + (cp >> 10)));
      put(char16_t(0xDC00 + (cp & 0x3FF)));
    } else {
      put(char16_t(cp));
    }
  }
  return true;
}

// UTF-16 to UTF-8. An unpaired surrogate becomes U+FFFD, or stops the conversion when strict.
template <class Put>
bool encodeUtf8(const char16_t* s, size_t n, bool strict, Put&& put) {
  for (size_t i = 0; i < n; ++i) {
    char32_t c = s[i];
    if (isHighSurrogate(c) && i + 1 < n && isLowSurrogate(s[i + 1])) {
      c = 0x10000 + ((c - 0xD800) << 10) + (s[i + 1] - 0xDC00);
      ++i;
    } else if (isHighSurrogate(c) || isLowSurrogate(c)) {
      if (strict) return false;
      c = kReplacement;
    }
    if (c < 0x80) {
      put(char(c));
    } else if (c < 0x800) {
      put(char(0xC0 | (c >> 6)));
      put(char(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
      put(char(0xE0 | (c >> 12)));
      put(char(0x80 | ((c >> 6) & 0x3F)));
      put(char(0x80 | (c & 0x3F)));
    } else {
      put(char(0xF0 | (c >> 18)));
      put(char(0x80 | ((c >> 12) & 0x3F)));
      put(char(0x80 | ((c >> 6) & 0x3F)));
      put(char(0x80 | (c & 0x3F)));
    }
  }
  return true;
}

template <class Put>
bool decodeSingleByte(const SingleByteCodePage& cp, const unsigned char* s, size_t n, bool strict,
                      Put&& put) {
  for (size_t i = 0; i < n; ++i) {
    char16_t c = cp.toUnicode(s[i]);
    if (c == kUndefined) {
      if (strict) return false;
      c = kReplacement;
    }
    put(c);
  }
  return true;
}

// The byte of the closest best-fit fallback of c that the code page holds, or -1.
int bestFit(const SingleByteCodePage& cp, char16_t c) {
  auto [first, last] = std::equal_range(std::begin(kBestFit), std::end(kBestFit), BestFit{c, 0},
                                        [](const BestFit& a, const BestFit& b) { return a.from < b.from; });
  for (auto it = first; it != last; ++it) {
    if (int b = cp.fromUnicode(it->to); b >= 0) return b;
  }
  return -1;
}

// A surrogate pair is one character, so it becomes one default character, not two.
template <class Put>
void encodeSingleByte(const SingleByteCodePage& cp, const char16_t* s, size_t n, bool useBestFit, char defaultChar,
                      bool& usedDefault, Put&& put) {
  for (size_t i = 0; i < n; ++i) {
    char16_t c = s[i];
    if (isHighSurrogate(c) && i + 1 < n && isLowSurrogate(s[i + 1])) ++i;
    int b = (isHighSurrogate(c) || isLowSurrogate(c)) ? -1 : cp.fromUnicode(c);
    if (b < 0 && useBestFit && !isHighSurrogate(c) && !isLowSurrogate(c)) b = bestFit(cp, c);
    if (b < 0) {
      usedDefault = true;
      put(defaultChar);
    } else {
      put(char(b));
    }
  }
}

// Writes into the caller's buffer while counting; with no buffer it only counts.
template <class T>
struct BufferSink {
  T* buf;
  size_t cap;
  size_t count = 0;
  void operator()(T v) {
    if (count < cap) buf[count] = v;
    ++count;
  }
};

int fail(DWORD err) {
  SetLastError(err);
  return 0;
}

// The outcome of a conversion into a caller's buffer of `cap` units.
int finish(size_t count, size_t cap) {
  if (count > static_cast<size_t>(INT_MAX)) return fail(ERROR_INSUFFICIENT_BUFFER);
  if (cap > 0 && count > cap) return fail(ERROR_INSUFFICIENT_BUFFER);
  return static_cast<int>(count);
}

UINT resolve(UINT codePage) { return codePage == CP_ACP ? GetACP() : codePage; }

const SingleByteCodePage& requireSingleByte(UINT codePage) {
  const SingleByteCodePage* cp = singleByte(resolve(codePage));
  if (cp == nullptr) {
    throw std::invalid_argument("unsupported single-byte code page " + std::to_string(codePage));
  }
  return *cp;
}

}  // namespace

UINT GetACP() {
  const char* v = std::getenv("BIDHAVEN_ACP");
  if (v != nullptr && *v != '\0') {
    UINT cp = 0;
    const char* end = v + std::strlen(v);
    auto [p, ec] = std::from_chars(v, end, cp);
    if (ec == std::errc() && p == end && singleByte(cp) != nullptr) return cp;
  }
  const UINT fromLocale = platform::ansiCodePageOfLocale(platform::systemLocaleName());
  return fromLocale != 0 ? fromLocale : kDefaultAcp;
}

namespace platform {

std::string systemLocaleName() {
  // The character-type locale as the C library resolves it: LC_ALL, then LC_CTYPE, then
  // LANG, each only when set and not empty.
  for (const char* name : {"LC_ALL", "LC_CTYPE", "LANG"}) {
    const char* v = std::getenv(name);
    if (v != nullptr && *v != '\0') return v;
  }
  return "C";
}

UINT ansiCodePageOfLocale(std::string_view locale) {
  // language[_territory][.codeset][@modifier]: the language decides, as Windows' system
  // locale decides its ANSI code page.
  std::string language(locale.substr(0, locale.find_first_of("_.@")));
  for (char& ch : language) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  if (language == "c" || language == "posix") return 1252;  // as an English (US) machine
  if (language == "he" || language == "iw") return 1255;
  // Languages whose Windows locales use the Western European code page.
  static constexpr std::string_view kWesternLanguages[] = {
      "af", "br", "ca", "co", "cy", "da", "de", "en", "es", "eu", "fi", "fil", "fo", "fr", "fy", "ga",
      "gd", "gl", "id", "is", "it", "lb", "ms", "nb", "nl", "nn", "no", "oc", "pt", "rm", "sv", "sw",
  };
  for (std::string_view w : kWesternLanguages) {
    if (language == w) return 1252;
  }
  return 0;
}

}  // namespace platform

int MultiByteToWideChar(UINT CodePage, DWORD dwFlags, const char* lpMultiByteStr, int cbMultiByte,
                        WCHAR* lpWideCharStr, int cchWideChar) {
  if (lpMultiByteStr == nullptr || cbMultiByte == 0 || cbMultiByte < -1 || cchWideChar < 0 ||
      (cchWideChar > 0 && lpWideCharStr == nullptr)) {
    return fail(ERROR_INVALID_PARAMETER);
  }
  UINT cpId = resolve(CodePage);
  const SingleByteCodePage* cp = singleByte(cpId);
  if (cpId != CP_UTF8 && cp == nullptr) return fail(ERROR_INVALID_PARAMETER);
  DWORD allowed = cpId == CP_UTF8 ? MB_ERR_INVALID_CHARS : (MB_PRECOMPOSED | MB_ERR_INVALID_CHARS);
  if ((dwFlags & ~allowed) != 0) return fail(ERROR_INVALID_FLAGS);
  bool strict = (dwFlags & MB_ERR_INVALID_CHARS) != 0;

  size_t len = cbMultiByte == -1 ? std::strlen(lpMultiByteStr) + 1 : static_cast<size_t>(cbMultiByte);
  const auto* src = reinterpret_cast<const unsigned char*>(lpMultiByteStr);
  BufferSink<char16_t> sink{lpWideCharStr, static_cast<size_t>(cchWideChar)};
  bool ok = cp != nullptr ? decodeSingleByte(*cp, src, len, strict, sink)
                          : decodeUtf8(src, len, strict, sink);
  if (!ok) return fail(ERROR_NO_UNICODE_TRANSLATION);
  return finish(sink.count, static_cast<size_t>(cchWideChar));
}

int WideCharToMultiByte(UINT CodePage, DWORD dwFlags, const WCHAR* lpWideCharStr, int cchWideChar,
                        char* lpMultiByteStr, int cbMultiByte, const char* lpDefaultChar,
                        BOOL* lpUsedDefaultChar) {
  if (lpWideCharStr == nullptr || cchWideChar == 0 || cchWideChar < -1 || cbMultiByte < 0 ||
      (cbMultiByte > 0 && lpMultiByteStr == nullptr)) {
    return fail(ERROR_INVALID_PARAMETER);
  }
  UINT cpId = resolve(CodePage);
  const SingleByteCodePage* cp = singleByte(cpId);
  if (cpId != CP_UTF8 && cp == nullptr) return fail(ERROR_INVALID_PARAMETER);
  if (cpId == CP_UTF8 && (lpDefaultChar != nullptr || lpUsedDefaultChar != nullptr)) {
    return fail(ERROR_INVALID_PARAMETER);
  }
  DWORD allowed = cpId == CP_UTF8 ? WC_ERR_INVALID_CHARS : WC_NO_BEST_FIT_CHARS;
  if ((dwFlags & ~allowed) != 0) return fail(ERROR_INVALID_FLAGS);

  size_t len = cchWideChar == -1 ? std::char_traits<char16_t>::length(lpWideCharStr) + 1
                                 : static_cast<size_t>(cchWideChar);
  BufferSink<char> sink{lpMultiByteStr, static_cast<size_t>(cbMultiByte)};
  if (cp != nullptr) {
    bool used = false;
    encodeSingleByte(*cp, lpWideCharStr, len, (dwFlags & WC_NO_BEST_FIT_CHARS) == 0,
                     lpDefaultChar != nullptr ? *lpDefaultChar : '?', used, sink);
    if (lpUsedDefaultChar != nullptr) *lpUsedDefaultChar = used ? TRUE : FALSE;
  } else if (!encodeUtf8(lpWideCharStr, len, (dwFlags & WC_ERR_INVALID_CHARS) != 0, sink)) {
    return fail(ERROR_NO_UNICODE_TRANSLATION);
  }
  return finish(sink.count, static_cast<size_t>(cbMultiByte));
}

namespace platform {

std::u16string utf8ToUtf16(std::string_view utf8) {
  std::u16string out;
  out.reserve(utf8.size());
  decodeUtf8(reinterpret_cast<const unsigned char*>(utf8.data()), utf8.size(), false,
             [&out](char16_t c) { out.push_back(c); });
  return out;
}

std::string utf16ToUtf8(std::u16string_view utf16) {
  std::string out;
  out.reserve(utf16.size());
  encodeUtf8(utf16.data(), utf16.size(), false, [&out](char c) { out.push_back(c); });
  return out;
}

bool utf16ToUtf8Strict(std::u16string_view utf16, std::string& out) {
  out.clear();
  out.reserve(utf16.size());
  return encodeUtf8(utf16.data(), utf16.size(), true, [&out](char c) { out.push_back(c); });
}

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

std::u16string_view wideView(const char16_t* s) { return s == nullptr ? std::u16string_view() : std::u16string_view(s); }

std::string toAnsi(std::u16string_view text, UINT codePage, bool* usedDefault) {
  const SingleByteCodePage& cp = requireSingleByte(codePage);
  std::string out;
  out.reserve(text.size());
  bool used = false;
  encodeSingleByte(cp, text.data(), text.size(), true, '?', used, [&out](char c) { out.push_back(c); });
  if (usedDefault != nullptr) *usedDefault = used;
  return out;
}

std::u16string fromAnsi(std::string_view bytes, UINT codePage) {
  const SingleByteCodePage& cp = requireSingleByte(codePage);
  std::u16string out;
  out.reserve(bytes.size());
  decodeSingleByte(cp, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), false,
                   [&out](char16_t c) { out.push_back(c); });
  return out;
}

}  // namespace platform

int lstrcmpiW(LPCWSTR lpString1, LPCWSTR lpString2) {
  if (lpString1 == nullptr || lpString2 == nullptr) {
    return (lpString1 == nullptr ? 0 : 1) - (lpString2 == nullptr ? 0 : 1);
  }
  auto fold = [](char16_t c) -> int { return (c >= u'A' && c <= u'Z') ? c - u'A' + u'a' : c; };
  for (;; ++lpString1, ++lpString2) {
    const int a = fold(*lpString1);
    const int b = fold(*lpString2);
    if (a != b) return a < b ? -1 : 1;
    if (a == 0) return 0;
  }
}

namespace {
thread_local LCID t_threadLocale = LOCALE_USER_DEFAULT;
}  // namespace

LCID GetThreadLocale() {
  return t_threadLocale;
}

BOOL SetThreadLocale(LCID Locale) {
  t_threadLocale = Locale;
  return TRUE;
}
