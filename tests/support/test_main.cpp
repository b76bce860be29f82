// Test entry point: gives each test process a private machine root, so registry hives,
// known folders and certificate stores of one test never touch another's or the user's.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#include "test_support.h"

namespace testsupport {
std::filesystem::path g_root;
}

namespace {

pid_t g_owner = 0;

// Removes the private root however the process ends normally: after the tests, after only
// listing them (test discovery runs every executable that way), or through exit(). A forked
// child that exits leaves its parent's root alone.
void removeRoot() {
  if (getpid() != g_owner || testsupport::g_root.empty() || std::getenv("BIDHAVEN_KEEP_TEST_ROOT") != nullptr) {
    return;
  }
  std::error_code ec;
  std::filesystem::remove_all(testsupport::g_root, ec);
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleMock(&argc, argv);
  std::string tmpl = (std::filesystem::temp_directory_path() / "bidhaven-test-XXXXXX").string();
  if (mkdtemp(tmpl.data()) == nullptr) return 2;
  testsupport::g_root = tmpl;
  g_owner = getpid();
  std::atexit(removeRoot);
  setenv("BIDHAVEN_ROOT", tmpl.c_str(), 1);
  return RUN_ALL_TESTS();
}
