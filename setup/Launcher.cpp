#include "setup/Launcher.h"

#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "platform/ui/language.h"
#include "platform/win/locations.h"
#include "setup/product.h"

namespace setup {

namespace ui = platform::ui;

namespace {

enum class Action { Install, Repair, Remove };

// What the package's maintainer scripts say after a failed registration step: its rows were
// put back as they were before it, or they could not be.
constexpr const char* kRegistrationsPutBack = "the registrations are put back as they were before it began.";
constexpr const char* kRegistrationsNotPutBack = "the registrations could not be put back as they were";

std::string product() { return kProductName; }

std::string shellQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// What the installed check of this computer (bidhaven-check) finds, for the final page: the
// problems with their fixes, or that there are none; "" when there is no check to run.
std::string checkOfThisComputer() {
  const std::filesystem::path program = platform::rooted(kInstallFolder) / "bidhaven-check";
  if (access(program.c_str(), X_OK) != 0) return "";
  std::string command = shellQuote(program.string()) + " --json </dev/null 2>/dev/null";
  // Started through pkexec (or sudo) the launcher is root: the check looks at the vendor's own
  // browsers and certificates, so it runs as the user who started the setup.
  const char* uid = std::getenv("PKEXEC_UID");
  if (uid == nullptr || *uid == '\0') uid = std::getenv("SUDO_UID");
  if (geteuid() == 0 && uid != nullptr && *uid != '\0') {
    const passwd* pw = getpwuid(static_cast<uid_t>(std::strtoul(uid, nullptr, 10)));
    if (pw == nullptr) return "";
    command = "setpriv --reuid=" + std::to_string(pw->pw_uid) + " --regid=" + std::to_string(pw->pw_gid) +
              " --init-groups env HOME=" + shellQuote(pw->pw_dir) + " USER=" + shellQuote(pw->pw_name) + " " + command;
  }
  std::string out;
  if (FILE* p = popen(command.c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
  }
  nlohmann::json report = nlohmann::json::parse(out, nullptr, false);
  if (!report.is_object() || !report.contains("lines") || !report["lines"].is_array()) return "";
  std::vector<std::pair<std::string, std::string>> problems;
  for (const auto& l : report["lines"]) {
    if (l.is_object() && l.value("status", "") == "problem") problems.emplace_back(l.value("text", ""), l.value("fix", ""));
  }
  if (problems.empty()) return ui::tr("Checking this computer (bidhaven-check) found no problems.");
  constexpr size_t kShown = 5;
  std::string text = problems.size() == 1
                         ? ui::tr("Checking this computer (bidhaven-check) found 1 problem:")
                         : ui::trf("Checking this computer (bidhaven-check) found {1} problems:",
                                   {std::to_string(problems.size())});
  for (size_t i = 0; i < problems.size() && i < kShown; ++i) {
    text += "\n  \u2022 " + problems[i].first;
    if (!problems[i].second.empty()) text += "\n    " + ui::trf("How to fix: {1}", {problems[i].second});
  }
  if (problems.size() > kShown) text += "\n  " + ui::trf("... and {1} more.", {std::to_string(problems.size() - kShown)});
  return text + "\n" + ui::tr("Run bidhaven-check in a terminal for the whole report.");
}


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
    {"npgate", ui::translatedLater("browsers that load NPAPI plug-ins (the {1} plug-in)")},
    {"Ocxgate", ui::translatedLater("Internet Explorer-style browsers (the {1} control)")},
};

}  // namespace

std::string productValue(const std::filesystem::path& installFolder, const std::string& key) {
  std::ifstream in(installFolder / "product.ini");
  std::string line;
  bool inProduct = false;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty() && line[0] == '[') {
      inProduct = line == "[Product]";
    } else if (inProduct && line.rfind(key + "=", 0) == 0) {
      return line.substr(key.size() + 1);
    }
  }
  return "";
}

bool firefoxExtensionSigned(const std::filesystem::path& installFolder) {
  return productValue(installFolder, "FirefoxExtension") == "signed";
}

BrowserReadiness browserReadiness(const std::filesystem::path& installFolder) {
  BrowserReadiness out;
  std::error_code ec;
  for (const BrowserPlugin& p : kBrowserPlugins) {
    for (const auto& e : std::filesystem::directory_iterator(installFolder, ec)) {
      if (e.path().filename().string().rfind(p.filePrefix, 0) == 0 && e.is_regular_file(ec)) {
        out.ready.push_back(ui::trf(p.browsers, {p.filePrefix}));
        break;
      }
    }
  }
  // The browser extension serves a browser that is installed and whose native-messaging
  // folder holds the host's manifest; Firefox ESR only when the extension is signed.
  struct ExtensionBrowser {
    const char* program;
    const char* manifest;
    const char* browsers;
    bool needsSignature;
  };
  static constexpr ExtensionBrowser kExtensionBrowsers[] = {
      {"/usr/bin/chromium", "/etc/chromium/native-messaging-hosts/kel.bidhaven.nmhost.json",
       ui::translatedLater("Chromium (the browser extension)"), false},
      {"/usr/bin/firefox-esr", "/usr/lib/mozilla/native-messaging-hosts/kel.bidhaven.nmhost.json",
       ui::translatedLater("Firefox ESR (the browser extension)"), true},
  };
  for (const ExtensionBrowser& b : kExtensionBrowsers) {
    if (!std::filesystem::exists(platform::rooted(b.program), ec)) continue;
    if (!std::filesystem::exists(std::filesystem::symlink_status(platform::rooted(b.manifest), ec))) continue;
    if (b.needsSignature && !firefoxExtensionSigned(installFolder)) {
      out.notReady.push_back(ui::tr(kFirefoxNotReady));
      continue;
    }
    out.ready.push_back(ui::tr(b.browsers));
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
                           ui::trf("Select whether you want to repair or remove {1}.", {product()}), ui::tr("Next"),
                           {ui::tr("Repair"), ui::tr("Remove")});
        if (!chosen) return ended_;
        if (!options_.silent) action = *chosen == 0 ? Action::Repair : Action::Remove;
      } else {
        if (!page("Welcome to the " + product() + " Setup Wizard",
                  ui::trf("The Setup Wizard will install {1} on your computer. Click Next to continue or Cancel "
                          "to exit the Setup Wizard.",
                          {product()}),
                  ui::tr("Next"))) {
          return ended_;
        }
      }
      const Answer confirmed = confirm(action, identity->version);
      if (confirmed == Answer::Ended) return ended_;
      if (confirmed == Answer::Next) break;
    }

    CommandResult result;
    const bool firstInstallation = !installed;
    // Settings an earlier installation left (removed, not purged) are an administrator's.
    const bool settingsLeft = firstInstallation && tool_.hasSettingsOnly(identity->name);
    std::optional<std::string> after;
    std::string check;
    auto work = [&](ui::ProgressReport& report) {
      report.report(-1, ui::tr(action == Action::Remove ? "Removing files and registrations"
                                                        : "Installing files and registrations"));
      auto follow = [&](const Progress& p) { report.report(p.fraction, p.step); };
      if (action == Action::Remove) {
        result = tool_.remove(identity->name, false, follow);
      } else {
        result = tool_.install(package, action == Action::Repair, follow);
        // Nothing of a failed first installation stays behind: its registrations are already
        // undone by the package, and its files (and the settings it brought) go now. A failed
        // upgrade or repair was rolled back by the package tool itself.
        if (result.status != 0 && firstInstallation && tool_.installedVersion(identity->name)) {
          tool_.remove(identity->name, !settingsLeft);
        }
      }
      after = tool_.installedVersion(identity->name);
      if (result.status == 0 && action != Action::Remove && !options_.silent) {
        check = checkOfThisComputer();  // a few seconds, with the bar full at "Installed"
      }
    };
    while (true) {
      if (!pages_.progress(progressPage(action), work)) return fail(ui::lastError());
      if (result.status == 0) break;
      std::string what = action == Action::Remove ? "removed" : action == Action::Repair ? "repaired" : "installed";
      std::string text = product() + " could not be " + what + ".\nThe step that failed: " + failedStep(result.output) + ".\n";
      const bool configured = after && tool_.configured(identity->name);
      if (installed && after == installed && configured) text += "The installed version " + *installed + " is kept as it was.\n";
      // A step that failed after the new files were in place (a registration, say) leaves them
      // there, not set up completely; the package put the registrations back as they were
      // before that step. Repair runs the installation again.
      if (action == Action::Remove || !after || configured) return fail(text + tail(result.output));
      if (result.output.find(kRegistrationsPutBack) != std::string::npos &&
          result.output.find(kRegistrationsNotPutBack) == std::string::npos) {
        text += "Version " + *after + " is in place but not completely set up. The registrations are as they were "
                "before that step, so your browsers keep working.\n";
      } else {
        text += "Version " + *after + " is in place but not completely set up, and some registrations may be "
                "missing: your browsers may not find the plug-ins until it is repaired.\n";
      }
      if (options_.silent) return fail(text + "Run the setup again to repair it.\n" + tail(result.output));
      ui::WizardPageOptions offer = base(ui::trf("{1} Setup did not finish", {product()}),
                                         text + "\n" + ui::tr("Choose Repair to finish the installation now.") +
                                             "\n\n" + tail(result.output, 4),
                                         ui::tr("Next"));
      offer.choices = {ui::tr("Repair"), ui::tr("Close")};
      offer.cancellable = false;
      offer.cancelQuestion.clear();
      ui::WizardPageResult r = pages_.show(offer);
      if (r.status == ui::Status::Failed) return fail(text + tail(result.output));
      if (r.status != ui::Status::Chosen || r.choice != 0) return kExitFailed;
      action = Action::Repair;
    }
    std::string done = action == Action::Install  ? "installed"
                       : action == Action::Repair ? "repaired"
                                                  : "removed";
    std::string next;
    if (action == Action::Remove) {
      next = "\n\n" + ui::tr("Restart your browser so that it no longer looks for the plug-ins.");
    } else {
      next = "\n\n" + ui::tr("What to do next: close and restart your browser, then open the tender site.");
      const auto browsers = browserReadiness(platform::rooted(kInstallFolder));
      if (!browsers.ready.empty()) {
        next += "\n" + ui::tr("Ready for:");
        for (const std::string& b : browsers.ready) next += "\n  \u2022 " + b;
      }
      for (const std::string& why : browsers.notReady) next += "\n\n" + why;
      if (!check.empty()) next += "\n\n" + check;
    }
    ui::WizardPageOptions final = base(ui::trf("Completing the {1} Setup Wizard", {product()}),
                                       product() + " has been successfully " + done + "." + next, ui::tr("Finish"));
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
    p.cancelQuestion = ui::trf("Are you sure you want to cancel {1} Setup?", {product()});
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
    const std::string where = "\n\n" + ui::trf("Version: {1}", {version}) + "\n" +
                              ui::trf("Install folder: {1}", {kInstallFolder});
    switch (action) {
      case Action::Install:
        return confirmPage(ui::trf("Ready to install {1}", {product()}),
                           "The installer is ready to install " + product() + " on your computer." + where +
                               "\n\n" + ui::tr("Click Install to begin the installation."),
                           ui::tr("Install"));
      case Action::Repair:
        return confirmPage(ui::trf("Ready to repair {1}", {product()}),
                           ui::trf("The installer is ready to repair {1}.", {product()}) + where + "\n\n" +
                               ui::tr("Click Repair to begin."),
                           ui::tr("Repair"));
      case Action::Remove:
        return confirmPage(ui::trf("Remove {1}", {product()}),
                           ui::trf("The installer is ready to remove {1} from your computer.", {product()}) + where +
                               "\n\n" + ui::tr("Click Remove to begin."),
                           ui::tr("Remove"));
    }
    return Answer::Ended;
  }

  ui::WizardPageOptions progressPage(Action action) const {
    const bool remove = action == Action::Remove;
    const bool repair = action == Action::Repair;
    ui::WizardPageOptions p =
        base(ui::trf(remove ? "Removing {1}" : repair ? "Repairing {1}" : "Installing {1}", {product()}),
             ui::trf(remove   ? "Please wait while the Setup Wizard removes {1}."
                     : repair ? "Please wait while the Setup Wizard repairs {1}."
                              : "Please wait while the Setup Wizard installs {1}.",
                     {product()}),
             "");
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
