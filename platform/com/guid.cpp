#include "platform/com/guid.h"

#include <cstdlib>
#include <cstring>

namespace {

HRESULT parseInto(LPCOLESTR str, GUID* out) {
  if (str == nullptr || out == nullptr) return E_INVALIDARG;
  // Read at most one character past the braced form: enough to reject a longer string
  // without walking an unterminated buffer further than needed.
  std::size_t len = 0;
  while (len <= platform::com::kGuidStringLength && str[len] != 0) ++len;
  // A longer string stops the count at 39, which parseGuid refuses because it wants exactly 38.
  auto g = platform::com::parseGuid(std::u16string_view(str, len));
  if (!g) {
    *out = GUID_NULL;
    return CO_E_CLASSSTRING;
  }
  *out = *g;
  return S_OK;
}

HRESULT allocString(REFGUID g, LPOLESTR* out) {
  if (out == nullptr) return E_INVALIDARG;
  *out = static_cast<LPOLESTR>(CoTaskMemAlloc((platform::com::kGuidStringLength + 1) * sizeof(OLECHAR)));
  if (*out == nullptr) return E_OUTOFMEMORY;
  StringFromGUID2(g, *out, platform::com::kGuidStringLength + 1);
  return S_OK;
}

}  // namespace

HRESULT CLSIDFromString(LPCOLESTR str, LPCLSID clsid) { return parseInto(str, clsid); }
HRESULT IIDFromString(LPCOLESTR str, LPIID iid) { return parseInto(str, iid); }

int StringFromGUID2(REFGUID guid, LPOLESTR buf, int cchMax) {
  const int needed = static_cast<int>(platform::com::kGuidStringLength) + 1;
  if (buf == nullptr || cchMax < needed) return 0;
  const std::u16string s = platform::com::guidToString16(guid);
  std::memcpy(buf, s.c_str(), needed * sizeof(OLECHAR));
  return needed;
}

HRESULT StringFromCLSID(REFCLSID clsid, LPOLESTR* out) { return allocString(clsid, out); }
HRESULT StringFromIID(REFIID iid, LPOLESTR* out) { return allocString(iid, out); }

// A zero-byte request becomes one byte, because malloc(0) may return null and look like a failure.
void* CoTaskMemAlloc(std::size_t cb) { return std::malloc(cb == 0 ? 1 : cb); }
void* CoTaskMemRealloc(void* pv, std::size_t cb) { return std::realloc(pv, cb == 0 ? 1 : cb); }
void CoTaskMemFree(void* pv) { std::free(pv); }
