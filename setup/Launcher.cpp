/*
 * Installs, repairs or removes the product's package through a series of wizard pages and returns
 * a process exit code. runLauncher builds one Wizard and calls run(), which reads the package's
 * identity, requires root, compares versions to choose the action, asks for confirmation, and then
 * calls the package tool from inside the progress page. A silent run takes the same path: the page
 * helpers answer for the user without showing anything. What the tool printed is cut down by
 * tail() and failedStep() for the error text, and after a successful install or repair
 * readyBrowsers() looks on disk for what to list on the last page.
 */
#include "setup/Launcher.h"

#include <unistd.h>

#include <filesystem>

#include "platform/win/locations.h"
#include "setup/product.h"

namespace setup {

namespace ui = platform::ui;

namespace {

enum class Action { Install, Repair, Remove };

std::string product() { return kProductName; }


// The last lines of a tool's output: what it said about the failure.
std::string tail(const std::string& output, size_t lines = 12) {
  // Newlines at the end are dropped first so that they do not use up the line count.
  size_t end = output.size();
  while (end > 0 && output[end - 1] == '\n') --end;
  size_t start = end;
  for (size_t n = 0; start > 0 && n < lines; ++n) {
    // Searching from start - 1 steps over the newline found in the pass before. With lines = 2,
    // "a\nb\nc\n" ends at 5, start goes to 3 and then 1, and the step past that newline gives
    // "b\nc".
    start = output.rfind('\n', start - 1);
    if (start == std::string::npos) {
      start = 0;
      break;
    }
  }
  if (start > 0) ++start;
  return output.substr(start, end - start);
}

// The step of the installation that failed, from the package tool's output: the line the
// package's maintainer scripts write for a step of theirs, else the stage where dpkg stopped.
std::string failedStep(const std::string& output) {
  const std::string marker = ": step failed: ";
  // The last marker wins when several steps were reported. If no newline follows it, find()
  // returns npos and the huge count makes substr() run to the end of the text.
  if (size_t at = output.rfind(marker); at != std::string::npos) {
    at += marker.size();
    return output.substr(at, output.find('\n', at) - at);
  }
  // The first entry found anywhere in the output wins, whatever its position there, so the order
  // matters: "lock" also occurs inside words such as "block" and must stay behind the more
  // specific texts. "nmet dependencies" fits both "Unmet" and "unmet".
  static const std::pair<const char*, const char*> stages[] = {
      {"dependency problems", "checking the prerequisites"},
      {"nmet dependencies", "checking the prerequisites"},
      {"pre-installation script", "checking the installed version"},
      {"error processing archive", "copying the files"},
      {"post-installation script", "registering the components"},
      {"pre-removal script", "unregistering the components"},
      {"post-removal script", "removing the files"},
      {"lock", "waiting for the package tool, which another program is using"},
  };
  for (const auto& [text, step] : stages) {
    if (output.find(text) != std::string::npos) return step;
  }
  return "running the package tool";
}


// The browsers the installed package serves, decided by the plug-ins it put into the install
// folder: one line each for the final page.
struct BrowserPlugin {
  // Compared with the start of the file name, letter case included: "npgate" fits "npgate.so" but
  // not "libnpgate.so".
  const char* filePrefix;  // the plug-in's file in the install folder
  const char* browsers;    // who loads it
};
constexpr BrowserPlugin kBrowserPlugins[] = {
    {"npgate", "browsers that load NPAPI plug-ins (the npgate plug-in)"},
    {"Ocxgate", "Internet Explorer-style browsers (the Ocxgate control)"},
};

}  // namespace

std::vector<std::string> readyBrowsers(const std::filesystem::path& installFolder) {
  std::vector<std::string> out;
  // Passed to the directory and file checks so that a missing folder or file counts as "not there"
  // instead of throwing; its value is never read.
  std::error_code ec;
  for (const BrowserPlugin& p : kBrowserPlugins) {
    for (const auto& e : std::filesystem::directory_iterator(installFolder, ec)) {
      // rfind() limited to position 0 is a starts-with test. The break below keeps it to one line
      // per plug-in when several files match.
      if (e.path().filename().string().rfind(p.filePrefix, 0) == 0 && e.is_regular_file(ec)) {
        out.push_back(p.browsers);
        break;
      }
    }
  }
  // The browser extension serves a browser that is installed and whose native-messaging
  // folder holds the host's manifest.
  struct ExtensionBrowser {
    const char* program;
    const char* manifest;
    const char* browsers;
  };
  static constexpr ExtensionBrowser kExtensionBrowsers[] = {
      {"/usr/bin/chromium", "/etc/chromium/native-messaging-hosts/kel.bidhaven.nmhost.json",
       "Chromium (the browser extension)"},
      {"/usr/bin/firefox-esr", "/usr/lib/mozilla/native-messaging-hosts/kel.bidhaven.nmhost.json",
       "Firefox ESR (the browser extension)"},
  };
  for (const ExtensionBrowser& b : kExtensionBrowsers) {
    if (!std::filesystem::exists(platform::rooted(b.program), ec)) continue;
    // symlink_status() looks at the link itself, so a manifest that is a symbolic link counts even
    // if its target cannot be reached; the program check above follows links.
    if (!std::filesystem::exists(std::filesystem::symlink_status(platform::rooted(b.manifest), ec))) continue;
    out.push_back(b.browsers);
  }
  return out;
}

namespace {

class Wizard {
 public:
  Wizard(const LauncherOptions& options, Pages& pages, const PackageTool& tool)
      : options_(options), pages_(pages), tool_(tool), caption_(product() + " Setup") {
    std::filesystem::path banner = options.folder / kBannerFileName;
    if (std::filesystem::exists(banner)) banner_ = banner.string();
  }

  int run() {
    const std::filesystem::path package = options_.folder / kPackageFileName;
    std::string why;
    auto identity = tool_.identify(package, why);
    if (!identity) return fail("The installation package \"" + package.string() + "\" cannot be opened.\n" + tail(why));
    if (geteuid() != 0) return fail("Administrator rights are required to install " + product() + ".");

    const auto installed = tool_.installedVersion(identity->name);
    // newer() is asked whether the installed version is above the package's. With package 2.1, an
    // installed 2.2 stops here, 2.1 leads to maintenance and 2.0 to Install. The options are not
    // looked at yet, so a silent removal stops here too.
    if (installed && PackageTool::newer(*installed, identity->version)) {
      pages_.error(caption_, kNewerVersionInstalled);
      return kExitNewerInstalled;
    }
    // The same version installed: maintenance. A lower one is replaced like a first installation.
    const bool maintenance = installed && *installed == identity->version;
    Action action = maintenance ? Action::Repair : Action::Install;
    if (options_.silent) {
      if (options_.remove) {
        if (!installed) return fail(product() + " is not installed.");
        action = Action::Remove;
      }
    } else if (options_.remove) {
      return kExitBadArguments;
    }

    // Back on the confirmation page returns to the welcome page.
    while (true) {
      if (maintenance) {
        auto chosen = page("Welcome to the " + product() + " Setup Wizard",
                           "Select whether you want to repair or remove " + product() + ".", "Next",
                           {"Repair", "Remove"});
        if (!chosen) return ended_;
        // In a silent run page() returns 0, which would read as Repair, so the action already
        // taken from the options has to stand.
        if (!options_.silent) action = *chosen == 0 ? Action::Repair : Action::Remove;
      } else {
        if (!page("Welcome to the " + product() + " Setup Wizard",
                  "The Setup Wizard will install " + product() +
                      " on your computer. Click Next to continue or Cancel to exit the Setup Wizard.",
                  "Next")) {
          return ended_;
        }
      }
      const Answer confirmed = confirm(action, identity->version);
      if (confirmed == Answer::Ended) return ended_;
      if (confirmed == Answer::Next) break;
    }

    // Filled by work through a reference and read after progress() returns, so progress() must not
    // return true before work has finished.
    CommandResult result;
    const bool firstInstallation = !installed;
    // Settings an earlier installation left (removed, not purged) are an administrator's.
    const bool settingsLeft = firstInstallation && tool_.hasSettingsOnly(identity->name);
    std::optional<std::string> after;
    auto work = [&](ui::ProgressReport& report) {
      report.report(-1, action == Action::Remove ? "Removing files and registrations" : "Installing files and registrations");
      auto follow = [&](const Progress& p) { report.report(p.fraction, p.step); };
      if (action == Action::Remove) {
        result = tool_.remove(identity->name, false, follow);
      } else {
        result = tool_.install(package, action == Action::Repair, follow);
        // Nothing of a failed first installation stays behind: its registrations are already
        // undone by the package, and its files (and the settings it brought) go now. A failed
        // upgrade or repair was rolled back by the package tool itself.
        if (result.status != 0 && firstInstallation && tool_.installedVersion(identity->name)) {
          // The result of this removal is dropped so that result still holds the failed
          // installation's status and output for the error text. The second argument is false if
          // settings of an earlier installation were there, so those stay.
          tool_.remove(identity->name, !settingsLeft);
        }
      }
      after = tool_.installedVersion(identity->name);
    };
    // False means the progress page itself failed; a failure of the tool comes back in
    // result.status.
    if (!pages_.progress(progressPage(action), work)) return fail(ui::lastError());
    if (result.status != 0) {
      std::string what = action == Action::Remove ? "removed" : "installed";
      std::string text = product() + " could not be " + what + ".\nThe step that failed: " + failedStep(result.output) + ".\n";
      // True only if a version was there before and the same one is there now: a failed upgrade
      // from 2.0 to 2.1 that was rolled back gives 2.0 both times.
      if (installed && after == installed) text += "The installed version " + *installed + " is kept as it was.\n";
      return fail(text + tail(result.output));
    }
    std::string done = action == Action::Install  ? "installed"
                       : action == Action::Repair ? "repaired"
                                                  : "removed";
    std::string next;
    if (action == Action::Remove) {
      next = "\n\nRestart your browser so that it no longer looks for the plug-ins.";
    } else {
      next = "\n\nWhat to do next: close and restart your browser, then open the tender site.";
      const auto browsers = readyBrowsers(platform::rooted(kInstallFolder));
      if (!browsers.empty()) {
        next += "\nReady for:";
        for (const std::string& b : browsers) next += "\n  \u2022 " + b;
      }
    }
    ui::WizardPageOptions final = base("Completing the " + product() + " Setup Wizard",
                                       product() + " has been successfully " + done + "." + next, "Finish");
    // The work is done, so there is nothing left to cancel. The result of show() is ignored:
    // however the page closes, the exit code stays a success.
    final.cancellable = false;
    if (!options_.silent) pages_.show(final);
    return kExitSuccess;
  }

 private:
  ui::WizardPageOptions base(std::string heading, std::string text, std::string accept) const {
    ui::WizardPageOptions p;
    p.title = caption_;
    p.heading = std::move(heading);
    p.text = std::move(text);
    p.banner = banner_;
    p.acceptLabel = std::move(accept);
    // Nothing has changed before the progress page, but a stray click should not end it.
    p.cancelQuestion = "Are you sure you want to cancel " + product() + " Setup?";
    return p;
  }

  // Shows a page; the chosen option, or nullopt with ended_ set when the wizard ends here.
  std::optional<size_t> page(std::string heading, std::string text, std::string accept,
                             std::vector<std::string> choices = {}) {
    if (options_.silent) return 0;
    ui::WizardPageOptions p = base(std::move(heading), std::move(text), std::move(accept));
    p.choices = std::move(choices);
    ui::WizardPageResult r = pages_.show(p);
    if (r.status == ui::Status::Chosen) return r.choice;
    // Cancelling has its own exit code and shows no error; a status other than Chosen or Cancelled
    // is a page failure, whose text fail() shows.
    ended_ = r.status == ui::Status::Cancelled ? kExitUserCancelled : fail(r.error);
    return std::nullopt;
  }

  enum class Answer { Next, Back, Ended };

  Answer confirmPage(std::string heading, std::string text, std::string accept) {
    if (options_.silent) return Answer::Next;
    ui::WizardPageOptions p = base(std::move(heading), std::move(text), std::move(accept));
    p.backAllowed = true;
    ui::WizardPageResult r = pages_.show(p);
    if (r.status == ui::Status::Chosen) return r.back ? Answer::Back : Answer::Next;
    ended_ = r.status == ui::Status::Cancelled ? kExitUserCancelled : fail(r.error);
    return Answer::Ended;
  }

  // The confirmation page: what will happen, to which version and where; Back to the welcome.
  Answer confirm(Action action, const std::string& version) {
    const std::string where = "\n\nVersion: " + version + "\nInstall folder: " + std::string(kInstallFolder);
    switch (action) {
      case Action::Install:
        return confirmPage("Ready to install " + product(),
                           "The installer is ready to install " + product() + " on your computer." + where +
                               "\n\nClick Install to begin the installation.",
                           "Install");
      case Action::Repair:
        return confirmPage("Ready to repair " + product(),
                           "The installer is ready to repair " + product() + "." + where + "\n\nClick Repair to begin.",
                           "Repair");
      case Action::Remove:
        return confirmPage("Remove " + product(),
                           "The installer is ready to remove " + product() + " from your computer." + where +
                               "\n\nClick Remove to begin.",
                           "Remove");
    }
    return Answer::Ended;
  }

  ui::WizardPageOptions progressPage(Action action) const {
    std::string verb = action == Action::Remove ? "Removing" : action == Action::Repair ? "Repairing" : "Installing";
    std::string what = action == Action::Remove ? "removes" : action == Action::Repair ? "repairs" : "installs";
    ui::WizardPageOptions p = base(verb + " " + product(),
                                   "Please wait while the Setup Wizard " + what + " " + product() + ".", "");
    // Once the package tool runs, stopping halfway could leave the package partly changed, so this
    // page cannot be cancelled.
    p.cancellable = false;
    return p;
  }

  // Shows the error in a silent run too, since it does not look at options_.silent, and returns
  // the exit code so that callers can write return fail(...).
  int fail(const std::string& text) {
    pages_.error(caption_, text);
    return kExitFailed;
  }

  // These refer to the caller's objects, which have to outlive the Wizard; runLauncher uses a
  // temporary that ends with the call.
  const LauncherOptions& options_;
  Pages& pages_;
  const PackageTool& tool_;
  std::string caption_;
  std::string banner_;
  int ended_ = kExitUserCancelled;
};

}  // namespace

int runLauncher(const LauncherOptions& options, Pages& pages, const PackageTool& tool) {
  return Wizard(options, pages, tool).run();
}

}  // namespace setup
