// The Reg*W calls on values: setting, querying and deleting them, and RegGetValueW's type
// filtering and conversions (strings NUL-terminated, REG_EXPAND_SZ expanded).
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "platform/registry/classes_root.h"
#include "platform/registry/hive.h"
#include "platform/registry/keys.h"
#include "platform/registry/names.h"
#include "platform/registry/registry.h"

using namespace platform::registry::detail;

// Reads, writes and deletes the values of a key and, for RegGetValueW, filters them by type and
// reshapes strings. The calls check the value name first, then lock the shared State and resolve
// the handle to a View before they touch a hive. Data is stored as raw bytes exactly as given,
// with no check against its type; size checks and terminators come in only when RegGetValueW reads
// it back. Writes go through changeKey or a WriteTxn, lookups through lookupValue.
LSTATUS RegSetValueExW(HKEY hKey, const WCHAR* lpValueName, DWORD Reserved, DWORD dwType, const BYTE* lpData,
                       DWORD cbData) {
  return guarded([&]() -> DWORD {
    if (Reserved != 0 || (lpData == nullptr && cbData != 0)) return ERROR_INVALID_PARAMETER;
    std::u16string_view name;
    checkedName(lpValueName, name);
    State& st = state();
    std::lock_guard lock(st.mu);
    View v = resolve(st, hKey);
    need(v, KEY_SET_VALUE);
    changeKey(st, v, [&](Hive& hive, int64_t id) {
      std::string utf8Name;
      toUtf8Strict(name, utf8Name);
      std::string data(reinterpret_cast<const char*>(lpData), lpData == nullptr ? 0 : cbData);
      hive.setValue(id, utf8Name, foldedUtf8(name), dwType, data);
    });
    return ERROR_SUCCESS;
  });
}

LSTATUS RegQueryValueExW(HKEY hKey, const WCHAR* lpValueName, DWORD* lpReserved, DWORD* lpType, BYTE* lpData,
                         DWORD* lpcbData) {
  return guarded([&]() -> DWORD {
    if (lpReserved != nullptr || (lpData != nullptr && lpcbData == nullptr)) return ERROR_INVALID_PARAMETER;
    std::u16string_view name;
    checkedName(lpValueName, name);
    State& st = state();
    std::lock_guard lock(st.mu);
    View v = resolve(st, hKey);
    need(v, KEY_QUERY_VALUE);
    auto row = lookupValue(st, v, name);
    if (!row) return ERROR_FILE_NOT_FOUND;
    // The type is set before the data is copied, so a caller gets it with ERROR_MORE_DATA as well.
    if (lpType != nullptr) *lpType = row->type;
    return copyData(row->data, lpData, lpcbData);
  });
}

LSTATUS RegDeleteValueW(HKEY hKey, const WCHAR* lpValueName) {
  return guarded([&]() -> DWORD {
    std::u16string_view name;
    checkedName(lpValueName, name);
    State& st = state();
    std::lock_guard lock(st.mu);
    View v = resolve(st, hKey);
    need(v, KEY_SET_VALUE);
    std::string fold = foldedUtf8(name);
    // Only the first side that has the value loses it. Through a merged key, deleting the user's
    // value can therefore bring the machine's value of the same name into view.
    for (int s : readOrder(v)) {
      if (v.id[s] == 0 || !st.hive(s).value(v.id[s], fold)) continue;
      Hive& hive = st.hive(s);
      hive.openForWrite();
      WriteTxn txn(hive);
      mustBeAlive(hive, v.id[s]);
      // The lookup above ran before the transaction, so another process may have deleted the value
      // meanwhile; deleteValue's own result decides the return code.
      bool gone = hive.deleteValue(v.id[s], fold);
      txn.commit();
      return gone ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND;
    }
    return ERROR_FILE_NOT_FOUND;
  });
}

// ---- RegGetValueW ----

namespace {

// Replaces %NAME% in one pass from left to right; inserted text is not scanned again. A percent
// sign without a partner ends the search, and the rest is copied as it is.
std::u16string expandEnvironment(std::u16string_view s) {
  std::u16string out;
  size_t i = 0;
  while (i < s.size()) {
    size_t open = s.find(u'%', i);
    if (open == std::u16string_view::npos) break;
    size_t close = s.find(u'%', open + 1);
    if (close == std::u16string_view::npos) break;
    out.append(s.substr(i, open - i));
    std::u16string_view name = s.substr(open + 1, close - open - 1);
    const char* val = name.empty() ? nullptr : std::getenv(platform::registry::utf8(name).c_str());
    if (val != nullptr) {
      out += platform::registry::utf16(val);
      i = close + 1;
    } else {
      // Unknown names stay as they are, as Windows leaves them.
      out.append(s.substr(open, close - open));
      // The closing percent sign is not consumed, as it may open the next name. In "%A%B%" with
      // only B set, "%A" is copied, then "%B%" is expanded.
      i = close;
    }
  }
  out.append(s.substr(i));
  return out;
}

// rc has meaning only when the result is false: ERROR_UNSUPPORTED_TYPE if the filter excludes the
// type, ERROR_DATATYPE_MISMATCH if the type is allowed but the size is wrong.
bool typeAllowed(DWORD type, DWORD mask, size_t size, DWORD& rc) {
  rc = ERROR_UNSUPPORTED_TYPE;
  switch (type) {
    case REG_NONE:
      return (mask & RRF_RT_REG_NONE) != 0;
    case REG_SZ:
      return (mask & RRF_RT_REG_SZ) != 0;
    case REG_EXPAND_SZ:
      return (mask & RRF_RT_REG_EXPAND_SZ) != 0;
    case REG_MULTI_SZ:
      return (mask & RRF_RT_REG_MULTI_SZ) != 0;
    case REG_DWORD:
      if ((mask & RRF_RT_REG_DWORD) == 0) return false;
      rc = ERROR_DATATYPE_MISMATCH;
      return size == 4;
    case REG_QWORD:
      if ((mask & RRF_RT_REG_QWORD) == 0) return false;
      rc = ERROR_DATATYPE_MISMATCH;
      return size == 8;
    case REG_BINARY:
      if ((mask & RRF_RT_REG_BINARY) == 0) return false;
      // RRF_RT_DWORD / RRF_RT_QWORD take binary data only of that size.
      if (mask == RRF_RT_DWORD || mask == RRF_RT_QWORD) {
        rc = ERROR_DATATYPE_MISMATCH;
        return size == (mask == RRF_RT_DWORD ? 4u : 8u);
      }
      return true;
    default:
      // Types without a filter bit of their own, such as REG_LINK, pass only when the caller
      // accepts everything.
      return mask == RRF_RT_ANY;
  }
}

}  // namespace

LSTATUS RegGetValueW(HKEY hkey, const WCHAR* lpSubKey, const WCHAR* lpValue, DWORD dwFlags, DWORD* pdwType,
                     void* pvData, DWORD* pcbData) {
  DWORD mask = dwFlags & RRF_RT_ANY;
  if ((pvData != nullptr && pcbData == nullptr) || mask == 0) return ERROR_INVALID_PARAMETER;
  // Windows' rule: asking for unexpanded REG_EXPAND_SZ requires RRF_NOEXPAND.
  if ((mask & RRF_RT_REG_EXPAND_SZ) != 0 && mask != RRF_RT_ANY && (dwFlags & RRF_NOEXPAND) == 0) {
    return ERROR_INVALID_PARAMETER;
  }
  // The buffer's size is kept because *pcbData is overwritten with the needed size on
  // ERROR_MORE_DATA. Zeroing by that larger number would run past the caller's buffer.
  const DWORD given = (pcbData != nullptr) ? *pcbData : 0;
  auto zeroOnFailure = [&](LSTATUS rc) {
    if (rc != ERROR_SUCCESS && (dwFlags & RRF_ZEROONFAILURE) != 0 && pvData != nullptr) std::memset(pvData, 0, given);
    return rc;
  };

  // One look-up under the lock: the key (or its subkey), then the value.
  DWORD type = REG_NONE;
  std::string data;
  LSTATUS found = guarded([&]() -> DWORD {
    std::vector<std::u16string> parts;
    checkedPath(lpSubKey, parts);
    std::u16string_view name;
    checkedName(lpValue, name);
    State& st = state();
    std::lock_guard lock(st.mu);
    View v = resolve(st, hkey);
    // The handle's query right is asked for only when the value is read from the handle's own key.
    if (parts.empty()) {
      need(v, KEY_QUERY_VALUE);
    } else {
      View sub;
      if (!findSubkey(st, v, parts, sub)) return ERROR_FILE_NOT_FOUND;
      v = sub;
    }
    auto row = lookupValue(st, v, name);
    if (!row) return ERROR_FILE_NOT_FOUND;
    type = row->type;
    // The bytes are moved out so that conversion and environment expansion run after the lock is
    // released.
    data = std::move(row->data);
    return ERROR_SUCCESS;
  });
  if (found != ERROR_SUCCESS) return zeroOnFailure(found);

  bool expand = type == REG_EXPAND_SZ && (dwFlags & RRF_NOEXPAND) == 0;
  // An expanded value counts as REG_SZ from here on, for the filter and for *pdwType.
  // RRF_RT_REG_SZ alone therefore accepts a stored REG_EXPAND_SZ, but not once RRF_NOEXPAND is
  // set.
  DWORD reported = expand ? REG_SZ : type;
  DWORD rc = ERROR_SUCCESS;
  if (!typeAllowed(reported, mask, data.size(), rc)) return zeroOnFailure(static_cast<LSTATUS>(rc));

  if (type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ) {
    // Strings come back NUL-terminated (MULTI_SZ with its final empty string) whatever was stored.
    std::u16string text(data.size() / 2, u'\0');
    // Whole UTF-16 units are copied and an odd last byte is dropped: 7 stored bytes give 3 units.
    std::memcpy(text.data(), data.data(), text.size() * 2);
    size_t end = text.find(u'\0');
    // A single string ends at its first NUL, whatever was stored behind it; a REG_MULTI_SZ keeps
    // its inner NULs because they separate its strings.
    if (type != REG_MULTI_SZ && end != std::u16string::npos) text.resize(end);
    if (type != REG_MULTI_SZ) {
      if (expand) text = expandEnvironment(text);
      text.push_back(u'\0');
    } else {
      while (!text.empty() && text.back() == u'\0') text.pop_back();
      // After trailing NULs are stripped, a filled list gets two, one for its last string and one
      // for the list; an empty list gets one. Stored "a", NUL, "b" becomes 5 units, 10 bytes.
      text.append(text.empty() ? 1 : 2, u'\0');
    }
    data.assign(reinterpret_cast<const char*>(text.data()), text.size() * 2);
  }
  if (pdwType != nullptr) *pdwType = reported;
  // This is the size after conversion, so it can differ from what RegQueryValueExW reports for the
  // same value.
  DWORD size = static_cast<DWORD>(data.size());
  if (pvData != nullptr) {
    if (given < size) {
      *pcbData = size;
      return zeroOnFailure(ERROR_MORE_DATA);
    }
    std::memcpy(pvData, data.data(), size);
  }
  if (pcbData != nullptr) *pcbData = size;
  return ERROR_SUCCESS;
}
