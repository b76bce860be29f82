// Resources compiled into a module with bidhaven_add_resources() (platform/win/Resources.cmake):
// FindResourceW and friends, LoadStringW, and the version block through
// GetFileVersionInfoW/VerQueryValueW. Data is laid out as on Windows (VS_VERSIONINFO,
// string-table blocks, DIBs, icon groups) and read in place: LockResource points into the
// module's read-only mapping, so even a blob of many megabytes is never copied.
#pragma once

#include <optional>
#include <string>

#include "platform/win/modules.h"
#include "platform/win/wintypes.h"

// Macros, as on Windows: a reinterpret_cast is not a constant expression, and variables
// would be initialised dynamically, too late for other modules' static tables.
#define MAKEINTRESOURCEW(i) (reinterpret_cast<LPCWSTR>(static_cast<ULONG_PTR>(static_cast<WORD>(i))))
inline bool IS_INTRESOURCE(LPCWSTR p) { return (reinterpret_cast<ULONG_PTR>(p) >> 16) == 0; }

#define RT_CURSOR MAKEINTRESOURCEW(1)
#define RT_BITMAP MAKEINTRESOURCEW(2)
#define RT_ICON MAKEINTRESOURCEW(3)
#define RT_STRING MAKEINTRESOURCEW(6)
#define RT_RCDATA MAKEINTRESOURCEW(10)
#define RT_GROUP_ICON MAKEINTRESOURCEW(14)
#define RT_VERSION MAKEINTRESOURCEW(16)
#define RT_HTML MAKEINTRESOURCEW(23)
#define RT_MANIFEST MAKEINTRESOURCEW(24)

constexpr WORD VS_VERSION_INFO = 1;
constexpr WORD CREATEPROCESS_MANIFEST_RESOURCE_ID = 1;
constexpr WORD ISOLATIONAWARE_MANIFEST_RESOURCE_ID = 2;

constexpr DWORD VS_FFI_SIGNATURE = 0xFEEF04BD;
constexpr DWORD VS_FFI_STRUCVERSION = 0x00010000;
constexpr DWORD VS_FFI_FILEFLAGSMASK = 0x0000003F;
constexpr DWORD VOS_NT_WINDOWS32 = 0x00040004;
constexpr DWORD VFT_UNKNOWN = 0;
constexpr DWORD VFT_APP = 1;
constexpr DWORD VFT_DLL = 2;

// The fixed part of a version block ("\\" of VerQueryValueW).
struct VS_FIXEDFILEINFO {
  DWORD dwSignature;
  DWORD dwStrucVersion;
  DWORD dwFileVersionMS;
  DWORD dwFileVersionLS;
  DWORD dwProductVersionMS;
  DWORD dwProductVersionLS;
  DWORD dwFileFlagsMask;
  DWORD dwFileFlags;
  DWORD dwFileOS;
  DWORD dwFileType;
  DWORD dwFileSubtype;
  DWORD dwFileDateMS;
  DWORD dwFileDateLS;
};
static_assert(sizeof(VS_FIXEDFILEINFO) == 52);

// Names and types are MAKEINTRESOURCEW ids, "#123" for the id 123, or names compared without
// regard to ASCII case. A null module is the main program. FindResourceW prefers the neutral
// language, then US English, then any English, then whichever there is. Not found: null with
// ERROR_RESOURCE_DATA_NOT_FOUND (module without resources), ERROR_RESOURCE_TYPE_NOT_FOUND,
// ERROR_RESOURCE_NAME_NOT_FOUND or (FindResourceExW) ERROR_RESOURCE_LANG_NOT_FOUND.
HRSRC FindResourceW(HMODULE hModule, LPCWSTR lpName, LPCWSTR lpType);
HRSRC FindResourceExW(HMODULE hModule, LPCWSTR lpType, LPCWSTR lpName, WORD wLanguage);
// The resource's data, valid while the module stays loaded; null for a null resource.
HGLOBAL LoadResource(HMODULE hModule, HRSRC hResInfo);
LPVOID LockResource(HGLOBAL hResData);
DWORD SizeofResource(HMODULE hModule, HRSRC hResInfo);
// Nothing to free: resources live in the module's image.
BOOL FreeResource(HGLOBAL hResData);

// String uID of the string table. With cchBufferMax > 0: copies at most cchBufferMax - 1
// characters and a NUL, returns the characters copied. With cchBufferMax == 0: lpBuffer
// receives a read-only pointer to the string (not NUL-terminated) and the return value is its
// length. A missing or empty string returns 0 (last error ERROR_RESOURCE_NAME_NOT_FOUND or
// ERROR_RESOURCE_TYPE_NOT_FOUND).
int LoadStringW(HINSTANCE hInstance, UINT uID, LPWSTR lpBuffer, int cchBufferMax);

// The version block of a module's file, read without loading the module (no code of it
// runs). GetFileVersionInfoSizeW returns its size (0 with ERROR_FILE_NOT_FOUND and the like,
// ERROR_BAD_EXE_FORMAT for a file that is no module, ERROR_RESOURCE_DATA_NOT_FOUND or
// ERROR_RESOURCE_TYPE_NOT_FOUND for a module without a version block); *lpdwHandle is set to
// 0. GetFileVersionInfoW copies the block; a buffer smaller than the block gives FALSE with
// ERROR_INSUFFICIENT_BUFFER (a cut block could not be read safely).
DWORD GetFileVersionInfoSizeW(LPCWSTR lptstrFilename, DWORD* lpdwHandle);
BOOL GetFileVersionInfoW(LPCWSTR lptstrFilename, DWORD dwHandle, DWORD dwLen, LPVOID lpData);
// Looks up a value of a version block: "\\" (the VS_FIXEDFILEINFO, *puLen its size),
// "\\VarFileInfo\\Translation" (pairs of language and code page, *puLen in bytes),
// "\\StringFileInfo\\<block>\\<key>" (a text, *puLen in characters with the NUL). Keys are
// compared without regard to case. Missing: FALSE with ERROR_RESOURCE_TYPE_NOT_FOUND.
BOOL VerQueryValueW(LPCVOID pBlock, LPCWSTR lpSubBlock, LPVOID* lplpBuffer, UINT* puLen);

namespace platform {

// The execution level that a module's manifest requests (Windows' requestedExecutionLevel).
struct ExecutionLevel {
  std::string level;  // "asInvoker", "highestAvailable" or "requireAdministrator"
  bool uiAccess = false;
};
// Nullopt when the module has no manifest or the manifest requests none.
std::optional<ExecutionLevel> requestedExecutionLevel(HMODULE module);

}  // namespace platform
