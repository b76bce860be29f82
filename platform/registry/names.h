// Names and paths of the registry: case folding, UTF conversion, key-path splitting.
// Internal to platform/registry.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/win/wintypes.h"

namespace platform::registry::detail {

// Simple Unicode case folding of one UTF-16 code unit (surrogates are left alone).
char16_t foldUnit(char16_t c);
// The form names are compared in: folded, then UTF-8.
std::string foldedUtf8(std::u16string_view name);

// Strict conversion for names and paths: false on an unpaired surrogate.
bool toUtf8Strict(std::u16string_view in, std::string& out);

// Length of a NUL-terminated UTF-16 string.
size_t length(const WCHAR* s);

// Splits a key path at backslashes. A trailing backslash is allowed; a leading one or an
// empty component gives ERROR_BAD_PATHNAME, a component over 255 characters or an unpaired
// surrogate ERROR_INVALID_PARAMETER. An empty path gives no components.
DWORD splitKeyPath(std::u16string_view path, std::vector<std::u16string>& parts);

// Checks a value name's length and form: ERROR_SUCCESS or ERROR_INVALID_PARAMETER.
DWORD checkValueName(std::u16string_view name);

}  // namespace platform::registry::detail
