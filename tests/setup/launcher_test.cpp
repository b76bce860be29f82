// The installation launcher: the real program beside the real package, installing into a
// private machine root, its pages answered through the scripted dialogs.
#include <gtest/gtest.h>

#include <algorithm>

#include "setup_test_support.h"

namespace {

namespace fs = std::filesystem;
using namespace setuptest;
using nlohmann::json;
using testsupport::root;

// Runs the setup launcher as a child process against a private root, then compares its exit code,
// the dialogs it showed and the files and package state it left behind. A test prepares the
// package database, puts the launcher and a package in a fresh folder, sets the scripted answers,
// runs the program and reads the transcript back. The script must be set before the run, and its
// transcript read before the next script is set. The exit codes expected here are 0 for success, 1
// for a failed or unfinished installation, 2 for a refused argument, 3 for a cancel and 4 for a
// newer installed version.
const std::string kProductName = kProduct;

// A folder holding the launcher and the package, as the bootstrapper leaves them.
fs::path launcherFolder(const fs::path& package = BIDHAVEN_PACKAGE_DEB) {
  // The returned folder is also what tests compare paths against, such as the banner file expected
  // beside the launcher.
  fs::path folder = testsupport::freshDir("setup");
  fs::copy_file(fs::path(BIDHAVEN_BIN_DIR) / "setup_launcher", folder / "setup");
  // The package is linked, not copied, so its path has to be absolute: a relative target would be
  // resolved against the new folder and dangle.
  fs::create_symlink(package, folder / "Setup.deb");
  return folder;
}

// Returns the launcher's exit status. Its output is printed only on a non-zero status, so a test
// that needs the text itself has to call testsupport::run directly. Standard input is /dev/null,
// so the launcher cannot wait for someone at a terminal.
int runLauncher(const fs::path& folder, const std::string& args = "") {
  auto r = testsupport::run("cd " + shellQuote(folder.string()) + " && ./setup " + args + " </dev/null");
  if (r.status != 0) std::cerr << r.output;
  return r.status;
}

// Accepts a page without naming a choice. On a page with choices the preselected one is then
// taken, which is how the maintenance test gets Repair.
const char* kAccept = R"({"dialog":"page","answer":"accept"})";

// The pages and messages shown, without the progress page's steps.
std::vector<json> pages() {
  // The progress page itself stays in the list and takes an index, though it uses up no scripted
  // answer: three accepts give four entries, with the final page at shown[3].
  std::vector<json> out;
  for (auto& r : transcript())
    if (r["dialog"] != "progress-step") out.push_back(r);
  return out;
}

// The progress page's steps with their fractions, as the package tool reported them.
std::vector<std::pair<double, std::string>> progressSteps() {
  // Keeps the order of the transcript, which the check for a bar that never goes back depends on.
  std::vector<std::pair<double, std::string>> out;
  for (auto& r : transcript())
    if (r["dialog"] == "progress-step") out.emplace_back(r["fraction"].get<double>(), r["step"].get<std::string>());
  return out;
}

// The bar only goes forward, names the package's steps, and ends full with `last`.
void expectFollowsThePackageTool(const std::vector<std::string>& named, const std::string& last) {
  // A failed ASSERT here returns from this helper only; the calling test runs on. The check for an
  // empty list must still come first, because seen.back() below needs at least one step.
  const auto seen = progressSteps();
  ASSERT_FALSE(seen.empty());
  // Starts at 1 so that each step has a predecessor. Equal neighbours pass, so several steps may
  // share one fraction.
  for (size_t i = 1; i < seen.size(); ++i)
    EXPECT_LE(seen[i - 1].first, seen[i].first) << "the bar went back at " << seen[i].second;
  for (const std::string& step : named) {
    // Tests presence only: the named steps may come in a different order or with others between
    // them.
    EXPECT_TRUE(std::any_of(seen.begin(), seen.end(), [&](const auto& s) { return s.second == step; }))
        << "no step \"" << step << "\"";
  }
  EXPECT_DOUBLE_EQ(seen.back().first, 1.0);
  EXPECT_EQ(seen.back().second, last);
}

std::vector<std::string> headings(const std::vector<json>& shown) {
  std::vector<std::string> out;
  // A page or progress entry gives its heading, while a message box has none and falls back to its
  // text. An entry with neither yields just the dialog kind and a colon, not an exception.
  for (const auto& s : shown) out.push_back(s["dialog"].get<std::string>() + ": " + s.value("heading", s.value("text", "")));
  return out;
}

TEST(Launcher, FirstInstallationShowsWelcomeConfirmationProgressAndFinalPages) {
  preparePackageDatabase(BIDHAVEN_PACKAGE_DEB);
  fs::path folder = launcherFolder();
  // One accept each for the welcome, the confirmation and the final page.
  useDialogScript({kAccept, kAccept, kAccept});
  EXPECT_EQ(runLauncher(folder), 0);
  EXPECT_EQ(installedVersion(), "1.0.0");
  auto shown = pages();
  // The exact list is asserted, not merely expected, because the lines below index shown[1] and
  // shown[3].
  ASSERT_EQ(headings(shown), (std::vector<std::string>{
                                 "page: Welcome to the " + kProductName + " Setup Wizard",
                                 "page: Ready to install " + kProductName,
                                 "progress: Installing " + kProductName,
                                 "page: Completing the " + kProductName + " Setup Wizard",
                             }));
  EXPECT_NE(shown[1]["text"].get<std::string>().find("The installer is ready to install " + kProductName +
                                                     " on your computer."),
            std::string::npos);
  EXPECT_NE(shown[1]["text"].get<std::string>().find("Version: 1.0.0\nInstall folder: /opt/Kel Bidhaven"),
            std::string::npos) << shown[1]["text"];
  EXPECT_EQ(shown[1]["back"], true);
  EXPECT_EQ(shown[1]["accept"], "Install");
  // The final page says what to do next and which browsers the installed plug-ins serve.
  const std::string final = shown[3]["text"];
  // Calling rfind with position 0 can match only at the start, so a result of 0 means "begins
  // with"; the same idiom is used throughout these tests.
  EXPECT_EQ(final.rfind(kProductName + " has been successfully installed.\n\n", 0), 0u) << final;
  EXPECT_NE(final.find("restart your browser"), std::string::npos) << final;
  EXPECT_NE(final.find("Ready for:\n  \u2022 browsers that load NPAPI plug-ins (the npgate plug-in)"), std::string::npos)
      << final;
  // and what the installed check found: this private machine has no browser and no certificate.
  EXPECT_NE(final.find("Checking this computer (bidhaven-check) found "), std::string::npos) << final;
  EXPECT_NE(final.find("\u2022 No certificate with a usable key: proposals cannot be signed.\n    How to fix: Import"),
            std::string::npos)
      << final;
  EXPECT_EQ(shown[3]["cancellable"], false);
  const std::string pkg = kPackage;
  // The bar has to reach 1.0 on the "Installed" step, after the three named steps have appeared
  // somewhere before it.
  expectFollowsThePackageTool({"Unpacking " + pkg, "Unpacked " + pkg, "Configuring " + pkg}, "Installed " + pkg);
  for (const auto& page : shown) {
    EXPECT_EQ(page["title"], kProductName + " Setup");
    EXPECT_EQ(page["banner"], (folder / "TreskSetupBanner.jpg").string());
    EXPECT_EQ(page["window"], shown[0]["window"]) << "every page in one window";
  }
  EXPECT_TRUE(fs::exists(folder / "TreskSetupBanner.jpg"));
}

// Under a Hebrew locale the pages speak Hebrew from the first one on (the catalog comes out of
// the package beside the launcher), around the installer's fixed sentences, which stay as they are.
TEST(Launcher, HebrewPagesKeepTheInstallersFixedSentences) {
  preparePackageDatabase(BIDHAVEN_PACKAGE_DEB);
  fs::path folder = launcherFolder();
  useDialogScript({kAccept, kAccept, kAccept});
  // The launcher inherits the variable from this process. The status is stored and the variable
  // removed before the first assertion, so a failure cannot leave the Hebrew locale set for later
  // tests.
  setenv("LC_ALL", "he_IL.UTF-8", 1);
  const int status = runLauncher(folder);
  unsetenv("LC_ALL");
  EXPECT_EQ(status, 0);
  // U+2068 and U+2069 are Unicode's first strong isolate and pop directional isolate. They keep
  // the left-to-right product name from disturbing the order of the right-to-left text around it.
  const std::string product = "\u2068" + kProductName + "\u2069";
  auto shown = pages();
  ASSERT_EQ(headings(shown), (std::vector<std::string>{
                                 "page: Welcome to the " + kProductName + " Setup Wizard",
                                 "page: מוכן להתקנת " + product,
                                 "progress: מתקין את " + product,
                                 "page: סיום אשף ההתקנה של " + product,
                             }))
      << "is he_IL.UTF-8 generated on this machine (scripts/install-deps)?";
  const std::string confirm = shown[1]["text"];
  // The fixed English sentence carries the bare product name, without the isolate marks that the
  // translated lines have.
  EXPECT_EQ(confirm.rfind("The installer is ready to install " + kProductName + " on your computer.\n\n", 0), 0u)
      << confirm;
  EXPECT_NE(confirm.find("גרסה: \u20681.0.0\u2069\nתיקיית ההתקנה: \u2068/opt/Kel Bidhaven\u2069"), std::string::npos)
      << confirm;
  EXPECT_EQ(shown[1]["accept"], "התקנה");
  const std::string final = shown[3]["text"];
  EXPECT_EQ(final.rfind(kProductName + " has been successfully installed.\n\n", 0), 0u) << final;
  EXPECT_NE(final.find("מה הלאה:"), std::string::npos) << final;
  EXPECT_EQ(shown[0]["title"], kProductName + " Setup");
}

// Three runs share one root, and each builds on the last: a silent installation, a repair of it,
// then its removal. Reordering them would change which pages the launcher shows.
TEST(Launcher, MaintenanceRepairsWithRepairPreselectedAndRemoves) {
  preparePackageDatabase(BIDHAVEN_PACKAGE_DEB);
  fs::path folder = launcherFolder();
  // Administrators install without pages.
  useDialogScript({});
  // Asserted because the maintenance pages below appear only when the product is already
  // installed.
  ASSERT_EQ(runLauncher(folder, "--silent"), 0);
  EXPECT_EQ(installedVersion(), "1.0.0");
  EXPECT_TRUE(pages().empty());

  useDialogScript({kAccept, kAccept, kAccept});
  EXPECT_EQ(runLauncher(folder), 0);
  auto shown = pages();
  ASSERT_EQ(shown.size(), 4u);
  // With the same version installed, the first page offers choices. The plain accept names none,
  // so the recorded choice shows that Repair was the default.
  EXPECT_EQ(shown[0]["choices"], json({"Repair", "Remove"}));
  EXPECT_EQ(shown[0]["preselected"], "Repair");
  EXPECT_EQ(shown[0]["choice"], "Repair");
  EXPECT_EQ(shown[3]["text"].get<std::string>().rfind(kProductName + " has been successfully repaired.\n\nWhat to do next", 0), 0u) << shown[3]["text"];
  EXPECT_EQ(installedVersion(), "1.0.0");

  // Only the first answer differs from the repair run: naming Remove there changes the
  // confirmation, the progress page and the final text.
  useDialogScript({R"({"dialog":"page","answer":"accept","choice":"Remove"})", kAccept, kAccept});
  EXPECT_EQ(runLauncher(folder), 0);
  shown = pages();
  ASSERT_EQ(headings(shown), (std::vector<std::string>{
                                 "page: Welcome to the " + kProductName + " Setup Wizard",
                                 "page: Remove " + kProductName,
                                 "progress: Removing " + kProductName,
                                 "page: Completing the " + kProductName + " Setup Wizard",
                             }));
  EXPECT_EQ(shown[3]["text"].get<std::string>().rfind(kProductName + " has been successfully removed.\n\nRestart your browser", 0), 0u) << shown[3]["text"];
  expectFollowsThePackageTool({"Removing " + std::string(kPackage)}, "Removed " + std::string(kPackage));
  // An empty string is how installedVersion() reports that the product is not installed.
  EXPECT_EQ(installedVersion(), "");
  EXPECT_FALSE(fs::exists(root() / "opt/Kel Bidhaven"));
}

// The package puts the extension and the host's manifests where the browsers look; the final
// page names the browsers that are installed and served; removal takes every file away.
TEST(Launcher, FinalPageNamesTheBrowsersThatAreReadyAndRemovalTakesTheirFilesAway) {
  preparePackageDatabase(BIDHAVEN_PACKAGE_DEB);
  fs::path folder = launcherFolder();
  // Only Chromium is installed on this machine.
  testsupport::writeFile(root() / "usr/bin/chromium", "");
  // The paths are relative on purpose: joining an absolute path with root() / f would discard the
  // root and point at the real machine.
  const std::vector<fs::path> browserFiles = {
      "etc/chromium/native-messaging-hosts/kel.bidhaven.nmhost.json",
      "usr/lib/mozilla/native-messaging-hosts/kel.bidhaven.nmhost.json",
      "usr/share/chromium/extensions/bidhaven-tender-helper/manifest.json",
      "usr/share/mozilla/extensions/{ec8030f7-c20a-464f-9b0e-13a3a9e97384}/nmhost@bidhaven.example/page.js",
  };
  useDialogScript({kAccept, kAccept, kAccept});
  ASSERT_EQ(runLauncher(folder), 0);
  auto shown = pages();
  ASSERT_EQ(shown.size(), 4u);
  const std::string final = shown[3]["text"];
  EXPECT_NE(final.find("\n  \u2022 Chromium (the browser extension)"), std::string::npos) << final;
  EXPECT_EQ(final.find("Firefox"), std::string::npos) << final;
  // symlink_status looks at the entry itself. The Chromium manifest links to an absolute /opt
  // path, which plain exists() would follow out of the private root and judge by the real machine.
  for (const auto& f : browserFiles) EXPECT_TRUE(fs::exists(fs::symlink_status(root() / f))) << f;
  // Chromium's manifest is a link into the install folder, naming the installed host.
  EXPECT_EQ(fs::read_symlink(root() / browserFiles[0]), "/opt/Kel Bidhaven/chromium-kel.bidhaven.nmhost.json");
  auto manifest = json::parse(testsupport::readFile(root() / "opt/Kel Bidhaven/chromium-kel.bidhaven.nmhost.json"));
  EXPECT_EQ(manifest["path"], "/opt/Kel Bidhaven/nmhost");
  EXPECT_TRUE(fs::exists(root() / "opt/Kel Bidhaven/nmhost"));

  ASSERT_EQ(runLauncher(folder, "--silent --remove"), 0);
  // Here too the link itself is examined: a leftover link with its target gone would look absent
  // to plain exists().
  for (const auto& f : browserFiles) EXPECT_FALSE(fs::exists(fs::symlink_status(root() / f))) << f;
}

// Firefox ESR loads only signed extensions: the final page lists it as ready only when the
// package carries the signed one, and otherwise says why not and what to do.
struct FirefoxCase {
  // Becomes the last part of the test's name, so it may hold only letters and digits.
  const char* name;
  bool signedXpi;
};

class FirefoxReadiness : public ::testing::TestWithParam<FirefoxCase> {};

TEST_P(FirefoxReadiness, FinalPageListsFirefoxOnlyWithTheSignedExtension) {
  const FirefoxCase& c = GetParam();
  // Only the package beside the launcher varies between the cases; the database is prepared from
  // the standard package in both.
  const fs::path package = c.signedXpi ? buildPackageWithXpi(makeXpi()) : fs::path(BIDHAVEN_PACKAGE_DEB);
  preparePackageDatabase(BIDHAVEN_PACKAGE_DEB);
  testsupport::writeFile(root() / "usr/bin/firefox-esr", "");
  useDialogScript({kAccept, kAccept, kAccept});
  ASSERT_EQ(runLauncher(launcherFolder(package)), 0);
  auto shown = pages();
  ASSERT_EQ(shown.size(), 4u);
  const std::string final = shown[3]["text"];
  const std::string notReady =
      "\n\nFirefox ESR is not ready: the browser extension in this setup is not signed, and Firefox ESR loads only "
      "signed extensions. Use Chromium, or ask the tender site's support for a setup that carries the signed "
      "extension.";
  if (c.signedXpi) {
    EXPECT_NE(final.find("\n  \u2022 Firefox ESR (the browser extension)"), std::string::npos) << final;
    EXPECT_EQ(final.find("not ready"), std::string::npos) << final;
  } else {
    // The bullet belongs to the searched text because the "not ready" paragraph also names Firefox
    // ESR and the browser extension.
    EXPECT_EQ(final.find("\u2022 Firefox ESR (the browser extension)"), std::string::npos) << final;
    EXPECT_NE(final.find(notReady), std::string::npos) << final;
  }
  // The record a check of the installation reads, and the file Firefox loads.
  const fs::path firefox = root() / "usr/share/mozilla/extensions/{ec8030f7-c20a-464f-9b0e-13a3a9e97384}";
  const std::string ini = testsupport::readFile(root() / "opt/Kel Bidhaven/product.ini");
  // The line break closes the value, so a longer word that merely begins with "signed" would not
  // match.
  EXPECT_NE(ini.find(std::string("FirefoxExtension=") + (c.signedXpi ? "signed\n" : "unsigned\n")), std::string::npos)
      << ini;
  // One form or the other is installed, not both: the packed .xpi file when signed, the unpacked
  // folder with its manifest when not.
  EXPECT_EQ(fs::exists(firefox / "nmhost@bidhaven.example.xpi"), c.signedXpi);
  EXPECT_EQ(fs::exists(firefox / "nmhost@bidhaven.example/manifest.json"), !c.signedXpi);
}

INSTANTIATE_TEST_SUITE_P(Builds, FirefoxReadiness,
                         ::testing::Values(FirefoxCase{"Unsigned", false}, FirefoxCase{"Signed", true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Launcher, CancelOnAnyPageBeforeTheWorkChangesNothing) {
  preparePackageDatabase(BIDHAVEN_PACKAGE_DEB);
  fs::path folder = launcherFolder();
  // With 0 the cancel falls on the welcome page and one page is shown; with 1 the welcome is
  // accepted, the cancel falls on the confirmation and two are shown. The second round can reuse
  // the folder and root because the first must leave nothing installed.
  for (size_t pagesBefore : {0u, 1u}) {
    std::vector<std::string> script(pagesBefore, kAccept);
    script.push_back(R"({"dialog":"page","cancel":true})");
    useDialogScript(script);
    EXPECT_EQ(runLauncher(folder), 3);
    EXPECT_EQ(pages().size(), pagesBefore + 1);
    EXPECT_EQ(installedVersion(), "");
    EXPECT_FALSE(fs::exists(root() / "opt/Kel Bidhaven"));
  }
}

TEST(Launcher, BackReturnsToTheWelcomeAndCancelAsksBeforeItStops) {
  preparePackageDatabase(BIDHAVEN_PACKAGE_DEB);
  fs::path folder = launcherFolder();
  // Five answers serve four pages. The fourth answer cancels but then declines the question, so
  // the confirmation page stays open and takes the fifth, which goes through; that gives the "no",
  // "yes" recorded on shown[3].
  useDialogScript({kAccept, R"({"dialog":"page","answer":"back"})", kAccept,
                   R"({"dialog":"page","cancel":true,"confirm":false})", R"({"dialog":"page","cancel":true})"});
  EXPECT_EQ(runLauncher(folder), 3);
  auto shown = pages();
  ASSERT_EQ(headings(shown), (std::vector<std::string>{
                                 "page: Welcome to the " + kProductName + " Setup Wizard",
                                 "page: Ready to install " + kProductName,
                                 "page: Welcome to the " + kProductName + " Setup Wizard",
                                 "page: Ready to install " + kProductName,
                             }));
  EXPECT_EQ(shown[3]["cancelAnswers"], json({"no", "yes"}));
  EXPECT_EQ(shown[3]["cancelQuestion"], "Are you sure you want to cancel " + kProductName + " Setup?");
  EXPECT_EQ(installedVersion(), "");
}

TEST(Launcher, ANewerVersionInstalledStopsWithItsMessage) {
  fs::path newer = buildPackage("2.0.0");
  preparePackageDatabase(BIDHAVEN_PACKAGE_DEB);
  // Installed through dpkg directly, so that the launcher, which carries 1.0.0, meets 2.0.0
  // already in place. The launcher must stop before its welcome page, hence the single scripted
  // answer.
  ASSERT_EQ(dpkg("--install " + shellQuote(newer.string())).status, 0);
  useDialogScript({R"({"dialog":"message","answer":"ok"})"});
  EXPECT_EQ(runLauncher(launcherFolder()), 4);
  auto shown = pages();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0]["text"], "Unable to install because a newer version of this product is already installed.");
  EXPECT_EQ(shown[0]["icon"], "error");
  EXPECT_EQ(installedVersion(), "2.0.0");
}

TEST(Launcher, AMissingPrerequisiteStopsTheInstallationAndLeavesNothing) {
  // The second argument names the prerequisite that the prepared database is to lack.
  preparePackageDatabase(BIDHAVEN_PACKAGE_DEB, "libsqlite3-0");
  useDialogScript({kAccept, kAccept, R"({"dialog":"message","answer":"ok"})"});
  EXPECT_EQ(runLauncher(launcherFolder()), 1);
  auto shown = pages();
  // The failure comes after the work has begun, so the entries are welcome, confirmation, progress
  // and then the message in place of the final page.
  ASSERT_EQ(shown.size(), 4u);
  EXPECT_EQ(shown[3]["dialog"], "message");
  const std::string text = shown[3]["text"];
  EXPECT_EQ(text.rfind(kProductName + " could not be installed.\nThe step that failed: checking the prerequisites.\n", 0), 0u)
      << text;
  EXPECT_NE(text.find("libsqlite3-0"), std::string::npos) << text;
  EXPECT_EQ(installedVersion(), "");
  EXPECT_FALSE(fs::exists(root() / "opt/Kel Bidhaven"));
}

#if defined(BIDHAVEN_HAS_NPGATE) && defined(BIDHAVEN_HAS_BHHELPERREG)
// A test build whose helper registration tool exits non-zero. A first
// installation leaves nothing: no files, no rows, no settings, not even dpkg's record of it.
// Over an installed version the installed one stays and the message says so.
struct FailedCase {
  const char* name;
  const char* installedBefore;  // "" for a first installation
};

class LauncherFailure : public ::testing::TestWithParam<FailedCase> {};

TEST_P(LauncherFailure, NamesTheStepThatFailedAndLeavesTheMachineAsBefore) {
  const FailedCase& c = GetParam();
  fs::path broken = buildPackage("1.0.0", "", "bhhelperreg");
  preparePackageDatabase(broken);
  // Tests the first character: an empty string means a first installation, and "0.9.0" is
  // installed beforehand so that the broken 1.0.0 arrives as an upgrade.
  if (*c.installedBefore) {
    ASSERT_EQ(dpkg("--install " + shellQuote(buildPackage(c.installedBefore).string())).status, 0);
  }
  const bool first = !*c.installedBefore;
  std::vector<std::string> script = {kAccept, kAccept, R"({"dialog":"message","answer":"ok"})"};
  useDialogScript(script);
  EXPECT_EQ(runLauncher(launcherFolder(broken)), 1);
  auto shown = pages();
  ASSERT_EQ(shown.size(), 4u);
  const std::string text = shown[3]["text"];
  std::string expected = kProductName + " could not be installed.\n" +
                         "The step that failed: registering the helper component Kel.BidhavenHelper.\n";
  // The extra sentence is expected only for the upgrade, directly after the failed step, so the
  // prefix comparison below also fixes its position.
  if (!first) expected += "The installed version " + std::string(c.installedBefore) + " is kept as it was.\n";
  EXPECT_EQ(text.rfind(expected, 0), 0u) << text;
  if (first) {
    // Asks dpkg itself. Either a failing query, meaning no record, or the status "not-installed"
    // counts as no trace. The single quotes keep the shell from expanding ${db:Status-Status} as a
    // variable.
    auto q = testsupport::run("dpkg-query --admindir=" + shellQuote((root() / "var/lib/dpkg").string()) +
                              " --showformat='${db:Status-Status}' --show " + kPackage + " 2>/dev/null", false);
    EXPECT_TRUE(q.status != 0 || q.output == "not-installed") << q.output;
    EXPECT_FALSE(fs::exists(root() / "opt/Kel Bidhaven"));
    EXPECT_FALSE(fs::exists(root() / "etc/bidhaven/npgate.config"));
    auto npapi = testsupport::run(shellQuote((fs::path(BIDHAVEN_BIN_DIR) / "bhreg").string()) +
                                  " query 'HKLM\\Software\\MozillaPlugins\\@KelBidhaven/npgate'");
    // bhreg answers a query for a missing key with status 1, so this shows that the plug-in's
    // registration is gone.
    EXPECT_EQ(npapi.status, 1) << npapi.output;
  } else {
    EXPECT_EQ(installedVersion(), c.installedBefore);
    // An ELF file begins with the byte 0x7f and the letters ELF, so the tool in place must be a
    // real program again. The literal is split because E is a hexadecimal digit and would
    // otherwise be read as part of the \x escape.
    EXPECT_EQ(testsupport::readFile(root() / "opt/Kel Bidhaven/bhhelperreg").rfind("\x7f" "ELF", 0), 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, LauncherFailure,
                         ::testing::Values(FailedCase{"FirstInstallation", ""}, FailedCase{"Upgrade", "0.9.0"}),
                         [](const auto& info) { return std::string(info.param.name); });

// An upgrade whose registration fails once the new files are in place (the helper's tool fails
// on its second call, in the new version's configure step): the package puts the rows back, so
// the browsers keep working; the launcher says so and offers Repair, which finishes the
// installation. Silently it says to run the setup again.
struct UnfinishedCase {
  const char* name;
  // Also decides how the launcher is run: nullptr means no script and --silent, anything else
  // means the dialogs.
  const char* answer;  // on the page offering Repair; nullptr: --silent
  int exit;
  bool finished;  // installed and configured in the end
};

class UnfinishedUpgrade : public ::testing::TestWithParam<UnfinishedCase> {};

TEST_P(UnfinishedUpgrade, KeepsTheRegistrationsAndOffersRepair) {
  const UnfinishedCase& c = GetParam();
  // The version has to be above the installed 1.0.0, so that the launcher treats this as an
  // upgrade and not as maintenance.
  const fs::path flaky = buildPackage("1.0.1", "", "", "bhhelperreg=2");
  preparePackageDatabase(BIDHAVEN_PACKAGE_DEB);
  ASSERT_EQ(dpkg(std::string("--install ") + BIDHAVEN_PACKAGE_DEB).status, 0);
  const std::string bhreg = shellQuote((fs::path(BIDHAVEN_BIN_DIR) / "bhreg").string());
  // The whole Software branch is exported before the upgrade and compared with a second export at
  // the end, so a row added, lost or changed by the failed step or by the repair shows up.
  const std::string rows = testsupport::run(bhreg + " export 'HKLM\\Software'", false).output;

  std::vector<std::string> script = {kAccept, kAccept};
  // Repair needs four answers: welcome, confirmation, the unfinished page and the final page.
  // Close needs three, because the launcher ends after the unfinished page.
  if (c.answer) script.push_back(c.answer);
  if (c.finished) script.push_back(kAccept);
  useDialogScript(c.answer ? script : std::vector<std::string>{});
  // Runs the command directly because the silent case checks the printed text as well as the
  // status.
  auto r = testsupport::run("cd " + shellQuote(launcherFolder(flaky).string()) + " && ./setup " +
                            (c.answer ? "" : "--silent") + " </dev/null");
  EXPECT_EQ(r.status, c.exit) << r.output;
  // The wording shared by the dialog and the console. The two differ in what follows: the page
  // offers Repair, while the silent run says to start the setup again.
  const std::string said = "could not be installed.\nThe step that failed: registering the helper component "
                           "Kel.BidhavenHelper.\nVersion 1.0.1 is in place but not completely set up. The "
                           "registrations are as they were before that step, so your browsers keep working.\n";
  if (c.answer) {
    auto shown = pages();
    // At least four, because the count depends on the answer: Close stops at four entries, and
    // Repair adds a progress page and a final page to make six.
    ASSERT_GE(shown.size(), 4u);
    EXPECT_EQ(shown[3]["heading"], kProductName + " Setup did not finish");
    const std::string text = shown[3]["text"];
    EXPECT_EQ(text.rfind(kProductName + " " + said + "\nChoose Repair to finish the installation now.\n", 0), 0u)
        << text;
    EXPECT_EQ(shown[3]["choices"], json({"Repair", "Close"}));
    EXPECT_EQ(shown[3]["preselected"], "Repair");
    if (c.finished) {
      ASSERT_EQ(headings(shown), (std::vector<std::string>{
                                     "page: Welcome to the " + kProductName + " Setup Wizard",
                                     "page: Ready to install " + kProductName,
                                     "progress: Installing " + kProductName,
                                     "page: " + kProductName + " Setup did not finish",
                                     "progress: Repairing " + kProductName,
                                     "page: Completing the " + kProductName + " Setup Wizard",
                                 }));
      EXPECT_EQ(shown[5]["text"].get<std::string>().rfind(kProductName + " has been successfully repaired.", 0), 0u);
    } else {
      EXPECT_EQ(shown.size(), 4u);
    }
  } else {
    EXPECT_NE(r.output.find(said + "Run the setup again to repair it.\n"), std::string::npos) << r.output;
  }
  auto state = testsupport::run("dpkg-query --admindir=" + shellQuote((root() / "var/lib/dpkg").string()) +
                                    " --showformat='${db:Status-Abbrev}${Version}' --show " + kPackage,
                                false);
  // dpkg's abbreviated status has three characters, the last a blank when there is no error, which
  // gives the space before the version. "ii" is wanted and installed; "iF" is wanted but only
  // half-configured, as after a failed configure step.
  EXPECT_EQ(state.output, c.finished ? "ii 1.0.1" : "iF 1.0.1");
  EXPECT_EQ(testsupport::run(bhreg + " export 'HKLM\\Software'", false).output, rows);
}

// Close and Silent both exit with 1 and leave the package half-configured; only Repair ends with
// 0.
INSTANTIATE_TEST_SUITE_P(
    Cases, UnfinishedUpgrade,
    ::testing::Values(UnfinishedCase{"Repair", R"({"dialog":"page","answer":"accept","choice":"Repair"})", 0, true},
                      UnfinishedCase{"Close", R"({"dialog":"page","answer":"accept","choice":"Close"})", 1, false},
                      UnfinishedCase{"Silent", nullptr, 1, false}),
    [](const auto& info) { return std::string(info.param.name); });
#endif

// A Debian package cannot be relocated: an install folder on the command line is refused,
// and the usage says why.
TEST(Launcher, RefusesAnInstallFolderArgument) {
  preparePackageDatabase(BIDHAVEN_PACKAGE_DEB);
  fs::path folder = launcherFolder();
  // Three spellings of the same wish: an installer-style property, an option and a bare path. Each
  // must be refused by name with status 2 and leave nothing installed, so the rounds can share one
  // folder.
  for (const char* arg : {"TARGETDIR=/srv/bidhaven", "--prefix=/usr/local", "/srv/bidhaven"}) {
    useDialogScript({});
    auto r = testsupport::run("cd " + shellQuote(folder.string()) + " && ./setup --silent " + shellQuote(arg) + " </dev/null");
    EXPECT_EQ(r.status, 2) << arg;
    EXPECT_NE(r.output.find(std::string("\"") + arg + "\" is refused: the install folder cannot be chosen."),
              std::string::npos) << r.output;
    EXPECT_NE(r.output.find("The install folder is always /opt/Kel Bidhaven: a Debian package cannot be installed elsewhere"),
              std::string::npos) << r.output;
    EXPECT_EQ(installedVersion(), "");
  }
}

}  // namespace
