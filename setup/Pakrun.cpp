// Pakrun: the one program a vendor downloads to install the product. It carries the installer
// package (resource "SETUP" 131) and the installation launcher ("SETUP" 130), writes both into
// "<temp>setup<tick>/", starts the launcher there without waiting for it, and ends. Its only
// user interface is the "Setup Error" message box; it always ends with exit code 0.
//
// The string table decides the file names (104: the package, 105: the launcher). The program
// asks for administrator rights (its manifest requests "requireAdministrator"): when it is not
// running as root it starts itself again through pkexec and does nothing itself, so a refused
// prompt starts nothing; it then says why ("Could not launch setup: " with the cancelled
// operation's text, or how to get the rights when there is no pkexec).
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/ui/ui.h"
#include "platform/win/errors.h"
#include "platform/win/modules.h"
#include "platform/win/paths.h"
#include "platform/win/process.h"
#include "platform/win/resources.h"
#include "platform/win/text.h"

extern char** environ;

namespace {

constexpr UINT IDS_PACKAGE_FILE = 104;
constexpr UINT IDS_LAUNCHER_FILE = 105;
constexpr WORD IDR_PACKAGE = 131;
constexpr WORD IDR_LAUNCHER = 130;

const char* const kLoadResourceFailed = "Could not load a resource: ";
const char* const kCreateFileFailed = "Could not create required temporary file: ";
const char* const kLaunchFailed = "Could not launch setup: ";

// A failure: the message box's prefix and the Win32 error whose system text follows it.
struct Failure {
  const char* prefix;
  DWORD error;
};

std::string systemText(DWORD error) {
  WCHAR* buffer = nullptr;
  DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                           nullptr, error, MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT),
                           reinterpret_cast<LPWSTR>(&buffer), 0, nullptr);
  std::string text = n != 0 && buffer != nullptr ? platform::utf16ToUtf8(std::u16string_view(buffer, n))
                                                 : std::string("Unknown error.");
  LocalFree(buffer);
  return text;
}

std::string loadString(UINT id) {
  const WCHAR* text = nullptr;
  int n = LoadStringW(nullptr, id, reinterpret_cast<LPWSTR>(&text), 0);
  return n > 0 ? platform::utf16ToUtf8(std::u16string_view(text, static_cast<size_t>(n))) : std::string();
}

// "<temp>setup<tick>/": the temporary-files folder with its trailing separator, "setup", the
// tick count as a signed 32-bit decimal (negative after about 24.9 days of uptime), and a
// separator, within MAX_PATH characters.
bool makeFolderName(std::string& folder, Failure& failure) {
  WCHAR temp[MAX_PATH];
  DWORD n = GetTempPathW(MAX_PATH, temp);
  if (n == 0 || n >= MAX_PATH) {
    // No temporary folder means nowhere to write the files to.
    failure = {kCreateFileFailed, n == 0 ? GetLastError() : ERROR_FILENAME_EXCED_RANGE};
    return false;
  }
  char tick[16];
  std::snprintf(tick, sizeof tick, "%d", static_cast<int32_t>(GetTickCount()));
  std::u16string name = std::u16string(temp, n) + u"setup" + platform::utf8ToUtf16(tick) + u"/";
  if (name.size() >= MAX_PATH) {
    failure = {kCreateFileFailed, ERROR_FILENAME_EXCED_RANGE};
    return false;
  }
  folder = platform::utf16ToUtf8(name);
  return true;
}

// Creates the folder, or reuses one left by an earlier run. This program runs as root and
// the temporary folder is shared by every user: a folder of that name made by someone else
// (or a link planted in its place) could swap the launcher before it is started, so only a
// real folder of our own that nobody else may write is used. When the name is taken that way,
// a fresh folder "<name>-XXXXXX" is made instead (mkdtemp: new, ours, private), so nobody can
// block the installation by taking the name either.
bool prepareFolder(std::string& folder, Failure& failure) {
  // The name without its trailing separator: with one, lstat would follow a planted link.
  const std::string name = folder.substr(0, folder.size() - 1);
  if (mkdir(name.c_str(), 0700) != 0 && errno != EEXIST) {
    failure = {kCreateFileFailed, platform::win32ErrorFromErrno(errno, folder)};
    return false;
  }
  struct stat st {};
  if (lstat(name.c_str(), &st) != 0) {
    failure = {kCreateFileFailed, platform::win32ErrorFromErrno(errno, folder)};
    return false;
  }
  if (S_ISDIR(st.st_mode) && st.st_uid == geteuid() && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0) return true;
  std::string fresh = name + "-XXXXXX";
  if (fresh.size() + 1 >= MAX_PATH) {
    failure = {kCreateFileFailed, ERROR_FILENAME_EXCED_RANGE};
    return false;
  }
  if (mkdtemp(fresh.data()) == nullptr) {
    failure = {kCreateFileFailed, platform::win32ErrorFromErrno(errno, fresh)};
    return false;
  }
  folder = fresh + "/";
  return true;
}

// Writes resource "SETUP" `id` whole into `path`, replacing any file of that name. A write
// that stops part-way removes the partial file, so no launcher is ever started from one.
bool writeResource(WORD id, const std::string& path, Failure& failure) {
  HRSRC found = FindResourceW(nullptr, MAKEINTRESOURCEW(id), u"SETUP");
  if (found == nullptr) {
    failure = {kLoadResourceFailed, GetLastError()};
    return false;
  }
  DWORD size = SizeofResource(nullptr, found);
  const char* data = static_cast<const char*>(LockResource(LoadResource(nullptr, found)));
  if (data == nullptr && size != 0) {
    failure = {kLoadResourceFailed, GetLastError()};
    return false;
  }
  // Replacing: the old file goes first, so a link of that name is never followed and the
  // new file is a fresh one of ours.
  if (unlink(path.c_str()) != 0 && errno != ENOENT) {
    failure = {kCreateFileFailed, platform::win32ErrorFromErrno(errno, path)};
    return false;
  }
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700);
  if (fd < 0) {
    failure = {kCreateFileFailed, platform::win32ErrorFromErrno(errno, path)};
    return false;
  }
  size_t done = 0;
  int err = 0;
  while (done < size) {
    ssize_t w = write(fd, data + done, size - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      err = w < 0 ? errno : ENOSPC;
      break;
    }
    done += static_cast<size_t>(w);
  }
  if (close(fd) != 0 && err == 0) err = errno;
  if (err != 0) {
    unlink(path.c_str());
    failure = {kCreateFileFailed, platform::win32ErrorFromErrno(err, path)};
    return false;
  }
  return true;
}

bool startLauncher(const std::string& folder, const std::string& launcher, Failure& failure) {
  std::u16string application = platform::utf8ToUtf16(folder + launcher);
  std::u16string directory = platform::utf8ToUtf16(folder);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  // Detached: the installation goes on when the terminal this program was started from closes.
  if (!CreateProcessW(application.c_str(), nullptr, nullptr, nullptr, FALSE, NORMAL_PRIORITY_CLASS | DETACHED_PROCESS,
                      nullptr, directory.c_str(), &si, &pi)) {
    failure = {kLaunchFailed, GetLastError()};
    return false;
  }
  // Not waited for: the launcher carries on alone.
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return true;
}

bool run(Failure& failure) {
  const std::string packageFile = loadString(IDS_PACKAGE_FILE);
  const std::string launcherFile = loadString(IDS_LAUNCHER_FILE);
  std::string folder;
  if (!makeFolderName(folder, failure)) return false;
  if (!prepareFolder(folder, failure)) return false;
  if (!writeResource(IDR_PACKAGE, folder + packageFile, failure)) return false;
  if (!writeResource(IDR_LAUNCHER, folder + launcherFile, failure)) return false;
  return startLauncher(folder, launcherFile, failure);
}

const char* const kAdministratorRightsNeeded =
    "Administrator rights are required to install, and pkexec, which asks for them, was not found. "
    "Run this program as root (for example with sudo), or install pkexec and run it again.\r\n";

// pkexec's exit status when the user dismissed its prompt; 127: not authorized.
constexpr int kPkexecDismissed = 126;

void showError(const std::string& text) { MessageBoxW(nullptr, text, "Setup Error", MB_OK | MB_ICONERROR); }

// Not root: runs this program again through pkexec (found on PATH), handing on what a desktop
// program needs to reach the display (pkexec clears the environment), and waits for it. The
// elevated copy reports its own failures; this one reports only what stopped it from running:
// no pkexec, or a refused prompt (then nothing at all was started or written).
void elevate() {
  char self[4096];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) {
    showError(kLaunchFailed + systemText(platform::win32ErrorFromErrno(errno)));
    return;
  }
  self[n] = '\0';
  std::vector<std::string> args = {"pkexec", "/usr/bin/env"};
  for (const char* name : {"DISPLAY", "XAUTHORITY", "WAYLAND_DISPLAY", "XDG_RUNTIME_DIR"}) {
    if (const char* v = std::getenv(name); v != nullptr && *v != '\0') args.push_back(std::string(name) + "=" + v);
  }
  args.emplace_back(self);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (int rc = posix_spawnp(&pid, "pkexec", nullptr, nullptr, argv.data(), environ); rc != 0) {
    showError(kLaunchFailed + (rc == ENOENT ? std::string(kAdministratorRightsNeeded)
                                            : systemText(platform::win32ErrorFromErrno(rc))));
    return;
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return;
  const bool dismissed = WIFEXITED(status) && WEXITSTATUS(status) == kPkexecDismissed;
  showError(kLaunchFailed + systemText(dismissed ? ERROR_CANCELLED : ERROR_ACCESS_DENIED));
}

}  // namespace

int main() {
  auto level = platform::requestedExecutionLevel(nullptr);
  if (level && level->level == "requireAdministrator" && geteuid() != 0) {
    elevate();
    return 0;
  }
  Failure failure{};
  if (!run(failure)) showError(failure.prefix + systemText(failure.error));
  return 0;
}
