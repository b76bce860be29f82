/*
 * Converts GUIDs to and from their braced text form and provides the task allocator on top of
 * malloc. The narrow formatter is the base: the UTF-16 version widens its result, StringFromGUID2
 * copies that into a caller's buffer, and the allocating functions call StringFromGUID2. CLSIDs
 * and IIDs share one parsing helper and so give the same errors.
 */
#include "platform/com/guid.h"

#include <cstdlib>
#include <cstring>


namespace platform::com {

std::string guidToString(REFGUID g) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string s;
  s.reserve(kGuidStringLength);
  // Writes the low `digits` hex digits, highest first: put(0x2A, 4) shifts by 12, 8, 4 and 0 and
  // gives 002A.
  auto put = [&](uint64_t v, int digits) {
    for (int i = digits - 1; i >= 0; --i) s += kHex[(v >> (4 * i)) & 0xF];
  };
  s += '{';
  put(g.Data1, 8);
  s += '-';
  put(g.Data2, 4);
  s += '-';
  put(g.Data3, 4);
  s += '-';
  put(g.Data4[0], 2);
  put(g.Data4[1], 2);
  s += '-';
  for (int i = 2; i < 8; ++i) put(g.Data4[i], 2);
  s += '}';
  return s;
}

std::u16string guidToString16(REFGUID g) {
  const std::string s = guidToString(g);
  return std::u16string(s.begin(), s.end());  // ASCII only
}

}  // namespace platform::com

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
