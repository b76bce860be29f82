// Pakrun: the one program a vendor downloads to install the product. It carries the installer
// package (resource "SETUP" 131) and the installation launcher ("SETUP" 130), writes both into
// "<temp>setup<tick>\", starts the launcher there without waiting for it, and ends. Its only
// user interface is the "Setup Error" message box; it always ends with exit code 0.
// The string table decides the file names (104: the package, 105: the launcher). Its manifest
// asks for administrator rights, which the launcher inherits.
#include <windows.h>

#include <cwchar>
#include <string>

namespace {

constexpr UINT IDS_PACKAGE_FILE = 104;
constexpr UINT IDS_LAUNCHER_FILE = 105;
constexpr WORD IDR_PACKAGE = 131;
constexpr WORD IDR_LAUNCHER = 130;

const wchar_t* const kLoadResourceFailed = L"Could not load a resource: ";
const wchar_t* const kCreateFileFailed = L"Could not create required temporary file: ";
const wchar_t* const kLaunchFailed = L"Could not launch setup: ";

struct Failure {
  const wchar_t* prefix;
  DWORD error;
};

std::wstring systemText(DWORD error) {
  wchar_t* buffer = nullptr;
  DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                           nullptr, error, MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT),
                           reinterpret_cast<LPWSTR>(&buffer), 0, nullptr);
  std::wstring text = n != 0 && buffer != nullptr ? std::wstring(buffer, n) : std::wstring(L"Unknown error.");
  LocalFree(buffer);
  return text;
}

std::wstring loadString(UINT id) {
  const wchar_t* text = nullptr;
  int n = LoadStringW(GetModuleHandleW(nullptr), id, reinterpret_cast<LPWSTR>(&text), 0);
  return n > 0 ? std::wstring(text, static_cast<size_t>(n)) : std::wstring();
}

// Writes resource "SETUP" `id` whole into `path`, replacing any file of that name.
bool writeResource(WORD id, const std::wstring& path, Failure& failure) {
  HMODULE self = GetModuleHandleW(nullptr);
  HRSRC found = FindResourceW(self, MAKEINTRESOURCEW(id), L"SETUP");
  if (found == nullptr) {
    failure = {kLoadResourceFailed, GetLastError()};
    return false;
  }
  DWORD size = SizeofResource(self, found);
  HGLOBAL loaded = LoadResource(self, found);
  const void* data = loaded != nullptr ? LockResource(loaded) : nullptr;
  if (data == nullptr) {
    failure = {kLoadResourceFailed, GetLastError()};
    return false;
  }
  HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    failure = {kCreateFileFailed, GetLastError()};
    return false;
  }
  DWORD written = 0;
  BOOL ok = WriteFile(file, data, size, &written, nullptr);
  DWORD error = ok ? ERROR_SUCCESS : GetLastError();
  if (ok && written != size) error = ERROR_HANDLE_DISK_FULL;
  CloseHandle(file);
  if (error != ERROR_SUCCESS) {
    // A launcher cut short must never be started: the partial file goes.
    DeleteFileW(path.c_str());
    failure = {kCreateFileFailed, error};
    return false;
  }
  return true;
}

bool run(Failure& failure) {
  const std::wstring packageFile = loadString(IDS_PACKAGE_FILE);
  const std::wstring launcherFile = loadString(IDS_LAUNCHER_FILE);
  wchar_t temp[MAX_PATH];
  DWORD n = GetTempPathW(MAX_PATH, temp);
  if (n == 0 || n >= MAX_PATH) {
    failure = {kCreateFileFailed, n == 0 ? GetLastError() : static_cast<DWORD>(ERROR_FILENAME_EXCED_RANGE)};
    return false;
  }
  wchar_t folder[MAX_PATH];
  int len = _snwprintf(folder, MAX_PATH, L"%lssetup%d\\", temp, static_cast<int>(GetTickCount()));
  if (len < 0 || len >= MAX_PATH) {
    failure = {kCreateFileFailed, ERROR_FILENAME_EXCED_RANGE};
    return false;
  }
  CreateDirectoryW(folder, nullptr);  // an existing folder is simply used
  if (!writeResource(IDR_PACKAGE, std::wstring(folder) + packageFile, failure)) return false;
  const std::wstring launcher = std::wstring(folder) + launcherFile;
  if (!writeResource(IDR_LAUNCHER, launcher, failure)) return false;
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(launcher.c_str(), nullptr, nullptr, nullptr, FALSE, NORMAL_PRIORITY_CLASS, nullptr, folder,
                      &si, &pi)) {
    failure = {kLaunchFailed, GetLastError()};
    return false;
  }
  // Not waited for: the launcher carries on alone.
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return true;
}

}  // namespace

int WINAPI wWinMain(HINSTANCE, HINSTANCE, LPWSTR, int) {
  Failure failure{};
  if (!run(failure)) {
    std::wstring text = std::wstring(failure.prefix) + systemText(failure.error);
    MessageBoxW(nullptr, text.c_str(), L"Setup Error", MB_OK | MB_ICONERROR);
  }
  return 0;
}
