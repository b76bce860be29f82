/*
 * Locates the settings file and parses it into HelperSettings. ReadFrom gets trimmed key and value
 * pairs from ReadKeyValueFile and gives numeric values to parsers that check their range. A bad
 * line, key or value throws, so no half-filled settings are returned. Keys must match in letter
 * case, and when one is repeated the last line wins, also for LoopbackPorts, whose list is
 * replaced and not extended.
 */
#include "WebPagePlugin/Settings.h"

#include <algorithm>
#include <fstream>
#include <locale>
#include <sstream>
#include <stdexcept>

#include "platform/win/locations.h"
#include "platform/win/modules.h"

namespace Kel::Bidhaven::WebPagePlugin {

namespace {
// Carriage returns are stripped too, because the file is read in binary mode and CRLF lines keep
// theirs.
std::string trim(std::string s) {
  const auto first = s.find_first_not_of(" \t\r");
  if (first == std::string::npos) return {};
  const auto last = s.find_last_not_of(" \t\r");
  return s.substr(first, last - first + 1);
}

// A positive decimal number of minutes ("5", "0.05"), written with '.' whatever the locale.
double minutes(const std::filesystem::path& file, const std::string& key, const std::string& value) {
  std::istringstream in(value);
  in.imbue(std::locale::classic());
  double m = 0;
  // The eof test refuses trailing text such as "5 min", and an empty value fails the extraction.
  // The upper bound keeps a later conversion to milliseconds well inside a long long: 1e6 minutes
  // are 6e10 ms.
  if (!(in >> m) || !in.eof() || !(m > 0) || m > 1e6)
    throw std::runtime_error(file.string() + ": " + key + " must be a number of minutes above 0, not \"" + value + "\"");
  return m;
}

// A whole number from 1 to max, in the given unit (KiB, MiB).
size_t wholeNumber(const std::filesystem::path& file, const std::string& key, const std::string& value, size_t max,
                   const char* unit) {
  // Limiting the length first keeps std::stoul from overflowing. With max 1024, "9999" is
  // converted and then fails the range test, while "10000" and "01024" are already too long.
  // Refused text becomes 0, which is below the minimum.
  const bool digits = !value.empty() && value.size() <= std::to_string(max).size() &&
                      value.find_first_not_of("0123456789") == std::string::npos;
  const size_t n = digits ? std::stoul(value) : 0;
  if (n < 1 || n > max)
    throw std::runtime_error(file.string() + ": " + key + " must be a whole number of " + unit + " from 1 to " +
                             std::to_string(max) + ", not \"" + value + "\"");
  return n;
}

// Port numbers separated by commas and/or spaces ("8443, 9000"); nothing lists none.
std::vector<std::uint16_t> ports(const std::filesystem::path& file, const std::string& value) {
  std::vector<std::uint16_t> out;
  size_t at = 0;
  while (at < value.size()) {
    const size_t start = value.find_first_not_of(", \t", at);
    if (start == std::string::npos) break;
    // The last word has no separator after it, so npos is cut to the size. In "8443, 9000" the
    // words span 0 to 4 and 6 to 10.
    const size_t end = std::min(value.find_first_of(", \t", start), value.size());
    const std::string word = value.substr(start, end - start);
    // Five digits always fit, so "99999" converts and is refused by the range test.
    const bool digits = word.size() <= 5 && word.find_first_not_of("0123456789") == std::string::npos;
    const unsigned long port = digits ? std::stoul(word) : 0;
    if (port < 1 || port > 65535)
      throw std::runtime_error(file.string() + ": LoopbackPorts must list port numbers from 1 to 65535, not \"" +
                               word + "\"");
    out.push_back(static_cast<std::uint16_t>(port));
    at = end;
  }
  return out;
}
}  // namespace

std::vector<std::pair<std::string, std::string>> ReadKeyValueFile(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + file.string());
  std::vector<std::pair<std::string, std::string>> out;
  std::string line;
  size_t number = 0;
  while (std::getline(in, line)) {
    ++number;
    // A UTF-8 byte-order mark would otherwise become part of the first key, or hide a leading '#'.
    if (number == 1 && line.rfind("\xEF\xBB\xBF", 0) == 0) line.erase(0, 3);
    const std::string t = trim(line);
    if (t.empty() || t[0] == '#') continue;
    // Only the first '=' splits, so "a = b=c" gives the value "b=c". An empty value passes here; a
    // '#' after the start of the line belongs to the key or value.
    const auto eq = t.find('=');
    if (eq == std::string::npos || trim(t.substr(0, eq)).empty()) {
      throw std::runtime_error(file.string() + ", line " + std::to_string(number) + ": expected \"key = value\"");
    }
    out.emplace_back(trim(t.substr(0, eq)), trim(t.substr(eq + 1)));
  }
  // getline stops at a read error as it does at the end of the file; this keeps a partly read file
  // from passing as complete.
  if (in.bad()) throw std::runtime_error("cannot read " + file.string());
  return out;
}

std::filesystem::path HelperSettings::Location() {
  // The address of a function in this library selects the library's own folder, not that of the
  // program that loaded it.
  const auto folder = platform::moduleFolderOf(reinterpret_cast<const void*>(&HelperSettings::Location));
  std::error_code ec;
  const auto canonical = std::filesystem::weakly_canonical(folder, ec);
  // If the folder cannot be canonicalised, its path is only normalised as text; the error_code
  // overload reports that failure without throwing.
  return platform::settingsFile(FileName, platform::rooted(ec ? folder.lexically_normal() : canonical));
}

HelperSettings HelperSettings::ReadFrom(const std::filesystem::path& file) {
  // Keys absent from the file keep the defaults set in the struct.
  HelperSettings s;
  for (auto& [key, value] : ReadKeyValueFile(file)) {
    if (key == "TrustedDomain") {
      s.TrustedDomain = value;
    } else if (key == "UploadConnectMinutes" || key == "UploadStallMinutes") {
      (key == "UploadConnectMinutes" ? s.UploadConnectMinutes : s.UploadStallMinutes) = minutes(file, key, value);
    } else if (key == "UploadAnswerMaxKiB") {
      s.UploadAnswerMaxKiB = wholeNumber(file, key, value, 65536, "KiB");
    } else if (key == "LoopbackPorts") {
      s.LoopbackPorts = ports(file, value);
    } else if (key == "DraftMaxMiB") {
      s.DraftMaxMiB = wholeNumber(file, key, value, 1024, "MiB");
    } else {
      throw std::runtime_error(file.string() + ": unknown setting \"" + key + "\"");
    }
  }
  return s;
}

}  // namespace Kel::Bidhaven::WebPagePlugin
