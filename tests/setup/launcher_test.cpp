// The installation launcher: the real program beside the real package, installing into a
// private machine root, its pages answered through the scripted dialogs.
#include <gtest/gtest.h>

#include "setup_test_support.h"

namespace {

namespace fs = std::filesystem;
using namespace setuptest;
using nlohmann::json;
using testsupport::root;

const std::string kProductName = kProduct;

// A folder holding the launcher and the package, as the bootstrapper leaves them.
fs::path launcherFolder(const fs::path& package = BIDHAVEN_PACKAGE_DEB) {
  fs::path folder = testsupport::freshDir("setup");
  fs::copy_file(fs::path(BIDHAVEN_BIN_DIR) / "setup_launcher", folder / "setup");
  fs::create_symlink(package, folder / "Setup.deb");
  return folder;
}

int runLauncher(const fs::path& folder, const std::string& args = "") {
  auto r = testsupport::run("cd " + shellQuote(folder.string()) + " && ./setup " + args + " </dev/null");
  if (r.status != 0) std::cerr << r.output;
  return r.status;
}

const char* kAccept = R"({"dialog":"page","answer":"accept"})";

std::vector<std::string> headings(const std::vector<json>& shown) {
  std::vector<std::string> out;
  for (const auto& s : shown) out.push_back(s["dialog"].get<std::string>() + ": " + s.value("heading", s.value("text", "")));
  return out;
}

TEST(Launcher, FirstInstallationShowsWelcomeConfirmationProgressAndFinalPages) {
  preparePackageDatabase(BIDHAVEN_PACKAGE_DEB);
  fs::path folder = launcherFolder();
  useDialogScript({kAccept, kAccept, kAccept});
  EXPECT_EQ(runLauncher(folder), 0);
  EXPECT_EQ(installedVersion(), "1.0.0");
  auto shown = transcript();
  ASSERT_EQ(headings(shown), (std::vector<std::string>{
                                 "page: Welcome to the " + kProductName + " Setup Wizard",
                                 "page: Ready to install " + kProductName,
                                 "progress: Installing " + kProductName,
                                 "page: Completing the " + kProductName + " Setup Wizard",
                             }));
  EXPECT_NE(shown[1]["text"].get<std::string>().find("The installer is ready to install " + kProductName +
                                                     " on your computer."),
            std::string::npos);
  EXPECT_EQ(shown[1]["accept"], "Install");
  EXPECT_EQ(shown[3]["text"], kProductName + " has been successfully installed.");
  EXPECT_EQ(shown[3]["cancellable"], false);
  for (const auto& page : shown) {
    EXPECT_EQ(page["title"], kProductName + " Setup");
    EXPECT_EQ(page["banner"], (folder / "TreskSetupBanner.jpg").string());
  }
  EXPECT_TRUE(fs::exists(folder / "TreskSetupBanner.jpg"));
}

TEST(Launcher, MaintenanceRepairsWithRepairPreselectedAndRemoves) {
  preparePackageDatabase(BIDHAVEN_PACKAGE_DEB);
  fs::path folder = launcherFolder();
  // Administrators install without pages.
  useDialogScript({});
  ASSERT_EQ(runLauncher(folder, "--silent"), 0);
  EXPECT_EQ(installedVersion(), "1.0.0");
  EXPECT_TRUE(transcript().empty());

  useDialogScript({kAccept, kAccept, kAccept});
  EXPECT_EQ(runLauncher(folder), 0);
  auto shown = transcript();
  ASSERT_EQ(shown.size(), 4u);
  EXPECT_EQ(shown[0]["choices"], json({"Repair", "Remove"}));
  EXPECT_EQ(shown[0]["preselected"], "Repair");
  EXPECT_EQ(shown[0]["choice"], "Repair");
  EXPECT_EQ(shown[3]["text"], kProductName + " has been successfully repaired.");
  EXPECT_EQ(installedVersion(), "1.0.0");

  useDialogScript({R"({"dialog":"page","answer":"accept","choice":"Remove"})", kAccept, kAccept});
  EXPECT_EQ(runLauncher(folder), 0);
  shown = transcript();
  ASSERT_EQ(headings(shown), (std::vector<std::string>{
                                 "page: Welcome to the " + kProductName + " Setup Wizard",
                                 "page: Remove " + kProductName,
                                 "progress: Removing " + kProductName,
                                 "page: Completing the " + kProductName + " Setup Wizard",
                             }));
  EXPECT_EQ(shown[3]["text"], kProductName + " has been successfully removed.");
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
  const std::vector<fs::path> browserFiles = {
      "etc/chromium/native-messaging-hosts/kel.bidhaven.nmhost.json",
      "usr/lib/mozilla/native-messaging-hosts/kel.bidhaven.nmhost.json",
      "usr/share/chromium/extensions/bidhaven-tender-helper/manifest.json",
      "usr/share/mozilla/extensions/{ec8030f7-c20a-464f-9b0e-13a3a9e97384}/nmhost@bidhaven.example/page.js",
  };
  useDialogScript({kAccept, kAccept, kAccept});
  ASSERT_EQ(runLauncher(folder), 0);
  auto shown = transcript();
  ASSERT_EQ(shown.size(), 4u);
  EXPECT_EQ(shown[3]["text"], kProductName + " has been successfully installed.\n\n"
                                             "The tender site's pages can use it in: Chromium.");
  for (const auto& f : browserFiles) EXPECT_TRUE(fs::exists(fs::symlink_status(root() / f))) << f;
  // Chromium's manifest is a link into the install folder, naming the installed host.
  EXPECT_EQ(fs::read_symlink(root() / browserFiles[0]), "/opt/Kel Bidhaven/chromium-kel.bidhaven.nmhost.json");
  auto manifest = json::parse(testsupport::readFile(root() / "opt/Kel Bidhaven/chromium-kel.bidhaven.nmhost.json"));
  EXPECT_EQ(manifest["path"], "/opt/Kel Bidhaven/nmhost");
  EXPECT_TRUE(fs::exists(root() / "opt/Kel Bidhaven/nmhost"));

  ASSERT_EQ(runLauncher(folder, "--silent --remove"), 0);
  for (const auto& f : browserFiles) EXPECT_FALSE(fs::exists(fs::symlink_status(root() / f))) << f;
}

TEST(Launcher, CancelOnAnyPageBeforeTheWorkChangesNothing) {
  preparePackageDatabase(BIDHAVEN_PACKAGE_DEB);
  fs::path folder = launcherFolder();
  for (size_t pagesBefore : {0u, 1u}) {
    std::vector<std::string> script(pagesBefore, kAccept);
    script.push_back(R"({"dialog":"page","cancel":true})");
    useDialogScript(script);
    EXPECT_EQ(runLauncher(folder), 3);
    EXPECT_EQ(transcript().size(), pagesBefore + 1);
    EXPECT_EQ(installedVersion(), "");
    EXPECT_FALSE(fs::exists(root() / "opt/Kel Bidhaven"));
  }
}

TEST(Launcher, ANewerVersionInstalledStopsWithItsMessage) {
  fs::path newer = buildPackage("2.0.0");
  preparePackageDatabase(BIDHAVEN_PACKAGE_DEB);
  ASSERT_EQ(dpkg("--install " + shellQuote(newer.string())).status, 0);
  useDialogScript({R"({"dialog":"message","answer":"ok"})"});
  EXPECT_EQ(runLauncher(launcherFolder()), 4);
  auto shown = transcript();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0]["text"], "Unable to install because a newer version of this product is already installed.");
  EXPECT_EQ(shown[0]["icon"], "error");
  EXPECT_EQ(installedVersion(), "2.0.0");
}

TEST(Launcher, AMissingPrerequisiteStopsTheInstallationAndLeavesNothing) {
  preparePackageDatabase(BIDHAVEN_PACKAGE_DEB, "libsqlite3-0");
  useDialogScript({kAccept, kAccept, R"({"dialog":"message","answer":"ok"})"});
  EXPECT_EQ(runLauncher(launcherFolder()), 1);
  auto shown = transcript();
  ASSERT_EQ(shown.size(), 4u);
  EXPECT_EQ(shown[3]["dialog"], "message");
  const std::string text = shown[3]["text"];
  EXPECT_EQ(text.rfind(kProductName + " could not be installed.\n", 0), 0u) << text;
  EXPECT_NE(text.find("libsqlite3-0"), std::string::npos) << text;
  EXPECT_EQ(installedVersion(), "");
  EXPECT_FALSE(fs::exists(root() / "opt/Kel Bidhaven"));
}

}  // namespace
