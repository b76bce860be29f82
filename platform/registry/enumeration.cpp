// Enumerating a key: RegEnumKeyExW, RegEnumValueW and RegQueryInfoKeyW, over the subkeys and
// values of both hives of a merged key (classes_root.h), in case-folded name order.
#include <algorithm>
#include <cstring>
#include <mutex>

#include "platform/registry/classes_root.h"
#include "platform/registry/hive.h"
#include "platform/registry/keys.h"
#include "platform/registry/registry.h"

using namespace platform::registry::detail;

namespace {

// Answers the three enumeration calls from lists that are rebuilt on every call. Each call checks
// its arguments inside guarded, takes the state lock, resolves the handle to a View, checks the
// access right, and gets the merged, sorted rows from subkeys or valuesOf. The two RegEnum
// functions share entryAt, which picks one row by index, while RegQueryInfoKeyW measures the
// complete lists. No position is kept between calls, so an index can mean another entry once the
// key has changed. Times are 64-bit numbers split into two halves for FILETIME.
FILETIME toFiletime(int64_t t) {
  return FILETIME{static_cast<DWORD>(static_cast<uint64_t>(t) & 0xFFFFFFFFu), static_cast<DWORD>(static_cast<uint64_t>(t) >> 32)};
}

// Copies a name into a caller's buffer of *cch characters: ERROR_MORE_DATA when it does not
// fit with its NUL (the buffer and *cch are then left alone).
DWORD copyName(const std::string& nameUtf8, WCHAR* buf, DWORD* cch) {
  std::u16string n = platform::registry::utf16(nameUtf8);
  // The NUL needs a place too: "abc" fails with *cch at 3 and fits with 4, after which *cch is 3.
  if (*cch <= n.size()) return ERROR_MORE_DATA;
  std::memcpy(buf, n.data(), n.size() * sizeof(WCHAR));
  buf[n.size()] = 0;
  *cch = static_cast<DWORD>(n.size());
  return ERROR_SUCCESS;
}

// The entry `index` of a key's subkeys or values (`list`, read with `rights`), with its name
// handed out as copyName does; ERROR_NO_MORE_ITEMS past the end.
template <class Row>
DWORD entryAt(HKEY hKey, REGSAM rights, std::vector<Row> (*list)(State&, const View&), DWORD index, WCHAR* name,
              DWORD* cchName, Row& row) {
  State& st = state();
  // The lock is held from resolving the handle until the name is copied, so both hives are read in
  // one state.
  std::lock_guard lock(st.mu);
  View v = resolve(st, hKey);
  need(v, rights);
  auto rows = list(st, v);
  // The index counts through the merged list, where a name present in both hives takes one place.
  if (index >= rows.size()) return ERROR_NO_MORE_ITEMS;
  row = std::move(rows[index]);
  return copyName(row.name, name, cchName);
}

// Keys have no class here: the class handed out is empty.
void emptyClass(WCHAR* lpClass, DWORD* lpcchClass) {
  if (lpcchClass != nullptr) {
    // A capacity of 0 leaves no room even for the NUL, so the buffer is not written then.
    if (lpClass != nullptr && *lpcchClass > 0) lpClass[0] = 0;
    *lpcchClass = 0;
  }
}

}  // namespace

LSTATUS RegEnumKeyExW(HKEY hKey, DWORD dwIndex, WCHAR* lpName, DWORD* lpcchName, DWORD* lpReserved, WCHAR* lpClass,
                      DWORD* lpcchClass, FILETIME* lpftLastWriteTime) {
  return guarded([&]() -> DWORD {
    if (lpName == nullptr || lpcchName == nullptr || lpReserved != nullptr) return ERROR_INVALID_PARAMETER;
    KeyRow row;
    DWORD rc = entryAt(hKey, KEY_ENUMERATE_SUB_KEYS, subkeys, dwIndex, lpName, lpcchName, row);
    // Class and time are filled in only after the name fitted, so a failed call leaves them alone.
    if (rc != ERROR_SUCCESS) return rc;
    emptyClass(lpClass, lpcchClass);
    if (lpftLastWriteTime != nullptr) *lpftLastWriteTime = toFiletime(row.written);
    return ERROR_SUCCESS;
  });
}

LSTATUS RegEnumValueW(HKEY hKey, DWORD dwIndex, WCHAR* lpValueName, DWORD* lpcchValueName, DWORD* lpReserved,
                      DWORD* lpType, BYTE* lpData, DWORD* lpcbData) {
  return guarded([&]() -> DWORD {
    // A data buffer without a size is refused, as its capacity would be unknown. A size without a
    // buffer is let through to copyData.
    if (lpValueName == nullptr || lpcchValueName == nullptr || lpReserved != nullptr ||
        (lpData != nullptr && lpcbData == nullptr)) {
      return ERROR_INVALID_PARAMETER;
    }
    ValueRow row;
    DWORD rc = entryAt(hKey, KEY_QUERY_VALUE, valuesOf, dwIndex, lpValueName, lpcchValueName, row);
    if (rc != ERROR_SUCCESS) return rc;
    // The type is set before the data is copied, so the caller has it even when copyData returns
    // an error.
    if (lpType != nullptr) *lpType = row.type;
    return copyData(row.data, lpData, lpcbData);
  });
}

LSTATUS RegQueryInfoKeyW(HKEY hKey, WCHAR* lpClass, DWORD* lpcchClass, DWORD* lpReserved, DWORD* lpcSubKeys,
                         DWORD* lpcbMaxSubKeyLen, DWORD* lpcbMaxClassLen, DWORD* lpcValues,
                         DWORD* lpcbMaxValueNameLen, DWORD* lpcbMaxValueLen, DWORD* lpcbSecurityDescriptor,
                         FILETIME* lpftLastWriteTime) {
  return guarded([&]() -> DWORD {
    if (lpReserved != nullptr || (lpClass != nullptr && lpcchClass == nullptr)) return ERROR_INVALID_PARAMETER;
    State& st = state();
    std::lock_guard lock(st.mu);
    View v = resolve(st, hKey);
    need(v, KEY_QUERY_VALUE);
    auto keys = subkeys(st, v);
    auto vals = valuesOf(st, v);
    DWORD maxKey = 0, maxName = 0, maxData = 0;
    // Names are stored as UTF-8 but measured in UTF-16 units, as callers size their buffers: "é"
    // counts 1, not 2. The NUL is not included, so callers add one.
    for (const auto& k : keys) maxKey = std::max<DWORD>(maxKey, platform::registry::utf16(k.name).size());
    for (const auto& x : vals) {
      maxName = std::max<DWORD>(maxName, platform::registry::utf16(x.name).size());
      maxData = std::max<DWORD>(maxData, x.data.size());
    }
    // A merged key can have a row in each hive, and the later of the two times is reported. An id
    // of 0 means that hive has no row.
    int64_t written = 0;
    for (int s : {kMachine, kUser}) {
      if (v.id[s] == 0) continue;
      if (auto row = st.hive(s).key(v.id[s])) written = std::max(written, row->written);
    }
    emptyClass(lpClass, lpcchClass);
    if (lpcSubKeys != nullptr) *lpcSubKeys = static_cast<DWORD>(keys.size());
    if (lpcbMaxSubKeyLen != nullptr) *lpcbMaxSubKeyLen = maxKey;
    if (lpcbMaxClassLen != nullptr) *lpcbMaxClassLen = 0;
    if (lpcValues != nullptr) *lpcValues = static_cast<DWORD>(vals.size());
    if (lpcbMaxValueNameLen != nullptr) *lpcbMaxValueNameLen = maxName;
    if (lpcbMaxValueLen != nullptr) *lpcbMaxValueLen = maxData;
    if (lpcbSecurityDescriptor != nullptr) *lpcbSecurityDescriptor = 0;
    if (lpftLastWriteTime != nullptr) *lpftLastWriteTime = toFiletime(written);
    return ERROR_SUCCESS;
  });
}
