/*
 * Runs the system's package programs as child processes and turns what they print into results and
 * progress. runCommand starts a program, collects its output and passes its status lines on; the
 * PackageTool methods build argument lists for it and read the answers. An empty root_ selects
 * apt-get on the machine itself, any other value dpkg on that root. Installing and removing go
 * through runWithProgress, which feeds each status line to a StatusParser and hands the fractions
 * it yields to the caller's handler. Failures come back as a status and text.
 */
#include "setup/PackageTool.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/ui/language.h"

extern char** environ;

namespace setup {

namespace fs = std::filesystem;

// Blocks until the program has closed its pipes and ended; onStatus is called on the calling
// thread in between. argv needs at least the program, given as a full path, because posix_spawn
// does not search PATH. When the program cannot be started, status stays -1 and output holds the
// reason.
CommandResult runCommand(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                         const StatusLineHandler& onStatus) {
  CommandResult result;
  int pipeFds[2];
  int statusFds[2] = {-1, -1};
  // Close-on-exec keeps these descriptors out of the child. The copies dup2 makes below lose the
  // flag, so the program gets just those.
  if (pipe2(pipeFds, O_CLOEXEC) != 0) {
    result.output = std::string("cannot run ") + argv[0] + ": " + std::strerror(errno);
    return result;
  }
  if (onStatus && pipe2(statusFds, O_CLOEXEC) != 0) {
    result.output = std::string("cannot run ") + argv[0] + ": " + std::strerror(errno);
    close(pipeFds[0]);
    close(pipeFds[1]);
    return result;
  }
  std::vector<std::string> environment;
  for (char** e = environ; *e != nullptr; ++e) environment.emplace_back(*e);
  for (const std::string& entry : env) {
    // The name keeps its '=', so "DEBIAN_FRONTEND=" replaces that variable and not one whose name
    // merely begins the same way. Entries must therefore have the form NAME=VALUE.
    std::string name = entry.substr(0, entry.find('=') + 1);
    std::erase_if(environment, [&](const std::string& s) { return s.rfind(name, 0) == 0; });
    environment.push_back(entry);
  }
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  // The pointers refer into the strings of `environment`, which must not change from here until
  // the program has been started.
  std::vector<char*> envp;
  for (std::string& e : environment) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // A program that tries to ask something reads end of file at once instead of waiting for an
  // answer.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 2);
  // Comes after the two copies above: should the output pipe's write end itself be descriptor 3,
  // it has been duplicated to 1 and 2 before being replaced here.
  if (onStatus) posix_spawn_file_actions_adddup2(&actions, statusFds[1], kStatusFd);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // The parent must give up its write ends, or the reads below would never see end of file and the
  // loop would not finish.
  close(pipeFds[1]);
  if (statusFds[1] >= 0) close(statusFds[1]);
  // posix_spawn returns the error number itself, so rc and not errno names the cause.
  if (rc != 0) {
    close(pipeFds[0]);
    if (statusFds[0] >= 0) close(statusFds[0]);
    result.output = std::string("cannot run ") + argv[0] + ": " + std::strerror(rc);
    return result;
  }
  // Both pipes are read as the program writes them, so neither can fill up and stall it.
  pollfd fds[2] = {{pipeFds[0], POLLIN, 0}, {statusFds[0], POLLIN, 0}};
  std::string statusLine;
  char buffer[4096];
  // A descriptor of -1 marks a finished pipe, or a status pipe that was never made; poll skips
  // such entries.
  while (fds[0].fd >= 0 || fds[1].fd >= 0) {
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      // Any event leads to a read, a hang-up too: data still in the pipe is read first, then read
      // returns 0 and the pipe is closed.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        close(fds[i].fd);
        fds[i].fd = -1;
        continue;
      }
      if (i == 0) {
        result.output.append(buffer, static_cast<size_t>(n));
        continue;
      }
      // A read can end in the middle of a line. The incomplete rest stays in statusLine until a
      // later read brings its newline.
      statusLine.append(buffer, static_cast<size_t>(n));
      for (size_t nl; (nl = statusLine.find('\n')) != std::string::npos; statusLine.erase(0, nl + 1)) {
        onStatus(statusLine.substr(0, nl));
      }
    }
  }
  // A last line without a newline is still delivered.
  if (!statusLine.empty()) onStatus(statusLine);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A program killed by a signal gets the shell's convention: signal 9 gives 137, so it never
  // looks like success.
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

namespace {

// The text between the separators: "a: b: c" split at ": " gives a, b and c.
std::vector<std::string> fields(const std::string& line, const std::string& separator, size_t most) {
  // At most `most` pieces come out, and the last keeps any further separators: "status: a: b: c"
  // with 3 gives "status", "a" and "b: c". There is always at least one piece, the whole line when
  // no separator is found.
  std::vector<std::string> out;
  size_t start = 0;
  while (out.size() + 1 < most) {
    size_t end = line.find(separator, start);
    if (end == std::string::npos) break;
    out.push_back(line.substr(start, end - start));
    start = end + separator.size();
  }
  out.push_back(line.substr(start));
  return out;
}

}  // namespace

// The members remember the current action, because dpkg's state lines do not tell whether the
// package is coming or going. Lines must be fed in the order they were written, with one parser
// for each run.
std::optional<Progress> StatusParser::feed(const std::string& raw) {
  std::string line = raw;
  if (!line.empty() && line.back() == '\r') line.pop_back();
  // apt: pmstatus:PACKAGE:PERCENT:TEXT, where the package may carry its architecture after a
  // colon and the text may hold colons too: the percentage is the first field after the
  // package that is a number.
  if (line.rfind("pmstatus:", 0) == 0) {
    std::vector<std::string> f = fields(line.substr(9), ":", 1000);
    // "pmstatus:libc6:amd64:42.5:Get: x" splits into libc6, amd64, 42.5, Get and " x". amd64 is no
    // number and is passed over; 42.5 gives 0.425, and the text is joined again as "Get: x". The
    // loop stops before the last field, as a percentage needs a text after it.
    for (size_t i = 1; i + 1 < f.size(); ++i) {
      char* end = nullptr;
      const double percent = std::strtod(f[i].c_str(), &end);
      // The whole field must be a number. Writing the test as !(percent >= 0) also turns away NaN,
      // which strtod accepts.
      if (f[i].empty() || end == f[i].c_str() || *end != '\0' || !(percent >= 0)) continue;
      std::string text = f[i + 1];
      for (size_t j = i + 2; j < f.size(); ++j) text += ":" + f[j];
      return Progress{percent > 100 ? 1.0 : percent / 100, text};
    }
    return std::nullopt;
  }
  // dpkg: processing: ACTION: PACKAGE, then status: PACKAGE: STATE as the package moves on.
  if (line.rfind("processing: ", 0) == 0) {
    std::vector<std::string> f = fields(line, ": ", 3);
    if (f.size() != 3) return std::nullopt;
    started_ = true;
    const std::string& action = f[1];
    const std::string& package = f[2];
    if (action == "install" || action == "upgrade") {
      removing_ = false;
      return Progress{0.05, platform::ui::trf("Unpacking {1}", {package})};
    }
    if (action == "configure") {
      removing_ = false;
      return Progress{0.55, platform::ui::trf("Configuring {1}", {package})};
    }
    if (action == "remove" || action == "purge") {
      removing_ = true;
      purging_ = action == "purge";
      return Progress{0.05, platform::ui::trf("Removing {1}", {package})};
    }
    // Leaves removing_ as it is, since triggers can run during either kind of action.
    if (action == "trigproc") return Progress{0.9, platform::ui::trf("Processing triggers of {1}", {package})};
    return std::nullopt;
  }
  // A package's state before its first action (dpkg reports the selection it just changed)
  // says nothing about this run.
  if (line.rfind("status: ", 0) == 0 && started_) {
    std::vector<std::string> f = fields(line, ": ", 3);
    if (f.size() != 3) return std::nullopt;
    const std::string& package = f[1];
    const std::string& state = f[2];
    // The same state stands for different progress in each direction: half-installed is 0.5 in a
    // removal but 0.2 in an installation.
    if (removing_) {
      if (state == "half-configured") return Progress{0.2, platform::ui::trf("Removing {1}", {package})};
      if (state == "half-installed") return Progress{0.5, platform::ui::trf("Removing the files of {1}", {package})};
      // A removal ends with the settings files left; a purge goes on to remove them too.
      if (state == "config-files") return Progress{purging_ ? 0.9 : 1.0, platform::ui::trf("Removed {1}", {package})};
      if (state == "not-installed") return Progress{1.0, platform::ui::trf("Removed {1}", {package})};
      return std::nullopt;
    }
    if (state == "half-installed") return Progress{0.2, platform::ui::trf("Unpacking {1}", {package})};
    if (state == "unpacked") return Progress{0.5, platform::ui::trf("Unpacked {1}", {package})};
    if (state == "half-configured") return Progress{0.7, platform::ui::trf("Configuring {1}", {package})};
    if (state == "triggers-awaited" || state == "triggers-pending")
      return Progress{0.9, platform::ui::trf("Processing triggers of {1}", {package})};
    if (state == "installed") return Progress{1.0, platform::ui::trf("Installed {1}", {package})};
    return std::nullopt;
  }
  return std::nullopt;
}

PackageTool::PackageTool(fs::path root) : root_(std::move(root)) {}

// Holds options only; callers append the action and its operand. Used only when root_ is not
// empty.
std::vector<std::string> PackageTool::dpkgBase() const {
  std::string root = root_.string();
  return {"/usr/bin/dpkg", "--root=" + root, "--log=" + (root_ / "var/log/dpkg.log").string(),
          "--force-script-chrootless"};
}

std::optional<PackageIdentity> PackageTool::identify(const fs::path& package, std::string& error) const {
  // Asked for two fields, dpkg-deb labels each line with its name, so the order does not matter
  // and other lines in the output are ignored.
  CommandResult r = runCommand({"/usr/bin/dpkg-deb", "--field", package.string(), "Package", "Version"});
  PackageIdentity id;
  if (r.status == 0) {
    size_t start = 0;
    while (start < r.output.size()) {
      size_t end = r.output.find('\n', start);
      // A last line without a newline runs to the end of the output; start then passes the size
      // and ends the loop.
      if (end == std::string::npos) end = r.output.size();
      std::string line = r.output.substr(start, end - start);
      if (line.rfind("Package: ", 0) == 0) id.name = line.substr(9);
      if (line.rfind("Version: ", 0) == 0) id.version = line.substr(9);
      start = end + 1;
    }
  }
  if (id.name.empty() || id.version.empty()) {
    // The tool's own message is preferred; the fixed text serves when it printed nothing. On
    // success `error` is left untouched.
    error = r.output.empty() ? "the file is not a package" : r.output;
    return std::nullopt;
  }
  return id;
}

// dpkg's state of the package and its version ("installed\n1.0.0"); nullopt when unknown.
std::optional<std::string> PackageTool::status(const std::string& name) const {
  std::vector<std::string> argv = {"/usr/bin/dpkg-query"};
  if (!root_.empty()) argv.push_back("--admindir=" + (root_ / "var/lib/dpkg").string());
  // No shell is involved, so the ${...} parts reach dpkg-query as they are and it fills them in.
  argv.insert(argv.end(), {"--show", "--showformat=${db:Status-Status}\n${Version}", name});
  CommandResult r = runCommand(argv);
  if (r.status != 0 || r.output.find('\n') == std::string::npos) return std::nullopt;
  return r.output;
}

// Half-finished states count as installed: "half-configured\n1.0.0" gives "1.0.0" here while
// configured() returns false.
std::optional<std::string> PackageTool::installedVersion(const std::string& name) const {
  auto s = status(name);
  if (!s) return std::nullopt;
  size_t nl = s->find('\n');
  std::string state = s->substr(0, nl);
  // Removed packages whose settings remain, and ones never installed, count as absent.
  if (state == "not-installed" || state == "config-files") return std::nullopt;
  return s->substr(nl + 1);
}

bool PackageTool::configured(const std::string& name) const {
  auto s = status(name);
  // The match is anchored at the start and includes the newline, so the whole state must be
  // "installed"; "not-installed" does not pass.
  return s && s->rfind("installed\n", 0) == 0;
}

bool PackageTool::hasSettingsOnly(const std::string& name) const {
  auto s = status(name);
  return s && s->rfind("config-files\n", 0) == 0;
}

bool PackageTool::newer(const std::string& a, const std::string& b) {
  // The comparison is answered by the exit status, 0 for true. Equal versions give false, and so
  // does a dpkg that could not be run. By dpkg's ordering 1.10 is later than 1.9.
  return runCommand({"/usr/bin/dpkg", "--compare-versions", a, "gt", b}).status == 0;
}

CommandResult PackageTool::runWithProgress(std::vector<std::string> argv, const std::vector<std::string>& env,
                                           const ProgressHandler& onProgress) const {
  if (!onProgress) return runCommand(argv, env);
  // Both tools take the option before their action: dpkg's after the program, apt's too.
  const std::string option = root_.empty() ? "APT::Status-Fd=" + std::to_string(kStatusFd)
                                           : "--status-fd=" + std::to_string(kStatusFd);
  // Must choose by the same test as install() and remove(), which decide by root_ which program
  // argv starts with. Position 1 is directly behind the program's name.
  if (root_.empty()) {
    argv.insert(argv.begin() + 1, {"-o", option});
  } else {
    argv.insert(argv.begin() + 1, option);
  }
  // A fresh parser for each run, so no state carries over from an earlier one. Capturing it by
  // reference is sound because runCommand makes its last callback before it returns.
  StatusParser parser;
  return runCommand(argv, env, [&](const std::string& line) {
    if (auto p = parser.feed(line)) onProgress(*p);
  });
}

CommandResult PackageTool::install(const fs::path& package, bool reinstall, const ProgressHandler& onProgress) const {
  // A settings file the administrator edited stays as edited, even when this version ships
  // another default (dpkg would otherwise ask, and there is nobody to answer).
  if (!root_.empty()) {
    std::vector<std::string> argv = dpkgBase();
    // confdef takes dpkg's default choice where there is one, and confold keeps the existing file
    // where there is none. `reinstall` plays no part here: dpkg --install unpacks the same version
    // again anyway.
    argv.insert(argv.end(), {"--force-confdef", "--force-confold", "--install", package.string()});
    return runWithProgress(argv, {}, onProgress);
  }
  // apt takes a local file only when the argument is a path.
  std::vector<std::string> argv = {"/usr/bin/apt-get", "install", "--yes", "--no-install-recommends",
                                   "-o", "Dpkg::Options::=--force-confdef", "-o", "Dpkg::Options::=--force-confold"};
  // Without this option apt leaves a package alone that is already installed in the same version.
  if (reinstall) argv.push_back("--reinstall");
  // An absolute path contains a slash, which a bare file name would lack; apt would take that for
  // a package name.
  argv.push_back(fs::absolute(package).string());
  return runWithProgress(argv, {"DEBIAN_FRONTEND=noninteractive"}, onProgress);
}

CommandResult PackageTool::remove(const std::string& name, bool purge, const ProgressHandler& onProgress) const {
  if (!root_.empty()) {
    std::vector<std::string> argv = dpkgBase();
    // dpkg's action and the name go last, behind the options from dpkgBase().
    argv.insert(argv.end(), {purge ? "--purge" : "--remove", name});
    return runWithProgress(argv, {}, onProgress);
  }
  return runWithProgress({"/usr/bin/apt-get", purge ? "purge" : "remove", "--yes", name},
                         {"DEBIAN_FRONTEND=noninteractive"}, onProgress);
}

}  // namespace setup
