// GUIDs (IID, CLSID) and their registry string form "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/win/wintypes.h"
#include "platform/win/widestring.h"

#ifdef _WIN32
#include "platform/com/windows/sdk.h"
#else
struct GUID {
  uint32_t Data1;
  uint16_t Data2;
  uint16_t Data3;
  uint8_t Data4[8];

  friend constexpr bool operator==(const GUID& a, const GUID& b) {
    if (a.Data1 != b.Data1 || a.Data2 != b.Data2 || a.Data3 != b.Data3) return false;
    for (int i = 0; i < 8; ++i) {
      if (a.Data4[i] != b.Data4[i]) return false;
    }
    return true;
  }
};
using IID = GUID;
using CLSID = GUID;
using REFGUID = const GUID&;
using REFIID = const IID&;
using REFCLSID = const CLSID&;
using LPCLSID = CLSID*;
using LPIID = IID*;
using LPOLESTR = OLECHAR*;
using LPCOLESTR = const OLECHAR*;

constexpr bool IsEqualGUID(REFGUID a, REFGUID b) { return a == b; }
constexpr bool IsEqualIID(REFIID a, REFIID b) { return a == b; }
constexpr bool IsEqualCLSID(REFCLSID a, REFCLSID b) { return a == b; }
#endif  // _WIN32

namespace platform::com {

// Length of the braced form without its terminating NUL.
constexpr std::size_t kGuidStringLength = 38;

// Parses exactly the braced form (hex digits in either case); anything else gives nothing.
template <class Char>
constexpr std::optional<GUID> parseGuid(std::basic_string_view<Char> s) {
  if (s.size() != kGuidStringLength || s.front() != '{' || s.back() != '}') return std::nullopt;
  uint8_t bytes[16] = {};
  std::size_t n = 0;
  for (std::size_t i = 1; i + 1 < s.size();) {
    if (i == 9 || i == 14 || i == 19 || i == 24) {
      if (s[i] != '-') return std::nullopt;
      ++i;
      continue;
    }
    int v = 0;
    for (int k = 0; k < 2; ++k, ++i) {
      const auto c = s[i];
      int d = -1;
      if (c >= '0' && c <= '9') d = c - '0';
      else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
      else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
      if (d < 0) return std::nullopt;
      v = v * 16 + d;
    }
    bytes[n++] = static_cast<uint8_t>(v);
  }
  GUID g{};
  g.Data1 = (uint32_t{bytes[0]} << 24) | (uint32_t{bytes[1]} << 16) | (uint32_t{bytes[2]} << 8) | bytes[3];
  g.Data2 = static_cast<uint16_t>((bytes[4] << 8) | bytes[5]);
  g.Data3 = static_cast<uint16_t>((bytes[6] << 8) | bytes[7]);
  for (int i = 0; i < 8; ++i) g.Data4[i] = bytes[8 + i];
  return g;
}

// A GUID from a literal known at compile time; a malformed literal does not compile.
consteval GUID makeGuid(const char (&literal)[kGuidStringLength + 1]) {
  auto g = parseGuid(std::string_view(literal, kGuidStringLength));
  if (!g) throw "malformed GUID literal";
  return *g;
}

// The braced form with upper-case hex digits.
platform::WideString guidToString16(REFGUID g);
std::string guidToString(REFGUID g);

}  // namespace platform::com

#ifndef _WIN32
inline constexpr GUID GUID_NULL{};
inline constexpr IID IID_NULL{};
inline constexpr CLSID CLSID_NULL{};
inline constexpr IID IID_IUnknown = platform::com::makeGuid("{00000000-0000-0000-C000-000000000046}");
inline constexpr IID IID_IClassFactory = platform::com::makeGuid("{00000001-0000-0000-C000-000000000046}");
inline constexpr IID IID_IDispatch = platform::com::makeGuid("{00020400-0000-0000-C000-000000000046}");
inline constexpr IID IID_ITypeInfo = platform::com::makeGuid("{00020401-0000-0000-C000-000000000046}");
inline constexpr IID IID_ITypeLib = platform::com::makeGuid("{00020402-0000-0000-C000-000000000046}");
inline constexpr IID IID_ITypeComp = platform::com::makeGuid("{00020403-0000-0000-C000-000000000046}");

// Parse the braced form: a malformed string gives CO_E_CLASSSTRING, a null string or output
// pointer E_INVALIDARG. Unlike Windows, CLSIDFromString does not fall back to a ProgID
// lookup: callers that hold a ProgID use CLSIDFromProgID.
HRESULT CLSIDFromString(LPCOLESTR str, LPCLSID clsid);
HRESULT IIDFromString(LPCOLESTR str, LPIID iid);
// Writes the braced form and its NUL into buf; returns the characters written including
// the NUL, or 0 when cchMax is too small.
int StringFromGUID2(REFGUID guid, LPOLESTR buf, int cchMax);
// The braced form in memory from CoTaskMemAlloc (the caller frees it with CoTaskMemFree).
HRESULT StringFromCLSID(REFCLSID clsid, LPOLESTR* out);
HRESULT StringFromIID(REFIID iid, LPOLESTR* out);

// Memory that crosses a COM call and is freed by the receiver.
void* CoTaskMemAlloc(std::size_t cb);
void* CoTaskMemRealloc(void* pv, std::size_t cb);
void CoTaskMemFree(void* pv);

#endif  // !_WIN32
