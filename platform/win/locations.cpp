#include <algorithm>
#include "platform/win/locations.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

namespace fs = std::filesystem;

namespace platform {
namespace {

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

// An XDG variable counts only when it holds an absolute path (XDG Base Directory rules).
fs::path xdg(const char* var, const char* fallbackBelowHome) {
  if (machineRoot().empty()) {
    std::string v = env(var);
    if (!v.empty() && v.front() == '/') return fs::path(v);
  }
  return userHome() / fallbackBelowHome;
}

}  // namespace

fs::path machineRoot() { return fs::path(env("BIDHAVEN_ROOT")); }

fs::path rooted(const fs::path& absolute) {
  fs::path root = machineRoot();
  if (root.empty()) return absolute;
  // A path already inside the root (a file installed into it) names that file, not a copy
  // of the root nested in itself.
  auto [r, a] = std::mismatch(root.begin(), root.end(), absolute.begin(), absolute.end());
  if (r == root.end() || (std::next(r) == root.end() && r->empty())) return absolute;
  return root / absolute.relative_path();
}

fs::path machineStateDir() { return rooted("/var/lib/bidhaven"); }
fs::path machineConfigDir() { return rooted("/etc/bidhaven"); }
fs::path settingsFile(const fs::path& name, const fs::path& shippedFolder) {
  fs::path deployed = machineConfigDir() / name;
  std::error_code ec;
  // Only "nothing there" falls back; any other answer (a dangling link, a folder we may not
  // search) names the administrator's file, whose reader then reports what is wrong.
  if (fs::symlink_status(deployed, ec).type() != fs::file_type::not_found) return deployed;
  return shippedFolder / name;
}

fs::path programFilesDir() { return rooted("/opt"); }

fs::path userHome() {
  fs::path root = machineRoot();
  if (!root.empty()) return root / "home";
  std::string home = env("HOME");
  if (!home.empty()) return fs::path(home);
  if (const passwd* pw = getpwuid(getuid()); pw != nullptr && pw->pw_dir != nullptr) return fs::path(pw->pw_dir);
  return fs::path("/");
}

fs::path userConfigDir() { return xdg("XDG_CONFIG_HOME", ".config") / "bidhaven"; }
fs::path userDataHome() { return xdg("XDG_DATA_HOME", ".local/share"); }
fs::path userDataDir() { return userDataHome() / "bidhaven"; }

fs::path userDocumentsDir() {
  const fs::path home = userHome();
  std::error_code ec;
  // user-dirs.dirs lines read XDG_DOCUMENTS_DIR="$HOME/Documents" (or an absolute path).
  std::ifstream dirs(xdg("XDG_CONFIG_HOME", ".config") / "user-dirs.dirs");
  for (std::string line; std::getline(dirs, line);) {
    const std::string key = "XDG_DOCUMENTS_DIR=\"";
    if (line.rfind(key, 0) != 0 || line.size() < key.size() + 1 || line.back() != '"') continue;
    std::string value = line.substr(key.size(), line.size() - key.size() - 1);
    fs::path folder;
    if (value.rfind("$HOME", 0) == 0) folder = home / fs::path(value.substr(5)).relative_path();
    else if (!value.empty() && value.front() == '/') folder = value;
    if (!folder.empty() && fs::is_directory(folder, ec)) return folder;
  }
  if (fs::is_directory(home / "Documents", ec)) return home / "Documents";
  return home;
}

fs::path tempDir() {
  fs::path root = machineRoot();
  if (!root.empty()) return root / "tmp";
  std::string t = env("TMPDIR");
  return t.empty() ? fs::path("/tmp") : fs::path(t);
}

}  // namespace platform
