#include "platform/registry/names.h"

#include <algorithm>
#include <iterator>

#include "platform/registry/registry.h"

namespace platform::registry::detail {
namespace {

struct FoldRange {
  char16_t first;
  char16_t last;
  int32_t delta;
  int32_t stride;
};

constexpr FoldRange kFold[] = {
#include "platform/registry/casefold_table.inc"
};

bool isHigh(char16_t c) { return c >= 0xD800 && c <= 0xDBFF; }
bool isLow(char16_t c) { return c >= 0xDC00 && c <= 0xDFFF; }

void appendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Converts UTF-16 to UTF-8; an unpaired surrogate becomes U+FFFD, or fails when strict.
bool convert16to8(std::u16string_view in, std::string& out, bool strict) {
  out.clear();
  out.reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    char16_t c = in[i];
    char32_t cp = c;
    if (isHigh(c) && i + 1 < in.size() && isLow(in[i + 1])) {
      cp = 0x10000 + ((static_cast<char32_t>(c) - 0xD800) << 10) + (in[i + 1] - 0xDC00);
      ++i;
    } else if (isHigh(c) || isLow(c)) {
      if (strict) return false;
      cp = 0xFFFD;
    }
    appendUtf8(out, cp);
  }
  return true;
}

}  // namespace

char16_t foldUnit(char16_t c) {
  if (c < 0x41) return c;
  if (c <= 0x7F) return (c >= u'A' && c <= u'Z') ? static_cast<char16_t>(c + 32) : c;
  auto it = std::upper_bound(std::begin(kFold), std::end(kFold), c,
                             [](char16_t v, const FoldRange& r) { return v < r.first; });
  if (it == std::begin(kFold)) return c;
  const FoldRange& r = *(it - 1);
  if (c > r.last || (c - r.first) % r.stride != 0) return c;
  return static_cast<char16_t>(c + r.delta);
}

std::string foldedUtf8(std::u16string_view name) {
  std::u16string f(name);
  for (auto& c : f) c = foldUnit(c);
  std::string out;
  convert16to8(f, out, false);
  return out;
}

bool toUtf8Strict(std::u16string_view in, std::string& out) { return convert16to8(in, out, true); }

size_t length(const WCHAR* s) {
  size_t n = 0;
  while (s[n] != 0) ++n;
  return n;
}

DWORD splitKeyPath(std::u16string_view path, std::vector<std::u16string>& parts) {
  parts.clear();
  if (path.empty()) return ERROR_SUCCESS;
  if (path.front() == u'\\') return ERROR_BAD_PATHNAME;
  size_t start = 0;
  while (start < path.size()) {
    size_t end = path.find(u'\\', start);
    if (end == std::u16string_view::npos) end = path.size();
    std::u16string_view part = path.substr(start, end - start);
    if (part.empty()) return ERROR_BAD_PATHNAME;
    if (part.size() > REG_MAX_KEY_NAME) return ERROR_INVALID_PARAMETER;
    std::string ignored;
    if (!toUtf8Strict(part, ignored)) return ERROR_INVALID_PARAMETER;
    parts.emplace_back(part);
    start = end + 1;
  }
  return ERROR_SUCCESS;
}

DWORD checkValueName(std::u16string_view name) {
  if (name.size() > REG_MAX_VALUE_NAME) return ERROR_INVALID_PARAMETER;
  std::string ignored;
  if (!toUtf8Strict(name, ignored)) return ERROR_INVALID_PARAMETER;
  return ERROR_SUCCESS;
}

}  // namespace platform::registry::detail

namespace platform::registry {

std::u16string utf16(std::string_view in) {
  std::u16string out;
  out.reserve(in.size());
  size_t i = 0;
  auto cont = [&](size_t k) { return k < in.size() && (static_cast<unsigned char>(in[k]) & 0xC0) == 0x80; };
  while (i < in.size()) {
    unsigned char b = static_cast<unsigned char>(in[i]);
    char32_t cp = 0xFFFD;
    size_t n = 1;
    if (b < 0x80) {
      cp = b;
    } else if (b >= 0xC2 && b <= 0xDF && cont(i + 1)) {
      cp = ((b & 0x1Fu) << 6) | (in[i + 1] & 0x3F);
      n = 2;
    } else if (b >= 0xE0 && b <= 0xEF && cont(i + 1) && cont(i + 2)) {
      cp = ((b & 0x0Fu) << 12) | ((in[i + 1] & 0x3Fu) << 6) | (in[i + 2] & 0x3F);
      n = 3;
      if (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
    } else if (b >= 0xF0 && b <= 0xF4 && cont(i + 1) && cont(i + 2) && cont(i + 3)) {
      cp = ((b & 0x07u) << 18) | ((in[i + 1] & 0x3Fu) << 12) | ((in[i + 2] & 0x3Fu) << 6) | (in[i + 3] & 0x3F);
      n = 4;
      if (cp < 0x10000 || cp > 0x10FFFF) cp = 0xFFFD;
    }
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out += static_cast<char16_t>(0xD800 + (cp >> 10));
      out += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
    } else {
      out += static_cast<char16_t>(cp);
    }
    i += n;
  }
  return out;
}

std::string utf8(std::u16string_view in) {
  std::string out;
  detail::convert16to8(in, out, false);
  return out;
}

}  // namespace platform::registry
