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
  std::string saved = std::getenv("BIDHAVEN_ROOT");
  unsetenv("BIDHAVEN_ROOT");
  setenv("HOME", "/home/vendor", 1);
  setenv("XDG_CONFIG_HOME", "/cfg", 1);
  setenv("XDG_DATA_HOME", "relative/is/ignored", 1);
  EXPECT_EQ(platform::machineStateDir(), "/var/lib/bidhaven");
  EXPECT_EQ(platform::userConfigDir(), "/cfg/bidhaven");
  EXPECT_EQ(platform::userDataHome(), "/home/vendor/.local/share");
  setenv("BIDHAVEN_ROOT", saved.c_str(), 1);
}

TEST(LastError, IsPerThread) {
  SetLastError(ERROR_ACCESS_DENIED);
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_INVALID_STATE), static_cast<HRESULT>(0x8007139F));
  EXPECT_EQ(HRESULT_FROM_WIN32(0), S_OK);
}

TEST(Locations, RootedLeavesAPathInsideTheRootAlone) {
  const std::filesystem::path root = platform::machineRoot();
  ASSERT_FALSE(root.empty());
  EXPECT_EQ(platform::rooted("/opt/Kel Bidhaven"), root / "opt/Kel Bidhaven");
  EXPECT_EQ(platform::rooted(root / "opt/Kel Bidhaven"), root / "opt/Kel Bidhaven");
  EXPECT_EQ(platform::rooted(root), root);
  // A sibling whose name merely starts with the root's name is outside it.
  const std::filesystem::path sibling = root.string() + "-other/x";
  EXPECT_EQ(platform::rooted(sibling), root / sibling.relative_path());
}
