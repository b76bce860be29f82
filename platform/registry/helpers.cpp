// Conveniences over the Reg*W calls, and where the hives live.
#include <cstring>

#include "platform/registry/registry.h"
#ifndef _WIN32
#include "platform/win/locations.h"
#endif

namespace platform::registry {

#ifndef _WIN32
// Only computes the path: Hive::openForWrite makes the missing folders and the file. Hive::path
// asks again on each open, and a changed result makes openForRead reconnect.
std::filesystem::path machineHivePath() { return platform::machineStateDir() / "registry" / "machine.db"; }
std::filesystem::path userHivePath() { return platform::userConfigDir() / "registry" / "user.db"; }
#endif

namespace {

// Ignores case for a to z only, by folding both sides to capitals ('k', 107, becomes 'K', 75);
// other characters must match exactly. The size check comes first because the loop indexes both
// views by the length of `a`.
bool equalsAscii(platform::WideStringView a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    WCHAR c = a[i];
    if (c >= OLESTR('a') && c <= OLESTR('z')) c = static_cast<WCHAR>(c - 32);
    char d = b[i];
    if (d >= 'a' && d <= 'z') d = static_cast<char>(d - 32);
    if (c != static_cast<WCHAR>(d)) return false;
  }
  return true;
}

// A NUL-terminated copy (the calls take C strings; a view may not end in NUL).
platform::WideString z(platform::WideStringView s) { return platform::WideString(s); }

}  // namespace

// Splits at the first backslash: "hkcu\Software\X" gives HKEY_CURRENT_USER and "Software\X". Root
// names other than these three return false, with `root` and `subKey` left untouched.
bool parseKeyPath(platform::WideStringView path, HKEY& root, platform::WideString& subKey) {
  size_t sep = path.find(OLESTR('\\'));
  platform::WideStringView head = path.substr(0, sep);
  if (equalsAscii(head, "HKCR") || equalsAscii(head, "HKEY_CLASSES_ROOT")) {
    root = HKEY_CLASSES_ROOT;
  } else if (equalsAscii(head, "HKCU") || equalsAscii(head, "HKEY_CURRENT_USER")) {
    root = HKEY_CURRENT_USER;
  } else if (equalsAscii(head, "HKLM") || equalsAscii(head, "HKEY_LOCAL_MACHINE")) {
    root = HKEY_LOCAL_MACHINE;
  } else {
    return false;
  }
  // Without the npos test, sep + 1 would wrap to 0 and a bare "HKLM" would become its own subkey;
  // it gives an empty one instead.
  subKey = sep == platform::WideStringView::npos ? platform::WideString() : platform::WideString(path.substr(sep + 1));
  return true;
}

// `out` is assigned only on success, so a caller's default survives a missing value or one of
// another type.
LSTATUS readString(HKEY root, platform::WideStringView subKey, platform::WideStringView valueName, platform::WideString& out) {
  platform::WideString sk = z(subKey), vn = z(valueName);
  platform::WideString buf(128, OLESTR('\0'));  // most values fit: one call
  // Loops rather than retrying once, since the value can grow between two calls.
  for (;;) {
    DWORD cb = static_cast<DWORD>(buf.size() * sizeof(WCHAR));
    LSTATUS rc = RegGetValueW(root, sk.c_str(), vn.c_str(), RRF_RT_REG_SZ, nullptr, buf.data(), &cb);
    if (rc == ERROR_MORE_DATA) {  // cb now holds the size needed
      // Converts bytes to characters with one to spare: if cb comes back as 300 and WCHAR is 2
      // bytes, the next call offers 151 characters, 302 bytes.
      buf.assign(cb / sizeof(WCHAR) + 1, OLESTR('\0'));
      continue;
    }
    if (rc != ERROR_SUCCESS) return rc;
    // cb counts the terminator too, so the string is cut to the bytes returned and then stripped
    // of trailing NULs.
    buf.resize(cb / sizeof(WCHAR));
    while (!buf.empty() && buf.back() == OLESTR('\0')) buf.pop_back();
    out = std::move(buf);
    return ERROR_SUCCESS;
  }
}

LSTATUS readDword(HKEY root, platform::WideStringView subKey, platform::WideStringView valueName, DWORD& out) {
  platform::WideString sk = z(subKey), vn = z(valueName);
  DWORD v = 0, cb = sizeof(v);
  LSTATUS rc = RegGetValueW(root, sk.c_str(), vn.c_str(), RRF_RT_REG_DWORD, nullptr, &v, &cb);
  // Reading into a local first keeps `out` unchanged on failure.
  if (rc == ERROR_SUCCESS) out = v;
  return rc;
}

namespace {

// Shared by writeString and writeDword. Creating opens a key that already exists, so callers need
// not make the path first; the handle closes on return.
LSTATUS writeValue(HKEY root, platform::WideStringView subKey, platform::WideStringView valueName, DWORD type,
                   const BYTE* data, DWORD cb) {
  UniqueHKey key;
  platform::WideString sk = z(subKey), vn = z(valueName);
  LSTATUS rc = RegCreateKeyExW(root, sk.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_SET_VALUE, nullptr,
                               key.put(), nullptr);
  if (rc != ERROR_SUCCESS) return rc;
  return RegSetValueExW(key.get(), vn.c_str(), 0, type, data, cb);
}

}  // namespace

LSTATUS writeString(HKEY root, platform::WideStringView subKey, platform::WideStringView valueName, platform::WideStringView data,
                    DWORD type) {
  // Checked before writeValue, so a refused type creates no key.
  if (type != REG_SZ && type != REG_EXPAND_SZ) return ERROR_INVALID_PARAMETER;
  platform::WideString d = z(data);
  // The stored size includes the terminator: "abc" is 4 characters, 8 bytes with a 2-byte WCHAR.
  return writeValue(root, subKey, valueName, type, reinterpret_cast<const BYTE*>(d.c_str()),
                    static_cast<DWORD>((d.size() + 1) * sizeof(WCHAR)));
}

LSTATUS writeDword(HKEY root, platform::WideStringView subKey, platform::WideStringView valueName, DWORD data) {
  return writeValue(root, subKey, valueName, REG_DWORD, reinterpret_cast<const BYTE*>(&data), sizeof(data));
}

// Succeeds for an existing key as well; the disposition is not requested, so callers cannot tell
// the two apart.
LSTATUS createKey(HKEY root, platform::WideStringView subKey) {
  UniqueHKey key;
  platform::WideString sk = z(subKey);
  return RegCreateKeyExW(root, sk.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_READ, nullptr, key.put(),
                         nullptr);
}

// False means the key could not be opened for reading, which covers denied access as well as
// absence.
bool keyExists(HKEY root, platform::WideStringView subKey) {
  UniqueHKey key;
  platform::WideString sk = z(subKey);
  return RegOpenKeyExW(root, sk.c_str(), 0, KEY_READ, key.put()) == ERROR_SUCCESS;
}

LSTATUS deleteValue(HKEY root, platform::WideStringView subKey, platform::WideStringView valueName) {
  UniqueHKey key;
  platform::WideString sk = z(subKey), vn = z(valueName);
  // Opens instead of creating, so deleting from a missing key returns the error and leaves no
  // empty key behind.
  LSTATUS rc = RegOpenKeyExW(root, sk.c_str(), 0, KEY_SET_VALUE, key.put());
  if (rc != ERROR_SUCCESS) return rc;
  return RegDeleteValueW(key.get(), vn.c_str());
}

LSTATUS deleteTree(HKEY root, platform::WideStringView subKey) {
  platform::WideString sk = z(subKey);
  return RegDeleteTreeW(root, sk.c_str());
}

}  // namespace platform::registry
