#include "WebPagePlugin/Settings.h"

#include <fstream>
#include <locale>
#include <sstream>
#include <stdexcept>

#include "platform/win/locations.h"
#include "platform/win/modules.h"

namespace Kel::Bidhaven::WebPagePlugin {

namespace {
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
  if (!(in >> m) || !in.eof() || !(m > 0) || m > 1e6)
    throw std::runtime_error(file.string() + ": " + key + " must be a number of minutes above 0, not \"" + value + "\"");
  return m;
}

// A whole number of KiB from 1 to 65536 (64 MiB).
size_t kibibytes(const std::filesystem::path& file, const std::string& key, const std::string& value) {
  const bool digits = !value.empty() && value.size() <= 5 &&
                      value.find_first_not_of("0123456789") == std::string::npos;
  const size_t k = digits ? std::stoul(value) : 0;
  if (k < 1 || k > 65536)
    throw std::runtime_error(file.string() + ": " + key + " must be a whole number of KiB from 1 to 65536, not \"" +
                             value + "\"");
  return k;
}
// A whole number of MiB from 1 to 1024.
size_t mebibytes(const std::filesystem::path& file, const std::string& key, const std::string& value) {
  const bool digits = !value.empty() && value.size() <= 4 &&
                      value.find_first_not_of("0123456789") == std::string::npos;
  const size_t m = digits ? std::stoul(value) : 0;
  if (m < 1 || m > 1024)
    throw std::runtime_error(file.string() + ": " + key + " must be a whole number of MiB from 1 to 1024, not \"" +
                             value + "\"");
  return m;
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
    if (number == 1 && line.rfind("\xEF\xBB\xBF", 0) == 0) line.erase(0, 3);
    const std::string t = trim(line);
    if (t.empty() || t[0] == '#') continue;
    const auto eq = t.find('=');
    if (eq == std::string::npos || trim(t.substr(0, eq)).empty()) {
      throw std::runtime_error(file.string() + ", line " + std::to_string(number) + ": expected \"key = value\"");
    }
    out.emplace_back(trim(t.substr(0, eq)), trim(t.substr(eq + 1)));
  }
  if (in.bad()) throw std::runtime_error("cannot read " + file.string());
  return out;
}

std::filesystem::path HelperSettings::Location() {
  const auto folder = platform::moduleFolderOf(reinterpret_cast<const void*>(&HelperSettings::Location));
  std::error_code ec;
  const auto canonical = std::filesystem::weakly_canonical(folder, ec);
  return platform::settingsFile(FileName, platform::rooted(ec ? folder.lexically_normal() : canonical));
}

HelperSettings HelperSettings::ReadFrom(const std::filesystem::path& file) {
  HelperSettings s;
  for (auto& [key, value] : ReadKeyValueFile(file)) {
    if (key == "TrustedDomain") {
      s.TrustedDomain = value;
    } else if (key == "UploadConnectMinutes" || key == "UploadStallMinutes") {
      (key == "UploadConnectMinutes" ? s.UploadConnectMinutes : s.UploadStallMinutes) = minutes(file, key, value);
    } else if (key == "UploadAnswerMaxKiB") {
      s.UploadAnswerMaxKiB = kibibytes(file, key, value);
    } else if (key == "DraftMaxMiB") {
      s.DraftMaxMiB = mebibytes(file, key, value);
    } else {
      throw std::runtime_error(file.string() + ": unknown setting \"" + key + "\"");
    }
  }
  return s;
}

}  // namespace Kel::Bidhaven::WebPagePlugin
