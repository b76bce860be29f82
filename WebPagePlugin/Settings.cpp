#include "WebPagePlugin/Settings.h"

#include <fstream>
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
  return platform::rooted(ec ? folder.lexically_normal() : canonical) / FileName;
}

HelperSettings HelperSettings::ReadFrom(const std::filesystem::path& file) {
  HelperSettings s;
  for (auto& [key, value] : ReadKeyValueFile(file)) {
    if (key == "TrustedDomain") {
      s.TrustedDomain = value;
    } else {
      throw std::runtime_error(file.string() + ": unknown setting \"" + key + "\"");
    }
  }
  return s;
}

}  // namespace Kel::Bidhaven::WebPagePlugin
