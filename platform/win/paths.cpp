#include "platform/win/paths.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <system_error>

#include "platform/win/text.h"
#include "platform/win/errors.h"
#include "platform/win/locations.h"

namespace fs = std::filesystem;

namespace platform {
namespace {

// /dev/null is a character device on every Linux machine: nothing below it can be opened or
// created, whoever asks, so an unmapped drive stays unreachable.
const fs::path kUnreachable = "/dev/null";

std::string trim(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return std::string(s.substr(b, e - b));
}

// One "x=/target" entry; anything else is ignored.
void addMapping(std::map<char, fs::path>& out, std::string_view entry) {
  size_t eq = entry.find('=');
  if (eq == std::string_view::npos) return;
  std::string letter = trim(entry.substr(0, eq));
  std::string target = trim(entry.substr(eq + 1));
  if (letter.size() != 1 || !std::isalpha(static_cast<unsigned char>(letter[0]))) return;
  if (target.empty() || target.front() != '/') return;
  out[static_cast<char>(std::tolower(static_cast<unsigned char>(letter[0])))] = fs::path(target);
}

std::string backslashesToSlashes(std::string s) {
  for (char& c : s)
    if (c == '\\') c = '/';
  return s;
}

bool isSep(char c) { return c == '\\' || c == '/'; }

// Copies `s` with its NUL into buf when it fits; returns the characters written without the
// NUL, or the size needed with the NUL when it does not fit.
DWORD copyOut(const std::u16string& s, DWORD size, LPWSTR buf) {
  if (buf == nullptr || size < s.size() + 1) return static_cast<DWORD>(s.size() + 1);
  std::memcpy(buf, s.c_str(), (s.size() + 1) * sizeof(WCHAR));
  return static_cast<DWORD>(s.size());
}

}  // namespace

std::map<char, fs::path> driveMappings() {
  std::map<char, fs::path> out;
  std::ifstream in(machineConfigDir() / "drives");
  for (std::string line; std::getline(in, line);) {
    if (auto hash = line.find('#'); hash != std::string::npos) line.resize(hash);
    addMapping(out, line);
  }
  if (const char* env = std::getenv("BIDHAVEN_DRIVES"); env != nullptr) {
    std::string_view rest(env);
    while (!rest.empty()) {
      size_t semi = rest.find(';');
      addMapping(out, rest.substr(0, semi));
      rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
    }
  }
  return out;
}

fs::path toNativePath(std::string_view p) {
  std::string s(p);
  // "\\?\" (and "//?/") only switch off Windows' own path parsing; what follows is the path.
  if (s.size() >= 4 && isSep(s[0]) && isSep(s[1]) && s[2] == '?' && isSep(s[3])) s.erase(0, 4);

  if (s.size() >= 2 && std::isalpha(static_cast<unsigned char>(s[0])) && s[1] == ':') {
    char letter = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
    std::string rest = backslashesToSlashes(s.substr(2));
    while (!rest.empty() && rest.front() == '/') rest.erase(0, 1);  // "X:\a" and "X:a" alike
    auto drives = driveMappings();
    auto it = drives.find(letter);
    fs::path base = it != drives.end() ? it->second : kUnreachable / (std::string("unmapped-drive-") + letter);
    return rest.empty() ? base : base / rest;
  }
  if (s.size() >= 2 && isSep(s[0]) && isSep(s[1])) {
    std::string rest = backslashesToSlashes(s.substr(2));
    return kUnreachable / "unc" / rest;
  }
  return fs::path(backslashesToSlashes(std::move(s)));
}

fs::path toNativePath(std::u16string_view windowsPath) {
  return toNativePath(std::string_view(utf16ToUtf8(windowsPath)));
}

}  // namespace platform

HRESULT SHGetFolderPathW(HWND hwndOwner, int nFolder, HANDLE hToken, DWORD dwFlags, LPWSTR pszPath) {
  if (pszPath == nullptr) return E_INVALIDARG;
  fs::path folder;
  switch (nFolder & ~CSIDL_FLAG_MASK) {
    case CSIDL_LOCAL_APPDATA: folder = platform::userDataHome(); break;
    case CSIDL_PROGRAM_FILES:
    case CSIDL_PROGRAM_FILESX86: folder = platform::programFilesDir(); break;
    default: return E_INVALIDARG;
  }
  std::u16string wide = platform::utf8ToUtf16(folder.string());
  if (wide.size() + 1 > MAX_PATH) return HRESULT_FROM_WIN32(ERROR_FILENAME_EXCED_RANGE);

  HRESULT hr = S_OK;
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) {
    if (nFolder & CSIDL_FLAG_CREATE) {
      fs::create_directories(folder, ec);
      if (ec) return HRESULT_FROM_WIN32(platform::win32ErrorFromErrno(ec.value(), folder));
    } else {
      hr = S_FALSE;
    }
  }
  std::memcpy(pszPath, wide.c_str(), (wide.size() + 1) * sizeof(WCHAR));
  return hr;
}

DWORD GetTempPathW(DWORD nBufferLength, LPWSTR lpBuffer) {
  fs::path dir = platform::tempDir();
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) fs::create_directories(dir, ec);  // best effort, as documented
  std::string s = dir.string();
  if (s.empty() || s.back() != '/') s.push_back('/');
  return platform::copyOut(platform::utf8ToUtf16(s), nBufferLength, lpBuffer);
}
