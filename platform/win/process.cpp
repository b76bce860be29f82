#include "platform/win/process.h"

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/win/text.h"
#include "platform/win/errors.h"
#include "platform/win/paths.h"

extern char** environ;

namespace fs = std::filesystem;

namespace platform {
namespace {

// Children whose handles were all closed before they ended. They are reaped at later calls
// (no thread of ours waits for them), so they stay zombies only until then.
std::mutex g_orphansMutex;
std::vector<pid_t> g_orphans;  // guarded by g_orphansMutex

void reapOrphans() {
  std::lock_guard lock(g_orphansMutex);
  std::erase_if(g_orphans, [](pid_t pid) {
    int status;
    pid_t r = waitpid(pid, &status, WNOHANG);
    return r == pid || (r < 0 && errno == ECHILD);
  });
}

class Process final : public KernelObject {
 public:
  Process(pid_t pid, int pidfd) : pid_(pid), pidfd_(pidfd) {}
  ~Process() override {
    if (pidfd_ >= 0) close(pidfd_);
    if (!tryReap()) {
      std::lock_guard lock(g_orphansMutex);
      g_orphans.push_back(pid_);
    }
  }

  pid_t pid() const { return pid_; }

  DWORD wait(DWORD milliseconds) override {
    using clock = std::chrono::steady_clock;
    const auto deadline = clock::now() + std::chrono::milliseconds(milliseconds);
    for (;;) {
      if (tryReap()) return WAIT_OBJECT_0;
      int timeout = -1;
      if (milliseconds != INFINITE) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now()).count();
        if (left <= 0) return WAIT_TIMEOUT;
        timeout = static_cast<int>(std::min<long long>(left, 1 << 30));
      }
      if (pidfd_ >= 0) {
        pollfd p{pidfd_, POLLIN, 0};
        poll(&p, 1, timeout);  // EINTR or readiness: check again
      } else {
        // Kernels without pidfd: look again every few milliseconds.
        int step = timeout < 0 ? 5 : std::min(timeout, 5);
        std::this_thread::sleep_for(std::chrono::milliseconds(step));
      }
    }
  }

  // True once the child has ended and was reaped; *code gets its exit code.
  bool exitCode(DWORD* code) {
    if (!tryReap()) return false;
    std::lock_guard lock(mutex_);
    *code = exitCode_;
    return true;
  }

 private:
  bool tryReap() {
    std::lock_guard lock(mutex_);
    if (reaped_) return true;
    int status = 0;
    pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      reaped_ = true;
      if (WIFEXITED(status)) exitCode_ = static_cast<DWORD>(WEXITSTATUS(status));
      else if (WIFSIGNALED(status)) exitCode_ = 128u + static_cast<DWORD>(WTERMSIG(status));
      return true;
    }
    if (r < 0 && errno == ECHILD) {  // reaped by someone else (or SIGCHLD ignored)
      reaped_ = true;
      return true;
    }
    return false;
  }

  const pid_t pid_;
  const int pidfd_;
  std::mutex mutex_;
  bool reaped_ = false;   // guarded by mutex_
  DWORD exitCode_ = 0;    // guarded by mutex_
};

// The main thread of a started process: signalled when the process ends.
class ProcessThread final : public KernelObject {
 public:
  explicit ProcessThread(std::shared_ptr<Process> process) : process_(std::move(process)) {}
  DWORD wait(DWORD milliseconds) override { return process_->wait(milliseconds); }

 private:
  std::shared_ptr<Process> process_;
};

int openPidfd(pid_t pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
#else
  return -1;
#endif
}

bool hasSlash(std::u16string_view s) { return s.find_first_of(u"/\\:") != std::u16string_view::npos; }

// "name=value" strings of an environment block ending with an empty string.
std::vector<std::string> environmentBlock(const void* block, bool unicode) {
  std::vector<std::string> out;
  if (unicode) {
    for (auto* p = static_cast<const char16_t*>(block); *p != 0;) {
      std::u16string_view entry(p);
      out.push_back(utf16ToUtf8(entry));
      p += entry.size() + 1;
    }
  } else {
    for (auto* p = static_cast<const char*>(block); *p != 0;) {
      std::string entry(p);
      p += entry.size() + 1;
      out.push_back(std::move(entry));
    }
  }
  return out;
}

// Why a program cannot be started, checked before spawning so the error is Windows' one.
DWORD checkProgram(const fs::path& program) {
  struct stat st{};
  if (stat(program.c_str(), &st) != 0) return win32ErrorFromErrno(errno, program);
  if (S_ISDIR(st.st_mode)) return ERROR_ACCESS_DENIED;
  if (access(program.c_str(), X_OK) != 0) return ERROR_ACCESS_DENIED;
  return ERROR_SUCCESS;
}

}  // namespace

std::vector<std::u16string> commandLineToArgv(std::u16string_view cmd) {
  std::vector<std::u16string> args;
  size_t i = 0;
  auto isSpace = [](char16_t c) { return c == u' ' || c == u'\t'; };
  // The program name: up to the next quote when quoted, else up to white space; no escapes.
  while (i < cmd.size() && isSpace(cmd[i])) ++i;
  if (i == cmd.size()) return args;
  std::u16string first;
  if (cmd[i] == u'"') {
    ++i;
    while (i < cmd.size() && cmd[i] != u'"') first += cmd[i++];
    if (i < cmd.size()) ++i;
  } else {
    while (i < cmd.size() && !isSpace(cmd[i])) first += cmd[i++];
  }
  args.push_back(std::move(first));
  // The other arguments: 2n backslashes + quote -> n backslashes and a quote that opens or
  // closes quoting; 2n+1 backslashes + quote -> n backslashes and a literal quote; "" inside
  // quotes -> a literal quote; other backslashes are literal.
  for (;;) {
    while (i < cmd.size() && isSpace(cmd[i])) ++i;
    if (i >= cmd.size()) break;
    std::u16string arg;
    bool quoted = false;
    while (i < cmd.size() && (quoted || !isSpace(cmd[i]))) {
      if (cmd[i] == u'\\') {
        size_t n = 0;
        while (i < cmd.size() && cmd[i] == u'\\') ++n, ++i;
        if (i < cmd.size() && cmd[i] == u'"') {
          arg.append(n / 2, u'\\');
          if (n % 2 == 1) {
            arg += u'"';
            ++i;
          }
        } else {
          arg.append(n, u'\\');
        }
      } else if (cmd[i] == u'"') {
        if (quoted && i + 1 < cmd.size() && cmd[i + 1] == u'"') {
          arg += u'"';
          i += 2;
        } else {
          quoted = !quoted;
          ++i;
        }
      } else {
        arg += cmd[i++];
      }
    }
    args.push_back(std::move(arg));
  }
  return args;
}

}  // namespace platform

DWORD GetCurrentProcessId() { return static_cast<DWORD>(getpid()); }
DWORD GetCurrentThreadId() { return static_cast<DWORD>(gettid()); }

ULONGLONG GetTickCount64() {
  timespec ts{};
  clock_gettime(CLOCK_BOOTTIME, &ts);
  auto ms = static_cast<ULONGLONG>(ts.tv_sec) * 1000u + static_cast<ULONGLONG>(ts.tv_nsec) / 1000000u;
  if (const char* offset = std::getenv("BIDHAVEN_TICK_OFFSET_MS"); offset != nullptr) {
    ms += std::strtoull(offset, nullptr, 10);
  }
  return ms;
}

DWORD GetTickCount() { return static_cast<DWORD>(GetTickCount64()); }

BOOL CreateProcessW(LPCWSTR lpApplicationName, LPWSTR lpCommandLine, LPSECURITY_ATTRIBUTES, LPSECURITY_ATTRIBUTES,
                    BOOL bInheritHandles, DWORD dwCreationFlags, LPVOID lpEnvironment, LPCWSTR lpCurrentDirectory,
                    LPSTARTUPINFOW, LPPROCESS_INFORMATION lpProcessInformation) {
  using platform::utf16ToUtf8;
  platform::reapOrphans();
  if (lpProcessInformation == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (dwCreationFlags & (CREATE_SUSPENDED | DEBUG_PROCESS)) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return FALSE;
  }

  std::u16string_view cmd = platform::wideView(lpCommandLine);
  std::vector<std::u16string> args = platform::commandLineToArgv(cmd);

  // The program and whether PATH is searched for it.
  std::u16string_view app = platform::wideView(lpApplicationName);
  bool search = false;
  if (app.empty()) {
    if (args.empty() || args[0].empty()) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return FALSE;
    }
    app = args[0];
    search = !platform::hasSlash(app);
  }
  fs::path program = search ? fs::path(utf16ToUtf8(app)) : platform::toNativePath(app);
  if (!search) {
    std::error_code ec;
    if (program.is_relative()) program = fs::absolute(program, ec);  // before the child's chdir
    if (DWORD err = platform::checkProgram(program); err != ERROR_SUCCESS) {
      SetLastError(err);
      return FALSE;
    }
  }

  std::vector<std::string> argv;
  if (args.empty()) {
    argv.push_back(program.string());
  } else {
    for (const auto& a : args) argv.push_back(utf16ToUtf8(a));
  }
  std::vector<std::string> env;
  if (lpEnvironment != nullptr) env = platform::environmentBlock(lpEnvironment, dwCreationFlags & CREATE_UNICODE_ENVIRONMENT);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  struct ActionsGuard {
    posix_spawn_file_actions_t* a;
    ~ActionsGuard() { posix_spawn_file_actions_destroy(a); }
  } actionsGuard{&actions};
  std::string workDir;
  if (lpCurrentDirectory != nullptr) {
    fs::path dir = platform::toNativePath(platform::wideView(lpCurrentDirectory));
    std::error_code ec;
    if (dir.empty() || !fs::is_directory(dir, ec)) {
      SetLastError(ERROR_DIRECTORY);
      return FALSE;
    }
    workDir = dir.string();
    posix_spawn_file_actions_addchdir_np(&actions, workDir.c_str());
  }
  if (!bInheritHandles) posix_spawn_file_actions_addclosefrom_np(&actions, 3);

  // A Windows process does not inherit the starter's signal mask or ignored signals.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  struct AttrGuard {
    posix_spawnattr_t* a;
    ~AttrGuard() { posix_spawnattr_destroy(a); }
  } attrGuard{&attr};
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  // DETACHED_PROCESS: no console of the starter's; here a session of its own, so the starter's
  // terminal closing (SIGHUP to its session) does not end the child.
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (dwCreationFlags & DETACHED_PROCESS) flags |= POSIX_SPAWN_SETSID;
  posix_spawnattr_setflags(&attr, flags);

  std::vector<char*> argvPtrs;
  for (auto& a : argv) argvPtrs.push_back(a.data());
  argvPtrs.push_back(nullptr);
  std::vector<char*> envPtrs;
  for (auto& e : env) envPtrs.push_back(e.data());
  envPtrs.push_back(nullptr);

  pid_t pid = 0;
  int rc = search ? posix_spawnp(&pid, program.c_str(), &actions, &attr, argvPtrs.data(),
                                 lpEnvironment ? envPtrs.data() : environ)
                  : posix_spawn(&pid, program.c_str(), &actions, &attr, argvPtrs.data(),
                                lpEnvironment ? envPtrs.data() : environ);
  if (rc != 0) {
    SetLastError(platform::win32ErrorFromErrno(rc, search ? fs::path() : program));
    return FALSE;
  }

  auto process = std::make_shared<platform::Process>(pid, platform::openPidfd(pid));
  lpProcessInformation->hProcess = platform::insertHandle(process);
  lpProcessInformation->hThread = platform::insertHandle(std::make_shared<platform::ProcessThread>(process));
  lpProcessInformation->dwProcessId = static_cast<DWORD>(pid);
  lpProcessInformation->dwThreadId = static_cast<DWORD>(pid);  // a process's main thread has its id
  return TRUE;
}

BOOL GetExitCodeProcess(HANDLE hProcess, DWORD* lpExitCode) {
  auto process = std::dynamic_pointer_cast<platform::Process>(platform::lookupHandle(hProcess));
  if (!process || lpExitCode == nullptr) {
    SetLastError(process ? ERROR_INVALID_PARAMETER : ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (!process->exitCode(lpExitCode)) *lpExitCode = STILL_ACTIVE;
  return TRUE;
}

DWORD GetProcessId(HANDLE hProcess) {
  auto process = std::dynamic_pointer_cast<platform::Process>(platform::lookupHandle(hProcess));
  if (!process) {
    SetLastError(ERROR_INVALID_HANDLE);
    return 0;
  }
  return static_cast<DWORD>(process->pid());
}
