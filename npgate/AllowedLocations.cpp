/*
 * Turns a text file of address prefixes into a yes or no for one page address. Each load looks the
 * file up, reads it and parses it again, with no state kept between calls. The resulting list goes
 * to locationAllowed, which takes the page address apart once and tries the entries in order until
 * one matches. An empty list matches nothing, so that is how a failed read refuses every page.
 */
#include "npgate/AllowedLocations.h"

#include <fstream>
#include <sstream>
#include <system_error>

#include "WebPagePlugin/origin/OriginRule.h"
#include "platform/win/locations.h"
#include "platform/win/modules.h"

namespace npgate {

namespace origin = Kel::Bidhaven::WebPagePlugin;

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

std::filesystem::path settingsFilePath() {
  const auto folder = platform::moduleFolderOf(reinterpret_cast<const void*>(&settingsFilePath));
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
  std::string error;
  if (!origin::ParseLocation(prefix, entry, error)) return false;
  if (entry.scheme != page.scheme || entry.host != page.host) return false;
  return !entry.portWritten || entry.port == page.port;
}

}  // namespace

bool locationAllowed(std::string_view location, const std::vector<std::string>& prefixes) {
  // The address is taken apart once: the bytes decide nothing on their own.
  origin::ParsedLocation page;
  std::string error;
  if (!origin::ParseLocation(location, page, error) || page.hasUserInfo) return false;
  for (const auto& prefix : prefixes)
    if (entryMatches(prefix, location, page)) return true;
  return false;
}

}  // namespace npgate
