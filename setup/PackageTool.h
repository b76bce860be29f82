// The system's package tool as the installation launcher uses it: what a package file holds,
// what is installed, and installing, reinstalling and removing.
//
// On the machine itself apt-get does the work, so the package's Depends: are resolved (and a
// missing prerequisite stops the installation with apt's own message). Under a private
// machine root (BIDHAVEN_ROOT) there are no repositories to resolve anything from, so dpkg
// works on that root directly (--root, maintainer scripts without chroot); its status
// database there says which prerequisites the private machine has.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace setup {

struct CommandResult {
  int status = -1;     // exit status; -1 when the program could not be run
  std::string output;  // standard output and standard error together
};

// Each line the program writes to its status descriptor.
using StatusLineHandler = std::function<void(const std::string& line)>;

// The descriptor the package tools write their machine-readable progress to when asked
// (dpkg --status-fd, apt -o APT::Status-Fd).
inline constexpr int kStatusFd = 3;

// Runs a program (no shell) with the given arguments and extra environment entries. With
// `onStatus`, the program's descriptor kStatusFd is a pipe whose lines go to it as they come.
CommandResult runCommand(const std::vector<std::string>& argv, const std::vector<std::string>& env = {},
                         const StatusLineHandler& onStatus = {});

// How far an installation or removal is, and what it does now.
struct Progress {
  double fraction = 0;  // 0 to 1
  std::string step;     // for a person: "Unpacking bidhaven-client"
};

// Reads the package tools' status lines: apt's "pmstatus:PACKAGE:PERCENT:TEXT" and dpkg's
// "processing: ACTION: PACKAGE" and "status: PACKAGE: STATE". dpkg gives no percentage, so
// its fraction is how far the package has come along the states of the current action.
class StatusParser {
 public:
  // The progress a line shows; nullopt for lines that say nothing about it.
  std::optional<Progress> feed(const std::string& line);

 private:
  bool started_ = false;
  bool removing_ = false;
  bool purging_ = false;
};

// What the launcher's progress page is told.
using ProgressHandler = std::function<void(const Progress&)>;

struct PackageIdentity {
  std::string name;
  std::string version;
};

class PackageTool {
 public:
  // `root` is the machine root (empty: the machine itself).
  explicit PackageTool(std::filesystem::path root);

  // The package's name and version; nullopt and `error` when the file is no readable package.
  std::optional<PackageIdentity> identify(const std::filesystem::path& package, std::string& error) const;
  // The installed version; nullopt when the package is not installed (not even half).
  std::optional<std::string> installedVersion(const std::string& name) const;
  // dpkg's ordering of versions: true when a is later than b.
  static bool newer(const std::string& a, const std::string& b);

  // True when the package is installed and set up completely (not left unpacked or
  // half-configured by a failed step).
  bool configured(const std::string& name) const;
  // True when only the package's settings files are left (removed, not purged).
  bool hasSettingsOnly(const std::string& name) const;
  // Local edits of the package's settings files are kept (dpkg asks nobody: the launcher has no
  // terminal).
  // `onProgress` hears the package tool's progress as it goes.
  CommandResult install(const std::filesystem::path& package, bool reinstall,
                        const ProgressHandler& onProgress = {}) const;
  // `purge` removes the settings files too.
  CommandResult remove(const std::string& name, bool purge = false, const ProgressHandler& onProgress = {}) const;

 private:
  std::vector<std::string> dpkgBase() const;
  CommandResult runWithProgress(std::vector<std::string> argv, const std::vector<std::string>& env,
                                const ProgressHandler& onProgress) const;
  std::optional<std::string> status(const std::string& name) const;
  std::filesystem::path root_;
};

}  // namespace setup
