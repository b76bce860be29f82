// Known folders on Windows, and their relocation below a private machine root.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "platform/win/locations.h"
#include "test_support.h"

namespace fs = std::filesystem;

namespace {

fs::path envPath(const wchar_t* name) {
  const wchar_t* v = _wgetenv(name);
  return v != nullptr ? fs::path(v) : fs::path();
}

// Clears BIDHAVEN_ROOT for one test (the real machine's folders), restoring it after.
class WithoutRoot {
 public:
  WithoutRoot() : saved_(testsupport::root().wstring()) { _wputenv(L"BIDHAVEN_ROOT="); }
  ~WithoutRoot() { _wputenv((L"BIDHAVEN_ROOT=" + saved_).c_str()); }

 private:
  std::wstring saved_;
};

}  // namespace

// The folders are the ones Windows names in the user's environment too.
TEST(LocationsOnWindows, KnownFoldersOfTheRealMachine) {
  WithoutRoot real;
  ASSERT_TRUE(platform::machineRoot().empty());
  EXPECT_EQ(platform::userDataHome(), envPath(L"LOCALAPPDATA"));
  EXPECT_EQ(platform::userConfigDir(), envPath(L"APPDATA") / "Kel Bidhaven");
  EXPECT_EQ(platform::machineStateDir(), envPath(L"ProgramData") / "Kel Bidhaven");
  EXPECT_EQ(platform::userHome(), envPath(L"USERPROFILE"));
  EXPECT_EQ(platform::programFilesDir(), envPath(L"ProgramFiles"));
  // GetTempPathW ends the folder with a separator.
  EXPECT_EQ(platform::tempDir(), envPath(L"TEMP") / "");
}

// Below a root every folder keeps its drive and path, and a path inside the root stays.
TEST(LocationsOnWindows, EveryFolderMovesBelowTheRoot) {
  const fs::path root = testsupport::root();
  ASSERT_EQ(platform::machineRoot(), root);
  fs::path local;
  {
    WithoutRoot real;
    local = platform::userDataHome();
  }
  const std::wstring drive = local.root_name().wstring().substr(0, 1);
  EXPECT_EQ(platform::userDataHome(), root / drive / local.relative_path());
  EXPECT_EQ(platform::userDataDir(), root / drive / local.relative_path() / "Kel Bidhaven");
  EXPECT_EQ(platform::rooted(root / "x" / "y.txt"), root / "x" / "y.txt");
  EXPECT_EQ(platform::rooted(L"D:\\logs"), root / "D" / "logs");
}

TEST(LocationsOnWindows, AnAdministratorsSettingsFileComesFirst) {
  const fs::path shipped = testsupport::freshDir("shipped");
  EXPECT_EQ(platform::settingsFile("a.settings", shipped), shipped / "a.settings");
  testsupport::writeFile(platform::machineConfigDir() / "a.settings", "x");
  EXPECT_EQ(platform::settingsFile("a.settings", shipped), platform::machineConfigDir() / "a.settings");
}
