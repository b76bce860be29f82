#include "nmhost/Relay.h"

#include <windows.h>
#include <io.h>

#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <thread>

namespace nmhost {

namespace {

// Makes an inheritable copy of a handle for the page process alone.
HANDLE inheritable(HANDLE h) {
  HANDLE copy = nullptr;
  if (!DuplicateHandle(GetCurrentProcess(), h, GetCurrentProcess(), &copy, 0, TRUE, DUPLICATE_SAME_ACCESS)) return nullptr;
  return copy;
}

[[noreturn]] void fail(const char* what) {
  std::cerr << "nmhost: " << what << " (error " << GetLastError() << ")\n";
  _exit(1);
}

}  // namespace

bool writeAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    const int w = _write(fd, p, static_cast<unsigned>(n > 1u << 30 ? 1u << 30 : n));
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

bool isPageProcess() {
  const char* v = std::getenv(kPageProcessVariable);
  return v && std::strcmp(v, "1") == 0;
}

void relayToPageProcess(char**, int out) {
  // The pipes' ends of this process are not inherited; the page process's are, and only they
  // (with standard error) are handed to it.
  HANDLE toPageRead, toPageWrite, fromPageRead, fromPageWrite;
  if (!CreatePipe(&toPageRead, &toPageWrite, nullptr, 0) || !CreatePipe(&fromPageRead, &fromPageWrite, nullptr, 0))
    fail("cannot make the page process's pipes");
  HANDLE childIn = inheritable(toPageRead), childOut = inheritable(fromPageWrite);
  HANDLE childErr = inheritable(GetStdHandle(STD_ERROR_HANDLE));
  CloseHandle(toPageRead);
  CloseHandle(fromPageWrite);
  if (!childIn || !childOut) fail("cannot hand the pipes to the page process");

  SIZE_T size = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::string storage(size, '\0');
  auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage.data());
  HANDLE handles[3] = {childIn, childOut, childErr};
  const DWORD handleCount = childErr ? 3 : 2;
  const bool listed = InitializeProcThreadAttributeList(attributes, 1, 0, &size) &&
                      UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles,
                                                handleCount * sizeof(HANDLE), nullptr, nullptr);
  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = childIn;
  startup.StartupInfo.hStdOutput = childOut;
  startup.StartupInfo.hStdError = childErr;
  if (listed) startup.lpAttributeList = attributes;

  wchar_t program[32768];
  const DWORD length = GetModuleFileNameW(nullptr, program, 32768);
  if (length == 0 || length >= 32768) fail("cannot find the program's own file");
  std::wstring commandLine = GetCommandLineW();
  SetEnvironmentVariableA(kPageProcessVariable, "1");
  // A process group of its own, and out of the browser's job where the job allows it: the
  // browser ending this process (or its job) must not end the page's work.
  const DWORD common = CREATE_NEW_PROCESS_GROUP | (listed ? EXTENDED_STARTUPINFO_PRESENT : 0);
  PROCESS_INFORMATION page{};
  BOOL started = CreateProcessW(program, commandLine.data(), nullptr, nullptr, TRUE, common | CREATE_BREAKAWAY_FROM_JOB,
                                nullptr, nullptr, &startup.StartupInfo, &page);
  if (!started && GetLastError() == ERROR_ACCESS_DENIED)
    started = CreateProcessW(program, commandLine.data(), nullptr, nullptr, TRUE, common, nullptr, nullptr,
                             &startup.StartupInfo, &page);
  if (listed) DeleteProcThreadAttributeList(attributes);
  CloseHandle(childIn);
  CloseHandle(childOut);
  if (childErr) CloseHandle(childErr);
  if (!started) fail("cannot start the page process");
  CloseHandle(page.hThread);

  // The page's replies to the browser. Their end is the page process's end, and this one's.
  std::thread([process = page.hProcess, from = fromPageRead, out] {
    char buffer[65536];
    DWORD n = 0;
    while (ReadFile(from, buffer, sizeof buffer, &n, nullptr) && n > 0)
      if (!writeAll(out, buffer, n)) break;
    WaitForSingleObject(process, INFINITE);
    DWORD status = 1;
    GetExitCodeProcess(process, &status);
    _exit(static_cast<int>(status));
  }).detach();
  char buffer[65536];
  for (;;) {
    const int n = _read(0, buffer, sizeof buffer);
    if (n <= 0) break;
    DWORD written = 0;
    for (int at = 0; at < n; at += static_cast<int>(written)) {
      // A failed write means the page process has gone: its status follows from the thread above.
      if (!WriteFile(toPageWrite, buffer + at, static_cast<DWORD>(n - at), &written, nullptr) || written == 0) Sleep(INFINITE);
    }
  }
  // The input ended: the page process sees the end of its own and finishes alone.
  _exit(0);
}

}  // namespace nmhost
