// Where the system keeps machine-level and user-level state on Windows: the known folders
// (SHGetKnownFolderPath) with our folder "Kel Bidhaven" in them. With BIDHAVEN_ROOT set, every
// location moves below it, drive and all ("C:\ProgramData" becomes <root>\C\ProgramData), so
// a test's private machine never touches the user's folders.
#include "platform/win/locations.h"

#include <windows.h>
#include <knownfolders.h>
#include <shlobj.h>

#include <algorithm>
#include <cstdlib>
#include <stdexcept>
#include <string>

namespace platform {

namespace fs = std::filesystem;

namespace {

const wchar_t kOurFolder[] = L"Kel Bidhaven";

fs::path knownFolder(REFKNOWNFOLDERID id) {
  PWSTR path = nullptr;
  const HRESULT hr = SHGetKnownFolderPath(id, KF_FLAG_DEFAULT, nullptr, &path);
  fs::path result = SUCCEEDED(hr) && path != nullptr ? fs::path(path) : fs::path();
  CoTaskMemFree(path);
  if (result.empty()) throw std::runtime_error("a known folder is not available");
  return rooted(result);
}

}  // namespace

fs::path machineRoot() {
  const wchar_t* root = _wgetenv(L"BIDHAVEN_ROOT");
  return root != nullptr ? fs::path(root) : fs::path();
}

fs::path rooted(const fs::path& absolute) {
  const fs::path root = machineRoot();
  if (root.empty()) return absolute;
  // A path already inside the root names that file, not a copy of the root nested in itself.
  auto [r, a] = std::mismatch(root.begin(), root.end(), absolute.begin(), absolute.end());
  if (r == root.end() || (std::next(r) == root.end() && r->empty())) return absolute;
  std::wstring drive = absolute.root_name().wstring();
  drive.erase(std::remove(drive.begin(), drive.end(), L':'), drive.end());
  return drive.empty() ? root / absolute.relative_path() : root / drive / absolute.relative_path();
}

fs::path machineStateDir() { return knownFolder(FOLDERID_ProgramData) / kOurFolder; }
fs::path machineConfigDir() { return machineStateDir(); }
fs::path settingsFile(const fs::path& name, const fs::path& shippedFolder) {
  fs::path deployed = machineConfigDir() / name;
  std::error_code ec;
  // Only "nothing there" falls back; any other answer names the administrator's file, whose
  // reader then reports what is wrong.
  if (fs::symlink_status(deployed, ec).type() != fs::file_type::not_found) return deployed;
  return shippedFolder / name;
}
fs::path programFilesDir() { return knownFolder(FOLDERID_ProgramFiles); }

fs::path userHome() { return knownFolder(FOLDERID_Profile); }
fs::path userConfigDir() { return knownFolder(FOLDERID_RoamingAppData) / kOurFolder; }
fs::path userDataHome() { return knownFolder(FOLDERID_LocalAppData); }
fs::path userDataDir() { return userDataHome() / kOurFolder; }
fs::path userDocumentsDir() { return knownFolder(FOLDERID_Documents); }
fs::path tempDir() {
  wchar_t buffer[MAX_PATH + 1];
  const DWORD n = GetTempPathW(MAX_PATH + 1, buffer);
  if (n == 0 || n > MAX_PATH) throw std::runtime_error("the temporary folder is not available");
  return rooted(fs::path(buffer, buffer + n));
}

}  // namespace platform
