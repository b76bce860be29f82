// Small helpers shared by the registry tests.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/registry/registry.h"

namespace regtest {

using platform::registry::UniqueHKey;

// Wraps the Reg*W calls and the platform::registry functions so that tests can pass u16 strings
// and get owned handles, text and name lists back. create, subkeyNames and valueNames record a
// gtest failure themselves when a call returns an unexpected code, while open and setString hand
// the code back so that a test can expect an error.
inline UniqueHKey create(HKEY root, const std::u16string& path, DWORD* disposition = nullptr) {
  UniqueHKey k;
  LSTATUS rc = RegCreateKeyExW(root, path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr,
                               k.put(), disposition);
  EXPECT_EQ(rc, ERROR_SUCCESS) << platform::registry::utf8(path);
  return k;
}

inline LSTATUS open(HKEY root, const std::u16string& path, UniqueHKey& k, REGSAM sam = KEY_ALL_ACCESS) {
  return RegOpenKeyExW(root, path.c_str(), 0, sam, k.put());
}

inline bool exists(HKEY root, const std::u16string& path) { return platform::registry::keyExists(root, path); }

inline LSTATUS setString(HKEY key, const std::u16string& name, const std::u16string& data) {
  // The size is in bytes and counts the NUL, so u"v" is stored as (1 + 1) * 2 = 4 bytes.
  return RegSetValueExW(key, name.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(data.c_str()),
                        static_cast<DWORD>((data.size() + 1) * 2));
}

inline std::u16string readString(HKEY root, const std::u16string& path, const std::u16string& name) {
  std::u16string out;
  LSTATUS rc = platform::registry::readString(root, path, name, out);
  // A failure becomes text holding the code, so a comparison with the expected string fails and
  // shows why.
  return rc == ERROR_SUCCESS ? out : u"<error " + platform::registry::utf16(std::to_string(rc)) + u">";
}

inline std::vector<std::u16string> subkeyNames(HKEY key) {
  std::vector<std::u16string> out;
  for (DWORD i = 0;; ++i) {
    WCHAR name[256];
    DWORD cch = 256;
    LSTATUS rc = RegEnumKeyExW(key, i, name, &cch, nullptr, nullptr, nullptr, nullptr);
    if (rc == ERROR_NO_MORE_ITEMS) break;
    EXPECT_EQ(rc, ERROR_SUCCESS);
    // EXPECT_EQ does not leave the loop; without this break an error that repeats at each index
    // would never end it.
    if (rc != ERROR_SUCCESS) break;
    out.emplace_back(name, cch);
  }
  return out;
}

inline std::vector<std::u16string> valueNames(HKEY key) {
  std::vector<std::u16string> out;
  for (DWORD i = 0;; ++i) {
    WCHAR name[256];
    // In: room including the NUL; out: length without it. It must therefore be set again for each
    // name.
    DWORD cch = 256;
    LSTATUS rc = RegEnumValueW(key, i, name, &cch, nullptr, nullptr, nullptr, nullptr);
    if (rc == ERROR_NO_MORE_ITEMS) break;
    EXPECT_EQ(rc, ERROR_SUCCESS);
    if (rc != ERROR_SUCCESS) break;
    out.emplace_back(name, cch);
  }
  return out;
}

}  // namespace regtest
