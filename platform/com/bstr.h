// BSTR: the OLE Automation string. The pointer addresses UTF-16 data that is preceded by
// its length in bytes (32 bits) and followed by a NUL; the data may hold NULs of its own.
// A null BSTR is a valid empty string everywhere a BSTR is read.
#pragma once

#include <string_view>

#include "platform/com/guid.h"
#include "platform/win/wintypes.h"
#include "platform/win/widestring.h"

#ifdef _WIN32
#include "platform/com/windows/sdk.h"
#else
using BSTR = OLECHAR*;
using LPBSTR = BSTR*;

// Copies a NUL-terminated string; null in gives null out.
BSTR SysAllocString(const OLECHAR* psz);
// Copies len characters (embedded NULs kept); a null source gives len zeroed characters.
// Null when memory runs out or len is too large.
BSTR SysAllocStringLen(const OLECHAR* str, UINT len);
// Copies len bytes (an odd byte count is kept); a null source gives len zeroed bytes.
BSTR SysAllocStringByteLen(const char* psz, UINT len);
// Replaces *pbstr with a copy of psz; FALSE (and *pbstr unchanged) when out of memory.
BOOL SysReAllocString(BSTR* pbstr, const OLECHAR* psz);
BOOL SysReAllocStringLen(BSTR* pbstr, const OLECHAR* psz, UINT len);
void SysFreeString(BSTR bstr);
// Length in characters / in bytes; 0 for a null BSTR.
UINT SysStringLen(BSTR bstr);
UINT SysStringByteLen(BSTR bstr);
#endif  // _WIN32

namespace platform::com {
// The characters of a BSTR, embedded NULs included (empty for null).
inline platform::WideStringView bstrView(BSTR b) { return b ? platform::WideStringView(b, SysStringLen(b)) : platform::WideStringView(); }
// A new BSTR holding exactly these characters (null when out of memory).
inline BSTR allocBstr(platform::WideStringView s) {
  return SysAllocStringLen(s.empty() ? OLESTR("") : s.data(), static_cast<UINT>(s.size()));
}
}  // namespace platform::com
