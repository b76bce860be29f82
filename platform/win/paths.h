// Windows paths on this platform: known folders, the temporary-files folder, drive letters.
//
// Known folders use the SHGetFolderPathW form (CSIDL values) and map onto locations.h:
// LocalAppData -> userDataHome(), ProgramFiles and ProgramFilesX86 -> programFilesDir(),
// the temporary folder -> tempDir(); all move under BIDHAVEN_ROOT when it is set. Paths come
// back in native form ('/' separators) as UTF-16.
//
// Drive letters ("d:\logs") go through a drive mapping that is empty by default, so such a
// path names nothing unless the machine is configured. The mapping is read, on every
// translation, from the file machineConfigDir()/drives (lines "d=/srv/logs", '#' starts a
// comment) and then from the environment variable BIDHAVEN_DRIVES ("d=/srv/logs;e=/mnt/e"),
// which wins for a letter both name. Targets are absolute native paths, used as they are
// (not moved under BIDHAVEN_ROOT); other entries are ignored.
//
// On Windows (windows/paths.cpp) a Windows path is the native one: drive letters are the real
// drives, the mapping is empty, and the folder calls are shell32's and kernel32's own.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <string_view>

#include "platform/win/filenames.h"
#include "platform/win/wintypes.h"

#ifndef _WIN32
constexpr int CSIDL_LOCAL_APPDATA = 0x001c;
constexpr int CSIDL_PROGRAM_FILES = 0x0026;
constexpr int CSIDL_PROGRAM_FILESX86 = 0x002a;
constexpr int CSIDL_FLAG_CREATE = 0x8000;
constexpr int CSIDL_FLAG_DONT_VERIFY = 0x4000;
constexpr int CSIDL_FLAG_MASK = 0xFF00;
constexpr DWORD SHGFP_TYPE_CURRENT = 0;
constexpr DWORD SHGFP_TYPE_DEFAULT = 1;

// Writes the folder (no trailing separator) into pszPath, a buffer of MAX_PATH characters.
// S_OK when the folder exists (or was created because of CSIDL_FLAG_CREATE); S_FALSE when it
// does not exist (the path is filled all the same, so SUCCEEDED() callers carry on as on a
// Windows machine, where these folders always exist); E_INVALIDARG for an unknown CSIDL or a
// null buffer; HRESULT_FROM_WIN32(ERROR_FILENAME_EXCED_RANGE) when the path does not fit;
// the creation's error as HRESULT_FROM_WIN32 when CSIDL_FLAG_CREATE cannot create it.
HRESULT SHGetFolderPathW(HWND hwndOwner, int nFolder, HANDLE hToken, DWORD dwFlags, LPWSTR pszPath);

// The temporary-files folder with its trailing separator ('/'), made if missing (a Windows
// machine always has one). Returns the length without the NUL; when the buffer is too small,
// the size needed including the NUL and nothing is written; 0 with the last error on failure.
DWORD GetTempPathW(DWORD nBufferLength, LPWSTR lpBuffer);
#endif  // !_WIN32

namespace platform {

// Translates a Windows path to a native one:
//   "X:\a\b", "X:/a/b", "X:a"  -> the mapped folder of drive X followed by "a/b";
//                                 an unmapped drive gives a path below /dev/null, which no
//                                 file operation can reach (they fail with ENOTDIR, that is
//                                 ERROR_PATH_NOT_FOUND), also after more names are appended;
//   "\\?\X:\a"                  -> as "X:\a";
//   "\\server\share\a"           -> unreachable like an unmapped drive (no network shares);
//   "/a/b" or "\a\b"             -> "/a/b": native absolute paths pass through;
//   "a\b"                        -> "a/b": relative paths stay relative.
// Every backslash becomes '/'. The UTF-16 form is converted to UTF-8 first.
// On Windows the path itself, from UTF-8 or from the system's wide text.
#ifdef _WIN32
std::filesystem::path toNativePath(std::wstring_view windowsPath);
#else
std::filesystem::path toNativePath(std::u16string_view windowsPath);
#endif
std::filesystem::path toNativePath(std::string_view windowsPathUtf8);

// The configured drive mapping, letters in lower case (see the top of this file).
std::map<char, std::filesystem::path> driveMappings();

}  // namespace platform
