// The installation launcher: installs the package lying beside it, with the pages of an
// interactive installation (welcome, confirmation, progress, final; when the same version is
// installed already, maintenance with Repair preselected and Remove), or silently.
//
// Command line: none for the interactive installation (as the bootstrapper starts it);
//   --silent            install (or repair the same version) without pages
//   --silent --remove   remove the product without pages
// An install folder (TARGETDIR=..., --prefix..., a bare folder) is refused with exit code 2: a
// Debian package cannot be relocated, it always installs into kInstallFolder.
// A failure names the step that failed; a failed upgrade or repair leaves the installed
// version as it was (the package tool rolls it back), a failed first installation nothing.
// Exit codes: 0 done, 1 failed, 2 a bad command line, 3 cancelled by the user, 4 a newer
// version is installed (an installer's 1603, 87, 1602 and 1638 do not fit an exit status).
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "setup/PackageTool.h"
#include "setup/Pages.h"

namespace setup {

constexpr int kExitSuccess = 0;
constexpr int kExitFailed = 1;
constexpr int kExitBadArguments = 2;
constexpr int kExitUserCancelled = 3;
constexpr int kExitNewerInstalled = 4;

inline constexpr const char* kNewerVersionInstalled =
    "Unable to install because a newer version of this product is already installed.";

struct LauncherOptions {
  std::filesystem::path folder;  // where the package lies
  bool silent = false;
  bool remove = false;  // silent removal
};

int runLauncher(const LauncherOptions& options, Pages& pages, const PackageTool& tool);

// A value of the installed product's record (product.ini in the install folder, section
// [Product]); "" when it has none.
std::string productValue(const std::filesystem::path& installFolder, const std::string& key);

// Whether the package installed the Firefox extension signed (FirefoxExtension=signed in the
// product's record). Firefox ESR loads only signed extensions; the unsigned one works only
// where signature checks are turned off.
bool firefoxExtensionSigned(const std::filesystem::path& installFolder);

// What the final page says about the browsers: those ready (the plug-ins found in the install
// folder, the browsers whose extension and host are in place; one text each, in a fixed order)
// and, for a browser installed but not ready, why and what to do.
struct BrowserReadiness {
  std::vector<std::string> ready;
  std::vector<std::string> notReady;
};
BrowserReadiness browserReadiness(const std::filesystem::path& installFolder);

inline constexpr const char* kFirefoxNotReady =
    "Firefox ESR is not ready: the browser extension in this setup is not signed, and Firefox ESR loads only "
    "signed extensions. Use Chromium, or ask the tender site's support for a setup that carries the signed "
    "extension.";

}  // namespace setup
