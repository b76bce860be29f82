// The registry of the platform stand-in: Windows' Reg*W calls over three roots.
//
//   HKEY_LOCAL_MACHINE  the machine hive, machineStateDir()/registry/machine.db
//   HKEY_CURRENT_USER   the user's hive,  userConfigDir()/registry/user.db (mode 0600)
//   HKEY_CLASSES_ROOT   a merged view: HKCU\Software\Classes over HKLM\Software\Classes
//
// Hives are SQLite files shared by every process of the machine; each change is one
// transaction. Key paths use backslash; key and value names compare without regard to case
// (simple case folding) and keep the case they were created with. An empty or null value
// name is the key's unnamed (default) value. Every call returns a Win32 error code
// (ERROR_SUCCESS, ERROR_FILE_NOT_FOUND, ERROR_MORE_DATA, ERROR_KEY_DELETED, ERROR_BADDB, ...).
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/win/wintypes.h"
#include "platform/win/widestring.h"

#ifdef _WIN32
#include <windows.h>
#else
using LSTATUS = LONG;
using REGSAM = DWORD;
using PHKEY = HKEY*;
// Accepted for Windows' parameter lists; the registry ignores security descriptors.
struct SECURITY_ATTRIBUTES;

// Predefined keys: Windows' sign-extended values, so they look the same as on Windows.
inline const HKEY HKEY_CLASSES_ROOT = reinterpret_cast<HKEY>(static_cast<intptr_t>(static_cast<LONG>(0x80000000u)));
inline const HKEY HKEY_CURRENT_USER = reinterpret_cast<HKEY>(static_cast<intptr_t>(static_cast<LONG>(0x80000001u)));
inline const HKEY HKEY_LOCAL_MACHINE = reinterpret_cast<HKEY>(static_cast<intptr_t>(static_cast<LONG>(0x80000002u)));

// Value types.
constexpr DWORD REG_NONE = 0;
constexpr DWORD REG_SZ = 1;
constexpr DWORD REG_EXPAND_SZ = 2;
constexpr DWORD REG_BINARY = 3;
constexpr DWORD REG_DWORD = 4;
constexpr DWORD REG_DWORD_LITTLE_ENDIAN = 4;
constexpr DWORD REG_DWORD_BIG_ENDIAN = 5;
constexpr DWORD REG_LINK = 6;
constexpr DWORD REG_MULTI_SZ = 7;
constexpr DWORD REG_QWORD = 11;
constexpr DWORD REG_QWORD_LITTLE_ENDIAN = 11;

// Access rights. They are checked against what a handle was opened for (a handle opened
// for KEY_READ cannot set values); KEY_WOW64_32KEY/64KEY are accepted and ignored, there is
// one view here.
constexpr REGSAM KEY_QUERY_VALUE = 0x0001;
constexpr REGSAM KEY_SET_VALUE = 0x0002;
constexpr REGSAM KEY_CREATE_SUB_KEY = 0x0004;
constexpr REGSAM KEY_ENUMERATE_SUB_KEYS = 0x0008;
constexpr REGSAM KEY_NOTIFY = 0x0010;
constexpr REGSAM KEY_CREATE_LINK = 0x0020;
constexpr REGSAM KEY_WOW64_64KEY = 0x0100;
constexpr REGSAM KEY_WOW64_32KEY = 0x0200;
constexpr REGSAM KEY_WOW64_RES = 0x0300;
constexpr REGSAM DELETE = 0x00010000;
constexpr REGSAM READ_CONTROL = 0x00020000;
constexpr REGSAM STANDARD_RIGHTS_READ = READ_CONTROL;
constexpr REGSAM STANDARD_RIGHTS_WRITE = READ_CONTROL;
constexpr REGSAM KEY_READ = 0x00020019;
constexpr REGSAM KEY_EXECUTE = KEY_READ;
constexpr REGSAM KEY_WRITE = 0x00020006;
constexpr REGSAM KEY_ALL_ACCESS = 0x000F003F;
constexpr REGSAM MAXIMUM_ALLOWED = 0x02000000;

// RegCreateKeyExW options and dispositions.
constexpr DWORD REG_OPTION_NON_VOLATILE = 0x0;
constexpr DWORD REG_OPTION_VOLATILE = 0x1;  // not supported: ERROR_NOT_SUPPORTED
constexpr DWORD REG_OPTION_CREATE_LINK = 0x2;  // not supported: ERROR_NOT_SUPPORTED
constexpr DWORD REG_OPTION_BACKUP_RESTORE = 0x4;  // not supported: ERROR_NOT_SUPPORTED
constexpr DWORD REG_OPTION_OPEN_LINK = 0x8;  // accepted, ignored (there are no links)
constexpr DWORD REG_CREATED_NEW_KEY = 1;
constexpr DWORD REG_OPENED_EXISTING_KEY = 2;

// RegGetValueW flags.
constexpr DWORD RRF_RT_REG_NONE = 0x00000001;
constexpr DWORD RRF_RT_REG_SZ = 0x00000002;
constexpr DWORD RRF_RT_REG_EXPAND_SZ = 0x00000004;
constexpr DWORD RRF_RT_REG_BINARY = 0x00000008;
constexpr DWORD RRF_RT_REG_DWORD = 0x00000010;
constexpr DWORD RRF_RT_REG_MULTI_SZ = 0x00000020;
constexpr DWORD RRF_RT_REG_QWORD = 0x00000040;
constexpr DWORD RRF_RT_DWORD = RRF_RT_REG_BINARY | RRF_RT_REG_DWORD;
constexpr DWORD RRF_RT_QWORD = RRF_RT_REG_BINARY | RRF_RT_REG_QWORD;
constexpr DWORD RRF_RT_ANY = 0x0000FFFF;
constexpr DWORD RRF_NOEXPAND = 0x10000000;
constexpr DWORD RRF_ZEROONFAILURE = 0x20000000;

// Windows' limits, in characters without the terminating NUL. Longer names are refused with
// ERROR_INVALID_PARAMETER, never truncated.
constexpr DWORD REG_MAX_KEY_NAME = 255;     // one component of a key path
constexpr DWORD REG_MAX_VALUE_NAME = 16383;

// ---- Windows' calls (W forms only). Strings are NUL-terminated UTF-16. ----
// Reserved parameters must be 0 / null. lpClass and lpSecurityAttributes are ignored.
LSTATUS RegCreateKeyExW(HKEY hKey, const WCHAR* lpSubKey, DWORD Reserved, WCHAR* lpClass, DWORD dwOptions,
                        REGSAM samDesired, const SECURITY_ATTRIBUTES* lpSecurityAttributes, PHKEY phkResult,
                        DWORD* lpdwDisposition);
LSTATUS RegOpenKeyExW(HKEY hKey, const WCHAR* lpSubKey, DWORD ulOptions, REGSAM samDesired, PHKEY phkResult);
LSTATUS RegCloseKey(HKEY hKey);

// cbData counts bytes; string types should include their terminating NUL (as Windows).
LSTATUS RegSetValueExW(HKEY hKey, const WCHAR* lpValueName, DWORD Reserved, DWORD dwType, const BYTE* lpData,
                       DWORD cbData);
// As Windows: lpData null -> size in *lpcbData and ERROR_SUCCESS; buffer too small ->
// ERROR_MORE_DATA with the needed size in *lpcbData.
LSTATUS RegQueryValueExW(HKEY hKey, const WCHAR* lpValueName, DWORD* lpReserved, DWORD* lpType, BYTE* lpData,
                         DWORD* lpcbData);
// Reads a value of hKey\lpSubKey (lpSubKey may be null) with type filtering (RRF_RT_*);
// strings come back NUL-terminated, REG_EXPAND_SZ expanded from the environment unless
// RRF_NOEXPAND. A type outside the filter gives ERROR_UNSUPPORTED_TYPE.
LSTATUS RegGetValueW(HKEY hkey, const WCHAR* lpSubKey, const WCHAR* lpValue, DWORD dwFlags, DWORD* pdwType,
                     void* pvData, DWORD* pcbData);

// Enumeration order is by case-folded name (stable while the key does not change); past the
// end: ERROR_NO_MORE_ITEMS. lpcchName is in characters: in, the buffer's size; out, the
// name's length without NUL. A too-small buffer gives ERROR_MORE_DATA.
LSTATUS RegEnumKeyExW(HKEY hKey, DWORD dwIndex, WCHAR* lpName, DWORD* lpcchName, DWORD* lpReserved, WCHAR* lpClass,
                      DWORD* lpcchClass, FILETIME* lpftLastWriteTime);
LSTATUS RegEnumValueW(HKEY hKey, DWORD dwIndex, WCHAR* lpValueName, DWORD* lpcchValueName, DWORD* lpReserved,
                      DWORD* lpType, BYTE* lpData, DWORD* lpcbData);

// Counts and longest lengths (names in characters without NUL, data in bytes) of a key's
// subkeys and values, as Windows; the class is always empty, the security descriptor size 0.
LSTATUS RegQueryInfoKeyW(HKEY hKey, WCHAR* lpClass, DWORD* lpcchClass, DWORD* lpReserved, DWORD* lpcSubKeys,
                         DWORD* lpcbMaxSubKeyLen, DWORD* lpcbMaxClassLen, DWORD* lpcValues,
                         DWORD* lpcbMaxValueNameLen, DWORD* lpcbMaxValueLen, DWORD* lpcbSecurityDescriptor,
                         FILETIME* lpftLastWriteTime);

// Through an HKEY_CLASSES_ROOT key: writes (values, new subkeys) go to the user's key when it
// exists there, else to the machine's; deletions take the user's key or value when it is
// there, else the machine's.
LSTATUS RegDeleteValueW(HKEY hKey, const WCHAR* lpValueName);
// Fails with ERROR_ACCESS_DENIED (as Windows) when the key still has subkeys.
LSTATUS RegDeleteKeyW(HKEY hKey, const WCHAR* lpSubKey);
LSTATUS RegDeleteKeyExW(HKEY hKey, const WCHAR* lpSubKey, REGSAM samDesired, DWORD Reserved);
// Deletes the subkey with everything below it, atomically. With lpSubKey null, deletes the
// values and subkeys of hKey itself and keeps hKey.
LSTATUS RegDeleteTreeW(HKEY hKey, const WCHAR* lpSubKey);

#endif  // _WIN32

// ---- Our conveniences ----
namespace platform::registry {

#ifndef _WIN32
// Where the hives live (BIDHAVEN_ROOT relocates both).
std::filesystem::path machineHivePath();
std::filesystem::path userHivePath();
#endif

// Parses "HKCR\CLSID\{...}", "HKEY_CLASSES_ROOT\CLSID\{...}", "HKLM", "HKCU\Software"
// (root names without regard to case) into a predefined key and its subkey path.
// Returns false for an unknown root.
bool parseKeyPath(platform::WideStringView path, HKEY& root, platform::WideString& subKey);

// A key handle that closes itself.
class UniqueHKey {
 public:
  UniqueHKey() = default;
  explicit UniqueHKey(HKEY h) : h_(h) {}
  UniqueHKey(UniqueHKey&& o) noexcept : h_(o.release()) {}
  UniqueHKey& operator=(UniqueHKey&& o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
  }
  UniqueHKey(const UniqueHKey&) = delete;
  UniqueHKey& operator=(const UniqueHKey&) = delete;
  ~UniqueHKey() { reset(); }

  HKEY get() const { return h_; }
  // Closes the current key and gives the address to receive a new one.
  HKEY* put() {
    reset();
    return &h_;
  }
  HKEY release() {
    HKEY h = h_;
    h_ = nullptr;
    return h;
  }
  void reset(HKEY h = nullptr) {
    if (h_ != nullptr) RegCloseKey(h_);
    h_ = h;
  }
  explicit operator bool() const { return h_ != nullptr; }

 private:
  HKEY h_ = nullptr;
};

// Value access by key path below a root (or any open key). An empty value name is the
// unnamed value. They return Win32 error codes like the calls above.
LSTATUS readString(HKEY root, platform::WideStringView subKey, platform::WideStringView valueName, platform::WideString& out);
LSTATUS readDword(HKEY root, platform::WideStringView subKey, platform::WideStringView valueName, DWORD& out);
// Creates the key (with every missing level) when needed. type: REG_SZ or REG_EXPAND_SZ.
LSTATUS writeString(HKEY root, platform::WideStringView subKey, platform::WideStringView valueName,
                    platform::WideStringView data, DWORD type = REG_SZ);
LSTATUS writeDword(HKEY root, platform::WideStringView subKey, platform::WideStringView valueName, DWORD data);
// Creates root\subKey with every missing level, in one transaction.
LSTATUS createKey(HKEY root, platform::WideStringView subKey);
// False also when the key cannot be read (a bad hive): RegOpenKeyExW tells why.
bool keyExists(HKEY root, platform::WideStringView subKey);
LSTATUS deleteValue(HKEY root, platform::WideStringView subKey, platform::WideStringView valueName);
// Deletes root\subKey with everything below it; ERROR_FILE_NOT_FOUND when it is not there.
LSTATUS deleteTree(HKEY root, platform::WideStringView subKey);

#ifndef _WIN32
// How long a call waits for a hive that another process holds locked before it fails with
// ERROR_SHARING_VIOLATION (default 5000 ms). Process-wide.
void setBusyTimeout(int milliseconds);

// What went wrong in the calling thread's last failed call that had more to say than its
// error code (naming the hive file and the cause), for diagnostics; empty otherwise.
std::string lastFailureDetail();

// UTF-8 <-> UTF-16 for callers that hold UTF-8 (the command-line tool, tests). Invalid
// sequences become U+FFFD.
platform::WideString utf16(std::string_view utf8);
std::string utf8(platform::WideStringView utf16);
#endif

}  // namespace platform::registry
