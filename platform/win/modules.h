// Modules: the program and the shared libraries it loads, as Windows' module calls see them.
//
// An HMODULE is the module's dlopen handle (glibc's link map), so a handle from dlopen works
// here too; GetModuleHandleW(nullptr) is the main program. LoadLibraryExW with
// LOAD_LIBRARY_AS_DATAFILE maps a module's file without running any of its code and gives a
// handle that only the resource calls accept (and FreeLibrary releases).
#pragma once

#include <filesystem>

#ifdef _WIN32
#include <windows.h>
#else
#include "platform/win/wintypes.h"

constexpr DWORD DONT_RESOLVE_DLL_REFERENCES = 0x00000001;
constexpr DWORD LOAD_LIBRARY_AS_DATAFILE = 0x00000002;
constexpr DWORD LOAD_LIBRARY_AS_IMAGE_RESOURCE = 0x00000020;
constexpr DWORD LOAD_LIBRARY_AS_DATAFILE_EXCLUSIVE = 0x00000040;

constexpr DWORD GET_MODULE_HANDLE_EX_FLAG_PIN = 0x00000001;
constexpr DWORD GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT = 0x00000002;
constexpr DWORD GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS = 0x00000004;

// Loads a shared library (a Windows or native path, or a bare name that the dynamic loader
// searches for). Its symbols stay private to it (RTLD_LOCAL). Failure: null with
// ERROR_MOD_NOT_FOUND (missing file or missing dependency) or ERROR_BAD_EXE_FORMAT.
HMODULE LoadLibraryW(LPCWSTR lpLibFileName);
// As LoadLibraryW; with LOAD_LIBRARY_AS_DATAFILE, LOAD_LIBRARY_AS_DATAFILE_EXCLUSIVE or
// LOAD_LIBRARY_AS_IMAGE_RESOURCE the file is only mapped for its resources. hFile must be null.
HMODULE LoadLibraryExW(LPCWSTR lpLibFileName, HANDLE hFile, DWORD dwFlags);
BOOL FreeLibrary(HMODULE hLibModule);
// A symbol that the module itself defines (not one of its dependencies'), as Windows looks
// only at the module's own exports. Null with ERROR_PROC_NOT_FOUND otherwise.
FARPROC GetProcAddress(HMODULE hModule, LPCSTR lpProcName);
// Null: the main program. A name: a module already loaded under that name, without adding a
// reference; null with ERROR_MOD_NOT_FOUND when it is not loaded.
HMODULE GetModuleHandleW(LPCWSTR lpModuleName);
// GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS: lpModuleName is an address inside the module. A
// reference is added (to be dropped with FreeLibrary) unless UNCHANGED_REFCOUNT is given;
// PIN keeps the module loaded for good.
BOOL GetModuleHandleExW(DWORD dwFlags, LPCWSTR lpModuleName, HMODULE* phModule);
// The full path of the module's file (native form); truncated with a NUL, returning nSize
// and ERROR_INSUFFICIENT_BUFFER, when the buffer is too small.
DWORD GetModuleFileNameW(HMODULE hModule, LPWSTR lpFilename, DWORD nSize);
#endif  // !_WIN32: on Windows these are kernel32's

namespace platform {

// The module that contains `address` (code or data), without adding a reference; null when
// the address is in no module.
HMODULE moduleHandleOf(const void* address);
// The absolute path of a module's file (null: the main program); empty when unknown.
std::filesystem::path moduleFileName(HMODULE module);
// The folder of the module that contains `address`, e.g. to find a file that is installed
// beside a library: moduleFolderOf(reinterpret_cast<const void*>(&someFunctionOfIt)).
// Empty when the address is in no module.
std::filesystem::path moduleFolderOf(const void* address);

}  // namespace platform
