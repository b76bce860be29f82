// The installation launcher ("setup.exe", carried by Pakrun as resource 130): checks the
// prerequisites, runs the Windows Installer (msiexec) on the "Setup.msi" lying beside it, shows
// how far it is in a small window, and reports the outcome, naming the step that failed.
//
// Started without arguments (as Pakrun starts it) it installs, or repairs when the same product
// is installed already. Options: /silent (no window, no message box; also when the environment
// has BIDHAVEN_SETUP_SILENT=1, since Pakrun passes no command line), /remove (remove the
// product). BIDHAVEN_SETUP_RESULT=<file> makes the launcher write "exit=<code>" and
// "step=<step>" lines there: the exit status a parent sees may be cut to 8 bits (Wine does),
// the file keeps the whole code.
// Exit codes are the Windows Installer's (0, 1602 cancelled, 1603 failed, 1638 ...); before
// msiexec runs: 1619 no package, 1601 no Windows Installer, 1150 Windows too old.
#include <windows.h>
#include <commctrl.h>
#include <shellapi.h>
#include <msi.h>
#include <msiquery.h>

#include <cstdio>
#include <cwchar>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

namespace {

const wchar_t* const kCaption = L"Aldmere - Bidhaven (Client Components) Setup";
const wchar_t* const kPackageName = L"Setup.msi";
const wchar_t* const kNewerInstalled = L"Unable to install because a newer version of this product is already installed.";

struct Outcome {
  DWORD code = ERROR_SUCCESS;
  std::wstring step;     // what failed, for a person
  std::wstring message;  // more about it, may be empty
};

std::wstring folderOf(const std::wstring& path) {
  size_t at = path.find_last_of(L"\\/");
  return at == std::wstring::npos ? std::wstring() : path.substr(0, at + 1);
}

std::wstring selfPath() {
  wchar_t buffer[MAX_PATH];
  DWORD n = GetModuleFileNameW(nullptr, buffer, MAX_PATH);
  return std::wstring(buffer, n);
}

std::string utf8(const std::wstring& text) {
  if (text.empty()) return {};
  int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n, nullptr, nullptr);
  return out;
}

std::wstring environment(const wchar_t* name) {
  wchar_t buffer[MAX_PATH];
  DWORD n = GetEnvironmentVariableW(name, buffer, MAX_PATH);
  return n > 0 && n < MAX_PATH ? std::wstring(buffer, n) : std::wstring();
}

// Windows 7 (6.1) or later, asked of ntdll: GetVersionEx answers what the manifest claims.
bool windowsRecentEnough() {
  using RtlGetVersionFn = LONG(WINAPI*)(OSVERSIONINFOW*);
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  auto get = ntdll != nullptr ? reinterpret_cast<RtlGetVersionFn>(
                                    reinterpret_cast<void*>(GetProcAddress(ntdll, "RtlGetVersion")))
                              : nullptr;
  OSVERSIONINFOW v{};
  v.dwOSVersionInfoSize = sizeof v;
  if (get == nullptr || get(&v) != 0) return false;
  return v.dwMajorVersion > 6 || (v.dwMajorVersion == 6 && v.dwMinorVersion >= 1);
}

// The package's ProductCode, read from its own database.
std::wstring productCodeOf(const std::wstring& package) {
  MSIHANDLE db = 0;
  if (MsiOpenDatabaseW(package.c_str(), MSIDBOPEN_READONLY, &db) != ERROR_SUCCESS) return {};
  std::wstring code;
  MSIHANDLE view = 0;
  if (MsiDatabaseOpenViewW(db, L"SELECT `Value` FROM `Property` WHERE `Property`='ProductCode'", &view) ==
          ERROR_SUCCESS &&
      MsiViewExecute(view, 0) == ERROR_SUCCESS) {
    MSIHANDLE record = 0;
    if (MsiViewFetch(view, &record) == ERROR_SUCCESS) {
      wchar_t value[64];
      DWORD size = 64;
      if (MsiRecordGetStringW(record, 1, value, &size) == ERROR_SUCCESS) code.assign(value, size);
      MsiCloseHandle(record);
    }
  }
  if (view != 0) MsiCloseHandle(view);
  MsiCloseHandle(db);
  return code;
}

// The installer's actions, as a person reads them.
std::wstring describeAction(const std::wstring& action) {
  static const std::pair<const wchar_t*, const wchar_t*> known[] = {
      {L"LaunchConditions", L"checking the prerequisites"},
      {L"FindRelatedProducts", L"looking for other versions"},
      {L"NewerProductFound", L"checking the installed version"},
      {L"CostInitialize", L"computing the disk space"},
      {L"CostFinalize", L"computing the disk space"},
      {L"InstallValidate", L"checking the disk space and the files in use"},
      {L"RemoveExistingProducts", L"removing the earlier version"},
      {L"RemoveFiles", L"removing the files"},
      {L"InstallFiles", L"copying the files"},
      {L"WriteRegistryValues", L"writing the registrations"},
      {L"RemoveRegistryValues", L"removing the registrations"},
      {L"RegisterProduct", L"registering the product"},
      {L"InstallFinalize", L"committing the installation"},
  };
  for (const auto& [name, text] : known) {
    if (action == name) return text;
  }
  return L"the installer's step " + action;
}

// The last action a log names as started ("Action start TIME: NAME.").
std::wstring lastStarted(const std::string& text) {
  size_t at = text.rfind("Action start ");
  size_t colon = std::string::npos;
  // The top-level action that holds all others is no step of its own.
  while (at != std::string::npos) {
    colon = text.find(": ", at);
    if (colon == std::string::npos || text.compare(colon + 2, 8, "INSTALL.") != 0) break;
    at = at == 0 ? std::string::npos : text.rfind("Action start ", at - 1);
  }
  if (at == std::string::npos) return {};
  size_t dot = colon == std::string::npos ? std::string::npos : text.find('.', colon);
  if (dot == std::string::npos) return {};
  std::string action = text.substr(colon + 2, dot - colon - 2);
  return std::wstring(action.begin(), action.end());
}

// The installer's verbose log names each action as it starts and how each ended; the first one
// that ended with return value 3 (failure) is the step that failed.
std::wstring failedAction(const std::wstring& log) {
  std::ifstream in(std::filesystem::path(log), std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The log may be UTF-16 (Windows) or 8-bit (Wine): look at the narrow form only.
  if (text.size() >= 2 && static_cast<unsigned char>(text[0]) == 0xFF && static_cast<unsigned char>(text[1]) == 0xFE) {
    std::string narrow;
    for (size_t i = 2; i + 1 < text.size(); i += 2) narrow += text[i + 1] == 0 ? text[i] : '?';
    text = narrow;
  }
  const std::string end = ". Return value 3.";
  size_t at = text.find(end);
  if (at == std::string::npos) {
    // Wine's installer marks no action as failed; the installation ends (and its rollback
    // follows) right after the failing one, so it is the last one started before that end.
    size_t stop = text.find(": INSTALL. Return value");
    return lastStarted(text.substr(0, stop));
  }
  size_t colon = text.rfind(": ", at);
  if (colon == std::string::npos) return {};
  std::string action = text.substr(colon + 2, at - colon - 2);
  return std::wstring(action.begin(), action.end());
}

// The action the installer has reached: the last "Action start ...: NAME." in its log.
std::wstring currentAction(const std::wstring& log) {
  std::ifstream in(std::filesystem::path(log), std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return lastStarted(text);
}
struct Job {
  bool remove = false;
  std::wstring folder;
  HWND window = nullptr;
  Outcome outcome;
};

// The installation itself; runs on a worker while the window shows how far it is.
void install(Job& job) {
  Outcome& out = job.outcome;
  const std::wstring package = job.folder + kPackageName;
  if (!windowsRecentEnough()) {
    out = {ERROR_OLD_WIN_VERSION, L"checking the prerequisites", L"Windows 7 or later is required."};
    return;
  }
  wchar_t system[MAX_PATH];
  UINT n = GetSystemDirectoryW(system, MAX_PATH);
  const std::wstring msiexec = std::wstring(system, n) + L"\\msiexec.exe";
  if (n == 0 || GetFileAttributesW(msiexec.c_str()) == INVALID_FILE_ATTRIBUTES) {
    out = {ERROR_INSTALL_SERVICE_FAILURE, L"checking the prerequisites", L"The Windows Installer is missing."};
    return;
  }
  if (GetFileAttributesW(package.c_str()) == INVALID_FILE_ATTRIBUTES) {
    out = {ERROR_INSTALL_PACKAGE_OPEN_FAILED, L"opening the installation package", L"\"" + package + L"\" is missing."};
    return;
  }
  const std::wstring productCode = productCodeOf(package);
  const bool installed = !productCode.empty() && MsiQueryProductStateW(productCode.c_str()) == INSTALLSTATE_DEFAULT;
  const std::wstring log = job.folder + L"Setup.log";
  DeleteFileW(log.c_str());
  std::wstring command = L"\"" + msiexec + L"\" ";
  if (job.remove) {
    command += L"/x \"" + package + L"\"";
  } else {
    command += L"/i \"" + package + L"\"";
    // The same product again: a repair. Files are put back when missing or older; a settings
    // file an administrator edited is newer than the package's and stays.
    if (installed) command += L" REINSTALL=ALL REINSTALLMODE=vomus";
  }
  command += L" /qn /l*v \"" + log + L"\"";
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(msiexec.c_str(), command.data(), nullptr, nullptr, FALSE, 0, nullptr, job.folder.c_str(), &si,
                      &pi)) {
    out = {ERROR_INSTALL_SERVICE_FAILURE, L"starting the Windows Installer", L""};
    return;
  }
  CloseHandle(pi.hThread);
  while (WaitForSingleObject(pi.hProcess, 200) == WAIT_TIMEOUT) {
    if (job.window != nullptr) {
      std::wstring action = currentAction(log);
      if (!action.empty()) {
        std::wstring* text = new std::wstring(describeAction(action));
        if (!PostMessageW(job.window, WM_APP, 0, reinterpret_cast<LPARAM>(text))) delete text;
      }
    }
  }
  DWORD code = ERROR_INSTALL_FAILURE;
  GetExitCodeProcess(pi.hProcess, &code);
  CloseHandle(pi.hProcess);
  out.code = code;
  if (code == ERROR_SUCCESS || code == ERROR_SUCCESS_REBOOT_REQUIRED) return;
  std::wstring action = failedAction(log);
  if (action == L"NewerProductFound" || code == ERROR_PRODUCT_VERSION) {
    out.step = describeAction(L"NewerProductFound");
    out.message = kNewerInstalled;
  } else if (code == ERROR_INSTALL_USEREXIT) {
    out.step = L"cancelled";
  } else {
    out.step = action.empty() ? std::wstring(L"running the Windows Installer") : describeAction(action);
  }
  out.message += (out.message.empty() ? L"" : L"\n") + std::wstring(L"The installer's log: ") + log;
}

LRESULT CALLBACK windowProc(HWND window, UINT message, WPARAM w, LPARAM l) {
  switch (message) {
    case WM_APP: {
      std::wstring* text = reinterpret_cast<std::wstring*>(l);
      SetDlgItemTextW(window, 2, (L"Now: " + *text).c_str());
      delete text;
      return 0;
    }
    case WM_APP + 1:
      DestroyWindow(window);
      return 0;
    case WM_CLOSE:
      return 0;  // the installation cannot be stopped half-way from here
    case WM_DESTROY:
      PostQuitMessage(0);
      return 0;
    default:
      return DefWindowProcW(window, message, w, l);
  }
}

// A small window with a running bar and the installer's current step, while `job` runs.
void runWithWindow(Job& job) {
  INITCOMMONCONTROLSEX controls{sizeof controls, ICC_PROGRESS_CLASS};
  InitCommonControlsEx(&controls);
  HINSTANCE self = GetModuleHandleW(nullptr);
  WNDCLASSW wc{};
  wc.lpfnWndProc = windowProc;
  wc.hInstance = self;
  wc.hCursor = LoadCursorW(nullptr, MAKEINTRESOURCEW(32512));
  wc.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
  wc.lpszClassName = L"BidhavenSetup";
  RegisterClassW(&wc);
  HWND window = CreateWindowExW(0, wc.lpszClassName, kCaption, WS_CAPTION | WS_SYSMENU | WS_VISIBLE, CW_USEDEFAULT,
                                CW_USEDEFAULT, 420, 140, nullptr, nullptr, self, nullptr);
  if (window == nullptr) {
    install(job);
    return;
  }
  CreateWindowExW(0, L"STATIC", job.remove ? L"Removing the client components..." : L"Installing the client components...",
                  WS_CHILD | WS_VISIBLE, 12, 10, 380, 20, window, reinterpret_cast<HMENU>(1), self, nullptr);
  CreateWindowExW(0, L"STATIC", L"", WS_CHILD | WS_VISIBLE, 12, 32, 380, 20, window, reinterpret_cast<HMENU>(2), self,
                  nullptr);
  HWND bar = CreateWindowExW(0, PROGRESS_CLASSW, L"", WS_CHILD | WS_VISIBLE | PBS_MARQUEE, 12, 58, 380, 18, window,
                             reinterpret_cast<HMENU>(3), self, nullptr);
  SendMessageW(bar, PBM_SETMARQUEE, TRUE, 50);
  job.window = window;
  std::thread worker([&job, window] {
    install(job);
    PostMessageW(window, WM_APP + 1, 0, 0);
  });
  MSG msg;
  while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
  job.window = nullptr;
  worker.join();
  // Step texts posted after the window went are freed by nobody else.
  while (PeekMessageW(&msg, nullptr, WM_APP, WM_APP, PM_REMOVE)) delete reinterpret_cast<std::wstring*>(msg.lParam);
}

void writeResult(const std::wstring& file, const Outcome& outcome) {
  if (file.empty()) return;
  std::ofstream out(std::filesystem::path(file), std::ios::binary | std::ios::trunc);
  out << "exit=" << outcome.code << "\r\nstep=" << utf8(outcome.step) << "\r\n";
}

}  // namespace

int WINAPI wWinMain(HINSTANCE, HINSTANCE, LPWSTR, int) {
  Job job;
  bool silent = environment(L"BIDHAVEN_SETUP_SILENT") == L"1";
  int argc = 0;
  LPWSTR* argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  for (int i = 1; argv != nullptr && i < argc; ++i) {
    if (_wcsicmp(argv[i], L"/silent") == 0) {
      silent = true;
    } else if (_wcsicmp(argv[i], L"/remove") == 0) {
      job.remove = true;
    } else {
      if (!silent) MessageBoxW(nullptr, L"Usage: setup.exe [/silent] [/remove]", kCaption, MB_OK | MB_ICONERROR);
      job.outcome = {ERROR_INVALID_COMMAND_LINE, L"reading the command line", L""};
      writeResult(environment(L"BIDHAVEN_SETUP_RESULT"), job.outcome);
      return static_cast<int>(ERROR_INVALID_COMMAND_LINE);
    }
  }
  LocalFree(argv);
  job.folder = folderOf(selfPath());
  if (silent) {
    install(job);
  } else {
    runWithWindow(job);
  }
  const Outcome& o = job.outcome;
  writeResult(environment(L"BIDHAVEN_SETUP_RESULT"), o);
  if (!silent) {
    if (o.code == ERROR_SUCCESS || o.code == ERROR_SUCCESS_REBOOT_REQUIRED) {
      MessageBoxW(nullptr,
                  job.remove ? L"Aldmere - Bidhaven (Client Components) has been successfully removed."
                             : L"Aldmere - Bidhaven (Client Components) has been successfully installed.\n\n"
                               L"Close and restart your browser, then open the tender site.",
                  kCaption, MB_OK | MB_ICONINFORMATION);
    } else if (o.code != ERROR_INSTALL_USEREXIT) {
      wchar_t code[32];
      std::swprintf(code, 32, L"%lu", static_cast<unsigned long>(o.code));
      std::wstring text = L"The installation did not finish (error " + std::wstring(code) + L").\nThe step that failed: " +
                          o.step + L".\n" + o.message;
      MessageBoxW(nullptr, text.c_str(), kCaption, MB_OK | MB_ICONERROR);
    }
  }
  return static_cast<int>(o.code);
}
