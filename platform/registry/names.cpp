/*
 * Turns registry names into the forms that storage and lookups use, and rejects malformed ones.
 * foldUnit maps one UTF-16 unit through a sorted range table, and foldedUtf8 applies it to a whole
 * name before converting to UTF-8. The path and value-name checks report a Win32 code instead of
 * throwing Failure.
 */
#include "platform/registry/names.h"

#include <algorithm>
#include <iterator>

#include "platform/registry/registry.h"
#include "platform/win/text.h"

namespace platform::registry::detail {
namespace {

// Only every stride-th unit from first to last folds, by adding delta: with first 0x100, stride 2
// and delta 1, 0x102 becomes 0x103 and 0x101 stays.
struct FoldRange {
  char16_t first;
  char16_t last;
  int32_t delta;
  int32_t stride;
};

constexpr FoldRange kFold[] = {
#include "platform/registry/casefold_table.inc"
};

}  // namespace

char16_t foldUnit(char16_t c) {
  if (c < 0x41) return c;
  if (c <= 0x7F) return (c >= u'A' && c <= u'Z') ? static_cast<char16_t>(c + 32) : c;
  // Finds the first range starting after c, so only the one before can hold c; this needs kFold
  // sorted by first, without overlaps.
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
  return platform::utf16ToUtf8(f);
}

bool toUtf8Strict(std::u16string_view in, std::string& out) { return platform::utf16ToUtf8Strict(in, out); }

size_t length(const WCHAR* s) {
  size_t n = 0;
  while (s[n] != 0) ++n;
  return n;
}

// On failure `parts` may still hold the components before the bad one.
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
    // Steps over the separator, so one trailing backslash is accepted, while a doubled one gives
    // an empty part and fails.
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

std::u16string utf16(std::string_view in) { return platform::utf8ToUtf16(in); }

std::string utf8(std::u16string_view in) { return platform::utf16ToUtf8(in); }

}  // namespace platform::registry
