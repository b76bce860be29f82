// Test entry point: gives each test process a private machine root, so registry hives,
// known folders and certificate stores of one test never touch another's or the user's.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#include "test_support.h"

namespace testsupport {
std::filesystem::path g_root;
}

namespace {
class RootCleanup : public ::testing::Environment {
 public:
  void TearDown() override {
    if (std::getenv("BIDHAVEN_KEEP_TEST_ROOT") == nullptr) {
      std::error_code ec;
      std::filesystem::remove_all(testsupport::g_root, ec);
    }
  }
};
}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleMock(&argc, argv);
  std::string tmpl = (std::filesystem::temp_directory_path() / "bidhaven-test-XXXXXX").string();
  if (mkdtemp(tmpl.data()) == nullptr) return 2;
  testsupport::g_root = tmpl;
  setenv("BIDHAVEN_ROOT", tmpl.c_str(), 1);
  ::testing::AddGlobalTestEnvironment(new RootCleanup);
  return RUN_ALL_TESTS();
}
