// Error codes and their texts: errno -> Win32 error, FormatMessageW with the system's
// English message texts, LocalAlloc/LocalFree for the buffers it allocates.
#pragma once

#include <cstdarg>
#include <filesystem>
#include <string>

#include "platform/win/wintypes.h"

constexpr DWORD FORMAT_MESSAGE_ALLOCATE_BUFFER = 0x00000100;
constexpr DWORD FORMAT_MESSAGE_IGNORE_INSERTS = 0x00000200;
constexpr DWORD FORMAT_MESSAGE_FROM_STRING = 0x00000400;
constexpr DWORD FORMAT_MESSAGE_FROM_HMODULE = 0x00000800;
constexpr DWORD FORMAT_MESSAGE_FROM_SYSTEM = 0x00001000;
constexpr DWORD FORMAT_MESSAGE_ARGUMENT_ARRAY = 0x00002000;
constexpr DWORD FORMAT_MESSAGE_MAX_WIDTH_MASK = 0x000000FF;

constexpr WORD LANG_NEUTRAL = 0x00;
constexpr WORD LANG_ENGLISH = 0x09;
constexpr WORD SUBLANG_NEUTRAL = 0x00;
constexpr WORD SUBLANG_DEFAULT = 0x01;
constexpr WORD SUBLANG_SYS_DEFAULT = 0x02;
constexpr WORD SUBLANG_ENGLISH_US = 0x01;
constexpr LANGID MAKELANGID(WORD primary, WORD sub) { return static_cast<LANGID>((sub << 10) | primary); }

constexpr UINT LMEM_FIXED = 0x0000;
constexpr UINT LMEM_ZEROINIT = 0x0040;

// Only FORMAT_MESSAGE_FROM_SYSTEM is served: the system texts of the Win32 error codes and
// HRESULTs this platform uses, in English (language 0, any English or the user/system
// default; another language gives ERROR_RESOURCE_LANG_NOT_FOUND). Inserts ("%1") are always
// left as they are, as with FORMAT_MESSAGE_IGNORE_INSERTS, and Arguments is not read.
// Each text ends with "\r\n" unless FORMAT_MESSAGE_MAX_WIDTH_MASK asks for no line breaks.
// With FORMAT_MESSAGE_ALLOCATE_BUFFER, lpBuffer is really a WCHAR** that receives a buffer
// to release with LocalFree. Returns the number of characters written without the NUL, or 0
// with the last error: ERROR_MR_MID_NOT_FOUND for a code without text,
// ERROR_INSUFFICIENT_BUFFER for a caller buffer too small, ERROR_INVALID_PARAMETER for
// unsupported flags or a null buffer.
DWORD FormatMessageW(DWORD dwFlags, LPCVOID lpSource, DWORD dwMessageId, DWORD dwLanguageId, LPWSTR lpBuffer,
                     DWORD nSize, va_list* Arguments);

HLOCAL LocalAlloc(UINT uFlags, size_t uBytes);
// Returns null on success (and for null), like Windows.
HLOCAL LocalFree(HLOCAL hMem);

namespace platform {

// The Win32 error that Windows gives where POSIX gives `err` (ENOENT -> ERROR_FILE_NOT_FOUND,
// EACCES -> ERROR_ACCESS_DENIED, ENOSPC -> ERROR_DISK_FULL, ...). When `path` is given and
// `err` is ENOENT, a missing parent folder gives ERROR_PATH_NOT_FOUND as on Windows.
// Unlisted values give ERROR_GEN_FAILURE. EEXIST gives ERROR_ALREADY_EXISTS (what
// CreateDirectoryW reports); CreateFileW with CREATE_NEW reports ERROR_FILE_EXISTS instead.
DWORD win32ErrorFromErrno(int err, const std::filesystem::path& path = {});

// The system's English text for a Win32 error code or HRESULT, ending with "\r\n";
// empty when there is none (callers then use their own "Unknown error.").
std::u16string systemMessage(DWORD code);

}  // namespace platform
