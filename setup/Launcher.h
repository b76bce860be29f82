// The installation launcher: installs the package lying beside it, with the pages of an
// interactive installation (welcome, confirmation, progress, final; when the same version is
// installed already, maintenance with Repair preselected and Remove), or silently.
//
// Command line: none for the interactive installation (as the bootstrapper starts it);
//   --silent            install (or repair the same version) without pages
//   --silent --remove   remove the product without pages
// Exit codes, as an installer reports them: 0 done, 1602 cancelled by the user, 1603 failed,
// 1638 a newer version is installed, 87 a bad command line.
#pragma once

#include <filesystem>

#include "setup/PackageTool.h"
#include "setup/Pages.h"

namespace setup {

constexpr int kExitSuccess = 0;
constexpr int kExitBadArguments = 87;
constexpr int kExitUserCancelled = 1602;
constexpr int kExitFailed = 1603;
constexpr int kExitNewerInstalled = 1638;

inline constexpr const char* kNewerVersionInstalled =
    "Unable to install because a newer version of this product is already installed.";

struct LauncherOptions {
  std::filesystem::path folder;  // where the package lies
  bool silent = false;
  bool remove = false;  // silent removal
};

int runLauncher(const LauncherOptions& options, Pages& pages, const PackageTool& tool);

}  // namespace setup
