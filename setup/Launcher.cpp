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

// The browsers in which the tender site's pages reach the helper through the extension: the
// browser is installed and the host's manifest is in its system-wide folder. A manifest in
// Chromium's folder is a link into the install folder, so the link itself is what counts.
std::string readyBrowsers() {
  struct Browser {
    const char* name;
    const char* program;
    const char* manifest;
  };
  static constexpr Browser kBrowsers[] = {
      {"Chromium", "/usr/bin/chromium", "/etc/chromium/native-messaging-hosts/kel.bidhaven.nmhost.json"},
      {"Firefox ESR", "/usr/bin/firefox-esr", "/usr/lib/mozilla/native-messaging-hosts/kel.bidhaven.nmhost.json"},
  };
  std::string out;
  for (const auto& b : kBrowsers) {
    std::error_code ec;
    if (!std::filesystem::exists(platform::rooted(b.program), ec)) continue;
    if (!std::filesystem::exists(std::filesystem::symlink_status(platform::rooted(b.manifest), ec))) continue;
    out += out.empty() ? "" : ", ";
    out += b.name;
  }
  return out;
}

// The last lines of a tool's output: what it said about the failure.
std::string tail(const std::string& output, size_t lines = 12) {
  size_t end = output.size();
  while (end > 0 && output[end - 1] == '\n') --end;
  size_t start = end;
  for (size_t n = 0; start > 0 && n < lines; ++n) {
    start = output.rfind('\n', start - 1);
    if (start == std::string::npos) {
      start = 0;
      break;
    }
  }
  if (start > 0) ++start;
  return output.substr(start, end - start);
}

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

    if (maintenance) {
      auto chosen = page("Welcome to the " + product() + " Setup Wizard",
                         "Select whether you want to repair or remove " + product() + ".", "Next",
                         {"Repair", "Remove"});
      if (!chosen) return ended_;
      if (!options_.silent) action = *chosen == 0 ? Action::Repair : Action::Remove;
    } else {
      if (!page("Welcome to the " + product() + " Setup Wizard",
                "The Setup Wizard will install " + product() +
                    " on your computer. Click Next to continue or Cancel to exit the Setup Wizard.",
                "Next")) {
        return ended_;
      }
    }
    if (!confirm(action)) return ended_;

    CommandResult result;
    const bool firstInstallation = !installed;
    auto work = [&] {
      if (action == Action::Remove) {
        result = tool_.remove(identity->name);
        return;
      }
      result = tool_.install(package, action == Action::Repair);
      // Nothing of a failed first installation stays behind: its registrations are already
      // undone by the package, and its files go now.
      if (result.status != 0 && firstInstallation && tool_.installedVersion(identity->name)) {
        tool_.remove(identity->name);
      }
    };
    if (!pages_.progress(progressPage(action), work)) return fail(ui::lastError());
    if (result.status != 0) {
      std::string what = action == Action::Remove ? "removed" : "installed";
      return fail(product() + " could not be " + what + ".\n" + tail(result.output));
    }
    std::string done = action == Action::Install  ? "installed"
                       : action == Action::Repair ? "repaired"
                                                  : "removed";
    std::string text = product() + " has been successfully " + done + ".";
    if (action != Action::Remove) {
      if (std::string browsers = readyBrowsers(); !browsers.empty())
        text += "\n\nThe tender site's pages can use it in: " + browsers + ".";
    }
    ui::WizardPageOptions final = base("Completing the " + product() + " Setup Wizard", text, "Finish");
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
    ended_ = r.status == ui::Status::Cancelled ? kExitUserCancelled : fail(r.error);
    return std::nullopt;
  }

  bool confirm(Action action) {
    switch (action) {
      case Action::Install:
        return page("Ready to install " + product(),
                    "The installer is ready to install " + product() +
                        " on your computer.\nClick Install to begin the installation.",
                    "Install")
            .has_value();
      case Action::Repair:
        return page("Ready to repair " + product(),
                    "The installer is ready to repair " + product() + ".\nClick Repair to begin.", "Repair")
            .has_value();
      case Action::Remove:
        return page("Remove " + product(),
                    "The installer is ready to remove " + product() +
                        " from your computer.\nClick Remove to begin.",
                    "Remove")
            .has_value();
    }
    return false;
  }

  ui::WizardPageOptions progressPage(Action action) const {
    std::string verb = action == Action::Remove ? "Removing" : action == Action::Repair ? "Repairing" : "Installing";
    std::string what = action == Action::Remove ? "removes" : action == Action::Repair ? "repairs" : "installs";
    ui::WizardPageOptions p = base(verb + " " + product(),
                                   "Please wait while the Setup Wizard " + what + " " + product() + ".", "");
    p.cancellable = false;
    return p;
  }

  int fail(const std::string& text) {
    pages_.error(caption_, text);
    return kExitFailed;
  }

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
