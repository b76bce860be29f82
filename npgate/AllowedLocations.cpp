#include "npgate/AllowedLocations.h"

#include <fstream>
#include <iterator>
#include <sstream>
#include <system_error>

#include "npgate/LocationParts.h"
#include "platform/win/locations.h"
#ifdef _WIN32
#include <windows.h>
#else
#include "platform/win/modules.h"
#endif

namespace npgate {

namespace {

// `exists` is set before the file is opened, so the caller can tell a missing file from one that
// is there but fails to open or read.
bool readFile(const std::filesystem::path& path, std::string& text, bool& exists) {
  std::error_code ec;
  exists = std::filesystem::exists(path, ec);
  if (!exists) return false;
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream s;
  s << in.rdbuf();
  text = s.str();
  return !in.bad();
}

}  // namespace

std::vector<std::string> defaultAllowedLocationPrefixes() {
  // The site over https only: a page served over plain http could be rewritten on its way
  // and would then drive the vendor's certificate.
  return {"https://tender.bidhaven.example", "http://127.0.0.1", "file://"};
}

std::vector<std::string> parseAllowedLocationPrefixes(std::string_view text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    start = end + 1;
    // Trimming '\r' lets a file with CRLF line ends give the same prefixes.
    size_t first = line.find_first_not_of(" \t\r");
    if (first == std::string_view::npos) continue;
    size_t last = line.find_last_not_of(" \t\r");
    line = line.substr(first, last - first + 1);
    if (line[0] == '#') continue;
    out.emplace_back(line);
  }
  return out;
}

namespace {

// The folder of the library this code is in (the plug-in's, not the browser's).
std::filesystem::path thisModuleFolder() {
#ifdef _WIN32
  HMODULE module = nullptr;
  if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                          reinterpret_cast<LPCWSTR>(&thisModuleFolder), &module))
    return {};
  WCHAR name[MAX_PATH * 4];
  const DWORD n = GetModuleFileNameW(module, name, static_cast<DWORD>(std::size(name)));
  if (n == 0 || n >= std::size(name)) return {};
  return std::filesystem::path(name, name + n).parent_path();
#else
  return platform::moduleFolderOf(reinterpret_cast<const void*>(&thisModuleFolder));
#endif
}

}  // namespace

std::filesystem::path settingsFilePath() {
  const auto folder = thisModuleFolder();
  std::error_code ec;
  const auto canonical = std::filesystem::weakly_canonical(folder, ec);
  return platform::settingsFile(kSettingsFileName, platform::rooted(ec ? folder.lexically_normal() : canonical));
}

std::vector<std::string> loadAllowedLocationPrefixes() {
  std::string text;
  bool exists = false;
  bool read = readFile(settingsFilePath(), text, exists);
  // Only a missing file brings in the defaults; falling back to them after a failed read would
  // widen what the machine's own file allows.
  if (!exists) return defaultAllowedLocationPrefixes();
  return read ? parseAllowedLocationPrefixes(text) : std::vector<std::string>{};
}

namespace {

bool entryMatches(const std::string& prefix, std::string_view location, const origin::ParsedLocation& page) {
  if (prefix.empty() || location.substr(0, prefix.size()) != prefix) return false;
  origin::ParsedLocation entry;
  if (!parseLocationParts(prefix, entry)) return false;
  if (entry.scheme != page.scheme || entry.host != page.host) return false;
  return !entry.portWritten || entry.port == page.port;
}

}  // namespace

bool locationAllowed(std::string_view location, const std::vector<std::string>& prefixes) {
  // The address is taken apart once: the bytes decide nothing on their own.
  origin::ParsedLocation page;
  if (!parseLocationParts(location, page) || page.hasUserInfo) return false;
  for (const auto& prefix : prefixes)
    if (entryMatches(prefix, location, page)) return true;
  return false;
}

}  // namespace npgate
