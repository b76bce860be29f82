#include "platform/win/text.h"

#include <iconv.h>

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cctype>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace {

constexpr char16_t kReplacement = 0xFFFD;
// Marks a byte that the code page leaves undefined (U+FFFF is a noncharacter, never mapped).
constexpr char16_t kUndefined = 0xFFFF;
constexpr UINT kDefaultAcp = 1252;

// The Windows single-byte code pages a system locale can select as its ANSI code page.
constexpr UINT kSingleByteCodePages[] = {874, 1250, 1251, 1252, 1253, 1254, 1255, 1256, 1257, 1258};

// Bytes 0x00-0x7F are ASCII in all of them; the high half comes from glibc's converters,
// whose mappings are Windows' byte for byte (a byte they reject is undefined here too).
struct SingleByteCodePage {
  std::array<char16_t, 128> high{};
  // The high half inverted: (character, byte) pairs of the defined bytes, sorted by character.
  std::vector<std::pair<char16_t, unsigned char>> inverse;

  char16_t toUnicode(unsigned char b) const { return b < 0x80 ? char16_t(b) : high[b - 0x80]; }

  // The byte for c, or -1 when the code page cannot hold it.
  int fromUnicode(char16_t c) const {
    if (c < 0x80) return c;
    auto it = std::lower_bound(inverse.begin(), inverse.end(), std::pair<char16_t, unsigned char>{c, 0});
    return (it != inverse.end() && it->first == c) ? it->second : -1;
  }
};

// One byte through glibc's converter: the character it stands for, or kUndefined.
char16_t decodeByteWithIconv(iconv_t cd, unsigned char byte) {
  iconv(cd, nullptr, nullptr, nullptr, nullptr);  // initial state
  char in = static_cast<char>(byte);
  char* inp = &in;
  size_t inLeft = 1;
  char16_t out[4] = {};
  char* outp = reinterpret_cast<char*>(out);
  size_t outLeft = sizeof out;
  // CP1255 and CP1258 hold back a letter that a following mark could combine with: flush it.
  if (iconv(cd, &inp, &inLeft, &outp, &outLeft) == static_cast<size_t>(-1) ||
      iconv(cd, nullptr, nullptr, &outp, &outLeft) == static_cast<size_t>(-1) || sizeof out - outLeft != 2) {
    return kUndefined;
  }
  return out[0];
}

std::optional<SingleByteCodePage> loadCodePage(UINT codePage) {
  // CP874 is glibc's name of Windows' Thai code page (TIS-620 lacks its extra punctuation).
  const std::string name = "CP" + std::to_string(codePage);
  iconv_t cd = iconv_open(std::endian::native == std::endian::little ? "UTF-16LE" : "UTF-16BE", name.c_str());
  if (cd == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
  SingleByteCodePage cp;
  for (size_t i = 0; i < cp.high.size(); ++i) {
    cp.high[i] = decodeByteWithIconv(cd, static_cast<unsigned char>(0x80 + i));
    if (cp.high[i] != kUndefined) cp.inverse.emplace_back(cp.high[i], static_cast<unsigned char>(0x80 + i));
  }
  iconv_close(cd);
  std::sort(cp.inverse.begin(), cp.inverse.end());
  return cp;
}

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

const SingleByteCodePage* singleByte(UINT codePage) {
  // Loaded once, on first use, for all of them: 1,280 one-byte conversions.
  static const auto loaded = [] {
    std::vector<std::pair<UINT, std::optional<SingleByteCodePage>>> all;
    for (UINT cp : kSingleByteCodePages) all.emplace_back(cp, loadCodePage(cp));
    return all;
  }();
  for (const auto& [id, cp] : loaded) {
    if (id == codePage) return cp ? &*cp : nullptr;
  }
  return nullptr;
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
  // locale decides its ANSI code page; the script (a modifier, or the territory where the C
  // library names no script) decides for languages written in more than one.
  auto lower = [](std::string_view s) {
    std::string out(s);
    for (char& ch : out) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return out;
  };
  const size_t languageEnd = std::min(locale.find_first_of("_.@"), locale.size());
  const std::string language = lower(locale.substr(0, languageEnd));
  std::string territory;
  if (languageEnd < locale.size() && locale[languageEnd] == '_') {
    const std::string_view rest = locale.substr(languageEnd + 1);
    territory = lower(rest.substr(0, std::min(rest.find_first_of(".@"), rest.size())));
  }
  const size_t at = locale.find('@');
  const std::string modifier = at == std::string_view::npos ? "" : lower(locale.substr(at + 1));

  if (language == "c" || language == "posix") return 1252;  // as an English (US) machine
  if (modifier == "cyrillic") return 1251;
  if (modifier == "latin") {
    if (language == "sr") return 1250;
    if (language == "uz" || language == "az") return 1254;
  }
  // Written in Arabic script there (South Azerbaijani, Western Punjabi).
  if ((language == "az" && territory == "ir") || (language == "pa" && territory == "pk")) return 1256;

  struct Language {
    std::string_view language;
    UINT codePage;
  };
  static constexpr Language kTable[] = {
      {"th", 874},
      {"bs", 1250}, {"cs", 1250}, {"hr", 1250}, {"hu", 1250}, {"pl", 1250}, {"ro", 1250}, {"sk", 1250},
      {"sl", 1250}, {"sq", 1250}, {"tk", 1250},
      // Serbian without a modifier is Cyrillic, as the C library's sr_RS is.
      {"ba", 1251}, {"be", 1251}, {"bg", 1251}, {"kk", 1251}, {"ky", 1251}, {"mk", 1251}, {"mn", 1251},
      {"ru", 1251}, {"sah", 1251}, {"sr", 1251}, {"tg", 1251}, {"tt", 1251}, {"uk", 1251},
      {"af", 1252}, {"br", 1252}, {"ca", 1252}, {"co", 1252}, {"cy", 1252}, {"da", 1252}, {"de", 1252},
      {"en", 1252}, {"es", 1252}, {"eu", 1252}, {"fi", 1252}, {"fil", 1252}, {"fo", 1252}, {"fr", 1252},
      {"fy", 1252}, {"ga", 1252}, {"gd", 1252}, {"gl", 1252}, {"id", 1252}, {"is", 1252}, {"it", 1252},
      {"lb", 1252}, {"ms", 1252}, {"nb", 1252}, {"nl", 1252}, {"nn", 1252}, {"no", 1252}, {"oc", 1252},
      {"pt", 1252}, {"rm", 1252}, {"sv", 1252}, {"sw", 1252},
      {"el", 1253},
      {"az", 1254}, {"tr", 1254}, {"uz", 1254},  // Azerbaijani and Uzbek in Latin script
      {"he", 1255}, {"iw", 1255},
      {"ar", 1256}, {"ckb", 1256}, {"fa", 1256}, {"prs", 1256}, {"ug", 1256}, {"ur", 1256},
      {"et", 1257}, {"lt", 1257}, {"lv", 1257},
      {"vi", 1258},
  };
  for (const Language& row : kTable) {
    if (language == row.language) return row.codePage;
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

// The conversions write through a pointer into storage sized up front: drafts of megabytes
// pass through here on every load and save, and a per-character push_back dominated that.
std::u16string utf8ToUtf16(std::string_view utf8) {
  // At most one UTF-16 unit per byte: a four-byte sequence gives two, a bad byte one U+FFFD.
  std::u16string out(utf8.size(), u'\0');
  char16_t* w = out.data();
  decodeUtf8(reinterpret_cast<const unsigned char*>(utf8.data()), utf8.size(), false,
             [&w](char16_t c) { *w++ = c; });
  out.resize(static_cast<size_t>(w - out.data()));
  return out;
}

namespace {

// The exact UTF-8 length of UTF-16 text, an unpaired surrogate counted as U+FFFD.
size_t utf8Length(std::u16string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    const char16_t c = s[i];
    if (c < 0x80) {
      n += 1;
    } else if (c < 0x800) {
      n += 2;
    } else if (isHighSurrogate(c) && i + 1 < s.size() && isLowSurrogate(s[i + 1])) {
      n += 4;
      ++i;
    } else {
      n += 3;
    }
  }
  return n;
}

bool toUtf8Into(std::u16string_view utf16, bool strict, std::string& out) {
  out.assign(utf8Length(utf16), '\0');
  char* w = out.data();
  const bool ok = encodeUtf8(utf16.data(), utf16.size(), strict, [&w](char c) { *w++ = c; });
  out.resize(static_cast<size_t>(w - out.data()));
  return ok;
}

}  // namespace

std::string utf16ToUtf8(std::u16string_view utf16) {
  std::string out;
  toUtf8Into(utf16, false, out);
  return out;
}

bool utf16ToUtf8Strict(std::u16string_view utf16, std::string& out) {
  if (toUtf8Into(utf16, true, out)) return true;
  out.clear();
  return false;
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
