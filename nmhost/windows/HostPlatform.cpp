#include "nmhost/HostPlatform.h"

#include <fcntl.h>
#include <io.h>
#include <tlhelp32.h>

#include <string>

#include "platform/win/windows/workwindow.h"

namespace nmhost {

namespace {

// The page thread's work window: its messages are dispatched by every loop the thread runs,
// the helper's modal dialogs' too, where thread messages would be lost.
platform::win::WorkWindow g_work;

}  // namespace

int takeBrowserChannel() {
  // Frames are bytes: no newline translation, and no end of input at a byte 26.
  if (_setmode(_fileno(stdin), _O_BINARY) < 0) return -1;
  const int out = _dup(_fileno(stdout));
  if (out < 0 || _setmode(out, _O_BINARY) < 0 || _dup2(_fileno(stderr), _fileno(stdout)) < 0) return -1;
  // The system's handle too, for whatever writes through it rather than the C library.
  SetStdHandle(STD_OUTPUT_HANDLE, GetStdHandle(STD_ERROR_HANDLE));
  return out;
}

void closeBrowserChannel(int fd) { _close(fd); }

size_t readInput(char* buffer, size_t n) {
  const int got = _read(_fileno(stdin), buffer, static_cast<unsigned>(n > 1u << 30 ? 1u << 30 : n));
  return got > 0 ? static_cast<size_t>(got) : 0;
}

void tuneHeap() {}  // the process heap keeps freed blocks of this size itself

void openPageWork() { g_work.open(); }

void postPageWork(std::function<void()> work) { g_work.post(std::move(work)); }

void closePageWork() { g_work.close(); }

size_t threadCount() {
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return 0;
  const DWORD self = GetCurrentProcessId();
  size_t n = 0;
  THREADENTRY32 entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry))
    if (entry.th32OwnerProcessID == self) ++n;
  CloseHandle(snapshot);
  return n;
}

// The in-process servers loaded from outside the system's folder (the helper) are asked
// whether they still have objects, as CoFreeUnusedLibraries asks them.
bool helperBusy() {
  wchar_t system[MAX_PATH];
  const UINT systemLength = GetWindowsDirectoryW(system, MAX_PATH);
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPMODULE, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return false;
  bool busy = false;
  MODULEENTRY32W entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = Module32FirstW(snapshot, &entry); more && !busy; more = Module32NextW(snapshot, &entry)) {
    if (systemLength > 0 && CompareStringOrdinal(entry.szExePath, static_cast<int>(systemLength), system,
                                                 static_cast<int>(systemLength), TRUE) == CSTR_EQUAL)
      continue;
    auto canUnload = reinterpret_cast<HRESULT(STDAPICALLTYPE*)()>(
        reinterpret_cast<void*>(GetProcAddress(entry.hModule, "DllCanUnloadNow")));
    if (canUnload && canUnload() == S_FALSE) busy = true;
  }
  CloseHandle(snapshot);
  return busy;
}

}  // namespace nmhost
