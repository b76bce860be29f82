// Registers or removes an in-process server in the prefix's registry the way an installer's
// script would: the system's regsvr32, silent.
#pragma once

#include <windows.h>

#include <filesystem>
#include <string>

namespace testsupport {

// regsvr32's exit code (0: the server's entry point succeeded); a program that could not be
// started gives its error with bit 28 set, so it never reads as success.
inline DWORD regsvr32(const std::wstring& options, const std::filesystem::path& dll) {
  std::wstring command = L"regsvr32.exe /s " + options + L" \"" + dll.wstring() + L"\"";
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) {
    return GetLastError() | 0x10000000u;
  }
  WaitForSingleObject(pi.hProcess, 120000);
  DWORD code = 0;
  GetExitCodeProcess(pi.hProcess, &code);
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return code;
}

}  // namespace testsupport
