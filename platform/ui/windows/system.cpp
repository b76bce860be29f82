// What the dialogs need of the system, on Windows: files and the environment through the wide
// (UTF-16) calls, so that names beyond the ANSI code page work too.
#include <windows.h>

#include <ctime>

#include "platform/ui/internal.h"
#include "platform/ui/windows/wide.h"

namespace platform::ui::detail {

std::string systemMessage(DWORD code) {
  wchar_t* buffer = nullptr;
  const DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                     FORMAT_MESSAGE_IGNORE_INSERTS,
                                 nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::wstring text = n > 0 && buffer != nullptr ? std::wstring(buffer, n) : std::wstring();
  if (buffer != nullptr) LocalFree(buffer);
  while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r' || text.back() == L' ' || text.back() == L'.'))
    text.pop_back();
  if (text.empty()) return "error " + std::to_string(code);
  return narrow(text);
}

void wipe(void* p, size_t n) {
  if (p != nullptr && n > 0) SecureZeroMemory(p, n);
}

std::string formatDate(int64_t seconds) {
  const __time64_t t = static_cast<__time64_t>(seconds);
  struct tm tm {};
  if (_gmtime64_s(&tm, &t) != 0) return "?";
  char buf[32];
  size_t n = strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
  return std::string(buf, n);
}

std::string environment(const char* name) {
  const std::wstring wname = wide(name);
  std::wstring value(256, L'\0');
  while (true) {
    const DWORD n = GetEnvironmentVariableW(wname.c_str(), value.data(), static_cast<DWORD>(value.size()));
    if (n == 0) return {};
    if (n < value.size()) {
      value.resize(n);
      return narrow(value);
    }
    value.assign(n, L'\0');
  }
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

bool readWholeFile(const std::string& path, std::string& out, const char* what, Failure& f) {
  HANDLE h = CreateFileW(wide(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD err = GetLastError();
    f = {ERROR_FILE_NOT_FOUND, std::string("cannot read the ") + what + " \"" + path + "\": " + systemMessage(err)};
    return false;
  }
  LARGE_INTEGER size{};
  size_t cap = GetFileSizeEx(h, &size) && size.QuadPart > 0 ? static_cast<size_t>(size.QuadPart) + 1 : 4096;
  out.assign(cap, '\0');
  size_t used = 0;
  while (true) {
    if (used == out.size()) {
      std::string bigger(out.size() * 2, '\0');
      std::copy(out.data(), out.data() + used, bigger.data());
      wipe(out.data(), out.capacity());
      out.swap(bigger);
    }
    const DWORD want = static_cast<DWORD>(std::min<size_t>(out.size() - used, 1u << 30));
    DWORD got = 0;
    if (!ReadFile(h, out.data() + used, want, &got, nullptr)) {
      const DWORD err = GetLastError();
      CloseHandle(h);
      f = {ERROR_CANTREAD, std::string("cannot read the ") + what + " \"" + path + "\": " + systemMessage(err)};
      return false;
    }
    if (got == 0) break;
    used += got;
  }
  CloseHandle(h);
  out.resize(used);
  return true;
}

// The folder's permissions apply to a new file, as for every file the user's programs create.
bool appendToFile(const std::string& path, const std::string& text, std::string& reason) {
  HANDLE h = CreateFileW(wide(path).c_str(), FILE_APPEND_DATA, FILE_SHARE_READ, nullptr, OPEN_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    reason = systemMessage(GetLastError());
    return false;
  }
  size_t done = 0;
  bool ok = true;
  while (ok && done < text.size()) {
    DWORD wrote = 0;
    const DWORD want = static_cast<DWORD>(std::min<size_t>(text.size() - done, 1u << 30));
    ok = WriteFile(h, text.data() + done, want, &wrote, nullptr) && wrote > 0;
    done += wrote;
  }
  if (!ok) reason = systemMessage(GetLastError());
  if (!CloseHandle(h) && ok) {
    ok = false;
    reason = systemMessage(GetLastError());
  }
  return ok;
}

}  // namespace platform::ui::detail
