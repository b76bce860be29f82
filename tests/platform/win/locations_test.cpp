/*
 * Checks where the platform layer puts its folders and how it picks a settings file. With
 * BIDHAVEN_ROOT set, all locations lie below that root; without it they follow HOME and the XDG
 * variables. The tests change process-wide environment variables and folders under the shared test
 * root, so they have to put back what others depend on. The file also holds a short check of the
 * last error and of HRESULT_FROM_WIN32.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/win/locations.h"
#include "platform/win/wintypes.h"
#include "test_support.h"

TEST(Locations, EveryLocationMovesUnderTheMachineRoot) {
  const auto& root = testsupport::root();
  ASSERT_EQ(platform::machineRoot(), root);
  setenv("XDG_CONFIG_HOME", "/somewhere/else", 1);  // ignored under a private root
  EXPECT_EQ(platform::machineStateDir(), root / "var/lib/bidhaven");
  EXPECT_EQ(platform::programFilesDir(), root / "opt");
  EXPECT_EQ(platform::userHome(), root / "home");
  EXPECT_EQ(platform::userConfigDir(), root / "home/.config/bidhaven");
  EXPECT_EQ(platform::userDataHome(), root / "home/.local/share");
  EXPECT_EQ(platform::tempDir(), root / "tmp");
  unsetenv("XDG_CONFIG_HOME");
}

TEST(Locations, WithoutRootFollowsXdgAndFhs) {
  // Copied into a string before unsetenv, since the pointer from getenv may not outlive the
  // change. The variable must be set at this point, because a string cannot be built from null.
  std::string saved = std::getenv("BIDHAVEN_ROOT");
  unsetenv("BIDHAVEN_ROOT");
  setenv("HOME", "/home/vendor", 1);
  setenv("XDG_CONFIG_HOME", "/cfg", 1);
  setenv("XDG_DATA_HOME", "relative/is/ignored", 1);
  EXPECT_EQ(platform::machineStateDir(), "/var/lib/bidhaven");
  EXPECT_EQ(platform::userConfigDir(), "/cfg/bidhaven");
  // XDG_DATA_HOME holds a relative path, so it is passed over and the default below HOME applies.
  EXPECT_EQ(platform::userDataHome(), "/home/vendor/.local/share");
  setenv("BIDHAVEN_ROOT", saved.c_str(), 1);
}

// Works on a single thread: a value that is set must be read back. The conversion keeps 0 as S_OK
// and puts 0x8007 in the upper half of other codes, so ERROR_INVALID_STATE, 5023 or 0x139F,
// becomes 0x8007139F.
TEST(LastError, IsPerThread) {
  SetLastError(ERROR_ACCESS_DENIED);
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_INVALID_STATE), static_cast<HRESULT>(0x8007139F));
  EXPECT_EQ(HRESULT_FROM_WIN32(0), S_OK);
}

// Applying rooted twice must give the same path as applying it once, so callers need not know
// whether a path has been moved already.
TEST(Locations, RootedLeavesAPathInsideTheRootAlone) {
  const std::filesystem::path root = platform::machineRoot();
  ASSERT_FALSE(root.empty());
  EXPECT_EQ(platform::rooted("/opt/Kel Bidhaven"), root / "opt/Kel Bidhaven");
  EXPECT_EQ(platform::rooted(root / "opt/Kel Bidhaven"), root / "opt/Kel Bidhaven");
  EXPECT_EQ(platform::rooted(root), root);
  // A sibling whose name merely starts with the root's name is outside it.
  const std::filesystem::path sibling = root.string() + "-other/x";
  // With a root of /r, the path /r-other/x becomes /r/r-other/x. A plain text prefix test would
  // wrongly leave it alone.
  EXPECT_EQ(platform::rooted(sibling), root / sibling.relative_path());
}

// The deployment's settings folder wins over the shipped default by presence alone: an
// unreadable or dangling administrator's file is reported by its reader, never bypassed.
TEST(Locations, SettingsFileTakesTheMachinesCopyWhenOneIsThere) {
  namespace fs = std::filesystem;
  const fs::path etc = testsupport::root() / "etc/bidhaven";
  const fs::path shipped = testsupport::freshDir("shipped");
  ASSERT_EQ(platform::machineConfigDir(), etc);
  // Starts from no folder at all, so that leftovers cannot decide the first check.
  fs::remove_all(etc);
  EXPECT_EQ(platform::settingsFile("npgate.config", shipped), shipped / "npgate.config");  // no folder

  fs::create_directories(etc);
  EXPECT_EQ(platform::settingsFile("npgate.config", shipped), shipped / "npgate.config");  // folder, no file
  testsupport::writeFile(etc / "npgate.config", "https://site.example\n");
  EXPECT_EQ(platform::settingsFile("npgate.config", shipped), etc / "npgate.config");
  EXPECT_EQ(platform::settingsFile("nlog.config", shipped), shipped / "nlog.config");  // per file
  // The link's target does not exist. An existence test that follows links would report nothing
  // there and fall back to the shipped file, so the link itself has to count.
  fs::create_symlink(etc / "gone", etc / "nlog.config");
  EXPECT_EQ(platform::settingsFile("nlog.config", shipped), etc / "nlog.config");
  fs::remove_all(etc);
}
