#include "setup/PackageTool.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

extern char** environ;

namespace setup {

namespace fs = std::filesystem;

CommandResult runCommand(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  CommandResult result;
  int pipeFds[2];
  if (pipe2(pipeFds, O_CLOEXEC) != 0) {
    result.output = std::string("cannot run ") + argv[0] + ": " + std::strerror(errno);
    return result;
  }
  std::vector<std::string> environment;
  for (char** e = environ; *e != nullptr; ++e) environment.emplace_back(*e);
  for (const std::string& entry : env) {
    std::string name = entry.substr(0, entry.find('=') + 1);
    std::erase_if(environment, [&](const std::string& s) { return s.rfind(name, 0) == 0; });
    environment.push_back(entry);
  }
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<char*> envp;
  for (std::string& e : environment) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 2);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  close(pipeFds[1]);
  if (rc != 0) {
    close(pipeFds[0]);
    result.output = std::string("cannot run ") + argv[0] + ": " + std::strerror(rc);
    return result;
  }
  char buffer[4096];
  while (true) {
    ssize_t n = read(pipeFds[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    result.output.append(buffer, static_cast<size_t>(n));
  }
  close(pipeFds[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

PackageTool::PackageTool(fs::path root) : root_(std::move(root)) {}

std::vector<std::string> PackageTool::dpkgBase() const {
  std::string root = root_.string();
  return {"/usr/bin/dpkg", "--root=" + root, "--log=" + (root_ / "var/log/dpkg.log").string(),
          "--force-script-chrootless"};
}

std::optional<PackageIdentity> PackageTool::identify(const fs::path& package, std::string& error) const {
  CommandResult r = runCommand({"/usr/bin/dpkg-deb", "--field", package.string(), "Package", "Version"});
  PackageIdentity id;
  if (r.status == 0) {
    size_t start = 0;
    while (start < r.output.size()) {
      size_t end = r.output.find('\n', start);
      if (end == std::string::npos) end = r.output.size();
      std::string line = r.output.substr(start, end - start);
      if (line.rfind("Package: ", 0) == 0) id.name = line.substr(9);
      if (line.rfind("Version: ", 0) == 0) id.version = line.substr(9);
      start = end + 1;
    }
  }
  if (id.name.empty() || id.version.empty()) {
    error = r.output.empty() ? "the file is not a package" : r.output;
    return std::nullopt;
  }
  return id;
}

// dpkg's state of the package and its version ("installed\n1.0.0"); nullopt when unknown.
std::optional<std::string> PackageTool::status(const std::string& name) const {
  std::vector<std::string> argv = {"/usr/bin/dpkg-query"};
  if (!root_.empty()) argv.push_back("--admindir=" + (root_ / "var/lib/dpkg").string());
  argv.insert(argv.end(), {"--show", "--showformat=${db:Status-Status}\n${Version}", name});
  CommandResult r = runCommand(argv);
  if (r.status != 0 || r.output.find('\n') == std::string::npos) return std::nullopt;
  return r.output;
}

std::optional<std::string> PackageTool::installedVersion(const std::string& name) const {
  auto s = status(name);
  if (!s) return std::nullopt;
  size_t nl = s->find('\n');
  std::string state = s->substr(0, nl);
  // Removed packages whose settings remain, and ones never installed, count as absent.
  if (state == "not-installed" || state == "config-files") return std::nullopt;
  return s->substr(nl + 1);
}

bool PackageTool::hasSettingsOnly(const std::string& name) const {
  auto s = status(name);
  return s && s->rfind("config-files\n", 0) == 0;
}

bool PackageTool::newer(const std::string& a, const std::string& b) {
  return runCommand({"/usr/bin/dpkg", "--compare-versions", a, "gt", b}).status == 0;
}

CommandResult PackageTool::install(const fs::path& package, bool reinstall) const {
  // A settings file the administrator edited stays as edited, even when this version ships
  // another default (dpkg would otherwise ask, and there is nobody to answer).
  if (!root_.empty()) {
    std::vector<std::string> argv = dpkgBase();
    argv.insert(argv.end(), {"--force-confdef", "--force-confold", "--install", package.string()});
    return runCommand(argv);
  }
  // apt takes a local file only when the argument is a path.
  std::vector<std::string> argv = {"/usr/bin/apt-get", "install", "--yes", "--no-install-recommends",
                                   "-o", "Dpkg::Options::=--force-confdef", "-o", "Dpkg::Options::=--force-confold"};
  if (reinstall) argv.push_back("--reinstall");
  argv.push_back(fs::absolute(package).string());
  return runCommand(argv, {"DEBIAN_FRONTEND=noninteractive"});
}

CommandResult PackageTool::remove(const std::string& name, bool purge) const {
  if (!root_.empty()) {
    std::vector<std::string> argv = dpkgBase();
    argv.insert(argv.end(), {purge ? "--purge" : "--remove", name});
    return runCommand(argv);
  }
  return runCommand({"/usr/bin/apt-get", purge ? "purge" : "remove", "--yes", name}, {"DEBIAN_FRONTEND=noninteractive"});
}

}  // namespace setup
