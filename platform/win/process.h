// Processes, threads and time: process and thread ids, the tick count, and the
// CreateProcessW-style start of a program.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/win/handles.h"
#include "platform/win/wintypes.h"

constexpr DWORD DEBUG_PROCESS = 0x00000001;
constexpr DWORD CREATE_SUSPENDED = 0x00000004;
constexpr DWORD DETACHED_PROCESS = 0x00000008;
constexpr DWORD CREATE_NEW_CONSOLE = 0x00000010;
constexpr DWORD NORMAL_PRIORITY_CLASS = 0x00000020;
constexpr DWORD CREATE_UNICODE_ENVIRONMENT = 0x00000400;
constexpr DWORD CREATE_NO_WINDOW = 0x08000000;
constexpr DWORD STILL_ACTIVE = 259;

struct SECURITY_ATTRIBUTES {
  DWORD nLength;
  LPVOID lpSecurityDescriptor;
  BOOL bInheritHandle;
};
using LPSECURITY_ATTRIBUTES = SECURITY_ATTRIBUTES*;

struct STARTUPINFOW {
  DWORD cb;
  LPWSTR lpReserved;
  LPWSTR lpDesktop;
  LPWSTR lpTitle;
  DWORD dwX;
  DWORD dwY;
  DWORD dwXSize;
  DWORD dwYSize;
  DWORD dwXCountChars;
  DWORD dwYCountChars;
  DWORD dwFillAttribute;
  DWORD dwFlags;
  WORD wShowWindow;
  WORD cbReserved2;
  BYTE* lpReserved2;
  HANDLE hStdInput;
  HANDLE hStdOutput;
  HANDLE hStdError;
};
using LPSTARTUPINFOW = STARTUPINFOW*;

struct PROCESS_INFORMATION {
  HANDLE hProcess;
  HANDLE hThread;
  DWORD dwProcessId;
  DWORD dwThreadId;
};
using LPPROCESS_INFORMATION = PROCESS_INFORMATION*;

DWORD GetCurrentProcessId();
// The kernel's id of the calling thread (what `ps -L` shows), not a pthread_t.
DWORD GetCurrentThreadId();

// Milliseconds since the machine started (CLOCK_BOOTTIME), as 32 bits: wraps after about
// 49.7 days, and formatted with "%d" it turns negative after about 24.9 days. For tests the
// environment variable BIDHAVEN_TICK_OFFSET_MS adds milliseconds to the uptime seen here.
DWORD GetTickCount();
ULONGLONG GetTickCount64();

// Starts a program, like Windows' CreateProcessW:
// - lpApplicationName: the program (Windows or native path; a relative one is taken from the
//   caller's current folder). When null, the first token of lpCommandLine names it and a
//   bare name is searched in PATH.
// - lpCommandLine: split into arguments by Windows' rules (quotes, backslashes before
//   quotes); its first token is the child's argv[0]. When null or empty the child gets only
//   the program's path as argv[0].
// - bInheritHandles FALSE: the child gets no descriptor above 2 (stdin, stdout and stderr
//   are shared); TRUE: it gets every descriptor that is not close-on-exec.
// - lpEnvironment: null for the caller's environment, else a block of "name=value" strings
//   ending with an empty one (UTF-16 with CREATE_UNICODE_ENVIRONMENT, else UTF-8).
// - lpCurrentDirectory: the child's working folder (null: the caller's).
// - lpStartupInfo may be null; its fields are not used. CREATE_SUSPENDED and DEBUG_PROCESS
//   are refused (ERROR_NOT_SUPPORTED); other flags are accepted and have no effect.
// Fills lpProcessInformation with a process handle and a thread handle (both to be closed
// with CloseHandle; closing them neither waits for nor stops the child) and the child's id.
// Failure: FALSE with the last error: ERROR_FILE_NOT_FOUND (missing program),
// ERROR_PATH_NOT_FOUND (missing folder of the program), ERROR_ACCESS_DENIED (not executable,
// or a folder), ERROR_BAD_EXE_FORMAT (not a program), ERROR_DIRECTORY (bad working folder),
// ERROR_INVALID_PARAMETER (no program named, or no lpProcessInformation).
BOOL CreateProcessW(LPCWSTR lpApplicationName, LPWSTR lpCommandLine, LPSECURITY_ATTRIBUTES lpProcessAttributes,
                    LPSECURITY_ATTRIBUTES lpThreadAttributes, BOOL bInheritHandles, DWORD dwCreationFlags,
                    LPVOID lpEnvironment, LPCWSTR lpCurrentDirectory, LPSTARTUPINFOW lpStartupInfo,
                    LPPROCESS_INFORMATION lpProcessInformation);

// STILL_ACTIVE while the process runs; then its exit status (128 + signal number when a
// signal ended it). FALSE with ERROR_INVALID_HANDLE for a handle that is not a process.
BOOL GetExitCodeProcess(HANDLE hProcess, DWORD* lpExitCode);
// The id of the process behind a process handle; 0 with ERROR_INVALID_HANDLE otherwise.
DWORD GetProcessId(HANDLE hProcess);

namespace platform {

// Splits a Windows command line into arguments by the rules CreateProcessW applies above
// (those of CommandLineToArgvW): the first token ends at a quote or white space, later ones
// follow the quote and backslash rules. Empty input gives no arguments.
std::vector<std::u16string> commandLineToArgv(std::u16string_view commandLine);

}  // namespace platform
